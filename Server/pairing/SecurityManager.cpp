#include "Server/pairing/SecurityManager.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Server/core/ClassicServices.h"
#include "Server/core/Managers.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/platform/Fatal.h"
#include "Server/pairing/KeychainStore.h"
#include "Server/pairing/PairingEvents.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceDefaultsDatabase.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/DiscoveryManager.h"
#include "Server/managers/LocalDevice.h"
#include "Server/managers/StackManager.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/pairing/PairingManager.h"
#include "Server/pairing/QuaspPairingManager.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "stack/classic/devmgr.h"
#include "stack/runtime/osport.h"

namespace {

platform::log::Log* slog() {
    return logHandle(LogCategory::Security);
}

std::string named(Device* device) {
    return device ? device->description() : std::string("NULL");
}

bool isAuthenticatedType(uint8_t type) {
    return type == OI_LINK_KEY_AUTH_P192 || type == OI_LINK_KEY_AUTH_P256;
}

bool isUnauthenticatedType(uint8_t type) {
    return type == OI_LINK_KEY_UNAUTH_P192 || type == OI_LINK_KEY_UNAUTH_P256;
}

SecurityManager* g_manager = nullptr;

// The stack's slots; each reaches the one manager the daemon installed.
SecurityManager* sm() {
    return g_manager ? g_manager : SecurityManager::instance();
}
void eseSspStarted(const BD_ADDR* a) {
    sm()->sspStarted(*a);
}
void esePairingComplete(const BD_ADDR* a, OI_STATUS s) {
    sm()->pairingComplete(*a, s);
}
void eseIoCapabilityResponse(const BD_ADDR*, OI_UINT8, OI_UINT8) {}
void eseIoCapabilityRequest(const BD_ADDR* a) {
    sm()->ioCapabilityRequest(*a);
}
OI_BOOL eseGetLinkKey(const BD_ADDR* a, OI_LINK_KEY_INFO* info) {
    return sm()->linkKeyRequest(*a, info) ? TRUE : FALSE;
}
void eseLinkKeyNotification(const BD_ADDR* a, const OI_UINT8* key, OI_UINT32 type, OI_BOOL) {
    sm()->linkKeyNotification(*a, key, type);
}
void esePinCodeRequest(const BD_ADDR* a) {
    sm()->pinCodeRequest(*a);
}
void eseUserConfirmationRequest(const BD_ADDR* a, OI_UINT32 value, OI_BOOL numericComparison) {
    sm()->userConfirmationRequest(*a, value, numericComparison != FALSE);
}
void esePasskeyRequest(const BD_ADDR* a) {
    sm()->passkeyRequest(*a);
}
void eseKeypressNotification(const BD_ADDR* a, OI_UINT8 type) {
    sm()->keypressNotification(*a, type);
}
void esePasskeyNotification(const BD_ADDR* a, OI_UINT32 passkey) {
    sm()->passkeyNotification(*a, passkey);
}
void eseRemoteOobDataRequest(const BD_ADDR* a) {
    sm()->remoteOobDataRequest(*a);
}
void eseDisconnected(const BD_ADDR* a) {
    sm()->aclDisconnected(*a);
}
void eseEncryptionKeyRefresh(OI_STATUS s, const BD_ADDR* a) {
    sm()->encryptionKeyRefresh(s, *a);
}
OI_UINT32 dbDefaultLevel(void) {
    // Above 2 would make the stack ask for man-in-the-middle protection on every pairing.
    return 2;
}
OI_UINT32 dbSecurityLevel(OI_UINT32 high, OI_UINT32 low, const BD_ADDR* a) {
    return sm()->securityLevel(high, low, a);
}

const OI_SECMGR_ESE_CALLBACKS kEse = {
    eseSspStarted,          esePairingComplete,    eseIoCapabilityResponse, eseIoCapabilityRequest,
    eseGetLinkKey,          eseLinkKeyNotification, esePinCodeRequest,       eseUserConfirmationRequest,
    esePasskeyRequest,      eseKeypressNotification, esePasskeyNotification, eseRemoteOobDataRequest,
    eseDisconnected,        eseEncryptionKeyRefresh,
};
const OI_SECMGR_SECURITY_DB kDb = {dbDefaultLevel, dbSecurityLevel};

}  // namespace

