#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/PeerSlots.h"
#include "Server/managers/StackEventListener.h"
#include "Server/managers/SystemMonitor.h"
#include "Server/pairing/CloudPairingClient.h"
#include "Server/pairing/KeyStore.h"
#include "stack/le/le_quasp.h"

class Device;
class SystemInfo;

using QuaspKey = std::array<uint8_t, 16>;

// One Quasp-paired accessory.
struct QuaspDeviceRecord {
    Device* device = nullptr;
    QuaspKey irk{};
    QuaspKey encryptionKey{};
    QuaspKey accessoryKey{};
    QuaspKey hint{};
    uint32_t ratchet = 0;
    std::array<uint8_t, 6> leAddress{};  // the device's address as a public LE address
    uint32_t cloudStatus = 0;            // 0 local only, 1 in the cloud, 2 just received, 3 removed
    std::string name;
};

// What the Quasp pairing manager asks of the classic security and pairing managers, the HXLP
// profile, the LE observer and the LE security manager. Those are not part of the daemon yet:
// the default answers nothing and refuses nothing, and the daemon logs what reaches it.
class QuaspPairingPeers {
  public:
    virtual ~QuaspPairingPeers() = default;
    virtual void addPairedDevice(Device*) {}
    virtual void setLinkKey(Device*, const LinkKey&) {}
    virtual bool isTaggedAsBrevo(Device*) { return false; }
    virtual void pairingStarted(Device*) {}
    virtual void unpairDevice(Device*) {}
    // Drops the stored link key while the stack is down: there is no link to tear down, but the
    // key would pair the device again at the next start.
    virtual void forgetLinkKey(Device*) {}
    virtual bool supportsDevice(Device*) { return false; }
    virtual void updateQuaspKeys(Device*) {}
    virtual void setDoubleTapAction(Device*, uint32_t) {}
    virtual void setDoubleTapActionEx(Device*, uint32_t /*second*/, uint32_t /*first*/) {}
    virtual void setMicMode(Device*, uint32_t) {}
    virtual void setInEarDetection(Device*, bool) {}
    virtual void setDeviceEncryptionKey(const std::array<uint8_t, 6>& /*leAddress*/, const QuaspKey&) {}
    virtual void setIRKForAddress(const std::array<uint8_t, 6>& /*leAddress*/, const QuaspKey&) {}
    virtual bool isAirplaneMode() { return false; }
    virtual std::vector<Device*> connectedDevices() { return {}; }
    virtual uint32_t supportedServices(Device*) { return 0; }
};

// What the daemon's peers ask of the HXLP profile, which the accessory component installs
// (the pairing managers do not link it); each is skipped while it is not installed.
struct QuaspProfilePeers {
    bool (*supportsDevice)(Device*) = nullptr;
    void (*updateQuaspKeys)(Device*) = nullptr;
    void (*setDoubleTapAction)(Device*, uint32_t) = nullptr;
    void (*setDoubleTapActionEx)(Device*, uint32_t left, uint32_t right) = nullptr;
    void (*setMicMode)(Device*, uint32_t) = nullptr;
    void (*setInEarDetection)(Device*, bool) = nullptr;
    void forEachSlot(const SlotVisitor& visit) const {
        visit("supportsDevice", supportsDevice != nullptr);
        visit("updateQuaspKeys", updateQuaspKeys != nullptr);
        visit("setDoubleTapAction", setDoubleTapAction != nullptr);
        visit("setDoubleTapActionEx", setDoubleTapActionEx != nullptr);
        visit("setMicMode", setMicMode != nullptr);
        visit("setInEarDetection", setInEarDetection != nullptr);
    }
};
void setQuaspProfilePeers(const QuaspProfilePeers& peers);
QuaspProfilePeers quaspProfilePeers();

// The accessory key and hint of an address: AES-128 of the address block with the master key
// and with the master hint.
void deriveQuaspAccessoryKeys(const BD_ADDR& address, const QuaspKey& masterKey, const QuaspKey& masterHint,
                              QuaspKey& accessoryKey, QuaspKey& hint);
// The 152-byte cloud record of a manager record, and back.
DeviceInfoRecord makeDeviceInfoRecord(const QuaspDeviceRecord& record, Device* device, uint32_t services);
// A name cut to at most 55 bytes without splitting a UTF-8 character, with control characters
// and bytes that are not UTF-8 left out.
std::string sanitizedDeviceName(const uint8_t* bytes, size_t size);

