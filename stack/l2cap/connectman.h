#pragma once

// The L2CAP connection manager: what a peer's connection request must satisfy before a channel
// is made for it.

#include "stack/hci/hci_connection.h"
#include "stack/runtime/types.h"

// Connection response results of the Core Specification that concern the source CID.
enum : OI_UINT16 {
    L2CAP_CONNECT_RESULT_SUCCESS = 0x0000,
    L2CAP_CONNECT_RESULT_INVALID_SOURCE_CID = 0x0006,
    L2CAP_CONNECT_RESULT_SOURCE_CID_ALLOCATED = 0x0007,
    LE_CONNECT_RESULT_INVALID_SOURCE_CID = 0x0009,
    LE_CONNECT_RESULT_SOURCE_CID_ALLOCATED = 0x000A,
};

// The result for a peer's source CID on a link: outside the dynamic range of the link's kind
// (0x0040..0xFFFF on BR/EDR, 0x0040..0x007F on LE), or already the remote CID of a channel of
// ours on that link, it is refused.
OI_UINT16 OI_ConnectMan_CheckPeerSourceCid(const OI_HCI_CONNECTION* link, OI_UINT16 sourceCid, OI_BOOL le);
