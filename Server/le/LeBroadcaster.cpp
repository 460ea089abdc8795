#include "Server/le/LeBroadcaster.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Server/core/DaemonCore.h"
#include "Server/core/Locks.h"
#include "Server/core/Managers.h"
#include "Server/core/Session.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/le/AmpvaneReporter.h"
#include "Server/le/LeConnectionManager.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/le/LeL2capChannelManager.h"
#include "Server/le/LeObserver.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"
#include "stack/runtime/debug.h"

namespace {

platform::log::Log* leLog() {
    return logHandle(LogCategory::LE);
}

constexpr uint16_t kNotAdvertised = 0x4000;
constexpr uint16_t kForegroundInterval = 48;  // 30 ms
constexpr uint16_t kBusyRadioInterval = 290;  // 181.25 ms
constexpr size_t kAdvRoom = 28;               // 31 less the Flags structure LE GAP puts first
constexpr size_t kScanRoom = 31;
constexpr size_t kHashedBlock = 21;  // length, type, company identifier, sub-type, 16 bitmap bytes

std::string hexBytes(const uint8_t* b, size_t n) {
    std::string out;
    char t[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02X", b[i]);
        out += t;
    }
    return out;
}

struct Buffer {
    uint8_t bytes[31] = {};
    size_t length = 0;
    size_t room(size_t size) const { return size > length ? size - length : 0; }
};

void addOnce(std::vector<BluetoothUUID>& list, const BluetoothUUID& u) {
    if (std::find(list.begin(), list.end(), u) == list.end()) list.push_back(u);
}

// Writes a list of one width as one AD structure: the complete type when every UUID fits,
// else the incomplete one with what fits. What does not fit goes to `overflow` when given
// (service UUIDs: the hashed bitmap), else it is not advertised.
size_t writeUuids(Buffer& b, size_t size, const std::vector<BluetoothUUID>& list, size_t width, uint8_t complete,
                  uint8_t incomplete, std::vector<BluetoothUUID>& written,
                  std::vector<BluetoothUUID>* overflow = nullptr) {
    const size_t room = b.room(size);
    const size_t k = room < width + 2 ? 0 : std::min(list.size(), (room - 2) / width);
    if (overflow)
        for (size_t i = k; i < list.size(); ++i) addOnce(*overflow, list[i]);
    if (k == 0) return 0;
    uint8_t* out = b.bytes + b.length;
    out[0] = (uint8_t)(width * k + 1);
    out[1] = k == list.size() ? complete : incomplete;
    for (size_t i = 0; i < k; ++i) {
        uint8_t msb[16];
        list[i].toBytes(msb);
        // AD structures carry UUIDs least significant octet first (Core Supplement Part A 1.1).
        for (size_t j = 0; j < width; ++j) out[2 + i * width + j] = msb[width - 1 - j];
        written.push_back(list[i]);
    }
    b.length += 2 + width * k;
    return 2 + width * k;
}

void addAdStructures(Buffer& b, size_t size, const std::vector<uint8_t>& structures) {
    if (structures.empty() || structures.size() > b.room(size)) return;
    std::memcpy(b.bytes + b.length, structures.data(), structures.size());
    b.length += structures.size();
}

// The longest prefix of at most `max` bytes that ends on a whole UTF-8 character.
std::string utf8Prefix(const std::string& s, size_t max) {
    if (s.size() <= max) return s;
    size_t n = max;
    while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace

LeBroadcaster* LeBroadcaster::instance() {
    static LeBroadcaster* b = new LeBroadcaster();
    return b;
}

void LeBroadcaster::init() {
    // Whether the controller runs several instances shows at LE GAP's initialisation: the
    // chipset gives the stack the instance commands only where it has them.
    StackManager::instance()->addListener(this);
}

void LeBroadcaster::setApplicationStateSource(std::function<int(Session*)> source) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    appStateSource_ = std::move(source);
}

bool LeBroadcaster::backgrounding(Session* session) {
    std::function<bool(Session*)> source;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        source = backgroundingSource_;
    }
    return source ? source(session) : AppManager::instance()->hasBackgroundCentralEntitlement(session);
}

