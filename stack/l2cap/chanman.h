#pragma once

// The L2CAP channel manager: the channel table and its CIDs, lookups, the PSM registry, the
// module's configuration record, close-and-notify and the link supervision time-out that the
// channels of a link want.

#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef struct {
    OI_UINT16 maxPsms;
    OI_UINT16 maxChannels;  // at most 256; at most 64 while LE channels are in use
    OI_UINT16 connectionlessMtu;
    OI_UINT16 rtxTicks;
    OI_UINT16 ertxTicks;
    OI_UINT16 configTicks;
    OI_UINT8 ertmSupported;
    OI_UINT8 fcsSupported;
} OI_CONFIG_L2CAP;

extern const OI_CONFIG_L2CAP oi_default_config_L2CAP;
// The largest MTU the stack accepts (the COMMON record's, 2048 by default).
OI_UINT16 OI_L2CAP_CommonMaxMtu(void);
// Registers the default record of module 47 with the configuration table.
void OI_L2CAP_RegisterDefaultConfig(void);
// The live record of module 47; the default when none is installed.
const OI_CONFIG_L2CAP* OI_L2CAP_Config(void);

enum : OI_UINT32 {
    L2CAP_CHANNEL_FREE = 0,
    L2CAP_CHANNEL_GROUP = 1,
    L2CAP_CHANNEL_CONNECTION = 2,
    L2CAP_CHANNEL_FIXED = 3,
    L2CAP_CHANNEL_COMPANION = 4,
};

enum : OI_UINT8 {
    L2CAP_STATE_IDLE = 0,
    L2CAP_STATE_WAIT_CONNECT_RSP = 1,
    L2CAP_STATE_WAIT_ACCEPT = 2,
    L2CAP_STATE_CONFIG = 3,
    L2CAP_STATE_OPEN = 4,
    L2CAP_STATE_RECONFIG = 5,
    L2CAP_STATE_WAIT_DISCONNECT_RSP = 6,
};

// The parameters of one direction of a channel's mode (enhanced retransmission, streaming, LE
// credit based), and the block a caller may hand over at set-up.
typedef struct {
    OI_UINT8 txWindow;
    OI_UINT8 maxTransmit;
    OI_UINT16 retransmissionTimeout;  // ms
    OI_UINT16 monitorTimeout;         // ms
    OI_UINT16 mps;                    // 0 in a caller's block: use the defaults
    OI_UINT16 extra;                  // carried along unchanged
} OI_L2CAP_ERTM_PARAMS;

typedef void (*OI_L2CAP_RECV_DATA_IND)(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);
typedef void (*OI_L2CAP_CONNECT_CFM)(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status);
typedef void (*OI_L2CAP_DISCONNECT_IND)(OI_UINT16 cid, OI_STATUS reason);
typedef void (*OI_L2CAP_CONNECT_IND)(OI_UINT16 psm, const BD_ADDR* addr, OI_UINT16 cid);
typedef void (*OI_L2CAP_LE_CONNECT_IND)(OI_UINT16 lePsm, const OI_UINT8* leAddr, OI_UINT16 cid);
typedef void (*OI_L2CAP_FIXED_RECV_CB)(OI_HCI_CONNECTION* link, const OI_BYTE* data, OI_UINT16 length);
typedef void (*OI_L2CAP_FLUSH_OCCURRED_CB)(OI_UINT16 cid);

