#pragma once

// The L2CAP connection API: opening and answering BR/EDR channels, the set-up steps before the
// first signalling PDU (ACL link, the peer's extended features, the connection policy),
// writing SDUs, closing, and what happens to the channels of a link that went down.

#include "stack/classic/devmgr_neighbours.h"
#include "stack/classic/policymgr.h"
#include "stack/l2cap/chanman.h"
#include "stack/runtime/mbuf.h"

typedef struct {
    OI_UINT16 inMtu;         // 128 up to the common maximum MTU
    OI_UINT16 flushTimeout;  // 1..1279 ms, 0xFFFF infinite, 0 none asked
    OI_UINT16 linkTimeout;   // ms; 0 none
    OI_UINT8 maxPackets;     // 0 = 4
    OI_UINT8 priority;       // 1..19; 0 = 5
    OI_UINT32 latency;       // ms; 0 none
    OI_UINT8 mode;           // 0 basic, 3 enhanced retransmission
    OI_UINT8 modeMandatory;
    const OI_L2CAP_ERTM_PARAMS* ertmParams;  // null: the mode's defaults
    OI_UINT8 fcs;
} OI_L2CAP_CONNECT_PARAMS;

typedef void (*OI_L2CAP_WRITE_CFM)(OI_UINT16 cid, void* buffer, OI_UINT16 length, OI_STATUS status);

OI_STATUS OI_L2CAP_ValidateConnectParams(const OI_L2CAP_CONNECT_PARAMS* params);
OI_STATUS OI_L2CAP_Connect(OI_L2CAP_CONNECT_CFM connectCfm, OI_L2CAP_DISCONNECT_IND disconnectInd,
                           OI_L2CAP_RECV_DATA_IND recvDataInd, OI_UINT16 psm, const BD_ADDR* addr,
                           const OI_L2CAP_CONNECT_PARAMS* params, OI_UINT16* cid, const OI_CONNECT_POLICY* policy);
OI_STATUS OI_L2CAP_Accept(OI_L2CAP_CONNECT_CFM connectCfm, OI_L2CAP_DISCONNECT_IND disconnectInd,
                          OI_L2CAP_RECV_DATA_IND recvDataInd, OI_UINT16 cid, const OI_L2CAP_CONNECT_PARAMS* params,
                          OI_UINT8 accept, const OI_CONNECT_POLICY* policy);
OI_STATUS OI_L2CAP_Disconnect(OI_UINT16 cid);
OI_STATUS OI_L2CAP_WriteMBUF(OI_L2CAP_WRITE_CFM callback, OI_UINT16 cid, OI_HCI_CONNECTION* link, OI_MBUF* mbuf,
                             OI_BOOL synchronous);
OI_STATUS OI_L2CAP_Write(OI_L2CAP_WRITE_CFM callback, OI_UINT16 cid, const BD_ADDR* addr, const OI_BYTE* data,
                         OI_UINT16 length);
void OI_L2CAP_CompleteWrite(OI_UINT16 cid);
void OI_L2CAP_CancelWrite(OI_UINT16 cid);
OI_STATUS OI_L2CAP_RegisterFlushCallback(OI_UINT16 cid, OI_L2CAP_FLUSH_OCCURRED_CB callback);
OI_STATUS OI_L2CAP_SetDisconnectIndCallback(OI_UINT16 cid, OI_L2CAP_DISCONNECT_IND disconnectInd);

