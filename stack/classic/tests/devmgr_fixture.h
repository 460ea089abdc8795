#pragma once

// The device manager on the HCI layer's test transport: every command it sends is recorded,
// and the controller's answers are fed back as the receive path delivers them (Command
// Complete and Command Status through the HCI layer, the other events to their handlers).

#include <vector>

#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_neighbours.h"
#include "testing/stack/hci_fixture.h"

namespace devmgrtest {

using hcitest::Bytes;

BD_ADDR addr(OI_UINT8 last);

// HCI opcodes the tests look for.
enum : OI_UINT16 {
    OP_INQUIRY = 0x0401,
    OP_INQUIRY_CANCEL = 0x0402,
    OP_CREATE_CONNECTION = 0x0405,
    OP_DISCONNECT = 0x0406,
    OP_ACCEPT = 0x0409,
    OP_REJECT = 0x040A,
    OP_PACKET_TYPE = 0x040F,
    OP_REMOTE_NAME = 0x0419,
    OP_REMOTE_NAME_CANCEL = 0x041A,
    OP_READ_FEATURES = 0x041B,
    OP_READ_EXT_FEATURES = 0x041C,
    OP_QOS_SETUP = 0x0807,
    OP_ROLE_DISCOVERY = 0x0809,
    OP_SWITCH_ROLE = 0x080B,
    OP_WRITE_LINK_POLICY = 0x080D,
};

class DevmgrFixture : public hcitest::HciFixture {
  public:
    void SetUp() override;
    void TearDown() override;

    size_t count(OI_UINT16 opcode) const;
    // Parameters of the last command sent with the opcode (empty when none).
    Bytes params(OI_UINT16 opcode) const;
    void clearSent() { transport.packets.clear(); }

    // Answers with plenty of credits, so every queued command goes out at once.
    void cc(OI_UINT16 opcode, OI_UINT8 status, const Bytes& ret = {}) {
        commandComplete(opcode, status, ret, 200);
    }
    void cs(OI_UINT16 opcode, OI_UINT8 status = 0) { commandStatus(opcode, status, 200); }

    // Connection Complete as the receive path delivers it: the record of the address gets
    // its handle (or, on failure, none) and the handler runs.
    OI_HCI_CONNECTION* connectionComplete(const BD_ADDR& a, OI_UINT16 handle, OI_STATUS status = OI_OK);
    // Answers the post-connect sequence: features (page 0), role discovery, link policy.
    void postConnect(OI_HCI_CONNECTION* link, OI_UINT8 role, const Bytes& features = Bytes(8, 0));
    // An incoming link from a to the end of the post-connect sequence.
    OI_HCI_CONNECTION* incomingLink(const BD_ADDR& a, OI_UINT16 handle, OI_UINT8 role = 0,
                                    OI_UINT32 cod = 0x240404);
    // Disconnection Complete as the receive path delivers it.
    void disconnectionComplete(OI_HCI_CONNECTION* link, OI_STATUS reason = 0x13, OI_STATUS status = OI_OK);

    static OI_UINT16 handleOf(const Bytes& p) { return (OI_UINT16)(p[0] | p[1] << 8); }
};

}  // namespace devmgrtest
