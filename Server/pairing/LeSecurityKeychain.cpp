// The LE security manager's keys on disk and the classic keys it derives from them. Every paired
// LE device's keys go to the local keychain; the IRK of a wrist device also goes to the
// synchronised one, shared with the user's other devices. Both are loaded at start-up (local
// first) and the synchronised one again whenever it may have changed. Keychain values are
// outside input: a value is used only when it read and has its type's length, so the stack never
// gets a partial or zero key. Key bytes never reach a log: type and length only.
#include <algorithm>
#include <cstring>
#include <set>

#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/pairing/CloudPairingManager.h"
#include "Server/pairing/KeychainStore.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/pairing/LeSecurityTasks.h"
#include "Server/pairing/SecurityManager.h"
#include "Server/platform/LogCategories.h"
#include "stack/classic/devmgr.h"
#include "stack/le/le_security.h"

namespace {

platform::log::Log* securityLog() {
    return logHandle(LogCategory::Security);
}

using lesecurity::isNullDevice;

LeDeviceId deviceOf(const LeDeviceAddress& address) {
    return LeDeviceManager::instance()->getDeviceForAddress(address, false, true);
}

std::string text(const LeDeviceId& device) {
    return leDeviceIdString(device);
}

const char* plural(size_t n) {
    return n == 1 ? "" : "s";
}

}  // namespace

const int kLeKeyWriteOrder[16] = {0, 1, 2, 3, 4, 12, 10, 15, 5, 6, 7, 8, 9, 13, 14, 16};

uint32_t leKeyLength(int type) {
    switch (type) {
        case kLeKeyRemoteLtk:
        case kLeKeyLocalLtk:
        case kLeKeyRemoteIrk:
        case kLeKeyRemoteCsrk:
        case kLeKeyLocalCsrk:
            return 16;
        case kLeKeyRemoteLtkLength:
        case kLeKeyRemoteLtkType:
        case kLeKeyLocalLtkLength:
        case kLeKeyLocalLtkType:
        case kLeKeyDeriveLinkKey:
        case kLeKeyNoKeysDistributed:
            return 1;
        case kLeKeyRemoteEdiv:
        case kLeKeyLocalEdiv:
            return 2;
        case kLeKeyRemoteRand:
        case kLeKeyLocalRand:
            return 8;
        case kLeKeyRemoteAddress:
            return 7;
        case kLeKeyExtra14:
        case kLeKeyExtra15:
            return 4;
        default:
            return 0;
    }
}

bool leKeyValueFits(int type, size_t length) {
    return length > 0 && length == leKeyLength(type);
}

// ---- Reading ----

LeSecurityManager::KeyCopies LeSecurityManager::readCopies(const LeDeviceAddress& address, int type) {
    KeyCopies c;
    size_t localLength = 0, syncedLength = 0;
    int localStatus = -1, syncedStatus = -1;
    BTKCCopyLEData(address, type, &c.local, &localLength, &localStatus, &c.synced, &syncedLength, &syncedStatus);
    c.syncedReadFailed = syncedStatus != 0;
    auto usable = [&](std::vector<uint8_t>& bytes, size_t length, int status) {
        if (status != 0 || length == 0) {
            bytes.clear();
            return false;
        }
        if (length != bytes.size() || !leKeyValueFits(type, length)) {
            // Dropped before any stack record is filled from it.
            if (!(badLengthLogged_ & (1u << type)))
                platform::log::logError(securityLog(), "Ignoring stored LE key of type %d with length %zu (expected %u)",
                                        type, length, leKeyLength(type));
            badLengthLogged_ |= 1u << type;
            bytes.clear();
            return false;
        }
        return true;
    };
    c.haveLocal = usable(c.local, localLength, localStatus);
    const bool syncedPresent = syncedStatus == 0 && syncedLength > 0;
    c.haveSynced = usable(c.synced, syncedLength, syncedStatus);
    // A synchronised value of the wrong length is still a copy, one that differs from ours.
    if (syncedPresent && !c.haveSynced) c.synced.assign(1, 0);
    return c;
}

