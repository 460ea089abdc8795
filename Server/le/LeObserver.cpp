#include "Server/le/LeObserver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "Server/core/DaemonCore.h"
#include "Server/core/Locks.h"
#include "Server/core/Managers.h"
#include "Server/core/Session.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/apps/AppSession.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"

namespace {

platform::log::Log* scanLog() {
    return logHandle(LogCategory::LEScan);
}

std::string hexText(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        out += b;
    }
    return out;
}

std::string uuidsText(const std::vector<BluetoothUUID>& uuids) {
    std::string out;
    for (const BluetoothUUID& u : uuids) out += u.toString() + " ";
    return out;
}

bool contains(const std::vector<BluetoothUUID>& list, const BluetoothUUID& u) {
    return std::find(list.begin(), list.end(), u) != list.end();
}

bool isMakersData(const std::vector<uint8_t>& m) {
    return m.size() >= 3 && static_cast<uint16_t>(m[0] | (m[1] << 8)) == kCompanyIdentifier;
}

int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string ms(uint16_t units) {
    char t[32];
    std::snprintf(t, sizeof t, "%.2fms", units * 0.625);
    return t;
}

constexpr uint16_t kIdleInterval = 1545;  // 965.625 ms
constexpr uint16_t kWindow = 48;          // 30 ms
// Proximity thresholds by level; a level's signal is at or above its threshold.
constexpr int kProximityThreshold[5] = {0, 127, -40, -60, -128};
constexpr size_t kProximitySamples = 10;
constexpr int64_t kProximityWindowMs = 1000;

}  // namespace

// ---- Received advertising data -----------------------------------------------------------

void mergeAdvertisingData(AdvertisingData& into, const AdvertisingData& other) {
    into.connectable = into.connectable || other.connectable;
    into.dualMode = into.dualMode || other.dualMode;
    if (!other.localName.empty()) into.localName = other.localName;
    if (other.txPowerPresent) {
        into.txPowerPresent = true;
        into.txPowerLevel = other.txPowerLevel;
    }
    const auto& m = other.manufacturerData;
    if (!m.empty()) {
        // One company identifier followed by both payloads.
        const bool sameCompany =
            into.manufacturerData.size() >= 3 && m.size() >= 3 && into.manufacturerData[0] == m[0] &&
            into.manufacturerData[1] == m[1];
        into.manufacturerData.insert(into.manufacturerData.end(), m.begin() + (sameCompany ? 2 : 0), m.end());
    }
    into.serviceUuids.insert(into.serviceUuids.end(), other.serviceUuids.begin(), other.serviceUuids.end());
    into.solicitedServiceUuids.insert(into.solicitedServiceUuids.end(), other.solicitedServiceUuids.begin(),
                                      other.solicitedServiceUuids.end());
    for (const auto& [uuid, bytes] : other.serviceData) into.serviceData[uuid] = bytes;
}

void setAdvertisingRssi(AdvertisingData& data, int raw) {
    if (raw == 27) {
        data.rssi = 127;
        data.saturated = true;
    } else if (raw < 20 || raw == 127) {
        data.rssi = static_cast<int8_t>(raw);
        data.saturated = false;
    } else {
        data.rssi = static_cast<int8_t>(raw - 126);
        data.saturated = true;
    }
}

bool sameAdvertisingData(const AdvertisingData& a, const AdvertisingData& b) {
    if (a.connectable != b.connectable || a.dualMode != b.dualMode || a.localName != b.localName) return false;
    if (a.txPowerPresent != b.txPowerPresent || (a.txPowerPresent && a.txPowerLevel != b.txPowerLevel)) return false;
    if (a.manufacturerData != b.manufacturerData) return false;
    // BluetoothUUID equality is width-independent.
    if (a.serviceUuids != b.serviceUuids || a.solicitedServiceUuids != b.solicitedServiceUuids) return false;
    if (a.serviceData.size() != b.serviceData.size()) return false;
    for (const auto& [uuid, bytes] : a.serviceData) {
        auto it = b.serviceData.find(uuid);
        if (it == b.serviceData.end() || it->second != bytes) return false;
    }
    return true;
}

