// The SDP cache and the EIR bytes of a Device.
#include <algorithm>
#include <cstring>

#include "Server/core/WorkQueue.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/platform/LogCategories.h"
#include "stack/runtime/support.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr uint16_t kAttrRecordHandle = 0x0000;
constexpr uint16_t kAttrProtocolDescriptorList = 0x0004;
constexpr uint16_t kUuidRfcomm = 0x0003;
constexpr uint16_t kUuidPnpInformation = 0x1200;
constexpr uint16_t kUuidKeyValue = 0x1115;
constexpr size_t kMaxEir = 240;
constexpr uint8_t kVendorRecordType = 2;
constexpr uint8_t kVendorRecordVersion = 2;

const char* uuidName(const OI_DATAELEM& uuid) {
    if (uuid.size > 4 && uuid.value.uuid128) return OI_UUID128Name(uuid.value.uuid128);
    return OI_DataElement_UuidName(&uuid);
}

bool isList(const OI_DATAELEM& e) {
    return e.type == OI_DATAELEM_SEQ || e.type == OI_DATAELEM_ALT;
}

uint32_t single(const std::vector<OI_DATAELEM>& v) {
    return v.size() == 1 ? v[0].value.uint : 0;
}

void freeAll(std::vector<OI_DATAELEM>& v) {
    for (OI_DATAELEM& e : v) freeSdpDataElement(&e);
    v.clear();
}

bool findManufacturerData(const uint8_t* eir, size_t length, const uint8_t*& data, size_t& dataLength) {
    return findEirElement(eir, length, 0xFF, data, dataLength);
}

// Sets the channel into the first unsigned integer after the RFCOMM UUID, depth first.
void rewriteChannel(OI_DATAELEM& e, bool& seen, uint32_t channel) {
    if (isList(e)) {
        auto* children = const_cast<OI_DATAELEM*>(e.value.list);
        for (OI_UINT16 i = 0; children && i < e.size; ++i) rewriteChannel(children[i], seen, channel);
        return;
    }
    if (e.type == OI_DATAELEM_UUID) {
        OI_DATAELEM rfcomm = OI_ELEMENT_UUID16(kUuidRfcomm);
        if (sdpUuidElementsEqual(&e, &rfcomm)) seen = true;
        return;
    }
    if (e.type == OI_DATAELEM_UINT && seen && e.size <= 4) {
        platform::log::logDefault(coreLog(), "Updating RFCOMM channel from %d -> %d ", int(e.value.uint),
                                  int(channel));
        e.value.uint = channel;
        seen = false;
    }
}

}  // namespace

bool findEirElement(const uint8_t* eir, size_t length, uint8_t type, const uint8_t*& data,
                    size_t& dataLength) {
    size_t i = 0;
    while (eir && i < length) {
        uint8_t elementLength = eir[i];
        if (elementLength == 0 || i + 1 + elementLength > length) return false;
        if (eir[i + 1] == type) {
            data = eir + i + 2;
            dataLength = elementLength - 1u;
            return true;
        }
        i += 1u + elementLength;
    }
    return false;
}

void Device::setSdpAttributes(const OI_DATAELEM& uuid, const std::map<uint16_t, OI_DATAELEM>& attributes) {
    {
        Guard g(lock_);
        platform::log::logDefault(coreLog(), "Setting SDP Attributes for %{private}s", description().c_str());
        for (auto it = sdpRecords_.records.begin(); it != sdpRecords_.records.end(); ++it) {
            if (!sdpUuidElementsEqual(&it->uuid, &uuid)) continue;
            freeSdpDataElement(&it->uuid);
            for (auto& [id, value] : it->attributes) freeSdpDataElement(&value);
            sdpRecords_.records.erase(it);
            break;
        }
        SdpRecordSet::Record record;
        for (const auto& [id, value] : attributes) {
            OI_DATAELEM copy{};
            if (copySdpDataElement(&copy, &value))
                record.attributes.emplace(id, copy);
            else
                freeSdpDataElement(&copy);
        }
        copySdpDataElement(&record.uuid, &uuid);
        sdpRecords_.records.push_back(std::move(record));
    }
    updateDeviceIdFromSdp();
    rootQueue().async([this] { DeviceManager::instance()->notifyDeviceChanged(this); });
}

