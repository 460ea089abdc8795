#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/client/SVPairedDevice.h"
#include "platform/objects/Error.h"
#include "platform/objects/Value.h"
#include "platform/tavel/Object.h"

// The value types of the media-remote client library. Each compares by value and turns into
// and out of one external representation (data); the schema is SonivoValues.proto.

struct SVOrigin {
    int32_t identifier = 0;
    std::string displayName;
    int32_t type = 0;
    // The device the origin stands for, when its registrant said.
    std::optional<SVPairedDevice> deviceInfo = std::nullopt;

    // The shared local origin.
    static const SVOrigin& localOrigin();
    std::vector<uint8_t> externalRepresentation() const;
    static std::optional<SVOrigin> fromExternalRepresentation(const std::vector<uint8_t>& data);
    bool isLocal() const { return identifier == localOrigin().identifier; }
    // The device info describes the origin; it is not part of which origin it is.
    bool operator==(const SVOrigin& other) const {
        return identifier == other.identifier && displayName == other.displayName && type == other.type;
    }
};
inline const std::optional<SVPairedDevice>& SVOriginGetDeviceInfo(const SVOrigin& origin) {
    return origin.deviceInfo;
}

// A colour as four floats; its data form is the four in order, little-endian (16 bytes).
struct SVColor {
    float red = 0, green = 0, blue = 0, alpha = 0;
    std::vector<uint8_t> data() const;
    // Nothing unless the data is exactly 16 bytes.
    static std::optional<SVColor> fromData(const std::vector<uint8_t>& data);
    bool operator==(const SVColor&) const = default;
};

struct SVNowPlayingClientRecord {
    pid_t processIdentifier = 0;
    std::string bundleIdentifier;
    std::string displayName;
    std::string parentApplicationBundleIdentifier;
    int32_t visibility = 0;
    std::optional<SVColor> tintColor = {};  // nothing is the null colour
    uid_t userIdentifier = 0;
    std::vector<uint8_t> externalRepresentation() const;
    static std::optional<SVNowPlayingClientRecord> fromExternalRepresentation(
        const std::vector<uint8_t>& data);
    bool operator==(const SVNowPlayingClientRecord&) const = default;
};

struct SVPlayerRecord {
    std::string identifier;
    std::string displayName;

    // Stands in when a path names no player.
    static const SVPlayerRecord& defaultPlayer();
    std::vector<uint8_t> externalRepresentation() const;
    static std::optional<SVPlayerRecord> fromExternalRepresentation(const std::vector<uint8_t>& data);
    bool operator==(const SVPlayerRecord&) const = default;
};

struct SVPlayerPath {
    std::optional<SVOrigin> origin;
    std::optional<SVNowPlayingClientRecord> client;
    std::optional<SVPlayerRecord> player;

    std::vector<uint8_t> externalRepresentation() const;
    static std::optional<SVPlayerPath> fromExternalRepresentation(const std::vector<uint8_t>& data);
    std::string description() const;
    bool operator==(const SVPlayerPath&) const = default;
};

struct SVTransactionPacket {
    std::string identifier;                        // key: content item or request identifier
    std::optional<std::vector<uint8_t>> userData;  // key: encoded user-info dictionary
    std::vector<uint8_t> data;
    bool operator==(const SVTransactionPacket&) const = default;
};

// The library's error object for a media-remote error number, and its keyed archive (as it
// travels under "SVTAVEL_CLIENT_ERROR_DATA_KEY"); decoding answers nothing for anything else.
platform::Error SVSonivoCreateError(uint64_t code);
std::vector<uint8_t> SVSonivoErrorCreateArchive(const platform::Error& error);
std::optional<platform::Error> SVSonivoErrorFromArchive(const std::vector<uint8_t>& data);

// The streaming receiver's security settings (a security mode and flags), as a binary property
// list ("SecurityMode", "Flags").
struct SVAVVireloSecuritySettings {
    uint32_t securityMode = 0;
    uint32_t flags = 0;
    friend bool operator==(const SVAVVireloSecuritySettings&, const SVAVVireloSecuritySettings&) = default;
};
inline SVAVVireloSecuritySettings SVAVVireloSecuritySettingsCreate(uint32_t securityMode, uint32_t flags) {
    return {securityMode, flags};
}
std::vector<uint8_t> SVAVVireloSecuritySettingsCreateExternalRepresentation(const SVAVVireloSecuritySettings& s);
std::optional<SVAVVireloSecuritySettings> SVAVVireloSecuritySettingsFromExternalRepresentation(
    const std::vector<uint8_t>& data);
// "<SVAVVireloSecuritySettings securityMode = M, flags = F>"
std::string SVAVVireloSecuritySettingsDescription(const SVAVVireloSecuritySettings& s);

