/*
 * Checks the layer between the stack and the host: clocks, the memory zone, power assertions, the
 * power log, random bytes, threads and condition variables. Host services are replaced through
 * setter functions that take a table or a function pointer. Those settings are global, so a case
 * that installs one passes nullptr before it ends. Allocation failures are forced with
 * OI_MEMMGR_FailAfter, where -1 switches the forcing off again.
 */
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "stack/runtime/osport.h"
#include "testing/stack/runtime_fixture.h"

using runtime_test::LogCapture;
using runtime_test::ManualClock;
using runtime_test::RuntimeTest;

class OsPortTest : public RuntimeTest {};

TEST_F(OsPortTest, ClockInMillisecondsPastTwoToThe31) {
    ManualClock clock;
    // 2147484882 ms, too large for a signed 32-bit count. It must split into 2147484 s and 882 ms.
    const OI_UINT64 ms = (1ull << 31) + 1234;
    clock.setMs(ms);
    OI_TIME t;
    OI_Time_Now(&t);
    EXPECT_EQ(t.seconds, ms / 1000);
    EXPECT_EQ(t.mseconds, ms % 1000);
    EXPECT_EQ(OI_Time_NowMs(), ms);
    clock.advanceMs(999);
    EXPECT_EQ(OI_Time_NowMs(), ms + 999);
}

namespace {
OI_UINT64 g_ticks = 0;
OI_UINT64 ticks(void*) { return g_ticks; }
// 125/3 ns per tick, as some hosts report it; reduced it stays within the factor limit.
void oddTimebase(void*, OI_UINT32* n, OI_UINT32* d) { *n = 250, *d = 6; }
// Reports a time-out at once, so nothing waits in real time on this clock.
int noWait(void*, pthread_cond_t*, pthread_mutex_t*, OI_UINT32) { return ETIMEDOUT; }
}  // namespace

TEST_F(OsPortTest, ClockFactorsUseTheTimebase) {
    OI_PORT_CLOCK c = {ticks, oddTimebase, noWait, nullptr};
    OI_Port_SetClock(&c);
    // One second is 24000000 ticks, since 24000000 * 125 / 3 is 1000000000 ns.
    g_ticks = 24000000ull * 3;  // 3 s in 125/3 ns ticks
    EXPECT_EQ(OI_Time_NowMs(), 3000u);
    OI_UINT32 n, d;
    OI_Time_TimebaseInfo(&n, &d);
    // The factors come back as the host gave them, 250 and 6, not reduced to 125 and 3.
    EXPECT_EQ(n, 250u);
    EXPECT_EQ(d, 6u);
    OI_Port_SetClock(nullptr);
    EXPECT_GT(OI_Time_NowMs(), 0u);
}

TEST_F(OsPortTest, AbsoluteTimeDifference) {
    OI_UINT64 diff = 0;
    // The first two arguments are the timebase factors and the next two the later and earlier tick
    // counts: (3000 - 600) * 125 / 3 = 100000 ns.
    EXPECT_EQ(OI_AbsoluteTime_Diff(125, 3, 3000, 600, &diff), OI_OK);
    EXPECT_EQ(diff, 100000u);
    // A start later than the end is an error; the unsigned subtraction would otherwise wrap to a
    // huge value.
    EXPECT_EQ(OI_AbsoluteTime_Diff(1, 1, 600, 3000, &diff), OI_OS_INTF_ABS_TIME_FAIL);
}

TEST_F(OsPortTest, WallClock) {
    OI_UINT32 s = 0, us = 0;
    EXPECT_EQ(OI_Time_GetLocalTime(&s, &us), 0);
    EXPECT_GT(s, 1600000000u);
    EXPECT_LT(us, 1000000u);
    OI_UINT32 hi, lo;
    OI_Time_LocalNowNs(&hi, &lo);
    // The nanosecond count is returned as two 32-bit halves, high half first.
    OI_UINT64 ns = (static_cast<OI_UINT64>(hi) << 32) | lo;
    // The clocks are read one after the other, so the seconds may differ slightly.
    EXPECT_NEAR(static_cast<double>(ns / 1000000000ull), static_cast<double>(s), 2.0);
    // Far outside the 16 hours allowed below, so a call that leaves it unwritten fails the check.
    OI_INT32 offset = 12345678;
    OI_Time_GetTimezoneOffset(&offset);
    EXPECT_LE(offset, 16 * 3600);
    EXPECT_GE(offset, -16 * 3600);
}

