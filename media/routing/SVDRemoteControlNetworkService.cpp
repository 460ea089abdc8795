/*
 * Advertises this device over DNS-SD and filters incoming connections before handing them on. A
 * NetService is built on the main queue from a device record, published once start() was called,
 * and given new TXT data when the record, the Bluetooth address or the management restrictions
 * change. A failed publication drops that object and builds another after a delay. A connection
 * goes from the listener's thread through the accept gate, which either closes it at once or
 * queues it for the delegate. The gate's counters and budgets are guarded by its mutex; the
 * NetService pointer has no lock and relies on the main queue.
 */
#include "media/routing/SVDRemoteControlNetworkService.h"

#include <algorithm>
#include <cstdio>

#include "media/client/SVDefines.h"
#include "media/client/SVUserSettings.h"
#include "media/core/SVDDeviceInfo.h"
#include "media/core/SVDLog.h"
#include "media/routing/SVDAVRoutingServer.h"
#include "platform/management/Management.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/queue/Queue.h"

using platform::dnssd::NetService;
using platform::dnssd::TXTEntries;

namespace {

// What a client asking the daemon for its device info gets: the record, with the device
// identifier made first when there is none yet.
// The device record holds no pairing identity; remotes read it from the TXT record to verify a
// pairing, so it is this device's own (made when there is none yet).
SVPairedDevice withPairingIdentity(SVPairedDevice info) {
    // An identity that is present but empty counts as missing, so both cases are filled in.
    if (!info.localReceiverPairingIdentity || info.localReceiverPairingIdentity->empty())
        info.localReceiverPairingIdentity = SVDLocalAVRoutingServer::localReceiverPairingIdentity();
    return info;
}

// Used when Options has no currentDeviceInfo provider. A provider's record is taken as it is,
// without the pairing identity step.
SVPairedDevice currentDeviceInfo() {
    SVDEnsureDeviceInfoFile(SVPairedDeviceGetLegacyIdentifier());
    return withPairingIdentity(SVCreateCurrentDeviceInfo());
}

std::string hexAddress(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Room for the colon, two hex digits and the terminating null. The bytes 0A FF give "0A:FF",
    // and an empty address gives an empty string.
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? ":%02X" : "%02X", bytes[i]);
        out += b;
    }
    return out;
}

// The address part of "address:port" or "[address]:port": a remote's budget is per host.
std::string sourceOf(const std::string& peer) {
    // The last colon is the one before the port, so colons inside a bracketed address stay:
    // "host:7000" gives "host". An empty peer stays empty, so all peers without a known address
    // share one budget.
    auto colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

}  // namespace

// ---- the accept gate ------------------------------------------------------------------------

SVDNetworkAcceptGate::SVDNetworkAcceptGate(Limits limits)
    : limits_(limits),
      queue_(platform::queue::Queue::createSerial("com.zelko.Sonivo.SVDRemoteControlNetworkService.Accepts")) {}

// Tokens are computed from the elapsed time when a budget is looked at, so no timer is needed.
// With a burst of 8 and 2 per second, an empty budget holds 3 tokens after 1.5 seconds and is full
// after 4; the cap keeps a long quiet time from saving up more. The caller holds mutex_ when the
// budget is one stored in sources_.
void SVDNetworkAcceptGate::refill(Budget& budget, std::chrono::steady_clock::time_point now) const {
    std::chrono::duration<double> passed = now - budget.at;
    budget.tokens = std::min(limits_.burst, budget.tokens + passed.count() * limits_.perSecond);
    budget.at = now;
}

// Makes room in sources_ before refusal() adds an address. The caller must hold mutex_. Budgets
// are refilled before they are compared, since a stored token count is only as fresh as its last
// use.
void SVDNetworkAcceptGate::forgetSources(std::chrono::steady_clock::time_point now) {
    // A source whose budget is whole again is the same as one never seen.
    for (auto it = sources_.begin(); it != sources_.end();) {
        refill(it->second, now);
        it = it->second.tokens >= limits_.burst ? sources_.erase(it) : std::next(it);
    }
    // Still full (as many spent budgets as remembered): the oldest is let go.
    while (sources_.size() >= limits_.maxSources && !sources_.empty()) {
        auto oldest = std::min_element(sources_.begin(), sources_.end(), [](const auto& a, const auto& b) {
            return a.second.at < b.second.at;
        });
        sources_.erase(oldest);
    }
}

