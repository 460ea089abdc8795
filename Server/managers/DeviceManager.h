#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Server/core/ListenerList.h"
#include "Server/core/SessionManager.h"
#include "Server/managers/ConnectionManager.h"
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
// results into properties and tells its listeners of changes. A device that a client only
// looked up by address stays provisional (outside devices()) until anything else asks for it;
// provisional devices that no session holds, not paired, not connected and without a
// connection record are destroyed past kMaxUnheldDevices, oldest first. Others are kept.
class DeviceManager : public SessionEventListener,
                      public PowerEventListener,
                      public ConnectionEventListener,
                      public SystemKeybagUnlockListener {
  public:
    static DeviceManager* instance();
    // Not owned. Null brings the process-wide one back.
    static void install(DeviceManager* manager);
    DeviceManager();
    ~DeviceManager() override;

    void init();
    int shutdown();

    static constexpr size_t kMaxUnheldDevices = 256;

    Device* getDevice(const BD_ADDR& address, bool create);
    Device* deviceFromHandle(uint32_t handle);
    uint32_t getDeviceHandle(uint32_t sessionOrHandle, Device* device);
    // A client's handle for the device at this address: the session's handle is taken first and
    // a device made only then (provisional), so a refused call leaves nothing behind. 0, 7 when
    // the session has no handle to give, 8 when the device cannot be had.
    int handleForAddress(uint32_t sessionOrHandle, const BD_ADDR& address, uint32_t& handle);
    // Devices in all, provisional ones included.
    size_t deviceCount();
    Device* deviceFound(const InquiryResult& result, const PropertyTime& stamp, bool& eirChanged,
                        bool& nameComplete);
    void setClassOfDevice(Device* device, uint32_t cod);
    static uint32_t deviceTypeForClassOfDevice(uint32_t cod, Device* device = nullptr);
    static uint32_t applyCarStereoOverride(Device* device);
    static const char* majorClassName(uint32_t type);
    void notifyDeviceChanged(Device* device);
    // Gives one of the maker's earbuds that still carries its product's default name a personal
    // name (the owner's name as prefix); the accessory hears of it as of any rename.
    void personalizeDefaultName(Device* device);
    void statedump();
    // Creation order.
    std::vector<Device*> devices();

    void addDeviceListener(DeviceEventListener* l) { listeners_.addListener(l); }
    void removeDeviceListener(DeviceEventListener* l) { listeners_.removeListener(l); }

    // Events of the pairing, connection and power managers.
    void devicePaired(Device* device);
    void deviceUnpaired(Device* device);
    void deviceConnected(Device* device, int result) override;
    void deviceDisconnected(Device* device, int result);
    void deviceDisconnected(Device* device, int result, int /*reason*/) override { deviceDisconnected(device, result); }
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
    // setClassOfDevice with the class the device held already read.
    void setClassOfDevice(Device* device, uint32_t cod, uint32_t prior);
    // deviceLock_ held. `sighting`, when given, gets the device's sighting block (null when
    // no device is found or made).
    Device* findOrMakeLocked(const BD_ADDR& address, bool create, bool provisional,
                             DeviceSighting** sighting = nullptr);
    void adoptLocked(Device* device);
    // Sessions' holds on a device (holdLock_ is a leaf: nothing is called under it).
    void hold(Device* device);
    void unhold(Device* device);
    size_t holders(Device* device);
    // Destroys the oldest unheld provisional devices beyond kMaxUnheldDevices; no lock held.
    void trimProvisional();

    struct HandleEntry {
        Device* device;
        uint32_t session;
    };
    std::recursive_mutex handleLock_;
    std::map<uint32_t, HandleEntry> handles_;
    std::map<std::pair<uint32_t, Device*>, uint32_t> sessionHandles_;  // (session, device) -> handle
    std::mutex holdLock_;
    std::unordered_map<Device*, size_t> holders_;
    std::vector<Device*> devices_;
    // The index's nodes come from pooled blocks rather than each from the heap beside its
    // ~1 KB device, so that a look-up among thousands of devices stays in cache. Used with
    // deviceLock_ held, as the index is; declared first, so that it outlives the index.
    std::pmr::unsynchronized_pool_resource indexMemory_;
    // The devices' sighting blocks, densely apart from the devices (used with deviceLock_
    // held); declared before the index, so that the devices go before their blocks.
    DeviceSightingSlab sightings_;
    struct IndexEntry {
        std::unique_ptr<Device> device;  // null while it is being made
        DeviceSighting* sighting = nullptr;
    };
    std::pmr::unordered_map<BD_ADDR, IndexEntry, AddressHash, AddressEqual> byAddress_{&indexMemory_};
    // Provisional devices, oldest first, with each one's place in the list.
    std::list<Device*> provisional_;
    std::unordered_map<Device*, std::list<Device*>::iterator> provisionalPlace_;
    std::recursive_mutex deviceLock_;
    ListenerList<DeviceEventListener> listeners_;
    bool keybagListening_ = false;
};
