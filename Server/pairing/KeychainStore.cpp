#include "Server/pairing/KeychainStore.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "Server/gatt/ByteBuffer.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/platform/LogCategories.h"
#include "platform/keychain/Keychain.h"
#include "platform/log/Log.h"
#include "platform/plist/PropertyList.h"
#include "platform/plist/Unicode.h"

namespace {

namespace keychain = platform::keychain;
using platform::Value;

constexpr const char* kRemoteEncryption = "Remote Encryption";
constexpr const char* kLocalEncryption = "Local Encryption";
constexpr const char* kGlobalKey = "KEY";

platform::log::Log* securityLog() {
    return logHandle(LogCategory::Security);
}

const char* serviceOr(const char* service) {
    return service ? service : kBTKCClassicService;
}

const char* classicKeyName(int type) {
    switch (type) {
        case kBTKCPincode:
            return "Pincode";
        case kBTKCLinkKey:
            return "LinkKey";
        case kBTKCLinkKeyType:
            return "LinkKeyType";
        case kBTKCLocalAddress:
            return "LocalAddress";
        case kBTKCQuaspAccIRK:
            return "QuaspAccIRK";
        case kBTKCQuaspAccEncKey:
            return "QuaspAccEncKey";
        case kBTKCQuaspAccKey:
            return "QuaspAccKey";
        case kBTKCQuaspAccHint:
            return "QuaspAccHint";
        case kBTKCQuaspAccRachet:
            return "QuaspAccRachet";
        default:
            return nullptr;
    }
}

// The item's fetch: every copy of it (in any group) with its value data.
int fetch(const std::string& account, const char* service, bool synchronizable, const char* group,
          std::vector<keychain::FoundItem>& found) {
    keychain::Query query{service, account, std::nullopt, synchronizable};
    if (group) query.accessGroup = group;
    return keychain::copyMatching(query, true, 0, found);
}

// The value data of a found item as a dictionary, or none (with the error log) when it holds
// anything else.
std::optional<BTKCDictionary> dictionaryOf(const std::string& account, const std::string& data) {
    if (auto dictionary = BTKCItemDictionary(data)) return dictionary;
    auto parsed = platform::plist::parse(std::string_view(data));
    platform::log::logError(securityLog(), "datrStructure for device %{private}s invalid %ld (expected %ld)",
                            account.c_str(), parsed ? long(parsed->kind()) : -1L,
                            long(Value::Kind::Dictionary));
    return std::nullopt;
}

bool isInOurGroup(const keychain::FoundItem& item) {
    return strcasecmp(item.attributes.accessGroup.c_str(), kBTKCAccessGroup) == 0;
}

}  // namespace

std::optional<BTKCDictionary> BTKCItemDictionary(std::string_view data) {
    auto parsed = platform::plist::parse(data);
    if (!parsed || !parsed->isDictionary()) return std::nullopt;
    return *parsed->asDictionary();
}

