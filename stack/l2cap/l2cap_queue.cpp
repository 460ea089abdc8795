/*
 * Keeps outgoing L2CAP packets in one queue per CID and feeds them to HCI as controller buffers
 * allow. A write copies its bytes into packet records, appends them and marks the scheduler ready;
 * the TxLoop thread or a kick then runs a pass, which serves late queues first and the rest in
 * ring order. A PDU that HCI takes in pieces moves to a shared fragmented queue until its last
 * piece is gone. Handlers chosen by channel mode decide when a queue may send and what becomes of
 * a sent packet, and a client table leads to the mode engines and writers.
 */
#include "stack/l2cap/l2cap_queue.h"

#include <pthread.h>
#include <string.h>

#include "stack/classic/devmgr_neighbours.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_data.h"
#include "stack/hci/hci_flow.h"
#include "stack/hci/hci_init.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/l2cap_fcs.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/l2cap_reset.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/seams.h"
#include "stack/runtime/stackwrapper.h"

namespace {

// The whole state of the scheduler, held once in g. The TxLoop works on it while holding the stack
// lock.
struct Scheduler {
    // Gate for registration, passes and the thread's loop; clearing it is what ends the TxLoop.
    OI_UINT8 running = 0;
    // EMPTY means nothing is queued, READY that a pass has something to look at, and HALT that
    // packets wait for something outside, such as controller buffers or credits.
    OI_UINT32 state = L2CAP_TXQ_EMPTY;
    // Head of a circular, doubly linked ring, or null without queues. Walks therefore use do-while
    // and stop on returning to the head.
    L2CAP_TX_QUEUE* queues = nullptr;
    OI_UINT8 nbQueues = 0;
    // Packets whose first piece HCI has taken, from whichever queue. They have left their own
    // queue's list by then.
    OI_SLIST* fragmentedQueue = nullptr;
    pthread_t thread{};
    // True only while there is a thread that Queue_Terminate still has to join.
    bool haveThread = false;
    OI_COND cond;
    bool haveCond = false;
    // Set for the length of a pass, so that a nested call can tell it runs inside one.
    bool inPass = false;
    L2CAP_QUEUE_CLIENT client;
};

Scheduler g;

const char* stateText(OI_UINT32 s) {
    switch (s) {
        case L2CAP_TXQ_EMPTY:
            return "EMPTY";
        case L2CAP_TXQ_HALT:
            return "HALT";
        case L2CAP_TXQ_READY:
            return "READY";
        default:
            return "???";
    }
}

// Wraps after about 49 days; users compare times by unsigned difference, which a wrap does not
// disturb.
OI_UINT32 nowMs() { return static_cast<OI_UINT32>(OI_Time_NowMs()); }

// Null when no channel has this CID; the callers treat that as an ordinary case.
OI_L2CAP_CHANNEL* channelOf(OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* c = nullptr;
    return OI_ChanMan_GetChannel(cid, &c) == OI_OK ? c : nullptr;
}

bool isConnectionKind(const OI_L2CAP_CHANNEL* c) {
    return c && c->conn && (c->kind == L2CAP_CHANNEL_CONNECTION || c->kind == L2CAP_CHANNEL_COMPANION);
}

bool usesFcs(OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* c = channelOf(cid);
    return isConnectionKind(c) && c->conn->fcs;
}

// ---- Links -------------------------------------------------------------------------------

enum class LinkClass { Dead, Acl, Broadcast, Le, Other };

// A packet keeps its link's record pointer after the link may have gone, so the record is
// only looked at once the HCI lists say it is still theirs.
LinkClass classOf(const OI_HCI_CONNECTION* link) {
    // The pointer is only compared until a list confirms it. A link that is on no list, or listed
    // as disconnected, counts as Dead.
    if (!link) return LinkClass::Dead;
    if (link == OI_HCI_ActiveBroadcastConnection() || link == OI_HCI_PiconetBroadcastConnection())
        return LinkClass::Broadcast;
    if (OI_HCI_IsAclConnection(link)) return link->acl.state == OI_HCI_DISCONNECTED ? LinkClass::Dead : LinkClass::Acl;
    if (OI_HCI_IsLeConnection(link)) return link->le.linkState == OI_HCI_DISCONNECTED ? LinkClass::Dead : LinkClass::Le;
    if (OI_HCI_IsOtherConnection(link))
        return link->other.state == OI_HCI_DISCONNECTED ? LinkClass::Dead : LinkClass::Other;
    return LinkClass::Dead;
}

bool kindReady(LinkClass k) {
    const OI_HCI_FLOW* f = OI_HCIFlow_State();
    switch (k) {
        case LinkClass::Acl:
        case LinkClass::Broadcast:
            return f->readyToTransmitAcl;
        case LinkClass::Le:
            return f->readyToTransmitLe;
        case LinkClass::Other:
            return f->readyToTransmitOther;
        // Ready on purpose: a packet of a dead link must be picked, so that sendPiece can refuse
        // it and the pass discard it. Otherwise it would block its queue for good.
        case LinkClass::Dead:
            return true;
    }
    return false;
}

// ---- Packets and lists -------------------------------------------------------------------

void freePacketItem(void* item) { BT_L2CAP_Queue_FreePacket(static_cast<L2CAP_PACKET*>(item)); }

// The free function given here is what makes clearing or destroying a list free its packets too. A
// removal with FALSE leaves the packet to the caller.
OI_SLIST* newList() { return OI_SList_Create(nullptr, freePacketItem); }

// The number of packets that count against maxPackets. Retransmissions stand in the same list but
// were counted when first written: 10 I-frames of which 3 are retransmissions give 7.
OI_UINT32 dataCount(const L2CAP_TX_QUEUE* q) {
    OI_UINT32 n = OI_SList_Count(q->iFrames);
    if (q->retransmitEnabled) n = n > q->retransmissionsQueued ? n - q->retransmissionsQueued : 0;
    return n;
}

// Tells HALT from EMPTY at the end of a pass.
bool anyQueued() {
    if (OI_SList_Count(g.fragmentedQueue)) return true;
    L2CAP_TX_QUEUE* q = g.queues;
    if (!q) return false;
    do {
        if (OI_SList_Count(q->iFrames) || OI_SList_Count(q->sFrames)) return true;
        q = q->nextQueue;
    } while (q != g.queues);
    return false;
}

// Appends, reporting a node that could not be allocated.
bool addTail(OI_SLIST* list, L2CAP_PACKET* p) {
    // The count before and after shows whether a node was really linked; if not, the packet still
    // belongs to the caller.
    OI_UINT32 before = OI_SList_Count(list);
    OI_SList_AddTail(list, p, 0);
    return OI_SList_Count(list) != before;
}

bool addHead(OI_SLIST* list, L2CAP_PACKET* p) {
    OI_UINT32 before = OI_SList_Count(list);
    OI_SList_AddHead(list, p, 0);
    return OI_SList_Count(list) != before;
}

OI_SLIST_NODE* findNode(OI_SLIST* list, const void* item) {
    for (OI_SLIST_NODE* n = OI_SList_First(list); n; n = n->next) {
        if (n->item == item) return n;
    }
    return nullptr;
}

// Removes (and frees) the packets of a list that match.
template <typename Match>
OI_UINT32 dropMatching(OI_SLIST* list, Match match) {
    OI_UINT32 n = 0;
    OI_SLIST_NODE* node = OI_SList_First(list);
    while (node) {
        // Read before the removal, which frees the node.
        OI_SLIST_NODE* next = node->next;
        if (match(static_cast<L2CAP_PACKET*>(node->item))) {
            OI_SList_RemoveNode(list, node, TRUE);
            ++n;
        }
        node = next;
    }
    return n;
}

// ---- The queue list ----------------------------------------------------------------------

void unlinkQueue(L2CAP_TX_QUEUE* q) {
    // A queue alone in the ring points to itself, and its removal empties the ring. Otherwise both
    // neighbours are joined and the head moves on if it was the one leaving. The removed queue is
    // left pointing to itself.
    if (q->nextQueue == q) {
        g.queues = nullptr;
    } else {
        q->previousQueue->nextQueue = q->nextQueue;
        q->nextQueue->previousQueue = q->previousQueue;
        if (g.queues == q) g.queues = q->nextQueue;
    }
    q->nextQueue = q->previousQueue = q;
}

// Does not change the head. Inserting before the head therefore puts the queue at the end of the
// ring, unless the caller also moves g.queues.
void insertBefore(L2CAP_TX_QUEUE* at, L2CAP_TX_QUEUE* q) {
    q->nextQueue = at;
    q->previousQueue = at->previousQueue;
    at->previousQueue->nextQueue = q;
    at->previousQueue = q;
}

void insertByPriority(L2CAP_TX_QUEUE* q) {
    if (!g.queues) {
        q->nextQueue = q->previousQueue = q;
        g.queues = q;
        return;
    }
    // Only a strictly higher priority takes the head; an equal one goes behind its peers. A ring
    // of 10, 5, 1 becomes 10, 5, 5, 1 when another 5 arrives, with the new one second among the
    // fives.
    if (g.queues->priority < q->priority) {
        insertBefore(g.queues, q);
        g.queues = q;
        return;
    }
    // Behind every queue of greater or equal priority.
    L2CAP_TX_QUEUE* at = g.queues;
    do {
        if (at->priority < q->priority) break;
        at = at->nextQueue;
    } while (at != g.queues);
    // When no queue has a lower priority the loop has come back to the head, and inserting before
    // the head appends at the end.
    insertBefore(at, q);
}

// Puts a queue first whatever its priority, so the ring is in priority order only while no queue
// has been moved this way.
void moveToHead(L2CAP_TX_QUEUE* q) {
    if (g.queues == q) return;
    unlinkQueue(q);
    if (!g.queues) {
        g.queues = q;
        return;
    }
    insertBefore(g.queues, q);
    g.queues = q;
}

// Only marks that there is work. The TxLoop learns of it through OI_L2CAP_TxPending and
// OI_L2CAP_WakeTxLoop, which Queue_Init hands to the runtime.
void setReady() { g.state = L2CAP_TXQ_READY; }

// ---- Kinds of queue ----------------------------------------------------------------------

bool channelMaySendIFrame(OI_UINT16 cid) {
    // Without a mode engine in the client table nothing limits I-frames; with one, a channel that
    // no longer exists may not send.
    if (!g.client.ertmMaySendIFrame) return true;
    OI_L2CAP_CHANNEL* c = channelOf(cid);
    return c && g.client.ertmMaySendIFrame(c);
}

OI_UINT8 segmentsPerSdu(OI_UINT16 cid) {
    // The count falls back to 1 without an engine or a channel, which makes the queue's space
    // rules those of single packets.
    if (!g.client.leSegmentsPerSdu) return 1;
    OI_L2CAP_CHANNEL* c = channelOf(cid);
    return c ? g.client.leSegmentsPerSdu(c) : 1;
}

// I-frames of the largest SDU an enhanced-retransmission channel may write: its MTU cut to
// the send MPS as the SDU framing cuts it. 1 when either is unknown.
OI_UINT32 ertmSegmentsPerSdu(OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* c = channelOf(cid);
    if (!c || !c->conn || !g.client.ertmSendMps) return 1;
    // Bytes of each I-frame that are not payload: 4 of header and 2 of control, plus 2 of FCS when
    // the channel uses it.
    const OI_UINT32 overhead = c->conn->fcs ? 8 : 6;
    const OI_UINT32 mps = g.client.ertmSendMps(c);
    const OI_UINT32 mtu = c->conn->outMtu;
    // At or below this size the first frame, which also carries the 2-byte SDU length, would have
    // no room for payload, and the unsigned subtraction below could wrap.
    if (mps <= overhead + 2 || mtu == 0) return 1;
    const OI_UINT32 size = mps - overhead;
    // The first frame holds size - 2 bytes and the others size. With an FCS, an MPS of 100 gives
    // size 92, so an MTU of 200 is cut into 90 + 92 + 18, and the formula gives 1 + (110 + 91) /
    // 92 = 3.
    return mtu <= size ? 1 : 1 + (mtu - (size - 2) + size - 1) / size;
}

// Whether an enhanced-retransmission queue holding `queued` data frames takes any SDU the
// channel may write: its writer is told it may write again only then, since the frames of one
// SDU are queued all or none.
bool ertmRoomForSdu(const L2CAP_TX_QUEUE* q, OI_UINT32 queued) {
    // An empty queue always has room, even for an SDU of more frames than the limit, as in
    // BT_L2CAP_Queue_AddSdu. With a limit of 10 and 3 frames per SDU, 7 queued frames still leave
    // room and 8 do not.
    return queued == 0 || queued + ertmSegmentsPerSdu(q->cid) <= q->maxPackets;
}

void refreshWhenIdle(L2CAP_TX_QUEUE* q) {
    // An idle queue without a latency does not grow late, so its next packet gets no lead over
    // others. A queue with a latency keeps its old time and is served early after a pause.
    if (q->latency == L2CAP_NO_LATENCY) q->lastServed = nowMs();
}

// The link-level part of admission shared by the kinds of queue.
bool linkAdmits(L2CAP_PACKET* p, OI_UINT8 priority, bool leCredit) {
    LinkClass k = classOf(p->handle);
    switch (k) {
        case LinkClass::Dead:
            return true;  // it goes to HCI, which refuses it, and the packet is discarded
        case LinkClass::Le:
            // An unmetered LE link needs no controller buffer for basic traffic. Credit-based
            // queues pass leCredit and go through the readiness checks regardless.
            if (!leCredit && p->handle->le.unmetered) return true;
            if (!kindReady(k) || !OI_HCI_LeReadyToTransmit(p->handle)) return false;
            break;
        case LinkClass::Acl:
            if (!kindReady(k) || !OI_HCI_AclReadyToTransmit(p->handle)) return false;
            break;
        case LinkClass::Broadcast:
        case LinkClass::Other:
            if (!kindReady(k)) return false;
            break;
    }
    // Buffers being free is not enough: the link must also stay within its share of them.
    return BT_L2CAP_Queue_LinkMayTransmit(p->handle, priority);
}

OI_BOOL basicReady(L2CAP_TX_QUEUE* q, L2CAP_PACKET** out) {
    if (q->stalled) return FALSE;
    auto* p = static_cast<L2CAP_PACKET*>(OI_SList_PeekHead(q->iFrames));
    if (!p) {
        // With nothing queued the lateness clock is moved on here, since each pass asks idle
        // queues as well.
        refreshWhenIdle(q);
        return FALSE;
    }
    // Uses the priority stored in the packet when it was written. A later change of the queue's
    // priority does not reach packets already waiting here, whereas ertmReady reads the queue's
    // own.
    if (!linkAdmits(p, p->priority, false)) return FALSE;
    *out = p;
    return TRUE;
}

OI_BOOL leReady(L2CAP_TX_QUEUE* q, L2CAP_PACKET** out) {
    auto* p = static_cast<L2CAP_PACKET*>(OI_SList_PeekHead(q->iFrames));
    if (!p) {
        refreshWhenIdle(q);
        return FALSE;
    }
    // The peer's credits come before the link's buffers: without a credit the K-frame may not go,
    // however many buffers are free. The credit itself is taken in leSent.
    if (g.client.leHasCredit) {
        OI_L2CAP_CHANNEL* c = channelOf(q->cid);
        if (!c || !g.client.leHasCredit(c)) return FALSE;
    }
    if (!linkAdmits(p, p->priority, true)) return FALSE;
    *out = p;
    return TRUE;
}

void dequeueHead(L2CAP_TX_QUEUE* q, L2CAP_PACKET* p);

// Retransmissions wait at the head of the I-frames. One the peer acknowledged meanwhile (its
// first copy arrived after all) must not go again: a late copy would reach a receiver whose
// window has moved on, where it may pass for a new frame far ahead of the others.
void dropAcknowledgedRetransmissions(L2CAP_TX_QUEUE* q) {
    if (!g.client.ertmAcknowledged) return;
    OI_L2CAP_CHANNEL* c = channelOf(q->cid);
    if (!c) return;
    while (q->retransmissionsQueued > 0) {
        auto* p = static_cast<L2CAP_PACKET*>(OI_SList_PeekHead(q->iFrames));
        // Stops at the first frame that is no retransmission or is still unacknowledged, so frames
        // behind it are left for a later look.
        if (!p || p->retryCount == 0 || !g.client.ertmAcknowledged(c, p)) return;
        // Also lowers retransmissionsQueued, which is what brings the loop to its end.
        dequeueHead(q, p);
        BT_L2CAP_Queue_FreePacket(p);
    }
}

OI_BOOL ertmReady(L2CAP_TX_QUEUE* q, L2CAP_PACKET** out) {
    if (q->stalled) return FALSE;
    dropAcknowledgedRetransmissions(q);
    // S-frames go ahead of data, so acknowledgements are not held up by queued I-frames. The send
    // window is not looked at here; select checks it before an I-frame is picked.
    auto* p = static_cast<L2CAP_PACKET*>(OI_SList_PeekHead(q->sFrames));
    if (!p) p = static_cast<L2CAP_PACKET*>(OI_SList_PeekHead(q->iFrames));
    if (!p) {
        refreshWhenIdle(q);
        return FALSE;
    }
    if (!linkAdmits(p, q->priority, false)) return FALSE;
    *out = p;
    return TRUE;
}

void basicSent(L2CAP_TX_QUEUE*, L2CAP_PACKET* p) { BT_L2CAP_Queue_FreePacket(p); }

void leSent(L2CAP_TX_QUEUE* q, L2CAP_PACKET* p) {
    // One credit per K-frame, taken when it leaves the queue for good, however many pieces HCI cut
    // it into.
    if (g.client.leConsumeCredit) {
        OI_L2CAP_CHANNEL* c = channelOf(q->cid);
        if (c) g.client.leConsumeCredit(c);
    }
    BT_L2CAP_Queue_FreePacket(p);
}

// S-frames are done once sent. An I-frame must stay available until the peer acknowledges it, so
// it goes to the mode engine, which may give it back through BT_L2CAP_Queue_Retransmit.
void ertmSent(L2CAP_TX_QUEUE*, L2CAP_PACKET* p) {
    if (p->frameType != L2CAP_FRAME_IFRAME) {
        BT_L2CAP_Queue_FreePacket(p);
        return;
    }
    // The frame header goes; the payload stays for a retransmission, rebuilt when picked.
    OI_MBUF_Free(p->mbuf);
    p->mbuf = nullptr;
    if (p->payloadMBuf) OI_MBUF_Rewind(p->payloadMBuf);
    // On OI_OK the engine owns the packet and it must not be touched here any more; otherwise it
    // is freed.
    if (!g.client.ertmIFrameSent || g.client.ertmIFrameSent(p) != OI_OK) BT_L2CAP_Queue_FreePacket(p);
}

// Picks the pair of handlers that the scheduler calls through the queue. With both flags set, ertm
// wins.
void installKind(L2CAP_TX_QUEUE* q, bool ertm, bool le) {
    q->retransmitEnabled = ertm ? 1 : 0;
    if (ertm) {
        q->readyForTx = ertmReady;
        q->packetSent = ertmSent;
    } else if (le) {
        q->readyForTx = leReady;
        q->packetSent = leSent;
    } else {
        q->readyForTx = basicReady;
        q->packetSent = basicSent;
    }
}

// ---- Space notification and send time-out ------------------------------------------------

void spaceAvailable(OI_DISPATCH_ARG* arg) {
    OI_UINT16 cid = Dispatch_GetArg(arg, OI_UINT16);
    // Runs later, from the dispatcher, and carries only the CID, so a queue that has gone in the
    // meantime does no harm here.
    if (g.client.completeWrite) g.client.completeWrite(cid);
}

// Posted instead of called, because packets leave their queue in the middle of a pass, and the
// writer's code would otherwise run and write again while the pass still holds its pick.
void postSpace(OI_UINT16 cid) {
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, cid);
    OI_STATUS s = OI_Dispatch_RegisterFunc(spaceAvailable, &arg, nullptr);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Could not post the write completion");
}

