#include "Server/core/RpcInterface.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>

#include "Server/core/LocalDeviceApi.h"
#include "Server/core/SessionManager.h"
#include "Server/platform/LogCategories.h"
#include "platform/tavel/Object.h"

namespace rpc {

using platform::machrpc::CallContext;
using platform::machrpc::Field;
using platform::machrpc::FieldValues;
using platform::machrpc::Port;
using platform::machrpc::Routine;
using platform::machrpc::RoutineBody;
using platform::machrpc::Subsystem;

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

// One routine: its request and reply fields ("w" a word, "W<n>" n words in place, "s" a
// string, "o" out-of-line bytes, "p" a port), its entitlement, and whether its first word is
// a plain value rather than a handle the caller must own.
struct RoutineEntry {
    const char* name;
    const char* request;
    const char* reply;
    const char* entitlement;
    bool plainFirstWord;
};

constexpr const char* P = kEntitlementPower;
constexpr const char* C = kEntitlementController;
constexpr const char* T = kEntitlementTestMode;
constexpr const char* D = kEntitlementDiscovery;
constexpr const char* V = kEntitlementDevices;
constexpr const char* A = kEntitlementPairing;
constexpr const char* X = kEntitlementAccessory;
constexpr const char* K = kEntitlementLinkKeys;
constexpr const char* H = kEntitlementHciLogging;
constexpr const char* G = kEntitlementDiagnostics;

const RoutineEntry kEntries[kRoutineCount] = {
    {"BTSessionAttach", "p,s,w,w", "p,w,w", nullptr, true},
    {"BTSessionDetach", "w", "", nullptr, false},
    // local device
    {"BTLocalDeviceGetDefault", "w", "w", nullptr, false},
    {"BTLocalDeviceAddCallbacks", "w,W3,w", "W3", nullptr, false},
    {"BTLocalDeviceRemoveCallbacks", "w,W3", "W3", nullptr, false},
    {"BTLocalDeviceSetModulePower", "w,w,w", "", P, false},
    {"BTLocalDeviceGetPowerState", "w,w", "w", nullptr, false},
    {"BTLocalDeviceReset", "w", "", P, false},
    {"BTLocalDeviceGetAirplaneMode", "w", "w", nullptr, false},
    {"BTLocalDeviceGetAddressString", "w,w", "s", nullptr, false},
    {"BTLocalDeviceGetName", "w,w", "s", nullptr, false},
    {"BTLocalDeviceSetDiscoverable", "w,w", "", C, false},
    {"BTLocalDeviceGetDiscoverable", "w", "w", nullptr, false},
    {"BTLocalDeviceSetConnectable", "w,w", "", C, false},
    {"BTLocalDeviceGetConnectable", "w", "w", nullptr, false},
    {"BTLocalDeviceHasPairedDevices", "w", "w", nullptr, false},
    {"BTLocalDeviceGetPairedDevices", "w,w", "o", nullptr, false},
    {"BTLocalDeviceHasConnectedDevices", "w", "w", nullptr, false},
    {"BTLocalDeviceGetConnectedDevices", "w,w", "o", nullptr, false},
    {"BTLocalDeviceGetConnectingDevices", "w,w", "o", nullptr, false},
    {"BTLocalDeviceIsAdvertising", "w", "w", nullptr, false},
    {"BTLocalDeviceIsScanning", "w", "w", nullptr, false},
    {"BTLocalDeviceEnableDUTMode", "w", "", T, false},
    {"BTLocalDeviceGetDUTMode", "w", "w", nullptr, false},
    {"BTLocalDeviceStartLETransmitterTest", "w,w,w,w", "", T, false},
    {"BTLocalDeviceStartLEReceiverTest", "w,w", "", T, false},
    {"BTLocalDeviceStopLETest", "w", "", T, false},
    {"BTLocalDeviceIsServiceSupported", "w,w", "w", nullptr, false},
    {"BTLocalDeviceAddService", "w,o,o", "", C, false},
    {"BTLocalDeviceRemoveService", "w,o,o", "", C, false},
    {"BTLocalDeviceRegisterForPowerUpdates", "w", "", G, false},
    {"BTLocalDeviceUnregisterForPowerUpdates", "w", "", G, false},
    {"BTLocalDeviceReadPowerConsumption", "w", "w", G, false},
    {"BTLocalDeviceRegisterForPowerProfileStatistics", "w", "", G, false},
    {"BTLocalDeviceUnregisterForPowerProfileStatistics", "w", "", G, false},
    {"BTLocalDeviceReadPowerProfileStatistics", "w,w", "W4", G, false},
    {"BTLocalDeviceReadTransportSwitchStatistics", "w,w", "W4", G, false},
    {"BTLocalDeviceReadDetailedPowerProfileStatistics", "w,w", "W14", G, false},
    {"BTStartHCITraces", "w", "", H, false},
    {"BTStopHCITraces", "w,s,s,w", "s", H, false},
    {"BTLocalDeviceShowPowerPrompt", "w,s", "", nullptr, false},
    {"BTLocalDeviceSetAFHMap", "w,W3", "", C, false},
    {"BTLocalDeviceReadAFHMap", "w,w", "W5", G, false},
    {"BTLocalDeviceSetDelayedHostWake", "w,w", "w", C, true},
    {"BTLocalDeviceSetBlacklisting", "w,w", "", C, false},
    {"BTLocalDeviceIsBlacklistModeEnabled", "w", "w", nullptr, false},
    {"BTLocalDeviceGetBlacklistNames", "w,w", "o,w", nullptr, false},
    // discovery agent
    {"BTDiscoveryAgentCreate", "w,W2,w", "W2,w", nullptr, false},
    {"BTDiscoveryAgentDestroy", "w", "", nullptr, false},
    {"BTDiscoveryAgentStartScan", "w,w,w", "", D, false},
    {"BTDiscoveryAgentStartScanForAdvertisedData", "w,w,w", "", D, false},
    {"BTDiscoveryAgentStopScan", "w", "", D, false},
    {"BTDiscoveryAgentGetDevices", "w,w", "o", nullptr, false},
    {"BTDiscoveryAgentAddFilterKey", "w,o", "", nullptr, false},
    {"BTDiscoveryAgentRemoveFilterKey", "w,o", "", nullptr, false},
    // devices and services
    {"BTDeviceAddressToString", "W2,w", "s", nullptr, true},
    {"BTDeviceAddressFromString", "s", "W2", nullptr, true},
    {"BTDeviceFromAddress", "w,W2", "w", nullptr, false},
    {"BTDeviceFromIdentifier", "w,W4", "w", nullptr, false},
    {"BTDeviceGetAddressString", "w,w", "s", nullptr, false},
    {"BTDeviceGetDeviceType", "w", "w", nullptr, false},
    {"BTDeviceGetDeviceClass", "w", "w", nullptr, false},
    {"BTDeviceGetName", "w,w", "s", nullptr, false},
    {"BTDeviceGetDisplayName", "w,w", "s", nullptr, false},
    {"BTDeviceSetUserName", "w,s", "", V, false},
    {"BTDeviceGetPhonebookSyncSettings", "w", "w", nullptr, false},
    {"BTDeviceSetPhonebookSyncSettings", "w,w", "", V, false},
    {"BTDeviceGetSyncGroupIds", "w,w", "o", nullptr, false},
    {"BTDeviceAddSyncGroupId", "w,w,w", "", V, false},
    {"BTDeviceIsPaired", "w", "w", nullptr, false},
    {"BTDeviceGetReservedFlag", "w", "w", nullptr, false},
    {"BTDeviceIsQuaspDevice", "w", "w", nullptr, false},
    {"BTDeviceIsConnected", "w", "w", nullptr, false},
    {"BTDeviceSupportsFeature12", "w,w", "w", nullptr, false},
    {"BTServiceAddCallbacks", "w,W1,w,w", "W1", nullptr, false},
    {"BTServiceRemoveCallbacks", "w,W1", "W1", nullptr, false},
    {"BTDeviceConnect", "w,w", "", V, false},
    {"BTDeviceDisconnect", "w,w", "", V, false},
    {"BTDeviceGetConnectedServices", "w", "w", nullptr, false},
    {"BTDeviceGetSupportedServices", "w", "w", nullptr, false},
    {"BTDeviceSetCustomProperty", "w,w,w,w", "", V, false},
    {"BTDeviceGetCustomProperty", "w,w,w", "s", nullptr, false},
    {"BTServiceGetDevicePath", "w,w,w", "s", nullptr, false},
    {"BTServiceGetDevicePathWithSandboxExtension", "w,w,w", "s,s", nullptr, false},
    {"BTDeviceClearStateFlag", "w,w", "", V, false},
    {"BTDeviceGetReservedFlag2", "w", "w", nullptr, false},
    {"BTDeviceQueryServiceRecord", "w,o", "w", nullptr, false},
    {"BTDeviceReadServiceRecord", "w,o,w", "o", nullptr, false},
    {"BTDeviceGetDeviceId", "w", "W4", nullptr, false},
    {"BTDeviceHidRequest", "w,w,w", "w", V, false},
    {"BTDeviceDisconnectPhysicalLink", "w", "", V, false},
    // pairing agent
    {"BTPairingAgentCreate", "w,W5,w", "W5,w", A, false},
    {"BTPairingAgentDestroy", "w", "", A, false},
    {"BTPairingAgentStart", "w", "", A, false},
    {"BTPairingAgentStop", "w", "", A, false},
    {"BTPairingAgentCancelPairing", "w,w", "", A, false},
    {"BTPairingAgentSetPincode", "w,w,s", "", A, false},
    {"BTPairingAgentAcceptSSP", "w,w,w", "", A, false},
    {"BTPairingAgentDeletePairing", "w,w", "", A, false},
    {"BTPairingAgentSetIOCapability", "w,w", "", A, false},
    // accessory manager
    {"BTAccessoryManagerGetDefault", "w", "w", nullptr, false},
    {"BTAccessoryManagerAddCallbacks", "w,W1,w", "W1", nullptr, false},
    {"BTAccessoryManagerRemoveCallbacks", "w,W1", "W1", nullptr, false},
    // handle, address, name, class of device, pincode
    {"BTAccessoryManagerRegisterDevice", "w,W2,s,w,s", "w", X, false},
    {"BTAccessoryManagerPlugDevice", "w,w", "", X, false},
    {"BTAccessoryManagerUnplugDevice", "w,w", "", X, false},
    {"BTAccessoryManagerGetPlugState", "w,w", "w", nullptr, false},
    // handle, capacity: the device handles (32-bit, little endian) and their count
    {"BTAccessoryManagerGetDevices", "w,w", "o,w", nullptr, false},
    {"BTAccessoryManagerGetDeviceValue", "w,w", "w", nullptr, false},
    {"BTAccessoryManagerIsAccessory", "w,w", "w", nullptr, false},
    {"BTAccessoryManagerGetLinkKey", "w,w", "W4", K, false},
    // handle, address, name, class of device, service mask, key
    {"BTAccessoryManagerSetDeviceLinkKey", "w,W2,s,w,w,W4", "w", K, false},
    {"BTAccessoryManagerSetMicMode", "w,w,w", "", X, false},
    {"BTAccessoryManagerSetInEarDetectionEnable", "w,w,w", "", X, false},
    {"BTAccessoryManagerGetMicMode", "w,w", "w", nullptr, false},
    {"BTAccessoryManagerGetInEarDetectionEnable", "w,w", "w", nullptr, false},
    {"BTAccessoryManagerReserved1", "w,w,w", "o", nullptr, true},
    // handle, message type, device, data, length
    {"BTAccessoryManagerSendCustomData", "w,w,w,o,w", "", X, false},
    // Every custom message of the types asked for reaches the callback: only for accessory clients.
    {"BTAccessoryManagerAddTestDataCallback", "w,w,W1,w", "W1", X, false},
    {"BTAccessoryManagerRemoveTestDataCallback", "w,W1", "W1", nullptr, false},
    {"BTAccessoryManagerReserved2", "w,w,w,w", "", nullptr, true},
    {"BTAccessoryManagerReserved3", "w,w,w", "", nullptr, true},
    {"BTAccessoryManagerSendControlCommand", "w,w,w,w", "", X, false},
    {"BTAccessoryManagerIsHXLPCapable", "w,w", "", nullptr, false},
    {"BTAccessoryManagerGetDoubleTapAction", "w,w", "w", nullptr, false},
    {"BTAccessoryManagerGetDoubleTapActionEx", "w,w", "W2", nullptr, false},
    {"BTAccessoryManagerSetDoubleTapAction", "w,w,w", "", X, false},
    {"BTAccessoryManagerSetDoubleTapActionEx", "w,w,w,w", "", X, false},
    {"BTAccessoryManagerIsFeatureSupported", "w,w", "w", nullptr, false},
    {"BTAccessoryManagerGetFeatureBitMask", "w,w", "w", nullptr, false},
    // address (two words, no handle), the seven buffer lengths
    {"BTAccessoryManagerGetFirmwareVersions", "w,w,W7", "s,s,s,s,s,s,s", nullptr, true},
    {"BTAccessoryManagerGetDeviceColor", "w,w", "w", nullptr, false},
};

std::vector<Field> fields(const char* layout) {
    std::vector<Field> out;
    std::stringstream in(layout);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.empty()) continue;
        switch (item[0]) {
            case 'w':
                out.push_back(Field::word());
                break;
            case 'W':
                out.push_back(Field::words(static_cast<uint32_t>(std::stoul(item.substr(1)))));
                break;
            case 's':
                out.push_back(Field::string(512));
                break;
            case 'o':
                out.push_back(Field::outOfLine());
                break;
            case 'p':
                out.push_back(Field::port(platform::machrpc::kMoveSend));
                break;
        }
    }
    return out;
}

