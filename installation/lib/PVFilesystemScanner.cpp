/*
 * Walks the configured install locations and hands each bundle that qualifies to a delegate, which
 * decides whether it counts as scanned. The entry point takes a lock, scans the bundle containers
 * first, then the app directories, the frameworks directories and the disk image directories, each
 * step switched by a bit in options_. A failing location is reported to the delegate and the walk
 * goes on to the next. Trouble in the bundle containers is also remembered in
 * errorOccurredWhileScanningBundleContainers_, which the plain directories do not touch.
 */
#include "installation/lib/PVFilesystemScanner.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <vector>

#include "installation/lib/PVBundle.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/installation_locks.h"

using platform::Error;
using platform::URL;
using platform::Value;

namespace {

// Bundle errors that only say "this is not a bundle": skipped without a word.
bool isSilentBundleError(const Error& e) {
    return e.domain() == PVInstallerErrorDomain && (e.code() == 11 || e.code() == 12 || e.code() == 35);
}

// Lists a directory; a missing directory is one to pass over without a word.
std::optional<std::vector<URL>> listDirectory(const URL& directory, bool* missing, Error* error) {
    // The listing error lands in a local first, so that ENOENT can be told apart before anything
    // is logged or written to the caller's error.
    Error e;
    *missing = false;
    auto items = PVFileManager::defaultManager().urlsForItemsInDirectoryAtURL(directory, true, &e);
    if (items) return items;
    // Here *error stays untouched, so a caller has to test *missing before it reads the error.
    if (e.domain() == PVPosixErrorDomain && e.code() == ENOENT) {
        *missing = true;
        return std::nullopt;
    }
    Value d(directory);
    if (error)
        *error = PVCreateAndLogError(PVInstallerErrorDomain, 27, &e, nullptr, "Failed to enumerate %@", &d);
    return std::nullopt;
}

// Null means "skip this item" to both callers; whatever deserved a log line has been logged by
// then.
std::shared_ptr<PVExecutableBundle> bundleAt(const URL& url) {
    Error e;
    auto bundle = PVBundle::bundleForURL<PVExecutableBundle>(url, &e);
    if (!bundle && !isSilentBundleError(e)) {
        Value p(url.path()), d(PVErrorDescription(e));
        PVLOG_ERROR("Failed to create PVExecutableBundle instance for %@ : %@", &p, &d);
    }
    return bundle;
}

}  // namespace

// The result is true even when locations failed: failures travel through the delegate and the
// container flag, and only an exception leaves by another way.
bool PVFilesystemScanner::performScanWithError(Error*) {
    // Held for the whole scan, delegate callbacks included, until the method returns or throws.
    PVAllIdentifiersWriteLock locked;
    try {
        PVFilesystemScannerDelegate* delegate = delegate_;
        auto& config = PVGlobalConfiguration::sharedInstance();
        auto report = [delegate](const Error& e) {
            if (delegate) delegate->errorOccurred(e);
        };
        Error e;
        bool ignored = false;
        bool ok = _scanBundleContainersWithError(&e, &ignored);
        // Skipped containers count too: one container without a bundle leaves ok true but ignored
        // true, and the flag is set.
        if (!ok || ignored) errorOccurredWhileScanningBundleContainers_ = true;
        if (!ok) report(e);

        // Each call has its own error, so a directory that fails is reported and the next one is
        // still scanned.
        auto apps = [&](uint32_t bit, const URL& directory) {
            if (!(options_ & bit)) return;
            Error pe;
            if (!_scanAppsDirectory(directory, &pe)) report(pe);
        };
        apps(PVScanSystemAppsDirectory, config.systemAppsDirectory());
        apps(PVScanDuralisDirectory, config.duralisDirectory());
        apps(PVScanInternalAppsDirectory, config.internalAppsDirectory());
        apps(PVScanSystemAppPlaceholdersDirectory, config.systemAppPlaceholdersDirectory());
        // Null is enough here, since the method reports each failing directory to the delegate
        // itself.
        if (options_ & PVScanFrameworksDirectories) _scanFrameworksLocationsWithError(nullptr);
        if (options_ & PVScanDiskImageApplicationsDirectories) {
            for (const auto& directory : config.diskImageApplicationsDirectories()) {
                Value p(directory.path());
                PVLOG_DEBUG("Scanning %@", &p);
                Error pe;
                if (!_scanAppsDirectory(directory, &pe)) report(pe);
            }
        }
    } catch (const std::exception& ex) {
        Value what(ex.what()), stack("");
        PVLOG_DEBUG("Got an exception: %@ : %@", &what, &stack);
        throw;
    }
    return true;
}

