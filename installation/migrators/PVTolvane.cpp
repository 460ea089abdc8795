#include "installation/migrators/PVTolvane.h"

#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "installation/client/PVInstallOptions.h"
#include "installation/client/PVInstallationClient.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/migrators/PVMigratorLog.h"
#include "platform/appregistry/AppRegistry.h"
#include "platform/codesign/ZUV.h"
#include "platform/containers/ContainerManager.h"
#include "platform/management/Management.h"
#include "platform/queue/Group.h"
#include "platform/queue/Queue.h"

using platform::Error;
using platform::URL;
using platform::Value;
using Kind = YNAppInstallCoordinator::Kind;

namespace {

const char* yesNo(bool b) {
    return b ? "YES" : "NO";
}

std::optional<URL> stagedURLOf(const Value& item) {
    const URL* url = item.getURL(PVTolvane::kStagedAppURLKey);
    return url ? std::optional<URL>(*url) : std::nullopt;
}

bool isNoCoordinatorError(const Error& e) {
    return e.domain() == kYNErrorDomain && e.code() == kYNErrorCoordinatorNotFound;
}

}  // namespace

// The group of running coordinators and the sets the coordinators' callbacks touch; shared
// with the coordinators (as their observer), which may outlive the plug-in's object after a
// timed-out wait.
struct PVTolvane::Tracker : YNCoordinatorObserver {
    explicit Tracker(PVTolvane* owner) : owner_(owner) {}

    void enter(const std::string& bundleID) {
        pendingQueue->sync([&] {
            group->enter();
            pending.insert(bundleID);
        });
    }
    void leave(const std::string& bundleID) {
        pendingQueue->sync([&] {
            group->leave();
            pending.erase(bundleID);
        });
    }
    std::set<std::string> pendingSnapshot() {
        std::set<std::string> out;
        pendingQueue->sync([&] { out = pending; });
        return out;
    }
    void markInstalled(const std::string& bundleID) {
        installedQueue->sync([&] { installed.insert(bundleID); });
    }
    bool wasInstalled(const std::string& bundleID) {
        bool out = false;
        installedQueue->sync([&] { out = installed.count(bundleID) != 0; });
        return out;
    }
    void detach() {
        std::lock_guard<std::mutex> lock(ownerMutex_);
        owner_ = nullptr;
    }

    void coordinatorDidCompleteSuccessfully(const std::shared_ptr<YNAppInstallCoordinator>& coordinator) override {
        Value id(coordinator->bundleID()),
            marker(coordinator->kind() == Kind::RestoringDemoted ? "(placeholder) " : "");
        {
            std::lock_guard<std::mutex> lock(ownerMutex_);
            if (owner_) owner_->PVMIGRATOR_NOTICE("PVTolvane: %@ %@finished installing", &id, &marker);
        }
        markInstalled(coordinator->bundleID());
        leave(coordinator->bundleID());
        coordinator->setObserver({});
    }
    void coordinatorCanceledWithReason(const std::shared_ptr<YNAppInstallCoordinator>& coordinator,
                                       const Error& reason, int) override {
        Value id(coordinator->bundleID()),
            marker(coordinator->kind() == Kind::RestoringDemoted ? "(placeholder) " : ""),
            why(PVErrorDescription(reason));
        {
            std::lock_guard<std::mutex> lock(ownerMutex_);
            if (owner_)
                owner_->PVMIGRATOR_ERROR("PVTolvane: %@ %@installation was cancelled for reason %@", &id, &marker,
                                         &why);
        }
        leave(coordinator->bundleID());
        coordinator->setObserver({});
    }

    const std::shared_ptr<platform::queue::Group> group = platform::queue::Group::create();
    const std::shared_ptr<platform::queue::Queue> pendingQueue =
        platform::queue::Queue::createSerial("com.zelko.PVTolvane.PendingAppInstallListQueue");
    const std::shared_ptr<platform::queue::Queue> installedQueue =
        platform::queue::Queue::createSerial("com.zelko.PVTolvane.InstalledAppListQueue");
    std::set<std::string> pending;    // on pendingQueue
    std::set<std::string> installed;  // on installedQueue

