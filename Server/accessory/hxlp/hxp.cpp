#include "Server/accessory/hxlp/hxp.h"

#include <cstring>

#include "stack/hci/hci_connection.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/list.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_UINT8 M = OI_MODULE_HXP;

enum : OI_UINT8 {
    STATE_FREE = 0,
    STATE_WAIT_CHANNEL = 1,
    STATE_REQUEST_SENT = 2,
    STATE_OPEN = 3,
};

struct HXPConnection {
    OI_UINT16 sid;
    OI_UINT16 cid;
    BD_ADDR addr;
    const HXP_CALLBACKS* callbacks;  // null: free
    OI_UINT8 state;
    OI_UINT16 mtu;
    OI_UINT16 firstParam;
    OI_UINT16 secondParam;
    OI_BYTE extra[HXP_EXTRA_BYTES];
};

struct HXPChannel {
    OI_UINT16 cid;  // 0: free
    OI_UINT8 ready;
    OI_SLIST* queues[2];
    struct HXPFrame* inFlight;  // the frame with L2CAP; freed with the channel record
};

struct HXPFrame;
typedef void (*FRAME_DONE)(HXPFrame* frame, OI_STATUS status);

struct HXPFrame {
    OI_UINT16 cid;
    OI_UINT16 sid;
    BD_ADDR addr;
    OI_UINT16 type;
    OI_MBUF_STORAGE mbuf;  // header and payload cells
    OI_UINT16 payloadLength;
    const OI_BYTE* callerBuffer;
    OI_UINT8 priority;
    HXPChannel* channel;
    FRAME_DONE done;
};

struct HXPState {
    OI_BOOL initialized;
    HXPConnection connections[HXP_MAX_CONNECTIONS];
    // Bumped at every release of a record, so a connect timer started for one connection never
    // acts on the record once it serves another.
    OI_UINT32 generations[HXP_MAX_CONNECTIONS];
    HXPChannel channels[HXP_MAX_CHANNELS];
};

HXPState g;

// The channel's L2CAP set-up: basic mode, the default MTU. The policy names the accessory
// control service, so security decisions can tell these channels apart.
const OI_L2CAP_CONNECT_PARAMS kChannelParams = {672, 0, 0, 0, 0, 0, 0, 0, nullptr, 0};
const OI_CONNECT_POLICY kPolicy = {{0x74EC2172, 0x0BAD4D01}, 0, 0, 0, {0, 0, 0}, nullptr};

void put16(OI_BYTE* p, OI_UINT16 v) {
    p[0] = static_cast<OI_BYTE>(v);
    p[1] = static_cast<OI_BYTE>(v >> 8);
}
OI_UINT16 get16(const OI_BYTE* p) { return static_cast<OI_UINT16>(p[0] | (p[1] << 8)); }

void l2capConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status);
void l2capDisconnectInd(OI_UINT16 cid, OI_STATUS reason);
void l2capRecv(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);
void kick(HXPChannel* channel);

// ---- Records --------------------------------------------------------------------------

void releaseConnection(HXPConnection* c) {
    const size_t index = static_cast<size_t>(c - g.connections);
    *c = HXPConnection{};
    ++g.generations[index];
}

HXPConnection* allocateConnection() {
    for (HXPConnection& c : g.connections) {
        if (!c.callbacks) return &c;
    }
    return nullptr;
}

HXPConnection* connectionOf(OI_UINT16 cid, OI_UINT16 sid) {
    for (HXPConnection& c : g.connections) {
        if (c.callbacks && c.cid == cid && c.sid == sid) return &c;
    }
    return nullptr;
}
HXPConnection* connectionByHandle(OI_UINT32 handle) {
    // A zero CID is a record still waiting for its channel: no handle names it.
    if (HXP_HandleCid(handle) == 0) return nullptr;
    return connectionOf(HXP_HandleCid(handle), HXP_HandleSid(handle));
}
OI_UINT32 handleOf(const HXPConnection* c) { return HXP_Handle(c->sid, c->cid); }

