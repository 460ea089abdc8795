// The white-list mirror and the LE test modes against a controller the test plays.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/hci/le_host.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_whitelist.h"
#include "stack/le/tests/le_fixture.h"
#include "stack/runtime/fatal.h"

namespace letest {
namespace {

// HCI opcodes with group 0x08 in the upper six bits: 0x2011 is 0x08 << 10 | 0x11.
constexpr OI_UINT16 kAdd = 0x2011, kRemove = 0x2012, kClear = 0x2010;
// The first octet is the address type, the other six the address with its most significant octet
// first. Commands carry the address reversed, so kB goes out as 01 02 02 02 02 02 C0.
const OI_UINT8 kA[7] = {0, 0xA0, 1, 1, 1, 1, 1};
const OI_UINT8 kB[7] = {1, 0xC0, 2, 2, 2, 2, 2};
const OI_UINT8 kC[7] = {0, 0xA0, 3, 3, 3, 3, 3};

class LeWhiteList : public LeFixture {
  public:
    // Static because the terminator is a plain function pointer and its lambda cannot capture the
    // fixture. The count outlives each test, so SetUp clears it.
    static int restarts;
    void SetUp() override {
        LeFixture::SetUp();
        restarts = 0;
        // A restart request only raises the count here, so a test can go on after a controller
        // error and check how many were asked for.
        OI_Fatal_SetTerminator([](OI_TERMINATE_KIND, int) { ++restarts; });
        OI_SetBuildKindQuery([]() -> OI_BOOL { return FALSE; });
    }
    void TearDown() override {
        OI_Fatal_SetTerminator(nullptr);
        OI_SetBuildKindQuery(nullptr);
        LeFixture::TearDown();
    }
    // Reads the table by index, so comparisons against it check the order of the entries as well
    // as their presence.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (OI_UINT8 i = 0; i < LE_WhiteList_GetCount(); ++i) out.push_back(addressText(LE_WhiteList_GetEntry(i)));
        return out;
    }
    // Confirms each add before sending the next, so the table order is the argument order and no
    // add of its own is left pending. A failed ASSERT leaves only this helper; the calling test
    // runs on.
    void listed(const std::vector<const OI_UINT8*>& addresses) {
        for (const OI_UINT8* a : addresses) {
            ASSERT_EQ(LE_WhiteList_Add(a), OI_OK);
            commandComplete(kAdd, 0);
        }
    }
};

int LeWhiteList::restarts = 0;

TEST_F(LeWhiteList, OutstandingAddsCountAgainstTheCapacityAndCompleteInOrder) {
    // With room for two, both places are taken by adds in flight: 0 listed + 2 pending = 2, so kC
    // is refused before anything is confirmed.
    LE_GAP_SetWhiteListSize(2);
    ASSERT_EQ(LE_WhiteList_Add(kA), OI_OK);
    ASSERT_EQ(LE_WhiteList_Add(kB), OI_OK);
    EXPECT_EQ(countCommands(kAdd), 2u);
    EXPECT_EQ(lastCommand(kAdd), (Bytes{0x01, 2, 2, 2, 2, 2, 0xC0}));
    EXPECT_EQ(LE_WhiteList_GetCount(), 0);
    EXPECT_EQ(LE_WhiteList_Add(kC), OI_STATUS_NO_RESOURCES) << "the table is still empty, but two are on their way";
    EXPECT_TRUE(logged("No room in whitelist 0 (+2 pending)/2."));
    EXPECT_EQ(countCommands(kAdd), 2u);
    EXPECT_FALSE(LE_WhiteList_Contains(kA)) << "listed once the controller confirms";
    // The completion names an opcode and a status but no address, so the mirror has to match it to
    // the oldest add outstanding: kA first, then kB.
    commandComplete(kAdd, 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{addressText(kA)}));
    commandComplete(kAdd, 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{addressText(kA), addressText(kB)}));
    EXPECT_EQ(LE_WhiteList_GetPendingCount(), 0);
    // Listed already: nothing is sent, even with the list full.
    EXPECT_EQ(LE_WhiteList_Add(kA), OI_OK);
    EXPECT_EQ(countCommands(kAdd), 2u);
    // Running out of room is an ordinary refusal to the caller, not a reason to restart.
    EXPECT_EQ(restarts, 0);
}

