// LE credit-based channels: a peer's requests checked before any channel is made, the owner's
// answer by the link's security, our own requests and the peer's responses (checked as well),
// and closing from either side. LE signalling is the LE host layers'; its senders are recorded
// here, and what the peer sends is handed in as LE signalling would.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/hci/le_host.h"
#include "stack/l2cap/connectman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/le_flow.h"
#include "stack/l2cap/tests/queue_fixture.h"
#include "testing/stack/two_stack_fixture.h"

namespace l2captest {
namespace {

// The service table holds plain function pointers, so its lambdas capture nothing and must record
// here. SetUp resets this state for each test.
std::vector<std::string> g_sent;   // LE signalling commands we sent
std::vector<std::string> g_heard;  // the owners' callbacks
bool g_encrypted = false;
bool g_authenticated = false;
bool g_pairing = false;
// Returned by the senders of connection requests and responses; the reject and disconnect senders
// answer OI_OK regardless.
OI_STATUS g_sendStatus = OI_OK;

// Writes the numbers in decimal with single spaces, so a command or callback can be compared as
// one string: {7, 512} becomes "7 512".
std::string join(std::initializer_list<unsigned> v) {
    std::string s;
    for (unsigned x : v) s += (s.empty() ? "" : " ") + std::to_string(x);
    return s;
}

LE_HOST_SERVICES services() {
    LE_HOST_SERVICES s{};
    s.signalChannelConnectionRsp = [](OI_HCI_CONNECTION*, OI_UINT8 id, OI_UINT16 dcid, OI_UINT16 mtu, OI_UINT16 mps,
                                      OI_UINT16 credits, OI_UINT16 result) {
        g_sent.push_back("rsp " + join({id, dcid, mtu, mps, credits, result}));
        return g_sendStatus;
    };
    s.signalChannelConnectionReq = [](OI_HCI_CONNECTION*, OI_UINT8 id, OI_UINT16 psm, OI_UINT16 scid, OI_UINT16 mtu,
                                      OI_UINT16 mps, OI_UINT16 credits) {
        g_sent.push_back("req " + join({id, psm, scid, mtu, mps, credits}));
        return g_sendStatus;
    };
    s.signalCommandRejectInvalidCid = [](OI_HCI_CONNECTION*, OI_UINT16 reason, OI_UINT16, OI_UINT16 dcid,
                                         OI_UINT16 scid, OI_UINT8 id) {
        g_sent.push_back("reject " + join({id, reason, dcid, scid}));
        return OI_OK;
    };
    s.signalDisconnectReq = [](OI_HCI_CONNECTION*, OI_UINT8, OI_UINT16 ours, OI_UINT16 peers) {
        g_sent.push_back("discreq " + join({ours, peers}));
        return OI_OK;
    };
    s.signalDisconnectRsp = [](OI_HCI_CONNECTION*, OI_UINT8 id, OI_UINT16 ours, OI_UINT16 peers) {
        g_sent.push_back("discrsp " + join({id, ours, peers}));
        return OI_OK;
    };
    s.securityIsEncrypted = [](OI_HCI_CONNECTION*) { return (OI_BOOL)g_encrypted; };
    // Pairing only begins here and stays in progress until a test clears g_pairing and reports the
    // end itself.
    s.securityStartPairing = [](OI_HCI_CONNECTION*, OI_UINT8) {
        g_sent.push_back("pair");
        g_pairing = true;
        return OI_OK;
    };
    s.securityLinkIsPairing = [](OI_HCI_CONNECTION*) { return (OI_BOOL)g_pairing; };
    s.securityHasAuthenticatedKey = [](OI_HCI_CONNECTION*, OI_UINT8) { return (OI_BOOL)g_authenticated; };
    return s;
}

// The two MTUs are logged in the order incoming, outgoing, and the status comes last.
void cfm(OI_UINT16 cid, OI_UINT16 in, OI_UINT16 out, OI_STATUS s) { g_heard.push_back("cfm " + join({cid, in, out, s})); }
void ind(OI_UINT16 cid, OI_STATUS r) { g_heard.push_back("ind " + join({cid, r})); }
void recv(OI_UINT16, const OI_BYTE*, OI_UINT16) {}
OI_UINT16 g_indicated = 0;
// Keeps the CID and does not answer, so the test decides when to call LE_L2CAP_Accept.
void leConnectInd(OI_UINT16, const OI_UINT8*, OI_UINT16 cid) { g_indicated = cid; }

constexpr OI_UINT16 kLePsm = 0x0081;

// Adds one connected LE link, with an owner registered for kLePsm, to what the queue fixture sets
// up. Tests play the peer by calling the receive functions directly and then compare g_sent and
// g_heard with the exact commands and callbacks they expect.
class L2capLeConnTest : public QueueFixture {
  protected:
    void SetUp() override {
        QueueFixture::SetUp();
        g_sent.clear();
        g_heard.clear();
        g_encrypted = g_authenticated = g_pairing = false;
        g_sendStatus = OI_OK;
        g_indicated = 0;
        const LE_HOST_SERVICES s = services();
        LE_Host_Register(&s);
        OI_UINT8 addr[OI_LE_ADDR_SIZE] = {0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};
        le = OI_HCI_AllocLeConnection(addr);
        ASSERT_NE(le, nullptr);
        // No connection event arrives in these tests, so the handle and the connected state are
        // filled in by hand.
        le->lmHandle = 0x0060;
        le->le.linkState = OI_HCI_CONNECTED;
        ASSERT_EQ(OI_L2CAP_RegisterLePsm(kLePsm, leConnectInd), OI_OK);
    }
    void TearDown() override {
        // The recording services are taken out before the base fixture shuts the stack down.
        LE_Host_Register(nullptr);
        QueueFixture::TearDown();
    }
    // These defaults return in the expected strings: an accepted channel or a request of ours
    // carries 512, 64 and 10 credits.
    static LE_L2CAP_CONNECT_PARAMS params(OI_UINT16 mtu = 512, OI_UINT16 mps = 64) {
        LE_L2CAP_CONNECT_PARAMS p{};
        p.mtu = mtu;
        p.mps = mps;
        p.creditBatch = 4;
        p.initialCredits = 10;
        return p;
    }
    // A peer's request on LE signalling; the CID of the channel made for it (0 when none).
    OI_UINT16 request(OI_UINT16 psm, OI_UINT16 scid, OI_UINT16 mtu, OI_UINT16 mps, OI_UINT8 id) {
        // Cleared first, so that a refused request yields 0 and not the CID of an earlier channel.
        g_indicated = 0;
        // The peer grants 5 credits each time, which is the remote credit count to expect once the
        // channel is open.
        LE_ConnectMan_RecvConnectReq(le, psm, scid, mtu, mps, 5, id);
        return g_indicated;
    }
    OI_HCI_CONNECTION* le = nullptr;
};

TEST_F(L2capLeConnTest, PeerRequestsAreCheckedBeforeAnyChannelIsMade) {
    // Stays unanswered for the whole test and so keeps the peer's CID 0x0040 in use, which the
    // "already ours" case needs.
    const OI_UINT16 first = request(kLePsm, 0x0040, 100, 23, 1);
    ASSERT_NE(first, 0);
    struct Case {
        const char* name;
        OI_UINT16 psm, scid, mtu, mps;
        OI_UINT16 result;
    };
    // Apart from the CID in use, each case departs from a good request in one respect, so the
    // result code can be put down to that check. The limits are tried just outside: 0x003F and
    // 0x0080 for the CID, 22 for MTU and MPS, 65534 for the MPS.
    const Case cases[] = {
        {"LE_PSM 0", 0, 0x0041, 100, 23, 2},
        {"LE_PSM above 255", 0x0181, 0x0041, 100, 23, 2},
        {"source CID below the LE range", kLePsm, 0x003F, 100, 23, 9},
        {"source CID above the LE range", kLePsm, 0x0080, 100, 23, 9},
        {"source CID already ours", kLePsm, 0x0040, 100, 23, 0x0A},
        {"MTU below 23", kLePsm, 0x0041, 22, 23, 0x0B},
        {"MPS below 23", kLePsm, 0x0041, 100, 22, 0x0B},
        {"MPS above 65533", kLePsm, 0x0041, 100, 65534, 0x0B},
        {"no owner for the LE_PSM", 0x0083, 0x0041, 100, 23, 2},
    };
    OI_UINT8 id = 2;
    for (const Case& c : cases) {
        g_sent.clear();
        EXPECT_EQ(request(c.psm, c.scid, c.mtu, c.mps, id), 0) << c.name;
        // A refusal made before a channel exists repeats the peer's own CID, with zero MTU, MPS
        // and credits. Each case has its own identifier, which must come back in the response.
        EXPECT_EQ(g_sent, (std::vector<std::string>{"rsp " + join({id, c.scid, 0, 0, 0, c.result})})) << c.name;
        ++id;
    }
    // None of them left a channel behind: the next request takes the next slot.
    EXPECT_EQ(request(kLePsm, 0x0042, 100, 23, 50), first + 1);
}

TEST_F(L2capLeConnTest, TheOwnersAnswerFollowsTheLinksSecurity) {
    // Required authentication on a link without encryption: refused (8), nobody called.
    OI_UINT16 cid = request(kLePsm, 0x0040, 1000, 23, 7);
    LE_L2CAP_CONNECT_PARAMS p = params();
    p.requireAuthentication = 1;
    g_sent.clear();
    EXPECT_EQ(LE_L2CAP_Accept(cfm, ind, recv, cid, &p, 1), OI_OK);
    // By now a channel exists, so this refusal carries our CID and not the peer's.
    EXPECT_EQ(g_sent, (std::vector<std::string>{"rsp " + join({7, cid, 1024, 0, 0, 8})}));
    EXPECT_TRUE(g_heard.empty());
    OI_L2CAP_CHANNEL* c = nullptr;
    // A refused channel is gone as soon as Accept returns, although Accept itself reports OI_OK.
    EXPECT_EQ(OI_ChanMan_GetChannel(cid, &c), OI_STATUS_CID_NOT_FOUND);
    // Encrypted without an authenticated key: 5. Authorization without one: 6.
    g_encrypted = true;
    cid = request(kLePsm, 0x0041, 1000, 23, 8);
    EXPECT_EQ(LE_L2CAP_Accept(cfm, ind, recv, cid, &p, 1), OI_OK);
    // The result code is the last number of the response, so the text after the last space is
    // enough.
    EXPECT_EQ(g_sent.back().substr(g_sent.back().rfind(' ')), " 5");
    p.requireAuthentication = 0;
    p.requireAuthorization = 1;
    cid = request(kLePsm, 0x0042, 1000, 23, 9);
    EXPECT_EQ(LE_L2CAP_Accept(cfm, ind, recv, cid, &p, 1), OI_OK);
    EXPECT_EQ(g_sent.back().substr(g_sent.back().rfind(' ')), " 6");
    // An authenticated link: accepted. The peer offered MTU 1000 and MPS 23: we may send SDUs of
    // at most 14 of its K-frames (322 bytes).
    g_authenticated = true;
    // p still asks for authorization; the authenticated key is what lets this request through now.
    cid = request(kLePsm, 0x0043, 1000, 23, 10);
    g_sent.clear();
    EXPECT_EQ(LE_L2CAP_Accept(cfm, ind, recv, cid, &p, 1), OI_OK);
    EXPECT_EQ(g_sent, (std::vector<std::string>{"rsp " + join({10, cid, 512, 64, 10, 0})}));
    // g_heard has not been cleared since the start, so this single entry also shows that none of
    // the three refusals called the owner. The outgoing MTU is the smaller of 1000 and 14 * 23 =
    // 322.
    EXPECT_EQ(g_heard, (std::vector<std::string>{"cfm " + join({cid, 512, 322, 0})}));
    ASSERT_EQ(OI_ChanMan_GetChannel(cid, &c), OI_OK);
    EXPECT_EQ(c->conn->state, L2CAP_STATE_OPEN);
    // Remote credits are the 5 from the peer's request, local credits the 10 from our parameters.
    EXPECT_EQ(LE_L2CAP_GetRemoteCredits(c), 5u);
    EXPECT_EQ(LE_L2CAP_GetLocalCredits(c), 10u);
}

// When the response cannot be sent, the caller gets the sender's status and the owner gets one
// confirmation with the same status and both MTUs 0. The channel is removed, so its CID must not
// be used afterwards.
TEST_F(L2capLeConnTest, AnAcceptWhoseAnswerCannotBeSentIsAFailureOnce) {
    const OI_UINT16 cid = request(kLePsm, 0x0040, 100, 23, 3);
    g_sendStatus = OI_STATUS_NO_RESOURCES;
    LE_L2CAP_CONNECT_PARAMS p = params();
    EXPECT_EQ(LE_L2CAP_Accept(cfm, ind, recv, cid, &p, 1), OI_STATUS_NO_RESOURCES);
    EXPECT_EQ(g_heard, (std::vector<std::string>{"cfm " + join({cid, 0, 0, OI_STATUS_NO_RESOURCES})}));
    OI_L2CAP_CHANNEL* c = nullptr;
    EXPECT_EQ(OI_ChanMan_GetChannel(cid, &c), OI_STATUS_CID_NOT_FOUND);
}

TEST_F(L2capLeConnTest, OurRequestAndThePeersResponseAreCheckedToo) {
    LE_L2CAP_CONNECT_PARAMS p = params(512, 64);
    OI_UINT16 cid = 0;
    // These three calls fail before anything is sent: an LE_PSM of 0, a link that is not LE, and
    // an MTU of 60 below the MPS of 64.
    EXPECT_EQ(LE_L2CAP_Connect(cfm, ind, recv, 0, le, &p, &cid), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(LE_L2CAP_Connect(cfm, ind, recv, kLePsm, acl, &p, &cid), OI_STATUS_INVALID_HANDLE);
    LE_L2CAP_CONNECT_PARAMS bad = params(60, 64);
    EXPECT_EQ(LE_L2CAP_Connect(cfm, ind, recv, kLePsm, le, &bad, &cid), OI_STATUS_INVALID_PARAMETERS);

    struct Case {
        const char* name;
        OI_UINT16 dcid, mtu, mps, result;
        std::string heard;  // status in the connect confirmation
    };
    // The order matters. The cases with a bad MPS or MTU also name CID 0x0050 but are refused and
    // do not take it; the accepted one does and stays open, which makes the last case a duplicate.
    const Case cases[] = {
        {"refused: no resources", 0, 0, 0, 4, std::to_string(OI_L2CAP_LE_NO_RESOURCES)},
        // The owner hears the Core's result for an invalid CID itself, as the refusal of it would carry.
        {"destination CID outside the LE range", 0x0030, 100, 23, 0, "9"},
        {"MPS 0", 0x0050, 100, 0, 0, std::to_string(OI_L2CAP_LE_UNACCEPTABLE_PARAMS)},
        {"MTU 22", 0x0050, 22, 23, 0, std::to_string(OI_L2CAP_LE_UNACCEPTABLE_PARAMS)},
        {"accepted", 0x0050, 1000, 23, 0, "0"},
        {"a second channel on the CID the first took", 0x0050, 100, 23, 0,
         std::to_string(OI_L2CAP_LE_SOURCE_CID_ALREADY_REGISTERED)},
    };
    for (const Case& c : cases) {
        g_sent.clear();
        g_heard.clear();
        ASSERT_EQ(LE_L2CAP_Connect(cfm, ind, recv, kLePsm, le, &p, &cid), OI_OK) << c.name;
        ASSERT_EQ(g_sent.size(), 1u) << c.name;
        // The stack picks the identifier, so it is read back from the recorded request and used in
        // the peer's response; otherwise the response would not match.
        const unsigned id = field(g_sent[0], 1);
        EXPECT_EQ(g_sent[0], "req " + join({id, kLePsm, cid, 512, 64, 10})) << c.name;
        RecvLeConnectRsp(le, c.dcid, c.mtu, c.mps, 7, c.result, (OI_UINT8)id);
        ASSERT_EQ(g_heard.size(), 1u) << c.name;
        // With MTU 1000 and MPS 23 the outgoing MTU is again limited to 322. A failed connection
        // reports both MTUs as 0.
        const std::string expectMtus = c.heard == "0" ? "512 322 " : "0 0 ";
        EXPECT_EQ(g_heard[0], "cfm " + std::to_string(cid) + " " + expectMtus + c.heard) << c.name;
    }
}

TEST_F(L2capLeConnTest, ARequestRefusedForSecurityIsSentAgainAfterPairing) {
    LE_L2CAP_CONNECT_PARAMS p = params();
    OI_UINT16 a = 0, b = 0;
    ASSERT_EQ(LE_L2CAP_Connect(cfm, ind, recv, kLePsm, le, &p, &a), OI_OK);
    const unsigned idA = field(g_sent.back(), 1);
    ASSERT_EQ(LE_L2CAP_Connect(cfm, ind, recv, kLePsm, le, &p, &b), OI_OK);
    const unsigned idB = field(g_sent.back(), 1);
    g_sent.clear();
    RecvLeConnectRsp(le, 0, 0, 0, 0, 5, (OI_UINT8)idA);  // insufficient authentication
    RecvLeConnectRsp(le, 0, 0, 0, 0, 8, (OI_UINT8)idB);  // insufficient encryption
    // Each refusal asks for pairing, even though the first has already started it, and both
    // channels then wait for the same end.
    EXPECT_EQ(g_sent, (std::vector<std::string>{"pair", "pair"}));
    EXPECT_TRUE(g_heard.empty());
    // While pairing runs an encryption change does nothing; its end sends both again, with
    // their first identifiers.
    g_sent.clear();
    LE_L2CAP_SecurityChanged(le, OI_OK);
    EXPECT_TRUE(g_sent.empty());
    // The link must no longer count as pairing when the completion is reported.
    g_pairing = false;
    LE_L2CAP_PairingCompleted(le->le.leAddress, OI_OK);
    // The repeated requests keep the CIDs as well, so the values the owners got from
    // LE_L2CAP_Connect remain valid.
    EXPECT_EQ(g_sent, (std::vector<std::string>{"req " + join({idA, kLePsm, a, 512, 64, 10}),
                                                "req " + join({idB, kLePsm, b, 512, 64, 10})}));
    RecvLeConnectRsp(le, 0x0050, 100, 23, 3, 0, (OI_UINT8)idA);
    // Here the peer's MTU of 100 is below 14 * 23 = 322, so it is the limit itself.
    EXPECT_EQ(g_heard, (std::vector<std::string>{"cfm " + join({a, 512, 100, 0})}));
    // b is refused again; this time the pairing fails: its owner hears the failure once.
    g_heard.clear();
    RecvLeConnectRsp(le, 0, 0, 0, 0, 8, (OI_UINT8)idB);
    // The second refusal started pairing again and set the flag, so it has to be cleared once
    // more.
    g_pairing = false;
    LE_L2CAP_PairingCompleted(le->le.leAddress, OI_STATUS_PSM_NOT_FOUND);
    // The pairing status reaches the owner unchanged, and the request is not tried again.
    EXPECT_EQ(g_heard, (std::vector<std::string>{"cfm " + join({b, 0, 0, OI_STATUS_PSM_NOT_FOUND})}));
}

TEST_F(L2capLeConnTest, ClosingFromEitherSide) {
    g_authenticated = g_encrypted = true;
    LE_L2CAP_CONNECT_PARAMS p = params();
    const OI_UINT16 a = request(kLePsm, 0x0040, 100, 23, 1);
    ASSERT_EQ(LE_L2CAP_Accept(cfm, ind, recv, a, &p, 1), OI_OK);
    const OI_UINT16 b = request(kLePsm, 0x0041, 100, 23, 2);
    ASSERT_EQ(LE_L2CAP_Accept(cfm, ind, recv, b, &p, 1), OI_OK);
    g_sent.clear();
    g_heard.clear();
    // The peer closes a: answered, and a's owner hears it once. An unknown CID is rejected.
    LE_ConnectMan_RecvDisconnectReq(le, a, 0x0040, 9);
    LE_ConnectMan_RecvDisconnectReq(le, 0x0070, 0x0040, 10);
    LE_ConnectMan_RecvDisconnectReq(le, b, 0x0077, 11);  // not the peer's CID of b: dropped
    EXPECT_EQ(g_sent, (std::vector<std::string>{"discrsp " + join({9, a, 0x0040}), "reject " + join({10, 2, 0x0070, 0x0040})}));
    EXPECT_EQ(g_heard, (std::vector<std::string>{"ind " + join({a, OI_L2CAP_DISCONNECT_REMOTE_REQUEST})}));
    // We close b: a request, then the peer's response ends it.
    g_sent.clear();
    g_heard.clear();
    EXPECT_EQ(OI_L2CAP_DisconnectLeChannel(b), OI_OK);
    // The channel is already closing and waits for the peer, so a second call is refused and no
    // second request goes out.
    EXPECT_EQ(OI_L2CAP_DisconnectLeChannel(b), OI_STATUS_INVALID_STATE);
    EXPECT_EQ(g_sent, (std::vector<std::string>{"discreq " + join({b, 0x0041})}));
    LE_ConnectMan_RecvDisconnectRsp(le, b, 0x0041);
    // The reason tells the owner which side closed: b ends with the local reason, a ended with the
    // remote one.
    EXPECT_EQ(g_heard, (std::vector<std::string>{"ind " + join({b, OI_L2CAP_DISCONNECT_LOCAL_REQUEST})}));
    // Once the response has been handled the channel no longer exists, hence a different error
    // than while it was closing.
    EXPECT_EQ(OI_L2CAP_DisconnectLeChannel(b), OI_STATUS_CID_NOT_FOUND);
}

}  // namespace
}  // namespace l2captest
