#include "Server/managers/ManagersComponent.h"

#include <variant>

#include "Server/core/CallbackMgr.h"
#include "Server/core/LocalDeviceApi.h"
#include "Server/core/Managers.h"
#include "Server/core/RpcInterface.h"
#include "Server/core/SessionManager.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/TethradMain.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/LeServices.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/DeviceDefaultsDatabase.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceRoutines.h"
#include "Server/managers/DiscoveryManager.h"
#include "Server/managers/LocalDevice.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/managers/PowerManager.h"
#include "Server/managers/SdpManager.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "platform/sysstate/SystemState.h"

namespace {

using platform::machrpc::CallContext;
using platform::machrpc::FieldValues;

uint32_t word(const FieldValues& in, size_t i) {
    return i < in.size() && std::holds_alternative<uint32_t>(in[i]) ? std::get<uint32_t>(in[i]) : 0;
}

std::string sessionName(uint32_t handle) {
    Session* session = SessionManager::instance()->sessionForHandle(handle);
    return session ? session->getName() : std::string();
}

void logBoth(const char* format, const char* a, const char* b = "", const char* c = "") {
    platform::log::logDefault(logHandle(LogCategory::Core), format, a, b, c);
    platform::log::logDefault(logHandle(LogCategory::Privacy), format, a, b, c);
}

int32_t setModulePower(const FieldValues& in, FieldValues& out, const CallContext&) {
    out = {};
    uint32_t device = word(in, 0);
    if (!localDeviceApi()->isLocalDevice(device)) return 7;
    uint32_t module = word(in, 1);
    bool on = word(in, 2) != 0;
    std::string name = sessionName(device);
    logBoth("Session \"%{public}s\" is turning power %{public}s for module %{public}s", name.c_str(), on ? "on" : "off",
            module == 1 ? "Bluetooth" : "Unknown");
    return on ? LocalDevice::instance()->powerOn() : LocalDevice::instance()->powerOff();
}

int32_t getPowerState(const FieldValues& in, FieldValues& out, const CallContext&) {
    out = {uint32_t{0}};
    if (!localDeviceApi()->isLocalDevice(word(in, 0))) return 7;
    uint32_t state = 0;
    if (!apiPowerStateFor(PowerManager::instance()->getPowerState(), state)) return 1;
    out = {state};
    return 0;
}

int32_t reset(const FieldValues& in, FieldValues& out, const CallContext&) {
    out = {};
    uint32_t device = word(in, 0);
    if (!localDeviceApi()->isLocalDevice(device)) return 7;
    std::string name = sessionName(device);
    platform::log::logDefault(logHandle(LogCategory::Privacy), "Session \"%{public}s\" is asking to reset local device",
                              name.c_str());
    return PowerManager::instance()->requestReset();
}

int32_t getAirplaneMode(const FieldValues& in, FieldValues& out, const CallContext&) {
    out = {uint32_t{0}};
    if (!localDeviceApi()->isLocalDevice(word(in, 0))) return 7;
    out = {uint32_t{PowerManager::instance()->isAirplaneModeOn() ? 1u : 0u}};
    return 0;
}

// The LE service's debug command on the controller (the session admits only internal clients
// on internal builds). The chipset's own log tells what became of each vendor command.
class ControllerDebugBridge : public ControllerDebugApi {
  public:
    void requestControllerReset(int reason) override {
        StackManager::instance()->requestControllerReset(static_cast<OI_STATUS>(reason), nullptr);
    }
    void remoteApWriteLocalState(bool state) override {
        if (Chipset* chipset = Chipset::instance())
            (void)chipset->remoteApWriteLocalState(state ? 1 : 0, true);
    }
    void readFwMemoryStatistics() override {
        if (Chipset* chipset = Chipset::instance()) (void)chipset->readFwMemoryStatistics();
    }
};

uint32_t routineId(const char* name) {
    for (uint32_t id = rpc::kBase; id < rpc::kBase + rpc::kRoutineCount; ++id)
        if (rpc::routineName(id) == name) return id;
    return 0;
}

// The local-device routines: each checks that the first word is a local-device handle of the
// caller's session (the ownership check ran before) and passes through to the local device.
using Body = int32_t (*)(LocalDevice*, const FieldValues&, FieldValues&);

// The forwarding group logs "<routine> - BT_ERROR_INVALID_HANDLE" for a handle that is no
// local device.
void setLocalDeviceBody(const char* name, Body body, FieldValues emptyReply, bool logInvalid = false) {
    uint32_t id = routineId(name);
    if (id == 0) return;
    std::string routine = name;
    rpc::setRoutineBody(id, [body, emptyReply, routine, logInvalid](const FieldValues& in, FieldValues& out,
                                                                    const CallContext&) {
        out = emptyReply;
        LocalDevice* local = LocalDevice::fromHandle(word(in, 0));
        if (!local) {
            if (logInvalid)
                platform::log::logError(logHandle(LogCategory::Core), "%{public}s - BT_ERROR_INVALID_HANDLE",
                                        routine.c_str());
            return int32_t{7};
        }
        return body(local, in, out);
    });
}

int32_t setScanVote(LocalDevice* local, const FieldValues& in, bool discoverable) {
    uint32_t device = word(in, 0);
    bool on = word(in, 1) != 0;
    std::string name = sessionName(device);
    const char* what = discoverable ? (on ? "discoverable" : "not discoverable") : (on ? "connectable" : "not connectable");
    platform::log::logDefault(logHandle(LogCategory::Privacy), "Session \"%{public}s\" is asking to set local device %s",
                              name.c_str(), what);
    return discoverable ? local->setSessionWantsDiscoverable(device, on) : local->setSessionWantsConnectable(device, on);
}

// A device list as the device handles of the session of `handle`, in order, at most `largest`
// of them; 7 when a device cannot get a handle.
int32_t deviceHandleList(uint32_t handle, const std::vector<Device*>& devices, uint32_t largest, FieldValues& out,
                         bool logInvalid = true) {
    std::vector<uint8_t> bytes;
    for (Device* d : devices) {
        if (bytes.size() / 4 >= largest) break;
        uint32_t h = DeviceManager::instance()->getDeviceHandle(handle, d);
        if (h == 0) {
            if (logInvalid) platform::log::logError(logHandle(LogCategory::Core), "Invalid DeviceManager handle");
            return 7;
        }
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(h >> (8 * i)));
    }
    out = {bytes};
    return 0;
}

