#pragma once

// The bridge from the stack's log handles to the system log.

#include "stack/runtime/debug.h"

struct OI_LogHandle {
    OI_UINT8 module;
    char category[32];  // "Stack.<module name>"
    void* systemHandle;
};

#define OI_LOG_SUBSYSTEM "com.zelko.bluetooth"

void OI_LogSink_Open(OI_LogHandle* handle);
void OI_LogSink_Write(const OI_LOG_RECORD* record);

// An assertion requested while a message was being formatted; raised after it is written.
void OI_DebugInternal_DeferAssert(void);
void OI_DebugInternal_RaiseDeferredAssert(void);
