#include "stack/l2cap/ertm.h"

#include <cstring>

#include "stack/l2cap/flow.h"
#include "stack/l2cap/l2cap_fcs.h"
#include "stack/l2cap/l2cap_reset.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_UINT8 kMaxWindow = 63;
constexpr OI_UINT16 kSFrameMaxPdu = L2CAP_HEADER_SIZE + L2CAP_CONTROL_SIZE + L2CAP_FCS_SIZE;

const L2CAP_FLOW_SERVICES& services() {
    return *BT_L2CAP_Flow_Services();
}

OI_L2CAP_CHANNEL* channelOf(OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannel(cid, &channel)) || !channel->conn) return nullptr;
    if (channel->kind != L2CAP_CHANNEL_CONNECTION && channel->kind != L2CAP_CHANNEL_COMPANION) return nullptr;
    return channel;
}

L2CAP_ERTM_STATE* stateOf(const OI_L2CAP_CHANNEL* channel) {
    if (!channel || !channel->conn) return nullptr;
    const OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    if (conn->mode != L2CAP_FLOW_MODE_E_RETRANSMIT && conn->mode != L2CAP_FLOW_MODE_STREAMING &&
        conn->incomingMode != L2CAP_FLOW_MODE_E_RETRANSMIT) {
        return nullptr;
    }
    return static_cast<L2CAP_ERTM_STATE*>(conn->modeState);
}

// The owner's callbacks may close the channel; everything after them checks that it is still
// the same channel with the same state.
bool alive(OI_UINT16 cid, const L2CAP_ERTM_STATE* state) {
    OI_L2CAP_CHANNEL* channel = channelOf(cid);
    return channel && stateOf(channel) == state;
}

OI_UINT8 receiveWindow(const OI_L2CAP_CHANNEL* channel) {
    const OI_UINT8 window = channel->conn->rxParams.txWindow;
    return window && window <= kMaxWindow ? window : kMaxWindow;
}

// At most half the sequence space: a late copy of any frame sent twice is told apart from a new
// one. Above it only the copies of frames asked for again by SREJ are known apart (see
// mayBeEcho), so a REJ, whose answer sends a whole range again, is never repeated.
bool smallWindow(const OI_L2CAP_CHANNEL* channel) {
    return receiveWindow(channel) <= 32;
}

OI_UINT16 ackThreshold(const OI_L2CAP_CHANNEL* channel) {
    const OI_UINT8 window = receiveWindow(channel);
    return window < 36 ? window / 4 : 8;
}

const char* txStateName(OI_UINT8 state) {
    return state == E_RETRANSMIT_TX_WAIT_F ? "E_RETRANSMIT_TX_WAIT_F"
           : state == E_RETRANSMIT_TX_XMIT ? "E_RETRANSMIT_TX_XMIT"
                                           : "???";
}

const char* rxStateName(OI_UINT8 state) {
    switch (state) {
        case E_RETRANSMIT_RX_RECV:
            return "E_RETRANSMIT_RX_RECV";
        case E_RETRANSMIT_RX_REJ:
            return "E_RETRANSMIT_RX_REJ";
        case E_RETRANSMIT_RX_SREJ:
            return "E_RETRANSMIT_RX_SREJ";
        default:
            return "???";
    }
}

void dumpState(const L2CAP_ERTM_STATE* s) {
    OI_DBGPRINT(
        OI_MODULE_L2CAP,
        "cid=0x%x, txState=%s, rxState=%s, nextTxSeq=%d, expectedACKSeq=%d, expectedTxSeq=%d, bufferSeq=%d, "
        "remoteBusy=%d, localbusy=%d",
        s->cid, txStateName(s->txState), rxStateName(s->rxState), s->nextTxSeq, s->expectedAckSeq,
        s->expectedTxSeq, s->bufferSeq, s->remoteBusy, s->localBusy);
    OI_DBGPRINT(
        OI_MODULE_L2CAP,
        "sRejListSize=%d, retryCount=%d, rnrSent=%d, rejActioned=%d, srejActioned=%d, sRejSaveReqSeq=%d, "
        "sendRej=%d, bufferSeqSrej=%d, framesSent=%d\n",
        s->sRejListSize, s->retryCount, s->rnrSent, s->rejActioned, s->srejActioned, s->sRejSaveReqSeq,
        s->sendRej, s->bufferSeqSrej, s->framesSent);
    OI_DBGPRINT(OI_MODULE_L2CAP, "retransmissionTimer=%s, monitorTimer=%s\n",
                s->retransmissionTimer ? "YES" : "NO", s->monitorTimer ? "YES" : "NO");
}

void setReady() {
    if (services().setReady) services().setReady();
}

void disconnect(OI_L2CAP_CHANNEL* channel) {
    const OI_UINT16 cid = channel->cid;
    if (!services().disconnect) {
        // Without the connection API the channel is at least closed on this side.
        OI_ChanMan_CloseChannel(channel, OI_L2CAP_DISCONNECT_LOCAL_REQUEST);
        return;
    }
    OI_STATUS status = services().disconnect(cid);
    if (!OI_SUCCESS(status))
        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Disconnect of CID 0x%x failed %!", cid, status);
}

// ---- Packets of the retransmission list ------------------------------------------------

OI_UINT8 packetTxSeq(const void* packet) {
    return services().packetTxSeq ? services().packetTxSeq(packet) : 0;
}

OI_UINT8* packetRetryCount(void* packet) {
    static OI_UINT8 none = 0;
    OI_UINT8* count = services().packetRetryCount ? services().packetRetryCount(packet) : nullptr;
    return count ? count : &(none = 0);
}

void freePacket(void* packet) {
    if (services().freePacket) services().freePacket(packet);
}

OI_SLIST_NODE* findFrame(const L2CAP_ERTM_STATE* s, OI_UINT8 txSeq) {
    for (OI_SLIST_NODE* n = s->retransmissionList->head; n; n = n->next) {
        if (packetTxSeq(n->item) == txSeq) return n;
    }
    return nullptr;
}

OI_BOOL retryExceeded(const OI_L2CAP_CHANNEL* channel, void* packet) {
    const OI_UINT8 maxTransmit = channel->conn->txParams.maxTransmit;
    return maxTransmit != 0 && *packetRetryCount(packet) >= maxTransmit ? TRUE : FALSE;
}

// Sort base of the comparison: frames are kept in TxSeq order counted from expectedACKSeq.
// The sequence base and channel of the retransmission sort in progress.
struct ErtmState {
    OI_UINT8 sortBase = 0;
    OI_UINT16 sortCid = 0;
} g;

OI_INT compareFrames(const void* listItem, const void* newItem) {
    if (services().packetCid && services().packetCid(listItem) != services().packetCid(newItem)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "WTF ?? Can't compare 2 packets with different CID");
    }
    const OI_UINT8 a = L2CAP_SeqDistance(packetTxSeq(listItem), g.sortBase);
    const OI_UINT8 b = L2CAP_SeqDistance(packetTxSeq(newItem), g.sortBase);
    return a < b ? -1 : (a > b ? 1 : 0);
}

void insertFrame(L2CAP_ERTM_STATE* s, void* packet) {
    g.sortBase = static_cast<OI_UINT8>(s->expectedAckSeq);
    g.sortCid = s->cid;
    const OI_UINT32 before = OI_SList_Count(s->retransmissionList);
    OI_SList_InsertSorted(s->retransmissionList, packet, 0, compareFrames);
    // A frame the list could not take (no memory, or its TxSeq already there) is not kept.
    if (OI_SList_Count(s->retransmissionList) == before) freePacket(packet);
}

void freeListItem(void* packet) {
    freePacket(packet);
}

// ---- Timers ------------------------------------------------------------------------------

void cancelTimer(OI_CALLBACK_HANDLE* handle) {
    if (*handle) OI_Dispatch_CancelFunc(*handle);
    *handle = 0;
}

OI_STATUS armTimer(OI_CALLBACK_HANDLE* handle, DISPATCH_CB_FUNC function, OI_UINT16 cid, OI_INTERVAL ticks) {
    if (*handle && OI_Dispatch_IsValidHandle(*handle)) return OI_Dispatch_SetFuncTimeout(*handle, ticks);
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, cid);
    OI_STATUS status = OI_Dispatch_RegisterTimedFunc(function, &arg, ticks, handle);
    if (!OI_SUCCESS(status)) {
        *handle = 0;
        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Could not register timer %!", status);
    }
    return status;
}