std::mutex g_m;
std::array<RoutineBody, kRoutineCount> g_bodies;
std::shared_ptr<platform::queue::Queue> g_queue;
std::shared_ptr<Port> g_replyPort;  // never read; attach replies carry send rights to it

uint32_t word(const FieldValues& in, size_t i) {
    return i < in.size() && std::holds_alternative<uint32_t>(in[i]) ? std::get<uint32_t>(in[i]) : 0;
}

bool entitled(const CallContext& call, const char* entitlement) {
    return call.auditToken && call.auditToken->isEntitled(entitlement);
}

// Whether the caller's own connection attached the session that `handle` belongs to.
bool callerOwns(uint32_t handle, const CallContext& call) {
    if (handle == 0) return false;
    auto* sm = SessionManager::instance();
    auto session = sm->sessionRefForHandle(handle);
    return session && session->isOwnedBy(call.auditToken);
}

bool isNoDevice(uint32_t handle) {
    return handle == SessionManager::kNoDeviceHandle || handle == SessionManager::kReservedHandle2;
}

// The service routines that act on a device take the two handles of no device as well; they
// belong to no session.
bool namesNoDevice(const RoutineEntry& entry, uint32_t handle) {
    if (handle != SessionManager::kNoDeviceHandle && handle != SessionManager::kReservedHandle2) return false;
    std::string name = entry.name;
    return name == "BTDeviceSetCustomProperty" || name == "BTDeviceGetCustomProperty" ||
           name.rfind("BTServiceGetDevicePath", 0) == 0;
}

