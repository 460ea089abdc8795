#include "Server/pairing/LeSecurityManager.h"
#include "Server/pairing/CloudPairingManager.h"

#include <algorithm>
#include <cstring>

#include "Server/core/Managers.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/managers/Device.h"
#include "Server/managers/StackManager.h"
#include "Server/pairing/KeyStore.h"
#include "Server/pairing/RootKeys.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/runtime/crypto.h"

namespace {

platform::log::Log* securityLog() {
    return logHandle(LogCategory::Security);
}

using StackAddress = std::array<OI_UINT8, OI_LE_ADDR_SIZE>;

StackAddress stackAddress(const LeDeviceAddress& a) {
    StackAddress out{};
    out[0] = a.type;
    std::copy(a.bytes.begin(), a.bytes.end(), out.begin() + 1);
    return out;
}

LeDeviceAddress leAddress(const OI_UINT8* address) {
    LeDeviceAddress a;
    if (!address) return a;
    a.type = address[0];
    std::copy(address + 1, address + OI_LE_ADDR_SIZE, a.bytes.begin());
    return a;
}

BD_ADDR bdAddr(const LeDeviceAddress& a) {
    BD_ADDR out{};
    std::copy(a.bytes.begin(), a.bytes.end(), out.addr);
    return out;
}

// The controller's IRK list; no chipset (no controller chosen) has none.
void addToControllerList(const LeDeviceAddress& a, const uint8_t* irk) {
    if (Chipset* chipset = Chipset::instance()) chipset->leAddIrkToList(a.type, bdAddr(a), irk, true);
}

void removeFromControllerList(const LeDeviceAddress& a) {
    if (Chipset* chipset = Chipset::instance()) chipset->leRemoveIrkFromList(a.type, bdAddr(a), true);
}

bool isNullDevice(const LeDeviceId& id) {
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// The manager of a stack callback's context; the task runs the handler on it.
LeSecurityManager* managerOf(void* context) {
    return static_cast<LeSecurityManager*>(context);
}

void postToLe(std::function<void()> block) {
    // A queue that is gone drops the event, as a task that cannot be posted is dropped.
    lowEnergyQueue().async(std::move(block));
}

// ---- Stack callbacks: stack thread, stack lock held; they only copy and post. ----

void ltkRequestCb(const OI_UINT8* address, const OI_UINT8* rand, OI_UINT16 ediv, void* context) {
    const LeDeviceAddress a = leAddress(address);
    std::array<uint8_t, 8> r{};
    if (rand) std::memcpy(r.data(), rand, r.size());
    LeSecurityManager* m = managerOf(context);
    postToLe([m, a, r, ediv] { m->ltkRequested(a, r, ediv); });
}

void keysRequestCb(const OI_UINT8* address, void* context) {
    const LeDeviceAddress a = leAddress(address);
    LeSecurityManager* m = managerOf(context);
    postToLe([m, a] { m->keysRequested(a); });
}

void keyGeneratedCb(const OI_UINT8* address, OI_UINT8 keyType, const OI_BYTE* data, OI_UINT16 length,
                    void* context) {
    const LeDeviceAddress a = leAddress(address);
    const ByteBuffer copy = data ? ByteBuffer::create(data, length) : ByteBuffer();
    LeSecurityManager* m = managerOf(context);
    postToLe([m, a, keyType, copy] { m->keyGenerated(a, keyType, copy); });
}

void securityRequestCb(const OI_UINT8* address, OI_UINT8 mitm, void* context) {
    const LeDeviceAddress a = leAddress(address);
    LeSecurityManager* m = managerOf(context);
    postToLe([m, a, mitm] { m->securityRequested(a, mitm != 0); });
}

void pairingRequestCb(const OI_UINT8* address, void* context) {
    const LeDeviceAddress a = leAddress(address);
    LeSecurityManager* m = managerOf(context);
    postToLe([m, a] { m->pairingRequested(a); });
}

void userRequestCb(const OI_UINT8* address, OI_UINT32 variant, const OI_BYTE* value, void* context) {
    const LeDeviceAddress a = leAddress(address);
    std::array<uint8_t, 16> data{};
    if (value) std::memcpy(data.data(), value, data.size());
    LeSecurityManager* m = managerOf(context);
    postToLe([m, a, variant, data] { m->pairingConfirmationRequested(a, variant, data); });
}

void encryptionStatusChangedCb(OI_HCI_CONNECTION* link, OI_STATUS status, OI_BOOL encrypted, void* context) {
    OI_UINT8 raw[OI_LE_ADDR_SIZE] = {};
    bool isPairing = false;
    if (link && LE_GAP_GetRemoteAddress(link, raw, 0) == OI_OK) isPairing = LE_Security_IsPairingInProgress(raw);
    platform::log::logDefault(securityLog(),
                              "encryptionStatusChangedCb handle:%p status=%{bluetooth:OI_STATUS}u "
                              "address=%{private,bluetooth:BD_ADDR}.6P isPairing=%d",
                              static_cast<void*>(link), status, raw + 1, isPairing ? 1 : 0);
    const LeDeviceAddress a = leAddress(raw);
    const bool on = encrypted != 0;
    LeSecurityManager* m = managerOf(context);
    postToLe([m, a, status, on, isPairing] { m->encryptionChanged(a, status, on, isPairing); });
}

void smpPairingCompleted(const OI_UINT8* address, const OI_UINT8* identity, OI_STATUS status, void* context) {
    platform::log::logDefault(securityLog(),
                              "smpPairingCompleted address=%{private,bluetooth:BD_ADDR}.6P status=%{bluetooth:OI_STATUS}u",
                              address ? address + 1 : nullptr, status);
    const LeDeviceAddress a = leAddress(address);
    // All zero when the stack gives no identity.
    const LeDeviceAddress id = leAddress(identity);
    LeSecurityManager* m = managerOf(context);
    postToLe([m, a, id, status] { m->pairingCompleted(a, id, status, std::string()); });
}

// The dump's text of a value: the bytes for sizes, types, EDIV, Rand, address and flags; only
// the length for key material.
std::string dumpValue(const LeSecurityKeyMap& map, int type, bool secret) {
    const ByteBuffer value = map.get(type);
    if (value.isNull()) return "NULL";
    if (secret) return std::to_string(value.length()) + " bytes";
    return value.toString();
}

void dumpStore(const std::map<LeDeviceId, LeSecurityKeyMapHandle>& store) {
    static const struct {
        const char* format;
        int type;
        bool secret;
    } kRows[] = {
        {"statedump:       Remote LTK:     %s", kLeKeyRemoteLtk, true},
        {"statedump:       Remote LTK len: %s", kLeKeyRemoteLtkLength, false},
        {"statedump:       Remote EDIV:    %s", kLeKeyRemoteEdiv, false},
        {"statedump:       Remote Rand:    %s", kLeKeyRemoteRand, false},
        {"statedump:       Remote CSRK:    %s", kLeKeyRemoteCsrk, true},
        {"statedump:       Remote IRK:     %s", kLeKeyRemoteIrk, true},
        {"statedump:       Remote Address: %s", kLeKeyRemoteAddress, false},
        {"statedump:       Local LTK len:  %s", kLeKeyLocalLtkLength, false},
        {"statedump:       Local LTK:      %s", kLeKeyLocalLtk, true},
        {"statedump:       Local LTK type: %s", kLeKeyLocalLtkType, false},
        {"statedump:       Local EDIV:     %s", kLeKeyLocalEdiv, false},
        {"statedump:       Local Rand:     %s", kLeKeyLocalRand, false},
        {"statedump:       Local CSRK:     %s", kLeKeyLocalCsrk, true},
        {"statedump:       deriveLKLTK:    %s", kLeKeyDeriveLinkKey, false},
    };
    for (const auto& [device, keys] : store) {
        platform::log::logDefault(securityLog(), "statedump:    %s", leDeviceIdString(device).c_str());
        if (!keys) continue;
        for (const auto& row : kRows)
            platform::log::logDefault(securityLog(), row.format, dumpValue(*keys, row.type, row.secret).c_str());
    }
}

}  // namespace

// ---- LeSecurityKeyMap ----

ByteBuffer LeSecurityKeyMap::get(int type) const {
    auto it = keys_.find(type);
    return it == keys_.end() ? ByteBuffer() : it->second;
}

void LeSecurityKeyMap::set(int type, const ByteBuffer& value) {
    if (value.isNull())
        keys_.erase(type);
    else
        keys_[type] = value;
}

// ---- Life cycle ----

LeSecurityManager* LeSecurityManager::instance() {
    static LeSecurityManager* manager = new LeSecurityManager();
    return manager;
}

LeSecurityManager::LeSecurityManager()
    : smpTable_{ltkRequestCb, keysRequestCb, keyGeneratedCb, this},
      pairingTable_{securityRequestCb, pairingRequestCb, userRequestCb, this},
      stateTable_{encryptionStatusChangedCb, smpPairingCompleted, this} {
    DebugSettings* settings = DebugSettings::instance();
    bool value = false;
    if (settings->getBool("LE", "CloudPair", value)) {
        cloudPairingEnabled_ = value;
        if (!value) platform::log::logDefault(securityLog(), "Cloud pairing disabled by defaults write");
    }
    if (settings->getBool("LE", "LESecuredConnectionDebugKeys", value)) {
        debugKeys_ = value;
        if (value) {
            platform::log::logDefault(securityLog(), "Using LE 4.2 Secured Conenctions DEBUG KEYS !!!!!!!!");
            StackLockGuard lock;
            LE_SMP_SetDebugKeys(TRUE);
        }
    }
    StackManager::instance()->addListener(this);
}

LeSecurityManager::~LeSecurityManager() {
    StackManager::instance()->removeListener(this);
}

void LeSecurityManager::registerForKeychainNotifications() {
    MutexGuard guard(mutex_);
    // Every stored pairing is in memory before the stack can ask for a key; without the root
    // keys yet, the first stack start loads them.
    if (OI_HasUuidDerivationKey()) loadKeychainsOnce();
    crossTransportKeyDerivation_ = SystemInfo::instance()->enableCrossTransportKeyDerivation3rdParty();
    StackLockGuard lock;
    LE_Security_SetCrossTransportKeyDerivation(crossTransportKeyDerivation_ ? TRUE : FALSE);
}

void LeSecurityManager::loadKeychainsOnce() {
    MutexGuard guard(mutex_);
    if (keychainsLoaded_) return;
    keychainsLoaded_ = true;
    loadLocalKeychain();
    loadSynchronizedKeychain();
}

int LeSecurityManager::readRootKeys() {
    // RootKeys' read is serialised on its own: the start-up's read and a stack start's may run
    // at once, and two first reads must not each make and store roots.
    const int status = ::readRootKeys();
    if (status != 0) return kRootKeysFailed;
    const LeRootKeys keys = currentRootKeys();
    MutexGuard guard(mutex_);
    identityRoot_ = keys.identityRoot;
    encryptionRoot_ = keys.encryptionRoot;
    localIrk_ = keys.localIrk;
    dhk_ = keys.dhk;
    cloudPublicKey_ = keys.cloudPublicKey;
    cloudPrivateKey_ = keys.cloudPrivateKey;
    cloudNonce_ = keys.cloudNonce;
    return 0;
}

void LeSecurityManager::stackWillStart() {
    const uint8_t defaultInput = SystemInfo::instance()->defaultLeInputCapability();
    if (int reason = readRootKeys()) restartWithReason(static_cast<OI_STATUS>(reason));

    MutexGuard guard(mutex_);
    if (OI_HasUuidDerivationKey()) loadKeychainsOnce();
    StackLockGuard lock;
    // A start without a stop before it: the earlier run's tables go first, or the new
    // registration would fail against them.
    unregisterTables();
    started_ = false;
    if (!LE_GAP_IsEnabled()) return;
    OI_STATUS s = LE_Security_SetRootKeys(identityRoot_.data(), localIrk_.data(), encryptionRoot_.data(), dhk_.data());
    if (s != OI_OK) {
        platform::log::logFault(securityLog(), "Failed to set root keys with result %{bluetooth:OI_STATUS}u", s);
        return;
    }
    std::copy(LE_SMP_GetLocalIrk(), LE_SMP_GetLocalIrk() + 16, localIrk_.begin());

    DebugSettings* settings = DebugSettings::instance();
    int32_t input = defaultInput, output = 32;
    bool flag = false;
    if (settings->getBool("LE", "ForceBoolIOCaps", flag) && flag) {
        input = 2;
        platform::log::logDefault(securityLog(),
                                  "Overriding LE security IO capabilities to YES/NO only - DEPRECATED - please "
                                  "move to modern defaults writes");
    }
    int32_t value = 0;
    if (settings->getInt("LE", "InputCaps", value)) {
        input = value;
        platform::log::logDefault(securityLog(), "Using override value (0x%02x) for LE input capabilities", value);
    }
    if (settings->getInt("LE", "OutputCaps", value)) {
        output = value;
        platform::log::logDefault(securityLog(), "Using override value (0x%02x) for LE output capabilities", value);
    }
    bool secureConnections = true;
    if (settings->getBool("LE", "DisableSSP", flag) && flag) {
        platform::log::logDefault(securityLog(), "LE secured connections disabled by defaults write");
        secureConnections = false;
    }

    s = LE_Security_RegisterSmpCallbacks(&smpTable_, static_cast<OI_UINT8>(input), static_cast<OI_UINT8>(output),
                                         secureConnections ? 1 : 0, 0);
    if (s != OI_OK) {
        platform::log::logFault(securityLog(), "Failed to register security callbacks with result %{bluetooth:OI_STATUS}u",
                                s);
        return;
    }
    smpRegistered_ = true;
    s = LE_Security_RegisterPairingCallbacks(&pairingTable_);
    if (s != OI_OK) {
        platform::log::logFault(securityLog(), "Failed to register pairing callbacks with result %{bluetooth:OI_STATUS}u",
                                s);
        // A half-registered owner would take SMP's events with nobody answering them.
        unregisterTables();
        return;
    }
    pairingRegistered_ = true;
    s = LE_Security_RegisterCallbacks(&stateTable_);
    if (s != OI_OK) {
        platform::log::logFault(securityLog(),
                                "Failed to register state change callbacks with result %{bluetooth:OI_STATUS}u", s);
        unregisterTables();
        return;
    }
    stateRegistered_ = true;
    s = LE_GAP_SetBondable(TRUE);
    if (s != OI_OK) {
        platform::log::logFault(securityLog(), "Failed to set ourselves bondable with result %{bluetooth:OI_STATUS}u", s);
        unregisterTables();
        return;
    }
    lock.unlock();
    started_ = true;
}

void LeSecurityManager::unregisterTables() {
    if (stateRegistered_) LE_Security_UnregisterCallbacks(&stateTable_);
    if (pairingRegistered_) LE_Security_UnregisterPairingCallbacks(&pairingTable_);
    if (smpRegistered_) LE_Security_UnregisterSmpCallbacks(&smpTable_);
    smpRegistered_ = pairingRegistered_ = stateRegistered_ = false;
}

void LeSecurityManager::stackDidStart() {
    // The paired devices are loaded and the controller's address can be read.
    if (cloudPairingEnabled_) cloudPairingStackDidStart();
    clearResolvingCache();
    rebuildOobTable();
    std::vector<std::pair<LeDeviceId, LeSecurityKeyMapHandle>> entries;
    {
        MutexGuard guard(mutex_);
        entries.assign(pairedKeys_.begin(), pairedKeys_.end());
    }
    for (const auto& [device, keys] : entries) {
        if (!keys) continue;
        const ByteBuffer irk = keys->get(kLeKeyRemoteIrk);
        if (irk.isNull() || irk.length() != 16) continue;
        const LeDeviceAddress resolved = LeDeviceManager::instance()->getDeviceAddress(device);
        addToControllerList(resolved, irk.bytes());
        const ByteBuffer identity = keys->get(kLeKeyRemoteAddress);
        if (identity.length() == OI_LE_ADDR_SIZE) addToResolvingCache(leAddress(identity.bytes()), irk.bytes());
    }
    for (const auto& [device, keys] : entries)
        if (keys) (void)deriveLinkKey(LeDeviceManager::instance()->getDeviceAddress(device), *keys);
    {
        MutexGuard guard(mutex_);
        for (LeIrkEntry& e : irkTable_) e = LeIrkEntry{};
        irkTableFullLogged_ = false;
    }
    std::vector<Device*> devices;
    KeyStore::instance()->getPairedDevices(devices);
    for (Device* d : devices) {
        if (!d) continue;
        std::array<uint8_t, 16> irk{};
        const int result = KeyStore::instance()->readQuaspKeys(d, 2, irk.data());
        platform::log::logDefault(securityLog(), "Read IRK for device %{private}s : result %d", d->description().c_str(),
                                  result);
        if (result != 0) continue;
        LeDeviceAddress a;
        std::copy(d->address().addr, d->address().addr + 6, a.bytes.begin());
        setIRKForAddress(a, irk.data());
    }
}

void LeSecurityManager::stackWillStop() {
    MutexGuard guard(mutex_);
    StackLockGuard lock;
    if (!LE_GAP_IsEnabled()) return;
    unregisterTables();
    LE_GAP_SetBondable(FALSE);
    lock.unlock();
    started_ = false;
    inProgressKeys_.clear();
}

bool LeSecurityManager::isStarted() {
    MutexGuard guard(mutex_);
    return started_;
}

void LeSecurityManager::statedump() {
    // A dump must not wait on a holder that may itself wait for the stack lock.
    if (!mutex_.tryLock()) {
        platform::log::logDefault(securityLog(), "statedump: LE Security Manager is busy");
        return;
    }
    platform::log::logDefault(securityLog(), "statedump: ---------------- LE Security Manager ----------------");
    platform::log::logDefault(securityLog(), "statedump: Out-of-band devices:");
    platform::log::logDefault(securityLog(), "statedump: In-progress keys:");
    dumpStore(inProgressKeys_);
    platform::log::logDefault(securityLog(), "statedump: Security keys:");
    dumpStore(pairedKeys_);
    const bool cloud = cloudPairingEnabled_;
    mutex_.unlock();
    if (cloud) CloudPairingManager::instance()->printDebug();
}

// ---- Registration ----

void LeSecurityManager::setPairingAgent(LePairingAgent* agent) {
    MutexGuard guard(mutex_);
    pairingAgent_ = agent;
}

LePairingAgent* LeSecurityManager::pairingAgent() {
    MutexGuard guard(mutex_);
    return pairingAgent_;
}

void LeSecurityManager::addListener(LeSecurityListener* listener) {
    leSecurityListeners().addListener(listener);
}

void LeSecurityManager::removeListener(LeSecurityListener* listener) {
    leSecurityListeners().removeListener(listener);
}

void LeSecurityManager::notifyPairingCompleted(const LeDeviceId& device, int result) {
    leSecurityListeners().notify(
        [&](LeSecurityListener* l) { postToLe([l, device, result] { l->pairingCompleted(device, result); }); });
}

void LeSecurityManager::notifyDeviceUnpaired(const LeDeviceId& device) {
    leSecurityListeners().notify([&](LeSecurityListener* l) { postToLe([l, device] { l->deviceUnpaired(device); }); });
}

void LeSecurityManager::notifyEncryptionChanged(const LeDeviceId& device, bool encrypted) {
    leSecurityListeners().notify(
        [&](LeSecurityListener* l) { postToLe([l, device, encrypted] { l->encryptionChanged(device, encrypted); }); });
}

// ---- Key store ----

bool LeSecurityManager::isPairedLocked(const LeDeviceId& device) {
    auto it = pairedKeys_.find(device);
    if (it == pairedKeys_.end() || !it->second) return false;
    for (int type : {kLeKeyRemoteLtk, kLeKeyRemoteEdiv, kLeKeyRemoteRand, kLeKeyLocalLtk, kLeKeyLocalEdiv, kLeKeyLocalRand}) {
        const ByteBuffer v = it->second->get(type);
        if (!v.isNull() && v.length() > 0) return true;
    }
    return false;
}

bool LeSecurityManager::isDevicePaired(const LeDeviceId& device) {
    MutexGuard guard(mutex_);
    return isPairedLocked(device);
}

bool LeSecurityManager::hasPairedDevices() {
    MutexGuard guard(mutex_);
    for (const auto& entry : pairedKeys_)
        if (isPairedLocked(entry.first)) return true;
    return false;
}

std::vector<LeDeviceId> LeSecurityManager::getPairedDevices() {
    MutexGuard guard(mutex_);
    std::vector<LeDeviceId> out;
    for (const auto& entry : pairedKeys_)
        if (isPairedLocked(entry.first)) out.push_back(entry.first);
    return out;
}

bool LeSecurityManager::hasStoredKeys(const LeDeviceId& device) {
    MutexGuard guard(mutex_);
    auto it = pairedKeys_.find(device);
    return it != pairedKeys_.end() && it->second && !it->second->has(kLeKeyNoKeysDistributed);
}

void LeSecurityManager::getKeysForDevice(const LeDeviceId& device, LE_SECURITY_KEYS& keys) {
    keys = LE_SECURITY_KEYS{};
    MutexGuard guard(mutex_);
    auto it = pairedKeys_.find(device);
    if (it == pairedKeys_.end() || !it->second) {
        platform::log::logDebug(securityLog(), "No security keys found for device \"%s\"", leDeviceIdString(device).c_str());
        return;
    }
    fillStackKeys(*it->second, keys);
}

void LeSecurityManager::fillStackKeys(const LeSecurityKeyMap& map, LE_SECURITY_KEYS& keys) {
    // Each value is copied only up to its field: a malformed stored value cannot overrun it.
    auto copy = [&](int type, void* field, uint32_t size) {
        const ByteBuffer v = map.get(type);
        if (v.isNull()) return false;
        v.copyRange(field, 0, size);
        return true;
    };
    if (copy(kLeKeyLocalLtkLength, &keys.localLtkSize, 1)) {
        keys.presence |= LE_KEYS_LOCAL_LTK;
        if (copy(kLeKeyLocalLtkType, &keys.localLtkType, 1)) copy(kLeKeyLocalLtk, keys.localLtk, 16);
    }
    uint8_t ediv[2] = {};
    if (copy(kLeKeyLocalEdiv, ediv, 2)) {
        keys.localEdiv = static_cast<OI_UINT16>(ediv[0] | (ediv[1] << 8));
        keys.presence |= LE_KEYS_LOCAL_EDIV;
    }
    if (copy(kLeKeyLocalRand, keys.localRand, 8)) keys.presence |= LE_KEYS_LOCAL_RAND;
    if (copy(kLeKeyRemoteLtk, keys.peerLtk, 16)) {
        copy(kLeKeyRemoteLtkLength, &keys.peerLtkSize, 1);
        copy(kLeKeyRemoteLtkType, &keys.peerLtkType, 1);
        keys.presence |= LE_KEYS_PEER_LTK;
    }
    if (copy(kLeKeyRemoteEdiv, ediv, 2)) {
        keys.peerEdiv = static_cast<OI_UINT16>(ediv[0] | (ediv[1] << 8));
        keys.presence |= LE_KEYS_PEER_EDIV;
    }
    if (copy(kLeKeyRemoteRand, keys.peerRand, 8)) keys.presence |= LE_KEYS_PEER_RAND;
    if (copy(kLeKeyRemoteIrk, keys.peerIrk, 16)) keys.presence |= LE_KEYS_IRK;
    if (copy(kLeKeyRemoteAddress, keys.peerIdentityAddress, OI_LE_ADDR_SIZE)) keys.presence |= LE_KEYS_IDENTITY;
    if (copy(kLeKeyDeriveLinkKey, &keys.deriveLKLTK, 1)) keys.presence |= LE_KEYS_DERIVE;
}

LeSecurityKeyMapHandle LeSecurityManager::pairedKeys(const LeDeviceId& device) {
    MutexGuard guard(mutex_);
    auto it = pairedKeys_.find(device);
    return it == pairedKeys_.end() ? nullptr : it->second;
}

void LeSecurityManager::setPairedKeys(const LeDeviceId& device, LeSecurityKeyMapHandle keys) {
    MutexGuard guard(mutex_);
    if (keys)
        pairedKeys_[device] = std::move(keys);
    else
        pairedKeys_.erase(device);
}

LeSecurityKeyMapHandle LeSecurityManager::inProgressKeys(const LeDeviceId& device) {
    MutexGuard guard(mutex_);
    auto it = inProgressKeys_.find(device);
    return it == inProgressKeys_.end() ? nullptr : it->second;
}

void LeSecurityManager::setInProgressKeys(const LeDeviceId& device, LeSecurityKeyMapHandle keys) {
    MutexGuard guard(mutex_);
    if (keys)
        inProgressKeys_[device] = std::move(keys);
    else
        inProgressKeys_.erase(device);
}

// ---- Accessory IRKs and address resolution ----

void LeSecurityManager::setIRKForAddress(const LeDeviceAddress& address, const uint8_t irk[16]) {
    if (!irk) return;
    // The table changes under the mutex; the cache and the controller list are told after it
    // is released, so that neither the stack nor a vendor command runs under it.
    bool replaced = false;
    std::array<uint8_t, 16> stored{};
    std::copy(irk, irk + 16, stored.begin());
    {
        MutexGuard guard(mutex_);
        LeIrkEntry* entry = nullptr;
        for (LeIrkEntry& e : irkTable_) {
            if (!e.valid || !(e.address == address)) continue;
            if (e.irk == stored) return;
            entry = &e;
            replaced = true;
            break;
        }
        if (!entry) {
            for (LeIrkEntry& e : irkTable_) {
                if (e.valid) continue;
                entry = &e;
                break;
            }
        }
        if (!entry) {
            // No entry is replaced; once is enough to say why an accessory stays unresolved.
            if (!irkTableFullLogged_)
                platform::log::logError(securityLog(),
                                        "IRK table is full (%zu entries): not storing IRK for "
                                        "%{private,bluetooth:BD_ADDR}.6P",
                                        irkTable_.size(), address.bytes.data());
            irkTableFullLogged_ = true;
            return;
        }
        entry->address = address;
        entry->irk = stored;
        entry->valid = 1;
    }
    if (replaced) {
        removeFromResolvingCache(address);
        removeFromControllerList(address);
    }
    addToResolvingCache(address, stored.data());
    addToControllerList(address, stored.data());
}

void LeSecurityManager::removeIRKForAddress(const LeDeviceAddress& address) {
    {
        MutexGuard guard(mutex_);
        auto it = std::find_if(irkTable_.begin(), irkTable_.end(),
                               [&](const LeIrkEntry& e) { return e.valid && e.address == address; });
        if (it == irkTable_.end()) return;
        it->valid = 0;
        irkTableFullLogged_ = false;
    }
    removeFromResolvingCache(address);
    removeFromControllerList(address);
}

bool LeSecurityManager::getIRKForAddress(const LeDeviceAddress* address, uint8_t* irk) {
    if (!address || !irk) return false;
    MutexGuard guard(mutex_);
    for (const LeIrkEntry& e : irkTable_) {
        if (!e.valid || !(e.address == *address)) continue;
        std::copy(e.irk.begin(), e.irk.end(), irk);
        return true;
    }
    return false;
}

bool LeSecurityManager::addToResolvingCache(const LeDeviceAddress& address, const uint8_t irk[16]) {
    const LeDeviceId device = LeDeviceManager::instance()->getDeviceForAddress(address, false, true);
    const bool known = !isNullDevice(device);
    platform::log::logDefault(securityLog(), "Adding \"%{private,bluetooth:BD_ADDR}.6P\" (%s) to the cache.",
                              address.bytes.data(), known ? leDeviceIdString(device).c_str() : "NONE");
    const bool okToRePair = known && !isDevicePaired(device);
    const StackAddress raw = stackAddress(address);
    OI_STATUS status;
    {
        StackLockGuard lock;
        status = LE_Security_AddToResolvingList(raw.data(), irk, okToRePair ? TRUE : FALSE);
    }
    platform::log::logDefault(securityLog(),
                              "Added \"%{private,bluetooth:BD_ADDR}.6P\" to the cache (okToRePair=%d) with result "
                              "%{bluetooth:OI_STATUS}u",
                              address.bytes.data(), okToRePair ? 1 : 0, status);
    return status == OI_OK;
}

bool LeSecurityManager::removeFromResolvingCache(const LeDeviceAddress& address) {
    platform::log::logDefault(securityLog(), "Removing \"%{private,bluetooth:BD_ADDR}.6P\" from the cache.",
                              address.bytes.data());
    const StackAddress raw = stackAddress(address);
    OI_STATUS status;
    {
        StackLockGuard lock;
        status = LE_Security_RemoveFromResolvingList(raw.data());
    }
    platform::log::logDefault(securityLog(), "Removed \"%{private,bluetooth:BD_ADDR}.6P\" from the cache.",
                              address.bytes.data());
    return status == OI_OK;
}

void LeSecurityManager::clearResolvingCache() {
    platform::log::logDefault(securityLog(), "Clearing address resolving cache");
    StackLockGuard lock;
    LE_Security_ClearResolvingList();
}

// ---- Root keys ----

std::array<uint8_t, 16> LeSecurityManager::localIrk() {
    MutexGuard guard(mutex_);
    return localIrk_;
}

std::array<uint8_t, 16> LeSecurityManager::dhk() {
    MutexGuard guard(mutex_);
    return dhk_;
}

bool LeSecurityManager::crossTransportKeyDerivation() {
    MutexGuard guard(mutex_);
    return crossTransportKeyDerivation_;
}

// ---- Installation ----

void installLeSecurityManagerComponent() {
    LeSecurityManager* manager = LeSecurityManager::instance();
    setReadRootKeysHook([manager] { return manager->readRootKeys(); });
    setManagerHooks(ManagerSlot::LeSecurityNotifications,
                    {[manager] { manager->registerForKeychainNotifications(); }, [] {}});
    // The application manager answers pairing requests for the apps.
    manager->setPairingAgent(AppManager::instance());
    installLeSecurityManager(manager);
    LeDeviceManager::instance()->setTagChangeHook([manager](const LeDeviceId& device, const std::string& tag, bool added) {
        if (tag != kLeWristDeviceTag) return;
        if (added)
            manager->tagDeviceAsBrevo(device);
        else
            manager->untagDeviceAsBrevo(device);
    });
    setStatedumpFunction(StatedumpSlot::LeSecurityManager, [manager] { manager->statedump(); });
}
