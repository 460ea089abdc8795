// The transport switch between two stacks over the virtual air. Against a raw peer (the peer
// offers the switch's service with recording callbacks and no switch behind it) our PDUs are
// checked byte for byte and malformed, repeated and wrong-role PDUs are fed to ours; against a
// peer that runs the switch too, whole upgrades and downgrades run: a paged and encrypted
// classic link takes the pipes and gives them back.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Server/links/companion/cl.h"
#include "Server/links/companion/ts.h"
#include "stack/hci/hci_data.h"
#include "stack/hci/hci_trace.h"
#include "stack/l2cap/chanman.h"
#include "stack/le/le_gap.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/companion/companion_role.h"
#include "testing/stack/le_security_owner.h"
#include "testing/stack/secmgr_ese.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"
#include "testing/vcontroller/Controller.h"
#include "tools/trlgdump/TrlgReader.h"

namespace {

using l2captest::Bytes;
using l2captest::hex;

const bool kRegistered = companion::registerPeerVerbs() && leowner::registerPeerVerbs();
const std::vector<std::string> kOk = {"status 0"};
const std::string kService = "com.zelko.BT.TS";

std::atomic<int> restarts{0};
void countRestart(OI_TERMINATE_KIND, int) {
    ++restarts;
}

std::string le32(OI_UINT32 v) {
    OI_BYTE b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<OI_BYTE>(v >> (8 * i));
    return hex(b, 4);
}
std::string le16(OI_UINT16 v) {
    return le32(v).substr(0, 4);
}
// One transport-list entry: [12][id][tech][usable][extra][tput][latency][power].
std::string entry(OI_UINT8 id, OI_UINT8 tech, OI_UINT32 tput, OI_UINT16 latency, OI_UINT16 power) {
    return "0c" + hex(Bytes{id, tech, 1, 0}) + le32(tput) + le16(latency) + le16(power);
}
std::string pdu(OI_UINT8 opcode, const std::string& payloadHex) {
    return hex(Bytes{opcode, static_cast<OI_BYTE>(payloadHex.size() / 2)}) + payloadHex;
}
// The switch's LE and classic transports as a capability PDU.
std::string capabilities(OI_UINT8 opcode, OI_UINT32 leTput) {
    return pdu(opcode, le32(2) + "02" + entry(1, 1, leTput, 30, 18) + entry(2, 2, 1800, 4, 100));
}

class TsAir : public l2captest::TwoStackFixture {
  public:
    TsAir() { withLe = true; }
    void SetUp() override {
        (void)kRegistered;
        char dir[] = "/tmp/ts-air-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        setenv("ZELKO_ROOT", root_.c_str(), 1);
        restarts = 0;
        TwoStackFixture::SetUp();
        if (HasFatalFailure()) return;
        controller->setVersion(9, 9, CL_MAKER_COMPANY_IDENTIFIER, 1);
        peerController()->setVersion(9, 9, CL_MAKER_COMPANY_IDENTIFIER, 1);
        OI_StackLock();
        leowner::state() = leowner::OwnerState{};
        CL_ResetAll();
        TS_ResetAll();
        OI_Fatal_SetTerminator(countRestart);
        OI_SetBuildKindQuery([]() -> OI_BOOL { return FALSE; });
        OI_StackUnlock();
    }
    void TearDown() override {
        OI_StackLock();
        if (TS_IsInitialised()) TS_Deinit();
        CL_Shutdown();
        companion::reset();
        leowner::leaveOwner();
        CL_ResetAll();
        TS_ResetAll();
        OI_Fatal_SetTerminator(nullptr);
        OI_SetBuildKindQuery(nullptr);
        OI_StackUnlock();
        TwoStackFixture::TearDown();
        std::string cmd = "rm -rf '" + root_ + "'";
        (void)!system(cmd.c_str());
        unsetenv("ZELKO_ROOT");
    }
    OI_STATUS locked(const std::function<OI_STATUS()>& f) {
        OI_StackLock();
        OI_STATUS s = f();
        OI_StackUnlock();
        return s;
    }
    // CL and the switch on our side, CL on the peer's with either the switch or only its
    // service (a raw peer); the LE link up with us master or slave, paired.
    OI_HCI_CONNECTION* bringUp(bool weAreMaster, bool peerRunsTs, unsigned securityLevel = 0) {
        OI_StackLock();
        EXPECT_EQ(CL_Init(TRUE, weAreMaster ? FALSE : TRUE), OI_OK);
        EXPECT_EQ(TS_Init(TS_ALLOW_CLASSIC, companion::tsCallbacks()), OI_OK);
        EXPECT_EQ(leowner::becomeOwner(1, 16, 1, 1), OI_OK);
        {
            std::vector<std::string> out;
            std::istringstream in(std::to_string(securityLevel));
            companion::serve("seclevel", in, nullptr, out);
        }
        EXPECT_EQ(companion::registerService("com.test.echo", 2, 5, false), OI_OK);
        OI_StackUnlock();
        EXPECT_EQ(peer("owner 1 16 1 65"), kOk);
        EXPECT_EQ(peer(weAreMaster ? "clinit 1 1" : "clinit 1 0"), kOk);
        peer("seclevel " + std::to_string(securityLevel));
        if (peerRunsTs)
            EXPECT_EQ(peer("tsinit 1"), kOk);
        else
            EXPECT_EQ(peer("clreg " + kService + " 2 10 1"), kOk);
        EXPECT_EQ(peer("clreg com.test.echo 2 5 0"), kOk);
        peer("clecho com.test.echo on");
        OI_HCI_CONNECTION* link = nullptr;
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
        link = ourLeLink();
        if (securityLevel) {
            // Both sides hold one link key, so the classic link is authenticated and encrypted.
            const std::string key = "00112233445566778899aabbccddeeff";
            EXPECT_EQ(peer("linkkey " + key), kOk);
            std::vector<std::string> out;
            std::istringstream in(key);
            OI_StackLock();
            companion::serve("linkkey", in, link, out);
            OI_StackUnlock();
            EXPECT_EQ(out, kOk);
        }
        if (weAreMaster)
            EXPECT_EQ(locked([&] { return CL_PeerConnected(link); }), OI_OK);
        else
            EXPECT_EQ(peer("clconnect"), kOk);
        return link;
    }
    TS_PEER peerState() {
        OI_StackLock();
        const TS_PEER* p = TS_GetPeer(0);
        TS_PEER copy = p ? *p : TS_PEER{};
        OI_StackUnlock();
        return copy;
    }
    bool waitState(OI_UINT32 state, int ms = 20000) {
        return waitOursUntil([&] { return TS_GetPeer(0) && TS_GetPeer(0)->state == state; }, ms);
    }
    // Our own answers are traffic samples too, and a quick run of them looks to the algorithm
    // like a need for more than LE: the PDU tables start each row without samples.
    void quietAlgorithm() {
        OI_StackLock();
        if (TS_PEER* p = TS_GetPeer(0))
            p->weightedLength = p->weightedInterPacketGap = p->numOfEwmaSamples = 0;
        OI_StackUnlock();
    }
    // The next PDU our switch sent to the raw peer.
    std::string rawRx() {
        const std::string line = waitPeer("cldata ", 10000);
        if (line.empty()) return "";
        return line.substr(line.rfind(' ') + 1);
    }
    void rawSend(const std::string& hexPdu) {
        EXPECT_EQ(peer("clsend " + kService + " " + hexPdu), kOk) << hexPdu;
    }
    // A probe that always draws an answer from the master ([255][2][1][2]) or the slave
    // ([255][2][2][2]): the raw peer's receipts before it are complete.
    std::vector<std::string> rawUntilProbe(bool weAreMaster) {
        const std::string probe = weAreMaster ? "0100" : "0200";
        const std::string answer = weAreMaster ? "ff020102" : "ff020202";
        rawSend(probe);
        std::vector<std::string> got;
        for (int i = 0; i < 8; ++i) {
            const std::string r = rawRx();
            if (r.empty() || r == answer) break;
            got.push_back(r);
        }
        return got;
    }
    bool waitPeerState(const std::string& want, int ms = 20000) {
        for (int waited = 0; waited < ms; waited += 50) {
            const std::vector<std::string> s = peer("tsstate");
            if (!s.empty() && s[0].rfind(want, 0) == 0) return true;
            waitOursUntil([] { return false; }, 50);
        }
        return false;
    }
    OI_HCI_CONNECTION* pipeLink(const std::string& name) {
        OI_StackLock();
        OI_L2CAP_CHANNEL* ch = nullptr;
        OI_HCI_CONNECTION* l = nullptr;
        if (OI_ChanMan_GetChannel(companion::pipeOf(name), &ch) == OI_OK) l = ch->conn->link;
        OI_StackUnlock();
        return l;
    }
    bool waitOursCount(const std::string& prefix, size_t n, int ms = 20000) {
        return waitOursUntil([&] { return countOurs(prefix) >= n; }, ms);
    }
    // Our echo pipe's data comes back from the peer.
    bool echoes(const Bytes& data) {
        const size_t before = countOurs("cldata ");
        EXPECT_EQ(locked([&] { return companion::sendOn("com.test.echo", data); }), OI_OK);
        if (!waitOursUntil([&] { return countOurs("cldata ") > before; }, 20000)) return false;
        std::string last;
        for (const std::string& l : l2captest::recorder.events.snapshot())
            if (l.rfind("cldata ", 0) == 0) last = l;
        return last.size() >= 2 * data.size() && last.substr(last.size() - 2 * data.size()) == hex(data);
    }

