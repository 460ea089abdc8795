#include "Server/le/LeDeviceManager.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Server/core/Locks.h"
#include "Server/core/Managers.h"
#include "Server/core/MetricEvent.h"
#include "Server/core/TextUtilities.h"
#include "Server/core/messaging/LeHelperServiceClient.h"
#include "Server/le/LeDeviceCache.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "platform/objects/UUID.h"
#include "stack/le/le_roles.h"
#include "stack/runtime/crypto.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

constexpr const char* kBuiltinServicesTag = "HasBuiltinServices";
constexpr const char* kCertixTag = "needsCertixAuthenticationCertClass2.0c";

bool isNull(const LeDeviceId& id) {
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

bool hasBytes(const LeDeviceAddress& a) {
    return std::any_of(a.bytes.begin(), a.bytes.end(), [](uint8_t b) { return b != 0; });
}

// A random address that is not static: resolvable or non-resolvable private.
bool isPrivate(const LeDeviceAddress& a) {
    return a.type == 1 && a.bytes[0] <= 0xBF;
}

std::string idText(const LeDeviceId& id) {
    return leDeviceIdString(id);
}

}  // namespace

// ---- Addresses ------------------------------------------------------------------------------

std::string leAddressToString(const LeDeviceAddress& a) {
    char text[32];
    std::snprintf(text, sizeof text, "%s %02X:%02X:%02X:%02X:%02X:%02X", a.type == 0 ? "Public" : "Random",
                  a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3], a.bytes[4], a.bytes[5]);
    return text;
}

LeDeviceAddress leAddressFromString(const std::string& text) {
    LeDeviceAddress a;
    unsigned char b[6];
    if (std::sscanf(text.c_str(), "%hhX:%hhX:%hhX:%hhX:%hhX:%hhX", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5]) == 6) {
        std::copy(b, b + 6, a.bytes.begin());
        return a;
    }
    // The word is read into room for 7 characters and one more, so a longer word is refused.
    char word[9] = {};
    int used = 0;
    if (std::sscanf(text.c_str(), "%8s%n", word, &used) == 1 && std::strlen(word) <= 7 &&
        std::sscanf(text.c_str() + used, " %hhX:%hhX:%hhX:%hhX:%hhX:%hhX", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5]) == 6) {
        a.type = std::strcmp(word, "Public") == 0 ? 0 : 1;
        std::copy(b, b + 6, a.bytes.begin());
    }
    return a;
}

bool leAddressLess(const LeDeviceAddress& a, const LeDeviceAddress& b) {
    if (a.type != b.type) return a.type < b.type;
    return a.bytes < b.bytes;
}

// ---- Records --------------------------------------------------------------------------------

bool LeDevice::setName(const std::string& offered, int32_t origin) {
    const std::string clean = sanitizeUTF8(offered);
    if (origin > nameOrigin) {
        name = clean;
        nameOrigin = origin;
        return true;
    }
    if (origin < nameOrigin || clean == name) return false;
    name = clean;
    return true;
}

std::string LeDevice::description() const {
    std::string d = leAddressToString(address);
    if (hasBytes(resolvedAddress)) d += " (" + leAddressToString(resolvedAddress) + ")";
    if (!name.empty())
        d += std::string(", ") + (nameOrigin == kLeNameGap ? "GAP" : "Adv.") + " name: \"" + name + "\"";
    // Positions are ordinals of the manager's counters, not times: shown as they are.
    d += ", Last seen position: " +
         (lastSeenPosition ? std::to_string(lastSeenPosition) : std::string("none"));
    d += ", Last connected position: " +
         (lastConnectedPosition ? std::to_string(lastConnectedPosition) : std::string("none"));
    if (dualMode) d += ", dual-mode";
    if (paired) d += ", paired";
    if (!helvarIdentifier.empty()) d += ", Helvar: " + helvarIdentifier;
    return d;
}

// ---- The manager ----------------------------------------------------------------------------

LeDeviceManager* LeDeviceManager::instance() {
    static LeDeviceManager* m = new LeDeviceManager();
    return m;
}

