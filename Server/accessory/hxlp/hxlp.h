#pragma once

// HXLP: the control protocol between the host and an earbud-style accessory, carried as HXP
// data frames on service identifier 4. Up to five accessory connections (slots), each opened
// with an SDP search for the PSM when none is known; one sender per message the host sends;
// one receiver that parses every incoming message and hands its fields to the callback table
// the caller gave at connect.
//
// Host-stack code: runs on the stack thread with the stack lock held. Callbacks of the table
// run there too and must not block: copy what is needed and post a task.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

inline constexpr OI_UINT8 HXLP_MAX_SLOTS = 5;
inline constexpr OI_UINT16 HXLP_SID = 4;
// The service class whose protocol descriptor list gives the HXP channel's PSM.
inline constexpr OI_UINT8 HXLP_SERVICE_UUID[16] = {0x74, 0xEC, 0x21, 0x72, 0x0B, 0xAD, 0x4D, 0x01,
                                                   0x8F, 0x77, 0x99, 0x7B, 0x2B, 0xE0, 0x72, 0x2A};

enum : OI_UINT16 {
    HXLP_OP_CAPABILITIES = 2,
    HXLP_OP_BATTERY_INFO = 4,
    HXLP_OP_IN_EAR_STATE = 6,
    HXLP_OP_ROLE_STATE = 8,
    HXLP_OP_CONTROL_COMMAND = 9,
    HXLP_OP_11 = 11,
    HXLP_OP_12 = 12,
    HXLP_OP_13 = 13,
    HXLP_OP_STREAM_STATE = 14,
    HXLP_OP_NOTIFICATION_MASKS = 15,
    HXLP_OP_17 = 17,
    HXLP_OP_STORE_LINK_KEY = 18,
    HXLP_OP_EASY_PAIR_RESPONSE = 19,
    HXLP_OP_ADDRESS_LIST = 20,
    HXLP_OP_PAIR_STATE = 21,
    HXLP_OP_PAIR_STATUS = 22,
    HXLP_OP_CUSTOM_MESSAGE = 23,
    HXLP_OP_DEVICE_NAME = 26,
    HXLP_OP_TAP_INTERVAL = 28,
    HXLP_OP_48 = 48,
    HXLP_OP_KEYS = 49,
    HXLP_OP_KEYS_UPDATE = 50,
    HXLP_OP_64 = 64,
};

// Control types of opcode 9.
enum : OI_UINT8 {
    HXLP_CONTROL_MIC_MODE = 1,  // 0 auto, 1 fixed right, 2 fixed left
    HXLP_CONTROL_DOUBLE_TAP_ACTION = 4,
    HXLP_CONTROL_CONNECTION_OWNERSHIP = 6,
    HXLP_CONTROL_DOUBLE_TAP = 7,  // 0 on, all ones off
    HXLP_CONTROL_BUD_ROLE = 8,    // 2: become secondary
    HXLP_CONTROL_IN_EAR_DETECTION = 10,  // 2 enabled, 1 disabled
    HXLP_CONTROL_AFTER_CONNECT = 11,     // sent with 500 after connecting
    HXLP_CONTROL_SPLIT_DOUBLE_TAP = 12,
};

// Battery report components.
enum : OI_UINT8 {
    HXLP_BATTERY_SINGLE = 1,
    HXLP_BATTERY_RIGHT = 2,
    HXLP_BATTERY_LEFT = 4,
    HXLP_BATTERY_CASE = 8,
};

typedef struct {
    OI_UINT8 type;
    OI_UINT32 value;
} HXLP_CAPABILITY;

// One 5-byte battery report as it stands in the message.
typedef struct {
    OI_UINT8 component;
    OI_UINT8 reserved;
    OI_UINT8 level;
    OI_UINT8 status;
    OI_UINT8 trailer;
} HXLP_BATTERY_REPORT;
static_assert(sizeof(HXLP_BATTERY_REPORT) == 5, "battery reports are 5 bytes");

