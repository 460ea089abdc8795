// The deep-sleep UART transport: H4 framing (640-byte packets) over the POSIX driver, with
// 12-byte in-band control messages for link establishment and for letting both ends sleep.
// The POSIX driver finishes every write inside the call (OI_HCI_TX_COMPLETE), so a write that
// returns it is treated as done here rather than waiting for a completion that never comes.

#include <string.h>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/transport/h4_frame.h"
#include "stack/hci/transport/transport.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_UINT16 kPacketMax = 640;
constexpr OI_INTERVAL kIdle = 0x7FFF;
// Every control message is these 8 bytes plus a 4-byte body, 12 in all. The first byte, 0x40, is
// none of the packet types 2, 3 and 4, so receive() can tell the two kinds of traffic apart by one
// byte.
constexpr OI_BYTE kPrefix[8] = {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50};
enum : OI_UINT8 { mGarbage = 1, mWu, mTick, mZero, mIa, mYms, mSync, mSack, mConf, mCack };
// Indexed by message id; 0 and mGarbage have no body. The first bytes of the real bodies must stay
// distinct, case included ('s' and 'S', 'c' and 'C'), because receive() picks the entry from that
// byte alone.
constexpr OI_BYTE kBodies[11][4] = {{},          {},          {'w', 'u', 0, 0}, {'t', 'i', 'c', 'k'},
                                    {0, 0, 0, 0}, {'i', 'a', 0, 0}, {'y', 'm', 's', 0}, {'s', 'y', 'n', 'c'},
                                    {'S', 'a', 'c', 'k'}, {'c', 'o', 'n', 'f'}, {'C', 'a', 'c', 'k'}};
// Bits of State::pending, so asking twice for the same link message before it goes out sends it
// once.
enum : OI_UINT8 { leSync = 1, leSack = 2, leConf = 4, leCack = 8 };
enum : OI_UINT8 { jobNone, jobWake, jobIa, jobYms };
enum : OI_UINT32 { kWaitType = 1, kHeader = 2, kPayload = 3, kErrorWait = 4 };

// A packet framed while the link could not take it. Length counts the type byte and header, so it
// is non-zero even without a payload, and zero marks a free slot. The slot owns the buffer until
// startBacklog() passes it to State::segment.
struct Backlog {
    OI_UINT16 length;
    OI_UINT8 type;
    OI_BYTE* buffer;
};

// Three machines share this state. demux sorts received bytes into HCI packets and control
// messages, le tracks the link handshake, and ds tracks sleep. Control messages drive le and ds;
// their replies go through pending and queue to outputPass(). HCI packets may leave only while
// canSend() holds, so each change that could make it true has to lead to scheduleOutput() or
// startBacklog().
struct State {
    // receive
    OI_UINT8 demux, scanPos, scanEntry;
    OI_CALLBACK_HANDLE rxTimer;
    // Of the packet being received: bytes the current step still needs, bytes in the buffer, and
    // header plus payload. The type byte is in none of them.
    OI_UINT16 remaining, stored, total;
    // resync stays 1 from a framing error until the controller confirms HCI_Reset; meanwhile
    // send() refuses packets and hciComplete() drops other packets.
    OI_UINT8 type, resync;
    OI_UINT32 rxState;
    OI_BYTE buffer[kPacketMax + 8];
    // transmit
    bool writing;
    OI_UINT8 writingType;
    // The framed packet being written, owned here until pump() frees it.
    OI_BYTE* segment;
    OI_UINT16 segmentPos, segmentLeft;
    // control output
    OI_UINT8 job, queue[3], queued, preamble, pending;
    // outputScheduled keeps a single pass requested at a time. activity records traffic since the
    // activity timer last started and decides whether its expiry leads towards sleep.
    bool outputScheduled, activity;
    // link establishment and deep sleep
    OI_UINT8 le, leRecorded;
    bool lePaused;
    OI_CALLBACK_HANDLE syncTimer, confTimer;
    // ds is 2 asleep, 3 waking the peer, 5 awake, 6 yms sent and the peer's awaited, 7 yms
    // received but not yet answered, 1 both sides done and settling, 4 given up. attempts counts
    // wake sequences, the first included.
    OI_UINT8 ds, attempts;
    bool gaveUp, waitIdle;
    OI_CALLBACK_HANDLE retryTimer, settleTimer, activityTimer;
};

