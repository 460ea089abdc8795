#include "stack/l2cap/ertm.h"

#include <gtest/gtest.h>

#include <functional>

#include "stack/l2cap/flow.h"
#include "stack/l2cap/sar.h"
#include "stack/l2cap/tests/flow_fixture.h"

namespace {

using flowtest::Bytes;
using Strings = std::vector<std::string>;

class Ertm : public flowtest::FlowFixture {
  protected:
    void SetUp() override {
        FlowFixture::SetUp();
        openChannel(L2CAP_FLOW_MODE_E_RETRANSMIT);
    }
    void setParams(OI_UINT8 txWindow, OI_UINT8 maxTransmit, OI_UINT16 rtx = 2000, OI_UINT16 monitor = 12000,
                   OI_UINT8 rxWindow = 63) {
        channel->conn->txParams = {txWindow, maxTransmit, rtx, monitor, 1000, 0};
        channel->conn->rxParams = {rxWindow, 16, 2000, 12000, 1000, 0};
    }
};

TEST_F(Ertm, StartsInXmitAndRecvWithSequenceNumbersAtZero) {
    L2CAP_ERTM_STATE* s = ertm();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->txState, E_RETRANSMIT_TX_XMIT);
    EXPECT_EQ(s->rxState, E_RETRANSMIT_RX_RECV);
    EXPECT_EQ(s->nextTxSeq, 0);
    EXPECT_TRUE(s->timersEnabled);
}

// In-sequence frames are delivered; the acknowledgement waits for the threshold or 100 ms.
TEST_F(Ertm, AcknowledgesAfterThresholdOrTimer) {
    setParams(63, 16, 2000, 12000, 20);  // threshold 20 / 4 = 5
    for (OI_UINT8 i = 0; i < 5; ++i) EXPECT_EQ(recvI(i, 0, L2CAP_SAR_UNSEGMENTED, {i}), OI_OK);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(recvI(5, 0, L2CAP_SAR_UNSEGMENTED, {5}), OI_OK);
    EXPECT_EQ(sFrames(), (Strings{"RR 6"}));
    EXPECT_EQ(delivered.size(), 6u);
    EXPECT_EQ(delivered[5], (Bytes{5}));

    sent.clear();
    EXPECT_EQ(recvI(6, 0), OI_OK);
    EXPECT_TRUE(sent.empty());
    advanceMs(100);  // the one-tick timer
    EXPECT_EQ(sFrames(), (Strings{"RR 7"}));
}

TEST_F(Ertm, AcknowledgementRidesOnWaitingIFrames) {
    iFramesWaiting = true;
    const int before = readyCount;
    EXPECT_EQ(recvI(0, 0), OI_OK);
    advanceMs(500);
    EXPECT_TRUE(sent.empty());
    EXPECT_GT(readyCount, before);
    // The next I-frame carries ReqSeq 1.
    auto controls = sendIFrames(1);
    L2CAP_ENHANCED_CONTROL c;
    L2CAP_DecodeControl(controls[0], &c);
    EXPECT_EQ(c.reqSeq, 1);
}

TEST_F(Ertm, WindowAndAcknowledgementOfSentFrames) {
    setParams(3, 16);
    sendIFrames(3);
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 3);
    EXPECT_FALSE(BT_L2CAP_Ertm_MaySendIFrame(channel->cid));
    EXPECT_EQ(recvS(L2CAP_SFRAME_RR, 2), OI_OK);
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 1);
    EXPECT_TRUE(BT_L2CAP_Ertm_MaySendIFrame(channel->cid));
    EXPECT_EQ(live.size(), 1u);  // the two acknowledged frames were freed
    EXPECT_NE(ertm()->retransmissionTimer, 0u);
    EXPECT_EQ(recvS(L2CAP_SFRAME_RR, 3), OI_OK);
    EXPECT_EQ(ertm()->retransmissionTimer, 0u);  // nothing left to wait for
}