// The first handle among a call's words that the caller does not own. The first word is the
// handle a routine acts on unless the table says it is plain; any other word that names a live
// handle (of a session, device, agent or service) must be the caller's as well, so every
// routine, also one installed later, checks all the handles it is given.
std::optional<uint32_t> foreignHandle(const RoutineEntry& entry, const FieldValues& in, const CallContext& call) {
    if (!entry.plainFirstWord && !callerOwns(word(in, 0), call) && !namesNoDevice(entry, word(in, 0)))
        return word(in, 0);
    auto* sm = SessionManager::instance();
    for (size_t i = 1; i < in.size(); ++i) {
        if (!std::holds_alternative<uint32_t>(in[i])) continue;
        uint32_t v = std::get<uint32_t>(in[i]);
        // The accessory routines answer a bad argument for the handles of no device themselves.
        if (isNoDevice(v) && std::string_view(entry.name).rfind("BTAccessoryManager", 0) == 0) continue;
        if (sm->isValidExternalHandle(v) && !callerOwns(v, call)) return v;
    }
    return std::nullopt;
}

int32_t attachBody(const FieldValues& in, FieldValues& out, const CallContext& call) {
    auto port = std::get<std::shared_ptr<Port>>(in[0]);
    const std::string& clientName = std::get<std::string>(in[1]);
    if (!port) return 100;
    // Each session costs the daemon descriptors and memory: one connection gets a few.
    auto* sm = SessionManager::instance();
    if (static_cast<int64_t>(sm->sessionsOwnedBy(call.auditToken)) >= sm->maxSessionsPerConnection()) {
        platform::log::logError(coreLog(), "Process %d already has %lld sessions on its connection; refused",
                                call.auditToken ? static_cast<int>(call.auditToken->pid) : -1,
                                static_cast<long long>(sm->maxSessionsPerConnection()));
        return 100;
    }
    char name[1024];
    std::snprintf(name, sizeof name, "%s-%u", clientName.c_str(), port->name());
    BTSession handle = 0;
    std::optional<SessionManager::SessionOwner> owner;
    if (call.auditToken) owner = SessionManager::ownerOf(*call.auditToken);
    int result = sm->attach(name, &handle, owner);
    if (result != 0) return result;
    auto session = SessionManager::instance()->sessionRefForHandle(handle);
    if (!session) {
        BTSessionDetach(&handle);
        return 100;
    }
    session->setRpcClient(call.auditToken);
    session->setCallbackPort(port, platform::queue::Queue::createSerial(clientName));
    std::weak_ptr<Port> watched = port;
    port->watchDeadName(rpcQueue(), [handle, watched] {
        // Only the session this port was attached with: the handle may have been reused.
        auto s = SessionManager::instance()->sessionRefForHandle(handle);
        auto p = watched.lock();
        if (s && p && s->callbackPort() == p) detachRpcSession(handle);
    });
    std::shared_ptr<Port> reply;
    {
        std::lock_guard<std::mutex> lock(g_m);
        if (!g_replyPort) g_replyPort = Port::createReceiveRight();
        reply = g_replyPort;
    }
    out = {reply, word(in, 2), handle};
    return 0;
}

