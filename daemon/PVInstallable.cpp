#include "daemon/PVInstallable.h"

#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"

PVInstallable::PVInstallable(std::shared_ptr<PVExecutableBundle> bundle, platform::URL stagingRoot,
                             uint8_t packageFormat, platform::Value userOptions)
    : packageFormat_(packageFormat),
      userOptions_(std::move(userOptions)),
      stagingRootURL_(std::move(stagingRoot)),
      bundle_(std::move(bundle)) {}

std::unique_ptr<PVInstallable> PVInstallable::initWithBundle(std::shared_ptr<PVExecutableBundle> bundle,
                                                             const platform::URL& stagingRoot,
                                                             uint8_t packageFormat,
                                                             const platform::Value& userOptions,
                                                             platform::Error*) {
    return std::make_unique<PVInstallable>(std::move(bundle), stagingRoot, packageFormat, userOptions);
}

bool PVInstallable::performPreflightWithError(platform::Error* error) {
    auto& config = PVGlobalConfiguration::sharedInstance();
    if (!PVFileManager::defaultManager().standardizeOwnershipAtURL(bundle_->bundleURL(), config.uid(),
                                                                   config.gid(), true, false, false, error))
        return false;
    return applyPatchWithError(error);
}

bool PVInstallable::applyPatchWithError(platform::Error*) {
    return true;
}
bool PVInstallable::performVerificationWithError(platform::Error*) {
    return true;
}
bool PVInstallable::performInstallationWithError(platform::Error*) {
    return true;
}
bool PVInstallable::postFlightInstallationWithError(platform::Error*) {
    return true;
}
bool PVInstallable::finalizeInstallationWithError(platform::Error*) {
    return true;
}

std::optional<std::vector<platform::Value>> PVInstallable::orrivaneDictionariesWithError(platform::Error*) {
    return std::vector<platform::Value>{};
}

std::string PVInstallable::description() const {
    auto text = [](const platform::Value* v) -> std::string {
        return v && v->isString() ? *v->asString() : std::string("(null)");
    };
    std::string identifier = "(null)", version = "(null)", shortVersion = "(null)";
    if (bundle_) {
        if (auto id = bundle_->identifier()) identifier = *id;
        if (const auto& info = bundle_->infoPlistSubset()) {
            version = text(info->get("QMBundleVersion"));
            shortVersion = text(info->get("QMBundleShortVersionString"));
        }
    }
    return "<" + std::string(className()) + " ID=" + identifier + "; Version=" + version +
           ", ShortVersion=" + shortVersion + ">";
}

void PVInstallable::reportProgress(const std::string& status, int percentComplete) const {
    if (progressBlock_) progressBlock_(status, percentComplete);
}
