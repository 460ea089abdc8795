// uhid events come from the kernel, or from any process that may reach a device's socket: the
// parser must take every length and field value without reading past the packet.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/hid/UserDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so a read past the packet is one past the heap block.
    std::vector<uint8_t> packet(data, data + size);
    auto request = platform::hid::parseUhidEvent(packet.data(), packet.size());
    if (request && request->data.size() > 4096) __builtin_trap();
    return 0;
}
