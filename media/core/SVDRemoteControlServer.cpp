/*
 * Takes media commands that arrive as messages, works out which client should carry each one out,
 * and passes the answer back to the sender. A command for the local device goes through the ignore
 * check, the choice of an app and the launch permission. A command for a custom origin goes
 * straight to the client that registered it. Both end in deliver(), which arms a time-out, sends
 * the command and records the app in the command's context. If the local app can't take the
 * command yet, it waits in a per-app queue until the app becomes eligible, its launch fails or the
 * wait runs out. Contexts, queues and answer deadlines are all guarded by one serial queue, while
 * launch results and play retries are handled on the main queue.
 */
#include "media/core/SVDRemoteControlServer.h"

#include "media/core/SVDDiagnostic.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "media/client/SVDefines.h"
#include "media/client/SVUserSettings.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDTavel.h"
#include "media/core/SVDUtilities.h"
#include "media/core/SVDTaskAssertion.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/plist/PropertyList.h"

namespace {

using platform::tavel::Object;

// A toggle counts as a play command because it may start playback. Both the counter behind
// isProcessingPlayCommand() and the route choice in sendLocalCommand() go by this test.
bool isPlayCommand(uint32_t type) {
    return type == kSVCommandPlay || type == kSVCommandTogglePlayPause;
}

// The sender as the kernel knows it: never what the message claims.
std::string senderOf(const std::shared_ptr<SVDSonivoClient>& client) {
    // Commands are stamped with this value and clearContextsForClient() compares contexts against
    // it, so both must derive it the same way. A process without a bundle identifier is known by
    // its process name.
    return client->bundleIdentifier().value_or(client->processName());
}

// Treats an empty string as no value, so that callers can fall through to their next choice with a
// plain test of the optional.
std::optional<std::string> nonEmpty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

// Turns a message into a command. The path is resolved first, then corrected if the message names
// another app, and only then are the destination fields set on the command.
SVDMutableRemoteControlCommand commandFromMessage(const Object& message, const std::shared_ptr<SVDSonivoClient>& client) {
    std::optional<std::vector<uint8_t>> options;
    if (const auto* data = message.getData(kSVTavelCommandOptionsKey)) options = *data;
    // A message without a command key gives type 0, and one without an options key gives no
    // options at all, which is distinct from empty options.
    SVDMutableRemoteControlCommand command(
        static_cast<uint32_t>(message.getUInt64(kSVTavelCommandKey).value_or(0)),
        SVDSonivoServer::server()->nowPlayingServer()->resolveExistingPlayerPath(SVPlayerPathCreateFromMessage(message)),
        senderOf(client), std::move(options));
    // An app the sender names is the destination, not the app the path resolved to: the path's
    // client is made anew instead of getting the named app's identifier beside the other's pid.
    const auto id = message.getString(kSVTavelNowPlayingDisplayIDKey);
    // A message without a pid gives 0, which destinationClient() reads as "no process named".
    const auto pid = static_cast<pid_t>(message.getInt64("SVTAVEL_NOWPLAYING_PID_KEY").value_or(0));
    // Only a non-empty name or a positive pid can contradict the path. If the path resolved to
    // com.a with pid 100 and the message names com.b, the client record is emptied and the player
    // dropped, since that player belonged to com.a. If the message names com.a, or nothing, the
    // path stays as resolved.
    if (SVPlayerPath path = command.playerPath();
        path.client && ((id && !id->empty() && path.client->bundleIdentifier != *id) ||
                        (pid > 0 && path.client->processIdentifier != pid))) {
        path.client = SVNowPlayingClientRecord{};
        path.player.reset();
        command.setPlayerPath(path);
    }
    // An empty name is stored as it came; the routing code passes it through nonEmpty() and so
    // treats it as no name.
    if (id) command.setDestinationAppDisplayID(std::string(*id));
    command.setAppOptions(static_cast<uint32_t>(message.getUInt64("SVTAVEL_COMMAND_APP_OPTIONS_KEY").value_or(0)));
    command.setDestinationAppProcessID(pid);
    // The permission comes from the entitlement of the connection, not from the message.
    // sendLocalCommand() reads it to decide whether the launch option counts.
    command.setSenderMayLaunchApplications(client->hasEntitlement(kSVDEntitlementAppLaunch));
    return command;
}

// Log text for the statuses an app returned. Data that does not parse, is not an array or has no
// elements gives "{}"; otherwise each element stands on its own line inside the braces, separated
// by commas.
std::string statusesText(const std::vector<uint8_t>& data) {
    std::string text;
    if (auto list = platform::plist::parse(data); list && list->isArray())
        for (const auto& v : *list->asArray()) {
            if (!text.empty()) text += ",\n    ";
            text += v.description();
        }
    return text.empty() ? "{}" : "{\n    " + text + "\n}";
}

}  // namespace

// Time-outs for commands that wait for an answer, kept in a map sorted by deadline so that the
// earliest is at the front. All fields are used on the queue only. A timer holds a strong
// reference to this object, so deadlines still pending when the server goes away are reported all
// the same.
class SVDRemoteControlServer::AnswerDeadlines : public std::enable_shared_from_this<AnswerDeadlines> {
  public:
    using Clock = std::chrono::steady_clock;
    using Key = std::pair<Clock::time_point, uint64_t>;

    explicit AnswerDeadlines(std::shared_ptr<platform::queue::Queue> queue) : queue_(std::move(queue)) {}

    // `expired` runs on the queue once `timeout` has passed, unless the key is removed first.
    // The key is written on the queue, where remove() reads it.
    void add(const std::shared_ptr<Key>& key, std::chrono::milliseconds timeout, std::function<void()> expired) {
        // Runs before add() returns, so the caller's key is filled in by the time the command is
        // sent and an answer can remove it.
        SVDSyncOnQueue(queue_, [&] {
            *key = Key{Clock::now() + timeout, ++next_};
            // The counter makes keys unique. Two commands with the very same deadline would
            // otherwise share a key, and emplace would silently discard the second callback.
            pending_.emplace(*key, std::move(expired));
            // A timer set for an earlier or equal moment will look at the map anyway and arm again
            // for what is left, so a new one is needed only when this deadline comes first.
            if (!armedFor_ || key->first < *armedFor_) arm(key->first);
        });
    }
    // Removing a key that has already fired or been removed does nothing. fire() runs callbacks on
    // the queue and these call remove(), so this can be entered from the queue itself.
    void remove(const std::shared_ptr<Key>& key) {
        SVDSyncOnQueue(queue_, [&] { pending_.erase(*key); });
    }

