// The companion-link protocol between two stacks over the virtual air. Against a raw peer (a
// bare fixed channel 0x3A in the peer process) our stack's PDUs are checked byte for byte and
// malformed, repeated and wrong-role PDUs are fed to it; against a peer that runs the protocol
// too (the companion role, testing/companion) whole links come up: versions, services, pipes in
// enhanced retransmission mode carrying data both ways, pairing for the pipes, time syncs and
// unregistration. Both controllers report the maker's company so that a master takes its peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>

#include "Server/links/companion/cl.h"
#include "stack/le/le_companion.h"
#include "stack/le/le_gap.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/companion/companion_role.h"
#include "testing/stack/le_security_owner.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"
#include "testing/vcontroller/Controller.h"

namespace {

using l2captest::Bytes;
using l2captest::hex;
using l2captest::unhex;

const bool kRegistered = companion::registerPeerVerbs() && leowner::registerPeerVerbs();

const std::vector<std::string> kOk = {"status 0"};

// Fixed clocks for the time sync.
struct Clocks {
    OI_UINT64 wall = 0, absolute = 0;
    OI_UINT32 numerator = 1, denominator = 1;
    OI_INT32 zone = 0;
} clocks;
const CL_TIME_SOURCES kFixedClocks = {
    [](OI_UINT32* h, OI_UINT32* l) {
        *h = static_cast<OI_UINT32>(clocks.wall >> 32);
        *l = static_cast<OI_UINT32>(clocks.wall);
    },
    [](OI_UINT32* h, OI_UINT32* l) {
        *h = static_cast<OI_UINT32>(clocks.absolute >> 32);
        *l = static_cast<OI_UINT32>(clocks.absolute);
    },
    [](OI_UINT32* n, OI_UINT32* d) {
        *n = clocks.numerator;
        *d = clocks.denominator;
    },
    [](OI_INT32* s) { *s = clocks.zone; },
};

// What our time-sync callback heard.
std::vector<std::string> synced;
void onSynced(OI_HCI_CONNECTION*, OI_UINT32 t1h, OI_UINT32 t1l, OI_UINT32 rxh, OI_UINT32 rxl, OI_UINT32 m1h,
              OI_UINT32 m1l, OI_UINT32 ch, OI_UINT32 cl, OI_INT32 gmt, void*) {
    auto u = [](OI_UINT32 h, OI_UINT32 l) { return std::to_string((static_cast<OI_UINT64>(h) << 32) | l); };
    synced.push_back(u(t1h, t1l) + " " + u(rxh, rxl) + " " + u(m1h, m1l) + " " + u(ch, cl) + " " +
                     std::to_string(gmt));
}

// The platform's idle-sleep assertion as this process's stack takes it.
std::atomic<int> assertionsCreated{0}, assertionsReleased{0};
const OI_POWER_ASSERTION_SERVICE kAssertions = {
    [](void*, const char*, OI_UINT32, const char*) -> OI_BOOL {
        ++assertionsCreated;
        return TRUE;
    },
    [](void*) { ++assertionsReleased; },
    nullptr,
};

std::string le64(OI_UINT64 v) {
    OI_BYTE b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<OI_BYTE>(v >> (8 * i));
    return hex(b, 8);
}
std::string le32(OI_UINT32 v) {
    return le64(v).substr(0, 8);
}
std::string le16(OI_UINT16 v) {
    return le64(v).substr(0, 4);
}

// One service entry of a services PDU: [n + 5][ID][type][n][name][flags].
std::string entry(OI_UINT16 id, OI_UINT8 type, const std::string& name, OI_UINT8 flags) {
    const OI_UINT8 n = static_cast<OI_UINT8>(name.size());
    return hex(Bytes{static_cast<OI_BYTE>(n + 5)}) + le16(id) + hex(Bytes{type, n}) +
           hex(reinterpret_cast<const OI_BYTE*>(name.data()), n) + hex(Bytes{flags});
}
std::string pdu(OI_UINT8 opcode, const std::string& payloadHex) {
    return hex(Bytes{opcode, static_cast<OI_BYTE>(payloadHex.size() / 2)}) + payloadHex;
}

class ClAir : public l2captest::TwoStackFixture {
  public:
    ClAir() { withLe = true; }
    void SetUp() override {
        (void)kRegistered;
        synced.clear();
        clocks = Clocks{};
        assertionsCreated = 0;
        assertionsReleased = 0;
        TwoStackFixture::SetUp();
        if (HasFatalFailure()) return;
        controller->setVersion(9, 9, CL_MAKER_COMPANY_IDENTIFIER, 1);
        peerController()->setVersion(9, 9, CL_MAKER_COMPANY_IDENTIFIER, 1);
        OI_Port_SetPowerAssertionService(&kAssertions);
        OI_StackLock();
        leowner::state() = leowner::OwnerState{};
        CL_ResetAll();
        OI_StackUnlock();
    }
    void TearDown() override {
        OI_StackLock();
        CL_Shutdown();
        CL_SetTimeSources(nullptr);
        companion::reset();
        leowner::leaveOwner();
        CL_ResetAll();
        OI_StackUnlock();
        OI_Port_SetPowerAssertionService(nullptr);
        TwoStackFixture::TearDown();
    }
    OI_STATUS locked(const std::function<OI_STATUS()>& f) {
        OI_StackLock();
        OI_STATUS s = f();
        OI_StackUnlock();
        return s;
    }
    void initOurs(bool slave = true, bool pairOnDemand = false) {
        ASSERT_EQ(locked([&] { return CL_Init(slave, pairOnDemand); }), OI_OK);
    }
    // An LE link with our stack master (we connect) or slave (the peer connects).
    OI_HCI_CONNECTION* connect(bool weAreMaster) {
        if (weAreMaster) {
            EXPECT_EQ(peer("adv on"), kOk);
            const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
            EXPECT_EQ(locked([&] { return LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 24, 0, 12); }),
                      OI_OK);
        } else {
            EXPECT_EQ(locked([] { return l2captest::advertiseRaw(true); }), OI_OK);
            EXPECT_EQ(peer("leconnect"), kOk);
        }
        EXPECT_TRUE(waitOurs("leready ", 20000));
        EXPECT_FALSE(waitPeer("leready ", 20000).empty());
        return ourLeLink();
    }
    // Owners on both stacks (Just Works, Secure Connections).
    void owners() {
        OI_StackLock();
        EXPECT_EQ(leowner::becomeOwner(1, 16, 1, 1), OI_OK);
        OI_StackUnlock();
        EXPECT_EQ(peer("owner 1 16 1 65"), kOk);
    }
    // The raw peer's next received PDU.
    std::string rawRx() {
        const std::string line = waitPeer("clrx ", 10000);
        return line.empty() ? "" : line.substr(5);
    }
    void rawSend(const std::string& hexPdu) { EXPECT_EQ(peer("clrawsend " + hexPdu), kOk) << hexPdu; }
    // Our recorder's lines that start with prefix.
    std::vector<std::string> ours(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& l : l2captest::recorder.events.snapshot())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    bool waitOursCount(const std::string& prefix, size_t n, int ms = 20000) {
        return waitOursUntil([&] { return ours(prefix).size() >= n; }, ms);
    }
    const CLPeer* ourPeer() {
        OI_StackLock();
        const CLPeer* p = CL_GetPeer(0);
        OI_StackUnlock();
        return p;
    }
    // A probe that always draws an answer (an unknown opcode: [8][1][2]): the raw peer's
    // receipts before it are complete.
    std::vector<std::string> rawUntilProbe() {
        rawSend("c800");
        std::vector<std::string> got;
        for (int i = 0; i < 8; ++i) {
            std::string r = rawRx();
            if (r.empty() || r == "080102") break;
            got.push_back(r);
        }
        return got;
    }
    std::string ourVersionInfo() {
        OI_StackLock();
        const OI_UINT32 f = CL_LocalFeatures();
        OI_StackUnlock();
        return "090505" + le32(f);
    }
};

