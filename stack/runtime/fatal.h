#pragma once

// Fatal errors, restart requests and controller crash capture. Internal builds abort with a
// stack dump on every fatal error or restart; customer builds exit with status 0 on a
// restart request so that the service manager starts the daemon again.

#include <string>

#include "stack/runtime/dispatch.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// End the process. The terminator does not return in the daemon; an injected one (tests)
// may, and the caller then returns at once.
void OI_FatalError(OI_STATUS reason);
void OI_Restart(OI_STATUS reason);

// Closes the packet log synchronously, then asks the controller driver for a capture.
void OI_Fatal_CaptureLogs(void);
void OI_CaptureFirmwareLogs(void);
void OI_SetFirmwareLogCaptureEnabled(OI_BOOL enabled);

// The device property "InternalBuild".
OI_BOOL OI_IsInternalBuild(void);

// Copies the controller's UART log "/dev/uart.log" to "<log directory>/uart.log".
void OI_DumpUartLog(void);

// Controller core dumps, written to "<log directory>/tethrad-FWCOREDUMP_<UTC time>.log".
void OI_FirmwareCoreDump_Write(const OI_BYTE* segment, OI_UINT16 length);
void OI_FirmwareCoreDump_Complete(OI_DISPATCH_ARG* argument);
void OI_FirmwareCoreDump_SetEnabled(OI_BOOL enabled);
OI_BOOL OI_FirmwareCoreDump_IsEnabled(void);
OI_BOOL OI_FirmwareCoreDump_InProgress(void);

// The Bluetooth log directory: the user library directory + "/Logs/Bluetooth", below the
// system root.
std::string OI_LogDirectory(void);

// ---- Injection points -------------------------------------------------------------------

// How the process ends: abort, or exit with the status (0 on a customer build's restart).
typedef enum { OI_TERMINATE_ABORT = 0, OI_TERMINATE_EXIT = 1 } OI_TERMINATE_KIND;
typedef void (*OI_TERMINATOR)(OI_TERMINATE_KIND kind, int exitStatus);
// NULL restores the real abort/exit.
void OI_Fatal_SetTerminator(OI_TERMINATOR terminator);

// The build-kind query; NULL restores the lookup of the device property (read again on the
// next question).
typedef OI_BOOL (*OI_BUILD_KIND_QUERY)(void);
void OI_SetBuildKindQuery(OI_BUILD_KIND_QUERY query);

// The platform's crash-capture service (capture the logs of a driver of a kind, with a
// reason). None is installed on Linux, and the firmware log capture is skipped.
typedef void (*OI_CRASH_CAPTURE_FUNC)(const char* driver, const char* kind, const char* reason);
void OI_Fatal_SetCrashCapture(OI_CRASH_CAPTURE_FUNC capture);

// Forgets the core-dump state (a new stack run in the same process).
void OI_Fatal_ResetCoreDump(void);
// The terminator, the crash capture, the firmware-log capture and the core dump as at load.
void OI_Fatal_ResetState(void);
