#include "Server/le/LeObserver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "Server/core/DaemonCore.h"
#include "Server/core/Locks.h"
#include "Server/core/MetricEvent.h"
#include "Server/core/Managers.h"
#include "Server/core/Session.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/apps/AppSession.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Fatal.h"
#include "stack/le/le_quasp.h"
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
        auto [entry, fresh] = proximity.try_emplace(device);
        if (fresh) {
            proximityOrder.push_back(device);
            if (proximity.size() > kMaxProximityDevices) {
                proximity.erase(proximityOrder.front());
                proximityOrder.pop_front();
            }
        }
        Proximity& p = entry->second;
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
        seenOrder.push_back(device);
        if (seenDevices.size() > kMaxSeenDevices) {
            seenDevices.erase(seenOrder.front());
            seenOrder.pop_front();
        }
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
    submitMetricEvent(MetricEvent::scanStart(session->getName(), a.appState, options.services,
                                             options.allowDuplicates, a.backgrounding));
    leServices().powerLog->leScanRequest(session->getName(), true, options.allowDuplicates, a.backgrounding);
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
    if (!options.zones.empty()) zonesChanged_ = true;
    reconfigurePending_ = true;
    requestScanUpdate(true);
    return 0;
}

int LeObserver::stopScanForSession(Session* session) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (state_ == StackDown) return 105;
    auto it = agents_.find(session);
    if (it == agents_.end()) return 401;
    submitMetricEvent(MetricEvent::scanStop(session->getName(), it->second->appState,
                                            static_cast<int32_t>(it->second->seenDevices.size())));
    leServices().powerLog->leScanRequest(session->getName(), false, false, false);
    if (!it->second->options.zones.empty()) zonesChanged_ = true;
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
    return getScanOptions(session);
}

std::optional<LeScanOptions> LeObserver::getScanOptions(Session* session) {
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
        leServices().powerLog->leScanStateEvent(true, p.interval, p.window, p.passive, p.filterDuplicates,
                                                p.useWhiteList);
        current_ = p;
        if (reconfigurePending_) {
            configureFilters();
            reconfigurePending_ = false;
        }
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
        leServices().powerLog->leScanStateEvent(false, 0, 0, false, false, false);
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
        zoneLostDeadline_ = steadyMs() + zoneDeadlineDelay_;
        platform::log::logDebug(scanLog(), "Setting the zone lost timeout to %lld",
                                static_cast<long long>(zoneLostDeadline_));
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
        // The scan did not start: back to idle, so that the next update may try again rather
        // than every later request waiting for a completion that will not come.
        platform::log::logFault(scanLog(), "Scan started improperly with result %{bluetooth:OI_STATUS}u -- now what?",
                                status);
        state_ = Idle;
        updateScan(false);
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
        // The scan still runs: the next update may stop it again.
        platform::log::logFault(scanLog(), "Scan stopped improperly with result %{bluetooth:OI_STATUS}u -- now what?",
                                status);
        state_ = Scanning;
        updateScan(false);
        return;
    }
    platform::log::logDefault(scanLog(), "Scanning stopped successfully.  %llu Advertising Events",
                              static_cast<unsigned long long>(advertisingEventCount_));
    if (reconfigurePending_) resetFilters();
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
    Device* recoloured = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (state_ == StackDown) return;
        ++advertisingEventCount_;
        LeDeviceManager* devices = LeDeviceManager::instance();
        device = devices->getDeviceForAddress(address, true, true);
        if (device == LeDeviceId{}) return;
        if (data->dualMode) devices->setDualMode(device, true);
        devices->markSeen(device);
        auto [slot, fresh] = reportCache_.try_emplace(device);
        if (fresh) {
            slot->second.order = ++cacheOrder_;
            if (reportCache_.size() > kMaxReportCache) {
                auto oldest = std::min_element(reportCache_.begin(), reportCache_.end(), [](const auto& a, const auto& b) {
                    return a.second.order < b.second.order;
                });
                reportCache_.erase(oldest);
            }
        }
        CachedReports& cache = slot->second;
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
        if (!pendingZones_.empty()) clearPendingZonesFor(merged->manufacturerData);
        recoloured = decryptPayload(address, *merged, device);
        const int64_t now = steadyMs();
        for (auto& [session, agent] : agents_) {
            Found f{session, {}};
            if (agent->matches(device, *merged, f.matched, now)) found.push_back(std::move(f));
        }
        delivery = delivery_;
    }
    // Told outside the observer's lock, as the delivery below: the Quasp pairing manager takes
    // its own lock and uploads the account's records.
    if (recoloured) {
        if (DevicePeers p = devicePeers(); p.deviceInfoChanged) p.deviceInfoChanged(recoloured);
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
    zonesChanged_ = false;
    serviceFilterLoaded_ = false;
    zoneMonitorUsed_ = false;
    matchingRulesLoaded_ = false;
    zoneLostDeadline_ = 0;  // no scan of this run of the stack has stopped yet
    if (Chipset* c = Chipset::instance()) {
        c->addListener(this);
        c->leSetZoneMonitorFeatureEnabled(true);
        c->enableExtendedDuplicateFilter(true);
    }
    if (!payloadKeySource_) return;
    for (const PayloadKeyRead& read : payloadKeySource_()) {
        platform::log::logDefault(scanLog(), "Read encryption key for device %{private}s : result %d",
                                  leAddressToString(read.address).c_str(), read.result);
        if (read.result == 0) setDeviceEncryptionKey(read.address, read.key);
    }
}

