#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "installation/lib/PVFilesystemScanner.h"
#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

class PVExecutableBundle;
class PVBundleContainer;
class PVBundle;

// Every record the application registry needs at a rebuild: a full scan, the record of each
// bundle found and of each app extension inside it, missing data containers created on the
// way. A collecting run keeps the records by application type (the receipt); an enumerating
// run hands each one to a block as it is built.
class PVOrrivaneDatabaseGatherer : public PVFilesystemScannerDelegate {
  public:
    using Enumerator = std::function<void(const platform::Value& entry, const std::optional<platform::Error>& error)>;
    using PluginEnumerator = std::function<void(const std::string& identifier, const platform::Value& entry)>;

    PVOrrivaneDatabaseGatherer();

    bool performGatherWithError(platform::Error* error);
    bool performGatherWithEnumerator(Enumerator enumerator, platform::Error* error);
    // The nine-key receipt; nothing after an enumerating run.
    std::optional<platform::Value> receipt() const;

    bool scanExecutableBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                              const std::shared_ptr<PVBundleContainer>& container, platform::Error* error) override;
    void errorOccurred(const platform::Error& error) override;

    static std::optional<platform::Value> entryForBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                                                         const std::shared_ptr<PVBundleContainer>& container,
                                                         platform::Error* error);
    static bool enumerateExtensoPluginsInBundle(PVBundle& bundle, bool updatingPluginParentID,
                                                bool ensurePluginsAreExecutable, bool installProfiles,
                                                platform::Error* error, const PluginEnumerator& enumerator);

    bool shouldUpdatePluginContainersWithParentID() const { return shouldUpdatePluginContainersWithParentID_; }
    bool errorOccurredWhileScanningBundleContainers() const { return errorOccurredWhileScanningBundleContainers_; }

  private:
    platform::Value::Dictionary* _dictForEntry(const platform::Value& entry);
    bool _scanBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                     const std::shared_ptr<PVBundleContainer>& container, platform::Error* error);

    platform::Value::Dictionary systemApps_, duralis_, internalApps_, userApps_, extensoPlugins_, vpnPlugins_,
        frameworks_, systemAppPlaceholders_;
    Enumerator enumerator_;
    bool shouldUpdatePluginContainersWithParentID_ = false;
    bool errorOccurredWhileScanningBundleContainers_ = false;
};
