#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/tavel/Object.h"

// Messages written as JSON for the command line. JSON has no type for some message values,
// which are written as one-key objects:
//   {"$uuid": "8-4-4-4-12 text"}   {"$data": "base64"}   {"$date": seconds since 2001}
//   {"$uint64": 18446744073709551615}   {"$fd": "/path/to/open/read-only"}
// Other numbers are signed 64-bit integers, or doubles when they have a fraction or exponent.
namespace tavelctl {

std::optional<platform::tavel::Object> parseJson(std::string_view text, std::string& error);
struct JsonOptions {
    // Data that holds a property list is shown decoded beside its base64, as
    // {"$data": "...", "$plist": decoded}, or {"$data": "...", "$archive": top level} for a
    // keyed archive; parseJson reads such an object back as the data alone.
    bool decodeData = false;
};
// The reply as JSON in the same notation (descriptors as {"$fd": n}, errors as {"$error": text}).
std::string toJson(const platform::tavel::Object& value, int indent = 0, JsonOptions options = {});

}  // namespace tavelctl
