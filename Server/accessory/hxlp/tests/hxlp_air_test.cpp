// The accessory transport and the control protocol's slots between two host stacks over the
// virtual air: ours, and a peer stack running the scripted accessory (its SDP record, its
// transport answers, the messages it is told to send).

#include <gtest/gtest.h>

#include <istream>
#include <string>
#include <vector>

#include "Server/accessory/hxlp/hxlp.h"
#include "Server/accessory/hxlp/hxp.h"
#include "stack/profiles/sdp_client.h"
#include "stack/profiles/sdp_server.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/accessory/hxlp_accessory.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::recorder;

// ---- the peer: the scripted accessory -------------------------------------------------------

void peerSetUp() {
    OI_SDPServer_RegisterDefaultConfig();
    OI_SDPServer_Init(nullptr);
    acctest::setUpAccessory(acctest::kDefaultPsm, [](const std::string& line) { recorder.events.push_back(line); });
}
bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR&, std::vector<std::string>& out) {
    return acctest::serve(verb, in, out);
}
const l2captest::PeerVerbs kVerbs = {peerSetUp, peerServe};
const bool kVerbsAdded = l2captest::addPeerVerbs(&kVerbs);

// ---- our side ------------------------------------------------------------------------------

void add(const std::string& line) { recorder.events.push_back(line); }
std::string n(unsigned v) { return std::to_string(v); }

const HXLP_CALLBACKS kRecording = {
    [](const BD_ADDR*, OI_UINT16 mtu, OI_STATUS r) { add("result " + n(mtu) + " " + n(r)); },
    [](const BD_ADDR*, OI_STATUS r) { add("disconnected " + n(r)); },
    [](const BD_ADDR*, OI_BYTE* b) { add("sent " + n(b[0])); },
    nullptr,
    [](const BD_ADDR*, OI_UINT8 count, const HXLP_BATTERY_REPORT* r) {
        std::string s = "battery " + n(count);
        for (OI_UINT8 i = 0; i < count; ++i) s += " " + n(r[i].component) + "/" + n(r[i].level) + "/" + n(r[i].status);
        add(s);
    },
    [](const BD_ADDR*, const OI_BYTE* st) { add("inear " + n(st[0]) + " " + n(st[1])); },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    [](const BD_ADDR*, OI_UINT16 type, OI_UINT16 len, const OI_BYTE* d) {
        add("custom " + n(type) + " " + l2captest::hex(d, len));
    },
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// HXP directly, as a second user of the channel would. The last handle confirmed per sid.
OI_UINT32 confirmed[8];
const HXP_CALLBACKS kHxpRecording = {
    [](const BD_ADDR*, OI_STATUS s, OI_UINT32 handle, OI_UINT16 mtu, OI_UINT16 p1, OI_UINT16 p2, const OI_BYTE* extra) {
        confirmed[HXP_HandleSid(handle) % 8] = handle;
        add("hxp cfm " + n(s) + " sid " + n(HXP_HandleSid(handle)) + " mtu " + n(mtu) + " " + n(p1) + " " + n(p2) +
            " " + (extra ? l2captest::hex(extra, 8) : "-"));
    },
    [](OI_UINT32 handle, OI_STATUS r) { add("hxp ind sid " + n(HXP_HandleSid(handle)) + " " + n(r)); },
    [](OI_UINT32 handle, const OI_BYTE*, OI_UINT16 len, OI_STATUS s) {
        add("hxp sent sid " + n(HXP_HandleSid(handle)) + " " + n(len) + " " + n(s));
    },
    [](OI_UINT32 handle, const OI_BYTE* d, OI_UINT16 len) {
        add("hxp data sid " + n(HXP_HandleSid(handle)) + " " + l2captest::hex(d, len));
    },
};

class HxlpAirTest : public l2captest::TwoStackFixture {
  protected:
    void SetUp() override {
        (void)kVerbsAdded;
        OI_SDPClient_RegisterDefaultConfig();
        TwoStackFixture::SetUp();
        OI_StackLock();
        HXP_ResetAll();
        HXLP_ResetAll();
        OI_StackUnlock();
        for (OI_UINT32& h : confirmed) h = 0;
    }
    void TearDown() override {
        TwoStackFixture::TearDown();
        HXP_ResetAll();
        HXLP_ResetAll();
    }
    template <typename Fn>
    auto locked(Fn fn) {
        OI_StackLock();
        auto r = fn();
        OI_StackUnlock();
        return r;
    }
    // Our slot to the accessory, by SDP search (psm 0) or on a known PSM; the MTU it reported.
    void connect(OI_UINT16 psm = 0) {
        ASSERT_EQ(locked([&] { return HXLP_Connect(&peerAddr, psm, &kRecording); }), OI_OK);
        ASSERT_TRUE(waitOurs("result ", 10000)) << "no connection result";
        ASSERT_EQ(recorder.events.back(), "result 668 0");
        ASSERT_EQ(locked([&] { return HXLP_SlotState(&peerAddr); }), 3);
    }
    // What the accessory received next as a control message.
    std::string nextMessage() {
        const std::string line = waitPeer("hxlp rx ");
        return line.empty() ? "" : line.substr(8);
    }
};

TEST_F(HxlpAirTest, FindsThePsmBySdpAndOpensSidFour) {
    connect();
    EXPECT_EQ(waitPeer("hxp connect "), "hxp connect 4 1 1 0000000000000000");
    EXPECT_EQ(locked([] { return HXP_ConnectionCount(); }), 1u);
    EXPECT_EQ(locked([] { return HXP_ChannelCount(); }), 1u);
}

TEST_F(HxlpAirTest, EverySenderReachesTheAccessoryByteForByte) {
    connect(acctest::kDefaultPsm);
    const BD_ADDR target = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    const OI_BYTE key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const OI_BYTE custom[3] = {1, 0xAA, 0xBB};
    const HXLP_KEY_ENTRY irk = {1, 16, key};
    struct Case {
        const char* name;
        OI_STATUS status;
        const char* bytes;
    };
    std::vector<Case> cases;
    OI_StackLock();
    cases.push_back({"in-ear detection off", HXLP_SendControlCommand(&peerAddr, 10, 1), "09000a01000000"});
    cases.push_back({"opcode 13", HXLP_SendOpcode13(&peerAddr), "0d00"});
    cases.push_back({"masks", HXLP_SendNotificationMasks(&peerAddr, 0xFFFD, 0), "0f00fdff0000"});
    cases.push_back({"pair state", HXLP_SendPairStateRequest(&peerAddr, &target), "1500665544332211"});
    cases.push_back({"custom", HXLP_SendCustomMessage(&peerAddr, 4, 3, custom), "170004000300" "01aabb"});
    // Keys never cross a link that is not encrypted (this one is not).
    EXPECT_EQ(HXLP_SendKeys(&peerAddr, 1, &irk), OI_STATUS_ACCESS_DENIED);
    EXPECT_EQ(HXLP_SendStoreLinkKey(&peerAddr, &target, 16, key), OI_STATUS_ACCESS_DENIED);
    OI_StackUnlock();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, OI_OK);
        EXPECT_EQ(nextMessage(), c.bytes);
    }
    // Each write's end reaches the send-complete entry with the message, opcode first.
    EXPECT_TRUE(waitOurs("sent 23"));
    EXPECT_EQ(countOurs("sent "), cases.size());
}