// Companion-link channels are opened without signalling: both ends put the same mode in force
// locally. Mode 0 (flag 0) is basic; mode 3 (flag 1) enhanced retransmission with the
// channel's ertmParams and fcs as the caller set them, for both directions. Before the
// channel's transmit queue is created, so that the queue takes the mode.
OI_STATUS OI_L2CAP_ConfigureChannelMode(OI_L2CAP_CHANNEL* channel, OI_UINT8 mode, OI_UINT8 flag);
// The retransmission and monitor timers of a mode-3 channel on (1) or off (0).
OI_STATUS OI_L2CAP_SetErtmFlag(OI_UINT16 cid, OI_UINT8 value);
// The link's reassembly buffer, sized to the largest incoming MTU of its channels (the old
// buffer stays when a new one cannot be had).
OI_STATUS OI_L2CAP_ResizeRxBuffer(OI_HCI_CONNECTION* link);
// The ACL link's supervision time-out from its open channels' link time-outs, written when it
// differs from the link's; the write's status or 0.
OI_STATUS OI_L2CAP_UpdateSupervisionTimeout(OI_HCI_CONNECTION* link);

// ---- LE credit-based channels -------------------------------------------------------------

typedef struct {
    OI_UINT16 mtu;  // at most the common maximum MTU, not below mps
    OI_UINT16 mps;
    OI_UINT8 requireAuthentication;
    OI_UINT8 requireAuthorization;
    OI_UINT16 creditBatch;
    OI_UINT16 initialCredits;
    OI_UINT32 latency;  // accept only; 0 none
} LE_L2CAP_CONNECT_PARAMS;

OI_STATUS LE_L2CAP_ValidateConnectParams(const LE_L2CAP_CONNECT_PARAMS* params);
OI_STATUS LE_L2CAP_Connect(OI_L2CAP_CONNECT_CFM connectCfm, OI_L2CAP_DISCONNECT_IND disconnectInd,
                           OI_L2CAP_RECV_DATA_IND recvDataInd, OI_UINT16 lePsm, OI_HCI_CONNECTION* link,
                           const LE_L2CAP_CONNECT_PARAMS* params, OI_UINT16* cid);
OI_STATUS LE_L2CAP_Accept(OI_L2CAP_CONNECT_CFM connectCfm, OI_L2CAP_DISCONNECT_IND disconnectInd,
                          OI_L2CAP_RECV_DATA_IND recvDataInd, OI_UINT16 cid, const LE_L2CAP_CONNECT_PARAMS* params,
                          OI_UINT8 accept);
OI_STATUS OI_L2CAP_DisconnectLeChannel(OI_UINT16 cid);
// The LE security manager's reports: requests refused for want of security are sent again
// once the link is secure, or their channels end with the failure.
void LE_L2CAP_SecurityChanged(OI_HCI_CONNECTION* link, OI_STATUS status);
void LE_L2CAP_PairingCompleted(const OI_UINT8* leAddr, OI_STATUS status);
// The channel's pending-pairing list was full (or the link has no L2CAP record).
inline constexpr OI_STATUS OI_L2CAP_LE_PENDING_PAIRING_FAILED = 1164;

// Set-up steps of an outgoing channel, and the end of an incoming one's.
void OI_ConnectMan_AclConnectCfm(OI_STATUS status, const BD_ADDR* addr, OI_HCI_CONNECTION* link);
void OI_ConnectMan_PolicyCB(OI_POLICY_HANDLE handle, OI_STATUS status, OI_BOOL securityFailed);
void OI_ConnectMan_CompleteIncoming(OI_L2CAP_CHANNEL* channel, OI_STATUS status, OI_BOOL securityFailed);
// Asks the policy manager to enforce an outgoing channel that has its link; closes it on failure.
void OI_ConnectMan_EnforcePolicy(OI_L2CAP_CHANNEL* channel);

// The link went down (reason 0 counts as 430): every channel on it ends, except that a BR/EDR
// channel whose connection request was outstanding asks once for a new link.
void OI_ChanMan_LinkDisconnected(OI_HCI_CONNECTION* link, OI_STATUS reason);
// Fills L2CAP's slot of the device manager's neighbour table.
void OI_L2CAP_FillNeighbours(OI_DEVMGR_NEIGHBOURS* table);
// Stack-dump text of the channel table.
void OI_L2CAP_DumpChannels(void);
