#include "installation/lib/PVSignatureAgnosticHasher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "installation/lib/PVErrors.h"
#include "installation/lib/PVMachO.h"
#include "installation/lib/PVUtilities.h"
#include "platform/files/RegularFile.h"

using namespace platform::macho;

namespace {

constexpr size_t kReadBufferSize = 16 * 1024;
constexpr uint32_t kMaxSizeOfCmds = 4096;
constexpr uint32_t kMaxDataSections = 4096;

struct Range {
    uint64_t start;
    uint64_t length;
};

}  // namespace

PVSignatureAgnosticHasher::PVSignatureAgnosticHasher(platform::URL url,
                                                     std::optional<std::string> sectionName)
    : url_(std::move(url)), sectionName_(std::move(sectionName)), path_(PVPathOfURL(url_)) {}

PVSignatureAgnosticHasher::~PVSignatureAgnosticHasher() {
    if (fd_ >= 0) close(fd_);
}

uint64_t PVSignatureAgnosticHasher::packedNumberForCPUType(int32_t cputype, int32_t subtype) {
    return uint64_t(uint32_t(cputype)) << 32 | uint32_t(subtype);
}

void PVSignatureAgnosticHasher::unpackPackedCpuTypeAndSubType(uint64_t packed, int32_t* cputype,
                                                              int32_t* subtype) {
    if (cputype) *cputype = int32_t(uint32_t(packed >> 32));
    if (subtype) *subtype = int32_t(uint32_t(packed));
}

