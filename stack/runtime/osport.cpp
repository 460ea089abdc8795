// Clocks, threads, conditions, random bytes, the power assertion and power-log events.

#include "stack/runtime/osport.h"

#include <errno.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <numeric>

#include "platform/queue/Queue.h"
#include "platform/thread/Thread.h"
#include "stack/runtime/debug.h"

namespace {

// Returns ticks that are already nanoseconds, which is why hostTimebase answers 1/1; the two must
// change together, since now() scales the one by the other.
OI_UINT64 hostAbsoluteTime(void*) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<OI_UINT64>(ts.tv_sec) * 1000000000ull + static_cast<OI_UINT64>(ts.tv_nsec);
}

void hostTimebase(void*, OI_UINT32* numerator, OI_UINT32* denominator) {
    *numerator = 1;
    *denominator = 1;
}

// The caller must hold the mutex, as for any pthread wait. It returns 0 when woken or ETIMEDOUT at
// the deadline, and a wake may be spurious, so callers recheck their condition.
int hostCondTimedWaitMs(void*, pthread_cond_t* cond, pthread_mutex_t* mutex, OI_UINT32 ms) {
    // Conditions made by OI_Cond_Init run on the monotonic clock.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The sum is carried into seconds because tv_nsec must stay below one second. With tv_nsec at
    // 900000000 and ms at 1250, ns is 1150000000, so tv_sec grows by 1 + 1 and tv_nsec becomes
    // 150000000.
    OI_UINT64 ns = static_cast<OI_UINT64>(ts.tv_nsec) + static_cast<OI_UINT64>(ms % 1000) * 1000000ull;
    ts.tv_sec += ms / 1000 + static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    return pthread_cond_timedwait(cond, mutex, &ts);
}

const OI_PORT_CLOCK kHostClock = {hostAbsoluteTime, hostTimebase, hostCondTimedWaitMs, nullptr};

// The host clock counts nanoseconds (timebase 1/1), so its factors are known up front; an
// installed clock gets its factors computed once when it is installed.
struct ClockState {
    // The initial values already agree with each other: timebase 1/1 gives numerator 1 and a
    // scaled denominator of 1 * 1000000, so the host clock works without a call to computeFactors.
    OI_PORT_CLOCK clock = kHostClock;
    OI_UINT64 numerator = 1;
    OI_UINT64 scaledDenominator = 1000000;
};

// A function-local static is built on first use, so the clock can be read even while other static
// objects are still being constructed.
ClockState& clockState() {
    static ClockState state;
    return state;
}

// Reads the timebase of the clock now in st, so st.clock must be set before the call.
void computeFactors(ClockState& st) {
    OI_UINT32 numer = 1, denom = 1;
    st.clock.timebase(st.clock.context, &numer, &denom);
    // A zero numerator would later make now() divide by zero in its overflow test, so a bad
    // timebase is captured and replaced by 1/1.
    if (numer == 0 || denom == 0) {
        OI_AssertCapture();
        numer = denom = 1;
    }
    // Reducing the fraction keeps the product in now() within 64 bits for longer. A timebase of
    // 1000000000/24000000 has the divisor 8000000 and becomes 125/3.
    OI_UINT32 g = std::gcd(numer, denom);
    numer /= g;
    denom /= g;
    if (denom > 4293) OI_AssertCapture();
    st.numerator = numer;
    st.scaledDenominator = static_cast<OI_UINT64>(denom) * 1000000ull;
}

// The clock in units of 1/perSecond s (perSecond divides 1e9).
OI_UINT64 now(OI_UINT64 perSecond) {
    ClockState& st = clockState();
    OI_UINT64 abs = st.clock.absoluteTime(st.clock.context);
    // The first division recovers the reduced denominator, and the second factor is the
    // nanoseconds in one requested unit. With timebase 125/3 and perSecond 1000 it is 3 * 1000000,
    // so 24000000 ticks give 24000000 * 125 / 3000000 = 1000 ms.
    OI_UINT64 denominator = st.scaledDenominator / 1000000ull * (1000000000ull / perSecond);
    // One 64-bit multiply and division while the product fits (always, for a nanosecond
    // timebase); the wide form only for odd timebases late in a long uptime.
    if (abs <= UINT64_MAX / st.numerator) return abs * st.numerator / denominator;
    // A product wrapped at 64 bits would make the time jump backwards, so it is formed in 128 bits
    // and only the quotient is narrowed.
    return static_cast<OI_UINT64>(static_cast<unsigned __int128>(abs) * st.numerator / denominator);
}