// TxSeq values are taken when frames are queued: a long queue must not make the peer's
// acknowledgement of what was sent look invalid, nor let more than the window go.
TEST_F(Ertm, AcknowledgementsCountFramesSentNotFramesQueued) {
    setParams(4, 16);
    sendIFrames(3);
    OI_UINT8 txSeq;
    for (int i = 0; i < 62; ++i) BT_L2CAP_Ertm_NextTxSeq(channel->cid, &txSeq);  // queued, not sent
    EXPECT_EQ(recvS(L2CAP_SFRAME_RR, 2), OI_OK);
    EXPECT_TRUE(disconnects.empty());
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 1);
    // An acknowledgement of a frame only queued is still invalid.
    EXPECT_NE(recvS(L2CAP_SFRAME_RR, 5), OI_OK);
    EXPECT_EQ(disconnects.size(), 1u);
}

TEST_F(Ertm, WindowCountsRetransmissionsWaitingInTheQueue) {
    setParams(3, 16);
    sendIFrames(3);
    EXPECT_FALSE(BT_L2CAP_Ertm_MaySendIFrame(channel->cid));
    // Frame 1 asked for again: it may go, though the window is full; a new frame may not.
    EXPECT_EQ(recvS(L2CAP_SFRAME_SREJ, 1), OI_OK);
    EXPECT_TRUE(BT_L2CAP_Ertm_MaySendIFrame(channel->cid));
    resend();
    EXPECT_FALSE(BT_L2CAP_Ertm_MaySendIFrame(channel->cid));
}

TEST_F(Ertm, SequenceNumbersWrapModulo64) {
    ertm()->nextTxSeq = 62;
    ertm()->sentTxSeq = 62;
    ertm()->expectedAckSeq = 62;
    sendIFrames(3);  // 62, 63, 0
    EXPECT_EQ(ertm()->nextTxSeq, 1);
    EXPECT_EQ(recvS(L2CAP_SFRAME_RR, 0), OI_OK);
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 1);
    EXPECT_TRUE(disconnects.empty());
}

// A gap of one or two frames is asked for frame by frame, a larger one with REJ; in a window
// above half the sequence space, where a REJ is not repeated, gaps up to a quarter of the window
// are asked for frame by frame.
TEST_F(Ertm, GapRecovery) {
    struct Case {
        OI_UINT8 window;
        OI_UINT8 received;
        Strings sent;
        OI_UINT8 rxState;
    };
    const Case cases[] = {
        {32, 1, {"SREJ 0"}, E_RETRANSMIT_RX_SREJ},
        {32, 2, {"SREJ 0", "SREJ 1"}, E_RETRANSMIT_RX_SREJ},
        {32, 3, {"REJ 0"}, E_RETRANSMIT_RX_REJ},
        {63, 3, {"SREJ 0", "SREJ 1", "SREJ 2"}, E_RETRANSMIT_RX_SREJ},
        {63, 15, {}, E_RETRANSMIT_RX_SREJ},  // SREJ 0 to SREJ 14
        {63, 16, {"REJ 0"}, E_RETRANSMIT_RX_REJ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << int(c.window) << ", frame " << int(c.received));
        BT_L2CAP_Ertm_InitState(channel);
        setParams(63, 16, 2000, 12000, c.window);
        sent.clear();
        EXPECT_EQ(recvI(c.received, 0), OI_OK);
        if (c.sent.empty()) {
            EXPECT_EQ(sFrames().size(), c.received);
        } else {
            EXPECT_EQ(sFrames(), c.sent);
        }
        EXPECT_EQ(ertm()->rxState, c.rxState);
        EXPECT_TRUE(delivered.empty());
    }
}

