/*
 * Keeps the now-playing clients of one origin and decides which of them is active: the override
 * first, then the application activity, then the client set explicitly, then the one inferred from
 * the data source. Work on this state goes through the origin's serial queue, and public methods
 * call one another from inside it, so SVDSyncOnQueue has to cope with nested use. Changes to the
 * choice sit between _onQueue_pushState and _onQueue_popState, and the delegate hears of a new
 * active client only when the outermost pop finds a difference. The data source calls back here
 * when the system's playing app changes.
 */
#include "media/core/SVDNowPlayingOriginClient.h"

#include <algorithm>
#include <cstdio>

#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoClient.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDUtilities.h"

namespace {

// Builds a look-up key. A pid of 0 or an empty display ID marks that half as unknown, which is how
// SVDClientRecordsMatch reads it.
SVNowPlayingClientRecord recordFor(pid_t pid, const std::string& displayID) {
    SVNowPlayingClientRecord record;
    record.processIdentifier = pid;
    record.bundleIdentifier = displayID;
    return record;
}

}  // namespace

// Two known pids settle the matter alone: 310 and 311 differ even with the same bundle identifier.
// If either pid is 0 the bundle identifiers decide, so 0 matches 310 when both name the same app.
// Two records with no pid and no identifier do not match. The relation is not transitive, so don't
// use it as a key for grouping or sorting.
bool SVDClientRecordsMatch(const SVNowPlayingClientRecord& a, const SVNowPlayingClientRecord& b) {
    if (a.processIdentifier != 0 && b.processIdentifier != 0)
        return a.processIdentifier == b.processIdentifier;
    return !a.bundleIdentifier.empty() && a.bundleIdentifier == b.bundleIdentifier;
}

// The object must be owned by a shared_ptr, since setActivity and setNowPlayingDataSource hand out
// weak pointers to it.
std::shared_ptr<SVDNowPlayingOriginClient> SVDNowPlayingOriginClient::initWithOrigin(const SVOrigin& origin) {
    return std::shared_ptr<SVDNowPlayingOriginClient>(new SVDNowPlayingOriginClient(origin));
}

SVDNowPlayingOriginClient::SVDNowPlayingOriginClient(const SVOrigin& origin)
    : origin_(origin),
      serialQueue_(platform::queue::Queue::createSerial("com.zelko.sonivo.SVDNowPlayingOriginClient")) {
    playerPath_.origin = origin;
}

// Reaches only clients made afterwards, because each takes its delegates when it is created. Call
// it before the first client is needed.
void SVDNowPlayingOriginClient::setTreeDelegates(
    std::weak_ptr<SVDNowPlayingClientDelegate> clientDelegate,
    std::weak_ptr<SVDNowPlayingPlayerClientDelegate> playerDelegate) {
    SVDSyncOnQueue(serialQueue_, [&] {
        clientDelegate_ = std::move(clientDelegate);
        playerDelegate_ = std::move(playerDelegate);
    });
}

int32_t SVDNowPlayingOriginClient::volumeControlCapabilities() {
    return SVDSyncOnQueue(serialQueue_, [&] { return volumeControlCapabilities_; });
}

void SVDNowPlayingOriginClient::setVolumeControlCapabilities(int32_t capabilities) {
    SVDSyncOnQueue(serialQueue_, [&] {
        // Setting the same value again is silent, so the delegate is called for real changes only.
        if (capabilities == volumeControlCapabilities_) return;
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingOriginClient] Changing currentRouteHasVolumeControl from %{public}d to "
            "%{public}d for client %{public}s",
            volumeControlCapabilities_, capabilities, origin_.displayName.c_str());
        // Stored before the delegate is told, so a delegate that reads the property back gets the
        // new value.
        volumeControlCapabilities_ = capabilities;
        if (auto delegate = delegate_.lock())
            delegate->currentRouteVolumeControlCapabilitiesDidChange(*this, capabilities);
    });
}