TEST_F(LeWhiteList, RemovalMovesTheLastEntryIntoTheGap) {
    listed({kA, kB, kC});
    ASSERT_EQ(LE_WhiteList_Remove(kA), OI_OK);
    EXPECT_EQ(lastCommand(kRemove), (Bytes{0x00, 1, 1, 1, 1, 1, 0xA0}));
    EXPECT_TRUE(LE_WhiteList_Contains(kA)) << "until the controller confirms";
    commandComplete(kRemove, 0);
    // The table was [A, B, C]. C, the last entry, took index 0, so insertion order does not
    // survive a removal.
    EXPECT_EQ(entries(), (std::vector<std::string>{addressText(kC), addressText(kB)}));
    // Not listed: nothing is sent.
    EXPECT_EQ(LE_WhiteList_Remove(kA), OI_OK);
    EXPECT_EQ(countCommands(kRemove), 1u);
    // A removal of an address still being added is sent after the add, and wins.
    ASSERT_EQ(LE_WhiteList_Add(kA), OI_OK);
    ASSERT_EQ(LE_WhiteList_Remove(kA), OI_OK);
    // kA is not in the table at this point; the add in flight alone makes the removal worth
    // sending. Were it skipped, kA would stay listed after the add completes.
    EXPECT_EQ(countCommands(kRemove), 2u);
    commandComplete(kAdd, 0);
    commandComplete(kRemove, 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{addressText(kC), addressText(kB)}));
    // The same address added twice before the first completes is listed once.
    ASSERT_EQ(LE_WhiteList_Add(kA), OI_OK);
    ASSERT_EQ(LE_WhiteList_Add(kA), OI_OK);
    commandComplete(kAdd, 0);
    commandComplete(kAdd, 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{addressText(kC), addressText(kB), addressText(kA)}));
}

TEST_F(LeWhiteList, ClearEmptiesTheTableAndLeavesOutstandingCommands) {
    listed({kA, kB});
    ASSERT_EQ(LE_WhiteList_Add(kC), OI_OK);
    ASSERT_EQ(LE_WhiteList_Clear(), OI_OK);
    EXPECT_EQ(countCommands(kClear), 1u);
    EXPECT_EQ(LE_WhiteList_GetCount(), 2) << "until the controller confirms";
    // Completions arrive in sending order: kC becomes the third entry first, then the clear drops
    // all three.
    commandComplete(kAdd, 0);
    commandComplete(kClear, 0);
    EXPECT_EQ(LE_WhiteList_GetCount(), 0);
    EXPECT_FALSE(LE_WhiteList_Contains(kC));
    EXPECT_EQ(LE_WhiteList_GetPendingCount(), 0);
}

TEST_F(LeWhiteList, ControllerErrorsAskForARestartAndHostRefusalsChangeNothing) {
    ASSERT_EQ(LE_WhiteList_Add(kA), OI_OK);
    commandComplete(kAdd, 0x07);
    EXPECT_TRUE(logged("Error adding device to whitelist"));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(LE_WhiteList_GetCount(), 0);
    EXPECT_EQ(LE_WhiteList_GetPendingCount(), 0) << "the failed command is off the queue";
    listed({kA});
    ASSERT_EQ(LE_WhiteList_Remove(kA), OI_OK);
    // A failed removal must leave the mirror as it was, because the controller still holds the
    // entry. The failed clear below follows the same rule.
    commandComplete(kRemove, 0x0C);
    EXPECT_TRUE(logged("Error removing device from whitelist"));
    EXPECT_TRUE(LE_WhiteList_Contains(kA));
    ASSERT_EQ(LE_WhiteList_Clear(), OI_OK);
    commandComplete(kClear, 0x0C);
    EXPECT_TRUE(logged("Error clearing whitelist"));
    // One request for each controller error: the add, the removal and the clear.
    EXPECT_EQ(restarts, 3);
    EXPECT_TRUE(LE_WhiteList_Contains(kA));

    // Without a table (before the size is read, after LE GAP's end) nothing is sent.
    LE_WhiteList_Free();
    const size_t sent = transport.packets.size();
    EXPECT_EQ(LE_WhiteList_Add(kA), OI_BUSY_FAIL);
    EXPECT_EQ(LE_WhiteList_Remove(kA), OI_BUSY_FAIL);
    EXPECT_EQ(LE_WhiteList_Clear(), OI_BUSY_FAIL);
    EXPECT_FALSE(LE_WhiteList_Contains(kA));
    EXPECT_EQ(transport.packets.size(), sent);
}

TEST_F(LeWhiteList, AChangeRestartsAScanThatFiltersOnTheList) {
    // The callbacks are captureless lambdas, which can reach a static local but not an ordinary
    // one. It is zeroed by hand since its initial value is set only once per process.
    static int startedCount;
    startedCount = 0;
    const LE_SCAN_STATUS_CB started = [](OI_STATUS, void*) { ++startedCount; };
    const LE_SCAN_STATUS_CB stopped = [](OI_STATUS, void*) {};
    const LE_SCAN_REPORT_CB report = [](const LE_SCAN_REPORT*, void*) {};
    ASSERT_EQ(LE_Scan_Start(0, 16, 16, 1, 0, started, report, stopped, nullptr), OI_OK);
    // Starting takes two commands, the parameters (0x200B) and then the enable (0x200C); both must
    // complete before the start is checked.
    commandComplete(0x200B, 0);
    commandComplete(0x200C, 0);
    ASSERT_EQ(startedCount, 1);
    listed({kA});
    EXPECT_EQ(lastCommand(0x200C), (Bytes{0x00, 0x00})) << "stopped to be started again";
    // Three completions walk through the restart: disable, parameters, enable. That explains the
    // second 0x200B and the second started callback.
    commandComplete(0x200C, 0);
    commandComplete(0x200B, 0);
    commandComplete(0x200C, 0);
    EXPECT_EQ(startedCount, 2);
    EXPECT_EQ(countCommands(0x200B), 2u);
}