std::string advertisingDataText(const AdvertisingData& d) {
    std::string t;
    if (!d.localName.empty()) t += "\"" + d.localName + "\", ";
    t += "RSSI: " + std::to_string(d.rssi) + " dB (" + (d.saturated ? "" : "non-") + "saturated), ";
    if (d.txPowerPresent) t += "Tx: " + std::to_string(d.txPowerLevel) + " dB, ";
    if (!d.serviceUuids.empty()) {
        t += "Service UUIDs:";
        for (const BluetoothUUID& u : d.serviceUuids) t += " " + u.toString();
        t += ", ";
    }
    if (!d.solicitedServiceUuids.empty()) {
        t += "Solicited Service UUIDs:";
        for (const BluetoothUUID& u : d.solicitedServiceUuids) t += " " + u.toString();
        t += ", ";
    }
    if (!d.manufacturerData.empty()) t += "MFR Data: " + hexText(d.manufacturerData) + ", ";
    t += std::string(d.connectable ? "" : "non-") + "connectable, ";
    if (d.dualMode) t += "dual-mode, ";
    if (d.channel) t += "channel: " + std::to_string(d.channel) + ", ";
    if (d.wlanRssi) t += "RSSI_WLAN, ";
    return t;
}

AdvertisingData advertisingDataFromReport(const LE_ADV_REPORT& r) {
    AdvertisingData d;
    d.connectable = r.eventType == 0 || r.eventType == 1;
    d.dualMode = LE_GAP_IsDualMode(r.flags) == TRUE;
    if (r.nameKind != LE_GAP_NAME_NONE) {
        const size_t n = strnlen(r.name, sizeof r.name);
        d.localName.assign(r.name, n);
    }
    d.txPowerPresent = r.txPowerPresent != 0;
    d.txPowerLevel = r.txPower;
    setAdvertisingRssi(d, r.rssi);
    const size_t mfr = std::min<size_t>(r.manufacturerDataLength, sizeof r.manufacturerData);
    d.manufacturerData.assign(r.manufacturerData, r.manufacturerData + mfr);
    for (size_t i = 0; i < std::min<size_t>(r.serviceUuidCount, LE_GAP_MAX_AD_UUIDS); ++i)
        d.serviceUuids.push_back(BluetoothUUID::fromLeUuid(r.serviceUuids[i]));
    for (size_t i = 0; i < std::min<size_t>(r.solicitedUuidCount, LE_GAP_MAX_AD_UUIDS); ++i)
        d.solicitedServiceUuids.push_back(BluetoothUUID::fromLeUuid(r.solicitedUuids[i]));
    for (size_t i = 0; i < std::min<size_t>(r.serviceDataCount, LE_GAP_MAX_AD_SERVICE_DATA); ++i) {
        const LE_ADV_SERVICE_DATA& s = r.serviceData[i];
        const size_t n = std::min<size_t>(s.length, sizeof s.data);
        d.serviceData[BluetoothUUID::fromLeUuid(s.uuid)] = std::vector<uint8_t>(s.data, s.data + n);
    }
    const uint8_t indication = r.eventTypeHighBits & 7;
    d.channel = static_cast<uint8_t>(indication + 37);
    d.wlanRssi = indication > 2;
    if (r.address) {
        d.address.type = r.address[0];
        std::copy(r.address + 1, r.address + 7, d.address.bytes.begin());
    }
    d.advertisingInterval = 0;
    return d;
}

// ---- Filters -----------------------------------------------------------------------------

bool makerDataMatches(const LeScanOptions& options, const std::vector<uint8_t>& data,
                      std::vector<BluetoothUUID>& matched) {
    const size_t n = data.size();
    bool result = false;
    size_t i = 2;
    while (i < n) {
        const uint8_t type = data[i];
        if (type == 1) {
            // A hashed bitmap of the advertised services: 16 bytes, no length byte.
            if (i + 16 >= n) {
                platform::log::logDefault(scanLog(), "Invalid length");
                return false;
            }
            for (const BluetoothUUID& u : options.services) {
                uint8_t byte = 0, bit = 0;
                hashServiceUuid(u, byte, bit);
                if (byte < 16 && (data[i + 1 + byte] >> bit) & 1) {
                    platform::log::logDefault(scanLog(), "Tentatively matched UUID %s (@ byte: %u, bit: %u)",
                                              u.toString().c_str(), byte, bit);
                    matched.push_back(u);
                    result = true;
                }
            }
            if (result) break;
            i += 17;
            continue;
        }
        platform::log::logDebug(scanLog(), "Found Zelko header %d", type);
        if (i + 1 >= n) {
            platform::log::logDefault(scanLog(), "Invalid length, not enough room for the len field.");
            return false;
        }
        size_t length = data[i + 1] & 0x1F, lengthSize = 1;
        if (length == 31) {
            if (i + 2 >= n) {
                platform::log::logDefault(scanLog(), "Not enough data for the extended data byte. Ignoring.");
                return false;
            }
            length = data[i + 2] + 31u;
            lengthSize = 2;
        }
        if (i + length + lengthSize > n) {
            platform::log::logDefault(scanLog(),
                                      "Ignoring packet since byte offset of %d + payload length of %d + length size "
                                      "of %d doesnt fit in dataLength %zu",
                                      (int)i, (int)length, (int)lengthSize, n);
            return false;
        }
        if (!options.rules.empty() || (type == 2 && !options.zones.empty())) {
            result = true;
            break;
        }
        i += 1 + lengthSize + length;
    }
    platform::log::logDebug(scanLog(), "Zelko MFG match is %d", result);
    return result;
}