  private:
    // A timer stays armed for the earliest deadline it was set for; one that finds its deadline
    // answered arms again for the earliest still waiting, so there is about one timer per
    // time-out period however many commands are answered in it.
    void arm(Clock::time_point at) {
        // With a time-out of 10 s and commands sent at 0 s and 4 s, one timer is set for 10 s. If
        // the first command was answered, that timer finds only the deadline at 14 s and arms for
        // it.
        armedFor_ = at;
        queue_->after(std::chrono::duration_cast<platform::queue::Duration>(at - Clock::now()),
                      [self = shared_from_this(), at] { self->fire(at); });
    }
    void fire(Clock::time_point at) {
        // An older timer can still fire after an earlier deadline was armed. It must not clear the
        // mark of the timer that is current, or another would be armed needlessly.
        if (armedFor_ == at) armedFor_.reset();
        const auto now = Clock::now();
        // Expired callbacks are moved out and erased before any of them runs, because each one
        // calls back into remove(), which changes the map this loop walks.
        std::vector<std::function<void()>> due;
        while (!pending_.empty() && pending_.begin()->first.first <= now) {
            due.push_back(std::move(pending_.begin()->second));
            pending_.erase(pending_.begin());
        }
        // Also covers a timer that fires slightly early: nothing is due yet, the mark was cleared
        // above, and the same deadline is armed once more.
        if (!pending_.empty() && (!armedFor_ || pending_.begin()->first.first < *armedFor_))
            arm(pending_.begin()->first.first);
        for (auto& expired : due) expired();
    }

    const std::shared_ptr<platform::queue::Queue> queue_;
    std::map<Key, std::function<void()>> pending_;
    uint64_t next_ = 0;
    // The deadline the current timer was set for, or empty when no timer is counted on.
    std::optional<Clock::time_point> armedFor_;
};

// How long deliver() waits for an app's answer: 10000 ms, or 10 s. It returns a reference so that
// a test can change it, and it is read anew for each command, so a change affects only later ones.
std::chrono::milliseconds& SVDRemoteControlServer::commandTimeoutForTesting() {
    static std::chrono::milliseconds timeout{10000};
    return timeout;
}

// How long a context may go unused before it is dropped: 30 * 60 = 1800 seconds. Each lookup of
// the context starts the period again.
std::chrono::seconds& SVDRemoteControlServer::contextIdleLifetimeForTesting() {
    static std::chrono::seconds lifetime{30 * 60};
    return lifetime;
}

// How long a command may wait for its app: 120000 ms, or two minutes. Both the timer set in
// enqueueCommand() and the age check in sendQueuedCommands() use it.
std::chrono::milliseconds& SVDRemoteControlServer::queuedCommandLifetimeForTesting() {
    static std::chrono::milliseconds lifetime{120000};
    return lifetime;
}

// The pause between two attempts of sendQueuedPlayCommand(), and so also the time an app has to
// start playing before the next attempt.
std::chrono::milliseconds& SVDRemoteControlServer::queuedPlayRetryIntervalForTesting() {
    static std::chrono::milliseconds interval{2000};
    return interval;
}

std::shared_ptr<SVDRemoteControlServer> SVDRemoteControlServer::create() {
    auto server = std::shared_ptr<SVDRemoteControlServer>(new SVDRemoteControlServer());
    // Has to follow the construction: installHandlers() calls weak_from_this(), which yields an
    // empty pointer until a shared_ptr owns the object, and the handlers would then do nothing.
    server->installHandlers();
    // A strong reference in the observer would keep the server alive for as long as it is
    // registered, and the destructor that unregisters it would not run.
    std::weak_ptr<SVDRemoteControlServer> weak = server;
    // An app that becomes eligible gets what waited for it.
    server->canBeNowPlayingObserver_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
        "SVDSonivoClientCanBeNowPlayingAppDidChange", nullptr, nullptr, [weak](const auto& notification) {
            auto self = weak.lock();
            if (!self || !notification.object) return;
            const auto* changed = static_cast<const SVDSonivoClient*>(notification.object);
            if (!changed->canBeNowPlayingApplication()) return;
            // The notification carries a bare pointer, so the client is looked up again by pid to
            // get a shared one that can be held while its commands are sent. If it is no longer
            // registered, nothing is sent.
            if (auto client = SVDSonivoServer::server()->clientForPID(changed->pid()))
                self->sendQueuedCommandsForDestinationClient(client);
        });
    return server;
}

SVDRemoteControlServer::~SVDRemoteControlServer() {
    platform::notify::NotificationCenter::defaultCenter().removeObserver(canBeNowPlayingObserver_);
}

// deadlines_ is built from serialQueue_, so serialQueue_ has to be declared before it in the
// class: members are initialized in the order of their declaration, not of this list.
SVDRemoteControlServer::SVDRemoteControlServer()
    : serialQueue_(platform::queue::Queue::createSerial("com.zelko.sonivo.SVDRemoteControlServer")),
      deadlines_(std::make_shared<AnswerDeadlines>(serialQueue_)),
      callObserver_(std::make_unique<SVDPhoneCallObserver>()) {}

// True while a play or toggle command sent by deliver() is still waiting for its answer. The
// counter is atomic, so this needs no trip to the serial queue.
bool SVDRemoteControlServer::isProcessingPlayCommand() {
    return playCommandsBeingProcessed_.load() != 0;
}

// The clients a broadcast goes to: those that may become the now playing app at the moment of the
// call.
std::vector<std::shared_ptr<SVDSonivoClient>> SVDRemoteControlServer::remoteControlClients() {
    std::vector<std::shared_ptr<SVDSonivoClient>> clients;
    for (const auto& client : SVDSonivoServer::server()->allClients())
        if (client->canBeNowPlayingApplication()) clients.push_back(client);
    return clients;
}

void SVDRemoteControlServer::sendRemoteControlCommand(const SVDRemoteControlCommand& command, Completion completion) {
    // A path without an origin named an origin that is not registered: no local app gets it.
    if (const auto origin = command.playerPath().origin; origin && origin->isLocal())
        sendLocalCommand(command, std::move(completion));
    else
        sendExternalCommand(command, std::move(completion));
}

// Sends to whichever client registered the path's origin. The device state check and the choice of
// an app in sendLocalCommand() do not apply on this path, and nothing is queued: without a client
// the command is answered at once with an error.
void SVDRemoteControlServer::sendExternalCommand(const SVDRemoteControlCommand& command, Completion completion) {
    const auto pathOrigin = command.playerPath().origin;
    auto destination = SVDSonivoServer::server()->clientWithRegisteredCustomOrigin(pathOrigin);
    if (!destination) {
        // A path whose origin went with its connection resolves without one.
        const std::string origin = pathOrigin ? pathOrigin->displayName : "(none)";
        platform::log::logDefault(SVDLogGeneral(),
                                  "The client that registered the custom origin %{public}s no longer exists, so this "
                                  "command will be ignored.",
                                  origin.c_str());
        if (completion) completion(kSVDSendErrorCustomOriginGone, {});
        return;
    }
    deliver(command, destination, std::move(completion));
}

// ---- contexts -------------------------------------------------------------------------------

void SVDRemoteControlServer::_onQueue_expireContexts() {
    // Must run on the serial queue. One reading of the clock serves all entries, and a context
    // that has been idle for exactly the lifetime is already dropped.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(remoteControlContexts_,
                  [&](const auto& entry) { return now - entry.second.lastUsed >= contextIdleLifetimeForTesting(); });
}

