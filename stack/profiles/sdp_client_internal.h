#pragma once

// The SDP client apart from L2CAP: a connected client on a made-up channel whose PDUs go to a
// writer of the caller's, so that the response fuzzer and the benchmark drive the receive path
// directly. The L2CAP path is the same code with OI_L2CAP_Write as the writer.

#include "stack/l2cap/l2cap_api.h"
#include "stack/profiles/sdp_client.h"

typedef OI_STATUS (*SDPClient_WRITER)(OI_L2CAP_WRITE_CFM callback, OI_UINT16 cid, const BD_ADDR* addr,
                                      const OI_BYTE* data, OI_UINT16 length);

// Installs the writer (null: OI_L2CAP_Write again).
void SDPClient_SetWriter(SDPClient_WRITER writer);
// A client connected on `cid` with these channel MTUs, as if its connect confirmation had come
// (no callback is called). 821 while a client exists; 106.
OI_STATUS SDPClient_AddTestClient(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu);
// Frees the client as its disconnect indication would, without the callback.
void SDPClient_DropTestClient(void);
// The write of the last request finished (what L2CAP's confirmation does).
void SDPClient_WriteDone(void);
// The transaction id of the last PDU sent.
OI_UINT16 SDPClient_LastTransactionId(void);