OI_UINT64 nowMs() {
    return now(1000);
}

}  // namespace

// The structure is copied, so the caller's may go away, but whatever its context points to must
// live as long as the clock is installed. Null brings back the host clock.
void OI_Port_SetClock(const OI_PORT_CLOCK* clock) {
    ClockState& st = clockState();
    st.clock = clock ? *clock : kHostClock;
    computeFactors(st);
}

// Waits go through the installed clock as well, so that a replaced clock governs timeouts together
// with the time readings.
int OI_Port_CondTimedWaitMs(pthread_cond_t* cond, pthread_mutex_t* mutex, OI_UINT32 ms) {
    ClockState& st = clockState();
    return st.clock.condTimedWaitMs(st.clock.context, cond, mutex, ms);
}

void OI_Time_Now(OI_TIME* now) {
    // Both fields come from one reading, so they can't straddle a second: 1234567 ms gives 1234 s
    // and 567 ms. The origin is that of the installed clock, not a calendar date.
    OI_UINT64 ms = nowMs();
    now->seconds = static_cast<OI_UINT32>(ms / 1000);
    now->mseconds = static_cast<OI_UINT16>(ms % 1000);
}

OI_UINT64 OI_Time_NowMs(void) {
    return nowMs();
}

OI_UINT64 OI_Time_NowUs(void) {
    return now(1000000);
}

// Passes on the result of gettimeofday. On failure the outputs keep their old values; either
// pointer may be null.
int OI_Time_GetUtcTime(OI_UINT32* seconds, OI_UINT32* microseconds) {
    struct timeval tv;
    int rc = gettimeofday(&tv, nullptr);
    if (rc == 0) {
        if (seconds) *seconds = static_cast<OI_UINT32>(tv.tv_sec);
        if (microseconds) *microseconds = static_cast<OI_UINT32>(tv.tv_usec);
    }
    return rc;
}

namespace {
// Local seconds and the offset pieces of the wall clock.
int localWallClock(OI_INT64* localSeconds, OI_UINT32* microseconds, long* gmtoff, int* isDst) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return -1;
    struct tm tm;
    time_t t = tv.tv_sec;
    if (!localtime_r(&t, &tm)) return -1;
    // tm_gmtoff counts seconds east of UTC and already includes daylight saving, so a zone at
    // UTC+2 adds 7200.
    if (localSeconds) *localSeconds = static_cast<OI_INT64>(tv.tv_sec) + tm.tm_gmtoff;
    if (microseconds) *microseconds = static_cast<OI_UINT32>(tv.tv_usec);
    if (gmtoff) *gmtoff = tm.tm_gmtoff;
    // A negative tm_isdst means the state is unknown, which counts here as no daylight saving.
    if (isDst) *isDst = tm.tm_isdst > 0;
    return 0;
}
}  // namespace

int OI_Time_GetLocalTime(OI_UINT32* seconds, OI_UINT32* microseconds) {
    OI_INT64 local = 0;
    OI_UINT32 us = 0;
    int rc = localWallClock(&local, &us, nullptr, nullptr);
    if (rc == 0) {
        if (seconds) *seconds = static_cast<OI_UINT32>(local);
        if (microseconds) *microseconds = us;
    }
    return rc;
}

void OI_Time_GetTimezoneOffset(OI_INT32* seconds) {
    long gmtoff = 0;
    int dst = 0;
    if (!seconds || localWallClock(nullptr, nullptr, &gmtoff, &dst) != 0) return;
    // Minutes west of UTC (the standard offset, without daylight saving) times 60.
    long minutesWestTimes60 = -(gmtoff - (dst ? 3600 : 0));
    *seconds = static_cast<OI_INT32>(minutesWestTimes60 + (dst ? 3600 : 0));
}

void OI_Time_LocalNow(OI_TIME* now) {
    // The result of the call below is not checked; these zeros are what the caller gets if the
    // local time can't be read.
    OI_UINT32 s = 0, us = 0;
    OI_Time_GetLocalTime(&s, &us);
    now->seconds = s;
    now->mseconds = static_cast<OI_UINT16>(us / 1000);
}