struct SVApplicationActivity {
    std::string identifier;
    pid_t creatorProcessID = 0;
    std::string primaryApplicationDisplayID;
    std::string secondaryApplicationDisplayID;
    int64_t status = 0;
    // The primary app is to prepare its playback queue before the activity has begun.
    bool shouldPrepareAppPlaybackQueue = false;

    std::vector<uint8_t> externalRepresentation() const;
    static std::optional<SVApplicationActivity> fromExternalRepresentation(const std::vector<uint8_t>& data);
    std::string description() const;
    bool operator==(const SVApplicationActivity&) const = default;
};

// One item of a playback queue. Each kind of content beyond the identifiers is optional; a
// transaction carries one kind at a time.
struct SVContentItem {
    std::string identifier;
    std::optional<std::string> ancestorIdentifier;  // the item this one was derived from
    std::optional<std::vector<uint8_t>> artworkData;
    double artworkWidth = 0;
    std::optional<std::string> lyrics;
    std::optional<platform::Value> languageOptions;
    std::optional<platform::Value> info;
    std::optional<platform::Value> nowPlayingInfo;  // the metadata
    std::optional<float> playbackRate;
    std::optional<std::string> artworkIdentifier;  // names the artwork apart from the item

    // The identifier that packets of this item are keyed by: the ancestor's when there is one.
    const std::string& ancestorIdentifierOrIdentifier() const {
        return ancestorIdentifier ? *ancestorIdentifier : identifier;
    }
    std::vector<uint8_t> externalRepresentation() const;
    static std::optional<SVContentItem> fromExternalRepresentation(const std::vector<uint8_t>& data);
    bool operator==(const SVContentItem&) const = default;
};

// Takes every kind of content that `from` carries into `into`; kinds `from` lacks stay.
void SVContentItemMerge(SVContentItem& into, const SVContentItem& from);

struct SVPlaybackQueue {
    std::vector<SVContentItem> contentItems;
    // Where the first item stands in the player's whole queue (the queue's range is this
    // location and the number of items).
    int64_t location = 0;

    static SVPlaybackQueue withContentItem(SVContentItem item) { return SVPlaybackQueue{{std::move(item)}}; }
    const SVContentItem* contentItemForOffset(size_t offset) const {
        return offset < contentItems.size() ? &contentItems[offset] : nullptr;
    }
    SVContentItem* contentItemWithIdentifier(const std::string& identifier);
    const SVContentItem* contentItemWithIdentifier(const std::string& identifier) const;
    // Items of `other` update the items of this queue with the same identifier; the others are
    // added at the end, in their order.
    void merge(const SVPlaybackQueue& other);
    std::vector<uint8_t> externalRepresentation() const;
    static std::optional<SVPlaybackQueue> fromExternalRepresentation(const std::vector<uint8_t>& data);
    std::string description() const;
    bool operator==(const SVPlaybackQueue&) const = default;
};

// The rate of an item; an absent item stands still.
inline float SVContentItemPlaybackRate(const SVContentItem* item) {
    return item && item->playbackRate ? *item->playbackRate : 0.0f;
}

// A request for part of a player's queue: the items named by identifier, or else the items
// of the range (location, length) of the whole queue, with the kinds of content asked for.
struct SVPlaybackQueueRequest {
    std::optional<std::string> requestIdentifier = {};
    std::vector<std::string> contentItemIdentifiers = {};
    bool includeArtwork = false;
    double artworkWidth = 0;
    double artworkHeight = 0;
    int32_t cachingPolicy = 0;  // 0 to 4
    int64_t location = 0;
    int64_t length = 0;
    bool includeMetadata = false;
    bool includeLyrics = false;
    bool includeLanguageOptions = false;
    bool includeInfo = false;
    // Asked through the legacy now-playing-information interface.
    bool legacyNowPlayingInfo = false;
    // The assets travel in the reply itself instead of a content-item transaction.
    bool returnContentItemAssetsInUserCompletion = false;

    // Artwork is asked for only with a size to draw it at.
    bool includesArtwork() const { return includeArtwork && artworkWidth > 0 && artworkHeight > 0; }
    std::vector<uint8_t> externalRepresentation() const;
    static std::optional<SVPlaybackQueueRequest> fromExternalRepresentation(const std::vector<uint8_t>& data);
    std::string description() const;
    bool operator==(const SVPlaybackQueueRequest&) const = default;
};

