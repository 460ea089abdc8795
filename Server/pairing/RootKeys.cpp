#include "Server/pairing/RootKeys.h"

#include <algorithm>
#include <mutex>
#include <string>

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

platform::log::Log* securityLog() {
    return logHandle(LogCategory::Security);
}

const char* accountFor(int type) {
    switch (type) {
        case kBTKCRootKeyEncryption: return "EncryptionRoot";
        case kBTKCRootKeyIdentity: return "IdentityRoot";
        case kBTKCRootKeyCloudMaster: return "CloudMasterKey";
        case kBTKCRootKeyCloudPrivate: return "CloudPrivateKey";
        case kBTKCRootKeyCloudPublic: return "CloudPublicKey";
        case kBTKCRootKeyCloudNonce: return "CloudNonce";
        default: return nullptr;
    }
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

// One 16-byte root: the stored one, or a new random one written back. Returns 0, or the
// status that ends readRootKeys.
int loadRoot(int type, const char* generating, std::array<uint8_t, 16>& out) {
    uint32_t length = 0;
    const int status = BTKCGetRootKey(type, out.data(), out.size(), &length);
    if (status == kBTKCStatusUpgradePending) {
        platform::log::logFault(securityLog(), "%s", kUpgradePending);
        return kRootKeysFailed;
    }
    if (status == kBTKCStatusOk && length == out.size()) return 0;
    platform::log::logError(securityLog(), "%s", generating);
    OI_RandomBytes(out.data(), static_cast<OI_UINT16>(out.size()));
    // BTKCSetRootKey logs why a write failed.
    return BTKCSetRootKey(type, out.data(), out.size()) == kBTKCStatusOk ? 0 : kRootKeysFailed;
}

}  // namespace

int BTKCGetRootKey(int type, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
    const char* account = accountFor(type);
    if (!account) return kBTKCStatusBadType;
    const auto secret = platform::keychain::SecItemCopySecret({kGlobalsService, account, kGlobalsAccessGroup}, nullptr);
    if (!secret) return kBTKCStatusNotFound;
    if (length) *length = static_cast<uint32_t>(secret->size());
    if (secret->size() > capacity || (!buffer && !secret->empty())) return kBTKCStatusNotFound;
    std::copy(secret->begin(), secret->end(), buffer);
    return kBTKCStatusOk;
}

int BTKCSetRootKey(int type, const uint8_t* bytes, uint32_t length) {
    const char* account = accountFor(type);
    if (!account) return kBTKCStatusBadType;
    if (!bytes && length) return kBTKCStatusWriteFailed;
    const std::string secret(reinterpret_cast<const char*>(bytes), length);
    platform::Error error;
    if (!platform::keychain::SecItemUpdate({kGlobalsService, account, kGlobalsAccessGroup}, secret, &error)) {
        platform::log::logError(securityLog(), "Could not store global keychain item %{public}s: %{public}s", account,
                                error.description().c_str());
        return kBTKCStatusWriteFailed;
    }
    return kBTKCStatusOk;
}

int readRootKeys() {
    std::lock_guard<std::mutex> reading(state().reading);
    LeRootKeys keys;
    if (int r = loadRoot(kBTKCRootKeyIdentity, "Generating new identity root", keys.identityRoot)) return r;
    if (int r = loadRoot(kBTKCRootKeyEncryption, "Generating new encryption root", keys.encryptionRoot)) return r;

    if (OI_STATUS s = LE_SMP_Crypto_d1(keys.identityRoot.data(), 1, 0, keys.localIrk.data()); s != OI_OK) {
        platform::log::logFault(securityLog(), "Could not generated IRK : %u", static_cast<unsigned>(s));
        return kRootKeysFailed;
    }
    if (OI_STATUS s = LE_SMP_Crypto_d1(keys.identityRoot.data(), 3, 0, keys.dhk.data()); s != OI_OK) {
        platform::log::logFault(securityLog(), "Could not generated DHK : %u", static_cast<unsigned>(s));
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

namespace {

class RootKeysStackListener : public StackEventListener {
  public:
    void stackWillStart() override {
        if (int reason = readRootKeys()) restartWithReason(static_cast<OI_STATUS>(reason));
        const LeRootKeys keys = currentRootKeys();
        StackLockGuard lock;
        if (!LE_GAP_IsEnabled()) return;
        const OI_STATUS s = LE_Security_SetRootKeys(keys.identityRoot.data(), keys.localIrk.data(),
                                                    keys.encryptionRoot.data(), keys.dhk.data());
        if (s != OI_OK)
            platform::log::logFault(securityLog(), "Failed to set root keys with result %{bluetooth:OI_STATUS}u", s);
    }
};

}  // namespace

StackEventListener* rootKeysStackListener() {
    static RootKeysStackListener* listener = new RootKeysStackListener();
    return listener;
}

void installRootKeys() {
    setReadRootKeysHook(readRootKeys);
    StackManager::instance()->addListener(rootKeysStackListener());
}