void sendTimeout(OI_DISPATCH_ARG* arg) {
    OI_UINT16 cid = Dispatch_GetArg(arg, OI_UINT16);
    L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(cid);
    if (!q) {
        OI_AssertCapture();
        return;
    }
    // Cleared before the callback runs: the timer has fired, and a write from inside the callback
    // must be able to arm a new one.
    q->sendTimer = 0;
    if (q->sendTimeoutCb) q->sendTimeoutCb(cid);
}

void armSendTimer(L2CAP_TX_QUEUE* q) {
    if (!q->sendTimeoutCb) return;
    // A timer already running is pushed back by each write. Only when there is none, or it can no
    // longer be changed, is a new one registered.
    if (q->sendTimer && OI_Dispatch_SetFuncTimeout(q->sendTimer, L2CAP_SEND_TIMEOUT_TICKS) == OI_OK) return;
    OI_DISPATCH_ARG arg;
    OI_UINT16 cid = q->cid;
    Dispatch_SetArg(arg, cid);
    if (OI_Dispatch_RegisterTimedFunc(sendTimeout, &arg, L2CAP_SEND_TIMEOUT_TICKS, &q->sendTimer) != OI_OK)
        q->sendTimer = 0;
}

void cancelSendTimer(L2CAP_TX_QUEUE* q) {
    if (q->sendTimer) OI_Dispatch_CancelFunc(q->sendTimer);
    q->sendTimer = 0;
}