std::optional<std::string> PVSignatureAgnosticHasher::_hashSliceAtOffset(uint64_t offset, uint64_t size,
                                                                         const uint8_t* hc,
                                                                         uint64_t* dictionaryKey,
                                                                         platform::Error* error) {
    const char* path = path_.c_str();
    auto fail = [&](platform::Error e) -> std::optional<std::string> {
        if (error) *error = std::move(e);
        return std::nullopt;
    };
#define HASH_FAIL(underlying, ...)                                                                      \
    return fail(_CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 73, underlying, nullptr, \
                                   __VA_ARGS__))

    const uint32_t magic = load32(hc);
    size_t headerSize;
    if (magic == kMagic32) {
        headerSize = kHeaderSize32;
    } else if (magic == kMagic64) {
        headerSize = kHeaderSize64;
    } else if (magic == kCigam32 || magic == kCigam64) {
        HASH_FAIL(nullptr, "Header magic indicates non-native-endian slice; that's not allowed.");
    } else {
        HASH_FAIL(nullptr, "Invalid mach_header.magic in %s : 0x%08x", path, magic);
    }
    if (dictionaryKey)
        *dictionaryKey = packedNumberForCPUType(int32_t(load32(hc + 4)), int32_t(load32(hc + 8)));
    const uint32_t ncmds = load32(hc + 16);
    const uint32_t sizeofcmds = load32(hc + 20);
    if (sizeofcmds > kMaxSizeOfCmds) HASH_FAIL(nullptr, "Invalid mach_header.sizeofcmds in %s", path);

    // Offsets below are relative to the slice start, which is also the buffer start.
    std::optional<uint64_t> linkeditVmSize, linkeditFileSize, sigCommand;
    size_t fieldWidth = 0;
    uint32_t dataoff = 0, datasize = 0;
    bool holdsSection = false;
    const uint64_t cmdsEnd = headerSize + uint64_t(sizeofcmds);
    uint64_t at = headerSize;
    for (uint32_t i = 0; i < ncmds; ++i) {
        if (at + kLoadCommandPrefixSize > cmdsEnd)
            HASH_FAIL(nullptr, "Load command %d exceeds bounds in %s", int(i), path);
        const uint8_t* c = hc + at;
        const uint32_t cmd = load32(c);
        const uint32_t cmdsize = load32(c + 4);
        if (cmdsize < kLoadCommandPrefixSize || at + cmdsize > cmdsEnd)
            HASH_FAIL(nullptr, "Load command %d exceeds bounds in %s", int(i), path);
        if (cmd == kLoadCommandCodeSignature) {
            // A second signature command could move the skipped range; only one is accepted.
            if (cmdsize != kCodeSignatureCommandSize || sigCommand)
                HASH_FAIL(nullptr, "Invalid LC_CODE_SIGNATURE command in %s", path);
            sigCommand = at;
            dataoff = load32(c + kCodeSignatureDataOffOffset);
            datasize = load32(c + kCodeSignatureDataSizeOffset);
        } else if (cmd == kLoadCommandSegment || cmd == kLoadCommandSegment64) {
            const bool seg64 = cmd == kLoadCommandSegment64;
            const size_t fixed = seg64 ? kSegment64FixedSize : kSegment32FixedSize;
            // Every field read below must lie inside this command.
            if (cmdsize < fixed) HASH_FAIL(nullptr, "Load command %d exceeds bounds in %s", int(i), path);
            const char* segname = reinterpret_cast<const char*>(c + kSegmentNameOffset);
            if (strncmp(segname, "__LINKEDIT", 10) == 0) {
                if (linkeditVmSize) HASH_FAIL(nullptr, "Load command %d exceeds bounds in %s", int(i), path);
                fieldWidth = seg64 ? 8 : 4;
                linkeditVmSize = at + (seg64 ? kSegment64VmSizeOffset : kSegment32VmSizeOffset);
                linkeditFileSize = at + (seg64 ? kSegment64FileSizeOffset : kSegment32FileSizeOffset);
            }
            if (sectionName_ && strncmp(segname, "__DATA", 6) == 0) {
                const uint32_t nsects = load32(c + (seg64 ? kSegment64NSectsOffset : kSegment32NSectsOffset));
                const size_t sectSize = seg64 ? kSection64Size : kSection32Size;
                if (nsects > kMaxDataSections)
                    HASH_FAIL(nullptr, "__DATA segment has too many sections in %s", path);
                if (uint64_t(cmdsize) < fixed + uint64_t(sectSize) * nsects)
                    HASH_FAIL(nullptr, "__DATA segment exceeds bounds in %s", path);
                for (uint32_t s = 0; s < nsects; ++s) {
                    const char* sectname = reinterpret_cast<const char*>(c + fixed + size_t(s) * sectSize);
                    if (strncmp(sectname, sectionName_->c_str(), kSectionNameSize) == 0) holdsSection = true;
                }
            }
        }
        at += cmdsize;
    }
    if (!linkeditVmSize) HASH_FAIL(nullptr, "Failed to find __LINKEDIT segment in %s", path);
    if (!sigCommand) HASH_FAIL(nullptr, "Failed to find LC_CODE_SIGNATURE load command in %s", path);
    if (*sigCommand < *linkeditVmSize || *sigCommand < *linkeditFileSize)
        HASH_FAIL(nullptr, "__LINKEDIT segment found after LC_CODE_SIGNATURE load command in %s", path);
    // The signature data must start behind the header and all commands, so that the skipped
    // ranges come in order and never overlap.
    if (uint64_t(dataoff) < cmdsEnd)
        HASH_FAIL(nullptr,
                  "LC_CODE_SIGNATURE command's data offset is less than the size of the mach header in %s",
                  path);

    const Range ranges[] = {
        {*linkeditVmSize, fieldWidth},
        {*linkeditFileSize, fieldWidth},
        {*sigCommand + kCodeSignatureDataSizeOffset, 4},
        {dataoff, datasize},
    };

    if (lseek(fd_, off_t(offset), SEEK_SET) < 0) {
        int err = errno;
        platform::Error u = _CreateError(__func__, __LINE__, PVPosixErrorDomain, err, nullptr, nullptr,
                                         "lseek to %lld failed: %s", (long long)offset, strerror(err));
        HASH_FAIL(&u, "Failed to seek to %lld in %s : %s", (long long)offset, path, strerror(err));
    }
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(kReadBufferSize);
    } catch (const std::bad_alloc&) {
        platform::Error u =
            _CreateError(__func__, __LINE__, PVPosixErrorDomain, ENOMEM, nullptr, nullptr,
                         "Failed to allocate %lld bytes : %s", (long long)kReadBufferSize, strerror(ENOMEM));
        HASH_FAIL(&u, "Failed to allocate hash read buffer: %s", strerror(ENOMEM));
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr) != 1)
        HASH_FAIL(nullptr, "Failed to allocate hash read buffer: %s", strerror(ENOMEM));
    std::optional<platform::Error> readError;
    auto feed = [&](uint64_t length) -> bool {
        while (length > 0) {
            size_t want = size_t(std::min<uint64_t>(length, kReadBufferSize));
            ssize_t n;
            do {
                n = read(fd_, buffer.data(), want);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                int err = errno;
                platform::Error u =
                    _CreateError(__func__, __LINE__, PVPosixErrorDomain, err, nullptr, nullptr,
                                 "Failed to read %zu bytes : %s", want, strerror(err));
                readError = _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 73, &u, nullptr,
                                               "Failed to read file at %s: %s", path, strerror(err));
                return false;
            }
            if (size_t(n) != want) {
                readError = _CreateAndLogError(
                    __func__, __LINE__, PVInstallerErrorDomain, 73, nullptr, nullptr,
                    "Expected to read %zu bytes but got %ld bytes when reading %s", want, long(n), path);
                return false;
            }
            EVP_DigestUpdate(sha.get(), buffer.data(), want);
            length -= want;
        }
        return true;
    };

    uint64_t position = 0;
    for (const Range& r : ranges) {
        if (r.start > position) {
            if (!feed(r.start - position)) return fail(std::move(*readError));
            position = r.start;
        }
        uint64_t end = r.start + r.length;
        if (end > position) {
            if (lseek(fd_, off_t(end - position), SEEK_CUR) < 0) {
                int err = errno;
                platform::Error u = _CreateError(__func__, __LINE__, PVPosixErrorDomain, err, nullptr,
                                                 nullptr, "lseek to %lld from current offset failed: %s",
                                                 (long long)(end - position), strerror(err));
                HASH_FAIL(&u, "Failed to seek to %lld from current offset in %s : %s",
                          (long long)(end - position), path, strerror(err));
            }
            position = end;
        }
    }
    if (position > size)
        HASH_FAIL(nullptr, "Hashed more (%lld) than slice length %llu in %s", (long long)position,
                  (unsigned long long)size, path);
    if (!feed(size - position)) return fail(std::move(*readError));
