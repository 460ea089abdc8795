#include "daemon/PVDescriptorFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <vector>

#include "installation/lib/PVFileDescriptor.h"
#include "installation/lib/PVFileManager.h"

namespace pvfd {

Fd openDirectory(const std::string& path, int* err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && err) *err = errno;
    return Fd(fd);
}

Fd openSubdirectory(int dir, const std::string& name, int* err) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && err) *err = errno;
    return Fd(fd);
}

char entryKind(int dir, const std::string& name, int* err) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (err) *err = errno;
        return 0;
    }
    if (S_ISREG(st.st_mode)) return 'f';
    if (S_ISDIR(st.st_mode)) return 'd';
    if (S_ISLNK(st.st_mode)) return 'l';
    return 'o';
}

namespace {

std::string temporaryName(const std::string& name) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return "." + name + ".tmp." + std::to_string(rng());
}

bool writeAll(int fd, const char* p, size_t n, int* err) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (err) *err = errno;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool copyFile(int srcDir, const std::string& name, int dstDir, const std::string& dstName, int* err) {
    Fd src(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!src) {
        if (err) *err = errno;
        return false;
    }
    struct stat st {};
    if (::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (err) *err = EINVAL;
        return false;
    }
    Fd dst(::openat(dstDir, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    st.st_mode & 0777));
    if (!dst) {
        if (err) *err = errno;
        return false;
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(src.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (err) *err = errno;
            return false;
        }
        if (n == 0) break;
        if (!writeAll(dst.fd, buffer.data(), size_t(n), err)) return false;
    }
    return true;
}

bool copyTree(int srcDir, const std::string& name, int dstDir, const std::string& dstName, int depth,
              int* err) {
    if (depth > 64) {
        if (err) *err = ELOOP;
        return false;
    }
    char kind = entryKind(srcDir, name, err);
    if (kind == 'f') return copyFile(srcDir, name, dstDir, dstName, err);
    if (kind != 'd') {
        if (err && kind) *err = kind == 'l' ? ELOOP : EINVAL;
        return false;
    }
    Fd src = openSubdirectory(srcDir, name, err);
    if (!src) return false;
    if (::mkdirat(dstDir, dstName.c_str(), 0755) != 0) {
        if (err) *err = errno;
        return false;
    }
    Fd dst = openSubdirectory(dstDir, dstName, err);
    if (!dst) return false;
    std::vector<std::string> names;
    if (!PVReadDirectoryNames(src.fd, &names)) {
        if (err) *err = errno;
        return false;
    }
    for (const auto& n : names)
        if (!copyTree(src.fd, n, dst.fd, n, depth + 1, err)) return false;
    return true;
}

}  // namespace

bool writeFileAtomically(int dir, const std::string& name, const std::string& bytes, int protectionClass,
                         int* err) {
    std::string tmp = temporaryName(name);
    Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        if (err) *err = errno;
        return false;
    }
    bool ok = writeAll(fd.fd, bytes.data(), bytes.size(), err);
    if (ok && protectionClass >= 0) {
        int32_t value = protectionClass;
        if (::fsetxattr(fd.fd, PVFileManager::kProtectionClassAttribute, &value, sizeof value, 0) != 0) {
            if (err) *err = errno;
            ok = false;
        }
    }
    if (ok && ::fsync(fd.fd) != 0) {
        if (err) *err = errno;
        ok = false;
    }
    if (ok && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        if (err) *err = errno;
        ok = false;
    }
    if (!ok) ::unlinkat(dir, tmp.c_str(), 0);
    return ok;
}

bool copyItem(int srcDir, const std::string& name, int dstDir, int* err) {
    std::string tmp = temporaryName(name);
    if (!copyTree(srcDir, name, dstDir, tmp, 0, err)) {
        removeItem(dstDir, tmp, nullptr);
        return false;
    }
    // Replaces what the destination had under the name.
    if (entryKind(dstDir, name, nullptr) == 'd') removeItem(dstDir, name, nullptr);
    if (::renameat(dstDir, tmp.c_str(), dstDir, name.c_str()) != 0) {
        if (err) *err = errno;
        removeItem(dstDir, tmp, nullptr);
        return false;
    }
    return true;
}

bool removeItem(int dir, const std::string& name, int* err) {
    int statErr = 0;
    char kind = entryKind(dir, name, &statErr);
    if (kind == 0) {
        if (statErr == ENOENT) return true;
        if (err) *err = statErr;
        return false;
    }
    if (kind == 'd') {
        Fd sub = openSubdirectory(dir, name, err);
        if (!sub) return false;
        std::vector<std::string> names;
        if (!PVReadDirectoryNames(sub.fd, &names)) {
            if (err) *err = errno;
            return false;
        }
        for (const auto& n : names)
            if (!removeItem(sub.fd, n, err)) return false;
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
            if (err) *err = errno;
            return false;
        }
        return true;
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0) {
        if (err) *err = errno;
        return false;
    }
    return true;
}

}  // namespace pvfd
