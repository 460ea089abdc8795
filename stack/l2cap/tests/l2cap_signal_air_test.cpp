// Signalling between two stacks over the virtual air: enhanced retransmission negotiated and
// carrying data, echo and information requests, and signalling PDUs from the air that are
// short, oversized, name bad CIDs or unknown codes. None may crash the stack, and only what
// the Core says closes anything.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/connectman.h"
#include "stack/l2cap/flow.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/signalman.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace l2captest {
namespace {

constexpr OI_UINT16 kPsm = 0x1001;

// A signalling PDU: basic header for CID 1, then the given commands' bytes.
Bytes sig(const Bytes& commands) {
    Bytes out = {(OI_BYTE)commands.size(), (OI_BYTE)(commands.size() >> 8), 0x01, 0x00};
    out.insert(out.end(), commands.begin(), commands.end());
    return out;
}
Bytes cmd(OI_UINT8 code, OI_UINT8 id, const Bytes& data) {
    Bytes out = {code, id, (OI_BYTE)data.size(), (OI_BYTE)(data.size() >> 8)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}
Bytes le16(unsigned v) { return {(OI_BYTE)v, (OI_BYTE)(v >> 8)}; }
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class L2capSignalAirTest : public TwoStackFixture {
  protected:
    void listenHere(OI_UINT16 psm) {
        recorder.answers.push_back({psm, "accept"});
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_L2CAP_RegisterPsm(psm, onConnectInd), OI_OK);
        }
    }
    OI_L2CAP_CONNECTION_INFO connOf(OI_UINT16 cid) {
        OI_StackLock();
        OI_L2CAP_CHANNEL* c = nullptr;
        OI_L2CAP_CONNECTION_INFO copy{};
        copy.state = 0xFF;
        if (OI_SUCCESS(OI_ChanMan_GetChannel(cid, &c)) && c->conn) copy = *c->conn;
        OI_StackUnlock();
        return copy;
    }
    // Sends raw PDU bytes from the peer and returns the signalling PDUs the peer got back.
    // With no PDU it only collects. It waits (generously: a loaded machine is slow) for the
    // `expected` PDUs, then a little longer so that any more than those show too.
    std::vector<Bytes> fromPeer(const Bytes& pdu, size_t expected = 0) {
        if (!pdu.empty()) {
            EXPECT_EQ(peer("raw " + hex(pdu)), (std::vector<std::string>{"status 0"}));
        }
        std::vector<Bytes> answers;
        auto collect = [&] {
            pumpUntil([] { return false; }, 2);
            for (const std::string& l : peerEvents())
                if (l.rfind("sig ", 0) == 0) answers.push_back(unhex(l.substr(4)));
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (answers.size() < expected && std::chrono::steady_clock::now() < until) collect();
        for (int i = 0; i < 30; ++i) collect();
        return answers;
    }
};

TEST_F(L2capSignalAirTest, EnhancedRetransmissionIsNegotiatedAndCarriesSegmentedSdus) {
    recorder.answers.push_back({kPsm, "accept"});
    recorder.acceptMtu = 2048;
    recorder.acceptMode = 3;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_L2CAP_RegisterPsm(kPsm, onConnectInd), OI_OK);
    }
    OI_UINT16 ours = 0, theirs = 0;
    ASSERT_TRUE(openFromPeer(kPsm, &ours, &theirs, "2048 3"));
    OI_L2CAP_CONNECTION_INFO conn = connOf(ours);
    EXPECT_EQ(conn.state, L2CAP_STATE_OPEN);
    EXPECT_EQ(conn.mode, 3);
    EXPECT_EQ(conn.outMtu, 2048);

    Bytes big(1900);
    for (size_t i = 0; i < big.size(); ++i) big[i] = (OI_BYTE)(i * 7);
    EXPECT_EQ(peer("write " + std::to_string(theirs) + " " + hex(big)), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOurs("data "));
    EXPECT_EQ(recorder.events.back(), "data " + std::to_string(ours) + " " + hex(big));

    static Bytes back = {9, 8, 7};
    OI_StackLock();
    EXPECT_EQ(OI_L2CAP_Write(onWriteCfm, ours, nullptr, back.data(), (OI_UINT16)back.size()), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(waitPeer("data "), "data " + std::to_string(theirs) + " 090807");
    ASSERT_TRUE(waitOurs("sent "));

    OI_StackLock();
    EXPECT_EQ(OI_L2CAP_Disconnect(ours), OI_OK);
    OI_StackUnlock();
    ASSERT_TRUE(waitOurs("ind "));
    EXPECT_FALSE(waitPeer("ind ").empty());
}