#undef HASH_FAIL

    unsigned char digest[20];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &digestLength);
    if (holdsSection) ++countOfSlicesWithNamedSection_;
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool PVSignatureAgnosticHasher::performHashWithError(platform::Error* error) {
    const char* path = path_.c_str();
    platform::files::FileError why;
    fd_ = platform::files::openRegularFile(path, 0, &why);
    if (fd_ < 0) {
        int err = why.code;
        platform::Error u = _CreateError(__func__, __LINE__, PVPosixErrorDomain, err, nullptr, nullptr,
                                         "Failed to open %s: %s", path, why.reason.c_str());
        platform::Error e =
            _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 73, &u, nullptr,
                               "Failed to open executable for reading at %s : %s", path, why.reason.c_str());
        if (error) *error = std::move(e);
        return false;
    }
    std::map<uint64_t, std::string> hashes;
    std::optional<platform::Error> sliceError;
    countOfSlicesWithNamedSection_ = 0;
    bool walked = PVIterateMachOFileDescriptor(fd_, path, [&](const FatArch* fa, const uint8_t* hc) -> bool {
        const uint32_t filetype = load32(hc + 12);
        const int32_t cputype = int32_t(load32(hc + 4));
        const int32_t cpusubtype = int32_t(load32(hc + 8));
        if (filetype != kFileTypeExecute) {
            sliceError = _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 73, nullptr, nullptr,
                                            "Mach header specified unknown filetype %u", filetype);
            return false;
        }
        uint64_t offset, size;
        if (fa) {
            if (fa->cputype != cputype) {
                sliceError =
                    _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 73, nullptr, nullptr,
                                       "Mismatched cputype between fat_arch and mach_header: fa: %d, mh: %d",
                                       fa->cputype, cputype);
                return false;
            }
            if (fa->cpusubtype != cpusubtype) {
                sliceError = _CreateAndLogError(
                    __func__, __LINE__, PVInstallerErrorDomain, 73, nullptr, nullptr,
                    "Mismatched cpusubtype between fat_arch and mach_header: fa: %d, mh: %d", fa->cpusubtype,
                    cpusubtype);
                return false;
            }
            offset = fa->offset;
            size = fa->size;
        } else {
            struct stat st;
            if (fstat(fd_, &st) != 0) {
                int err = errno;
                platform::Error u = _CreateError(__func__, __LINE__, PVPosixErrorDomain, err, nullptr,
                                                 nullptr, "fstat of %s failed: %s", path, strerror(err));
                sliceError = _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 73, &u, nullptr,
                                                "Could not determine size of %s : %s", path, strerror(err));
                return false;
            }
            offset = 0;
            size = uint64_t(st.st_size);
        }
        uint64_t key = 0;
        platform::Error e;
        std::optional<std::string> digest = _hashSliceAtOffset(offset, size, hc, &key, &e);
        if (!digest) {
            sliceError = std::move(e);
            return false;
        }
        if (hashes.count(key)) {
            sliceError = _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 73, nullptr, nullptr,
                                            "Already have an entry in hashes dictionary for key %llu",
                                            (unsigned long long)key);
            return false;
        }
        hashes.emplace(key, std::move(*digest));
        return true;
    });
    bool ok = true;
    if (sliceError) {
        if (error) *error = std::move(*sliceError);
        ok = false;
    } else if (!walked) {
        platform::Error e = _CreateAndLogError(__func__, __LINE__, PVInstallerErrorDomain, 73, nullptr,
                                               nullptr, "Could not iterate slices in macho %s", path);
        if (error) *error = std::move(e);
        ok = false;
    }
    hashes_ = std::move(hashes);
    hasNamedSection_ = countOfSlicesWithNamedSection_ == hashes_.size();
    close(fd_);
    fd_ = -1;
    return ok;
}
