#pragma once

// What the LE fuzz targets share: a fresh stack on an injected clock with LE GAP, L2CAP's
// channel manager, the ATT bearer and the GATT server database, and LE links (handle 0x40 by
// default, to the peer 01:02:03:04:05:06) that come and go by the controller's events.

#include <cstddef>
#include <cstdint>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/hci_trace.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_init.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/l2cap/sar.h"
#include "stack/le/le_att.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_gatt_db.h"
#include "stack/le/le_roles.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/hci_fixture.h"

namespace lefuzz {

struct Harness : hcitest::HciFixture {
    void TestBody() override {}
};

inline Harness& harness() {
    static Harness* h = new Harness;
    return *h;
}

inline void deliver(const OI_BYTE* event, size_t length) {
    OI_HCIIfc_DataReceived(HCI_PACKET_EVENT, event, static_cast<OI_UINT16>(length));
}

// LE Connection Complete: the link's handle, the peer's public address (its last byte the
// handle's low byte unless the link is 0x40); role 0 master, 1 slave.
inline void connect(OI_UINT8 role = 1, OI_UINT8 handle = 0x40) {
    const OI_BYTE event[] = {
        0x3E, 19, 0x01, 0x00, handle, 0x00, role,
        0x00, 1,  2,    3,    4,      5,    static_cast<OI_BYTE>(handle == 0x40 ? 6 : handle),
        24,   0,  0,    0,    72,     0,    0};
    deliver(event, sizeof event);
}

inline void disconnect(OI_UINT8 handle = 0x40) {
    const OI_BYTE event[] = {0x05, 4, 0, handle, 0x00, 0x13};
    deliver(event, sizeof event);
}

inline OI_HCI_CONNECTION* link() {
    return LE_GAP_LinkFromHandle(0x40);
}

// The stack up to the ATT bearer and an empty GATT database. With txLoop, L2CAP's transmit
// queues too, and the stack lock held until stop(): what we send is taken and waits in the
// queue, so that requests stay outstanding.
// The HCI layer of a controller that supports every command and LE.
inline void startHci() {
    OI_HCIRecv_Init();
    OI_HCI_SetCommandCredits(250);
    for (OI_UINT8 octet = 0; octet < OI_HCI_SUPPORTED_COMMANDS_OCTETS; ++octet)
        for (OI_UINT8 bit = 0; bit < 8; ++bit) OI_HCI_SetSupportedCommandBit(octet, bit, TRUE);
    auto* info = const_cast<OI_HCI_LOCAL_INFO*>(OI_HCI_GetLocalInfo());
    info->leSupported = TRUE;
    info->lmpVersion = 9;
}

// LE GAP up in both roles.
inline void startLeGap() {
    LE_GAP_Install();
    LE_GAP_StackInit();
    LE_GAP_SetRole(LE_ROLE_CENTRAL | LE_ROLE_PERIPHERAL);
}

// What every input ends with: the fixture torn down and what it kept of the run forgotten.
inline void finish() {
    harness().TearDown();
    harness().logs.clear();
    harness().transport.packets.clear();
}

inline void start(bool txLoop = false) {
    harness().SetUp();
    if (txLoop) OI_StackLock();
    startHci();
    startLeGap();
    OI_L2CAP_RegisterDefaultConfig();
    OI_ChanMan_Init();
    if (txLoop) {
        Sar_Init();
        Queue_Init();
    }
    LE_ATT_Init();
    LE_GATT_DB_Init();
}

inline void stop(bool txLoop = false) {
    LE_ATT_Terminate();
    LE_GATT_DB_Reset();
    if (txLoop) {
        OI_L2CAP_TerminateTxLoop();
    } else {
        OI_ChanMan_Terminate();
    }
    LE_Host_Register(nullptr);
    if (txLoop) OI_StackUnlock();
    finish();
}

}  // namespace lefuzz
