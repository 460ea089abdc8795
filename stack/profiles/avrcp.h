#pragma once

// AVRCP on AVCTP (PID 0x110E): the layer both roles share (connection table, connect, accept,
// disconnect, the AV/C frame codec and the send queue), the controller (commands to a remote
// target with transaction labels and response timers, response routing and decoding) and the
// target (commands from a remote controller parsed for the daemon's handlers, answers encoded
// and cut into continuation fragments). Stack thread, under the stack lock.

#include "stack/l2cap/l2cap_api.h"
#include "stack/profiles/sdp_db.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define OI_AVRCP_PID 0x110E

// The AVRCP record of the configuration table (module 4).
typedef struct {
    OI_UINT8 maxTransactions;  // 1..16
    OI_UINT8 maxConnections;   // at least 1
    OI_UINT8 reserved;
    OI_UINT16 timeouts[3];      // ticks: non-vendor, vendor-dependent CONTROL, other vendor-dependent
    OI_UINT16 maxResponseSize;  // the target's largest operand part
} OI_CONFIG_AVRCP;

extern const OI_CONFIG_AVRCP oi_default_config_AVRCP;
void OI_AVRCP_RegisterDefaultConfig(void);

// AV/C codes, subunits and opcodes.
inline constexpr OI_UINT8 OI_AVRCP_CTYPE_CONTROL = 0;
inline constexpr OI_UINT8 OI_AVRCP_CTYPE_STATUS = 1;
inline constexpr OI_UINT8 OI_AVRCP_CTYPE_NOTIFY = 3;
inline constexpr OI_UINT8 OI_AVRCP_RSP_NOT_IMPLEMENTED = 8;
inline constexpr OI_UINT8 OI_AVRCP_RSP_ACCEPTED = 9;
inline constexpr OI_UINT8 OI_AVRCP_RSP_REJECTED = 10;
inline constexpr OI_UINT8 OI_AVRCP_RSP_STABLE = 12;
inline constexpr OI_UINT8 OI_AVRCP_RSP_CHANGED = 13;
inline constexpr OI_UINT8 OI_AVRCP_RSP_INTERIM = 15;
inline constexpr OI_UINT8 OI_AVRCP_SUBUNIT_PANEL = 9;
inline constexpr OI_UINT8 OI_AVRCP_OPCODE_VENDOR_DEPENDENT = 0x00;
inline constexpr OI_UINT8 OI_AVRCP_OPCODE_UNIT_INFO = 0x30;
inline constexpr OI_UINT8 OI_AVRCP_OPCODE_SUBUNIT_INFO = 0x31;
inline constexpr OI_UINT8 OI_AVRCP_OPCODE_PASS_THROUGH = 0x7C;

// Metadata PDUs.
inline constexpr OI_UINT8 OI_AVRCP_GET_CAPABILITIES = 0x10;
inline constexpr OI_UINT8 OI_AVRCP_LIST_PLAYER_ATTRIBUTES = 0x11;
inline constexpr OI_UINT8 OI_AVRCP_LIST_PLAYER_VALUES = 0x12;
inline constexpr OI_UINT8 OI_AVRCP_GET_PLAYER_VALUE = 0x13;
inline constexpr OI_UINT8 OI_AVRCP_SET_PLAYER_VALUE = 0x14;
inline constexpr OI_UINT8 OI_AVRCP_GET_PLAYER_ATTRIBUTE_TEXT = 0x15;
inline constexpr OI_UINT8 OI_AVRCP_GET_PLAYER_VALUE_TEXT = 0x16;
inline constexpr OI_UINT8 OI_AVRCP_INFORM_CHARSET = 0x17;
inline constexpr OI_UINT8 OI_AVRCP_INFORM_BATTERY = 0x18;
inline constexpr OI_UINT8 OI_AVRCP_GET_ELEMENT_ATTRIBUTES = 0x20;
inline constexpr OI_UINT8 OI_AVRCP_GET_PLAY_STATUS = 0x30;
inline constexpr OI_UINT8 OI_AVRCP_REGISTER_NOTIFICATION = 0x31;
inline constexpr OI_UINT8 OI_AVRCP_REQUEST_CONTINUING = 0x40;
inline constexpr OI_UINT8 OI_AVRCP_ABORT_CONTINUING = 0x41;
inline constexpr OI_UINT8 OI_AVRCP_SET_ABSOLUTE_VOLUME = 0x50;
inline constexpr OI_UINT8 OI_AVRCP_SET_ADDRESSED_PLAYER = 0x60;
inline constexpr OI_UINT8 OI_AVRCP_SET_BROWSED_PLAYER = 0x70;
inline constexpr OI_UINT8 OI_AVRCP_GET_FOLDER_ITEMS = 0x71;
inline constexpr OI_UINT8 OI_AVRCP_CHANGE_PATH = 0x72;
inline constexpr OI_UINT8 OI_AVRCP_GET_ITEM_ATTRIBUTES = 0x73;
inline constexpr OI_UINT8 OI_AVRCP_PLAY_ITEM = 0x74;
inline constexpr OI_UINT8 OI_AVRCP_SEARCH = 0x80;
inline constexpr OI_UINT8 OI_AVRCP_ADD_TO_NOW_PLAYING = 0x90;
inline constexpr OI_UINT8 OI_AVRCP_GENERAL_REJECT = 0xA0;

