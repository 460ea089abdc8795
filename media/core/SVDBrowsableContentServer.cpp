/*
 * Takes browsable content messages by id through a handler table and gets them to the media app
 * they concern, either the app named in the message or the local now playing app. A connected app
 * gets its message at once. For an app that is not there, the server launches it, holds the
 * message, and sends it when the app declares its supported interfaces. Requests to begin loading
 * are kept apart from these, one per app, until the app can be now playing. Held messages are
 * bounded per app and expire on a timer. The declared interface masks are kept in preferences, so
 * they are known even while an app is not running.
 */
#include "media/core/SVDBrowsableContentServer.h"

#include "media/core/SVDDiagnostic.h"

#include <unistd.h>

#include <algorithm>

#include "media/client/SVDefines.h"
#include "media/client/SVValues.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDRemoteControlServer.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDTaskAssertion.h"
#include "media/core/SVDTavel.h"
#include "media/core/SVDUtilities.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/plist/PropertyList.h"
#include "platform/prefs/Preferences.h"

using platform::Value;
using platform::tavel::Object;

namespace {

constexpr const char* kPersistenceKey = "SVDBrowsableContentAPICoordinatorPersistence";
constexpr const char* kStoredCaseSensitiveKey = "SVDBrowsableContentAPICoordinatorStoredCaseSensitive";

platform::prefs::Domain preferences() {
    return platform::prefs::Domain(SVDNowPlayingServer::kPreferencesDomain);
}

std::optional<std::string> bundleIDOf(const Object& message) {
    auto id = message.getString(kSVTavelBundleIDKey);
    if (!id) return std::nullopt;
    return std::string(*id);
}

// An index path is consecutive 8-byte units; a trailing part unit is none.
std::vector<uint8_t> indexPathOf(const Object& message) {
    const auto* data = message.getData(kSVTavelIndexPathDataKey);
    if (!data) return {};
    // The division rounds down to whole units: 20 bytes give 20 / 8 * 8 = 16 and the last 4 are
    // cut off, while 7 bytes give an empty path.
    return std::vector<uint8_t>(data->begin(),
                                data->begin() + static_cast<std::ptrdiff_t>(data->size() / 8 * 8));
}

std::string nameOf(const std::shared_ptr<SVDSonivoClient>& client) {
    return client ? client->description() : std::string("(null)");
}

}  // namespace

// ---- coordinator -----------------------------------------------------------------------------

SVDBrowsableContentAPICoordinator::SVDBrowsableContentAPICoordinator() {
    auto stored = platform::prefs::copyValue(kPersistenceKey, preferences());
    if (stored && stored->isDictionary()) persistenceDictionary_ = *stored->asDictionary();
    auto caseSensitive = platform::prefs::copyValue(kStoredCaseSensitiveKey, preferences());
    // A missing flag, a value that is not a boolean and a stored false all count as not yet
    // converted, so this branch also runs on the very first start.
    if (!caseSensitive || caseSensitive->asBool() != true) {
        // Masks stored before keys were compared case-sensitively are dropped once.
        platform::prefs::removeValue(kPersistenceKey, preferences());
        platform::prefs::setValue(kStoredCaseSensitiveKey, Value(true), preferences());
        platform::prefs::synchronize(preferences());
        // The old masks were already loaded above. If they stayed in memory, the next
        // setSupportedAPIs would write them back, since it stores the whole dictionary.
        persistenceDictionary_.clear();
    }
}

// Answers 0 for a missing bundle ID, an app that never declared anything and a stored value that
// is not an unsigned number, so callers can test bits without checking for these cases. Only the
// low 32 bits of the stored number are used.
uint32_t SVDBrowsableContentAPICoordinator::supportedAPIsForApplication(
    const std::optional<std::string>& bundleIdentifier) const {
    if (!bundleIdentifier) return 0;
    auto it = persistenceDictionary_.find(*bundleIdentifier);
    if (it == persistenceDictionary_.end()) return 0;
    return static_cast<uint32_t>(it->second.asUInt().value_or(0));
}

// Replaces the app's earlier mask instead of adding bits to it, and writes the whole dictionary
// out at once. A mask of 0 is stored as an entry, not removed, so such an app is still listed when
// applicationsSupportingAPIs is asked with 0.
void SVDBrowsableContentAPICoordinator::setSupportedAPIs(uint32_t mask,
                                                         const std::optional<std::string>& bundleIdentifier) {
    if (!bundleIdentifier) return;
    persistenceDictionary_[*bundleIdentifier] = Value(uint64_t{mask});
    platform::prefs::setValue(kPersistenceKey, Value(persistenceDictionary_), preferences());
    platform::prefs::synchronize(preferences());
}

