#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/pairing/RootKeys.h"
#include "platform/objects/Value.h"

// Cloud pairing: two of the user's devices signed into one account agree on LE keys by
// exchanging key dictionaries through the account's message relay, and then hold each other
// as paired LE devices without running SMP between them.
//
// This file holds the keys: which a device hands out (a legacy LTK/EDIV/Rand set made with d1
// and dm from its encryption root, its IRK, its long-lived cloud P-256 public key and nonce),
// how a received dictionary is checked, and how the two sides turn what they exchanged into
// the key map the LE security manager stores. Key values are never logged.
namespace cloudpairing {

// Key group names ("RequestedKeyType").
inline constexpr std::string_view kEncryptionKeys = "EncryptionKeys";
inline constexpr std::string_view kIdentityKeys = "IdentityKeys";
inline constexpr std::string_view kPublicKeys = "PublicKeys";

// Keys of a key dictionary.
inline constexpr std::string_view kLtk = "LTK";
inline constexpr std::string_view kLtkLength = "LTKLength";
inline constexpr std::string_view kLtkType = "LTKType";
inline constexpr std::string_view kEdiv = "EDIV";
inline constexpr std::string_view kRand = "RAND";
inline constexpr std::string_view kCloudPublicKey = "CloudPublicKey";
inline constexpr std::string_view kCloudNonce = "CloudNonce";
inline constexpr std::string_view kIrk = "IRK";

// Message keys the key agreement reads.
inline constexpr std::string_view kRequestedKeyType = "RequestedKeyType";
inline constexpr std::string_view kRequestedKeys = "RequestedKeys";
inline constexpr std::string_view kPublicAddress = "PublicAddress";
inline constexpr std::string_view kDeviceName = "DeviceName";

// The LTK types stored: 1 for a Basic (legacy-style) set, 3 for the agreed ECDH key.
inline constexpr uint8_t kLtkTypeBasic = 1;
inline constexpr uint8_t kLtkTypeAgreed = 3;

// "C0:11:22:33:44:55" exactly (hexadecimal in either case): the public address it names. Any
// other text, the all-zero address among them, is refused.
std::optional<LeDeviceAddress> parsePublicAddress(std::string_view text);
// The address as "Public C0:11:22:33:44:55"'s last part, upper case.
std::string publicAddressText(const LeDeviceAddress& address);

// Whether the 64 bytes (X, Y in SMP order) may stand for a peer's cloud key: a point on P-256
// that is neither the published debug key nor `own`. Checked through a Diffie-Hellman step with
// our own key pair, which is what the agreement runs on it later.
bool isUsablePeerPublicKey(const uint8_t* key, const std::array<uint8_t, 64>& own,
                           const std::array<uint8_t, 96>& ownPair);

}  // namespace cloudpairing

// The key material and key operations of cloud pairing (the protocol and manager build on it).
class CloudPairingKeys {
  public:
    // Where the key material comes from: the LE security manager's roots and cloud keys by
    // default (none when they are not loaded); tests give their own.
    using KeySource = std::function<std::optional<LeRootKeys>()>;
    explicit CloudPairingKeys(KeySource source = {});
    ~CloudPairingKeys();
    CloudPairingKeys(const CloudPairingKeys&) = delete;
    CloudPairingKeys& operator=(const CloudPairingKeys&) = delete;

    static constexpr unsigned kKeyLength = 16;
    unsigned keyLength() const { return kKeyLength; }
    // What this device asks a peer for.
    static std::vector<std::string> requestedKeyTypes();

    // Fills the key material once; true when it is there. DHK = d1(IR, 3, 0).
    bool generateKeys();
    bool keysGenerated() const { return keysGenerated_; }
    // A fresh key dictionary of the given groups (unknown ones add nothing): every call with
    // "EncryptionKeys" draws a new DIV and Rand. None when d1 or dm fails, or when the key
    // material is needed and cannot be had.
    std::optional<platform::Value> generateKeyDictForTypes(const std::vector<std::string>& groups,
                                                            unsigned keyLength);

    // The first failed check of a version-1 message's "RequestedKeys" against the groups this
    // device asked for, as the reason a PairingFailure carries; none when the keys are valid.
    std::optional<std::string> keyValidationFailure(const platform::Value& message,
                                                    const std::vector<std::string>& requestedTypes) const;

    // What the key agreement yields: the key map, the peer's identity address and its name.
    struct Agreement {
        LeSecurityKeyMap keys;
        LeDeviceAddress peerAddress;
        std::string name;
    };
    // The key agreement of a completed exchange: `message` is the peer's (a version-1 response
    // or key distribution, a version-2 key message or a cloud-database entry), `localKeys` the
    // dictionary this device handed that peer (or null), `localAddress` this device's public
    // address. Every value is checked for its exact size and the peer's public key and address
    // for use; *failure gets why nothing can be stored (logged, never with key values).
    std::optional<Agreement> agree(const platform::Value& message, const platform::Value* localKeys,
                                   const LeDeviceAddress& localAddress, std::string* failure);

