#pragma once

// The LE signalling channel as LE GAP uses it: the parameter-update request handler and the
// Connection Parameter Update Request and Response. The fixed channel is not set up yet, so
// the senders report that nothing went out.

#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef OI_STATUS (*LE_SIGNALMAN_PARAM_REQUEST_HANDLER)(OI_HCI_CONNECTION* connection, OI_UINT8 identifier,
                                                        OI_UINT16 intervalMin, OI_UINT16 intervalMax,
                                                        OI_UINT16 latency, OI_UINT16 timeout);

OI_STATUS LE_SIGNALMAN_Register(LE_SIGNALMAN_PARAM_REQUEST_HANDLER handler);
OI_STATUS LE_SIGNALMAN_Deregister(void);
OI_STATUS LE_SIGNALMAN_SendConnParamUpdateReq(OI_HCI_CONNECTION* connection, OI_UINT16 intervalMin,
                                              OI_UINT16 intervalMax, OI_UINT16 latency, OI_UINT16 timeout);
// A master's answer to a request: when accepted, the connection update is sent first (a failed
// update answers "rejected" instead).
OI_STATUS LE_SIGNALMAN_RespondConnParamUpdate(OI_HCI_CONNECTION* connection, OI_UINT8 identifier,
                                              OI_UINT16 result, OI_UINT16 intervalMin, OI_UINT16 intervalMax,
                                              OI_UINT16 latency, OI_UINT16 timeout, OI_UINT16 ceLength);
void LE_Signal_ResetAll(void);