TEST_F(L2capSignalAirTest, AMandatoryModeThePeerDoesNotOfferEndsTheChannelOnce) {
    // Streaming is not offered by the peer: the channel ends before any request goes out.
    peer("listen " + std::to_string(kPsm) + " accept");
    OI_UINT16 ours = 0;
    OI_L2CAP_CONNECT_PARAMS params = paramsWith(0, 4, 1);
    ASSERT_EQ(connectHere(kPsm, &ours, &params), OI_OK);
    ASSERT_TRUE(waitOurs("cfm ", 10000));
    EXPECT_EQ(recorder.events.snapshot(),
              (std::vector<std::string>{"cfm " + std::to_string(ours) + " 0 0 " +
                                        std::to_string(OI_L2CAP_CONFIG_FAIL_INVALID_PARAMETERS)}));
    peerEvents();
    EXPECT_EQ(countPeer("conind "), 0u);
}

TEST_F(L2capSignalAirTest, EchoAndInformationRequestsAreAnswered) {
    // A link first: the peer opens a channel to us.
    listenHere(kPsm);
    OI_UINT16 ours = 0, theirs = 0;
    ASSERT_TRUE(openFromPeer(kPsm, &ours, &theirs));
    peerEvents();

    Bytes sixty(60);
    for (size_t i = 0; i < sixty.size(); ++i) sixty[i] = (OI_BYTE)i;
    std::vector<Bytes> got = fromPeer(sig(cmd(8, 0x21, sixty)), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], cmd(9, 0x21, Bytes(sixty.begin(), sixty.begin() + 44)));

    got = fromPeer(sig(cmd(8, 0x22, Bytes(kSignalManEchoProbe, kSignalManEchoProbe + 5))), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], cmd(9, 0x22, Bytes(kSignalManEchoIdentity, kSignalManEchoIdentity + 20)));

    // Types 1, 2 and 3 answered with their values; 4 is not supported.
    got = fromPeer(sig(cmd(10, 0x23, le16(1)) + cmd(10, 0x24, le16(2)) + cmd(10, 0x25, le16(3)) +
                       cmd(10, 0x26, le16(4))),
                   4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], cmd(11, 0x23, le16(1) + le16(0) + le16(672)));
    EXPECT_EQ(got[1], cmd(11, 0x24, le16(2) + le16(0) + Bytes{0xA8, 0x02, 0, 0}));
    EXPECT_EQ(got[2], cmd(11, 0x25, le16(3) + le16(0) + Bytes{0x06, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(got[3], cmd(11, 0x26, le16(4) + le16(1)));
    EXPECT_EQ(connOf(ours).state, L2CAP_STATE_OPEN);
}

// Malformed or unexpected signalling from the air: what comes back, and whether our open
// channel survives. Nothing may crash; the stack runs under the sanitizers in CI.
TEST_F(L2capSignalAirTest, MalformedSignallingNeverCrashesAndClosesOnlyWhatTheCoreSays) {
    listenHere(kPsm);
    OI_UINT16 ours = 0, theirs = 0;
    ASSERT_TRUE(openFromPeer(kPsm, &ours, &theirs));
    peerEvents();
    const Bytes reject0 = le16(0);
    struct Case {
        const char* name;
        Bytes pdu;
        std::vector<Bytes> answers;  // signalling PDUs back to the peer
    };
    const std::vector<Case> cases = {
        {"command header cut short", sig(cmd(8, 0x01, {7}) + Bytes{0x08, 0x02, 0x04}), {cmd(9, 0x01, {7})}},
        {"data length beyond the PDU", sig({0x08, 0x02, 0x20, 0x00, 1, 2}), {}},
        {"unknown code 0x12", sig(cmd(0x12, 0x03, {1, 2})), {cmd(1, 0x03, reject0)}},
        {"code 0", sig(cmd(0x00, 0x04, {})), {cmd(1, 0x04, reject0)}},
        {"create channel request", sig(cmd(12, 0x05, {1, 0, 0x40, 0, 0})), {cmd(1, 0x05, reject0)}},
        {"move channel request, wrong size", sig(cmd(14, 0x06, {1})), {cmd(1, 0x06, reject0)}},
        {"response nobody asked for", sig(cmd(5, 0x77, le16(ours) + le16(0) + le16(0))), {}},
        {"connection request cut short", sig(cmd(2, 0x08, {0x01})), {}},
        {"connection request from CID 0x0001", sig(cmd(2, 0x09, le16(kPsm) + le16(0x0001))),
         {cmd(3, 0x09, le16(0) + le16(0x0001) + le16(0x0006) + le16(0))}},
        {"connection request with a CID in use", sig(cmd(2, 0x0A, le16(kPsm) + le16(theirs))),
         {cmd(3, 0x0A, le16(0) + le16(theirs) + le16(0x0007) + le16(0))}},
        {"connection request to an even PSM", sig(cmd(2, 0x0B, le16(0x1002) + le16(0x0050))),
         {cmd(3, 0x0B, le16(0) + le16(0x0050) + le16(2) + le16(0))}},
        {"disconnection of an unknown CID", sig(cmd(6, 0x0C, le16(0x0F42) + le16(0x0050))),
         {cmd(1, 0x0C, le16(2) + le16(0x0F42) + le16(0x0050))}},
        {"disconnection naming the wrong source", sig(cmd(6, 0x0D, le16(ours) + le16(0x0999))), {}},
        {"configuration request for another CID", sig(cmd(4, 0x0E, le16(0x0F42) + le16(0))), {}},
        {"configuration option cut short", sig(cmd(4, 0x0F, le16(ours) + le16(0) + Bytes{0x01, 0x02, 0x40})),
         {cmd(1, 0x0F, reject0)}},
        {"information response nobody asked for", sig(cmd(11, 0x10, le16(2) + le16(0) + Bytes{0, 0, 0, 0})), {}},
        {"echo request and unknown code in one PDU", sig(cmd(8, 0x11, {7}) + cmd(0x20, 0x12, {})),
         {cmd(9, 0x11, {7}), cmd(1, 0x12, reject0)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fromPeer(c.pdu, c.answers.size()), c.answers) << c.name;
        EXPECT_EQ(connOf(ours).state, L2CAP_STATE_OPEN) << c.name;
    }
    // After all of it the channel still carries data.
    EXPECT_EQ(peer("write " + std::to_string(theirs) + " 0102"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOurs("data "));
    EXPECT_EQ(countOurs("ind "), 0u);
    // A signalling PDU shorter than a command header ends the link, and the channel with it.
    EXPECT_EQ(fromPeer(sig({0x08, 0x01, 0x04})), std::vector<Bytes>{});
    ASSERT_TRUE(waitOurs("ind "));
    EXPECT_EQ(countOurs("ind "), 1u);
    EXPECT_FALSE(waitPeer("ind ").empty());
}

TEST_F(L2capSignalAirTest, UnknownConfigurationOptionsAreEchoedAndTooManyDropTheLink) {
    listenHere(kPsm);
    OI_UINT16 ours = 0, theirs = 0;
    ASSERT_TRUE(openFromPeer(kPsm, &ours, &theirs));
    peerEvents();
    // Reconfiguration with an unknown option 0x10: answered with result 3 echoing it; the same
    // option as a hint (0x90) is skipped and the request accepted.
    const OI_UINT16 remote = connOf(ours).remoteCid;
    std::vector<Bytes> got = fromPeer(sig(cmd(4, 0x31, le16(ours) + le16(0) + Bytes{0x10, 0x01, 0xAB})), 1);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0], cmd(5, 0x31, le16(remote) + le16(0) + le16(3) + Bytes{0x10, 0x01, 0xAB}));
    got = fromPeer(sig(cmd(4, 0x32, le16(ours) + le16(0) + Bytes{0x90, 0x01, 0xAB})), 1);
    ASSERT_GE(got.size(), 1u);
    ASSERT_GE(got[0].size(), 10u);
    EXPECT_EQ(Bytes(got[0].begin(), got[0].begin() + 2), (Bytes{5, 0x32}));
    EXPECT_EQ(L2CAP_GetLE16(got[0].data() + 8), 0);  // success

    // Unknown options adding up to 94 bytes: the link goes (low resources), every channel ends once.
    Bytes many;
    for (int i = 0; i < 47; ++i) many = many + Bytes{(OI_BYTE)(0x10 + i), 0x00};
    fromPeer(sig(cmd(4, 0x33, le16(ours) + le16(0) + many)));
    ASSERT_TRUE(waitOurs("ind "));
    EXPECT_EQ(countOurs("ind "), 1u);
    EXPECT_FALSE(waitPeer("ind ").empty());
}

}  // namespace
}  // namespace l2captest

