// PDUs of the transport switch come from the peer on its pipe. Each input starts a fresh stack
// with two LE links (0x40, where we are slave, 0x41, where we are master) and a switch peer on
// each (pipes 0x100 and 0x101), then plays records [kind][length][bytes]: kind % 4 is 0 "a PDU
// on the slave's pipe", 1 "a PDU on the master's pipe", 2 "both peers forced into state
// bytes[0] % 13" (so that every handler meets every state), 3 "the slave's pipe closes and
// opens again". At the end the switch is stopped and must have freed everything it took.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Server/links/companion/fuzz/link_harness.h"
#include "Server/links/companion/ts.h"
#include "stack/runtime/dispatch.h"
#include "testing/fuzz/records.h"

namespace {

using linkfuzz::connect;
using linkfuzz::disconnect;

const OI_BYTE kName[] = "com.zelko.BT.TS";

void open(OI_UINT8 handle, OI_UINT16 pipe) {
    if (OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(handle))
        TS_PipeAvailable(c, pipe, kName, TS_SERVICE_NAME_LENGTH, 2, TS_SERVICE_PRIORITY);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    linkfuzz::Harness* harness = linkfuzz::begin();
    if (CL_Init(TRUE, FALSE) != OI_OK) abort();
    linkfuzz::connectBoth();
    OI_MEMMGR_STATS before{};
    OI_MEMMGR_GetStats(&before);
    // The LE security layer is not up in this harness: the switch's service still registers.
    TS_Init(TS_ALLOW_CLASSIC, nullptr);
    open(0x40, 0x100);
    open(0x41, 0x101);
    for (const fuzzrecords::Record& r : fuzzrecords::Records(data, size)) {
        switch (r.kind % 4) {
            case 0:
            case 1: {
                // A buffer of exactly the PDU's size, so that a read past it is caught.
                auto* copy = static_cast<OI_BYTE*>(std::malloc(r.length ? r.length : 1));
                if (r.length) std::memcpy(copy, r.bytes, r.length);
                TS_ReceivePdu(r.kind % 4 == 0 ? 0x100 : 0x101, copy, static_cast<OI_UINT16>(r.length));
                std::free(copy);
                break;
            }
            case 2:
                if (r.length) {
                    TS_SetPeerState(0x100, r.bytes[0] % 13);
                    TS_SetPeerState(0x101, r.bytes[0] % 13);
                }
                break;
            case 3:
                TS_PipeGone(0x100);
                open(0x40, 0x100);
                break;
        }
        // Deferred decisions run between PDUs, as on the stack thread.
        OI_Dispatch_Run();
    }
    TS_Deinit();
    OI_Dispatch_Run();
    OI_MEMMGR_STATS after{};
    OI_MEMMGR_GetStats(&after);
    if (TS_PeerCount() != 0 || after.allocations > before.allocations) abort();
    TS_ResetAll();
    disconnect(0x40);
    disconnect(0x41);
    CL_Shutdown();
    CL_ResetAll();
    linkfuzz::end(harness);
    return 0;
}