void SVDNowPlayingOriginClient::flipVolumeControlCapabilityFlag(int32_t flags, bool enable) {
    SVDSyncOnQueue(serialQueue_, [&] {
        // Reading and writing happen in one visit to the queue, so two flips can't lose each
        // other's bits. From 5, enabling 2 gives 7 and disabling 4 gives 1. A flip that alters
        // nothing ends at the setter's equality test.
        setVolumeControlCapabilities(enable ? (volumeControlCapabilities_ | flags)
                                            : (volumeControlCapabilities_ & ~flags));
    });
}

std::shared_ptr<SVDNowPlayingClient> SVDNowPlayingOriginClient::_onQueue_existing(
    const SVNowPlayingClientRecord& record) const {
    // The first match in order of registration wins, which matters when several processes share a
    // bundle identifier and the record has no pid.
    for (const auto& client : nowPlayingClients_)
        if (SVDClientRecordsMatch(client->client(), record)) return client;
    return nullptr;
}

std::shared_ptr<SVDNowPlayingClient> SVDNowPlayingOriginClient::_onQueue_nowPlayingClientForClient(
    const SVNowPlayingClientRecord& record) {
    // Makes a client only when no existing one matches, so repeated calls with a usable pid or
    // identifier return the same object.
    if (auto existing = _onQueue_existing(record)) return existing;
    SVPlayerPath path;
    path.origin = origin_;
    path.client = record;
    platform::log::logDefault(SVDLogGeneral(),
                              "[SVDNowPlayingOriginClient] Creating SVDNowPlayingClient for path %{public}s",
                              path.description().c_str());
    auto client = SVDNowPlayingClient::initWithPlayerPath(path, playerDelegate_);
    // Drains where this origin's queue does: a look-up through the tree does not change threads.
    client->serialQueue()->setTarget(serialQueue_);
    client->setDelegate(clientDelegate_.lock());
    // Must come before the delegate call and the reload below: both can lead back to a look-up,
    // which would not find the client and would make a second one.
    nowPlayingClients_.push_back(client);
    if (auto delegate = delegate_.lock()) delegate->clientDidRegister(*this, client, client->playerPath());
    // The data source may already have named this app while it had no client, which left the
    // inferred client empty. Asking again now lets the new client take that place.
    _reloadNowPlayingClientFromDataSource(nowPlayingDataSource_);
    // No player given means the default one, so a new client starts out with a player.
    client->playerClientForPlayer(std::nullopt);
    return client;
}

std::shared_ptr<SVDNowPlayingClient> SVDNowPlayingOriginClient::nowPlayingClientForClient(
    const std::optional<SVNowPlayingClientRecord>& record) {
    // No record means no client, and nothing is created.
    if (!record) return nullptr;
    return SVDSyncOnQueue(serialQueue_, [&] { return _onQueue_nowPlayingClientForClient(*record); });
}

std::shared_ptr<SVDNowPlayingClient> SVDNowPlayingOriginClient::existingNowPlayingClientForClient(
    const SVNowPlayingClientRecord& record) {
    return SVDSyncOnQueue(serialQueue_, [&] { return _onQueue_existing(record); });
}

std::shared_ptr<SVDNowPlayingClient> SVDNowPlayingOriginClient::existingNowPlayingClientForPid(pid_t pid) {
    // With an empty display ID only the pid can match, so a pid of 0 finds nothing.
    return existingNowPlayingClientForClient(recordFor(pid, ""));
}

std::shared_ptr<SVDNowPlayingClient> SVDNowPlayingOriginClient::existingNowPlayingClientForDisplayID(
    const std::string& displayID) {
    // The pid of 0 forces a comparison by bundle identifier. If two processes of one app are
    // registered, the one registered first is returned.
    return existingNowPlayingClientForClient(recordFor(0, displayID));
}

std::shared_ptr<SVDNowPlayingClient> SVDNowPlayingOriginClient::existingNowPlayingClientForPlayerPath(
    const SVPlayerPath& path) {
    if (!path.client) return nullptr;
    return existingNowPlayingClientForClient(*path.client);
}

