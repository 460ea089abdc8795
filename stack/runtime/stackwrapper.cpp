// The stack lock, the stack thread and the watchdog.

#include "stack/runtime/stackwrapper.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/queue/Queue.h"
#include "platform/queue/Source.h"
#include "platform/thread/Thread.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/fatal_internal.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/seams_internal.h"

namespace {

// ---- The default watchdog timer: a timer source on the global utility queue ----------

struct QueueTimer {
    std::shared_ptr<platform::queue::TimerSource> source;
};

void* queueTimerCreate(void*, void (*handler)(void*), void (*finalizer)(void*), void* argument) {
    auto* t = new QueueTimer;
    t->source = platform::queue::TimerSource::create(platform::queue::Queue::global(platform::queue::QoS::Utility));
    t->source->setEventHandler([handler, argument] { handler(argument); });
    // Runs once the last firing has returned, so the context is never freed under it.
    t->source->setCancelHandler([finalizer, argument] { finalizer(argument); });
    return t;
}

void queueTimerArm(void*, void* timer, OI_UINT32 firstMs, OI_UINT32 intervalMs, OI_UINT32 leewayMs) {
    auto* t = static_cast<QueueTimer*>(timer);
    t->source->setTimer(std::chrono::milliseconds(firstMs), std::chrono::milliseconds(intervalMs),
                        std::chrono::milliseconds(leewayMs));
    t->source->resume();
}

void queueTimerSuspend(void*, void* timer) {
    auto* t = static_cast<QueueTimer*>(timer);
    // A suspended source only holds back its deliveries: without a schedule its timer no longer
    // wakes the event thread every period while the stack is idle.
    t->source->setTimer(platform::queue::kForever);
    t->source->suspend();
}

void queueTimerCancel(void*, void* timer) {
    auto* t = static_cast<QueueTimer*>(timer);
    t->source->cancel();
    delete t;
}

const OI_WATCHDOG_TIMER_OPS kQueueTimer = {queueTimerCreate, queueTimerArm, queueTimerSuspend, queueTimerCancel,
                                           nullptr};

// ---- State -----------------------------------------------------------------------------

struct WatchdogContext {
    std::atomic<OI_UINT32> lastSeen{0};
    std::atomic<bool> struck{false};
};

struct Wrapper {
    std::atomic<bool> running{false};
    OI_UINT32 nextWakeup = 0xFFFFFFFF;  // guarded by idlerMutex
    // Usable before the stack first starts and after it stopped: daemon code takes the lock
    // while the stack is down, so it is never destroyed (a destroyed mutex no longer excludes
    // anybody) nor created again under a thread that may be waiting on it.
    pthread_mutex_t stackAccessMutex = PTHREAD_MUTEX_INITIALIZER;
    bool haveLock = false;
    std::atomic<OI_UINT32> entryCount{0};
    OI_WATCHDOG_TIMER_OPS timerOps = kQueueTimer;
    void* timer = nullptr;
    WatchdogContext* watchdog = nullptr;
    pthread_cond_t idler;
    pthread_mutex_t idlerMutex;
    bool haveIdler = false;
    platform::thread::Thread thread;
    std::atomic<OI_STACKSHOT_FUNC> stackshot{nullptr};
};

Wrapper& w() {
    static Wrapper* wrapper = new Wrapper;  // lives as long as the process: threads may outlive main
    return *wrapper;
}

std::mutex g_opsMutex;
OI_WATCHDOG_TIMER_OPS g_pendingOps = kQueueTimer;

void freeWatchdogContext(void* context) { delete static_cast<WatchdogContext*>(context); }

void armWatchdog() {
    Wrapper& s = w();
    if (!s.timer || !s.watchdog) return;
    s.watchdog->lastSeen.store(0);
    s.watchdog->struck.store(false);
    s.timerOps.arm(s.timerOps.context, s.timer, OI_WATCHDOG_PERIOD_MS, OI_WATCHDOG_PERIOD_MS, OI_WATCHDOG_LEEWAY_MS);
}

void stackLoop() {
    Wrapper& s = w();
    if (platform::thread::setCurrentPriority(60) != platform::thread::PriorityResult::RealTime) {
        // Only reported: the thread runs at the default priority.
        fprintf(stderr, "Send thread creation: Failed pthread_attr_setschedparam: %s\n", strerror(EPERM));
    }
    while (s.running.load()) {
        pthread_mutex_lock(&s.idlerMutex);
        for (;;) {
            OI_UINT32 ms = s.nextWakeup;
            // A receive thread may set a new deadline after the stop's wake-up: the stop wins.
            if (ms == 0 || !s.running.load()) break;
            int rc;
            if (ms == 0xFFFFFFFF) rc = pthread_cond_wait(&s.idler, &s.idlerMutex);
            else rc = OI_Port_CondTimedWaitMs(&s.idler, &s.idlerMutex, ms);
            if (rc == ETIMEDOUT) break;
        }
        s.nextWakeup = 0xFFFFFFFF;
        pthread_mutex_unlock(&s.idlerMutex);
        if (!s.running.load()) break;
        OI_StackLock();
        OI_Dispatch_Run();
        OI_StackUnlock();
    }
}

}  // namespace

