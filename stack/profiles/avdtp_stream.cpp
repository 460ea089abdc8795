// AVDTP streams and the signalling procedures in both roles: the initiator's operations and
// the confirmations of the answers they get, the acceptor's indications and responses (or
// AVDTP's own answers when auto-respond is on).

#include <string.h>

#include "stack/hci/hci_trace.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/profiles/avdtp_internal.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

#define ERR(...) OI_LOG_ERROR_TEXT(OI_MODULE_AVDTP, __VA_ARGS__)

AvdtpState* st() { return avdtp.st; }
const OI_AVDTP_CALLBACKS* cb() { return avdtp.st->cb; }

AvdtpEndpoint* endpointOf(const AvdtpStream* s) {
    return s->endpoint < st()->numEndpoints && st()->endpoints[s->endpoint].seid ? &st()->endpoints[s->endpoint]
                                                                                   : nullptr;
}

AvdtpSignalling* signallingOf(const AvdtpStream* s) {
    return s->signalling == AVDTP_NONE ? nullptr : Avdtp_SignallingAt(s->signalling);
}

OI_UINT8 localSeid(const AvdtpStream* s) {
    const AvdtpEndpoint* e = endpointOf(s);
    return e ? e->seid : 0;
}

AvdtpStream* allocStream(OI_UINT8 remoteSeid) {
    for (OI_UINT8 i = 0; i < st()->numStreams; ++i) {
        AvdtpStream* s = &st()->streams[i];
        if (s->remoteSeid) continue;
        Avdtp_ResetStreamEntry(s);
        s->remoteSeid = remoteSeid;
        return s;
    }
    return nullptr;
}

// Streams of a signalling channel by the local endpoint's SEID, the peer's SEID or the label of
// the exchange in progress.
AvdtpStream* byLocalSeid(OI_UINT8 seid, OI_UINT8 sig) {
    for (OI_UINT8 i = 0; i < st()->numStreams; ++i) {
        AvdtpStream* s = &st()->streams[i];
        if (s->remoteSeid && s->signalling == sig && localSeid(s) == seid) return s;
    }
    return nullptr;
}

AvdtpStream* byRemoteSeid(OI_UINT8 seid, OI_UINT8 sig) {
    for (OI_UINT8 i = 0; i < st()->numStreams; ++i) {
        AvdtpStream* s = &st()->streams[i];
        if (s->remoteSeid == seid && s->signalling == sig) return s;
    }
    return nullptr;
}

AvdtpStream* byLabel(OI_UINT8 label, OI_UINT8 sig) {
    for (OI_UINT8 i = 0; i < st()->numStreams; ++i) {
        AvdtpStream* s = &st()->streams[i];
        if (s->remoteSeid && s->signalling == sig && s->label == label) return s;
    }
    return nullptr;
}

void linkStream(AvdtpStream* s) {
    AvdtpEndpoint* e = endpointOf(s);
    if (!e) return;
    e->inUse = static_cast<OI_UINT8>((e->inUse + 1) & 0x3F);
    Avdtp_FreeCaps(e->current, e->currentCount);
    e->current = e->pending;
    e->currentCount = e->pendingCount;
    e->pending = nullptr;
    e->pendingCount = 0;
    s->next = e->streamHead;
    e->streamHead = static_cast<OI_UINT8>(s - st()->streams);
}

bool unlinkStream(AvdtpEndpoint* e, const AvdtpStream* s) {
    const OI_UINT8 index = static_cast<OI_UINT8>(s - st()->streams);
    OI_UINT8* link = &e->streamHead;
    while (*link != AVDTP_NONE && *link < st()->numStreams) {
        if (*link == index) {
            *link = s->next;
            return true;
        }
        link = &st()->streams[*link].next;
    }
    return false;
}

OI_STATUS reject1(OI_UINT16 cid, OI_UINT8 label, OI_UINT8 signal, OI_UINT8 error) {
    return Avdtp_Respond(cid, label, AVDTP_REJECT, signal, &error, 1);
}

// Rejects a received command; the error, for the command's handler to return.
OI_UINT8 refuse(OI_UINT16 cid, OI_UINT8 label, OI_UINT8 signal, OI_UINT8 error) {
    reject1(cid, label, signal, error);
    return error;
}

OI_STATUS reject2(OI_UINT16 cid, OI_UINT8 label, OI_UINT8 signal, OI_UINT8 first, OI_UINT8 error) {
    const OI_BYTE p[2] = {first, error};
    return Avdtp_Respond(cid, label, AVDTP_REJECT, signal, p, 2);
}

OI_STATUS accept(OI_UINT16 cid, OI_UINT8 label, OI_UINT8 signal) {
    return Avdtp_Respond(cid, label, AVDTP_ACCEPT, signal, nullptr, 0);
}

// A command with the peer's SEID of a stream as its only parameter (or the first one).
OI_STATUS sendSeidCommand(AvdtpSignalling* sig, OI_UINT8 signal, OI_UINT8 seid, const OI_BYTE* extra, OI_UINT16 n,
                          OI_UINT8* labelOut) {
    const OI_UINT8 label = Avdtp_NextLabel(&sig->addr);
    AvdtpMessage* m = Avdtp_NewMessage(static_cast<OI_UINT16>(3 + n), label, AVDTP_CMD, signal);
    if (!m) return OI_STATUS_OUT_OF_MEMORY;
    Avdtp_Put(m, static_cast<OI_UINT8>(seid << 2));
    for (OI_UINT16 i = 0; i < n; ++i) Avdtp_Put(m, extra[i]);
    if (labelOut) *labelOut = label;
    return Avdtp_SendCommand(sig->cid, m);
}

struct DeferredAbort {
    OI_AVDTP_STREAM_HANDLE handle;
    OI_UINT8 label;
};

void deferredAbortCfm(OI_DISPATCH_ARG* arg) {
    const DeferredAbort d = Dispatch_GetArg(arg, DeferredAbort);
    if (!avdtp.registered) return;
    if (AvdtpStream* s = Avdtp_Stream(d.handle)) s->deferred = 0;
    cb()->abortCfm(d.label, d.handle, 0);
}

// The media channel of an aborted stream goes; the abort is confirmed when it has gone, or
// at once (deferred) when it cannot be closed.
void disconnectAborted(AvdtpStream* s, OI_UINT8 label, bool deferred) {
    const OI_AVDTP_STREAM_HANDLE handle = Avdtp_Handle(s);
    if (Avdtp_CloseMedia(s)) return;
    s->mediaCid = 0;
    HciTrace_SetMediaCid(0);
    Avdtp_ReleaseStream(s);
    if (!deferred) {
        cb()->abortCfm(label, handle, 0);
        return;
    }
    DeferredAbort d{handle, label};
    OI_DISPATCH_ARG a;
    Dispatch_SetArg(a, d);
    OI_Dispatch_RegisterFunc(deferredAbortCfm, &a, &s->deferred);
}

