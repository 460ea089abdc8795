// AVRCP, both roles, against a second whole stack that speaks AVCTP by hand: it answers or
// opens PSMs 23 and 27 and writes AVCTP packets with AV/C frames built here byte by byte, and
// what it receives is what our controller or target put on the air. Response decoding and the
// target's working-area limits are also fed frames directly.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stack/core/stack_reset.h"
#include "stack/l2cap/l2cap_init.h"
#include "stack/profiles/avctp.h"
#include "stack/profiles/avrcp.h"
#include "stack/profiles/sdp_server.h"
#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::Bytes;
using l2captest::field;
using l2captest::hex;
using l2captest::TwoStackFixture;
using l2captest::unhex;

// Added on the transport's thread, read by the test.
l2captest::EventLines events;
// Callbacks leave one text line per event, opened by a word such as "cfm" or "result". count(),
// last() and waitAv() look for that opening word, so a word changed in a callback must change in
// the tests too.
void add(const std::string& l) {
    events.push_back(l);
}
std::string n(unsigned v) {
    return std::to_string(v);
}

// Puts the frame back into its wire form, so a test can compare it with the hex it sent. A null
// frame, which comes with a timeout, a lost connection or an invalid PID, gives "null".
std::string frameHex(const OI_AVRCP_FRAME* f) {
    if (!f) return "null";
    // Subunit type and ID share one octet, the type in the upper five bits: type 9 and ID 0 give 9
    // << 3 | 0 = 0x48, the octet seen throughout the expected frames.
    OI_BYTE head[3] = {f->ctype, OI_BYTE(f->subunitType << 3 | f->subunitId), f->opcode};
    return hex(head, 3) + hex(f->operand, f->operandCount);
}

// The last metadata response frame, kept for decoding.
Bytes lastFrame;

const OI_AVRCP_CALLBACKS kCommon = {
    [](const BD_ADDR*) { add("conind"); },
    [](const BD_ADDR*, OI_STATUS r) { add("disc " + n(r)); },
    [](const BD_ADDR*, OI_STATUS s) { add("cfm " + n(s)); },
    [](const BD_ADDR*, OI_STATUS s) {
        add("bcfm " + n(s));
        // The browsing MTU has to be read inside this callback; connectOut() checks that it reads
        // 0 once the confirmation is over.
        add("bmtu " + n(OI_AVRCP_BrowsingConnectMtu()));
    },
};

const OI_AVRCPController_CALLBACKS kController = {
    [](const BD_ADDR*, OI_UINT8 label, const OI_AVRCP_FRAME* f, OI_STATUS s) {
        add("result " + n(label) + " " + frameHex(f) + " " + n(s));
    },
    [](const BD_ADDR*, OI_UINT8 label, const OI_AVRCP_FRAME* f, OI_UINT8 pdu, OI_UINT8 type, OI_STATUS s) {
        // The frame is stored before the "meta" line is added. A test wakes on that line and
        // decodes lastFrame at once, so the other order could hand it the previous answer.
        lastFrame = unhex(frameHex(f));
        add("meta " + n(label) + " " + n(pdu) + " " + n(type) + " " + n(s) + " " + frameHex(f));
    },
    [](const BD_ADDR*, OI_UINT8 label, OI_UINT8 pdu, OI_UINT16 length, const OI_BYTE* p) {
        add("browse " + n(label) + " " + n(pdu) + " " + hex(p, length));
    },
};

// The target's handlers record what they were given; the test answers.
OI_AVRCPTarget_METADATA_CALLBACKS metadataSlots() {
    // The record starts out zeroed and only some slots are filled. The empty ones matter: the
    // tests for SetAbsoluteVolume, InformBatteryStatus and ChangePath expect the answers given
    // when there is no handler.
    OI_AVRCPTarget_METADATA_CALLBACKS m{};
    m.getCapabilities = [](const BD_ADDR*, OI_UINT8 label, OI_UINT8 id) {
        add("getcap " + n(label) + " " + n(id));
    };
    m.getElementAttributes = [](const BD_ADDR*, OI_UINT8 label, const OI_BYTE* id, OI_UINT8 count,
                                const OI_UINT32* attrs) {
        std::string l = "elements " + n(label) + " " + hex(id, 8) + " " + n(count);
        for (OI_UINT8 i = 0; i < count; ++i) l += " " + n(attrs[i]);
        add(l);
    };
    m.getPlayStatus = [](const BD_ADDR*, OI_UINT8 label) { add("playstatus " + n(label)); };
    m.registerNotification = [](const BD_ADDR*, OI_UINT8 label, OI_UINT8 event, OI_UINT32 interval) {
        add("notify " + n(label) + " " + n(event) + " " + n(interval));
    };
    m.requestContinuing = [](const BD_ADDR*, OI_UINT8 label, OI_UINT8 pdu, OI_UINT16 sent, OI_UINT16) {
        add("continue " + n(label) + " " + n(pdu) + " " + n(sent));
    };
    m.abortContinuing = [](const BD_ADDR*, OI_UINT8 label, OI_UINT8 pdu) {
        add("abort " + n(label) + " " + n(pdu));
    };
    m.vendorUnique = [](const BD_ADDR*, OI_UINT8 label, OI_UINT16 id, OI_BOOL pressed) {
        add("unique " + n(label) + " " + n(id) + " " + n(pressed));
    };
    m.informCharset = [](const BD_ADDR*, OI_UINT8, OI_UINT8 count, const OI_UINT16* sets) {
        std::string l = "charsets";
        for (OI_UINT8 i = 0; i < count; ++i) l += " " + n(sets[i]);
        add(l);
    };
    m.setBrowsedPlayer = [](const BD_ADDR*, OI_UINT8 label, OI_UINT16 player) {
        add("browsed " + n(label) + " " + n(player));
    };
    m.getFolderItems = [](const BD_ADDR*, OI_UINT8, OI_UINT8 scope, OI_UINT32 start, OI_UINT32 end,
                          OI_UINT8 count, const OI_UINT32* attrs) {
        // A count of 255 comes with no list, so attrs is tested before it is indexed. With a list,
        // the last identifier shows that all of it was converted.
        add("folder " + n(scope) + " " + n(start) + " " + n(end) + " " + n(count) + " " +
            (attrs ? n(attrs[count - 1]) : "none"));
    };
    return m;
}
const OI_AVRCPTarget_METADATA_CALLBACKS kMetadata = metadataSlots();

