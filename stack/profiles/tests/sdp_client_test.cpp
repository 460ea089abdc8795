// The SDP client against a second whole stack on the same air. Either the peer runs the SDP
// server with its own records (what a real device answers, across continuations), or the peer
// only accepts PSM 1 and the test writes each response by hand (what a broken or hostile server
// may answer). Our callbacks are recorded under the stack lock and read under it.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "stack/profiles/sdp_client.h"
#include "stack/profiles/sdp_server.h"
#include "stack/profiles/tests/sdp_test_record.h"
#include "stack/runtime/config.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"

namespace sdpclienttest {

using l2captest::Bytes;
using l2captest::hex;
using l2captest::TwoStackFixture;
using l2captest::unhex;

// ---- The peer's SDP server -------------------------------------------------------------------
//   sdp serve N    start the SDP server with N records of class 0x1101   -> "status S"

struct PeerRecord : SdpTestRecord {
    explicit PeerRecord(int n) : SdpTestRecord("Peer service record number ", n) {}
    static std::string nameOf(int n) { return "Peer service record number " + std::to_string(n); }
};
std::deque<PeerRecord> peerRecords;

bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR&, std::vector<std::string>& out) {
    if (verb != "sdp") return false;
    std::string what;
    int n = 0;
    in >> what >> n;
    OI_SDPServer_RegisterDefaultConfig();
    OI_STATUS s = OI_SDPServer_Init(nullptr);
    for (int i = 0; s == OI_OK && i < n; ++i) {
        peerRecords.emplace_back(i);
        s = OI_SDPDB_AddServiceRecord(&peerRecords.back().record, nullptr);
    }
    out.push_back("status " + std::to_string(s));
    return true;
}

const l2captest::PeerVerbs kPeerVerbs = {nullptr, peerServe};
const bool kRegistered = l2captest::addPeerVerbs(&kPeerVerbs);

// ---- What our client's callbacks heard --------------------------------------------------------

std::string describe(const OI_DATAELEM& e) {
    char b[16];
    switch (e.type) {
        case OI_DATAELEM_UINT:
            snprintf(b, sizeof b, "u%x", unsigned(e.value.uint));
            return b;
        case OI_DATAELEM_UUID:
            snprintf(b, sizeof b, "uuid%x", unsigned(e.value.uint));
            return e.size == 16 ? "uuid128" : b;
        case OI_DATAELEM_TEXT:
            return "'" + std::string(e.value.text, e.size) + "'";
        case OI_DATAELEM_SEQ:
        case OI_DATAELEM_ALT: {
            std::string s = "(";
            for (OI_UINT16 i = 0; i < e.size; ++i) s += (i ? " " : "") + describe(e.value.list[i]);
            return s + ")";
        }
        default:
            return "type" + std::to_string(e.type);
    }
}

struct Heard {
    std::vector<std::string> lines;
    std::vector<OI_UINT32> handles;      // of the last search
    std::vector<std::string> pieces;     // attribute results, described
    std::vector<bool> more;              // beside each piece
    bool continueInCallback = false;     // ask for the rest from the callback itself
    OI_STATUS continueStatus = OI_OK;
};
Heard heard;

void onConnect(OI_STATUS s) {
    heard.lines.push_back("connect " + std::to_string(s));
}
void onDisconnect() {
    heard.lines.push_back("disconnect");
}
void onSearch(const OI_UINT32* handles, OI_UINT16 count, OI_STATUS s) {
    heard.handles.assign(handles, handles + count);
    heard.lines.push_back("search " + std::to_string(s) + " " + std::to_string(count));
}
void onAttributes(const OI_DATAELEM* attributes, OI_BOOL more, OI_STATUS s) {
    heard.lines.push_back("attr " + std::to_string(s) + (more ? " more" : ""));
    if (s != OI_OK) return;
    heard.pieces.push_back(describe(*attributes));
    heard.more.push_back(more != FALSE);
    if (more && heard.continueInCallback) heard.continueStatus = OI_SDPClient_ContinueRequest();
}

