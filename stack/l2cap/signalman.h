#pragma once

// BR/EDR L2CAP signalling: identifiers, building commands, and splitting and parsing the
// commands of a signalling PDU. Every field read from a peer's PDU is bounds-checked first.

#include <cstdarg>

#include "stack/hci/hci_connection.h"
#include "stack/l2cap/chanman.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

enum : OI_UINT8 {
    L2CAP_SIG_COMMAND_REJECT = 1,
    L2CAP_SIG_CONNECT_REQ = 2,
    L2CAP_SIG_CONNECT_RSP = 3,
    L2CAP_SIG_CONFIG_REQ = 4,
    L2CAP_SIG_CONFIG_RSP = 5,
    L2CAP_SIG_DISCONNECT_REQ = 6,
    L2CAP_SIG_DISCONNECT_RSP = 7,
    L2CAP_SIG_ECHO_REQ = 8,
    L2CAP_SIG_ECHO_RSP = 9,
    L2CAP_SIG_INFO_REQ = 10,
    L2CAP_SIG_INFO_RSP = 11,
    L2CAP_SIG_CREATE_CHANNEL_REQ = 12,
    L2CAP_SIG_CREATE_CHANNEL_RSP = 13,
    L2CAP_SIG_MOVE_CHANNEL_REQ = 14,
    L2CAP_SIG_MOVE_CHANNEL_RSP = 15,
    L2CAP_SIG_MOVE_CHANNEL_CFM = 16,
    L2CAP_SIG_MOVE_CHANNEL_CFM_RSP = 17,
};

inline constexpr OI_UINT16 SIGNALMAN_COMMAND_HEADER_SIZE = 4;
// Every command this stack sends fits this much command data.
inline constexpr OI_UINT16 SIGNALMAN_MAX_COMMAND_DATA = 107;
// Unknown options of one Configuration Request are echoed only while they stay below this.
inline constexpr OI_UINT16 SIGNALMAN_MAX_UNKNOWN_OPTIONS = 94;

// Option bits of OI_L2CAP_CONFIG_OPTIONS.present, by option type - 1.
enum : OI_UINT32 {
    L2CAP_OPTION_MTU = 1u << 0,
    L2CAP_OPTION_FLUSH_TIMEOUT = 1u << 1,
    L2CAP_OPTION_QOS = 1u << 2,
    L2CAP_OPTION_RETRANSMISSION = 1u << 3,
    L2CAP_OPTION_FCS = 1u << 4,
    L2CAP_OPTION_EXTENDED_FLOW_SPEC = 1u << 5,
    L2CAP_OPTION_EXTENDED_WINDOW = 1u << 6,
};

typedef struct {
    OI_UINT32 present;
    OI_UINT16 mtu;
    OI_UINT16 flushTimeout;
    OI_UINT8 qosServiceType;
    OI_UINT8 mode;
    OI_UINT8 txWindow;
    OI_UINT8 maxTransmit;
    OI_UINT16 retransmissionTimeout;
    OI_UINT16 monitorTimeout;
    OI_UINT16 mps;
    OI_UINT8 fcsType;
    OI_UINT8 flowSpecIdentifier;
    OI_UINT8 flowSpecServiceType;
    OI_UINT16 flowSpecMaxSduSize;
    OI_UINT32 flowSpecSduInterArrivalTime;
    OI_UINT32 flowSpecAccessLatency;
    OI_UINT32 flowSpecFlushTimeout;
    OI_UINT16 extendedWindowSize;
} OI_L2CAP_CONFIG_OPTIONS;

OI_STATUS OI_SignalMan_Init(void);
// 1 to 255, wrapping from 255 to 1; shared with LE signalling.
OI_UINT8 OI_SignalMan_NextIdentifier(void);

// The local extended features mask (little-endian), from what the configuration allows.
void OI_SignalMan_ExtendedFeatures(OI_BOOL ertmSupported, OI_BOOL fcsSupported, OI_BYTE mask[4]);

// A complete signalling PDU: basic header (length, CID 0x0001), command header, data.
typedef struct {
    OI_BYTE bytes[4 + SIGNALMAN_COMMAND_HEADER_SIZE + SIGNALMAN_MAX_COMMAND_DATA];
    OI_UINT16 length;
} SIGNALMAN_PDU;

// Builds one command from a format, one letter per field, multi-byte values little-endian:
//   a  16-bit value (unsigned)           c  8-bit value (unsigned)
//   d  byte array (const OI_BYTE*, unsigned length)
//   m  MTU option (const OI_UINT16*, skipped when null)
//   f  flush timeout option (const OI_UINT16*, skipped when null)
//   s  QoS option (const OI_UINT8* service type, skipped when null)
//   r  retransmission and flow control option: six pointers, mode, TxWindow, MaxTransmit
//      (const OI_UINT8*), retransmission and monitor time-outs, MPS (const OI_UINT16*); skipped
//      when the first is null, 0 sent for any other null
//   o  FCS option (const OI_UINT8*, skipped when null)
// 428 when the fields do not fit the command data; 101 for an unknown letter.
OI_STATUS SignalMan_BuildCommand(SIGNALMAN_PDU* pdu, OI_UINT8 code, OI_UINT8 identifier, const char* format, ...);
OI_STATUS SignalMan_VBuildCommand(SIGNALMAN_PDU* pdu, OI_UINT8 code, OI_UINT8 identifier, const char* format,
                                  va_list args);

