/*
 * Encodes playback-queue requests, answers them from a cached queue and moves requests and queues
 * in and out of messages. A request names its items either by identifier or by a range of
 * locations, and its include flags say which kinds of content each item should carry.
 * requestedItems() settles the first question and SVContentItemCreateFromRequest() the second;
 * SVPlaybackQueueCreateFromCache() joins them under a caching policy. The single and list
 * encodings both go through toProto() and fromProto().
 */
#include "media/client/SVPlaybackQueueRequest.h"

#include "media/client/SVDefines.h"
#include "media/client/SonivoValues.pb.h"

namespace {

// Must stay in step with fromProto(): a field handled in only one of them is silently lost on a
// round trip.
void toProto(const SVPlaybackQueueRequest& r, sonivo::proto::PlaybackQueueRequest* p) {
    if (r.requestIdentifier) p->set_request_identifier(*r.requestIdentifier);
    for (const auto& id : r.contentItemIdentifiers) p->add_content_item_identifiers(id);
    p->set_include_artwork(r.includeArtwork);
    p->set_artwork_width(r.artworkWidth);
    p->set_artwork_height(r.artworkHeight);
    p->set_caching_policy(r.cachingPolicy);
    p->set_location(r.location);
    p->set_length(r.length);
    p->set_include_metadata(r.includeMetadata);
    p->set_include_lyrics(r.includeLyrics);
    p->set_include_language_options(r.includeLanguageOptions);
    p->set_include_info(r.includeInfo);
    p->set_legacy_now_playing_info(r.legacyNowPlayingInfo);
    p->set_return_content_item_assets_in_user_completion(r.returnContentItemAssetsInUserCompletion);
}

SVPlaybackQueueRequest fromProto(const sonivo::proto::PlaybackQueueRequest& p) {
    SVPlaybackQueueRequest r;
    // Tested for presence so that an absent identifier stays none and does not turn into an empty
    // string. The other fields take whatever the message reads as when they are unset.
    if (p.has_request_identifier()) r.requestIdentifier = p.request_identifier();
    r.contentItemIdentifiers.assign(p.content_item_identifiers().begin(), p.content_item_identifiers().end());
    r.includeArtwork = p.include_artwork();
    r.artworkWidth = p.artwork_width();
    r.artworkHeight = p.artwork_height();
    r.cachingPolicy = p.caching_policy();
    r.location = p.location();
    r.length = p.length();
    r.includeMetadata = p.include_metadata();
    r.includeLyrics = p.include_lyrics();
    r.includeLanguageOptions = p.include_language_options();
    r.includeInfo = p.include_info();
    r.legacyNowPlayingInfo = p.legacy_now_playing_info();
    r.returnContentItemAssetsInUserCompletion = p.return_content_item_assets_in_user_completion();
    return r;
}

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The cached items a request names, with the location of the first one found.
std::vector<const SVContentItem*> requestedItems(const SVPlaybackQueue& cache, const SVPlaybackQueueRequest& request,
                                                 size_t& wanted, int64_t& location) {
    // Identifiers win over the range, which is ignored when there are any. Items come back in the
    // order asked for, so with a cache at location 10 holding a, b and c, a request for c and a
    // finds c then a, with location 12, that of c.
    std::vector<const SVContentItem*> found;
    location = 0;
    if (!request.contentItemIdentifiers.empty()) {
        // Repeated identifiers count each time here and are also found each time, so the
        // comparison of found with wanted still holds.
        wanted = request.contentItemIdentifiers.size();
        for (const auto& id : request.contentItemIdentifiers)
            for (size_t i = 0; i < cache.contentItems.size(); ++i)
                if (cache.contentItems[i].identifier == id) {
                    if (found.empty()) location = cache.location + static_cast<int64_t>(i);
                    found.push_back(&cache.contentItems[i]);
                    // Takes the first match only, so an identifier that occurs twice in the cache
                    // cannot make up for another that is missing.
                    break;
                }
        return found;
    }
    // Walks the cache, not the range: the range comes from a client and may be of any size.
    wanted = request.length > 0 ? static_cast<size_t>(request.length) : 0;
    // Stands when nothing matches. With a cache covering 10 to 14 and a request for location 12,
    // length 10, wanted is 10 but only 12, 13 and 14 are found.
    location = request.location;
    for (size_t i = 0; i < cache.contentItems.size() && request.length > 0; ++i) {
        int64_t at = 0, offset = 0;
        // Locations rise with the index, so once one overflows, all later ones would too.
        if (__builtin_add_overflow(cache.location, static_cast<int64_t>(i), &at)) break;
        // The item must lie at or after the start and less than length past it. Comparing the
        // offset avoids computing location + length, which could overflow. If the subtraction
        // itself overflows, the item is farther away than any length can reach and is skipped.
        if (at < request.location || __builtin_sub_overflow(at, request.location, &offset) ||
            offset >= request.length)
            continue;
        if (found.empty()) location = at;
        found.push_back(&cache.contentItems[i]);
    }
    return found;
}

// Whether the item holds every kind the request asks for.
bool holdsAll(const SVContentItem& item, const SVPlaybackQueueRequest& request) {
    return (!request.includesArtwork() || (item.artworkData && !item.artworkData->empty())) &&
           (!request.includeMetadata || item.nowPlayingInfo) && (!request.includeLyrics || item.lyrics) &&
           (!request.includeLanguageOptions || item.languageOptions) && (!request.includeInfo || item.info);
}

}  // namespace