// Finds the context a command names, or makes it if `create` is set. Call it on the serial queue
// only, and use the pointer only there: it points into the map and dies with its entry. The result
// is null for a command without a context id, or when none is found and none may be made.
SVDRemoteControlContext* SVDRemoteControlServer::_onQueue_contextForCommand(const SVDRemoteControlCommand& command,
                                                                           bool create) {
    const auto id = command.contextID();
    if (!id) return nullptr;
    // Comes before the lookup, so that a context past its lifetime is dropped instead of being
    // revived by the new time stamp below.
    _onQueue_expireContexts();
    auto it = remoteControlContexts_.find(*id);
    if (it == remoteControlContexts_.end()) {
        if (!create) return nullptr;
        // Each app keeps its newest contexts only.
        const auto& origin = command.senderAppDisplayID();
        std::vector<std::map<std::string, Context>::iterator> own;
        for (auto c = remoteControlContexts_.begin(); c != remoteControlContexts_.end(); ++c)
            if (c->second.context.originatingAppDisplayID() == origin) own.push_back(c);
        // One is evicted before one is added, so an app at the limit stays at the limit. The
        // victim is the context unused for longest, not the one created first, and contexts of
        // other senders are not counted.
        if (own.size() >= kMaximumContextsPerApp) {
            auto oldest = *std::min_element(own.begin(), own.end(),
                                            [](auto a, auto b) { return a->second.lastUsed < b->second.lastUsed; });
            remoteControlContexts_.erase(oldest);
        }
        it = remoteControlContexts_.emplace(*id, Context{SVDRemoteControlContext(*id, origin), {}}).first;
    }
    // A lookup with `create` unset counts as use too, so asking for the routed app also keeps the
    // context alive.
    it->second.lastUsed = std::chrono::steady_clock::now();
    return &it->second.context;
}

// Tells which app the last context-sensitive command in the same context went to, so that a
// follow-up can go there as well. It does not create a context for a command that has none yet.
std::optional<std::string> SVDRemoteControlServer::contextuallyAwareDestinationAppDisplayID(
    const SVDRemoteControlCommand& command) {
    return SVDSyncOnQueue(serialQueue_, [&]() -> std::optional<std::string> {
        const SVDRemoteControlContext* context = _onQueue_contextForCommand(command, false);
        if (!context) {
            platform::log::logDebug(SVDLogGeneral(), "No context for context-sensitive command %{public}s",
                                    command.description().c_str());
            return std::nullopt;
        }
        const auto routed = context->routedCommands();
        // The walk starts at the back of the list and stops at the first context-sensitive
        // command. If that one went to an app without an identifier, the result is empty; older
        // commands are not consulted.
        for (auto it = routed.rbegin(); it != routed.rend(); ++it)
            if (it->isContextSensitive()) return nonEmpty(it->routedAppDisplayID());
        return std::nullopt;
    });
}

// Forgets what a client's earlier commands were routed to. Contexts are matched by the name from
// senderOf(), so all contexts of that name go, whichever connection made them.
void SVDRemoteControlServer::clearContextsForClient(const std::shared_ptr<SVDSonivoClient>& client) {
    if (!client) return;
    const std::string origin = senderOf(client);
    SVDSyncOnQueue(serialQueue_, [&] {
        const size_t removed = std::erase_if(remoteControlContexts_, [&](const auto& entry) {
            return entry.second.context.originatingAppDisplayID() == origin;
        });
        if (removed)
            platform::log::logDefault(SVDLogGeneral(), "Clearing %lld context(s) for client %s",
                                      static_cast<long long>(removed), client->description().c_str());
    });
}

std::map<std::string, SVDRemoteControlContext> SVDRemoteControlServer::remoteControlContexts() {
    // Returns copies, so the caller can read them off the queue while routing goes on. Expired
    // contexts are dropped first and don't show up.
    return SVDSyncOnQueue(serialQueue_, [&] {
        _onQueue_expireContexts();
        std::map<std::string, SVDRemoteControlContext> out;
        for (const auto& [id, c] : remoteControlContexts_) out.emplace(id, c.context);
        return out;
    });
}

// ---- routing --------------------------------------------------------------------------------

std::optional<std::string> SVDRemoteControlServer::resolvedLocalDeviceDestinationAppDisplayIdentifier(
    const SVDRemoteControlCommand& command) {
    // Gives the app a command is meant for, as far as the command itself tells: the two system
    // media names map to one local identifier, then a context-sensitive command follows its
    // context, even when it names another app, and otherwise the name given is used. Empty means
    // the command does not decide and the callers choose.
    auto id = nonEmpty(command.destinationAppDisplayID());
    if (id == std::optional<std::string>(kSVSonivoSystemMediaApplicationDisplayID) ||
        id == std::optional<std::string>(kSVSonivoLegacyMediaApplicationBundleIdentifier))
        return std::string(kSVSonivoLocalDeviceSystemMediaApplication);
    if (command.isContextSensitive())
        if (auto routed = contextuallyAwareDestinationAppDisplayID(command)) return routed;
    return id;
}

// Picks the connected client for a command. An explicit pid or name decides on its own, even if no
// client is found for it. Without either, a navigational command prefers the frontmost client and
// a prewarm the system media client, and what remains goes to the now playing client. The result
// can be null, which sendLocalCommand() handles.
std::shared_ptr<SVDSonivoClient> SVDRemoteControlServer::destinationClient(const SVDRemoteControlCommand& command) {
    auto root = SVDSonivoServer::server();
    const pid_t pid = command.destinationAppProcessID();
    const auto name = resolvedLocalDeviceDestinationAppDisplayIdentifier(command);
    if (pid != 0) {
        // A resolved name that differs from the one given outranks the pid. With pid 412 and the
        // name com.a, the pid decides; if the context redirects the command to com.b, the lookup
        // is by com.b, since the pid would lead back to the app that was replaced.
        if (name && name != nonEmpty(command.destinationAppDisplayID())) return root->clientForBundleIdentifier(*name);
        return root->clientForPID(pid);
    }
    if (name) return root->clientForBundleIdentifier(*name);
    if (command.isNavigational())
        if (auto front = root->frontmostClient()) return front;
    if (command.isContextSensitive())
        if (auto routed = contextuallyAwareDestinationAppDisplayID(command)) {
            platform::log::logDefault(SVDLogGeneral(), "Using previously routed app %{public}s for context %{public}s",
                                      routed->c_str(), command.contextID().value_or("").c_str());
            if (auto client = root->clientForBundleIdentifier(*routed)) return client;
        }
    if (command.commandType() == kSVCommandPrewarm)
        if (auto media = root->systemMediaClient()) return media;
    return root->localNowPlayingClient();
}

