// Property lists come from files other processes wrote (preferences, bundles' Info files,
// installation manifests, archives in messages): the bytes go to the reader as they are, which
// takes either form by its header, and whatever it accepts is written back in both forms,
// since a value the reader builds must always be writable.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/plist/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform::plist;
    platform::Error error;
    auto value = parse(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (value) {
        (void)serialize(*value, Format::Binary);
        (void)serialize(*value, Format::XML);
    }
    return 0;
}