  private:
    std::mutex ownerMutex_;
    PVTolvane* owner_;
};

PVTolvane::PVTolvane() : tracker_(std::make_shared<Tracker>(this)) {
    auto& config = PVGlobalConfiguration::sharedInstance();
    const URL placeholders = config.systemAppPlaceholdersDirectory();
    struct stat st {};
    if (::stat(placeholders.path().c_str(), &st) != 0) {
        Value p(placeholders.path());
        PVMIGRATOR_ERROR("PVTolvane: Unexpectedly, %@ is not present", &p);
        return;
    }
    Value placeholderMap = config.systemAppPlaceholderBundleIDToInfoMap();
    Value stagedMap = config.stagedSystemAppBundleIDToInfoMap();
    const URL stagedDirectory = config.stagedSystemAppsDirectory();
    Value::Dictionary items;
    if (const auto* map = placeholderMap.asDictionary())
        for (const auto& [identifier, info] : *map) {
            (void)info;
            std::optional<URL> staged;
            if (const Value* full = stagedMap.get(identifier))
                if (const URL* url = full->getURL(PVGlobalConfiguration::kBundleURLKey)) staged = *url;
            // A patch is named by its identifier: only one that names nothing but a directory
            // entry is joined to the path.
            if (!staged && platform::containers::isValidIdentifier(identifier)) {
                URL patch = stagedDirectory.appendingPathComponent(identifier, true);
                struct stat ps {};
                if (::lstat(patch.path().c_str(), &ps) == 0) staged = patch;
            }
            items[identifier] = staged ? Value::dictionary({{kStagedAppURLKey, *staged}}) : Value(Value::Dictionary{});
        }
    if (!items.empty()) {
        PVMIGRATOR_NOTICE("PVTolvane: %ld potential system app(s) to install", long(items.size()));
        itemsToInstall_ = Value(std::move(items));
    } else {
        PVMIGRATOR_NOTICE("PVTolvane: No staged system apps to install");
    }
}

PVTolvane::~PVTolvane() {
    // Coordinators still running after a timed-out wait may call back later.
    tracker_->detach();
}

