#include "stack/runtime/reset.h"

#include "stack/runtime/cmdchain.h"
#include "stack/runtime/config.h"
#include "stack/runtime/crypto.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/seams.h"
#include "stack/runtime/stackwrapper.h"
#include "stack/runtime/status.h"

void OI_Runtime_ResetState(void) {
    // The dispatcher frees its table into the zone, so it goes first.
    OI_Dispatch_Terminate();
    OI_MEMMGR_FailAfter(-1);
    OI_MEMMGR_Terminate();
    OI_CmdChain_Reset();
    OI_InitFlags_ClearAll();
    OI_ConfigTable_Init();
    OI_Seam_ResetAll();
    OI_Port_SetClock(nullptr);
    OI_Port_SetPowerLogFunction(nullptr);
    OI_Log_SetObserver(nullptr, nullptr);
    OI_SetDiagHook(nullptr);
    OI_Fatal_ResetState();
    OI_StatusText_ResetHooks();
    OI_SetBuildKindQuery(nullptr);
    OI_Crypto_SetDebugKeyMode(FALSE);
}
