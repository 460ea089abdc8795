#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Server/core/ListenerList.h"
#include "Server/core/SessionManager.h"
#include "Server/managers/Device.h"
#include "Server/managers/PowerEventListener.h"
#include "Server/managers/SystemMonitor.h"

class DeviceEventListener {
  public:
    virtual ~DeviceEventListener() = default;
    virtual void deviceChanged(Device* device) = 0;
};

// One inquiry result: the EIR bytes are the controller's 240, or null.
struct InquiryResult {
    BD_ADDR address{};
    uint32_t classOfDevice = 0;
    int8_t rssi = 0;
    const uint8_t* eir = nullptr;
};

// 47 device types; "Unknown" above 46.
const char* deviceTypeName(uint32_t type);

bool deviceListContains(const std::vector<Device*>& list, const Device* device);
bool deviceListRemove(std::vector<Device*>& list, const Device* device);

// Owns every Device: finds them by address, hands out per-session handles, turns inquiry
// results into properties and tells its listeners of changes. Devices are never destroyed.
class DeviceManager : public SessionEventListener,
                      public PowerEventListener,
                      public SystemKeybagUnlockListener {
  public:
    static DeviceManager* instance();
    // Not owned. Null brings the process-wide one back.
    static void install(DeviceManager* manager);
    DeviceManager();
    ~DeviceManager() override;

    void init();
    int shutdown();

    Device* getDevice(const BD_ADDR& address, bool create);
    Device* deviceFromHandle(uint32_t handle);
    uint32_t getDeviceHandle(uint32_t sessionOrHandle, Device* device);
    Device* deviceFound(const InquiryResult& result, const PropertyTime& stamp, bool& eirChanged,
                        bool& nameComplete);
    void setClassOfDevice(Device* device, uint32_t cod);
    static uint32_t deviceTypeForClassOfDevice(uint32_t cod, Device* device = nullptr);
    static uint32_t applyCarStereoOverride(Device* device);
    static const char* majorClassName(uint32_t type);
    void notifyDeviceChanged(Device* device);
    void localizeProductName(Device* device);
    void statedump();
    // Creation order.
    std::vector<Device*> devices();

    void addDeviceListener(DeviceEventListener* l) { listeners_.addListener(l); }
    void removeDeviceListener(DeviceEventListener* l) { listeners_.removeListener(l); }

    // Events of the pairing, connection and power managers.
    void devicePaired(Device* device);
    void deviceUnpaired(Device* device);
    void deviceConnected(Device* device, int result);
    void deviceDisconnected(Device* device, int result);
    void powerEvent(int32_t kind, int32_t state) override;
    void powerStateChanged(int32_t event, int32_t state);

    void sessionAttached(uint32_t) override {}
    void sessionDetached(uint32_t session) override;
    void keybagUnlocked(bool) override { firstUnlock(); }
    // Reloads every device's settings 2 s after the first unlock (protected storage opens then).
    void firstUnlock(uint64_t delayMs = 2000);

    // Defaults lookups of notifyDeviceChanged and deviceFound (the defaults database).
    using DefaultsLookup = void (*)(Device*);
    static void setDefaultsLookup(DefaultsLookup lookup);

  private:
    struct AddressHash {
        size_t operator()(const BD_ADDR& a) const;
    };
    struct AddressEqual {
        bool operator()(const BD_ADDR& a, const BD_ADDR& b) const;
    };
    void runDefaultsLookup(Device* device);

    std::recursive_mutex handleLock_;
    std::map<uint32_t, Device*> handles_;
    std::vector<Device*> devices_;
    std::unordered_map<BD_ADDR, std::unique_ptr<Device>, AddressHash, AddressEqual> byAddress_;
    std::recursive_mutex deviceLock_;
    ListenerList<DeviceEventListener> listeners_;
    bool keybagListening_ = false;
};
