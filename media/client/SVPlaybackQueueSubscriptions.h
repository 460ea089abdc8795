#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/client/SVPlaybackQueueRequest.h"
#include "media/client/SVValues.h"

// What one client subscribed to through its playback-queue requests: per player path, the
// content items it asked for, the kinds of content (transaction names) it wants of them, and
// the request that asked. Thread-safe.
class SVPlaybackQueueSubscriptions {
  public:
    void subscribe(const SVPlayerPath& path, std::optional<std::string> requestIdentifier,
                   std::set<uint64_t> names, std::set<std::string> contentItemIdentifiers);
    // What a client has of a queue it was given for a request: the queue's items, keyed as
    // their packets are, with the kinds of content the request asked for.
    void subscribeToPlaybackQueue(const SVPlayerPath& path, const SVPlaybackQueue& queue,
                                  const SVPlaybackQueueRequest& request);
    // Of `items`, those this client subscribed to for `path` with a request of the kind `request`
    // asks for, in their order.
    std::vector<SVContentItem> subscribedContentItems(const SVPlayerPath& path,
                                                      const std::vector<SVContentItem>& items,
                                                      const SVPlaybackQueueRequest& request) const;
    void removeAll();

    // Outstanding requests per path.
    void addRequest(const SVPlayerPath& path, const SVPlaybackQueueRequest& request);
    void removeRequest(const SVPlayerPath& path, const std::string& requestIdentifier);
    std::vector<SVPlaybackQueueRequest> requests(const SVPlayerPath& path) const;
    // Replaces the outstanding requests of `path` with the encoded list; false (and nothing
    // changed) when the bytes are no list.
    bool readData(const SVPlayerPath& path, const std::vector<uint8_t>& data);

    // Bounds: past them the oldest go first. A client that asks again and again must not make
    // the daemon keep every request and every answer it ever got.
    static constexpr size_t kMaximumRequestsPerPath = 64;
    static constexpr size_t kMaximumSubscriptions = 256;

    // Of the identifiers in `requestIDs` (content-item identifier -> the request id its packet
    // carries, if any), those that a subscription for `path` asks for with a request of `name`.
    // A packet that names a request counts only for that request's subscription.
    std::set<std::string> subscribedContentItemsIdentifiers(
        const SVPlayerPath& path, uint64_t name,
        const std::map<std::string, std::optional<std::string>>& requestIDs) const;
    // Whether a request with this identifier is pending for `path`.
    bool hasRequestIdentifier(const SVPlayerPath& path, const std::string& requestIdentifier) const;
    std::string description() const;

  private:
    struct Subscription {
        SVPlayerPath path;
        std::optional<std::string> requestIdentifier;
        std::set<uint64_t> names;
        std::set<std::string> contentItemIdentifiers;
    };
    struct Request {
        SVPlayerPath path;
        SVPlaybackQueueRequest request;
    };
    void _locked_trimRequests(const SVPlayerPath& path);
    mutable std::mutex mutex_;
    std::vector<Subscription> subscriptions_;
    std::vector<Request> requests_;
};