std::vector<std::string> SVDBrowsableContentAPICoordinator::applicationsSupportingAPIs(uint32_t mask) const {
    std::vector<std::string> apps;
    for (const auto& [bundle, value] : persistenceDictionary_) {
        auto stored = static_cast<uint32_t>(value.asUInt().value_or(0));
        // All requested bits must be present, not just one. With a stored mask of 5, a request for
        // 4 matches (5 & 4 = 4), but a request for 6 does not (5 & 6 = 4).
        if ((stored & mask) == mask) apps.push_back(bundle);
    }
    return apps;
}

// ---- server ----------------------------------------------------------------------------------

std::chrono::milliseconds& SVDBrowsableContentServer::queuedMessageLifetimeForTesting() {
    // Two minutes. The value is handed out by reference and read again for each timer and each
    // expiry pass, so a change also affects messages that are already held.
    static std::chrono::milliseconds lifetime{120000};
    return lifetime;
}

SVDBrowsableContentServer::SVDBrowsableContentServer() = default;

// Construction goes through here because the observer needs a weak pointer to the finished object,
// which the private constructor could not supply. The handlers are registered with open access;
// the check on who may launch an app is made later, in mayLaunch.
std::shared_ptr<SVDBrowsableContentServer> SVDBrowsableContentServer::create() {
    std::shared_ptr<SVDBrowsableContentServer> server(new SVDBrowsableContentServer());
    using A = SVDTavelAccess;
    auto& t = server->handlers_;
    SVDBrowsableContentServer* self = server.get();
    // Turns a member function into a table entry. It captures a plain pointer because the table is
    // reached through the server itself; a shared pointer stored there would form a cycle and keep
    // the server alive.
    auto bind = [self](Handler fn) {
        return [self, fn](const Object& m, const std::shared_ptr<SVDSonivoClient>& c) { (self->*fn)(m, c); };
    };
    t.add(kSVTavelBeginLoadingBrowsableContentMessage, A::open(),
          bind(&SVDBrowsableContentServer::handleBeginLoadingBrowsableContentMessage));
    // These ids need no treatment of their own before the relay, so they share one handler, which
    // reads the id from the message again.
    for (uint64_t id : {0xf000002ULL, 0xf000003ULL, 0xf000004ULL, 0xf000005ULL, 0xf00000bULL})
        t.add(id, A::open(), bind(&SVDBrowsableContentServer::handleRelayMessage));
    t.add(kSVTavelRequestPlaybackInitializationMessage, A::open(),
          bind(&SVDBrowsableContentServer::handleRequestPlaybackInitializationMessage));
    t.add(kSVTavelRequestPlaybackQueueInitializationMessage, A::open(),
          bind(&SVDBrowsableContentServer::handleRequestPlaybackQueueInitializationMessage));
    t.add(kSVTavelGetSupportedBrowsableContentAPIsMessage, A::open(),
          bind(&SVDBrowsableContentServer::handleGetSupportedBrowsableContentAPIsMessage));
    t.add(kSVTavelSetSupportedBrowsableContentAPIsMessage, A::open(),
          bind(&SVDBrowsableContentServer::handleSetSupportedBrowsableContentAPIsMessage));
    t.add(kSVTavelGetAppsSupportingBrowsableContentAPIsMessage, A::open(),
          bind(&SVDBrowsableContentServer::handleGetAppsSupportingBrowsableContentAPIsMessage));
    // The observer must not own the server. With a strong pointer here the destructor, which
    // removes the observer, would not run while the observer is registered.
    std::weak_ptr<SVDBrowsableContentServer> weak = server;
    server->canBeNowPlayingObserver_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
        "SVDSonivoClientCanBeNowPlayingAppDidChange", nullptr, nullptr, [weak](const auto& notification) {
            auto strong = weak.lock();
            if (!strong || !notification.object) return;
            // The object pointer is cast without a check, so whoever posts this notification must
            // pass an SVDSonivoClient as its object.
            strong->clientCanBeNowPlayingAppDidChange(
                *static_cast<const SVDSonivoClient*>(notification.object));
        });
    return server;
}

SVDBrowsableContentServer::~SVDBrowsableContentServer() {
    platform::notify::NotificationCenter::defaultCenter().removeObserver(canBeNowPlayingObserver_);
}

void SVDBrowsableContentServer::handleTavelMessage(const Object& message,
                                                   const std::shared_ptr<SVDSonivoClient>& client) {
    uint64_t id = SVDTavelMessageID(message);
    // Other ids of the group get no answer.
    if (!handlers_.contains(id)) return;
    handlers_.dispatch(id, message, client);
}

// Returns copies in the order the messages were held, without their time and serial number.
std::vector<SVDInitiatePlaybackMessage> SVDBrowsableContentServer::queuedInitiatePlaybackMessages() const {
    std::vector<SVDInitiatePlaybackMessage> out;
    for (const auto& held : queuedInitiatePlaybackMessages_) out.push_back(held.value);
    return out;
}

