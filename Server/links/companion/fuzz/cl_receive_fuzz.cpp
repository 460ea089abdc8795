// PDUs of the companion-link channel come from the peer. Each input starts a fresh stack with
// two LE links (0x40, where we are slave, and 0x41, where we are master and opened with our
// version info) and three local services, then plays records [kind][length][bytes]:
// kind % 5 is 0 "a PDU on the slave link", 1 "a PDU on the master link", 2 "a service
// registered (bytes: type, priority, encryption, name)", 3 "the first service unregistered",
// 4 "the slave link goes and comes back". Our own PDUs wait in the transmit queue, so the
// pending list fills too. At the end CL is shut down and must have freed everything it took.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Server/links/companion/fuzz/link_harness.h"
#include "testing/fuzz/records.h"

namespace {

using linkfuzz::connect;
using linkfuzz::disconnect;

OI_BOOL yes(void) {
    return TRUE;
}
const CL_SERVICE_CALLBACKS kCallbacks = {
    yes, [](OI_HCI_CONNECTION*, OI_UINT16, const OI_BYTE*, OI_UINT8, OI_UINT32, OI_UINT8) {},
    [](OI_UINT16) {}, [](OI_UINT16, const OI_BYTE*, OI_UINT16) {},
    [](const OI_BYTE*, OI_UINT8, OI_UINT32) {}};

void registerService(const char* name, OI_UINT32 type, OI_UINT8 priority, OI_BOOL encrypted) {
    CL_RegisterService(reinterpret_cast<const OI_BYTE*>(name), static_cast<OI_UINT8>(std::strlen(name)), type,
                       priority, encrypted, &kCallbacks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    linkfuzz::Harness* harness = linkfuzz::begin();
    OI_MEMMGR_STATS before{};
    OI_MEMMGR_GetStats(&before);
    if (CL_Init(TRUE, TRUE) != OI_OK) abort();
    registerService("com.fuzz.a", 1, 5, FALSE);
    registerService("com.fuzz.b", 2, 13, FALSE);
    registerService("com.fuzz.c", 0, 5, TRUE);
    linkfuzz::connectBoth();
    for (const fuzzrecords::Record& r : fuzzrecords::Records(data, size)) {
        switch (r.kind % 5) {
            case 0:
            case 1: {
                OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(r.kind % 5 == 0 ? 0x40 : 0x41);
                // A buffer of exactly the PDU's size, so that a read past it is caught.
                auto* copy = static_cast<OI_BYTE*>(std::malloc(r.length ? r.length : 1));
                if (r.length) std::memcpy(copy, r.bytes, r.length);
                if (c) CL_ReceivePdu(c, copy, static_cast<OI_UINT16>(r.length));
                std::free(copy);
                break;
            }
            case 2: {
                if (r.length < 4) break;
                char name[40] = {};
                const size_t n = r.length - 3 < 33 ? r.length - 3 : 33;
                std::memcpy(name, r.bytes + 3, n);
                CL_RegisterService(reinterpret_cast<const OI_BYTE*>(name), static_cast<OI_UINT8>(n),
                                   r.bytes[0] % 4, r.bytes[1], r.bytes[2] & 1, &kCallbacks);
                break;
            }
            case 3:
                if (const CLLocalService* s = CL_GetLocalService(0))
                    CL_UnregisterService(s->name, s->nameLength, s->serviceType, s->priority);
                break;
            case 4:
                disconnect(0x40);
                connect(1, 0x40);
                break;
        }
    }
    disconnect(0x40);
    disconnect(0x41);
    CL_Shutdown();
    OI_MEMMGR_STATS after{};
    OI_MEMMGR_GetStats(&after);
    // Everything CL took is back (L2CAP's own records of the links went with them).
    if (after.allocations > before.allocations) abort();
    CL_ResetAll();
    linkfuzz::end(harness);
    return 0;
}
