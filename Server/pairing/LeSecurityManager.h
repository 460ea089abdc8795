#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/apps/LeServices.h"
#include "Server/gatt/ByteBuffer.h"
#include "Server/managers/StackEventListener.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"

class Session;

// Key types of an LE device's key map; the comment gives the stored length.
enum LeKeyType : int {
    kLeKeyRemoteLtk = 0,          // 16
    kLeKeyRemoteLtkLength = 1,    // 1
    kLeKeyRemoteLtkType = 2,      // 1
    kLeKeyRemoteEdiv = 3,         // 2
    kLeKeyRemoteRand = 4,         // 8
    kLeKeyLocalLtk = 5,           // 16
    kLeKeyLocalLtkLength = 6,     // 1
    kLeKeyLocalLtkType = 7,       // 1
    kLeKeyLocalEdiv = 8,          // 2
    kLeKeyLocalRand = 9,          // 8
    kLeKeyRemoteIrk = 10,         // 16
    kLeKeyRemoteAddress = 11,     // 7: type, then the six address bytes
    kLeKeyRemoteCsrk = 12,        // 16
    kLeKeyLocalCsrk = 13,         // 16
    kLeKeyExtra14 = 14,           // 4, carried as it is
    kLeKeyExtra15 = 15,           // 4, carried as it is
    kLeKeyDeriveLinkKey = 16,     // 1: the peer allows a classic key from this LTK
    kLeKeyNoKeysDistributed = 17, // 1: the pairing ended without any key distribution
};

// The keys of one LE device by type. Shared by handle between the stores, tasks and callers;
// the buffers themselves are refcounted, so copies are cheap.
class LeSecurityKeyMap {
  public:
    // An empty buffer for an absent type.
    ByteBuffer get(int type) const;
    bool has(int type) const { return !get(type).isNull(); }
    void set(int type, const ByteBuffer& value);
    void set(int type, const void* bytes, uint32_t length) { set(type, ByteBuffer::create(bytes, length)); }
    void remove(int type) { keys_.erase(type); }
    const std::map<int, ByteBuffer>& keys() const { return keys_; }
    bool empty() const { return keys_.empty(); }

  private:
    std::map<int, ByteBuffer> keys_;
};
using LeSecurityKeyMapHandle = std::shared_ptr<LeSecurityKeyMap>;

// The length each stored key type must have (0 for a type never stored).
uint32_t leKeyLength(int type);
// The order a device's keys are written and read; type 11 is rebuilt from the address.
extern const int kLeKeyWriteOrder[16];
// The wrist-device tag of the LE device manager; its keys' IRK also goes to the synchronised
// keychain.
inline constexpr const char* kLeWristDeviceTag = "IsZelkoWatch";
inline constexpr const char* kLeHasDerivedLinkKeyTag = "HasDerivedLK";
inline constexpr const char* kLeHasTsTag = "HasTS";

// Whether a stored value of this length may stand for the type: the type's length exactly.
bool leKeyValueFits(int type, size_t length);

// One accessory IRK the controller list and the resolving cache hold.
struct LeIrkEntry {
    std::array<uint8_t, 16> irk{};
    LeDeviceAddress address;
    uint8_t valid = 0;
};

// The daemon's owner of LE security: the root keys and the cloud key pair, the keys of every
// LE device it is paired with (in memory for now), the stack's SMP, pairing and security-state
// tables, the resolving cache and the accessory IRK table. Stack callbacks only copy their
// arguments onto the LE queue, where every handler runs. Lock order: the manager's mutex, then
// the stack lock, which is held only around calls into the stack.
class LeSecurityManager : public StackEventListener, public GattDeleteBondListener, public LeSecurityManagerApi {
  public:
    static LeSecurityManager* instance();
    // Adds itself to the stack manager's listeners; the destructor removes it. The daemon uses
    // instance(); tests may make their own.
    LeSecurityManager();
    ~LeSecurityManager() override;