int32_t deviceHandles(LocalDevice* local, int (LocalDevice::*list)(std::vector<Device*>&), const FieldValues& in,
                      FieldValues& out, bool logInvalid = true) {
    std::vector<Device*> devices;
    (local->*list)(devices);
    return deviceHandleList(word(in, 0), devices, word(in, 1), out, logInvalid);
}

// The power prompt names the calling application as its registry entry identifies it, never a
// text the caller sent (the routine's text is not used); a caller without a signing identifier
// gets 3.
int32_t showPowerPrompt(const FieldValues& in, FieldValues& out, const CallContext& call) {
    out = {};
    LocalDevice* local = LocalDevice::fromHandle(word(in, 0));
    if (!local) {
        platform::log::logError(logHandle(LogCategory::Core), "BTLocalDeviceShowPowerPrompt - BT_ERROR_INVALID_HANDLE");
        return 7;
    }
    if (!call.auditToken || call.auditToken->signingIdentifier.empty()) return 3;
    return local->showPowerPrompt(call.auditToken->signingIdentifier);
}

// A boolean answer of the local device as the routine's one word.
void setBooleanBody(const char* name, int (LocalDevice::*query)(bool*)) {
    uint32_t id = routineId(name);
    if (id == 0) return;
    rpc::setRoutineBody(id, [query](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {uint32_t{0}};
        LocalDevice* local = LocalDevice::fromHandle(word(in, 0));
        if (!local) return int32_t{7};
        bool v = false;
        int32_t r = (local->*query)(&v);
        out = {uint32_t{v}};
        return r;
    });
}

