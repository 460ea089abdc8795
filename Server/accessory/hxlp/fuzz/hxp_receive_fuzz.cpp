// Frames on the accessory channel come from the accessory. Each input starts from an open
// control connection (sid 4, as after a successful connect, the slot's table ours) and a
// second connection (sid 9) on the same channel, and plays records [kind][length][bytes]:
// kind % 4 is 0 "a frame arrives", 1 "the write with L2CAP completes" (status from the first
// byte), 2 "the host sends a control message" and 3 "the channel goes". Frames reach the
// transport's receiver and, on sid 4, the message parser with every entry reading all it is
// given. At the end the channel goes and nothing either layer allocated may be left.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Server/accessory/hxlp/hxlp_internal.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"
#include "testing/fuzz/records.h"

namespace {

constexpr OI_UINT16 kCid = 0x40;
const BD_ADDR kAddr = {{1, 2, 3, 4, 5, 6}};

volatile OI_BYTE g_sink;
void readAll(const void* p, size_t n) {
    const auto* b = static_cast<const OI_BYTE*>(p);
    for (size_t i = 0; i < n; ++i) g_sink = static_cast<OI_BYTE>(g_sink ^ b[i]);
}

// The write L2CAP holds: completed when the input says so.
struct Pending {
    OI_L2CAP_WRITE_CFM callback;
    OI_MBUF* mbuf;
} pending;

OI_STATUS write(OI_L2CAP_WRITE_CFM callback, OI_UINT16, OI_HCI_CONNECTION*, OI_MBUF* mbuf, OI_BOOL) {
    if (pending.callback) return OI_STATUS_WRITE_IN_PROGRESS;
    pending = {callback, mbuf};
    return OI_OK;
}
OI_STATUS close(OI_UINT16) { return OI_OK; }

const HXLP_CALLBACKS kReaders = {
    [](const BD_ADDR*, OI_UINT16, OI_STATUS) {},
    [](const BD_ADDR*, OI_STATUS) {},
    [](const BD_ADDR*, OI_BYTE* b) { readAll(b, 2); },
    [](const BD_ADDR*, OI_UINT8 count, HXLP_CAPABILITY* items) {
        readAll(items, sizeof(HXLP_CAPABILITY) * count);
        OI_Free(items);
    },
    [](const BD_ADDR*, OI_UINT8 count, const HXLP_BATTERY_REPORT* r) { readAll(r, sizeof *r * count); },
    [](const BD_ADDR*, const OI_BYTE* s) { readAll(s, 2); },
    [](const BD_ADDR*, const OI_BYTE* r) { readAll(r, 4); },
    nullptr, nullptr, nullptr,
    [](const BD_ADDR*, const BD_ADDR*, OI_UINT16 n, const OI_BYTE* d) { readAll(d, n); },
    nullptr, nullptr, nullptr,
    [](const BD_ADDR*, OI_UINT16, OI_UINT16 n, const OI_BYTE* d) { readAll(d, n); },
    nullptr,
    [](const BD_ADDR*, OI_UINT8 count, const HXLP_KEY_ENTRY* k, OI_UINT8) {
        for (OI_UINT8 i = 0; i < count; ++i) readAll(k[i].key, k[i].keyLength);
    },
    nullptr, nullptr, nullptr,
};

const HXP_CALLBACKS kOther = {
    nullptr,
    nullptr,
    [](OI_UINT32, const OI_BYTE*, OI_UINT16, OI_STATUS) {},
    [](OI_UINT32, const OI_BYTE* d, OI_UINT16 n) { readAll(d, n); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        OI_MEMMGR_Init(nullptr);
        OI_ConfigTable_Init();
        OI_Dispatch_Init(nullptr, nullptr);
        return true;
    }();
    (void)ready;
    OI_MEMMGR_STATS before{};
    OI_MEMMGR_GetStats(&before);
    pending = {};
    HXP_SetL2capCalls(write, close);
    if (HXP_AddTestConnection(&kAddr, kCid, HXLP_SID, 668, HXLP_HxpCallbacks()) != OI_OK) abort();
    if (HXP_AddTestConnection(&kAddr, kCid, 9, 668, &kOther) != OI_OK) abort();
    if (HXLP_AddTestSlot(&kAddr, HXP_Handle(HXLP_SID, kCid), 668, &kReaders) != OI_OK) abort();
    for (const fuzzrecords::Record& r : fuzzrecords::Records(data, size)) {
        switch (r.kind % 4) {
            case 0: {
                // A buffer of exactly the frame's size, so that a read past it is caught.
                const size_t n = r.length > 0xFFFF ? 0xFFFF : r.length;
                auto* copy = static_cast<OI_BYTE*>(std::malloc(n ? n : 1));
                if (n) std::memcpy(copy, r.bytes, n);
                HXP_L2capReceive(kCid, copy, static_cast<OI_UINT16>(n));
                std::free(copy);
                break;
            }
            case 1:
                if (pending.callback) {
                    const Pending p = pending;
                    pending = {};
                    p.callback(kCid, p.mbuf, 0, r.length ? r.bytes[0] : 0);
                }
                break;
            case 2:
                HXLP_SendControlCommand(&kAddr, r.length ? r.bytes[0] : 1, static_cast<OI_UINT32>(r.length));
                break;
            case 3:
                pending = {};
                HXP_L2capDisconnectInd(kCid, 0x13);
                break;
        }
    }
    pending = {};
    HXP_L2capDisconnectInd(kCid, 0x13);
    HXP_SetL2capCalls(nullptr, nullptr);
    OI_MEMMGR_STATS after{};
    OI_MEMMGR_GetStats(&after);
    if (after.allocations != before.allocations) abort();
    HXP_ResetAll();
    HXLP_ResetAll();
    return 0;
}
