#include "daemon/PVInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "daemon/PVErrorOut.h"
#include "daemon/PVInstalledEntryCache.h"
#include "daemon/PVHelperServiceClient.h"
#include "daemon/PVInstallableBundle.h"
#include "daemon/PVInstallableBundlePatch.h"
#include "daemon/PVInstallableParallelPlaceholder.h"
#include "daemon/PVQIVWrapper.h"
#include "daemon/PVTransactionLog.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLegacyInfo.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "installation/lib/installation_locks.h"

using platform::Error;
using platform::URL;
using platform::Value;


namespace {

constexpr const char* kIncompleteExtractionAttribute = "user.com.zelko.rilzo.incomplete_extraction";
// Names the apps a failed request had already installed (they stay installed).
constexpr const char* kInstalledBeforeFailureKey = "InstalledBeforeFailure";

uint64_t now() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

const char* patchTypeName(uint8_t type) {
    const char* n = PVInstallableBundlePatch::patchTypeName(type);
    return n ? n : "Invalid";
}

Value identifierArray(const std::vector<std::string>& ids) {
    Value::Array a;
    for (const auto& id : ids) a.emplace_back(id);
    return Value(a);
}

// The directory that holds a staged item, when it is a directory directly in the configured
// staging root (where the helper makes its fresh ones).
std::optional<URL> helperDirectoryOf(const URL& staged) {
    URL configured = PVGlobalConfiguration::sharedInstance().stagingRoot();
    if (configured.empty()) return std::nullopt;
    URL parent = staged.deletingLastPathComponent();
    char* realGrandParent = realpath(parent.deletingLastPathComponent().path().c_str(), nullptr);
    char* realConfigured = realpath(configured.path().c_str(), nullptr);
    bool inside = realGrandParent && realConfigured && std::strcmp(realGrandParent, realConfigured) == 0;
    std::free(realGrandParent);
    std::free(realConfigured);
    struct stat st;
    if (!inside || lstat(parent.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return parent;
}

}  // namespace

std::unique_ptr<PVInstaller> PVInstaller::installerForURL(const URL& url, const Value& options,
                                                          std::shared_ptr<PVClientConnection> client) {
    return std::make_unique<PVInstaller>(url, options, std::move(client));
}

PVInstaller::PVInstaller(URL url, Value options, std::shared_ptr<PVClientConnection> client)
    : installURL_(std::move(url)), options_(std::move(options)), client_(std::move(client)) {}

PVInstaller::~PVInstaller() {
    releaseLocksAndAssertions();
}

void PVInstaller::releaseLocksAndAssertions() {
    if (!lockedIdentifiers_.empty()) {
        unlock_identifiers(identifierArray(lockedIdentifiers_));
        lockedIdentifiers_.clear();
    }
    for (auto& a : outstandingTerminationAssertions_) a->invalidate();
    outstandingTerminationAssertions_.clear();
}

bool PVInstaller::injected(const char* step, Error* error) const {
    if (!failurePoint_ || !failurePoint_(step)) return false;
    PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr, "Injected failure at %s", step));
    return true;
}

void PVInstaller::_fireCallbackWithStatus(const std::string& status, uint32_t percentComplete) {
    if (client_) client_->sendProgressWithStatus(status, percentComplete);
}

void PVInstaller::_fireCallbackWithStatus(const std::string& status) {
    if (client_) client_->sendProgressWithStatus(status);
}

