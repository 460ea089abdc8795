// The HID host in two layers: a connection core (table, channel state machine, segmentation,
// transaction and idle timers) and a host layer that decodes answers per pending transaction
// and boot-protocol reports for the daemon's table.
//
// Every message header is one octet: type in bits 7..4, parameter in bits 3..0. A segment
// that fills the sender's MTU is followed by another (possibly empty) DATC segment, so a
// receiver knows a message ended when a segment is shorter than the MTU of the channel it came
// on: the interrupt channel's own MTU decides there, not the control channel's.

#include "stack/profiles/hid_host.h"

#include <string.h>

#include "stack/hci/hci_connection.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/osport.h"

namespace {

enum : OI_UINT8 { kFree = 0, kConnecting = 1, kConnected = 2, kDisconnecting = 4, kClosingNoInterrupt = 5 };
enum : OI_UINT8 { kChanNone = 0, kChanConnecting = 1, kChanOpen = 2, kChanDisconnecting = 4 };

constexpr OI_INTERVAL kTransactionTicks = 30;  // 3 s
constexpr OI_INTERVAL kIdleTicks = 300;        // 30 s

struct HidConnection;
typedef void (*SEND_DONE)(HidConnection* c, const OI_BYTE* data, OI_UINT16 length, OI_STATUS status);

struct HidChannel {
    OI_UINT16 cid;
    OI_L2CAP_CONNECT_PARAMS params;
    OI_BOOL hasParams;
    OI_UINT32 shared;
    OI_UINT8 state;
    OI_UINT16 inMtu;
    OI_UINT16 outMtu;
    const OI_BYTE* data;  // the message being sent (the caller's)
    OI_UINT16 length;
    OI_UINT16 offset;
    SEND_DONE done;
    OI_UINT8 pendingTransaction;  // control channel: 4, 5 or 7; 0 none
    OI_UINT8 lastSegment;
    OI_UINT8 type;
    OI_UINT8 param;
    OI_MBUF* mbuf;  // the segment in flight
};

struct HidConnection {
    BD_ADDR addr;
    OI_UINT8 initiator;
    OI_UINT8 protocolMode;
    OI_UINT8 protocolRequested;
    HidChannel control;
    HidChannel interrupt;
    OI_UINT16 handle;
    OI_UINT32 state;
    OI_CALLBACK_HANDLE transactionTimer;
    OI_CALLBACK_HANDLE idleTimer;
    OI_UINT8 activity;
    // What SET_REPORT sent, for its result.
    const OI_BYTE* setReportData;
    OI_UINT16 setReportLength;
    OI_BYTE getReportPayload[3];  // referenced until the GET_REPORT message has gone
    OI_UINT8 answered;            // an incoming connection was accepted
};

// Core to host layer.
typedef struct {
    void (*connectInd)(const BD_ADDR* addr, OI_UINT16 handle);
    void (*connectCfm)(OI_UINT16 handle, OI_STATUS status);
    void (*disconnectInd)(OI_UINT16 handle, OI_STATUS reason);
    void (*controlMessage)(OI_UINT16 handle, OI_UINT8 type, OI_UINT8 param, const OI_BYTE* payload,
                           OI_UINT16 length, OI_BOOL last);
    void (*interruptMessage)(OI_UINT16 handle, OI_UINT8 type, OI_UINT8 param, const OI_BYTE* payload,
                             OI_UINT16 length, OI_BOOL last);
    void (*transactionTimeout)(HidConnection* c);
} HID_CORE_CALLBACKS;

struct HidState {
    HidConnection* table;
    HID_CORE_CALLBACKS core;
    OI_UINT8 maxConnections;
    OI_UINT8 inUse;
};

struct HidModule {
    OI_BOOL initialized = FALSE;
    HidState* s = nullptr;
    const OI_HIDHOST_CALLBACKS* cb = nullptr;
};
HidModule g;

const OI_CONNECT_POLICY kPolicy = {{0x1124, 0x1000}, 0, 0, 0, {0, 0, 0}, nullptr};

void controlConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status);
void interruptConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status);
void controlDisconnectInd(OI_UINT16 cid, OI_STATUS reason);
void interruptDisconnectInd(OI_UINT16 cid, OI_STATUS reason);
void segmentWriteCfm(OI_UINT16 cid, void* buffer, OI_UINT16 length, OI_STATUS status);
void startIdleTimer(HidConnection* c);

HidConnection* byHandle(OI_UINT16 handle) {
    if (!g.s || handle == 0) return nullptr;
    for (OI_UINT8 i = 0; i < g.s->maxConnections; ++i)
        if (g.s->table[i].state != kFree && g.s->table[i].handle == handle) return &g.s->table[i];
    return nullptr;
}

