#pragma once

#include "platform/objects/Error.h"

// Hands an error to an optional out-parameter and answers false, for `return PVFail(...)`.
inline bool PVFail(platform::Error* error, platform::Error e) {
    if (error) *error = std::move(e);
    return false;
}
