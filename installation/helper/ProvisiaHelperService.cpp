#include "installation/helper/ProvisiaHelperService.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "installation/helper/PVHUserDatabase.h"
#include "installation/helper/PVSafeHarborManager.h"
#include "installation/helper/PVSystemAppDataContainerMigrator.h"
#include "installation/helper/PVTockitAppSnapshot.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileDescriptor.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "installation/lib/ProvisiaHelperServiceProtocol.h"
#include "installation/lib/delta_update.h"
#include "platform/objects/Date.h"
#include "platform/paths/paths.h"

namespace proto = ProvisiaHelperServiceProtocol;
using platform::Error;
using platform::URL;
using platform::Value;

namespace {

using Fd = PVFd;

std::string fdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

std::pair<std::string, std::string> splitParent(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string describe(const Error& e) {
    return PVErrorDescription(e);
}

// Every operation's steps run inside this guard: an exception becomes error 4, which on an
// internal OS image ends the process instead.
template <typename Body>
std::optional<Error> guarded(Body&& body) {
    try {
        body();
        return std::nullopt;
    } catch (const std::exception& e) {
        Error error = PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorGeneric, nullptr, nullptr,
                                          "Got exception: %s : %s", e.what(), "(call stack not recorded)");
        if (PVGlobalConfiguration::sharedInstance().isInternalImageType()) PVCrashOnException(e);
        return error;
    } catch (...) {
        std::runtime_error unknown("unknown exception");
        Error error =
            PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorGeneric, nullptr, nullptr,
                                "Got exception: %s : %s", unknown.what(), "(call stack not recorded)");
        if (PVGlobalConfiguration::sharedInstance().isInternalImageType()) PVCrashOnException(unknown);
        return error;
    }
}

// The names in an open directory (without "." and ".."), read through a descriptor of its own;
// errno is set when nothing could be read.
std::optional<std::vector<std::string>> namesIn(int dirFd) {
    int dup = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup >= 0 ? fdopendir(dup) : nullptr;
    if (!d) {
        int err = errno;
        if (dup >= 0) close(dup);
        errno = err;
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        errno = 0;
    }
    int err = errno;
    closedir(d);
    errno = err;
    if (err != 0) return std::nullopt;
    return names;
}

// ---- run as user -------------------------------------------------------------------------

struct PVHThreadFunctionParams {
    std::function<void()> block;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::exception_ptr exception;
};

// The raw calls change this thread only (the C library's wrappers would change every thread
// of the process). Groups first, while the thread may still change them, the user last.
bool switchThreadCredentials(const PVHThreadFunctionParams& p) {
    bool privileged = geteuid() == 0;
    if (!privileged && p.uid == geteuid() && p.gid == getegid()) return true;  // already the user
    if (syscall(SYS_setgroups, p.groups.size(), p.groups.data()) != 0) return false;
    if (syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0) return false;
    if (syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) return false;
    return true;
}

void* threadFunction(void* arg) {
    auto* p = static_cast<PVHThreadFunctionParams*>(arg);
    if (!switchThreadCredentials(*p)) {
        PVLOG_ERROR("pthread_setugid_np failed (%s)", strerror(errno));
        return reinterpret_cast<void*>(1);
    }
    try {
        p->block();
    } catch (...) {
        p->exception = std::current_exception();
    }
    return nullptr;
}

std::optional<PVHUser> gMobileUser;
std::once_flag gMobileOnce;

// ---- owner change of moved old data ------------------------------------------------------

struct OwnerChange {
    uid_t uid;
    dev_t device = 0;
    uint64_t failures = 0;

    void walkError(const std::string& path, int err) {
        PVLog(PVLogLevelError, "_changeOwnerTo", "FTS returned error for %s : %s", path.c_str(),
              strerror(err));
        ++failures;
    }
    void chownFailed(const std::string& path, int err) {
        PVLog(PVLogLevelError, "_changeOwnerTo", "Failed to lchown %s : %s", path.c_str(), strerror(err));
        ++failures;
    }