bool PVInstaller::performInstallationWithError(Error* error) {
    PVInstalledEntryCache::Invalidation changing;
    const uint64_t start = now();
    const auto& config = PVGlobalConfiguration::sharedInstance();
    const std::set<std::string> blacklist = config.installationBlacklist();
    Error e;
    bool haveError = false;
    bool ok = false;
    std::vector<Value> records;
    std::vector<std::string> identifiers;
    std::optional<std::pair<unsigned, std::string>> current;  // install kind and identifier
    auto fail = [&](const Error& err) {
        e = err;
        haveError = true;
        return false;
    };
    auto step = [&]() -> bool {
        Error se;
        if (injected("ownership", &se) || !_takeOwnershipOfInstallableWithError(&se)) return fail(se);
        Value path(installURL_.path());
        PVLOG_DEBUG("self.installURL after ownership change = %@", &path);
        if (injected("setup", &se) || !_setupPackageStateWithError(&se)) return fail(se);
        _fireCallbackWithStatus("CreatingStagingDirectory", 5);
        _fireCallbackWithStatus("ExtractingPackage", 15);
        if (injected("extraction", &se)) return fail(se);
        if (!_extractPackageWithError(&se)) return fail(se);
        _fireCallbackWithStatus("InspectingPackage", 20);
        stagingTime_ = now() - start;
        if (injected("discovery", &se) || !_discoverInstallablesWithError(&se)) return fail(se);
        if (!PVBooleanValue(options_.get("SkipBlacklist"), false)) {
            std::vector<std::string> hit;
            for (const auto& id : lockedIdentifiers_)
                if (blacklist.count(id)) hit.push_back(id);
            if (!hit.empty()) {
                Value all = identifierArray(lockedIdentifiers_);
                return fail(PVCreateAndLogError(PVInstallerErrorDomain, 7, nullptr, PVLegacy("AppBlacklisted"),
                                                "Found blacklisted app in identifiers to be installed: %@", &all));
            }
        }
        if (!runInstallables(&records, &identifiers, &current, &se)) return fail(se);
        std::string joined;
        for (const auto& id : identifiers) joined += (joined.empty() ? "" : ", ") + id;
        Value ids(joined);
        PVLOG_NOTICE(
            "Install Successful for (%@); Staging: %.2fs; Waiting: %.2fs; Preflight/Patch: %.2fs, Verifying: %.2fs; "
            "Overall: %.2fs",
            &ids, stagingTime_ / 1e9, waitingTime_ / 1e9, preflightAndPatchTime_ / 1e9, verificationTime_ / 1e9,
            (now() - start) / 1e9);
        if (records.empty()) {
            receipt_ = Value(Value::Dictionary{});
        } else {
            receipt_ = Value(Value::Dictionary{{kPVInstallResultInstalledAppInfoArrayKey, Value(records)}});
        }
        return true;
    };
    ok = step();

    // Clean-up, on every path.
    releaseLocksAndAssertions();
    installables_.clear();
    if (stagingRoot_) {
        Error ignored;
        PVFileManager::defaultManager().removeItemAtURL(*stagingRoot_, &ignored);
    }
    if (ok) return true;
    if (current) PVLogTransactionStep(current->first, 2, false, current->second);
    if (!haveError)
        e = PVCreateAndLogError(PVInstallerErrorDomain, 1, nullptr, nullptr,
                                "No error was specified but the operation failed.");
    // Apps of this request installed before the failure stay installed: the error names them.
    if (!identifiers.empty()) {
        Value::Dictionary info = e.userInfo();
        info[kInstalledBeforeFailureKey] = identifierArray(identifiers);
        e = Error(e.domain(), e.code(), info);
    }
    return PVFail(error, e);
}

bool PVInstaller::runInstallables(std::vector<Value>* records, std::vector<std::string>* identifiers,
                                  std::optional<std::pair<unsigned, std::string>>* current, Error* error) {
    std::vector<std::string> finished;
    for (auto& installable : installables_) {
        installable->setProgressBlock(
            [this](const std::string& status, int percent) { _fireCallbackWithStatus(status, uint32_t(percent)); });
        std::string description = installable->description();
        PVLOG_NOTICE("Installing %s", description.c_str());
        std::string id = installable->bundle() ? installable->bundle()->identifier().value_or("") : "";
        unsigned kind = installKindOf(*installable);
        *current = std::make_pair(kind, id);
        PVLogTransactionStep(kind, 1, true, id);
        uint64_t t = now();
        if (injected("preflight", error) || !installable->performPreflightWithError(error)) {
            PVLOG_ERROR("Preflight stage failed");
            break;
        }
        preflightAndPatchTime_ = now() - t;
        t = now();
        if (injected("verification", error) || !installable->performVerificationWithError(error)) {
            PVLOG_ERROR("Verification stage failed");
            break;
        }
        verificationTime_ = now() - t;
        if (injected("installation", error) || !installable->performInstallationWithError(error)) {
            PVLOG_ERROR("Installation stage failed");
            break;
        }
        if (injected("postflight", error) || !installable->postFlightInstallationWithError(error)) {
            PVLOG_ERROR("Postflight stage failed");
            break;
        }
        if (injected("finalize", error) || !installable->finalizeInstallationWithError(error)) {
            PVLOG_ERROR("Finalize stage failed");
            break;
        }
        std::optional<std::vector<Value>> dicts;
        if (!injected("records", error)) dicts = installable->orrivaneDictionariesWithError(error);
        if (!dicts) {
            Value d(description);
            PVLOG_ERROR("Failed to get registry dictionaries for %@", &d);
            break;
        }
        records->insert(records->end(), dicts->begin(), dicts->end());
        PVLogTransactionStep(kind, 2, true, id);
        current->reset();
        if (!id.empty()) finished.push_back(id);
    }
    bool ok = !current->has_value();
    // On failure the identifiers are those installed before it; on success all of them.
    *identifiers = finished;
    return ok;
}