    static constexpr size_t kIrkTableSize = 30;
    static constexpr int kRootKeysFailed = 130;

    // ---- Life cycle ----
    // The start-up initialisation: the paired devices of the keychains, the cross-transport
    // setting, the keychain notifications.
    void registerForKeychainNotifications();
    // Loads or makes the root and cloud keys; 0, or 130 when they cannot be had. Serialised:
    // concurrent first runs would otherwise make two sets of roots.
    int readRootKeys();
    void stackWillStart() override;
    void stackDidStart() override;
    void stackWillStop() override;
    void stackDidStop() override {}
    void statedump();
    bool isStarted();

    // ---- Registration ----
    void setPairingAgent(LePairingAgent* agent);
    LePairingAgent* pairingAgent();
    void addListener(LeSecurityListener* listener);
    void removeListener(LeSecurityListener* listener);

    // ---- Key store ----
    bool isDevicePaired(const LeDeviceId& device) override;
    bool hasPairedDevices() override;
    std::vector<LeDeviceId> getPairedDevices() override;
    bool hasStoredKeys(const LeDeviceId& device);
    // Fills `keys` from the device's paired entry; left empty without one.
    void getKeysForDevice(const LeDeviceId& device, LE_SECURITY_KEYS& keys);
    static void fillStackKeys(const LeSecurityKeyMap& map, LE_SECURITY_KEYS& keys);
    // The stores' entries (null when absent); setting null erases.
    LeSecurityKeyMapHandle pairedKeys(const LeDeviceId& device);
    void setPairedKeys(const LeDeviceId& device, LeSecurityKeyMapHandle keys);
    LeSecurityKeyMapHandle inProgressKeys(const LeDeviceId& device);
    void setInProgressKeys(const LeDeviceId& device, LeSecurityKeyMapHandle keys);

    // ---- Accessory IRKs and address resolution ----
    // Callers hold neither the manager's mutex nor the stack lock.
    void setIRKForAddress(const LeDeviceAddress& address, const uint8_t irk[16]);
    void removeIRKForAddress(const LeDeviceAddress& address);
    bool getIRKForAddress(const LeDeviceAddress* address, uint8_t* irk);
    bool addToResolvingCache(const LeDeviceAddress& address, const uint8_t irk[16]);
    bool removeFromResolvingCache(const LeDeviceAddress& address);
    void clearResolvingCache();

    // ---- Keychain persistence (LE queue or start-up, under the mutex) ----
    void loadLocalKeychain();
    void loadSynchronizedKeychain();
    void reloadSynchronizedKeychain() override;
    LeSecurityKeyMapHandle readKeysFromKeychain(const LeDeviceAddress& address);
    void readKeyForDevice(const LeDeviceAddress& address, LeSecurityKeyMap& map, int type, bool tagged);
    void writeKeyForDevice(const LeDeviceAddress& address, const LeDeviceId& device, const LeSecurityKeyMap& map,
                           int type, bool alsoSynchronized);
    void writeKeysToDisk(const LeDeviceAddress& address, const LeDeviceId& device, const LeSecurityKeyMap& map);
    void tagDeviceAsBrevo(const LeDeviceId& device);
    void untagDeviceAsBrevo(const LeDeviceId& device);
    void addKeyToSyncedKeychainForDevice(const LeDeviceAddress& address, int type);
    void removeKeyFromSyncedKeychainForDevice(const LeDeviceAddress& address, int type);
    void postSignInStatus(bool signedIn) override;
    void signInStatusChanged(bool signedIn);

    // ---- Derived classic link keys ----
    void deriveLinkKeyForDevice(const LeDeviceId& device) override;
    // False when nothing was derived (not applicable, or the stack refused).
    bool deriveLinkKey(const LeDeviceAddress& address, const LeSecurityKeyMap& keys);
    bool hasDeriveBitForAddress(const std::array<uint8_t, 6>& address);

    // ---- Root keys (copies; never logged) ----
    std::array<uint8_t, 16> localIrk();
    std::array<uint8_t, 16> dhk();
    bool crossTransportKeyDerivation();

