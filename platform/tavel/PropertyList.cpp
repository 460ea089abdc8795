#include "platform/tavel/detail/PropertyList.h"

namespace platform::tavel::detail {

std::optional<Object> parsePropertyList(std::string_view) { return std::nullopt; }

}  // namespace platform::tavel::detail
