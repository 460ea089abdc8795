#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/core/SVDDiagnostic.h"
#include "media/client/SVValues.h"
#include "media/core/SVDNowPlayingOriginClient.h"
#include "media/core/SVDTavelReceiver.h"

// What a query found for a player path.
struct SVDNowPlayingServerResult {
    bool isActiveOrigin = false;
    bool isActiveClient = false;
    bool isActivePlayer = false;
    std::shared_ptr<SVDSonivoClient> tavelClient;
    std::shared_ptr<SVDNowPlayingPlayerClient> playerClient;
    std::shared_ptr<SVDNowPlayingClient> nowPlayingClient;
    std::shared_ptr<SVDNowPlayingOriginClient> originClient;
    SVPlayerPath playerPath;
    SVPlayerPath unresolvedPlayerPath;
    uint32_t error = 0;
    bool isLocalOrigin() const { return playerPath.origin && playerPath.origin->isLocal(); }
};

// Resolution and query error codes.
enum : uint32_t {
    kSVDNowPlayingErrorReadOnly = 2,
    kSVDNowPlayingErrorNotAllowed = 3,
    kSVDNowPlayingErrorNoClient = 4,
    kSVDNowPlayingErrorOriginNotRegistered = 5,
    kSVDNowPlayingErrorOriginCannotBeRegistered = 8,
    kSVDNowPlayingErrorNoPlayer = 29,
    kSVDNowPlayingErrorNoNowPlayingClient = 35,
};

// The device's now-playing state: the origins, their apps and players, the active origin, path
// resolution, the change notifications and the now-playing message group.
class SVDNowPlayingPlaybackQueueServer;

