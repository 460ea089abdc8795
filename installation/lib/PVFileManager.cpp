/*
 * Carries out file system work for an installer on Linux: it removes, copies, moves, lists and
 * measures trees, keeps small records in extended attributes, resolves suspect paths and brings a
 * tree to one owner and standard modes. The removing, copying and ownership methods split a path
 * into parent directory and name, open the parent, and pass both to recursive helpers that go from
 * descriptor to descriptor. Those helpers report failure as an errno value, through errno itself
 * or in a filled error, and the public methods attach the path and a message. Errno has to be
 * taken before a close, a log or an allocation can change it, which is why it is so often copied
 * into a local first. Beyond the tree itself, the state of a walk lives in a small struct made for
 * that one call.
 */
#include "installation/lib/PVFileManager.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileDescriptor.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"

// Linux keeps the names of unprivileged extended attributes in the "user." namespace.
const char* const PVFileManager::kPlaceholderAttribute = "user.com.zelko.provisd.placeholder";
// Holds the eight raw bytes of a uint64_t in the machine's byte order; installTypeForBundle
// rejects a value of another size.
const char* const PVFileManager::kInstallTypeAttribute = "user.com.zelko.provisd.installType";
// Holds the bytes of the ID without a terminating null, so the size of the attribute is the length
// of the ID.
const char* const PVFileManager::kUniqueInstallIDAttribute = "user.com.zelko.provisd.uniqueInstallID";
// Linux has no per-file data-protection classes; the class is kept beside the file's data.
const char* const PVFileManager::kProtectionClassAttribute = "user.com.zelko.data-protection-class";

namespace {

// Both the class reported for an item without a recorded one and the class the ownership walk
// writes, so the two must stay the same number.
constexpr int kStandardProtectionClass = 4;
// Buffers for link text are one byte larger, to leave room for a terminating null. readlink cuts
// longer text without reporting an error, so linkStaysInside takes a result that fills all 1024
// bytes as too long.
constexpr size_t kMaxLinkContent = 1024;

// A POSIX-domain error (not logged) carrying the failing call's error number and the path.
platform::Error posixError(const char* function, int line, int err, const std::string& path,
                           const char* format, ...) __attribute__((format(printf, 5, 6)));
// The error number arrives by value, so building the user info and the message in here cannot
// change the code that ends up in the error.
platform::Error posixError(const char* function, int line, int err, const std::string& path,
                           const char* format, ...) {
    va_list args;
    va_start(args, format);
    platform::Value::Dictionary info = PVUserInfoWithPath(path);
    platform::Error e = _CreateErrorV(function, line, PVPosixErrorDomain, err, nullptr, &info, format, args);
    va_end(args);
    return e;
}
// A macro, because __func__ and __LINE__ must expand where the call failed; inside the function
// they would name posixError itself.
#define POSIX_ERROR(err, path, ...) posixError(__func__, __LINE__, err, path, __VA_ARGS__)

// Returns false so that a failing method can store its error and leave in one statement. A caller
// that passes null loses the error but still gets the false.
bool setError(platform::Error* out, platform::Error e) {
    if (out) *out = std::move(e);
    return false;
}

using Fd = PVFd;

// Splits a path into the directory that holds its last component and that component.
std::pair<std::string, std::string> splitParent(const std::string& path) {
    // Trailing slashes go first, so "/a/b//" gives {"/a", "b"}. The root keeps its single slash
    // and gives {"/", ""}, and a bare "b" gives {".", "b"}. Callers must expect the empty name.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {".", p};
    if (slash == 0) return {"/", p.substr(1)};
    return {p.substr(0, slash), p.substr(slash + 1)};
}

// Avoids a doubled slash, so "/" and "a" give "/a". An empty directory gives the bare name, which
// lets callers build up a relative path from nothing.
std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace

bool PVReadDirectoryNames(int dirFd, std::vector<std::string>* names) {
    // closedir also closes the descriptor the stream was made from, so the stream gets a duplicate
    // and the caller can go on using dirFd for openat and unlinkat.
    int dup = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    DIR* d = fdopendir(dup);
    // fdopendir takes over the descriptor only when it succeeds; on failure the duplicate is still
    // ours to close.
    if (!d) {
        close(dup);
        return false;
    }
    // The duplicate shares the offset with dirFd: start from the top even when the directory
    // was read through it before.
    rewinddir(d);
    // readdir returns null both at the end and on failure, and errno alone tells the two apart. It
    // has to be zero before the call, and again after emplace_back, whose allocation may leave a
    // value behind.
    errno = 0;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names->emplace_back(e->d_name);
        errno = 0;
    }
    // closedir may overwrite errno, which callers read after a false result, so the value from the
    // reading is saved and put back.
    int err = errno;
    closedir(d);
    errno = err;
    return err == 0;
}

namespace {

// Names of a directory's entries, read before anything is changed in it.
bool readNames(int dirFd, std::vector<std::string>* names) { return PVReadDirectoryNames(dirFd, names); }

// ---- recursive removal -------------------------------------------------------------------

struct RemoveState {
    // Zero means nothing has been reported. The walk goes on after an error, and this keeps the
    // first one for the final result while later ones go only to the log.
    int firstError = 0;
    void report(const std::string& path, int err) {
        // An entry that is already gone is the wanted outcome, so it is not logged as an error.
        if (err != ENOENT)
            PVLog(PVLogLevelError, "removeItemAtURL", "removefile hit error for %s : %s", path.c_str(),
                  strerror(err));
        if (firstError == 0) firstError = err;
    }
};

// Removes `name` in `dirFd` and everything below it; never follows a symbolic link, because
// every step opens relative to a directory already opened with O_NOFOLLOW. Returns the error of
// removing `name` itself (0 on success); errors below it go to the state and the walk goes on.
int removeEntry(int dirFd, const std::string& name, const std::string& display, RemoveState& state) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
        // If the name was turned into a link after the stat above, this open fails instead of
        // entering the link's target.
        Fd fd(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return errno;
        std::vector<std::string> names;
        if (!readNames(fd.fd, &names)) state.report(display, errno);
        // Works on the collected list, because it is unspecified whether readdir still returns
        // entries that are added or removed while a directory is being read.
        for (const std::string& child : names) {
            std::string childPath = joinPath(display, child);
            int err = removeEntry(fd.fd, child, childPath, state);
            if (err != 0) state.report(childPath, err);
        }
        // A child that could not be removed makes this fail with ENOTEMPTY, and so does each
        // directory above it in turn. The cause itself is kept in the state.
        if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return errno;
        return 0;
    }
    if (unlinkat(dirFd, name.c_str(), 0) != 0) return errno;
    return 0;
}

// ---- tree copy ---------------------------------------------------------------------------