void LeObserver::stackWillStop() {
    // The stack forgets its scan as it stops; sessions scan again once it is back. Reports and
    // completions still on their way to the LE queue find the state down and are dropped.
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (state_ != StackDown) {
        if (Chipset* c = Chipset::instance()) {
            c->leSetZoneMonitorFeatureEnabled(false);
            c->removeListener(this);
        }
    }
    state_ = StackDown;
    agents_.clear();
    reportCache_.clear();
    pendingZones_.clear();
    zoneTimer_ = 0;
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
        platform::log::logDefault(scanLog(), "statedump:    HW Filtering: %{public}s",
                                  serviceFilterLoaded_ ? "Enabled" : "Disabled");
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

// ---- Payload keys --------------------------------------------------------------------------

void LeObserver::setPayloadKeySource(std::function<std::vector<PayloadKeyRead>()> source) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    payloadKeySource_ = std::move(source);
}

void LeObserver::forEachHookSlot(const SlotVisitor& visit) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    visit("payloadKeySource", payloadKeySource_ != nullptr);
}

void LeObserver::setDeviceEncryptionKey(const LeDeviceAddress& address, const PayloadKey& key) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (PayloadKeyEntry& e : payloadKeys_)
        if (e.address == address) {
            e.key = key;
            return;
        }
    payloadKeys_.push_back({address, key});
}

void LeObserver::removeDeviceEncryptionKey(const LeDeviceAddress& address) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::erase_if(payloadKeys_, [&](const PayloadKeyEntry& e) { return e.address == address; });
}

bool LeObserver::getDeviceEncryptionKey(const LeDeviceAddress& address, PayloadKey& key) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const PayloadKeyEntry& e : payloadKeys_)
        if (e.address == address) {
            key = e.key;
            return true;
        }
    return false;
}

Device* LeObserver::decryptPayload(const LeDeviceAddress& address, AdvertisingData& merged, const LeDeviceId& device) {
    std::vector<uint8_t>& m = merged.manufacturerData;
    if (m.size() < 29 || m[2] != 0x07 || m[4] != 0x01) return nullptr;
    platform::log::Log* log = logHandle(LogCategory::QuaspPairing);
    const std::string who = leAddressToString(address);
    PayloadKey key{};
    if (!getDeviceEncryptionKey(address, key)) {
        platform::log::logDebug(log, "No encryption key for the device %{private}s", who.c_str());
        return nullptr;
    }
    platform::log::logDebug(log, "Found encryption Key for device %{private}s", who.c_str());
    platform::log::logDebug(log, "Encrypted payload %{private}s from device %{private}s",
                            hexText(std::vector<uint8_t>(m.begin() + 13, m.begin() + 29)).c_str(), who.c_str());
    std::vector<uint8_t> copy = m;
    if (QSP_AesDecryptBlock(key.data(), m.data() + 13, copy.data() + 13) != OI_OK) {
        platform::log::logError(log, "Could not decrypt the payload of device %{private}s", who.c_str());
        return nullptr;
    }
    platform::log::logDebug(log, "Decrypted payload: %{private}s",
                            hexText(std::vector<uint8_t>(copy.begin() + 13, copy.begin() + 29)).c_str());
    Device* recoloured = nullptr;
    BD_ADDR classic{};
    std::copy(address.bytes.begin(), address.bytes.end(), classic.addr);
    if (Device* d = DeviceManager::instance()->getDevice(classic, true)) {
        const uint8_t color = copy[11];
        if (color != 0 && color != d->getColorInfo()) {
            platform::log::logDebug(log, "Set color for device %{private}s, %d", who.c_str(), color);
            d->setColorInfo(color);
            recoloured = d;
        }
        if (merged.localName.empty()) {
            const std::string name = d->getName();
            if (!name.empty()) {
                LeDeviceManager::instance()->setName(device, name, kLeNameAdvertisement);
                platform::log::logDebug(log, "Set name for device %{private}s", who.c_str());
            }
        }
    }
    m = std::move(copy);
    return recoloured;
}

