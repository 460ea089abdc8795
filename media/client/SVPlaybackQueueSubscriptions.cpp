#include "media/client/SVPlaybackQueueSubscriptions.h"

void SVPlaybackQueueSubscriptions::subscribe(const SVPlayerPath& path,
                                             std::optional<std::string> requestIdentifier,
                                             std::set<uint64_t> names,
                                             std::set<std::string> contentItemIdentifiers) {
    std::lock_guard<std::mutex> g(mutex_);
    subscriptions_.push_back(
        {path, std::move(requestIdentifier), std::move(names), std::move(contentItemIdentifiers)});
}

void SVPlaybackQueueSubscriptions::removeAll() {
    std::lock_guard<std::mutex> g(mutex_);
    subscriptions_.clear();
}

std::set<std::string> SVPlaybackQueueSubscriptions::subscribedContentItemsIdentifiers(
    const SVPlayerPath& path, uint64_t name,
    const std::map<std::string, std::optional<std::string>>& requestIDs) const {
    std::set<std::string> out;
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& s : subscriptions_) {
        if (!(s.path == path) || !s.names.count(name)) continue;
        for (const auto& [identifier, requestID] : requestIDs) {
            if (!s.contentItemIdentifiers.count(identifier)) continue;
            if (requestID && s.requestIdentifier != requestID) continue;
            out.insert(identifier);
        }
    }
    return out;
}

bool SVPlaybackQueueSubscriptions::hasRequestIdentifier(const SVPlayerPath& path,
                                                        const std::string& requestIdentifier) const {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& s : subscriptions_)
        if (s.path == path && s.requestIdentifier == requestIdentifier) return true;
    return false;
}

std::string SVPlaybackQueueSubscriptions::description() const {
    std::lock_guard<std::mutex> g(mutex_);
    if (subscriptions_.empty()) return "(none)";
    std::string out;
    for (const auto& s : subscriptions_) {
        if (!out.empty()) out += ", ";
        out += "<" + s.path.description() + " request = " + s.requestIdentifier.value_or("(null)") +
               " items = (";
        std::string items;
        for (const auto& i : s.contentItemIdentifiers) items += (items.empty() ? "" : ", ") + i;
        out += items + ")>";
    }
    return out;
}
