// The internal-build stack dump: every layer writes its state to the log.

#include <stdio.h>

#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/seams_internal.h"
#include "stack/runtime/stackwrapper.h"

void OI_StackDump(OI_STATUS reason) {
    if (!OI_IsInternalBuild()) return;
    // The header is logged before the running check, so the reason is recorded even when the stack
    // is down.
    OI_Printf("------------------------- Stack Dump reason: %s (%d) ------------------------------\n",
              OI_StatusText(reason), static_cast<int>(reason));
    if (!OI_Stack_IsRunning()) {
        OI_Printf("Stack is not running");
        return;
    }
    bool locked = false;
    if (!OI_StackLock_IsHeld()) {
        OI_StackLock();
        locked = true;
    }
    // These three reasons ask for a dump without being marked as fatal, so the packet log gets no
    // fatal-error marker for them.
    if (reason != OI_HCI_EXPECTED_EVENT_TIMEOUT && reason != BT_VSC_STALL_ERROR && reason != BD_DEBUG_DUMP) {
        char marker[100];
        OI_SNPrintf(marker, sizeof marker, "Fatal error detected, reason %! (0x%x)", reason, static_cast<unsigned>(reason));
        OI_SeamInternal_TraceMarker(marker);
    }
    // Slots run in enum order and empty ones do nothing; the dispatcher's own state is logged
    // last.
    for (int slot = 0; slot < OI_DUMP_SLOT_COUNT; ++slot) OI_SeamInternal_RunDump(static_cast<OI_DUMP_SLOT>(slot));
    OI_Dispatch_Dump();
    if (locked) OI_StackUnlock();
}
