#pragma once

// AVCTP: the transport of the remote-control messages over two L2CAP channels per device, the
// control channel (PSM 23) and the browsing channel (PSM 27). One connection record per remote
// device is shared by every registered profile; outgoing messages are cut into packets that
// fit the peer's MTU, incoming fragmented ones are put together again (never beyond
// OI_AVCTP_MAX_MESSAGE octets), and commands for an unregistered profile get the invalid-PID
// reply. No timers. Stack thread, under the stack lock.

#include "stack/l2cap/l2cap_api.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define OI_PSM_AVCTP 0x0017
#define OI_PSM_AVCTP_BROWSING 0x001B

// Message types (the C/R bit): 1 command, 2 response.
#define OI_AVCTP_TYPE_CMD 1
#define OI_AVCTP_TYPE_RSP 2

// The largest message put together from fragments: an AV/C frame is at most 512 octets, and
// our own target answers with up to 512 operand octets behind a 3-octet header.
#define OI_AVCTP_MAX_MESSAGE 515

typedef void (*OI_AVCTP_CONNECT_IND)(const BD_ADDR* addr);
typedef void (*OI_AVCTP_CONNECT_CFM)(const BD_ADDR* addr, OI_UINT16 inMtu, OI_UINT16 outMtu,
                                     OI_STATUS status);
typedef void (*OI_AVCTP_DISCONNECT_IND)(const BD_ADDR* addr, OI_STATUS reason);
typedef void (*OI_AVCTP_RECV_IND)(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 type, OI_UINT8 ipid,
                                  const OI_BYTE* data, OI_UINT16 length);
typedef void (*OI_AVCTP_SEND_CFM)(const BD_ADDR* addr, OI_UINT16 pid, OI_UINT8 label, OI_UINT8 type,
                                  OI_BYTE* message, OI_UINT16 length, OI_STATUS status);

// Slots 0..8. The browsing connect confirmation's outgoing MTU is already less the 3-octet
// packet header: the largest payload of one browsing packet.
typedef struct {
    OI_AVCTP_CONNECT_IND connectInd;
    OI_AVCTP_CONNECT_CFM connectCfm;
    OI_AVCTP_DISCONNECT_IND disconnectInd;
    OI_AVCTP_RECV_IND recvInd;
    OI_AVCTP_SEND_CFM sendCfm;
    OI_AVCTP_CONNECT_CFM browsingConnectCfm;
    OI_AVCTP_DISCONNECT_IND browsingDisconnectInd;
    OI_AVCTP_RECV_IND browsingRecvInd;  // may be empty
    OI_AVCTP_SEND_CFM browsingSendCfm;
} OI_AVCTP_CALLBACKS;

// 0; 119 for a PID already registered; 104 without memory; L2CAP's error for the PSMs.
OI_STATUS OI_AVCTP_RegisterProfile(OI_UINT16 pid, const OI_AVCTP_CALLBACKS* callbacks);
// 408 before any registration; 120 for an unknown PID. The last one leaves both PSMs and
// frees every connection record.
OI_STATUS OI_AVCTP_DeregisterProfile(OI_UINT16 pid);
// Opens the control channel (and afterwards the browsing channel when asked), or joins the
// device's existing record, whose confirmation then comes from the dispatcher.
OI_STATUS OI_AVCTP_Connect(const BD_ADDR* addr, OI_UINT16 pid, const OI_L2CAP_CONNECT_PARAMS* params,
                           OI_BOOL browsing);
// Answers a connect indication.
OI_STATUS OI_AVCTP_ConnectResponse(const BD_ADDR* addr, OI_BOOL accept, OI_BOOL browsing);
// Drops one user; the last one closes the channels.
OI_STATUS OI_AVCTP_Disconnect(const BD_ADDR* addr);
// One message on the control channel: the caller's buffer is referenced and comes back in the
// send confirmation. 101 for a label above 15, a type other than 1 or 2, or a message that
// would need more than 255 packets; 121, 120, 122, 410; L2CAP's error.
OI_STATUS OI_AVCTP_Send(const BD_ADDR* addr, OI_UINT16 pid, OI_UINT8 label, OI_UINT8 type, OI_BYTE* message,
                        OI_UINT16 length);
// The same on the browsing channel; a message accepted here (result 0) is AVCTP's from then
// on (OI_Malloc'd) and freed after its browsing send confirmation.
OI_STATUS OI_AVCTP_BrowsingSend(const BD_ADDR* addr, OI_UINT16 pid, OI_UINT8 label, OI_UINT8 type,
                                OI_BYTE* message, OI_UINT16 length);

// Forgets everything without freeing it (OI_Stack_ResetAll, after the zone may be gone).
void OI_AVCTP_ResetAll(void);

// ---- For the receive fuzzer and tests ---------------------------------------------------

// The L2CAP data indication of both channels.
void AVCTP_RecvDataInd(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);
// A connected record with the given channels, as if both had been confirmed (no L2CAP).
OI_STATUS AVCTP_AddTestConnection(const BD_ADDR* addr, OI_UINT16 controlCid, OI_UINT16 browsingCid,
                                  OI_UINT16 inMtu, OI_UINT16 outMtu);
// Both channels of the address's record go as if the peer had closed them (no L2CAP).
void AVCTP_DropTestConnection(const BD_ADDR* addr);
