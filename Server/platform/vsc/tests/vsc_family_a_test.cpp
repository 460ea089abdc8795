// The chip vendor's family of vendor commands and events, over the stack's real transport to a
// virtual controller that speaks them.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Server/platform/vsc/vsc.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_internal.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/transport_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the left side by value and appends to that copy, so expected packets can be chained from
// pieces without changing any of them.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The parentheses matter: they ask for n zero bytes, while braces would mean a list of two
// elements.
Bytes zeros(size_t n) {
    return Bytes(n, 0);
}

// What the last completion delivered. The count only grows within a test, so a waiter compares it
// with the value it read before sending. The bytes behind the result's data pointer are copied
// into data during the callback, and tests should read that copy.
struct Completion {
    int count = 0;
    OI_STATUS status = 0;
    BT_VSC_RESULT result{};
    Bytes data;
};
// Global because the completion callback has no context argument through which a test object could
// be passed.
Completion g_done;
// Reads r without a null check, so code that completes a command itself must pass a result, if
// only a zeroed one. A null data pointer gives an empty copy.
void onDone(OI_STATUS status, const BT_VSC_RESULT* r) {
    ++g_done.count;
    g_done.status = status;
    g_done.result = *r;
    g_done.data = r->data ? Bytes(r->data, r->data + r->length) : Bytes{};
}
int g_otherDone = 0;
OI_STATUS g_otherStatus = 0;
// A second completion target, counted apart from g_done so a test can tell which caller was
// answered. It ignores its result argument.
void onOtherDone(OI_STATUS status, const BT_VSC_RESULT*) {
    ++g_otherDone;
    g_otherStatus = status;
}

// The event callbacks below each append one line of text here. Comparing the whole vector catches
// a missing, extra or misplaced call, not just a wrong value.
std::vector<std::string> g_lines;
void add(const std::string& s) {
    g_lines.push_back(s);
}
// For unsigned values only: -50 would print as 4294967246, which is why the signal strength in
// onProximity goes to std::to_string directly.
std::string n(unsigned v) {
    return std::to_string(v);
}
// Installed through its own setter, not through the table in init(). A failed switch calls this
// first and then onSwitchFailed.
void onSwitch(OI_UINT16 h, OI_UINT8 s) {
    add("switch " + n(h) + " " + n(s));
}
void onSwitchFailed(OI_UINT16 h, OI_UINT8 s) {
    add("failed " + n(h) + " " + n(s));
}
// Uses the connection without a null check, so an event for an unknown handle must be dropped
// before it gets here.
void onFlag(OI_HCI_CONNECTION* c, OI_UINT8 f) {
    add("flag " + n(c->lmHandle) + " " + n(f));
}
void onA3(OI_UINT16 x, OI_UINT8 y) {
    add("a3 " + n(x) + " " + n(y));
}
// Prints each block's length and first byte, so neither block may be empty. Six bytes 1 to 6
// arrive as two blocks of three and give "lost 3 1 3 4".
void onLost(const OI_BYTE* x, OI_UINT16 xn, const OI_BYTE* y, OI_UINT16 yn) {
    add("lost " + n(xn) + " " + n(x[0]) + " " + n(yn) + " " + n(y[0]));
}
void onProximity(OI_HCI_CONNECTION* c, OI_UINT8 alert, OI_INT8 rssi) {
    add("prox " + n(c->lmHandle) + " " + n(alert) + " " + std::to_string(rssi));
}
void onLe11(OI_UINT32 x, OI_UINT32 y) {
    add("le11 " + n(x) + " " + n(y));
}
void onA2(OI_UINT16 w, OI_UINT16 x, OI_UINT16 y, OI_UINT16 z) {
    add("a2 " + n(w) + " " + n(x) + " " + n(y) + " " + n(z));
}
void on80(OI_UINT16 x, OI_UINT8 y, OI_UINT8 z) {
    add("80 " + n(x) + " " + n(y) + " " + n(z));
}
// Reads the first and the last byte of a 179-byte record, which shows both that it starts at the
// right offset and that it is complete.
void onLinkQuality(const OI_BYTE* r) {
    add("quality " + n(r[0]) + " " + n(r[178]));
}
void onHardwareError(OI_UINT8 code, OI_UINT32) {
    add("hardware error " + n(code));
}