std::optional<BTKCDictionary> _BTKCGetDataCopy(int* status, const char* account, const char* service,
                                               bool synchronizable) {
    int ignored = 0;
    int& result = status ? *status : ignored;
    result = kBTKCQueryNotBuilt;
    if (!account) return std::nullopt;
    const char* svc = serviceOr(service);
    std::vector<keychain::FoundItem> found;
    result = fetch(account, svc, synchronizable, nullptr, found);
    if (result != kBTKCSuccess) {
        if (result != kBTKCItemNotFound)
            platform::log::logError(securityLog(),
                                    "Failed to query keychain for device %{private}s with result %d", account,
                                    result);
        return std::nullopt;
    }
    // A copy left in another group is the one to move; the one already in our group (if any)
    // is what the move would meet.
    auto item = std::find_if(found.begin(), found.end(), [](const auto& f) { return !isInOurGroup(f); });
    if (item == found.end()) item = found.begin();
    platform::log::logDebug(
        securityLog(),
        "_BTKCGetDataCopy found keychain item for device %{private}s with result %d with accessgroup=%s",
        account, result, item->attributes.accessGroup.c_str());
    std::string data = item->secret.value_or(std::string());
    if (!isInOurGroup(*item)) {
        const std::string staleGroup = item->attributes.accessGroup;
        const keychain::Query stale{svc, account, staleGroup, synchronizable};
        int moved = keychain::updateItems(stale, {std::nullopt, std::nullopt, std::string(kBTKCAccessGroup)});
        platform::log::logDebug(securityLog(),
                                "updating keychain access group for device %{private}s with result %d",
                                account, moved);
        if (moved != kBTKCSuccess) {
            platform::log::logDebug(
                securityLog(), "failed to update keychain access group for device %{private}s with result %d",
                account, moved);
            if (moved == kBTKCUpgradePending) {
                result = moved;
                return std::nullopt;
            }
        }
        if (moved == kBTKCDuplicateItem) {
            // The copy in our group is the current one: only the stale copy goes.
            int deleted = keychain::deleteItems(stale);
            if (deleted != kBTKCSuccess)
                platform::log::logDebug(
                    securityLog(),
                    "failed to delete duplicate keychain item for device %{private}s with result %d", account,
                    deleted);
            found.clear();
            int again = fetch(account, svc, synchronizable, kBTKCAccessGroup, found);
            if (again == kBTKCItemNotFound) {
                result = kBTKCItemNotFound;
                return std::nullopt;
            }
            if (again != kBTKCSuccess) {
                platform::log::logError(securityLog(),
                                        "Failed to query keychain with access group com.zelko.bluetooth for "
                                        "device %{private}s with result %d",
                                        account, again);
                result = again;
                return std::nullopt;
            }
            data = found.front().secret.value_or(std::string());
        }
    }
    result = kBTKCSuccess;
    return dictionaryOf(account, data);
}

int _BTKCSetData(const char* account, const char* label, const BTKCDictionary& dictionary,
                 const char* service, bool synchronizable) {
    if (!account) {
        platform::log::logError(securityLog(), "Failed to create a query.");
        return kBTKCQueryNotBuilt;
    }
    const char* svc = serviceOr(service);
    auto xml = platform::plist::serialize(Value(dictionary), platform::plist::Format::XML);
    if (!xml) return kBTKCNoMemory;
    std::vector<keychain::FoundItem> found;
    int status = keychain::copyMatching({svc, account, std::nullopt, synchronizable}, false, 1, found);
    if (status == kBTKCSuccess) {
        platform::log::logDebug(
            securityLog(), "_BTKCSetData found keychain item for device %{private}s with result %d, updating",
            account, status);
        if (dictionary.empty()) {
            platform::log::logDebug(securityLog(), "will not update an empty dict.");
            return kBTKCSuccess;
        }
        platform::log::logDebug(securityLog(), "updating keychain data for device %{private}s", account);
        keychain::Changes changes{*xml, std::nullopt, std::nullopt};
        if (label) changes.label = label;
        int updated =
            keychain::updateItems({svc, account, std::string(kBTKCAccessGroup), synchronizable}, changes);
        if (updated != kBTKCSuccess)
            platform::log::logFault(
                securityLog(),
                "failed to update keychain data for device %{private}s with result %d. Please file a "
                "bug.",
                account, updated);
        // The caller must learn that its value was not stored.
        return updated;
    }
    if (status != kBTKCItemNotFound) {
        // A store that cannot be read is left as it is: nothing is deleted or added over it.
        platform::log::logError(
            securityLog(),
            "Failed to query keychain for device %{private}s with result %d. We expect the data to be "
            "there.",
            account, status);
        return status;
    }
    if (dictionary.empty()) {
        platform::log::logDebug(securityLog(), "will not add an empty dict.");
        return kBTKCSuccess;
    }
    keychain::Attributes attributes(
        svc, account, kBTKCAccessGroup, synchronizable, label ? label : "",
        synchronizable ? keychain::kAccessibleAlways : keychain::kAccessibleAlwaysThisDeviceOnly,
        synchronizable ? keychain::kSyncViewMasterKeys : "");
    int added = keychain::addItem(attributes, *xml);
    if (added != kBTKCSuccess)
        platform::log::logFault(
            securityLog(),
            "Failed to add attributes to keychain for device %{private}s with result %d. Please file a "
            "bug.",
            account, added);
    return added;
}

