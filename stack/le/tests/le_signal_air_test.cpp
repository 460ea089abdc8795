// The LE signalling channel between two complete stacks over the virtual air: LE credit-based
// channels opened from either side carry SDUs both ways well beyond their initial credits and
// close from either side and with the link; a slave's parameter requests as our policy takes
// them (both directions); and what our receive side makes of malformed or unexpected PDUs.
// Peer verbs: "lesigtap" (the peer records each LE signalling PDU it receives as "lesig HEX"),
// "lesig HEX" (one raw PDU to us on CID 5), "lelisten PSM" (the peer accepts LE channels on
// that LE_PSM), "lechan PSM" (the peer opens one to us -> "cid N status S"), "leclose CID".

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/le_flow.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_signal.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::Bytes;
using l2captest::field;
using l2captest::hex;
using l2captest::recorder;

constexpr OI_UINT16 kLePsm = 0x0085;
// Small credits and frames, so that every SDU needs several K-frames and the credits run out
// after the first SDU or two.
LE_L2CAP_CONNECT_PARAMS channelParams() {
    LE_L2CAP_CONNECT_PARAMS p{};
    p.mtu = 200;
    p.mps = 50;
    p.initialCredits = 3;
    p.creditBatch = 2;
    return p;
}

OI_HCI_CONNECTION* leLinkTo(const BD_ADDR& addr) {
    const std::vector<OI_UINT8> a = l2captest::leAddressOf(addr);
    return OI_HCI_LeConnectionFromAddr(a.data());
}

OI_STATUS writeSignal(OI_HCI_CONNECTION* le, const Bytes& pdu) {
    if (!le) return OI_STATUS_NOT_CONNECTED;
    OI_MBUF* mbuf = OI_MBUF_Wrap(pdu.data(), static_cast<OI_UINT16>(pdu.size()), MBUF_COPY);
    OI_STATUS s = OI_L2CAP_WriteMBUF(nullptr, LE_SIGNAL_CID, le, mbuf, FALSE);
    OI_MBUF_Free(mbuf);
    return s == OI_STATUS_SEND_COMPLETE ? OI_OK : s;
}

// Either side's acceptance of an LE channel indication, with the recorder's callbacks.
void acceptLe(OI_UINT16, const OI_UINT8*, OI_UINT16 cid) {
    const LE_L2CAP_CONNECT_PARAMS p = channelParams();
    recorder.events.push_back("leind " + std::to_string(cid) + " status " +
                              std::to_string(LE_L2CAP_Accept(l2captest::onConnectCfm, l2captest::onDisconnectInd,
                                                             l2captest::onRecvData, cid, &p, 1)));
}

OI_STATUS openLe(OI_HCI_CONNECTION* le, OI_UINT16* cid) {
    const LE_L2CAP_CONNECT_PARAMS p = channelParams();
    return LE_L2CAP_Connect(l2captest::onConnectCfm, l2captest::onDisconnectInd, l2captest::onRecvData, kLePsm, le,
                            &p, cid);
}

// ---- The peer --------------------------------------------------------------------------------

void peerTap(OI_HCI_CONNECTION* link, const OI_BYTE* data, OI_UINT16 length) {
    recorder.events.push_back("lesig " + hex(data, length));
    LE_SIGNALMAN_Receive(link, data, length);
}

bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR& target, std::vector<std::string>& out) {
    if (verb == "lesigtap") {
        OI_L2CAP_CHANNEL* channel = nullptr;
        OI_STATUS s = OI_ChanMan_GetChannel(LE_SIGNAL_CID, &channel);
        if (s == OI_OK) channel->fixed->recvCb = peerTap;
        out.push_back("status " + std::to_string(s));
    } else if (verb == "lesig") {
        std::string word;
        in >> word;
        out.push_back("status " + std::to_string(writeSignal(leLinkTo(target), l2captest::unhex(word))));
    } else if (verb == "lelisten") {
        unsigned psm = 0;
        in >> psm;
        out.push_back("status " + std::to_string(OI_L2CAP_RegisterLePsm(static_cast<OI_UINT16>(psm), acceptLe)));
    } else if (verb == "lechan") {
        OI_UINT16 cid = 0;
        OI_STATUS s = openLe(leLinkTo(target), &cid);
        out.push_back("cid " + std::to_string(cid) + " status " + std::to_string(s));
    } else if (verb == "leclose") {
        unsigned cid = 0;
        in >> cid;
        out.push_back("status " + std::to_string(OI_L2CAP_DisconnectLeChannel(static_cast<OI_UINT16>(cid))));
    } else {
        return false;
    }
    return true;
}