const OI_DATAELEM kClassUuid[1] = {OI_ELEMENT_UUID16(0x1101)};
const OI_DATAELEM kPattern = OI_ELEMENT_SEQ(kClassUuid, 1);
const OI_DATAELEM kAllIds[1] = {OI_ELEMENT_UINT32(0x0000FFFF)};
const OI_DATAELEM kAllAttributes = OI_ELEMENT_SEQ(kAllIds, 1);

class SdpClientTest : public TwoStackFixture {
  protected:
    void SetUp() override {
        OI_SDPClient_RegisterDefaultConfig();
        heard = Heard{};
        TwoStackFixture::SetUp();
    }
    void TearDown() override {
        OI_StackLock();
        OI_SDPClient_ResetAll();
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }

    // A copy of what was heard, taken under the stack lock.
    Heard now() {
        OI_StackLock();
        Heard h = heard;
        OI_StackUnlock();
        return h;
    }
    // The number of lines heard so far, read under the stack lock.
    size_t heardCount() {
        OI_StackLock();
        size_t n = heard.lines.size();
        OI_StackUnlock();
        return n;
    }
    // Runs our stack until a line after the first `after` ones was heard; that line ("" when
    // none came).
    std::string waitHeard(size_t after, int realMs = 10000) {
        std::string line;
        waitOursUntil(
            [&] {
                if (heard.lines.size() <= after) return false;
                line = heard.lines[after];
                return true;
            },
            realMs);
        return line;
    }

    // Connects our client and waits for the outcome.
    void connect() {
        const size_t before = heardCount();
        OI_StackLock();
        OI_STATUS s = OI_SDPClient_Connect(onConnect, onDisconnect, &peerAddr);
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
        ASSERT_EQ(waitHeard(before), "connect 0");
    }

    template <typename F>
    OI_STATUS locked(F f) {
        OI_StackLock();
        OI_STATUS s = f();
        OI_StackUnlock();
        return s;
    }
};