// Metadata packet types.
inline constexpr OI_UINT8 OI_AVRCP_PACKET_SINGLE = 0;
inline constexpr OI_UINT8 OI_AVRCP_PACKET_START = 1;
inline constexpr OI_UINT8 OI_AVRCP_PACKET_CONTINUE = 2;
inline constexpr OI_UINT8 OI_AVRCP_PACKET_END = 3;

// The largest operand part of a frame this layer builds or takes apart.
#define OI_AVRCP_MAX_OPERANDS 512

// One AV/C frame: on the wire octet 0 is the ctype or response code, octet 1 the subunit type
// (bits 7..3) and ID (bits 2..0), octet 2 the opcode, then the operands.
typedef struct {
    OI_UINT8 ctype;
    OI_UINT8 subunitType;
    OI_UINT8 subunitId;
    OI_UINT8 opcode;
    const OI_BYTE* operand;
    OI_UINT16 operandCount;
} OI_AVRCP_FRAME;

typedef struct {
    const OI_SDP_ATTRIBUTE* list;
    OI_UINT16 count;
} OI_AVRCP_SDP_ATTRIBUTES;

// ---- Common -------------------------------------------------------------------------------

typedef struct {
    void (*connectInd)(const BD_ADDR* addr);
    void (*disconnectInd)(const BD_ADDR* addr, OI_STATUS reason);
    void (*connectCfm)(const BD_ADDR* addr, OI_STATUS status);
    void (*browsingConnectCfm)(const BD_ADDR* addr, OI_STATUS status);  // may be empty
} OI_AVRCP_CALLBACKS;

OI_STATUS OI_AVRCP_RegisterCallbacks(const OI_AVRCP_CALLBACKS* callbacks);
// The largest payload of one browsing packet on the channel whose browsingConnectCfm is being
// delivered; 0 outside that call or when the channel failed.
OI_UINT16 OI_AVRCP_BrowsingConnectMtu(void);
OI_STATUS OI_AVRCP_Nop(OI_STATUS value);
OI_STATUS OI_AVRCP_DeregisterCallbacks(void);
OI_STATUS OI_AVRCP_Connect(const BD_ADDR* addr, const OI_L2CAP_CONNECT_PARAMS* params, OI_BOOL browsing);
OI_STATUS OI_AVRCP_ConnectResponse(const BD_ADDR* addr, OI_BOOL accept, OI_BOOL browsing);
OI_STATUS OI_AVRCP_Disconnect(const BD_ADDR* addr);

// ---- Controller ---------------------------------------------------------------------------

