#pragma once

// Channel modes: the mode and its two parameter sets on each connection-oriented channel,
// mode negotiation and the retransmission-and-flow-control option of the configuration
// exchange, the enhanced control fields, and routing of received PDUs of non-basic channels
// to their engine.

#include "stack/hci/hci_connection.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/l2cap/signalman.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

enum : OI_UINT8 {
    L2CAP_FLOW_MODE_BASIC = 0,
    L2CAP_FLOW_MODE_RETRANSMIT = 1,
    L2CAP_FLOW_MODE_FLOW_CONTROL = 2,
    L2CAP_FLOW_MODE_E_RETRANSMIT = 3,
    L2CAP_FLOW_MODE_STREAMING = 4,
    L2CAP_FLOW_MODE_LECREDIT = 5,
};

// Results of BT_L2CAP_Flow_FillConfigOption and BT_L2CAP_Flow_ProcessConfigOption.
enum : OI_UINT8 {
    L2CAP_FLOW_OPTION_ACCEPTED = 0,  // fill: no option need be sent; process: the peer's values are in force
    L2CAP_FLOW_OPTION_SEND = 1,      // our option (in *out) goes in the request or response
    L2CAP_FLOW_OPTION_FAILED = 2,    // the mode cannot be agreed
};

// Bits of the peer's extended features mask that name modes.
inline constexpr OI_UINT32 L2CAP_EXT_FEATURE_ERTM = 1u << 3;
inline constexpr OI_UINT32 L2CAP_EXT_FEATURE_STREAMING = 1u << 4;

inline constexpr OI_UINT8 L2CAP_ERTM_DEFAULT_TX_WINDOW = 63;
inline constexpr OI_UINT8 L2CAP_ERTM_DEFAULT_MAX_TRANSMIT = 16;
inline constexpr OI_UINT16 L2CAP_ERTM_DEFAULT_RETRANSMISSION_TIMEOUT = 2000;
inline constexpr OI_UINT16 L2CAP_ERTM_DEFAULT_MONITOR_TIMEOUT = 12000;

// What the mode engines need of the transmit queues, the connection API and signalling. Each
// entry may be null: sending then fails, a disconnect only logs, and the peer has no features.
typedef struct {
    // Queues a complete S-frame PDU (basic header, control field, FCS) on the channel's queue.
    OI_STATUS (*sendSFrame)(OI_L2CAP_CHANNEL* channel, const OI_BYTE* pdu, OI_UINT16 length);
    // Puts a sent I-frame back at the head of its queue.
    OI_STATUS (*retransmit)(void* packet);
    void (*freePacket)(void* packet);
    OI_UINT16 (*packetCid)(const void* packet);
    OI_UINT8 (*packetTxSeq)(const void* packet);
    OI_UINT8* (*packetRetryCount)(void* packet);
    // I-frames wait in the channel's queue.
    OI_BOOL (*iFramesWaiting)(OI_UINT16 cid);
    // Something changed that may let a packet go.
    void (*setReady)(void);
    // Closes a channel after a protocol violation or a hopeless link.
    OI_STATUS (*disconnect)(OI_UINT16 cid);
    OI_STATUS (*disconnectLe)(OI_UINT16 cid);
    // Brings the channel's transmit queue in line with its mode.
    OI_STATUS (*setQueueMode)(OI_UINT16 cid);
    // The peer's extended features mask as its Information Response gave it; 0 when unknown.
    OI_UINT32 (*peerExtendedFeatures)(const OI_HCI_CONNECTION* link);
} L2CAP_FLOW_SERVICES;

// Null restores the transmit queue's functions (the default).
void BT_L2CAP_Flow_SetServices(const L2CAP_FLOW_SERVICES* services);
const L2CAP_FLOW_SERVICES* BT_L2CAP_Flow_Services(void);
// The engines' entries of the transmit queue's client table.
void BT_L2CAP_Flow_FillQueueClient(L2CAP_QUEUE_CLIENT* client);

const char* BT_L2CAP_Flow_ModeName(OI_UINT8 mode);

// The stack-wide maximum MPS: 65527, lowered (never raised) to the controller's largest ACL
// packet minus 12 whenever a channel's mode is initialised. The default MPS is 4 below it.
OI_UINT16 BT_L2CAP_Flow_MaxMps(void);
OI_UINT16 BT_L2CAP_Flow_DefaultMps(void);
// Back to 65527 (stack termination).
void BT_L2CAP_Flow_Reset(void);

OI_STATUS BT_L2CAP_Flow_InitChannel(OI_L2CAP_CHANNEL* channel, OI_UINT8 mode, OI_BOOL mandatory);
void BT_L2CAP_Flow_FreeChannel(OI_L2CAP_CHANNEL* channel);

// Our retransmission-and-flow-control option for a configuration request or response.
OI_UINT8 BT_L2CAP_Flow_FillConfigOption(OI_L2CAP_CHANNEL* channel, OI_BOOL isRequest,
                                        OI_L2CAP_CONFIG_OPTIONS* out);
// Negotiation, then parameters, for a received option.
OI_UINT8 BT_L2CAP_Flow_ProcessConfigOption(OI_L2CAP_CHANNEL* channel, const OI_L2CAP_CONFIG_OPTIONS* received,
                                           OI_BOOL isRequest, OI_L2CAP_CONFIG_OPTIONS* out);

// The 16-bit enhanced control fields; both return 2 in modes 3 and 4, else 0. An I-frame takes
// the channel's pending F-bit and carries its current acknowledgement.
OI_UINT16 BT_L2CAP_Flow_BuildIFrameControl(OI_L2CAP_CHANNEL* channel, OI_UINT16* control, OI_UINT8 sar,
                                           OI_UINT8 txSeq);
OI_UINT16 BT_L2CAP_Flow_BuildSFrameControl(OI_L2CAP_CHANNEL* channel, OI_UINT8 function, OI_BOOL poll,
                                           OI_BOOL final, OI_UINT8 reqSeq, OI_UINT16* control);

// A PDU (FCS checked and removed) of a non-basic channel.
OI_STATUS BT_L2CAP_Flow_RecvData(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);
OI_STATUS BT_L2CAP_Flow_RecvChannel(OI_L2CAP_CHANNEL* channel, const OI_BYTE* data, OI_UINT16 length);

OI_BOOL BT_L2CAP_Flow_FcsAllowed(void);
// The send TxWindow; 0 in basic mode or for an unknown CID.
OI_UINT8 BT_L2CAP_Flow_TxWindow(OI_UINT16 cid);

// Local support of a mode, and the peer's support of it on the channel's link.
OI_BOOL BT_L2CAP_Flow_LocalSupports(OI_UINT8 mode);
OI_BOOL BT_L2CAP_Flow_PeerSupports(const OI_L2CAP_CHANNEL* channel, OI_UINT8 mode);
