#pragma once

// The HID host: connections to keyboards, mice and other HID devices over the control channel
// (PSM 17) and the interrupt channel (PSM 19), the HID transactions (HANDSHAKE, HID_CONTROL,
// GET_REPORT, SET_REPORT, SET_PROTOCOL, DATA/DATC) with one transaction at a time per
// connection and a 3 s answer timer, a 30 s idle timer, and boot-protocol keyboard and mouse
// reports decoded in the USB boot layouts. Stack thread, under the stack lock.

#include "stack/l2cap/l2cap_api.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define OI_PSM_HID_CONTROL 0x0011
#define OI_PSM_HID_INTERRUPT 0x0013

// Message types (header bits 7..4).
inline constexpr OI_UINT8 OI_HID_MSG_HANDSHAKE = 0;
inline constexpr OI_UINT8 OI_HID_MSG_CONTROL = 1;
inline constexpr OI_UINT8 OI_HID_MSG_GET_REPORT = 4;
inline constexpr OI_UINT8 OI_HID_MSG_SET_REPORT = 5;
inline constexpr OI_UINT8 OI_HID_MSG_SET_PROTOCOL = 7;
inline constexpr OI_UINT8 OI_HID_MSG_DATA = 10;
inline constexpr OI_UINT8 OI_HID_MSG_DATC = 11;
// HANDSHAKE result codes.
inline constexpr OI_UINT8 OI_HID_HANDSHAKE_SUCCESSFUL = 0;
inline constexpr OI_UINT8 OI_HID_HANDSHAKE_NOT_READY = 1;
inline constexpr OI_UINT8 OI_HID_HANDSHAKE_INVALID_REPORT_ID = 2;
inline constexpr OI_UINT8 OI_HID_HANDSHAKE_UNSUPPORTED_REQUEST = 3;
inline constexpr OI_UINT8 OI_HID_HANDSHAKE_INVALID_PARAMETER = 4;
inline constexpr OI_UINT8 OI_HID_HANDSHAKE_UNKNOWN = 14;
inline constexpr OI_UINT8 OI_HID_HANDSHAKE_FATAL = 15;
// Report types; protocols; the HID_CONTROL operation of a virtual cable unplug.
inline constexpr OI_UINT8 OI_HID_REPORT_INPUT = 1;
inline constexpr OI_UINT8 OI_HID_REPORT_OUTPUT = 2;
inline constexpr OI_UINT8 OI_HID_REPORT_FEATURE = 3;
inline constexpr OI_UINT8 OI_HID_PROTOCOL_BOOT = 0;
inline constexpr OI_UINT8 OI_HID_PROTOCOL_REPORT = 1;
#define OI_HID_CONTROL_VIRTUAL_CABLE_UNPLUG 5

typedef OI_UINT16 OI_HIDHOST_HANDLE;

typedef struct {
    OI_UINT32 maxConnections;
} OI_HIDHOST_CONFIG;

// What the caller gives to connect and to accept.
typedef struct {
    OI_L2CAP_CONNECT_PARAMS control;
    OI_UINT32 shared;  // given for both channels; not used by the stack
    OI_L2CAP_CONNECT_PARAMS interrupt;
} OI_HIDHOST_CONNECT_PARAMS;

