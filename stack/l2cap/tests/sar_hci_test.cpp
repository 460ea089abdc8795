// The receive side's commands to the controller, over the HCI layer with a recording transport.

#include <gtest/gtest.h>

#include <algorithm>

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/sar.h"
#include "testing/stack/hci_fixture.h"

namespace {

constexpr OI_UINT16 kOpcodeDisconnect = 0x0406;
constexpr OI_UINT16 kOpcodeExitSniffMode = 0x0804;

class SarHci : public hcitest::HciFixture {
protected:
    void SetUp() override {
        HciFixture::SetUp();
        OI_L2CAP_RegisterDefaultConfig();
        ASSERT_EQ(OI_ChanMan_Init(), OI_OK);
        BD_ADDR addr{{0x10, 0x20, 0x30, 0x40, 0x50, 0x60}};
        acl = OI_HCI_AllocAclConnection(&addr, 0);
        ASSERT_NE(acl, nullptr);
        acl->lmHandle = 0x0042;
        ASSERT_EQ(OI_L2CAP_AllocRxBuffer(acl), OI_OK);
    }
    void TearDown() override {
        OI_L2CAP_FreeRxBuffer(acl);
        OI_ChanMan_Terminate();
        // The connection lists outlive the zone: no record of this test may stay on them.
        OI_HCI_ResetConnectionLists();
        HciFixture::TearDown();
    }
    bool sent(OI_UINT16 opcode) const {
        auto ops = transport.opcodes();
        return std::find(ops.begin(), ops.end(), opcode) != ops.end();
    }
    OI_HCI_CONNECTION* acl = nullptr;
};

TEST_F(SarHci, TwoTransmissionsWithinOneSniffIntervalLeaveSniff) {
    acl->acl.mode = 2;
    acl->acl.scoExitSniff = 1;
    acl->acl.modeInterval = 800;  // 500 ms
    OI_L2CAP_HciTxActivity(acl);
    advanceMs(600);
    OI_L2CAP_HciTxActivity(acl);  // longer than the interval: stays in sniff
    EXPECT_FALSE(sent(kOpcodeExitSniffMode));
    advanceMs(400);
    OI_L2CAP_HciTxActivity(acl);
    EXPECT_TRUE(sent(kOpcodeExitSniffMode));
    EXPECT_EQ(acl->acl.mode, 0x82);

    // Without the SCO switch nothing is asked of the controller.
    transport.packets.clear();
    acl->acl.mode = 2;
    acl->acl.scoExitSniff = 0;
    OI_L2CAP_HciTxActivity(acl);
    EXPECT_FALSE(sent(kOpcodeExitSniffMode));
}

TEST_F(SarHci, ReleasingAChannelShrinksItsLinksBuffer) {
    OI_L2CAP_CHANNEL* c;
    ASSERT_EQ(OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &c, FALSE), OI_OK);
    c->conn->link = acl;
    c->conn->state = L2CAP_STATE_OPEN;
    c->conn->inMtu = 300;
    ASSERT_EQ(OI_Sar_SetMTU(acl), OI_OK);
    EXPECT_EQ(Sar_Capacity(acl), 300);
    ASSERT_EQ(OI_ChanMan_FreeChannel(c), OI_OK);
    EXPECT_EQ(Sar_Capacity(acl), 48);
}

TEST_F(SarHci, FixedChannelDataOnAForbiddenLinkDisconnectsIt) {
    OI_L2CAP_CHANNEL* smp;
    ASSERT_EQ(OI_ChanMan_AllocateFixedChannel(0x0006, 2, 8, 8, &smp, nullptr), OI_OK);
    OI_BYTE frame[5];
    L2CAP_WriteBasicHeader(frame, 1, 0x0006);
    frame[4] = 0x01;
    OI_L2CAP_HciDataReceived(acl, 2, 0, frame, sizeof(frame));
    EXPECT_TRUE(sent(kOpcodeDisconnect));
    EXPECT_EQ(assertions(), 1);
    EXPECT_EQ(smp->bytesReceived, 0u);
}

}  // namespace
