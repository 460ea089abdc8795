/*
 * Moves the data of system apps from old per-app directories into data containers. Each old
 * directory is judged by its entries and its bundle identifier attribute, then skipped, deleted or
 * migrated. Migration checks the app's code signature, gets the data container and moves the
 * configured items one by one. An old directory is removed after migration only if nothing is left
 * in it, and a failed one is kept with its app link, so that the next run can recognize it and go
 * on with what remains.
 */
#include "installation/helper/PVSystemAppDataContainerMigrator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "installation/helper/PVHFileOps.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVContainerProtection.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"

using platform::Error;
using platform::URL;
using platform::Value;

namespace {

// The slot may be null: _migrateAppsWithError passes none for the single containers.
void setError(Error* slot, Error e) {
    if (slot) *slot = std::move(e);
}

// Builds the text for the log: names a and b in /x give "(/x/a, /x/b)".
std::string joined(const std::vector<std::string>& names, const URL& dir) {
    std::string out = "(";
    for (size_t i = 0; i < names.size(); ++i)
        out += (i ? ", " : "") + dir.appendingPathComponent(names[i]).path();
    return out + ")";
}

}  // namespace

bool PVSystemAppDataContainerMigrator::performMigrationWithError(Error* error) {
    PVLOG_NOTICE("Migrating system app data containers");
    bool ok = _migrateAppsWithError(error);
    // Logged whatever the outcome; only the return value and the error tell success from failure.
    PVLOG_NOTICE("Migration complete");
    return ok;
}

bool PVSystemAppDataContainerMigrator::_migrateAppsWithError(Error* error) {
    const URL root = PVGlobalConfiguration::sharedInstance().oldContainerPath();
    PVFd rootFd = PVHOpenDirectory(root.path());
    std::vector<std::string> names;
    // Links are left out here, but plain files are not; _migrateContainer recognizes those when
    // opening them as a directory fails.
    if (!rootFd || !PVHListDirectory(rootFd.fd, true, &names)) {
        int err = errno;
        // Without an old container directory there is nothing to migrate, which counts as success.
        if (err == ENOENT) return true;
        Error listing = PVPosixError(err);
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, &listing, nullptr, "Failed to enumerate %s",
                                            root.path().c_str()));
        return false;
    }
    // A container that fails stays where it is for the next run; the others still move.
    for (const std::string& name : names)
        _migrateContainer(rootFd.fd, root.appendingPathComponent(name, true), nullptr);
    return true;
}