// ---- Test modes --------------------------------------------------------------------------

class LeTestMode : public LeFixture {
  public:
    static std::vector<std::string> ends;
    void SetUp() override {
        LeFixture::SetUp();
        ends.clear();
    }
    static void onEnd(OI_STATUS s, OI_UINT16 packets) {
        ends.push_back(std::to_string(s) + " " + std::to_string(packets));
    }
};

std::vector<std::string> LeTestMode::ends;

TEST_F(LeTestMode, ParametersAreCheckedAtTheirBounds) {
    struct Case {
        const char* name;
        bool transmitter;
        OI_UINT8 frequency, length, payload;
        OI_STATUS status;
    };
    const Case cases[] = {
        {"receiver at 39", false, 39, 0, 0, OI_OK},
        {"receiver at 40", false, 40, 0, 0, OI_STATUS_INVALID_PARAMETERS},
        {"transmitter at the upper bounds", true, 39, 37, 7, OI_OK},
        {"transmitter at 40", true, 40, 37, 7, OI_STATUS_INVALID_PARAMETERS},
        {"transmitter with 38 bytes", true, 0, 38, 0, OI_STATUS_INVALID_PARAMETERS},
        {"transmitter with payload type 8", true, 0, 0, 8, OI_STATUS_INVALID_PARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for every case, because the fixture's command log keeps growing through the
        // loop.
        const size_t before = countCommands(c.transmitter ? 0x201E : 0x201D);
        const OI_STATUS s = c.transmitter ? LE_Test_StartTransmitter(c.frequency, c.length, c.payload)
                                          : LE_Test_StartReceiver(c.frequency);
        EXPECT_EQ(s, c.status);
        EXPECT_EQ(countCommands(c.transmitter ? 0x201E : 0x201D), before + (s == OI_OK ? 1 : 0));
        if (s != OI_OK) continue;
        commandComplete(c.transmitter ? 0x201E : 0x201D, 0);
        // An accepted test is completed and ended before the next case; otherwise that case would
        // be refused as busy and its parameters would go unchecked.
        ASSERT_EQ(LE_Test_End(onEnd), OI_OK);
        commandComplete(0x201F, 0, {0, 0});
    }
    // The refused transmitter cases came later but sent nothing, so the last command is still the
    // accepted one.
    EXPECT_EQ(lastCommand(0x201E), (Bytes{39, 37, 7}));
    EXPECT_TRUE(logged("Invalid payload type 8"));
}

TEST_F(LeTestMode, OneCommandAtATimeAndTheEndReportsThePacketCount) {
    EXPECT_EQ(LE_Test_End(onEnd), OI_FAIL) << "no test started";
    EXPECT_TRUE(logged("No test started"));
    ASSERT_EQ(LE_Test_StartReceiver(5), OI_OK);
    EXPECT_EQ(LE_Test_StartTransmitter(5, 10, 0), OI_BUSY_FAIL) << "a command outstanding";
    EXPECT_EQ(LE_Test_End(onEnd), OI_FAIL) << "not running before its completion";
    commandComplete(0x201D, 0);
    EXPECT_EQ(LE_Test_StartReceiver(6), OI_BUSY_FAIL) << "a receiver test runs";
    // A refused end keeps the test, and the callback hears the error.
    ASSERT_EQ(LE_Test_End(onEnd), OI_OK);
    commandComplete(0x201F, 0x0C, {0, 0});
    // Controller error 0x0C is 12 and reaches the callback as status 712, that is 700 + 12.
    EXPECT_EQ(ends, (std::vector<std::string>{"712 0"}));
    ASSERT_EQ(LE_Test_End(onEnd), OI_OK);
    commandComplete(0x201F, 0, {0x2A, 0x01});
    // The packet count is little-endian: 0x2A + (0x01 << 8) = 42 + 256 = 298.
    EXPECT_EQ(ends, (std::vector<std::string>{"712 0", "0 298"}));
    EXPECT_EQ(LE_Test_End(onEnd), OI_FAIL) << "the end cleared the test";
    // A refused start leaves nothing running.
    ASSERT_EQ(LE_Test_StartTransmitter(1, 2, 3), OI_OK);
    commandComplete(0x201E, 0x12);
    EXPECT_TRUE(logged("Could not start TX test"));
    EXPECT_EQ(LE_Test_End(onEnd), OI_FAIL);
}

}  // namespace
}  // namespace letest