void retransmissionTimeout(OI_DISPATCH_ARG* arg);
void monitorTimeout(OI_DISPATCH_ARG* arg);
void ackTimeout(OI_DISPATCH_ARG* arg);

OI_STATUS startRetransmissionTimer(const OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s) {
    const OI_UINT16 ticks = L2CAP_Ertm_TimeoutTicks(channel->conn->txParams.retransmissionTimeout);
    if (!s->timersEnabled || ticks == 0 || s->monitorTimer) return OI_OK;
    return armTimer(&s->retransmissionTimer, retransmissionTimeout, s->cid, ticks);
}

OI_STATUS startMonitorTimer(const OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s) {
    const OI_UINT16 ticks = L2CAP_Ertm_TimeoutTicks(channel->conn->txParams.monitorTimeout);
    if (!s->timersEnabled || ticks == 0) return OI_OK;
    return armTimer(&s->monitorTimer, monitorTimeout, s->cid, ticks);
}

// ---- S-frames ----------------------------------------------------------------------------

void noteAckSent(L2CAP_ERTM_STATE* s, OI_UINT8 reqSeq) {
    if (reqSeq == s->lastAckSent) return;
    s->prevAckSent = s->lastAckSent;
    s->lastAckSent = reqSeq;
}

OI_STATUS sendSFrame(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, OI_UINT8 function, OI_UINT8 reqSeq,
                     OI_BOOL poll, OI_BOOL final) {
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    OI_BYTE pdu[kSFrameMaxPdu];
    OI_UINT16 control = 0;
    BT_L2CAP_Flow_BuildSFrameControl(channel, function, poll, final, reqSeq, &control);
    const OI_UINT16 payload = static_cast<OI_UINT16>(L2CAP_CONTROL_SIZE + (conn->fcs ? L2CAP_FCS_SIZE : 0));
    L2CAP_WriteBasicHeader(pdu, payload, conn->remoteCid);
    L2CAP_SetLE16(pdu + L2CAP_HEADER_SIZE, control);
    OI_UINT16 length = L2CAP_HEADER_SIZE + L2CAP_CONTROL_SIZE;
    if (conn->fcs) {
        OI_UINT16 fcs = 0;
        OI_FCS_Update(pdu, length, &fcs);
        L2CAP_SetLE16(pdu + length, fcs);
        length = static_cast<OI_UINT16>(length + L2CAP_FCS_SIZE);
    }
    OI_STATUS status = services().sendSFrame ? services().sendSFrame(channel, pdu, length)
                                             : OI_L2CAP_QUEUE_SUPERVISION_ERROR;
    if (!OI_SUCCESS(status)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to send S-Frame %!.", status);
        return status;
    }
    // A REJ acknowledges the frames before the one it asks for, as RR and RNR do.
    if (function != L2CAP_SFRAME_SREJ) noteAckSent(s, reqSeq);
    if (function == L2CAP_SFRAME_RR || function == L2CAP_SFRAME_RNR) {
        // It carries our acknowledgement.
        s->ackCount = 0;
        cancelTimer(&s->ackTimer);
    }
    return OI_OK;
}

OI_STATUS sendAck(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s) {
    return sendSFrame(channel, s, s->localBusy ? L2CAP_SFRAME_RNR : L2CAP_SFRAME_RR,
                      static_cast<OI_UINT8>(s->bufferSeq), FALSE, FALSE);
}

OI_STATUS sendPoll(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, OI_BOOL final) {
    OI_STATUS status = sendSFrame(channel, s, s->localBusy ? L2CAP_SFRAME_RNR : L2CAP_SFRAME_RR,
                                  static_cast<OI_UINT8>(s->bufferSeq), TRUE, final);
    if (!OI_SUCCESS(status)) OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to send RR or RNR : %!", status);
    return status;
}

void noteAskedAgain(const OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, OI_UINT8 txSeq);

// The answer to a poll: RR with F = 1, or in SREJ recovery the SREJ of the list's tail.
OI_STATUS answerPoll(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s) {
    if (s->rxState != E_RETRANSMIT_RX_SREJ) {
        return sendSFrame(channel, s, s->localBusy ? L2CAP_SFRAME_RNR : L2CAP_SFRAME_RR,
                          static_cast<OI_UINT8>(s->bufferSeq), FALSE, TRUE);
    }
    OI_STATUS status = OI_L2CAP_ERTM_SENDSREJTAIL_ERROR;
    if (s->sRejListSize == 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Nothing queued in SREJ list.");
    } else {
        const OI_UINT8 tail = static_cast<OI_UINT8>(s->sRejList[s->sRejListSize - 1]);
        status = sendSFrame(channel, s, L2CAP_SFRAME_SREJ, tail, FALSE, TRUE);
        if (OI_SUCCESS(status)) noteAskedAgain(channel, s, tail);
    }
    if (!OI_SUCCESS(status)) OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to send SREJ's tail %!", status);
    return status;
}

// ---- Acknowledgements received -----------------------------------------------------------

void processReqSeq(L2CAP_ERTM_STATE* s, OI_UINT8 reqSeq) {
    const OI_UINT8 base = static_cast<OI_UINT8>(s->expectedAckSeq);
    const OI_UINT8 acked = L2CAP_SeqDistance(reqSeq, base);
    OI_SLIST* list = s->retransmissionList;
    for (OI_SLIST_NODE* n = list->head; n && acked;) {
        OI_SLIST_NODE* next = n->next;
        if (L2CAP_SeqDistance(packetTxSeq(n->item), base) < acked) OI_SList_RemoveNode(list, n, TRUE);
        n = next;
    }
    s->expectedAckSeq = reqSeq;
    if (OI_SList_Count(list) == 0) {
        cancelTimer(&s->retransmissionTimer);
        cancelTimer(&s->tailTimer);
    }
    if (acked) {
        s->tailProbed = 0;
        setReady();
    }
}

void processFinal(const OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, OI_BOOL final) {
    if (!final || s->txState != E_RETRANSMIT_TX_WAIT_F) return;
    cancelTimer(&s->monitorTimer);
    if (OI_SList_Count(s->retransmissionList) != 0) {
        OI_STATUS status = startRetransmissionTimer(channel, s);
        if (!OI_SUCCESS(status)) {
            OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to restart retransmission timer : %!", status);
        }
    }
    s->txState = E_RETRANSMIT_TX_XMIT;
    setReady();
}

// ---- Retransmission ----------------------------------------------------------------------

// Every frame from TxSeq = reqSeq on goes back to the head of the queue, in order.
OI_STATUS retransmitFrom(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, OI_UINT8 reqSeq, OI_BOOL final) {
    OI_SLIST_NODE* first = findFrame(s, reqSeq);
    if (!first) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_ERTM_RETRANS_IFRAME_ERROR,
                     "Could not find the IFrame with reqSeq %d", reqSeq);
        return OI_L2CAP_ERTM_RETRANS_IFRAME_ERROR;
    }
    for (OI_SLIST_NODE* n = first; n; n = n->next) {
        if (retryExceeded(channel, n->item)) {
            OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_ERTM_RETRANS_IFRAME_COUNT_EXCEEDED,
                         "Retry count exceeded");
            disconnect(channel);
            return OI_L2CAP_ERTM_RETRANS_IFRAME_COUNT_EXCEEDED;
        }
    }
    if (final) s->fBitPending = 1;
    void* frames[64];
    OI_UINT16 count = 0;
    for (OI_SLIST_NODE* n = first; n && count < 64; n = n->next) frames[count++] = n->item;
    for (OI_UINT16 i = 0; i < count; ++i) {
        OI_SLIST_NODE* node = findFrame(s, packetTxSeq(frames[i]));
        OI_SList_RemoveNode(s->retransmissionList, node, FALSE);
    }
    // Each goes to the head: the last first, so that they leave in TxSeq order.
    for (OI_UINT16 i = count; i-- > 0;) {
        OI_STATUS status =
            services().retransmit ? services().retransmit(frames[i]) : OI_L2CAP_QUEUE_RETRANS_ERROR;
        if (!OI_SUCCESS(status)) {
            OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to retransmit packet.");
            insertFrame(s, frames[i]);
        }
    }
    if (!s->retransmissionTimer) startRetransmissionTimer(channel, s);
    setReady();
    return OI_OK;
}