LeDeviceManager::LeDeviceManager(LeDeviceCache* cache) : cache_(std::make_unique<LeDeviceCacheProxy>(cache)) {
    int32_t value = 0;
    if (DebugSettings::instance()->getInt("LeDeviceCache", "NumDevicesInMemory", value)) {
        if (value < 1) {
            platform::log::logFault(
                coreLog(),
                "Ignoring invalid override value (%d) for max number of devices to be cached "
                "in memory",
                value);
        } else {
            limit_ = value;
            platform::log::logDefault(
                coreLog(), "Using override value (%d) for max number of devices to be cached in memory",
                value);
        }
    }
}

LeDeviceManager::~LeDeviceManager() {
    leSecurityListeners().removeListener(this);
    if (cache_) cache_->detachListener(this);
}

void LeDeviceManager::init() {
    SessionManager::instance()->addListener(this);
    StackManager::instance()->addListener(this);
    leSecurityListeners().addListener(this);
    if (!cache_->initializeDatabases(this)) {
        platform::log::logFault(coreLog(),
                                "Failed to load device caches - device information will not be persisted");
        // Working from memory: non-paired devices are tracked at once, as nothing on disk is
        // waited for.
        protectedCacheLoaded(0, 0);
    }
}

void LeDeviceManager::shutdown() {
    leSecurityListeners().removeListener(this);
    StackManager::instance()->removeListener(this);
    SessionManager::instance()->removeListener(this);
}

int32_t LeDeviceManager::inMemoryLimit() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return limit_;
}

void LeDeviceManager::setInMemoryLimit(int32_t limit) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (limit >= 1) limit_ = limit;
}

LeDevice* LeDeviceManager::findDevice(const LeDeviceId& device) {
    auto it = devices_.find(device);
    if (it != devices_.end()) {
        touchDevice(device);
        return it->second.get();
    }
    std::unique_ptr<LeDevice> stored = cache_->readDevice(device);
    if (!stored) return nullptr;
    platform::log::logDebug(coreLog(), "Device \"%{public}s\" was on disk with address \"%{private}s\"",
                            idText(device).c_str(), leAddressToString(stored->address).c_str());
    LeDevice* r = stored.get();
    addDevice(std::move(stored));
    return devices_.count(device) ? r : nullptr;
}

void LeDeviceManager::touchDevice(const LeDeviceId& device) {
    auto it = std::find(recency_.begin(), recency_.end(), device);
    if (it == recency_.begin()) return;
    if (it != recency_.end()) recency_.erase(it);
    recency_.push_front(device);
}

void LeDeviceManager::addDevice(std::unique_ptr<LeDevice> record) {
    const LeDeviceId id = record->identifier;
    addresses_[record->address] = id;
    if (hasBytes(record->resolvedAddress)) addresses_[record->resolvedAddress] = id;
    devices_[id] = std::move(record);
    if (std::find(recency_.begin(), recency_.end(), id) == recency_.end()) recency_.push_front(id);
    if (recency_.size() <= static_cast<size_t>(limit_)) return;
    platform::log::logDebug(coreLog(), "Device cache size exceeded limit %d", limit_);
    // Connecting and connected devices are kept and rotated to the front; after one whole pass
    // with nothing to evict the list stays over the limit until a device can go.
    for (size_t tried = 0; tried < recency_.size(); ++tried) {
        const LeDeviceId last = recency_.back();
        LeDevice* r = devices_[last].get();
        if (r->connecting || r->connected) {
            recency_.pop_back();
            recency_.push_front(last);
            platform::log::logDebug(coreLog(), "Device retained connecting:%d connected:%d [%s]",
                                    r->connecting, r->connected, r->description().c_str());
            continue;
        }
        recency_.pop_back();
        if (hasBytes(r->resolvedAddress)) addresses_.erase(r->resolvedAddress);
        addresses_.erase(r->address);
        platform::log::logDebug(coreLog(), "Device erased [%s]", r->description().c_str());
        devices_.erase(last);
        return;
    }
}