typedef struct {
    OI_HCI_CONNECTION* link;
    OI_UINT16 remoteCid;
    BD_ADDR peerAddress;
    OI_UINT8 state;
    OI_UINT8 disconnectPending;
    OI_UINT8 incoming;
    OI_UINT8 setupStep;
    OI_UINT8 localConfig;
    OI_UINT8 remoteConfig;
    OI_UINT8 requestId;
    OI_UINT8 peerRequestId;
    OI_UINT8 relinkAttempts;
    OI_UINT8 mtuOptionSeen;
    OI_UINT8 fcsNoneSent;      // our last configuration request asked for no FCS
    OI_UINT8 fcsNoneReceived;  // the peer's last configuration request asked for no FCS
    OI_UINT16 outMtu;
    OI_UINT16 peerFlushTimeout;
    OI_UINT16 inMtu;
    OI_UINT16 flushTimeout;
    OI_UINT16 linkTimeout;
    OI_L2CAP_ERTM_PARAMS ertmParams;  // the caller's block
    OI_UINT8 incomingMode;
    OI_L2CAP_ERTM_PARAMS rxParams;  // receive set
    OI_UINT8 mode;                  // 0 basic, 3 enhanced retransmission, 4 streaming, 5 LE credit based
    OI_UINT8 modeMandatory;
    OI_L2CAP_ERTM_PARAMS txParams;  // send set
    OI_UINT8 negotiationAttempts;
    OI_UINT8 fcs;  // the channel's PDUs carry an FCS
    OI_UINT32 configTimer;
    OI_UINT32 signalTimer;
    OI_L2CAP_DISCONNECT_IND disconnectInd;
    OI_L2CAP_CONNECT_CFM connectCfm;
    OI_UINT8 lePeerAddress[OI_LE_ADDR_SIZE];
    void* modeState;  // enhanced-retransmission or LE credit state (flow.h)
} OI_L2CAP_CONNECTION_INFO;

typedef struct {
    OI_UINT16 mtu;
    OI_UINT16 flushTimeout;
    OI_UINT8 linkMask;  // bit 0 BR/EDR ACL links, bit 1 LE links
    OI_UINT8 mode;
    OI_L2CAP_FIXED_RECV_CB recvCb;
} OI_L2CAP_FIXED_CHANNEL_INFO;

// Named, so that the layers below can refer to it without this header.
typedef struct OI_L2CAP_CHANNEL {
    OI_UINT32 kind;
    OI_UINT16 cid;
    OI_UINT16 psm;
    void* pendingWriteCb;
    void* pendingWriteBuffer;
    OI_UINT16 pendingWriteLength;
    OI_L2CAP_RECV_DATA_IND recvDataInd;
    const void* policy;
    OI_UINT32 policyHandle;
    OI_UINT32 txLatency;
    OI_UINT32 bytesSent;
    OI_UINT32 bytesReceived;
    OI_UINT32 flushCount;
    void* txQueue;
    void* group;
    OI_L2CAP_CONNECTION_INFO* conn;
    OI_L2CAP_FIXED_CHANNEL_INFO* fixed;
    OI_HCI_COMPLETION_CB nextCompletionMarker;  // for the next packet written; the writer moves it
    OI_L2CAP_FLUSH_OCCURRED_CB flushOccurredCb;
} OI_L2CAP_CHANNEL;

// Channel table.
OI_STATUS OI_ChanMan_Init(void);
void OI_ChanMan_Terminate(void);
OI_L2CAP_CHANNEL* OI_ChanMan_GetChannelTable(void);
// Entries of the table (0 before OI_ChanMan_Init).
OI_UINT16 OI_ChanMan_GetTableSize(void);
OI_STATUS OI_ChanMan_GetChannel(OI_UINT16 cid, OI_L2CAP_CHANNEL** channel);
OI_STATUS OI_ChanMan_AllocateChannel(OI_UINT32 kind, OI_L2CAP_CHANNEL** channel, OI_BOOL le);
OI_STATUS OI_ChanMan_AllocateFixedChannel(OI_UINT16 cid, OI_UINT8 linkMask, OI_UINT16 maxPackets, OI_UINT8 priority,
                                          OI_L2CAP_CHANNEL** channel, OI_L2CAP_FIXED_RECV_CB recvCb);
