#pragma once

// The host stack's port to the operating system: clocks, sleeping, threads and conditions,
// the private memory zone every stack allocation comes from, random bytes, the idle-sleep
// power assertion and power-log events.

#include <pthread.h>

#include <string>
#include <vector>

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// ---- Clocks ---------------------------------------------------------------------------

void OI_Time_Now(OI_TIME* now);
OI_UINT64 OI_Time_NowMs(void);
// The stack's clock in microseconds.
OI_UINT64 OI_Time_NowUs(void);
// Wall clock in UTC (seconds since the epoch) with its microseconds; 0 on success.
int OI_Time_GetUtcTime(OI_UINT32* seconds, OI_UINT32* microseconds);
// Wall clock corrected to local time; returns the platform call's result (0 on success).
int OI_Time_GetLocalTime(OI_UINT32* seconds, OI_UINT32* microseconds);
// Minutes west of UTC x 60, plus 3600 while daylight saving applies; untouched on failure.
void OI_Time_GetTimezoneOffset(OI_INT32* seconds);
void OI_Time_LocalNow(OI_TIME* now);
void OI_Time_LocalNowNs(OI_UINT32* high, OI_UINT32* low);
void OI_Time_AbsoluteTime(OI_UINT32* high, OI_UINT32* low);
void OI_Time_TimebaseInfo(OI_UINT32* numerator, OI_UINT32* denominator);
// Difference later - earlier of two absolute-clock values in nanoseconds; 1040 when later
// is before earlier.
OI_STATUS OI_AbsoluteTime_Diff(OI_UINT32 numerator, OI_UINT32 denominator, OI_UINT64 later, OI_UINT64 earlier,
                               OI_UINT64* diffNs);

void OI_Sleep(OI_UINT32 milliseconds);
void OI_USleep(OI_UINT32 microseconds);

// The clock the stack runs on. Tests replace it to drive time-outs without sleeping: the
// absolute clock and the timed condition wait that the stack thread sleeps in both go
// through it. A NULL argument restores the host's monotonic clock.
typedef struct {
    // The absolute clock in its own units (converted with timebase()).
    OI_UINT64 (*absoluteTime)(void* context);
    void (*timebase)(void* context, OI_UINT32* numerator, OI_UINT32* denominator);
    // Waits on cond (mutex held by the caller) for at most ms milliseconds of this clock.
    // Returns 0 when signalled (spurious wake-ups allowed), ETIMEDOUT when the time passed.
    int (*condTimedWaitMs)(void* context, pthread_cond_t* cond, pthread_mutex_t* mutex, OI_UINT32 ms);
    void* context;
} OI_PORT_CLOCK;
void OI_Port_SetClock(const OI_PORT_CLOCK* clock);
// Timed wait through the installed clock.
int OI_Port_CondTimedWaitMs(pthread_cond_t* cond, pthread_mutex_t* mutex, OI_UINT32 ms);

// ---- Threads and conditions -----------------------------------------------------------

typedef pthread_t OI_THREAD;
typedef void* (*OI_THREAD_FUNC)(void* argument);
typedef pthread_cond_t OI_COND;

OI_BOOL OI_Thread_CreateDetached(OI_THREAD* thread, OI_THREAD_FUNC function, void* argument);
// Real-time round-robin scheduling with that priority.
OI_BOOL OI_Thread_SetPriority(OI_THREAD thread, OI_INT priority);
OI_BOOL OI_Thread_SetTimeConstraint(OI_THREAD thread, OI_UINT32 period, OI_UINT32 computation,
                                    OI_UINT32 constraint, OI_BOOL preemptible);
// Names the calling thread.
OI_BOOL OI_Thread_SetName(const char* name);
OI_BOOL OI_Cond_Init(OI_COND* cond);
int OI_Cond_Signal(OI_COND* cond);
OI_BOOL OI_Cond_Destroy(OI_COND* cond);

// ---- Memory zone ----------------------------------------------------------------------

// The MEMMGR configuration record: a field not read here, then a pointer to a memory
// description whose second field is the zone's initial size.
typedef struct {
    OI_UINT32 reserved;
    OI_UINT32 initialSize;
} OI_MEMMGR_DESCRIPTION;
typedef struct {
    OI_UINT32 reserved;
    const OI_MEMMGR_DESCRIPTION* memory;
} OI_CONFIG_MEMMGR;