// A dequeue that brings a full queue back below its limit tells the writer.
void afterDequeue(L2CAP_TX_QUEUE* q, OI_UINT32 countBefore) {
    bool notify;
    if (q->retransmitEnabled) {
        // True only for the dequeue that crosses the line. With a limit of 10 and 3 frames per
        // SDU, going from 8 to 7 notifies, while going from 7 to 6 does not.
        notify = countBefore > 0 && !ertmRoomForSdu(q, countBefore) && ertmRoomForSdu(q, countBefore - 1);
    } else if (OI_L2CAP_IsLeCreditChannel(q->cid)) {
        OI_UINT8 spsdu = segmentsPerSdu(q->cid);
        // Matches the answer of BT_L2CAP_Queue_AddSdu. With a limit of 15 and 4 segments per SDU,
        // a write that leaves 11 queued tells its writer to wait, and the dequeue from 11 to 10 is
        // the one that notifies.
        notify = q->maxPackets >= spsdu && countBefore == static_cast<OI_UINT32>(q->maxPackets - spsdu);
    } else {
        notify = countBefore >= q->maxPackets;
    }
    // A writer that was refused outright is told at the next dequeue, whatever the count, and only
    // once.
    if (notify || q->writerWaiting) {
        q->writerWaiting = 0;
        postSpace(q->cid);
    }
}

// ---- The pass ----------------------------------------------------------------------------

void dumpAndAssert() {
    OI_L2CAP_DumpQueues();
    OI_AssertCapture();
}

// Whether the rest of a started PDU may go now.
bool fragmentMayGo(const L2CAP_PACKET* p) {
    // Asks only whether the kind of link is ready and skips the link's share of buffers, because a
    // PDU once started has to be finished before another can start on that link.
    LinkClass k = classOf(p->handle);
    if (k == LinkClass::Dead || kindReady(k)) return true;
    return k == LinkClass::Le && p->handle->le.unmetered;
}

// A fragment waiting on the fragmented queue that may go now (any link when none is given).
// With a link given, a started PDU of that link that may not go yet blocks the link: *blocked
// is set, and no other PDU may start on it meanwhile.
OI_SLIST_NODE* nextFragment(const OI_HCI_CONNECTION* link, bool* blocked = nullptr) {
    for (OI_SLIST_NODE* n = OI_SList_First(g.fragmentedQueue); n; n = n->next) {
        auto* p = static_cast<L2CAP_PACKET*>(n->item);
        if (link && p->handle != link) continue;
        if (fragmentMayGo(p)) {
            // Moved to the front so that the following pieces of the same PDU are found first.
            OI_SList_MoveToHead(g.fragmentedQueue, n);
            return OI_SList_First(g.fragmentedQueue);
        }
        // Nothing behind this entry is tried for the link, since a later PDU must not overtake one
        // that has started.
        if (link && blocked) {
            *blocked = true;
            return nullptr;
        }
    }
    return nullptr;
}

// What a pass sends next. The queue may be null for a fragment whose queue is gone, and
// fromFragments tells finish which list the packet must leave.
struct Pick {
    L2CAP_PACKET* packet = nullptr;
    L2CAP_TX_QUEUE* queue = nullptr;  // the packet's own queue
    bool fromFragments = false;
};

// Asks a queue for something to send. The answer need not be its own packet: a PDU already started
// on the same link takes precedence, whichever queue it came from. FALSE leaves the packets where
// they are, although acknowledged retransmissions may have been dropped on the way.
bool select(L2CAP_TX_QUEUE* q, OI_UINT32 now, Pick* pick) {
    L2CAP_PACKET* candidate = nullptr;
    if (!q->readyForTx(q, &candidate) || !candidate) return false;
    // One PDU's pieces stay together on their link: a started PDU of the same link goes first,
    // and while it may not go, nothing else starts on that link.
    bool blocked = false;
    OI_SLIST_NODE* n = nextFragment(candidate->handle, &blocked);
    if (blocked) return false;
    if (n) {
        auto* f = static_cast<L2CAP_PACKET*>(n->item);
        L2CAP_TX_QUEUE* owner = BT_L2CAP_Queue_Find(f->cid);
        if (!owner) {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                              "Fragmented packet with cid 0x%4x available, but no queue with corresponding CID exists",
                              f->cid);
            OI_AssertCapture();
            return false;
        }
        // The rest of a started I-frame is held to the send window like a new one.
        if (owner->retransmitEnabled && f->frameType == L2CAP_FRAME_IFRAME && !channelMaySendIFrame(f->cid))
            return false;
        // The queue that owns the fragment counts as served, not the one that was asked.
        owner->lastServed = now;
        *pick = Pick{f, owner, true};
        return true;
    }
    L2CAP_PACKET* p;
    if (q->retransmitEnabled) {
        // Same order as in ertmReady: S-frames first and without a window check, then I-frames as
        // far as the window lets them.
        p = static_cast<L2CAP_PACKET*>(OI_SList_PeekHead(q->sFrames));
        if (!p) {
            p = static_cast<L2CAP_PACKET*>(OI_SList_PeekHead(q->iFrames));
            if (!p || !channelMaySendIFrame(q->cid)) return false;
            // Built as late as possible, so that the header carries the acknowledgement of this
            // moment. A frame that already has its bytes, because HCI turned it away before, is
            // not built again.
            if (!p->mbuf && BT_L2CAP_Queue_BuildIFrameHeader(p) != OI_OK) return false;
        }
    } else {
        p = static_cast<L2CAP_PACKET*>(OI_SList_PeekHead(q->iFrames));
    }
    if (!p) return false;
    q->lastServed = now;
    *pick = Pick{p, q, false};
    return true;
}

bool overdue(const L2CAP_TX_QUEUE* q, OI_UINT32 now) {
    // Unsigned, so it stays right when the clock wraps: now = 5 and lastServed = 0xFFFFFFFB give
    // 10.
    OI_UINT32 waited = now - q->lastServed;
    // Without a latency of its own a queue becomes overdue after the common starvation limit,
    // which keeps low priorities from waiting for ever behind busy high ones.
    return q->latency == L2CAP_NO_LATENCY ? waited > L2CAP_STARVATION_MS : waited > q->latency;
}

// Looks for work in three rounds: overdue queues in ring order, then every queue in ring order,
// then started PDUs on any link. The scan begins at the head again for each packet, so a
// high-priority queue that gets a packet during a pass is noticed at once.
bool findWork(Pick* pick) {
    OI_UINT32 now = nowMs();
    if (g.queues) {
        L2CAP_TX_QUEUE* q = g.queues;
        do {
            L2CAP_TX_QUEUE* next = q->nextQueue;
            if (overdue(q, now) && select(q, now, pick)) return true;
            q = next;
        } while (q != g.queues);
        q = g.queues;
        do {
            L2CAP_TX_QUEUE* next = q->nextQueue;
            if (select(q, now, pick)) return true;
            q = next;
        } while (q != g.queues);
    }
    // Reaches started PDUs that no queue led to, for example when the queue has nothing further to
    // send and so offers no candidate.
    if (OI_SLIST_NODE* n = nextFragment(nullptr)) {
        auto* f = static_cast<L2CAP_PACKET*>(n->item);
        *pick = Pick{f, BT_L2CAP_Queue_Find(f->cid), true};
        return true;
    }
    return false;
}

// Offers the packet to HCI once. HCI may take a part of it, in which case sendState stays STARTED
// and the mbuf is left at the first byte not yet taken.
OI_STATUS sendPiece(L2CAP_PACKET* p) {
    // A refusal HCI will take back later (busy, not ready) keeps the packet as it was, even when
    // the transport had already read bytes of it.
    const OI_UINT32 stateBefore = p->sendState;
    const OI_UINT8 cell = p->mbuf->currCell;
    const OI_UINT16 readPos = p->mbuf->readPos, before = OI_MBUF_NumBytes(p->mbuf);
    // The packet boundary flag of HCI ACL data: 2 begins a flushable PDU, 0 a non-flushable one,
    // and 1 continues a PDU. Reliable packets get 0 only if the local controller supports that
    // flag.
    OI_UINT8 boundary;
    if (p->sendState == L2CAP_SEND_NOT_STARTED) {
        p->sendState = L2CAP_SEND_STARTED;
        // The external transport knows only first (0) and continuing (1) pieces.
        if (classOf(p->handle) == LinkClass::Other) boundary = 0;
        else boundary = p->reliable && OI_HCI_LocalNonFlushablePbf() ? 0 : 2;
    } else {
        boundary = 1;
    }
    // A link that went away leaves a dangling record pointer: HCI is never given it.
    if (classOf(p->handle) == LinkClass::Dead) return OI_HCI_NO_SUCH_CONNECTION;
    OI_STATUS s = OI_HCIAPI_WriteAclData(p->handle, boundary, static_cast<OI_UINT8>(p->broadcast), p->mbuf);
    if (s == OI_OK && OI_MBUF_NumBytes(p->mbuf) == before) {
        // Nothing of it was taken (no controller buffer size known): it would be offered for ever.
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "HCI took no byte of a packet of %d bytes", before);
        return OI_STATUS_INTERNAL_ERROR;
    }
    if (s == OI_OK) {
        // No bytes left means that the last piece went; otherwise the pass has to offer the rest.
        p->sendState = OI_MBUF_NumBytes(p->mbuf) == 0 ? L2CAP_SEND_FINISHED : L2CAP_SEND_STARTED;
        return OI_OK;
    }
    // The old state matters as much as the read position: a first piece that was refused goes back
    // to NOT_STARTED, so its next attempt is again marked as a beginning and not as a
    // continuation.
    if (s == OI_BUSY_FAIL || s == OI_HCI_TRANSMIT_NOT_READY) {
        p->sendState = stateBefore;
        p->mbuf->currCell = cell;
        p->mbuf->readPos = readPos;
        p->mbuf->numBytes = before;
    }
    // Transmit-not-ready without LE data in HCI means the flow accounting and the scheduler's
    // admission disagree. That is logged loudly but not fatal: the pass ends, the packet
    // stays queued and goes once HCI reports free buffers.
    if (s == OI_HCI_TRANSMIT_NOT_READY && OI_HCI_LeTxPendingCount() == 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "HCI refused a packet the scheduler admitted");
    }
    OI_LOG_ERROR(OI_MODULE_L2CAP, s, "OI_HCIAPI_WriteAclData failed with %!", s);
    return s;
}