bool PVTolvane::performMigration() {
    const auto start = std::chrono::steady_clock::now();
    bool success = true;
    if (itemsToInstall_) {
        PVMIGRATOR_NOTICE(
            "PVTolvane: Migrator State--didUpgrade: %s, didRestoreFromBackup: %s, didRestoreFromCloudBackup: %s, "
            "didMigrateBackupFromDifferentDevice: %s",
            yesNo(didUpgrade()), yesNo(didRestoreFromBackup()), yesNo(didRestoreFromCloudBackup()),
            yesNo(didMigrateBackupFromDifferentDevice()));
        Error e;
        std::optional<Value> starting;
        if (didRestoreFromBackup()) {
            PVMIGRATOR_NOTICE("PVTolvane: Restored from a backup, so we will reinstate the backup system app state");
            starting = ProvisiaLookupSystemAppState(Value::dictionary({{"RestoreBackupAppState", true}}), &e);
        } else {
            starting = ProvisiaLookupSystemAppState(Value(), &e);
        }
        std::optional<Value> state;
        if (starting) {
            startingSystemAppState_ = *starting;
            for (const auto& identifier : platform::management::removedSystemAppBundleIdentifiers())
                if (firstTimeEncounteringDeletableSystemAppWithBundleId(identifier))
                    markHiddenAppAsUninstalled(identifier);
            // No maker-specific special cases in this system.
            state = ProvisiaLookupSystemAppState(Value(), &e);
        }
        if (!state) {
            // Without the recorded states a removed app would be taken for a new one and
            // installed again: nothing is installed or changed.
            Value why(PVErrorDescription(e));
            PVMIGRATOR_ERROR("PVTolvane: Failed to look up the system app state: %@", &why);
            success = false;
        } else {
            auto desiredState = [&](const std::string& identifier) -> uint64_t {
                const Value* v = state->get(identifier);
                return v ? v->asUInt().value_or(0) : 0;
            };
            std::set<std::string> installed = currentlyInstalledSystemAppBundleIdentifiers();
            for (const auto& [identifier, item] : *itemsToInstall_->asDictionary())
                if (!attemptToInstallSystemAppWithBundleID(identifier, desiredState(identifier), stagedURLOf(item),
                                                           installed.count(identifier) != 0))
                    success = false;

            if (waitForSystemAppInstallDispatchGroup()) {
                auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
                PVMIGRATOR_NOTICE("PVTolvane: All system apps finished installing (%llu seconds)",
                                  (unsigned long long)seconds.count());
            } else {
                PVMIGRATOR_ERROR("PVTolvane: Timed out waiting for all apps to install");
                success = false;
            }

            currentlyInstallingCoordinators_.clear();
            installed = currentlyInstalledSystemAppBundleIdentifiers();
            PVMIGRATOR_NOTICE("PVTolvane: Validating App Install State");
            uint64_t demotions = 0;
            for (const auto& [identifier, item] : *itemsToInstall_->asDictionary())
                validateItem(identifier, desiredState(identifier), item, installed, &demotions, &success);
            if (demotions != 0) {
                PVMIGRATOR_ERROR("PVTolvane: %llu apps need to be demoted", (unsigned long long)demotions);
                if (waitForSystemAppInstallDispatchGroup()) {
                    PVMIGRATOR_ERROR("PVTolvane: System apps finished demoting");
                } else {
                    PVMIGRATOR_ERROR("PVTolvane: Timed out waiting for apps to demote");
                    success = false;
                }
            }
            currentlyInstallingCoordinators_.clear();

            for (const auto& identifier : appBundleIDsToUninstall_) {
                Value id(identifier);
                PVMIGRATOR_ERROR("PVTolvane: Uninstalling %@", &id);
                Error ue;
                if (!YNAppInstallCoordinator::uninstallAppWithBundleID(identifier, kClientIdentifier, &ue)) {
                    Value why(PVErrorDescription(ue));
                    PVMIGRATOR_ERROR("PVTolvane: Failed to uninstall app %@ : %@", &id, &why);
                    success = false;
                }
            }
            // The apps in appBundleIDsRequestingStoreDownload_ would be downloaded again from the
            // store, which this system does not have: they stay placeholders.
        }
    }
    cleanStagingArea();
    if (!success) {
        PVMIGRATOR_ERROR(PVMIGRATOR_FAILED_LINE("PVTolvane"));
        return false;
    }
    return true;
}

void PVTolvane::enterSystemAppInstallDispatchGroupForBundleID(const std::string& bundleID) {
    tracker_->enter(bundleID);
}

bool PVTolvane::waitForSystemAppInstallDispatchGroup() {
    const std::set<std::string> pending = tracker_->pendingSnapshot();
    const double seconds = secondsPerPendingApp_ * double(pending.size());
    const auto timeout = std::chrono::duration_cast<platform::queue::Duration>(std::chrono::duration<double>(seconds));
    if (tracker_->group->wait(timeout)) return true;
    const std::set<std::string> still = tracker_->pendingSnapshot();
    if (!still.empty()) {
        std::string joined;
        for (const auto& id : still) joined += (joined.empty() ? "" : ", ") + id;
        Value apps(joined);
        PVMIGRATOR_ERROR("PVTolvane: Timed out after waiting %llu seconds for system apps to install. Pending Apps: %@",
                         (unsigned long long)std::llround(seconds), &apps);
    }
    return false;
}

bool PVTolvane::firstTimeEncounteringDeletableSystemAppWithBundleId(const std::string& bundleID) {
    return PVGlobalConfiguration::sharedInstance().systemAppPlaceholderBundleIDToInfoMap().get(bundleID) &&
           !startingSystemAppState_.get(bundleID);
}

void PVTolvane::markHiddenAppAsUninstalled(const std::string& bundleID) {
    Value id(bundleID);
    PVMIGRATOR_NOTICE("PVTolvane: %@ was previously hidden. Marking as uninstalled", &id);
    Error e;
    if (!ProvisiaUpdateSystemAppState(bundleID, 2, &e))
        PVMIGRATOR_ERROR("PVTolvane: Failed to mark %@ as uninstalled", &id);
}