// Decides whether the state of the device should swallow a command. Pause and the commands marked
// ignorable during a call are the only candidates; the rest pass at once. For these, an active
// call means ignore, and without a call the now playing data source has the last word.
bool SVDRemoteControlServer::shouldIgnoreCommand(const SVDRemoteControlCommand& command) {
    const uint32_t type = command.commandType();
    if (!SVDCommandIsIgnorableDuringCall(type) && type != kSVCommandPause) return false;
    auto root = SVDSonivoServer::server();
    if (command.isAVRCPCommand()) {
        platform::log::logDefault(SVDLogGeneral(),
                                  "Command is an AVRCP command: skipping straight to call observer check to determine "
                                  "whether we should ignore the command or not.");
    } else {
        // These exits skip the data source check at the end as well as the call check. An AVRCP
        // command takes neither of them, so it is held back during a call even where the setting
        // below lets other commands through.
        if (!SVDCommandIsTransportCommand(type) || type == 9 || type == 11) return false;
        if (root->shouldSendCommandsDuringPhoneCall()) return false;
    }
    size_t calls = 0;
    callObserver_->numberOfActivePhoneCalls([&](size_t n) { calls = n; });
    if (calls > 0) {
        platform::log::logDefault(SVDLogGeneral(), "Ignoring command %{public}s because a call is active",
                                  command.description().c_str());
        return true;
    }
    // Without a local client or a data source nobody objects, and the command goes on.
    auto local = root->nowPlayingServer()->localOriginClient();
    auto source = local ? local->nowPlayingDataSource() : nullptr;
    return source && !source->shouldSendCommand(command.originatedFromAccessory());
}

// Handles a command for this device: it settles the type, checks the device state, finds the app,
// and then delivers, queues or refuses. Work is done on a copy, as the type and the path may
// change on the way.
void SVDRemoteControlServer::sendLocalCommand(const SVDRemoteControlCommand& original, Completion completion) {
    auto root = SVDSonivoServer::server();
    auto nowPlaying = root->nowPlayingServer();
    SVDMutableRemoteControlCommand command(original);
    // Has to come first, because the ignore check, the play test and the routing below all depend
    // on the final type.
    if (SVSonivoCommandIsContextual(command.commandType()))
        command.setCommandType(root->resolveContextualCommandForCurrentNowPlaying(command.commandType()));
    if (shouldIgnoreCommand(command)) {
        platform::log::logDefault(SVDLogGeneral(), "Command ignored because of device state: %{public}s",
                                  command.description().c_str());
        if (completion) completion(kSVDSendErrorIgnored, {});
        return;
    }
    // The route is picked before the command is sent, so that playback can start on it.
    if (isPlayCommand(command.commandType()))
        if (auto uid = command.routeUID(); uid && !uid->empty())
            if (auto routing = root->routingServer()) routing->pickCachedRouteWithUID(*uid);
    // The two results are independent. A name without a client means the app is not connected and
    // may have to be launched; a client without a name means it was found by pid, as the frontmost
    // or as the now playing app.
    auto appID = resolvedLocalDeviceDestinationAppDisplayIdentifier(command);
    auto destination = destinationClient(command);
    if (!appID && !destination) {
        // Neither the command nor the current state points anywhere. The choices are tried in
        // order: the active local client, the data source's now playing app, then the system media
        // app, so an app is named from here on.
        appID = nonEmpty(nowPlaying->localActiveClientDisplayID());
        if (!appID)
            if (auto local = nowPlaying->localOriginClient(); local && local->nowPlayingDataSource())
                appID = nonEmpty(local->nowPlayingDataSource()->nowPlayingApplicationDisplayID());
        if (!appID) appID = std::string(kSVSonivoLocalDeviceSystemMediaApplication);
        destination = root->clientForBundleIdentifier(*appID);
    }
    // A destination named apart from where the path points: the command goes to that app's path.
    if (auto named = nonEmpty(command.destinationAppDisplayID()); named && appID && named != appID) {
        SVNowPlayingClientRecord client;
        client.processIdentifier = SVDProcessIDForApplication(*appID);
        client.bundleIdentifier = *appID;
        command.setPlayerPath(
            nowPlaying->resolveExistingPlayerPath(SVPlayerPath{SVOrigin::localOrigin(), client, std::nullopt}));
    }
    // Launching, or letting start playback, an app other than the sender's own takes the
    // app-launch entitlement (the daemon's own commands have it).
    const bool mayLaunch = command.senderMayLaunchApplications() || (appID && command.senderAppDisplayID() == appID);
    // Only this local copy is changed; the command keeps the options its sender gave. If com.a
    // lacks the entitlement and asks to launch com.b, the launch bit is cleared, and unless com.b
    // can take the command now it is answered with no destination. Asking to launch com.a itself
    // keeps the bit.
    uint32_t launch = command.appOptions();
    if (!mayLaunch) launch &= ~kSVSendCommandAppOptionLaunchApplication;
    // A command that implies a launch is treated as if it had asked for one. The app is also
    // prepared for starting playback, even if it is already running; a failure there is only
    // logged and the command still goes out.
    if (mayLaunch && command.shouldImplicitlyLaunchApplication() && appID) {
        launch |= kSVSendCommandAppOptionLaunchApplication;
        if (!SVDBlessApplicationForPlaybackInitialization(*appID))
            platform::log::logError(SVDLogGeneral(), "Error setting up playback initiation for %s.", appID->c_str());
    }
    // Being connected is not enough. A client that can't be the now playing app yet falls through
    // to the queue, provided the launch bit is set.
    if (destination && destination->canBeNowPlayingApplication()) {
        deliver(command, destination, std::move(completion));
        return;
    }
    if ((launch & kSVSendCommandAppOptionLaunchApplication) && appID) {
        enqueueCommand(command, *appID, std::move(completion));
        return;
    }
    platform::log::logDefault(SVDLogGeneral(),
                              "No destination client can be found for command %s, and the option to launch the "
                              "app was not included. Dropping command.",
                              command.description().c_str());
    if (completion) completion(kSVDSendErrorNoDestination, {});
}

