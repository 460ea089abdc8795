#include "stack/le/le_signal.h"

#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/runtime/debug.h"

namespace {

struct SignalState {
    LE_SIGNALMAN_PARAM_REQUEST_HANDLER handler;
} g;

}  // namespace

OI_STATUS LE_SIGNALMAN_Register(LE_SIGNALMAN_PARAM_REQUEST_HANDLER handler) {
    g.handler = handler;
    return OI_OK;
}

OI_STATUS LE_SIGNALMAN_Deregister(void) {
    g = SignalState{};
    return OI_OK;
}

OI_STATUS LE_SIGNALMAN_SendConnParamUpdateReq(OI_HCI_CONNECTION*, OI_UINT16, OI_UINT16, OI_UINT16, OI_UINT16) {
    return LE_SIGNALMAN_SEND_CONN_UPDATE;
}

OI_STATUS LE_SIGNALMAN_RespondConnParamUpdate(OI_HCI_CONNECTION* c, OI_UINT8, OI_UINT16 result,
                                              OI_UINT16 intervalMin, OI_UINT16 intervalMax, OI_UINT16 latency,
                                              OI_UINT16 timeout, OI_UINT16 ceLength) {
    if (!LE_GAP_IsLeLink(c)) return LE_SIGNALMAN_SEND_CONN_UPDATE;
    if (result == 0) {
        OI_STATUS s =
            LE_GAP_SendConnectionUpdate(c, intervalMin, intervalMax, latency, timeout, ceLength, ceLength);
        if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LE, s, "Failed to update connection parameters.");
    }
    // The response PDU needs the signalling channel.
    return LE_SIGNALMAN_SEND_CONN_UPDATE;
}

void LE_Signal_ResetAll(void) {
    g = SignalState{};
}