bool cidInUse(OI_UINT16 cid) {
    for (const HXPConnection& c : g.connections) {
        if (c.callbacks && c.cid == cid) return true;
    }
    return false;
}

HXPChannel* channelOf(OI_UINT16 cid) {
    if (cid == 0) return nullptr;
    for (HXPChannel& ch : g.channels) {
        if (ch.cid == cid) return &ch;
    }
    return nullptr;
}

void freeFrame(HXPFrame* frame) {
    OI_MBUF_Clear(&frame->mbuf.mbuf);
    OI_Free(frame);
}
void freeQueuedFrame(void* item) { freeFrame(static_cast<HXPFrame*>(item)); }

// Queued frames are discarded without completion.
void releaseChannel(HXPChannel* ch) {
    if (ch->inFlight) freeFrame(ch->inFlight);
    for (OI_SLIST*& q : ch->queues) {
        if (q) {
            OI_SList_Clear(q);
            OI_SList_Destroy(q);
        }
        q = nullptr;
    }
    *ch = HXPChannel{};
}

OI_STATUS initChannelQueue(HXPChannel* ch) {
    for (OI_SLIST*& q : ch->queues) {
        q = OI_SList_Create(nullptr, freeQueuedFrame);
        if (!q) return OI_STATUS_OUT_OF_MEMORY;
    }
    return OI_OK;
}

// ---- Idle sweep -----------------------------------------------------------------------

void idleSweep(OI_DISPATCH_ARG*) {
    for (HXPChannel& ch : g.channels) {
        if (ch.cid == 0 || cidInUse(ch.cid)) continue;
        const OI_UINT16 cid = ch.cid;
        releaseChannel(&ch);
        const OI_STATUS s = OI_L2CAP_Disconnect(cid);
        if (!OI_SUCCESS(s)) OI_LOG_ERROR(M, s, "Failed to disconnect L2CAP Channel");
    }
}

void scheduleIdleSweep() {
    const OI_STATUS s = OI_Dispatch_RegisterTimedFunc(idleSweep, nullptr, HXP_IDLE_SWEEP_TICKS, nullptr);
    if (!OI_SUCCESS(s)) OI_LOG_ERROR(M, s, "OI_Dispatch_RegisterTimedFunc failed ");
}

// ---- Sending --------------------------------------------------------------------------