bool PVSystemAppDataContainerMigrator::_migrateContainer(int oldContainersFd, const URL& container,
                                                         Error* error) {
    const std::string path = container.path();
    const std::string name = container.lastPathComponent();
    // Opened by its last component relative to the listed directory, so the name is looked up in
    // the same directory that the listing came from.
    PVFd fd = PVHOpenDirectoryAt(oldContainersFd, name);
    std::vector<std::string> items;
    // Links must be included this time: the app entry of a system app is itself a link, and
    // without it the container would seem to have no app.
    if (!fd || !PVHListDirectory(fd.fd, false, &items)) {
        int err = errno;
        // A link put where the listing saw a directory is no container either.
        if (err == ENOTDIR || err == ELOOP) {
            PVLOG_NOTICE("Ignoring non-directory at %s", path.c_str());
            return true;
        }
        Error listing = PVPosixError(err);
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, &listing, nullptr, "Failed to enumerate %s",
                                            path.c_str()));
        return false;
    }

    std::optional<std::string> appEntry;
    // The names are sorted and the first match decides. With "A.vpnplugin" and "B.app" the
    // container is skipped; a container whose only match is "B.app" goes on to the link check.
    for (const std::string& item : items) {
        const std::string extension = URL::fileURL(path + "/" + item).pathExtension();
        if (extension == "vpnplugin") {
            PVLOG_NOTICE("Skipping VPN plugin container %s", path.c_str());
            return true;
        }
        if (extension == "app") {
            appEntry = item;
            break;
        }
    }
    if (!appEntry) {
        PVLOG_ERROR("Didn't find any app in %s", path.c_str());
        return false;
    }
    const std::string appPath = path + "/" + *appEntry;
    struct stat st;
    if (fstatat(fd.fd, appEntry->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        PVLOG_ERROR("Failed to lstat %s : %s", appPath.c_str(), strerror(errno));
        return false;
    }
    // A link means that the app's bundle lives outside this container. Anything else means that
    // the app itself sits here, so the container is left alone with its data.
    if (!S_ISLNK(st.st_mode)) {
        PVLOG_NOTICE("Skipping non-system-app container %s", appPath.c_str());
        return true;
    }

    // Three outcomes matter: an identifier is looked up below, a missing attribute leads to
    // deletion like an unknown identifier, and any other read failure keeps the container.
    ContainerIdentifier read = _containerBundleIdentifierForOldContainer(fd.fd, container);
    if (!read.identifier && !read.missing) return false;  // unreadable now: try again next run
    PVGlobalConfiguration& config = PVGlobalConfiguration::sharedInstance();
    const Value* info = nullptr;
    // Kept as locals because info, entry and bundleURL point into them; they have to outlive every
    // use of those pointers.
    Value systemMap = config.systemAppBundleIDToInfoMap();
    Value internalMap = config.internalAppBundleIDToInfoMap();
    if (read.identifier) {
        // The system map is searched first and wins if both hold the identifier.
        for (const Value* map : {&systemMap, &internalMap}) {
            const Value::Dictionary* d = map->asDictionary();
            auto it = d ? d->find(*read.identifier) : Value::Dictionary::const_iterator{};
            if (d && it != d->end()) {
                info = &it->second;
                break;
            }
        }
    }
    PVFileManager& fm = PVFileManager::defaultManager();
    // Deletes the whole old container, data included, so this step depends on both maps being
    // complete: an app absent from them loses what it had here.
    if (!info) {
        PVLOG_NOTICE("Failed to locate system/internal app with bundle id %s at %s; deleting container",
                     read.identifier.value_or("(null)").c_str(), appPath.c_str());
        Error removeError;
        if (!fm.removeItemAt(oldContainersFd, name, path, &removeError))
            PVLOG_ERROR("Failed to remove container for unresolvable system/internal app at %s : %s",
                        path.c_str(), PVErrorDescription(removeError).c_str());
        return false;
    }
    const Value::Dictionary* entry = info->asDictionary();
    auto urlIt = entry ? entry->find(PVGlobalConfiguration::kBundleURLKey) : Value::Dictionary::const_iterator{};
    const URL* bundleURL = entry && urlIt != entry->end() ? urlIt->second.asURL() : nullptr;
    // Covers an entry that is no dictionary, has no such key or holds something other than a URL.
    // The identifier can be dereferenced in the message because info is set only after a lookup by
    // it.
    if (!bundleURL) {
        PVLOG_ERROR("Found app info map entry for %s but it didn't have a bundle URL", read.identifier->c_str());
        return false;
    }
    Error bundleError;
    std::shared_ptr<PVExecutableBundle> bundle = PVExecutableBundle::bundleForURL<PVExecutableBundle>(
        *bundleURL, &bundleError);
    if (!bundle) {
        PVLOG_ERROR("Failed to create bundle for %s : %s", bundleURL->path().c_str(),
                    PVErrorDescription(bundleError).c_str());
        setError(error, bundleError);
        return false;
    }
    PVLOG_NOTICE("Migrating app data for %s in %s", read.identifier->c_str(), path.c_str());
    if (!_migrateBundleDataInContainer(fd.fd, container, *bundle, error)) return false;

    // Must wait until the data has moved, since a later run that finds no app entry gives up on
    // the container. Flag 0 removes the link itself, not the bundle it points to. If this fails,
    // the link turns up in the listing below and the container stays.
    unlinkat(fd.fd, appEntry->c_str(), 0);
    std::vector<std::string> left;
    // Links are listed too, so one that _migrateBundleDataItem refused to move keeps the container
    // from being deleted.
    if (!PVHListDirectory(fd.fd, false, &left)) {
        Error listing = PVPosixError(errno);
        PVLOG_ERROR("Failed to enumerate container %s : %s", path.c_str(), PVErrorDescription(listing).c_str());
        // Still success: the configured items have been dealt with and only the clean-up is
        // incomplete.
        return true;
    }
    if (!left.empty()) {
        PVLOG_ERROR("Found missed items: %s", joined(left, container).c_str());
        return true;
    }
    PVLOG_NOTICE("Migration complete for %s in %s; removing old container", read.identifier->c_str(),
                 path.c_str());
    Error removeError;
    if (!fm.removeItemAt(oldContainersFd, name, path, &removeError))
        PVLOG_ERROR("Failed to remove migrated container %s : %s", path.c_str(),
                    PVErrorDescription(removeError).c_str());
    return true;
}

