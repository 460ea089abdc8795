#pragma once

// Sending HCI commands: a caller names a command by its command index and passes one argument
// per parameter letter of its row; the command is laid out, queued in HciCmdQueue and handed
// to the transport one at a time within the controller's command credits.
//
// Completion callbacks of OI_HCI_SendCommand get the status, then the fields of the row's
// result kind:
//   0 (status)                        1 (status, OI_UINT8)         2 (status, OI_UINT16)
//   3 (status, OI_UINT16, OI_UINT8)   4 (status, OI_UINT16, OI_UINT16)
//   5 (status, OI_UINT16 x 4)         6 (status, OI_HCI_CONNECTION*)
//   7 (status, OI_HCI_CONNECTION*, OI_UINT8)   8 (status, OI_HCI_CONNECTION*, OI_UINT16)
//   9 (status, const BD_ADDR*)        11 (status, OI_HCI_CONNECTION*, OI_INT8)
//   12 (status, OI_HCI_CONNECTION*, OI_UINT8, OI_UINT8)
// and kind 10 the command's own layout (OI_HCI_CB_* below). Pointers are valid during the call.

#include <stdint.h>

#include <type_traits>

#include "stack/hci/hci_connection.h"
#include "stack/hci/hci_expev.h"
#include "stack/hci/hci_tables.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef void (*OI_HCI_CB_STATUS)(OI_STATUS status);
typedef void (*OI_HCI_CB_U8)(OI_STATUS status, OI_UINT8 value);
typedef void (*OI_HCI_CB_U16)(OI_STATUS status, OI_UINT16 value);
typedef void (*OI_HCI_CB_U16_U8)(OI_STATUS status, OI_UINT16 a, OI_UINT8 b);
typedef void (*OI_HCI_CB_U16_U16)(OI_STATUS status, OI_UINT16 a, OI_UINT16 b);
typedef void (*OI_HCI_CB_4U16)(OI_STATUS status, OI_UINT16 a, OI_UINT16 b, OI_UINT16 c, OI_UINT16 d);
typedef void (*OI_HCI_CB_CONN)(OI_STATUS status, OI_HCI_CONNECTION* connection);
typedef void (*OI_HCI_CB_CONN_U8)(OI_STATUS status, OI_HCI_CONNECTION* connection, OI_UINT8 value);
typedef void (*OI_HCI_CB_CONN_U16)(OI_STATUS status, OI_HCI_CONNECTION* connection, OI_UINT16 value);
typedef void (*OI_HCI_CB_BDADDR)(OI_STATUS status, const BD_ADDR* addr);
typedef void (*OI_HCI_CB_CONN_S8)(OI_STATUS status, OI_HCI_CONNECTION* connection, OI_INT8 value);
typedef void (*OI_HCI_CB_CONN_U8_U8)(OI_STATUS status, OI_HCI_CONNECTION* connection, OI_UINT8 a, OI_UINT8 b);

// Own layouts (result kind 10), by command index.
typedef struct {
    OI_UINT8 hciVersion;
    OI_UINT16 hciRevision;
    OI_UINT8 lmpVersion;
    OI_UINT16 manufacturer;
    OI_UINT16 lmpSubversion;
} OI_HCI_LOCAL_VERSION;

typedef void (*OI_HCI_CB_READ_LMP_HANDLE)(OI_STATUS, OI_HCI_CONNECTION*, OI_UINT8 lmpHandle,
                                          OI_UINT32 reserved);           // 25
typedef void (*OI_HCI_CB_READ_LOCAL_NAME)(OI_STATUS, const char* name);  // 64
typedef void (*OI_HCI_CB_READ_CLASS_OF_DEVICE)(OI_STATUS, OI_UINT32 classOfDevice,
                                               OI_UINT8 mostSignificant);                               // 79
