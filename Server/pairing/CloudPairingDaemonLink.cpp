/*
 * Accepts connections from the cloud pairing daemon, sorts its events, and sends requests back
 * over a separate connection that is opened on first use. A public-key upload is a loop: support
 * for it is reported, the keys go out, and the request is repeated until a confirmation or an own
 * entry in a keys answer marks the identifier as uploaded. That mark lives both in a list in
 * memory and in a preference, and losing the key zone clears both. Delayed steps and connection
 * handlers hold a weak reference to alive_, so they do nothing once the object is gone. State is
 * touched on the LE queue without a lock.
 */
#include "Server/pairing/CloudPairingDaemonLink.h"

#include <algorithm>

#include "Server/platform/LogCategories.h"
#include "platform/log/Log.h"
#include "platform/plist/PropertyList.h"
#include "platform/tavel/ValueBridge.h"

namespace {

using platform::Value;
using platform::tavel::Connection;
using platform::tavel::ErrorKind;
using platform::tavel::Object;

platform::log::Log* corelog() {
    return logHandle(LogCategory::Core);
}

// Both directions use this envelope: handleMsg reads these two keys and veldradMsg writes them.
constexpr const char* kMsgId = "kMsgId";
constexpr const char* kMsgArgs = "kMsgArgs";
// Wraps a device's key entry inside its identifier's dictionary, both in uploads and in the
// answers read back.
constexpr const char* kEntryKey = "Nimbra_v1";
// A cloud-database answer holds at most this many devices' keys; an event no larger.
constexpr size_t kMaxEntries = 64;
constexpr size_t kMaxEventSize = 256 * 1024;
// Limits only how much of a confirmation's text reaches the log.
constexpr size_t kMaxIdentifierLength = 256;
// "NimbraFetch": the fetch 2 s after the message, and no other for 20 s after that.
constexpr uint64_t kFetchDelayMs = 2000;
constexpr uint64_t kFetchHoldMs = 20000;

// Whether the event may be read: within the property-list limits (depth, count, size), which
// is what converting it with the parser checks.
bool withinLimits(const Object& message) {
    // The size is measured on the binary form, and the parsed result is thrown away: only whether
    // the parser accepts it counts. A message that cannot be serialised at all is refused too.
    std::optional<std::string> bytes =
        platform::plist::serialize(platform::tavel::toValue(message), platform::plist::Format::Binary);
    if (!bytes || bytes->size() > kMaxEventSize) return false;
    return platform::plist::parse(*bytes).has_value();
}

}  // namespace

CloudPairingDaemonLink::CloudPairingDaemonLink(CloudPairing& pairing, Options options)
    : pairing_(pairing), options_(std::move(options)) {
    if (!options_.send) options_.send = [this](const Object& m) { sendToDaemon(m); };
    if (!options_.schedule) options_.schedule = [](uint64_t, std::function<void()>) {};
    if (!options_.random) options_.random = [] { return 0u; };
    // This callback holds a bare pointer to the link, which is why the destructor has to take it
    // out again.
    pairing_.setCloudPairLauncher([this] { launchCloudPair(); });
}

CloudPairingDaemonLink::~CloudPairingDaemonLink() {
    pairing_.setCloudPairLauncher(nullptr);
    // Goes before the cancels, so that a handler run because of them finds the weak reference
    // expired and leaves the members alone.
    alive_.reset();
    if (nimbraConnection_) nimbraConnection_->cancel();
    for (auto& c : clients_) c->cancel();
    if (serverConnection_) serverConnection_->cancel();
}

bool CloudPairingDaemonLink::startListener(std::shared_ptr<platform::queue::Queue> queue) {
    // Kept for sendToDaemon, whose connection reports its events on another queue and needs a way
    // back to this one.
    queue_ = queue;
    std::string error;
    nimbraConnection_ = Connection::createServiceListener(kListenerName, queue, &error);
    if (!nimbraConnection_) {
        platform::log::logError(corelog(), "Failed Registering %s service", kListenerName);
        return false;
    }
    std::weak_ptr<bool> alive = alive_;
    nimbraConnection_->setEventHandler([this, alive](const Object& event) {
        if (alive.lock()) handleConnectionEvent(event);
    });
    nimbraConnection_->resume();
    return true;
}