OI_SLIST* listOf(L2CAP_TX_QUEUE* q, const L2CAP_PACKET* p) {
    // Queues outside enhanced retransmission have no S-frame list and keep everything in iFrames.
    return q->retransmitEnabled && p->frameType == L2CAP_FRAME_SFRAME ? q->sFrames : q->iFrames;
}

// Takes the picked packet off the head of its queue's list (a packet lives on exactly one
// list: its queue's, or the fragmented queue once its first piece went) and tells the writer
// when that made room.
void dequeueHead(L2CAP_TX_QUEUE* q, L2CAP_PACKET* p) {
    OI_SLIST* list = listOf(q, p);
    // Counted without retransmissions. Taking one of 3 retransmissions off a list of 10 leaves the
    // count at 7, and the writer is not told.
    OI_UINT32 before = dataCount(q);
    if (OI_SList_PeekHead(list) != p) {
        // The picked packet should be at the head. If it is not, the state is dumped and the
        // packet is still unlinked by pointer, so that it cannot end up on two lists.
        dumpAndAssert();
        if (OI_SLIST_NODE* n = findNode(list, p)) OI_SList_RemoveNode(list, n, FALSE);
    } else {
        OI_SList_RemoveHead(list, FALSE);
    }
    // Retransmitted frames stand at the head, so the first ones to leave are those.
    if (list == q->iFrames && q->retransmitEnabled && q->retransmissionsQueued > 0) --q->retransmissionsQueued;
    // A retransmission leaving makes no room: new frames are counted without them.
    if (p->frameType != L2CAP_FRAME_SFRAME && dataCount(q) < before) afterDequeue(q, before);
}

// Ends a finished packet's time in the queue. FALSE when the pass must stop.
bool finish(const Pick& pick) {
    L2CAP_PACKET* p = pick.packet;
    OI_L2CAP_CHANNEL* c = channelOf(p->cid);
    // Counted when the packet is finished, not per piece, and S-frames are left out.
    if (c && p->frameType != L2CAP_FRAME_SFRAME) c->bytesSent += p->totalSize;
    if (p->completionCallback && classOf(p->handle) != LinkClass::Dead) {
        // The link holds one callback and a countdown, set to the packets outstanding at this
        // moment; a later packet with a callback replaces both. The class was checked first
        // because the link pointer may be stale.
        p->handle->completionCallback = p->completionCallback;
        p->handle->completionCountdown = static_cast<OI_INT16>(OI_HCI_GetNumOutstandingPackets(p->handle));
    }
    L2CAP_TX_QUEUE* q = pick.queue;
    if (pick.fromFragments) {
        // Unlinked with FALSE, as the packet is still needed for packetSent.
        if (OI_SLIST_NODE* n = findNode(g.fragmentedQueue, p)) OI_SList_RemoveNode(g.fragmentedQueue, n, FALSE);
        if (!q) {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "could not find the original Queue for a packet, can't free it.");
            OI_AssertCapture();
            BT_L2CAP_Queue_FreePacket(p);
            return false;
        }
    } else {
        dequeueHead(q, p);
    }
    // The send timer watches for progress, so a finished packet stops it. The next write arms it
    // again.
    if (q->sendTimeoutCb) cancelSendTimer(q);
    // Last, since the handler frees the packet or passes it on.
    q->packetSent(q, p);
    return true;
}

// Frees the packets of a list that match; the fragmented queue is its own list.
template <typename Match>
void purge(L2CAP_TX_QUEUE* q, Match match) {
    for (OI_SLIST* list : {q->iFrames, q->sFrames}) dropMatching(list, match);
    // Retransmissions may be among the packets removed, and the counter must never exceed what the
    // list holds.
    if (q->retransmissionsQueued > OI_SList_Count(q->iFrames)) q->retransmissionsQueued = OI_SList_Count(q->iFrames);
}

}  // namespace

// ---- Client table ------------------------------------------------------------------------

void BT_L2CAP_Queue_SetClient(const L2CAP_QUEUE_CLIENT* client) {
    // The table is copied, so the caller's may go out of scope. Null clears every entry, and the
    // code here then takes its defaults for missing callbacks.
    g.client = client ? *client : L2CAP_QUEUE_CLIENT{};
}
const L2CAP_QUEUE_CLIENT* BT_L2CAP_Queue_Client(void) {
    return &g.client;
}

void BT_L2CAP_Queue_FreePacket(L2CAP_PACKET* packet) {
    if (!packet) return;
    OI_MBUF_Free(packet->mbuf);
    OI_MBUF_Free(packet->payloadMBuf);
    OI_Free(packet);
}

// ---- Start and stop ----------------------------------------------------------------------

namespace {

// Body of the transmit thread. It holds the stack lock all the time except while it waits on the
// condition, so passes run by other threads under that lock never overlap with its own.
void* txLoop(void*) {
    OI_Thread_SetName("TxLoop");
    OI_StackLock();
    while (g.running) {
        BT_L2CAP_Queue_Schedule();
        // The pass may itself have ended in Queue_Terminate, which destroys the condition; waiting
        // on it then would be an error.
        if (!g.running) break;
        OI_StackLock_CondWait(&g.cond);
    }
    OI_StackUnlock();
    return nullptr;
}

// Frees a queue that is already out of the ring, along with its timer and waiting packets. Its
// started PDUs on the fragmented queue are the caller's business.
void destroyQueue(L2CAP_TX_QUEUE* q) {
    cancelSendTimer(q);
    OI_SList_Destroy(q->iFrames);
    OI_SList_Destroy(q->sFrames);
    OI_L2CAP_CHANNEL* c = channelOf(q->cid);
    // Only cleared if the channel still points to this queue, since it may have been given
    // another.
    if (c && c->txQueue == q) c->txQueue = nullptr;
    OI_Free(q);
}

}  // namespace

// Sets up the condition, the fragmented queue and the two fixed queues, and creates the thread
// last, so that it finds everything in place. On failure each step is undone and a new attempt can
// start from nothing.
OI_STATUS Queue_Init(void) {
    if (g.running || g.queues) return OI_STATUS_ALREADY_INITIALIZED;
    // Set this early because BT_L2CAP_Queue_Register refuses to work while it is 0.
    g.running = 1;
    g.state = L2CAP_TXQ_EMPTY;
    g.nbQueues = 0;
    if (!OI_Cond_Init(&g.cond)) {
        g.running = 0;
        return OI_L2CAP_QUEUE_THREAD_CREATION_FAILED;
    }
    g.haveCond = true;
    g.fragmentedQueue = newList();
    L2CAP_TX_QUEUE* q;
    OI_STATUS s = g.fragmentedQueue ? OI_OK : OI_STATUS_OUT_OF_MEMORY;
    // Signalling gets priority 10 and a deep queue of 48, so that it goes ahead of ordinary
    // channels; connectionless data gets the lowest priority, 1.
    if (s == OI_OK) s = BT_L2CAP_Queue_Register(L2CAP_CID_SIGNALLING, 48, 10, nullptr, &q, L2CAP_NO_LATENCY);
    if (s == OI_OK) s = BT_L2CAP_Queue_Register(L2CAP_CID_CONNECTIONLESS, 5, 1, nullptr, &q, L2CAP_NO_LATENCY);
    if (s == OI_OK && pthread_create(&g.thread, nullptr, txLoop, nullptr) != 0) {
        s = OI_L2CAP_QUEUE_THREAD_CREATION_FAILED;
    }
    if (s != OI_OK) {
        // Unlinked before it is destroyed, since destroyQueue does not take a queue out of the
        // ring.
        while (g.queues) {
            L2CAP_TX_QUEUE* head = g.queues;
            unlinkQueue(head);
            destroyQueue(head);
        }
        g.nbQueues = 0;
        OI_SList_Destroy(g.fragmentedQueue);
        g.fragmentedQueue = nullptr;
        OI_Cond_Destroy(&g.cond);
        g.haveCond = false;
        g.running = 0;
        return s;
    }
    g.haveThread = true;
    OI_Thread_SetPriority(g.thread, 63);
    // Registered only after the thread exists, as these hooks let other code wake it.
    OI_Seam_SetTxLoop(OI_L2CAP_TxPending, OI_L2CAP_WakeTxLoop);
    OI_Seam_SetDump(OI_DUMP_L2CAP_QUEUES, OI_L2CAP_DumpQueues);
    return OI_OK;
}

// Must be called with the stack lock held, which is given up for a moment if the thread has to be
// joined. The hooks go first, so that nothing asks for a wake-up during the teardown.
void Queue_Terminate(void) {
    OI_Seam_SetTxLoop(nullptr, nullptr);
    OI_Seam_SetDump(OI_DUMP_L2CAP_QUEUES, nullptr);
    // Every queue goes, the two fixed ones included, with whatever they still hold.
    while (g.queues) {
        L2CAP_TX_QUEUE* head = g.queues;
        unlinkQueue(head);
        destroyQueue(head);
    }
    OI_SList_Destroy(g.fragmentedQueue);
    g.fragmentedQueue = nullptr;
    g.state = L2CAP_TXQ_EMPTY;
    g.nbQueues = 0;
    // Cleared before the signal: the woken thread tests it and leaves its loop.
    g.running = 0;
    if (g.haveThread && pthread_equal(g.thread, pthread_self())) {
        // Ended from inside a pass of the TxLoop itself: it leaves its loop as soon as the pass
        // returns (running is 0), without waiting on the condition again; nobody can join it.
        g.haveThread = false;
        pthread_detach(g.thread);
    }
    if (g.haveThread) {
        g.haveThread = false;
        OI_Cond_Signal(&g.cond);
        // The TxLoop needs the stack lock to leave its wait, so the lock is let go while it
        // ends; the condition is released only once the thread is gone.
        OI_StackUnlock();
        pthread_join(g.thread, nullptr);
        OI_StackLock();
    }
    if (g.haveCond) {
        OI_Cond_Destroy(&g.cond);
        g.haveCond = false;
    }
}

OI_BOOL BT_L2CAP_Queue_IsRunning(void) { return g.running ? TRUE : FALSE; }

// ---- Registration ------------------------------------------------------------------------

L2CAP_TX_QUEUE* BT_L2CAP_Queue_Find(OI_UINT16 cid) {
    L2CAP_TX_QUEUE* q = g.queues;
    if (!q) return nullptr;
    do {
        if (q->cid == cid) return q;
        q = q->nextQueue;
    } while (q != g.queues);
    return nullptr;
}