typedef struct {
    // Every command's end: the response frame (null when it failed: timeout, send failure,
    // invalid-PID reply, disconnection) and the status.
    void (*commandResult)(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame, OI_STATUS status);
    // Responses to vendor-dependent commands; may be empty (they then go to commandResult).
    void (*metadataResponse)(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame, OI_UINT8 pdu,
                             OI_UINT8 packetType, OI_STATUS status);
    // Browsing-channel responses; may be empty.
    void (*browsingResponse)(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 pdu, OI_UINT16 length,
                             const OI_BYTE* params);
} OI_AVRCPController_CALLBACKS;

// A metadata command: the PDU, its ctype and the parameters its PDU reads.
typedef struct {
    OI_UINT8 pdu;
    OI_UINT8 ctype;
    OI_UINT8 value;  // 0x10, 0x18, 0x40, 0x41, 0x50: the octet; 0x12, 0x16: the attribute; 0x31: the event
    OI_UINT8 count;
    const OI_BYTE* list8;     // 0x13, 0x15, 0x16: octets; 0x14: count pairs
    const OI_UINT16* list16;  // 0x17
    const OI_UINT32* list32;  // 0x20
    OI_BYTE identifier[8];    // 0x20
    OI_UINT32 interval;       // 0x31
} OI_AVRCP_METADATA_COMMAND;

OI_STATUS OI_AVRCPController_Register(const OI_AVRCPController_CALLBACKS* callbacks, OI_UINT16 features,
                                      const OI_AVRCP_SDP_ATTRIBUTES* attributes);
OI_STATUS OI_AVRCPController_Deregister(void);
OI_STATUS OI_AVRCPController_SendCommand(const BD_ADDR* addr, const OI_AVRCP_FRAME* frame, OI_UINT8* label);
OI_STATUS OI_AVRCPController_SendMetadataCommand(const BD_ADDR* addr,
                                                 const OI_AVRCP_METADATA_COMMAND* command, OI_UINT8* label);
// operation: the state flag in bit 7, the operation ID in bits 6..0.
OI_STATUS OI_AVRCPController_SendPassThrough(const BD_ADDR* addr, OI_UINT8* label, OI_UINT8 operation);
// label may be null.
OI_STATUS OI_AVRCPController_SetAbsoluteVolume(const BD_ADDR* addr, OI_UINT8 volume, OI_UINT8* label);
OI_STATUS OI_AVRCPController_GetCapabilities(const BD_ADDR* addr, OI_UINT8* label);
OI_STATUS OI_AVRCPController_RegisterNotification(const BD_ADDR* addr, OI_UINT8* label, OI_UINT8 eventId,
                                                  OI_UINT32 interval);
void OI_AVRCPController_CommandFailed(const BD_ADDR* addr, OI_UINT8 label, OI_STATUS status);

// What DecodeResponse makes of a metadata response. Lists go into the caller's item area:
// octets (events, attribute IDs, pairs), 32-bit company IDs, or item records from the start
// of the area with their texts packed from its end.
typedef struct {
    OI_UINT8 id;
    OI_UINT16 charset;
    const OI_BYTE* text;  // in the item area
    OI_UINT16 length;
} OI_AVRCP_TEXT_ITEM;  // 0x15, 0x16

typedef struct {
    OI_UINT32 id;
    OI_UINT16 charset;
    const OI_BYTE* value;  // in the item area
    OI_UINT16 length;
} OI_AVRCP_ATTRIBUTE_ITEM;  // 0x20

typedef struct {
    OI_BYTE area[OI_AVRCP_MAX_OPERANDS];
    OI_BOOL overflow;
} OI_AVRCP_ITEM_AREA;

typedef struct {
    OI_UINT8 capabilityId;  // 0x10
    OI_UINT8 eventId;       // 0x31
    OI_UINT16 count;        // items in the area
    OI_UINT8 value;         // 0x31 events 0x01, 0x06, 0x07, 0x0D; 0x50: the volume
    OI_BYTE identifier[8];  // 0x31 event 0x02
    OI_UINT32 value32;      // 0x31 event 0x05
    OI_UINT32 songLength;   // 0x30
    OI_UINT32 songPosition;
    OI_UINT8 playStatus;
} OI_AVRCP_RESPONSE_PARAMS;

