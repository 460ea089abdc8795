// The SDP server against a second whole stack on the same air: the peer opens PSM 1 and sends
// real request PDUs; its stack hands back what ours answered. The three searches across
// continuations (Device ID record included), forged continuation states, malformed PDUs, and
// the admission table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "stack/core/oem.h"
#include "stack/l2cap/chanman.h"
#include "stack/profiles/device_id.h"
#include "stack/profiles/sdp_server.h"
#include "stack/profiles/tests/sdp_test_record.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/secmgr_ese.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::Bytes;
using l2captest::hex;
using l2captest::TwoStackFixture;
using l2captest::unhex;

std::string be16(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "%04x", v & 0xFFFF);
    return b;
}

// A request PDU: id, transaction id, parameter length, parameters.
std::string pdu(unsigned id, unsigned tid, const std::string& params) {
    char b[8];
    snprintf(b, sizeof b, "%02x", id);
    return b + be16(tid) + be16(unsigned(params.size() / 2)) + params;
}

struct Response {
    unsigned id = 0, tid = 0, length = 0;
    Bytes params;
};

Response parse(const Bytes& b) {
    Response r;
    if (b.size() < 5) return r;
    r.id = b[0];
    r.tid = unsigned(b[1] << 8 | b[2]);
    r.length = unsigned(b[3] << 8 | b[4]);
    r.params.assign(b.begin() + 5, b.end());
    return r;
}

unsigned get16(const Bytes& b, size_t at) {
    return unsigned(b[at] << 8 | b[at + 1]);
}

// Records of class 0x1101 named "Test service record number N".
struct TestRecord : SdpTestRecord {
    explicit TestRecord(int n) : SdpTestRecord("Test service record number ", n) {}
};

const char* kDescription = "PnP Information";

