#pragma once

// Stack logging: one system-log handle per stack module, the stack's own print engine with
// its conversions ("%!" status, "%:" device address, "%@" hex dump ...), one shared 4096-byte
// message buffer, the assertion hook, the diagnostic hook and the internal-build stack dump.

#include <stdarg.h>

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// ---- Module numbers (log handles 0..87; 0..68 also index the configuration table) -----

enum {
    OI_MODULE_AT = 0,
    OI_MODULE_A2DP = 1,
    OI_MODULE_AVCTP = 2,
    OI_MODULE_AVDTP = 3,
    OI_MODULE_AVRCP = 4,
    OI_MODULE_BIP_CLI = 5,
    OI_MODULE_BIP_SRV = 6,
    OI_MODULE_BNEP = 7,
    OI_MODULE_BPP_SENDER = 8,
    OI_MODULE_BPP_PRINTER = 9,
    OI_MODULE_CTP = 10,
    OI_MODULE_DUN = 11,
    OI_MODULE_FAX = 12,
    OI_MODULE_FTP_CLI = 13,
    OI_MODULE_FTP_SRV = 14,
    OI_MODULE_HANDSFREE = 15,
    OI_MODULE_HANDSFREE_AG = 16,
    OI_MODULE_HCRP_CLI = 17,
    OI_MODULE_HCRP_SRV = 18,
    OI_MODULE_HEADSET = 19,
    OI_MODULE_HEADSET_AG = 20,
    OI_MODULE_HID = 21,
    OI_MODULE_INTERCOM = 22,
    OI_MODULE_OBEX_CLI = 23,
    OI_MODULE_OBEX_SRV = 24,
    OI_MODULE_OPP_CLI = 25,
    OI_MODULE_OPP_SRV = 26,
    OI_MODULE_PAN = 27,
    OI_MODULE_PBAP_CLI = 28,
    OI_MODULE_PBAP_SRV = 29,
    OI_MODULE_SAP_CLI = 30,
    OI_MODULE_SAP_SRV = 31,
    OI_MODULE_SPP = 32,
    OI_MODULE_SYNC_CLI = 33,
    OI_MODULE_SYNC_SRV = 34,
    OI_MODULE_SYNC_CMD_CLI = 35,
    OI_MODULE_SYNC_CMD_SRV = 36,
    OI_MODULE_SYNCML = 37,
    OI_MODULE_TCS = 38,
    OI_MODULE_VDP = 39,
    OI_MODULE_COMMON_CONFIG = 40,
    OI_MODULE_CMDCHAIN = 41,
    OI_MODULE_DISPATCH = 42,
    OI_MODULE_DATAELEM = 43,
    OI_MODULE_DEVMGR = 44,
    OI_MODULE_DEVMGR_MODES = 45,
    OI_MODULE_HCI = 46,
    OI_MODULE_L2CAP = 47,
    OI_MODULE_MEMMGR = 48,
    OI_MODULE_POLICYMGR = 49,
    OI_MODULE_RFCOMM = 50,
    OI_MODULE_RFCOMM_SD = 51,
    OI_MODULE_SDP_CLI = 52,
    OI_MODULE_SDP_SRV = 53,
    OI_MODULE_SDP_DB = 54,
    OI_MODULE_SECMGR = 55,
    OI_MODULE_SNIFFLOG = 56,
    OI_MODULE_SUPPORT = 57,
    OI_MODULE_TRANSPORT = 58,
    OI_MODULE_TEST = 59,
    OI_MODULE_XML = 60,
    OI_MODULE_DI = 61,
    OI_MODULE_DEVMGR_SCO = 62,
    OI_MODULE_DEVMGR_INQ = 63,
    OI_MODULE_FM = 64,
    OI_MODULE_HS = 65,
    OI_MODULE_LE = 66,
    OI_MODULE_LESMP = 67,
    OI_MODULE_ATT_GATT = 68,
    OI_MODULE_BHAPI = 69,
    OI_MODULE_BHCLI = 70,
    OI_MODULE_BHSRV = 71,
    OI_MODULE_MSGQ = 72,
    OI_MODULE_BHAPI_TRANSPORT = 73,
    OI_MODULE_BLST_SRV = 74,
    OI_MODULE_BLST_CLI = 75,
    OI_MODULE_OEM = 76,
    OI_MODULE_APP = 77,
    OI_MODULE_MAP = 78,
    OI_MODULE_CL = 79,
    OI_MODULE_HXP = 80,
    OI_MODULE_HXLP = 81,
    OI_MODULE_VSC = 82,
    OI_MODULE_QSP = 83,
    OI_MODULE_TS = 84,
    OI_MODULE_TSALGORITHM = 85,
    OI_MODULE_ALL = 86,
    OI_MODULE_UNKNOWN = 87,
};
#define OI_NUM_LOG_MODULES 88
// Modules that also have a configuration-table slot and an initialisation flag.
#define OI_NUM_STACK_MODULES 69