// Null until init() and after terminate(). Callbacks registered without a handle cannot be
// cancelled, so they test it before use.
State* st;
// Kept outside State because init() opens the driver before State is allocated, and driverEvent()
// records the buffer even while st is null.
OI_BYTE* writeBuffer;
OI_UINT16 writeSize;
Backlog backlog[2];

void dsEvent(OI_UINT8 event);
void leEvent(OI_UINT8 event);
void scheduleOutput();
void startBacklog();

void cancel(OI_CALLBACK_HANDLE* h) {
    if (*h) OI_Dispatch_CancelFunc(*h);
    *h = 0;
}

// Cancelling first leaves at most one timer per handle. The expiry functions zero their handle
// before raising the event, so a restart from within that event does not cancel a timer that has
// already run.
void startTimer(OI_CALLBACK_HANDLE* h, DISPATCH_CB_FUNC f, OI_INTERVAL ticks) {
    cancel(h);
    OI_Dispatch_RegisterTimedFunc(f, nullptr, ticks, h);
}

bool controlIdle() {
    return st->job == jobNone && st->queued == 0;
}

// Pending link messages and control jobs go ahead of HCI packets. State 7 counts as awake: the
// peer has offered to sleep, but this end has not agreed yet.
bool canSend() {
    return (st->le & 7) == 2 && st->pending == 0 && (st->ds == 5 || st->ds == 7) && controlIdle();
}

void writeControl(OI_UINT8 id) {
    OI_BYTE m[12];
    memcpy(m, kPrefix, 8);
    memcpy(m + 8, kBodies[id], 4);
    OI_STATUS s = HciDriver_Write(m, 12);
    if (s != OI_OK && s != OI_HCI_TX_COMPLETE) HCI_LOG_ERROR(s, "HciDriver_Write failed %!", s);
    st->activity = true;
}

// Keeps the queue free of duplicates, so three slots suffice for the three kinds of job. A job
// already waiting moves to the end: with {jobWake, jobIa} queued, asking for jobWake leaves
// {jobIa, jobWake}. A job being sent is not repeated when nothing is queued behind it.
void queueJob(OI_UINT8 job) {
    if (st->job == job && st->queued == 0) return;
    for (OI_UINT8 i = 0; i < st->queued; ++i) {
        if (st->queue[i] != job) continue;
        memmove(st->queue + i, st->queue + i + 1, (size_t)(st->queued - i - 1));
        st->queue[st->queued - 1] = job;
        scheduleOutput();
        return;
    }
    if (st->queued < 3) st->queue[st->queued++] = job;
    scheduleOutput();
}

void queueLe(OI_UINT8 bit) {
    st->pending |= bit;
    scheduleOutput();
}

// ---- deep sleep ----

void retryExpired(OI_DISPATCH_ARG*) {
    st->retryTimer = 0;
    dsEvent(5);
}
void settleExpired(OI_DISPATCH_ARG*) {
    st->settleTimer = 0;
    dsEvent(6);
}
void activityExpired(OI_DISPATCH_ARG*) {
    st->activityTimer = 0;
    dsEvent(7);
}
// Runs one tick after settling begins. If control output is still going out, waitIdle makes
// outputPass() schedule this check again once it has drained.
void idleCheck(OI_DISPATCH_ARG*) {
    if (!st) return;
    if (st->pending == 0 && controlIdle()) {
        dsEvent(9);
    } else {
        st->waitIdle = true;
    }
}

void wakeUp() {
    queueJob(jobWake);
    startTimer(&st->retryTimer, retryExpired, 3);
    st->attempts = 1;
    st->ds = 3;
}

// Both ends have agreed to sleep. ds reaches 2 when idleCheck() finds the control output drained,
// or after 2 ticks at the latest.
void toSettling() {
    st->waitIdle = false;
    OI_Dispatch_RegisterTimedFunc(idleCheck, nullptr, 1, nullptr);
    startTimer(&st->settleTimer, settleExpired, 2);
    st->ds = 1;
}

