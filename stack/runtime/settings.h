#pragma once

// Reading the host stack's local settings (preference domains) the way the daemon's debug
// settings read them.

#include "platform/objects/Value.h"

// A boolean setting: a boolean, a number (non-zero is on) or the text TRUE or YES (any case).
// Absent (NULL) or anything else is off.
bool OI_Setting_IsOn(const platform::Value* value);
