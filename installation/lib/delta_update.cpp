#include "installation/lib/delta_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "installation/lib/PVFileDescriptor.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVLogging.h"

namespace {

constexpr size_t kMaxPath = 1024;

using Fd = PVFd;

#define HLOG_ERROR(...) PVLog(PVLogLevelError, "hardlink_copy_hierarchy", __VA_ARGS__)
#define HLOG_DEBUG(...) PVLog(PVLogLevelDebug, "hardlink_copy_hierarchy", __VA_ARGS__)

std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

// Names of the directory's entries, sorted byte-wise.
bool sortedNames(int dirFd, std::vector<std::string>* names) {
    if (!PVReadDirectoryNames(dirFd, names)) return false;
    std::sort(names->begin(), names->end());
    return true;
}

struct Copier {
    uint64_t* usage;
    dev_t device = 0;
    std::string sourceRoot, destRoot;
    std::set<std::pair<dev_t, ino_t>> counted;

    void account(const struct stat& st) {
        if (usage && S_ISREG(st.st_mode) && counted.emplace(st.st_dev, st.st_ino).second)
            *usage += uint64_t(st.st_blocks) * 512;
    }

    // What is at the destination: its mode, 0 for nothing; -1 after logging an error.
    long long destMode(int dirFd, const std::string& name, const std::string& path) {
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return 0;
            HLOG_ERROR("Could not stat %s: %s", path.c_str(), strerror(errno));
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            HLOG_ERROR("Found symlink at destination path \"%s\"; this is not allowed.", path.c_str());
            return -1;
        }
        return st.st_mode;
    }

