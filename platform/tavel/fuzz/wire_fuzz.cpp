// Every frame a peer sends over a messaging connection: the input is a whole frame, header and
// body, read as the connection reads it. The header's descriptor count is met with that many
// real descriptors (up to a few), because the decoder must close each one whatever the body
// says; an accepted body is encoded again, since what one side decodes must be sendable.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/tavel/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform::tavel;
    if (size < wire::kHeaderSize) return 0;
    wire::Header header;
    std::string error;
    if (!wire::readHeader(data, header, error)) return 0;
    const size_t bodySize = std::min<size_t>(header.bodySize, size - wire::kHeaderSize);
    std::vector<int> fds;
    for (uint16_t i = 0; i < std::min<uint16_t>(header.fdCount, 4); ++i)
        fds.push_back(::open("/dev/null", O_RDONLY));
    Object value;
    if (wire::decode(data + wire::kHeaderSize, bodySize, fds, value, error)) {
        wire::Encoded again;
        (void)wire::encode(value, again, error);
    }
    return 0;
}
