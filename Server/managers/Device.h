#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/PeerSlots.h"
#include "Server/gatt/ByteBuffer.h"
#include "Server/managers/DeviceDefaults.h"
#include "stack/profiles/sdp_dataelem.h"
#include "stack/runtime/types.h"

// When a property was learned: the stack's monotonic clock; both zero for never.
struct PropertyTime {
    int64_t seconds = 0;
    int64_t milliseconds = 0;
    bool isSet() const { return seconds != 0 || milliseconds != 0; }
    static PropertyTime now();
    bool operator==(const PropertyTime&) const = default;
};

enum ServiceSupport : int32_t {
    kServiceSupportUnknown = 0,
    kServiceSupportUnsupported = 1,
    kServiceSupportUnlikely = 2,
    kServiceSupportLikely = 3,
    kServiceSupportSupported = 4,
};
using ServiceSupportMap = std::map<uint32_t, int32_t>;

// A device's SDP records: each a service-class UUID and its attributes by identifier, every
// element a daemon copy that the set owns.
class SdpRecordSet {
  public:
    struct Record {
        OI_DATAELEM uuid{};
        std::map<uint16_t, OI_DATAELEM> attributes;
    };
    SdpRecordSet() = default;
    ~SdpRecordSet() { clear(); }
    SdpRecordSet(SdpRecordSet&& other) noexcept : records(std::move(other.records)) { other.records.clear(); }
    SdpRecordSet& operator=(SdpRecordSet&& other) noexcept;
    SdpRecordSet(const SdpRecordSet&) = delete;
    SdpRecordSet& operator=(const SdpRecordSet&) = delete;

    SdpRecordSet copy() const;
    void clear();
    bool empty() const { return records.empty(); }
    // The first record whose UUID equals `uuid` at any width; null when none.
    const Record* find(const OI_DATAELEM& uuid) const;
    Record* find(const OI_DATAELEM& uuid);

    std::vector<Record> records;
};

// A battery of the remote device, as the platform's power-source registry shows it. The
// accessory subsystem publishes it; this one keeps the values.
class BatteryPowerSource {
  public:
    virtual ~BatteryPowerSource() = default;
    virtual void republish() {}
    virtual void setCurrentCapacity(int level) {
        level_ = level;
        hasLevel_ = true;
    }
    virtual bool getCurrentCapacity(int& level) const {
        level = level_;
        return hasLevel_;
    }
    virtual void setCharging(bool charging) { charging_ = charging; }
    virtual void deviceInfoChanged() {}
    bool charging() const { return charging_; }

  private:
    int level_ = 0;
    bool hasLevel_ = false;
    bool charging_ = false;
};

// What every inquiry result writes and reads of a device, kept out from under the device's
// lock and apart from the device itself: results come by the hundred, among thousands of
// devices, so the device manager keeps these blocks densely in a slab of its own and a result
// touches its index entry and its block only. The times are two words each, so they are
// written under a sequence count (odd while a writer is in) and read again until the count did
// not move; the class and the support flag are one word each.
struct alignas(64) DeviceSighting {
    std::atomic<uint32_t> sequence{0};
    std::atomic<int8_t> rssi{0};
    std::atomic<bool> supportUnset{true};
    // Bit 32: a class is known (its time is set); bits 0-31: the class. Written under the
    // device's lock.
    std::atomic<uint64_t> knownClass{0};
    std::atomic<int64_t> lastSeenSeconds{0}, lastSeenMilliseconds{0};
    std::atomic<int64_t> rssiSeconds{0}, rssiMilliseconds{0};

    // An inquiry result's sighting and signal, with the class known before it (false when none
    // was) and whether support is still unset.
    bool note(int8_t rssi, const PropertyTime& stamp, uint32_t& priorClass, bool& supportUnset);
    // Back to a device never seen, for a block that goes to another device.
    void clear();
    // The count to store at the end of the write.
    uint32_t beginWrite();
    void endWrite(uint32_t next) { sequence.store(next, std::memory_order_release); }
    static void store(std::atomic<int64_t>& seconds, std::atomic<int64_t>& milliseconds,
                      const PropertyTime& t);
    PropertyTime read(const std::atomic<int64_t>& seconds, const std::atomic<int64_t>& milliseconds) const;
};