// Brings up the stack against the virtual controller and selects the family for chip 9. Tests send
// commands through call(), which waits for the completion, and inject events through event().
// Calls into the stack are made with the stack lock held.
class VscFamilyATest : public hcitest::TransportFixture {
  protected:
    void SetUp() override {
        OI_DEVMGR_RegisterDefaultConfig();
        TransportFixture::SetUp();
        g_done = Completion{};
        g_otherDone = 0;
        g_lines.clear();
        BT_VSC_Reset();
        controller->setFamilyA(true);
        std::string base = root.path() + "/ctrl";
        // The FIFOs have to exist before the transport is started on the same base path, and the
        // init chain must reach READY before a vendor command is sent.
        ASSERT_TRUE(controller->openFifos(base));
        startTransport("VIRT:VIRT:" + base);
        ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
        OI_StackLock();
        // The device manager's state is global, so it is cleared here and again in TearDown to
        // keep one test's state out of the next.
        devmgr = DEVMGR_STATE{};
        OI_STATUS s = OI_DEVMGR_Init(nullptr);
        OI_StackUnlock();
        // Checked after the unlock, because a failing ASSERT returns at once and would leave the
        // stack locked.
        ASSERT_EQ(s, OI_OK);
        ASSERT_EQ(init(9), OI_OK);
    }
    // Stops the transport first, so that nothing is still running on the global state that the
    // following lines reset.
    void TearDown() override {
        stopTransport();
        BT_VSC_Reset();
        OI_Fatal_ResetCoreDump();
        devmgr = DEVMGR_STATE{};
        TransportFixture::TearDown();
    }
    // Selects the family for a chip id and installs the recording callbacks. SetUp has already
    // called it with 9, and a test may call it again with another id. Callbacks not named here
    // stay null.
    OI_STATUS init(OI_UINT32 chip) {
        VscVendorEventCallbacks t{};
        t.connectionFlag = onFlag;
        t.subEventA3 = onA3;
        t.lostDevices = onLost;
        t.rssiProximity = onProximity;
        t.leSubEvent11 = onLe11;
        t.transportSwitchFailed = onSwitchFailed;
        t.subEventA2 = onA2;
        t.subEvent80 = on80;
        t.linkQualityRecord = onLinkQuality;
        OI_StackLock();
        OI_STATUS s = BT_VSC_Init(chip, &t);
        OI_StackUnlock();
        return s;
    }
    // Sends one command and, if it was accepted, pumps until its completion has come. The wrapper
    // must complete through onDone, since that is the counter watched here. The return value tells
    // only whether the command was accepted; what the controller made of it is in g_done.status.
    OI_STATUS call(const std::function<OI_STATUS()>& wrapper) {
        // Read before sending, so the completion of this command is counted and those of earlier
        // ones are not.
        int before = g_done.count;
        OI_StackLock();
        OI_STATUS s = wrapper();
        OI_StackUnlock();
        // A refused command has no completion to wait for, so its status goes straight back.
        if (s == OI_OK) {
            EXPECT_TRUE(pumpUntil([&] { return g_done.count > before; })) << "no completion";
        }
        return s;
    }
    // Events come in order: once a command sent after the event completes, it was decoded.
    void event(const Bytes& params) {
        // The command that follows goes through onDone too, so each event() adds one to
        // g_done.count and overwrites the rest of g_done.
        controller->vendorEventA(params);
        ASSERT_EQ(call([] { return BT_VSC_LeMetaResetAdvMatchingRules(onDone); }), OI_OK);
    }
    // Adds a link to the stack's own table without any traffic to the controller. Events find it
    // by the handle, and last makes the peer address distinct. Returns null if no link could be
    // allocated.
    OI_HCI_CONNECTION* connect(OI_UINT16 handle, uint8_t last) {
        BD_ADDR peer{{0x10, 0x20, 0x30, 0x40, 0x50, last}};
        OI_StackLock();
        OI_HCI_CONNECTION* link = OI_HCI_AllocAclConnection(&peer, OI_HCI_CONNECTED);
        if (link) link->lmHandle = handle;
        OI_StackUnlock();
        return link;
    }
};

