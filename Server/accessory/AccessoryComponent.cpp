#include <algorithm>
#include <memory>
#include <vector>

#include "Server/accessory/AccessoryManager.h"
#include "Server/accessory/AccessoryPowerSource.h"
#include "Server/accessory/hxlp/HXLPProfile.h"
#include "Server/core/ClassicServices.h"
#include "Server/core/Managers.h"
#include "Server/core/SystemInfo.h"
#include "Server/handsfree/HandsfreeAccessories.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceRoutines.h"
#include "Server/managers/LocalDevice.h"
#include "Server/managers/ServiceManager.h"
#include "Server/pairing/PairingManager.h"
#include "Server/pairing/QuaspPairingManager.h"

namespace {

// The daemon core's way to the classic devices (the LE helper's link-key, settings and connect
// messages), over the device and service managers and the local device.
class ClassicDeviceBridge : public ClassicDeviceManagerApi {
  public:
    bool deviceExists(const BdAddr& a) override { return find(a, false) != nullptr; }
    bool createDevice(const BdAddr& a) override { return find(a, true) != nullptr; }
    bool isPaired(const BdAddr& a) override {
        Device* d = find(a, false);
        return d && d->isPaired();
    }
    bool isConnected(const BdAddr& a) override {
        Device* d = find(a, false);
        return d && d->isConnected();
    }
    std::string getName(const BdAddr& a) override {
        Device* d = find(a, false);
        return d ? d->getName() : std::string();
    }
    void setName(const BdAddr& a, const std::string& name, double time) override {
        if (Device* d = find(a, true)) d->setName(name, stamp(time));
    }
    void setUserDefinedName(const BdAddr& a, const std::string& name) override {
        if (Device* d = find(a, true)) d->setUserDefinedName(name);
    }
    void setQuaspPairedName(const BdAddr& a, const std::string& name) override {
        if (Device* d = find(a, true)) d->setQuaspPairedName(name);
    }
    void setClassOfDevice(const BdAddr& a, uint32_t cod) override {
        if (Device* d = find(a, true)) DeviceManager::instance()->setClassOfDevice(d, cod);
    }
    void setServiceSupport(const BdAddr& a, uint32_t service, int level, double time) override {
        if (Device* d = find(a, true)) d->setServiceSupport(service, level, stamp(time));
    }
    void connectServices(const BdAddr& a, uint32_t mask) override {
        if (Device* d = find(a, false)) ServiceManager::instance()->connectServices(d, mask);
    }
    void delayedConnectServices(const BdAddr& a) override {
        ServiceManager::instance()->delayedConnectServices(address(a));
    }
    void disconnectServices(const BdAddr& a, uint32_t mask) override {
        if (Device* d = find(a, false)) ServiceManager::instance()->disconnectServices(d, mask);
    }
    bool isBlacklistModeEnabled() override {
        LocalDevice* local = LocalDevice::instance();
        return local && local->isBlacklistModeEnabled();
    }

