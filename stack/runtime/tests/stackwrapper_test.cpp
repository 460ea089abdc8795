#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "stack/runtime/dispatch.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/runtime_fixture.h"
#include "testing/stack/stack_lock.h"

using runtime_test::LogCapture;
using runtime_test::ManualClock;
using runtime_test::RuntimeTest;

namespace {

// A watchdog timer the test fires by hand.
struct ManualTimer {
    void (*handler)(void*) = nullptr;
    void (*finalizer)(void*) = nullptr;
    void* argument = nullptr;
    bool armed = false;
    int arms = 0, suspends = 0, cancels = 0;
    OI_UINT32 first = 0, interval = 0, leeway = 0;
    void fire() { handler(argument); }
};
ManualTimer g_timer;

const OI_WATCHDOG_TIMER_OPS kManualTimer = {
    [](void*, void (*handler)(void*), void (*finalizer)(void*), void* argument) -> void* {
        g_timer = ManualTimer{};
        g_timer.handler = handler;
        g_timer.finalizer = finalizer;
        g_timer.argument = argument;
        return &g_timer;
    },
    [](void*, void*, OI_UINT32 first, OI_UINT32 interval, OI_UINT32 leeway) {
        g_timer.armed = true;
        ++g_timer.arms;
        g_timer.first = first, g_timer.interval = interval, g_timer.leeway = leeway;
    },
    [](void*, void*) {
        g_timer.armed = false;
        ++g_timer.suspends;
    },
    [](void*, void*) {
        g_timer.armed = false;
        ++g_timer.cancels;
        g_timer.finalizer(g_timer.argument);
    },
    nullptr};

std::vector<std::pair<OI_TERMINATE_KIND, int>> g_terminations;
void recordTermination(OI_TERMINATE_KIND kind, int status) { g_terminations.push_back({kind, status}); }
std::vector<std::pair<std::string, OI_UINT64>> g_stackshots;
void recordStackshot(const char* reason, OI_UINT64 code) { g_stackshots.push_back({reason, code}); }
int g_traceCloses = 0;
void traceClose() { ++g_traceCloses; }

template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

}  // namespace

class StackLockTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        g_terminations.clear();
        g_stackshots.clear();
        g_traceCloses = 0;
        OI_Fatal_SetTerminator(recordTermination);
        OI_StackWrapper_SetStackshotFunction(recordStackshot);
        OI_Seam_SetPacketLogger(nullptr, traceClose);
        OI_StackWrapper_SetWatchdogTimer(&kManualTimer);
        OI_StackWrapper_SetRunning(TRUE);
        ASSERT_EQ(OI_StackWrapperToken_Init(), OI_OK);
    }
    void TearDown() override {
        OI_StackWrapper_StopThread();
        OI_StackLock();
        OI_StackWrapper_CancelWatchdog();
        OI_StackUnlock();
        OI_StackWrapper_DestroyLocks();
        OI_Dispatch_Terminate();
        OI_StackWrapper_SetWatchdogTimer(nullptr);
        OI_StackWrapper_SetStackshotFunction(nullptr);
        OI_Fatal_SetTerminator(nullptr);
        RuntimeTest::TearDown();
    }
};

TEST_F(StackLockTest, WatchdogArmsOnTheFirstEntryAfterAnIdlePeriod) {
    EXPECT_FALSE(g_timer.armed);
    OI_StackLock();
    EXPECT_TRUE(g_timer.armed);
    EXPECT_EQ(g_timer.first, 10000u);
    EXPECT_EQ(g_timer.interval, 10000u);
    EXPECT_EQ(g_timer.leeway, 1000u);
    OI_StackUnlock();
    OI_StackLock();
    OI_StackUnlock();
    EXPECT_EQ(g_timer.arms, 1);  // later entries only count
    EXPECT_EQ(OI_StackWrapper_EntryCount(), 2u);

    g_timer.fire();  // entries since arming: progress
    EXPECT_TRUE(g_timer.armed);
    g_timer.fire();  // a whole period without entries: the watchdog sleeps
    EXPECT_FALSE(g_timer.armed);
    EXPECT_EQ(OI_StackWrapper_EntryCount(), 0u);

    OI_StackLock();
    EXPECT_TRUE(g_timer.armed);
    EXPECT_EQ(g_timer.arms, 2);
    OI_StackUnlock();
    EXPECT_TRUE(g_terminations.empty());
}

