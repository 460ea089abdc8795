#include "stack/le/le_smp.h"

OI_BOOL LE_SMP_IsPairingWith(const OI_UINT8*) {
    return FALSE;
}

void LE_SMP_LinkReleased(OI_HCI_CONNECTION* c) {
    if (c) c->le.smpPairing = nullptr;
}
