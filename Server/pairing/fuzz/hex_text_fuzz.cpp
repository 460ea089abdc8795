// Stored key texts are read with hexTextToBytes: the first byte is the byte count asked for
// (0 to 31), the rest the text, NUL-terminated in a buffer of its exact size so that a read past
// the end shows. What parses must be what the key text of those bytes reads as.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Server/pairing/KeyStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t count = data[0] % 32;
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    uint8_t out[32];
    if (!hexTextToBytes(text.data(), out, count) || count != 16) return 0;
    // The canonical text of what was read reads back as the same bytes.
    uint8_t again[16];
    if (!hexTextToBytes(keyText(out).c_str(), again, 16) || std::memcmp(out, again, 16) != 0) std::abort();
    return 0;
}