// Event 0 resets from any state. 1 asks for the link in order to send; 2, 3 and 4 are a received
// ia, wu and yms; 5, 6 and 7 are the retry, settle and activity timers; 8 is input after giving
// up; 9 is drained control output. A state ignores events it does not list, except 4, where
// everything but 0 is fatal.
void dsEvent(OI_UINT8 event) {
    if (event == 0) {
        cancel(&st->retryTimer), cancel(&st->settleTimer), cancel(&st->activityTimer);
        st->gaveUp = st->waitIdle = false;
        st->ds = 2;
        return;
    }
    switch (st->ds) {
        case 2:
            if (event == 1 || event == 3) wakeUp();
            // Queued after wakeUp(), so the answer to the peer's wu follows this end's own wake
            // sequence.
            if (event == 3) queueJob(jobIa);
            break;
        case 3:
            // The peer's ia proves it is awake. Both calls are needed: link messages held in
            // pending go out through the scheduled pass, and HCI packets from the backlog.
            if (event == 2) {
                cancel(&st->retryTimer);
                st->activity = false;
                startTimer(&st->activityTimer, activityExpired, 3);
                st->ds = 5;
                scheduleOutput();
                startBacklog();
            } else if (event == 5) {
                // wakeUp() set attempts to 1, so 50 wake sequences are tried, 3 ticks apart. When
                // the last goes unanswered, the handshake timers are paused and the next event is
                // fatal.
                if (st->attempts < 50) {
                    ++st->attempts;
                    queueJob(jobWake);
                    startTimer(&st->retryTimer, retryExpired, 3);
                } else {
                    st->gaveUp = true;
                    st->lePaused = true;
                    st->ds = 4;
                }
            } else if (event == 3) {
                queueJob(jobIa);
            }
            break;
        case 4:
            HCI_LOG_ERROR(OI_HCI_TRANSPORT_RESET,
                          "H4DS has entered the PEER IDLE state, CSR chip not responding, bailing out");
            OI_FatalError(OI_HCI_TRANSPORT_RESET);
            break;
        case 5:
            if (event == 7) {
                // Sleep is proposed only after a full 3-tick window without activity. Traffic
                // within the window clears the flag and buys one more window.
                if (st->activity) {
                    st->activity = false;
                    startTimer(&st->activityTimer, activityExpired, 3);
                } else {
                    queueJob(jobYms);
                    st->ds = 6;
                }
            } else if (event == 4) {
                // The peer's yms is not answered at once; this end may go on sending until its own
                // activity timer finds a quiet window.
                st->ds = 7;
                scheduleOutput();
            } else if (event == 3) {
                queueJob(jobIa);
                startTimer(&st->activityTimer, activityExpired, 3);
            }
            break;
        case 6:
            if (event == 4) toSettling();
            // Traffic wanted by either end calls off the sleep being negotiated.
            if (event == 1 || event == 3) wakeUp();
            if (event == 3) queueJob(jobIa);
            break;
        case 7:
            if (event == 7 && st->activity) {
                st->activity = false;
                startTimer(&st->activityTimer, activityExpired, 3);
            } else if (event == 7) {
                toSettling();
                queueJob(jobYms);
            } else if (event == 3) {
                queueJob(jobIa);
                startTimer(&st->activityTimer, activityExpired, 3);
                st->ds = 5;
                scheduleOutput();
            }
            break;
        case 1:
            if (event == 6) st->ds = 2;
            if (event == 9) cancel(&st->settleTimer), st->ds = 2;
            if (event == 1 || event == 3) cancel(&st->settleTimer), wakeUp();
            if (event == 3) queueJob(jobIa);
            break;
        default:
            HCI_LOG_ERROR(OI_STATUS_NONE, "DS state machine invalid state");
            break;
    }
}

// ---- link establishment ----

void syncExpired(OI_DISPATCH_ARG*) {
    st->syncTimer = 0;
    leEvent(5);
}
void confExpired(OI_DISPATCH_ARG*) {
    st->confTimer = 0;
    leEvent(6);
}

