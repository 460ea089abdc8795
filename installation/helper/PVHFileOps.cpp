/*
 * Opens and lists directories, moves single entries and copies regular files without following a
 * symbolic link at the last step of a path. The directory helpers report failure through errno
 * alone, while the move and the copy fill a platform::Error by way of fail(). A move tries a
 * rename first and falls back to copy and remove only across devices, so callers see one result
 * for both.
 */
#include "installation/helper/PVHFileOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"

namespace {

// Takes err by value and sets errno last, since building the error may change it. Returns false so
// that a caller can return the result directly.
bool fail(platform::Error* error, int err, const std::string& path, const char* what) {
    if (error) {
        platform::Value::Dictionary info = PVUserInfoWithPath(path);
        *error = PVCreateError(PVPosixErrorDomain, err, nullptr, &info, "%s %s: %s", what, path.c_str(),
                               strerror(err));
    }
    errno = err;
    return false;
}

}  // namespace

PVFd PVHOpenDirectoryAt(int dirFd, const std::string& name) {
    // A link at the last step fails with ENOTDIR or ELOOP, so callers that want to tell "not a
    // directory" from other failures have to test both.
    return PVFd(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

PVFd PVHOpenDirectory(const std::string& path) {
    return PVHOpenDirectoryAt(AT_FDCWD, path);
}

bool PVHListDirectory(int dirFd, bool skipLinks, std::vector<std::string>* names) {
    std::vector<std::string> all;
    if (!PVReadDirectoryNames(dirFd, &all)) return false;
    std::sort(all.begin(), all.end());
    // Cleared only once the read has worked, so on failure the caller's vector keeps its contents.
    names->clear();
    for (std::string& name : all) {
        struct stat st;
        // An entry that cannot be examined is kept in the list; whoever uses the name later has to
        // cope with its being gone.
        if (skipLinks && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            continue;
        names->push_back(std::move(name));
    }
    return true;
}

PVHMoveResult PVHMoveEntryAt(int srcDir, const std::string& name, const std::string& srcDisplay, int dstDir,
                             const std::string& dstName, const std::string& dstDisplay,
                             bool replaceDestination, platform::Error* error) {
    struct stat st;
    if (fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return PVHMoveResult::SourceMissing;
        fail(error, errno, srcDisplay, "Could not stat");
        return PVHMoveResult::Failed;
    }
    if (S_ISLNK(st.st_mode)) return PVHMoveResult::SourceIsLink;
    PVFileManager& fm = PVFileManager::defaultManager();
    if (replaceDestination) fm.removeItemAt(dstDir, dstName, dstDisplay, nullptr);
    // Even without replaceDestination a rename replaces an existing file; a non-empty directory at
    // the destination makes it fail.
    if (renameat(srcDir, name.c_str(), dstDir, dstName.c_str()) == 0) return PVHMoveResult::Moved;
    int err = errno;
    if (err != EXDEV) {
        fail(error, err, srcDisplay, "Could not move");
        return PVHMoveResult::Failed;
    }
    if (int copyErr = PVCopyEntryAt(srcDir, name, dstDir, dstName)) {
        // Drops a partial copy; the source has not been touched yet and still holds everything.
        fm.removeItemAt(dstDir, dstName, dstDisplay, nullptr);
        fail(error, copyErr, srcDisplay, "Could not copy");
        return PVHMoveResult::Failed;
    }
    if (!fm.removeItemAt(srcDir, name, srcDisplay, error)) return PVHMoveResult::Failed;
    return PVHMoveResult::Moved;
}

bool PVHCopyFileNoFollow(const std::string& src, const std::string& dst, bool failIfMissing,
                         platform::Error* error) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the S_ISREG test then
    // refuses it.
    PVFd in(open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!in) {
        int err = errno;
        if (err == ENOENT && !failIfMissing) return true;
        if (err == ELOOP) return fail(error, EPERM, src, "Not copying the symbolic link");
        return fail(error, err, src, "Could not open");
    }
    struct stat st;
    if (fstat(in.fd, &st) != 0) return fail(error, errno, src, "Could not stat");
    if (!S_ISREG(st.st_mode)) return fail(error, EPERM, src, "Not copying what is not a regular file:");
    // O_EXCL makes an existing destination an error, so the unlink calls below only concern a file
    // this call created. The mask drops the set-id and sticky bits: 04755 becomes 0755, before the
    // umask.
    PVFd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (!out) return fail(error, errno, dst, "Could not create");
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            unlink(dst.c_str());
            return fail(error, err, src, "Could not read");
        }
        if (n == 0) break;
        // A write may take fewer bytes than asked: with n = 65536 and a first write of 40000, the
        // next starts at offset 40000 for 25536 bytes.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out.fd, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                int err = errno;
                unlink(dst.c_str());
                return fail(error, err, dst, "Could not write");
            }
            done += w;
        }
    }
    return true;
}