OI_STATUS retransmitRequested(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, OI_UINT8 reqSeq,
                              OI_BOOL final) {
    OI_SLIST_NODE* node = findFrame(s, reqSeq);
    if (!node) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_ERTM_RETRANS_IFRAME_ERROR,
                     "Could not find the IFrame with reqSeq %d", reqSeq);
        return OI_L2CAP_ERTM_RETRANS_IFRAME_ERROR;
    }
    if (retryExceeded(channel, node->item)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_ERTM_RETRANS_REQ_IFRAME_ERROR, "Retry count exceeded");
        disconnect(channel);
        return OI_L2CAP_ERTM_RETRANS_REQ_IFRAME_ERROR;
    }
    if (final) s->fBitPending = 1;
    void* packet = node->item;
    OI_SList_RemoveNode(s->retransmissionList, node, FALSE);
    OI_STATUS status = services().retransmit ? services().retransmit(packet) : OI_L2CAP_QUEUE_RETRANS_ERROR;
    if (!OI_SUCCESS(status)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to retransmit packet.");
        insertFrame(s, packet);
    }
    // Not while a poll waits for its answer: the monitor timer covers that.
    if (!s->retransmissionTimer) startRetransmissionTimer(channel, s);
    setReady();
    return status;
}

// ---- Timers firing -----------------------------------------------------------------------

void enterWaitF(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s) {
    cancelTimer(&s->retransmissionTimer);
    cancelTimer(&s->tailTimer);
    s->retryCount = 1;
    OI_STATUS status = startMonitorTimer(channel, s);
    if (!OI_SUCCESS(status))
        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to start monitor timer %!.", status);
    s->txState = E_RETRANSMIT_TX_WAIT_F;
}

void retransmissionTimeout(OI_DISPATCH_ARG* arg) {
    const OI_UINT16 cid = Dispatch_GetArg(arg, OI_UINT16);
    OI_L2CAP_CHANNEL* channel = channelOf(cid);
    L2CAP_ERTM_STATE* s = stateOf(channel);
    if (!s) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                          "Retransmission timer triggered on a released channel (0x%x), this is bad.", cid);
        return;
    }
    s->retransmissionTimer = 0;
    if (s->txState != E_RETRANSMIT_TX_XMIT) {
        OI_AssertCapture();
        return;
    }
    if (!OI_SUCCESS(sendPoll(channel, s, FALSE))) return;
    enterWaitF(channel, s);
}

void monitorTimeout(OI_DISPATCH_ARG* arg) {
    const OI_UINT16 cid = Dispatch_GetArg(arg, OI_UINT16);
    OI_L2CAP_CHANNEL* channel = channelOf(cid);
    L2CAP_ERTM_STATE* s = stateOf(channel);
    if (!s) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                          "Monitor timer triggered on a released channel (0x%x), this is bad.", cid);
        return;
    }
    s->monitorTimer = 0;
    if (s->txState != E_RETRANSMIT_TX_WAIT_F) {
        OI_AssertCapture();
        return;
    }
    const OI_UINT8 maxTransmit = channel->conn->txParams.maxTransmit;
    if (maxTransmit != 0 && s->retryCount >= maxTransmit) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_ERTM_TIMEOUT, "Monitor timeout expired");
        disconnect(channel);
        return;
    }
    ++s->retryCount;
    sendPoll(channel, s, FALSE);
    // Polled again later even when this one could not go.
    startMonitorTimer(channel, s);
}

void ackTimeout(OI_DISPATCH_ARG* arg) {
    const OI_UINT16 cid = Dispatch_GetArg(arg, OI_UINT16);
    OI_L2CAP_CHANNEL* channel = channelOf(cid);
    L2CAP_ERTM_STATE* s = stateOf(channel);
    if (!s) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                          "SFrame ac Timeout triggered on a released channel (0x%x), this is bad.", cid);
        return;
    }
    s->ackTimer = 0;
    sendAck(channel, s);
}

// The newest I-frame is sent once more when nothing is left to send and no acknowledgement
// came for two ticks: when it was lost, no later frame can show the peer the loss, and
// only the retransmission time-out would. Nothing was sent after it, so when the copy arrives
// the peer has acknowledged at most up to it: the copy lies inside the peer's window, or is the
// one TxSeq just before it that even a window of 63 leaves out, and a copy the peer has already
// is told apart and dropped. Once per acknowledgement, and never past MaxTransmit.
void tailTimeout(OI_DISPATCH_ARG* arg) {
    const OI_UINT16 cid = Dispatch_GetArg(arg, OI_UINT16);
    OI_L2CAP_CHANNEL* channel = channelOf(cid);
    L2CAP_ERTM_STATE* s = stateOf(channel);
    if (!s) return;
    s->tailTimer = 0;
    if (s->tailProbed || s->txState != E_RETRANSMIT_TX_XMIT || s->remoteBusy) return;
    if (services().iFramesWaiting && services().iFramesWaiting(cid)) return;
    const OI_UINT8 newest = static_cast<OI_UINT8>((s->sentTxSeq + 63) & 63);
    OI_SLIST_NODE* node = findFrame(s, newest);
    if (!node || retryExceeded(channel, node->item)) return;
    s->tailProbed = 1;
    retransmitRequested(channel, s, newest, FALSE);
}

void armTailTimer(L2CAP_ERTM_STATE* s) {
    if (!s->timersEnabled || s->tailProbed || s->monitorTimer) return;
    if (services().iFramesWaiting && services().iFramesWaiting(s->cid)) return;
    armTimer(&s->tailTimer, tailTimeout, s->cid, 2);
}

// ---- Acknowledging received I-frames -----------------------------------------------------

void acknowledge(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s) {
    if (services().iFramesWaiting && services().iFramesWaiting(s->cid) && !s->remoteBusy &&
        s->txState == E_RETRANSMIT_TX_XMIT &&
        OI_SList_Count(s->retransmissionList) < channel->conn->txParams.txWindow) {
        // The next I-frame carries it.
        setReady();
        return;
    }
    ++s->ackCount;
    const OI_UINT8 buffered = static_cast<OI_UINT8>(s->bufferSeq);
    if (L2CAP_SeqDistance(buffered, static_cast<OI_UINT8>(s->lastAckSent)) >= receiveWindow(channel) ||
        L2CAP_SeqDistance(buffered, static_cast<OI_UINT8>(s->prevAckSent)) >= receiveWindow(channel)) {
        // The peer's window is full (the end of a recovery delivers many frames at once), or is
        // if our last acknowledgement was lost: it can send nothing more until it has one.
        cancelTimer(&s->ackTimer);
        sendAck(channel, s);
        return;
    }
    // Frames delivered at once by the end of a recovery count one each.
    const OI_UINT16 unacked = L2CAP_SeqDistance(buffered, static_cast<OI_UINT8>(s->lastAckSent));
    if (!s->ackTimer) {
        armTimer(&s->ackTimer, ackTimeout, s->cid, 1);
    } else if (s->ackCount > ackThreshold(channel) || unacked > ackThreshold(channel)) {
        cancelTimer(&s->ackTimer);
        sendAck(channel, s);
    }
}

// ---- SDU reassembly ----------------------------------------------------------------------

enum class Delivery { kOk, kGone, kError };