// The SEIDs of a START or SUSPEND command: the streams, or the first failing SEID and error.
struct SeidList {
    OI_AVDTP_STREAM_HANDLE handles[64];
    OI_UINT8 count;
    OI_UINT8 failedSeid;
    OI_UINT8 error;
};

void readSeidList(AvdtpReader* r, OI_UINT8 sig, OI_UINT8 wantedState, SeidList* out) {
    *out = SeidList{};
    const OI_UINT16 n = r->left();
    if (n >= 63) {
        out->error = OI_AVDTP_ERR_OUT_OF_RESOURCES;
        return;
    }
    if (n == 0) {
        out->error = OI_AVDTP_ERR_BAD_PAYLOAD_FORMAT;
        return;
    }
    for (OI_UINT16 i = 0; i < n; ++i) {
        const OI_UINT8 seid = r->u8() >> 2;
        AvdtpStream* s = byLocalSeid(seid, sig);
        if (!s) {
            out->failedSeid = seid;
            out->error = OI_AVDTP_ERR_BAD_ACP_SEID;
            return;
        }
        if (s->state != wantedState) {
            out->failedSeid = seid;
            out->error = OI_AVDTP_ERR_BAD_STATE;
            return;
        }
        out->handles[out->count++] = Avdtp_Handle(s);
    }
    if (r->overrun) out->error = OI_AVDTP_ERR_BAD_LENGTH;
}

void setStates(const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count, OI_UINT8 state) {
    for (OI_UINT8 i = 0; i < count; ++i) {
        AvdtpStream* s = Avdtp_Stream(handles[i]);
        if (s && s->remoteSeid) Avdtp_SetState(s, state);
    }
}

// ---- Commands received --------------------------------------------------------------------

OI_UINT8 cmdDiscover(OI_UINT16 cid, OI_UINT8 label) {
    AvdtpMessage* m = Avdtp_NewMessage(static_cast<OI_UINT16>(2 + 2 * st()->numEndpoints), label, AVDTP_ACCEPT,
                                       AVDTP_DISCOVER);
    if (!m) return refuse(cid, label, AVDTP_DISCOVER, OI_AVDTP_ERR_OUT_OF_RESOURCES);
    for (OI_UINT8 i = 0; i < st()->numEndpoints; ++i) {
        const AvdtpEndpoint& e = st()->endpoints[i];
        if (!e.seid) continue;
        const OI_UINT8 inUse = (e.inUse & 0x3F) >= e.maxStreams ? 1 : 0;
        Avdtp_Put(m, static_cast<OI_UINT8>((e.seid << 2) | (inUse << 1)));
        Avdtp_Put(m, static_cast<OI_UINT8>((e.mediaType & 0xF0) | ((e.tsep & 1) << 3)));
    }
    Avdtp_SendResponse(cid, m);
    return 0;
}

OI_UINT8 cmdGetCaps(OI_UINT16 cid, AvdtpReader* r, OI_UINT8 label, OI_UINT8 signal) {
    const OI_UINT8 seid = r->u8() >> 2;
    if (r->overrun) return refuse(cid, label, signal, OI_AVDTP_ERR_BAD_LENGTH);
    AvdtpEndpoint* e = Avdtp_EndpointBySeid(seid);
    if (!e) {
        ERR("Get caps received for unknown seid %d", seid);
        return refuse(cid, label, signal, OI_AVDTP_ERR_BAD_ACP_SEID);
    }
    const OI_AVDTP_CAPABILITY* caps = e->registered;
    OI_UINT8 count = e->registeredCount;
    if (e->tsep == 0 && e->maxStreams != 1 && e->current) {
        caps = e->current;
        count = e->currentCount;
    }
    const OI_BOOL all = signal == AVDTP_GET_ALL_CAPABILITIES;
    AvdtpMessage* m =
        Avdtp_NewMessage(static_cast<OI_UINT16>(2 + Avdtp_CapsSize(caps, count, all)), label, AVDTP_ACCEPT, signal);
    if (!m) return refuse(cid, label, signal, OI_AVDTP_ERR_OUT_OF_RESOURCES);
    Avdtp_WriteCaps(caps, count, all, m);
    Avdtp_SendResponse(cid, m);
    return 0;
}

OI_UINT8 cmdSetConfig(OI_UINT16 cid, AvdtpReader* r, OI_UINT8 label) {
    const OI_UINT8 acpSeid = r->u8() >> 2;
    const OI_UINT8 intSeid = r->u8() >> 2;
    OI_UINT8 error = 0;
    OI_AVDTP_CAPABILITY* caps = nullptr;
    OI_UINT8 count = 0;
    if (r->overrun) {
        error = OI_AVDTP_ERR_BAD_LENGTH;
    } else if (intSeid == 0) {
        // A stream is known by the peer's SEID; 0 would leave it looking free.
        error = OI_AVDTP_ERR_BAD_PAYLOAD_FORMAT;
    } else {
        error = Avdtp_ParseCaps(r, &caps, &count);
        if (error == OI_AVDTP_ERR_BAD_LENGTH) error = OI_AVDTP_ERR_BAD_MEDIA_TRANSPORT_FORMAT;
    }
    AvdtpEndpoint* e = error ? nullptr : Avdtp_EndpointBySeid(acpSeid);
    AvdtpSignalling* sig = Avdtp_SignallingByCid(cid);
    AvdtpStream* s = nullptr;
    if (!error && !e) error = OI_AVDTP_ERR_BAD_ACP_SEID;
    if (!error && (e->inUse & 0x3F) >= e->maxStreams) error = OI_AVDTP_ERR_SEP_IN_USE;
    if (!error && (e->pending || !(s = allocStream(intSeid)))) error = OI_AVDTP_ERR_OUT_OF_RESOURCES;
    if (!error && !sig) {
        Avdtp_ResetStreamEntry(s);
        error = OI_AVDTP_ERR_NO_SIGNALLING;
    }
    if (error) {
        Avdtp_FreeCaps(caps, count);
        reject2(cid, label, AVDTP_SET_CONFIGURATION, 0, error);
        return error;
    }
    s->signalling = Avdtp_SignallingIndex(sig);
    s->endpoint = static_cast<OI_UINT8>(e - st()->endpoints);
    s->label = label;
    e->pending = caps;
    e->pendingCount = count;
    const BD_ADDR addr = sig->addr;
    cb()->setConfigInd(label, &addr, acpSeid, intSeid, Avdtp_Handle(s), caps, count);
    return 0;
}