bool Device::getSdpAttribute(const OI_DATAELEM& uuid, uint16_t attributeId, std::vector<OI_DATAELEM>& out) {
    Guard g(lock_);
    const SdpRecordSet::Record* record = sdpRecords_.find(uuid);
    if (!record) return false;
    auto it = record->attributes.find(attributeId);
    if (it == record->attributes.end()) {
        platform::log::logDebug(coreLog(), "Couldn't find SDP attribute 0x%04x", unsigned(attributeId));
        return false;
    }
    const OI_DATAELEM& value = it->second;
    if (isList(value)) {
        for (OI_UINT16 i = 0; value.value.list && i < value.size; ++i) {
            OI_DATAELEM copy{};
            if (copySdpDataElement(&copy, &value.value.list[i]))
                out.push_back(copy);
            else
                freeSdpDataElement(&copy);
        }
    } else if (value.type != OI_DATAELEM_NULL) {
        OI_DATAELEM copy{};
        if (copySdpDataElement(&copy, &value))
            out.push_back(copy);
        else
            freeSdpDataElement(&copy);
    }
    return true;
}

bool Device::hasSdpAttribute(const OI_DATAELEM& uuid, uint16_t attributeId) {
    if (uuid.type != OI_DATAELEM_UUID) return false;
    Guard g(lock_);
    const SdpRecordSet::Record* record = sdpRecords_.find(uuid);
    bool found = record && record->attributes.count(attributeId);
    platform::log::logDebug(coreLog(), "SDP attribute 0x%04x %{public}s been found", unsigned(attributeId),
                            found ? "has" : "has not");
    return found;
}

bool Device::hasSdpRecord(const OI_DATAELEM& uuid) {
    if (uuid.type != OI_DATAELEM_UUID) return false;
    Guard g(lock_);
    return sdpRecords_.find(uuid) != nullptr;
}

bool Device::hasSdpRecords() {
    Guard g(lock_);
    return !sdpRecords_.empty();
}

void Device::clearSdpRecords() {
    Guard g(lock_);
    platform::log::logDefault(coreLog(), "Clearing SDP local memory database");
    sdpRecords_.clear();
}

SdpRecordSet Device::copySdpRecords() {
    Guard g(lock_);
    return sdpRecords_.copy();
}

void Device::replaceSdpRecords(SdpRecordSet records, uint32_t version) {
    Guard g(lock_);
    sdpRecords_ = std::move(records);
    sdpCacheVersion_ = version;
}

uint32_t Device::getSdpCacheVersion() {
    Guard g(lock_);
    return sdpCacheVersion_;
}

bool Device::updateDeviceIdFromSdp() {
    Guard g(lock_);
    const OI_DATAELEM pnp = OI_ELEMENT_UUID16(kUuidPnpInformation);
    std::vector<OI_DATAELEM> v;
    if (!getSdpAttribute(pnp, kAttrRecordHandle, v)) {
        platform::log::logDefault(coreLog(), "No DeviceId information for %{private}s",
                                  description().c_str());
        return false;
    }
    freeAll(v);
    auto pair = [&](uint16_t a, uint16_t b, uint32_t& x, uint32_t& y) {
        std::vector<OI_DATAELEM> va, vb;
        x = y = 0;
        if (getSdpAttribute(pnp, a, va) && getSdpAttribute(pnp, b, vb)) {
            x = single(va);
            y = single(vb);
        }
        freeAll(va);
        freeAll(vb);
    };
    uint32_t source = 0, vendor = 0, product = 0, version = 0;
    pair(0x0205, 0x0201, source, vendor);
    pair(0x0202, 0x0203, product, version);
    if (getSdpAttribute(pnp, 0xA000, v) && !v.empty()) {
        uint32_t word = v[0].value.uint;
        // The product decides the double-tap upgrade, so it is known before the features.
        didProductId_ = product;
        setZelkoFeatures(word);
        platform::log::logDefault(coreLog(), "Setting Raw features %x for  device %{private}s", word,
                                  addressString().c_str());
    } else {
        hasFeatures_ = false;
    }
    freeAll(v);
    if (!getSdpAttribute(pnp, 0xAFFF, v)) hasFeaturesVersion_ = false;
    freeAll(v);
    platform::log::logDefault(coreLog(),
                              "%{private}s deviceId information: vidSrc 0x%x vid 0x%x pid 0x%x version 0x%x",
                              description().c_str(), source, vendor, product, version);
    setDeviceId(source, vendor, product, version);
    return true;
}

void Device::updateRfcommChannel(const OI_DATAELEM& uuid, uint32_t channel) {
    Guard g(lock_);
    SdpRecordSet::Record* record = sdpRecords_.find(uuid);
    if (!record) return;
    auto it = record->attributes.find(kAttrProtocolDescriptorList);
    if (it == record->attributes.end()) return;
    rfcommSeen_ = false;
    rewriteChannel(it->second, rfcommSeen_, channel);
    rfcommSeen_ = false;
}

