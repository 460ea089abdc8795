/*
 * Converts the media value types to and from byte vectors so that they can travel in messages,
 * user info dictionaries and files. Most types are copied field by field into a protobuf message
 * by toProto() or a setter block, then passed to serialize(); decoding runs parse() and copies
 * back, giving nullopt when the bytes do not parse. The security settings use a property list and
 * errors a keyed archive instead. Optional fields are written only when present and read only when
 * marked present, so an absent value stays distinct from an empty one. The remaining functions
 * merge, split, strip or describe these values in memory.
 */
#include "media/client/SVValues.h"

#include "media/client/SVDefines.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PropertyList.h"

#include <cstring>

#include "media/client/SVDefines.h"
#include "media/client/SonivoValues.pb.h"

namespace {

template <class Message>
std::vector<uint8_t> serialize(const Message& m) {
    std::string bytes = m.SerializeAsString();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// False means malformed bytes; `m` may then be partly filled, so callers return nullopt without
// looking at it.
template <class Message>
bool parse(Message& m, const std::vector<uint8_t>& data) {
    return m.ParseFromArray(data.data(), static_cast<int>(data.size()));
}

void toProto(const SVOrigin& o, sonivo::proto::Origin* p) {
    p->set_identifier(o.identifier);
    p->set_display_name(o.displayName);
    p->set_type(o.type);
    // The device info is nested as its own encoded bytes, so its format is handled by the paired
    // device functions and not by this message.
    if (o.deviceInfo) {
        auto data = SVPairedDeviceCreateExternalRepresentation(*o.deviceInfo);
        p->set_device_info(std::string(data.begin(), data.end()));
    }
}

SVOrigin fromProto(const sonivo::proto::Origin& p) {
    SVOrigin o{p.identifier(), p.display_name(), p.type(), std::nullopt};
    // A device info that does not decode is left out, as an absent one.
    if (p.has_device_info())
        o.deviceInfo = SVPairedDeviceCreateFromExternalRepresentation(
            std::vector<uint8_t>(p.device_info().begin(), p.device_info().end()));
    return o;
}

}  // namespace

// Packs red, green, blue and alpha as 32-bit floats, 16 bytes in all, low byte first. Shifting
// instead of copying memory fixes the byte order whatever the host uses. For example 1.0 has the
// bits 0x3F800000 and is written as 00 00 80 3F.
std::vector<uint8_t> SVColor::data() const {
    std::vector<uint8_t> bytes;
    for (float f : {red, green, blue, alpha}) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
    return bytes;
}

// The inverse of data(). Any length other than 16 is rejected, which also keeps the indexing below
// in bounds. The component values themselves are not range-checked.
std::optional<SVColor> SVColor::fromData(const std::vector<uint8_t>& data) {
    if (data.size() != 16) return std::nullopt;
    float values[4];
    for (int v = 0; v < 4; ++v) {
        uint32_t bits = 0;
        // Component v starts at byte v * 4, so green (v = 1) is read from bytes 4 to 7. The cast
        // to 32 unsigned bits comes before the shift because a plain byte would be promoted to
        // signed int and could reach its sign bit when shifted by 24.
        for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(data[v * 4 + i]) << (8 * i);
        std::memcpy(&values[v], &bits, sizeof bits);
    }
    return SVColor{values[0], values[1], values[2], values[3]};
}

namespace {

void toProto(const SVNowPlayingClientRecord& c, sonivo::proto::NowPlayingClient* p) {
    p->set_process_identifier(c.processIdentifier);
    p->set_bundle_identifier(c.bundleIdentifier);
    p->set_display_name(c.displayName);
    p->set_parent_application_bundle_identifier(c.parentApplicationBundleIdentifier);
    p->set_visibility(c.visibility);
    if (c.tintColor) {
        const auto bytes = c.tintColor->data();
        p->set_tint_color(std::string(bytes.begin(), bytes.end()));
    }
    p->set_user_identifier(c.userIdentifier);
}

SVNowPlayingClientRecord fromProto(const sonivo::proto::NowPlayingClient& p) {
    // The initializer is positional, so its order has to follow the field order of the struct; the
    // tint colour and user identifier are filled in afterwards.
    SVNowPlayingClientRecord c{p.process_identifier(), p.bundle_identifier(), p.display_name(),
                               p.parent_application_bundle_identifier(), p.visibility()};
    if (p.has_tint_color())
        c.tintColor = SVColor::fromData(std::vector<uint8_t>(p.tint_color().begin(), p.tint_color().end()));
    c.userIdentifier = p.user_identifier();
    return c;
}

// Writes a value tree recursively, using one kind of the message per value. Signed and unsigned
// integers keep separate kinds so that large unsigned numbers survive. Two things do not
// round-trip: a set comes back as an array, and an error comes back as an empty value or, in a
// dictionary, not at all.
void toProto(const platform::Value& v, sonivo::proto::Value* p) {
    using K = platform::Value::Kind;
    switch (v.kind()) {
        case K::Bool:
            p->set_bool_value(*v.asBool());
            break;
        case K::Int:
            p->set_int_value(*v.asInt());
            break;
        case K::UInt:
            p->set_uint_value(*v.asUInt());
            break;
        case K::Real:
            p->set_real_value(*v.asDouble());
            break;
        case K::String:
            p->set_string_value(*v.asString());
            break;
        case K::Data:
            p->set_data_value(std::string(v.asData()->begin(), v.asData()->end()));
            break;
        case K::Date:
            p->set_date_value(v.asDate()->secondsSinceReference);
            break;
        case K::UUID: {
            const platform::UUID uuid = *v.asUUID();
            p->set_uuid_value(std::string(uuid.bytes().begin(), uuid.bytes().end()));
            break;
        }
        case K::URL:
            p->set_url_value(v.asURL()->string());
            break;
        case K::Array:
        case K::Set: {
            // Asking for the mutable array is what selects the kind, so an empty array is still
            // decoded as an array. The dictionary case below relies on the same effect.
            auto* a = p->mutable_array_value();
            // Null and error items still add an element with no kind set, which keeps the
            // positions of the others: [1, null, 3] is written as three items.
            for (const auto& item : v.isArray() ? *v.asArray() : *v.asSet()) toProto(item, a->add_items());
            break;
        }
        case K::Dictionary: {
            auto* d = p->mutable_dictionary_value();
            for (const auto& [key, item] : *v.asDictionary()) {
                // Checked before add_entries(), so a null or error value leaves no entry behind:
                // {"a": 1, "b": null} is written with "a" alone.
                if (item.isError() || item.isNull()) continue;
                auto* e = d->add_entries();
                e->set_key(key);
                toProto(item, e->mutable_value());
            }
            break;
        }
        case K::Null:
        case K::Error:
            break;
    }
}

// Rebuilds the tree that toProto() wrote. A part that cannot be rebuilt is replaced by a fallback
// and does not fail the whole decode, so one bad element does not cost the caller the others.
platform::Value fromProto(const sonivo::proto::Value& p) {
    using P = sonivo::proto::Value;
    switch (p.kind_case()) {
        case P::kBoolValue:
            return p.bool_value();
        case P::kIntValue:
            return p.int_value();
        case P::kUintValue:
            return p.uint_value();
        case P::kRealValue:
            return p.real_value();
        case P::kStringValue:
            return platform::Value(p.string_value());
        case P::kDataValue:
            return platform::Value::data(p.data_value());
        case P::kDateValue:
            return platform::Date{p.date_value()};
        case P::kUuidValue: {
            const std::string& bytes = p.uuid_value();
            // Bytes that do not form a UUID become an empty value.
            if (auto u =
                    platform::UUID::fromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                return platform::Value(*u);
            return platform::Value();
        }
        case P::kUrlValue: {
            auto u = platform::URL::parse(p.url_value());
            // Text that does not parse as a URL is kept as a plain string, so its content is not
            // lost.
            return u ? platform::Value(*u) : platform::Value(p.url_value());
        }
        case P::kArrayValue: {
            platform::Value::Array items;
            for (const auto& item : p.array_value().items()) items.push_back(fromProto(item));
            return platform::Value(std::move(items));
        }
        case P::kDictionaryValue: {
            platform::Value::Dictionary d;
            for (const auto& e : p.dictionary_value().entries())
                d.insert_or_assign(e.key(), fromProto(e.value()));
            return platform::Value(std::move(d));
        }
        case P::KIND_NOT_SET:
            break;
    }
    return {};
}

}  // namespace

std::vector<uint8_t> SVOrigin::externalRepresentation() const {
    sonivo::proto::Origin p;
    toProto(*this, &p);
    return serialize(p);
}

// Succeeds even if the nested device info is undecodable; fromProto() then leaves that field
// absent.
std::optional<SVOrigin> SVOrigin::fromExternalRepresentation(const std::vector<uint8_t>& data) {
    sonivo::proto::Origin p;
    if (!parse(p, data)) return std::nullopt;
    return fromProto(p);
}

std::vector<uint8_t> SVNowPlayingClientRecord::externalRepresentation() const {
    sonivo::proto::NowPlayingClient p;
    toProto(*this, &p);
    return serialize(p);
}

std::optional<SVNowPlayingClientRecord> SVNowPlayingClientRecord::fromExternalRepresentation(
    const std::vector<uint8_t>& data) {
    sonivo::proto::NowPlayingClient p;
    if (!parse(p, data)) return std::nullopt;
    return fromProto(p);
}

std::vector<uint8_t> SVPlayerRecord::externalRepresentation() const {
    sonivo::proto::Player p;
    p.set_identifier(identifier);
    p.set_display_name(displayName);
    return serialize(p);
}

std::optional<SVPlayerRecord> SVPlayerRecord::fromExternalRepresentation(const std::vector<uint8_t>& data) {
    sonivo::proto::Player p;
    if (!parse(p, data)) return std::nullopt;
    return SVPlayerRecord{p.identifier(), p.display_name()};
}

// A shared constant with identifier 1, type 0 and no device info. The reference stays valid for
// the life of the program, and initialization is thread-safe as for any function-local static.
const SVOrigin& SVOrigin::localOrigin() {
    static const SVOrigin local{1, "Local", 0};
    return local;
}

const SVPlayerRecord& SVPlayerRecord::defaultPlayer() {
    static const SVPlayerRecord player{"SVPlayerIdentifierDefaultPlayer", "Default Player"};
    return player;
}

std::vector<uint8_t> SVPlayerPath::externalRepresentation() const {
    sonivo::proto::PlayerPath p;
    // Calling mutable_origin() marks the field as present even if nothing is then set in it, so it
    // must stay behind the check. A path with only a client thus decodes with origin and player
    // still absent.
    if (origin) toProto(*origin, p.mutable_origin());
    if (client) toProto(*client, p.mutable_client());
    if (player) {
        p.mutable_player()->set_identifier(player->identifier);
        p.mutable_player()->set_display_name(player->displayName);
    }
    return serialize(p);
}

std::optional<SVPlayerPath> SVPlayerPath::fromExternalRepresentation(const std::vector<uint8_t>& data) {
    sonivo::proto::PlayerPath p;
    if (!parse(p, data)) return std::nullopt;
    SVPlayerPath path;
    if (p.has_origin()) path.origin = fromProto(p.origin());
    if (p.has_client()) path.client = fromProto(p.client());
    if (p.has_player()) path.player = SVPlayerRecord{p.player().identifier(), p.player().display_name()};
    return path;
}

// For logs only; nothing here parses it back. A path holding just the local origin prints as
// "<SVPlayerPath origin=Local(1) client=none player=none>".
std::string SVPlayerPath::description() const {
    std::string out = "<SVPlayerPath origin=";
    out += origin ? origin->displayName + "(" + std::to_string(origin->identifier) + ")" : "none";
    out += " client=";
    out += client ? client->bundleIdentifier + "(" + std::to_string(client->processIdentifier) + ")" : "none";
    out += " player=";
    out += player ? player->identifier : "none";
    return out + ">";
}

std::vector<uint8_t> SVApplicationActivity::externalRepresentation() const {
    sonivo::proto::ApplicationActivity p;
    p.set_identifier(identifier);
    p.set_creator_process_id(creatorProcessID);
    p.set_primary_application_display_id(primaryApplicationDisplayID);
    p.set_secondary_application_display_id(secondaryApplicationDisplayID);
    p.set_status(status);
    p.set_should_prepare_app_playback_queue(shouldPrepareAppPlaybackQueue);
    return serialize(p);
}

// Written as a binary property list whose two key names must match the ones read in
// SVAVVireloSecuritySettingsFromExternalRepresentation(). An empty vector means that serialization
// failed.
std::vector<uint8_t> SVAVVireloSecuritySettingsCreateExternalRepresentation(const SVAVVireloSecuritySettings& s) {
    auto data = platform::plist::serializeData(
        platform::Value::dictionary({{"SecurityMode", uint64_t{s.securityMode}}, {"Flags", uint64_t{s.flags}}}),
        platform::plist::Format::Binary);
    return data ? std::vector<uint8_t>(data->begin(), data->end()) : std::vector<uint8_t>{};
}

std::string SVAVVireloSecuritySettingsDescription(const SVAVVireloSecuritySettings& s) {
    return "<SVAVVireloSecuritySettings securityMode = " + std::to_string(s.securityMode) +
           ", flags = " + std::to_string(s.flags) + ">";
}

std::optional<SVAVVireloSecuritySettings> SVAVVireloSecuritySettingsFromExternalRepresentation(
    const std::vector<uint8_t>& data) {
    auto v = platform::plist::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    // Both fields are required: bytes that are not a property list, a root that is not a
    // dictionary, or one missing or unsuitable field reject the whole value. No defaults are
    // filled in.
    if (!v || !v->isDictionary()) return std::nullopt;
    auto field = [&](const char* key) -> std::optional<uint32_t> {
        const platform::Value* n = v->get(key);
        auto u = n ? n->asUInt() : std::nullopt;
        // The stored number may be wider than the 32-bit field. 4294967296 is refused here; the
        // cast alone would turn it into 0.
        if (!u || *u > UINT32_MAX) return std::nullopt;
        return static_cast<uint32_t>(*u);
    };
    auto mode = field("SecurityMode");
    auto flags = field("Flags");
    if (!mode || !flags) return std::nullopt;
    return SVAVVireloSecuritySettings{*mode, *flags};
}

platform::Error SVSonivoCreateError(uint64_t code) {
    return platform::Error::make(kSVSonivoErrorDomain, static_cast<int64_t>(code), SVErrorCodeDescription(code));
}

// Uses a keyed archive, so only SVSonivoErrorFromArchive() or another unarchiver can read the
// result, not parse(). An empty vector means that archiving failed.
std::vector<uint8_t> SVSonivoErrorCreateArchive(const platform::Error& error) {
    auto data = platform::plist::archivedData(platform::Value(error));
    return data ? std::vector<uint8_t>(data->begin(), data->end()) : std::vector<uint8_t>{};
}

std::optional<platform::Error> SVSonivoErrorFromArchive(const std::vector<uint8_t>& data) {
    auto root = platform::plist::unarchive(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    // An archive that is valid but has something other than an error as its root is refused as
    // well.
    if (!root || !root->asError()) return std::nullopt;
    return *root->asError();
}

std::string SVApplicationActivity::description() const {
    return "<SVApplicationActivity " + identifier + " primary=" + primaryApplicationDisplayID +
           " creator=" + std::to_string(creatorProcessID) + " status=" + std::to_string(status) + ">";
}

std::optional<SVApplicationActivity> SVApplicationActivity::fromExternalRepresentation(
    const std::vector<uint8_t>& data) {
    sonivo::proto::ApplicationActivity p;
    if (!parse(p, data)) return std::nullopt;
    // Positional, so the order must follow the struct's fields. Swapping the two display
    // identifiers would still compile, as they are set from the same kind of string.
    return SVApplicationActivity{p.identifier(),
                                 p.creator_process_id(),
                                 p.primary_application_display_id(),
                                 p.secondary_application_display_id(),
                                 p.status(),
                                 p.should_prepare_app_playback_queue()};
}

// Each optional part is written only when present, so a partial item such as one made by
// SVContentItemCreatePartForTransactionName() stays partial after decoding. The artwork width is
// not optional and is written even when there is no artwork.
std::vector<uint8_t> SVContentItem::externalRepresentation() const {
    sonivo::proto::ContentItem p;
    p.set_identifier(identifier);
    if (ancestorIdentifier) p.set_ancestor_identifier(*ancestorIdentifier);
    if (artworkData) p.set_artwork_data(std::string(artworkData->begin(), artworkData->end()));
    p.set_artwork_width(artworkWidth);
    if (lyrics) p.set_lyrics(*lyrics);
    if (languageOptions) toProto(*languageOptions, p.mutable_language_options());
    if (info) toProto(*info, p.mutable_info());
    if (nowPlayingInfo) toProto(*nowPlayingInfo, p.mutable_now_playing_info());
    if (playbackRate) p.set_playback_rate(*playbackRate);
    if (artworkIdentifier) p.set_artwork_identifier(*artworkIdentifier);
    return serialize(p);
}

namespace {
// Declared ahead because the item decoder uses it before its definition; the playback queue
// decoder shares it, so both read items in the same way.
SVContentItem contentItemFromProto(const sonivo::proto::ContentItem& p);
}

std::optional<SVContentItem> SVContentItem::fromExternalRepresentation(const std::vector<uint8_t>& data) {
    sonivo::proto::ContentItem p;
    if (!parse(p, data)) return std::nullopt;
    return contentItemFromProto(p);
}

namespace {
// Must mirror SVContentItem::externalRepresentation(): a field added to one and not the other is
// silently lost on the way.
SVContentItem contentItemFromProto(const sonivo::proto::ContentItem& p) {
    SVContentItem item;
    item.identifier = p.identifier();
    if (p.has_ancestor_identifier()) item.ancestorIdentifier = p.ancestor_identifier();
    if (p.has_artwork_data())
        item.artworkData = std::vector<uint8_t>(p.artwork_data().begin(), p.artwork_data().end());
    item.artworkWidth = p.artwork_width();
    if (p.has_lyrics()) item.lyrics = p.lyrics();
    if (p.has_language_options()) item.languageOptions = fromProto(p.language_options());
    if (p.has_info()) item.info = fromProto(p.info());
    if (p.has_now_playing_info()) item.nowPlayingInfo = fromProto(p.now_playing_info());
    if (p.has_playback_rate()) item.playbackRate = p.playback_rate();
    if (p.has_artwork_identifier()) item.artworkIdentifier = p.artwork_identifier();
    return item;
}
}  // namespace

// Overlays the parts present in `from` and leaves the others as they were, so a merge can replace
// a part but not clear one. The info dictionaries are replaced whole, not key by key. Identifiers
// are not compared; matching the two items is up to the caller.
void SVContentItemMerge(SVContentItem& into, const SVContentItem& from) {
    if (from.ancestorIdentifier) into.ancestorIdentifier = from.ancestorIdentifier;
    if (from.artworkData) {
        into.artworkData = from.artworkData;
        // The width belongs to the image, so it moves only together with the data. If `from` has
        // no artwork and a width of 0, an existing width of 600 stays 600.
        into.artworkWidth = from.artworkWidth;
    }
    if (from.artworkIdentifier) into.artworkIdentifier = from.artworkIdentifier;
    if (from.lyrics) into.lyrics = from.lyrics;
    if (from.languageOptions) into.languageOptions = from.languageOptions;
    if (from.info) into.info = from.info;
    if (from.nowPlayingInfo) into.nowPlayingInfo = from.nowPlayingInfo;
    if (from.playbackRate) into.playbackRate = from.playbackRate;
}

// A linear search that returns the first match, or null if there is none. The pointer refers to an
// element of contentItems and becomes invalid when the vector grows or is reassigned.
SVContentItem* SVPlaybackQueue::contentItemWithIdentifier(const std::string& id) {
    for (auto& item : contentItems)
        if (item.identifier == id) return &item;
    return nullptr;
}

const SVContentItem* SVPlaybackQueue::contentItemWithIdentifier(const std::string& id) const {
    for (const auto& item : contentItems)
        if (item.identifier == id) return &item;
    return nullptr;
}

// Updates items already held and appends unknown ones in the order they arrive. Items [a, b]
// merged with [b, c] give [a, b, c], with b overlaid by the incoming parts. A second incoming c
// would be merged into the one just appended. The queue's own location is left alone.
void SVPlaybackQueue::merge(const SVPlaybackQueue& other) {
    for (const auto& incoming : other.contentItems) {
        // The pointer is used at once and looked up again for the next item, because push_back()
        // may move the elements.
        if (SVContentItem* held = contentItemWithIdentifier(incoming.identifier))
            SVContentItemMerge(*held, incoming);
        else
            contentItems.push_back(incoming);
    }
}

std::vector<uint8_t> SVPlaybackQueue::externalRepresentation() const {
    sonivo::proto::PlaybackQueue p;
    for (const auto& item : contentItems) {
        // Each item is encoded by its own method and parsed back into the nested message, so the
        // list of item fields is kept in one place at the cost of a second pass.
        const auto bytes = item.externalRepresentation();
        p.add_content_items()->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    }
    p.set_location(location);
    return serialize(p);
}

std::optional<SVPlaybackQueue> SVPlaybackQueue::fromExternalRepresentation(const std::vector<uint8_t>& data) {
    sonivo::proto::PlaybackQueue p;
    if (!parse(p, data)) return std::nullopt;
    SVPlaybackQueue queue;
    for (const auto& item : p.content_items()) queue.contentItems.push_back(contentItemFromProto(item));
    queue.location = p.location();
    return queue;
}

// Lists identifiers only, leaving out artwork and other large parts. Two items a and b print as
// "<SVPlaybackQueue items = [a, b]>", and an empty queue prints "[]".
std::string SVPlaybackQueue::description() const {
    std::string text = "<SVPlaybackQueue items = [";
    for (size_t i = 0; i < contentItems.size(); ++i) {
        if (i) text += ", ";
        text += contentItems[i].identifier;
    }
    return text + "]>";
}

std::string SVPlaybackStateCopyDescription(SVPlaybackState state) {
    switch (state) {
        case kSVPlaybackStateUnknown:
            return "Unknown";
        case kSVPlaybackStatePlaying:
            return "Playing";
        case kSVPlaybackStatePaused:
            return "Paused";
        case kSVPlaybackStateStopped:
            return "Stopped";
        case kSVPlaybackStateInterrupted:
            return "Interrupted";
        case kSVPlaybackStateSeeking:
            return "Seeking";
        default:
            // Keeps the number, so a value outside the listed states can be told apart from the
            // real unknown state, which prints without brackets.
            return "Unknown(" + std::to_string(state) + ")";
    }
}

std::vector<uint8_t> SVCommandInfoArrayExternalRepresentation(const std::vector<SVCommandInfo>& commands) {
    sonivo::proto::CommandInfoList list;
    for (const auto& command : commands) {
        auto* p = list.add_commands();
        p->set_command(command.command);
        p->set_enabled(command.enabled);
        // Options are written only when the command has them, so no options and an empty set of
        // options remain different after decoding.
        if (command.options) toProto(*command.options, p->mutable_options());
    }
    return serialize(list);
}

std::optional<std::vector<SVCommandInfo>> SVCommandInfoArrayFromExternalRepresentation(
    const std::vector<uint8_t>& data) {
    sonivo::proto::CommandInfoList list;
    // Decoding is all or nothing at the list level: malformed bytes give nullopt, while a
    // well-formed list without commands gives an empty vector.
    if (!parse(list, data)) return std::nullopt;
    std::vector<SVCommandInfo> commands;
    for (const auto& p : list.commands()) {
        SVCommandInfo command{p.command(), p.enabled(), std::nullopt};
        if (p.has_options()) command.options = fromProto(p.options());
        commands.push_back(std::move(command));
    }
    return commands;
}

// Cuts out the one part of an item that a transaction name stands for. The result carries the
// identifiers, so a receiver can find its own copy and overlay the part with SVContentItemMerge().
// nullopt means there is nothing to send: the part is absent or the name is not handled here. The
// playback rate and artwork identifier are not copied by any case.
std::optional<SVContentItem> SVContentItemCreatePartForTransactionName(const SVContentItem& item,
                                                                       uint64_t name) {
    SVContentItem part;
    part.identifier = item.identifier;
    part.ancestorIdentifier = item.ancestorIdentifier;
    switch (name) {
        case kSVTransactionNameArtwork:
            // Artwork that is present but has no bytes counts as nothing to send. The cases below
            // test presence only, so empty lyrics, for example, are still sent.
            if (!item.artworkData || item.artworkData->empty()) return std::nullopt;
            part.artworkData = item.artworkData;
            part.artworkWidth = item.artworkWidth;
            return part;
        case kSVTransactionNameLyrics:
            if (!item.lyrics) return std::nullopt;
            part.lyrics = item.lyrics;
            return part;
        case kSVTransactionNameLanguageOptions:
            if (!item.languageOptions) return std::nullopt;
            part.languageOptions = item.languageOptions;
            return part;
        case kSVTransactionNameInfo:
            if (!item.info) return std::nullopt;
            part.info = item.info;
            return part;
        // Metadata stands for nowPlayingInfo, while the info case above stands for the separate
        // `info` field.
        case kSVTransactionNameMetadata:
            if (!item.nowPlayingInfo) return std::nullopt;
            part.nowPlayingInfo = item.nowPlayingInfo;
            return part;
        case kSVTransactionNameContentItems:
            // This part consists of the identifiers alone, so without an identifier it would say
            // nothing.
            if (item.identifier.empty()) return std::nullopt;
            return part;
        default:
            return std::nullopt;
    }
}

// Identifier and optional user data go into a nested key message, with the payload beside it.
// Order and duplicates are kept as given.
std::vector<uint8_t> SVTransactionPacketsExternalRepresentation(
    const std::vector<SVTransactionPacket>& packets) {
    sonivo::proto::TransactionPacketList list;
    for (const auto& packet : packets) {
        auto* p = list.add_packets();
        p->mutable_key()->set_identifier(packet.identifier);
        if (packet.userData)
            p->mutable_key()->set_user_data(std::string(packet.userData->begin(), packet.userData->end()));
        p->set_data(std::string(packet.data.begin(), packet.data.end()));
    }
    return serialize(list);
}

std::optional<std::vector<SVTransactionPacket>> SVTransactionPacketsFromExternalRepresentation(
    const std::vector<uint8_t>& data) {
    sonivo::proto::TransactionPacketList list;
    if (!parse(list, data)) return std::nullopt;
    std::vector<SVTransactionPacket> packets;
    for (const auto& p : list.packets()) {
        SVTransactionPacket packet;
        // For a packet without a key, protobuf hands back a default key, so the identifier reads
        // as empty and the packet is still returned.
        packet.identifier = p.key().identifier();
        if (p.key().has_user_data())
            packet.userData = std::vector<uint8_t>(p.key().user_data().begin(), p.key().user_data().end());
        packet.data.assign(p.data().begin(), p.data().end());
        packets.push_back(std::move(packet));
    }
    return packets;
}

// Encodes the root as a dictionary in every case: anything else is replaced by an empty one, so
// that SVUserInfoDecode() accepts the result. Null and error entries are dropped by toProto().
std::vector<uint8_t> SVUserInfoEncode(const platform::Value& dictionary) {
    sonivo::proto::Value p;
    toProto(dictionary.isDictionary() ? dictionary : platform::Value(platform::Value::Dictionary{}), &p);
    return serialize(p);
}

std::optional<platform::Value> SVUserInfoDecode(const std::vector<uint8_t>& data) {
    sonivo::proto::Value p;
    // Bytes can parse and still hold another kind or none at all. Checking for the dictionary kind
    // here lets callers use dictionary access on the result without testing it.
    if (!parse(p, data) || p.kind_case() != sonivo::proto::Value::kDictionaryValue) return std::nullopt;
    return fromProto(p);
}

// Keeps the client and player of the given path but overwrites its origin with the given one, even
// if the path already had one. Without a path the result holds the origin alone.
SVPlayerPath SVNowPlayingPlayerPathGetResolvedExternalDevicePlayerPath(
    const std::optional<SVPlayerPath>& path, const SVOrigin& origin) {
    SVPlayerPath resolved = path.value_or(SVPlayerPath{});
    resolved.origin = origin;
    return resolved;
}

void SVPlayerPathAddToMessage(platform::tavel::Object& message, const SVPlayerPath& path) {
    message.set(kSVTavelPlayerPathDataKey, platform::tavel::Object::data(path.externalRepresentation()));
}

// nullopt covers both a message without a path and one whose path bytes do not decode; callers
// cannot tell the two apart.
std::optional<SVPlayerPath> SVPlayerPathCreateFromMessage(const platform::tavel::Object& message) {
    const auto* data = message.getData(kSVTavelPlayerPathDataKey);
    if (!data) return std::nullopt;
    return SVPlayerPath::fromExternalRepresentation(*data);
}

void SVPlayerPathAddToUserInfo(platform::Value& userInfo, const SVPlayerPath& path) {
    // The key needs a dictionary to go into, so a user info of any other kind is discarded and
    // replaced.
    if (!userInfo.isDictionary()) userInfo = platform::Value(platform::Value::Dictionary{});
    // Stored as encoded bytes and not as a nested dictionary, which is why
    // SVPlayerPathFromUserInfo() asks for data under the same key.
    userInfo.setValue(kSVPlayerPathUserInfoKey, platform::Value(path.externalRepresentation()));
}

std::optional<SVPlayerPath> SVPlayerPathFromUserInfo(const platform::Value& userInfo) {
    const auto* data = userInfo.getData(kSVPlayerPathUserInfoKey);
    if (!data) return std::nullopt;
    return SVPlayerPath::fromExternalRepresentation(*data);
}

std::vector<uint8_t> SVBroadcastCommandResponsesExternalRepresentation(
    const std::vector<SVBroadcastCommandResponse>& responses) {
    sonivo::proto::BroadcastCommandResponseList list;
    for (const auto& r : responses) {
        auto* p = list.add_responses();
        p->set_process_identifier(r.processIdentifier);
        p->set_bundle_identifier(r.bundleIdentifier);
        // The statuses are passed on as bytes without being interpreted. Leaving the field unset
        // records that a client gave none, which differs from an empty list of bytes.
        if (r.statuses) p->set_statuses(std::string(r.statuses->begin(), r.statuses->end()));
    }
    return serialize(list);
}

std::optional<std::vector<SVBroadcastCommandResponse>> SVBroadcastCommandResponsesFromExternalRepresentation(
    const std::vector<uint8_t>& data) {
    sonivo::proto::BroadcastCommandResponseList list;
    if (!parse(list, data)) return std::nullopt;
    std::vector<SVBroadcastCommandResponse> out;
    for (const auto& p : list.responses()) {
        SVBroadcastCommandResponse r{p.process_identifier(), p.bundle_identifier(), std::nullopt};
        if (p.has_statuses()) r.statuses = std::vector<uint8_t>(p.statuses().begin(), p.statuses().end());
        out.push_back(std::move(r));
    }
    return out;
}

// Tests presence only, so an item whose artwork data is present but empty counts as having
// artwork. A state without a queue has none.
bool SVNowPlayingStateHasArtwork(const SVNowPlayingState& state) {
    if (!state.playbackQueue) return false;
    for (const auto& item : state.playbackQueue->contentItems)
        if (item.artworkData) return true;
    return false;
}

// Works on a copy and leaves the caller's state as it was. Only the image bytes are dropped; the
// artwork width and identifier remain, so the result still tells which artwork belongs to an item.
SVNowPlayingState SVNowPlayingStateCopyWithoutArtwork(const SVNowPlayingState& state) {
    SVNowPlayingState copy = state;
    if (copy.playbackQueue)
        for (auto& item : copy.playbackQueue->contentItems) item.artworkData.reset();
    return copy;
}

// Reduces a state to a form with no artwork bytes, no player in its path and at most one content
// item. The origin and client of the path are kept.
SVNowPlayingState SVNowPlayingStateCreateLegacy(const SVNowPlayingState& state) {
    SVNowPlayingState legacy = SVNowPlayingStateCopyWithoutArtwork(state);
    legacy.playerPath.player.reset();
    // The size check matters for an empty queue: resize(1) would add a blank item to it. Three
    // items become the first one, one stays one, and zero stays zero.
    if (legacy.playbackQueue && legacy.playbackQueue->contentItems.size() > 1)
        legacy.playbackQueue->contentItems.resize(1);
    return legacy;
}