TEST_F(OsPortTest, ZoneSizeNameAndTermination) {
    OI_MEMMGR_Terminate();
    EXPECT_TRUE(OI_MEMMGR_IsTerminated());
    // Without a zone an allocation returns null.
    EXPECT_EQ(OI_Malloc(8), nullptr);

    ASSERT_EQ(OI_MEMMGR_Init(nullptr), OI_OK);
    OI_MEMMGR_STATS s{};
    ASSERT_TRUE(OI_MEMMGR_GetStats(&s));
    EXPECT_STREQ(s.name, "BTStack");
    // 128 KiB, the size used when no configuration is given.
    EXPECT_EQ(s.initialSize, 0x20000u);
    EXPECT_FALSE(OI_MEMMGR_IsTerminated());

    // Everything still allocated goes with the zone.
    for (int i = 0; i < 100; ++i) ASSERT_NE(OI_Malloc(1000), nullptr);
    OI_UINT8* zeroed = static_cast<OI_UINT8*>(OI_Calloc(64));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0);
    ASSERT_TRUE(OI_MEMMGR_GetStats(&s));
    EXPECT_EQ(s.allocations, 101u);
    // 100 * 1000 + 64: the statistics count the bytes asked for, without any overhead.
    EXPECT_EQ(s.bytesInUse, 100064u);
    EXPECT_EQ(OI_MEMMGR_Terminate(), OI_OK);
    EXPECT_TRUE(OI_MEMMGR_IsTerminated());

    OI_MEMMGR_DESCRIPTION desc = {0, 4096};
    OI_CONFIG_MEMMGR config = {0, &desc};
    ASSERT_EQ(OI_MEMMGR_Init(&config), OI_OK);
    ASSERT_TRUE(OI_MEMMGR_GetStats(&s));
    EXPECT_EQ(s.initialSize, 4096u);
    OI_MEMMGR_Terminate();
    // config points to desc, so the next Init sees this change. A size of 0 selects the default
    // again.
    desc.initialSize = 0;
    ASSERT_EQ(OI_MEMMGR_Init(&config), OI_OK);
    ASSERT_TRUE(OI_MEMMGR_GetStats(&s));
    EXPECT_EQ(s.initialSize, 0x20000u);
}

TEST_F(OsPortTest, AllocationsFailCleanly) {
    void* a = OI_Malloc(16);
    // One more allocation succeeds, then Malloc and Calloc both fail until the forcing is switched
    // off.
    OI_MEMMGR_FailAfter(1);
    void* b = OI_Malloc(16);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(OI_Malloc(16), nullptr);
    EXPECT_EQ(OI_Calloc(16), nullptr);
    OI_MEMMGR_FailAfter(-1);
    // Adding any header or rounding to the largest size_t would wrap to a small number, so this
    // size has to be refused.
    EXPECT_EQ(OI_Malloc(static_cast<size_t>(-1)), nullptr);
    OI_Free(a);
    OI_Free(b);
    OI_Free(nullptr);
    EXPECT_EQ(liveAllocations(), 0u);
}

TEST_F(OsPortTest, FreeOfAForeignBlockIsRefused) {
    LogCapture log;
    alignas(16) unsigned char notOurs[64] = {};
    void* a = OI_Malloc(8);
    // Points into the middle of the array, leaving 32 readable bytes in front, where an allocator
    // would look for a block header.
    OI_Free(notOurs + 32);
    EXPECT_EQ(liveAllocations(), 1u);
    EXPECT_EQ(log.records().at(0).category, "Stack.MEMMGR");
    OI_Free(a);
}