TEST_F(SdpClientTest, SearchesARealServerAcrossContinuations) {
    ASSERT_EQ(peer("sdp serve 70"), std::vector<std::string>{"status 0"});
    connect();
    // A second client is refused and the first keeps working.
    EXPECT_EQ(locked([&] { return OI_SDPClient_Connect(onConnect, onDisconnect, &peerAddr); }),
              OI_SDP_SERVER_TOO_MANY_CONNECTIONS);

    // 61 handles fit the server's 256-byte PDU: the continued request brings the other 9 and
    // only then the callback comes, once.
    // Both requests under one hold of the lock: the receive thread could otherwise bring the
    // whole answer in between them.
    size_t before = heardCount();
    OI_STATUS second = OI_OK;
    ASSERT_EQ(locked([&] {
                  OI_STATUS s = OI_SDPClient_ServiceSearch(onSearch, 70, &kPattern);
                  second = OI_SDPClient_ServiceSearch(onSearch, 70, &kPattern);
                  return s;
              }),
              OI_OK);
    EXPECT_EQ(second, OI_SDP_REQUEST_PENDING);
    EXPECT_EQ(waitHeard(before), "search 0 70");
    Heard h = now();
    std::set<OI_UINT32> distinct(h.handles.begin(), h.handles.end());
    EXPECT_EQ(distinct.size(), 70u);
    EXPECT_EQ(heardCount(), before + 1);

    // A maximum below what the server has ends the search at the maximum.
    before = heardCount();
    ASSERT_EQ(locked([&] { return OI_SDPClient_ServiceSearch(onSearch, 10, &kPattern); }), OI_OK);
    EXPECT_EQ(waitHeard(before), "search 0 10");
    const OI_UINT32 first = now().handles.at(0);

    // Every attribute of one record in one piece.
    before = heardCount();
    ASSERT_EQ(locked([&] { return OI_SDPClient_ServiceAttributeRequest(onAttributes, first, &kAllAttributes); }),
              OI_OK);
    EXPECT_EQ(waitHeard(before), "attr 0");
    h = now();
    ASSERT_EQ(h.pieces.size(), 1u);
    for (const char* want : {"u1 (uuid1101)", "u4 ((uuid100 u1001))", "u100 'Peer service record number "})
        EXPECT_NE(h.pieces[0].find(want), std::string::npos) << h.pieces[0];
    EXPECT_EQ(h.pieces[0].rfind("(u0 u", 0), 0u) << "the record handle comes first";

    // The names of all 70 records through ServiceSearchAttribute, one attribute-list sequence
    // per record, over as many pieces as the server cut the answer into.
    locked([] {
        heard.pieces.clear();
        heard.more.clear();
        heard.continueInCallback = true;
        return OI_OK;
    });
    static const OI_DATAELEM kNameId[1] = {OI_ELEMENT_UINT16(0x0100)};
    static const OI_DATAELEM kName = OI_ELEMENT_SEQ(kNameId, 1);
    before = heardCount();
    ASSERT_EQ(locked([&] { return OI_SDPClient_ServiceSearchAttributeRequest(onAttributes, &kPattern, &kName); }),
              OI_OK);
    ASSERT_TRUE(waitOursUntil([&] { return heard.lines.size() > before && heard.lines.back() == "attr 0"; }, 10000));
    h = now();
    EXPECT_EQ(h.continueStatus, OI_OK);
    EXPECT_GT(h.pieces.size(), 1u);
    std::set<std::string> names;
    for (size_t i = 0; i < h.pieces.size(); ++i) {
        EXPECT_EQ(h.more[i], i + 1 < h.pieces.size());
        const std::string& p = h.pieces[i];
        for (size_t at = p.find("'Peer"); at != std::string::npos; at = p.find("'Peer", at + 1))
            names.insert(p.substr(at + 1, p.find("'", at + 1) - at - 1));
    }
    EXPECT_EQ(names.size(), 70u);
    EXPECT_EQ(names.count(PeerRecord::nameOf(69)), 1u);

    // Closing: the disconnect callback, and requests are refused until a new connection.
    before = heardCount();
    ASSERT_EQ(locked([] { return OI_SDPClient_Disconnect(); }), OI_OK);
    EXPECT_EQ(locked([] { return OI_SDPClient_Disconnect(); }), OI_SDP_SERVER_NOT_CONNECTED);
    EXPECT_EQ(waitHeard(before), "disconnect");
    EXPECT_EQ(locked([&] { return OI_SDPClient_ServiceSearch(onSearch, 5, &kPattern); }),
              OI_SDP_SERVER_NOT_CONNECTED);
    EXPECT_EQ(locked([] { return OI_SDPClient_ContinueRequest(); }), OI_SDP_SERVER_NOT_CONNECTED);
    connect();
}