int _BTKCDeleteItem(const char* account, const char* service, bool synchronizable) {
    if (!account) return kBTKCQueryNotBuilt;
    int status = keychain::deleteItems({serviceOr(service), account, std::nullopt, synchronizable});
    if (status != kBTKCSuccess)
        platform::log::logDefault(
            securityLog(),
            "Failed to remove item from keychain for device %{private}s with result %d sync=%d", account,
            status, synchronizable ? 1 : 0);
    return status;
}

// ---- Classic and Quasp values ------------------------------------------------------------------

int BTKCSetData(int type, const char* address, const char* value) {
    return BTKCSetDataValues(address, {{type, value}});
}

int BTKCSetDataValues(const char* address, std::initializer_list<std::pair<int, const char*>> values) {
    if (!address || !platform::plist::unicode::isValidUTF8(address)) return kBTKCInvalidType;
    for (const auto& [type, value] : values)
        if (!classicKeyName(type) || !value || !platform::plist::unicode::isValidUTF8(value))
            return kBTKCInvalidType;
    platform::log::logDefault(securityLog(), "BTKCSetData calling _BTKCGetDataCopy");
    int status = 0;
    auto dictionary = _BTKCGetDataCopy(&status, address, kBTKCClassicService, false);
    if (status == kBTKCUpgradePending) return status;
    BTKCDictionary stored = dictionary ? std::move(*dictionary) : BTKCDictionary();
    for (const auto& [type, value] : values) stored[classicKeyName(type)] = Value(std::string(value));
    platform::log::logDefault(securityLog(), "BTKCSetData calling _BTKCSetData");
    return _BTKCSetData(address, nullptr, stored, kBTKCClassicService, false);
}

int BTKCGetData(int type, const char* address, char* buffer, size_t* length) {
    const char* key = classicKeyName(type);
    if (!key || !address || !buffer || !length || *length == 0 ||
        !platform::plist::unicode::isValidUTF8(address))
        return kBTKCInvalidType;
    const size_t capacity = *length;
    buffer[0] = '\0';
    *length = 0;
    platform::log::logDefault(securityLog(), "BTKCGetData calling _BTKCGetDataCopy");
    int status = 0;
    auto dictionary = _BTKCGetDataCopy(&status, address, kBTKCClassicService, false);
    if (status == kBTKCUpgradePending) return status;
    if (!dictionary) return kBTKCNoItem;
    auto it = dictionary->find(key);
    const std::string* text = it == dictionary->end() ? nullptr : it->second.asString();
    if (!text) return kBTKCNoValue;
    // A value that does not fit is not cut short; the caller learns the length it needs.
    if (text->size() + 1 > capacity) {
        *length = text->size();
        return kBTKCBufferTooSmall;
    }
    std::memcpy(buffer, text->data(), text->size());
    buffer[text->size()] = '\0';
    *length = text->size();
    return kBTKCSuccess;
}

int BTKCDeleteData(const char* address, int mask) {
    if (!address) return kBTKCQueryNotBuilt;
    platform::log::logDefault(securityLog(), "Deleting keychain data (mask=%02x) for %{private}s)",
                              unsigned(mask), address);
    platform::log::logDefault(securityLog(), "BTKCDeleteData calling _BTKCGetDataCopy");
    int status = 0;
    auto dictionary = _BTKCGetDataCopy(&status, address, kBTKCClassicService, false);
    if (status == kBTKCUpgradePending) return status;
    if (!dictionary) {
        if (status == kBTKCSuccess)
            platform::log::logError(securityLog(), "_BTKCGetDataCopy returned %d and _data is NULL", status);
        return kBTKCNoItem;
    }
    // The local address is not taken by its bit: it goes with the last other value.
    for (int bit : {kBTKCPincode, kBTKCLinkKey, kBTKCLinkKeyType, kBTKCQuaspAccIRK, kBTKCQuaspAccEncKey,
                    kBTKCQuaspAccKey, kBTKCQuaspAccHint, kBTKCQuaspAccRachet})
        if (mask & bit) dictionary->erase(classicKeyName(bit));
    if (dictionary->size() == 1 && dictionary->begin()->first == classicKeyName(kBTKCLocalAddress))
        dictionary->clear();
    if (dictionary->empty()) return _BTKCDeleteItem(address, kBTKCClassicService, false);
    return _BTKCSetData(address, nullptr, *dictionary, kBTKCClassicService, false);
}

