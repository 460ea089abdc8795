#pragma once

// The ATT bearer: the L2CAP fixed channel 4 on LE links, one bearer per link with a GATT
// client session, the shared transmit path and its flow control, the routing of received ATT
// PDUs to the client, the server and the notification handler, the holding back of updates
// while a new link is being encrypted, and the MTU this device offers on a link.
// Stack thread, stack lock.

#include "stack/hci/hci_connection.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

inline constexpr OI_UINT16 LE_ATT_CID = 4;
inline constexpr OI_UINT16 LE_ATT_DEFAULT_MTU = 23;
inline constexpr OI_UINT16 LE_ATT_MAX_MTU = 527;
// Write Commands that may wait behind a busy channel.
inline constexpr OI_INT32 LE_ATT_MAX_QUEUED_COMMANDS = 32;
// Everything else waiting for the channel, and updates held while links are encrypted: bounds
// that no well-behaved peer or user reaches, so that none can make the stack grow without end.
inline constexpr OI_UINT32 LE_ATT_MAX_QUEUED_PDUS = 256;
inline constexpr OI_UINT32 LE_ATT_MAX_STALLED_UPDATES = 64;

struct LE_ATT_BEARER;
typedef void (*LE_ATT_BEARER_DESTROYED)(LE_ATT_BEARER* bearer);
// The callback of the client's outstanding request, stored without its shape: the stored
// request's opcode says which of the ATT client's callback types it is.
typedef void (*LE_ATT_RESPONSE_CB)(void);

struct LE_ATT_BEARER {
    OI_HCI_CONNECTION* connection;
    OI_UINT8 peerAddress[OI_LE_ADDR_SIZE];
    OI_UINT16 mtu;
    LE_ATT_RESPONSE_CB responseCallback;
    void* callbackContext;
    OI_UINT16 requestLength;
    OI_BYTE* request;
    OI_UINT8 expectsResponse;
    OI_UINT32 responseTimer;
    OI_UINT8 securityRetryPending;
    OI_UINT8 securityAttempted;
    // What the parked request waits for: 1 a pairing, 2 the link's encryption.
    OI_UINT8 securityStep;
    LE_ATT_BEARER_DESTROYED onDestroy;
    LE_ATT_BEARER* next;
    LE_ATT_BEARER* prev;
};

// fn(connection, attribute handle, value, value length, context), for notifications and
// indications alike (an indication is confirmed by the bearer).
typedef void (*LE_ATT_NOTIFICATION_CB)(OI_HCI_CONNECTION* connection, OI_UINT16 handle, const OI_BYTE* value,
                                       OI_UINT16 length, void* context);
typedef void (*LE_ATT_QUEUE_EMPTY_CB)(void);

OI_STATUS LE_ATT_Init(void);
void LE_ATT_Terminate(void);
// TRUE between LE_ATT_Init and LE_ATT_Terminate: the daemon's GATT server and client share one
// ATT layer, and the first of them to start brings it up.
OI_BOOL LE_ATT_IsInitialized(void);
OI_STATUS LE_ATT_RegisterQueueEmptyCallback(LE_ATT_QUEUE_EMPTY_CB fn);
OI_STATUS LE_ATT_RegisterNotificationCallback(LE_ATT_NOTIFICATION_CB fn, void* context);
void LE_ATT_UnregisterNotificationCallback(LE_ATT_NOTIFICATION_CB fn);

LE_ATT_BEARER* LE_ATT_CreateBearer(OI_HCI_CONNECTION* connection, LE_ATT_BEARER_DESTROYED onDestroy);
LE_ATT_BEARER* LE_ATT_FindBearer(const OI_HCI_CONNECTION* connection);
OI_BOOL LE_ATT_IsBearer(const LE_ATT_BEARER* bearer);
OI_UINT16 LE_ATT_GetMtu(const LE_ATT_BEARER* bearer);
LE_ATT_BEARER* LE_ATT_SetMtu(LE_ATT_BEARER* bearer, OI_UINT16 mtu);

// isRequest 0 only for the client's Write Commands. *ready (when given): 1 when the channel is
// free after the call.
OI_STATUS LE_ATT_SendPdu(OI_HCI_CONNECTION* connection, OI_MBUF* mbuf, OI_UINT8 isRequest, OI_UINT8* ready);
// The same for a PDU in one piece.
OI_STATUS LE_ATT_SendBytes(OI_HCI_CONNECTION* connection, const OI_BYTE* pdu, OI_UINT16 length, OI_UINT8 isRequest,
                           OI_UINT8* ready);

// The registered queue-empty callback, when there is one (a Write Command went straight out).
void LE_ATT_CallQueueEmpty(void);

OI_UINT16 LE_ATT_CalculateMtu(const OI_HCI_CONNECTION* connection);
void LE_ATT_OverrideMtu(OI_UINT16 mtu);
OI_UINT16 LE_ATT_GetMtuOverride(void);

// The channel's receive function (also the fuzzers' way in).
void LE_ATT_Receive(OI_HCI_CONNECTION* connection, const OI_BYTE* pdu, OI_UINT16 length);

// For tests and the state dump.
OI_INT32 LE_ATT_UnconfirmedCount(void);
OI_UINT32 LE_ATT_QueuedCount(void);
OI_UINT32 LE_ATT_StalledCount(void);
OI_BOOL LE_ATT_TxBusy(void);

void LE_ATT_ResetAll(void);