namespace l2captest {
namespace {

// Channels set up from raw signalling the peer sends: the peer's own stack knows nothing of
// them, so every answer of ours reaches the test as the peer received it.
class L2capRawSetupTest : public L2capSignalAirTest {
  protected:
    void SetUp() override {
        L2capSignalAirTest::SetUp();
        // A link, and the peer's features known, through one ordinary channel.
        listenHere(kPsm);
        OI_UINT16 ours = 0, theirs = 0;
        ASSERT_TRUE(openFromPeer(kPsm, &ours, &theirs));
        peerEvents();
        recorder.clear();
        autoTick = false;
        peer("tick off");
    }
    // The signalling commands (code, identifier, data) the peer received from now on.
    std::vector<Bytes> commandsToPeer(size_t expected = 0) { return fromPeer({}, expected); }
};

Bytes option(OI_UINT8 type, const Bytes& value) { return Bytes{type, (OI_BYTE)value.size()} + value; }

TEST_F(L2capRawSetupTest, IncomingConfigurationOptionsAreCheckedAndAnswered) {
    constexpr OI_UINT16 kScid = 0x0050;
    std::vector<Bytes> got = fromPeer(sig(cmd(2, 0x40, le16(kPsm) + le16(kScid))), 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 12u);
    const OI_UINT16 ours = L2CAP_GetLE16(got[0].data() + 4);
    EXPECT_EQ(got[0], cmd(3, 0x40, le16(ours) + le16(kScid) + le16(0) + le16(0)));

    struct Step {
        const char* name;
        Bytes options;
        OI_UINT16 flags;
        OI_UINT16 result;
        Bytes answered;  // options of our response
    };
    const Step steps[] = {
        {"MTU 47 is refused with ours", option(1, le16(47)), 0, 1, option(1, le16(2048))},
        {"flush time-out 0 is refused", option(2, le16(0)), 0, 1, option(1, le16(672)) + option(2, le16(0xFFFF))},
        {"guaranteed QoS is refused", option(3, Bytes{0, 2} + Bytes(20, 0)), 0, 1,
         option(1, le16(672)) + option(3, Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF})},
        {"MTU 100 is taken and echoed", option(1, le16(100)), 0, 0, option(1, le16(100))},
    };
    OI_UINT8 id = 0x41;
    Bytes ourRequest;
    for (const Step& s : steps) {
        got = fromPeer(sig(cmd(4, id, le16(ours) + le16(s.flags) + s.options)), 1);
        ASSERT_GE(got.size(), 1u) << s.name;
        EXPECT_EQ(got[0], cmd(5, id, le16(kScid) + le16(s.flags) + le16(s.result) + s.answered)) << s.name;
        ++id;
        // Our own request goes out once the peer has spoken (no MTU option: the default 1024).
        if (got.size() > 1) ourRequest = got[1];
    }
    // It offers the FCS option, which both sides announce.
    ASSERT_EQ(ourRequest.size(), 11u);
    EXPECT_EQ(ourRequest[0], 4);
    EXPECT_EQ(Bytes(ourRequest.begin() + 4, ourRequest.end()), le16(kScid) + le16(0) + option(5, {1}));
    // The peer accepts it: the channel opens and its owner hears it once.
    fromPeer(sig(cmd(5, ourRequest[1], le16(ours) + le16(0) + le16(0))));
    ASSERT_TRUE(waitOurs("cfm " + std::to_string(ours) + " "));
    EXPECT_EQ(recorder.events.back(), "cfm " + std::to_string(ours) + " 1024 100 0");
    EXPECT_EQ(connOf(ours).state, L2CAP_STATE_OPEN);
    // A reconfiguration the peer starts may not lower the MTU (one we start: below).
    got = fromPeer(sig(cmd(4, 0x50, le16(ours) + le16(0) + option(1, le16(60)))), 1);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0], cmd(5, 0x50, le16(kScid) + le16(0) + le16(1) + option(1, le16(2048))));
}

