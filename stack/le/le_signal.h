#pragma once

// The LE signalling channel (fixed CID 5 of every LE link): the commands this stack sends and
// receives on it, their size checks, and the connection-parameter policy it applies to the
// requests it sends as a slave and the ones it answers as a master. L2CAP's LE credit-based
// channels reach the senders through the LE host table (LE_Signal_FillHost) and get the
// received channel commands.

#include "stack/hci/hci_connection.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

inline constexpr OI_UINT16 LE_SIGNAL_CID = 0x0005;

// The LE signalling command codes.
enum : OI_UINT8 {
    LE_SIGNAL_COMMAND_REJECT = 0x01,
    LE_SIGNAL_DISCONNECT_REQ = 0x06,
    LE_SIGNAL_DISCONNECT_RSP = 0x07,
    LE_SIGNAL_PARAM_UPDATE_REQ = 0x12,
    LE_SIGNAL_PARAM_UPDATE_RSP = 0x13,
    LE_SIGNAL_LE_CONNECT_REQ = 0x14,
    LE_SIGNAL_LE_CONNECT_RSP = 0x15,
    LE_SIGNAL_FLOW_CREDIT = 0x16,
};

// A received Connection Parameter Update Request for the layer above: OI_OK when it owns the
// answer, OI_STATUS_NOT_REGISTERED to leave the decision to this layer's policy, anything else
// rejects.
typedef OI_STATUS (*LE_SIGNALMAN_PARAM_REQUEST_HANDLER)(OI_HCI_CONNECTION* connection, OI_UINT8 identifier,
                                                        OI_UINT16 intervalMin, OI_UINT16 intervalMax,
                                                        OI_UINT16 latency, OI_UINT16 timeout);

// Takes fixed channel 5 (LE links only, MTU 23); the handler is kept even when that fails.
OI_STATUS LE_SIGNALMAN_Register(LE_SIGNALMAN_PARAM_REQUEST_HANDLER handler);
OI_STATUS LE_SIGNALMAN_Deregister(void);
// The channel's receive function: one signalling PDU from the link.
void LE_SIGNALMAN_Receive(OI_HCI_CONNECTION* connection, const OI_BYTE* data, OI_UINT16 length);

// Senders. On a record that is no LE link each answers its own status (see the .cpp).
OI_STATUS LE_SIGNALMAN_SendCommandReject(OI_HCI_CONNECTION* connection, OI_UINT8 identifier, OI_UINT8 reason);
// A slave's request; refused by the policy before anything is sent (an identifier is used all
// the same).
OI_STATUS LE_SIGNALMAN_SendConnParamUpdateReq(OI_HCI_CONNECTION* connection, OI_UINT16 intervalMin,
                                              OI_UINT16 intervalMax, OI_UINT16 latency, OI_UINT16 timeout);
// A master's answer (result 0 accepted, 1 rejected): an accepted request is applied first with a
// connection update, and a failed update answers "rejected" instead.
OI_STATUS LE_SIGNALMAN_SendConnParamUpdateRsp(OI_HCI_CONNECTION* connection, OI_UINT8 identifier,
                                              OI_UINT16 result, OI_UINT16 intervalMin, OI_UINT16 intervalMax,
                                              OI_UINT16 latency, OI_UINT16 timeout, OI_UINT16 ceLength);
// The remaining senders are declared with the LE host table (stack/hci/le_host.h):
// SignalMan_LeChannelConnectionRsp, LE_SIGNALMAN_SendLeChannelConnectionReq,
// LE_SIGNALMAN_SendCommandRejectInvalidCid, LE_SIGNALMAN_SendDisconnectReq,
// LE_SIGNALMAN_SendDisconnectRsp and LE_SIGNALMAN_SendFlowControlCredit.

// Puts this layer's senders into the LE host table.
void LE_Signal_FillHost(LE_HOST_SERVICES* services);
void LE_Signal_ResetAll(void);