void OI_StackWrapper_SetWatchdogTimer(const OI_WATCHDOG_TIMER_OPS* ops) {
    std::lock_guard<std::mutex> l(g_opsMutex);
    g_pendingOps = ops ? *ops : kQueueTimer;
}

const OI_WATCHDOG_TIMER_OPS* OI_StackWrapper_DefaultWatchdogTimer(void) { return &kQueueTimer; }

void OI_StackWrapper_SetStackshotFunction(OI_STACKSHOT_FUNC stackshot) { w().stackshot.store(stackshot); }

OI_STATUS OI_StackWrapperToken_Init(void) {
    Wrapper& s = w();
    s.haveLock = true;
    // A second initialisation in one process (a stack started again) replaces the watchdog
    // rather than leaking the first one's timer and context; the old timer goes through the
    // operations that made it.
    if (s.timer || s.watchdog) OI_StackWrapper_CancelWatchdog();
    {
        std::lock_guard<std::mutex> l(g_opsMutex);
        s.timerOps = g_pendingOps;
    }
    s.watchdog = new WatchdogContext;
    s.timer = s.timerOps.create(s.timerOps.context, Watchdog_Timer, freeWatchdogContext, s.watchdog);
    s.entryCount.store(0);
    return OI_OK;
}

namespace {
// Whether this thread holds the stack lock: per thread, so no reset applies.
thread_local int t_stackLockHeld = 0;
}  // namespace

void OI_StackLock(void) {
    Wrapper& s = w();
    pthread_mutex_lock(&s.stackAccessMutex);
    ++t_stackLockHeld;
    if (s.entryCount.fetch_add(1) == 0) armWatchdog();
}

OI_BOOL OI_StackTryLock(void) {
    Wrapper& s = w();
    if (pthread_mutex_trylock(&s.stackAccessMutex) != 0) return FALSE;
    ++t_stackLockHeld;
    if (s.entryCount.fetch_add(1) == 0) armWatchdog();
    return TRUE;
}

OI_BOOL OI_StackLock_HeldByCaller(void) {
    return t_stackLockHeld > 0 ? TRUE : FALSE;
}

void OI_StackUnlock(void) {
    Wrapper& s = w();
    OI_BOOL txWork = OI_SeamInternal_TxPending();
    if (t_stackLockHeld > 0) --t_stackLockHeld;
    pthread_mutex_unlock(&s.stackAccessMutex);
    if (txWork) OI_SeamInternal_WakeTxLoop();
}

int OI_StackLock_CondWait(pthread_cond_t* cond) { return pthread_cond_wait(cond, &w().stackAccessMutex); }

OI_BOOL OI_StackLock_IsHeld(void) { return TRUE; }

OI_BOOL OI_Stack_IsRunning(void) { return w().running.load() ? TRUE : FALSE; }

OI_STATUS OI_StackWrapper_IsAvailable(OI_BOOL* available) {
    if (available) *available = TRUE;
    return OI_OK;
}

void OI_StackWrapper_Wake(OI_UINT32 ms) {
    Wrapper& s = w();
    if (!s.haveIdler) {
        s.nextWakeup = ms;  // before the thread exists; its start runs the dispatcher anyway
        return;
    }
    pthread_mutex_lock(&s.idlerMutex);
    s.nextWakeup = ms;
    pthread_cond_signal(&s.idler);
    pthread_mutex_unlock(&s.idlerMutex);
}

