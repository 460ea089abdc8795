// The HID host's receive path: every octet a HID device sends on its control and interrupt
// channels is outside input. It reaches the header split, the per-transaction decoding of
// answers (GET_REPORT segments, HANDSHAKE codes) and the boot keyboard and mouse decoding, whose
// length checks guard reads of the report. The input picks the protocol mode, a pending
// transaction and the channels' MTU, then a run of messages on either channel.
//
// Input: byte 0: bit 0 boot protocol, bits 1..2 the pending transaction (none, GET_REPORT,
// SET_REPORT, SET_PROTOCOL); byte 1: MTU - 48. Then items of [channel and length][bytes]: bit 7
// of the first byte picks the interrupt channel, bits 6..0 the length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "stack/l2cap/l2cap_init.h"
#include "stack/profiles/fuzz/zone_allocations.h"
#include "stack/profiles/hid_host.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

volatile OI_UINT32 sink;

void touch(const OI_BYTE* data, OI_UINT16 length) {
    for (OI_UINT16 i = 0; i < length; ++i) sink = sink + data[i];
}

const OI_HIDHOST_CALLBACKS kCallbacks = {
    [](const BD_ADDR*, OI_HIDHOST_HANDLE) {},
    [](OI_HIDHOST_HANDLE, OI_STATUS) {},
    [](OI_HIDHOST_HANDLE, OI_STATUS) {},
    [](OI_HIDHOST_HANDLE) {},
    [](OI_HIDHOST_HANDLE, OI_UINT8, OI_UINT8, const OI_BYTE* d, OI_UINT16 n, OI_BOOL, OI_BOOL) {
        touch(d, n);
    },
    [](OI_HIDHOST_HANDLE, OI_UINT8, const OI_BYTE* d, OI_UINT16 n, OI_STATUS) { touch(d, n); },
    nullptr,
    [](OI_HIDHOST_HANDLE, OI_UINT8, OI_STATUS) {},
    nullptr,
    nullptr,
    [](OI_HIDHOST_HANDLE, const OI_BYTE* d, OI_UINT16 n, OI_BOOL, OI_BOOL) { touch(d, n); },
    [](OI_HIDHOST_HANDLE, const OI_BYTE* d, OI_UINT16 n, OI_STATUS) { touch(d, n); },
    // The boot keyboard's six key codes are read whole.
    [](OI_HIDHOST_HANDLE, OI_UINT8, const OI_BYTE* keys) { touch(keys, 6); },
    [](OI_HIDHOST_HANDLE, OI_UINT8, OI_INT8 x, OI_INT8 y) { sink = sink + OI_UINT32(x + y); },
    [](OI_HIDHOST_HANDLE) {},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        OI_MEMMGR_Init(nullptr);
        OI_L2CAP_RegisterDefaultConfig();
        OI_ConfigTable_Init();
        OI_Dispatch_Init(nullptr, nullptr);
        // L2CAP makes its PSM table on the first registration: not part of any input.
        OI_HIDHOST_CONFIG config{1};
        OI_HIDHost_Register(&config, &kCallbacks);
        OI_HIDHost_Deregister();
        return true;
    }();
    (void)ready;
    if (size < 2) return 0;
    const size_t before = profilefuzz::zoneAllocations();
    OI_HIDHOST_CONFIG config{1};
    if (OI_HIDHost_Register(&config, &kCallbacks) != OI_OK) abort();
    const BD_ADDR addr{{1, 2, 3, 4, 5, 6}};
    const OI_UINT16 mtu = OI_UINT16(48 + data[1]);
    if (HIDHost_AddTestConnection(&addr, 0x40, 0x41, mtu,
                                  (data[0] & 1) ? OI_HID_PROTOCOL_BOOT : OI_HID_PROTOCOL_REPORT) != OI_OK)
        abort();
    static const OI_UINT8 kPending[4] = {0, OI_HID_MSG_GET_REPORT, OI_HID_MSG_SET_REPORT,
                                         OI_HID_MSG_SET_PROTOCOL};
    HIDHost_SetTestTransaction(0x40, kPending[(data[0] >> 1) & 3]);
    size_t pos = 2;
    while (pos < size) {
        const OI_UINT16 cid = (data[pos] & 0x80) ? 0x41 : 0x40;
        size_t length = data[pos] & 0x7F;
        ++pos;
        if (length > size - pos) length = size - pos;
        // A copy of exactly the message, so that a read past it is seen.
        OI_BYTE* copy = static_cast<OI_BYTE*>(malloc(length ? length : 1));
        for (size_t i = 0; i < length; ++i) copy[i] = data[pos + i];
        HIDHost_RecvDataInd(cid, copy, OI_UINT16(length));
        free(copy);
        pos += length;
    }
    HIDHost_FreeTestConnections();
    if (OI_HIDHost_Deregister() != OI_OK) abort();
    // Nothing of a message outlives it: no buffer, no timer argument.
    if (profilefuzz::zoneAllocations() != before) abort();
    return 0;
}
