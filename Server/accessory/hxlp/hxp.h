#pragma once

// HXP: the accessory transport. One BR/EDR L2CAP channel per accessory carries several logical
// connections, each named by a 16-bit service identifier (sid). Every frame starts with
// [u16 type][u16 sid], little endian; outgoing frames wait in two queues per channel (data
// first, then control) and go to L2CAP one at a time; a channel that carries no connection any
// more is closed by an idle sweep.
//
// Host-stack code: every entry point and callback runs on the stack thread with the stack lock
// held; all state lives in one static record (HXP_ResetAll returns it to its load-time state).

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

inline constexpr OI_UINT8 HXP_MAX_CONNECTIONS = 30;
inline constexpr OI_UINT8 HXP_MAX_CHANNELS = 30;
// A queue takes a frame while it holds at most this many (so it holds at most one more).
inline constexpr OI_UINT8 HXP_MAX_QUEUED = 20;
inline constexpr OI_UINT8 HXP_HEADER_BYTES = 4;
inline constexpr OI_UINT8 HXP_EXTRA_BYTES = 8;
// Dispatcher ticks of 100 ms.
inline constexpr OI_UINT32 HXP_CONNECT_TIMEOUT_TICKS = 10;
inline constexpr OI_UINT32 HXP_IDLE_SWEEP_TICKS = 50;

enum : OI_UINT16 {
    HXP_FRAME_CONNECT_REQ = 0,
    HXP_FRAME_CONNECT_RSP = 1,
    HXP_FRAME_DISCONNECT_REQ = 2,
    HXP_FRAME_DISCONNECT_RSP = 3,
    HXP_FRAME_DATA = 4,
};

// A connection's handle: sid in the upper 16 bits, the L2CAP CID in the lower.
inline constexpr OI_UINT32 HXP_Handle(OI_UINT16 sid, OI_UINT16 cid) {
    return (static_cast<OI_UINT32>(sid) << 16) | cid;
}
inline constexpr OI_UINT16 HXP_HandleSid(OI_UINT32 handle) { return static_cast<OI_UINT16>(handle >> 16); }
inline constexpr OI_UINT16 HXP_HandleCid(OI_UINT32 handle) { return static_cast<OI_UINT16>(handle); }

// The caller's callbacks, per connection; any may be null.
typedef void (*HXP_CONNECT_CFM)(const BD_ADDR* addr, OI_STATUS status, OI_UINT32 handle, OI_UINT16 mtu,
                                OI_UINT16 firstParam, OI_UINT16 secondParam, const OI_BYTE* extra);
typedef void (*HXP_DISCONNECT_IND)(OI_UINT32 handle, OI_STATUS reason);
typedef void (*HXP_SEND_CFM)(OI_UINT32 handle, const OI_BYTE* buffer, OI_UINT16 length, OI_STATUS status);
typedef void (*HXP_DATA_IND)(OI_UINT32 handle, const OI_BYTE* data, OI_UINT16 length);

typedef struct {
    HXP_CONNECT_CFM connectCfm;
    HXP_DISCONNECT_IND disconnectInd;
    HXP_SEND_CFM sendCfm;
    HXP_DATA_IND dataInd;
} HXP_CALLBACKS;

// Copied into the connection record; the callbacks must outlive the connection.
typedef struct {
    const HXP_CALLBACKS* callbacks;
    OI_UINT16 sid;
    OI_UINT16 firstParam;   // replaced by the peer's value from the connect response
    OI_UINT16 secondParam;  // the same
    OI_BYTE extra[HXP_EXTRA_BYTES];
} HXP_CONNECT_PARAMS;

void HXP_Init(void);
// 0: under way, the result comes through connectCfm.
OI_STATUS HXP_Connect(const BD_ADDR* addr, OI_UINT16 psm, const HXP_CONNECT_PARAMS* params);
// The end comes through disconnectInd.
OI_STATUS HXP_Disconnect(OI_UINT32 handle);
// The payload is copied; sendCfm hands `data` back when the write ends.
OI_STATUS HXP_Send(OI_UINT32 handle, const OI_BYTE* data, OI_UINT16 length);

// ---- Frames, shared with the accessory side ------------------------------------------------

// One frame's fields. Connect request: firstParam, secondParam, extra (8). Connect response:
// status, firstParam, secondParam and extraLength bytes of extra, each present only when
// `fields` says so (a peer may send a short response). Disconnect request and response: a 0
// word. Data: payload.
typedef struct {
    OI_UINT16 type;
    OI_UINT16 sid;
    OI_UINT8 fields;  // connect response only: 0 none, 1 status, 2 and one parameter, 3 both
    OI_UINT16 status;
    OI_UINT16 firstParam;
    OI_UINT16 secondParam;
    OI_UINT8 extraLength;
    OI_BYTE extra[HXP_EXTRA_BYTES];
    const OI_BYTE* payload;
    OI_UINT16 payloadLength;
} HXP_FRAME;

// The frame's bytes into out; their number, or 0 when capacity is short or the type unknown.
OI_UINT16 HXP_BuildFrame(const HXP_FRAME* frame, OI_BYTE* out, OI_UINT16 capacity);
// Reads a frame (payload points into data). 101 for fewer than 4 bytes; types above 4 are
// read as their header only.
OI_STATUS HXP_ParseFrame(const OI_BYTE* data, OI_UINT16 length, HXP_FRAME* frame);

// ---- Inspection and reset (tests, statedump) -----------------------------------------------

// Records in use, channel records in use, frames queued on all channels.
OI_UINT32 HXP_ConnectionCount(void);
OI_UINT32 HXP_ChannelCount(void);
OI_UINT32 HXP_QueuedFrameCount(void);
// The state of the connection of that handle (1 waiting for the channel, 2 request sent,
// 3 open), 0 when there is none.
OI_UINT8 HXP_ConnectionState(OI_UINT32 handle);
void HXP_ResetAll(void);