void CloudPairingDaemonLink::handleConnectionEvent(const Object& event) {
    // On a listener, an event that is itself a connection means a new client.
    if (auto client = event.asConnection()) {
        accept(client);
    } else if (event.isError()) {
        platform::log::logError(corelog(), "Cloudpairing Tavel server error: %s", event.typeName());
        if (event.asError() == ErrorKind::ConnectionInvalid) serverConnection_.reset();
    } else {
        platform::log::logDefault(corelog(), "Cloudpairing Unexpected Tavel server event: %s", event.typeName());
    }
}

void CloudPairingDaemonLink::accept(const std::shared_ptr<Connection>& client) {
    // Another local process could hand us keys of its own making as an eligible peer's.
    if (!client->isEntitled(kEntitlement)) {
        platform::log::logError(corelog(), "Cloudpairing Tavel peer %d lacks %s: refused", static_cast<int>(client->pid()),
                                kEntitlement);
        client->cancel();
        return;
    }
    // Held weakly because the handler belongs to the connection: a strong reference would make the
    // connection keep itself alive.
    std::weak_ptr<Connection> weak = client;
    std::weak_ptr<bool> alive = alive_;
    client->setEventHandler([this, alive, weak](const Object& e) {
        if (!alive.lock()) return;
        if (e.isError()) {
            // Only an invalid connection is finished and leaves the list; after any other error
            // the client stays and may go on sending.
            if (e.asError() == ErrorKind::ConnectionInvalid) {
                auto c = weak.lock();
                clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
            }
            return;
        }
        handleMsg(e);
    });
    // Listed before it is resumed, so an invalidation that comes straight away finds the entry to
    // remove.
    clients_.push_back(client);
    client->resume();
}

// Sorts one event by its identifier. Missing or malformed arguments become an empty dictionary, so
// the branches below simply find nothing to act on, and an unknown identifier is ignored.
void CloudPairingDaemonLink::handleMsg(const Object& message) {
    if (!message.isDictionary()) return;
    if (!withinLimits(message)) {
        platform::log::logError(corelog(), "Cloudpairing event beyond the message limits ignored");
        return;
    }
    const std::string id(message.getString(kMsgId).value_or(""));
    const Object* argsPtr = message.get(kMsgArgs);
    const Object args = argsPtr && argsPtr->isDictionary() ? *argsPtr : Object::dictionary();
    const ClientEvents& c = options_.client;
    // Forwards a data argument only if it is present and a handler is set. The bytes are borrowed
    // from the message, so a receiver that needs them later must copy them.
    auto blob = [&](const char* key, const std::function<void(const uint8_t*, size_t)>& to) {
        if (const std::vector<uint8_t>* b = args.getData(key); b && to) to(b->data(), b->size());
    };
    if (id == "keysReceivedFromNimbra") {
        if (const Object* keys = args.get("keysReceivedFromNimbra"); keys && keys->isDictionary())
            keysReceivedFromNimbra(*keys);
    } else if (id == "uuidUploaded") {
        if (const Object* v = args.get("uuidUploaded")) uuidUploaded(*v);
    } else if (id == "EncryptionSupport") {
        // Support that is absent or false changes nothing: it does not take back an earlier yes.
        // The flag must be set before the upload, which returns at once without it.
        if (args.getBool("kEncryptionSupport").value_or(false)) {
            needsNimbraPush_ = true;
            pairing_.setNeedsNimbraPush(true);
            uploadPublicKeys();
        }
    } else if (id == "duzazZoneLost") {
        duzazZoneLost();
    } else if (id == "SignInStatusChanged") {
        // A missing status is dropped and not reported as signed out.
        if (auto v = args.getBool("kSignInStatus"); v && c.signInStatusChanged) c.signInStatusChanged(*v);
    } else if (id == "MasterKeysAvailable") {
        blob("kMasterKeyBlob", c.masterKeysReceived);
    } else if (id == "MasterKeysNotAvailable") {
        // The key only has to be present; its value is not looked at.
        if (args.get("kMasterKeyBlob") && c.masterKeysNotAvailable) c.masterKeysNotAvailable();
    } else if (id == "DeviceInfoAvailable") {
        blob("kDeviceInfoBlob", c.deviceInfoReceived);
    } else if (id == "DeviceInfoUploadStatus") {
        if (auto v = args.getBool("kUploadStatus"); v && c.deviceInfoUploadStatus) c.deviceInfoUploadStatus(*v);
    } else if (id == "DuzazBlobUpdate") {
        blob("kDeviceInfoBlob", c.deviceInfoUpdated);
    }
}

