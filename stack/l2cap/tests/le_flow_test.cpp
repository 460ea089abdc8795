#include "stack/l2cap/le_flow.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/stack/runtime_fixture.h"

namespace {

using Bytes = std::vector<OI_BYTE>;

class LeFlow : public runtime_test::RuntimeTest {
protected:
    void TearDown() override {
        L2CAP_Sdu_FreeBuffer(&sdu);
        LE_L2CAP_FlowFree(&state);
        RuntimeTest::TearDown();
    }
    OI_STATUS recv(Bytes kframe, OI_UINT16* returned) {
        L2CAP_Sdu_FreeBuffer(&sdu);
        frame = std::move(kframe);
        return LE_L2CAP_FlowRecvKFrame(&state, frame.data(), static_cast<OI_UINT16>(frame.size()), 23, 100, &sdu,
                                       returned);
    }
    LE_L2CAP_FLOW_STATE state{};
    L2CAP_SDU sdu{};
    Bytes frame;
};

TEST_F(LeFlow, SegmentsPerSduFollowTheOutgoingMtuAndPeerMps) {
    ASSERT_EQ(LE_L2CAP_FlowInitRemote(&state, 300, 23, 10), OI_OK);
    EXPECT_EQ(state.segmentsPerSdu, 14);
    EXPECT_EQ(state.remoteCredits, 10u);
    EXPECT_EQ(LE_L2CAP_FlowInitRemote(&state, 23 * 15, 23, 1), OI_OK);
    EXPECT_EQ(LE_L2CAP_FlowInitRemote(&state, 23 * 15 + 1, 23, 1), OI_STATUS_NO_RESOURCES);
    // An MPS the peer may not offer, 0 above all, is refused before any division.
    EXPECT_EQ(LE_L2CAP_FlowInitRemote(&state, 300, 0, 1), OI_L2CAP_LE_UNACCEPTABLE_PARAMS);
    EXPECT_EQ(LE_L2CAP_FlowInitRemote(&state, 300, 22, 1), OI_L2CAP_LE_UNACCEPTABLE_PARAMS);
}

TEST_F(LeFlow, RemoteCreditsAreBoundedBothWays) {
    ASSERT_EQ(LE_L2CAP_FlowInitRemote(&state, 100, 50, 65530), OI_OK);
    EXPECT_EQ(LE_L2CAP_FlowIncreaseRemote(&state, 6), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(state.remoteCredits, 65530u);
    EXPECT_EQ(LE_L2CAP_FlowIncreaseRemote(&state, 5), OI_OK);
    EXPECT_EQ(state.remoteCredits, 65535u);
    EXPECT_EQ(LE_L2CAP_FlowIncreaseRemote(&state, 0), OI_STATUS_INVALID_PARAMETERS);

    ASSERT_EQ(LE_L2CAP_FlowInitRemote(&state, 100, 50, 2), OI_OK);
    EXPECT_EQ(LE_L2CAP_FlowConsumeRemote(&state, 3), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(state.remoteCredits, 2u);
    EXPECT_EQ(LE_L2CAP_FlowConsumeRemote(&state, 2), OI_OK);
    EXPECT_EQ(state.remoteCredits, 0u);
}

TEST_F(LeFlow, CreditsGoBackAtTheThreshold) {
    LE_L2CAP_FlowInitLocal(&state, 10, 4);
    OI_UINT16 returned = 0;
    for (int i = 1; i <= 8; ++i) {
        ASSERT_EQ(recv({1, 0, static_cast<OI_BYTE>(i)}, &returned), OI_OK);
        ASSERT_NE(sdu.data, nullptr);
        if (i % 4 == 0) {
            EXPECT_EQ(returned, 4) << i;
            LE_L2CAP_FlowCreditsReturned(&state, returned);
        } else {
            EXPECT_EQ(returned, 0) << i;
        }
    }
    EXPECT_EQ(state.localCredits, 10u);

    // A threshold of 0 still returns credits.
    LE_L2CAP_FlowInitLocal(&state, 1, 0);
    ASSERT_EQ(recv({1, 0, 9}, &returned), OI_OK);
    EXPECT_EQ(returned, 1);
}

TEST_F(LeFlow, KFrameWithoutCreditIsAViolation) {
    LE_L2CAP_FlowInitLocal(&state, 1, 5);
    OI_UINT16 returned;
    ASSERT_EQ(recv({2, 0, 1}, &returned), OI_OK);  // first half of an SDU
    EXPECT_EQ(recv({2}, &returned), OI_STATUS_INVALID_STATE);
    EXPECT_EQ(state.localCredits, 0u);
}

TEST_F(LeFlow, SizeViolationsCostNoCredit) {
    LE_L2CAP_FlowInitLocal(&state, 5, 5);
    OI_UINT16 returned;
    EXPECT_EQ(recv({101, 0}, &returned), OI_L2CAP_MTU_EXCEEDED);    // SDU above the MTU
    EXPECT_EQ(recv(Bytes(24, 0), &returned), OI_L2CAP_MTU_EXCEEDED);  // K-frame above the MPS
    EXPECT_EQ(recv({7}, &returned), OI_STATUS_INVALID_PACKET);
    EXPECT_EQ(state.localCredits, 5u);
    ASSERT_EQ(recv({100, 0}, &returned), OI_OK);  // exactly the MTU is accepted
}

}  // namespace