// A bundle ID in the message is decisive: if no client is found for it the result is null, with no
// fallback to the local now playing app. Callers use that null to decide on a launch.
std::shared_ptr<SVDSonivoClient> SVDBrowsableContentServer::destinationClient(const Object& message) const {
    auto root = SVDSonivoServer::server();
    if (auto bundle = bundleIDOf(message)) return root->clientForBundleIdentifier(*bundle);
    return root->localNowPlayingClient();
}

bool SVDBrowsableContentServer::mayLaunch(const Object& message,
                                          const std::shared_ptr<SVDSonivoClient>& client,
                                          const std::string& bundleIdentifier) const {
    // The client's bundle ID is optional, and an unset one does not equal any string, so a client
    // without an ID needs one of the other two conditions to pass.
    if (client->bundleIdentifier() == bundleIdentifier || client->pid() == ::getpid() ||
        client->hasEntitlement(kSVDEntitlementAppLaunch))
        return true;
    platform::log::logError(SVDLogGeneral(),
                            "Client %{public}s may not launch or prepare %{public}s for playback (needs "
                            "%{public}s); refusing.",
                            client->displayName().c_str(), bundleIdentifier.c_str(),
                            kSVDEntitlementAppLaunch);
    // The refusal is answered here, so a caller that gets false must simply return; a second reply
    // from the caller would answer the same message twice.
    if (message.expectsReply()) SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNotEntitled);
    return false;
}

// Adds up both lists of held messages and the launches still under way for the app. For example, 5
// initiate messages, 3 relayable ones and 7 launches make 15 and leave room for one more; with 8
// launches the sum is 16 and the message is refused. Held begin-loading requests are not counted,
// as there is at most one per app. Like mayLaunch, it answers the sender itself on refusal.
bool SVDBrowsableContentServer::hasRoomFor(const Object& message, const std::string& bundleIdentifier) const {
    size_t held = 0;
    for (const auto& h : queuedInitiatePlaybackMessages_)
        if (h.value.bundleID() == bundleIdentifier) ++held;
    for (const auto& h : queuedRelayableMessages_)
        if (bundleIDOf(h.value) == bundleIdentifier) ++held;
    // A message enters its list only after its launch completes. Without this term, a burst
    // arriving before the first completion would find the lists empty and pass the bound.
    if (auto it = pendingLaunches_.find(bundleIdentifier); it != pendingLaunches_.end()) held += it->second;
    if (held < kMaxQueuedMessagesPerApp) return true;
    platform::log::logError(SVDLogGeneral(),
                            "%{public}zu browsable content messages already wait for %{public}s; "
                            "dropping another.",
                            held, bundleIdentifier.c_str());
    if (message.expectsReply()) SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeLimitReached);
    return false;
}

// ---- begin loading ---------------------------------------------------------------------------

void SVDBrowsableContentServer::sendBeginLoading(const Object& message,
                                                 const std::shared_ptr<SVDSonivoClient>& destination) {
    // Relays the request and turns the app's answer into a notification. The index path is taken
    // from the request beforehand, because the reply handler gets only the answer. The handler
    // holds the server weakly, so an answer that comes after the server is gone is logged but not
    // posted.
    platform::log::logDefault(SVDLogGeneral(), "Requesting client %s to begin loading browsable content",
                              nameOf(destination).c_str());
    std::weak_ptr<SVDBrowsableContentServer> weak = SVDSonivoServer::server()->browsableContentServer();
    auto indexPath = indexPathOf(message);
    destination->relayTavelMessage(message, true, [weak, destination, indexPath](Object& answer) {
        std::optional<platform::Error> error;
        // An answer without an error archive counts as finished without error.
        if (const auto* archive = answer.getData(kSVTavelClientErrorDataKey))
            error = SVSonivoErrorFromArchive(*archive);
        platform::log::logDefault(
            SVDLogGeneral(), "Client %s finished loading browsable content with error: %s",
            nameOf(destination).c_str(), error ? error->description().c_str() : "(null)");
        if (auto self = weak.lock())
            self->handleBrowsableContentDidFinishLoading(destination, indexPath, error);
    });
}