// Connects on the first request and keeps the connection for later ones. When connecting fails the
// request is dropped; uploads survive that through scheduleRetry, other requests are not repeated
// here.
void CloudPairingDaemonLink::sendToDaemon(const Object& message) {
    if (!serverConnection_) {
        auto connection = Connection::createServiceConnection(kDaemonServiceName, platform::queue::Queue::global(platform::queue::QoS::Background));
        if (!connection) {
            platform::log::logDebug(corelog(), "Failed to connect to veldrad");
            return;
        }
        platform::log::logDebug(corelog(), "Connected to veldrad");
        // Its events are of no use here, but a daemon that was never there leaves the
        // connection unusable for good: the next request connects again.
        std::weak_ptr<bool> alive = alive_;
        std::weak_ptr<Connection> weak = connection;
        auto queue = queue_;
        // Runs on the background queue, so it touches no member there and passes the work to the
        // link's own queue. Before startListener has supplied a queue it does nothing.
        connection->setEventHandler([this, alive, weak, queue](const Object& e) {
            if (!e.isError() || e.asError() != ErrorKind::ConnectionInvalid || !queue) return;
            queue->async([this, alive, weak] {
                // Compared with the connection that failed, since a late event from an old
                // connection must not drop the one that replaced it.
                if (alive.lock() && serverConnection_ && serverConnection_ == weak.lock()) serverConnection_.reset();
            });
        });
        connection->resume();
        serverConnection_ = connection;
    }
    serverConnection_->send(message);
}

// Every request passes through options_.send, so a caller-supplied sender sees the same envelope
// as the daemon.
void CloudPairingDaemonLink::veldradMsg(const char* id, const Object& args) {
    Object message = Object::dictionary();
    message.set(kMsgId, Object::string(id));
    if (!args.isNull()) message.set(kMsgArgs, args);
    options_.send(message);
}

// Looks only at the list in memory, which may hold several identifiers and starts empty with each
// link. The preference holds one and outlives the process.
bool CloudPairingDaemonLink::uploaded(const std::string& id) const {
    return std::find(cloudUploadedKeys_.begin(), cloudUploadedKeys_.end(), id) != cloudUploadedKeys_.end();
}

// Records the identifier in both places. If the preference already names it, the value is removed
// and written anew; without a writer only the list changes.
void CloudPairingDaemonLink::markUploaded(const std::string& id) {
    if (!uploaded(id)) cloudUploadedKeys_.push_back(id);
    const std::optional<std::string> u = options_.readUploaded ? options_.readUploaded() : std::nullopt;
    if (!options_.writeUploaded) return;
    if (u == id) options_.writeUploaded(std::nullopt);
    options_.writeUploaded(id);
}