OI_STATUS OI_ChanMan_FreeChannel(OI_L2CAP_CHANNEL* channel);
OI_L2CAP_CONNECTION_INFO* OI_L2CAP_GetChannelLink(OI_L2CAP_CHANNEL* channel);
OI_L2CAP_FIXED_CHANNEL_INFO* OI_L2CAP_GetFixedChannelInfo(OI_L2CAP_CHANNEL* channel);
// The link of a connection-oriented channel; 404 for an unknown CID, 406 for another kind.
OI_STATUS OI_L2CAP_GetChannelLinkRecord(OI_UINT16 cid, OI_HCI_CONNECTION** link);
// Payload bytes delivered to and sent by the companion-link service's channels.
OI_UINT32 OI_ChanMan_CompanionBytesReceived(void);
OI_UINT32 OI_ChanMan_CompanionBytesSent(void);
// The HCI QoS Violation event: nothing to do.
void OI_L2CAP_QosViolation(OI_HCI_CONNECTION* link);
OI_STATUS OI_ChanMan_GetChannelByLink(OI_HCI_CONNECTION* leLink, OI_UINT16 remoteCid, OI_L2CAP_CHANNEL** channel);
OI_STATUS OI_ChanMan_GetChannelByIdentifier(OI_HCI_CONNECTION* aclLink, OI_UINT8 identifier,
                                            OI_L2CAP_CHANNEL** channel);
OI_STATUS OI_ChanMan_GetWaitingChannel(const BD_ADDR* addr, OI_L2CAP_CHANNEL** channel);
OI_L2CAP_CHANNEL* OI_ChanMan_GetChannelByPolicy(OI_UINT32 policyHandle);
// direction 1: largest incoming MTU, else largest outgoing; never below 48.
OI_UINT16 OI_ChanMan_GetLinkMaxMtu(const OI_HCI_CONNECTION* link, OI_UINT8 direction);
void OI_ChanMan_GetFixedChannelMask(OI_BYTE mask[8]);
OI_BOOL OI_L2CAP_HasFiniteFlushTimeout(const OI_L2CAP_CHANNEL* channel);

// Received data: a PDU on a fixed CID, a connectionless PDU, and a complete SDU of a
// connection-oriented channel (delivered to its owner while the channel is open).
void OI_ChanMan_RecvFixedData(OI_HCI_CONNECTION* link, OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);
void OI_GroupMan_RecvData(OI_HCI_CONNECTION* link, const OI_BYTE* data, OI_UINT16 length);
void OI_ConnectMan_RecvData(OI_L2CAP_CHANNEL* channel, const OI_BYTE* data, OI_UINT16 length);

// Close and notify: every end of a connection-oriented channel goes through here; the channel
// gets exactly one connect confirmation or disconnect indication over its life.
void OI_ChanMan_CloseChannel(OI_L2CAP_CHANNEL* channel, OI_STATUS reason);

// Supervision time-out in slots for the smallest linkTimeout of a link's channels: 0xFFFF
// (none) gives 32000, 0xFFFE gives 0, else ms x 1.6, capped at the largest 16-bit count.
OI_UINT16 OI_ConnectMan_LinkTimeoutSlots(OI_UINT16 linkTimeoutMs);
OI_STATUS OI_ConnectMan_UpdateLinkSupervisionTimeout(OI_HCI_CONNECTION* link);

// PSM registry.
OI_STATUS OI_L2CAP_RegisterPsm(OI_UINT16 psm, OI_L2CAP_CONNECT_IND connectInd);
OI_STATUS OI_L2CAP_RegisterLePsm(OI_UINT16 lePsm, OI_L2CAP_LE_CONNECT_IND connectInd);
OI_STATUS OI_L2CAP_Register(OI_UINT16 psm, OI_BOOL le, OI_L2CAP_CONNECT_IND classic, OI_L2CAP_LE_CONNECT_IND leInd);
OI_STATUS OI_L2CAP_Deregister(OI_UINT16 psm);
OI_STATUS OI_L2CAP_DeregisterLePsm(OI_UINT16 lePsm);
OI_STATUS LE_GetNextAvailableLePSM(OI_UINT16* lePsm);
OI_STATUS OI_L2CAP_ConnectInd(const BD_ADDR* addr, OI_UINT16 cid, OI_UINT16 psm);
OI_STATUS LE_L2CAP_ConnectInd(const OI_UINT8* leAddr, OI_UINT16 cid, OI_UINT16 lePsm);
