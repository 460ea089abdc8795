#include "media/core/SVDNowPlayingPlaybackQueueServer.h"

#include "media/client/SVDefines.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDTavel.h"
#include "media/core/SVDTransactionServer.h"

using platform::tavel::Object;

int32_t SVDNowPlayingPlaybackQueueServer::cachingPolicyForRequest(const SVPlaybackQueueRequest& request,
                                                                  const SVPlayerPath& path) {
    if (request.cachingPolicy != kSVPlaybackQueueCachingPolicyUnspecified) return request.cachingPolicy;
    return path.origin && path.origin->isLocal() ? kSVPlaybackQueueCachingPolicyComplete
                                                 : kSVPlaybackQueueCachingPolicyAnyCached;
}

void SVDNowPlayingPlaybackQueueServer::handlePlaybackQueueRequest(const Object& message,
                                                                  const std::shared_ptr<SVDSonivoClient>& client) {
    auto r = SVDSonivoServer::server()->nowPlayingServer()->queryExistingPlayerPathForTavelMessage(message);
    auto request = SVPlaybackQueueRequestCreateFromMessage(message);
    if (!request) {
        // Without a request there is nothing to answer from or to relay.
        platform::log::logError(SVDLogGeneral(), "%{public}s playbackQueue request without a request",
                                client->displayName().c_str());
        SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeInvalidArgument);
        return;
    }
    if (request->legacyNowPlayingInfo) {
        client->setHasRequestedLegacyNowPlayingInfo(true);
        if (request->includesArtwork()) client->setHasRequestedLegacyNowPlayingArtwork(true);
    }
    if (r.error != 0) {
        platform::log::logError(SVDLogGeneral(),
                                "%{public}s playbackQueue request %{public}s returning with error: %{public}s",
                                client->displayName().c_str(), request->description().c_str(),
                                SVErrorCodeDescription(r.error));
        SVDTavelSendReplyWithErrorCode(message, r.error);
        return;
    }
    client->playbackQueueRequests().addRequest(r.playerPath, *request);
    if (auto queue = createPlaybackQueueFromCache(*request, r, client))
        sendPlaybackQueueResponse(*queue, *request, message, r, client, nullptr);
    else
        relayRequest(*request, message, r, client, nullptr);
}

std::optional<SVPlaybackQueue> SVDNowPlayingPlaybackQueueServer::createPlaybackQueueFromCache(
    const SVPlaybackQueueRequest& request, const SVDNowPlayingServerResult& r,
    const std::shared_ptr<SVDSonivoClient>& client) {
    platform::log::logDefault(SVDLogGeneral(),
                              "%{public}s is requesting playbackQueue for %{public}s with request %{public}s",
                              client->displayName().c_str(), r.playerPath.description().c_str(),
                              request.description().c_str());
    const int32_t policy = cachingPolicyForRequest(request, r.playerPath);
    if (policy == kSVPlaybackQueueCachingPolicyNever) return std::nullopt;
    const auto cached = r.playerClient ? r.playerClient->playbackQueue() : std::nullopt;
    auto queue = SVPlaybackQueueCreateFromCache(cached, request, policy);
    if (queue) {
        if (policy == kSVPlaybackQueueCachingPolicyItems && request.includesArtwork()) {
            std::vector<SVContentItem> missing;
            for (const auto& item : cached->contentItems)
                if (item.artworkIdentifier && (!item.artworkData || item.artworkData->empty()))
                    missing.push_back(item);
            r.playerClient->requestArtworkForContentItems(missing);
        }
        return queue;
    }
    // An app that never published a queue is not asked for one.
    if (!cached) return SVPlaybackQueueCreateEmpty();
    return std::nullopt;
}