class SdpServerTest : public TwoStackFixture {
  protected:
    void SetUp() override {
        OI_SDPServer_RegisterDefaultConfig();
        TwoStackFixture::SetUp();
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_SDPServer_Init(nullptr), OI_OK);
        }
    }
    void TearDown() override {
        OI_StackLock();
        OI_SDPServer_Terminate();
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }

    // Device ID first (as the stack manager registers it at start), then `n` test records.
    void registerRecords(int n) {
        OI_StackLock();
        OI_DEVICE_ID_INFO info{};
        info.vendorId = 76;
        info.productId = 0x0A01;
        info.version = 0x0420;
        info.primaryRecord = TRUE;
        info.vendorIdSource = 1;
        info.value0xAFFF = 1;
        info.value0xA000 = 14020;
        info.serviceDescription = kDescription;
        EXPECT_EQ(OI_DI_Register(&info, &deviceId), OI_OK);
        for (int i = 0; i < n; ++i) {
            records.emplace_back(i);
            EXPECT_EQ(OI_SDPDB_AddServiceRecord(&records.back().record, nullptr), OI_OK);
        }
        OI_StackUnlock();
    }

    // A channel from the peer to PSM 1 (the peer's incoming MTU given, or its default); the
    // peer's CID.
    unsigned open(unsigned mtu = 0) {
        std::vector<std::string> answer = peer(mtu ? "connect 1 " + std::to_string(mtu) : "connect 1");
        EXPECT_FALSE(answer.empty());
        if (answer.empty()) return 0;
        unsigned cid = unsigned(std::stoul(answer[0].substr(4, answer[0].find(' ', 4) - 4)));
        std::string cfm = waitPeer("cfm " + std::to_string(cid) + " ");
        EXPECT_NE(cfm, "");
        EXPECT_EQ(l2captest::field(cfm, 4), 0u) << cfm;
        return cid;
    }
    // Sends one request and returns the response PDU (empty when none came).
    Bytes ask(unsigned cid, const std::string& request, int realMs = 5000) {
        std::vector<std::string> answer = peer("write " + std::to_string(cid) + " " + request);
        EXPECT_EQ(answer, std::vector<std::string>{"status 0"});
        std::string prefix = "data " + std::to_string(cid) + " ";
        std::string line = waitPeer(prefix, realMs);
        return line.empty() ? Bytes{} : unhex(line.substr(prefix.size()));
    }
    unsigned errorCode(unsigned cid, const std::string& request) {
        Response r = parse(ask(cid, request));
        EXPECT_EQ(r.id, 0x01u) << request;
        return r.params.size() == 2 ? get16(r.params, 0) : 0xFFFF;
    }

    // Follows continuations of an attribute request until the last PDU; the joined attribute
    // bytes and the number of PDUs. `before` and `after` surround the continuation state.
    Bytes attributeBytes(unsigned cid, unsigned id, const std::string& params, int* pdus,
                         std::vector<std::string>* states = nullptr, size_t limit = 256, unsigned maxCount = 0xFFFF) {
        Bytes joined;
        std::string state = "00";
        *pdus = 0;
        for (int guard = 0; guard < 400; ++guard) {
            Response r = parse(ask(cid, pdu(id, 0x100 + unsigned(guard), params + state)));
            EXPECT_EQ(r.id, id + 1) << hex(r.params);
            EXPECT_EQ(r.tid, 0x100u + unsigned(guard));
            if (r.id != id + 1) return joined;
            ++*pdus;
            unsigned count = get16(r.params, 0);
            EXPECT_LE(5 + r.params.size(), limit) << "a response passes the response limit";
            EXPECT_LE(count, maxCount) << "more attribute bytes than the peer's maximum";
            joined.insert(joined.end(), r.params.begin() + 2, r.params.begin() + 2 + count);
            Bytes rest(r.params.begin() + 2 + count, r.params.end());
            EXPECT_EQ(rest.size(), rest.empty() ? 0u : size_t(rest[0]) + 1);
            if (rest.size() == 1 && rest[0] == 0) return joined;
            state = hex(rest);
            if (states) states->push_back(state);
        }
        ADD_FAILURE() << "no end of the continuations";
        return joined;
    }

    // What the attribute lists of these records encode to, from the database itself.
    Bytes expectedAttributeLists(const std::vector<OI_UINT32>& handles, OI_UINT32 range, bool outer) {
        Bytes all;
        OI_StackLock();
        for (OI_UINT32 h : handles) {
            Bytes one;
            OI_UINT32 position = 0;
            const OI_SDP_ATTRIBUTE* a;
            OI_DATAELEM ids = OI_ELEMENT_UINT32(range);
            while (AttributeSearch(h, &ids, 1, &position, &a) == OI_OK) {
                OI_DATAELEM id = OI_ELEMENT_UINT16(a->id);
                for (const OI_DATAELEM* e : std::initializer_list<const OI_DATAELEM*>{&id, &a->value}) {
                    Bytes b(OI_DataElement_MarshalledSize(e));
                    OI_BYTE_STREAM s;
                    OI_ByteStream_InitWrite(&s, b.data(), OI_UINT16(b.size()));
                    EXPECT_TRUE(OI_DataElement_Marshal(&s, e));
                    one.insert(one.end(), b.begin(), b.end());
                }
            }
            Bytes header = one.size() > 255 ? Bytes{0x36, OI_BYTE(one.size() >> 8), OI_BYTE(one.size())}
                                            : Bytes{0x35, OI_BYTE(one.size())};
            if (outer) all.insert(all.end(), header.begin(), header.end());
            all.insert(all.end(), one.begin(), one.end());
        }
        OI_StackUnlock();
        if (!outer) return all;
        Bytes header = all.size() > 255 ? Bytes{0x36, OI_BYTE(all.size() >> 8), OI_BYTE(all.size())}
                                        : Bytes{0x35, OI_BYTE(all.size())};
        header.insert(header.end(), all.begin(), all.end());
        return header;
    }
    std::vector<OI_UINT32> localSearch(OI_UINT16 uuid) {
        std::vector<OI_UINT32> out;
        OI_StackLock();
        OI_DATAELEM u = OI_ELEMENT_UUID16(uuid);
        OI_UINT16 position = 0;
        OI_UINT32 h;
        while (OI_SDPDB_ServiceSearch(&u, 1, &position, &h) == OI_OK) out.push_back(h);
        OI_StackUnlock();
        return out;
    }

    std::deque<TestRecord> records;
    std::deque<SdpTestRecord> named;  // records with names of their own
    OI_UINT32 deviceId = 0;
};

// The browse-root pattern and the whole attribute range, as requests spell them.
const std::string kBrowsePattern = "3503191002";
const std::string kAllAttributes = "35050a0000ffff";

