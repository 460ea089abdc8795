// Keyed archives arrive inside messages from other processes: the bytes are unarchived as a
// whole (either property-list form), once openly and once with secure decoding, which walks
// the object graph with its class checks; a decoded root is archived again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/plist/KeyedArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform::plist;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    platform::Error error;
    if (auto root = unarchive(bytes, &error)) (void)archivedData(*root);
    UnarchiveOptions secure;
    secure.allowedClasses = {"ZKOnlyThisClass"};  // any other own class is refused
    (void)unarchive(bytes, &error, secure);
    (void)unarchiveTopLevelData(bytes, &error);
    return 0;
}