TEST_F(Ertm, SrejRecoveryDeliversInOrder) {
    EXPECT_EQ(recvI(0, 0, L2CAP_SAR_UNSEGMENTED, {0}), OI_OK);
    EXPECT_EQ(recvI(3, 0, L2CAP_SAR_UNSEGMENTED, {3}), OI_OK);  // 1 and 2 lost
    EXPECT_EQ(recvI(4, 0, L2CAP_SAR_UNSEGMENTED, {4}), OI_OK);
    EXPECT_EQ(sFrames(), (Strings{"SREJ 1", "SREJ 2"}));
    EXPECT_EQ(delivered.size(), 1u);
    // The peer answers the first SREJ; 2 is still missing, so nothing beyond 1 goes up.
    EXPECT_EQ(recvI(1, 0, L2CAP_SAR_UNSEGMENTED, {1}), OI_OK);
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(ertm()->rxState, E_RETRANSMIT_RX_SREJ);
    EXPECT_EQ(recvI(2, 0, L2CAP_SAR_UNSEGMENTED, {2}), OI_OK);
    EXPECT_EQ(delivered, (std::vector<Bytes>{{0}, {1}, {2}, {3}, {4}}));
    EXPECT_EQ(ertm()->rxState, E_RETRANSMIT_RX_RECV);
    EXPECT_EQ(ertm()->bufferSeq, 5);
    EXPECT_EQ(ertm()->expectedTxSeq, 5);
    // Nothing stays buffered.
    for (auto* slot : ertm()->rxBuffer) EXPECT_EQ(slot, nullptr);
}

TEST_F(Ertm, SrejRequestedFrameLostAgainIsAskedForOnceMore) {
    EXPECT_EQ(recvI(2, 0), OI_OK);  // SREJ 0, SREJ 1
    sent.clear();
    EXPECT_EQ(recvI(1, 0), OI_OK);  // 0's retransmission lost as well
    EXPECT_EQ(sFrames(), (Strings{"SREJ 0"}));
    EXPECT_EQ(ertm()->sRejListSize, 1);
    EXPECT_EQ(recvI(0, 0), OI_OK);
    EXPECT_EQ(delivered.size(), 3u);
    EXPECT_EQ(ertm()->rxState, E_RETRANSMIT_RX_RECV);
}

// In a window of 63 a frame asked for twice whose first answer was only late arrives twice; the
// second copy, after the acknowledgement has moved on, falls where a new frame after a short gap
// would. It is dropped, not kept in that frame's place nor answered with SREJs for frames the
// peer never sent, and the frame that really has its TxSeq arrives whole.
TEST_F(Ertm, SecondAnswerToARepeatedSrejIsNotTakenForANewFrame) {
    setParams(63, 16);
    auto payload = [](int i) { return Bytes{static_cast<OI_BYTE>(i)}; };
    EXPECT_EQ(recvI(0, 0, L2CAP_SAR_UNSEGMENTED, payload(0)), OI_OK);
    for (int i = 2; i <= 17; ++i) EXPECT_EQ(recvI(static_cast<OI_UINT8>(i), 0, L2CAP_SAR_UNSEGMENTED, payload(i)), OI_OK);
    // Fifteen frames after the request came without 1: asked for again.
    EXPECT_EQ(sFrames(), (Strings{"SREJ 1", "SREJ 1"}));
    EXPECT_EQ(recvI(1, 0, L2CAP_SAR_UNSEGMENTED, payload(1)), OI_OK);  // the first answer, late
    for (int i = 18; i < 60; ++i) EXPECT_EQ(recvI(static_cast<OI_UINT8>(i), 0, L2CAP_SAR_UNSEGMENTED, payload(i)), OI_OK);
    ASSERT_EQ(delivered.size(), 60u);
    EXPECT_EQ(ertm()->rxState, E_RETRANSMIT_RX_RECV);
    sent.clear();
    // The second answer: placed from the last acknowledgement it is frame 65, five ahead of 60.
    EXPECT_EQ(recvI(1, 0, L2CAP_SAR_UNSEGMENTED, {0xEE}), OI_OK);
    EXPECT_TRUE(sFrames().empty()) << sFrames().size() << " S-frames";
    EXPECT_EQ(ertm()->rxState, E_RETRANSMIT_RX_RECV);
    EXPECT_EQ(ertm()->rxBuffer[1], nullptr);
    for (int i = 60; i <= 70; ++i) EXPECT_EQ(recvI(static_cast<OI_UINT8>(i & 63), 0, L2CAP_SAR_UNSEGMENTED, payload(i)), OI_OK);
    std::vector<Bytes> expected;
    for (int i = 0; i <= 70; ++i) expected.push_back(payload(i));
    EXPECT_EQ(delivered, expected);
    EXPECT_TRUE(disconnects.empty());
}

