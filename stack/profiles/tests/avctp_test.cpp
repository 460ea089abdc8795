// AVCTP against a second whole stack on the same air: the peer opens or answers PSMs 23 and 27
// and writes raw AVCTP packets; what it receives is what our stack put on the air. Packet
// cutting at the peer's MTU, reassembly, the invalid-PID reply, incoming connections, the
// connect collision, a second profile joining a connection, and the browsing channel outliving
// the control channel. Malformed packet runs go straight into the receive path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "stack/core/stack_reset.h"
#include "stack/l2cap/l2cap_init.h"
#include "stack/profiles/avctp.h"
#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::Bytes;
using l2captest::field;
using l2captest::hex;
using l2captest::TwoStackFixture;
using l2captest::unhex;

constexpr OI_UINT16 kPid = 0x110E;
constexpr OI_UINT16 kOtherPid = 0x1111;

// Our stack's event lines (added on the transport's thread, read by the test).
l2captest::EventLines events;

void add(const std::string& line) {
    events.push_back(line);
}

// Slot functions for the profile whose event lines start with P ("" or "p2 ").
template <int N>
struct Slots {
    static std::string p() { return N == 0 ? "" : "p2 "; }
    static void connectInd(const BD_ADDR*) { add(p() + "conind"); }
    static void connectCfm(const BD_ADDR*, OI_UINT16 in, OI_UINT16 out, OI_STATUS s) {
        add(p() + "cfm " + std::to_string(in) + " " + std::to_string(out) + " " + std::to_string(s));
    }
    static void disconnectInd(const BD_ADDR*, OI_STATUS r) { add(p() + "disc " + std::to_string(r)); }
    static void recv(const BD_ADDR*, OI_UINT8 label, OI_UINT8 type, OI_UINT8 ipid, const OI_BYTE* d,
                     OI_UINT16 n) {
        add(p() + "recv " + std::to_string(label) + " " + std::to_string(type) + " " + std::to_string(ipid) +
            " " + hex(d, n));
    }
    static void sent(const BD_ADDR*, OI_UINT16 pid, OI_UINT8 label, OI_UINT8 type, OI_BYTE*, OI_UINT16 n,
                     OI_STATUS s) {
        add(p() + "sent " + std::to_string(pid) + " " + std::to_string(label) + " " + std::to_string(type) +
            " " + std::to_string(n) + " " + std::to_string(s));
    }
    static void bcfm(const BD_ADDR*, OI_UINT16 in, OI_UINT16 out, OI_STATUS s) {
        add(p() + "bcfm " + std::to_string(in) + " " + std::to_string(out) + " " + std::to_string(s));
    }
    static void bdisc(const BD_ADDR*, OI_STATUS r) { add(p() + "bdisc " + std::to_string(r)); }
    static void brecv(const BD_ADDR*, OI_UINT8 label, OI_UINT8 type, OI_UINT8 ipid, const OI_BYTE* d,
                      OI_UINT16 n) {
        add(p() + "brecv " + std::to_string(label) + " " + std::to_string(type) + " " + std::to_string(ipid) +
            " " + hex(d, n));
    }
    static void bsent(const BD_ADDR*, OI_UINT16, OI_UINT8 label, OI_UINT8, OI_BYTE*, OI_UINT16 n,
                      OI_STATUS s) {
        add(p() + "bsent " + std::to_string(label) + " " + std::to_string(n) + " " + std::to_string(s));
    }
    static constexpr OI_AVCTP_CALLBACKS table = {connectInd, connectCfm, disconnectInd, recv, sent,
                                                 bcfm,       bdisc,      brecv,         bsent};
};

size_t count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : events.snapshot()) n += l.rfind(prefix, 0) == 0;
    return n;
}

// The position of the first line with the prefix (the number of lines if none has it).
size_t position(const std::string& prefix) {
    const std::vector<std::string> lines = events.snapshot();
    size_t i = 0;
    while (i < lines.size() && lines[i].rfind(prefix, 0) != 0) ++i;
    return i;
}

std::string first(const std::string& prefix) {
    for (const auto& l : events.snapshot())
        if (l.rfind(prefix, 0) == 0) return l;
    return "";
}

