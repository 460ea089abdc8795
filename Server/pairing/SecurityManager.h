#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/SessionManager.h"
#include "Server/managers/DeviceDefaults.h"
#include "Server/managers/StackEventListener.h"
#include "Server/pairing/KeyStore.h"
#include "stack/classic/secmgr.h"
#include "stack/runtime/types.h"

class Device;
class SystemInfo;

// Told when a classic device gains or loses its stored link key.
class SecurityEventListener {
  public:
    virtual ~SecurityEventListener() = default;
    // Delivered on the root queue after the key is stored.
    virtual void devicePaired(Device* device) = 0;
    // Delivered on the thread that deleted the key.
    virtual void deviceUnpaired(Device* device) = 0;
};

// Results of the security manager beside the key store's.
enum : int {
    kSecurityNoLinkKey = 150,
    kSecurityUnsupported = 2,
};

// Where the security manager's collaborators come from; tests put their own in.
struct SecurityManagerOptions {
    KeyStore* keyStore = nullptr;      // KeyStore::instance() when null
    SystemInfo* systemInfo = nullptr;  // SystemInfo::instance() when null
    bool registerWithSystem = true;    // the session and stack listener lists
};

// The keeper of classic bonding state in front of the key store: paired devices and their
// link keys, keys derived from LE keys, per-device PINs and the local IO capability. It answers
// the host stack's security events; requests that need a user go to the pairing manager.
//
// Its callbacks run on the stack thread with the stack lock held; it never calls into the
// stack while holding its own lock.
class SecurityManager : public StackEventListener {
  public:
    static SecurityManager* instance();
    explicit SecurityManager(SecurityManagerOptions options = {});
    ~SecurityManager() override;

    void init();
    void shutdown();
    void stackDidStart() override;
    void stackWillStop() override;

    int getLinkKey(Device* device, LinkKey& key);
    int setLinkKey(Device* device, const LinkKey& key);
    int deleteLinkKey(Device* device);
    int getDerivedLinkKey(Device* device, LinkKey& key);
    int setDerivedLinkKey(const BD_ADDR& address, const LinkKey& key);
    int removeDerivedLinkKey(const BD_ADDR& address);

    // Paired: a stored key, a Quasp pairing, or a derived key where derived keys count (a
    // device that is no wrist device, with cross-transport derivation on) and the device's LE
    // twin is not one of the user's wrist devices.
    int getPairedDevices(std::vector<Device*>& devices);
    bool hasPairedDevices();
    bool isDevicePaired(Device* device);
    void addQuaspPairedDevice(Device* device);

    int readPincode(Device* device, PinCode& pin);
    int writePincode(Device* device, const PinCode& pin);
    int deletePincode(Device* device);
    // The provisioned PIN for docked accessories (the setting "DefaultPincode" of the
    // "Pairing" debug section); length 0 when none is provisioned.
    PinCode defaultPincode();

    // 2 when the platform does not let clients change it.
    int setIOCapability(uint32_t capability);
    uint32_t ioCapability();

    void addListener(SecurityEventListener* listener);
    void removeListener(SecurityEventListener* listener);
    bool hasListener(SecurityEventListener* listener);

    // The tables the stack manager registers at every stack start.
    static const OI_SECMGR_ESE_CALLBACKS* getKitCallbacks();
    static const OI_SECMGR_SECURITY_DB* getKitAuthorizationCallbacks();

    void statedump();

    // The stack's events, as the tables call them (stack thread, stack lock held).
    void sspStarted(const BD_ADDR& address);
    void pairingComplete(const BD_ADDR& address, OI_STATUS status);
    void ioCapabilityRequest(const BD_ADDR& address);
    bool linkKeyRequest(const BD_ADDR& address, OI_LINK_KEY_INFO* info);
    void linkKeyNotification(const BD_ADDR& address, const uint8_t* key, uint32_t keyType);
    void pinCodeRequest(const BD_ADDR& address);
    void userConfirmationRequest(const BD_ADDR& address, uint32_t passkey, bool numericComparison);
    void passkeyRequest(const BD_ADDR& address);
    void keypressNotification(const BD_ADDR& address, uint8_t type);
    void passkeyNotification(const BD_ADDR& address, uint32_t passkey);
    void remoteOobDataRequest(const BD_ADDR& address);
    void aclDisconnected(const BD_ADDR& address);
    void encryptionKeyRefresh(OI_STATUS status, const BD_ADDR& address);
    uint32_t securityLevel(uint32_t uuidHigh, uint32_t uuidLow, const BD_ADDR* address);

  private:
    bool inList(const std::vector<Device*>& list, Device* device) const;
    // Under lock_: whether the key store's key for the device is this one, and forgetting it.
    bool storedKeyIsLocked(Device* device, const LinkKey& key);
    void forgetStoredKeyLocked(Device* device, const char* caller);
    std::vector<SecurityEventListener*> listenersCopy();
    // Whether a key the controller reported may replace what is stored for the device.
    bool acceptsNewKey(Device* device, const LinkKey& key);
    // Under lock_: whether derived keys count for pairing on this device with this setting.
    bool derivedKeysSupersedeLocked();
    // The derived-key devices that count as paired (asks the LE device manager: not under lock_).
    std::vector<Device*> pairedDerivedKeyDevices();

    SecurityManagerOptions options_;
    KeyStore* keyStore_ = nullptr;
    SystemInfo* systemInfo_ = nullptr;
    RecursiveMutex lock_;
    bool stackStarted_ = false;
    uint32_t ioCapability_ = 1;
    std::vector<Device*> pairedDevices_;
    std::map<Device*, LinkKey> linkKeys_;
    std::vector<Device*> derivedKeyDevices_;
    std::map<Device*, LinkKey> derivedLinkKeys_;
    std::vector<Device*> quaspPairedDevices_;
    RecursiveMutex listenerLock_;
    std::vector<SecurityEventListener*> listeners_;
    BD_ADDR localAddress_{};
    bool crossTransportKeyDerivation_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Puts the security and pairing managers into their slots, their tables into the stack
// manager's start, their answer into Device::isPaired and their dumps into the state dump.
void installClassicPairing();

// The listeners installClassicPairing joins to the security manager and the pairing events,
// which carry those events to the device manager and the local device.
class PairingEventListener;
SecurityEventListener* deviceManagerSecurityBridge();
PairingEventListener* localDevicePairingBridge();