// Log levels of the stack's idiom.
#define OI_DBG_MSG_DEFAULT 0
#define OI_DBG_MSG_ERROR 2

// ---- Log handles ----------------------------------------------------------------------

struct OI_LogHandle;
typedef const OI_LogHandle* OI_LOG_HANDLE;

// The module's handle (subsystem "com.zelko.bluetooth", category "Stack.<name>"); numbers
// above 87 get the UNKNOWN handle.
OI_LOG_HANDLE OI_Log_GetHandle(OI_UINT32 module);
const char* OI_Log_HandleCategory(OI_LOG_HANDLE handle);
const char* OI_Debug_ModuleName(OI_UINT32 module);
OI_BOOL OI_Debug_IsEnabled(OI_UINT8 level, OI_UINT8 module);

// ---- The logging idiom ----------------------------------------------------------------

// Formats into the debug buffer and writes it on the module's handle at the error level as
// "%{public}s (status=%{bluetooth:OI_STATUS}u)" with the status (OI_STATUS_NONE when none).
void OI_Log_Error(OI_UINT8 module, OI_STATUS status, const char* format, ...);
// The error sites that log "%{public}s" alone.
void OI_Log_ErrorText(OI_UINT8 module, const char* format, ...);
// Default level, " %{public}s".
void OI_Log_Default(OI_UINT8 module, const char* format, ...);

#define OI_LOG_ERROR(module, status, ...) OI_Log_Error((module), (status), __VA_ARGS__)
#define OI_LOG_ERROR_TEXT(module, ...) OI_Log_ErrorText((module), __VA_ARGS__)
#define OI_DBGPRINT(module, ...) OI_Log_Default((module), __VA_ARGS__)

// Where formatted records go. The default writes them to the system log; tests add an
// observer to see exactly what was logged.
typedef enum { OI_LOG_LEVEL_DEFAULT = 0, OI_LOG_LEVEL_ERROR = 2 } OI_LOG_LEVEL;
typedef struct {
    OI_LOG_HANDLE handle;
    OI_LOG_LEVEL level;
    // The system-log format: "%{public}s (status=%{bluetooth:OI_STATUS}u)", "%{public}s" or
    // " %{public}s".
    const char* format;
    const char* text;
    OI_BOOL hasStatus;
    OI_STATUS status;
} OI_LOG_RECORD;
typedef void (*OI_LOG_OBSERVER)(void* context, const OI_LOG_RECORD* record);
void OI_Log_SetObserver(OI_LOG_OBSERVER observer, void* context);

// ---- Print engine ---------------------------------------------------------------------

typedef struct {
    OI_BOOL growable;
    OI_UINT16 capacity;
    OI_UINT16 length;
    OI_CHAR* text;
} OI_STRBUF;

#define OI_DEBUG_BUFFER_SIZE 4096
#define OI_TEXT_BUFFER_SIZE 2048

OI_STATUS OI_Debug_FormatMessage(const char* format, ...);
OI_STATUS OI_Debug_VFormatMessage(const char* format, va_list args);
char* OI_Debug_GetBuffer(void);

void OI_Printf(const char* format, ...);
void OI_VPrintf(const char* format, va_list args);
// Number of characters written, or -1 (NULL buffer, size 0, format error). At most size - 2
// characters are written, then the NUL.
OI_INT OI_SNPrintf(char* buffer, OI_UINT16 size, const char* format, ...);
OI_INT OI_VSNPrintf(char* buffer, OI_UINT16 size, const char* format, va_list args);