// With 20 attribute bytes a response, each record's name text is cut by the server: the
// pairs before it come first with more to come, the text arrives whole after the caller asks.
TEST_F(SdpClientTest, AnAttributeListSplitInsideATextArrivesInWholePairs) {
    static const OI_CONFIG_SDP_CLIENT kSmall = {20, 256};
    OI_ConfigTable_SetConfig(&kSmall, OI_MODULE_SDP_CLI);
    ASSERT_EQ(peer("sdp serve 3"), std::vector<std::string>{"status 0"});
    connect();
    size_t before = heardCount();
    ASSERT_EQ(locked([&] { return OI_SDPClient_ServiceSearch(onSearch, 48, &kPattern); }), OI_OK);
    ASSERT_EQ(waitHeard(before), "search 0 3");
    const OI_UINT32 handle = now().handles.at(2);

    before = heardCount();
    ASSERT_EQ(locked([&] { return OI_SDPClient_ServiceAttributeRequest(onAttributes, handle, &kAllAttributes); }),
              OI_OK);
    std::string all;
    for (int guard = 0; guard < 40; ++guard) {
        std::string line = waitHeard(before);
        ASSERT_NE(line, "");
        ++before;
        const std::string piece = now().pieces.back();
        all += piece.substr(1, piece.size() - 2) + " ";
        if (line == "attr 0") break;
        ASSERT_EQ(line, "attr 0 more");
        // Nothing more comes until asked for, and a second ask while the first is out is
        // refused (both under one hold of the lock, so the answer cannot come in between).
        OI_STATUS again = OI_OK;
        EXPECT_EQ(locked([&] {
                      OI_STATUS s = OI_SDPClient_ContinueRequest();
                      again = OI_SDPClient_ContinueRequest();
                      return s;
                  }),
                  OI_OK);
        EXPECT_EQ(again, OI_SDP_REQUEST_PENDING);
    }
    const Heard h = now();
    EXPECT_GT(h.pieces.size(), 3u);
    for (const std::string& p : h.pieces) EXPECT_EQ(p.rfind("(u", 0), 0u) << p;
    // The name is whole: its 28 characters between the quotes.
    const size_t name = all.find("u100 'Peer service record number ");
    ASSERT_NE(name, std::string::npos) << all;
    EXPECT_EQ(all.find("'", name + 6), name + 6 + PeerRecord::nameOf(2).size()) << all;
    EXPECT_NE(all.find("u4 ((uuid100 u1001))"), std::string::npos) << all;
    EXPECT_EQ(locked([] { return OI_SDPClient_ContinueRequest(); }), OI_SDP_NO_MORE_DATA);
}

// ---- Hand-written responses --------------------------------------------------------------------

std::string be16(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "%04x", v & 0xFFFF);
    return b;
}

// A response PDU: id, transaction id, the parameters' true length (or `length`), parameters.
std::string response(unsigned id, unsigned tid, const std::string& params, int length = -1) {
    char b[4];
    snprintf(b, sizeof b, "%02x", id);
    return b + be16(tid) + be16(length < 0 ? unsigned(params.size() / 2) : unsigned(length)) + params;
}

std::string handles(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        char b[12];
        snprintf(b, sizeof b, "%08x", 0x10000 + i);
        s += b;
    }
    return s;
}

class SdpClientRawTest : public SdpClientTest {
  protected:
    void SetUp() override {
        SdpClientTest::SetUp();
        // The attribute limit below the channel's smallest MTU, so that a response can carry
        // more attribute bytes than we asked for.
        static const OI_CONFIG_SDP_CLIENT kLimit = {100, 256};
        OI_ConfigTable_SetConfig(&kLimit, OI_MODULE_SDP_CLI);
        ASSERT_EQ(peer("listen 1 accept"), std::vector<std::string>{"status 0"});
        connect();
        std::string ind = waitPeer("conind 1 ");
        ASSERT_NE(ind, "");
        peerCid = l2captest::field(ind, 2);
    }
    // The next request the peer received: its bytes.
    Bytes nextRequest() {
        const std::string prefix = "data " + std::to_string(peerCid) + " ";
        std::string line = waitPeer(prefix);
        EXPECT_NE(line, "") << "no request reached the peer";
        return line.empty() ? Bytes{} : unhex(line.substr(prefix.size()));
    }
    static unsigned tidOf(const Bytes& request) { return request.size() >= 3 ? unsigned(request[1] << 8 | request[2]) : 0; }
    void answer(const std::string& pdu) {
        EXPECT_EQ(peer("write " + std::to_string(peerCid) + " " + pdu), std::vector<std::string>{"status 0"});
    }
    unsigned peerCid = 0;
};

OI_STATUS searchRequest() {
    return OI_SDPClient_ServiceSearch(onSearch, 48, &kPattern);
}
OI_STATUS smallSearchRequest() {
    return OI_SDPClient_ServiceSearch(onSearch, 2, &kPattern);
}
OI_STATUS attributeRequest() {
    return OI_SDPClient_ServiceAttributeRequest(onAttributes, 0x10000, &kAllAttributes);
}

