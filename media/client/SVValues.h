#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Value.h"
#include "platform/tavel/Object.h"

// The value types of the media-remote client library. Each compares by value and turns into
// and out of one external representation (data); the schema is SonivoValues.proto.

struct SVOrigin {
    int32_t identifier = 0;
    std::string displayName;
    int32_t type = 0;

    // The shared local origin.
    static const SVOrigin& localOrigin();
    bool isLocal() const { return identifier == localOrigin().identifier; }
    bool operator==(const SVOrigin&) const = default;
};

struct SVNowPlayingClientRecord {
    pid_t processIdentifier = 0;
    std::string bundleIdentifier;
    std::string displayName;
    std::string parentApplicationBundleIdentifier;
    int32_t visibility = 0;
    uint32_t tintColor = 0;
    bool operator==(const SVNowPlayingClientRecord&) const = default;
};

struct SVPlayerRecord {
    std::string identifier;
    std::string displayName;

    // Stands in when a path names no player.
    static const SVPlayerRecord& defaultPlayer();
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

struct SVApplicationActivity {
    std::string identifier;
    pid_t creatorProcessID = 0;
    std::string primaryApplicationDisplayID;
    std::string secondaryApplicationDisplayID;
    int64_t status = 0;

    std::vector<uint8_t> externalRepresentation() const;
    static std::optional<SVApplicationActivity> fromExternalRepresentation(const std::vector<uint8_t>& data);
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

    // The identifier that packets of this item are keyed by: the ancestor's when there is one.
    const std::string& ancestorIdentifierOrIdentifier() const {
        return ancestorIdentifier ? *ancestorIdentifier : identifier;
    }
    std::vector<uint8_t> externalRepresentation() const;
    static std::optional<SVContentItem> fromExternalRepresentation(const std::vector<uint8_t>& data);
    bool operator==(const SVContentItem&) const = default;
};

struct SVPlaybackQueue {
    std::vector<SVContentItem> contentItems;
};

struct SVPlaybackQueueRequest {
    std::optional<std::string> requestIdentifier;
};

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

// Encoded user-info dictionaries (notifications, packet keys, the settings file). Values of
// kinds that have no external form (errors) are dropped.
std::vector<uint8_t> SVUserInfoEncode(const platform::Value& dictionary);
// Empty when the bytes are not an encoded dictionary.
std::optional<platform::Value> SVUserInfoDecode(const std::vector<uint8_t>& data);

// Message coding of a player path: add-to-message and create-from-message, add-to-user-info
// and get-from-user-info.
void SVPlayerPathAddToMessage(platform::tavel::Object& message, const SVPlayerPath& path);
std::optional<SVPlayerPath> SVPlayerPathCreateFromMessage(const platform::tavel::Object& message);
void SVPlayerPathAddToUserInfo(platform::Value& userInfo, const SVPlayerPath& path);
std::optional<SVPlayerPath> SVPlayerPathFromUserInfo(const platform::Value& userInfo);
