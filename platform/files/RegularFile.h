#pragma once

// Opening and reading files that must be regular files. A FIFO, socket or device where a file
// is expected must not hold the caller (a FIFO's open blocks until a writer comes, a read of
// /dev/zero never ends), so the open is non-blocking and the type is checked by fstat on the
// descriptor that was opened, not on the path, which may be replaced in between.

#include <cstddef>
#include <optional>
#include <string>

namespace platform::files {

// Why a file could not be opened or read: the POSIX error (EINVAL for a file that is neither
// regular nor a directory, EISDIR for a directory, EFBIG for a file over the size limit) and
// a short reason to follow the path in a message ("not a regular file", "larger than 4096
// bytes", or the text of the POSIX error).
struct FileError {
    int code = 0;
    std::string reason;
};

// Opens `path` read-only as a regular file, with O_CLOEXEC and `extraFlags` (such as
// O_NOFOLLOW, or O_RDWR | O_CREAT to create a missing file with mode 0644 less the umask);
// the descriptor is blocking again when returned. -1 on failure, with errno set and `error`
// (if given) filled.
int openRegularFile(const std::string& path, int extraFlags = 0, FileError* error = nullptr);
// The same relative to a directory descriptor, for walking a tree by descriptors.
int openRegularFileAt(int dirFd, const std::string& name, int extraFlags = 0, FileError* error = nullptr);

// Reads a whole regular file of at most `maxSize` bytes. A larger file is refused by its
// size before anything is read, and a file that grows past the limit while being read is
// refused too.
std::optional<std::string> readRegularFile(const std::string& path, size_t maxSize, int extraFlags = 0,
                                           FileError* error = nullptr);

}  // namespace platform::files