// Returns null to let the connection in, otherwise a string literal with the reason for the log.
// It must run with mutex_ held, and it spends a token when it returns null, so call it once per
// connection.
const char* SVDNetworkAcceptGate::refusal(const std::string& source, size_t room,
                                          std::chrono::steady_clock::time_point now) {
    // Connections still queued count against the room, because the receiving side has not seen
    // them yet. With a room of 2 and 2 pending, a third is refused although maxPending is 4. A
    // room of 0 refuses everything. This test comes before the budget, so a connection refused
    // here costs its source no token.
    if (counts_.pending >= std::min(limits_.maxPending, room))
        return counts_.pending >= limits_.maxPending ? "connections waiting to be taken" : "no room for remotes";
    auto it = sources_.find(source);
    if (it == sources_.end()) {
        if (sources_.size() >= limits_.maxSources) forgetSources(now);
        // A new source starts with a full budget, so its first connections pass up to the burst.
        it = sources_.emplace(source, Budget{limits_.burst, now}).first;
    }
    refill(it->second, now);
    // Tokens are fractional: 0.9 is not enough for a connection, and the fraction is kept and goes
    // on growing.
    if (it->second.tokens < 1) return "too many connections from its address";
    it->second.tokens -= 1;
    return nullptr;
}

// Decides under the mutex, then logs, closes or queues without it. When the connection is taken,
// the pair is moved from and the caller's copy must not be used; when it is refused, the streams
// are closed but stay in the caller's pair.
bool SVDNetworkAcceptGate::admit(const std::string& peer, size_t room, platform::streams::StreamPair& pair,
                                 std::function<void(platform::streams::StreamPair)> work) {
    const auto now = std::chrono::steady_clock::now();
    const std::string source = sourceOf(peer);
    const char* why = nullptr;
    uint64_t alsoTurnedAway = 0;
    bool log = false;
    {
        std::lock_guard lock(mutex_);
        ++counts_.seen;
        why = refusal(source, room, now);
        if (why) {
            ++counts_.turnedAway;
            // Five refusals within one second give one line, and the other four only raise
            // unlogged_. The next refusal at least a second after that line is logged with "4
            // more" and the counter starts again at zero.
            if (now - lastLogged_ >= std::chrono::seconds(1)) {
                log = true;
                lastLogged_ = now;
                alsoTurnedAway = unlogged_;
                unlogged_ = 0;
            } else {
                ++unlogged_;
            }
        } else {
            // The slot is taken under the same lock as the check in refusal(), so two listener
            // threads cannot both get the last one. The increment happens inside the call, so the
            // peak includes this connection.
            counts_.peakPending = std::max(counts_.peakPending, ++counts_.pending);
        }
    }
    if (why) {
        if (log)
            platform::log::logError(SVDLogGeneral(),
                                    "[SVDRemoteControlNetworkService] Turning away %{public}s: %{public}s "
                                    "(%llu more turned away since the last such line)",
                                    peer.empty() ? "(gone)" : peer.c_str(), why,
                                    static_cast<unsigned long long>(alsoTurnedAway));
        if (pair.input) pair.input->close();
        if (pair.output) pair.output->close();
        return false;
    }
    // Done once the work ran (or was dropped with the queue), so the count never stays up.
    struct Done {
        explicit Done(std::shared_ptr<SVDNetworkAcceptGate> g) : gate(std::move(g)) {}
        Done(const Done&) = delete;
        // Takes mutex_, so the last reference to a Done must not go away while that mutex is held.
        // The lock guard ends before the gate member is destroyed, which matters when this is the
        // last owner of the gate.
        ~Done() {
            std::lock_guard lock(gate->mutex_);
            --gate->counts_.pending;
        }
        const std::shared_ptr<SVDNetworkAcceptGate> gate;
    };
    // Shared, so that copies of the queued block still give the slot back only once.
    // shared_from_this() means that the gate must itself be owned by a shared_ptr.
    auto done = std::make_shared<Done>(shared_from_this());
    queue_->async([work = std::move(work), pair = std::move(pair), done]() mutable {
        work(std::move(pair));
        // Drops the block's reference as soon as the work returns, without waiting for the queue
        // to destroy the block.
        done.reset();
    });
    return true;
}

// Stored token counts are stale until refilled, so each budget is brought up to now on a copy.
// That leaves sources_ unchanged and counts as held back just the sources that would be refused at
// this moment.
SVDNetworkAcceptGate::Counts SVDNetworkAcceptGate::counts() const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    Counts counts = counts_;
    counts.heldBack = 0;
    for (const auto& [source, budget] : sources_) {
        Budget b = budget;
        refill(b, now);
        if (b.tokens < 1) ++counts.heldBack;
    }
    return counts;
}