// ---- Against a raw peer ------------------------------------------------------------------

TEST_F(ClAir, MasterOpensWithVersionThenServicesThenCreatesChannels) {
    initOurs();
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(companion::registerService("com.test.a", 0, 5, false), OI_OK);
        ASSERT_EQ(companion::registerService("com.test.b", 2, 13, false), OI_OK);
        ASSERT_EQ(companion::registerService("com.test.sec", 0, 5, true), OI_OK);
    }
    ASSERT_EQ(peer("clraw on"), kOk);
    OI_HCI_CONNECTION* link = connect(true);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(locked([&] { return CL_PeerConnected(link); }), OI_OK);
    EXPECT_EQ(locked([&] { return CL_PeerConnected(link); }), OI_STATUS_INVALID_STATE);

    // [9][5][5][features]; features: bit 0 always.
    const std::string version = rawRx();
    EXPECT_EQ(version.substr(0, 6), "090505");
    EXPECT_EQ(version, ourVersionInfo());
    EXPECT_NE(CL_LocalFeatures() & CL_FEATURE_BASE, 0u);

    // The peer's version answer draws the services the unencrypted link may carry: the
    // encrypted one is left out; the real-time one (priority 13) goes without ERTM.
    rawSend("09050101000000");
    EXPECT_EQ(rawRx(), pdu(1, "02" + entry(1, 0, "com.test.a", 1) + entry(2, 2, "com.test.b", 0)));

    // The common services: a channel each, announced with its CID.
    rawSend(pdu(2, "0201000200"));
    const std::string first = rawRx(), second = rawRx();
    ASSERT_EQ(first.size(), 12u);
    EXPECT_EQ(first.substr(0, 4), "0304");
    EXPECT_EQ(first.substr(8), le16(1));
    EXPECT_EQ(second.substr(8), le16(2));
    const OI_UINT16 cidA =
        static_cast<OI_UINT16>(std::stoul(first.substr(6, 2) + first.substr(4, 2), nullptr, 16));

    // Accepted: the pipe opens with our CID; a refused one frees its channel.
    rawSend(pdu(4, "00" + le16(1) + le16(0x0100)));
    rawSend(pdu(4, "06" + le16(2) + le16(0)));
    ASSERT_TRUE(waitOursCount("clopen ", 1));
    EXPECT_EQ(ours("clopen "),
              (std::vector<std::string>{"clopen com.test.a " + std::to_string(cidA) + " 5"}));
    EXPECT_TRUE(rawUntilProbe().empty());
    {
        stacktest::StackLockScope stackLock;
        const CLPeer* p = CL_GetPeer(0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->version, 1);
        ASSERT_EQ(p->channelCount, 2u);
        EXPECT_NE(p->channels[0].l2capChannel, nullptr);
        EXPECT_EQ(p->channels[0].pipeId, cidA);
        EXPECT_EQ(p->channels[1].l2capChannel, nullptr);
        OI_L2CAP_CHANNEL* ch = nullptr;
        ASSERT_EQ(OI_ChanMan_GetChannel(cidA, &ch), OI_OK);
        EXPECT_EQ(ch->kind, L2CAP_CHANNEL_COMPANION);
        EXPECT_EQ(ch->conn->mode, 3);
        EXPECT_EQ(ch->conn->remoteCid, 0x0100);
        EXPECT_EQ(ch->conn->inMtu, CL_PIPE_MTU);

        // Two PDUs back to back: the second waits until the first's write completed, then leaves.
        OI_BYTE first3[3] = {CL_OP_SIGNALLING_ERROR, 1, 7}, second3[3] = {CL_OP_SIGNALLING_ERROR, 1, 4};
        EXPECT_EQ(CL_SendPdu(link, first3, 3, FALSE), OI_OK);
        EXPECT_EQ(CL_SendPdu(link, second3, 3, FALSE), OI_OK);
        EXPECT_EQ(CL_PendingPduCount(), 1u);
    }
    EXPECT_EQ(rawRx(), "080107");
    EXPECT_EQ(rawRx(), "080104");
    OI_StackLock();
    EXPECT_EQ(CL_PendingPduCount(), 0u);
    OI_StackUnlock();
}

