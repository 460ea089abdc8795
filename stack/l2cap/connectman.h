#pragma once

// The L2CAP connection manager: what a peer's connection request must satisfy before a channel
// is made for it.

#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// Connection response results of the Core Specification that concern the source CID.
enum : OI_UINT16 {
    L2CAP_CONNECT_RESULT_SUCCESS = 0x0000,
    L2CAP_CONNECT_RESULT_INVALID_SOURCE_CID = 0x0006,
    L2CAP_CONNECT_RESULT_SOURCE_CID_ALLOCATED = 0x0007,
    LE_CONNECT_RESULT_INVALID_SOURCE_CID = 0x0009,
    LE_CONNECT_RESULT_SOURCE_CID_ALLOCATED = 0x000A,
    LE_CONNECT_RESULT_UNACCEPTABLE_PARAMETERS = 0x000B,
    L2CAP_CONNECT_RESULT_PSM_NOT_SUPPORTED = 0x0002,
};

// The result for a peer's source CID on a link: outside the dynamic range of the link's kind
// (0x0040..0xFFFF on BR/EDR, 0x0040..0x007F on LE), or already the remote CID of a channel of
// ours on that link, it is refused.
OI_UINT16 OI_ConnectMan_CheckPeerSourceCid(const OI_HCI_CONNECTION* link, OI_UINT16 sourceCid, OI_BOOL le);

// What an LE Credit Based Connection Request must satisfy before a channel is made for it, in
// this order: LE_PSM 1..255 (582, result 2), the source CID (589 result 9, 590 result 0x0A), MTU
// and MPS in range (591, result 0x0B). OI_OK with result 0 when it may proceed.
OI_STATUS LE_ConnectMan_CheckConnectReq(const OI_HCI_CONNECTION* link, OI_UINT16 lePsm, OI_UINT16 sourceCid,
                                        OI_UINT16 mtu, OI_UINT16 mps, OI_UINT16* result);