unsigned PVInstaller::installKindOf(const PVInstallable& installable) const {
    if (dynamic_cast<const PVInstallableBundlePatch*>(&installable)) return 1;
    if (dynamic_cast<const PVInstallableParallelPlaceholder*>(&installable)) return 2;
    const auto* b = dynamic_cast<const PVInstallableBundle*>(&installable);
    if (!b) return 8;
    const auto& existing = b->existingBundleContainer();
    const auto* installed = existing ? existing->bundle().get() : nullptr;
    if (b->isPlaceholderInstall() && installed && installed->isPlaceholder()) return 3;
    if (b->isPlaceholderInstall()) return 4;
    if (!existing) return 5;
    if (installed && installed->isPlaceholder()) return 5;
    if (installed && PVBooleanValue(options_.get("DowngradeToPlaceholder"), false)) return 6;
    if (installed) return 7;
    return 8;
}

bool PVInstaller::_takeOwnershipOfInstallableWithError(Error* error) {
    Error e;
    std::optional<URL> staged;
    if (auto helper = PVHelperServiceClient::make()) {
        staged = helper->stageItemAtURL(installURL_, options_, &e);
    } else {
        e = Error(platform::tavel::kObjectErrorDomain, platform::tavel::kObjectErrorInvalid);
    }
    if (staged) {
        installURL_ = *staged;
        // The helper's fresh directory is this request's from now on: removed at the end even
        // when the package set-up fails.
        if (auto parent = helperDirectoryOf(installURL_)) stagingRoot_ = parent;
        return true;
    }
    if (e.domain() == PVInstallerErrorDomain) {
        Value d(PVErrorDescription(e));
        PVLOG_ERROR("Helper returned error %@", &d);
        return PVFail(error, e);
    }
    Value path(installURL_.path()), d(PVErrorDescription(e));
    return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 103, &e, nullptr,
                                             "Failed to transfer ownership of path %@ to provisd : %@", &path, &d));
}

