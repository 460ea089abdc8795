// The SDP server's L2CAP side against a second stack: until it has a service database, a peer
// that opens PSM 1 is refused at once instead of being left to its connection time-out.

#include <gtest/gtest.h>

#include "stack/profiles/sdp_server.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::TwoStackFixture;

class SdpServerTest : public TwoStackFixture {
  protected:
    void SetUp() override {
        OI_SDPServer_RegisterDefaultConfig();
        TwoStackFixture::SetUp();
        OI_StackLock();
        ASSERT_EQ(OI_SDPServer_Init(nullptr), OI_OK);
        OI_StackUnlock();
    }
    void TearDown() override {
        OI_StackLock();
        OI_SDPServer_Terminate();
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }
};

TEST_F(SdpServerTest, APeerOpeningPsm1IsRefusedAtOnce) {
    std::vector<std::string> answer = peer("connect 1");
    ASSERT_FALSE(answer.empty());
    const std::string cid = answer[0].substr(4, answer[0].find(' ', 4) - 4);
    EXPECT_EQ(waitPeer("cfm "), "cfm " + cid + " 0 0 " + std::to_string(OI_L2CAP_CONNECT_REFUSED_NO_RESOURCES));
    EXPECT_TRUE(logged("SDP server has no service records"));
    // Refused channels leave nothing behind on our side.
    OI_StackLock();
    OI_L2CAP_CHANNEL* c = nullptr;
    for (OI_UINT16 ours = 0x40; ours < 0x80; ++ours) EXPECT_NE(OI_ChanMan_GetChannel(ours, &c), OI_OK) << ours;
    OI_StackUnlock();
}

}  // namespace