// A retransmission and flow control option we cannot take is answered with values we would
// take, and one we cannot read is rejected: the peer hears at once, the channel stays in its
// configuration, and the request the peer makes with our values is accepted.
TEST_F(L2capRawSetupTest, UnacceptableOrUnreadableRetransmissionOptionsAreAnswered) {
    recorder.acceptMode = 3;
    constexpr OI_UINT16 kScid = 0x0054;
    std::vector<Bytes> got = fromPeer(sig(cmd(2, 0x80, le16(kPsm) + le16(kScid))), 1);
    ASSERT_EQ(got.size(), 1u);
    const OI_UINT16 ours = L2CAP_GetLE16(got[0].data() + 4);
    ASSERT_EQ(got[0], cmd(3, 0x80, le16(ours) + le16(kScid) + le16(0) + le16(0)));
    // Enhanced retransmission with MaxTransmit 5; a request leaves the time-outs at 0, a
    // response names them (with the MTU in use and the FCS both sides announce).
    auto asked = [](OI_UINT8 window, OI_UINT16 mps) {
        return option(4, Bytes{3, window, 5} + le16(0) + le16(0) + le16(mps));
    };
    auto answered = [](OI_UINT8 window, OI_UINT16 mps) {
        return option(1, le16(672)) + option(4, Bytes{3, window, 5} + le16(2000) + le16(12000) + le16(mps)) +
               option(5, {1});
    };
    const OI_UINT16 defaultMps = BT_L2CAP_Flow_DefaultMps();
    const Bytes notUnderstood = cmd(1, 0, le16(0));
    struct Step {
        const char* name;
        Bytes options;
        Bytes answer;  // our first signalling command back; its identifier is the request's
    };
    const Step steps[] = {
        {"TxWindow 0", asked(0, 500), cmd(5, 0, le16(kScid) + le16(0) + le16(1) + answered(1, 500))},
        {"TxWindow 64", asked(64, 500), cmd(5, 0, le16(kScid) + le16(0) + le16(1) + answered(63, 500))},
        {"MPS 0", asked(10, 0), cmd(5, 0, le16(kScid) + le16(0) + le16(1) + answered(10, defaultMps))},
        {"the option two octets short", Bytes{4, 7, 3, 10, 5, 0, 0, 0, 0}, notUnderstood},
        {"the option's length beyond the request", Bytes{4, 9, 3, 10, 5, 0, 0, 0, 0}, notUnderstood},
        {"the values we answered with", asked(10, 500), cmd(5, 0, le16(kScid) + le16(0) + le16(0) + answered(10, 500))},
    };
    OI_UINT8 id = 0x81;
    Bytes ourRequest;
    for (const Step& s : steps) {
        got = fromPeer(sig(cmd(4, id, le16(ours) + le16(0) + s.options)), 1);
        ASSERT_GE(got.size(), 1u) << s.name;
        Bytes expected = s.answer;
        expected[1] = id;
        EXPECT_EQ(got[0], expected) << s.name;
        for (const Bytes& b : got) EXPECT_NE(b[0], 6) << s.name << ": no disconnection";
        EXPECT_EQ(connOf(ours).state, L2CAP_STATE_CONFIG) << s.name;
        for (const Bytes& b : got)
            if (b[0] == 4) ourRequest = b;
        ++id;
    }
    // The peer accepts our own request: the channel opens with the window it asked for.
    ASSERT_FALSE(ourRequest.empty());
    fromPeer(sig(cmd(5, ourRequest[1], le16(ours) + le16(0) + le16(0))));
    ASSERT_TRUE(waitOurs("cfm " + std::to_string(ours) + " "));
    const OI_L2CAP_CONNECTION_INFO conn = connOf(ours);
    EXPECT_EQ(conn.state, L2CAP_STATE_OPEN);
    EXPECT_EQ(conn.mode, 3);
    EXPECT_EQ(conn.txParams.txWindow, 10);
    EXPECT_EQ(conn.txParams.mps, 500);
}

