#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/client/SVNotification.h"
#include "media/core/SVDRemoteControlCommand.h"
#include "media/client/SVPlaybackQueueSubscriptions.h"
#include "media/client/SVTavelConnection.h"
#include "media/client/SVValues.h"
#include "platform/log/RepeatQuota.h"
#include "platform/objects/Date.h"
#include "platform/queue/Queue.h"

class SVDSonivoClient;
class SVDTaskAssertion;

// Receives every message of a client.
class SVDTavelMessageHandling {
  public:
    virtual ~SVDTavelMessageHandling() = default;
    virtual void handleTavelMessage(const platform::tavel::Object& message,
                                    const std::shared_ptr<SVDSonivoClient>& client) = 0;
};

// Told when a client's connection ends.
class SVDSonivoClientDelegate {
  public:
    virtual ~SVDSonivoClientDelegate() = default;
    virtual void sonivoClientInvalidated(const std::shared_ptr<SVDSonivoClient>& client) = 0;
};


// One connected process: its identity, the per-client state that the sub-servers keep, and the
// channel for commands, notifications and relayed requests back to it.
class SVDSonivoClient : public std::enable_shared_from_this<SVDSonivoClient> {
  public:
    // Wraps a peer connection (served on the main queue); resume() starts its messages.
    static std::shared_ptr<SVDSonivoClient> create(std::shared_ptr<platform::tavel::Connection> connection,
                                                   std::optional<std::string> bundleIdentifier);
    ~SVDSonivoClient();
    // Starts delivery of the client's messages; call once its delegate and handler are set.
    void resume();

    pid_t pid() const;
    std::string processName() const;
    std::string displayName() const;
    std::string description() const;
    std::string debugDescription() const;
    bool isEqual(const SVDSonivoClient& other) const { return pid() == other.pid(); }
    const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
    const std::shared_ptr<SVTavelConnection>& connection() const { return connection_; }
    // Whether the peer holds an entitlement (from the kernel's view of it, never from a message).
    bool hasEntitlement(std::string_view name) const;
    // The peer's entitlements; null when they cannot be read.
    std::optional<platform::tavel::Object> entitlements() const;

    bool canBeNowPlayingApplication() const { return canBeNowPlayingApplication_; }
    bool isActive() const { return canBeNowPlayingApplication_; }
    void setCanBeNowPlayingApplication(bool value);
    bool keepAlive() const { return keepAlive_; }
    void setKeepAlive(bool value) { keepAlive_ = value; }
    uint32_t hardwareRemoteBehavior() const { return hardwareRemoteBehavior_; }
    void setHardwareRemoteBehavior(uint32_t value) { hardwareRemoteBehavior_ = value; }
    platform::Date canBeNowPlayingTimestamp() const { return canBeNowPlayingTimestamp_; }
    void setCanBeNowPlayingTimestamp(platform::Date value) { canBeNowPlayingTimestamp_ = value; }
    platform::Date playbackStateSetToPlayTimestamp() const { return playbackStateSetToPlayTimestamp_; }
    void setPlaybackStateSetToPlayTimestamp(platform::Date value) {
        playbackStateSetToPlayTimestamp_ = value;
    }
    uint32_t routeDiscoveryCount() const { return 0; }
    uint32_t routeDiscoveryMode() const { return routeDiscoveryMode_; }
    void setRouteDiscoveryMode(uint32_t mode);
    uint32_t outputDeviceDiscoveryMode() const { return outputDeviceDiscoveryMode_; }
    void setOutputDeviceDiscoveryMode(uint32_t mode);
    bool hasRequestedLegacyNowPlayingArtwork() const { return hasRequestedLegacyNowPlayingArtwork_; }
    void setHasRequestedLegacyNowPlayingArtwork(bool value) { hasRequestedLegacyNowPlayingArtwork_ = value; }
    bool hasRequestedLegacyNowPlayingInfo() const;
    void setHasRequestedLegacyNowPlayingInfo(bool value);
    std::vector<platform::Value> applicationPickedRoutes() const;
    void setApplicationPickedRoutes(std::vector<platform::Value> routes);