void OI_Time_LocalNowNs(OI_UINT32* high, OI_UINT32* low) {
    OI_UINT32 s = 0, us = 0;
    OI_Time_GetLocalTime(&s, &us);
    // The product can't overflow: the largest 32-bit second count times 1000000000 is about
    // 4.3e18, well within 64 bits. The reader joins the halves as high << 32 | low.
    OI_UINT64 ns = static_cast<OI_UINT64>(s) * 1000000000ull + static_cast<OI_UINT64>(us) * 1000ull;
    *high = static_cast<OI_UINT32>(ns >> 32);
    *low = static_cast<OI_UINT32>(ns);
}

// Delivers raw ticks of the installed clock, split into halves. They become nanoseconds only when
// scaled by OI_Time_TimebaseInfo, as OI_AbsoluteTime_Diff does.
void OI_Time_AbsoluteTime(OI_UINT32* high, OI_UINT32* low) {
    ClockState& st = clockState();
    OI_UINT64 abs = st.clock.absoluteTime(st.clock.context);
    *high = static_cast<OI_UINT32>(abs >> 32);
    *low = static_cast<OI_UINT32>(abs);
}

// Asks the clock itself, so the fraction is the one the clock reports, not the reduced one kept
// for now().
void OI_Time_TimebaseInfo(OI_UINT32* numerator, OI_UINT32* denominator) {
    ClockState& st = clockState();
    st.clock.timebase(st.clock.context, numerator, denominator);
}

OI_STATUS OI_AbsoluteTime_Diff(OI_UINT32 numerator, OI_UINT32 denominator, OI_UINT64 later, OI_UINT64 earlier,
                               OI_UINT64* diffNs) {
    if (later < earlier || denominator == 0) return OI_OS_INTF_ABS_TIME_FAIL;
    // Floating point avoids overflow of the 64-bit by 32-bit product, at the price of rounding
    // once it needs more than 53 bits. A difference of 24 ticks at 125/3 gives 1000 ns.
    double ns = static_cast<double>(later - earlier) * numerator / denominator;
    if (diffNs) *diffNs = static_cast<OI_UINT64>(ns);
    return OI_OK;
}

