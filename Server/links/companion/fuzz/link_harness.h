// The stack both companion-link fuzz targets run on: a fresh HCI fixture per input, LE GAP and
// L2CAP up without a controller, and LE links made by raw connection-complete events.
#pragma once

#include <cstddef>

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
#include "testing/stack/hci_fixture.h"

namespace linkfuzz {

struct Harness : hcitest::HciFixture {
    void TestBody() override {}
};

inline void deliver(const OI_BYTE* event, size_t length) {
    OI_HCIIfc_DataReceived(HCI_PACKET_EVENT, event, static_cast<OI_UINT16>(length));
}

// An LE connection complete: role 0 we are master, 1 slave.
inline void connect(OI_UINT8 role, OI_UINT8 handle) {
    const OI_BYTE event[] = {0x3E, 19, 0x01,   0x00, handle, 0x00, role, 0x00, 1, 2, 3,
                             4,    5,  handle, 24,   0,      0,    0,    72,   0, 0};
    deliver(event, sizeof event);
}

inline void disconnect(OI_UINT8 handle) {
    const OI_BYTE event[] = {0x05, 4, 0, handle, 0x00, 0x13};
    deliver(event, sizeof event);
}

// Sets the fixture up and brings the host layers up; the stack lock is held on return.
inline Harness* begin() {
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
    return harness;
}

// Two links: 0x40 where we are slave, 0x41 where we are master, told to CL as a companion.
inline void connectBoth() {
    connect(1, 0x40);
    connect(0, 0x41);
    if (OI_HCI_CONNECTION* master = LE_GAP_LinkFromHandle(0x41)) {
        master->le.mfgrName = CL_MAKER_COMPANY_IDENTIFIER;
        CL_PeerConnected(master);
    }
}

// After CL is reset: the stack down and the fixture cleared for the next input.
inline void end(Harness* harness) {
    OI_L2CAP_TerminateTxLoop();
    LE_Host_Register(nullptr);
    OI_StackUnlock();
    harness->TearDown();
    harness->logs.clear();
    harness->transport.packets.clear();
}

}  // namespace linkfuzz
