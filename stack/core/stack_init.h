#pragma once

// Start-up and termination of the whole host stack, in its fixed order: the stack lock, the
// watchdog and the stack thread, the lower modules, the transport, the HCI initialisation
// chain, the upper modules and last the device configuration. Every start-up failure ends the
// process (through the runtime's injectable terminator).

#include "stack/runtime/dispatch.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef void (*OI_STACK_CUSTOMIZE_FUNC)(void);

// Starts the stack on the caller's thread and returns 0 once the device configuration has
// completed on the stack thread. pollIntervalMs: the sleep between two looks at a flag (0
// means 1 ms). customize: called before any module starts (may replace configuration
// records); may be NULL. A non-zero result only comes back when an injected terminator
// returned instead of ending the process; OI_StackWrapper_Terminate then cleans up.
OI_STATUS OI_StackWrapper_Init(OI_UINT32 pollIntervalMs, OI_STACK_CUSTOMIZE_FUNC customize);
// Stops the stack thread, terminates the modules, destroys the locks and the memory zone.
void OI_StackWrapper_Terminate(void);
// The host is about to sleep: the packet logger's sleep buffer, then the transport's sleep.
OI_STATUS OI_StackWrapper_WillSleep(void);
// The host woke; reason: TRUE when Bluetooth woke it.
OI_STATUS OI_StackWrapper_DidWake(OI_BOOL byBluetooth);

// Polls flag every poll interval until it is set, then clears it and returns 0; 150 once
// timeoutSeconds whole seconds passed without it (0: no time limit).
OI_STATUS OI_StackWrapper_WaitFlag(OI_UINT8* flag, OI_UINT32 timeoutSeconds);
// The completion handed to the device configuration.
void OI_StackWrapper_ConfigDone(OI_STATUS status);

// The module sequence, called with the stack lock held.
OI_STATUS OI_BT_Stack_Init(OI_DISPATCH_WAKE_FUNC wake, OI_STACK_CUSTOMIZE_FUNC customize);
void OI_BT_Stack_HciInitDone(OI_STATUS status);
OI_STATUS OI_BT_Stack_Terminate(void);

// The sleep used while start-up polls with the stack lock released, and between two looks
// at a flag; NULL restores the real one. Tests count and shorten the waits with it.
typedef void (*OI_STARTUP_SLEEP_FUNC)(OI_UINT32 ms);
void OI_StackWrapper_SetSleep(OI_STARTUP_SLEEP_FUNC sleep);
