// A Mach-O header and its load commands, as the loader's SDK-version check reads them from an
// app's executable: every command size and count comes from the file.

#include <cstddef>
#include <cstdint>

#include "platform/macho/MachOLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)platform::macho::sdkVersionOfHeader(data, size);
    return 0;
}