// Keeps the cloud master key and hint, one record per Quasp-paired accessory, hands their keys
// to the stack's Quasp pairing channel and keeps the list in step with the cloud account.
//
// Lock order: the stack lock, then the manager's. The manager never takes the stack lock while
// it holds its own lock.
class QuaspPairingManager : public CloudPairingClientListener, public StackEventListener, public PowerModeListener {
  public:
    struct Options {
        SystemInfo* systemInfo = nullptr;    // SystemInfo::instance() when null
        KeyStore* keyStore = nullptr;        // KeyStore::instance() when null
        QuaspPairingPeers* peers = nullptr;  // the default peers when null
        // The cloud pairing client; CloudPairingClient::instance() when empty.
        std::function<CloudPairingClient*()> cloudClient;
        bool registerWithSystem = true;  // the power-mode and stack-event listener lists
        std::chrono::milliseconds airplaneFetchDelay{120000};
    };

    static QuaspPairingManager* instance();
    explicit QuaspPairingManager(Options options);
    ~QuaspPairingManager() override;

    // Whether Quasp pairing runs: the HXLP service and one of the device-kind tests, or the
    // debug setting LE/QuaspPairing.
    bool isEnabled();
    virtual void start();
    virtual void stop();

    void stackWillStart() override {}
    void stackDidStart() override;
    void stackWillStop() override;
    void stackDidStop() override;

    bool isQuaspDevice(Device* device);
    // The caller holds the stack lock.
    int createDevice(Device* device, uint8_t accessoryKey[16], uint8_t hint[16]);
    int updateDeviceIRK(Device* device, const uint8_t* irk);
    int updateDeviceEncryptionKey(Device* device, const uint8_t* key);
    int updateDeviceRachet(Device* device, uint32_t ratchet);
    bool removeDevice(Device* device);
    void pairingCompleted(Device* device, uint32_t ratchet, const uint8_t* linkKey, const uint8_t* accessoryKey);
    void statedump();

    // The cloud half.
    void cloudKeysAvailable(const uint8_t* masterKey, const uint8_t* hint) override;
    void deviceInfoAvailable(const uint8_t* records, size_t count) override;
    void signInStatusChanged(bool signedIn) override;
    void onlineStatusChanged(bool) override {}
    void deviceInfoUploadStatusChanged(bool success) override;
    void powerModesChanged(bool airplaneMode, bool lowPowerMode) override;
    void powerModeChanged(bool airplaneMode);
    void uploadDevices();
    void deviceInfoChanged(Device* device);
    void removeAllDevices();

    // For tests and dumps: a copy of the records, and the hint table last given to the stack.
    std::vector<QuaspDeviceRecord> records();
    std::vector<QSP_HINT_ENTRY> hintTable();
    bool signedIn();
    QuaspKey masterKey();

    // The stack's completion callback table.
    static const QSP_CALLBACKS kCallbacks;

  private:
    QuaspDeviceRecord* findLocked(Device* device);
    // A removed record's keys and its pairing, taken from the stack too when it runs; without
    // the manager's lock.
    void forgetDevice(Device* device, bool stackStarted);
    QuaspDeviceRecord* createRecordLocked(Device* device, uint32_t ratchet);
    bool accountReadyLocked();
    void loadDevices();
    void readSignInStatus();
    void storeDevices();
    // The caller holds the stack lock (not the manager's).
    void updateStackHints();
    void advanceTo(QuaspDeviceRecord& record, uint32_t ratchet);
    void uploadDevicesLocked(std::vector<DeviceInfoRecord>& out, bool& skip);
    void writeSignInPreference(bool signedIn);

    Options options_;
    SystemInfo* systemInfo_;
    KeyStore* keyStore_;
    QuaspPairingPeers* peers_;
    std::unique_ptr<QuaspPairingPeers> ownPeers_;
    bool stackStarted_ = false;
    QuaspKey masterKey_{};
    QuaspKey masterHint_{};
    RecursiveMutex lock_;
    CloudPairingClient* cloudClient_ = nullptr;
    std::vector<std::unique_ptr<QuaspDeviceRecord>> records_;
    // Given to the stack, which ratchets it in place: replaced only under the stack lock.
    std::unique_ptr<QSP_HINT_ENTRY[]> hintTable_;
    size_t hintCount_ = 0;
    bool signedIn_ = false;
    bool syncInProgress_ = false;
    bool airplaneMode_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The Quasp pairing manager in the daemon: started and stopped with the security manager's
// slot, told of the stack's start and stop.
void installQuaspPairingManager();
