#pragma once

// The GATT client: one session per LE link, named by a 16-bit handle, running one procedure at
// a time over the ATT client (MTU exchange, discovery of services, included services,
// characteristics and descriptors, reads short and long, reads by UUID, writes with and
// without response and reliable long writes). A procedure repeats its ATT requests until its
// end, gathers what they return and hands it to its callback in one piece, exactly once,
// unless the link goes first. Stack thread, stack lock; callbacks run with the lock held, the
// session already idle, and their records live for the call.

#include "stack/le/le_att.h"
#include "stack/le/le_uuid.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// The longest attribute value a read gathers before it stops asking for more.
inline constexpr OI_UINT16 LE_GATT_MAX_READ = 512;
// Bytes of a value kept per record by a read by UUID.
inline constexpr OI_UINT16 LE_GATT_MAX_VALUE_RECORD = 256;

typedef struct {
    OI_UINT16 startHandle;
    OI_UINT16 endHandle;
    LE_UUID uuid;
} LE_GATT_SERVICE;

typedef struct {
    OI_UINT16 handle;  // the include declaration
    OI_UINT16 startHandle;
    OI_UINT16 endHandle;
    LE_UUID uuid;
} LE_GATT_INCLUDED_SERVICE;

typedef struct {
    OI_UINT16 declarationHandle;
    OI_UINT8 properties;
    OI_UINT16 valueHandle;
    LE_UUID uuid;
} LE_GATT_CHARACTERISTIC;

typedef struct {
    OI_UINT16 handle;
    LE_UUID type;
    void* value;  // left for the caller, 0 here
    OI_UINT16 valueLength;
} LE_GATT_DESCRIPTOR;

typedef struct {
    OI_UINT16 handle;
    OI_BYTE value[LE_GATT_MAX_VALUE_RECORD];
    OI_UINT16 length;
} LE_GATT_VALUE;

// Statuses: 0, the peer's ATT error code, a local code of the ATT client, the status of a
// follow-up request that could not be sent, or 4048 / 4049 for a long write.
typedef void (*LE_GATT_MTU_CB)(OI_STATUS status, OI_UINT16 mtu, void* context);
typedef void (*LE_GATT_SERVICES_CB)(OI_STATUS status, const LE_GATT_SERVICE* services, OI_UINT16 count,
                                    void* context);
typedef void (*LE_GATT_INCLUDES_CB)(OI_STATUS status, const LE_GATT_INCLUDED_SERVICE* includes, OI_UINT16 count,
                                    void* context);
typedef void (*LE_GATT_CHARACTERISTICS_CB)(OI_STATUS status, const LE_GATT_CHARACTERISTIC* characteristics,
                                           OI_UINT16 count, void* context);
typedef void (*LE_GATT_DESCRIPTORS_CB)(OI_STATUS status, const LE_GATT_DESCRIPTOR* descriptors, OI_UINT16 count,
                                       void* context);
typedef void (*LE_GATT_VALUES_CB)(OI_STATUS status, const LE_GATT_VALUE* values, OI_UINT16 count, void* context);
typedef void (*LE_GATT_READ_CB)(OI_STATUS status, const OI_BYTE* value, OI_UINT16 length, void* context);
typedef void (*LE_GATT_WRITE_CB)(OI_STATUS status, void* context);

// The running procedure's callback, stored without its shape (the procedure says which).
typedef void (*LE_GATT_PROCEDURE_CB)(void);

struct LE_GATT_SESSION {
    LE_ATT_BEARER* bearer;
    OI_UINT16 sessionHandle;
    LE_GATT_PROCEDURE_CB procedureCallback;
    void* procedureContext;
    LE_UUID filterUuid;
    OI_UINT16 startHandle;
    OI_UINT16 endHandle;
    OI_UINT16 offset;
    OI_UINT16 written;
    OI_BYTE* valueCopy;
    OI_UINT16 valueLength;
    OI_UINT16 maxCount;
    void* results;
    OI_UINT16 resultCount;
    LE_GATT_SESSION* next;
    LE_GATT_SESSION* prev;
    // The running procedure (internal), and a long write's status once it is being cancelled.
    OI_UINT8 procedure;
    OI_STATUS cancelStatus;
};

