/*
 * Keeps the daemon's tree of origins, apps and players, answers the Now Playing messages that read
 * or change it, and turns changes in the tree into notifications. A message passes from
 * handleTavelMessage to a handler added in installHandlers, which usually resolves the message's
 * path to live objects, tests the sender with senderOwns before a change, and replies. The tree
 * reports back through the delegate methods, which build a user info and hand it to the Sonivo
 * server. The origin list and the local and active origins are shared state, used on serialQueue_.
 * Instances come from create(), because handlers and delegates need weak references to an object
 * already held by a shared_ptr.
 */
#include "media/core/SVDNowPlayingServer.h"

#include "media/core/SVDDiagnostic.h"

#include <algorithm>
#include <atomic>

#include "media/client/SVDefines.h"
#include "media/client/SVPairedDevice.h"
#include "media/client/SVPlaybackQueueRequest.h"
#include "media/core/SVDNowPlayingPlaybackQueueServer.h"
#include "media/core/SVDTransactionServer.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDTavel.h"
#include "media/core/SVDUtilities.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/notify/Notify.h"
#include "platform/plist/PropertyList.h"
#include "platform/prefs/Preferences.h"

namespace {

using platform::Value;
using platform::tavel::Object;

// Lower bound for a timestamp to count as given. The handlers use a value only when it is greater
// than this, so 0.0 and negative numbers are treated like a missing key, while 0.5 is taken.
constexpr double kTimestampEpsilon = 2.220446049250313e-16;
// Changing another connection's apps, players or origins.
constexpr uint32_t kErrorNotOwner = kSVErrorCodeNotEntitled;

// The active origin and the last is-playing state are both read and written through this domain; a
// reader that used another one would not see what the writers here stored.
platform::prefs::Domain preferences() {
    return platform::prefs::Domain(SVDNowPlayingServer::kPreferencesDomain);
}

// A client names an origin for every other client to see and for the log: a name longer than
// any display shows is refused.
constexpr size_t kMaxOriginDisplayNameLength = 256;

// Gives nothing in three cases: the key is missing, the data does not decode, or the name is too
// long. Callers cannot tell these apart; the register and unregister handlers answer all of them
// with an invalid-argument error.
std::optional<SVOrigin> originFromMessage(const Object& message) {
    const auto* data = message.getData(kSVTavelOriginDataKey);
    auto origin = data ? SVOrigin::fromExternalRepresentation(*data) : std::nullopt;
    // The size is in bytes, not characters: a name of 256 bytes passes and one of 257 is refused,
    // and a name in a multi-byte encoding reaches the limit with fewer characters.
    if (origin && origin->displayName.size() > kMaxOriginDisplayNameLength) {
        platform::log::logError(SVDLogGeneral(), "Origin %d refused: its name has %zu bytes (at most %zu)",
                                static_cast<int>(origin->identifier), origin->displayName.size(),
                                kMaxOriginDisplayNameLength);
        return std::nullopt;
    }
    return origin;
}

// The record under which a connection appears as an app. resolvePlayerPath uses it when a message
// names no app, and clearNowPlayingClientForTavelClient uses it to find that app again, so both
// must go on building it from the same pid and bundle identifier.
SVNowPlayingClientRecord recordFor(pid_t pid, const std::optional<std::string>& bundle) {
    SVNowPlayingClientRecord record;
    record.processIdentifier = pid;
    record.bundleIdentifier = bundle.value_or("");
    return record;
}

// A list of external representations as a binary property list.
std::vector<uint8_t> encodedList(const std::vector<std::vector<uint8_t>>& items) {
    // An empty list is still serialized, as an empty array. A result without bytes therefore means
    // that the serialization failed, not that there was nothing to list.
    Value::Array array;
    for (const auto& item : items) array.push_back(Value(item));
    auto bytes = platform::plist::serializeData(Value(std::move(array)), platform::plist::Format::Binary);
    return bytes ? std::vector<uint8_t>(bytes->begin(), bytes->end()) : std::vector<uint8_t>{};
}

// Goes as deep as the origin allows: the active player's path, else the active app's, else the
// origin's own. Without an origin the path has no parts at all, which is what
// postActiveOriginDidChange sends when the explicit choice is cleared.
SVPlayerPath activePathOf(const std::shared_ptr<SVDNowPlayingOriginClient>& origin) {
    if (!origin) return SVPlayerPath{};
    if (auto client = origin->activeNowPlayingClient()) {
        if (auto player = client->activePlayerClient()) return player->playerPath();
        return client->playerPath();
    }
    return origin->playerPath();
}

std::shared_ptr<SVDSonivoServer> root() {
    return SVDSonivoServer::server();
}

}  // namespace

// Two-step construction: the constructor makes only the queue, and the rest is done here once a
// shared_ptr owns the object. installHandlers calls weak_from_this and addOrigin calls
// shared_from_this; from the constructor the first would give an empty reference and the second
// would throw.
std::shared_ptr<SVDNowPlayingServer> SVDNowPlayingServer::create() {
    auto server = std::shared_ptr<SVDNowPlayingServer>(new SVDNowPlayingServer());
    server->playbackQueueServer_ = std::make_shared<SVDNowPlayingPlaybackQueueServer>();
    server->installHandlers();
    // The notification center holds the block until the destructor removes it. A strong reference
    // captured here would keep the server alive, and then the destructor would not run.
    std::weak_ptr<SVDNowPlayingServer> weak = server;
    // Turns a change of a connection's flag into a notification about its app. This covers an app
    // that is already in the tree when the flag changes; clientDidRegister and clientDidUnregister
    // cover apps that come or go while the flag is set.
    server->canBeNowPlayingObserver_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
        "SVDSonivoClientCanBeNowPlayingAppDidChange", nullptr, nullptr, [weak](const auto& notification) {
            auto self = weak.lock();
            if (!self || !notification.object) return;
            // The notification carries the object as an untyped pointer, so the cast relies on the
            // poster of this name passing an SVDSonivoClient. The pointer is used during the
            // delivery and not kept.
            const auto* sonivoClient = static_cast<const SVDSonivoClient*>(notification.object);
            auto local = self->localOriginClient();
            // Looks up without creating: a connection that has published nothing has no app in the
            // tree, and its change of flag is then not announced here.
            auto client = local ? local->existingNowPlayingClientForPid(sonivoClient->pid()) : nullptr;
            if (!client) return;
            if (sonivoClient->canBeNowPlayingApplication())
                self->postClientDidRegisterCanBeNowPlaying(client->playerPath());
            else
                self->post(kSVSonivoNowPlayingApplicationDidUnregisterCanBeNowPlaying, client->playerPath());
        });
    // Added last, once the handlers and the observer are in place, and without a notification.
    // From here on localOriginClient_ is set, and _onQueue_removeOrigin refuses to take it away,
    // so the fallbacks to the local origin have something to return.
    server->addOrigin(SVOrigin::localOrigin(), false);
    return server;
}

SVDNowPlayingServer::SVDNowPlayingServer()
    : serialQueue_(platform::queue::Queue::createSerial("com.zelko.sonivo.SVDNowPlayingServer")) {}

// Ends the observation begun in create(). The block holds the server weakly, so one that starts
// after the last reference is gone finds nothing and returns.
SVDNowPlayingServer::~SVDNowPlayingServer() {
    platform::notify::NotificationCenter::defaultCenter().removeObserver(canBeNowPlayingObserver_);
}

// ---- registry ------------------------------------------------------------------------------

std::shared_ptr<SVDNowPlayingOriginClient> SVDNowPlayingServer::_onQueue_originClientForOrigin(
    const SVOrigin& origin) const {
    // Origins are matched by identifier alone; name and device info do not count. addOrigin admits
    // an identifier once, so going through the whole list without stopping gives the same answer
    // as taking the first match.
    std::shared_ptr<SVDNowPlayingOriginClient> found;
    for (const auto& client : originClients_)
        if (client->origin().identifier == origin.identifier) found = client;
    return found;
}

// For callers that are not on the server's queue. Code already running there uses the _onQueue_
// form, and so do the other methods of the registry.
std::shared_ptr<SVDNowPlayingOriginClient> SVDNowPlayingServer::originClientForOrigin(
    const SVOrigin& origin) {
    return SVDSyncOnQueue(serialQueue_, [&] { return _onQueue_originClientForOrigin(origin); });
}

// Idempotent by identifier. Registering identifier 7 twice keeps the first entry with its name and
// device info, posts nothing the second time, and returns true both times.
bool SVDNowPlayingServer::addOrigin(const SVOrigin& origin, bool emitNotification) {
    SVDSyncOnQueue(serialQueue_, [&] {
        // Leaves only the block, not the method, so the caller still gets true. Test and insertion
        // run in the same block on the serial queue, so two callers cannot both add the same
        // identifier.
        if (_onQueue_originClientForOrigin(origin)) return;
        platform::log::logDefault(SVDLogGeneral(), "Adding new origin %s", origin.displayName.c_str());
        auto client = SVDNowPlayingOriginClient::initWithOrigin(origin);
        // The tree's queues drain where this one does (see SVDSonivoServer.h).
        client->serialQueue()->setTarget(serialQueue_);
        // The delegates are set before the client enters the list, so a change made by whoever
        // finds it there is already reported to the server.
        client->setDelegate(shared_from_this());
        client->setTreeDelegates(weak_from_this(), weak_from_this());
        originClients_.push_back(client);
        // The local origin alone gets a data source, and it is remembered separately because it is
        // the fallback for the active origin and the one that cannot be removed. Both depend on
        // addOrigin being called with it in create().
        if (origin.isLocal()) {
            localOriginClient_ = client;
            client->setNowPlayingDataSource(SVDNowPlayingDataSource::create(client));
        }
        // Posted after the origin is in the list, so a client that reacts by asking for it can
        // find it. The user info carries the whole encoded origin, since there is no player path
        // to pass.
        if (emitNotification) {
            Value info(Value::Dictionary{});
            info.setValue(kSVSonivoOriginUserInfoKey, Value(origin.externalRepresentation()));
            post(kSVSonivoOriginDidRegisterNotification, std::nullopt, info);
        }
    });
    return true;
}

void SVDNowPlayingServer::removeOrigin(const SVOrigin& origin) {
    SVDSyncOnQueue(serialQueue_, [&] { _onQueue_removeOrigin(origin); });
}

// Must run on serialQueue_. The order matters: the active choice moves away first, then the apps
// go, then the removal is announced, and the entry is erased last.
void SVDNowPlayingServer::_onQueue_removeOrigin(const SVOrigin& origin) {
    auto client = _onQueue_originClientForOrigin(origin);
    // Removing an unknown origin does nothing. The local one is refused here whoever asks, so
    // callers need no test of their own to protect it.
    if (!client || client == localOriginClient_) return;
    platform::log::logDefault(SVDLogGeneral(), "Removing origin %{public}s", origin.displayName.c_str());
    if (client == _onQueue_activeOriginClient()) {
        platform::log::logDefault(
            SVDLogGeneral(), "Removing active origin %{public}s. Setting active origin to the local one.",
            origin.displayName.c_str());
        // False leaves the stored choice as it was, so restoredActiveOrigin can still return the
        // removed origin. Switching before the apps are removed means that their removal no longer
        // concerns the active origin.
        _onQueue_setActiveOrigin(SVOrigin::localOrigin(), false);
    }
    // The apps go while the origin is still registered, so lookups made on the way, such as those
    // behind clientDidUnregister, still find it by its identifier.
    for (const auto& app : client->nowPlayingClients())
        client->removeNowPlayingClientForClient(app->client());
    // The registered origin, with the device info its registrant gave, not the one asked by.
    Value info(Value::Dictionary{});
    info.setValue(kSVSonivoOriginUserInfoKey, Value(client->origin().externalRepresentation()));
    post(kSVSonivoOriginDidUnregisterNotification, std::nullopt, info);
    // The routing server's system endpoints follow origins inside the daemon.
    platform::notify::NotificationCenter::defaultCenter().post(kSVSonivoOriginDidUnregisterNotification,
                                                               nullptr, info);
    // Until this point a lookup by identifier succeeds. Erasing drops the list's reference only; a
    // caller that obtained the client earlier can go on holding it, although it is no longer part
    // of the tree.
    std::erase(originClients_, client);
}