void SVDBrowsableContentServer::handleBeginLoadingBrowsableContentMessage(
    const Object& message, const std::shared_ptr<SVDSonivoClient>& client) {
    auto destination = destinationClient(message);
    if (destination && destination->canBeNowPlayingApplication()) {
        // A request still held for this app is superseded by the one about to be sent; left in
        // place, it would be sent again on the next availability change.
        if (destination->bundleIdentifier())
            queuedBeginLoadingBlocks_.erase(*destination->bundleIdentifier());
        sendBeginLoading(message, destination);
    } else if (destination && destination->bundleIdentifier()) {
        Object held = message;
        // Assignment replaces an earlier held request, so only the latest one per app survives.
        // The step may capture plain this because it is stored in a map of this same object and is
        // run from there.
        queuedBeginLoadingBlocks_[*destination->bundleIdentifier()] =
            [this, held](const std::shared_ptr<SVDSonivoClient>& d) { sendBeginLoading(held, d); };
        platform::log::logDefault(SVDLogGeneral(), "Client %s not available. Enqueuing beginLoading message",
                                  nameOf(destination).c_str());
    } else {
        // Reached when there is no destination, or when it cannot be now playing and has no bundle
        // ID to hold the request under. The failure is posted at once with an empty index path,
        // and the bundle ID in the notification is then the sender's.
        handleBrowsableContentDidFinishLoading(client, {},
                                               SVSonivoCreateError(kSVErrorCodeNoClientConnection));
    }
}

void SVDBrowsableContentServer::handleBrowsableContentDidFinishLoading(
    const std::shared_ptr<SVDSonivoClient>& client, const std::vector<uint8_t>& indexPathData,
    const std::optional<platform::Error>& error) {
    Value info(Value::Dictionary{});
    info.setValue(kSVSonivoIndexPathDataUserInfoKey, Value(Value::Data(indexPathData)));
    if (error) {
        auto description = error->localizedDescription();
        if (!description.empty())
            info.setValue(kSVSonivoBrowsableContentErrorLocalizedDescriptionKey, description);
        // An error code has a meaning only within its domain, so both keys are set together or not
        // at all.
        if (!error->domain().empty()) {
            info.setValue(kSVSonivoBrowsableContentErrorDomainKey, error->domain());
            info.setValue(kSVSonivoBrowsableContentErrorCodeKey, int64_t{error->code()});
        }
    }
    if (client->bundleIdentifier())
        info.setValue(kSVSonivoBrowsableContentBundleIdentifierUserInfoKey, *client->bundleIdentifier());
    SVDSonivoServer::server()->postClientNotificationNamed(
        kSVSonivoApplicationFinishedLoadingContentNotification, std::nullopt, info);
}

void SVDBrowsableContentServer::clientCanBeNowPlayingAppDidChange(const SVDSonivoClient& changed) {
    // Held requests are keyed by bundle ID, so a client without one cannot have any to send or
    // clear.
    if (!changed.bundleIdentifier()) return;
    if (changed.canBeNowPlayingApplication())
        sendQueuedBeginLoadingMessagesForAvailableApp(*changed.bundleIdentifier());
    else
        clearQueuedBeginLoadingMessagesForApp(*changed.bundleIdentifier());
}

void SVDBrowsableContentServer::sendQueuedBeginLoadingMessagesForAvailableApp(
    const std::string& bundleIdentifier) {
    auto it = queuedBeginLoadingBlocks_.find(bundleIdentifier);
    if (it == queuedBeginLoadingBlocks_.end()) return;
    // The step is moved out and its entry erased before it runs, so it is sent at most once. If no
    // client is found below, the request is dropped, not put back.
    auto step = std::move(it->second);
    queuedBeginLoadingBlocks_.erase(it);
    platform::log::logDefault(SVDLogGeneral(), "Client %s now available. Dequeuing beginLoading message",
                              bundleIdentifier.c_str());
    if (auto client = SVDSonivoServer::server()->clientForBundleIdentifier(bundleIdentifier))
        step(client);
    else
        platform::log::logDefault(SVDLogGeneral(),
                                  "Client %s not available even though it can be now playing app",
                                  bundleIdentifier.c_str());
}

void SVDBrowsableContentServer::clearQueuedBeginLoadingMessagesForApp(const std::string& bundleIdentifier) {
    if (queuedBeginLoadingBlocks_.erase(bundleIdentifier))
        platform::log::logDefault(SVDLogGeneral(), "Clearing beginLoading message for client %s",
                                  bundleIdentifier.c_str());
}

// ---- playback initialization -----------------------------------------------------------------

