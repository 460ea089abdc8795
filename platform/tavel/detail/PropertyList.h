#pragma once

#include <optional>
#include <string_view>

#include "platform/tavel/Object.h"

namespace platform::tavel::detail {

// Reads a property list (XML or binary) into message values; empty when it is not one.
std::optional<Object> parsePropertyList(std::string_view bytes);

}  // namespace platform::tavel::detail
