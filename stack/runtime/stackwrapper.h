#pragma once

// The stack lock, the stack thread "StackLoop" and the watchdog. Every thread that enters
// the host stack brackets its work with OI_StackLock / OI_StackUnlock; the lock is not
// recursive. The stack thread sleeps until the dispatcher's next deadline and runs it.

#include <pthread.h>

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// Creates the stack lock and the suspended watchdog; 108 when the mutex cannot be created.
OI_STATUS OI_StackWrapperToken_Init(void);
void OI_StackLock(void);
void OI_StackUnlock(void);
// Takes the lock only when it is free at once; TRUE when taken. Diagnostics use it so that
// they never wait on a lock their own thread may hold.
OI_BOOL OI_StackTryLock(void);
// Waits on cond with the stack lock as its mutex (the caller holds the lock).
int OI_StackLock_CondWait(pthread_cond_t* cond);
// Always TRUE: the stack dump relies on it and never takes the lock itself.
OI_BOOL OI_StackLock_IsHeld(void);
// Whether the calling thread holds the stack lock (the stack thread does while it runs stack
// work): a caller that would wait for the stack must not.
OI_BOOL OI_StackLock_HeldByCaller(void);
OI_BOOL OI_Stack_IsRunning(void);
OI_STATUS OI_StackWrapper_IsAvailable(OI_BOOL* available);
// The dispatcher's wake callback: the time in ms until its next deadline.
void OI_StackWrapper_Wake(OI_UINT32 ms);

// The pieces of the start-up and termination sequence, in the order it calls them:
//   OI_StackWrapper_SetRunning(TRUE)   running, nothing scheduled yet
//   OI_StackWrapperToken_Init          the lock and the watchdog
//   OI_StackWrapper_StartThread        called with the stack lock held
//   ...
//   OI_StackWrapper_StopThread         running FALSE, wakes and joins the thread (called
//                                      without the stack lock: the thread may be waiting for it)
//   OI_StackWrapper_CancelWatchdog     with the stack lock held
//   OI_StackWrapper_DestroyLocks       after the lock is released
void OI_StackWrapper_SetRunning(OI_BOOL running);
void OI_StackWrapper_StartThread(void);
void OI_StackWrapper_StopThread(void);
void OI_StackWrapper_CancelWatchdog(void);
void OI_StackWrapper_DestroyLocks(void);

// The next wake-up as last reported by the dispatcher (0xFFFFFFFF: nothing scheduled).
OI_UINT32 OI_StackWrapper_NextWakeup(void);
// Entries into the stack since the watchdog last found it idle.
OI_UINT32 OI_StackWrapper_EntryCount(void);

// ---- Watchdog -------------------------------------------------------------------------

#define OI_WATCHDOG_PERIOD_MS 10000u
#define OI_WATCHDOG_LEEWAY_MS 1000u

// The timer the watchdog runs on; by default a timer source on the global utility queue.
// Tests install their own and fire it by hand.
typedef struct {
    // A suspended timer that calls handler(argument) on each firing, and finalizer(argument)
    // once after it was cancelled and no firing runs any more.
    void* (*create)(void* context, void (*handler)(void* argument), void (*finalizer)(void* argument),
                    void* argument);
    // Schedules (first firing after firstMs, then every intervalMs) and resumes it.
    void (*arm)(void* context, void* timer, OI_UINT32 firstMs, OI_UINT32 intervalMs, OI_UINT32 leewayMs);
    // Stops it firing until it is armed again; a suspended timer costs no wake-up.
    void (*suspend)(void* context, void* timer);
    // Stops and releases it; no firing starts afterwards, and the finalizer follows.
    void (*cancel)(void* context, void* timer);
    void* context;
} OI_WATCHDOG_TIMER_OPS;
// NULL restores the default timer. Takes effect at the next OI_StackWrapperToken_Init.
void OI_StackWrapper_SetWatchdogTimer(const OI_WATCHDOG_TIMER_OPS* ops);
// The default timer's operations.
const OI_WATCHDOG_TIMER_OPS* OI_StackWrapper_DefaultWatchdogTimer(void);

// The platform's stackshot request (reason, exception code); Linux has none.
typedef void (*OI_STACKSHOT_FUNC)(const char* reason, OI_UINT64 exceptionCode);
void OI_StackWrapper_SetStackshotFunction(OI_STACKSHOT_FUNC stackshot);

// One watchdog check, as the timer runs it.
void Watchdog_Timer(void* context);