// Sends a command to one client and reports one result. The completion may come from the client's
// reply or from the serial queue when time runs out, so callers can't count on a particular
// thread.
void SVDRemoteControlServer::deliver(const SVDRemoteControlCommand& command,
                                     const std::shared_ptr<SVDSonivoClient>& destination, Completion completion) {
    // Exactly one answer: the app's, its broken connection, or the time-out, whichever is first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    const bool play = isPlayCommand(command.commandType());
    // Counted before the command goes out, so that even an immediate answer finds its own entry to
    // take away.
    if (play) ++playCommandsBeingProcessed_;
    std::weak_ptr<SVDRemoteControlServer> weak = weak_from_this();
    const std::string name = destination->bundleIdentifier().value_or(destination->processName());
    auto deadline = std::make_shared<AnswerDeadlines::Key>();
    // Weak on purpose: the pending deadline holds `finish`, and a strong reference from `finish`
    // back to the deadlines would keep both alive.
    std::weak_ptr<AnswerDeadlines> deadlines = deadlines_;
    auto finish = [weak, done, play, completion, name, deadline, deadlines](uint64_t error,
                                                                           std::vector<uint8_t> statuses) {
        // The exchange decides the race between answer and time-out: the first caller reads false
        // and goes on, a later one reads true and leaves without touching the counter or the
        // completion.
        if (done->exchange(true)) return;
        if (auto d = deadlines.lock()) d->remove(deadline);
        if (auto self = weak.lock())
            if (play) {
                // Takes one off the counter but stops at zero. From 1 it goes to 0; if another
                // thread changes the value in between, the exchange fails, reloads n and the loop
                // tests it again.
                int32_t n = self->playCommandsBeingProcessed_.load();
                while (n > 0 && !self->playCommandsBeingProcessed_.compare_exchange_weak(n, n - 1)) {
                }
            }
        if (error != kSVDSendErrorNone)
            platform::log::logError(SVDLogGeneral(), "Client %{public}s failed to reply to command (SendCommandErr = %u)",
                                    name.c_str(), static_cast<unsigned>(error));
        else
            platform::log::logDefault(SVDLogGeneral(), "Client %{public}s replied to command with statuses: %{public}s",
                                      name.c_str(), statusesText(statuses).c_str());
        if (completion) completion(error, std::move(statuses));
    };
    platform::log::logDefault(SVDLogGeneral(), "Sending command %{public}s to %{public}s (%{public}s).",
                              command.description().c_str(), destination->bundleIdentifier().value_or("(null)").c_str(),
                              destination->processName().c_str());
    // Must come before the send. If the answer came first, its key would still be unset, remove()
    // would find nothing, and the deadline would then be added with nobody left to take it out.
    deadlines_->add(deadline, commandTimeoutForTesting(), [finish] { finish(kSVDSendErrorTimedOut, {}); });
    destination->sendRemoteControlCommand(command, [finish](uint64_t error, std::vector<uint8_t> statuses) {
        // Whatever nonzero code the client's connection gives, the sender sees it as a broken
        // connection.
        finish(error == 0 ? kSVDSendErrorNone : kSVDSendErrorConnectionBroke, std::move(statuses));
    });
    // Recorded once the command is sent, without waiting for the answer, so that the next command
    // in the context can follow it right away. A client without a bundle identifier is stored as
    // an empty name, which the lookup later reads as no app.
    if (command.contextID()) {
        SVDRoutedRemoteControlCommand routed(command, destination->bundleIdentifier().value_or(""));
        SVDSyncOnQueue(serialQueue_, [&] {
            if (auto* context = _onQueue_contextForCommand(command, true)) context->addRoutedCommand(routed);
        });
    }
}

// ---- command queues -------------------------------------------------------------------------

std::map<std::string, size_t> SVDRemoteControlServer::enqueuedCommandCounts() {
    // Apps without waiting commands don't appear, since a queue is removed from the map when it is
    // emptied, sent or cleared.
    return SVDSyncOnQueue(serialQueue_, [&] {
        std::map<std::string, size_t> counts;
        for (const auto& [app, list] : commandQueuesForDisplayIDs_) counts[app] = list.size();
        return counts;
    });
}

// Puts a command in the queue of an app that can't take it yet, starts the clock on its wait and,
// if the app is not running, launches it. Nothing is sent from here: an app that becomes eligible
// triggers sendQueuedCommandsForDestinationClient().
void SVDRemoteControlServer::enqueueCommand(SVDRemoteControlCommand command, const std::string& app,
                                            Completion completion) {
    // One answer per command, whoever gives it first: a delivery, a drop or the lifetime's end.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    command.setCompletionHandler([answered, completion](uint64_t error, std::vector<uint8_t> statuses) {
        if (answered->exchange(true)) return;
        if (completion) completion(error, std::move(statuses));
    });
    // A command that came without a time is as old as its wait.
    if (!command.dateCreated()) {
        SVDMutableRemoteControlCommand dated(command);
        dated.setDateCreated(platform::Date::now());
        command = dated;
    }
    SVDTrace(0x2BA5004C);
    // The result is carried out of the block so that the completion runs after the queue work is
    // done, not in the middle of it.
    bool full = false;
    uint64_t id = 0;
    SVDSyncOnQueue(serialQueue_, [&] {
        auto& list = commandQueuesForDisplayIDs_[app];
        if (list.size() >= kMaximumQueuedCommandsPerApp) {
            full = true;
            return;
        }
        // The id lets the expiry timer below find exactly this entry, even if an equal command
        // waits in the same list.
        id = ++nextQueuedID_;
        list.push_back({id, command});
    });
    if (full) {
        platform::log::logError(SVDLogGeneral(), "Too many commands wait for %{public}s; dropping %{public}s",
                                app.c_str(), command.description().c_str());
        command.completionHandler()(kSVDSendErrorQueueFull, {});
        return;
    }
    // An app that never comes does not keep the sender waiting for good.
    std::weak_ptr<SVDRemoteControlServer> weak = weak_from_this();
    // Runs on the serial queue, which is why it touches the map directly. If the command was sent
    // or dropped in the meantime, its id is not found and nothing happens.
    serialQueue_->after(queuedCommandLifetimeForTesting(), [weak, app, id] {
        auto self = weak.lock();
        if (!self) return;
        std::optional<SVDRemoteControlCommand> expired;
        auto it = self->commandQueuesForDisplayIDs_.find(app);
        if (it == self->commandQueuesForDisplayIDs_.end()) return;
        auto& list = it->second;
        for (auto q = list.begin(); q != list.end(); ++q)
            if (q->id == id) {
                expired = q->command;
                list.erase(q);
                break;
            }
        // An empty list is removed, so that the app no longer shows up in the counts.
        if (list.empty()) self->commandQueuesForDisplayIDs_.erase(it);
        if (expired) {
            platform::log::logDefault(SVDLogGeneral(), "Queued command %{public}s for %{public}s expired",
                                      expired->description().c_str(), app.c_str());
            // The answer is given on the main queue, so that the sender's completion does not hold
            // up the serial queue.
            platform::queue::Queue::main()->async([expired] { expired->completionHandler()(kSVDSendErrorExpired, {}); });
        }
    });
    // A running app needs no launch. It has not become eligible yet, and its queue is sent when it
    // does.
    if (SVDIsApplicationRunning(app)) {
        platform::log::logDefault(SVDLogGeneral(),
                                  "Destination app %{public}s is available but not ready for command %{public}s -- "
                                  "Enqueueing command for later execution.",
                                  app.c_str(), command.description().c_str());
        return;
    }
    platform::log::logDefault(SVDLogGeneral(),
                              "Destination app %{public}s not available for command %{public}s, and command requested "
                              "a launch. Enqueueing command for later execution.",
                              app.c_str(), command.description().c_str());
    SVDLaunchApplication(app, [weak, app, command](int error, pid_t pid) {
        // The result is handled on the main queue, whichever thread the launch reports on.
        platform::queue::Queue::main()->async([weak, app, command, error, pid] {
            auto self = weak.lock();
            if (!self) return;
            // A successful launch does not answer or send the command. It stays queued until the
            // app becomes eligible or its time is up.
            if (error == 0) {
                platform::log::logDefault(
                    SVDLogGeneral(),
                    "Launch successful. Creating task assertion for %{public}s to ensure command handler registration "
                    "on launch.",
                    app.c_str());
                auto assertion = SVDTaskAssertion::initWithType(kSVDTaskAssertionTypeSendCommand, pid);
                if (assertion->isValid()) {
                    // The callback holds the assertion, so it lives for these 30 seconds and is
                    // then given up, whether or not the app has registered by then.
                    platform::queue::Queue::main()->after(std::chrono::seconds(30), [assertion] { assertion->invalidate(); });
                } else {
                    platform::log::logDefault(SVDLogGeneral(),
                                              "Task assertion %{public}s for post-launch setup is invalid.",
                                              assertion->description().c_str());
                }
                return;
            }
            platform::log::logDefault(SVDLogGeneral(), "Failed to launch application %{public}s. Clearing queued commands.",
                                      app.c_str());
            // Whether the sender chose the app. If it did, the failure is reported; if the app was
            // only a default, the system media app is tried instead.
            const bool named = nonEmpty(command.destinationAppDisplayID()).has_value();
            // This command is answered below; the others that waited with it get the failure.
            SVDSyncOnQueue(self->serialQueue_, [&] {
                auto it = self->commandQueuesForDisplayIDs_.find(app);
                if (it == self->commandQueuesForDisplayIDs_.end()) return;
                auto& list = it->second;
                std::erase_if(list, [&](const Queued& q) { return q.command.dateCreated() == command.dateCreated() &&
                                                                   q.command.commandType() == command.commandType(); });
            });
            // Has to come after the entry above is taken out. Handlers answer only once, so
            // clearing the queue with this command still in it would use up its answer before the
            // system media app is tried.
            self->clearQueuedCommandsForApplication(app, kSVDSendErrorLaunchFailed);
            // The second attempt names its app, so if that launch fails too, `named` is true and
            // the command ends with an error instead of going round again.
            if (!named && app != kSVSonivoLocalDeviceSystemMediaApplication) {
                SVDMutableRemoteControlCommand instead(command);
                instead.setDestinationAppDisplayID(kSVSonivoLocalDeviceSystemMediaApplication);
                platform::log::logDefault(SVDLogGeneral(), "Failed to launch application %{public}s instead launching %{public}s",
                                          app.c_str(), kSVSonivoLocalDeviceSystemMediaApplication);
                self->sendLocalCommand(instead, command.completionHandler());
                return;
            }
            command.completionHandler()(kSVDSendErrorLaunchFailed, {});
        });
    });
}

