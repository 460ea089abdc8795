#include "daemon/PVInstallableParallelPlaceholder.h"

#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVLegacyInfo.h"
#include "installation/lib/PVLogging.h"

using platform::Error;
using platform::Value;

bool PVInstallableParallelPlaceholder::performInstallationWithError(Error* error) {
    PVLOG_NOTICE("Installing parallel placeholder");
    reportProgress("InstallingApplication", 60);
    const auto& existing = existingBundleContainer();
    auto containerURL = existing ? existing->containerURL() : std::nullopt;
    Value staged(bundle()->bundleURL());
    if (!containerURL) {
        if (error)
            *error =
                PVCreateAndLogError(PVInstallerErrorDomain, 20, nullptr, PVLegacy("ApplicationMoveFailed"),
                                    "Could not create placeholder URL for %@", &staged);
        return false;
    }
    platform::URL placeholder = containerURL->appendingPathComponent("com.zelko.provisia.placeholder", true);
    auto& fm = PVFileManager::defaultManager();
    fm.removeItemAtURL(placeholder, nullptr);
    Error e;
    if (!fm.moveItemAtURL(bundle()->bundleURL(), placeholder, &e)) {
        Value to(placeholder);
        if (error)
            *error = PVCreateAndLogError(PVInstallerErrorDomain, 20, &e, PVLegacy("ApplicationMoveFailed"),
                                         "Could not move %@ to %@", &staged, &to);
        return false;
    }
    setBundle(existing->bundle());
    setBundleContainer(existing);
    auto frameworks = bundle()->frameworkBundlesWithError(error);
    if (!frameworks) return false;
    setFrameworkBundles(*frameworks);
    auto plugins = bundle()->extensoBundlesWithError(error);
    if (!plugins) return false;
    setPluginBundles(*plugins);
    return true;
}