bool PVTolvane::appInstalledSuccessfullyWithBundleID(const std::string& bundleID) {
    return tracker_->wasInstalled(bundleID);
}

std::set<std::string> PVTolvane::currentlyInstalledSystemAppBundleIdentifiers() {
    std::set<std::string> out;
    for (const auto& record : platform::appregistry::enumerateBundles(platform::appregistry::kEnumerationKindDefaultWorkspace)) {
        Value id(record.bundleIdentifier());
        if (!record.isApplication() || !record.isValid() || !record.isInstalled()) {
            // Read again to name what was wrong.
            if (!record.isApplication())
                PVMIGRATOR_ERROR("PVTolvane: Got non-WZApplicationProxy while enumerating installed apps: %@", &id);
            else if (!record.isValid())
                PVMIGRATOR_ERROR("PVTolvane: Got non-valid app proxy while enumerating installed apps: %@", &id);
            else if (!record.isInstalled())
                PVMIGRATOR_ERROR("PVTolvane: Got not-installed app proxy while enumerating installed apps: %@", &id);
            else
                PVMIGRATOR_ERROR("PVTolvane: Got unexpectedly bad app proxy while enumerating installed apps: %@", &id);
            continue;
        }
        // A deletable built-in app installed in a container, not one of the OS's own copies.
        if (record.isSystemApp() && record.bundlePath().find("/Applications") == std::string::npos)
            out.insert(record.bundleIdentifier());
    }
    return out;
}

bool PVTolvane::attemptToInstallSystemAppWithBundleID(const std::string& bundleID, uint64_t desiredAppState,
                                                      const std::optional<URL>& stagedAppOrPatchURL,
                                                      bool isInstalled) {
    Value id(bundleID);
    PVMIGRATOR_NOTICE("PVTolvane: %@ is currently %sinstalled. Desired app state is %lu", &id, isInstalled ? "" : "NOT ",
                      (unsigned long)desiredAppState);
    Error reason = PVCreateError(PVInstallerErrorDomain, 128, nullptr, nullptr, "Intentional Cancel from Tolvane");
    Error e;
    if (YNAppInstallCoordinator::cancelCoordinatorForAppWithBundleID(bundleID, reason, kClientIdentifier, &e)) {
        PVMIGRATOR_NOTICE("PVTolvane: Cancelled a pre-existing coordinator for %@", &id);
    } else if (!isNoCoordinatorError(e)) {
        Value why(PVErrorDescription(e));
        PVMIGRATOR_ERROR("PVTolvane: Failed to cancel existing coordinator for %@ : %@", &id, &why);
    }

    bool result = true;
    bool installStarted = false;
    if (desiredAppState == 2) {
        auto record = platform::appregistry::applicationRecord(bundleID);
        if (record && record->isValid()) {
            PVMIGRATOR_NOTICE("PVTolvane: Uninstalling %@ %sto match desired app state", &id,
                              isInstalled ? "" : "(placeholder) ");
            Error ue;
            result = YNAppInstallCoordinator::uninstallAppWithBundleID(bundleID, kClientIdentifier, &ue);
            if (!result) {
                Value why(PVErrorDescription(ue));
                PVMIGRATOR_ERROR("PVTolvane: Failed to uninstall app %@ : %@", &id, &why);
            }
        } else if (existsUnusedDataContainerWithBundleID(bundleID)) {
            PVMIGRATOR_NOTICE(
                "PVTolvane: Found data container for %@, which we are uninstalling. Will install demoted placeholder, "
                "then uninstall",
                &id);
            result = demoteAppWithBundleID(bundleID, 2, isInstalled);
            if (result)
                appBundleIDsToUninstall_.insert(bundleID);
            else
                PVMIGRATOR_ERROR("PVTolvane: Failed to install demoted placeholder for %@", &id);
        } else {
            PVMIGRATOR_NOTICE("PVTolvane: Skipping installation of %@ because it is already uninstalled", &id);
        }
    } else if (!stagedAppOrPatchURL) {
        PVMIGRATOR_ERROR("PVTolvane: Did not have a staged app/patch for %@", &id);
    } else {
        result = installOrUpdateAppWithBundleID(bundleID, *stagedAppOrPatchURL, isInstalled);
        installStarted = true;
    }
    // An install takes the staged item over (or, when it could not start, leaves it to the
    // clean-up of the staging area); only what no install was given goes here.
    if (stagedAppOrPatchURL && !installStarted) {
        Error re;
        if (!PVFileManager::defaultManager().removeItemAtURL(*stagedAppOrPatchURL, &re)) {
            Value p(stagedAppOrPatchURL->path()), why(PVErrorDescription(re));
            PVMIGRATOR_ERROR("PVTolvane: Failed to remove staged, uninstalled app/patch %@ at %@ : %@", &id, &p, &why);
        }
    }
    return result;
}

