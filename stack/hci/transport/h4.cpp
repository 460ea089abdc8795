// The H4 transport: H4 framing over the POSIX driver, resynchronising by its own HCI_Reset
// after a framing error, with segmentation and a two-slot backlog for drivers that finish
// writes later.

#include <string.h>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/hci_trace.h"
#include "stack/hci/transport/h4_frame.h"
#include "stack/hci/transport/transport.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

// Limit for header plus payload; the leading type byte isn't counted.
constexpr OI_UINT16 kPacketMax = 2032;
// Also serves as a marker: arm compares against it to tell the idle timer from the others.
constexpr OI_INTERVAL kIdle = 0x7FFF;
enum : OI_UINT32 { kWaitType = 1, kHeader = 2, kPayload = 3, kErrorWait = 4 };

// One packet being assembled. The type byte goes into its own field, so the buffer starts with the
// HCI header; stored counts the bytes in it, remaining those the current state still needs, and
// total is known once the header is complete.
struct Rx {
    OI_CALLBACK_HANDLE timer;
    OI_UINT16 remaining, stored, total;
    OI_BYTE buffer[kPacketMax + 8];
    OI_UINT8 type;
    OI_UINT32 state;
    // While set, send refuses packets, and a received packet only counts if it is the reply to our
    // reset.
    OI_UINT8 resync;
    // The timer is armed once per hand-over of bytes, not twice per packet of a burst: the
    // packet timer when a packet is left incomplete, the idle timer at the first end of a packet.
    bool idleTimer;        // the timer armed is the idle one
    bool inReceive;        // bytes are being handed over
    bool idleArmedInCall;  // the idle timer was armed during this hand-over
    bool packetTimerDue;   // a packet started during this hand-over
};

// A framed packet waiting for the write in progress to end. A zero length marks the slot as free;
// a used slot owns its buffer.
struct Backlog {
    OI_UINT16 length;
    OI_UINT8 type;
    OI_BYTE* buffer;
};

// The transport's one record. Its receive state, segment and backlog live in the stack's memory
// zone: terminate frees them, and the stack's reset forgets them (the zone is gone by then).
struct H4 {
    Rx* rx;
    OI_BYTE* writeBuffer;  // the driver's
    OI_UINT16 writeSize;
    // True from the hand-over to the driver until driverEvent reports the end, or until the
    // driver's answer shows that no event is to be awaited.
    bool writing;
    OI_UINT8 writingType;
    OI_BYTE* segment;
    OI_UINT16 segmentPos, segmentLeft;
    Backlog backlog[2];
} g;

void expired(OI_DISPATCH_ARG*);

// Moves the existing timer when its handle is still valid, and registers a new one otherwise, so
// one timer serves all the states.
void arm(OI_INTERVAL ticks) {
    g.rx->idleTimer = ticks == kIdle;
    if (OI_Dispatch_IsValidHandle(g.rx->timer) && OI_Dispatch_SetFuncTimeout(g.rx->timer, ticks) == OI_OK) return;
    OI_Dispatch_RegisterTimedFunc(expired, nullptr, ticks, &g.rx->timer);
}

void toIdle() {
    g.rx->state = kWaitType;
    g.rx->remaining = 5;
    g.rx->packetTimerDue = false;
    if (g.rx->inReceive) {
        // For three packets in one hand-over, the first end arms the timer and the next two return
        // here.
        if (g.rx->idleArmedInCall && g.rx->idleTimer && OI_Dispatch_IsValidHandle(g.rx->timer)) return;
        g.rx->idleArmedInCall = true;
    }
    arm(kIdle);
}

void framingError() {
    g.rx->state = kErrorWait;
    g.rx->resync = 1;
    // Bytes arriving during these 5 ticks are dropped; then expired starts the resynchronisation.
    arm(5);
}

void startResynchronize() {
    // send refuses everything while resync is set, so the flag is lowered for just this one
    // command.
    g.rx->resync = 0;
    OI_STATUS s = OI_HCIIfc_Send(HCI_PACKET_COMMAND, 0x0C03, 0);
    g.rx->resync = 1;
    if (s != OI_HCI_TX_COMPLETE) {
        HCI_LOG_ERROR(s, "startResynchronize, OI_HCIIfc_Send failed %!", s);
        // The state is left as it was: with resync set, expiry in either waiting state tries the
        // reset again.
        arm(5);
        return;
    }
    g.rx->state = kWaitType;
    g.rx->remaining = 5;
    // If no reply arrives within 20 ticks, expired finds kWaitType with resync set and sends
    // another reset.
    arm(20);
}

