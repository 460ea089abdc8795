/*
 * Plays the transmit queue and the wire for two retransmission engines that run in one process.
 * write() cuts an SDU into packets on its side's queue, run() has stepOnce() turn them into PDUs,
 * and transmit() loses each one or hands it to the other side's engine. That engine answers
 * through the service callbacks, which put S-frames, retransmissions and delivered SDUs back into
 * the sides. The callbacks find the sides through one global pointer, so one Loopback can exist at
 * a time.
 */
#include "testing/stack/ertm_loopback.h"

#include "stack/l2cap/ertm.h"
#include "stack/l2cap/flow.h"
#include "stack/l2cap/l2cap_frame.h"

namespace l2caploop {

namespace {

Loopback* g_loop = nullptr;

// A cid that is not side 0's counts as side 1's, without a check.
int sideOf(OI_UINT16 cid) {
    return g_loop->sides[0].channel->cid == cid ? 0 : 1;
}

OI_STATUS sendSFrame(OI_L2CAP_CHANNEL* channel, const OI_BYTE* pdu, OI_UINT16 length) {
    g_loop->sides[sideOf(channel->cid)].sFrames.emplace_back(pdu, pdu + length);
    return OI_OK;
}
// A frame sent again goes to the head of the queue, before frames that have not been sent yet. The
// queue owns the packet again from here.
OI_STATUS retransmit(void* packet) {
    auto* p = static_cast<Packet*>(packet);
    g_loop->sides[sideOf(p->cid)].iFrames.push_front(p);
    return OI_OK;
}
// Ends the life of a packet that write() allocated and that the engine held after
// BT_L2CAP_Ertm_IFrameSent.
void freePacket(void* packet) {
    delete static_cast<Packet*>(packet);
}
OI_UINT16 packetCid(const void* p) {
    return static_cast<const Packet*>(p)->cid;
}
OI_UINT8 packetTxSeq(const void* p) {
    return static_cast<const Packet*>(p)->txSeq;
}
OI_UINT8* packetRetryCount(void* p) {
    return &static_cast<Packet*>(p)->retryCount;
}
OI_BOOL iFramesWaiting(OI_UINT16 cid) {
    return g_loop->sides[sideOf(cid)].iFrames.empty() ? FALSE : TRUE;
}
// Nothing to wake here: stepOnce() looks at both queues each time it is called.
void setReady() {}
OI_STATUS disconnect(OI_UINT16 cid) {
    ++g_loop->sides[sideOf(cid)].disconnects;
    return OI_OK;
}

void delivered(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    g_loop->sides[sideOf(cid)].delivered.emplace_back(data, data + length);
}

// Puts a channel straight into the open state, with no connection or configuration exchange. Both
// directions get the same window. Returns null when the table has no channel to give.
OI_L2CAP_CHANNEL* openChannel(OI_UINT8 window) {
    OI_L2CAP_CHANNEL* c = nullptr;
    if (OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &c, FALSE) != OI_OK) return nullptr;
    c->conn->state = L2CAP_STATE_OPEN;
    c->conn->inMtu = 0xFFFF;
    c->recvDataInd = delivered;
    BT_L2CAP_Flow_InitChannel(c, L2CAP_FLOW_MODE_E_RETRANSMIT, FALSE);
    c->conn->txParams = {window, 0, 2000, 12000, 0xFFFF, 0};
    c->conn->rxParams = {window, 0, 2000, 12000, 0xFFFF, 0};
    return c;
}

}  // namespace

// A seed of 0 is replaced by 1, because the shifts and XORs in transmit() would keep a zero state
// at zero for ever, and each frame would then count as lost at any loss above 0.
Loopback::Loopback(double loss, uint32_t seed, std::function<void()> tick, OI_UINT8 window, OI_UINT16 mps)
    : loss_(loss), rng_(seed ? seed : 1), tick_(std::move(tick)), mps_(mps) {
    g_loop = this;
    const L2CAP_FLOW_SERVICES services = {sendSFrame,  retransmit,       freePacket,     packetCid,
                                          packetTxSeq, packetRetryCount, iFramesWaiting, setReady,
                                          disconnect,  disconnect,       nullptr,        nullptr};
    BT_L2CAP_Flow_SetServices(&services);
    sides[0].channel = openChannel(window);
    sides[1].channel = openChannel(window);
    sides[0].channel->conn->remoteCid = sides[1].channel->cid;
    sides[1].channel->conn->remoteCid = sides[0].channel->cid;
}

// The channels are freed while the services and g_loop are still set, since the callbacks use
// g_loop without a null check. Packets still queued belong to the sides and are deleted here.
Loopback::~Loopback() {
    for (Side& s : sides) {
        if (s.channel) OI_ChanMan_FreeChannel(s.channel);
        for (Packet* p : s.iFrames) delete p;
    }
    BT_L2CAP_Flow_SetServices(nullptr);
    g_loop = nullptr;
}

