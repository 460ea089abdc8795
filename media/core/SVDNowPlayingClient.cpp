/*
 * Models one now-playing application: its process, names, tint and visibility, plus the players
 * registered under it. State is guarded by one serial queue; public methods enter it, and the
 * _onQueue_ helpers assume they are already on it. Setters compare first and tell the delegate
 * only about real changes, and identity changes are also pushed into the players' paths. Changes
 * to the active player or the player list run between a push and a pop, which compare the state
 * before and after and report the difference. Delegate calls are made while on the queue, so a
 * slow delegate holds up other users of this client.
 */
#include "media/core/SVDNowPlayingClient.h"

#include <cstdio>

#include "media/core/SVDLog.h"
#include "media/core/SVDUtilities.h"
#include "platform/apps/Apps.h"

namespace {

std::string pathText(const std::shared_ptr<SVDNowPlayingPlayerClient>& player) {
    return player ? player->playerPath().description() : "(null)";
}

}  // namespace

// The order matters. The process ID comes first because the display ID may be derived from it, the
// display ID next because it is used to look up a missing process ID, and the display name last
// because its fallbacks use both.
std::shared_ptr<SVDNowPlayingClient> SVDNowPlayingClient::initWithPlayerPath(
    const SVPlayerPath& path, std::weak_ptr<SVDNowPlayingPlayerClientDelegate> playerDelegate) {
    auto client = std::shared_ptr<SVDNowPlayingClient>(new SVDNowPlayingClient(path));
    client->playerDelegate_ = std::move(playerDelegate);
    const SVNowPlayingClientRecord record = path.client.value_or(SVNowPlayingClientRecord{});
    client->pid_ = record.processIdentifier;
    // No delegate yet: these reach nobody.
    client->setVisibility(2);
    client->setTintColor(std::nullopt);
    // An empty string in the record becomes none, not "", because only none makes the setter look
    // for a fallback.
    client->setDisplayID(record.bundleIdentifier.empty() ? std::nullopt
                                                         : std::optional(record.bundleIdentifier));
    // The record named no process, so the process ID is looked up from the display ID that was
    // just settled.
    if (client->pid_ == 0) {
        const std::string displayID = client->displayID();
        // The process table answers at once, so creation never waits on an app.
        if (!displayID.empty()) {
            const pid_t pid = SVDProcessIDForApplication(displayID);
            client->serialQueue_->sync([&] {
                client->pid_ = pid;
                platform::log::logDefault(SVDLogGeneral(),
                                          "[SVDNowPlayingClient] Setting pid for %{public}s to %d",
                                          displayID.c_str(), pid);
            });
        } else {
            platform::log::logError(
                SVDLogGeneral(),
                "[SVDNowPlayingClient] Creating a nowPlayingClient without a pid or displayID: "
                "Undefined Behavior");
        }
    }
    client->setDisplayName(record.displayName.empty() ? std::nullopt : std::optional(record.displayName));
    return client;
}

SVDNowPlayingClient::SVDNowPlayingClient(const SVPlayerPath& path)
    : playerPath_(path),
      serialQueue_(platform::queue::Queue::createSerial("com.zelko.sonivo.SVDNowPlayingClient")) {}

std::string SVDNowPlayingClient::displayID() {
    return SVDSyncOnQueue(serialQueue_, [&] { return displayID_; });
}

std::string SVDNowPlayingClient::displayName() {
    return SVDSyncOnQueue(serialQueue_, [&] { return displayName_; });
}

std::string SVDNowPlayingClient::parentDisplayID() {
    return SVDSyncOnQueue(serialQueue_, [&] { return parentDisplayID_; });
}

// None and an empty string differ here. None on a local origin asks for a fallback, first the
// process's bundle identifier and then its process name; an explicit "" is stored as it is. For an
// origin that is not local, the process ID belongs to another device, so no local lookup is made.
void SVDNowPlayingClient::setDisplayID(const std::optional<std::string>& value) {
    SVDSyncOnQueue(serialQueue_, [&] {
        std::string id = value.value_or("");
        if (!value && playerPath_.origin && playerPath_.origin->isLocal()) {
            id = platform::apps::bundleIdentifierForProcess(pid_);
            if (id.empty()) id = platform::apps::processName(pid_);
        }
        if (id == displayID_) return;
        // The first assignment is not logged, only the replacement of an ID already set.
        if (!displayID_.empty())
            platform::log::logDefault(
                SVDLogGeneral(),
                "[SVDNowPlayingClient] Changing now playing display ID from %{public}s to "
                "%{public}s for client %{public}s",
                displayID_.c_str(), id.c_str(), _onQueue_playerPath().description().c_str());
        displayID_ = id;
        // Players get the new path before the delegate is told, so a delegate that looks at them
        // finds the new ID.
        _onQueue_updatePlayerPaths();
        if (auto delegate = delegate_.lock())
            delegate->displayIDDidChange(*this, displayID_, _onQueue_playerPath());
    });
}