// The link's session handle; the session and its bearer are made when the link has none.
// 0 when the record is no LE link or memory is short.
OI_UINT16 LE_GATT_CreateSession(OI_HCI_CONNECTION* connection);
// The session of a link, or of a bearer (null when there is none).
LE_GATT_SESSION* LE_GATT_FindSession(OI_UINT16 sessionHandle);
OI_UINT16 LE_GATT_SessionOfConnection(const OI_HCI_CONNECTION* connection);
OI_STATUS LE_GATT_GetMtu(OI_UINT16 session, OI_UINT16* mtu);
OI_STATUS LE_GATT_SetMtu(OI_UINT16 session, OI_UINT16 mtu);

// 101 for no such session or no callback, 118 while a procedure runs, else the first request's.
OI_STATUS LE_GATT_ExchangeMtu(OI_UINT16 session, LE_GATT_MTU_CB callback, OI_UINT16 mtu, void* context);
OI_STATUS LE_GATT_DiscoverAllPrimaryServices(OI_UINT16 session, LE_GATT_SERVICES_CB callback, void* context);
OI_STATUS LE_GATT_DiscoverPrimaryServiceByUuid(OI_UINT16 session, LE_GATT_SERVICES_CB callback, const LE_UUID* uuid,
                                               void* context);
OI_STATUS LE_GATT_FindIncludedServices(OI_UINT16 session, LE_GATT_INCLUDES_CB callback, OI_UINT16 start,
                                       OI_UINT16 end, void* context);
OI_STATUS LE_GATT_DiscoverAllCharacteristics(OI_UINT16 session, LE_GATT_CHARACTERISTICS_CB callback,
                                             OI_UINT16 start, OI_UINT16 end, void* context);
OI_STATUS LE_GATT_DiscoverCharacteristicsByUuid(OI_UINT16 session, LE_GATT_CHARACTERISTICS_CB callback,
                                                const LE_UUID* uuid, OI_UINT16 start, OI_UINT16 end, void* context);
OI_STATUS LE_GATT_DiscoverAllDescriptors(OI_UINT16 session, LE_GATT_DESCRIPTORS_CB callback, OI_UINT16 start,
                                         OI_UINT16 end, void* context);
OI_STATUS LE_GATT_ReadCharacteristicValue(OI_UINT16 session, LE_GATT_READ_CB callback, OI_UINT16 handle,
                                          void* context);
OI_STATUS LE_GATT_ReadLongCharacteristicValue(OI_UINT16 session, LE_GATT_READ_CB callback, OI_UINT16 handle,
                                              OI_UINT16 offset, void* context);
OI_STATUS LE_GATT_ReadCharacteristicDescriptor(OI_UINT16 session, LE_GATT_READ_CB callback, OI_UINT16 handle,
                                               void* context);
OI_STATUS LE_GATT_ReadUsingCharacteristicUuid(OI_UINT16 session, LE_GATT_VALUES_CB callback, const LE_UUID* uuid,
                                              OI_UINT16 start, OI_UINT16 end, OI_UINT16 maxCount, void* context);
// Without a callback a Write Command: the session stays idle.
OI_STATUS LE_GATT_WriteCharacteristicValue(OI_UINT16 session, LE_GATT_WRITE_CB callback, OI_UINT16 handle,
                                           const OI_BYTE* value, OI_UINT16 length, void* context);
OI_STATUS LE_GATT_WriteLongCharacteristicValue(OI_UINT16 session, LE_GATT_WRITE_CB callback, OI_UINT16 handle,
                                               OI_UINT16 offset, const OI_BYTE* value, OI_UINT16 length,
                                               void* context);
OI_STATUS LE_GATT_WriteCharacteristicDescriptor(OI_UINT16 session, LE_GATT_WRITE_CB callback, OI_UINT16 handle,
                                                const OI_BYTE* value, OI_UINT16 length, void* context);

// The stack's reset: sessions forgotten with their memory zone.
void LE_GATT_ClientResetAll(void);