std::vector<uint8_t> SVPlaybackQueueRequest::externalRepresentation() const {
    sonivo::proto::PlaybackQueueRequest p;
    toProto(*this, &p);
    return bytesOf(p.SerializeAsString());
}

std::optional<SVPlaybackQueueRequest> SVPlaybackQueueRequest::fromExternalRepresentation(
    const std::vector<uint8_t>& data) {
    sonivo::proto::PlaybackQueueRequest p;
    if (!p.ParseFromArray(data.data(), static_cast<int>(data.size()))) return std::nullopt;
    return fromProto(p);
}

// Shows identifiers or the range, whichever selects the items. A request without identifiers or
// artwork, for three items from 0 under policy 1, reads "<SVPlaybackQueueRequest (null) range =
// {0, 3} policy = 1>".
std::string SVPlaybackQueueRequest::description() const {
    std::string text = "<SVPlaybackQueueRequest " + requestIdentifier.value_or("(null)");
    if (!contentItemIdentifiers.empty()) {
        text += " identifiers = [";
        for (size_t i = 0; i < contentItemIdentifiers.size(); ++i)
            text += (i ? ", " : "") + contentItemIdentifiers[i];
        text += "]";
    } else {
        text += " range = {" + std::to_string(location) + ", " + std::to_string(length) + "}";
    }
    text += " policy = " + std::to_string(cachingPolicy);
    if (includesArtwork()) text += " artwork";
    if (legacyNowPlayingInfo) text += " legacy";
    return text + ">";
}

// Each name handled turns on one kind of content. Any other name, kSVTransactionNameContentItems
// among them, has no case and gives a request left at its defaults.
SVPlaybackQueueRequest SVPlaybackQueueRequestCreateFromTransactionName(uint64_t name) {
    SVPlaybackQueueRequest r;
    switch (name) {
        case kSVTransactionNameArtwork:
            r.includeArtwork = true;
            r.artworkWidth = r.artworkHeight = 600;
            break;
        case kSVTransactionNameLyrics:
            r.includeLyrics = true;
            break;
        case kSVTransactionNameLanguageOptions:
            r.includeLanguageOptions = true;
            break;
        case kSVTransactionNameInfo:
            r.includeInfo = true;
            break;
        case kSVTransactionNameMetadata:
            r.includeMetadata = true;
            break;
        default:
            break;
    }
    return r;
}

