/*
 * Runs the modules' own reset routines one after another; none returns a status, so the sequence
 * always runs to its end.
 */
#include "stack/hci/hci_reset.h"

void OI_HCI_ResetAll(void) {
    HciTrace_ResetAll();
    OI_HCIParmCache_ResetAll();
    OI_HCI_InitResetAll();
    HciRecv_ResetAll();
    OI_HCIData_ResetAll();
    OI_HCIFlow_ResetAll();
    OI_HCIExpEvQ_ResetAll();
    HciCmdQueue_ResetAll();
    OI_HCI_CmdResetAll();
    OI_HCI_ConnectionResetAll();
    OI_HCIAPI_ResetAll();
    OI_HCI_ConfigResetAll();
    LE_Host_ResetAll();
}
