/*
 * Sends now-playing requests to the daemon over the shared service. Both functions pack their
 * arguments into one message; the queue request then turns the reply into a single call of its
 * completion, while the lyrics event waits for nothing.
 */
#include "media/client/SVNowPlayingRequests.h"

#include "media/client/SVDefines.h"
#include "media/client/SVPlaybackQueueRequest.h"
#include "media/client/SVSharedService.h"
#include "media/client/SonivoProtocol.pb.h"

using platform::tavel::Object;

void SVSonivoRequestNowPlayingPlaybackQueueForPlayer(const SVPlaybackQueueRequest& request,
                                                     const SVPlayerPath& path,
                                                     std::shared_ptr<platform::queue::Queue> queue,
                                                     SVPlaybackQueueCompletion completion) {
    Object message = SVTavelMessageCreate(kSVTavelRequestPlaybackQueueMessage);
    SVPlaybackQueueRequestAddToMessage(message, request);
    SVPlayerPathAddToMessage(message, path);
    SVGetSharedService()->sendMessageWithReply(message, std::move(queue), [completion](const Object& reply) {
        // The order matters: first a reply that is no dictionary, then the daemon's own error, and
        // what is left is success. A successful reply without a readable queue gives an empty
        // queue, not none, so a completion that gets kSVErrorCodeNoError can count on having one.
        if (!reply.isDictionary()) return completion(std::nullopt, kSVErrorCodeClientConnectionBroken);
        uint64_t error = reply.getUInt64(kSVTavelErrorCodeKey).value_or(kSVErrorCodeNoError);
        if (error != kSVErrorCodeNoError) return completion(std::nullopt, error);
        completion(SVPlaybackQueueCreateFromTavelMessage(reply).value_or(SVPlaybackQueueCreateEmpty()),
                   kSVErrorCodeNoError);
    });
}

void SVSonivoSendLyricsEvent(const SVLyricsEvent& event, const std::optional<SVPlayerPath>& path) {
    Object message = SVTavelMessageCreate(kSVTavelSendLyricsEventMessage);
    sonivo::protocol::LyricsEvent encoded;
    event.toProtocol(encoded);
    const std::string bytes = encoded.SerializeAsString();
    message.set(kSVTavelLyricsEventDataKey, Object::data(bytes.data(), bytes.size()));
    if (path) SVPlayerPathAddToMessage(message, *path);
    SVGetSharedService()->sendMessage(message);
}