// Copies the extended attributes (other than ACLs, copied by copyACLs) of one open file.
int copyXattrs(int src, int dst) {
    // Size 0 asks for the length of the list without reading it. A file system without extended
    // attributes answers ENOTSUP, which counts as nothing to copy.
    ssize_t size = flistxattr(src, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? 0 : errno;
    if (size == 0) return 0;
    std::vector<char> names(size_t(size) + 1);
    size = flistxattr(src, names.data(), names.size());
    if (size < 0) return errno;
    std::vector<char> value;
    // The list is a run of names, each ended by a null. For "user.a" and "user.b" it is 14 bytes
    // long, and the index goes 0, 7, 14 and stops.
    for (ssize_t at = 0; at < size; at += ssize_t(strlen(names.data() + at)) + 1) {
        const char* name = names.data() + at;
        // The 17 characters match both the access and the default ACL attribute; copyACLs
        // transfers these through libacl.
        if (strncmp(name, "system.posix_acl_", 17) == 0) continue;
        ssize_t vsize = fgetxattr(src, name, nullptr, 0);
        if (vsize < 0) {
            // The attribute was removed after the list was read, so there is nothing left to copy
            // under this name.
            if (errno == ENODATA) continue;
            return errno;
        }
        value.resize(size_t(vsize));
        // A value that grew since its size was asked for gives ERANGE here and ends the copy, so a
        // cut-off value is never stored. One that shrank is written with the length now returned.
        vsize = fgetxattr(src, name, value.data(), value.size());
        if (vsize < 0) return errno;
        if (fsetxattr(dst, name, value.data(), size_t(vsize), 0) != 0) {
            // "trusted." and "security." names need privileges the caller may not have.
            if ((errno == EPERM || errno == ENOTSUP) && strncmp(name, "user.", 5) != 0) continue;
            return errno;
        }
    }
    return 0;
}

// Names an open descriptor by path, for calls that take only a path or that refuse an O_PATH
// descriptor. The entry leads to the open file itself, even after its name was changed, and it
// needs /proc to be mounted.
std::string fdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

int copyACLs(int src, int dst, bool isDir) {
    acl_t access = acl_get_fd(src);
    // A file system without ACL support has none to copy, so that case is a success.
    if (access == nullptr) return errno == ENOTSUP ? 0 : errno;
    int rc = 0;
    // A minimal access ACL is only the mode, which is copied anyway.
    if (acl_equiv_mode(access, nullptr) != 0 && acl_set_fd(dst, access) != 0) rc = errno;
    acl_free(access);
    // Default ACLs, the ones handed down to new entries, exist only on directories, so a file is
    // finished here.
    if (rc != 0 || !isDir) return rc;
    // The descriptor calls of libacl used above reach only the access ACL, so the default one is
    // read and written through the descriptor's path in /proc.
    acl_t def = acl_get_file(fdPath(src).c_str(), ACL_TYPE_DEFAULT);
    if (def == nullptr) return errno == ENOTSUP ? 0 : errno;
    // A directory without a default ACL gives an empty list rather than null, and then nothing is
    // written.
    if (acl_entries(def) > 0 && acl_set_file(fdPath(dst).c_str(), ACL_TYPE_DEFAULT, def) != 0) rc = errno;
    acl_free(def);
    return rc;
}

// Owner, mode and times, in that order (a change of owner clears set-id bits).
int copyStat(int dst, const struct stat& st) {
    // A process without the privilege cannot give files away. The copy then keeps the owner it was
    // created with, and the rest of the metadata is still applied.
    if (fchown(dst, st.st_uid, st.st_gid) != 0 && errno != EPERM) return errno;
    if (fchmod(dst, st.st_mode & 07777) != 0) return errno;
    // The times come from the stat taken before the copy, so the reading done by the copy does not
    // show in them. Callers run this after all data and children are written, since those writes
    // would move the modification time again.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(dst, times) != 0) return errno;
    return 0;
}

int copyData(int src, int dst, off_t size) {
    // Where the file system can share blocks, this clones the whole file in one step. Any failure
    // simply leads on to copying the bytes.
    if (ioctl(dst, FICLONE, src) == 0) return 0;
    off_t left = size;
    bool useRange = true;
    // Tests for more than zero because a read may bring more than what was left when the file has
    // grown: with 10 bytes left and 100 read, the count becomes -90 and the loop ends.
    while (left > 0) {
        ssize_t n;
        if (useRange) {
            // With null offsets the call uses and advances the positions of both descriptors, so
            // the read and write way can take over exactly where the last range ended. One call
            // asks for at most 1 GiB.
            n = copy_file_range(src, nullptr, dst, nullptr, size_t(std::min<off_t>(left, 1 << 30)), 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                // These errors mean that the kernel or this pair of files does not support the
                // call. Nothing was copied by the failed call, so the same remainder is tried
                // again with read and write.
                useRange = false;
                continue;
            }
        } else {
            char buf[64 * 1024];
            n = read(src, buf, sizeof buf);
            if (n > 0) {
                // write may take fewer bytes than it was given, so the rest of the buffer is
                // offered again from where it stopped. An interrupted call wrote nothing and is
                // repeated.
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = write(dst, buf + done, size_t(n - done));
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        return errno;
                    }
                    done += w;
                }
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;  // the file shrank while being copied
        left -= n;
    }
    return 0;
}

// Copies `srcName` in `srcDir` to `dstName` in `dstDir`, recursively, links as links.
int copyEntry(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName) {
    // Returns 0 or an errno value. The first failure ends the copy and leaves what was already
    // written in place; removal, by contrast, goes on past errors below its root.
    struct stat st;
    if (fstatat(srcDir, srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    struct stat dstSt;
    bool dstExists = fstatat(dstDir, dstName.c_str(), &dstSt, AT_SYMLINK_NOFOLLOW) == 0;
    // Something other than a directory is unlinked first, so that the copy does not write through
    // an old link or into a file that has other names. An existing directory stays and is merged
    // into; if the source is not a directory, creating the entry below then fails with EEXIST.
    if (dstExists && !S_ISDIR(dstSt.st_mode) && unlinkat(dstDir, dstName.c_str(), 0) != 0) return errno;

    if (S_ISLNK(st.st_mode)) {
        // The stat size of a link is the length of its text, but some file systems, such as proc,
        // report 0; then PATH_MAX bytes are provided. The extra byte holds the null that
        // readlinkat does not write.
        std::vector<char> target(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = readlinkat(srcDir, srcName.c_str(), target.data(), target.size() - 1);
        if (n < 0) return errno;
        target[size_t(n)] = '\0';
        if (symlinkat(target.data(), dstDir, dstName.c_str()) != 0) return errno;
        // Changes the link itself, not its target. Links get no chmod, as Linux keeps no mode of
        // their own for them.
        if (fchownat(dstDir, dstName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno != EPERM)
            return errno;
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (utimensat(dstDir, dstName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        Fd src(openat(srcDir, srcName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!src) return errno;
        // The directory stays private and writable while it is being filled, and copyStat gives it
        // the real mode at the end. A source with mode 0555 could otherwise not be filled by an
        // ordinary user.
        if (!dstExists && mkdirat(dstDir, dstName.c_str(), 0700) != 0) return errno;
        Fd dst(openat(dstDir, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dst) return errno;
        std::vector<std::string> names;
        if (!readNames(src.fd, &names)) return errno;
        for (const std::string& n : names) {
            if (int err = copyEntry(src.fd, n, dst.fd, n)) return err;
        }
        // Attributes, ACLs and times follow the children, because creating entries in the
        // directory would change its modification time.
        if (int err = copyXattrs(src.fd, dst.fd)) return err;
        if (int err = copyACLs(src.fd, dst.fd, true)) return err;
        return copyStat(dst.fd, st);
    }
    if (S_ISREG(st.st_mode)) {
        Fd src(openat(srcDir, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!src) return errno;
        // O_EXCL demands that the name is free, which the unlink above has seen to, and so fails
        // if something appeared there since. Mode 0600 keeps the contents private until copyStat
        // runs.
        Fd dst(openat(dstDir, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!dst) return errno;
        if (int err = copyData(src.fd, dst.fd, st.st_size)) return err;
        if (int err = copyXattrs(src.fd, dst.fd)) return err;
        if (int err = copyACLs(src.fd, dst.fd, false)) return err;
        // With an extended ACL the group bits of the mode are the ACL's mask. Writing the source's
        // mode after its ACL therefore leaves the mask as copied.
        return copyStat(dst.fd, st);
    }
    // FIFOs, sockets and device nodes are re-created as nodes.
    if (mknodat(dstDir, dstName.c_str(), st.st_mode, st.st_rdev) != 0) return errno;
    if (fchownat(dstDir, dstName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM)
        return errno;
    // mknodat applies the process's umask, so the mode has to be set once more in full.
    if (fchmodat(dstDir, dstName.c_str(), st.st_mode & 07777, 0) != 0) return errno;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (utimensat(dstDir, dstName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return 0;
}

// Links in the parent paths are followed, while the last component is treated as it is, so a
// source that is a link gets copied as a link. A source of "/" has an empty name and fails with
// ENOENT.
int copyTree(const std::string& src, const std::string& dst) {
    auto [srcParent, srcName] = splitParent(src);
    auto [dstParent, dstName] = splitParent(dst);
    Fd srcDir(open(srcParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!srcDir) return errno;
    Fd dstDir(open(dstParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dstDir) return errno;
    return copyEntry(srcDir.fd, srcName, dstDir.fd, dstName);
}

// ---- path components ---------------------------------------------------------------------

// Components the way the platform splits paths: a leading "/" is a component of its own.
std::vector<std::string> pathComponents(const std::string& path) {
    // "/a//b/" gives {"/", "a", "b"}: empty components between or after slashes are dropped. "."
    // and ".." are kept, so callers that care about them must look for them.
    std::vector<std::string> out;
    if (path.empty()) return out;
    if (path[0] == '/') out.emplace_back("/");
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Rebuilds a path from the first count components, the reverse of pathComponents: {"/", "a", "b"}
// with count 2 gives "/a". A count beyond the end is the same as all of them.
std::string joinComponents(const std::vector<std::string>& c, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < c.size(); ++i) {
        if (c[i] == "/") {
            // (clear + push_back: g++ 12 at -O3 warns falsely on assigning the literal)
            out.clear();
            out.push_back('/');
            continue;
        }
        if (!out.empty() && out.back() != '/') out += '/';
        out += c[i];
    }
    return out;
}

// Cuts 8 characters and keeps the slash after them, so "/private/var/x" becomes "/var/x".
// "/private" alone and "/privateer/x" do not match the prefix and stay as they are.
std::string stripPrivate(const std::string& path) {
    if (path.rfind("/private/", 0) == 0) return path.substr(8);
    return path;
}

// Compares whole components, so a name such as "a..b" is accepted.
bool hasDotDot(const std::string& path) {
    for (const std::string& c : pathComponents(path))
        if (c == "..") return true;
    return false;
}

std::string describePaths(const std::vector<std::string>& c) {
    std::string out = "(";
    for (size_t i = 0; i < c.size(); ++i) out += (i ? ", " : "") + c[i];
    return out + ")";
}

// For the "IfExists" forms: true when the source is absent, false when it is there, nothing
// (with the error) when it cannot be examined.
std::optional<bool> sourceIsMissing(const std::string& src, platform::Error* error) {
    // lstat looks at the link itself, so a link whose target is gone still counts as present. Only
    // ENOENT means missing; a path that runs through a plain file, for instance, is an error.
    struct stat st;
    if (lstat(src.c_str(), &st) == 0) return false;
    int err = errno;
    if (err == ENOENT) return true;
    setError(error, POSIX_ERROR(err, src, "stat of %s failed: %s", src.c_str(), strerror(err)));
    return std::nullopt;
}

}  // namespace

// The object is created once, on first use, and deliberately has no deletion, so it can still be
// used by code that runs while static objects are being destroyed.
PVFileManager& PVFileManager::defaultManager() {
    static PVFileManager* const manager = new PVFileManager();
    return *manager;
}

bool PVFileManager::removeItemAtURL(const platform::URL& url, platform::Error* error) {
    if (!PVIsFileURL(url))
        return setError(error, POSIX_ERROR(EFAULT, "", "nil url passed to -removeItemAtURL:error:"));
    const std::string path = PVPathOfURL(url);
    auto [parent, name] = splitParent(path);
    RemoveState state;
    int err;
    // Only the parent path is resolved through links; the item itself is removed by name inside
    // it. An empty name, "." and ".." are refused with EINVAL, as they do not name an entry that
    // could be unlinked from the parent.
    Fd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        err = errno;
    else if (name.empty() || name == "." || name == "..")
        err = EINVAL;
    else
        err = removeEntry(dir.fd, name, path, state);
    // An item that is not there, or whose parent directory is not there, counts as removed.
    if (err != 0 && err != ENOENT)
        return setError(error,
                        POSIX_ERROR(err, path, "removefile of %s failed: %s", path.c_str(), strerror(err)));
    // Reached when the item itself is gone although something below it reported an error, for
    // example a directory whose listing could not be read to its end.
    if (state.firstError != 0 && state.firstError != ENOENT)
        return setError(error, POSIX_ERROR(state.firstError, path, "removefile of %s failed: %s",
                                           path.c_str(), strerror(state.firstError)));
    return true;
}

bool PVFileManager::createDirectoryAtURL(const platform::URL& url, bool intermediates, mode_t mode,
                                         int protectionClass, platform::Error* error) {
    const std::string path = PVPathOfURL(url);
    if (intermediates) {
        std::vector<std::string> c = pathComponents(path);
        // Makes each prefix in turn: "/a/b" gives "/", which is skipped, then "/a" and "/a/b". An
        // existing directory keeps its mode, while each one created gets the given mode less the
        // umask. A plain file in the middle of the path shows up at the next step as ENOTDIR.
        for (size_t i = 1; i <= c.size(); ++i) {
            std::string prefix = joinComponents(c, i);
            if (prefix == "/") continue;
            if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
                int err = errno;
                return setError(
                    error, POSIX_ERROR(err, path, "mkpath_np of %s failed: %s", path.c_str(), strerror(err)));
            }
        }
    } else if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        int err = errno;
        return setError(error, POSIX_ERROR(err, path, "mkdir of %s failed: %s", path.c_str(), strerror(err)));
    }
    // -1 asks for no protection class to be recorded, and then the directory need not be opened.
    if (protectionClass == -1) return true;
    Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        return setError(error,
                        POSIX_ERROR(err, path, "opendir of %s failed: %s", path.c_str(), strerror(err)));
    }
    // Stored as exactly four bytes, because readClass refuses a value of another size.
    int32_t cls = protectionClass;
    if (fsetxattr(fd.fd, kProtectionClassAttribute, &cls, sizeof cls, 0) != 0) {
        int err = errno;
        return setError(error, POSIX_ERROR(err, path, "Failed to setclass(%d) on directory %s: %s",
                                           protectionClass, path.c_str(), strerror(err)));
    }
    return true;
}

bool PVFileManager::_copyItemAtURL(const platform::URL& srcURL, const platform::URL& dstURL,
                                   bool failIfSrcMissing, platform::Error* error) {
    const std::string src = PVPathOfURL(srcURL), dst = PVPathOfURL(dstURL);
    if (!failIfSrcMissing) {
        std::optional<bool> missing = sourceIsMissing(src, error);
        if (!missing) return false;
        if (*missing) return true;  // nothing to do
    }
    // stat follows links, so a link to a directory is refused as a destination too. Without this
    // check copyEntry would merge a source directory into the existing one. A plain file at the
    // destination is replaced.
    struct stat st;
    if (stat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return setError(error,
                        POSIX_ERROR(EEXIST, dst, "destination %s exists and is a directory", dst.c_str()));
    if (int err = copyTree(src, dst))
        return setError(error, POSIX_ERROR(err, src, "copyfile of %s to %s failed: %s", src.c_str(),
                                           dst.c_str(), strerror(err)));
    return true;
}

bool PVFileManager::_moveItemAtURL(const platform::URL& srcURL, const platform::URL& dstURL,
                                   bool failIfSrcMissing, platform::Error* error) {
    const std::string src = PVPathOfURL(srcURL), dst = PVPathOfURL(dstURL);
    if (!failIfSrcMissing) {
        std::optional<bool> missing = sourceIsMissing(src, error);
        if (!missing) return false;
        if (*missing) return true;  // nothing to do
    }
    // Within one file system a rename puts the item in place in a single step and replaces an
    // existing file at the destination.
    if (rename(src.c_str(), dst.c_str()) == 0) return true;
    int err = errno;
    // EXDEV means that the destination lies on another file system, EROFS that the file system is
    // read-only. A copy can still bring the item across, for instance out of a read-only source.
    if (err == EXDEV || err == EROFS) {
        platform::Error copyError;
        bool copied = _copyItemAtURL(srcURL, dstURL, true, &copyError);
        // Backups and the placeholders of built-in apps must stay where they are.
        bool protectedSource = src.find("/Library/ApplicationBackups") != std::string::npos ||
                               src.find("/System/Library/AppPlaceholders") != std::string::npos;
        // The source goes only after a complete copy. With EROFS it could not be deleted anyway,
        // so it is left there. A failed removal is only logged, because the destination is already
        // complete and the move counts as done.
        if (copied && err == EXDEV && !protectedSource) {
            platform::Error removeError;
            if (!removeItemAtURL(srcURL, &removeError))
                PVLOG_ERROR("Failed to remove move source after copy at %s : %s", src.c_str(),
                            PVErrorDescription(removeError).c_str());
        }
        if (!copied) return setError(error, std::move(copyError));
        return true;
    }
    return setError(error, POSIX_ERROR(err, src, "rename of %s to %s failed: %s", src.c_str(), dst.c_str(),
                                       strerror(err)));
}

std::optional<platform::URL> PVFileManager::createTemporaryDirectoryInDirectoryURL(
    const platform::URL& directory, platform::Error* error) {
    std::string templ = joinPath(PVPathOfURL(directory), "temp.XXXXXX");
    // mkdtemp overwrites the six X characters in the buffer it is given, so it needs a writable
    // copy with its own terminating null. The directory is created with mode 0700.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        int err = errno;
        platform::Error underlying =
            _CreateError(__func__, __LINE__, PVPosixErrorDomain, err, nullptr, nullptr, nullptr);
        platform::Value::Dictionary info = PVUserInfoWithPath(templ);
        setError(error, _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 4, &underlying, &info,
                                           "Failed to create temp dir at path %s", templ.c_str()));
        return std::nullopt;
    }
    return PVFileURL(buf.data(), true);
}

bool PVFileManager::_traverseDirectory(const platform::URL& root, platform::Error* error,
                                       const TraverseBlock& block) {
    const std::string path = PVPathOfURL(root);
    std::vector<char> rootPath(path.begin(), path.end());
    rootPath.push_back('\0');
    char* paths[] = {rootPath.data(), nullptr};
    // Links are reported and not followed, mount points are not entered, and the working directory
    // stays untouched. That directory belongs to the whole process, so changing it would disturb
    // relative paths in other threads.
    FTS* fts = fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR | FTS_XDEV, nullptr);
    if (!fts) {
        int err = errno;
        return setError(error, POSIX_ERROR(err, path, "fts_open failed for %s with error %s", path.c_str(),
                                           strerror(err)));
    }
    bool ok = true;
    std::optional<platform::Error> failure;
    for (;;) {
        // fts_read returns null at the end as well as on failure, so errno is cleared first to
        // tell them apart.
        errno = 0;
        FTSENT* e = fts_read(fts);
        if (e == nullptr) {
            // The end of the walk, or (with errno) a failure of the walk itself.
            if (errno != 0) {
                failure = POSIX_ERROR(errno, path, "Error for path %s: %s", path.c_str(), strerror(errno));
                ok = false;
            }
            break;
        }
        TreeEntry entry;
        entry.path = e->fts_path;
        entry.level = int(e->fts_level);
        switch (e->fts_info) {
            case FTS_DNR:
            case FTS_ERR:
            case FTS_NS:
                // An unreadable directory or an entry that cannot be examined ends the whole walk;
                // the block is not called for it. The number comes from the entry, not from errno.
                failure = POSIX_ERROR(e->fts_errno, entry.path, "Error for path %s: %s", path.c_str(),
                                      strerror(e->fts_errno));
                ok = false;
                break;
            case FTS_D:
                entry.info = TreeEntry::Info::Directory;
                break;
            // A directory comes twice, before its contents and after them, so a block can hold
            // back work such as removal until the second visit.
            case FTS_DP:
                entry.info = TreeEntry::Info::DirectoryPost;
                break;
            case FTS_F:
                entry.info = TreeEntry::Info::File;
                break;
            case FTS_SL:
            // With a physical walk a link is reported whether or not its target exists, so both
            // codes mean the same here.
            case FTS_SLNONE:
                entry.info = TreeEntry::Info::Symlink;
                break;
            default:
                entry.info = TreeEntry::Info::Other;
                break;
        }
        // The breaks above leave only the switch; this one leaves the loop.
        if (!ok) break;
        if (e->fts_statp) entry.st = *e->fts_statp;
        // A block that returns false stops the walk, and its error becomes the result of the
        // traversal.
        platform::Error blockError;
        if (!block(entry, &blockError)) {
            failure = std::move(blockError);
            ok = false;
            break;
        }
    }
    // Runs on each way out of the loop, so the walk's memory is released after a failure as well.
    // A failure to close does not replace an earlier, more telling error.
    if (fts_close(fts) != 0) {
        int err = errno;
        if (!failure)
            failure =
                POSIX_ERROR(err, path, "fts_close failed for %s with error %s", path.c_str(), strerror(err));
        ok = false;
    }
    if (!ok && failure) setError(error, std::move(*failure));
    return ok;
}

std::optional<std::vector<platform::URL>> PVFileManager::urlsForItemsInDirectoryAtURL(
    const platform::URL& directory, bool ignoringSymlinks, platform::Error* error) {
    const std::string path = PVPathOfURL(directory);
    auto fail = [&](int err) -> std::optional<std::vector<platform::URL>> {
        setError(error,
                 POSIX_ERROR(err, path, "_IterateDirectory for %s returned %s", path.c_str(), strerror(err)));
        return std::nullopt;
    };
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Linux reports a final symbolic link as ENOTDIR here; it must stay ELOOP, so that callers
        // tell a linked directory (suspect) from a plain file in its place.
        int err = errno;
        struct stat st;
        if (err == ENOTDIR && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
        return fail(err);
    }
    // From here the stream owns the descriptor. fd stays valid for the fstatat below until
    // closedir, and must not be closed separately.
    DIR* d = fdopendir(fd);
    if (!d) {
        int err = errno;
        close(fd);
        return fail(err);
    }
    std::vector<platform::URL> out;
    errno = 0;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
            errno = 0;
            continue;
        }
        unsigned char type = e->d_type;
        // Some file systems do not fill in the entry type, so it is looked up. Anything that is
        // neither a directory nor a link is treated as a file, and if the lookup fails the entry
        // is still listed, as a non-directory.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        if (ignoringSymlinks && type == DT_LNK) {
            PVLOG_DEBUG("Ignoring symlink at %s/%s", path.c_str(), e->d_name);
            errno = 0;
            continue;
        }
        // A link that leads to a directory is marked as a non-directory, because the type is that
        // of the entry itself.
        out.push_back(PVFileURL(joinPath(path, e->d_name), type == DT_DIR));
        errno = 0;
    }
    // Kept before closedir can change it. A directory that was read only in part gives an error
    // and no list.
    int err = errno;
    closedir(d);
    if (err != 0) return fail(err);
    return out;
}

bool PVFileManager::createSymbolicLinkAtURL(const platform::URL& link, const platform::URL& destination,
                                            platform::Error* error) {
    // The target is written into the link as text and need not exist. An item already present at
    // the link's own path makes the call fail with EEXIST.
    const std::string l = PVPathOfURL(link), target = PVPathOfURL(destination);
    if (symlink(target.c_str(), l.c_str()) != 0) {
        int err = errno;
        return setError(error, POSIX_ERROR(err, l, "Could not create symlink containing %s at %s: %s",
                                           target.c_str(), l.c_str(), strerror(err)));
    }
    return true;
}

std::optional<platform::URL> PVFileManager::destinationOfSymbolicLinkAtURL(const platform::URL& link,
                                                                           platform::Error* error) {
    const std::string l = PVPathOfURL(link);
    char buf[kMaxLinkContent + 1];
    // readlink does not write a terminating null, so the string is built from the returned length.
    // The text is used as it stands: a relative target is not joined to the directory of the link.
    ssize_t n = readlink(l.c_str(), buf, kMaxLinkContent);
    if (n < 0) {
        int err = errno;
        setError(error, POSIX_ERROR(err, l, "Could not readlink %s : %s", l.c_str(), strerror(err)));
        return std::nullopt;
    }
    return PVFileURL(std::string(buf, size_t(n)), false);
}

bool PVFileManager::itemExistsAtURL(const platform::URL& url, platform::Error* error) {
    const std::string path = PVPathOfURL(url);
    struct stat st;
    // Looks at the item itself, so a link whose target is missing exists.
    if (lstat(path.c_str(), &st) == 0) return true;
    int err = errno;
    // Absence is an ordinary answer and is not logged, but it still fills the error; callers tell
    // it from a real failure by the code ENOENT.
    if (err != ENOENT) PVLOG_ERROR("Failed to determine if %s exists: %s", path.c_str(), strerror(err));
    return setError(error, POSIX_ERROR(err, path, "lstat of %s failed: %s", path.c_str(), strerror(err)));
}

// Not the plain negation of itemExistsAtURL: when the item cannot be examined, say with EACCES,
// both return false. A true result here therefore means that the item is known to be absent.
bool PVFileManager::itemDoesNotExistAtURL(const platform::URL& url) {
    const std::string path = PVPathOfURL(url);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) return false;
    if (errno == ENOENT) return true;
    PVLOG_ERROR("Failed to determine if %s exists: %s", path.c_str(), strerror(errno));
    return false;
}

namespace {

Fd openForClass(const std::string& path, platform::Error* error) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW makes a link
    // fail with ELOOP. When the returned descriptor is empty, the error has been filled in.
    Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        setError(error, POSIX_ERROR(errno, path, "Failed to open %s : %s", path.c_str(), strerror(errno)));
    return fd;
}

// The class kept on an open item; an item that never had one set has class 4 (no protection,
// which is what Linux gives every file).
bool readClass(int fd, int* cls) {
    // On false the reason is in errno, which callers read straight away. A value longer than four
    // bytes fails with ERANGE in the call, and a shorter one is turned into EINVAL below.
    int32_t value = 0;
    ssize_t n = fgetxattr(fd, PVFileManager::kProtectionClassAttribute, &value, sizeof value);
    if (n < 0) {
        if (errno != ENODATA) return false;
        *cls = kStandardProtectionClass;
        return true;
    }
    if (n != sizeof value) {
        errno = EINVAL;
        return false;
    }
    *cls = value;
    return true;
}

}  // namespace

bool PVFileManager::dataProtectionClassOfItemAtURL(const platform::URL& url, int* protectionClass,
                                                   platform::Error* error) {
    const std::string path = PVPathOfURL(url);
    Fd fd = openForClass(path, error);
    if (!fd) return false;
    int cls = 0;
    if (!readClass(fd.fd, &cls))
        return setError(error, POSIX_ERROR(errno, path, "Failed to getclass of file %s: %s", path.c_str(),
                                           strerror(errno)));
    // The caller may pass null to learn only whether the class can be read.
    if (protectionClass) *protectionClass = cls;
    return true;
}

bool PVFileManager::setDataProtectionClassOfItemAtURL(const platform::URL& url, int protectionClass,
                                                      const ClassPredicate& predicate,
                                                      platform::Error* error) {
    const std::string path = PVPathOfURL(url);
    Fd fd = openForClass(path, error);
    if (!fd) return false;
    // The predicate sees the current class, which is 4 for an item without a recorded one. If it
    // declines, nothing is written and the call still succeeds. Reading and writing use one
    // descriptor, so both concern the same file.
    if (predicate) {
        int current = 0;
        if (!readClass(fd.fd, &current))
            return setError(error, POSIX_ERROR(errno, path, "Failed to getclass of file %s: %s", path.c_str(),
                                               strerror(errno)));
        if (!predicate(current)) return true;
    }
    int32_t value = protectionClass;
    if (fsetxattr(fd.fd, kProtectionClassAttribute, &value, sizeof value, 0) != 0) {
        int err = errno;
        return setError(error, POSIX_ERROR(err, path, "Failed to setclass(%d) on file %s: %s",
                                           protectionClass, path.c_str(), strerror(err)));
    }
    return true;
}

bool PVFileManager::captureStoreDataFromDirectory(const platform::URL& source,
                                                  const platform::URL& destination, bool doCopy,
                                                  bool failureIsFatal, platform::Error* error) {
    // Each file name is paired with the legacy string that goes into the user info of the error if
    // capturing that file fails.
    static const std::pair<const char*, const char*> kItems[] = {
        {"Manifest.plist", "ManifestCaptureFailed"},
        {"JubrelArtwork", "JubrelArtworkCaptureFailed"},
        {"JubrelMetadata.plist", "JubrelMetadataCaptureFailed"},
        {"GeoJSON", "GeoJSONCaptureFailed"},
        {"com.zelko.provisia.companion_placeholder", "CompanionPlaceholderCaptureFailed"},
    };
    const std::string srcDir = PVPathOfURL(source), dstDir = PVPathOfURL(destination);
    for (const auto& [name, legacy] : kItems) {
        const std::string src = joinPath(srcDir, name), dst = joinPath(dstDir, name);
        platform::URL srcURL = PVFileURL(src, false), dstURL = PVFileURL(dst, false);
        platform::Error underlying;
        // An item that the source directory lacks is a success, so only real copy or move failures
        // get past the next line.
        bool ok = doCopy ? copyItemIfExistsAtURL(srcURL, dstURL, &underlying)
                         : moveItemIfExistsAtURL(srcURL, dstURL, &underlying);
        if (ok) continue;
        platform::Value::Dictionary info = PVUserInfoWithLegacyString(legacy);
        platform::Error e = _CreateAndLogError(
            __func__, __LINE__, PVInstallerErrorDomain, 24, &underlying, &info,
            doCopy ? "Failed to copy %s to %s" : "Failed to move %s to %s", src.c_str(), dst.c_str());
        // A failure that is not fatal has been logged, and the loop goes on to the next item. A
        // fatal one ends here and leaves the items before it already copied or moved.
        if (failureIsFatal) return setError(error, std::move(e));
    }
    return true;
}

// Judges the text alone, without touching the disk, and fails as soon as the path climbs above its
// starting depth. From depth 2, "a/../b" goes 3, 2, 3 and passes with an ending depth of 3, while
// "a/../../b" goes 3, 2, 1 and is refused. An absent path is refused too.
bool PVFileManager::_validateSymlink(const std::optional<std::string>& path, int startingDepth,
                                     int* endingDepth) {
    if (!path) return false;
    int depth = startingDepth;
    for (const std::string& c : pathComponents(*path)) {
        if (c == "..") {
            if (--depth < startingDepth) return false;
        } else if (c != "" && c != "." && c != "/") {
            ++depth;
        }
    }
    if (endingDepth) *endingDepth = depth;
    return true;
}

std::optional<platform::URL> PVFileManager::_realPathWhatExistsInPath(const std::string& path) {
    std::vector<std::string> c = pathComponents(path);
    if (c.size() <= 1) return std::nullopt;
    // Tries ever shorter prefixes until one exists. For "/a/b/c" where only "/a/b" exists, n = 4
    // fails and n = 3 resolves, after which "c" is appended unchanged. It stops at two components,
    // so an existing root alone is not enough.
    for (size_t n = c.size(); n >= 2; --n) {
        std::string prefix = joinComponents(c, n);
        char resolved[PATH_MAX];
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0 || realpath(prefix.c_str(), resolved) == nullptr) continue;
        std::string out = resolved;
        std::string rest;
        for (size_t i = n; i < c.size(); ++i) {
            out = joinPath(out, c[i]);
            rest = joinPath(rest, c[i]);
        }
        PVLOG_DEBUG("Realpathed %s ; appending non-existing components %s", prefix.c_str(), rest.c_str());
        return PVFileURL(out, false);
    }
    return std::nullopt;
}

std::optional<platform::URL> PVFileManager::_realPathForURL(const platform::URL& url, bool allowNonExistent) {
    const std::string path = PVPathOfURL(url);
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) return PVFileURL(resolved, false);
    int err = errno;
    // Only a missing component permits the partial result; a loop of links or a lack of permission
    // is a failure even when the item may be absent.
    if (err == ENOENT && allowNonExistent) return _realPathWhatExistsInPath(path);
    char cwd[PATH_MAX];
    // The working directory goes into the log because a relative path cannot be understood without
    // it.
    PVLOG_ERROR("Failed to realpath %s : %s at %s", path.c_str(), strerror(err),
                getcwd(cwd, sizeof cwd) ? cwd : "?");
    return std::nullopt;
}

std::optional<platform::URL> PVFileManager::realPathForURL(const platform::URL& suspiciousURL,
                                                           const platform::URL& baseURL) {
    if (!PVIsFileURL(suspiciousURL) || !PVIsFileURL(baseURL)) {
        PVLOG_ERROR("The base path %s and/or suspicious path %s were nil", PVPathOfURL(baseURL).c_str(),
                    PVPathOfURL(suspiciousURL).c_str());
        return std::nullopt;
    }
    // Both sides lose a leading "/private", so that a base under "/private/var" and a path under
    // "/var" can be compared as text.
    std::string base = stripPrivate(PVPathOfURL(baseURL));
    std::string suspicious = stripPrivate(PVPathOfURL(suspiciousURL));
    const char* b = base.c_str();
    const char* s = suspicious.c_str();
    // A comparison by characters, meant as an early refusal: with base "/a/b" the path "/a/bc"
    // still passes here and is turned down by the comparison of whole components further on.
    if (suspicious.rfind(base, 0) != 0) {
        PVLOG_ERROR("supiscious path %s does not contain base path %s as a prefix", s, b);
        return std::nullopt;
    }
    // Has to come before the resolving, as ".." in the text would make the prefix comparison above
    // meaningless.
    if (hasDotDot(suspicious)) {
        PVLOG_ERROR("The suspicious path %s contains '..' paths, which are invalid", s);
        return std::nullopt;
    }
    bool isLink = false;
    char content[kMaxLinkContent + 1];
    ssize_t n = readlink(s, content, kMaxLinkContent);
    if (n < 0) {
        // EINVAL means that the item exists and is not a link, ENOENT that nothing is there yet.
        // Both are acceptable and go on to the resolving.
        if (errno != EINVAL && errno != ENOENT) {
            PVLOG_ERROR("Readlink failed: %s", strerror(errno));
            return std::nullopt;
        }
    } else {
        content[n] = '\0';
        if (content[0] == '/') {
            PVLOG_ERROR("Rejecting %s -> %s, as absolute symlinks are not allowed", s, content);
            return std::nullopt;
        }
        // The depth of the base, 2 for "/var/app", is the floor below which the link's target may
        // not climb.
        int baseDepth = 0;
        if (!_validateSymlink(base, 0, &baseDepth)) {
            PVLOG_ERROR("Failed to retrieve depth of %s", b);
            return std::nullopt;
        }
        // Places the target in the link's own directory, relative to the base. With base
        // "/var/app" and a link "/var/app/x/l", the target "../y" becomes "/x/../y" and goes 3, 2,
        // 3, which passes; "../../y" goes 3, 2, 1 and is refused. For a link right beneath a base
        // that ends in a slash, splitParent answers ".", which is cleared.
        std::string relative = suspicious.substr(base.size());
        std::string dir = splitParent(relative).first;
        if (relative.find('/') == std::string::npos || dir == ".") dir.clear();
        std::string target = joinPath(dir, content);
        if (!_validateSymlink(target, baseDepth, nullptr)) {
            PVLOG_ERROR("Rejecting %s -> %s, as it is points outside or to the base %s", s, target.c_str(),
                        b);
            return std::nullopt;
        }
        isLink = true;
    }
    // The base must exist, whereas the suspicious path may have missing components at its end;
    // those are appended to the part that could be resolved.
    std::optional<platform::URL> realBase = _realPathForURL(PVFileURL(base, true), false);
    if (!realBase) {
        PVLOG_ERROR("Failed to retrieve realpath for base path %s ", b);
        return std::nullopt;
    }
    std::optional<platform::URL> realSuspicious = _realPathForURL(PVFileURL(suspicious, false), true);
    if (!realSuspicious) {
        PVLOG_ERROR("Failed to retrieve realpath for suspicious path %s", s);
        return std::nullopt;
    }
    const std::string rb = PVPathOfURL(*realBase), rs = PVPathOfURL(*realSuspicious);
    // The result is resolved once more, since it may end in components that were appended without
    // being resolved. If it still does not exist, the first result is compared instead.
    std::string again = rs;
    char resolved[PATH_MAX];
    if (realpath(rs.c_str(), resolved) != nullptr) again = resolved;
    std::vector<std::string> cb = pathComponents(rb), cs = pathComponents(again);
    // Each component of the real base must reappear at the same place, so a sibling whose name
    // merely begins like the base does not match.
    for (size_t i = 0; i < cb.size(); ++i) {
        if (i >= cs.size() || cb[i] != cs[i]) {
            PVLOG_ERROR("Rejecting \"%s\" because its realpath \"%s\" points outside or to the base %s", s,
                        again.c_str(), b);
            return std::nullopt;
        }
    }
    if (!isLink) {
        std::vector<std::string> rcb = pathComponents(rb), rcs = pathComponents(rs);
        if (rcb.size() <= 1 || rcs.size() <= 1) {
            PVLOG_ERROR(
                "Rejecting %s with base %s because real component counts don't make sense (reals %s ; %s)", s,
                b, describePaths(rcb).c_str(), describePaths(rcs).c_str());
            return std::nullopt;
        }
        // Index 0 is the root, so the comparison starts at 1, or at 2 where a resolved path begins
        // with "/private". That way the two spellings of one place line up.
        size_t ib = rcb[1] == "private" ? 2 : 1;
        size_t is = rcs[1] == "private" ? 2 : 1;
        // Leaves enough components for the loop below to index both lists. Base "/private/var/app"
        // has 4 - 2 = 2 components to compare and "/var/app/x" has 4 - 1 = 3, so this pair goes
        // on.
        if (rcb.size() - ib > rcs.size() - is) {
            PVLOG_ERROR(
                "Rejecting %s with base %s because base component count is greater than child component "
                "count (reals %s ; %s)",
                s, b, describePaths(rcb).c_str(), describePaths(rcs).c_str());
            return std::nullopt;
        }
        for (; ib < rcb.size(); ++ib, ++is) {
            if (rcb[ib] != rcs[is]) {
                PVLOG_ERROR(
                    "Rejecting %s with base %s (reals %s ; %s) because components diverge at %s != %s", s, b,
                    describePaths(rcb).c_str(), describePaths(rcs).c_str(), rcb[ib].c_str(), rcs[is].c_str());
                return std::nullopt;
            }
        }
    }
    return realSuspicious;
}

bool PVFileManager::markBundleAsPlaceholder(const platform::URL& bundle, platform::Error* error) {
    const std::string path = PVPathOfURL(bundle);
    uint32_t one = 1;
    // Acts on the item itself. Linux allows "user." attributes only on regular files and
    // directories, so a link in the bundle's place gives an error and its target is not marked.
    if (lsetxattr(path.c_str(), kPlaceholderAttribute, &one, sizeof one, 0) != 0) {
        int err = errno;
        platform::Error u = POSIX_ERROR(err, path, "%s", strerror(err));
        return setError(error, _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 4, &u, nullptr,
                                                  "Could't set placeholder EA on \"%s\": %s", path.c_str(),
                                                  strerror(err)));
    }
    return true;
}

bool PVFileManager::bundleAtURLIsPlaceholder(const platform::URL& bundle) {
    uint32_t value = 0;
    // The presence of a four-byte value is what counts; its content is not looked at. Any failure
    // to read it, including a missing bundle, gives false.
    return lgetxattr(PVPathOfURL(bundle).c_str(), kPlaceholderAttribute, &value, sizeof value) ==
           ssize_t(sizeof value);
}

bool PVFileManager::setInstallType(uint64_t installType, const platform::URL& bundle,
                                   platform::Error* error) {
    const std::string path = PVPathOfURL(bundle);
    if (lsetxattr(path.c_str(), kInstallTypeAttribute, &installType, sizeof installType, 0) != 0) {
        int err = errno;
        platform::Error u = POSIX_ERROR(err, path, "%s", strerror(err));
        return setError(error, _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 4, &u, nullptr,
                                                  "Could't set installType EA on \"%s\": %s", path.c_str(),
                                                  strerror(err)));
    }
    return true;
}

std::optional<uint64_t> PVFileManager::installTypeForBundle(const platform::URL& bundle,
                                                            platform::Error* error) {
    const std::string path = PVPathOfURL(bundle);
    auto readFailure = [&](int err) -> std::optional<uint64_t> {
        platform::Error u = POSIX_ERROR(err, path, "%s", strerror(err));
        setError(error, _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 4, &u, nullptr,
                                           "Couldn't get installType EA from \"%s\": %s", path.c_str(),
                                           strerror(err)));
        return std::nullopt;
    };
    ssize_t size = lgetxattr(path.c_str(), kInstallTypeAttribute, nullptr, 0);
    if (size < 0) {
        // A bundle without the attribute has install type 0, which is a valid answer and not an
        // error.
        if (errno == ENODATA) return uint64_t(0);
        return readFailure(errno);
    }
    uint64_t value = 0;
    // The value is read only when its size fits. Otherwise size keeps the unexpected length and
    // the check below reports it.
    if (size == ssize_t(sizeof value))
        size = lgetxattr(path.c_str(), kInstallTypeAttribute, &value, sizeof value);
    if (size < 0) {
        if (errno == ENODATA) return uint64_t(0);
        // ERANGE means that the value grew between the two calls. It is passed on to the size
        // check, which reports it with a size of -1.
        if (errno != ERANGE) return readFailure(errno);
    }
    if (size != ssize_t(sizeof value)) {
        setError(error, _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 4, nullptr, nullptr,
                                           "getxattr for installType EA on %s returned %zd (expected %zu)",
                                           path.c_str(), size, sizeof value));
        return std::nullopt;
    }
    return value;
}

