#pragma once

// The enhanced retransmission engine of one channel: sequence numbers, acknowledgement,
// recovery of lost frames by REJ and SREJ, the retransmission, monitor and acknowledgement
// timers, and SDU reassembly. Streaming mode's receive side shares its SDU reassembly.

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/list.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

enum : OI_UINT8 {
    E_RETRANSMIT_TX_WAIT_F = 0,
    E_RETRANSMIT_TX_XMIT = 1,
};

enum : OI_UINT8 {
    E_RETRANSMIT_RX_RECV = 0,
    E_RETRANSMIT_RX_REJ = 1,
    E_RETRANSMIT_RX_SREJ = 2,
};

// An I-frame received out of sequence, kept until its turn.
typedef struct {
    OI_UINT16 cid;
    OI_UINT16 txSeq;
    OI_UINT8 sar;
    OI_UINT16 sduLength;
    OI_BYTE* payload;
    OI_UINT16 payloadLength;
} L2CAP_ERTM_RX_FRAME;

typedef struct {
    OI_UINT16 cid;
    OI_UINT8 txState;
    OI_UINT8 rxState;
    OI_UINT16 nextTxSeq;
    OI_UINT16 expectedAckSeq;
    OI_UINT16 expectedTxSeq;
    OI_UINT16 bufferSeq;
    OI_UINT16 ackCount;
    OI_UINT8 fBitPending;
    OI_UINT8 remoteBusy;
    OI_UINT8 localBusy;
    OI_UINT16 sRejList[63];
    // For each SREJ list entry, the TxSeq of the frame on whose arrival it was last asked for.
    OI_UINT8 sRejAskedAt[63];
    OI_UINT8 sRejListSize;
    OI_UINT8 retryCount;
    OI_UINT8 rnrSent;
    OI_UINT8 rejActioned;
    OI_UINT8 srejActioned;
    OI_UINT8 sRejSaveReqSeq;
    OI_UINT8 sendRej;
    OI_UINT16 bufferSeqSrej;
    OI_UINT16 framesSent;
    // TxSeq after the newest I-frame that has left. TxSeq values are taken when frames are
    // queued, so nextTxSeq runs ahead of what the peer can have seen; acknowledgements are
    // checked against this one.
    OI_UINT16 sentTxSeq;
    // ReqSeq of the last acknowledgement sent (RR, RNR or I-frame): the peer sends nothing older
    // than this that it expects us to take, so received TxSeq values are placed relative to it.
    OI_UINT16 lastAckSent;
    // The acknowledgement sent before lastAckSent: where the peer's window starts if the last one
    // was lost.
    OI_UINT16 prevAckSent;
    OI_UINT8 timersEnabled;
    OI_CALLBACK_HANDLE retransmissionTimer;
    OI_CALLBACK_HANDLE monitorTimer;
    OI_CALLBACK_HANDLE ackTimer;
    // While REJ or SREJ recovery waits: asks again when nothing arrived for a tick.
    OI_CALLBACK_HANDLE recoveryTimer;
    OI_UINT8 recoveryRepeats;
    // Armed when the last queued I-frame has left unacknowledged (see tailTimeout).
    OI_CALLBACK_HANDLE tailTimer;
    OI_UINT8 tailProbed;
    // expectedTxSeq counted without the wrap, from the channel's start.
    OI_UINT32 expectedCount;
    // For each TxSeq asked for again by SREJ: expectedCount below which a second copy of that
    // frame may still arrive (see mayBeEcho).
    OI_UINT32 echoUntil[64];
    OI_SLIST* retransmissionList;  // sent, unacknowledged I-frames (packet records)
    L2CAP_ERTM_RX_FRAME* rxBuffer[64];
    L2CAP_SDU_ASSEMBLY sdu;
} L2CAP_ERTM_STATE;

// Creates the channel's state, or resets an existing one (timers stopped, frames freed).
OI_STATUS BT_L2CAP_Ertm_InitState(OI_L2CAP_CHANNEL* channel);
void BT_L2CAP_Ertm_FreeState(OI_L2CAP_CHANNEL* channel);
L2CAP_ERTM_STATE* BT_L2CAP_Ertm_State(const OI_L2CAP_CHANNEL* channel);

OI_STATUS BT_L2CAP_Ertm_RecvFrame(OI_L2CAP_CHANNEL* channel, const OI_BYTE* pdu, OI_UINT16 length);
// Streaming mode: in-sequence frames only, a gap drops the SDU in progress.
OI_STATUS BT_L2CAP_Streaming_RecvFrame(OI_L2CAP_CHANNEL* channel, const OI_BYTE* pdu, OI_UINT16 length);

// The transmit queue's side.
OI_STATUS BT_L2CAP_Ertm_IFrameSent(void* packet);
OI_STATUS BT_L2CAP_Ertm_NextTxSeq(OI_UINT16 cid, OI_UINT8* txSeq);
OI_BOOL BT_L2CAP_Ertm_MaySendIFrame(OI_UINT16 cid);
OI_UINT16 BT_L2CAP_Ertm_UnackedCount(OI_UINT16 cid);
// TRUE once the peer has acknowledged the I-frame txSeq that was sent before: a copy of it
// still waiting in the queue for retransmission must not go out again.
OI_BOOL BT_L2CAP_Ertm_IsAcknowledged(OI_UINT16 cid, OI_UINT8 txSeq);
OI_STATUS BT_L2CAP_Ertm_EnableTimers(OI_UINT16 cid, OI_BOOL enable);
OI_STATUS BT_L2CAP_Ertm_PollByCid(OI_UINT16 cid);
OI_STATUS BT_L2CAP_Ertm_Poll(OI_L2CAP_CHANNEL* channel);
// ReqSeq and F of the next I-frame (the pending F-bit is taken); the acknowledgement it
// carries makes a separate RR unnecessary.
void BT_L2CAP_Ertm_TakeIFrameFields(OI_L2CAP_CHANNEL* channel, OI_UINT8* reqSeq, OI_BOOL* final);

void BT_L2CAP_Ertm_DumpState(OI_L2CAP_CHANNEL* channel);