    // By descriptors, so that a path the old owner changes meanwhile cannot redirect it.
    void entry(int dirFd, const std::string& name, const std::string& path, bool isRoot) {
        Fd fd(openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!fd || fstat(fd.fd, &st) != 0) return walkError(path, errno);
        if (isRoot) device = st.st_dev;
        if (!S_ISDIR(st.st_mode)) {
            if (st.st_nlink > 1) {
                // Another name of this file may lie outside the tree.
                PVLog(PVLogLevelError, "_changeOwnerTo",
                      "Not changing the owner of %s: it has %lu hard links", path.c_str(),
                      (unsigned long)st.st_nlink);
                return;
            }
            if (fchownat(fd.fd, "", uid, uid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
                chownFailed(path, errno);
            return;
        }
        Fd dir(openat(fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return walkError(path, errno);
        if (fchown(dir.fd, uid, uid) != 0) chownFailed(path, errno);
        if (st.st_dev != device) return;
        auto names = namesIn(dir.fd);
        if (!names) return walkError(path, errno);
        for (const std::string& n : *names) entry(dir.fd, n, path + "/" + n, false);
    }
};

std::string systemBuildVersion() {
    platform::Error error;
    auto plist = PV_dictionaryWithContentsOfURL(
        URL::fileURL(platform::paths::resolve("/System/Library/CoreServices/SystemVersion.plist")), &error);
    if (plist && plist->isDictionary()) {
        auto* d = plist->asDictionary();
        auto it = d->find("ProductBuildVersion");
        if (it != d->end() && it->second.isString()) return *it->second.asString();
    }
    return "Unknown";
}

}  // namespace

// ---- run as user -------------------------------------------------------------------------

std::optional<Error> ProvisiaHelperService::_asUser(uid_t uid, const std::function<void()>& block) {
    PVHThreadFunctionParams params{block, uid, gid_t(uid), {}, nullptr};
    if (auto user = PVHLookupUserByID(uid)) {
        params.gid = user->gid;
        params.groups = PVHGroupsOfUser(*user);
    } else {
        params.groups = {params.gid};
    }
    pthread_t thread;
    if (int err = pthread_create(&thread, nullptr, threadFunction, &params))
        return PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorRunAsUser, nullptr, nullptr,
                                   "pthread_create for user: %u failed: %s", unsigned(uid), strerror(err));
    void* exitValue = nullptr;
    if (int err = pthread_join(thread, &exitValue))
        return PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorRunAsUser, nullptr, nullptr,
                                   "pthread_join for user: %u failed: %s", unsigned(uid), strerror(err));
    if (exitValue != nullptr)
        return PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorRunAsUser, nullptr, nullptr,
                                   "Running block as user: %u failed", unsigned(uid));
    if (params.exception) std::rethrow_exception(params.exception);
    return std::nullopt;
}

std::optional<uid_t> ProvisiaHelperService::mobileUserIdentifier() {
    std::call_once(gMobileOnce, [] {
        gMobileUser = PVHLookupUserByName("mobile");
        if (!gMobileUser) PVLOG_ERROR("Failed to get mobile uid. This is bad");
    });
    if (!gMobileUser) return std::nullopt;
    return gMobileUser->uid;
}

std::optional<Error> ProvisiaHelperService::runAsMobileUser(const std::function<void()>& block) {
    std::optional<uid_t> mobile = mobileUserIdentifier();
    // Never in the service's own identity in its place.
    if (!mobile)
        return PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorRunAsUser, nullptr, nullptr,
                                   "Not running as the mobile user: there is no user \"mobile\"");
    return _asUser(*mobile, block);
}

// ---- operation 1 -------------------------------------------------------------------------

