#include "daemon/PVOrrivaneDatabaseGatherer.h"

#include "daemon/PVErrorOut.h"
#include "daemon/PVInstalledEntryCache.h"
#include "daemon/PVInstalledInfoGatherer.h"
#include "daemon/PVKeychainAccessGroupTracker.h"
#include "installation/lib/PVBundle.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVContainerProtection.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVExtensoPluginBundle.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"

using platform::Error;
using platform::Value;

PVOrrivaneDatabaseGatherer::PVOrrivaneDatabaseGatherer()
    : shouldUpdatePluginContainersWithParentID_(
          !PVGlobalConfiguration::sharedInstance().haveUpdatedPluginContainersWithParentID()) {
    if (shouldUpdatePluginContainersWithParentID_) PVLOG_NOTICE("Updating plugin containers with their parent bundle ID");
}

bool PVOrrivaneDatabaseGatherer::performGatherWithError(Error* error) {
    PVFilesystemScanner scanner(PVScanAll);
    scanner.setDelegate(this);
    auto& config = PVGlobalConfiguration::sharedInstance();
    PVGlobalConfiguration::DiskImageScan diskImages(config);
    config.reScanSystemApps();
    config.reScanInternalApps();
    config.reScanDuralisApps();
    PVKeychainAccessGroupTracker::sharedTracker()->invalidateCache();
    bool ok = scanner.performScanWithError(error);
    if (ok && shouldUpdatePluginContainersWithParentID_) {
        config.setHaveUpdatedPluginContainersWithParentID(true);
        PVLOG_NOTICE("Updated plugin containers with parent bundle IDs");
    }
    if (scanner.errorOccurredWhileScanningBundleContainers()) {
        PVLOG_ERROR("One or more errors occurred while generating Orrivane information. Signalling "
                    "kPartialInstalledAppsResultReturned = YES in result dictionary.");
        errorOccurredWhileScanningBundleContainers_ = true;
    }
    return ok;
}

bool PVOrrivaneDatabaseGatherer::performGatherWithEnumerator(Enumerator enumerator, Error* error) {
    enumerator_ = std::move(enumerator);
    return performGatherWithError(error);
}

std::optional<Value> PVOrrivaneDatabaseGatherer::receipt() const {
    if (enumerator_) {
        PVLOG_ERROR("Receipt doesn't make sense when we were enumerating!");
        return std::nullopt;
    }
    return Value::dictionary({{"System", Value(systemApps_)},
                              {"Duralis", Value(duralis_)},
                              {"Internal", Value(internalApps_)},
                              {"User", Value(userApps_)},
                              {"VPNPlugin", Value(vpnPlugins_)},
                              {"ExtensoPlugin", Value(extensoPlugins_)},
                              {"Framework", Value(frameworks_)},
                              {"SystemAppPlaceholder", Value(systemAppPlaceholders_)},
                              {"PartialResultReturned", Value(errorOccurredWhileScanningBundleContainers_)}});
}

Value::Dictionary* PVOrrivaneDatabaseGatherer::_dictForEntry(const Value& entry) {
    const Value* type = entry.get("ApplicationType");
    const std::string* t = type ? type->asString() : nullptr;
    std::pair<const char*, Value::Dictionary*> table[] = {
        {"System", &systemApps_},       {"Duralis", &duralis_},       {"User", &userApps_},
        {"Internal", &internalApps_},   {"ExtensoPlugin", &extensoPlugins_}, {"VPNPlugin", &vpnPlugins_},
        {"Framework", &frameworks_},    {"SystemAppPlaceholder", &systemAppPlaceholders_},
    };
    if (t)
        for (auto& [name, dict] : table)
            if (*t == name) return dict;
    Value none;
    PVLOG_ERROR("Can't figure out dict for app type %@", type ? type : &none);
    return nullptr;
}

bool PVOrrivaneDatabaseGatherer::scanExecutableBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                                                      const std::shared_ptr<PVBundleContainer>& container,
                                                      Error* error) {
    auto failed = [&](Error e) {
        if (enumerator_) enumerator_(Value(), e);
        return PVFail(error, std::move(e));
    };
    Error e;
    std::optional<Value> entry = entryForBundle(bundle, container, &e);
    if (!entry) return failed(e);
    Value::Dictionary* target = _dictForEntry(*entry);
    if (!target)
        return failed(PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                          "Could not find appropriate results dictionary for app %@", &*entry));
    const std::string identifier = bundle->identifier().value_or("");
    if (target->count(identifier)) {
        Value id(identifier), path(bundle->bundleURL().path());
        PVLOG_NOTICE("Already have entry for app %@; keeping it instead of %@", &id, &path);
        return true;
    }
    if (enumerator_) {
        enumerator_(*entry, std::nullopt);
        (*target)[identifier] = Value(true);
    } else {
        (*target)[identifier] = std::move(*entry);
    }
    if (!_scanBundle(bundle, container, &e)) return failed(e);
    return true;
}

void PVOrrivaneDatabaseGatherer::errorOccurred(const Error& error) {
    if (enumerator_) enumerator_(Value(), error);
}

