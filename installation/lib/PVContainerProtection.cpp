#include "installation/lib/PVContainerProtection.h"

#include <fts.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "installation/lib/PVContainer.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVExtensoPluginBundle.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVLegacyInfo.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"

using platform::Error;
using platform::URL;
using platform::Value;
namespace hv = platform::containers;

const char* const PVFileProtectionComplete = "ZLFileProtectionComplete";
const char* const PVFileProtectionCompleteUnlessOpen = "ZLFileProtectionCompleteUnlessOpen";
const char* const PVFileProtectionCompleteUntilFirstUserAuthentication =
    "ZLFileProtectionCompleteUntilFirstUserAuthentication";
const char* const PVFileProtectionNone = "ZLFileProtectionNone";
const char* const PVFileProtectionWriteOnly = "ZLFileProtectionWriteOnly";
const char* const PVFileProtectionCompleteUntilUserAuthentication =
    "ZLFileProtectionCompleteUntilUserAuthentication";

namespace {
void setError(Error* out, Error e) {
    if (out) *out = std::move(e);
}
}  // namespace

int PVDataProtectionClassForEntitlements(const Value* entitlements) {
    const std::string* name = nullptr;
    for (const char* key :
         {"com.zelko.developer.default-data-protection", "data-protection-class", "DataProtectionClass"}) {
        if (entitlements && (name = entitlements->getString(key))) break;
    }
    if (!name) return 0;
    static const std::pair<const char*, int> kNames[] = {
        {PVFileProtectionComplete, 1},
        {PVFileProtectionCompleteUnlessOpen, 2},
        {PVFileProtectionCompleteUntilFirstUserAuthentication, 3},
        {PVFileProtectionNone, 4},
        {PVFileProtectionWriteOnly, 2},
        {PVFileProtectionCompleteUntilUserAuthentication, 3},
    };
    for (const auto& [n, cls] : kNames)
        if (*name == n) return cls;
    Value v(*name);
    PVLOG_ERROR("Unknown value for DataProtectionClass entitlement: %@; defaulting to class %d", &v, 0);
    return 0;
}

PVContainerProtectionManager& PVContainerProtectionManager::defaultManager() {
    static PVContainerProtectionManager* m = new PVContainerProtectionManager();
    return *m;
}

void PVContainerProtectionManager::setDataProtectionOnDataContainer(const PVDataContainer& container,
                                                                    PVExecutableBundle& bundle,
                                                                    bool retryIfLocked) {
    auto info = bundle.codeSigningInfoByValidatingResources(false, false, false, false, nullptr);
    const Value* entitlements = info && info->entitlements() ? &*info->entitlements() : nullptr;
    int cls = PVDataProtectionClassForEntitlements(entitlements);
    uint8_t type = bundle.bundleType();
    bool userBundle =
        type == PVBundleTypeUserApp || type == PVBundleTypeVPNPlugin || type == PVBundleTypeAppExtension;
    std::string id = bundle.identifier().value_or("");
    hv::ContainerManager::shared().setDataProtection(container.contentClass(), id, cls, userBundle,
                                                     retryIfLocked, [id, cls](uint64_t status) {
                                                         if (status == hv::kProtectionStatusSuccess) return;
                                                         Value v(id);
                                                         PVLOG_ERROR(
                                                             "Failed to set data protection on container %@ "
                                                             "to %d: %llu",
                                                             &v, cls, (unsigned long long)status);
                                                     });
}

// Migrator ---------------------------------------------------------------------------------

bool PVContainerProtectionMigrator::createBuiltInAppContainersWithError(Error* error) {
    // System apps, disk-image apps, internal apps, frameworks and the core-services apps.
    PVFilesystemScanner scanner(PVScanSystemAppsDirectory | PVScanDiskImageApplicationsDirectories |
                                PVScanInternalAppsDirectory | PVScanFrameworksDirectories | PVScanDuralisDirectory);
    scanner.setDelegate(this);
    return scanner.performScanWithError(error);
}

bool PVContainerProtectionMigrator::scanExecutableBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                                                         const std::shared_ptr<PVBundleContainer>&,
                                                         Error* error) {
    return _setUpDataContainersForBundle(bundle, error);
}