// Blocks taken together fail as they would one by one, and leave nothing behind when one
// does; given back together, a foreign one among them is refused and the others are freed.
TEST_F(OsPortTest, SeveralBlocksAtOnce) {
    // The size 0 is deliberate input: it still takes an allocation, so three live blocks are
    // expected and a limit of two makes the call fail.
    const size_t sizes[3] = {8, 100, 0};
    void* blocks[3] = {};
    for (OI_INT32 allowed = 0; allowed < 3; ++allowed) {
        OI_MEMMGR_FailAfter(allowed);
        EXPECT_FALSE(OI_MallocEach(blocks, sizes, 3)) << allowed;
        OI_MEMMGR_FailAfter(-1);
        EXPECT_EQ(liveAllocations(), 0u) << allowed;
    }
    ASSERT_TRUE(OI_MallocEach(blocks, sizes, 3));
    EXPECT_EQ(liveAllocations(), 3u);
    memset(blocks[1], 0xA5, 100);

    LogCapture log;
    alignas(16) unsigned char notOurs[64] = {};
    // The null entry is skipped quietly and the foreign one refused with a log record. The two
    // valid blocks after it must still be freed.
    void* back[5] = {blocks[0], nullptr, notOurs + 32, blocks[1], blocks[2]};
    OI_FreeEach(back, 5);
    EXPECT_EQ(liveAllocations(), 0u);
    size_t refused = 0;
    for (const auto& r : log.records()) refused += r.category == "Stack.MEMMGR";
    EXPECT_EQ(refused, 1u);
}

TEST_F(OsPortTest, PowerAssertionIsReferenceCounted) {
    struct Service {
        int creates = 0, releases = 0;
        std::string kind, name;
        OI_UINT32 level = 0;
    } svc;
    // Lambdas without captures convert to the plain function pointers the table needs; the
    // recorder travels as the context pointer.
    OI_POWER_ASSERTION_SERVICE s = {
        [](void* c, const char* kind, OI_UINT32 level, const char* name) -> OI_BOOL {
            auto* sv = static_cast<Service*>(c);
            ++sv->creates;
            sv->kind = kind;
            sv->level = level;
            sv->name = name;
            return TRUE;
        },
        [](void* c) { ++static_cast<Service*>(c)->releases; }, &svc};
    OI_Port_SetPowerAssertionService(&s);
    // The count goes 1, 2, 1, 0. Only the first step creates the assertion and only the last one
    // releases it.
    OI_PowerAssert();
    OI_PowerAssert();
    OI_PowerDeassert();
    EXPECT_TRUE(OI_PowerAssert_IsHeld());
    EXPECT_EQ(svc.creates, 1);
    OI_PowerDeassert();
    EXPECT_FALSE(OI_PowerAssert_IsHeld());
    EXPECT_EQ(svc.releases, 1);
    EXPECT_EQ(svc.kind, "PreventUserIdleSystemSleep");
    EXPECT_EQ(svc.level, 255u);
    EXPECT_EQ(svc.name, "com.zelko.BTStack");

    LogCapture log;
    OI_PowerDeassert();  // one too many: an assertion, the count stays at 0
    // OI_AssertCapture logs this text when no driver is ready, which is how the failed assertion
    // becomes visible here.
    EXPECT_TRUE(log.contains("BT driver not ready yet!, skipping"));
    EXPECT_EQ(OI_PowerAssert_RefCount(), 0u);
    EXPECT_EQ(svc.releases, 1);
    OI_Port_SetPowerAssertionService(nullptr);
}

namespace {
// Keeps copies of the strings, so the events can be checked after the calls have returned.
struct PowerLogEvent {
    OI_INT32 client;
    std::string event, key;
    OI_AmpvaneValue value;
};
std::vector<PowerLogEvent> g_events;
void powerLog(OI_INT32 client, const char* event, const char* key, const OI_AmpvaneValue& value) {
    g_events.push_back({client, event, key, value});
}
}  // namespace