namespace {

// The accounts of every classic item that fit the 32-byte account buffer.
int classicAccounts(std::vector<std::string>& accounts) {
    std::vector<keychain::FoundItem> found;
    int status = keychain::copyMatching({kBTKCClassicService, std::nullopt, std::nullopt, std::nullopt},
                                        false, 0, found);
    std::set<std::string> seen;
    for (const auto& item : found) {
        const std::string& account = item.attributes.account;
        if (account.empty() || account.size() >= 32 || !platform::plist::unicode::isValidUTF8(account))
            continue;
        if (seen.insert(account).second) accounts.push_back(account);
    }
    return status;
}

}  // namespace

int BTKCDeleteAllData(int mask) {
    std::vector<std::string> accounts;
    int status = classicAccounts(accounts);
    if (status != kBTKCSuccess && status != kBTKCItemNotFound)
        platform::log::logError(securityLog(), "Failed to query keychain with result %d", status);
    for (const auto& account : accounts) BTKCDeleteData(account.c_str(), mask);
    return kBTKCSuccess;
}

int BTKCCopyPairedDevices(std::vector<Device*>& devices) {
    std::vector<std::string> accounts;
    int status = classicAccounts(accounts);
    if (status != kBTKCSuccess && status != kBTKCItemNotFound)
        platform::log::logError(securityLog(), "Failed to query keychain with result %d", status);
    for (const auto& account : accounts) {
        BD_ADDR address{};
        if (!bdAddrFromString(address, account.c_str())) continue;
        if (Device* device = DeviceManager::instance()->getDevice(address, true)) devices.push_back(device);
    }
    return kBTKCSuccess;
}

int BTKCInitialize() {
    return kBTKCSuccess;
}

int BTKCTerminate() {
    return kBTKCSuccess;
}

// ---- LE values ---------------------------------------------------------------------------------

std::optional<std::string> BTKCLEKeyName(int type) {
    static const char* const kNames[] = {"Long-term Key", "Long-term Key Length", "Long-term Key Type",
                                         "Encrypted Diversifier", "Random Number"};
    if (type >= 0 && type <= 9) return std::string(kNames[type % 5]);
    switch (type) {
        case 10:
            return std::string("Remote IRK");
        case 12:
            return std::string("Remote CSRK");
        case 13:
            return std::string("Local CSRK");
        case 14:
            return std::string("Local Sign Counter");
        case 15:
            return std::string("Remote Sign Counter");
        case 16:
            return std::string("Derive LKLTK");
        default:
            return std::nullopt;
    }
}

namespace {

const char* encryptionGroupOf(int type) {
    return type < 5 ? kRemoteEncryption : kLocalEncryption;
}

}  // namespace

