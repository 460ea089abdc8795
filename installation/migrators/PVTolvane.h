#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "installation/coordination/YNInstallCoordination.h"
#include "platform/movara/Movarator.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

// Brings the deletable built-in apps into the state the device should have after an OS update
// or restore: installs or updates each from what the update staged, keeps removed apps removed,
// demotes apps whose installed version the system no longer trusts, uninstalls what must go,
// and empties the staging directory. Every install, demotion and uninstall goes through install
// coordination; the recorded state of each app is provisd's.
class PVTolvane : public platform::movara::Movarator {
  public:
    PVTolvane();
    ~PVTolvane() override;
    PVTolvane(const PVTolvane&) = delete;
    PVTolvane& operator=(const PVTolvane&) = delete;

    std::string dataClassName() const override { return "PVTolvane"; }
    bool performMigration() override;

    // Each app still pending extends a group wait by this much (40 s; tests shorten it).
    void setSecondsPerPendingApp(double seconds) { secondsPerPendingApp_ = seconds; }

    // identifier -> {"com.zelko.Provisia.stagedAppURL": URL} or {}; nothing when there are no
    // deletable built-in apps (or no placeholder directory).
    const std::optional<platform::Value>& itemsToInstall() const { return itemsToInstall_; }

    // The code-signing library's error number as text.
    static std::string errorStringForZUVError(uint32_t code);

    static constexpr const char* kStagedAppURLKey = "com.zelko.Provisia.stagedAppURL";
    static constexpr int kClientIdentifier = 10;

  private:
    struct Tracker;

    void enterSystemAppInstallDispatchGroupForBundleID(const std::string& bundleID);
    bool waitForSystemAppInstallDispatchGroup();
    bool firstTimeEncounteringDeletableSystemAppWithBundleId(const std::string& bundleID);
    void markHiddenAppAsUninstalled(const std::string& bundleID);
    bool appInstalledSuccessfullyWithBundleID(const std::string& bundleID);
    std::set<std::string> currentlyInstalledSystemAppBundleIdentifiers();
    bool attemptToInstallSystemAppWithBundleID(const std::string& bundleID, uint64_t desiredAppState,
                                               const std::optional<platform::URL>& stagedAppOrPatchURL,
                                               bool isInstalled);
    bool installOrUpdateAppWithBundleID(const std::string& bundleID, const platform::URL& appURL, bool isInstalled);
    bool setPlaceholderPromiseForCoordinator(const std::shared_ptr<YNAppInstallCoordinator>& coordinator,
                                             const std::string& bundleID, uint64_t installType,
                                             platform::Error* error);
    bool setInstallOptionsForCoordinator(const std::shared_ptr<YNAppInstallCoordinator>& coordinator,
                                         const std::string& bundleID, platform::Error* error);
    bool demoteAppWithBundleID(const std::string& bundleID, uint64_t desiredAppState, bool isInstalled);
    bool demoteAppWithBundleID(const std::string& bundleID, uint64_t demotionReason);
    bool installDemotedPlaceholderWithBundleID(const std::string& bundleID, uint64_t installType);
    bool isCurrentlyInstalledAppInTrustCacheForBundleID(const std::string& bundleID);
    bool existsUnusedDataContainerWithBundleID(const std::string& bundleID);
    // One item of the validation pass; counts the demotions it starts.
    void validateItem(const std::string& bundleID, uint64_t desired, const platform::Value& item,
                      const std::set<std::string>& installed, uint64_t* demotions, bool* success);
    void cleanStagingArea();

    std::shared_ptr<Tracker> tracker_;
    double secondsPerPendingApp_ = 40;
    std::optional<platform::Value> itemsToInstall_;
    platform::Value startingSystemAppState_;
    std::set<std::string> appBundleIDsToUninstall_;
    std::set<std::string> appBundleIDsRequestingStoreDownload_;
    std::set<std::shared_ptr<YNAppInstallCoordinator>> currentlyInstallingCoordinators_;
};