// One in-sequence I-frame into the SDU. Errors close an enhanced-retransmission channel; a
// streaming channel only loses the SDU.
Delivery deliver(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, OI_UINT8 sar, OI_UINT16 sduLength,
                 const OI_BYTE* payload, OI_UINT16 payloadLength, bool closeOnError) {
    if (!s->sdu.open && (sar == L2CAP_SAR_CONTINUATION || sar == L2CAP_SAR_END)) {
        OI_DBGPRINT(OI_MODULE_L2CAP,
                    "Looks like we didn't get a START before this position (%d) -> ignoring.", sar);
        return Delivery::kOk;
    }
    L2CAP_ERTM_FRAME frame{};
    frame.control.sar = sar;
    frame.sduLength = sduLength;
    frame.payload = payload;
    frame.payloadLength = payloadLength;
    L2CAP_SDU sdu{};
    OI_STATUS status = L2CAP_Ertm_AssembleSdu(&s->sdu, &frame, channel->conn->inMtu, &sdu);
    if (!OI_SUCCESS(status)) {
        L2CAP_Sdu_Reset(&s->sdu);
        if (status == OI_L2CAP_MTU_EXCEEDED) {
            OI_LOG_ERROR(OI_MODULE_L2CAP, status, "SDU above inMTU %d or its announced length on CID 0x%x",
                         channel->conn->inMtu, channel->cid);
        } else {
            OI_LOG_ERROR(OI_MODULE_L2CAP, status, "SAR error (SAR %d) on CID 0x%x", sar, channel->cid);
        }
        if (!closeOnError) return Delivery::kOk;
        disconnect(channel);
        return Delivery::kError;
    }
    if (!sdu.data) return Delivery::kOk;
    const OI_UINT16 cid = channel->cid;
    OI_ConnectMan_RecvData(channel, sdu.data, sdu.length);
    L2CAP_Sdu_FreeBuffer(&sdu);
    return alive(cid, s) ? Delivery::kOk : Delivery::kGone;
}

L2CAP_ERTM_RX_FRAME* copyFrame(OI_UINT16 cid, const L2CAP_ERTM_FRAME* f) {
    auto* record = static_cast<L2CAP_ERTM_RX_FRAME*>(OI_Calloc(sizeof(L2CAP_ERTM_RX_FRAME)));
    if (!record) return nullptr;
    record->payload = static_cast<OI_BYTE*>(OI_Malloc(f->payloadLength ? f->payloadLength : 1));
    if (!record->payload) {
        OI_Free(record);
        return nullptr;
    }
    if (f->payloadLength) std::memcpy(record->payload, f->payload, f->payloadLength);
    record->cid = cid;
    record->txSeq = f->control.txSeq;
    record->sar = f->control.sar;
    record->sduLength = f->sduLength;
    record->payloadLength = f->payloadLength;
    return record;
}

void freeRecord(L2CAP_ERTM_RX_FRAME* record) {
    if (!record) return;
    OI_Free(record->payload);
    OI_Free(record);
}

OI_STATUS storeFrame(L2CAP_ERTM_STATE* s, const L2CAP_ERTM_FRAME* f) {
    L2CAP_ERTM_RX_FRAME* record = copyFrame(s->cid, f);
    if (!record) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_ERTM_RETRANS_ALLOC_FAIL_RECVD_DATA,
                     "Could not allocate enough memory for incoming frame.");
        return OI_L2CAP_ERTM_RETRANS_ALLOC_FAIL_RECVD_DATA;
    }
    L2CAP_ERTM_RX_FRAME*& slot = s->rxBuffer[f->control.txSeq];
    if (slot) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "Got the same frame twice (txSeq=%d", f->control.txSeq);
        freeRecord(slot);
    }
    slot = record;
    return OI_OK;
}

// Buffered frames from bufferSeqSrej on, while their slots are filled.
Delivery deliverBuffered(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s) {
    while (s->bufferSeqSrej != s->expectedTxSeq) {
        L2CAP_ERTM_RX_FRAME* record = s->rxBuffer[s->bufferSeqSrej];
        if (!record) break;
        s->rxBuffer[s->bufferSeqSrej] = nullptr;
        s->bufferSeqSrej = L2CAP_SeqNext(static_cast<OI_UINT8>(s->bufferSeqSrej));
        Delivery d =
            deliver(channel, s, record->sar, record->sduLength, record->payload, record->payloadLength, true);
        freeRecord(record);
        if (d != Delivery::kOk) return d;
    }
    return Delivery::kOk;
}

void setExpected(L2CAP_ERTM_STATE* s, OI_UINT8 txSeq) {
    s->expectedCount += L2CAP_SeqDistance(txSeq, static_cast<OI_UINT8>(s->expectedTxSeq));
    s->expectedTxSeq = txSeq;
}

// A frame asked for again may arrive twice (the first answer was late, not lost). Its second copy
// comes while expectedTxSeq is at most a window past it: the peer sent the copy with that frame
// still unacknowledged, so nothing it had sent before lay further on. A window above half the
// sequence space can place such a copy ahead of expectedTxSeq, as a new frame after a gap, once
// our acknowledgement has moved on.
void noteAskedAgain(const OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, OI_UINT8 txSeq) {
    const OI_UINT8 behind = L2CAP_SeqDistance(static_cast<OI_UINT8>(s->expectedTxSeq), txSeq);
    s->echoUntil[txSeq] = s->expectedCount - behind + receiveWindow(channel) + 1;
}

// TRUE when a frame that would be taken as new after a gap may instead be that second copy. It is
// dropped: if it was a new frame after all, the gap it left is asked for like any other.
bool mayBeEcho(const L2CAP_ERTM_STATE* s, OI_UINT8 txSeq) {
    return s->expectedCount < s->echoUntil[txSeq];
}

OI_STATUS askAgain(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, OI_UINT8 txSeq) {
    OI_STATUS status = sendSFrame(channel, s, L2CAP_SFRAME_SREJ, txSeq, FALSE, FALSE);
    if (!OI_SUCCESS(status)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to send SREJ list : %!", status);
        return status;
    }
    noteAskedAgain(channel, s, txSeq);
    return OI_OK;
}

// SREJs for every TxSeq from expectedTxSeq up to txSeq - 1, each appended to the list.
void sendSrejsUpTo(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, OI_UINT8 txSeq) {
    for (OI_UINT8 seq = static_cast<OI_UINT8>(s->expectedTxSeq); seq != txSeq; seq = L2CAP_SeqNext(seq)) {
        if (s->sRejListSize >= kMaxWindow) break;
        OI_STATUS status = sendSFrame(channel, s, L2CAP_SFRAME_SREJ, seq, FALSE, FALSE);
        if (!OI_SUCCESS(status)) {
            OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to send SREJ : %!", status);
            break;
        }
        s->sRejAskedAt[s->sRejListSize] = txSeq;
        s->sRejList[s->sRejListSize++] = seq;
    }
}

int srejIndex(const L2CAP_ERTM_STATE* s, OI_UINT8 txSeq) {
    for (int i = 0; i < s->sRejListSize; ++i) {
        if (s->sRejList[i] == txSeq) return i;
    }
    return -1;
}

void removeSrejEntry(L2CAP_ERTM_STATE* s, int index) {
    for (int i = index; i + 1 < s->sRejListSize; ++i) {
        s->sRejList[i] = s->sRejList[i + 1];
        s->sRejAskedAt[i] = s->sRejAskedAt[i + 1];
    }
    --s->sRejListSize;
}

// The frames requested before txSeq (list entry index) were lost again: ask once more and put
// those entries behind the others.
OI_STATUS resendSrejsBefore(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, int index, OI_UINT8 txSeq) {
    OI_UINT16 resent[63];
    for (int i = 0; i < index; ++i) {
        resent[i] = s->sRejList[i];
        OI_STATUS status = askAgain(channel, s, static_cast<OI_UINT8>(resent[i]));
        if (!OI_SUCCESS(status)) return status;
    }
    const int rest = s->sRejListSize - index - 1;
    std::memmove(s->sRejList, s->sRejList + index + 1, rest * sizeof(OI_UINT16));
    std::memmove(s->sRejAskedAt, s->sRejAskedAt + index + 1, rest);
    std::memcpy(s->sRejList + rest, resent, index * sizeof(OI_UINT16));
    std::memset(s->sRejAskedAt + rest, txSeq, index);
    s->sRejListSize = static_cast<OI_UINT8>(rest + index);
    return OI_OK;
}

// Newer frames that may arrive after a request before its answer.
OI_UINT8 requestPatience(const OI_L2CAP_CHANNEL* channel) {
    const OI_UINT8 window = receiveWindow(channel);
    return window >= 8 ? window / 4 : 2;
}