std::vector<SVOrigin> SVDNowPlayingServer::availableOrigins() {
    return SVDSyncOnQueue(serialQueue_, [&] {
        // The origins are copied on the queue, in the order in which they were registered, so the
        // caller can walk the result without holding the queue.
        std::vector<SVOrigin> origins;
        for (const auto& c : originClients_) origins.push_back(c->origin());
        return origins;
    });
}

// Answers for the moment of the call. An origin may be removed right afterwards, so later code
// must still cope with a failed lookup.
bool SVDNowPlayingServer::isOriginAvailable(const SVOrigin& origin) {
    for (const auto& o : availableOrigins())
        if (o.identifier == origin.identifier) return true;
    return false;
}

// The effective active origin: the explicit choice, else the local one. It is empty only before
// the local origin has been added.
std::shared_ptr<SVDNowPlayingOriginClient> SVDNowPlayingServer::_onQueue_activeOriginClient() const {
    return activeOriginClient_ ? activeOriginClient_ : localOriginClient_;
}

std::shared_ptr<SVDNowPlayingOriginClient> SVDNowPlayingServer::activeOriginClient() {
    return SVDSyncOnQueue(serialQueue_, [&] { return _onQueue_activeOriginClient(); });
}

std::shared_ptr<SVDNowPlayingOriginClient> SVDNowPlayingServer::localOriginClient() {
    return SVDSyncOnQueue(serialQueue_, [&] { return localOriginClient_; });
}

// Shows the explicit choice without the fallback. Nothing means that no choice stands and
// activeOriginClient() answers with the local origin; after the active origin was removed, the
// local one is the explicit choice.
std::optional<SVOrigin> SVDNowPlayingServer::explicitActiveOrigin() {
    return SVDSyncOnQueue(serialQueue_, [&]() -> std::optional<SVOrigin> {
        if (!activeOriginClient_) return std::nullopt;
        return activeOriginClient_->origin();
    });
}

// Passing nothing clears the choice and also removes the stored value, so the fallback to the
// local origin holds after a restart too.
void SVDNowPlayingServer::setActiveOrigin(const std::optional<SVOrigin>& origin) {
    SVDSyncOnQueue(serialQueue_, [&] { _onQueue_setActiveOrigin(origin, true); });
}

// Separates the live choice from the stored one. saveState is false where the daemon itself moves
// away from a vanishing origin, so that a user's stored choice outlives the loss of its origin.
void SVDNowPlayingServer::_onQueue_setActiveOrigin(const std::optional<SVOrigin>& origin, bool saveState) {
    auto newClient = origin ? _onQueue_originClientForOrigin(*origin) : nullptr;
    // Clients are compared as objects, not by origin. Choosing the origin that is already the
    // explicit choice posts nothing, but with saveState it is still written below.
    if (newClient != activeOriginClient_) {
        platform::log::logDefault(
            SVDLogGeneral(), "Setting active origin from %s to %s",
            activeOriginClient_ ? activeOriginClient_->origin().displayName.c_str() : "(null)",
            newClient ? newClient->origin().displayName.c_str() : "(null)");
        activeOriginClient_ = newClient;
        // The member is changed first, because the notifications lead receivers to ask for the
        // active origin and they must see the new one.
        postActiveOriginDidChange(newClient);
    }
    if (!saveState) return;
    platform::log::logDefault(SVDLogGeneral(), "Persisting active origin %s",
                              origin ? origin->displayName.c_str() : "(null)");
    // What is stored is the origin as asked for, not the client found. An origin that is not
    // registered at the moment therefore leaves no live choice but is remembered all the same.
    if (origin)
        platform::prefs::setValue(kActiveOriginDefaultsKey, Value(origin->externalRepresentation()),
                                  preferences());
    else
        platform::prefs::removeValue(kActiveOriginDefaultsKey, preferences());
    platform::prefs::synchronize(preferences());
}

// Only reads the stored choice; it does not activate it. Nothing is returned when no value is
// stored, when the value is not data, or when the data does not decode.
std::optional<SVOrigin> SVDNowPlayingServer::restoredActiveOrigin() {
    auto value = platform::prefs::copyValue(kActiveOriginDefaultsKey, preferences());
    if (!value || !value->asData()) return std::nullopt;
    return SVOrigin::fromExternalRepresentation(*value->asData());
}

// The override belongs to the local origin and has no counterpart on the others. Passing null
// takes it away.
void SVDNowPlayingServer::setOverrideClient(const std::shared_ptr<SVDSonivoClient>& client) {
    if (auto local = localOriginClient()) local->setOverrideClient(client);
}

std::shared_ptr<SVDSonivoClient> SVDNowPlayingServer::overrideClient() {
    auto local = localOriginClient();
    return local ? local->overrideClient() : nullptr;
}

// ---- read accessors ----------------------------------------------------------------------

std::shared_ptr<SVDNowPlayingClient> SVDNowPlayingServer::activeNowPlayingClient() {
    // The origin is fetched on the server's queue and then asked after that queue has been left.
    // The two steps are not one atomic read, so the active origin may have changed by the time the
    // app is returned.
    auto origin = activeOriginClient();
    return origin ? origin->activeNowPlayingClient() : nullptr;
}

std::shared_ptr<SVDNowPlayingClient> SVDNowPlayingServer::localActiveNowPlayingClient() {
    auto origin = localOriginClient();
    return origin ? origin->activeNowPlayingClient() : nullptr;
}

// Goes from origin to app to player and stops at the first level that is missing; null then does
// not say which level it was.
std::shared_ptr<SVDNowPlayingPlayerClient> SVDNowPlayingServer::activePlayerClient() {
    auto client = activeNowPlayingClient();
    return client ? client->activePlayerClient() : nullptr;
}

std::shared_ptr<SVDNowPlayingPlayerClient> SVDNowPlayingServer::localActivePlayerClient() {
    auto client = localActiveNowPlayingClient();
    return client ? client->activePlayerClient() : nullptr;
}

namespace {

// These four helpers give the accessors below one answer for a missing app or player: pid 0, an
// empty display ID, not playing, and the unknown state.
pid_t pidOf(const std::shared_ptr<SVDNowPlayingClient>& client) {
    return client ? client->pid() : 0;
}
std::string displayIDOf(const std::shared_ptr<SVDNowPlayingClient>& client) {
    return client ? client->displayID() : std::string();
}
bool isPlaying(const std::shared_ptr<SVDNowPlayingPlayerClient>& player) {
    return player && player->isPlaying();
}
SVPlaybackState playbackStateOf(const std::shared_ptr<SVDNowPlayingPlayerClient>& player) {
    return player ? player->playbackState() : kSVPlaybackStateUnknown;
}

}  // namespace

pid_t SVDNowPlayingServer::activeClientPID() {
    return pidOf(activeNowPlayingClient());
}
pid_t SVDNowPlayingServer::localActiveClientPID() {
    return pidOf(localActiveNowPlayingClient());
}

std::string SVDNowPlayingServer::activeClientDisplayID() {
    return displayIDOf(activeNowPlayingClient());
}
std::string SVDNowPlayingServer::localActiveClientDisplayID() {
    return displayIDOf(localActiveNowPlayingClient());
}

bool SVDNowPlayingServer::activePlayerIsPlaying() {
    return isPlaying(activePlayerClient());
}
bool SVDNowPlayingServer::localActivePlayerIsPlaying() {
    return isPlaying(localActivePlayerClient());
}

SVPlaybackState SVDNowPlayingServer::activePlayerPlaybackState() {
    return playbackStateOf(activePlayerClient());
}
SVPlaybackState SVDNowPlayingServer::localActivePlayerPlaybackState() {
    return playbackStateOf(localActivePlayerClient());
}

// Collects the apps of all origins, local and others, that have something published. Apps that
// were merely registered are left out.
std::vector<std::shared_ptr<SVDNowPlayingClient>> SVDNowPlayingServer::allNowPlayingInfoClients() {
    // Copies the list, and with it references to the origin clients. An origin removed during the
    // walk therefore stays alive until the walk ends.
    auto origins = SVDSyncOnQueue(serialQueue_, [&] { return originClients_; });
    std::vector<std::shared_ptr<SVDNowPlayingClient>> clients;
    // Asked outside the server's queue: the tree takes its queues origin first.
    for (const auto& origin : origins)
        for (auto& client : origin->nowPlayingClients())
            if (client->hasNowPlayingData()) clients.push_back(std::move(client));
    return clients;
}

// An absent path means the active one at each level: active origin, its active app, that app's
// active player. Parts that do not exist stay empty.
SVPlayerPath SVDNowPlayingServer::activePlayerPath() {
    return resolveExistingPlayerPath(std::nullopt);
}

// Naming the origin pins the path to this device even while another origin is active; app and
// player are still filled in from what is active there.
std::optional<SVPlayerPath> SVDNowPlayingServer::localActivePlayerPath() {
    SVPlayerPath path;
    path.origin = SVOrigin::localOrigin();
    return resolveExistingPlayerPath(path);
}

// ---- resolution ----------------------------------------------------------------------------

