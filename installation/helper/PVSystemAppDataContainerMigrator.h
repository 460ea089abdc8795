#pragma once

#include "platform/objects/Error.h"

// Moves the data containers of built-in apps left from the previous OS into the container
// manager. Runs as the mobile user.
class PVSystemAppDataContainerMigrator {
  public:
    bool performMigrationWithError(platform::Error* error);
};
