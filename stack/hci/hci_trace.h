#pragma once

// The HCI packet logger: every packet that crosses the transport, plus notes and markers, as
// timestamped records of the trlg format, written to a rotating trace file, a live stream
// and, while the host sleeps, a small sleep buffer. All file and stream work runs on the
// serial queue "HCI Tracing"; with no destination active the calls cost next to nothing.
//
// trlg record (big-endian): length (4 bytes, payload + 9), seconds (4), microseconds (4),
// record type (1), payload. A file is records back to back.

#include "stack/runtime/types.h"

#define HCI_TRACE_HEADER_SIZE 13
#define HCI_TRACE_BUFFER_SIZE 2048

enum : OI_UINT8 {
    HCI_TRACE_TYPE_CMD = 0,
    HCI_TRACE_TYPE_EVENT = 1,
    HCI_TRACE_TYPE_ACL_SENT = 2,
    HCI_TRACE_TYPE_ACL_RECEIVED = 3,
    HCI_TRACE_TYPE_SCO_SENT = 8,
    HCI_TRACE_TYPE_SCO_RECEIVED = 9,
    HCI_TRACE_TYPE_LMP_RECEIVED = 10,
    HCI_TRACE_TYPE_TYPE8_RECEIVED = 11,
    HCI_TRACE_TYPE_MARKER = 250,
    HCI_TRACE_TYPE_NOTE = 251,
    HCI_TRACE_TYPE_HEADER = 252,
    HCI_TRACE_TYPE_OTHER = 255,
};

// HCI packet types of the transports.
enum : OI_UINT8 {
    HCI_PACKET_COMMAND = 1,
    HCI_PACKET_ACL = 2,
    HCI_PACKET_SCO = 3,
    HCI_PACKET_EVENT = 4,
    HCI_PACKET_CONTROL = 7,
};

OI_BOOL HciTrace_Init(const char* tracePath);
OI_BOOL HciTrace_Terminate(void);
OI_BOOL HciTrace_StartLogging(void);
// Closes the file and renames it into `directory` (or the log directory); the new name in
// outName (255 bytes) when given.
OI_BOOL HciTrace_StopLogging(const char* directory, char* outName);
OI_BOOL HciTrace_StopAndRotate(const char* newPath);
void HciTrace_SetConfig(OI_BOOL rawAudio, OI_BOOL hid, OI_UINT32 maxFileSize, OI_UINT32 filesKept);
// Keys, PINs, passkeys and OOB values are blanked in the records unless this is set.
void HciTrace_SetRawSecrets(OI_BOOL raw);
void HciTrace_SetHeader(const char* text);
void HciTrace_SetMediaCid(OI_UINT16 cid);

// A packet sent to the controller: the header word (opcode, or handle with flags), its data.
void HciTrace_LogHciPacket(OI_UINT16 header, const OI_BYTE* data, OI_UINT16 length, OI_UINT8 type);
// A packet received from the controller, from its HCI header on.
void HciTrace_FilterType(const OI_BYTE* packet, OI_UINT16 length, OI_UINT8 type);
void HciTrace_Note(const char* text);
void HciTrace_Marker(const char* text);
void HciTrace_APSleep(void);
void HciTrace_APWake(OI_BOOL byBluetooth);

void HciTrace_WriteRecord(const OI_BYTE* payload, OI_UINT16 length, OI_UINT8 type);
// Writes one record into buffer; the length written (the header alone when capacity < 13).
OI_UINT16 HciTrace_BuildRecord(OI_BYTE* buffer, OI_UINT16 capacity, const OI_BYTE* payload, OI_UINT16 length,
                               OI_UINT8 type);

// A record's time: the stack's clock plus the offset of the UTC wall clock from it, as UTC
// seconds and microseconds (0..999999), as the file format defines its time stamps.
void HciTrace_AddClockOffset(OI_UINT64 clockUs, OI_INT64 offsetUs, OI_UINT32* seconds, OI_UINT32* micros);

// The trlg record type of a packet type in a direction.
OI_UINT8 HciTrace_RecordType(OI_UINT8 packetType, OI_BOOL sent);

// The live-stream service (a host-connection service on the platform; none on Linux unless
// one is installed). checkIn registers the service name with the connection handler.
typedef struct HciTraceStream HciTraceStream;
typedef struct {
    OI_BOOL (*checkIn)(void* context, const char* serviceName, void (*connected)(HciTraceStream* connection));
    OI_BOOL (*send)(void* context, HciTraceStream* connection, const OI_BYTE* bytes, OI_UINT32 length);
    void (*disconnect)(void* context, HciTraceStream* connection);
    void* context;
} HCI_TRACE_STREAM_SERVICE;
void HciTrace_SetStreamService(const HCI_TRACE_STREAM_SERVICE* service);
// Called by the service when a viewer connects (on any thread).
void HciTrace_StreamConnected(HciTraceStream* connection);

// Waits until every record handed to the queue so far is written (tests, benchmarks).
void HciTrace_Flush(void);
