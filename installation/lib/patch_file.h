#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// Applier of BSDIFF40 binary differences: rebuilds a new file from an old one and a patch
// (three bzip2 streams: control tuples, difference bytes, extra bytes), streaming through
// fixed 64 KiB buffers with positional reads and writes only.

// Purposes given to the callbacks.
enum PatchIO {
    PatchIOOldFile = 1,
    PatchIOOutput = 2,
    PatchIOHeader = 3,
    PatchIOControl = 4,
    PatchIODiff = 5,
    PatchIOExtra = 6
};

// (purpose, buffer, length, offset) -> bytes transferred, or -1.
using PatchReader = std::function<ssize_t(int, void*, size_t, uint64_t)>;
using PatchWriter = std::function<ssize_t(int, const void*, size_t, uint64_t)>;

// A bzip2 reader over one region [start, start + length) of the patch.
struct BZRegion;
BZRegion* BZOpen(const PatchReader& patchReader, int regionId, uint64_t patchLength, uint64_t regionStart,
                 uint64_t regionLength);
ssize_t BZRead(BZRegion* region, void* buffer, size_t length);
void BZClose(BZRegion* region);

// Applies the patch of `patchLength` bytes to an old file of `oldLength` bytes, writing
// exactly the declared new size at offsets 0..size. A declared size above `maxNewSize`, a run
// past the declared size, an old position leaving the old file or any short transfer fails.
// `newSizeOut` gets the declared size once the header passed. Failures are logged; what was
// written stays.
bool patchFile(const PatchReader& oldReader, uint64_t oldLength, const PatchReader& patchReader,
               uint64_t patchLength, const PatchWriter& writer, uint64_t maxNewSize,
               uint64_t* newSizeOut = nullptr);

// Applies the patch at `patchPath` to `oldPath`, writing the result to `outputFd` (the
// caller's, created empty; it is left exactly the new size). The new size is capped by the
// "MaxPatchedFileSize" setting and the free space of the output's file system. The patch is
// opened without following a symbolic link. 0 on success, -1 on failure.
int patch_file(const char* oldPath, const char* patchPath, int outputFd);

// The same on open files (the caller keeps them); the names are for the log.
int patch_file_fd(int oldFd, const char* oldPath, int patchFd, const char* patchPath, int outputFd);