OI_UINT8 cmdGetConfig(OI_UINT16 cid, AvdtpReader* r, OI_UINT8 label) {
    const OI_UINT8 seid = r->u8() >> 2;
    if (r->overrun) return refuse(cid, label, AVDTP_GET_CONFIGURATION, OI_AVDTP_ERR_BAD_LENGTH);
    AvdtpEndpoint* e = Avdtp_EndpointBySeid(seid);
    if (!e) return refuse(cid, label, AVDTP_GET_CONFIGURATION, OI_AVDTP_ERR_BAD_ACP_SEID);
    AvdtpMessage* m = Avdtp_NewMessage(static_cast<OI_UINT16>(2 + Avdtp_CapsSize(e->current, e->currentCount, FALSE)),
                                       label, AVDTP_ACCEPT, AVDTP_GET_CONFIGURATION);
    if (!m) return refuse(cid, label, AVDTP_GET_CONFIGURATION, OI_AVDTP_ERR_OUT_OF_RESOURCES);
    Avdtp_WriteCaps(e->current, e->currentCount, FALSE, m);
    Avdtp_SendResponse(cid, m);
    return 0;
}

OI_UINT8 cmdReconfigure(OI_UINT16 cid, AvdtpReader* r, OI_UINT8 label, OI_UINT8 sig) {
    if (!cb()->reconfigureInd) {
        reject2(cid, label, AVDTP_RECONFIGURE, 0, OI_AVDTP_ERR_NOT_SUPPORTED_COMMAND);
        return OI_AVDTP_ERR_NOT_SUPPORTED_COMMAND;
    }
    const OI_UINT8 seid = r->u8() >> 2;
    OI_AVDTP_CAPABILITY* caps = nullptr;
    OI_UINT8 count = 0;
    OI_UINT8 error = r->overrun ? OI_AVDTP_ERR_BAD_LENGTH : Avdtp_ParseCaps(r, &caps, &count);
    AvdtpStream* s = error ? nullptr : byLocalSeid(seid, sig);
    AvdtpEndpoint* e = s ? endpointOf(s) : nullptr;
    if (!error && !s) error = OI_AVDTP_ERR_SEP_NOT_IN_USE;
    if (!error && s->state != AVDTP_OPENED) error = OI_AVDTP_ERR_BAD_STATE;
    if (!error && (!e || e->pending)) error = OI_AVDTP_ERR_OUT_OF_RESOURCES;
    if (!error && Avdtp_MergeCaps(caps, count, e->current, e->currentCount, &e->pending, &e->pendingCount) != OI_OK)
        error = OI_AVDTP_ERR_OUT_OF_RESOURCES;
    if (error) {
        Avdtp_FreeCaps(caps, count);
        reject2(cid, label, AVDTP_RECONFIGURE, 0, error);
        return error;
    }
    s->label = label;
    cb()->reconfigureInd(label, Avdtp_Handle(s), caps, count);
    Avdtp_FreeCaps(caps, count);
    return 0;
}

OI_UINT8 cmdOpen(OI_UINT16 cid, AvdtpReader* r, OI_UINT8 label, OI_UINT8 sig) {
    const OI_UINT8 seid = r->u8() >> 2;
    if (r->overrun) return refuse(cid, label, AVDTP_OPEN, OI_AVDTP_ERR_BAD_LENGTH);
    AvdtpStream* s = byLocalSeid(seid, sig);
    if (!s || s->state != AVDTP_CONFIGURED) return refuse(cid, label, AVDTP_OPEN, OI_AVDTP_ERR_BAD_STATE);
    Avdtp_SetState(s, AVDTP_OPENING);
    s->label = label;
    cb()->openInd(label, Avdtp_Handle(s));
    if (st()->autoRespond) accept(cid, label, AVDTP_OPEN);
    return 0;
}

OI_UINT8 cmdStartSuspend(OI_UINT16 cid, AvdtpReader* r, OI_UINT8 label, OI_UINT8 sig, OI_UINT8 signal) {
    const bool start = signal == AVDTP_START;
    if (!start && !cb()->suspendInd) {
        reject2(cid, label, signal, 0, OI_AVDTP_ERR_NOT_SUPPORTED_COMMAND);
        return OI_AVDTP_ERR_NOT_SUPPORTED_COMMAND;
    }
    SeidList list;
    readSeidList(r, sig, start ? AVDTP_OPENED : AVDTP_STREAMING, &list);
    if (list.error) {
        reject2(cid, label, signal, static_cast<OI_UINT8>(list.failedSeid << 2), list.error);
        return list.error;
    }
    if (st()->autoRespond && accept(cid, label, signal) == OI_OK)
        setStates(list.handles, list.count, start ? AVDTP_STREAMING : AVDTP_OPENED);
    if (start) {
        cb()->startInd(label, list.handles, list.count);
    } else {
        cb()->suspendInd(label, list.handles, list.count);
    }
    return 0;
}

OI_UINT8 cmdClose(OI_UINT16 cid, AvdtpReader* r, OI_UINT8 label, OI_UINT8 sig) {
    const OI_UINT8 seid = r->u8() >> 2;
    if (r->overrun) return refuse(cid, label, AVDTP_CLOSE, OI_AVDTP_ERR_BAD_LENGTH);
    AvdtpStream* s = byLocalSeid(seid, sig);
    if (!s) return refuse(cid, label, AVDTP_CLOSE, OI_AVDTP_ERR_BAD_ACP_SEID);
    if (s->state != AVDTP_OPENED && s->state != AVDTP_STREAMING)
        return refuse(cid, label, AVDTP_CLOSE, OI_AVDTP_ERR_BAD_STATE);
    const OI_AVDTP_STREAM_HANDLE handle = Avdtp_Handle(s);
    s->label = label;
    if (s->mediaCid) {
        Avdtp_SetState(s, AVDTP_CLOSING);
    } else {
        Avdtp_ReleaseStream(s);
    }
    if (st()->autoRespond) accept(cid, label, AVDTP_CLOSE);
    cb()->closeInd(label, handle);
    return 0;
}

OI_UINT8 cmdAbort(OI_UINT16 cid, AvdtpReader* r, OI_UINT8 label, OI_UINT8 sig) {
    if (st()->autoRespond) accept(cid, label, AVDTP_ABORT);
    const OI_UINT8 seid = r->u8() >> 2;
    if (r->overrun) return OI_AVDTP_ERR_BAD_LENGTH;
    AvdtpStream* s = byLocalSeid(seid, sig);
    if (!s) return OI_AVDTP_ERR_BAD_ACP_SEID;
    Avdtp_SetState(s, AVDTP_ABORTING);
    s->label = label;
    const OI_AVDTP_STREAM_HANDLE handle = Avdtp_Handle(s);
    cb()->abortInd(label, handle);
    s = Avdtp_Stream(handle);
    if (st()->autoRespond && s && s->remoteSeid && s->state == AVDTP_ABORTING) disconnectAborted(s, label, false);
    return 0;
}

