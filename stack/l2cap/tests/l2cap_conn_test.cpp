// Channels end to end between two stacks over the virtual air: opening from either side,
// configuration, SDUs both ways, closing from either side and by link loss, refusals and
// time-outs. Every channel must hear exactly one connect confirmation or disconnect
// indication on each side.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/connectman.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace l2captest {
namespace {

constexpr OI_UINT16 kPsm = 0x1001;

class L2capConnTest : public TwoStackFixture {
  protected:
    void listenHere(OI_UINT16 psm, const std::string& answer = "accept") {
        recorder.answers.push_back({psm, answer});
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_L2CAP_RegisterPsm(psm, onConnectInd), OI_OK);
        }
    }
    OI_STATUS writeHere(OI_UINT16 cid, const Bytes& data) {
        static Bytes buffer;
        buffer = data;
        OI_StackLock();
        OI_STATUS s = OI_L2CAP_Write(onWriteCfm, cid, nullptr, buffer.data(), (OI_UINT16)buffer.size());
        OI_StackUnlock();
        return s;
    }
    // The channel's state, 0xFF once it is gone; with the stack lock held.
    static OI_UINT8 stateLocked(OI_UINT16 cid) {
        OI_L2CAP_CHANNEL* c = nullptr;
        return OI_SUCCESS(OI_ChanMan_GetChannel(cid, &c)) && c->conn ? c->conn->state : 0xFF;
    }
    OI_UINT8 stateOf(OI_UINT16 cid) {
        OI_StackLock();
        OI_UINT8 state = stateLocked(cid);
        OI_StackUnlock();
        return state;
    }
    // Each CID heard exactly one of cfm/ind.
    static void expectOneAnswerEach(const std::vector<std::string>& events) {
        std::map<unsigned, int> answers;
        for (const std::string& l : events) {
            if (l.rfind("cfm ", 0) == 0 && field(l, 4) != 0) answers[field(l, 1)] += 1;
            if (l.rfind("ind ", 0) == 0) answers[field(l, 1)] += 1;
        }
        for (const auto& [cid, n] : answers) EXPECT_EQ(n, 1) << "cid " << cid;
    }
};

TEST_F(L2capConnTest, PeerOpensConfiguresCarriesDataBothWaysAndCloses) {
    listenHere(kPsm);
    OI_UINT16 ours = 0, theirs = 0;
    ASSERT_TRUE(openFromPeer(kPsm, &ours, &theirs));
    EXPECT_EQ(countOurs("conind "), 1u);
    EXPECT_EQ(stateOf(ours), L2CAP_STATE_OPEN);
    // No MTU options: each side sends up to 672 and accepts 1024.
    EXPECT_EQ(recorder.events.back(), "cfm " + std::to_string(ours) + " 1024 672 0");

    ASSERT_EQ(writeHere(ours, {1, 2, 3, 4, 5}), OI_OK);
    EXPECT_EQ(waitPeer("data "), "data " + std::to_string(theirs) + " 0102030405");
    ASSERT_TRUE(waitOurs("sent "));
    EXPECT_EQ(recorder.events.back(), "sent " + std::to_string(ours) + " 5 0");

    Bytes big(600);
    for (size_t i = 0; i < big.size(); ++i) big[i] = (OI_BYTE)i;
    EXPECT_EQ(peer("write " + std::to_string(theirs) + " " + hex(big)), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOurs("data "));
    EXPECT_EQ(recorder.events.back(), "data " + std::to_string(ours) + " " + hex(big));

    EXPECT_EQ(peer("disconnect " + std::to_string(theirs)), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOurs("ind "));
    EXPECT_EQ(recorder.events.back(), "ind " + std::to_string(ours) + " " + std::to_string(OI_L2CAP_DISCONNECT_REMOTE_REQUEST));
    EXPECT_EQ(waitPeer("ind "), "ind " + std::to_string(theirs) + " " + std::to_string(OI_L2CAP_DISCONNECT_LOCAL_REQUEST));
    EXPECT_EQ(stateOf(ours), 0xFF);
    expectOneAnswerEach(recorder.events);
    expectOneAnswerEach(peerLog);
}