// Answers all commands that wait for an app with the given error. The list is taken out in one
// step on the queue and the handlers run afterwards, so a handler that queues a new command does
// not disturb the list being walked.
void SVDRemoteControlServer::clearQueuedCommandsForApplication(const std::string& app, uint64_t sendError) {
    std::vector<Queued> removed;
    SVDSyncOnQueue(serialQueue_, [&] {
        auto it = commandQueuesForDisplayIDs_.find(app);
        if (it == commandQueuesForDisplayIDs_.end()) return;
        removed = std::move(it->second);
        commandQueuesForDisplayIDs_.erase(it);
    });
    for (const auto& q : removed) q.command.completionHandler()(sendError, {});
}

// Takes over all that waits for a client's app, in the order it was queued. From here on the
// expiry timers find nothing, and the age check in sendQueuedCommands() takes their place. Queues
// are keyed by app identifier, so a client without one has none.
void SVDRemoteControlServer::sendQueuedCommandsForDestinationClient(const std::shared_ptr<SVDSonivoClient>& client) {
    const auto bundle = client->bundleIdentifier();
    if (!bundle) return;
    std::vector<SVDRemoteControlCommand> commands;
    SVDSyncOnQueue(serialQueue_, [&] {
        auto it = commandQueuesForDisplayIDs_.find(*bundle);
        if (it == commandQueuesForDisplayIDs_.end()) return;
        for (auto& q : it->second) commands.push_back(std::move(q.command));
        commandQueuesForDisplayIDs_.erase(it);
    });
    if (!commands.empty()) sendQueuedCommands(std::move(commands), client, true);
}

// Sends commands in order. With `retry` set, the first play command hands itself and all that
// follows to sendQueuedPlayCommand(): from the list pause, play, next, the pause is delivered
// here, while play and next go there together.
void SVDRemoteControlServer::sendQueuedCommands(std::vector<SVDRemoteControlCommand> commands,
                                                const std::shared_ptr<SVDSonivoClient>& client, bool retry) {
    const double lifetime = std::chrono::duration<double>(queuedCommandLifetimeForTesting()).count();
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto& command = commands[i];
        SVDTrace(0x2BA50050);
        // Age counts from the command's creation, the expiry timer from its queuing. With the 120
        // s lifetime, a command created 50 s before it was queued is too old after 70 s of
        // waiting, though its timer would still have 50 s to run. A command without a date counts
        // as new.
        const double age = command.dateCreated()
                               ? platform::Date::now().secondsSinceReference - command.dateCreated()->secondsSinceReference
                               : 0;
        if (age >= lifetime) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "Skipping previously queued command %{public}s because it timed out (enqueued for "
                                      "%f seconds)",
                                      command.description().c_str(), age);
            if (command.completionHandler()) command.completionHandler()(kSVDSendErrorExpired, {});
            continue;
        }
        // Only a plain play is repeated. A toggle is delivered once like the rest, since sending
        // it again could stop what it started.
        if (command.commandType() == kSVCommandPlay && retry) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "Attempting to send previously queued play command %{public}s to client %{public}s.",
                                      command.description().c_str(), client->description().c_str());
            sendQueuedPlayCommand(std::vector<SVDRemoteControlCommand>(commands.begin() + static_cast<long>(i), commands.end()),
                                  client);
            return;
        }
        platform::log::logDefault(SVDLogGeneral(), "Sending previously queued command %{public}s to client %{public}s.",
                                  command.description().c_str(), client->description().c_str());
        deliver(command, client, command.completionHandler());
    }
}