bool PVFilesystemScanner::_scanBundleContainersWithError(Error* error, bool* ignoredErrorOccurred) {
    bool ok = true;
    // The call stands to the left of && ok, so a failure for class 1 cannot short-circuit the scan
    // for class 5.
    if (options_ & PVScanAppBundleContainers)
        ok = _scanBundleContainerType(1, error, ignoredErrorOccurred) && ok;
    if (options_ & PVScanVPNPluginBundleContainers)
        ok = _scanBundleContainerType(5, error, ignoredErrorOccurred) && ok;
    return ok;
}

// False means that the container list itself could not be had. Trouble with a single container
// only sets *ignoredErrorOccurred: with three containers, one lacking a bundle and two accepted by
// the delegate, the count is 2, the flag is set and the result is true.
bool PVFilesystemScanner::_scanBundleContainerType(uint64_t contentClass, Error* error,
                                                   bool* ignoredErrorOccurred) {
    Error e;
    auto containers = PVContainer::containersWithClass<PVBundleContainer>(contentClass, &e);
    if (!containers) {
        if (error)
            *error = PVCreateAndLogError(PVInstallerErrorDomain, 4, &e, nullptr,
                                         "Failed to scan for bundle containers of content class %ld",
                                         (long)contentClass);
        return false;
    }
    PVFilesystemScannerDelegate* delegate = delegate_;
    if (!delegate) PVLOG_ERROR("Delegate unexpectedly was nil");
    unsigned long scanned = 0;
    for (const auto& container : *containers) {
        if (!container->bundle()) {
            if (ignoredErrorOccurred) *ignoredErrorOccurred = true;
            Value id(container->container().identifier());
            Error skip = PVCreateAndLogError(PVInstallerErrorDomain, 36, nullptr, nullptr,
                                             "No bundle found in container %@; skipping.", &id);
            if (delegate) delegate->errorOccurred(skip);
            continue;
        }
        // The delegate's reason for a refusal is not passed on; the refusal shows only in the flag
        // and in a lower count.
        Error dropped;
        if (delegate && delegate->scanExecutableBundle(container->bundle(), container, &dropped))
            ++scanned;
        else if (ignoredErrorOccurred)
            *ignoredErrorOccurred = true;
    }
    PVLOG_NOTICE("Scanned %lu items in container type %ld", scanned, (long)contentClass);
    return true;
}

bool PVFilesystemScanner::_scanAppsDirectory(const URL& directory, Error* error) {
    bool missing = false;
    auto items = listDirectory(directory, &missing, error);
    // A missing directory is a success with nothing scanned; any other listing failure returns
    // false with *error filled in.
    if (!items) return missing;
    unsigned long scanned = 0;
    auto& fm = PVFileManager::defaultManager();
    for (const auto& item : *items) {
        if (item.pathExtension() != "app") continue;
        auto bundle = bundleAt(item);
        if (!bundle) continue;
        auto executable = bundle->executableURL();
        // A placeholder passes without an executable; any other app needs an executable URL whose
        // file is not found absent. The null second argument tells the delegate that no container
        // goes with the bundle.
        if (bundle->isPlaceholder() || (executable && !fm.itemDoesNotExistAtURL(*executable))) {
            Error dropped;
            if (delegate_ && delegate_->scanExecutableBundle(bundle, nullptr, &dropped)) ++scanned;
        } else {
            // With no executable URL at all, the log names the app directory instead.
            Value p(executable ? executable->path() : item.path());
            PVLOG_ERROR("Skipping app with no bundle executable at %@", &p);
        }
    }
    Value p(directory.path());
    PVLOG_NOTICE("Scanned %lu apps in %@", scanned, &p);
    return true;
}

// Works like the app directory scan, but checks no executable, and the blacklist is consulted on
// the URL before a bundle object is made.
bool PVFilesystemScanner::_scanFrameworkDirectory(const URL& directory, Error* error) {
    bool missing = false;
    auto items = listDirectory(directory, &missing, error);
    if (!items) return missing;
    unsigned long scanned = 0;
    for (const auto& item : *items) {
        if (item.pathExtension() != "framework" || PVBundle::bundleIsBlacklisted(item)) continue;
        auto bundle = bundleAt(item);
        if (!bundle) continue;
        Error dropped;
        if (delegate_ && delegate_->scanExecutableBundle(bundle, nullptr, &dropped)) ++scanned;
    }
    Value p(directory.path());
    PVLOG_NOTICE("Scanned %lu items in frameworks dir %@", scanned, &p);
    return true;
}

bool PVFilesystemScanner::_scanFrameworksLocationsWithError(Error*) {
    for (const auto& directory : PVGlobalConfiguration::sharedInstance().allFrameworksDirectories()) {
        Error e;
        // Reporting inside the loop keeps one unreadable directory from ending the scan of the
        // others.
        if (!_scanFrameworkDirectory(directory, &e) && delegate_) delegate_->errorOccurred(e);
    }
    return true;
}