typedef struct {
    OI_UINT16 keyType;
    OI_UINT16 keyLength;
    const OI_BYTE* key;
} HXLP_KEY_ENTRY;

// The caller's table. The first argument of every entry is the slot's address. Entries 0 and 1
// must be set; an empty entry means its message is parsed and dropped. Arrays and data passed
// to an entry are freed after it returns, but for capabilities: that array passes to the
// callee, which releases it with OI_Free.
typedef struct {
    void (*connectionResult)(const BD_ADDR* addr, OI_UINT16 mtu, OI_STATUS result);              // 0
    void (*disconnection)(const BD_ADDR* addr, OI_STATUS reason);                                // 1
    void (*sendComplete)(const BD_ADDR* addr, OI_BYTE* buffer);                                  // 2
    void (*capabilities)(const BD_ADDR* addr, OI_UINT8 count, HXLP_CAPABILITY* items);           // 3
    void (*batteryInfo)(const BD_ADDR* addr, OI_UINT8 count, const HXLP_BATTERY_REPORT* reports);  // 4
    void (*inEarState)(const BD_ADDR* addr, const OI_BYTE* states);  // 5: primary, secondary
    // 6: primary bud side, a byte, secondary connected, quick disconnect
    void (*roleState)(const BD_ADDR* addr, const OI_BYTE* roles);
    void (*opcode11)(const BD_ADDR* addr, OI_UINT8 first, OI_UINT8 count, const BD_ADDR* addresses);  // 7
    void (*opcode12)(const BD_ADDR* addr, const BD_ADDR* target, OI_UINT8 first, OI_UINT8 second);     // 8
    void (*streamState)(const BD_ADDR* addr, const BD_ADDR* target, OI_UINT8 state);                   // 9
    void (*opcode17)(const BD_ADDR* addr, const BD_ADDR* target, OI_UINT16 length, const OI_BYTE* data);  // 10
    void (*easyPairResponse)(const BD_ADDR* addr, const BD_ADDR* target, OI_UINT8 result);  // 11
    void (*opcode21)(const BD_ADDR* addr, const BD_ADDR* target);                           // 12
    void (*pairStatusResponse)(const BD_ADDR* addr, const BD_ADDR* target, OI_UINT8 status);  // 13
    void (*customMessage)(const BD_ADDR* addr, OI_UINT16 type, OI_UINT16 length, const OI_BYTE* data);  // 14
    void (*opcode48)(const BD_ADDR* addr, OI_UINT16 value);  // 15
    // 16: flag 0 for opcode 49, 1 for opcode 50
    void (*keyUpdate)(const BD_ADDR* addr, OI_UINT8 count, const HXLP_KEY_ENTRY* keys, OI_UINT8 flag);
    void (*opcode64)(const BD_ADDR* addr, OI_UINT16 first, OI_UINT16 second, OI_UINT16 third);  // 17
    void (*tapInterval)(const BD_ADDR* addr, OI_UINT32 value);                                // 18
    void (*controlCommand)(const BD_ADDR* addr, OI_UINT8 type, OI_UINT32 value);              // 19
} HXLP_CALLBACKS;

// psm 0: found by an SDP search for the service class. 0: the result comes through entry 0.
OI_STATUS HXLP_Connect(const BD_ADDR* addr, OI_UINT16 psm, const HXLP_CALLBACKS* callbacks);
// 0: the end comes through entry 1.
OI_STATUS HXLP_Disconnect(const BD_ADDR* addr);
// On 0 the buffer (from OI_Malloc) belongs to this layer and is freed when the write ends.
OI_STATUS HXLP_Send(const BD_ADDR* addr, OI_BYTE* buffer, OI_UINT16 length);