SecurityManager* SecurityManager::instance() {
    static SecurityManager* manager = new SecurityManager();
    return manager;
}

SecurityManager::SecurityManager(SecurityManagerOptions options)
    : options_(options),
      keyStore_(options.keyStore ? options.keyStore : KeyStore::instance()),
      systemInfo_(options.systemInfo ? options.systemInfo : SystemInfo::instance()) {
    g_manager = this;
}

SecurityManager::~SecurityManager() {
    if (g_manager == this) g_manager = nullptr;
}

void SecurityManager::init() {
    if (options_.registerWithSystem) StackManager::instance()->addListener(this);
    crossTransportKeyDerivation_ = systemInfo_->enableCrossTransportKeyDerivation3rdParty();
}

void SecurityManager::shutdown() {
    if (options_.registerWithSystem) StackManager::instance()->removeListener(this);
}

void SecurityManager::stackDidStart() {
    MutexGuard g(lock_);
    if (stackStarted_) return;
    stackStarted_ = true;
    BD_ADDR local{};
    if (options_.registerWithSystem) StackManager::instance()->getLocalAddress(local);
    localAddress_ = local;
    pairedDevices_.clear();
    std::vector<Device*> stored;
    keyStore_->getPairedDevices(stored);
    for (Device* d : stored) {
        LinkKey key;
        if (!d || keyStore_->readLinkKey(localAddress_, d, key) != kKeyStoreSuccess) continue;
        if (!inList(pairedDevices_, d)) pairedDevices_.push_back(d);
        linkKeys_[d] = key;
        if (options_.registerWithSystem) DeviceDefaultsDatabase::instance()->lookup(d);
    }
    ioCapability_ = 1;
}

void SecurityManager::stackWillStop() {
    MutexGuard g(lock_);
    stackStarted_ = false;
}

bool SecurityManager::inList(const std::vector<Device*>& list, Device* device) const {
    return std::find(list.begin(), list.end(), device) != list.end();
}

int SecurityManager::getLinkKey(Device* device, LinkKey& key) {
    MutexGuard g(lock_);
    if (!device || !inList(pairedDevices_, device)) return kSecurityNoLinkKey;
    auto it = linkKeys_.find(device);
    if (it == linkKeys_.end()) return kSecurityNoLinkKey;
    key = it->second;
    return 0;
}

int SecurityManager::setLinkKey(Device* device, const LinkKey& key) {
    if (!device) return kKeyStoreNoKey;
    {
        MutexGuard g(lock_);
        int r = keyStore_->writeLinkKey(localAddress_, device, key);
        if (r != kKeyStoreSuccess) return r;
        linkKeys_[device] = key;
        if (!inList(pairedDevices_, device)) pairedDevices_.push_back(device);
    }
    // The listeners are read when the task runs: one removed meanwhile (its manager shut down)
    // is not called any more.
    auto notify = [this, device, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        for (SecurityEventListener* l : listenersCopy()) l->devicePaired(device);
    };
    if (!rootQueue().async(notify)) notify();
    return 0;
}

int SecurityManager::deleteLinkKey(Device* device) {
    {
        MutexGuard g(lock_);
        int r = keyStore_->deleteLinkKey(localAddress_, device);
        // Nothing stored (a Quasp pairing whose key was never written, or its item gone with
        // the Quasp keys) is already the state asked for: the lists must still forget it.
        if (r == kBTKCNoItem) r = kKeyStoreSuccess;
        if (r != kKeyStoreSuccess) {
            platform::log::logFault(slog(), "Failed to delete linkey for device %{private}s with error %d",
                                    named(device).c_str(), r);
            return r;
        }
        pairedDevices_.erase(std::remove(pairedDevices_.begin(), pairedDevices_.end(), device), pairedDevices_.end());
        linkKeys_.erase(device);
        quaspPairedDevices_.erase(std::remove(quaspPairedDevices_.begin(), quaspPairedDevices_.end(), device),
                                  quaspPairedDevices_.end());
    }
    if (options_.registerWithSystem) QuaspPairingManager::instance()->removeDevice(device);
    for (SecurityEventListener* l : listenersCopy()) l->deviceUnpaired(device);
    return 0;
}

