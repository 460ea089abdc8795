#include "installation/helper/PVTockitAppSnapshot.h"

#include "installation/lib/PVErrors.h"

bool PVTockitAppSnapshot::createSnapshotWithError(platform::Error* error) {
    platform::Error e =
        PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                            "Snapshots of watch apps are not available yet (%s)", bundleID_.c_str());
    if (error) *error = std::move(e);
    return false;
}