bool PVTolvane::installOrUpdateAppWithBundleID(const std::string& bundleID, const URL& appURL, bool isInstalled) {
    Value id(bundleID), path(appURL.path());
    PVMIGRATOR_NOTICE("PVTolvane: %s system app install for %@ at %@", isInstalled ? "Updating" : "Initiating", &id,
                      &path);
    const uint64_t installType = isInstalled ? 5 : 6;
    Error e;
    auto coordinator = YNAppInstallCoordinator::coordinatorForAppWithBundleID(
        isInstalled ? Kind::Updating : Kind::Initiating, bundleID, kClientIdentifier, true, nullptr, &e);
    if (!coordinator) {
        Value why(PVErrorDescription(e));
        Error te = PVCreateError(PVInstallerErrorDomain, 128, nullptr, nullptr,
                                 "Failed to create AppInstallCoordinator for %@: %@", &id, &why);
        Value d(PVErrorDescription(te));
        PVMIGRATOR_ERROR("PVTolvane: Tolvane Error: %@", &d);
        return false;
    }
    enterSystemAppInstallDispatchGroupForBundleID(bundleID);
    coordinator->setObserver(tracker_);
    coordinator->setIsUserInitiated(true);

    std::shared_ptr<YNPromisedTransferToPath> transfer;
    Error failure;
    bool ok = coordinator->setInitialODRAssetPromises({}, &failure);
    if (!ok) {
        Value why(PVErrorDescription(failure));
        PVMIGRATOR_ERROR("PVTolvane: Failed to set initial ODR asset promises for %@: %@", &id, &why);
    }
    if (ok) ok = setPlaceholderPromiseForCoordinator(coordinator, bundleID, installType, &failure);
    if (ok) {
        transfer = YNPromisedTransferToPath::create(appURL.lastPathComponent(), kClientIdentifier, appURL, 0, &e);
        if (!transfer) {
            failure = PVCreateError(PVInstallerErrorDomain, 128, nullptr, nullptr,
                                    "Failed to create YNPromisedTransferToPath for %@", &id);
            Value d(PVErrorDescription(failure));
            PVMIGRATOR_ERROR("PVTolvane: Tolvane Error: %@", &d);
            ok = false;
        }
    }
    if (ok) {
        ok = coordinator->setAppAssetPromise(transfer, &failure);
        if (!ok) {
            Value why(PVErrorDescription(failure));
            PVMIGRATOR_ERROR("PVTolvane: Failed to set app asset promise on coordinator for %@: %@", &id, &why);
        }
    }
    if (ok) ok = setInstallOptionsForCoordinator(coordinator, bundleID, &failure);
    if (ok) {
        currentlyInstallingCoordinators_.insert(coordinator);
        Error ce;
        transfer->markComplete(&ce);
        return true;
    }
    Error ce;
    if (transfer && !transfer->cancelForReason(failure, kClientIdentifier, &ce)) {
        Value why(PVErrorDescription(ce));
        PVMIGRATOR_ERROR("PVTolvane: Failed to cancel YNPromisedTransferToPath for %@: %@", &id, &why);
    }
    // Its cancellation callback leaves the group.
    if (!coordinator->cancelForReason(failure, kClientIdentifier, &ce)) {
        Value why(PVErrorDescription(ce));
        PVMIGRATOR_ERROR("PVTolvane: Failed to cancel AppInstallCoordinator for %@: %@", &id, &why);
    }
    return false;
}

