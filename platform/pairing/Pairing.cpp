/*
 * Keeps the device's pairing identity in the keychain and its paired peers in property-list files,
 * separately for each store name. Changes to a peer file go through modifyPeers, which holds a
 * file lock across read, change and write, and a successful write posts a notification.
 * PairingManager listens for that notification, compares the file with the list it last saw and
 * tells its handlers which peers are gone, whichever process removed them. Its mutex guards that
 * list and the handlers; handlers run later on their own queues, outside the mutex.
 */
#include "platform/pairing/Pairing.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/keychain/Keychain.h"
#include "platform/log/Log.h"
#include "platform/notify/Notify.h"
#include "platform/objects/UUID.h"
#include "platform/pairing/Crypto.h"
#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"

namespace platform::pairing {

namespace {

platform::log::Log* pairingLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.pairing", "Store");
    return log;
}

// The name becomes part of a file name and a keychain account, so path separators are refused. The
// empty name passes and means the default store.
bool validStoreName(const std::string& store) {
    return std::all_of(store.begin(), store.end(),
                       [](char c) { return std::isalnum(uint8_t(c)) || c == '.' || c == '-' || c == '_'; }) &&
           store != "." && store != ".." && store.size() <= 128;
}

// Callers that do not want the reason pass null.
void setError(Error* error, int64_t code, std::string text) {
    if (error) *error = Error::make(kErrorDomain, code, std::move(text));
}

// The default store uses the fixed account name; the others use the store name itself.
std::string account(const std::string& store) {
    return store.empty() ? kIdentityKeychainAccount : store;
}

// Serialises read-modify-write of a peer file between threads and processes.
class FileLock {
  public:
    // Locks a file beside the peer file, so the lock works before the peer file exists and is
    // unaffected when that file is replaced. Each FileLock opens its own descriptor, and flock
    // treats those as separate holders, so two threads of one process also exclude each other.
    explicit FileLock(const std::string& path) {
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        // Closing the descriptor releases the lock. The .lock file itself stays on disk.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice and drop the lock early.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// An unreadable file or one whose root is not an array is an error, not an empty list; otherwise
// the next modifyPeers would write a nearly empty list over it.
std::optional<std::vector<Peer>> readPeers(const std::string& path, Error* error) {
    std::vector<Peer> peers;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return peers;  // no file: no peers
    Error e;
    auto root = platform::plist::readFile(path, &e);
    if (!root || !root->isArray()) {
        setError(error, kErrorStore, "the peer file cannot be read");
        return std::nullopt;
    }
    for (const auto& v : *root->asArray()) {
        const std::string* id = v.getString("Identifier");
        const auto* key = v.getData("PublicKey");
        // An entry without an identifier or a 32-byte key is passed over, and the others still
        // load.
        if (!id || !key || key->size() != 32) continue;
        Peer p;
        p.identifier = *id;
        p.publicKey.assign(key->begin(), key->end());
        if (const std::string* name = v.getString("Name")) p.name = *name;
        p.system = v.getBool("System").value_or(false);
        // Info is taken only when it is a dictionary, the same rule savePeer applies before
        // writing.
        if (const platform::Value* info = v.get("Info"); info && info->isDictionary()) p.info = *info;
        peers.push_back(std::move(p));
    }
    return peers;
}

// Call it with the FileLock held, as modifyPeers does. The keys written here must match those
// readPeers looks up.
bool writePeers(const std::string& path, const std::vector<Peer>& peers, Error* error) {
    platform::Value::Array list;
    for (const auto& p : peers)
        list.push_back(platform::Value::dictionary({{"Identifier", p.identifier},
                                                    {"PublicKey", platform::Value::data(p.publicKey)},
                                                    {"Name", p.name},
                                                    {"System", p.system},
                                                    {"Info", p.info}}));
    auto bytes = platform::plist::serialize(platform::Value(list), platform::plist::Format::Binary);
    if (!bytes || !platform::plist::writeFileAtomically(path, *bytes, nullptr, 0600)) {
        setError(error, kErrorStore, "the peer file cannot be written");
        return false;
    }
    // Posted only after the new file is in place, so a listener that reads at once sees the
    // change.
    platform::notify::post(kPeersChangedNotification);
    return true;
}

bool prepareDirectory(Error* error) {
    std::string dir = platform::paths::resolve(kPeersDirectory);
    if (!platform::paths::makeDirectories(dir, 0700)) {
        setError(error, kErrorStore, "the pairing directory cannot be made");
        return false;
    }
    // What only this device's pairing keeps: nobody else lists it.
    ::chmod(dir.c_str(), 0700);
    return true;
}

// Applies `change` to the peer list under the file lock and writes it back.
template <typename Change>
bool modifyPeers(const std::string& store, Error* error, Change change) {
    if (!validStoreName(store)) {
        setError(error, kErrorInvalid, "bad store name");
        return false;
    }
    if (!prepareDirectory(error)) return false;
    const std::string path = peersPath(store);
    // Taken before the read and held until the function returns; with a later lock, two writers
    // could read the same list and the second would undo the first's change.
    FileLock lock(path);
    if (!lock.ok()) {
        setError(error, kErrorStore, "the peer file cannot be locked");
        return false;
    }
    auto peers = readPeers(path, error);
    if (!peers) return false;
    if (!change(*peers, error)) return false;
    return writePeers(path, *peers, error);
}

}  // namespace

// Store "lab" gives "lab-Peers.plist" and the empty name gives "Peers.plist". The name is not
// checked here; modifyPeers and copyPeers do that before calling.
std::string peersPath(const std::string& store) {
    return platform::paths::resolve(std::string(kPeersDirectory) + "/" +
                                    (store.empty() ? std::string("Peers.plist") : store + "-Peers.plist"));
}

// Returns the stored identity or, if there is none and `create` is set, makes one. The keychain
// item holds the 32-byte private seed as its secret and the identifier as its label; the public
// key is not stored but derived from the seed on each read.
std::optional<Identity> copyLocalIdentity(bool create, Error* error, const std::string& store) {
    if (!validStoreName(store)) {
        setError(error, kErrorInvalid, "bad store name");
        return std::nullopt;
    }
    platform::keychain::Query q;
    q.service = kIdentityKeychainService;
    q.account = account(store);
    q.accessGroup = kIdentityKeychainGroup;
    std::vector<platform::keychain::FoundItem> found;
    int status = platform::keychain::copyMatching(q, true, 1, found);
    if (status == platform::keychain::kStatusSuccess && !found.empty() && found[0].secret &&
        found[0].secret->size() == 32) {
        Identity id;
        id.identifier = found[0].attributes.label;
        id.privateKey = *found[0].secret;
        auto pub = ed25519PublicKey(id.privateKey);
        if (pub && !id.identifier.empty()) {
            id.publicKey = *pub;
            return id;
        }
        setError(error, kErrorCrypto, "the stored identity is unusable");
        return std::nullopt;
    }
    // Any other keychain status is an error even with `create` set, so a keychain that cannot be
    // read for now does not lead to a second identity.
    if (status != platform::keychain::kStatusItemNotFound && status != platform::keychain::kStatusSuccess) {
        setError(error, kErrorStore, "the keychain cannot be read (" + std::to_string(status) + ")");
        return std::nullopt;
    }
    if (!create) {
        setError(error, kErrorNotFound, "no identity");
        return std::nullopt;
    }
    Identity id;
    id.privateKey = randomBytes(32);
    // randomBytes returns an empty string on failure; the size check turns that into the same
    // error as a failed derivation.
    auto pub = id.privateKey.size() == 32 ? ed25519PublicKey(id.privateKey) : std::nullopt;
    if (!pub) {
        setError(error, kErrorCrypto, "no key could be made");
        return std::nullopt;
    }
    id.publicKey = *pub;
    id.identifier = platform::UUID::random().string();
    platform::keychain::Attributes attributes(kIdentityKeychainService, account(store),
                                              kIdentityKeychainGroup, false, id.identifier);
    status = platform::keychain::addItem(attributes, id.privateKey);
    // The lookup and the add are separate steps, so the add decides who wins.
    if (status == platform::keychain::kStatusDuplicateItem) {
        // Another thread or process made one first: take that one.
        OPENSSL_cleanse(id.privateKey.data(), id.privateKey.size());
        // With `create` false this second call cannot add anything, so the recursion ends after
        // one step.
        return copyLocalIdentity(false, error, store);
    }
    if (status != platform::keychain::kStatusSuccess) {
        setError(error, kErrorStore, "the identity cannot be stored (" + std::to_string(status) + ")");
        return std::nullopt;
    }
    platform::log::logDefault(pairingLog(), "Created pairing identity %{public}s", id.identifier.c_str());
    return id;
}

bool deleteLocalIdentity(Error* error, const std::string& store) {
    if (!validStoreName(store)) {
        setError(error, kErrorInvalid, "bad store name");
        return false;
    }
    platform::keychain::Query q;
    q.service = kIdentityKeychainService;
    q.account = account(store);
    q.accessGroup = kIdentityKeychainGroup;
    int status = platform::keychain::deleteItems(q);
    // Nothing to delete counts as success, so deleting twice is fine.
    if (status != platform::keychain::kStatusSuccess && status != platform::keychain::kStatusItemNotFound) {
        setError(error, kErrorStore, "the identity cannot be deleted (" + std::to_string(status) + ")");
        return false;
    }
    return true;
}

// Reads without the file lock, so the list may be out of date by the time it is used. Writing back
// a list obtained here could lose another writer's change; use savePeer or deletePeer.
std::optional<std::vector<Peer>> copyPeers(Error* error, const std::string& store) {
    if (!validStoreName(store)) {
        setError(error, kErrorInvalid, "bad store name");
        return std::nullopt;
    }
    return readPeers(peersPath(store), error);
}

// An unreadable file and an unknown identifier both give none; call copyPeers with an error to
// tell them apart.
std::optional<Peer> findPeer(const std::string& identifier, const std::string& store) {
    auto peers = copyPeers(nullptr, store);
    if (!peers) return std::nullopt;
    for (auto& p : *peers)
        if (p.identifier == identifier) return p;
    return std::nullopt;
}

// Adds the peer or replaces the whole entry with the same identifier, in its old position. Fields
// are not merged, so a caller changing one field passes the others along too.
bool savePeer(const Peer& peer, Error* error, const std::string& store) {
    if (peer.identifier.empty() || peer.publicKey.size() != 32 || !peer.info.isDictionary()) {
        setError(error, kErrorInvalid, "a peer needs an identifier and a 32-byte key");
        return false;
    }
    return modifyPeers(store, error, [&](std::vector<Peer>& peers, Error*) {
        auto it = std::find_if(peers.begin(), peers.end(),
                               [&](const Peer& p) { return p.identifier == peer.identifier; });
        if (it != peers.end())
            *it = peer;
        else
            peers.push_back(peer);
        return true;
    });
}

namespace {
// Shared by deletePeer and PairingManager::removePeer. An unknown identifier is an error and
// leaves the file untouched.
bool erasePeer(const std::string& identifier, Error* error, const std::string& store,
               std::optional<Peer>* removed) {
    return modifyPeers(store, error, [&](std::vector<Peer>& peers, Error* e) {
        auto it = std::find_if(peers.begin(), peers.end(),
                               [&](const Peer& p) { return p.identifier == identifier; });
        if (it == peers.end()) {
            setError(e, kErrorNotFound, "no such peer");
            return false;
        }
        // Copied out before the erase, which invalidates `it`. The copy is meaningful only if the
        // whole call returns true, since the write can still fail afterwards.
        if (removed) *removed = *it;
        peers.erase(it);
        return true;
    });
}
}  // namespace

bool deletePeer(const std::string& identifier, Error* error, const std::string& store) {
    return erasePeer(identifier, error, store, nullptr);
}

PairingManager& PairingManager::instance() {
    // Never destroyed, so the `this` held by the notification callback stays valid while the
    // process exits.
    static PairingManager* manager = new PairingManager();
    return *manager;
}

PairingManager::PairingManager() = default;

// Works on the default store. It reports the peer itself and does not wait for the change
// notification.
bool PairingManager::removePeer(const std::string& identifier, Error* error) {
    std::optional<Peer> removed;
    {
        // The file and what this manager last saw of it change together, so a reload that the
        // change notification starts meanwhile does not report the peer a second time.
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes the file lock while mutex_ is held. Code that needs both must keep this order, or
        // two threads could block each other.
        if (!erasePeer(identifier, error, {}, &removed)) return false;
        known_.erase(std::remove_if(known_.begin(), known_.end(),
                                    [&](const Peer& p) { return p.identifier == identifier; }),
                     known_.end());
    }
    platform::log::logDefault(pairingLog(), "Removed peer %{public}s", identifier.c_str());
    // Called after the mutex is released, because report() locks it again and std::mutex is not
    // recursive. `removed` is set whenever erasePeer returned true.
    report({*removed});
    return true;
}

// Returns a token for removeHandler. The first call also starts listening for peer changes, and a
// later call starts over if the root path has changed since. Without a queue the handler runs on
// the global one.
int PairingManager::addRemovedPeerHandler(RemovedPeerHandler handler,
                                          std::shared_ptr<platform::queue::Queue> queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string root = platform::paths::root();
    if (notifyToken_ < 0 || root != notifyRoot_) {
        if (notifyToken_ >= 0) platform::notify::cancel(notifyToken_);
        notifyToken_ = -1;
        notifyRoot_ = root;
        platform::notify::registerDispatch(kPeersChangedNotification, notifyToken_,
                                           platform::queue::Queue::global(),
                                           [this](platform::notify::Token) { reload(); });
        // Read after registering, so a change made in between still triggers a reload. That reload
        // waits for mutex_ and so compares against this list.
        known_ = copyPeers(nullptr).value_or(std::vector<Peer>{});
    }
    int token = nextToken_++;
    handlers_.push_back(
        {token, std::move(handler), queue ? std::move(queue) : platform::queue::Queue::global()});
    return token;
}

// A report that has already copied the handler list or queued its calls may still invoke the
// handler after this returns.
void PairingManager::removeHandler(int token) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(std::remove_if(handlers_.begin(), handlers_.end(),
                                   [&](const Handler& h) { return h.token == token; }),
                    handlers_.end());
}

// Compares by identifier only. If known_ holds A and B and the file now holds B and C, A is
// reported, C is not, and known_ becomes B and C.
void PairingManager::reload() {
    std::vector<Peer> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = copyPeers(nullptr);
        // When the file cannot be read, known_ is kept as it is, so a failed read is not mistaken
        // for the removal of every peer.
        if (!now) return;
        for (const auto& p : known_)
            if (std::none_of(now->begin(), now->end(),
                             [&](const Peer& q) { return q.identifier == p.identifier; }))
                removed.push_back(p);
        known_ = std::move(*now);
    }
    // Outside the block above because report() takes the mutex itself.
    if (!removed.empty()) report(removed);
}

// Must be called without mutex_ held. Handlers are copied under the lock and then queued, one call
// for each handler and removed peer.
void PairingManager::report(const std::vector<Peer>& removed) {
    std::vector<Handler> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handlers = handlers_;
    }
    for (const auto& h : handlers)
        for (const auto& p : removed) h.queue->async([handler = h.handler, p] { handler(p); });
}

}  // namespace platform::pairing
