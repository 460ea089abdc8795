#pragma once

// The GATT server database: the handle table (index = attribute handle), the attribute
// records the daemon owns and registers, the built-in declarations and descriptors, handle
// ranges for services and their members, removal and compaction, the daemon's callback table,
// and characteristic value notifications and indications. Stack thread, stack lock.

#include "stack/hci/hci_connection.h"
#include "stack/le/le_uuid.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

struct LE_ATT_SERVER_SESSION;
struct LE_GATT_ATTRIBUTE;

// Statuses of read and write functions besides the ATT error codes.
inline constexpr OI_UINT8 LE_ATT_STATUS_PENDING = 0xF0;
inline constexpr OI_UINT8 LE_ATT_STATUS_TIMED_OUT = 0xF1;
inline constexpr OI_UINT8 LE_ATT_STATUS_RESPONSE_FULL = 0xF3;

// The largest attribute value; the buffer every read gets.
inline constexpr OI_UINT16 LE_ATT_MAX_VALUE = 512;
// Handles one registration may reserve beyond its own.
inline constexpr OI_UINT16 LE_GATT_MAX_EXTRA_HANDLES = 512;

// Permission bits.
enum : OI_UINT8 {
    LE_GATT_PERM_READ = 0x01,
    LE_GATT_PERM_WRITE = 0x02,
    LE_GATT_PERM_READ_AUTHENTICATED = 0x04,
    LE_GATT_PERM_WRITE_AUTHENTICATED = 0x08,
    LE_GATT_PERM_READ_ENCRYPTED = 0x10,
    LE_GATT_PERM_WRITE_ENCRYPTED = 0x20,
};

// Characteristic properties the stack looks at.
enum : OI_UINT8 {
    LE_GATT_PROP_READ = 0x02,
    LE_GATT_PROP_WRITE_NO_RESPONSE = 0x04,
    LE_GATT_PROP_WRITE = 0x08,
    LE_GATT_PROP_NOTIFY = 0x10,
    LE_GATT_PROP_INDICATE = 0x20,
    LE_GATT_PROP_SIGNED_WRITE = 0x40,
};

typedef void (*LE_GATT_READ_COMPLETE)(OI_UINT32 transactionId, OI_UINT8 status, const OI_BYTE* data,
                                      OI_UINT16 length);
typedef void (*LE_GATT_WRITE_COMPLETE)(OI_UINT32 transactionId, OI_UINT8 status);
typedef void (*LE_GATT_EXECUTE_COMPLETE)(OI_UINT32 transactionId, OI_UINT8 status,
                                         const LE_GATT_ATTRIBUTE* failing);

// 0 with the value from offset in buffer and *length set; 0xF0: completion(id, ...) later;
// another value: the ATT error to answer.
typedef OI_UINT8 (*LE_GATT_READ_FN)(LE_GATT_ATTRIBUTE* attribute, OI_UINT16 offset, OI_BYTE* buffer,
                                    OI_UINT16 bufferSize, OI_UINT16* length, OI_UINT32 transactionId,
                                    LE_ATT_SERVER_SESSION* session, LE_GATT_READ_COMPLETE completion);
// completion is null for Write Commands.
typedef OI_UINT8 (*LE_GATT_WRITE_FN)(LE_GATT_ATTRIBUTE* attribute, OI_UINT8 isPrepare, OI_UINT16 offset,
                                     const OI_BYTE* value, OI_UINT16 length, OI_UINT32 transactionId,
                                     LE_ATT_SERVER_SESSION* session, LE_GATT_WRITE_COMPLETE completion);

struct LE_GATT_ATTRIBUTE {
    OI_UINT16 handle;
    LE_UUID type;
    OI_UINT16 endHandle;
    OI_UINT8 permissions;
    LE_GATT_READ_FN read;
    LE_GATT_WRITE_FN write;
    union {
        LE_UUID service;
        struct {
            OI_UINT16 startHandle, endHandle;
            LE_UUID uuid;
        } include;
        struct {
            OI_UINT8 properties;
            OI_UINT16 valueHandle;
            LE_UUID uuid;
        } characteristic;
        OI_UINT16 extendedProperties;
        struct {
            OI_UINT8 format;
            OI_UINT8 exponent;
            OI_UINT16 unit;
            OI_UINT8 nameSpace;
            OI_UINT16 description;
        } presentation;
        struct {
            const OI_BYTE* data;
            OI_UINT16 length;
        } bytes;
    } value;
};

