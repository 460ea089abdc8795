#include "platform/files/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::files {

namespace {

int fail(FileError* error, int err, std::string reason) {
    if (error) *error = FileError{err, std::move(reason)};
    errno = err;
    return -1;
}

int failErrno(FileError* error, int err) {
    return fail(error, err, std::strerror(err));
}

// Takes the descriptor of a non-blocking open and keeps it only if it is a regular file.
int checkOpened(int fd, FileError* error) {
    if (fd < 0) return failErrno(error, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return failErrno(error, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) return failErrno(error, EISDIR);
        return fail(error, EINVAL, "not a regular file");
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        return failErrno(error, err);
    }
    return fd;
}

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

int openRegularFile(const std::string& path, int extraFlags, FileError* error) {
    return checkOpened(::open(path.c_str(), kOpenFlags | extraFlags, 0644), error);
}

int openRegularFileAt(int dirFd, const std::string& name, int extraFlags, FileError* error) {
    return checkOpened(::openat(dirFd, name.c_str(), kOpenFlags | extraFlags, 0644), error);
}

std::optional<std::string> readRegularFile(const std::string& path, size_t maxSize, int extraFlags,
                                           FileError* error) {
    int fd = openRegularFile(path, extraFlags, error);
    if (fd < 0) return std::nullopt;
    auto failWith = [&](int err, std::string reason) -> std::optional<std::string> {
        ::close(fd);
        fail(error, err, std::move(reason));
        return std::nullopt;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) return failWith(errno, std::strerror(errno));
    auto tooLarge = [&] { return failWith(EFBIG, "larger than " + std::to_string(maxSize) + " bytes"); };
    if (static_cast<uint64_t>(st.st_size) > maxSize) return tooLarge();
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            return failWith(err, std::strerror(err));
        }
        if (r == 0) break;
        // Files in /proc and files still being written read past their stated size.
        if (out.size() + static_cast<size_t>(r) > maxSize) return tooLarge();
        out.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return out;
}

}  // namespace platform::files