bool ProvisiaHelperService::_moveAndUpdateOwnershipFromURL(const URL& from, const URL& to, Error* error) {
    PVFileManager& fm = PVFileManager::defaultManager();
    if (!fm.itemDoesNotExistAtURL(to)) return true;  // an earlier run has moved it
    // Nothing to move is success, and there is then no tree to give to the daemon.
    if (fm.itemDoesNotExistAtURL(from)) return true;
    PVLOG_NOTICE("Probably the first upgrade to the new home directory structure. Moving %s to %s",
                 from.path().c_str(), to.path().c_str());
    Error moveError;
    if (!fm.moveItemIfExistsAtURL(from, to, &moveError)) {
        Error e = PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorGeneric, &moveError, nullptr,
                                      "Failed to move data directory into provisd's home directory");
        if (error) *error = std::move(e);
        return false;
    }
    uint64_t failures = _changeOwnerTo(PVGlobalConfiguration::sharedInstance().uid(), to);
    if (failures != 0) {
        Error e = PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorMigration, nullptr, nullptr,
                                      "%llu errors changing ownership for provisd at %s",
                                      (unsigned long long)failures, to.path().c_str());
        if (error) *error = std::move(e);
        return false;
    }
    return true;
}

uint64_t ProvisiaHelperService::_changeOwnerTo(uid_t uid, const URL& url) {
    const std::string path = PVPathOfURL(url);
    auto [parent, name] = splitParent(path);
    Fd dir(open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || name.empty()) {
        PVLOG_ERROR("fts_open failed for %s : %s", path.c_str(), strerror(dir ? EINVAL : errno));
        return 1;
    }
    OwnerChange change{uid};
    change.entry(dir.fd, name, path, true);
    return change.failures;
}

void ProvisiaHelperService::_writeMigrationFileToDiskAtURL(const URL& url) {
    // With no old data at all nothing made the daemon's data directory yet; it is the daemon's.
    const URL directory = url.deletingLastPathComponent();
    if (PVFileManager::defaultManager().itemDoesNotExistAtURL(directory)) {
        _asUser(PVGlobalConfiguration::sharedInstance().uid(), [&] {
            Error error;
            if (!PVFileManager::defaultManager().createDirectoryAtURL(directory, true, 0755, &error))
                PVLOG_ERROR("Failed to create %s : %s", directory.path().c_str(), describe(error).c_str());
        });
    }
    Value marker(Value::Dictionary{{"PVHMigrationVersionNumber", systemBuildVersion()},
                                   {"PVHMigrationTime", platform::Date::now().iso8601()}});
    Error error;
    if (PV_writeToURL(marker, url, PVPropertyListFormat::XML, PVWriteAtomic, &error))
        PVLOG_NOTICE("Migration successfully completed. Writing file at %s", url.path().c_str());
    else
        PVLOG_ERROR("Failed to write migration file at %s : %s", url.path().c_str(), describe(error).c_str());
}

void ProvisiaHelperService::migrateMobileContentWithCompletion(const Completion& completion) {
    std::optional<Error> result;
    std::optional<Error> caught = guarded([&] {
        PVGlobalConfiguration& config = PVGlobalConfiguration::sharedInstance();
        PVFileManager& fm = PVFileManager::defaultManager();
        Error stepError;
        // A failed move is logged and leaves the marker unwritten, so the daemon asks again.
        bool ok = _moveAndUpdateOwnershipFromURL(config.oldDataDirectoryPath(), config.dataDirectoryPath(),
                                                 &stepError);
        bool successful = false;
        const URL oldLogs = config.oldLoggingPath();
        Error listError;
        auto items = fm.urlsForItemsInDirectoryAtURL(oldLogs, true, &listError);
        if (items) {
            const URL logs = config.logDirectory();
            for (const URL& item : *items) {
                Error itemError;
                if (!_moveAndUpdateOwnershipFromURL(
                        item, logs.appendingPathComponent(item.lastPathComponent()), &itemError))
                    ok = false;
            }
            successful = ok;
        } else if (listError.domain() == PVPosixErrorDomain && listError.code() == ENOENT) {
            successful = ok;
        } else {
            result = PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorMigration, &listError, nullptr,
                                         "Failed to get items for deletion: %s : %s", oldLogs.path().c_str(),
                                         describe(listError).c_str());
        }
        if (successful) fm.removeItemAtURL(oldLogs, nullptr);
        fm.removeItemAtURL(config.oldArchiveDirectory(), nullptr);
        if (successful) _writeMigrationFileToDiskAtURL(config.roleUserMigrationMarkerFilePath());
    });
    completion(caught ? caught : result);
}