void installLocalDeviceRoutines() {
    const FieldValues none = {};
    const FieldValues zero = {uint32_t{0}};
    const FieldValues noText = {std::string()};
    setLocalDeviceBody("BTLocalDeviceSetDiscoverable",
                       [](LocalDevice* l, const FieldValues& in, FieldValues&) { return setScanVote(l, in, true); }, none);
    setLocalDeviceBody("BTLocalDeviceSetConnectable",
                       [](LocalDevice* l, const FieldValues& in, FieldValues&) { return setScanVote(l, in, false); }, none);
    setBooleanBody("BTLocalDeviceGetDiscoverable", &LocalDevice::getDiscoverable);
    setBooleanBody("BTLocalDeviceGetConnectable", &LocalDevice::getConnectable);
    setLocalDeviceBody(
        "BTLocalDeviceGetName",
        [](LocalDevice* l, const FieldValues& in, FieldValues& out) {
            std::string name;
            int32_t r = l->getLocalName(&name);
            if (r != 0) return r;
            if (name.size() >= word(in, 1)) return int32_t{5};
            out = {name};
            return int32_t{0};
        },
        noText);
    setLocalDeviceBody(
        "BTLocalDeviceGetAddressString",
        [](LocalDevice* l, const FieldValues& in, FieldValues& out) {
            BD_ADDR a{};
            int32_t r = l->getLocalAddress(&a);
            if (r != 0) return r;
            if (word(in, 1) < 18) return int32_t{5};
            char buffer[18];
            std::snprintf(buffer, sizeof buffer, "%02X:%02X:%02X:%02X:%02X:%02X", a.addr[0], a.addr[1], a.addr[2],
                          a.addr[3], a.addr[4], a.addr[5]);
            out = {std::string(buffer)};
            return int32_t{0};
        },
        noText);
    setLocalDeviceBody(
        "BTLocalDeviceSetBlacklisting",
        [](LocalDevice* l, const FieldValues& in, FieldValues&) {
            return int32_t{l->setSessionWantsBlacklisting(word(in, 0), word(in, 1) != 0)};
        },
        none);
    setLocalDeviceBody(
        "BTLocalDeviceIsBlacklistModeEnabled",
        [](LocalDevice* l, const FieldValues&, FieldValues& out) {
            out = {uint32_t{l->isBlacklistModeEnabled()}};
            return int32_t{0};
        },
        zero);
    setBooleanBody("BTLocalDeviceHasConnectedDevices", &LocalDevice::hasConnections);
    setLocalDeviceBody(
        "BTLocalDeviceEnableDUTMode",
        [](LocalDevice* l, const FieldValues&, FieldValues&) { return int32_t{l->enableDeviceUnderTestMode()}; }, none);
    setBooleanBody("BTLocalDeviceGetDUTMode", &LocalDevice::isInDeviceUnderTestMode);
    setLocalDeviceBody(
        "BTLocalDeviceStartLETransmitterTest",
        [](LocalDevice* l, const FieldValues& in, FieldValues&) {
            return int32_t{l->startLeTransmitterTest(word(in, 1), word(in, 2), word(in, 3))};
        },
        none);
    setLocalDeviceBody(
        "BTLocalDeviceStartLEReceiverTest",
        [](LocalDevice* l, const FieldValues& in, FieldValues&) { return int32_t{l->startLeReceiverTest(word(in, 1))}; },
        none);
    const FieldValues noBytes = {std::vector<uint8_t>()};
    setLocalDeviceBody(
        "BTLocalDeviceGetConnectedDevices",
        [](LocalDevice* l, const FieldValues& in, FieldValues& out) {
            return deviceHandles(l, &LocalDevice::getConnectedDevices, in, out);
        },
        noBytes);
    setLocalDeviceBody(
        "BTLocalDeviceGetConnectingDevices",
        [](LocalDevice* l, const FieldValues& in, FieldValues& out) {
            return deviceHandles(l, &LocalDevice::getConnectingDevices, in, out);
        },
        noBytes);
    setLocalDeviceBody(
        "BTStartHCITraces", [](LocalDevice* l, const FieldValues&, FieldValues&) { return int32_t{l->startHCITraces()}; },
        none);
    // The sandbox token (the second text) has no meaning on this system: the directory rules
    // of the local device stand in for it.
    setLocalDeviceBody(
        "BTStopHCITraces",
        [](LocalDevice* l, const FieldValues& in, FieldValues& out) {
            std::string directory =
                in.size() > 1 && std::holds_alternative<std::string>(in[1]) ? std::get<std::string>(in[1]) : "";
            std::string name;
            int32_t r = l->stopHCITraces(directory, &name);
            out = {name};
            return r;
        },
        noText);
    setLocalDeviceBody(
        "BTLocalDeviceStopLETest", [](LocalDevice* l, const FieldValues&, FieldValues&) { return int32_t{l->stopLeTest()}; },
        none);
}