// The operation ID is logged in decimal, so PLAY, 0x44, under label 5 reads "pass 5 68".
const OI_AVRCPTarget_CALLBACKS kTarget = {
    [](const BD_ADDR*, OI_UINT8 label, OI_UINT8 op) { add("pass " + n(label) + " " + n(op)); },
    nullptr,
    &kMetadata,
    nullptr,
};

// Counts lines that begin with the prefix, not those that merely contain it, so "cfm " does not
// count "bcfm ". The closing space matters too: "browse " must not match "browsed ". It works on a
// snapshot because the transport's thread may be adding lines.
size_t count(const std::string& prefix) {
    size_t c = 0;
    for (const auto& l : events.snapshot()) c += l.rfind(prefix, 0) == 0;
    return c;
}
// Searches from the newest line back and gives an empty string when nothing matches, so a
// comparison then fails with a readable message.
std::string last(const std::string& prefix) {
    const std::vector<std::string> lines = events.snapshot();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->rfind(prefix, 0) == 0) return *it;
    return "";
}

// The same company octets that meta() writes as text; the unit information answer ends with them.
const OI_BYTE kCompany[3] = {0x00, 0x19, 0x58};

// Vendor-dependent operands: company, PDU, packet type 0, parameter length, parameters.
std::string meta(unsigned pdu, const std::string& params) {
    // The formatted part is 14 digits and a terminator, which holds as long as the PDU fits two
    // digits and the length four.
    char b[16];
    snprintf(b, sizeof b, "001958%02x00%04x", pdu, unsigned(params.size() / 2));
    return b + params;
}

class AvrcpTest : public TwoStackFixture {
  protected:
    // The order counts: the service database comes first, then the common callbacks, then the two
    // roles. The lock covers only the registration calls and is released at the end of the block.
    void SetUp() override {
        OI_AVRCP_RegisterDefaultConfig();
        TwoStackFixture::SetUp();
        events.clear();
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_SDPDB_Init(), OI_OK);
            ASSERT_EQ(OI_AVRCP_RegisterCallbacks(&kCommon), OI_OK);
            OI_AVRCP_SDP_ATTRIBUTES none{nullptr, 0};
            ASSERT_EQ(OI_AVRCPController_Register(&kController, 0x0001, &none), OI_OK);
            ASSERT_EQ(OI_AVRCPTarget_Register(&kTarget, 0x0002, kCompany, &none), OI_OK);
        }
    }
    // Takes down what SetUp() built in reverse, roles before the common layer, which refuses to go
    // while a role is registered. The disconnection is waited for with the lock released. A test
    // whose connection the peer has ended clears connected so that this wait is skipped.
    void TearDown() override {
        OI_StackLock();
        if (connected) OI_AVRCP_Disconnect(&peerAddr);
        OI_StackUnlock();
        if (connected) waitAv("disc ");
        OI_StackLock();
        EXPECT_EQ(OI_AVRCPTarget_Deregister(), OI_OK);
        EXPECT_EQ(OI_AVRCPController_Deregister(), OI_OK);
        EXPECT_EQ(OI_AVRCP_DeregisterCallbacks(), OI_OK);
        OI_SDPDB_Terminate();
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }
    // k counts from the start of the test, since the lines are cleared only in SetUp(). To wait
    // for a second "meta " line, ask for 2; with the default the call returns at once on the first
    // one.
    bool waitAv(const std::string& prefix, size_t k = 1) {
        return waitOursUntil([&] { return count(prefix) >= k; }, 8000);
    }
    // Brings up the control channel and, if asked, the browsing channel, and notes the peer's
    // channel numbers for send() and received(). The peer has to listen before our side connects.
    void connectOut(OI_BOOL browsing = FALSE) {
        peer("listen 23 accept");
        if (browsing) peer("listen 27 accept 672 3");
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_AVRCP_Connect(&peerAddr, nullptr, browsing), OI_OK);
        }
        ASSERT_TRUE(waitAv("cfm "));
        ASSERT_EQ(last("cfm "), "cfm 0");
        connected = true;
        std::string c = waitPeer("cfm ");
        cid = field(c, 1);
        if (browsing) {
            ASSERT_TRUE(waitAv("bcfm "));
            ASSERT_EQ(last("bcfm "), "bcfm 0");
            // The peer's 672-byte MTU less the 3-octet browsing header.
            EXPECT_EQ(last("bmtu "), "bmtu 669");
            EXPECT_EQ(OI_AVRCP_BrowsingConnectMtu(), 0);
            // The control channel's confirmation was taken from the peer's lines above, so the
            // next one belongs to the browsing channel.
            browsingCid = field(waitPeer("cfm "), 1);
        }
        // From here on time moves only when a test says so: a slow run must not time out
        // transactions that wait for the peer.
        autoTick = false;
    }
    // The peer sends one AV/C frame in a single AVCTP packet.
    void send(unsigned label, bool response, const std::string& frame, unsigned on = 0) {
        char b[8];
        snprintf(b, sizeof b, "%02x110e", label << 4 | (response ? 2 : 0));
        peer("write " + n(on ? on : cid) + " " + b + frame);
    }
    // The next AVCTP packet the peer got: its first octet and the frame.
    std::string received(unsigned on = 0) {
        std::string prefix = "data " + n(on ? on : cid) + " ";
        std::string line = waitPeer(prefix);
        if (line.size() < prefix.size() + 6) return "";
        return line.substr(prefix.size(), 2) + " " + line.substr(prefix.size() + 6);
    }
    // Tells TearDown() that there is a connection to close.
    bool connected = false;
    // The peer's channel numbers, as used in its "write", "data" and "disconnect" lines.
    unsigned cid = 0, browsingCid = 0;
};