OI_UINT8 cmdSecurity(OI_UINT16 cid, AvdtpReader* r, OI_UINT8 label, OI_UINT8 sig) {
    if (!cb()->securityInd)
        return refuse(cid, label, AVDTP_SECURITY_CONTROL, OI_AVDTP_ERR_NOT_SUPPORTED_COMMAND);
    const OI_UINT8 seid = r->u8() >> 2;
    if (r->overrun) return refuse(cid, label, AVDTP_SECURITY_CONTROL, OI_AVDTP_ERR_BAD_LENGTH);
    AvdtpStream* s = byLocalSeid(seid, sig);
    if (!s) return refuse(cid, label, AVDTP_SECURITY_CONTROL, OI_AVDTP_ERR_BAD_ACP_SEID);
    if (s->state == AVDTP_IDLE) return refuse(cid, label, AVDTP_SECURITY_CONTROL, OI_AVDTP_ERR_BAD_STATE);
    const OI_UINT16 n = r->left();
    cb()->securityInd(label, Avdtp_Handle(s), r->take(n), n);
    return 0;
}

OI_UINT8 cmdDelayReport(OI_UINT16 cid, AvdtpReader* r, OI_UINT8 label, OI_UINT8 sig) {
    const OI_UINT8 seid = r->u8() >> 2;
    if (r->overrun) return refuse(cid, label, AVDTP_DELAY_REPORT, OI_AVDTP_ERR_BAD_LENGTH);
    AvdtpStream* s = byLocalSeid(seid, sig);
    if (!s) return refuse(cid, label, AVDTP_DELAY_REPORT, OI_AVDTP_ERR_BAD_ACP_SEID);
    OI_UINT16 delay = 0;
    if (r->left() >= 2) {
        delay = static_cast<OI_UINT16>(r->u8() << 8);
        delay = static_cast<OI_UINT16>(delay | r->u8());
    }
    if (!cb()->delayReportInd) {
        // Every command gets its answer, even one this profile has no use for.
        ERR("avdtp delay reporting callback has not been registered!");
        return refuse(cid, label, AVDTP_DELAY_REPORT, OI_AVDTP_ERR_NOT_SUPPORTED_COMMAND);
    }
    cb()->delayReportInd(Avdtp_Handle(s), label, delay);
    return 0;
}

// ---- Responses received -------------------------------------------------------------------

// The error byte of a reject at the reader (0 becomes 0x18, a missing one 0x11).
OI_UINT8 rejectError(AvdtpReader* r) {
    const OI_UINT8 e = r->u8();
    if (r->overrun) return OI_AVDTP_ERR_BAD_LENGTH;
    return e ? e : OI_AVDTP_ERR_BAD_PAYLOAD_FORMAT;
}

void rspDiscover(AvdtpSignalling* sig, AvdtpReader* r, OI_UINT8 label, OI_UINT8 type) {
    const BD_ADDR addr = sig->addr;
    if (type == AVDTP_REJECT) {
        cb()->discoverCfm(label, &addr, nullptr, 0, rejectError(r));
        return;
    }
    const OI_UINT16 n = r->left() / 2;
    if (n == 0) return;
    const OI_UINT8 count = n > 255 ? 255 : static_cast<OI_UINT8>(n);
    auto* seps = static_cast<OI_AVDTP_SEP_INFO*>(OI_Calloc(sizeof(OI_AVDTP_SEP_INFO) * count));
    if (!seps) {
        ERR("Error - out of memory");
        return;
    }
    for (OI_UINT8 i = 0; i < count; ++i) {
        const OI_UINT8 b0 = r->u8();
        const OI_UINT8 b1 = r->u8();
        seps[i].seid = b0 >> 2;
        seps[i].inUse = (b0 >> 1) & 1;
        seps[i].mediaType = b1 & 0xF0;
        seps[i].tsep = (b1 >> 3) & 1;
    }
    cb()->discoverCfm(label, &addr, seps, count, r->overrun ? OI_AVDTP_ERR_BAD_LENGTH : 0);
    OI_Free(seps);
}

void rspGetCaps(AvdtpSignalling* sig, AvdtpReader* r, OI_UINT8 label, OI_UINT8 type, OI_UINT8 signal) {
    auto slot = signal == AVDTP_GET_CAPABILITIES ? cb()->getCapsCfm : cb()->getAllCapsCfm;
    if (!slot) return;
    const BD_ADDR addr = sig->addr;
    if (type == AVDTP_REJECT) {
        slot(label, &addr, st()->capsSeid, nullptr, 0, rejectError(r));
        return;
    }
    OI_AVDTP_CAPABILITY* caps = nullptr;
    OI_UINT8 count = 0;
    const OI_UINT8 result = Avdtp_ParseCaps(r, &caps, &count);
    slot(label, &addr, st()->capsSeid, caps, count, result);
    Avdtp_FreeCaps(caps, count);
}

void rspSetConfig(AvdtpStream* s, AvdtpReader* r, OI_UINT8 label, OI_UINT8 type) {
    if (!s) {
        cb()->setConfigCfm(label, 0, 0, OI_AVDTP_ERR_BAD_HEADER_FORMAT);
        return;
    }
    const OI_AVDTP_STREAM_HANDLE handle = Avdtp_Handle(s);
    if (type == AVDTP_ACCEPT) {
        Avdtp_SetState(s, AVDTP_CONFIGURED);
        linkStream(s);
        cb()->setConfigCfm(label, handle, 0, 0);
        return;
    }
    const OI_UINT8 category = r->u8();
    const OI_UINT8 error = rejectError(r);
    // A refused (or timed-out) configuration leaves nothing behind: the entry is free for the
    // next attempt.
    Avdtp_ReleaseStream(s);
    cb()->setConfigCfm(label, handle, category, error);
}

void rspReconfigure(AvdtpStream* s, AvdtpReader* r, OI_UINT8 label, OI_UINT8 type) {
    AvdtpEndpoint* e = s ? endpointOf(s) : nullptr;
    const OI_AVDTP_STREAM_HANDLE handle = s ? Avdtp_Handle(s) : 0;
    if (type == AVDTP_ACCEPT) {
        if (e && e->pending) {
            Avdtp_FreeCaps(e->current, e->currentCount);
            e->current = e->pending;
            e->currentCount = e->pendingCount;
            e->pending = nullptr;
            e->pendingCount = 0;
        }
        if (cb()->reconfigureCfm) cb()->reconfigureCfm(label, handle, 0, s ? 0 : OI_AVDTP_ERR_BAD_HEADER_FORMAT);
        return;
    }
    if (e) Avdtp_FreePending(e);
    const OI_UINT8 category = r->u8();
    const OI_UINT8 error = rejectError(r);
    if (cb()->reconfigureCfm) cb()->reconfigureCfm(label, handle, category, error);
}

void rspOpen(AvdtpStream* s, AvdtpSignalling* sig, AvdtpReader* r, OI_UINT8 label, OI_UINT8 type) {
    if (!s) {
        cb()->openCfm(label, 0, 0, OI_AVDTP_ERR_BAD_HEADER_FORMAT);
        return;
    }
    const OI_AVDTP_STREAM_HANDLE handle = Avdtp_Handle(s);
    if (type == AVDTP_REJECT) {
        cb()->openCfm(label, handle, 0, rejectError(r));
        return;
    }
    s->label = label;
    if (Avdtp_MediaConnect(s, sig) != OI_OK) cb()->openCfm(label, handle, 0, OI_AVDTP_ERR_OUT_OF_RESOURCES);
}