void SVDBrowsableContentServer::handleRequestPlaybackInitializationMessage(
    const Object& message, const std::shared_ptr<SVDSonivoClient>& client) {
    // Without a bundle ID in the message the request is meant for the local now playing app, which
    // may itself have no ID; hence the second test below.
    auto bundle = bundleIDOf(message);
    if (!bundle)
        if (auto local = SVDSonivoServer::server()->localNowPlayingClient())
            bundle = local->bundleIdentifier();
    if (!bundle) {
        platform::log::logDefault(SVDLogGeneral(),
                                  "Warning: cannot handle initiate playback message without a bundle ID.");
        return;
    }
    // Checked before looking at whether the app runs, because the direct path also blesses the app
    // for playback. The room check comes later, since a running app needs nothing held.
    if (!mayLaunch(message, client, *bundle)) return;
    SVDInitiatePlaybackMessage request(*bundle, indexPathOf(message));
    if (SVDIsApplicationRunning(*bundle)) {
        sendInitiatePlaybackMessage(request);
        return;
    }
    if (!hasRoomFor(message, *bundle)) return;
    launchAndHold(
        *bundle,
        [request](SVDBrowsableContentServer& self) {
            // The time is taken when the launch has completed, not when the request came in, so a
            // slow launch does not use up the message's lifetime.
            self.queuedInitiatePlaybackMessages_.push_back(
                {request, std::chrono::steady_clock::now(), self.nextSerial_++});
        },
        [request] {
            platform::log::logError(
                SVDLogGeneral(),
                "Failed to launch application with bundle ID %{public}s. Dropping initiate "
                "playback message.",
                request.bundleID().c_str());
        });
}

// Starts the app and, once that succeeds, lets the caller's hold function put its message in a
// list. The launch is counted as pending from before the call until its completion reaches the
// main queue, and the count goes down on success and failure alike. With two launches of one app
// the count goes to 2, then 1, then 0, where the entry is erased. Callers check permission and
// room beforehand; nothing is checked here.
void SVDBrowsableContentServer::launchAndHold(const std::string& bundle,
                                              std::function<void(SVDBrowsableContentServer&)> hold,
                                              std::function<void()> failed) {
    ++pendingLaunches_[bundle];
    std::weak_ptr<SVDBrowsableContentServer> weak = SVDSonivoServer::server()->browsableContentServer();
    SVDLaunchApplication(bundle, [weak, bundle, hold, failed](int error, pid_t) {
        // Both lists are used only on the main queue.
        platform::queue::Queue::main()->async([weak, bundle, hold, failed, error] {
            auto self = weak.lock();
            if (self)
                if (auto it = self->pendingLaunches_.find(bundle);
                    it != self->pendingLaunches_.end() && --it->second == 0)
                    self->pendingLaunches_.erase(it);
            if (error) {
                // Runs before the test for a live server, so a sender waiting for a reply is told
                // of the failed launch even when the server is gone.
                failed();
                return;
            }
            if (!self) return;
            hold(*self);
            self->scheduleExpiry();
        });
    });
}

// Builds and sends the playback order to a client that is already connected. A failed blessing is
// only logged and the message still goes out, but without a client or connection the request is
// dropped. The assertion is taken before sending, so that it already covers the app when the
// message arrives.
void SVDBrowsableContentServer::sendInitiatePlaybackMessage(const SVDInitiatePlaybackMessage& request) {
    if (!SVDBlessApplicationForPlaybackInitialization(request.bundleID()))
        platform::log::logError(SVDLogGeneral(), "Error preparing client %s for playback initialization.",
                                request.bundleID().c_str());
    auto client = SVDSonivoServer::server()->clientForBundleIdentifier(request.bundleID());
    if (!client || !client->connection()) {
        platform::log::logDefault(
            SVDLogGeneral(), "Warning: no client found for bundle ID %s. Dropping initiate playback message.",
            request.bundleID().c_str());
        return;
    }
    takeProcessAssertionForClient(client);
    // The app gets a new message with its own id, holding just the bundle ID and index path, not
    // the sender's original request.
    Object message = Object::dictionary();
    message.set(kSVTavelMessageIDKey, Object::uint64(kSVTavelInitiatePlaybackMessage));
    message.set(kSVTavelBundleIDKey, Object::string(request.bundleID()));
    message.set(kSVTavelIndexPathDataKey, Object::data(request.indexPathData()));
    client->connection()->connection()->send(message);
    // Ends the assertion ten seconds from now, so it does not last as long as the client. The null
    // test covers a client for which no assertion could be taken.
    if (auto assertion = client->currentTaskAssertion())
        assertion->invalidateOnDate(platform::Date{platform::Date::now().secondsSinceReference + 10});
}

void SVDBrowsableContentServer::takeProcessAssertionForClient(
    const std::shared_ptr<SVDSonivoClient>& client) {
    platform::log::logDefault(SVDLogGeneral(), "Browsable Content Server: Taking process assertion for %s.",
                              client->description().c_str());
    // An invalid assertion is not stored, so the client then keeps whatever assertion it had
    // before.
    auto assertion = SVDTaskAssertion::initWithType(kSVDTaskAssertionTypeBrowsableContent, client->pid());
    if (assertion->isValid())
        client->setCurrentTaskAssertion(assertion);
    else
        platform::log::logDefault(SVDLogGeneral(), "Unable to take task assertion for %s.",
                                  client->description().c_str());
}

