// What a sink says about its endpoints, as the AVDTP layer hands it over: capability elements
// from Get (All) Capabilities, or the elements of the sink's own Set Configuration. The first
// byte picks the road (bit 0: the sink configures; bits 1-2: the MTU; bit 3: internal build
// with AAC off) and the rest is elements of [category, media type, codec type, length, bytes],
// each copied into a buffer of exactly its length so that a read past it is caught. The
// configuration is then turned into media parameters, which must stay within the payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Server/audio/A2DPStreamConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::vector<std::unique_ptr<uint8_t[]>> bytes;
    std::vector<OI_AVDTP_CAPABILITY> elements;
    for (size_t at = 1; at + 4 <= size && elements.size() < 32;) {
        OI_AVDTP_CAPABILITY e{};
        e.serviceCategory = data[at];
        e.param1 = data[at + 1];
        e.param2 = data[at + 2];
        const size_t length = std::min<size_t>(data[at + 3], size - at - 4);
        e.length = static_cast<uint8_t>(length);
        if (length) {
            bytes.push_back(std::make_unique<uint8_t[]>(length));
            std::copy(data + at + 4, data + at + 4 + length, bytes.back().get());
            e.data = bytes.back().get();
        }
        elements.push_back(e);
        at += 4 + length;
    }
    A2DPSystemFacts facts;
    facts.vendorId = 76;
    facts.internalBuild = mode & 8;
    A2DPStreamConfigList list(facts);
    list.buildLocalEndpoints();
    const BD_ADDR address{{1, 2, 3, 4, 5, 6}};
    A2DPStreamConfig* r = list.create(address, nullptr);
    const auto count = static_cast<uint32_t>(elements.size());
    if (mode & 1) {
        if (list.acceptConfiguration(address, 1, 2, 1, elements.data(), count) != a2dp::kAccepted) return 0;
    } else {
        const OI_AVDTP_SEP_INFO seps[] = {{0, 1, 1, 0}, {0, 1, 2, 0}};
        r->saveDiscoveredEndpoints(seps, 2);
        // Half the elements to each endpoint.
        r->parseCapabilities(count / 2, elements.data(), 1);
        r->parseCapabilities(count - count / 2, elements.data() + count / 2, 2);
        if (!list.pickConfiguration(address)) return 0;
        list.setHandle(address, 1);
    }
    static const uint32_t kMtus[] = {0, 48, 672, 895};
    const uint32_t payload = list.setRtpFrameLength(1, kMtus[(mode >> 1) & 3]);
    list.applyConfiguration(1);
    if (r->framesPerPacket * r->frameLength > payload) std::abort();
    r->codecType();
    return 0;
}