bool PVFileManager::setUniqueInstallID(const std::optional<std::string>& installID,
                                       const platform::URL& bundle, platform::Error* error) {
    const std::string path = PVPathOfURL(bundle);
    // An empty ID is refused on writing because uniqueInstallIDForBundle treats a zero-length
    // value as an error.
    if (!installID || installID->empty())
        return setError(
            error,
            _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 4, nullptr, nullptr,
                               "Attempted to set a zero-length or nil install ID on \"%s\"", path.c_str()));
    if (lsetxattr(path.c_str(), kUniqueInstallIDAttribute, installID->data(), installID->size(), 0) != 0) {
        int err = errno;
        platform::Error u = POSIX_ERROR(err, path, "%s", strerror(err));
        return setError(error, _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 4, &u, nullptr,
                                                  "Could't set unique install ID EA on \"%s\": %s",
                                                  path.c_str(), strerror(err)));
    }
    return true;
}

std::optional<std::string> PVFileManager::uniqueInstallIDForBundle(const platform::URL& bundle,
                                                                   platform::Error* error) {
    const std::string path = PVPathOfURL(bundle);
    const char* p = path.c_str();
    auto failure = [&](int err) -> std::optional<std::string> {
        // A bundle without an ID gives a plain POSIX error with code ENODATA and no log entry, so
        // a caller can tell it from a failed read, which is logged and wrapped in an installer
        // error.
        if (err == ENODATA) {
            setError(error,
                     POSIX_ERROR(err, path, "Attr named %s not present on %s", kUniqueInstallIDAttribute, p));
        } else {
            platform::Error u = POSIX_ERROR(err, path, "%s", strerror(err));
            setError(error, _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 4, &u, nullptr,
                                               "Couldn't get unique install ID EA from \"%s\": %s", p,
                                               strerror(err)));
        }
        return std::nullopt;
    };
    ssize_t size = lgetxattr(p, kUniqueInstallIDAttribute, nullptr, 0);
    if (size < 0) return failure(errno);
    if (size == 0) {
        setError(error,
                 _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 4, nullptr, nullptr,
                                    "Got zero length for %s EA on \"%s\"", kUniqueInstallIDAttribute, p));
        return std::nullopt;
    }
    std::string value(size_t(size), '\0');
    ssize_t got = lgetxattr(p, kUniqueInstallIDAttribute, value.data(), value.size());
    if (got < 0) return failure(errno);
    // The value shrank between the two calls. One that grew has already failed above with ERANGE.
    if (got != size) {
        setError(error,
                 _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 4, nullptr, nullptr,
                                    "getxattr for unique install ID EA on %s returned %zd (expected %zu)", p,
                                    got, size_t(size)));
        return std::nullopt;
    }
    // The bytes come from disk and are used as text from here on, so a value that is not valid
    // UTF-8 is reported as EILSEQ.
    if (!PVIsValidUTF8(value)) return failure(EILSEQ);
    return value;
}

