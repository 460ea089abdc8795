// AVDTP signalling: registration, one signalling channel per peer on PSM 25, transaction
// labels, one outstanding command per channel with its timer, fragmentation of outgoing and
// reassembly of incoming messages, and the dispatch of each message to its procedure.

#include <string.h>

#include "stack/hci/hci_trace.h"
#include "stack/l2cap/chanman.h"
#include "stack/profiles/avdtp_internal.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

const OI_AVDTP_CONFIG oi_default_config_AVDTP = {6, 3, 3, 100};

AvdtpModule avdtp;

// Channel security is asked for the audio source service.
const OI_CONNECT_POLICY avdtpPolicy = {{0, 0x110A}, 0, 0, 0, {0, 0, 0}, nullptr};

void OI_AVDTP_RegisterDefaultConfig(void) { OI_ConfigTable_RegisterDefault(OI_MODULE_AVDTP, &oi_default_config_AVDTP); }

namespace {

#define ERR(...) OI_LOG_ERROR_TEXT(OI_MODULE_AVDTP, __VA_ARGS__)
#define ERRS(status, ...) OI_LOG_ERROR(OI_MODULE_AVDTP, (status), __VA_ARGS__)

AvdtpState* st() { return avdtp.st; }

const OI_BYTE kOutOfResources = OI_AVDTP_ERR_OUT_OF_RESOURCES;

const OI_L2CAP_CONNECT_PARAMS* sigParams() {
    return st()->signallingParams.inMtu ? &st()->signallingParams : nullptr;
}

OI_UINT16 signallingInMtu() {
    const OI_UINT16 mtu = st()->signallingParams.inMtu;
    return mtu ? mtu : 672;
}

void freeState(AvdtpState* s) {
    if (!s) return;
    OI_Free(s->endpoints);
    OI_Free(s->streams);
    OI_Free(s->signalling);
    OI_Free(s);
}

AvdtpSignalling* freeRecord() {
    for (OI_UINT8 i = 0; i < st()->numSignalling; ++i)
        if (st()->signalling[i].cid == 0) return &st()->signalling[i];
    return nullptr;
}

void takeRecord(AvdtpSignalling* s, OI_UINT16 cid, const BD_ADDR* addr) {
    *s = AvdtpSignalling{};
    s->cid = cid;
    s->addr = *addr;
    s->outstanding = AVDTP_NONE;
}

void dropReassembly(AvdtpSignalling* s) {
    OI_Free(s->reassembly);
    s->reassembly = nullptr;
    s->reassemblyLength = 0;
    s->reassemblyRoom = 0;
    s->packetsLeft = 0;
}

// ---- Sending ------------------------------------------------------------------------------

void writeCfm(OI_UINT16 cid, void* buffer, OI_UINT16 length, OI_STATUS status);
OI_STATUS startHead(AvdtpSignalling* s);

OI_STATUS writePacket(AvdtpSignalling* s, const OI_BYTE* header, OI_UINT8 headerLength, OI_UINT16 offset,
                      OI_UINT16 n) {
    OI_MBUF* p = &s->packet.mbuf;
    OI_MBUF_Init(p, 2);
    if (headerLength) memcpy(s->packetHeader, header, headerLength);
    OI_STATUS st = headerLength ? OI_MBUF_Append(p, s->packetHeader, headerLength, MBUF_KEEP) : OI_OK;
    if (st == OI_OK && n) st = OI_MBUF_Append(p, s->head->bytes() + offset, n, MBUF_KEEP);
    if (st == OI_OK) st = OI_L2CAP_WriteMBUF(writeCfm, s->cid, nullptr, p, FALSE);
    if (st != OI_OK) ERRS(st, "L2CAP Write failed: %!", st);
    s->sendOffset = static_cast<OI_UINT16>(offset + n);
    return st;
}

// Drops the head message and starts the next one; a message that cannot be sent is dropped
// and the one after it tried.
void advanceQueue(AvdtpSignalling* s) {
    for (;;) {
        AvdtpMessage* done = s->head;
        if (!done) return;
        s->head = done->next;
        if (!s->head) s->tail = nullptr;
        Avdtp_FreeMessage(done);
        s->fragmentsLeft = 0;
        if (!s->head || startHead(s) == OI_OK) return;
    }
}

OI_STATUS startHead(AvdtpSignalling* s) {
    AvdtpMessage* m = s->head;
    const OI_UINT16 mtu = s->outMtu ? s->outMtu : 48;
    OI_STATUS status;
    if (m->length <= mtu) {
        // Whatever fits goes as one packet.
        s->fragmentsLeft = 1;
        status = writePacket(s, nullptr, 0, 0, m->length);
    } else {
        const OI_UINT16 chunk = static_cast<OI_UINT16>(mtu - 1);
        // The first packet carries two header bytes of the message plus a NOSP byte.
        const OI_UINT32 rest = m->length - 2u > static_cast<OI_UINT32>(mtu - 3)
                                   ? m->length - 2u - static_cast<OI_UINT32>(mtu - 3)
                                   : 0;
        const OI_UINT32 count = 1 + (rest + chunk - 1) / chunk;
        if (count > 255) {
            ERR("SendFragment failed");
            return OI_STATUS_INVALID_PARAMETERS;
        }
        s->fragmentsLeft = static_cast<OI_UINT8>(count);
        s->savedHeader = m->bytes()[0];
        const OI_BYTE header[3] = {static_cast<OI_BYTE>((s->savedHeader & 0xF3) | (AVDTP_PKT_START << 2)),
                                   static_cast<OI_BYTE>(count), m->bytes()[1]};
        status = writePacket(s, header, 3, 2, static_cast<OI_UINT16>(mtu - 3));
    }
    if (status != OI_OK) {
        ERRS(status, "SendFragment failed %!", status);
        s->fragmentsLeft = 0;
    }
    return status;
}

void writeCfm(OI_UINT16 cid, void*, OI_UINT16, OI_STATUS) {
    AvdtpSignalling* s = avdtp.registered ? Avdtp_SignallingByCid(cid) : nullptr;
    if (!s) {
        ERR("No signalling channel found for CID %d", cid);
        return;
    }
    if (!s->head) return;
    if (s->fragmentsLeft > 0) --s->fragmentsLeft;
    if (s->fragmentsLeft > 0) {
        const OI_UINT16 chunk = static_cast<OI_UINT16>(s->outMtu - 1);
        const OI_UINT16 remaining = static_cast<OI_UINT16>(s->head->length - s->sendOffset);
        const OI_UINT16 n = remaining < chunk ? remaining : chunk;
        const OI_UINT8 type = s->fragmentsLeft == 1 ? AVDTP_PKT_END : AVDTP_PKT_CONTINUE;
        const OI_BYTE header = static_cast<OI_BYTE>((s->savedHeader & 0xF3) | (type << 2));
        if (writePacket(s, &header, 1, s->sendOffset, n) == OI_OK) return;
        ERR("SendFragment failed");
    }
    advanceQueue(s);
}

OI_STATUS queueMessage(OI_UINT16 cid, AvdtpMessage* m) {
    AvdtpSignalling* s = Avdtp_SignallingByCid(cid);
    if (!s) {
        ERR("Signalling info not found for CID %d", cid);
        Avdtp_FreeMessage(m);
        return OI_STATUS_INVALID_CID;
    }
    m->next = nullptr;
    if (s->head) {
        s->tail->next = m;
        s->tail = m;
        return OI_OK;
    }
    s->head = s->tail = m;
    OI_STATUS status = startHead(s);
    if (status != OI_OK) {
        s->head = s->tail = nullptr;
        Avdtp_FreeMessage(m);
    }
    return status;
}

// ---- Command timer ------------------------------------------------------------------------

struct TimerArg {
    OI_UINT16 cid;
    OI_UINT8 label;
    OI_UINT8 signal;
};

void commandTimeout(OI_DISPATCH_ARG* arg);

OI_STATUS startTimer(AvdtpSignalling* s, OI_UINT8 label, OI_UINT8 signal) {
    if (s->timer) OI_Dispatch_CancelFunc(s->timer);
    s->timer = 0;
    s->snapshot = st()->completed;
    TimerArg t{s->cid, label, signal};
    OI_DISPATCH_ARG a;
    Dispatch_SetArg(a, t);
    OI_STATUS status = OI_Dispatch_RegisterTimedFunc(commandTimeout, &a, st()->timeoutTicks, &s->timer);
    if (status != OI_OK) {
        ERRS(status, "AVDTP command timer not registered with %!", status);
        s->timer = 0;
    }
    return status;
}

void commandTimeout(OI_DISPATCH_ARG* arg) {
    const TimerArg t = Dispatch_GetArg(arg, TimerArg);
    if (!avdtp.registered) return;
    AvdtpSignalling* s = Avdtp_SignallingByCid(t.cid);
    if (!s || s->outstanding != t.label) return;
    s->timer = 0;
    if (st()->started != st()->completed || st()->completed != s->snapshot) {
        // A signalling connection moved meanwhile: the peer may have been busy with it. Without
        // a timer the command would never end, so it times out now.
        if (startTimer(s, t.label, t.signal) == OI_OK) return;
    }
    ERR("Didn't get command response to transaction %d within timeout period", t.label);
    OI_BYTE reject[4] = {static_cast<OI_BYTE>((t.label << 4) | AVDTP_REJECT), t.signal, 0xFF, 0};
    OI_UINT16 n = 3;
    if (t.signal == AVDTP_SET_CONFIGURATION || t.signal == AVDTP_RECONFIGURE || t.signal == AVDTP_START ||
        t.signal == AVDTP_SUSPEND) {
        reject[2] = 0x00;
        reject[3] = 0xFF;
        n = 4;
    }
    Avdtp_Dispatch(t.cid, reject, n);
}

// ---- Channel events -----------------------------------------------------------------------

void earlyDisconnect(OI_UINT16 cid, OI_STATUS reason);
void outgoingCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status);
void acceptedCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status);