// Senders: each builds its message in a new buffer and sends it (106 when none can be had).
OI_STATUS HXLP_SendControlCommand(const BD_ADDR* addr, OI_UINT8 type, OI_UINT32 value);
OI_STATUS HXLP_SendOpcode13(const BD_ADDR* addr);
OI_STATUS HXLP_SendNotificationMasks(const BD_ADDR* addr, OI_UINT16 firstMask, OI_UINT16 secondMask);
OI_STATUS HXLP_SendStoreLinkKey(const BD_ADDR* addr, const BD_ADDR* target, OI_UINT8 length, const OI_BYTE* bytes);
OI_STATUS HXLP_SendAddressList(const BD_ADDR* addr, OI_UINT8 count, const BD_ADDR* addresses);
OI_STATUS HXLP_SendPairStateRequest(const BD_ADDR* addr, const BD_ADDR* target);
OI_STATUS HXLP_SendAddressStatus(const BD_ADDR* addr, const BD_ADDR* target, OI_UINT8 value);
OI_STATUS HXLP_SendCustomMessage(const BD_ADDR* addr, OI_UINT16 type, OI_UINT16 length, const OI_BYTE* bytes);
OI_STATUS HXLP_SendDeviceName(const BD_ADDR* addr, OI_UINT8 value, OI_UINT16 length, const OI_BYTE* bytes);
OI_STATUS HXLP_SendOpcode48(const BD_ADDR* addr, OI_UINT16 value);
OI_STATUS HXLP_SendKeys(const BD_ADDR* addr, OI_UINT8 count, const HXLP_KEY_ENTRY* entries);

// ---- Messages without a connection (the senders and the receiver use these; so do tests
// and the accessory side) ----------------------------------------------------------------------

// A built message: bytes from OI_Malloc (the caller frees them) and their number. A build
// whose arguments a sender would refuse gives 101; no memory, 106.
typedef struct {
    OI_BYTE* bytes;
    OI_UINT16 length;
} HXLP_MESSAGE;
OI_STATUS HXLP_BuildControlCommand(HXLP_MESSAGE* out, OI_UINT8 type, OI_UINT32 value);
OI_STATUS HXLP_BuildOpcode13(HXLP_MESSAGE* out);
OI_STATUS HXLP_BuildNotificationMasks(HXLP_MESSAGE* out, OI_UINT16 firstMask, OI_UINT16 secondMask);
OI_STATUS HXLP_BuildStoreLinkKey(HXLP_MESSAGE* out, const BD_ADDR* target, OI_UINT8 length, const OI_BYTE* bytes);
OI_STATUS HXLP_BuildAddressList(HXLP_MESSAGE* out, OI_UINT8 count, const BD_ADDR* addresses);
OI_STATUS HXLP_BuildPairStateRequest(HXLP_MESSAGE* out, const BD_ADDR* target);
OI_STATUS HXLP_BuildAddressStatus(HXLP_MESSAGE* out, const BD_ADDR* target, OI_UINT8 value);
OI_STATUS HXLP_BuildCustomMessage(HXLP_MESSAGE* out, OI_UINT16 type, OI_UINT16 length, const OI_BYTE* bytes);
OI_STATUS HXLP_BuildDeviceName(HXLP_MESSAGE* out, OI_UINT8 value, OI_UINT16 length, const OI_BYTE* bytes);
OI_STATUS HXLP_BuildOpcode48(HXLP_MESSAGE* out, OI_UINT16 value);
OI_STATUS HXLP_BuildKeys(HXLP_MESSAGE* out, OI_UINT8 count, const HXLP_KEY_ENTRY* entries);

// Parses one received message and calls its entry of `callbacks` with `addr` first. A message
// shorter than its required fields, or whose counts or lengths exceed its bytes, is dropped
// (logged; a controller capture at most once a minute). TRUE when an entry was called.
OI_BOOL HXLP_ParseMessage(const BD_ADDR* addr, const OI_BYTE* data, OI_UINT16 length,
                          const HXLP_CALLBACKS* callbacks);

// ---- Inspection and reset ------------------------------------------------------------------

// Slot state for the address: 0 idle or none, 1 SDP search, 2 opening, 3 connected.
OI_UINT8 HXLP_SlotState(const BD_ADDR* addr);
// Whether the slot table is allocated.
OI_BOOL HXLP_HasSlotTable(void);
void HXLP_ResetAll(void);
