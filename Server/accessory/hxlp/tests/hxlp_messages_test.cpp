// The accessory transport's frames and the control protocol's messages, byte for byte in both
// directions, and what the receiver makes of messages an accessory gets wrong.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Server/accessory/hxlp/hxlp.h"
#include "Server/accessory/hxlp/hxp.h"
#include "stack/runtime/osport.h"
#include "testing/stack/runtime_fixture.h"

namespace {

using Bytes = std::vector<OI_BYTE>;

std::string hex(const OI_BYTE* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}
Bytes unhex(const std::string& t) {
    Bytes out;
    for (size_t i = 0; i + 1 < t.size(); i += 2) out.push_back(static_cast<OI_BYTE>(std::stoul(t.substr(i, 2), nullptr, 16)));
    return out;
}
std::string addrText(const BD_ADDR* a) { return hex(a->addr, 6); }

// ---- HXP frames -------------------------------------------------------------------------

struct FrameCase {
    const char* name;
    HXP_FRAME frame;
    const char* bytes;
};

HXP_FRAME frame(OI_UINT16 type, OI_UINT16 sid) {
    HXP_FRAME f{};
    f.type = type;
    f.sid = sid;
    return f;
}

TEST(HxpFrames, BuildAndParseEachTypeByteForByte) {
    HXP_FRAME req = frame(HXP_FRAME_CONNECT_REQ, 4);
    req.firstParam = 1;
    req.secondParam = 0x0201;
    for (OI_UINT8 i = 0; i < 8; ++i) req.extra[i] = static_cast<OI_BYTE>(0xA0 + i);
    HXP_FRAME rsp = frame(HXP_FRAME_CONNECT_RSP, 4);
    rsp.fields = 3;
    rsp.firstParam = 2;
    rsp.secondParam = 3;
    rsp.extraLength = 8;
    for (OI_UINT8 i = 0; i < 8; ++i) rsp.extra[i] = static_cast<OI_BYTE>(i + 1);
    HXP_FRAME shortRsp = frame(HXP_FRAME_CONNECT_RSP, 0x1234);
    shortRsp.fields = 1;
    shortRsp.status = 0x0101;
    HXP_FRAME partRsp = frame(HXP_FRAME_CONNECT_RSP, 4);
    partRsp.fields = 3;
    partRsp.firstParam = 7;
    partRsp.secondParam = 8;
    partRsp.extraLength = 3;
    partRsp.extra[0] = 0xEE;
    partRsp.extra[1] = 0xDD;
    partRsp.extra[2] = 0xCC;
    const OI_BYTE payload[] = {0x09, 0x00, 0x0A, 0x02, 0x00, 0x00, 0x00};
    HXP_FRAME data = frame(HXP_FRAME_DATA, 4);
    data.payload = payload;
    data.payloadLength = sizeof payload;
    const FrameCase cases[] = {
        {"connect request", req, "00000400" "0100" "0102" "a0a1a2a3a4a5a6a7"},
        {"connect response", rsp, "01000400" "0000" "0200" "0300" "0102030405060708"},
        {"connect response, status only", shortRsp, "01003412" "0101"},
        {"connect response, 3 extra bytes", partRsp, "01000400" "0000" "0700" "0800" "eeddcc"},
        {"disconnect request", frame(HXP_FRAME_DISCONNECT_REQ, 4), "02000400" "0000"},
        {"disconnect response", frame(HXP_FRAME_DISCONNECT_RSP, 4), "03000400" "0000"},
        {"data", data, "04000400" "09000a02000000"},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        OI_BYTE out[64];
        const OI_UINT16 n = HXP_BuildFrame(&c.frame, out, sizeof out);
        EXPECT_EQ(hex(out, n), c.bytes);
        const Bytes wire = unhex(c.bytes);
        HXP_FRAME back;
        ASSERT_EQ(HXP_ParseFrame(wire.data(), static_cast<OI_UINT16>(wire.size()), &back), OI_OK);
        EXPECT_EQ(back.type, c.frame.type);
        EXPECT_EQ(back.sid, c.frame.sid);
        if (c.frame.type == HXP_FRAME_CONNECT_REQ || c.frame.type == HXP_FRAME_CONNECT_RSP) {
            EXPECT_EQ(back.firstParam, c.frame.firstParam);
            EXPECT_EQ(back.secondParam, c.frame.secondParam);
        }
        if (c.frame.type == HXP_FRAME_CONNECT_RSP) {
            EXPECT_EQ(back.fields, c.frame.fields);
            EXPECT_EQ(back.status, c.frame.status);
            EXPECT_EQ(hex(back.extra, back.extraLength), hex(c.frame.extra, c.frame.extraLength));
        }
        if (c.frame.type == HXP_FRAME_DATA) {
            EXPECT_EQ(hex(back.payload, back.payloadLength), hex(payload, sizeof payload));
        }
    }
}

TEST(HxpFrames, RefusesWhatCannotBeAFrame) {
    const OI_BYTE three[3] = {4, 0, 4};
    HXP_FRAME f;
    EXPECT_EQ(HXP_ParseFrame(three, 3, &f), OI_STATUS_INVALID_PARAMETERS);
    // Unknown types are read as their header only (the receiver drops them).
    const OI_BYTE five[6] = {5, 0, 4, 0, 1, 2};
    ASSERT_EQ(HXP_ParseFrame(five, 6, &f), OI_OK);
    EXPECT_EQ(f.type, 5);
    EXPECT_EQ(f.payloadLength, 0);
    HXP_FRAME big = frame(5, 4);
    OI_BYTE out[32];
    EXPECT_EQ(HXP_BuildFrame(&big, out, sizeof out), 0);
    // A buffer too small for the frame gets nothing.
    HXP_FRAME req = frame(HXP_FRAME_CONNECT_REQ, 4);
    EXPECT_EQ(HXP_BuildFrame(&req, out, 15), 0);
    EXPECT_EQ(HXP_BuildFrame(&req, out, 16), 16);
}

TEST(HxpFrames, HandleCarriesSidHighAndCidLow) {
    EXPECT_EQ(HXP_Handle(4, 0x0041), 0x00040041u);
    EXPECT_EQ(HXP_HandleSid(0x00040041), 4);
    EXPECT_EQ(HXP_HandleCid(0x00040041), 0x41);
}

// ---- HXLP messages --------------------------------------------------------------------------

class HxlpMessages : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(OI_MEMMGR_Init(nullptr), OI_OK);
        HXLP_ResetAll();
        lines().clear();
    }
    void TearDown() override {
        HXLP_ResetAll();
        OI_MEMMGR_Terminate();
    }

  public:
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void add(const std::string& s) { lines().push_back(s); }
    // What one message makes of the recording table: its lines.
    static std::vector<std::string> parse(const std::string& hexBytes, bool* called = nullptr) {
        lines().clear();
        const Bytes b = unhex(hexBytes);
        const OI_BOOL c = HXLP_ParseMessage(&kAddr, b.data(), static_cast<OI_UINT16>(b.size()), &kRecording);
        if (called) *called = c != FALSE;
        return lines();
    }
    static const BD_ADDR kAddr;
    static const HXLP_CALLBACKS kRecording;
};

