/*
 * Keeps one app's now-playing identity together with its list of players, and tells a delegate
 * when either changes. Members marked _onQueue_ expect to run on the record's serial queue
 * already. Changes belong between a push and a pop, so that the state saved before them can be
 * compared with the state after. The origin's client makes a record through the static factory,
 * then retargets its queue and sets its delegate before it asks for the first player.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/client/SVValues.h"
#include "media/core/SVDNowPlayingPlayerClient.h"
#include "platform/queue/Queue.h"

// Declared ahead because the delegate's signatures take the class by reference before it is
// defined.
class SVDNowPlayingClient;

// Told of every real change of an app's record; called on the client's queue.
class SVDNowPlayingClientDelegate {
  public:
    virtual ~SVDNowPlayingClientDelegate() = default;
    // Every callback has an empty body, so a delegate overrides just the changes it cares about.
    virtual void activePlayerDidChange(SVDNowPlayingClient&,
                                       const std::shared_ptr<SVDNowPlayingPlayerClient>&,
                                       const std::shared_ptr<SVDNowPlayingPlayerClient>&) {}
    virtual void clientStateDidChange(SVDNowPlayingClient&, const SVNowPlayingClientRecord&,
                                      const SVPlayerPath&) {}
    virtual void displayNameDidChange(SVDNowPlayingClient&, const std::string&, const SVPlayerPath&) {}
    virtual void displayIDDidChange(SVDNowPlayingClient&, const std::string&, const SVPlayerPath&) {}
    virtual void playerDidRegister(SVDNowPlayingClient&, const std::shared_ptr<SVDNowPlayingPlayerClient>&,
                                   const SVPlayerPath&) {}
    virtual void playerDidUnregister(SVDNowPlayingClient&, const std::shared_ptr<SVDNowPlayingPlayerClient>&,
                                     const SVPlayerPath&) {}
    virtual void anyPlayerIsPlayingDidChange(SVDNowPlayingClient&, bool, const SVPlayerPath&) {}
};

// The daemon's record of one app on one origin: its identity as the now-playing system shows
// it, its players, and which of them is active.
class SVDNowPlayingClient : public std::enable_shared_from_this<SVDNowPlayingClient> {
  public:
    // `playerDelegate` becomes the delegate of every player client made here.
    static std::shared_ptr<SVDNowPlayingClient> initWithPlayerPath(
        const SVPlayerPath& path, std::weak_ptr<SVDNowPlayingPlayerClientDelegate> playerDelegate = {});

    std::string displayID();
    std::string displayName();
    std::string parentDisplayID();
    void setDisplayID(const std::optional<std::string>& value);
    void setDisplayName(const std::optional<std::string>& value);
    void setParentDisplayID(const std::optional<std::string>& value);
    uint32_t visibility();
    void setVisibility(uint32_t visibility);
    std::optional<SVColor> tintColor();
    void setTintColor(const std::optional<SVColor>& colour);
    // The origin's client compares this number with the override's pid when it removes a record; 0
    // stands for an unknown process there.
    pid_t pid() const { return pid_; }
    bool isSystemApp();
    // The origin and the short client record; no player.
    SVPlayerPath playerPath();
    // The full client record.
    SVNowPlayingClientRecord client();

    std::vector<std::shared_ptr<SVDNowPlayingPlayerClient>> playerClients();
    // Finds or makes the player client of `player` (none: the default player).
    std::shared_ptr<SVDNowPlayingPlayerClient> playerClientForPlayer(
        const std::optional<SVPlayerRecord>& player);
    std::shared_ptr<SVDNowPlayingPlayerClient> existingPlayerClientForPlayer(const SVPlayerRecord& player);
    std::shared_ptr<SVDNowPlayingPlayerClient> existingPlayerClientForPlayerPath(const SVPlayerPath& path);
    void removePlayerClientForPlayer(const SVPlayerRecord& player);
    std::shared_ptr<SVDNowPlayingPlayerClient> activePlayerClient();
    void setActivePlayerClient(const std::shared_ptr<SVDNowPlayingPlayerClient>& playerClient);
    bool anyPlayerIsPlaying();
    bool hasNowPlayingData();

    // Locking the weak pointer gives null once the delegate is gone or if none was set, so test
    // the result before use.
    std::shared_ptr<SVDNowPlayingClientDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<SVDNowPlayingClientDelegate>& delegate) { delegate_ = delegate; }
    // Exposed so that the owner can set the queue's target. The pointer is const, so the queue
    // object itself stays the same for the life of the record.
    const std::shared_ptr<platform::queue::Queue>& serialQueue() const { return serialQueue_; }
    std::string description();

    // The change-detection bracket; nested brackets compare only at the outermost pop.
    void _onQueue_pushState();
    // Each push needs its own pop on every way out. A missing pop leaves the depth above zero, and
    // later changes then look like inner ones.
    void _onQueue_popState();

  private:
    explicit SVDNowPlayingClient(const SVPlayerPath& path);
    SVPlayerPath _onQueue_playerPath() const;
    SVNowPlayingClientRecord _onQueue_client() const;
    std::shared_ptr<SVDNowPlayingPlayerClient> _onQueue_activePlayerClient() const;
    std::shared_ptr<SVDNowPlayingPlayerClient> _onQueue_existing(const SVPlayerRecord& player) const;
    bool _onQueue_anyPlayerIsPlaying() const;
    void _onQueue_setActivePlayerClient(const std::shared_ptr<SVDNowPlayingPlayerClient>& playerClient);
    void _onQueue_updatePlayerPaths();
    void _onQueue_clientStateDidChange();

    // Fixed at construction; later edits of the identity have to go to the separate members below.
    const SVPlayerPath playerPath_;
    std::string displayID_;
    std::string displayName_;
    std::string parentDisplayID_;
    pid_t pid_ = 0;
    uint32_t visibility_ = 0;
    std::optional<SVColor> tintColor_;
    bool systemAppFlagInitialized_ = false;
    bool isSystemApp_ = false;
    const std::shared_ptr<platform::queue::Queue> serialQueue_;
    std::vector<std::shared_ptr<SVDNowPlayingPlayerClient>> playerClients_;
    bool pushStateAnyPlayerIsPlaying_ = false;
    std::weak_ptr<SVDNowPlayingClientDelegate> delegate_;
    std::weak_ptr<SVDNowPlayingPlayerClientDelegate> playerDelegate_;
    // A strong reference: a player dropped from the list stays alive until this is cleared too.
    std::shared_ptr<SVDNowPlayingPlayerClient> nowPlayingPlayerClient_;
    // Also strong, so a player saved here can't be destroyed inside the bracket and its address
    // can't be reused by a new player, which would make two different players compare equal.
    std::shared_ptr<SVDNowPlayingPlayerClient> pushStateActivePlayerClient_;
    int pushDepth_ = 0;
};