bool ScanAgent::matches(const LeDeviceId& device, AdvertisingData& data, std::vector<BluetoothUUID>& matched,
                        int64_t nowMs) {
    const std::string id = leDeviceIdString(device);
    const LeScanOptions& o = options;
    // Eligibility.
    if (appState != kAppStateForeground) {
        const bool wants = appState == kAppStateNotAnApplication
                               ? o.isPrivilegedDaemon || !o.zones.empty() || !o.rules.empty() || !o.services.empty()
                               : backgrounding && !o.services.empty();
        if (!wants) return false;
    }
    // Services and maker data.
    bool forceDuplicate = false;
    if (!o.services.empty() || !o.solicitedServices.empty()) {
        const BluetoothUUID* hit = nullptr;
        for (const BluetoothUUID& u : o.services)
            if (contains(data.serviceUuids, u)) {
                hit = &u;
                break;
            }
        if (!hit)
            for (const BluetoothUUID& u : o.services)
                if (std::any_of(data.serviceData.begin(), data.serviceData.end(),
                                [&](const auto& e) { return e.first == u; })) {
                    hit = &u;
                    break;
                }
        if (!hit)
            for (const BluetoothUUID& u : o.solicitedServices)
                if (contains(data.solicitedServiceUuids, u)) {
                    hit = &u;
                    break;
                }
        if (hit)
            platform::log::logDefault(scanLog(), "Matched UUID %{public}s for device \"%s\"", hit->toString().c_str(),
                                      id.c_str());
        bool pass = hit != nullptr;
        if (isMakersData(data.manufacturerData)) {
            if (makerDataMatches(o, data.manufacturerData, matched) || hit) {
                platform::log::logDebug(scanLog(), "Device \"%s\" matched MFG data", id.c_str());
                if (o.isPrivilegedDaemon) forceDuplicate = true;
                pass = true;
            }
        }
        if (!pass) {
            platform::log::logDebug(scanLog(), "No match found for device \"%s\"", id.c_str());
            return false;
        }
    }
    // Peers.
    if (!o.peers.empty()) {
        if (std::find(o.peers.begin(), o.peers.end(), device) == o.peers.end()) return false;
        platform::log::logDefault(scanLog(), "Peer %s matched the peripheral filter", id.c_str());
    }
    // Proximity.
    if (o.proximityThreshold != 0) {
        Proximity& p = proximity[device];
        if (data.rssi != 127) {
            p.samples.emplace_front(nowMs, data.rssi);
            p.rssiSum += data.rssi;
        }
        while (!p.samples.empty() && p.samples.back().first < nowMs - kProximityWindowMs) {
            p.rssiSum -= p.samples.back().second;
            p.samples.pop_back();
        }
        const uint8_t before = p.level;
        if (p.samples.size() < kProximitySamples) {
            p.level = 0;
            return false;
        }
        int a = p.rssiSum / static_cast<int32_t>(p.samples.size());
        if (data.txPowerPresent) a -= data.txPowerLevel;
        a = static_cast<int8_t>(a);
        if (p.level == 0) {
            if (data.rssi != 127) {
                p.level = 1;
                while (p.level < 3 && a < kProximityThreshold[p.level + 1]) ++p.level;
            }
        } else if (a > kProximityThreshold[p.level]) {
            --p.level;
        } else if (a + 3 < kProximityThreshold[p.level + 1]) {
            ++p.level;
        }
        if (p.level != before)
            platform::log::logDefault(scanLog(),
                                      "Device %{private}s is now at proximity level %u with an average RSSI of %d dB",
                                      id.c_str(), p.level, a);
        if (p.level == 0 || p.level > static_cast<uint8_t>(o.proximityThreshold)) return false;
        data.proximityLevel = p.level;
    }
    // Duplicates: a device already delivered passes again only when its data changed.
    auto seen = seenDevices.find(device);
    auto copy = std::make_shared<const AdvertisingData>(data);
    if (seen == seenDevices.end()) {
        seenDevices.emplace(device, std::move(copy));
        return true;
    }
    if (forceDuplicate || o.allowDuplicates || !o.zones.empty() || !sameAdvertisingData(*seen->second, data)) {
        seen->second = std::move(copy);
        return true;
    }
    platform::log::logDebug(scanLog(), "Ignoring duplicate advertisement data for device \"%s\"", id.c_str());
    return false;
}