void SVDNowPlayingClient::setDisplayName(const std::optional<std::string>& value) {
    SVDSyncOnQueue(serialQueue_, [&] {
        std::string name = value.value_or("");
        if (!value && playerPath_.origin && playerPath_.origin->isLocal()) {
            // Uses the stored display ID, which must therefore be set before the name. If no
            // localized name is found, the process's bundle identifier stands in.
            name = SVDCopyLocalizedApplicationName(displayID_).value_or("");
            if (name.empty()) name = platform::apps::bundleIdentifierForProcess(pid_);
        }
        if (name == displayName_) return;
        if (!displayName_.empty())
            platform::log::logDefault(
                SVDLogGeneral(),
                "[SVDNowPlayingClient] Changing now playing display name from %{public}s to "
                "%{public}s for client %{public}s",
                displayName_.c_str(), name.c_str(), _onQueue_playerPath().description().c_str());
        displayName_ = name;
        _onQueue_updatePlayerPaths();
        if (auto delegate = delegate_.lock())
            delegate->displayNameDidChange(*this, displayName_, _onQueue_playerPath());
    });
}

void SVDNowPlayingClient::setParentDisplayID(const std::optional<std::string>& value) {
    SVDSyncOnQueue(serialQueue_, [&] {
        const std::string id = value.value_or("");
        if (id == parentDisplayID_) return;
        if (!parentDisplayID_.empty())
            platform::log::logDefault(
                SVDLogGeneral(),
                "[SVDNowPlayingClient] Changing now playing parent display ID from %{public}s "
                "to %{public}s for client %{public}s",
                parentDisplayID_.c_str(), id.c_str(), _onQueue_playerPath().description().c_str());
        parentDisplayID_ = id;
        // The player path does not carry the parent ID, so the players need no update and only the
        // client state is reported.
        _onQueue_clientStateDidChange();
    });
}

uint32_t SVDNowPlayingClient::visibility() {
    return SVDSyncOnQueue(serialQueue_, [&] { return visibility_; });
}

// Setting the current value again does nothing, so callers may repeat it without causing
// notifications.
void SVDNowPlayingClient::setVisibility(uint32_t visibility) {
    SVDSyncOnQueue(serialQueue_, [&] {
        if (visibility == visibility_) return;
        visibility_ = visibility;
        _onQueue_clientStateDidChange();
    });
}

std::optional<SVColor> SVDNowPlayingClient::tintColor() {
    return SVDSyncOnQueue(serialQueue_, [&] { return tintColor_; });
}

void SVDNowPlayingClient::setTintColor(const std::optional<SVColor>& colour) {
    SVDSyncOnQueue(serialQueue_, [&] {
        if (colour == tintColor_) return;
        tintColor_ = colour;
        _onQueue_clientStateDidChange();
    });
}

// Compares process IDs and then caches the answer, so later calls skip the lookup.
bool SVDNowPlayingClient::isSystemApp() {
    return SVDSyncOnQueue(serialQueue_, [&] {
        if (systemAppFlagInitialized_) return isSystemApp_;
        const auto systemApp = SVDCopySystemApplicationBundleIdentifier();
        // Returns before the flag is set, so an unknown system app is not cached and the next call
        // asks again.
        if (!systemApp) return false;
        // Read from the process table: an app that is not running is simply not this one.
        const pid_t systemPid = SVDProcessIDForApplication(*systemApp);
        // The zero check matters: without it, a system app that is not running would match a
        // client whose own process ID is still 0.
        isSystemApp_ = systemPid != 0 && systemPid == pid_;
        systemAppFlagInitialized_ = true;
        return isSystemApp_;
    });
}

// Builds the path from current fields, not from the client in playerPath_, which keeps the values
// given at creation. Only the origin is taken from there. Parent ID, visibility, tint and user are
// left at their defaults; _onQueue_client fills those in.
SVPlayerPath SVDNowPlayingClient::_onQueue_playerPath() const {
    SVPlayerPath path;
    path.origin = playerPath_.origin;
    SVNowPlayingClientRecord record;
    record.processIdentifier = pid_;
    record.bundleIdentifier = displayID_;
    record.displayName = displayName_;
    path.client = record;
    return path;
}