OI_STATUS pushPacketToChannelQueue(HXPChannel* ch, HXPFrame* frame) {
    if (!ch) {
        OI_LOG_ERROR(M, OI_STATUS_INVALID_PARAMETERS, "channel can not be null");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_SLIST* q = ch->queues[frame->priority];
    if (OI_SList_Count(q) > HXP_MAX_QUEUED) {
        OI_LOG_ERROR(M, OI_STATUS_WRITE_IN_PROGRESS, "Queue size exceeded MAX(%d)", HXP_MAX_QUEUED);
        return OI_STATUS_WRITE_IN_PROGRESS;
    }
    const OI_UINT32 before = OI_SList_Count(q);
    OI_SList_AddTail(q, frame, 0);
    if (OI_SList_Count(q) == before) return OI_STATUS_OUT_OF_MEMORY;
    frame->channel = ch;
    return OI_OK;
}

// Builds, queues and kicks one frame; on failure nothing is queued and the frame is gone.
OI_STATUS sendFrame(const HXPConnection* c, OI_UINT16 type, const OI_BYTE* body, OI_UINT16 bodyLength,
                    const OI_BYTE* callerBuffer, FRAME_DONE done) {
    auto* frame = static_cast<HXPFrame*>(OI_Calloc(sizeof(HXPFrame)));
    if (!frame) return OI_STATUS_OUT_OF_MEMORY;
    frame->cid = c->cid;
    frame->sid = c->sid;
    frame->addr = c->addr;
    frame->type = type;
    frame->payloadLength = bodyLength;
    frame->callerBuffer = callerBuffer;
    frame->priority = type == HXP_FRAME_DATA ? 0 : 1;
    frame->done = done;
    OI_BYTE header[HXP_HEADER_BYTES];
    put16(header, type);
    put16(header + 2, c->sid);
    OI_STATUS s = OI_MBUF_Init(&frame->mbuf.mbuf, 2);
    if (OI_SUCCESS(s)) s = OI_MBUF_Append(&frame->mbuf.mbuf, header, sizeof header, MBUF_COPY);
    if (OI_SUCCESS(s) && bodyLength) s = OI_MBUF_Append(&frame->mbuf.mbuf, body, bodyLength, MBUF_COPY);
    if (OI_SUCCESS(s)) {
        frame->mbuf.mbuf.userPtr = frame;
        HXPChannel* ch = channelOf(c->cid);
        s = pushPacketToChannelQueue(ch, frame);
        if (OI_SUCCESS(s)) {
            kick(ch);
            return OI_OK;
        }
        OI_LOG_ERROR(M, s, "pushPacketToChannelQueue failed with result %!");
    }
    freeFrame(frame);
    return s;
}

void frameWritten(OI_UINT16 cid, void* buffer, OI_UINT16 length, OI_STATUS status);

void kick(HXPChannel* ch) {
    while (ch && ch->cid && ch->ready) {
        OI_SLIST* q = OI_SList_Count(ch->queues[0]) ? ch->queues[0] : ch->queues[1];
        auto* frame = static_cast<HXPFrame*>(OI_SList_RemoveHead(q, FALSE));
        if (!frame) return;
        OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(&frame->addr);
        const OI_STATUS s = OI_L2CAP_WriteMBUF(frameWritten, frame->cid, link, &frame->mbuf.mbuf, FALSE);
        if (OI_SUCCESS(s)) {
            ch->ready = 0;
            ch->inFlight = frame;
            return;
        }
        // Rejected by L2CAP: the frame is dropped and the next one tried.
        OI_LOG_ERROR(M, s, "OI_L2CAP_WriteMBUF failed");
        freeFrame(frame);
    }
}

void disconnectWritten(HXPFrame* frame, OI_STATUS status) {
    for (HXPConnection& c : g.connections) {
        if (!c.callbacks || c.cid != frame->cid || c.sid != frame->sid) continue;
        const HXP_DISCONNECT_IND ind = c.callbacks->disconnectInd;
        const OI_UINT32 handle = handleOf(&c);
        releaseConnection(&c);
        if (ind) ind(handle, status);
    }
    if (cidInUse(frame->cid)) scheduleIdleSweep();
    else idleSweep(nullptr);
}

void dataWritten(HXPFrame* frame, OI_STATUS status) {
    HXPConnection* c = connectionOf(frame->cid, frame->sid);
    if (c && c->callbacks->sendCfm) {
        c->callbacks->sendCfm(handleOf(c), frame->callerBuffer, frame->payloadLength, status);
    }
}

void frameWritten(OI_UINT16 cid, void* buffer, OI_UINT16, OI_STATUS status) {
    HXPChannel* ch = channelOf(cid);
    // A frame whose channel record went away was freed with it.
    if (!ch || !ch->inFlight || buffer != &ch->inFlight->mbuf.mbuf) return;
    HXPFrame* frame = ch->inFlight;
    ch->inFlight = nullptr;
    ch->ready = 1;
    if (frame->done) frame->done(frame, status);
    freeFrame(frame);
    kick(channelOf(cid));
}

OI_STATUS sendConnectReqPacket(const HXPConnection* c) {
    OI_BYTE body[4 + HXP_EXTRA_BYTES];
    put16(body, c->firstParam);
    put16(body + 2, c->secondParam);
    std::memcpy(body + 4, c->extra, HXP_EXTRA_BYTES);
    return sendFrame(c, HXP_FRAME_CONNECT_REQ, body, sizeof body, nullptr, nullptr);
}

OI_STATUS sendDisconnectPacket(const HXPConnection* c, OI_UINT16 type) {
    const OI_BYTE body[2] = {0, 0};
    return sendFrame(c, type, body, sizeof body, nullptr, disconnectWritten);
}

// ---- Connect timeout ------------------------------------------------------------------

struct TimeoutArg {
    OI_UINT32 index;
    OI_UINT32 generation;
};

void connectTimeoutCB(OI_DISPATCH_ARG* arg) {
    const TimeoutArg t = Dispatch_GetArg(arg, TimeoutArg);
    if (t.index >= HXP_MAX_CONNECTIONS || g.generations[t.index] != t.generation) return;
    HXPConnection& c = g.connections[t.index];
    OI_DBGPRINT(M, "connectTimeoutCB sid=%x cid=%x state=%x", c.sid, c.cid, c.state);
    if (!c.callbacks || c.state == STATE_OPEN) return;
    // The owner hears of it: a connection left waiting would block its owner's next attempt.
    const HXP_CONNECT_CFM cfm = c.callbacks->connectCfm;
    const BD_ADDR addr = c.addr;
    const OI_UINT32 handle = handleOf(&c);
    releaseConnection(&c);
    if (cfm) cfm(&addr, OI_TIMEOUT, handle, 0, 0, 0, nullptr);
}

// Sends the record's connect request and starts its timer; the record is released on failure.
OI_STATUS requestConnection(HXPConnection* c) {
    c->state = STATE_REQUEST_SENT;
    OI_STATUS s = sendConnectReqPacket(c);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(M, s, "sendConnectReqPacket failed");
        releaseConnection(c);
        return s;
    }
    TimeoutArg t;
    t.index = static_cast<OI_UINT32>(c - g.connections);
    t.generation = g.generations[t.index];
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, t);
    s = OI_Dispatch_RegisterTimedFunc(connectTimeoutCB, &arg, HXP_CONNECT_TIMEOUT_TICKS, nullptr);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(M, s, "OI_Dispatch_RegisterTimedFunc failed for connection sid=%x cid=%x. Freeing connection now.",
                     c->sid, c->cid);
        releaseConnection(c);
    }
    return s;
}

