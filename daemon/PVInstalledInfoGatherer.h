#pragma once

#include <memory>
#include <optional>
#include <string>

#include "installation/lib/PVContainer.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVExtensoPluginBundle.h"
#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

// Builds the application registry's record of one installed bundle: app, extension, VPN
// plug-in, framework, embedded watch app or placeholder.
class PVInstalledInfoGatherer {
  public:
    PVInstalledInfoGatherer(std::shared_ptr<PVExecutableBundle> bundle,
                            std::shared_ptr<PVDataContainer> dataContainer);
    PVInstalledInfoGatherer(std::shared_ptr<PVBundleContainer> bundleContainer,
                            std::shared_ptr<PVDataContainer> dataContainer = nullptr);
    static PVInstalledInfoGatherer forPluginBundle(std::shared_ptr<PVExtensoPluginBundle> bundle,
                                                   const std::string& owningBundleIdentifier,
                                                   std::shared_ptr<PVDataContainer> dataContainer);
    static PVInstalledInfoGatherer forTockitAppBundle(std::shared_ptr<PVExecutableBundle> watchApp,
                                                      const PVBundle& containingBundle);

    std::optional<platform::Value::Dictionary> orrivaneDictionaryWithError(platform::Error* error);
    // The keys of the record that come from outside the bundle: the data container's paths and
    // groups, and the bundle container's disk usage. Kept records get them made again.
    static constexpr const char* kLiveKeys[] = {"StaticDiskUsage", "Container", "EnvironmentVariables",
                                                "GroupContainers"};
    void addLiveKeys(platform::Value::Dictionary& record) const;

    const std::shared_ptr<PVExecutableBundle>& bundle() const { return bundle_; }
    const std::shared_ptr<PVExecutableBundle>& builtInAppParallelPlaceholderBundle() const {
        return builtInAppParallelPlaceholderBundle_;
    }
    const std::shared_ptr<PVBundleContainer>& bundleContainer() const { return bundleContainer_; }
    const std::shared_ptr<PVDataContainer>& dataContainer() const { return dataContainer_; }
    const std::optional<std::string>& owningBundleIdentifier() const { return owningBundleIdentifier_; }
    const std::optional<platform::URL>& parentBundleURL() const { return parentBundleURL_; }

    void _fixUpForBuiltInAppParallelPlaceholder();
    std::optional<std::string> _determineApplicationType() const;
    std::optional<platform::Value> _sandboxEnvironment() const;
    std::optional<platform::Value> _groupContainersDictionary() const;
    std::optional<uint64_t> _staticDiskUsage() const;

  private:
    PVInstalledInfoGatherer() = default;
    void addWatchKeys(platform::Value::Dictionary& record) const;

    std::shared_ptr<PVExecutableBundle> bundle_;
    std::shared_ptr<PVExecutableBundle> builtInAppParallelPlaceholderBundle_;
    std::shared_ptr<PVBundleContainer> bundleContainer_;
    std::shared_ptr<PVDataContainer> dataContainer_;
    std::optional<std::string> owningBundleIdentifier_;
    std::optional<platform::URL> parentBundleURL_;
};