template <size_t N>
FieldValues wordsReply(const uint32_t (&values)[N]) {
    return {std::vector<uint32_t>(values, values + N)};
}

// Power statistics, AFH, paired devices, LE state, blacklist names and host wake.
void installLocalDeviceDiagnosticRoutines() {
    const FieldValues none = {};
    const FieldValues zero = {uint32_t{0}};
    setBooleanBody("BTLocalDeviceHasPairedDevices", &LocalDevice::hasPairedDevices);
    setBooleanBody("BTLocalDeviceIsAdvertising", &LocalDevice::isAdvertising);
    setLocalDeviceBody(
        "BTLocalDeviceIsScanning",
        [](LocalDevice* l, const FieldValues&, FieldValues& out) {
            out = {uint32_t{l->isScanning()}};
            return int32_t{0};
        },
        zero);
    setLocalDeviceBody(
        "BTLocalDeviceGetPairedDevices",
        [](LocalDevice* l, const FieldValues& in, FieldValues& out) {
            return deviceHandles(l, &LocalDevice::getPairedDevices, in, out, false);
        },
        {std::vector<uint8_t>()});
    // Each name in a 248-byte entry (the name's bytes, zero-filled), at most the largest count.
    setLocalDeviceBody(
        "BTLocalDeviceGetBlacklistNames",
        [](LocalDevice* l, const FieldValues& in, FieldValues& out) {
            std::vector<std::string> names;
            l->getBlacklistNames(names, word(in, 1));
            std::vector<uint8_t> bytes(names.size() * 248, 0);
            for (size_t i = 0; i < names.size(); ++i)
                std::copy(names[i].begin(), names[i].end(), bytes.begin() + static_cast<std::ptrdiff_t>(i * 248));
            out = {bytes, static_cast<uint32_t>(names.size())};
            return int32_t{0};
        },
        {std::vector<uint8_t>(), uint32_t{0}});
    if (uint32_t id = routineId("BTLocalDeviceSetDelayedHostWake"))
        rpc::setRoutineBody(id, [](const FieldValues& in, FieldValues& out, const CallContext&) {
            out = {uint32_t{0}};
            Chipset* chipset = Chipset::instance();
            return int32_t{chipset ? chipset->setDelayedHostWake(static_cast<uint16_t>(word(in, 0))) : 1};
        });

    setLocalDeviceBody(
        "BTLocalDeviceRegisterForPowerUpdates",
        [](LocalDevice* l, const FieldValues& in, FieldValues&) {
            return int32_t{l->registerForPowerUpdates(word(in, 0), 0, 0)};
        },
        none, true);
    setLocalDeviceBody(
        "BTLocalDeviceRegisterForPowerProfileStatistics",
        [](LocalDevice* l, const FieldValues& in, FieldValues&) {
            return int32_t{l->registerForPowerProfileStatistics(word(in, 0), 0, 0)};
        },
        none, true);
    setLocalDeviceBody(
        "BTLocalDeviceUnregisterForPowerUpdates",
        [](LocalDevice* l, const FieldValues& in, FieldValues&) { return int32_t{l->unregisterForPowerUpdates(word(in, 0))}; },
        none, true);
    setLocalDeviceBody(
        "BTLocalDeviceUnregisterForPowerProfileStatistics",
        [](LocalDevice* l, const FieldValues& in, FieldValues&) {
            return int32_t{l->unregisterForPowerProfileStatistics(word(in, 0))};
        },
        none, true);
    setLocalDeviceBody(
        "BTLocalDeviceReadPowerConsumption",
        [](LocalDevice* l, const FieldValues& in, FieldValues& out) {
            uint32_t value = 0;
            int32_t r = l->readPowerConsumption(word(in, 0), &value);
            out = {value};
            return r;
        },
        zero, true);
    const uint32_t four[4] = {};
    setLocalDeviceBody(
        "BTLocalDeviceReadPowerProfileStatistics",
        [](LocalDevice* l, const FieldValues& in, FieldValues& out) {
            uint32_t values[4] = {};
            int32_t r = l->readPowerProfileStatistics(word(in, 0), word(in, 1) != 0, values);
            out = wordsReply(values);
            return r;
        },
        wordsReply(four), true);
    setLocalDeviceBody(
        "BTLocalDeviceReadTransportSwitchStatistics",
        [](LocalDevice* l, const FieldValues& in, FieldValues& out) {
            uint32_t values[4] = {};
            int32_t r = l->readTransportSwitchStatistics(word(in, 0), word(in, 1) != 0, values);
            out = wordsReply(values);
            return r;
        },
        wordsReply(four), true);
    const uint32_t fourteen[14] = {};
    setLocalDeviceBody(
        "BTLocalDeviceReadDetailedPowerProfileStatistics",
        [](LocalDevice* l, const FieldValues& in, FieldValues& out) {
            uint32_t values[14] = {};
            int32_t r = l->readDetailedPowerProfileStatistics(word(in, 0), word(in, 1) != 0, values);
            out = wordsReply(values);
            return r;
        },
        wordsReply(fourteen), true);
    // The map comes as three words in place: its ten bytes first, little-endian.
    setLocalDeviceBody(
        "BTLocalDeviceSetAFHMap",
        [](LocalDevice* l, const FieldValues& in, FieldValues&) {
            if (!SessionManager::instance()->sessionForHandle(
                    SessionManager::instance()->sessionHandleForExternalHandle(word(in, 0))))
                return int32_t{7};
            if (in.size() < 2 || !std::holds_alternative<std::vector<uint32_t>>(in[1])) return int32_t{3};
            const auto& w = std::get<std::vector<uint32_t>>(in[1]);
            if (w.size() < 3) return int32_t{3};
            uint8_t map[10];
            for (int i = 0; i < 10; ++i) map[i] = static_cast<uint8_t>(w[static_cast<size_t>(i / 4)] >> (8 * (i % 4)));
            return int32_t{l->setAFHMap(map)};
        },
        none, true);
    const uint32_t five[5] = {};
    setLocalDeviceBody(
        "BTLocalDeviceReadAFHMap",
        [](LocalDevice* l, const FieldValues& in, FieldValues&) {
            Device* device = DeviceManager::instance()->deviceFromHandle(word(in, 1));
            if (!device) return int32_t{7};
            return int32_t{l->readAFHMap(device)};
        },
        wordsReply(five), true);
}