// ---- Controller ---------------------------------------------------------------------------

TEST_F(AvrcpTest, PassThroughCommandsAndTheirResults) {
    connectOut();
    OI_UINT8 label = 0xFF;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVRCPController_SendPassThrough(&peerAddr, &label, 0x44), OI_OK);  // PLAY pressed
    }
    EXPECT_EQ(label, 0u);
    // The first 00 is label 0 as a command. In the frame, 00 is CONTROL, 48 the panel subunit, 7c
    // PASS THROUGH, 44 the operation and the last 00 the length of its data.
    EXPECT_EQ(received(), "00 00487c4400");
    send(0, true, "09487c4400");
    ASSERT_TRUE(waitAv("result "));
    EXPECT_EQ(last("result "), "result 0 09487c4400 0");

    // Answers whose operation ID is 0 are PASS THROUGH answers all the same, whatever the
    // state flag: they are results, never metadata.
    for (const char* op : {"00", "80"}) {
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(
                OI_AVRCPController_SendPassThrough(&peerAddr, &label, OI_UINT8(std::stoul(op, nullptr, 16))),
                OI_OK);
        }
        ASSERT_NE(received(), "");
        send(label, true, std::string("09487c") + op + "00");
        ASSERT_TRUE(waitAv("result " + n(label) + " "));
        EXPECT_EQ(last("result "), "result " + n(label) + " 09487c" + op + "00 0");
    }
    EXPECT_EQ(count("meta "), 0u);
    // Labels go round: the next one follows the last taken, not the lowest free.
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVRCPController_SendPassThrough(&peerAddr, &label, 0x44), OI_OK);
    }
    // Labels 0 to 2 have all been answered and are free again, yet 3 is given.
    EXPECT_EQ(label, 3u);
}

// A label has four bits, so sixteen commands can wait at once and the seventeenth gets
// OI_BUSY_FAIL. The test then checks that all sixteen reach the peer in order, and that losing the
// connection ends each of them exactly once.
TEST_F(AvrcpTest, SixteenLabelsQueuedBehindAvctpThenBusy) {
    connectOut();
    {
        stacktest::StackLockScope stackLock;
        for (unsigned i = 0; i < 16; ++i) {
            OI_UINT8 label = 0xFF;
            // The second and later wait in AVRCP's queue while AVCTP has one packet out.
            ASSERT_EQ(OI_AVRCPController_SendPassThrough(&peerAddr, &label, OI_UINT8(0x41 + i % 4)), OI_OK);
            EXPECT_EQ(label, i);
        }
        OI_UINT8 label;
        EXPECT_EQ(OI_AVRCPController_SendPassThrough(&peerAddr, &label, 0x44), OI_BUSY_FAIL);
    }
    for (unsigned i = 0; i < 16; ++i) {
        char b[4];
        // The label is the first hex digit and the 0 marks a command, so label 10 is expected as
        // "a0".
        snprintf(b, sizeof b, "%x0", i);
        EXPECT_EQ(received(),
                  b + std::string(" 00487c") + hex(std::vector<OI_BYTE>{OI_BYTE(0x41 + i % 4)}) + "00");
    }
    // The peer drops the connection: every waiting label ends with the reason, then the
    // disconnection.
    peer("disconnect " + n(cid));
    ASSERT_TRUE(waitAv("disc "));
    connected = false;
    // Counted as soon as "disc " has arrived, without a further wait: the sixteen results must
    // already be there by then.
    EXPECT_EQ(count("result "), 16u);
    for (const auto& l : events.snapshot()) {
        if (l.rfind("result ", 0) == 0) {
            EXPECT_NE(l.find(" null "), std::string::npos) << l;
        }
    }
    EXPECT_EQ(events.back().rfind("disc ", 0), 0u);
}

TEST_F(AvrcpTest, AbsoluteVolumeCapabilitiesAndDecoding) {
    connectOut();
    OI_UINT8 label;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVRCPController_SetAbsoluteVolume(&peerAddr, 0x40, &label), OI_OK);
    }
    EXPECT_EQ(received(), n(label) + "0 004800" + meta(0x50, "40"));
    // The peer answers c5. The top bit is reserved, so the decoder has to give 0xC5 & 0x7F = 0x45.
    send(label, true, std::string("094800") + meta(0x50, "c5"));
    ASSERT_TRUE(waitAv("meta "));
    // The PDU is logged in decimal: 0x50 reads as 80. Packet type 0 and status 0 follow.
    EXPECT_EQ(last("meta ").rfind("meta " + n(label) + " 80 0 0 ", 0), 0u) << last("meta ");
    OI_AVRCP_RESPONSE_PARAMS params;
    OI_AVRCP_ITEM_AREA items;
    // lastFrame opens with the three header octets, so the operands start at index 3. The frame
    // only points into lastFrame and is good until the next "meta" line replaces those bytes,
    // which is why it is set again below.
    OI_AVRCP_FRAME f{lastFrame[0], 9, 0, 0, lastFrame.data() + 3, OI_UINT16(lastFrame.size() - 3)};
    ASSERT_EQ(OI_AVRCPController_DecodeResponse(&f, 0x50, &params, &items), OI_OK);
    EXPECT_EQ(params.value, 0x45u) << "the reserved bit is masked";

    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVRCPController_GetCapabilities(&peerAddr, &label), OI_OK);
    }
    EXPECT_EQ(received(), n(label) + "0 014800" + meta(0x10, "03"));
    // Parameters 03 03 01 0d 02 are capability 3, a count of 3 and the events 01, 0d and 02. The
    // decoder puts the events one octet each at the start of the item area.
    send(label, true, std::string("0c4800") + meta(0x10, "0303010d02"));
    ASSERT_TRUE(waitAv("meta ", 2));
    f = {lastFrame[0], 9, 0, 0, lastFrame.data() + 3, OI_UINT16(lastFrame.size() - 3)};
    ASSERT_EQ(OI_AVRCPController_DecodeResponse(&f, 0x10, &params, &items), OI_OK);
    EXPECT_EQ(params.capabilityId, 3u);
    ASSERT_EQ(params.count, 3u);
    EXPECT_EQ(hex(items.area, 3), "010d02");

    // REJECTED answers carry their error octet into the status.
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVRCPController_SetAbsoluteVolume(&peerAddr, 0x10, &label), OI_OK);
    }
    ASSERT_NE(received(), "");
    send(label, true, std::string("0a4800") + meta(0x50, "01"));
    ASSERT_TRUE(waitAv("meta ", 3));
    // Error octet 01 arrives as status 3306, while the frame itself is still passed on.
    EXPECT_EQ(last("meta ").rfind("meta " + n(label) + " 80 0 3306 ", 0), 0u) << last("meta ");
}

