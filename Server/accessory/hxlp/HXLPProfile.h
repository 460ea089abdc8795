#pragma once

// The host's side of the earbud control protocol: the service that the service manager offers
// (bit 0x80000), the profile with one record per connected accessory, the per-device settings
// it pushes, the queries of the audio profiles, the control operations of the accessory manager
// and its clients, the handling of what accessories report, and the test-data client registry.
//
// Lock order: `connectionsMutex` before the stack lock. The stack's callbacks only copy their
// arguments and post a task on the service's work queue; every handler runs there.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Server/accessory/hxlp/WipingAllocator.h"
#include "Server/core/Callbacks.h"
#include "Server/core/apps/LeServices.h"
#include "Server/core/Locks.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/Profile.h"
#include "Server/managers/Service.h"
#include "stack/runtime/types.h"

class EasyPairAgent;
class HXLPProfile;

// The way the easy-pair agent reaches both sides: the accessory over HXLP, the companion over
// the LE helper service. The profile is the one implementation.
class EasyPairSender {
  public:
    virtual ~EasyPairSender() = default;
    virtual int sendPairStateRequest(const BD_ADDR& to, const BD_ADDR& about) = 0;
    virtual int sendStoreLinkKeyRequest(const BD_ADDR& to, const BD_ADDR& about, const uint8_t* key,
                                        uint8_t length) = 0;
    // outcome: 0 paired now, 1 already paired, 2 failed.
    virtual void easyPairFinished(const BD_ADDR& from, const BD_ADDR& other, int outcome) = 0;
};

// The published battery of one accessory component (the accessory power source). The setters
// change what the next publish hands to the system.
class AccessoryBattery : public BatteryPowerSource {
  public:
    // Part identifiers: 0 left, 1 right, 2 case, 3 single, 4 other.
    virtual void setPartIdentifier(uint32_t part) = 0;
    virtual void setGroupIdentifier(const std::string& group) = 0;
    virtual void setPartName(const std::string& name) = 0;
    virtual void publish(const std::string& name) = 0;
};
// Makes the battery of a device's component; installed by the accessory component. Without
// one, reports are logged and no battery is published.
using AccessoryBatteryFactory = std::function<std::unique_ptr<AccessoryBattery>(Device*)>;

// In-ear state codes, as reported and as the getters return them.
constexpr uint8_t kInEar = 0, kOutOfEar = 1, kInCase = 2, kInEarUnknown = 3;
// Bud sides.
constexpr uint8_t kBudLeft = 1, kBudRight = 2, kBudUnknown = 3;
// Battery components of a report.
constexpr uint8_t kBatterySingle = 1, kBatteryRight = 2, kBatteryLeft = 4, kBatteryCase = 8;

// One connected accessory. Every field is guarded by the profile's `connectionsMutex`.
struct HXLPConnection {
    struct Version {
        uint8_t major = 0, minor = 0, patch = 0;
    };
    explicit HXLPConnection(Device* d);
    ~HXLPConnection();
    HXLPConnection(const HXLPConnection&) = delete;
    HXLPConnection& operator=(const HXLPConnection&) = delete;

    uint8_t primaryInEar = kInEarUnknown;
    uint8_t secondaryInEar = kInEarUnknown;
    uint8_t primaryBudSide = kBudUnknown;
    uint8_t companionBudSide = kBudUnknown;
    bool unpairPending = false;
    uint8_t remoteStreamState = 3;
    // Active bud firmware, case firmware, case hardware: nothing on this device reports them.
    Version versions[3];
    std::map<uint8_t, std::unique_ptr<AccessoryBattery>> batterySources;
    std::unique_ptr<EasyPairAgent> easyPairAgent;
    std::string cachedName;
    Device* device;
};

// One test-data client: messages of the types its mask covers go to its callback.
struct HXLPTestDataEntry {
    uint32_t accessoryManager = 0;
    BTCallback callback = 0;
    uint16_t typeMask = 0;
    BTContext context = 0;
};

