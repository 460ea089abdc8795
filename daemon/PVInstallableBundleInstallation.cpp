#include <set>

#include "daemon/PVErrorOut.h"
#include "daemon/PVInstallableBundle.h"
#include "daemon/PVInstalledInfoGatherer.h"
#include "daemon/PVKeychainAccessGroupTracker.h"
#include "daemon/PVSystemAppState.h"
#include "daemon/PVUninstalledAppList.h"
#include "daemon/PVVPNService.h"
#include "installation/lib/PVCodeSigningVerifier.h"
#include "installation/lib/PVContainerProtection.h"
#include "installation/lib/PVDeviceProperties.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVLegacyInfo.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "platform/objects/Date.h"

using platform::Error;
using platform::URL;
using platform::Value;

bool PVInstallableBundle::injectedFailure(const char* step, Error* error) const {
    if (!failurePoint_ || !failurePoint_(step)) return false;
    if (error)
        *error = PVCreateError(PVInstallerErrorDomain, 4, nullptr, nullptr, "Injected failure at %s", step);
    return true;
}

void PVInstallableBundle::_DestroyContainerIfTemporary(const std::shared_ptr<PVContainer>& container,
                                                       const char* kind) {
    if (!container || !container->container().isTemporary()) return;
    std::string k = kind, id = container->container().identifier();
    container->container().destroy([k, id](std::optional<Error> e) {
        Value ident(id);
        if (e) {
            Value d(PVErrorDescription(*e));
            PVLOG_ERROR("Failed to destroy temp %s container for %@ : %@", k.c_str(), &ident, &d);
        } else {
            PVLOG_DEBUG("Successfully cleaned up orphaned temp %s container for %@", k.c_str(), &ident);
        }
    });
}

PVInstallableBundle::~PVInstallableBundle() {
    _DestroyContainerIfTemporary(bundleContainer_, "bundle");
    _DestroyContainerIfTemporary(dataContainer_, "data");
    for (const auto& c : pluginDataContainers_) _DestroyContainerIfTemporary(c, "plug-in data");
}

bool PVInstallableBundle::performInstallationWithError(Error* error) {
    if (!PVInstallable::performInstallationWithError(error)) return false;
    reportProgress("CreatingContainer", 50);
    const auto& app = bundle();
    std::string id = app->identifier().value_or("");
    Error e;
    std::shared_ptr<PVBundleContainer> container;
    switch (app->bundleType()) {
        case PVBundleTypeSystemApp:
        case PVBundleTypeInternalApp:
        case PVBundleTypeUserApp:
        case PVBundleTypeCoreServicesApp:
            container = PVBundleContainer::tempAppBundleContainerWithIdentifier(id, &e);
            break;
        case PVBundleTypeVPNPlugin:
            container = PVBundleContainer::tempVPNPluginBundleContainerWithIdentifier(id, &e);
            break;
        default:
            e = PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                    "Don't know how to create bundle container for installable type %d",
                                    int(app->bundleType()));
    }
    if (container && injectedFailure("createBundleContainer", &e))
        _DestroyContainerIfTemporary(container, "bundle"), container.reset();
    if (!container) {
        Value d(PVErrorDescription(e));
        return PVFail(error,
                      PVCreateAndLogError(PVInstallerErrorDomain, 21, &e, PVLegacy("ContainerCreationFailed"),
                                          "Failed to create container: %@", &d));
    }
    bundleContainer_ = container;
    reportProgress("InstallingApplication", 60);
    if (injectedFailure("captureBundle", error) || !container->captureBundleByMoving(app, error))
        return false;
    if (container->bundle()) setBundle(container->bundle());
    if (injectedFailure("captureStoreData", error) ||
        !_captureDataFromStagingRootOrBundle(bundle()->bundleURL(), container, error))
        return false;
    if (injectedFailure("writeOptionsData", error) || !_writeOptionsDataToBundle(bundle(), container, error))
        return false;
    if (!_setBundleMetadataWithError(error)) return false;
    if (injectedFailure("saveBundleMetadata", error) || !container->saveBundleMetadataWithError(error))
        return false;
    return true;
}

