#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Server/managers/Device.h"
#include "platform/objects/Value.h"
#include "platform/prefs/Preferences.h"

// The per-device preferences: the domain "com.zelko.Harbolt.devices", one dictionary per
// device address, in the bluetooth system group container (or the plain per-user place when
// only that one holds devices), its file readable by its user alone. Getters answer 0 when
// found, 1 when the key is absent, of another kind or of another length; setters answer 0.
class DeviceSettings {
  public:
    static constexpr const char* kDomain = "com.zelko.Harbolt.devices";
    static constexpr size_t kMaxSdpCache = 4000;

    static DeviceSettings* instance();
    // Not owned. Null brings the process-wide one back.
    static void install(DeviceSettings* settings);

    // Decides once, now, whether the container is used.
    DeviceSettings();
    virtual ~DeviceSettings() = default;

    void synchronize();
    void loadDevices(std::vector<Device*>& out);
    int removeDevice(Device* device);

    int getName(Device* d, std::string& v) { return getText(d, "Name", v); }
    int setName(Device* d, const std::string& v) { return setText(d, "Name", v); }
    int getUserNameKey(Device* d, std::string& v) { return getText(d, "UserNameKey", v); }
    int setUserNameKey(Device* d, const std::string& v) { return setText(d, "UserNameKey", v); }
    int getDefaultName(Device* d, std::string& v) { return getText(d, "DefaultName", v); }
    int setDefaultName(Device* d, const std::string& v) { return setText(d, "DefaultName", v); }
    int getServiceSupport(Device* d, ServiceSupportMap& out);
    int setServiceSupport(Device* d, const ServiceSupportMap& map);
    int getDeviceClass(Device* d, uint32_t& v) { return getData32(d, "DeviceClass", v); }
    int setDeviceClass(Device* d, uint32_t v) { return setData(d, "DeviceClass", v, 4); }
    int getPincodeHasSucceeded(Device* d, bool& v) { return getBool(d, "PincodeHasSucceeded", v); }
    int setPincodeHasSucceeded(Device* d, uint32_t v) { return setBool(d, "PincodeHasSucceeded", v); }
    int getBlacklisted(Device* d, bool& v) { return getBool(d, "Blacklisted", v); }
    int setBlacklisted(Device* d, uint32_t v) { return setBool(d, "Blacklisted", v); }
    // Fills `records` (which must be empty) and `version` from the stored cache; 1, with the
    // stored cache wiped, when it cannot be trusted.
    int loadSdpRecords(Device* d, SdpRecordSet& records, uint32_t* version = nullptr);
    // 0 when written, or wiped because there are no records; 1 when the records could not be
    // stored (the stale stored cache is wiped all the same).
    int writeSdpRecords(Device* d, const SdpRecordSet& records);
    // The stored form of a cache (at most 4000 bytes) and its reader; both false for what
    // cannot be stored or trusted (no records, too large, malformed).
    static bool serializeSdpCache(const SdpRecordSet& records, std::vector<uint8_t>& out);
    static bool parseSdpCache(const uint8_t* bytes, size_t length, SdpRecordSet& records);
    int getPhonebookSyncSettings(Device* d, uint32_t& v) { return getNumber(d, "PhonebookSyncSettings", v); }
    int setPhonebookSyncSettings(Device* d, uint32_t v) { return setNumber(d, "PhonebookSyncSettings", v); }
    int getPhonebookSyncGroups(Device* d, std::vector<int32_t>& out);
    int setPhonebookSyncGroups(Device* d, const std::vector<int32_t>& ids);
    int setPhonebookSyncGroup(Device* d, int32_t v) {
        return setNumber(d, "PhonebookSyncGroup", uint32_t(v));
    }
    void logSdpCacheInfo(Device* d);
    int writeHIDInfo(Device* d);
    int readHIDInfo(Device* d);
    int getLastSeenTime(Device* d, uint32_t& v) { return getNumber(d, "LastSeenTime", v); }
    int setLastSeenTime(Device* d, uint32_t v) { return setNumber(d, "LastSeenTime", v); }
    int getEnableMAP(Device* d, uint32_t& v) { return getData32(d, "EnableMAP", v); }
    int setEnableMAP(Device* d, uint32_t v) { return setData(d, "EnableMAP", v, 4); }
    int getWRuloAssoc(Device* d, uint32_t& v) { return getData32(d, "WRuloAssoc", v); }
    int setWRuloAssoc(Device* d, uint32_t v) { return setData(d, "WRuloAssoc", v, 4); }
    int getAllowScoForTBT(Device* d, bool& v) { return getBool(d, "AllowScoForTBT", v); }
    int setAllowScoForTBT(Device* d, uint32_t v) { return setBool(d, "AllowScoForTBT", v); }
    int getLastAVRCPVersion(Device* d, uint16_t& v);
    int setLastAVRCPVersion(Device* d, uint16_t v) { return setData(d, "LastAVRCPVersion", v, 2); }
    int getAssetLastCheckedTime(Device* d, uint64_t& v);
    int setAssetLastCheckedTime(Device* d, uint64_t v) { return setData(d, "AssetLastCheckedTime", v, 8); }
    int getMicMode(Device* d, uint32_t& v) { return getData32(d, "MicMode", v); }
    int setMicMode(Device* d, uint32_t v) { return setData(d, "MicMode", v, 4); }
    int getDoubleTapAction(Device* d, uint32_t& v) { return getData32(d, "DoubleTapAction", v); }
    int setDoubleTapAction(Device* d, uint32_t v) { return setData(d, "DoubleTapAction", v, 4); }
    int getInEarDetection(Device* d, bool& v) { return getBool(d, "InEarDetection", v); }
    int setInEarDetection(Device* d, uint32_t v) { return setBool(d, "InEarDetection", v); }
    int getColorInfo(Device* d, uint32_t& v) { return getData32(d, "ColorInfo", v); }
    int setColorInfo(Device* d, uint32_t v) { return setData(d, "ColorInfo", v, 4); }
    int readDeviceId(Device* d);
    int writeDeviceId(Device* d);

