#pragma once

#include <cstddef>
#include <cstdint>

// The on-disk layout of Mach-O executables (thin and fat), as the loader and the code-signing
// tools read them. Multi-byte fields of thin headers are in the file's own byte order (little-
// endian for every slice we accept); fat headers are always big-endian on disk.
namespace platform::macho {

constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCigam32 = 0xCEFAEDFE;
constexpr uint32_t kCigam64 = 0xCFFAEDFE;
constexpr uint32_t kFatMagic = 0xCAFEBABE;  // as a big-endian number
constexpr uint32_t kFatCigam = 0xBEBAFECA;  // how the big-endian magic reads on this host

constexpr uint32_t kFileTypeExecute = 2;
constexpr uint32_t kFileTypeDylib = 6;

constexpr uint32_t kLoadCommandSegment = 0x1;
constexpr uint32_t kLoadCommandSegment64 = 0x19;
constexpr uint32_t kLoadCommandCodeSignature = 0x1D;
constexpr uint32_t kLoadCommandVersionMinMacOS = 0x24;
constexpr uint32_t kLoadCommandVersionMinPhoneOS = 0x25;
constexpr uint32_t kLoadCommandVersionMinTVOS = 0x2F;
constexpr uint32_t kLoadCommandVersionMinWatchOS = 0x30;
constexpr uint32_t kLoadCommandBuildVersion = 0x32;

constexpr int32_t kCpuArchAbi64 = 0x01000000;
constexpr int32_t kCpuArchAbi64_32 = 0x02000000;
constexpr int32_t kCpuTypeX86 = 7;
constexpr int32_t kCpuTypeX86_64 = kCpuTypeX86 | kCpuArchAbi64;
constexpr int32_t kCpuTypeArm = 12;
constexpr int32_t kCpuTypeArm64 = kCpuTypeArm | kCpuArchAbi64;
constexpr int32_t kCpuTypeArm64_32 = kCpuTypeArm | kCpuArchAbi64_32;
constexpr int32_t kCpuSubtypeArmV7K = 12;

constexpr size_t kHeaderSize32 = 28;
constexpr size_t kHeaderSize64 = 32;
constexpr size_t kFatHeaderSize = 8;
constexpr size_t kFatArchSize = 20;
constexpr size_t kLoadCommandPrefixSize = 8;
constexpr size_t kCodeSignatureCommandSize = 16;

// Offsets of the fields read from segment commands.
constexpr size_t kSegmentNameOffset = 8;
constexpr size_t kSegmentNameSize = 16;
constexpr size_t kSegment32VmSizeOffset = 28;
constexpr size_t kSegment32FileOffOffset = 32;
constexpr size_t kSegment32FileSizeOffset = 36;
constexpr size_t kSegment32NSectsOffset = 48;
constexpr size_t kSegment32FixedSize = 56;
constexpr size_t kSection32Size = 68;
constexpr size_t kSegment64VmSizeOffset = 32;
constexpr size_t kSegment64FileOffOffset = 40;
constexpr size_t kSegment64FileSizeOffset = 48;
constexpr size_t kSegment64NSectsOffset = 64;
constexpr size_t kSegment64FixedSize = 72;
constexpr size_t kSection64Size = 80;
constexpr size_t kSectionNameSize = 16;
constexpr size_t kCodeSignatureDataOffOffset = 8;
constexpr size_t kCodeSignatureDataSizeOffset = 12;

struct MachHeader {
    uint32_t magic;
    int32_t cputype;
    int32_t cpusubtype;
    uint32_t filetype;
    uint32_t ncmds;
    uint32_t sizeofcmds;
    uint32_t flags;
};

struct FatHeader {
    uint32_t magic;
    uint32_t nfat_arch;
};

struct FatArch {
    int32_t cputype;
    int32_t cpusubtype;
    uint32_t offset;
    uint32_t size;
    uint32_t align;
};

inline uint32_t swap32(uint32_t v) {
    return __builtin_bswap32(v);
}

// Reads a little-endian field from an unaligned buffer.
inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t load64(const uint8_t* p) {
    return uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32;
}
inline void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store64(uint8_t* p, uint64_t v) {
    store32(p, uint32_t(v));
    store32(p + 4, uint32_t(v >> 32));
}
inline uint32_t loadBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void storeBE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// The SDK version (major << 16 | minor << 8 | patch) that the loader records for a header
// followed by its load commands (`size` bytes in all), or 0 when none is recorded or the
// commands are malformed.
uint32_t sdkVersionOfHeader(const uint8_t* headerAndCommands, size_t size);

// The kernel's grading of a CPU type and subtype: above 0 when this machine runs such code,
// 0 when it does not. False (with errno) when the grading is not available.
bool gradeCpuType(int32_t cputype, int32_t cpusubtype, int32_t* grade);

}  // namespace platform::macho