size_t Device::getRfcommServices(std::deque<OI_DATAELEM>& out) {
    Guard g(lock_);
    size_t count = 0;
    for (const SdpRecordSet::Record& record : sdpRecords_.records) {
        std::vector<OI_DATAELEM> v;
        getSdpAttribute(record.uuid, kAttrProtocolDescriptorList, v);
        for (const OI_DATAELEM& e : v) {
            if (e.size == 0 || e.size % 2 != 0 || !isList(e) || !e.value.list) continue;
            for (OI_UINT16 i = 0; i < e.size; i += 2) {
                if (e.value.list[i].value.uint != kUuidRfcomm || e.value.list[i].type != OI_DATAELEM_UUID)
                    continue;
                std::string line = std::string("RFCOMM ServiceClass: ") + uuidName(record.uuid) + "\n";
                platform::log::logDefault(coreLog(), "%s", line.c_str());
                // A copy of its own: the cache may drop the record while the caller holds it.
                OI_DATAELEM copy{};
                copySdpDataElement(&copy, &record.uuid);
                out.push_back(copy);
                ++count;
            }
        }
        freeAll(v);
    }
    return count;
}

bool Device::lookupSdpKeyValue(const uint8_t* key, size_t keyLength, uint8_t* buffer, size_t* cursor,
                               size_t capacity) {
    Guard g(lock_);
    if (sdpRecords_.empty()) return false;
    const OI_DATAELEM record = OI_ELEMENT_UUID16(kUuidKeyValue);
    std::vector<OI_DATAELEM> v;
    if (!getSdpAttribute(record, 0x0200, v) || v.size() != 1 || v[0].type != OI_DATAELEM_UINT) {
        freeAll(v);
        return false;
    }
    uint32_t pairs = v[0].value.uint;
    freeAll(v);
    for (uint32_t i = 0; i < pairs && i < 0x7FFF; ++i) {
        std::vector<OI_DATAELEM> k, val;
        bool ok = getSdpAttribute(record, uint16_t(0x0201 + 2 * i), k) &&
                  getSdpAttribute(record, uint16_t(0x0202 + 2 * i), val) && k.size() == 1 &&
                  val.size() == 1 && k[0].type == OI_DATAELEM_TEXT && val[0].type == OI_DATAELEM_TEXT;
        if (!ok) {
            freeAll(k);
            freeAll(val);
            return cursor && *cursor != 0;
        }
        bool match =
            k[0].size == keyLength && (keyLength == 0 || std::memcmp(k[0].value.text, key, keyLength) == 0);
        if (match) {
            if (!cursor) {
                freeAll(k);
                freeAll(val);
                return true;
            }
            size_t n = val[0].size;
            if (buffer && capacity && *cursor + n + 2 <= capacity) {
                uint16_t len16 = uint16_t(n);
                std::memcpy(buffer + *cursor, &len16, 2);
                if (n) std::memcpy(buffer + *cursor + 2, val[0].value.text, n);
            }
            *cursor += n + 2;
        }
        freeAll(k);
        freeAll(val);
    }
    return cursor && *cursor != 0;
}

bool Device::hasSdpKey(const uint8_t* key, size_t keyLength) {
    return lookupSdpKeyValue(key, keyLength, nullptr, nullptr, 0);
}

namespace {

// One line per element, indented by depth. The daemon prints its own copies itself: a state
// dump may not wait for the stack's lock, which the stack's printer needs for its memory.
void dumpElement(const OI_DATAELEM& e, int depth) {
    std::string indent(size_t(depth) * 2, ' ');
    char line[160];
    switch (e.type) {
        case OI_DATAELEM_NULL:
            std::snprintf(line, sizeof line, "%sNIL", indent.c_str());
            break;
        case OI_DATAELEM_UINT:
        case OI_DATAELEM_SINT:
            if (e.size > 4 && e.value.words)
                std::snprintf(line, sizeof line, "%s%s%u 0x%08X%08X...", indent.c_str(),
                              e.type == OI_DATAELEM_UINT ? "UINT" : "SINT", unsigned(e.size) * 8,
                              e.value.words[0], e.value.words[1]);
            else
                std::snprintf(line, sizeof line, "%s%s%u 0x%X", indent.c_str(),
                              e.type == OI_DATAELEM_UINT ? "UINT" : "SINT", unsigned(e.size) * 8,
                              e.value.uint);
            break;
        case OI_DATAELEM_UUID:
            std::snprintf(line, sizeof line, "%sUUID %s", indent.c_str(), uuidName(e));
            break;
        case OI_DATAELEM_TEXT:
        case OI_DATAELEM_URL:
            std::snprintf(line, sizeof line, "%s%s \"%.*s\"", indent.c_str(),
                          e.type == OI_DATAELEM_TEXT ? "TEXT" : "URL", int(std::min<size_t>(e.size, 100)),
                          e.value.text ? e.value.text : "");
            break;
        case OI_DATAELEM_BOOL:
            std::snprintf(line, sizeof line, "%sBOOL %s", indent.c_str(), e.value.uint ? "TRUE" : "FALSE");
            break;
        case OI_DATAELEM_SEQ:
        case OI_DATAELEM_ALT:
            std::snprintf(line, sizeof line, "%s%s(%u)", indent.c_str(),
                          e.type == OI_DATAELEM_SEQ ? "SEQ" : "ALT", unsigned(e.size));
            platform::log::logDefault(coreLog(), "%{private}s", line);
            for (OI_UINT16 i = 0; e.value.list && i < e.size; ++i) dumpElement(e.value.list[i], depth + 1);
            return;
        default:
            std::snprintf(line, sizeof line, "%sTYPE %u", indent.c_str(), unsigned(e.type));
            break;
    }
    platform::log::logDefault(coreLog(), "%{private}s", line);
}

}  // namespace