TEST_F(ClAir, MalformedAndWrongRolePdusAreAnsweredOrDroppedAndLeaveNothing) {
    initOurs();
    ASSERT_EQ(peer("clraw on"), kOk);
    ASSERT_NE(connect(false), nullptr);  // we are the slave
    struct Case {
        const char* what;
        std::string in;
        std::vector<std::string> answers;
    };
    // An unknown opcode: [8][1][2], the answer every case's probe waits for.
    rawSend("c800");
    EXPECT_EQ(rawRx(), "080102");
    const std::vector<Case> cases = {
        {"length byte one more than the payload", "09060501000000", {}},
        {"length byte one less", "09040501000000", {}},
        {"a lone byte", "09", {}},
        {"short version info, no peer yet", "090405010000", {"080101"}},
        {"common services to a slave", pdu(2, "010100"), {"080101"}},
        {"accept channel from an unknown peer", pdu(4, "0001000001"), {}},
        {"service added from an unknown peer", pdu(5, "0100000161"), {"080101"}},
        {"service removed from an unknown peer", pdu(6, "0100"), {"080101"}},
        {"remove confirmation from an unknown peer", pdu(7, "010000"), {}},
        {"time info without peer", pdu(113, std::string(36, '0')), {}},
        {"time correction without peer", pdu(114, std::string(32, '0')), {}},
        {"time sync request to a slave", "7000", {}},
        {"signalling error", "080107", {}},
    };
    for (const Case& c : cases) {
        rawSend(c.in);
        EXPECT_EQ(rawUntilProbe(), c.answers) << c.what;
    }
    OI_StackLock();
    EXPECT_EQ(CL_PeerCount(), 0u);
    EXPECT_EQ(CL_PendingPduCount(), 0u);
    OI_StackUnlock();

    // Now a peer (its version info), and the PDUs that need one.
    rawSend("09050501000000");
    EXPECT_EQ(rawRx(), ourVersionInfo());
    const std::vector<Case> withPeer = {
        {"short create channel", pdu(3, "0100"), {"080104"}},
        {"create channel for an unknown service", pdu(3, "40000700"), {"04050507000000"}},
        {"short service added", pdu(5, "01000001"), {"080104"}},
        {"service added with a name past the payload", pdu(5, "0100000961"), {}},
        {"service removed of no channel", pdu(6, "0900"), {"0703090005"}},
        {"short service removed", "060109", {"080104"}},
        {"accept channel to a slave", pdu(4, "0001000001"), {"080101"}},
        {"services with no entries", pdu(1, "000000"), {}},
        {"services entry longer than the payload", pdu(1, "010f0100000161"), {}},
        {"short time info", pdu(113, std::string(30, '0')), {}},
    };
    for (const Case& c : withPeer) {
        rawSend(c.in);
        EXPECT_EQ(rawUntilProbe(), c.answers) << c.what;
    }
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(CL_PeerCount(), 1u);
        EXPECT_EQ(CL_GetPeer(0)->version, 5);
        EXPECT_EQ(CL_PendingPduCount(), 0u);
    }
}