void leRestart() {
    cancel(&st->syncTimer), cancel(&st->confTimer);
    st->le = 0;
    queueLe(leSync);
    startTimer(&st->syncTimer, syncExpired, 3);
}

void resetTransport();

// Events 1 to 4 are a received sync, sack, conf and cack; 5 and 6 are the sync and conf timers.
// This end repeats sync every 3 ticks until sack, then conf until cack. The peer runs the same
// handshake, so its messages are answered along the way.
void leEvent(OI_UINT8 event) {
    if (st->lePaused && (event == 5 || event == 6)) {
        // After the wake attempts are used up, expiries are only noted, so the handshake stops
        // repeating itself.
        st->leRecorded |= event == 5 ? 0x10 : 0x20;
        return;
    }
    switch (st->le & 7) {
        case 0:
            if (event == 1) queueLe(leSack);
            if (event == 2) queueLe(leConf), startTimer(&st->confTimer, confExpired, 3), st->le = 1, cancel(&st->syncTimer);
            if (event == 5) queueLe(leSync), startTimer(&st->syncTimer, syncExpired, 3);
            break;
        case 1:
            if (event == 1) queueLe(leSack);
            if (event == 3) queueLe(leCack);
            if (event == 4) cancel(&st->confTimer), st->le = 2;
            if (event == 6) queueLe(leConf), startTimer(&st->confTimer, confExpired, 3);
            break;
        case 2:
            // The peer may still be repeating conf after this end is established, so it is
            // answered here too.
            if (event == 3) queueLe(leCack);
            // A sync on an established link means the peer started over. resetTransport() queues a
            // sync, starts its timer and sets le to 0, so the three steps after it must come last
            // to undo that. State 3 then ignores every event.
            if (event == 1) resetTransport(), cancel(&st->syncTimer), st->pending = 0, st->le = 3;
            break;
        case 3:
            break;
        default:
            HCI_LOG_ERROR(OI_STATUS_NONE, "LE state machine, invalid state");
            break;
    }
}

// ---- control output ----

void outputPass(OI_DISPATCH_ARG*) {
    if (!st) return;
    st->outputScheduled = false;
    if (st->job == jobNone) {
        if (st->pending) {
            OI_UINT8 before = st->pending;
            if ((st->ds == 5 || st->ds == 7) && st->queued == 0) {
                static const OI_UINT8 order[4][2] = {{leSync, mSync}, {leSack, mSack}, {leConf, mConf}, {leCack, mCack}};
                for (auto& o : order) {
                    if (!(st->pending & o[0])) continue;
                    writeControl(o[1]);
                    st->pending &= (OI_UINT8)~o[0];
                    break;
                }
            }
            // Nothing could be sent because the link is not awake, so ask for it; the pending bits
            // stay set until it is.
            if (st->pending == before && st->queued == 0) dsEvent(1);
        }
    } else if (st->job == jobWake) {
        ++st->preamble;
        // A wake job spans 12 passes: ten ticks, then the zero body, then wu. The job stays
        // current throughout, so no other control message from the queue gets in between.
        writeControl(st->preamble <= 10 ? mTick : st->preamble == 11 ? mZero : mWu);
        if (st->preamble == 12) st->preamble = 0, st->job = jobNone;
    } else {
        writeControl(st->job == jobIa ? mIa : mYms);
        st->job = jobNone;
    }
    if (st->job == jobNone && st->queued) {
        st->job = st->queue[0];
        memmove(st->queue, st->queue + 1, 2);
        --st->queued;
    }
    // Pending link messages wait for the link to wake; entering 5 or 7 schedules them.
    if (st->job != jobNone || (st->pending && (st->ds == 5 || st->ds == 7))) {
        scheduleOutput();
    } else {
        if (st->waitIdle) OI_Dispatch_RegisterTimedFunc(idleCheck, nullptr, 1, nullptr);
        startBacklog();
    }
}