void Device::dumpSdpRecords() {
    DeviceSettings::instance()->logSdpCacheInfo(this);
    Guard g(lock_);
    for (const SdpRecordSet::Record& record : sdpRecords_.records) {
        std::string line = std::string("\n|>> ServiceClass: ") + uuidName(record.uuid) + "\n";
        platform::log::logDefault(coreLog(), "%s", line.c_str());
        for (const auto& [id, value] : record.attributes) {
            char key[40];
            std::snprintf(key, sizeof key, "|Attribute Key: 0x%04X\n", unsigned(id));
            platform::log::logDefault(coreLog(), "%s", key);
            dumpElement(value, 1);
        }
    }
}

// ---- EIR -----------------------------------------------------------------------------

bool Device::setEIR(const uint8_t* bytes, size_t length) {
    // An EIR field is at most 240 bytes; anything longer is not one.
    if (length > kMaxEir || (length && !bytes)) return false;
    Guard g(eirLock_);
    if (length == eir_.length() && (length == 0 || std::memcmp(bytes, eir_.bytes(), length) == 0))
        return false;
    bool changed = true;
    const uint8_t* newData = nullptr;
    size_t newLength = 0;
    if (length && findManufacturerData(bytes, length, newData, newLength)) {
        const uint8_t* oldData = nullptr;
        size_t oldLength = 0;
        if (findManufacturerData(eir_.bytes(), eir_.length(), oldData, oldLength))
            changed = newLength != oldLength || std::memcmp(newData, oldData, newLength) != 0;
        else if (eir_.length() == 0)
            changed = newLength != 0;
    }
    eir_ = ByteBuffer::create(bytes, uint32_t(length));
    return changed;
}

void Device::clearEIR() {
    Guard g(eirLock_);
    eir_ = ByteBuffer();
}

bool Device::copyEIR(uint8_t* destination, uint8_t& length) {
    Guard g(eirLock_);
    if (eir_.length() == 0) return false;
    length = uint8_t(eir_.copyTo(destination));
    return true;
}

bool Device::vendorRecordLocked(const uint8_t*& record, size_t& recordLength, bool quiet) {
    if (eir_.length() == 0) {
        if (!quiet)
            platform::log::logDebug(coreLog(), "No EIR for device %{private}s", addressString().c_str());
        return false;
    }
    const uint8_t* data = nullptr;
    size_t n = 0;
    if (!findManufacturerData(eir_.bytes(), eir_.length(), data, n) || n == 0) {
        platform::log::logDebug(coreLog(), "Could not get the EIR manufacturer data");
        return false;
    }
    // The company identifier: this system writes 00 4C, the standard's little-endian form is
    // 4C 00; nothing else is the maker's.
    if (n < 2 || !((data[0] == 0x00 && data[1] == 0x4C) || (data[0] == 0x4C && data[1] == 0x00))) {
        platform::log::logDebug(coreLog(), "Device %{private}s is not an Zelko device",
                                addressString().c_str());
        return false;
    }
    const uint8_t* r = data + 2;
    size_t left = n - 2;
    // Only the first record counts: type, length, version, counter, then the filter.
    if (left < 4 || r[0] != kVendorRecordType || r[1] < 3 || r[2] != kVendorRecordVersion) return false;
    record = r;
    recordLength = std::min<size_t>(r[1], left);
    return recordLength >= 4;
}

bool Device::getVendorEirCounter(uint8_t& counter) {
    Guard g(eirLock_);
    const uint8_t* r = nullptr;
    size_t n = 0;
    if (!vendorRecordLocked(r, n, true)) return false;
    counter = r[3];
    return true;
}

bool Device::vendorEirContains(const uint8_t* item, size_t itemLength) {
    Guard g(eirLock_);
    const uint8_t* r = nullptr;
    size_t n = 0;
    if (!vendorRecordLocked(r, n, false)) return false;
    uint8_t c = bloomFilterBit(item, itemLength);
    size_t byte = 4 + c / 8u;
    // A filter byte past the record's end counts as clear.
    if (byte >= n) return false;
    return (r[byte] >> (c % 8)) & 1;
}