SVNowPlayingClientRecord SVDNowPlayingClient::_onQueue_client() const {
    SVNowPlayingClientRecord record;
    record.processIdentifier = pid_;
    record.bundleIdentifier = displayID_;
    record.displayName = displayName_;
    record.parentApplicationBundleIdentifier = parentDisplayID_;
    record.visibility = static_cast<int32_t>(visibility_);
    record.tintColor = tintColor_;
    // The user is looked up on each call, and only for a positive process ID; otherwise it is 0.
    record.userIdentifier = pid_ > 0 ? SVDUserIDForProcess(pid_) : 0;
    return record;
}

SVPlayerPath SVDNowPlayingClient::playerPath() {
    return SVDSyncOnQueue(serialQueue_, [&] { return _onQueue_playerPath(); });
}

SVNowPlayingClientRecord SVDNowPlayingClient::client() {
    return SVDSyncOnQueue(serialQueue_, [&] { return _onQueue_client(); });
}

// Must follow each change to the display ID or name, since the players hold their own copy of the
// path.
void SVDNowPlayingClient::_onQueue_updatePlayerPaths() {
    const SVPlayerPath path = _onQueue_playerPath();
    for (const auto& player : playerClients_) player->updatePlayerPath(path);
}

void SVDNowPlayingClient::_onQueue_clientStateDidChange() {
    if (auto delegate = delegate_.lock())
        delegate->clientStateDidChange(*this, _onQueue_client(), _onQueue_playerPath());
}

std::vector<std::shared_ptr<SVDNowPlayingPlayerClient>> SVDNowPlayingClient::playerClients() {
    return SVDSyncOnQueue(serialQueue_, [&] { return playerClients_; });
}

std::shared_ptr<SVDNowPlayingPlayerClient> SVDNowPlayingClient::_onQueue_existing(
    const SVPlayerRecord& player) const {
    for (const auto& playerClient : playerClients_)
        if (playerClient->player() == player) return playerClient;
    return nullptr;
}

// Finds or creates the player, with none meaning the default player. Lookup and insertion happen
// in one block on the queue, so two callers asking for the same new player get the same object.
std::shared_ptr<SVDNowPlayingPlayerClient> SVDNowPlayingClient::playerClientForPlayer(
    const std::optional<SVPlayerRecord>& player) {
    return SVDSyncOnQueue(serialQueue_, [&]() -> std::shared_ptr<SVDNowPlayingPlayerClient> {
        const SVPlayerRecord& wanted = player ? *player : SVPlayerRecord::defaultPlayer();
        if (auto existing = _onQueue_existing(wanted)) return existing;
        SVPlayerPath path;
        path.origin = playerPath_.origin;
        path.client = _onQueue_client();
        path.player = wanted;
        platform::log::logDefault(
            SVDLogGeneral(), "[SVDNowPlayingClient] Creating SVDNowPlayingPlayerClient for path %{public}s",
            path.description().c_str());
        auto playerClient = SVDNowPlayingPlayerClient::initWithPlayerPath(path);
        // Drains where this client's queue does, as the origin's clients do.
        playerClient->serialQueue()->setTarget(serialQueue_);
        playerClient->setDelegate(playerDelegate_.lock());
        playerClients_.push_back(playerClient);
        if (auto delegate = delegate_.lock())
            delegate->playerDidRegister(*this, playerClient, playerClient->playerPath());
        // The first player becomes active by itself. If it is not the default player, the delegate
        // hears of a change from none to it. If it is the default player, the fallback already
        // counted it as active before the push, so no change is reported.
        if (playerClients_.size() == 1) _onQueue_setActivePlayerClient(playerClient);
        return playerClient;
    });
}

std::shared_ptr<SVDNowPlayingPlayerClient> SVDNowPlayingClient::existingPlayerClientForPlayer(
    const SVPlayerRecord& player) {
    return SVDSyncOnQueue(serialQueue_, [&] { return _onQueue_existing(player); });
}

// Only the player part of the path is used. The origin and client are not checked against this
// client, so the caller must already have picked the right one.
std::shared_ptr<SVDNowPlayingPlayerClient> SVDNowPlayingClient::existingPlayerClientForPlayerPath(
    const SVPlayerPath& path) {
    return existingPlayerClientForPlayer(path.player.value_or(SVPlayerRecord::defaultPlayer()));
}

// Does nothing for an unknown player. The delegate hears of the removal while the player is still
// listed; the pop then reports any change that follows from it. Removing active player A while the
// default player D is registered reports A to D, and removing the only player, if it was playing,
// also reports that playing stopped.
void SVDNowPlayingClient::removePlayerClientForPlayer(const SVPlayerRecord& player) {
    SVDSyncOnQueue(serialQueue_, [&] {
        auto playerClient = _onQueue_existing(player);
        if (!playerClient) return;
        _onQueue_pushState();
        if (auto delegate = delegate_.lock())
            delegate->playerDidUnregister(*this, playerClient, playerClient->playerPath());
        std::erase(playerClients_, playerClient);
        // A removed player must not stay the active one.
        if (nowPlayingPlayerClient_ == playerClient) nowPlayingPlayerClient_.reset();
        _onQueue_popState();
    });
}