int SecurityManager::getDerivedLinkKey(Device* device, LinkKey& key) {
    MutexGuard g(lock_);
    if (!device || !inList(derivedKeyDevices_, device)) return kSecurityNoLinkKey;
    key = derivedLinkKeys_[device];
    return 0;
}

int SecurityManager::setDerivedLinkKey(const BD_ADDR& address, const LinkKey& key) {
    platform::log::logDefault(slog(), "Setting derived key for device %{private,bluetooth:BD_ADDR}.6P", address.addr);
    Device* device = DeviceManager::instance()->getDevice(address, true);
    if (!device) return 0;
    MutexGuard g(lock_);
    // Derived keys live only here: the LE security manager derives them again at every start,
    // and one in the key store would outlive the LE pairing it comes from.
    if (!inList(derivedKeyDevices_, device)) derivedKeyDevices_.push_back(device);
    derivedLinkKeys_[device] = key;
    if (inList(pairedDevices_, device) && (derivedKeysSupersedeLocked() || storedKeyIsLocked(device, key)))
        forgetStoredKeyLocked(device, "setDerivedLinkKey");
    return 0;
}

int SecurityManager::removeDerivedLinkKey(const BD_ADDR& address) {
    Device* device = DeviceManager::instance()->getDevice(address, false);
    if (!device) return 0;
    MutexGuard g(lock_);
    // A key store item holding the derived key itself was written by an earlier version of this
    // manager as if it were a classic pairing: it goes with the derived key.
    auto derived = derivedLinkKeys_.find(device);
    if (derived != derivedLinkKeys_.end() && inList(pairedDevices_, device) && storedKeyIsLocked(device, derived->second))
        forgetStoredKeyLocked(device, "removeDerivedLinkKey");
    derivedLinkKeys_.erase(device);
    derivedKeyDevices_.erase(std::remove(derivedKeyDevices_.begin(), derivedKeyDevices_.end(), device),
                             derivedKeyDevices_.end());
    return 0;
}

bool SecurityManager::storedKeyIsLocked(Device* device, const LinkKey& key) {
    auto it = linkKeys_.find(device);
    return it != linkKeys_.end() && it->second.bytes == key.bytes;
}

void SecurityManager::forgetStoredKeyLocked(Device* device, const char* caller) {
    int r = keyStore_->deleteLinkKey(localAddress_, device);
    if (r != kKeyStoreSuccess && r != kBTKCNoItem)
        platform::log::logFault(slog(), "%{public}s: Failed to delete linkey for device %{private}s with error %d", caller,
                                named(device).c_str(), r);
    pairedDevices_.erase(std::remove(pairedDevices_.begin(), pairedDevices_.end(), device), pairedDevices_.end());
    linkKeys_.erase(device);
}

bool SecurityManager::derivedKeysSupersedeLocked() {
    return !systemInfo_->isWristDevice() && crossTransportKeyDerivation_;
}

namespace {

// Whether the device's LE twin is one of the user's wrist devices, whose derived key is no
// pairing of its own. Asked of the LE device manager, never under the security manager's lock.
bool hasWristDeviceTwin(Device* device) {
    std::array<uint8_t, 6> address{};
    std::copy(device->address().addr, device->address().addr + 6, address.begin());
    LeDeviceManager* le = LeDeviceManager::instance();
    const LeDeviceId twin = le->findDeviceByAddress(address);
    return twin != LeDeviceId{} && le->hasTag(twin, kLeWristDeviceTag);
}

}  // namespace

std::vector<Device*> SecurityManager::pairedDerivedKeyDevices() {
    std::vector<Device*> derived;
    {
        MutexGuard g(lock_);
        if (!derivedKeysSupersedeLocked()) return {};
        derived = derivedKeyDevices_;
    }
    derived.erase(std::remove_if(derived.begin(), derived.end(), hasWristDeviceTwin), derived.end());
    return derived;
}

int SecurityManager::getPairedDevices(std::vector<Device*>& devices) {
    const std::vector<Device*> derived = pairedDerivedKeyDevices();
    MutexGuard g(lock_);
    devices = pairedDevices_;
    for (Device* d : quaspPairedDevices_)
        if (!inList(devices, d)) devices.push_back(d);
    for (Device* d : derived)
        if (!inList(devices, d)) devices.push_back(d);
    return 0;
}