// Creates the transmit queue of a CID, at most one for each, and inserts it by priority. *queue is
// null after a failure, and the queue argument itself may be null.
OI_STATUS BT_L2CAP_Queue_Register(OI_UINT16 cid, OI_UINT8 maxPackets, OI_UINT8 priority,
                                  L2CAP_SEND_TIMEOUT_CB sendTimeoutCb, L2CAP_TX_QUEUE** queue, OI_UINT32 latency) {
    if (queue) *queue = nullptr;
    if (!g.running) return OI_STATUS_NOT_INITIALIZED;
    if (g.nbQueues >= L2CAP_MAX_TX_QUEUES) return OI_STATUS_NO_RESOURCES;
    if (BT_L2CAP_Queue_Find(cid)) return OI_STATUS_ALREADY_REGISTERED;
    auto* q = static_cast<L2CAP_TX_QUEUE*>(OI_Calloc(sizeof(L2CAP_TX_QUEUE)));
    if (!q) return OI_STATUS_OUT_OF_MEMORY;
    // The kind is taken from the channel's mode now. If the mode changes later,
    // BT_L2CAP_Queue_SetMode has to be called to follow it.
    bool ertm = OI_L2CAP_IsErtmChannel(cid), le = OI_L2CAP_IsLeCreditChannel(cid);
    q->iFrames = newList();
    q->sFrames = ertm ? newList() : nullptr;
    if (!q->iFrames || (ertm && !q->sFrames)) {
        OI_SList_Destroy(q->iFrames);
        OI_SList_Destroy(q->sFrames);
        OI_Free(q);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    installKind(q, ertm, le);
    q->cid = cid;
    q->maxPackets = maxPackets;
    // Brought into the range 1 to L2CAP_MAX_QUEUE_PRIORITY: a 0 becomes 1 and larger values are
    // cut.
    q->priority = priority == 0 ? 1 : OI_MIN(priority, L2CAP_MAX_QUEUE_PRIORITY);
    q->transport = 0xFF;
    q->sendTimeoutCb = sendTimeoutCb;
    q->lastServed = nowMs();
    q->latency = latency;
    insertByPriority(q);
    ++g.nbQueues;
    if (queue) *queue = q;
    // A channel made on a link whose traffic the transport switch has moved joins the others.
    OI_L2CAP_CHANNEL* channel = nullptr;
    // Fixed CIDs are left out, and so is a channel that has no link yet.
    if (cid > L2CAP_CID_LAST_FIXED && OI_ChanMan_GetChannel(cid, &channel) == OI_OK && channel->conn &&
        channel->conn->link)
        TS_ChannelCreatedDuringEncryption(channel->conn->link, cid);
    return OI_OK;
}

OI_STATUS BT_L2CAP_Queue_Unregister(OI_UINT16 cid) {
    if (!g.running) return OI_STATUS_NOT_INITIALIZED;
    L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(cid);
    if (!q) return OI_STATUS_CID_NOT_FOUND;
    unlinkQueue(q);
    destroyQueue(q);
    --g.nbQueues;
    // PDUs of this CID that had started live outside the queue and are dropped separately. Left in
    // place, they would be found without an owner by later passes.
    dropMatching(g.fragmentedQueue, [cid](L2CAP_PACKET* p) { return p->cid == cid; });
    return OI_OK;
}

// ---- Enqueueing --------------------------------------------------------------------------

namespace {

// One packet record with its own copy of the request's bytes; null when memory fails.
L2CAP_PACKET* makePacket(const L2CAP_TX_QUEUE* q, const L2CAP_PACKET_REQUEST* request) {
    if (!request->mbuf) return nullptr;
    auto* p = static_cast<L2CAP_PACKET*>(OI_Calloc(sizeof(L2CAP_PACKET)));
    if (!p) return nullptr;
    // The two kinds store different things. An enhanced-retransmission packet keeps only its
    // payload, and the header and FCS are added when it is picked. Other packets are complete
    // frames and are ready to send as stored.
    if (q->retransmitEnabled) {
        p->frameType = L2CAP_FRAME_IFRAME;
        if (OI_MBUF_Copy(request->mbuf, 0, &p->payloadMBuf) != OI_OK) {
            OI_Free(p);
            return nullptr;
        }
        p->packetPosition = request->sar;
        // Here totalSize is the length of the whole SDU, not of this segment, because a start
        // frame announces it in its header.
        p->totalSize = request->sduLength;
    } else {
        p->frameType = L2CAP_FRAME_OTHER;
        const bool fcs = usesFcs(q->cid);
        if (OI_MBUF_Copy(request->mbuf, fcs ? 1 : 0, &p->mbuf) != OI_OK) {
            OI_Free(p);
            return nullptr;
        }
        if (fcs) {
            OI_UINT16 crc = 0;
            OI_BYTE bytes[L2CAP_FCS_SIZE];
            // Computed over the complete copy, before the two FCS bytes are appended to it.
            OI_L2CAP_ComputeFcs(p->mbuf, &crc);
            L2CAP_SetLE16(bytes, crc);
            if (OI_MBUF_Append(p->mbuf, bytes, L2CAP_FCS_SIZE, MBUF_COPY) != OI_OK) {
                BT_L2CAP_Queue_FreePacket(p);
                return nullptr;
            }
        }
        p->totalSize = OI_MBUF_NumBytes(p->mbuf);
    }
    p->reliable = request->reliable;
    p->handle = request->link;
    p->broadcast = request->broadcast;
    // Copied from the queue at this moment; basicReady and leReady later judge the packet by this
    // value.
    p->priority = q->priority;
    p->cid = q->cid;
    p->completionCallback = request->completion;
    return p;
}

}  // namespace

OI_STATUS BT_L2CAP_Queue_AddPacket(const L2CAP_PACKET_REQUEST* request) { return BT_L2CAP_Queue_AddSdu(request, 1); }

// Queues the frames of one SDU, all or none. OI_STATUS_SEND_COMPLETE means that the writer may
// write again at once, OI_OK that the SDU is queued but the writer should wait for completeWrite,
// and OI_STATUS_WRITE_IN_PROGRESS that nothing was taken and a notification will follow.
OI_STATUS BT_L2CAP_Queue_AddSdu(const L2CAP_PACKET_REQUEST* requests, OI_UINT16 count) {
    if (!requests || count == 0) return OI_STATUS_INVALID_PARAMETERS;
    for (OI_UINT16 i = 0; i < count; ++i) {
        // One SDU belongs to one channel, so a differing CID is refused before anything is
        // allocated.
        if (!requests[i].mbuf || requests[i].cid != requests[0].cid) return OI_STATUS_INVALID_PARAMETERS;
    }
    L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(requests[0].cid);
    if (!q) return OI_STATUS_CID_NOT_FOUND;
    const bool le = !q->retransmitEnabled && OI_L2CAP_IsLeCreditChannel(q->cid);
    // With a limit of 15, 13 queued packets and 3 new ones make 16 and are refused, while 20
    // segments are accepted into an empty queue.
    OI_UINT32 queued = dataCount(q);
    // An SDU of more segments than the queue's limit still goes into an empty queue: it could
    // never go otherwise (the mode's own flow control paces it).
    if (queued + count > q->maxPackets && (queued > 0 || count == 1)) {
        // Told when the next packet leaves, full queue or not.
        q->writerWaiting = 1;
        return OI_STATUS_WRITE_IN_PROGRESS;
    }
    // Every record is made before any is queued: an SDU goes whole or not at all, so a failure
    // never leaves the peer the first part of an SDU whose rest never comes.
    auto** made = static_cast<L2CAP_PACKET**>(OI_Calloc(sizeof(L2CAP_PACKET*) * count));
    if (!made) return OI_STATUS_OUT_OF_MEMORY;
    OI_UINT16 n = 0;
    while (n < count && (made[n] = makePacket(q, &requests[n])) != nullptr) ++n;
    OI_UINT16 linked = 0;
    if (n == count) {
        while (linked < count && addTail(q->iFrames, made[linked])) ++linked;
    }
    if (linked != count) {
        // Unlink from the tail what was linked, then free every record made.
        for (OI_UINT16 i = linked; i > 0; --i) {
            // Removed with FALSE because the record is freed once, in the loop below, together
            // with those that were never linked.
            if (OI_SLIST_NODE* node = findNode(q->iFrames, made[i - 1])) OI_SList_RemoveNode(q->iFrames, node, FALSE);
        }
        for (OI_UINT16 i = 0; i < n; ++i) BT_L2CAP_Queue_FreePacket(made[i]);
        OI_Free(made);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    // Sequence numbers are taken only once the frames are surely queued.
    for (OI_UINT16 i = 0; i < count; ++i) {
        if (q->retransmitEnabled && g.client.ertmNextTxSeq && requests[i].channel)
            made[i]->txSequence = g.client.ertmNextTxSeq(requests[i].channel);
    }
    OI_Free(made);
    // A first packet starts the lateness clock anew, so the time the queue spent empty does not
    // make it overdue.
    if (queued == 0 && q->latency == L2CAP_NO_LATENCY) q->lastServed = nowMs();
    setReady();
    armSendTimer(q);
    queued += count;
    if (le) {
        // With a limit of 15 and 4 segments per SDU, 10 queued leave 5 and the writer may go on;
        // 11 leave 4 and it must wait. afterDequeue notifies at exactly that 11.
        OI_UINT32 left = queued >= q->maxPackets ? 0 : q->maxPackets - queued;
        return left <= segmentsPerSdu(q->cid) ? OI_OK : OI_STATUS_SEND_COMPLETE;
    }
    if (q->retransmitEnabled) return ertmRoomForSdu(q, queued) ? OI_STATUS_SEND_COMPLETE : OI_OK;
    return queued >= q->maxPackets ? OI_OK : OI_STATUS_SEND_COMPLETE;
}

namespace {

// The link of a write must be live and not closing.
bool linkWritable(OI_HCI_CONNECTION* link) {
    switch (classOf(link)) {
        case LinkClass::Acl:
            return link->acl.state != OI_HCI_DISC_IN_PROGRESS && link->acl.mode != 0xFF;
        case LinkClass::Le:
            return link->le.linkState != OI_HCI_DISC_IN_PROGRESS;
        case LinkClass::Other:
            return link->other.state != OI_HCI_DISC_IN_PROGRESS;
        // Broadcast links end here too. BT_L2CAP_Queue_WriteSdu does not ask for them when its
        // broadcast argument is set.
        default:
            return false;
    }
}

}  // namespace

// Fills link, broadcast flag and CID into the caller's own request array before queueing, so the
// array is changed even if the write is then refused.
OI_STATUS BT_L2CAP_Queue_WriteSdu(L2CAP_PACKET_REQUEST* requests, OI_UINT16 count, OI_HCI_CONNECTION* link,
                                  OI_UINT32 broadcast, OI_UINT16 cid) {
    if (!requests || count == 0) return OI_STATUS_INVALID_PARAMETERS;
    if (!broadcast && !linkWritable(link)) return OI_STATUS_INVALID_HANDLE;
    for (OI_UINT16 i = 0; i < count; ++i) {
        requests[i].link = link;
        requests[i].broadcast = broadcast;
        requests[i].cid = cid;
    }
    return BT_L2CAP_Queue_AddSdu(requests, count);
}

OI_STATUS BT_L2CAP_Queue_WritePacket(const L2CAP_PACKET_REQUEST* request, OI_HCI_CONNECTION* link,
                                     OI_UINT32 broadcast, OI_UINT16 cid) {
    if (!request) return OI_STATUS_INVALID_PARAMETERS;
    // Works on a copy because the request is const here and BT_L2CAP_Queue_WriteSdu writes into
    // what it is given.
    L2CAP_PACKET_REQUEST r = *request;
    return BT_L2CAP_Queue_WriteSdu(&r, 1, link, broadcast, cid);
}

// Queues a supervisory frame, which arrives complete and is sent as it is. S-frames are not
// counted against maxPackets and do not arm the send timer, so an acknowledgement can be queued
// even when the data side is full.
OI_STATUS BT_L2CAP_Queue_AddSFrame(const L2CAP_PACKET_REQUEST* request) {
    if (!request || !request->mbuf) return OI_STATUS_INVALID_PARAMETERS;
    L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(request->cid);
    if (!q) return OI_STATUS_CID_NOT_FOUND;
    if (!q->retransmitEnabled) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Can't retransmit a basic flow control channel.");
        return OI_L2CAP_QUEUE_SUPERVISION_ERROR;
    }
    auto* p = static_cast<L2CAP_PACKET*>(OI_Calloc(sizeof(L2CAP_PACKET)));
    if (!p) return OI_STATUS_OUT_OF_MEMORY;
    if (OI_MBUF_Copy(request->mbuf, 0, &p->mbuf) != OI_OK) {
        OI_Free(p);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    p->frameType = L2CAP_FRAME_SFRAME;
    p->reliable = request->reliable;
    p->handle = request->link;
    p->broadcast = request->broadcast;
    p->priority = q->priority;
    p->cid = q->cid;
    p->totalSize = OI_MBUF_NumBytes(p->mbuf);
    if (!addTail(q->sFrames, p)) {
        BT_L2CAP_Queue_FreePacket(p);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    setReady();
    return OI_OK;
}

// Puts a sent I-frame back in line. On OI_OK the queue owns the packet again; on an error it is
// unchanged and still belongs to the caller.
OI_STATUS BT_L2CAP_Queue_Retransmit(L2CAP_PACKET* packet) {
    if (!packet) return OI_STATUS_INVALID_PARAMETERS;
    L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(packet->cid);
    if (!q) return OI_STATUS_CID_NOT_FOUND;
    if (!q->retransmitEnabled) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Can't retransmit a basic flow control channel.");
        return OI_L2CAP_QUEUE_RETRANS_ERROR;
    }
    // Each call goes in front of the one before, so a caller resending frames 5, 6 and 7 in order
    // has to pass 7 first and 5 last.
    if (!addHead(q->iFrames, packet)) return OI_STATUS_OUT_OF_MEMORY;
    // Its header is built again when it is picked, with the acknowledgement of that moment.
    OI_MBUF_Free(packet->mbuf);
    packet->mbuf = nullptr;
    packet->sendState = L2CAP_SEND_NOT_STARTED;
    // Keeps the resent frame out of dataCount, so it takes no room from the writer.
    ++q->retransmissionsQueued;
    setReady();
    return OI_OK;
}

OI_BOOL BT_L2CAP_Queue_HasIFrames(OI_UINT16 cid) {
    L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(cid);
    if (!q) return FALSE;
    if (!q->retransmitEnabled) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Why is this called with a channel where retransmission isn't enabled ?");
        return FALSE;
    }
    // Counts retransmissions as well, but not an I-frame that has moved to the fragmented queue.
    return OI_SList_Count(q->iFrames) ? TRUE : FALSE;
}

// Brings an existing queue in line with the channel's current mode. Crossing between enhanced
// retransmission and the other kinds drops the waiting packets, because the two store them in
// different forms.
OI_STATUS BT_L2CAP_Queue_SetMode(OI_UINT16 cid) {
    L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(cid);
    if (!q) return OI_STATUS_CID_NOT_FOUND;
    const bool ertm = OI_L2CAP_IsErtmChannel(cid), le = OI_L2CAP_IsLeCreditChannel(cid);
    OI_L2CAP_CHANNEL* c = channelOf(cid);
    OI_UINT32 window = c && g.client.ertmSendWindow ? g.client.ertmSendWindow(c) : q->maxPackets;
    // One more than the send window, cut to the 8 bits of maxPackets: a window of 63 gives 64, and
    // one of 300 gives 255.
    const OI_UINT8 limit = static_cast<OI_UINT8>(OI_MIN(window + 1, 0xFFu));
    if (q->retransmitEnabled && !ertm) {
        if (OI_SList_Count(q->iFrames) || OI_SList_Count(q->sFrames))
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                              "Warning there is packets queued in the sFrame or iFrame queues. This will drop packets");
        OI_SList_Clear(q->iFrames);
        OI_SList_Destroy(q->sFrames);
        q->sFrames = nullptr;
        q->retransmissionsQueued = 0;
        installKind(q, false, le);
    } else if (!q->retransmitEnabled && ertm) {
        if (OI_SList_Count(q->iFrames))
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                              "Warning there is packets queued in the basic queue. This will drop packets");
        // Allocated before anything is dropped, so a failure leaves the queue in its old mode with
        // its packets.
        OI_SLIST* s = newList();
        if (!s) return OI_STATUS_OUT_OF_MEMORY;
        OI_SList_Clear(q->iFrames);
        q->sFrames = s;
        q->retransmissionsQueued = 0;
        installKind(q, true, false);
        q->maxPackets = limit;
    } else {
        // Within the same mode the limit may grow but not shrink, so a smaller window does not
        // suddenly put the queue over its limit.
        if (ertm && limit > q->maxPackets) q->maxPackets = limit;
        installKind(q, ertm, le);
    }
    return OI_OK;
}