// Sighting blocks in chunks that stay put until the slab goes; a freed block is cleared and
// handed to the next device. Not synchronized: its owner calls it under its own lock.
class DeviceSightingSlab {
  public:
    DeviceSighting* take();
    // `block` came from take() and its device is gone.
    void give(DeviceSighting* block);

  private:
    static constexpr size_t kChunk = 256;  // 16 KB
    std::vector<std::unique_ptr<DeviceSighting[]>> chunks_;
    size_t usedInLast_ = kChunk;
    std::vector<DeviceSighting*> free_;
};

// The daemon's record of one remote classic device, created once per address by the device
// manager and never destroyed while the daemon runs.
class Device {
  public:
    // `sighting` is the block this device's sightings live in (the device manager's, which
    // outlives the device); null gives the device a block of its own.
    explicit Device(const BD_ADDR& address, DeviceSighting* sighting = nullptr);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const BD_ADDR& address() const { return address_; }
    std::string addressString() const;
    std::string description();
    void loadSettings();
    void saveSettings();
    void removeFromDisk();
    void reset();
    void statedump();

    // Names (stored as valid UTF-8).
    std::string getName();
    // The name the device itself reported, whatever the user named it.
    std::string getRemoteName();
    void setName(const std::string& name, const PropertyTime& stamp);
    std::string getUserDefinedName();
    void setUserDefinedName(const std::string& name);
    std::string getDefaultName();
    void setDefaultName(const std::string& name, const PropertyTime& stamp);
    void setQuaspPairedName(const std::string& name);
    PropertyTime getLastSeen();
    void setLastSeen(const PropertyTime& stamp);
    int8_t getRSSI();
    void setRSSI(int8_t rssi, const PropertyTime& stamp);

    bool getClassOfDevice(uint32_t& cod);
    void setClassOfDevice(uint32_t cod, const PropertyTime& stamp);
    void setDeviceType(uint32_t type, const PropertyTime& stamp);
    uint32_t getDeviceType();
    uint32_t getKnownPropertyMask();

    int32_t getServiceSupport(uint32_t mask);
    void setServiceSupport(uint32_t mask, int32_t level, const PropertyTime& stamp);
    ServiceSupportMap getServiceSupportMap();
    bool isServiceSupportUnset();

    uint32_t getDoubleTapAction();
    void setDoubleTapAction(uint32_t v);
    uint32_t getMicMode();
    void setMicMode(uint32_t v);
    bool getInEarDetection();
    void setInEarDetection(bool v);
    uint16_t getLastAVRCPVersion();
    void setLastAVRCPVersion(uint16_t v);
    bool getAllowScoForTBT();
    void setAllowScoForTBT(bool v);
    uint32_t getColorInfo();
    void setColorInfo(uint32_t v);
    uint32_t getLastSeenTime();
    void setLastSeenTime(uint32_t t);
    int getAccessoryState(int32_t& v);
    void setAccessoryState(int32_t v);
    bool getConnectionOwnership();
    void setConnectionOwnership(bool v);
    bool getAuthenticationAllowed();
    void setAuthenticationAllowed(bool v);
    void setHIDAuthentication(bool authenticated, uint8_t category);
    bool getHIDAuthentication(bool& authenticated, uint8_t& category);
    void setAuxiliaryValue(uint32_t v);
    uint32_t getAuxiliaryValue();
    uint32_t getEnableMAP();
    void setEnableMAP(uint32_t v);
    bool getWRuloAssociation();
    void setWRuloAssociation(bool v);
    bool getFullSdpRequired();
    void setFullSdpRequired(bool v);

    bool supportsPhonebookSync();
    void setSupportsPhonebookSync();
    bool isPhonebookSyncEnabled();
    void setPhonebookSyncEnabled(bool v);
    bool getSyncRecents();
    void setSyncRecents(bool v);
    bool getSyncFavorites();
    void setSyncFavorites(bool v);
    void setSyncGroupIds(const std::vector<int32_t>& ids);
    std::vector<int32_t> getSyncGroupIds();
    int32_t getSyncGroupId(size_t i);
    int32_t getPhonebookOption();