OI_UINT32 OI_StackWrapper_NextWakeup(void) {
    Wrapper& s = w();
    if (!s.haveIdler) return s.nextWakeup;
    pthread_mutex_lock(&s.idlerMutex);
    OI_UINT32 v = s.nextWakeup;
    pthread_mutex_unlock(&s.idlerMutex);
    return v;
}

OI_UINT32 OI_StackWrapper_EntryCount(void) { return w().entryCount.load(); }

void OI_StackWrapper_SetRunning(OI_BOOL running) {
    Wrapper& s = w();
    s.running.store(running != 0);
    if (running) s.nextWakeup = 0xFFFFFFFF;
}

void OI_StackWrapper_StartThread(void) {
    Wrapper& s = w();
    OI_Cond_Init(&s.idler);
    pthread_mutex_init(&s.idlerMutex, nullptr);
    s.haveIdler = true;
    platform::thread::Options options;
    options.name = "StackLoop";
    s.thread = platform::thread::Thread(std::move(options), stackLoop);
    if (!s.thread.started()) {
        OI_Printf("Failed to CreateThread ");
        OI_FatalError(OI_STATUS_INITIALIZATION_FAILED);
        return;
    }
    // The first pass goes straight to the dispatcher, where it waits for the stack lock that
    // the starting thread still holds.
    OI_StackWrapper_Wake(0);
}

void OI_StackWrapper_StopThread(void) {
    Wrapper& s = w();
    s.running.store(false);
    if (!s.haveIdler) return;
    OI_StackWrapper_Wake(0);
    if (s.thread.joinable()) s.thread.join();
}

void OI_StackWrapper_CancelWatchdog(void) {
    Wrapper& s = w();
    // The context belongs to the timer from here on; its finaliser frees it.
    if (s.timer) s.timerOps.cancel(s.timerOps.context, s.timer);
    else delete s.watchdog;
    s.timer = nullptr;
    s.watchdog = nullptr;
}

void OI_StackWrapper_DestroyLocks(void) {
    Wrapper& s = w();
    if (s.haveLock) {
        // The lock stays for the daemon's later entries; only a lock still held at this point
        // (what would make a destroy fail) is the fault it always was.
        int rc = pthread_mutex_trylock(&s.stackAccessMutex);
        if (rc != 0) {
            OI_Printf("Destroying stackAccessMutex failed with error: %s\n", strerror(rc));
            OI_FatalError(OI_STATUS_MUTEX_DESTROY_FAILED);
            return;
        }
        pthread_mutex_unlock(&s.stackAccessMutex);
        s.haveLock = false;
    }
    if (s.haveIdler) {
        s.haveIdler = false;
        int rc = pthread_mutex_destroy(&s.idlerMutex);
        pthread_cond_destroy(&s.idler);
        if (rc != 0) {
            OI_Printf("Destroying idlerMutex failed with error: %s\n", strerror(rc));
            OI_FatalError(OI_STATUS_MUTEX_DESTROY_FAILED);
        }
    }
}

void Watchdog_Timer(void* context) {
    Wrapper& s = w();
    auto* ctx = static_cast<WatchdogContext*>(context);
    if (pthread_mutex_trylock(&s.stackAccessMutex) != 0) {
        OI_UINT32 count = s.entryCount.load();
        if (count != ctx->lastSeen.load()) {
            ctx->lastSeen.store(count);
            ctx->struck.store(false);
        } else if (ctx->struck.load()) {
            OI_STACKSHOT_FUNC stackshot = s.stackshot.load();
            if (stackshot) stackshot("BT Stack Stuck", 0xbd15deadull);
            OI_Printf("Watchdog_Timer - Stack Mutex try lock failed and watchdog has struck twice -- abort\n");
            OI_Fatal_CaptureLogs();
            OI_Fatal_Terminate(OI_TERMINATE_ABORT, 0);
        } else {
            ctx->struck.store(true);
        }
        return;
    }
    OI_UINT32 count = s.entryCount.load();
    if (count == ctx->lastSeen.load()) {
        // Nobody entered the stack for a whole period: sleep until the next entry.
        if (s.timer) s.timerOps.suspend(s.timerOps.context, s.timer);
        s.entryCount.store(0);
    } else {
        ctx->lastSeen.store(count);
        ctx->struck.store(false);
    }
    pthread_mutex_unlock(&s.stackAccessMutex);
}