TEST_F(SdpServerTest, ServiceSearchContinuesPast61HandlesPerPdu) {
    registerRecords(69);  // with the Device ID record: 70 matches
    unsigned cid = open();
    Response first = parse(ask(cid, pdu(0x02, 1, kBrowsePattern + "0064" + "00")));
    ASSERT_EQ(first.id, 0x03u);
    ASSERT_GE(first.params.size(), 4u);
    EXPECT_EQ(get16(first.params, 0), 70u);
    ASSERT_EQ(get16(first.params, 2), 61u) << "(256 - 12) / 4 handles fit a PDU";
    ASSERT_EQ(first.params.size(), 4 + 61 * 4 + 3u);
    std::string state = hex(Bytes(first.params.end() - 3, first.params.end()));
    EXPECT_EQ(state.substr(0, 2), "02");
    Response second = parse(ask(cid, pdu(0x02, 2, kBrowsePattern + "0064" + state)));
    ASSERT_EQ(second.id, 0x03u);
    EXPECT_EQ(second.tid, 2u);
    EXPECT_EQ(get16(second.params, 0), 70u);
    ASSERT_EQ(get16(second.params, 2), 9u);
    EXPECT_EQ(second.params.back(), 0x00);
    std::vector<OI_UINT32> handles;
    for (const Response* r : {&first, &second})
        for (unsigned i = 0; i < get16(r->params, 2); ++i) {
            const Bytes& p = r->params;
            size_t at = 4 + 4 * i;
            handles.push_back(OI_UINT32(p[at]) << 24 | OI_UINT32(p[at + 1]) << 16 |
                              OI_UINT32(p[at + 2]) << 8 | p[at + 3]);
        }
    EXPECT_EQ(handles, localSearch(0x1002));
    EXPECT_NE(std::find(handles.begin(), handles.end(), deviceId), handles.end());
    // The maximum count bounds the total and ends the search.
    Response capped = parse(ask(cid, pdu(0x02, 3, kBrowsePattern + "0005" + "00")));
    EXPECT_EQ(get16(capped.params, 0), 5u);
    EXPECT_EQ(get16(capped.params, 2), 5u);
    EXPECT_EQ(capped.params.back(), 0x00);
}

TEST_F(SdpServerTest, ServiceAttributeOfTheDeviceIdRecordAcrossContinuations) {
    registerRecords(0);
    unsigned cid = open();
    Bytes want = expectedAttributeLists({deviceId}, 0x0000FFFF, false);
    Bytes wantWithHeader = Bytes{0x35, OI_BYTE(want.size())};
    wantWithHeader.insert(wantWithHeader.end(), want.begin(), want.end());
    // At most 7 attribute bytes a PDU: many continuations.
    char handle[9];
    snprintf(handle, sizeof handle, "%08x", deviceId);
    int pdus = 0;
    Bytes got = attributeBytes(cid, 0x04, std::string(handle) + "0007" + kAllAttributes, &pdus);
    EXPECT_EQ(hex(got), hex(wantWithHeader));
    EXPECT_GT(pdus, 10);
    // The vendor id 76 from the Bluetooth SIG, and the description.
    EXPECT_NE(hex(got).find("0902010900"
                            "4c"),
              std::string::npos);
    EXPECT_NE(hex(got).find("0902050900"
                            "01"),
              std::string::npos);
    EXPECT_NE(hex(got).find(hex(Bytes(kDescription, kDescription + strlen(kDescription)))),
              std::string::npos);
    // In one PDU when the peer allows.
    got = attributeBytes(cid, 0x04, std::string(handle) + "ffff" + kAllAttributes, &pdus);
    EXPECT_EQ(pdus, 1);
    EXPECT_EQ(hex(got), hex(wantWithHeader));
}