bool PVContainerProtectionMigrator::_setUpDataContainersForBundle(
    const std::shared_ptr<PVExecutableBundle>& bundle, Error* error) {
    auto& manager = PVContainerProtectionManager::defaultManager();
    Value d(bundle->description());
    if (bundle->needsDataContainer()) {
        Error e;
        if (auto c = bundle->dataContainerCreatingIfNeeded(true, true, nullptr, &e)) {
            manager.setDataProtectionOnDataContainer(*c, *bundle, false);
        } else {
            Value ed(PVErrorDescription(e));
            PVLOG_ERROR("Failed to create data container for bundle %@ : %@", &d, &ed);
        }
    }
    Error le;
    auto extensions = bundle->extensoBundlesWithError(&le);
    if (!extensions) {
        Value ed(PVErrorDescription(le));
        PVLOG_ERROR("Failed to get plugin bundles for bundle %@ : %@", &d, &ed);
        setError(error, le);
        return false;
    }
    for (const auto& ext : *extensions) {
        Value u(ext->bundleURL().path());
        Error e;
        if (!ext->validateBundleMetadataWithError(&e)) {
            PVLOG_ERROR(
                "Ignoring plugin at %@ due to validation issue(s). See previous log messages for details.",
                &u);
            continue;
        }
        auto c = ext->dataContainerCreatingIfNeeded(true, true, nullptr, &e);
        if (!c) {
            Value xd(ext->description()), ed(PVErrorDescription(e));
            PVLOG_ERROR("Failed to get plugin data container for plugin %@ in bundle %@ : %@", &xd, &d, &ed);
            continue;
        }
        if (!ext->codeSigningInfoByValidatingResources(true, false, false, true, &e)) {
            Value au(bundle->bundleURL().path()), ed(PVErrorDescription(e));
            PVLOG_ERROR("Failed to validate code signing for app %@ : %@", &au, &ed);
            continue;
        }
        manager.setDataProtectionOnDataContainer(*c, *ext, false);
    }
    return true;
}

// Restoration ------------------------------------------------------------------------------

bool PVContainerRestoration::processRestoredContainerWithIdentifier(const std::string& identifier,
                                                                    uint64_t contentClass, const Value*,
                                                                    const std::string&, Error* error) {
    Error e;
    std::shared_ptr<PVContainer> c;
    if (contentClass == 2)
        c = PVContainer::containerWithIdentifier<PVDataContainer>(identifier, contentClass, false, nullptr,
                                                                  &e);
    else
        c = PVContainer::containerWithIdentifier<PVContainer>(identifier, contentClass, false, nullptr, &e);
    Value id(identifier);
    if (!c) {
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 26, &e, nullptr,
                                            "Failed to get container with identifier %@ of type %ld", &id,
                                            (long)contentClass));
        return false;
    }
    if (!c->container().recreateDefaultStructure(&e)) {
        Value ed(PVErrorDescription(e));
        setError(error,
                 PVCreateAndLogError(PVInstallerErrorDomain, 56, &e, PVLegacy("ContainerCreationFailed"),
                                     "Failed to refresh container with identifier %@ type %ld: %@", &id,
                                     (long)contentClass, &ed));
        return false;
    }
    return true;
}

// Change operation -------------------------------------------------------------------------

PVDataProtectionChangeOperation::PVDataProtectionChangeOperation(std::vector<URL> urls, int newClass,
                                                                 unsigned changeType)
    : urls_(std::move(urls)), newClass_(newClass), operationType_(changeType) {}

std::unique_ptr<PVDataProtectionChangeOperation>
PVDataProtectionChangeOperation::dataProtectionChangeOperationForURLs(std::vector<URL> urls, int newClass,
                                                                      unsigned changeType) {
    return std::make_unique<PVDataProtectionChangeOperation>(std::move(urls), newClass, changeType);
}

std::unique_ptr<PVDataProtectionChangeOperation>
PVDataProtectionChangeOperation::dataProtectionChangeOperationForURL(const URL& url, int newClass,
                                                                     unsigned changeType) {
    return dataProtectionChangeOperationForURLs({url}, newClass, changeType);
}