HidConnection* byCid(OI_UINT16 cid, HidChannel** channel = nullptr) {
    if (!g.s || cid == 0) return nullptr;
    for (OI_UINT8 i = 0; i < g.s->maxConnections; ++i) {
        HidConnection* c = &g.s->table[i];
        if (c->state == kFree) continue;
        if (c->control.cid == cid || c->interrupt.cid == cid) {
            if (channel) *channel = c->control.cid == cid ? &c->control : &c->interrupt;
            return c;
        }
    }
    return nullptr;
}

HidConnection* byAddr(const BD_ADDR* addr) {
    if (!g.s) return nullptr;
    for (OI_UINT8 i = 0; i < g.s->maxConnections; ++i)
        if (g.s->table[i].state != kFree && memcmp(&g.s->table[i].addr, addr, sizeof(BD_ADDR)) == 0)
            return &g.s->table[i];
    return nullptr;
}

OI_STATUS allocate(const BD_ADDR* addr, OI_UINT8 initiator, HidConnection** out) {
    HidConnection* freeEntry = nullptr;
    for (OI_UINT8 i = 0; i < g.s->maxConnections; ++i) {
        HidConnection* c = &g.s->table[i];
        if (c->state == kFree) {
            freeEntry = c;
        } else if (memcmp(&c->addr, addr, sizeof(BD_ADDR)) == 0) {
            OI_LOG_ERROR_TEXT(OI_MODULE_HID, "A connection to %: already exists", addr);
            return OI_STATUS_ALREADY_CONNECTED;
        }
    }
    if (!freeEntry) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Too many connections. Refusing connection allocation request.");
        return OI_STATUS_NO_RESOURCES;
    }
    *freeEntry = HidConnection{};
    ++g.s->inUse;
    freeEntry->state = kConnecting;
    freeEntry->addr = *addr;
    freeEntry->initiator = initiator;
    *out = freeEntry;
    return OI_OK;
}

void cancelTimer(OI_CALLBACK_HANDLE* h) {
    if (*h) OI_Dispatch_CancelFunc(*h);
    *h = 0;
}

void dropSend(HidChannel* ch) {
    if (ch->mbuf) OI_MBUF_Free(ch->mbuf);
    ch->mbuf = nullptr;
    ch->data = nullptr;
    ch->done = nullptr;
}

void freeConnection(HidConnection* c) {
    cancelTimer(&c->transactionTimer);
    cancelTimer(&c->idleTimer);
    // L2CAP forgets a write whose channel went without completing it.
    dropSend(&c->control);
    dropSend(&c->interrupt);
    *c = HidConnection{};
    if (g.s->inUse) --g.s->inUse;
}

void applyParams(HidConnection* c, const OI_HIDHOST_CONNECT_PARAMS* params) {
    if (!params) {
        c->control.hasParams = FALSE;
        c->interrupt.hasParams = FALSE;
        return;
    }
    c->control.params = params->control;
    c->control.hasParams = TRUE;
    c->control.shared = params->shared;
    c->interrupt.params = params->interrupt;
    c->interrupt.hasParams = TRUE;
    c->interrupt.shared = params->shared;
}

// HID traffic must not force the link out of sniff mode.
void keepSniffOnTraffic(const BD_ADDR* addr) {
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(addr);
    if (link) link->acl.scoExitSniff = 0;
}

void postDisconnectInd(OI_UINT16 cid, OI_STATUS reason, OI_BOOL interruptChannel);

void closeChannel(HidChannel* ch, OI_BOOL interruptChannel) {
    ch->state = kChanDisconnecting;
    OI_STATUS s = OI_L2CAP_Disconnect(ch->cid);
    // Proceed as if the channel had gone, so that the state machine still ends.
    if (s != OI_OK) postDisconnectInd(ch->cid, s, interruptChannel);
}

struct DeferredDisc {
    OI_UINT16 cid;
    OI_STATUS reason;
    OI_BOOL interruptChannel;
};

void deferredDisconnect(OI_DISPATCH_ARG* arg) {
    DeferredDisc d = Dispatch_GetArg(arg, DeferredDisc);
    if (d.interruptChannel) {
        interruptDisconnectInd(d.cid, d.reason);
    } else {
        controlDisconnectInd(d.cid, d.reason);
    }
}

void postDisconnectInd(OI_UINT16 cid, OI_STATUS reason, OI_BOOL interruptChannel) {
    DeferredDisc d{cid, reason, interruptChannel};
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, d);
    OI_STATUS s = OI_Dispatch_RegisterFunc(deferredDisconnect, &arg, nullptr);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_HID, s, "OI_Dispatch_RegisterFunc failed: %!\n", s);
}

// ---- Channels -------------------------------------------------------------------------------

void controlConnectInd(OI_UINT16, const BD_ADDR* addr, OI_UINT16 cid) {
    HidConnection* c = nullptr;
    if (!g.s || allocate(addr, 0, &c) != OI_OK) {
        OI_L2CAP_Accept(nullptr, nullptr, nullptr, cid, nullptr, FALSE, nullptr);
        return;
    }
    c->handle = cid;
    c->control.cid = cid;
    c->control.state = kChanConnecting;
    const BD_ADDR copy = *addr;
    g.s->core.connectInd(&copy, c->handle);
}