// ---- The observer ------------------------------------------------------------------------

LeObserver* LeObserver::instance() {
    static LeObserver* o = new LeObserver();
    return o;
}

void LeObserver::init() {
    StackManager::instance()->addListener(this);
    SystemMonitor* monitor = SystemMonitor::instance();
    bool on = true;
    if (monitor && monitor->isScreenOn(&on) == 0) {
        std::lock_guard<std::recursive_mutex> g(lock_);
        screenOn_ = on;
    }
    if (monitor) monitor->addScreenStateListener(this);
    DaemonCore::setScanParametersChangedHook([] { LeObserver::instance()->reassessScanParameters(); });
}

void LeObserver::shutdown() {
    DaemonCore::setScanParametersChangedHook(nullptr);
    if (SystemMonitor* monitor = SystemMonitor::instance()) monitor->removeScreenStateListener(this);
    StackManager::instance()->removeListener(this);
}

void LeObserver::setSessionStandingSource(std::function<std::pair<bool, int>(Session*)> source) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    standingSource_ = std::move(source);
}

void LeObserver::setDeliveryForTesting(Delivery delivery) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    delivery_ = std::move(delivery);
}

void LeObserver::setLevelDelaysForTesting(uint64_t level1Ms, uint64_t level2Ms) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    levelDelays_[1] = level1Ms;
    levelDelays_[2] = level2Ms;
}

std::pair<bool, int> LeObserver::standing(Session* session) {
    if (standingSource_) return standingSource_(session);
    AppManager* apps = AppManager::instance();
    CentralSession* c = apps->central(session);
    return {c && c->background(), apps->applicationStateForSession(session)};
}

LeObserver::State LeObserver::state() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return state_;
}

ScanParameters LeObserver::currentParameters() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return current_;
}

int LeObserver::agentLevel(Session* session) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = agents_.find(session);
    return it == agents_.end() ? 0 : it->second->level;
}

int LeObserver::startScan(Session* session, const LeScanOptions& options) {
    if (!session) return 3;
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (state_ == StackDown) return 105;
    auto agent = std::make_unique<ScanAgent>();
    agent->options = options;
    std::tie(agent->backgrounding, agent->appState) = standing(session);
    ScanAgent& a = *agent;
    agents_[session] = std::move(agent);
    startLevelTimer(session, a);
    std::string text = "Received 'start scan' request with";
    text += options.allowDuplicates ? " " : "out ";
    text += "duplicates for ";
    if (options.services.empty()) {
        text += "all UUIDs ";
    } else {
        text += options.services.size() == 1 ? "UUID [ " : "UUIDs [ ";
        text += uuidsText(options.services) + "] ";
    }
    text += "from session \"" + session->getName() + "\"";
    platform::log::logDefault(scanLog(), "%{public}s", text.c_str());
    reconfigurePending_ = true;
    requestScanUpdate(true);
    return 0;
}

int LeObserver::stopScanForSession(Session* session) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (state_ == StackDown) return 105;
    auto it = agents_.find(session);
    if (it == agents_.end()) return 401;
    agents_.erase(it);
    platform::log::logDefault(scanLog(), "Received 'stop scan' request from session \"%{public}s\"",
                              session->getName().c_str());
    reconfigurePending_ = true;
    requestScanUpdate(false);
    return 0;
}

