/*
 * Rebuilds a new file by walking a control stream: each 24-byte tuple says how many old bytes to
 * add to diff bytes, how many extra bytes to copy and how far to move in the old file. patch_file
 * opens the files, patch_file_fd turns descriptors into positional callbacks and sets the size
 * limit, and patchFile checks the header and runs the loop. BZOpen, BZRead and BZClose put a bzip2
 * decoder on one byte range of the patch through a custom stdio stream. The three ranges are
 * decoded in step, each with its own position.
 */
#include "installation/lib/patch_file.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"

// The stdio stream keeps a pointer to this object as its cookie, so the object must stay at one
// address until the stream is closed. consumed counts compressed bytes handed to the stream, not
// decoded ones.
struct BZRegion {
    int id = 0;
    uint64_t patchLength = 0, start = 0, length = 0, consumed = 0;
    PatchReader reader;
    FILE* stream = nullptr;
    BZFILE* bz = nullptr;
    // Set once bzip2 reports the end of its data; from then on BZRead returns 0 without calling
    // the library again.
    bool ended = false;
};

namespace {

constexpr size_t kBufferSize = 65536;

// The stream under bzip2: positional reads of the region, never past its end.
ssize_t regionRead(void* cookie, char* buffer, size_t size) {
    auto* r = static_cast<BZRegion*>(cookie);
    uint64_t left = r->length - r->consumed;
    // Clipping makes the end of the region look like the end of a file: with length 100 and 90
    // consumed, a request for 4096 bytes gets 10 and the next one gets 0.
    if (size > left) size = size_t(left);
    if (size == 0) return 0;
    ssize_t n = r->reader(r->id, buffer, size, r->start + r->consumed);
    if (n < 0) return -1;
    r->consumed += uint64_t(n);
    return n;
}

uint64_t le64(const unsigned char* p) {
    uint64_t v = 0;
    // Starts at the highest byte, so the bytes are little-endian: 00 01 followed by six zeros
    // gives 256.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// A sign-and-magnitude number; false when it is negative.
bool unsignedField(const unsigned char* p, uint64_t* out) {
    uint64_t v = le64(p);
    *out = v & ~(uint64_t(1) << 63);
    // Bit 63 is the sign. A set sign with magnitude 0 still passes as 0. The magnitude is stored
    // in the failing case too.
    return (v >> 63) == 0 || *out == 0;
}

int64_t signedField(const unsigned char* p) {
    uint64_t v = le64(p);
    // The magnitude is at most 2^63 - 1, so the negation below cannot overflow. The bytes 05, six
    // zeros and 80 (hex) give -5.
    int64_t magnitude = int64_t(v & ~(uint64_t(1) << 63));
    return (v >> 63) ? -magnitude : magnitude;
}

// Reads exactly `length` bytes (short only at the end of the input).
ssize_t readFully(const PatchReader& reader, int id, unsigned char* buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        // A callback may transfer less than asked, as pread may, so the rest is requested at the
        // advanced offset.
        ssize_t n = reader(id, buffer + done, length - done, offset + done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

ssize_t writeFully(const PatchWriter& writer, const unsigned char* buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = writer(PatchIOOutput, buffer + done, length - done, offset + done);
        // A failure after some progress returns the bytes written so far; callers compare with the
        // full length, so they see it as a failure either way. Stopping at 0 keeps a writer that
        // makes no progress from looping for ever.
        if (n <= 0) return done ? ssize_t(done) : n;
        done += size_t(n);
    }
    return ssize_t(done);
}

struct Regions {
    BZRegion* control = nullptr;
    BZRegion* diff = nullptr;
    BZRegion* extra = nullptr;
    // Closes the regions on every way out of patchFile. Those not opened yet are null, which
    // BZClose accepts.
    ~Regions() {
        BZClose(control);
        BZClose(diff);
        BZClose(extra);
    }
};

}  // namespace

BZRegion* BZOpen(const PatchReader& patchReader, int regionId, uint64_t patchLength, uint64_t regionStart,
                 uint64_t regionLength) {
    auto* r = new (std::nothrow) BZRegion;
    if (!r) {
        PVLOG_ERROR("malloc of wrapper failed: %s\n", strerror(errno));
        return nullptr;
    }
    r->id = regionId;
    r->patchLength = patchLength;
    r->start = regionStart;
    r->length = regionLength;
    r->reader = patchReader;
    // Only reading is supplied. Without a close function, fclose leaves the region alone and
    // BZClose deletes it.
    cookie_io_functions_t io{regionRead, nullptr, nullptr, nullptr};
    r->stream = fopencookie(r, "r", io);
    if (!r->stream) {
        PVLOG_ERROR("fropen failed: %s\n", strerror(errno));
        delete r;
        return nullptr;
    }
    int error = BZ_OK;
    // Opening decodes nothing yet, so an empty or damaged region shows up only at the first
    // BZRead. A region that no tuple draws from is never examined.
    r->bz = BZ2_bzReadOpen(&error, r->stream, 0, 0, nullptr, 0);
    if (!r->bz || error != BZ_OK) {
        PVLOG_ERROR("BZ2_bzReadOpen failed: %d\n", error);
        if (r->bz) BZ2_bzReadClose(&error, r->bz);
        // Cleared so that BZClose does not close the decoder a second time.
        r->bz = nullptr;
        BZClose(r);
        return nullptr;
    }
    return r;
}

// Returns the number of decoded bytes, which is below length only when the stream has ended. An
// error gives -1 even if earlier pieces were decoded.
ssize_t BZRead(BZRegion* region, void* buffer, size_t length) {
    if (region->ended || length == 0) return 0;
    size_t done = 0;
    // bzip2 counts in int: ask in pieces.
    while (done < length && !region->ended) {
        int chunk = int(std::min<size_t>(length - done, kBufferSize));
        int error = BZ_OK;
        int n = BZ2_bzRead(&error, region->bz, static_cast<char*>(buffer) + done, chunk);
        if (error != BZ_OK && error != BZ_STREAM_END) {
            PVLOG_ERROR("BZ2_bzRead failed: %d\n", error);
            return -1;
        }
        // Counted before the end is noted, because the last call can deliver bytes together with
        // BZ_STREAM_END.
        if (n > 0) done += size_t(n);
        if (error == BZ_STREAM_END) region->ended = true;
    }
    return ssize_t(done);
}

void BZClose(BZRegion* region) {
    if (!region) return;
    // The order matters: the decoder uses the stream, and the stream uses the region as its
    // cookie.
    if (region->bz) {
        int error = BZ_OK;
        BZ2_bzReadClose(&error, region->bz);
    }
    if (region->stream) fclose(region->stream);
    delete region;
}

bool patchFile(const PatchReader& oldReader, uint64_t oldLength, const PatchReader& patchReader,
               uint64_t patchLength, const PatchWriter& writer, uint64_t maxNewSize, uint64_t* newSizeOut) {
    // Eight bytes of magic, then three 8-byte numbers: control length, diff length and new size.
    unsigned char header[32];
    ssize_t got = readFully(patchReader, PatchIOHeader, header, sizeof header, 0);
    if (got != ssize_t(sizeof header)) {
        PVLOG_ERROR("failed to read header: %s\n", got < 0 ? strerror(errno) : "short read");
        return false;
    }
    if (memcmp(header, "BSDIFF40", 8) != 0) {
        PVLOG_ERROR("bad magic\n");
        return false;
    }
    uint64_t controlLength = 0, diffLength = 0, newSize = 0;
    if (!unsignedField(header + 8, &controlLength) || !unsignedField(header + 16, &diffLength) ||
        !unsignedField(header + 24, &newSize)) {
        PVLOG_ERROR("negative length in header\n");
        return false;
    }
    // The two regions must fit in the patch after the header; the extra region is the rest.
    uint64_t body = patchLength < 32 ? 0 : patchLength - 32;
    // Compared by subtraction because the sum of two untested lengths could wrap. A patch of 132
    // bytes has a body of 100: lengths 60 and 50 fail, since 50 exceeds the 40 left.
    if (controlLength > body || diffLength > body - controlLength) {
        PVLOG_ERROR("region lengths %llu and %llu exceed the patch of %llu bytes\n",
                    (unsigned long long)controlLength, (unsigned long long)diffLength,
                    (unsigned long long)patchLength);
        return false;
    }
    if (newSize > maxNewSize) {
        PVLOG_ERROR("new file size %llu exceeds the limit of %llu\n", (unsigned long long)newSize,
                    (unsigned long long)maxNewSize);
        return false;
    }
    if (newSizeOut) *newSizeOut = newSize;
    // An empty result needs no tuples, so the regions are not even opened.
    if (newSize == 0) return true;

    Regions regions;
    uint64_t extraStart = 32 + controlLength + diffLength;
    if (!(regions.control = BZOpen(patchReader, PatchIOControl, patchLength, 32, controlLength))) {
        PVLOG_ERROR("failed to open control region: %s\n", strerror(errno));
        return false;
    }
    if (!(regions.diff = BZOpen(patchReader, PatchIODiff, patchLength, 32 + controlLength, diffLength))) {
        PVLOG_ERROR("failed to open diff region: %s\n", strerror(errno));
        return false;
    }
    if (!(regions.extra =
              BZOpen(patchReader, PatchIOExtra, patchLength, extraStart, patchLength - extraStart))) {
        PVLOG_ERROR("failed to open extra region: %s\n", strerror(errno));
        return false;
    }
    std::vector<unsigned char> fileBuffer, patchBuffer;
    try {
        fileBuffer.resize(kBufferSize);
        patchBuffer.resize(kBufferSize);
    } catch (const std::bad_alloc&) {
        PVLOG_ERROR("malloc of filebuf failed: %s\n", strerror(ENOMEM));
        return false;
    }

    // oldPos never exceeds oldLength: the check of x and the seek check below keep it so, and
    // therefore oldLength - oldPos cannot wrap.
    uint64_t oldPos = 0, newPos = 0;
    while (newPos < newSize) {
        unsigned char tuple[24];
        // Each pass uses up 24 control bytes, so tuples that produce no output end in a short read
        // here instead of looping for ever.
        if (BZRead(regions.control, tuple, sizeof tuple) != ssize_t(sizeof tuple)) {
            PVLOG_ERROR("failed to read control block\n");
            return false;
        }
        uint64_t x = 0, y = 0;
        int64_t z = signedField(tuple + 16);
        uint64_t remaining = newSize - newPos;
        // y is tested against remaining - x only after x is known to fit, so that subtraction
        // cannot wrap.
        if (!unsignedField(tuple, &x) || !unsignedField(tuple + 8, &y) || x > remaining ||
            y > remaining - x) {
            PVLOG_ERROR("control block (%llu, %llu) does not fit the %llu bytes left of the new file\n",
                        (unsigned long long)x, (unsigned long long)y, (unsigned long long)remaining);
            return false;
        }
        if (x > oldLength - oldPos) {
            PVLOG_ERROR("read %zd from orig file, expected %d\n", ssize_t(oldLength - oldPos),
                        int(std::min<uint64_t>(x, kBufferSize)));
            return false;
        }
        // Long runs go through the buffer in pieces: x = 100000 is handled as 65536 and then 34464
        // bytes.
        while (x != 0) {
            size_t n = size_t(std::min<uint64_t>(x, kBufferSize));
            ssize_t r = readFully(oldReader, PatchIOOldFile, fileBuffer.data(), n, oldPos);
            if (r != ssize_t(n)) {
                PVLOG_ERROR("read %zd from orig file, expected %d\n", r, int(n));
                return false;
            }
            r = BZRead(regions.diff, patchBuffer.data(), n);
            if (r != ssize_t(n)) {
                PVLOG_ERROR("read %zd from diff sect, expected %d\n", r, int(n));
                return false;
            }
            // The sum wraps at 256, which undoes a difference stored the same way: old 250 plus
            // diff 10 gives 4.
            for (size_t i = 0; i < n; ++i) fileBuffer[i] = (unsigned char)(fileBuffer[i] + patchBuffer[i]);
            ssize_t w = writeFully(writer, fileBuffer.data(), n, newPos);
            if (w != ssize_t(n)) {
                PVLOG_ERROR("wrote %zd to new file, expected %d\n", w, int(n));
                return false;
            }
            x -= n;
            oldPos += n;
            newPos += n;
        }
        while (y != 0) {
            size_t n = size_t(std::min<uint64_t>(y, kBufferSize));
            ssize_t r = BZRead(regions.extra, patchBuffer.data(), n);
            if (r != ssize_t(n)) {
                PVLOG_ERROR("read %zd from extra sect, expected %d\n", r, int(n));
                return false;
            }
            ssize_t w = writeFully(writer, patchBuffer.data(), n, newPos);
            if (w != ssize_t(n)) {
                PVLOG_ERROR("wrote %zd to new file, expected %d\n", w, int(n));
                return false;
            }
            y -= n;
            newPos += n;
        }
        // The seek must leave the old position inside the old file (its end included).
        bool inside = z >= 0 ? uint64_t(z) <= oldLength - oldPos : uint64_t(-(z + 1)) < oldPos;
        // For a negative z the test uses the distance less one. From position 10, z = -10 gives 9
        // < 10 and lands on 0, while z = -11 gives 10 < 10 and fails.
        if (!inside) {
            PVLOG_ERROR("seek of %lld from %llu leaves the orig file of %llu bytes\n", (long long)z,
                        (unsigned long long)oldPos, (unsigned long long)oldLength);
            return false;
        }
        oldPos = uint64_t(int64_t(oldPos) + z);
    }
    return true;
}

int patch_file(const char* oldPath, const char* patchPath, int outputFd) {
    int oldFd = open(oldPath, O_RDONLY | O_CLOEXEC);
    if (oldFd < 0) {
        PVLOG_ERROR("open(%s): %s\n", oldPath, strerror(errno));
        return -1;
    }
    int patchFd = open(patchPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (patchFd < 0) {
        PVLOG_ERROR("open(%s): %s\n", patchPath, strerror(errno));
        close(oldFd);
        return -1;
    }
    // Only the two descriptors opened here are closed below; outputFd stays open for the caller.
    int rc = patch_file_fd(oldFd, oldPath, patchFd, patchPath, outputFd);
    close(oldFd);
    close(patchFd);
    return rc;
}

int patch_file_fd(int oldFd, const char* oldPath, int patchFd, const char* patchPath, int outputFd) {
    struct stat oldSt {
    }, patchSt{};
    if (fstat(oldFd, &oldSt) != 0) {
        PVLOG_ERROR("fstat(%s): %s\n", oldPath, strerror(errno));
        return -1;
    }
    if (fstat(patchFd, &patchSt) != 0) {
        PVLOG_ERROR("fstat(%s): %s\n", patchPath, strerror(errno));
        return -1;
    }
    uint64_t limit = PVGlobalConfiguration::sharedInstance().maxPatchedFileSize();
    // The free space can only lower the configured limit: 1000 free blocks of 4096 bytes cap the
    // new file at 4096000 bytes. If the query fails, the setting alone counts.
    struct statvfs vfs {};
    if (fstatvfs(outputFd, &vfs) == 0)
        limit = std::min<uint64_t>(limit, uint64_t(vfs.f_bavail) * vfs.f_frsize);

    // pread takes its own offset and leaves the descriptor's position alone, so the header and the
    // three regions can be read in turn through one descriptor. The purpose argument is not needed
    // here.
    auto positionalReader = [](int fd) {
        return [fd](int, void* buffer, size_t length, uint64_t offset) -> ssize_t {
            // A larger offset would turn negative as an off_t.
            if (offset > uint64_t(INT64_MAX)) return -1;
            return pread(fd, buffer, length, off_t(offset));
        };
    };
    PatchWriter writer = [outputFd](int, const void* buffer, size_t length, uint64_t offset) -> ssize_t {
        if (offset > uint64_t(INT64_MAX)) return -1;
        return pwrite(outputFd, buffer, length, off_t(offset));
    };
    // st_size is used below as the length of the contents, which it tells reliably only for
    // regular files.
    bool ok = S_ISREG(oldSt.st_mode) && S_ISREG(patchSt.st_mode);
    if (!ok) PVLOG_ERROR("not regular files: %s, %s\n", oldPath, patchPath);
    uint64_t newSize = 0;
    ok = ok && patchFile(positionalReader(oldFd), uint64_t(oldSt.st_size), positionalReader(patchFd),
                         uint64_t(patchSt.st_size), writer, limit, &newSize);
    // Exactly the new size: cut whatever the output held beyond it.
    if (ok && ftruncate(outputFd, off_t(newSize)) != 0) {
        PVLOG_ERROR("ftruncate of output failed: %s\n", strerror(errno));
        ok = false;
    }
    if (!ok) PVLOG_ERROR("patch failed\n");
    return ok ? 0 : -1;
}