void interruptConnectInd(OI_UINT16, const BD_ADDR* addr, OI_UINT16 cid) {
    HidConnection* c = byAddr(addr);
    if (!c) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "No connection associated with this BDADDR.");
    } else if (c->control.state != kChanConnecting && c->control.state != kChanOpen) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Control channel must be connected first. Refusing.");
    } else if (c->interrupt.cid != 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Interrupt channel already exists. Refusing.");
    } else {
        OI_STATUS s =
            OI_L2CAP_Accept(interruptConnectCfm, interruptDisconnectInd, HIDHost_RecvDataInd, cid,
                            c->interrupt.hasParams ? &c->interrupt.params : nullptr, TRUE, &kPolicy);
        if (s == OI_OK) {
            c->interrupt.cid = cid;
            c->interrupt.state = kChanConnecting;
            return;
        }
        OI_LOG_ERROR(OI_MODULE_HID, s, "Accepting the interrupt channel failed %!", s);
    }
    OI_L2CAP_Accept(nullptr, nullptr, nullptr, cid, nullptr, FALSE, nullptr);
}

void controlConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status) {
    HidConnection* c = byCid(cid);
    if (!c || c->control.cid != cid || c->control.state != kChanConnecting) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Unexpected L2cap connection confirmation");
        return;
    }
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_HID, status, "L2capControlConnectCfm: %!", status);
        const OI_UINT16 handle = c->handle;
        freeConnection(c);
        g.s->core.connectCfm(handle, status);
        return;
    }
    c->control.state = kChanOpen;
    c->control.inMtu = inMtu;
    c->control.outMtu = outMtu;
    keepSniffOnTraffic(&c->addr);
    if (!c->initiator) return;
    OI_STATUS s = OI_L2CAP_Connect(
        interruptConnectCfm, interruptDisconnectInd, HIDHost_RecvDataInd, OI_PSM_HID_INTERRUPT, &c->addr,
        c->interrupt.hasParams ? &c->interrupt.params : nullptr, &c->interrupt.cid, &kPolicy);
    if (s != OI_OK) {
        c->interrupt.cid = 0;
        c->state = kClosingNoInterrupt;
        closeChannel(&c->control, FALSE);
        return;
    }
    c->interrupt.state = kChanConnecting;
}

void interruptConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status) {
    HidConnection* c = byCid(cid);
    if (!c || c->interrupt.cid != cid || c->interrupt.state != kChanConnecting) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Unexpected L2cap connection confirmation");
        return;
    }
    if (status != OI_OK) {
        const OI_UINT16 handle = c->handle;
        const OI_UINT16 controlCid = c->control.cid;
        freeConnection(c);
        // The control channel must not outlive the connection it belonged to.
        if (controlCid) OI_L2CAP_Disconnect(controlCid);
        g.s->core.connectCfm(handle, status);
        return;
    }
    c->state = kConnected;
    c->interrupt.state = kChanOpen;
    c->interrupt.inMtu = inMtu;
    c->interrupt.outMtu = outMtu;
    c->protocolMode = OI_HID_PROTOCOL_REPORT;
    g.s->core.connectCfm(c->handle, OI_OK);
}

void interruptDisconnectInd(OI_UINT16 cid, OI_STATUS reason) {
    HidConnection* c = byCid(cid);
    if (!c || c->interrupt.cid != cid) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Unexpected L2cap disconnect indication");
        return;
    }
    dropSend(&c->interrupt);
    c->interrupt.cid = 0;
    c->interrupt.state = kChanNone;
    c->interrupt.inMtu = 0;
    c->interrupt.outMtu = 0;
    if (c->state == kDisconnecting) {
        if (c->control.cid) closeChannel(&c->control, FALSE);
    } else {
        c->state = kDisconnecting;
    }
    if (c->control.cid == 0) {
        const OI_UINT16 handle = c->handle;
        freeConnection(c);
        g.s->core.disconnectInd(handle, reason);
    }
}

void controlDisconnectInd(OI_UINT16 cid, OI_STATUS reason) {
    HidConnection* c = byCid(cid);
    if (!c || c->control.cid != cid) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Unexpected L2cap disconnect indication");
        return;
    }
    const OI_UINT16 handle = c->handle;
    if (c->state == kConnecting || c->state == kClosingNoInterrupt) {
        const OI_UINT16 interruptCid = c->interrupt.cid;
        freeConnection(c);
        if (interruptCid) OI_L2CAP_Disconnect(interruptCid);
        g.s->core.connectCfm(handle, OI_HID_CONTROL_DISC_IND);
        return;
    }
    dropSend(&c->control);
    cancelTimer(&c->transactionTimer);
    if (c->interrupt.cid) {
        c->control.cid = 0;
        c->control.state = kChanNone;
        c->state = kDisconnecting;
        if (c->interrupt.state != kChanDisconnecting) closeChannel(&c->interrupt, TRUE);
        return;
    }
    freeConnection(c);
    g.s->core.disconnectInd(handle, reason);
}