    void setHIDInfo(const ByteBuffer& descriptor, uint16_t vendorId, uint16_t vendorIdSource,
                    uint16_t productId, uint16_t version);
    bool getHIDInfo(ByteBuffer& descriptor, uint16_t& vendorId, uint16_t& vendorIdSource, uint16_t& productId,
                    uint16_t& version);
    void clearHIDInfo();
    bool isZelkoHIDDevice();
    bool isSpecialZelkoHIDProduct();
    void setDeviceId(uint32_t vendorIdSource, uint32_t vendorId, uint32_t productId, uint32_t version);
    bool getDeviceId(uint32_t& vendorIdSource, uint32_t& vendorId, uint32_t& productId, uint32_t& version);
    bool isZelkoDevice();
    void setZelkoFeatures(uint32_t word);
    bool getZelkoFeatures(uint32_t& word);
    int setZelkoFeature(uint32_t feature, bool on);
    void setZelkoFeaturesVersion(uint32_t v);
    bool getZelkoFeaturesVersion(uint32_t& v);
    bool supportsZelkoFeature(uint32_t feature);

    void setBatteryLevel(int level);
    void setBatteryCharging(bool charging);
    // A hands-free unit that identified itself with the maker's accessory command may send the
    // other accessory commands; both flags last until its hands-free link goes.
    bool isCustomCommandCompliant() const { return customCommandCompliant_; }
    void setCustomCommandCompliant(bool v) { customCommandCompliant_ = v; }
    bool customEventsEnabled() const { return customEventsEnabled_; }
    void setCustomEventsEnabled(bool v) { customEventsEnabled_ = v; }
    int getBatteryLevel(int& level);
    void removeBatteryPowerSource();

    bool isPaired();
    bool isConnected();

    void clearDeviceDefaults();
    void addDeviceDefaults(const DeviceDefaults& record);
    bool getDeviceDefaults(DeviceDefaults& record);

    bool isBMW();
    bool hasCarKitNameWorkaround();
    bool getCarKitNameLimit(uint32_t& limit);
    void localizeProductName();

    // SDP cache.
    void setSdpAttributes(const OI_DATAELEM& uuid, const std::map<uint16_t, OI_DATAELEM>& attributes);
    bool getSdpAttribute(const OI_DATAELEM& uuid, uint16_t attributeId, std::vector<OI_DATAELEM>& out);
    bool hasSdpAttribute(const OI_DATAELEM& uuid, uint16_t attributeId);
    bool hasSdpRecord(const OI_DATAELEM& uuid);
    bool hasSdpRecords();
    void clearSdpRecords();
    bool updateDeviceIdFromSdp();
    void updateRfcommChannel(const OI_DATAELEM& uuid, uint32_t channel);
    // Deep copies the caller frees.
    size_t getRfcommServices(std::deque<OI_DATAELEM>& out);
    bool lookupSdpKeyValue(const uint8_t* key, size_t keyLength, uint8_t* buffer, size_t* cursor,
                           size_t capacity);
    bool hasSdpKey(const uint8_t* key, size_t keyLength);
    void dumpSdpRecords();
    SdpRecordSet copySdpRecords();
    // The settings store hands the loaded records over.
    void replaceSdpRecords(SdpRecordSet records, uint32_t version);
    uint32_t getSdpCacheVersion();

    // EIR.
    bool setEIR(const uint8_t* bytes, size_t length);
    void clearEIR();
    bool copyEIR(uint8_t* destination, uint8_t& length);
    bool getVendorEirCounter(uint8_t& counter);
    bool vendorEirContains(const uint8_t* item, size_t itemLength);

    // Transient flags of discovery and the SDP client.
    bool d2dSdp = false;
    bool sdpMatched = false;

  private:
    bool hasHIDInfoLocked() const { return !hidDescriptor_.isNull(); }
    void upgradeDoubleTap(uint32_t newFeatures, uint32_t productId);
    bool deviceIdRuleLocked() const;
    void resetPhonebookLocked();
    // The vendor record's bytes (after the company bytes), or false.
    bool vendorRecordLocked(const uint8_t*& record, size_t& length, bool quiet);

    // A device made by the device manager uses a block of the manager's slab; one made alone
    // (tests, tools) owns its block.
    std::unique_ptr<DeviceSighting> ownSighting_;
    DeviceSighting* const sighting_;
    // classOfDevice_ and classTime_ as they now stand, for the sightings; lock_ held.
    void publishClassLocked();