    // Writes made while a batch is open (by any thread) go to storage in one write when the
    // last open batch ends; reads see them at once. The lock is never held across a batch, so
    // the device state locks, which are taken before it, cannot deadlock with one.
    void beginBatch();
    void endBatch();
    // A batch for the scope's life.
    class Batch {
      public:
        explicit Batch(DeviceSettings* s) : s_(s) { s_->beginBatch(); }
        ~Batch() { s_->endBatch(); }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

      private:
        DeviceSettings* s_;
    };

    bool usesContainer() const { return useContainer_; }
    platform::prefs::Domain domain() const;

  private:
    using Change = std::pair<std::string_view, platform::Value>;
    // The device's key in the domain, formatted in place ("00:1A:7D:DA:71:13").
    struct AddressKey {
        char text[17];
        explicit AddressKey(const BD_ADDR& a);
        std::string_view view() const { return {text, sizeof text}; }
    };
    // A device's dictionary in a batch: it shares what storage held until a write changes it,
    // and shares it again once every key changed is back to its stored value (a load marks its
    // SDP cache invalid and then valid again), so that the batch's end need not compare it.
    struct Pending {
        std::string address;
        platform::Value dict;
        const platform::Value* stored = nullptr;  // in batchStored_; null when none was stored
        std::vector<std::string> differing;       // the keys whose values differ from `stored`
    };

    std::optional<platform::Value> read(Device* d, const char* key);
    // Sets (or, for a null value, removes) keys of the device's dictionary.
    void write(Device* d, const Change* changes, size_t count);
    void write(Device* d, std::initializer_list<Change> changes) {
        write(d, changes.begin(), changes.size());
    }
    void write(Device* d, const char* key, platform::Value value) { write(d, {{key, std::move(value)}}); }
    // The device's stored dictionary as the batch began (lock held, in a batch); null if none.
    const platform::Value* storedInBatch(const BD_ADDR& address);
    // After `changes` were applied to `p.dict`: keeps `differing` and shares `stored` again
    // once nothing differs.
    static void track(Pending& p, const Change* changes, size_t count);
    void wipeSdpCache(Device* d);

  public:
    // One key of each kind, for the typed accessors above (and tests).
    int getText(Device* d, const char* key, std::string& v);
    int setText(Device* d, const char* key, const std::string& v);
    int getNumber(Device* d, const char* key, uint32_t& v);
    int setNumber(Device* d, const char* key, uint32_t v);
    int getBool(Device* d, const char* key, bool& v);
    int setBool(Device* d, const char* key, uint32_t v);
    int getData32(Device* d, const char* key, uint32_t& v);
    // Exactly `length` bytes, or not found.
    bool getData(Device* d, const char* key, void* out, size_t length);
    int setData(Device* d, const char* key, uint64_t v, size_t length);

  private:
    bool useContainer_ = true;
    std::string containerPath_;
    // Every read-modify-write of a device's dictionary runs under this lock, so setters on
    // other threads never lose each other's keys. Taken after a device's state lock, never
    // before one.
    std::recursive_mutex lock_;
    int batchDepth_ = 0;
    // Hashed by the address's six bytes: a save or load of a thousand devices looks its device
    // up here on every key.
    std::unordered_map<uint64_t, Pending> batchPending_;
    std::vector<std::string> batchRemoved_;
    // What storage held when the batch's first read came (shared with the store's cache, not
    // copied): reads in a batch need no look at the file each (a load reads some forty keys of
    // each device).
    std::optional<platform::Value> batchStored_;
    // The device last found in batchStored_ (a load reads a device's keys one after another).
    uint64_t lastStoredKey_ = ~uint64_t(0);
    const platform::Value* lastStored_ = nullptr;
};