void rspStartSuspend(AvdtpSignalling* sig, AvdtpReader* r, OI_UINT8 label, OI_UINT8 type, OI_UINT8 signal) {
    const bool start = signal == AVDTP_START;
    auto slot = start ? cb()->startCfm : cb()->suspendCfm;
    if (!slot) return;
    const OI_UINT8 index = Avdtp_SignallingIndex(sig);
    OI_AVDTP_STREAM_HANDLE handles[16];
    OI_UINT8 count = 0;
    for (OI_UINT8 i = 0; i < st()->numStreams && count < 16; ++i) {
        AvdtpStream* s = &st()->streams[i];
        if (s->remoteSeid && s->signalling == index && s->label == label) {
            handles[count++] = Avdtp_Handle(s);
            s->label = AVDTP_NONE;
        }
    }
    if (type == AVDTP_ACCEPT) {
        setStates(handles, count, start ? AVDTP_STREAMING : AVDTP_OPENED);
        slot(label, handles, count, 0, count ? 0 : OI_AVDTP_ERR_BAD_HEADER_FORMAT);
        return;
    }
    const OI_UINT8 seid = r->u8() >> 2;
    const OI_UINT8 error = rejectError(r);
    AvdtpStream* failed = byRemoteSeid(seid, index);
    slot(label, handles, count, failed ? Avdtp_Handle(failed) : 0, error);
}

void rspClose(AvdtpStream* s, AvdtpReader* r, OI_UINT8 label, OI_UINT8 type) {
    if (!s) {
        cb()->closeCfm(label, 0, OI_AVDTP_ERR_BAD_HEADER_FORMAT);
        return;
    }
    const OI_AVDTP_STREAM_HANDLE handle = Avdtp_Handle(s);
    if (type == AVDTP_REJECT) {
        cb()->closeCfm(label, handle, rejectError(r));
        return;
    }
    Avdtp_SetState(s, AVDTP_CLOSING);
    s->label = label;
    if (Avdtp_CloseMedia(s)) return;
    s->mediaCid = 0;
    HciTrace_SetMediaCid(0);
    Avdtp_ReleaseStream(s);
    cb()->closeCfm(label, handle, OI_AVDTP_ERR_BAD_STATE);
}

void rspAbort(AvdtpStream* s, AvdtpReader* r, OI_UINT8 label, OI_UINT8 type) {
    if (type == AVDTP_REJECT) {
        const OI_UINT8 error = r->u8();
        // 0xFF is the local time-out; a peer may not refuse an abort, so either way it is done.
        if (error != OI_AVDTP_ERR_TIMEOUT) ERR("Remote Abort Reject RXed (illegal) - %d", error);
    }
    if (!s) {
        ERR("Abort Accept RXed for unknown endpoint. transaction: %d", label);
        cb()->abortCfm(label, 0, 0);
        return;
    }
    Avdtp_SetState(s, AVDTP_ABORTING);
    s->label = label;
    disconnectAborted(s, label, false);
}

void rspSecurity(AvdtpStream* s, AvdtpReader* r, OI_UINT8 label, OI_UINT8 type) {
    if (!cb()->securityCfm) return;
    const OI_AVDTP_STREAM_HANDLE handle = s ? Avdtp_Handle(s) : 0;
    if (type == AVDTP_REJECT) {
        cb()->securityCfm(label, handle, nullptr, 0, rejectError(r));
        return;
    }
    const OI_UINT16 n = r->left();
    cb()->securityCfm(label, handle, r->take(n), n, s ? 0 : 1);
}

void rspGetConfig(AvdtpStream* s, AvdtpReader* r, OI_UINT8 label, OI_UINT8 type) {
    const OI_AVDTP_STREAM_HANDLE handle = s ? Avdtp_Handle(s) : 0;
    if (type == AVDTP_REJECT) {
        cb()->getConfigCfm(label, handle, nullptr, 0, rejectError(r));
        return;
    }
    if (!s) {
        cb()->getConfigCfm(label, 0, nullptr, 0, OI_AVDTP_ERR_BAD_ACP_SEID);
        return;
    }
    OI_AVDTP_CAPABILITY* caps = nullptr;
    OI_UINT8 count = 0;
    const OI_UINT8 result = Avdtp_ParseCaps(r, &caps, &count);
    cb()->getConfigCfm(label, handle, caps, count, result);
    Avdtp_FreeCaps(caps, count);
}

}  // namespace

// ---- Streams ------------------------------------------------------------------------------

AvdtpStream* Avdtp_Stream(OI_AVDTP_STREAM_HANDLE handle) {
    if (!avdtp.registered || handle == 0 || handle > st()->numStreams) return nullptr;
    return &st()->streams[handle - 1];
}

OI_AVDTP_STREAM_HANDLE Avdtp_Handle(const AvdtpStream* s) {
    return static_cast<OI_AVDTP_STREAM_HANDLE>(s - st()->streams + 1);
}

void Avdtp_ResetStreamEntry(AvdtpStream* s) {
    s->deferred = 0;
    s->mediaCid = 0;
    s->remoteSeid = 0;
    s->label = AVDTP_NONE;
    s->state = AVDTP_IDLE;
    s->signalling = AVDTP_NONE;
    s->endpoint = AVDTP_NONE;
    s->next = AVDTP_NONE;
    s->mediaInFlight = FALSE;
}

void Avdtp_SetState(AvdtpStream* s, OI_UINT8 state) {
    if (s->mediaCid && state == AVDTP_STREAMING && s->state != AVDTP_STREAMING)
        OI_L2CAP_SetChannelPriority(s->mediaCid, 12, 70);
    if (s->mediaCid && state != AVDTP_STREAMING && s->state == AVDTP_STREAMING)
        OI_L2CAP_SetChannelPriority(s->mediaCid, 9, static_cast<OI_UINT32>(-1));
    s->state = state;
}

AvdtpStream* Avdtp_StreamByMediaCid(OI_UINT16 cid) {
    if (!avdtp.registered || cid == 0) return nullptr;
    for (OI_UINT8 i = 0; i < st()->numStreams; ++i)
        if (st()->streams[i].mediaCid == cid) return &st()->streams[i];
    return nullptr;
}

void Avdtp_ReleaseStream(AvdtpStream* s) {
    if (s->deferred) {
        const OI_CALLBACK_HANDLE h = s->deferred;
        s->deferred = 0;
        OI_Dispatch_CallFunc(h);
    }
    Avdtp_SetState(s, AVDTP_IDLE);
    s->remoteSeid = 0;
    if (s->mediaCid) {
        OI_L2CAP_Disconnect(s->mediaCid);
        s->mediaCid = 0;
        HciTrace_SetMediaCid(0);
    }
    if (AvdtpEndpoint* e = endpointOf(s)) {
        if (unlinkStream(e, s)) {
            if (e->inUse & 0x3F) e->inUse = static_cast<OI_UINT8>(e->inUse - 1);
        } else {
            // Configured but never accepted: the proposal was this stream's.
            Avdtp_FreePending(e);
        }
        if ((e->inUse & 0x3F) == 0) {
            Avdtp_FreeEndpointConfigs(e);
            e->streamHead = AVDTP_NONE;
        }
    }
    s->signalling = AVDTP_NONE;
    s->endpoint = AVDTP_NONE;
    s->next = AVDTP_NONE;
    s->label = AVDTP_NONE;
    s->mediaInFlight = FALSE;
}