void LeSecurityManager::readKeyForDevice(const LeDeviceAddress& address, LeSecurityKeyMap& map, int type,
                                         bool tagged) {
    MutexGuard guard(mutex_);
    platform::log::logDebug(securityLog(), "readKeyForDevice is calling BTKCCopyLEData");
    const KeyCopies c = readCopies(address, type);
    const LeDeviceId device = deviceOf(address);
    if (!c.haveLocal && c.haveSynced) {
        map.set(type, c.synced.data(), static_cast<uint32_t>(c.synced.size()));
        if (!tagged && isPairedLocked(device)) {
            platform::log::logDefault(securityLog(), "writing local data with the synced values");
            writeKeyForDevice(address, device, map, type, false);
        }
        return;
    }
    if (!c.haveLocal) return;
    map.set(type, c.local.data(), static_cast<uint32_t>(c.local.size()));
    // Length and bytes both: a shorter copy that matches our first bytes is still another key.
    const bool differ = c.syncedReadFailed || (!c.synced.empty() && c.synced != c.local);
    if (differ && tagged) {
        platform::log::logDefault(securityLog(), "storing synced data with the local values");
        writeKeyForDevice(address, device, map, type, true);
    }
}

LeSecurityKeyMapHandle LeSecurityManager::readKeysFromKeychain(const LeDeviceAddress& address) {
    MutexGuard guard(mutex_);
    auto map = std::make_shared<LeSecurityKeyMap>();
    platform::log::logDefault(securityLog(), "Loading keys from keychain for device address %{private}s",
                              leAddressToString(address).c_str());
    const LeDeviceId device = deviceOf(address);
    const bool tagged = !isNullDevice(device) && LeDeviceManager::instance()->hasTag(device, kLeWristDeviceTag);
    for (int type : kLeKeyWriteOrder) readKeyForDevice(address, *map, type, type == kLeKeyRemoteIrk ? tagged : false);
    uint8_t raw[7];
    raw[0] = address.type;
    std::copy(address.bytes.begin(), address.bytes.end(), raw + 1);
    map->set(kLeKeyRemoteAddress, raw, sizeof raw);
    return map;
}

// ---- Writing ----

void LeSecurityManager::writeKeyForDevice(const LeDeviceAddress& address, const LeDeviceId& device,
                                          const LeSecurityKeyMap& map, int type, bool alsoSynchronized) {
    MutexGuard guard(mutex_);
    const ByteBuffer value = map.get(type);
    if (value.isNull() || value.length() == 0) return;
    platform::log::logDefault(securityLog(), "writeKeyForDevice is calling BTKCSetLEData sync=0");
    int status = BTKCSetLEData(address, device, type, value.bytes(), value.length(), false);
    if (status != kBTKCSuccess)
        platform::log::logError(securityLog(), "Failed to write LE key of type %d with result %d", type, status);
    if (!alsoSynchronized) return;
    platform::log::logDefault(securityLog(), "writeKeyForDevice is calling BTKCSetLEData sync=1");
    status = BTKCSetLEData(address, device, type, value.bytes(), value.length(), true);
    if (status != kBTKCSuccess)
        platform::log::logError(securityLog(), "Failed to write synced LE key of type %d with result %d", type, status);
}

void LeSecurityManager::writeKeysToDisk(const LeDeviceAddress& address, const LeDeviceId& device,
                                        const LeSecurityKeyMap& map) {
    MutexGuard guard(mutex_);
    const bool tagged = LeDeviceManager::instance()->hasTag(device, kLeWristDeviceTag);
    platform::log::logDefault(securityLog(), "Writing keys to disk for device %{private}s (isWatch=%d)",
                              text(device).c_str(), tagged ? 1 : 0);
    for (int type : kLeKeyWriteOrder)
        writeKeyForDevice(address, device, map, type, type == kLeKeyRemoteIrk ? tagged : false);
}

// ---- Loading ----

void LeSecurityManager::loadDeviceKeys(const LeDeviceAddress& address, const LeDeviceId& recovery) {
    MutexGuard guard(mutex_);
    const LeDeviceId device = deviceOf(address);
    if (isNullDevice(device)) return;
    LeSecurityKeyMapHandle keys = readKeysFromKeychain(address);
    if (isNullDevice(recovery)) {
        platform::log::logDefault(securityLog(), "Writing recovery UUID (%s) to keychain for paired address %{private}s",
                                  text(device).c_str(), leAddressToString(address).c_str());
        lowEnergyQueue().async([this, address, device, keys] { writeKeysToDisk(address, device, *keys); });
    }
    pairedKeys_[device] = keys;
}