// ---- operations 2, 5, 6 (as the mobile user) ---------------------------------------------

void ProvisiaHelperService::migrateSystemAppDataWithCompletion(const Completion& completion) {
    std::optional<Error> result;
    std::optional<Error> caught = guarded([&] {
        std::optional<Error> runError = runAsMobileUser([&] {
            PVSystemAppDataContainerMigrator migrator;
            Error error;
            if (!migrator.performMigrationWithError(&error))
                result = PVCreateAndLogError(
                    PVInstallerErrorDomain, proto::kErrorMigration, &error, nullptr,
                    "Failed to migrate data from old system app containers into container manager: %s",
                    describe(error).c_str());
        });
        if (runError && !result) result = runError;
    });
    completion(caught ? caught : result);
}

void ProvisiaHelperService::createSafeHarborWithIdentifier(const std::string& identifier,
                                                           int32_t containerType,
                                                           const std::optional<URL>& andMigrateDataFrom,
                                                           const Completion& completion) {
    std::optional<Error> result;
    std::optional<Error> caught = guarded([&] {
        std::optional<Error> runError = runAsMobileUser([&] {
            Error error;
            if (!PVSafeHarborManager::defaultManager().fromPVH_createSafeHarborWithIdentifier(
                    identifier, containerType, andMigrateDataFrom, &error)) {
                PVLOG_ERROR("Register Safe Harbor failed: %s", describe(error).c_str());
                result = error;
            }
        });
        if (runError && !result) result = runError;
    });
    completion(caught ? caught : result);
}

void ProvisiaHelperService::createAppSnapshotWithBundleID(const std::string& bundleID,
                                                          const URL& snapshotToURL, bool onlyV1AppIfPresent,
                                                          bool placeholderOnly,
                                                          const DictionaryCompletion& completion) {
    std::optional<Value> value;
    std::optional<Error> result;
    std::optional<Error> caught = guarded([&] {
        PVLOG_NOTICE("Snapshot requested for %s to %s. V1: %d, placeholder: %d", bundleID.c_str(),
                     snapshotToURL.path().c_str(), onlyV1AppIfPresent ? 1 : 0, placeholderOnly ? 1 : 0);
        // The container store is read with this service's own rights; the snapshot is made as
        // the mobile user.
        Error lookupError;
        auto container =
            PVBundleContainer::appBundleContainerWithIdentifier(bundleID, false, nullptr, &lookupError);
        if (!container) {
            result = lookupError;
            return;
        }
        container->bundle();
        container->containerURL();
        std::optional<Error> runError = runAsMobileUser([&] {
            PVTockitAppSnapshot snapshot(bundleID, snapshotToURL, onlyV1AppIfPresent, placeholderOnly);
            snapshot.setContainer(container);
            Error error;
            if (snapshot.createSnapshotWithError(&error))
                value = snapshot.resultDict();
            else
                result = error;
        });
        if (runError && !result) result = runError;
    });
    if (caught) return completion(std::nullopt, caught);
    completion(result ? std::nullopt : value, result);
}

// ---- operation 3 -------------------------------------------------------------------------

