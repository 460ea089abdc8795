#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"

// The platform's pairing store: this device's long-term pairing identity (an Ed25519 key pair
// whose private half lives in the keychain) and the peers it has paired with, each with the
// peer's long-term public key. Peers are kept in one file below the root, readable only by its
// owner; nothing secret is in it, but who paired with this device is nobody else's business.
namespace platform::pairing {

inline constexpr const char* kErrorDomain = "com.zelko.pairing";
enum : int64_t {
    kErrorStore = 1,     // the peer file or the keychain could not be read or written
    kErrorNotFound = 2,  // no such peer
    kErrorCrypto = 3,    // the key could not be made or read
    kErrorInvalid = 4,   // a peer without identifier or with a key that is not 32 bytes
};

// The keychain item of this device's private key.
inline constexpr const char* kIdentityKeychainService = "com.zelko.pairing.identity";
inline constexpr const char* kIdentityKeychainAccount = "local";
inline constexpr const char* kIdentityKeychainGroup = "com.zelko.pairing";
// The peer files, below the root: "Peers.plist" for the default store, "NAME-Peers.plist" for a
// named one (a remote's own store beside this device's, as in tests and tools).
inline constexpr const char* kPeersDirectory = "/var/mobile/Library/Pairing";
// Posted whenever the peer file changed, so other processes read it again.
inline constexpr const char* kPeersChangedNotification = "com.zelko.pairing.peers-changed";

struct Identity {
    std::string identifier;  // a UUID string, this device's pairing identifier
    std::string publicKey;   // 32 bytes, Ed25519
    std::string privateKey;  // 32 bytes, Ed25519 seed; never logged
};

struct Peer {
    std::string identifier;
    std::string publicKey;  // 32 bytes, Ed25519
    std::string name;
    bool system = false;  // made through the system's own pairing, not by an app's session
    platform::Value info =
        platform::Value(platform::Value::Dictionary{});  // what the pairing stored beside it
    friend bool operator==(const Peer&, const Peer&) = default;
};

// Store names are empty (the default store) or of letters, digits, '.', '-' and '_'; any other
// name fails with kErrorInvalid.
std::string peersPath(const std::string& store = {});

// This store's identity; made (and its private key stored) on first use when `create`.
std::optional<Identity> copyLocalIdentity(bool create, Error* error, const std::string& store = {});
// Forgets the identity: the next copyLocalIdentity(true) makes a new one, so every peer must
// pair again. Not having one is no error.
bool deleteLocalIdentity(Error* error, const std::string& store = {});

// Every stored peer, in the order they were added.
std::optional<std::vector<Peer>> copyPeers(Error* error, const std::string& store = {});
std::optional<Peer> findPeer(const std::string& identifier, const std::string& store = {});
// Adds a peer or replaces the one with its identifier.
bool savePeer(const Peer& peer, Error* error, const std::string& store = {});
// Removes a peer without telling this process's pairing manager at once (it hears of it through
// the change notification, as of a removal by another process); the default store's peers are
// removed through the manager.
bool deletePeer(const std::string& identifier, Error* error, const std::string& store);

// The pairing manager of this process, for the default store: removal goes through it so that its
// removed-peer handlers hear of it; a removal by another process is heard through the change notification
// (the peers that are gone from the file are reported).
class PairingManager {
  public:
    using RemovedPeerHandler = std::function<void(const Peer&)>;
    static PairingManager& instance();

    // kErrorNotFound when no peer has that identifier.
    bool removePeer(const std::string& identifier, Error* error);
    // Every handler runs on `queue` (the global default queue when none) once per removed peer.
    // Returns a token for removeHandler.
    int addRemovedPeerHandler(RemovedPeerHandler handler,
                              std::shared_ptr<platform::queue::Queue> queue = nullptr);
    void removeHandler(int token);

    // Reads the file again and reports peers that left it since the last read (what the change
    // notification runs; public for processes without a notification source).
    void reload();

  private:
    PairingManager();
    void report(const std::vector<Peer>& removed);
    struct Handler {
        int token;
        RemovedPeerHandler handler;
        std::shared_ptr<platform::queue::Queue> queue;
    };
    std::mutex mutex_;
    std::vector<Handler> handlers_;
    std::vector<Peer> known_;
    int nextToken_ = 1;
    int notifyToken_ = -1;
    std::string notifyRoot_;
};

}  // namespace platform::pairing