void LeSecurityManager::loadLocalKeychain() {
    MutexGuard guard(mutex_);
    LeAddressMap addresses;
    (void)BTKCCopyLocalLEAddresses(addresses);
    platform::log::logDefault(securityLog(), "Found %lu paired LE device%s in local keychain",
                              static_cast<unsigned long>(addresses.size()), plural(addresses.size()));
    LeDeviceManager* devices = LeDeviceManager::instance();
    devices->loadPairedDevice(addresses, false);
    CloudPairingManager::LocallyPaired cloudPaired;
    for (const auto& [address, recovery] : addresses) {
        loadDeviceKeys(address, recovery);
        const LeDeviceId device = deviceOf(address);
        if (isNullDevice(device)) continue;
        std::string cloudIdentifier = devices->getHelvarIdentifier(device);
        if (!cloudIdentifier.empty()) cloudPaired.emplace_back(device, std::move(cloudIdentifier));
    }
    if (cloudPairingEnabled_)
        CloudPairingManager::instance()->registerWithCloudPairedDevices(std::move(cloudPaired));
}

void LeSecurityManager::loadSynchronizedKeychain() {
    MutexGuard guard(mutex_);
    LeAddressMap addresses;
    (void)BTKCCopySyncedLEAddresses(addresses);
    platform::log::logDefault(securityLog(), "Found %lu paired LE device%s in synchronized keychain",
                              static_cast<unsigned long>(addresses.size()), plural(addresses.size()));
    LeDeviceManager* devices = LeDeviceManager::instance();
    devices->loadPairedDevice(addresses, true);
    for (const auto& [address, recovery] : addresses) {
        const LeDeviceId device = deviceOf(address);
        if (isNullDevice(device)) {
            platform::log::logDefault(securityLog(),
                                      "Failed to retrieve UUID for paired address %{private}s, this is a synced key "
                                      "from another device, we dont really care about it on this device.",
                                      leAddressToString(address).c_str());
            continue;
        }
        if (device != recovery) {
            platform::log::logDefault(securityLog(),
                                      "Device \"%{public}s\" (%{private}s) UUID from keychain is different than in "
                                      "local database(\"%{public}s\"). Ignoring keychain copy.",
                                      text(recovery).c_str(), leAddressToString(address).c_str(), text(device).c_str());
            continue;
        }
        loadDeviceKeys(address, recovery);
        if (!isPairedLocked(device)) {
            devices->clearPairedState(device);
            platform::log::logDefault(securityLog(),
                                      "Device \"%{public}s\" (%{private}s) is not really paired, its just a previously "
                                      "paired watch",
                                      text(device).c_str(), leAddressToString(address).c_str());
        }
    }
}

void LeSecurityManager::reloadSynchronizedKeychain() {
    std::vector<std::pair<LeDeviceId, LeSecurityKeyMapHandle>> arrived;
    {
        MutexGuard guard(mutex_);
        std::set<LeDeviceId> before;
        for (const auto& entry : pairedKeys_) before.insert(entry.first);
        loadSynchronizedKeychain();
        for (const auto& [device, keys] : pairedKeys_) {
            if (before.count(device) || !keys || isPairedLocked(device)) continue;
            if (!leKeyValueFits(kLeKeyRemoteIrk, keys->get(kLeKeyRemoteIrk).length())) continue;
            arrived.emplace_back(device, keys);
        }
    }
    // An IRK that came from another device: the controller and the cache resolve its addresses.
    for (const auto& [device, keys] : arrived) {
        const ByteBuffer irk = keys->get(kLeKeyRemoteIrk);
        lesecurity::postIrkListAddition(LeDeviceManager::instance()->getDeviceAddress(device), irk);
        const ByteBuffer remote = keys->get(kLeKeyRemoteAddress);
        if (remote.length() != 7) continue;
        LeDeviceAddress a;
        a.type = remote.byteAt(0);
        remote.copyRange(a.bytes.data(), 1, 6);
        addToResolvingCache(a, irk.bytes());
    }
}

// ---- The wrist-device tag ----

void LeSecurityManager::tagDeviceAsBrevo(const LeDeviceId& device) {
    MutexGuard guard(mutex_);
    platform::log::logDefault(securityLog(), "Device \"%s\" is tagged as a watch", text(device).c_str());
    LeDeviceManager* devices = LeDeviceManager::instance();
    addKeyToSyncedKeychainForDevice(devices->getDeviceAddress(device), kLeKeyRemoteIrk);
    if (crossTransportKeyDerivation_ && devices->hasTag(device, kLeHasDerivedLinkKeyTag))
        devices->removeTag(device, kLeHasDerivedLinkKeyTag);
}

