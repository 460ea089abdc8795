#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/client/SVExternalClientConnection.h"
#include "media/client/SVPairedDevice.h"
#include "platform/objects/Error.h"
#include "platform/pairing/Pairing.h"
#include "platform/queue/Queue.h"

// Pairing of a remote with this device, and the session that pairing leaves behind.
//
// Pair setup (state 2) proves a 4-digit PIN shown on the accessory and typed on the initiator
// with SRP-6a (RFC 5054, 3072-bit group, SHA-256), and then trades the two long-term Ed25519
// identities, each signed, encrypted under keys derived from the SRP secret (HKDF-SHA-256).
// Pair verify (state 3) proves an earlier pairing: X25519 ephemeral keys, each side signing both
// public keys with its long-term key. Either way the result is a pair of AES-256-GCM keys, one
// per direction, whose 64-bit counters are the nonces: a replayed, reordered or forged frame
// does not open, and the session is then no longer valid.

inline constexpr const char* kSVCryptoPairingErrorDomain = "SVCryptoPairingErrorDomain";
// Codes of that domain; also the statuses a side sends the other in a crypto-pairing message.
enum : int32_t {
    kSVCryptoPairingErrorUnknown = 1,
    kSVCryptoPairingErrorAuthentication = 2,  // wrong PIN, bad signature, unknown peer
    kSVCryptoPairingErrorBackoff = 3,         // too many failed setups: try again later
    kSVCryptoPairingErrorBusy = 4,            // another setup is running
    kSVCryptoPairingErrorProtocol = 5,        // a message out of order or malformed
    kSVCryptoPairingErrorStore = 6,           // the identity or peer could not be kept
    kSVCryptoPairingErrorNotAllowed = 7,      // pairing is not allowed now
    kSVCryptoPairingErrorCancelled = 8,       // closed, or the peer gave up (its status)
};

// In the user info of an attempt's error when the other side reported the failure (its status
// came in a crypto-pairing message), so it needs no answer.
inline constexpr const char* kSVCryptoPairingPeerReportedKey = "SVCryptoPairingPeerReported";

// Roles: the initiator (a remote: it types the PIN) and the accessory (this device: it shows
// the PIN). Sessions that only manage the store take either.
enum : int {
    kSVCryptoPairingRoleInitiator = 0,
    kSVCryptoPairingRoleAccessory = 1,
};
enum : uint32_t {
    kSVCryptoPairingStateNone = 0,
    kSVCryptoPairingStateSetup = 2,
    kSVCryptoPairingStateVerify = 3,
};

class SVCryptoPairingSession;

// Called on the session's own serial queue.
class SVCryptoPairingSessionDelegate {
  public:
    virtual ~SVCryptoPairingSessionDelegate() = default;
    // Bytes to hand the other side in a crypto-pairing message.
    virtual void pairingSessionDidPrepareExchangeData(SVCryptoPairingSession&, const std::string& /*data*/) {}
    // The accessory's PIN for this attempt, to show to the user (never to log).
    virtual void pairingSessionShowSetupCode(SVCryptoPairingSession&, const std::string& /*code*/) {}
    // The initiator needs the PIN the user read: answer with setSetupCode().
    virtual void pairingSessionNeedsSetupCode(SVCryptoPairingSession&) {}
    // Once per attempt: none when the session is established (isValid()).
    virtual void pairingSessionDidCompleteExchange(SVCryptoPairingSession&,
                                                   const std::optional<platform::Error>&) {}
};

// Where one side keeps its identity and its peers. The accessory uses the platform's store;
// a remote names a store of its own so that two sides can share a root.
struct SVPairingStore {
    std::string name;  // empty: the platform's default store
    bool system = false;
};