class AvctpTest : public TwoStackFixture {
  protected:
    void SetUp() override {
        TwoStackFixture::SetUp();
        events.clear();
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_AVCTP_RegisterProfile(kPid, &Slots<0>::table), OI_OK);
        }
    }
    void TearDown() override {
        OI_StackLock();
        OI_AVCTP_DeregisterProfile(kOtherPid);
        OI_AVCTP_DeregisterProfile(kPid);
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }
    bool waitAv(const std::string& prefix, size_t n = 1) {
        return waitOursUntil([&] { return count(prefix) >= n; }, 8000);
    }
    // Our connection to the peer, which accepts with an MTU of 128; the peer's CID.
    unsigned connectOut(OI_BOOL browsing = FALSE) {
        peer("listen 23 accept 128");
        if (browsing) peer("listen 27 accept 672 3");
        OI_StackLock();
        EXPECT_EQ(OI_AVCTP_Connect(&peerAddr, kPid, nullptr, browsing), OI_OK);
        OI_StackUnlock();
        EXPECT_TRUE(waitAv("cfm "));
        EXPECT_EQ(field(first("cfm "), 3), 0u) << first("cfm ");
        std::string cfm = waitPeer("cfm ");
        return cfm.empty() ? 0 : field(cfm, 1);
    }
    // The next data line the peer received on a channel, as hex.
    std::string peerData(unsigned cid) {
        std::string prefix = "data " + std::to_string(cid) + " ";
        std::string line = waitPeer(prefix);
        return line.empty() ? "" : line.substr(prefix.size());
    }
    OI_STATUS send(OI_UINT8 label, OI_UINT8 type, Bytes& message, OI_UINT16 pid = kPid) {
        OI_StackLock();
        OI_STATUS s = OI_AVCTP_Send(&peerAddr, pid, label, type, message.data(), OI_UINT16(message.size()));
        OI_StackUnlock();
        return s;
    }
};

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = OI_BYTE(i * 7 + 1);
    return b;
}

TEST_F(AvctpTest, MessagesAreCutAtThePeersMtu) {
    const unsigned cid = connectOut();
    ASSERT_NE(cid, 0u);
    EXPECT_EQ(first("cfm "), "cfm 1024 128 0");

    // 128 - 3 octets still go as one single packet.
    Bytes single = pattern(125);
    ASSERT_EQ(send(1, OI_AVCTP_TYPE_CMD, single), OI_OK);
    EXPECT_EQ(peerData(cid), "10110e" + hex(single));
    ASSERT_TRUE(waitAv("sent "));
    EXPECT_EQ(first("sent "), "sent 4366 1 1 125 0");

    // One more makes a start packet that counts 2, and an end packet.
    events.clear();
    Bytes two = pattern(126);
    ASSERT_EQ(send(2, OI_AVCTP_TYPE_RSP, two), OI_OK);
    EXPECT_EQ(peerData(cid), "2602110e" + hex(two.data(), 124));
    EXPECT_EQ(peerData(cid), "2e" + hex(two.data() + 124, 2));
    ASSERT_TRUE(waitAv("sent "));
    EXPECT_EQ(first("sent "), "sent 4366 2 2 126 0");

    // 400 octets: 124 in the start packet, then 127, 127 and an end packet of 22.
    events.clear();
    Bytes four = pattern(400);
    // Both under one hold of the lock: otherwise the receive thread may see the whole message
    // through before the second send.
    OI_StackLock();
    const OI_STATUS firstSend =
        OI_AVCTP_Send(&peerAddr, kPid, 15, OI_AVCTP_TYPE_CMD, four.data(), OI_UINT16(four.size()));
    const OI_STATUS secondSend =
        OI_AVCTP_Send(&peerAddr, kPid, 14, OI_AVCTP_TYPE_CMD, single.data(), OI_UINT16(single.size()));
    OI_StackUnlock();
    ASSERT_EQ(firstSend, OI_OK);
    EXPECT_EQ(secondSend, OI_STATUS_WRITE_IN_PROGRESS) << "one message per channel";
    EXPECT_EQ(peerData(cid), "f404110e" + hex(four.data(), 124));
    EXPECT_EQ(peerData(cid), "f8" + hex(four.data() + 124, 127));
    EXPECT_EQ(peerData(cid), "f8" + hex(four.data() + 251, 127));
    EXPECT_EQ(peerData(cid), "fc" + hex(four.data() + 378, 22));
    ASSERT_TRUE(waitAv("sent "));
    EXPECT_EQ(first("sent "), "sent 4366 15 1 400 0");
}