void connectInd(OI_UINT16 psm, const BD_ADDR* addr, OI_UINT16 cid) {
    if (!avdtp.registered) {
        OI_L2CAP_Accept(nullptr, nullptr, nullptr, cid, nullptr, FALSE, &avdtpPolicy);
        return;
    }
    ++st()->completed;
    ++st()->started;
    AvdtpSignalling* existing = Avdtp_SignallingByAddr(addr);
    if (existing) {
        Avdtp_MediaConnectInd(existing, cid, addr);
        return;
    }
    AvdtpSignalling* s = freeRecord();
    if (!s) {
        ERR("AVDTP signaling channel allocation failed, rejecting");
        OI_L2CAP_Accept(acceptedCfm, Avdtp_SignallingDisconnectInd, Avdtp_SignallingData, cid, sigParams(), FALSE,
                        &avdtpPolicy);
        return;
    }
    takeRecord(s, cid, addr);
    OI_STATUS status = OI_L2CAP_SetDisconnectIndCallback(cid, earlyDisconnect);
    if (status != OI_OK) ERRS(status, "AVDTP disconnect complete not registered with %!", status);
    (void)psm;
    st()->cb->connectInd(addr);
}

void outgoingCfm(OI_UINT16 cid, OI_UINT16, OI_UINT16 outMtu, OI_STATUS status) {
    if (!avdtp.registered) return;
    ++st()->completed;
    AvdtpSignalling* s = Avdtp_SignallingByCid(cid);
    if (!s) {
        const BD_ADDR none{};
        st()->cb->connectCfm(&none, OI_STATUS_NOT_FOUND);
        return;
    }
    const BD_ADDR addr = s->addr;
    if (status != OI_OK) {
        Avdtp_ReleaseSignalling(s);
        st()->cb->connectCfm(&addr, status);
        return;
    }
    s->outMtu = outMtu;
    st()->cb->connectCfm(&addr, OI_OK);
}

