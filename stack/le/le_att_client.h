#pragma once

// The ATT client: the requests of the GATT client procedures on a link's bearer, one
// outstanding at a time, their responses turned into records for the caller's callback, a
// 30 s limit on every answer (the link goes when it passes), and the peer's refusals for
// missing security met by pairing or encryption and the request sent again afterwards.
// Stack thread, stack lock. Callbacks run with the lock held, once the bearer is free for
// the next request; records and values point into the received PDU and live for the call.

#include "stack/le/le_att.h"
#include "stack/le/le_uuid.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// Local statuses for malformed responses (the peer's own error codes stay below 0x100 too).
inline constexpr OI_UINT8 LE_ATT_BAD_MTU_RSP = 165;
inline constexpr OI_UINT8 LE_ATT_SHORT_FIND_INFO_RSP = 166;
inline constexpr OI_UINT8 LE_ATT_BAD_FIND_INFO_RSP = 167;
inline constexpr OI_UINT8 LE_ATT_SHORT_READ_BY_TYPE_RSP = 168;
inline constexpr OI_UINT8 LE_ATT_BAD_READ_BY_TYPE_RSP = 169;
inline constexpr OI_UINT8 LE_ATT_SHORT_READ_BY_GROUP_RSP = 170;
inline constexpr OI_UINT8 LE_ATT_BAD_READ_BY_GROUP_RSP = 171;
inline constexpr OI_UINT8 LE_ATT_SHORT_PREPARE_WRITE_RSP = 172;
inline constexpr OI_UINT8 LE_ATT_BAD_FIND_BY_TYPE_RSP = 225;

// A callback kept without its shape (LE_ATT_RESPONSE_CB, or the GATT client's procedure
// callback) and called in it again: both directions of that cast.
template <typename To, typename From>
To LE_ATT_CallbackCast(From callback) {
    return reinterpret_cast<To>(callback);
}

// Dispatcher ticks a request waits for its answer (30 s).
inline constexpr OI_UINT32 LE_ATT_RESPONSE_TICKS = 300;

typedef struct {
    OI_UINT16 handle;
    LE_UUID type;
} LE_ATT_FIND_INFO_RECORD;

typedef struct {
    OI_UINT16 handle;
    const OI_BYTE* value;  // pair length - 2 bytes
} LE_ATT_READ_BY_TYPE_RECORD;

typedef struct {
    OI_UINT16 handle;
    OI_UINT16 endHandle;
    const OI_BYTE* value;  // pair length - 4 bytes
} LE_ATT_READ_BY_GROUP_RECORD;

// Every callback: the bearer, a status (0, the peer's ATT error code or a local code), the
// response's data (none or 0 on failure), the caller's context.
typedef void (*LE_ATT_MTU_RSP_CB)(LE_ATT_BEARER* bearer, OI_UINT8 status, OI_UINT16 mtu, void* context);
typedef void (*LE_ATT_FIND_INFO_RSP_CB)(LE_ATT_BEARER* bearer, OI_UINT8 status, const LE_ATT_FIND_INFO_RECORD* records,
                                        OI_UINT16 count, void* context);
// pairs: {found handle, group end handle} little-endian, 4 bytes each.
typedef void (*LE_ATT_FIND_BY_TYPE_RSP_CB)(LE_ATT_BEARER* bearer, OI_UINT8 status, const OI_BYTE* pairs,
                                           OI_UINT16 count, void* context);
typedef void (*LE_ATT_READ_RSP_CB)(LE_ATT_BEARER* bearer, OI_UINT8 status, const OI_BYTE* value, OI_UINT16 length,
                                   void* context);
typedef void (*LE_ATT_READ_BY_TYPE_RSP_CB)(LE_ATT_BEARER* bearer, OI_UINT8 status,
                                           const LE_ATT_READ_BY_TYPE_RECORD* records, OI_UINT16 count,
                                           OI_UINT8 pairLength, void* context);
typedef void (*LE_ATT_READ_BY_GROUP_RSP_CB)(LE_ATT_BEARER* bearer, OI_UINT8 status,
                                            const LE_ATT_READ_BY_GROUP_RECORD* records, OI_UINT16 count,
                                            OI_UINT8 pairLength, void* context);