void ProvisiaHelperService::wipeStagingRootWithCompletion(const Completion& completion) {
    std::optional<Error> result;
    std::optional<Error> caught = guarded([&] {
        const URL root = PVGlobalConfiguration::sharedInstance().stagingRoot();
        Error error;
        if (!PVFileManager::defaultManager().removeItemAtURL(root, &error)) {
            PVLOG_ERROR("Failed to remove staging directory at %s : %s", root.path().c_str(),
                        describe(error).c_str());
            result = error;
        }
    });
    completion(caught ? caught : result);
}

// ---- operation 4 -------------------------------------------------------------------------

namespace {

Error itemRefused(const std::string& path, const Error* underlying, const char* why) {
    Value::Dictionary info = PVUserInfoWithLegacyString("PackageInspectionFailed");
    if (!why)
        return PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorItemNotReachable, underlying, &info,
                                   "Could not access item to be installed at %s", path.c_str());
    return PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorItemNotReachable, underlying, &info,
                               "Could not access item to be installed at %s: %s", path.c_str(), why);
}

// What a caller with fewer rights than this service may have staged: what the mobile user or
// the daemon's user owns, in their homes, never an item of root or of anybody else. A caller
// with this service's rights (or root's) could move and re-own anything itself and is not held
// to it.
struct Admission {
    std::vector<std::string> roots;  // canonical
    std::vector<uid_t> owners;

    static std::optional<Admission> forCaller(std::optional<uid_t> caller) {
        if (caller && (*caller == 0 || *caller == geteuid())) return std::nullopt;
        PVGlobalConfiguration& config = PVGlobalConfiguration::sharedInstance();
        Admission a;
        for (const URL& root : {config.mobilePath(), config.provisdPath()}) {
            char real[PATH_MAX];
            if (realpath(PVPathOfURL(root).c_str(), real)) a.roots.emplace_back(real);
        }
        a.owners.push_back(config.uid());
        if (auto mobile = ProvisiaHelperService::mobileUserIdentifier()) a.owners.push_back(*mobile);
        return a;
    }
    bool inside(const std::string& canonicalDirectory) const {
        for (const std::string& r : roots)
            if (canonicalDirectory == r || canonicalDirectory.compare(0, r.size() + 1, r + "/") == 0)
                return true;
        return false;
    }
    bool owner(uid_t uid) const { return std::find(owners.begin(), owners.end(), uid) != owners.end(); }
    // Why the item `name` of the directory is refused, or nothing. A tree is judged whole, as
    // far as the move takes it (one device), so that a refused one stays where it is.
    const char* refusal(const std::string& canonicalDirectory, int dirFd, const std::string& name) const {
        if (!inside(canonicalDirectory)) return "it is outside the daemon's data roots";
        uid_t stranger = 0;
        if (!ownedWhole(dirFd, name, nullptr, &stranger))
            return stranger == 0
                       ? "it, or an item inside it, belongs to root"
                       : "it, or an item inside it, belongs to neither the mobile user nor the daemon's user";
        return nullptr;
    }