// The first source that is set wins. The override and the activity name an app rather than hold
// its client, so asking for the active client can create and register one. A caller in the middle
// of a loop over nowPlayingClients_ must not call this, since the list may grow.
std::shared_ptr<SVDNowPlayingClient> SVDNowPlayingOriginClient::_onQueue_activeNowPlayingClient() {
    if (overrideClient_) return _onQueue_nowPlayingClientForClient(recordFor(overrideClient_->pid(), ""));
    if (activity_)
        return _onQueue_nowPlayingClientForClient(recordFor(0, activity_->primaryApplicationDisplayID));
    if (nowPlayingClient_) return nowPlayingClient_;
    return inferredNowPlayingClient_;
}

std::shared_ptr<SVDNowPlayingClient> SVDNowPlayingOriginClient::activeNowPlayingClient() {
    return SVDSyncOnQueue(serialQueue_, [&] { return _onQueue_activeNowPlayingClient(); });
}

std::vector<std::shared_ptr<SVDNowPlayingClient>> SVDNowPlayingOriginClient::nowPlayingClients() {
    return SVDSyncOnQueue(serialQueue_, [&] {
        std::vector<std::shared_ptr<SVDNowPlayingClient>> clients;
        auto add = [&](const std::shared_ptr<SVDNowPlayingClient>& c) {
            if (c && std::find(clients.begin(), clients.end(), c) == clients.end()) clients.push_back(c);
        };
        // The order is part of the result: the active client, the system media app if it has a
        // client, then the rest by registration. The helper drops nulls and repeats, so a client
        // that fits several places appears once, at the earliest. The active client is worked out
        // before the loop starts because doing so may add to the list.
        add(_onQueue_activeNowPlayingClient());
        add(_onQueue_existing(recordFor(0, SVDSonivoServer::kSystemMediaApplicationBundleIdentifier)));
        for (const auto& c : nowPlayingClients_) add(c);
        return clients;
    });
}

bool SVDNowPlayingOriginClient::_onQueue_anyAppIsPlaying() {
    // Once a data source is set its answer is final, and the clients' own playing states are not
    // looked at.
    if (nowPlayingDataSource_) return nowPlayingDataSource_->anyApplicationIsPlaying();
    for (const auto& c : nowPlayingClients_)
        if (c->anyPlayerIsPlaying()) return true;
    return false;
}

bool SVDNowPlayingOriginClient::anyAppIsPlaying() {
    return SVDSyncOnQueue(serialQueue_, [&] { return _onQueue_anyAppIsPlaying(); });
}

void SVDNowPlayingOriginClient::setNowPlayingClient(const std::shared_ptr<SVDNowPlayingClient>& client) {
    SVDSyncOnQueue(serialQueue_, [&] {
        if (client == nowPlayingClient_) return;
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingOriginClient] Setting client %{public}s (pid = %d) as now playing client.",
            client ? client->displayID().c_str() : "(null)", client ? client->pid() : 0);
        // The bracket compares active clients, not this field. With an override in place the
        // active client stays the same, and the delegate is not told.
        _onQueue_pushState();
        nowPlayingClient_ = client;
        _onQueue_popState();
    });
}

void SVDNowPlayingOriginClient::setInferredNowPlayingClient(
    const std::shared_ptr<SVDNowPlayingClient>& client) {
    SVDSyncOnQueue(serialQueue_, [&] {
        if (client == inferredNowPlayingClient_) return;
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingOriginClient] Setting client %{public}s (pid = %d) as inferred now "
            "playing client.",
            client ? client->displayID().c_str() : "(null)", client ? client->pid() : 0);
        _onQueue_pushState();
        inferredNowPlayingClient_ = client;
        _onQueue_popState();
    });
}

void SVDNowPlayingOriginClient::setOverrideClient(const std::shared_ptr<SVDSonivoClient>& client) {
    SVDSyncOnQueue(serialQueue_, [&] {
        if (client == overrideClient_) return;
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingOriginClient] Setting client %{public}s (pid = %d) as now playing "
            "application override.",
            client ? client->processName().c_str() : "(null)", client ? client->pid() : 0);
        // The old active client is saved before the override changes, since the override comes
        // first in the choice. Passing null removes it and lets the next source decide.
        _onQueue_pushState();
        overrideClient_ = client;
        _onQueue_popState();
    });
}