std::optional<SVPlayerPath> SVDNowPlayingServer::resolvePlayerPath(
    const std::optional<SVPlayerPath>& path, const std::shared_ptr<SVDSonivoClient>& client,
    uint32_t* error) {
    // The resolver that creates: missing apps and players are made, but origins never are. Running
    // as one block on the server's queue keeps the tests against the bounds and the creation
    // together, so two messages resolved through here cannot both take the last free place.
    // `client` must not be null.
    return SVDSyncOnQueue(serialQueue_, [&]() -> std::optional<SVPlayerPath> {
        // A message without an origin means this device, not the active origin.
        // resolveExistingPlayerPath differs here: it falls back to the active one.
        const SVOrigin origin = path && path->origin ? *path->origin : SVOrigin::localOrigin();
        auto originClient = _onQueue_originClientForOrigin(origin);
        // The error is set before the test that may fail, so each early return leaves the code of
        // the step that was reached. It is cleared only once app and player have passed their
        // tests.
        if (error) *error = kSVDNowPlayingErrorOriginNotRegistered;
        if (!originClient) return std::nullopt;
        // Without an app in the path the sender means itself, for other origins as well as for the
        // local one.
        SVNowPlayingClientRecord record =
            path && path->client ? *path->client : recordFor(client->pid(), client->bundleIdentifier());
        // Only local records are held to the sender's identity. On another origin the apps run
        // elsewhere, so their pid and bundle identifier say nothing about this connection, and
        // senderOwns judges by who registered the origin.
        if (originClient->origin().isLocal()) {
            // On the device an app publishes only as itself.
            if (record.processIdentifier != client->pid()) {
                platform::log::logError(
                    SVDLogGeneral(),
                    "PID Mismatch: Client %{public}s is trying to make a nowPlayingClient with a "
                    "different pid %d",
                    client->displayName().c_str(), record.processIdentifier);
                // The record is corrected rather than refused. If a sender with pid 310 names pid
                // 999, the app found or made is that of 310, so the message still works but
                // touches only the sender's own entry.
                record.processIdentifier = client->pid();
            }
            // An omitted bundle identifier is let through as it is; only one that contradicts the
            // connection's own is replaced.
            const std::string own = client->bundleIdentifier().value_or("");
            if (!record.bundleIdentifier.empty() && record.bundleIdentifier != own) {
                platform::log::logError(
                    SVDLogGeneral(),
                    "PID Mismatch: Client %{public}s is trying to making a nowPlayingClient with a "
                    "different bundleID %{public}s",
                    client->displayName().c_str(), record.bundleIdentifier.c_str());
                record.bundleIdentifier = own;
            }
        }
        // Messages make apps and players only up to a bound; past it nothing is made.
        if (error) *error = kSVErrorCodeLimitReached;
        // An app that already exists resolves even when the origin is full. With a bound of N, the
        // Nth app is still made and the next one is turned away.
        auto existing = originClient->existingNowPlayingClientForClient(record);
        if (!existing && originClient->nowPlayingClients().size() >= kMaximumNowPlayingClientsPerOrigin)
            return std::nullopt;
        auto nowPlayingClient = existing ? existing : originClient->nowPlayingClientForClient(record);
        if (!nowPlayingClient) return std::nullopt;
        const std::optional<SVPlayerRecord> player = path && path->player ? path->player : std::nullopt;
        // The test must look for the same player that the creation below will use. A path without
        // a player stands for the default player, so an existing default player passes even when
        // the app is at its bound.
        if (!nowPlayingClient->existingPlayerClientForPlayer(
                player.value_or(SVPlayerRecord::defaultPlayer())) &&
            nowPlayingClient->playerClients().size() >= kMaximumPlayersPerClient)
            return std::nullopt;
        if (error) *error = 0;
        // Finds the player or makes it, so a mere query through this method can leave a new player
        // in the tree. Read handlers use the existing-only resolver for that reason.
        auto playerClient = nowPlayingClient->playerClientForPlayer(player);
        // Built from the records the tree holds, not from the ones in the message, so the caller
        // gets the corrected identity.
        SVPlayerPath resolved;
        resolved.origin = originClient->origin();
        resolved.client = nowPlayingClient->client();
        if (playerClient) resolved.player = playerClient->player();
        platform::log::logDebug(SVDLogGeneral(), "Resolving %{public}s -> %{public}s for client %s",
                                path ? path->description().c_str() : "(null)", resolved.description().c_str(),
                                client->displayName().c_str());
        return resolved;
    });
}

// The resolver that never creates. Parts not named are filled in from what is active, and named
// parts that are not found are kept in the result, so the path can name an app or player that is
// not in the tree; queryPlayerPath then says which level is missing.
SVPlayerPath SVDNowPlayingServer::resolveExistingPlayerPath(const std::optional<SVPlayerPath>& path) {
    return SVDSyncOnQueue(serialQueue_, [&] {
        std::shared_ptr<SVDNowPlayingOriginClient> originClient =
            path && path->origin ? _onQueue_originClientForOrigin(*path->origin)
                                 : _onQueue_activeOriginClient();
        // Here a named origin that is not registered gives an entirely empty path. Falling back to
        // the active origin would answer about a different device than the one asked for.
        if (!originClient) return SVPlayerPath{};
        std::optional<SVNowPlayingClientRecord> record = path ? path->client : std::nullopt;
        if (!record)
            if (auto active = originClient->activeNowPlayingClient()) record = active->client();
        auto nowPlayingClient = record ? originClient->existingNowPlayingClientForClient(*record) : nullptr;
        // The pid is cleared for an app that is not in the tree, and the rest of the record is
        // kept. tavelClientForPlayerPath then takes its bundle identifier branch: a record of pid
        // 310 with bundle B is looked up by B, not by 310.
        if (!nowPlayingClient && record) record->processIdentifier = 0;
        std::optional<SVPlayerRecord> player = path ? path->player : std::nullopt;
        // The active player is used only for an app that was found. For an unknown app the player
        // stays as given, possibly absent.
        if (!player && nowPlayingClient)
            if (auto active = nowPlayingClient->activePlayerClient()) player = active->player();
        auto playerClient =
            nowPlayingClient && player ? nowPlayingClient->existingPlayerClientForPlayer(*player) : nullptr;
        SVPlayerPath resolved;
        resolved.origin = originClient->origin();
        resolved.client = nowPlayingClient ? std::optional(nowPlayingClient->client()) : record;
        resolved.player = playerClient ? std::optional(playerClient->player()) : player;
        platform::log::logDebug(SVDLogGeneral(), "Resolving Exisiting %{public}s -> %{public}s",
                                path ? path->description().c_str() : "(null)",
                                resolved.description().c_str());
        return resolved;
    });
}

// Turns a path into live objects and says how far it got. It fills in no defaults, so a path
// without an origin ends with the origin-not-registered error; callers that want the active parts
// resolve the path first.
SVDNowPlayingServerResult SVDNowPlayingServer::queryPlayerPath(const std::optional<SVPlayerPath>& path) {
    return SVDSyncOnQueue(serialQueue_, [&] {
        SVDNowPlayingServerResult result;
        const SVPlayerPath given = path.value_or(SVPlayerPath{});
        result.unresolvedPlayerPath = given;
        SVPlayerPath classified;
        // Run at once as a lambda so that each failure can return early and still reach the lookup
        // of the connection below. The error names the first level that was missing, and the
        // objects found before it stay in the result.
        [&] {
            result.originClient = given.origin ? _onQueue_originClientForOrigin(*given.origin) : nullptr;
            if (!result.originClient) {
                result.error = kSVDNowPlayingErrorOriginNotRegistered;
                return;
            }
            classified.origin = result.originClient->origin();
            // The three active flags build on each other: an app counts as active only on the
            // active origin, and a player only in the active app. The active app of an origin in
            // the background is thus not reported as active.
            result.isActiveOrigin = result.originClient == _onQueue_activeOriginClient();
            result.nowPlayingClient = result.originClient->existingNowPlayingClientForPlayerPath(given);
            if (!result.nowPlayingClient) {
                result.error = kSVDNowPlayingErrorNoNowPlayingClient;
                return;
            }
            result.isActiveClient = result.isActiveOrigin &&
                                    result.nowPlayingClient == result.originClient->activeNowPlayingClient();
            classified.client = result.nowPlayingClient->client();
            result.playerClient = result.nowPlayingClient->existingPlayerClientForPlayerPath(given);
            if (!result.playerClient) {
                result.error = kSVDNowPlayingErrorNoPlayer;
                return;
            }
            auto activePlayer = result.nowPlayingClient->activePlayerClient();
            result.isActivePlayer = result.isActiveClient && result.playerClient == activePlayer;
            if (activePlayer) classified.player = activePlayer->player();
        }();
        // Looked up whatever happened above, because an app can be connected without having an
        // entry in the tree. Its absence becomes the error only if no earlier one was set.
        result.tavelClient = tavelClientForPlayerPath(given);
        if (!result.tavelClient && result.error == 0) result.error = kSVDNowPlayingErrorNoClient;
        result.playerPath = classified;
        return result;
    });
}

SVDNowPlayingServerResult SVDNowPlayingServer::queryPlayerPathForTavelMessage(
    const platform::tavel::Object& message, const std::shared_ptr<SVDSonivoClient>& client) {
    uint32_t error = 0;
    // Used by handlers that publish something, so the sender's app and player come into being with
    // its first message.
    auto resolved = resolvePlayerPath(SVPlayerPathCreateFromMessage(message), client, &error);
    if (!resolved) {
        // A failed resolution still returns a result with its error and the path as sent, but no
        // objects and an empty player path. senderOwns lets such a result pass, and the handlers
        // then answer with this error.
        SVDNowPlayingServerResult result;
        result.unresolvedPlayerPath = SVPlayerPathCreateFromMessage(message).value_or(SVPlayerPath{});
        result.error = error;
        return result;
    }
    return queryPlayerPath(resolved);
}

// The counterpart for reading and removing: it adds nothing to the tree, and a message without a
// path asks about whatever is active.
SVDNowPlayingServerResult SVDNowPlayingServer::queryExistingPlayerPathForTavelMessage(
    const platform::tavel::Object& message) {
    return queryPlayerPath(resolveExistingPlayerPath(SVPlayerPathCreateFromMessage(message)));
}

// Finds the connection that answers for a path. On this device that is the app's own connection;
// for another origin it is the client that registered the origin, since the apps there have no
// connection to this daemon.
std::shared_ptr<SVDSonivoClient> SVDNowPlayingServer::tavelClientForPlayerPath(const SVPlayerPath& path) {
    auto server = root();
    if (path.origin && path.origin->isLocal()) {
        if (!path.client) return nullptr;
        // The pid comes first because it names one process. A pid of 0 means unknown, and only
        // then is the bundle identifier tried; a known pid without a connection gives nothing and
        // does not fall through to the bundle.
        if (path.client->processIdentifier >= 1) return server->clientForPID(path.client->processIdentifier);
        if (!path.client->bundleIdentifier.empty())
            return server->clientForBundleIdentifier(path.client->bundleIdentifier);
        return nullptr;
    }
    return server->clientWithRegisteredCustomOrigin(path.origin);
}

// Asks all connections afresh at each call. Register, unregister and clean-up use the answer to
// decide whether an origin is still held.
std::vector<std::shared_ptr<SVDSonivoClient>> SVDNowPlayingServer::clientsWithRegisteredOrigin(
    const SVOrigin& origin) {
    std::vector<std::shared_ptr<SVDSonivoClient>> clients;
    for (const auto& client : root()->allClients())
        if (client->hasRegisteredCustomOrigin(origin)) clients.push_back(client);
    return clients;
}

// Clean-up after a connection: its local app leaves the tree, and its claims on origins are given
// back. An origin goes only if it has no other holder: if two clients registered it, the first
// clean-up leaves it and the second removes it.
void SVDNowPlayingServer::clearNowPlayingClientForTavelClient(
    const std::shared_ptr<SVDSonivoClient>& client) {
    // Taken into a separate list, since the loop below removes entries from the client's own
    // registrations while going through them.
    const auto origins = client->registeredCustomOrigins();
    if (auto local = localOriginClient())
        local->removeNowPlayingClientForClient(recordFor(client->pid(), client->bundleIdentifier()));
    for (const auto& origin : origins) {
        client->removeRegisteredCustomOrigin(origin);
        bool held = false;
        for (const auto& other : clientsWithRegisteredOrigin(origin))
            if (other != client) held = true;
        if (!held) removeOrigin(origin);
    }
}

// ---- notifications -------------------------------------------------------------------------

void SVDNowPlayingServer::post(const std::string& name, const std::optional<SVPlayerPath>& path,
                               Value userInfo) {
    // Common way out for notifications that go to all clients alike. The two that differ from
    // client to client call the Sonivo server directly with a filter.
    root()->postClientNotificationNamed(name, path, std::move(userInfo));
}

// Adds the context a receiver would otherwise have to ask for: the active path overall, and, when
// the info names a path whose origin is registered, the active path on that origin. Anything that
// is not a dictionary is replaced by one.
void SVDNowPlayingServer::augmentUserInfo(Value& userInfo) {
    if (!userInfo.isDictionary()) userInfo = Value(Value::Dictionary{});
    userInfo.setValue(kSVActiveNowPlayingPlayerPathUserInfoKey,
                      Value(activePlayerPath().externalRepresentation()));
    if (auto path = SVPlayerPathFromUserInfo(userInfo)) {
        auto result = queryPlayerPath(*path);
        // Only the origin has to be found. A path whose app or player is already gone still gets
        // the entry for its origin.
        if (result.originClient)
            userInfo.setValue(kSVOriginActiveNowPlayingPlayerPathUserInfoKey,
                              Value(activePathOf(result.originClient).externalRepresentation()));
    }
}

