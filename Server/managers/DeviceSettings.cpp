#include "Server/managers/DeviceSettings.h"

#include <algorithm>
#include <cstring>

#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/managers/SystemMonitor.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/Replaceable.h"

using platform::Value;

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

constexpr size_t kMaxHidDescriptor = 2048;

struct ServiceKey {
    uint32_t mask;
    const char* key;
};
constexpr ServiceKey kServiceKeys[] = {
    {0x1, "ServiceHandsfree"}, {0x2, "ServicePhoneBook"},  {0x8, "ServiceRemote"},   {0x10, "ServiceA2DP"},
    {0x20, "ServiceHID"},      {0x2000, "ServiceBraille"}, {0x80000, "ServiceHXLP"},
};
const char* const kSupportTexts[] = {"Unknown", "Unsupported", "Unlikely", "Likely", "Supported"};

void putLE16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
}

uint64_t packed(const BD_ADDR& a) {
    uint64_t v = 0;
    for (uint8_t b : a.addr) v = v << 8 | b;
    return v;
}

}  // namespace

DeviceSettings* makeDefaultDeviceSettings() {
    return new DeviceSettings();
}

DeviceSettings* DeviceSettings::instance() {
    return Replaceable<DeviceSettings, makeDefaultDeviceSettings>::get();
}

void DeviceSettings::install(DeviceSettings* settings) {
    Replaceable<DeviceSettings, makeDefaultDeviceSettings>::install(settings);
}

DeviceSettings::AddressKey::AddressKey(const BD_ADDR& a) {
    bdAddrToText(a, text);
}

DeviceSettings::DeviceSettings() {
    SystemMonitor::instance()->getContainerPath(containerPath_);
    if (containerPath_.empty()) {
        useContainer_ = false;
        return;
    }
    // Devices stored before the container existed stay where they are.
    auto inContainer =
        platform::prefs::copyKeyList(platform::prefs::Domain::inContainer(kDomain, containerPath_));
    auto plain = platform::prefs::copyKeyList(platform::prefs::Domain(kDomain));
    if (inContainer.empty() && !plain.empty()) useContainer_ = false;
}

platform::prefs::Domain DeviceSettings::domain() const {
    // Each device's address, names, class and services: for this user's eyes only.
    return (useContainer_ ? platform::prefs::Domain::inContainer(kDomain, containerPath_)
                          : platform::prefs::Domain(kDomain))
        .withMode(0600);
}

void DeviceSettings::synchronize() {
    platform::prefs::synchronize(domain());
}

void DeviceSettings::loadDevices(std::vector<Device*>& out) {
    // What the loads write back (the SDP cache's version marks) reaches storage in one write.
    Batch batch(this);
    for (const std::string& key : platform::prefs::copyKeyList(domain())) {
        BD_ADDR address{};
        if (!bdAddrFromString(address, key.c_str())) continue;
        if (Device* d = DeviceManager::instance()->getDevice(address, true)) out.push_back(d);
    }
}

int DeviceSettings::removeDevice(Device* d) {
    if (!d) return 1;
    std::string address = d->addressString();
    std::lock_guard<std::recursive_mutex> g(lock_);
    batchPending_.erase(packed(d->address()));
    if (batchDepth_ > 0)
        batchRemoved_.push_back(address);
    else
        platform::prefs::removeValue(address, domain());
    return 0;
}

const Value* DeviceSettings::storedInBatch(const BD_ADDR& address) {
    if (!batchStored_) {
        batchStored_ = platform::prefs::sharedDomain(domain());
        lastStoredKey_ = ~uint64_t(0);
    }
    uint64_t key = packed(address);
    if (key != lastStoredKey_) {
        lastStored_ = batchStored_->get(AddressKey(address).view());
        lastStoredKey_ = key;
    }
    return lastStored_;
}

