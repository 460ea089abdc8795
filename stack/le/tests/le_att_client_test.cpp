// The ATT client against a raw ATT peer over the virtual air: the requests' bytes and
// refusals, every response format and its local codes, responses that match nothing, Write
// Commands, the 30 s limit, and the refusals for missing security met by pairing or
// encryption.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "stack/le/le_att_client.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_gatt_client.h"
#include "stack/le/tests/le_att_fixture.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/le_security_owner.h"
#include "testing/stack/stack_lock.h"

namespace atttest {
namespace {

using l2captest::hex;

// Static initialisation runs this before any test starts, so the peer already knows the owner
// verbs when a test sends one. SetUp names the constant only to mark it as used.
const bool kOwnerVerbs = leowner::registerPeerVerbs();

// What the client's callbacks reported, one line each (stack lock held).
std::vector<std::string> got;

std::string status(OI_UINT8 s) {
    return std::to_string(s);
}

void onMtu(LE_ATT_BEARER*, OI_UINT8 s, OI_UINT16 mtu, void*) {
    got.push_back("mtu " + status(s) + " " + std::to_string(mtu));
}

// A 16-bit type prints as its two bytes in wire order, so 0x2800 under handle 1 becomes "1:0028".
// The 16-byte buffer holds the largest UUID, and r[i].type.size decides how much of it is printed.
void onFindInfo(LE_ATT_BEARER*, OI_UINT8 s, const LE_ATT_FIND_INFO_RECORD* r, OI_UINT16 count, void*) {
    std::string line = "info " + status(s);
    for (OI_UINT16 i = 0; i < count; ++i) {
        OI_BYTE bytes[16];
        LE_GAP_UuidToBytes(bytes, &r[i].type, 1);
        line += " " + std::to_string(r[i].handle) + ":" + hex(bytes, r[i].type.size);
    }
    got.push_back(line);
}

// Each record is two 16-bit handles, hence four bytes per count. A null pointer prints as nothing,
// which leaves the trailing space in lines such as "bytype 225 0 ".
void onFindByType(LE_ATT_BEARER*, OI_UINT8 s, const OI_BYTE* pairs, OI_UINT16 count, void*) {
    got.push_back("bytype " + status(s) + " " + std::to_string(count) + " " + hex(pairs, pairs ? count * 4u : 0));
}

// An empty value and a failure without a value both end in a space, so the status is what tells
// "read 0 " from "read 10 ".
void onRead(LE_ATT_BEARER*, OI_UINT8 s, const OI_BYTE* value, OI_UINT16 length, void*) {
    got.push_back("read " + status(s) + " " + hex(value, value ? length : 0));
}

// The pair length counts the two handle bytes as well, so a pair of 7 carries a 5-byte value.
// Malformed responses are expected as "type 169 0": with no records the loop is not entered, and
// the subtraction never runs on a pair length of 0.
void onReadByType(LE_ATT_BEARER*, OI_UINT8 s, const LE_ATT_READ_BY_TYPE_RECORD* r, OI_UINT16 count, OI_UINT8 pair,
                  void*) {
    std::string line = "type " + status(s) + " " + std::to_string(pair);
    for (OI_UINT16 i = 0; i < count; ++i)
        line += " " + std::to_string(r[i].handle) + ":" + hex(r[i].value, pair - 2u);
    got.push_back(line);
}

// Here four bytes of each record are the start and end handles, so a pair length of 6 leaves a
// 2-byte value, as in "1-7:0f18".
void onReadByGroup(LE_ATT_BEARER*, OI_UINT8 s, const LE_ATT_READ_BY_GROUP_RECORD* r, OI_UINT16 count,
                   OI_UINT8 pair, void*) {
    std::string line = "group " + status(s) + " " + std::to_string(pair);
    for (OI_UINT16 i = 0; i < count; ++i)
        line += " " + std::to_string(r[i].handle) + "-" + std::to_string(r[i].endHandle) + ":" +
                hex(r[i].value, pair - 4u);
    got.push_back(line);
}

void onWrite(LE_ATT_BEARER*, OI_UINT8 s, void*) {
    got.push_back("write " + status(s));
}

// A missing echo prints as "-" so that it cannot be mistaken for an echoed value of zero bytes.
void onPrepare(LE_ATT_BEARER*, OI_UINT8 s, OI_UINT16 handle, OI_UINT16 offset, const OI_BYTE* value,
               OI_UINT16 length, void*) {
    got.push_back("prepare " + status(s) + " " + std::to_string(handle) + " " + std::to_string(offset) + " " +
                  (value ? hex(value, length) : "-"));
}

// The 16-bit value goes in through the uuid32 member, with size 2 marking how much of it counts.
// The initialiser zeroes the rest of the union.
LE_UUID uuid16(OI_UINT16 v) {
    LE_UUID u{};
    u.size = 2;
    u.value.uuid32 = v;
    return u;
}

// Requests several cases of the table below share.
OI_STATUS declarations(LE_ATT_BEARER* b) {
    // The first field is the ATT opcode, followed by the handle range and the type. Together they
    // go out as 08 0100 ffff 0328, with the 16-bit numbers low byte first.
    const LE_ATT_READ_BY_TYPE_PARAMS p{0x08, 1, 0xFFFF, uuid16(0x2803)};
    return LE_ATT_ReadByTypeRequest(b, onReadByType, &p, nullptr);
}

// Read By Group Type takes the same parameter struct as Read By Type. The opcode field, 0x10 here,
// sits in the struct, so it has to match the function called.
OI_STATUS primaryServices(LE_ATT_BEARER* b) {
    const LE_ATT_READ_BY_TYPE_PARAMS p{0x10, 1, 0xFFFF, uuid16(0x2800)};
    return LE_ATT_ReadByGroupTypeRequest(b, onReadByGroup, &p, nullptr);
}

OI_STATUS informationOf5To6(LE_ATT_BEARER* b) {
    return LE_ATT_FindInformationRequest(b, onFindInfo, 5, 6, nullptr);
}

OI_STATUS prepareOneByte(LE_ATT_BEARER* b) {
    const OI_BYTE v[1] = {0xAA};
    return LE_ATT_PrepareWriteRequest(b, onPrepare, 6, 0, v, 1, nullptr);
}

// Fixture for the client tests: open() makes the link and finds the bearer, a test starts a
// request under the stack lock, answer() lets the peer reply, and next() takes the resulting
// callback line from the shared list.
class AttClient : public AttAir {
  public:
    // The list and the owner state are globals shared by all tests, so they are reset before the
    // stacks start. Otherwise a change such as encryptOnConnect = false would carry over into the
    // next test.
    void SetUp() override {
        (void)kOwnerVerbs;
        OI_StackLock();
        got.clear();
        leowner::state() = leowner::OwnerState{};
        OI_StackUnlock();
        AttAir::SetUp();
    }
    // The owner leaves while the stack is still up, before the base class terminates it. This runs
    // for tests without an owner too.
    void TearDown() override {
        OI_StackLock();
        leowner::leaveOwner();
        OI_StackUnlock();
        AttAir::TearDown();
    }
    // A link with us as central, and our bearer on it.
    void open() {
        // Fatal assertions return from the enclosing function, which therefore has to be void. The
        // bearer is handed over through the member instead.
        ASSERT_NE(connect(0), nullptr);
        OI_StackLock();
        EXPECT_NE(LE_GATT_CreateSession(link), 0);
        // The lookup comes after the session is created, and both happen under one hold of the
        // lock, so nothing can change the link between them.
        bearer = LE_ATT_FindBearer(link);
        OI_StackUnlock();
        ASSERT_NE(bearer, nullptr);
    }
    // A read of handle 3 started, and the peer sees its request.
    void readHandle3() {
        OI_StackLock();
        EXPECT_EQ(LE_ATT_ReadRequest(bearer, onRead, 3, nullptr), OI_OK);
        OI_StackUnlock();
        EXPECT_EQ(nextAtPeer(), "0a0300");
    }
    // The next callback line ("" after the wait).
    std::string next(int realMs = 5000) {
        // The condition has a side effect: when it succeeds it has already removed the line. Each
        // call thus consumes exactly one report, oldest first, and lines that arrive together are
        // kept for later calls.
        std::string line;
        waitOursUntil(
            [&] {
                if (got.empty()) return false;
                line = got.front();
                got.erase(got.begin());
                return true;
            },
            realMs);
        return line;
    }
    // The peer answers with these PDUs.
    void answer(const std::string& pdus) {
        // The peer splits the string at spaces and sends each word as a PDU of its own, so one
        // call can deliver several. It still replies with a single line.
        const std::vector<std::string> r = peer("att " + pdus);
        ASSERT_EQ(r.size(), 1u);
        // The line holds one status per PDU, for example "status 0 0" for two, so only its start
        // is compared.
        EXPECT_EQ(r[0].rfind("status 0", 0), 0u) << r[0];
    }
    // Set by open() and owned by the stack. Tests read its fields to see whether a request, a
    // timer or a security step is outstanding.
    LE_ATT_BEARER* bearer = nullptr;
};

TEST_F(AttClient, RequestsGoOutAsTheirPdusAndEachResponseFormatReachesItsCallback) {
    open();
    // The bytes count up from 0 so that their order shows: uuid128[0] is the most significant byte
    // and leaves last, giving 0f0e...0100 on the wire.
    LE_UUID wide{};
    wide.size = 16;
    for (int i = 0; i < 16; ++i) wide.value.uuid128[i] = static_cast<OI_UINT8>(i);
    // Each case names the request, the PDU the peer must see, its answer and the callback line. A
    // code sent in an Error Response is passed on as it is (0a becomes 10). An answer the client
    // cannot parse gets a local code, which differs by request and sometimes between too short and
    // badly formed, as 166 and 167 do for information.
    struct Case {
        const char* name;
        std::function<OI_STATUS(LE_ATT_BEARER*)> request;
        const char* pdu;
        const char* response;
        const char* reported;
    } cases[] = {
        {"mtu: the server's 20 counts as 23", [](LE_ATT_BEARER* b) { return LE_ATT_ExchangeMtuRequest(b, onMtu, 185, nullptr); },
         "02b900", "031400", "mtu 0 23"},
        {"info 16-bit", [](LE_ATT_BEARER* b) { return LE_ATT_FindInformationRequest(b, onFindInfo, 1, 0xFFFF, nullptr); },
         "040100ffff", "05010100002802000328", "info 0 1:0028 2:0328"},
        {"info 128-bit", informationOf5To6,
         "0405000600", "050205000f0e0d0c0b0a09080706050403020100", "info 0 5:0f0e0d0c0b0a09080706050403020100"},
        {"info 128-bit with a byte more", informationOf5To6,
         "0405000600", "050205000f0e0d0c0b0a0908070605040302010000", "info 167"},
        {"info format 3", informationOf5To6,
         "0405000600", "0503050000280600", "info 167"},
        {"info too short", informationOf5To6,
         "0405000600", "0501050000", "info 166"},
        {"by type value", [](LE_ATT_BEARER* b) {
             // The value is sent in the order given, so 0x180F is written here low byte first,
             // while the type 0x2800 is passed as a number and converted.
             const OI_BYTE v[2] = {0x0F, 0x18};
             return LE_ATT_FindByTypeValueRequest(b, onFindByType, 0x2800, 1, 0xFFFF, v, 2, nullptr); },
         "060100ffff00280f18", "07010007000800ffff", "bytype 0 2 010007000800ffff"},
        {"by type value not a multiple of 4", [](LE_ATT_BEARER* b) {
             // Without a value the PDU stops after the type. The answer carries five bytes after
             // its opcode, one more than a whole record of four, and the entire response is
             // rejected instead of the first record being reported.
             return LE_ATT_FindByTypeValueRequest(b, onFindByType, 0x2800, 1, 0xFFFF, nullptr, 0, nullptr); },
         "060100ffff0028", "070100070008", "bytype 225 0 "},
        {"by type: pairs of 7", declarations,
         "080100ffff0328", "0907020002030019020400100405001a", "type 0 7 2:0203001902 4:100405001a"},
        {"by type with a 128-bit type", [&wide](LE_ATT_BEARER* b) {
             // A 16-byte type makes the request 21 bytes long, still within the default MTU of 23.
             // The answer's pair length of 3 leaves one value byte for handle 3.
             LE_ATT_READ_BY_TYPE_PARAMS p{0x08, 1, 0x10, wide};
             return LE_ATT_ReadByTypeRequest(b, onReadByType, &p, nullptr); },
         "08010010000f0e0d0c0b0a09080706050403020100", "09030300aa", "type 0 3 3:aa"},
        {"by type: pair length 1", declarations,
         "080100ffff0328", "0901aabb", "type 169 0"},
        {"by type: a broken pair", declarations,
         "080100ffff0328", "09030300aa04", "type 169 0"},
        {"by type too short", declarations,
         "080100ffff0328", "090203", "type 168 0"},
        {"by group type", primaryServices,
         "100100ffff0028", "1106010007000f1808000a000118", "group 0 6 1-7:0f18 8-10:0118"},
        {"by group: pair length 3", primaryServices,
         "100100ffff0028", "1103010007000f", "group 171 0"},
        {"by group too short", primaryServices,
         "100100ffff0028", "1104010007", "group 170 0"},
        {"read", [](LE_ATT_BEARER* b) { return LE_ATT_ReadRequest(b, onRead, 3, nullptr); }, "0a0300", "0b6465",
         "read 0 6465"},
        {"read an empty value", [](LE_ATT_BEARER* b) { return LE_ATT_ReadRequest(b, onRead, 3, nullptr); }, "0a0300",
         "0b", "read 0 "},
        {"read blob", [](LE_ATT_BEARER* b) { return LE_ATT_ReadBlobRequest(b, onRead, 6, 22, nullptr); },
         "0c06001600", "0d1617", "read 0 1617"},
        {"write", [](LE_ATT_BEARER* b) {
             const OI_BYTE v[2] = {0xAA, 0xBB};
             // The fields are opcode, handle, length and value. Opcode 0x12 asks for a response,
             // so the bearer stays occupied until 13 arrives.
             LE_ATT_WRITE_PARAMS p{0x12, 3, 2, v};
             return LE_ATT_WriteRequest(b, onWrite, &p, nullptr); },
         "120300aabb", "13", "write 0"},
        {"write answered with bytes still succeeds", [](LE_ATT_BEARER* b) {
             // A length of 0 with a null value is a valid write of nothing, and the PDU ends after
             // the handle.
             LE_ATT_WRITE_PARAMS p{0x12, 3, 0, nullptr};
             return LE_ATT_WriteRequest(b, onWrite, &p, nullptr); },
         "120300", "1300", "write 0"},
        {"prepare write echoes", [](LE_ATT_BEARER* b) {
             // Handle 6 and offset 2 precede the value, each low byte first: 16 0600 0200 aabb.
             // The callback reports what the peer echoed, which is why the shorter echoes in the
             // next cases change the line.
             const OI_BYTE v[2] = {0xAA, 0xBB};
             return LE_ATT_PrepareWriteRequest(b, onPrepare, 6, 2, v, 2, nullptr); },
         "1606000200aabb", "1706000200aabb", "prepare 0 6 2 aabb"},
        {"prepare write without an echo", prepareOneByte,
         "1606000000aa", "1706000000", "prepare 0 6 0 -"},
        {"prepare write too short", prepareOneByte,
         "1606000000aa", "17060000", "prepare 172 0 0 -"},
        {"execute", [](LE_ATT_BEARER* b) { return LE_ATT_ExecuteWriteRequest(b, onWrite, 1, nullptr); }, "1801",
         "1900", "write 0"},
        {"an error response", [](LE_ATT_BEARER* b) { return LE_ATT_ReadRequest(b, onRead, 9, nullptr); }, "0a0900",
         "010a09000a", "read 10 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OI_StackLock();
        // Each case its own exchange: the bearer's MTU back to the default.
        bearer->mtu = LE_ATT_DEFAULT_MTU;
        // Success here also shows that the previous case released the bearer, since a request
        // still outstanding would make this one fail as busy.
        EXPECT_EQ(c.request(bearer), OI_OK);
        OI_StackUnlock();
        // Waiting for the request to reach the peer keeps the order right: a response that comes
        // with nothing outstanding is dropped, and the case would then time out.
        EXPECT_EQ(nextAtPeer(), c.pdu);
        answer(c.response);
        EXPECT_EQ(next(), c.reported);
    }
}

// We offer 185 (b900) and the peer answers 300 (2c01), so both our bearer and our server session
// settle on 185.
TEST_F(AttClient, TheMtuIsTheSmallerOfBothAndExchangedOnce) {
    open();
    {
        // A scoped lock is used because ASSERT_NE below can return from the test, and the lock
        // must be released on that path too.
        stacktest::StackLockScope stackLock;
        // 22 is below the ATT minimum of 23. The refusal does not use up the link's one exchange,
        // as the next call is accepted.
        EXPECT_EQ(LE_ATT_ExchangeMtuRequest(bearer, onMtu, 22, nullptr), OI_STATUS_INVALID_PARAMETERS);
        EXPECT_EQ(LE_ATT_ExchangeMtuRequest(bearer, onMtu, 185, nullptr), OI_OK);
        LE_ATT_SERVER_SESSION* server = session();
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->mtuExchangeInProgress, 1) << "the server holds its updates meanwhile";
    }
    EXPECT_EQ(nextAtPeer(), "02b900");
    answer("032c01");
    EXPECT_EQ(next(), "mtu 0 185");
    OI_StackLock();
    EXPECT_EQ(LE_ATT_GetMtu(bearer), 185);
    EXPECT_EQ(session()->mtu, 185);
    EXPECT_EQ(session()->mtuExchangeInProgress, 0);
    EXPECT_EQ(LE_ATT_ExchangeMtuRequest(bearer, onMtu, 185, nullptr), OI_STATUS_SPEC_VIOLATION) << "one per link";
    OI_StackUnlock();
}

// The first answer is an Error Response with code 6, the second an MTU response one byte short,
// which gives the local code 165. A failed exchange does not count as the link's one exchange, so
// the second round may ask again on the same link.
TEST_F(AttClient, AFailedExchangeEndsTheServersWaitWithItsMtuUnchanged) {
    open();
    for (const char* response : {"0102000006", "03b9"}) {
        SCOPED_TRACE(response);
        OI_StackLock();
        EXPECT_EQ(LE_ATT_ExchangeMtuRequest(bearer, onMtu, 185, nullptr), OI_OK);
        OI_StackUnlock();
        EXPECT_EQ(nextAtPeer(), "02b900");
        answer(response);
        // The second hex digit tells the two apart: 01 is the Error Response, 03 the short MTU
        // response.
        EXPECT_EQ(next(), std::string(response[1] == '1' ? "mtu 6 0" : "mtu 165 0"));
        OI_StackLock();
        EXPECT_EQ(session()->mtuExchangeInProgress, 0);
        EXPECT_EQ(session()->mtu, 23);
        EXPECT_EQ(LE_ATT_GetMtu(bearer), 23);
        OI_StackUnlock();
    }
}

// The calls run while the table is being initialised, in the order written and under one hold of
// the lock. That order matters at the end: the write that fits occupies the bearer, and the two
// calls after it must find it busy.
TEST_F(AttClient, RequestsAreRefusedBeforeAnythingIsSent) {
    open();
    OI_StackLock();
    const OI_BYTE big[30] = {};
    // A write spends three bytes on opcode and handle, so with the default MTU of 23 a value of 20
    // fits and 21 does not. A prepare spends two more on the offset, so 18 would fit and the 19 in
    // the table is refused.
    LE_ATT_WRITE_PARAMS tooLong{0x12, 3, 21, big}, handle0{0x12, 0, 1, big}, fits{0x12, 3, 20, big};
    LE_ATT_READ_BY_TYPE_PARAMS backwards{0x08, 5, 4, uuid16(0x2803)};
    LE_ATT_BEARER stranger{};
    struct Case {
        const char* name;
        OI_STATUS result;
        OI_STATUS expected;
    } cases[] = {
        {"no bearer", LE_ATT_ReadRequest(nullptr, onRead, 3, nullptr), OI_STATUS_INVALID_PARAMETERS},
        {"a bearer not in the list", LE_ATT_ReadRequest(&stranger, onRead, 3, nullptr), OI_STATUS_MTU_EXCEEDED},
        {"read handle 0", LE_ATT_ReadRequest(bearer, onRead, 0, nullptr), OI_STATUS_INVALID_PARAMETERS},
        {"blob handle 0", LE_ATT_ReadBlobRequest(bearer, onRead, 0, 1, nullptr), OI_STATUS_INVALID_PARAMETERS},
        {"info start 0", LE_ATT_FindInformationRequest(bearer, onFindInfo, 0, 5, nullptr),
         OI_STATUS_INVALID_PARAMETERS},
        {"info start above end", LE_ATT_FindInformationRequest(bearer, onFindInfo, 6, 5, nullptr),
         OI_STATUS_INVALID_PARAMETERS},
        {"by type start above end", LE_ATT_ReadByTypeRequest(bearer, onReadByType, &backwards, nullptr),
         OI_STATUS_INVALID_PARAMETERS},
        {"by type value start 0",
         LE_ATT_FindByTypeValueRequest(bearer, onFindByType, 0x2800, 0, 5, nullptr, 0, nullptr),
         OI_STATUS_INVALID_PARAMETERS},
        {"write handle 0", LE_ATT_WriteRequest(bearer, onWrite, &handle0, nullptr), OI_STATUS_INVALID_PARAMETERS},
        {"prepare handle 0", LE_ATT_PrepareWriteRequest(bearer, onPrepare, 0, 0, big, 1, nullptr),
         OI_STATUS_INVALID_PARAMETERS},
        {"a write beyond the MTU", LE_ATT_WriteRequest(bearer, onWrite, &tooLong, nullptr), OI_STATUS_MTU_EXCEEDED},
        {"a prepare beyond the MTU", LE_ATT_PrepareWriteRequest(bearer, onPrepare, 3, 0, big, 19, nullptr),
         OI_STATUS_MTU_EXCEEDED},
        {"a write that fits", LE_ATT_WriteRequest(bearer, onWrite, &fits, nullptr), OI_OK},
        {"a second request", LE_ATT_ReadRequest(bearer, onRead, 3, nullptr), OI_BUSY_FAIL},
        {"a command while one is outstanding", LE_ATT_WriteRequest(bearer, nullptr, &fits, nullptr), OI_BUSY_FAIL},
    };
    OI_StackUnlock();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
    // Three header bytes and twenty zeros fill the MTU exactly.
    EXPECT_EQ(nextAtPeer(), "120300" + hex(Bytes(20, 0))) << "only the write that fits went out";
    answer("13");
    EXPECT_EQ(next(), "write 0");
    // Silence is the expected result, so this waits out its full time, and a short limit keeps the
    // test quick.
    EXPECT_EQ(nextAtPeer(300), "") << "nothing else was sent";
}

// The dropped answers are responses to other requests (0d, 03, 19), an error naming opcode 12
// instead of 0a, errors one byte short and one byte long, and an error naming 0b, which is a
// response and not the request sent.
TEST_F(AttClient, ResponsesThatMatchNoRequestAreIgnored) {
    open();
    readHandle3();
    // Each of these is dropped: the request stays outstanding for its own answer.
    answer("0d01 03b900 1900 0112030005 010a0300 010a03000a00 010b03000a");
    answer("0b64");
    // Reports come out oldest first, so had one of the earlier PDUs been accepted, its line would
    // be here instead.
    EXPECT_EQ(next(), "read 0 64");
    OI_StackLock();
    EXPECT_TRUE(got.empty()) << got.front();
    OI_StackUnlock();
    answer("0b65 010a03000a");
    EXPECT_EQ(next(500), "") << "answers with nothing outstanding";
}

TEST_F(AttClient, AWriteCommandLeavesTheBearerFree) {
    open();
    OI_StackLock();
    // Making the link may already have logged server events, which would spoil the exact
    // comparison below.
    heard.clear();
    const OI_BYTE v[1] = {0x77};
    LE_ATT_WRITE_PARAMS p{0x52, 3, 1, v};
    // Opcode 0x52 has no response, so no callback is passed. The lock is held through the checks
    // that follow, so they see the state the call itself left behind.
    EXPECT_EQ(LE_ATT_WriteRequest(bearer, nullptr, &p, nullptr), OI_OK);
    EXPECT_EQ(bearer->responseCallback, nullptr);
    EXPECT_EQ(bearer->request, nullptr);
    EXPECT_EQ(heard, (std::vector<std::string>{"empty"})) << "it went straight to L2CAP";
    // A read straight after the command is accepted, which it would not be if the command still
    // held the bearer.
    EXPECT_EQ(LE_ATT_ReadRequest(bearer, onRead, 3, nullptr), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "520300" "77");
    EXPECT_EQ(nextAtPeer(), "0a0300");
}

// With automatic ticking off, the stack's clock moves only through advance(): the link must
// survive 29.9 s and be given up by 30.1 s.
TEST_F(AttClient, NoAnswerWithinThirtySecondsCostsTheLink) {
    open();
    OI_StackLock();
    autoTick = false;
    EXPECT_EQ(LE_ATT_ReadRequest(bearer, onRead, 3, nullptr), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "0a0300");
    // The address is taken while the link exists, because the final check looks the link up again
    // after the stack may have released it.
    const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
    advance(29900);
    EXPECT_NE(ourLeLink(), nullptr);
    advance(200);
    // Ticking resumes so that the disconnection can run to its end on both sides.
    autoTick = true;
    EXPECT_EQ(waitPeer("ledisc ", 10000), "ledisc " + std::to_string(OI_HCIERR_OTHER_END_USER_DISCONNECT));
    EXPECT_TRUE(waitOursUntil([&] { return OI_HCI_LeConnectionFromAddr(a.data()) == nullptr; }, 10000));
    OI_StackLock();
    EXPECT_TRUE(got.empty()) << "the callback is not called";
    OI_StackUnlock();
}

// Our owner answers for our side; the peer has none, so a pairing we start is not answered.
class AttClientSecurity : public AttClient {
  public:
    void SetUp() override {
        AttClient::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked before going on with a stack that may not be up.
        if (HasFatalFailure()) return;
        OI_StackLock();
        EXPECT_EQ(leowner::becomeOwner(1, 16, 1, 1), OI_OK);
        OI_StackUnlock();
    }
};

TEST_F(AttClientSecurity, ARefusalForAuthenticationPairsAndTheRequestGoesAgain) {
    // This test gives the peer an owner as well, so the pairing is answered and can complete.
    ASSERT_EQ(peer("owner 1 16 1 65"), (std::vector<std::string>{"status 0"}));
    open();
    readHandle3();
    answer("010a030005");
    EXPECT_EQ(waitPeer("paired ", 20000), "paired 0");
    // The test makes no second call: the client kept the refused request and sends the same bytes
    // itself.
    EXPECT_EQ(nextAtPeer(10000), "0a0300") << "sent again once paired";
    answer("0b64");
    EXPECT_EQ(next(), "read 0 64");
    // Once paired, refusals go to the callback.
    OI_StackLock();
    // The flag records that this bearer has had its security attempt. The next refusal, 0f, is
    // therefore reported as 15 instead of starting another round.
    EXPECT_EQ(bearer->securityAttempted, 1);
    EXPECT_EQ(LE_ATT_ReadRequest(bearer, onRead, 3, nullptr), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "0a0300");
    answer("010a03000f");
    EXPECT_EQ(next(), "read 15 ");
}

// The peer has no owner, so the pairing stays open and the test ends it by hand. The callback gets
// 15, not the 5 that the peer sent.
TEST_F(AttClientSecurity, AFailedPairingEndsTheRequestWithInsufficientEncryption) {
    open();
    readHandle3();
    answer("010a030005");
    // The refusal is handled asynchronously, so the checks below have to wait until the request is
    // parked.
    ASSERT_TRUE(waitOursUntil([&] { return bearer->securityRetryPending == 1; }));
    OI_StackLock();
    EXPECT_EQ(bearer->responseTimer, 0u) << "no timer while pairing runs";
    // The parked request still owns the bearer, although nothing is on its way to the peer.
    EXPECT_EQ(LE_ATT_ReadRequest(bearer, onRead, 3, nullptr), OI_BUSY_FAIL);
    OI_UINT8 address[OI_LE_ADDR_SIZE];
    // The address is copied so that flipping a bit in it leaves the bearer's own address alone.
    std::memcpy(address, bearer->peerAddress, sizeof address);
    address[0] ^= 1;  // the type byte is not compared
    LE_ATT_ClientPairingCompleted(address, nullptr, OI_LE_SECURITY_IN_PROGRESS + 1);
    EXPECT_EQ(bearer->request, nullptr);
    OI_StackUnlock();
    EXPECT_EQ(next(), "read 15 ");
}

TEST_F(AttClientSecurity, ARequestParkedForEncryptionFailsWithTheEncryption) {
    open();
    OI_StackLock();
    // The link has stored keys but is not encrypted; the owner then has none to give.
    leowner::state().encryptOnConnect = false;
    // Setting the flag by hand makes the client choose encryption with existing keys over a new
    // pairing.
    link->le.keysPresent = 1;
    EXPECT_EQ(LE_ATT_ReadRequest(bearer, onRead, 3, nullptr), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "0a0300");
    answer("010a03000f");
    EXPECT_EQ(next(10000), "read 15 ") << "the bearer does not stay busy";
    OI_StackLock();
    EXPECT_EQ(bearer->securityRetryPending, 0);
    // A new read is accepted and reaches the peer, so the failed encryption left nothing behind on
    // the bearer.
    EXPECT_EQ(LE_ATT_ReadRequest(bearer, onRead, 3, nullptr), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(nextAtPeer(), "0a0300");
}

TEST_F(AttClientSecurity, SecurityRefusalsThatNoStepMeetsGoToTheCallback) {
    open();
    // Unencrypted link without keys: a short key or an authorization refusal.
    struct Case {
        const char* error;
        const char* reported;
    } cases[] = {{"0c", "read 12 "}, {"0e", "read 14 "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Both rounds use the same link, so the second also shows that the first refusal freed the
        // bearer.
        readHandle3();
        answer(std::string("010a0300") + c.error);
        EXPECT_EQ(next(), c.reported);
    }
}

}  // namespace
}  // namespace atttest
