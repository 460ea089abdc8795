// Log handles, the logging idiom, the single-value text helpers and the assertion and
// diagnostic hooks.

#include "stack/runtime/debug.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "stack/runtime/log_sink.h"
#include "stack/runtime/seams_internal.h"

namespace {

// Turns log calls into records for the log sink: text is formatted into a per-thread buffer,
// joined with the module's handle, level and optional status, and written out. An assertion
// deferred on the thread is raised only after that write, because a capture may print and so
// overwrite the same buffer. The helpers that return text use a second per-thread buffer, so their
// result can be an argument of a log call. The names below are indexed by module number, so their
// order must follow the OI_MODULE_ values.
const char* const kModuleNames[OI_NUM_LOG_MODULES] = {
    "AT",        "A2DP",       "AVCTP",     "AVDTP",        "AVRCP",     "BIP",        "BIP",
    "BNEP",      "BPP",        "BPP",       "CTP",          "DUN",       "FAX",        "FTP",
    "FTP",       "HANDSFREE",  "HANDSFREE_AG", "HCRP_CLI",  "HCRP_SRV",  "HEADSET",    "HEADSET_AG",
    "HID",       "INTERCOM",   "OBEX",      "OBEX",         "OPP",       "OPP",        "PAN",
    "PBAP",      "PBAP",       "SAP",       "SAP",          "SPP",       "SYNC",       "SYNC",
    "SYNC",      "SYNC",       "SYNCML",    "TCS",          "VDP",       "COMMON_CONFIG", "CMDCHAIN",
    "DISPATCH",  "DATAELEM",   "DEVMGR",    "DEVMGR",       "HCI",       "L2CAP",      "MEMMGR",
    "POLICYMGR", "RFCOMM",     "RFCOMM_SD", "SDP",          "SDP",       "SDP",        "SECMGR",
    "SNIFFLOG",  "SUPPORT",    "TRANSPORT", "TEST",         "XML",       "DI",         "DEVMGR_SCO",
    "DEVMGR_INQ", "FM",        "HS",        "LE",           "LESMP",     "ATT_GATT",   "BHAPI",
    "BHCLI",     "BHSRV",      "MSGQ",      "BHAPI_TRANSPORT", "BLST_SRV", "BLST_CLI", "OEM",
    "APP",       "MAP",        "CL",        "HXP",          "HXLP",      "VSC",        "QSP",
    "TS",        "TSAlgorithm", "ALL",      "UNKNOWN",
};

OI_LogHandle g_handles[OI_NUM_LOG_MODULES];
std::once_flag g_handlesOnce;

// Runs once, under g_handlesOnce, before the first handle is given out. Module 47, for example,
// gets the category "Stack.L2CAP"; snprintf cuts a name that would not fit.
void createHandles() {
    for (int i = 0; i < OI_NUM_LOG_MODULES; ++i) {
        g_handles[i].module = static_cast<OI_UINT8>(i);
        snprintf(g_handles[i].category, sizeof g_handles[i].category, "Stack.%s", kModuleNames[i]);
        OI_LogSink_Open(&g_handles[i]);
    }
}

// Atomic because the hook may be set on one thread while another is calling it.
std::atomic<OI_DIAG_HOOK> g_diagHook{nullptr};

// The message buffer is per thread: stack code logs under the stack lock, but the watchdog,
// start-up and the fatal path print from other threads at the same time.
thread_local char t_debugBuffer[OI_DEBUG_BUFFER_SIZE];
// One buffer per thread for all text helpers: a second call overwrites the first result, so two
// results cannot be used in the same log call.
thread_local char t_textBuffer[OI_TEXT_BUFFER_SIZE];

// Formats into the thread's debug buffer. What the formatter refuses is replaced by a line that
// names the format (for OI_Printf's callers, with the status as well).
OI_STATUS formatInto(const char* format, va_list args, bool forPrintf = false) {
    OI_STRBUF b;
    OI_StrBuf_InitFixed(&b, t_debugBuffer, OI_DEBUG_BUFFER_SIZE);
    va_list copy;
    va_copy(copy, args);
    OI_STATUS st = OI_StrBuf_VPrintf(&b, format, copy);
    va_end(copy);
    if (st != OI_OK) {
        // Drops whatever was written before the failure. The refused format is then passed as a
        // "%s" argument, so its own conversions are not interpreted again.
        b.length = 0;
        if (forPrintf)
            OI_StrBuf_Printf(&b, "Invalid parameter in debug output %! \"%s\"", st,
                             format ? format : "(null)");
        else
            OI_StrBuf_Printf(&b, "Bad format string in debug output: \"%s\"", format ? format : "(null)");
    }
    t_debugBuffer[b.length] = '\0';
    // The original failure is returned even though the buffer now holds a printable replacement
    // line.
    return st;
}

// A flag, not a count: several deferrals before the next record lead to a single capture.
thread_local bool t_assertDeferred = false;

// Expects the message in this thread's debug buffer already. The record is a local and its text
// points into that buffer, so both hold good only during the sink call.
void emit(OI_UINT8 module, OI_LOG_LEVEL level, const char* format, OI_BOOL hasStatus, OI_STATUS status) {
    OI_LOG_RECORD record = {OI_Log_GetHandle(module), level, format, t_debugBuffer, hasStatus, status};
    OI_LogSink_Write(&record);
    OI_DebugInternal_RaiseDeferredAssert();
}

}  // namespace

void OI_DebugInternal_DeferAssert(void) { t_assertDeferred = true; }

void OI_DebugInternal_RaiseDeferredAssert(void) {
    if (!t_assertDeferred) return;
    // Cleared before the capture, which may print: that print comes back here through emit, and a
    // flag still set would recurse without end.
    t_assertDeferred = false;
    OI_AssertCapture();
}

