#pragma once

// The GATT client's session on a link, as far as the ATT server and bearer need it: the
// session is the link's ATT bearer, created on the server's MTU exchange or by the client
// side, and the client's share of received responses. The client procedures themselves are
// not here yet: a response goes to the callback of the outstanding request, if any.

#include "stack/le/le_att.h"

typedef LE_ATT_BEARER LE_GATT_SESSION;

// The link's session, made when it has none (null for a record that is not an LE link).
LE_GATT_SESSION* LE_GATT_CreateSession(OI_HCI_CONNECTION* connection);
void LE_GATT_SetMtu(LE_GATT_SESSION* session, OI_UINT16 mtu);

// A response PDU for the session's outstanding request.
void LE_GATT_ClientResponse(LE_ATT_BEARER* bearer, const OI_BYTE* pdu, OI_UINT16 length);
// LE security finished pairing with a peer: its sessions stop escalating security.
void LE_GATT_ClientPairingCompleted(const OI_UINT8* address, OI_STATUS status);
