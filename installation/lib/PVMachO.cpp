#include "installation/lib/PVMachO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <optional>
#include <vector>

#include "installation/lib/PVErrors.h"
#include "installation/lib/PVLogging.h"
#include "platform/files/RegularFile.h"

using namespace platform::macho;

namespace {

// Reads exactly `size` bytes at `offset`; false with errno set (EIO for a short read).
bool preadAll(int fd, void* buf, size_t size, off_t offset, ssize_t* got = nullptr) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, static_cast<uint8_t*>(buf) + done, size - done, offset + off_t(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (got) *got = ssize_t(done);
            return false;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    if (got) *got = ssize_t(done);
    if (done != size) {
        errno = EIO;
        return false;
    }
    return true;
}

// A fat entry in host order, from its stored byte order.
FatArch fatArchAt(const uint8_t* p, bool bigEndian) {
    auto field = [&](size_t at) { return bigEndian ? loadBE32(p + at) : load32(p + at); };
    FatArch a;
    a.cputype = int32_t(field(0));
    a.cpusubtype = int32_t(field(4));
    a.offset = field(8);
    a.size = field(12);
    a.align = field(16);
    return a;
}

constexpr uint32_t kMaxFatArchs = 1024;

}  // namespace

PVMachOHeaderAndCommands PVCopyMachOHeaderAndCommands(int fd, off_t offset, off_t fileSize) {
    PVMachOHeaderAndCommands out;
    uint8_t header[kHeaderSize64];
    ssize_t got = 0;
    if (!preadAll(fd, header, sizeof header, offset, &got) && errno != EIO) {
        PVSysLog(PVLogLevelError, "Failed to read mach header at offset %zd : %s", ssize_t(offset),
                 strerror(errno));
        return out;
    }
    if (got != ssize_t(kHeaderSize32) && got != ssize_t(kHeaderSize64)) {
        PVSysLog(PVLogLevelError,
                 "Expected to read at least sizeof(struct mach_header) but only got %zd bytes", got);
        return out;
    }
    uint32_t magic = load32(header);
    uint32_t ncmds = load32(header + 16);
    uint32_t sizeofcmds = load32(header + 20);
    size_t headerSize;
    switch (magic) {
        case kMagic32:
            headerSize = kHeaderSize32;
            break;
        case kCigam32:
            headerSize = kHeaderSize32;
            ncmds = swap32(ncmds);
            sizeofcmds = swap32(sizeofcmds);
            break;
        case kMagic64:
        case kCigam64:
            if (got != ssize_t(kHeaderSize64)) {
                PVSysLog(PVLogLevelError, "Got 64-bit magic but didn't read size of 64-bit mach header");
                return out;
            }
            headerSize = kHeaderSize64;
            if (magic == kCigam64) {
                ncmds = swap32(ncmds);
                sizeofcmds = swap32(sizeofcmds);
            }
            break;
        default:
            PVSysLog(PVLogLevelError, "Unknown magic in macho header at offset %llu: 0x%08x",
                     (unsigned long long)offset, magic);
            return out;
    }
    if (uint64_t(ncmds) * kLoadCommandPrefixSize > sizeofcmds) {
        PVSysLog(PVLogLevelError,
                 "Space required for total size of load commands (%llu) is greater than indicated size of "
                 "commands (%u).",
                 (unsigned long long)(uint64_t(ncmds) * kLoadCommandPrefixSize), sizeofcmds);
        return out;
    }
    uint64_t total = uint64_t(headerSize) + sizeofcmds;
    if (total >= 0x7FFFFFFF) {
        PVSysLog(PVLogLevelError, "Size of mach_header + load commands is greater than SSIZE_MAX");
        return out;
    }
    if (offset < 0 || fileSize < 0 || uint64_t(offset) + total >= uint64_t(fileSize)) {
        PVSysLog(PVLogLevelError, "File is not large enough to contain commands with length %u", sizeofcmds);
        return out;
    }
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[total]);
    if (!bytes) {
        PVSysLog(PVLogLevelError, "Failed to allocate %llu bytes: %s", (unsigned long long)total,
                 strerror(ENOMEM));
        return out;
    }
    memcpy(bytes.get(), header, headerSize);
    if (!preadAll(fd, bytes.get() + headerSize, sizeofcmds, offset + off_t(headerSize), &got)) {
        if (errno == EIO && got >= 0) {
            PVSysLog(PVLogLevelError, "Expected to read %zd bytes of commands but only got %zd bytes",
                     ssize_t(sizeofcmds), got);
        } else {
            PVSysLog(PVLogLevelError, "Failed to read %u bytes at offset %lld : %s", sizeofcmds,
                     (long long)(offset + off_t(headerSize)), strerror(errno));
        }
        return out;
    }
    out.bytes = std::move(bytes);
    out.size = size_t(total);
    return out;
}