const l2captest::PeerVerbs kVerbs = {nullptr, peerServe};
const bool kRegistered = l2captest::addPeerVerbs(&kVerbs);

// ---- Our side --------------------------------------------------------------------------------

class LeSignalAir : public l2captest::TwoStackFixture {
  public:
    LeSignalAir() { withLe = true; }

    OI_STATUS locked(const std::function<OI_STATUS()>& f) {
        OI_StackLock();
        OI_STATUS s = f();
        OI_StackUnlock();
        return s;
    }
    // An LE link with us as master (0) or slave (1), ready on both sides, with the peer's tap.
    OI_HCI_CONNECTION* linkAs(OI_UINT8 role) {
        EXPECT_TRUE(kRegistered);
        EXPECT_EQ(peer("lesigtap"), std::vector<std::string>{"status 0"});
        if (role == 0) {
            EXPECT_EQ(peer("adv on"), std::vector<std::string>{"status 0"});
            const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
            EXPECT_EQ(locked([&] { return LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 30, 0, 12); }), OI_OK);
        } else {
            EXPECT_EQ(locked([] { return l2captest::advertiseRaw(true); }), OI_OK);
            EXPECT_EQ(peer("leconnect"), std::vector<std::string>{"status 0"});
        }
        EXPECT_TRUE(waitOurs("leready ", 10000)) << "our link did not become ready";
        EXPECT_NE(waitPeer("leready ", 10000), "");
        return ourLeLink();
    }
    // One raw PDU from the peer to us. The channel's transmit queue is short (6 packets): a
    // burst waits for room (the queue drains as the controller takes the packets).
    bool peerSends(const std::string& pdu) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const std::vector<std::string> r = peer("lesig " + pdu);
            if (r == std::vector<std::string>{"status 0"}) return true;
            if (r != std::vector<std::string>{"status " + std::to_string(OI_STATUS_WRITE_IN_PROGRESS)} ||
                std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the peer could not send " << pdu << ": " << (r.empty() ? "" : r[0]);
                return false;
            }
            waitOursUntil([] { return false; }, 5);
        }
    }
    // The LE signalling PDUs the peer received since the last ask, up to and including the
    // first that starts with `last` (waited for).
    std::vector<std::string> peerSignalsUntil(const std::string& last) {
        std::vector<std::string> seen;
        const std::string line = waitPeer("lesig " + last, 10000);
        EXPECT_NE(line, "") << "the peer never received " << last;
        for (; signalCursor_ < peerLog.size(); ++signalCursor_) {
            const std::string& l = peerLog[signalCursor_];
            if (l.rfind("lesig ", 0) != 0) continue;
            seen.push_back(l.substr(6));
            if (l == line) {
                ++signalCursor_;
                break;
            }
        }
        return seen;
    }
    // Opens a channel from us (or from the peer) and returns both CIDs.
    bool open(bool fromPeer, OI_UINT16* ours, OI_UINT16* theirs) {
        const size_t before = countOurs("cfm ");
        std::string peerCfm;
        if (fromPeer) {
            const std::vector<std::string> r = peer("lechan");
            if (r.size() != 1 || field(r[0], 3) != 0) return false;
            *theirs = static_cast<OI_UINT16>(field(r[0], 1));
            peerCfm = waitPeer("cfm " + std::to_string(*theirs) + " ", 10000);
        } else {
            OI_UINT16 cid = 0;
            OI_HCI_CONNECTION* le = ourLeLink();  // takes the stack lock itself
            if (locked([&] { return openLe(le, &cid); }) != OI_OK) return false;
            *ours = cid;
            peerCfm = waitPeer("cfm ", 10000);
            if (!peerCfm.empty()) *theirs = static_cast<OI_UINT16>(field(peerCfm, 1));
        }
        if (peerCfm.empty() || field(peerCfm, 4) != 0) return false;
        if (!waitOursUntil([&] { return countOurs("cfm ") > before; }, 10000)) return false;
        for (const std::string& l : recorder.events.snapshot())
            if (l.rfind("cfm ", 0) == 0) {
                if (field(l, 4) != 0) return false;
                *ours = static_cast<OI_UINT16>(field(l, 1));
            }
        return true;
    }
    // SDUs of `length` bytes, each its own pattern, one after the other (each waits for its
    // write to complete, as the buffer is the caller's until then).
    static Bytes sdu(int n, size_t length) {
        Bytes b(length);
        for (size_t i = 0; i < length; ++i) b[i] = static_cast<OI_BYTE>(n * 31 + i);
        return b;
    }
    void sendOurs(OI_UINT16 cid, int count, size_t length) {
        static Bytes buffer;
        for (int n = 0; n < count; ++n) {
            buffer = sdu(n, length);
            const size_t sent = countOurs("sent ");
            ASSERT_EQ(locked([&] {
                          return OI_L2CAP_Write(l2captest::onWriteCfm, cid, nullptr, buffer.data(),
                                                static_cast<OI_UINT16>(buffer.size()));
                      }),
                      OI_OK)
                << "SDU " << n;
            ASSERT_TRUE(waitOursUntil([&] { return countOurs("sent ") > sent; }, 10000)) << "SDU " << n;
        }
    }
    void sendTheirs(OI_UINT16 cid, int count, size_t length) {
        for (int n = 0; n < count; ++n) {
            ASSERT_EQ(peer("write " + std::to_string(cid) + " " + hex(sdu(n, length))),
                      std::vector<std::string>{"status 0"})
                << "SDU " << n;
            ASSERT_NE(waitPeer("sent " + std::to_string(cid) + " ", 10000), "") << "SDU " << n;
        }
    }
    std::vector<std::string> dataLines(const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.rfind("data ", 0) == 0) out.push_back(l);
        return out;
    }
    std::vector<std::string> expectedData(OI_UINT16 cid, int count, size_t length) {
        std::vector<std::string> out;
        for (int n = 0; n < count; ++n) out.push_back("data " + std::to_string(cid) + " " + hex(sdu(n, length)));
        return out;
    }

  private:
    size_t signalCursor_ = 0;
};