const BD_ADDR HxlpMessages::kAddr = {{0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C}};

std::string n(unsigned v) { return std::to_string(v); }

const HXLP_CALLBACKS HxlpMessages::kRecording = {
    [](const BD_ADDR*, OI_UINT16 mtu, OI_STATUS r) { add("result " + n(mtu) + " " + n(r)); },
    [](const BD_ADDR*, OI_STATUS r) { add("disconnected " + n(r)); },
    [](const BD_ADDR*, OI_BYTE*) { add("sent"); },
    [](const BD_ADDR*, OI_UINT8 count, HXLP_CAPABILITY* items) {
        std::string s = "caps " + n(count);
        for (OI_UINT8 i = 0; i < count; ++i) s += " " + n(items[i].type) + ":" + n(items[i].value);
        add(s);
        OI_Free(items);  // the array passes to the callee
    },
    [](const BD_ADDR*, OI_UINT8 count, const HXLP_BATTERY_REPORT* r) {
        std::string s = "battery " + n(count);
        for (OI_UINT8 i = 0; i < count; ++i)
            s += " " + n(r[i].component) + "/" + n(r[i].reserved) + "/" + n(r[i].level) + "/" + n(r[i].status) + "/" +
                 n(r[i].trailer);
        add(s);
    },
    [](const BD_ADDR*, const OI_BYTE* st) { add("inear " + n(st[0]) + " " + n(st[1])); },
    [](const BD_ADDR*, const OI_BYTE* r) { add("role " + n(r[0]) + " " + n(r[1]) + " " + n(r[2]) + " " + n(r[3])); },
    [](const BD_ADDR*, OI_UINT8 first, OI_UINT8 count, const BD_ADDR* list) {
        std::string s = "op11 " + n(first) + " " + n(count);
        for (OI_UINT8 i = 0; i < count; ++i) s += " " + addrText(&list[i]);
        add(s);
    },
    [](const BD_ADDR*, const BD_ADDR* t, OI_UINT8 a, OI_UINT8 b) { add("op12 " + addrText(t) + " " + n(a) + " " + n(b)); },
    [](const BD_ADDR*, const BD_ADDR* t, OI_UINT8 st) { add("stream " + addrText(t) + " " + n(st)); },
    [](const BD_ADDR*, const BD_ADDR* t, OI_UINT16 len, const OI_BYTE* d) {
        add("op17 " + addrText(t) + " " + n(len) + " " + hex(d, len));
    },
    [](const BD_ADDR*, const BD_ADDR* t, OI_UINT8 r) { add("easypair " + addrText(t) + " " + n(r)); },
    [](const BD_ADDR*, const BD_ADDR* t) { add("op21 " + addrText(t)); },
    [](const BD_ADDR*, const BD_ADDR* t, OI_UINT8 st) { add("pairstatus " + addrText(t) + " " + n(st)); },
    [](const BD_ADDR*, OI_UINT16 type, OI_UINT16 len, const OI_BYTE* d) {
        add("custom " + n(type) + " " + n(len) + " " + hex(d, len));
    },
    [](const BD_ADDR*, OI_UINT16 v) { add("op48 " + n(v)); },
    [](const BD_ADDR*, OI_UINT8 count, const HXLP_KEY_ENTRY* k, OI_UINT8 flag) {
        std::string s = "keys " + n(count) + " flag " + n(flag);
        for (OI_UINT8 i = 0; i < count; ++i) s += " " + n(k[i].keyType) + ":" + hex(k[i].key, k[i].keyLength);
        add(s);
    },
    [](const BD_ADDR*, OI_UINT16 a, OI_UINT16 b, OI_UINT16 c) { add("op64 " + n(a) + " " + n(b) + " " + n(c)); },
    [](const BD_ADDR*, OI_UINT32 v) { add("tap " + n(v)); },
    [](const BD_ADDR*, OI_UINT8 type, OI_UINT32 v) { add("control " + n(type) + " " + n(v)); },
};