TEST_F(OsPortTest, PowerLogEventValues) {
    OI_AMPVANE_VALUE v = {OI_AMPVANE_UINT, 2, {}};
    v.value.u = 0x1234;
    OI_Ampvane_LogEvent("Ev", "k", &v);  // no service: dropped
    OI_Port_SetPowerLogFunction(powerLog);
    g_events.clear();

    OI_Ampvane_LogEvent("Ev", "k", &v);
    v.size = 8;
    OI_Ampvane_LogEvent("Ev", "k", &v);  // no such integer size: nothing
    OI_AMPVANE_VALUE i = {OI_AMPVANE_INT, 1, {}};
    i.value.i = -3;
    OI_Ampvane_LogEvent("Ev", "i", &i);
    BD_ADDR addr = {{1, 2, 3, 4, 5, 6}};
    OI_AMPVANE_VALUE a = {OI_AMPVANE_BDADDR, 6, {}};
    a.value.ptr = &addr;
    OI_Ampvane_LogEvent("Ev", "a", &a);
    // 9 is not a known kind. The event is still logged, with a placeholder string, unlike the
    // integer of unsupported size, which is dropped.
    OI_AMPVANE_VALUE other = {9, 0, {}};
    OI_Ampvane_LogEvent("Ev", "o", &other);
    OI_Port_SetPowerLogFunction(nullptr);

    // Six calls were made; the one without a service and the one with size 8 left no event.
    ASSERT_EQ(g_events.size(), 4u);
    EXPECT_EQ(g_events[0].client, 35);
    EXPECT_EQ(g_events[0].value.kind, OI_AmpvaneValue::UInt16);
    EXPECT_EQ(g_events[0].value.u, 0x1234u);
    EXPECT_EQ(g_events[1].value.kind, OI_AmpvaneValue::Int8);
    EXPECT_EQ(g_events[1].value.i, -3);
    EXPECT_EQ(g_events[2].value.data, (std::vector<OI_UINT8>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(g_events[3].value.s, "(NULL)");
}

TEST_F(OsPortTest, RandomBytesFillTheBuffer) {
    OI_UINT8 a[32] = {}, b[32] = {};
    OI_RandomBytes(a, sizeof a);
    OI_RandomBytes(b, sizeof b);
    // Both arrays start as zeros, so a call that writes nothing would leave them equal. Two random
    // 32-byte results matching by chance is negligible.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

TEST_F(OsPortTest, ThreadsAndConditions) {
    // Static, because a lambda without captures can still reach these, and because the detached
    // thread may outlive this function.
    static std::atomic<bool> ran{false};
    static char name[16];
    OI_THREAD t;
    ASSERT_TRUE(OI_Thread_CreateDetached(
        &t,
        [](void*) -> void* {
            OI_Thread_SetName("StackLoopWithALongName");
            pthread_getname_np(pthread_self(), name, sizeof name);
            // Set last, so the name is complete once the main thread sees true.
            ran = true;
            return nullptr;
        },
        nullptr));
    // Waits at most about 2 s, as a detached thread cannot be joined.
    for (int i = 0; i < 2000 && !ran; ++i) OI_USleep(1000);
    EXPECT_TRUE(ran);
    // Cut to 15 characters, which with the terminator fills the 16 bytes of a thread name.
    EXPECT_STREQ(name, "StackLoopWithAL");
    EXPECT_FALSE(OI_Thread_SetTimeConstraint(pthread_self(), 1, 1, 1, TRUE));
    OI_COND c;
    ASSERT_TRUE(OI_Cond_Init(&c));
    EXPECT_EQ(OI_Cond_Signal(&c), 0);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    // The signal above had no waiter and is not remembered, so this wait runs into its 1 ms limit.
    // The mutex must be held by the caller.
    EXPECT_EQ(OI_Port_CondTimedWaitMs(&c, &m, 1), ETIMEDOUT);
    pthread_mutex_unlock(&m);
    EXPECT_TRUE(OI_Cond_Destroy(&c));
}