void DeviceSettings::track(Pending& p, const Change* changes, size_t count) {
    if (!p.stored) return;
    for (size_t i = 0; i < count; ++i) {
        std::string_view key = changes[i].first;
        const Value* now = p.dict.get(key);
        const Value* was = p.stored->get(key);
        bool same = now && was ? *now == *was : now == was;
        auto at = std::find(p.differing.begin(), p.differing.end(), key);
        if (same && at != p.differing.end())
            p.differing.erase(at);
        else if (!same && at == p.differing.end())
            p.differing.emplace_back(key);
    }
    if (p.differing.empty()) p.dict = *p.stored;
}

std::optional<Value> DeviceSettings::read(Device* d, const char* key) {
    if (!d) return std::nullopt;
    std::lock_guard<std::recursive_mutex> g(lock_);
    const Value* dict = nullptr;
    std::optional<Value> current;
    if (auto it = batchPending_.find(packed(d->address())); it != batchPending_.end())
        dict = &it->second.dict;
    else if (batchDepth_ > 0)
        dict = storedInBatch(d->address());
    else if ((current = platform::prefs::copyValue(AddressKey(d->address()).view(), domain())))
        dict = &*current;
    const Value* v = dict ? dict->get(key) : nullptr;
    if (!v) return std::nullopt;
    return *v;
}

void DeviceSettings::write(Device* d, const Change* changes, size_t count) {
    if (!d || count == 0) return;
    AddressKey address(d->address());
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Sets the changes on `dict`, copying its storage (shared with what was stored) only once
    // a value differs: a save that puts back what every device holds copies nothing. True
    // when something changed.
    auto apply = [&](Value& dict) {
        bool changed = false;
        for (size_t i = 0; i < count; ++i) {
            const auto& [key, value] = changes[i];
            const Value* old = dict.get(key);
            if (value.isNull()) {
                if (!old) continue;
                Value::Dictionary& entries = *dict.mutableDictionary();
                entries.erase(entries.find(key));
            } else if (!old) {
                dict.mutableDictionary()->emplace(std::string(key), value);
            } else if (*old != value) {
                dict.mutableDictionary()->find(key)->second = value;
            } else {
                continue;
            }
            changed = true;
        }
        return changed;
    };
    // In a batch the device's pending dictionary is changed where it is.
    if (auto it = batchPending_.find(packed(d->address())); it != batchPending_.end()) {
        if (apply(it->second.dict)) track(it->second, changes, count);
        return;
    }
    Value dict;
    const Value* stored = nullptr;
    if (batchDepth_ > 0) {
        if (stored = storedInBatch(d->address()); stored && stored->isDictionary())
            dict = *stored;
        else
            stored = nullptr;
    } else if (auto current = platform::prefs::copyValue(address.view(), domain());
               current && current->isDictionary()) {
        dict = std::move(*current);
    }
    bool had = !dict.isNull();
    bool anyValue = false;
    for (size_t i = 0; i < count; ++i) anyValue = anyValue || !changes[i].second.isNull();
    // Nothing stored and nothing to store: nothing happens. (A removal from a device that has
    // a dictionary stores it back without the key.)
    if (!had && !anyValue) return;
    if (!had) dict = Value(Value::Dictionary{});
    bool changed = apply(dict);
    if (batchDepth_ > 0) {
        batchRemoved_.erase(std::remove(batchRemoved_.begin(), batchRemoved_.end(), address.view()),
                            batchRemoved_.end());
        Pending& p = batchPending_[packed(d->address())];
        p = Pending{std::string(address.view()), std::move(dict), stored, {}};
        if (changed) track(p, changes, count);
        return;
    }
    // What storage holds already needs no write.
    if (changed) platform::prefs::setValue(address.view(), dict, domain());
}

void DeviceSettings::beginBatch() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    ++batchDepth_;
}