void LeBroadcaster::setBackgroundingSource(std::function<bool(Session*)> source) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    backgroundingSource_ = std::move(source);
}

int LeBroadcaster::appState(Session* session) {
    std::function<int(Session*)> source;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        source = appStateSource_;
    }
    return source ? source(session) : AppManager::instance()->applicationStateForSession(session);
}

LeBroadcaster::State LeBroadcaster::state() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return state_;
}

int LeBroadcaster::startAdvertising(Session* session, std::shared_ptr<const AdvertisingData> request) {
    if (!session || !request) return 3;
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::string name = session->getName();
    if (sessions_.count(session)) {
        platform::log::logError(leLog(), "Already advertising data for session \"%{public}s\"", name.c_str());
        return 122;
    }
    std::string text = "Received 'start advertising' request from session \"" + name + "\", with ";
    if (!request->serviceUuids.empty()) {
        text += "advertised UUID(s) [ ";
        for (const BluetoothUUID& u : request->serviceUuids) text += u.toString() + " ";
        text += "], ";
    }
    if (!request->solicitedServiceUuids.empty()) {
        text += "solicited UUID(s) [ ";
        for (const BluetoothUUID& u : request->solicitedServiceUuids) text += u.toString() + " ";
        text += "], ";
    }
    if (!request->manufacturerData.empty()) {
        text += "manufacturer data [ ";
        char hex[4];
        for (uint8_t b : request->manufacturerData) {
            std::snprintf(hex, sizeof hex, "%02X ", b);
            text += hex;
        }
        text += "], ";
    }
    text += "interval " + std::to_string(request->advertisingInterval) + ", ";
    text += request->localName.empty() ? std::string("no name") : "name \"" + request->localName + "\"";
    platform::log::logDefault(leLog(), "%{public}s", text.c_str());
    sessions_[session] = std::move(request);
    scheduleUpdate();
    return 0;
}

int LeBroadcaster::stopAdvertisingForSession(Session* session) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::string name = session ? session->getName() : std::string();
    auto it = sessions_.find(session);
    if (it == sessions_.end()) {
        platform::log::logError(leLog(), "Already not advertising data for session \"%{public}s\"", name.c_str());
        return 123;
    }
    platform::log::logDefault(leLog(), "Received 'stop advertising' request from session \"%{public}s\"",
                              name.c_str());
    sessions_.erase(it);
    scheduleUpdate();
    return 0;
}

void LeBroadcaster::stopAdvertising(Session* session) {
    (void)stopAdvertisingForSession(session);
}

bool LeBroadcaster::isAdvertising() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return state_ != Idle;
}

std::shared_ptr<const AdvertisingData> LeBroadcaster::getSessionAdvertisingData(Session* session) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = sessions_.find(session);
    return it == sessions_.end() ? nullptr : it->second;
}

void LeBroadcaster::applicationStateChanged(Session* session) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (session && sessions_.count(session)) scheduleUpdate();
}

void LeBroadcaster::scheduleUpdate() {
    // Before LE GAP is ready nothing is decided; its initialisation posts the first update.
    if (stackReady_) lowEnergyQueue().async([this] { updateAdvertising(); });
}