// ---- Hardware filters ---------------------------------------------------------------------

namespace {

// A value no device advertises: with it alone in the controller's service filter nothing
// passes but the matching rules.
const uint8_t kNoDeviceUuid[16] = {0x67, 0xF7, 0x0D, 0x9E, 0x14, 0x7E, 0x45, 0xB8,
                                   0x98, 0x23, 0xE7, 0x8E, 0x9B, 0x15, 0x5B, 0xF3};

bool isRunning(const ScanAgent& a) {
    return a.appState == kAppStateForeground || a.appState == kAppStateNotAnApplication;
}

}  // namespace

void LeObserver::configureFilters() {
    Chipset* chipset = Chipset::instance();
    if (!chipset) return;
    if (screenOn_) {
        for (const auto& [session, a] : agents_)
            if (wantsActive(*a)) {
                platform::log::logDefault(scanLog(),
                                          "Running an unfiltered scan since client\"%{public}s\" requires active scans",
                                          session->getName().c_str());
                return;
            }
    }
    // Matching addresses: the devices the rules name, unless there are too many to list.
    std::vector<std::array<uint8_t, 7>> addresses;
    bool matchAll = false;
    for (const auto& [session, a] : agents_) {
        for (const ScanRule& rule : a->options.rules) {
            for (const LeDeviceId& peer : rule.peers) {
                const LeDeviceAddress address = LeDeviceManager::instance()->getDeviceAddress(peer);
                if (std::all_of(address.bytes.begin(), address.bytes.end(), [](uint8_t b) { return b == 0; })) {
                    platform::log::logDebug(scanLog(), "Tried to add device to matching list that was not present");
                    continue;
                }
                platform::log::logDebug(scanLog(), "Adding address %{private}s for UUID %s to matching list",
                                        leAddressToString(address).c_str(), leDeviceIdString(peer).c_str());
                std::array<uint8_t, 7> bytes{address.type};
                std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin() + 1);
                if (std::find(addresses.begin(), addresses.end(), bytes) == addresses.end()) addresses.push_back(bytes);
                if (addresses.size() >= kMaxFilterAddresses) {
                    platform::log::logError(scanLog(), "Exceeded address matching list size. Matching all devices");
                    matchAll = true;
                    break;
                }
            }
            if (matchAll) break;
        }
        if (matchAll) break;
    }
    if (!matchAll)
        for (const auto& bytes : addresses) chipset->leAddAdvMatchingAddress(bytes);

    std::vector<BluetoothUUID> services;
    auto addService = [&](const BluetoothUUID& u) {
        if (!contains(services, u)) services.push_back(u);
    };
    uint32_t bypass = 0;
    bool rulesFailed = false;
    for (const auto& [session, a] : agents_) {
        const LeScanOptions& o = a->options;
        if (isRunning(*a)) {
            if (!o.zones.empty()) zoneMonitorUsed_ = true;
            if (!o.rules.empty()) matchingRulesLoaded_ = true;
            const bool daemonOnRules = o.isPrivilegedDaemon && o.services.empty() && (!o.zones.empty() || !o.rules.empty());
            if (!o.services.empty() && o.solicitedServices.empty() && !daemonOnRules)
                for (const BluetoothUUID& u : o.services) addService(u);
            if (zonesChanged_) loadZones(*a);
            for (const ScanRule& rule : o.rules) {
                if (rulesFailed) break;
                const bool all = rule.peers.empty() || matchAll;
                platform::log::logDebug(scanLog(),
                                        "Adding rule matching %s for type %d and RSSI %d forceDups %d matchAllDevices %s",
                                        hexText(rule.payload).c_str(), rule.type, rule.rssiThreshold,
                                        rule.forceDuplicates, all ? "true" : "false");
                uint8_t handle = 0;
                if (chipset->leAddAdvMatchingRule(rule.payload.data(), static_cast<uint8_t>(rule.payload.size()),
                                                  rule.mask.data(), static_cast<uint8_t>(rule.mask.size()),
                                                  rule.rssiThreshold, rule.type, all, handle) != 0) {
                    rulesFailed = true;
                    break;
                }
                // The mask has one bit per rule type; larger types cannot be named in it.
                if (rule.forceDuplicates && rule.type < 32) bypass |= 1u << rule.type;
            }
            if (!o.rules.empty()) {
                platform::log::logDebug(scanLog(), "Setting duplicate filter bypass config to 0x%08x", bypass);
                chipset->setAdvDuplicateFilterBypass(bypass);
            }
        } else if (a->backgrounding && !o.services.empty() &&
                   (a->appState == 2 || a->appState == 4 || a->appState == 8)) {
            for (size_t i = 0; i < o.services.size(); ++i) {
                if (i == kMaxBackgroundUuids) {
                    platform::log::logError(scanLog(), "\"%{public}s\" asked to scan for more than %d (%ld) UUID's.",
                                            session->getName().c_str(), static_cast<int>(kMaxBackgroundUuids),
                                            static_cast<long>(o.services.size()));
                    break;
                }
                addService(o.services[i]);
            }
        }
    }
    if (!matchingRulesLoaded_) {
        platform::log::logDebug(scanLog(), "Adding bogus rule for type %d and RSSI %d", 255, -87);
        const uint8_t zeros[22] = {};
        uint8_t handle = 0;
        chipset->leAddAdvMatchingRule(zeros, sizeof zeros, zeros, sizeof zeros, -87, 255, true, handle);
        matchingRulesLoaded_ = true;
    }
    if (zoneMonitorUsed_) chipset->leSetZoneMonitorFeatureEnabled(true);
    if (services.empty()) services.push_back(BluetoothUUID::fromBytes(kNoDeviceUuid, sizeof kNoDeviceUuid));
    chipset->leSelectAdvPcfFeatures(true);
    for (const BluetoothUUID& u : services) {
        uint8_t bytes[16];
        const size_t n = u.toBytes(bytes);
        if (chipset->leAddAdvPcfServiceUuid(bytes, static_cast<uint8_t>(n), true) != 0) {
            platform::log::logError(scanLog(), "Failed to enable HW filtering for UUID %s", u.toString().c_str());
            break;
        }
    }
    zonesChanged_ = false;
    serviceFilterLoaded_ = true;
}

