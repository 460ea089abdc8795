// The vendor command layer over the stack's real transport to a virtual controller that speaks
// the maker's family of vendor commands.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Server/platform/vsc/vsc.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_internal.h"
#include "stack/runtime/config.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/transport_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Expected parameter lists use this for the 0xFF bytes that follow or stand between the real
// arguments.
Bytes ff(size_t n) {
    return Bytes(n, 0xFF);
}
// Takes the left side by value and appends to that copy, so a chain such as Bytes{1} + rev + ff(8)
// leaves rev unchanged for the next case.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Holds the latest completion only; count is what tells a new completion from the previous one.
struct Completion {
    int count = 0;
    OI_STATUS status = 0;
    BT_VSC_RESULT result{};
    Bytes data;
};
Completion g_done;
// Copies everything out during the call, since the result may live only that long: statusParser
// passes one from its own stack frame. A null data pointer becomes an empty vector. The result
// itself must not be null.
void onDone(OI_STATUS status, const BT_VSC_RESULT* r) {
    ++g_done.count;
    g_done.status = status;
    g_done.result = *r;
    g_done.data = r->data ? Bytes(r->data, r->data + r->length) : Bytes{};
}

// The status handler of the tests' own sends.
void statusParser(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS*) {
    // A zeroed result, because onDone dereferences what it gets even when a command has only a
    // status to report.
    BT_VSC_RESULT r{};
    // The HCI layer carries the completion as a generic callback type; it has to be turned back
    // into the type it was registered with before it is called.
    OI_HCI_CallbackAs<BT_VSC_CB>(cb)(status, &r);
}

// One list for all event callbacks, so a test checks the order between different callbacks as well
// as their arguments.
struct Events {
    std::vector<std::string> lines;
} g_events;
// Installed by the test that wants it through BT_VSC_SetTransportSwitchCallback, not through the
// table that init passes.
void onSwitch(OI_UINT16 handle, OI_UINT8 status) {
    g_events.lines.push_back("switch " + std::to_string(handle) + " " + std::to_string(status));
}
void onSwitchFailed(OI_UINT16 handle, OI_UINT8 status) {
    g_events.lines.push_back("failed " + std::to_string(handle) + " " + std::to_string(status));
}
// Records both block lengths and the first byte of the first block, which shows where that block
// was taken to start. It reads a[0], so it needs a block of at least one byte.
void onLost(const OI_BYTE* a, OI_UINT16 an, const OI_BYTE*, OI_UINT16 bn) {
    g_events.lines.push_back("lost " + std::to_string(an) + " " + std::to_string(bn) + " " + std::to_string(a[0]));
}
// Index 250 is the last byte of the 251-byte record, so the right value shows that the record
// arrived whole.
void onAudio(const OI_BYTE* r) {
    g_events.lines.push_back("audio " + std::to_string(r[250]));
}
// The same check for the 236-byte record, whose last index is 235.
void onCompanion(const OI_BYTE* r) {
    g_events.lines.push_back("companion " + std::to_string(r[235]));
}
void onDiag(OI_INT kind, const char* title, const char*, const char*, const char* version) {
    g_events.lines.push_back("diag " + std::to_string(kind) + " " + title + " " + version);
}

// Brings up a real transport against the virtual controller, then the device manager, then the
// vendor layer as chip 2000. Tests send through call and deliver controller events through event;
// both rely on g_done to know when the stack has caught up.
class VscTest : public hcitest::TransportFixture {
  protected:
    void SetUp() override {
        OI_DEVMGR_RegisterDefaultConfig();
        TransportFixture::SetUp();
        // The recorders and the vendor layer are globals that outlive a test, so they are cleared
        // here and do not rely on how the previous test ended.
        g_done = Completion{};
        g_events = Events{};
        BT_VSC_Reset();
        controller->setFamilyB(true);
        std::string base = root.path() + "/ctrl";
        // The controller's end of the FIFOs must exist before the transport is started on the same
        // base path.
        ASSERT_TRUE(controller->openFifos(base));
        startTransport("VIRT:VIRT:" + base);
        ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
        OI_StackLock();
        // Device manager state is also global; it is zeroed under the same lock as the
        // initialisation, so nothing sees it half set up.
        devmgr = DEVMGR_STATE{};
        OI_STATUS s = OI_DEVMGR_Init(nullptr);
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
        // Last, because it needs a stack that is ready. 2000 is the lowest chip id of family B,
        // which the controller was told to speak above.
        init(2000);
    }
    void TearDown() override {
        // The transport stops first, so no more traffic comes in while the layer and device
        // manager states are wiped.
        stopTransport();
        BT_VSC_Reset();
        devmgr = DEVMGR_STATE{};
        TransportFixture::TearDown();
    }
    // Can be called again in mid-test to change the chip id. Callbacks not assigned here stay null
    // in the zeroed table.
    OI_STATUS init(OI_UINT32 chip) {
        VscVendorEventCallbacks table{};
        table.transportSwitchFailed = onSwitchFailed;
        table.lostDevices = onLost;
        table.audioLinkRecord = onAudio;
        table.companionLinkRecord = onCompanion;
        OI_StackLock();
        OI_STATUS s = BT_VSC_Init(chip, &table);
        OI_StackUnlock();
        return s;
    }
    // Calls a wrapper under the stack lock and, when it sent something, waits for its completion.
    OI_STATUS call(const std::function<OI_STATUS()>& wrapper) {
        // Taken before the wrapper runs, so a completion delivered inside the wrapper itself still
        // counts as new and the wait ends at once.
        int before = g_done.count;
        OI_StackLock();
        OI_STATUS s = wrapper();
        OI_StackUnlock();
        // Only OI_OK promises a completion. Refusals and BT_VSC_HIGH_PRIORITY_UNCHANGED are
        // returned without waiting, or the pump would run into its time limit.
        if (s == OI_OK) {
            EXPECT_TRUE(pumpUntil([&] { return g_done.count > before; })) << "no completion";
        }
        return s;
    }
    size_t vendorCommandsSent() const {
        size_t n = 0;
        // Vendor commands are opcode group 0x3F, the top six bits of the opcode: 0x3F shifted left
        // by ten is 0xFC00, and no other group lies above it.
        for (OI_UINT16 op : receivedOpcodes()) n += op >= 0xFC00;
        return n;
    }
    // The controller sends its events in order: once a command sent after the event has
    // completed, the event has been decoded.
    void event(uint16_t id, const Bytes& payload) {
        controller->vendorEvent(id, payload);
        // The command serves as a marker only. It overwrites g_done and adds one vendor command to
        // the controller's log, which matters to a test that counts either. A failed ASSERT here
        // leaves this helper, not the calling test.
        ASSERT_EQ(call([] { return BT_VSC_ClearTransportSwitchStats(onDone); }), OI_OK);
    }
};