// Serves three audiences: connected clients, observers inside the daemon, and the system-wide
// state. The first two hear of every player passed in; the last follows the active one.
void SVDNowPlayingServer::postIsPlaying(bool playing, const SVPlayerPath& path, bool implicit) {
    Value info(Value::Dictionary{});
    info.setValue(kSVSonivoNowPlayingApplicationIsPlayingUserInfoKey, Value(int64_t(playing ? 1 : 0)));
    // Implicit marks a state that is reported because something else changed, such as the active
    // app, and not because the player itself started or stopped. The key is left out otherwise.
    if (implicit) info.setValue(kSVSonivoIsImplicitNotification, Value(true));
    post(kSVSonivoPlayerIsPlayingDidChangeInternalNotification, path, info);
    {
        // Observers inside the daemon receive no separate path argument, so it has to be put into
        // their user info.
        Value inProcess = info;
        SVPlayerPathAddToUserInfo(inProcess, path);
        platform::notify::NotificationCenter::defaultCenter().post(kSVSonivoPlayerIsPlayingDidChangeNotification,
                                                                   nullptr, inProcess);
    }
    // The system-wide is-playing state follows only the active player.
    std::weak_ptr<SVDNowPlayingServer> weak = weak_from_this();
    // Deferred to the main queue because the delegate methods may call this on a queue of the
    // tree, while activePlayerPath needs the server's queue. The comparison therefore uses the
    // path that is active when the block runs; a player that has lost its place by then changes
    // nothing.
    platform::queue::Queue::main()->async([weak, path, playing] {
        auto self = weak.lock();
        if (!self || !(self->activePlayerPath() == path)) return;
        auto last = platform::prefs::copyValue(kLastNowPlayingAppIsPlayingStateKey, preferences());
        // The stored value filters out repeats. If true is stored and playing is true, nothing is
        // posted; if nothing is stored yet, the first state is posted whatever it is. Storing
        // comes after the comparison, which needs the old value.
        if (!last || last->asBool() != playing)
            platform::notify::post(kSVNowPlayingAppIsPlayingDidChangeDistributedNotificationName);
        platform::prefs::setValue(kLastNowPlayingAppIsPlayingStateKey, Value(playing), preferences());
        platform::prefs::synchronize(preferences());
    });
}

void SVDNowPlayingServer::postPlaybackState(SVPlaybackState state, const SVPlayerPath& path, bool implicit) {
    Value info(Value::Dictionary{});
    info.setValue(kSVSonivoPlaybackStateUserInfoKey, Value(uint64_t(state)));
    if (implicit) info.setValue(kSVSonivoIsImplicitNotification, Value(true));
    post(kSVSonivoPlayerPlaybackStateDidChangeNotification, path, info);
}

// Pid 0 tells receivers that no app is active, as when the path names just an origin.
void SVDNowPlayingServer::postNowPlayingApplicationDidChange(const SVPlayerPath& path, bool implicit) {
    Value info(Value::Dictionary{});
    info.setValue(kSVSonivoNowPlayingApplicationPIDUserInfoKey,
                  Value(int64_t(path.client ? path.client->processIdentifier : 0)));
    if (implicit) info.setValue(kSVSonivoIsImplicitNotification, Value(true));
    post(kSVSonivoOriginNowPlayingApplicationDidChangeNotification, path, info);
}

// A new active origin changes everything a client shows, so app, state and is-playing are sent
// again after the origin, marked implicit because no app did anything. Without an origin the path
// is empty, the state unknown and playing false.
void SVDNowPlayingServer::postActiveOriginDidChange(
    const std::shared_ptr<SVDNowPlayingOriginClient>& originClient) {
    const SVPlayerPath path = activePathOf(originClient);
    std::shared_ptr<SVDNowPlayingPlayerClient> player;
    if (originClient)
        if (auto app = originClient->activeNowPlayingClient()) player = app->activePlayerClient();
    post(kSVSonivoActiveOriginDidChangeNotification, path);
    postNowPlayingApplicationDidChange(path, true);
    postPlaybackState(player ? player->playbackState() : kSVPlaybackStateUnknown, path, true);
    postIsPlaying(player && player->isPlaying(), path, true);
}

void SVDNowPlayingServer::activeNowPlayingClientDidChange(SVDNowPlayingOriginClient& origin,
                                                          const std::shared_ptr<SVDNowPlayingClient>&,
                                                          const std::shared_ptr<SVDNowPlayingClient>& to) {
    std::shared_ptr<SVDNowPlayingPlayerClient> player = to ? to->activePlayerClient() : nullptr;
    // Names the deepest level that exists: the new app's active player, the app itself, or the
    // origin alone when no app is active any more. Receivers thus still learn which origin
    // changed.
    const SVPlayerPath path = player ? player->playerPath() : to ? to->playerPath() : origin.playerPath();
    const SVPlaybackState state = player ? player->playbackState() : kSVPlaybackStateUnknown;
    // The change of app is the real event and goes first, unmarked. State and is-playing follow
    // from it and are marked implicit.
    postNowPlayingApplicationDidChange(path, false);
    postPlaybackState(state, path, true);
    // Is-playing is derived from the state read above and not asked of the player again, so the
    // two notifications agree even if the player changes in between.
    postIsPlaying(SVPlaybackStateIsAdvancing(state), path, true);
}

void SVDNowPlayingServer::currentRouteVolumeControlCapabilitiesDidChange(SVDNowPlayingOriginClient& origin,
                                                                         int32_t capabilities) {
    // There may be no routing server, and then nobody is told.
    if (auto routing = SVDSonivoServer::server()->routingServer())
        routing->postCurrentRouteHasVolumeControl(capabilities, origin.playerPath());
}

void SVDNowPlayingServer::anyAppIsPlayingDidChange(SVDNowPlayingOriginClient&, bool playing,
                                                   const SVOrigin& origin) {
    // This concerns an origin as a whole, so there is no player path and the origin itself goes
    // into the user info.
    Value info(Value::Dictionary{});
    info.setValue(kSVSonivoAnyApplicationIsPlayingUserInfoKey, Value(playing));
    info.setValue(kSVSonivoOriginUserInfoKey, Value(origin.externalRepresentation()));
    post(kSVSonivoOriginAnyApplicationIsPlayingDidChangeNotification, std::nullopt, info);
}

void SVDNowPlayingServer::clientDidRegister(SVDNowPlayingOriginClient&,
                                            const std::shared_ptr<SVDNowPlayingClient>&,
                                            const SVPlayerPath& path) {
    // An app on this device may have no connection under its pid; then only the general
    // notification is sent. Where both are sent, the one about being able to be the now playing
    // app goes first.
    auto serving = tavelClientForPlayerPath(path);
    if (serving && serving->canBeNowPlayingApplication()) postClientDidRegisterCanBeNowPlaying(path);
    post(kSVSonivoNowPlayingApplicationDidRegister, path);
}

// Shared by two routes: an app that registers with its flag already set, and a registered app
// whose flag is turned on later. Both must go through here to bring up the interface on devices
// that have the strip.
void SVDNowPlayingServer::postClientDidRegisterCanBeNowPlaying(const SVPlayerPath& path) {
    post(kSVSonivoNowPlayingApplicationDidRegisterCanBeNowPlaying, path);
    // A device with the external touch strip brings its now-playing interface up for the app.
    if (SVDeviceSupportsExternalStrivelUI())
        platform::notify::post(kSVSonivoNowPlayingExternalStrivelInvocationNotification);
}

void SVDNowPlayingServer::clientDidUnregister(SVDNowPlayingOriginClient&,
                                              const std::shared_ptr<SVDNowPlayingClient>&,
                                              const SVPlayerPath& path) {
    // Mirrors clientDidRegister, with the same test and the same order. The flag is read at the
    // time of the removal, so one that was cleared earlier was already announced by the observer
    // set up in create().
    auto serving = tavelClientForPlayerPath(path);
    if (serving && serving->canBeNowPlayingApplication())
        post(kSVSonivoNowPlayingApplicationDidUnregisterCanBeNowPlaying, path);
    post(kSVSonivoNowPlayingApplicationDidUnregister, path);
}

void SVDNowPlayingServer::activePlayerDidChange(SVDNowPlayingClient& client,
                                                const std::shared_ptr<SVDNowPlayingPlayerClient>&,
                                                const std::shared_ptr<SVDNowPlayingPlayerClient>& to) {
    // When the app has no active player left, its own path is sent, with the unknown state and not
    // playing.
    const SVPlayerPath path = to ? to->playerPath() : client.playerPath();
    const SVPlaybackState state = to ? to->playbackState() : kSVPlaybackStateUnknown;
    post(kSVSonivoActivePlayerDidChange, path);
    postPlaybackState(state, path, true);
    postIsPlaying(SVPlaybackStateIsAdvancing(state), path, true);
}

void SVDNowPlayingServer::clientStateDidChange(SVDNowPlayingClient&, const SVNowPlayingClientRecord&,
                                               const SVPlayerPath& path) {
    post(kSVSonivoNowPlayingApplicationClientStateDidChange, path);
}

void SVDNowPlayingServer::displayNameDidChange(SVDNowPlayingClient&, const std::string& name,
                                               const SVPlayerPath& path) {
    Value info(Value::Dictionary{});
    info.setValue(kSVSonivoNowPlayingApplicationDisplayNameUserInfoKey, Value(name));
    post(kSVSonivoApplicationDisplayNameDidChangeNotification, path, info);
}

// Sent as a change of the now playing application, because the display ID is how clients identify
// that app; the pid in the user info can be the same as before.
void SVDNowPlayingServer::displayIDDidChange(SVDNowPlayingClient&, const std::string&,
                                             const SVPlayerPath& path) {
    postNowPlayingApplicationDidChange(path, false);
}

void SVDNowPlayingServer::playerDidRegister(SVDNowPlayingClient&,
                                            const std::shared_ptr<SVDNowPlayingPlayerClient>&,
                                            const SVPlayerPath& path) {
    post(kSVSonivoNowPlayingPlayerDidRegister, path);
}

void SVDNowPlayingServer::playerDidUnregister(SVDNowPlayingClient&,
                                              const std::shared_ptr<SVDNowPlayingPlayerClient>&,
                                              const SVPlayerPath& path) {
    post(kSVSonivoNowPlayingPlayerDidUnregister, path);
}

// Reported by the player itself, hence not implicit. The reports that follow from a change of app,
// player or origin go through the same poster with the mark set.
void SVDNowPlayingServer::isPlayingDidChange(SVDNowPlayingPlayerClient&, bool playing,
                                             const SVPlayerPath& path) {
    postIsPlaying(playing, path, false);
}

void SVDNowPlayingServer::playbackStateDidChange(SVDNowPlayingPlayerClient&, SVPlaybackState state,
                                                 const SVPlayerPath& path) {
    postPlaybackState(state, path, false);
}

void SVDNowPlayingServer::supportedCommandsDidChange(SVDNowPlayingPlayerClient&, const std::vector<uint8_t>&,
                                                     const SVPlayerPath& path) {
    post(kSVSonivoPlayerSupportedCommandsDidChangeNotification, path);
}

