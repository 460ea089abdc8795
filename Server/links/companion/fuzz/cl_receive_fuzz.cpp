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

#include "Server/links/companion/cl.h"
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
    OI_MEMMGR_STATS before{};
    OI_MEMMGR_GetStats(&before);
    if (CL_Init(TRUE, TRUE) != OI_OK) abort();
    registerService("com.fuzz.a", 1, 5, FALSE);
    registerService("com.fuzz.b", 2, 13, FALSE);
    registerService("com.fuzz.c", 0, 5, TRUE);
    connect(1, 0x40);
    connect(0, 0x41);
    if (OI_HCI_CONNECTION* master = LE_GAP_LinkFromHandle(0x41)) {
        master->le.mfgrName = CL_MAKER_COMPANY_IDENTIFIER;
        CL_PeerConnected(master);
    }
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
    OI_L2CAP_TerminateTxLoop();
    LE_Host_Register(nullptr);
    OI_StackUnlock();
    harness->TearDown();
    harness->logs.clear();
    harness->transport.packets.clear();
    return 0;
}