// Slots 0..3 are required; the others may be empty (their events are dropped). Slots 6, 8 and
// 9 belong to transactions this host never starts.
typedef struct {
    void (*connectInd)(const BD_ADDR* addr, OI_HIDHOST_HANDLE handle);
    void (*connectCfm)(OI_HIDHOST_HANDLE handle, OI_STATUS status);
    void (*disconnectInd)(OI_HIDHOST_HANDLE handle, OI_STATUS reason);
    void (*virtualCableUnplug)(OI_HIDHOST_HANDLE handle);
    void (*getReportResult)(OI_HIDHOST_HANDLE handle, OI_UINT8 result, OI_UINT8 reportType,
                            const OI_BYTE* data, OI_UINT16 length, OI_BOOL first, OI_BOOL last);
    void (*setReportResult)(OI_HIDHOST_HANDLE handle, OI_UINT8 result, const OI_BYTE* data, OI_UINT16 length,
                            OI_STATUS status);
    void* unused6;
    void (*setProtocolResult)(OI_HIDHOST_HANDLE handle, OI_UINT8 result, OI_STATUS status);
    void* unused8;
    void* unused9;
    void (*inputReport)(OI_HIDHOST_HANDLE handle, const OI_BYTE* data, OI_UINT16 length, OI_BOOL first,
                        OI_BOOL last);
    void (*outputReportSent)(OI_HIDHOST_HANDLE handle, const OI_BYTE* data, OI_UINT16 length,
                             OI_STATUS status);
    void (*bootKeyboard)(OI_HIDHOST_HANDLE handle, OI_UINT8 modifiers, const OI_BYTE* keys);  // 6 key codes
    void (*bootMouse)(OI_HIDHOST_HANDLE handle, OI_UINT8 buttons, OI_INT8 x, OI_INT8 y);
    void (*idleTimeout)(OI_HIDHOST_HANDLE handle);
} OI_HIDHOST_CALLBACKS;

OI_STATUS OI_HIDHost_Register(const OI_HIDHOST_CONFIG* config, const OI_HIDHOST_CALLBACKS* callbacks);
OI_STATUS OI_HIDHost_Deregister(void);
OI_STATUS OI_HIDHost_Connect(const BD_ADDR* addr, const OI_HIDHOST_CONNECT_PARAMS* params,
                             OI_HIDHOST_HANDLE* handle);
OI_STATUS OI_HIDHost_ConnectResponse(OI_HIDHOST_HANDLE handle, const OI_HIDHOST_CONNECT_PARAMS* params,
                                     OI_BOOL accept);
OI_STATUS OI_HIDHost_Disconnect(OI_HIDHOST_HANDLE handle);
OI_STATUS OI_HIDHost_SendControl(OI_HIDHOST_HANDLE handle, OI_UINT8 operation);
// reportId -1: none; bufferSize 0xFFFF: none.
OI_STATUS OI_HIDHost_GetReport(OI_HIDHOST_HANDLE handle, OI_UINT8 reportType, OI_INT16 reportId,
                               OI_UINT16 bufferSize);
OI_STATUS OI_HIDHost_SetReport(OI_HIDHOST_HANDLE handle, OI_UINT8 reportType, const OI_BYTE* data,
                               OI_UINT16 length);
OI_STATUS OI_HIDHost_SetProtocol(OI_HIDHOST_HANDLE handle, OI_UINT8 protocol);
OI_STATUS OI_HIDHost_SendData(OI_HIDHOST_HANDLE handle, OI_UINT8 reportType, const OI_BYTE* data,
                              OI_UINT16 length);

// Forgets everything without freeing it (OI_Stack_ResetAll, after the zone may be gone).
void OI_HIDHost_ResetAll(void);

// ---- For the receive fuzzer ----------------------------------------------------------------

// The L2CAP data indication of both channels.
void HIDHost_RecvDataInd(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);
// A connected entry with the two channels, as if both had been confirmed (no L2CAP); its
// handle is the control CID. protocol: the protocol mode.
OI_STATUS HIDHost_AddTestConnection(const BD_ADDR* addr, OI_UINT16 controlCid, OI_UINT16 interruptCid,
                                    OI_UINT16 inMtu, OI_UINT8 protocol);
// Frees every entry without touching L2CAP (the test connections' end).
void HIDHost_FreeTestConnections(void);
// Marks a transaction (4, 5 or 7) pending on the connection, as if it had been sent.
void HIDHost_SetTestTransaction(OI_HIDHOST_HANDLE handle, OI_UINT8 type);