// Expects the play command at the front of `remaining`. Each tick first looks whether something
// plays, then sends or gives up. With the default interval the attempts fall at about 0, 2, 4, 6
// and 8 s, and the tick at about 10 s ends it.
void SVDRemoteControlServer::sendQueuedPlayCommand(std::vector<SVDRemoteControlCommand> remaining,
                                                   const std::shared_ptr<SVDSonivoClient>& client) {
    // The play command is sent again until its app plays, at most five times; what waited
    // behind it follows only once the app plays.
    struct Attempt {
        // The play command, followed by what is held back until it takes effect.
        std::vector<SVDRemoteControlCommand> remaining;
        std::shared_ptr<SVDSonivoClient> client;
        long attempts = 0;
        bool finished = false;
    };
    auto attempt = std::make_shared<Attempt>(Attempt{std::move(remaining), client});
    std::weak_ptr<SVDRemoteControlServer> weak = weak_from_this();
    // The function sits behind a shared pointer so that it can schedule itself again, and so that
    // ending the attempts can clear it; that is why callers test it before the call.
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [weak, attempt, tick] {
        auto self = weak.lock();
        if (!self || attempt->finished) return;
        auto root = SVDSonivoServer::server();
        if (root->nowPlayingServer()->localActivePlayerIsPlaying()) {
            attempt->finished = true;
            // Playback may have been started by another app. The commands held back were meant for
            // this client, so they follow only if it is the one playing now.
            if (root->localNowPlayingClient() == attempt->client) {
                platform::log::logDefault(SVDLogGeneral(),
                                          "Playback state changed after play command: sending previously queued commands");
                // Passing false keeps a play command in the list from starting a new round of
                // attempts; it is delivered like any other.
                self->sendQueuedCommands(attempt->remaining, attempt->client, false);
            } else {
                platform::log::logDefault(SVDLogGeneral(),
                                          "A different app started playing. Cancelled timer to send queued play command "
                                          "to %{public}s",
                                          attempt->client->description().c_str());
                for (size_t i = 1; i < attempt->remaining.size(); ++i)
                    attempt->remaining[i].completionHandler()(kSVDSendErrorExpired, {});
            }
            *tick = nullptr;
            return;
        }
        if (attempt->attempts < 5) {
            ++attempt->attempts;
            platform::log::logDefault(SVDLogGeneral(), "Attempt #%ld to send previously queued command to client %{public}s",
                                      attempt->attempts, attempt->client->description().c_str());
            // Each attempt uses the same handler. The first delivery that is answered or times out
            // settles the play command, and later results are ignored by the handler's flag.
            const auto& play = attempt->remaining.front();
            self->deliver(play, attempt->client, play.completionHandler());
            platform::queue::Queue::main()->after(queuedPlayRetryIntervalForTesting(), [tick] {
                if (*tick) (*tick)();
            });
            return;
        }
        attempt->finished = true;
        platform::log::logDefault(SVDLogGeneral(), "Sending queued command has timed out after %ld attempts.",
                                  attempt->attempts);
        // Starts at 1 because the play command at the front gets its answer from the deliveries
        // already made; only those behind it were not sent.
        for (size_t i = 1; i < attempt->remaining.size(); ++i)
            attempt->remaining[i].completionHandler()(kSVDSendErrorExpired, {});
        *tick = nullptr;
    };
    // The first tick goes through the main queue like the later ones. Attempt has no lock and
    // relies on this.
    platform::queue::Queue::main()->async([tick] {
        if (*tick) (*tick)();
    });
}

// ---- broadcast ------------------------------------------------------------------------------

void SVDRemoteControlServer::broadcastRemoteControlCommand(const SVDRemoteControlCommand& command,
                                                           BroadcastCompletion completion) {
    // Sends a command to all eligible clients if its origin is local. If none is eligible it takes
    // the ordinary local route, which may launch an app, and any other origin takes the external
    // route.
    auto root = SVDSonivoServer::server();
    // The one route of a command without eligible clients reports as a one-element list.
    auto single = [completion](std::shared_ptr<SVDSonivoClient> client) -> Completion {
        // deliver() and the other senders test the completion before calling it, so an absent one
        // is passed on as null instead of being wrapped in a function that would call it.
        if (!completion) return nullptr;
        return [completion, client](uint64_t error, std::vector<uint8_t> statuses) {
            // The list has one element even if the command failed. Without a known client, the
            // process and bundle fields keep their defaults.
            SVBroadcastCommandResponse response;
            if (client) {
                response.processIdentifier = client->pid();
                response.bundleIdentifier = client->bundleIdentifier().value_or("");
            }
            if (!statuses.empty()) response.statuses = std::move(statuses);
            completion(error, {response});
        };
    };
    const auto origin = command.playerPath().origin;
    if (origin && origin->isLocal()) {
        auto clients = remoteControlClients();
        if (!clients.empty()) {
            sendRemoteControlCommand(command, clients, std::move(completion));
            return;
        }
        // The client given here only fills in the response; sendLocalCommand() makes its own
        // choice of destination.
        sendLocalCommand(command, single(root->clientForBundleIdentifier(kSVSonivoLocalDeviceSystemMediaApplication)));
        return;
    }
    sendExternalCommand(command, single(root->clientWithRegisteredCustomOrigin(origin)));
}

void SVDRemoteControlServer::sendRemoteControlCommand(const SVDRemoteControlCommand& command,
                                                      const std::vector<std::shared_ptr<SVDSonivoClient>>& clients,
                                                      BroadcastCompletion completion) {
    // Checked once for the whole broadcast. An ignored command reaches no client and is answered
    // with an empty list.
    if (shouldIgnoreCommand(command)) {
        platform::log::logDefault(SVDLogGeneral(), "Command ignored because of device state: %{public}s",
                                  command.description().c_str());
        if (completion) completion(kSVDSendErrorIgnored, {});
        return;
    }
    // Ends once: when every client answered, or at the wait's end with the answers so far.
    struct State {
        std::mutex lock;
        uint64_t sendError = kSVDSendErrorNone;
        bool finished = false;
        size_t remaining = 0;
        std::vector<SVBroadcastCommandResponse> responses;
        BroadcastCompletion completion;
        // Takes the completion and the results under the lock but calls the completion after
        // releasing it, so a slow completion does not block clients that still answer.
        void finish() {
            BroadcastCompletion c;
            uint64_t error;
            std::vector<SVBroadcastCommandResponse> list;
            {
                std::lock_guard<std::mutex> g(lock);
                if (finished) return;
                finished = true;
                c = std::move(completion);
                error = sendError;
                list = responses;
            }
            if (c) c(error, std::move(list));
        }
    };
    auto state = std::make_shared<State>();
    // Set to the full count before the first command goes out. Counting up inside the loop could
    // reach zero, and end the broadcast, when the first client answers before the second is sent
    // to.
    state->remaining = clients.size();
    state->completion = std::move(completion);
    for (const auto& client : clients) {
        platform::log::logDefault(SVDLogGeneral(), "Broadcasting command to client: <%s>",
                                  client->bundleIdentifier().value_or("(null)").c_str());
        const pid_t pid = client->pid();
        const std::string bundle = client->bundleIdentifier().value_or("");
        deliver(command, client, [state, pid, bundle](uint64_t error, std::vector<uint8_t> statuses) {
            bool all = false;
            {
                std::lock_guard<std::mutex> g(state->lock);
                // An error stays once it is set: a later success does not clear it, and a later
                // error replaces it.
                if (error != kSVDSendErrorNone) state->sendError = error;
                if (!state->finished) {
                    SVBroadcastCommandResponse response{pid, bundle, std::nullopt};
                    if (!statuses.empty()) response.statuses = std::move(statuses);
                    state->responses.push_back(std::move(response));
                }
                // Counts down even after the broadcast has finished. deliver() calls back once per
                // client, so zero is reached by the last of them.
                all = --state->remaining == 0;
            }
            // Called outside the block above, because finish() takes the same mutex, which can't
            // be locked twice by one thread.
            if (all) state->finish();
        });
    }
    // With no clients no answer would ever arrive, so the broadcast ends here instead of waiting
    // for the time-out.
    if (clients.empty()) {
        state->finish();
        return;
    }
    const double wait = SVUserSettings::currentSettings().broadcastCommandWaitDuration();
    // The setting is in seconds: 1.5 becomes 1500 ms, and a negative value becomes 0. Clients that
    // have not answered by then are simply absent from the list, and the error remains whatever
    // the answers so far made it.
    platform::queue::Queue::main()->after(
        std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, wait) * 1000)), [state, wait] {
            {
                // This check only keeps the log lines below from appearing after a normal end.
                // finish() tests the flag again itself, since the last answer may arrive in
                // between.
                std::lock_guard<std::mutex> g(state->lock);
                if (state->finished) return;
            }
            platform::log::logDefault(SVDLogGeneral(), "Broadcast command timedout after %lf seconds", wait);
            platform::log::logError(SVDLogGeneral(), "Broadcast command timed out");
            state->finish();
        });
}