OI_LOG_HANDLE OI_Log_GetHandle(OI_UINT32 module) {
    std::call_once(g_handlesOnce, createHandles);
    // The address points into a static array, so callers may keep it.
    return &g_handles[module < OI_NUM_LOG_MODULES ? module : static_cast<OI_UINT32>(OI_MODULE_UNKNOWN)];
}

const char* OI_Log_HandleCategory(OI_LOG_HANDLE handle) { return handle ? handle->category : nullptr; }

// Unlike OI_Log_GetHandle, a number out of range gives a null pointer here, not the UNKNOWN entry.
const char* OI_Debug_ModuleName(OI_UINT32 module) {
    return module < OI_NUM_LOG_MODULES ? kModuleNames[module] : nullptr;
}

OI_BOOL OI_Debug_IsEnabled(OI_UINT8, OI_UINT8) { return TRUE; }

OI_STATUS OI_Debug_VFormatMessage(const char* format, va_list args) { return formatInto(format, args); }

OI_STATUS OI_Debug_FormatMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    OI_STATUS st = formatInto(format, args);
    va_end(args);
    return st;
}

// The text lasts until the next message formatted on this thread, and another thread calling this
// gets its own buffer.
char* OI_Debug_GetBuffer(void) { return t_debugBuffer; }

namespace {
// Two formats are in play: format is for the stack's print engine and is used up here, while
// systemFormat goes on to the sink with the finished text. The formatting status can be ignored
// because a failure leaves a replacement line in the buffer.
void logV(OI_UINT8 module, OI_LOG_LEVEL level, const char* systemFormat, OI_BOOL hasStatus, OI_STATUS status,
          const char* format, va_list args) {
    formatInto(format, args);
    emit(module, level, systemFormat, hasStatus, status);
}
}  // namespace

void OI_Log_Error(OI_UINT8 module, OI_STATUS status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The status travels beside the text and is not consumed by format; a caller wanting it in the
    // message too passes it again for a "%!".
    logV(module, OI_LOG_LEVEL_ERROR, "%{public}s (status=%{bluetooth:OI_STATUS}u)", TRUE, status, format, args);
    va_end(args);
}

void OI_Log_ErrorText(OI_UINT8 module, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logV(module, OI_LOG_LEVEL_ERROR, "%{public}s", FALSE, OI_STATUS_NONE, format, args);
    va_end(args);
}

void OI_Log_Default(OI_UINT8 module, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logV(module, OI_LOG_LEVEL_DEFAULT, " %{public}s", FALSE, OI_STATUS_NONE, format, args);
    va_end(args);
}

void OI_VPrintf(const char* format, va_list args) {
    formatInto(format, args, true);
    emit(OI_MODULE_UNKNOWN, OI_LOG_LEVEL_DEFAULT, "%{public}s", FALSE, OI_STATUS_NONE);
}

void OI_Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    OI_VPrintf(format, args);
    va_end(args);
}

namespace {
const char* formatText(const char* format, ...) {
    OI_STRBUF b;
    OI_StrBuf_InitFixed(&b, t_textBuffer, OI_TEXT_BUFFER_SIZE);
    va_list args;
    va_start(args, format);
    // The status is dropped and no replacement line is made, so a refused format yields just what
    // the buffer holds up to b.length.
    OI_StrBuf_VPrintf(&b, format, args);
    va_end(args);
    t_textBuffer[b.length] = '\0';
    return t_textBuffer;
}
}  // namespace

const char* OI_BDAddrText(const BD_ADDR* addr) { return formatText("%:", addr); }

const char* OI_HexDumpText(const OI_BYTE* data, OI_UINT16 length) { return formatText("%@", data, (int)length); }

const char* OI_EncryptionModeText(OI_UINT8 mode) {
    switch (mode) {
        case 0: return "Encryption off";
        case 1: return "Encryption E0 enabled";
        case 2: return "Encryption AES_CCM enabled";
        default: return "unknown";
    }
}

const char* OI_LinkTypeText(OI_UINT8 type) {
    switch (type) {
        case 0: return "SCO";
        case 1: return "ACL";
        case 2: return "eSCO";
        default: return "unknown";
    }
}

const char* OI_LinkModeText(OI_UINT8 mode) {
    switch (mode) {
        case 0: return "active";
        case 1: return "hold";
        case 2: return "sniff";
        default: return "unknown";
    }
}

const char* OI_RoleText(OI_UINT8 role) {
    switch (role) {
        case 0: return "MASTER";
        // The trailing blank gives both role names six characters.
        case 1: return "SLAVE ";
        default: return "unknown";
    }
}

// Execution goes on after a capture, so code following a failed OI_ASSERT must still cope with the
// bad condition.
void OI_AssertCapture(void) {
    if (!OI_SeamInternal_EnsureDriver()) {
        OI_Printf("BT driver not ready yet!, skipping");
        return;
    }
    OI_STATUS st = OI_SeamInternal_TriggerCapture(0);
    // A driver that does not implement captures is passed over silently; other failures are
    // printed.
    if (st != OI_OK && st != OI_STATUS_NOT_IMPLEMENTED) {
        OI_Printf("Calling HciDriver_t::triggerCapture failed with status %!", st);
    }
}

void OI_SetDiagHook(OI_DIAG_HOOK hook) { g_diagHook.store(hook); }

void OI_CallDiagHook(OI_INT kind, const char* description, const char* componentId, const char* componentName,
                     const char* componentVersion) {
    // Loaded once, so a hook cleared by another thread between the test and the call cannot turn
    // into a call through null.
    OI_DIAG_HOOK hook = g_diagHook.load();
    if (hook) hook(kind, description, componentId, componentName, componentVersion);
}
