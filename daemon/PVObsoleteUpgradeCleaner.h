#pragma once

#include <string>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

// After an OS upgrade: destroys every containerized update of a built-in app that is no longer
// newer than the built-in copy. Destruction is not awaited.
class PVObsoleteUpgradeCleaner {
  public:
    // Always true: problems with one app are logged and end only that app's check.
    bool cleanUpgradesWithError(platform::Error* error);
    static void _CheckApp(const std::string& identifier, const platform::Value& entry);
};
