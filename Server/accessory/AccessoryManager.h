#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Server/core/Callbacks.h"
#include "Server/core/Locks.h"
#include "Server/core/PeerSlots.h"
#include "Server/core/SessionManager.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/PowerEventListener.h"
#include "Server/managers/ServiceManager.h"
#include "Server/pairing/PairingEvents.h"

class Device;

// Plug states kept on the device.
constexpr int32_t kAccessoryPluggedIn = 1;
constexpr int32_t kAccessoryUnplugged = 2;
const char* accessoryPlugStateName(int32_t state);

// Events delivered to the sessions that added accessory callbacks.
enum AccessoryEvent : uint32_t {
    kAccessoryEventPlugState = 0,
    kAccessoryEventBatteryLevel = 1,
    kAccessoryEventRegistered = 2,
    kAccessoryEventNameChanged = 4,  // BT_ACCESSORY_NAME_CHANGED
};

// What the manager asks of the other managers; the process-wide ones unless a test installs
// its own.
struct AccessoryManagerPeers {
    std::function<int32_t()> powerState;
    std::function<int()> setPowerOn;
    std::function<int(Device*, uint32_t mask)> connectServices;
    std::function<void(Device*)> updateServiceSupport;
    std::function<bool(Device*)> isPaired;
    // The session's device handle for the device (created on first use); 0 when none.
    std::function<uint32_t(uint32_t session, Device*)> deviceHandle;
    void forEachSlot(const SlotVisitor& visit) const {
        visit("powerState", powerState != nullptr);
        visit("setPowerOn", setPowerOn != nullptr);
        visit("connectServices", connectServices != nullptr);
        visit("updateServiceSupport", updateServiceSupport != nullptr);
        visit("isPaired", isPaired != nullptr);
        visit("deviceHandle", deviceHandle != nullptr);
    }
};

// The HXLP profile's operations that the client routines reach. Until the profile installs
// its own, the setters only store the setting on the device and answer as the profile's do
// (mic mode 312, double tap 1, in-ear detection 0); sends and reads answer 7 (no HXLP
// connection) and test-data callbacks 1 (not running).
struct AccessoryProfileOps {
    std::function<int(Device*, uint32_t mode)> setMicMode;
    std::function<int(Device*, uint32_t action)> setDoubleTapAction;
    std::function<int(Device*, uint8_t left, uint8_t right)> setDoubleTapActionEx;
    std::function<int(Device*, bool enable)> setInEarDetection;
    std::function<int(Device*, uint16_t type, uint16_t length, const uint8_t* data)> sendCustomMessage;
    std::function<int(Device*, uint32_t type, uint32_t value)> sendControlCommand;
    // Seven texts, each at most its length in bytes (NUL included).
    std::function<int(const BD_ADDR&, const uint32_t lengths[7], std::string out[7])> getFirmwareVersion;
    std::function<int(uint32_t handle, uint16_t mask, BTCallback, BTContext)> addTestDataCallback;
    std::function<int(uint32_t handle, BTCallback)> removeTestDataCallback;
};
void setAccessoryProfileOps(AccessoryProfileOps ops);
// The installed operations, with the defaults above for those not installed.
AccessoryProfileOps accessoryProfileOps();

// The classic devices that clients registered as accessories and whether each is plugged in.
// A plugged-in accessory that is not paired is connected as soon as nothing else is connecting
// or pairing and the radio is on; the others wait in the auto-pairing queue. Accessory events
// fan out to every session that asked for them, through the callback manager.
class AccessoryManager : public SessionEventListener,
                         public ConnectionEventListener,
                         public PairingEventListener,
                         public ServiceEventListener,
                         public PowerEventListener {
  public:
    static AccessoryManager* instance();
    AccessoryManager();
    ~AccessoryManager() override;
    AccessoryManager(const AccessoryManager&) = delete;
    AccessoryManager& operator=(const AccessoryManager&) = delete;

    // Tests stand in for the other managers; an empty peer falls back to the process-wide one.
    void setPeers(AccessoryManagerPeers peers);
    AccessoryManagerPeers peers();

    int init();
    void shutdown();

    uint32_t getHandleForSession(uint32_t session);
    // The manager when the handle is one of its handles, else null (logged).
    AccessoryManager* managerForHandle(uint32_t handle);
    int addCallbacks(uint32_t handle, BTCallback callback, BTContext userData);
    int removeCallbacks(uint32_t handle, BTCallback callback);

    bool isAccessory(Device* device);
    int registerAccessory(Device* device);
    int plugDevice(Device* device);
    int unplugDevice(Device* device);
    int getPlugState(Device* device, int32_t& state);
    void getAccessories(std::vector<Device*>& out);
    int getBatteryLevel(Device* device, uint8_t& level);
    int batteryLevelChanged(Device* device);
    int nameChanged(Device* device);
    int setMicMode(Device* device, uint32_t mode);
    int setDoubleTapAction(Device* device, uint32_t action);
    int setDoubleTapActionEx(Device* device, uint8_t left, uint8_t right);
    int setInEarDetection(Device* device, bool enable);

    // Forgets every accessory, handle and callback (tests: their devices go with their fixture).
    void resetForTesting();
    // The auto-pairing queue as it stands (tests, statedump).
    std::vector<Device*> queuedDevices();
    void statedump(std::string& out);

    // SessionEventListener
    void sessionAttached(uint32_t) override {}
    void sessionDetached(uint32_t session) override;
    // ConnectionEventListener
    void deviceConnected(Device* device, int result) override;
    void deviceDisconnected(Device* device, int result, int reason) override;
    void connectionInProgressChanged(bool inProgress) override;
    // PairingEventListener
    void pairingStarted(Device* device, bool incoming) override;
    void pairingComplete(Device* device, int32_t result) override;
    void deviceUnpaired(Device*, int32_t) override {}
    // ServiceEventListener
    void serviceEvent(Device*, uint32_t, int, int) override {}
    // PowerEventListener
    void powerEvent(int32_t kind, int32_t state) override;

  private:
    struct CallbackRecord {
        uint32_t handle;
        BTCallback callback;
        BTContext userData;
    };
    int postEvent(Device* device, uint32_t event, uint32_t value);
    void runAutoPairQueue();
    // Connects the device's services unless it is paired; true when the connection started.
    void autoConnect(Device* device);
    bool isAccessoryLocked(Device* device) const;
    const char* busyReasonLocked() const;

    RecursiveMutex lock_;
    AccessoryManagerPeers peers_;
    bool connecting_ = false;
    bool pairing_ = false;
    Device* autoConnectDevice_ = nullptr;
    std::vector<Device*> accessories_;
    std::deque<Device*> autoPairQueue_;
    std::vector<uint32_t> handles_;
    std::vector<CallbackRecord> callbacks_;
    bool listening_ = false;
};

// The client routines of the accessory manager (the RPC bodies behind the access checks).
void installAccessoryRoutines();
// The accessory component of the daemon: the manager's start-up hooks, its routines and the
// battery sources of devices.
void installAccessoryComponent();
class ClassicDeviceManagerApi;
// The classic devices as the daemon core reaches them (installed by the component).
ClassicDeviceManagerApi* classicDeviceBridge();