// Playback states: 0 not reported, 1 playing, 2 paused, 3 stopped, 4 interrupted, 5 seeking.
using SVPlaybackState = uint32_t;
inline constexpr SVPlaybackState kSVPlaybackStateUnknown = 0;
inline constexpr SVPlaybackState kSVPlaybackStatePlaying = 1;
inline constexpr SVPlaybackState kSVPlaybackStatePaused = 2;
inline constexpr SVPlaybackState kSVPlaybackStateStopped = 3;
inline constexpr SVPlaybackState kSVPlaybackStateInterrupted = 4;
inline constexpr SVPlaybackState kSVPlaybackStateSeeking = 5;
// Whether time moves on in this state.
inline bool SVPlaybackStateIsAdvancing(SVPlaybackState state) {
    return state == kSVPlaybackStatePlaying || state == kSVPlaybackStateSeeking;
}
std::string SVPlaybackStateCopyDescription(SVPlaybackState state);

// One command that a player supports, as its app publishes it.
struct SVCommandInfo {
    uint32_t command = 0;
    bool enabled = true;
    std::optional<platform::Value> options;
    bool operator==(const SVCommandInfo&) const = default;
};
std::vector<uint8_t> SVCommandInfoArrayExternalRepresentation(const std::vector<SVCommandInfo>& commands);
// Empty when the bytes are no command list.
std::optional<std::vector<SVCommandInfo>> SVCommandInfoArrayFromExternalRepresentation(
    const std::vector<uint8_t>& data);

// What a player's playback queue can do, as bit flags.
struct SVPlaybackQueueCapabilities {
    uint32_t flags = 0;
    bool operator==(const SVPlaybackQueueCapabilities&) const = default;
};

// A snapshot of what one player publishes.
struct SVNowPlayingState {
    SVPlayerPath playerPath;
    std::vector<SVCommandInfo> supportedCommands;
    SVPlaybackState playbackState = 0;
    std::optional<SVPlaybackQueue> playbackQueue;
    std::shared_ptr<const SVPlaybackQueueCapabilities> capabilities;
    std::string displayName;
};

// A copy without any item's artwork.
SVNowPlayingState SVNowPlayingStateCopyWithoutArtwork(const SVNowPlayingState& state);
bool SVNowPlayingStateHasArtwork(const SVNowPlayingState& state);
// The form that remotes without the shared playback queue understand: the app's state (no player
// named) with only the item now playing, without artwork.
SVNowPlayingState SVNowPlayingStateCreateLegacy(const SVNowPlayingState& state);

// The part of `item` that a request for a content-item transaction name (2 to 7) asks for:
// the identifiers plus artwork (2), lyrics (3), language options (4), info (5) or metadata (6);
// name 7 asks for the item itself, its identifiers. Nothing when the item has none of that kind
// or the name carries no content items.
std::optional<SVContentItem> SVContentItemCreatePartForTransactionName(const SVContentItem& item,
                                                                       uint64_t name);

std::vector<uint8_t> SVTransactionPacketsExternalRepresentation(
    const std::vector<SVTransactionPacket>& packets);
std::optional<std::vector<SVTransactionPacket>> SVTransactionPacketsFromExternalRepresentation(
    const std::vector<uint8_t>& data);

// One client's answer to a broadcast command.
struct SVBroadcastCommandResponse {
    pid_t processIdentifier = 0;
    std::string bundleIdentifier;
    std::optional<std::vector<uint8_t>> statuses;
    bool operator==(const SVBroadcastCommandResponse&) const = default;
};
std::vector<uint8_t> SVBroadcastCommandResponsesExternalRepresentation(
    const std::vector<SVBroadcastCommandResponse>& responses);
std::optional<std::vector<SVBroadcastCommandResponse>> SVBroadcastCommandResponsesFromExternalRepresentation(
    const std::vector<uint8_t>& data);

// Encoded user-info dictionaries (notifications, packet keys, the settings file). Values of
// kinds that have no external form (errors) are dropped.
std::vector<uint8_t> SVUserInfoEncode(const platform::Value& dictionary);
// Empty when the bytes are not an encoded dictionary.
std::optional<platform::Value> SVUserInfoDecode(const std::vector<uint8_t>& data);

// Message coding of a player path: add-to-message and create-from-message, add-to-user-info
// and get-from-user-info.
void SVPlayerPathAddToMessage(platform::tavel::Object& message, const SVPlayerPath& path);
// A path an external device gave, on this device: the device names origins of its own, so its
// app and player are taken as those of `origin`.
SVPlayerPath SVNowPlayingPlayerPathGetResolvedExternalDevicePlayerPath(
    const std::optional<SVPlayerPath>& path, const SVOrigin& origin);
std::optional<SVPlayerPath> SVPlayerPathCreateFromMessage(const platform::tavel::Object& message);
void SVPlayerPathAddToUserInfo(platform::Value& userInfo, const SVPlayerPath& path);
std::optional<SVPlayerPath> SVPlayerPathFromUserInfo(const platform::Value& userInfo);
