#include "stack/le/le_multiadv.h"

#include "stack/hci/hci_cmd.h"
#include "stack/runtime/debug.h"

OI_STATUS LE_StopAdvertising(void) {
    return OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISE_ENABLE, nullptr, 0);
}

void LE_StopAdvertisingOnConnect(void) {
    // A controller ends advertising itself when a connectable advertisement is answered
    // (Core Vol 6 Part B 4.4.2); nothing is left to send.
    OI_DBGPRINT(OI_MODULE_LE, "Advertising stopped by a connection");
}

OI_UINT8 LE_GetNumAdvertisingInstances(void) {
    return 0;
}

void LE_MultiAdv_ResetAll(void) {}