void OI_Sleep(OI_UINT32 milliseconds) {
    struct timespec ts = {static_cast<time_t>(milliseconds / 1000),
                          static_cast<long>(milliseconds % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep stores the remaining time in ts, so the next
    // round sleeps only the rest rather than starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void OI_USleep(OI_UINT32 microseconds) {
    // Split because tv_nsec must stay below one second: 2500000 us becomes 2 s and 500000000 ns.
    struct timespec ts = {static_cast<time_t>(microseconds / 1000000),
                          static_cast<long>(microseconds % 1000000) * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A detached thread can't be joined; the system reclaims it when it ends. Callers that need to
// know when it has finished must arrange their own signal.
OI_BOOL OI_Thread_CreateDetached(OI_THREAD* thread, OI_THREAD_FUNC function, void* argument) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return FALSE;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, function, argument);
    pthread_attr_destroy(&attr);
    if (rc != 0) return FALSE;
    // The new thread may already be running at this point, so its function must not rely on
    // *thread being filled in.
    if (thread) *thread = t;
    return TRUE;
}

OI_BOOL OI_Thread_SetPriority(OI_THREAD thread, OI_INT priority) {
    // Only the RealTime result counts as success; any other result is reported as FALSE.
    return platform::thread::setPriority(thread, priority) == platform::thread::PriorityResult::RealTime
               ? TRUE
               : FALSE;
}

OI_BOOL OI_Thread_SetTimeConstraint(OI_THREAD thread, OI_UINT32 period, OI_UINT32 computation,
                                    OI_UINT32 constraint, OI_BOOL preemptible) {
    return platform::thread::setTimeConstraint(thread, period, computation, constraint, preemptible != 0)
               ? TRUE
               : FALSE;
}

OI_BOOL OI_Thread_SetName(const char* name) {
    if (!name) return FALSE;
    return platform::thread::setCurrentName(name) ? TRUE : FALSE;
}

OI_BOOL OI_Cond_Init(OI_COND* cond) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return FALSE;
    // Must match the clock hostCondTimedWaitMs takes its deadlines from. On the default realtime
    // clock, a monotonic deadline would normally lie far in the past and timed waits would end at
    // once.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc == 0 ? TRUE : FALSE;
}

int OI_Cond_Signal(OI_COND* cond) {
    return pthread_cond_signal(cond);
}

OI_BOOL OI_Cond_Destroy(OI_COND* cond) {
    return pthread_cond_destroy(cond) == 0 ? TRUE : FALSE;
}

void OI_RandomBytes(OI_UINT8* buffer, OI_UINT16 length) {
    size_t done = 0;
    while (done < length) {
        // getrandom may deliver fewer bytes than asked for, so each round continues after those
        // already written. An interrupted call adds nothing and is simply repeated.
        ssize_t n = getrandom(buffer + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No entropy source is not something the stack can work around.
            OI_LOG_ERROR(OI_MODULE_SUPPORT, OI_OS_ERROR, "getrandom failed: %d", errno);
            OI_AssertCapture();
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// ---- Power assertion ------------------------------------------------------------------

namespace {
// Callers change refCount under countMutex, and only its moves between 0 and 1 queue work that
// changes held under stateMutex. The service is thus called from the queue and not under
// countMutex.
struct PowerState {
    std::mutex countMutex;  // the count is normally changed under the stack lock as well
    OI_UINT32 refCount = 0;
    std::mutex stateMutex;  // what the queued work shares with the callers
    bool held = false;
    OI_POWER_ASSERTION_SERVICE service = {};
    bool haveService = false;
    std::shared_ptr<platform::queue::Queue> queue;
    std::once_flag queueOnce;
};
PowerState& powerState() {
    static PowerState* state = new PowerState;  // queued work may still run at exit
    return *state;
}

// call_once lets whichever thread comes first create the queue, while concurrent callers wait
// until it exists.
const std::shared_ptr<platform::queue::Queue>& assertionQueue(PowerState& ps) {
    std::call_once(ps.queueOnce, [&] {
        ps.queue = platform::queue::Queue::createSerial("com.zelko.BTStack.KDPMAssertion");
    });
    return ps.queue;
}

void createAssertion(PowerState& ps) {
    std::lock_guard<std::mutex> q(ps.stateMutex);
    if (ps.held) {
        OI_AssertCapture();
        return;
    }
    // If the service refuses, held stays false and the later release does nothing; no new attempt
    // is made until the count has dropped to 0 and risen again. With no service installed, held is
    // still set, so the state can be followed without one.
    if (ps.haveService && ps.service.create &&
        !ps.service.create(ps.service.context, "PreventUserIdleSystemSleep", 255, "com.zelko.BTStack")) {
        return;
    }
    ps.held = true;
}

void releaseAssertion(PowerState& ps) {
    std::lock_guard<std::mutex> q(ps.stateMutex);
    if (!ps.held) return;
    if (ps.haveService && ps.service.release) ps.service.release(ps.service.context);
    ps.held = false;
}
}  // namespace

void OI_Port_SetPowerAssertionService(const OI_POWER_ASSERTION_SERVICE* service) {
    PowerState& ps = powerState();
    // Running the change on the queue puts it in line with the creates and releases queued there,
    // and waiting for it means the service is in place on return.
    assertionQueue(ps)->sync([&] {
        std::lock_guard<std::mutex> q(ps.stateMutex);
        ps.haveService = service != nullptr;
        ps.service = service ? *service : OI_POWER_ASSERTION_SERVICE{};
    });
}

void OI_PowerAssert(void) {
    PowerState& ps = powerState();
    bool first;
    {
        std::lock_guard<std::mutex> l(ps.countMutex);
        // The old value is tested, so only the step from 0 to 1 queues a create; nested calls just
        // count.
        first = ps.refCount++ == 0;
    }
    if (first) assertionQueue(ps)->async([&ps] { createAssertion(ps); });
}

void OI_PowerDeassert(void) {
    PowerState& ps = powerState();
    bool last;
    {
        std::lock_guard<std::mutex> l(ps.countMutex);
        // An unmatched call is captured and ignored. Decrementing 0 would wrap to 4294967295, and
        // the next assert would no longer be seen as the first.
        if (ps.refCount == 0) {
            OI_AssertCapture();
            return;
        }
        last = --ps.refCount == 0;
    }
    if (last) assertionQueue(ps)->async([&ps] { releaseAssertion(ps); });
}

OI_BOOL OI_PowerAssert_IsHeld(void) {
    PowerState& ps = powerState();
    bool held = false;
    // Waits its turn on the queue, so the answer reflects asserts and deasserts queued before it.
    // It can be FALSE with a nonzero count if the service refused the create.
    assertionQueue(ps)->sync([&] {
        std::lock_guard<std::mutex> q(ps.stateMutex);
        held = ps.held;
    });
    return held ? TRUE : FALSE;
}

OI_UINT32 OI_PowerAssert_RefCount(void) {
    PowerState& ps = powerState();
    std::lock_guard<std::mutex> l(ps.countMutex);
    return ps.refCount;
}

// ---- Power-log events -----------------------------------------------------------------

namespace {
std::atomic<OI_AMPVANE_LOG_FUNC> g_powerLog{nullptr};

// A false return makes OI_Ampvane_LogEvent drop the event, which happens only for integers whose
// size is not 1, 2 or 4.
bool convertValue(const OI_AMPVANE_VALUE& in, OI_AmpvaneValue& out) {
    switch (in.type) {
        case OI_AMPVANE_UINT:
            switch (in.size) {
                case 1:
                    out.kind = OI_AmpvaneValue::UInt8;
                    // Narrowing keeps the low bits that fit the declared size, so a value of 511
                    // with size 1 is logged as 255.
                    out.u = static_cast<OI_UINT8>(in.value.u);
                    return true;
                case 2:
                    out.kind = OI_AmpvaneValue::UInt16;
                    out.u = static_cast<OI_UINT16>(in.value.u);
                    return true;
                case 4:
                    out.kind = OI_AmpvaneValue::UInt32;
                    out.u = in.value.u;
                    return true;
                default:
                    return false;
            }
        case OI_AMPVANE_INT:
            switch (in.size) {
                case 1:
                    out.kind = OI_AmpvaneValue::Int8;
                    out.i = static_cast<OI_INT8>(in.value.i);
                    return true;
                case 2:
                    out.kind = OI_AmpvaneValue::Int16;
                    out.i = static_cast<OI_INT16>(in.value.i);
                    return true;
                case 4:
                    out.kind = OI_AmpvaneValue::Int32;
                    out.i = in.value.i;
                    return true;
                default:
                    return false;
            }
        case OI_AMPVANE_STRING:
            out.kind = OI_AmpvaneValue::String;
            out.s = in.value.ptr ? static_cast<const char*>(in.value.ptr) : "";
            return true;
        case OI_AMPVANE_BOOL:
            out.kind = OI_AmpvaneValue::Bool;
            out.b = in.value.b != 0;
            return true;
        case OI_AMPVANE_BDADDR:
        case OI_AMPVANE_BYTES:
        case OI_AMPVANE_BYTES2: {
            out.kind = OI_AmpvaneValue::Data;
            // An address has a fixed length, so in.size is ignored for it; the two byte kinds rely
            // on in.size being the true length behind ptr.
            size_t n = in.type == OI_AMPVANE_BDADDR ? OI_BD_ADDR_BYTE_SIZE : in.size;
            const OI_UINT8* p = static_cast<const OI_UINT8*>(in.value.ptr);
            // With a null pointer nothing is copied, and the event still goes out with the data as
            // the caller of convertValue initialised it.
            if (p) out.data.assign(p, p + n);
            return true;
        }
        default:
            out.kind = OI_AmpvaneValue::String;
            out.s = "(NULL)";
            return true;
    }
}
}  // namespace

void OI_Port_SetPowerLogFunction(OI_AMPVANE_LOG_FUNC function) {
    g_powerLog.store(function);
}

void OI_Ampvane_LogEvent(const char* eventName, const char* key, const OI_AMPVANE_VALUE* value) {
    // Loaded once, so the null test and the call below use the same function even if another
    // thread replaces it in between.
    OI_AMPVANE_LOG_FUNC fn = g_powerLog.load();
    if (!fn || !eventName || !key || !value) return;
    OI_AmpvaneValue converted;
    if (!convertValue(*value, converted)) return;
    fn(OI_AMPVANE_CLIENT_ID, eventName, key, converted);
}