void acceptedCfm(OI_UINT16 cid, OI_UINT16, OI_UINT16 outMtu, OI_STATUS status) {
    if (!avdtp.registered) return;
    ++st()->completed;
    ++st()->started;
    AvdtpSignalling* s = Avdtp_SignallingByCid(cid);
    if (!s) {
        OI_AssertCapture();
        return;
    }
    s->outMtu = outMtu;
    const BD_ADDR addr = s->addr;
    if (status != OI_OK) Avdtp_ReleaseSignalling(s);
    st()->cb->connectCfm(&addr, status);
}

void earlyDisconnect(OI_UINT16 cid, OI_STATUS) {
    if (!avdtp.registered) return;
    AvdtpSignalling* s = Avdtp_SignallingByCid(cid);
    if (!s) {
        ERRS(OI_STATUS_NOT_FOUND, "Signaling disconnect error %!", OI_STATUS_NOT_FOUND);
        return;
    }
    const OI_UINT8 index = Avdtp_SignallingIndex(s);
    for (OI_UINT8 i = 0; i < st()->numStreams; ++i) {
        AvdtpStream* stream = &st()->streams[i];
        if (stream->remoteSeid && stream->signalling == index) Avdtp_ReleaseStream(stream);
    }
    Avdtp_ReleaseSignalling(s);
}

}  // namespace