class SVCryptoPairingSession : public SVCryptoSession,
                               public std::enable_shared_from_this<SVCryptoPairingSession> {
  public:
    SVCryptoPairingSession(int role, std::optional<SVPairedDevice> device, SVPairingStore store = {});
    ~SVCryptoPairingSession() override;
    SVCryptoPairingSession(const SVCryptoPairingSession&) = delete;
    SVCryptoPairingSession& operator=(const SVCryptoPairingSession&) = delete;

    int role() const { return role_; }
    const std::optional<SVPairedDevice>& device() const { return device_; }
    void setDelegate(std::weak_ptr<SVCryptoPairingSessionDelegate> delegate);

    // Starts an attempt in state 2 or 3 (anything else fails). An initiator prepares its first
    // message at once (the delegate hears of it). Opening again starts over.
    bool openInState(uint32_t state);
    uint32_t state() const;
    // Ends the attempt and forgets the keys; an attempt still running completes with
    // kSVCryptoPairingErrorCancelled.
    void close();
    // Whether the store holds a peer with the device's identifier.
    bool isPaired() const;

    // Takes the other side's bytes; `completion` (optional) runs on the session's queue with an
    // error when they could not be processed (the attempt then also completes with it).
    void handlePairingExchangeData(std::string data,
                                   std::function<void(std::optional<platform::Error>)> completion);
    // The other side gave up with `status`: the attempt ends with that code.
    void handlePairingFailureWithStatus(int32_t status);
    // The initiator's PIN, as the user typed it.
    void setSetupCode(std::string code);

    // The peer's pairing identifier, proved by the exchange; none until the session is valid.
    std::optional<std::string> peerIdentifier() const override;

    // This side's identity is forgotten (role 1 without a device: this device's).
    bool deleteIdentity(platform::Error* error);

    // SVCryptoSession: sealing once the exchange completed.
    bool isValid() const override;
    std::optional<std::string> seal(const std::string& plain) override;
    std::optional<std::string> open(const std::string& sealed) override;

  protected:
    SVPairingStore store_;

  private:
    struct Attempt;
    void run(std::function<void()> work);
    void finish(std::optional<platform::Error> error);
    void fail(int32_t code, const char* why, bool tellPeer);
    void send(const std::string& data);
    bool process(const std::string& data, platform::Error& error);
    bool setupStep(const std::string& data, platform::Error& error);
    bool verifyStep(const std::string& data, platform::Error& error);
    void startInitiator();
    void continueInitiatorSetup();
    void establish(const std::string& secret, const std::string& salt, const std::string& peerId);
    std::optional<platform::pairing::Identity> identity(platform::Error* error) const;
    std::optional<platform::pairing::Peer> findStoredPeer(const std::string& identifier) const;
    bool storePeer(const std::string& identifier, const std::string& publicKey, platform::Error* error);

    const int role_;
    const std::optional<SVPairedDevice> device_;
    const std::shared_ptr<platform::queue::Queue> queue_;
    mutable std::mutex mutex_;
    std::weak_ptr<SVCryptoPairingSessionDelegate> delegate_;
    uint32_t state_ = kSVCryptoPairingStateNone;
    std::unique_ptr<Attempt> attempt_;
    uint64_t generation_ = 0;
    // The established session.
    bool valid_ = false;
    std::string writeKey_, readKey_;
    uint64_t writeCounter_ = 0, readCounter_ = 0;
    std::optional<std::string> peerIdentifier_;
};

// Backed by the platform's pairing store: role 1 with the connecting device's record for a
// connection; role 0 without a device to list peers, with a record to remove that peer.
class SVPlatformPairingSession : public SVCryptoPairingSession {
  public:
    SVPlatformPairingSession(int role, std::optional<SVPairedDevice> device);
    // Every stored peer of this kind as a paired-device record (identifier and name).
    std::vector<SVPairedDevice> pairedDevices() const;
    // Removes the peer named by the device record, through the platform's pairing manager.
    bool removePeer(platform::Error* error);

  protected:
    SVPlatformPairingSession(int role, std::optional<SVPairedDevice> device, bool system);
};

// The same for pairings made through the system itself.
class SVPlatformSystemPairingSession : public SVPlatformPairingSession {
  public:
    SVPlatformSystemPairingSession(int role, std::optional<SVPairedDevice> device);
    static platform::pairing::PairingManager& pairingManager();
};

// Updates what is stored of a paired device (its name) from a newer device record.
class SVExternalDevicePairingSession {
  public:
    explicit SVExternalDevicePairingSession(SVPairedDevice device);
    bool open();
    // False when the device has no stored pairing, or it could not be written.
    bool updatePeer(platform::Error* error);

  private:
    SVPairedDevice device_;
    bool open_ = false;
};

// The process's protocol-message logger: when on, each message sent or received is logged by
// type, identifier, encryption and size, never by content.
class SVProtocolMessageLogger {
  public:
    static SVProtocolMessageLogger& sharedLogger();
    bool shouldLog() const;
    void setShouldLog(bool on);
    void logMessage(const SVProtocolMessage& message, bool outgoing, const std::string& peer);

  private:
    std::atomic<bool> shouldLog_{false};
};