// Drops what waits on the queue's own lists. A PDU already started stays on the fragmented queue
// and is finished, since the peer has had its first part.
OI_STATUS OI_L2CAP_FlushQueue(OI_UINT16 cid) {
    L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(cid);
    if (!q) return OI_STATUS_CID_NOT_FOUND;
    bool full;
    if (q->retransmitEnabled) {
        OI_UINT32 unacked = 0;
        OI_L2CAP_CHANNEL* c = channelOf(cid);
        if (c && g.client.ertmUnacked) unacked = g.client.ertmUnacked(c);
        // Frames sent but not acknowledged count as well: 4 waiting and 6 unacknowledged fill a
        // limit of 10. With nothing waiting there is nothing to flush and no notification.
        full = OI_SList_Count(q->iFrames) && OI_SList_Count(q->iFrames) + unacked >= q->maxPackets;
    } else {
        full = OI_SList_Count(q->iFrames) >= q->maxPackets;
    }
    // Decided before the lists are cleared, since it depends on their counts. The completion
    // itself runs later, from the dispatcher.
    if (full) postSpace(cid);
    OI_SList_Clear(q->iFrames);
    OI_SList_Clear(q->sFrames);
    q->retransmissionsQueued = 0;
    return OI_OK;
}

OI_STATUS OI_L2CAP_FlushTxQueue(OI_UINT16 cid) { return OI_L2CAP_FlushQueue(cid); }

namespace {

// The oldest packet of a basic-mode queue leaves unsent; the writer's pending write is
// forgotten or completed.
OI_STATUS dropHead(OI_UINT16 cid, bool completeWrite) {
    L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(cid);
    if (!q) return OI_STATUS_CID_NOT_FOUND;
    if (q->retransmitEnabled) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Should not be flushing Queue with E/RT enabled");
        return OI_L2CAP_DEQUEUE_ERT_ERROR;
    }
    // Taken out with FALSE, so the packet is still alive for the kind's own handler, which frees
    // it.
    auto* p = static_cast<L2CAP_PACKET*>(OI_SList_RemoveHead(q->iFrames, FALSE));
    if (!p) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid packet");
        return OI_OK;
    }
    q->packetSent(q, p);
    // Here the client is called directly and not through the dispatcher, so a writer may queue
    // again before this call returns.
    if (completeWrite) {
        if (g.client.completeWrite) g.client.completeWrite(cid);
    } else if (g.client.cancelWrite) {
        g.client.cancelWrite(cid);
    }
    return OI_OK;
}

}  // namespace

OI_STATUS BT_L2CAP_Queue_DropHead(OI_UINT16 cid) { return dropHead(cid, false); }

OI_STATUS FreeHeadOfList(OI_UINT16 cid) { return dropHead(cid, true); }

// ---- Links -------------------------------------------------------------------------------

namespace {

template <typename Fn>
void forDynamicChannelsOn(OI_HCI_CONNECTION* link, OI_UINT16 exceptCid, Fn fn) {
    OI_L2CAP_CHANNEL* table = OI_ChanMan_GetChannelTable();
    if (!table) return;
    for (OI_UINT16 i = 0; i < OI_ChanMan_GetTableSize(); ++i) {
        OI_L2CAP_CHANNEL* c = &table[i];
        // Skips fixed channels (CID up to 0x3F) and the one the caller excepts; channels without a
        // queue are passed over below.
        if (!isConnectionKind(c) || c->cid <= L2CAP_CID_LAST_FIXED || c->cid == exceptCid) continue;
        if (c->conn->link != link) continue;
        L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(c->cid);
        if (q) fn(c, q);
    }
}

}  // namespace

// Holds or releases the dynamic channels of a link. The flag is read by basicReady and ertmReady;
// PDUs that have already started still go out.
void OI_L2CAP_StallLinkQueues(OI_HCI_CONNECTION* link, OI_UINT16 exceptCid, OI_BOOL stalled) {
    forDynamicChannelsOn(link, exceptCid, [stalled](OI_L2CAP_CHANNEL*, L2CAP_TX_QUEUE* q) {
        q->stalled = stalled ? 1 : 0;
    });
    // Without this a pass might not look at the released queues until some other event makes it.
    if (!stalled) setReady();
}

