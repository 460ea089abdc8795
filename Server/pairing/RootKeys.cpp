#include "Server/pairing/RootKeys.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/Managers.h"
#include "Server/managers/StackEventListener.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "platform/keychain/Keychain.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/runtime/crypto.h"
#include "stack/runtime/osport.h"

namespace {

constexpr int kRootKeysFailed = 130;
constexpr const char* kGlobalsService = "com.zelko.tethrad.globals";
constexpr const char* kGlobalsAccessGroup = "com.zelko.tethrad";
constexpr const char* kUpgradePending = "still getting errSecUpgradePending when calling readRootKeys";
constexpr const char* kUpgradePendingPublic = "still getting errSecUpgradePending when calling read cloudPublicKey";
constexpr const char* kUpgradePendingNonce = "still getting errSecUpgradePending when calling cloudNonce";

platform::log::Log* securityLog() {
    return logHandle(LogCategory::Security);
}

// The accounts of the earlier layout, whose items held the raw bytes.
const char* oldAccountFor(int type) {
    switch (type) {
        case kBTKCRootKeyEncryption:
            return "EncryptionRoot";
        case kBTKCRootKeyIdentity:
            return "IdentityRoot";
        case kBTKCRootKeyCloudMaster:
            return "CloudMasterKey";
        case kBTKCRootKeyCloudPrivate:
            return "CloudPrivateKey";
        case kBTKCRootKeyCloudPublic:
            return "CloudPublicKey";
        case kBTKCRootKeyCloudNonce:
            return "CloudNonce";
        default:
            return nullptr;
    }
}

// Moves a root of the earlier layout into the global item, handing back its bytes.
// kBTKCStatusNotFound when there is none. While the old item is there its value is the root,
// so a move that cannot be stored still answers 0 with the old bytes (and is tried again on
// the next read): a new root would orphan everything derived from the old one.
int migrateOldRoot(int type, std::string& bytes) {
    namespace keychain = platform::keychain;
    const keychain::Query old{kGlobalsService, std::string(oldAccountFor(type)), kGlobalsAccessGroup, false};
    std::vector<keychain::FoundItem> found;
    const int status = keychain::copyMatching(old, true, 1, found);
    if (status == keychain::kStatusItemNotFound) return kBTKCStatusNotFound;
    if (status != keychain::kStatusSuccess) {
        // Left in place: an item that cannot be read now might be later.
        platform::log::logError(securityLog(),
                                "Could not read the earlier root item %{public}s with result %d",
                                oldAccountFor(type), status);
        return status;
    }
    bytes = *found.front().secret;
    const int stored = BTKCSetGlobalData(type, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::string check(bytes.size(), '\0');
    size_t length = 0;
    // Only a new item that reads back the same value lets the old one go.
    if (stored == kBTKCStatusOk &&
        BTKCCopyGlobalData(type, reinterpret_cast<uint8_t*>(check.data()), check.size(), &length) ==
            kBTKCStatusOk &&
        length == bytes.size() && check == bytes) {
        keychain::deleteItems(old);
        platform::log::logDefault(securityLog(), "Moved root item %{public}s to %{public}s",
                                  oldAccountFor(type), BTKCGlobalAccount(type));
    } else {
        platform::log::logError(securityLog(),
                                "Could not move the earlier root item %{public}s with result %d",
                                oldAccountFor(type), stored);
    }
    return kBTKCStatusOk;
}

struct RootKeysState {
    std::mutex mutex;
    LeRootKeys keys;
    // Held through a whole read: the session manager's start and a stack start may read at
    // once, and two first reads must not each make and store roots of their own.
    std::mutex reading;
};

RootKeysState& state() {
    static RootKeysState s;
    return s;
}

// Reads one stored key of exactly its length: 1 read, 0 missing or malformed (to be made anew),
// -1 when the keychain's pending upgrade ends readRootKeys (logged).
template <size_t N>
int readStored(int type, const char* upgradePending, std::array<uint8_t, N>& out) {
    uint32_t length = 0;
    const int status = BTKCGetRootKey(type, out.data(), out.size(), &length);
    if (status == kBTKCStatusUpgradePending) {
        platform::log::logFault(securityLog(), "%s", upgradePending);
        return -1;
    }
    return status == kBTKCStatusOk && length == out.size() ? 1 : 0;
}

// One 16-byte value: the stored one, or a new random one written back. Returns 0, or the
// status that ends readRootKeys.
int loadRoot(int type, const char* generating, std::array<uint8_t, 16>& out,
             const char* upgradePending = kUpgradePending) {
    const int read = readStored(type, upgradePending, out);
    if (read < 0) return kRootKeysFailed;
    if (read > 0) return 0;
    platform::log::logError(securityLog(), "%s", generating);
    OI_RandomBytes(out.data(), static_cast<OI_UINT16>(out.size()));
    // BTKCSetRootKey logs why a write failed.
    return BTKCSetRootKey(type, out.data(), out.size()) == kBTKCStatusOk ? 0 : kRootKeysFailed;
}

}  // namespace

int BTKCGetRootKey(int type, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
    if (!BTKCGlobalAccount(type)) return kBTKCStatusBadType;
    size_t stored = 0;
    int status = BTKCCopyGlobalData(type, buffer, capacity, &stored);
    if (status == kBTKCStatusNotFound) {
        std::string old;
        const int moved = migrateOldRoot(type, old);
        if (moved == kBTKCStatusNotFound) return status;
        if (moved != kBTKCStatusOk) return moved;
        stored = old.size();
        status = old.size() > capacity || (!buffer && !old.empty()) ? int(kBTKCBufferTooSmall)
                                                                    : int(kBTKCStatusOk);
        if (status == kBTKCStatusOk) std::copy(old.begin(), old.end(), buffer);
    }
    if (length && (status == kBTKCStatusOk || status == kBTKCBufferTooSmall))
        *length = static_cast<uint32_t>(stored);
    return status;
}

int BTKCSetRootKey(int type, const uint8_t* bytes, uint32_t length) {
    if (!BTKCGlobalAccount(type)) return kBTKCStatusBadType;
    const int status = BTKCSetGlobalData(type, bytes, length);
    if (status != kBTKCStatusOk)
        platform::log::logError(securityLog(),
                                "Could not store global keychain item %{public}s with result %d",
                                BTKCGlobalAccount(type), status);
    return status;
}

int readRootKeys() {
    std::lock_guard<std::mutex> reading(state().reading);
    LeRootKeys keys;
    if (int r = loadRoot(kBTKCRootKeyIdentity, "Generating new identity root", keys.identityRoot)) return r;
    if (int r = loadRoot(kBTKCRootKeyEncryption, "Generating new encryption root", keys.encryptionRoot))
        return r;
    // The cloud pair: the public half is only trusted beside its own private half, so a missing
    // or malformed half makes both anew.
    int read = readStored(kBTKCRootKeyCloudPrivate, kUpgradePending, keys.cloudPrivateKey);
    if (read > 0) read = readStored(kBTKCRootKeyCloudPublic, kUpgradePendingPublic, keys.cloudPublicKey);
    if (read < 0) return kRootKeysFailed;
    if (read == 0) {
        platform::log::logError(securityLog(), "Generating new Cloud Private and Cloud Public key");
        if (LE_SMP_Crypto_GenerateP256KeyPair(keys.cloudPublicKey.data(), keys.cloudPrivateKey.data()) != OI_OK)
            return kRootKeysFailed;
        if (BTKCSetRootKey(kBTKCRootKeyCloudPrivate, keys.cloudPrivateKey.data(), keys.cloudPrivateKey.size()) !=
                kBTKCStatusOk ||
            BTKCSetRootKey(kBTKCRootKeyCloudPublic, keys.cloudPublicKey.data(), keys.cloudPublicKey.size()) !=
                kBTKCStatusOk)
            return kRootKeysFailed;
    }
    if (int r = loadRoot(kBTKCRootKeyCloudNonce, "Generating new Cloud Nonce", keys.cloudNonce, kUpgradePendingNonce))
        return r;

    if (OI_STATUS s = LE_SMP_Crypto_d1(keys.identityRoot.data(), 1, 0, keys.localIrk.data()); s != OI_OK) {
        platform::log::logFault(securityLog(), "Could not generated IRK : %{bluetooth:OI_STATUS}u", s);
        return kRootKeysFailed;
    }
    if (OI_STATUS s = LE_SMP_Crypto_d1(keys.identityRoot.data(), 3, 0, keys.dhk.data()); s != OI_OK) {
        platform::log::logFault(securityLog(), "Could not generated DHK : %{bluetooth:OI_STATUS}u", s);
        return kRootKeysFailed;
    }
    OI_SetUuidDerivationKey(keys.identityRoot.data(), keys.encryptionRoot.data());
    keys.loaded = true;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().keys = keys;
    }
    platform::log::logDefault(securityLog(), "Root keys loaded");
    return 0;
}

LeRootKeys currentRootKeys() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().keys;
}

