#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/client/SVValues.h"

// What one client subscribed to through its playback-queue requests: per player path, the
// content items it asked for, the kinds of content (transaction names) it wants of them, and
// the request that asked. Thread-safe.
class SVPlaybackQueueSubscriptions {
  public:
    void subscribe(const SVPlayerPath& path, std::optional<std::string> requestIdentifier,
                   std::set<uint64_t> names, std::set<std::string> contentItemIdentifiers);
    void removeAll();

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
    mutable std::mutex mutex_;
    std::vector<Subscription> subscriptions_;
};
