// Playback-queue requests come from other processes (0xf004, the request lists of 0xf008): the
// bytes are read as a request and as a list of requests, and each request read is answered
// from a small cache under every policy, whose range arithmetic must hold for any numbers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/client/SVPlaybackQueueRequest.h"
#include "media/client/SVPlaybackQueueSubscriptions.h"

namespace {

void answer(const SVPlaybackQueueRequest& request) {
    static const SVPlaybackQueue cache = [] {
        SVPlaybackQueue q;
        q.location = 3;
        for (const char* id : {"a", "b", "c"}) {
            SVContentItem item;
            item.identifier = id;
            q.contentItems.push_back(item);
        }
        return q;
    }();
    for (int32_t policy = 0; policy <= 5; ++policy) (void)SVPlaybackQueueCreateFromCache(cache, request, policy);
    (void)SVPlaybackQueueCreateFromRequest(cache, SVPlaybackQueueRequestCreateFrom(request));
    (void)request.description();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    if (auto request = SVPlaybackQueueRequest::fromExternalRepresentation(bytes)) answer(*request);
    SVPlaybackQueueSubscriptions subscriptions;
    if (subscriptions.readData(SVPlayerPath{}, bytes))
        for (const auto& request : subscriptions.requests(SVPlayerPath{})) answer(request);
    return 0;
}
