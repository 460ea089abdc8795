#pragma once

#include <optional>
#include <string>

#include "platform/tavel/Object.h"

namespace tavelctl {

// When `message` to `service` is one the daemon takes without replying (its client library's
// list says so), the message id as text; else nothing.
std::optional<std::string> oneWayMessage(const std::string& service, const platform::tavel::Object& message);

// When `reply` from `service` carries that daemon's error code at its top level and the code is
// not 0 (success), the key and the code as text ("SVTAVEL_ERROR_CODE_KEY 5"); else nothing. Only
// services whose daemon answers every request with such a code are read: elsewhere a number
// under a name like that may mean anything.
std::optional<std::string> errorCode(const std::string& service, const platform::tavel::Object& reply);

}  // namespace tavelctl