void scheduleOutput() {
    if (st->outputScheduled) return;
    if (st->job == jobNone && st->queued) {
        st->job = st->queue[0];
        memmove(st->queue, st->queue + 1, 2);
        --st->queued;
    }
    // A failed registration leaves the flag clear, so the next call tries again.
    st->outputScheduled = OI_Dispatch_RegisterFunc(outputPass, nullptr, nullptr) == OI_OK;
}

// ---- HCI receive ----

void rxExpired(OI_DISPATCH_ARG*);

void arm(OI_INTERVAL ticks) {
    if (OI_Dispatch_IsValidHandle(st->rxTimer) && OI_Dispatch_SetFuncTimeout(st->rxTimer, ticks) == OI_OK) return;
    OI_Dispatch_RegisterTimedFunc(rxExpired, nullptr, ticks, &st->rxTimer);
}

// Setting demux to 0 lets control messages be recognised again between HCI packets.
void hciIdle() {
    st->rxState = kWaitType;
    st->remaining = 5;
    st->demux = 0;
    arm(kIdle);
}

// Input is left to drain for 5 ticks; then rxExpired() sends the reset. Control messages are still
// recognised meanwhile, but HCI packet types are skipped because rxState is not kWaitType.
void framingError() {
    st->rxState = kErrorWait;
    st->resync = 1;
    st->demux = 0;
    arm(5);
}

void startResynchronize() {
    // send() refuses packets while resync is set, so it is cleared just for the reset command and
    // set again at once. 0x0C03 is HCI_Reset. A failed send is retried after 5 ticks, a missing
    // answer after 20.
    st->resync = 0;
    OI_STATUS s = OI_HCIIfc_Send(HCI_PACKET_COMMAND, 0x0C03, 0);
    st->resync = 1;
    if (s != OI_OK && s != OI_HCI_TX_COMPLETE) {
        HCI_LOG_ERROR(s, "startResynchronize, OI_HCIIfc_Send failed %!", s);
        arm(5);
        return;
    }
    st->rxState = kWaitType;
    arm(20);
}

void rxExpired(OI_DISPATCH_ARG*) {
    st->rxTimer = 0;
    if (st->rxState == kHeader || st->rxState == kPayload) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Timed out while receiving a packet");
        framingError();
    } else if (st->resync) {
        startResynchronize();
    } else {
        hciIdle();
    }
}

void hciComplete() {
    OI_UINT8 type = st->type;
    const OI_BYTE* b = st->buffer;
    // hciIdle() leaves type, total and buffer alone, so the packet can still be delivered after
    // the receiver is ready for the next one.
    if (!st->resync) {
        hciIdle();
        OI_HCIIfc_DataReceived(type, st->buffer, st->total);
        return;
    }
    // Only a Command Complete event for HCI_Reset with status 0 ends recovery: two header bytes,
    // then the packet count, the opcode low byte first (03 0C) and the status, 6 bytes in all.
    if (type == HCI_PACKET_EVENT && st->total == 6 && b[0] == 0x0E && b[3] == 0x03 && b[4] == 0x0C && b[5] == 0) {
        st->resync = 0;
        hciIdle();
        OI_HCIIfc_DeviceHasBeenReset();
    } else {
        // Any other packet is dropped. The timer started at its type byte keeps running, so if
        // nothing more arrives the reset is sent again.
        st->demux = 0;
        st->rxState = kWaitType;
    }
}

// Consumes bytes of one HCI packet; returns false on a framing error.
bool hciBytes(const OI_BYTE** bytes, OI_UINT32* count) {
    while (*count && st->demux == 1) {
        if (st->rxState == kWaitType) {
            st->type = **bytes;
            st->stored = 0;
            st->remaining = H4_HeaderLength(st->type);
            st->rxState = kHeader;
            // Covers the whole packet from its type byte; later pieces do not extend it.
            arm(10);
            ++*bytes, --*count;
            continue;
        }
        if (st->rxState == kErrorWait) return false;
        H4_Take(st->buffer, &st->stored, &st->remaining, bytes, count);
        if (st->remaining) break;
        if (st->rxState == kPayload) {
            hciComplete();
            break;
        }
        st->rxState = kPayload;
        // An event starting 0E 04 has stored 2 and now needs 4 more, for a total of 6. With a
        // 4-byte ACL header, the largest payload accepted is 636.
        st->remaining = H4_PayloadLength(st->type, st->buffer);
        // Summed wide: an ACL length near 65535 plus the header would wrap to a small total.
        const OI_UINT32 total = (OI_UINT32)st->remaining + st->stored;
        if (total > kPacketMax) {
            HCI_LOG_ERROR(OI_STATUS_NONE, "RxPacketHeader - bogus packet length (%d)", (int)total);
            framingError();
            return false;
        }
        st->total = (OI_UINT16)total;
        if (st->remaining == 0) hciComplete();
    }
    return true;
}

