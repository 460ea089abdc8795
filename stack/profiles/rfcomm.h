#pragma once

// RFCOMM: serial-port emulation over L2CAP PSM 3, the multiplexer of TS 07.10 (basic option,
// UIH framing) with the credit-based flow control of the Bluetooth RFCOMM specification. One
// multiplexer session per remote device; data links (DLCs) on server channels 1..30. Users
// call in under the stack lock; every callback runs on the stack thread with the lock held and
// may call back into RFCOMM.

#include "stack/classic/policymgr.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define OI_RFCOMM_PSM 0x0003

// Configuration record of module 50.
typedef struct {
    OI_UINT8 maxSessions;        // 8
    OI_UINT8 maxServerChannels;  // 16
    OI_UINT8 creditThreshold;    // 5: top up when the peer holds this many or fewer
    OI_UINT16 t1;                // 200 ticks: SABM/DISC acknowledgement
    OI_UINT16 reserved;          // 600, not read
    OI_UINT16 t2;                // 200 ticks: multiplexer command response
    OI_UINT16 muxCloseDelay;     // 60 ticks after a peer's DISC on DLCI 0; 0 = 30
} OI_RFCOMM_CONFIG;
extern const OI_RFCOMM_CONFIG oi_default_config_RFCOMM;
void OI_RFCOMM_RegisterDefaultConfig(void);

// Session index in the high byte, DLCI in the low byte.
typedef OI_UINT16 OI_RFCOMM_LINK_HANDLE;

typedef struct {
    OI_UINT16
    mask;  // bit 0 baud, 1 data bits, 2 stop, 3 parity, 4 parity type, 5 XON, 6 XOFF, 8-13 flow bits
    OI_UINT8 baudRate;     // 0..8 (3 = 9600 bit/s)
    OI_UINT8 dataBits;     // 0..3 (3 = 8 bits)
    OI_UINT8 stopBits;     // 0 or 0x04
    OI_UINT8 parity;       // 0 or 0x08
    OI_UINT8 parityType;   // 0x00, 0x10, 0x20, 0x30
    OI_UINT8 flowControl;  // 6 bits
    OI_UINT8 xon;
    OI_UINT8 xoff;
} OI_RFCOMM_PORT_PARAMS;

typedef void (*OI_RFCOMM_DISCONNECT_IND)(OI_RFCOMM_LINK_HANDLE handle, OI_STATUS reason);
typedef void (*OI_RFCOMM_RECV_DATA_IND)(OI_RFCOMM_LINK_HANDLE handle, const OI_BYTE* data, OI_UINT16 length);
typedef void (*OI_RFCOMM_LINE_STATUS_IND)(OI_RFCOMM_LINK_HANDLE handle, OI_UINT8 lineStatus);
typedef void (*OI_RFCOMM_MODEM_STATUS_IND)(OI_RFCOMM_LINK_HANDLE handle, OI_UINT8 signals,
                                           OI_UINT8 breakLength);
typedef void (*OI_RFCOMM_PORT_PARAMS_IND)(OI_RFCOMM_LINK_HANDLE handle, const OI_RFCOMM_PORT_PARAMS* params);

typedef struct {
    OI_RFCOMM_DISCONNECT_IND disconnectInd;  // required
    OI_RFCOMM_RECV_DATA_IND recvDataInd;     // required
    OI_RFCOMM_LINE_STATUS_IND lineStatusInd;
    OI_RFCOMM_MODEM_STATUS_IND modemStatusInd;
    OI_RFCOMM_PORT_PARAMS_IND portParamsInd;
} OI_RFCOMM_SERVER_CALLBACKS;

typedef void (*OI_RFCOMM_CONNECT_IND)(const BD_ADDR* addr, OI_UINT8 channel, OI_UINT16 frameSize,
                                      OI_RFCOMM_LINK_HANDLE handle);
// Made once per link: with the frame size on success, with 0 and the failure otherwise.
typedef void (*OI_RFCOMM_CONNECT_CFM)(OI_RFCOMM_LINK_HANDLE handle, OI_UINT16 frameSize, OI_STATUS status);
typedef void (*OI_RFCOMM_WRITE_CFM)(OI_RFCOMM_LINK_HANDLE handle, const OI_BYTE* data, OI_UINT16 length,
                                    OI_STATUS status);

// Frame size 1..; receive buffer bytes 0 (no receive window: 255 credits at a time) or at least
// the frame size. *channel: in the preferred channel, out the one assigned.
OI_STATUS OI_RFCOMM_RegisterServer(OI_RFCOMM_CONNECT_IND connectInd,
                                   const OI_RFCOMM_SERVER_CALLBACKS* callbacks, OI_UINT16 frameSize,
                                   OI_UINT16 bufferBytes, OI_UINT8* channel, const OI_CONNECT_POLICY* policy);
OI_STATUS OI_RFCOMM_DeregisterServer(OI_UINT8 channel);
OI_STATUS OI_RFCOMM_Connect(OI_RFCOMM_CONNECT_CFM connectCfm, const OI_RFCOMM_SERVER_CALLBACKS* callbacks,
                            const BD_ADDR* addr, OI_UINT8 channel, OI_UINT16 frameSize, OI_UINT16 bufferBytes,
                            OI_RFCOMM_LINK_HANDLE* handle, const OI_CONNECT_POLICY* policy);
OI_STATUS OI_RFCOMM_Accept(OI_RFCOMM_CONNECT_CFM acceptCfm, OI_RFCOMM_LINK_HANDLE handle, OI_BOOL accept);
OI_STATUS OI_RFCOMM_Disconnect(OI_RFCOMM_LINK_HANDLE handle);
// The data stays the caller's until the write confirmation; one write at a time per link.
OI_STATUS OI_RFCOMM_Write(OI_RFCOMM_WRITE_CFM writeCfm, OI_RFCOMM_LINK_HANDLE handle, const OI_BYTE* data,
                          OI_UINT16 length);
// Back-pressure for a user whose consumer is behind: while held, the link grants the peer no
// credits, so a credit-flow peer stops once it has used those it holds (frames already granted
// still arrive). Releasing grants up to the window again.
OI_STATUS OI_RFCOMM_HoldReceive(OI_RFCOMM_LINK_HANDLE handle, OI_BOOL hold);
OI_STATUS OI_RFCOMM_GetRemoteAddress(OI_RFCOMM_LINK_HANDLE handle, BD_ADDR* addr);

// The multiplexer's own connection policy (service class 0x0003).
extern const OI_CONNECT_POLICY OI_RFCOMM_ConnectPolicy;

// TS 07.10 frame check sequence (CRC-8, polynomial x^8 + x^2 + x + 1, reflected, start 0xFF,
// one's complement): the FCS to send after the bytes, and the check of received bytes followed
// by their FCS (the remainder is 0xCF for a good frame).
OI_UINT8 OI_RFCOMM_Fcs(const OI_BYTE* data, OI_UINT16 length);
OI_BOOL OI_RFCOMM_CheckFcs(const OI_BYTE* data, OI_UINT16 length, OI_UINT8 fcs);
OI_UINT8 OI_RFCOMM_CrcRemainder(const OI_BYTE* data, OI_UINT16 length);

// Returns the module to its load-time state (OI_Stack_ResetAll): its records are forgotten, not
// freed, since the memory zone may be gone already.
void OI_RFCOMM_ResetAll(void);
// Stack termination: everything is dropped without callbacks.
void OI_RFCOMM_Terminate(void);