OI_STATUS OI_AVRCPController_DecodeResponse(const OI_AVRCP_FRAME* frame, OI_UINT8 pdu,
                                            OI_AVRCP_RESPONSE_PARAMS* params, OI_AVRCP_ITEM_AREA* items);

// ---- Target -------------------------------------------------------------------------------

// Handlers of the metadata and browsing PDUs (each may be empty). Lists point into the
// received frame, except 16- and 32-bit lists, which are converted into a working area first.
// Everything is valid only during the call; the daemon answers through the response calls.
typedef struct {
    void (*getCapabilities)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 capabilityId);
    void (*listPlayerAttributes)(const BD_ADDR*, OI_UINT8 label);
    void (*listPlayerValues)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 attribute);
    void (*getPlayerValue)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 count, const OI_BYTE* attributes);
    void (*setPlayerValue)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 count, const OI_BYTE* pairs);
    void (*getPlayerAttributeText)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 count, const OI_BYTE* attributes);
    void (*getPlayerValueText)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 attribute, OI_UINT8 count,
                               const OI_BYTE* values);
    void (*informCharset)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 count, const OI_UINT16* charsets);
    void (*informBattery)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 status);
    void (*getElementAttributes)(const BD_ADDR*, OI_UINT8 label, const OI_BYTE* identifier, OI_UINT8 count,
                                 const OI_UINT32* attributes);
    void (*getPlayStatus)(const BD_ADDR*, OI_UINT8 label);
    void (*registerNotification)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 eventId, OI_UINT32 interval);
    void (*requestContinuing)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 pdu, OI_UINT16 itemsSent,
                              OI_UINT16 capabilityOrAttribute);
    void (*abortContinuing)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 pdu);
    void (*vendorUnique)(const BD_ADDR*, OI_UINT8 label, OI_UINT16 id, OI_BOOL pressed);
    void (*setAddressedPlayer)(const BD_ADDR*, OI_UINT8 label, OI_UINT16 player);
    void (*setBrowsedPlayer)(const BD_ADDR*, OI_UINT8 label, OI_UINT16 player);
    void (*getFolderItems)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 scope, OI_UINT32 start, OI_UINT32 end,
                           OI_UINT8 count, const OI_UINT32* attributes);
    void (*changePath)(const BD_ADDR*, OI_UINT8 label, OI_UINT16 uidCounter, OI_UINT8 direction,
                       const OI_BYTE* folder);
    void (*getItemAttributes)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 scope, const OI_BYTE* uid,
                              OI_UINT16 uidCounter, OI_UINT8 count, const OI_UINT32* attributes);
    void (*search)(const BD_ADDR*, OI_UINT8 label, OI_UINT16 charset, OI_UINT16 length, const OI_BYTE* text);
    void (*playItem)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 scope, const OI_BYTE* uid,
                     OI_UINT16 uidCounter);
    void (*addToNowPlaying)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 scope, const OI_BYTE* uid,
                            OI_UINT16 uidCounter);
    void (*setAbsoluteVolume)(const BD_ADDR*, OI_UINT8 label, OI_UINT8 volume);
} OI_AVRCPTarget_METADATA_CALLBACKS;

typedef struct {
    void (*passThrough)(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 operation);
    void (*vendorDependent)(const BD_ADDR* addr, OI_UINT8 label,
                            const OI_AVRCP_FRAME* frame);  // may be empty
    const OI_AVRCPTarget_METADATA_CALLBACKS* metadata;     // may be empty
    void (*responseAsCommand)(const BD_ADDR* addr, OI_UINT8 label,
                              const OI_AVRCP_FRAME* frame);  // may be empty
} OI_AVRCPTarget_CALLBACKS;

typedef struct {
    OI_UINT32 id;
    OI_UINT16 charset;
    OI_UINT16 length;
    const OI_BYTE* value;
} OI_AVRCP_ELEMENT_ATTRIBUTE;

typedef struct {
    OI_UINT32 songLength;
    OI_UINT32 songPosition;
    OI_UINT8 playStatus;
} OI_AVRCP_PLAY_STATUS;