int32_t detachBody(const FieldValues& in, FieldValues& out, const CallContext& call) {
    out = {};
    uint32_t handle = word(in, 0);
    // Always 0; a handle of another connection's session is left alone.
    if (handle != 0 && callerOwns(handle, call)) detachRpcSession(handle);
    return 0;
}

// The local-device routines this component can answer itself, through the local-device
// interface that the local device component installs.
int32_t localDeviceBody(uint32_t id, const FieldValues& in, FieldValues& out) {
    switch (id) {
        case kBTLocalDeviceGetDefault: {
            BTLocalDevice device = 0;
            int r = BTLocalDeviceGetDefault(word(in, 0), &device);
            out = {device};
            return r;
        }
        case kBTLocalDeviceAddCallbacks:
        case kBTLocalDeviceRemoveCallbacks: {
            const auto& table = std::get<std::vector<uint32_t>>(in[1]);
            BTLocalDeviceCallbacks callbacks{table[0], table[1], table[2]};
            int r = id == kBTLocalDeviceAddCallbacks
                        ? BTLocalDeviceAddCallbacks(word(in, 0), &callbacks, word(in, 2))
                        : BTLocalDeviceRemoveCallbacks(word(in, 0), &callbacks);
            out = {table};
            return r;
        }
        case kBTLocalDeviceGetPowerState: {
            uint32_t state = 0;
            int r = BTLocalDeviceGetPowerState(word(in, 0), &state);
            out = {state};
            return r;
        }
        default:
            return -1;
    }
}

