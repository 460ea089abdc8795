#include "platform/macho/MachOLayout.h"

#include <cerrno>

namespace platform::macho {

uint32_t sdkVersionOfHeader(const uint8_t* buf, size_t size) {
    if (buf == nullptr || size < kHeaderSize32) return 0;
    uint32_t magic = load32(buf);
    size_t headerSize;
    if (magic == kMagic32)
        headerSize = kHeaderSize32;
    else if (magic == kMagic64)
        headerSize = kHeaderSize64;
    else
        return 0;
    if (size < headerSize) return 0;
    uint32_t ncmds = load32(buf + 16);
    uint64_t sizeofcmds = load32(buf + 20);
    if (headerSize + sizeofcmds > size) return 0;
    const uint8_t* cmd = buf + headerSize;
    const uint8_t* end = cmd + sizeofcmds;
    for (uint32_t i = 0; i < ncmds; ++i) {
        if (size_t(end - cmd) < kLoadCommandPrefixSize) return 0;
        uint32_t type = load32(cmd);
        uint32_t cmdsize = load32(cmd + 4);
        if (cmdsize < kLoadCommandPrefixSize || cmdsize > size_t(end - cmd)) return 0;
        switch (type) {
            case kLoadCommandVersionMinMacOS:
            case kLoadCommandVersionMinPhoneOS:
            case kLoadCommandVersionMinTVOS:
            case kLoadCommandVersionMinWatchOS:
                // {cmd, cmdsize, version, sdk}
                if (cmdsize >= 16) return load32(cmd + 12);
                return 0;
            case kLoadCommandBuildVersion:
                // {cmd, cmdsize, platform, minos, sdk, ntools}
                if (cmdsize >= 24) return load32(cmd + 16);
                return 0;
            default:
                break;
        }
        cmd += cmdsize;
    }
    return 0;
}

bool gradeCpuType(int32_t cputype, int32_t cpusubtype, int32_t* grade) {
    (void)cpusubtype;
    if (grade == nullptr) {
        errno = EINVAL;
        return false;
    }
    // Linux has no such grading: this host runs its own architecture's code (and, on x86-64,
    // 32-bit x86 code as well). Any subtype of a supported type runs.
#if defined(__x86_64__)
    *grade = cputype == kCpuTypeX86_64 ? 2 : cputype == kCpuTypeX86 ? 1 : 0;
#elif defined(__i386__)
    *grade = cputype == kCpuTypeX86 ? 1 : 0;
#elif defined(__aarch64__)
    *grade = cputype == kCpuTypeArm64 ? 2 : 0;
#elif defined(__arm__)
    *grade = cputype == kCpuTypeArm ? 1 : 0;
#else
    *grade = 0;
#endif
    return true;
}

}  // namespace platform::macho
