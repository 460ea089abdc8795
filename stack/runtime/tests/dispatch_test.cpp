/*
 * Drives the dispatch table with a hand-set clock and checks which registered functions run, in
 * what order, and what wake-up delay the dispatcher asks for. Callbacks append to global lists
 * that the fixture empties before each test, so a test registers functions, moves the clock, calls
 * OI_Dispatch_Run and compares its return value and the lists. Timeouts are given in ticks of 100
 * ms, while wake-ups are reported in milliseconds. Several tests depend on which index an entry
 * gets: a new one goes into the lowest free place, and a run walks the table upwards.
 */
#include <string.h>

#include <string>
#include <vector>

#include "stack/runtime/dispatch.h"
#include "testing/stack/runtime_fixture.h"

using runtime_test::LogCapture;
using runtime_test::ManualClock;
using runtime_test::RuntimeTest;

namespace {
std::vector<OI_UINT32> g_wakes;
std::vector<std::string> g_ran;
// Called by the dispatcher with the delay until it next needs to run; 0 means at once.
void recordWake(OI_UINT32 ms) { g_wakes.push_back(ms); }
void fnA(OI_DISPATCH_ARG*) { g_ran.push_back("A"); }
void fnB(OI_DISPATCH_ARG*) { g_ran.push_back("B"); }
void fnC(OI_DISPATCH_ARG*) { g_ran.push_back("C"); }
}  // namespace

class DispatchTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        // A whole number of ticks (10000), so that delays in the tests come out as exact multiples
        // of 100 ms with no rounding.
        clock.setMs(1000000);
        g_wakes.clear();
        g_ran.clear();
        OI_Dispatch_Init(nullptr, recordWake);
    }
    void TearDown() override {
        // Undoes OI_Dispatch_Init before the base fixture is torn down, and leaves the next SetUp
        // free to initialise again.
        OI_Dispatch_Terminate();
        RuntimeTest::TearDown();
    }
    ManualClock clock;
};

// Deadlines are 3000, 1000 and 2000 ms away for A, B and C. The wake callback hears of A, then of
// B because it is earlier, but not of C, since a wake-up before it is already arranged.
TEST_F(DispatchTest, DueFunctionsRunInTableOrderAndOnlyWhenDue) {
    OI_CALLBACK_HANDLE a, b, c;
    ASSERT_EQ(OI_Dispatch_RegisterTimedFunc(fnA, nullptr, 30, &a), OI_OK);
    ASSERT_EQ(OI_Dispatch_RegisterTimedFunc(fnB, nullptr, 10, &b), OI_OK);
    ASSERT_EQ(OI_Dispatch_RegisterTimedFunc(fnC, nullptr, 20, &c), OI_OK);
    // Told of each earlier deadline, not of a later one.
    EXPECT_EQ(g_wakes, (std::vector<OI_UINT32>{3000, 1000}));

    clock.advanceMs(900);
    EXPECT_EQ(OI_Dispatch_Run(), 0);
    EXPECT_EQ(g_wakes.back(), 100u);  // 1 tick to go
    // 2000 ms have now passed, so B and C are both due and run in one pass, in index order. A has
    // 10 ticks left, which is the 1000 ms reported. An entry is released once its function has
    // run, so B's handle is no longer valid.
    clock.advanceMs(1100);
    EXPECT_EQ(OI_Dispatch_Run(), 2);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(g_wakes.back(), 1000u);
    EXPECT_FALSE(OI_Dispatch_IsValidHandle(b));
    EXPECT_TRUE(OI_Dispatch_IsValidHandle(a));
    clock.advanceMs(1000);
    EXPECT_EQ(OI_Dispatch_Run(), 1);
    EXPECT_EQ(g_ran.back(), "A");
    EXPECT_EQ(OI_Dispatch_Run(), 0);
}

// The current time is rounded up: 10050 ms counts as tick 101, and a timeout of 1 makes the
// deadline tick 102. 10100 ms is still tick 101, so nothing runs; 10101 ms rounds up to 102. The
// real wait here is 51 ms, not a full 100.
TEST_F(DispatchTest, MillisecondsRoundUpToTheNextTick) {
    clock.setMs(10050);  // tick 101
    EXPECT_EQ(OI_Dispatch_NowTicks(), 101);
    ASSERT_EQ(OI_Dispatch_RegisterTimedFunc(fnA, nullptr, 1, nullptr), OI_OK);
    clock.setMs(10100);
    EXPECT_EQ(OI_Dispatch_Run(), 0);
    clock.setMs(10101);
    EXPECT_EQ(OI_Dispatch_Run(), 1);
}