bool SecurityManager::hasPairedDevices() {
    {
        MutexGuard g(lock_);
        if (!pairedDevices_.empty() || !quaspPairedDevices_.empty()) return true;
    }
    return !pairedDerivedKeyDevices().empty();
}

bool SecurityManager::isDevicePaired(Device* device) {
    {
        MutexGuard g(lock_);
        if (inList(pairedDevices_, device) || inList(quaspPairedDevices_, device)) return true;
        if (!derivedKeysSupersedeLocked() || !inList(derivedKeyDevices_, device)) return false;
    }
    return !hasWristDeviceTwin(device);
}

void SecurityManager::addQuaspPairedDevice(Device* device) {
    MutexGuard g(lock_);
    if (device && !inList(quaspPairedDevices_, device)) quaspPairedDevices_.push_back(device);
}

int SecurityManager::readPincode(Device* device, PinCode& pin) {
    MutexGuard g(lock_);
    return keyStore_->readPincode(device, pin);
}

int SecurityManager::writePincode(Device* device, const PinCode& pin) {
    MutexGuard g(lock_);
    return keyStore_->writePincode(device, pin);
}

int SecurityManager::deletePincode(Device* device) {
    MutexGuard g(lock_);
    return keyStore_->deletePincode(device);
}

PinCode SecurityManager::defaultPincode() {
    // No PIN is built in: docked accessories get one only where the product provisions it.
    std::string text;
    if (!DebugSettings::instance()->getString("Pairing", "DefaultPincode", text)) return {};
    bool digits = text.size() == 4 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
                      return std::isdigit(c) != 0;
                  });
    if (!digits) {
        platform::log::logError(slog(), "Ignoring the provisioned default PIN code: it is not four digits");
        return {};
    }
    return PinCode::fromText(text);
}

int SecurityManager::setIOCapability(uint32_t capability) {
    if (!systemInfo_->isWristDevice()) return kSecurityUnsupported;
    MutexGuard g(lock_);
    ioCapability_ = capability;
    return 0;
}

uint32_t SecurityManager::ioCapability() {
    MutexGuard g(lock_);
    return ioCapability_;
}