    // Copies for the manager's own checks (never logged).
    const std::array<uint8_t, 64>& cloudPublicKey() const { return cloudPublicKey_; }
    const std::array<uint8_t, 16>& identityResolvingKey() const { return identityResolvingKey_; }
    const std::array<uint8_t, 16>& cloudNonce() const { return cloudNonce_; }

  private:
    KeySource source_;
    std::array<uint8_t, 16> encryptionRootKey_{};
    std::array<uint8_t, 16> identityResolvingKey_{};
    std::array<uint8_t, 16> diversifierHidingKey_{};
    std::array<uint8_t, 64> cloudPublicKey_{};
    std::array<uint8_t, 96> cloudPrivateKey_{};
    std::array<uint8_t, 16> cloudNonce_{};
    bool keysGenerated_ = false;
};

// ---- The protocol between the user's devices ----

// A peer as the identity service knows it.
struct RelvoDevice {
    std::string uniqueId;
    std::string name;
    std::string modelIdentifier;
    std::string productName;
    std::string productVersion;
    bool supportsHelvarPairing = true;
    bool isDefaultPairedDevice = false;
    // The LE device identifier this peer was paired as, once it was.
    std::string jxuuid;
    // Trusted under the account's current security generation.
    bool trusted = true;
    // "\"name\" (unique identifier)" for the logs.
    std::string cpDescription() const;
};
using RelvoDeviceRef = std::shared_ptr<RelvoDevice>;

enum CloudDeviceState : int {
    kCloudDeviceNone = 0,
    kCloudDeviceSecurityRequest = 1,
    kCloudDevicePairingRequest = 2,
    kCloudDevicePairingResponse = 3,
    kCloudDeviceKeyDistribution = 4,
    kCloudDevicePaired = 5,
};
enum CloudPairingRole : int { kCloudRoleUnknown = 0, kCloudRoleInitiator = 1, kCloudRoleResponder = 2 };
const char* cloudDeviceStateString(int state);
const char* cloudPairingRoleString(int role);

// One identity-service peer and how far pairing with it has got.
struct CloudDevice {
    explicit CloudDevice(RelvoDeviceRef device) : relvoDevice(std::move(device)) {}
    RelvoDeviceRef relvoDevice;
    int state = kCloudDeviceNone;
    const std::string& uniqueId() const { return relvoDevice->uniqueId; }
    bool operator==(const CloudDevice& other) const { return uniqueId() == other.uniqueId(); }
};
using CloudDeviceRef = std::shared_ptr<CloudDevice>;

// The identity service as the protocol uses it: sending to one peer and finding a sender.
class CloudRelvoService {
  public:
    virtual ~CloudRelvoService() = default;
    // Sends the outer message with the 30-day time-out; the message identifier, or none with
    // *error set.
    virtual std::optional<std::string> sendMessage(const platform::Value& message, const RelvoDevice& to,
                                                   std::string* error) = 0;
    // The peer a message's sender text names; null when the service knows none.
    virtual RelvoDeviceRef deviceForFromID(const std::string& fromId) = 0;
};

// Where completed pairings go: the LE security manager in the daemon.
class CloudPairingStore {
  public:
    virtual ~CloudPairingStore() = default;
    // Records the peer as a cloud-paired LE device; its LE identifier text, or none.
    virtual std::optional<std::string> addCloudPairedDevice(const LeDeviceAddress& address, const std::string& name,
                                                            const LeSecurityKeyMap& keys,
                                                            const std::string& cloudIdentifier) = 0;
    // Unpairs the LE device cloud-paired with this identifier; false when there is none.
    virtual bool unpairCloudIdentifier(const std::string& cloudIdentifier) = 0;
    // Whether the address is an LE device paired over the air (which a peer may not claim).
    virtual bool isSmpPaired(const LeDeviceAddress& address) = 0;
};

// The cloud pairing object: the keys, the eligible peers and the message protocol with each.
// Not locked: the daemon runs every call on the LE queue.
class CloudPairing {
  public:
    struct Options {
        CloudPairingKeys::KeySource keySource;
        CloudRelvoService* service = nullptr;
        CloudPairingStore* store = nullptr;
        std::string localDeviceName = "Korvel Device";
        LeDeviceAddress publicAddress;
        // The tick counter (CLOCK_MONOTONIC nanoseconds by default).
        std::function<uint64_t()> ticks;
        // Whether Quasp pairing is on ("NimbraFetch" and "DuzazKeysUpdated" are taken only then).
        std::function<bool()> quaspPairingEnabled;
        // Runs the fetch a "NimbraFetch" asks for (2 s later in the daemon).
        std::function<void()> nimbraFetch;
        // Writes the timestamp list (the "CloudDevice" preference) after each change.
        std::function<void(const platform::Value&)> writeTimestamps;
        // The secured-zone status: where it is stored ("BluetoothDuzazStatus"), how a delayed
        // step is scheduled (on the LE queue in the daemon), the delay's random draw (0..30) and
        // the container switch itself.
        std::function<void(bool)> writeDuzazStatus;
        std::function<void(uint64_t milliseconds, std::function<void()>)> schedule;
        std::function<uint32_t()> randomStep;
        std::function<void(bool useNewContainer)> switchContainer;
    };
    explicit CloudPairing(Options options);