TEST_F(DispatchTest, ReRegistrationMakesOldHandlesStale) {
    OI_CALLBACK_HANDLE first, second;
    ASSERT_EQ(OI_Dispatch_RegisterTimedFunc(fnA, nullptr, 5, &first), OI_OK);
    ASSERT_EQ(OI_Dispatch_CancelFunc(first), OI_OK);
    ASSERT_EQ(OI_Dispatch_RegisterTimedFunc(fnB, nullptr, 5, &second), OI_OK);
    // The upper 16 bits of a handle are the table index and the lower 16 a serial number. The
    // freed entry is used again, so the serial is what tells the old handle from the new one.
    EXPECT_EQ(first >> 16, second >> 16);  // the same entry
    EXPECT_NE(first, second);
    EXPECT_FALSE(OI_Dispatch_IsValidHandle(first));
    EXPECT_EQ(OI_Dispatch_CancelFunc(first), OI_DISPATCH_INVALID_CB_HANDLE);
    EXPECT_EQ(OI_Dispatch_SetFuncTimeout(first, 1), OI_DISPATCH_INVALID_CB_HANDLE);
    EXPECT_EQ(OI_Dispatch_CallFunc(first), OI_DISPATCH_INVALID_CB_HANDLE);
    EXPECT_TRUE(OI_Dispatch_IsValidHandle(second));
    EXPECT_FALSE(OI_Dispatch_IsValidHandle(0xFFFF0001u));  // index past the table

    // Runs the function without waiting for its 5 ticks and uses up the entry, which is why the
    // cancel below finds no valid handle.
    EXPECT_EQ(OI_Dispatch_CallFunc(second), OI_OK);  // at once, on this thread
    EXPECT_EQ(g_ran, (std::vector<std::string>{"B"}));
    EXPECT_EQ(OI_Dispatch_CancelFunc(second), OI_DISPATCH_INVALID_CB_HANDLE);
}

// 65535 registrations use the serials 1 to 0xFFFF. The next would be 0 and is passed over, so
// entry 0 gets serial 1 again and a handle of 0 is not issued for it.
TEST_F(DispatchTest, SerialWrapsPastZero) {
    OI_CALLBACK_HANDLE h = 0;
    for (int i = 0; i < 65535; ++i) {
        ASSERT_EQ(OI_Dispatch_RegisterFunc(fnA, nullptr, &h), OI_OK);
        ASSERT_EQ(OI_Dispatch_CancelFunc(h), OI_OK);
    }
    EXPECT_EQ(h & 0xFFFF, 0xFFFFu);
    ASSERT_EQ(OI_Dispatch_RegisterFunc(fnA, nullptr, &h), OI_OK);
    EXPECT_EQ(h, 1u);  // entry 0, serial 1
}

// Ticks are compared in 16 bits, where a deadline 0x8000 or more ahead looks the same as one in
// the past. 0x7FFF is therefore the longest timeout accepted.
TEST_F(DispatchTest, TimeoutsOfHalfTheTickRangeAreRejected) {
    OI_CALLBACK_HANDLE h;
    EXPECT_EQ(OI_Dispatch_RegisterTimedFunc(fnA, nullptr, 0x8000, &h), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_Dispatch_RegisterFunc(nullptr, nullptr, &h), OI_STATUS_INVALID_PARAMETERS);
    ASSERT_EQ(OI_Dispatch_RegisterTimedFunc(fnA, nullptr, 0x7FFF, &h), OI_OK);
    // The refused change leaves the entry usable: the next call shortens its wait from 32767 ticks
    // to 2, and it runs 200 ms later.
    EXPECT_EQ(OI_Dispatch_SetFuncTimeout(h, 0xFFFF), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_Dispatch_SetFuncTimeout(h, 2), OI_OK);
    clock.advanceMs(200);
    EXPECT_EQ(OI_Dispatch_Run(), 1);
}

TEST_F(DispatchTest, FullTableOverflows) {
    LogCapture log;
    for (int i = 0; i < 96; ++i) ASSERT_EQ(OI_Dispatch_RegisterTimedFunc(fnA, nullptr, 50, nullptr), OI_OK) << i;
    OI_CALLBACK_HANDLE h = 0x12345678;
    EXPECT_EQ(OI_Dispatch_RegisterTimedFunc(fnA, nullptr, 7, &h), OI_DISPATCH_TABLE_OVERFLOW);
    // On failure the handle variable keeps its old value, so the status has to be checked before
    // the handle is used.
    EXPECT_EQ(h, 0x12345678u);
    bool found = false;
    for (auto& r : log.records()) {
        // rfind with position 0 tests for a prefix. The comparison stops after "0x " so that it
        // does not depend on what is logged after that point.
        if (r.text.rfind("Dispatch table of size 96 overflow: timeout 7, cbFunc0x ", 0) == 0) {
            found = true;
            EXPECT_EQ(r.status, OI_DISPATCH_TABLE_OVERFLOW);
            EXPECT_EQ(r.category, "Stack.DISPATCH");
        }
    }
    EXPECT_TRUE(found);
}