TEST_F(AvrcpTest, NotificationsStayOpenFromInterimToChanged) {
    connectOut();
    autoTick = false;
    OI_UINT8 label;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVRCPController_RegisterNotification(&peerAddr, &label, 0x0D, 0), OI_OK);
    }
    // The parameters are the event, 0d, and a four-octet interval of 0.
    EXPECT_EQ(received(), n(label) + "0 034800" + meta(0x31, "0d00000000"));
    // 0f is INTERIM: it answers the command but leaves the label open. The CHANGED answer, 0d,
    // comes under the same label later and closes it.
    send(label, true, std::string("0f4800") + meta(0x31, "0d20"));
    ASSERT_TRUE(waitAv("meta "));
    // Long past every response timer: the INTERIM answer stopped it.
    advance(10000);
    // The condition is never true, so this runs its full time and gives a wrongly kept timer the
    // chance to fire. A timeout would show up as a "result" line, which is what the next check
    // looks for.
    pumpUntil([] { return false; }, 30);
    EXPECT_EQ(count("result "), 0u);
    send(label, true, std::string("0d4800") + meta(0x31, "0d30"));
    ASSERT_TRUE(waitAv("meta ", 2));
    OI_AVRCP_RESPONSE_PARAMS params;
    OI_AVRCP_ITEM_AREA items;
    OI_AVRCP_FRAME f{lastFrame[0], 9, 0, 0, lastFrame.data() + 3, OI_UINT16(lastFrame.size() - 3)};
    ASSERT_EQ(OI_AVRCPController_DecodeResponse(&f, 0x31, &params, &items), OI_OK);
    EXPECT_EQ(params.eventId, 0x0Du);
    EXPECT_EQ(params.value, 0x30u);
    // A third answer for the label finds nothing waiting.
    send(label, true, std::string("0d4800") + meta(0x31, "0d31"));
    // An unanswered command times out after its 4 ticks.
    OI_UINT8 other;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVRCPController_SendPassThrough(&peerAddr, &other, 0x46), OI_OK);
    }
    ASSERT_NE(received(), "");
    // Still 2: the extra answer has been dropped, though a later command has crossed the link
    // since.
    EXPECT_EQ(count("meta "), 2u);
    advance(500);
    ASSERT_TRUE(waitAv("result "));
    EXPECT_EQ(last("result "), "result " + n(other) + " null 3312");
}

TEST_F(AvrcpTest, AnInvalidPidReplyFailsTheCommand) {
    connectOut();
    OI_UINT8 label;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVRCPController_SendPassThrough(&peerAddr, &label, 0x44), OI_OK);
    }
    ASSERT_NE(received(), "");
    char b[8];
    // 3 is the response bit together with the invalid-PID bit. Such a packet ends after the
    // profile ID and carries no frame, so label 0 gives just 03110e.
    snprintf(b, sizeof b, "%02x110e", label << 4 | 3);
    peer("write " + n(cid) + " " + b);
    ASSERT_TRUE(waitAv("result "));
    EXPECT_EQ(last("result "), "result " + n(label) + " null 3310");
}

// ---- Target -------------------------------------------------------------------------------

TEST_F(AvrcpTest, UnitAndSubunitInfo) {
    connectOut();
    send(1, false, "01ff30ffffffffff");
    // The answer is STABLE, 0c, with the unit information opcode 30, then 07, the panel subunit 48
    // and the company that the target was registered with.
    EXPECT_EQ(received(), "12 0cff300748001958");
    send(2, false, "01ff3107ffffffff");
    EXPECT_EQ(received(), "22 0cff310748ffffff");
    // A page other than 0 (or a short command) is refused with the panel's type left out.
    send(3, false, "01ff3117ffffffff");
    EXPECT_EQ(received(), "32 0aff3107ffffffff");
    send(4, false, "01ff31ffffff");
    EXPECT_EQ(received(), "42 0aff3107ffffffff");
}

