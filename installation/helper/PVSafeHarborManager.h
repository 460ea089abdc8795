#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/objects/Error.h"
#include "platform/objects/URL.h"

// Safe harbors: data containers kept for an app that is not installed. The helper's part
// creates one as the mobile user and moves data into it.
class PVSafeHarborManager {
  public:
    static PVSafeHarborManager& defaultManager();
    bool fromPVH_createSafeHarborWithIdentifier(const std::string& identifier, int32_t containerType,
                                                const std::optional<platform::URL>& migrateDataFrom,
                                                platform::Error* error);
};