  private:
    bool ownedWhole(int dirFd, const std::string& name, const dev_t* device, uid_t* stranger) const {
        Fd fd(openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!fd || fstat(fd.fd, &st) != 0) return false;
        if (!owner(st.st_uid)) {
            *stranger = st.st_uid;
            return false;
        }
        if (!S_ISDIR(st.st_mode) || (device && st.st_dev != *device)) return true;
        Fd dir(openat(fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto names = dir ? namesIn(dir.fd) : std::nullopt;
        if (!names) return false;
        for (const std::string& n : *names)
            if (!ownedWhole(dir.fd, n, &st.st_dev, stranger)) return false;
        return true;
    }
};

// The staging of one item into its temporary directory, everything below that directory
// through its descriptor: the daemon owns the staging root and could swap paths in it.
struct Stager {
    int tmpFd;
    std::string tmpPath;
    std::function<std::optional<Error>(const std::function<void()>&)> asDaemon;
    const Admission* admission;
    std::optional<Error> error;

    std::optional<URL> stage(const URL& item) {
        PVGlobalConfiguration& config = PVGlobalConfiguration::sharedInstance();
        PVFileManager& fm = PVFileManager::defaultManager();
        std::string path = PVPathOfURL(item);
        Error existsError;
        if (!fm.itemExistsAtURL(item, &existsError)) {
            error = itemRefused(path, &existsError, nullptr);
            return std::nullopt;
        }
        // The item must be named by its canonical path, and its directory is pinned, so that
        // what is checked is what is moved.
        auto [parent, name] = splitParent(path);
        char real[PATH_MAX];
        if (parent.empty() || name.empty() || name == "." || name == ".." ||
            !realpath(parent.c_str(), real) || parent != real) {
            error = itemRefused(path, nullptr, "not named by its canonical path");
            return std::nullopt;
        }
        Fd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        char pinned[PATH_MAX];
        ssize_t n = parentFd ? readlink(fdPath(parentFd.fd).c_str(), pinned, sizeof pinned - 1) : -1;
        if (n < 0 || std::string(pinned, size_t(n)) != parent) {
            error = itemRefused(path, nullptr, "its directory changed while it was checked");
            return std::nullopt;
        }
        struct stat st;
        if (fstatat(parentFd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            Error u = PVPosixError(errno);
            error = itemRefused(path, &u, nullptr);
            return std::nullopt;
        }
        if (S_ISLNK(st.st_mode)) {
            error = itemRefused(path, nullptr, "it is a symbolic link");
            return std::nullopt;
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            error = itemRefused(path, nullptr, "it is neither a regular file nor a directory");
            return std::nullopt;
        }
        // Refused before anything of it is copied.
        if (const char* why = admission ? admission->refusal(parent, parentFd.fd, name) : nullptr) {
            error = itemRefused(path, nullptr, why);
            return std::nullopt;
        }

        // The caller's item is never moved or changed, so a failed installation loses nothing
        // of theirs. A file (whose owner the daemon checked for its caller) is copied; a
        // directory is staged as hard links, each copied before it is re-owned (refused where
        // the daemon's user could not read it), or, where it cannot be linked (another file
        // system), copied with only the daemon's rights.
        const std::string dest = tmpPath + "/" + name;
        Error copyError;
        bool copied = false;
        if (S_ISREG(st.st_mode)) {
            // Opened without blocking and checked again: the name may now be a FIFO or a link.
            Fd file(openat(parentFd.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat opened;
            if (!file || fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
                copyError = PVPosixError(file ? ESTALE : errno);
            } else {
                Fd copy(PVUnshareFileAt(tmpFd, name, file.fd, opened));
                copied = bool(copy);
                if (!copied) copyError = PVPosixError(errno);
            }
        } else if (hardlink_copy_hierarchy_at(parentFd.fd, name, tmpFd, name, nullptr)) {
            copied = true;
        } else {
            PVLOG_ERROR("Failed to hardlink copy %s to %s : %s", path.c_str(), dest.c_str(), strerror(errno));
            copied = fm.removeItemAt(tmpFd, name, dest, &copyError);
            if (copied) {
                std::optional<Error> runError = asDaemon(
                    [&] { copied = fm.copyItemAtURL(URL::fileURL(path), URL::fileURL(dest), &copyError); });
                if (runError) copied = false, copyError = *runError;
            }
        }
        if (!copied) {
            error = PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorStageMoveOrOwnership, &copyError,
                                        nullptr, "Failed to copy %s to %s : %s", path.c_str(), dest.c_str(),
                                        describe(copyError).c_str());
            return std::nullopt;
        }
        // Every entry again as it is taken over, so that another user's item swapped in meanwhile
        // is not; what the copy made is this service's own.
        PVFileManager::OwnerCheck mayTake = [this](const struct stat& entry) {
            return admission->owner(entry.st_uid) || entry.st_uid == geteuid();
        };
        // Links are validated: every one must stay inside the staged copy.
        Error ownError;
        if (!fm.standardizeOwnershipAt(tmpFd, name, dest, config.uid(), config.gid(), true, true, true,
                                       &ownError, admission ? &mayTake : nullptr)) {
            error = PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorStageMoveOrOwnership, &ownError,
                                        nullptr, "Failed to change owner of %s: %s", dest.c_str(),
                                        describe(ownError).c_str());
            return std::nullopt;
        }
        struct stat staged;
        if (fstatat(tmpFd, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0 ||
            (!S_ISDIR(staged.st_mode) && !S_ISREG(staged.st_mode))) {
            error = PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorStageMoveOrOwnership, nullptr,
                                        nullptr, "Failed to change owner of %s: %s", dest.c_str(),
                                        "the staged item changed");
            return std::nullopt;
        }
        return URL::fileURL(dest, S_ISDIR(staged.st_mode));
    }
};

}  // namespace

void ProvisiaHelperService::stageItemAtURL(const std::optional<URL>& url, const Value& options,
                                           const URLCompletion& completion) {
    PVGlobalConfiguration& config = PVGlobalConfiguration::sharedInstance();
    PVFileManager& fm = PVFileManager::defaultManager();
    std::optional<URL> staged;
    std::optional<Error> result;
    std::optional<std::string> tmpPath;
    Fd tmpFd;
    std::optional<Error> caught = guarded([&] {
        // Staging always takes a copy, so "PerformZKFSClone" (a copy by hard links) changes nothing.
        (void)options;
        if (!url || !PVIsFileURL(*url)) {
            result = PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorNilInputPath, nullptr, nullptr,
                                         "Input Path cannot be nil");
            return;
        }
        // The staging root too is made as the daemon's user, also after a wipe removed it.
        std::optional<URL> tmp;
        std::optional<Error> runError = _asUser(config.uid(), [&] {
            Error error;
            tmp = fm.createTemporaryDirectoryInDirectoryURL(config.stagingRoot(), &error);
            if (!tmp)
                result = PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorTemporaryDirectory, &error,
                                             nullptr, "Failed to create temporary staging dir: %s",
                                             describe(error).c_str());
        });
        if (runError) result = runError;
        if (result || !tmp) return;
        tmpPath = PVPathOfURL(*tmp);
        tmpFd = Fd(open(tmpPath->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!tmpFd || fstat(tmpFd.fd, &st) != 0 || st.st_uid != config.uid()) {
            Error u = PVPosixError(tmpFd ? EPERM : errno);
            result = PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorTemporaryDirectory, &u, nullptr,
                                         "Failed to create temporary staging dir: %s", describe(u).c_str());
            return;
        }
        auto connection = tavelConnection();
        std::optional<Admission> admission = Admission::forCaller(
            connection ? std::optional<uid_t>(connection->effectiveUserIdentifier()) : std::nullopt);
        Stager stager{tmpFd.fd, *tmpPath,
                      [&](const std::function<void()>& block) { return _asUser(config.uid(), block); },
                      admission ? &*admission : nullptr, std::nullopt};
        staged = stager.stage(*url);
        result = stager.error;
    });
    if (caught) result = caught;
    if (result && tmpPath) {
        // Its contents through the descriptor; the directory itself is empty by then.
        Error removeError;
        bool removed = true;
        if (tmpFd)
            for (const std::string& n : namesIn(tmpFd.fd).value_or(std::vector<std::string>{}))
                removed = fm.removeItemAt(tmpFd.fd, n, *tmpPath + "/" + n, &removeError) && removed;
        if (removed && rmdir(tmpPath->c_str()) != 0 && errno != ENOENT) {
            removed = false;
            removeError = PVPosixError(errno);
        }
        if (!removed)
            PVLOG_ERROR("Failed to delete temp staging directory at %s : %s", tmpPath->c_str(),
                        describe(removeError).c_str());
    }
    if (result) return completion(std::nullopt, result);
    completion(staged, std::nullopt);
}