// ---- L2CAP callbacks ------------------------------------------------------------------

void l2capConnectCompleteCb(OI_UINT16 cid, OI_STATUS status) {
    if (status == OI_OK) {
        for (HXPConnection& c : g.connections) {
            // Timed like every other request: an accessory that never answers must not hold
            // the connection waiting for ever.
            if (c.callbacks && c.cid == cid && c.state == STATE_WAIT_CHANNEL) requestConnection(&c);
        }
        scheduleIdleSweep();
        return;
    }
    OI_LOG_ERROR(M, status, "l2capConnectCompleteCb failed");
    for (HXPConnection& c : g.connections) {
        if (!c.callbacks || c.cid != cid || c.state != STATE_WAIT_CHANNEL) continue;
        const HXP_CONNECT_CFM cfm = c.callbacks->connectCfm;
        const BD_ADDR addr = c.addr;
        releaseConnection(&c);
        if (cfm) cfm(&addr, status, 0, 0, 0, 0, nullptr);
    }
}

void l2capConnectCfm(OI_UINT16 cid, OI_UINT16, OI_UINT16, OI_STATUS status) {
    HXPChannel* ch = nullptr;
    for (HXPChannel& candidate : g.channels) {
        if (candidate.cid == 0) {
            ch = &candidate;
            break;
        }
    }
    if (ch) {
        ch->cid = cid;
        ch->ready = 1;
        const OI_STATUS s = initChannelQueue(ch);
        if (!OI_SUCCESS(s)) {
            OI_LOG_ERROR(M, s, "initChannelQueue failed with error %!");
            releaseChannel(ch);
            OI_L2CAP_Disconnect(cid);
        }
    }
    l2capConnectCompleteCb(cid, status);
}

void l2capDisconnectInd(OI_UINT16 cid, OI_STATUS reason) {
    if (HXPChannel* ch = channelOf(cid)) releaseChannel(ch);
    for (HXPConnection& c : g.connections) {
        if (!c.callbacks || c.cid != cid) continue;
        const HXP_DISCONNECT_IND ind = c.callbacks->disconnectInd;
        const OI_UINT32 handle = handleOf(&c);
        releaseConnection(&c);
        if (ind) ind(handle, reason);
    }
}