void SVDNowPlayingPlaybackQueueServer::sendPlaybackQueueResponse(
    const SVPlaybackQueue& queue, const SVPlaybackQueueRequest& request, const Object& message,
    const SVDNowPlayingServerResult& r, const std::shared_ptr<SVDSonivoClient>& client, Completion completion) {
    platform::log::logDefault(SVDLogGeneral(), "PlaybackQueue request %{public}s being handled by cache",
                              request.description().c_str());
    client->playbackQueueRequests().subscribeToPlaybackQueue(r.playerPath, queue, request);
    SVPlaybackQueue reply = queue;
    if (!request.returnContentItemAssetsInUserCompletion) {
        // The reply stays small; the assets follow as a content-item transaction.
        reply = SVPlaybackQueueCreateFromRequest(queue, SVPlaybackQueueRequestCreateFrom(request));
        SVDSonivoServer::server()->transactionServer()->sendContentItemTransactionWithPlaybackQueue(queue, request,
                                                                                                   r.playerPath);
    }
    SVDTavelSendReplyWithBlock(message, [&](Object& m) {
        SVAddPlaybackQueueToTavelMessage(m, reply);
        m.set(kSVTavelErrorCodeKey, Object::uint64(kSVErrorCodeNoError));
    });
    if (completion) completion(reply);
}

void SVDNowPlayingPlaybackQueueServer::relayRequest(const SVPlaybackQueueRequest& request, const Object& message,
                                                    const SVDNowPlayingServerResult& r,
                                                    const std::shared_ptr<SVDSonivoClient>& client,
                                                    Completion completion) {
    auto app = r.tavelClient;
    platform::log::logDefault(SVDLogGeneral(), "PlaybackQueue request %{public}s from %{public}s is relaying to %{public}s",
                              request.description().c_str(), client->displayName().c_str(),
                              app ? app->displayName().c_str() : "(null)");
    if (!app) {
        // Nobody serves the path (a path of the daemon's own making): there is nobody to ask.
        SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeClientConnectionBroken);
        if (completion) completion(std::nullopt);
        return;
    }
    Object relayed = message;
    relayed.set(kSVTavelMessageIDKey, Object::uint64(kSVTavelPlaybackQueueRequestMessage));
    SVPlayerPathAddToMessage(relayed, r.playerPath);
    std::weak_ptr<SVDSonivoClient> requester = client;
    auto player = r.playerClient;
    const SVPlayerPath path = r.playerPath;
    app->relayTavelMessage(relayed, true, [request, requester, player, path, completion](Object& answer) {
        platform::log::logDefault(SVDLogGeneral(), "PlaybackQueue response received for request %{public}s",
                                  request.description().c_str());
        uint64_t error = SVDTavelIsConnectionError(answer) ? kSVErrorCodeClientConnectionBroken
                                                           : answer.getUInt64(kSVTavelErrorCodeKey).value_or(0);
        auto sender = requester.lock();
        if (error == kSVErrorCodeNoError) {
            auto queue = SVPlaybackQueueCreateFromTavelMessage(answer);
            if (queue && queue->contentItems.size() > SVDNowPlayingServer::kMaximumQueueItems) {
                error = kSVErrorCodeLimitReached;
            } else {
                if (queue) {
                    if (sender) sender->playbackQueueRequests().subscribeToPlaybackQueue(path, *queue, request);
                    if (player) player->updatePlaybackQueue(*queue, false);
                }
                answer.set(kSVTavelErrorCodeKey, Object::uint64(kSVErrorCodeNoError));
                if (completion) completion(queue);
                return;
            }
        }
        if (!answer.isDictionary()) answer = Object::dictionary();
        answer.set(kSVTavelErrorCodeKey, Object::uint64(error));
        platform::log::logError(SVDLogGeneral(), "PlaybackQueue request %{public}s received Error: %{public}s",
                                request.description().c_str(), SVErrorCodeDescription(error));
        if (sender && request.requestIdentifier) sender->playbackQueueRequests().removeRequest(path, *request.requestIdentifier);
        if (completion) completion(std::nullopt);
    });
}