uint64_t PVFileManager::diskUsageForURL(const platform::URL& url) {
    if (!PVIsFileURL(url)) {
        PVLOG_ERROR("Failed to get path to url %s", PVPathOfURL(url).c_str());
        return 0;
    }
    // Directories still to be read wait in a list instead of on the call stack, so a deep tree
    // needs neither deep recursion nor a descriptor for each level.
    std::vector<std::string> work{PVPathOfURL(url)};
    std::set<std::pair<dev_t, ino_t>> seen;
    uint64_t total = 0;
    // The kernel's records are read in place through a struct with 64-bit fields, hence the
    // alignment.
    alignas(8) char buffer[32768];
    while (!work.empty()) {
        std::string dir = std::move(work.back());
        work.pop_back();
        // A directory that cannot be opened is logged and skipped, so the total covers what could
        // be read. A URL that names a plain file or a link fails here as well and gives 0.
        Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            PVLOG_ERROR("Failed to open directory %s : %s", dir.c_str(), strerror(errno));
            continue;
        }
        unsigned long long entry = 0;
        for (;;) {
            // One call fills the buffer with many records of different lengths; 0 marks the end of
            // the directory.
            long n = syscall(SYS_getdents64, fd.fd, buffer, sizeof buffer);
            if (n < 0) {
                PVLOG_ERROR("getattrlistbulk on entry %llu in %s returned error %s", entry, dir.c_str(),
                            strerror(errno));
                break;
            }
            if (n == 0) break;
            for (long at = 0; at < n;) {
                struct Dirent64 {
                    ino64_t d_ino;
                    off64_t d_off;
                    unsigned short d_reclen;
                    unsigned char d_type;
                    char d_name[];
                };
                auto* d = reinterpret_cast<Dirent64*>(buffer + at);
                // Advances before any of the continue statements below, so a skipped entry cannot
                // be read over and over.
                at += d->d_reclen;
                if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
                ++entry;
                struct stat st;
                if (fstatat(fd.fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    PVLOG_ERROR("Got error %s while processing entry %llu in %s", strerror(errno), entry,
                                dir.c_str());
                    continue;
                }
                // A directory's own blocks are not added; it only joins the list of work.
                if (S_ISDIR(st.st_mode)) {
                    work.push_back(joinPath(dir, d->d_name));
                    continue;
                }
                // st_blocks counts units of 512 bytes whatever the block size of the file system.
                // A file of 5000 bytes stored in two blocks of 4096 has 16 units and adds 8192,
                // while the holes of a sparse file add nothing.
                uint64_t allocated = uint64_t(st.st_blocks) * 512;
                if (st.st_nlink == 1) {
                    total += allocated;
                } else if (!seen.emplace(st.st_dev, st.st_ino).second) {
                    PVLOG_DEBUG("Skipping hardlinked file at %s/%s", dir.c_str(), d->d_name);
                } else {
                    total += allocated;
                }
            }
        }
    }
    return total;
}