void LeSecurityManager::addKeyToSyncedKeychainForDevice(const LeDeviceAddress& address, int type) {
    MutexGuard guard(mutex_);
    platform::log::logDefault(securityLog(), "Adding keys %d to synced keychain for device \"%{private}s\" tagged as a watch",
                              type, leAddressToString(address).c_str());
    platform::log::logDefault(securityLog(), "addKeyToSyncedKeychainForDevice is calling BTKCCopyLEData");
    std::vector<uint8_t> local, synced;
    size_t localLength = 0, syncedLength = 0;
    int localStatus = -1, syncedStatus = -1;
    BTKCCopyLEData(address, type, &local, &localLength, &localStatus, &synced, &syncedLength, &syncedStatus);
    if (localStatus != 0 || localLength == 0) return;
    platform::log::logDefault(securityLog(), "Found key in local Keychain syncedStatus=%d localLen=%d syncedLen=%d",
                              syncedStatus, static_cast<int>(localLength), static_cast<int>(syncedLength));
    if (!leKeyValueFits(type, localLength) || local.size() != localLength) return;
    const bool syncedMissing = syncedStatus != 0 || syncedLength == 0;
    if (!syncedMissing && synced == local) return;
    const LeDeviceId device = deviceOf(address);
    const int status = BTKCSetLEData(address, device, type, local.data(), local.size(), true);
    if (status != kBTKCSuccess) {
        platform::log::logError(securityLog(), "Failed to add key %d to synced keychain with result %d", type, status);
        return;
    }
    platform::log::logDefault(securityLog(), "Added Key to synced keychain");
}

void LeSecurityManager::untagDeviceAsBrevo(const LeDeviceId& device) {
    MutexGuard guard(mutex_);
    platform::log::logDefault(securityLog(), "Device \"%s\" is untagged as a watch", text(device).c_str());
    LeDeviceManager* devices = LeDeviceManager::instance();
    const LeDeviceAddress address = devices->getDeviceAddress(device);
    removeKeyFromSyncedKeychainForDevice(address, kLeKeyRemoteIrk);
    if (!crossTransportKeyDerivation_) return;
    bool secureConnections;
    {
        StackLockGuard lock;
        secureConnections = OI_DEVMGR_LocalSupportsSecureConnections();
    }
    if (SystemInfo::instance()->isWristDevice() || !secureConnections) return;
    for (const auto& [other, keys] : pairedKeys_) {
        if (!keys || !keys->has(kLeKeyDeriveLinkKey) || !(devices->getDeviceAddress(other) == address)) continue;
        devices->addTag(device, kLeHasDerivedLinkKeyTag);
        break;
    }
}

void LeSecurityManager::removeKeyFromSyncedKeychainForDevice(const LeDeviceAddress& address, int type) {
    MutexGuard guard(mutex_);
    platform::log::logDebug(securityLog(), "removing keys %d from synced keychain for device \"%{private}s\" tagged as a watch",
                            type, leAddressToString(address).c_str());
    platform::log::logDebug(securityLog(), "removeKeyFromSyncedKeychainForDevice is calling BTKCCopyLEData");
    std::vector<uint8_t> synced;
    size_t syncedLength = 0;
    int syncedStatus = -1;
    BTKCCopyLEData(address, type, nullptr, nullptr, nullptr, &synced, &syncedLength, &syncedStatus);
    const LeDeviceId device = deviceOf(address);
    if (syncedStatus != 0 || syncedLength == 0) return;
    platform::log::logDefault(securityLog(), "Found key");
    const int status = BTKCSetLEData(address, device, type, nullptr, 0, true);
    if (status != kBTKCSuccess) {
        platform::log::logError(securityLog(), "Failed to remove key %d from synced keychain with result %d", type, status);
        return;
    }
    platform::log::logDefault(securityLog(), "Moved Key");
    if (isPairedLocked(device)) return;
    if (type == kLeKeyRemoteIrk && started_) {
        lesecurity::postIrkListRemoval(address);
        removeFromResolvingCache(address);
    }
    (void)BTKCDeleteLEData(address);
}

// ---- The cloud account ----

void LeSecurityManager::postSignInStatus(bool signedIn) {
    lowEnergyQueue().async([this, signedIn] { signInStatusChanged(signedIn); });
}