void LeBroadcaster::stackDidStart() {
    int technique;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        technique = advertisingTechnique_;
    }
    StackLockGuard stack;
    if (!LE_GAP_IsEnabled()) return;
    // The broadcaster advertises on its own roles.
    for (OI_UINT8 role : {LE_ROLE_BROADCASTER, LE_ROLE_PERIPHERAL})
        if (!(LE_GAP_GetRoles() & role)) LE_GAP_SetRole(role);
    auto done = [](OI_STATUS status, const OI_UINT8*, OI_UINT8 count) {
        lowEnergyQueue().async([status, count] { LeBroadcaster::instance()->initComplete(status, count); });
    };
    OI_UINT8 address = LE_ADDR_RESOLVABLE, multi = technique == 1 ? 0 : 1;
    OI_STATUS s = LE_GAP_Init(address, 1, multi, done);
    if (s == LE_GAP_GEN_ADDR_ERROR) {
        // No local identity resolving key yet: a non-resolvable private address keeps the
        // device private until one exists.
        platform::log::logDefault(leLog(), "No local IRK: advertising on a non-resolvable private address");
        address = LE_ADDR_NON_RESOLVABLE;
        s = LE_GAP_Init(address, 1, multi, done);
    }
    if (s == BT_VSC_NOT_IMPLEMENTED_ERROR && multi) {
        // The controller's family has no advertising-instance commands.
        platform::log::logDefault(leLog(), "Using a single advertising instance");
        s = LE_GAP_Init(address, 1, 0, done);
    }
    if (s != OI_OK) {
        platform::log::logError(leLog(), "LE_GAP_Init failed with result %{bluetooth:OI_STATUS}u", s);
        OI_AssertCapture();
    }
}

void LeBroadcaster::stackWillStop() {
    {
        StackLockGuard stack;
        if (LE_GAP_IsEnabled()) LE_GAP_ResetAdvertising();
    }
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        state_ = Idle;
        instances_ = {};
        stackReady_ = false;
    }
    notifyListeners(false);
}

void LeBroadcaster::initComplete(int status, int count) {
    if (status != 0) return;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        instanceCount_ = count;
        advertisingTechnique_ = count ? 2 : 1;
        stackReady_ = true;
    }
    lowEnergyQueue().async([this] { updateAdvertising(); });
    platform::log::logDefault(leLog(), "Stack supports %d advertising instances", count ? count : 1);
}