bool PVDataProtectionChangeOperation::_runChangeOperationWasLocked(bool* wasLocked, Error* error) {
    *wasLocked = false;
    auto& fm = PVFileManager::defaultManager();
    std::vector<std::string> paths;
    for (const URL& u : urls_)
        if (fm.itemExistsAtURL(u)) paths.push_back(u.path());
    if (paths.empty()) return true;
    std::vector<char*> argv;
    for (auto& p : paths) argv.push_back(p.data());
    argv.push_back(nullptr);

    std::optional<Error> failure;
    FTS* fts = ::fts_open(argv.data(), FTS_PHYSICAL | FTS_XDEV | FTS_NOCHDIR, nullptr);
    if (!fts) {
        int err = errno;
        Value u(Value::Array(urls_.begin(), urls_.end()));
        failure = PVCreateError(PVPosixErrorDomain, err, nullptr, nullptr, "fts_open failed for %@ : %s", &u,
                                std::strerror(err));
    }
    const int target = newClass_;
    while (fts && !failure) {
        FTSENT* ent = ::fts_read(fts);
        if (!ent) {
            if (errno) {
                int err = errno;
                failure = PVCreateError(PVPosixErrorDomain, err, nullptr, nullptr, "fts_read failed : %s",
                                        std::strerror(err));
            }
            break;
        }
        std::optional<int> classToSet;
        PVFileManager::ClassPredicate predicate;
        switch (ent->fts_info) {
            case FTS_D:
            case FTS_DEFAULT:
            case FTS_SL:
            case FTS_SLNONE:
                break;
            case FTS_DP:
                if (operationType_ & ChangeDirectories) {
                    classToSet = target;
                    predicate = [](int current) { return current != 2; };
                }
                break;
            case FTS_F:
                if (operationType_ & ChangeFiles) {
                    int cls = target == 0 ? 3 : target;
                    classToSet = cls;
                    bool neverWeaken = operationType_ & NeverWeaken;
                    predicate = [cls, neverWeaken](int current) {
                        return current != 2 && current != cls && !(neverWeaken && current < cls);
                    };
                }
                break;
            default:
                PVLOG_ERROR("FTS returned error for %s : %s", ent->fts_path, std::strerror(ent->fts_errno));
                break;
        }
        if (!classToSet) continue;
        const std::string path = ent->fts_path;
        const int cls = *classToSet;
        auto logged = [&, predicate](int current) {
            if (!predicate(current)) return false;
            PVLOG_DEBUG("Setting protection class of %s to %d", path.c_str(), cls);
            return true;
        };
        Error e;
        if (!fm.setDataProtectionClassOfItemAtURL(URL::fileURL(path, ent->fts_info == FTS_DP), cls, logged,
                                                  &e)) {
            if (e.is(PVPosixErrorDomain, EBADF)) {
                Value u(path), ed(PVErrorDescription(e));
                PVLOG_ERROR("Ignoring failure to set protection class to %d on %@ (mode 0%o): %@", cls, &u,
                            unsigned(ent->fts_statp ? ent->fts_statp->st_mode : 0), &ed);
                continue;
            }
            failure = e;
        }
    }
    if (fts) ::fts_close(fts);
    if (!failure) return true;
    if (failure->is(PVPosixErrorDomain, EPERM)) {
        // What a locked device answers: the caller runs the operation again later.
        *wasLocked = true;
        return true;
    }
    setError(error, *failure);
    return false;
}

void PVDataProtectionChangeOperation::performChangeOperation() {
    bool wasLocked = false;
    Error e;
    bool ok = _runChangeOperationWasLocked(&wasLocked, &e);
    if (!ok) {
        Value u(Value::Array(urls_.begin(), urls_.end())), ed(PVErrorDescription(e));
        PVLOG_NOTICE("Operation to update protection classes for %@ to class %d failed with error %@", &u,
                     newClass_, &ed);
    }
    if (completionBlock_) completionBlock_(wasLocked, ok ? std::nullopt : std::optional<Error>(e));
}