// Falls back to the default player when none was chosen, but does not create it, so the result is
// null if that player was never registered.
std::shared_ptr<SVDNowPlayingPlayerClient> SVDNowPlayingClient::_onQueue_activePlayerClient() const {
    if (nowPlayingPlayerClient_) return nowPlayingPlayerClient_;
    return _onQueue_existing(SVPlayerRecord::defaultPlayer());
}

std::shared_ptr<SVDNowPlayingPlayerClient> SVDNowPlayingClient::activePlayerClient() {
    return SVDSyncOnQueue(serialQueue_, [&] { return _onQueue_activePlayerClient(); });
}

void SVDNowPlayingClient::setActivePlayerClient(
    const std::shared_ptr<SVDNowPlayingPlayerClient>& playerClient) {
    SVDSyncOnQueue(serialQueue_, [&] { _onQueue_setActivePlayerClient(playerClient); });
}

// Passing null clears the choice, which brings back the default player if it is registered. The
// pointer is not checked against the player list.
void SVDNowPlayingClient::_onQueue_setActivePlayerClient(
    const std::shared_ptr<SVDNowPlayingPlayerClient>& playerClient) {
    _onQueue_pushState();
    nowPlayingPlayerClient_ = playerClient;
    _onQueue_popState();
}

bool SVDNowPlayingClient::_onQueue_anyPlayerIsPlaying() const {
    for (const auto& player : playerClients_)
        if (player->isPlaying()) return true;
    return false;
}

bool SVDNowPlayingClient::anyPlayerIsPlaying() {
    return SVDSyncOnQueue(serialQueue_, [&] { return _onQueue_anyPlayerIsPlaying(); });
}

bool SVDNowPlayingClient::hasNowPlayingData() {
    return SVDSyncOnQueue(serialQueue_, [&] {
        for (const auto& player : playerClients_)
            if (player->hasNowPlayingData()) return true;
        return false;
    });
}

// Only the outermost push takes a snapshot, so nested changes are reported as one. The saved
// pointer is a strong reference, which keeps a player removed in between alive until the pop has
// reported it.
void SVDNowPlayingClient::_onQueue_pushState() {
    if (pushDepth_++ > 0) return;
    pushStateActivePlayerClient_ = _onQueue_activePlayerClient();
    pushStateAnyPlayerIsPlaying_ = _onQueue_anyPlayerIsPlaying();
}

void SVDNowPlayingClient::_onQueue_popState() {
    // An unmatched pop is ignored instead of wrapping the depth. With two pushes the depth is 2:
    // the first pop lowers it to 1 and returns, and the second reaches 0 and compares.
    if (pushDepth_ == 0 || --pushDepth_ > 0) return;
    const auto active = _onQueue_activePlayerClient();
    const bool playing = _onQueue_anyPlayerIsPlaying();
    // With no active player the path names just the origin and client, so the playing notification
    // still has one to pass.
    const SVPlayerPath path = active ? active->playerPath() : _onQueue_playerPath();
    // The snapshot is moved into locals and cleared before any delegate call, so a push made from
    // a callback starts from a clean state at depth 0.
    const auto saved = std::move(pushStateActivePlayerClient_);
    const bool savedPlaying = pushStateAnyPlayerIsPlaying_;
    pushStateActivePlayerClient_.reset();
    pushStateAnyPlayerIsPlaying_ = false;
    const auto delegate = delegate_.lock();
    if (active != saved) {
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingClient] ActiveNowPlayingPlayer did change from %{public}s to %{public}s",
            pathText(saved).c_str(), pathText(active).c_str());
        if (delegate) delegate->activePlayerDidChange(*this, saved, active);
    }
    // Sent after the active-player change when both happen, so the delegate already knows the new
    // player. Swapping one playing player for another leaves this flag unchanged and sends
    // nothing.
    if (playing != savedPlaying && delegate) delegate->anyPlayerIsPlayingDidChange(*this, playing, path);
}

// Lists the players by identifier, separated by commas, as in "(a, b)"; a client without players
// shows "()". The object's address tells apart two clients with the same path.
std::string SVDNowPlayingClient::description() {
    return SVDSyncOnQueue(serialQueue_, [&] {
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
        std::string players = "(";
        for (size_t i = 0; i < playerClients_.size(); ++i)
            players += (i ? ", " : "") + playerClients_[i]->player().identifier;
        return std::string("<SVDNowPlayingClient ") + address + " playerPath=\"" +
               _onQueue_playerPath().description() + "\" playerClients=" + players + ")>";
    });
}