  private:
    static BD_ADDR address(const BdAddr& a) {
        BD_ADDR out{};
        std::copy(a.begin(), a.end(), out.addr);
        return out;
    }
    static Device* find(const BdAddr& a, bool create) { return DeviceManager::instance()->getDevice(address(a), create); }
    static PropertyTime stamp(double seconds) {
        PropertyTime t;
        t.seconds = static_cast<int64_t>(seconds);
        t.milliseconds = static_cast<int64_t>((seconds - static_cast<double>(t.seconds)) * 1000.0);
        return t;
    }
};

// The client routines' operations on the HXLP profile.
AccessoryProfileOps profileOps() {
    AccessoryProfileOps ops;
    ops.setMicMode = [](Device* d, uint32_t mode) {
        return HXLPProfile::instance()->setMicMode(d, static_cast<uint8_t>(mode));
    };
    ops.setDoubleTapAction = [](Device* d, uint32_t action) {
        return HXLPProfile::instance()->setDoubleTapAction(d, action);
    };
    ops.setDoubleTapActionEx = [](Device* d, uint8_t left, uint8_t right) {
        return HXLPProfile::instance()->setDoubleTapActionEx(d, left, right);
    };
    ops.setInEarDetection = [](Device* d, bool enable) { return HXLPProfile::instance()->setInEarDetection(d, enable); };
    ops.sendCustomMessage = [](Device* d, uint16_t type, uint16_t length, const uint8_t* data) {
        return HXLPProfile::instance()->sendCustomMessage(d, type, length, data);
    };
    ops.sendControlCommand = [](Device* d, uint32_t type, uint32_t value) {
        // The command types are bytes on the air; a larger one names no command.
        if (type > 0xFF) return 3;
        return HXLPProfile::instance()->sendControlCommand(d, static_cast<uint8_t>(type), value);
    };
    ops.getFirmwareVersion = [](const BD_ADDR& address, const uint32_t lengths[7], std::string out[7]) {
        std::vector<char> buffers[7];
        for (int i = 0; i < 7; ++i) buffers[i].assign(lengths[i] + 1, '\0');
        int r = HXLPProfile::instance()->getFirmwareVersion(
            address, buffers[0].data(), lengths[0], buffers[1].data(), lengths[1], buffers[2].data(), lengths[2],
            buffers[3].data(), lengths[3], buffers[4].data(), lengths[4], buffers[5].data(), lengths[5],
            buffers[6].data(), lengths[6]);
        for (int i = 0; i < 7; ++i) out[i] = buffers[i].data();
        return r;
    };
    ops.addTestDataCallback = [](uint32_t handle, uint16_t mask, BTCallback callback, BTContext context) {
        return HXLPProfile::instance()->debugUtils().addCallback(handle, mask, callback, context);
    };
    ops.removeTestDataCallback = [](uint32_t handle, BTCallback callback) {
        return HXLPProfile::instance()->debugUtils().removeCallback(handle, callback);
    };
    return ops;
}

}  // namespace

void installAccessoryComponent() {
    setManagerHooks(ManagerSlot::AccessoryManager,
                    {[] { AccessoryManager::instance()->init(); }, [] { AccessoryManager::instance()->shutdown(); }});
    installAccessoryRoutines();
    installHXLPProfileComponent();
    HXLPProfile::instance()->setBatteryFactory(
        [](Device* d) -> std::unique_ptr<AccessoryBattery> { return std::make_unique<AccessoryPowerSource>(d); });
    setAccessoryProfileOps(profileOps());
    PairingAccessoryPeers peers;
    // A docked accessory (a registered accessory that is plugged in) is paired without asking anybody.
    peers.isDockedAccessory = [](Device* d) {
        int32_t state = 0;
        return AccessoryManager::instance()->getPlugState(d, state) == 0 && state == 1;
    };
    peers.easyUnpair = [](Device* d) { return HXLPProfile::instance()->easyUnpair(d); };
    PairingManager::setAccessoryPeers(peers);
    // With Quasp pairing off, a wrist device counts the earbuds its earbud profile serves.
    setDeviceRoutineQuaspQuery([](Device* d) {
        QuaspPairingManager* quasp = QuaspPairingManager::instance();
        if (quasp->isEnabled()) return quasp->isQuaspDevice(d);
        SystemInfo* info = SystemInfo::instance();
        return info && info->isWristDevice() && HXLPProfile::instance()->supportsDevice(d);
    });
    HandsfreeAccessoryPeers handsfree;
    handsfree.isAccessory = [](Device* d) { return AccessoryManager::instance()->isAccessory(d); };
    handsfree.registerAccessory = [](Device* d) { return AccessoryManager::instance()->registerAccessory(d); };
    handsfree.batteryLevelChanged = [](Device* d) { return AccessoryManager::instance()->batteryLevelChanged(d); };
    handsfree.unplugDevice = [](Device* d) { return AccessoryManager::instance()->unplugDevice(d); };
    setHandsfreeAccessoryPeers(std::move(handsfree));
    // The batteries hands-free units report show as the platform's power sources too.
    DevicePeers devices = devicePeers();
    devices.makeBatterySource = [](Device* d) { return AccessoryPowerSource::createForDevice(d); };
    // A new user-defined name reaches the accessory's clients as a name event.
    devices.accessoryNameChanged = [](Device* d) { AccessoryManager::instance()->nameChanged(d); };
    setDevicePeers(devices);
    installClassicDeviceManager(classicDeviceBridge());
}

ClassicDeviceManagerApi* classicDeviceBridge() {
    static ClassicDeviceBridge bridge;
    return &bridge;
}
