/*
 * Checks how controller-wide settings are written: as chains in which each command waits for the
 * completion of the one before. Tests start a write, answer it through the fixture's
 * command-complete helper and compare opcodes and parameter bytes. Scan enable needs special care
 * because page scan and inquiry scan share one byte, so changing one must preserve the other.
 * Users of connectability and of service class bits are counted, and the controller is only
 * written when the combined value changes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stack/classic/devmgr_settings.h"
#include "stack/classic/tests/devmgr_fixture.h"

namespace {

using namespace devmgrtest;

constexpr OI_UINT16 OP_READ_SCAN_ENABLE = 0x0C19;
constexpr OI_UINT16 OP_WRITE_SCAN_ENABLE = 0x0C1A;
constexpr OI_UINT16 OP_WRITE_COD = 0x0C24;
constexpr OI_UINT16 OP_WRITE_IAC = 0x0C3A;

// The fields are filled by position, so their order must match the struct. The tests rely on
// 0x0800 with 0x0012 for scan activity, 0x0060 for the voice setting and the scan types of 1.
const OI_DEVMGR_STATIC_SETTINGS kSettings = {0x1FA0, 0x2000, 0x0800, 0x0012, 0x0800, 0x0012, 0x0060, 0,
                                             0,      0,      0,      1,      2,      1,      1};

std::vector<OI_STATUS> results;
std::vector<std::pair<OI_STATUS, OI_UINT8>> connectables;

class DevmgrSettingsTest : public DevmgrFixture {
  protected:
    void SetUp() override {
        DevmgrFixture::SetUp();
        results.clear();
        connectables.clear();
    }
    static void onStatus(OI_STATUS s) { results.push_back(s); }
    static void onConnectable(OI_STATUS s, OI_UINT8 c) { connectables.push_back({s, c}); }
    // Answers every outstanding command of the chain with success, except the ones in `fail`.
    void answerChain(const std::vector<std::pair<OI_UINT16, OI_UINT8>>& fail = {}) {
        // Answering one command can append the next to the list, so the size is read again on each
        // pass. Answering starts at the first recorded packet, so clear old ones first or they are
        // answered twice.
        for (size_t done = 0; done < transport.packets.size(); ++done) {
            const Bytes& p = transport.packets[done];
            // Byte 0 is the packet type; the opcode follows, low byte first. It is copied out
            // before the answer is given, because a growing packet list can invalidate the
            // reference.
            OI_UINT16 op = (OI_UINT16)(p[1] | p[2] << 8);
            OI_UINT8 status = 0;
            for (auto& f : fail) {
                if (f.first == op) status = f.second;
            }
            cc(op, status);
        }
    }
    // Fits only the first scan change, when the current value is not yet known and has to be read.
    // Later changes go straight to the write.
    void scanEnableAnswers(OI_UINT8 controllerValue) {
        cc(OP_READ_SCAN_ENABLE, 0, {controllerValue});
        cc(OP_WRITE_SCAN_ENABLE, 0);
    }
};

TEST_F(DevmgrSettingsTest, StaticSettingsGoOnPastRejectedAndUnknownCommands) {
    OI_HCI_SetSupportedCommandBit(11, 6, FALSE);  // Write Page Scan Period Mode unknown
    ASSERT_EQ(OI_DEVMGR_WriteStaticSettings(
                  [](OI_STATUS s, const OI_DEVMGR_STATIC_SETTINGS*) { results.push_back(s); }, &kSettings),
              OI_OK);
    // While the settings chain runs, another parameter write is refused instead of queued.
    EXPECT_EQ(OI_DEVMGR_WriteDiscoverability(onStatus, 2), OI_DEVMGR_PARAM_IO_ACTIVE);
    answerChain({{0x0C45, 0x12}});  // Write Inquiry Mode: invalid parameters
    // The list goes on after the rejected 0x0C45 with 0x0C47 and 0x0C49, and the command marked
    // unknown is left out. The rejection is still reported, but only when the chain ends.
    EXPECT_EQ(transport.opcodes(),
              (std::vector<OI_UINT16>{0x080F, 0x0C16, 0x0C18, 0x0C1C, 0x0C1E, 0x0C26, 0x0C2A, 0x0C2C, 0x0C2F,
                                      0x0C43, 0x0C45, 0x0C47, 0x0C49}));
    // This default link policy of 0x0005, role switch plus sniff, is not among the values in
    // kSettings.
    EXPECT_EQ(params(0x080F), (Bytes{0x05, 0x00}));
    EXPECT_EQ(params(0x0C1C), (Bytes{0x00, 0x08, 0x12, 0x00}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], OI_HCI_ErrorToStatus(0x12));
    EXPECT_EQ(OI_DEVMGR_GetVoiceSetting(), 0x0060);

    // Without the rejection, and with the unknown command, the chain reports success.
    clearSent();
    results.clear();
    ASSERT_EQ(OI_DEVMGR_WriteStaticSettings(
                  [](OI_STATUS s, const OI_DEVMGR_STATIC_SETTINGS*) { results.push_back(s); }, &kSettings),
              OI_OK);
    answerChain();
    EXPECT_EQ(results, (std::vector<OI_STATUS>{OI_OK}));
}

TEST_F(DevmgrSettingsTest, FirstDiscoverabilityReadsTheScanValueAndKeepsTheControllersPageScan) {
    ASSERT_EQ(OI_DEVMGR_WriteDiscoverability(onStatus, 2), OI_OK);
    // One access code follows the count: the general inquiry code 0x9E8B33, low byte first.
    EXPECT_EQ(params(OP_WRITE_IAC), (Bytes{1, 0x33, 0x8B, 0x9E}));
    EXPECT_EQ(OI_DEVMGR_WriteDiscoverability(onStatus, 2), OI_DEVMGR_PARAM_IO_ACTIVE);
    EXPECT_EQ(OI_DEVMGR_WriteDiscoverability(onStatus, 3), OI_DEVMGR_PARAM_IO_ACTIVE);
    cc(OP_WRITE_IAC, 0);
    ASSERT_EQ(count(OP_READ_SCAN_ENABLE), 1u);
    cc(OP_READ_SCAN_ENABLE, 0, {0x02});  // the controller already scans for pages
    // Bit 0 is inquiry scan and bit 1 is page scan. The 0x02 read from the controller is kept and
    // discoverability adds 0x01, giving 0x03; switching it off later leaves 0x02.
    EXPECT_EQ(params(OP_WRITE_SCAN_ENABLE), (Bytes{0x03}));
    EXPECT_TRUE(results.empty());
    cc(OP_WRITE_SCAN_ENABLE, 0);
    EXPECT_EQ(results, (std::vector<OI_STATUS>{OI_OK}));
    EXPECT_EQ(OI_DEVMGR_WriteDiscoverability(onStatus, 7), OI_STATUS_INVALID_PARAMETERS);
    // Known from now on: only written.
    ASSERT_EQ(OI_DEVMGR_WriteDiscoverability(onStatus, 0), OI_OK);
    cc(OP_WRITE_IAC, 0);
    EXPECT_EQ(count(OP_READ_SCAN_ENABLE), 1u);
    EXPECT_EQ(params(OP_WRITE_SCAN_ENABLE), (Bytes{0x02}));
}

TEST_F(DevmgrSettingsTest, LimitedDiscoverabilityReturnsToGeneralAfterItsPeriod) {
    ASSERT_EQ(OI_DEVMGR_WriteDiscoverability(onStatus, 1), OI_OK);
    // Limited mode listens to two codes, the general 0x9E8B33 and the limited 0x9E8B00.
    EXPECT_EQ(params(OP_WRITE_IAC), (Bytes{2, 0x33, 0x8B, 0x9E, 0x00, 0x8B, 0x9E}));
    cc(OP_WRITE_IAC, 0);
    scanEnableAnswers(0x00);
    EXPECT_EQ(params(OP_WRITE_COD), (Bytes{0x00, 0x20, 0x00}));  // limited-discoverable bit
    cc(OP_WRITE_COD, 0);
    EXPECT_EQ(results, (std::vector<OI_STATUS>{OI_OK}));
    clearSent();
    // 59 seconds pass without a command and the next 1.1 seconds bring the first one, which places
    // the end of the period at about a minute.
    advanceMs(59000);
    EXPECT_TRUE(transport.packets.empty());
    advanceMs(1100);
    ASSERT_EQ(count(OP_WRITE_SCAN_ENABLE), 1u);
    EXPECT_EQ(params(OP_WRITE_SCAN_ENABLE), (Bytes{0x00}));  // inquiry scan off
    // The return takes two rounds. The first turns inquiry scan off and clears the limited bit in
    // the class of device; the second writes the general code alone and turns inquiry scan on.
    // Each command needs its answer before the next is sent.
    cc(OP_WRITE_SCAN_ENABLE, 0);
    ASSERT_EQ(count(OP_WRITE_IAC), 1u);
    cc(OP_WRITE_IAC, 0);
    cc(OP_WRITE_SCAN_ENABLE, 0);
    EXPECT_EQ(params(OP_WRITE_COD), (Bytes{0x00, 0x00, 0x00}));  // bit cleared
    cc(OP_WRITE_COD, 0);
    ASSERT_EQ(count(OP_WRITE_IAC), 2u);
    EXPECT_EQ(params(OP_WRITE_IAC), (Bytes{1, 0x33, 0x8B, 0x9E}));
    cc(OP_WRITE_IAC, 0);
    EXPECT_EQ(params(OP_WRITE_SCAN_ENABLE), (Bytes{0x01}));  // general: inquiry scan on again
}

TEST_F(DevmgrSettingsTest, ConnectabilityIsCountedPerUser) {
    ASSERT_EQ(_OI_DEVMGR_SetLocalDeviceConnectability(onConnectable, 1), OI_OK);
    scanEnableAnswers(0x01);
    EXPECT_EQ(params(OP_WRITE_SCAN_ENABLE), (Bytes{0x03}));
    // A second user changes nothing in the controller, so no command is sent, yet its callback
    // still reports success.
    ASSERT_EQ(_OI_DEVMGR_SetLocalDeviceConnectability(onConnectable, 1), OI_OK);
    runDispatcher();
    EXPECT_EQ(connectables, (std::vector<std::pair<OI_STATUS, OI_UINT8>>{{OI_OK, 1}, {OI_OK, 1}}));
    EXPECT_EQ(count(OP_WRITE_SCAN_ENABLE), 1u);
    ASSERT_EQ(_OI_DEVMGR_SetLocalDeviceConnectability(onConnectable, 0), OI_OK);
    runDispatcher();
    EXPECT_EQ(count(OP_WRITE_SCAN_ENABLE), 1u);  // one user still wants it
    ASSERT_EQ(_OI_DEVMGR_SetLocalDeviceConnectability(onConnectable, 0), OI_OK);
    // Only the last user leaving clears the page scan bit: 0x03 becomes 0x01, and inquiry scan is
    // untouched.
    EXPECT_EQ(params(OP_WRITE_SCAN_ENABLE), (Bytes{0x01}));
    cc(OP_WRITE_SCAN_ENABLE, 0);
    EXPECT_EQ(connectables.back(), (std::pair<OI_STATUS, OI_UINT8>{OI_OK, 0}));
}

TEST_F(DevmgrSettingsTest, ServiceBitsAreCountedAndClassWritesDoNotOverlap) {
    ASSERT_EQ(OI_DEVMGR_AddServiceClass(1u << 21), OI_OK);
    ASSERT_EQ(OI_DEVMGR_AddServiceClass(1u << 21), OI_OK);
    // Two adds and one remove leave one user of bit 21, so the single write made by the first add
    // remains correct.
    ASSERT_EQ(OI_DEVMGR_RemoveServiceClass(1u << 21), OI_OK);
    EXPECT_EQ(count(OP_WRITE_COD), 1u);
    EXPECT_EQ(params(OP_WRITE_COD), (Bytes{0x00, 0x00, 0x20}));
    EXPECT_EQ(OI_DEVMGR_RemoveServiceClass(1u << 22), OI_STATUS_NOT_REGISTERED);
    // Service bits start at 13 in the class of device; bit 12 belongs to the major device class
    // and is refused.
    EXPECT_EQ(OI_DEVMGR_AddServiceClass(1u << 12), OI_STATUS_INVALID_PARAMETERS);
    // A second write waits for the first.
    ASSERT_EQ(OI_DEVMGR_SetLocalDeviceClass(0x0700, 0x04), OI_OK);
    EXPECT_EQ(count(OP_WRITE_COD), 1u);
    cc(OP_WRITE_COD, 0);
    ASSERT_EQ(count(OP_WRITE_COD), 2u);
    EXPECT_EQ(params(OP_WRITE_COD), (Bytes{0x04, 0x07, 0x20}));
    cc(OP_WRITE_COD, 0);
    EXPECT_EQ(count(OP_WRITE_COD), 2u);
}

TEST_F(DevmgrSettingsTest, ScanTypesFollowTheLastSettingsRecord) {
    // Without a settings record there is no configured scan type to work from, so the call fails
    // before anything is sent.
    EXPECT_EQ(OI_DEVMGR_SetInquiryScanType(TRUE), OI_STATUS_NOT_CONFIGURED);
    ASSERT_EQ(OI_DEVMGR_WriteStaticSettings(nullptr, &kSettings), OI_OK);
    answerChain();
    ASSERT_EQ(OI_DEVMGR_SetInquiryScanType(TRUE), OI_OK);
    // TRUE writes type 0, while FALSE, in the page scan call below, writes the 1 held in the
    // record.
    EXPECT_EQ(params(0x0C43), (Bytes{0}));
    ASSERT_EQ(OI_DEVMGR_SetPageScanType(FALSE), OI_OK);
    EXPECT_EQ(params(0x0C47), (Bytes{1}));
    // The setter has already returned OK, so a later rejection by the controller shows up only in
    // the log.
    cc(0x0C47, 0x0C);
    EXPECT_TRUE(logged("writePageScanInterlaceTypeCb"));
    OI_HCI_SetSupportedCommandBit(12, 5, FALSE);  // Write Inquiry Scan Type unknown
    // A command the controller does not know is different: the error is returned by the call
    // itself, and logged as well.
    EXPECT_EQ(OI_DEVMGR_SetInquiryScanType(FALSE), OI_HCI_UNSUPPORTED_COMMAND);
    EXPECT_TRUE(logged("writeInqScanInterlaceTypeCb"));
}

}  // namespace