    // ---- Pairing (client side, LE queue) ----
    int pairDevice(const LeDeviceId& device, bool useMitm, bool distributeIrk) override;
    int respondToPairingRequest(const LeDeviceId& device, bool accept, uint32_t passkey) override;
    bool isPairingInProgress(const LeDeviceId& device) override;
    int unpairDevice(const LeDeviceId& device) override;
    void unpairDeviceSync(const LeDeviceId& device);
    bool unpairDeviceWithHelvarIdentifier(const std::string& identifier);

    // ---- Stack events (LE queue; addresses are the stack's 7 bytes: type, then the address) ----
    void ltkRequested(const LeDeviceAddress& address, const std::array<uint8_t, 8>& rand, uint16_t ediv);
    void keysRequested(const LeDeviceAddress& address);
    void keyGenerated(const LeDeviceAddress& address, uint8_t keyType, const ByteBuffer& data);
    void securityRequested(const LeDeviceAddress& address, bool mitm);
    void pairingRequested(const LeDeviceAddress& address);
    void pairingConfirmationRequested(const LeDeviceAddress& address, uint32_t variant,
                                      const std::array<uint8_t, 16>& data);
    void encryptionChanged(const LeDeviceAddress& address, uint16_t status, bool encrypted, bool isPairing);
    void pairingCompleted(const LeDeviceAddress& address, const LeDeviceAddress& identity, uint16_t status,
                          const std::string& helvarIdentifier);
    // Records a peer that cloud pairing agreed keys with as if an SMP pairing with it had just
    // completed. Nothing is stored (false) when a key in the map has the wrong size, an LTK
    // length is out of range, or the map holds no LTK or IRK at all.
    bool addCloudPairedDevice(LeDeviceId* device, const LeDeviceAddress& address, const std::string& name,
                              const LeSecurityKeyMap& keys, const std::string& cloudIdentifier);
    void deleteBondCompleted(const LeDeviceId& device) override;

    // ---- Out-of-band pairing (LE queue). The null device stands for every device. ----
    std::optional<LeOOBData> generateOOBData(Session* session, const LeDeviceId& device) override;
    int enableOOBPairing(const LeDeviceId& device, Session* session, bool enable) override;
    void disableOOBPairing(const LeDeviceId& device);
    int acceptOOBPairing(Session* session, const LeDeviceId& device, bool accept, const LeOOBData& remote) override;
    void removeSessionOOBData(Session* session) override;
    // What a session holds: the devices it has entries for, the bundle of one (r and C only).
    size_t oobEntryCount(Session* session);
    std::optional<LeOOBData> oobBundleOf(Session* session, const LeDeviceId& device);
    // The stack's table holds 20 addresses; a session gets no more entries than that.
    static constexpr size_t kMaxOobEntriesPerSession = 20;

    // ---- Private address mode ----
    int renewPrivateMode(uint16_t seconds) override;
    void privateModeTimerFired(uint64_t generation);
    uint16_t privateModeSeconds();
    bool privateModeRenewPending();
    // How the private-mode timer is armed: (delay ms, task). The default posts to the LE queue;
    // tests give their own clock.
    using TimerScheduler = std::function<void(uint64_t, std::function<void()>)>;
    void setTimerScheduler(TimerScheduler scheduler);

    // The client result code of a pairing's stack status (0 success, 1 any status without its own).
    static int resultForStatus(uint16_t status);
    // Whether the device's keys answer the controller's LTK request (Rand, EDIV): with the key's
    // size and type when they do, else zeros.
    static bool matchLocalLtk(const LeSecurityKeyMap& keys, const std::array<uint8_t, 8>& rand, uint16_t ediv,
                              uint8_t* size, uint8_t* type);

    // The three stack tables, with this manager as their context.
    const LE_SMP_CALLBACKS* smpCallbacks() const { return &smpTable_; }
    const LE_PAIRING_CALLBACKS* pairingCallbacks() const { return &pairingTable_; }
    const LE_SECURITY_CALLBACKS* stateCallbacks() const { return &stateTable_; }