std::set<uint64_t> SVPlaybackQueueRequestTransactionNames(const SVPlaybackQueueRequest& r) {
    // The content items are named in every case, so the set is never empty, even for a request
    // that asks for no kind of content.
    std::set<uint64_t> names{kSVTransactionNameContentItems};
    if (r.includesArtwork()) names.insert(kSVTransactionNameArtwork);
    if (r.includeLyrics) names.insert(kSVTransactionNameLyrics);
    if (r.includeLanguageOptions) names.insert(kSVTransactionNameLanguageOptions);
    if (r.includeInfo) names.insert(kSVTransactionNameInfo);
    if (r.includeMetadata) names.insert(kSVTransactionNameMetadata);
    return names;
}

// Asks for every kind of content over the given range, with the same artwork size as an artwork
// transaction.
SVPlaybackQueueRequest SVPlaybackQueueRequestGetCachedRequest(int64_t location, int64_t length) {
    SVPlaybackQueueRequest r;
    r.location = location;
    r.length = length;
    r.includeArtwork = true;
    r.artworkWidth = r.artworkHeight = 600;
    r.includeMetadata = r.includeLyrics = r.includeLanguageOptions = r.includeInfo = true;
    return r;
}

SVPlaybackQueueRequest SVPlaybackQueueRequestCreateWithIdentifiers(std::vector<std::string> identifiers) {
    SVPlaybackQueueRequest r;
    r.contentItemIdentifiers = std::move(identifiers);
    return r;
}

// Keeps the selection of items, the caching policy and the metadata flag but drops the other kinds
// of content. The artwork width and height stay in the copy although artwork is no longer asked
// for.
SVPlaybackQueueRequest SVPlaybackQueueRequestCreateFrom(const SVPlaybackQueueRequest& request) {
    SVPlaybackQueueRequest r = request;
    r.includeArtwork = false;
    r.includeLyrics = r.includeLanguageOptions = r.includeInfo = false;
    return r;
}

SVContentItem SVContentItemCreateFromRequest(const SVContentItem& item, const SVPlaybackQueueRequest& request) {
    SVContentItem part;
    // These four are copied whatever the request says. An item can therefore carry an artwork
    // identifier without artwork data, which tells the receiver which artwork it is without the
    // bytes.
    part.identifier = item.identifier;
    part.ancestorIdentifier = item.ancestorIdentifier;
    part.playbackRate = item.playbackRate;
    part.artworkIdentifier = item.artworkIdentifier;
    if (request.includesArtwork()) {
        part.artworkData = item.artworkData;
        part.artworkWidth = item.artworkWidth;
    }
    if (request.includeMetadata) part.nowPlayingInfo = item.nowPlayingInfo;
    if (request.includeLyrics) part.lyrics = item.lyrics;
    if (request.includeLanguageOptions) part.languageOptions = item.languageOptions;
    if (request.includeInfo) part.info = item.info;
    return part;
}

std::vector<SVContentItem> SVContentItemsCreateFromRequest(const std::vector<SVContentItem>& items,
                                                           const SVPlaybackQueueRequest& request) {
    std::vector<SVContentItem> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(SVContentItemCreateFromRequest(item, request));
    return out;
}

// Narrows the kinds of content only: all items and the location stay, even those outside the
// request's range. To select items as well, use SVPlaybackQueueCreateFromCache().
SVPlaybackQueue SVPlaybackQueueCreateFromRequest(const SVPlaybackQueue& queue, const SVPlaybackQueueRequest& request) {
    SVPlaybackQueue out;
    out.location = queue.location;
    out.contentItems = SVContentItemsCreateFromRequest(queue.contentItems, request);
    return out;
}

