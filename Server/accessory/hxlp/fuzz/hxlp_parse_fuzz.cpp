// Control messages come from the accessory: the input is one message (opcode and payload) in a
// buffer of exactly its size, handed to the receiver with a table whose every entry reads all
// it is given, so a count or length that runs past the message is caught. Whatever the
// receiver allocates for an entry must be gone afterwards (the capabilities array, which
// passes to the entry, is freed there).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Server/accessory/hxlp/hxlp.h"
#include "stack/runtime/osport.h"

namespace {

volatile OI_BYTE g_sink;
void readAll(const void* p, size_t n) {
    const auto* b = static_cast<const OI_BYTE*>(p);
    for (size_t i = 0; i < n; ++i) g_sink = static_cast<OI_BYTE>(g_sink ^ b[i]);
}

const HXLP_CALLBACKS kReaders = {
    [](const BD_ADDR*, OI_UINT16, OI_STATUS) {},
    [](const BD_ADDR*, OI_STATUS) {},
    [](const BD_ADDR*, OI_BYTE*) {},
    [](const BD_ADDR*, OI_UINT8 count, HXLP_CAPABILITY* items) {
        readAll(items, sizeof(HXLP_CAPABILITY) * count);
        OI_Free(items);
    },
    [](const BD_ADDR*, OI_UINT8 count, const HXLP_BATTERY_REPORT* r) { readAll(r, sizeof *r * count); },
    [](const BD_ADDR*, const OI_BYTE* s) { readAll(s, 2); },
    [](const BD_ADDR*, const OI_BYTE* r) { readAll(r, 4); },
    [](const BD_ADDR*, OI_UINT8, OI_UINT8 count, const BD_ADDR* a) { readAll(a, sizeof *a * count); },
    [](const BD_ADDR*, const BD_ADDR* t, OI_UINT8, OI_UINT8) { readAll(t, sizeof *t); },
    [](const BD_ADDR*, const BD_ADDR* t, OI_UINT8) { readAll(t, sizeof *t); },
    [](const BD_ADDR*, const BD_ADDR* t, OI_UINT16 n, const OI_BYTE* d) {
        readAll(t, sizeof *t);
        readAll(d, n);
    },
    [](const BD_ADDR*, const BD_ADDR* t, OI_UINT8) { readAll(t, sizeof *t); },
    [](const BD_ADDR*, const BD_ADDR* t) { readAll(t, sizeof *t); },
    [](const BD_ADDR*, const BD_ADDR* t, OI_UINT8) { readAll(t, sizeof *t); },
    [](const BD_ADDR*, OI_UINT16, OI_UINT16 n, const OI_BYTE* d) { readAll(d, n); },
    [](const BD_ADDR*, OI_UINT16) {},
    [](const BD_ADDR*, OI_UINT8 count, const HXLP_KEY_ENTRY* k, OI_UINT8) {
        for (OI_UINT8 i = 0; i < count; ++i) readAll(k[i].key, k[i].keyLength);
    },
    [](const BD_ADDR*, OI_UINT16, OI_UINT16, OI_UINT16) {},
    [](const BD_ADDR*, OI_UINT32) {},
    [](const BD_ADDR*, OI_UINT8, OI_UINT32) {},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool zone = OI_MEMMGR_Init(nullptr) == OI_OK;
    if (!zone) abort();
    OI_MEMMGR_STATS before{};
    OI_MEMMGR_GetStats(&before);
    const size_t n = size > 0xFFFF ? 0xFFFF : size;
    auto* copy = static_cast<OI_BYTE*>(std::malloc(n ? n : 1));
    if (n) std::memcpy(copy, data, n);
    const BD_ADDR addr = {{1, 2, 3, 4, 5, 6}};
    HXLP_ParseMessage(&addr, copy, static_cast<OI_UINT16>(n), &kReaders);
    std::free(copy);
    HXLP_ResetAll();
    OI_MEMMGR_STATS after{};
    OI_MEMMGR_GetStats(&after);
    if (after.allocations != before.allocations) abort();
    return 0;
}