    // The client's playback-queue requests: what it subscribed to receive.
    SVPlaybackQueueSubscriptions& playbackQueueRequests() { return playbackQueueRequests_; }
    const SVPlaybackQueueSubscriptions& playbackQueueRequests() const { return playbackQueueRequests_; }

    std::shared_ptr<SVDTaskAssertion> currentTaskAssertion() const;
    void setCurrentTaskAssertion(std::shared_ptr<SVDTaskAssertion> assertion);
    void setMessageHandler(std::weak_ptr<SVDTavelMessageHandling> handler) {
        messageHandler_ = std::move(handler);
    }
    void setDelegate(std::weak_ptr<SVDSonivoClientDelegate> delegate) { delegate_ = std::move(delegate); }

    void addRegisteredCustomOrigin(const SVOrigin& origin);
    void removeRegisteredCustomOrigin(const SVOrigin& origin);
    std::vector<SVOrigin> registeredCustomOrigins() const;
    bool hasRegisteredCustomOrigin(const SVOrigin& origin) const;

    SVNowPlayingClientRecord createNowPlayingClient() const;

    void postNotification(const std::shared_ptr<SVNotification>& notification);
    // completion(sendError, statusesData)
    void sendRemoteControlCommand(const SVDRemoteControlCommand& command,
                                  std::function<void(uint64_t, std::vector<uint8_t>)> completion);
    // Relays a message to this client's process; with `andReply` its answer goes back to the
    // sender of `message`. A relay that is not answered within relayTimeoutForTesting() (10 s)
    // ends with error 8 (timed out) and a late answer is dropped.
    void relayTavelMessage(const platform::tavel::Object& message, bool andReply,
                           std::function<void(platform::tavel::Object&)> resultCallback = nullptr);
    static std::chrono::milliseconds& relayTimeoutForTesting();

    // Whether to log the client's latest unknown or refused message: its first few are, then a
    // line with their count each time it doubles, so that a flood costs a few lines in all.
    bool logsUnwantedMessage();

  private:
    SVDSonivoClient(std::shared_ptr<platform::tavel::Connection> connection,
                    std::optional<std::string> bundleIdentifier);
    void connectionInvalidated();

    const std::shared_ptr<platform::queue::Queue> serialQueue_;
    std::map<int32_t, SVOrigin> registeredCustomOrigins_;
    std::vector<platform::Value> applicationPickedRoutes_;
    SVPlaybackQueueSubscriptions playbackQueueRequests_;
    bool canBeNowPlayingApplication_ = false;
    bool keepAlive_ = false;
    bool hasRequestedLegacyNowPlayingInfo_ = false;
    bool hasRequestedLegacyNowPlayingArtwork_ = false;
    std::weak_ptr<SVDTavelMessageHandling> messageHandler_;
    std::weak_ptr<SVDSonivoClientDelegate> delegate_;
    std::shared_ptr<SVTavelConnection> connection_;
    const std::optional<std::string> bundleIdentifier_;
    mutable std::mutex assertionMutex_;
    std::shared_ptr<SVDTaskAssertion> currentTaskAssertion_;
    uint32_t hardwareRemoteBehavior_ = 0;
    platform::log::RepeatQuota unwantedMessages_;
    platform::Date canBeNowPlayingTimestamp_{};
    platform::Date playbackStateSetToPlayTimestamp_{};
    uint32_t routeDiscoveryMode_ = 0;
    uint32_t outputDeviceDiscoveryMode_ = 0;
    const pid_t pid_;
    // Read when the connection came: a process that ended (or a pid used again) has no say later.
    const std::string processName_;
};

// The process names of the accessory-protocol daemon (configuration).
inline constexpr const char* kSVDAccessoryProtocolDaemonNames[] = {"accessoryd", "iapd"};
