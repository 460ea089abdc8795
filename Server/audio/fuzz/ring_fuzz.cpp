// The region as the plug-in's process may leave it: the input is the whole mapped region,
// header included, and the reads a sender makes are run over it until it reports nothing,
// with the header rewritten between reads from the input's last byte (the peer writing
// concurrently). Each read must stay inside the region and the destination.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Server/audio/AudioRingBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // An exact-size copy, so that any read past the region is caught by the sanitizer.
    std::vector<uint8_t> region(data, data + size - 1);
    const uint8_t choice = data[size - 1];
    BT::AudioRingBuffer ring;
    if (!ring.attach(region.data(), region.size())) return 0;
    std::vector<uint8_t> out(64 + (choice & 0x3F) * 16);
    std::vector<uint8_t> second(out.size());
    const uint32_t destinationSize = static_cast<uint32_t>(out.size());
    for (int step = 0; step < 64; ++step) {
        uint32_t got = 0;
        switch ((choice + step) % 4) {
            case 0: got = ring.readPacket(out.data(), destinationSize); break;
            case 1: got = ring.read(out.data(), destinationSize); break;
            case 2: {
                uint32_t a = 0, b = 0;
                got = ring.readPacketPair(out.data(), destinationSize, &a, second.data(), destinationSize, &b) ? 1 : 0;
                break;
            }
            default: got = ring.availableToRead(); break;
        }
        if (choice & 0x40) {
            // The peer moves `used` and the write offset behind the reader's back.
            uint32_t used = static_cast<uint32_t>(step * 37 + choice);
            std::memcpy(region.data() + 12, &used, 4);
            std::memcpy(region.data() + 8, &used, 4);
        }
        if (choice & 0x80) {
            const uint8_t byte = static_cast<uint8_t>(step);
            ring.writePacket(&byte, 1);
        }
        if (got == 0 && !(choice & 0xC0)) break;
    }
    return 0;
}