// The longest gap asked for frame by frame (SREJ); a longer one is asked for from its start
// (REJ). A REJ in a large window is never repeated (see smallWindow), so there the gaps that loss
// makes are all asked for by SREJ, and REJ is kept for a frame far ahead, such as a late copy
// the peer sent unasked, whose REJ costs at most what the peer sends again.
OI_UINT8 srejGapLimit(const OI_L2CAP_CHANNEL* channel) {
    return smallWindow(channel) ? 2 : requestPatience(channel);
}

// A request may be repeated without waiting for the peer's retransmission time-out, since its
// second answer is told apart from a new frame (see mayBeEcho): a request, or the frame sent in
// answer, is taken as lost once a quarter of the window of newer frames has arrived after it, and
// at the latest with the frame that fills the peer's window, the last one it may send before our
// acknowledgement moves on. That window starts at our last acknowledgement, or at the one before
// if the last was lost. A request repeated too early costs one frame sent twice.
bool fillsWindow(const OI_L2CAP_CHANNEL* channel, const L2CAP_ERTM_STATE* s, OI_UINT8 txSeq) {
    const OI_UINT8 last = receiveWindow(channel) - 1;
    return L2CAP_SeqDistance(txSeq, static_cast<OI_UINT8>(s->lastAckSent)) == last ||
           L2CAP_SeqDistance(txSeq, static_cast<OI_UINT8>(s->prevAckSent)) == last;
}

// The first `count` entries of the SREJ list that are overdue at the arrival of txSeq (all of
// them with `all`) asked for again, in list order.
OI_STATUS repeatSrejs(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, int count, OI_UINT8 txSeq,
                      bool all = false) {
    const OI_UINT8 patience = requestPatience(channel);
    const bool full = all || fillsWindow(channel, s, txSeq);
    for (int i = 0; i < count && i < s->sRejListSize; ++i) {
        if (!full && L2CAP_SeqDistance(txSeq, s->sRejAskedAt[i]) < patience) continue;
        OI_STATUS status = askAgain(channel, s, static_cast<OI_UINT8>(s->sRejList[i]));
        if (!OI_SUCCESS(status)) return status;
        s->sRejAskedAt[i] = txSeq;
    }
    return OI_OK;
}

constexpr OI_UINT8 kMaxRecoveryRepeats = 3;

void recoveryTimeout(OI_DISPATCH_ARG* arg);

// A tick without the frames asked for (the peer has nothing newer to send, so no later frame
// shows the loss): asked for again, a few times at most; the peer's own time-outs cover the rest.
// A REJ is repeated only in a small window (see smallWindow).
void armRecoveryTimer(L2CAP_ERTM_STATE* s, const OI_L2CAP_CHANNEL* channel) {
    if ((s->rxState == E_RETRANSMIT_RX_REJ && !smallWindow(channel)) || !s->timersEnabled || s->recoveryTimer ||
        s->recoveryRepeats >= kMaxRecoveryRepeats) {
        return;
    }
    armTimer(&s->recoveryTimer, recoveryTimeout, s->cid, 1);
}

void endRecovery(L2CAP_ERTM_STATE* s) {
    cancelTimer(&s->recoveryTimer);
    s->recoveryRepeats = 0;
}

void recoveryTimeout(OI_DISPATCH_ARG* arg) {
    const OI_UINT16 cid = Dispatch_GetArg(arg, OI_UINT16);
    OI_L2CAP_CHANNEL* channel = channelOf(cid);
    L2CAP_ERTM_STATE* s = stateOf(channel);
    if (!s) return;
    s->recoveryTimer = 0;
    ++s->recoveryRepeats;
    const OI_UINT8 newest = static_cast<OI_UINT8>((s->expectedTxSeq + 63) & 63);
    if (s->rxState == E_RETRANSMIT_RX_SREJ) {
        repeatSrejs(channel, s, s->sRejListSize, newest, true);
    } else if (s->rxState == E_RETRANSMIT_RX_REJ) {
        sendSFrame(channel, s, L2CAP_SFRAME_REJ, static_cast<OI_UINT8>(s->expectedTxSeq), FALSE, FALSE);
    } else {
        return;
    }
    if (alive(cid, s)) armRecoveryTimer(s, channel);
}

// ---- Received I-frames -------------------------------------------------------------------

OI_STATUS stateError(const L2CAP_ERTM_STATE* s) {
    switch (s->rxState) {
        case E_RETRANSMIT_RX_RECV:
            return OI_L2CAP_ERTM_RX_IFRAME_IN_RX_UNEXPECTED_STATE;
        case E_RETRANSMIT_RX_REJ:
            return OI_L2CAP_ERTM_RX_IFRAME_IN_REJ_UNEXPECTED_STATE;
        default:
            return OI_L2CAP_ERTM_RX_IFRAME_IN_SREJ_UNEXPECTED_STATE;
    }
}

// An in-sequence I-frame in RECV or REJ_SENT.
OI_STATUS receiveExpected(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, const L2CAP_ERTM_FRAME* f) {
    const OI_UINT16 cid = channel->cid;
    const L2CAP_ENHANCED_CONTROL& c = f->control;
    setExpected(s, L2CAP_SeqNext(c.txSeq));
    s->rxState = E_RETRANSMIT_RX_RECV;
    endRecovery(s);
    processReqSeq(s, c.reqSeq);
    processFinal(channel, s, c.final);
    s->bufferSeq = s->expectedTxSeq;
    if (c.final) {
        if (s->rejActioned) {
            s->rejActioned = 0;
        } else if (OI_SList_Count(s->retransmissionList) != 0) {
            OI_STATUS status = retransmitFrom(channel, s, c.reqSeq, FALSE);
            if (status == OI_L2CAP_ERTM_RETRANS_IFRAME_COUNT_EXCEEDED) return status;
            if (!OI_SUCCESS(status))
                OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to retransmit I-Frames %!.", status);
        }
    }
    Delivery d = deliver(channel, s, c.sar, f->sduLength, f->payload, f->payloadLength, true);
    if (d == Delivery::kError) return OI_STATUS_INVALID_PACKET;
    if (d == Delivery::kGone || !alive(cid, s)) return OI_OK;
    acknowledge(channel, s);
    return OI_OK;
}

OI_STATUS receiveInSrej(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, const L2CAP_ERTM_FRAME* f) {
    const L2CAP_ENHANCED_CONTROL& c = f->control;
    // Offsets from the last acknowledgement sent (see receiveIFrame); the caller has
    // checked that the frame lies inside the window.
    const OI_UINT8 base = static_cast<OI_UINT8>(s->lastAckSent);
    const OI_UINT8 offset = L2CAP_SeqDistance(c.txSeq, base);
    const OI_UINT8 delivered = L2CAP_SeqDistance(static_cast<OI_UINT8>(s->bufferSeqSrej), base);
    const OI_UINT8 expected = L2CAP_SeqDistance(static_cast<OI_UINT8>(s->expectedTxSeq), base);
    if (offset < delivered || (offset < expected && s->rxBuffer[c.txSeq]) ||
        (offset > expected && mayBeEcho(s, c.txSeq))) {
        // Delivered already, stored already, or perhaps a second answer to a repeated SREJ: only
        // its acknowledgement counts.
        processReqSeq(s, c.reqSeq);
        processFinal(channel, s, c.final);
        return OI_OK;
    }

    OI_STATUS status = storeFrame(s, f);
    if (!OI_SUCCESS(status)) return status;
    const int index = srejIndex(s, c.txSeq);
    if (index == 0) {
        removeSrejEntry(s, 0);
        s->recoveryRepeats = 0;
        processReqSeq(s, c.reqSeq);
        processFinal(channel, s, c.final);
        const OI_UINT16 cid = channel->cid;
        Delivery d = deliverBuffered(channel, s);
        if (d == Delivery::kError) return OI_STATUS_INVALID_PACKET;
        if (d == Delivery::kGone || !alive(cid, s)) return OI_OK;
        if (s->sRejListSize == 0) {
            s->bufferSeq = s->bufferSeqSrej;
            s->rxState = E_RETRANSMIT_RX_RECV;
            endRecovery(s);
            acknowledge(channel, s);
        }
        return OI_OK;
    }
    if (index > 0) {
        processReqSeq(s, c.reqSeq);
        processFinal(channel, s, c.final);
        return resendSrejsBefore(channel, s, index, c.txSeq);
    }
    // SREJs sent before this frame: asked for again when overdue (see fillsWindow).
    const int requested = s->sRejListSize;
    if (offset == expected) {
        setExpected(s, L2CAP_SeqNext(c.txSeq));
        processReqSeq(s, c.reqSeq);
        processFinal(channel, s, c.final);
        return repeatSrejs(channel, s, requested, c.txSeq);
    }
    processReqSeq(s, c.reqSeq);
    processFinal(channel, s, c.final);
    if (offset > expected) {
        sendSrejsUpTo(channel, s, c.txSeq);
        setExpected(s, L2CAP_SeqNext(c.txSeq));
        return repeatSrejs(channel, s, requested, c.txSeq);
    }
    // Otherwise a frame between the requested ones whose SREJ could not go: kept for delivery.
    return OI_OK;
}