const std::vector<uint8_t>* bytesAt(const FieldValues& in, size_t i) {
    return i < in.size() && std::holds_alternative<std::vector<uint8_t>>(in[i]) ? &std::get<std::vector<uint8_t>>(in[i])
                                                                               : nullptr;
}

// The local services a session announces (key and value bytes).
void installLocalServiceRoutines() {
    using Change = int (LocalDevice::*)(uint32_t, const uint8_t*, size_t, const uint8_t*, size_t);
    const std::pair<const char*, Change> changes[] = {{"BTLocalDeviceAddService", &LocalDevice::addService},
                                                      {"BTLocalDeviceRemoveService", &LocalDevice::removeService}};
    // Not a structured binding: clang 14 cannot capture one in the lambda.
    for (const auto& change : changes) {
        const Change op = change.second;
        uint32_t id = routineId(change.first);
        if (id == 0) continue;
        rpc::setRoutineBody(id, [op](const FieldValues& in, FieldValues& out, const CallContext&) {
            out = {};
            LocalDevice* local = LocalDevice::fromHandle(word(in, 0));
            if (!local) return int32_t{7};
            const std::vector<uint8_t>* key = bytesAt(in, 1);
            const std::vector<uint8_t>* value = bytesAt(in, 2);
            if (!key || !value) return int32_t{3};
            return int32_t{(local->*op)(word(in, 0), key->data(), key->size(), value->data(), value->size())};
        });
    }
    // Handle 0 asks without a local device.
    if (uint32_t id = routineId("BTLocalDeviceIsServiceSupported"))
        rpc::setRoutineBody(id, [](const FieldValues& in, FieldValues& out, const CallContext&) {
            out = {uint32_t{0}};
            uint32_t handle = word(in, 0);
            if (handle != 0 && !LocalDevice::fromHandle(handle)) return int32_t{7};
            out = {uint32_t{SystemInfo::instance()->isServiceSupported(word(in, 1)) != 0}};
            return int32_t{0};
        });
}

