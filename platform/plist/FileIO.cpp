/*
 * Reads whole files and replaces files atomically, reporting failures as general-domain errors
 * that carry the path and the POSIX cause. Replacing a file depends on the order of its steps:
 * write, set the mode, flush, close, rename, flush the directory.
 */
#include "platform/plist/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files/RegularFile.h"

namespace platform::plist {

namespace {

void fileError(Error* error, int64_t code, const std::string& path, int err, const char* what) {
    if (!error) return;
    Error cause = Error::posix(err);
    Value::Dictionary info;
    info.emplace(Error::kLocalizedDescriptionKey,
                 Value(std::string(what) + " " + path + " failed: " + std::strerror(err)));
    info.emplace(Error::kUnderlyingErrorKey, Value(cause));
    info.emplace(Error::kFilePathKey, Value(path));
    *error = Error(Error::kGeneralDomain, code, std::move(info));
}

// write() may take fewer bytes than asked: with 10 bytes left and 4 accepted, `p` moves on by 4
// and the loop retries the other 6. An interrupted call is repeated.
bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

std::optional<std::string> readWholeFile(const std::string& path, Error* error, size_t maxSize) {
    files::FileError why;
    std::optional<std::string> bytes = files::readRegularFile(path, maxSize, 0, &why);
    if (!bytes && error) {
        Error cause = Error::posix(why.code);
        Value::Dictionary info;
        info.emplace(Error::kLocalizedDescriptionKey, Value("Reading " + path + " failed: " + why.reason));
        info.emplace(Error::kUnderlyingErrorKey, Value(cause));
        info.emplace(Error::kFilePathKey, Value(path));
        *error =
            Error(Error::kGeneralDomain,
                  why.code == ENOENT ? Error::kFileReadNoSuchFile : Error::kFileReadUnknown, std::move(info));
    }
    return bytes;
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, Error* error, unsigned mode) {
    // Path "a" gives the directory "." and "/a" gives "/", while "/x/a" gives "/x" and the
    // template "/x/.a.XXXXXX".
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + name + ".XXXXXX";
    // mkstemp() fills in the X's in place, so on success `temp` names the real file.
    int fd = ::mkstemp(temp.data());
    // `err` is taken by value because close() and unlink() may overwrite errno.
    auto failWith = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        fileError(error, Error::kFileWriteUnknown, path, err, "Writing");
        return false;
    };
    if (fd < 0) {
        int err = errno;
        fileError(error, Error::kFileWriteUnknown, path, err, "Writing");
        return false;
    }
    // Evaluation stops at the first failure, so errno belongs to that call. Flushing before the
    // rename keeps the target name from pointing at contents not yet on disk.
    if (!writeAll(fd, bytes.data(), bytes.size()) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)
        return failWith(errno);
    if (::close(fd) != 0) {
        // Keeps failWith() from closing the same descriptor number twice.
        fd = -1;
        return failWith(errno);
    }
    fd = -1;
    if (::rename(temp.c_str(), path.c_str()) != 0) return failWith(errno);
    // The rename itself is durable only once the directory is flushed.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace platform::plist