// ---- Sending ---------------------------------------------------------------------------------

OI_STATUS sendSegment(HidChannel* ch) {
    const OI_UINT16 room = OI_UINT16(ch->outMtu > 1 ? ch->outMtu - 1 : 0);
    const OI_UINT16 remaining = OI_UINT16(ch->length - ch->offset);
    const OI_UINT16 n = remaining < room ? remaining : room;
    // Only a first segment that carried nothing leaves the offset at 0, and it is also the last.
    const OI_BYTE header = OI_BYTE((ch->offset == 0 ? ch->type : OI_HID_MSG_DATC) << 4 | ch->param);
    OI_MBUF* m = OI_MBUF_Alloc(2);
    if (!m) return OI_STATUS_OUT_OF_MEMORY;
    OI_STATUS s = OI_MBUF_Append(m, &header, 1, MBUF_COPY);
    if (s == OI_OK && n) s = OI_MBUF_Append(m, ch->data + ch->offset, n, MBUF_KEEP);
    if (s == OI_OK) s = OI_L2CAP_WriteMBUF(segmentWriteCfm, ch->cid, nullptr, m, FALSE);
    if (s != OI_OK) {
        OI_MBUF_Free(m);
        return s;
    }
    ch->mbuf = m;
    ch->offset = OI_UINT16(ch->offset + n);
    // A segment that fills the MTU is followed by another, possibly empty one.
    ch->lastSegment = n < room ? 1 : 0;
    return OI_OK;
}

void segmentWriteCfm(OI_UINT16 cid, void* buffer, OI_UINT16, OI_STATUS status) {
    HidChannel* ch = nullptr;
    HidConnection* c = byCid(cid, &ch);
    if (!c || !ch->mbuf || buffer != ch->mbuf) return;
    OI_MBUF_Free(ch->mbuf);
    ch->mbuf = nullptr;
    if (status == OI_OK && !ch->lastSegment) {
        status = sendSegment(ch);
        if (status == OI_OK) return;
    }
    SEND_DONE done = ch->done;
    const OI_BYTE* data = ch->data;
    ch->data = nullptr;
    ch->done = nullptr;
    if (done) done(c, data, ch->length, status);
}

OI_STATUS sendMessage(OI_UINT16 handle, OI_UINT16 psm, OI_UINT8 type, OI_UINT8 param, const OI_BYTE* data,
                      OI_UINT16 length, SEND_DONE done) {
    if (!g.initialized) return OI_STATUS_INVALID_STATE;
    HidConnection* c = byHandle(handle);
    if (!c) return OI_STATUS_INVALID_HANDLE;
    if (c->state != kConnected) {
        if (c->state != kDisconnecting)
            OI_LOG_ERROR_TEXT(OI_MODULE_HID, "connection isn't in connected state");
        return OI_STATUS_NOT_CONNECTED;
    }
    HidChannel* ch;
    if (psm == OI_PSM_HID_CONTROL) {
        ch = &c->control;
    } else if (psm == OI_PSM_HID_INTERRUPT) {
        ch = &c->interrupt;
    } else {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "channel must be OI_PSM_HID_INTERRUPT or OI_PSM_HID_CONTROL");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (ch->mbuf || ch->data) return OI_STATUS_WRITE_IN_PROGRESS;
    if (length && !data) return OI_STATUS_INVALID_PARAMETERS;
    ch->data = data ? data : reinterpret_cast<const OI_BYTE*>("");
    ch->length = length;
    ch->offset = 0;
    ch->type = type;
    ch->param = OI_UINT8(param & 0x0F);
    ch->lastSegment = 0;
    ch->done = done;
    OI_STATUS s = sendSegment(ch);
    if (s != OI_OK) {
        ch->data = nullptr;
        ch->done = nullptr;
    }
    return s;
}

// ---- Host layer ------------------------------------------------------------------------------

void transactionExpired(OI_DISPATCH_ARG* arg) {
    const OI_UINT16 handle = Dispatch_GetArg(arg, OI_UINT16);
    OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Didn't get transaction response within timeout period");
    HidConnection* c = byHandle(handle);
    if (!c) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Invalid HID host handle in transaction timeout");
        return;
    }
    c->transactionTimer = 0;
    g.s->core.transactionTimeout(c);
}

void startTransactionTimer(HidConnection* c) {
    cancelTimer(&c->transactionTimer);
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, c->handle);
    OI_Dispatch_RegisterTimedFunc(transactionExpired, &arg, kTransactionTicks, &c->transactionTimer);
}