    // Master over an encrypted LE link to a peer running the switch; a 200 pps requirement
    // upgrades both sides to classic. `link` is the LE link.
    void upgradeAsMaster(OI_HCI_CONNECTION** link) {
        *link = bringUp(true, true, 2);
        ASSERT_NE(*link, nullptr);
        ASSERT_TRUE(waitOurs("tsready 2", 20000));
        ASSERT_TRUE(waitOursCount("clopen ", 1));
        OI_StackLock();
        TSAlgorithm_SetRateRequirement(*link, 200, 0, 0);
        OI_StackUnlock();
        ASSERT_TRUE(waitOurs("tsup 2", 30000));
        ASSERT_FALSE(waitPeer("tsup 2", 30000).empty());
    }
    // The echoes of a burst of six 600-byte writes (0, 1, ... 5), all and in order.
    void expectBurstEchoed() {
        ASSERT_TRUE(waitOursCount("cldata ", kBurst));
        std::vector<std::string> got;
        for (const std::string& l : l2captest::recorder.events.snapshot())
            if (l.rfind("cldata ", 0) == 0) got.push_back(l.substr(l.rfind(' ') + 1));
        ASSERT_EQ(got.size(), kBurst);
        for (OI_BYTE i = 0; i < kBurst; ++i) EXPECT_EQ(got[i], hex(Bytes(600, i))) << "write " << int(i);
    }
    void sendBurst() {
        OI_StackLock();
        for (OI_BYTE i = 0; i < kBurst; ++i) EXPECT_EQ(companion::sendOn("com.test.echo", Bytes(600, i)), OI_OK);
        OI_StackUnlock();
    }
    static constexpr size_t kBurst = 6;