bool PVIterateMachOFileDescriptor(int fd, const char* path, const PVMachOSliceBlock& block) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        PVSysLog(PVLogLevelError, "Failed to stat %s : %s", path, strerror(errno));
        return false;
    }
    const off_t fileSize = st.st_size;
    if (fileSize <= 8) {
        PVSysLog(PVLogLevelError, "File at %s is not a valid mach-o (too small to contain a valid header)",
                 path);
        return false;
    }
    uint8_t magicBytes[4];
    if (!preadAll(fd, magicBytes, 4, 0)) {
        PVSysLog(PVLogLevelError, "Failed to read magic from %s : %s", path, strerror(errno));
        return false;
    }
    const uint32_t magic = load32(magicBytes);
    if (magic == kFatMagic || magic == kFatCigam) {
        uint8_t fh[kFatHeaderSize];
        if (!preadAll(fd, fh, sizeof fh, 0)) {
            PVSysLog(PVLogLevelError, "Failed to read fat header of %s : %s", path, strerror(errno));
            return false;
        }
        const bool bigEndian = magic == kFatCigam;
        const uint32_t hostMagic = bigEndian ? loadBE32(fh) : load32(fh);
        const uint32_t n = bigEndian ? loadBE32(fh + 4) : load32(fh + 4);
        PVSysLog(PVLogLevelDebug, "Got fat header with magic 0x%08x and %u archs", hostMagic, n);
        if (n > kMaxFatArchs) {
            PVSysLog(PVLogLevelError, "Number of fat archs %u exceeds the maximum %u", n, kMaxFatArchs);
            return false;
        }
        const uint64_t archBytes = uint64_t(kFatArchSize) * n;
        if (uint64_t(fileSize) <= kFatHeaderSize + archBytes) {
            PVSysLog(PVLogLevelError,
                     "File is not large enough to contain %u fat arch headers and their referenced slices.",
                     n);
            return false;
        }
        std::vector<uint8_t> raw(archBytes);
        if (n > 0 && !preadAll(fd, raw.data(), raw.size(), kFatHeaderSize)) {
            PVSysLog(PVLogLevelError, "Failed to read fat archs from %s : %s", path, strerror(errno));
            return false;
        }
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* p = raw.data() + size_t(i) * kFatArchSize;
            FatArch arch = fatArchAt(p, bigEndian);
            PVSysLog(PVLogLevelDebug,
                     "Evaluating fat slice with cputype %d; subtype %d; offset %u; size %u; align %u",
                     arch.cputype, arch.cpusubtype, arch.offset, arch.size, arch.align);
            if (off_t(arch.offset) >= fileSize) {
                PVSysLog(PVLogLevelError,
                         "Fat arch %u in %s specifies offset which is beyond the end of the file", i, path);
                return false;
            }
            // The header and commands must lie inside the slice as well as inside the file.
            off_t sliceEnd = std::min<off_t>(fileSize, off_t(arch.offset) + off_t(arch.size));
            PVMachOHeaderAndCommands hc = PVCopyMachOHeaderAndCommands(fd, arch.offset, sliceEnd);
            if (!hc.bytes) {
                PVSysLog(PVLogLevelError, "Failed to read macho header and load commands in %s at %u", path,
                         arch.offset);
                return false;
            }
            if (!block(&arch, hc.data())) break;
        }
        return true;
    }
    if (magic == kMagic32 || magic == kMagic64 || magic == kCigam32 || magic == kCigam64) {
        PVMachOHeaderAndCommands hc = PVCopyMachOHeaderAndCommands(fd, 0, fileSize);
        if (!hc.bytes) {
            PVSysLog(PVLogLevelError, "Failed to read macho header and load commands in %s at %u", path, 0u);
            return false;
        }
        (void)block(nullptr, hc.data());
        return true;
    }
    PVSysLog(PVLogLevelError, "Unknown binary with magic 0x%08x at %s", magic, path);
    return false;
}