TEST_F(Ertm, AcknowledgementDuringSrejRecoveryStopsAtTheGap) {
    EXPECT_EQ(recvI(2, 0), OI_OK);
    // An I-frame of ours now must not acknowledge 0 and 1, which have not arrived.
    auto controls = sendIFrames(1);
    L2CAP_ENHANCED_CONTROL c;
    L2CAP_DecodeControl(controls[0], &c);
    EXPECT_EQ(c.reqSeq, 0);
    // A poll in SREJ recovery is answered with the SREJ of the list's tail.
    sent.clear();
    EXPECT_EQ(recvS(L2CAP_SFRAME_RR, 0, TRUE), OI_OK);
    EXPECT_EQ(sFrames(), (Strings{"SREJ 1 F"}));
}

TEST_F(Ertm, RejSentDiscardsUntilTheExpectedFrame) {
    EXPECT_EQ(recvI(20, 0), OI_OK);
    EXPECT_EQ(recvI(21, 0), OI_OK);
    EXPECT_EQ(sFrames(), (Strings{"REJ 0"}));
    EXPECT_EQ(recvI(0, 0, L2CAP_SAR_UNSEGMENTED, {9}), OI_OK);
    EXPECT_EQ(ertm()->rxState, E_RETRANSMIT_RX_RECV);
    EXPECT_EQ(delivered, (std::vector<Bytes>{{9}}));
}

TEST_F(Ertm, DuplicateIsDiscardedButItsAcknowledgementCounts) {
    sendIFrames(2);
    EXPECT_EQ(recvI(0, 0), OI_OK);
    EXPECT_EQ(recvI(0, 2), OI_OK);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 0);
    EXPECT_TRUE(disconnects.empty());
}

// Received TxSeq values are placed from the last acknowledgement sent: a late copy of a frame
// acknowledged already is dropped quietly, a frame beyond the window closes a small-window
// channel, and a large window keeps a duplicate from passing for a frame far ahead.
TEST_F(Ertm, TxSeqCountsFromTheLastAcknowledgementSent) {
    setParams(63, 16, 2000, 12000, 8);
    for (OI_UINT8 i = 0; i < 4; ++i) recvI(i, 0);
    advanceMs(100);  // RR 3 at the threshold (2), RR 4 by the timer
    EXPECT_EQ(sFrames(), (Strings{"RR 3", "RR 4"}));
    EXPECT_EQ(recvI(2, 0), OI_OK);
    EXPECT_EQ(delivered.size(), 4u);
    EXPECT_TRUE(disconnects.empty());
    EXPECT_NE(recvI(20, 0), OI_OK);
    EXPECT_EQ(disconnects.size(), 1u);

    BT_L2CAP_Ertm_InitState(channel);
    setParams(63, 16);  // receive window 63
    sent.clear();
    delivered.clear();
    disconnects.clear();
    for (OI_UINT8 i = 0; i < 10; ++i) recvI(i, 0);
    // A copy of frame 5 after RR 9: a window of 63 cannot tell it from a frame far ahead. The
    // REJ it draws asks the peer for what it sends next anyway, and nothing is lost.
    recvI(5, 0);
    EXPECT_TRUE(disconnects.empty());
    EXPECT_EQ(recvI(10, 0), OI_OK);
    EXPECT_EQ(delivered.size(), 11u);
    EXPECT_EQ(ertm()->rxState, E_RETRANSMIT_RX_RECV);
}

TEST_F(Ertm, RejOfTheNextFrameToSendAsksForNothing) {
    sendIFrames(2);
    EXPECT_EQ(recvS(L2CAP_SFRAME_REJ, 2), OI_OK);
    EXPECT_TRUE(disconnects.empty());
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 0);
}

