#pragma once

// SMP as LE GAP's connection layer sees it: whether a pairing runs with a peer, and the end of
// a link's pairing record. Pairing itself is not here yet; no link ever has a record.

#include "stack/hci/hci_connection.h"
#include "stack/runtime/types.h"

OI_BOOL LE_SMP_IsPairingWith(const OI_UINT8 address[7]);
void LE_SMP_LinkReleased(OI_HCI_CONNECTION* connection);