namespace {
std::vector<std::string> g_args;
void takeArg(OI_DISPATCH_ARG* arg) {
    // The data has no terminating zero, so the string is built from the size. An entry registered
    // without an argument passes null.
    g_args.push_back(arg ? std::string(static_cast<char*>(arg->data), static_cast<size_t>(arg->size)) : "<none>");
}
}  // namespace

// Up to 8 bytes are kept without an allocation; the ninth byte costs one allocation for the copy.
// The originals are overwritten before the run, and the functions still see the old text. The copy
// is freed when the function has run or the entry is cancelled.
TEST_F(DispatchTest, ArgumentsAreCopied) {
    g_args.clear();
    char eight[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    char nine[9] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
    OI_DISPATCH_ARG a8 = {8, eight}, a9 = {9, nine};
    size_t base = liveAllocations();
    ASSERT_EQ(OI_Dispatch_RegisterFunc(takeArg, &a8, nullptr), OI_OK);
    EXPECT_EQ(liveAllocations(), base);
    ASSERT_EQ(OI_Dispatch_RegisterFunc(takeArg, &a9, nullptr), OI_OK);
    EXPECT_EQ(liveAllocations(), base + 1);
    ASSERT_EQ(OI_Dispatch_RegisterFunc(takeArg, nullptr, nullptr), OI_OK);
    memset(eight, 'x', 8);
    memset(nine, 'x', 9);
    EXPECT_EQ(OI_Dispatch_Run(), 3);
    EXPECT_EQ(g_args, (std::vector<std::string>{"12345678", "abcdefghi", "<none>"}));
    EXPECT_EQ(liveAllocations(), base);

    OI_CALLBACK_HANDLE h;
    ASSERT_EQ(OI_Dispatch_RegisterFunc(takeArg, &a9, &h), OI_OK);
    EXPECT_EQ(OI_Dispatch_CancelFunc(h), OI_OK);  // the copy goes with the entry
    EXPECT_EQ(liveAllocations(), base);

    // Makes the next allocation fail. The 9-byte argument needs one, so registration fails after
    // it has been given an entry, and that entry must be released or the run below would find it.
    // -1 switches the failures off again.
    OI_MEMMGR_FailAfter(0);
    EXPECT_EQ(OI_Dispatch_RegisterFunc(takeArg, &a9, &h), OI_STATUS_OUT_OF_MEMORY);
    OI_MEMMGR_FailAfter(-1);
    EXPECT_EQ(OI_Dispatch_Run(), 0);  // the entry was freed again
}

namespace {
OI_CALLBACK_HANDLE g_victim;
// Registers more work while a run is walking the table. Whether fnB runs in the same pass depends
// on whether its index lies ahead of the walk or behind it.
void registersMore(OI_DISPATCH_ARG*) {
    g_ran.push_back("parent");
    OI_Dispatch_RegisterFunc(fnB, nullptr, nullptr);
}
void cancelsVictim(OI_DISPATCH_ARG*) {
    g_ran.push_back("canceller");
    EXPECT_EQ(OI_Dispatch_CancelFunc(g_victim), OI_OK);
}
OI_CALLBACK_HANDLE g_self;
void triesItself(OI_DISPATCH_ARG*) {
    g_ran.push_back("self");
    // A running function's own handle is no longer valid.
    EXPECT_FALSE(OI_Dispatch_IsValidHandle(g_self));
    EXPECT_EQ(OI_Dispatch_CancelFunc(g_self), OI_DISPATCH_INVALID_CB_HANDLE);
    EXPECT_EQ(OI_Dispatch_SetFuncTimeout(g_self, 5), OI_DISPATCH_INVALID_CB_HANDLE);
}
}  // namespace

TEST_F(DispatchTest, WorkRegisteredDuringARunAtAHigherIndexRunsInTheSamePass) {
    ASSERT_EQ(OI_Dispatch_RegisterFunc(registersMore, nullptr, nullptr), OI_OK);  // index 0
    // fnB goes to index 1, because entry 0 is not handed out again while its function is running.
    // The walk has yet to reach index 1, so both run and the count is 2.
    EXPECT_EQ(OI_Dispatch_Run(), 2);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"parent", "B"}));
}