TEST_F(AvrcpTest, EveryCommandWithoutAHandlerIsAnsweredOnce) {
    connectOut();
    // 08 is NOT IMPLEMENTED and 0a REJECTED. A refused AV/C command comes back with its operands,
    // while a rejected metadata command gets a single error octet in place of its parameters. The
    // case with too few parameters announces 5 and brings 2, so it cannot be built with meta().
    struct Case {
        const char* what;
        std::string command;
        std::string answer;  // the frame of our answer
    } cases[] = {
        {"pass through to another subunit", "00087c4400", "0a087c4400"},
        {"pass through with operation data", "00487c440100", "08487c440100"},
        {"CONTROL with another opcode", "004802", "084802"},
        {"STATUS with another opcode", "01487c4400", "08487c4400"},
        {"NOTIFY without vendor operands", "03487c4400", "08487c4400"},
        {"a response code as a command", "09487c4400", "08487c4400"},
        {"short vendor unique", "00487c7e050019", "0a487c7e050019"},
        {"metadata of another company", "004800001959100000", "0a4800" + meta(0x10, "03")},
        {"unknown PDU", "014800" + meta(0x99, ""), "0a4800" + meta(0x99, "00")},
        {"fewer parameters than announced", "014800001958200000050102", "0a4800" + meta(0x20, "01")},
        {"SetAbsoluteVolume without a handler", "004800" + meta(0x50, "40"), "0a4800" + meta(0x50, "00")},
        {"InformBatteryStatus without a handler", "004800" + meta(0x18, "01"), "084800" + meta(0x18, "")},
        {"RequestContinuingResponse with nothing saved", "004800" + meta(0x40, "20"),
         "0a4800" + meta(0x40, "03")},
    };
    unsigned label = 0;
    for (const Case& c : cases) {
        // Each case has a label of its own. An answer sent twice would be read by the next case
        // and fail there on the wrong label.
        label = (label + 1) % 16;
        send(label, false, c.command);
        EXPECT_EQ(received(), hex(std::vector<OI_BYTE>{OI_BYTE(label << 4 | 2)}) + " " + c.answer) << c.what;
    }
    EXPECT_EQ(count("pass "), 0u);
}

TEST_F(AvrcpTest, PassThroughAndVendorUniqueReachTheDaemon) {
    connectOut();
    send(5, false, "00487c4400");
    ASSERT_TRUE(waitAv("pass "));
    EXPECT_EQ(last("pass "), "pass 5 68");
    {
        stacktest::StackLockScope stackLock;
        // 0x01 is a command type and not a response, so the call is refused and nothing is sent.
        // Label 5 stays open, and the proper answer below can still use it.
        EXPECT_EQ(OI_AVRCPTarget_SendPassThroughResponse(&peerAddr, 5, 0x01, 0x44),
                  OI_STATUS_INVALID_PARAMETERS);
        ASSERT_EQ(OI_AVRCPTarget_SendPassThroughResponse(&peerAddr, 5, OI_AVRCP_RSP_ACCEPTED, 0x44), OI_OK);
    }
    EXPECT_EQ(received(), "52 09487c4400");
    // Vendor unique 0x0102, released.
    send(6, false, "00487cfe050019580102");
    ASSERT_TRUE(waitAv("unique "));
    EXPECT_EQ(last("unique "), "unique 6 258 0");
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVRCPTarget_SendVendorUniqueResponse(&peerAddr, 6, 0x0102, FALSE, OI_AVRCP_RSP_ACCEPTED),
                  OI_OK);
    }
    EXPECT_EQ(received(), "62 09487cfe050019580102");
}

TEST_F(AvrcpTest, CapabilitiesAndNotificationsFromTheTarget) {
    connectOut();
    send(1, false, "014800" + meta(0x10, "03"));
    ASSERT_TRUE(waitAv("getcap "));
    EXPECT_EQ(last("getcap "), "getcap 1 3");
    const OI_BYTE events2[2] = {0x01, 0x0D};
    {
        stacktest::StackLockScope stackLock;
        // A list of one event is refused without an answer going out, so label 1 can still take
        // the list of two.
        EXPECT_EQ(OI_AVRCPTarget_GetEventsSupportedResponse(&peerAddr, 1, 1, events2),
                  OI_STATUS_INVALID_PARAMETERS);
        ASSERT_EQ(OI_AVRCPTarget_GetEventsSupportedResponse(&peerAddr, 1, 2, events2), OI_OK);
    }
    EXPECT_EQ(received(), "12 0c4800" + meta(0x10, "0302010d"));

    send(2, false, "034800" + meta(0x31, "0d00000000"));
    ASSERT_TRUE(waitAv("notify "));
    OI_AVRCP_EVENT e{};
    e.eventId = 0x0D;
    e.value = 0x20;
    {
        stacktest::StackLockScope stackLock;
        // The flag chooses between INTERIM, 0f, and CHANGED, 0d. Both go out under label 2, so the
        // first answer must not close the transaction.
        ASSERT_EQ(OI_AVRCPTarget_SendNotificationResponse(&peerAddr, 2, FALSE, &e), OI_OK);
    }
    EXPECT_EQ(received(), "22 0f4800" + meta(0x31, "0d20"));
    e.value = 0x30;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVRCPTarget_SendNotificationResponse(&peerAddr, 2, TRUE, &e), OI_OK);
    }
    EXPECT_EQ(received(), "22 0d4800" + meta(0x31, "0d30"));

    // 16-bit lists arrive converted.
    send(3, false, "004800" + meta(0x17, "020003006a"));
    ASSERT_TRUE(waitAv("charsets"));
    EXPECT_EQ(last("charsets"), "charsets 3 106");
}