// ---- Shared with the procedures -----------------------------------------------------------

AvdtpMessage* Avdtp_NewMessage(OI_UINT16 capacity, OI_UINT8 label, OI_UINT8 type, OI_UINT8 signal) {
    if (signal > 63 || label > 15) OI_AssertCapture();
    if (capacity < 2) capacity = 2;
    auto* m = static_cast<AvdtpMessage*>(OI_Malloc(sizeof(AvdtpMessage) + capacity));
    if (!m) return nullptr;
    m->next = nullptr;
    m->capacity = capacity;
    m->length = 2;
    m->bytes()[0] = static_cast<OI_BYTE>(((label & 15) << 4) | (type & 3));
    m->bytes()[1] = static_cast<OI_BYTE>(signal & 63);
    return m;
}

void Avdtp_FreeMessage(AvdtpMessage* m) { OI_Free(m); }

AvdtpSignalling* Avdtp_SignallingByCid(OI_UINT16 cid) {
    if (!avdtp.registered || cid == 0) return nullptr;
    for (OI_UINT8 i = 0; i < st()->numSignalling; ++i)
        if (st()->signalling[i].cid == cid) return &st()->signalling[i];
    return nullptr;
}

AvdtpSignalling* Avdtp_SignallingByAddr(const BD_ADDR* addr) {
    if (!avdtp.registered || !addr) return nullptr;
    for (OI_UINT8 i = 0; i < st()->numSignalling; ++i) {
        AvdtpSignalling* s = &st()->signalling[i];
        if (s->cid && memcmp(s->addr.addr, addr->addr, sizeof(addr->addr)) == 0) return s;
    }
    return nullptr;
}

AvdtpSignalling* Avdtp_SignallingAt(OI_UINT8 index) {
    if (!avdtp.registered || index >= st()->numSignalling || st()->signalling[index].cid == 0) return nullptr;
    return &st()->signalling[index];
}

OI_UINT8 Avdtp_SignallingIndex(const AvdtpSignalling* s) { return static_cast<OI_UINT8>(s - st()->signalling); }

OI_UINT8 Avdtp_NextLabel(const BD_ADDR* addr) {
    AvdtpSignalling* s = Avdtp_SignallingByAddr(addr);
    if (!s) return 0;
    return static_cast<OI_UINT8>(++s->labelCounter % 16);
}