OI_UINT8 Avdtp_HandleSignal(OI_UINT16 cid, AvdtpReader* r, OI_UINT8 label, OI_UINT8 type, OI_UINT8 signal) {
    AvdtpSignalling* sig = Avdtp_SignallingByCid(cid);
    const OI_UINT8 index = sig ? Avdtp_SignallingIndex(sig) : AVDTP_NONE;
    if (type == AVDTP_GENERAL_REJECT) {
        if (signal == AVDTP_DELAY_REPORT) ERR("Bad message type for delay reporting");
        return 0;
    }
    if (type == AVDTP_CMD) {
        switch (signal) {
            case AVDTP_DISCOVER:
                return cmdDiscover(cid, label);
            case AVDTP_GET_CAPABILITIES:
            case AVDTP_GET_ALL_CAPABILITIES:
                return cmdGetCaps(cid, r, label, signal);
            case AVDTP_SET_CONFIGURATION:
                return cmdSetConfig(cid, r, label);
            case AVDTP_GET_CONFIGURATION:
                return cmdGetConfig(cid, r, label);
            case AVDTP_RECONFIGURE:
                return cmdReconfigure(cid, r, label, index);
            case AVDTP_OPEN:
                return cmdOpen(cid, r, label, index);
            case AVDTP_START:
            case AVDTP_SUSPEND:
                return cmdStartSuspend(cid, r, label, index, signal);
            case AVDTP_CLOSE:
                return cmdClose(cid, r, label, index);
            case AVDTP_ABORT:
                return cmdAbort(cid, r, label, index);
            case AVDTP_SECURITY_CONTROL:
                return cmdSecurity(cid, r, label, index);
            case AVDTP_DELAY_REPORT:
                return cmdDelayReport(cid, r, label, index);
        }
        return 0;
    }
    // Responses: only on a signalling channel of ours.
    if (!sig) return OI_AVDTP_ERR_BAD_HEADER_FORMAT;
    AvdtpStream* s = nullptr;
    if (signal != AVDTP_DISCOVER && signal != AVDTP_GET_CAPABILITIES && signal != AVDTP_GET_ALL_CAPABILITIES &&
        signal != AVDTP_START && signal != AVDTP_SUSPEND && signal != AVDTP_DELAY_REPORT) {
        s = byLabel(label, index);
        if (s) s->label = AVDTP_NONE;
    }
    switch (signal) {
        case AVDTP_DISCOVER:
            rspDiscover(sig, r, label, type);
            break;
        case AVDTP_GET_CAPABILITIES:
        case AVDTP_GET_ALL_CAPABILITIES:
            rspGetCaps(sig, r, label, type, signal);
            break;
        case AVDTP_SET_CONFIGURATION:
            rspSetConfig(s, r, label, type);
            break;
        case AVDTP_GET_CONFIGURATION:
            rspGetConfig(s, r, label, type);
            break;
        case AVDTP_RECONFIGURE:
            rspReconfigure(s, r, label, type);
            break;
        case AVDTP_OPEN:
            rspOpen(s, sig, r, label, type);
            break;
        case AVDTP_START:
        case AVDTP_SUSPEND:
            rspStartSuspend(sig, r, label, type, signal);
            break;
        case AVDTP_CLOSE:
            rspClose(s, r, label, type);
            break;
        case AVDTP_ABORT:
            rspAbort(s, r, label, type);
            break;
        case AVDTP_SECURITY_CONTROL:
            rspSecurity(s, r, label, type);
            break;
        case AVDTP_DELAY_REPORT:
            if (type == AVDTP_REJECT) {
                ERR("Source rejected the delay report indication");
                return OI_AVDTP_ERR_NOT_SUPPORTED_COMMAND;
            }
            break;
    }
    return 0;
}

// ---- Initiator operations -----------------------------------------------------------------

namespace {

OI_STATUS simpleCommand(const BD_ADDR* addr, OI_UINT8 signal, bool withSeid, OI_UINT8 seid, OI_UINT8* label) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpSignalling* sig = Avdtp_SignallingByAddr(addr);
    if (!sig) return OI_STATUS_NOT_FOUND;
    if (withSeid) return sendSeidCommand(sig, signal, seid, nullptr, 0, label);
    const OI_UINT8 l = Avdtp_NextLabel(addr);
    AvdtpMessage* m = Avdtp_NewMessage(2, l, AVDTP_CMD, signal);
    if (!m) return OI_STATUS_OUT_OF_MEMORY;
    if (label) *label = l;
    return Avdtp_SendCommand(sig->cid, m);
}

// The streams of a START or SUSPEND: one signalling channel, all in the wanted state.
OI_STATUS checkList(const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count, OI_UINT8 state, AvdtpSignalling** sig) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    if (!handles || count == 0) return OI_STATUS_INVALID_PARAMETERS;
    AvdtpStream* first = Avdtp_Stream(handles[0]);
    *sig = first ? signallingOf(first) : nullptr;
    if (!*sig) return OI_STATUS_NOT_FOUND;
    for (OI_UINT8 i = 0; i < count; ++i) {
        AvdtpStream* s = Avdtp_Stream(handles[i]);
        if (!s || !s->remoteSeid) return OI_STATUS_NOT_FOUND;
        if (s->state != state) return OI_STATUS_INVALID_STATE;
        if (s->signalling != first->signalling) return OI_STATUS_INVALID_PARAMETERS;
    }
    return OI_OK;
}

OI_STATUS sendList(AvdtpSignalling* sig, const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count, OI_UINT8 signal,
                   OI_UINT8* labelOut) {
    const OI_UINT8 label = Avdtp_NextLabel(&sig->addr);
    AvdtpMessage* m = Avdtp_NewMessage(static_cast<OI_UINT16>(2 + count), label, AVDTP_CMD, signal);
    if (!m) return OI_STATUS_OUT_OF_MEMORY;
    for (OI_UINT8 i = 0; i < count; ++i) Avdtp_Put(m, static_cast<OI_UINT8>(Avdtp_Stream(handles[i])->remoteSeid << 2));
    OI_STATUS status = Avdtp_SendCommand(sig->cid, m);
    if (status == OI_OK) {
        for (OI_UINT8 i = 0; i < count; ++i) Avdtp_Stream(handles[i])->label = label;
        if (labelOut) *labelOut = label;
    }
    return status;
}

