#pragma once

// What the parts of the AVDTP layer share: the module record, the signalling transport
// (labels, commands and their timer, fragmentation), capabilities, streams and the media
// channel. Also what the signalling fuzzer and the tests reach below the public operations.

#include "stack/profiles/avdtp.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/mbuf.h"

// Message types (bits 1-0 of byte 0) and packet types (bits 3-2).
enum : OI_UINT8 { AVDTP_CMD = 0, AVDTP_GENERAL_REJECT = 1, AVDTP_ACCEPT = 2, AVDTP_REJECT = 3 };
enum : OI_UINT8 { AVDTP_PKT_SINGLE = 0, AVDTP_PKT_START = 1, AVDTP_PKT_CONTINUE = 2, AVDTP_PKT_END = 3 };

enum : OI_UINT8 {
    AVDTP_DISCOVER = 1,
    AVDTP_GET_CAPABILITIES = 2,
    AVDTP_SET_CONFIGURATION = 3,
    AVDTP_GET_CONFIGURATION = 4,
    AVDTP_RECONFIGURE = 5,
    AVDTP_OPEN = 6,
    AVDTP_START = 7,
    AVDTP_CLOSE = 8,
    AVDTP_SUSPEND = 9,
    AVDTP_ABORT = 10,
    AVDTP_SECURITY_CONTROL = 11,
    AVDTP_GET_ALL_CAPABILITIES = 12,
    AVDTP_DELAY_REPORT = 13,
};

// Stream states.
enum : OI_UINT8 {
    AVDTP_IDLE = 0,
    AVDTP_CONFIGURED = 1,
    AVDTP_OPENING = 2,
    AVDTP_OPENED = 3,
    AVDTP_STREAMING = 4,
    AVDTP_CLOSING = 5,
    AVDTP_ABORTING = 6,
    AVDTP_DISCONNECTING = 7,
};

inline constexpr OI_UINT8 AVDTP_NONE = 255;
// A fragmented message is never gathered beyond this many times the signalling in-MTU.
inline constexpr OI_UINT32 AVDTP_MAX_REASSEMBLY_MTUS = 4;

// One whole outgoing signalling message; its bytes follow the record.
struct AvdtpMessage {
    AvdtpMessage* next;
    OI_UINT16 length;
    OI_UINT16 capacity;
    OI_BYTE* bytes() { return reinterpret_cast<OI_BYTE*>(this + 1); }
};

struct AvdtpSignalling {
    AvdtpMessage* head;  // the one being sent
    AvdtpMessage* tail;
    OI_BYTE* reassembly;
    OI_CALLBACK_HANDLE timer;
    BD_ADDR addr;
    OI_UINT16 outMtu;
    OI_UINT16 reassemblyLength;
    OI_UINT16 cid;  // 0 = free
    OI_UINT16 sendOffset;  // where the head message's next fragment starts
    OI_UINT8 fragmentsLeft;
    OI_UINT8 savedHeader;
    OI_UINT8 packetsLeft;
    OI_UINT8 reassemblyLabel;
    OI_UINT8 outstanding;  // label of the command awaiting its answer; 255 = none
    OI_UINT8 snapshot;
    OI_UINT8 labelCounter;
    OI_INT32 reassemblyRoom;
    OI_BYTE packetHeader[3];
    OI_MBUF_STORAGE packet;  // the fragment with L2CAP (which copies what it queues)
};

struct AvdtpEndpoint {
    const OI_AVDTP_CAPABILITY* registered;
    OI_AVDTP_CAPABILITY* current;
    OI_AVDTP_CAPABILITY* pending;
    OI_UINT8 streamHead;
    OI_UINT8 seid;  // 0 = free
    OI_UINT8 mediaType;
    OI_UINT8 tsep;
    OI_UINT8 maxStreams;
    OI_UINT8 inUse;
    OI_UINT8 registeredCount;
    OI_UINT8 currentCount;
    OI_UINT8 pendingCount;
};

struct AvdtpStream {
    OI_CALLBACK_HANDLE deferred;
    OI_MBUF_STORAGE media;
    OI_UINT16 mediaCid;
    OI_UINT8 remoteSeid;  // 0 = free
    OI_UINT8 label;
    OI_UINT8 state;
    OI_UINT8 signalling;
    OI_UINT8 endpoint;
    OI_UINT8 next;
    OI_BOOL mediaInFlight;  // the media buffer is with L2CAP until its write completes
};

struct AvdtpState {
    AvdtpEndpoint* endpoints;
    AvdtpStream* streams;
    AvdtpSignalling* signalling;
    const OI_AVDTP_CALLBACKS* cb;
    OI_L2CAP_CONNECT_PARAMS signallingParams;
    OI_L2CAP_CONNECT_PARAMS mediaParams;
    OI_UINT8 numEndpoints;
    OI_UINT8 numStreams;
    OI_UINT8 numSignalling;
    OI_UINT8 capsSeid;
    OI_UINT8 nextSeid;
    OI_UINT8 started;
    OI_UINT8 completed;
    OI_UINT8 autoRespond;
    OI_UINT16 timeoutTicks;
    OI_AVDTP_STREAM_HANDLE lastSent;
};

struct AvdtpModule {
    OI_BOOL registered;
    AvdtpState* st;
};
extern AvdtpModule avdtp;

// The connection policy of every AVDTP channel (the A2DP service).
extern const OI_CONNECT_POLICY avdtpPolicy;

// ---- Reading a received message ------------------------------------------------------------