typedef void (*OI_HCI_CB_READ_IAC_LAP)(OI_STATUS, OI_UINT8 count, const OI_UINT32* laps);               // 98
typedef void (*OI_HCI_CB_READ_EIR)(OI_STATUS, OI_UINT8 fecRequired, const OI_BYTE* data240);            // 113
typedef void (*OI_HCI_CB_READ_LOCAL_OOB)(OI_STATUS, const OI_BYTE* hashC, const OI_BYTE* randomizerR);  // 118
typedef void (*OI_HCI_CB_READ_INQUIRY_TX_POWER)(OI_STATUS, OI_INT8 level);                              // 119
typedef void (*OI_HCI_CB_READ_LOCAL_VERSION)(OI_STATUS, const OI_HCI_LOCAL_VERSION* version);           // 140
typedef void (*OI_HCI_CB_BYTES)(
    OI_STATUS, const OI_BYTE* bytes);  // 141 (64), 142 (8), 161 (8), 180 (16), 181 (8), 185 (8)
typedef void (*OI_HCI_CB_READ_EXT_FEATURES)(OI_STATUS, OI_UINT8 page, OI_UINT8 maxPage,
                                            const OI_BYTE* features);  // 143
typedef void (*OI_HCI_CB_READ_BUFFER_SIZE)(OI_STATUS, OI_UINT16 aclLength, OI_UINT8 scoLength,
                                           OI_UINT16 aclPackets,
                                           OI_UINT16 scoPackets);  // 144
typedef void (*OI_HCI_CB_READ_AFH_MAP)(OI_STATUS, OI_HCI_CONNECTION*, OI_UINT8 mode,
                                       const OI_BYTE* map10);  // 152
typedef void (*OI_HCI_CB_READ_CLOCK)(OI_STATUS, OI_HCI_CONNECTION*, OI_UINT32 clock,
                                     OI_UINT16 accuracy);                                            // 153
typedef void (*OI_HCI_CB_LE_READ_BUFFER_SIZE)(OI_STATUS, OI_UINT16 aclLength, OI_UINT8 aclPackets);  // 160
typedef void (*OI_HCI_CB_LE_READ_CHANNEL_MAP)(OI_STATUS, OI_UINT16 handle, const OI_BYTE* map5);     // 178
typedef void (*OI_HCI_CB_READ_KEY_SIZE)(OI_STATUS, OI_HCI_CONNECTION*, OI_UINT8 keySize);  // 154
// Rows 94, 128, 129 and 147 hand over the status alone.

// One argument of a command: a number or a pointer, in the order of the row's letters.
typedef uintptr_t OI_HCI_ARG;

// HCI layer state, set by the initialisation and reset chains.
enum : OI_UINT8 {
    OI_HCI_STATE_CREATED = 0,
    OI_HCI_STATE_INITIALISING = 1,
    OI_HCI_STATE_READY = 2,
    OI_HCI_STATE_INIT_FAILED = 3,
    OI_HCI_STATE_RESET_PENDING = 4,
    OI_HCI_STATE_RESETTING = 5,
    OI_HCI_STATE_RESET_FAILED = 6,
};
OI_UINT8 OI_HCI_GetState(void);
void OI_HCI_SetState(OI_UINT8 state);
// Raised by a chain step around its send so that the command passes the state gate.
void OI_HCI_SetChainCommand(OI_BOOL raised);

// The controller's Supported Commands bitmap (36 octets) as the stack knows it.
void OI_HCI_ResetSupportedCommands(void);
const OI_UINT8* OI_HCI_SupportedCommands(void);
void OI_HCI_SetSupportedCommandBit(OI_UINT8 octet, OI_UINT8 bit, OI_BOOL set);
// Whether the controller lists the command (an OI_HCI_CMD_* index) among its Supported Commands.
OI_BOOL OI_HCI_IsCommandSupported(OI_UINT8 index);
// Inquiry Complete time-out base, set by each Inquiry sent (Inquiry_Length L: L + (L + 3) / 4 + 1).
OI_UINT8 OI_HCI_InquiryTimeoutValue(void);