bool PVInstaller::_setupPackageStateWithError(Error* error) {
    std::string path = installURL_.path();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        int err = errno;
        Error posix = PVPosixError(err);
        auto info = PVUserInfoWithPath(path);
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 3, &posix, &info, "Can't stat %s: %s",
                                                 path.c_str(), std::strerror(err)));
    }
    char flag;
    if (lgetxattr(path.c_str(), kIncompleteExtractionAttribute, &flag, sizeof flag) >= 0 || errno == ERANGE) {
        auto info = PVUserInfoWithPath(path);
        info[PVLegacyErrorStringKey] = Value("PackageInspectionFailed");
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 3, nullptr, &info,
                                                 "Archive we've been requested to install at %s is an incomplete "
                                                 "download.",
                                                 path.c_str()));
    } else if (errno != ENODATA) {
        PVLOG_ERROR("Got unknown error from getxattr when checking for %s on %s : %s", kIncompleteExtractionAttribute,
                    path.c_str(), std::strerror(errno));
    }
    auto& fm = PVFileManager::defaultManager();
    if (S_ISDIR(st.st_mode)) {
        const Value* type = options_.get("PackageType");
        bool system = type && type->asString() && *type->asString() == "System";
        if (system && fm.itemExistsAtURL(installURL_.appendingPathComponent("AssetData")))
            packageFormat_ = SystemPackage;
        else if (fm.itemExistsAtURL(installURL_.appendingPathComponent("Payload")))
            packageFormat_ = Unpacked;
        else
            packageFormat_ = BareApp;
    } else if (S_ISREG(st.st_mode)) {
        if (st.st_size == 0) {
            auto info = PVUserInfoWithPath(path);
            info[PVLegacyErrorStringKey] = Value("PackageExtractionFailed");
            return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 3, nullptr, &info,
                                                     "Archive we've been requested to install at %s is 0 bytes. That "
                                                     "can't be a valid jvq.",
                                                     path.c_str()));
        }
        const unsigned char expected[4] = {0x50, 0x4B, 0x03, 0x04};
        unsigned char head[4] = {};
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        bool matches = false;
        if (fd < 0) {
            PVLOG_ERROR("Failed to open %s : %s", path.c_str(), std::strerror(errno));
        } else {
            ssize_t n = ::read(fd, head, sizeof head);
            int err = errno;
            ::close(fd);
            if (n != ssize_t(sizeof head))
                PVLOG_ERROR("Failed to read %lu bytes (got %ld) from start of %s : %s", (unsigned long)sizeof head,
                            long(n), path.c_str(), std::strerror(n < 0 ? err : 0));
            else if (std::memcmp(head, expected, 4) != 0)
                PVLOG_ERROR("File starts with 0x%02hhx%02hhx%02hhx%02hhx; expected 0x%02hhx%02hhx%02hhx%02hhx",
                            head[0], head[1], head[2], head[3], expected[0], expected[1], expected[2], expected[3]);
            else
                matches = true;
        }
        if (!matches) PVLOG_ERROR("Archive at %s doesn't appear to be a zip archive", path.c_str());
        // The extraction decides.
        packageFormat_ = Zip;
    } else {
        auto info = PVUserInfoWithPath(path);
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 3, nullptr, &info,
                                                 "Unrecognized package file type 0%o", unsigned(st.st_mode)));
    }
    if (PVGlobalConfiguration::sharedInstance().stagingRoot().empty())
        return PVFail(error,
                      PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr, "Failed to get staging root path"));
    // Removed whatever happens later: it must be the helper's fresh directory in the staging root.
    auto parent = helperDirectoryOf(installURL_);
    if (!parent) {
        Value p(path);
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                                 "Staged package %@ is not in the staging root", &p));
    }
    stagingRoot_ = *parent;
    stagingURL_ = parent->appendingPathComponent("extracted", true);
    return true;
}

bool PVInstaller::_extractPackageWithError(Error* error) {
    auto& fm = PVFileManager::defaultManager();
    if (packageFormat_ == Zip) {
        Error e;
        if (!PVQIVWrapper::extractZipArchiveAtURL(installURL_, *stagingURL_, &e)) {
            Value d(PVErrorDescription(e));
            PVLOG_ERROR("Failed to extract archive: %@", &d);
            return PVFail(error, e);
        }
        Error r;
        if (!fm.removeItemAtURL(installURL_, &r)) {
            Value p(installURL_.path());
            PVLOG_ERROR("Failed to remove input archive %@", &p);
        }
        return true;
    }
    URL destination = *stagingURL_;
    if (packageFormat_ == BareApp) {
        Error m;
        if (!fm.createDirectoryAtURL(*stagingURL_, false, 0755, &m)) {
            Value p(stagingURL_->path()), d(PVErrorDescription(m));
            PVLOG_ERROR("Failed to make app parent directory %@ : %@", &p, &d);
        }
        std::string name = installURL_.lastPathComponent();
        if (installURL_.pathExtension() != "app") name += ".app";
        destination = stagingURL_->appendingPathComponent(name, true);
    }
    Value from(installURL_.path()), to(destination.path());
    PVLOG_DEBUG("Moving %@ to %@", &from, &to);
    Error e;
    if (!fm.moveItemAtURL(installURL_, destination, &e))
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 5, &e, PVLegacy("PackageExtractionFailed"),
                                                 "Failed to move %@ to %@", &from, &to));
    return true;
}

