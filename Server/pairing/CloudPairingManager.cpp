/*
 * Connects the cloud pairing object to the rest of the server: it builds the object once the stack
 * has started and the locally paired devices are known, then feeds it account state and messages
 * relayed by the identity broker. Each state report flows through the relay into stateChanged,
 * which filters the peers, updates the pairings and prompts the cloud daemon link. Completed
 * pairings go down to the LE security manager through a small store, and a few values are kept in
 * preferences. The state lives on the LE queue: public calls post their work there, or wait for it
 * when they must return an answer.
 */
#include "Server/pairing/CloudPairingManager.h"

#include <algorithm>
#include <cctype>

#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/pairing/CloudPairingClient.h"
#include "Server/pairing/QuaspPairingManager.h"
#include "stack/runtime/osport.h"
#include "Server/managers/LocalDevice.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/Platform.h"
#include "platform/devprops/DeviceProperties.h"
#include "platform/plist/PropertyList.h"
#include "platform/prefs/Preferences.h"

namespace {

using platform::Value;
using platform::tavel::Object;

platform::log::Log* corelog() {
    return logHandle(LogCategory::Core);
}

// The preference domain shared by the uploaded identifier, the timestamps, the Duzaz status and
// the testing switch.
constexpr const char* kCloudDomain = "com.zelko.Ostrakit.cloud";
constexpr const char* kDefaultName = "Korvel Device";
constexpr const char* kIdentityServiceName = "com.zelko.Kavrix.identity";

// Runs on the LE queue, where the object's state lives; at once when already there.
void onLeQueue(const std::function<void()>& block) {
    // A synchronous call onto the queue the caller already occupies would wait for itself forever,
    // so there the block runs directly.
    auto q = lowEnergyQueue().queue();
    if (q && q->isCurrent())
        block();
    else
        lowEnergyQueue().sync(block);
}
// The entitlement the broker's relay must hold (the same as the cloud pairing daemon's).
constexpr const char* kEntitlement = "com.zelko.server.bluetooth.cloudpairing";
// Peer dictionaries are nested no deeper than this and carry few entries.
constexpr size_t kMaxPeers = 64;
constexpr size_t kMaxTextLength = 256;

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for negative values, which plain char can give for
    // non-ASCII bytes.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Missing and over-long strings both come back empty. Nothing is cut to length, since a shortened
// identifier could match the wrong peer: 256 bytes pass unchanged, 257 give an empty string.
std::string text(const Object& o, std::string_view key) {
    std::string s(o.getString(key).value_or(""));
    return s.size() > kMaxTextLength ? std::string() : s;
}

// Hands completed pairings to the LE security manager.
class LeCloudPairingStore : public CloudPairingStore {
  public:
    // On success returns the text form of the LE identifier that the security manager filled in,
    // or none when it refuses the device.
    std::optional<std::string> addCloudPairedDevice(const LeDeviceAddress& address, const std::string& name,
                                                    const LeSecurityKeyMap& keys,
                                                    const std::string& cloudIdentifier) override {
        LeDeviceId device;
        if (!LeSecurityManager::instance()->addCloudPairedDevice(&device, address, name, keys, cloudIdentifier))
            return std::nullopt;
        return leDeviceIdString(device);
    }
    bool unpairCloudIdentifier(const std::string& cloudIdentifier) override {
        return LeSecurityManager::instance()->unpairDeviceWithHelvarIdentifier(cloudIdentifier);
    }
    // True only for a pairing that did not come from the cloud: the device is paired but has no
    // Helvar identifier attached.
    bool isSmpPaired(const LeDeviceAddress& address) override {
        LeDeviceManager* devices = LeDeviceManager::instance();
        const LeDeviceId device = devices->getDeviceForAddress(address, false, true);
        // A default identifier means that no device is known for this address.
        if (device == LeDeviceId{}) return false;
        return LeSecurityManager::instance()->isDevicePaired(device) && devices->getHelvarIdentifier(device).empty();
    }
};

// A value of another type counts as absent, so the keys are uploaded again and the preference is
// rewritten on confirmation.
std::optional<std::string> readUploadedPreference() {
    std::optional<Value> v = platform::prefs::copyAppValue(CloudPairingDaemonLink::kUploadedPreference, kCloudDomain);
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

// None removes the value. A failed synchronise is logged but not reported to the caller.
void writeUploadedPreference(const std::optional<std::string>& id) {
    if (id)
        platform::prefs::setAppValue(CloudPairingDaemonLink::kUploadedPreference, Value(*id), kCloudDomain);
    else
        platform::prefs::removeValue(CloudPairingDaemonLink::kUploadedPreference, platform::prefs::Domain(kCloudDomain));
    if (!platform::prefs::appSynchronize(kCloudDomain))
        platform::log::logError(corelog(), "[setSystemPreference] syncs returns false\n");
}

uint32_t randomWord() {
    uint8_t b[4];
    OI_RandomBytes(b, sizeof b);
    // Puts the bytes together lowest first, whatever the machine's byte order: 01 02 00 00 gives
    // 0x0201, which is 513. The casts come before the shifts to keep the top byte out of the sign
    // bit of an int.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The daemon link of the object, its client events forwarded to the daemon's cloud pairing client.
std::unique_ptr<CloudPairingDaemonLink> makeDaemonLink(CloudPairing& pairing) {
    CloudPairingDaemonLink::Options o;
    // Looked up anew for each event: after release() instance() hands out a different client, and
    // a stored pointer would refer to the old one.
    auto client = [] { return CloudPairingClient::instance(); };
    o.client.signInStatusChanged = [client](bool v) { client()->signInStatusChanged(v); };
    o.client.masterKeysReceived = [client](const uint8_t* b, size_t n) { client()->masterKeysReceived(b, n); };
    o.client.masterKeysNotAvailable = [client] { client()->masterKeysNotAvailable(); };
    o.client.deviceInfoReceived = [client](const uint8_t* b, size_t n) { client()->deviceInfoReceived(b, n); };
    o.client.deviceInfoUploadStatus = [client](bool v) { client()->deviceInfoUploadStatus(v); };
    o.client.deviceInfoUpdated = [client](const uint8_t* b, size_t n) { client()->deviceInfoUpdated(b, n); };
    o.client.getDeviceInfoList = [client] { client()->getDeviceInfoList(); };
    o.readUploaded = readUploadedPreference;
    o.writeUploaded = writeUploadedPreference;
    // The link keeps its state on the LE queue without a lock, so its delayed steps have to run
    // there as well. No sender is set, which leaves the link to use its own daemon connection.
    o.schedule = [](uint64_t ms, std::function<void()> step) { lowEnergyQueue().asyncAfter(ms, std::move(step)); };
    o.random = randomWord;
    return std::make_unique<CloudPairingDaemonLink>(pairing, std::move(o));
}

// Asks the local device first and takes an all-zero address as no answer; the platform is the
// second source. None comes back only if both fail, and registerNow then gives up for this start.
std::optional<LeDeviceAddress> localPublicAddress() {
    BD_ADDR a{};
    if (LocalDevice::instance()->getLocalAddress(&a) == 0) {
        LeDeviceAddress out;
        std::copy(a.addr, a.addr + 6, out.bytes.begin());
        if (out.bytes != std::array<uint8_t, 6>{}) return out;
    }
    uint8_t raw[6];
    if (Platform::instance()->readLocalAddress(raw) == 0) {
        LeDeviceAddress out;
        std::copy(raw, raw + 6, out.bytes.begin());
        return out;
    }
    return std::nullopt;
}

}  // namespace

// ---- The broker's relay -------------------------------------------------------------------

BrokerRelvoService::BrokerRelvoService(Handlers handlers, std::string serviceName,
                                       std::shared_ptr<platform::queue::Queue> queue)
    : handlers_(std::move(handlers)), serviceName_(std::move(serviceName)), queue_(std::move(queue)) {
    connect();
}

// Used for the first connection and for every new try after an invalidation. The old connection is
// cancelled before it is replaced, and the registration is what asks the broker for the account's
// state.
void BrokerRelvoService::connect() {
    if (connection_) connection_->cancel({});
    connection_ = std::make_unique<TavelServiceConnection>(this, serviceName_, queue_);
    connection_->resume();
    connection_->sendMessage("RelvoRegister", Object::dictionary());
}

// Called when the connection cannot be used again, so a fresh one is made after a delay. The delay
// starts at kFirstRetryMs and doubles up to kMaxRetryMs; a "RelvoState" message sets it back to
// zero.
void BrokerRelvoService::connectionInvalidated() {
    // A daemon that starts before the broker registers once the broker is there.
    retryMs_ = retryMs_ == 0 ? kFirstRetryMs : std::min(retryMs_ * 2, kMaxRetryMs);
    platform::log::logDefault(corelog(), "Identity service not available: trying again in %u ms", retryMs_);
    std::weak_ptr<bool> alive = alive_;
    lowEnergyQueue().asyncAfter(retryMs_, [this, alive] {
        if (alive.lock()) connect();
    });
}

BrokerRelvoService::~BrokerRelvoService() {
    // Expires the weak references first, so that retries still waiting on the LE queue do not
    // touch a destroyed object.
    alive_.reset();
    if (connection_) connection_->cancel({});
}

// Returns the identifier under which the broker later reports delivery, not a sign that the
// message arrived. None means that the message could not be encoded within the limit and nothing
// was sent.
std::optional<std::string> BrokerRelvoService::sendMessage(const Value& message, const RelvoDevice& to,
                                                           std::string* error) {
    std::optional<std::string> bytes = platform::plist::serialize(message, platform::plist::Format::Binary);
    // The same 64 KiB bound that messageReceived applies to incoming messages.
    if (!bytes || bytes->size() > 65536) {
        if (error) *error = "message cannot be encoded";
        return std::nullopt;
    }
    // Counts up before use, so with nextId_ at 4 this message becomes "cp-5" and no two messages
    // of this object share an identifier.
    const std::string id = "cp-" + std::to_string(++nextId_);
    Object args = Object::dictionary();
    args.set("kTo", Object::string(to.uniqueId));
    args.set("kMessage", Object::data(bytes->data(), bytes->size()));
    args.set("kIdentifier", Object::string(id));
    connection_->sendMessage("RelvoSend", std::move(args));
    return id;
}

// Searches the last accepted state and returns null for an unknown peer. While a new state is
// being built it still sees the old one, which messageReceived relies on.
RelvoDeviceRef BrokerRelvoService::deviceForFromID(const std::string& fromId) {
    for (const RelvoDeviceRef& d : state_.devices)
        if (d->uniqueId == fromId) return d;
    return nullptr;
}

void BrokerRelvoService::connectionInterrupted() {
    // The broker went away: ask for the account again a little later (the send reconnects),
    // never in a tight loop against a broker that keeps failing.
    std::weak_ptr<bool> alive = alive_;
    // Unlike an invalidation, an interruption keeps the same connection object, so only the
    // registration is sent again.
    lowEnergyQueue().asyncAfter(2000, [this, alive] {
        if (alive.lock()) connection_->sendMessage("RelvoRegister", Object::dictionary());
    });
}

void BrokerRelvoService::messageReceived(const std::string& name, const Object& arguments) {
    // Checked for every message, not once per connection, and a message without a known peer is
    // refused as well.
    auto peer = connection_->peer();
    // Anybody else could hand us peers or messages in the account's name.
    if (!peer || !peer->isEntitled(kEntitlement)) {
        platform::log::logError(corelog(), "Identity service lacks %s: %s ignored", kEntitlement, name.c_str());
        return;
    }
    if (name == "RelvoState") {
        // A state report shows that the broker can be reached, so the next failure starts from the
        // shortest delay again.
        retryMs_ = 0;
        // Assembled apart from state_, because the loop below still looks up known peers in the
        // old one. Fields that are missing stay empty or false.
        State next;
        next.localId = text(arguments, "kLocalID");
        next.account = text(arguments, "kAccount");
        next.signedIn = arguments.getBool("kSignedIn").value_or(false);
        const Object* listObject = arguments.get("kDevices");
        if (const auto* list = listObject ? listObject->asArray() : nullptr) {
            for (const Object& d : *list) {
                // Keeps the first 64 peers and ignores the rest. Items that are not dictionaries
                // are skipped and do not use up a place.
                if (next.devices.size() >= kMaxPeers) break;
                if (!d.isDictionary()) continue;
                auto device = std::make_shared<RelvoDevice>();
                device->uniqueId = text(d, "kUniqueID");
                device->name = text(d, "kName");
                device->productName = text(d, "kProductName");
                device->modelIdentifier = text(d, "kModel");
                // A peer that does not say it supports pairing counts as unable, and
                // filteredDevices will leave it out.
                device->supportsHelvarPairing = d.getBool("kSupportsPairing").value_or(false);
                // Keep what we learnt of a known peer (its LE identifier).
                if (RelvoDeviceRef old = deviceForFromID(device->uniqueId)) device->jxuuid = old->jxuuid;
                next.devices.push_back(device);
            }
        }
        // Replaced as a whole, so peers no longer listed disappear, and done before the handler
        // runs, so that lookups made from it find the new peers.
        state_ = std::move(next);
        if (handlers_.stateChanged) handlers_.stateChanged(state_);
    } else if (name == "RelvoIncoming") {
        const std::vector<uint8_t>* bytes = arguments.getData("kMessage");
        const std::string from = text(arguments, "kFrom");
        std::optional<Value> message;
        // The size is checked before parsing. Missing, oversized and unparsable data all leave the
        // message empty, and the one test below rejects them together.
        if (bytes && bytes->size() <= 65536) message = platform::plist::parse(*bytes);
        if (!message || !message->isDictionary()) {
            platform::log::logError(corelog(), "Ignoring an unreadable identity message from %{private}s", from.c_str());
            return;
        }
        if (handlers_.incoming) handlers_.incoming(*message, from);
    } else if (name == "RelvoDelivered") {
        // Passes on the identifier that sendMessage returned, so the pairing object can match the
        // result to its message. A report without a success flag counts as a failure.
        if (handlers_.delivered)
            handlers_.delivered(text(arguments, "kIdentifier"), arguments.getBool("kSuccess").value_or(false),
                                text(arguments, "kError"));
    }
}

// ---- The manager ----------------------------------------------------------------------------

CloudPairingManager* CloudPairingManager::instance() {
    // Never deleted, which is what lets the queued steps in this class capture a plain pointer to
    // the manager.
    static CloudPairingManager* manager = new CloudPairingManager();
    return manager;
}

// Picks the peers this device may pair with. The checks run in order and the first that matches
// gives the logged reason. Product names are matched by substring after lowering, so "MyWatch2" is
// caught by "watch".
std::vector<CloudDeviceRef> CloudPairingManager::filteredDevices(const CloudPairing* pairing,
                                                                 const std::vector<RelvoDeviceRef>& devices) {
    std::vector<CloudDeviceRef> out;
    for (const RelvoDeviceRef& d : devices) {
        const std::string product = lower(d->productName);
        const std::string desc = d->cpDescription();
        // This device kind never pairs with watches or phones.
        if (product.find("watch") != std::string::npos) {
            platform::log::logDefault(corelog(), "Ignoring Relvo device %{private}s as it is a watch and we do not support Helvar pairing between watch and this type of device", desc.c_str());
        } else if (product.find("phone") != std::string::npos) {
            platform::log::logDefault(corelog(), "Ignoring Relvo device %{private}s as it is a phone and we do not support Helvar pairing between watch and this type of device", desc.c_str());
        } else if (!d->supportsHelvarPairing) {
            platform::log::logDefault(corelog(), "Ignoring Relvo device %{private}s as it doesn't support Helvar pairing with us", desc.c_str());
        } else if (d->isDefaultPairedDevice) {
            platform::log::logDefault(corelog(), "Ignoring Relvo device %{private}s as it is a 'default paired' device", desc.c_str());
        } else if (d->uniqueId.empty()) {
            platform::log::logDefault(corelog(), "Ignoring Relvo device %{private}s as it has no uniqueID set", desc.c_str());
        } else {
            // With a pairing object the entry comes from its deviceForRelvoDevice; without one a
            // new entry is made from the peer.
            out.push_back(pairing ? pairing->deviceForRelvoDevice(d) : std::make_shared<CloudDevice>(d));
        }
    }
    return out;
}

// Pairs each LE identifier, as text, with the cloud identifier stored for it. Paired devices with
// no such identifier were not paired through the cloud and are left out.
std::vector<std::pair<std::string, std::string>> CloudPairingManager::cloudPairedDevices() {
    std::vector<std::pair<std::string, std::string>> out;
    LeDeviceManager* devices = LeDeviceManager::instance();
    for (const LeDeviceId& d : LeSecurityManager::instance()->getPairedDevices()) {
        std::string id = devices->getHelvarIdentifier(d);
        if (!id.empty()) out.emplace_back(leDeviceIdString(d), std::move(id));
    }
    return out;
}

// May come before or after stackDidStart: whichever is second starts the registration. Both post
// to the LE queue, so the two conditions need no lock.
void CloudPairingManager::registerWithCloudPairedDevices(LocallyPaired devices) {
    lowEnergyQueue().async([this, devices = std::move(devices)]() mutable {
        locallyPaired_ = std::move(devices);
        if (stackStarted_) registerNow();
    });
}

void CloudPairingManager::stackDidStart() {
    lowEnergyQueue().async([this] {
        stackStarted_ = true;
        // An empty list still counts as given; only a list that was never supplied holds the
        // registration back.
        if (locallyPaired_) registerNow();
    });
}

// Builds the pairing object, the daemon link and the relay, in that order, on the LE queue. The
// relay is made last and marks the work as done, so a call that stops early leaves it unset and a
// later call starts over.
void CloudPairingManager::registerNow() {
    // Once the object is there: a start that could not make it (no address yet) leaves the
    // registration to the next start.
    if (service_) return;
    if (!pairing_) {
        // Only a definite no stops here; a device that gives no answer is taken to have LE.
        if (platform::devprops::boolAnswer("bluetooth-le") == std::optional<bool>(false)) {
            platform::log::logDefault(corelog(), "No LE on this device: no cloud pairing");
            return;
        }
        std::optional<LeDeviceAddress> address = localPublicAddress();
        if (!address) {
            platform::log::logError(corelog(), "Cloud pairing: the controller's address cannot be read");
            return;
        }
        CloudPairing::Options o;
        o.store = nullptr;
        // The pairing object gets a plain pointer, while the manager keeps ownership, so the store
        // has to outlive it.
        store_ = std::make_unique<LeCloudPairingStore>();
        o.store = store_.get();
        std::optional<std::string> name = platform::devprops::stringAnswer("UserAssignedDeviceName");
        // An empty name is treated like a missing one, so peers are never given a blank name.
        if (!name || name->empty()) {
            platform::log::logError(corelog(), "Failed to read local device hostname - using default \"%s\"",
                                    kDefaultName);
            o.localDeviceName = kDefaultName;
        } else {
            o.localDeviceName = *name;
        }
        o.publicAddress = *address;
        o.writeTimestamps = [](const Value& list) {
            platform::prefs::setAppValue("CloudDevice", list, kCloudDomain);
            platform::prefs::appSynchronize(kCloudDomain);
        };
        o.writeDuzazStatus = storeDuzazStatus;
        o.schedule = [](uint64_t ms, std::function<void()> step) {
            lowEnergyQueue().asyncAfter(ms, std::move(step));
        };
        o.randomStep = randomWord;
        // The status is set before the read is requested, so the container is read with the new
        // choice already in place.
        o.switchContainer = [](bool useNew) {
            CloudPairingClient* client = CloudPairingClient::instance();
            client->setDuzazStatus(useNew);
            client->readContainer();
        };
        o.quaspPairingEnabled = [] { return QuaspPairingManager::instance()->isEnabled(); };
        // The link is made only after this callback, because it needs the finished pairing object;
        // hence the test when it is called.
        o.nimbraFetch = [this] {
            if (link_) link_->nimbraFetchReceived();
        };
        pairing_ = std::make_unique<CloudPairing>(std::move(o));
        // The link keeps a reference to the pairing object and installs its launcher there, so
        // that object must exist first and stay as long as the link does.
        link_ = makeDaemonLink(*pairing_);
        link_->startListener(lowEnergyQueue().queue());
    }
    platform::log::logDefault(corelog(), "Registering for cloud pairing");
    BrokerRelvoService::Handlers h;
    h.stateChanged = [this](const BrokerRelvoService::State& s) { stateChanged(s); };
    h.incoming = [this](const Value& m, const std::string& from) {
        if (pairing_) pairing_->incomingMessage(m, from);
    };
    h.delivered = [this](const std::string& id, bool ok, const std::string& error) {
        if (pairing_) pairing_->didSend(id, ok, error);
    };
    service_ =
        std::make_unique<BrokerRelvoService>(std::move(h), kIdentityServiceName, lowEnergyQueue().queue());
    // The relay has already sent its registration, but the replies are delivered on the LE queue,
    // which this method still occupies, so the service is in place before the first one is
    // handled.
    pairing_->setService(service_.get());
}

// Runs for every state report, not only on changes, so each step has to cope with being repeated.
// The order matters: old upload records are cleared, then the identifier changes, then the earlier
// peers are noted before the new list replaces them.
void CloudPairingManager::stateChanged(const BrokerRelvoService::State& s) {
    if (!pairing_) return;
    // Signed in without an account name counts as signed out. The log line appears only on a
    // change, while the upload records are cleared at each such report.
    if (!s.signedIn || s.account.empty()) {
        if (signedIn_) platform::log::logDefault(corelog(), "Local device is not associated with any Helvar accounts");
        signedIn_ = false;
        // The keys uploaded for this identifier went with the account.
        if (link_) link_->duzazZoneLost();
    } else if (!signedIn_) {
        signedIn_ = true;
        platform::log::logDefault(corelog(), "Local device is now associated with Helvar account \"%{private}s\" and identifier %s",
                                  s.account.c_str(), s.localId.c_str());
    }
    // Comes after duzazZoneLost, which clears the records of the identifier still set at that
    // point; setting the new one first would leave the old records behind.
    pairing_->setCloudIdentifier(s.localId);
    // Signed out means no eligible peers, whatever the broker listed, so the update below compares
    // the earlier peers with an empty list.
    std::vector<CloudDeviceRef> eligible = signedIn_ ? filteredDevices(pairing_.get(), s.devices) : std::vector<CloudDeviceRef>{};
    std::vector<std::string> previous;
    // At the first report the earlier peers are the cloud identifiers handed over at registration.
    // Later they are the associated devices, which must be read before setAssociatedDevices
    // replaces them.
    if (!registered_) {
        for (const auto& [le, cloud] : locallyPaired_.value_or(LocallyPaired{})) previous.push_back(cloud);
        std::string joined;
        for (const auto& p : previous) joined += (joined.empty() ? "" : ", ") + p;
        platform::log::logDefault(corelog(), "Locally paired Helvar devices: [ %s ]", joined.c_str());
        platform::log::logDefault(corelog(), "Now listening for Relvo messages as \"%s\" (%s) with public address %s",
                                  s.localId.c_str(), s.localId.empty() ? "unknown ID" : s.localId.c_str(),
                                  pairing_->publicAddressText().c_str());
    } else {
        for (const CloudDeviceRef& d : pairing_->associatedDevices()) previous.push_back(d->uniqueId());
    }
    registered_ = true;
    pairing_->setAssociatedDevices(eligible);
    // The secured-zone decision runs only where testing asks for it.
    if (platform::prefs::copyAppValue("EnableDuzazTesting", kCloudDomain)) {
        // Copied because the step runs 10 s later, when the state passed in may have been
        // replaced. The preference only needs to exist; its value is not read.
        std::vector<RelvoDeviceRef> devices = s.devices;
        lowEnergyQueue().asyncAfter(10000, [this, devices] {
            if (pairing_) pairing_->updateDuzazStatus(devices);
        });
    }
    // The cloud database's side: whether it takes our keys (unless already being asked), and
    // the keys it holds for the account.
    lowEnergyQueue().asyncAfter(2000, [this] {
        // Tested when the step runs. A report at 0 s asks at 2 s and keeps the flag up until 7 s,
        // so the step of a second report at 3 s, due at 5 s, does not ask again.
        if (link_ && !link_->updatingNimbra()) link_->needsNimbraUpdate();
    });
    // Gets both the earlier and the present peers, so it can tell who left. The devices it returns
    // are matched with the local pairings below.
    const std::vector<CloudDeviceRef> paired = pairing_->updateCloudPairings(previous, eligible);
    if (link_) link_->launchCloudPair();
    // Peers paired in an earlier run get their LE identifier back.
    const auto local = cloudPairedDevices();
    // Matches by cloud identifier. A peer whose LE identifier is already right is skipped, so
    // repeated reports neither log again nor reset its state here.
    for (const CloudDeviceRef& d : paired)
        for (const auto& [le, cloud] : local)
            if (cloud == d->uniqueId() && d->relvoDevice->jxuuid != le) {
                platform::log::logDefault(corelog(), "Reassociating local device \"%s\" with Relvo device %{private}s",
                                          le.c_str(), d->relvoDevice->cpDescription().c_str());
                d->relvoDevice->jxuuid = le;
                d->state = kCloudDevicePaired;
            }
}

// When called from another thread it returns before anything is written, so the dump shows the
// state at the time the LE queue reaches it.
void CloudPairingManager::printDebug() {
    // Posted, not waited for: a dump may come from a thread the LE queue itself waits on.
    // Names only identifiers and states: no keys, nonces or login IDs.
    auto q = lowEnergyQueue().queue();
    auto dump = [this] {
        platform::log::logDefault(corelog(), "statedump: ---------- Cloud Pairing Manager ----------");
        // The pairing object is missing until registration has succeeded, and nothing below could
        // be read without it.
        if (!pairing_) {
            platform::log::logDefault(corelog(), "statedump: Helvar account: none");
            return;
        }
        platform::log::logDefault(corelog(), "statedump: Helvar account: %s", signedIn_ ? "signed in" : "none");
        platform::log::logDefault(corelog(), "statedump: Relvo identifier: %s",
                                  pairing_->cloudIdentifier().empty() ? "none" : pairing_->cloudIdentifier().c_str());
        platform::log::logDefault(corelog(), "statedump: Associated devices:");
        for (const CloudDeviceRef& d : pairing_->associatedDevices()) {
            platform::log::logDefault(corelog(), "statedump:    %s", d->relvoDevice->name.c_str());
            platform::log::logDefault(corelog(), "statedump:       Relvo Identifier: %s", d->uniqueId().c_str());
            platform::log::logDefault(corelog(), "statedump:       UUID: %s",
                                      d->relvoDevice->jxuuid.empty() ? "(null)" : d->relvoDevice->jxuuid.c_str());
            platform::log::logDefault(corelog(), "statedump:       Role: %s", cloudPairingRoleString(pairing_->roleWithDevice(*d)));
            platform::log::logDefault(corelog(), "statedump:       State: %s", cloudDeviceStateString(d->state));
        }
    };
    if (q && q->isCurrent())
        dump();
    else
        lowEnergyQueue().async(dump);
}

// Waits for the LE queue, so it must not be called from a thread that queue is waiting on. False
// before the first state report and when there is no pairing object.
bool CloudPairingManager::getAccountStatus() {
    bool signedIn = false;
    // Capturing the local by reference works because onLeQueue returns only after the block has
    // run.
    onLeQueue([&] { signedIn = pairing_ && signedIn_; });
    return signedIn;
}

// The old value is removed before the new one is written. The pairing object calls this through
// its writeDuzazStatus option.
void CloudPairingManager::storeDuzazStatus(bool status) {
    platform::prefs::removeValue("BluetoothDuzazStatus", platform::prefs::Domain(kCloudDomain));
    platform::prefs::setAppValue("BluetoothDuzazStatus", Value(status), kCloudDomain);
    if (!platform::prefs::appSynchronize(kCloudDomain))
        platform::log::logError(corelog(), "[setSystemPreference] syncs returns false\n");
}

// Reads the live status from the pairing object on the LE queue, not the stored preference, and
// gives false while there is no such object.
bool CloudPairingManager::getDuzazStatus() {
    bool status = false;
    onLeQueue([&] { status = pairing_ && pairing_->duzazStatus(); });
    return status;
}

void CloudPairingManager::sendNimbraPush() {
    // Called from the cloud pairing client's queue: never wait for the LE queue there.
    lowEnergyQueue().async([this] {
        // Does nothing until registration has made the link; the request is not kept for later.
        if (link_) link_->sendNimbraPush();
    });
}

void CloudPairingManager::hostnameChanged(const std::string&) {}

// A plain function for the stack's start code, which then needs no knowledge of the manager. The
// first call also creates it.
void cloudPairingStackDidStart() {
    CloudPairingManager::instance()->stackDidStart();
}
