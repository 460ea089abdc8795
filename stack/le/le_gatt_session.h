#pragma once

// The GATT client's session on a link, as far as the ATT server needs it: the session is the
// link's ATT bearer, created on the server's MTU exchange or by the client side.

#include "stack/le/le_att.h"

typedef LE_ATT_BEARER LE_GATT_SESSION;

// The link's session, made when it has none (null for a record that is not an LE link).
LE_GATT_SESSION* LE_GATT_CreateSession(OI_HCI_CONNECTION* connection);
void LE_GATT_SetMtu(LE_GATT_SESSION* session, OI_UINT16 mtu);