// Splits the clients into two groups through two postings of the same name whose filters are
// opposites. A change to one filter must be mirrored in the other, or clients would hear of a
// change twice or not at all.
void SVDNowPlayingServer::playbackQueueDidChange(SVDNowPlayingPlayerClient&, const SVPlaybackQueue& queue,
                                                 const SVPlayerPath& path) {
    Value info(Value::Dictionary{});
    std::optional<SVContentItem> item;
    if (const SVContentItem* first = queue.contentItemForOffset(0)) {
        item = *first;
        // Works on a copy, so the queue keeps its artwork; only the item sent out goes without the
        // image data.
        item->artworkData.reset();
        info.setValue(kSVContentItemsUserInfoKey, Value(Value::Array{Value(item->externalRepresentation())}));
    }
    // Clients of the legacy interface get the first item and are taken to have it; the others
    // only learn that the queue changed and ask for what they need.
    root()->postClientNotificationNamed(
        kSVNowPlayingPlaybackQueueChangedNotification, path, info,
        [item, path](const std::shared_ptr<SVDSonivoClient>& c, const Value&, std::optional<Value>&) {
            // The filter decides for each client and also has an effect: a client that is sent the
            // item is recorded as subscribed to a queue of that one item, at location 0 with
            // length 1. Without this record, later changes of the item would not be matched to the
            // client.
            if (!c->hasRequestedLegacyNowPlayingInfo()) return false;
            if (item)
                c->playbackQueueRequests().subscribeToPlaybackQueue(
                    path, SVPlaybackQueueCreateWithNowPlayingContentItem(*item),
                    SVPlaybackQueueRequestGetCachedRequest(0, 1));
            return true;
        });
    root()->postClientNotificationNamed(
        kSVNowPlayingPlaybackQueueChangedNotification, path, Value(Value::Dictionary{}),
        [](const std::shared_ptr<SVDSonivoClient>& c, const Value&, std::optional<Value>&) {
            return !c->hasRequestedLegacyNowPlayingInfo();
        });
}

// Changed items go out in two ways: as an artwork notification to the clients subscribed to them,
// and as a content item transaction that carries their contents. The transaction asks for artwork
// within 600 by 600.
void SVDNowPlayingServer::playbackQueueContentItemsDidChange(SVDNowPlayingPlayerClient&,
                                                             const std::vector<SVContentItem>& items,
                                                             const SVPlayerPath& path) {
    sendArtworkChangedNotification(items, path);
    auto request = SVPlaybackQueueRequestCreateWithIdentifiers({});
    request.includeArtwork = true;
    request.artworkWidth = request.artworkHeight = 600;
    root()->transactionServer()->sendContentItemTransaction(SVContentItemsCreateFromRequest(items, request),
                                                            std::nullopt, path);
}

// Only the image changed, so no transaction is sent and the item contents are not repeated.
void SVDNowPlayingServer::playbackQueueArtworkContentItemsDidChange(SVDNowPlayingPlayerClient&,
                                                                    const std::vector<SVContentItem>& items,
                                                                    const SVPlayerPath& path) {
    sendArtworkChangedNotification(items, path);
}

void SVDNowPlayingServer::sendArtworkChangedNotification(const std::vector<SVContentItem>& items,
                                                         const SVPlayerPath& path) {
    if (items.empty()) return;
    // The user info passed to all is empty; what a client receives is built in the filter and
    // handed over through `extra`. Each client thus sees only the items it has subscribed to, and
    // one with none is not told at all.
    root()->postClientNotificationNamed(
        kSVPlayerPlaybackQueueContentItemArtworkChangedNotification, path, Value(Value::Dictionary{}),
        [items, path](const std::shared_ptr<SVDSonivoClient>& c, const Value&, std::optional<Value>& extra) {
            const auto subscribed = c->playbackQueueRequests().subscribedContentItems(
                path, items, SVPlaybackQueueRequestCreateFromTransactionName(kSVTransactionNameContentItems));
            if (subscribed.empty()) return false;
            Value list(Value::Array{});
            for (const auto& item : SVContentItemsCreateFromRequest(subscribed, SVPlaybackQueueRequestCreateWithIdentifiers({})))
                list.append(Value(item.externalRepresentation()));
            Value info(Value::Dictionary{});
            info.setValue(kSVContentItemsUserInfoKey, list);
            extra = info;
            return true;
        });
}

// Divides the items by whether the player's queue holds them. With items A, B and C and a queue
// holding B, the player is asked to fetch for all three, while the notification sent at once names
// only A and C.
void SVDNowPlayingServer::updateArtworkForItems(const std::vector<SVContentItem>& items, const SVPlayerPath& path) {
    if (items.empty()) return;
    auto r = queryPlayerPath(path);
    // Starts with all items and is thinned out below. If there is no player or no queue, nothing
    // is removed and the clients are told of every item straight away.
    std::vector<SVContentItem> outside = items;
    if (r.playerClient) {
        r.playerClient->requestArtworkForContentItems(items);
        if (auto queue = r.playerClient->playbackQueue())
            for (const auto& held : queue->contentItems)
                std::erase_if(outside, [&](const SVContentItem& i) { return i.identifier == held.identifier; });
    }
    // Items of the player's queue report through the fetch; the others are told at once.
    sendArtworkChangedNotification(outside, path);
}

// Takes item contents sent by an app into the daemon's copy of its queue. The order of the gates
// matters: resolve the path, find the player, test the sender, and only then read the packets.
void SVDNowPlayingServer::handleContentItemTransaction(const SVPlayerPath& path, uint64_t name,
                                                       const std::vector<SVTransactionPacket>& packets,
                                                       const std::shared_ptr<SVDSonivoClient>& sender) {
    uint32_t error = 0;
    auto resolved = resolvePlayerPath(path, sender, &error);
    if (!resolved) return;
    auto r = queryPlayerPath(resolved);
    // An app fills only its own copy.
    if (!r.playerClient || !senderOwns(sender, r)) return;
    // The daemon is itself a subscriber of its players' queues. Items it does not follow under
    // this path and transaction name are ignored, so an app cannot push arbitrary items in this
    // way.
    const auto subscribed = root()->daemonPlaybackQueueRequests().subscribedContentItemsIdentifiers(
        r.playerPath, name, SVDContentItemRequestIDsFromPackets(packets));
    for (const auto& packet : packets) {
        if (!subscribed.count(packet.identifier)) continue;
        auto item = SVContentItem::fromExternalRepresentation(packet.data);
        // A packet that does not decode is skipped and the rest are still applied.
        if (!item) continue;
        // False keeps the merge from notifying observers; the one interested party, the daemon's
        // own now playing info, is told below.
        r.playerClient->updatePlaybackQueueWithItem(*item, false);
        const auto queue = r.playerClient->playbackQueue();
        const SVContentItem* first = queue ? queue->contentItemForOffset(0) : nullptr;
        // Only the item at offset 0 feeds the now playing info, so a change to a later item is
        // stored without an announcement. The queue is read again after the merge for this
        // comparison.
        if (first && first->identifier == item->identifier) {
            Value info(Value::Dictionary{});
            SVPlayerPathAddToUserInfo(info, r.playerPath);
            // Posted from another queue so that observers do not run inside the handling of the
            // transaction, where they could call back into the server.
            platform::queue::Queue::global()->async([info] {
                platform::notify::NotificationCenter::defaultCenter().post(kSVSonivoNowPlayingInfoDidChangeNotification,
                                                                           nullptr, info);
            });
        }
    }
}

// Returns true in every case, which by the delegate's contract promises that the completion will
// run. Each path below must therefore end in it: no server or app, a reply, or the timeout.
bool SVDNowPlayingServer::sendPlaybackQueueRequest(SVDNowPlayingPlayerClient&, const SVPlaybackQueueRequest& request,
                                                   const SVPlayerPath& path,
                                                   std::shared_ptr<platform::queue::Queue> queue,
                                                   std::function<void(std::optional<SVPlaybackQueue>)> completion) {
    // Called on the player's queue: the app is looked up and asked from the main queue, so no
    // queue of the tree is taken out of order.
    std::weak_ptr<SVDNowPlayingServer> weak = weak_from_this();
    platform::queue::Queue::main()->async([weak, request, path, queue, completion] {
        auto self = weak.lock();
        auto app = self ? self->tavelClientForPlayerPath(path) : nullptr;
        // Even this failure goes through the given queue, so the completion is always called in
        // the same context and the caller can touch its state there.
        if (!app || !app->connection()) {
            queue->async([completion] { completion(std::nullopt); });
            return;
        }
        Object message = Object::dictionary();
        message.set(kSVTavelMessageIDKey, Object::uint64(kSVTavelPlaybackQueueRequestMessage));
        SVPlaybackQueueRequestAddToMessage(message, request);
        SVPlayerPathAddToMessage(message, path);
        // The reply block holds the client weakly, so a request that is still out does not keep a
        // closed connection's client alive.
        std::weak_ptr<SVDSonivoClient> weakApp = app;
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Reply and timeout both end here, and the flag lets the first one through. The exchange
        // reads and sets it in one step, so the completion cannot run twice however the two fall
        // together.
        auto finish = [done, queue, completion](std::optional<SVPlaybackQueue> answer) {
            if (done->exchange(true)) return;
            queue->async([completion, answer] { completion(answer); });
        };
        platform::queue::Queue::main()->after(SVDSonivoClient::relayTimeoutForTesting(),
                                              [finish] { finish(std::nullopt); });
        SVDTavelSendMessageWithReply(
            app->connection()->connection(), message, platform::queue::Queue::main(),
            [finish, weakApp, request, path](const Object& answer) {
                std::optional<SVPlaybackQueue> returned;
                // A missing error code counts as success. A transport error, a non-zero code or a
                // queue over the item bound all leave the answer empty, which the requester sees
                // just like a timeout.
                if (!answer.isError() && answer.getUInt64(kSVTavelErrorCodeKey).value_or(0) == 0)
                    returned = SVPlaybackQueueCreateFromTavelMessage(answer);
                if (returned && returned->contentItems.size() > kMaximumQueueItems) returned.reset();
                if (returned)
                    if (auto owner = weakApp.lock())
                        owner->playbackQueueRequests().subscribeToPlaybackQueue(path, *returned, request);
                finish(returned);
            });
    });
    return true;
}

void SVDNowPlayingServer::playbackQueueCapabilitiesDidChange(
    SVDNowPlayingPlayerClient&, const std::shared_ptr<const SVPlaybackQueueCapabilities>& capabilities,
    const SVPlayerPath& path) {
    Value info(Value::Dictionary{});
    // Absent capabilities are sent as 0, so receivers find a number in either case and cannot tell
    // absent from none.
    info.setValue(kSVPlaybackQueueCapabilitiesUserInfoKey,
                  Value(uint64_t(capabilities ? capabilities->flags : 0)));
    post(kSVPlaybackQueueCapabilitiesChangedNotification, path, info);
}

// ---- messages ------------------------------------------------------------------------------

void SVDNowPlayingServer::handleTavelMessage(const platform::tavel::Object& message,
                                             const std::shared_ptr<SVDSonivoClient>& client) {
    // Keeps the group and the low byte of the id and drops whatever else it carries. Group 0xf000
    // with low byte 0x05 gives 0xf005, the form used when the handlers are added.
    const uint64_t id =
        SVDTavelMessageGroup(SVDTavelMessageID(message)) | (SVDTavelMessageID(message) & 0xff);
    platform::log::logDebug(SVDLogGeneral(), "Recieved Now Playing message %llu from client %s",
                            static_cast<unsigned long long>(id), client->displayName().c_str());
    // Accepts exactly the ids that installHandlers covers: 0xf001 to 0xf026 without 0xf023. A new
    // handler outside this range also needs a change here, or its messages stop at this test
    // without a reply.
    if (id == 0xf023 || id < 0xf001 || id > 0xf026) {
        platform::log::logDefault(SVDLogGeneral(), "Now Playing message with id %llu not handled.",
                                  static_cast<unsigned long long>(id));
        return;
    }
    SVDTavelReceiver::handleTavelMessage(message, client);
}