void LeObserver::stopScan(Session* session) {
    (void)stopScanForSession(session);
}

void LeObserver::appStateChanged(Session* session, int appState) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = agents_.find(session);
    if (it == agents_.end()) return;
    ScanAgent& a = *it->second;
    a.appState = appState;
    if (appState == kAppStateForeground) {
        platform::log::logDebug(scanLog(), "Session \"%{public}s\" is now back at scan level 1",
                                session->getName().c_str());
        a.level = 1;
        startLevelTimer(session, a);
    }
    requestScanUpdate(false);
}

bool LeObserver::isScanning() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return state_ == Scanning;
}

std::optional<LeScanOptions> LeObserver::scanRequestForSession(Session* session) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = agents_.find(session);
    if (it == agents_.end()) return std::nullopt;
    LeScanOptions copy;
    copy.allowDuplicates = it->second->options.allowDuplicates;
    copy.services = it->second->options.services;
    copy.solicitedServices = it->second->options.solicitedServices;
    return copy;
}

void LeObserver::reassessScanParameters() {
    lowEnergyQueue().async([this] {
        std::lock_guard<std::recursive_mutex> g(lock_);
        platform::log::logDebug(scanLog(), "Reassessing scan parameters");
        requestScanUpdate(true);
    });
}

void LeObserver::startLevelTimer(Session* session, ScanAgent& agent) {
    agent.levelTimer = 0;
    if (agent.options.proximityThreshold != 0 || agent.level > 2) return;
    const uint64_t generation = ++timerGeneration_;
    agent.levelTimer = generation;
    lowEnergyQueue().asyncAfter(levelDelays_[agent.level],
                                [this, session, generation] { levelTimerFired(session, generation); });
}

void LeObserver::levelTimerFired(Session* session, uint64_t generation) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The session's agent may be gone or have a newer timer; the session pointer is only
    // compared, never used, unless its agent still holds this timer.
    auto it = agents_.find(session);
    if (it == agents_.end() || it->second->levelTimer != generation) return;
    ScanAgent& a = *it->second;
    ++a.level;
    platform::log::logDebug(scanLog(), "Session \"%{public}s\" is now at scan level %d", session->getName().c_str(),
                            a.level);
    startLevelTimer(session, a);
    requestScanUpdate(false);
}

bool LeObserver::wantsActive(const ScanAgent& a) const {
    if (a.appState == kAppStateForeground) return true;
    if (a.appState != kAppStateNotAnApplication) return false;
    return !(a.options.isPrivilegedDaemon && a.options.customParameters && !a.options.activeScan);
}

void LeObserver::screenStateChanged(bool on) {
    lowEnergyQueue().async([this, on] {
        std::lock_guard<std::recursive_mutex> g(lock_);
        screenOn_ = on;
        if (std::any_of(agents_.begin(), agents_.end(), [&](const auto& e) { return wantsActive(*e.second); })) {
            platform::log::logDefault(scanLog(),
                                      "Restarting scans since the screen is transitioning while there is a request "
                                      "for active scans");
            reconfigurePending_ = true;
            requestScanUpdate(true);
        }
    });
}

bool LeObserver::shouldScan() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto& [session, a] : agents_) {
        if (a->options.requiresActive && !screenOn_) continue;
        if (a->appState == kAppStateForeground || a->appState == kAppStateNotAnApplication) return true;
        if ((a->appState == 2 || a->appState == 4 || a->appState == 8) && a->backgrounding &&
            !a->options.services.empty())
            return true;
    }
    return false;
}