void controlReceived(OI_UINT8 id) {
    // A yms must not count as activity, or the peer's wish to sleep would itself keep the link
    // awake.
    if (id != mYms) st->activity = true;
    switch (id) {
        case mWu: dsEvent(3); break;
        case mIa: dsEvent(2); break;
        case mYms: dsEvent(4); break;
        case mSync: leEvent(1); break;
        case mSack: leEvent(2); break;
        case mConf: leEvent(3); break;
        case mCack: leEvent(4); break;
        default: break;
    }
}

// Bytes may arrive split anywhere, since demux, scanPos and rxState carry over between calls. Case
// 0 only chooses a path and leaves the byte in place, so the chosen path reads it again as its
// first.
OI_UINT32 receive(const OI_BYTE* bytes, OI_UINT32 count) {
    if (!st) return 0;
    if (st->gaveUp) dsEvent(8);
    while (count > 0 && st) {
        OI_BYTE c = *bytes;
        switch (st->demux) {
            case 0: {
                // HCI packets count only once the handshake has reached conf. In ds 7 the peer has
                // announced sleep, so it must send wu, which returns ds to 5, before its HCI bytes
                // are accepted.
                bool hciOk = (st->ds == 3 || st->ds == 5 || st->ds == 6) && ((st->le & 7) == 1 || (st->le & 7) == 2);
                if (c == 0x40) {
                    st->demux = 2, st->scanPos = 0, st->scanEntry = 0;
                } else if ((c == 2 || c == 3 || c == 4) && hciOk && st->rxState == kWaitType) {
                    st->demux = 1;
                } else {
                    if (c != 0 && hciOk && (st->le & 7) == 2)
                        HCI_LOG_ERROR(OI_STATUS_NONE,
                                      "xh4ds_uart_deliverbytes: garbage received when searching for new packet "
                                      "identifier: %x\n",
                                      c);
                    ++bytes, --count;
                }
                break;
            }
            case 1:
                if (!hciBytes(&bytes, &count)) return 5;
                break;
            case 2: {
                OI_UINT8 id = 0;
                if (st->scanPos < 8) {
                    if (c != kPrefix[st->scanPos]) id = mGarbage;
                } else if (st->scanPos == 8) {
                    // Byte 8 selects the message and bytes 9 to 11 must then match its body; the
                    // id is known only at byte 11. For 'w' the remaining bytes must be 'u', 0, 0.
                    for (OI_UINT8 e = mWu; e <= mCack; ++e)
                        if (kBodies[e][0] == c) st->scanEntry = e;
                    if (!st->scanEntry) id = mGarbage;
                } else if (c != kBodies[st->scanEntry][st->scanPos - 8]) {
                    id = mGarbage;
                } else if (st->scanPos == 11) {
                    id = st->scanEntry;
                }
                ++st->scanPos;
                ++bytes, --count;
                if (id) {
                    // Back to searching before the message is handled, because handling a sync may
                    // reset the transport.
                    st->demux = 0;
                    controlReceived(id);
                }
                break;
            }
            default:
                HCI_LOG_ERROR(OI_STATUS_NONE, "RX: invalid state ");
                st->demux = 0;
                break;
        }
    }
    return 5;
}

// ---- HCI transmit ----

void frame(OI_BYTE* b, OI_UINT8 type, OI_UINT16 header, OI_UINT16 length) {
    H4_CopyPayload(b + H4_WriteHeader(b, type, header, length), type, header, length);
}