void expired(OI_DISPATCH_ARG*) {
    // The handle is spent once the timer has fired; clearing it makes arm register a new one.
    g.rx->timer = 0;
    switch (g.rx->state) {
        case 0:
        case kWaitType:
            if (!g.rx->resync) {
                arm(kIdle);
            } else {
                HCI_LOG_ERROR(OI_STATUS_NONE, "timed out waiting for reset response");
                startResynchronize();
            }
            break;
        case kHeader:
        case kPayload:
            HCI_LOG_ERROR(OI_STATUS_NONE, "Timed out while receiving a packet");
            g.rx->state = kErrorWait;
            g.rx->resync = 1;
            arm(5);
            break;
        case kErrorWait:
            if (g.rx->resync) {
                startResynchronize();
            } else {
                // Only the wait started by init ends here, as the other ways into kErrorWait have
                // resync set. Leaving the state is what lets pollInit report OI_OK.
                g.rx->state = kWaitType;
                g.rx->remaining = 5;
                arm(kIdle);
            }
            break;
        default:
            HCI_LOG_ERROR(OI_STATUS_NONE, "Invalid receive state %d", g.rx->state);
            HCI_ASSERT();
            break;
    }
}

// Matches a successful Command Complete event for HCI_Reset: 2 header bytes and 4 parameter bytes
// make 6, and 03 0C is opcode 0x0C03 in little-endian order. b[2], the count of commands the
// controller will accept, may have any value.
bool isResetComplete() {
    const OI_BYTE* b = g.rx->buffer;
    return g.rx->type == HCI_PACKET_EVENT && g.rx->total == 6 && b[0] == 0x0E && b[1] == 0x04 && b[3] == 0x03 &&
           b[4] == 0x0C && b[5] == 0x00;
}

void complete() {
    if (!g.rx->resync) {
        if (g.rx->total > kPacketMax) HCI_ASSERT();
        OI_UINT8 type = g.rx->type;
        // The state goes back to idle before the hand-over, so code called from there finds the
        // receiver between packets. The next packet overwrites the buffer.
        toIdle();
        OI_HCIIfc_DataReceived(type, g.rx->buffer, g.rx->total);
        return;
    }
    if (isResetComplete()) {
        // Cleared before the layer above is told, so that commands it sends in answer aren't
        // refused.
        g.rx->resync = 0;
        toIdle();
        OI_HCIIfc_DeviceHasBeenReset();
    } else {
        // Any other packet is dropped, and a new error wait leads to another reset.
        arm(5);
        g.rx->state = kErrorWait;
    }
}