TEST_F(SdpServerTest, ServiceSearchAttributeOverEveryRecordAcrossContinuations) {
    registerRecords(20);
    unsigned cid = open();
    std::vector<OI_UINT32> handles = localSearch(0x1002);
    ASSERT_EQ(handles.size(), 21u);
    Bytes want = expectedAttributeLists(handles, 0x0000FFFF, true);
    ASSERT_GT(want.size(), 1500u);
    int pdus = 0;
    std::vector<std::string> states;
    Bytes got = attributeBytes(cid, 0x06, kBrowsePattern + "ffff" + kAllAttributes, &pdus, &states);
    EXPECT_EQ(hex(got), hex(want));
    EXPECT_GE(pdus, int(want.size() / 246));
    // What came back parses as one list of 21 records.
    {
        stacktest::StackLockScope stackLock;
        OI_BYTE_STREAM s;
        OI_ByteStream_InitRead(&s, got.data(), OI_UINT16(got.size()));
        OI_DATAELEM tree;
        ASSERT_EQ(OI_DataElement_Unmarshal(&s, &tree), OI_OK);
        EXPECT_EQ(tree.size, 21);
        OI_DataElement_Free(&tree);
    }
    // Once the answer is complete, no state of it is taken any more.
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(errorCode(cid, pdu(0x06, 9, kBrowsePattern + "ffff" + kAllAttributes + states[0])), 0x0005u);
    // A pattern that matches nothing: an empty list.
    Response none = parse(ask(cid, pdu(0x06, 10,
                                       "3503191234"
                                       "ffff" +
                                           kAllAttributes + "00")));
    EXPECT_EQ(hex(none.params), "0002350000");
}

// MaximumAttributeByteCount counts the attribute bytes alone; its smallest value, 7, is answered
// across continuations even where the list headers take 3 bytes each.
TEST_F(SdpServerTest, TheSmallestMaximumAttributeByteCountIsAnsweredAcrossContinuations) {
    registerRecords(2);
    OI_UINT32 big = 0;
    OI_StackLock();
    named.emplace_back(std::string(300, 'x'), 0);
    EXPECT_EQ(OI_SDPDB_AddServiceRecord(&named.back().record, &big), OI_OK);
    OI_StackUnlock();
    unsigned cid = open();
    Bytes want = expectedAttributeLists({big}, 0x0000FFFF, false);
    ASSERT_GT(want.size(), 255u);
    Bytes wantWithHeader = {0x36, OI_BYTE(want.size() >> 8), OI_BYTE(want.size())};
    wantWithHeader.insert(wantWithHeader.end(), want.begin(), want.end());
    char handle[9];
    snprintf(handle, sizeof handle, "%08x", big);
    int pdus = 0;
    Bytes got = attributeBytes(cid, 0x04, std::string(handle) + "0007" + kAllAttributes, &pdus, nullptr, 256, 7);
    EXPECT_EQ(hex(got), hex(wantWithHeader));
    EXPECT_GE(pdus, int(wantWithHeader.size() / 7));
    got = attributeBytes(cid, 0x06, kBrowsePattern + "0007" + kAllAttributes, &pdus, nullptr, 256, 7);
    EXPECT_EQ(hex(got), hex(expectedAttributeLists(localSearch(0x1002), 0x0000FFFF, true)));
}

// The peer's smallest incoming MTU, 128, bounds every response: 29 handles a PDU, 120 bytes of
// byte count and attributes.
TEST_F(SdpServerTest, TheSmallestMtuBoundsEveryResponse) {
    registerRecords(69);
    unsigned cid = open(128);
    std::vector<OI_UINT32> handles;
    std::string state = "00";
    for (int i = 0; i < 5; ++i) {
        Response r = parse(ask(cid, pdu(0x02, 1, kBrowsePattern + "0064" + state)));
        ASSERT_EQ(r.id, 0x03u);
        EXPECT_LE(5 + r.params.size(), 128u);
        EXPECT_EQ(get16(r.params, 0), 70u);
        unsigned current = get16(r.params, 2);
        EXPECT_EQ(current, i < 2 ? 29u : 12u);
        for (unsigned k = 0; k < current; ++k) {
            const Bytes& p = r.params;
            size_t at = 4 + 4 * k;
            handles.push_back(OI_UINT32(p[at]) << 24 | OI_UINT32(p[at + 1]) << 16 |
                              OI_UINT32(p[at + 2]) << 8 | p[at + 3]);
        }
        state = hex(Bytes(r.params.begin() + 4 + 4 * current, r.params.end()));
        if (state == "00") break;
    }
    EXPECT_EQ(handles, localSearch(0x1002));
    int pdus = 0;
    Bytes got = attributeBytes(cid, 0x06, kBrowsePattern + "ffff" + kAllAttributes, &pdus, nullptr, 128);
    EXPECT_EQ(hex(got), hex(expectedAttributeLists(localSearch(0x1002), 0x0000FFFF, true)));
    EXPECT_GE(pdus, int(got.size() / 118));
}

