#pragma once

// The HCI command table (one row per command the stack can send, named everywhere by its row
// number, the command index), the event table (one row per event code the stack knows) and the
// map from controller error codes to OI_STATUS. All of it is constant data.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// How the completion event of an event command is matched to the command.
enum : OI_UINT8 {
    OI_HCI_KEY_NONE = 5,
    OI_HCI_KEY_HANDLE = 6,
    OI_HCI_KEY_BDADDR = 7,
    OI_HCI_KEY_LEADDR = 8,  // address type, then the 6 address bytes (LE Create Connection only)
};

// Whether an event answers commands.
enum : OI_UINT8 {
    OI_HCI_EXPECT_SOLICITED = 2,    // only ever answers a command
    OI_HCI_EXPECT_UNSOLICITED = 3,  // never answers a command
    OI_HCI_EXPECT_EITHER = 4,
};

// How the return parameters of a Command Complete reach the caller's callback.
enum : OI_UINT8 {
    OI_HCI_RESULT_NONE = 0,         // (status)
    OI_HCI_RESULT_U8 = 1,           // (status, OI_UINT8)
    OI_HCI_RESULT_U16 = 2,          // (status, OI_UINT16)
    OI_HCI_RESULT_U16_U8 = 3,       // (status, OI_UINT16, OI_UINT8)
    OI_HCI_RESULT_U16_U16 = 4,      // (status, OI_UINT16, OI_UINT16)
    OI_HCI_RESULT_4U16 = 5,         // (status, OI_UINT16 x 4)
    OI_HCI_RESULT_CONN = 6,         // (status, connection)
    OI_HCI_RESULT_CONN_U8 = 7,      // (status, connection, OI_UINT8)
    OI_HCI_RESULT_CONN_U16 = 8,     // (status, connection, OI_UINT16)
    OI_HCI_RESULT_BDADDR = 9,       // (status, const BD_ADDR*)
    OI_HCI_RESULT_OWN = 10,         // the command's own layout
    OI_HCI_RESULT_CONN_S8 = 11,     // (status, connection, OI_INT8)
    OI_HCI_RESULT_CONN_U8_U8 = 12,  // (status, connection, OI_UINT8, OI_UINT8)
};

#define OI_HCI_NUM_COMMANDS 197
#define OI_HCI_NUM_EVENTS 57
#define OI_HCI_SUPPORTED_COMMANDS_OCTETS 36

