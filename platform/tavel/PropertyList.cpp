/*
 * Parses property-list bytes into a core value and converts that to an Object; bytes that fail
 * give nullopt.
 */
#include "platform/tavel/detail/PropertyList.h"

#include "platform/plist/PropertyList.h"
#include "platform/tavel/ValueBridge.h"

namespace platform::tavel::detail {

std::optional<Object> parsePropertyList(std::string_view bytes) {
    auto v = platform::plist::parse(bytes);
    if (!v) return std::nullopt;
    return toObject(*v);
}

}  // namespace platform::tavel::detail
