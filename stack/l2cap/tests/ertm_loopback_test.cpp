// Two enhanced-retransmission engines back to back over a wire that loses frames: every SDU
// arrives once, whole and in order, whatever is lost on the way.

#include "testing/stack/ertm_loopback.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "stack/l2cap/ertm.h"
#include "stack/l2cap/flow.h"
#include "stack/l2cap/l2cap_frame.h"
#include "testing/stack/hci_fixture.h"

namespace {

using l2caploop::Bytes;

class ErtmLoopback : public hcitest::HciFixture {
  protected:
    void SetUp() override {
        HciFixture::SetUp();
        OI_L2CAP_RegisterDefaultConfig();
        ASSERT_EQ(OI_ChanMan_Init(), OI_OK);
    }
    void TearDown() override {
        OI_ChanMan_Terminate();
        HciFixture::TearDown();
    }
};

TEST_F(ErtmLoopback, EverySduArrivesInOrderDespiteLoss) {
    struct Case {
        double loss;
        uint32_t seed;
        OI_UINT8 window;
    };
    const Case cases[] = {{0.0, 1, 63}, {0.01, 2, 63}, {0.05, 3, 63}, {0.2, 4, 63},
                          {0.3, 7, 63}, {0.1, 5, 3},   {0.3, 6, 8},   {0.05, 8, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "loss " << c.loss << " window " << int(c.window));
        logs.clear();
        l2caploop::Loopback loop(
            c.loss, c.seed, [this] { advanceMs(100); }, c.window, 100);
        std::vector<Bytes> written[2];
        for (int i = 0; i < 150; ++i) {
            for (int side = 0; side < 2; ++side) {
                Bytes sdu(1 + (i * 37 + side * 11) % 450);
                for (size_t k = 0; k < sdu.size(); ++k) sdu[k] = static_cast<OI_BYTE>(i + k + side);
                loop.write(side, sdu);
                written[side].push_back(sdu);
            }
        }
        const bool ok = loop.run();
        EXPECT_TRUE(ok) << loop.sides[1].delivered.size() << " and " << loop.sides[0].delivered.size()
                        << " delivered, " << loop.framesSent << " frames, " << loop.ticks << " ticks";
        // Compared whole, without printing hundreds of SDUs on a failure.
        EXPECT_TRUE(loop.sides[1].delivered == written[0]);
        EXPECT_TRUE(loop.sides[0].delivered == written[1]);
        EXPECT_EQ(loop.sides[0].disconnects + loop.sides[1].disconnects, 0);
        if (c.loss == 0) {
            EXPECT_EQ(loop.framesLost, 0u);
            EXPECT_EQ(loop.ticks, 0);  // nothing ever waited for a timer
        }
    }
}

// A sweep over seeds, windows (both sides of half the sequence space) and loss rates, with
// small segments so that most SDUs span several frames.
TEST_F(ErtmLoopback, SweepOfWindowsAndLossRates) {
    const OI_UINT8 windows[] = {1, 2, 5, 8, 16, 32, 33, 40, 63};
    int failures = 0;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        for (OI_UINT8 window : windows) {
            for (double loss : {0.02, 0.1, 0.3}) {
                l2caploop::Loopback loop(
                    loss, seed * 7919 + window, [this] { advanceMs(100); }, window, 60);
                std::vector<Bytes> written[2];
                for (int i = 0; i < 40; ++i) {
                    for (int side = 0; side < 2; ++side) {
                        Bytes sdu(1 + (i * 37 + side * 11 + seed) % 200, static_cast<OI_BYTE>(i + side));
                        loop.write(side, sdu);
                        written[side].push_back(sdu);
                    }
                }
                const bool ok = loop.run(3000) && loop.sides[1].delivered == written[0] &&
                                loop.sides[0].delivered == written[1];
                if (!ok && ++failures <= 3) {
                    ADD_FAILURE() << "seed " << seed << " window " << int(window) << " loss " << loss << ": "
                                  << loop.sides[1].delivered.size() << " and "
                                  << loop.sides[0].delivered.size() << " of 40 delivered, "
                                  << loop.sides[0].disconnects + loop.sides[1].disconnects << " disconnects";
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Lost I-frames followed by later ones are asked for again (SREJ for one or two, REJ for a
// longer run) as soon as the later frames show the gap: no timer runs. Only a lost last frame,
// which nothing follows, waits for the retransmission timer's poll.
TEST_F(ErtmLoopback, LostFramesFollowedByOthersAreRecoveredWithoutATimeout) {
    struct Case {
        const char* what;
        std::vector<size_t> lost;  // indexes among side a's I-frames, in the order they go
        bool last;                 // the burst's last frame is lost as well
    };
    const Case cases[] = {{"one frame", {30}, false},
                          {"two frames in a row", {30, 31}, false},
                          {"three frames in a row", {30, 31, 32}, false},
                          {"two frames apart", {30, 40}, false},
                          {"the last frame", {}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        l2caploop::Loopback loop(
            0.0, 1, [this] { advanceMs(100); }, 63, 100);
        std::vector<Bytes> written;
        for (int i = 0; i < 60; ++i) {
            Bytes sdu(1 + (i * 37) % 250);
            for (size_t k = 0; k < sdu.size(); ++k) sdu[k] = static_cast<OI_BYTE>(i + k);
            loop.write(0, sdu);
            written.push_back(sdu);
        }
        std::vector<size_t> lost = c.lost;
        if (c.last) lost.push_back(loop.sides[0].iFrames.size() - 1);
        size_t iFrames = 0;
        loop.lose = [&](int from, const Bytes& pdu) {
            const bool iFrame = (L2CAP_GetLE16(pdu.data() + L2CAP_HEADER_SIZE) & 1) == 0;
            if (from != 0 || !iFrame) return false;
            return std::find(lost.begin(), lost.end(), iFrames++) != lost.end();
        };
        EXPECT_TRUE(loop.run());
        EXPECT_TRUE(loop.sides[1].delivered == written);
        EXPECT_EQ(loop.sides[0].disconnects + loop.sides[1].disconnects, 0);
        EXPECT_EQ(loop.framesLost, lost.size());
        if (c.last) {
            EXPECT_GT(loop.ticks, 0);  // the poll
        } else {
            EXPECT_EQ(loop.ticks, 0);
        }
    }
}

// What only the retransmission time-out (20 ticks of 100 ms here) would recover is asked for
// again at once, in half the sequence space and in a window of 63 alike: a lost SREJ, a lost
// retransmission, a lost request for a gap of three (REJ in window 32, SREJs in 63), all shown by
// the later frames, and a lost last frame (sent once more when no acknowledgement comes).
TEST_F(ErtmLoopback, LostRequestsAndRetransmissionsAreRecoveredBeforeTheTimeout) {
    struct Case {
        const char* what;
        std::vector<size_t> lostIFrames;  // indexes among side a's first transmissions
        int lostRequests;                 // of side b's first SREJs or REJs
        int lostRetransmissions;          // of side a's first retransmissions
        bool last;                        // side a's last frame is lost the first time
    };
    const Case cases[] = {{"a lost SREJ", {30}, 1, 0, false},
                          {"a lost SREJ asked again and lost again", {30}, 2, 0, false},
                          {"a lost retransmission", {30}, 0, 1, false},
                          {"a lost request for three frames", {30, 31, 32}, 1, 0, false},
                          {"a lost last frame", {}, 0, 0, true}};
    for (OI_UINT8 window : {32, 63}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", window " << int(window));
            logs.clear();
            l2caploop::Loopback loop(
                0.0, 1, [this] { advanceMs(100); }, window, 100);
            std::vector<Bytes> written;
            for (int i = 0; i < 60; ++i) {
                Bytes sdu(1 + (i * 41) % 250, static_cast<OI_BYTE>(i));
                loop.write(0, sdu);
                written.push_back(sdu);
            }
            std::vector<size_t> lost = c.lostIFrames;
            if (c.last) lost.push_back(loop.sides[0].iFrames.size() - 1);
            size_t firstSends = 0;
            int requests = 0, retransmissions = 0;
            int nextNew = 0;  // TxSeq of side a's next first transmission
            loop.lose = [&](int from, const Bytes& pdu) {
                const OI_UINT16 control = L2CAP_GetLE16(pdu.data() + L2CAP_HEADER_SIZE);
                if (control & 1) {
                    const int function = (control >> 2) & 3;
                    const bool request = function == L2CAP_SFRAME_SREJ || function == L2CAP_SFRAME_REJ;
                    return from == 1 && request && requests++ < c.lostRequests;
                }
                if (from != 0) return false;
                if (((control >> 1) & 0x3F) != nextNew) return retransmissions++ < c.lostRetransmissions;
                nextNew = (nextNew + 1) & 0x3F;
                return std::find(lost.begin(), lost.end(), firstSends++) != lost.end();
            };
            EXPECT_TRUE(loop.run());
            EXPECT_TRUE(loop.sides[1].delivered == written);
            EXPECT_EQ(loop.sides[0].disconnects + loop.sides[1].disconnects, 0);
            EXPECT_EQ(loop.framesLost, lost.size() + size_t(c.lostRequests + c.lostRetransmissions));
            if (c.last) {
                EXPECT_GT(loop.ticks, 0);
                EXPECT_LT(loop.ticks, 20);
            } else {
                EXPECT_EQ(loop.ticks, 0);
            }
        }
    }
}

}  // namespace

// A transfer both ways in a window of 63 under seeded loss of every kind of frame: I-frames sent
// the first time and again, RRs, SREJs and REJs, and in the last case the answer to a poll. Every
// SDU arrives once and in order. The losses are asked for again as the later frames show them, so
// nothing waits for the retransmission time-out (no poll goes), and the frames sent again stay in
// proportion to those lost. The lost poll answer is the one loss that only a timer recovers: the
// poller may send nothing until an answer comes, so its monitor time-out polls again.
TEST_F(ErtmLoopback, Window63RecoversFromSeededLossWithoutTheRetransmissionTimeout) {
    struct Case {
        const char* what;
        uint32_t seed;
        double iFrameLoss;
        double sFrameLoss;
        bool pollAnswerLost;
    };
    const Case cases[] = {{"I-frames lost", 11, 0.03, 0.0, false},
                          {"I-frames and S-frames lost", 12, 0.03, 0.1, false},
                          {"more of both lost", 13, 0.08, 0.2, false},
                          {"a poll answer lost as well", 14, 0.03, 0.1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        l2caploop::Loopback loop(
            0.0, 1, [this] { advanceMs(100); }, 63, 100);
        std::vector<Bytes> written[2];
        for (int i = 0; i < 300; ++i) {
            for (int side = 0; side < (i % 4 == 0 ? 2 : 1); ++side) {
                Bytes sdu(1 + (i * 53 + side * 7) % 330);
                for (size_t k = 0; k < sdu.size(); ++k) sdu[k] = static_cast<OI_BYTE>(i * 3 + k + side);
                loop.write(side, sdu);
                written[side].push_back(sdu);
            }
        }
        uint32_t rng = c.seed;
        auto chance = [&rng](double p) {
            rng ^= rng << 13;
            rng ^= rng >> 17;
            rng ^= rng << 5;
            return double(rng) / 4294967296.0 < p;
        };
        int polls = 0, forcedPolls = 0, lostAnswers = 0, lostFrames = 0, resent = 0, firstSends = 0;
        int nextNew[2] = {0, 0}, srejs = 0, resentByA = 0;
        // Besides the seeded loss: side b's first SREJ, side a's first retransmission and side a's
        // last frame, which no later frame follows.
        size_t firstSendsByA = 0;
        const size_t framesOfA = loop.sides[0].iFrames.size();
        loop.lose = [&](int from, const Bytes& pdu) {
            L2CAP_ENHANCED_CONTROL control;
            L2CAP_DecodeControl(L2CAP_GetLE16(pdu.data() + L2CAP_HEADER_SIZE), &control);
            bool lost;
            if (control.isSFrame) {
                if (control.poll) ++polls;
                if (c.pollAnswerLost && control.final && lostAnswers == 0) {
                    ++lostAnswers;
                    lost = true;
                } else {
                    lost = !control.poll && chance(c.sFrameLoss);  // the polls themselves go
                }
                if (from == 1 && control.function == L2CAP_SFRAME_SREJ && srejs++ == 0) lost = true;
            } else {
                bool targeted = false;
                if (control.txSeq == nextNew[from]) {
                    nextNew[from] = (nextNew[from] + 1) & 0x3F;
                    ++firstSends;
                    if (from == 0) targeted = ++firstSendsByA == framesOfA;
                } else {
                    ++resent;
                    if (from == 0) targeted = resentByA++ == 0;
                }
                lost = chance(c.iFrameLoss) || targeted;
                // As a flushed packet would: side a polls once, a third of the way through.
                if (c.pollAnswerLost && from == 0 && firstSends == 300 && forcedPolls == 0) {
                    ++forcedPolls;
                    EXPECT_EQ(BT_L2CAP_Ertm_PollByCid(loop.sides[0].channel->cid), OI_OK);
                }
            }
            if (lost) ++lostFrames;
            return lost;
        };
        EXPECT_TRUE(loop.run()) << loop.sides[1].delivered.size() << " and " << loop.sides[0].delivered.size()
                                << " delivered, " << loop.framesSent << " frames, " << loop.ticks << " ticks";
        EXPECT_TRUE(loop.sides[1].delivered == written[0]);
        EXPECT_TRUE(loop.sides[0].delivered == written[1]);
        EXPECT_EQ(loop.sides[0].disconnects + loop.sides[1].disconnects, 0);
        EXPECT_GT(lostFrames, 10);
        // The forced poll and, its answer lost, the monitor time-out's; nothing else polls.
        EXPECT_EQ(polls, c.pollAnswerLost ? 2 : 0);
        EXPECT_EQ(lostAnswers, c.pollAnswerLost ? 1 : 0);
        EXPECT_LE(resent, 2 * lostFrames) << firstSends << " frames sent once, " << lostFrames << " lost";
    }
}