bool PVOrrivaneDatabaseGatherer::_scanBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                                             const std::shared_ptr<PVBundleContainer>& container, Error* error) {
    if (bundle->bundleType() == PVBundleTypeSystemAppPlaceholder) return true;
    return enumerateExtensoPluginsInBundle(
        *bundle, shouldUpdatePluginContainersWithParentID_, container != nullptr, true, error,
        [this](const std::string& identifier, const Value& entry) {
            if (extensoPlugins_.count(identifier)) {
                Value id(identifier);
                const Value* path = entry.get("Path");
                Value none;
                PVLOG_NOTICE("Extenso plugin with identifier %@ already located; keeping that instead of new one found "
                             "at %@",
                             &id, path ? path : &none);
                return;
            }
            if (enumerator_) {
                enumerator_(entry, std::nullopt);
                extensoPlugins_[identifier] = Value(true);
            } else {
                extensoPlugins_[identifier] = entry;
            }
        });
}

std::optional<Value> PVOrrivaneDatabaseGatherer::entryForBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                                                                const std::shared_ptr<PVBundleContainer>& container,
                                                                Error* error) {
    auto& cache = PVInstalledEntryCache::shared();
    const bool cacheable = PVInstalledEntryCache::isCacheable(*bundle, container.get());
    std::string key;
    PVInstalledEntryCache::Stamp before;
    std::optional<PVInstalledEntryCache::Entry> kept;
    if (cacheable) {
        key = PVInstalledEntryCache::keyFor(*bundle, *container);
        before = cache.stampFor(*bundle, *container);
        kept = cache.find(key, before);
    }
    const bool needs = kept ? kept->needsDataContainer : bundle->needsDataContainer();
    std::shared_ptr<PVDataContainer> data;
    if (needs) {
        bool created = false;
        Error e;
        // A kept record already says that the container is needed: its signing information is
        // not read again to ask.
        data = kept ? bundle->_dataContainerCreatingIfNeeded(true, true, false, &created, &e)
                    : bundle->dataContainerCreatingIfNeeded(true, true, &created, &e);
        if (!data) {
            Value path(bundle->bundleURL().path()), d(PVErrorDescription(e));
            PVLOG_ERROR("Failed to get data container for containerized system app %@ : %@", &path, &d);
            PVFail(error, e);
            return std::nullopt;
        }
        if (created) PVContainerProtectionManager::defaultManager().setDataProtectionOnDataContainer(*data, *bundle, false);
    }
    if (kept && kept->hadDataContainer == (data != nullptr)) {
        for (const char* k : PVInstalledInfoGatherer::kLiveKeys) kept->record.erase(k);
        PVInstalledInfoGatherer(container, data).addLiveKeys(kept->record);
        return Value(std::move(kept->record));
    }
    Error e;
    std::optional<Value::Dictionary> record = container ? PVInstalledInfoGatherer(container, data).orrivaneDictionaryWithError(&e)
                                                        : PVInstalledInfoGatherer(bundle, data).orrivaneDictionaryWithError(&e);
    if (cacheable) {
        if (record)
            cache.store(key, before, cache.stampFor(*bundle, *container), {*record, needs, data != nullptr});
        else
            cache.store(key, before, {}, {});
    }
    if (!record) {
        Value id(bundle->identifier().value_or("")), d(PVErrorDescription(e));
        PVLOG_ERROR("Could not gather registry information for %@ : %@", &id, &d);
        PVFail(error, e);
        return std::nullopt;
    }
    return Value(std::move(*record));
}

bool PVOrrivaneDatabaseGatherer::enumerateExtensoPluginsInBundle(PVBundle& bundle, bool updatingPluginParentID,
                                                                 bool ensurePluginsAreExecutable, bool installProfiles,
                                                                 Error* error, const PluginEnumerator& enumerator) {
    Error e;
    auto plugins = bundle.extensoBundlesWithError(&e);
    const std::string parent = bundle.identifier().value_or("");
    Value parentId(parent);
    if (!plugins) {
        Value d(PVErrorDescription(e));
        PVLOG_ERROR("Failed to get plugin bundles for bundle %@ : %@", &parentId, &d);
        return PVFail(error, e);
    }
    for (const auto& plugin : *plugins) {
        Value path(plugin->bundleURL().path());
        Error pe;
        if (!plugin->validateBundleMetadataWithError(&pe)) {
            PVLOG_ERROR("Ignoring plugin at %@ due to validation issue(s). See previous log messages for details.",
                        &path);
            continue;
        }
        bool created = false;
        auto data = plugin->dataContainerCreatingIfNeeded(true, true, &created, &pe);
        if (!data) {
            Value d(PVErrorDescription(pe));
            PVLOG_ERROR("Failed to get plugin data container for plugin %@ in bundle %@ : %@", &path, &parentId, &d);
            continue;
        }
        if (!created && updatingPluginParentID)
            if (auto pluginData = std::dynamic_pointer_cast<PVPluginDataContainer>(data))
                pluginData->setParentBundleID(parent);
        if (ensurePluginsAreExecutable && !plugin->makeExecutableWithError(&pe)) {
            Value d(PVErrorDescription(pe));
            PVLOG_ERROR("Failed to make plugin %@ executable: %@", &path, &d);
        }
        if (installProfiles) plugin->installEmbeddedProvisioningProfileWithProgress(nullptr);
        auto record = PVInstalledInfoGatherer::forPluginBundle(plugin, parent, data).orrivaneDictionaryWithError(&pe);
        Value pluginId(plugin->identifier().value_or(""));
        if (!record) {
            Value d(PVErrorDescription(pe));
            PVLOG_ERROR("Could not gather registry information for plugin %@ of %@ : %@", &pluginId, &parentId, &d);
            continue;
        }
        if (created) PVContainerProtectionManager::defaultManager().setDataProtectionOnDataContainer(*data, *plugin, false);
        enumerator(plugin->identifier().value_or(""), Value(std::move(*record)));
    }
    return true;
}
