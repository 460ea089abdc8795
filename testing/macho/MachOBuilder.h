#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/macho/MachOLayout.h"

// Builds small Mach-O files for tests: one slice with a __TEXT segment, optional __DATA sections,
// a __LINKEDIT segment and an optional code-signature command whose data sits at the end of the
// slice, or a fat file of such slices.
namespace zelko::testing {

struct SliceSpec {
    bool is64 = true;
    int32_t cputype = platform::macho::kCpuTypeX86_64;
    int32_t cpusubtype = 3;
    uint32_t filetype = platform::macho::kFileTypeExecute;
    std::string code = "code bytes of the slice";
    std::vector<std::string> dataSections;  // names of sections in a __DATA segment
    bool linkedit = true;
    uint32_t linkeditPayload = 48;  // bytes of __LINKEDIT before the signature
    bool codeSignature = true;
    uint32_t signatureSize = 64;  // bytes of signature data
    uint8_t signatureFill = 0xA5;
    bool signatureBeforeLinkedit = false;  // put the code-signature command first
    uint32_t sdkVersion = 0;               // LC_BUILD_VERSION when non-zero
    uint32_t headerPad = 512;              // room between the load commands and the code
};

std::string buildSlice(const SliceSpec& spec);

struct FatSlice {
    std::string bytes;
    uint32_t align = 4;  // log2 of the slice alignment
};

// A fat file; the CPU type and subtype of each entry come from the slice's header.
std::string buildFat(const std::vector<FatSlice>& slices);

// Offsets of the fields that a code signature changes, for tests that alter them.
struct SliceFields {
    size_t linkeditVmSize = 0, linkeditFileSize = 0, fieldWidth = 0;
    size_t sigDataOff = 0, sigDataSize = 0;  // offsets of the dataoff / datasize fields
    uint32_t dataoff = 0, datasize = 0;
};
SliceFields sliceFields(const std::string& slice);

}  // namespace zelko::testing
