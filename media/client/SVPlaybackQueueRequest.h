#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "media/client/SVValues.h"
#include "platform/tavel/Object.h"

// Caching policies of a playback-queue request.
enum : int32_t {
    kSVPlaybackQueueCachingPolicyUnspecified = 0,
    // From the cache only when it holds every requested item with every kind asked for.
    kSVPlaybackQueueCachingPolicyComplete = 1,
    // From the cache when it holds every requested item; missing artwork is fetched afterwards.
    kSVPlaybackQueueCachingPolicyItems = 2,
    // Whatever the cache holds of the requested items.
    kSVPlaybackQueueCachingPolicyAnyCached = 3,
    // Always from the app.
    kSVPlaybackQueueCachingPolicyNever = 4,
};

// The request that asks for the kind of content a transaction name carries (2 to 7).
SVPlaybackQueueRequest SVPlaybackQueueRequestCreateFromTransactionName(uint64_t name);
// The content-item transaction names whose content the request asks for: 7 (the items) always.
std::set<uint64_t> SVPlaybackQueueRequestTransactionNames(const SVPlaybackQueueRequest& request);
// The request that stands for what a published queue of this range holds: every kind.
SVPlaybackQueueRequest SVPlaybackQueueRequestGetCachedRequest(int64_t location, int64_t length);
// A request for the items with these identifiers that asks for no kind of content yet.
SVPlaybackQueueRequest SVPlaybackQueueRequestCreateWithIdentifiers(std::vector<std::string> identifiers);
// The same request without its assets (artwork, lyrics, language options, info): what a reply
// carries when the assets follow in a content-item transaction.
SVPlaybackQueueRequest SVPlaybackQueueRequestCreateFrom(const SVPlaybackQueueRequest& request);

// The part of an item a request asks for: its identifiers, rate and artwork identifier always,
// each kind of content only when asked for.
SVContentItem SVContentItemCreateFromRequest(const SVContentItem& item, const SVPlaybackQueueRequest& request);
std::vector<SVContentItem> SVContentItemsCreateFromRequest(const std::vector<SVContentItem>& items,
                                                           const SVPlaybackQueueRequest& request);
SVPlaybackQueue SVPlaybackQueueCreateFromRequest(const SVPlaybackQueue& queue,
                                                 const SVPlaybackQueueRequest& request);
inline SVPlaybackQueue SVPlaybackQueueCreateEmpty() { return SVPlaybackQueue{}; }
inline SVPlaybackQueue SVPlaybackQueueCreateWithNowPlayingContentItem(const SVContentItem& item) {
    return SVPlaybackQueue::withContentItem(item);
}

// Answers a request from a cached queue under a caching policy (1 to 3, above); nothing when
// the policy sends the request to the app, or when nothing is cached.
std::optional<SVPlaybackQueue> SVPlaybackQueueCreateFromCache(const std::optional<SVPlaybackQueue>& cache,
                                                              const SVPlaybackQueueRequest& request,
                                                              int32_t policy);

// Message coding.
inline constexpr const char* kSVTavelPlaybackQueueRequestDataKey = "SVTAVEL_PLAYBACK_QUEUE_REQUEST_DATA_KEY";
inline constexpr const char* kSVTavelPlaybackQueueRequestsDataKey = "SVTAVEL_PLAYBACK_QUEUE_REQUESTS_DATA";
void SVPlaybackQueueRequestAddToMessage(platform::tavel::Object& message, const SVPlaybackQueueRequest& request);
// Nothing when the message has no request or its bytes are no request.
std::optional<SVPlaybackQueueRequest> SVPlaybackQueueRequestCreateFromMessage(
    const platform::tavel::Object& message);
void SVAddPlaybackQueueToTavelMessage(platform::tavel::Object& message, const SVPlaybackQueue& queue);
std::optional<SVPlaybackQueue> SVPlaybackQueueCreateFromTavelMessage(const platform::tavel::Object& message);

std::vector<uint8_t> SVPlaybackQueueRequestsExternalRepresentation(
    const std::vector<SVPlaybackQueueRequest>& requests);
std::optional<std::vector<SVPlaybackQueueRequest>> SVPlaybackQueueRequestsFromExternalRepresentation(
    const std::vector<uint8_t>& data);