ScanParameters LeObserver::computeScanParameters() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    ScanParameters p;
    if (agents_.empty()) {
        p.filterDuplicates = 1;
        p.interval = kIdleInterval;
        p.window = kWindow;
        p.passive = 1;
    } else {
        bool anyAllowDuplicates = false, askedActive = false, proposal = false;
        int minLevel = 4;
        uint32_t proposedInterval = 0, proposedWindow = 0;
        for (const auto& [session, a] : agents_) {
            if (a->appState != kAppStateForeground && a->appState != kAppStateNotAnApplication) continue;
            anyAllowDuplicates = anyAllowDuplicates || a->options.allowDuplicates;
            const LeScanOptions& o = a->options;
            if (o.isPrivilegedDaemon && o.customParameters && o.scanWindow > 0) {
                // The proposal with the smallest interval / window ratio wins, the first on ties.
                if (!proposal || o.scanInterval / o.scanWindow < proposedInterval / proposedWindow) {
                    proposedInterval = o.scanInterval;
                    proposedWindow = o.scanWindow;
                }
                proposal = true;
                if (o.activeScan) {
                    platform::log::logDebug(scanLog(), "Daemon is requesting scan parameters %d/%d (%{public}s)",
                                            (int)o.scanWindow, (int)o.scanInterval, "active");
                    askedActive = true;
                }
            } else {
                minLevel = std::min(minLevel, a->level);
            }
        }
        p.filterDuplicates = anyAllowDuplicates ? 0 : 1;
        p.window = kWindow;
        switch (minLevel) {
            case 1: p.interval = 64; break;
            case 2: p.interval = 96; break;
            case 3: p.interval = 480; break;
            default:
                p.interval = kIdleInterval;
                p.passive = 1;
        }
        if (proposal) {
            if (askedActive) p.passive = 0;
            if (p.interval / p.window >= proposedInterval / proposedWindow) {
                p.interval = static_cast<uint16_t>(std::clamp<double>(proposedInterval / 0.625, 4, 0x4000));
                p.window = static_cast<uint16_t>(std::clamp<double>(proposedWindow / 0.625, 4, 0x4000));
            }
        }
    }
    const unsigned duty = p.interval ? p.window * 100u / p.interval : 0;
    if (duty >= 10 && DaemonCore::instance()->isPipeHighPriority()) {
        platform::log::logDebug(scanLog(), "Limiting scan duty cycle for Iso pipe");
        p.interval = 480;
        p.window = 24;
    } else if (duty >= 11 && !DaemonCore::instance()->isIdleForScan()) {
        platform::log::logDebug(scanLog(), "Limiting scan duty cycle based on other activies");
        p.interval = 480;
        p.window = 48;
    }
    if (!p.passive && !screenOn_) {
        platform::log::logDefault(scanLog(), "Forcing passive scans based on screen state");
        p.passive = 1;
    }
    platform::log::logDebug(scanLog(), "Returning scan parameters %d/%d (%{public}s)", p.window, p.interval,
                            p.passive ? "passive" : "active");
    return p;
}

void LeObserver::requestScanUpdate(bool force) {
    if (state_ == Idle || state_ == Scanning) {
        updateScan(force);
    } else {
        platform::log::logDefault(scanLog(), "Waiting for scan state to settle before updating scan");
    }
}

namespace {

void onScanStarted(OI_STATUS status, void*) {
    lowEnergyQueue().async([status] { LeObserver::instance()->handleScanStatus(true, status); });
}

void onScanStopped(OI_STATUS status, void*) {
    lowEnergyQueue().async([status] { LeObserver::instance()->handleScanStatus(false, status); });
}

void onFound(const LE_ADV_REPORT* report, void*) {
    if (!report || !report->address) return;
    // Runs on the stack thread: only copies the report and posts it.
    auto data = std::make_shared<AdvertisingData>(advertisingDataFromReport(*report));
    const LeDeviceAddress address = data->address;
    const uint8_t eventType = report->eventType;
    const int rssi = report->rssi;
    lowEnergyQueue().async([address, eventType, data, rssi] {
        LeObserver::instance()->handleAdvertisingReport(address, eventType, data, rssi);
    });
}

const LE_SCAN_CALLBACKS kScanCallbacks = {onScanStarted, onFound, onScanStopped};

}  // namespace

void LeObserver::handleScanStatus(bool started, int status) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (started) {
        scanStarted(status);
    } else {
        scanStopped(status);
    }
}