// Runs the state machine over the bytes and returns how many it would like next. Packets may be
// split or joined anywhere, since all progress is kept in g.rx.
OI_UINT32 receiveBytes(const OI_BYTE* bytes, OI_UINT32 count) {
    while (count > 0) {
        switch (g.rx->state) {
            case kWaitType: {
                OI_UINT8 t = *bytes;
                OI_UINT16 header = H4_HeaderLength(t);
                if (!header) {
                    HCI_LOG_ERROR(OI_STATUS_NONE, "unknown packet type received %d", t);
                    framingError();
                    return 5;
                }
                g.rx->type = t;
                g.rx->stored = 0;
                g.rx->remaining = header;
                g.rx->state = kHeader;
                g.rx->packetTimerDue = true;
                ++bytes;
                --count;
                break;
            }
            case kHeader:
            case kPayload: {
                H4_Take(g.rx->buffer, &g.rx->stored, &g.rx->remaining, &bytes, &count);
                // Still short of bytes, so the input is used up and the state waits for the next
                // hand-over.
                if (g.rx->remaining) break;
                if (g.rx->state == kPayload) {
                    complete();
                    break;
                }
                g.rx->state = kPayload;
                const OI_BYTE* h = g.rx->buffer;
                // ACL has a 16-bit little-endian length: h[2] = 0x05 and h[3] = 0x01 give 261, and
                // with the 4 header bytes a total of 265. Events keep theirs in h[1], the rest in
                // h[2].
                OI_UINT16 payload = g.rx->type == 2   ? (OI_UINT16)(h[2] | h[3] << 8)
                                    : g.rx->type == 4 ? h[1]
                                                    : h[2];
                g.rx->remaining = payload;
                // Summed wide: an ACL length near 65535 plus the header would wrap to a small total.
                const OI_UINT32 total = (OI_UINT32)payload + g.rx->stored;
                if (total > kPacketMax) {
                    HCI_LOG_ERROR(OI_STATUS_NONE, "RxPacketHeader - bogus packet length (%d)", (int)total);
                    framingError();
                    return 5;
                }
                g.rx->total = (OI_UINT16)total;
                // Without payload no further byte belongs to this packet, so it must be finished
                // now; the loop may have no input left to come round again.
                if (payload == 0) complete();
                break;
            }
            case kErrorWait:
                // Drops the rest of the input and leaves the timer alone, so steady noise can't
                // prolong the wait.
                return 5;
            default:
                HCI_LOG_ERROR(OI_STATUS_NONE, "Invalid receive state %d", g.rx->state);
                HCI_ASSERT();
                framingError();
                return 5;
        }
    }
    // Remaining is zero after a packet dropped during resynchronisation; the answer is then 5, so
    // it is never zero.
    return g.rx->remaining ? g.rx->remaining : 5;
}

OI_UINT32 receive(const OI_BYTE* bytes, OI_UINT32 count) {
    g.rx->inReceive = true;
    g.rx->idleArmedInCall = false;
    OI_UINT32 want = receiveBytes(bytes, count);
    g.rx->inReceive = false;
    // Armed only by the hand-over in which the packet began. Later pieces don't extend the 10
    // ticks, so they limit the whole packet and not the gap between pieces.
    if (g.rx->packetTimerDue && (g.rx->state == kHeader || g.rx->state == kPayload)) arm(10);
    g.rx->packetTimerDue = false;
    return want;
}

void frame(OI_BYTE* b, OI_UINT8 type, OI_UINT16 header, OI_UINT16 length) {
    H4_CopyPayload(b + H4_WriteHeader(b, type, header, length), type, header, length);
}

OI_STATUS startWrite(OI_UINT32 n) {
    g.writing = true;
    OI_STATUS s = HciDriver_Write(g.writeBuffer, n);
    // OI_OK means the driver will report the end through driverEvent. With any other code,
    // OI_HCI_TX_COMPLETE included, nothing is pending.
    if (s != OI_OK) g.writing = false;
    return s;
}

OI_STATUS send(OI_UINT8 type, OI_UINT16 header, OI_UINT16 length) {
    if (!g.rx) return OI_STATUS_NOT_INITIALIZED;
    if (g.rx->resync) return OI_STATUS_RESET_IN_PROGRESS;
    if (type < HCI_PACKET_COMMAND || type > HCI_PACKET_SCO) return OI_HCITRANS_INTERNAL_ERROR;
    // Type byte, header and payload: an ACL packet with 27 payload bytes takes 1 + 4 + 27 = 32.
    OI_UINT32 framed = 1u + (type == HCI_PACKET_ACL ? 4u : 3u) + length;
    if (g.writing) {
        Backlog* slot = !g.backlog[0].length ? &g.backlog[0] : !g.backlog[1].length ? &g.backlog[1] : nullptr;
        // A packet of the type now being written is refused even when a slot is free.
        if (!slot || type == g.writingType) {
            HCI_ASSERT();
            HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HCIIfc_Send_Req, busy fail");
            return OI_BUSY_FAIL;
        }
        OI_BYTE* copy = (OI_BYTE*)OI_Malloc(framed);
        if (!copy) return OI_STATUS_OUT_OF_MEMORY;
        // Framed into its own copy now, as the write buffer is still in use; driverEvent sends it
        // later.
        frame(copy, type, header, length);
        *slot = {(OI_UINT16)framed, type, copy};
        return OI_OK;
    }
    if (!g.writeBuffer || g.writeSize == 0) {
        HCI_ASSERT();
        return OI_STATUS_INTERNAL_ERROR;
    }
    g.writingType = type;
    if (framed <= g.writeSize) {
        frame(g.writeBuffer, type, header, length);
        return startWrite(framed);
    }
    g.segment = (OI_BYTE*)OI_Malloc(framed);
    if (!g.segment) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "OI_Malloc failed, unable to segment packet");
        return OI_STATUS_OUT_OF_MEMORY;
    }
    frame(g.segment, type, header, length);
    // Too big for one write, so the type byte goes alone and driverEvent sends the rest in pieces.
    // With 1500 framed bytes and a 1000-byte buffer the writes are 1, 1000 and 499.
    g.writeBuffer[0] = type;
    g.segmentPos = 1;
    g.segmentLeft = (OI_UINT16)(framed - 1);
    return startWrite(1);
}

