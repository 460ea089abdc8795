#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/tavel/Object.h"

// The compact binary form of messages. A frame is a fixed header followed by the encoded
// body; descriptors travel beside it in SCM_RIGHTS, referenced from the body by index.
namespace platform::tavel::wire {

constexpr uint32_t kMagic = 0x31564154;  // "TAV1", little-endian
constexpr size_t kHeaderSize = 28;
// Bodies above this are refused on both sides; large buffers go in shared memory.
constexpr uint32_t kMaxBodySize = 16u << 20;
// The kernel passes at most this many descriptors in one SCM_RIGHTS message.
constexpr uint16_t kMaxFds = 253;
constexpr int kMaxDepth = 64;
// Values (containers and scalars, at every level) in one message: what a frame decodes into
// stays a small multiple of the frame, whatever its counts announce.
constexpr size_t kMaxValues = 1u << 20;

enum class Kind : uint8_t {
    Message = 1,  // one-way
    Request = 2,  // the sender waits for a Reply with inReplyTo = serial
    Reply = 3,
    Goodbye = 4,  // the service ended this connection on purpose: it will not come back
};

struct Header {
    uint32_t bodySize = 0;
    Kind kind = Kind::Message;
    uint16_t fdCount = 0;
    uint64_t serial = 0;
    uint64_t inReplyTo = 0;
};

void writeHeader(const Header& h, uint8_t out[kHeaderSize]);
// False on a bad magic, kind or size.
bool readHeader(const uint8_t in[kHeaderSize], Header& h, std::string& error);

// An encoded body and the descriptors it refers to (duplicates owned by this object).
struct Encoded {
    std::vector<uint8_t> body;
    std::vector<int> fds;
    Encoded() = default;
    Encoded(Encoded&&) noexcept;
    Encoded& operator=(Encoded&&) noexcept;
    ~Encoded();
};

// Encodes a value. Fails (with a reason) on values that cannot travel: connections, errors,
// descriptors that cannot be duplicated, too many descriptors, or a body over the limit.
bool encode(const Object& value, Encoded& out, std::string& error);

// Strict decoding: every byte used, every descriptor referenced exactly once, sizes bounded,
// strings valid UTF-8, no duplicate keys. Takes ownership of `fds` (all closed on failure).
bool decode(const uint8_t* body, size_t size, std::vector<int>& fds, Object& out, std::string& error);

}  // namespace platform::tavel::wire
