#pragma once

// Reading the host stack's local settings (preference domains) the way the daemon's debug
// settings read them.

#include <optional>
#include <string>

#include "platform/objects/Value.h"

// The host stack's own settings domain.
#define OI_STACK_SETTINGS_DOMAIN "com.zelko.Harbolt.stack"

// A boolean setting: a boolean, a number (non-zero is on) or the text TRUE or YES (any case).
// Absent (NULL) or anything else is off.
bool OI_Setting_IsOn(const platform::Value* value);

// A text setting of the stack's domain; nothing when it is absent or not a text.
std::optional<std::string> OI_Setting_Text(const char* key);