// Every message the host sends, as its sender builds it.
TEST_F(HxlpMessages, SentMessagesByteForByte) {
    const BD_ADDR target = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    const BD_ADDR two[2] = {{{1, 2, 3, 4, 5, 6}}, {{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}}};
    const OI_BYTE key[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    const OI_BYTE name[3] = {'B', 'u', 'd'};
    const OI_BYTE custom[2] = {0x02, 0x7F};
    const OI_BYTE irk[2] = {0x10, 0x20};
    const HXLP_KEY_ENTRY entries[2] = {{1, 4, key}, {2, 2, irk}};
    struct Case {
        const char* name;
        OI_STATUS (*build)(HXLP_MESSAGE*, const void*);
        const char* bytes;
    };
    struct Args {
        const BD_ADDR* target;
        const BD_ADDR* two;
        const OI_BYTE* key;
        const OI_BYTE* name;
        const OI_BYTE* custom;
        const HXLP_KEY_ENTRY* entries;
    } a{&target, two, key, name, custom, entries};
    const Case cases[] = {
        {"control command: in-ear detection off",
         [](HXLP_MESSAGE* m, const void*) { return HXLP_BuildControlCommand(m, HXLP_CONTROL_IN_EAR_DETECTION, 1); },
         "0900" "0a" "01000000"},
        {"control command: 500 after connecting",
         [](HXLP_MESSAGE* m, const void*) { return HXLP_BuildControlCommand(m, HXLP_CONTROL_AFTER_CONNECT, 500); },
         "0900" "0b" "f4010000"},
        {"opcode 13", [](HXLP_MESSAGE* m, const void*) { return HXLP_BuildOpcode13(m); }, "0d00"},
        {"notification masks",
         [](HXLP_MESSAGE* m, const void*) { return HXLP_BuildNotificationMasks(m, 0xFFFD, 0x0102); },
         "0f00" "fdff" "0201"},
        {"store link key (address reversed)",
         [](HXLP_MESSAGE* m, const void* p) {
             auto* x = static_cast<const Args*>(p);
             return HXLP_BuildStoreLinkKey(m, x->target, 4, x->key);
         },
         "1200" "665544332211" "04" "deadbeef"},
        {"address list",
         [](HXLP_MESSAGE* m, const void* p) { return HXLP_BuildAddressList(m, 2, static_cast<const Args*>(p)->two); },
         "1400" "02" "060504030201" "a6a5a4a3a2a1"},
        {"pair state request",
         [](HXLP_MESSAGE* m, const void* p) { return HXLP_BuildPairStateRequest(m, static_cast<const Args*>(p)->target); },
         "1500" "665544332211"},
        {"address status",
         [](HXLP_MESSAGE* m, const void* p) { return HXLP_BuildAddressStatus(m, static_cast<const Args*>(p)->target, 3); },
         "1600" "665544332211" "03"},
        {"custom message",
         [](HXLP_MESSAGE* m, const void* p) { return HXLP_BuildCustomMessage(m, 4, 2, static_cast<const Args*>(p)->custom); },
         "1700" "0400" "0200" "027f"},
        {"device name",
         [](HXLP_MESSAGE* m, const void* p) { return HXLP_BuildDeviceName(m, 1, 3, static_cast<const Args*>(p)->name); },
         "1a00" "01" "0300" "427564"},
        {"opcode 48", [](HXLP_MESSAGE* m, const void*) { return HXLP_BuildOpcode48(m, 0x0203); }, "3000" "0302"},
        {"keys",
         [](HXLP_MESSAGE* m, const void* p) { return HXLP_BuildKeys(m, 2, static_cast<const Args*>(p)->entries); },
         "3100" "02" "0100" "0400" "deadbeef" "0200" "0200" "1020"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HXLP_MESSAGE m{};
        ASSERT_EQ(c.build(&m, &a), OI_OK);
        EXPECT_EQ(hex(m.bytes, m.length), c.bytes);
        OI_Free(m.bytes);
    }
}

TEST_F(HxlpMessages, BuildersRefuseWhatSendersRefuse) {
    HXLP_MESSAGE m{};
    const OI_BYTE wrongBud[2] = {3, 0};
    const OI_BYTE rightBud[2] = {1, 0};
    EXPECT_EQ(HXLP_BuildCustomMessage(&m, 4, 2, wrongBud), OI_STATUS_INVALID_PARAMETERS);
    ASSERT_EQ(HXLP_BuildCustomMessage(&m, 4, 2, rightBud), OI_OK);
    OI_Free(m.bytes);
    // Only type 4 names a bud; one byte is not checked.
    ASSERT_EQ(HXLP_BuildCustomMessage(&m, 5, 2, wrongBud), OI_OK);
    OI_Free(m.bytes);
    ASSERT_EQ(HXLP_BuildCustomMessage(&m, 4, 1, wrongBud), OI_OK);
    OI_Free(m.bytes);
    EXPECT_EQ(HXLP_BuildOpcode48(&m, 0), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(HXLP_BuildKeys(&m, 0, nullptr), OI_STATUS_INVALID_PARAMETERS);
    const BD_ADDR a{};
    EXPECT_EQ(HXLP_SendOpcode48(nullptr, 1), OI_STATUS_INVALID_PARAMETERS);
    const HXLP_KEY_ENTRY k = {1, 0, nullptr};
    EXPECT_EQ(HXLP_SendKeys(nullptr, 1, &k), OI_STATUS_INVALID_PARAMETERS);
    // Without a connection a sender fails and its buffer is not kept.
    EXPECT_EQ(HXLP_SendControlCommand(&a, 1, 0), OI_STATUS_NOT_CONNECTED);
    EXPECT_EQ(HXLP_SendOpcode13(&a), OI_STATUS_NOT_CONNECTED);
}

struct ParseCase {
    const char* name;
    const char* bytes;
    std::vector<std::string> lines;
};

// Every message an accessory sends, as its entry sees it.
TEST_F(HxlpMessages, ReceivedMessagesReachTheirEntries) {
    const ParseCase cases[] = {
        {"capabilities", "0200" "03" "0105" "0201" "04" "78563412", {"caps 3 1:5 2:1 4:305419896"}},
        {"capabilities, other type has no value", "0200" "02" "07" "0109", {"caps 2 7:0 1:9"}},
        {"capabilities: count 3, two items: the third is type 0", "0200" "03" "0105" "0201", {"caps 3 1:5 2:1 0:0"}},
        {"capabilities without a count", "0200", {"caps 0"}},
        {"battery: left 80 charging, case 50",
         "0400" "02" "0400500100" "0800320000", {"battery 2 4/0/80/1/0 8/0/50/0/0"}},
        {"battery with count 0", "0400" "00", {}},
        {"battery without a count", "0400", {}},
        {"in-ear", "0600" "0001", {"inear 0 1"}},
        {"in-ear, secondary absent", "0600" "02", {"inear 2 0"}},
        {"in-ear, longer payload: still the first two bytes", "0600" "01020304", {"inear 1 2"}},
        {"role", "0800" "01000101", {"role 1 0 1 1"}},
        {"role, all absent", "0800", {"role 0 0 0 0"}},
        {"control command", "0900" "0c" "01020000", {"control 12 513"}},
        {"opcode 11", "0b00" "07" "02" "060504030201" "a6a5a4a3a2a1", {"op11 7 2 010203040506 a1a2a3a4a5a6"}},
        {"opcode 11, none", "0b00" "07" "00", {"op11 7 0"}},
        {"opcode 12", "0c00" "060504030201" "0102", {"op12 010203040506 1 2"}},
        {"opcode 12, bytes absent", "0c00" "060504030201", {"op12 010203040506 0 0"}},
        {"stream state", "0e00" "060504030201" "05", {"stream 010203040506 5"}},
        {"opcode 17", "1100" "060504030201" "0300" "aabbcc", {"op17 010203040506 3 aabbcc"}},
        {"easy-pair response", "1300" "060504030201" "00", {"easypair 010203040506 0"}},
        {"opcode 21", "1500" "060504030201", {"op21 010203040506"}},
        {"pair status", "1600" "060504030201" "01", {"pairstatus 010203040506 1"}},
        {"custom message", "1700" "0900" "0300" "010203", {"custom 9 3 010203"}},
        {"custom message, empty", "1700", {"custom 0 0 "}},
        {"tap interval", "1c00" "2c010000", {"tap 300"}},
        {"opcode 48", "3000" "0500", {"op48 5"}},
        {"keys", "3100" "01" "0100" "1000" "000102030405060708090a0b0c0d0e0f",
         {"keys 1 flag 0 1:000102030405060708090a0b0c0d0e0f"}},
        {"key update", "3200" "02" "0100" "0200" "aabb" "0300" "0000", {"keys 2 flag 1 1:aabb 3:"}},
        {"opcode 64", "4000" "010002000300", {"op64 1 2 3"}},
        {"opcode 64 with first 0", "4000" "000002000300", {}},
        {"unknown opcode", "6300" "0102", {}},
        {"shorter than an opcode", "02", {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.bytes), c.lines);
    }
}

// Each message that lacks what it must hold reaches no entry.
TEST_F(HxlpMessages, MalformedMessagesAreDropped) {
    runtime_test::LogCapture log;
    const ParseCase cases[] = {
        {"control command without its value", "0900" "0a" "0100", {}},
        {"opcode 11 without its count", "0b00" "07", {}},
        {"opcode 11 with fewer addresses than counted", "0b00" "07" "02" "060504030201", {}},
        {"opcode 12 with a short address", "0c00" "0605040302", {}},
        {"stream state without its address", "0e00", {}},
        {"opcode 17 announcing more than it holds", "1100" "060504030201" "0400" "aabbcc", {}},
        {"opcode 17 without its length", "1100" "060504030201", {}},
        {"easy-pair response without its result", "1300" "060504030201", {}},
        {"opcode 21 with a short address", "1500" "01", {}},
        {"pair status without its status", "1600" "060504030201", {}},
        {"custom message announcing more than it holds", "1700" "0900" "0400" "010203", {}},
        {"opcode 48 without its value", "3000" "05", {}},
        {"keys without a count", "3100", {}},
        {"keys: count larger than the message", "3100" "ff" "0100", {}},
        {"keys: second key cut short", "3100" "02" "0100" "0100" "aa" "0200" "1000" "0102", {}},
        {"keys: key length beyond the message", "3200" "01" "0100" "ffff" "00", {}},
        {"opcode 64 short", "4000" "01000200", {}},
        {"battery: a report cut short", "0400" "01" "04005001", {}},
        {"capabilities: count beyond the bytes left", "0200" "ff" "0105", {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool called = true;
        EXPECT_EQ(parse(c.bytes, &called), c.lines);
        EXPECT_FALSE(called);
    }
    size_t logged = 0;
    for (const runtime_test::LoggedRecord& r : log.records())
        if (r.text.rfind("Malformed HXLP message", 0) == 0) ++logged;
    EXPECT_EQ(logged, std::size(cases));
}

// A report the message holds only in part is never delivered as a battery at 0 %.
TEST_F(HxlpMessages, BatteryDeliversCompleteReportsOnly) {
    EXPECT_EQ(parse("0400" "03" "0400500100" "0800320000" "0200"), std::vector<std::string>{"battery 2 4/0/80/1/0 8/0/50/0/0"});
}

TEST_F(HxlpMessages, EmptyEntriesParseAndDrop) {
    HXLP_CALLBACKS bare{};
    bare.connectionResult = kRecording.connectionResult;
    bare.disconnection = kRecording.disconnection;
    for (const char* m : {"0200" "01" "0105", "0400" "01" "0400500100", "3100" "01" "0100" "0100" "aa", "1700" "0100" "0100" "ff"}) {
        SCOPED_TRACE(m);
        const Bytes b = unhex(m);
        EXPECT_FALSE(HXLP_ParseMessage(&kAddr, b.data(), static_cast<OI_UINT16>(b.size()), &bare));
    }
    EXPECT_TRUE(lines().empty());
}

}  // namespace
