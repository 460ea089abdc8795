#pragma once

// What the two halves of the accessory control protocol share, and the seams through which
// tests and fuzz targets play the channel's side themselves.

#include "Server/accessory/hxlp/hxlp.h"
#include "Server/accessory/hxlp/hxp.h"
#include "stack/l2cap/l2cap_api.h"

// The receiver's own record (its capture rate limit) back to its load-time state.
void HXLP_MessagesReset(void);

// ---- Seams -----------------------------------------------------------------------------------

// The layer's own HXP callback table (what it gives HXP_Connect).
const HXP_CALLBACKS* HXLP_HxpCallbacks(void);
// A connected slot for addr on an HXP handle, as after a successful connect.
OI_STATUS HXLP_AddTestSlot(const BD_ADDR* addr, OI_UINT32 handle, OI_UINT16 mtu, const HXLP_CALLBACKS* callbacks);

// What HXP asks of L2CAP to write and to close; null restores the real calls.
typedef OI_STATUS (*HXP_WRITE_FN)(OI_L2CAP_WRITE_CFM callback, OI_UINT16 cid, OI_HCI_CONNECTION* link, OI_MBUF* mbuf,
                                  OI_BOOL synchronous);
typedef OI_STATUS (*HXP_CLOSE_FN)(OI_UINT16 cid);
void HXP_SetL2capCalls(HXP_WRITE_FN write, HXP_CLOSE_FN close);
// An open connection of sid on an open channel cid (a channel record is made for it), with
// that MTU, as after its connect response.
OI_STATUS HXP_AddTestConnection(const BD_ADDR* addr, OI_UINT16 cid, OI_UINT16 sid, OI_UINT16 mtu,
                                const HXP_CALLBACKS* callbacks);
// The module's L2CAP callbacks.
void HXP_L2capReceive(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);
void HXP_L2capDisconnectInd(OI_UINT16 cid, OI_STATUS reason);