void idleExpired(OI_DISPATCH_ARG* arg) {
    const OI_UINT16 handle = Dispatch_GetArg(arg, OI_UINT16);
    HidConnection* c = byHandle(handle);
    if (!c) return;
    c->idleTimer = 0;
    if (c->activity) {
        c->activity = 0;
        startIdleTimer(c);
        return;
    }
    if (g.cb->idleTimeout) g.cb->idleTimeout(handle);
}

void startIdleTimer(HidConnection* c) {
    if (c->idleTimer && OI_Dispatch_IsValidHandle(c->idleTimer)) return;
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, c->handle);
    if (OI_Dispatch_RegisterTimedFunc(idleExpired, &arg, kIdleTicks, &c->idleTimer) != OI_OK)
        c->idleTimer = 0;
}

OI_BOOL idleTimerRunning(HidConnection* c) {
    return c->idleTimer && OI_Dispatch_IsValidHandle(c->idleTimer);
}

void hostConnectInd(const BD_ADDR* addr, OI_UINT16 handle) {
    g.cb->connectInd(addr, handle);
}

void hostConnectCfm(OI_UINT16 handle, OI_STATUS status) {
    if (status == OI_OK) {
        HidConnection* c = byHandle(handle);
        if (c) startIdleTimer(c);
    }
    g.cb->connectCfm(handle, status);
}

void hostDisconnectInd(OI_UINT16 handle, OI_STATUS reason) {
    g.cb->disconnectInd(handle, reason);
}

void hostControlMessage(OI_UINT16 handle, OI_UINT8 type, OI_UINT8 param, const OI_BYTE* payload,
                        OI_UINT16 length, OI_BOOL last) {
    HidConnection* c = byHandle(handle);
    if (!c) return;
    cancelTimer(&c->transactionTimer);
    if (type == OI_HID_MSG_CONTROL && param == OI_HID_CONTROL_VIRTUAL_CABLE_UNPLUG) {
        g.cb->virtualCableUnplug(handle);
        return;
    }
    if (!idleTimerRunning(c)) startIdleTimer(c);
    const OI_UINT8 pending = c->control.pendingTransaction;
    c->control.pendingTransaction = 0;
    switch (pending) {
        case OI_HID_MSG_GET_REPORT:
            if (type == OI_HID_MSG_DATA || type == OI_HID_MSG_DATC) {
                // Continuations of a long report keep the transaction until its last segment.
                if (!last) {
                    c->control.pendingTransaction = OI_HID_MSG_GET_REPORT;
                    startTransactionTimer(c);
                }
                if (g.cb->getReportResult)
                    g.cb->getReportResult(handle, 0, OI_UINT8(param & 3), payload, length,
                                          type == OI_HID_MSG_DATA ? TRUE : FALSE, last);
            } else {
                const OI_UINT8 code =
                    type == OI_HID_MSG_HANDSHAKE && param != 0 ? param : OI_HID_HANDSHAKE_UNKNOWN;
                if (g.cb->getReportResult) g.cb->getReportResult(handle, code, 0, nullptr, 0, TRUE, TRUE);
            }
            break;
        case OI_HID_MSG_SET_REPORT: {
            const OI_UINT8 result = type == OI_HID_MSG_HANDSHAKE ? param : OI_HID_HANDSHAKE_FATAL;
            if (g.cb->setReportResult)
                g.cb->setReportResult(handle, result, c->setReportData, c->setReportLength, OI_OK);
            break;
        }
        case OI_HID_MSG_SET_PROTOCOL:
            if (type == OI_HID_MSG_HANDSHAKE) {
                // Only a successful answer changes the protocol.
                if (param == OI_HID_HANDSHAKE_SUCCESSFUL) c->protocolMode = c->protocolRequested;
                if (g.cb->setProtocolResult) g.cb->setProtocolResult(handle, param, OI_OK);
            } else {
                c->protocolMode = OI_HID_PROTOCOL_REPORT;
                if (g.cb->setProtocolResult) g.cb->setProtocolResult(handle, OI_HID_HANDSHAKE_FATAL, OI_OK);
            }
            break;
        default:
            OI_LOG_ERROR_TEXT(OI_MODULE_HID, "No transactions outstanding, ignoring packet from device");
            break;
    }
}