TEST_F(L2capConnTest, WeOpenToThePeerAndCloseFromOurSide) {
    peer("listen " + std::to_string(kPsm) + " accept");
    OI_UINT16 ours = 0, theirs = 0;
    ASSERT_TRUE(openToPeer(kPsm, &ours, &theirs));
    // The first connect asked the peer for its extended features.
    EXPECT_NE(std::find_if(peerLog.begin(), peerLog.end(),
                           [](const std::string& l) { return l.rfind("sig 0a", 0) == 0; }),
              peerLog.end());
    EXPECT_EQ(peer("write " + std::to_string(theirs) + " c0ffee"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOurs("data "));
    EXPECT_EQ(recorder.events.back(), "data " + std::to_string(ours) + " c0ffee");

    OI_StackLock();
    EXPECT_EQ(OI_L2CAP_Disconnect(ours), OI_OK);
    EXPECT_EQ(OI_L2CAP_Disconnect(ours), OI_STATUS_INVALID_STATE);  // our request is outstanding
    OI_StackUnlock();
    ASSERT_TRUE(waitOurs("ind "));
    EXPECT_EQ(recorder.events.back(), "ind " + std::to_string(ours) + " " + std::to_string(OI_L2CAP_DISCONNECT_LOCAL_REQUEST));
    EXPECT_EQ(waitPeer("ind "), "ind " + std::to_string(theirs) + " " + std::to_string(OI_L2CAP_DISCONNECT_REMOTE_REQUEST));
    OI_StackLock();
    EXPECT_EQ(OI_L2CAP_Disconnect(ours), OI_STATUS_CID_NOT_FOUND);
    OI_StackUnlock();
    expectOneAnswerEach(recorder.events);
    expectOneAnswerEach(peerLog);
}

TEST_F(L2capConnTest, RefusalsReachTheOwnerOnce) {
    // No such PSM on the peer: refused as "PSM not supported".
    OI_UINT16 cid = 0;
    ASSERT_EQ(connectHere(kPsm, &cid), OI_OK);
    ASSERT_TRUE(waitOurs("cfm ", 10000));
    EXPECT_EQ(recorder.events.back(),
              "cfm " + std::to_string(cid) + " 0 0 " + std::to_string(OI_L2CAP_CONNECT_REFUSED_INVALID_PSM));

    // The owner on the peer rejects: "no resources".
    recorder.clear();
    peer("listen " + std::to_string(kPsm + 2) + " reject");
    ASSERT_EQ(connectHere(kPsm + 2, &cid), OI_OK);
    ASSERT_TRUE(waitOurs("cfm "));
    EXPECT_EQ(recorder.events.back(),
              "cfm " + std::to_string(cid) + " 0 0 " + std::to_string(OI_L2CAP_CONNECT_REFUSED_NO_RESOURCES));
    peerEvents();
    // The rejecting owner is never called.
    EXPECT_EQ(countPeer("cfm "), 0u);
    EXPECT_EQ(countPeer("ind "), 0u);
    expectOneAnswerEach(recorder.events);
}

TEST_F(L2capConnTest, AnUnansweredConnectionRequestTimesOut) {
    peer("listen " + std::to_string(kPsm) + " defer");
    OI_UINT16 cid = 0;
    ASSERT_EQ(connectHere(kPsm, &cid), OI_OK);
    // Our clock stops the moment the request is out; from then on the test counts.
    bool sent = false;
    for (int i = 0; i < 400 && !sent; ++i) {
        sent = pumpUntil([&] { return stateLocked(cid) == L2CAP_STATE_WAIT_CONNECT_RSP; }, 5);
        if (!sent) idleTick();
    }
    ASSERT_TRUE(sent);
    autoTick = false;
    ASSERT_FALSE(waitPeer("conind ").empty());
    advance(5900);
    EXPECT_EQ(countOurs("cfm "), 0u);
    advance(200);
    ASSERT_TRUE(waitOurs("cfm "));
    EXPECT_EQ(recorder.events.back(), "cfm " + std::to_string(cid) + " 0 0 " + std::to_string(OI_L2CAP_SIGNALMAN_TIMEOUT));
    expectOneAnswerEach(recorder.events);
}

TEST_F(L2capConnTest, LinkLossEndsEveryChannelOnceOnBothSides) {
    listenHere(kPsm);
    peer("listen " + std::to_string(kPsm + 2) + " accept");
    OI_UINT16 a = 0, pa = 0, b = 0, pb = 0;
    ASSERT_TRUE(openFromPeer(kPsm, &a, &pa));
    ASSERT_TRUE(openToPeer(kPsm + 2, &b, &pb));
    EXPECT_EQ(peer("drop"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(pumpUntil([&] { return countOurs("ind ") == 2; }));
    waitPeer("ind ");
    for (int i = 0; i < 20 && countPeer("ind ") < 2; ++i) waitPeer("ind ", 100);
    EXPECT_EQ(countPeer("ind "), 2u);
    expectOneAnswerEach(recorder.events);
    expectOneAnswerEach(peerLog);
    EXPECT_EQ(stateOf(a), 0xFF);
    EXPECT_EQ(stateOf(b), 0xFF);
}

}  // namespace
}  // namespace l2captest

namespace l2captest {
namespace {

TEST(L2capConnectParams, RangesOfTheParameterBlock) {
    struct Case {
        OI_UINT16 inMtu, flushTimeout;
        OI_STATUS expected;
    };
    const Case cases[] = {
        {127, 0xFFFF, OI_L2CAP_INVALID_MTU}, {128, 0xFFFF, OI_OK},         {2048, 0xFFFF, OI_OK},
        {2049, 0xFFFF, OI_STATUS_NO_RESOURCES}, {672, 1279, OI_OK},        {672, 1280, OI_L2CAP_INVALID_FLUSHTO},
        {672, 65534, OI_L2CAP_INVALID_FLUSHTO}, {672, 0, OI_OK},
    };
    for (const Case& c : cases) {
        OI_L2CAP_CONNECT_PARAMS p = paramsWith(c.inMtu, 0, 0);
        p.flushTimeout = c.flushTimeout;
        EXPECT_EQ(OI_L2CAP_ValidateConnectParams(&p), c.expected) << c.inMtu << " " << c.flushTimeout;
    }
}

TEST_F(L2capConnTest, ApiCallsRefuseWhatTheyCannotDoAndNameNoChannelTwice) {
    OI_UINT16 cid = 0, first = 0, second = 0;
    {
        stacktest::StackLockScope stackLock;
        // PSMs must be odd with bit 8 clear.
        for (OI_UINT16 psm : {0x0004, 0x0103}) {
            EXPECT_EQ(OI_L2CAP_Connect(onConnectCfm, onDisconnectInd, onRecvData, psm, &peerAddr, nullptr,
                                       &cid, &kPolicy),
                      OI_STATUS_INVALID_PARAMETERS)
                << psm;
        }
        // One automatic flush time-out per link: a second channel to the device may not ask another.
        OI_L2CAP_CONNECT_PARAMS p100 = paramsWith(672, 0, 0), p200 = paramsWith(672, 0, 0);
        p100.flushTimeout = 100;
        p200.flushTimeout = 200;
        ASSERT_EQ(OI_L2CAP_Connect(onConnectCfm, onDisconnectInd, onRecvData, kPsm, &peerAddr, &p100, &first,
                                   &kPolicy),
                  OI_OK);
        EXPECT_EQ(OI_L2CAP_Connect(onConnectCfm, onDisconnectInd, onRecvData, kPsm, &peerAddr, &p200, &second,
                                   &kPolicy),
                  OI_STATUS_INVALID_PARAMETERS);
        EXPECT_EQ(stateLocked(second), 0xFF);  // freed again
        // Not open yet: no disconnection through the API.
        EXPECT_EQ(OI_L2CAP_Disconnect(first), OI_STATUS_INVALID_STATE);
        // A fixed channel is closed by its owner, not by signalling.
        OI_L2CAP_CHANNEL* fixed = nullptr;
        ASSERT_EQ(OI_ChanMan_AllocateFixedChannel(0x0030, 0x01, 8, 7, &fixed, nullptr), OI_OK);
        EXPECT_EQ(OI_L2CAP_Disconnect(0x0030), OI_STATUS_INVALID_CID);
        EXPECT_EQ(OI_L2CAP_Disconnect(0x0999), OI_STATUS_CID_NOT_FOUND);
    }
    // The peer has no such PSM: the first channel is refused, once.
    ASSERT_TRUE(waitOurs("cfm ", 10000));
    EXPECT_EQ(recorder.events.snapshot(),
              (std::vector<std::string>{"cfm " + std::to_string(first) + " 0 0 " +
                                        std::to_string(OI_L2CAP_CONNECT_REFUSED_INVALID_PSM)}));
}

TEST_F(L2capConnTest, AnOwnerThatRejectsIsNeverCalledAndThePeerHearsNoResources) {
    listenHere(kPsm, "reject");
    std::vector<std::string> r = peer("connect " + std::to_string(kPsm));
    ASSERT_EQ(r.size(), 1u);
    const unsigned peerCid = field(r[0], 1);
    EXPECT_EQ(waitPeer("cfm "), "cfm " + std::to_string(peerCid) + " 0 0 " +
                                    std::to_string(OI_L2CAP_CONNECT_REFUSED_NO_RESOURCES));
    pumpUntil([] { return false; }, 20);
    EXPECT_EQ(countOurs("conind "), 1u);
    EXPECT_EQ(countOurs("cfm "), 0u);
    EXPECT_EQ(countOurs("ind "), 0u);
}

TEST_F(L2capConnTest, OneWriteAtATimeAndItsCompletionComesOnce) {
    listenHere(kPsm);
    OI_UINT16 ours = 0, theirs = 0;
    ASSERT_TRUE(openFromPeer(kPsm, &ours, &theirs));
    static const OI_BYTE a[] = {1, 2, 3}, b[] = {4};
    OI_StackLock();
    EXPECT_EQ(OI_L2CAP_Write(onWriteCfm, ours, nullptr, a, sizeof(a)), OI_OK);
    // The first completes through the dispatcher: until then a second one must wait.
    EXPECT_EQ(OI_L2CAP_Write(onWriteCfm, ours, nullptr, b, sizeof(b)), OI_STATUS_WRITE_IN_PROGRESS);
    // Beyond the peer's MTU (672 by default).
    OI_StackUnlock();
    ASSERT_TRUE(waitOurs("sent "));
    static Bytes big(673, 1);
    OI_StackLock();
    EXPECT_EQ(OI_L2CAP_Write(onWriteCfm, ours, nullptr, big.data(), (OI_UINT16)big.size()), OI_L2CAP_MTU_EXCEEDED);
    EXPECT_EQ(OI_L2CAP_Write(onWriteCfm, ours, nullptr, b, sizeof(b)), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(waitPeer("data "), "data " + std::to_string(theirs) + " 010203");
    EXPECT_EQ(waitPeer("data "), "data " + std::to_string(theirs) + " 04");
    ASSERT_TRUE(pumpUntil([this] { return countOurs("sent ") == 2; }));
}

// A writer that writes its next SDU from each write's completion, as a streaming owner does.
struct ChainedWriter {
    std::vector<Bytes> sdus;
    size_t next = 0;
    std::vector<size_t> completed;  // the SDU each completion named, in order
    std::vector<OI_STATUS> statuses;
    OI_STATUS refused = OI_OK;
    OI_UINT16 cid = 0;
    bool closeAfterLast = false;
    OI_STATUS closeStatus = OI_OK;

    static ChainedWriter& it() {
        static ChainedWriter w;
        return w;
    }
    static void done(OI_UINT16, void* buffer, OI_UINT16, OI_STATUS status) {
        ChainedWriter& w = it();
        for (size_t i = 0; i < w.sdus.size(); ++i)
            if (buffer == w.sdus[i].data()) w.completed.push_back(i);
        w.statuses.push_back(status);
        w.writeNext();
    }
    // Stack lock held.
    void writeNext() {
        if (next == sdus.size() || refused != OI_OK) return;
        OI_STATUS s = OI_L2CAP_Write(done, cid, nullptr, sdus[next].data(), (OI_UINT16)sdus[next].size());
        if (s != OI_OK) {
            refused = s;
            return;
        }
        // Closed with the last SDUs still in the channel's queue.
        if (++next == sdus.size() && closeAfterLast) closeStatus = OI_L2CAP_Disconnect(cid);
    }
};

// With a transmit queue 16 deep, every write completes at once while it has room, so a
// writer's SDUs stream without waiting for the link. Each write still completes exactly once
// and in order, the peer gets every SDU whole and in order, and a channel closed right after
// its last write first delivers what was queued.
TEST_F(L2capConnTest, StreamedWritesCompleteOnceInOrderAndAClosingChannelDeliversItsQueue) {
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed after the last write" : "left open");
        peer("listen " + std::to_string(kPsm) + " accept 2048");
        OI_L2CAP_CONNECT_PARAMS params = paramsWith(2048, 0, 0);
        params.maxPackets = 16;
        OI_UINT16 ours = 0, theirs = 0;
        ASSERT_TRUE(openToPeer(kPsm, &ours, &theirs, &params));
        ChainedWriter& w = ChainedWriter::it();
        w = ChainedWriter{};
        w.cid = ours;
        w.closeAfterLast = close;
        std::vector<std::string> expected;
        for (size_t i = 0; i < 60; ++i) {
            // Lengths up to beyond one controller buffer, so some SDUs go in two pieces.
            w.sdus.push_back(Bytes(40 + 29 * i, (OI_BYTE)i));
            expected.push_back("data " + std::to_string(theirs) + " " + hex(w.sdus.back()));
        }
        const size_t from = peerLog.size();
        OI_StackLock();
        w.writeNext();
        OI_StackUnlock();
        ASSERT_TRUE(waitOursUntil([&] { return w.completed.size() == w.sdus.size() || w.refused != OI_OK; }));
        EXPECT_EQ(w.refused, OI_OK);
        EXPECT_EQ(w.closeStatus, OI_OK);
        for (const std::string& e : expected) EXPECT_EQ(waitPeer("data "), e);
        std::vector<size_t> order(w.sdus.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        EXPECT_EQ(w.completed, order);
        EXPECT_EQ(w.statuses, std::vector<OI_STATUS>(w.sdus.size(), OI_OK));
        if (!close) {
            OI_StackLock();
            EXPECT_EQ(OI_L2CAP_Disconnect(ours), OI_OK);
            OI_StackUnlock();
        }
        const std::string end = "ind " + std::to_string(theirs) + " ";
        waitPeer(end);
        auto at = [&](const std::string& prefix, bool last) {
            size_t found = peerLog.size();
            for (size_t i = from; i < peerLog.size(); ++i)
                if (peerLog[i].rfind(prefix, 0) == 0 && (last || found == peerLog.size())) found = i;
            return found;
        };
        ASSERT_LT(at(end, false), peerLog.size()) << "the peer never heard the close";
        EXPECT_GT(at(end, false), at("data ", true)) << "every SDU reached the peer before the channel ended";
        ASSERT_TRUE(waitOurs("ind " + std::to_string(ours) + " "));
        EXPECT_EQ(countOurs("ind " + std::to_string(ours) + " "), 1u);
        // Nothing completes twice once the channel is gone.
        waitOursUntil([] { return false; }, 100);
        EXPECT_EQ(w.completed.size(), w.sdus.size());
        recorder.events.clear();
    }
}

}  // namespace
}  // namespace l2captest

namespace l2captest {
namespace {

TEST_F(L2capConnTest, ALinkLostUnderAnOutstandingRequestIsMadeOnceMore) {
    peer("listen " + std::to_string(kPsm) + " defer");
    OI_UINT16 cid = 0;
    ASSERT_EQ(connectHere(kPsm, &cid), OI_OK);
    ASSERT_FALSE(waitPeer("conind ").empty());
    // The link goes while our request waits: a new link, and the request again.
    EXPECT_EQ(peer("drop"), (std::vector<std::string>{"status 0"}));
    ASSERT_FALSE(waitPeer("conind ", 10000).empty());
    EXPECT_EQ(countOurs("cfm "), 0u);
    EXPECT_EQ(stateOf(cid), L2CAP_STATE_WAIT_CONNECT_RSP);
    // The second loss ends it, once.
    EXPECT_EQ(peer("drop"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOurs("cfm "));
    EXPECT_EQ(countOurs("cfm "), 1u);
    EXPECT_NE(recorder.events.back(), "cfm " + std::to_string(cid) + " 0 0 0");
    EXPECT_EQ(stateOf(cid), 0xFF);
}

}  // namespace
}  // namespace l2captest

namespace l2captest {
namespace {

std::vector<std::pair<std::string, OI_UINT16>> g_fixedHeard;
void onFixedA(const BD_ADDR*, OI_UINT16 bit) { g_fixedHeard.push_back({"a", bit}); }
void onFixedB(const BD_ADDR*, OI_UINT16 bit) { g_fixedHeard.push_back({"b", bit}); }
void onFixedC(const BD_ADDR*, OI_UINT16 bit) { g_fixedHeard.push_back({"c", bit}); }
void onFixedD(const BD_ADDR*, OI_UINT16 bit) { g_fixedHeard.push_back({"d", bit}); }

TEST_F(L2capConnTest, PeerFeaturesAreAskedOnceAndFixedChannelOwnersHearOfTheirs) {
    g_fixedHeard.clear();
    OI_StackLock();
    // Three entries: a fourth does not fit; registering again moves an entry.
    EXPECT_EQ(OI_ConnectMan_Register_FixedChannelInfo_callback(onFixedA, 2), OI_OK);
    EXPECT_EQ(OI_ConnectMan_Register_FixedChannelInfo_callback(onFixedB, 48), OI_OK);
    EXPECT_EQ(OI_ConnectMan_Register_FixedChannelInfo_callback(onFixedC, 1), OI_OK);
    EXPECT_EQ(OI_ConnectMan_Register_FixedChannelInfo_callback(onFixedD, 1), OI_STATUS_NO_RESOURCES);
    EXPECT_EQ(OI_ConnectMan_Register_FixedChannelInfo_callback(onFixedC, 1), OI_OK);
    EXPECT_EQ(OI_ConnectMan_Unregister_FixedChannelInfo_callback(onFixedD), OI_STATUS_CID_NOT_FOUND);
    OI_StackUnlock();

    peer("listen " + std::to_string(kPsm) + " accept");
    OI_UINT16 a = 0, pa = 0, b = 0, pb = 0;
    ASSERT_TRUE(openToPeer(kPsm, &a, &pa));
    ASSERT_TRUE(openToPeer(kPsm, &b, &pb));
    // Extended features (type 2) once for the link; the fixed-channels bit in them brought the
    // fixed channels (type 3) once.
    size_t type2 = 0, type3 = 0;
    for (const std::string& l : peerLog) {
        if (l.rfind("sig 0a", 0) != 0) continue;
        Bytes c = unhex(l.substr(4));
        if (c.size() >= 6 && c[4] == 2) ++type2;
        if (c.size() >= 6 && c[4] == 3) ++type3;
    }
    EXPECT_EQ(type2, 1u);
    EXPECT_EQ(type3, 1u);
    // The peer's mask has bits 1 (signalling) and 2 (connectionless): owners of those heard it
    // once, the owner of 48 (not on the peer) did not.
    EXPECT_EQ(g_fixedHeard, (std::vector<std::pair<std::string, OI_UINT16>>{{"a", 2}, {"c", 1}}));
    OI_StackLock();
    for (auto cb : {onFixedA, onFixedB, onFixedC}) EXPECT_EQ(OI_ConnectMan_Unregister_FixedChannelInfo_callback(cb), OI_OK);
    OI_StackUnlock();
}

}  // namespace
}  // namespace l2captest