// Sends each command once and compares the parameter bytes that reached the controller. Most
// multi-byte arguments have differing bytes, so a wrong byte order shows: 0x11223344 must arrive
// as 44 33 22 11.
TEST_F(VscFamilyATest, BuildersByteForByte) {
    BD_ADDR a{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    // The same address as it travels, last byte first.
    const Bytes rev{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    OI_BYTE irk[16];
    for (int i = 0; i < 16; ++i) irk[i] = OI_BYTE(i);
    const OI_BYTE uuid16[2] = {0x0D, 0x18};
    const OI_BYTE pattern[3] = {1, 2, 3};
    const OI_BYTE blockA[2] = {0xA1, 0xA2}, blockB[4] = {0xB1, 0xB2, 0xB3, 0xB4};
    // The two 0xEE bytes mark the place where the builder must write the handle: 0x0102 goes out
    // there as 02 01, and the bytes around it stay.
    const OI_BYTE metrics[6] = {0xC1, 0xC2, 0xEE, 0xEE, 0xC5, 0xC6};
    OI_BYTE diversity[17];
    // Each byte carries its own index, so a skipped or shifted one can be recognised. Byte 0 is
    // then set to 1 to turn the feature on, which makes the long form go out.
    for (int i = 0; i < 17; ++i) diversity[i] = OI_BYTE(0x40 + i);
    diversity[0] = 1;
    OI_BYTE maps[49];
    for (int i = 0; i < 49; ++i) maps[i] = OI_BYTE(i);
    const OI_BYTE coex[7] = {1, 2, 3, 4, 5, 6, 7};
    const OI_BYTE record7[7] = {1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const OI_BYTE adv[3] = {2, 1, 6};
    BT_VSC_WHITELIST_RECORD record{1, a, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    // Commands under 0xFCE2 begin with the sub-opcode as four bytes, low byte first.
    auto sub = [](uint8_t s) { return Bytes{s, 0, 0, 0}; };
    struct Case {
        const char* name;
        std::function<OI_STATUS()> send;
        uint16_t opcode;
        Bytes params;
    };
    // Short inputs are padded to fixed fields. The zone pattern of 3 bytes gets 18 zeros to fill
    // 21, and its mask of FF bytes is padded the same way; the matching-rule blocks of 2 and 4
    // bytes get 20 and 18 zeros to fill 22. Numbers may also be converted: the log-streaming
    // argument 100 goes out as 200 (C8 00), and the data length 2120 as 48 08. The order matters
    // where a command relies on an earlier one.
    const Case cases[] = {
        {"rssi threshold", [] { return BT_VSC_RssiThresh(0x11223344, 5, onDone); }, 0xFCE2,
         {0x01, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x05, 0, 0, 0}},
        {"300 kHz", [] { return BT_VSC_300khzDevSelect(0x0040, 1, onDone); }, 0xFCE2, {0x14, 0, 0, 0x00, 0x40, 1}},
        {"duplicate filter", [] { return BT_VSC_EnableExtendedDuplicateFilter(1, 0x0102, onDone); }, 0xFD47,
         {0x01, 0x02, 0x01}},
        {"log streaming on", [] { return BT_VSC_EnableDisableFwLogStreaming(1, 100, onDone); }, 0xFD1C,
         {0x51, 0x01, 0xC8, 0x00, 0x70, 0x17, 0x00, 0x00, 0x00, 0x00, 0x48, 0x04}},
        {"log streaming off", [] { return BT_VSC_EnableDisableFwLogStreaming(0, 100, onDone); }, 0xFD1C,
         {0x51, 0x00}},
        {"zone entry", [&] { return BT_VSC_LeMetaAddZoneMonitorEntry(pattern, 3, 7, onDone); }, 0xFCE9,
         Bytes{0x1D, 1, 2, 3} + zeros(18) + Bytes{0xFF, 0xFF, 0xFF} + zeros(18) + Bytes{0x07}},
        {"zone remove", [&] { return BT_VSC_LeMetaRemvZoneMonitorEntry(pattern, 3, onDone); }, 0xFCE9,
         Bytes{0x1F, 1, 2, 3} + zeros(18) + Bytes{0xFF, 0xFF, 0xFF}},
        {"wbs chip 9", [] { return BT_VSC_EnaWbs(1, 0x000B, onDone); }, 0xFD02, {1, 2, 0, 0x0B, 0}},
        {"change LE settings", [] { return BT_VSC_ChangeLeSettings(9, onDone); }, 0xFCE2, sub(0x0B) + Bytes{9}},
        {"LE audio", [] { return BT_VSC_LeAudio(0x0102, 1, 1, onDone); }, 0xFCE2,
         sub(0x09) + zeros(5) + Bytes{0x11, 0x02, 0x01}},
        {"ignore fec", [] { return BT_VSC_IgnoreFec(1, 0x0102, onDone); }, 0xFCE2,
         sub(0x07) + Bytes{1, 0, 0, 0, 0x02, 0x01, 0, 0}},
        {"data length", [] { return BT_VSC_LeSetDataLength(0x40, 251, 2120, 27, 328, onDone); }, 0xFCE2,
         sub(0x21) + Bytes{0x40, 0, 251, 0, 0x48, 0x08, 27, 0, 0x48, 0x01}},
        {"link quality", [] { return BT_VSC_LinkQualStats(0x0C, 1, 1, 2, 3, 4, onDone); }, 0xFCE2,
         sub(0x08) + Bytes{0x0C, 0, 1, 0, 1, 0, 2, 0, 3, 0, 4, 0}},
        {"features", [] { return BT_VSC_LeMetaEnaFeatures(0x01020304, onDone); }, 0xFCE9, {0x01, 4, 3, 2, 1}},
        {"add irk", [&] { return BT_VSC_LeMetaAddIrkToList(1, &a, irk, 16, onDone); }, 0xFCE9,
         Bytes{0x02} + Bytes(irk, irk + 16) + Bytes{1} + rev},
        {"remove irk", [&] { return BT_VSC_LeMetaRemvIrkFromList(1, &a, onDone); }, 0xFCE9, Bytes{0x03, 1} + rev},
        {"pcf select", [] { return BT_VSC_LeMetaAdvPcfFeatureSel(onDone); }, 0xFCE9,
         Bytes{0x05} + zeros(7) + Bytes{2, 4} + zeros(4)},
        {"pcf uuid add", [&] { return BT_VSC_LeMetaAdvPcfServiceUuid(uuid16, 2, 1, onDone); }, 0xFCE9,
         Bytes{0x07, 0} + zeros(6) + Bytes{2, 0, 0x18, 0x0D}},
        {"pcf uuid none", [&] { return BT_VSC_LeMetaAdvPcfServiceUuid(nullptr, 0, 0, onDone); }, 0xFCE9,
         Bytes{0x07, 1} + zeros(6) + Bytes{2, 0}},
        {"matching rule", [&] { return BT_VSC_LeMetaAdvMatchingRule(blockA, 2, blockB, 4, 7, 8, 1, 1, 0, onDone); },
         0xFCE9, Bytes{0x32, 0x02} + zeros(6) + Bytes{0xA1, 0xA2} + zeros(20) + Bytes{0xB1, 0xB2, 0xB3, 0xB4} +
             zeros(18) + Bytes{7, 8}},
        {"rssi history", [] { return BT_VSC_LeMetaConnRssiHistory(0x0102, 5, 6, onDone); }, 0xFCE9,
         {0x30, 5, 0x02, 0x01, 6}},
        {"whitelist", [&] { return BT_VSC_LeMetaAddToWhitelist(&record, onDone); }, 0xFCE9,
         Bytes{0x34, 1} + rev + Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"address list add", [&] { return BT_VSC_LeMetaConfigAdvMatchingAddressListAdd(record7, onDone); }, 0xFCE9,
         Bytes{0x35, 0, 1} + rev},
        {"address list clear", [] { return BT_VSC_LeMetaConfigAdvMatchingAddressListClear(onDone); }, 0xFCE9,
         {0x35, 2}},
        {"pcm mode 2", [] { return BT_VSC_WritePcmParam(2, onDone); }, 0xFC1C, {0, 2, 0, 0, 0}},
        {"pcm mode 7", [] { return BT_VSC_WritePcmParam(7, onDone); }, 0xFC1C, zeros(5)},
        {"i2s mode 1", [] { return BT_VSC_WriteI2spcmIntf(1, 4, onDone); }, 0xFC6D, {1, 0, 1, 2}},
        {"voice route", [] { return BT_VSC_DynVoiceRouteChange(0x0102, onDone); }, 0xFC83, {0, 1, 2, 1, 0, 0, 0}},
        {"coex metrics", [&] { return BT_VSC_LteCoexLinkQualMetrics(0x0102, metrics, 6, onDone); }, 0xFD0C,
         {0xC1, 0xC2, 0x02, 0x01, 0xC5, 0xC6}},
        {"enhanced quality", [] { return BT_VSC_EnhancedLinkQualStats(0x0102, 0, 1, 1, 9, onDone); }, 0xFDDD,
         {0x02, 0x01, 0x02, 9}},
        {"sleep mode on", [] { return BT_VSC_WriteSleepmodeParam(1, onDone); }, 0xFC27,
         {1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1}},
        {"diversity afh", [&] { return BT_VSC_OpDiversityAfhMaps(maps, onDone); }, 0xFDD1, Bytes(maps, maps + 49)},
        {"cell coex", [&] { return BT_VSC_OpDiversityCellCoex(coex, 7, onDone); }, 0xFDDE, Bytes(coex, coex + 7)},
        {"bt sync", [] { return BT_VSC_OpBtSync(0x0102, 0x0304, onDone); }, 0xFD73, {0x02, 0x01, 0x04, 0x03}},
        {"memory statistics", [] { return BT_VSC_ReadFwMemoryStatistics(onDone); }, 0xFD1C, {0x50, 0, 0, 0, 0, 2, 0}},
        {"core dump", [] { return BT_VSC_CoreDump(onDone); }, 0xFD1C, {0xF1}},
        // The controller takes data only for an instance it made.
        {"adv instance", [&] { return BT_VSC_LeCreateExtAdvInstance(3, &a, onDone); }, 0xFD48, Bytes{3} + rev},
        {"adv data", [&] { return BT_VSC_LeSetExtAdvInstData(3, 3, adv, onDone); }, 0xFD4B,
         Bytes{3, 3, 2, 1, 6} + zeros(28)},
        {"hp edr", [] { return BT_VSC_HpEdrAccessory(0x0102, 1, 5, 9, onDone); }, 0xFDB9,
         Bytes{0x02, 0x01, 1} + Bytes(16, 5) + Bytes{9}},
        {"epa", [] { return BT_VSC_EnableEpaVse(1, onDone); }, 0xFCE2, sub(0x20) + Bytes{1, 0, 0, 0}},
        {"coex counters", [] { return BT_VSC_EnableCoexDebugCounters(1, onDone); }, 0xFDAF, {1}},
        {"slot 21", [] { return BT_VSC_Slot21(1, 2, 3, 0x0405, onDone); }, 0xFCE2,
         sub(0x22) + Bytes{1, 0, 2, 0, 3, 0, 5, 4}},
        {"slot 22", [] { return BT_VSC_Slot22(onDone); }, 0xFCE2, sub(0x23)},
        {"slot 56", [] { return BT_VSC_Slot56(7, onDone); }, 0xFD89, {7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(call(c.send), OI_OK);
        EXPECT_EQ(g_done.status, OI_OK);
        // Many cases share an opcode, so the comparison holds only if this gives the command just
        // sent and not an earlier one.
        auto sent = controller->vendorCommand(c.opcode);
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, c.params);
    }
    // The diversity record: enable, bytes 2 and 3, then when enabled bytes 4 to 6 and 8 to 16.
    ASSERT_EQ(call([&] { return BT_VSC_OpAntennaDiversity(diversity, 17, onDone); }), OI_OK);
    // Bytes 1 and 7 of the record are left out, so 17 bytes in make 15 bytes out: six here and
    // nine from the loop.
    Bytes expected{1, 0x42, 0x43, 0x44, 0x45, 0x46};
    for (int i = 8; i <= 16; ++i) expected.push_back(OI_BYTE(0x40 + i));
    EXPECT_EQ(controller->vendorCommand(0xFD21), expected);
    EXPECT_EQ(g_done.data, (Bytes{1, 0}));
    // Covers the whole run: the controller found nothing to object to in any command sent above.
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
}

TEST_F(VscFamilyATest, EnaWbsByChipId) {
    // Chip 3 takes a different command for the same call: opcode 0xFC7E with three bytes, without
    // the handle that chip 9 gets in its five-byte form under 0xFD02.
    ASSERT_EQ(init(3), OI_OK);
    ASSERT_EQ(call([] { return BT_VSC_EnaWbs(1, 0x000B, onDone); }), OI_OK);
    EXPECT_EQ(controller->vendorCommand(0xFC7E), (Bytes{1, 2, 0}));
}

// Arguments that would shift or cut what the controller reads are refused whole: nothing sent.
TEST_F(VscFamilyATest, OutOfRangeArgumentsAreRefused) {
    BD_ADDR a{};
    // Larger than any length passed below, so a refusal comes from the length and not from the
    // contents.
    OI_BYTE big[255] = {};
    struct Case {
        const char* name;
        std::function<OI_STATUS()> send;
    };
    // Several lengths are just one off what is accepted: a pattern may have 21 bytes, a block 22,
    // a key 16 and the diversity record 17. The literal given for the diversity case holds two
    // bytes, so its length of 16 must be refused before the bytes beyond are read.
    const Case cases[] = {
        {"threshold 4", [] { return BT_VSC_NumCmpltPktThresh(4, onDone); }},
        {"pattern 22", [&] { return BT_VSC_LeMetaAddZoneMonitorEntry(big, 22, 1, onDone); }},
        {"remove pattern 22", [&] { return BT_VSC_LeMetaRemvZoneMonitorEntry(big, 22, onDone); }},
        {"block 23", [&] { return BT_VSC_LeMetaAdvMatchingRule(big, 23, big, 1, 0, 0, 1, 0, 0, onDone); }},
        {"second block 23", [&] { return BT_VSC_LeMetaAdvMatchingRule(big, 1, big, 23, 0, 0, 1, 0, 0, onDone); }},
        {"uuid 4", [&] { return BT_VSC_LeMetaAdvPcfServiceUuid(big, 4, 1, onDone); }},
        {"irk 15", [&] { return BT_VSC_LeMetaAddIrkToList(0, &a, big, 15, onDone); }},
        {"metrics 3", [&] { return BT_VSC_LteCoexLinkQualMetrics(1, big, 3, onDone); }},
        {"proximity block 250", [&] { return BT_VSC_LeMetaMonitorRssiForProx(1, big, 250, onDone); }},
        {"diversity 16", [&] { return BT_VSC_OpAntennaDiversity((const OI_BYTE*)"\x01", 16, onDone); }},
        {"i2s mode 2", [] { return BT_VSC_WriteI2spcmIntf(2, 4, onDone); }},
    };
    size_t before = controller->received().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OI_StackLock();
        // EXPECT carries on after a failure, so the unlock below is still reached.
        EXPECT_EQ(c.send(), OI_STATUS_INVALID_PARAMETERS);
        OI_StackUnlock();
    }
    EXPECT_EQ(controller->received().size(), before);
    EXPECT_EQ(BT_VSC_LayerState(), 0u);
    // Slots the family leaves empty.
    OI_StackLock();
    // An empty slot answers with its own status, which keeps "this family has no such command"
    // apart from a bad argument.
    EXPECT_EQ(BT_VSC_ConfigPageScanResponse(1, onDone), BT_VSC_NOT_IMPLEMENTED_ERROR);
    EXPECT_EQ(BT_VSC_SetTraceMode(1, onDone), BT_VSC_NOT_IMPLEMENTED_ERROR);
    EXPECT_EQ(BT_VSC_LeMetaEnableAsymmetricLatency(1, onDone), BT_VSC_NOT_IMPLEMENTED_ERROR);
    OI_StackUnlock();
}

TEST_F(VscFamilyATest, ReadingCommandsHandBackWhatTheControllerAnswered) {
    ASSERT_EQ(call([] { return BT_VSC_ReadBtSettings(onDone); }), OI_OK);
    EXPECT_EQ(g_done.result.byte, 1);
    ASSERT_EQ(call([] { return BT_VSC_LeMetaGetZoneMonitorCap(onDone); }), OI_OK);
    EXPECT_EQ(g_done.result.byte, 1);  // after the echoed sub-opcode
    ASSERT_EQ(call([] { return BT_VSC_ReadRawRssi(0x0042, onDone); }), OI_OK);
    EXPECT_EQ(g_done.result.handle, 0x0042);
    // The same byte in two readings: 0xCE is 206 in the raw field and -50 in the signed one.
    EXPECT_EQ(g_done.result.byte, uint8_t(int8_t(-50)));
    EXPECT_EQ(g_done.result.rssi, -50);
    ASSERT_EQ(call([] { return BT_VSC_ReadProfilingStats(0, onDone); }), OI_OK);
    EXPECT_EQ(g_done.result.values[0], 10u);
    EXPECT_EQ(g_done.result.values[3], 40u);
    ASSERT_EQ(call([] { return BT_VSC_FactoryCalReadTable(145, onDone); }), OI_OK);
    EXPECT_EQ(g_done.data, (Bytes{0x81, 0x04, 0x01, 0x02, 0x03, 0x04}));
    // The vendor power table comes whole (64 bytes), not cut at any fixed size.
    ASSERT_EQ(call([] { return BT_VSC_FactoryCalReadTable(81, onDone); }), OI_OK);
    // Has to stop the test on a mismatch, because front() and back() on an empty vector are
    // undefined.
    ASSERT_EQ(g_done.data.size(), 64u);
    EXPECT_EQ(g_done.data.front(), 0x81);
    EXPECT_EQ(g_done.data.back(), 0x2F);
    // A null address is accepted here, and the instance number 5 comes back in the result.
    ASSERT_EQ(call([] { return BT_VSC_LeCreateExtAdvInstance(5, nullptr, onDone); }), OI_OK);
    EXPECT_EQ(g_done.result.byte, 5);
}

// The controller checks each command's length by its sub-opcode: a wrong one fails with
// Invalid HCI Command Parameters, and an LE meta failure still reaches its own command.
TEST_F(VscFamilyATest, TheControllerChecksLengthsBySubOpcode) {
    struct Case {
        OI_UINT16 ocf;
        Bytes params;
    };
    // These are command fields without the vendor group: 0x0E2 goes out as opcode 0xFCE2 and 0x121
    // as 0xFD21. Each parameter list is too short for its command, such as three bytes where the
    // sub-opcode alone takes four, or three for an enabled diversity record that needs 15.
    const Case cases[] = {{0x0E2, {0x05, 0, 0}}, {0x0E9, {0x1D, 1, 2}}, {0x0E9, {0x35, 0x01}}, {0x121, {1, 2, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ocf);
        // Goes through the raw send because the wrappers build correct lengths themselves. The
        // send is accepted, so call() returns OI_OK and the controller's refusal arrives as the
        // completion status.
        ASSERT_EQ(call([&] {
                      return BT_VSC_SendCommand(c.ocf, c.params.data(), (OI_UINT8)c.params.size(), onDone,
                                                [](OI_STATUS st, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS*) {
                                                    // onDone reads the result without checking for null,
                                                    // so it is given a zeroed one.
                                                    BT_VSC_RESULT r{};
                                                    OI_HCI_CallbackAs<BT_VSC_CB>(cb)(st, &r);
                                                });
                  }),
                  OI_OK);
        EXPECT_EQ(g_done.status, OI_HCIERR_INVALID_PARAMETERS);
    }
}

// The power value arrives as a vendor event after the Command Status; a failed request
// answers its own caller and the one that was waiting.
TEST_F(VscFamilyATest, PowerConsumptionInTwoSteps) {
    // The completion is counted once the value has arrived, so the result can be read as soon as
    // call() returns.
    ASSERT_EQ(call([] { return BT_VSC_GetPowerConsumption(onDone); }), OI_OK);
    EXPECT_EQ(g_done.status, OI_OK);
    EXPECT_EQ(g_done.result.values[0], 3000u);
    // A second value finds nothing waiting.
    event({0xF0, 0x00, 0x03, 1, 0, 0, 0});
    // One completion for the request and one for the command that event() sends. A third would
    // mean the stray value had reached the old caller again.
    EXPECT_EQ(g_done.count, 2);  // the sync command only

    // Makes the request's opcode fail with 0x0C, the HCI code for Command Disallowed.
    controller->failCommand(0xFC00, 0x0C);
    int before = g_otherDone;
    {
        // A scoped lock, since the ASSERT inside may return early. call() is of no use here: it
        // waits for onDone, and this request completes through onOtherDone.
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(BT_VSC_GetPowerConsumption(onOtherDone), OI_OK);
    }
    EXPECT_TRUE(pumpUntil([&] { return g_otherDone > before; }));
    EXPECT_EQ(g_otherStatus, OI_HCIERR_COMMAND_DISALLOWED);
}

TEST_F(VscFamilyATest, VendorEvents) {
    BT_VSC_SetTransportSwitchCallback(onSwitch);
    // The one link in the table. Events that name handle 1 or 9 therefore meet an unknown
    // connection and must produce no line.
    ASSERT_NE(connect(0x0002, 1), nullptr);
    struct Case {
        const char* name;
        Bytes params;
        std::vector<std::string> lines;
    };
    // One kind byte and a record of 179. The marks at 1 and 179 are the record's first and last
    // byte, read back by onLinkQuality as r[0] and r[178].
    Bytes quality = Bytes{0x88} + Bytes(179, 0);
    quality[1] = 7;
    quality[179] = 9;
    // Parameters begin with the event kind, and 0xE9 has a sub-code after it. Two-byte values are
    // low byte first: 1, 1 reads as 257 in the a3 case. For the flags event, a count of 2 is
    // followed by four bytes per entry; the entry for handle 2 holds 1 and is passed on as flag 0.
    // With five lost-device bytes missing from a pair, as in 1, 2, 3, each block gets one byte and
    // the last is dropped.
    const Case cases[] = {
        {"switch ok", {0xE9, 12, 5, 0, 0}, {"switch 5 0"}},
        {"switch failed", {0xE9, 12, 5, 0, 0x1F}, {"switch 5 31", "failed 5 31"}},
        {"flags, one connected", {0x5A, 2, 1, 0, 0, 0, 2, 0, 1, 0}, {"flag 2 0"}},
        {"proximity", {0xE9, 2, 2, 0, 1, 0xCE}, {"prox 2 1 -50"}},
        {"proximity unknown", {0xE9, 2, 9, 0, 1, 0xCE}, {}},
        {"lost devices", {0xE9, 7, 1, 2, 3, 4, 5, 6}, {"lost 3 1 3 4"}},
        {"lost odd byte", {0xE9, 7, 1, 2, 3}, {"lost 1 1 1 2"}},
        {"lost none", {0xE9, 7, 1}, {}},
        {"le 11", {0xE9, 11, 1, 0, 0, 0, 2, 0, 0, 0}, {"le11 1 2"}},
        {"a2", {0xA2, 9, 9, 9, 1, 0, 2, 0, 3, 0, 4, 0}, {"a2 1 2 3 4"}},
        {"a3", {0xA3, 1, 1, 7}, {"a3 257 7"}},
        {"80", {0x80, 2, 0, 3, 4}, {"80 2 3 4"}},
        {"link quality", quality, {"quality 7 9"}},
        {"power, none waiting", {0xF0, 0x00, 0x03, 1, 0, 0, 0}, {}},
        {"other kind", {0xF0, 0x01, 0x00}, {}},
        {"not a dump", {0xF7, 0x00, 0x92, 0x04}, {}},
        {"unknown", {0x42, 1, 2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so each one is compared with its own lines alone.
        g_lines.clear();
        event(c.params);
        EXPECT_EQ(g_lines, c.lines);
    }
    EXPECT_TRUE(logged("RSSI Prox alert: ACL handle invalid"));
    EXPECT_TRUE(logged("LostDevice size is zero"));
}

// Truncated events are logged and dropped, the daemon runs on, and the diagnostics capture is
// taken once however many arrive.
TEST_F(VscFamilyATest, TruncatedEventsAreDropped) {
    BT_VSC_SetTransportSwitchCallback(onSwitch);
    ASSERT_NE(connect(0x0002, 1), nullptr);
    // Taken before the events, because the check at the end is on the increase: eight short events
    // may add one capture, not eight.
    int asserts = assertions();
    const Bytes cases[] = {
        {0xE9, 12, 5, 0},                      // no status
        {0x5A, 3, 2, 0, 0, 0},                 // count beyond the entries: the one there counts
        {0x88, 1, 2, 3},                       // a short link-quality record is not passed on
        {0xA2, 0, 0, 0},
        {0xF0, 0x00, 0x03, 1},
        {0xE9, 2, 2},
        {0x1B},
        {0xE9},
    };
    g_lines.clear();
    // event() also sends a command after each one and waits for it, which shows that the stack
    // still works after the bad input.
    for (const Bytes& c : cases) event(c);
    // From the entry that was complete in the flags event, although its count says 3. Its value 0
    // is passed on as flag 1.
    EXPECT_EQ(g_lines, (std::vector<std::string>{"flag 2 1"}));
    EXPECT_TRUE(logged("Malformed Vendor Specific Event: 0x000000E9"));
    EXPECT_TRUE(logged("Malformed Vendor Specific Event: 0x00000088"));
    EXPECT_EQ(assertions(), asserts + 1);
}

// The total size of the core-dump files, each checked readable by its owner only.
long coreDumpBytes(int* files) {
    std::string dir = OI_LogDirectory();
    long total = 0;
    *files = 0;
    DIR* d = opendir(dir.c_str());
    // A missing directory counts as no files yet, so a caller that polls simply tries again.
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name).rfind("tethrad-FWCOREDUMP_", 0) != 0) continue;
        ++*files;
        struct stat st{};
        if (stat((dir + "/" + e->d_name).c_str(), &st) != 0) continue;
        // Checked on every poll, so a file that is created with wider permissions and narrowed
        // afterwards can fail here.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        total += st.st_size;
    }
    closedir(d);
    return total;
}

// While the dump runs the controller takes no commands: the test waits on the file instead.
TEST_F(VscFamilyATest, CoreDumpSegmentsRaiseOneHardwareError) {
    // Both settings are made before the first segment is injected, so that the dump is written and
    // its hardware error recorded.
    OI_StackLock();
    OI_FirmwareCoreDump_SetEnabled(TRUE);
    OI_DEVMGR_RegisterHardwareErrorCallback(onHardwareError, 0);
    OI_StackUnlock();
    int files = 0;
    controller->vendorEventA({0xF7, 0x00, 0x92, 0x03, 0xAA});
    // Five parameter bytes plus two make 7, the size of the event with its code and length byte.
    // The second segment adds 3 + 2 = 5.
    EXPECT_TRUE(pumpUntil([&] { return coreDumpBytes(&files) == 7; }));
    controller->vendorEventA({0x1B, 0x03, 0xBB});
    EXPECT_TRUE(pumpUntil([&] { return coreDumpBytes(&files) == 7 + 5; }));
    // The value left by the last poll: both segments went into one file, and the error was raised
    // for the first and not repeated.
    EXPECT_EQ(files, 1);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"hardware error 245"}));
}

}  // namespace
