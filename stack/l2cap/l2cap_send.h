#pragma once

// How L2CAP hands a complete PDU (basic header included) to the link.

#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// Queues a complete PDU on the transmit queue of `cid` (0x0001 for signalling), not flushable;
// 0 once queued. The PDU bytes are copied.
OI_STATUS L2CAP_SendPdu(OI_HCI_CONNECTION* link, OI_UINT16 cid, const OI_BYTE* pdu, OI_UINT16 length);
