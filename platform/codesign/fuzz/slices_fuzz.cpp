// Executables to be signed or verified are files from outside: the input is a whole file,
// thin or fat, read by the signature reader (through a real descriptor, as it reads files),
// split into slices and joined again, and each slice prepared for a signature, so every
// offset and size the headers and load commands announce is checked.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/codesign/CodeSignature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform::codesign;
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    static const int fd = ::memfd_create("slices_fuzz", 0);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    MachOReadError why;
    (void)readSliceSignatures(fd, &why);
    bool fat = false;
    if (auto slices = splitSlices(file, &fat)) {
        (void)joinSlices(*slices, fat);
        for (const auto& slice : *slices) {
            uint32_t dataoff = 0;
            std::string reason;
            (void)prepareSliceForSignature(slice.bytes, 256, &dataoff, &reason);
        }
    }
    return 0;
}
