#include "stack/core/stack_internal.h"
#include "stack/l2cap/chanman.h"

void OI_Startup_L2capRegisterDefaults(void) { OI_L2CAP_RegisterDefaultConfig(); }

void OI_Startup_L2capTerminate(void) { OI_ChanMan_Terminate(); }
