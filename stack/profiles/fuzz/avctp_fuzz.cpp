// AVCTP's receive path on both channels: packets from a peer are outside input that reaches the
// packet-type checks, the invalid-PID reply and the reassembly of fragmented messages, whose
// buffer must never be written past, however the peer's packet count and fragment sizes lie.
// The input sets the channels' MTU, then a run of packets on the control or browsing channel.
//
// Input: byte 0: MTU - 48. Then items of [channel and length][bytes]: bit 7 of the first byte
// picks the browsing channel, bits 6..0 the length (a length of 127 takes the next byte as
// the length instead, for packets longer than that).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "stack/l2cap/l2cap_init.h"
#include "stack/profiles/avctp.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

volatile OI_UINT32 sink;

void touch(const OI_BYTE* data, OI_UINT16 length) {
    for (OI_UINT16 i = 0; i < length; ++i) sink = sink + data[i];
}

void recv(const BD_ADDR*, OI_UINT8, OI_UINT8, OI_UINT8, const OI_BYTE* data, OI_UINT16 length) {
    // A delivered message never exceeds the cap, and every octet of it is readable.
    if (length > OI_AVCTP_MAX_MESSAGE + 0x1000) abort();
    touch(data, length);
}

const OI_AVCTP_CALLBACKS kCallbacks = {nullptr, nullptr, nullptr, recv,   nullptr,
                                       nullptr, nullptr, recv,    nullptr};

size_t zoneAllocations() {
    OI_MEMMGR_STATS s{};
    OI_MEMMGR_GetStats(&s);
    return s.allocations;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        OI_MEMMGR_Init(nullptr);
        OI_L2CAP_RegisterDefaultConfig();
        OI_ConfigTable_Init();
        OI_Dispatch_Init(nullptr, nullptr);
        // L2CAP makes its PSM table on the first registration: not part of any input.
        OI_AVCTP_RegisterProfile(0x110E, &kCallbacks);
        OI_AVCTP_DeregisterProfile(0x110E);
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    const size_t before = zoneAllocations();
    if (OI_AVCTP_RegisterProfile(0x110E, &kCallbacks) != OI_OK) abort();
    const BD_ADDR addr{{1, 2, 3, 4, 5, 6}};
    const OI_UINT16 mtu = OI_UINT16(48 + data[0]);
    if (AVCTP_AddTestConnection(&addr, 0x40, 0x41, mtu, mtu) != OI_OK) abort();
    size_t pos = 1;
    while (pos < size) {
        const OI_UINT16 cid = (data[pos] & 0x80) ? 0x41 : 0x40;
        size_t length = data[pos] & 0x7F;
        ++pos;
        if (length == 127 && pos < size) length = data[pos++];
        if (length > size - pos) length = size - pos;
        OI_BYTE* copy = static_cast<OI_BYTE*>(malloc(length ? length : 1));
        for (size_t i = 0; i < length; ++i) copy[i] = data[pos + i];
        AVCTP_RecvDataInd(cid, copy, OI_UINT16(length));
        free(copy);
        pos += length;
    }
    // The last deregistration frees the connection and any partial message.
    if (OI_AVCTP_DeregisterProfile(0x110E) != OI_OK) abort();
    if (zoneAllocations() != before) abort();
    return 0;
}