TEST_F(DispatchTest, WorkRegisteredAtALowerIndexRunsNextAndWakesAtOnce) {
    OI_CALLBACK_HANDLE hold;
    ASSERT_EQ(OI_Dispatch_RegisterTimedFunc(fnA, nullptr, 50, &hold), OI_OK);     // index 0 (freed below)
    ASSERT_EQ(OI_Dispatch_RegisterFunc(registersMore, nullptr, nullptr), OI_OK);  // index 1
    // Opens index 0 below the parent at index 1. fnB lands there after the walk has passed it, so
    // it has to wait for another run, and the dispatcher asks for that run with a delay of 0.
    ASSERT_EQ(OI_Dispatch_CancelFunc(hold), OI_OK);
    g_wakes.clear();
    EXPECT_EQ(OI_Dispatch_Run(), 1);  // fnB went into the free index 0
    EXPECT_EQ(g_ran, (std::vector<std::string>{"parent"}));
    ASSERT_FALSE(g_wakes.empty());
    EXPECT_EQ(g_wakes.back(), 0u);
    EXPECT_EQ(OI_Dispatch_Run(), 1);
    EXPECT_EQ(g_ran.back(), "B");
}

// The order of registration matters: the canceller at index 0 runs before its victim at index 1,
// which is then skipped and not counted. The third function finds its own handle already invalid
// while it runs.
TEST_F(DispatchTest, FunctionsCanCancelOthersButNotThemselves) {
    ASSERT_EQ(OI_Dispatch_RegisterFunc(cancelsVictim, nullptr, nullptr), OI_OK);
    ASSERT_EQ(OI_Dispatch_RegisterFunc(fnA, nullptr, &g_victim), OI_OK);
    ASSERT_EQ(OI_Dispatch_RegisterFunc(triesItself, nullptr, &g_self), OI_OK);
    EXPECT_EQ(OI_Dispatch_Run(), 2);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"canceller", "self"}));
}

TEST_F(DispatchTest, RunPendingDrainsZeroTimeoutWork) {
    OI_Dispatch_RunPending();  // nothing pending: nothing happens
    // Stays at index 0 with 10 ticks to go for the rest of the test. Its absence from the results
    // shows that draining does not run work that is not yet due, nor wait for it.
    ASSERT_EQ(OI_Dispatch_RegisterTimedFunc(fnC, nullptr, 10, nullptr), OI_OK);
    OI_Dispatch_RunPending();
    EXPECT_TRUE(g_ran.empty());
    OI_CALLBACK_HANDLE hold;
    ASSERT_EQ(OI_Dispatch_RegisterTimedFunc(fnA, nullptr, 50, &hold), OI_OK);
    ASSERT_EQ(OI_Dispatch_RegisterFunc(registersMore, nullptr, nullptr), OI_OK);
    ASSERT_EQ(OI_Dispatch_CancelFunc(hold), OI_OK);
    OI_Dispatch_RunPending();  // two runs: the second picks up what the first registered below it
    EXPECT_EQ(g_ran, (std::vector<std::string>{"parent", "B"}));
}

TEST_F(DispatchTest, SecondInitChangesNothing) {
    LogCapture log;
    ASSERT_EQ(OI_Dispatch_RegisterTimedFunc(fnA, nullptr, 1, nullptr), OI_OK);
    setInternalBuild(true);
    OI_Dispatch_Init(nullptr, recordWake);
    EXPECT_TRUE(log.contains("OI_Dispatch_Init: OI_STATUS_ALREADY_INITIALIZED"));
    clock.advanceMs(100);
    // The function registered before the second init still runs, so the table was not cleared.
    EXPECT_EQ(OI_Dispatch_Run(), 1);
}

TEST_F(DispatchTest, DeprecatedConfigurationIsInstalled) {
    // SetUp has already initialised the dispatcher, and a second init would be ignored, so the
    // configuration would not take effect without this.
    OI_Dispatch_Terminate();
    LogCapture log;
    // A table of two entries, so the third registration overflows where the usual 96 would have
    // had room. Being static, the structure outlives the test body and is still there when
    // TearDown terminates the dispatcher.
    static const OI_CONFIG_DISPATCH two = {2};
    OI_Dispatch_Init(&two, recordWake);
    EXPECT_TRUE(log.contains("OI_Dispatch_Init: configuration parameter is deprecated"));
    EXPECT_EQ(OI_Dispatch_RegisterFunc(fnA, nullptr, nullptr), OI_OK);
    EXPECT_EQ(OI_Dispatch_RegisterFunc(fnA, nullptr, nullptr), OI_OK);
    EXPECT_EQ(OI_Dispatch_RegisterFunc(fnA, nullptr, nullptr), OI_DISPATCH_TABLE_OVERFLOW);
}