// ---- messages -------------------------------------------------------------------------------

void SVDRemoteControlServer::installHandlers() {
    // The handlers that need the server hold it weakly, so they don't keep it alive; a message
    // that arrives after it is gone is dropped without a reply from here.
    std::weak_ptr<SVDRemoteControlServer> weak = weak_from_this();
    handlers_.add(
        0xf00001, SVDTavelAccess::open(), [weak](const Object& m, const std::shared_ptr<SVDSonivoClient>& c) {
            auto self = weak.lock();
            if (!self) return;
            SVDTrace(0x2BA5002C);
            const auto command = commandFromMessage(m, c);
            platform::log::logDefault(SVDLogGeneral(), "Received command from client %{public}s: %{public}s",
                                      c->displayName().c_str(), command.description().c_str());
            // The reply is sent when the command is answered, which can be long after this handler
            // returns, so the message is captured to reply to.
            self->sendRemoteControlCommand(command, [m](uint64_t error, std::vector<uint8_t> statuses) {
                SVDTrace(0x2BA50030);
                SVDTavelSendReplyWithBlock(m, [&](Object& reply) {
                    reply.set("SVTAVEL_COMMAND_SEND_ERROR_KEY", Object::uint64(error));
                    // The statuses key is left out when there are none, so a receiver must be
                    // ready for a reply that holds just the error.
                    if (!statuses.empty()) reply.set(kSVTavelCommandStatusesDataKey, Object::data(statuses));
                });
            });
        });
    handlers_.add(
        0xf00002, SVDTavelAccess::open(), [](const Object& m, const std::shared_ptr<SVDSonivoClient>&) {
            auto r = SVDSonivoServer::server()->nowPlayingServer()->queryExistingPlayerPathForTavelMessage(m);
            const auto data = r.playerClient ? r.playerClient->supportedRemoteControlCommandsData()
                                             : std::vector<uint8_t>{};
            SVDTavelSendReplyWithBlock(m, [&](Object& reply) {
                // A player without commands gives an empty data value, while an unknown player
                // gives no data key at all; the error code is set in both cases.
                if (r.playerClient) reply.set("SVTAVEL_SUPPORTED_COMMANDS_DATA_KEY", Object::data(data));
                reply.set(kSVTavelErrorCodeKey, Object::uint64(r.error));
            });
        });
    handlers_.add(
        0xf00003, SVDTavelAccess::open(), [](const Object& m, const std::shared_ptr<SVDSonivoClient>& c) {
            auto nowPlaying = SVDSonivoServer::server()->nowPlayingServer();
            auto r = nowPlaying->queryPlayerPathForTavelMessage(m, c);
            // On a custom origin only the registering connection publishes.
            if (r.playerPath.origin && !r.playerPath.origin->isLocal() &&
                !c->hasRegisteredCustomOrigin(*r.playerPath.origin) &&
                !c->hasEntitlement(kSVDEntitlementNowPlayingControl))
                return void(SVDTavelSendReplyWithErrorCode(m, kSVErrorCodeNotEntitled));
            const auto* data = m.getData("SVTAVEL_SUPPORTED_COMMANDS_DATA_KEY");
            if (r.nowPlayingClient && r.playerClient) {
                platform::log::logDefault(SVDLogGeneral(), "Setting supported commands for %{public}s",
                                          c->bundleIdentifier().value_or("").c_str());
                // A message without the data key stores an empty list, which clears what the
                // player had published before.
                r.playerClient->setSupportedRemoteControlCommandsData(data ? *data : std::vector<uint8_t>{});
            } else {
                platform::log::logError(
                    SVDLogGeneral(),
                    "ERROR: now playing client could not be found for setting supported commands");
            }
            SVDTavelSendReplyWithErrorCode(m, r.error);
        });
    handlers_.add(
        0xf00004, SVDTavelAccess::open(), [weak](const Object& m, const std::shared_ptr<SVDSonivoClient>& c) {
            auto self = weak.lock();
            if (!self) return;
            const auto command = commandFromMessage(m, c);
            platform::log::logDefault(SVDLogGeneral(), "Received broadcast command from client %{public}s: %{public}s",
                                      c->displayName().c_str(), command.description().c_str());
            self->broadcastRemoteControlCommand(
                command, [m](uint64_t error, std::vector<SVBroadcastCommandResponse> responses) {
                    SVDTavelSendReplyWithBlock(m, [&](Object& reply) {
                        reply.set("SVTAVEL_COMMAND_SEND_ERROR_KEY", Object::uint64(error));
                        // As with a single command, the key is left out when there is nothing to
                        // report, for instance when the command was ignored.
                        if (!responses.empty())
                            reply.set(kSVTavelCommandStatusesDataKey,
                                      Object::data(SVBroadcastCommandResponsesExternalRepresentation(responses)));
                    });
                });
        });
}

// Writes the queues and contexts as text. Each of the two is a snapshot taken on the serial queue,
// but at separate moments, so they need not match exactly.
void SVDRemoteControlServer::collectDiagnostic(SVDDiagnostic& diagnostic) {
    std::string enqueued = "{";
    // The opening brace is one character, so a size above 1 means an app is already listed and a
    // comma is due. Two apps give, for example, "{com.a = 2, com.b = 1}", and empty queues give
    // "{}".
    for (const auto& [app, count] : enqueuedCommandCounts())
        enqueued += (enqueued.size() > 1 ? ", " : "") + app + " = " + std::to_string(count);
    diagnostic.enqueuedCommands = enqueued + "}";
    diagnostic.remoteControlContexts.clear();
    for (const auto& [id, context] : remoteControlContexts())
        diagnostic.remoteControlContexts.push_back("<SVDRemoteControlContext " + id + " app=" +
                                                   context.originatingAppDisplayID().value_or("(none)") + " commands=" +
                                                   std::to_string(context.routedCommands().size()) + ">");
}