// Writes the current segment out piece by piece while the driver finishes each piece in the
// call; returns OI_HCI_TX_COMPLETE when the whole packet went that way.
OI_STATUS pump(OI_STATUS status) {
    while (true) {
        // Reached before each piece and after the last. OI_OK from pump() therefore means a piece
        // is still with the driver, while any other result means the segment is freed and the
        // packet has ended.
        if (status != OI_OK || st->segmentLeft == 0) {
            st->writing = false;
            OI_Free(st->segment);
            st->segment = nullptr;
            st->segmentLeft = 0;
            return status == OI_OK ? OI_HCI_TX_COMPLETE : status;
        }
        // With a 256-byte write buffer, a 600-byte packet goes out as 256, 256 and 88 bytes.
        OI_UINT16 n = OI_MIN(writeSize, st->segmentLeft);
        memcpy(writeBuffer, st->segment + st->segmentPos, n);
        st->segmentPos = (OI_UINT16)(st->segmentPos + n);
        st->segmentLeft = (OI_UINT16)(st->segmentLeft - n);
        st->writing = true;
        st->activity = true;
        OI_STATUS s = HciDriver_Write(writeBuffer, n);
        if (s == OI_OK) return OI_OK;  // the driver reports the end later
        status = s == OI_HCI_TX_COMPLETE ? OI_OK : s;
    }
}

void startBacklog() {
    // Packets the driver finishes in the call are reported here and the next one follows; a write
    // still under way ends the loop, and driverEvent() continues it.
    while (st && !st->writing && canSend()) {
        Backlog* b = backlog[0].length ? &backlog[0] : backlog[1].length ? &backlog[1] : nullptr;
        if (!b || !writeBuffer) return;
        st->segment = b->buffer;
        st->segmentPos = 0;
        st->segmentLeft = b->length;
        st->writingType = b->type;
        *b = {};
        OI_STATUS s = pump(OI_OK);
        if (s == OI_OK) return;
        HciTransport_PostSendCompleted(st->writingType, s == OI_HCI_TX_COMPLETE ? OI_OK : s);
    }
}

// Returns OI_HCI_TX_COMPLETE when the packet was fully written in the call, and OI_OK when the
// driver or the backlog still holds it, in which case HciTransport_PostSendCompleted() reports the
// end later.
OI_STATUS send(OI_UINT8 type, OI_UINT16 header, OI_UINT16 length) {
    if (!st) return OI_STATUS_NOT_INITIALIZED;
    if (st->resync) return OI_STATUS_RESET_IN_PROGRESS;
    if (type < HCI_PACKET_COMMAND || type > HCI_PACKET_SCO) return OI_HCITRANS_INTERNAL_ERROR;
    // Type byte, header and payload: an ACL packet with 27 payload bytes takes 1 + 4 + 27 = 32.
    OI_UINT32 framed = 1u + (type == HCI_PACKET_ACL ? 4u : 3u) + length;
    if (!canSend()) {
        scheduleOutput();
        // Wakes a sleeping link. Before the handshake is finished there is no use in asking, and
        // the packet just waits in the backlog.
        if ((st->le & 7) == 2) dsEvent(1);
    }
    if (canSend() && !st->writing && writeBuffer && writeSize) {
        st->segment = (OI_BYTE*)OI_Malloc(framed);
        if (!st->segment) {
            HCI_LOG_ERROR(OI_STATUS_NONE, "OI_Malloc failed, unable to segment packet");
            return OI_STATUS_OUT_OF_MEMORY;
        }
        frame(st->segment, type, header, length);
        st->segmentPos = 0;
        st->segmentLeft = (OI_UINT16)framed;
        st->writingType = type;
        return pump(OI_OK);
    }
    Backlog* slot = !backlog[0].length ? &backlog[0] : !backlog[1].length ? &backlog[1] : nullptr;
    if (!slot) {
        HCI_ASSERT();
        HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HCIIfc_Send_Req, backlog queue is full, busy fail");
        return OI_BUSY_FAIL;
    }
    OI_BYTE* copy = (OI_BYTE*)OI_Malloc(framed);
    if (!copy) return OI_STATUS_OUT_OF_MEMORY;
    // The packet is framed now, payload included, so the backlog does not depend on the stack's
    // data after this call.
    frame(copy, type, header, length);
    *slot = {(OI_UINT16)framed, type, copy};
    return OI_OK;
}