TEST_F(AvrcpTest, ElementAttributesContinueAcrossFragments) {
    connectOut();
    send(7, false,
         "014800" + meta(0x20,
                         "0000000000000000"
                         "02"
                         "00000001"
                         "00000002"));
    ASSERT_TRUE(waitAv("elements "));
    EXPECT_EQ(last("elements "), "elements 7 0000000000000000 2 1 2");
    // A title of 700 octets and an artist of 20: more than one frame's 505 parameter octets.
    static std::string title(700, 'T'), artist(20, 'A');
    static const OI_AVRCP_ELEMENT_ATTRIBUTE attrs[2] = {
        {1, 106, OI_UINT16(title.size()), reinterpret_cast<const OI_BYTE*>(title.data())},
        {2, 106, OI_UINT16(artist.size()), reinterpret_cast<const OI_BYTE*>(artist.data())},
    };
    // Plain lock calls are used with EXPECT here, as a failed ASSERT would leave the function with
    // the lock still held. The overflow status is no failure: the first fragment has been sent and
    // the rest is kept for the peer to ask for.
    OI_StackLock();
    EXPECT_EQ(OI_AVRCPTarget_GetElementAttributesResponse(&peerAddr, 7, 2, attrs),
              OI_AVRCP_RESPONSE_PACKET_OVERFLOW);
    OI_StackUnlock();
    std::string wire;
    std::string first = received();
    // STABLE, start packet, 505 parameter octets: count, one 8-octet head, 496 octets of title.
    ASSERT_EQ(first.substr(0, 17), "72 0c480000195820");
    // 01 marks a start packet and 01f9 is 505. The parameters begin at 23: label and space take 3
    // characters, frame header 6, company 6, PDU 2, packet type 2 and length 4.
    EXPECT_EQ(first.substr(17, 6), "0101f9");
    wire += first.substr(23);
    // The whole list is 1 + 8 + 700 + 8 + 20 = 737 octets, so after the first 505 a single
    // continuation with 232 is enough. The bound only keeps a target that never ends its answer
    // from looping here.
    for (int guard = 0; guard < 5; ++guard) {
        // PDU 0x40 asks for more of the PDU named in its parameter, 0x20. It is a new command with
        // its own label, and the fragment goes out under label 8, no longer under 7.
        send(8, false, "004800" + meta(0x40, "20"));
        ASSERT_TRUE(waitAv("continue ", size_t(guard + 1)));
        OI_StackLock();
        OI_STATUS s = OI_AVRCPTarget_SendContinuingResponse(&peerAddr, 8, 0x20, nullptr);
        OI_StackUnlock();
        std::string next = received();
        ASSERT_EQ(next.substr(0, 17), "82 0c480000195820");
        wire += next.substr(23);
        if (s == OI_OK) {
            EXPECT_EQ(next.substr(17, 2), "03") << "end packet";
            break;
        }
        ASSERT_EQ(s, OI_AVRCP_RESPONSE_PACKET_OVERFLOW);
        EXPECT_EQ(next.substr(17, 2), "02") << "continue packet";
    }
    // Fragments joined without their headers must give the list exactly, with no attribute head
    // repeated at a cut. 02bc is 700, 0014 is 20 and 006a is character set 106.
    const std::string expected =
        "02"
        "00000001"
        "006a"
        "02bc" +
        hex(reinterpret_cast<const OI_BYTE*>(title.data()), 700) +
        "00000002"
        "006a"
        "0014" +
        hex(reinterpret_cast<const OI_BYTE*>(artist.data()), 20);
    EXPECT_EQ(wire, expected);

    // Another PDU drops a saved continuation before its own handler runs.
    OI_StackLock();
    EXPECT_EQ(OI_AVRCPTarget_GetElementAttributesResponse(&peerAddr, 9, 2, attrs),
              OI_AVRCP_RESPONSE_PACKET_OVERFLOW);
    OI_StackUnlock();
    ASSERT_NE(received(), "");
    send(10, false, "014800" + meta(0x30, ""));
    ASSERT_TRUE(waitAv("playstatus "));
    send(11, false, "004800" + meta(0x40, "20"));
    // GetPlayStatus came in between, so nothing is left to continue: the peer is refused with
    // error 03, and the target's own call below fails as well.
    EXPECT_EQ(received(), "b2 0a4800" + meta(0x40, "03"));
    OI_StackLock();
    EXPECT_EQ(OI_AVRCPTarget_SendContinuingResponse(&peerAddr, 11, 0x20, nullptr), OI_STATUS_INTERNAL_ERROR);
    OI_StackUnlock();
}

TEST_F(AvrcpTest, TooManyAttributeIdentifiersAreRefused) {
    connectOut();
    // 129 identifiers do not fit the 128 of the working area.
    std::string ids;
    for (int i = 0; i < 129; ++i) ids += "00000001";
    send(1, false,
         "014800" + meta(0x20,
                         "0000000000000000"
                         "81" +
                             ids));
    // Refused before the handler runs, which the empty "elements " count confirms.
    EXPECT_EQ(received(), "12 0a4800" + meta(0x20, "01"));
    EXPECT_EQ(count("elements "), 0u);
    // An identifier is eight hex digits, so this leaves exactly 128, the largest count that must
    // still be accepted.
    ids.resize(128 * 8);
    send(2, false,
         "014800" + meta(0x20,
                         "0000000000000000"
                         "80" +
                             ids));
    ASSERT_TRUE(waitAv("elements "));
}