void driverEvent(OI_BYTE* buffer, OI_UINT16 size, OI_STATUS status) {
    g.writeBuffer = buffer;
    g.writeSize = size;
    // This status only announces the buffer; no write has ended.
    if (status == OI_HCITRANS_INITIALIZING) return;
    if (!g.writing) HCI_ASSERT();
    g.writing = false;
    // An error ends the packet even with segments left, and the next waiting one gets its turn.
    if (status != OI_OK || g.segmentLeft == 0) {
        HciTransport_PostSendCompleted(g.writingType, status);
        OI_Free(g.segment);
        g.segment = nullptr;
        g.segmentLeft = 0;
        Backlog* b = g.backlog[0].length ? &g.backlog[0] : g.backlog[1].length ? &g.backlog[1] : nullptr;
        if (!b) return;
        // The segment takes over the slot's buffer, and clearing the slot keeps it from being
        // freed twice. The position starts at 0 because the copy includes its type byte.
        g.segment = b->buffer;
        g.segmentPos = 0;
        g.segmentLeft = b->length;
        g.writingType = b->type;
        *b = {};
    }
    OI_UINT16 n = OI_MIN(g.writeSize, g.segmentLeft);
    memcpy(g.writeBuffer, g.segment + g.segmentPos, n);
    g.segmentPos = (OI_UINT16)(g.segmentPos + n);
    g.segmentLeft = (OI_UINT16)(g.segmentLeft - n);
    startWrite(n);
}

// Frees what the transport holds in the memory zone and forgets everything, the driver's
// write buffer too (the next open announces it again).
void freeAll() {
    for (Backlog& b : g.backlog) OI_Free(b.buffer);
    OI_Free(g.segment);
    OI_Free(g.rx);
    g = {};
}

OI_STATUS init() {
    freeAll();  // what a run that was not terminated left
    // Opening may announce the write buffer through driverEvent, so freeAll has to come before it
    // and not after.
    OI_STATUS s = HciDriver_Open(0);
    if (s != OI_OK) return s;
    g.rx = (Rx*)OI_Calloc(sizeof(Rx));
    if (!g.rx) return OI_STATUS_OUT_OF_MEMORY;
    // Resync is still zero here, so this wait just discards early bytes for 5 ticks and ends
    // without a reset.
    g.rx->state = kErrorWait;
    arm(5);
    return OI_STATUS_INITIALIZATION_PENDING;
}

OI_STATUS pollInit() {
    return g.rx && g.rx->state == kErrorWait ? OI_STATUS_INITIALIZATION_PENDING : OI_OK;
}

OI_STATUS terminate() {
    // The handle lives in the receive state and expired dereferences that state, so the timer goes
    // before the memory does.
    if (g.rx) OI_Dispatch_CancelFunc(g.rx->timer);
    // Closed first: the driver's receive thread hands bytes to the receive state until then.
    OI_STATUS s = HciDriver_Close();
    freeAll();
    return s;
}

OI_UINT16 info(void*, void*, void*) {
    return kPacketMax;
}

OI_STATUS willSleep() {
    return OI_OK;
}

}  // namespace

void HciTransport_H4ForgetAll(void) {
    g = {};
}

const HciTransport_t hciTransportH4 = {
    HCI_TRANSPORT_H4, "H4",    init,      pollInit, terminate, info,   send,
    driverEvent,      receive, willSleep, nullptr,  nullptr,   nullptr};
