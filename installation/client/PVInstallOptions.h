#pragma once

#include <cstdint>

#include "platform/objects/Value.h"

// What an install through install coordination is asked to be: its target (1, this device),
// the install type recorded with the app, whether it installs a built-in app and whether the
// user asked for it. `options()` is the install options dictionary provisd takes.
struct PVInstallOptions {
    uint64_t installTargetType = 1;
    uint64_t wzInstallType = 0;
    bool systemAppInstall = false;
    bool userInitiated = false;

    platform::Value options() const;
    // "<PVInstallOptions target=1 wzInstallType=6 systemAppInstall=YES userInitiated=YES>", for logs.
    platform::Value description() const;
};