// Command Reject: reason 1 carries the MTU, reason 2 the two CIDs, other reasons nothing.
OI_STATUS SignalMan_BuildCommandReject(SIGNALMAN_PDU* pdu, OI_UINT8 identifier, OI_UINT16 reason, OI_UINT16 mtu,
                                       OI_UINT16 firstCid, OI_UINT16 secondCid);

// One command of a received signalling PDU.
typedef struct {
    OI_UINT8 code;
    OI_UINT8 identifier;
    OI_UINT16 length;  // as announced
    const OI_BYTE* data;
} SIGNALMAN_COMMAND;

typedef struct {
    const OI_BYTE* data;
    OI_UINT16 length;
    OI_UINT16 position;
} SIGNALMAN_READER;

void SignalMan_ReaderInit(SIGNALMAN_READER* reader, const OI_BYTE* data, OI_UINT16 length);
OI_BOOL SignalMan_ReaderDone(const SIGNALMAN_READER* reader);
// The next command. 411 with *headerRead FALSE when its header is cut short; 411 with
// *headerRead TRUE (and the header fields set) when its data runs beyond the PDU. Either
// ends the PDU: the reader is left at its end.
OI_STATUS SignalMan_NextCommand(SIGNALMAN_READER* reader, SIGNALMAN_COMMAND* command, OI_BOOL* headerRead);

// Reads count 16-bit fields from the start of a command's data; 411 when it is too short.
OI_STATUS SignalMan_ReadFields(const SIGNALMAN_COMMAND* command, OI_UINT16* fields, OI_UINT16 count);

// Parses a Configuration Request: destination CID, flags (continuation bit only) and options.
// Unknown options without the hint bit are copied to unknown (SIGNALMAN_MAX_UNKNOWN_OPTIONS
// bytes) for the result-3 answer. 411 for a truncated or short option, 428 when the unknown
// options reach SIGNALMAN_MAX_UNKNOWN_OPTIONS bytes.
OI_STATUS SignalMan_ParseConfigReq(const SIGNALMAN_COMMAND* command, OI_UINT16* destinationCid, OI_UINT16* flags,
                                   OI_L2CAP_CONFIG_OPTIONS* options, OI_BYTE* unknown, OI_UINT16* unknownLength);

// Parses a Configuration Response: source CID, flags (continuation bit), result and the
// options MTU, flush timeout, QoS, retransmission and FCS; others are skipped. 411 for a
// truncated or short option.
OI_STATUS SignalMan_ParseConfigRsp(const SIGNALMAN_COMMAND* command, OI_UINT16* sourceCid, OI_UINT16* flags,
                                   OI_UINT16* result, OI_L2CAP_CONFIG_OPTIONS* options);

// ---- The signalling layer of a stack: sending, receiving, timers, trackers ---------------

// Builds one command (format letters as for SignalMan_BuildCommand) and sends it on the link's
// signalling channel. For Connection, Configuration and Disconnection Requests a channel must
// be given: its response timer starts with rtxTicks and its requestId becomes the identifier
// (an octet, passed int-sized because va_start on a promoted type is undefined).
OI_STATUS SignalMan_SendCommand(const char* format, OI_UINT8 code, OI_L2CAP_CHANNEL* channel, OI_HCI_CONNECTION* link,
                                unsigned identifier, ...);
OI_STATUS SignalMan_SendCommandReject(OI_HCI_CONNECTION* link, OI_UINT16 reason, OI_UINT16 mtu, OI_UINT16 firstCid,
                                      OI_UINT16 secondCid, OI_UINT8 identifier);

// The channel's response timer (signalTimer); its expiry closes the channel with 559.
OI_STATUS OI_SignalMan_StartTimer(OI_L2CAP_CHANNEL* channel, OI_UINT16 ticks);
void OI_SignalMan_StopTimer(OI_L2CAP_CHANNEL* channel);

// An Information Request's answer: data is null unless status is 0.
typedef void (*SIGNALMAN_INFO_CB)(const BD_ADDR* addr, OI_UINT32 userValue, OI_UINT16 infoType, const OI_BYTE* data,
                                  OI_UINT16 length, OI_STATUS status);
// Asks the device for one information type, creating its ACL link first when needed. The
// callback hears a failure or time-out (441) only while the device still has a connection.
OI_STATUS AllocCommandTracker(SIGNALMAN_INFO_CB callback, OI_UINT32 userValue, const BD_ADDR* addr,
                              OI_UINT16 infoType);
// Trackers in flight (for tests and the dump).
OI_UINT16 SignalMan_TrackerCount(void);

// A complete PDU received on CID 0x0001.
void OI_SignalMan_Recv(OI_HCI_CONNECTION* link, const OI_BYTE* data, OI_UINT16 length);
void OI_SignalMan_GetExtendedFeatures(OI_BYTE mask[4]);
// The trackers of a link that went down end without an answer (their device is gone).
void SignalMan_LinkDisconnected(OI_HCI_CONNECTION* link);
// Frees the trackers (stack termination).
void OI_SignalMan_Terminate(void);

// The echo values by which devices of one family recognise each other.
extern const OI_BYTE kSignalManEchoProbe[5];
extern const OI_BYTE kSignalManEchoIdentity[20];
inline constexpr OI_UINT16 SIGNALMAN_MAX_ECHO_DATA = 44;