void SVDNowPlayingOriginClient::setActivity(const std::optional<SVApplicationActivity>& activity,
                                            std::function<void()> applied) {
    // An activity equal to the current one is not applied again, but the callback still runs, so a
    // caller waiting for it isn't left hanging.
    const bool same = SVDSyncOnQueue(serialQueue_, [&] { return activity == activity_; });
    if (same) {
        if (applied) applied();
        return;
    }
    // The wait for the app may be long. A weak pointer keeps it from extending this object's life,
    // and the callback runs even if the object has gone by then.
    std::weak_ptr<SVDNowPlayingOriginClient> weak = weak_from_this();
    auto apply = [weak, activity, applied] {
        if (auto self = weak.lock())
            SVDSyncOnQueue(self->serialQueue_, [&] { self->_onQueue_setActivity(activity); });
        if (applied) applied();
    };
    // Choosing the activity creates a client for its app, so the change waits until that app runs.
    // Clearing the activity, or giving one with no display ID, needs no wait.
    if (activity && !activity->primaryApplicationDisplayID.empty())
        SVDWaitForApplicationToRun(activity->primaryApplicationDisplayID, apply);
    else
        apply();
}

void SVDNowPlayingOriginClient::_onQueue_setActivity(const std::optional<SVApplicationActivity>& activity) {
    _onQueue_pushState();
    platform::log::logDefault(SVDLogGeneral(),
                              "[SVDNowPlayingOriginClient] Setting application activity %{public}s",
                              activity ? activity->identifier.c_str() : "(null)");
    activity_ = activity;
    _onQueue_popState();
}

void SVDNowPlayingOriginClient::setNowPlayingDisplayID(const std::string& displayID) {
    SVDSyncOnQueue(serialQueue_, [&] {
        // Creates the client if the app has none, unlike a reload from the data source, which only
        // looks for an existing one.
        setInferredNowPlayingClient(_onQueue_nowPlayingClientForClient(recordFor(0, displayID)));
    });
}

void SVDNowPlayingOriginClient::removeNowPlayingClientForClient(const SVNowPlayingClientRecord& record) {
    SVDSyncOnQueue(serialQueue_, [&] {
        auto client = _onQueue_existing(record);
        // Leaves before the push, so the depth stays balanced when there is nothing to remove.
        if (!client) return;
        platform::log::logDefault(SVDLogGeneral(),
                                  "[SVDNowPlayingOriginClient] Removing now playing client %{public}s",
                                  client->description().c_str());
        // Opened before any role is cleared, so the pop can still compare with the client that was
        // active. The roles must be empty by then: an override or activity left behind would make
        // the pop create a client for the same app again.
        _onQueue_pushState();
        // The override is another kind of object, so it can't be compared by pointer as the next
        // two roles are; the pid links the two.
        if ((overrideClient_ ? overrideClient_->pid() : 0) == client->pid()) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "[SVDNowPlayingOriginClient] Removing now playing override client");
            overrideClient_.reset();
        }
        if (client == nowPlayingClient_) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "[SVDNowPlayingOriginClient] Removing now playing client");
            nowPlayingClient_.reset();
        }
        if (client == inferredNowPlayingClient_) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "[SVDNowPlayingOriginClient] Removing inferred now playing client");
            inferredNowPlayingClient_.reset();
        }
        // The activity knows its app just by display ID, so that is what is compared.
        if (activity_ && activity_->primaryApplicationDisplayID == client->displayID()) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "[SVDNowPlayingOriginClient] Removing activity now playing client");
            activity_.reset();
        }
        // playerClients() returns its own vector, so removing players from the client does not
        // disturb this loop.
        for (const auto& player : client->playerClients())
            client->removePlayerClientForPlayer(player->player());
        // Told after the players are removed but while the client is still in the list, so a
        // delegate can still look it up.
        if (auto delegate = delegate_.lock())
            delegate->clientDidUnregister(*this, client, client->playerPath());
        // Erased before the pop, so the scan for a playing app no longer counts it. The local
        // pointer keeps the object alive to the end.
        std::erase(nowPlayingClients_, client);
        _onQueue_popState();
    });
}