void LeSecurityManager::signInStatusChanged(bool signedIn) {
    platform::log::logDefault(securityLog(), "Helvar sign status=%d", signedIn ? 1 : 0);
    if (!signedIn) return;
    {
        MutexGuard guard(mutex_);
        LeAddressMap addresses;
        (void)BTKCCopyLocalLEAddresses(addresses);
        for (const auto& [address, recovery] : addresses) {
            if (isNullDevice(recovery) || !LeDeviceManager::instance()->hasTag(recovery, kLeWristDeviceTag)) continue;
            LeSecurityKeyMap scratch;
            readKeyForDevice(address, scratch, kLeKeyRemoteIrk, true);
        }
    }
    reloadSynchronizedKeychain();
}

// ---- Derived classic link keys ----

void LeSecurityManager::deriveLinkKeyForDevice(const LeDeviceId& device) {
    MutexGuard guard(mutex_);
    platform::log::logDefault(securityLog(), "Deriving key for device %{private}s", text(device).c_str());
    const LeDeviceAddress address = LeDeviceManager::instance()->getDeviceAddress(device);
    auto it = pairedKeys_.find(device);
    const LeSecurityKeyMap none;
    (void)deriveLinkKey(address, it != pairedKeys_.end() && it->second ? *it->second : none);
}

bool LeSecurityManager::deriveLinkKey(const LeDeviceAddress& address, const LeSecurityKeyMap& keys) {
    MutexGuard guard(mutex_);
    platform::log::logDebug(securityLog(), "Deriving key for device %{private,bluetooth:BD_ADDR}.6P", address.bytes.data());
    LeDeviceManager* devices = LeDeviceManager::instance();
    const LeDeviceId device = lesecurity::deviceOfLink(address);
    if (!isNullDevice(device) && !devices->getHelvarIdentifier(device).empty()) {
        platform::log::logDefault(securityLog(), "LE_Security_DeriveLinkKeyForAddress not applicable for cloud paired devices");
        return false;
    }
    if (!keys.has(kLeKeyDeriveLinkKey) && !(!isNullDevice(device) && devices->hasTag(device, kLeHasTsTag))) {
        platform::log::logDefault(securityLog(),
                                  "Device is neither one of the user's watches nor has the link key bit set: no link "
                                  "key is derived");
        return false;
    }
    LE_SECURITY_KEYS record{};
    fillStackKeys(keys, record);
    OI_UINT8 ltkType = 0;
    std::array<uint8_t, 16> linkKey{};
    OI_STATUS status;
    bool secureConnections;
    {
        StackLockGuard lock;
        status = LE_Security_DeriveLinkKeyForAddress(linkKey.data(), &ltkType, &record);
        secureConnections = OI_DEVMGR_LocalSupportsSecureConnections();
    }
    std::memset(&record, 0, sizeof record);
    if (status != OI_OK || (ltkType != LE_KEY_SC_UNAUTHENTICATED && ltkType != LE_KEY_SC_AUTHENTICATED)) {
        platform::log::logFault(securityLog(),
                                "LE_Security_DeriveLinkKeyForAddress %{private,bluetooth:BD_ADDR}.6P with result "
                                "%{bluetooth:OI_STATUS}u ltkType=%d",
                                address.bytes.data(), status, ltkType);
        return false;
    }
    // The classic key is exactly as strong as the LTK it comes from.
    const LinkKey key(linkKey.data(), ltkType == LE_KEY_SC_AUTHENTICATED ? OI_LINK_KEY_AUTH_P192
                                                                         : OI_LINK_KEY_UNAUTH_P192);
    std::fill(linkKey.begin(), linkKey.end(), 0);
    BD_ADDR bd{};
    std::copy(address.bytes.begin(), address.bytes.end(), bd.addr);
    (void)SecurityManager::instance()->setDerivedLinkKey(bd, key);
    if (crossTransportKeyDerivation_ && !SystemInfo::instance()->isWristDevice() && secureConnections &&
        !isNullDevice(device) && !devices->hasTag(device, kLeWristDeviceTag))
        devices->addTag(device, kLeHasDerivedLinkKeyTag);
    return true;
}

bool LeSecurityManager::hasDeriveBitForAddress(const std::array<uint8_t, 6>& address) {
    MutexGuard guard(mutex_);
    for (const auto& [device, keys] : pairedKeys_) {
        if (!keys || !isPairedLocked(device)) continue;
        const LeDeviceAddress resolved = LeDeviceManager::instance()->getDeviceAddress(device);
        if (std::equal(address.begin(), address.end(), resolved.bytes.begin())) return keys->has(kLeKeyDeriveLinkKey);
    }
    return false;
}