// ---- dispatch ----------------------------------------------------------------------------

namespace {

Value errorValue(const std::optional<Error>& e) {
    return e ? Value(*e) : Value();
}

std::optional<URL> urlArgument(const Value& v) {
    if (const URL* u = v.asURL()) return *u;
    return std::nullopt;
}

}  // namespace

void ProvisiaHelperService::invoke(const std::string& selector, platform::tavel::Arguments args,
                                   platform::tavel::ReplyBlock reply) {
    auto replyError = [&](std::optional<Error> e) { reply({errorValue(e)}); };
    auto badArguments = [&](size_t replyCount) {
        Error e = PVCreateAndLogError(PVInstallerErrorDomain, proto::kErrorGeneric, nullptr, nullptr,
                                      "Invalid arguments for %s", selector.c_str());
        platform::tavel::Arguments out(replyCount);
        out.back() = Value(e);
        reply(std::move(out));
    };
    if (selector == proto::kMigrateMobileContent) return migrateMobileContentWithCompletion(replyError);
    if (selector == proto::kMigrateSystemAppData) return migrateSystemAppDataWithCompletion(replyError);
    if (selector == proto::kWipeStagingRoot) return wipeStagingRootWithCompletion(replyError);
    if (selector == proto::kStageItem) {
        if (args.size() != 2) return badArguments(2);
        return stageItemAtURL(urlArgument(args[0]), args[1],
                              [&](std::optional<URL> u, std::optional<Error> e) {
                                  reply({u ? Value(*u) : Value(), errorValue(e)});
                              });
    }
    if (selector == proto::kCreateSafeHarbor) {
        if (args.size() != 3 || !args[0].isString() || !args[1].isInteger() ||
            !(args[2].isNull() || args[2].isURL()))
            return badArguments(1);
        int64_t type = args[1].asInt().value_or(-1);
        if (type < INT32_MIN || type > INT32_MAX) return badArguments(1);
        return createSafeHarborWithIdentifier(*args[0].asString(), int32_t(type), urlArgument(args[2]),
                                              replyError);
    }
    if (selector == proto::kCreateAppSnapshot) {
        if (args.size() != 4 || !args[0].isString() || !args[1].isURL() || !args[2].isBool() ||
            !args[3].isBool())
            return badArguments(2);
        return createAppSnapshotWithBundleID(*args[0].asString(), *args[1].asURL(), *args[2].asBool(),
                                             *args[3].asBool(),
                                             [&](std::optional<Value> v, std::optional<Error> e) {
                                                 reply({v ? *v : Value(), errorValue(e)});
                                             });
    }
    badArguments(1);
}

// ---- admission ---------------------------------------------------------------------------

bool ProvisiaHelperServiceDelegate::listenerShouldAcceptNewConnection(
    platform::tavel::ObjectListener&, const std::shared_ptr<platform::tavel::ObjectConnection>& connection) {
    // Only boolean true admits; the value comes from the root-owned registry entry of the
    // peer's executable as the kernel names it.
    Value granted = connection->valueForEntitlement(proto::kAllowedEntitlement);
    if (!(granted.isBool() && *granted.asBool())) {
        PVLOG_ERROR("connection attempt from pid %d missing entitlement: %s",
                    int(connection->processIdentifier()), proto::kAllowedEntitlement);
        return false;
    }
    connection->setExportedInterface(proto::interface());
    auto service = std::make_shared<ProvisiaHelperService>();
    connection->setExportedObject(service);
    service->setTavelConnection(connection);
    connection->setInterruptionHandler([] {});
    connection->setInvalidationHandler([] {});
    connection->resume();
    return true;
}