void hostInterruptMessage(OI_UINT16 handle, OI_UINT8 type, OI_UINT8 param, const OI_BYTE* payload,
                          OI_UINT16 length, OI_BOOL last) {
    HidConnection* c = byHandle(handle);
    if (!c) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Unknown connection. Ignoring interrupt data.");
        return;
    }
    if (type != OI_HID_MSG_DATA && type != OI_HID_MSG_DATC) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID,
                          "Received non DATA/DATC transaction on interrupt endpoint. Ignoring.");
        return;
    }
    if ((param & 3) != OI_HID_REPORT_INPUT) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Received non-input report type on interrupt endpoint. Ignoring.");
        return;
    }
    if (idleTimerRunning(c)) {
        c->activity = 1;
    } else {
        startIdleTimer(c);
    }
    if (c->protocolMode == OI_HID_PROTOCOL_REPORT) {
        if (!g.cb->inputReport) {
            OI_LOG_ERROR_TEXT(OI_MODULE_HID, "No report-protocol handler present. Ignoring.");
            return;
        }
        g.cb->inputReport(handle, payload, length, type == OI_HID_MSG_DATA ? TRUE : FALSE, last);
        return;
    }
    if (length == 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Received empty boot report. Ignoring.");
        return;
    }
    if (type == OI_HID_MSG_DATC || !last) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Received segmented boot report. Ignoring.");
        return;
    }
    // Boot layouts: keyboard [1, modifiers, reserved, 6 key codes], mouse [2, buttons, x, y].
    switch (payload[0]) {
        case 1:
            if (length < 9) {
                OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Boot-mode keyboard report too short. Ignoring.");
                return;
            }
            if (g.cb->bootKeyboard) g.cb->bootKeyboard(handle, payload[1], payload + 3);
            break;
        case 2:
            if (length < 4) {
                OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Boot-mode mouse report too short. Ignoring.");
                return;
            }
            if (g.cb->bootMouse)
                g.cb->bootMouse(handle, payload[1], OI_INT8(payload[2]), OI_INT8(payload[3]));
            break;
        default:
            OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Received unknown boot protocol report ID %d", payload[0]);
            break;
    }
}

// Ends the pending transaction with result 15 and the status; false when none was pending.
bool failTransaction(HidConnection* c, OI_STATUS status) {
    const OI_UINT16 handle = c->handle;
    const OI_UINT8 pending = c->control.pendingTransaction;
    c->control.pendingTransaction = 0;
    switch (pending) {
        case OI_HID_MSG_GET_REPORT:
            if (g.cb->getReportResult)
                g.cb->getReportResult(handle, OI_HID_HANDSHAKE_FATAL, 0, nullptr, 0, TRUE, TRUE);
            return true;
        case OI_HID_MSG_SET_REPORT:
            if (g.cb->setReportResult)
                g.cb->setReportResult(handle, OI_HID_HANDSHAKE_FATAL, nullptr, 0, status);
            return true;
        case OI_HID_MSG_SET_PROTOCOL:
            if (g.cb->setProtocolResult) g.cb->setProtocolResult(handle, OI_HID_HANDSHAKE_FATAL, status);
            return true;
        default:
            return false;
    }
}

void hostTransactionTimeout(HidConnection* c) {
    if (failTransaction(c, OI_HID_TIMEOUT)) return;
    OI_LOG_ERROR_TEXT(OI_MODULE_HID, "No transactions outstanding, disconnecting");
    OI_HIDHost_Disconnect(c->handle);
}

const HID_CORE_CALLBACKS kHostLayer = {hostConnectInd,     hostConnectCfm,       hostDisconnectInd,
                                       hostControlMessage, hostInterruptMessage, hostTransactionTimeout};

// A transaction's message failed after it was accepted for sending: it ends here.
void transactionSent(HidConnection* c, const OI_BYTE*, OI_UINT16, OI_STATUS status) {
    if (status == OI_OK) return;
    cancelTimer(&c->transactionTimer);
    failTransaction(c, status);
}

void controlSent(HidConnection*, const OI_BYTE*, OI_UINT16, OI_STATUS) {}

void outputSent(HidConnection* c, const OI_BYTE* data, OI_UINT16 length, OI_STATUS status) {
    if (g.cb->outputReportSent) g.cb->outputReportSent(c->handle, data, length, status);
}

OI_STATUS startTransaction(OI_HIDHOST_HANDLE handle, OI_UINT8 type, OI_UINT8 param, const OI_BYTE* payload,
                           OI_UINT16 length) {
    if (!g.initialized) return OI_STATUS_INVALID_STATE;
    HidConnection* c = byHandle(handle);
    if (!c) return OI_STATUS_INVALID_HANDLE;
    if (c->control.pendingTransaction) return OI_BUSY_FAIL;
    c->control.pendingTransaction = type;
    OI_STATUS s = sendMessage(handle, OI_PSM_HID_CONTROL, type, param, payload, length, transactionSent);
    if (s != OI_OK) {
        c->control.pendingTransaction = 0;
        return s;
    }
    startTransactionTimer(c);
    return OI_OK;
}

}  // namespace

void HIDHost_RecvDataInd(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    HidChannel* ch = nullptr;
    HidConnection* c = byCid(cid, &ch);
    if (!c) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "Unexpected L2capRecvDataInd");
        return;
    }
    if (length == 0 || !data) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "0 bytes received");
        return;
    }
    const OI_UINT8 type = data[0] >> 4, param = data[0] & 0x0F;
    // A message ends with a segment shorter than the MTU of the channel it came on.
    const OI_BOOL last = length < ch->inMtu ? TRUE : FALSE;
    if (ch == &c->control) {
        g.s->core.controlMessage(c->handle, type, param, data + 1, OI_UINT16(length - 1), last);
    } else {
        g.s->core.interruptMessage(c->handle, type, param, data + 1, OI_UINT16(length - 1), last);
    }
}