// Builds the whole record each time, and a missing value becomes an empty entry, so the set of
// keys does not depend on the device.
TXTEntries SVDRemoteControlNetworkService::txtEntries(
    const SVPairedDevice& info, const std::optional<std::vector<uint8_t>>& bluetoothAddress) {
    TXTEntries entries;
    // Each "key=value" string of a TXT record holds at most 255 bytes.
    auto text = [&](const char* key, const std::optional<std::string>& value) {
        // The key and the equals sign use part of the 255 bytes: a key of 4 characters leaves 250
        // for the value.
        std::string cut =
            platform::dnssd::cutAtCharacter(value.value_or(""), 255 - std::string(key).size() - 1);
        entries.emplace_back(key, std::vector<uint8_t>(cut.begin(), cut.end()));
    };
    text(kSVExternalDeviceUniqueIdentifierTXTRecordKey, info.identifier);
    text(kSVExternalDeviceNameTXTRecordKey, info.name);
    text(kSVExternalDeviceModelNameTXTRecordKey, info.model);
    text(kSVExternalDeviceSystemBuildVersionTXTRecordKey, info.systemBuildVersion);
    text(kSVExternalDeviceAllowPairingTXTRecordKey,
         std::string(SVPairedDeviceIsPairingAllowed(info) ? "YES" : "NO"));
    // Raw address bytes, not text, so they bypass the cutting above. An unknown address is sent as
    // an empty value.
    entries.emplace_back(kSVExternalDeviceBluetoothAddressTXTRecordKey,
                         bluetoothAddress.value_or(std::vector<uint8_t>{}));
    text(kSVExternalDeviceLocalVireloReceiverPairingIdentityKey,
         SVPairedDeviceCopyLocalReceiverPairingIdentity(info));
    return entries;
}

// The gate is read from options_, not from the parameter, which has been moved from by then. This
// relies on options_ being declared before acceptGate_.
SVDRemoteControlNetworkService::SVDRemoteControlNetworkService(std::string type, Options options)
    : netServiceType_(std::move(type)),
      options_(std::move(options)),
      acceptGate_(options_.acceptGate ? options_.acceptGate : std::make_shared<SVDNetworkAcceptGate>()) {}

std::shared_ptr<SVDRemoteControlNetworkService> SVDRemoteControlNetworkService::initWithNetServiceType(
    const std::string& type) {
    return initWithNetServiceType(type, Options{});
}

std::shared_ptr<SVDRemoteControlNetworkService> SVDRemoteControlNetworkService::initWithNetServiceType(
    const std::string& type, Options options) {
    std::shared_ptr<SVDRemoteControlNetworkService> service(
        new SVDRemoteControlNetworkService(type, std::move(options)));
    // Not done in the constructor, because weak_from_this() gives an empty pointer until a
    // shared_ptr owns the object.
    service->setUp();
    return service;
}

// The callbacks registered here hold only weak references, so none of them keeps the service
// alive, and one that comes late finds nothing to do.
void SVDRemoteControlNetworkService::setUp() {
    std::weak_ptr<SVDRemoteControlNetworkService> weak = weak_from_this();
    auto main = platform::queue::Queue::main();
    if (options_.bluetooth) {
        bluetoothClient_ = SVDBluetoothClient::create(main, [weak](const std::vector<uint8_t>& address) {
            if (auto self = weak.lock()) self->bluetoothAddressDidChange(address);
        });
    }
    auto provider = options_.currentDeviceInfo;
    // The first NetService is made in a later turn of the main queue. A caller on that queue can
    // therefore set the delegate and call start() first; started_ then makes the initialization
    // publish.
    main->async([weak, provider] {
        auto self = weak.lock();
        if (!self) return;
        SVPairedDevice info = provider ? provider() : currentDeviceInfo();
        self->initializeLumoskServiceWithDeviceInfo(info);
    });
    deviceInfoObserver_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
        kSVDeviceInfoDidChangeNotification, nullptr, nullptr,
        [weak](const platform::notify::Notification& n) {
            auto self = weak.lock();
            if (!self) return;
            platform::log::logDefault(
                SVDLogGeneral(),
                "[SVDRemoteControlNetworkService] Updating txtData because deviceInfo changed...");
            std::optional<SVPairedDevice> info;
            if (const auto* data = n.userInfo.getData(kSVPairedDeviceUserInfoKey))
                info = SVPairedDeviceCreateFromExternalRepresentation(
                    std::vector<uint8_t>(data->begin(), data->end()));
            // Records from the notification get the same pairing identity as those from
            // currentDeviceInfo(). With a provider set they are left as delivered. A payload that
            // gives no record stays empty and is dropped in txtDataChangedWithDeviceInfo().
            if (info && !self->options_.currentDeviceInfo) info = withPairingIdentity(*info);
            // The service is only touched on the main queue.
            platform::queue::Queue::main()->async([weak, info] {
                if (auto s = weak.lock()) s->txtDataChangedWithDeviceInfo(info);
            });
        });
    restrictionObserver_ = platform::management::addObserver(main, [weak] {
        auto self = weak.lock();
        if (!self) return;
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDRemoteControlNetworkService] Updating txtData because device restrictions changed...");
        self->txtDataChanged();
    });
}

