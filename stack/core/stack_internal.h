#pragma once

// The start-up's calls into L2CAP, in a file of their own: L2CAP's channel type and the
// LE layers' forward declaration of it cannot meet in one file.

#include "stack/runtime/status.h"

void OI_Startup_L2capRegisterDefaults(void);
OI_STATUS OI_Startup_L2capInit(void);
// The transmit queues and their thread, then the channel table and the receive side.
void OI_Startup_L2capTerminate(void);
