#include "installation/helper/PVSystemAppDataContainerMigrator.h"

#include "installation/lib/PVErrors.h"

bool PVSystemAppDataContainerMigrator::performMigrationWithError(platform::Error* error) {
    platform::Error e = PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                            "Migrating system app data containers is not available yet");
    if (error) *error = std::move(e);
    return false;
}