std::optional<SVPlaybackQueue> SVPlaybackQueueCreateFromCache(const std::optional<SVPlaybackQueue>& cache,
                                                              const SVPlaybackQueueRequest& request, int32_t policy) {
    if (!cache) return std::nullopt;
    // Relies on the policy constants being ordered from kSVPlaybackQueueCachingPolicyComplete up
    // to kSVPlaybackQueueCachingPolicyAnyCached; a number outside them never uses the cache.
    if (policy < kSVPlaybackQueueCachingPolicyComplete || policy > kSVPlaybackQueueCachingPolicyAnyCached)
        return std::nullopt;
    size_t wanted = 0;
    int64_t location = 0;
    // Holds pointers into the cached queue, which stays unchanged until the items are copied
    // below.
    const auto found = requestedItems(*cache, request, wanted, location);
    // The policies loosen step by step. The complete one needs all wanted items with all kinds
    // asked for, one in between needs the items only, and any-cached takes what there is. Three
    // items found of ten wanted thus pass only under any-cached, which even answers with an empty
    // queue when nothing matches. A length of 0 without identifiers wants nothing, so it gives an
    // empty queue under each accepted policy.
    if (policy != kSVPlaybackQueueCachingPolicyAnyCached && found.size() < wanted) return std::nullopt;
    if (policy == kSVPlaybackQueueCachingPolicyComplete)
        for (const SVContentItem* item : found)
            if (!holdsAll(*item, request)) return std::nullopt;
    SVPlaybackQueue out;
    out.location = location;
    for (const SVContentItem* item : found) out.contentItems.push_back(SVContentItemCreateFromRequest(*item, request));
    return out;
}

void SVPlaybackQueueRequestAddToMessage(platform::tavel::Object& message, const SVPlaybackQueueRequest& request) {
    message.set(kSVTavelPlaybackQueueRequestDataKey, platform::tavel::Object::data(request.externalRepresentation()));
}

// None stands both for a message without a request and for one whose bytes do not parse, so a
// caller cannot tell them apart.
std::optional<SVPlaybackQueueRequest> SVPlaybackQueueRequestCreateFromMessage(const platform::tavel::Object& message) {
    const auto* data = message.getData(kSVTavelPlaybackQueueRequestDataKey);
    return data ? SVPlaybackQueueRequest::fromExternalRepresentation(*data) : std::nullopt;
}

void SVAddPlaybackQueueToTavelMessage(platform::tavel::Object& message, const SVPlaybackQueue& queue) {
    message.set(kSVTavelPlaybackQueueDataKey, platform::tavel::Object::data(queue.externalRepresentation()));
}

std::optional<SVPlaybackQueue> SVPlaybackQueueCreateFromTavelMessage(const platform::tavel::Object& message) {
    const auto* data = message.getData(kSVTavelPlaybackQueueDataKey);
    return data ? SVPlaybackQueue::fromExternalRepresentation(*data) : std::nullopt;
}

std::vector<uint8_t> SVPlaybackQueueRequestsExternalRepresentation(const std::vector<SVPlaybackQueueRequest>& requests) {
    sonivo::proto::PlaybackQueueRequestList list;
    // add_requests() appends an element that the list owns, and toProto() fills it in place.
    for (const auto& r : requests) toProto(r, list.add_requests());
    return bytesOf(list.SerializeAsString());
}

std::optional<std::vector<SVPlaybackQueueRequest>> SVPlaybackQueueRequestsFromExternalRepresentation(
    const std::vector<uint8_t>& data) {
    sonivo::proto::PlaybackQueueRequestList list;
    // All or nothing: bytes that do not parse give none, not the requests read so far. An empty
    // list that does parse gives an empty vector, which is a valid result.
    if (!list.ParseFromArray(data.data(), static_cast<int>(data.size()))) return std::nullopt;
    std::vector<SVPlaybackQueueRequest> out;
    for (const auto& p : list.requests()) out.push_back(fromProto(p));
    return out;
}
