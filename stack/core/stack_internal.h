#pragma once

// The start-up's calls into L2CAP, in a file of their own: L2CAP's channel type and the
// LE layers' forward declaration of it cannot meet in one file.

#include "stack/classic/devmgr_neighbours.h"
#include "stack/runtime/status.h"

void OI_Startup_L2capRegisterDefaults(void);
// L2CAP's slots of the device manager's neighbour table (its link-down handler).
void OI_Startup_L2capFillNeighbours(OI_DEVMGR_NEIGHBOURS* table);
OI_STATUS OI_Startup_L2capInit(void);
// The transmit queues and their thread, then the channel table and the receive side.
void OI_Startup_L2capTerminate(void);