// REJ puts back every frame from ReqSeq in order; SREJ just the one asked for.
TEST_F(Ertm, RetransmissionOnRejAndSrej) {
    sendIFrames(4);
    EXPECT_EQ(recvS(L2CAP_SFRAME_REJ, 1), OI_OK);
    EXPECT_EQ(queuedTxSeqs(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 0);  // 0 was acknowledged by the REJ
    EXPECT_EQ(resend(), 3);
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 3);

    EXPECT_EQ(recvS(L2CAP_SFRAME_SREJ, 2), OI_OK);
    EXPECT_EQ(queuedTxSeqs(), (std::vector<int>{2}));
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 2);  // SREJ without P acknowledges nothing
    resend();
    EXPECT_EQ(recvS(L2CAP_SFRAME_SREJ, 3, TRUE), OI_OK);  // with P it acknowledges 1 and 2
    EXPECT_EQ(queuedTxSeqs(), (std::vector<int>{3}));
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 0);
    // The retransmission answering the poll carries F = 1.
    EXPECT_TRUE(ertm()->fBitPending);
    resend();
    EXPECT_FALSE(ertm()->fBitPending);
}

TEST_F(Ertm, FrameAcknowledgedWhileQueuedForRetransmissionIsFreedOnceSent) {
    sendIFrames(2);
    EXPECT_EQ(recvS(L2CAP_SFRAME_REJ, 0), OI_OK);
    EXPECT_EQ(recvS(L2CAP_SFRAME_RR, 2), OI_OK);  // both arrived after all
    resend();
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 0);
    EXPECT_TRUE(live.empty());
}

// The retransmission time-out polls; the answer's F = 1 ends WAIT_F and sends the rest again.
TEST_F(Ertm, RetransmissionTimeoutPollsAndFinalRecovers) {
    setParams(63, 16, 1000, 3000);
    sendIFrames(3);
    advanceMs(900);
    EXPECT_TRUE(sent.empty());
    advanceMs(100);
    EXPECT_EQ(sFrames(), (Strings{"RR 0 P"}));
    EXPECT_EQ(ertm()->txState, E_RETRANSMIT_TX_WAIT_F);
    EXPECT_FALSE(BT_L2CAP_Ertm_MaySendIFrame(channel->cid));
    EXPECT_EQ(ertm()->retransmissionTimer, 0u);
    EXPECT_NE(ertm()->monitorTimer, 0u);

    EXPECT_EQ(recvS(L2CAP_SFRAME_RR, 1, FALSE, TRUE), OI_OK);
    EXPECT_EQ(ertm()->txState, E_RETRANSMIT_TX_XMIT);
    EXPECT_EQ(ertm()->monitorTimer, 0u);
    EXPECT_EQ(queuedTxSeqs(), (std::vector<int>{1, 2}));
}

TEST_F(Ertm, MonitorTimeoutRetriesThenDisconnects) {
    setParams(63, 3, 1000, 1000);
    sendIFrames(1);
    advanceMs(1000);  // poll 1
    advanceMs(1000);  // poll 2
    advanceMs(1000);  // poll 3
    EXPECT_EQ(sFrames(), (Strings{"RR 0 P", "RR 0 P", "RR 0 P"}));
    EXPECT_TRUE(disconnects.empty());
    advanceMs(1000);
    EXPECT_EQ(disconnects, (std::vector<OI_UINT16>{channel->cid}));
    EXPECT_TRUE(logged("Monitor timeout expired"));
}

TEST_F(Ertm, MaxTransmitZeroPollsWithoutEnd) {
    setParams(63, 0, 1000, 1000);
    sendIFrames(1);
    advanceMs(30 * 1000);
    EXPECT_EQ(sent.size(), 30u);
    EXPECT_TRUE(disconnects.empty());
    // Nor is a frame ever given up.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(recvS(L2CAP_SFRAME_RR, 0, FALSE, TRUE), OI_OK);
        resend();
        BT_L2CAP_Ertm_Poll(channel);
    }
    EXPECT_TRUE(disconnects.empty());
}

TEST_F(Ertm, FrameSentMaxTransmitTimesClosesTheChannel) {
    setParams(63, 2);
    sendIFrames(1);
    EXPECT_EQ(recvS(L2CAP_SFRAME_SREJ, 0), OI_OK);
    resend();  // second transmission
    EXPECT_TRUE(disconnects.empty());
    // A third is asked for: the peer asks beyond MaxTransmit.
    EXPECT_NE(recvS(L2CAP_SFRAME_SREJ, 0), OI_OK);
    EXPECT_EQ(disconnects, (std::vector<OI_UINT16>{channel->cid}));
    EXPECT_TRUE(queue.empty());
}