// Opened from either side, closed from either side: ten SDUs of 150 bytes each way (four
// K-frames each against three initial credits) all arrive whole and in order.
TEST_F(LeSignalAir, ChannelsFromEitherSideCarrySdusBeyondTheirCreditsAndCloseFromEitherSide) {
    OI_HCI_CONNECTION* link = linkAs(0);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(locked([] { return OI_L2CAP_RegisterLePsm(kLePsm, acceptLe); }), OI_OK);
    ASSERT_EQ(peer("lelisten " + std::to_string(kLePsm)), std::vector<std::string>{"status 0"});
    for (const bool fromPeer : {false, true}) {
        SCOPED_TRACE(fromPeer ? "opened by the peer" : "opened by us");
        recorder.clear();
        peerEvents();
        const size_t peerStart = peerLog.size();
        OI_UINT16 ours = 0, theirs = 0;
        ASSERT_TRUE(open(fromPeer, &ours, &theirs));
        constexpr int kCount = 10;
        constexpr size_t kLength = 150;
        sendOurs(ours, kCount, kLength);
        sendTheirs(theirs, kCount, kLength);
        ASSERT_TRUE(waitOursUntil([&] { return dataLines(recorder.events.snapshot()).size() >= kCount; }, 10000));
        EXPECT_EQ(dataLines(recorder.events.snapshot()), expectedData(ours, kCount, kLength));
        peerEvents();
        std::vector<std::string> theirData;
        for (size_t i = peerStart; i < peerLog.size(); ++i)
            if (peerLog[i].rfind("data " + std::to_string(theirs) + " ", 0) == 0) theirData.push_back(peerLog[i]);
        EXPECT_EQ(theirData, expectedData(theirs, kCount, kLength));

        // The opener's side closes in the first round, the other side in the second.
        if (fromPeer)
            ASSERT_EQ(locked([&] { return OI_L2CAP_DisconnectLeChannel(ours); }), OI_OK);
        else
            ASSERT_EQ(peer("leclose " + std::to_string(theirs)), std::vector<std::string>{"status 0"});
        ASSERT_TRUE(waitOurs("ind " + std::to_string(ours) + " ", 10000));
        EXPECT_NE(waitPeer("ind " + std::to_string(theirs) + " ", 10000), "");
        OI_L2CAP_CHANNEL* gone = nullptr;
        EXPECT_NE(locked([&] { return OI_ChanMan_GetChannel(ours, &gone); }), OI_OK);
    }
    EXPECT_NE(ourLeLink(), nullptr) << "closing channels leaves the link up";
}