TEST_F(HxlpAirTest, AccessoryMessagesReachTheirEntries) {
    connect();
    ASSERT_EQ(peer("hxlp 0400" "02" "0400500100" "0800320000"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(waitOurs("battery "));
    EXPECT_EQ(recorder.events.back(), "battery 2 4/80/1 8/50/0");
    ASSERT_EQ(peer("hxlp 0600" "0100"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(waitOurs("inear "));
    EXPECT_EQ(recorder.events.back(), "inear 1 0");
    // Dropped: a custom message that announces more than it holds.
    ASSERT_EQ(peer("hxlp 1700" "0900" "0400" "0102"), std::vector<std::string>{"status 0"});
    ASSERT_EQ(peer("hxlp 1700" "0900" "0200" "0102"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(waitOurs("custom "));
    EXPECT_EQ(countOurs("custom "), 1u);
    EXPECT_EQ(recorder.events.back(), "custom 9 0102");
}

TEST_F(HxlpAirTest, DisconnectFromEitherSide) {
    connect();
    // Ours: the request goes out; once written the slot ends and the idle channel closes.
    ASSERT_EQ(locked([&] { return HXLP_Disconnect(&peerAddr); }), OI_OK);
    EXPECT_EQ(waitPeer("hxp disconnect "), "hxp disconnect 4");
    ASSERT_TRUE(waitOurs("disconnected "));
    EXPECT_EQ(recorder.events.back(), "disconnected 0");
    EXPECT_NE(waitPeer("hxp closed "), "");
    EXPECT_FALSE(locked([] { return HXLP_HasSlotTable(); }));
    EXPECT_EQ(locked([&] { return HXLP_Disconnect(&peerAddr); }), OI_STATUS_INVALID_STATE);
    EXPECT_EQ(locked([&] { return HXLP_SendOpcode13(&peerAddr); }), OI_STATUS_NOT_CONNECTED);

    // The accessory's: answered, and the slot ends with its reason.
    recorder.clear();
    connect();
    ASSERT_EQ(peer("hxp bye"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(waitOurs("disconnected "));
    EXPECT_EQ(recorder.events.back(), "disconnected 0");
    EXPECT_EQ(waitPeer("hxp disconnected "), "hxp disconnected 4");
    EXPECT_NE(waitPeer("hxp closed "), "");
    EXPECT_EQ(locked([] { return HXP_ConnectionCount() + HXP_ChannelCount(); }), 0u);
}

TEST_F(HxlpAirTest, LinkLossEndsTheConnection) {
    connect();
    ASSERT_EQ(peer("hxp drop"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(waitOurs("disconnected "));
    EXPECT_EQ(locked([] { return HXP_ConnectionCount() + HXP_ChannelCount() + HXP_QueuedFrameCount(); }), 0u);
    EXPECT_FALSE(locked([] { return HXLP_HasSlotTable(); }));
}

// Refusals and silence end a connect attempt through the result entry, and free the slot.
TEST_F(HxlpAirTest, RefusedOrUnansweredConnectsReportAndFreeTheSlot) {
    ASSERT_EQ(peer("hxp answer reject 7"), std::vector<std::string>{});
    ASSERT_EQ(locked([&] { return HXLP_Connect(&peerAddr, 0, &kRecording); }), OI_OK);
    ASSERT_TRUE(waitOurs("result "));
    EXPECT_EQ(recorder.events.back(), "result 0 7");
    EXPECT_FALSE(locked([] { return HXLP_HasSlotTable(); }));
    // The channel nobody uses any more closes at the idle sweep.
    EXPECT_NE(waitPeer("hxp closed ", 15000), "");

    recorder.clear();
    ASSERT_EQ(peer("hxp answer silent"), std::vector<std::string>{});
    ASSERT_EQ(locked([&] { return HXLP_Connect(&peerAddr, acctest::kDefaultPsm, &kRecording); }), OI_OK);
    ASSERT_TRUE(waitOurs("result ", 15000));
    EXPECT_EQ(recorder.events.back(), "result 0 112");
    EXPECT_FALSE(locked([] { return HXLP_HasSlotTable(); }));
}

// A search that finds no record gives no PSM: the result comes once SDP has disconnected.
TEST_F(HxlpAirTest, NoRecordNoPsm) {
    ASSERT_EQ(peer("hxp record off"), std::vector<std::string>{"status 0"});
    ASSERT_EQ(locked([&] { return HXLP_Connect(&peerAddr, 0, &kRecording); }), OI_OK);
    ASSERT_TRUE(waitOurs("result ", 10000));
    EXPECT_EQ(recorder.events.back(), "result 0 819");
    EXPECT_FALSE(locked([] { return HXLP_HasSlotTable(); }));
    EXPECT_EQ(countPeer("hxp connect "), 0u);
}

// The channel goes while the accessory has not answered: the attempt ends with 3570.
TEST_F(HxlpAirTest, ChannelLostWhileOpening) {
    autoTick = false;  // the connect timer must not run first
    ASSERT_EQ(peer("tick off"), std::vector<std::string>{});
    ASSERT_EQ(peer("hxp answer silent"), std::vector<std::string>{});
    ASSERT_EQ(locked([&] { return HXLP_Connect(&peerAddr, acctest::kDefaultPsm, &kRecording); }), OI_OK);
    ASSERT_NE(waitPeer("hxp connect "), "");
    EXPECT_EQ(locked([&] { return HXLP_SlotState(&peerAddr); }), 2);
    ASSERT_EQ(peer("hxp drop"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(waitOurs("result "));
    EXPECT_EQ(recorder.events.back(), "result 0 3570");
    EXPECT_FALSE(locked([] { return HXLP_HasSlotTable(); }));
}

TEST_F(HxlpAirTest, OneConnectAtATimeAndOnePerAddress) {
    ASSERT_EQ(locked([&] { return HXLP_Connect(&peerAddr, 0, &kRecording); }), OI_OK);
    const BD_ADDR other = {{9, 9, 9, 9, 9, 9}};
    EXPECT_EQ(locked([&] { return HXLP_Connect(&other, 0, &kRecording); }), OI_BUSY_FAIL);
    EXPECT_EQ(locked([&] { return HXLP_Connect(&peerAddr, 0, &kRecording); }), OI_STATUS_ALREADY_CONNECTED);
    HXLP_CALLBACKS incomplete = kRecording;
    incomplete.disconnection = nullptr;
    EXPECT_EQ(locked([&] { return HXLP_Connect(&other, 0, &incomplete); }), OI_STATUS_INVALID_PARAMETERS);
    ASSERT_TRUE(waitOurs("result "));
    EXPECT_EQ(recorder.events.back(), "result 668 0");
}

// The transport itself: two sids on one channel, the per-queue limit, data before control.
TEST_F(HxlpAirTest, TransportSharesOneChannelAndBoundsItsQueues) {
    HXP_CONNECT_PARAMS p{};
    p.callbacks = &kHxpRecording;
    p.sid = 4;
    p.firstParam = 1;
    p.secondParam = 2;
    for (OI_UINT8 i = 0; i < 8; ++i) p.extra[i] = OI_BYTE(0xE0 + i);
    ASSERT_EQ(peer("hxp params 7 8 0102030405060708"), std::vector<std::string>{});
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(HXP_Connect(&peerAddr, acctest::kDefaultPsm, &p), OI_OK);
        // A second sid while the channel is still opening waits for it.
        HXP_CONNECT_PARAMS q = p;
        q.sid = 5;
        EXPECT_EQ(HXP_Connect(&peerAddr, acctest::kDefaultPsm, &q), OI_OK);
        EXPECT_EQ(HXP_Connect(&peerAddr, acctest::kDefaultPsm, &q), OI_STATUS_ALREADY_CONNECTED);
    }
    EXPECT_EQ(waitPeer("hxp connect "), "hxp connect 4 1 2 e0e1e2e3e4e5e6e7");
    EXPECT_EQ(waitPeer("hxp connect "), "hxp connect 5 1 2 e0e1e2e3e4e5e6e7");
    ASSERT_TRUE(waitOursUntil([&] { return countOurs("hxp cfm ") >= 2; }));
    EXPECT_EQ(countOurs("hxp cfm 0 "), 2u);
    EXPECT_EQ(recorder.events[0], "hxp cfm 0 sid 4 mtu 668 7 8 0102030405060708");
    EXPECT_EQ(locked([] { return HXP_ChannelCount(); }), 1u);
    // A second response to an open connection changes nothing but is reported again.
    ASSERT_EQ(peer("hxp raw 01000400000009000900"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(waitOursUntil([&] { return countOurs("hxp cfm ") >= 3; }));
    EXPECT_EQ(recorder.events.back(), "hxp cfm 0 sid 4 mtu 668 7 8 0102030405060708");

    // Both sids on the one channel: the same CID.
    const OI_UINT32 handle = confirmed[4];
    EXPECT_EQ(HXP_HandleCid(confirmed[5]), HXP_HandleCid(handle));
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(HXP_ConnectionState(handle), 3);
        EXPECT_EQ(HXP_ConnectionState(confirmed[5]), 3);
        // One frame goes to L2CAP, 21 wait; the next is refused and nothing of it is sent.
        const OI_BYTE payload[2] = {0x01, 0x00};
        OI_STATUS last = OI_OK;
        for (int i = 0; i < 22; ++i) ASSERT_EQ(HXP_Send(handle, payload, 2), OI_OK) << i;
        last = HXP_Send(handle, payload, 2);
        EXPECT_EQ(last, OI_STATUS_WRITE_IN_PROGRESS);
        EXPECT_EQ(HXP_QueuedFrameCount(), 21u);
        EXPECT_EQ(HXP_Send(handle, payload, 669), OI_STATUS_MTU_EXCEEDED);
        EXPECT_EQ(HXP_Send(handle + 0x100, payload, 2), OI_STATUS_INVALID_HANDLE);
        // The disconnect request queued behind the data goes after all of it.
        EXPECT_EQ(HXP_Disconnect(handle), OI_OK);
    }
    ASSERT_NE(waitPeer("hxp disconnect "), "");
    size_t dataBefore = 0;
    for (const std::string& l : peerLog) {
        if (l.rfind("hxlp rx 0100", 0) == 0) ++dataBefore;
        if (l.rfind("hxp disconnect ", 0) == 0) break;
    }
    EXPECT_EQ(dataBefore, 22u);
    ASSERT_TRUE(waitOurs("hxp ind sid 4 "));
    EXPECT_EQ(countOurs("hxp sent sid 4 2 0"), 22u);
    // sid 5 still holds the channel.
    EXPECT_EQ(locked([] { return HXP_ChannelCount(); }), 1u);
}

}  // namespace