void DeviceSettings::endBatch() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (--batchDepth_ > 0) return;
    // Only devices whose dictionary differs from what storage held when the batch began go to
    // storage: a save of every device that changed one, or a load that put back what it read,
    // does not make the store compare and rewrite them all.
    // (A device none of whose values changed still shares its stored dictionary, which
    // compares equal at once.)
    Value::Dictionary set;
    for (auto& [key, pending] : batchPending_) {
        if (batchStored_) {
            const Value* stored = batchStored_->get(pending.address);
            if (stored && stored->isDictionary() && *stored == pending.dict) continue;
        }
        set.emplace(std::move(pending.address), std::move(pending.dict));
    }
    batchPending_.clear();
    // Dropped before the write, so that the store's cache is the only holder of what it
    // changes and need not copy it.
    batchStored_.reset();
    lastStored_ = nullptr;
    lastStoredKey_ = ~uint64_t(0);
    if (!set.empty() || !batchRemoved_.empty()) platform::prefs::setMultiple(set, batchRemoved_, domain());
    batchRemoved_.clear();
}

// ---- Kinds ---------------------------------------------------------------------------

int DeviceSettings::getText(Device* d, const char* key, std::string& v) {
    auto value = read(d, key);
    if (!value || !value->isString()) return 1;
    v = *value->asString();
    return 0;
}

int DeviceSettings::setText(Device* d, const char* key, const std::string& v) {
    write(d, key, Value(v));
    return 0;
}

int DeviceSettings::getNumber(Device* d, const char* key, uint32_t& v) {
    auto value = read(d, key);
    if (!value || !value->isInteger()) return 1;
    auto n = value->asInt();
    if (!n) return 1;
    v = static_cast<uint32_t>(static_cast<int32_t>(*n));
    return 0;
}

int DeviceSettings::setNumber(Device* d, const char* key, uint32_t v) {
    write(d, key, Value(static_cast<int64_t>(static_cast<int32_t>(v))));
    return 0;
}

int DeviceSettings::getBool(Device* d, const char* key, bool& v) {
    auto value = read(d, key);
    if (!value) return 1;
    if (value->isBool()) {
        v = *value->asBool();
        return 0;
    }
    if (value->isInteger()) {
        v = value->asInt() == std::optional<int64_t>(1);
        return 0;
    }
    return 1;
}

int DeviceSettings::setBool(Device* d, const char* key, uint32_t v) {
    write(d, key, Value(v == 1));
    return 0;
}

bool DeviceSettings::getData(Device* d, const char* key, void* out, size_t length) {
    auto value = read(d, key);
    if (!value || !value->isData()) return false;
    const auto* data = value->asData();
    if (data->size() != length) return false;
    std::memcpy(out, data->data(), length);
    return true;
}

int DeviceSettings::getData32(Device* d, const char* key, uint32_t& v) {
    uint8_t b[4];
    if (!getData(d, key, b, 4)) return 1;
    v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return 0;
}

int DeviceSettings::getLastAVRCPVersion(Device* d, uint16_t& v) {
    uint8_t b[2];
    if (!getData(d, "LastAVRCPVersion", b, 2)) return 1;
    v = uint16_t(b[0] | b[1] << 8);
    return 0;
}

int DeviceSettings::getAssetLastCheckedTime(Device* d, uint64_t& v) {
    uint8_t b[8];
    if (!getData(d, "AssetLastCheckedTime", b, 8)) return 1;
    v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return 0;
}

int DeviceSettings::setData(Device* d, const char* key, uint64_t v, size_t length) {
    uint8_t b[8];
    for (size_t i = 0; i < length; ++i) b[i] = uint8_t(v >> (8 * i));
    write(d, key, Value::data(b, length));
    return 0;
}

// ---- Service support, phonebook ------------------------------------------------------

int DeviceSettings::getServiceSupport(Device* d, ServiceSupportMap& out) {
    out.clear();
    bool any = false;
    for (const ServiceKey& k : kServiceKeys) {
        std::string text;
        if (getText(d, k.key, text) != 0) continue;
        any = true;
        int32_t level = 0;
        for (int i = 0; i < 5; ++i)
            if (text == kSupportTexts[i]) level = i;
        out[k.mask] = level;
    }
    return any ? 0 : 1;
}

