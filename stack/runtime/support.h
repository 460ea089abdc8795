#pragma once

// The support library: time arithmetic, string parsing, UUID names for logs and the stack's
// version, plus the lists, byte stream, command chains and configuration table.

#include "stack/runtime/bytestream.h"
#include "stack/runtime/cmdchain.h"
#include "stack/runtime/config.h"
#include "stack/runtime/list.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// ---- Time -----------------------------------------------------------------------------

OI_UINT32 OI_Time_ToMs(const OI_TIME* time);
OI_INT OI_Time_Compare(const OI_TIME* a, const OI_TIME* b);
// later must not be before earlier. Ticks are milliseconds / 102.4 rounded to nearest.
OI_UINT16 OI_Time_DiffTicks(const OI_TIME* earlier, const OI_TIME* later);
OI_UINT32 OI_Time_DiffMs(const OI_TIME* earlier, const OI_TIME* later);
OI_BOOL OI_Time_HasExpired(const OI_TIME* time);

// ---- Strings --------------------------------------------------------------------------

OI_UINT16 OI_WideStrLen(const OI_CHAR16* text);
// Returns the position after the number, or text itself when none was found (value then
// untouched). Decimal, or hexadecimal after "0x".
const OI_CHAR* OI_ParseInt(const OI_CHAR* text, OI_INT32* value);
OI_INT32 OI_atoi(const OI_CHAR* text);
OI_INT OI_StrCaseCmp(const OI_CHAR* a, const OI_CHAR* b);
// Six pairs of hex digits (each optionally followed by ":") into out, in text order.
const OI_CHAR* OI_ParseHex(const OI_CHAR* text, OI_UINT8 out[6]);
OI_BOOL OI_TryParseHex(const OI_CHAR* text, OI_UINT8 out[6]);

// ---- Names for logs -------------------------------------------------------------------

const OI_CHAR* OI_UUID16Text(OI_UINT16 value);
const OI_CHAR* OI_UUIDName(OI_UINT32 value);
const OI_CHAR* OI_UUID128Name(const OI_UUID128* uuid);

// ---- Start-up -------------------------------------------------------------------------

// The support module's initialisation step: runs the platform's support hook (none on Linux).
OI_STATUS OI_Support_Init(void);

// ---- Version --------------------------------------------------------------------------

const OI_CHAR* OI_StackVersion(void);
const OI_CHAR* OI_StackCopyright(void);
OI_STATUS OI_GetExternalTransports(OI_UINT8* count, const void** list);