LeBroadcaster::Built LeBroadcaster::buildInstances(
    const std::map<Session*, std::shared_ptr<const AdvertisingData>>& sessions, size_t n) {
    Built out;
    n = std::clamp<size_t>(n, 1, 2);
    uint16_t connectable = kNotAdvertised, nonConnectable = kNotAdvertised;
    std::vector<const AdvertisingData*> apps, system;
    for (const auto& [session, request] : sessions) {
        const int state = appState(session);
        if (state == kAppStateNotAnApplication) {
            system.push_back(request.get());
            uint16_t& interval = request->connectable ? connectable : nonConnectable;
            interval = std::min(interval, request->advertisingInterval);
        } else if (state == kAppStateForeground) {
            apps.push_back(request.get());
            connectable = kForegroundInterval;
        } else if (backgrounding(session)) {
            // A backgrounded app that may advertise there shows its services in the hashed
            // bitmap only, and slowly; nothing else of its request is advertised.
            for (const BluetoothUUID& u : request->serviceUuids)
                if (!u.isEmpty()) addOnce(out.hashed, u);
            connectable = std::min(connectable, kBusyRadioInterval);
        }
    }
    if (!DaemonCore::instance()->isIdleForAdvertising()) {
        platform::log::logDebug(leLog(), "Limiting advertisement duty cycle based on other activies");
        connectable = std::max(connectable, kBusyRadioInterval);
        nonConnectable = std::max(nonConnectable, kBusyRadioInterval);
    }
    out.instances.assign(n, LE_ADV_INSTANCE_PARAMS{});
    for (size_t i = 0; i < n; ++i) {
        out.instances[i].advertisingType = i == 0 ? 0 : 3;
        out.instances[i].interval = i == 0 ? connectable : nonConnectable;
    }
    auto instanceOf = [n](const AdvertisingData* r) { return n >= 2 && !r->connectable ? 1u : 0u; };

    if (!apps.empty()) out.name = apps.front()->localName;
    if (out.name.empty()) {
        for (const AdvertisingData* r : system)
            if (!r->localName.empty()) {
                out.name = r->localName;
                break;
            }
    }
    struct Lists {
        std::vector<BluetoothUUID> uuids[3], solicited[3];  // 16-, 32-, 128-bit
        bool wideFirst = false;
    } lists[2];
    auto widthIndex = [](const BluetoothUUID& u) { return u.length == 2 ? 0 : u.length == 4 ? 1 : 2; };
    auto collect = [&](const std::vector<const AdvertisingData*>& requests) {
        for (const AdvertisingData* r : requests) {
            Lists& l = lists[instanceOf(r)];
            for (const BluetoothUUID& u : r->serviceUuids)
                if (!u.isEmpty()) addOnce(l.uuids[widthIndex(u)], u);
            for (const BluetoothUUID& u : r->solicitedServiceUuids)
                if (!u.isEmpty()) addOnce(l.solicited[widthIndex(u)], u);
        }
    };
    collect(apps);
    for (Lists& l : lists) l.wideFirst = !l.uuids[2].empty();
    collect(system);

    Buffer adv[2], scan[2];
    for (const AdvertisingData* r : apps) addAdStructures(adv[instanceOf(r)], kAdvRoom, r->manufacturerData);
    for (size_t i = 0; i < n; ++i) {
        Lists& l = lists[i];
        if (l.wideFirst) writeUuids(adv[i], kAdvRoom, l.uuids[2], 16, 0x07, 0x06, out.advertised, &out.hashed);
        writeUuids(adv[i], kAdvRoom, l.uuids[1], 4, 0x05, 0x04, out.advertised, &out.hashed);
        writeUuids(adv[i], kAdvRoom, l.uuids[0], 2, 0x03, 0x02, out.advertised, &out.hashed);
        if (!l.wideFirst) writeUuids(adv[i], kAdvRoom, l.uuids[2], 16, 0x07, 0x06, out.advertised, &out.hashed);
        writeUuids(adv[i], kAdvRoom, l.solicited[0], 2, 0x14, 0x14, out.solicited);
        writeUuids(adv[i], kAdvRoom, l.solicited[1], 4, 0x1F, 0x1F, out.solicited);
        writeUuids(adv[i], kAdvRoom, l.solicited[2], 16, 0x15, 0x15, out.solicited);
    }
    if (!out.name.empty()) {
        const size_t length = out.name.size();
        // The hashed block takes 21 bytes of the scan response when it goes there.
        const size_t a = adv[0].room(kAdvRoom), s = out.hashed.empty() ? kScanRoom : kScanRoom - kHashedBlock;
        Buffer& into = a < length + 2 && a <= s ? scan[0] : adv[0];
        const size_t room = std::max(a, s);
        if (room >= 3) {
            const std::string used = utf8Prefix(out.name, std::min(length, room - 2));
            if (used.size() < length)
                platform::log::logDebug(leLog(), "Adjusted advertisement name \"%s\" to fit - using \"%s\"",
                                        out.name.c_str(), used.c_str());
            uint8_t* p = into.bytes + into.length;
            p[0] = (uint8_t)(used.size() + 1);
            p[1] = used.size() < length ? 0x08 : 0x09;
            std::memcpy(p + 2, used.data(), used.size());
            into.length += used.size() + 2;
        }
    }
    for (const AdvertisingData* r : system) addAdStructures(adv[instanceOf(r)], kAdvRoom, r->manufacturerData);
    if (!out.hashed.empty()) {
        uint8_t bitmap[16] = {};
        for (const BluetoothUUID& u : out.hashed) {
            uint8_t byte = 0, bit = 0;
            hashServiceUuid(u, byte, bit);
            if (byte < 16 && bit < 8) bitmap[byte] |= static_cast<uint8_t>(1u << bit);
        }
        platform::log::logDebug(leLog(), "Hashed UUIDs: %{public}s", hexBytes(bitmap, sizeof bitmap).c_str());
        Buffer& into = adv[0].room(kAdvRoom) > 20 ? adv[0] : scan[0];
        if (into.room(&into == &adv[0] ? kAdvRoom : kScanRoom) >= kHashedBlock) {
            uint8_t* p = into.bytes + into.length;
            p[0] = 0x14;
            p[1] = 0xFF;
            p[2] = static_cast<uint8_t>(kCompanyIdentifier & 0xFF);
            p[3] = static_cast<uint8_t>(kCompanyIdentifier >> 8);
            p[4] = 0x01;  // the maker's hashed-UUID element
            std::memcpy(p + 5, bitmap, sizeof bitmap);
            into.length += kHashedBlock;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(out.instances[i].advData, adv[i].bytes, adv[i].length);
        out.instances[i].advDataLength = (OI_UINT8)adv[i].length;
        std::memcpy(out.instances[i].scanRspData, scan[i].bytes, scan[i].length);
        out.instances[i].scanRspDataLength = (OI_UINT8)scan[i].length;
    }
    return out;
}

void LeBroadcaster::updateAdvertising() {
    std::map<Session*, std::shared_ptr<const AdvertisingData>> copy;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!stackReady_) return;
        copy = sessions_;
        if (advertisingTechnique_ == 0) {
            platform::log::logFault(leLog(),
                                    "Advertising tech still unkown. We'll revisit once we know how to advertise");
            return;
        }
    }
    size_t n;
    {
        StackLockGuard stack;
        n = LE_GAP_GetNumAdvertisingInstances();
    }
    if (n == 0) n = 1;
    Built built = buildInstances(copy, n);
    bool anyActive = false;
    // A backgrounded app with the flag is active too: its hashed block stays on the air rather
    // than being stopped and started again at every update.
    for (const auto& [session, request] : copy) {
        const int state = appState(session);
        if ((state & (kAppStateForeground | kAppStateNotAnApplication)) != 0 || backgrounding(session)) anyActive = true;
    }

    // The decision rests on the state, which only this queue changes; the lock is not held
    // while the stack lock is taken, as stack-side callers take the two the other way round.
    bool changed = false;
    State state;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        for (size_t i = 0; i < built.instances.size(); ++i)
            if (std::memcmp(&built.instances[i], &instances_[i], sizeof(LE_ADV_INSTANCE_PARAMS)) != 0) changed = true;
        state = state_;
    }
    auto done = [](OI_STATUS status, void*) {
        lowEnergyQueue().async([status] { LeBroadcaster::instance()->advertisingComplete(status); });
    };
    if (state == Idle && (changed || anyActive)) {
        for (size_t i = 0; i < built.instances.size(); ++i) {
            const LE_ADV_INSTANCE_PARAMS& p = built.instances[i];
            std::string line = std::string(p.interval >= kNotAdvertised ? "Not " : "") + "Starting " +
                               (i ? "Non " : "") + "Connectable advertisement with ";
            line += built.name.empty() ? std::string("no name, ") : "name \"" + built.name + "\", ";
            if (built.advertised.empty()) {
                line += "no advertised UUIDs, ";
            } else {
                line += "advertised UUID(s) [ ";
                for (const BluetoothUUID& u : built.advertised) line += u.toString() + " ";
                line += "], ";
            }
            if (i != 0 || built.hashed.empty()) {
                line += "no hashed UUIDs, ";
            } else {
                line += "hashed UUID(s) [ ";
                for (const BluetoothUUID& u : built.hashed) line += u.toString() + " ";
                line += "], ";
            }
            if (built.solicited.empty()) {
                line += "and no solicited UUIDs, ";
            } else {
                line += "and solicited UUID(s) [ ";
                for (const BluetoothUUID& u : built.solicited) line += u.toString() + " ";
                line += "], ";
            }
            char ms[32];
            std::snprintf(ms, sizeof ms, "%g", p.interval * 0.625);
            line += std::string("with an interval of ") + ms + "ms";
            platform::log::logDefault(leLog(), "%{public}s", line.c_str());
        }
        OI_STATUS s;
        {
            StackLockGuard stack;
            s = LE_GAP_StartAdvertising(built.instances.data(), (OI_UINT8)built.instances.size(), nullptr, done,
                                        nullptr);
        }
        if (s != OI_OK) {
            platform::log::logError(leLog(), "Failed to start advertising with result %{bluetooth:OI_STATUS}u", s);
            return;
        }
        std::lock_guard<std::recursive_mutex> g(lock_);
        state_ = Starting;
        instances_ = {};
        std::copy(built.instances.begin(), built.instances.end(), instances_.begin());
    } else if (state == Advertising && (changed || !anyActive)) {
        const bool restart = anyActive && changed;
        if (restart) {
            platform::log::logDefault(leLog(), "Restarting advertisement as data has changed!");
        } else {
            platform::log::logDefault(leLog(), "Stopping advertisement as there are no more advertising sessions");
        }
        OI_STATUS s;
        {
            StackLockGuard stack;
            s = LE_GAP_StopAdvertising();
        }
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!restart) instances_ = {};
        if (s == OI_OK) {
            state_ = Stopping;
        } else {
            platform::log::logFault(leLog(), "Failed to stop advertising with result %{bluetooth:OI_STATUS}u", s);
        }
    }
}

