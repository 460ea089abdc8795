#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "media/client/SVPlaybackQueueRequest.h"
#include "media/client/SVValues.h"
#include "media/core/SVDNowPlayingServer.h"

// Answers playback-queue requests (0xf004) from the daemon's copy of a player's queue when the
// request's caching policy allows it, and otherwise relays them to the player's app; records
// per requesting client what it asked for and what it was given.
class SVDNowPlayingPlaybackQueueServer {
  public:
    using Completion = std::function<void(std::optional<SVPlaybackQueue>)>;

    void handlePlaybackQueueRequest(const platform::tavel::Object& message,
                                    const std::shared_ptr<SVDSonivoClient>& client);
    // The answer from the cache, or none when the request has to go to the app.
    std::optional<SVPlaybackQueue> createPlaybackQueueFromCache(const SVPlaybackQueueRequest& request,
                                                                const SVDNowPlayingServerResult& result,
                                                                const std::shared_ptr<SVDSonivoClient>& client);
    void sendPlaybackQueueResponse(const SVPlaybackQueue& queue, const SVPlaybackQueueRequest& request,
                                   const platform::tavel::Object& message, const SVDNowPlayingServerResult& result,
                                   const std::shared_ptr<SVDSonivoClient>& client, Completion completion);
    void relayRequest(const SVPlaybackQueueRequest& request, const platform::tavel::Object& message,
                      const SVDNowPlayingServerResult& result, const std::shared_ptr<SVDSonivoClient>& client,
                      Completion completion);
    // The request's own policy, else 1 on the local origin and 3 on any other.
    static int32_t cachingPolicyForRequest(const SVPlaybackQueueRequest& request, const SVPlayerPath& path);
};
