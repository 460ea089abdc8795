/*
 * Keeps two bounded lists under one mutex: what a client was given (subscriptions) and what it has
 * asked for (requests). Giving a client a queue records a subscription under its items'
 * identifiers, and a later list of items is filtered by path, transaction name and those
 * identifiers. Requests are added, removed by identifier, or replaced for a whole path from
 * encoded bytes. The mutex is not recursive, so code that holds it must not call the methods that
 * lock it.
 */
#include "media/client/SVPlaybackQueueSubscriptions.h"

#include "media/client/SVDefines.h"

void SVPlaybackQueueSubscriptions::subscribe(const SVPlayerPath& path,
                                             std::optional<std::string> requestIdentifier,
                                             std::set<uint64_t> names,
                                             std::set<std::string> contentItemIdentifiers) {
    std::lock_guard<std::mutex> g(mutex_);
    // Entries are appended without merging, so subscribing twice to the same items takes two
    // places. Lookups collect identifiers in a set, so the duplicate does not show in their
    // result.
    subscriptions_.push_back(
        {path, std::move(requestIdentifier), std::move(names), std::move(contentItemIdentifiers)});
    // This bound covers all paths together, so a busy path can push out another path's entry. New
    // entries go to the back, which makes the front the oldest: with 257 entries, 257 - 256 = 1 is
    // erased.
    if (subscriptions_.size() > kMaximumSubscriptions)
        subscriptions_.erase(subscriptions_.begin(),
                             subscriptions_.begin() + static_cast<long>(subscriptions_.size() - kMaximumSubscriptions));
}

void SVPlaybackQueueSubscriptions::subscribeToPlaybackQueue(const SVPlayerPath& path, const SVPlaybackQueue& queue,
                                                            const SVPlaybackQueueRequest& request) {
    std::set<std::string> identifiers;
    // Items that share an ancestor collapse into one identifier here. Lookups must derive their
    // key with the same call, or they would miss these entries.
    for (const auto& item : queue.contentItems) identifiers.insert(item.ancestorIdentifierOrIdentifier());
    subscribe(path, request.requestIdentifier, SVPlaybackQueueRequestTransactionNames(request),
              std::move(identifiers));
}

std::vector<SVContentItem> SVPlaybackQueueSubscriptions::subscribedContentItems(
    const SVPlayerPath& path, const std::vector<SVContentItem>& items, const SVPlaybackQueueRequest& request) const {
    std::map<std::string, std::optional<std::string>> map;
    // A null request id means that no particular request is named, so the lookup accepts a
    // subscription made by any request.
    for (const auto& item : items) map.emplace(item.ancestorIdentifierOrIdentifier(), std::nullopt);
    std::set<std::string> subscribed;
    // Every subscription has the items themselves (7); a request for a kind asks for that kind.
    auto names = SVPlaybackQueueRequestTransactionNames(request);
    // With names {3, 7} only 3 is looked up; if 7 stayed, subscriptions without kind 3 would match
    // too. A lone {7} is kept, as otherwise nothing would be looked up.
    if (names.size() > 1) names.erase(kSVTransactionNameContentItems);
    // One matching name is enough for an item to count. Each lookup locks the mutex itself, so it
    // must not be held here.
    for (uint64_t name : names)
        for (auto& id : subscribedContentItemsIdentifiers(path, name, map)) subscribed.insert(id);
    std::vector<SVContentItem> out;
    for (const auto& item : items)
        if (subscribed.count(item.ancestorIdentifierOrIdentifier())) out.push_back(item);
    return out;
}

void SVPlaybackQueueSubscriptions::addRequest(const SVPlayerPath& path, const SVPlaybackQueueRequest& request) {
    std::lock_guard<std::mutex> g(mutex_);
    requests_.push_back({path, request});
    _locked_trimRequests(path);
}

// The caller must hold the mutex. Only entries of this path are counted and erased, from the
// front: with 66 of them the two oldest go, and other paths keep theirs.
void SVPlaybackQueueSubscriptions::_locked_trimRequests(const SVPlayerPath& path) {
    size_t count = 0;
    for (const auto& r : requests_) count += r.path == path;
    for (auto it = requests_.begin(); count > kMaximumRequestsPerPath && it != requests_.end();) {
        if (it->path == path) {
            // erase() returns the element after the erased one, so the iterator advances by itself
            // only in the other branch.
            it = requests_.erase(it);
            --count;
        } else {
            ++it;
        }
    }
}

void SVPlaybackQueueSubscriptions::removeRequest(const SVPlayerPath& path, const std::string& requestIdentifier) {
    std::lock_guard<std::mutex> g(mutex_);
    std::erase_if(requests_, [&](const Request& r) {
        return r.path == path && r.request.requestIdentifier == requestIdentifier;
    });
}

std::vector<SVPlaybackQueueRequest> SVPlaybackQueueSubscriptions::requests(const SVPlayerPath& path) const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<SVPlaybackQueueRequest> out;
    for (const auto& r : requests_)
        if (r.path == path) out.push_back(r.request);
    return out;
}

bool SVPlaybackQueueSubscriptions::readData(const SVPlayerPath& path, const std::vector<uint8_t>& data) {
    // Decoding comes before the lock and the erasure, so bytes that do not decode leave the old
    // requests in place. A list that decodes as empty clears the path.
    auto list = SVPlaybackQueueRequestsFromExternalRepresentation(data);
    if (!list) return false;
    std::lock_guard<std::mutex> g(mutex_);
    std::erase_if(requests_, [&](const Request& r) { return r.path == path; });
    for (auto& request : *list) requests_.push_back({path, std::move(request)});
    // A decoded list longer than the bound keeps its last 64 requests.
    _locked_trimRequests(path);
    return true;
}

void SVPlaybackQueueSubscriptions::removeAll() {
    std::lock_guard<std::mutex> g(mutex_);
    subscriptions_.clear();
    requests_.clear();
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
            // A subscription without a request identifier compares unequal to any named request,
            // so it does not match a packet that names one.
            if (requestID && s.requestIdentifier != requestID) continue;
            out.insert(identifier);
        }
    }
    return out;
}

bool SVPlaybackQueueSubscriptions::hasRequestIdentifier(const SVPlayerPath& path,
                                                        const std::string& requestIdentifier) const {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& r : requests_)
        if (r.path == path && r.request.requestIdentifier == requestIdentifier) return true;
    // A request that was answered is still found through its subscription after removeRequest()
    // took it off the first list.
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