SVDRemoteControlNetworkService::~SVDRemoteControlNetworkService() {
    platform::notify::NotificationCenter::defaultCenter().removeObserver(deviceInfoObserver_);
    // The value -1 stands for no registration, so only a real observer number is removed.
    if (restrictionObserver_ >= 0) platform::management::removeObserver(restrictionObserver_);
    if (bluetoothClient_) bluetoothClient_->invalidate();
    if (networkService_) networkService_->stop();
}

std::string SVDRemoteControlNetworkService::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return std::string("<SVDRemoteControlNetworkService ") + address + " \"" + netServiceType_ + "\">";
}

void SVDRemoteControlNetworkService::bluetoothAddressDidChange(const std::vector<uint8_t>& address) {
    platform::log::logDefault(SVDLogGeneral(),
                              "[SVDRemoteControlNetworkService] Bluetooth address changed to %{public}s",
                              hexAddress(address).c_str());
    // Stored first, because txtDataChanged() reads the address from this member.
    lastKnownBluetoothAddress_ = address;
    txtDataChanged();
}

// Without a NetService, publish() does nothing and only started_ is remembered.
// initializeLumoskServiceWithDeviceInfo() calls this method again once it has one, so it can run
// several times for one start by the owner.
void SVDRemoteControlNetworkService::start() {
    platform::log::logDefault(
        SVDLogGeneral(),
        "[SVDRemoteControlNetworkService] Starting network service: %{public}s for type %{public}s",
        networkService_ ? networkService_->description().c_str() : "(null)", netServiceType_.c_str());
    if (bluetoothClient_) bluetoothClient_->activate();
    publish();
    started_ = true;
}

void SVDRemoteControlNetworkService::publish() {
    if (networkService_) networkService_->publish(NetService::kListenForConnections);
}

// The NetService object is kept, so a later start() can publish it again. Clearing started_ also
// means that a retry still waiting on its timer builds a new object but does not publish it.
void SVDRemoteControlNetworkService::stop() {
    platform::log::logDefault(
        SVDLogGeneral(),
        "[SVDRemoteControlNetworkService] Stopping network service %{public}s for type %{public}s",
        networkService_ ? networkService_->description().c_str() : "(null)", netServiceType_.c_str());
    if (bluetoothClient_) bluetoothClient_->invalidate();
    if (networkService_) networkService_->stop();
    started_ = false;
}

// Replaces the current NetService, both for the first device record and for each retry. It must
// run on the main queue.
void SVDRemoteControlNetworkService::initializeLumoskServiceWithDeviceInfo(const SVPairedDevice& info) {
    if (networkService_) {
        platform::log::logDefault(SVDLogGeneral(),
                                  "[SVDRemoteControlNetworkService] Stopping lumosk service %{public}s",
                                  networkService_->description().c_str());
        networkService_->stop();
        networkService_.reset();
    }
    platform::log::logDefault(
        SVDLogGeneral(), "[SVDRemoteControlNetworkService] Initializing lumosk service for type %{public}s",
        netServiceType_.c_str());
    networkService_ = NetService::create("local.", netServiceType_, "", 0, options_.responder);
    // networkService_ stays null after this, which the other methods check for. No retry is
    // scheduled, since the same type would be refused again.
    if (!networkService_) {
        platform::log::logError(SVDLogGeneral(),
                                "[SVDRemoteControlNetworkService] Not a service type: %{public}s",
                                netServiceType_.c_str());
        return;
    }
    networkService_->setDelegate(weak_from_this());
    // The first publication carries the device info as delivered.
    networkService_->setTXTRecordData(
        platform::dnssd::dataFromTXTRecordDictionary(txtEntries(info, std::nullopt)));
    bool peerToPeer =
        SVUserSettings::currentSettings().boolValue("usePeerToPeerExternalDeviceConnections", false);
    platform::log::logDefault(SVDLogGeneral(),
                              "Configuring remote control network service with includesPeerToPeer = %s",
                              peerToPeer ? "YES" : "NO");
    networkService_->setIncludesPeerToPeer(peerToPeer);
    // Comes last, so that the delegate, the TXT data and the peer-to-peer setting are in place
    // before publication.
    if (started_) start();
}