struct BadResponse {
    const char* what;
    OI_STATUS (*request)();
    // The response to a request with this transaction id.
    std::string (*pdu)(unsigned tid);
    OI_STATUS status;
};

const BadResponse kBadResponses[] = {
    {"error code 2", searchRequest, [](unsigned t) { return response(0x01, t, "0002"); }, 802},
    {"error code 9", searchRequest, [](unsigned t) { return response(0x01, t, "0009"); }, 807},
    {"error without a code", searchRequest, [](unsigned t) { return response(0x01, t, ""); }, 800},
    {"another transaction", searchRequest, [](unsigned t) { return response(0x03, t + 1, "0001000100010000" "00"); },
     830},
    {"another PDU id", searchRequest, [](unsigned t) { return response(0x05, t, "0000" "00"); }, 831},
    {"shorter than a header", searchRequest, [](unsigned t) { return response(0x03, t, "").substr(0, 6); }, 804},
    {"more bytes than the length says", searchRequest,
     [](unsigned t) { return response(0x03, t, "0001000100010000" "00", 4); }, 829},
    {"current count above the total", searchRequest,
     [](unsigned t) { return response(0x03, t, "00010002" + handles(2) + "00"); }, 833},
    {"3 handles to a maximum of 2", smallSearchRequest,
     [](unsigned t) { return response(0x03, t, "00030003" + handles(3) + "00"); }, 837},
    {"a handle missing", searchRequest, [](unsigned t) { return response(0x03, t, "00020002" + handles(1)); }, 829},
    {"a 17-byte continuation state", searchRequest,
     [](unsigned t) { return response(0x03, t, "00050001" + handles(1) + "11" + std::string(34, 'a')); }, 833},
    {"attribute bytes past the PDU", attributeRequest, [](unsigned t) { return response(0x05, t, "0009" "350309000100"); },
     829},
    {"more attribute bytes than asked", attributeRequest,
     [](unsigned t) { return response(0x05, t, "0065" "3563" + std::string(198, '0') + "00"); }, 836},
    {"bytes past the outer sequence", attributeRequest,
     [](unsigned t) { return response(0x05, t, "0007" "35020900010800" "00"); }, 833},
    {"the outer sequence short at the end", attributeRequest,
     [](unsigned t) { return response(0x05, t, "0007" "35100900010800" "00"); }, 833},
    {"an id that is no uint16", attributeRequest,
     [](unsigned t) { return response(0x05, t, "0009" "35070a000000010800" "00"); }, 833},
    {"the last pair cut at the end", attributeRequest,
     [](unsigned t) { return response(0x05, t, "0006" "350409000125" "00"); }, 833},
    {"a value larger than the outer sequence", attributeRequest,
     [](unsigned t) { return response(0x05, t, "0007" "35080900012520" "0101"); }, 833},
    {"an outer element that is no sequence", attributeRequest,
     [](unsigned t) { return response(0x05, t, "0003" "090001" "00"); }, 833},
    {"a 17-byte state behind attributes", attributeRequest,
     [](unsigned t) { return response(0x05, t, "0002" "3500" "11" + std::string(34, 'b')); }, 833},
};

// Each bad response fails its request once with its status; the channel stays and takes the
// next request.
TEST_F(SdpClientRawTest, BadResponsesFailTheirRequestOnly) {
    for (const BadResponse& c : kBadResponses) {
        SCOPED_TRACE(c.what);
        const size_t before = heardCount();
        ASSERT_EQ(locked(c.request), OI_OK);
        Bytes request = nextRequest();
        ASSERT_FALSE(request.empty());
        answer(c.pdu(tidOf(request)));
        const std::string line = waitHeard(before);
        const bool search = c.request != attributeRequest;
        EXPECT_EQ(line, (search ? "search " : "attr ") + std::to_string(c.status) + (search ? " 0" : ""));
        EXPECT_EQ(heardCount(), before + 1);
    }
}

