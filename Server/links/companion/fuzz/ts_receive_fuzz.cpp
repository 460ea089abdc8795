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

#include "Server/links/companion/cl.h"
#include "Server/links/companion/ts.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/hci_trace.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_init.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/l2cap/sar.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/fuzz/records.h"
#include "testing/stack/hci_fixture.h"

namespace {

struct Harness : hcitest::HciFixture {
    void TestBody() override {}
};

void deliver(const OI_BYTE* event, size_t length) {
    OI_HCIIfc_DataReceived(HCI_PACKET_EVENT, event, static_cast<OI_UINT16>(length));
}

void connect(OI_UINT8 role, OI_UINT8 handle) {
    const OI_BYTE event[] = {0x3E, 19, 0x01,   0x00, handle, 0x00, role, 0x00, 1, 2, 3,
                             4,    5,  handle, 24,   0,      0,    0,    72,   0, 0};
    deliver(event, sizeof event);
}

void disconnect(OI_UINT8 handle) {
    const OI_BYTE event[] = {0x05, 4, 0, handle, 0x00, 0x13};
    deliver(event, sizeof event);
}

const OI_BYTE kName[] = "com.zelko.BT.TS";

void open(OI_UINT8 handle, OI_UINT16 pipe) {
    if (OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(handle))
        TS_PipeAvailable(c, pipe, kName, TS_SERVICE_NAME_LENGTH, 2, TS_SERVICE_PRIORITY);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* harness = new Harness;
    harness->SetUp();
    OI_StackLock();
    OI_HCIRecv_Init();
    OI_HCI_SetCommandCredits(250);
    auto* info = const_cast<OI_HCI_LOCAL_INFO*>(OI_HCI_GetLocalInfo());
    info->leSupported = TRUE;
    info->lmpVersion = 9;
    LE_GAP_Install();
    LE_GAP_StackInit();
    LE_GAP_SetRole(LE_ROLE_CENTRAL | LE_ROLE_PERIPHERAL);
    OI_L2CAP_RegisterDefaultConfig();
    OI_ChanMan_Init();
    Sar_Init();
    Queue_Init();
    if (CL_Init(TRUE, FALSE) != OI_OK) abort();
    connect(1, 0x40);
    connect(0, 0x41);
    if (OI_HCI_CONNECTION* master = LE_GAP_LinkFromHandle(0x41)) {
        master->le.mfgrName = CL_MAKER_COMPANY_IDENTIFIER;
        CL_PeerConnected(master);
    }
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
    OI_L2CAP_TerminateTxLoop();
    LE_Host_Register(nullptr);
    OI_StackUnlock();
    harness->TearDown();
    harness->logs.clear();
    harness->transport.packets.clear();
    return 0;
}
