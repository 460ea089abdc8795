// Multi-instance advertising between two complete stacks: our stack's advertising manager runs
// two instances on the vendor instance commands of the maker's family (through this layer's
// wrappers, as the daemon installs them), and the peer stack's scan finds each on its own
// address with its own data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "Server/platform/vsc/vsc.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_multiadv.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"
#include "testing/vcontroller/Controller.h"

namespace {

using l2captest::hex;

// Filled by the callbacks and read by the tests in order of arrival. A run of the test leaves
// three entries: one for initialisation, one for the start of advertising and one for its stop.
std::vector<std::string> heard;
void onInit(OI_STATUS s, const OI_UINT8*, OI_UINT8 count) {
    heard.push_back("init " + std::to_string(s) + " " + std::to_string(count));
}
void onAdvertising(OI_STATUS s, void*) {
    heard.push_back("adv " + std::to_string(s));
}

class MultiAdvAir : public l2captest::TwoStackFixture {
  public:
    // Set in the constructor because gtest runs SetUp after it, so the flag is in place before the
    // base fixture builds the stacks.
    MultiAdvAir() { withLe = true; }
    void SetUp() override {
        TwoStackFixture::SetUp();
        heard.clear();
        controller->setFamilyB(true);
        OI_StackLock();
        BT_VSC_Reset();
        OI_STATUS s = BT_VSC_Init(2000, nullptr);
        BT_VSC_InstallMultiAdvertising(TRUE);
        OI_StackUnlock();
        // Asserted after the unlock: a failing ASSERT returns from the function and would
        // otherwise leave the stack lock held.
        ASSERT_EQ(s, OI_OK);
    }
    // Takes the wrappers out and resets the layer while the stack still exists; the base teardown
    // has to come last.
    void TearDown() override {
        OI_StackLock();
        BT_VSC_InstallMultiAdvertising(FALSE);
        BT_VSC_Reset();
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }
    // Hands the status out so that the caller's ASSERT runs with the lock released.
    OI_STATUS locked(const std::function<OI_STATUS()>& f) {
        OI_StackLock();
        OI_STATUS s = f();
        OI_StackUnlock();
        return s;
    }
    // Searches the whole history, so a line that arrived earlier satisfies it at once. A second
    // occurrence of the same line has to be awaited by count instead.
    bool heardLine(const std::string& line) {
        return waitOursUntil([&] { return std::find(heard.begin(), heard.end(), line) != heard.end(); }, 10000);
    }
    // Address type byte, a colon, then the six address bytes: the form in which the peer's reports
    // name an address, so it can serve as map key.
    static std::string text(const OI_UINT8* a7) { return hex(a7, 1) + ":" + hex(a7 + 1, 6); }
    // Reports of the peer's scan by address ("EVENTTYPE DATA"), until `want` addresses are in.
    std::map<std::string, std::string> reports(size_t want) {
        // An instance is reported repeatedly, and emplace keeps the first report of an address.
        // The limit of 50 lines ends the loop if one instance is never seen; a timeout ends it
        // sooner.
        std::map<std::string, std::string> by;
        for (int i = 0; i < 50 && by.size() < want; ++i) {
            std::string line = waitPeer("lereport ", 10000);
            if (line.empty()) break;
            std::istringstream in(line);
            std::string verb, type, address, data;
            in >> verb >> type >> address >> data;
            by.emplace(address, type + " " + data);
        }
        return by;
    }
};

TEST_F(MultiAdvAir, TwoInstancesAdvertiseAtOnceOnTheirOwnAddresses) {
    ASSERT_EQ(locked([] { return LE_GAP_Init(LE_ADDR_NON_RESOLVABLE, 0, 1, onInit); }), OI_OK);
    ASSERT_TRUE(heardLine("init 0 2"));
    OI_UINT8 first[7], second[7];
    OI_StackLock();
    LE_GAP_GetLocalAddress(first);
    std::memcpy(second, LE_GetAdvInstanceAddress(), sizeof second);
    OI_StackUnlock();
    // Without distinct addresses the two instances would share one key in the report map.
    ASSERT_NE(text(first), text(second));

    LE_ADV_INSTANCE_PARAMS two[2] = {};
    // One advertising structure: length 2, type 0x09 (complete local name), one letter. The stack
    // puts a flags structure in front, so instance A is expected as "0 02011a020941".
    const OI_UINT8 nameA[] = {0x02, 0x09, 'A'}, nameB[] = {0x02, 0x09, 'B'};
    two[0].interval = two[1].interval = 0x20;
    std::memcpy(two[0].advData, nameA, sizeof nameA);
    two[0].advDataLength = sizeof nameA;
    std::memcpy(two[1].advData, nameB, sizeof nameB);
    two[1].advDataLength = sizeof nameB;
    ASSERT_EQ(locked([&] { return LE_GAP_StartAdvertising(two, 2, nullptr, onAdvertising, nullptr); }), OI_OK);
    ASSERT_TRUE(heardLine("adv 0"));
    ASSERT_EQ(peer("lescan passive"), (std::vector<std::string>{"status 0"}));

    std::map<std::string, std::string> by = reports(2);
    // The first instance connectable and general discoverable; the second non-connectable.
    EXPECT_EQ(by[text(first)], "0 02011a" + hex(nameA, sizeof nameA));
    EXPECT_EQ(by[text(second)], "3 02011b" + hex(nameB, sizeof nameB));

    ASSERT_EQ(locked([] { return LE_GAP_StopAdvertising(); }), OI_OK);
    // The start already left an "adv 0", so heardLine would return before the stop had completed;
    // the third entry is the stop's own.
    ASSERT_TRUE(waitOursUntil([] { return heard.size() == 3; }, 10000));
    EXPECT_EQ(heard.back(), "adv 0");
    OI_StackLock();
    EXPECT_TRUE(LE_IsAdvertisingIdle());
    EXPECT_EQ(LE_GetAdvInstanceState(1), LE_ADV_STATE_IDLE);
    OI_StackUnlock();
}

}  // namespace