struct AvdtpReader {
    const OI_BYTE* data;
    OI_UINT16 length;
    OI_UINT16 pos;
    OI_BOOL overrun;
    OI_UINT16 left() const { return static_cast<OI_UINT16>(length - pos); }
    OI_UINT8 u8() {
        if (pos >= length) {
            overrun = TRUE;
            return 0;
        }
        return data[pos++];
    }
    // n bytes, or null (and the overrun flag) when fewer are left.
    const OI_BYTE* take(OI_UINT16 n) {
        if (n > left()) {
            overrun = TRUE;
            pos = length;
            return nullptr;
        }
        const OI_BYTE* p = data + pos;
        pos = static_cast<OI_UINT16>(pos + n);
        return p;
    }
};

// ---- Signalling transport (avdtp_signal.cpp) -----------------------------------------------

AvdtpMessage* Avdtp_NewMessage(OI_UINT16 capacity, OI_UINT8 label, OI_UINT8 type, OI_UINT8 signal);
inline void Avdtp_Put(AvdtpMessage* m, OI_UINT8 byte) {
    if (m->length < m->capacity) m->bytes()[m->length++] = byte;
}
void Avdtp_FreeMessage(AvdtpMessage* m);
AvdtpSignalling* Avdtp_SignallingByCid(OI_UINT16 cid);
AvdtpSignalling* Avdtp_SignallingByAddr(const BD_ADDR* addr);
AvdtpSignalling* Avdtp_SignallingAt(OI_UINT8 index);
OI_UINT8 Avdtp_SignallingIndex(const AvdtpSignalling* s);
OI_UINT8 Avdtp_NextLabel(const BD_ADDR* addr);
// Subject to the one-outstanding-command rule and the timer; the message is taken over.
OI_STATUS Avdtp_SendCommand(OI_UINT16 cid, AvdtpMessage* m);
// Responses and general rejects; the message is taken over.
OI_STATUS Avdtp_SendResponse(OI_UINT16 cid, AvdtpMessage* m);
// A response of the signal with the given parameter bytes.
OI_STATUS Avdtp_Respond(OI_UINT16 cid, OI_UINT8 label, OI_UINT8 type, OI_UINT8 signal, const OI_BYTE* params,
                        OI_UINT16 n);
OI_STATUS Avdtp_GeneralReject(OI_UINT16 cid, OI_UINT8 label, OI_UINT8 signal);
// The signalling data indication and the dispatch of one whole message (the fuzzer's entries).
void Avdtp_SignallingData(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);
void Avdtp_Dispatch(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);
void Avdtp_SignallingDisconnectInd(OI_UINT16 cid, OI_STATUS reason);
void Avdtp_ReleaseSignalling(AvdtpSignalling* s);

// ---- Capabilities and endpoints (avdtp_caps.cpp) -------------------------------------------

// Reader after the SEID bytes; 0 and the owned array (none for an empty list), or an error code.
OI_UINT8 Avdtp_ParseCaps(AvdtpReader* r, OI_AVDTP_CAPABILITY** caps, OI_UINT8* count);
OI_UINT16 Avdtp_CapsSize(const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count, OI_BOOL all);
void Avdtp_WriteCaps(const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count, OI_BOOL all, AvdtpMessage* m);
OI_STATUS Avdtp_CopyCaps(const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count, OI_AVDTP_CAPABILITY** copy);
OI_STATUS Avdtp_MergeCaps(const OI_AVDTP_CAPABILITY* requested, OI_UINT8 requestedCount,
                          const OI_AVDTP_CAPABILITY* current, OI_UINT8 currentCount, OI_AVDTP_CAPABILITY** merged,
                          OI_UINT8* mergedCount);
void Avdtp_FreeCaps(OI_AVDTP_CAPABILITY* caps, OI_UINT8 count);
AvdtpEndpoint* Avdtp_EndpointBySeid(OI_UINT8 seid);
void Avdtp_FreePending(AvdtpEndpoint* e);
void Avdtp_FreeEndpointConfigs(AvdtpEndpoint* e);

// ---- Streams and procedures (avdtp_stream.cpp) ---------------------------------------------

AvdtpStream* Avdtp_Stream(OI_AVDTP_STREAM_HANDLE handle);
OI_AVDTP_STREAM_HANDLE Avdtp_Handle(const AvdtpStream* s);
void Avdtp_ReleaseStream(AvdtpStream* s);
void Avdtp_ResetStreamEntry(AvdtpStream* s);
void Avdtp_SetState(AvdtpStream* s, OI_UINT8 state);
AvdtpStream* Avdtp_StreamByMediaCid(OI_UINT16 cid);
// The handler of a signal 1..13; its AVDTP error code (0 = none).
OI_UINT8 Avdtp_HandleSignal(OI_UINT16 cid, AvdtpReader* r, OI_UINT8 label, OI_UINT8 type, OI_UINT8 signal);

// ---- Media channel (avdtp_media.cpp) -------------------------------------------------------

// After an OPEN accept: connects the media channel; its status.
OI_STATUS Avdtp_MediaConnect(AvdtpStream* s, AvdtpSignalling* sig);
// An incoming PSM 25 channel from a device that has a signalling channel.
void Avdtp_MediaConnectInd(AvdtpSignalling* sig, OI_UINT16 cid, const BD_ADDR* addr);
void Avdtp_MediaDisconnectInd(OI_UINT16 cid, OI_STATUS reason);
// Starts closing a stream's media channel: true when its disconnect indication reports (or,
// arriving at once, already reported) the end; false when there was none or it cannot close.
bool Avdtp_CloseMedia(AvdtpStream* s);
void Avdtp_MediaWriteCfm(OI_UINT16 cid, void* buffer, OI_UINT16 length, OI_STATUS status);