OI_STATUS Avdtp_SendCommand(OI_UINT16 cid, AvdtpMessage* m) {
    AvdtpSignalling* s = Avdtp_SignallingByCid(cid);
    if (s && s->outstanding != AVDTP_NONE) {
        OI_DBGPRINT(OI_MODULE_AVDTP, "cmdPending t:%d", s->outstanding);
        Avdtp_FreeMessage(m);
        ERR("Outstanding command pending on CID: %d", cid);
        return OI_BUSY_FAIL;
    }
    if (!s) return queueMessage(cid, m);
    const OI_UINT8 label = m->bytes()[0] >> 4;
    const OI_UINT8 signal = m->bytes()[1];
    // A command without its response timer would hold the channel's one outstanding slot for
    // as long as a silent peer stays silent, so the timer is armed before the command goes.
    OI_STATUS status = startTimer(s, label, signal);
    if (status != OI_OK) {
        Avdtp_FreeMessage(m);
        return status;
    }
    status = queueMessage(cid, m);
    if (status == OI_OK) {
        s->outstanding = label;
    } else {
        OI_Dispatch_CancelFunc(s->timer);
        s->timer = 0;
    }
    return status;
}

OI_STATUS Avdtp_SendResponse(OI_UINT16 cid, AvdtpMessage* m) { return queueMessage(cid, m); }

OI_STATUS Avdtp_Respond(OI_UINT16 cid, OI_UINT8 label, OI_UINT8 type, OI_UINT8 signal, const OI_BYTE* params,
                        OI_UINT16 n) {
    AvdtpMessage* m = Avdtp_NewMessage(static_cast<OI_UINT16>(2 + n), label, type, signal);
    if (!m) return OI_STATUS_OUT_OF_MEMORY;
    for (OI_UINT16 i = 0; i < n; ++i) Avdtp_Put(m, params[i]);
    return Avdtp_SendResponse(cid, m);
}

OI_STATUS Avdtp_GeneralReject(OI_UINT16 cid, OI_UINT8 label, OI_UINT8 signal) {
    return Avdtp_Respond(cid, label, AVDTP_GENERAL_REJECT, signal & 63, nullptr, 0);
}

void Avdtp_ReleaseSignalling(AvdtpSignalling* s) {
    while (s->head) {
        AvdtpMessage* m = s->head;
        s->head = m->next;
        Avdtp_FreeMessage(m);
    }
    s->tail = nullptr;
    if (s->timer) OI_Dispatch_CancelFunc(s->timer);
    s->timer = 0;
    dropReassembly(s);
    s->fragmentsLeft = 0;
    s->outstanding = AVDTP_NONE;
    s->cid = 0;
}

// ---- Receiving ----------------------------------------------------------------------------

