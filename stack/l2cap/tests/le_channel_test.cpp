#include <gtest/gtest.h>

#include "stack/l2cap/le_flow.h"
#include "stack/l2cap/tests/flow_fixture.h"

namespace {

using flowtest::Bytes;

// An LE credit-based channel: MTU 100 both ways, our MPS 23, the peer's 23.
class LeChannel : public flowtest::FlowFixture {
  protected:
    void SetUp() override {
        FlowFixture::SetUp();
        openChannel(L2CAP_FLOW_MODE_LECREDIT, 0);
        channel->conn->inMtu = 100;
        channel->conn->outMtu = 100;
        channel->conn->rxParams.mps = 23;  // the peer's
        channel->conn->txParams.mps = 23;  // ours
        ASSERT_EQ(LE_L2CAP_InitRemoteParams(channel, 10), OI_OK);
        ASSERT_EQ(LE_L2CAP_InitLocalParams(channel, 10, 4), OI_OK);
    }
    OI_STATUS kframe(const Bytes& b) {
        return BT_L2CAP_Flow_RecvData(channel->cid, b.data(), static_cast<OI_UINT16>(b.size()));
    }
};

TEST_F(LeChannel, SegmentsPerSduFromOutgoingMtuAndPeerMps) {
    struct Case {
        OI_UINT16 outMtu;
        OI_STATUS status;
        OI_UINT8 segments;
    };
    const Case cases[] = {{300, OI_OK, 14}, {345, OI_OK, 15}, {346, OI_STATUS_NO_RESOURCES, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outMtu);
        channel->conn->outMtu = c.outMtu;
        EXPECT_EQ(LE_L2CAP_InitRemoteParams(channel, 3), c.status);
        if (c.status == OI_OK) {
            EXPECT_EQ(LE_L2CAP_SegmentsPerSdu(channel), c.segments);
        }
    }
}

TEST_F(LeChannel, RemoteCreditsUpToTheLimit) {
    ASSERT_EQ(LE_L2CAP_InitRemoteParams(channel, 65530), OI_OK);
    const int ready = readyCount;
    EXPECT_EQ(LE_L2CAP_IncreaseRemoteCredits(channel, 5), OI_OK);
    EXPECT_EQ(LE_L2CAP_GetRemoteCredits(channel), 65535u);
    EXPECT_GT(readyCount, ready);
    EXPECT_TRUE(leDisconnects.empty());
    EXPECT_EQ(LE_L2CAP_IncreaseRemoteCredits(channel, 1), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(leDisconnects.size(), 1u);
    EXPECT_TRUE(logged("LE_L2CAP_IncreaseRemoteCredits credits exceed max allowed. Disconnecting."));
}

TEST_F(LeChannel, GrantOfZeroCreditsDisconnects) {
    EXPECT_EQ(LE_L2CAP_IncreaseRemoteCredits(channel, 0), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(leDisconnects.size(), 1u);
    EXPECT_TRUE(logged("LE_L2CAP_IncreaseRemoteCredits credits cannot be 0. Disconnecting."));
}

TEST_F(LeChannel, CreditsReturnAtTheThreshold) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kframe({1, 0, 7}), OI_OK);
    EXPECT_TRUE(creditPackets.empty());
    EXPECT_EQ(LE_L2CAP_GetLocalCredits(channel), 7u);
    EXPECT_EQ(kframe({1, 0, 7}), OI_OK);
    ASSERT_EQ(creditPackets.size(), 1u);
    EXPECT_EQ(creditPackets[0].cid, channel->cid);
    EXPECT_EQ(creditPackets[0].credits, 4);
    EXPECT_EQ(LE_L2CAP_GetLocalCredits(channel), 10u);
    EXPECT_EQ(delivered.size(), 4u);

    // A credit packet that cannot go is not counted; the next K-frame tries again.
    creditPackets.clear();
    creditStatus = OI_STATUS_OUT_OF_MEMORY;
    for (int i = 0; i < 4; ++i) kframe({1, 0, 7});
    EXPECT_EQ(LE_L2CAP_GetLocalCredits(channel), 6u);
    creditStatus = OI_OK;
    kframe({1, 0, 7});
    ASSERT_EQ(creditPackets.size(), 1u);
    EXPECT_EQ(creditPackets[0].credits, 5);
    EXPECT_EQ(LE_L2CAP_GetLocalCredits(channel), 10u);
}

TEST_F(LeChannel, KFrameWithoutCreditDisconnects) {
    LE_L2CAP_InitLocalParams(channel, 1, 4);
    EXPECT_EQ(kframe({1, 0, 7}), OI_OK);
    EXPECT_EQ(kframe({1, 0, 7}), OI_STATUS_INVALID_STATE);
    EXPECT_EQ(leDisconnects.size(), 1u);
    EXPECT_EQ(delivered.size(), 1u);
}

// Size faults of the peer close the channel; an SDU of exactly the MTU passes.
TEST_F(LeChannel, SizeViolations) {
    struct Case {
        const char* name;
        std::vector<Bytes> kframes;
        bool disconnects;
        const char* logged;
    };
    Bytes first(23, 1);
    first[0] = 100;
    first[1] = 0;  // SDU of 100 bytes: 21 here, then 79 in continuations of up to 23
    const Case cases[] = {
        {"first K-frame of one byte", {{5}}, true, "Disconnecting L2CAP Channel"},
        {"first K-frame above our MPS",
         {Bytes(24, 0)},
         true,
         "PDU Size exceeds MaxPDUSize (PDU Size=24 maxPDUSize=23"},
        {"continuation above our MPS", {first, Bytes(24, 2)}, true, "PDU Size exceeds MaxPDUSize"},
        {"SDU above the MTU", {{101, 0, 1}}, true, "SDU Size exceeds MTU (SDU Size=101 inMTU=100"},
        {"more than announced", {{2, 0, 1}, {2, 3}}, true, "Too much data received"},
        {"exactly the MTU", {first, Bytes(23, 2), Bytes(23, 3), Bytes(23, 4), Bytes(10, 5)}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LE_L2CAP_FreeFlowState(channel);
        LE_L2CAP_InitLocalParams(channel, 10, 4);
        leDisconnects.clear();
        delivered.clear();
        logs.clear();
        for (const Bytes& k : c.kframes) kframe(k);
        EXPECT_EQ(leDisconnects.size(), c.disconnects ? 1u : 0u);
        EXPECT_EQ(delivered.size(), c.disconnects ? 0u : 1u);
        if (c.logged) {
            EXPECT_TRUE(logged(c.logged));
        }
    }
    EXPECT_EQ(delivered[0].size(), 100u);
}

TEST_F(LeChannel, SendChannelCredits) {
    EXPECT_EQ(LE_L2CAP_SendChannelCredits(channel->cid, 5), OI_OK);
    ASSERT_EQ(creditPackets.size(), 1u);
    EXPECT_EQ(creditPackets[0].credits, 5);
    EXPECT_EQ(LE_L2CAP_GetLocalCredits(channel), 15u);
    creditStatus = OI_STATUS_OUT_OF_MEMORY;
    EXPECT_EQ(LE_L2CAP_SendChannelCredits(channel->cid, 5), OI_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(LE_L2CAP_GetLocalCredits(channel), 15u);
    creditStatus = OI_OK;
    // Beyond 65535 outstanding the peer would have to close the channel.
    EXPECT_EQ(LE_L2CAP_SendChannelCredits(channel->cid, 65530), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_NE(LE_L2CAP_SendChannelCredits(0x0999, 1), OI_OK);

    OI_L2CAP_CHANNEL* basic = openChannel(L2CAP_FLOW_MODE_BASIC);
    EXPECT_EQ(LE_L2CAP_SendChannelCredits(basic->cid, 1), OI_STATUS_INVALID_CID);
    EXPECT_TRUE(logged("This channel is not LE Credit based"));
}

TEST_F(LeChannel, ConsumeCredits) {
    EXPECT_EQ(LE_L2CAP_ConsumeRemoteCredits(channel, 10), OI_OK);
    EXPECT_EQ(LE_L2CAP_ConsumeRemoteCredits(channel, 1), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(LE_L2CAP_GetRemoteCredits(channel), 0u);
}

}  // namespace
