// Malformed data frames from a peer's stack over the virtual air. Frames L2CAP cannot use
// (unknown or null CID, oversize, bad FCS, too short) are dropped and nothing closes; an
// enhanced-retransmission frame that breaks the protocol closes its own channel, and the link
// and the other channels stay.

#include <gtest/gtest.h>

#include <functional>

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/flow.h"
#include "stack/l2cap/l2cap_fcs.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace l2captest {
namespace {

constexpr OI_UINT16 kPsm = 0x1005;
constexpr OI_UINT16 kMtu = 2048;

// What a frame is built against: our CID on the channel, whether it carries an FCS, our MPS.
struct Target {
    OI_UINT16 cid;
    bool fcs;
    OI_UINT16 mps;
};

// A PDU with a basic header for `cid` around `body`, the FCS appended when asked (`badFcs`
// spoils it).
Bytes pdu(OI_UINT16 cid, const Bytes& body, bool fcs, bool badFcs = false) {
    Bytes p(4);
    L2CAP_WriteBasicHeader(p.data(), (OI_UINT16)(body.size() + (fcs ? 2 : 0)), cid);
    p.insert(p.end(), body.begin(), body.end());
    if (fcs) {
        OI_UINT16 check = 0;
        OI_FCS_Update(p.data(), p.size(), &check);
        if (badFcs) check ^= 0x0100;
        p.push_back((OI_BYTE)(check & 0xFF));
        p.push_back((OI_BYTE)(check >> 8));
    }
    return p;
}

Bytes control(OI_UINT16 c) {
    return {(OI_BYTE)(c & 0xFF), (OI_BYTE)(c >> 8)};
}

Bytes iFrame(OI_UINT8 txSeq, OI_UINT8 reqSeq, OI_UINT8 sar, const Bytes& payload, int sduLength = -1) {
    Bytes b = control(L2CAP_EncodeIFrameControl(txSeq, reqSeq, sar, FALSE));
    if (sduLength >= 0) {
        b.push_back((OI_BYTE)(sduLength & 0xFF));
        b.push_back((OI_BYTE)(sduLength >> 8));
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

class MalformedAirTest : public TwoStackFixture {
  protected:
    void SetUp() override {
        TwoStackFixture::SetUp();
        recorder.answers.push_back({kPsm, "accept"});
        recorder.acceptMtu = kMtu;
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_L2CAP_RegisterPsm(kPsm, onConnectInd), OI_OK);
        }
    }
    // A channel the peer opened to us in `mode` (0 basic, 3 enhanced retransmission).
    bool open(OI_UINT8 mode, OI_UINT16* ours, OI_UINT16* theirs, Target* target) {
        recorder.acceptMode = mode;
        if (!openFromPeer(kPsm, ours, theirs, std::to_string(kMtu) + " " + std::to_string(mode))) return false;
        OI_StackLock();
        OI_L2CAP_CHANNEL* c = nullptr;
        const bool ok = OI_SUCCESS(OI_ChanMan_GetChannel(*ours, &c)) && c->conn && c->conn->mode == mode;
        if (ok) {
            *target = {*ours, c->conn->fcs != 0,
                       (OI_UINT16)(c->conn->rxParams.mps ? c->conn->rxParams.mps : BT_L2CAP_Flow_DefaultMps())};
        }
        OI_StackUnlock();
        return ok;
    }
    bool stillOpen(OI_UINT16 cid) {
        OI_StackLock();
        OI_L2CAP_CHANNEL* c = nullptr;
        const bool open = OI_SUCCESS(OI_ChanMan_GetChannel(cid, &c)) && c->conn && c->conn->state == L2CAP_STATE_OPEN;
        OI_StackUnlock();
        return open;
    }
    void sendRaw(const Bytes& p) { ASSERT_EQ(peer("raw " + hex(p)), (std::vector<std::string>{"status 0"})); }
    // The peer's SDU on `theirs` reaches us on `ours`.
    void expectCarries(OI_UINT16 ours, OI_UINT16 theirs, const std::string& data) {
        ASSERT_EQ(peer("write " + std::to_string(theirs) + " " + data), (std::vector<std::string>{"status 0"}));
        EXPECT_TRUE(waitOurs("data " + std::to_string(ours) + " " + data)) << ours;
    }
};

TEST_F(MalformedAirTest, UnusableFramesAreDroppedAndNothingCloses) {
    OI_UINT16 basicOurs = 0, basicTheirs = 0, ertmOurs = 0, ertmTheirs = 0;
    Target basic{}, ertm{};
    ASSERT_TRUE(open(0, &basicOurs, &basicTheirs, &basic));
    ASSERT_TRUE(open(3, &ertmOurs, &ertmTheirs, &ertm));
    ASSERT_TRUE(ertm.fcs) << "enhanced retransmission frames carry an FCS unless both sides ask for none";

    struct Case {
        const char* name;
        std::function<Bytes()> frame;
    };
    const Case cases[] = {
        {"unknown dynamic CID", [] { return pdu(0x7F00, {1, 2, 3}, false); }},
        {"null CID", [] { return pdu(0x0000, {1, 2, 3}, false); }},
        {"unassigned fixed CID", [] { return pdu(0x0039, {1, 2, 3}, false); }},
        {"basic SDU one byte above our MTU", [&] { return pdu(basic.cid, Bytes(kMtu + 1, 0x55), false); }},
        {"empty basic PDU header only", [&] { return pdu(basic.cid, {}, false); }},
        {"I-frame with a bad FCS",
         [&] { return pdu(ertm.cid, iFrame(0, 0, L2CAP_SAR_UNSEGMENTED, {9, 9}), true, true); }},
        {"one byte where a control field belongs", [&] { return pdu(ertm.cid, {0x00}, true); }},
        {"PDU shorter than its FCS", [&] { return pdu(ertm.cid, {}, false); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        sendRaw(k.frame());
        // Give the frame time to arrive and be judged.
        waitOurs("ind ", 300);
        EXPECT_EQ(countOurs("ind "), 0u);
        EXPECT_TRUE(stillOpen(basicOurs));
        EXPECT_TRUE(stillOpen(ertmOurs));
        ASSERT_NE(ourLink(), nullptr);
    }
    // Both channels still carry data afterwards, in their own modes.
    expectCarries(basicOurs, basicTheirs, "0a0b0c");
    expectCarries(ertmOurs, ertmTheirs, "0d0e0f");
    EXPECT_EQ(countPeer("ind "), 0u);
}

TEST_F(MalformedAirTest, ProtocolViolationsCloseOnlyTheirChannel) {
    OI_UINT16 keepOurs = 0, keepTheirs = 0;
    Target keep{};
    ASSERT_TRUE(open(3, &keepOurs, &keepTheirs, &keep));

    struct Case {
        const char* name;
        std::function<Bytes(const Target&)> frame;
    };
    const Case cases[] = {
        {"I-frame acknowledging frames never sent",
         [](const Target& t) { return pdu(t.cid, iFrame(0, 40, L2CAP_SAR_UNSEGMENTED, {1}), t.fcs); }},
        {"SREJ of a frame never sent",
         [](const Target& t) {
             return pdu(t.cid, control(L2CAP_EncodeSFrameControl(L2CAP_SFRAME_SREJ, 5, FALSE, FALSE)), t.fcs);
         }},
        {"I-frame payload above our MPS",
         [](const Target& t) {
             return pdu(t.cid, iFrame(0, 0, L2CAP_SAR_UNSEGMENTED, Bytes(t.mps + 1u, 0x33)), t.fcs);
         }},
        {"start frame announcing an SDU above our MTU",
         [](const Target& t) { return pdu(t.cid, iFrame(0, 0, L2CAP_SAR_START, {1, 2, 3}, kMtu + 1), t.fcs); }},
        {"start frame while an SDU is open",
         [](const Target& t) {
             Bytes first = pdu(t.cid, iFrame(0, 0, L2CAP_SAR_START, {1, 2}, 10), t.fcs);
             Bytes second = pdu(t.cid, iFrame(1, 0, L2CAP_SAR_START, {3, 4}, 10), t.fcs);
             first.insert(first.end(), second.begin(), second.end());
             return first;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        OI_UINT16 ours = 0, theirs = 0;
        Target t{};
        ASSERT_TRUE(open(3, &ours, &theirs, &t));
        recorder.clear();
        const Bytes frames = k.frame(t);
        // Several PDUs in one case go as separate raw sends, so each is its own ACL packet.
        for (size_t at = 0; at < frames.size();) {
            const size_t len = 4u + L2CAP_GetLE16(frames.data() + at);
            sendRaw(Bytes(frames.begin() + (long)at, frames.begin() + (long)(at + len)));
            at += len;
        }
        EXPECT_TRUE(waitOurs("ind " + std::to_string(ours)));
        EXPECT_FALSE(waitPeer("ind " + std::to_string(theirs)).empty());
        EXPECT_EQ(countOurs("ind "), 1u);
        ASSERT_NE(ourLink(), nullptr);
        EXPECT_TRUE(stillOpen(keepOurs));
    }
    expectCarries(keepOurs, keepTheirs, "0a0b0c");
}

}  // namespace
}  // namespace l2captest