TEST_F(SdpServerTest, ForgedContinuationStatesAreRefused) {
    registerRecords(20);
    unsigned cid = open();
    const std::string ssa = kBrowsePattern + "ffff" + kAllAttributes;
    Response first = parse(ask(cid, pdu(0x06, 1, ssa + "00")));
    ASSERT_EQ(first.id, 0x07u);
    std::string state = hex(Bytes(first.params.end() - 3, first.params.end()));
    ASSERT_EQ(state.substr(0, 2), "02");
    unsigned value = unsigned(std::stoul(state.substr(2), nullptr, 16));
    unsigned other = open();
    char handle[9];
    snprintf(handle, sizeof handle, "%08x", deviceId);
    struct Case {
        const char* name;
        unsigned channel;
        std::string request;
    } cases[] = {
        {"one past the value issued", cid, pdu(0x06, 2, ssa + "02" + be16(value + 1))},
        {"one before the value issued", cid, pdu(0x06, 2, ssa + "02" + be16(value - 1))},
        {"far beyond the data", cid, pdu(0x06, 2, ssa + "02" + "f000")},
        {"zero", cid, pdu(0x06, 2, ssa + "02" + "0000")},
        {"another attribute list", cid, pdu(0x06, 2, kBrowsePattern + "ffff" + "3503090001" + state)},
        {"another maximum byte count", cid, pdu(0x06, 2, kBrowsePattern + "fff0" + kAllAttributes + state)},
        {"another pattern", cid,
         pdu(0x06, 2,
             "3503191200"
             "ffff" +
                 kAllAttributes + state)},
        {"another request", cid, pdu(0x04, 2, std::string(handle) + "ffff" + kAllAttributes + state)},
        {"another channel", other, pdu(0x06, 2, ssa + state)},
    };
    for (const Case& c : cases) EXPECT_EQ(errorCode(c.channel, c.request), 0x0005u) << c.name;
    // This server's states are 2 bytes long: a request with another length is of a wrong size.
    EXPECT_EQ(errorCode(cid, pdu(0x06, 2, ssa + "03" + state.substr(2) + "00")), 0x0004u) << "a 3-byte state";
    EXPECT_EQ(errorCode(cid, pdu(0x06, 2, ssa + "01" + "05")), 0x0004u) << "a one-byte state";
    EXPECT_EQ(errorCode(cid, pdu(0x06, 2, ssa + "10" + std::string(32, '0'))), 0x0004u) << "a 16-byte state";
    // The state issued still works after all that, on its own channel.
    Response next = parse(ask(cid, pdu(0x06, 3, ssa + state)));
    EXPECT_EQ(next.id, 0x07u);
    EXPECT_EQ(next.tid, 3u);
}

