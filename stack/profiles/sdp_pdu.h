#pragma once

// The SDP PDU ids and header (Bluetooth Core Vol 3 Part B section 4.2), shared by the server
// and the client.

#include "stack/l2cap/l2cap_api.h"
#include "stack/runtime/types.h"

enum : OI_UINT8 {
    OI_SDP_PDU_ERROR_RESPONSE = 0x01,
    OI_SDP_PDU_SERVICE_SEARCH_REQUEST = 0x02,
    OI_SDP_PDU_SERVICE_SEARCH_RESPONSE = 0x03,
    OI_SDP_PDU_SERVICE_ATTRIBUTE_REQUEST = 0x04,
    OI_SDP_PDU_SERVICE_ATTRIBUTE_RESPONSE = 0x05,
    OI_SDP_PDU_SERVICE_SEARCH_ATTRIBUTE_REQUEST = 0x06,
    OI_SDP_PDU_SERVICE_SEARCH_ATTRIBUTE_RESPONSE = 0x07,
};

// PDU id, transaction id, parameter length.
#define OI_SDP_PDU_HEADER_SIZE 5

// The channel parameters of either side's SDP channel: the configured incoming MTU raised to
// 128 and lowered to the stack's largest, infinite flush time-out, a 5 s link time-out, 4
// packets queued at priority 3.
OI_L2CAP_CONNECT_PARAMS OI_SDP_ChannelParams(OI_UINT16 configuredMtu);
// The security policy of either side's SDP channel: the service UUID of the SDP server class
// (0x1000), which security databases leave open (Core Vol 3 Part C section 5.2.2: SDP needs
// no security), so that a peer can browse before pairing.
extern const OI_CONNECT_POLICY OI_SDP_ChannelPolicy;