void connectResponse(HXPConnection* c, const BD_ADDR* addr, const HXP_FRAME& f) {
    const OI_UINT32 handle = handleOf(c);
    const HXP_CONNECT_CFM cfm = c->callbacks->connectCfm;
    if (f.fields >= 1 && f.status != 0) {
        HXPConnection copy = *c;
        releaseConnection(c);
        if (cfm) cfm(addr, f.status, handle, copy.mtu, copy.firstParam, copy.secondParam, copy.extra);
        return;
    }
    if (c->state == STATE_REQUEST_SENT) {
        c->state = STATE_OPEN;
        OI_L2CAP_CHANNEL* channel = nullptr;
        if (OI_SUCCESS(OI_ChanMan_GetChannel(c->cid, &channel))) {
            const OI_L2CAP_CONNECTION_INFO* info = OI_L2CAP_GetChannelLink(channel);
            c->mtu = info && info->outMtu > HXP_HEADER_BYTES ? info->outMtu - HXP_HEADER_BYTES : 0;
        }
        if (f.fields >= 2) c->firstParam = f.firstParam;
        if (f.fields >= 3) c->secondParam = f.secondParam;
        if (f.extraLength) std::memcpy(c->extra, f.extra, f.extraLength);
    } else {
        OI_LOG_ERROR_TEXT(M, "connection sid=%x cid=%x state=%d invalid state\n", c->sid, c->cid, c->state);
    }
    // The callee may release the connection from inside: hand it a copy.
    const HXPConnection copy = *c;
    if (cfm) cfm(addr, OI_OK, handle, copy.mtu, copy.firstParam, copy.secondParam, copy.extra);
}

void l2capRecv(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    HXP_FRAME f;
    HXPConnection* c = nullptr;
    if (OI_SUCCESS(HXP_ParseFrame(data, length, &f))) c = connectionOf(cid, f.sid);
    if (!c) {
        OI_LOG_ERROR_TEXT(M, "Incoming message to invalid cid/sid (%d/%d)", length >= 4 ? get16(data + 2) : 0, cid);
        return;
    }
    BD_ADDR addr = c->addr;
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (OI_SUCCESS(OI_ChanMan_GetChannel(cid, &channel)) && channel->conn) addr = channel->conn->peerAddress;
    switch (f.type) {
        case HXP_FRAME_CONNECT_RSP:
            connectResponse(c, &addr, f);
            break;
        case HXP_FRAME_DISCONNECT_REQ: {
            const OI_STATUS s = sendDisconnectPacket(c, HXP_FRAME_DISCONNECT_RSP);
            if (!OI_SUCCESS(s)) OI_LOG_ERROR(M, s, "sendDisconnectRspPacket failed");
            // The response's frame finds no record when written: the peer's request ended it.
            const HXP_DISCONNECT_IND ind = c->callbacks->disconnectInd;
            const OI_UINT32 handle = handleOf(c);
            releaseConnection(c);
            if (ind) ind(handle, s);
            break;
        }
        case HXP_FRAME_DISCONNECT_RSP:
            break;
        case HXP_FRAME_DATA:
            if (c->callbacks->dataInd) c->callbacks->dataInd(handleOf(c), f.payload, f.payloadLength);
            break;
        default:
            OI_LOG_ERROR_TEXT(M, "Should not be here");
            break;
    }
}

void initIfNeeded() {
    if (!g.initialized) HXP_Init();
}

}  // namespace

void HXP_Init(void) {
    if (g.initialized) {
        OI_DBGPRINT(M, "Already initialized !");
        return;
    }
    for (HXPConnection& c : g.connections) releaseConnection(&c);
    for (HXPChannel& ch : g.channels) releaseChannel(&ch);
    g.initialized = TRUE;
}