// The common test before a change. A client with the control entitlement may change anything;
// another one may change its own app on this device and the players of origins it has registered.
// It needs a result whose objects and player path come from the same query.
bool SVDNowPlayingServer::senderOwns(const std::shared_ptr<SVDSonivoClient>& sender,
                                     const SVDNowPlayingServerResult& result) {
    if (sender->hasEntitlement(kSVDEntitlementNowPlayingControl)) return true;
    const SVPlayerPath& path = result.playerPath;
    // The path of a result gets its origin as soon as one is found, so an empty one means the
    // result has no objects to act on. Passing it lets the handler answer with the real error
    // instead of a refusal.
    if (!path.origin) return true;  // nothing matched: nothing will change
    // On this device the pid of the app in the tree decides. If no app was found, the answer is
    // no.
    if (path.origin->isLocal())
        return result.nowPlayingClient && result.nowPlayingClient->pid() == sender->pid();
    return sender->hasRegisteredCustomOrigin(*path.origin);
}

// Adds one handler per message id. Handlers that publish resolve with the creating query, those
// that read or remove use the existing-only one; choosing the wrong one for a new message would
// either fill the tree on a read or lose an app's first message.
void SVDNowPlayingServer::installHandlers() {
    using Access = SVDTavelAccess;
    std::weak_ptr<SVDNowPlayingServer> weak = weak_from_this();
    // Wraps each body so that the table holds the server weakly. The table is a member, and a
    // strong reference would be a cycle that keeps the server alive. If the server is gone, the
    // message is dropped without a reply.
    auto add = [&](uint64_t id, Access access, auto body) {
        handlers_.add(id, access, [weak, body](const Object& m, const std::shared_ptr<SVDSonivoClient>& c) {
            if (auto self = weak.lock()) body(*self, m, c);
        });
    };
    using Client = std::shared_ptr<SVDSonivoClient>;
    const Access open = Access::open();
    const Access control = Access::entitled(kSVDEntitlementNowPlayingControl);

    // Lets an app put itself forward as the now playing app. A missing flag counts as disabling.
    add(0xf001, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        const bool enable = m.getBool(kSVTavelNowPlayingAppOverrideEnabledKey).value_or(false);
        platform::log::logDefault(
            SVDLogGeneral(), "Client %{public}s requesting to %{public}s itself as now playing app override",
            c->displayName().c_str(), enable ? "enable" : "disable");
        if (enable) {
            c->setCanBeNowPlayingApplication(true);
            s.setOverrideClient(c);
            SVDTavelSendReplyWithErrorCode(m, 0);
            return;
        }
        auto current = s.overrideClient();
        // Only the connection that is the override now may take it back, compared by pid.
        // Otherwise one app could end the override of another through this open message.
        if (!current || current->pid() != c->pid()) {
            SVDTavelSendReplyWithErrorCode(m, kSVDNowPlayingErrorNotAllowed);
            return;
        }
        current->setCanBeNowPlayingApplication(false);
        s.setOverrideClient(nullptr);
        SVDTavelSendReplyWithErrorCode(m, 0);
    });
    // The form for controllers, which can name another app by its bundle identifier. Leaving out
    // the identifier clears the override, and a target that is not connected is an error that
    // leaves the current override in place.
    add(0xf002, control, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        const auto id = m.getString(kSVTavelNowPlayingDisplayIDKey);
        platform::log::logDefault(
            SVDLogGeneral(),
            "Client %{public}s requesting to %{public}s now playing app override to %{public}s",
            c->displayName().c_str(), id ? "set" : "clear", id ? std::string(*id).c_str() : "(null)");
        if (!id) {
            s.setOverrideClient(nullptr);
            SVDTavelSendReplyWithErrorCode(m, 0);
            return;
        }
        auto target = root()->clientForBundleIdentifier(std::string(*id));
        if (!target) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "Could not set override client. Client %{public}s not found.",
                                      id->empty() ? "<unknown>" : std::string(*id).c_str());
            SVDTavelSendReplyWithErrorCode(m, kSVDNowPlayingErrorNoClient);
            return;
        }
        // The flag goes on before the override is set, so the chosen app already counts as a
        // possible now playing app when the change takes effect.
        target->setCanBeNowPlayingApplication(true);
        s.setOverrideClient(target);
        SVDTavelSendReplyWithErrorCode(m, 0);
    });
    // Sends no reply. The timestamp here is an offset added to the current time, unlike the
    // playback state message, where the value is used as the date itself.
    add(0xf003, open, [](SVDNowPlayingServer&, const Object& m, const Client& c) {
        const bool enabled = m.getBool(kSVTavelNowPlayingAppEnabledKey).value_or(false);
        c->setCanBeNowPlayingApplication(enabled);
        if (auto t = m.getDouble(kSVTavelTimestampKey); t && *t > kTimestampEpsilon)
            c->setCanBeNowPlayingTimestamp(platform::Date{platform::Date::now().secondsSinceReference + *t});
        platform::log::logDefault(SVDLogGeneral(),
                                  enabled ? "Added %{public}s as possible now playing application."
                                          : "Cleared %{public}s as possible now playing application.",
                                  c->displayName().c_str());
    });
    // Publishes a whole queue for the sender's player. Missing data is valid and means no queue,
    // while data that does not decode is an error and leaves the present queue alone.
    add(0xf005, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        auto r = s.queryPlayerPathForTavelMessage(m, c);
        if (!s.senderOwns(c, r)) return void(SVDTavelSendReplyWithErrorCode(m, kErrorNotOwner));
        std::shared_ptr<const SVPlaybackQueue> queue;
        if (const auto* data = m.getData(kSVTavelPlaybackQueueDataKey)) {
            auto decoded = SVPlaybackQueue::fromExternalRepresentation(*data);
            if (!decoded) return void(SVDTavelSendReplyWithErrorCode(m, kSVErrorCodeInvalidArgument));
            if (decoded->contentItems.size() > kMaximumQueueItems)
                return void(SVDTavelSendReplyWithErrorCode(m, kSVErrorCodeLimitReached));
            queue = std::make_shared<SVPlaybackQueue>(std::move(*decoded));
        }
        // The sender is taken to have what it published; the daemon's own client always
        // follows the path, also to no queue at all.
        const SVPlaybackQueue published = queue ? *queue : SVPlaybackQueue{};
        // Describes the published range as a request: a queue at location 2 with 5 items counts as
        // a request for (2, 5).
        const auto cached = SVPlaybackQueueRequestGetCachedRequest(
            published.location, static_cast<int64_t>(published.contentItems.size()));
        // Both subscriptions are recorded before the queue is set, because setting it triggers the
        // notifications and these are matched against the subscriptions. The sender is recorded
        // only if it sent a queue; the daemon also when it did not.
        if (queue) c->playbackQueueRequests().subscribeToPlaybackQueue(r.playerPath, published, cached);
        root()->daemonPlaybackQueueRequests().subscribeToPlaybackQueue(r.playerPath, published, cached);
        if (r.playerClient) r.playerClient->setPlaybackQueue(queue);
        SVDTavelSendReplyWithErrorCode(m, r.error);
    });
    // Read-only. The capabilities are left out of the reply when none are known, so a caller can
    // tell that from flags of 0.
    add(0xf006, open, [](SVDNowPlayingServer& s, const Object& m, const Client&) {
        auto r = s.queryExistingPlayerPathForTavelMessage(m);
        auto caps = r.playerClient ? r.playerClient->playbackQueueCapabilities() : nullptr;
        SVDTavelSendReplyWithBlock(m, [&](Object& reply) {
            if (caps) reply.set(kSVTavelPlaybackQueueCapabilitiesKey, Object::uint64(caps->flags));
            reply.set(kSVTavelErrorCodeKey, Object::uint64(r.error));
        });
    });
    add(0xf007, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        auto r = s.queryPlayerPathForTavelMessage(m, c);
        if (!s.senderOwns(c, r)) return void(SVDTavelSendReplyWithErrorCode(m, kErrorNotOwner));
        if (r.playerClient) {
            auto flags = m.getUInt64(kSVTavelPlaybackQueueCapabilitiesKey);
            // A message without the key clears the capabilities. Only the low 32 bits of the
            // number are kept.
            r.playerClient->setPlaybackQueueCapabilities(
                flags ? std::make_shared<SVPlaybackQueueCapabilities>(
                            SVPlaybackQueueCapabilities{uint32_t(*flags)})
                      : nullptr);
        }
        SVDTavelSendReplyWithErrorCode(m, r.error);
    });
    // Sets or clears the now playing app of another origin. The tests run in this order so that
    // the sender learns the most specific reason: unknown origin, local and thus read-only, and
    // last not the owner.
    add(0xf009, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        auto r = s.queryPlayerPathForTavelMessage(m, c);
        if (!r.originClient) {
            platform::log::logError(
                SVDLogGeneral(),
                "Error: attempted to set now playing app for an origin that wasn't registered. %s",
                r.unresolvedPlayerPath.description().c_str());
            return void(SVDTavelSendReplyWithErrorCode(m, r.error));
        }
        if (r.isLocalOrigin()) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "The local now playing app is read-only: the media server chooses it.");
            return void(SVDTavelSendReplyWithErrorCode(m, kSVDNowPlayingErrorReadOnly));
        }
        if (!s.senderOwns(c, r)) return void(SVDTavelSendReplyWithErrorCode(m, kErrorNotOwner));
        // With a display ID, both the app and its origin are given the new one. Without it the
        // message means that nothing is playing there any more, and the app is removed.
        if (auto id = m.getString(kSVTavelNowPlayingDisplayIDKey)) {
            if (r.nowPlayingClient) r.nowPlayingClient->setDisplayID(std::string(*id));
            r.originClient->setNowPlayingDisplayID(std::string(*id));
        } else if (r.nowPlayingClient) {
            r.originClient->removeNowPlayingClientForClient(r.nowPlayingClient->client());
        }
        SVDTavelSendReplyWithErrorCode(m, r.error);
    });
    // Names come from the sender for other origins only. The local test comes before the ownership
    // test, so even a client with the control entitlement is refused here.
    add(0xf00a, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        auto r = s.queryPlayerPathForTavelMessage(m, c);
        if (r.isLocalOrigin()) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "Tried to set display name for the local origin. Ignoring.");
            return void(SVDTavelSendReplyWithErrorCode(m, kSVDNowPlayingErrorNotAllowed));
        }
        if (!s.senderOwns(c, r)) return void(SVDTavelSendReplyWithErrorCode(m, kErrorNotOwner));
        const auto name = m.getString(kSVTavelNowPlayingDisplayNameKey);
        if (r.nowPlayingClient) {
            r.nowPlayingClient->setDisplayName(name ? std::optional(std::string(*name)) : std::nullopt);
            Value info(Value::Dictionary{});
            // A cleared name is sent as a null value under the same key, so receivers can tell a
            // removal from a notification without the key.
            info.setValue(kSVSonivoNowPlayingApplicationDisplayNameUserInfoKey,
                          name ? Value(std::string(*name)) : Value());
            s.post(kSVSonivoApplicationDisplayNameDidChangeNotification, r.playerPath, info);
        }
        SVDTavelSendReplyWithErrorCode(m, r.error);
    });
    add(0xf00b, open, [](SVDNowPlayingServer& s, const Object& m, const Client&) {
        auto r = s.queryExistingPlayerPathForTavelMessage(m);
        SVDTavelSendReplyWithBlock(m, [&](Object& reply) {
            if (r.nowPlayingClient)
                reply.set(kSVTavelNowPlayingClientDataKey,
                          Object::data(r.nowPlayingClient->client().externalRepresentation()));
            reply.set(kSVTavelErrorCodeKey, Object::uint64(r.error));
        });
    });
    // With no player the reply says paused, along with the error code. A caller that reads only
    // the state therefore sees a stopped player and not an unknown one.
    add(0xf00c, open, [](SVDNowPlayingServer& s, const Object& m, const Client&) {
        auto r = s.queryExistingPlayerPathForTavelMessage(m);
        SVDTavelSendReplyWithBlock(m, [&](Object& reply) {
            reply.set(
                kSVTavelPlaybackStateKey,
                Object::uint64(r.playerClient ? r.playerClient->playbackState() : kSVPlaybackStatePaused));
            reply.set(kSVTavelErrorCodeKey, Object::uint64(r.error));
        });
    });
    // Records the state an app reports for its player and, apart from it, the moment it began to
    // play. The missing-object test comes first, because its error tells the sender more than a
    // refusal would.
    add(0xf00d, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        auto r = s.queryPlayerPathForTavelMessage(m, c);
        if (!r.nowPlayingClient || !r.playerClient) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "Unable to set playback state. No now playing client found for %s",
                                      r.unresolvedPlayerPath.description().c_str());
            return void(SVDTavelSendReplyWithErrorCode(m, r.error));
        }
        if (!s.senderOwns(c, r)) return void(SVDTavelSendReplyWithErrorCode(m, kErrorNotOwner));
        // Has to be read before setPlaybackState below, or a change into playing could not be
        // recognised.
        const SVPlaybackState old = r.playerClient->playbackState();
        const auto state =
            static_cast<SVPlaybackState>(m.getUInt64(kSVTavelPlaybackStateKey).value_or(0) & 0xffffffff);
        // A timestamp sent along wins, whatever the state is, and restores an earlier moment.
        // Otherwise the time is taken only on the step into playing: from paused to playing sets
        // it, while playing reported again leaves the first moment in place.
        if (auto t = m.getDouble(kSVTavelTimestampKey); t && *t > kTimestampEpsilon) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "Restoring playbackState timestamp: %{public}f for %{public}s", *t,
                                      c->displayName().c_str());
            if (r.tavelClient) r.tavelClient->setPlaybackStateSetToPlayTimestamp(platform::Date{*t});
        } else if (state != old && state == kSVPlaybackStatePlaying) {
            platform::log::logDefault(SVDLogGeneral(), "Setting playbackState timestamp for %{public}s",
                                      c->displayName().c_str());
            if (r.tavelClient) r.tavelClient->setPlaybackStateSetToPlayTimestamp(platform::Date::now());
        }
        r.playerClient->setPlaybackState(state);
        SVDTavelSendReplyWithErrorCode(m, r.error);
    });
    // Answers for the origin as a whole, not for the one player in the path, and false when the
    // origin is unknown.
    add(0xf00e, open, [](SVDNowPlayingServer& s, const Object& m, const Client&) {
        auto r = s.queryExistingPlayerPathForTavelMessage(m);
        SVDTavelSendReplyWithValue(
            m, kSVTavelAppIsPlayingKey, kSVDTavelValueBool,
            SVDTavelValue::number(r.originClient && r.originClient->anyAppIsPlaying()));
    });
    // Common frame for messages that set one property of the app's identity: resolve, test the
    // sender, apply, reply. `failure` is used as a format with a single %s for the client's name,
    // so a new text must keep that form.
    auto identitySetter = [&](uint64_t id, const char* failure,
                              std::function<void(SVDNowPlayingClient&, const Object&)> apply) {
        add(id, open, [failure, apply](SVDNowPlayingServer& s, const Object& m, const Client& c) {
            auto r = s.queryPlayerPathForTavelMessage(m, c);
            if (!s.senderOwns(c, r)) return void(SVDTavelSendReplyWithErrorCode(m, kErrorNotOwner));
            if (r.nowPlayingClient)
                apply(*r.nowPlayingClient, m);
            else
                platform::log::logError(SVDLogGeneral(), failure, c->displayName().c_str());
            SVDTavelSendReplyWithErrorCode(m, r.error);
        });
    };
    identitySetter(
        0xf011,
        "Could not set parent application for client %s. Failed to find or create now playing client.",
        [](SVDNowPlayingClient& app, const Object& m) {
            auto id = m.getString(kSVTavelNowPlayingDisplayIDKey);
            app.setParentDisplayID(id ? std::optional(std::string(*id)) : std::nullopt);
        });
    identitySetter(
        0xf012,
        "Could not set now playing client visibility for client %s. Failed to find or create now playing "
        "client.",
        [](SVDNowPlayingClient& app, const Object& m) {
            // A missing key counts as 0, and only the low 32 bits are used.
            app.setVisibility(uint32_t(m.getUInt64(kSVTavelNowPlayingClientVisibilityKey).value_or(0)));
        });
    // A colour that is not exactly 16 bytes is refused and the colour kept.
    add(0xf013, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        const auto* data = m.getData(kSVTavelColorDataKey);
        // Starts with a default colour, so a message without data resets the tint. The check comes
        // before the path is resolved, so a bad colour does not create an app or a player.
        std::optional<SVColor> colour = SVColor{};
        if (data && !(colour = SVColor::fromData(*data)))
            return void(SVDTavelSendReplyWithErrorCode(m, kSVErrorCodeInvalidArgument));
        auto r = s.queryPlayerPathForTavelMessage(m, c);
        if (!s.senderOwns(c, r)) return void(SVDTavelSendReplyWithErrorCode(m, kErrorNotOwner));
        if (r.nowPlayingClient)
            r.nowPlayingClient->setTintColor(colour);
        else
            platform::log::logError(
                SVDLogGeneral(),
                "Could not set app tint color for client %s. Failed to find or create now playing client.",
                c->displayName().c_str());
        SVDTavelSendReplyWithErrorCode(m, r.error);
    });
    // Shows a client what the daemon makes of a path, including parts filled in from what is
    // active. Nothing is looked up further and no error code is sent.
    add(0xf015, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        const auto path = SVPlayerPathCreateFromMessage(m);
        const auto resolved = s.resolveExistingPlayerPath(path);
        platform::log::logDebug(SVDLogGeneral(),
                                "%{public}s is requesting to resolve playerPath %{public}s -> %{public}s",
                                c->displayName().c_str(), path ? path->description().c_str() : "(null)",
                                resolved.description().c_str());
        SVDTavelSendReplyWithBlock(m, [&](Object& reply) { SVPlayerPathAddToMessage(reply, resolved); });
    });
    add(0xf016, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        platform::log::logDefault(SVDLogGeneral(), "Client %{public}s requesting available origins",
                                  c->displayName().c_str());
        std::vector<std::vector<uint8_t>> items;
        for (const auto& o : s.availableOrigins()) items.push_back(o.externalRepresentation());
        const auto data = encodedList(items);
        SVDTavelSendReplyWithBlock(
            m, [&](Object& reply) { reply.set(kSVTavelOriginsDataKey, Object::data(data)); });
    });
    // Sends no reply. An origin that is missing or refused by originFromMessage arrives as
    // nothing, which clears the choice and its stored value.
    add(0xf017, control, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        const auto origin = originFromMessage(m);
        platform::log::logDefault(SVDLogGeneral(),
                                  "Client %{public}s requesting to set active origin to %{public}s",
                                  c->displayName().c_str(), origin ? origin->displayName.c_str() : "(null)");
        s.setActiveOrigin(origin);
    });
    // Gives the effective origin, so a client sees the local one when no explicit choice stands.
    add(0xf018, open, [](SVDNowPlayingServer& s, const Object& m, const Client&) {
        auto active = s.activeOriginClient();
        SVDTavelSendReplyWithBlock(m, [&](Object& reply) {
            if (active)
                reply.set(kSVTavelOriginDataKey, Object::data(active->origin().externalRepresentation()));
        });
    });
    // Registration both adds the origin and gives the client its claim on it. The tests come
    // first, so a refused client leaves neither behind.
    add(0xf019, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        const auto origin = originFromMessage(m);
        if (!origin) return void(SVDTavelSendReplyWithErrorCode(m, kSVErrorCodeInvalidArgument));
        platform::log::logDefault(SVDLogGeneral(),
                                  "Client %{public}s requesting to register origin %{public}s",
                                  c->displayName().c_str(), origin->displayName.c_str());
        if (origin->isLocal())
            return void(SVDTavelSendReplyWithErrorCode(m, kSVDNowPlayingErrorOriginCannotBeRegistered));
        // The identifier is the registering connection's for as long as it lives: holding it
        // is what lets a client change the origin's players.
        if (!c->hasEntitlement(kSVDEntitlementNowPlayingControl))
            for (const auto& other : s.clientsWithRegisteredOrigin(*origin))
                if (other != c) {
                    platform::log::logError(SVDLogGeneral(),
                                            "Client %{public}s cannot register origin %{public}s: %{public}s holds it",
                                            c->displayName().c_str(), origin->displayName.c_str(),
                                            other->displayName().c_str());
                    return void(SVDTavelSendReplyWithErrorCode(m, kErrorNotOwner));
                }
        // The bound applies to new claims only. A client that is at its limit can register an
        // origin it already holds once more and gets success.
        if (!c->hasRegisteredCustomOrigin(*origin) &&
            c->registeredCustomOrigins().size() >= kMaximumCustomOriginsPerClient)
            return void(SVDTavelSendReplyWithErrorCode(m, kSVDNowPlayingErrorOriginCannotBeRegistered));
        // The origin is added before the claim is recorded. If it already exists, addOrigin
        // changes nothing and the client just becomes one more holder.
        s.addOrigin(*origin, true);
        c->addRegisteredCustomOrigin(*origin);
        SVDTavelSendReplyWithErrorCode(m, 0);
    });
    // Gives up the sender's claim and removes the origin only if no other client holds it. The
    // reply is 0 even when the origin stays, since the claim is gone in any case.
    add(0xf01a, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        const auto origin = originFromMessage(m);
        if (!origin) return void(SVDTavelSendReplyWithErrorCode(m, kSVErrorCodeInvalidArgument));
        platform::log::logDefault(SVDLogGeneral(),
                                  "Client %{public}s requesting to unregister origin %{public}s",
                                  c->displayName().c_str(), origin->displayName.c_str());
        // Dropped before the others are counted, so the sender no longer appears as a holder in
        // the later decisions.
        c->removeRegisteredCustomOrigin(*origin);
        bool held = false;
        for (const auto& other : s.clientsWithRegisteredOrigin(*origin))
            if (other != c) held = true;
        if (held)
            platform::log::logDefault(
                SVDLogGeneral(), "Not unregistering origin because other clients have a reference %{public}s",
                origin->displayName.c_str());
        else if (origin->isLocal())
            platform::log::logDefault(SVDLogGeneral(), "Not unregistering origin because is local origin");
        else
            s.removeOrigin(*origin);
        SVDTavelSendReplyWithErrorCode(m, 0);
    });
    // Lists the apps of an origin. On this device an app appears only if its connection may be the
    // now playing app; on other origins there is no such connection per app, so all are listed.
    add(0xf01b, open, [](SVDNowPlayingServer& s, const Object& m, const Client&) {
        auto r = s.queryExistingPlayerPathForTavelMessage(m);
        std::vector<std::vector<uint8_t>> items;
        if (r.originClient)
            for (const auto& app : r.originClient->nowPlayingClients()) {
                auto serving = s.tavelClientForPlayerPath(app->playerPath());
                if ((serving && serving->canBeNowPlayingApplication()) || !r.originClient->origin().isLocal())
                    items.push_back(app->client().externalRepresentation());
            }
        const auto data = encodedList(items);
        SVDTavelSendReplyWithValue(m, kSVTavelNowPlayingClientArrayDataKey, kSVDTavelValueData,
                                   SVDTavelValue{0, nullptr, &data});
    });
    // Chooses the now playing app of another origin. It works on the origin client directly and
    // not through a query, so the ownership rule is spelled out here and must be kept in step with
    // senderOwns.
    add(0xf01c, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        const auto path = SVPlayerPathCreateFromMessage(m).value_or(SVPlayerPath{});
        const SVOrigin origin = path.origin.value_or(SVOrigin::localOrigin());
        auto originClient = s.originClientForOrigin(origin);
        if (!originClient)
            return void(SVDTavelSendReplyWithErrorCode(m, kSVDNowPlayingErrorOriginNotRegistered));
        if (origin.isLocal()) {
            platform::log::logError(SVDLogGeneral(),
                                    "Tried to set now playing app for the local origin. Ignoring.");
            return void(SVDTavelSendReplyWithErrorCode(m, kSVDNowPlayingErrorNotAllowed));
        }
        if (!c->hasEntitlement(kSVDEntitlementNowPlayingControl) && !c->hasRegisteredCustomOrigin(origin))
            return void(SVDTavelSendReplyWithErrorCode(m, kErrorNotOwner));
        // A path without an app clears the choice; with one, the app is made if it does not exist
        // yet.
        originClient->setNowPlayingClient(path.client ? originClient->nowPlayingClientForClient(path.client)
                                                      : nullptr);
        SVDTavelSendReplyWithErrorCode(m, 0);
    });
    add(0xf01d, open, [](SVDNowPlayingServer& s, const Object& m, const Client&) {
        auto r = s.queryExistingPlayerPathForTavelMessage(m);
        SVDTavelSendReplyWithBlock(m, [&](Object& reply) {
            if (r.nowPlayingClient)
                reply.set(kSVTavelNowPlayingClientDataKey,
                          Object::data(r.nowPlayingClient->client().externalRepresentation()));
        });
    });
    // Uses the existing-only query, since resolving with creation would first make the very app
    // that is to be removed. A path without an app means the active one.
    add(0xf01e, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        auto r = s.queryExistingPlayerPathForTavelMessage(m);
        if (!s.senderOwns(c, r)) return void(SVDTavelSendReplyWithErrorCode(m, kErrorNotOwner));
        if (r.originClient && r.nowPlayingClient)
            r.originClient->removeNowPlayingClientForClient(r.nowPlayingClient->client());
        SVDTavelSendReplyWithErrorCode(m, r.error);
    });
    // An app that may not be the now playing app is shown with an empty list of players and not
    // with a refusal; the array is in the reply either way.
    add(0xf01f, open, [](SVDNowPlayingServer& s, const Object& m, const Client&) {
        auto r = s.queryExistingPlayerPathForTavelMessage(m);
        std::vector<std::vector<uint8_t>> items;
        if (r.nowPlayingClient && r.tavelClient && r.tavelClient->canBeNowPlayingApplication())
            for (const auto& player : r.nowPlayingClient->playerClients())
                items.push_back(player->player().externalRepresentation());
        const auto data = encodedList(items);
        SVDTavelSendReplyWithValue(m, kSVTavelNowPlayingPlayerArrayDataKey, kSVDTavelValueData,
                                   SVDTavelValue{0, nullptr, &data});
    });
    // Resolves with creation, so an app can make a player active that it has not published
    // anything for yet.
    add(0xf020, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        auto r = s.queryPlayerPathForTavelMessage(m, c);
        if (!s.senderOwns(c, r)) return void(SVDTavelSendReplyWithErrorCode(m, kErrorNotOwner));
        if (r.nowPlayingClient && r.playerClient) r.nowPlayingClient->setActivePlayerClient(r.playerClient);
        SVDTavelSendReplyWithErrorCode(m, r.error);
    });
    add(0xf021, open, [](SVDNowPlayingServer& s, const Object& m, const Client&) {
        auto r = s.queryExistingPlayerPathForTavelMessage(m);
        SVDTavelSendReplyWithBlock(m, [&](Object& reply) {
            if (r.playerClient)
                reply.set(kSVTavelNowPlayingPlayerDataKey,
                          Object::data(r.playerClient->player().externalRepresentation()));
        });
    });
    // Removes only what exists: if the player is not found, the tree stays as it is and the reply
    // carries the error of the query.
    add(0xf022, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        auto r = s.queryExistingPlayerPathForTavelMessage(m);
        if (!s.senderOwns(c, r)) return void(SVDTavelSendReplyWithErrorCode(m, kErrorNotOwner));
        if (r.nowPlayingClient && r.playerClient)
            r.nowPlayingClient->removePlayerClientForPlayer(r.playerClient->player());
        SVDTavelSendReplyWithErrorCode(m, r.error);
    });
    add(0xf024, open, [](SVDNowPlayingServer&, const Object& m, const Client& c) {
        const auto value = uint32_t(m.getUInt64(kSVTavelHardwareRemoteBehaviorKey).value_or(0));
        platform::log::logDefault(SVDLogGeneral(),
                                  "Setting hardware remote behavior to %{public}u for client %{public}s",
                                  value, c->displayName().c_str());
        c->setHardwareRemoteBehavior(value);
        SVDTavelSendReplyWithErrorCode(m, 0);
    });
    // Merges into the present queue, where 0xf005 replaces it. Data that is missing or unreadable
    // changes nothing, and the reply then carries just the error of the query.
    add(0xf026, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        auto r = s.queryExistingPlayerPathForTavelMessage(m);
        if (!s.senderOwns(c, r)) return void(SVDTavelSendReplyWithErrorCode(m, kErrorNotOwner));
        const auto* data = m.getData(kSVTavelPlaybackQueueDataKey);
        auto queue = data ? SVPlaybackQueue::fromExternalRepresentation(*data) : std::nullopt;
        if (queue && queue->contentItems.size() > kMaximumQueueItems)
            return void(SVDTavelSendReplyWithErrorCode(m, kSVErrorCodeLimitReached));
        if (r.playerClient && queue) {
            r.playerClient->updatePlaybackQueue(*queue);
            // On request the clients are told that the whole queue changed, even though only a
            // part was merged. The queue is read again, so the notification shows the merged
            // result and not the fragment that was sent.
            if (m.getBool(kSVTavelTriggerInvalidationKey).value_or(false))
                s.playbackQueueDidChange(*r.playerClient,
                                         r.playerClient->playbackQueue().value_or(SVPlaybackQueue{}),
                                         r.playerPath);
        }
        SVDTavelSendReplyWithErrorCode(m, r.error);
    });
    add(0xf004, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        s.playbackQueueServer_->handlePlaybackQueueRequest(m, c);
    });
    // The client states which parts of a queue it follows; the result is stored with its
    // connection and used when notifications are filtered. There is no reply, so unreadable data
    // shows up only in the log.
    add(0xf008, open, [](SVDNowPlayingServer&, const Object& m, const Client& c) {
        const auto path = SVPlayerPathCreateFromMessage(m).value_or(SVPlayerPath{});
        const auto* data = m.getData(kSVTavelPlaybackQueueRequestsDataKey);
        if (!data || !c->playbackQueueRequests().readData(path, *data))
            platform::log::logError(SVDLogGeneral(), "Client %{public}s sent no readable playback queue requests",
                                    c->displayName().c_str());
    });
    // One row for each message that is passed on to the app without being interpreted here.
    // `received` takes two %s arguments, sender and path; `relaying` takes one, the target;
    // `missing` is plain text.
    struct Relay {
        uint64_t id;
        uint64_t relayID;
        bool withReply;
        const char* received;
        const char* relaying;
        const char* missing;
    };
    for (const Relay& relay :
         {Relay{0xf00f, kSVTavelVideoThumbnailsMessage, true, "Received video thumbnails request from %{public}s for %{public}s",
                "Relaying video thumbnails request to %{public}s", "Client not found for video thumbnails request"},
          Relay{0xf010, kSVTavelAudioAmplitudeSamplesMessage, true,
                "Received audio amplitude samples request from %{public}s for %{public}s",
                "Relaying audio amplitude samples request to %{public}s",
                "Client not found for audio amplitude samples request"},
          Relay{0xf014, kSVTavelLyricsEventMessage, false, "Received lyrics event from client %{public}s and sending to %{public}s",
                "Relaying lyrics event to %{public}s", "No client available for lyrics event"}}) {
        // The row is captured by value, because the list it comes from lives only as long as the
        // loop, while the handler stays for the server's lifetime.
        add(relay.id, open, [relay](SVDNowPlayingServer& s, const Object& m, const Client& c) {
            auto r = s.queryExistingPlayerPathForTavelMessage(m);
            platform::log::logDefault(SVDLogGeneral(), relay.received, c->displayName().c_str(),
                                      r.playerPath.description().c_str());
            if (!r.tavelClient) {
                platform::log::logError(SVDLogGeneral(), "%{public}s", relay.missing);
                SVDTavelSendReplyWithErrorCode(m, r.error ? r.error : kSVDNowPlayingErrorNoClient);
                return;
            }
            platform::log::logDefault(SVDLogGeneral(), relay.relaying, r.tavelClient->displayName().c_str());
            Object relayed = m;
            // The app gets the message under the id of the relay protocol and with the resolved
            // path, so it sees a concrete player even if the sender left the path out.
            relayed.set(kSVTavelMessageIDKey, Object::uint64(relay.relayID));
            SVPlayerPathAddToMessage(relayed, r.playerPath);
            // For thumbnails and amplitude samples an answer is expected from the app; a lyrics
            // event goes one way.
            r.tavelClient->relayTavelMessage(relayed, relay.withReply);
        });
    }
    // Tells of changed artwork for a set of items, which arrive encoded as a playback queue. None
    // of the outcomes is answered; failures are only logged.
    add(0xf025, open, [](SVDNowPlayingServer& s, const Object& m, const Client& c) {
        const auto* data = m.getData(kSVTavelContentItemsDataKey);
        auto items = data ? SVPlaybackQueue::fromExternalRepresentation(*data) : std::nullopt;
        const auto path = SVPlayerPathCreateFromMessage(m).value_or(SVPlayerPath{});
        if (!items || items->contentItems.size() > kMaximumQueueItems) {
            platform::log::logError(SVDLogGeneral(), "Client %{public}s sent no readable content items",
                                    c->displayName().c_str());
            return;
        }
        // Queried without a resolver, so neither an app nor a player is made for artwork alone,
        // and no active parts are filled in.
        auto r = s.queryPlayerPath(path);
        if (!s.senderOwns(c, r)) {
            platform::log::logError(SVDLogGeneral(), "Client %{public}s may not change artwork of %{public}s",
                                    c->displayName().c_str(), r.playerPath.description().c_str());
            return;
        }
        s.updateArtworkForItems(items->contentItems, r.playerPath);
    });
}

// Fills in the origin part of a diagnostic. The references are copied in one block, so the list
// and the active origin belong to the same moment.
void SVDNowPlayingServer::collectDiagnostic(SVDDiagnostic& diagnostic) {
    std::vector<std::shared_ptr<SVDNowPlayingOriginClient>> clients;
    std::shared_ptr<SVDNowPlayingOriginClient> active;
    serialQueue_->sync([&] {
        clients = originClients_;
        active = _onQueue_activeOriginClient();
    });
    diagnostic.originClients.clear();
    // Descriptions are asked for after the server's queue has been left, since the origin clients
    // use queues of their own and would otherwise be entered from inside this one.
    for (const auto& c : clients) diagnostic.originClients.push_back(c->description());
    // Without an active origin the field keeps what it held before; the list of clients, in
    // contrast, is always rebuilt.
    if (active) {
        const SVOrigin& o = active->origin();
        diagnostic.activeOrigin = "<SVOrigin " + std::to_string(o.identifier) + " " + o.displayName + ">";
    }
}