    std::recursive_mutex lock_;
    const BD_ADDR address_;
    uint32_t deviceType_ = 0;
    PropertyTime deviceTypeTime_;
    std::string defaultName_;
    PropertyTime defaultNameTime_;
    std::string name_;
    PropertyTime nameTime_;
    std::string userDefinedName_;
    uint32_t classOfDevice_ = 0;
    PropertyTime classTime_;
    ServiceSupportMap serviceSupport_;
    PropertyTime serviceSupportTime_;
    uint32_t lastSeenTime_ = 0;
    uint32_t auxiliaryValue_ = 0;
    uint32_t colorInfo_ = 0;
    std::recursive_mutex eirLock_;
    ByteBuffer eir_;
    int32_t accessoryState_ = 0;
    std::unique_ptr<BatteryPowerSource> batterySource_;
    bool fullSdpRequired_ = false;
    bool rfcommSeen_ = false;
    SdpRecordSet sdpRecords_;
    uint32_t sdpCacheVersion_ = 0;
    std::vector<DeviceDefaults> defaults_;
    bool supportsPhonebookSync_ = false;
    bool phonebookSyncEnabled_ = false;
    std::atomic<bool> customCommandCompliant_{false};
    std::atomic<bool> customEventsEnabled_{false};
    bool syncRecents_ = false;
    bool syncFavorites_ = false;
    bool allowScoForTBT_ = false;
    uint16_t lastAVRCPVersion_ = 0;
    uint32_t enableMAP_ = 0;
    std::vector<int32_t> syncGroupIds_;
    int32_t phonebookOption_ = 4;
    bool wruloAssoc_ = false;
    uint32_t micMode_ = 0;
    uint32_t doubleTapAction_ = 0xFFFF;
    bool inEarDetection_ = true;
    bool connectionOwnership_ = false;
    bool authenticationAllowed_ = true;
    bool hidAuthKnown_ = false;
    bool hidAuthenticated_ = false;
    uint8_t hidAccessoryCategory_ = 0;
    ByteBuffer hidDescriptor_;
    uint16_t hidVendorId_ = 0, hidVendorIdSource_ = 0, hidProductId_ = 0, hidVersion_ = 0;
    bool hasDeviceId_ = false, hasFeatures_ = false, hasFeaturesVersion_ = false;
    uint32_t didVendorIdSource_ = 0, didVendorId_ = 0, didProductId_ = 0, didVersion_ = 0;
    uint32_t features_ = 0;
    uint32_t featuresVersion_ = 0;
};

// Answers of other managers a device relies on; each is neutral until its manager is built
// (not paired, not connected, no SDP query, nothing to tell).
struct DevicePeers {
    bool (*isPaired)(Device*) = nullptr;
    bool (*isConnected)(Device*) = nullptr;
    bool (*sdpQueryInProgress)(Device*) = nullptr;
    void (*updateServiceSupport)(Device*) = nullptr;
    void (*serviceEvent)(Device*, uint32_t mask, int32_t eventType, int32_t event, int32_t result) = nullptr;
    void (*deviceInfoChanged)(Device*) = nullptr;
    void (*accessoryNameChanged)(Device*) = nullptr;
    void (*hidInfoChanged)(Device*) = nullptr;
    // The battery a device reports, as the platform shows it (a source that publishes nothing
    // without one).
    std::unique_ptr<BatteryPowerSource> (*makeBatterySource)(Device*) = nullptr;
    bool operator==(const DevicePeers&) const = default;
    void forEachSlot(const SlotVisitor& visit) const {
        visit("isPaired", isPaired != nullptr);
        visit("isConnected", isConnected != nullptr);
        visit("sdpQueryInProgress", sdpQueryInProgress != nullptr);
        visit("updateServiceSupport", updateServiceSupport != nullptr);
        visit("serviceEvent", serviceEvent != nullptr);
        visit("deviceInfoChanged", deviceInfoChanged != nullptr);
        visit("accessoryNameChanged", accessoryNameChanged != nullptr);
        visit("hidInfoChanged", hidInfoChanged != nullptr);
        visit("makeBatterySource", makeBatterySource != nullptr);
    }
};
void setDevicePeers(const DevicePeers& peers);
DevicePeers devicePeers();

// The data of the first EIR element of `type` inside `length` bytes; an element that runs past
// them (or a zero length byte) ends the search.
bool findEirElement(const uint8_t* eir, size_t length, uint8_t type, const uint8_t*& data,
                    size_t& dataLength);