bool PVInstallableBundle::_setBundleMetadataWithError(Error* error) {
    auto metadata = bundleContainer_->bundleMetadataWithError(error);
    if (!metadata) return false;
    metadata->setInstallDate(platform::Date::now());
    auto build = PVDefaultDevicePropertyQuery()("BuildVersion");
    if (!build || !build->isString()) {
        Value d(description());
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                                 "Failed to copy build version for %@", &d));
    }
    metadata->setInstallBuildVersion(*build->asString());
    Error ignored;
    metadata->setInstallType(uint32_t(bundle()->orrivaneInstallTypeWithError(&ignored).value_or(0)));
    bundleContainer_->setBundleMetadata(std::move(metadata));
    return true;
}

bool PVInstallableBundle::postFlightInstallationWithError(Error* error) {
    reportProgress("PostflightingApplication", 70);
    if (!PVInstallable::postFlightInstallationWithError(error)) return false;
    const auto& app = bundle();
    if (app->needsDataContainer()) {
        bool created = false;
        if (injectedFailure("dataContainer", error)) return false;
        auto c = app->dataContainerCreatingIfNeeded(true, false, &created, error);
        if (!c) return false;
        dataContainer_ = c;
        dataContainerCreated_ = created;
    }
    if (!_postFlightPluginsWithError(error)) return false;
    if (app->isPlaceholder()) return true;
    if (injectedFailure("makeExecutable", error) || !app->makeExecutableWithError(error)) return false;
    if (tavelServiceBundlesEnabled())
        for (const auto& s : tavelServiceBundles())
            if (!s->makeExecutableWithError(error)) return false;
    return true;
}

bool PVInstallableBundle::_postFlightPluginsWithError(Error* error) {
    std::vector<std::shared_ptr<PVDataContainer>> containers;
    std::vector<bool> created;
    bool placeholder = bundle()->isPlaceholder();
    for (const auto& p : pluginBundles()) {
        if (!placeholder && !p->makeExecutableWithError(error)) return false;
        Error e;
        bool made = false;
        auto c = injectedFailure("pluginDataContainer", &e)
                     ? nullptr
                     : p->dataContainerCreatingIfNeeded(true, false, &made, &e);
        if (!c) {
            // What was made so far is still cleaned up with the installable.
            pluginDataContainers_ = std::move(containers);
            pluginDataContainerCreated_ = std::move(created);
            Value id(p->identifier().value_or(""));
            return PVFail(error, PVCreateAndLogError(
                                     PVInstallerErrorDomain, 21, &e, PVLegacy("ContainerCreationFailed"),
                                     "Failed to create plugin data container for plugin %@", &id));
        }
        containers.push_back(std::move(c));
        created.push_back(made);
    }
    pluginDataContainers_ = std::move(containers);
    pluginDataContainerCreated_ = std::move(created);
    return true;
}

bool PVInstallableBundle::_refreshUUIDForContainer(const std::shared_ptr<PVDataContainer>& container,
                                                   Error* error) {
    if (!shouldModifyExistingContainers() || container->status() != PVContainerStatusLive) return true;
    Error e;
    Value id(container->container().identifier());
    if (injectedFailure("refreshUUID", &e) || !container->regenerateDirectoryUUIDWithError(&e))
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, &e, nullptr,
                                                 "Failed to regenerate data container UUID for %@", &id));
    Value path(container->containerURL() ? container->containerURL()->path() : "");
    PVLOG_NOTICE("Data container for %@ is now at %@", &id, &path);
    return true;
}

void PVInstallableBundle::undoUncommitted() {
    // Only containers this installation created went live before the commit point; the
    // installed app's own containers were not touched.
    for (const auto& c : madeLive_) {
        Error e;
        if (!c->container().destroySync(&e)) {
            Value d(c->description()), ed(PVErrorDescription(e));
            PVLOG_ERROR("Failed to remove container %@ of a failed installation : %@", &d, &ed);
        }
    }
    madeLive_.clear();
}