class SVDNowPlayingServer : public SVDTavelReceiver,
                            public SVDNowPlayingOriginClientDelegate,
                            public SVDNowPlayingClientDelegate,
                            public SVDNowPlayingPlayerClientDelegate,
                            public std::enable_shared_from_this<SVDNowPlayingServer> {
  public:
    static std::shared_ptr<SVDNowPlayingServer> create();
    ~SVDNowPlayingServer() override;
    // Ids the group does not use (0xf023, above 0xf026) are logged and get no reply.
    void handleTavelMessage(const platform::tavel::Object& message,
                            const std::shared_ptr<SVDSonivoClient>& client) override;

    bool addOrigin(const SVOrigin& origin, bool emitNotification);
    void removeOrigin(const SVOrigin& origin);
    std::vector<SVOrigin> availableOrigins();
    void collectDiagnostic(SVDDiagnostic& diagnostic);
    // From the daemon's start on (see SVDSonivoServer.h).
    void drainOnMainQueue() { serialQueue_->setTarget(platform::queue::Queue::main()); }
    bool isOriginAvailable(const SVOrigin& origin);
    void setActiveOrigin(const std::optional<SVOrigin>& origin);
    std::shared_ptr<SVDNowPlayingOriginClient> originClientForOrigin(const SVOrigin& origin);
    std::shared_ptr<SVDNowPlayingOriginClient> activeOriginClient();
    std::shared_ptr<SVDNowPlayingOriginClient> localOriginClient();
    // The explicit choice, none when the local origin is active by default.
    std::optional<SVOrigin> explicitActiveOrigin();
    std::optional<SVOrigin> restoredActiveOrigin();
    void setOverrideClient(const std::shared_ptr<SVDSonivoClient>& client);
    std::shared_ptr<SVDSonivoClient> overrideClient();

    std::shared_ptr<SVDNowPlayingClient> activeNowPlayingClient();
    std::shared_ptr<SVDNowPlayingClient> localActiveNowPlayingClient();
    std::shared_ptr<SVDNowPlayingPlayerClient> activePlayerClient();
    std::shared_ptr<SVDNowPlayingPlayerClient> localActivePlayerClient();
    // Of the active / local origin's active app and its active player: 0, "", NO or unknown
    // when a link is missing.
    pid_t activeClientPID();
    pid_t localActiveClientPID();
    std::string activeClientDisplayID();
    std::string localActiveClientDisplayID();
    bool activePlayerIsPlaying();
    bool localActivePlayerIsPlaying();
    SVPlaybackState activePlayerPlaybackState();
    SVPlaybackState localActivePlayerPlaybackState();
    // The apps of every origin that have now-playing data, each once, in origin order.
    std::vector<std::shared_ptr<SVDNowPlayingClient>> allNowPlayingInfoClients();
    SVPlayerPath activePlayerPath();
    std::optional<SVPlayerPath> localActivePlayerPath();

    // `error`, when given, tells why there is no path (origin not registered, or a bound reached).
    std::optional<SVPlayerPath> resolvePlayerPath(const std::optional<SVPlayerPath>& path,
                                                  const std::shared_ptr<SVDSonivoClient>& client,
                                                  uint32_t* error = nullptr);
    SVPlayerPath resolveExistingPlayerPath(const std::optional<SVPlayerPath>& path);
    SVDNowPlayingServerResult queryPlayerPath(const std::optional<SVPlayerPath>& path);
    SVDNowPlayingServerResult queryPlayerPathForTavelMessage(const platform::tavel::Object& message,
                                                             const std::shared_ptr<SVDSonivoClient>& client);
    SVDNowPlayingServerResult queryExistingPlayerPathForTavelMessage(const platform::tavel::Object& message);
    std::shared_ptr<SVDSonivoClient> tavelClientForPlayerPath(const SVPlayerPath& path);

    void clearNowPlayingClientForTavelClient(const std::shared_ptr<SVDSonivoClient>& client);
    // Adds the now-playing entries of a client notification.
    void augmentUserInfo(platform::Value& userInfo);

    // Bounds on what messages may make, per connection.
    static constexpr size_t kMaximumCustomOriginsPerClient = 16;
    static constexpr size_t kMaximumNowPlayingClientsPerOrigin = 64;
    static constexpr size_t kMaximumPlayersPerClient = 32;
    static constexpr size_t kMaximumQueueItems = 1000;
    static constexpr size_t kMaximumSupportedCommandsBytes = 64 * 1024;
    // Preferences of the daemon's own domain.
    static constexpr const char* kPreferencesDomain = "com.zelko.sonivod";
    static constexpr const char* kActiveOriginDefaultsKey = "_SVDActiveOriginDataDefaultsKey";
    static constexpr const char* kLastNowPlayingAppIsPlayingStateKey = "LastNowPlayingAppIsPlayingState";

    // Tree callbacks.
    void activeNowPlayingClientDidChange(SVDNowPlayingOriginClient&,
                                         const std::shared_ptr<SVDNowPlayingClient>&,
                                         const std::shared_ptr<SVDNowPlayingClient>&) override;
    void anyAppIsPlayingDidChange(SVDNowPlayingOriginClient&, bool, const SVOrigin&) override;
    void currentRouteVolumeControlCapabilitiesDidChange(SVDNowPlayingOriginClient& origin,
                                                        int32_t capabilities) override;
    void clientDidRegister(SVDNowPlayingOriginClient&, const std::shared_ptr<SVDNowPlayingClient>&,
                           const SVPlayerPath&) override;
    void clientDidUnregister(SVDNowPlayingOriginClient&, const std::shared_ptr<SVDNowPlayingClient>&,
                             const SVPlayerPath&) override;
    void activePlayerDidChange(SVDNowPlayingClient&, const std::shared_ptr<SVDNowPlayingPlayerClient>&,
                               const std::shared_ptr<SVDNowPlayingPlayerClient>&) override;
    void clientStateDidChange(SVDNowPlayingClient&, const SVNowPlayingClientRecord&,
                              const SVPlayerPath&) override;
    void displayNameDidChange(SVDNowPlayingClient&, const std::string&, const SVPlayerPath&) override;
    void displayIDDidChange(SVDNowPlayingClient&, const std::string&, const SVPlayerPath&) override;
    void playerDidRegister(SVDNowPlayingClient&, const std::shared_ptr<SVDNowPlayingPlayerClient>&,
                           const SVPlayerPath&) override;
    void playerDidUnregister(SVDNowPlayingClient&, const std::shared_ptr<SVDNowPlayingPlayerClient>&,
                             const SVPlayerPath&) override;
    void isPlayingDidChange(SVDNowPlayingPlayerClient&, bool, const SVPlayerPath&) override;
    void playbackStateDidChange(SVDNowPlayingPlayerClient&, SVPlaybackState, const SVPlayerPath&) override;
    void supportedCommandsDidChange(SVDNowPlayingPlayerClient&, const std::vector<uint8_t>&,
                                    const SVPlayerPath&) override;
    void playbackQueueDidChange(SVDNowPlayingPlayerClient&, const SVPlaybackQueue&,
                                const SVPlayerPath&) override;
    void playbackQueueCapabilitiesDidChange(SVDNowPlayingPlayerClient&,
                                            const std::shared_ptr<const SVPlaybackQueueCapabilities>&,
                                            const SVPlayerPath&) override;
    void playbackQueueContentItemsDidChange(SVDNowPlayingPlayerClient&, const std::vector<SVContentItem>&,
                                            const SVPlayerPath&) override;
    void playbackQueueArtworkContentItemsDidChange(SVDNowPlayingPlayerClient&, const std::vector<SVContentItem>&,
                                                   const SVPlayerPath&) override;
    bool sendPlaybackQueueRequest(SVDNowPlayingPlayerClient&, const SVPlaybackQueueRequest& request,
                                  const SVPlayerPath& path, std::shared_ptr<platform::queue::Queue> queue,
                                  std::function<void(std::optional<SVPlaybackQueue>)> completion) override;

    // Artwork-changed notification: each client gets the items of `items` it subscribed to.
    void sendArtworkChangedNotification(const std::vector<SVContentItem>& items, const SVPlayerPath& path);
    // An app tells that artwork of these items changed (0xf025).
    void updateArtworkForItems(const std::vector<SVContentItem>& items, const SVPlayerPath& path);
    // Content items an app sends as a transaction (artwork, whole items): merged into the copy
    // of its own player's queue, for the items the daemon has of it.
    void handleContentItemTransaction(const SVPlayerPath& path, uint64_t name,
                                      const std::vector<SVTransactionPacket>& packets,
                                      const std::shared_ptr<SVDSonivoClient>& sender);
    const std::shared_ptr<SVDNowPlayingPlaybackQueueServer>& playbackQueueServer() const {
        return playbackQueueServer_;
    }

  private:
    SVDNowPlayingServer();
    void installHandlers();
    std::shared_ptr<SVDNowPlayingOriginClient> _onQueue_originClientForOrigin(const SVOrigin& origin) const;
    std::shared_ptr<SVDNowPlayingOriginClient> _onQueue_activeOriginClient() const;
    void _onQueue_setActiveOrigin(const std::optional<SVOrigin>& origin, bool saveState);
    void _onQueue_removeOrigin(const SVOrigin& origin);
    std::vector<std::shared_ptr<SVDSonivoClient>> clientsWithRegisteredOrigin(const SVOrigin& origin);
    void post(const std::string& name, const std::optional<SVPlayerPath>& path,
              platform::Value userInfo = {});
    void postClientDidRegisterCanBeNowPlaying(const SVPlayerPath& path);
    void postActiveOriginDidChange(const std::shared_ptr<SVDNowPlayingOriginClient>& originClient);
    void postIsPlaying(bool playing, const SVPlayerPath& path, bool implicit);
    void postPlaybackState(SVPlaybackState state, const SVPlayerPath& path, bool implicit);
    void postNowPlayingApplicationDidChange(const SVPlayerPath& path, bool implicit);
    // A message that changes state acts only on the sender's own apps, players and origins.
    bool senderOwns(const std::shared_ptr<SVDSonivoClient>& sender, const SVDNowPlayingServerResult& result);

    // The tree's queues (origins, their clients, their players) drain on this one, and this one
    // on the main queue once the daemon starts (see SVDSonivoServer.h).
    const std::shared_ptr<platform::queue::Queue> serialQueue_;
    std::vector<std::shared_ptr<SVDNowPlayingOriginClient>> originClients_;
    std::shared_ptr<SVDNowPlayingOriginClient> activeOriginClient_;
    std::shared_ptr<SVDNowPlayingOriginClient> localOriginClient_;
    uint64_t canBeNowPlayingObserver_ = 0;
    std::shared_ptr<SVDNowPlayingPlaybackQueueServer> playbackQueueServer_;
};