TEST_F(ClAir, ServiceListsAreBoundedAndARepeatedListReplacesTheChannels) {
    initOurs();
    ASSERT_EQ(peer("clraw on"), kOk);
    ASSERT_NE(connect(false), nullptr);
    rawSend("09050501000000");
    EXPECT_EQ(rawRx(), ourVersionInfo());

    // 30 entries: the first 24 are taken.
    std::string entries;
    for (int i = 0; i < 30; ++i)
        entries += entry(static_cast<OI_UINT16>(i + 1), 0, std::string(1, char('A' + i)), 1);
    ASSERT_LE(entries.size() / 2 + 1, 255u);
    rawSend(pdu(1, "1e" + entries));
    EXPECT_TRUE(rawUntilProbe().empty());
    EXPECT_EQ(ourPeer()->channelCount, 24u);

    // A truncated list keeps what was parsed: two whole entries of three announced.
    rawSend(pdu(1, "03" + entry(1, 0, "x", 1) + entry(2, 0, "y", 0) + "0901000001"));
    EXPECT_TRUE(rawUntilProbe().empty());
    const CLPeer* p = ourPeer();
    ASSERT_EQ(p->channelCount, 2u);
    EXPECT_EQ(std::string(p->channels[1].name, 1), "y");
    EXPECT_EQ(p->channels[0].useErtm, 1);
    EXPECT_EQ(p->channels[1].useErtm, 0);

    // Service-added PDUs stop at 24 channels, and a repeated ID or name is not added.
    for (int i = 0; i < 30; ++i) {
        const std::string name = "s" + std::to_string(i);
        rawSend(pdu(5, le16(static_cast<OI_UINT16>(100 + i)) + "00" +
                           hex(Bytes{static_cast<OI_BYTE>(name.size())}) +
                           hex(reinterpret_cast<const OI_BYTE*>(name.data()), name.size()) + "01"));
        // The raw channel's queue holds 16: let it drain now and then.
        if (i % 8 == 7) {
            EXPECT_TRUE(rawUntilProbe().empty());
        }
    }
    rawSend(pdu(5, le16(100) + "0002" + hex(reinterpret_cast<const OI_BYTE*>("zz"), 2)));
    EXPECT_TRUE(rawUntilProbe().empty());
    EXPECT_EQ(ourPeer()->channelCount, 24u);
}

TEST_F(ClAir, AServicesListLongerThanAPduGoesOnAsServiceAdded) {
    initOurs();
    std::vector<std::string> names;
    {
        stacktest::StackLockScope stackLock;
        for (int i = 0; i < 10; ++i) {
            names.push_back("com.test.a-rather-long-name-" + std::to_string(10 + i));  // 30 bytes
            ASSERT_EQ(companion::registerService(names.back(), 2, 5, false), OI_OK);
        }
    }
    ASSERT_EQ(peer("clraw on"), kOk);
    OI_HCI_CONNECTION* link = connect(true);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(locked([&] { return CL_PeerConnected(link); }), OI_OK);
    EXPECT_EQ(rawRx(), ourVersionInfo());
    rawSend("09050501000000");
    // Seven 36-byte entries fit the one-byte length (1 + 7 x 36 = 253); the rest follow one by one.
    std::string seven;
    for (int i = 0; i < 7; ++i) seven += entry(static_cast<OI_UINT16>(i + 1), 2, names[i], 1);
    EXPECT_EQ(rawRx(), pdu(1, "07" + seven));
    for (int i = 7; i < 10; ++i) {
        const std::string& n = names[i];
        EXPECT_EQ(rawRx(), pdu(5, le16(static_cast<OI_UINT16>(i + 1)) + "02" + hex(Bytes{30}) +
                                      hex(reinterpret_cast<const OI_BYTE*>(n.data()), n.size()) + "01"));
    }
}