typedef struct {
    OI_UINT8 (*isGroupingType)(const LE_UUID* type);
    void (*transactionTimedOut)(OI_UINT32 transactionId);
    void (*indicationDone)(LE_ATT_SERVER_SESSION* session);
    void (*updateReady)(LE_ATT_SERVER_SESSION* session);  // null: ATT's transmit queue drained
    // flags 0 cancel, 1 write; (0, session, 0, null) when the session's link went down.
    void (*executeWrite)(OI_UINT32 transactionId, LE_ATT_SERVER_SESSION* session, OI_UINT8 flags,
                         LE_GATT_EXECUTE_COMPLETE completion);
    void (*attributeAccessed)(LE_GATT_ATTRIBUTE* attribute, LE_ATT_SERVER_SESSION* session);
    void (*mtuChanged)(LE_ATT_SERVER_SESSION* session, OI_UINT16 mtu);
} LE_GATT_SERVER_CALLBACKS;

OI_STATUS LE_GATT_DB_Init(void);
void LE_GATT_DB_Reset(void);
OI_STATUS LE_GATT_DB_RegisterCallbacks(const LE_GATT_SERVER_CALLBACKS* table);

OI_STATUS LE_GATT_DB_AddService(LE_GATT_ATTRIBUTE* attribute, OI_UINT8 isPrimary, const LE_UUID* service,
                                OI_UINT16 extraHandles);
OI_STATUS LE_GATT_DB_AddIncludedService(LE_GATT_ATTRIBUTE* attribute, OI_UINT16 serviceHandle,
                                        const LE_GATT_ATTRIBUTE* included);
OI_STATUS LE_GATT_DB_AddCharacteristic(OI_UINT16 serviceHandle, LE_GATT_ATTRIBUTE* declaration, OI_UINT8 properties,
                                       OI_UINT16 extraHandles, LE_GATT_ATTRIBUTE* valueAttribute,
                                       const LE_UUID* characteristic, LE_GATT_READ_FN read, LE_GATT_WRITE_FN write);
OI_STATUS LE_GATT_DB_AddDescriptor(LE_GATT_ATTRIBUTE* attribute, OI_UINT16 parentHandle, OI_UINT8 permissions,
                                   const LE_UUID* type, LE_GATT_READ_FN read, LE_GATT_WRITE_FN write);
void LE_GATT_DB_RemoveService(const OI_UINT16* handle);
OI_BOOL LE_GATT_DB_IsFragmented(void);
void LE_GATT_DB_Compact(void);

OI_STATUS LE_GATT_SendCharValUpdate(LE_ATT_SERVER_SESSION* session, const LE_GATT_ATTRIBUTE* declaration,
                                    OI_UINT8 isNotification, const OI_BYTE* value, OI_UINT16 length);

// ---- For the ATT server and bearer -----------------------------------------------------------
OI_BOOL LE_GATT_DB_IsInitialized(void);
// Entries in the handle table (handles 0 .. count - 1).
OI_UINT16 LE_GATT_DB_Count(void);
// The attribute whose group starts at the handle, or null.
LE_GATT_ATTRIBUTE* LE_GATT_DB_AttributeAt(OI_UINT32 handle);
const LE_GATT_SERVER_CALLBACKS* LE_GATT_DB_Callbacks(void);
// A Handle Value Confirmation from the link's peer.
void LE_GATT_DB_IndicationConfirmed(OI_HCI_CONNECTION* connection);
// ATT's transmit queue drained: updates may flow again.
void LE_GATT_DB_TransmitDrained(void);
// The session's link went down with an indication outstanding: its timer stops.
void LE_GATT_DB_SessionEnding(LE_ATT_SERVER_SESSION* session);
// 16-bit UUID types of the built-in records.
OI_BOOL LE_GATT_IsUuid16(const LE_UUID* uuid, OI_UINT16 value);

void LE_GATT_DB_ResetAll(void);