void Avdtp_SignallingData(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    if (!avdtp.registered) return;
    if (!data) {
        OI_AssertCapture();
        return;
    }
    if (length == 0) {
        ERR("Invalid packet length!");
        return;
    }
    const OI_UINT8 packetType = (data[0] >> 2) & 3;
    if (packetType == AVDTP_PKT_SINGLE) {
        Avdtp_Dispatch(cid, data, length);
        return;
    }
    AvdtpSignalling* s = Avdtp_SignallingByCid(cid);
    if (!s) {
        ERR("Packet received on invalid CID");
        return;
    }
    if (packetType == AVDTP_PKT_START) {
        if (length < 3) {
            ERR("Invalid packet length!");
            dropReassembly(s);
            return;
        }
        if (s->reassembly) {
            ERR("Unexpected START fragment! - discarding previous packet");
            dropReassembly(s);
        }
        const OI_UINT8 nosp = data[1];
        if (nosp == 0) {
            ERR("Invalid number of packets (0)!");
            return;
        }
        // The peer's NOSP sizes the buffer; however many it claims, a message is never
        // gathered beyond a few of our own in-MTUs.
        const OI_UINT32 claimed = static_cast<OI_UINT32>(nosp) * (length - 1u);
        const OI_UINT32 cap = AVDTP_MAX_REASSEMBLY_MTUS * signallingInMtu();
        if (claimed > cap) {
            ERR("Invalid number of packets (%d)!", nosp);
            Avdtp_Respond(cid, data[0] >> 4, AVDTP_REJECT, data[2] & 63, &kOutOfResources, 1);
            return;
        }
        s->reassembly = static_cast<OI_BYTE*>(OI_Malloc(claimed));
        if (!s->reassembly) {
            ERR("Could not allocate reassembly buffer!");
            Avdtp_Respond(cid, data[0] >> 4, AVDTP_REJECT, data[2] & 63, &kOutOfResources, 1);
            return;
        }
        s->reassembly[0] = static_cast<OI_BYTE>(data[0] & 0xF3);
        s->reassembly[1] = data[2];
        memcpy(s->reassembly + 2, data + 3, length - 3u);
        s->reassemblyLength = static_cast<OI_UINT16>(length - 1);
        s->reassemblyRoom = static_cast<OI_INT32>(claimed - (length - 1u));
        s->packetsLeft = static_cast<OI_UINT8>(nosp - 1);
        s->reassemblyLabel = data[0] & 0xF0;
        return;
    }
    // CONTINUE or END.
    if (!s->reassembly) {
        ERR("Unexpected packet fragment!");
        return;
    }
    if ((data[0] & 0xF0) != s->reassemblyLabel) {
        ERR("Invalid transaction number in fragment");
        return;
    }
    if (length < 2) {
        ERR("Invalid packet length!");
        dropReassembly(s);
        return;
    }
    const OI_UINT16 n = static_cast<OI_UINT16>(length - 1);
    if (s->reassemblyRoom < n || s->packetsLeft == 0) {
        ERR("Buffer overflow !");
        dropReassembly(s);
        return;
    }
    memcpy(s->reassembly + s->reassemblyLength, data + 1, n);
    s->reassemblyLength = static_cast<OI_UINT16>(s->reassemblyLength + n);
    s->reassemblyRoom -= n;
    --s->packetsLeft;
    if (packetType != AVDTP_PKT_END) return;
    OI_BYTE* message = s->reassembly;
    const OI_UINT16 total = s->reassemblyLength;
    const bool whole = s->packetsLeft == 0;
    s->reassembly = nullptr;
    dropReassembly(s);
    if (!whole) {
        ERR("Incorrect number of packet fragments - dropping packet!");
    } else {
        Avdtp_Dispatch(cid, message, total);
    }
    OI_Free(message);
}

void Avdtp_Dispatch(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    if (!avdtp.registered) return;
    if (length < 2) {
        ERR("Error parsing AVDTP Signal header");
        if (length == 1) Avdtp_GeneralReject(cid, data[0] >> 4, 0);
        return;
    }
    const OI_UINT8 label = data[0] >> 4;
    const OI_UINT8 type = data[0] & 3;
    const OI_UINT8 signal = data[1];
    if (type != AVDTP_CMD) {
        AvdtpSignalling* s = Avdtp_SignallingByCid(cid);
        if (s && s->outstanding == label) {
            s->outstanding = AVDTP_NONE;
            if (s->timer) OI_Dispatch_CancelFunc(s->timer);
            s->timer = 0;
        }
    }
    if (signal >= AVDTP_DISCOVER && signal <= AVDTP_DELAY_REPORT) {
        AvdtpReader r{data, length, 2, FALSE};
        const OI_UINT8 result = Avdtp_HandleSignal(cid, &r, label, type, signal);
        if (result) ERR("Error on receipt (%x) - %d", signal, result);
        return;
    }
    if (signal == 255 && type != AVDTP_CMD) return;
    ERR("Unrecognized command %d!", signal);
    // Only a command is answered: a reply to a response would start a loop between peers.
    if (type == AVDTP_CMD) Avdtp_GeneralReject(cid, label, signal);
}

