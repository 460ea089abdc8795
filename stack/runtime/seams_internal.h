#pragma once

// The runtime's own view of the registered seams.

#include "stack/runtime/seams.h"

OI_BOOL OI_SeamInternal_TxPending(void);
void OI_SeamInternal_WakeTxLoop(void);
void OI_SeamInternal_RunDump(OI_DUMP_SLOT slot);
void OI_SeamInternal_TraceMarker(const char* text);
void OI_SeamInternal_TraceTerminate(void);
// FALSE when no driver can be bound.
OI_BOOL OI_SeamInternal_EnsureDriver(void);
OI_STATUS OI_SeamInternal_TriggerCapture(OI_UINT32 argument);
OI_UINT8 OI_SeamInternal_UuidToBytes(OI_UINT8 dest[16], const void* uuid);
void OI_SeamInternal_DataElementPrint(OI_STRBUF* buffer, const void* element);