OI_STATUS receiveIFrame(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, const L2CAP_ERTM_FRAME* f) {
    const L2CAP_ENHANCED_CONTROL& c = f->control;
    if (!L2CAP_IsValidReqSeq(c.reqSeq, static_cast<OI_UINT8>(s->expectedAckSeq),
                             static_cast<OI_UINT8>(s->sentTxSeq))) {
        // It acknowledges frames never sent: the peer has lost track of the channel.
        const OI_STATUS status = stateError(s);
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid reqseq");
        dumpState(s);
        disconnect(channel);
        return status;
    }
    if (c.final && s->txState != E_RETRANSMIT_TX_WAIT_F) {
        dumpState(s);
        return stateError(s);
    }
    // The peer has at most a window of frames outstanding, counted from the oldest one we have
    // not acknowledged to it: a new frame lies in [lastAckSent, lastAckSent + window), a late
    // duplicate at most a window before it, and anything else cannot be right. Counting from bufferSeq
    // instead would take a retransmitted duplicate for a frame far ahead once the window is large. With a
    // window above half the sequence space such a frame cannot be told from a late duplicate, so it is only
    // dropped; with a smaller one it shows a peer that lost count (Core Vol 3, Part A, 8.6.5: the
    // invalid-TxSeq-ignore event for TxWindow above half the sequence space, invalid TxSeq closing the
    // channel otherwise).
    const OI_UINT8 window = receiveWindow(channel);
    const OI_UINT8 base = static_cast<OI_UINT8>(s->lastAckSent);
    if (L2CAP_SeqDistance(c.txSeq, base) >= window && L2CAP_SeqDistance(base, c.txSeq) <= window) {
        // A late copy of a frame delivered and acknowledged already (a frame asked for twice
        // by SREJ arrives twice): only its acknowledgement counts.
        processReqSeq(s, c.reqSeq);
        processFinal(channel, s, c.final);
        return OI_OK;
    }
    if (L2CAP_SeqDistance(c.txSeq, base) >= window) {
        const OI_STATUS status = stateError(s);
        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Invalid TxSeq %d", c.txSeq);
        dumpState(s);
        if (window > 32) return status;
        disconnect(channel);
        return status;
    }
    if (s->rxState == E_RETRANSMIT_RX_SREJ) return receiveInSrej(channel, s, f);

    const OI_UINT8 ahead = L2CAP_SeqDistance(c.txSeq, static_cast<OI_UINT8>(s->expectedTxSeq));
    if (ahead == 0) return receiveExpected(channel, s, f);
    if (L2CAP_SeqDistance(c.txSeq, base) > L2CAP_SeqDistance(static_cast<OI_UINT8>(s->expectedTxSeq), base) &&
        !mayBeEcho(s, c.txSeq)) {
        dumpState(s);
        processReqSeq(s, c.reqSeq);
        processFinal(channel, s, c.final);
        if (s->rxState == E_RETRANSMIT_RX_REJ) {
            // The REJ or the first frame sent again was lost (see fillsWindow).
            if (!smallWindow(channel) || !fillsWindow(channel, s, c.txSeq)) return OI_OK;
            OI_STATUS status = sendSFrame(channel, s, L2CAP_SFRAME_REJ,
                                          static_cast<OI_UINT8>(s->expectedTxSeq), FALSE, FALSE);
            if (!OI_SUCCESS(status)) OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to send a REJ %!", status);
            return status;
        }
        if (ahead > srejGapLimit(channel)) {
            OI_STATUS status = sendSFrame(channel, s, L2CAP_SFRAME_REJ,
                                          static_cast<OI_UINT8>(s->expectedTxSeq), FALSE, FALSE);
            if (!OI_SUCCESS(status)) {
                OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to send a REJ %!", status);
                return status;
            }
            s->rxState = E_RETRANSMIT_RX_REJ;
            endRecovery(s);
            armRecoveryTimer(s, channel);
            return OI_OK;
        }
        s->sRejListSize = 0;
        s->bufferSeqSrej = s->bufferSeq;
        OI_STATUS status = storeFrame(s, f);
        if (!OI_SUCCESS(status)) return status;
        sendSrejsUpTo(channel, s, c.txSeq);
        setExpected(s, L2CAP_SeqNext(c.txSeq));
        s->rxState = E_RETRANSMIT_RX_SREJ;
        endRecovery(s);
        armRecoveryTimer(s, channel);
        return OI_OK;
    }
    // A duplicate (between what we last acknowledged and what we expect): its acknowledgement
    // still counts.
    dumpState(s);
    processReqSeq(s, c.reqSeq);
    processFinal(channel, s, c.final);
    return s->rxState == E_RETRANSMIT_RX_REJ ? OI_L2CAP_ERTM_RX_IFRAME_IN_REJ_UNEXPECTED_STATE : OI_OK;
}

// ---- Received S-frames -------------------------------------------------------------------

OI_STATUS sFrameError(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s) {
    dumpState(s);
    static const char* const kHeaders[] = {"Invalid S-Frame header while in RECV",
                                           "Invalid S-Frame header while in REJ",
                                           "Invalid S-Frame header while in SREJ"};
    OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "%s", kHeaders[s->rxState <= E_RETRANSMIT_RX_SREJ ? s->rxState : 0]);
    disconnect(channel);
    return OI_L2CAP_ERTM_SEQ_N_FBIT_UNEXPECTED_STATE;
}