void SVDBrowsableContentServer::handleRequestPlaybackQueueInitializationMessage(
    const Object& message, const std::shared_ptr<SVDSonivoClient>& client) {
    auto bundle = bundleIDOf(message);
    // The mask comes from preferences, so an app that declared the interface in an earlier run
    // passes here and can then be launched by the relay. A message without a bundle ID yields mask
    // 0 and is refused, even if there is a local now playing app.
    if (!(apiCoordinator_.supportedAPIsForApplication(bundle) &
          kSVBrowsableContentAPIPlaybackQueueInitialization)) {
        auto archive = SVSonivoErrorCreateArchive(
            SVSonivoCreateError(kSVErrorCodePlaybackQueueInitializationUnsupported));
        SVDTavelSendReplyWithValue(message, kSVTavelClientErrorDataKey, kSVDTavelValueData,
                                   SVDTavelValue{0, nullptr, &archive});
        return;
    }
    handleRelayMessage(message, client);
}

// ---- relays ----------------------------------------------------------------------------------

void SVDBrowsableContentServer::handleRelayMessage(const Object& message,
                                                   const std::shared_ptr<SVDSonivoClient>& client) {
    auto bundle = bundleIDOf(message);
    uint64_t id = SVDTavelMessageID(message);
    bool blesses = id == kSVTavelRequestPlaybackInitializationMessage ||
                   id == kSVTavelRequestPlaybackQueueInitializationMessage;
    auto destination = destinationClient(message);
    // A relay to a running app is open; launching or blessing another app is not.
    if (destination && blesses && destination->bundleIdentifier() &&
        !mayLaunch(message, client, *destination->bundleIdentifier()))
        return;
    // No client means relayMessage will launch the app, so permission is needed whatever the
    // message id. Permission is tested before room so that a refused sender gets one answer, the
    // one about its entitlement.
    if (!destination && bundle && !mayLaunch(message, client, *bundle)) return;
    if (!destination && bundle && !hasRoomFor(message, *bundle)) return;
    // Passes the bundle ID and not the destination found above; relayMessage looks the client up
    // itself because it is also called for held messages. With neither a client nor a bundle ID it
    // goes on to the error reply there.
    relayMessage(message, bundle);
}

// Used before a message that may make the app start playback. Unlike
// takeProcessAssertionForClient, it does not store the assertion on the client.
void SVDBrowsableContentServer::prepareForPlaybackInitialization(
    const std::shared_ptr<SVDSonivoClient>& destination) {
    const std::string bundle = destination->bundleIdentifier().value_or("");
    if (!SVDBlessApplicationForPlaybackInitialization(bundle))
        platform::log::logError(SVDLogGeneral(),
                                "Error preparing client %{public}s for browsable content message relay.",
                                bundle.c_str());
    platform::log::logDefault(SVDLogGeneral(),
                              "Beginning task assertion for client %s in preparation for playback initiated "
                              "by the browsable content system.",
                              destination->description().c_str());
    auto assertion =
        SVDTaskAssertion::initWithType(kSVDTaskAssertionTypeBrowsableContent, destination->pid());
    if (assertion->isValid())
        platform::queue::Queue::main()->after(std::chrono::seconds(5),
                                              [assertion] { assertion->invalidate(); });
}

// Reaches only an app that is already connected: it neither launches one nor looks at the declared
// mask.
void SVDBrowsableContentServer::requestPlaybackQueueInitialization(
    const std::string& bundleIdentifier, std::function<void(std::optional<platform::Error>)> completion) {
    auto destination = SVDSonivoServer::server()->clientForBundleIdentifier(bundleIdentifier);
    if (!destination || !destination->connection()) {
        // Even this immediate failure is delivered through the main queue, so the caller is not
        // called back while it is still inside this method.
        platform::queue::Queue::main()->async(
            [completion] { completion(SVSonivoCreateError(kSVErrorCodeNoClientConnection)); });
        return;
    }
    prepareForPlaybackInitialization(destination);
    Object message = Object::dictionary();
    message.set(kSVTavelMessageIDKey, Object::uint64(kSVTavelRequestPlaybackQueueInitializationMessage));
    message.set(kSVTavelBundleIDKey, Object::string(bundleIdentifier));
    SVDTavelSendMessageWithReply(destination->connection()->connection(), message,
                                 platform::queue::Queue::main(), [completion](const Object& answer) {
                                     // Must come before the archive is read: an answer without an
                                     // archive is taken as success below, so a broken connection
                                     // could pass for one.
                                     if (SVDTavelIsConnectionError(answer)) {
                                         completion(SVSonivoCreateError(kSVErrorCodeClientConnectionBroken));
                                         return;
                                     }
                                     std::optional<platform::Error> error;
                                     if (const auto* archive = answer.getData(kSVTavelClientErrorDataKey))
                                         error = SVSonivoErrorFromArchive(*archive);
                                     completion(error);
                                 });
}

