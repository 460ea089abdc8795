#include "daemon/PVObsoleteUpgradeCleaner.h"

#include "installation/lib/PVBundle.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"

using platform::Error;
using platform::Value;

bool PVObsoleteUpgradeCleaner::cleanUpgradesWithError(Error*) {
    auto& config = PVGlobalConfiguration::sharedInstance();
    for (const Value& map : {config.systemAppBundleIDToInfoMap(), config.internalAppBundleIDToInfoMap()})
        if (const Value::Dictionary* d = map.asDictionary())
            for (const auto& [identifier, entry] : *d) _CheckApp(identifier, entry);
    return true;
}

void PVObsoleteUpgradeCleaner::_CheckApp(const std::string& identifier, const Value& entry) {
    Value id(identifier);
    bool created = false;
    Error e;
    auto container = PVBundleContainer::appBundleContainerWithIdentifier(identifier, false, &created, &e);
    if (!container) {
        if (!PVIsContainerNotFoundError(e)) {
            Value d(PVErrorDescription(e));
            PVLOG_ERROR("Failed to locate container for bundle ID %@: %@", &id, &d);
        }
        return;
    }
    const Value* builtIn = entry.get("QMBundleVersion");
    if (!builtIn || !builtIn->asString()) {
        PVLOG_ERROR("Installed app with bundle ID %@ doesn't have a QMBundleVersion defined or its value is not a string",
                    &id);
        return;
    }
    Value path(container->container().path());
    auto bundle = container->bundle();
    if (!bundle) {
        PVLOG_ERROR("Failed to locate bundle in container %@", &path);
        return;
    }
    auto subset = bundle->infoPlistSubset();
    const Value* contained = subset ? subset->get("QMBundleVersion") : nullptr;
    if (!contained || !contained->asString()) {
        PVLOG_ERROR("App installed in container %@ for bundle ID %@ doesn't have a QMBundleVersion or its value is "
                    "not a string",
                    &path, &id);
        return;
    }
    PVLOG_DEBUG("Found upgraded app for %@: container at %@ has version %@, built in has version %@", &id, &path,
                contained, builtIn);
    int order = PVBundle::compareVersions(*contained->asString(), *builtIn->asString());
    if (order < 0 || (order == 0 && !PVGlobalConfiguration::sharedInstance().isInternalImageType())) {
        PVLOG_NOTICE("Container for %@ had version %@ while bundled version was %@; removing containerized version.",
                     &id, contained, builtIn);
        container->container().destroy([path, id](std::optional<Error> failure) {
            if (!failure) return;
            Value d(PVErrorDescription(*failure));
            PVLOG_ERROR("Failed to destroy bundle container %@ for %@ : %@", &path, &id, &d);
        });
    } else if (order == 0) {
        PVLOG_NOTICE("INTERNAL-ONLY: Preserving containerized version of %@ even though it has the same version as "
                     "what's built in.",
                     &id);
    } else {
        PVLOG_NOTICE("Preserving containerized version of %@ because it has a higher version that what's built in",
                     &id);
    }
}