void SVDNowPlayingOriginClient::setNowPlayingDataSource(
    const std::shared_ptr<SVDNowPlayingDataSource>& dataSource) {
    nowPlayingDataSource_ = dataSource;
    // Clearing the source stops here and leaves the inferred client as it was.
    if (!dataSource) return;
    dataSource->setDelegate(weak_from_this());
    std::weak_ptr<SVDNowPlayingOriginClient> weak = weak_from_this();
    platform::queue::Queue::main()->async([weak] {
        // Reads the member when the block runs, not when it is posted, so if the source is
        // replaced in between, the newer one is used.
        if (auto self = weak.lock()) self->_reloadNowPlayingClientFromDataSource(self->nowPlayingDataSource_);
    });
}

SVPlaybackState SVDNowPlayingOriginClient::stateFromDataSource(SVDNowPlayingDataSource& dataSource) {
    // An interruption takes precedence: a source reporting both interrupted and playing gives the
    // interrupted state.
    if (dataSource.nowPlayingApplicationIsInterrupted()) return kSVPlaybackStateInterrupted;
    return dataSource.nowPlayingApplicationIsPlaying() ? kSVPlaybackStatePlaying : kSVPlaybackStatePaused;
}

void SVDNowPlayingOriginClient::_reloadNowPlayingClientFromDataSource(
    const std::shared_ptr<SVDNowPlayingDataSource>& dataSource) {
    if (!dataSource) return;
    const pid_t pid = dataSource->nowPlayingApplicationPID();
    const std::string displayID = dataSource->nowPlayingApplicationDisplayID().value_or("");
    const SVPlaybackState state = stateFromDataSource(*dataSource);
    SVDSyncOnQueue(serialQueue_, [&] {
        const SVNowPlayingClientRecord record = recordFor(pid, displayID);
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingOriginClient] Reloaded now playing app from datasource: %{public}s (pid "
            "%d)",
            displayID.c_str(), pid);
        // Only looks up and never creates. An app without a client, or a source that names no app,
        // leaves the inferred client empty; creating the client later runs this reload again.
        auto client = (pid != 0 || !displayID.empty()) ? _onQueue_existing(record) : nullptr;
        setInferredNowPlayingClient(client);
        if (client)
            if (auto player = client->activePlayerClient()) player->setInferredPlaybackState(state);
    });
}

void SVDNowPlayingOriginClient::nowPlayingApplicationDidChange(SVDNowPlayingDataSource&) {
    _reloadNowPlayingClientFromDataSource(nowPlayingDataSource_);
}

void SVDNowPlayingOriginClient::nowPlayingApplicationPlaybackStateDidChange(
    SVDNowPlayingDataSource& dataSource) {
    const SVPlaybackState state = stateFromDataSource(dataSource);
    SVDSyncOnQueue(serialQueue_, [&] {
        // The source speaks for one app, so the players of the others are marked as paused first.
        // With three clients and the second one inferred, the first and third are paused, then the
        // second's active player gets the reported state.
        for (const auto& client : nowPlayingClients_) {
            if (client == inferredNowPlayingClient_) continue;
            for (const auto& player : client->playerClients())
                player->setInferredPlaybackState(kSVPlaybackStatePaused);
        }
        if (inferredNowPlayingClient_)
            if (auto player = inferredNowPlayingClient_->activePlayerClient())
                player->setInferredPlaybackState(state);
    });
}