// Command indexes named outside the tables.
enum : OI_UINT8 {
    OI_HCI_CMD_INQUIRY = 0,
    OI_HCI_CMD_INQUIRY_CANCEL = 1,
    OI_HCI_CMD_CREATE_CONNECTION = 4,
    OI_HCI_CMD_DISCONNECT = 5,
    OI_HCI_CMD_ADD_SCO_CONNECTION = 6,
    OI_HCI_CMD_CREATE_CONNECTION_CANCEL = 7,
    OI_HCI_CMD_CHANGE_CONNECTION_PACKET_TYPE = 14,
    OI_HCI_CMD_REMOTE_NAME_REQUEST = 19,
    OI_HCI_CMD_SETUP_SYNC_CONNECTION = 26,
    OI_HCI_CMD_SETUP_SYNC_CONNECTION_CHANGE = 27,
    OI_HCI_CMD_SET_EVENT_MASK = 53,
    OI_HCI_CMD_RESET = 54,
    OI_HCI_CMD_SET_EVENT_FILTER = 55,
    OI_HCI_CMD_WRITE_STORED_LINK_KEY = 61,
    OI_HCI_CMD_WRITE_LOCAL_NAME = 63,
    OI_HCI_CMD_READ_LOCAL_NAME = 64,
    OI_HCI_CMD_WRITE_PAGE_TIMEOUT = 68,
    OI_HCI_CMD_WRITE_SCAN_ENABLE = 70,
    OI_HCI_CMD_READ_CLASS_OF_DEVICE = 79,
    OI_HCI_CMD_WRITE_CLASS_OF_DEVICE = 80,
    OI_HCI_CMD_READ_TRANSMIT_POWER_LEVEL = 89,
    OI_HCI_CMD_SET_CONTROLLER_TO_HOST_FLOW_CONTROL = 92,
    OI_HCI_CMD_HOST_BUFFER_SIZE = 93,
    OI_HCI_CMD_HOST_NUM_COMPLETED_PACKETS = 94,
    OI_HCI_CMD_READ_NUM_SUPPORTED_IAC = 97,
    OI_HCI_CMD_READ_CURRENT_IAC_LAP = 98,
    OI_HCI_CMD_WRITE_CURRENT_IAC_LAP = 99,
    OI_HCI_CMD_SET_AFH_HOST_CHANNEL_CLASSIFICATION = 104,
    OI_HCI_CMD_READ_EIR = 113,
    OI_HCI_CMD_WRITE_EIR = 114,
    OI_HCI_CMD_WRITE_SIMPLE_PAIRING_MODE = 117,
    OI_HCI_CMD_READ_LOCAL_OOB_DATA = 118,
    OI_HCI_CMD_READ_INQUIRY_RESPONSE_TX_POWER = 119,
    OI_HCI_CMD_WRITE_DEFAULT_ERRONEOUS_DATA_REPORTING = 123,
    OI_HCI_CMD_WRITE_LE_HOST_SUPPORT = 130,
    OI_HCI_CMD_SET_MWS_CHANNEL_PARAMETERS = 131,
    OI_HCI_CMD_SET_EXTERNAL_FRAME_CONFIGURATION = 132,
    OI_HCI_CMD_SET_MWS_SIGNALING = 133,
    OI_HCI_CMD_SET_MWS_TRANSPORT_LAYER = 134,
    OI_HCI_CMD_SET_MWS_SCAN_FREQUENCY_TABLE = 135,
    OI_HCI_CMD_READ_LOCAL_VERSION = 140,
    OI_HCI_CMD_READ_LOCAL_SUPPORTED_COMMANDS = 141,
    OI_HCI_CMD_READ_LOCAL_SUPPORTED_FEATURES = 142,
    OI_HCI_CMD_READ_LOCAL_EXTENDED_FEATURES = 143,
    OI_HCI_CMD_READ_BUFFER_SIZE = 144,
    OI_HCI_CMD_READ_BD_ADDR = 146,
    OI_HCI_CMD_READ_RSSI = 151,
    OI_HCI_CMD_READ_AFH_CHANNEL_MAP = 152,
    OI_HCI_CMD_READ_CLOCK = 153,
    OI_HCI_CMD_ENABLE_DEVICE_UNDER_TEST_MODE = 157,
    OI_HCI_CMD_LE_SET_EVENT_MASK = 159,
    OI_HCI_CMD_LE_READ_BUFFER_SIZE = 160,
    OI_HCI_CMD_LE_READ_LOCAL_SUPPORTED_FEATURES = 161,
    OI_HCI_CMD_LE_READ_ADV_CHANNEL_TX_POWER = 164,
    OI_HCI_CMD_LE_CREATE_CONNECTION = 170,
    OI_HCI_CMD_LE_READ_WHITE_LIST_SIZE = 172,
    OI_HCI_CMD_LE_SET_HOST_CHANNEL_CLASSIFICATION = 177,
    OI_HCI_CMD_LE_READ_CHANNEL_MAP = 178,
    OI_HCI_CMD_LE_ENCRYPT = 180,
    OI_HCI_CMD_LE_RAND = 181,
    OI_HCI_CMD_LE_START_ENCRYPTION = 182,
    OI_HCI_CMD_LE_LTK_REQUEST_REPLY = 183,
    OI_HCI_CMD_LE_READ_SUPPORTED_STATES = 185,
    OI_HCI_CMD_LE_WRITE_SUGGESTED_DEFAULT_DATA_LENGTH = 191,
    OI_HCI_CMD_LE_READ_MAXIMUM_DATA_LENGTH = 192,
    OI_HCI_CMD_LE_SET_DEFAULT_PHY = 194,
    OI_HCI_CMD_VENDOR = 196,
};