TEST_F(ClAir, SlaveOpensAPipeOnlyOnAnEncryptedLink) {
    initOurs();
    owners();
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(companion::registerService("com.test.a", 1, 5, false), OI_OK);
    }
    ASSERT_EQ(peer("clraw on"), kOk);
    OI_HCI_CONNECTION* link = connect(false);
    ASSERT_NE(link, nullptr);
    // A master without feature bit 0 does not start pairing itself.
    rawSend("09050500000000");
    EXPECT_EQ(rawRx(), ourVersionInfo());
    // The service matches, but nothing is answered before encryption; a create channel is
    // refused with 3.
    rawSend(pdu(1, "01" + entry(7, 0, "com.test.a", 1)));
    rawSend(pdu(3, le16(0x0200) + le16(7)));
    EXPECT_EQ(rawUntilProbe(), (std::vector<std::string>{"04050307000000"}));
    // Pairing runs meanwhile: once the link is encrypted the wait is over. The encryption
    // listeners all run under the one lock hold, so "enc" is recorded by the time it is free.
    OI_StackLock();
    const bool waiting = CL_GetPeer(0)->channels[0].pendingEncryption == 1;
    OI_StackUnlock();
    EXPECT_TRUE(waiting || !ours("enc 0 1").empty());

    // So we pair, once for the link, and once encrypted ask for the service.
    ASSERT_TRUE(waitOurs("paired 0", 20000));
    EXPECT_EQ(rawRx(), pdu(2, "01" + le16(7)));
    rawSend(pdu(3, le16(0x0200) + le16(7)));
    const std::string accept = rawRx();
    ASSERT_EQ(accept.size(), 14u);
    EXPECT_EQ(accept.substr(0, 10), "0405000700");
    ASSERT_TRUE(waitOursCount("clopen ", 1));
    const OI_UINT16 pipe =
        static_cast<OI_UINT16>(std::stoul(accept.substr(12, 2) + accept.substr(10, 2), nullptr, 16));

    // A repeated list replaces the channels: the open pipe closes first, its L2CAP channel goes.
    rawSend(pdu(1, "01" + entry(8, 2, "com.test.other", 1)));
    ASSERT_TRUE(waitOursCount("clclose ", 1));
    EXPECT_EQ(ours("clclose "), (std::vector<std::string>{"clclose " + std::to_string(pipe)}));
    EXPECT_TRUE(rawUntilProbe().empty());
    {
        stacktest::StackLockScope stackLock;
        OI_L2CAP_CHANNEL* ch = nullptr;
        EXPECT_FALSE(OI_ChanMan_GetChannel(pipe, &ch) == OI_OK && ch->kind == L2CAP_CHANNEL_COMPANION);
        ASSERT_EQ(CL_GetPeer(0)->channelCount, 1u);
        EXPECT_EQ(CL_GetPeer(0)->channels[0].serviceId, 8u);
    }
    EXPECT_EQ(countOurs("paired "), 1u);
}

TEST_F(ClAir, TimeSyncAsSlaveWithFixedClocks) {
    initOurs();
    OI_StackLock();
    CL_SetTimeSources(&kFixedClocks);
    OI_StackUnlock();
    ASSERT_EQ(peer("clraw on"), kOk);
    OI_HCI_CONNECTION* link = connect(false);
    ASSERT_NE(link, nullptr);
    // Our clock moves only where the test moves it: the request's 5 s run out at the end.
    autoTick = false;
    auto request = [&] { return locked([&] { return CL_RequestTimeSync(link, onSynced, nullptr); }); };
    EXPECT_EQ(request(), OI_STATUS_NOT_CONNECTED);
    rawSend("09050501000000");
    EXPECT_EQ(rawRx(), ourVersionInfo());

    struct Case {
        const char* what;
        OI_UINT64 t1, m1;
        std::string gmt;  // the 2 trailing bytes or none
        OI_UINT64 tx;
        OI_UINT32 numerator, denominator;
        std::string result;  // "" when the callback is not called
    };
    const OI_UINT64 t1 = 0x0102030405060708ull, m1 = 0x0000000500000010ull;
    const std::vector<Case> cases = {
        {"16-byte info: no zone", t1, m1, "", m1 + 100, 1, 1,
         std::to_string(t1) + " 4242 " + std::to_string(m1) + " 100 0"},
        {"zone -60 minutes", t1, m1, le16(static_cast<OI_UINT16>(-60)), m1 + 10, 125, 3,
         std::to_string(t1) + " 4242 " + std::to_string(m1) + " 416 -3600"},
        {"transmitted at the stamp", t1, m1, le16(60), m1, 1, 1,
         std::to_string(t1) + " 4242 " + std::to_string(m1) + " 0 3600"},
        {"transmitted before the stamp", t1, m1, "", m1 - 1, 1, 1, ""},
    };
    clocks.absolute = 4242;
    for (const Case& c : cases) {
        synced.clear();
        ASSERT_EQ(request(), OI_OK) << c.what;
        EXPECT_EQ(request(), OI_STATUS_PENDING) << c.what;
        EXPECT_EQ(rawRx(), "7000") << c.what;
        rawSend(pdu(113, le64(c.t1) + le64(c.m1) + c.gmt));
        rawSend(pdu(114, std::string(30, '0')));  // 15 bytes: ignored, the request stays open
        rawSend(pdu(114, le64(c.tx) + le32(c.numerator) + le32(c.denominator)));
        EXPECT_TRUE(rawUntilProbe().empty()) << c.what;
        OI_StackLock();
        const std::vector<std::string> got = synced;
        const bool open = CL_GetPeer(0)->timeSyncCb != nullptr;
        OI_StackUnlock();
        EXPECT_EQ(got, c.result.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.result})
            << c.what;
        EXPECT_FALSE(open) << c.what;
    }

    // A correction that never comes is given up after 5 s: a new request goes again.
    ASSERT_EQ(request(), OI_OK);
    EXPECT_EQ(rawRx(), "7000");
    EXPECT_EQ(request(), OI_STATUS_PENDING);
    OI_StackLock();
    advanceMs(5100);
    runDispatcher();
    OI_StackUnlock();
    EXPECT_EQ(request(), OI_OK);
    EXPECT_EQ(rawRx(), "7000");
}

