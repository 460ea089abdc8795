#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/client/SVValues.h"
#include "platform/queue/Queue.h"

class SVDNowPlayingPlayerClient;

// Told of every real change of a player; called on the player's queue while the changer waits.
class SVDNowPlayingPlayerClientDelegate {
  public:
    virtual ~SVDNowPlayingPlayerClientDelegate() = default;
    virtual void isPlayingDidChange(SVDNowPlayingPlayerClient&, bool, const SVPlayerPath&) {}
    virtual void playbackStateDidChange(SVDNowPlayingPlayerClient&, SVPlaybackState, const SVPlayerPath&) {}
    virtual void supportedCommandsDidChange(SVDNowPlayingPlayerClient&, const std::vector<uint8_t>&,
                                            const SVPlayerPath&) {}
    virtual void playbackQueueDidChange(SVDNowPlayingPlayerClient&, const SVPlaybackQueue&,
                                        const SVPlayerPath&) {}
    virtual void playbackQueueCapabilitiesDidChange(SVDNowPlayingPlayerClient&,
                                                    const std::shared_ptr<const SVPlaybackQueueCapabilities>&,
                                                    const SVPlayerPath&) {}
    virtual void playbackQueueContentItemsDidChange(SVDNowPlayingPlayerClient&,
                                                    const std::vector<SVContentItem>&, const SVPlayerPath&) {}
    virtual void playbackQueueArtworkContentItemsDidChange(SVDNowPlayingPlayerClient&,
                                                           const std::vector<SVContentItem>&,
                                                           const SVPlayerPath&) {}
    // Asks the player's app for part of its queue; the completion runs once on `queue`, with
    // the app's queue or nothing. False when nothing was sent (the completion is not called).
    virtual bool sendPlaybackQueueRequest(SVDNowPlayingPlayerClient&, const SVPlaybackQueueRequest&,
                                          const SVPlayerPath&, std::shared_ptr<platform::queue::Queue>,
                                          std::function<void(std::optional<SVPlaybackQueue>)>) {
        return false;
    }
};

// One content item whose artwork is being fetched.
struct SVDNowPlayingPlayerClientArtworkRequest {
    explicit SVDNowPlayingPlayerClientArtworkRequest(const SVContentItem& item)
        : contentItemIdentifer(item.identifier), artworkIdentifier(item.artworkIdentifier) {}
    std::string contentItemIdentifer;
    std::optional<std::string> artworkIdentifier;
};

// Sends a playback-queue request to the app of a player; the completion runs on `queue` once,
// with the app's queue or nothing.
using SVDPlaybackQueueRequester = std::function<void(const SVPlaybackQueueRequest&, const SVPlayerPath&,
                                                     std::shared_ptr<platform::queue::Queue>,
                                                     std::function<void(std::optional<SVPlaybackQueue>)>)>;

// The daemon's record of one player of one app on one origin: what the app last published, the
// state inferred for it, and the artwork asked of it.
class SVDNowPlayingPlayerClient : public std::enable_shared_from_this<SVDNowPlayingPlayerClient> {
  public:
    static std::shared_ptr<SVDNowPlayingPlayerClient> initWithPlayerPath(const SVPlayerPath& path);

    std::vector<uint8_t> supportedRemoteControlCommandsData();
    void setSupportedRemoteControlCommandsData(const std::vector<uint8_t>& data);
    std::vector<SVCommandInfo> supportedRemoteControlCommands();
    std::optional<SVPlaybackQueue> playbackQueue();
    // Identity counts: the same queue object set again changes nothing.
    void setPlaybackQueue(const std::shared_ptr<const SVPlaybackQueue>& queue);
    std::shared_ptr<const SVPlaybackQueueCapabilities> playbackQueueCapabilities();
    void setPlaybackQueueCapabilities(const std::shared_ptr<const SVPlaybackQueueCapabilities>& capabilities);
    // The effective state: the app's, else the inferred one, else from the first item's rate.
    SVPlaybackState playbackState();
    void setPlaybackState(SVPlaybackState state);
    SVPlaybackState inferredPlaybackState();
    void setInferredPlaybackState(SVPlaybackState state);
    bool isPlaying();
    bool hasNowPlayingData();
    SVNowPlayingState nowPlayingState();

    void updatePlayerPath(const SVPlayerPath& path);
    void updatePlaybackQueue(const SVPlaybackQueue& queue, bool notifyObservers = true);
    // Merges one item the way a queue is merged (content-item transactions).
    void updatePlaybackQueueWithItem(const SVContentItem& item, bool notifyObservers);
    void requestArtworkForContentItems(const std::vector<SVContentItem>& items);
    void artworkDidChangeForContentItems(const std::vector<SVContentItem>& items);

    const SVPlayerRecord& player() const { return player_; }
    SVPlayerPath playerPath();
    std::shared_ptr<SVDNowPlayingPlayerClientDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<SVDNowPlayingPlayerClientDelegate>& delegate) {
        delegate_ = delegate;
    }
    void setPlaybackQueueRequester(SVDPlaybackQueueRequester requester);
    // Requests in flight, by request id (diagnostics and tests).
    std::map<std::string, std::vector<SVDNowPlayingPlayerClientArtworkRequest>> inFlightArtworkRequests();
    const std::shared_ptr<platform::queue::Queue>& serialQueue() const { return serialQueue_; }
    std::string description();

    // An artwork answer later than this is dropped and the items may be asked for again.
    static constexpr std::chrono::seconds kArtworkRequestTimeout{10};

  private:
    explicit SVDNowPlayingPlayerClient(const SVPlayerPath& path);
    SVPlaybackState _onQueue_effectivePlaybackState() const;
    void _onQueue_pushState();
    void _onQueue_popState();
    const std::vector<SVCommandInfo>& _onQueue_supportedCommands();
    void _onQueue_updatePlaybackQueue(const SVPlaybackQueue& queue, bool notifyObservers);
    void _onQueue_sendArtworkRequests(const std::vector<SVContentItem>& items);
    void _onQueue_artworkRequestDidComplete(const std::string& requestID,
                                            const std::optional<SVPlaybackQueue>& queue);

    std::optional<std::vector<SVCommandInfo>> supportedRemoteControlCommands_;
    std::vector<uint8_t> supportedRemoteControlCommandsData_;
    std::shared_ptr<const SVPlaybackQueue> setQueue_;  // the object last set, for the identity test
    std::optional<SVPlaybackQueue> playbackQueue_;
    std::shared_ptr<const SVPlaybackQueueCapabilities> playbackQueueCapabilities_;
    SVPlaybackState playbackState_ = kSVPlaybackStateUnknown;
    SVPlaybackState inferredPlaybackState_ = kSVPlaybackStatePaused;
    const std::shared_ptr<platform::queue::Queue> serialQueue_;
    std::map<std::string, std::vector<SVDNowPlayingPlayerClientArtworkRequest>> inFlightArtworkRequests_;
    bool pushStateIsPlaying_ = false;
    SVPlaybackState pushStatePlaybackState_ = kSVPlaybackStateUnknown;
    int pushDepth_ = 0;  // nested pushes compare only at the outermost pop
    const SVPlayerRecord player_;
    SVPlayerPath playerPath_;
    std::weak_ptr<SVDNowPlayingPlayerClientDelegate> delegate_;
    SVDPlaybackQueueRequester requester_;
    uint64_t nextRequestNumber_ = 0;
};