// A stream of a handle that has a signalling channel.
AvdtpStream* streamWithSignalling(OI_AVDTP_STREAM_HANDLE handle, AvdtpSignalling** sig) {
    AvdtpStream* s = Avdtp_Stream(handle);
    *sig = s && s->remoteSeid ? signallingOf(s) : nullptr;
    return *sig ? s : nullptr;
}

OI_STATUS streamCommand(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 signal, OI_UINT8* labelOut) {
    AvdtpSignalling* sig = nullptr;
    AvdtpStream* s = streamWithSignalling(handle, &sig);
    if (!s) return OI_STATUS_NOT_FOUND;
    OI_UINT8 label = 0;
    OI_STATUS status = sendSeidCommand(sig, signal, s->remoteSeid, nullptr, 0, &label);
    if (status == OI_OK) {
        s->label = label;
        if (labelOut) *labelOut = label;
    }
    return status;
}

}  // namespace

OI_STATUS OI_AVDTP_Discover(const BD_ADDR* addr, OI_UINT8* label) {
    return simpleCommand(addr, AVDTP_DISCOVER, false, 0, label);
}

OI_STATUS OI_AVDTP_GetCapabilities(const BD_ADDR* addr, OI_UINT8 remoteSeid, OI_UINT8* label) {
    OI_STATUS status = simpleCommand(addr, AVDTP_GET_CAPABILITIES, true, remoteSeid, label);
    if (status == OI_OK) st()->capsSeid = remoteSeid;
    return status;
}

OI_STATUS OI_AVDTP_GetAllCapabilities(const BD_ADDR* addr, OI_UINT8 remoteSeid, OI_UINT8* label) {
    OI_STATUS status = simpleCommand(addr, AVDTP_GET_ALL_CAPABILITIES, true, remoteSeid, label);
    if (status == OI_OK) st()->capsSeid = remoteSeid;
    return status;
}

OI_STATUS OI_AVDTP_SetConfiguration(const BD_ADDR* addr, OI_UINT8 remoteSeid, OI_UINT8 localSeid,
                                    const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count, OI_UINT8* label,
                                    OI_AVDTP_STREAM_HANDLE* handle) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpSignalling* sig = Avdtp_SignallingByAddr(addr);
    if (!sig) return OI_STATUS_NOT_FOUND;
    AvdtpEndpoint* e = Avdtp_EndpointBySeid(localSeid);
    if (!e || remoteSeid == 0 || remoteSeid > 62) return OI_STATUS_NOT_FOUND;
    if (e->pending) return OI_BUSY_FAIL;
    AvdtpStream* s = allocStream(remoteSeid);
    if (!s) return OI_AVDTP_OUT_OF_RESOURCES;
    s->signalling = Avdtp_SignallingIndex(sig);
    s->endpoint = static_cast<OI_UINT8>(e - st()->endpoints);
    if (handle) *handle = Avdtp_Handle(s);
    const OI_UINT8 l = Avdtp_NextLabel(addr);
    OI_STATUS status = Avdtp_CopyCaps(caps, count, &e->pending);
    AvdtpMessage* m = nullptr;
    if (status == OI_OK) {
        e->pendingCount = e->pending ? count : 0;
        m = Avdtp_NewMessage(static_cast<OI_UINT16>(4 + Avdtp_CapsSize(caps, count, TRUE)), l, AVDTP_CMD,
                             AVDTP_SET_CONFIGURATION);
        if (!m) status = OI_STATUS_OUT_OF_MEMORY;
    }
    if (m) {
        Avdtp_Put(m, static_cast<OI_UINT8>(remoteSeid << 2));
        Avdtp_Put(m, static_cast<OI_UINT8>(localSeid << 2));
        Avdtp_WriteCaps(caps, count, TRUE, m);
        status = Avdtp_SendCommand(sig->cid, m);
    }
    if (status != OI_OK) {
        Avdtp_FreePending(e);
        Avdtp_ResetStreamEntry(s);
        HciTrace_SetMediaCid(0);
        return status;
    }
    s->label = l;
    if (label) *label = l;
    return OI_OK;
}

OI_STATUS OI_AVDTP_Reconfigure(OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count,
                               OI_UINT8* labelOut) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpSignalling* sig = nullptr;
    AvdtpStream* s = streamWithSignalling(handle, &sig);
    AvdtpEndpoint* e = s ? endpointOf(s) : nullptr;
    if (!s || !e) return OI_STATUS_NOT_FOUND;
    if (s->state != AVDTP_OPENED) return OI_STATUS_INVALID_STATE;
    if (e->pending) return OI_BUSY_FAIL;
    if (Avdtp_MergeCaps(caps, count, e->current, e->currentCount, &e->pending, &e->pendingCount) != OI_OK)
        return OI_STATUS_OUT_OF_MEMORY;
    const OI_UINT8 label = Avdtp_NextLabel(&sig->addr);
    AvdtpMessage* m = Avdtp_NewMessage(static_cast<OI_UINT16>(3 + Avdtp_CapsSize(caps, count, FALSE)), label,
                                       AVDTP_CMD, AVDTP_RECONFIGURE);
    OI_STATUS status = OI_STATUS_OUT_OF_MEMORY;
    if (m) {
        Avdtp_Put(m, static_cast<OI_UINT8>(s->remoteSeid << 2));
        Avdtp_WriteCaps(caps, count, FALSE, m);
        status = Avdtp_SendCommand(sig->cid, m);
    }
    if (status != OI_OK) {
        Avdtp_FreePending(e);
        return status;
    }
    s->label = label;
    if (labelOut) *labelOut = label;
    return OI_OK;
}

OI_STATUS OI_AVDTP_Open(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8* label) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    return streamCommand(handle, AVDTP_OPEN, label);
}

OI_STATUS OI_AVDTP_Start(const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count, OI_UINT8* label) {
    AvdtpSignalling* sig = nullptr;
    OI_STATUS status = checkList(handles, count, AVDTP_OPENED, &sig);
    if (status != OI_OK) return status;
    return sendList(sig, handles, count, AVDTP_START, label);
}

OI_STATUS OI_AVDTP_Suspend(const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count, OI_UINT8* label) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    if (!st()->cb->suspendCfm) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    AvdtpSignalling* sig = nullptr;
    OI_STATUS status = checkList(handles, count, AVDTP_STREAMING, &sig);
    if (status != OI_OK) return status;
    for (OI_UINT8 i = 0; i < count; ++i) {
        AvdtpStream* s = Avdtp_Stream(handles[i]);
        if (s->mediaCid) OI_L2CAP_FlushTxQueue(s->mediaCid);
    }
    return sendList(sig, handles, count, AVDTP_SUSPEND, label);
}

OI_STATUS OI_AVDTP_Close(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8* label) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpStream* s = Avdtp_Stream(handle);
    if (!s || !s->remoteSeid) return OI_STATUS_NOT_FOUND;
    if ((s->state != AVDTP_OPENED && s->state != AVDTP_STREAMING) || !signallingOf(s)) return OI_STATUS_INVALID_STATE;
    return streamCommand(handle, AVDTP_CLOSE, label);
}