// The discovery-agent routines: the agent is an external handle of the caller's session (the
// ownership check ran before).
void logAgentRequest(uint32_t agent, const char* format) {
    Session* session = SessionManager::instance()->sessionForHandle(agent);
    if (session) platform::log::logDefault(logHandle(LogCategory::Privacy), format, session->getName().c_str());
}

void setAgentBody(const char* name, int32_t (*body)(const std::shared_ptr<DiscoveryAgent>&, const FieldValues&,
                                                    FieldValues&),
                  FieldValues emptyReply) {
    uint32_t id = routineId(name);
    if (id == 0) return;
    rpc::setRoutineBody(id, [body, emptyReply](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = emptyReply;
        std::shared_ptr<DiscoveryAgent> agent = DiscoveryManager::instance()->getAgent(word(in, 0));
        if (!agent) return int32_t{kDiscoveryUnknownAgent};
        return body(agent, in, out);
    });
}

int32_t startScanFor(const std::shared_ptr<DiscoveryAgent>& agent, uint32_t handle, uint32_t kind, uint32_t value,
                     const char* log) {
    logAgentRequest(handle, log);
    return agent->startScan(kind, value);
}

void installDiscoveryRoutines() {
    if (uint32_t id = routineId("BTDiscoveryAgentCreate"))
        rpc::setRoutineBody(id, [](const FieldValues& in, FieldValues& out, const CallContext&) {
            std::vector<uint32_t> table = in.size() > 1 && std::holds_alternative<std::vector<uint32_t>>(in[1])
                                              ? std::get<std::vector<uint32_t>>(in[1])
                                              : std::vector<uint32_t>{};
            table.resize(2, 0);
            out = {table, uint32_t{0}};
            uint32_t handle = 0;
            std::shared_ptr<DiscoveryAgent> agent = DiscoveryManager::instance()->createAgent(word(in, 0), &handle);
            if (!agent) return int32_t{kDiscoveryUnknownAgent};
            agent->addCallbacks(handle, table[0], table[1], word(in, 2));
            out = {table, handle};
            return int32_t{0};
        });
    if (uint32_t id = routineId("BTDiscoveryAgentDestroy"))
        rpc::setRoutineBody(id, [](const FieldValues& in, FieldValues& out, const CallContext&) {
            out = {};
            DiscoveryManager::instance()->destroyAgent(word(in, 0));
            return int32_t{0};
        });
    const FieldValues none = {};
    setAgentBody(
        "BTDiscoveryAgentStartScan",
        [](const std::shared_ptr<DiscoveryAgent>& a, const FieldValues& in, FieldValues&) {
            return startScanFor(a, word(in, 0), word(in, 1), word(in, 2),
                                "Session \"%{public}s\" is asking to start classic scan");
        },
        none);
    setAgentBody(
        "BTDiscoveryAgentStartScanForAdvertisedData",
        [](const std::shared_ptr<DiscoveryAgent>& a, const FieldValues& in, FieldValues&) {
            return startScanFor(a, word(in, 0), kScanNameRequest, kDiscoveryMaskKeys,
                                "Session \"%{public}s\" is asking to start classic scan for advertized data");
        },
        none);
    setAgentBody(
        "BTDiscoveryAgentStopScan",
        [](const std::shared_ptr<DiscoveryAgent>& a, const FieldValues& in, FieldValues&) {
            logAgentRequest(word(in, 0), "Session \"%{public}s\" is asking to stop classic scan");
            return int32_t{a->stopScan()};
        },
        none);
    setAgentBody(
        "BTDiscoveryAgentGetDevices",
        [](const std::shared_ptr<DiscoveryAgent>& a, const FieldValues& in, FieldValues& out) {
            return deviceHandleList(word(in, 0), a->foundDevices(), word(in, 1), out);
        },
        {std::vector<uint8_t>()});
    setAgentBody(
        "BTDiscoveryAgentAddFilterKey",
        [](const std::shared_ptr<DiscoveryAgent>& a, const FieldValues& in, FieldValues&) {
            const std::vector<uint8_t>* key = bytesAt(in, 1);
            return int32_t{key ? a->addKey(key->data(), key->size()) : kDiscoveryBadKey};
        },
        none);
    setAgentBody(
        "BTDiscoveryAgentRemoveFilterKey",
        [](const std::shared_ptr<DiscoveryAgent>& a, const FieldValues& in, FieldValues&) {
            const std::vector<uint8_t>* key = bytesAt(in, 1);
            return int32_t{key ? a->removeKey(key->data(), key->size()) : kDiscoveryBadKey};
        },
        none);
}

}  // namespace