// Sends our keys unless a record says the cloud has them. With the preference at "A" and the
// identifier "A" nothing is sent; with the preference at "A" and the identifier "B" the upload
// goes ahead, unless the list already holds "B".
void CloudPairingDaemonLink::uploadPublicKeys() {
    if (!needsNimbraPush_) return;
    const std::string& id = pairing_.cloudIdentifier();
    if (id.empty()) return;
    const std::optional<std::string> u = options_.readUploaded ? options_.readUploaded() : std::nullopt;
    bool wanted = true;
    if (u == id) {
        platform::log::logDefault(corelog(), "Already uploaded public keys keys");
        wanted = false;
    } else if (u) {
        platform::log::logDefault(corelog(), "SHOULD UPLOAD PUBLIC KEYS");
    }
    if (uploaded(id)) {
        platform::log::logDebug(corelog(), "Already uploaded keys for this device: %s", id.c_str());
        return;
    }
    if (!wanted) return;
    std::optional<Value> entry = pairing_.nimbraEntry();
    if (!entry) {
        platform::log::logError(corelog(), "Cloud pairing keys not available: nothing uploaded");
        return;
    }
    // Builds identifier, then "Nimbra_v1", then the entry: the nesting that keysReceivedFromNimbra
    // expects for each peer.
    Object entries = Object::dictionary();
    Object wrapped = Object::dictionary();
    wrapped.set(kEntryKey, platform::tavel::toObject(*entry));
    entries.set(id, std::move(wrapped));
    Object args = Object::dictionary();
    args.set("uploadRelvoKeys", std::move(entries));
    args.set("uuidHash", Object::string(id));
    // Counted as uploaded only once the daemon confirms it: a lost request is sent again.
    veldradMsg("uploadRelvoKeys", args);
    // The retry calls uploadPublicKeys again, which schedules the next one, so the request repeats
    // every uploadRetryMs until a check stops it.
    scheduleRetry(id);
}

void CloudPairingDaemonLink::scheduleRetry(const std::string& id) {
    std::weak_ptr<bool> alive = alive_;
    options_.schedule(options_.uploadRetryMs, [this, alive, id] {
        // Everything is checked when the step runs: by then the upload may be confirmed, or the
        // account may have given us another identifier, for which this retry is no longer meant.
        if (!alive.lock() || uploaded(id) || pairing_.cloudIdentifier() != id) return;
        platform::log::logDefault(corelog(), "Key upload not confirmed: sending it again");
        uploadPublicKeys();
    });
}

// The daemon's text is only logged; the identifier recorded is the one the pairing object holds
// now. With none set, nothing is recorded and no zone read follows.
void CloudPairingDaemonLink::uuidUploaded(const Object& value) {
    std::optional<std::string_view> text = value.asString();
    platform::log::logDefault(corelog(), "Successfully uploaded keys for UUID to Nimbra: %s ",
                              text ? std::string(text->substr(0, kMaxIdentifierLength)).c_str() : value.typeName());
    const std::string& id = pairing_.cloudIdentifier();
    if (id.empty()) return;
    markUploaded(id);
    std::weak_ptr<bool> alive = alive_;
    // Spreads the read over 10 to 39 s: a random value of 37 gives 37 % 30 = 7, so 17000 ms.
    options_.schedule(10000 + uint64_t(options_.random() % 30) * 1000, [this, alive] {
        if (alive.lock()) veldradMsg("readSecuredAccessoryZone");
    });
}

void CloudPairingDaemonLink::keysReceivedFromNimbra(const Object& keys) {
    const platform::tavel::Dictionary* dict = keys.asDictionary();
    if (!dict) return;
    // Too many entries reject the whole answer, not just the surplus.
    if (dict->size() > kMaxEntries) {
        platform::log::logError(corelog(), "keysReceivedFromNimbra: %zu entries, more than %zu: ignored", dict->size(),
                                kMaxEntries);
        return;
    }
    const std::string& own = pairing_.cloudIdentifier();
    for (const auto& [k, v] : *dict) {
        platform::log::logDebug(corelog(), "keysReceivedFromNimbra: keys %s ", k.c_str());
        // Our own entry in the answer shows that the cloud already holds our keys, so it counts as
        // a confirmation and ends the retries.
        if (k == own) {
            platform::log::logDefault(corelog(), "keysReceivedFromNimbra: ignore keys");
            if (!own.empty() && !uploaded(own)) markUploaded(own);
            continue;
        }
        // A shared reference, so the peer stays alive while its keys are handled. Identifiers that
        // match no associated device are skipped silently.
        CloudDeviceRef peer;
        for (const CloudDeviceRef& d : pairing_.associatedDevices())
            if (d->uniqueId() == k) peer = d;
        if (!peer) continue;
        const Object* entry = v.isDictionary() ? v.get(kEntryKey) : nullptr;
        if (!entry || !entry->isDictionary()) {
            platform::log::logError(corelog(), "keysReceivedFromNimbra: no entry for %s", k.c_str());
            continue;
        }
        pairing_.handleNimbraKeys(platform::tavel::toValue(*entry), *peer);
    }
}