TEST_F(SdpServerTest, MalformedRequestsGetTheirErrorCodes) {
    registerRecords(2);
    unsigned cid = open();
    char handle[9];
    snprintf(handle, sizeof handle, "%08x", deviceId);
    const std::string h = handle;
    std::string thirteen = "3527";
    for (int i = 0; i < 13; ++i) thirteen += "191101";
    std::string deep;
    for (int i = 0; i < 17; ++i) {
        char b[8];
        snprintf(b, sizeof b, "35%02x", 2 * (17 - i - 1) + 3);
        deep += b;
    }
    deep += "090001";
    struct Case {
        const char* name;
        std::string request;
        unsigned code;
    } cases[] = {
        {"unknown PDU id", pdu(0x08, 1, "00"), 0x0003},
        {"a response PDU id", pdu(0x03, 1, "00"), 0x0003},
        {"parameter length longer than the PDU",
         "020001"
         "0009" +
             kBrowsePattern + "000100",
         0x0004},
        {"parameter length shorter than the PDU",
         "020001"
         "0002" +
             kBrowsePattern + "000100",
         0x0004},
        {"maximum count 0",
         pdu(0x02, 1,
             kBrowsePattern + "0000"
                              "00"),
         0x0003},
        {"maximum count missing", pdu(0x02, 1, kBrowsePattern), 0x0003},
        {"13 UUIDs",
         pdu(0x02, 1,
             thirteen + "0010"
                        "00"),
         0x0003},
        {"empty pattern",
         pdu(0x02, 1,
             "3500"
             "0010"
             "00"),
         0x0003},
        {"pattern not a sequence",
         pdu(0x02, 1,
             "191101"
             "0010"
             "00"),
         0x0003},
        {"pattern of numbers",
         pdu(0x02, 1,
             "3503091101"
             "0010"
             "00"),
         0x0003},
        {"pattern longer than the request",
         pdu(0x02, 1,
             "3509191101"
             "0010"
             "00"),
         0x0003},
        {"pattern with a 4-byte length beyond 16 bits",
         pdu(0x02, 1,
             "3700010003191101"
             "0010"
             "00"),
         0x0003},
        {"pattern with a reserved element",
         pdu(0x02, 1,
             "35024800"
             "0010"
             "00"),
         0x0003},
        {"continuation state missing", pdu(0x02, 1, kBrowsePattern + "0010"), 0x0004},
        {"bytes after the continuation state",
         pdu(0x02, 1,
             kBrowsePattern + "0010"
                              "00"
                              "00"),
         0x0004},
        {"continuation state cut short",
         pdu(0x02, 1,
             kBrowsePattern + "0010"
                              "0200"),
         0x0004},
        {"attribute request of 5 bytes", pdu(0x04, 1, h + "00"), 0x0004},
        {"maximum attribute bytes 6", pdu(0x04, 1, h + "0006" + kAllAttributes + "00"), 0x0003},
        {"unknown handle",
         pdu(0x04, 1,
             "12345678"
             "0100" +
                 kAllAttributes + "00"),
         0x0002},
        {"empty attribute list",
         pdu(0x04, 1,
             h + "0100"
                 "3500"
                 "00"),
         0x0003},
        {"attribute list of uint8",
         pdu(0x04, 1,
             h + "0100"
                 "35020801"
                 "00"),
         0x0003},
        {"attribute list not a sequence",
         pdu(0x04, 1,
             h + "0100"
                 "090001"
                 "00"),
         0x0003},
        {"attribute list nested too deep", pdu(0x04, 1, h + "0100" + deep + "00"), 0x0003},
        {"attribute list longer than the request",
         pdu(0x04, 1,
             h + "0100"
                 "3509090001"
                 "00"),
         0x0003},
        {"search-attribute maximum 6", pdu(0x06, 1, kBrowsePattern + "0006" + kAllAttributes + "00"), 0x0003},
        {"search-attribute without a list", pdu(0x06, 1, kBrowsePattern + "0100"), 0x0003},
        {"search-attribute with a bad pattern",
         pdu(0x06, 1,
             "3500"
             "0100" +
                 kAllAttributes + "00"),
         0x0003},
    };
    for (const Case& c : cases) EXPECT_EQ(errorCode(cid, c.request), c.code) << c.name;
    // Requests shorter than a header get no answer; the next one is answered as usual.
    EXPECT_EQ(peer("write " + std::to_string(cid) + " 02000100"), std::vector<std::string>{"status 0"});
    Response r = parse(ask(cid, pdu(0x04, 0x77, h + "0007" + kAllAttributes + "00")));
    EXPECT_EQ(r.id, 0x05u) << "7 maximum attribute bytes are enough";
    EXPECT_EQ(r.tid, 0x77u);
}

// Requests that come faster than the channel writes: the second answer waits for the first
// write to complete and then goes out; a third request meanwhile is not answered.
TEST_F(SdpServerTest, AnAnswerWaitsForTheWriteBeforeIt) {
    registerRecords(0);
    unsigned cid = open();
    // One answer first: our side of the channel has then seen its configuration end too (the
    // peer's may end before ours).
    const std::string search = pdu(0x02, 0x10, kBrowsePattern + "0010" + "00");
    EXPECT_EQ(parse(ask(cid, search)).id, 0x03u);
    // Our side of the peer's channel: the one whose data goes to the server.
    OI_StackLock();
    OI_UINT16 ours = 0;
    for (OI_UINT16 c = 0x0040; c < 0x1000 && !ours; ++c) {
        OI_L2CAP_CHANNEL* channel = nullptr;
        if (OI_ChanMan_GetChannel(c, &channel) == OI_OK &&
            channel->recvDataInd == OI_SDPServer_IncomingRequest)
            ours = c;
    }
    if (!ours) OI_StackUnlock();
    ASSERT_NE(ours, 0);
    for (unsigned tid : {0x11u, 0x12u, 0x13u}) {
        Bytes request = unhex(pdu(0x02, tid,
                                  kBrowsePattern + "0010"
                                                   "00"));
        // What L2CAP hands the server for each received request, here back to back.
        OI_SDPServer_IncomingRequest(ours, request.data(), OI_UINT16(request.size()));
    }
    OI_StackUnlock();
    std::string prefix = "data " + std::to_string(cid) + " ";
    for (unsigned tid : {0x11u, 0x12u}) {
        std::string line = waitPeer(prefix);
        ASSERT_NE(line, "");
        Response r = parse(unhex(line.substr(prefix.size())));
        EXPECT_EQ(r.id, 0x03u);
        EXPECT_EQ(r.tid, tid);
    }
    EXPECT_EQ(waitPeer(prefix, 300), "") << "the third request overlapped a waiting answer";
    EXPECT_TRUE(logged("Client sent overlapping request"));
    // Once everything is written, requests are answered again.
    Response next = parse(ask(cid, pdu(0x02, 0x14,
                                       kBrowsePattern + "0010"
                                                        "00")));
    EXPECT_EQ(next.tid, 0x14u);
}

