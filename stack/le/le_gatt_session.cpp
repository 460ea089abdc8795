#include "stack/le/le_gatt_session.h"

#include <cstring>

#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

LE_GATT_SESSION* LE_GATT_CreateSession(OI_HCI_CONNECTION* connection) {
    LE_ATT_BEARER* b = LE_ATT_FindBearer(connection);
    return b ? b : LE_ATT_CreateBearer(connection, nullptr);
}

void LE_GATT_SetMtu(LE_GATT_SESSION* session, OI_UINT16 mtu) {
    LE_ATT_SetMtu(session, mtu);
}

void LE_GATT_ClientResponse(LE_ATT_BEARER* b, const OI_BYTE* pdu, OI_UINT16 length) {
    LE_ATT_RESPONSE_CB cb = b->responseCallback;
    if (!cb) {
        OI_DBGPRINT(OI_MODULE_ATT_GATT, "Response 0x%x without an outstanding request, dropped", pdu[0]);
        return;
    }
    b->responseCallback = nullptr;
    if (b->responseTimer) OI_Dispatch_CancelFunc(b->responseTimer);
    b->responseTimer = 0;
    void* context = b->callbackContext;
    b->callbackContext = nullptr;
    OI_Free(b->request);
    b->request = nullptr;
    b->requestLength = 0;
    cb(b, pdu, length, context);
}

void LE_GATT_ClientPairingCompleted(const OI_UINT8* address, OI_STATUS) {
    if (!address) return;
    for (OI_HCI_CONNECTION* c = nullptr; OI_HCI_NextLeConnection(&c);) {
        LE_ATT_BEARER* b = LE_ATT_FindBearer(c);
        if (b && std::memcmp(b->peerAddress, address, OI_LE_ADDR_SIZE) == 0) b->securityAttempted = 1;
    }
}