bool LeDeviceManager::isKnownDevice(const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return findDevice(device) != nullptr;
}

std::string LeDeviceManager::getName(const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    LeDevice* r = findDevice(device);
    return r ? r->name : std::string();
}

bool LeDeviceManager::getNameOrigin(const LeDeviceId& device, int32_t& origin) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    LeDevice* r = findDevice(device);
    if (r) origin = r->nameOrigin;
    return r != nullptr;
}

LeDeviceAddress LeDeviceManager::getDeviceAddress(const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    LeDevice* r = findDevice(device);
    if (!r) return {};
    return hasBytes(r->resolvedAddress) ? r->resolvedAddress : r->address;
}

bool LeDeviceManager::getAddress(const LeDeviceId& device, LeDeviceAddress& address) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!findDevice(device)) return false;
    address = getDeviceAddress(device);
    return true;
}

// The lookups of one field share this shape: the field, or its empty value for an unknown device.
#define LE_DEVICE_GETTER(type, name, field)                \
    type LeDeviceManager::name(const LeDeviceId& device) { \
        std::lock_guard<std::recursive_mutex> g(lock_);    \
        LeDevice* r = findDevice(device);                  \
        return r ? r->field : type{};                      \
    }
LE_DEVICE_GETTER(int64_t, getLastConnectionTime, lastConnectionTime)
LE_DEVICE_GETTER(int64_t, getLastConnectionTimestamp, lastConnectionTimestamp)
LE_DEVICE_GETTER(bool, getServiceChangedConfig, serviceChangedConfigured)
LE_DEVICE_GETTER(bool, isLocalCentral, localCentral)
LE_DEVICE_GETTER(bool, isConnecting, connecting)
LE_DEVICE_GETTER(bool, isConnected, connected)
LE_DEVICE_GETTER(bool, isPaired, paired)
LE_DEVICE_GETTER(bool, isDualMode, dualMode)
LE_DEVICE_GETTER(int32_t, lastSeenPosition, lastSeenPosition)
LE_DEVICE_GETTER(int32_t, lastConnectedPosition, lastConnectedPosition)
LE_DEVICE_GETTER(std::string, getHelvarIdentifier, helvarIdentifier)
#undef LE_DEVICE_GETTER

bool LeDeviceManager::hasTag(const LeDeviceId& device, const std::string& tag) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    LeDevice* r = findDevice(device);
    return r && r->tags.count(tag);
}

std::vector<LeDeviceId> LeDeviceManager::devicesWithTag(const std::string& tag) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::vector<LeDeviceId> out;
    for (const auto& [id, r] : devices_)
        if (r->tags.count(tag)) out.push_back(id);
    return out;
}

LeDeviceId LeDeviceManager::getOriginalIdentifier(const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    LeDevice* r = findDevice(device);
    return r && !isNull(r->originalIdentifier) ? r->originalIdentifier : device;
}

LeDeviceId LeDeviceManager::getDeviceForConnectionHandle(uint32_t handle) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = handle ? handles_.find(handle) : handles_.end();
    return it == handles_.end() ? LeDeviceId{} : it->second;
}

bool LeDeviceManager::identifierForHandle(uint32_t handle, LeDeviceId& device) {
    LeDeviceId id = getDeviceForConnectionHandle(handle);
    if (isNull(id)) return false;
    device = id;
    return true;
}

void LeDeviceManager::setHandle(uint32_t handle, const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (handle) handles_[handle] = device;
}

void LeDeviceManager::sessionDetached(uint32_t sessionHandle) {
    std::vector<uint32_t> released;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        for (auto it = handles_.begin(); it != handles_.end();) {
            if (SessionManager::instance()->sessionHandleForExternalHandle(it->first) == sessionHandle) {
                released.push_back(it->first);
                it = handles_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (uint32_t h : released) SessionManager::instance()->releaseExternalHandle(h);
}

LeDeviceId LeDeviceManager::findDeviceByAddress(const std::array<uint8_t, 6>& bytes) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto& [id, r] : devices_)
        if ((r->hasResolvedAddress ? r->resolvedAddress.bytes : r->address.bytes) == bytes) return id;
    return {};
}