const char* OI_BDAddrText(const BD_ADDR* addr);
const char* OI_HexDumpText(const OI_BYTE* data, OI_UINT16 length);
const char* OI_EncryptionModeText(OI_UINT8 mode);
const char* OI_LinkTypeText(OI_UINT8 type);
const char* OI_LinkModeText(OI_UINT8 mode);
const char* OI_RoleText(OI_UINT8 role);

// A growable buffer of `size` bytes; 106 when the allocation fails (capacity 0 then).
OI_STATUS OI_StrBuf_Init(OI_STRBUF* buffer, OI_UINT16 size);
// A fixed buffer over caller storage (capacity bytes, one kept for the NUL).
void OI_StrBuf_InitFixed(OI_STRBUF* buffer, OI_CHAR* storage, OI_UINT16 capacity);
void OI_StrBuf_Free(OI_STRBUF* buffer);
OI_STATUS OI_StrBuf_Printf(OI_STRBUF* buffer, const char* format, ...);
OI_STATUS OI_StrBuf_VPrintf(OI_STRBUF* buffer, const char* format, va_list args);
const char* OI_StrBuf_CStr(OI_STRBUF* buffer);

// Appending operations of the engine (0, or 106 when a growable buffer cannot grow).
OI_STATUS OI_StrBuf_AppendN(OI_STRBUF* buffer, const char* text, OI_UINT16 n);
OI_STATUS OI_StrBuf_AppendStr(OI_STRBUF* buffer, const char* text);
OI_STATUS OI_StrBuf_AppendStrEscaped(OI_STRBUF* buffer, const char* text);
OI_STATUS OI_StrBuf_AppendBytesEscaped(OI_STRBUF* buffer, const OI_BYTE* bytes, OI_UINT16 n);
OI_STATUS OI_StrBuf_AppendBlanks(OI_STRBUF* buffer, OI_UINT16 n);
OI_STATUS OI_StrBuf_AppendHex(OI_STRBUF* buffer, OI_UINT32 value, OI_UINT8 digits);
OI_STATUS OI_StrBuf_AppendInt(OI_STRBUF* buffer, OI_INT32 value);
OI_STATUS OI_StrBuf_AppendUInt(OI_STRBUF* buffer, OI_UINT32 value);
OI_STATUS OI_StrBuf_AppendUtf16(OI_STRBUF* buffer, const OI_CHAR16* text, OI_UINT16 maxUnits);

// UTF-16 to UTF-8, advancing *source and *dest past what was converted.
typedef enum {
    OI_UTF_OK = 0,
    OI_UTF_SOURCE_EXHAUSTED = 1,  // a high surrogate is the last unit of the source
    OI_UTF_TARGET_EXHAUSTED = 2,  // the next character does not fit (nothing of it written)
    OI_UTF_SOURCE_ILLEGAL = 3,
} OI_UTF_RESULT;
OI_UTF_RESULT OI_Utf16ToUtf8(const OI_CHAR16** source, const OI_CHAR16* sourceEnd, OI_UINT8** dest,
                             OI_UINT8* destEnd, OI_BOOL strict);

// Pointer and length argument of "%~" (encoding 1 UTF-8, 2 UTF-16LE, 3 UTF-16BE).
typedef struct {
    const OI_BYTE* data;
    OI_UINT32 length;
} OI_DEBUG_TEXT_DATA;

// ---- Hooks ----------------------------------------------------------------------------

// The stack's assertion hook: asks the controller driver for a capture; never stops.
void OI_AssertCapture(void);
#define OI_ASSERT(cond)                  \
    do {                                 \
        if (!(cond)) OI_AssertCapture(); \
    } while (0)

typedef void (*OI_DIAG_HOOK)(OI_INT kind, const char* description, const char* componentId,
                             const char* componentName, const char* componentVersion);
void OI_SetDiagHook(OI_DIAG_HOOK hook);
void OI_CallDiagHook(OI_INT kind, const char* description, const char* componentId, const char* componentName,
                     const char* componentVersion);

// Internal builds only: prints the reason and dumps every layer's state.
void OI_StackDump(OI_STATUS reason);
