#pragma once

// Two enhanced-retransmission channels of one channel table wired back to back over a lossy
// wire: each side's S-frames and I-frames (in the order a transmit queue would send them,
// S-frames first, I-frames while the engine lets them go) reach the other side's engine, or
// are lost with the given probability. Time stands still while frames move; when neither side
// has anything to send, the caller's clock moves on one tick so that the engines' timers run.
// Used by the end-to-end tests and the goodput benchmark.

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "stack/l2cap/chanman.h"

namespace l2caploop {

using Bytes = std::vector<OI_BYTE>;

struct Packet {
    OI_UINT16 cid;
    OI_UINT8 txSeq;
    OI_UINT8 retryCount;
    OI_UINT8 sar;
    OI_UINT16 sduLength;
    Bytes payload;
};

struct Side {
    OI_L2CAP_CHANNEL* channel = nullptr;
    std::deque<Packet*> iFrames;  // waiting to go, retransmissions at the head
    std::deque<Bytes> sFrames;    // complete PDUs
    std::vector<Bytes> delivered;
    int disconnects = 0;
};

class Loopback {
  public:
    // The channel table must exist; tick() moves the clock on 100 ms and runs the dispatcher.
    Loopback(double loss, uint32_t seed, std::function<void()> tick, OI_UINT8 window = 63,
             OI_UINT16 mps = 200);
    ~Loopback();

    // Cuts an SDU into I-frames of at most the MPS on side a (0) or b (1).
    void write(int side, const Bytes& sdu);
    // Moves frames until every SDU written has arrived, a channel was closed, or maxTicks of
    // idle time passed without any SDU arriving; true when everything arrived.
    bool run(int maxTicks = 2000);

    Side sides[2];
    uint64_t framesSent = 0;  // every frame put on the wire, lost or not
    uint64_t framesLost = 0;
    uint64_t bytesOnWire = 0;
    int ticks = 0;
    // Told of every frame put on the wire (e.g. to let time pass while it is sent).
    std::function<void(size_t bytes)> onWire;
    // Asked of every frame put on the wire (side it comes from, whole PDU): true loses it,
    // besides the random loss.
    std::function<bool(int from, const Bytes& pdu)> lose;

  private:
    bool stepOnce();
    void transmit(int from, const Bytes& pdu);
    double loss_;
    uint32_t rng_;
    std::function<void()> tick_;
    OI_UINT16 mps_;
    size_t expected_[2] = {0, 0};
};

}  // namespace l2caploop
