#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "media/client/SVLyricsEvent.h"
#include "media/client/SVValues.h"
#include "platform/queue/Queue.h"

// Now-playing requests a process makes of the daemon through the shared service.

// The player's playback queue for `request` (0xf004), from the daemon's copy when the request's
// caching policy allows it, else from the app. `completion` runs once on `queue` with the queue
// and 0, or with none and a media-remote error number (the daemon's, or one for a failed send).
using SVPlaybackQueueCompletion = std::function<void(std::optional<SVPlaybackQueue> queue, uint64_t error)>;
void SVSonivoRequestNowPlayingPlaybackQueueForPlayer(const SVPlaybackQueueRequest& request,
                                                     const SVPlayerPath& path,
                                                     std::shared_ptr<platform::queue::Queue> queue,
                                                     SVPlaybackQueueCompletion completion);

// Hands a lyrics event to the app of the path (0xf014); with no path, to the active player of
// the active origin. Not answered.
void SVSonivoSendLyricsEvent(const SVLyricsEvent& event, const std::optional<SVPlayerPath>& path);
