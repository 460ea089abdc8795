#pragma once

// The dispatcher: the host stack's only source of deferred and timed work. Functions run on
// the stack thread under the stack lock; time counts in ticks of 100 ms.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// A registration: the entry's index in the upper 16 bits, its serial in the lower 16.
typedef OI_UINT32 OI_CALLBACK_HANDLE;
typedef OI_UINT16 OI_INTERVAL;  // ticks of 100 ms

#define OI_TICKS_PER_SECOND 10
#define OI_SECONDS(n) ((OI_INTERVAL)((n) * OI_TICKS_PER_SECOND))
#define OI_MSECONDS(n) ((OI_INTERVAL)(((n) + 99) / 100))

// The copied argument of a dispatcher function.
typedef struct {
    OI_INT16 size;
    void* data;
} OI_DISPATCH_ARG;

#define Dispatch_SetArg(arg, value) \
    do {                            \
        (arg).size = sizeof(value); \
        (arg).data = &(value);      \
    } while (0)
#define Dispatch_GetArg(argPtr, type) (*(type*)((argPtr)->data))

typedef void (*DISPATCH_CB_FUNC)(OI_DISPATCH_ARG* argument);
// Told the time in ms until the nearest deadline.
typedef void (*OI_DISPATCH_WAKE_FUNC)(OI_UINT32 ms);


void OI_Dispatch_Init(const void* config, OI_DISPATCH_WAKE_FUNC wake);
OI_STATUS OI_Dispatch_RegisterFunc(DISPATCH_CB_FUNC function, const OI_DISPATCH_ARG* argument,
                                   OI_CALLBACK_HANDLE* handle);
OI_STATUS OI_Dispatch_RegisterTimedFunc(DISPATCH_CB_FUNC function, const OI_DISPATCH_ARG* argument,
                                        OI_INTERVAL timeout, OI_CALLBACK_HANDLE* handle);
OI_STATUS OI_Dispatch_SetFuncTimeout(OI_CALLBACK_HANDLE handle, OI_INTERVAL timeout);
OI_STATUS OI_Dispatch_CancelFunc(OI_CALLBACK_HANDLE handle);
OI_STATUS OI_Dispatch_CallFunc(OI_CALLBACK_HANDLE handle);
OI_BOOL OI_Dispatch_IsValidHandle(OI_CALLBACK_HANDLE handle);
OI_UINT16 OI_Dispatch_Run(void);
void OI_Dispatch_RunPending(void);
void OI_Dispatch_Dump(void);
// Drops the table (stack termination; the memory zone goes with it).
void OI_Dispatch_Terminate(void);

// Now in ticks, as the dispatcher counts them.
OI_UINT16 OI_Dispatch_NowTicks(void);
