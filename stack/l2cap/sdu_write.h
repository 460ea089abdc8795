#pragma once

// Outgoing SDUs framed as L2CAP PDUs by the channel's mode and queued on its transmit queue:
// basic mode and fixed channels as one PDU that references the caller's data, enhanced
// retransmission as I-frame segments (headers built when each goes), LE credit-based channels
// as K-frames. A segmented SDU is queued whole or not at all.
//
// Every routine answers 0 when the last PDU took the last place in the queue, 412 when room
// remains, or a failure status with nothing of the SDU queued. On any answer but 0 the caller's
// MBUF is back in its unread state.

#include "stack/hci/hci_connection.h"
#include "stack/l2cap/chanman.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/status.h"

OI_STATUS OI_ConnectMan_WriteMBUF(OI_L2CAP_CHANNEL* channel, OI_MBUF* mbuf);
OI_STATUS OI_ConnectMan_ErtmWriteMBUF(OI_L2CAP_CHANNEL* channel, OI_MBUF* mbuf);
OI_STATUS LE_L2CAP_FragmentWriteMBUF(OI_L2CAP_CHANNEL* channel, OI_MBUF* mbuf);
OI_STATUS OI_ConnectMan_FixedWriteMBUF(OI_HCI_CONNECTION* link, OI_UINT16 cid, OI_MBUF* mbuf);

// The segmenting routines with the mode's sizes given: the send MPS and TxWindow of an
// enhanced-retransmission channel, the peer's MPS of an LE channel (both counted as this
// stack counts them, see the .cpp).
OI_STATUS L2CAP_Ertm_WriteSdu(OI_L2CAP_CHANNEL* channel, OI_MBUF* mbuf, OI_UINT16 mps, OI_UINT8 txWindow);
OI_STATUS LE_L2CAP_WriteSdu(OI_L2CAP_CHANNEL* channel, OI_MBUF* mbuf, OI_UINT16 peerMps);