LeDeviceId LeDeviceManager::newIdentifier(const LeDeviceAddress& address) {
    LeDeviceId id{};
    // The first candidate comes from the address, so the same address keeps its identifier
    // across restarts; without the key store's derivation key there is no stable candidate and
    // a random one is used.
    bool derive = OI_HasUuidDerivationKey();
    for (;;) {
        if (derive) {
            uint8_t input[7] = {address.type};
            std::copy(address.bytes.begin(), address.bytes.end(), input + 1);
            OI_DeriveUuid(input, sizeof input, id.data());
            derive = false;
        } else {
            const platform::UUID random = platform::UUID::random();
            std::copy(random.bytes().begin(), random.bytes().begin() + 16, id.begin());
        }
        if (!isNull(id) && !devices_.count(id) && !cache_->readDevice(id)) return id;
        platform::log::logDebug(coreLog(), "UUID generation collision - UUID \"%{public}s\" already exists!",
                                idText(id).c_str());
    }
}

LeDeviceId LeDeviceManager::getDeviceForAddress(const LeDeviceAddress& address, bool create,
                                                bool requireProtectedCache) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::string text = leAddressToString(address);
    if (!hasBytes(address) || address.type > 1 || (address.type == 1 && (address.bytes[0] & 0xC0) == 0x80)) {
        platform::log::logError(coreLog(), "Remote Bluetooth address \"%s\" is invalid!", text.c_str());
        return {};
    }
    auto it = addresses_.find(address);
    if (it != addresses_.end()) {
        const LeDeviceId id = it->second;
        platform::log::logDebug(coreLog(), "Already tracking address \"%s\" as device \"%{public}s\"",
                                text.c_str(), idText(id).c_str());
        touchDevice(id);
        return id;
    }
    if (!protectedCacheLoaded_ && requireProtectedCache) {
        platform::log::logDefault(
            coreLog(),
            "Ignoring non-paired device address \"%s\" as the protected cache has not been "
            "loaded",
            text.c_str());
        return {};
    }
    if (std::unique_ptr<LeDevice> stored = cache_->readDeviceByAddress(address)) {
        const LeDeviceId id = stored->identifier;
        platform::log::logDebug(coreLog(), "Address \"%s\" is already associated with device \"%{public}s\"",
                                text.c_str(), idText(id).c_str());
        addDevice(std::move(stored));
        return id;
    }
    if (!create) return {};
    auto record = std::make_unique<LeDevice>();
    record->identifier = newIdentifier(address);
    record->address = address;
    const LeDeviceId id = record->identifier;
    platform::log::logDebug(coreLog(), "Now tracking new address \"%s\" as device \"%{public}s\"",
                            text.c_str(), idText(id).c_str());
    addDevice(std::move(record));
    return id;
}

std::vector<LeDeviceId> LeDeviceManager::getBuiltinServiceDevices() {
    std::vector<LeDeviceId> tagged = devicesWithTag(kBuiltinServicesTag);
    LeSecurityManagerApi* security = leServices().security;
    std::vector<LeDeviceId> out;
    for (const LeDeviceId& id : tagged)
        if (security->isDevicePaired(id)) out.push_back(id);
    return out;
}

std::vector<LeDeviceId> LeDeviceManager::devices() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::vector<LeDeviceId> out;
    for (const auto& entry : devices_) out.push_back(entry.first);
    return out;
}

std::vector<LeDeviceId> LeDeviceManager::recency() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return {recency_.begin(), recency_.end()};
}

bool LeDeviceManager::setName(const LeDeviceId& device, const std::string& name, int32_t origin) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    LeDevice* r = findDevice(device);
    if (!r || !r->setName(name, origin)) return false;
    persistDevice(device);
    return true;
}

