/*
 * Finds the link's ATT bearer or creates one, and hands MTU changes straight to it.
 */
#include "stack/le/le_gatt_session.h"

LE_GATT_SESSION* LE_GATT_CreateSession(OI_HCI_CONNECTION* connection) {
    LE_ATT_BEARER* b = LE_ATT_FindBearer(connection);
    return b ? b : LE_ATT_CreateBearer(connection, nullptr);
}

void LE_GATT_SetMtu(LE_GATT_SESSION* session, OI_UINT16 mtu) {
    LE_ATT_SetMtu(session, mtu);
}