OI_BOOL refuseAll(const BD_ADDR*) {
    return FALSE;
}
OI_BOOL acceptAll(const BD_ADDR*) {
    return TRUE;
}

TEST_F(SdpServerTest, AdmissionTableDecidesWhoMayConnect) {
    registerRecords(0);
    static const OI_SDP_SERVER_CALLBACKS refuse = {refuseAll}, accept = {acceptAll};
    OI_StackLock();
    EXPECT_EQ(OI_SDPServer_RegisterCallback(&refuse), OI_OK);
    OI_StackUnlock();
    std::vector<std::string> answer = peer("connect 1");
    ASSERT_FALSE(answer.empty());
    const std::string cid = answer[0].substr(4, answer[0].find(' ', 4) - 4);
    EXPECT_EQ(waitPeer("cfm " + cid + " "),
              "cfm " + cid + " 0 0 " + std::to_string(OI_L2CAP_CONNECT_REFUSED_NO_RESOURCES));
    OI_StackLock();
    EXPECT_EQ(OI_SDPServer_RegisterCallback(&accept), OI_OK);
    OI_StackUnlock();
    unsigned ok = open();
    Response r = parse(ask(ok, pdu(0x02, 5,
                                   kBrowsePattern + "0010"
                                                    "00")));
    EXPECT_EQ(r.id, 0x03u);
    // The configured three channels at most.
    open();
    open();
    answer = peer("connect 1");
    ASSERT_FALSE(answer.empty());
    const std::string fourth = answer[0].substr(4, answer[0].find(' ', 4) - 4);
    EXPECT_NE(waitPeer("cfm " + fourth + " "), "cfm " + fourth + " 0 0 0");
}

// SDP needs no security: under the stack's default security database (level 2 for every other
// service), an unpaired peer opens PSM 1 and gets the records, while our user would never answer
// a pairing, and no pairing is even started.
TEST_F(SdpServerTest, AnUnpairedPeerBrowsesUnderTheDefaultSecurityDatabase) {
    registerRecords(1);
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_SECMGR_RegisterSecurityDB(&oi_oem_default_security_db), OI_OK);
        secmgrtest::ese->confirm = std::nullopt;
    }
    unsigned cid = open();
    ASSERT_NE(cid, 0u);
    Response r = parse(ask(cid, pdu(0x02, 7,
                                   kBrowsePattern + "0010"
                                                    "00")));
    EXPECT_EQ(r.id, 0x03u) << hex(r.params);
    ASSERT_GE(r.params.size(), 4u);
    EXPECT_EQ(get16(r.params, 2), 2u) << "the Device ID record and the test record";
    OI_StackLock();
    EXPECT_EQ(secmgrtest::ese->count("ioCapabilityRequest"), 0u);
    EXPECT_EQ(secmgrtest::ese->count("userConfirmationRequest"), 0u);
    EXPECT_TRUE(secmgrtest::ese->keys.empty());
    OI_StackUnlock();
}

TEST(SdpServerStart, RegisterCallbackBeforeInitialisationIs103) {
    static const OI_SDP_SERVER_CALLBACKS table = {acceptAll};
    EXPECT_EQ(OI_SDPServer_RegisterCallback(&table), OI_STATUS_NOT_INITIALIZED);
}

}  // namespace
