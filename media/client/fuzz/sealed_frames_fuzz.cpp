// Sealed payloads a paired remote sends: a verified session opens them. The input is a list of
// steps: 0x00 N takes the remote's N-th real sealed frame (N < 8), anything else a frame of raw
// bytes (2-byte length and bytes). While the session is valid, real frames in their order open
// to what was sealed; once a frame fails, nothing opens any more.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/client/fuzz/PairingFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pairing_fuzz::useScratchRoot();
    static bool paired = [] {
        auto p = pairing_fuzz::run(kSVCryptoPairingStateSetup);
        return p.accessory->isValid() && p.initiator->isValid();
    }();
    if (!paired) std::abort();
    auto pair = pairing_fuzz::run(kSVCryptoPairingStateVerify);
    if (!pair.accessory->isValid()) std::abort();
    std::vector<std::string> sealed;
    for (int i = 0; i < 8; ++i) sealed.push_back(*pair.initiator->seal("frame " + std::to_string(i)));
    size_t next = 0;  // the next real frame the accessory expects
    bool broken = false;
    size_t at = 0;
    while (at < size) {
        std::string frame;
        std::optional<size_t> real;
        if (data[at] == 0 && at + 1 < size) {
            real = data[at + 1] % sealed.size();
            frame = sealed[*real];
            at += 2;
        } else {
            if (at + 2 > size) break;
            size_t len = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
            frame.assign(reinterpret_cast<const char*>(data + at + 2), len);
            at += 2 + len;
        }
        auto plain = pair.accessory->open(frame);
        if (broken && plain) std::abort();
        if (!plain) {
            broken = true;
            if (pair.accessory->isValid()) std::abort();
            continue;
        }
        // Only the frame that comes next in order opens, and to what was sealed.
        if (!real || *real != next || *plain != "frame " + std::to_string(next)) std::abort();
        ++next;
    }
    return 0;
}