TEST_F(SdpClientRawTest, AttributeListsAreCheckedBeforeAnythingIsSent) {
    const OI_DATAELEM outOfOrder[2] = {OI_ELEMENT_UINT16(0x0100), OI_ELEMENT_UINT32(0x00090200)};
    const OI_DATAELEM backwards[1] = {OI_ELEMENT_UINT32(0x02000009)};
    const OI_DATAELEM notAnId[1] = {OI_ELEMENT_UUID16(0x0100)};
    const OI_DATAELEM touching[2] = {OI_ELEMENT_UINT16(0x0009), OI_ELEMENT_UINT32(0x00090010)};
    const struct {
        OI_DATAELEM list;
        OI_STATUS status;
    } cases[] = {
        {OI_ELEMENT_SEQ(outOfOrder, 2), OI_SDP_ATTRIBUTES_OUT_OF_ORDER},
        {OI_ELEMENT_SEQ(backwards, 1), OI_SDP_ATTRIBUTES_OUT_OF_ORDER},
        {OI_ELEMENT_SEQ(notAnId, 1), OI_STATUS_INVALID_PARAMETERS},
        {OI_ELEMENT_UINT16(0x0009), OI_STATUS_INVALID_PARAMETERS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(locked([&] { return OI_SDPClient_ServiceAttributeRequest(onAttributes, 0x10000, &c.list); }),
                  c.status);
        EXPECT_EQ(locked([&] { return OI_SDPClient_ServiceSearchAttributeRequest(onAttributes, &kPattern, &c.list); }),
                  c.status);
    }
    EXPECT_EQ(locked([&] { return OI_SDPClient_ServiceSearch(onSearch, 0, &kPattern); }), OI_SDP_ILLEGAL_ARGUMENT);
    // A pattern too long for a request within the server's MTU.
    std::vector<OI_DATAELEM> many(50, OI_ELEMENT_UINT32(0x12345678));
    const OI_DATAELEM tooLong = OI_ELEMENT_SEQ(many.data(), OI_UINT16(many.size()));
    EXPECT_EQ(locked([&] { return OI_SDPClient_ServiceSearch(onSearch, 5, &tooLong); }), OI_SDP_REQUEST_PARAMS_TOO_LONG);

    // Ranges that touch are in order; the request goes out as the Core lays it out.
    const OI_DATAELEM ok = OI_ELEMENT_SEQ(touching, 2);
    ASSERT_EQ(locked([&] { return OI_SDPClient_ServiceAttributeRequest(onAttributes, 0x10000, &ok); }), OI_OK);
    Bytes request = nextRequest();
    char tid[8];
    snprintf(tid, sizeof tid, "%04x", tidOf(request));
    EXPECT_EQ(hex(request), std::string("04") + tid + "0011" "00010000" "0064" "3508" "090009" "0a00090010" "00");
}

// An answer cut inside an element: a response that completes nothing is continued at once
// without a callback; complete pairs are handed up with more to come and the rest of a cut
// element is carried to the next response.
TEST_F(SdpClientRawTest, CarriesAnElementCutAcrossResponses) {
    const size_t before = heardCount();
    ASSERT_EQ(locked(attributeRequest), OI_OK);
    Bytes first = nextRequest();
    // The outer sequence holds (0x0001, uint16 0x1234) and (0x0100, "hello").
    answer(response(0x05, tidOf(first), "0005" "3510090001" "02abcd"));
    Bytes second = nextRequest();
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(tidOf(second), tidOf(first) + 1);
    EXPECT_EQ(hex(Bytes(second.end() - 3, second.end())), "02abcd") << hex(second);
    EXPECT_EQ(hex(Bytes(second.begin() + 5, second.end() - 3)), hex(Bytes(first.begin() + 5, first.end() - 1)))
        << "the same parameters before the state";
    EXPECT_EQ(second[4], first[4] + 2) << "the parameter length grew by the state";
    EXPECT_EQ(heardCount(), before);

    answer(response(0x05, tidOf(second), "000a" "09123409010025056865" "01ee"));
    EXPECT_EQ(waitHeard(before), "attr 0 more");
    EXPECT_EQ(now().pieces.back(), "(u1 u1234)");
    ASSERT_EQ(locked([] { return OI_SDPClient_ContinueRequest(); }), OI_OK);
    Bytes third = nextRequest();
    EXPECT_EQ(hex(Bytes(third.end() - 2, third.end())), "01ee");
    answer(response(0x05, tidOf(third), "0003" "6c6c6f" "00"));
    EXPECT_EQ(waitHeard(before + 1), "attr 0");
    EXPECT_EQ(now().pieces.back(), "(u100 'hello')");

    // ServiceSearchAttribute: a record's list is handed up only whole.
    const size_t next = heardCount();
    ASSERT_EQ(locked([] { return OI_SDPClient_ServiceSearchAttributeRequest(onAttributes, &kPattern, &kAllAttributes); }),
              OI_OK);
    Bytes r1 = nextRequest();
    answer(response(0x07, tidOf(r1), "0008" "350e" "3505090001" "08" "0101"));
    Bytes r2 = nextRequest();
    EXPECT_EQ(heardCount(), next);
    answer(response(0x07, tidOf(r2), "0008" "01" "3505090002" "0802" "00"));
    EXPECT_EQ(waitHeard(next), "attr 0");
    EXPECT_EQ(now().pieces.back(), "((u1 u1) (u2 u2))");
}

// Handles gathered over continuations stop at the caller's maximum: a full array ends the
// search whatever the server still offers; a response passing it is refused.
TEST_F(SdpClientRawTest, ServiceSearchHandlesStopAtTheMaximum) {
    for (int passing = 0; passing < 2; ++passing) {
        const size_t before = heardCount();
        ASSERT_EQ(locked(searchRequest), OI_OK);
        Bytes first = nextRequest();
        answer(response(0x03, tidOf(first), "0046001c" + handles(28) + "0101"));
        Bytes second = nextRequest();
        ASSERT_FALSE(second.empty());
        EXPECT_EQ(hex(Bytes(second.end() - 2, second.end())), "0101");
        EXPECT_EQ(heardCount(), before) << "no callback before the search ends";
        const int more = passing ? 21 : 20;
        answer(response(0x03, tidOf(second), "0046" + be16(unsigned(more)) + handles(more) + "0102"));
        EXPECT_EQ(waitHeard(before), passing ? "search 837 0" : "search 0 48");
    }
}

TEST_F(SdpClientRawTest, NoAnswerTimesOutAfterSevenSeconds) {
    const size_t before = heardCount();
    ASSERT_EQ(locked(searchRequest), OI_OK);
    ASSERT_FALSE(nextRequest().empty());
    EXPECT_EQ(waitHeard(before, 20000), "search 832 0");
    // The channel takes a new request.
    ASSERT_EQ(locked(searchRequest), OI_OK);
    Bytes request = nextRequest();
    answer(response(0x03, tidOf(request), "00010001" + handles(1) + "00"));
    EXPECT_EQ(waitHeard(before + 1), "search 0 1");
    EXPECT_EQ(now().handles, std::vector<OI_UINT32>{0x10000});
}

// A channel lost with a request outstanding is told through the disconnect callback only.
TEST_F(SdpClientRawTest, AChannelLostWithARequestOutIsOneDisconnect) {
    const size_t before = heardCount();
    ASSERT_EQ(locked(attributeRequest), OI_OK);
    ASSERT_FALSE(nextRequest().empty());
    ASSERT_EQ(peer("disconnect " + std::to_string(peerCid)), std::vector<std::string>{"status 0"});
    EXPECT_EQ(waitHeard(before), "disconnect");
    EXPECT_FALSE(waitOursUntil([&] { return heard.lines.size() > before + 1; }, 300));
    connect();
}

}  // namespace sdpclienttest