void Avdtp_SignallingDisconnectInd(OI_UINT16 cid, OI_STATUS reason) {
    if (!avdtp.registered) return;
    AvdtpSignalling* s = Avdtp_SignallingByCid(cid);
    if (s) {
        const OI_UINT8 index = Avdtp_SignallingIndex(s);
        for (OI_UINT8 i = 0; i < st()->numStreams; ++i) {
            AvdtpStream* stream = &st()->streams[i];
            if (!stream->remoteSeid || stream->signalling != index) continue;
            if (stream->mediaCid) {
                if (stream->state == AVDTP_DISCONNECTING) return;  // its media channel is closing
                // The media channel's indication finishes this stream and runs this again.
                Avdtp_SetState(stream, AVDTP_DISCONNECTING);
                if (Avdtp_CloseMedia(stream)) return;
                const OI_AVDTP_STREAM_HANDLE handle = Avdtp_Handle(stream);
                const OI_UINT8 label = stream->label;
                stream->mediaCid = 0;
                HciTrace_SetMediaCid(0);
                Avdtp_ReleaseStream(stream);
                st()->cb->abortCfm(label, handle, 0);
                continue;
            }
            Avdtp_ReleaseStream(stream);
        }
    }
    s = Avdtp_SignallingByCid(cid);
    if (!s) {
        ERRS(OI_STATUS_NOT_FOUND, "Signaling disconnect error %!", OI_STATUS_NOT_FOUND);
        return;
    }
    const BD_ADDR addr = s->addr;
    Avdtp_ReleaseSignalling(s);
    st()->cb->disconnectInd(&addr, reason);
}

// ---- Operations ---------------------------------------------------------------------------

OI_STATUS OI_AVDTP_Register(const OI_AVDTP_CALLBACKS* callbacks, OI_UINT8 autoRespond,
                            const OI_L2CAP_CONNECT_PARAMS* signallingParams, const OI_L2CAP_CONNECT_PARAMS* mediaParams) {
    // A second registration is refused before anything changes: it would register PSM 25
    // again, which L2CAP refuses, and must not free the state of the first one.
    if (avdtp.registered) return OI_STATUS_ALREADY_REGISTERED;
    auto* config = static_cast<const OI_AVDTP_CONFIG*>(OI_ConfigTable_GetConfig(OI_MODULE_AVDTP));
    if (!config) return OI_STATUS_INVALID_PARAMETERS;
    if (!callbacks) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    const void* required[] = {
        (void*)callbacks->connectInd,   (void*)callbacks->connectCfm,    (void*)callbacks->disconnectInd,
        (void*)callbacks->discoverCfm,  (void*)callbacks->getCapsCfm,    (void*)callbacks->setConfigInd,
        (void*)callbacks->setConfigCfm, (void*)callbacks->getConfigCfm,  (void*)callbacks->openCfm,
        (void*)callbacks->openInd,      (void*)callbacks->closeInd,      (void*)callbacks->closeCfm,
        (void*)callbacks->startInd,     (void*)callbacks->startCfm,      (void*)callbacks->abortInd,
        (void*)callbacks->abortCfm,     (void*)callbacks->mediaDataInd,  (void*)callbacks->mediaTrace,
    };
    for (const void* slot : required) {
        if (!slot) {
            OI_AssertCapture();
            return OI_STATUS_INVALID_PARAMETERS;
        }
    }
    if ((signallingParams && signallingParams->inMtu == 0) || (mediaParams && mediaParams->inMtu == 0))
        return OI_STATUS_INVALID_PARAMETERS;
    auto* s = static_cast<AvdtpState*>(OI_Calloc(sizeof(AvdtpState)));
    if (!s) return OI_STATUS_OUT_OF_MEMORY;
    s->numEndpoints = config->maxEndpoints;
    s->numStreams = config->maxStreams;
    s->numSignalling = config->maxSignalling;
    s->timeoutTicks = config->commandTimeout ? config->commandTimeout : 20;
    s->endpoints = static_cast<AvdtpEndpoint*>(OI_Calloc(sizeof(AvdtpEndpoint) * (s->numEndpoints + 1u)));
    s->streams = static_cast<AvdtpStream*>(OI_Calloc(sizeof(AvdtpStream) * (s->numStreams + 1u)));
    s->signalling = static_cast<AvdtpSignalling*>(OI_Calloc(sizeof(AvdtpSignalling) * (s->numSignalling + 1u)));
    if (!s->endpoints || !s->streams || !s->signalling) {
        freeState(s);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    for (OI_UINT8 i = 0; i < s->numEndpoints; ++i) s->endpoints[i].streamHead = AVDTP_NONE;
    for (OI_UINT8 i = 0; i < s->numSignalling; ++i) s->signalling[i].outstanding = AVDTP_NONE;
    s->nextSeid = 1;
    s->cb = callbacks;
    s->autoRespond = autoRespond;
    if (signallingParams) s->signallingParams = *signallingParams;
    if (mediaParams) s->mediaParams = *mediaParams;
    avdtp.st = s;
    avdtp.registered = TRUE;
    for (OI_UINT8 i = 0; i < s->numStreams; ++i) {
        Avdtp_ResetStreamEntry(&s->streams[i]);
        HciTrace_SetMediaCid(0);
    }
    OI_STATUS status = OI_L2CAP_RegisterPsm(OI_AVDTP_PSM, connectInd);
    if (status != OI_OK) {
        avdtp.registered = FALSE;
        avdtp.st = nullptr;
        freeState(s);
    }
    return status;
}

OI_STATUS OI_AVDTP_Deregister(void) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    for (OI_UINT8 i = 0; i < st()->numEndpoints; ++i)
        if (st()->endpoints[i].seid) return OI_STATUS_STILL_REGISTERED;
    OI_STATUS status = OI_L2CAP_Deregister(OI_AVDTP_PSM);
    for (OI_UINT8 i = 0; i < st()->numSignalling; ++i)
        if (st()->signalling[i].cid) Avdtp_ReleaseSignalling(&st()->signalling[i]);
    for (OI_UINT8 i = 0; i < st()->numStreams; ++i)
        if (st()->streams[i].deferred) OI_Dispatch_CancelFunc(st()->streams[i].deferred);
    freeState(avdtp.st);
    avdtp = AvdtpModule{};
    return status;
}