void SVDNowPlayingOriginClient::anyApplicationPlaybackStateDidChange(SVDNowPlayingDataSource& dataSource) {
    const bool playing = dataSource.anyApplicationIsPlaying();
    SVDSyncOnQueue(serialQueue_, [&] {
        // Passed on without comparing it to the last value, so the delegate can hear the same
        // answer twice in a row. This is the reporting route while a data source is set, since the
        // pop then skips its own.
        if (auto delegate = delegate_.lock()) delegate->anyAppIsPlayingDidChange(*this, playing, origin_);
    });
}

void SVDNowPlayingOriginClient::_onQueue_pushState() {
    // The depth goes up before the snapshot is taken. Working out the active client may create one
    // and open brackets of its own, and these must see a depth above zero and leave the snapshot
    // alone.
    if (pushDepth_++ > 0) return;
    pushStateNowPlayingClient_ = _onQueue_activeNowPlayingClient();
    pushStateAnyAppIsPlaying_ = _onQueue_anyAppIsPlaying();
}

void SVDNowPlayingOriginClient::_onQueue_popState() {
    // A pop without a push is ignored. For two nested brackets the depth goes 1, 2, 1, 0, and only
    // the last step carries on to the comparison.
    if (pushDepth_ == 0 || --pushDepth_ > 0) return;
    // Working out the active client can make one; its own bracket is an inner one.
    ++pushDepth_;
    const auto active = _onQueue_activeNowPlayingClient();
    --pushDepth_;
    // Moved into locals before the delegate is called. The depth is already back at 0, so a
    // delegate that changes the origin opens a fresh outermost bracket, which would overwrite the
    // members.
    const auto saved = std::move(pushStateNowPlayingClient_);
    const bool savedPlaying = pushStateAnyAppIsPlaying_;
    pushStateNowPlayingClient_.reset();
    pushStateAnyAppIsPlaying_ = false;
    const auto delegate = delegate_.lock();
    // Compares objects, not identities: a client removed and made again for the same app counts as
    // a change.
    if (active != saved) {
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingOriginClient] ActiveNowPlayingClient changed from %{public}s to %{public}s",
            saved ? saved->displayID().c_str() : "(null)", active ? active->displayID().c_str() : "(null)");
        if (delegate) delegate->activeNowPlayingClientDidChange(*this, saved, active);
    }
    // With a data source, changes of this kind are reported by
    // anyApplicationPlaybackStateDidChange instead, so the delegate isn't told twice.
    if (!nowPlayingDataSource_) {
        const bool playing = _onQueue_anyAppIsPlaying();
        if (playing != savedPlaying && delegate) delegate->anyAppIsPlayingDidChange(*this, playing, origin_);
    }
}

// This getter and the three after it return one stored source of the choice as it stands, which
// need not be the one in force. Unlike activeNowPlayingClient, they create nothing.
std::optional<SVApplicationActivity> SVDNowPlayingOriginClient::activity() {
    return SVDSyncOnQueue(serialQueue_, [&] { return activity_; });
}
std::shared_ptr<SVDSonivoClient> SVDNowPlayingOriginClient::overrideClient() {
    return SVDSyncOnQueue(serialQueue_, [&] { return overrideClient_; });
}
std::shared_ptr<SVDNowPlayingClient> SVDNowPlayingOriginClient::inferredNowPlayingClient() {
    return SVDSyncOnQueue(serialQueue_, [&] { return inferredNowPlayingClient_; });
}
std::shared_ptr<SVDNowPlayingClient> SVDNowPlayingOriginClient::nowPlayingClient() {
    return SVDSyncOnQueue(serialQueue_, [&] { return nowPlayingClient_; });
}

std::string SVDNowPlayingOriginClient::description() {
    return SVDSyncOnQueue(serialQueue_, [&] {
        char text[256];
        std::snprintf(text, sizeof text, "<SVDNowPlayingOriginClient %p origin=%s %zu nowPlayingClient%s>",
                      static_cast<const void*>(this), origin_.displayName.c_str(), nowPlayingClients_.size(),
                      nowPlayingClients_.size() == 1 ? "" : "s");
        // Copies the text out before the local buffer ends with the lambda; anything over 255
        // characters has been cut off.
        return std::string(text);
    });
}