OI_STATUS HXP_Connect(const BD_ADDR* addr, OI_UINT16 psm, const HXP_CONNECT_PARAMS* params) {
    initIfNeeded();
    if (!addr || !params || !params->callbacks) return OI_STATUS_INVALID_PARAMETERS;
    OI_UINT16 cid = 0;
    bool opening = false;
    bool up = false;
    for (const HXPConnection& c : g.connections) {
        if (!c.callbacks || std::memcmp(&c.addr, addr, sizeof(BD_ADDR)) != 0) continue;
        if (c.sid == params->sid) return OI_STATUS_ALREADY_CONNECTED;
        cid = c.cid;
        if (c.state == STATE_WAIT_CHANNEL) opening = true;
        if (c.state == STATE_REQUEST_SENT || c.state == STATE_OPEN) up = true;
    }
    HXPConnection* c = allocateConnection();
    if (!c) {
        OI_LOG_ERROR(M, OI_STATUS_NO_RESOURCES, "allocateConnection failed");
        return OI_STATUS_NO_RESOURCES;
    }
    c->sid = params->sid;
    c->cid = cid;
    c->addr = *addr;
    c->callbacks = params->callbacks;
    c->firstParam = params->firstParam;
    c->secondParam = params->secondParam;
    std::memcpy(c->extra, params->extra, HXP_EXTRA_BYTES);
    if (opening) {
        c->state = STATE_WAIT_CHANNEL;
        return OI_OK;
    }
    if (up) return requestConnection(c);
    c->state = STATE_WAIT_CHANNEL;
    const OI_STATUS s =
        OI_L2CAP_Connect(l2capConnectCfm, l2capDisconnectInd, l2capRecv, psm, addr, &kChannelParams, &c->cid, &kPolicy);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(M, s, "OI_L2CAP_Connect failed");
        releaseConnection(c);
    }
    return s;
}

OI_STATUS HXP_Disconnect(OI_UINT32 handle) {
    initIfNeeded();
    HXPConnection* c = connectionByHandle(handle);
    if (!c) {
        OI_LOG_ERROR(M, OI_STATUS_INVALID_HANDLE, "Invalid Handle %x", handle);
        return OI_STATUS_INVALID_HANDLE;
    }
    const OI_STATUS s = sendDisconnectPacket(c, HXP_FRAME_DISCONNECT_REQ);
    if (!OI_SUCCESS(s)) OI_LOG_ERROR(M, s, "sendDisconnectReqPacket failed");
    return s;
}

OI_STATUS HXP_Send(OI_UINT32 handle, const OI_BYTE* data, OI_UINT16 length) {
    initIfNeeded();
    HXPConnection* c = connectionByHandle(handle);
    if (!c) {
        OI_LOG_ERROR(M, OI_STATUS_INVALID_HANDLE, "Invalid handle %x", handle);
        return OI_STATUS_INVALID_HANDLE;
    }
    if (length > c->mtu) {
        OI_LOG_ERROR(M, OI_STATUS_MTU_EXCEEDED, "MTU=%d", c->mtu);
        return OI_STATUS_MTU_EXCEEDED;
    }
    if (length && !data) return OI_STATUS_INVALID_PARAMETERS;
    const OI_STATUS s = sendFrame(c, HXP_FRAME_DATA, data, length, data, dataWritten);
    if (!OI_SUCCESS(s)) OI_LOG_ERROR(M, s, "sendDataPacket failed");
    return s;
}

