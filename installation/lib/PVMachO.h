#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/macho/MachOLayout.h"
#include "platform/objects/Error.h"

// Reading executables in the Mach-O format, thin or fat. Diagnostics go to the system log;
// the functions report nothing but their result.

// The header of a slice followed by all of its load commands exactly as stored.
struct PVMachOHeaderAndCommands {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    const uint8_t* data() const { return bytes.get(); }
};

// Per slice: the slice's fat entry in host byte order (null for a thin file) and its header and
// commands; answers true to go on with the next slice.
using PVMachOSliceBlock =
    std::function<bool(const platform::macho::FatArch* fatArch, const uint8_t* headerAndCommands)>;

bool PVIterateMachOFileAtPath(const char* path, const PVMachOSliceBlock& block);
bool PVIterateMachOFileDescriptor(int fd, const char* path, const PVMachOSliceBlock& block);

// Empty (bytes null) on failure.
PVMachOHeaderAndCommands PVCopyMachOHeaderAndCommands(int fd, off_t offset, off_t fileSize);

// The highest SDK version recorded by any slice, 0 on any failure.
uint32_t PVMaxLinkedSDKVersionOfMachOFile(const char* path);

// Whether the file holds a slice that this machine can run (code 15 when none does).
bool PVMachOFileMatchesMyArchitecture(const char* path, platform::Error* error);
bool _isCPUTypeSupported(int32_t cputype, int32_t cpusubtype);