bool PVInstallableBundle::finalizeInstallationWithError(Error* error) {
    PVKeychainAccessGroupTracker* tracker = PVKeychainAccessGroupTracker::sharedTracker();
    reportProgress("SandboxingApplication", 80);
    if (!PVInstallable::finalizeInstallationWithError(nullptr)) return false;
    const auto& app = bundle();
    std::string id = app->identifier().value_or("");
    Value ident(id);
    const auto& existing = existingBundleContainer();
    std::shared_ptr<PVExecutableBundle> installed = existing ? existing->bundle() : nullptr;
    bool demote = existing && boolOption("DowngradeToPlaceholder");
    // A parallel placeholder lives inside the installed app's container, which stays live.
    bool sameContainer =
        existing && bundleContainer_ && existing->container().uuid() == bundleContainer_->container().uuid();

    // Dropped extensions: found now, removed once the new version is live.
    std::vector<platform::containers::Container> removals;
    if (!isPlaceholderInstall() && installed) {
        Error e;
        auto old = installed->extensoBundlesWithError(&e);
        if (!old) {
            Value p(installed->bundleURL().path()), d(PVErrorDescription(e));
            PVLOG_ERROR(
                "Failed to discover bundle identifiers of plugins in previously installed app at %@ : %@", &p,
                &d);
        } else {
            std::set<std::string> kept;
            for (const auto& p : pluginBundles()) kept.insert(p->identifier().value_or(""));
            for (const auto& p : *old) {
                std::string pid = p->identifier().value_or("");
                if (kept.count(pid)) continue;
                Value pv(pid);
                Error ce;
                auto c = p->dataContainerWithError(&ce);
                if (c) {
                    PVLOG_NOTICE("App no longer needs data container for plugin with id %@; removing it",
                                 &pv);
                    removals.push_back(c->container());
                } else {
                    Value d(PVErrorDescription(ce));
                    PVLOG_ERROR("Failed to fetch data container for no longer present plugin with id %@ : %@",
                                &pv, &d);
                }
            }
        }
    }

    if (installed && installed->bundleType() == PVBundleTypeVPNPlugin) PVStopVPNPluginSessions(id);
    // The installed version's groups are read while its files are still in place; the counts
    // move only once the new version is live.
    std::optional<std::set<std::string>> installedGroups;
    Error installedGroupsError;
    if (installed && tracker)
        installedGroups =
            PVKeychainAccessGroupTracker::_keychainAccessGroupsForApp(installed, &installedGroupsError);

    // Before the commit point only containers this installation created may go live.
    auto failBeforeCommit = [&](Error* e) {
        undoUncommitted();
        if (tracker) tracker->invalidateCache();
        (void)e;
        return false;
    };
    if (dataContainer_ && dataContainerCreated_ && dataContainer_->status() != PVContainerStatusSafeHarbor) {
        if (injectedFailure("dataContainerLive", error) || !dataContainer_->makeContainerLiveWithError(error))
            return failBeforeCommit(error);
        madeLive_.push_back(dataContainer_);
    }
    for (size_t i = 0; i < pluginDataContainers_.size(); ++i) {
        const auto& c = pluginDataContainers_[i];
        if (!pluginDataContainerCreated_[i] || c->status() == PVContainerStatusSafeHarbor) continue;
        if (injectedFailure("pluginDataContainerLive", error) || !c->makeContainerLiveWithError(error))
            return failBeforeCommit(error);
        madeLive_.push_back(c);
    }
    long reason = !existing
                      ? PVContainerReplacementReasonNewContainer
                      : (demote ? PVContainerReplacementReasonDemotion : PVContainerReplacementReasonReplace);
    if (!sameContainer) {
        if (injectedFailure("bundleContainerLive", error) ||
            !bundleContainer_->makeContainerLiveReplacingContainer(existing.get(), reason, error))
            return failBeforeCommit(error);
    }
    madeLive_.clear();

    // Committed: the new version is the installed one. What follows changes the installed app
    // (new data directory names, adopted safe harbors, keychain items, removed containers) or
    // is bookkeeping; a failure is logged and the installation stands.
    auto logged = [&](bool ok, const Error& e, const char* what) {
        if (ok) return;
        Value d(PVErrorDescription(e));
        PVLOG_ERROR("%s failed after %s went live: %@", what, id.c_str(), &d);
    };
    if (dataContainer_) {
        Error e;
        if (dataContainer_->status() == PVContainerStatusSafeHarbor)
            logged(dataContainer_->makeContainerLiveWithError(&e), e,
                   "Adopting the safe-harbor data container");
        else if (!dataContainerCreated_)
            logged(_refreshUUIDForContainer(dataContainer_, &e), e, "Renaming the data container");
    }
    for (size_t i = 0; i < pluginDataContainers_.size(); ++i) {
        const auto& c = pluginDataContainers_[i];
        Error e;
        if (c->status() == PVContainerStatusSafeHarbor) {
            if (auto plugin = std::dynamic_pointer_cast<PVPluginDataContainer>(c))
                plugin->setParentBundleID(id);
            logged(c->makeContainerLiveWithError(&e), e, "Adopting a safe-harbor plug-in data container");
        } else if (!pluginDataContainerCreated_[i]) {
            logged(_refreshUUIDForContainer(c, &e), e, "Renaming a plug-in data container");
        }
    }
    if (tracker) {
        Error e;
        bool ok = false;
        if (!installed)
            ok = tracker->addReferencesForBundle(app, &e);
        else if (installedGroups)
            ok = tracker->updateReferencesWithOldBundle(installed, app, &e, &*installedGroups);
        else
            e = installedGroupsError;
        if (injectedFailure("keychain", &e)) ok = false;
        if (!ok) {
            Value d(PVErrorDescription(e));
            PVLOG_ERROR("Failed to update keychain references for %@; invalidating cache", &ident);
            tracker->invalidateCache();
        }
    }
    if (demote && app->bundleType() == PVBundleTypeSystemApp) {
        const Value* wz = userOptions().get("WZInstallType");
        uint64_t type = wz ? wz->asUInt().value_or(0) : 0;
        uint32_t state = 3;
        if (type == 8)
            state = 4;
        else if (type != 7)
            PVLOG_ERROR(
                "Unexpected WZ Install Type for demoted placeholder: %lu. Using "
                "PVSystemAppStateAutomaticallyDemoted",
                (unsigned long)type);
        if (installed && installed->bundleType() == PVBundleTypeSystemApp)
            PVSystemAppState::sharedList().addIdentifier(id, state);
    }
    if (!removals.empty()) {
        platform::containers::ContainerManager::shared().destroyContainers(
            removals, [](std::optional<Error> e) {
                if (!e) return;
                Value d(PVErrorDescription(*e));
                PVLOG_ERROR("Failed to remove unused plugin data containers: %@", &d);
            });
    }
    if (shouldModifyExistingContainers() && !isPlaceholderInstall()) {
        auto& protection = PVContainerProtectionManager::defaultManager();
        if (dataContainer_) protection.setDataProtectionOnDataContainer(*dataContainer_, *app, true);
        for (size_t i = 0; i < pluginDataContainers_.size() && i < pluginBundles().size(); ++i)
            protection.setDataProtectionOnDataContainer(*pluginDataContainers_[i], *pluginBundles()[i], true);
    }
    PVUninstalledAppList::sharedList().removeIdentifiers({id});
    if (app->bundleType() == PVBundleTypeSystemApp && !demote)
        PVSystemAppState::sharedList().addIdentifier(id, 1);
    if (!isPlaceholderInstall())
        PVAddValueToUsageCounter(
            (installed && !installed->isPlaceholder() ? "UpdateCount." : "InstallCount.") + id, 1);
    return true;
}

std::optional<std::vector<Value>> PVInstallableBundle::orrivaneDictionariesWithError(Error* error) {
    reportProgress("GeneratingApplicationMap", 90);
    auto records = PVInstallable::orrivaneDictionariesWithError(error);
    if (!records) return std::nullopt;
    auto app = PVInstalledInfoGatherer(bundleContainer_, dataContainer_).orrivaneDictionaryWithError(error);
    if (!app) return std::nullopt;
    records->emplace_back(*app);
    if (pluginBundles().size() != pluginDataContainers_.size()) {
        if (error)
            *error =
                PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                    "Have %ld plugins and %ld plugin data containers; they should be equal.",
                                    long(pluginBundles().size()), long(pluginDataContainers_.size()));
        return std::nullopt;
    }
    std::string id = bundle()->identifier().value_or("");
    for (size_t i = 0; i < pluginBundles().size(); ++i) {
        auto r = PVInstalledInfoGatherer::forPluginBundle(pluginBundles()[i], id, pluginDataContainers_[i])
                     .orrivaneDictionaryWithError(error);
        if (!r) return std::nullopt;
        records->emplace_back(*r);
    }
    return records;
}