void LeObserver::updateScan(bool force) {
    if (state_ == StackDown) return;
    const bool scan = shouldScan();
    const ScanParameters p = computeScanParameters();
    if (scan && state_ == Scanning) {
        if (!force && !reconfigurePending_ && p == current_) return;
        platform::log::logDebug(scanLog(), "Currently in %{public}s scan (%{public}s) with %{public}sduplicates - stopping scan...",
                                current_.passive ? "passive" : "active",
                                (ms(current_.interval) + "/" + ms(current_.window)).c_str(),
                                current_.filterDuplicates ? "no " : "");
        stopStackScan();
    } else if (scan && state_ == Idle) {
        platform::log::logDefault(scanLog(), "Starting %{public}s scan (%{public}s) with duplicate filter %s",
                                  p.passive ? "passive" : "active", (ms(p.interval) + "/" + ms(p.window)).c_str(),
                                  p.filterDuplicates ? "enabled" : "disabled");
        current_ = p;
        // The controller's vendor filters are not loaded: every report reaches the host.
        reconfigurePending_ = false;
        LE_SCAN_PARAMS params{};
        params.passive = p.passive;
        params.filterPolicy = p.useWhiteList;
        params.filterDuplicates = p.filterDuplicates;
        params.interval = p.interval;
        params.window = p.window;
        OI_STATUS s;
        {
            StackLockGuard stack;
            s = LE_GAP_StartScan(&params, &kScanCallbacks, nullptr);
        }
        if (s == OI_OK) {
            state_ = Starting;
        } else {
            platform::log::logError(scanLog(), "Failed to start scanning with result %{bluetooth:OI_STATUS}u", s);
        }
    } else if (!scan && state_ == Scanning) {
        platform::log::logDefault(scanLog(), "Stopping scan as there are no remaining scan agents permitted to scan");
        stopStackScan();
    }
}

void LeObserver::stopStackScan() {
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = LE_GAP_StopScan();
    }
    if (s == OI_OK) {
        state_ = Stopping;
    } else {
        platform::log::logError(scanLog(), "Failed to stop scanning with result %{bluetooth:OI_STATUS}u", s);
    }
}

void LeObserver::scanStarted(int status) {
    if (state_ == StackDown) {
        platform::log::logDefault(scanLog(), "Ignoring late scan started event");
        return;
    }
    if (status != 0) {
        // The state stays at starting: no later update runs until the stack restarts.
        platform::log::logFault(scanLog(), "Scan started improperly with result %{bluetooth:OI_STATUS}u -- now what?",
                                status);
        return;
    }
    platform::log::logDefault(scanLog(), "Scanning started successfully");
    advertisingEventCount_ = 0;
    state_ = Scanning;
    updateScan(false);
}

void LeObserver::scanStopped(int status) {
    if (state_ == StackDown) {
        platform::log::logDefault(scanLog(), "Ignoring late scan stopped event");
        return;
    }
    if (status != 0) {
        platform::log::logFault(scanLog(), "Scan stopped improperly with result %{bluetooth:OI_STATUS}u -- now what?",
                                status);
        return;
    }
    platform::log::logDefault(scanLog(), "Scanning stopped successfully.  %llu Advertising Events",
                              static_cast<unsigned long long>(advertisingEventCount_));
    reconfigurePending_ = false;
    state_ = Idle;
    updateScan(false);
    if (state_ != Idle) return;
    // Scanning stopped for good: devices no session was given are let go of.
    for (auto it = reportCache_.begin(); it != reportCache_.end();) {
        const bool delivered = std::any_of(agents_.begin(), agents_.end(),
                                           [&](const auto& e) { return e.second->seenDevices.count(it->first); });
        if (delivered) {
            ++it;
        } else {
            LeDeviceManager::instance()->persistDevice(it->first);
            it = reportCache_.erase(it);
        }
    }
}

void LeObserver::handleAdvertisingReport(const LeDeviceAddress& address, uint8_t eventType,
                                         std::shared_ptr<AdvertisingData> data, int rawRssi) {
    if (!data || std::all_of(address.bytes.begin(), address.bytes.end(), [](uint8_t b) { return b == 0; })) return;
    struct Found {
        Session* session;
        std::vector<BluetoothUUID> matched;
    };
    std::vector<Found> found;
    std::shared_ptr<AdvertisingData> merged;
    LeDeviceId device;
    Delivery delivery;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (state_ == StackDown) return;
        ++advertisingEventCount_;
        LeDeviceManager* devices = LeDeviceManager::instance();
        device = devices->getDeviceForAddress(address, true, true);
        if (device == LeDeviceId{}) return;
        if (data->dualMode) devices->setDualMode(device, true);
        devices->markSeen(device);
        CachedReports& cache = reportCache_[device];
        switch (eventType) {
            case 0:
            case 2:
            case 3: cache.advertising = data; break;
            case 1: cache.directed = data; break;
            case 4: cache.scanResponse = data; break;
            default: break;
        }
        merged = std::make_shared<AdvertisingData>();
        merged->connectable = false;
        merged->advertisingInterval = 0;
        for (const auto& part : {cache.advertising, cache.directed, cache.scanResponse})
            if (part) mergeAdvertisingData(*merged, *part);
        if (!merged->localName.empty()) {
            devices->setName(device, merged->localName, kLeNameAdvertisement);
            platform::log::logDebug(scanLog(), "Setting name to %s", merged->localName.c_str());
        }
        merged->address = address;
        setAdvertisingRssi(*merged, rawRssi);
        merged->channel = data->channel;
        merged->wlanRssi = data->wlanRssi;
        platform::log::logDebug(scanLog(), "Found device \"%s\" with data: %s", leDeviceIdString(device).c_str(),
                                advertisingDataText(*merged).c_str());
        const int64_t now = steadyMs();
        for (auto& [session, agent] : agents_) {
            Found f{session, {}};
            if (agent->matches(device, *merged, f.matched, now)) found.push_back(std::move(f));
        }
        delivery = delivery_;
    }
    // Delivered outside the observer's lock: the application manager may call back in.
    for (Found& f : found) {
        if (delivery) {
            delivery(f.session, device, merged, f.matched);
        } else {
            AppManager::instance()->advertisementReceived(f.session, device, *merged, f.matched);
        }
    }
}