// Runs table cases through the public wrappers and compares the parameter bytes the controller
// received under the expected opcode. A change to a builder's padding, byte order or argument
// mapping shows up here.
TEST_F(VscTest, FamilyBBuildersByteForByte) {
    BD_ADDR a{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    // The address as it goes on the wire, last byte first. BD_ADDR holds it in display order, so a
    // builder that copied it straight through would fail.
    const Bytes rev{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    OI_BYTE irk[16];
    for (int i = 0; i < 16; ++i) irk[i] = OI_BYTE(i);
    // The key is also sent back to front; the values 0 to 15 make a misplaced byte visible.
    Bytes irkReversed;
    for (int i = 15; i >= 0; --i) irkReversed.push_back(OI_BYTE(i));
    // Expected on the wire as 0x18, 0x0D, the two bytes swapped.
    const OI_BYTE uuid16[2] = {0x0D, 0x18};
    const OI_BYTE pattern[3] = {1, 2, 3};
    // The blocks differ in length and content, so swapping them or giving one the other's length
    // changes the expected bytes. Both are padded with zeros to 22.
    const OI_BYTE blockA[2] = {0xA1, 0xA2}, blockB[4] = {0xB1, 0xB2, 0xB3, 0xB4};
    const OI_BYTE adv[3] = {2, 1, 6};
    OI_BYTE mask[32];
    // 32 different bytes, 0x80 to 0x9F, so a mask sent shifted, reversed or cut short cannot
    // match.
    for (int i = 0; i < 32; ++i) mask[i] = OI_BYTE(0x80 + i);
    BT_VSC_WHITELIST_RECORD record{1, a, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    // Fills a fixed-width field up to n. It would also cut a longer input, so n must be at least
    // the length given.
    auto zeroPad = [](Bytes b, size_t n) {
        b.resize(n, 0);
        return b;
    };
    // send returns the wrapper's own status. The lambdas capture the locals above by reference, so
    // the cases are good only within this test.
    struct Case {
        const char* name;
        std::function<OI_STATUS()> send;
        uint16_t opcode;
        Bytes params;
    };
    // Wire bytes need not equal the arguments. Pairs 6 goes out as 0x07, priority 6 as 0xFA (-6 in
    // one byte), and the country command sends only the middle one of its three arguments. Numbers
    // wider than a byte go low byte first: in the data length case 2120 is 0x0848, sent as 0x48,
    // 0x08, and 328 is 0x0148, sent as 0x48, 0x01. Adding and removing a matching rule use
    // different opcodes, and the removal is two bytes shorter.
    const Case cases[] = {
        {"pairs 1", [] { return BT_VSC_SetMaxTxrxPairs(1, onDone); }, 0xFD46, {0x01}},
        {"pairs 2", [] { return BT_VSC_SetMaxTxrxPairs(2, onDone); }, 0xFD46, {0x02}},
        {"pairs 6", [] { return BT_VSC_SetMaxTxrxPairs(6, onDone); }, 0xFD46, {0x07}},
        {"high priority 6", [] { return BT_VSC_WriteHiPrioConn(6, onDone); }, 0xFD57, {0xFA}},
        {"features bit 18", [] { return BT_VSC_LeMetaEnaFeatures(1u << 18, onDone); }, 0xFDBD,
         Bytes{0x04, 0, 0, 0x80, 0x07, 0, 0, 0x80} + ff(8)},
        {"features none", [] { return BT_VSC_LeMetaEnaFeatures(0x1027, onDone); }, 0xFDBD,
         Bytes{0, 0, 0, 0, 0x07, 0, 0, 0x80} + ff(8)},
        {"change LE settings", [] { return BT_VSC_ChangeLeSettings(9, onDone); }, 0xFDAD, {9}},
        {"completed packets", [] { return BT_VSC_LeNumOfCompltPkt(4, onDone); }, 0xFEFD, {4, 0xFF, 0xFF}},
        {"threshold", [] { return BT_VSC_NumCmpltPktThresh(4, onDone); }, 0xFD7D, {0xFF, 0xFF, 4, 0xFF, 0xFF}},
        {"ignore fec", [] { return BT_VSC_IgnoreFec(1, 0x0102, onDone); }, 0xFD68, {1, 0x02, 0x01}},
        {"country", [] { return BT_VSC_CountryCodeSelection(1, 2, 3, onDone); }, 0xFD31, {2}},
        {"zone rssi", [] { return BT_VSC_LeMetaSetZoneRssi(87, onDone); }, 0xFDD8, Bytes{87} + ff(8)},
        {"data length", [] { return BT_VSC_LeSetDataLength(0x40, 251, 2120, 27, 328, onDone); }, 0xFD43,
         {0x40, 0, 251, 0, 0x48, 0x08, 27, 0, 0x48, 0x01}},
        {"add irk", [&] { return BT_VSC_LeMetaAddIrkToList(1, &a, irk, 16, onDone); }, 0xFEFF,
         Bytes{0} + rev + irkReversed},
        {"remove irk", [&] { return BT_VSC_LeMetaRemvIrkFromList(1, &a, onDone); }, 0xFEFF, Bytes{1} + rev},
        {"clear irk", [] { return BT_VSC_LeMetaClearIrkList(onDone); }, 0xFEFA, {}},
        {"pcf clear", [] { return BT_VSC_LeMetaAdvPcfFeatureSelClear(onDone); }, 0xFDE6,
         Bytes{2, 1, 2, 0, 0, 0} + ff(8)},
        {"pcf uuid", [&] { return BT_VSC_LeMetaAdvPcfServiceUuid(uuid16, 2, 1, onDone); }, 0xFDE6,
         Bytes{0, 1, 2, 0, 0x18, 0x0D} + ff(8)},
        {"zone entry", [&] { return BT_VSC_LeMetaAddZoneMonitorEntry(pattern, 3, 5, onDone); }, 0xFDE0,
         zeroPad({1, 2, 3}, 22) + zeroPad(ff(3), 21) + Bytes{5} + ff(8)},
        {"zone remove", [&] { return BT_VSC_LeMetaRemvZoneMonitorEntry(pattern, 3, onDone); }, 0xFDBB,
         zeroPad({1, 2, 3}, 22) + zeroPad(ff(3), 21) + ff(8)},
        {"matching add", [&] { return BT_VSC_LeMetaAdvMatchingRule(blockA, 2, blockB, 4, 7, 8, 1, 0, 0, onDone); },
         0xFDD7, Bytes{2} + zeroPad({0xA1, 0xA2}, 22) + zeroPad({0xB1, 0xB2, 0xB3, 0xB4}, 22) + Bytes{7, 8, 0, 0} + ff(8)},
        {"matching remove", [&] { return BT_VSC_LeMetaAdvMatchingRule(blockA, 2, blockB, 4, 7, 8, 0, 1, 0, onDone); },
         0xFDD6, Bytes{2} + zeroPad({0xA1, 0xA2}, 22) + zeroPad({0xB1, 0xB2, 0xB3, 0xB4}, 22) + Bytes{7, 8} + ff(8)},
        {"latency", [] { return BT_VSC_LeMetaEnableAsymmetricLatency(1, onDone); }, 0xFDBE, {0xFF, 0xFF, 1, 2}},
        {"whitelist", [&] { return BT_VSC_LeMetaAddToWhitelist(&record, onDone); }, 0xFEFE,
         Bytes{1} + rev + Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"local state", [] { return BT_VSC_RemoteApWriteLocalState(1, onDone); }, 0xFDA0, {1, 0}},
        {"wbs", [] { return BT_VSC_EnaWbs(1, 0x0B, onDone); }, 0xFE11, Bytes{1, 0x0B, 0} + ff(4)},
        {"pcm", [] { return BT_VSC_WritePcmParam(2, onDone); }, 0xFE10, Bytes{1, 0} + ff(4)},
        {"link quality", [] { return BT_VSC_LinkQualStats(0x0C, 1, 1, 2, 3, 4, onDone); }, 0xFF0E,
         {0x0C, 0, 1, 0, 1, 0, 2, 0, 3, 0, 4, 0}},
        {"host wake", [] { return BT_VSC_OpDelayedHostWake(0x1234, onDone); }, 0xFD94, {0x34, 0x12}},
        {"connection params", [] { return BT_VSC_WriteConnectionParams(0x0D, 1, 2, 3, onDone); }, 0xFEFC,
         {0x0D, 0, 1, 2, 3}},
        {"adv instance", [&] { return BT_VSC_LeCreateExtAdvInstance(3, &a, onDone); }, 0xFD3A, Bytes{3} + rev},
        {"adv data", [&] { return BT_VSC_LeSetExtAdvInstData(3, 3, adv, onDone); }, 0xFD3D,
         Bytes{3, 3} + zeroPad({2, 1, 6}, 31)},
        {"scan response data", [&] { return BT_VSC_LeSetExtScanRspData(3, 3, adv, onDone); }, 0xFD3E,
         Bytes{3, 3} + zeroPad({2, 1, 6}, 31)},
        {"adv params", [] { return BT_VSC_LeSetExtAdvInstParams(3, 0x00A0, 0x0140, 0, 7, 0, onDone); }, 0xFD3C,
         {3, 0xA0, 0x00, 0x40, 0x01, 0, 7, 0}},
        {"adv random address", [&] { return BT_VSC_LeSetExtAdvInstRandomAddr(3, 1, &a, onDone); }, 0xFD41,
         Bytes{3, 1} + rev},
        {"300 kHz", [] { return BT_VSC_300khzDevSelect(0x0102, 5, onDone); }, 0xFFA6, {0x02, 0x01, 5}},
        {"phy trace level", [] { return BT_VSC_SetPhyTraceLevel(3, onDone); }, 0xFF95, Bytes{3} + Bytes(8, 0)},
        {"adv enable", [] { return BT_VSC_LeSetExtAdvInstEnable(3, 1, 0x01020304, 9, onDone); }, 0xFD3F,
         {3, 1, 4, 3, 2, 1, 9}},
        {"duplicate filter", [] { return BT_VSC_EnableExtendedDuplicateFilter(1, 0x1234, onDone); }, 0xFDC0,
         Bytes{0x34, 0x12, 1} + ff(3)},
        {"lmp routing", [] { return BT_VSC_EnableLmpRouting(1, onDone); }, 0xFF68, {1, 1}},
        {"page scan response", [] { return BT_VSC_ConfigPageScanResponse(1, onDone); }, 0xFD6C, {1, 0}},
        {"trace mode", [] { return BT_VSC_SetTraceMode(6, onDone); }, 0xFFF0, {0xFF, 1, 6}},
        {"trace level", [] { return BT_VSC_SetTraceLevel(3, onDone); }, 0xFF94, Bytes{3} + Bytes(8, 0)},
        {"trace mask", [&] { return BT_VSC_SetTraceMask(mask, onDone); }, 0xFD7A, Bytes(mask, mask + 32) + ff(1)},
        {"phy trace mask", [&] { return BT_VSC_SetPhyTraceMask(mask, onDone); }, 0xFF96,
         Bytes(mask, mask + 32) + Bytes(8, 0)},
        {"capture timeout", [] { return BT_VSC_SetCaptureTimeout(0x0A0B0C0D, onDone); }, 0xFF97,
         Bytes{0x0D, 0x0C, 0x0B, 0x0A} + Bytes(8, 0)},
        {"trigger", [] { return BT_VSC_TriggerCapture(2, onDone); }, 0xFFF2, {2, 0, 0, 0}},
        {"general debug", [] { return BT_VSC_GeneralDebug(0xFD6C, (const OI_BYTE*)"\x05\x00", 2, onDone); }, 0xFD6C,
         {5, 0}},
        {"slot 21", [] { return BT_VSC_Slot21(1, 2, 3, 0x0405, onDone); }, 0xFD45, {1, 0, 2, 0, 3, 0, 5, 4}},
        {"slot 22", [] { return BT_VSC_Slot22(onDone); }, 0xFD44, {}},
        {"slot 89", [] { return BT_VSC_Slot89(0x0102, 3, 4, onDone); }, 0xFF67, {2, 1, 3, 0, 4, 0}},
    };
    for (const Case& c : cases) {
        // Names the table row in a failure message; the assertions below share the same source
        // lines for all cases.
        SCOPED_TRACE(c.name);
        ASSERT_EQ(call(c.send), OI_OK);
        EXPECT_EQ(g_done.status, OI_OK);
        // Looked up right after the send because several cases share an opcode, such as 0xFD46 or
        // 0xFDE6, and the lookup has to yield the most recent of them.
        auto sent = controller->vendorCommand(c.opcode);
        // Stops before the dereference below when the controller has no command under that opcode.
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, c.params);
    }
    // The controller keeps its own list of protocol breaches; an empty one covers all the sends
    // above, beyond the bytes compared.
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
}

TEST_F(VscTest, ReadingCommandsHandBackWhatTheControllerAnswered) {
    ASSERT_EQ(call([] { return BT_VSC_ReadRawRssi(0x0042, onDone); }), OI_OK);
    EXPECT_EQ(g_done.status, OI_OK);
    EXPECT_EQ(g_done.result.handle, 0x0042);
    // Comes to 4046. -50 is 0xFFCE; shifted left by four and cut to 16 bits it is 0xFCE0; the
    // shift back fills with zeros and gives 0x0FCE. The expected value therefore carries no sign.
    EXPECT_EQ(g_done.result.rssi, int16_t(uint16_t(uint16_t(int16_t(-50)) << 4) >> 4));
    ASSERT_EQ(call([] { return BT_VSC_ReadDetailedProfileStats(onDone); }), OI_OK);
    // Checking an early and a late index shows that the counters land in the right places over the
    // length of the array.
    EXPECT_EQ(g_done.result.values[3], 1000u);
    EXPECT_EQ(g_done.result.values[13], 14u);
    ASSERT_EQ(call([] { return BT_VSC_ReadTransportSwitchStats(onDone); }), OI_OK);
    EXPECT_EQ(g_done.result.values[0], 4u);
    EXPECT_EQ(g_done.result.values[2], 1u);
    ASSERT_EQ(call([] { return BT_VSC_FactoryCalReadTable(81, onDone); }), OI_OK);
    // An answer of variable length is compared through the copy made in onDone, not through the
    // pointer in the result.
    EXPECT_EQ(g_done.data, (Bytes{0x81, 0x04, 0x01, 0x02, 0x03, 0x04}));
    ASSERT_EQ(call([] { return BT_VSC_LeMetaGetZoneMonitorCap(onDone); }), OI_OK);
    EXPECT_EQ(g_done.result.byte, 1);
    // A null address is accepted here, unlike in the high-priority call by address. The answer
    // repeats the instance number.
    ASSERT_EQ(call([] { return BT_VSC_LeCreateExtAdvInstance(5, nullptr, onDone); }), OI_OK);
    EXPECT_EQ(g_done.result.byte, 5);
}

// A failed read of counters still answers its caller, with zeros and the failure logged.
TEST_F(VscTest, FailedCounterReadsAnswerZeros) {
    // The log text belongs to the case because the two readers print their counters under
    // different names.
    const struct {
        const char* name;
        uint16_t opcode;
        OI_STATUS (*read)(BT_VSC_CB);
        const char* text;
    } cases[] = {
        {"detailed profile", 0xFFE6, BT_VSC_ReadDetailedProfileStats, "durationTotal 0, durationActive 0"},
        {"transport switch", 0xFDA4, BT_VSC_ReadTransportSwitchStats, "total 0, successful 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good read first: it must give a first counter other than zero, so that the zeros
        // further down come from the failed read and not from a controller with nothing to report.
        ASSERT_EQ(call([&] { return c.read(onDone); }), OI_OK);
        ASSERT_EQ(g_done.status, OI_OK);
        ASSERT_NE(g_done.result.values[0], 0u);
        controller->failCommand(c.opcode, 0x0C);
        const int before = g_done.count;
        // The send itself still succeeds; the controller's refusal arrives only with the
        // completion, as a status other than OI_OK.
        ASSERT_EQ(call([&] { return c.read(onDone); }), OI_OK);
        // Exactly one more: a failed read must neither leave its caller waiting nor answer twice.
        EXPECT_EQ(g_done.count, before + 1);
        EXPECT_NE(g_done.status, OI_OK);
        for (OI_UINT32 v : g_done.result.values) EXPECT_EQ(v, 0u);
        EXPECT_TRUE(logged(c.text));
    }
}

// Nothing here may reach the controller, so the whole sequence runs under one hold of the lock
// without pumping. The checks made while the lock is held are EXPECTs, since an ASSERT would
// return and leave it locked.
TEST_F(VscTest, AnswersWithoutTheControllerAndRefusals) {
    size_t before = vendorCommandsSent();
    OI_StackLock();
    EXPECT_EQ(BT_VSC_ReadBtSettings(onDone), OI_OK);
    // Nothing has been pumped, so a count of 1 means that the callback ran inside the call.
    // Callers must be ready for their completion before the wrapper returns.
    EXPECT_EQ(g_done.count, 1);  // before returning
    EXPECT_EQ(g_done.result.byte, 1);
    EXPECT_EQ(BT_VSC_LeMetaAdvPcfServiceUuidClear(onDone), OI_OK);
    EXPECT_FALSE(BT_VSC_TapToFixlogEnabled());
    EXPECT_EQ(BT_VSC_EnableTapToFixlog(1, onDone), OI_OK);
    EXPECT_TRUE(BT_VSC_TapToFixlogEnabled());
    // Three completions so far: the settings read, the UUID clear and the switch. The two queries
    // of the switch take no callback.
    EXPECT_EQ(g_done.count, 3);
    // Slots this family leaves empty, and builders' own checks.
    EXPECT_EQ(BT_VSC_ReadLeSettings(onDone), BT_VSC_NOT_IMPLEMENTED_ERROR);
    EXPECT_EQ(BT_VSC_A2dpAclSimultaneous(1, 1, onDone), BT_VSC_NOT_IMPLEMENTED_ERROR);
    EXPECT_EQ(BT_VSC_CoreDump(onDone), BT_VSC_NOT_IMPLEMENTED_ERROR);
    EXPECT_EQ(BT_VSC_GetPowerConsumption(onDone), BT_VSC_NOT_IMPLEMENTED_ERROR);
    EXPECT_EQ(BT_VSC_LeFennixSuspendEnable(1, onDone), BT_VSC_NOT_IMPLEMENTED_ERROR);
    // The builder test sends 4 successfully; 5 is turned down before anything is built.
    EXPECT_EQ(BT_VSC_NumCmpltPktThresh(5, onDone), OI_STATUS_INVALID_PARAMETERS);
    // A UUID of two bytes passes in the builder test; one of four is refused.
    EXPECT_EQ(BT_VSC_LeMetaAdvPcfServiceUuid((const OI_BYTE*)"abcd", 4, 1, onDone), OI_STATUS_INVALID_PARAMETERS);
    OI_UINT32 mask = 7;
    BD_ADDR nobody{{9, 9, 9, 9, 9, 9}};
    // The address has no connection, yet the missing mask pointer decides the answer. The lookup
    // result shows only once both pointers are given, two lines further down.
    EXPECT_EQ(BT_VSC_WriteHiPrioConnByAddr(&nobody, 1, 1, nullptr, onDone), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(BT_VSC_WriteHiPrioConnByAddr(nullptr, 1, 1, &mask, onDone), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(BT_VSC_WriteHiPrioConnByAddr(&nobody, 1, 1, &mask, onDone), OI_DEVMGR_NO_CONNECTION);
    EXPECT_EQ(BT_VSC_EnableHighPower(&nobody, 1, 2, 3, 4, onDone), OI_DEVMGR_NO_CONNECTION);
    // Null parameters with a length never reach the HCI layer.
    EXPECT_EQ(BT_VSC_SendCommand(0x0155, nullptr, 3, onDone, nullptr), OI_STATUS_INVALID_PARAMETERS);
    OI_StackUnlock();
    EXPECT_TRUE(logged("VSC failed"));
    EXPECT_TRUE(logged("VSC Error"));
    // The refusals and the local answers alike leave the count of sent vendor commands where it
    // was.
    EXPECT_EQ(vendorCommandsSent(), before);
    // Zero is the idle state: a refusal must not leave a command half built, or later sends would
    // be affected.
    EXPECT_EQ(BT_VSC_LayerState(), 0u);
}

// Slots the maker's family leaves empty answer 3601, logged, and nothing reaches the controller.
TEST_F(VscTest, SlotsThisFamilyLacksAnswerNotImplemented) {
    BD_ADDR a{{1, 2, 3, 4, 5, 6}};
    // Contents do not matter, as the wrappers are expected to refuse before sending; the array
    // only provides valid pointers for the block arguments.
    const OI_BYTE block[49] = {};
    const std::function<OI_STATUS()> wrappers[] = {
        [] { return BT_VSC_LeAudio(0x40, 1, 0, onDone); },
        [] { return BT_VSC_ReadProfilingStats(1, onDone); },
        [] { return BT_VSC_LeCountryPwrSelect(1, 0x40, onDone); },
        [&] { return BT_VSC_AntennaPrefB(block, onDone); },
        [] { return BT_VSC_SetTxPowerCap(3, onDone); },
        [] { return BT_VSC_AdvDuplicateFilterBypassConfig(3, onDone); },
        [] { return BT_VSC_CoexMultiHidLeConfig(1, 2, onDone); },
        [] { return BT_VSC_SetMinAfhLeChannels(10, onDone); },
        [] { return BT_VSC_SetSarLocation(1, 2, onDone); },
        [] { return BT_VSC_LeMetaAdvPcfFeatureSel(onDone); },
        [] { return BT_VSC_LeMetaConnRssiHistory(0x40, 1, 3000, onDone); },
        [&] { return BT_VSC_LeMetaMonitorRssiForProx(0x40, block, 3, onDone); },
        [&] { return BT_VSC_LeMetaConfigAdvMatchingAddressListAdd(block, onDone); },
        [&] { return BT_VSC_LeMetaConfigAdvMatchingAddressListRemove(block, onDone); },
        [] { return BT_VSC_LeMetaConfigAdvMatchingAddressListClear(onDone); },
        [&] { return BT_VSC_WriteLeRemotePublicAddr(0, &a, onDone); },
        [&] { return BT_VSC_LteEnaWci2(block, 2, onDone); },
        [&] { return BT_VSC_LteTriggerWci2(block, 2, onDone); },
        [&] { return BT_VSC_LteCoexLinkQualMetrics(0x40, block, 8, onDone); },
        [] { return BT_VSC_EnhancedLinkQualStats(0x40, 1, 0, 0, 1, onDone); },
        [] { return BT_VSC_WriteSleepmodeParam(1, onDone); },
        [] { return BT_VSC_OpPowerLdoDuringSleep(1, onDone); },
        [&] { return BT_VSC_OpAntennaDiversity(block, 14, onDone); },
        [&] { return BT_VSC_OpDiversityAfhMaps(block, onDone); },
        [&] { return BT_VSC_OpDiversityCellCoex(block, 16, onDone); },
        [] { return BT_VSC_OpBtSync(0x40, 100, onDone); },
        [] { return BT_VSC_OpCompanionDeviceDetected(0x40, 1, onDone); },
        [] { return BT_VSC_ReadFwMemoryStatistics(onDone); },
        [] { return BT_VSC_WriteHiPrioLeConn(0x40, 1, onDone); },
        [] { return BT_VSC_EnableEpaVse(1, onDone); },
        [] { return BT_VSC_SetPrioritizationThreshold(0x40, 6, onDone); },
        [] { return BT_VSC_SetMaximumConnectionUpdateInstant(0x40, 6, onDone); },
        [] { return BT_VSC_EnableDisableFwLogStreaming(1, 100, onDone); },
        [] { return BT_VSC_EnableCoexDebugCounters(1, onDone); },
        [] { return BT_VSC_Slot56(1, onDone); },
    };
    const size_t before = vendorCommandsSent();
    int n = 0;
    for (const auto& w : wrappers) {
        // Locked per wrapper. The EXPECT in between does not return on failure, so the unlock is
        // reached and the remaining wrappers still run.
        OI_StackLock();
        EXPECT_EQ(w(), BT_VSC_NOT_IMPLEMENTED_ERROR) << "wrapper " << n;
        OI_StackUnlock();
        ++n;
    }
    // A refusal is told by the return value alone; the callback must not be called in addition.
    EXPECT_EQ(g_done.count, 0);
    EXPECT_EQ(vendorCommandsSent(), before);
    EXPECT_TRUE(logged("VSC failed"));
    EXPECT_EQ(BT_VSC_LayerState(), 0u);
}

TEST_F(VscTest, TheControllerChecksEveryLengthAndARefusedSendLeavesTheLayerIdle) {
    // One byte too short for the page-scan-response command.
    ASSERT_EQ(call([] { return BT_VSC_GeneralDebug(0xFD6C, (const OI_BYTE*)"\x01", 1, onDone); }), OI_OK);
    EXPECT_EQ(g_done.status, OI_HCIERR_INVALID_PARAMETERS);
    // The HCI layer refuses while it is not ready; the next command goes out all the same.
    OI_StackLock();
    // Clearing the module flag makes the HCI layer turn the command down after it has been built,
    // which is the point where the vendor layer has state to give back.
    OI_InitFlags_Set(OI_MODULE_HCI, FALSE);
    EXPECT_NE(BT_VSC_ConfigPageScanResponse(1, onDone), OI_OK);
    EXPECT_EQ(BT_VSC_LayerState(), 0u);
    // Restored before the rest of the test, which needs a working HCI layer again.
    OI_InitFlags_Set(OI_MODULE_HCI, TRUE);
    OI_BYTE_STREAM s;
    // Starting a new command succeeds only if the refused one was let go. This one is not sent;
    // the wrapper called below must still get through.
    EXPECT_EQ(BT_VSC_CreateCommand(&s), OI_OK);
    OI_StackUnlock();
    EXPECT_TRUE(logged("OI_HCI_VendorCmd failed"));
    ASSERT_EQ(call([] { return BT_VSC_ConfigPageScanResponse(0, onDone); }), OI_OK);
    EXPECT_EQ(g_done.status, OI_OK);
}

// Tries both sides of each boundary: 1999 answers as family A, 2000 and 3999 as family B, and 4000
// is logged as invalid and lacks the page scan command.
TEST_F(VscTest, FamiliesByChipIdThresholds) {
    struct Case {
        OI_UINT32 chip;
        OI_STATUS pageScan;  // family B has the command, family A's template is empty
        bool invalid;
    };
    for (const Case& c : {Case{1999, BT_VSC_NOT_IMPLEMENTED_ERROR, false}, Case{2000, OI_OK, false},
                          Case{3999, OI_OK, false}, Case{4000, BT_VSC_NOT_IMPLEMENTED_ERROR, true}}) {
        SCOPED_TRACE(c.chip);
        // Returns the layer to its starting state, so that the answers come from this round's chip
        // id and not from the previous family's table.
        BT_VSC_Reset();
        // Must be emptied per round, because the check below also expects the message to be absent
        // for valid ids.
        logs.clear();
        // A second initialisation in one process finds its filter registered already.
        EXPECT_EQ(init(c.chip), OI_OK);
        EXPECT_EQ(BT_VSC_GetChipsetId(), c.chip);
        EXPECT_EQ(logged("Invalid chipset 4000"), c.invalid);
        OI_StackLock();
        OI_STATUS s = BT_VSC_ConfigPageScanResponse(1, onDone);
        OI_StackUnlock();
        EXPECT_EQ(s, c.pageScan);
        if (s == OI_OK) pumpUntil([] { return g_done.count > 0; });
    }
    BT_VSC_SetTransportSwitchCallback(onSwitch);
    EXPECT_TRUE(logged("Invalid chipset 4000"));
}

// A Command Status with status zero normally means that a command is pending. For a vendor command
// it ends the wait in both families: family B reports OI_HCIERR_UNKNOWN_ERROR, family A reports
// OI_OK.
TEST_F(VscTest, CommandStatusForAVendorCommandCompletesByFamily) {
    for (auto [chip, expected] : {std::pair{2000u, OI_HCIERR_UNKNOWN_ERROR}, std::pair{1999u, OI_STATUS(OI_OK)}}) {
        SCOPED_TRACE(chip);
        init(chip);
        g_done = Completion{};
        // has searches the controller's log, so the first round's 0xFC00 must be gone before the
        // second round starts.
        controller->clearLogs();
        // Silences the controller's own reply, leaving the injected event as the only thing that
        // can complete the command.
        controller->setResponding(false);
        {
            // A scoped lock, because the ASSERT inside may return; the destructor then releases
            // it.
            stacktest::StackLockScope stackLock;
            // The argument is the command number within the vendor group. The layer adds the
            // group, so 0x0000 appears as opcode 0xFC00 in the log and in the injected event.
            ASSERT_EQ(BT_VSC_SendCommand(0x0000, (const OI_BYTE*)"\xF0\x03", 2, onDone, statusParser), OI_OK);
        }
        // Answered only once the controller has the command.
        auto has = [&] {
            // Packet type 1 is a command in the HCI UART framing; the opcode is only meaningful
            // for those.
            for (const auto& p : controller->received())
                if (p.type == 1 && p.opcode() == 0xFC00) return true;
            return false;
        };
        // The predicate is constantly false, so each turn just pumps for its short limit and then
        // looks again. The bound of 2000 turns keeps a lost command from hanging the test.
        for (int i = 0; i < 2000 && !has(); ++i) pumpUntil([] { return false; }, 1);
        ASSERT_TRUE(has());
        // Event packet (0x04), Command Status (0x0F), four bytes following: status 0, one command
        // credit, and opcode 0xFC00 with its low byte first.
        controller->injectToHost({0x04, 0x0F, 0x04, 0x00, 0x01, 0x00, 0xFC});
        EXPECT_TRUE(pumpUntil([] { return g_done.count > 0; }));
        EXPECT_EQ(g_done.status, expected);
        controller->setResponding(true);
    }
}

TEST_F(VscTest, VendorEventsOfFamilyB) {
    BT_VSC_SetTransportSwitchCallback(onSwitch);
    OI_SetDiagHook(onDiag);
    // The payload is the handle, low byte first, then the status. Status 0 reaches only the switch
    // callback; status 9 in the next event reaches it and then the failure callback as well, in
    // that order.
    event(0xE90C, {0x05, 0x00, 0x00});
    event(0xE90C, {0x06, 0x00, 0x09});
    EXPECT_EQ(g_events.lines, (std::vector<std::string>{"switch 5 0", "switch 6 9", "failed 6 9"}));
    g_events.lines.clear();

    Bytes record(251, 0);
    // Only the last byte is set, to 171 in decimal, as that is the one the callback prints.
    record[250] = 0xAB;
    event(0xFF09, record);
    Bytes companion(236, 0);
    companion[235] = 0xCD;
    event(0xFF0A, companion);
    // After the leading byte come six more, split into two blocks of three: 7, 8, 9 and 1, 2, 3.
    // Hence the two lengths of 3 and the first byte 7 in the expected line.
    event(0x1600, {0x01, 7, 8, 9, 1, 2, 3});
    EXPECT_EQ(g_events.lines, (std::vector<std::string>{"audio 171", "companion 205", "lost 3 3 7"}));
    g_events.lines.clear();

    // Mis-sized records and short events are reported and dropped; nobody reads past them.
    int asserts = assertions();
    event(0xFF09, Bytes(100, 0));
    // One byte more than the record has: the size must match exactly, so being long enough is not
    // sufficient.
    event(0xFF0A, Bytes(237, 0));
    event(0xE90C, {0x01});
    EXPECT_EQ(assertions(), asserts + 3);
    EXPECT_TRUE(logged("Malformed Vendor Specific Event: 0x0000FF09"));
    // Comes after the assertion count on purpose: a lost-device event too short to hold two blocks
    // is logged with its own message.
    event(0x1600, {0x01, 7});
    EXPECT_TRUE(logged("LostDevice size is zero"));
    event(0xFF02, {});
    EXPECT_TRUE(logged("Unhandled Vendor Specific Event: 0x0000FF02"));
    // The line for 0xFF02 would otherwise satisfy the search below. 0xFF01 is an event the layer
    // knows and passes over without a message.
    logs.clear();
    event(0xFF01, {});
    EXPECT_FALSE(logged("Unhandled"));

    // The tap-to-report event only while the switch is on.
    Bytes title = Bytes{0, 0} + Bytes(30, 'x');
    event(0x1900, title);
    // The list was last cleared before the malformed events, so this also shows that none of them
    // reached a callback.
    EXPECT_TRUE(g_events.lines.empty());
    OI_StackLock();
    // A null callback is accepted when the caller does not want the completion.
    BT_VSC_EnableTapToFixlog(1, nullptr);
    OI_StackUnlock();
    event(0x1900, title);
    // The title starts after the first two bytes and is cut to 29 of the 30 characters sent.
    EXPECT_EQ(g_events.lines, (std::vector<std::string>{"diag 1 " + std::string(29, 'x') + " All"}));
    // The hook is global and is not removed by TearDown, so the test takes it out itself.
    OI_SetDiagHook(nullptr);
}

// Calls the filter directly, because the buffers' own length bytes disagree with their real sizes
// or with the event type, which the transport would not deliver in this form.
TEST_F(VscTest, TheRawFilterChecksSizesAndDecodesVendorEventsAnyway) {
    int asserts = assertions();
    OI_StackLock();
    // The length byte says 10, five bytes came: reported, then decoded within what came.
    const OI_BYTE shortOne[] = {0xFF, 10, 0x0C, 0xE9, 0x07, 0x00, 0x03};
    BT_VSC_FilterEvent(shortOne, sizeof shortOne, 0);
    // A Command Complete whose three bytes are used up by the command credit and the opcode,
    // leaving no status byte.
    const OI_BYTE complete3[] = {0x0E, 3, 1, 0x00, 0xFC};
    BT_VSC_FilterEvent(complete3, sizeof complete3, 0);
    // Command Status has four parameter bytes; this one claims and carries five.
    const OI_BYTE status5[] = {0x0F, 5, 0, 1, 0x00, 0xFC, 0};
    BT_VSC_FilterEvent(status5, sizeof status5, 0);
    // Of another type and consistent in itself: one byte announced, one byte present. The call
    // after it passes a size of zero, so there is not even an event code to read.
    const OI_BYTE other[] = {0x05, 1, 0};
    BT_VSC_FilterEvent(other, sizeof other, 0);
    BT_VSC_FilterEvent(other, 0, 0);
    OI_StackUnlock();
    // Three reports for five calls. The mismatched vendor event is reported and still decoded from
    // the bytes that came: handle 7, status 3.
    EXPECT_EQ(assertions(), asserts + 3);
    // No "switch" line precedes it, since this test does not install onSwitch and the reset in
    // SetUp has dropped one set by an earlier test.
    EXPECT_EQ(g_events.lines, (std::vector<std::string>{"failed 7 3"}));
}

TEST_F(VscTest, HighPriorityRequestersShareALink) {
    BD_ADDR peer{{0x10, 0x20, 0x30, 0x40, 0x50, 0x60}};
    OI_HCI_CONNECTION* link = nullptr;
    {
        stacktest::StackLockScope stackLock;
        // A link made by hand, with no connection traffic, gives the lookup by address something
        // to find. The handle set below is what the command must carry.
        link = OI_HCI_AllocAclConnection(&peer, OI_HCI_CONNECTED);
        ASSERT_NE(link, nullptr);
        link->lmHandle = 0x0021;
    }
    struct Step {
        OI_UINT32 requester;
        OI_UINT8 enable;
        OI_STATUS status;
        OI_UINT32 mask;
        bool sent;
    };
    // The link keeps a set of requester bits, and a command goes out only when the set changes
    // between empty and not empty. Traced: 1 on gives 1, sent; 2 on gives 3, not sent; 1 off gives
    // 2, not sent; 2 off gives 0, sent; 2 off again stays 0, not sent.
    const Step steps[] = {{1, 1, OI_OK, 1, true},
                          {2, 1, BT_VSC_HIGH_PRIORITY_UNCHANGED, 3, false},
                          {1, 0, BT_VSC_HIGH_PRIORITY_UNCHANGED, 2, false},
                          {2, 0, OI_OK, 0, true},
                          {2, 0, BT_VSC_HIGH_PRIORITY_UNCHANGED, 0, false}};
    for (const Step& s : steps) {
        size_t before = vendorCommandsSent();
        // Starts at a value no step expects, which proves that the wrapper writes the mask even
        // when it answers "unchanged".
        OI_UINT32 mask = 99;
        OI_STATUS st = call([&] { return BT_VSC_WriteHiPrioConnByAddr(&peer, s.requester, s.enable, &mask, onDone); });
        EXPECT_EQ(st, s.status);
        EXPECT_EQ(mask, s.mask);
        if (s.sent) {
            EXPECT_EQ(vendorCommandsSent(), before + 1);
            // The handle 0x0021 with its low byte first, then the enable flag.
            EXPECT_EQ(controller->vendorCommand(0xFE29), (Bytes{0x21, 0x00, s.enable}));
        }
    }
    // A request the HCI layer refuses leaves the link as it was.
    OI_StackLock();
    OI_InitFlags_Set(OI_MODULE_HCI, FALSE);
    OI_UINT32 mask = 0;
    EXPECT_NE(BT_VSC_WriteHiPrioConnByAddr(&peer, 4, 1, &mask, onDone), OI_OK);
    // The bit of requester 4 must not stay behind. If it did, the next request would find the set
    // not empty and send nothing, although the controller was never told.
    EXPECT_EQ(link->acl.hiPrioRequesters, 0u);
    EXPECT_EQ(mask, 0u);
    OI_InitFlags_Set(OI_MODULE_HCI, TRUE);
    // The link was allocated by this test, so the test gives it back, under the lock and with the
    // HCI flag restored.
    OI_HCI_ReleaseConnection(link);
    OI_StackUnlock();
}

}  // namespace