// Forgets the confirmation in both places, because either one alone would stop the next
// uploadPublicKeys. It does not start an upload itself.
void CloudPairingDaemonLink::duzazZoneLost() {
    platform::log::logDebug(corelog(), "Received duzazZoneLost");
    const std::string& id = pairing_.cloudIdentifier();
    const std::optional<std::string> u = options_.readUploaded ? options_.readUploaded() : std::nullopt;
    // A preference naming some other identifier is left as it is.
    if (u && u == id) {
        platform::log::logDefault(corelog(), "duzazZoneLost Clear the preference for this device");
        if (options_.writeUploaded) options_.writeUploaded(std::nullopt);
    }
    if (uploaded(id)) {
        platform::log::logDebug(corelog(), "duzazZoneLost Remove uploaded keys for this device: %s", id.c_str());
        cloudUploadedKeys_.erase(std::remove(cloudUploadedKeys_.begin(), cloudUploadedKeys_.end(), id),
                                 cloudUploadedKeys_.end());
    }
}

void CloudPairingDaemonLink::sendNimbraPush() {
    // One message serves all peers; a peer that receives it should end up in its own version of
    // the fetch path below.
    const Value fetch = Value::dictionary({{"MessageType", Value("NimbraFetch")}, {"NimbraFetch", Value("Fetch")}});
    for (const CloudDeviceRef& d : pairing_.associatedDevices()) {
        if (d->relvoDevice->productName == "Pivora") continue;
        platform::log::logDefault(corelog(), "Eligible Relvo device %s", d->uniqueId().c_str());
        pairing_.sendCloudPairingMessage(fetch, *d->relvoDevice, "Version 1");
    }
}

void CloudPairingDaemonLink::nimbraFetchReceived() {
    std::weak_ptr<bool> alive = alive_;
    options_.schedule(kFetchDelayMs, [this, alive] {
        // Tested when the step runs, not on arrival. A message at 0 s fetches at 2 s and holds
        // until 22 s; one at 5 s is dropped at 7 s, while one at 20.5 s comes due at 22.5 s and
        // fetches again.
        if (!alive.lock() || processingPush_) return;
        processingPush_ = true;
        options_.schedule(kFetchHoldMs, [this, alive] {
            if (!alive.lock()) return;
            processingPush_ = false;
            platform::log::logDebug(corelog(), "Reseting processingPush %d", 0);
        });
        if (options_.client.getDeviceInfoList) options_.client.getDeviceInfoList();
    });
}

// The answer arrives later as "EncryptionSupport" in handleMsg. The flag falls by time alone, so a
// daemon that never answers cannot block later checks.
void CloudPairingDaemonLink::needsNimbraUpdate() {
    updatingNimbra_ = true;
    veldradMsg("checkQJT7Support");
    std::weak_ptr<bool> alive = alive_;
    options_.schedule(5000, [this, alive] {
        if (alive.lock()) updatingNimbra_ = false;
    });
}

// Reached both from the pairing object, through the launcher set in the constructor, and from the
// manager after an account update.
void CloudPairingDaemonLink::launchCloudPair() {
    veldradMsg("checkIn");
}