// The test-data client registry: every custom message an accessory sends reaches the clients
// whose mask covers its type, as long as their accessory manager handle is valid.
class HXLPDebugUtils {
  public:
    int addCallback(uint32_t accessoryManager, uint16_t typeMask, BTCallback callback, BTContext context);
    int removeCallback(uint32_t accessoryManager, BTCallback callback);
    void dispatch(Device* device, uint16_t type, const uint8_t* bytes, uint16_t length);
    std::vector<HXLPTestDataEntry> entries();

  private:
    RecursiveMutex lock_;
    std::vector<HXLPTestDataEntry> entries_;
};

class HXLPProfile : public Profile, public EasyPairSender, public DeviceEventListener {
  public:
    static HXLPProfile* instance();
    HXLPProfile();
    ~HXLPProfile() override;

    // Profile.
    unsigned getMaxConnections() override { return 3; }
    // The double-tap migration after an OS update to "11".
    int initialize() override;
    int registerProfile() override;
    int deregisterProfile() override;
    int connect(Device* device) override;
    int disconnect(Device* device) override;
    // DeviceEventListener: a connected accessory's name changed.
    void deviceChanged(Device* device) override;

    // Queries of the audio profiles and the pairing managers.
    uint8_t getRemoteStreamState(Device* device);
    bool supportsInEarDetection(Device* device);
    bool isInEarDetectionEnabled(Device* device);
    uint8_t getPrimaryInEarStatus(Device* device);
    uint8_t getSecondaryInEarStatus(Device* device);
    uint8_t getPrimaryBudSide(Device* device);
    bool supportsDevice(Device* device);
    // Buffers in this order: address, vendor, name, model, (5), version, (7). 0, 5 when a buffer
    // is too small (earlier ones are filled), 7 without a connection.
    int getFirmwareVersion(const BD_ADDR& address, char* b1, size_t s1, char* b2, size_t s2, char* b3, size_t s3,
                           char* b4, size_t s4, char* b5, size_t s5, char* b6, size_t s6, char* b7, size_t s7);

    // Settings and control operations. The settings are stored on the device whether or not
    // it is connected.
    int setMicMode(Device* device, uint8_t mode);                                   // 312
    int setDoubleTapAction(Device* device, uint32_t action);                        // 1
    int setDoubleTapActionEx(Device* device, uint8_t left, uint8_t right);          // 1
    int setInEarDetection(Device* device, bool enabled);                            // sends, or 312
    int sendControlCommand(Device* device, uint8_t type, uint32_t value);
    int sendCustomMessage(Device* device, uint16_t type, uint16_t length, const uint8_t* bytes);
    int renameAccessory(Device* device, size_t length, const uint8_t* name);
    int setConnectionOwnership(const std::string& address, bool owns);
    int updateQuaspKeys(Device* device);
    int requestCompanionConnect(Device* device);

    // Handlers of what accessories send, run on the service's work queue in arrival order.
    void handleConnected(const BD_ADDR& address, uint16_t mtu, uint32_t result);
    void handleDisconnected(const BD_ADDR& address, uint32_t reason);
    void handleCapabilities(const BD_ADDR& address, uint8_t count);
    // Reports of 5 bytes each: component, unused, level, status, unused.
    void handleBatteryInfo(const BD_ADDR& address, uint8_t count, const uint8_t* reports);
    void handleInEarState(const BD_ADDR& address, uint8_t primary, uint8_t secondary);
    void handleRoleState(const BD_ADDR& address, const uint8_t state[4]);
    void handleStreamState(const BD_ADDR& address, uint8_t state);
    void handleCustomMessage(const BD_ADDR& address, uint16_t type, uint16_t length, const uint8_t* bytes);
    struct KeyEntry {
        uint16_t type = 0;
        WipedBytes key;  // wiped wherever the entry ends: copies of keys never reach the heap unwiped
    };
    void handleKeyUpdate(const BD_ADDR& address, const std::vector<KeyEntry>& entries);
    void handleTapInterval(const BD_ADDR& address, uint32_t value);
    void handleControlCommand(const BD_ADDR& address, uint8_t type, uint32_t value);
    // The companion's view of the primary bud (LE helper service queue).
    int handlePrimaryBudSideFromCompanion(Device* device, uint8_t side);