void LeDeviceManager::setResolvedAddress(const LeDeviceId& device, const LeDeviceAddress& address) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    LeDevice* r = findDevice(device);
    if (!r) return;
    if (hasBytes(r->resolvedAddress) && !(r->resolvedAddress == r->address))
        addresses_.erase(r->resolvedAddress);
    platform::log::logDebug(coreLog(),
                            "Now using resolved address \"%s\" for resolvable device \"%{public}s\"",
                            leAddressToString(address).c_str(), idText(device).c_str());
    r->resolvedAddress = address;
    r->hasResolvedAddress = true;
    persistDevice(device);
    addresses_[address] = device;
}

// The updates of one flag share this shape: set the field of a known device.
#define LE_DEVICE_SETTER(name, type, field)                            \
    void LeDeviceManager::name(const LeDeviceId& device, type value) { \
        std::lock_guard<std::recursive_mutex> g(lock_);                \
        if (LeDevice* r = findDevice(device)) r->field = value;        \
    }
LE_DEVICE_SETTER(setDualMode, bool, dualMode)
LE_DEVICE_SETTER(setConnecting, bool, connecting)
LE_DEVICE_SETTER(setConnected, bool, connected)
LE_DEVICE_SETTER(setLocalCentral, bool, localCentral)
LE_DEVICE_SETTER(setOriginalIdentifier, const LeDeviceId&, originalIdentifier)
#undef LE_DEVICE_SETTER

void LeDeviceManager::markSeen(const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (LeDevice* r = findDevice(device)) r->lastSeenPosition = ++seenCounter_;
}

void LeDeviceManager::setLastConnectionTime(const LeDeviceId& device, bool connecting) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    LeDevice* r = findDevice(device);
    if (!r) return;
    r->lastConnectedPosition = ++connectedCounter_;
    r->lastConnectionTime = leClockSeconds();
    platform::log::logDefault(coreLog(), "Device \"%{public}s\" set last connected time to %lld",
                              idText(device).c_str(), static_cast<long long>(r->lastConnectionTime));
    if (!connecting) {
        // A 32-bit millisecond count that wraps, as the companion link forms its own time.
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        const uint32_t ms =
            static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>(tv.tv_usec / 1000);
        r->lastConnectionTimestamp = static_cast<int32_t>(ms);
    }
    persistDevice(device);
}

void LeDeviceManager::setServiceChangedConfig(const LeDeviceId& device, bool configured) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    LeDevice* r = findDevice(device);
    if (!r) return;
    r->serviceChangedConfigured = configured;
    persistDevice(device);
}

void LeDeviceManager::setHelvarIdentifier(const LeDeviceId& device, const std::string& identifier) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    LeDevice* r = findDevice(device);
    if (!r) return;
    r->helvarIdentifier = identifier;
    persistDevice(device);
}

bool LeDeviceManager::addTagChanged(const LeDeviceId& device, const std::string& tag) {
    bool changed;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        LeDevice* r = findDevice(device);
        if (!r) return false;
        // Tags are stored joined by ",": a tag holding one, or past the bounds the stored form
        // is read back with, would come back as other tags or not at all.
        if (tag.empty() || tag.find(',') != std::string::npos || tag.size() > kMaxTagLength ||
            (!r->tags.count(tag) && r->tags.size() >= kMaxTags)) {
            platform::log::logError(coreLog(), "Refusing tag of %zu byte(s) for device \"%{public}s\"",
                                    tag.size(), idText(device).c_str());
            return false;
        }
        platform::log::logDefault(coreLog(), "Adding \"%{public}s\" tag to device \"%{public}s\"",
                                  tag.c_str(), idText(device).c_str());
        changed = r->tags.insert(tag).second;
        if (changed) persistDevice(device);
    }
    runTagFollowUp(device, tag, true);
    if (changed) runTagHook(device, tag, true);
    return changed;
}