void installManagersComponent() {
    // The system monitor over this system's sources; a controller that stayed awake through
    // a long system sleep is reset through the power manager.
    static PlatformSystemMonitor* monitor = new PlatformSystemMonitor();
    monitor->setControllerResetHandler([](int) { PowerManager::instance()->requestReset(); });
    SystemMonitor::install(monitor);
    // The power state is published in the same configuration store the monitor reads.
    setConfigurationStore({[](const std::string& key, const platform::Value& value) {
                               platform::sysstate::setConfigValue(key, value);
                           },
                           [](const std::string& key) { platform::sysstate::removeConfigValue(key); }});

    setManagerHooks(ManagerSlot::StackManager,
                    {[] {
                         StackManager::instance()->init();
                         // The callback manager runs before this slot and stops after it.
                         StackManager::instance()->addListener(CallbackMgr::instance());
                     },
                     [] {
                         StackManager::instance()->removeListener(CallbackMgr::instance());
                         StackManager::instance()->shutdown();
                     }});
    // The device manager; the defaults database answers its lookups.
    DeviceManager::setDefaultsLookup([](Device* d) { DeviceDefaultsDatabase::instance()->lookup(d); });
    setManagerHooks(ManagerSlot::DeviceManager, {[] {
                                                     DeviceManager::instance()->init();
                                                     PowerManager::instance()->addListener(DeviceManager::instance());
                                                 },
                                                 [] { DeviceManager::instance()->shutdown(); }});
    setStatedumpFunction(StatedumpSlot::DeviceManager, [] { DeviceManager::instance()->statedump(); });
    // Connections and services. A device is connected when its connection record says so;
    // its service support and device-wide events go through the service manager.
    DevicePeers peers = devicePeers();
    peers.isConnected = [](Device* d) { return ConnectionManager::instance()->isDeviceConnected(d); };
    peers.updateServiceSupport = [](Device* d) { ServiceManager::instance()->updateServiceSupport(d); };
    peers.serviceEvent = [](Device* d, uint32_t mask, int32_t type, int32_t event, int32_t result) {
        ServiceManager::instance()->raiseEvent(d, mask, type, event, result, 0);
    };
    setDevicePeers(peers);
    // A device that connected without a name is asked for it.
    ConnectionManager::setNameRequestHandler([](Device* d) { DiscoveryManager::instance()->startNameRequest(d); });
    setManagerHooks(ManagerSlot::ConnectionManager, {[] { ConnectionManager::instance()->init(); },
                                                     [] { ConnectionManager::instance()->shutdown(); }});
    setStatedumpFunction(StatedumpSlot::ConnectionManager, [] { ConnectionManager::instance()->statedump(); });
    setManagerHooks(ManagerSlot::ServiceManager, {[] { ServiceManager::instance()->init(); },
                                                  [] { ServiceManager::instance()->shutdown(); }});
    setStatedumpFunction(StatedumpSlot::ServiceManager, [] { ServiceManager::instance()->statedump(); });
    setManagerHooks(ManagerSlot::PowerManager, {[] { PowerManager::instance()->init(); },
                                                [] { PowerManager::instance()->shutdown(); }});
    setStatedumpFunction(StatedumpSlot::PowerManager, [] { PowerManager::instance()->statedump(); });

    // The local device: the sessions' handles, votes and events.
    installLocalDeviceApi(LocalDevice::instance());
    setManagerHooks(ManagerSlot::LocalDevice,
                    {[] { LocalDevice::instance()->init(); }, [] { LocalDevice::instance()->shutdown(); }});
    setStatedumpFunction(StatedumpSlot::LocalDevice, [] { LocalDevice::instance()->statedump(); });
    // The LE service's retrieve-state and debug messages.
    installLocalDeviceState(LocalDevice::instance());
    static ControllerDebugBridge* controllerDebug = new ControllerDebugBridge();
    installControllerDebug(controllerDebug);
    installLocalDeviceRoutines();
    installLocalDeviceDiagnosticRoutines();
    if (uint32_t id = routineId("BTLocalDeviceShowPowerPrompt")) rpc::setRoutineBody(id, showPowerPrompt);

    rpc::setRoutineBody(rpc::kBTLocalDeviceSetModulePower, setModulePower);
    rpc::setRoutineBody(rpc::kBTLocalDeviceGetPowerState, getPowerState);
    rpc::setRoutineBody(rpc::kBTLocalDeviceReset, reset);
    rpc::setRoutineBody(rpc::kBTLocalDeviceGetAirplaneMode, getAirplaneMode);

    // The SDP manager: queries while the stack runs, the service manager's SDP step; the device
    // settings writer leaves the SDP records alone while a query runs.
    setManagerHooks(ManagerSlot::SdpManager, {[] {
                                                  SdpManager* sdp = SdpManager::instance();
                                                  sdp->init();
                                                  SdpManagerPeers peers;
                                                  peers.discoveryListener = []() -> SdpQueryListener* {
                                                      return DiscoveryManager::instance();
                                                  };
                                                  peers.updateServiceSupport = [](Device* d) {
                                                      ServiceManager::instance()->updateServiceSupport(d);
                                                  };
                                                  // Asked for under the stack lock, which the
                                                  // policy takes itself: it runs just after.
                                                  peers.applyLinkPolicy = [](const BD_ADDR& a) {
                                                      rootQueue().async(
                                                          [a] { StackManager::instance()->applyLinkPolicy(a); });
                                                  };
                                                  sdp->setPeers(peers);
                                                  setSdpSeam({[](Device* d, SdpQueryListener* l) {
                                                                  SdpManager::instance()->runSdpOnDevice(d, l, false);
                                                              },
                                                              [] { SdpManager::instance()->allowQueries(); }});
                                                  DevicePeers p = devicePeers();
                                                  p.sdpQueryInProgress = [](Device*) {
                                                      return SdpManager::instance()->isQueryInProgress();
                                                  };
                                                  setDevicePeers(p);
                                              },
                                              [] {
                                                  setSdpSeam({});
                                                  SdpManager::instance()->shutdown();
                                              }});

    // Discovery: the agents of the sessions and the scans they ask for.
    setManagerHooks(ManagerSlot::DiscoveryManager, {[] { DiscoveryManager::instance()->init(); },
                                                    [] { DiscoveryManager::instance()->shutdown(); }});
    LocalDevice::setDiscoveryScanningQuery([] { return DiscoveryManager::instance()->isScanning(); });
    installDiscoveryRoutines();
    installLocalServiceRoutines();
    installDeviceRoutines();
}