// Moves dynamic channels with everything in flight from one link to another: the channel record,
// waiting packets, started PDUs and the frames the mode engine still holds for retransmission. A
// packet left on the old pointer would be sent on the old link or discarded as dead.
void BT_L2CAP_Queue_MoveLink(OI_HCI_CONNECTION* oldLink, OI_HCI_CONNECTION* newLink, OI_UINT16 exceptCid) {
    forDynamicChannelsOn(oldLink, exceptCid, [oldLink, newLink](OI_L2CAP_CHANNEL* c, L2CAP_TX_QUEUE* q) {
        c->conn->link = newLink;
        for (OI_SLIST* list : {q->iFrames, q->sFrames}) {
            for (OI_SLIST_NODE* n = OI_SList_First(list); n; n = n->next) {
                auto* p = static_cast<L2CAP_PACKET*>(n->item);
                if (p->handle == oldLink) p->handle = newLink;
            }
        }
        for (OI_SLIST_NODE* n = OI_SList_First(g.fragmentedQueue); n; n = n->next) {
            auto* p = static_cast<L2CAP_PACKET*>(n->item);
            if (p->cid == c->cid && p->handle == oldLink) p->handle = newLink;
        }
        // Sent but unacknowledged frames are on none of the lists here, so the engine has to move
        // them itself.
        if (q->retransmitEnabled && g.client.ertmMoveLink) g.client.ertmMoveLink(c, newLink);
    });
}

void BT_L2CAP_Queue_PurgeLink(OI_UINT16 cid, OI_HCI_CONNECTION* link) {
    L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(cid);
    // Touches only the queue's own lists; started PDUs of the link are dropped by
    // BT_L2CAP_Queue_PurgeFragments.
    if (q) purge(q, [link](L2CAP_PACKET* p) { return p->handle == link; });
}

void BT_L2CAP_Queue_PurgeFragments(OI_HCI_CONNECTION* link) {
    dropMatching(g.fragmentedQueue, [link](L2CAP_PACKET* p) { return p->handle == link; });
}

// ---- Priority ----------------------------------------------------------------------------

OI_STATUS OI_L2CAP_SetChannelPriority(OI_UINT16 cid, OI_UINT8 priority, OI_UINT32 latency) {
    L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(cid);
    if (!q) return OI_STATUS_CID_NOT_FOUND;
    if (priority > L2CAP_MAX_QUEUE_PRIORITY) {
        OI_AssertCapture();
        OI_DBGPRINT(OI_MODULE_L2CAP, "Scaling down requested priority to %d", L2CAP_MAX_QUEUE_PRIORITY);
        priority = L2CAP_MAX_QUEUE_PRIORITY;
    }
    q->latency = latency;
    q->lastServed = nowMs();
    q->priority = priority;
    // The queue goes to the head of the ring even if its new priority is low; the priority still
    // counts in the link's share of buffers.
    moveToHead(q);
    return OI_OK;
}

OI_STATUS BT_L2CAP_Queue_Expedite(OI_UINT16 cid) {
    L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(cid);
    if (!q) return OI_STATUS_CID_NOT_FOUND;
    q->priority = 10;
    moveToHead(q);
    return OI_OK;
}

OI_STATUS BT_L2CAP_Queue_Touch(OI_UINT16 cid) {
    L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(cid);
    if (!q) return OI_STATUS_CID_NOT_FOUND;
    // Restarts the lateness clock without sending, so the queue is not treated as overdue for
    // another full period.
    q->lastServed = nowMs();
    return OI_OK;
}

// ---- Scheduling --------------------------------------------------------------------------

void BT_L2CAP_Queue_SetReady(void) { setReady(); }

OI_BOOL OI_L2CAP_TxPending(void) { return g.running && g.state == L2CAP_TXQ_READY ? TRUE : FALSE; }

void OI_L2CAP_WakeTxLoop(void) {
    if (g.haveCond) OI_Cond_Signal(&g.cond);
}

void BT_L2CAP_Queue_Kick(OI_BOOL force) {
    if (!g.running) return;
    // Unforced, it revives only a scheduler that halted with packets waiting. Forced, it also runs
    // from EMPTY. In READY a pass is already due, so neither starts one.
    bool run = force ? g.state != L2CAP_TXQ_READY : g.state == L2CAP_TXQ_HALT;
    if (!run) return;
    setReady();
    BT_L2CAP_Queue_Schedule();
}

// Runs one pass: picks and sends until nothing more may go or HCI refuses. It serves the TxLoop
// and direct kicks alike and must not run twice at once.
void BT_L2CAP_Queue_Schedule(void) {
    if (!g.running) return;
    // HCI may report freed buffers from inside a send of this very pass: the running pass picks
    // up the work, a nested one would free packets the outer one still holds.
    if (g.inPass) {
        setReady();
        return;
    }
    // The packets of one pass reach the controller in one write where the driver can gather
    // them (released before the pass returns, so before the stack lock is let go).
    struct PassGuard {
        // Built as a guard so that the held writes are released and inPass is cleared on each of
        // the returns below.
        PassGuard() {
            g.inPass = true;
            OI_HCIIfc_HoldWrites(TRUE);
        }
        ~PassGuard() {
            OI_HCIIfc_HoldWrites(FALSE);
            g.inPass = false;
        }
    } guard;
    for (;;) {
        Pick pick;
        if (!findWork(&pick)) break;
        L2CAP_PACKET* p = pick.packet;
        OI_STATUS s = sendPiece(p);
        if (s != OI_OK) {
            // A link whose Disconnection Complete is being handled hands its buffers back, which
            // runs this pass before L2CAP hears of the disconnection: its packets are dropped and
            // its channels closed right after. That is no failure.
            if (s == OI_HCI_NO_SUCH_CONNECTION && classOf(p->handle) == LinkClass::Dead)
                OI_DBGPRINT(OI_MODULE_L2CAP, "Packet for CID 0x%x dropped: its link is gone", p->cid);
            else
                OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Send packet fail with status %!", s);
            // The state is still READY here, so the packet is tried again on the next pass without
            // waiting for a kick.
            if (s == OI_BUSY_FAIL) return;
            // HCI's next report of free buffers kicks a halted scheduler.
            if (s == OI_HCI_TRANSMIT_NOT_READY) {
                g.state = L2CAP_TXQ_HALT;
                return;
            }
            // Any other error gives the packet up: marked finished, it takes the normal way out
            // through finish, so queue, timer and writer are treated as after a send.
            p->sendState = L2CAP_SEND_FINISHED;
        }
        if (p->sendState == L2CAP_SEND_STARTED) {
            if (!pick.fromFragments) {
                if (OI_SList_PeekHead(listOf(pick.queue, p)) != p)
                    OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Wrong packet dequeued !!!");
                // The writer may be told of the room now, after the first piece and not the last,
                // since the packet no longer counts in its queue.
                dequeueHead(pick.queue, p);
                if (!addTail(g.fragmentedQueue, p)) {
                    // Without a place on the fragmented queue the remainder can never go.
                    if (pick.queue->sendTimeoutCb) cancelSendTimer(pick.queue);
                    pick.queue->packetSent(pick.queue, p);
                }
            }
            // The next round chooses afresh, so packets for other links can go between the pieces
            // of this PDU.
            continue;
        }
        if (!finish(pick)) return;
    }
    // Reached when nothing could be picked. If packets remain they wait for buffers, credits or a
    // window, and HALT lets the next kick resume them.
    g.state = anyQueued() ? L2CAP_TXQ_HALT : L2CAP_TXQ_EMPTY;
}

// Counts channels whose queue is above L2CAP_RESERVED_PRIORITY: the return value for this link
// alone, *count for all links of the same transport. LinkMayTransmit uses both to set buffers
// aside.
OI_UINT16 OI_ChanMan_CountPriorityChannels(const OI_HCI_CONNECTION* link, OI_UINT16* count) {
    OI_UINT16 onLink = 0, sameKind = 0;
    OI_L2CAP_CHANNEL* table = OI_ChanMan_GetChannelTable();
    const bool le = OI_HCI_IsLeConnection(link);
    for (OI_UINT16 i = 0; table && i < OI_ChanMan_GetTableSize(); ++i) {
        OI_L2CAP_CHANNEL* c = &table[i];
        if (!isConnectionKind(c)) continue;
        L2CAP_TX_QUEUE* q = BT_L2CAP_Queue_Find(c->cid);
        if (!q || q->priority <= L2CAP_RESERVED_PRIORITY) continue;
        OI_HCI_CONNECTION* l = c->conn->link;
        if (!l) {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "L2CAP reserved priority channel does not contain valid ACL");
            continue;
        }
        if (l == link) ++onLink;
        // An LE link is compared with LE links only, and anything else with ACL links.
        if ((le && OI_HCI_IsLeConnection(l)) || (!le && OI_HCI_IsAclConnection(l))) ++sameKind;
    }
    if (count) *count = sameKind;
    return onLink;
}

// Decides whether a link may take one more controller buffer, so that no link uses up the pool and
// channels of high priority find buffers kept for them.
OI_BOOL BT_L2CAP_Queue_LinkMayTransmit(OI_HCI_CONNECTION* link, OI_UINT8 priority) {
    LinkClass k = classOf(link);
    OI_INT32 total, freeSlots, n;
    if (k == LinkClass::Acl || k == LinkClass::Broadcast) {
        const OI_HCI_FLOW* f = OI_HCIFlow_State();
        // ACL buffers set aside from the start: none, one for either of the two flow flags, or two
        // when both are set.
        OI_INT32 reserve = f->needScoBuffers ? (f->reserveAclBuffer ? 2 : 1) : (f->reserveAclBuffer ? 1 : 0);
        total = static_cast<OI_INT32>(OI_HCIAPI_GetTotalNumAclBuffers()) - reserve;
        freeSlots = static_cast<OI_INT32>(OI_HCIFlow_GetSlotsAvailable(0)) - reserve;
        n = OI_HCI_NumAclConnections();
        // Broadcast packets are charged to the ACL pool but belong to no one link.
        if (k == LinkClass::Broadcast) return freeSlots > 0 ? TRUE : FALSE;
    } else if (k == LinkClass::Le) {
        if (link->le.unmetered) return TRUE;
        total = OI_HCIAPI_GetTotalNumLeBuffers();
        freeSlots = OI_HCIFlow_GetSlotsAvailable(2);
        n = OI_HCI_NumLeConnections();
        // With a common pool the LE figures are replaced by the ACL ones, and the links of both
        // transports share it.
        if (OI_HCIFlow_State()->sharedACLandLEbuffers) {
            total = OI_HCIAPI_GetTotalNumAclBuffers();
            freeSlots = OI_HCIFlow_GetSlotsAvailable(0);
            n = static_cast<OI_INT32>(OI_HCI_NumLeConnections()) + OI_HCI_NumAclConnections();
        }
    } else if (k == LinkClass::Other) {
        // The external transport's own slots are its only limit; HCI flow control counts them.
        const OI_HCI_FLOW* f = OI_HCIFlow_State();
        return f->external.ready && (f->external.freeSlots > 0 || f->external.totalSlots == 0) ? TRUE : FALSE;
    } else {
        return TRUE;
    }
    if (n == 0) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "connectionHandle %x and NumOfConnections %d", link->lmHandle, n);
        return TRUE;
    }
    // r is the number of high-priority channels on this link, K the number on all links of its
    // kind.
    OI_UINT16 kCount = 0;
    OI_INT32 r = OI_ChanMan_CountPriorityChannels(link, &kCount);
    OI_INT32 K = kCount;
    // Buffers reserved per high-priority channel: 2 if the pool can give that besides one buffer
    // per link, else 1, else none. With 8 buffers, 2 links and K = 1, 2 + 2 is at most 8, so m is
    // 2.
    OI_INT32 m = n + 2 * K <= total ? 2 : (n + K <= total ? 1 : 0);
    // The most this link may have outstanding: the pool less one buffer for each other link and
    // the reserve of channels on other links. For 8 buffers, 2 links, K = 1 and m = 2 it is 5 when
    // that channel is elsewhere (r = 0) and 7 when it is here (r = 1).
    OI_INT32 limit = total - n + 1 - (K - r) * m;
    if (freeSlots > limit) freeSlots = limit;
    if (static_cast<OI_INT32>(link->outstandingPackets) >= limit) return FALSE;
    if (priority > L2CAP_RESERVED_PRIORITY) return freeSlots > 0 ? TRUE : FALSE;
    // A link with nothing outstanding gets a buffer whenever one is free, so ordinary traffic is
    // never shut out completely by the reserve.
    if (link->outstandingPackets == 0) return freeSlots > 0 ? TRUE : FALSE;
    // Ordinary traffic must leave the reserve of this link's own high-priority channels: with r =
    // 1 and m = 2 it needs at least 3 free buffers.
    return freeSlots > r * m ? TRUE : FALSE;
}