int DeviceSettings::setServiceSupport(Device* d, const ServiceSupportMap& map) {
    std::vector<Change> changes;
    for (const auto& [mask, level] : map) {
        for (const ServiceKey& k : kServiceKeys) {
            if (k.mask != mask) continue;
            changes.emplace_back(k.key, Value(level >= 0 && level <= 4 ? kSupportTexts[level] : ""));
        }
    }
    if (!changes.empty()) write(d, changes.data(), changes.size());
    return 0;
}

int DeviceSettings::getPhonebookSyncGroups(Device* d, std::vector<int32_t>& out) {
    out.clear();
    uint32_t v = 0;
    if (getNumber(d, "PhonebookSyncGroup", v) != 0) {
        out.push_back(-1);
        return 1;
    }
    out.push_back(static_cast<int32_t>(v));
    return 0;
}

int DeviceSettings::setPhonebookSyncGroups(Device* d, const std::vector<int32_t>& ids) {
    if (!ids.empty()) setPhonebookSyncGroup(d, ids.front());
    return 0;
}

// ---- HID and Device ID ---------------------------------------------------------------

int DeviceSettings::writeHIDInfo(Device* d) {
    ByteBuffer descriptor;
    uint16_t vendorId = 0, source = 0, product = 0, version = 0;
    if (!d || !d->getHIDInfo(descriptor, vendorId, source, product, version)) return 1;
    auto data16 = [](uint16_t v) {
        uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        return Value::data(b, 2);
    };
    uint32_t n = descriptor.length();
    uint8_t size[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    write(d, {{"HIDDescriptorSize", Value::data(size, 4)},
              {"HIDDescriptor", Value::data(descriptor.bytes(), n)},
              {"HIDVendorID", data16(vendorId)},
              {"HIDVendorIDSource", data16(source)},
              {"HIDProductID", data16(product)},
              {"HIDVersion", data16(version)}});
    return 0;
}

int DeviceSettings::readHIDInfo(Device* d) {
    uint32_t size = 0;
    if (getData32(d, "HIDDescriptorSize", size) != 0 || size > kMaxHidDescriptor) return 1;
    std::vector<uint8_t> bytes(size);
    if (size && !getData(d, "HIDDescriptor", bytes.data(), size)) return 1;
    auto get16 = [&](const char* key, uint16_t fallback) {
        uint8_t b[2];
        return getData(d, key, b, 2) ? uint16_t(b[0] | b[1] << 8) : fallback;
    };
    d->setHIDInfo(ByteBuffer::create(bytes.data(), size), get16("HIDVendorID", 0xFFFF),
                  get16("HIDVendorIDSource", 0), get16("HIDProductID", 0), get16("HIDVersion", 0));
    return 0;
}

int DeviceSettings::readDeviceId(Device* d) {
    uint32_t source = 0, vendor = 0, product = 0, version = 0;
    if (getNumber(d, "DeviceIdVendorSource", source) == 0 && getNumber(d, "DeviceIdVendor", vendor) == 0 &&
        getNumber(d, "DeviceIdProduct", product) == 0 && getNumber(d, "DeviceIdVersion", version) == 0) {
        platform::log::logDebug(coreLog(), "vid 0x%x", vendor);
        d->setDeviceId(source, vendor, product, version);
    }
    uint32_t v = 0;
    if (getNumber(d, "ZelkoDevFeatures", v) == 0) d->setZelkoFeatures(v);
    if (getNumber(d, "ZelkoDevFeaturesVersion", v) == 0) d->setZelkoFeaturesVersion(v & 0xFFFF);
    return 0;
}

int DeviceSettings::writeDeviceId(Device* d) {
    uint32_t source = 0, vendor = 0, product = 0, version = 0;
    if (!d || !d->getDeviceId(source, vendor, product, version)) return 1;
    std::vector<Change> changes = {{"DeviceIdVendorSource", Value(int64_t(int32_t(source)))},
                                   {"DeviceIdVendor", Value(int64_t(int32_t(vendor)))},
                                   {"DeviceIdProduct", Value(int64_t(int32_t(product)))},
                                   {"DeviceIdVersion", Value(int64_t(int32_t(version)))}};
    uint32_t v = 0;
    if (d->getZelkoFeatures(v)) changes.emplace_back("ZelkoDevFeatures", Value(int64_t(int32_t(v))));
    if (d->getZelkoFeaturesVersion(v))
        changes.emplace_back("ZelkoDevFeaturesVersion", Value(int64_t(int32_t(v))));
    write(d, changes.data(), changes.size());
    return 0;
}

// ---- SDP cache -----------------------------------------------------------------------

void DeviceSettings::wipeSdpCache(Device* d) {
    write(d, {{"SdpCacheSize", Value()}, {"SdpCache", Value()}, {"SdpCacheVersion", Value()}});
}

void DeviceSettings::logSdpCacheInfo(Device* d) {
    uint32_t version = 0, size = 0;
    getNumber(d, "SdpCacheVersion", version);
    getNumber(d, "SdpCacheSize", size);
    platform::log::logDefault(coreLog(), "SDP cache [version 0x%x, size 0x%x]", version, size);
}

bool DeviceSettings::serializeSdpCache(const SdpRecordSet& records, std::vector<uint8_t>& out) {
    out.assign(kMaxSdpCache, 0);
    OI_BYTE_STREAM s;
    OI_ByteStream_InitWrite(&s, out.data(), OI_UINT16(out.size()));
    OI_ByteStream_Skip(&s, 2);
    size_t count = 0;
    for (const SdpRecordSet::Record& r : records.records) {
        if (!serializeSdpDataElement(&s, &r.uuid)) return false;
        OI_UINT16 countAt = s.position;
        OI_ByteStream_Skip(&s, 2);
        for (const auto& [id, value] : r.attributes) {
            uint8_t idBytes[2] = {uint8_t(id), uint8_t(id >> 8)};
            OI_ByteStream_PutBytes(&s, idBytes, 2);
            if (s.error || !serializeSdpDataElement(&s, &value)) return false;
        }
        if (s.error) return false;
        putLE16(out, countAt, uint16_t(r.attributes.size()));
        ++count;
    }
    if (count == 0 || count > 0xFFFF || s.error) return false;
    putLE16(out, 0, uint16_t(count));
    out.resize(s.position);
    return true;
}

bool DeviceSettings::parseSdpCache(const uint8_t* bytes, size_t length, SdpRecordSet& records) {
    if (length > kMaxSdpCache) return false;
    OI_BYTE_STREAM s;
    OI_ByteStream_InitRead(&s, bytes, OI_UINT16(length));
    auto get16 = [&](uint16_t& v) {
        uint8_t b[2];
        OI_ByteStream_GetBytes(&s, b, 2);
        v = uint16_t(b[0] | b[1] << 8);
        return !s.error;
    };
    uint16_t count = 0;
    bool ok = get16(count) && count > 0;
    for (uint16_t i = 0; ok && i < count; ++i) {
        SdpRecordSet::Record r;
        uint16_t attributes = 0;
        if (!parseSdpDataElement(&s, &r.uuid) || r.uuid.type != OI_DATAELEM_UUID || !get16(attributes)) {
            freeSdpDataElement(&r.uuid);
            ok = false;
            break;
        }
        records.records.push_back(std::move(r));
        SdpRecordSet::Record& record = records.records.back();
        for (uint16_t a = 0; a < attributes; ++a) {
            uint16_t id = 0;
            OI_DATAELEM value{};
            if (!get16(id) || !parseSdpDataElement(&s, &value)) {
                ok = false;
                break;
            }
            // The first of two equal identifiers wins.
            if (!record.attributes.emplace(id, value).second) freeSdpDataElement(&value);
        }
    }
    if (!ok) records.clear();
    return ok;
}

int DeviceSettings::writeSdpRecords(Device* d, const SdpRecordSet& records) {
    if (!d) return 1;
    // The cache of every device is written and read at each save and load: its routine lines
    // are debug ones, so that a thousand devices do not wait on the log file.
    if (coreLog()->enabled(platform::log::Level::Debug))
        platform::log::logDebug(coreLog(), "Writing SDP record for device %{private}s to disk",
                                d->description().c_str());
    std::vector<uint8_t> bytes;
    if (!serializeSdpCache(records, bytes)) {
        wipeSdpCache(d);
        platform::log::logDefault(coreLog(),
                                  "Exiting Write SDP due to numOfServices being zero, wiping cache");
        // No records is a cache of nothing; records that could not be stored are a failure.
        return records.empty() ? 0 : 1;
    }
    platform::log::logDebug(coreLog(), "SDP record cache size %d with %d services", int(bytes.size()),
                            int(records.records.size()));
    int64_t size = int64_t(bytes.size());
    write(d, {{"SdpCacheSize", Value(size)},
              {"SdpCache", Value(std::move(bytes))},
              {"SdpCacheVersion", Value(int64_t(1))}});
    return 0;
}

int DeviceSettings::loadSdpRecords(Device* d, SdpRecordSet& records, uint32_t* versionOut) {
    if (coreLog()->enabled(platform::log::Level::Debug))
        platform::log::logDebug(coreLog(), "Starting SDP record processing for device %{private}s",
                                d ? d->addressString().c_str() : "");
    if (!d) return 1;
    if (!records.empty()) {
        platform::log::logError(coreLog(), "Input attributes not EMPTY");
        return 1;
    }
    uint32_t version = 0;
    if (getNumber(d, "SdpCacheVersion", version) != 0) {
        wipeSdpCache(d);
        return 1;
    }
    platform::log::logDebug(coreLog(), "Read SDP version success  %d", int(version));
    if (version == 0) {
        platform::log::logError(coreLog(), "SDP Cache version invalid, wiping cache");
        wipeSdpCache(d);
        return 1;
    }
    // Marked invalid until the load completes, so a load that never ends is wiped next time. A
    // batch stores nothing before its end, so there the mark is written only where the load
    // stops short: a load that completes then leaves the device's dictionary unchanged, not
    // copied to mark it and put back. The lock keeps the batch from ending meanwhile.
    std::unique_lock<std::recursive_mutex> batchLock(lock_);
    bool inBatch = batchDepth_ > 0;
    if (!inBatch) {
        batchLock.unlock();
        setNumber(d, "SdpCacheVersion", 0);
    }
    platform::log::logDebug(coreLog(), "SDP Cache version 0x%x", version);
    uint32_t size = 0;
    // Parsed where it is stored (the Value keeps the bytes alive), not copied out first.
    std::optional<Value> cache;
    const Value::Data* bytes = nullptr;
    if (getNumber(d, "SdpCacheSize", size) == 0 && size > 0 && size <= kMaxSdpCache &&
        (cache = read(d, "SdpCache")) && cache->isData() && cache->asData()->size() == size)
        bytes = cache->asData();
    if (!bytes) {
        platform::log::logDefault(coreLog(), "SDP record cache size is empty");
        if (inBatch) setNumber(d, "SdpCacheVersion", 0);
        return 1;
    }
    platform::log::logDebug(coreLog(), "SDP record cache size is %d", int(size));
    bool ok = parseSdpCache(bytes->data(), bytes->size(), records);
    if (!ok) {
        // A cache that does not parse is not to be trusted in part either.
        platform::log::logError(coreLog(), "SDP cache of %{private}s is corrupt, wiping cache",
                                d->addressString().c_str());
        records.clear();
        wipeSdpCache(d);
        return 1;
    }
    setNumber(d, "SdpCacheVersion", 1);
    if (versionOut) *versionOut = version;
    return 0;
}