  private:
    // Posts one task per listener.
    void notifyPairingCompleted(const LeDeviceId& device, int result);
    void notifyDeviceUnpaired(const LeDeviceId& device);
    void notifyEncryptionChanged(const LeDeviceId& device, bool encrypted);
    void deviceUnpaired(const LeDeviceId& device, bool disconnect);
    // Unregisters what stackWillStart registered (stack lock held).
    void unregisterTables();
    bool isPairedLocked(const LeDeviceId& device);
    void loadDeviceKeys(const LeDeviceAddress& address, const LeDeviceId& recovery);
    // Both copies of one key, each only when it reads and has the type's length.
    struct KeyCopies {
        std::vector<uint8_t> local, synced;
        bool haveLocal = false, haveSynced = false, syncedReadFailed = true;
    };
    KeyCopies readCopies(const LeDeviceAddress& address, int type);

    bool started_ = false;
    // The keychains are loaded once per run, as soon as the root keys (and with them the device
    // identifiers the loading derives) are there.
    bool keychainsLoaded_ = false;
    void loadKeychainsOnce();
    RecursiveMutex mutex_;
    std::array<uint8_t, 16> identityRoot_{};
    std::array<uint8_t, 16> encryptionRoot_{};
    std::array<uint8_t, 16> localIrk_{};
    std::array<uint8_t, 16> dhk_{};
    std::array<uint8_t, 64> cloudPublicKey_{};
    std::array<uint8_t, 96> cloudPrivateKey_{};
    std::array<uint8_t, 16> cloudNonce_{};
    bool cloudPairingEnabled_ = true;
    std::map<LeDeviceId, LeSecurityKeyMapHandle> pairedKeys_;
    std::map<LeDeviceId, LeSecurityKeyMapHandle> inProgressKeys_;
    LePairingAgent* pairingAgent_ = nullptr;
    bool debugKeys_ = false;
    uint16_t privateModeSeconds_ = 0;
    bool privateModeRenewPending_ = false;
    // Only the timer of the current hold acts; a newer hold or an ended one makes older timers
    // do nothing.
    uint64_t privateModeGeneration_ = 0;
    TimerScheduler timerScheduler_;
    void armPrivateModeTimer(uint16_t seconds);
    // Ends the hold without a timer (the unpairing of a tagged device).
    void endPrivateMode();
    // The local bundles (key pair included) never leave the daemon and are wiped when freed.
    struct OobBundleWiper {
        void operator()(LE_SMP_OOB_BUNDLE* bundle) const;
    };
    struct LeOobEntry {
        std::unique_ptr<LE_SMP_OOB_BUNDLE, OobBundleWiper> bundle;
        bool enabled = false;
    };
    std::map<Session*, std::map<LeDeviceId, LeOobEntry>> oobSessions_;
    // Whether the session may have one more entry for the device (it may always keep the ones
    // it has).
    bool oobRoomFor(Session* session, const LeDeviceId& device);
    void rebuildOobTable();
    std::array<LeIrkEntry, kIrkTableSize> irkTable_{};
    bool irkTableFullLogged_ = false;
    // Key types whose stored value had the wrong length: said once each.
    uint32_t badLengthLogged_ = 0;
    bool crossTransportKeyDerivation_ = false;
    // Which tables the current stack run holds, so a failed start gives back what it took.
    bool smpRegistered_ = false, pairingRegistered_ = false, stateRegistered_ = false;
    LE_SMP_CALLBACKS smpTable_{};
    LE_PAIRING_CALLBACKS pairingTable_{};
    LE_SECURITY_CALLBACKS stateTable_{};
};

// Creates the manager (its stack listener), makes its root-key read the last start-up step and
// its keychain initialisation the LeSecurityNotifications slot, and installs it as the LE side's
// security manager.
void installLeSecurityManagerComponent();