bool LeDeviceManager::removeTagChanged(const LeDeviceId& device, const std::string& tag) {
    bool changed;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        LeDevice* r = findDevice(device);
        if (!r) return false;
        platform::log::logDefault(coreLog(), "Removing \"%{public}s\" tag from device \"%{public}s\"",
                                  tag.c_str(), idText(device).c_str());
        changed = r->tags.erase(tag) > 0;
        if (changed) persistDevice(device);
    }
    runTagFollowUp(device, tag, false);
    if (changed) runTagHook(device, tag, false);
    return changed;
}

void LeDeviceManager::setTagChangeHook(std::function<void(const LeDeviceId&, const std::string&, bool)> hook) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    tagHook_ = std::move(hook);
}

void LeDeviceManager::runTagHook(const LeDeviceId& device, const std::string& tag, bool added) {
    std::function<void(const LeDeviceId&, const std::string&, bool)> hook;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        hook = tagHook_;
    }
    if (hook) hook(device, tag, added);
}

void LeDeviceManager::clearPairedState(const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    LeDevice* r = findDevice(device);
    if (!r) return;
    r->paired = false;
    r->serviceChangedConfigured = false;
    persistDevice(device);
}

void LeDeviceManager::runTagFollowUp(const LeDeviceId&, const std::string& tag, bool added) {
    // Called without the manager's lock: the helper service link sends from here.
    if (tag == kBuiltinServicesTag) notifyBuiltinServiceDevices(true);
    if (added && tag == kCertixTag) LeHelperServiceClient::instance()->preWarmCertixAccessoryAuth();
}

bool LeDeviceManager::persistDevice(const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    LeDevice* r = findDevice(device);
    if (!r) return false;
    if (isPrivate(r->address) && !hasBytes(r->resolvedAddress)) return false;
    if (!protectedCacheLoaded_ && !r->paired) {
        platform::log::logError(
            coreLog(),
            "Attempting to persist non-paired device \"%{public}s\" before the protected cache "
            "has been loaded",
            idText(device).c_str());
    }
    cache_->writeDevice(*r);
    return true;
}

void LeDeviceManager::loadPairedDevice(const std::map<LeDeviceAddress, LeDeviceId, LeAddressLess>& devices,
                                       bool missingAllowed) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto& [address, id] : devices) {
        const std::string text = leAddressToString(address);
        platform::log::logDefault(
            coreLog(), "Attempting to load paired device \"%{public}s\" (%{private}s) from the device cache",
            idText(id).c_str(), text.c_str());
        std::unique_ptr<LeDevice> record =
            cache_->loadPairedDevice(isNull(id) ? nullptr : &id, address, missingAllowed);
        if (!record) {
            platform::log::logDefault(
                coreLog(), "could not find (%{private}s) in the paired devices database", text.c_str());
            continue;
        }
        const LeDeviceId loaded = record->identifier;
        addDevice(std::move(record));
        platform::log::logDefault(coreLog(),
                                  "Successfully reconciled paired device \"%{public}s\" (%{private}s)",
                                  idText(loaded).c_str(), text.c_str());
    }
}

void LeDeviceManager::removeDuplicatesOf(const LeDeviceId& device, const LeDeviceAddress& address) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    cache_->removeDevicesDuplicatesOf(address, device);
}

bool LeDeviceManager::hasDuplicatePairedDevices(const LeDeviceId& device, const LeDeviceAddress& address) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return cache_->duplicatePairedDevicesForAddress(address, device) > 0;
}

void LeDeviceManager::tryLoadProtectedCache() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    cache_->tryLoadProtectedCache();
}

bool LeDeviceManager::isProtectedCacheLoaded() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return protectedCacheLoaded_;
}

void LeDeviceManager::protectedCacheLoaded(int32_t seenBase, int32_t connectedBase) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    protectedCacheLoaded_ = true;
    seenCounter_ = seenBase;
    connectedCounter_ = connectedBase;
    for (auto& [id, r] : devices_) {
        if (r->lastSeenPosition) r->lastSeenPosition += seenBase;
        if (r->lastConnectedPosition) r->lastConnectedPosition += connectedBase;
    }
}