TEST_F(StackLockTest, WatchdogAbortsWhenTheLockIsHeldWithoutProgress) {
    LogCapture log;
    OI_StackLock();  // held from here on
    g_timer.fire();  // busy, but the count moved since arming
    g_timer.fire();  // busy, no entry: struck
    OI_StackUnlock();
    {
        stacktest::StackLockScope stackLock;  // an entry clears the strike
        g_timer.fire();
        g_timer.fire();
        EXPECT_TRUE(g_terminations.empty());
        EXPECT_TRUE(g_stackshots.empty());
        g_timer.fire();  // struck and still no entry: the end
        ASSERT_EQ(g_terminations.size(), 1u);
        EXPECT_EQ(g_terminations[0].first, OI_TERMINATE_ABORT);
        ASSERT_EQ(g_stackshots.size(), 1u);
        EXPECT_EQ(g_stackshots[0].first, "BT Stack Stuck");
        EXPECT_EQ(g_stackshots[0].second, 0xbd15deadull);
        EXPECT_TRUE(log.contains(
            "Watchdog_Timer - Stack Mutex try lock failed and watchdog has struck twice -- abort\n"));
        EXPECT_EQ(g_traceCloses, 1);  // the packet log was closed on the way
    }
}

TEST_F(StackLockTest, LockQueries) {
    EXPECT_TRUE(OI_StackLock_IsHeld());
    OI_StackLock();
    EXPECT_TRUE(OI_StackLock_IsHeld());
    OI_StackUnlock();
    OI_BOOL available = FALSE;
    EXPECT_EQ(OI_StackWrapper_IsAvailable(&available), OI_OK);
    EXPECT_TRUE(available);
    EXPECT_TRUE(OI_Stack_IsRunning());
}

namespace {
std::atomic<int> g_txWakes{0};
std::atomic<bool> g_lockFreeAtWake{false};
bool g_txPending = false;
OI_BOOL txPending() { return g_txPending ? TRUE : FALSE; }
void wakeTx() {
    ++g_txWakes;
    g_txPending = false;
    // The transmit thread is woken after the lock is released, so it can take it at once.
    std::thread probe([] {
        OI_StackLock();
        OI_StackUnlock();
    });
    probe.join();
    g_lockFreeAtWake = true;
}
}  // namespace

TEST_F(StackLockTest, UnlockWakesTheTransmitThreadWhenItHasWork) {
    g_txWakes = 0;
    g_txPending = false;
    g_lockFreeAtWake = false;
    OI_Seam_SetTxLoop(txPending, wakeTx);
    OI_StackLock();
    OI_StackUnlock();
    EXPECT_EQ(g_txWakes, 0);
    g_txPending = true;
    OI_StackLock();
    OI_StackUnlock();
    EXPECT_EQ(g_txWakes, 1);
    EXPECT_TRUE(g_lockFreeAtWake);
}

namespace {
std::atomic<int> g_stackRuns{0};
void onStackThread(OI_DISPATCH_ARG*) { ++g_stackRuns; }
}  // namespace

TEST_F(StackLockTest, StackThreadSleepsUntilTheNextDeadline) {
    ManualClock clock;
    clock.setMs(500000);
    g_stackRuns = 0;
    {
        stacktest::StackLockScope stackLock;
        OI_Dispatch_Init(nullptr, OI_StackWrapper_Wake);
        OI_StackWrapper_StartThread();
        ASSERT_EQ(OI_Dispatch_RegisterTimedFunc(onStackThread, nullptr, 100, nullptr), OI_OK);
    }
    ASSERT_TRUE(eventually([&] {
        auto w = clock.waits();
        return !w.empty() && w.back() == 10000u;
    }));

    // A nearer deadline interrupts the sleep and shortens it.
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_Dispatch_RegisterTimedFunc(onStackThread, nullptr, 25, nullptr), OI_OK);
    }
    ASSERT_TRUE(eventually([&] {
        auto w = clock.waits();
        return !w.empty() && w.back() == 2500u;
    }));
    clock.advanceMs(2499);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_stackRuns, 0);
    clock.advanceMs(1);
    ASSERT_TRUE(eventually([] { return g_stackRuns == 1; }));
    // Then it sleeps exactly until the remaining deadline.
    ASSERT_TRUE(eventually([&] {
        auto w = clock.waits();
        return !w.empty() && w.back() == 7500u;
    }));
    clock.advanceMs(7500);
    ASSERT_TRUE(eventually([] { return g_stackRuns == 2; }));
    OI_StackWrapper_StopThread();
    EXPECT_FALSE(OI_Stack_IsRunning());
}

// The real timer: armed by the first entry, cancelled at termination with its context freed
// by the timer itself (the sanitizers see a leak or a use after free otherwise).
TEST(StackLockDefaultTimer, StartAndStopCleanly) {
    OI_MEMMGR_Init(nullptr);
    for (int run = 0; run < 2; ++run) {
        OI_StackWrapper_SetRunning(TRUE);
        ASSERT_EQ(OI_StackWrapperToken_Init(), OI_OK);
        OI_StackLock();
        OI_Dispatch_Init(nullptr, OI_StackWrapper_Wake);
        OI_StackWrapper_StartThread();
        OI_StackUnlock();
        OI_StackWrapper_StopThread();
        OI_StackLock();
        OI_StackWrapper_CancelWatchdog();
        OI_StackUnlock();
        OI_StackWrapper_DestroyLocks();
        OI_Dispatch_Terminate();
    }
    OI_MEMMGR_Terminate();
}