// ---- ownership standardisation -----------------------------------------------------------

namespace {

// The open directory's own path as the kernel has it.
std::optional<std::string> pathOfFd(int fd) {
    char buf[PATH_MAX];
    ssize_t n = readlink(fdPath(fd).c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::nullopt;
    return std::string(buf, size_t(n));
}

// Only the first class that matches decides, as in the kernel's own check: an owner without the
// read bit is refused even if the mode lets everyone else read.
bool readableBy(const struct stat& st, uid_t uid, gid_t gid) {
    if (st.st_uid == uid) return st.st_mode & S_IRUSR;
    if (st.st_gid == gid) return st.st_mode & S_IRGRP;
    return st.st_mode & S_IROTH;
}

// One walk of a tree by descriptors: every entry is opened relative to its directory, which
// was opened without following links, so a path changed while the walk runs cannot send a
// change outside the tree.
struct Standardizer {
    PVFileManager& fm;
    uid_t uid;
    gid_t gid;
    bool validateSymlinks, removeACLs, setProtectionClass;
    platform::Error* error;
    // Set from the root by entry at depth 0; directories on another device are changed themselves
    // but not entered.
    dev_t device = 0;
    // The absolute path that link targets must lie in, also set at depth 0. For a root that is not
    // a directory it is the directory holding it.
    std::string rootReal;
    // Asked about each entry before it is changed; null lets every owner pass.
    const PVFileManager::OwnerCheck* mayTake = nullptr;

    bool fail(platform::Error e) { return setError(error, std::move(e)); }
    // Judged on what was opened, so that nothing swapped in after an earlier check is taken.
    bool taken(const struct stat& st, const std::string& path) {
        if (!mayTake || (*mayTake)(st)) return true;
        PVLOG_ERROR("Refusing to take over %s: it belongs to user %u", path.c_str(), unsigned(st.st_uid));
        return failPosix(EPERM, path, "Could not chown %s: %s");
    }
    // The format must contain exactly two %s, first for the path and then for the error text.
    bool failPosix(int err, const std::string& path, const char* format) {
        return fail(POSIX_ERROR(err, path, format, path.c_str(), strerror(err)));
    }

    // The link's target, resolved where it lies, must stay inside the tree; a target that
    // does not exist is judged by its text alone.
    bool linkStaysInside(int dirFd, const std::string& name, int depth) {
        char target[kMaxLinkContent + 1];
        ssize_t n = readlinkat(dirFd, name.c_str(), target, kMaxLinkContent);
        // A result that fills the whole limit may have been cut short, and a shortened target
        // cannot be judged, so it counts as pointing outside.
        if (n < 0 || n >= ssize_t(kMaxLinkContent)) return false;
        target[n] = '\0';
        if (target[0] == '/') return false;
        // Starts at the level of the directory holding the link. A link at depth 2 starts at 1:
        // "../b" goes 0, 1 and passes, while "../../b" goes 0, -1 and is refused.
        int level = depth;
        for (const std::string& c : pathComponents(target)) {
            if (c == "..") {
                if (--level < 0) return false;
            } else if (c != ".") {
                ++level;
            }
        }
        // O_PATH resolves the target without opening its contents, so a FIFO or device behind the
        // link is not disturbed.
        Fd resolved(openat(dirFd, target, O_PATH | O_CLOEXEC));
        if (!resolved) return errno == ENOENT;
        std::optional<std::string> real = pathOfFd(resolved.fd);
        if (!real) return false;
        // The slash after the root matters: without it "/x/app2" would pass as being inside
        // "/x/app".
        return *real == rootReal || real->rfind(rootReal + "/", 0) == 0;
    }

    bool chownFd(int fd, const struct stat& st, const std::string& path) {
        // The empty path form also works on O_PATH descriptors, which fchown refuses. An entry
        // that has the right owner and group is left untouched.
        if ((st.st_uid != uid || st.st_gid != gid) &&
            fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            PVLOG_ERROR("Could not chown %s: %s", path.c_str(), strerror(err));
            return failPosix(err, path, "Could not chown %s: %s");
        }
        return true;
    }

    bool chmodFd(int fd, const struct stat& st, mode_t standard, const std::string& path, bool viaProc) {
        // st dates from before the change of owner, which can clear set-id bits. That does no
        // harm: a mode with such bits differs from 0644 and 0755 and is therefore written anyway.
        if ((st.st_mode & 07777) == standard) return true;
        // fchmod fails on an O_PATH descriptor, so special files are reached through their path in
        // /proc.
        int rc = viaProc ? chmod(fdPath(fd).c_str(), standard) : fchmod(fd, standard);
        if (rc != 0) {
            int err = errno;
            PVLOG_ERROR("Could not chmod %s: %s", path.c_str(), strerror(err));
            return failPosix(err, path, "Could not chmod %s: %s");
        }
        return true;
    }

    // Set where it differs and where none is recorded yet, so that the staged copy carries it.
    bool setClass(int fd, const std::string& path) {
        int current = 0;
        // readClass answers 4 both for a recorded 4 and for no record at all, so the presence of
        // the attribute has to be checked separately.
        bool recorded = fgetxattr(fd, PVFileManager::kProtectionClassAttribute, nullptr, 0) >= 0;
        if (!readClass(fd, &current)) {
            int err = errno;
            platform::Error u =
                POSIX_ERROR(err, path, "Failed to getclass of file %s: %s", path.c_str(), strerror(err));
            return classFailure(u, path);
        }
        if (recorded && current == kStandardProtectionClass) return true;
        PVLOG_DEBUG("Setting protection class of %s to %d", path.c_str(), kStandardProtectionClass);
        int32_t value = kStandardProtectionClass;
        if (fsetxattr(fd, PVFileManager::kProtectionClassAttribute, &value, sizeof value, 0) != 0) {
            int err = errno;
            platform::Error u = POSIX_ERROR(err, path, "Failed to setclass(%d) on file %s: %s",
                                            kStandardProtectionClass, path.c_str(), strerror(err));
            return classFailure(u, path);
        }
        return true;
    }
    bool classFailure(const platform::Error& underlying, const std::string& path) {
        platform::Value::Dictionary info = PVUserInfoWithLegacyString("PackageInspectionFailed");
        return fail(_CreateAndLogError(
            "standardizeOwnershipAtURL", __LINE__, PVInstallerErrorDomain, 55, &underlying, &info,
            "Failed to change content protection class on %s to %d. Error: %s", path.c_str(),
            kStandardProtectionClass, PVErrorDescription(underlying).c_str()));
    }

    bool needsChange(int fd, const struct stat& st, mode_t standard) {
        // Must cover everything that regularFile would go on to change, since a file found in
        // order here is not touched at all.
        if (st.st_uid != uid || st.st_gid != gid || (st.st_mode & 07777) != standard) return true;
        if (removeACLs) {
            acl_t acl = acl_get_fd(fd);
            // A non-zero answer means that the ACL holds more than the mode can express. If no ACL
            // can be read, the file counts as having none.
            bool extended = acl && acl_equiv_mode(acl, nullptr) != 0;
            if (acl) acl_free(acl);
            if (extended) return true;
        }
        int32_t value = 0;
        // Anything other than exactly four bytes holding the standard class calls for a change, a
        // missing attribute included.
        return setProtectionClass && (fgetxattr(fd, PVFileManager::kProtectionClassAttribute, &value,
                                                sizeof value) != sizeof value ||
                                      value != kStandardProtectionClass);
    }

    // A file with other hard links is replaced by a copy of its own first, so that changing
    // it never changes a file outside the tree. The new owner must have been able to read it.
    bool unshare(int dirFd, const std::string& name, Fd& fd, struct stat& st, const std::string& path) {
        if (!readableBy(st, uid, gid)) {
            PVLOG_ERROR(
                "Refusing to take over %s: it has other hard links and its new owner could not read it",
                path.c_str());
            return failPosix(EPERM, path, "Could not chown %s: %s");
        }
        // The copy takes over the name in this directory, while the other names keep the old file
        // with its owner and mode.
        Fd copy(PVUnshareFileAt(dirFd, name, fd.fd, st));
        if (!copy) return failPosix(errno, path, "Could not chown %s: %s");
        PVLOG_DEBUG("Copied multiply-linked file %s before taking it over", path.c_str());
        fd = std::move(copy);
        // Read again, because the copy belongs to the running process and has one link. chownFd
        // and chmodFd must compare with these values and not with those of the old file.
        if (fstat(fd.fd, &st) != 0) return failPosix(errno, path, "Could not chown %s: %s");
        return true;
    }

    bool regularFile(int dirFd, const std::string& name, const std::string& path, Fd& file, struct stat& st) {
        // A file already as it should be is left alone, also when it has other links.
        if (!needsChange(file.fd, st, 0644)) return true;
        // Comes before the first change, as owner, mode, ACL and attributes belong to the file and
        // would show under each of its names.
        if (st.st_nlink > 1 && !unshare(dirFd, name, file, st, path)) return false;
        if (!chownFd(file.fd, st, path) || !chmodFd(file.fd, st, 0644, path, false)) return false;
        // The mode is already 0644 here, and _removeACLAtFd builds the minimal ACL from the mode
        // it reads at that point.
        if (removeACLs && !fm._removeACLAtFd(file.fd, path, false, error)) return false;
        return !setProtectionClass || setClass(file.fd, path);
    }

    bool entry(int dirFd, const std::string& name, const std::string& path, int depth) {
        struct stat listed;
        // A shorter way for plain files below the root, with one open instead of an O_PATH open
        // and a second one. The root takes the long way, because device and rootReal are set
        // there.
        if (depth > 0 && fstatat(dirFd, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(listed.st_mode)) {
            // What was opened is judged, not what was listed: the name may have changed since.
            Fd file(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st;
            if (!file || fstat(file.fd, &st) != 0) return failPosix(errno, path, "Error for path %s: %s");
            // The name was a regular file when listed but something else when opened, so the walk
            // stops with ESTALE.
            if (!S_ISREG(st.st_mode)) return failPosix(ESTALE, path, "Error for path %s: %s");
            return taken(st, path) && regularFile(dirFd, name, path, file, st);
        }
        // O_PATH with O_NOFOLLOW gives a handle on the entry itself, whatever its kind: links are
        // not followed and a FIFO or device is not really opened.
        Fd fd(openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return failPosix(errno, path, "Error for path %s: %s");
        struct stat st;
        if (fstat(fd.fd, &st) != 0) return failPosix(errno, path, "Error for path %s: %s");
        if (depth == 0) {
            device = st.st_dev;
            if (S_ISLNK(st.st_mode)) {
                // The root may be named through a link; its target is what gets standardised.
                fd = Fd(openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC));
                if (!fd || fstat(fd.fd, &st) != 0) return failPosix(errno, path, "Error for path %s: %s");
                device = st.st_dev;
            }
            std::optional<std::string> real = pathOfFd(fd.fd);
            if (!real) return failPosix(errno, path, "Error for path %s: %s");
            rootReal = S_ISDIR(st.st_mode) ? *real : splitParent(*real).first;
        }
        // Comes after the root's link has been followed, so the check concerns the item that will
        // be changed, and before the first change to it.
        if (!taken(st, path)) return false;
        if (S_ISLNK(st.st_mode)) {
            if (!chownFd(fd.fd, st, path)) return false;
            // depth - 1 is the level of the directory holding the link, which is where a relative
            // target starts. Only links below the root get here, because a root given as a link
            // was replaced by its target.
            if (validateSymlinks && !linkStaysInside(dirFd, name, depth - 1)) {
                platform::Value::Dictionary info = PVUserInfoWithLegacyString("InvalidSymlink");
                return fail(_CreateAndLogError("standardizeOwnershipAtURL", __LINE__, PVInstallerErrorDomain,
                                               70, nullptr, &info, "invalid symlink at %s", path.c_str()));
            }
            // A link has no mode or ACL of its own on Linux and cannot carry "user." attributes,
            // so the owner is all there is to set.
            return true;
        }
        if (S_ISDIR(st.st_mode)) {
            // Opening "." from the handle gives the same directory that was examined, even if its
            // name now leads elsewhere.
            Fd dir(openat(fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!dir) return failPosix(errno, path, "Error for path %s: %s");
            if (!chownFd(dir.fd, st, path) || !chmodFd(dir.fd, st, 0755, path, false)) return false;
            if (removeACLs && !fm._removeACLAtFd(dir.fd, path, true, error)) return false;
            // Like a physical walk that stays on one device: a mount point is not entered.
            if (st.st_dev == device) {
                // Names are collected first because unshare creates and renames files in this same
                // directory while the children are being handled.
                std::vector<std::string> names;
                if (!readNames(dir.fd, &names)) return failPosix(errno, path, "Error for path %s: %s");
                for (const std::string& child : names)
                    if (!entry(dir.fd, child, joinPath(path, child), depth + 1)) return false;
            }
            return !setProtectionClass || setClass(dir.fd, path);
        }
        if (S_ISREG(st.st_mode)) {
            // Reopened through the descriptor, so it is the very file that was examined.
            Fd file(open(fdPath(fd.fd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            if (!file) return failPosix(errno, path, "Error for path %s: %s");
            return regularFile(dirFd, name, path, file, st);
        }
        // FIFOs, sockets and device nodes are never opened; one with other links could be a
        // second name of a device somebody else owns.
        if (st.st_nlink > 1) {
            PVLOG_ERROR("Refusing to take over %s: a special file with other hard links", path.c_str());
            return failPosix(EPERM, path, "Could not chown %s: %s");
        }
        // The handle is still an O_PATH one, hence the way through /proc. ACL and protection class
        // are left alone for these entries.
        return chownFd(fd.fd, st, path) && chmodFd(fd.fd, st, 0644, path, true);
    }
};

}  // namespace

bool PVFileManager::standardizeOwnershipAt(int dirFd, const std::string& name, const std::string& displayPath,
                                           uid_t uid, gid_t gid, bool validateSymlinks, bool removeACLs,
                                           bool setProtectionClass, platform::Error* error,
                                           const OwnerCheck* mayTake) {
    // The values are given by position and must follow the order of the fields. The 0 and {} stand
    // for device and rootReal, which entry fills in at depth 0.
    Standardizer s{*this, uid, gid, validateSymlinks, removeACLs, setProtectionClass, error, 0, {}, mayTake};
    return s.entry(dirFd, name, displayPath, 0);
}

bool PVFileManager::standardizeOwnershipAtURL(const platform::URL& url, uid_t uid, gid_t gid,
                                              bool validateSymlinks, bool removeACLs, bool setProtectionClass,
                                              platform::Error* error) {
    const std::string path = PVPathOfURL(url);
    auto [parent, name] = splitParent(path);
    // Links in the parent path are followed here; from this descriptor on, each step is taken
    // relative to an open directory.
    Fd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        int err = errno;
        return setError(error, POSIX_ERROR(err, path, "Error for path %s: %s", path.c_str(), strerror(err)));
    }
    return standardizeOwnershipAt(dir.fd, name, path, uid, gid, validateSymlinks, removeACLs,
                                  setProtectionClass, error);
}

bool PVFileManager::_removeACLAtPath(const std::string& path, bool isDir, platform::Error* error) {
    const char* p = path.c_str();
    Fd fd;
    if (isDir) {
        // isDir must match the item: O_DIRECTORY makes a plain file fail. In both branches a link
        // as the last component is refused, not followed.
        fd = Fd(open(p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return _removeACLFailure(POSIX_ERROR(errno, path, "opendir of %s failed: %s", p, strerror(errno)),
                                     error);
    } else {
        // Opening for reading is enough to change the ACL of a file one owns; O_NONBLOCK keeps a
        // FIFO from blocking the walk.
        fd = Fd(open(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd)
            return _removeACLFailure(POSIX_ERROR(errno, path, "open of %s failed: %s", p, strerror(errno)),
                                     error);
    }
    return _removeACLAtFd(fd.fd, path, isDir, error);
}

// Wraps the cause in one logged installer error, so that callers see the same outer error
// whichever step failed.
bool PVFileManager::_removeACLFailure(const platform::Error& underlying, platform::Error* error) {
    return setError(error, _CreateAndLogError("_removeACLAtPath", __LINE__, PVInstallerErrorDomain, 4,
                                              &underlying, nullptr, "Failed to remove ACL"));
}

bool PVFileManager::_removeACLAtFd(int fd, const std::string& path, bool isDir, platform::Error* error) {
    const char* p = path.c_str();
    // Most files have no ACL at all: one look is cheaper than writing the mode's ACL.
    auto present = [fd](const char* name) {
        // Only ENODATA proves absence. On any other failure the ACL is taken as present, so that
        // the calls below run and report the problem.
        return fgetxattr(fd, name, nullptr, 0) >= 0 || errno != ENODATA;
    };
    if (!present("system.posix_acl_access") && !(isDir && present("system.posix_acl_default"))) return true;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return _removeACLFailure(POSIX_ERROR(errno, path, "open of %s failed: %s", p, strerror(errno)),
                                 error);
    // The ACL that holds nothing beyond the file's mode: every extra entry is dropped.
    acl_t acl = acl_from_mode(st.st_mode);
    if (acl == nullptr)
        return _removeACLFailure(POSIX_ERROR(errno, path, "acl_init() failed: %s", strerror(errno)), error);
    int rc = acl_set_fd(fd, acl);
    // Saved before acl_free, which might change errno.
    int err = errno;
    acl_free(acl);
    // A file system without ACL support has nothing to remove, so ENOTSUP is not a failure.
    if (rc != 0 && err != ENOTSUP) {
        return _removeACLFailure(
            isDir ? POSIX_ERROR(err, path, "Failed to set ACL on dir %s: %s", p, strerror(err))
                  : POSIX_ERROR(err, path, "Failed to set ACL on %s: %s", p, strerror(err)),
            error);
    }
    // acl_set_fd replaced the access ACL alone. The default ACL of a directory is removed through
    // its attribute, and its absence is fine.
    if (isDir && fremovexattr(fd, "system.posix_acl_default") != 0 && errno != ENODATA && errno != ENOTSUP) {
        err = errno;
        return _removeACLFailure(POSIX_ERROR(err, path, "Failed to set ACL on dir %s: %s", p, strerror(err)),
                                 error);
    }
    return true;
}

bool PVFileManager::removeItemAt(int dirFd, const std::string& name, const std::string& displayPath,
                                 platform::Error* error) {
    RemoveState state;
    int err = removeEntry(dirFd, name, displayPath, state);
    // If the item itself went, or was already gone, an error met below it decides the result, and
    // ENOENT from there counts as success too. Otherwise the item's own error stands.
    if (err == 0 || err == ENOENT) err = state.firstError == ENOENT ? 0 : state.firstError;
    if (err != 0)
        return setError(error, POSIX_ERROR(err, displayPath, "removefile of %s failed: %s",
                                           displayPath.c_str(), strerror(err)));
    return true;
}

// Returns 0 or an errno value and fills no error object. It neither removes a partial copy nor
// refuses an existing destination directory, which is merged into.
int PVCopyEntryAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName) {
    return copyEntry(srcDir, srcName, dstDir, dstName);
}

// Returns a descriptor that the caller must close, or -1 with errno set. fd must be open for
// reading and stand at the start of the file, since copyData may read from its current position.
int PVUnshareFileAt(int dirFd, const std::string& name, int fd, const struct stat& st) {
    std::string temp;
    int copy = -1;
    for (int attempt = 0; attempt < 100 && copy < 0; ++attempt) {
        // The name is cut to 200 bytes so that the additions still fit the usual limit of 255:
        // with a seven-digit process ID the result has at most 221. The next attempt number is
        // tried only when the name is taken.
        temp = "." + name.substr(0, 200) + ".unlinked." + std::to_string(getpid()) + "." + std::to_string(attempt);
        // Created in the same directory, so that the rename below stays within one file system.
        copy = openat(dirFd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (copy < 0 && errno != EEXIST) break;
    }
    if (copy < 0) return -1;
    int err = copyData(fd, copy, st.st_size);
    if (err == 0) err = copyXattrs(fd, copy);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (err == 0 && futimens(copy, times) != 0) err = errno;
    // Keeps the permission bits but drops the set-id and sticky bits. The owner is not copied
    // either; the file stays with the running process until the caller changes that.
    if (err == 0 && fchmod(copy, st.st_mode & 0777) != 0) err = errno;
    // Comes last, so that a failure in any step before it leaves the original under its name. On
    // failure the temporary file is removed and errno restored after the cleanup.
    if (err == 0 && renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) err = errno;
    if (err != 0) {
        unlinkat(dirFd, temp.c_str(), 0);
        close(copy);
        errno = err;
        return -1;
    }
    return copy;
}

// Returns 0 or an errno value. It changes the file under this path without affecting other hard
// links to it, by giving the path a copy of its own first.
int PVChangeModeOfOwnCopy(const std::string& path, mode_t mode) {
    auto [parent, name] = splitParent(path);
    Fd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno;
    // fchmodat cannot refuse links; the file itself is opened without following one.
    Fd file(openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!file || fstat(file.fd, &st) != 0) return errno;
    // Nothing to change means nothing to copy, so a shared file that already has the mode keeps
    // its links.
    if ((st.st_mode & 07777) == mode) return 0;
    // Directories also have a link count above one, which is why the type is checked as well.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        Fd copy(PVUnshareFileAt(dir.fd, name, file.fd, st));
        if (!copy) return errno;
        file = std::move(copy);
    }
    // Works on the open descriptor, so the mode goes to the file examined above or to its fresh
    // copy, whatever the name refers to by now.
    return fchmod(file.fd, mode) == 0 ? 0 : errno;
}