void LeDeviceManager::pairingCompleted(const LeDeviceId& device, int status) {
    bool builtin, certix, paired;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        LeDevice* r = findDevice(device);
        if (!r) return;
        builtin = r->tags.count(kBuiltinServicesTag) > 0;
        if (status == 0) {
            r->paired = true;
        } else if (!leServices().security->isDevicePaired(device)) {
            // A failed re-pairing of a paired device leaves it paired.
            r->paired = false;
            r->serviceChangedConfigured = false;
        }
        paired = r->paired;
        certix = r->tags.count(kCertixTag) > 0;
        persistDevice(device);
    }
    if (builtin) notifyBuiltinServiceDevices(true);
    submitMetricEvent(MetricEvent::devicePaired(device, status, builtin ? 1 : 0));
    if (paired && certix) {
        platform::log::logDefault(coreLog(), "Starting CERTIX Auth 2.0c with device \"%{public}s\"",
                                  idText(device).c_str());
        LeHelperServiceClient::instance()->connectOnce(device);
        LeHelperServiceClient::instance()->requestCertixAccessoryAuth(device);
    }
}

void LeDeviceManager::deviceUnpaired(const LeDeviceId& device) {
    bool builtin;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        LeDevice* r = findDevice(device);
        if (!r) return;
        builtin = r->tags.count(kBuiltinServicesTag) > 0;
        r->paired = false;
        r->serviceChangedConfigured = false;
        r->helvarIdentifier.clear();
        r->tags.clear();
        if (hasBytes(r->resolvedAddress)) {
            platform::log::logDebug(coreLog(), "Clearing resolved address for device \"%{public}s\"",
                                    idText(device).c_str());
            const LeDeviceAddress old = r->resolvedAddress;
            r->resolvedAddress = {};
            r->hasResolvedAddress = true;
            if (isPrivate(r->address)) {
                cache_->removeDevice(*r);
            } else {
                persistDevice(device);
            }
            if (!(old == r->address)) addresses_.erase(old);
        }
    }
    submitMetricEvent(MetricEvent::deviceUnpaired(device));
    if (builtin) notifyBuiltinServiceDevices(true);
}

void LeDeviceManager::setBuiltinServiceSink(std::function<void(const std::vector<LeDeviceId>&)> sink) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    builtinSink_ = std::move(sink);
}

void LeDeviceManager::notifyBuiltinServiceDevices(bool force) {
    std::vector<LeDeviceId> list = getBuiltinServiceDevices();
    if (!force && list.empty()) return;
    std::function<void(const std::vector<LeDeviceId>&)> sink;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        sink = builtinSink_;
    }
    if (sink) {
        sink(list);
    } else {
        LeHelperServiceClient::instance()->connectAlways(list);
    }
}

void LeDeviceManager::stackDidStart() {
    bool enabled;
    {
        StackLockGuard stack;
        enabled = LE_GAP_IsEnabled();
    }
    if (enabled) notifyBuiltinServiceDevices(false);
}

void LeDeviceManager::statedump() {
    auto g = statedumpLock(lock_, coreLog(), "LE Device Manager");
    if (!g.owns_lock()) return;
    platform::log::logDefault(coreLog(),
                              "statedump: ------------------ LE Device Manager -------------------");
    platform::log::logDefault(coreLog(), "statedump: Devices:");
    for (const auto& [id, r] : devices_)
        platform::log::logDefault(coreLog(), "statedump:    %s \u2192 %s", idText(id).c_str(),
                                  r->description().c_str());
    cache_->printDebug();
}

void installLeDeviceManagerComponent() {
    setManagerHooks(ManagerSlot::LeDeviceManager, {[] {
                                                       LeDeviceManager::instance()->init();
                                                       installLeDeviceManager(LeDeviceManager::instance());
                                                   },
                                                   [] {
                                                       installLeDeviceManager(nullptr);
                                                       LeDeviceManager::instance()->shutdown();
                                                   }});
    setStatedumpFunction(StatedumpSlot::LeDeviceManager, [] { LeDeviceManager::instance()->statedump(); });
}
