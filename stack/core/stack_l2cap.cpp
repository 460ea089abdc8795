/*
 * Thin forwarding layer: each function hands its call straight to L2CAP, so the start-up sequence
 * never includes L2CAP's own headers.
 */
#include "stack/core/stack_internal.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/l2cap_init.h"

void OI_Startup_L2capFillNeighbours(OI_DEVMGR_NEIGHBOURS* table) {
    OI_L2CAP_FillNeighbours(table);
}

void OI_Startup_L2capRegisterDefaults(void) {
    OI_L2CAP_RegisterDefaultConfig();
}

OI_STATUS OI_Startup_L2capInit(void) {
    return OI_L2CAP_Init(nullptr);
}

void OI_Startup_L2capTerminate(void) {
    OI_L2CAP_TerminateTxLoop();
}
