#pragma once

#include <optional>
#include <string>

#include "platform/tavel/Object.h"

namespace tavelctl {

// When `message` to `service` is one the daemon takes without replying (its client library's
// list says so), the message id as text; else nothing.
std::optional<std::string> oneWayMessage(const std::string& service, const platform::tavel::Object& message);

}  // namespace tavelctl
