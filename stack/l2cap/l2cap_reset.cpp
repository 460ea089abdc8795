#include "stack/l2cap/l2cap_reset.h"

#include "stack/l2cap/connectman.h"

void OI_L2CAP_ResetAll(void) {
    BT_L2CAP_Queue_ResetAll();
    SignalCmd_ResetAll();
    OI_SignalMan_ResetAll();
    Sar_ResetAll();
    L2CAP_ERTM_ResetAll();
    BT_L2CAP_Flow_ResetAll();
    OI_ConnectMan_Reset();
    OI_ChanMan_ResetAll();
}