    bool entry(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
               const std::string& rel, bool isRoot) {
        const std::string srcPath = isRoot ? sourceRoot : join(sourceRoot, rel);
        const std::string dstPath = isRoot ? destRoot : join(destRoot, rel);
        if (dstPath.size() >= kMaxPath) {
            HLOG_ERROR("Dest path '%s' was too long", dstPath.c_str());
            return false;
        }
        struct stat st;
        // A root given as a link is followed; nothing below it is.
        if (fstatat(srcDir, srcName.c_str(), &st, isRoot ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            HLOG_ERROR("FTS in %s returned an error %d for path '%s'", "hardlink_copy_hierarchy", errno,
                       srcPath.c_str());
            return false;
        }
        if (isRoot) device = st.st_dev;
        if (S_ISDIR(st.st_mode))
            return directory(srcDir, srcName, dstDir, dstName, rel, isRoot, st, srcPath, dstPath);
        long long mode = destMode(dstDir, dstName, dstPath);
        if (mode < 0) return false;
        if (S_ISLNK(st.st_mode)) {
            if (mode != 0) {
                HLOG_ERROR("Entity with mode 0%o exists at symlink location in dest path %s", unsigned(mode),
                           dstPath.c_str());
                return false;
            }
            char target[kMaxPath];
            ssize_t n = readlinkat(srcDir, srcName.c_str(), target, sizeof target);
            if (n < 0 || size_t(n) >= sizeof target) {
                HLOG_ERROR("Can't read symlink %s: %s", srcPath.c_str(),
                           n < 0 ? strerror(errno) : "too long");
                HLOG_ERROR("Failed to copy symlink %s to %s", srcPath.c_str(), dstPath.c_str());
                return false;
            }
            target[n] = '\0';
            HLOG_DEBUG("Copying symlink %s to %s", srcPath.c_str(), dstPath.c_str());
            if (symlinkat(target, dstDir, dstName.c_str()) != 0) {
                HLOG_ERROR("Can't create symlink %s: %s", dstPath.c_str(), strerror(errno));
                HLOG_ERROR("Failed to copy symlink %s to %s", srcPath.c_str(), dstPath.c_str());
                return false;
            }
            return true;
        }
        if (mode != 0) {
            HLOG_ERROR("Entity with mode 0%o exists at file location in dest path %s", unsigned(mode),
                       dstPath.c_str());
            return false;
        }
        HLOG_DEBUG("Hardlinking %s to %s", srcPath.c_str(), dstPath.c_str());
        if (linkat(srcDir, srcName.c_str(), dstDir, dstName.c_str(), isRoot ? AT_SYMLINK_FOLLOW : 0) != 0) {
            HLOG_ERROR("link of %s to %s failed: %s", srcPath.c_str(), dstPath.c_str(), strerror(errno));
            if (int err = PVCopyEntryAt(srcDir, srcName, dstDir, dstName)) {
                HLOG_ERROR("copyfile of %s to %s failed: %s", srcPath.c_str(), dstPath.c_str(),
                           strerror(err));
                return false;
            }
        }
        account(st);
        return true;
    }

    bool directory(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
                   const std::string& rel, bool isRoot, const struct stat& st, const std::string& srcPath,
                   const std::string& dstPath) {
        Fd src(
            openat(srcDir, srcName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot ? 0 : O_NOFOLLOW)));
        if (!src) {
            HLOG_ERROR("FTS in %s returned an error %d for path '%s'", "hardlink_copy_hierarchy", errno,
                       srcPath.c_str());
            return false;
        }
        const mode_t wanted = (st.st_mode & 07777) | 0200;
        long long mode = destMode(dstDir, dstName, dstPath);
        if (mode < 0) return false;
        if (mode != 0 && !S_ISDIR(mode)) {
            if (isRoot)
                HLOG_ERROR("Entity exists at %s but it's not a directory", dstPath.c_str());
            else
                HLOG_ERROR("Non-directory entity with mode 0%o exists at directory location in dest path %s",
                           unsigned(mode), dstPath.c_str());
            return false;
        }
        if (mode == 0) {
            HLOG_DEBUG("Making directory %s", dstPath.c_str());
            if (mkdirat(dstDir, dstName.c_str(), 0700) != 0) {
                HLOG_ERROR("mkdir of '%s' failed: %s", dstPath.c_str(), strerror(errno));
                return false;
            }
        }
        Fd dst(openat(dstDir, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dst) {
            HLOG_ERROR("mkdir of '%s' failed: %s", dstPath.c_str(), strerror(errno));
            return false;
        }
        struct stat dst_st;
        if (fstat(dst.fd, &dst_st) != 0 ||
            ((dst_st.st_mode & 07777) != wanted && fchmod(dst.fd, wanted) != 0)) {
            HLOG_ERROR("Failed to make destination directory \"%s\" writable: %s", dstPath.c_str(),
                       strerror(errno));
            return false;
        }
        if (st.st_dev == device) {
            std::vector<std::string> names;
            if (!sortedNames(src.fd, &names)) {
                HLOG_ERROR("FTS in %s returned an error %d for path '%s'", "hardlink_copy_hierarchy", errno,
                           srcPath.c_str());
                return false;
            }
            for (const std::string& n : names)
                if (!entry(src.fd, n, dst.fd, n, join(rel, n), false)) return false;
        }
        if ((st.st_mode & 07777) != wanted) {
            HLOG_DEBUG("Setting final perms of %s to 0%o", dstPath.c_str(), unsigned(st.st_mode & 07777));
            if (fchmod(dst.fd, st.st_mode & 07777) != 0) {
                HLOG_ERROR("chmod of '%s' failed: %s", dstPath.c_str(), strerror(errno));
                return false;
            }
        }
        return true;
    }
};

std::pair<std::string, std::string> splitPath(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {".", p};
    return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

}  // namespace

namespace {
bool copyRoot(int srcDir, const std::string& srcName, const std::string& srcPath, int dstDir,
              const std::string& dstName, const std::string& dstPath, uint64_t* diskUsage) {
    Copier c{diskUsage, 0, srcPath, dstPath, {}};
    return c.entry(srcDir, srcName, dstDir, dstName, "", true);
}
}  // namespace

bool hardlink_copy_hierarchy_at(int sourceDirFd, const std::string& sourceName, int destinationDirFd,
                                const std::string& destinationName, uint64_t* diskUsage) {
    return copyRoot(sourceDirFd, sourceName, sourceName, destinationDirFd, destinationName, destinationName,
                    diskUsage);
}

bool hardlink_copy_hierarchy(const char* source, const char* destination, const char* manifestPath,
                             const char*, const char*, const char*, const platform::Value*,
                             uint64_t* diskUsage) {
    if (!source || !destination) return false;
    if (manifestPath) {
        HLOG_ERROR("Failed to open manifest %s", manifestPath);
        return false;
    }
    if (strlen(destination) >= kMaxPath) {
        HLOG_ERROR("Destination path was too long");
        return false;
    }
    auto [srcParent, srcName] = splitPath(source);
    auto [dstParent, dstName] = splitPath(destination);
    char real[PATH_MAX];
    if (!realpath(dstParent.c_str(), real) || dstParent != real) {
        HLOG_ERROR("Failed to realpath parent of %s", destination);
        return false;
    }
    Fd srcDir(open(srcParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd dstDir(open(dstParent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!srcDir || !dstDir) {
        HLOG_ERROR("fts_open of %s failed: %s", source, strerror(errno));
        return false;
    }
    return copyRoot(srcDir.fd, srcName, source, dstDir.fd, dstName, destination, diskUsage);
}