TEST_F(AvrcpTest, BrowsingCommandsAndRejects) {
    connectOut(TRUE);
    const unsigned b = browsingCid;
    // A browsing message has no AV/C header, just PDU, two length octets and parameters.
    // GetFolderItems takes 1 + 4 + 4 + 1 = 10 octets plus 4 for each attribute, so two make 18, or
    // 0x12; the short list announces two but has length 0x0e, room for one. The search case
    // announces a string of 16 octets with none behind it. Refusals carry PDU a0 and one error
    // octet.
    struct Case {
        const char* what;
        std::string command;  // PDU, length, parameters
        std::string answer;   // "" when a handler took it
        std::string event;
    } cases[] = {
        {"set browsed player", "7000020005", "", "browsed 1 5"},
        {"set browsed player too long", "700003000500", "a0000101", ""},
        {"folder items, all attributes", "71000a01000000000000000aff", "", "folder 1 0 10 255 none"},
        {"folder items, two attributes", "7100120100000000000000050200000001000000ff", "",
         "folder 1 0 5 2 255"},
        {"folder items, attribute list short", "71000e01000000000000000502000000ff", "a0000101", ""},
        {"folder items too short", "710009010000000000000005", "a0000101", ""},
        {"change path without a handler", "72000b0001010000000000000001", "a0000103", ""},
        {"unknown browsing PDU", "990000", "a0000100", ""},
        {"search string past its parameters", "80000400040010", "a0000101", ""},
    };
    unsigned label = 0;
    for (const Case& c : cases) {
        label = (label + 1) % 16;
        // Taken before the command goes out, so the wait below cannot be satisfied by the line of
        // an earlier case.
        const size_t before = events.size();
        send(label, false, c.command, b);
        if (c.answer.empty()) {
            ASSERT_TRUE(waitOursUntil([&] { return events.size() > before; }, 5000)) << c.what;
            EXPECT_EQ(events.back().substr(0, c.event.size()), c.event) << c.what;
        } else {
            EXPECT_EQ(received(b), hex(std::vector<OI_BYTE>{OI_BYTE(label << 4 | 2)}) + " " + c.answer)
                << c.what;
        }
    }
    // A browsing answer from the daemon, and one from the peer to our controller.
    const OI_BYTE reply[] = {0x70, 0x00, 0x01, 0x04};
    {
        stacktest::StackLockScope stackLock;
        // Label 1 belongs to the first case, whose SetBrowsedPlayer command the handler only
        // recorded and nobody has answered yet.
        ASSERT_EQ(OI_AVRCPTarget_SendBrowsingResponse(&peerAddr, 1, reply, 4), OI_OK);
    }
    EXPECT_EQ(received(b), "12 70000104");
    send(3, true, "7100020004", b);
    ASSERT_TRUE(waitAv("browse "));
    // The PDU 0x71 is logged as 113, and the parameters come without their length octets.
    EXPECT_EQ(last("browse "), "browse 3 113 0004");
}

// The peer reads the target record over SDP: the browsing PSM is there only when the
// SupportedFeatures offer browsing (bit 6).
TEST_F(AvrcpTest, TheTargetRecordNamesTheBrowsingPsmOnlyWithBrowsing) {
    // The SDP server brings its own database up: the roles register again over it.
    OI_StackLock();
    OI_AVRCP_SDP_ATTRIBUTES none{nullptr, 0};
    EXPECT_EQ(OI_AVRCPTarget_Deregister(), OI_OK);
    EXPECT_EQ(OI_AVRCPController_Deregister(), OI_OK);
    OI_SDPDB_Terminate();
    OI_SDPServer_RegisterDefaultConfig();
    // The status is carried along and asserted only after the unlock, since a failed ASSERT
    // returns at once and would leave the stack locked.
    OI_STATUS s = OI_SDPServer_Init(nullptr);
    if (s == OI_OK) s = OI_AVRCPController_Register(&kController, 0x0001, &none);
    if (s == OI_OK) s = OI_AVRCPTarget_Register(&kTarget, 0x0002, kCompany, &none);
    OI_StackUnlock();
    ASSERT_EQ(s, OI_OK);
    const std::vector<std::string> c = peer("connect 1");
    ASSERT_FALSE(c.empty());
    const unsigned sdp = field(c[0], 1);
    // The fifth field of the peer's confirmation is the result, and 0 means the channel is open.
    ASSERT_EQ(field(waitPeer("cfm " + n(sdp) + " "), 4), 0u);
    // ServiceSearchAttributeRequest: class 0x110C; attributes 0x000D and 0x0311.
    auto ask = [&](unsigned tid) {
        char head[16];
        // 0010 is the length of the fixed parameters: 5 octets of search pattern, 2 for the
        // largest answer size, 8 of attribute list and 1 for an empty continuation make 16.
        snprintf(head, sizeof head, "06%04x0010", tid);
        peer("write " + n(sdp) + " " + head +
             "350319110c"
             "0100"
             "350609000d090311"
             "00");
        const std::string prefix = "data " + n(sdp) + " ";
        const std::string line = waitPeer(prefix);
        // Past the PDU ID, transaction ID and parameter length.
        return line.size() > prefix.size() + 10 ? line.substr(prefix.size() + 10) : line;
    };
    struct Case {
        OI_UINT16 features;
        std::string attributes;
    };
    // Features 0x0002 lack bit 6, so only attribute 0x0311 comes back, in 10 octets. 0x0042 has
    // it, and attribute 0x000D joins in with PSM 0x001b, which is 27. The first two octets are the
    // byte count of the lists and the last 00 says that nothing is left to fetch.
    const Case cases[] = {
        {0x0002,
         "000a"
         "3508"
         "3506"
         "090311"
         "090002"
         "00"},
        {0x0042,
         "0021"
         "351f"
         "351d"
         "09000d"
         "3512"
         "3510"
         "3506"
         "190100"
         "09001b"
         "3506"
         "190017"
         "090104"
         "090311"
         "090042"
         "00"},
    };
    unsigned tid = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.features);
        OI_StackLock();
        // The features go into the record at registration, so each case registers the target anew
        // while the peer's SDP channel stays open.
        EXPECT_EQ(OI_AVRCPTarget_Deregister(), OI_OK);
        EXPECT_EQ(OI_AVRCPTarget_Register(&kTarget, k.features, kCompany, &none), OI_OK);
        OI_StackUnlock();
        EXPECT_EQ(ask(tid++), k.attributes);
    }
    peer("disconnect " + n(sdp));
    waitPeer("ind " + n(sdp) + " ");
}