void SVDRemoteControlNetworkService::txtDataChanged() {
    SVPairedDevice info = options_.currentDeviceInfo ? options_.currentDeviceInfo() : currentDeviceInfo();
    txtDataChangedWithDeviceInfo(info);
}

// An empty record leaves the published data as it is. Without a NetService the entries are only
// logged.
void SVDRemoteControlNetworkService::txtDataChangedWithDeviceInfo(const std::optional<SVPairedDevice>& info) {
    if (!info) return;
    auto entries = txtEntries(*info, lastKnownBluetoothAddress_);
    std::string shown;
    for (const auto& [key, value] : entries) {
        shown += shown.empty() ? "" : ", ";
        shown +=
            key + "=" +
            (key == kSVExternalDeviceBluetoothAddressTXTRecordKey ? hexAddress(value)
                                                                  : std::string(value.begin(), value.end()));
    }
    platform::log::logDefault(SVDLogGeneral(),
                              "[SVDRemoteControlNetworkService] Updating txtData: %{public}s", shown.c_str());
    if (networkService_)
        networkService_->setTXTRecordData(platform::dnssd::dataFromTXTRecordDictionary(entries));
}

void SVDRemoteControlNetworkService::netServiceDidPublish(NetService& service) {
    platform::log::logDefault(SVDLogGeneral(),
                              "[SVDRemoteControlNetworkService] Remote server advertisement success with "
                              "service: %{public}s using type: "
                              "%{public}s",
                              service.description().c_str(), netServiceType_.c_str());
}

// The service passed in may be the one held by networkService_, so it is described in the log
// before that reference is dropped.
void SVDRemoteControlNetworkService::netServiceDidNotPublish(NetService& service,
                                                             const platform::Value& error) {
    platform::log::logError(SVDLogGeneral(),
                            "[SVDRemoteControlNetworkService] Remote server advertisement failed with "
                            "service: %{public}s error: %{public}s",
                            service.description().c_str(), error.description().c_str());
    platform::log::logDefault(SVDLogGeneral(), "[SVDRemoteControlNetworkService] Retrying after 30s...");
    ++failures_;
    if (networkService_) {
        networkService_->stop();
        networkService_.reset();
    }
    SVPairedDevice info = options_.currentDeviceInfo ? options_.currentDeviceInfo() : currentDeviceInfo();
    std::weak_ptr<SVDRemoteControlNetworkService> weak = weak_from_this();
    // If started_ is still set when the timer fires, the new NetService is published at once, and
    // another failure leads back here. The weak reference lets a service destroyed during the
    // delay skip the retry.
    platform::queue::Queue::main()->after(options_.retryDelay, [weak, info] {
        if (auto self = weak.lock()) self->initializeLumoskServiceWithDeviceInfo(info);
    });
}

// Asks the gate first and leaves the delegate call to the gate's queue. The delegate pointer is
// copied now, so a later setDelegate() does not redirect a connection already queued.
void SVDRemoteControlNetworkService::netServiceDidAcceptConnection(NetService& service,
                                                                   platform::streams::StreamPair pair) {
    auto delegate = delegate_;
    auto d = delegate.lock();
    // Read before admit(), which moves the streams out of the pair when it takes the connection.
    const std::string peer = pair.input ? pair.input->peerAddress() : std::string();
    std::weak_ptr<SVDRemoteControlNetworkService> weak = weak_from_this();
    auto work = [weak, delegate](platform::streams::StreamPair taken) {
        // Both are looked up again because either may have gone while the work was queued. The
        // streams are then closed here, as nobody else would take them.
        auto self = weak.lock();
        auto to = delegate.lock();
        if (self && to) {
            to->connectionBrowser(*self, taken.input, taken.output);
            return;
        }
        taken.input->close();
        taken.output->close();
    };
    // Decided here, on the listener's thread: a connection turned away costs no queued work.
    if (!acceptGate_->admit(peer, d ? d->networkConnectionRoom() : 0, pair, std::move(work))) return;
    platform::log::logDefault(SVDLogGeneral(),
                              "[SVDRemoteControlNetworkService] Did accept connection with service: "
                              "%{public}s using type: %{public}s from %{public}s",
                              service.description().c_str(), netServiceType_.c_str(), peer.c_str());
}
