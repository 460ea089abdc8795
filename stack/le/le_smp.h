#pragma once

// SMP as the LE security API and LE GAP see it: registration of the security owner's hooks
// and settings, whether a pairing runs with a peer, the key of a running pairing, the end of a
// link's pairing record, and encryption with a key set the owner supplies. The pairing
// protocol itself (feature exchange, the authentication stages, key distribution) is not here
// yet: no link ever gets a pairing record, and legacy keys cannot be regenerated (no root keys).

#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// The LE security API's relays, called by SMP.
typedef struct {
    void (*keyGenerated)(const OI_UINT8* address, OI_UINT8 keyType, const OI_BYTE* data, OI_UINT16 length);
    void (*securityRequest)(const OI_UINT8* address, OI_UINT8 mitm);
    void (*pairingRequest)(const OI_UINT8* address);
    void (*userRequest)(const OI_UINT8* address, OI_UINT32 kind, const OI_BYTE* value);
    void (*pairingCompleted)(const OI_UINT8* address, const OI_UINT8* identity, OI_STATUS status);
} LE_SMP_HOOKS;

OI_STATUS LE_SMP_Register(const LE_SMP_HOOKS* hooks, OI_UINT8 inputCapabilities, OI_UINT8 outputCapabilities,
                          OI_UINT8 secureConnections, OI_UINT8 secureConnectionsOnly);
OI_STATUS LE_SMP_Deregister(void);
// The IO capability sent in Pairing Request and Response (3 NoInputNoOutput until registered).
OI_UINT8 LE_SMP_IoCapability(void);

OI_BOOL LE_SMP_IsPairingWith(const OI_UINT8 address[7]);
OI_STATUS LE_SMP_StartPairing(OI_HCI_CONNECTION* connection, OI_UINT8 bonding);
void LE_SMP_CancelPairingWith(const OI_UINT8* address);
// The STK or LTK of the link's running pairing, with its key type.
OI_BOOL LE_SMP_GetPairingKey(OI_HCI_CONNECTION* connection, OI_UINT8 key[16], OI_UINT8* keyType);
// A legacy LTK from its Rand and EDIV with the root keys.
OI_STATUS LE_SMP_RegenerateLtk(const OI_UINT8* rand, OI_UINT16 ediv, OI_UINT8 key[16]);
void LE_SMP_SetLinkEncrypted(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_UINT8 state);
void LE_SMP_EncryptionChanged(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_UINT8 state);
void LE_SMP_EndPairing(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_BOOL notify);
void LE_SMP_LinkReleased(OI_HCI_CONNECTION* connection);

void LE_SMP_ResetAll(void);