// Builds the complete I-frame in a new mbuf from the packet's payload: basic header, control
// field, SDU length on a start frame, payload, FCS. packet->mbuf is overwritten without being
// freed, so the packet must come without one, as it does from select.
OI_STATUS BT_L2CAP_Queue_BuildIFrameHeader(L2CAP_PACKET* packet) {
    if (!packet) return OI_STATUS_INVALID_PARAMETERS;
    if (packet->frameType == L2CAP_FRAME_SFRAME) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Why are we trying to add a header to a S-Frame ???");
        return OI_L2CAP_QUEUE_SFRAME_HEADER_ERROR;
    }
    OI_L2CAP_CHANNEL* c = channelOf(packet->cid);
    if (!isConnectionKind(c)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Failed to get channel for CID 0x%x", packet->cid);
        return OI_STATUS_CID_NOT_FOUND;
    }
    const bool fcs = c->conn->fcs != 0;
    const bool start = packet->packetPosition == L2CAP_SAR_START;
    OI_UINT16 payload = packet->payloadMBuf ? OI_MBUF_TotalBytes(packet->payloadMBuf) : 0;
    // The value for the basic header's length field, which does not count the header itself. A
    // start frame with 90 bytes of payload and an FCS gives 2 + 2 + 90 + 2 = 96.
    OI_UINT32 length = L2CAP_CONTROL_SIZE + (start ? L2CAP_SDU_LENGTH_SIZE : 0) + payload + (fcs ? L2CAP_FCS_SIZE : 0);
    if (length > 0xFFFF - L2CAP_HEADER_SIZE) return OI_L2CAP_MTU_EXCEEDED;
    // Without a mode engine the control field carries the packet's own sequence number and
    // acknowledges nothing new (ReqSeq 0).
    OI_UINT16 control = g.client.ertmIFrameControl
                            ? g.client.ertmIFrameControl(c, packet)
                            : L2CAP_EncodeIFrameControl(static_cast<OI_UINT8>(packet->txSequence & 0x3F), 0,
                                                        packet->packetPosition, FALSE);
    OI_BYTE header[L2CAP_HEADER_SIZE + L2CAP_CONTROL_SIZE + L2CAP_SDU_LENGTH_SIZE];
    OI_UINT16 headerLength = L2CAP_HEADER_SIZE + L2CAP_CONTROL_SIZE;
    L2CAP_WriteBasicHeader(header, static_cast<OI_UINT16>(length), c->conn->remoteCid);
    L2CAP_SetLE16(header + L2CAP_HEADER_SIZE, control);
    if (start) {
        L2CAP_SetLE16(header + headerLength, packet->totalSize);
        headerLength = static_cast<OI_UINT16>(headerLength + L2CAP_SDU_LENGTH_SIZE);
    }
    OI_MBUF* m = OI_MBUF_Alloc(3);
    if (!m) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Failed to allocate a MBUF for flow control.");
        return OI_STATUS_OUT_OF_MEMORY;
    }
    OI_STATUS s = OI_MBUF_Append(m, header, headerLength, MBUF_COPY);
    if (s == OI_OK && packet->payloadMBuf) {
        // The payload may have been read by an earlier transmission, so reading starts again at
        // its first byte.
        OI_MBUF_Rewind(packet->payloadMBuf);
        s = OI_MBUF_AppendMbuf(m, packet->payloadMBuf);
    }
    if (s == OI_OK && fcs) {
        OI_UINT16 crc = 0;
        OI_BYTE bytes[L2CAP_FCS_SIZE];
        // Covers headers and payload together, so it has to come after both have been appended.
        OI_L2CAP_ComputeFcs(m, &crc);
        L2CAP_SetLE16(bytes, crc);
        s = OI_MBUF_Append(m, bytes, L2CAP_FCS_SIZE, MBUF_COPY);
    }
    if (s != OI_OK) {
        OI_MBUF_Free(m);
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Failed to allocate a MBUF for flow control.");
        return OI_STATUS_OUT_OF_MEMORY;
    }
    // Attached only when the frame is complete; after an error the packet still has no mbuf and is
    // built anew at the next pick.
    packet->mbuf = m;
    return OI_OK;
}

// ---- Channel kinds -----------------------------------------------------------------------

OI_BOOL OI_L2CAP_IsErtmChannel(OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* c = channelOf(cid);
    // Looks at the channel's current mode, whereas a queue keeps the kind it was given until
    // BT_L2CAP_Queue_SetMode is called.
    return isConnectionKind(c) && c->conn->mode == 3 ? TRUE : FALSE;
}

OI_BOOL OI_L2CAP_IsLeCreditChannel(OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* c = channelOf(cid);
    return isConnectionKind(c) && c->conn->mode == 5 ? TRUE : FALSE;
}

// ---- Observation -------------------------------------------------------------------------

OI_UINT32 BT_L2CAP_Queue_State(void) { return g.state; }
OI_UINT8 BT_L2CAP_Queue_Count(void) { return g.nbQueues; }
L2CAP_TX_QUEUE* BT_L2CAP_Queue_Head(void) { return g.queues; }
OI_UINT32 BT_L2CAP_Queue_FragmentCount(void) { return OI_SList_Count(g.fragmentedQueue); }

namespace {

void dumpPacket(const char* title, OI_UINT32 number, const L2CAP_PACKET* p) {
    // The title is itself the format string and must take exactly one number.
    OI_Printf(title, number);
    OI_Printf("\t\t frameType : 0x%x\n", p->frameType);
    OI_Printf("\t\t reliable : %s\n", p->reliable ? "TRUE" : "FALSE");
    OI_Printf("\t\t sendState : %d\n", p->sendState);
    OI_Printf("\t\t handle : %p\n", p->handle);
    OI_Printf("\t\t mbuf : %p\n", p->mbuf);
    OI_Printf("\t\t priority : %d\n", p->priority);
    OI_Printf("\t\t packetPosition : %d\n", p->packetPosition);
    OI_Printf("\t\t totalSize : %d\n", p->totalSize);
    OI_Printf("\t\t cid : 0x%x\n", p->cid);
    OI_Printf("\t\t txSequence : %d\n", p->txSequence);
    OI_Printf("\t\t payloadMBuf : %p\n", p->payloadMBuf);
    OI_Printf("\t\t retryCount : %d\n", p->retryCount);
}

void dumpList(const char* title, const OI_SLIST* list) {
    OI_UINT32 i = 0;
    for (OI_SLIST_NODE* n = OI_SList_First(list); n; n = n->next)
        dumpPacket(title, i++, static_cast<const L2CAP_PACKET*>(n->item));
}

}  // namespace

// Prints the scheduler's state, each queue with its waiting packets, the fragmented queue and the
// channel table. It only reads, and dumpAndAssert calls it in the middle of a pass.
void OI_L2CAP_DumpQueues(void) {
    OI_Printf("L2CAP Queue states :");
    OI_Printf("\trunning = 0x%x\n", g.running);
    OI_Printf("\tnbQueues = %d\n", g.nbQueues);
    OI_Printf("\tqueues = %p\n", g.queues);
    OI_Printf("\tfragmentedQueue = %p\n", g.fragmentedQueue);
    OI_Printf("TxQ State: %s\n", stateText(g.state));
    if (g.queues) {
        L2CAP_TX_QUEUE* q = g.queues;
        do {
            OI_Printf("\t\t cid : 0x%x\n", q->cid);
            OI_Printf("\t\t retransmitEnabled : %s\n", q->retransmitEnabled ? "TRUE" : "FALSE");
            OI_Printf("\t\t retransmissions queued : %d\n", q->retransmissionsQueued);
            OI_Printf("\t\t maxPackets : %d\n", q->maxPackets);
            OI_Printf("\t\t priority : %d\n", q->priority);
            OI_Printf("\t\t transport : 0x%x\n", q->transport);
            OI_Printf("\t\t stalled : %s\n", q->stalled ? "TRUE" : "FALSE");
            OI_Printf("\t\t lastServed : %d\n", q->lastServed);
            OI_Printf("\t\t latency : %d\n", q->latency);
            if (q->retransmitEnabled) {
                dumpList("\tiFrame number %d\n", q->iFrames);
                dumpList("\tsFrame number %d\n", q->sFrames);
            } else {
                dumpList("\tFrame number %d\n", q->iFrames);
            }
            q = q->nextQueue;
        } while (q != g.queues);
    }
    OI_Printf("Fragmented Queue : %p\n", g.fragmentedQueue);
    dumpList("\tFrame number %d\n", g.fragmentedQueue);
    OI_L2CAP_DumpChannels();
}

void BT_L2CAP_Queue_ResetAll(void) {
    // A scheduler with its thread or condition is ended only by BT_L2CAP_Queue_Terminate, under
    // the stack lock.
    if (!g.haveThread && !g.haveCond) g = Scheduler{};
}
