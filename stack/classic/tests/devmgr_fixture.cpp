/*
 * Plays the controller's side for the device manager tests: it brings the stack to a known state,
 * looks up recorded commands and feeds events into the HCI handlers. The helpers for connection
 * and disconnection update the link record before they call the handler. Each event helper then
 * runs the dispatcher, so that follow-up work is done before the test looks at the result.
 */
#include "stack/classic/tests/devmgr_fixture.h"

#include "stack/classic/devmgr_internal.h"
#include "stack/hci/hci_tables.h"

namespace devmgrtest {

BD_ADDR addr(OI_UINT8 last) {
    return BD_ADDR{{0x00, 0x1B, 0xDC, 0x07, 0x33, last}};
}

void DevmgrFixture::SetUp() {
    OI_DEVMGR_RegisterDefaultConfig();
    HciFixture::SetUp();
    OI_HCI_SetCommandCredits(200);
    // A controller that knows every command; a test clears the bits it wants unknown.
    for (OI_UINT8 octet = 0; octet < OI_HCI_SUPPORTED_COMMANDS_OCTETS; ++octet) {
        for (OI_UINT8 bit = 0; bit < 8; ++bit) OI_HCI_SetSupportedCommandBit(octet, bit, TRUE);
    }
    // This state is global, so it is wiped before Init and again in the tear-down to keep one test
    // from seeing another's leftovers.
    devmgr = DEVMGR_STATE{};
    ASSERT_EQ(OI_DEVMGR_Init(nullptr), OI_OK);
}

void DevmgrFixture::TearDown() {
    devmgr = DEVMGR_STATE{};
    OI_DEVMGR_SetNeighbours(nullptr);
    TS_Register(nullptr);
    HciFixture::TearDown();
}

size_t DevmgrFixture::count(OI_UINT16 opcode) const {
    size_t n = 0;
    for (OI_UINT16 op : transport.opcodes()) n += op == opcode;
    return n;
}

Bytes DevmgrFixture::params(OI_UINT16 opcode) const {
    for (auto it = transport.packets.rbegin(); it != transport.packets.rend(); ++it) {
        const Bytes& p = *it;
        // Byte 0 marks a command, bytes 1 and 2 hold the opcode low byte first and byte 3 the
        // length: 01 06 04 03 41 00 13 is opcode 0x0406 with parameters 41 00 13.
        if (p.size() >= 4 && p[0] == 0x01 && (OI_UINT16)(p[1] | p[2] << 8) == opcode)
            return Bytes(p.begin() + 4, p.end());
    }
    return {};
}

OI_HCI_CONNECTION* DevmgrFixture::connectionComplete(const BD_ADDR& a, OI_UINT16 handle, OI_STATUS status) {
    OI_HCIExpEvQ_MatchEvent(OI_HCI_GetEventDescriptor(OI_HCI_EVT_CONNECTION_COMPLETE), handle, &a, FALSE);
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(&a);
    if (link && status == OI_OK) link->lmHandle = handle;
    OI_HCIEventHandler_ConnectionComplete(status, link, &a, 1, 0);
    runDispatcher();
    // Looked up afresh, since the handler may have released the record; the result can be null.
    return OI_HCI_AclConnectionFromAddr(&a);
}

void DevmgrFixture::postConnect(OI_HCI_CONNECTION* link, OI_UINT8 role, const Bytes& features) {
    const OI_UINT16 h = link->lmHandle;
    OI_HCIEventHandler_ReadRemoteSupportedFeaturesComplete(OI_OK, link, features.data());
    runDispatcher();
    // This answer fits only when the features left out the extended-features bit; with it set, the
    // manager reads page 1 first and has not yet asked for the role.
    cc(OP_ROLE_DISCOVERY, 0, {(OI_BYTE)h, (OI_BYTE)(h >> 8), role});
    cc(OP_WRITE_LINK_POLICY, 0, {(OI_BYTE)h, (OI_BYTE)(h >> 8)});
}

OI_HCI_CONNECTION* DevmgrFixture::incomingLink(const BD_ADDR& a, OI_UINT16 handle, OI_UINT8 role,
                                               OI_UINT32 cod) {
    OI_HCIEventHandler_ConnectionRequested(&a, cod, 1);
    runDispatcher();
    OI_HCI_CONNECTION* link = connectionComplete(a, handle);
    if (link) postConnect(link, role);
    return link;
}

void DevmgrFixture::disconnectionComplete(OI_HCI_CONNECTION* link, OI_STATUS reason, OI_STATUS status) {
    if (status == OI_OK || status == OI_HCIERR_UNKNOWN_CONNECTION_IDENTIFIER)
        link->acl.state = OI_HCI_DISCONNECTED;
    OI_HCIEventHandler_DisconnectionComplete(status, link, reason);
    // A record with users stays until its last release. The type check comes first because the
    // handler may already have freed the record.
    if (OI_HCI_IsAclConnection(link) && link->acl.state == OI_HCI_DISCONNECTED && link->acl.refs == 0) {
        OI_HCI_ReleaseConnection(link);
    }
    runDispatcher();
}

}  // namespace devmgrtest