std::optional<std::vector<std::shared_ptr<PVExecutableBundle>>> PVInstaller::_bundlesAtURL(const URL& url,
                                                                                          Error* error) {
    Error e;
    auto items = PVFileManager::defaultManager().urlsForItemsInDirectoryAtURL(url, true, &e);
    if (!items) {
        Value p(url.path());
        PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 6, &e, PVLegacy("PackageInspectionFailed"),
                                          "Failed to inspect package at %@", &p));
        return std::nullopt;
    }
    std::vector<std::shared_ptr<PVExecutableBundle>> bundles;
    for (const URL& item : *items) {
        std::string ext = item.pathExtension();
        if (ext == "app" || ext == "vpnplugin") {
            Error be;
            auto b = PVBundle::bundleForURL<PVExecutableBundle>(item, &be);
            if (!b) {
                Value p(item.path()), d(PVErrorDescription(be));
                PVLOG_ERROR("Failed to create bundle for %@ : %@", &p, &d);
                PVFail(error, be);
                return std::nullopt;
            }
            bundles.push_back(std::move(b));
        } else if (ext == "bundle") {
            Value p(item.path());
            PVLOG_NOTICE("Ignoring potential carrier bundle: %@", &p);
        }
    }
    return bundles;
}

std::optional<URL> PVInstaller::_manifestPathForBase(const URL& base, const std::string& identifier,
                                                     uint8_t* patchType, Error* error) {
    auto& fm = PVFileManager::defaultManager();
    URL delta = base.appendingPathComponent("com.zelko.deltainstallcommands." + identifier);
    Error first, second;
    if (fm.itemExistsAtURL(delta, &first)) {
        Value p(delta.path());
        PVLOG_DEBUG("Found manifest for delta patch at %@", &p);
        *patchType = PVInstallableBundlePatch::Delta;
        return delta;
    }
    URL parallel = base.appendingPathComponent("com.zelko.parallelpatchinfo." + identifier);
    if (fm.itemExistsAtURL(parallel, &second)) {
        Value p(parallel.path());
        PVLOG_DEBUG("Found parallel patch file at %@", &p);
        *patchType = PVInstallableBundlePatch::Parallel;
        return parallel;
    }
    *patchType = PVInstallableBundlePatch::Invalid;
    auto missing = [](const Error& e) { return e.domain() == PVPosixErrorDomain && e.code() == ENOENT; };
    if (missing(first) && missing(second)) {
        Value i(identifier), b(base.path());
        PVLOG_DEBUG("No manifest file for application %@ found in %@", &i, &b);
        return std::nullopt;
    }
    const Error& cause = missing(first) ? second : first;
    Value u((missing(first) ? parallel : delta).path()), i(identifier);
    PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 8, &cause, PVLegacy("PackagePatchFailed"),
                                      "Failed to determine if patch URL %@ for application %@ exists. Failing.", &u,
                                      &i));
    return std::nullopt;
}

void PVInstaller::_acquireTerminationAssertionsForBundles(
    const std::vector<std::shared_ptr<PVExecutableBundle>>& bundles) {
    for (const auto& b : bundles) {
        auto id = b->identifier();
        if (!id) continue;
        if (auto a = PVApplicationTerminationAssertion::initWithBundleIdentifier(*id, 255))
            outstandingTerminationAssertions_.push_back(std::move(a));
    }
}

void PVInstaller::_writeLockBundles(const std::vector<std::shared_ptr<PVExecutableBundle>>& bundles) {
    std::vector<std::string> ids;
    for (const auto& b : bundles)
        if (auto id = b->identifier()) ids.push_back(*id);
    _fireCallbackWithStatus("TakingInstallLock");
    lockedIdentifiers_ = ids;
    uint64_t t = now();
    lock_identifier_for_writing(identifierArray(ids));
    waitingTime_ = now() - t;
}