// The link going down ends the channels on it on both sides, each told once.
TEST_F(LeSignalAir, LinkLossEndsTheOpenChannels) {
    ASSERT_NE(linkAs(1), nullptr);
    ASSERT_EQ(locked([] { return OI_L2CAP_RegisterLePsm(kLePsm, acceptLe); }), OI_OK);
    ASSERT_EQ(peer("lelisten " + std::to_string(kLePsm)), std::vector<std::string>{"status 0"});
    OI_UINT16 a = 0, peerA = 0, b = 0, peerB = 0;
    ASSERT_TRUE(open(false, &a, &peerA));
    ASSERT_TRUE(open(true, &b, &peerB));
    ASSERT_NE(a, b);
    EXPECT_EQ(peer("ledisconnect"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(waitOursUntil([&] { return countOurs("ind ") >= 2; }, 10000));
    ASSERT_TRUE(waitOurs("ledisc ", 10000));
    EXPECT_EQ(countOurs("ind " + std::to_string(a) + " "), 1u);
    EXPECT_EQ(countOurs("ind " + std::to_string(b) + " "), 1u);
    EXPECT_NE(waitPeer("ledisc ", 10000), "");
    peerEvents();
    EXPECT_EQ(countPeer("ind " + std::to_string(peerA) + " "), 1u);
    EXPECT_EQ(countPeer("ind " + std::to_string(peerB) + " "), 1u);
    EXPECT_EQ(ourLeLink(), nullptr);
}

std::string paramRequest(OI_UINT8 id, OI_UINT16 minI, OI_UINT16 maxI, OI_UINT16 latency, OI_UINT16 timeout) {
    const Bytes b = {0x12,
                     id,
                     8,
                     0,
                     static_cast<OI_BYTE>(minI),
                     static_cast<OI_BYTE>(minI >> 8),
                     static_cast<OI_BYTE>(maxI),
                     static_cast<OI_BYTE>(maxI >> 8),
                     static_cast<OI_BYTE>(latency),
                     static_cast<OI_BYTE>(latency >> 8),
                     static_cast<OI_BYTE>(timeout),
                     static_cast<OI_BYTE>(timeout >> 8)};
    return hex(b);
}

std::string paramResponse(OI_UINT8 id, OI_UINT8 result) {
    return hex(Bytes{0x13, id, 2, 0, result, 0});
}

// A slave's requests as we, the master, answer them with nobody above us deciding: the policy
// table, each answer with the request's identifier; an accepted one is applied to the link.
TEST_F(LeSignalAir, AMastersPolicyAcceptsOrRefusesTheSlavesRequests) {
    ASSERT_NE(linkAs(0), nullptr);
    struct Row {
        const char* what;
        OI_UINT16 minI, maxI, latency, timeout;
        bool accepted;
    } const rows[] = {
        {"10 ms to 20 ms", 8, 16, 0, 100, true},
        {"a 4 s timeout, which we would not ask for ourselves", 24, 40, 0, 400, true},
        {"equal ends, closer than 10 ms", 8, 8, 0, 100, false},
        {"minimum below 10 ms", 7, 24, 0, 100, false},
        {"minimum out of range", 5, 24, 0, 100, false},
        {"maximum out of range", 24, 3201, 0, 100, false},
        {"maximum below minimum", 40, 24, 0, 400, false},
        {"latency 5", 24, 40, 5, 600, false},
        {"latency above 500", 24, 40, 501, 600, false},
        {"timeout multiplier below 10", 24, 40, 0, 9, false},
        {"timeout above 6 s", 24, 40, 0, 601, false},
        {"syncs more than 2 s apart", 400, 900, 1, 3200, false},
        {"timeout under three sync periods", 24, 40, 2, 40, false},
    };
    OI_UINT8 id = 0x20;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ++id;
        ASSERT_TRUE(peerSends(paramRequest(id, r.minI, r.maxI, r.latency, r.timeout)));
        EXPECT_EQ(peerSignalsUntil(paramResponse(id, r.accepted ? 0 : 1)),
                  std::vector<std::string>{paramResponse(id, r.accepted ? 0 : 1)});
    }
    // The accepted ones reached the link through connection updates.
    ASSERT_TRUE(waitOursUntil([&] { return countOurs("leparams 40 0 400") == 1; }, 10000));
    EXPECT_EQ(countOurs("leparams 16 0 100"), 1u);
    EXPECT_EQ(countOurs("leparams "), 2u);
}

// With a handler above (the daemon's), the request is its to answer, whatever our own policy
// would say: it accepts one the policy refuses (applied to the link) and refuses one the policy
// accepts; each answer carries the request's identifier.
TEST_F(LeSignalAir, AHandlerAboveAnswersTheSlavesRequestsInsteadOfThePolicy) {
    OI_HCI_CONNECTION* link = linkAs(0);
    ASSERT_NE(link, nullptr);
    static std::vector<std::string> asked;  // stack lock
    asked.clear();
    ASSERT_EQ(locked([] {
                  return LE_GAP_RegisterParamRequestHandler(
                      [](OI_HCI_CONNECTION*, OI_UINT8 id, OI_UINT16 minI, OI_UINT16 maxI, OI_UINT16 latency,
                         OI_UINT16 timeout) {
                          asked.push_back(std::to_string(id) + " " + std::to_string(minI) + " " +
                                          std::to_string(maxI) + " " + std::to_string(latency) + " " +
                                          std::to_string(timeout));
                      });
              }),
              OI_OK);
    struct Row {
        OI_UINT8 id;
        OI_UINT16 minI, maxI;
        OI_UINT8 accept;
    } const rows[] = {{0x31, 8, 8, 1}, {0x32, 8, 16, 0}};
    for (const Row& r : rows) {
        ASSERT_TRUE(peerSends(paramRequest(r.id, r.minI, r.maxI, 0, 100)));
        const std::string expected = std::to_string(r.id) + " " + std::to_string(r.minI) + " " +
                                     std::to_string(r.maxI) + " 0 100";
        ASSERT_TRUE(waitOursUntil([&] { return !asked.empty() && asked.back() == expected; }, 10000));
        EXPECT_EQ(locked([&] { return LE_GAP_RespondParamRequest(link, r.id, r.accept, r.minI, r.maxI, 0, 100, 0); }),
                  OI_OK);
        EXPECT_EQ(peerSignalsUntil(paramResponse(r.id, r.accept ? 0 : 1)),
                  std::vector<std::string>{paramResponse(r.id, r.accept ? 0 : 1)});
    }
    ASSERT_TRUE(waitOursUntil([&] { return countOurs("leparams 8 0 100") == 1; }, 10000));
    EXPECT_EQ(countOurs("leparams "), 1u);
    EXPECT_EQ(locked([] { return LE_GAP_RegisterParamRequestHandler(nullptr); }), OI_OK);
}

// A slave asks only for what its own policy allows; the master accepts it and updates the link.
// Every request uses up an identifier, a refused one too, and 0 is never one.
TEST_F(LeSignalAir, ASlavesRequestsPassItsPolicyAndUseIdentifiersWithoutZero) {
    OI_HCI_CONNECTION* link = linkAs(1);
    ASSERT_NE(link, nullptr);
    struct Row {
        const char* what;
        OI_UINT16 minI, maxI, latency, timeout;
        OI_STATUS status;
    } const rows[] = {
        {"minimum out of range", 5, 40, 0, 300, OI_STATUS_INVALID_PARAMETERS},
        {"maximum out of range", 24, 3201, 0, 300, OI_STATUS_INVALID_PARAMETERS},
        {"latency above 500", 24, 40, 501, 300, OI_STATUS_INVALID_PARAMETERS},
        {"a 4 s timeout", 24, 40, 0, 400, OI_STATUS_INVALID_PARAMETERS},
        {"timeout 0", 24, 40, 0, 0, OI_STATUS_INVALID_PARAMETERS},
        {"equal ends", 24, 24, 0, 300, OI_STATUS_INVALID_PARAMETERS},
        {"syncs more than 2 s apart", 400, 900, 1, 320, OI_STATUS_INVALID_PARAMETERS},
        {"minimum below 10 ms", 7, 24, 0, 300, OI_STATUS_INVALID_PARAMETERS},
        {"ends closer than 10 ms", 24, 31, 0, 300, OI_STATUS_INVALID_PARAMETERS},
        {"latency 5", 24, 40, 5, 320, OI_STATUS_INVALID_PARAMETERS},
        {"timeout under three sync periods", 24, 40, 2, 40, OI_STATUS_INVALID_PARAMETERS},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(locked([&] { return LE_SIGNALMAN_SendConnParamUpdateReq(link, r.minI, r.maxI, r.latency, r.timeout); }),
                  r.status);
    }
    // A record that is no LE link: each sender answers its own status.
    const std::pair<std::function<OI_STATUS()>, OI_STATUS> senders[] = {
        {[] { return LE_SIGNALMAN_SendCommandReject(nullptr, 1, 0); }, LE_SIGNALMAN_SEND_REJECTED},
        {[] { return LE_SIGNALMAN_SendConnParamUpdateRsp(nullptr, 1, 0, 24, 40, 0, 300, 0); },
         LE_SIGNALMAN_SEND_CONN_UPDATE},
        {[] { return SignalMan_LeChannelConnectionRsp(nullptr, 1, 0x40, 23, 23, 1, 0); }, LE_SIGNALMAN_SEND_CHANN_RSP},
        {[] { return LE_SIGNALMAN_SendLeChannelConnectionReq(nullptr, 1, 0x85, 0x40, 23, 23, 1); },
         LE_SIGNALMAN_SEND_CHANN_REQ},
        {[] { return LE_SIGNALMAN_SendFlowControlCredit(nullptr, 1, 0x40, 1); }, LE_SIGNALMAN_FLOW_ERROR},
        {[] { return LE_SIGNALMAN_SendCommandRejectInvalidCid(nullptr, 2, 0, 0x40, 0x41, 1); },
         LE_SIGNALMAN_CMD_REJECT_ERROR},
        {[] { return LE_SIGNALMAN_SendDisconnectReq(nullptr, 1, 0x40, 0x41); }, LE_SIGNALMAN_DISC_REQ_ERROR},
        {[] { return LE_SIGNALMAN_SendDisconnectRsp(nullptr, 1, 0x40, 0x41); }, LE_SIGNALMAN_DISC_RSP_ERROR},
        {[] { return LE_SIGNALMAN_SendConnParamUpdateReq(nullptr, 24, 40, 0, 300); }, OI_STATUS_INVALID_ROLE},
    };
    for (const auto& [send, status] : senders) EXPECT_EQ(locked(send), status);

    ASSERT_EQ(locked([&] { return LE_SIGNALMAN_SendConnParamUpdateReq(link, 24, 40, 0, 300); }), OI_OK);
    std::vector<std::string> got = peerSignalsUntil("12");
    ASSERT_EQ(got.size(), 1u);
    const OI_UINT8 first = static_cast<OI_UINT8>(std::stoul(got[0].substr(2, 2), nullptr, 16));
    EXPECT_NE(first, 0);
    EXPECT_EQ(got[0], paramRequest(first, 24, 40, 0, 300));
    // The peer's master accepts: its answer carries the identifier and the link takes the values.
    ASSERT_TRUE(waitOursUntil([&] { return countOurs("leparams 40 0 300") == 1; }, 10000));

    // 254 refused requests and one more: 255 identifiers later the same one comes round again,
    // which holds only when 0 is skipped.
    for (int i = 0; i < 254; ++i)
        ASSERT_EQ(locked([&] { return LE_SIGNALMAN_SendConnParamUpdateReq(link, 5, 40, 0, 300); }),
                  OI_STATUS_INVALID_PARAMETERS);
    ASSERT_EQ(locked([&] { return LE_SIGNALMAN_SendConnParamUpdateReq(link, 32, 48, 0, 300); }), OI_OK);
    got = peerSignalsUntil("12");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], paramRequest(first, 32, 48, 0, 300));
}