OI_STATUS OI_AVDTP_Abort(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8* label) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    return streamCommand(handle, AVDTP_ABORT, label);
}

OI_STATUS OI_AVDTP_DelayReport(OI_AVDTP_STREAM_HANDLE handle, OI_UINT16 delay, OI_UINT8* label) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpSignalling* sig = nullptr;
    AvdtpStream* s = streamWithSignalling(handle, &sig);
    if (!s) return OI_STATUS_NOT_FOUND;
    const OI_BYTE value[2] = {static_cast<OI_BYTE>(delay >> 8), static_cast<OI_BYTE>(delay)};
    return sendSeidCommand(sig, AVDTP_DELAY_REPORT, s->remoteSeid, value, 2, label);
}

// ---- Acceptor responses -------------------------------------------------------------------

OI_STATUS OI_AVDTP_SetConfigurationResponse(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 label, OI_UINT8 category,
                                            OI_UINT8 error) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpSignalling* sig = nullptr;
    AvdtpStream* s = streamWithSignalling(handle, &sig);
    AvdtpEndpoint* e = s ? endpointOf(s) : nullptr;
    if (!s || !e) return OI_STATUS_NOT_FOUND;
    const OI_UINT16 cid = sig->cid;
    if (error) {
        Avdtp_FreePending(e);
        Avdtp_ReleaseStream(s);
        HciTrace_SetMediaCid(0);
        return reject2(cid, label, AVDTP_SET_CONFIGURATION, category, error);
    }
    OI_STATUS status = accept(cid, label, AVDTP_SET_CONFIGURATION);
    if (status != OI_OK) return status;
    Avdtp_SetState(s, AVDTP_CONFIGURED);
    s->label = AVDTP_NONE;
    linkStream(s);
    return OI_OK;
}

namespace {

OI_STATUS simpleResponse(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 label, OI_UINT8 signal, OI_UINT8 error) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpSignalling* sig = nullptr;
    if (!streamWithSignalling(handle, &sig)) return OI_STATUS_NOT_FOUND;
    return error ? reject1(sig->cid, label, signal, error) : accept(sig->cid, label, signal);
}

OI_STATUS listResponse(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count,
                       OI_AVDTP_STREAM_HANDLE failed, OI_UINT8 error, OI_UINT8 signal) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    if (!handles || count == 0) return OI_STATUS_INVALID_PARAMETERS;
    AvdtpSignalling* sig = nullptr;
    if (!streamWithSignalling(handles[0], &sig)) return OI_STATUS_NOT_FOUND;
    const bool start = signal == AVDTP_START;
    if (error) {
        AvdtpStream* f = Avdtp_Stream(failed);
        const OI_UINT8 seid = f && f->remoteSeid ? localSeid(f) : 0;
        return reject2(sig->cid, label, signal, static_cast<OI_UINT8>(seid << 2), error);
    }
    for (OI_UINT8 i = 0; i < count; ++i) {
        AvdtpStream* s = Avdtp_Stream(handles[i]);
        const bool ok = s && s->remoteSeid &&
                        (start ? s->state == AVDTP_OPENED || s->state == AVDTP_STREAMING : s->state == AVDTP_STREAMING);
        if (!ok) {
            OI_AssertCapture();
            return OI_STATUS_INVALID_PARAMETERS;
        }
    }
    OI_STATUS status = accept(sig->cid, label, signal);
    if (status == OI_OK) setStates(handles, count, start ? AVDTP_STREAMING : AVDTP_OPENED);
    return status;
}

}  // namespace

OI_STATUS OI_AVDTP_OpenResponse(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 error) {
    return simpleResponse(handle, label, AVDTP_OPEN, error);
}

OI_STATUS OI_AVDTP_CloseResponse(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 error) {
    return simpleResponse(handle, label, AVDTP_CLOSE, error);
}

OI_STATUS OI_AVDTP_StartResponse(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count,
                                 OI_AVDTP_STREAM_HANDLE failed, OI_UINT8 error) {
    return listResponse(label, handles, count, failed, error, AVDTP_START);
}

OI_STATUS OI_AVDTP_SuspendResponse(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count,
                                   OI_AVDTP_STREAM_HANDLE failed, OI_UINT8 error) {
    return listResponse(label, handles, count, failed, error, AVDTP_SUSPEND);
}

OI_STATUS OI_AVDTP_AbortResponse(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpSignalling* sig = nullptr;
    AvdtpStream* s = streamWithSignalling(handle, &sig);
    if (!s) return OI_STATUS_NOT_FOUND;
    OI_STATUS status = accept(sig->cid, label, AVDTP_ABORT);
    if (status != OI_OK) return status;
    disconnectAborted(s, label, true);
    return OI_OK;
}

OI_STATUS OI_AVDTP_ReconfigureResponse(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 label, OI_UINT8 category,
                                       OI_UINT8 error) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpSignalling* sig = nullptr;
    AvdtpStream* s = streamWithSignalling(handle, &sig);
    AvdtpEndpoint* e = s ? endpointOf(s) : nullptr;
    if (!s || !e) return OI_STATUS_NOT_FOUND;
    if (s->state != AVDTP_OPENED) return OI_STATUS_INVALID_STATE;
    if (error) {
        Avdtp_FreePending(e);
        return reject2(sig->cid, label, AVDTP_RECONFIGURE, category, error);
    }
    if (e->pending) {
        Avdtp_FreeCaps(e->current, e->currentCount);
        e->current = e->pending;
        e->currentCount = e->pendingCount;
        e->pending = nullptr;
        e->pendingCount = 0;
    }
    return accept(sig->cid, label, AVDTP_RECONFIGURE);
}

OI_STATUS OI_AVDTP_SecurityControlResponse(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 label, const OI_BYTE* data,
                                           OI_UINT16 length, OI_UINT8 error) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpSignalling* sig = nullptr;
    AvdtpStream* s = streamWithSignalling(handle, &sig);
    if (!s) return OI_STATUS_NOT_FOUND;
    if (s->state == AVDTP_IDLE || s->state == AVDTP_CLOSING || s->state == AVDTP_ABORTING)
        return OI_STATUS_INVALID_STATE;
    if (error) return reject1(sig->cid, label, AVDTP_SECURITY_CONTROL, error);
    if (length > 0xFFF0 || (length && !data)) return OI_STATUS_INVALID_PARAMETERS;
    return Avdtp_Respond(sig->cid, label, AVDTP_ACCEPT, AVDTP_SECURITY_CONTROL, data, length);
}

OI_STATUS OI_AVDTP_DelayReportResponse(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 label, OI_BOOL acceptIt,
                                       OI_UINT8 error) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpSignalling* sig = nullptr;
    if (!streamWithSignalling(handle, &sig)) return OI_STATUS_NOT_FOUND;
    return acceptIt ? accept(sig->cid, label, AVDTP_DELAY_REPORT)
                    : reject1(sig->cid, label, AVDTP_DELAY_REPORT, error);
}
