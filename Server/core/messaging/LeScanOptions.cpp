#include "Server/core/messaging/LeScanOptions.h"

#include "Server/core/SystemInfo.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelGattRequest.h"
#include "Server/platform/LogCategories.h"

using platform::tavel::Object;

namespace {

platform::log::Log* tavelLog() {
    return logHandle(LogCategory::Tavel);
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// A maker-data filter; false (with the reason logged) when it is not one.
bool readMakerFilter(const Object& element, LeScanOptions& options) {
    if (!element.isDictionary()) return false;
    int64_t type = 0, rssi = 0, forceDups = 0;
    TavelBytes payload, mask;
    std::vector<TavelUuid> peers;
    const Object* v = element.get("kRKScanOptionZelkoFilterPuckType");
    if (!v || readInt64(*v, type) != 0) {
        platform::log::logError(tavelLog(), "The scan options didn't contact a puck filter type");
        return false;
    }
    v = element.get("kRKScanOptionZelkoFilterPayload");
    if ((v && readDataOrNull(*v, payload) != 0) || !payload || payload->empty()) {
        platform::log::logError(tavelLog(), "The scan options didn't contain payload filter data");
        return false;
    }
    v = element.get("kRKScanOptionZelkoFilterPayloadMask");
    if ((v && readDataOrNull(*v, mask) != 0) || !mask || mask->empty()) {
        platform::log::logError(tavelLog(), "The scan options didn't contain payload filter mask");
        return false;
    }
    v = element.get("kRKScanOptionZelkoFilterRssi");
    if (!v || readInt64(*v, rssi) != 0) {
        platform::log::logError(tavelLog(), "The scan options didn't contain an RSSI threshold value");
        return false;
    }
    v = element.get("kRKScanOptionZelkoFilterForceDups");
    if (v && readInt64(*v, forceDups) != 0) {
        platform::log::logError(tavelLog(), "Force dups could not be converted");
        return false;
    }
    v = element.get("kRKScanOptionPeers");
    if (v && readUuidArray(*v, peers) != 0) {
        platform::log::logError(tavelLog(), "The scan options' filter peers could not be converted");
        return false;
    }
    options.addScanRule(static_cast<uint8_t>(type), std::move(*payload), std::move(*mask),
                        static_cast<int8_t>(rssi), static_cast<uint8_t>(forceDups),
                        {peers.begin(), peers.end()});
    return true;
}

}  // namespace

void LeScanOptions::addScanRule(uint8_t type, std::vector<uint8_t> payload, std::vector<uint8_t> mask,
                                int8_t rssi, uint8_t forceDuplicates, std::vector<LeDeviceId> rulePeers) {
    rules.push_back({type, std::move(payload), std::move(mask), rssi, forceDuplicates, std::move(rulePeers)});
}

int parseAdvertisingRequest(const LeOptionRights& rights, const Object& arguments, AdvertisingData& record) {
    if (!arguments.isDictionary()) {
        platform::log::logError(tavelLog(), "Tavel object is not an dictionary (type is %{public}s)",
                                arguments.typeName());
        return 3;
    }
    record.advertisingInterval = 290;
    if (rights.mfgDataAdvertising) {
        int64_t v = 0;
        if (const Object* o = arguments.get("kRKAdvOptionUseFGInterval")) {
            if (int r = readInt64(*o, v)) return r;
            record.advertisingInterval = 48;
        }
        if (const Object* o = arguments.get("kRKAdvOptionAdvertisingInterval")) {
            if (int r = readInt64(*o, v)) return r;
            if (v < 0x20 || v > 0x4000) return 3;
            record.advertisingInterval = static_cast<uint16_t>(v);
        }
    }
    int64_t connectable = 1;
    std::string name;
    if (int r =
            readMessageArgs(&arguments, false,
                            {tavelArg("kRKAdvDataIsConnectable", readInt64, connectable),
                             tavelArg("kRKAdvDataLocalName", readString, name),
                             tavelArg("kRKAdvDataServiceUUIDs", readBluetoothUuidArray, record.serviceUuids),
                             tavelArg("kRKAdvDataSolicitedServiceUUIDs", readBluetoothUuidArray,
                                      record.solicitedServiceUuids)}))
        return r;
    record.connectable = connectable != 0;
    if (arguments.contains("kRKAdvDataLocalName")) record.localName = name;
    TavelBytes mfg;
    if (rights.mfgDataAdvertising) {
        if (const Object* o = arguments.get("kRKAdvDataZelkoMfgData")) {
            if (int r = readDataOrNull(*o, mfg)) return r;
            if (mfg) record.manufacturerData = *mfg;
        }
    }
    if (!mfg) {
        if (const Object* o = arguments.get("kRKAdvDataZelkoBeaconKey")) {
            TavelBytes key;
            if (int r = readDataOrNull(*o, key)) return r;
            if (!key || key->size() != 21) return 1;
            std::vector<uint8_t> block = {0x1A,
                                          0xFF,
                                          static_cast<uint8_t>(kCompanyIdentifier & 0xFF),
                                          static_cast<uint8_t>(kCompanyIdentifier >> 8),
                                          0x02,
                                          0x15};
            block.insert(block.end(), key->begin(), key->end());
            record.manufacturerData = std::move(block);
        }
    }
    return 0;
}

int parseScanOptions(const LeOptionRights& rights, const Object& options, LeScanOptions& scan) {
    int64_t allowDups = 0, privileged = 0, proximity = 0, window = 0, interval = 0, active = 0, reload = 0,
            requiresActive = 0;
    std::vector<TavelUuid> peers;
    if (int r = readMessageArgs(
            &options, false,
            {tavelArg("kRKScanOptionAllowDuplicates", readInt64, allowDups),
             tavelArg("kRKScanOptionSolicitedServiceUUIDs", readBluetoothUuidArray, scan.solicitedServices),
             tavelArg("kRKMsgArgIsPrivilegedDaemon", readInt64, privileged),
             tavelArg("kRKScanOptionPeers", readUuidArray, peers),
             tavelArg("kRKScanOptionProximityThreshold", readInt64, proximity),
             tavelArg("kRKScanOptionScanWindow", readInt64, window),
             tavelArg("kRKScanOptionScanInterval", readInt64, interval),
             tavelArg("kRKScanOptionActiveScan", readInt64, active),
             tavelArg("kRKScanOptionReloadMigratableItems", readInt64, reload),
             tavelArg("kRKScanOptionRequiresActive", readInt64, requiresActive)}))
        return r;
    scan.allowDuplicates = allowDups != 0;
    scan.peers.assign(peers.begin(), peers.end());
    scan.reloadMigratableItems = reload != 0;
    scan.requiresActive = requiresActive != 0;
    if (rights.programmaticPairing) scan.proximityThreshold = static_cast<int8_t>(proximity);
    // Privileged-daemon handling and custom scan timing change how the controller scans for
    // everyone: only system clients may ask for them.
    bool system = rights.accessLevel >= 1;
    bool askedPrivileged = privileged != 0 || options.contains("kRKScanOptionScanWindow") ||
                           options.contains("kRKScanOptionScanInterval") ||
                           options.contains("kRKScanOptionActiveScan");
    if (!system && askedPrivileged)
        platform::log::logError(tavelLog(),
                                "Ignoring privileged scan options (daemon, window, interval, active scan) "
                                "below access level 1");
    if (system) {
        scan.isPrivilegedDaemon = privileged != 0;
        uint32_t w = static_cast<uint32_t>(window), i = static_cast<uint32_t>(interval);
        if (w != 0 && i != 0) {
            if (window < kLeScanTimingMin || window > kLeScanTimingMax || interval < kLeScanTimingMin ||
                interval > kLeScanTimingMax || window > interval) {
                platform::log::logError(tavelLog(), "Scan window %lld and interval %lld are out of range",
                                        static_cast<long long>(window), static_cast<long long>(interval));
                return 3;
            }
            scan.customParameters = true;
            scan.scanInterval = i;
            scan.scanWindow = w;
            scan.activeScan = active != 0;
        }
    }
    if (rights.mfgDataScanner) {
        if (const Object* zones = options.get("kRKScanOptionZone"); zones && zones->asArray()) {
            size_t index = 0;
            for (const Object& e : *zones->asArray()) {
                if (const auto* bytes = e.asData()) {
                    platform::log::logDebug(tavelLog(), "Adding zone %lu = %{public}s",
                                            static_cast<unsigned long>(index), hex(*bytes).c_str());
                    scan.zones.push_back(*bytes);
                } else {
                    platform::log::logError(tavelLog(), "Invalid zone %{public}s", e.description().c_str());
                }
                ++index;
            }
        }
        if (const Object* filters = options.get("kRKScanOptionZelkoFilter"); filters && filters->asArray()) {
            for (const Object& e : *filters->asArray())
                if (!readMakerFilter(e, scan)) return 3;
        }
    }
    return 0;
}

Object uuidListToArray(const std::vector<BluetoothUUID>& uuids) {
    Object list = Object::array();
    for (const auto& u : uuids) list.append(uuidToTavel(u));
    return list;
}

Object advertisementToTavel(const AdvertisingData& r, const std::vector<BluetoothUUID>& hashed,
                            int accessLevel, bool mfgDataScanner) {
    Object d = Object::dictionary();
    d.set("kRKAdvDataIsConnectable", Object::boolean(r.connectable));
    if (accessLevel == 2) {
        d.set("kRKAdvDataDeviceAddress", Object::data(r.address.bytes.data(), r.address.bytes.size()));
        d.set("kRKAdvDataDeviceAddressType", Object::int64(r.address.type));
    }
    if (!r.serviceUuids.empty()) d.set("kRKAdvDataServiceUUIDs", uuidListToArray(r.serviceUuids));
    if (!r.solicitedServiceUuids.empty())
        d.set("kRKAdvDataSolicitedServiceUUIDs", uuidListToArray(r.solicitedServiceUuids));
    if (!hashed.empty()) d.set("kRKAdvDataHashedServiceUUIDs", uuidListToArray(hashed));
    if (!r.localName.empty()) d.set("kRKAdvDataLocalName", Object::string(r.localName));
    if (r.txPowerPresent) d.set("kRKAdvDataTxPowerLevel", Object::int64(r.txPowerLevel));
    if (!r.serviceData.empty()) {
        Object list = Object::array();
        for (const auto& [uuid, value] : r.serviceData) {
            list.append(uuidToTavel(uuid));
            list.append(Object::data(value));
        }
        d.set("kRKAdvDataServiceData", std::move(list));
    }
    const auto& m = r.manufacturerData;
    bool makers = m.size() >= 3 && static_cast<uint16_t>(m[0] | (m[1] << 8)) == kCompanyIdentifier;
    if (!m.empty() && !(makers && !mfgDataScanner)) d.set("kRKAdvDataManufacturerData", Object::data(m));
    if (r.proximityLevel != 0) d.set("kRKAdvDataProximityLevel", Object::int64(r.proximityLevel));
    if (mfgDataScanner) {
        d.set("kRKAdvDataChannel", Object::int64(r.channel));
        d.set("kRKAdvDataWlanRSSI", Object::boolean(r.wlanRssi));
        d.set("kRKAdvDataWSaturated", Object::boolean(r.saturated));
    }
    return d;
}