TEST_F(ClAir, TimeSyncAsMasterAnswersAndHoldsThePowerAssertionUntilTheInfoLeft) {
    initOurs();
    OI_StackLock();
    CL_SetTimeSources(&kFixedClocks);
    OI_StackUnlock();
    clocks = Clocks{0x1112131415161718ull, 0x0000000a0000000bull, 125, 3, -3600 - 1799};
    ASSERT_EQ(peer("clraw on"), kOk);
    OI_HCI_CONNECTION* link = connect(true);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(locked([&] { return CL_RequestTimeSync(link, onSynced, nullptr); }), OI_STATUS_NOT_CONNECTED);
    ASSERT_EQ(locked([&] { return CL_PeerConnected(link); }), OI_OK);
    EXPECT_EQ(rawRx(), ourVersionInfo());
    EXPECT_EQ(locked([&] { return CL_RequestTimeSync(link, onSynced, nullptr); }), OI_STATUS_INVALID_HANDLE);

    rawSend("7000");
    // [113][18][t1][m1][minutes, truncated toward zero: -89]
    EXPECT_EQ(rawRx(),
              pdu(113, le64(clocks.wall) + le64(clocks.absolute) + le16(static_cast<OI_UINT16>(-89))));
    // [114][16][transmit time][numerator][denominator], once the info left the controller.
    EXPECT_EQ(rawRx(), pdu(114, le64(clocks.absolute) + le32(125) + le32(3)));
    // The release waits for the controller's report on the air's threads: slow under load.
    ASSERT_TRUE(waitOursUntil([] { return assertionsReleased.load() == 1; }, 20000));
    EXPECT_EQ(assertionsCreated.load(), 1);
    EXPECT_EQ(OI_PowerAssert_RefCount(), 0u);
    EXPECT_FALSE(ourPeer()->powerAssertHeld);
}