void driverEvent(OI_BYTE* buffer, OI_UINT16 size, OI_STATUS status) {
    writeBuffer = buffer;
    writeSize = size;
    if (status == OI_HCITRANS_INITIALIZING || !st) return;
    // No HCI packet is under way, so this event only offers a chance to start a waiting one.
    if (!st->writing) {
        startBacklog();
        return;
    }
    // The buffer just recorded is used for the next piece; an error status makes pump() drop the
    // rest of the packet.
    OI_STATUS s = pump(status == OI_HCI_TX_COMPLETE ? OI_OK : status);
    if (s == OI_OK) return;
    HciTransport_PostSendCompleted(st->writingType, s == OI_HCI_TX_COMPLETE ? OI_OK : s);
    startBacklog();
}

// ---- lifecycle ----

void resetTransport() {
    st->demux = 0;
    // Must come before leRestart(), whose newly queued sync would otherwise be wiped.
    st->job = jobNone, st->queued = 0, st->preamble = 0, st->pending = 0;
    dsEvent(0);
    leRestart();
}

void clearBacklog() {
    for (Backlog& b : backlog) {
        OI_Free(b.buffer);
        b = {};
    }
}

OI_STATUS init() {
    clearBacklog();
    OI_STATUS s = HciDriver_Open(0);
    if (s != OI_OK) return s;
    // Zeroed memory matters: timer handles of 0 mean no timer, and cancel() relies on that during
    // the reset below.
    st = (State*)OI_Calloc(sizeof(State));
    if (!st) return OI_STATUS_OUT_OF_MEMORY;
    resetTransport();
    st->rxState = kWaitType;
    st->remaining = 5;
    arm(kIdle);
    return OI_STATUS_INITIALIZATION_PENDING;
}

OI_STATUS pollInit() {
    if (!st) return OI_STATUS_NOT_INITIALIZED;
    // Runs a pass directly, so every poll moves the control output on. Initialization is done when
    // the handshake is complete and the link is awake with nothing left to send.
    outputPass(nullptr);
    return canSend() ? OI_OK : OI_STATUS_INITIALIZATION_PENDING;
}

OI_STATUS terminate() {
    if (st) {
        // The expiry functions use st without testing it, so all six timers must be cancelled
        // before it is freed.
        OI_CALLBACK_HANDLE* handles[] = {&st->rxTimer,    &st->syncTimer,   &st->confTimer,
                                         &st->retryTimer, &st->settleTimer, &st->activityTimer};
        for (OI_CALLBACK_HANDLE* h : handles) cancel(h);
        OI_Free(st->segment);
        OI_Free(st);
        st = nullptr;
    }
    clearBacklog();
    return HciDriver_Close();
}

OI_UINT16 info(void*, void*, void*) {
    return kPacketMax;
}

// OI_BUSY_FAIL means not yet: yms is written directly, ahead of queued jobs, and ds reaches 2 only
// after the peer's yms and the settling that follows.
OI_STATUS willSleep() {
    if (!st || st->ds == 2 || st->ds == 3) return OI_OK;
    writeControl(mYms);
    st->activity = true;
    st->ds = 6;
    return OI_BUSY_FAIL;
}

}  // namespace

// Unlike terminate(), this frees nothing, cancels no timer and leaves the driver open, so it fits
// only where the memory and timers behind these pointers have been discarded elsewhere.
void HciTransport_H4DSForgetAll(void) {
    st = nullptr;
    writeBuffer = nullptr;
    writeSize = 0;
    for (Backlog& b : backlog) b = {};
}

const HciTransport_t hciTransportH4DS = {
    HCI_TRANSPORT_H4DS, "H4DS",  init,      pollInit, terminate, info,   send,
    driverEvent,        receive, willSleep, nullptr,  nullptr,   nullptr};