void LeBroadcaster::advertisingComplete(int status) {
    bool advertising;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (status != 0) {
            platform::log::logError(leLog(), "Advertising failed to %{public}s with result %{bluetooth:OI_STATUS}u",
                                    state_ == Starting ? "start" : "stop", status);
            state_ = Idle;
            return;
        }
        platform::log::logDefault(leLog(), "%{public}s advertising successfully",
                                  state_ == Starting ? "Started" : "Stopped");
        state_ = state_ == Starting ? Advertising : Idle;
        advertising = state_ != Idle;
    }
    notifyListeners(advertising);
    lowEnergyQueue().async([this] { updateAdvertising(); });
}

void LeBroadcaster::notifyListeners(bool) {
    leBroadcasterListeners().notify([](LeBroadcasterListener* l) { l->advertisingStateChanged(); });
}

void LeBroadcaster::statedump() {
    auto g = statedumpLock(lock_, leLog(), "LE Broadcaster");
    if (!g.owns_lock()) return;
    static const char* const kStates[] = {"Idle", "Starting", "Advertising", "Stopping"};
    platform::log::logDefault(leLog(), "statedump: -------------------- LE Broadcaster ---------------------");
    platform::log::logDefault(leLog(), "statedump: Advertisement state: %{public}s",
                              state_ >= Idle && state_ <= Stopping ? kStates[state_] : "Unknown");
    platform::log::logDefault(leLog(), "statedump: Advertisement tech: %d", advertisingTechnique_);
    platform::log::logDefault(leLog(), "statedump: Advertisement # of instances: %d", instanceCount_);
    platform::log::logDefault(leLog(), "statedump: Advertising sessions:");
    for (const auto& [session, request] : sessions_) {
        platform::log::logDefault(leLog(), "statedump:    \"%{public}s\" %{public}sConnectable",
                                  session->getName().c_str(), request->connectable ? "" : "NON-");
        if (!request->localName.empty())
            platform::log::logDefault(leLog(), "statedump:       Name: %s", request->localName.c_str());
    }
}

void installLeComponent() {
    installAmpvaneReporter();
    installLeDeviceManagerComponent();
    installLeObserverComponent();
    installLeConnectionManagerComponent();
    setManagerHooks(ManagerSlot::LeBroadcaster, {[] {
                                                     LeBroadcaster::instance()->init();
                                                     installLeBroadcaster(LeBroadcaster::instance());
                                                 },
                                                 [] {}});
    setManagerHooks(ManagerSlot::LeL2capChannelManager, {[] {
                                                            LeL2capChannelManager::instance()->init();
                                                            installLeL2capChannelManager(
                                                                LeL2capChannelManager::instance());
                                                        },
                                                        [] {}});
    setStatedumpFunction(StatedumpSlot::LeBroadcaster, [] { LeBroadcaster::instance()->statedump(); });
    setStatedumpFunction(StatedumpSlot::LeL2capChannelManager,
                         [] { LeL2capChannelManager::instance()->statedump(); });
}
