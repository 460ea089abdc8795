#pragma once

// The LE security layer as LE GAP's connection layer uses it: the encryption-status callback
// list, the controller's encryption events, the link queries, encryption requests, address
// resolution and the end of a link's record. Keys, the security owner's tables and the
// resolving list are not here yet: a link has no keys, so an encryption request is refused
// and a key request of the controller is answered negatively.

#include "stack/hci/hci_connection.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define LE_SECURITY_MAX_CALLBACKS 8

// Reached through le_host.h (the HCI and L2CAP layers call them there):
// LE_Security_RegisterCallbacks / UnregisterCallbacks (at most LE_SECURITY_MAX_CALLBACKS),
// HandleEncryptionChange, HandleKeyRefresh, IsEncrypted, HasAuthenticatedKey, IsPaired,
// GetKeySize, LinkIsPairing, StartPairing.
void LE_Security_FillHost(LE_HOST_SERVICES* services);

void LE_Security_HandleLtkRequest(OI_UINT16 lmHandle, const OI_UINT8* rand, OI_UINT16 ediv);
// LE Start Encryption failed by Command Status or its event did not come.
void LE_Security_StartEncryptionFailed(OI_UINT16 lmHandle, OI_STATUS status);
// The HCI layer releases an LE record.
OI_STATUS LE_Security_LinkReleased(OI_HCI_CONNECTION* connection);

// Asks the security owner for the link's keys so that encryption can start; an error when
// encryption cannot be asked for (no keys).
OI_STATUS LE_Security_RequestEncryption(OI_HCI_CONNECTION* connection);
// True while SMP pairing runs with that peer (identity address when resolved).
OI_BOOL LE_Security_IsPairingWith(const OI_UINT8 address[7]);
// Resolves a resolvable private address against the resolving list.
OI_STATUS LE_Security_ResolveAddress(const OI_UINT8 address[7], OI_UINT8 identity[7], OI_BOOL* found);

void LE_Security_ResetAll(void);