// HCI event codes named outside the tables.
enum : OI_UINT8 {
    OI_HCI_EVT_INQUIRY_COMPLETE = 0x01,
    OI_HCI_EVT_CONNECTION_COMPLETE = 0x03,
    OI_HCI_EVT_DISCONNECTION_COMPLETE = 0x05,
    OI_HCI_EVT_AUTHENTICATION_COMPLETE = 0x06,
    OI_HCI_EVT_REMOTE_NAME_REQUEST_COMPLETE = 0x07,
    OI_HCI_EVT_ENCRYPTION_CHANGE = 0x08,
    OI_HCI_EVT_COMMAND_COMPLETE = 0x0E,
    OI_HCI_EVT_COMMAND_STATUS = 0x0F,
    OI_HCI_EVT_NUM_COMPLETED_PACKETS = 0x13,
    OI_HCI_EVT_MODE_CHANGE = 0x14,
    OI_HCI_EVT_SYNC_CONNECTION_COMPLETE = 0x2C,
    OI_HCI_EVT_SYNC_CONNECTION_CHANGED = 0x2D,
    OI_HCI_EVT_ENCRYPTION_KEY_REFRESH_COMPLETE = 0x30,
    OI_HCI_EVT_LE_META = 0x3E,
    OI_HCI_EVT_VENDOR = 0xFF,
};

#define OI_HCI_OPCODE_HOST_NUM_COMPLETED_PACKETS 0x0C35
#define OI_HCI_OPCODE_VENDOR_FIRST 0xFC00
#define OI_HCI_OPCODE_OGF(op) ((OI_UINT16)(op) >> 10)
#define OI_HCI_OPCODE_OCF(op) ((OI_UINT16)(op)&0x03FF)

typedef struct {
    OI_UINT16 opcode;         // the vendor row holds 0xFC00
    OI_UINT8 supportedMask;   // the bit within supportedOctet; 0xFF for the vendor row
    OI_UINT8 supportedOctet;  // 0..35 in the Supported Commands bitmap
    OI_UINT16 paramLength;    // exact for format rows; the most a custom-layout row may carry
    const char* paramFormat;  // one letter per argument; NULL for no parameters or custom rows
    OI_UINT8 customLayout;
    OI_UINT8 eventCommand;      // answered by Command Status, completed by a later event
    OI_UINT8 resultKind;        // OI_HCI_RESULT_*, Command Complete rows
    OI_UINT8 keyKind;           // OI_HCI_KEY_*, event command rows
    OI_UINT8 completionEvent;   // event command rows
    OI_UINT8 completionEvent2;  // 0 when none
    OI_UINT8 cached;            // the parameter cache keeps what this command writes
} OI_HCI_CMD_DESC;

typedef struct {
    OI_UINT8 code;
    OI_UINT8 special;       // handled by its own handler, not by the generic unpacking
    OI_UINT16 paramLength;  // the parameter total length the event should have
    OI_UINT16 paramCount;   // letters in paramFormat
    const char* paramFormat;
    OI_UINT8 expectation;  // OI_HCI_EXPECT_*
    OI_UINT8 keyKind;      // OI_HCI_KEY_NONE, _HANDLE or _BDADDR
} OI_HCI_EVENT_DESC;

// The row of a command index, or NULL beyond the table.
const OI_HCI_CMD_DESC* OI_HCI_GetCmdDescriptor(OI_UINT8 index);
// The command index of a row of the table.
OI_UINT8 OI_HCI_GetCmdIndex(const OI_HCI_CMD_DESC* desc);
// The row of an event code, or NULL (logged) when the code is unknown.
const OI_HCI_EVENT_DESC* OI_HCI_GetEventDescriptor(OI_UINT8 code);
// The controller's error code as an OI_STATUS.
OI_STATUS OI_HCI_ErrorToStatus(OI_UINT8 error);
// Text naming an opcode in log lines; empty here, the lines print the number beside it.
const char* OI_HCI_OpcodeText(OI_UINT16 opcode);

// Wire bytes of one command parameter-format letter; 0 for a letter without an encoding.
OI_UINT16 OI_HCI_CmdParamLetterSize(char letter);