OI_STATUS OI_AVDTP_Connect(const BD_ADDR* addr) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    if (Avdtp_SignallingByAddr(addr)) return OI_STATUS_CONNECTION_EXISTS;
    AvdtpSignalling* s = freeRecord();
    // Without a free record the channel could never be used: refuse before opening it.
    if (!s) return OI_STATUS_NO_RESOURCES;
    OI_UINT16 cid = 0;
    OI_STATUS status = OI_L2CAP_Connect(outgoingCfm, Avdtp_SignallingDisconnectInd, Avdtp_SignallingData,
                                        OI_AVDTP_PSM, addr, sigParams(), &cid, &avdtpPolicy);
    if (status != OI_OK) return status;
    ++st()->started;
    takeRecord(s, cid, addr);
    return OI_OK;
}

OI_STATUS OI_AVDTP_ConnectResponse(const BD_ADDR* addr, OI_BOOL accept) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpSignalling* s = Avdtp_SignallingByAddr(addr);
    if (!s) return OI_STATUS_INVALID_STATE;
    OI_STATUS status = OI_L2CAP_Accept(acceptedCfm, Avdtp_SignallingDisconnectInd, Avdtp_SignallingData, s->cid,
                                       sigParams(), accept, &avdtpPolicy);
    if (status != OI_OK || !accept) Avdtp_ReleaseSignalling(s);
    return status;
}

OI_STATUS OI_AVDTP_Disconnect(const BD_ADDR* addr) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpSignalling* s = Avdtp_SignallingByAddr(addr);
    if (!s) return OI_STATUS_NOT_CONNECTED;
    return OI_L2CAP_Disconnect(s->cid);
}

void OI_AVDTP_ResetAll(void) { avdtp = AvdtpModule{}; }