TEST_F(ClAir, ServiceRegistrationIdsAndLimits) {
    initOurs();
    OI_StackLock();
    const std::vector<std::string> names = {"one", "two", "three"};
    for (const std::string& n : names) EXPECT_EQ(companion::registerService(n, 0, 5, false), OI_OK);
    EXPECT_EQ(companion::registerService("one", 0, 5, false), OI_STATUS_ALREADY_REGISTERED);
    EXPECT_EQ(companion::registerService("one", 1, 5, false), OI_OK);  // the other end is another service
    EXPECT_EQ(companion::registerService("", 0, 5, false), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(companion::registerService(std::string(33, 'n'), 0, 5, false), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(CL_RegisterService(reinterpret_cast<const OI_BYTE*>("x"), 1, 0, 5, FALSE, nullptr),
              OI_STATUS_INVALID_PARAMETERS);
    // Without a peer, unregistration is immediate and the smallest free ID is taken again.
    EXPECT_EQ(companion::unregisterService("one", 0, 5), OI_OK);
    EXPECT_EQ(companion::unregisterService("one", 0, 5), OI_STATUS_NOT_REGISTERED);
    EXPECT_EQ(ours("clunreg "), (std::vector<std::string>{"clunreg one"}));
    EXPECT_EQ(companion::registerService("four", 0, 13, false), OI_OK);
    const CLLocalService* four = CL_GetLocalService(CL_LocalServiceCount() - 1);
    EXPECT_EQ(four->serviceId, 1);
    EXPECT_EQ(four->useErtm, 0);
    EXPECT_TRUE(CL_HasReservedPriorityService());
    // The table holds 24.
    for (int i = CL_LocalServiceCount(); i < CL_MAX_SERVICES; ++i)
        EXPECT_EQ(companion::registerService("fill" + std::to_string(i), 2, 5, false), OI_OK);
    EXPECT_EQ(companion::registerService("twenty-five", 2, 5, false), OI_STATUS_NO_RESOURCES);
    OI_StackUnlock();
}

// ---- Two stacks running the protocol ------------------------------------------------------

TEST_F(ClAir, TwoCompanionsBringUpPipesThatCarryDataBothWaysAfterPairing) {
    initOurs(true, false);
    owners();
    ASSERT_EQ(peer("clinit 1 1"), kOk);  // the slave pairs on demand
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(companion::registerService("com.test.echo", 0, 5, false), OI_OK);
        ASSERT_EQ(companion::registerService("com.test.secret", 2, 5, true), OI_OK);
        ASSERT_EQ(companion::registerService("com.test.ours-only", 0, 5, false), OI_OK);
    }
    ASSERT_EQ(peer("clreg com.test.echo 1 5 0"), kOk);
    ASSERT_EQ(peer("clreg com.test.secret 2 5 0"), kOk);
    ASSERT_EQ(peer("clecho com.test.echo on"), std::vector<std::string>{});
    OI_HCI_CONNECTION* link = connect(true);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(locked([&] { return CL_PeerConnected(link); }), OI_OK);

    // Versions, services, pairing, common services, create and accept: two pipes on each side.
    ASSERT_TRUE(waitOursCount("clopen ", 2));
    const std::string one = waitPeer("clopen ", 20000), two = waitPeer("clopen ", 20000);
    EXPECT_EQ(std::min(one, two).substr(0, 20), "clopen com.test.echo");
    EXPECT_EQ(std::max(one, two).substr(0, 22), "clopen com.test.secret");
    EXPECT_EQ(peer("clversion"), (std::vector<std::string>{"version 0 5"}));
    OI_UINT16 pipe = 0, fullMtu = 0;
    OI_L2CAP_CHANNEL* ch = nullptr;
    {
        stacktest::StackLockScope stackLock;
        EXPECT_TRUE(CL_IsEncrypted(link));
        EXPECT_TRUE(CL_PeerHasVersion(link));
        EXPECT_TRUE(LE_Companion_PeerHasVersion(link));
        pipe = companion::pipeOf("com.test.echo");
        ASSERT_NE(pipe, 0);
        ASSERT_EQ(OI_ChanMan_GetChannel(pipe, &ch), OI_OK);
        EXPECT_EQ(ch->conn->mode, 3);
        fullMtu = ch->conn->outMtu;
    }

    // Ours to the peer, which echoes; the peer's own to us; larger than one LE packet.
    const Bytes big(700, 0x5A);
    EXPECT_EQ(locked([&] { return companion::sendOn("com.test.echo", {1, 2, 3}); }), OI_OK);
    EXPECT_EQ(locked([&] { return companion::sendOn("com.test.echo", big); }), OI_OK);
    ASSERT_TRUE(waitOursCount("cldata ", 2));
    EXPECT_EQ(ours("cldata "), (std::vector<std::string>{"cldata " + std::to_string(pipe) + " 010203",
                                                         "cldata " + std::to_string(pipe) + " " + hex(big)}));
    // An SDU of the whole MTU goes in one I-frame, which is larger than the MTU: both ends'
    // reassembly takes it.
    const Bytes full(fullMtu, 0xA5);
    EXPECT_EQ(locked([&] { return companion::sendOn("com.test.echo", full); }), OI_OK);
    ASSERT_TRUE(waitOursCount("cldata ", 3));
    EXPECT_EQ(ours("cldata ").back(), "cldata " + std::to_string(pipe) + " " + hex(full));
    EXPECT_EQ(peer("clsend com.test.secret cafe"), kOk);
    ASSERT_TRUE(waitOursCount("cldata ", 4));
    EXPECT_EQ(ours("cldata ").back(),
              "cldata " + std::to_string(companion::pipeOf("com.test.secret")) + " cafe");

    // Unregistration: the peer's pipe closes at once, ours is done once the peer confirmed.
    EXPECT_EQ(locked([] { return companion::unregisterService("com.test.echo", 0, 5); }), OI_OK);
    EXPECT_FALSE(waitPeer("clclose ", 20000).empty());
    ASSERT_TRUE(waitOurs("clunreg com.test.echo"));
    EXPECT_EQ(ours("clclose ").size(), 1u);

    // The LE link goes: both sides forget the peer and close the remaining pipe.
    EXPECT_EQ(peer("ledisconnect"), kOk);
    ASSERT_TRUE(waitOursCount("clclose ", 2));
    EXPECT_FALSE(waitPeer("clclose ", 20000).empty());
    OI_StackLock();
    EXPECT_EQ(CL_PeerCount(), 0u);
    EXPECT_EQ(CL_PendingPduCount(), 0u);
    EXPECT_EQ(OI_ChanMan_GetChannel(pipe, &ch) == OI_OK && ch->kind == L2CAP_CHANNEL_COMPANION, false);
    OI_StackUnlock();
    EXPECT_EQ(peer("clstate"), (std::vector<std::string>{"peers 0 services 2 pending 0"}));
}

TEST_F(ClAir, PeerTimeSyncThroughTheCompanionTakesAndDropsOurAssertion) {
    initOurs();
    ASSERT_EQ(peer("clinit 1 0"), kOk);
    OI_HCI_CONNECTION* link = connect(true);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(locked([&] { return CL_PeerConnected(link); }), OI_OK);
    ASSERT_TRUE(waitOursUntil([&] { return CL_GetPeer(0) && CL_GetPeer(0)->version == CL_WIRE_VERSION; }));
    // The request is given up after 5 s of the peer's clock, which stands still meanwhile.
    peer("tick off");
    EXPECT_EQ(peer("cltimesync"), kOk);
    const std::string line = waitPeer("cltime ", 20000);
    ASSERT_FALSE(line.empty());
    std::istringstream in(line.substr(7));
    unsigned long long t1 = 0, rx = 0, m1 = 0, correction = 0;
    long gmt = 1;
    in >> t1 >> rx >> m1 >> correction >> gmt;
    EXPECT_GT(t1, 0u);
    EXPECT_GT(m1, 0u);
    // The release waits for the controller's report on the air's threads: slow under load.
    ASSERT_TRUE(waitOursUntil([] { return assertionsReleased.load() == 1; }, 20000));
    EXPECT_EQ(assertionsCreated.load(), 1);
    EXPECT_EQ(peer("cltimesync"), kOk);  // the request closed with its answer
}

// Our master unregisters a service the slave knows but never took (no pipe of it here): the
// slave still hears it is gone and drops its record, so the next service, which takes the freed
// ID, pairs with the slave's service of its own name.
TEST_F(ClAir, AMastersServiceWithoutAPipeLeavesTheSlaveBeforeItsIdIsReused) {
    initOurs();
    owners();
    ASSERT_EQ(peer("clinit 1 1"), kOk);  // the slave pairs on demand
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(companion::registerService("com.test.a", 0, 5, false), OI_OK);
        ASSERT_EQ(companion::registerService("com.test.b", 0, 5, false), OI_OK);
    }
    ASSERT_EQ(peer("clreg com.test.a 1 5 0"), kOk);
    OI_HCI_CONNECTION* link = connect(true);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(locked([&] { return CL_PeerConnected(link); }), OI_OK);
    ASSERT_TRUE(waitOursCount("clopen ", 1));
    ASSERT_NE(waitPeer("clopen com.test.a ", 20000), "");

    // b has no channel here, so it goes at once; c takes its ID.
    {
        stacktest::StackLockScope stackLock;
        EXPECT_EQ(CL_GetPeer(0)->channelCount, 1u);
        ASSERT_EQ(companion::unregisterService("com.test.b", 0, 5), OI_OK);
        ASSERT_EQ(companion::registerService("com.test.c", 0, 5, false), OI_OK);
        EXPECT_EQ(CL_GetLocalService(CL_LocalServiceCount() - 1)->serviceId, 2);
    }
    EXPECT_EQ(ours("clunreg "), (std::vector<std::string>{"clunreg com.test.b"}));

    // The slave's c pairs with ours; its b, registered after, finds nothing of ours.
    ASSERT_EQ(peer("clreg com.test.c 1 5 0"), kOk);
    ASSERT_TRUE(waitOursCount("clopen ", 2));
    EXPECT_EQ(ours("clopen ")[1].rfind("clopen com.test.c ", 0), 0u) << ours("clopen ")[1];
    const std::string theirs = waitPeer("clopen ", 20000);
    EXPECT_EQ(theirs.rfind("clopen com.test.c ", 0), 0u) << theirs;
    ASSERT_EQ(peer("clreg com.test.b 1 5 0"), kOk);
    EXPECT_EQ(peer("clsend com.test.c cafe"), kOk);
    ASSERT_TRUE(waitOursCount("cldata ", 1));
    EXPECT_EQ(
        ours("cldata "),
        (std::vector<std::string>{"cldata " + std::to_string(companion::pipeOf("com.test.c")) + " cafe"}));
    EXPECT_EQ(countPeer("clopen "), 2u);
}

