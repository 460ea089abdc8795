#pragma once

// The L2CAP connection manager: what a peer's connection request must satisfy before a channel
// is made for it.

#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// Connection response results of the Bluetooth Core that concern the source CID.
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

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/signalman.h"

// ---- The channel state machine: what the signalling layer hands over -------------------

void OI_ConnectMan_RecvConnectReq(OI_HCI_CONNECTION* link, OI_UINT16 psm, OI_UINT16 sourceCid, OI_UINT8 identifier);
void RecvConnectRsp(OI_HCI_CONNECTION* link, OI_UINT16 sourceCid, OI_UINT16 destinationCid, OI_UINT16 result,
                    OI_UINT16 status, OI_UINT8 identifier);
void OI_ConnectMan_RecvConfigReq(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 destinationCid,
                                 OI_UINT16 continuation, const OI_L2CAP_CONFIG_OPTIONS* options);
// Option pointers are null when the response did not carry the option; rfc points at the
// parsed options whose mode fields hold the retransmission-and-flow-control option.
void OI_ConnectMan_RecvConfigRsp(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 sourceCid,
                                 OI_UINT16 continuation, const OI_UINT16* mtu, const OI_UINT8* qos,
                                 const OI_UINT16* flushTimeout, const OI_L2CAP_CONFIG_OPTIONS* rfc,
                                 const OI_UINT8* fcs, OI_UINT16 result);
// The checks a peer's Disconnection Request and Response pass on BR/EDR and LE alike. The
// request's channel must be ours (else `reject` answers "invalid CID"), from that peer CID and
// on that link; the response's must be waiting for it. Null when the command is not taken.
typedef OI_STATUS (*L2CAP_CID_REJECT)(OI_HCI_CONNECTION* link, OI_UINT16 reason, OI_UINT16 zero, OI_UINT16 destCid,
                                      OI_UINT16 sourceCid, OI_UINT8 identifier);
OI_L2CAP_CHANNEL* ConnectMan_DisconnectReqChannel(OI_HCI_CONNECTION* link, OI_UINT16 destinationCid,
                                                  OI_UINT16 sourceCid, OI_UINT8 identifier, L2CAP_CID_REJECT reject);
OI_L2CAP_CHANNEL* ConnectMan_DisconnectRspChannel(OI_HCI_CONNECTION* link, OI_UINT16 ourCid, OI_UINT16 peerCid,
                                                  const char* unexpectedText);
void OI_ConnectMan_RecvDisconnectReq(OI_HCI_CONNECTION* link, OI_UINT16 destinationCid, OI_UINT16 sourceCid,
                                     OI_UINT8 identifier);
void OI_ConnectMan_RecvDisconnectRsp(OI_HCI_CONNECTION* link, OI_UINT16 destinationCid, OI_UINT16 sourceCid);

// LE credit-based channels, from LE signalling (CID 0x0005).
void LE_ConnectMan_RecvConnectReq(OI_HCI_CONNECTION* link, OI_UINT16 lePsm, OI_UINT16 sourceCid, OI_UINT16 mtu,
                                  OI_UINT16 mps, OI_UINT16 credits, OI_UINT8 identifier);
void RecvLeConnectRsp(OI_HCI_CONNECTION* link, OI_UINT16 destinationCid, OI_UINT16 mtu, OI_UINT16 mps,
                      OI_UINT16 credits, OI_UINT16 result, OI_UINT8 identifier);
void LE_ConnectMan_RecvDisconnectReq(OI_HCI_CONNECTION* link, OI_UINT16 destinationCid, OI_UINT16 sourceCid,
                                     OI_UINT8 identifier);
void LE_ConnectMan_RecvDisconnectRsp(OI_HCI_CONNECTION* link, OI_UINT16 ourCid, OI_UINT16 peerCid);
OI_STATUS LE_ConnectMan_SendDisconnectReq(OI_L2CAP_CHANNEL* channel);
OI_STATUS LE_ConnectMan_SendConnectRsp(OI_L2CAP_CHANNEL* channel, OI_UINT16 result);

// An Information Request's answer for the connection manager; userValue 1 when an outgoing
// channel waits for it.
void infoResponseCallback(const BD_ADDR* addr, OI_UINT32 userValue, OI_UINT16 infoType, const OI_BYTE* data,
                          OI_UINT16 length, OI_STATUS status);

// ---- What the connection manager sends ---------------------------------------------------

OI_STATUS OI_ConnectMan_SendConnectReq(OI_L2CAP_CHANNEL* channel, OI_STATUS status);
OI_STATUS OI_ConnectMan_StartConfig(OI_L2CAP_CHANNEL* channel);
// rfc: the retransmission-and-flow-control option (its mode fields) to send, or null.
OI_STATUS ConfigReqHelper(OI_L2CAP_CHANNEL* channel, OI_UINT16 inMtu, OI_UINT16 flushTimeout, OI_UINT16 linkTimeout,
                          const OI_L2CAP_CONFIG_OPTIONS* rfc, const OI_UINT8* fcs);
OI_STATUS OI_ConnectMan_SendDisconnectReq(OI_L2CAP_CHANNEL* channel, OI_STATUS reason);

// Fixed-channel information callbacks (at most 3).
typedef void (*OI_L2CAP_FIXED_CHANNEL_INFO_CB)(const BD_ADDR* addr, OI_UINT16 channelBit);
OI_STATUS OI_ConnectMan_Register_FixedChannelInfo_callback(OI_L2CAP_FIXED_CHANNEL_INFO_CB callback,
                                                          OI_UINT16 channelBit);
OI_STATUS OI_ConnectMan_Unregister_FixedChannelInfo_callback(OI_L2CAP_FIXED_CHANNEL_INFO_CB callback);
void OI_ConnectMan_Reset(void);
// The peer's extended features mask on a link, as its Information Response gave it; 0 unknown.
OI_UINT32 OI_ConnectMan_PeerExtendedFeatures(const OI_HCI_CONNECTION* link);