TEST_F(Ertm, RetransmissionBeyondMaxTransmitAfterPollDisconnects) {
    setParams(63, 1, 1000, 1000);
    sendIFrames(2);
    advanceMs(1000);
    EXPECT_EQ(recvS(L2CAP_SFRAME_RR, 0, FALSE, TRUE), OI_L2CAP_ERTM_RETRANS_IFRAME_COUNT_EXCEEDED);
    EXPECT_EQ(disconnects, (std::vector<OI_UINT16>{channel->cid}));
    EXPECT_TRUE(logged("Retry count exceeded"));
}

TEST_F(Ertm, RemoteBusyStopsSendingUntilRr) {
    setParams(63, 16, 1000, 3000);
    sendIFrames(1);
    EXPECT_EQ(recvS(L2CAP_SFRAME_RNR, 0), OI_OK);
    EXPECT_FALSE(BT_L2CAP_Ertm_MaySendIFrame(channel->cid));
    EXPECT_EQ(ertm()->retransmissionTimer, 0u);
    advanceMs(5000);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(recvS(L2CAP_SFRAME_RR, 0), OI_OK);
    EXPECT_TRUE(BT_L2CAP_Ertm_MaySendIFrame(channel->cid));
    EXPECT_NE(ertm()->retransmissionTimer, 0u);  // restarted for the unacknowledged frame
}

TEST_F(Ertm, PollAnsweredWithFinal) {
    EXPECT_EQ(recvS(L2CAP_SFRAME_RR, 0, TRUE), OI_OK);
    EXPECT_EQ(recvS(L2CAP_SFRAME_RNR, 0, TRUE), OI_OK);
    EXPECT_EQ(sFrames(), (Strings{"RR 0 F", "RR 0 F"}));
    // Our own poll takes the pending F-bit with it.
    ertm()->fBitPending = 1;
    sent.clear();
    EXPECT_EQ(BT_L2CAP_Ertm_PollByCid(channel->cid), OI_OK);
    EXPECT_EQ(sFrames(), (Strings{"RR 0 P F"}));
    EXPECT_EQ(ertm()->txState, E_RETRANSMIT_TX_WAIT_F);
    EXPECT_EQ(BT_L2CAP_Ertm_PollByCid(0x0999), OI_L2CAP_QOS_POKE_INVALID_CHAN);
}

TEST_F(Ertm, FlushedPacketsMakeTheChannelPoll) {
    channel->conn->flushTimeout = 100;
    OI_L2CAP_HciFlushOccurred(link);
    EXPECT_EQ(sFrames(), (Strings{"RR 0 P"}));
    EXPECT_EQ(ertm()->txState, E_RETRANSMIT_TX_WAIT_F);
    EXPECT_EQ(channel->flushCount, 1u);
}

TEST_F(Ertm, FailedSFrameSendLeavesTheStateAlone) {
    setParams(63, 16, 1000, 3000);
    sendIFrames(1);
    sendStatus = OI_STATUS_OUT_OF_MEMORY;
    advanceMs(1000);
    EXPECT_EQ(ertm()->txState, E_RETRANSMIT_TX_XMIT);
    EXPECT_TRUE(logged("Failed to send S-Frame"));
    EXPECT_EQ(recvI(20, 0), OI_STATUS_OUT_OF_MEMORY);  // a REJ cannot go
    EXPECT_EQ(ertm()->rxState, E_RETRANSMIT_RX_RECV);
}