RoutineBody makeBody(uint32_t id) {
    const RoutineEntry& entry = kEntries[id - kBase];
    return [id, &entry](const FieldValues& in, FieldValues& out, const CallContext& call) -> int32_t {
        if (id == kBTSessionAttach) return attachBody(in, out, call);
        if (id == kBTSessionDetach) return detachBody(in, out, call);
        if (entry.entitlement && !entitled(call, entry.entitlement)) {
            platform::log::logError(coreLog(), "Process %d is not entitled to %{public}s (%{public}s)",
                                    call.auditToken ? static_cast<int>(call.auditToken->pid) : -1, entry.name,
                                    entry.entitlement);
            return 3;
        }
        if (auto foreign = foreignHandle(entry, in, call)) {
            platform::log::logError(coreLog(),
                                    "%{public}s: handle %p does not belong to the calling connection",
                                    entry.name, reinterpret_cast<void*>(static_cast<uintptr_t>(*foreign)));
            return 7;
        }
        RoutineBody installed;
        {
            std::lock_guard<std::mutex> lock(g_m);
            installed = g_bodies[id - kBase];
        }
        if (installed) return installed(in, out, call);
        int32_t local = localDeviceBody(id, in, out);
        if (local >= 0) return local;
        std::string name = entry.name;
        if (name.rfind("BTAccessoryManagerReserved", 0) == 0) return 2;
        return 1;  // its component is not running
    };
}

