#include "Server/managers/ManagersComponent.h"

#include <variant>

#include "Server/core/CallbackMgr.h"
#include "Server/core/LocalDeviceApi.h"
#include "Server/core/Managers.h"
#include "Server/core/RpcInterface.h"
#include "Server/core/SessionManager.h"
#include "Server/core/TethradMain.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/DeviceDefaultsDatabase.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/managers/PowerManager.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "platform/sysstate/SystemState.h"

namespace {

using platform::machrpc::CallContext;
using platform::machrpc::FieldValues;

// Tells the local device of every power change, so its clients get their power event.
class LocalDevicePowerBridge : public PowerEventListener {
  public:
    void powerEvent(int32_t kind, int32_t) override {
        if (kind == kPowerEventStateChanged) localDeviceApi()->powerStateChanged();
    }
};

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
    return on ? PowerManager::instance()->setPowerOn() : PowerManager::instance()->setPowerOff();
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
    setManagerHooks(ManagerSlot::ConnectionManager, {[] { ConnectionManager::instance()->init(); },
                                                     [] { ConnectionManager::instance()->shutdown(); }});
    setStatedumpFunction(StatedumpSlot::ConnectionManager, [] { ConnectionManager::instance()->statedump(); });
    setManagerHooks(ManagerSlot::ServiceManager, {[] { ServiceManager::instance()->init(); },
                                                  [] { ServiceManager::instance()->shutdown(); }});
    setStatedumpFunction(StatedumpSlot::ServiceManager, [] { ServiceManager::instance()->statedump(); });
    setManagerHooks(ManagerSlot::PowerManager, {[] { PowerManager::instance()->init(); },
                                                [] { PowerManager::instance()->shutdown(); }});
    setStatedumpFunction(StatedumpSlot::PowerManager, [] { PowerManager::instance()->statedump(); });

    static LocalDevicePowerBridge* bridge = new LocalDevicePowerBridge();
    PowerManager::instance()->addListener(bridge);
    setLocalDevicePowerHooks({[] { return static_cast<int>(PowerManager::instance()->getPowerState()); },
                              [] { return PowerManager::instance()->requestShutdown(); }});

    rpc::setRoutineBody(rpc::kBTLocalDeviceSetModulePower, setModulePower);
    rpc::setRoutineBody(rpc::kBTLocalDeviceGetPowerState, getPowerState);
    rpc::setRoutineBody(rpc::kBTLocalDeviceReset, reset);
    rpc::setRoutineBody(rpc::kBTLocalDeviceGetAirplaneMode, getAirplaneMode);
}