    // Our master side in IDLE against the raw peer, with the peer's LE and classic transports.
    OI_HCI_CONNECTION* idleAgainstRawSlave() {
        OI_HCI_CONNECTION* link = bringUp(true, false);
        EXPECT_FALSE(rawRx().empty());
        rawSend(capabilities(2, 500));
        EXPECT_TRUE(waitOurs("tsready 2"));
        return link;
    }

    std::string root_;
};

// The algorithm's monotonic clock, moved by the tests.
OI_UINT64 clockMs = 0;
void testClock(OI_TIME* now) {
    now->seconds = static_cast<OI_UINT32>(clockMs / 1000);
    now->mseconds = static_cast<OI_UINT16>(clockMs % 1000);
}

TEST_F(TsAir, MasterSendsItsVersionAndHandlesMalformedAndWrongRolePdus) {
    OI_HCI_CONNECTION* link = bringUp(true, false);
    ASSERT_NE(link, nullptr);
    // Once the pipe is open on the encrypted link: [1][13n + 5][2][LE][BT].
    const std::string version = rawRx();
    OI_StackLock();
    const OI_UINT32 leTput = TS_LocalTransport(0)->tput;
    OI_StackUnlock();
    EXPECT_EQ(version, capabilities(1, leTput));
    EXPECT_EQ(peerState().state, TS_STATE_VERSION);

    struct Case {
        const char* what;
        std::string in;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {"length byte disagrees with the write", "0205aabb", {}},
        {"caps shorter than 5 bytes", "0203000000", {"ff020203"}},
        {"caps list shorter than its count", pdu(2, le32(2) + "02" + entry(1, 1, 100, 30, 18)), {"ff020203"}},
        {"caps with an empty list", pdu(2, le32(2) + "00"), {"ff020203"}},
        {"upgrade request without transport", "1000", {"ff021003"}},
        {"upgrade sent to the master", "110101", {"ff021102"}},
        {"downgrade sent to the master", "2000", {"ff022002"}},
        {"short error", "ff0110", {}},
        {"short capability change", "0503010100", {}},
        {"unknown opcode", "7700", {}},
        {"fatal error without its code", "fe00", {}},
    };
    for (const Case& c : cases) {
        quietAlgorithm();
        rawSend(c.in);
        EXPECT_EQ(rawUntilProbe(true), c.out) << c.what;
    }
    // A capability PDU that did not parse leaves CAPS.
    EXPECT_EQ(peerState().state, TS_STATE_CAPS);
    EXPECT_EQ(restarts.load(), 0);

    // The slave's capabilities (an entry 20 bytes long skips its 8 extra bytes): IDLE.
    rawSend(pdu(2, le32(2) + "02" + entry(1, 1, 500, 30, 18) + "14" + entry(2, 2, 1800, 4, 100).substr(2) +
                       "0000000000000000"));
    ASSERT_TRUE(waitOurs("tsready 2"));
    TS_PEER p = peerState();
    EXPECT_EQ(p.state, TS_STATE_IDLE);
    ASSERT_EQ(p.nbCaps, 2u);
    OI_StackLock();
    const TS_TRANSPORT bt = TS_GetPeer(0)->caps[1];
    OI_StackUnlock();
    EXPECT_EQ(bt.tech, TS_TECH_BT);
    EXPECT_EQ(bt.tput, 1800u);
    EXPECT_EQ(bt.common, 1);
    EXPECT_EQ(bt.rssiThreshold, -84);
    EXPECT_EQ(p.currenTech, TS_TECH_LE);

    // Upgrade requests: an unknown transport is refused, the one in use changes nothing.
    rawSend("100109");
    EXPECT_EQ(rawUntilProbe(true), std::vector<std::string>{"ff021004"});
    rawSend("100101");
    EXPECT_TRUE(rawUntilProbe(true).empty());
    // A capability change is taken as it stands.
    rawSend(pdu(5, "0200" + le32(900) + le16(7)));
    EXPECT_TRUE(rawUntilProbe(true).empty());
    OI_StackLock();
    EXPECT_EQ(TS_GetPeer(0)->caps[1].usable, 0);
    EXPECT_EQ(TS_GetPeer(0)->caps[1].tput, 900u);
    OI_StackUnlock();

    // A fatal error restarts once; the next within ten minutes drops the LE link instead.
    rawSend("fe0104");
    EXPECT_TRUE(rawUntilProbe(true).empty());
    EXPECT_EQ(restarts.load(), 1);
    rawSend("fe0104");
    ASSERT_TRUE(waitOursUntil([] { return TS_PeerCount() == 0 && CL_PeerCount() == 0; }, 20000));
    EXPECT_EQ(restarts.load(), 1);
}

TEST_F(TsAir, SlaveAnswersVersionWithCapsAndRefusesMasterOnlyPdus) {
    OI_HCI_CONNECTION* link = bringUp(false, false);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(waitState(TS_STATE_ENCRYPTED));
    // The master's end of the pipe opens when our accept reaches it.
    ASSERT_FALSE(waitPeer("clopen " + kService, 20000).empty());
    OI_StackLock();
    const OI_UINT32 leTput = TS_LocalTransport(0)->tput;
    OI_StackUnlock();
    // A version of only 3 bytes is refused; the whole one is answered with our capabilities.
    rawSend("0103020000");
    EXPECT_EQ(rawRx(), "ff020101");
    rawSend(capabilities(1, 400));
    EXPECT_EQ(rawRx(), capabilities(2, leTput));
    ASSERT_TRUE(waitOurs("tsready 2"));
    EXPECT_EQ(peerState().state, TS_STATE_IDLE);

    struct Case {
        const char* what;
        std::string in;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {"upgrade request to the slave", "100102", {"ff021002"}},
        {"downgrade confirmation to the slave", "210100", {"ff022102"}},
        {"downgrade request to the slave", "2200", {"ff022202"}},
        {"upgrade without transport", "1100", {"120103"}},
        {"upgrade to the transport in use", "110101", {"120104"}},
        {"upgrade to a transport we do not know", "110109", {"120104"}},
        {"downgrade without an alternate link", "2000", {"210100"}},
    };
    for (const Case& c : cases) {
        quietAlgorithm();
        rawSend(c.in);
        EXPECT_EQ(rawUntilProbe(false), c.out) << c.what;
        EXPECT_EQ(peerState().state, TS_STATE_IDLE) << c.what;
    }
    // A second version after the exchange: the state is wrong, so no capabilities follow and the
    // peer is dropped.
    rawSend(capabilities(1, 400));
    EXPECT_EQ(rawRx(), "ff020101");
    EXPECT_TRUE(waitOursUntil([] { return TS_PeerCount() == 0; }));
    EXPECT_TRUE(waitOurs("tsdown 1"));
}

TEST_F(TsAir, TheSlaveKeepsItsPipesOnLeWhenTheUpgradedLinkIsNotEncrypted) {
    OI_HCI_CONNECTION* link = bringUp(false, false);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(waitState(TS_STATE_ENCRYPTED));
    ASSERT_FALSE(waitPeer("clopen " + kService, 20000).empty());
    rawSend(capabilities(1, 400));
    EXPECT_FALSE(rawRx().empty());
    ASSERT_TRUE(waitState(TS_STATE_IDLE));
    quietAlgorithm();
    // The master asks for classic and pages us, but never has the link encrypted.
    rawSend("110102");
    EXPECT_EQ(rawRx(), "120100");
    peer("connect 1");
    ASSERT_TRUE(waitState(TS_STATE_PENDING_ENCRYPTION));
    rawSend("130100");
    EXPECT_EQ(rawRx(), "140106");
    const TS_PEER p = peerState();
    EXPECT_EQ(p.state, TS_STATE_IDLE);
    EXPECT_EQ(p.currenTech, TS_TECH_LE);
    EXPECT_EQ(pipeLink("com.test.echo"), link);
    EXPECT_EQ(countOurs("tsup "), 0u);
}

TEST_F(TsAir, AMasterWhoseClassicLinkCannotBeEncryptedEndsTheUpgradeWithError6) {
    OI_HCI_CONNECTION* link = idleAgainstRawSlave();
    ASSERT_NE(link, nullptr);
    quietAlgorithm();
    EXPECT_EQ(locked([&] { return TS_RequestUpgrade(link, TS_TECH_BT); }), OI_OK);
    EXPECT_EQ(rawRx(), "110102");
    EXPECT_EQ(peerState().state, TS_STATE_UPGRADE_NEGOTIATION);
    // The slave agrees; our page comes up, and with no security asked it is never encrypted.
    rawSend("120100");
    EXPECT_EQ(rawRx(), "130106");
    const TS_PEER p = peerState();
    EXPECT_EQ(p.state, TS_STATE_UPGRADING);
    EXPECT_EQ(pipeLink("com.test.echo"), link);
    EXPECT_EQ(countOurs("tsup "), 0u);
}

TEST_F(TsAir, ARequirementUpgradesToClassicAndClearingItDowngrades) {
    OI_HCI_CONNECTION* link = bringUp(true, true, 2);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(waitOurs("tsready 2", 20000));
    ASSERT_FALSE(waitPeer("tsready 2", 20000).empty());
    ASSERT_TRUE(waitOursCount("clopen ", 1));
    EXPECT_EQ(peerState().state, TS_STATE_IDLE);

    // 200 packets a second ask for 5 ms: classic is paged, encrypted and takes the pipes. The
    // packet log records our commands meanwhile.
    OI_StackLock();
    EXPECT_TRUE(HciTrace_Init(nullptr));
    EXPECT_TRUE(HciTrace_StartLogging());
    TSAlgorithm_SetRateRequirement(link, 200, 0, 0);
    OI_StackUnlock();
    ASSERT_TRUE(waitOurs("tsup 2", 30000));
    ASSERT_FALSE(waitPeer("tsup 2", 30000).empty());
    TS_PEER p = peerState();
    EXPECT_EQ(p.state, TS_STATE_IDLE);
    EXPECT_EQ(p.currenTech, TS_TECH_BT);
    EXPECT_EQ(p.nbTransportHandles, 1);
    EXPECT_EQ(p.upgradeCount, 1u);
    OI_HCI_CONNECTION* acl = p.transportHandles[0].connection;
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(pipeLink("com.test.echo"), acl);
    EXPECT_EQ(peer("tsstate"), std::vector<std::string>{"ts peers 1 state 6 tech 2 update 1 links 1"});
    // The TS pipe itself stays on LE; data flows over classic.
    {
        stacktest::StackLockScope stackLock;
        EXPECT_TRUE(OI_HCI_IsAclConnection(acl));
        OI_L2CAP_CHANNEL* ts = nullptr;
        ASSERT_EQ(OI_ChanMan_GetChannel(p.pipeID, &ts), OI_OK);
        EXPECT_EQ(ts->conn->link, link);
        OI_UINT32 size = 0;
        EXPECT_EQ(TS_GetMaxWriteSize(link, &size), OI_OK);
        EXPECT_EQ(size, 2031u);
        // The real-time pipe's flush time-out reaches the controller in slots.
        EXPECT_EQ(TS_SetFlushTimeout(link, 200), OI_OK);
        EXPECT_EQ(TS_SetFlushTimeout(link, 1300), OI_STATUS_INVALID_PARAMETERS);
    }
    EXPECT_TRUE(echoes(Bytes(900, 0x33)));
    ASSERT_TRUE(waitOursUntil([&] { return controller->sentCommand(0x0C28).has_value(); }));
    const Bytes flush = *controller->sentCommand(0x0C28);
    ASSERT_EQ(flush.size(), 4u);
    EXPECT_EQ(flush[2] | (flush[3] << 8), 320);
    EXPECT_TRUE(controller->sentCommand(0x1405).has_value());
    // The same two commands in the packet log, as trlgdump reads it.
    char name[255] = {};
    OI_StackLock();
    EXPECT_TRUE(HciTrace_StopLogging(nullptr, name));
    HciTrace_Terminate();
    OI_StackUnlock();
    const trlg::ReadResult log = trlg::readFile(name);
    EXPECT_EQ(log.error, "");
    bool flushLogged = false, rssiLogged = false;
    for (const trlg::Record& r : log.records) {
        if (trlg::typeName(r.type) != "CMD" || r.payload.size() < 3) continue;
        const unsigned opcode = r.payload[0] | (r.payload[1] << 8);
        if (opcode == 0x0C28 && r.payload.size() == 7 && (r.payload[5] | (r.payload[6] << 8)) == 320)
            flushLogged = true;
        if (opcode == 0x1405) rssiLogged = true;
    }
    EXPECT_TRUE(flushLogged);
    EXPECT_TRUE(rssiLogged);

    // Cleared: LE meets the needs again and the pipes go back.
    OI_StackLock();
    TSAlgorithm_ClearRequirements();
    OI_StackUnlock();
    ASSERT_TRUE(waitOurs("tsdown 1", 30000));
    ASSERT_FALSE(waitPeer("tsdown 1", 30000).empty());
    p = peerState();
    EXPECT_EQ(p.state, TS_STATE_IDLE);
    EXPECT_EQ(p.currenTech, TS_TECH_LE);
    EXPECT_EQ(pipeLink("com.test.echo"), link);
    EXPECT_TRUE(echoes(Bytes{1, 2, 3}));

    // The slave asks: its requirement brings UPGRADE_REQ, its clearing DOWNGRADE_REQ.
    peer("tsreq 200 0 0");
    ASSERT_TRUE(waitOursCount("tsup 2", 2, 30000));
    EXPECT_EQ(peerState().currenTech, TS_TECH_BT);
    peer("tsclear");
    ASSERT_TRUE(waitOursCount("tsdown 1", 2, 30000));
    EXPECT_EQ(peerState().currenTech, TS_TECH_LE);
    EXPECT_TRUE(echoes(Bytes{4, 5}));

    // The LE link goes: both sides forget their peer.
    EXPECT_EQ(peer("ledisconnect"), kOk);
    ASSERT_TRUE(waitOursUntil([] { return TS_PeerCount() == 0; }, 20000));
    EXPECT_TRUE(waitPeerState("ts peers 0"));
}

TEST_F(TsAir, ClassicLossFallsBackToLe) {
    OI_HCI_CONNECTION* link = nullptr;
    ASSERT_NO_FATAL_FAILURE(upgradeAsMaster(&link));

    peer("drop");
    ASSERT_TRUE(waitOurs("tsdown 1", 30000));
    ASSERT_FALSE(waitPeer("tsdown 1", 30000).empty());
    const TS_PEER p = peerState();
    EXPECT_EQ(p.currenTech, TS_TECH_LE);
    EXPECT_EQ(p.nbTransportHandles, 0);
    EXPECT_EQ(pipeLink("com.test.echo"), link);
    EXPECT_TRUE(echoes(Bytes{9, 8, 7}));
}

TEST_F(TsAir, AQuietUpgradedLinkReturnsToLeAtTheIdleExpiryWithNothingLost) {
    OI_HCI_CONNECTION* link = nullptr;
    ASSERT_NO_FATAL_FAILURE(upgradeAsMaster(&link));
    // The requirement goes without telling the algorithm, and a burst is on its way: only the
    // idle timer's expiry brings the pipes back, after the burst drained.
    OI_StackLock();
    TS_GetPeer(0)->overridePacketRate = 0;
    OI_StackUnlock();
    sendBurst();
    ASSERT_TRUE(waitOurs("tsdown 1", 30000));
    ASSERT_FALSE(waitPeer("tsdown 1", 30000).empty());
    EXPECT_EQ(peerState().currenTech, TS_TECH_LE);
    EXPECT_EQ(pipeLink("com.test.echo"), link);
    expectBurstEchoed();
}

TEST_F(TsAir, ADowngradeWithPacketsHeldOnClassicStallsUntilTheyAreOutThenEndsOnLe) {
    OI_HCI_CONNECTION* link = nullptr;
    ASSERT_NO_FATAL_FAILURE(upgradeAsMaster(&link));
    OI_HCI_CONNECTION* acl = peerState().transportHandles[0].connection;
    ASSERT_NE(acl, nullptr);

    // Our controller holds back its Number Of Completed Packets events, so the burst written
    // on classic is still outstanding when the requirement is cleared: the downgrade waits for
    // the link to drain. The hold is long beside one pump of the stack, so the stall is seen
    // however loaded the machine is.
    zelko::testing::vcontroller::EventFault hold;
    hold.kind = zelko::testing::vcontroller::EventFault::Kind::Delay;
    hold.code = 0x13;
    hold.delayMs = 3000;
    hold.count = -1;
    controller->addEventFault(hold);
    sendBurst();
    ASSERT_TRUE(waitOursUntil([&] { return OI_HCI_GetNumOutstandingPackets(acl) > 0; }, 20000));
    OI_StackLock();
    TSAlgorithm_ClearRequirements();
    OI_StackUnlock();
    ASSERT_TRUE(waitState(TS_STATE_DOWNGRADE_STALL));
    OI_StackLock();
    EXPECT_GT(OI_HCI_GetNumOutstandingPackets(acl), 0);
    OI_StackUnlock();
    EXPECT_EQ(peerState().currenTech, TS_TECH_BT);
    controller->clearFaults();

    // The held completions come in: DOWNGRADE goes out and the pipes return to LE.
    ASSERT_TRUE(waitOurs("tsdown 1", 30000));
    ASSERT_FALSE(waitPeer("tsdown 1", 30000).empty());
    ASSERT_TRUE(waitState(TS_STATE_IDLE));
    EXPECT_EQ(peerState().currenTech, TS_TECH_LE);
    EXPECT_EQ(pipeLink("com.test.echo"), link);
    // The classic link is released once the pipes are off it.
    EXPECT_TRUE(waitOursUntil([] { return TS_GetPeer(0) && TS_GetPeer(0)->nbTransportHandles == 0; }, 20000));
    expectBurstEchoed();
    EXPECT_TRUE(echoes(Bytes{7, 7, 7}));
}

TEST_F(TsAir, SelectionFollowsRequirementsRssiPressureAndTheRemoteRequest) {
    ASSERT_NE(idleAgainstRawSlave(), nullptr);
    struct Case {
        const char* what;
        OI_UINT32 packetRate;
        OI_INT32 rssi;
        OI_UINT32 chipFull;
        OI_UINT32 remoteReq;
        OI_UINT8 forceClassic;
        OI_UINT32 index, reason;
    };
    const std::vector<Case> cases = {
        {"no requirement: LE meets it", 0, -30, 0, 1, 0, 0, 0x03},
        {"200 packets a second need 5 ms: classic", 200, -30, 0, 1, 0, 1, 0x03},
        {"classic at its RSSI threshold is usable", 200, -84, 0, 1, 0, 1, 0x03},
        {"classic below its threshold: nothing meets, LE stays", 200, -85, 0, 1, 0, 0, 0x10},
        {"controller pressure moves up a transport", 0, -30, 5, 1, 0, 1, 0x07},
        {"the slave's wish raises LE to classic", 0, -30, 0, 2, 0, 1, 0x20},
        {"force-classic wins over everything", 200, -85, 0, 1, 1, 1, 0xFF},
    };
    OI_StackLock();
    TS_PEER* p = TS_GetPeer(0);
    for (const Case& c : cases) {
        p->overridePacketRate = c.packetRate;
        p->leRSSI = c.rssi;
        p->chipFull = c.chipFull;
        p->remoteReq = c.remoteReq;
        p->forceClassic = c.forceClassic;
        const OI_UINT32 in = 0;
        const OI_UINT32 latency = c.packetRate ? 1000 / c.packetRate : 50000;
        OI_UINT32 reason = 0xFF;
        EXPECT_EQ(TSAlgorithm_SelectTransport(0, in, latency, latency, 0, &reason), c.index) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
    }
    p->leRSSI = -84;
    EXPECT_FALSE(TSAlgorithm_RssiAboveThreshold(0, 1));
    EXPECT_TRUE(TSAlgorithm_TransportUsable(0, 1));
    p->leRSSI = -83;
    EXPECT_TRUE(TSAlgorithm_RssiAboveThreshold(0, 1));
    OI_StackUnlock();
}

TEST_F(TsAir, TrafficDecidesOnlyAfterFourConfirmingSamplesAndNotRightAfterAnUpgrade) {
    ASSERT_NE(idleAgainstRawSlave(), nullptr);
    OI_StackLock();
    clockMs = 1000000;
    TSAlgorithm_SetClock(testClock);
    TS_PEER* p = TS_GetPeer(0);
    // 300-byte writes every 8 ms at 100 packets a second: 300 x (1000 / 8) / 1000 = 37 bytes a
    // millisecond measured, a latency limit of 8 ms that only classic meets.
    p->overridePacketRate = 100;
    // The exchange's own PDUs were samples too: start from none.
    p->weightedLength = p->weightedInterPacketGap = p->numOfEwmaSamples = 0;
    p->lastSwitchTime = OI_TIME{static_cast<OI_UINT32>((clockMs - 3000) / 1000), 0};
    auto sample = [&] {
        clockMs += 8;
        TSAlgorithm_Input(TS_INPUT_QUEUED, 300, 0);
    };
    for (int i = 0; i < 12; ++i) sample();
    EXPECT_EQ(p->numOfEwmaSamples, 12u);
    EXPECT_EQ(p->weightedInterPacketGap, 8u);
    EXPECT_EQ(p->weightedLength, 300u);
    // Within 5 s of the last upgrade every change is held.
    EXPECT_EQ(p->transportSelectReason, 0u);
    EXPECT_EQ(p->samplingConfirmCount, 0);
    EXPECT_EQ(p->calculatedTransportIndex, 1u);  // what the selection found, held back
    clockMs += 3000;
    for (int i = 0; i < 3; ++i) {
        sample();
        EXPECT_EQ(p->samplingConfirmCount, i + 1);
        EXPECT_EQ(p->actionToBeConfirm, 1u);
        EXPECT_EQ(p->transportSelectReason, 0u) << "decided after " << i + 1 << " samples";
    }
    sample();
    EXPECT_EQ(p->calculatedTransportIndex, 1u);
    EXPECT_EQ(p->transportSelectReason, 0x03u);
    EXPECT_EQ(p->samplingConfirmCount, 0);
    EXPECT_EQ(p->actionToBeConfirm, 0u);
    TSAlgorithm_SetClock(nullptr);
    OI_StackUnlock();
    // The decision runs: the master asks the raw slave for the upgrade.
    EXPECT_EQ(rawRx(),
              "11010"
              "2");
}

TEST_F(TsAir, LinkOperationsWriteSizesFlushTimeoutsSwitchResultsAndTheCriticalTimer) {
    OI_HCI_CONNECTION* link = idleAgainstRawSlave();
    ASSERT_NE(link, nullptr);
    OI_StackLock();
    // The largest write on LE: D x min(max(B / D, 1), 15) - 6, with D 27 while the length is unknown.
    struct Size {
        OI_UINT16 octets;
        OI_UINT32 perEvent, size;
    };
    const OI_UINT16 octets = link->le.txOctets;
    const OI_UINT32 perEvent = link->le.bytesPerInterval;
    for (const Size& c : {Size{251, 1000, 747}, Size{27, 600, 399}, Size{251, 100, 245}, Size{0, 100, 75}}) {
        link->le.txOctets = c.octets;
        link->le.bytesPerInterval = c.perEvent;
        OI_UINT32 size = 0;
        EXPECT_EQ(TS_GetMaxWriteSize(link, &size), OI_OK);
        EXPECT_EQ(size, c.size) << c.octets << " octets, " << c.perEvent << " bytes per event";
    }
    link->le.txOctets = octets;
    link->le.bytesPerInterval = perEvent;
    OI_UINT32 size = 0;
    EXPECT_EQ(TS_GetMaxWriteSize(nullptr, &size), OI_HCI_NO_SUCH_CONNECTION);

    // Flush time-outs need the pipes on classic and flushing allowed.
    EXPECT_EQ(TS_SetFlushTimeout(link, 200), BT_TS_FLUSH_NOT_SUPPORTED_ON_LE);
    TS_SetFlushDisabled(TRUE);
    EXPECT_EQ(TS_SetFlushTimeout(link, 200), OI_STATUS_INVALID_PARAMETERS);
    TS_SetFlushDisabled(FALSE);
    EXPECT_EQ(TS_SetFlushTimeout(nullptr, 200), OI_STATUS_INVALID_PARAMETERS);

    // Controller switch results: three failures are counted, a success clears them, the fourth
    // in a row restarts.
    const OI_UINT16 lm = link->lmHandle;
    for (int i = 0; i < 3; ++i) TS_HandleSwitchResult(lm, 1);
    EXPECT_EQ(TS_GetPeer(0)->contiguousFailures, 3);
    TS_HandleSwitchResult(lm, 0);
    EXPECT_EQ(TS_GetPeer(0)->contiguousFailures, 0);
    for (int i = 0; i < 4; ++i) TS_HandleSwitchResult(lm, 1);
    EXPECT_EQ(restarts.load(), 1);

    // A critical time-out names the state it ended and drops the LE link.
    TS_SetPeerState(TS_GetPeer(0)->pipeID, TS_STATE_UPGRADING);
    EXPECT_EQ(TS_StartCriticalTimer(TS_GetPeer(0)->pipeID, 15000), OI_OK);
    EXPECT_NE(TS_GetPeer(0)->messageTimer, 0u);
    OI_UINT16 pipe = TS_GetPeer(0)->pipeID;
    OI_DISPATCH_ARG arg = {sizeof pipe, &pipe};
    TS_CriticalTimeout(&arg);
    EXPECT_EQ(TS_GetPeer(0)->messageTimer, 0u);
    OI_StackUnlock();
    EXPECT_TRUE(waitOurs("tserror 79 1001 5001"));
    ASSERT_TRUE(waitOursUntil([] { return TS_PeerCount() == 0; }, 20000));
    // The peer went while we were paging it: the page is cancelled.
    ASSERT_TRUE(waitOursUntil([&] { return controller->sentCommand(0x0408).has_value(); }));
    const std::optional<Bytes> cancel = controller->sentCommand(0x0408);
    ASSERT_TRUE(cancel.has_value());
    // The public address of the LE peer, least significant byte first on the wire.
    EXPECT_EQ(*cancel, Bytes(std::rbegin(peerAddr.addr), std::rend(peerAddr.addr)));
}

}  // namespace