bool PVIterateMachOFileAtPath(const char* path, const PVMachOSliceBlock& block) {
    platform::files::FileError why;
    int fd = platform::files::openRegularFile(path, O_NOFOLLOW, &why);
    if (fd < 0) {
        PVSysLog(PVLogLevelError, "Failed to open macho file at %s for reading: %s", path,
                 why.reason.c_str());
        return false;
    }
    bool ok = PVIterateMachOFileDescriptor(fd, path, block);
    close(fd);
    return ok;
}

uint32_t PVMaxLinkedSDKVersionOfMachOFile(const char* path) {
    uint32_t best = 0;
    bool ok = PVIterateMachOFileAtPath(path, [&](const FatArch*, const uint8_t* hc) {
        uint32_t magic = load32(hc);
        size_t size = (magic == kMagic64 || magic == kCigam64 ? kHeaderSize64 : kHeaderSize32) +
                      (magic == kCigam32 || magic == kCigam64 ? swap32(load32(hc + 20)) : load32(hc + 20));
        uint32_t version = sdkVersionOfHeader(hc, size);
        if (version == 0) PVSysLog(PVLogLevelError, "Failed to get SDK version from slice in %s", path);
        PVSysLog(PVLogLevelDebug, "Slice had version 0x%08x", version);
        if (version > best) best = version;
        return true;
    });
    if (!ok) {
        PVSysLog(PVLogLevelError, "Failed to iterate macho file at %s", path);
        return 0;
    }
    return best;
}

bool _isCPUTypeSupported(int32_t cputype, int32_t cpusubtype) {
    int32_t grade = 0;
    if (!gradeCpuType(cputype, cpusubtype, &grade)) {
        PVLog(PVLogLevelError, __func__, "Error calling kern.grade_cputype : %s", strerror(errno));
        return false;
    }
    return grade > 0;
}

namespace {

// Every failure of the architecture check is logged; system failures carry the POSIX error
// underneath.
bool archError(platform::Error* error, int line, long code, int posixErr, const char* legacy,
               const char* format, ...) {
    std::optional<platform::Error> underlying;
    if (posixErr != 0) underlying = PVPosixError(posixErr);
    platform::Value::Dictionary info;
    if (legacy) info = PVUserInfoWithLegacyString(legacy);
    va_list args;
    va_start(args, format);
    platform::Error e =
        _CreateAndLogErrorV("PVMachOFileMatchesMyArchitecture", line, PVInstallerErrorDomain, code,
                            underlying ? &*underlying : nullptr, legacy ? &info : nullptr, format, args);
    va_end(args);
    if (error) *error = std::move(e);
    return false;
}

}  // namespace