TEST_F(AvctpTest, SendArgumentsAreChecked) {
    Bytes m = pattern(10);
    OI_StackLock();
    EXPECT_EQ(OI_AVCTP_Send(&peerAddr, kPid, 1, 1, m.data(), 10), OI_STATUS_NOT_FOUND) << "no connection yet";
    OI_StackUnlock();
    const unsigned cid = connectOut();
    ASSERT_NE(cid, 0u);
    Bytes huge(65535);
    BD_ADDR stranger{{1, 2, 3, 4, 5, 6}};
    struct Case {
        const BD_ADDR* addr;
        OI_UINT16 pid;
        OI_UINT8 label, type;
        Bytes* message;
        OI_STATUS expected;
    } cases[] = {
        {&peerAddr, kPid, 16, 1, &m, OI_STATUS_INVALID_PARAMETERS},
        {&peerAddr, kPid, 0, 0, &m, OI_STATUS_INVALID_PARAMETERS},
        {&peerAddr, kPid, 0, 3, &m, OI_STATUS_INVALID_PARAMETERS},
        {&peerAddr, 0x1234, 0, 1, &m, OI_STATUS_NOT_REGISTERED},
        {&stranger, kPid, 0, 1, &m, OI_STATUS_NOT_FOUND},
        // 517 packets of 128 octets cannot be counted in the start packet's one octet.
        {&peerAddr, kPid, 0, 1, &huge, OI_STATUS_INVALID_PARAMETERS},
    };
    OI_StackLock();
    for (const Case& c : cases) {
        EXPECT_EQ(
            OI_AVCTP_Send(c.addr, c.pid, c.label, c.type, c.message->data(), OI_UINT16(c.message->size())),
            c.expected)
            << int(c.label) << " " << int(c.type) << " " << c.pid;
    }
    // The browsing channel was not asked for.
    EXPECT_EQ(OI_AVCTP_BrowsingSend(&peerAddr, kPid, 0, 1, m.data(), 10), OI_STATUS_NOT_REGISTERED);
    OI_StackUnlock();
}

TEST_F(AvctpTest, FragmentsFromThePeerArePutTogether) {
    const unsigned cid = connectOut();
    ASSERT_NE(cid, 0u);
    const std::string w = "write " + std::to_string(cid) + " ";
    Bytes body = pattern(300);
    // Start (count 3, label 5, command), continue, end.
    peer(w + "5403110e" + hex(body.data(), 124));
    peer(w + "58" + hex(body.data() + 124, 127));
    peer(w + "5c" + hex(body.data() + 251, 49));
    ASSERT_TRUE(waitAv("recv "));
    EXPECT_EQ(first("recv "), "recv 5 1 0 " + hex(body));
    // A single packet response after it.
    peer(w + "62110eabcd");
    ASSERT_TRUE(waitAv("recv ", 2));
    EXPECT_EQ(events.back(), "recv 6 2 0 abcd");
}

TEST_F(AvctpTest, CommandsForAnUnknownPidGetTheInvalidPidReply) {
    const unsigned cid = connectOut();
    ASSERT_NE(cid, 0u);
    const std::string w = "write " + std::to_string(cid) + " ";
    // A response with an unknown PID gets nothing; the command after it gets C/R and IPID set,
    // with its own label.
    peer(w + "3212340102");
    peer(w + "7012340102");
    EXPECT_EQ(peerData(cid), "731234");
    // A start packet with an unknown PID is answered the same way.
    peer(w + "84021234" + std::string(20, 'a'));
    EXPECT_EQ(peerData(cid), "871234");
    EXPECT_EQ(count("recv "), 0u);
}

TEST_F(AvctpTest, IncomingConnectionsAreAskedForAndAnswered) {
    std::vector<std::string> r = peer("connect 23");
    ASSERT_FALSE(r.empty());
    ASSERT_TRUE(waitAv("conind"));
    OI_StackLock();
    EXPECT_EQ(OI_AVCTP_ConnectResponse(&peerAddr, TRUE, FALSE), OI_OK);
    OI_StackUnlock();
    ASSERT_TRUE(waitAv("cfm "));
    EXPECT_EQ(field(first("cfm "), 3), 0u);
    std::string cfm = waitPeer("cfm ");
    EXPECT_EQ(field(cfm, 4), 0u) << cfm;
    // The peer closes it: the profile hears once.
    peer("disconnect " + std::to_string(field(cfm, 1)));
    ASSERT_TRUE(waitAv("disc "));

    // A second attempt is turned down; the peer's channel fails and nothing is left here.
    events.clear();
    peer("connect 23");
    ASSERT_TRUE(waitAv("conind"));
    OI_StackLock();
    EXPECT_EQ(OI_AVCTP_ConnectResponse(&peerAddr, FALSE, FALSE), OI_OK);
    EXPECT_EQ(OI_AVCTP_ConnectResponse(&peerAddr, TRUE, FALSE), OI_STATUS_NOT_FOUND) << "answered once";
    OI_StackUnlock();
    std::string refused = waitPeer("cfm ");
    EXPECT_NE(field(refused, 4), 0u) << refused;
    EXPECT_EQ(count("cfm "), 0u);
}