// A process that initialises the lock again without a cancel in between (a test fixture that
// keeps one lock for the process, then a stack start) must not leak the first watchdog: the
// sanitizer build's leak check fails this program otherwise.
TEST(StackLockDefaultTimer, ASecondInitialisationReplacesTheWatchdog) {
    OI_MEMMGR_Init(nullptr);
    OI_StackWrapper_SetRunning(TRUE);
    ASSERT_EQ(OI_StackWrapperToken_Init(), OI_OK);
    OI_StackLock();  // arms the first timer
    OI_StackUnlock();
    ASSERT_EQ(OI_StackWrapperToken_Init(), OI_OK);
    OI_StackLock();
    EXPECT_EQ(OI_StackWrapper_EntryCount(), 1u) << "the new watchdog counts from zero";
    OI_StackWrapper_CancelWatchdog();
    OI_StackUnlock();
    OI_StackWrapper_DestroyLocks();
    OI_StackWrapper_SetRunning(FALSE);
    OI_MEMMGR_Terminate();
}

// Timer descriptors of this process whose next expiry is between `low` and `high` seconds from
// now (a timerfd's fdinfo gives the time left; a disarmed one shows zero).
int timerfdsDueWithin(long low, long high) {
    int found = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        const std::string fd = entry->d_name;
        char target[PATH_MAX] = {};
        if (readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof(target) - 1) <= 0) continue;
        if (std::string(target) != "anon_inode:[timerfd]") continue;
        std::ifstream info("/proc/self/fdinfo/" + fd);
        for (std::string line; std::getline(info, line);) {
            long seconds = 0;
            if (std::sscanf(line.c_str(), "it_value: (%ld,", &seconds) == 1 && seconds >= low && seconds <= high)
                ++found;
        }
    }
    closedir(dir);
    return found;
}

// The watchdog sleeps while the stack is idle: its default timer, once suspended, must not wake
// the process each period (the event thread would otherwise take every firing and drop it).
TEST(StackLockDefaultTimer, ASuspendedTimerWakesNothingAndFiresAgainWhenArmed) {
    struct Counts {
        std::atomic<int> fired{0};
        std::atomic<bool> finalized{false};
    };
    auto* counts = new Counts;
    const OI_WATCHDOG_TIMER_OPS* ops = OI_StackWrapper_DefaultWatchdogTimer();
    void* timer = ops->create(
        ops->context, [](void* c) { ++static_cast<Counts*>(c)->fired; },
        [](void* c) { static_cast<Counts*>(c)->finalized = true; }, counts);
    const OI_UINT32 hourMs = 3600u * 1000u;
    ops->arm(ops->context, timer, hourMs, hourMs, 0);
    EXPECT_EQ(timerfdsDueWithin(3000, 3600), 1) << "armed: the event thread waits for it";
    ops->suspend(ops->context, timer);
    EXPECT_EQ(timerfdsDueWithin(3000, 3600), 0) << "suspended: nothing is scheduled";

    ops->arm(ops->context, timer, 1, 1, 0);
    EXPECT_TRUE(eventually([&] { return counts->fired.load() >= 2; })) << "armed again, it fires";
    ops->suspend(ops->context, timer);
    ops->arm(ops->context, timer, 1, 1, 0);
    const int before = counts->fired.load();
    EXPECT_TRUE(eventually([&] { return counts->fired.load() > before; })) << "and again after a suspend";
    ops->cancel(ops->context, timer);
    EXPECT_TRUE(eventually([&] { return counts->finalized.load(); }));
    delete counts;
}

// The daemon takes the stack lock while the stack is down, before its first start and after
// every stop: the lock must exclude another thread then too, and a start after a stop must not
// make it anew under a thread that may hold it.
TEST(StackLockDefaultTimer, TheLockExcludesAfterAStopAndAcrossARestart) {
    auto otherThreadGetsIt = [] {
        bool got = false;
        std::thread other([&] {
            got = OI_StackTryLock() == TRUE;
            if (got) OI_StackUnlock();
        });
        other.join();
        return got;
    };
    for (int run = 0; run < 2; ++run) {
        OI_StackWrapper_SetRunning(TRUE);
        ASSERT_EQ(OI_StackWrapperToken_Init(), OI_OK);
        OI_StackLock();
        EXPECT_FALSE(otherThreadGetsIt()) << "run " << run << ", stack up";
        OI_StackWrapper_CancelWatchdog();
        OI_StackUnlock();
        OI_StackWrapper_DestroyLocks();
        OI_StackWrapper_SetRunning(FALSE);
        EXPECT_TRUE(otherThreadGetsIt());
        OI_StackLock();
        EXPECT_FALSE(otherThreadGetsIt()) << "run " << run << ", stack down";
        OI_StackUnlock();
    }
}
