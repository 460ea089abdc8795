#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

// Safe harbors: data containers that keep an app's data while the app is absent, adopted by a
// later installation of the app. The daemon's part: the container type check, the
// installation locks, creation through the helper service (it must run as the mobile user),
// and removal and listing through the container layer.
class PVSafeHarborManager {
  public:
    static PVSafeHarborManager& defaultManager();

    // Only the data-container classes 2, 4, 6 and 7 can be safe harbors.
    static bool isSafeHarborType(int64_t type);

    bool registerSafeHarborAtURL(const std::optional<platform::URL>& url, const platform::Value& options,
                                 const std::string& identifier, int64_t type, platform::Error* error);
    // Code 26 when there is none (or it was adopted already); code 4 when its container could
    // not be destroyed.
    bool removeSafeHarborWithIdentifier(const std::string& identifier, int64_t type, const platform::Value& options,
                                        platform::Error* error);
    // identifier -> the harbor's info plus "HarborPathKey".
    std::optional<platform::Value> safeHarborListForType(int64_t type, platform::Error* error);

  private:
    PVSafeHarborManager() = default;
};