// What our receive side makes of PDUs it cannot take: only an unknown code and a request in the
// wrong role are answered (Command Reject, "not understood", same identifier); everything else
// is dropped. A last unknown code closes the run: the link keeps order, so every answer the
// rows caused has arrived before its reject.
TEST_F(LeSignalAir, MalformedAndUnexpectedPdusAreDroppedOrRejected) {
    ASSERT_NE(linkAs(1), nullptr);
    struct Row {
        const char* what;
        const char* pdu;
        const char* answer;  // "" none
    } const rows[] = {
        {"shorter than a header", "060100", ""},
        {"length field shorter than the data", "0602040040004000aaaa", ""},
        {"length field longer than the data", "06030600400040", ""},
        {"two commands in one packet", "06040400400040000605040040004000", ""},
        {"disconnection request of the wrong size", "0606020040", ""},
        {"disconnection response of the wrong size", "07070600400040000000", ""},
        {"connection request of the wrong size", "1408080085004000c8003200", ""},
        {"connection response of the wrong size", "15090c004000c8003200030000000000", ""},
        {"credits of the wrong size", "160a0200 4000", ""},
        {"credits for a CID no channel has", "160b04007f000500", ""},
        {"a disconnection request for no channel", "060c040041004200", "010c0600020041004200"},
        {"a parameter request to a slave", "120d0800180028000000c800", "010d02000000"},
        {"a code this stack does not know", "020e0000", "010e02000000"},
        {"a classic-only code", "080f0000", "010f02000000"},
        {"a command reject", "011002000000", ""},
        {"a parameter update response", "131102000000", ""},
    };
    std::vector<std::string> expected;
    for (const Row& r : rows) {
        std::string pdu = r.pdu;
        pdu.erase(std::remove(pdu.begin(), pdu.end(), ' '), pdu.end());
        ASSERT_TRUE(peerSends(pdu)) << r.what;
        if (*r.answer) expected.push_back(r.answer);
    }
    ASSERT_TRUE(peerSends("03770000"));
    expected.push_back("017702000000");
    EXPECT_EQ(peerSignalsUntil("017702"), expected);
    EXPECT_NE(ourLeLink(), nullptr) << "nothing of it took the link down";
}

}  // namespace