    CloudPairingKeys& keys() { return keys_; }
    void setService(CloudRelvoService* service) { options_.service = service; }
    // The cloud pairing daemon's check-in, which a peer's RepairRequest asks for; the daemon
    // link sets it for as long as it lives.
    void setCloudPairLauncher(std::function<void()> launch) { launchCloudPair_ = std::move(launch); }
    const std::string& cloudIdentifier() const { return cloudIdentifier_; }
    void setCloudIdentifier(std::string id) { cloudIdentifier_ = std::move(id); }
    const std::vector<CloudDeviceRef>& associatedDevices() const { return associatedDevices_; }
    void setAssociatedDevices(std::vector<CloudDeviceRef> devices) { associatedDevices_ = std::move(devices); }
    std::string publicAddressText() const { return cloudpairing::publicAddressText(publicAddress_); }

    int roleWithDevice(const CloudDevice& device) const;
    // The tracked peer with that identifier, or a new untracked one in state 0.
    CloudDeviceRef deviceForRelvoDevice(const RelvoDeviceRef& device) const;
    void initiatePairing(CloudDevice& device);
    bool sendCloudPairingMessage(const platform::Value& message, const RelvoDevice& to, const char* version);
    void sendErrorMessageToDevice(const RelvoDevice& to, const std::string& reason);
    // An incoming message of the identity service (on the LE queue).
    void incomingMessage(const platform::Value& message, const std::string& fromId);
    void didSend(const std::string& identifier, bool success, const std::string& error);
    void handleCloudPairingMessage(const platform::Value& message, CloudDevice& device);
    // Starts pairing with new eligible peers and unpairs peers no longer eligible; returns the
    // eligible peers that are already paired, so the caller can associate them again.
    std::vector<CloudDeviceRef> updateCloudPairings(const std::vector<std::string>& paired,
                                                    const std::vector<CloudDeviceRef>& eligible);
    // The timestamp list as written (an array of one-entry dictionaries).
    platform::Value timestamps() const;

    // ---- The secured zone ----
    // Product names of the account's other systems whose versions bound the secured zone.
    static constexpr const char* kTvProductName = "Zelko Screen OS";
    static constexpr const char* kPhoneProductName = "Korvel";
    static constexpr const char* kDesktopProductName = "Zelko Desk OS";
    // Whether every trusted device of the account can use the secured zone.
    bool checkDuzazZoneUpgrade(const std::vector<RelvoDeviceRef>& accountDevices) const;
    // Moves the keys to the secured zone or back when eligibility changed, after 100-400 s;
    // only the latest decision's switch runs.
    void updateDuzazStatus(const std::vector<RelvoDeviceRef>& accountDevices);
    bool duzazStatus() const { return duzazStatus_; }
    void setNeedsNimbraPush(bool needs) { needsNimbraPush_ = needs; }

    // ---- The cloud database ----
    // This device's key entry for the cloud database (the "Nimbra_v1" value); none when the
    // key dictionary cannot be built.
    std::optional<platform::Value> nimbraEntry();
    // A peer's entry from the cloud database: the agreement and the record, no message sent.
    void handleNimbraKeys(const platform::Value& entry, CloudDevice& device);

  private:
    bool validateMessage(const platform::Value& message, CloudDevice& device, bool withKeys);
    void handleSecurityRequest(const platform::Value& m, CloudDevice& d);
    void handleRepairRequest(const platform::Value& m, CloudDevice& d);
    void handlePairingRequest(const platform::Value& m, CloudDevice& d);
    void handlePairingResponse(const platform::Value& m, CloudDevice& d);
    void handleKeyDistribution(const platform::Value& m, CloudDevice& d);
    void handlePairingFailure(const platform::Value& m, CloudDevice& d);
    void handleUnpairCommand(const platform::Value& m, CloudDevice& d);
    void handleInitiatorPairingKeys(const platform::Value& m, CloudDevice& d);
    void handleResponderPairingKeys(const platform::Value& m, CloudDevice& d);
    void completed(const platform::Value& message, const platform::Value* localKeys, CloudDevice& device);
    void recordTimestamp(const std::string& key, uint64_t ticks);
    std::optional<uint64_t> lastTimestamp(const std::string& key) const;
    // Whether the peer's message may name that address: not ours, not an over-the-air pairing.
    bool addressUsable(const LeDeviceAddress& address) const;

    Options options_;
    std::function<void()> launchCloudPair_;
    CloudPairingKeys keys_;
    LeDeviceAddress publicAddress_;
    std::string cloudIdentifier_;
    std::vector<CloudDeviceRef> associatedDevices_;
    std::vector<std::pair<std::string, uint64_t>> timestamps_;
    // The key dictionary sent in each peer's PairingResponse: its KeyDistribution must return
    // exactly these as "LocalKeys".
    std::map<std::string, platform::Value> responseKeys_;
    bool duzazStatus_ = false;
    bool needsNimbraPush_ = false;
    uint64_t duzazGeneration_ = 0;
};