bool PVTolvane::setPlaceholderPromiseForCoordinator(const std::shared_ptr<YNAppInstallCoordinator>& coordinator,
                                                    const std::string& bundleID, uint64_t installType,
                                                    Error* error) {
    Value id(bundleID);
    Error e;
    auto placeholder = YNPlaceholder::placeholderForRemovableSystemApp(bundleID, kClientIdentifier, installType, &e);
    const char* failed = nullptr;
    if (!placeholder)
        failed = "PVTolvane: Failed to create YNPlaceholder for %@: %@";
    else if (!coordinator->setPlaceholderPromise(placeholder, &e))
        failed = "PVTolvane: Failed to set placeholder promise on coordinator for %@: %@";
    else if (!placeholder->setConfigurationCompleteWithError(&e))
        failed = "PVTolvane: Failed to set configuration complete on placeholder for %@: %@";
    if (!failed) return true;
    Value why(PVErrorDescription(e));
    PVMIGRATOR_ERROR(failed, &id, &why);
    Error ce;
    if (placeholder && !placeholder->cancelForReason(e, kClientIdentifier, &ce)) {
        Value cwhy(PVErrorDescription(ce));
        PVMIGRATOR_ERROR("PVTolvane: Failed to cancel placeholder for %@: %@", &id, &cwhy);
    }
    if (error) *error = e;
    return false;
}

bool PVTolvane::setInstallOptionsForCoordinator(const std::shared_ptr<YNAppInstallCoordinator>& coordinator,
                                                const std::string& bundleID, Error* error) {
    PVInstallOptions options;
    options.installTargetType = 1;
    options.wzInstallType = 6;
    options.systemAppInstall = true;
    options.userInitiated = true;
    Error e;
    if (coordinator->setInstallOptions(options, &e)) return true;
    Value id(bundleID), o(options.description()), why(PVErrorDescription(e));
    PVMIGRATOR_ERROR("PVTolvane: Failed to set install options for %@ : %@: %@", &id, &o, &why);
    if (error) *error = e;
    return false;
}

bool PVTolvane::demoteAppWithBundleID(const std::string& bundleID, uint64_t desiredAppState, bool isInstalled) {
    if (isInstalled) return demoteAppWithBundleID(bundleID, uint64_t(desiredAppState == 4 ? 2 : 1));
    return installDemotedPlaceholderWithBundleID(bundleID, desiredAppState == 4 ? 8 : 7);
}

bool PVTolvane::demoteAppWithBundleID(const std::string& bundleID, uint64_t demotionReason) {
    Value id(bundleID);
    PVMIGRATOR_NOTICE("PVTolvane: Demoting %@ to placeholder for reason %lu", &id, (unsigned long)demotionReason);
    Error e;
    if (YNAppInstallCoordinator::demoteAppToPlaceholderWithBundleID(bundleID, demotionReason, kClientIdentifier, &e))
        return true;
    Value why(PVErrorDescription(e));
    PVMIGRATOR_ERROR("PVTolvane: Failed to demote %@: %@", &id, &why);
    return false;
}