#define OI_MEMMGR_DEFAULT_ZONE_SIZE 0x20000u
#define OI_MEMMGR_ZONE_NAME "BTStack"

// Creates the zone "BTStack"; 104 when it cannot be created (or already exists).
OI_STATUS OI_MEMMGR_Init(const OI_CONFIG_MEMMGR* config);
// Destroys the zone, freeing every allocation still in it.
OI_STATUS OI_MEMMGR_Terminate(void);
OI_BOOL OI_MEMMGR_IsTerminated(void);

// Allocations from the zone; NULL when there is no zone or no memory. Every caller handles
// NULL.
void* OI_Malloc(size_t size);
void* OI_Calloc(size_t size);
void OI_Free(void* block);
// Several blocks under one hold of the zone's lock, for callers that take or give back a few
// at once. Each block is allocated as by OI_Malloc and may fail on its own; when one fails,
// those before it are freed again and FALSE is returned. Freeing skips NULL entries.
OI_BOOL OI_MallocEach(void** blocks, const size_t* sizes, OI_UINT32 count);
void OI_FreeEach(void* const* blocks, OI_UINT32 count);

// What the zone holds: its name, initial size, live allocations and their bytes.
typedef struct {
    const char* name;
    size_t initialSize;
    size_t allocations;
    size_t bytesInUse;
} OI_MEMMGR_STATS;
OI_BOOL OI_MEMMGR_GetStats(OI_MEMMGR_STATS* stats);
// Makes allocations fail after `count` more succeed (-1 turns it off); for exercising the
// out-of-memory paths.
void OI_MEMMGR_FailAfter(OI_INT32 count);

// ---- Random bytes ---------------------------------------------------------------------

void OI_RandomBytes(OI_UINT8* buffer, OI_UINT16 length);

// ---- Idle-sleep power assertion -------------------------------------------------------

void OI_PowerAssert(void);
void OI_PowerDeassert(void);

// The platform's assertion service. create() is given the kind "PreventUserIdleSystemSleep",
// level 255 and the name "com.zelko.BTStack"; both calls run in order on the serial queue
// "com.zelko.BTStack.KDPMAssertion". Without a service installed the stack only keeps the
// held state.
typedef struct {
    OI_BOOL (*create)(void* context, const char* kind, OI_UINT32 level, const char* name);
    void (*release)(void* context);
    void* context;
} OI_POWER_ASSERTION_SERVICE;
void OI_Port_SetPowerAssertionService(const OI_POWER_ASSERTION_SERVICE* service);
// Whether the platform assertion is held once the queued work is done.
OI_BOOL OI_PowerAssert_IsHeld(void);
OI_UINT32 OI_PowerAssert_RefCount(void);

// ---- Power-log events -----------------------------------------------------------------

typedef enum {
    OI_AMPVANE_UINT = 1,
    OI_AMPVANE_INT = 2,
    OI_AMPVANE_STRING = 4,
    OI_AMPVANE_BOOL = 5,
    OI_AMPVANE_BDADDR = 17,
    OI_AMPVANE_BYTES = 18,
    OI_AMPVANE_BYTES2 = 19,
} OI_AMPVANE_TYPE;

// The stack's typed value: small integers inline, others by pointer.
typedef struct {
    OI_UINT8 type;
    OI_UINT16 size;
    union {
        OI_UINT32 u;
        OI_INT32 i;
        OI_BOOL b;
        const void* ptr;
    } value;
} OI_AMPVANE_VALUE;

// The converted value handed to the power-log service.
struct OI_AmpvaneValue {
    enum Kind { UInt8, UInt16, UInt32, Int8, Int16, Int32, String, Bool, Data } kind;
    OI_UINT64 u = 0;
    OI_INT64 i = 0;
    bool b = false;
    std::string s;
    std::vector<OI_UINT8> data;
};

// The power-log service's registered-event function (client id, event name, {key: value}).
typedef void (*OI_AMPVANE_LOG_FUNC)(OI_INT32 clientId, const char* eventName, const char* key,
                                    const OI_AmpvaneValue& value);
// Installs the service's function; NULL means the service is missing and events are dropped.
void OI_Port_SetPowerLogFunction(OI_AMPVANE_LOG_FUNC function);
#define OI_AMPVANE_CLIENT_ID 35
void OI_Ampvane_LogEvent(const char* eventName, const char* key, const OI_AMPVANE_VALUE* value);