bool PVSystemAppDataContainerMigrator::_migrateBundleDataInContainer(int containerFd, const URL& container,
                                                                     PVExecutableBundle& bundle, Error* error) {
    Error signingError;
    // Comes before the data container is requested, so a bundle that fails validation causes no
    // container to be created and no data to be moved.
    if (!bundle.codeSigningInfoByValidatingResources(false, false, false, false, &signingError)) {
        PVLOG_ERROR("Skipping bundle %s because we failed to validate its code signature",
                    bundle.bundleURL().path().c_str());
        setError(error, signingError);
        return false;
    }
    bool created = false;
    Error containerError;
    std::shared_ptr<PVDataContainer> data = bundle.dataContainerCreatingIfNeeded(true, true, &created, &containerError);
    if (!data) {
        setError(error, containerError);
        return false;
    }
    std::optional<URL> dataURL = data->containerURL();
    // Without a URL the descriptor stays invalid, so the check below also guards the later
    // dereferences of dataURL.
    PVFd dataFd = dataURL ? PVHOpenDirectory(dataURL->path()) : PVFd();
    if (!dataFd) {
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                            "Failed to get URL for container %s", data->description().c_str()));
        return false;
    }
    // The first failure stops the loop, and items already moved stay in the new container. If A
    // moved and B failed, the next run finds the source of A missing, leaves its destination alone
    // and tries B again.
    for (const std::string& item : PVGlobalConfiguration::sharedInstance().appUserDataItemNames())
        if (!_migrateBundleDataItem(item, containerFd, container, dataFd.fd, *dataURL, error)) return false;
    // Applies just to a container created by this call; one that existed before is not changed
    // here.
    if (created) PVContainerProtectionManager::defaultManager().setDataProtectionOnDataContainer(*data, bundle, false);
    return true;
}

bool PVSystemAppDataContainerMigrator::_migrateBundleDataItem(const std::string& name, int containerFd,
                                                              const URL& container, int dataContainerFd,
                                                              const URL& dataContainer, Error* error) {
    const std::string source = container.appendingPathComponent(name).path();
    const std::string destination = dataContainer.appendingPathComponent(name).path();
    // Replacement is on, so old data takes the place of an item of the same name in the data
    // container.
    switch (PVHMoveEntryAt(containerFd, name, source, dataContainerFd, name, destination, true, error)) {
        case PVHMoveResult::Moved:
        // An app need not have each item, and an earlier run may have moved it already.
        case PVHMoveResult::SourceMissing:
            return true;
        case PVHMoveResult::SourceIsLink:
            // Left where it is: it keeps the old container, which lists it as missed.
            PVLOG_ERROR("Not moving the symbolic link %s", source.c_str());
            return true;
        case PVHMoveResult::Failed:
            break;
    }
    return false;
}

PVSystemAppDataContainerMigrator::ContainerIdentifier
PVSystemAppDataContainerMigrator::_containerBundleIdentifierForOldContainer(int containerFd, const URL& container) {
    char buffer[1024] = {};
    // An identifier longer than the buffer fails with ERANGE. That does not set `missing`, so the
    // container is kept.
    ssize_t n = fgetxattr(containerFd, kContainerBundleIDAttribute, buffer, sizeof buffer);
    ContainerIdentifier out;
    // An empty attribute ends up here as well, with err 0; it is not counted as missing, so it
    // does not lead to deletion.
    if (n < 1) {
        int err = n < 0 ? errno : 0;
        PVLOG_ERROR("getxattr for %s on %s returned %ld : %s", kContainerBundleIDAttribute, container.path().c_str(),
                    long(n), strerror(err));
        // Only an attribute that is not there says the container is unresolvable; any other
        // failure may pass, and deleting would lose the app's data.
        out.missing = err == ENODATA;
        return out;
    }
    size_t length = size_t(n);
    // Accepts values stored with or without a closing NUL: "com.a" plus NUL is read as 6 bytes and
    // cut to 5, while a plain "com.a" stays at 5.
    if (buffer[length - 1] == '\0') --length;
    out.identifier = std::string(buffer, length);
    return out;
}
