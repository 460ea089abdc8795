// Executables of apps being installed are files from outside: the input is a whole file, thin
// or fat, read (through a real descriptor, as the installer opens files) by the slice walker
// with each slice's header and commands, by the SDK-version check and by the hash that leaves
// the signature out.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "installation/lib/PVMachO.h"
#include "installation/lib/PVSignatureAgnosticHasher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("macho_fuzz", 0);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    (void)PVIterateMachOFileDescriptor(fd, path.c_str(),
                                       [](const platform::macho::FatArch*, const uint8_t*) { return true; });
    (void)PVMaxLinkedSDKVersionOfMachOFile(path.c_str());
    PVSignatureAgnosticHasher hasher(platform::URL::fileURL(path), std::string("__text"));
    platform::Error error;
    (void)hasher.performHashWithError(&error);
    return 0;
}