// With an MPS of 200, an SDU of 500 bytes becomes a start frame of 198 (two bytes go to the SDU
// length), a continuation of 200 and an end of 102. One of 200 bytes goes unsegmented. An empty
// SDU still makes one frame, as the loop body runs before its test.
void Loopback::write(int side, const Bytes& sdu) {
    OI_L2CAP_CHANNEL* c = sides[side].channel;
    const size_t firstRoom = mps_ - L2CAP_SDU_LENGTH_SIZE;
    size_t at = 0;
    do {
        auto* p = new Packet{c->cid, 0, 0, L2CAP_SAR_UNSEGMENTED, 0, {}};
        // Numbers are given out at writing time, so the queue's order is the sequence order.
        BT_L2CAP_Ertm_NextTxSeq(c->cid, &p->txSeq);
        size_t n;
        if (at == 0 && sdu.size() <= mps_) {
            n = sdu.size();
        } else if (at == 0) {
            n = firstRoom;
            p->sar = L2CAP_SAR_START;
            p->sduLength = static_cast<OI_UINT16>(sdu.size());
        } else {
            n = std::min<size_t>(mps_, sdu.size() - at);
            p->sar = at + n == sdu.size() ? L2CAP_SAR_END : L2CAP_SAR_CONTINUATION;
        }
        p->payload.assign(sdu.begin() + at, sdu.begin() + at + n);
        at += n;
        sides[side].iFrames.push_back(p);
    } while (at < sdu.size());
    ++expected_[1 - side];
}

void Loopback::transmit(int from, const Bytes& pdu) {
    ++framesSent;
    bytesOnWire += pdu.size();
    if (onWire) onWire(pdu.size());
    // Asked before the random draw, so a frame lost this way does not move the generator on.
    if (lose && lose(from, pdu)) {
        ++framesLost;
        return;
    }
    // One xorshift step, then the state is scaled to a fraction from 0 up to but not including 1.
    // With a loss of 0.25, states below 1073741824 lose the frame; with 0 none does.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    if (double(rng_) / 4294967296.0 < loss_) {
        ++framesLost;
        return;
    }
    // The receive path hands the engine the PDU without its basic header.
    BT_L2CAP_Flow_RecvData(sides[1 - from].channel->cid, pdu.data() + L2CAP_HEADER_SIZE,
                           static_cast<OI_UINT16>(pdu.size() - L2CAP_HEADER_SIZE));
}

// Moves at most one frame per side, an S-frame before any I-frame. False means that neither side
// could send, which is run()'s sign to let time pass.
bool Loopback::stepOnce() {
    bool moved = false;
    for (int i = 0; i < 2; ++i) {
        Side& s = sides[i];
        if (!s.sFrames.empty()) {
            Bytes pdu = std::move(s.sFrames.front());
            // Taken off the queue before transmit(), because the receiving engine runs inside that
            // call and its callbacks may add to the queues.
            s.sFrames.pop_front();
            transmit(i, pdu);
            moved = true;
            continue;
        }
        if (s.iFrames.empty() || !BT_L2CAP_Ertm_MaySendIFrame(s.channel->cid)) continue;
        Packet* p = s.iFrames.front();
        s.iFrames.pop_front();
        OI_UINT16 control = 0;
        BT_L2CAP_Flow_BuildIFrameControl(s.channel, &control, p->sar, p->txSeq);
        // Room for the basic header is left at the front and filled in last, when the length is
        // known. That length leaves out the header itself.
        Bytes pdu(L2CAP_HEADER_SIZE + L2CAP_CONTROL_SIZE);
        L2CAP_SetLE16(pdu.data() + L2CAP_HEADER_SIZE, control);
        if (p->sar == L2CAP_SAR_START) {
            pdu.push_back(static_cast<OI_BYTE>(p->sduLength & 0xFF));
            pdu.push_back(static_cast<OI_BYTE>(p->sduLength >> 8));
        }
        pdu.insert(pdu.end(), p->payload.begin(), p->payload.end());
        L2CAP_WriteBasicHeader(pdu.data(), static_cast<OI_UINT16>(pdu.size() - L2CAP_HEADER_SIZE),
                               s.channel->conn->remoteCid);
        // The queue hands the frame to the engine once it has left.
        BT_L2CAP_Ertm_IFrameSent(p);
        transmit(i, pdu);
        moved = true;
    }
    return moved;
}

// Counts the ticks since the last SDU arrived. Frames that move without completing an SDU, such as
// acknowledgements, do not reset the count. Arrival is tested before the disconnects, so a channel
// closed after everything came through still gives true.
bool Loopback::run(int maxTicks) {
    int idle = 0;
    size_t seen = 0;
    for (;;) {
        const size_t now = sides[0].delivered.size() + sides[1].delivered.size();
        if (sides[0].delivered.size() >= expected_[0] && sides[1].delivered.size() >= expected_[1])
            return true;
        if (sides[0].disconnects || sides[1].disconnects) return false;
        if (now != seen) {
            seen = now;
            idle = 0;
        }
        if (stepOnce()) continue;
        if (++idle > maxTicks) return false;
        ++ticks;
        tick_();
    }
}

}  // namespace l2caploop