std::vector<Routine> routines(bool withBodies) {
    std::vector<Routine> table;
    table.reserve(kRoutineCount);
    for (uint32_t n = 0; n < kRoutineCount; ++n) {
        const RoutineEntry& s = kEntries[n];
        Routine r;
        r.name = s.name;
        r.request = fields(s.request);
        r.reply = fields(s.reply);
        if (n == 0) r.reply[0] = Field::port(platform::machrpc::kMakeSend);
        // Every routine acts for the calling connection, so every one needs its identity.
        r.needsAuditToken = true;
        if (withBodies) r.body = makeBody(kBase + n);
        table.push_back(std::move(r));
    }
    return table;
}

}  // namespace

std::string routineName(uint32_t id) {
    return id >= kBase && id < kBase + kRoutineCount ? kEntries[id - kBase].name : "";
}

uint32_t routineId(const std::string& name) {
    for (uint32_t n = 0; n < kRoutineCount; ++n)
        if (name == kEntries[n].name) return kBase + n;
    return 0;
}

const char* routineEntitlement(uint32_t id) {
    if (id < kBase || id >= kBase + kRoutineCount) return nullptr;
    return kEntries[id - kBase].entitlement;
}

const Subsystem& clientSubsystem() {
    static const Subsystem* s = new Subsystem(kBase, routines(false), kMaxMessageSize);
    return *s;
}

std::shared_ptr<const Subsystem> serverSubsystem() {
    static auto s = std::make_shared<const Subsystem>(kBase, routines(true), kMaxMessageSize);
    return s;
}

void setRoutineBody(uint32_t id, RoutineBody body) {
    if (id < kBase || id >= kBase + kRoutineCount) return;
    std::lock_guard<std::mutex> lock(g_m);
    g_bodies[id - kBase] = std::move(body);
}

void setRpcQueue(std::shared_ptr<platform::queue::Queue> queue) {
    std::lock_guard<std::mutex> lock(g_m);
    g_queue = std::move(queue);
}

std::shared_ptr<platform::queue::Queue> rpcQueue() {
    std::lock_guard<std::mutex> lock(g_m);
    return g_queue ? g_queue : platform::queue::Queue::main();
}

void detachRpcSession(uint32_t sessionHandle) {
    if (auto session = SessionManager::instance()->sessionRefForHandle(sessionHandle))
        session->releaseRpcResources();
    BTSession handle = sessionHandle;
    BTSessionDetach(&handle);
}

}  // namespace rpc