void LeObserver::stackDidStart() {
    {
        StackLockGuard stack;
        if (!LE_GAP_IsEnabled()) return;
        // Scanning needs the observer role (the broadcaster takes its own).
        if (!(LE_GAP_GetRoles() & LE_ROLE_OBSERVER)) LE_GAP_SetRole(LE_ROLE_OBSERVER);
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    state_ = Idle;
    reconfigurePending_ = false;
}

void LeObserver::stackWillStop() {
    // The stack forgets its scan as it stops; sessions scan again once it is back. Reports and
    // completions still on their way to the LE queue find the state down and are dropped.
    std::lock_guard<std::recursive_mutex> g(lock_);
    state_ = StackDown;
    agents_.clear();
    reportCache_.clear();
    current_ = {};
}

void LeObserver::statedump() {
    auto g = statedumpLock(lock_, scanLog(), "LE Observer");
    if (!g.owns_lock()) return;
    platform::log::logDefault(scanLog(), "statedump: -------------------- LE Observer ---------------------");
    platform::log::logDefault(scanLog(), "statedump: State: %u", static_cast<unsigned>(state_));
    if (state_ == Scanning) {
        platform::log::logDefault(scanLog(), "statedump: Scan configuration:");
        platform::log::logDefault(scanLog(), "statedump:    Interval: %{public}s", ms(current_.interval).c_str());
        platform::log::logDefault(scanLog(), "statedump:    Window: %{public}s", ms(current_.window).c_str());
        platform::log::logDefault(scanLog(), "statedump:    Type: %{public}s", current_.passive ? "Passive" : "Active");
        platform::log::logDefault(scanLog(), "statedump:    Duplicates: %{public}s",
                                  current_.filterDuplicates ? "No" : "Yes");
        platform::log::logDefault(scanLog(), "statedump:    Whitelist: %{public}s", current_.useWhiteList ? "Yes" : "No");
        platform::log::logDefault(scanLog(), "statedump:    HW Filtering: %{public}s", "Disabled");
    }
    platform::log::logDefault(scanLog(), "statedump: Scan agents:");
    for (const auto& [session, a] : agents_) {
        platform::log::logDefault(scanLog(), "statedump:    \"%s\"", session->getName().c_str());
        platform::log::logDefault(scanLog(), "statedump:       Duplicates: %{public}s",
                                  a->options.allowDuplicates ? "Yes" : "No");
        platform::log::logDefault(scanLog(), "statedump:       Services: %s", uuidsText(a->options.services).c_str());
        platform::log::logDefault(scanLog(), "statedump:       Solicited Services: %s",
                                  uuidsText(a->options.solicitedServices).c_str());
    }
}

void installLeObserverComponent() {
    setManagerHooks(ManagerSlot::LeObserver, {[] {
                                                  LeObserver::instance()->init();
                                                  installLeObserver(LeObserver::instance());
                                              },
                                              [] {
                                                  installLeObserver(nullptr);
                                                  LeObserver::instance()->shutdown();
                                              }});
    setStatedumpFunction(StatedumpSlot::LeObserver, [] { LeObserver::instance()->statedump(); });
}