TEST_F(AvrcpTest, AnIncomingConnectionIsAcceptedAndCounted) {
    std::vector<std::string> r = peer("connect 23");
    ASSERT_TRUE(waitAv("conind"));
    {
        // The connection waits for this answer; only after it do both sides report their
        // confirmation.
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVRCP_ConnectResponse(&peerAddr, TRUE, FALSE), OI_OK);
    }
    ASSERT_TRUE(waitAv("cfm "));
    EXPECT_EQ(last("cfm "), "cfm 0");
    cid = field(waitPeer("cfm "), 1);
    connected = true;
    // The common layer stays while a role is registered.
    OI_StackLock();
    // Refused while both roles are registered, and it must leave the common layer working: the
    // command below is still answered.
    EXPECT_EQ(OI_AVRCP_DeregisterCallbacks(), OI_STATUS_INVALID_COMMAND);
    OI_StackUnlock();
    send(1, false, "01ff30ffffffffff");
    EXPECT_EQ(received(), "12 0cff300748001958");
}

// ---- Decoding alone -------------------------------------------------------------------------

class AvrcpDecodeTest : public ::testing::Test {
  protected:
    // Decodes a response built from hex operands, with no connection and no stack lock. bytes
    // holds the operands that the frame points to. params and items are not cleared between calls,
    // so after a refusal they may still show an earlier result.
    OI_STATUS decode(OI_UINT8 pdu, const std::string& operands) {
        bytes = unhex(operands);
        OI_AVRCP_FRAME f{OI_AVRCP_RSP_STABLE, 9, 0, 0, bytes.data(), OI_UINT16(bytes.size())};
        return OI_AVRCPController_DecodeResponse(&f, pdu, &params, &items);
    }
    Bytes bytes;
    OI_AVRCP_RESPONSE_PARAMS params{};
    OI_AVRCP_ITEM_AREA items{};
};

TEST_F(AvrcpDecodeTest, MalformedResponsesAreRefused) {
    // The decoder takes whole responses only, so a start packet is refused. Counts and lengths are
    // checked against what is there: the first event list announces 3 and has 1, and the attribute
    // value announces 255 octets and has 1.
    struct Case {
        OI_UINT8 pdu;
        std::string operands;
        OI_STATUS expected;
    } cases[] = {
        {0x10, "00195810", OI_STATUS_PARSE_ERROR},                            // no packet type
        {0x10, "0019581001000203", OI_STATUS_INVALID_PACKET},                 // a start packet
        {0x10, "00195810000003030301", OI_STATUS_PARSE_ERROR},                // 3 events, 1 present
        {0x10, "001958100000020400", OI_STATUS_INVALID_PARAMETERS},           // capability 4
        {0x20, "0019582000000e0100000001006a00ff41", OI_STATUS_PARSE_ERROR},  // value past the frame
        // The announced parameter length bounds the reading even when the frame goes on.
        {0x30, "001958300000040000000100000002ff", OI_STATUS_PARSE_ERROR},
        {0x31, "0019583100000199", OI_STATUS_INVALID_PARAMETERS},
        {0x31, "00195831000001ff", OI_STATUS_INVALID_PARAMETERS},
        {0x31, "001958310000020802", OI_STATUS_PARSE_ERROR},
        {0x99, "0019589900000100", OI_STATUS_NOT_IMPLEMENTED},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.pdu, c.operands), c.expected) << c.operands;
}

TEST_F(AvrcpDecodeTest, ElementAttributesStayInsideTheItemArea) {
    // Three attributes of 300 octets each: the area takes the records and then what room is
    // left of the texts; the last kept text is cut and the overflow flag set.
    std::string params = "03";
    for (int i = 1; i <= 3; ++i) {
        char head[32];
        snprintf(head, sizeof head, "%08x006a012c", i);
        // The text is hex, so 600 letters make 300 octets, and a pair "aa" is the octet 0xAA that
        // the last check on the first value expects.
        params += head + std::string(600, 'a' + char(i - 1));
    }
    char header[16];
    snprintf(header, sizeof header, "0019582000%04x", unsigned(params.size() / 2));
    ASSERT_EQ(decode(0x20, header + params), OI_OK);
    EXPECT_TRUE(items.overflow);
    // Bounds rather than an exact number, because how many records fit depends on the size of the
    // item area. The local params hides the member, hence this->.
    ASSERT_GE(this->params.count, 1u);
    ASSERT_LE(this->params.count, 2u);
    // The area begins with the array of records, and their value pointers lead to the texts kept
    // further on in the same area.
    const OI_AVRCP_ATTRIBUTE_ITEM* rec = reinterpret_cast<const OI_AVRCP_ATTRIBUTE_ITEM*>(items.area);
    for (OI_UINT16 i = 0; i < this->params.count; ++i) {
        EXPECT_EQ(rec[i].id, i + 1u);
        EXPECT_GE(rec[i].value, items.area);
        EXPECT_LE(rec[i].value + rec[i].length, items.area + sizeof items.area);
    }
    EXPECT_EQ(rec[0].length, 300u);
    EXPECT_EQ(rec[0].value[0], 0xAAu);

    // 130 company identifiers: 128 kept.
    std::string ids = "0282";
    for (int i = 0; i < 130; ++i) ids += "001958";
    snprintf(header, sizeof header, "%04x", unsigned(ids.size() / 2));
    ASSERT_EQ(decode(0x10, "0019581000" + std::string(header) + ids), OI_OK);
    EXPECT_EQ(this->params.count, 128u);
    EXPECT_TRUE(items.overflow);
    OI_UINT32 v;
    // Each three-octet company becomes a 32-bit number in the area, so the last of the 128 lies at
    // 4 * 127 = 508. memcpy reads it without relying on the alignment of the area.
    memcpy(&v, items.area + 4 * 127, 4);
    EXPECT_EQ(v, 0x001958u);
}

}  // namespace