void LeObserver::resetFilters() {
    Chipset* chipset = Chipset::instance();
    if (!chipset) return;
    if (zoneMonitorUsed_ && zonesChanged_) {
        chipset->leResetZoneMonitorFeature();
        chipset->leSetZoneMonitorFeatureEnabled(false);
        zoneMonitorUsed_ = false;
    }
    if (serviceFilterLoaded_) {
        chipset->leSetAdvPcfFeatureAndServiceUuid(true);
        serviceFilterLoaded_ = false;
    }
    if (matchingRulesLoaded_) {
        chipset->leResetAdvMatchingRules();
        chipset->leClearAdvMatchingAddresses();
        matchingRulesLoaded_ = false;
    }
}

// ---- Zones --------------------------------------------------------------------------------

void LeObserver::loadZones(const ScanAgent& agent) {
    Chipset* chipset = Chipset::instance();
    if (!chipset) return;
    for (const std::vector<uint8_t>& zone : agent.options.zones) {
        if (zone.empty()) {
            platform::log::logError(scanLog(), "Invalid zone (nil or 0 length).");
            continue;
        }
        const size_t n = std::min(zone.size(), kMaxZoneLength);
        platform::log::logDefault(scanLog(), "Adding zone %{public}s",
                                  hexText(std::vector<uint8_t>(zone.begin(), zone.begin() + n)).c_str());
        if (chipset->leAddZoneMonitorEntry(zone.data(), static_cast<uint8_t>(n), 0xF0) != 0) break;
    }
}

void LeObserver::zoneLost(const uint8_t* zone, size_t zoneLength, const uint8_t* mask, size_t maskLength) {
    // The chipset's thread: copy and move on.
    std::vector<uint8_t> z(zone, zone + (zone ? zoneLength : 0)), m(mask, mask + (mask ? maskLength : 0));
    lowEnergyQueue().async([z = std::move(z), m = std::move(m)] { LeObserver::instance()->handleZoneLost(z, m); });
}

void LeObserver::setZoneDeliveryForTesting(ZoneDelivery delivery) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    zoneDelivery_ = std::move(delivery);
}