int BTKCSetLEData(const LeDeviceAddress& address, const LeDeviceId& identifier, int type,
                  const uint8_t* bytes, size_t length, bool synchronized) {
    auto name = BTKCLEKeyName(type);
    if (!name || (length > 0 && !bytes)) return kBTKCInvalidType;
    const char* service = type == 10 && synchronized ? kBTKCLeSyncService : kBTKCLeService;
    const std::string account = leAddressToString(address);
    platform::log::logDefault(securityLog(), "BTKCSetLEData calling _BTKCGetDataCopy");
    int status = 0;
    auto dictionary = _BTKCGetDataCopy(&status, account.c_str(), service, synchronized);
    if (status == kBTKCUpgradePending) return status;
    BTKCDictionary values = dictionary ? std::move(*dictionary) : BTKCDictionary();
    const Value data = length > 0 ? Value::data(bytes, length) : Value();
    if (type > 9) {
        if (length > 0)
            values[*name] = data;
        else
            values.erase(*name);
    } else {
        auto group = values.find(encryptionGroupOf(type));
        if (length > 0) {
            BTKCDictionary sub;
            if (group != values.end() && group->second.isDictionary()) sub = *group->second.asDictionary();
            sub[*name] = data;
            values[encryptionGroupOf(type)] = Value(std::move(sub));
        } else if (group != values.end() && group->second.isDictionary()) {
            // An emptied sub-dictionary stays in place.
            BTKCDictionary sub = *group->second.asDictionary();
            sub.erase(*name);
            group->second = Value(std::move(sub));
        }
    }
    if (values.empty()) return _BTKCDeleteItem(account.c_str(), service, synchronized);
    const std::string label = uuidToString(identifier.data());
    return _BTKCSetData(account.c_str(), label.c_str(), values, service, synchronized);
}

int _BTKCCopyLEData(const LeDeviceAddress& address, int type, std::vector<uint8_t>* out, size_t* length,
                    const char* service, bool synchronizable) {
    if (length) *length = 0;
    auto name = BTKCLEKeyName(type);
    if (!name) return kBTKCInvalidType;
    const std::string account = leAddressToString(address);
    platform::log::logDebug(securityLog(), "_BTKCCopyLEData calling _BTKCGetDataCopy");
    int status = 0;
    auto dictionary = _BTKCGetDataCopy(&status, account.c_str(), service, synchronizable);
    if (!dictionary || status == kBTKCUpgradePending) return status;
    if (const Value::Data* bytes = BTKCLEValueIn(*dictionary, type)) {
        if (out) *out = *bytes;
        if (length) *length = bytes->size();
    }
    return status;
}

const Value::Data* BTKCLEValueIn(const BTKCDictionary& dictionary, int type) {
    auto name = BTKCLEKeyName(type);
    if (!name) return nullptr;
    const BTKCDictionary* where = &dictionary;
    if (type <= 9) {
        auto group = dictionary.find(encryptionGroupOf(type));
        where = group == dictionary.end() ? nullptr : group->second.asDictionary();
    }
    if (!where) return nullptr;
    auto it = where->find(*name);
    const Value::Data* bytes = it == where->end() ? nullptr : it->second.asData();
    return bytes && !bytes->empty() ? bytes : nullptr;
}

void BTKCCopyLEData(const LeDeviceAddress& address, int type, std::vector<uint8_t>* localBuffer,
                    size_t* localLength, int* localStatus, std::vector<uint8_t>* syncedBuffer,
                    size_t* syncedLength, int* syncedStatus) {
    if (localBuffer) {
        size_t length = 0;
        int status = _BTKCCopyLEData(address, type, localBuffer, &length, kBTKCLeService, false);
        if (localLength) *localLength = length;
        if (localStatus) *localStatus = status;
    }
    if (syncedBuffer) {
        size_t length = 0;
        int status = _BTKCCopyLEData(address, type, syncedBuffer, &length, kBTKCLeSyncService, true);
        if (syncedLength) *syncedLength = length;
        if (syncedStatus) *syncedStatus = status;
    }
}

int BTKCDeleteLEData(const LeDeviceAddress& address) {
    const std::string account = leAddressToString(address);
    int local = _BTKCDeleteItem(account.c_str(), kBTKCLeService, false);
    if (local != kBTKCSuccess)
        platform::log::logDefault(securityLog(), "Could not erase LE Data from local keychain with result %d",
                                  local);
    int synced = _BTKCDeleteItem(account.c_str(), kBTKCLeSyncService, true);
    if (synced != kBTKCSuccess)
        platform::log::logDefault(securityLog(),
                                  "Could not erase LE Data from synced keychain with result %d", synced);
    return synced;
}