// Sends the message to a connected client, launches the app and holds the message, or reports that
// there is no client. It makes no permission check of its own: handleRelayMessage has done so for
// new messages, and held ones passed it before they were held.
void SVDBrowsableContentServer::relayMessage(const Object& message,
                                             const std::optional<std::string>& bundleIdentifier) {
    auto root = SVDSonivoServer::server();
    auto destination =
        bundleIdentifier ? root->clientForBundleIdentifier(*bundleIdentifier) : root->localNowPlayingClient();
    uint64_t id = SVDTavelMessageID(message);
    if (destination) {
        if (id == kSVTavelRequestPlaybackInitializationMessage ||
            id == kSVTavelRequestPlaybackQueueInitializationMessage)
            prepareForPlaybackInitialization(destination);
        destination->relayTavelMessage(message, true);
        return;
    }
    // Every id of this group may launch its app.
    if ((id & 0x0F000000) && bundleIdentifier) {
        Object held = message;
        std::string bundle = *bundleIdentifier;
        launchAndHold(
            bundle,
            [held](SVDBrowsableContentServer& self) {
                self.queuedRelayableMessages_.push_back(
                    {held, std::chrono::steady_clock::now(), self.nextSerial_++});
            },
            [held, bundle, id] {
                platform::log::logError(
                    SVDLogGeneral(),
                    "Failed to launch %s for relayable browsable content message %{public}llu.",
                    bundle.c_str(), static_cast<unsigned long long>(id));
                // The sender learns that nothing will come.
                if (held.expectsReply()) SVDTavelSendReplyWithErrorCode(held, kSVErrorCodeNoClientConnection);
            });
        return;
    }
    platform::log::logDefault(
        SVDLogGeneral(),
        "Warning: could not relay browsable content message. No client found for bundle ID %s.",
        bundleIdentifier.value_or("(null)").c_str());
    if (message.expectsReply()) SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNoClientConnection);
}

// ---- held messages ---------------------------------------------------------------------------

void SVDBrowsableContentServer::scheduleExpiry() {
    // One timer serves both lists. A message held while it is pending is looked at when it fires,
    // or on a later round.
    if (expiryScheduled_) return;
    expiryScheduled_ = true;
    std::weak_ptr<SVDBrowsableContentServer> weak = SVDSonivoServer::server()->browsableContentServer();
    // With the default lifetime the check comes after 120000 / 4 + 1 = 30001 ms, so a message can
    // outlive its two minutes by up to about half a minute. The extra millisecond matters for tiny
    // lifetimes: 3 / 4 is 0 in whole milliseconds, and the timer would be set again without any
    // delay.
    platform::queue::Queue::main()->after(
        queuedMessageLifetimeForTesting() / 4 + std::chrono::milliseconds(1), [weak] {
            if (auto self = weak.lock()) {
                // Cleared first, because expireQueuedMessages may call scheduleExpiry, which would
                // return at once if the flag were still set, leaving the remaining messages
                // without a timer.
                self->expiryScheduled_ = false;
                self->expireQueuedMessages();
            }
        });
}

void SVDBrowsableContentServer::expireQueuedMessages() {
    const auto cutoff = std::chrono::steady_clock::now() - queuedMessageLifetimeForTesting();
    std::erase_if(queuedInitiatePlaybackMessages_, [&](const auto& held) {
        // With now at 500 s and a lifetime of 120 s the cutoff is 380 s: a message held at 381 s
        // stays, one held at exactly 380 s goes.
        if (held.queuedAt > cutoff) return false;
        platform::log::logDefault(SVDLogGeneral(), "Initiate playback message for %s expired; dropping it.",
                                  held.value.bundleID().c_str());
        return true;
    });
    std::erase_if(queuedRelayableMessages_, [&](const auto& held) {
        if (held.queuedAt > cutoff) return false;
        platform::log::logDefault(SVDLogGeneral(),
                                  "Relayable browsable content message for %s expired; dropping it.",
                                  bundleIDOf(held.value).value_or("(null)").c_str());
        // Only relayable messages can be answered here, since they are held as the sender's own
        // message. A held initiate request has just the bundle ID and index path, nothing to reply
        // to.
        if (held.value.expectsReply()) SVDTavelSendReplyWithErrorCode(held.value, kSVErrorCodeTimedOut);
        return true;
    });
    // The timer is set again only while something is left. With both lists empty it stops, and the
    // next launchAndHold that holds a message starts it.
    if (!queuedInitiatePlaybackMessages_.empty() || !queuedRelayableMessages_.empty()) scheduleExpiry();
}

// ---- interfaces --------------------------------------------------------------------------------