typedef struct {
    OI_UINT8 eventId;
    OI_UINT8 value;         // 0x01, 0x06, 0x07, 0x0D
    OI_BYTE identifier[8];  // 0x02
    OI_UINT32 value32;      // 0x05
    OI_UINT8 count;         // 0x08: count pairs
    const OI_BYTE* pairs;
    OI_UINT16 playerId;    // 0x0B
    OI_UINT16 uidCounter;  // 0x0B, 0x0C
} OI_AVRCP_EVENT;

// Items for SendContinuingResponse: null keeps what was saved.
typedef struct {
    const void* items;
    const void* texts;
} OI_AVRCP_CONTINUATION_DATA;

// SupportedFeatures bit 6 of either role's record: the browsing channel is supported.
inline constexpr OI_UINT16 OI_AVRCP_FEATURE_BROWSING = 0x0040;

OI_STATUS OI_AVRCPTarget_Register(const OI_AVRCPTarget_CALLBACKS* callbacks, OI_UINT16 features,
                                  const OI_BYTE* companyId, const OI_AVRCP_SDP_ATTRIBUTES* attributes);
OI_STATUS OI_AVRCPTarget_Deregister(void);
OI_STATUS OI_AVRCPTarget_SendResponse(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame);
OI_STATUS OI_AVRCPTarget_SendPassThroughResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 code,
                                                 OI_UINT8 operation);
OI_STATUS OI_AVRCPTarget_SendSimpleMetaResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 pdu,
                                                OI_STATUS status);
OI_STATUS OI_AVRCPTarget_GetCompanyIdsResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 count,
                                               const OI_UINT32* ids);
OI_STATUS OI_AVRCPTarget_GetEventsSupportedResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 count,
                                                    const OI_BYTE* events);
OI_STATUS OI_AVRCPTarget_ListPlayerAttributesResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 count,
                                                      const OI_BYTE* attributes);
OI_STATUS OI_AVRCPTarget_ListPlayerAttributeValuesResponse(const BD_ADDR* addr, OI_UINT8 label,
                                                           OI_UINT8 count, const OI_BYTE* values);
// count attribute/value pairs.
OI_STATUS OI_AVRCPTarget_GetPlayerAttributeValuesResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 count,
                                                          const OI_BYTE* pairs);
OI_STATUS OI_AVRCPTarget_GetElementAttributesResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 count,
                                                      const OI_AVRCP_ELEMENT_ATTRIBUTE* attributes);
OI_STATUS OI_AVRCPTarget_GetPlayStatusResponse(const BD_ADDR* addr, OI_UINT8 label,
                                               const OI_AVRCP_PLAY_STATUS* status);
OI_STATUS OI_AVRCPTarget_SendNotificationResponse(const BD_ADDR* addr, OI_UINT8 label, OI_BOOL changed,
                                                  const OI_AVRCP_EVENT* event);
OI_STATUS OI_AVRCPTarget_SendContinuingResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 pdu,
                                                const OI_AVRCP_CONTINUATION_DATA* data);
OI_STATUS OI_AVRCPTarget_SendVendorUniqueResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT16 id,
                                                  OI_BOOL pressed, OI_UINT8 code);
OI_STATUS OI_AVRCPTarget_SendBrowsingResponse(const BD_ADDR* addr, OI_UINT8 label, const OI_BYTE* data,
                                              OI_UINT16 length);

// Forgets everything without freeing it (OI_Stack_ResetAll, after the zone may be gone).
void OI_AVRCP_ResetAll(void);

// ---- For the receive fuzzer ---------------------------------------------------------------

// AVCTP's receive indications of both channels.
void AVRCP_RecvInd(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 type, OI_UINT8 ipid, const OI_BYTE* data,
                   OI_UINT16 length);
void AVRCP_BrowsingRecvInd(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 type, OI_UINT8 ipid,
                           const OI_BYTE* data, OI_UINT16 length);
// Marks the address connected in every registered role, as a confirmed connection would.
OI_STATUS AVRCP_AddTestConnection(const BD_ADDR* addr);