bool PVMachOFileMatchesMyArchitecture(const char* path, platform::Error* error) {
    if (path == nullptr) {
        return archError(error, __LINE__, 4, 0, nullptr, "input path is NULL");
    }
    platform::files::FileError why;
    int fd = platform::files::openRegularFile(path, O_NOFOLLOW, &why);
    if (fd < 0)
        return archError(error, __LINE__, 4, why.code, nullptr, "can't open input file %s: %s", path,
                         why.reason.c_str());
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        return archError(error, __LINE__, 4, errno, nullptr, "Can't stat input file %s: %s", path,
                         strerror(errno));
    uint8_t magicBytes[4] = {0, 0, 0, 0};
    ssize_t got = read(fd, magicBytes, 4);
    if (got < 0)
        return archError(error, __LINE__, 4, errno, nullptr, "Failed to read header for file %s: %s", path,
                         strerror(errno));
    if (lseek(fd, 0, SEEK_SET) != 0)
        return archError(error, __LINE__, 4, errno, nullptr, "can't seek input file %s: %s", path,
                         strerror(errno));
    const uint32_t magic = got == 4 ? load32(magicBytes) : 0;
    const off_t size = st.st_size;

    if (size > 7 && magic == kFatCigam) {
        uint8_t fh[kFatHeaderSize];
        if (!preadAll(fd, fh, sizeof fh, 0))
            return archError(error, __LINE__, 4, errno, nullptr,
                             "Failed to read fat header from input file %s: %s", path, strerror(errno));
        uint32_t n = loadBE32(fh + 4);
        if (n > kMaxFatArchs) {
            return archError(error, __LINE__, 4, 0, nullptr, "Number of fat archs %u exceeds the maximum %u",
                             n, kMaxFatArchs);
        }
        if (uint64_t(size) < kFatHeaderSize + uint64_t(kFatArchSize) * n)
            return archError(error, __LINE__, 4, 0, nullptr, "Malformed fat file: %s", path);
        std::vector<uint8_t> raw;
        try {
            raw.resize(size_t(kFatArchSize) * n);
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return archError(error, __LINE__, 4, errno, nullptr,
                             "Failed to allocate memory for fat arch(s): %s", strerror(errno));
        }
        if (n > 0 && !preadAll(fd, raw.data(), raw.size(), kFatHeaderSize))
            return archError(error, __LINE__, 4, errno, nullptr,
                             "Failed to read fat arch(s) from input file %s: %s", path, strerror(errno));
        for (uint32_t i = 0; i < n; ++i) {
            FatArch a = fatArchAt(raw.data() + size_t(i) * kFatArchSize, true);
            if (_isCPUTypeSupported(a.cputype, a.cpusubtype)) {
                PVLog(PVLogLevelDebug, __func__, "FAT matching_arch cpu_type: 0x%x cpu_subtype: 0x%x",
                      a.cputype, a.cpusubtype);
                return true;
            }
        }
        return archError(error, __LINE__, 15, 0, "IncorrectArchitecture",
                         "Failed to find matching arch for FAT input file %s", path);
    }
    const bool is32 = magic == kMagic32 || magic == kCigam32;
    const bool is64 = magic == kMagic64 || magic == kCigam64;
    if ((is32 && size >= off_t(kHeaderSize32)) || (is64 && size >= off_t(kHeaderSize64))) {
        uint8_t h[kHeaderSize64];
        size_t want = is64 ? kHeaderSize64 : kHeaderSize32;
        if (!preadAll(fd, h, want, 0))
            return archError(error, __LINE__, 4, errno, nullptr,
                             "Failed to read mach header from input file %s: %s", path, strerror(errno));
        const bool swapped = magic == kCigam32 || magic == kCigam64;
        int32_t cputype = int32_t(swapped ? swap32(load32(h + 4)) : load32(h + 4));
        int32_t cpusubtype = int32_t(swapped ? swap32(load32(h + 8)) : load32(h + 8));
        if (_isCPUTypeSupported(cputype, cpusubtype)) {
            PVLog(PVLogLevelDebug, __func__,
                  is64 ? "64-bit thin matching_arch cpu_type: 0x%x cpu_subtype: 0x%x"
                       : "32-bit thin matching_arch cpu_type: 0x%x cpu_subtype: 0x%x",
                  cputype, cpusubtype);
            return true;
        }
        return archError(error, __LINE__, 15, 0, "IncorrectArchitecture",
                         is64 ? "Failed to find matching arch for 64-bit Mach-O input file %s"
                              : "Failed to find matching arch for 32-bit Mach-O input file %s",
                         path);
    }
    return archError(error, __LINE__, 15, 0, "IncorrectArchitecture",
                     "Unknown binary format for input file %s.", path);
}