OI_STATUS receiveSFrame(OI_L2CAP_CHANNEL* channel, L2CAP_ERTM_STATE* s, const L2CAP_ENHANCED_CONTROL* c) {
    const OI_BOOL final = c->final;
    const OI_BOOL poll = c->poll && !final ? TRUE : FALSE;
    if (poll) s->framesSent = 0;
    const OI_UINT8 reqSeq = c->reqSeq;
    const OI_UINT8 expectedAck = static_cast<OI_UINT8>(s->expectedAckSeq);
    const OI_UINT8 next = static_cast<OI_UINT8>(s->sentTxSeq);
    const int validReqSeq = L2CAP_IsValidReqSeq(reqSeq, expectedAck, next) ? 1 : 0;
    const int validF = !final || s->txState == E_RETRANSMIT_TX_WAIT_F ? 1 : 0;
    // REJ and SREJ name a frame to send again: it must be one still unacknowledged.
    const int validRetrans =
        L2CAP_SeqDistance(reqSeq, expectedAck) < L2CAP_SeqDistance(next, expectedAck) && validF ? 1 : 0;
    OI_SLIST_NODE* requested = findFrame(s, reqSeq);
    const int exceeded = requested && retryExceeded(channel, requested->item) ? 1 : 0;

    switch (c->function) {
        case L2CAP_SFRAME_RR: {
            if (!validReqSeq || !validF) {
                OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                                  "S-Frame Receiver Ready Error: ValidReqSeq %d, ValidF-bit %d", validReqSeq,
                                  validF);
                return sFrameError(channel, s);
            }
            const bool wasBusy = s->remoteBusy != 0;
            s->remoteBusy = 0;
            processReqSeq(s, reqSeq);
            if (final) {
                processFinal(channel, s, TRUE);
                if (s->rejActioned) {
                    s->rejActioned = 0;
                } else if (OI_SList_Count(s->retransmissionList) != 0) {
                    OI_STATUS status = retransmitFrom(channel, s, reqSeq, FALSE);
                    if (status == OI_L2CAP_ERTM_RETRANS_IFRAME_COUNT_EXCEEDED) return status;
                    if (!OI_SUCCESS(status)) {
                        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to retransmit I-Frames %!.", status);
                    }
                }
            } else {
                if (wasBusy && OI_SList_Count(s->retransmissionList) != 0)
                    startRetransmissionTimer(channel, s);
                if (poll) answerPoll(channel, s);
            }
            setReady();
            return OI_OK;
        }
        case L2CAP_SFRAME_REJ: {
            // A REJ naming the next frame to send asks for nothing: with a window above half the
            // sequence space a receiver may send one for a late duplicate it cannot tell apart.
            if (!validReqSeq || !validF || exceeded) {
                OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                                  "S-Frame Reject Error: ValidReqSeq_Retrans %d, MaxRetransExceeded %d",
                                  validReqSeq && validF, exceeded);
                return sFrameError(channel, s);
            }
            s->remoteBusy = 0;
            processReqSeq(s, reqSeq);
            processFinal(channel, s, final);
            OI_STATUS status = OI_OK;
            if (final && s->rejActioned) {
                s->rejActioned = 0;
            } else if (OI_SList_Count(s->retransmissionList) == 0 && !requested) {
                // Everything acknowledged: nothing to send again.
            } else {
                status = retransmitFrom(channel, s, reqSeq, poll);
                // The channel is being closed.
                if (status == OI_L2CAP_ERTM_RETRANS_IFRAME_COUNT_EXCEEDED) return status;
                if (!final && s->txState == E_RETRANSMIT_TX_WAIT_F) s->rejActioned = 1;
            }
            if (!OI_SUCCESS(status))
                OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to retransmit I-Frames %!.", status);
            return status;
        }
        case L2CAP_SFRAME_RNR: {
            if (!validReqSeq || !validF) {
                OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                                  "S-Frame Receiver Not Ready Error: P-bit %d, ValidReqSeq %d, ValidF-bit %d",
                                  poll ? 1 : 0, validReqSeq, validF);
                return sFrameError(channel, s);
            }
            s->remoteBusy = 1;
            processReqSeq(s, reqSeq);
            processFinal(channel, s, final);
            // Nothing may go while the peer is busy; its RR will restart the timer.
            cancelTimer(&s->retransmissionTimer);
            if (poll) answerPoll(channel, s);
            return OI_OK;
        }
        default: {
            if (!validRetrans || exceeded) {
                OI_LOG_ERROR_TEXT(
                    OI_MODULE_L2CAP,
                    "S-Frame Select Reject Error: ValidReqSeq_Retrans %d, MaxRetransExceeded %d",
                    validRetrans, exceeded);
                return sFrameError(channel, s);
            }
            s->remoteBusy = 0;
            OI_STATUS status = OI_OK;
            if (poll) {
                // A polling SREJ also acknowledges everything before the frame it asks for.
                processReqSeq(s, reqSeq);
                status = retransmitRequested(channel, s, reqSeq, TRUE);
                if (status == OI_L2CAP_ERTM_RETRANS_REQ_IFRAME_ERROR) return status;
                if (s->txState == E_RETRANSMIT_TX_WAIT_F) {
                    s->srejActioned = 1;
                    s->sRejSaveReqSeq = reqSeq;
                }
            } else if (final) {
                processFinal(channel, s, TRUE);
                if (s->srejActioned && s->sRejSaveReqSeq == reqSeq) {
                    s->srejActioned = 0;
                } else {
                    status = retransmitRequested(channel, s, reqSeq, FALSE);
                }
            } else {
                status = retransmitRequested(channel, s, reqSeq, FALSE);
                if (status == OI_L2CAP_ERTM_RETRANS_REQ_IFRAME_ERROR) return status;
                if (s->txState == E_RETRANSMIT_TX_WAIT_F) {
                    s->srejActioned = 1;
                    s->sRejSaveReqSeq = reqSeq;
                }
            }
            if (!OI_SUCCESS(status)) {
                OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to retransmit requested I-Frames %!.", status);
            }
            return status;
        }
    }
}

void releaseState(L2CAP_ERTM_STATE* s) {
    cancelTimer(&s->retransmissionTimer);
    cancelTimer(&s->monitorTimer);
    cancelTimer(&s->ackTimer);
    cancelTimer(&s->recoveryTimer);
    cancelTimer(&s->tailTimer);
    OI_SList_Destroy(s->retransmissionList);
    for (L2CAP_ERTM_RX_FRAME*& record : s->rxBuffer) {
        freeRecord(record);
        record = nullptr;
    }
    L2CAP_Sdu_Reset(&s->sdu);
    OI_Free(s);
}

}  // namespace

L2CAP_ERTM_STATE* BT_L2CAP_Ertm_State(const OI_L2CAP_CHANNEL* channel) {
    return stateOf(channel);
}