void SVDBrowsableContentServer::handleGetSupportedBrowsableContentAPIsMessage(
    const Object& message, const std::shared_ptr<SVDSonivoClient>&) {
    // The sender cannot tell an app that never declared anything from one that declared 0; both
    // give 0.
    SVDTavelSendReplyWithValue(
        message, kSVTavelContentAPIMaskKey, kSVDTavelValueUInt64,
        SVDTavelValue::number(apiCoordinator_.supportedAPIsForApplication(bundleIDOf(message))));
}

void SVDBrowsableContentServer::handleSetSupportedBrowsableContentAPIsMessage(
    const Object& message, const std::shared_ptr<SVDSonivoClient>& client) {
    // A message without the mask key counts as 0 and so overwrites what the app declared before.
    auto mask = static_cast<uint32_t>(message.getUInt64(kSVTavelContentAPIMaskKey).value_or(0));
    // Stored under the sender's own bundle ID, not one named in the message, so a client cannot
    // declare interfaces for another app. For a sender without an ID nothing is stored, though the
    // reply is the same.
    apiCoordinator_.setSupportedAPIs(mask, client->bundleIdentifier());
    SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNoError);
    handleSupportedAPIsDidChangeForClient(client);
}

// A declaration is the sign that a launched app is ready, so what was held for it goes out now,
// initiate requests first. The mask itself is not consulted: even 0 releases the messages. The
// change notification is posted whether or not anything was held.
void SVDBrowsableContentServer::handleSupportedAPIsDidChangeForClient(
    const std::shared_ptr<SVDSonivoClient>& client) {
    const auto bundle = client->bundleIdentifier();
    // The loop walks a copy because it erases from the real list as it goes, which would
    // invalidate the iterators. The copy also keeps the held value usable after its entry is gone.
    auto initiate = queuedInitiatePlaybackMessages_;
    for (const auto& held : initiate) {
        if (held.value.bundleID() != bundle) continue;
        platform::log::logDefault(SVDLogGeneral(),
                                  "Sending queued initiate playback message %s to client %s.",
                                  held.value.bundleID().c_str(), client->description().c_str());
        // Entries are matched by serial number, as two requests for one app may have the same
        // content. Erasing before sending keeps an entry from going out twice.
        std::erase_if(queuedInitiatePlaybackMessages_,
                      [&](const auto& h) { return h.serial == held.serial; });
        sendInitiatePlaybackMessage(held.value);
    }
    auto relayable = queuedRelayableMessages_;
    for (const auto& held : relayable) {
        // Both sides are optional here, and two unset ones compare equal. Without the first test,
        // a client with no bundle ID would match a held message with no bundle ID.
        if (!bundle || bundleIDOf(held.value) != bundle) continue;
        platform::log::logDefault(SVDLogGeneral(), "Sending queued relayable message %s to client %s",
                                  held.value.description().c_str(), client->description().c_str());
        std::erase_if(queuedRelayableMessages_, [&](const auto& h) { return h.serial == held.serial; });
        relayMessage(held.value, bundle);
    }
    SVDSonivoServer::server()->postClientNotificationNamed(kSVSonivoBrowsableContentAPIChangedNotification);
}

void SVDBrowsableContentServer::handleGetAppsSupportingBrowsableContentAPIsMessage(
    const Object& message, const std::shared_ptr<SVDSonivoClient>&) {
    // A missing mask counts as 0, which every stored app satisfies, so the answer then lists all
    // apps that have an entry.
    auto mask = static_cast<uint32_t>(message.getUInt64(kSVTavelContentAPIMaskKey).value_or(0));
    Value::Array apps;
    for (const auto& a : apiCoordinator_.applicationsSupportingAPIs(mask)) apps.push_back(Value(a));
    auto data = platform::plist::serializeData(Value(std::move(apps)), platform::plist::Format::Binary);
    // If serialization fails the sender still gets a reply, with empty data. The bytes are passed
    // by address below, so they must stay in a local that lives through the call.
    std::vector<uint8_t> bytes =
        data ? std::vector<uint8_t>(data->begin(), data->end()) : std::vector<uint8_t>{};
    SVDTavelSendReplyWithValue(message, kSVTavelBundleIDArrayDataKey, kSVDTavelValueData,
                               SVDTavelValue{0, nullptr, &bytes});
}

void SVDBrowsableContentServer::collectDiagnostic(SVDDiagnostic& diagnostic) const {
    // Cleared first so that collecting twice into one object does not list messages double. Only
    // initiate requests are reported; relayable messages and begin-loading requests are left out.
    diagnostic.queuedInitiatePlaybackMessages.clear();
    for (const auto& m : queuedInitiatePlaybackMessages())
        diagnostic.queuedInitiatePlaybackMessages.push_back("<SVDInitiatePlaybackMessage " + m.bundleID() + ">");
}