typedef void (*LE_ATT_WRITE_RSP_CB)(LE_ATT_BEARER* bearer, OI_UINT8 status, void* context);
typedef void (*LE_ATT_PREPARE_WRITE_RSP_CB)(LE_ATT_BEARER* bearer, OI_UINT8 status, OI_UINT16 handle,
                                            OI_UINT16 offset, const OI_BYTE* value, OI_UINT16 length,
                                            void* context);

// Read By Type (0x08) or Read By Group Type (0x10) over start..end.
typedef struct {
    OI_UINT8 opcode;
    OI_UINT16 start;
    OI_UINT16 end;
    LE_UUID type;
} LE_ATT_READ_BY_TYPE_PARAMS;

// Write Request (0x12) with a callback, Write Command (0x52) without one.
typedef struct {
    OI_UINT8 opcode;
    OI_UINT16 handle;
    OI_UINT16 length;
    const OI_BYTE* value;
} LE_ATT_WRITE_PARAMS;

// Results: 101 (no bearer, bad parameters), 142 (bearer unknown or PDU above its MTU), 118 (a
// request outstanding), 106 (no memory), otherwise the send's. A failed send leaves the
// bearer free.
OI_STATUS LE_ATT_ExchangeMtuRequest(LE_ATT_BEARER* bearer, LE_ATT_MTU_RSP_CB callback, OI_UINT16 mtu, void* context);
OI_STATUS LE_ATT_FindInformationRequest(LE_ATT_BEARER* bearer, LE_ATT_FIND_INFO_RSP_CB callback, OI_UINT16 start,
                                        OI_UINT16 end, void* context);
OI_STATUS LE_ATT_FindByTypeValueRequest(LE_ATT_BEARER* bearer, LE_ATT_FIND_BY_TYPE_RSP_CB callback, OI_UINT16 type,
                                        OI_UINT16 start, OI_UINT16 end, const OI_BYTE* value, OI_UINT16 valueLength,
                                        void* context);
OI_STATUS LE_ATT_ReadByTypeRequest(LE_ATT_BEARER* bearer, LE_ATT_READ_BY_TYPE_RSP_CB callback,
                                   const LE_ATT_READ_BY_TYPE_PARAMS* params, void* context);
OI_STATUS LE_ATT_ReadByGroupTypeRequest(LE_ATT_BEARER* bearer, LE_ATT_READ_BY_GROUP_RSP_CB callback,
                                        const LE_ATT_READ_BY_TYPE_PARAMS* params, void* context);
OI_STATUS LE_ATT_ReadRequest(LE_ATT_BEARER* bearer, LE_ATT_READ_RSP_CB callback, OI_UINT16 handle, void* context);
OI_STATUS LE_ATT_ReadBlobRequest(LE_ATT_BEARER* bearer, LE_ATT_READ_RSP_CB callback, OI_UINT16 handle,
                                 OI_UINT16 offset, void* context);
// Without a callback a Write Command: nothing stays outstanding.
OI_STATUS LE_ATT_WriteRequest(LE_ATT_BEARER* bearer, LE_ATT_WRITE_RSP_CB callback, const LE_ATT_WRITE_PARAMS* params,
                              void* context);
OI_STATUS LE_ATT_PrepareWriteRequest(LE_ATT_BEARER* bearer, LE_ATT_PREPARE_WRITE_RSP_CB callback, OI_UINT16 handle,
                                     OI_UINT16 offset, const OI_BYTE* value, OI_UINT16 length, void* context);
OI_STATUS LE_ATT_ExecuteWriteRequest(LE_ATT_BEARER* bearer, LE_ATT_WRITE_RSP_CB callback, OI_UINT8 flags,
                                     void* context);

// Sends the bearer's stored request (again); a request that expects an answer starts the 30 s
// timer.
OI_STATUS LE_ATT_SendRequest(LE_ATT_BEARER* bearer);

// The bearer's routing of a response or Error Response.
void LE_ATT_ClientResponse(LE_ATT_BEARER* bearer, const OI_BYTE* pdu, OI_UINT16 length);
// LE security's outcomes: a request waiting for them goes again or fails.
void LE_ATT_ClientPairingCompleted(const OI_UINT8* address, const OI_UINT8* identity, OI_STATUS status);
void LE_ATT_ClientEncryptionChanged(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_BOOL encrypted);