TEST_F(AvctpTest, AnIncomingChannelWinsOverOurPendingAttempt) {
    peer("listen 23 defer");
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVCTP_Connect(&peerAddr, kPid, nullptr, FALSE), OI_OK);
    }
    ASSERT_NE(waitPeer("conind 23 "), "");
    // While our channel waits for the peer's answer, the peer opens its own.
    peer("connect 23");
    ASSERT_TRUE(waitAv("cfm "));
    EXPECT_EQ(field(first("cfm "), 3), 0u) << first("cfm ");
    EXPECT_EQ(count("conind"), 0u) << "accepted at once, without asking";
    // The connection works: a message reaches the peer on its channel.
    std::string peerCfm;
    while ((peerCfm = waitPeer("cfm ")) != "" && field(peerCfm, 4) != 0) {
    }
    ASSERT_NE(peerCfm, "");
    Bytes m = pattern(4);
    ASSERT_EQ(send(3, OI_AVCTP_TYPE_CMD, m), OI_OK);
    EXPECT_EQ(peerData(field(peerCfm, 1)), "30110e" + hex(m));
}

TEST_F(AvctpTest, ASecondProfileJoinsTheConnection) {
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVCTP_RegisterProfile(kOtherPid, &Slots<1>::table), OI_OK);
        EXPECT_EQ(OI_AVCTP_RegisterProfile(kOtherPid, &Slots<1>::table), OI_STATUS_ALREADY_REGISTERED);
    }
    const unsigned cid = connectOut();
    ASSERT_NE(cid, 0u);
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVCTP_Connect(&peerAddr, kOtherPid, nullptr, FALSE), OI_OK);
    }
    ASSERT_TRUE(waitAv("p2 cfm ", 2));
    EXPECT_EQ(events.back(), "p2 cfm 1024 128 0") << "the stored MTUs, from the dispatcher";
    EXPECT_EQ(countPeer("conind"), 1u) << "no second channel";
    // Messages go to the profile their PID names.
    peer("write " + std::to_string(cid) + " 101111ee");
    ASSERT_TRUE(waitAv("p2 recv "));
    EXPECT_EQ(count("recv "), 0u);
    // One user leaves: nothing closes; the second closes the channel.
    OI_StackLock();
    EXPECT_EQ(OI_AVCTP_Disconnect(&peerAddr), OI_OK);
    OI_StackUnlock();
    Bytes m = pattern(3);
    ASSERT_EQ(send(0, OI_AVCTP_TYPE_CMD, m), OI_OK);
    EXPECT_EQ(peerData(cid), "00110e" + hex(m));
    OI_StackLock();
    EXPECT_EQ(OI_AVCTP_Disconnect(&peerAddr), OI_OK);
    OI_StackUnlock();
    ASSERT_TRUE(waitAv("disc "));
    ASSERT_TRUE(waitAv("p2 disc "));
}

TEST_F(AvctpTest, TheProfilesHearOfTheControlChannelOnlyWhenBrowsingHasGone) {
    const unsigned cid = connectOut(TRUE);
    ASSERT_NE(cid, 0u);
    ASSERT_TRUE(waitAv("bcfm "));
    ASSERT_EQ(field(first("bcfm "), 3), 0u) << first("bcfm ");
    std::string bcfm;
    while ((bcfm = waitPeer("cfm ")) != "" && field(bcfm, 1) == cid) {
    }
    ASSERT_NE(bcfm, "");
    const unsigned browsingCid = field(bcfm, 1);
    // A browsing message each way.
    peer("write " + std::to_string(browsingCid) + " 40110e7100");
    ASSERT_TRUE(waitAv("brecv "));
    EXPECT_EQ(first("brecv "), "brecv 4 1 0 7100");
    OI_BYTE* owned = static_cast<OI_BYTE*>(OI_Malloc(3));
    memcpy(owned, "\x71\x00\x01", 3);
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVCTP_BrowsingSend(&peerAddr, kPid, 4, OI_AVCTP_TYPE_RSP, owned, 3), OI_OK);
    }
    EXPECT_EQ(peerData(browsingCid), "42110e710001");
    ASSERT_TRUE(waitAv("bsent "));

    peer("disconnect " + std::to_string(cid));
    ASSERT_NE(waitPeer("ind " + std::to_string(cid)), "");
    peer("write " + std::to_string(browsingCid) + " 50110e7200");
    ASSERT_TRUE(waitAv("brecv ", 2)) << "browsing still works";
    EXPECT_EQ(count("disc "), 0u);
    peer("disconnect " + std::to_string(browsingCid));
    ASSERT_TRUE(waitAv("disc "));
    EXPECT_EQ(count("bdisc "), 1u);
    EXPECT_LT(position("bdisc "), position("disc "));
}

