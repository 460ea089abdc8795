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