    // Easy pair and the companion link.
    void companionLinkConnected(const LeDeviceId& peer);
    void companionLinkDisconnected(const LeDeviceId& peer);
    void handlePairStateResponse(Device* device, uint8_t state);
    void handleLinkKeyStoreResult(Device* device, uint8_t result);
    void handlePairStatusResponse(const BD_ADDR& accessory, const BD_ADDR& address, uint8_t status);
    void handleEasyPairResponse(const BD_ADDR& accessory, const BD_ADDR& address, uint8_t result);
    void setUnpairInitiatedByCompanion(bool byCompanion);
    bool easyUnpair(Device* device);
    // connectionsMutex held.
    void startEasyPairAgent(HXLPConnection& record);
    void startEasyPairAgents();
    int sendPairStateRequest(const BD_ADDR& to, const BD_ADDR& about) override;
    int sendStoreLinkKeyRequest(const BD_ADDR& to, const BD_ADDR& about, const uint8_t* key,
                                uint8_t length) override;
    void easyPairFinished(const BD_ADDR& from, const BD_ADDR& other, int outcome) override;

    void statedump();
    HXLPDebugUtils& debugUtils() { return debugUtils_; }
    void setBatteryFactory(AccessoryBatteryFactory factory);
    AccessoryBatteryFactory batteryFactory();

    // Inspection of the records, under connectionsMutex.
    template <typename F>
    bool withConnection(Device* device, F&& f) {
        MutexGuard g(connectionsMutex);
        HXLPConnection* record = findConnection(device);
        if (record) f(*record);
        return record != nullptr;
    }
    size_t connectionCount();
    // connectionsMutex held; null without a record.
    HXLPConnection* findConnection(Device* device);
    HXLPConnection* findConnection(const BD_ADDR& address);
    std::vector<std::unique_ptr<HXLPConnection>>& connections() { return connections_; }

    // Companion link state (written by the easy-pair side, read here).
    BD_ADDR companionAddress{};
    bool companionConnected = false;
    bool unpairByCompanion = false;
    uint8_t companionVersion = 0;

    RecursiveMutex connectionsMutex;

  private:
    // connectionsMutex held.
    HXLPConnection* addConnection(Device* device);
    void removeConnection(HXLPConnection* record);
    void notifyInEarStatus(Device* device);
    void notifyInEarDetection(Device* device);
    void notifyRemoteStreamState(Device* device, uint8_t state);
    void notifySettingsChanged(Device* device);
    void storeKey(Device* device, const BD_ADDR& address, uint16_t type, const WipedBytes& key);

    std::vector<std::unique_ptr<HXLPConnection>> connections_;
    HXLPDebugUtils debugUtils_;
    AccessoryBatteryFactory batteryFactory_;
};

// The service manager's HXLP service: registers the profile and decides per device from its
// SDP records whether it offers the service.
class HXLPService : public Service {
  public:
    static constexpr uint32_t kServiceMask = 0x80000;
    static HXLPService* instance();
    HXLPService();
    ~HXLPService() override;

    int start() override;
    int stop() override;
    void updateServiceSupport(Device* device) override;
    // 1 with `found` set when the device's HXLP record gives its protocol descriptor list.
    int hasServiceRecord(Device* device, bool& found);

  private:
    RecursiveMutex lock_;
    HXLPProfile* profile_;
};

// Adds the service (when the system supports it), the statedump and the companion link's way
// into the profile; the accessory component calls it from its install.
void installHXLPProfileComponent();