// Our slave unregisters a service whose pipe is open: the pipe closes at both ends, and the
// master's confirmation completes it while the channel record stays ready, so the same
// service registered again gets a new pipe.
TEST_F(ClAir, ASlavesUnregistrationCompletesOnTheMastersConfirmation) {
    initOurs(true, true);  // we pair on demand
    owners();
    ASSERT_EQ(peer("clinit 1 0"), kOk);
    ASSERT_EQ(peer("clreg com.test.a 0 5 0"), kOk);
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(companion::registerService("com.test.a", 1, 5, false), OI_OK);
    }
    ASSERT_NE(connect(false), nullptr);
    ASSERT_EQ(peer("clconnect"), kOk);
    ASSERT_TRUE(waitOursCount("clopen ", 1));
    ASSERT_NE(waitPeer("clopen com.test.a ", 20000), "");

    EXPECT_EQ(locked([] { return companion::unregisterService("com.test.a", 1, 5); }), OI_OK);
    EXPECT_EQ(ours("clclose ").size(), 1u);
    EXPECT_NE(waitPeer("clclose ", 20000), "");
    ASSERT_TRUE(waitOurs("clunreg com.test.a", 20000));
    {
        stacktest::StackLockScope stackLock;
        EXPECT_EQ(CL_LocalServiceCount(), 0u);
        ASSERT_EQ(CL_GetPeer(0)->channelCount, 1u);
        EXPECT_EQ(CL_GetPeer(0)->channels[0].localState, static_cast<OI_UINT32>(CL_SERVICE_STATE_READY));
        EXPECT_EQ(CL_GetPeer(0)->channels[0].remoteState, static_cast<OI_UINT32>(CL_SERVICE_STATE_READY));
        EXPECT_EQ(CL_GetPeer(0)->channels[0].l2capChannel, nullptr);
        EXPECT_EQ(companion::registerService("com.test.a", 1, 5, false), OI_OK);
    }
    ASSERT_TRUE(waitOursCount("clopen ", 2));
    EXPECT_NE(waitPeer("clopen com.test.a ", 20000), "");
    EXPECT_EQ(ours("clunreg ").size(), 1u);
}

}  // namespace
