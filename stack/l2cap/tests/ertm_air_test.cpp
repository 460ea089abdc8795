// Enhanced retransmission between two stacks over the virtual air while the air loses ACL
// packets both ways: every SDU arrives once, whole and in order, and the channel stays up.
// Both sides receive with a window of half the sequence space: with the default window of 63 a
// late retransmission (a frame asked for by an SREJ that crossed its earlier copy) cannot be told
// from a new frame far ahead, and the channel may break under loss.

#include <gtest/gtest.h>

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_fcs.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace l2captest {
namespace {

constexpr OI_UINT16 kPsm = 0x1003;
constexpr int kSdus = 20;
constexpr OI_UINT8 kWindow = 32;

Bytes sduNumber(int i, size_t length) {
    Bytes b(length);
    for (size_t k = 0; k < length; ++k) b[k] = (OI_BYTE)(i * 31 + k);
    return b;
}

class ErtmAirTest : public TwoStackFixture {
  protected:
    // An enhanced-retransmission channel the peer opened to us.
    bool open(OI_UINT16* ours, OI_UINT16* theirs) {
        recorder.answers.push_back({kPsm, "accept"});
        recorder.acceptMtu = 2048;
        recorder.acceptMode = 3;
        recorder.acceptTxWindow = kWindow;
        OI_StackLock();
        EXPECT_EQ(OI_L2CAP_RegisterPsm(kPsm, onConnectInd), OI_OK);
        OI_StackUnlock();
        if (!openFromPeer(kPsm, ours, theirs, "2048 3 0 " + std::to_string(kWindow))) return false;
        OI_StackLock();
        OI_L2CAP_CHANNEL* c = nullptr;
        const bool ertm = OI_SUCCESS(OI_ChanMan_GetChannel(*ours, &c)) && c->conn && c->conn->mode == 3;
        // Each side's window reached the other: what we receive with and what we send with.
        const bool windows = ertm && c->conn->rxParams.txWindow == kWindow && c->conn->txParams.txWindow == kWindow;
        OI_StackUnlock();
        EXPECT_TRUE(windows);
        return ertm && windows;
    }
    // Read under the stack lock: the transport's thread records received SDUs while the air
    // still carries retransmissions. Never called with the lock held.
    std::vector<std::string> ourData() const {
        std::vector<std::string> out;
        OI_StackLock();
        for (const std::string& e : recorder.events.snapshot())
            if (e.rfind("data ", 0) == 0) out.push_back(e);
        OI_StackUnlock();
        return out;
    }
    std::vector<std::string> peerData() const {
        std::vector<std::string> out;
        for (const std::string& e : peerLog)
            if (e.rfind("data ", 0) == 0) out.push_back(e);
        return out;
    }
};

TEST_F(ErtmAirTest, SdusCrossALossyAirWholeAndInOrder) {
    OI_UINT16 ours = 0, theirs = 0;
    ASSERT_TRUE(open(&ours, &theirs));
    controller->setAclLoss(0.1, 11);

    // From the peer: SDUs of several segments each.
    std::vector<std::string> expected;
    for (int i = 0; i < kSdus; ++i) {
        const Bytes sdu = sduNumber(i, 1100 + 47 * i);
        // A full queue (410) takes the SDU once a frame has left and been acknowledged.
        std::vector<std::string> reply;
        for (int tries = 0; tries < 50; ++tries) {
            reply = peer("write " + std::to_string(theirs) + " " + hex(sdu));
            if (reply != std::vector<std::string>{"status 410"}) break;
            waitPeer("sent ", 2000);
        }
        ASSERT_EQ(reply, (std::vector<std::string>{"status 0"}));
        expected.push_back("data " + std::to_string(ours) + " " + hex(sdu));
    }
    for (int t = 0; t < 300 && ourData().size() < expected.size(); ++t) waitOurs("none", 100);
    EXPECT_EQ(ourData(), expected);

    // To the peer, one write at a time.
    std::vector<std::string> sent;
    static std::vector<Bytes> buffers;
    buffers.clear();
    for (int i = 0; i < kSdus; ++i) buffers.push_back(sduNumber(100 + i, 1000 + 50 * i));
    for (int i = 0; i < kSdus; ++i) {
        recorder.clear();
        OI_StackLock();
        const OI_STATUS written =
            OI_L2CAP_Write(onWriteCfm, ours, nullptr, buffers[i].data(), (OI_UINT16)buffers[i].size());
        OI_StackUnlock();
        ASSERT_EQ(written, OI_OK);
        ASSERT_TRUE(waitOurs("sent ", 20000));
        sent.push_back("data " + std::to_string(theirs) + " " + hex(buffers[i]));
    }
    for (int t = 0; t < 300 && peerData().size() < sent.size(); ++t) waitPeer("data ", 100);
    EXPECT_EQ(peerData(), sent);

    EXPECT_EQ(countPeer("ind "), 0u);
    OI_StackLock();
    OI_L2CAP_CHANNEL* c = nullptr;
    EXPECT_EQ(OI_ChanMan_GetChannel(ours, &c), OI_OK);
    EXPECT_TRUE(c && c->conn && c->conn->state == L2CAP_STATE_OPEN);
    OI_StackUnlock();
    controller->setAclLoss(0);
}

// A peer that acknowledges I-frames never sent has lost track of the channel: that channel is
// closed with the signalling of the Core, the ACL link and the peer's other channels stay.
TEST_F(ErtmAirTest, AProtocolViolationClosesTheChannelNotTheLink) {
    OI_UINT16 ours = 0, theirs = 0, otherOurs = 0, otherTheirs = 0;
    ASSERT_TRUE(open(&ours, &theirs));
    ASSERT_TRUE(openFromPeer(kPsm, &otherOurs, &otherTheirs, "2048 3"));
    bool fcs = false;
    {
        stacktest::StackLockScope stackLock;
        OI_L2CAP_CHANNEL* c = nullptr;
        ASSERT_EQ(OI_ChanMan_GetChannel(ours, &c), OI_OK);
        fcs = c->conn->fcs != 0;
    }
    // An RR with ReqSeq 40 on a channel that has sent nothing.
    Bytes pdu(4);
    L2CAP_WriteBasicHeader(pdu.data(), fcs ? 4 : 2, ours);
    const OI_UINT16 control = L2CAP_EncodeSFrameControl(L2CAP_SFRAME_RR, 40, FALSE, FALSE);
    pdu.push_back((OI_BYTE)(control & 0xFF));
    pdu.push_back((OI_BYTE)(control >> 8));
    if (fcs) {
        OI_UINT16 check = 0;
        OI_FCS_Update(pdu.data(), pdu.size(), &check);
        pdu.push_back((OI_BYTE)(check & 0xFF));
        pdu.push_back((OI_BYTE)(check >> 8));
    }
    EXPECT_EQ(peer("raw " + hex(pdu)), (std::vector<std::string>{"status 0"}));
    EXPECT_TRUE(waitOurs("ind " + std::to_string(ours)));
    EXPECT_FALSE(waitPeer("ind " + std::to_string(theirs)).empty());
    EXPECT_NE(ourLink(), nullptr);
    // The other channel on the link still carries data.
    EXPECT_EQ(peer("write " + std::to_string(otherTheirs) + " 0a0b0c"),
              (std::vector<std::string>{"status 0"}));
    EXPECT_TRUE(waitOurs("data " + std::to_string(otherOurs) + " 0a0b0c"));
}

}  // namespace
}  // namespace l2captest