OI_STATUS OI_HIDHost_Register(const OI_HIDHOST_CONFIG* config, const OI_HIDHOST_CALLBACKS* callbacks) {
    if (!config || !callbacks || !callbacks->connectInd || !callbacks->connectCfm ||
        !callbacks->disconnectInd || !callbacks->virtualCableUnplug || config->maxConnections == 0)
        return OI_STATUS_INVALID_PARAMETERS;
    if (g.initialized) return OI_STATUS_ALREADY_REGISTERED;
    const OI_UINT8 max = OI_UINT8(config->maxConnections > 255 ? 255 : config->maxConnections);
    HidState* s = static_cast<HidState*>(OI_Calloc(sizeof(HidState)));
    if (!s) return OI_STATUS_OUT_OF_MEMORY;
    s->table = static_cast<HidConnection*>(OI_Calloc(sizeof(HidConnection) * max));
    if (!s->table) {
        OI_Free(s);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    s->maxConnections = max;
    s->core = kHostLayer;
    OI_STATUS st = OI_L2CAP_RegisterPsm(OI_PSM_HID_CONTROL, controlConnectInd);
    if (st != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_HID, st, "Couldn't regster OI_PSM_HID_CONTROL: %!", st);
    } else {
        st = OI_L2CAP_RegisterPsm(OI_PSM_HID_INTERRUPT, interruptConnectInd);
        if (st != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_HID, st, "Couldn't regster OI_PSM_HID_INTERRUPT: %!", st);
            OI_L2CAP_Deregister(OI_PSM_HID_CONTROL);
        }
    }
    if (st != OI_OK) {
        OI_Free(s->table);
        OI_Free(s);
        return st;
    }
    g.s = s;
    g.cb = callbacks;
    g.initialized = TRUE;
    return OI_OK;
}

OI_STATUS OI_HIDHost_Deregister(void) {
    if (!g.initialized) return OI_STATUS_NOT_REGISTERED;
    if (g.s->inUse) return OI_STATUS_STILL_CONNECTED;
    OI_STATUS s = OI_L2CAP_Deregister(OI_PSM_HID_CONTROL);
    if (s != OI_OK) return s;
    s = OI_L2CAP_Deregister(OI_PSM_HID_INTERRUPT);
    if (s != OI_OK) return s;
    OI_Free(g.s->table);
    OI_Free(g.s);
    g = HidModule{};
    return OI_OK;
}

OI_STATUS OI_HIDHost_Connect(const BD_ADDR* addr, const OI_HIDHOST_CONNECT_PARAMS* params,
                             OI_HIDHOST_HANDLE* handle) {
    if (!g.initialized) return OI_HID_HOST_SERVICE_NOT_STARTED;
    if (!addr || !handle) return OI_STATUS_INVALID_PARAMETERS;
    HidConnection* c = nullptr;
    OI_STATUS s = allocate(addr, 1, &c);
    if (s != OI_OK) return s;
    applyParams(c, params);
    s = OI_L2CAP_Connect(controlConnectCfm, controlDisconnectInd, HIDHost_RecvDataInd, OI_PSM_HID_CONTROL,
                         addr, c->control.hasParams ? &c->control.params : nullptr, &c->control.cid,
                         &kPolicy);
    if (s != OI_OK) {
        freeConnection(c);
        return s;
    }
    c->handle = c->control.cid;
    c->control.state = kChanConnecting;
    c->state = kConnecting;
    *handle = c->handle;
    keepSniffOnTraffic(addr);
    return OI_OK;
}

OI_STATUS OI_HIDHost_ConnectResponse(OI_HIDHOST_HANDLE handle, const OI_HIDHOST_CONNECT_PARAMS* params,
                                     OI_BOOL accept) {
    if (!g.initialized) return OI_STATUS_INVALID_STATE;
    HidConnection* c = byHandle(handle);
    // Only an incoming connection that was not answered yet.
    if (!c || c->initiator || c->answered || c->control.state != kChanConnecting)
        return OI_STATUS_INVALID_HANDLE;
    applyParams(c, params);
    const OI_UINT16 cid = c->control.cid;
    OI_STATUS s =
        OI_L2CAP_Accept(controlConnectCfm, controlDisconnectInd, HIDHost_RecvDataInd, cid,
                        c->control.hasParams ? &c->control.params : nullptr, accept ? TRUE : FALSE, &kPolicy);
    if (s != OI_OK || !accept) {
        freeConnection(c);
    } else {
        c->answered = 1;
    }
    return s;
}