OI_UINT16 HXP_BuildFrame(const HXP_FRAME* frame, OI_BYTE* out, OI_UINT16 capacity) {
    if (!frame || !out) return 0;
    OI_UINT32 length = HXP_HEADER_BYTES;
    switch (frame->type) {
        case HXP_FRAME_CONNECT_REQ:
            length += 4 + HXP_EXTRA_BYTES;
            break;
        case HXP_FRAME_CONNECT_RSP:
            length += 2u * (frame->fields > 3 ? 3 : frame->fields);
            if (frame->fields >= 3) length += frame->extraLength > HXP_EXTRA_BYTES ? HXP_EXTRA_BYTES : frame->extraLength;
            break;
        case HXP_FRAME_DISCONNECT_REQ:
        case HXP_FRAME_DISCONNECT_RSP:
            length += 2;
            break;
        case HXP_FRAME_DATA:
            if (frame->payloadLength && !frame->payload) return 0;
            length += frame->payloadLength;
            break;
        default:
            return 0;
    }
    if (length > capacity) return 0;
    put16(out, frame->type);
    put16(out + 2, frame->sid);
    OI_BYTE* p = out + HXP_HEADER_BYTES;
    switch (frame->type) {
        case HXP_FRAME_CONNECT_REQ:
            put16(p, frame->firstParam);
            put16(p + 2, frame->secondParam);
            std::memcpy(p + 4, frame->extra, HXP_EXTRA_BYTES);
            break;
        case HXP_FRAME_CONNECT_RSP: {
            const OI_UINT16 words[3] = {frame->status, frame->firstParam, frame->secondParam};
            for (OI_UINT8 i = 0; i < frame->fields && i < 3; ++i) put16(p + 2 * i, words[i]);
            if (frame->fields >= 3) std::memcpy(p + 6, frame->extra, length - 10);
            break;
        }
        case HXP_FRAME_DISCONNECT_REQ:
        case HXP_FRAME_DISCONNECT_RSP:
            put16(p, 0);
            break;
        default:
            if (frame->payloadLength) std::memcpy(p, frame->payload, frame->payloadLength);
            break;
    }
    return static_cast<OI_UINT16>(length);
}

OI_STATUS HXP_ParseFrame(const OI_BYTE* data, OI_UINT16 length, HXP_FRAME* frame) {
    if (!frame) return OI_STATUS_INVALID_PARAMETERS;
    *frame = HXP_FRAME{};
    if (!data || length < HXP_HEADER_BYTES) return OI_STATUS_INVALID_PARAMETERS;
    frame->type = get16(data);
    frame->sid = get16(data + 2);
    const OI_BYTE* p = data + HXP_HEADER_BYTES;
    const OI_UINT16 rest = static_cast<OI_UINT16>(length - HXP_HEADER_BYTES);
    switch (frame->type) {
        case HXP_FRAME_CONNECT_REQ:
        case HXP_FRAME_CONNECT_RSP: {
            // A request has no status word; its parameters start at once.
            const OI_UINT8 skip = frame->type == HXP_FRAME_CONNECT_RSP ? 0 : 1;
            OI_UINT16* words[3] = {&frame->status, &frame->firstParam, &frame->secondParam};
            OI_UINT8 n = 0;
            for (OI_UINT8 i = skip; i < 3 && 2u * (n + 1) <= rest; ++i, ++n) *words[i] = get16(p + 2 * n);
            frame->fields = static_cast<OI_UINT8>(n + skip);
            const OI_UINT16 used = static_cast<OI_UINT16>(2 * n);
            if (frame->fields == 3 && rest > used) {
                frame->extraLength = static_cast<OI_UINT8>(rest - used > HXP_EXTRA_BYTES ? HXP_EXTRA_BYTES : rest - used);
                std::memcpy(frame->extra, p + used, frame->extraLength);
            }
            break;
        }
        case HXP_FRAME_DATA:
            frame->payload = p;
            frame->payloadLength = rest;
            break;
        default:
            break;
    }
    return OI_OK;
}

OI_UINT32 HXP_ConnectionCount(void) {
    OI_UINT32 n = 0;
    for (const HXPConnection& c : g.connections) n += c.callbacks ? 1 : 0;
    return n;
}
OI_UINT32 HXP_ChannelCount(void) {
    OI_UINT32 n = 0;
    for (const HXPChannel& ch : g.channels) n += ch.cid ? 1 : 0;
    return n;
}
OI_UINT32 HXP_QueuedFrameCount(void) {
    OI_UINT32 n = 0;
    for (const HXPChannel& ch : g.channels) {
        for (OI_SLIST* q : ch.queues) n += q ? OI_SList_Count(q) : 0;
    }
    return n;
}
OI_UINT8 HXP_ConnectionState(OI_UINT32 handle) {
    const HXPConnection* c = connectionByHandle(handle);
    return c ? c->state : 0;
}

void HXP_ResetAll(void) {
    // The memory zone may be gone with the stack: forget the queues, do not free them.
    g = HXPState{};
}