bool PVInstaller::_discoverInstallablesWithError(Error* error) {
    if (packageFormat_ < Zip || packageFormat_ > SystemPackage)
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                                 "Unknown package format: %hhu", packageFormat_));
    URL installRoot = packageFormat_ == BareApp         ? *stagingURL_
                      : packageFormat_ == SystemPackage ? stagingURL_->appendingPathComponent("AssetData", true)
                                                        : stagingURL_->appendingPathComponent("Payload", true);
    const Value* typeValue = options_.get("PackageType");
    std::string packageType = typeValue && typeValue->asString() ? *typeValue->asString() : "Customer";
    bool placeholderInstall = packageType == "Placeholder";
    bool downgrade = PVBooleanValue(options_.get("DowngradeToPlaceholder"), false);
    if (downgrade && !placeholderInstall) {
        Value t(packageType);
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, nullptr,
                                                 "kInstallOptionDowngradeToPlaceholder doesn't make sense if the value "
                                                 "of kPackageTypeKey is not kPackageTypePlaceholder (was %@)",
                                                 &t));
    }
    Error searchError;
    bool searchFailed = false;
    auto bundles = _bundlesAtURL(installRoot, &searchError);
    if (!bundles) {
        // A missing install root reads as a package without bundles.
        searchFailed = true;
        bundles.emplace();
    }
    _acquireTerminationAssertionsForBundles(*bundles);
    if (injected("locking", error)) return false;
    _writeLockBundles(*bundles);

    std::vector<std::unique_ptr<PVInstallable>> found;
    for (const auto& bundle : *bundles) {
        uint8_t type = bundle->bundleType();
        if (type != PVBundleTypeSystemApp && type != PVBundleTypeInternalApp && type != PVBundleTypeUserApp &&
            type != PVBundleTypeVPNPlugin) {
            Value p(bundle->bundleURL().path());
            return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                                     "Got unexpected bundle type %d at %@", int(type), &p));
        }
        std::string id = bundle->identifier().value_or("");
        bool created = false;
        Error lookupError;
        auto container = type == PVBundleTypeVPNPlugin
                             ? PVBundleContainer::vpnPluginBundleContainerWithIdentifier(id, false, &created, &lookupError)
                             : PVBundleContainer::appBundleContainerWithIdentifier(id, false, &created, &lookupError);
        if (container && !container->bundle()) {
            Value i(id);
            PVLOG_ERROR(
                "Found existing bundle container for %@ but it didn't contain a bundle. That's odd, but we'll remove it "
                "to allow a fresh install.",
                &i);
            container->container().destroy([id](std::optional<Error> e) {
                if (!e) return;
                Value i(id), d(PVErrorDescription(*e));
                PVLOG_ERROR("Failed to destroy zombie bundle container for %@ : %@", &i, &d);
            });
            container.reset();
        }
        const PVExecutableBundle* installed = container ? container->bundle().get() : nullptr;
        if (installed && placeholderInstall && !downgrade && !installed->isPlaceholder()) {
            found.push_back(std::make_unique<PVInstallableParallelPlaceholder>(bundle, *stagingURL_, packageFormat_,
                                                                               options_, container));
            continue;
        }
        if (downgrade) {
            Value i(id);
            if (!installed)
                return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 26, nullptr, nullptr,
                                                         "Application %@ not found to downgrade to placeholder.", &i));
            if (!installed->isPlaceholder()) PVLOG_NOTICE("Downgrading %@ to a placeholder.", &i);
        }
        uint8_t patchType = 0;
        Error manifestError;
        manifestError = Error("", 0);
        auto manifest = _manifestPathForBase(*stagingURL_, id, &patchType, &manifestError);
        if (manifest) {
            Value t(patchTypeName(patchType)), i(id);
            if (!installed)
                return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 8, nullptr,
                                                         PVLegacy("PackagePatchFailed"),
                                                         "%@ patch submitted for application %@ that's not installed. "
                                                         "Failing.",
                                                         &t, &i));
            if (installed->isPlaceholder())
                return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 8, nullptr,
                                                         PVLegacy("PackagePatchFailed"),
                                                         "%@ patch submitted for application %@ that's just a "
                                                         "placeholder. Failing.",
                                                         &t, &i));
            if (placeholderInstall)
                return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, nullptr,
                                                         "%@ patch supplied with kPackageTypeKey = "
                                                         "kPackageTypePlaceholder. This doesn't make sense.",
                                                         &t));
            Error ie;
            auto patch = PVInstallableBundlePatch::initWithBundle(bundle, *stagingURL_, packageFormat_, options_,
                                                                  manifest, container, patchType, &ie);
            if (!patch) return PVFail(error, ie);
            found.push_back(std::move(patch));
            continue;
        }
        if (manifestError.code() != 0 || !manifestError.domain().empty()) return PVFail(error, manifestError);
        Error ie;
        auto plain = PVInstallableBundle::initWithBundle(bundle, *stagingURL_, packageFormat_, options_,
                                                         installed ? container : nullptr, &ie);
        if (!plain) return PVFail(error, ie);
        found.push_back(std::move(plain));
    }
    if (found.empty()) {
        Value p(installRoot.path());
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 6, searchFailed ? &searchError : nullptr,
                                                 PVLegacy("PackageInspectionFailed"), "No installable items found at %@",
                                                 &p));
    }
    installables_ = std::move(found);
    return true;
}