OI_STATUS OI_HIDHost_Disconnect(OI_HIDHOST_HANDLE handle) {
    if (!g.initialized) return OI_STATUS_INVALID_STATE;
    HidConnection* c = byHandle(handle);
    if (!c) return OI_STATUS_INVALID_HANDLE;
    if (c->state != kConnected) return OI_STATUS_NOT_CONNECTED;
    c->state = kDisconnecting;
    if (c->interrupt.cid == 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HID, "DoInterruptDisconnect called on connection with cid 0");
        return OI_OK;
    }
    closeChannel(&c->interrupt, TRUE);
    return OI_OK;
}

OI_STATUS OI_HIDHost_SendControl(OI_HIDHOST_HANDLE handle, OI_UINT8 operation) {
    if (!g.initialized) return OI_STATUS_INVALID_STATE;
    HidConnection* c = byHandle(handle);
    if (!c) return OI_STATUS_INVALID_HANDLE;
    if (c->control.pendingTransaction) return OI_BUSY_FAIL;
    return sendMessage(handle, OI_PSM_HID_CONTROL, OI_HID_MSG_CONTROL, operation, nullptr, 0, controlSent);
}

OI_STATUS OI_HIDHost_GetReport(OI_HIDHOST_HANDLE handle, OI_UINT8 reportType, OI_INT16 reportId,
                               OI_UINT16 bufferSize) {
    if (!g.initialized) return OI_STATUS_INVALID_STATE;
    HidConnection* c = byHandle(handle);
    if (!c) return OI_STATUS_INVALID_HANDLE;
    if (c->control.pendingTransaction) return OI_BUSY_FAIL;
    OI_BYTE* payload = c->getReportPayload;
    OI_UINT16 n = 0;
    if (reportId >= 0) payload[n++] = OI_BYTE(reportId);
    OI_UINT8 param = OI_UINT8(reportType & 3);
    if (bufferSize != 0xFFFF) {
        payload[n++] = OI_BYTE(bufferSize);
        payload[n++] = OI_BYTE(bufferSize >> 8);
        param = OI_UINT8(param | 8);
    }
    return startTransaction(handle, OI_HID_MSG_GET_REPORT, param, payload, n);
}

OI_STATUS OI_HIDHost_SetReport(OI_HIDHOST_HANDLE handle, OI_UINT8 reportType, const OI_BYTE* data,
                               OI_UINT16 length) {
    OI_STATUS s = startTransaction(handle, OI_HID_MSG_SET_REPORT, OI_UINT8(reportType & 3), data, length);
    if (s == OI_OK) {
        HidConnection* c = byHandle(handle);
        c->setReportData = data;
        c->setReportLength = length;
    }
    return s;
}

OI_STATUS OI_HIDHost_SetProtocol(OI_HIDHOST_HANDLE handle, OI_UINT8 protocol) {
    OI_STATUS s = startTransaction(handle, OI_HID_MSG_SET_PROTOCOL, OI_UINT8(protocol & 1), nullptr, 0);
    if (s == OI_OK) byHandle(handle)->protocolRequested = OI_UINT8(protocol & 1);
    return s;
}

OI_STATUS OI_HIDHost_SendData(OI_HIDHOST_HANDLE handle, OI_UINT8 reportType, const OI_BYTE* data,
                              OI_UINT16 length) {
    return sendMessage(handle, OI_PSM_HID_INTERRUPT, OI_HID_MSG_DATA, OI_UINT8(reportType & 3), data, length,
                       outputSent);
}

void OI_HIDHost_ResetAll(void) {
    g = HidModule{};
}

OI_STATUS HIDHost_AddTestConnection(const BD_ADDR* addr, OI_UINT16 controlCid, OI_UINT16 interruptCid,
                                    OI_UINT16 inMtu, OI_UINT8 protocol) {
    if (!g.initialized) return OI_STATUS_INVALID_STATE;
    HidConnection* c = nullptr;
    OI_STATUS s = allocate(addr, 1, &c);
    if (s != OI_OK) return s;
    c->handle = controlCid;
    c->control.cid = controlCid;
    c->control.state = kChanOpen;
    c->control.inMtu = c->control.outMtu = inMtu;
    c->interrupt.cid = interruptCid;
    c->interrupt.state = kChanOpen;
    c->interrupt.inMtu = c->interrupt.outMtu = inMtu;
    c->state = kConnected;
    c->protocolMode = protocol;
    return OI_OK;
}

void HIDHost_SetTestTransaction(OI_HIDHOST_HANDLE handle, OI_UINT8 type) {
    HidConnection* c = byHandle(handle);
    if (c) c->control.pendingTransaction = type;
}

void HIDHost_FreeTestConnections(void) {
    for (OI_UINT8 i = 0; g.s && i < g.s->maxConnections; ++i)
        if (g.s->table[i].state != kFree) freeConnection(&g.s->table[i]);
}
