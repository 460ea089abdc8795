#pragma once

#include "daemon/PVInstallableBundle.h"

// A placeholder installed beside an installed full app: it is filed in the app's bundle
// container as "com.zelko.provisia.placeholder", and the later stages run on the installed
// app, whose containers and data stay as they are.
class PVInstallableParallelPlaceholder : public PVInstallableBundle {
  public:
    using PVInstallableBundle::PVInstallableBundle;
    const char* className() const override { return "PVInstallableParallelPlaceholder"; }
    bool shouldModifyExistingContainers() const override { return false; }
    bool performInstallationWithError(platform::Error* error) override;
};