int BTKCCopyLEAddresses(LeAddressMap& addresses, const char* service, bool synchronizable) {
    if (!service) {
        platform::log::logError(securityLog(), "Failed to create query dictionary for LE addresses");
        return kBTKCSuccess;
    }
    std::vector<keychain::FoundItem> found;
    int status =
        keychain::copyMatching({service, std::nullopt, std::nullopt, synchronizable}, false, 0, found);
    if (status != kBTKCSuccess) {
        // A service without items is no failure worth a line.
        if (status != kBTKCItemNotFound)
            platform::log::logDefault(securityLog(), "Failed to query keychain with result %d", status);
        return status;
    }
    for (const auto& item : found) {
        const std::string& account = item.attributes.account;
        if (account.size() >= 64) continue;
        const LeDeviceAddress address = leAddressFromString(account);
        if (std::all_of(address.bytes.begin(), address.bytes.end(), [](uint8_t b) { return b == 0; })) {
            platform::log::logError(securityLog(), "Address is zero! Skipping");
            continue;
        }
        LeDeviceId identifier{};
        if (!item.attributes.label.empty()) {
            if (auto uuid = platform::UUID::parse(item.attributes.label))
                std::copy(uuid->bytes().begin(), uuid->bytes().end(), identifier.begin());
            platform::log::logDefault(securityLog(), "Found address %{private}s and uuid %s from keychain",
                                      account.c_str(), uuidToString(identifier.data()).c_str());
        }
        addresses.emplace(address, identifier);
    }
    return status;
}

int BTKCCopyLocalLEAddresses(LeAddressMap& addresses) {
    return BTKCCopyLEAddresses(addresses, kBTKCLeService, false);
}

int BTKCCopySyncedLEAddresses(LeAddressMap& addresses) {
    return BTKCCopyLEAddresses(addresses, kBTKCLeSyncService, true);
}

// ---- Global roots ------------------------------------------------------------------------------

const char* BTKCGlobalAccount(int type) {
    switch (type) {
        case kBTKCGlobalEncryptionRoot:
            return "Encryption Root";
        case kBTKCGlobalIdentityRoot:
            return "Identity Root";
        case kBTKCGlobalCloudMasterKey:
            return "Cloud Master Key Root";
        case kBTKCGlobalCloudPrivateKey:
            return "Cloud Private Key Root";
        case kBTKCGlobalCloudPublicKey:
            return "Cloud Public Key Root";
        case kBTKCGlobalCloudNonce:
            return "Cloud Nonce Root";
        default:
            return nullptr;
    }
}

int BTKCCopyGlobalData(int type, uint8_t* buffer, size_t capacity, size_t* length) {
    const char* account = BTKCGlobalAccount(type);
    if (!account) return kBTKCInvalidType;
    int status = 0;
    auto dictionary = _BTKCGetDataCopy(&status, account, kBTKCGlobalService, false);
    if (status != kBTKCSuccess) {
        platform::log::logError(securityLog(), "_BTKCGetDataCopy returned %d", status);
        if (status == kBTKCUpgradePending) return status;
    }
    if (!dictionary) return kBTKCNoGlobalValue;
    auto it = dictionary->find(kGlobalKey);
    const Value::Data* bytes = it == dictionary->end() ? nullptr : it->second.asData();
    if (!bytes) return kBTKCNoGlobalValue;
    if (length) *length = bytes->size();
    // A root longer than the caller's buffer is not cut short.
    if (bytes->size() > capacity || (!buffer && !bytes->empty())) return kBTKCBufferTooSmall;
    std::copy(bytes->begin(), bytes->end(), buffer);
    return status;
}

int BTKCSetGlobalData(int type, const uint8_t* bytes, size_t length) {
    const char* account = BTKCGlobalAccount(type);
    if (!account || (!bytes && length)) return kBTKCInvalidType;
    BTKCDictionary values{{kGlobalKey, Value::data(bytes, length)}};
    return _BTKCSetData(account, nullptr, values, kBTKCGlobalService, false);
}

int BTKCDeleteGlobalData(int type) {
    if (type != kBTKCGlobalCloudMasterKey) return kBTKCInvalidType;
    return _BTKCDeleteItem(BTKCGlobalAccount(type), kBTKCGlobalService, false);
}