void LeObserver::setZoneTimingForTesting(int64_t deadlineMs, int64_t holdMs) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    zoneDeadlineDelay_ = deadlineMs;
    zoneHoldDelay_ = holdMs;
}

void LeObserver::setIdleForTesting() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    state_ = Idle;
}

size_t LeObserver::pendingZoneCount() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return pendingZones_.size();
}

size_t LeObserver::reportCacheSize() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return reportCache_.size();
}

namespace {

using ZonePairs = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;

// Outside the observer's lock: the application manager may call back in.
void deliverZones(const LeObserver::ZoneDelivery& delivery, const ZonePairs& zones) {
    for (const auto& [zone, mask] : zones) {
        if (delivery) {
            delivery(zone, mask);
        } else {
            AppManager::instance()->zoneLost(zone, mask);
        }
    }
}

}  // namespace

void LeObserver::handleZoneLost(const std::vector<uint8_t>& zone, const std::vector<uint8_t>& mask) {
    std::unique_lock<std::recursive_mutex> g(lock_);
    if (state_ == StackDown) return;
    if (zone.size() > kMaxZoneLength || mask.size() < zone.size()) {
        platform::log::logDebug(scanLog(), "Zone Lost event has invalid sizes.  zoneLength:%zu maskLength:%zu",
                                zone.size(), mask.size());
        return;
    }
    platform::log::logDebug(scanLog(), "Received zone lost event for zone %{public}s", hexText(zone).c_str());
    const int64_t now = steadyMs();
    if (now > zoneLostDeadline_) {
        platform::log::logDefault(scanLog(),
                                  "We are beyond the zone lost timeout (%lld).  Sending directly to clients.  Now %lld",
                                  static_cast<long long>(zoneLostDeadline_), static_cast<long long>(now));
        ZoneDelivery delivery = zoneDelivery_;
        Chipset* chipset = Chipset::instance();
        if (chipset && chipset->chipId() == 4) requestScanUpdate(true);
        g.unlock();
        deliverZones(delivery, {{zone, mask}});
        return;
    }
    auto key = std::make_pair(zone, mask);
    if (pendingZones_.count(key)) return;
    ZonePairs early;
    if (pendingZones_.size() >= kMaxPendingZones) {
        // The one due first is the oldest: it goes now rather than being lost.
        auto oldest = std::min_element(pendingZones_.begin(), pendingZones_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        early.push_back(oldest->first);
        pendingZones_.erase(oldest);
    }
    pendingZones_.emplace(std::move(key), now + zoneHoldDelay_);
    armZoneTimer();
    ZoneDelivery delivery = zoneDelivery_;
    g.unlock();
    deliverZones(delivery, early);
}

void LeObserver::clearPendingZonesFor(const std::vector<uint8_t>& data) {
    // A beacon: type 2 with an element of at least 21 bytes; zones compare from byte 4.
    if (data.size() < 25 || data[2] != 0x02 || data[3] < 21) return;
    bool removed = false;
    for (auto it = pendingZones_.begin(); it != pendingZones_.end();) {
        const auto& [zone, mask] = it->first;
        const size_t n = std::min(zone.size(), data.size() - 4);
        bool same = true;
        for (size_t k = 0; k < n && same; ++k) same = zone[k] == (data[4 + k] & mask[k]);
        if (same) {
            it = pendingZones_.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) armZoneTimer();
}

void LeObserver::armZoneTimer() {
    const uint64_t generation = ++timerGeneration_;
    if (pendingZones_.empty()) {
        zoneTimer_ = 0;
        return;
    }
    zoneTimer_ = generation;
    int64_t earliest = INT64_MAX;
    for (const auto& [key, deadline] : pendingZones_) earliest = std::min(earliest, deadline);
    const int64_t delay = std::max<int64_t>(0, earliest - steadyMs());
    lowEnergyQueue().asyncAfter(static_cast<uint64_t>(delay), [this, generation] { zoneTimerFired(generation); });
}

void LeObserver::zoneTimerFired(uint64_t generation) {
    ZonePairs due;
    ZoneDelivery delivery;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (generation != zoneTimer_) return;
        const int64_t now = steadyMs();
        for (auto it = pendingZones_.begin(); it != pendingZones_.end();) {
            if (it->second <= now) {
                due.push_back(it->first);
                it = pendingZones_.erase(it);
            } else {
                ++it;
            }
        }
        armZoneTimer();
        delivery = zoneDelivery_;
    }
    deliverZones(delivery, due);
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