// ---- The receive path alone ---------------------------------------------------------------

class AvctpRecvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(OI_MEMMGR_Init(nullptr), OI_OK);
        OI_L2CAP_RegisterDefaultConfig();
        OI_ConfigTable_Init();
        events.clear();
        ASSERT_EQ(OI_AVCTP_RegisterProfile(kPid, &Slots<0>::table), OI_OK);
        ASSERT_EQ(AVCTP_AddTestConnection(&addr, 0x40, 0, 128, 128), OI_OK);
    }
    void TearDown() override {
        EXPECT_EQ(OI_AVCTP_DeregisterProfile(kPid), OI_OK);
        OI_Stack_ResetAll();
    }
    void feed(const std::string& h) {
        Bytes b = unhex(h);
        AVCTP_RecvDataInd(0x40, b.data(), OI_UINT16(b.size()));
    }
    BD_ADDR addr{{9, 8, 7, 6, 5, 4}};
};

TEST_F(AvctpRecvTest, MalformedRunsDeliverNothingAndLeaveTheChannelUsable) {
    const std::string p124 = hex(pattern(124));
    const std::string p127 = hex(pattern(127));
    struct Case {
        const char* what;
        std::vector<std::string> packets;
    } cases[] = {
        {"empty packet", {""}},
        {"single without PID", {"1011"}},
        {"start without PID", {"140211"}},
        {"start counting 0", {"1400110e00"}},
        {"continue without start", {"18aa"}},
        {"end without start", {"1caa"}},
        {"end too early", {"1403110e" + p124, "1caa"}},
        {"continue completing the count", {"1402110e" + p124, "18aa", "1caa"}},
        {"continue of another label", {"1403110e" + p124, "28" + p127, "1caa"}},
        {"end of another label", {"1402110e" + p124, "2caa"}},
        // Six packets of 128 would be 768 octets; the message stops at AVRCP's largest frame.
        {"more than the largest message",
         {"1406110e" + p124, "18" + p127, "18" + p127, "18" + p127, "18" + p127, "1c" + p127}},
        {"start over a partial message", {"1403110e" + p124, "2402110e" + p124, "1caa"}},
    };
    for (const Case& c : cases) {
        events.clear();
        for (const std::string& packet : c.packets) feed(packet);
        EXPECT_EQ(count("recv "), 0u) << c.what;
        // Whatever was left over, the next message comes through whole.
        feed("5402110e" + p124);
        feed("5caabb");
        EXPECT_EQ(count("recv "), 1u) << c.what;
        EXPECT_EQ(first("recv "), "recv 5 1 0 " + p124 + "aabb") << c.what;
    }
}

TEST_F(AvctpRecvTest, ASinglePacketDropsAPartialMessage) {
    feed("1403110e" + hex(pattern(124)));
    feed("20110e0102");
    feed("1caa");
    ASSERT_EQ(count("recv "), 1u);
    EXPECT_EQ(first("recv "), "recv 2 1 0 0102");
}

TEST_F(AvctpRecvTest, TheLargestMessageIsPutTogether) {
    // 515 octets in start (124), three continues (127 each) and an end of 10.
    Bytes body = pattern(OI_AVCTP_MAX_MESSAGE);
    feed("1405110e" + hex(body.data(), 124));
    for (int i = 0; i < 3; ++i) feed("18" + hex(body.data() + 124 + 127 * i, 127));
    feed("1c" + hex(body.data() + 505, 10));
    ASSERT_EQ(count("recv "), 1u);
    EXPECT_EQ(first("recv "), "recv 1 1 0 " + hex(body));
}

}  // namespace