TEST_F(L2capRawSetupTest, AReconfigurationWeStartRefusesASmallerMtuFromThePeer) {
    constexpr OI_UINT16 kScid = 0x0052;
    std::vector<Bytes> got = fromPeer(sig(cmd(2, 0x70, le16(kPsm) + le16(kScid))), 1);
    ASSERT_EQ(got.size(), 1u);
    const OI_UINT16 ours = L2CAP_GetLE16(got[0].data() + 4);
    got = fromPeer(sig(cmd(4, 0x71, le16(ours) + le16(0) + option(1, le16(100)))), 2);
    ASSERT_EQ(got.size(), 2u);
    fromPeer(sig(cmd(5, got[1][1], le16(ours) + le16(0) + le16(0))));
    ASSERT_TRUE(waitOurs("cfm " + std::to_string(ours) + " "));
    ASSERT_EQ(connOf(ours).state, L2CAP_STATE_OPEN);

    {
        stacktest::StackLockScope stackLock;
        OI_L2CAP_CHANNEL* channel = nullptr;
        ASSERT_EQ(OI_ChanMan_GetChannel(ours, &channel), OI_OK);
        ASSERT_EQ(ConfigReqHelper(channel, 1024, channel->conn->flushTimeout, channel->conn->linkTimeout,
                                  nullptr, nullptr),
                  OI_OK);
    }
    EXPECT_EQ(connOf(ours).state, L2CAP_STATE_RECONFIG);
    got = commandsToPeer(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0], 4);
    got = fromPeer(sig(cmd(4, 0x72, le16(ours) + le16(0) + option(1, le16(60)))), 1);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0], cmd(5, 0x72, le16(kScid) + le16(0) + le16(1) + option(1, le16(2048))));
    EXPECT_EQ(connOf(ours).outMtu, 100);
}