void SecurityManager::addListener(SecurityEventListener* listener) {
    MutexGuard g(listenerLock_);
    if (listener && std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
}

void SecurityManager::removeListener(SecurityEventListener* listener) {
    MutexGuard g(listenerLock_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

std::vector<SecurityEventListener*> SecurityManager::listenersCopy() {
    MutexGuard g(listenerLock_);
    return listeners_;
}

bool SecurityManager::hasListener(SecurityEventListener* listener) {
    const std::vector<SecurityEventListener*> all = listenersCopy();
    return std::find(all.begin(), all.end(), listener) != all.end();
}

const OI_SECMGR_ESE_CALLBACKS* SecurityManager::getKitCallbacks() {
    return &kEse;
}

const OI_SECMGR_SECURITY_DB* SecurityManager::getKitAuthorizationCallbacks() {
    return &kDb;
}

void SecurityManager::statedump() {
    MutexGuard g(lock_);
    platform::log::logDefault(slog(), "statedump: ----------------- Security Manager ------------------");
    platform::log::logDefault(slog(), "statedump: Paired devices:");
    for (Device* d : pairedDevices_) platform::log::logDefault(slog(), "statedump:    %s", d->description().c_str());
    platform::log::logDefault(slog(), "statedump: Devices with derived link keys:");
    for (Device* d : derivedKeyDevices_)
        platform::log::logDefault(slog(), "statedump:    %s", d->description().c_str());
}

// ---- The stack's events ------------------------------------------------------------------

void SecurityManager::sspStarted(const BD_ADDR& address) {
    platform::log::logDefault(slog(), "Secure-Simple-Pairing has started on device %{private,bluetooth:BD_ADDR}.6P",
                              address.addr);
}

void SecurityManager::pairingComplete(const BD_ADDR& address, OI_STATUS status) {
    Device* device = DeviceManager::instance()->getDevice(address, true);
    platform::log::logDefault(slog(), "Pairing has completed with result %{bluetooth:OI_STATUS}u on device %{private}s",
                              status, named(device).c_str());
    // Success arrives as the new link key.
    if (status != OI_OK && device)
        PairingManager::instance()->postPairingFailed(device, StackManager::resultFromStatus(status, 10000));
}

void SecurityManager::ioCapabilityRequest(const BD_ADDR& address) {
    platform::log::logDefault(slog(), "Received IO Capability request for device %{private,bluetooth:BD_ADDR}.6P",
                              address.addr);
    OI_SECMGR_IoCapabilityReply(0, &address, static_cast<OI_UINT8>(ioCapability() & 0xFF), 0);
}

bool SecurityManager::linkKeyRequest(const BD_ADDR& address, OI_LINK_KEY_INFO* info) {
    platform::log::logDefault(slog(), "Link key requested for device %{private,bluetooth:BD_ADDR}.6P", address.addr);
    Device* device = DeviceManager::instance()->getDevice(address, true);
    LinkKey key;
    bool found = false;
    if (device && getLinkKey(device, key) == 0) {
        found = true;
        platform::log::logDefault(slog(), "Found link key for device %{private,bluetooth:BD_ADDR}.6P", address.addr);
    } else if (device && getDerivedLinkKey(device, key) == 0) {
        found = true;
    }
    if (!found || key.isEmpty() || !info) return false;
    info->addr = address;
    memcpy(info->linkKey, key.bytes.data(), 16);
    info->keyType = key.type;
    return true;
}

bool SecurityManager::acceptsNewKey(Device* device, const LinkKey& key) {
    // A debug key's private key is public: anyone on the air can derive it.
    if (key.type == OI_LINK_KEY_DEBUG_COMBINATION && !OI_SECMGR_DebugKeysAllowed()) {
        platform::log::logError(slog(), "Refusing debug link key for device %{private}s", named(device).c_str());
        return false;
    }
    LinkKey stored;
    if (!isUnauthenticatedType(key.type) || getLinkKey(device, stored) != 0 || !isAuthenticatedType(stored.type))
        return true;
    // Trading a protected key for an unprotected one needs the user's yes.
    if (PairingManager::instance()->wasAcceptedByAgent(device)) return true;
    platform::log::logError(slog(),
                            "Refusing unauthenticated link key over the authenticated one of device %{private}s",
                            named(device).c_str());
    return false;
}

void SecurityManager::linkKeyNotification(const BD_ADDR& address, const uint8_t* bytes, uint32_t keyType) {
    Device* device = DeviceManager::instance()->getDevice(address, true);
    LinkKey key;
    memcpy(key.bytes.data(), bytes, 16);
    key.type = static_cast<uint8_t>(keyType > 0xFF ? 0xFF : keyType);
    if (device && acceptsNewKey(device, key) && setLinkKey(device, key) == 0) {
        platform::log::logDefault(slog(), "New link key created for device %{private,bluetooth:BD_ADDR}.6P",
                                  address.addr);
        if (device->getName().empty() && options_.registerWithSystem)
            DiscoveryManager::instance()->startNameRequest(device);
        return;
    }
    platform::log::logError(slog(), "Failed to set new link key for %{private,bluetooth:BD_ADDR}.6P", address.addr);
    if (device) PairingManager::instance()->postPairingFailed(device, kKeyStoreFailed);
}

namespace {

// Steps shared by the requests that need an answer from the local side: the device, its class
// of device, and a name request for a nameless computer.
Device* requestDevice(const BD_ADDR& address, bool learnClass, bool& registerWithSystem) {
    Device* device = DeviceManager::instance()->getDevice(address, true);
    if (!device) {
        platform::log::logError(slog(), "Invalid device %{private,bluetooth:BD_ADDR}.6P", address.addr);
        return nullptr;
    }
    if (!learnClass) return device;
    OI_UINT32 cod = OI_DEVMGR_GetRemoteClassOfDevice(&address);
    if (cod != 0) {
        DeviceManager::instance()->setClassOfDevice(device, cod);
        if (device->getName().empty() && ((cod & 0x1F00) >> 8) == 1) {
            platform::log::logDefault(slog(),
                                      "Pairing request coming from a computer without a name - try and get the name");
            if (registerWithSystem) DiscoveryManager::instance()->startNameRequest(device);
        }
    }
    return device;
}

}  // namespace

void SecurityManager::pinCodeRequest(const BD_ADDR& address) {
    Device* device = requestDevice(address, true, options_.registerWithSystem);
    if (!device) return;
    platform::log::logDefault(slog(), "Received a new pincode request for device %{private}s",
                              device->description().c_str());
    PairingManager::instance()->postPinCodeRequest(PinCodePairingAttempt(device, 4));
}

void SecurityManager::userConfirmationRequest(const BD_ADDR& address, uint32_t passkey, bool numericComparison) {
    Device* device = requestDevice(address, true, options_.registerWithSystem);
    if (!device) return;
    platform::log::logDefault(slog(), "Received a new %s request for device %{private}s",
                              numericComparison ? "numeric comparison" : "user confirmation",
                              device->description().c_str());
    PairingManager::instance()->postUserConfirmationRequest(
        UserConfirmationPairingAttempt(device, passkey, numericComparison));
}

void SecurityManager::passkeyRequest(const BD_ADDR& address) {
    platform::log::logDefault(slog(), "Received a passkey request for device %{private,bluetooth:BD_ADDR}.6P",
                              address.addr);
    // No keyboard on this device.
    OI_SECMGR_UserPasskeyReply(0, &address, 0);
}

void SecurityManager::keypressNotification(const BD_ADDR& address, uint8_t type) {
    platform::log::logDefault(slog(), "Received key-press request for device %{private,bluetooth:BD_ADDR}.6P with type %d",
                              address.addr, type);
}

void SecurityManager::passkeyNotification(const BD_ADDR& address, uint32_t passkey) {
    Device* device = requestDevice(address, false, options_.registerWithSystem);
    if (!device) return;
    platform::log::logDefault(slog(), "Received a new passkey display request for device %{private}s",
                              device->description().c_str());
    PairingManager::instance()->postPasskeyDisplayRequest(PasskeyPairingAttempt(device, passkey));
}

void SecurityManager::remoteOobDataRequest(const BD_ADDR& address) {
    OI_SECMGR_RemoteOobDataReply(0, &address, nullptr, nullptr);
}

void SecurityManager::aclDisconnected(const BD_ADDR& address) {
    Device* device = DeviceManager::instance()->getDevice(address, true);
    if (device) PairingManager::instance()->postPairingFailed(device, kPairingLinkLost);
}

void SecurityManager::encryptionKeyRefresh(OI_STATUS status, const BD_ADDR& address) {
    platform::log::logDefault(
        slog(), "Received encryption refresh for device %{private,bluetooth:BD_ADDR}.6P with status %{bluetooth:OI_STATUS}u",
        address.addr, status);
}

uint32_t SecurityManager::securityLevel(uint32_t uuidHigh, uint32_t uuidLow, const BD_ADDR* address) {
    bool allowed = true;
    if (address) {
        Device* device = DeviceManager::instance()->getDevice(*address, true);
        if (device) allowed = device->getAuthenticationAllowed();
    }
    // The stack's UUID is the 32-bit value and the next 32 bits of the 128-bit form: SDP and the
    // browse groups on the base UUID, and the DECA-CAFE service, are open to everybody.
    const bool baseUuid = uuidLow == 0x00001000;
    const bool open = (baseUuid && (uuidHigh == 0x1000 || uuidHigh == 0x1001 || uuidHigh == 0x1002)) ||
                      (uuidHigh == 0 && uuidLow == 0xDECACAFE);
    // A device being unpaired still gets level 2: dropping to 0 would open every service to
    // whoever holds its address until the link is down.
    const uint32_t level = open ? 0 : 2;
    BD_ADDR none{};
    platform::log::logDefault(slog(), "Device %{private,bluetooth:BD_ADDR}.6P running UUID 0x%x has security level %d and %s",
                              address ? address->addr : none.addr, uuidHigh, level,
                              allowed ? "enforcing" : "not enforcing");
    return level;
}


namespace {

// The device manager keeps a paired device's settings on disk and forgets an unpaired one's;
// it sits below this component, so the security manager's events reach it through this bridge.
class DeviceManagerSecurityBridge : public SecurityEventListener {
  public:
    void devicePaired(Device* device) override { DeviceManager::instance()->devicePaired(device); }
    void deviceUnpaired(Device* device) override { DeviceManager::instance()->deviceUnpaired(device); }
};

// The local device re-evaluates connectability and tells its clients (event 4) when a classic
// pairing completes or a device is unpaired.
class LocalDevicePairingBridge : public PairingEventListener {
  public:
    void pairingComplete(Device*, int32_t result) override { LocalDevice::instance()->pairingChanged(result); }
    void deviceUnpaired(Device*, int32_t result) override { LocalDevice::instance()->pairingChanged(result); }
};

// The LE helper's link-key requests (a key the companion shares, a pairing it ends) reach the
// security and pairing managers through this bridge, as the core sits below them.
class ClassicSecurityBridge : public ClassicSecurityApi {
  public:
    bool hasLinkKey(const BdAddr& a) override {
        Device* d = find(a, false);
        LinkKey key;
        return d && SecurityManager::instance()->getLinkKey(d, key) == 0;
    }
    bool storeLinkKey(const BdAddr& a, const std::array<uint8_t, 16>& bytes, int type) override {
        Device* d = find(a, true);
        return d && SecurityManager::instance()->setLinkKey(d, LinkKey(bytes.data(), static_cast<uint8_t>(type))) == 0;
    }
    void unpair(const BdAddr& a) override {
        if (Device* d = find(a, false)) PairingManager::instance()->unpairDevice(d);
    }

  private:
    static Device* find(const BdAddr& a, bool create) {
        BD_ADDR address{};
        std::copy(a.begin(), a.end(), address.addr);
        return DeviceManager::instance()->getDevice(address, create);
    }
};

}  // namespace

SecurityEventListener* deviceManagerSecurityBridge() {
    static DeviceManagerSecurityBridge* bridge = new DeviceManagerSecurityBridge();
    return bridge;
}

PairingEventListener* localDevicePairingBridge() {
    static LocalDevicePairingBridge* bridge = new LocalDevicePairingBridge();
    return bridge;
}

void installClassicPairing() {
    static SecurityEventListener* deviceManagerBridge = deviceManagerSecurityBridge();
    setManagerHooks(ManagerSlot::SecurityManager, {[] {
                                                       SecurityManager::instance()->init();
                                                       SecurityManager::instance()->addListener(deviceManagerBridge);
                                                   },
                                                   [] {
                                                       SecurityManager::instance()->removeListener(deviceManagerBridge);
                                                       SecurityManager::instance()->shutdown();
                                                   }});
    pairingEventListeners().addListener(localDevicePairingBridge());
    static ClassicSecurityBridge classicSecurity;
    installClassicSecurity(&classicSecurity);
    // A failed SDP or profile step during a pairing ends that pairing.
    ConnectionManager::setPairingFailedHandler(
        [](Device* device, int result) { PairingManager::instance()->pairingFailed(device, result); });
    setManagerHooks(ManagerSlot::PairingManager, {[] { PairingManager::instance()->init(); },
                                                  [] { PairingManager::instance()->shutdown(); }});
    StackManager::setSecurityTables(SecurityManager::getKitCallbacks(), SecurityManager::getKitAuthorizationCallbacks());
    DevicePeers peers = devicePeers();
    peers.isPaired = [](Device* d) { return SecurityManager::instance()->isDevicePaired(d); };
    setDevicePeers(peers);
    setPairedDevicesQuery([] {
        std::vector<Device*> devices;
        PairingManager::instance()->getPairedDevices(devices);
        return devices;
    });
    // The local device's paired-device answers and the stack's connectability ask the pairing
    // manager, which holds the paired, Quasp-paired and derived-key devices in that order.
    LocalDevice::setPairedDeviceQueries(
        {[](std::vector<Device*>& devices) { return PairingManager::instance()->getPairedDevices(devices); },
         [] { return PairingManager::instance()->hasPairedDevices(); }});
    StackManager::setPairedDevicesQuery([] { return PairingManager::instance()->hasPairedDevices(); });
    setStatedumpFunction(StatedumpSlot::SecurityManager, [] { SecurityManager::instance()->statedump(); });
    setStatedumpFunction(StatedumpSlot::PairingManager, [] { PairingManager::instance()->statedump(); });
}
