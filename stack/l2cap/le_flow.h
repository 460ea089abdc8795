#pragma once

// Credit accounting and SDU reassembly of an LE credit-based channel, over its own state
// record. Peer violations come back as statuses; the caller closes the channel on any of them.

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

inline constexpr OI_UINT32 LE_L2CAP_MAX_CREDITS = 65535;
inline constexpr OI_UINT8 LE_L2CAP_MAX_SEGMENTS_PER_SDU = 15;

typedef struct {
    OI_UINT32 remoteCredits;  // K-frames this side may still send
    OI_UINT32 localCredits;   // K-frames the peer may still send
    OI_UINT16 receivedSinceReturn;
    OI_UINT16 returnThreshold;
    OI_UINT8 segmentsPerSdu;
    L2CAP_SDU_ASSEMBLY sdu;
} LE_L2CAP_FLOW_STATE;

// The peer's side: its MPS must be in range (591), and an SDU of the outgoing MTU may need at
// most 15 K-frames (104).
OI_STATUS LE_L2CAP_FlowInitRemote(LE_L2CAP_FLOW_STATE* state, OI_UINT16 outMtu, OI_UINT16 peerMps,
                                  OI_UINT16 initialCredits);
// Our side. A threshold of 0 would never return a credit, so it counts as 1.
void LE_L2CAP_FlowInitLocal(LE_L2CAP_FLOW_STATE* state, OI_UINT16 initialCredits, OI_UINT16 returnThreshold);

// 101 when fewer than n credits remain; nothing is taken then.
OI_STATUS LE_L2CAP_FlowConsumeRemote(LE_L2CAP_FLOW_STATE* state, OI_UINT16 n);
// A Flow Control Credit packet from the peer: 0 credits, or a total above 65535, is a
// violation (101) and changes nothing.
OI_STATUS LE_L2CAP_FlowIncreaseRemote(LE_L2CAP_FLOW_STATE* state, OI_UINT16 n);

// One received K-frame: 408 when the peer had no credit for it, else the reassembly's result
// (LE_L2CAP_AssembleSdu). *creditsToReturn is set when the threshold is reached: the caller
// sends them and then calls LE_L2CAP_FlowCreditsReturned.
OI_STATUS LE_L2CAP_FlowRecvKFrame(LE_L2CAP_FLOW_STATE* state, const OI_BYTE* kframe, OI_UINT16 length,
                                  OI_UINT16 localMps, OI_UINT16 inMtu, L2CAP_SDU* sdu,
                                  OI_UINT16* creditsToReturn);
void LE_L2CAP_FlowCreditsReturned(LE_L2CAP_FLOW_STATE* state, OI_UINT16 n);

void LE_L2CAP_FlowFree(LE_L2CAP_FLOW_STATE* state);

// ---- The channel-level API ---------------------------------------------------------------
// The state hangs on the channel (its mode state), created by the first of the two Init calls.
// Every peer violation closes the channel (not the link) before the status comes back.

// After the outgoing MTU and the peer's MPS (the receive set's) are known. 104 when an SDU
// would need more than 15 K-frames.
OI_STATUS LE_L2CAP_InitRemoteParams(OI_L2CAP_CHANNEL* channel, OI_UINT16 remoteInitialCredits);
OI_STATUS LE_L2CAP_InitLocalParams(OI_L2CAP_CHANNEL* channel, OI_UINT16 localInitialCredits,
                                   OI_UINT16 creditReturnThreshold);
OI_UINT32 LE_L2CAP_GetLocalCredits(const OI_L2CAP_CHANNEL* channel);
OI_UINT32 LE_L2CAP_GetRemoteCredits(const OI_L2CAP_CHANNEL* channel);
OI_UINT8 LE_L2CAP_SegmentsPerSdu(const OI_L2CAP_CHANNEL* channel);
OI_STATUS LE_L2CAP_ConsumeRemoteCredits(OI_L2CAP_CHANNEL* channel, OI_UINT16 n);
// A Flow Control Credit packet from the peer.
OI_STATUS LE_L2CAP_IncreaseRemoteCredits(OI_L2CAP_CHANNEL* channel, OI_UINT16 n);
// Grants the peer n more credits on behalf of the channel's user.
OI_STATUS LE_L2CAP_SendChannelCredits(OI_UINT16 cid, OI_UINT16 n);
// One received K-frame: credit accounting, credit return at the threshold, reassembly.
OI_STATUS LE_L2CAP_Flow_RecvKFrame(OI_L2CAP_CHANNEL* channel, const OI_BYTE* kframe, OI_UINT16 length);
void LE_L2CAP_FreeFlowState(OI_L2CAP_CHANNEL* channel);