bool PVTolvane::installDemotedPlaceholderWithBundleID(const std::string& bundleID, uint64_t installType) {
    Value id(bundleID);
    PVMIGRATOR_NOTICE("PVTolvane: Installing demoted system app placeholder for %@ (%lu)", &id,
                      (unsigned long)installType);
    Error e;
    auto coordinator = YNAppInstallCoordinator::coordinatorForAppWithBundleID(Kind::RestoringDemoted, bundleID,
                                                                              kClientIdentifier, true, nullptr, &e);
    if (!coordinator) {
        Value why(PVErrorDescription(e));
        PVMIGRATOR_ERROR("PVTolvane: Failed to create YNRestoringDemotedAppInstallCoordinator for %@: %@", &id, &why);
        return false;
    }
    enterSystemAppInstallDispatchGroupForBundleID(bundleID);
    coordinator->setObserver(tracker_);
    coordinator->setIsUserInitiated(true);

    Error failure;
    bool ok = true;
    auto userData = YNPromisedOutOfBandTransfer::create("User data", kClientIdentifier, 0, &e);
    if (!userData) {
        failure = PVCreateError(PVInstallerErrorDomain, 128, nullptr, nullptr,
                                "Failed to create YNPromisedOutOfBandTransfer for %@", &id);
        Value d(PVErrorDescription(failure));
        PVMIGRATOR_ERROR("PVTolvane: Tolvane Error: %@", &d);
        ok = false;
    }
    if (ok) {
        ok = coordinator->setUserDataPromise(userData, &failure);
        if (!ok) {
            Value why(PVErrorDescription(failure));
            PVMIGRATOR_ERROR("PVTolvane: Failed to set user data promise on coordinator for %@: %@", &id, &why);
        }
    }
    if (ok) ok = setPlaceholderPromiseForCoordinator(coordinator, bundleID, installType, &failure);
    if (ok) {
        currentlyInstallingCoordinators_.insert(coordinator);
        Error ce;
        userData->markComplete(&ce);
        return true;
    }
    Error ce;
    if (userData && !userData->cancelForReason(failure, kClientIdentifier, &ce)) {
        Value why(PVErrorDescription(ce));
        PVMIGRATOR_ERROR("PVTolvane: Failed to cancel YNPromisedOutOfBandTransfer for %@: %@", &id, &why);
    }
    if (!coordinator->cancelForReason(failure, kClientIdentifier, &ce)) {
        Value why(PVErrorDescription(ce));
        PVMIGRATOR_ERROR("PVTolvane: Failed to cancel YNRestoringDemotedAppInstallCoordinator for %@: %@", &id, &why);
    }
    return false;
}

void PVTolvane::validateItem(const std::string& bundleID, uint64_t desired, const Value& item,
                             const std::set<std::string>& installed, uint64_t* demotions, bool* success) {
    Value id(bundleID);
    const bool isInstalled = installed.count(bundleID) != 0;
    if (desired == 2) {
        if (isInstalled) {
            PVMIGRATOR_ERROR("PVTolvane: %@ should NOT be installed, but is actually installed", &id);
            *success = false;
        }
        return;
    }
    if (desired != 0 && desired != 1) return;
    if (!isInstalled) {
        PVMIGRATOR_ERROR("PVTolvane: %@ should be installed, but is actually NOT installed", &id);
        ++*demotions;
        if (!demoteAppWithBundleID(bundleID, 3, false)) PVMIGRATOR_ERROR("PVTolvane: Failed to install demoted app %@", &id);
        appBundleIDsRequestingStoreDownload_.insert(bundleID);
        return;
    }
    if (isCurrentlyInstalledAppInTrustCacheForBundleID(bundleID)) return;
    auto staged = stagedURLOf(item);
    const bool fullAppStaged = staged && staged->lastPathComponent() != bundleID;
    if (fullAppStaged && PVGlobalConfiguration::sharedInstance().codeSigningEnforcementIsDisabled() &&
        appInstalledSuccessfullyWithBundleID(bundleID)) {
        PVMIGRATOR_NOTICE(
            "PVTolvane: Ignoring trust cache failure for recently installed full app %@ because code signing "
            "enforcement is disabled.",
            &id);
        return;
    }
    PVMIGRATOR_ERROR("PVTolvane: Installed version of %@ does not match the version in the trust cache. Demoting it",
                     &id);
    ++*demotions;
    if (!demoteAppWithBundleID(bundleID, 3, true)) PVMIGRATOR_ERROR("PVTolvane: Failed to demote app %@", &id);
    appBundleIDsRequestingStoreDownload_.insert(bundleID);
}

