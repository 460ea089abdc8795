#pragma once

#include "installation/lib/PVErrors.h"

// The user info {"LegacyErrorString": s} of an installation error, as an argument of the
// error builders: PVCreateAndLogError(domain, code, nullptr, PVLegacy("X"), ...).
struct PVLegacy {
    explicit PVLegacy(const char* legacy) : info(PVUserInfoWithLegacyString(legacy)) {}
    operator const platform::Value::Dictionary*() const { return &info; }
    platform::Value::Dictionary info;
};