TEST_F(L2capRawSetupTest, OurRequestWaitsOneTickForThePeersAndRepeatsUntilTheConfigurationTimeOut) {
    constexpr OI_UINT16 kScid = 0x0051;
    std::vector<Bytes> got = fromPeer(sig(cmd(2, 0x60, le16(kPsm) + le16(kScid))), 1);
    ASSERT_EQ(got.size(), 1u);
    const OI_UINT16 ours = L2CAP_GetLE16(got[0].data() + 4);
    // The peer says nothing: our request goes out one tick after the response.
    EXPECT_EQ(commandsToPeer(), std::vector<Bytes>{});
    advance(100);
    got = commandsToPeer(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0], 4);
    // Every refusal of it brings it again, until the configuration time-out (10 s) ends the
    // channel with our disconnection request.
    int repeats = 0;
    while (got.size() == 1 && got[0][0] == 4 && repeats < 20) {
        advance(2000);
        got = fromPeer(sig(cmd(5, got[0][1], le16(ours) + le16(0) + le16(1))), 1);
        ++repeats;
    }
    // 100 ms, then 2 s steps: the fifth answer comes after the 10 s.
    EXPECT_EQ(repeats, 5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], cmd(6, got[0][1], le16(kScid) + le16(ours)));
    // The peer's own stack, which has no such channel, rejects that request: the channel ends,
    // and its owner, who had accepted it, hears of the end once through its disconnect
    // indication.
    ASSERT_TRUE(waitOurs("ind " + std::to_string(ours) + " "));
    EXPECT_EQ(recorder.events.back(), "ind " + std::to_string(ours) + " " + std::to_string(OI_L2CAP_CMD_REJECT_RCVD));
    EXPECT_EQ(countOurs("cfm "), 0u);
    EXPECT_EQ(connOf(ours).state, 0xFF);
}