bool PVTolvane::isCurrentlyInstalledAppInTrustCacheForBundleID(const std::string& bundleID) {
    Value id(bundleID);
    auto record = platform::appregistry::applicationRecord(bundleID);
    if (!record) {
        PVMIGRATOR_ERROR("PVTolvane: Failed to get app proxy for %@", &id);
        return false;
    }
    if (!record->isInstalled()) {
        PVMIGRATOR_ERROR("PVTolvane: %@ was unexpectedly not installed", &id);
        return false;
    }
    namespace cs = platform::codesign;
    Value options = Value::dictionary({{cs::kZUVValidationOptionAllowAdHocSigning, true},
                                       {cs::kZUVValidationOptionValidateSignatureOnly, true},
                                       {cs::kZUVValidationOptionTrustCacheOnly, true}});
    Value info;
    const uint32_t result = cs::ZUVValidateSignatureAndCopyInfo(record->bundlePath(), options, &info);
    if (result == 0) {
        PVMIGRATOR_NOTICE("PVTolvane: %@ is in the trust cache", &id);
        return true;
    }
    if (result == cs::kZUVErrorNotInTrustCache) {
        PVMIGRATOR_NOTICE("PVTolvane: %@ is NOT in the trust cache", &id);
        return false;
    }
    Value path(record->bundlePath()), text(errorStringForZUVError(result));
    PVMIGRATOR_ERROR("PVTolvane: Error from ZUV for %@ at %@ : %@", &id, &path, &text);
    return false;
}

std::string PVTolvane::errorStringForZUVError(uint32_t code) {
    const uint32_t system = code >> 26, subsystem = (code >> 14) & 0xFFF;
    if (system == 0x3A && subsystem == 2) return platform::codesign::ZUVCopyErrorStringForErrorCode(code);
    // Errors of the operating system carry their errno in the low 14 bits, whatever the system bits.
    if (subsystem == 3) {
        const int err = int(code & 0x3FFF);
        char text[160];
        std::snprintf(text, sizeof text, "POSIX error %d (%s)", err, std::strerror(err));
        return text;
    }
    char text[40];
    std::snprintf(text, sizeof text, "Unknown error: 0x%x", code);
    return text;
}

bool PVTolvane::existsUnusedDataContainerWithBundleID(const std::string& bundleID) {
    Value id(bundleID);
    Error e;
    auto container = platform::containers::ContainerManager::shared().lookup(2, bundleID, &e);
    if (!container) {
        if (e.code() != 21)
            PVMIGRATOR_ERROR("PVTolvane: Error looking up data container for %@ : %llu", &id,
                             (unsigned long long)e.code());
        return false;
    }
    Error ie;
    auto value = container->infoValueForKey("com.zelko.Holdvane.SafeHarborInfo", &ie);
    if (value) {
        PVMIGRATOR_NOTICE("PVTolvane: Safe Harbor attribute set for %@, so we will keep this container", &id);
        return false;
    }
    if (ie.code() == 1 || ie.code() == 24) return true;
    PVMIGRATOR_ERROR("PVTolvane: Error looking up safe harbor value for %@ : %llu", &id, (unsigned long long)ie.code());
    return false;
}

void PVTolvane::cleanStagingArea() {
    const URL directory = PVGlobalConfiguration::sharedInstance().stagedSystemAppsDirectory();
    auto& fm = PVFileManager::defaultManager();
    Error e;
    auto items = fm.urlsForItemsInDirectoryAtURL(directory, true, &e);
    if (!items) {
        if (!(e.domain() == Error::kPOSIXDomain && e.code() == ENOENT)) {
            Value p(directory.path()), why(PVErrorDescription(e));
            PVMIGRATOR_ERROR("PVTolvane: Failed to check for items remaining in staging location: %@ : %@", &p, &why);
        }
        return;
    }
    // An install still running after a timed-out wait was handed its staged item: it stays for
    // that install to take.
    std::set<std::string> handedOver;
    for (const auto& identifier : tracker_->pendingSnapshot())
        if (const Value* item = itemsToInstall_ ? itemsToInstall_->get(identifier) : nullptr)
            if (auto staged = stagedURLOf(*item)) handedOver.insert(staged->path());
    for (const URL& item : *items) {
        Value p(item.path());
        if (handedOver.count(item.path())) {
            PVMIGRATOR_ERROR("PVTolvane: Keeping %@ in the staging location: its install is still running", &p);
            continue;
        }
        PVMIGRATOR_ERROR("PVTolvane: Unexpectedly found item remaining in staging location: %@. Deleting it.", &p);
        Error re;
        if (!fm.removeItemAtURL(item, &re)) {
            Value why(PVErrorDescription(re));
            PVMIGRATOR_ERROR("PVTolvane: Failed to delete staged item at %@ : %@", &p, &why);
        }
    }
}
