/*
 * Covers the log category handles, the state dump and the two ways the process ends itself. Dump
 * functions are registered in global slots, which statedumpAll runs in slot order before it writes
 * the preferences. The tests that end the process run their block in a child, where slots and the
 * build kind can be set without touching the parent. Tests that dump in this process must clear
 * the slots they filled.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/prefs/Preferences.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/stackwrapper.h"

namespace {

using tethrad_test::LogCapture;

TEST(LogCategories, TwentyThreeHandlesInTheirSubsystems) {
    EXPECT_EQ(static_cast<int>(LogCategory::Count), 23);
    EXPECT_STREQ(logCategoryName(LogCategory::Core), "Server.Core");
    EXPECT_STREQ(logCategoryName(LogCategory::Braille), "Server.Braille");
    EXPECT_EQ(logHandle(LogCategory::Tavel)->subsystem(), "com.zelko.bluetooth");
    EXPECT_EQ(logHandle(LogCategory::Tavel)->category(), "Server.Tavel");
    EXPECT_EQ(logHandle(LogCategory::Privacy)->subsystem(), "bluetooth");
    EXPECT_EQ(logHandle(LogCategory::Privacy)->category(), "bluetooth");
    // Created once: the same handle as a fresh request for the pair.
    EXPECT_EQ(logHandle(LogCategory::LEGATT), platform::log::create("com.zelko.bluetooth", "Server.LE.GATT"));
}

TEST(Statedump, ManagersInOrderThenPreferencesOnOneLineEach) {
    zelko::testing::ScratchRoot root;
    LogCapture log(root);
    std::vector<int> order;
    // The functions are registered as 3, 1, 2 and expected to run as 1, 2, 3, so the order has to
    // come from the slots and not from the registration.
    setStatedumpFunction(StatedumpSlot::LeDeviceManager, [&] { order.push_back(3); });
    setStatedumpFunction(StatedumpSlot::LocalDevice, [&] { order.push_back(1); });
    setStatedumpFunction(StatedumpSlot::SessionManager, [&] { order.push_back(2); });
    platform::prefs::Domain kavrix("com.zelko.Kavrix", platform::prefs::User::Current,
                                   platform::prefs::Host::Current);
    ASSERT_TRUE(platform::prefs::setValue(
        "Multi", platform::Value::array({platform::Value("a"), platform::Value("b")}), kavrix));
    statedumpAll(BD_DEBUG_DUMP);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    std::string text = log.text();
    EXPECT_NE(text.find("statedump: ------------------ com.zelko.Kavrix -------------------"),
              std::string::npos);
    EXPECT_NE(text.find("statedump: ------------------ com.zelko.Harbolt.debug -------------------"),
              std::string::npos);
    // The array's description spans lines; in the dump it is one record.
    size_t at = text.find("Multi -> ");
    ASSERT_NE(at, std::string::npos);
    // The text is cut at the first newline after the key. Had the array's description kept its
    // line breaks, the cut would end before the second element and "b" would not be found.
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find("b"), std::string::npos) << text;
    // The functions hold a reference to the local vector order. They are taken out before it goes
    // out of scope, since a later dump in this process would otherwise write through a dead
    // reference.
    for (int s = 0; s < static_cast<int>(StatedumpSlot::Count); ++s)
        setStatedumpFunction(StatedumpSlot(s), nullptr);
}

TEST(Statedump, NeverWaitsOnAStackLockTheCallerHolds) {
    zelko::testing::ScratchRoot root;
    LogCapture log(root);
    // The wrapper is marked as running and its token initialised before the lock is first taken.
    // The end of the test undoes this in reverse.
    OI_StackWrapper_SetRunning(TRUE);
    ASSERT_EQ(OI_StackWrapperToken_Init(), OI_OK);
    OI_StackLock();
    statedumpAll(BD_DEBUG_DUMP);  // would hang if it waited for the lock
    OI_StackUnlock();
    EXPECT_TRUE(log.contains("statedump: host stack busy; its state is left out of this dump"));
    // With the lock free again the dump must not report a busy stack, so the count stays at the
    // one line from the first dump.
    statedumpAll(BD_DEBUG_DUMP);
    EXPECT_EQ(log.count("host stack busy"), 1u);
    // The watchdog is cancelled with the stack lock held, and the locks are destroyed only after
    // that lock has been released.
    OI_StackLock();
    OI_StackWrapper_CancelWatchdog();
    OI_StackUnlock();
    OI_StackWrapper_DestroyLocks();
    OI_StackWrapper_SetRunning(FALSE);
}

// These two answer the build kind query: FALSE makes the process behave as a customer build, TRUE
// as an internal one.
OI_BOOL customerBuild() {
    return FALSE;
}
OI_BOOL internalBuild() {
    return TRUE;
}

TEST(FatalDeathTest, RestartOnACustomerBuildExitsZeroWithoutADump) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zelko::testing::ScratchRoot root;
    // The block runs in a child process, so neither the query nor the slot set in it reaches later
    // tests. The child must exit with code 0, and its error output must contain the given text.
    EXPECT_EXIT(
        {
            OI_SetBuildKindQuery(customerBuild);
            setStatedumpFunction(StatedumpSlot::LocalDevice, [] { std::fprintf(stderr, "DUMPED\n"); });
            restartWithReason(BT_VSC_STALL_ERROR);
        },
        ::testing::ExitedWithCode(0), "Restarting with reason - ");
}

TEST(FatalDeathTest, RestartOnAnInternalBuildDumpsFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zelko::testing::ScratchRoot root;
    // The child must end with a failure, and the pattern is searched in its error output. "DUMPED"
    // can get there only through the registered function.
    EXPECT_DEATH(
        {
            OI_SetBuildKindQuery(internalBuild);
            setStatedumpFunction(StatedumpSlot::LocalDevice, [] { std::fprintf(stderr, "DUMPED\n"); });
            restartWithReason(BT_VSC_STALL_ERROR);
        },
        "DUMPED");
}

TEST(FatalDeathTest, AbortWithDumpOnlyWhenAsked) {
    // Other tests of this program leave threads behind, so the child is a new process that runs
    // this body again: it takes the marker's path from the environment the first run set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zelko::testing::ScratchRoot root;
    const char* inherited = std::getenv("ZELKO_FATAL_TEST_MARKER");
    std::string marker = inherited ? inherited : root("/dumped");
    setenv("ZELKO_FATAL_TEST_MARKER", marker.c_str(), 1);
    // The pattern given to both death checks is empty and accepts any output. Only the marker
    // file, created by the dump function in the child, tells the parent whether a dump ran.
    auto markDump = [marker] { std::fclose(std::fopen(marker.c_str(), "w")); };
    EXPECT_DEATH(
        {
            setStatedumpFunction(StatedumpSlot::LocalDevice, markDump);
            abortWithStatedump(false);
        },
        "");
    // The call without a dump has to come first: the marker made by the second child stays on disk
    // and would spoil this check.
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    EXPECT_DEATH(
        {
            setStatedumpFunction(StatedumpSlot::LocalDevice, markDump);
            abortWithStatedump(true);
        },
        "");
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
    // Without this a repeated run in the same process would take over the old path instead of
    // making one under its new root.
    unsetenv("ZELKO_FATAL_TEST_MARKER");
}

}  // namespace