// The controller's command credits.
OI_UINT8 OI_HCI_GetCommandCredits(void);
void OI_HCI_SetCommandCredits(OI_UINT8 credits);

OI_STATUS OI_HCI_SendCommandArgs(OI_UINT8 index, OI_HCI_CMD_CB callback, OI_UINT8 argc,
                                 const OI_HCI_ARG* argv);
OI_STATUS OI_HCI_SendEventCommandArgs(OI_UINT8 index, OI_UINT8 argc, const OI_HCI_ARG* argv);

template <typename T>
inline OI_HCI_ARG OI_HCI_Arg(T value) {
    if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
        return reinterpret_cast<OI_HCI_ARG>(value);
    } else if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<OI_HCI_ARG>(const_cast<void*>(static_cast<const void*>(value)));
    } else if constexpr (std::is_null_pointer_v<T>) {
        return 0;
    } else {
        return static_cast<OI_HCI_ARG>(static_cast<OI_UINT32>(value));
    }
}

// OI_HCI_SendCommand(index, callback, arguments...): 0 when queued; the callback (which may
// be null) later gets the completion.
template <typename Callback, typename... Args>
inline OI_STATUS OI_HCI_SendCommand(OI_UINT8 index, Callback callback, Args... args) {
    const OI_HCI_ARG argv[sizeof...(Args) + 1] = {OI_HCI_Arg(args)..., 0};
    OI_HCI_CMD_CB cb = nullptr;
    if constexpr (std::is_class_v<Callback>) {
        cb = reinterpret_cast<OI_HCI_CMD_CB>(+callback);  // a lambda without captures
    } else if constexpr (!std::is_null_pointer_v<Callback>) {
        cb = reinterpret_cast<OI_HCI_CMD_CB>(callback);
    }
    return OI_HCI_SendCommandArgs(index, cb, (OI_UINT8)sizeof...(Args), argv);
}

// OI_HCI_SendEventCommand(index, arguments...): 0 when queued; the completion event goes to
// its handler in the receive path.
template <typename... Args>
inline OI_STATUS OI_HCI_SendEventCommand(OI_UINT8 index, Args... args) {
    const OI_HCI_ARG argv[sizeof...(Args) + 1] = {OI_HCI_Arg(args)..., 0};
    return OI_HCI_SendEventCommandArgs(index, (OI_UINT8)sizeof...(Args), argv);
}

// The command queue.
OI_STATUS HciCmdQueue_Init(void);
void HciCmdQueue_TransportReady(void);
void HciCmdQueue_Flush(void);
void HciCmdQueue_Dump(void);
// Sends the next command when one is queued, a credit is left and the transport is ready.
void HciCmdQueue_KickNow(void);
// Registers HciCmdQueue_Kick with the dispatcher.
void HciCmdQueue_RegisterKick(void);
OI_UINT32 HciCmdQueue_Count(void);
OI_UINT32 HciCmdQueue_HighWaterMark(void);
OI_BOOL HciCmdQueue_TransportIsReady(void);

// Marshalling, for a row and its arguments: the packet (type byte, opcode, length, params).
OI_STATUS OI_HCI_MarshalParams(const OI_HCI_CMD_DESC* desc, OI_UINT8 argc, const OI_HCI_ARG* argv,
                               OI_BYTE** packet, OI_UINT16* length, OI_HCI_EXPECTED_EVENT* entry);
OI_STATUS OI_HCI_MarshalFixedParams(const OI_HCI_CMD_DESC* desc, OI_UINT8 argc, const OI_HCI_ARG* argv,
                                    OI_BYTE** packet, OI_UINT16* length);

// The parameter cache's hook: every cached command's packet passes through it before it is
// queued. Installed by the parameter cache.
typedef OI_STATUS (*OI_HCI_PARM_CACHE)(const OI_BYTE* packet, OI_UINT16 length);
void OI_HCI_SetParmCache(OI_HCI_PARM_CACHE cache);