TEST_F(L2capRawSetupTest, APendingConnectionResponseExtendsTheWaitToSixtySeconds) {
    peer("listen " + std::to_string(kPsm + 2) + " defer");
    OI_UINT16 ours = 0;
    ASSERT_EQ(connectHere(kPsm + 2, &ours), OI_OK);
    // Our request, as the peer received it (the link and the features are known: no wait).
    Bytes request;
    for (int i = 0; i < 50 && request.empty(); ++i) {
        for (const Bytes& c : commandsToPeer())
            if (c[0] == 2) request = c;
    }
    ASSERT_EQ(request.size(), 8u);
    const OI_UINT8 id = request[1];
    fromPeer(sig(cmd(3, id, le16(0) + le16(ours) + le16(1) + le16(0))));
    advance(6100);
    EXPECT_EQ(countOurs("cfm "), 0u);
    advance(54000);
    ASSERT_TRUE(waitOurs("cfm "));
    EXPECT_EQ(recorder.events.back(), "cfm " + std::to_string(ours) + " 0 0 " + std::to_string(OI_L2CAP_SIGNALMAN_TIMEOUT));
}

}  // namespace
}  // namespace l2captest

namespace l2captest {
namespace {

// Random signalling commands from the air (fixed seed): whatever they do to channels, the
// stack must live on and still answer on the link when they leave it up. Each PDU holds at
// least one command header (shorter ones end the link by design, tested above).
TEST_F(L2capSignalAirTest, RandomSignallingFromTheAirLeavesAWorkingStack) {
    listenHere(kPsm);
    OI_UINT16 ours = 0, theirs = 0;
    ASSERT_TRUE(openFromPeer(kPsm, &ours, &theirs));
    peerEvents();
    uint32_t seed = 0x5EED1234;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (int i = 0; i < 150; ++i) {
        Bytes commands;
        const uint32_t count = 1 + next(3);
        for (uint32_t c = 0; c < count; ++c) {
            // Mostly known codes, now and then an unknown one; CIDs near ours half of the time.
            const OI_UINT8 code = (OI_UINT8)(next(10) ? 1 + next(17) : next(256));
            Bytes data(next(24));
            for (OI_BYTE& b : data) b = (OI_BYTE)next(256);
            if (data.size() >= 2 && next(2)) {
                const OI_UINT16 cid = next(2) ? ours : (OI_UINT16)(0x0040 + next(0x200));
                data[0] = (OI_BYTE)cid;
                data[1] = (OI_BYTE)(cid >> 8);
            }
            Bytes one = cmd(code, (OI_BYTE)next(256), data);
            if (next(8) == 0) one[2] = (OI_BYTE)next(256);  // a length that lies
            commands = commands + one;
        }
        peer("raw " + hex(sig(commands)));
        if (i % 10 == 0) pumpUntil([] { return false; }, 2);
    }
    pumpUntil([] { return false; }, 50);
    peerEvents();
    if (!ourLink()) return;  // an Information Response too short for its header drops the link
    std::vector<Bytes> got = fromPeer(sig(cmd(8, 0x7E, {1, 2, 3})), 1);
    EXPECT_NE(std::find(got.begin(), got.end(), cmd(9, 0x7E, {1, 2, 3})), got.end());
}

}  // namespace
}  // namespace l2captest
