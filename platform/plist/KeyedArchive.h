#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"
#include "platform/plist/PropertyList.h"

// Keyed archives: an object graph stored as a property list
//   {"$archiver": "ZKKeyedArchiver", "$version": 100000,
//    "$top": {key: value or reference, ...},
//    "$objects": ["$null", object, ...]}
// where a reference is {"CF$UID": index into "$objects"}.
//
// In memory an archive is a tree of Values. The object kinds map to archived classes:
//   string, data, integers, reals, booleans: stored as themselves;
//   array "ZKArray", set "ZKSet" ("ZK.objects"), dictionary "ZKDictionary" ("ZK.keys",
//   "ZK.objects"), date "ZKDate" ("ZK.time"), UUID "ZKUUID" ("ZK.uuidbytes", 16 bytes),
//   URL "ZKURL" ("ZK.base", "ZK.relative"), error "ZKError" ("ZKDomain", "ZKCode",
//   "ZKUserInfo").
// An object of one of the system's own classes is a dictionary holding its class name under
// "$class" (see object()) and its encoded fields under their keys: booleans and numbers are
// stored inline in the archived object, everything else by reference; null fields are left
// out (a missing field decodes as absent). A plain dictionary therefore must not use the key
// "$class" for a string.
//
// Shared objects in an archive decode once and are shared in the result; a reference cycle,
// an unknown reference, nesting deeper than kMaxDepth or a malformed object is an error in
// the general domain with code kCoderReadCorrupt.
namespace platform::plist {

inline constexpr std::string_view kArchiveClassKey = "$class";
inline constexpr std::string_view kArchiveRootKey = "root";

// The in-memory form of an archived object of `className`.
Value archiveObject(std::string_view className, Value::Dictionary fields = {});
// The class name of an archived object, or nullptr for any other value.
const std::string* archiveClassName(const Value& v);

struct UnarchiveOptions {
    // When not empty, an object of a class outside this list (built-in classes excepted) is
    // refused (secure decoding).
    std::vector<std::string> allowedClasses;
};

// An archive whose top level holds `top` (key -> value), as a property list.
std::optional<Value> archiveTopLevel(const Value::Dictionary& top, Error* error = nullptr);
// The usual archive of one root object under kArchiveRootKey, serialised.
std::optional<std::string> archivedData(const Value& root, Error* error = nullptr,
                                        Format format = Format::Binary);

std::optional<std::string> archivedTopLevelData(const Value::Dictionary& top, Error* error = nullptr,
                                                Format format = Format::Binary);

// The decoded top level (key -> value) of an archive held in a property list.
std::optional<Value::Dictionary> unarchiveTopLevel(const Value& plist, Error* error = nullptr,
                                                   const UnarchiveOptions& options = {});
std::optional<Value::Dictionary> unarchiveTopLevelData(std::string_view bytes, Error* error = nullptr,
                                                       const UnarchiveOptions& options = {});
// Parses `bytes` (either form) and returns the object under kArchiveRootKey. An archive
// without a root object is an error (code kCoderValueNotFound).
std::optional<Value> unarchive(std::string_view bytes, Error* error = nullptr,
                               const UnarchiveOptions& options = {});

}  // namespace platform::plist