// What closes the channel and what is only dropped.
TEST_F(Ertm, PeerViolations) {
    struct Case {
        const char* name;
        std::function<OI_STATUS(Ertm*)> receive;
        bool disconnects;
    };
    const Case cases[] = {
        {"RR acknowledging unsent frames", [](Ertm* t) { return t->recvS(L2CAP_SFRAME_RR, 5); }, true},
        {"REJ of an unsent frame", [](Ertm* t) { return t->recvS(L2CAP_SFRAME_REJ, 5); }, true},
        {"SREJ of an unsent frame", [](Ertm* t) { return t->recvS(L2CAP_SFRAME_SREJ, 5); }, true},
        {"RNR acknowledging unsent frames", [](Ertm* t) { return t->recvS(L2CAP_SFRAME_RNR, 5); }, true},
        {"F = 1 without a poll", [](Ertm* t) { return t->recvS(L2CAP_SFRAME_RR, 0, FALSE, TRUE); }, true},
        {"I-frame acknowledging unsent frames", [](Ertm* t) { return t->recvI(0, 9); }, true},
        {"I-frame TxSeq outside the window",
         [](Ertm* t) {
             t->channel->conn->rxParams.txWindow = 10;
             return t->recvI(30, 0);
         },
         true},
        {"I-frame F = 1 without a poll", [](Ertm* t) { return t->recvI(0, 0, 0, {1}, TRUE); }, false},
        {"PDU of one byte",
         [](Ertm* t) {
             OI_BYTE b = 0;
             return BT_L2CAP_Flow_RecvData(t->channel->cid, &b, 1);
         },
         false},
        {"S-frame of three bytes",
         [](Ertm* t) {
             OI_BYTE b[3] = {0x01, 0x00, 0x00};
             return BT_L2CAP_Flow_RecvData(t->channel->cid, b, 3);
         },
         false},
        {"I-frame above the MPS", [](Ertm* t) { return t->recvI(0, 0, 0, Bytes(1001, 7)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BT_L2CAP_Ertm_InitState(channel);
        channel->conn->rxParams = {63, 16, 2000, 12000, 1000, 0};
        disconnects.clear();
        EXPECT_NE(c.receive(this), OI_OK);
        EXPECT_EQ(disconnects.size(), c.disconnects ? 1u : 0u);
        EXPECT_TRUE(delivered.empty());
    }
    EXPECT_TRUE(logged("Invalid S-Frame header while in RECV"));
}

TEST_F(Ertm, BadLengthsAreReportedWithTheirStatus) {
    OI_BYTE one = 0;
    EXPECT_EQ(BT_L2CAP_Flow_RecvData(channel->cid, &one, 1), OI_L2CAP_ERTM_RETRANS_BAD_LENGTH_RECVD_DATA);
    OI_BYTE three[3] = {0x01, 0, 0};
    EXPECT_EQ(BT_L2CAP_Flow_RecvData(channel->cid, three, 3), OI_L2CAP_ERTM_RETRANS_BAD_SFRAME_RECVD_DATA);
    OI_BYTE startWithoutLength[3] = {0x00, 0x40, 0};
    EXPECT_EQ(BT_L2CAP_Flow_RecvData(channel->cid, startWithoutLength, 3),
              OI_L2CAP_ERTM_RETRANS_BAD_IFRAME_RECVD_DATA);
    EXPECT_TRUE(logged("Received bad packet with length 1"));
    EXPECT_EQ(BT_L2CAP_Flow_RecvData(0x0999, &one, 1), OI_L2CAP_FLOW_RECV_INVALID_CHAN);
}

TEST_F(Ertm, SegmentedSduIsReassembled) {
    EXPECT_EQ(recvI(0, 0, L2CAP_SAR_START, {1, 2}, FALSE, 5), OI_OK);
    EXPECT_EQ(recvI(1, 0, L2CAP_SAR_CONTINUATION, {3, 4}), OI_OK);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(recvI(2, 0, L2CAP_SAR_END, {5}), OI_OK);
    EXPECT_EQ(delivered, (std::vector<Bytes>{{1, 2, 3, 4, 5}}));
}

TEST_F(Ertm, StartFrameSduLengthIsLittleEndian) {
    channel->conn->inMtu = 1000;
    EXPECT_EQ(recvI(0, 0, L2CAP_SAR_START, {0xAA}, FALSE, 0x0312), OI_OK);
    EXPECT_EQ(ertm()->sdu.sduLength, 786);
}

// SAR faults of the peer: which close the channel.
TEST_F(Ertm, SarViolations) {
    struct Frame {
        OI_UINT8 sar;
        Bytes payload;
        OI_UINT16 sduLength;
    };
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        bool disconnects;
    };
    const Case cases[] = {
        {"start while an SDU is open", {{L2CAP_SAR_START, {1}, 4}, {L2CAP_SAR_START, {1}, 4}}, true},
        {"unsegmented while an SDU is open",
         {{L2CAP_SAR_START, {1}, 4}, {L2CAP_SAR_UNSEGMENTED, {1}, 0}},
         true},
        {"more data than announced", {{L2CAP_SAR_START, {1}, 2}, {L2CAP_SAR_END, {2, 3}, 0}}, true},
        {"end short of the SDU length", {{L2CAP_SAR_START, {1}, 4}, {L2CAP_SAR_END, {2}, 0}}, true},
        {"SDU length above inMTU", {{L2CAP_SAR_START, {1}, 101}}, true},
        {"unsegmented SDU above inMTU", {{L2CAP_SAR_UNSEGMENTED, Bytes(101, 1), 0}}, true},
        {"end without start", {{L2CAP_SAR_END, {1}, 0}}, false},
        {"continuation without start", {{L2CAP_SAR_CONTINUATION, {1}, 0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BT_L2CAP_Ertm_InitState(channel);
        channel->conn->inMtu = 100;
        disconnects.clear();
        OI_UINT8 txSeq = 0;
        for (const Frame& f : c.frames) recvI(txSeq++, 0, f.sar, f.payload, FALSE, f.sduLength);
        EXPECT_EQ(disconnects.size(), c.disconnects ? 1u : 0u);
        EXPECT_TRUE(delivered.empty());
    }
    // An SDU of exactly inMTU goes through.
    BT_L2CAP_Ertm_InitState(channel);
    EXPECT_EQ(recvI(0, 0, L2CAP_SAR_UNSEGMENTED, Bytes(100, 1)), OI_OK);
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(Ertm, TimeoutTicks) {
    struct Case {
        OI_UINT16 rtxMs;
        OI_UINT64 firesAfterMs;  // 0: no timer
    };
    const Case cases[] = {{50, 100}, {2000, 2000}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtxMs);
        BT_L2CAP_Ertm_InitState(channel);
        setParams(63, 16, c.rtxMs, 12000);
        sent.clear();
        sendIFrames(1);
        if (c.firesAfterMs == 0) {
            EXPECT_EQ(ertm()->retransmissionTimer, 0u);
        } else {
            advanceMs(c.firesAfterMs - 100);
            EXPECT_TRUE(sent.empty());
            advanceMs(100);
            EXPECT_EQ(sFrames(), (Strings{"RR 0 P"}));
        }
    }
}

TEST_F(Ertm, DisabledTimersNeverPoll) {
    sendIFrames(1);
    EXPECT_EQ(BT_L2CAP_Ertm_EnableTimers(channel->cid, FALSE), OI_OK);
    advanceMs(20000);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Ertm, OwnerClosingTheChannelInItsCallbackStopsTheEngine) {
    onDelivery = [](flowtest::FlowFixture* t) { OI_ChanMan_FreeChannel(t->channel); };
    EXPECT_EQ(recvI(2, 0), OI_OK);  // SREJ recovery with 0 and 1 buffered later
    EXPECT_EQ(recvI(0, 0), OI_OK);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(BT_L2CAP_Ertm_MaySendIFrame(0x0040), FALSE);
}

TEST_F(Ertm, FreeingTheChannelFreesFramesAndTimers) {
    sendIFrames(3);
    EXPECT_EQ(recvI(2, 0, L2CAP_SAR_START, {1}, FALSE, 10), OI_OK);  // buffered
    EXPECT_EQ(recvS(L2CAP_SFRAME_REJ, 0), OI_OK);                    // one back in the queue
    OI_ChanMan_FreeChannel(channel);
    EXPECT_EQ(live.size(), queue.size());
    advanceMs(20000);
    EXPECT_TRUE(logged("Failed to send S-Frame") == false);
}

TEST_F(Ertm, DumpState) {
    BT_L2CAP_Ertm_DumpState(channel);
    EXPECT_TRUE(logged("retransmissionTimer=NO, monitorTimer=NO\n"));
}

}  // namespace