OI_STATUS BT_L2CAP_Ertm_InitState(OI_L2CAP_CHANNEL* channel) {
    if (!channel || !channel->conn) return OI_L2CAP_FLOW_INIT_INVALID_CHAN;
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    if (conn->modeState) {
        releaseState(static_cast<L2CAP_ERTM_STATE*>(conn->modeState));
        conn->modeState = nullptr;
    }
    auto* s = static_cast<L2CAP_ERTM_STATE*>(OI_Calloc(sizeof(L2CAP_ERTM_STATE)));
    if (!s) return OI_STATUS_OUT_OF_MEMORY;
    s->retransmissionList = OI_SList_Create(nullptr, freeListItem);
    if (!s->retransmissionList) {
        OI_Free(s);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    s->cid = channel->cid;
    s->txState = E_RETRANSMIT_TX_XMIT;
    s->rxState = E_RETRANSMIT_RX_RECV;
    s->timersEnabled = 1;
    conn->modeState = s;
    return OI_OK;
}

void BT_L2CAP_Ertm_FreeState(OI_L2CAP_CHANNEL* channel) {
    if (!channel || !channel->conn || !channel->conn->modeState) return;
    releaseState(static_cast<L2CAP_ERTM_STATE*>(channel->conn->modeState));
    channel->conn->modeState = nullptr;
}

OI_STATUS BT_L2CAP_Ertm_RecvFrame(OI_L2CAP_CHANNEL* channel, const OI_BYTE* pdu, OI_UINT16 length) {
    L2CAP_ERTM_STATE* s = stateOf(channel);
    if (!s) return OI_L2CAP_FLOW_UNEXPECTED_STATE;
    const OI_UINT16 mps =
        channel->conn->rxParams.mps ? channel->conn->rxParams.mps : BT_L2CAP_Flow_DefaultMps();
    L2CAP_ERTM_FRAME frame;
    // The receive path has checked and removed the FCS already.
    OI_STATUS status = L2CAP_ParseErtmFrame(pdu, length, FALSE, mps, &frame);
    switch (status) {
        case OI_OK:
            break;
        case OI_L2CAP_ERTM_RETRANS_BAD_LENGTH_RECVD_DATA:
            OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Received bad packet with length %d", length);
            dumpState(s);
            return status;
        case OI_L2CAP_ERTM_RETRANS_BAD_SFRAME_RECVD_DATA:
            OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Received bad S-Frame packet with length %d", length);
            dumpState(s);
            return status;
        case OI_L2CAP_ERTM_RETRANS_BAD_IFRAME_RECVD_DATA:
            OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Received bad I-Frame packet with length %d", length);
            dumpState(s);
            return status;
        default:
            // An I-frame above our MPS: the peer ignores what was agreed.
            OI_LOG_ERROR(OI_MODULE_L2CAP, status, "I-Frame payload of %d bytes exceeds MPS %d",
                         frame.payloadLength, mps);
            disconnect(channel);
            return status;
    }
    if (s->rxState > E_RETRANSMIT_RX_SREJ) {
        dumpState(s);
        dumpState(s);
        return OI_L2CAP_ERTM_RECVDATA_UNEXPECTED_STATE;
    }
    if (frame.control.isSFrame) return receiveSFrame(channel, s, &frame.control);
    return receiveIFrame(channel, s, &frame);
}

OI_STATUS BT_L2CAP_Streaming_RecvFrame(OI_L2CAP_CHANNEL* channel, const OI_BYTE* pdu, OI_UINT16 length) {
    if (!channel || !channel->conn || channel->conn->mode != L2CAP_FLOW_MODE_STREAMING) {
        return OI_L2CAP_FLOW_UNEXPECTED_STATE;
    }
    if (!channel->conn->modeState) {
        OI_STATUS status = BT_L2CAP_Ertm_InitState(channel);
        if (!OI_SUCCESS(status)) return status;
    }
    L2CAP_ERTM_STATE* s = stateOf(channel);
    const OI_UINT16 mps =
        channel->conn->rxParams.mps ? channel->conn->rxParams.mps : BT_L2CAP_Flow_DefaultMps();
    L2CAP_ERTM_FRAME frame;
    OI_STATUS status = L2CAP_ParseErtmFrame(pdu, length, FALSE, mps, &frame);
    if (!OI_SUCCESS(status)) return status;
    // Nothing is acknowledged or sent again in streaming mode.
    if (frame.control.isSFrame) return OI_OK;
    if (frame.control.txSeq != s->expectedTxSeq) {
        // Frames were lost: the SDU they belonged to cannot be completed.
        L2CAP_Sdu_Reset(&s->sdu);
    }
    s->expectedTxSeq = L2CAP_SeqNext(frame.control.txSeq);
    s->bufferSeq = s->expectedTxSeq;
    deliver(channel, s, frame.control.sar, frame.sduLength, frame.payload, frame.payloadLength, false);
    return OI_OK;
}

OI_STATUS BT_L2CAP_Ertm_IFrameSent(void* packet) {
    const OI_UINT16 cid = services().packetCid ? services().packetCid(packet) : 0;
    OI_L2CAP_CHANNEL* channel = channelOf(cid);
    if (!channel) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Can't get channel (0x%x), this is bad.", cid);
        return OI_L2CAP_FLOW_SENT_INVALID_CHANNEL;
    }
    L2CAP_ERTM_STATE* s = stateOf(channel);
    if (!s || channel->conn->mode != L2CAP_FLOW_MODE_E_RETRANSMIT) return OI_L2CAP_FLOW_UNEXPECTED_STATE;
    // Counted without a limit too (saturating), so that a first transmission is told apart.
    OI_UINT8* retryCount = packetRetryCount(packet);
    if (*retryCount < 0xFF) ++*retryCount;
    ++s->framesSent;
    const OI_UINT8 txSeq = packetTxSeq(packet);
    if (*retryCount == 1) s->sentTxSeq = L2CAP_SeqNext(txSeq);
    if (BT_L2CAP_Ertm_IsAcknowledged(cid, txSeq)) {
        // Acknowledged while it waited in the queue for its retransmission.
        freePacket(packet);
        return OI_OK;
    }
    insertFrame(s, packet);
    OI_STATUS status = startRetransmissionTimer(channel, s);
    if (!OI_SUCCESS(status))
        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to start retransmission timer %!.", status);
    armTailTimer(s);
    return OI_OK;
}

OI_STATUS BT_L2CAP_Ertm_NextTxSeq(OI_UINT16 cid, OI_UINT8* txSeq) {
    L2CAP_ERTM_STATE* s = stateOf(channelOf(cid));
    if (!s) return OI_L2CAP_FLOW_UNEXPECTED_STATE;
    *txSeq = static_cast<OI_UINT8>(s->nextTxSeq);
    s->nextTxSeq = L2CAP_SeqNext(*txSeq);
    return OI_OK;
}

OI_BOOL BT_L2CAP_Ertm_MaySendIFrame(OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* channel = channelOf(cid);
    if (!channel) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid channel 0x%x", cid);
        return FALSE;
    }
    if (channel->conn->mode != L2CAP_FLOW_MODE_E_RETRANSMIT) return TRUE;
    L2CAP_ERTM_STATE* s = stateOf(channel);
    if (!s) return FALSE;
    if (s->remoteBusy || s->txState != E_RETRANSMIT_TX_XMIT) return FALSE;
    // Frames sent and unacknowledged but not on the list wait in the queue for their
    // retransmission, ahead of any new frame: those are inside the peer's window already.
    const OI_UINT32 unacked =
        L2CAP_SeqDistance(static_cast<OI_UINT8>(s->sentTxSeq), static_cast<OI_UINT8>(s->expectedAckSeq));
    if (OI_SList_Count(s->retransmissionList) < unacked) return TRUE;
    return unacked < channel->conn->txParams.txWindow ? TRUE : FALSE;
}

OI_BOOL BT_L2CAP_Ertm_IsAcknowledged(OI_UINT16 cid, OI_UINT8 txSeq) {
    L2CAP_ERTM_STATE* s = stateOf(channelOf(cid));
    if (!s) return FALSE;
    const OI_UINT8 expectedAck = static_cast<OI_UINT8>(s->expectedAckSeq);
    return L2CAP_SeqDistance(txSeq, expectedAck) >=
                   L2CAP_SeqDistance(static_cast<OI_UINT8>(s->sentTxSeq), expectedAck)
               ? TRUE
               : FALSE;
}

OI_UINT16 BT_L2CAP_Ertm_UnackedCount(OI_UINT16 cid) {
    L2CAP_ERTM_STATE* s = stateOf(channelOf(cid));
    return s ? static_cast<OI_UINT16>(OI_SList_Count(s->retransmissionList)) : 0;
}

OI_STATUS BT_L2CAP_Ertm_EnableTimers(OI_UINT16 cid, OI_BOOL enable) {
    L2CAP_ERTM_STATE* s = stateOf(channelOf(cid));
    if (!s) return OI_L2CAP_FLOW_UNEXPECTED_STATE;
    s->timersEnabled = enable ? 1 : 0;
    if (!enable) {
        cancelTimer(&s->retransmissionTimer);
        cancelTimer(&s->monitorTimer);
        cancelTimer(&s->recoveryTimer);
        cancelTimer(&s->tailTimer);
    }
    return OI_OK;
}

OI_STATUS BT_L2CAP_Ertm_Poll(OI_L2CAP_CHANNEL* channel) {
    L2CAP_ERTM_STATE* s = stateOf(channel);
    if (!s) return OI_L2CAP_FLOW_UNEXPECTED_STATE;
    const OI_BOOL final = s->fBitPending ? TRUE : FALSE;
    OI_STATUS status = sendPoll(channel, s, final);
    if (!OI_SUCCESS(status)) return status;
    s->fBitPending = 0;
    enterWaitF(channel, s);
    return OI_OK;
}

OI_STATUS BT_L2CAP_Ertm_PollByCid(OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* channel = channelOf(cid);
    if (!channel) return OI_L2CAP_QOS_POKE_INVALID_CHAN;
    return BT_L2CAP_Ertm_Poll(channel);
}

void BT_L2CAP_Ertm_TakeIFrameFields(OI_L2CAP_CHANNEL* channel, OI_UINT8* reqSeq, OI_BOOL* final) {
    L2CAP_ERTM_STATE* s = stateOf(channel);
    if (!s) {
        *reqSeq = 0;
        *final = FALSE;
        return;
    }
    // BufferSeq, not ExpectedTxSeq: during SREJ recovery the frames asked for again must not
    // be acknowledged before they arrive.
    *reqSeq = static_cast<OI_UINT8>(s->bufferSeq);
    noteAckSent(s, static_cast<OI_UINT8>(s->bufferSeq));
    *final = s->fBitPending ? TRUE : FALSE;
    s->fBitPending = 0;
    s->ackCount = 0;
    cancelTimer(&s->ackTimer);
}

void BT_L2CAP_Ertm_DumpState(OI_L2CAP_CHANNEL* channel) {
    L2CAP_ERTM_STATE* s = stateOf(channel);
    if (s) dumpState(s);
}

void L2CAP_ERTM_ResetAll(void) {
    g = ErtmState{};
}
