// The three-wire UART transport: SLIP framing, reliable delivery of commands, ACL data and
// events with a sliding window and retransmission, unreliable SCO, the data integrity check
// and the link-establishment and low-power messages, over the POSIX serial driver.

#include "stack/hci/transport/h5.h"

#include <string.h>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/transport/transport.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/fatal.h"

namespace {

// Largest payload of one frame; the receive frame adds 6 to it for the 4 header bytes and the 2
// CRC bytes.
constexpr OI_UINT16 kMaxPacket = 1024;
constexpr OI_UINT8 kWindowOffered = 4;
// Parks a timer: timers are set to this interval instead of being cancelled, so their dispatcher
// entry stays registered for reuse.
constexpr OI_INTERVAL kIdle = 0x7FFF;
// Room for a 3-byte packet header and up to 255 payload bytes.
constexpr OI_UINT16 kSmallBuffer = 258;
constexpr OI_UINT8 kLinkControl = 15;
constexpr OI_UINT8 kAckOnly = 0;

// kWaking is entered by queue() when something is to be sent while the peer sleeps, and left when
// the peer answers with the woken message.
enum : OI_UINT32 { kUninitialised = 0, kInitialised = 1, kActive = 2, kAsleep = 3, kWaking = 4 };
// kHunting wants a delimiter as the very next byte; kDiscarding skips input until one turns up.
enum : OI_UINT8 { kHunting = 0, kInFrame = 1, kDiscarding = 2, kEscape = 3 };
// kTxWriting means part of the frame is still to be encoded; kTxWritten means its last bytes went
// to the driver, whose completion is awaited.
enum : OI_UINT8 { kTxIdle = 0, kTxWriting = 1, kTxWritten = 2 };

const OI_BYTE kSync[] = {0x01, 0x7E};
const OI_BYTE kSyncResponse[] = {0x02, 0x7D};
const OI_BYTE kConfigResponse[] = {0x04, 0x7B};
const OI_BYTE kWakeup[] = {0x05, 0xFA};
const OI_BYTE kWoken[] = {0x06, 0xF9};
const OI_BYTE kSleep[] = {0x07, 0x78};

// One outgoing packet, linked into at most one list at a time. The flag stays true while the
// packet is `current` and in neither list, so its buffer must not be refilled until the flag
// clears.
struct Node {
    Node* next;
    OI_UINT16 length;
    OI_UINT8 seq;
    OI_UINT8 type;
    OI_BYTE* buffer;
    bool queued;  // in the send queue or the unacknowledged list
};

struct H5 {
    OI_UINT8 oofFlow, integrity;
    OI_UINT32 link;
    OI_UINT8 window;

    OI_BYTE frame[kMaxPacket + 6];
    OI_UINT16 fill;
    OI_UINT8 rxState;
    OI_UINT8 expectedSeq;

    // Each of these nodes owns the ACL buffer with the same index. A node is on the free list, in
    // the send queue, being written, or waiting for its acknowledgement.
    Node reliable[kWindowOffered];
    OI_BYTE aclBuffers[kWindowOffered][kMaxPacket];
    Node command, unreliable, control, bareAck;
    OI_BYTE commandBuffer[kSmallBuffer], unreliableBuffer[kSmallBuffer], controlBuffer[4];
    Node* freeList;
    Node* sendQueue;
    Node* unacked;
    // txSeq is the number the next queued reliable packet gets; ack is the number expected next
    // from the peer, as sent in headers; pendingAcks counts received reliable packets not yet
    // acknowledged. The numbers run modulo 8.
    OI_UINT8 txSeq, ack, pendingAcks, txState;

    Node* current;
    OI_BYTE header[4];
    OI_BYTE crcBytes[2];
    bool withCrc;
    OI_UINT32 position;  // in header, payload, CRC
    OI_BYTE* writeBuffer;
    OI_UINT16 writeSize;
    OI_UINT16 writeFill;

    OI_CALLBACK_HANDLE retxTimer, ackTimer, linkTimer;
    // True only while the retransmission timer has a real deadline, not when it is parked at
    // kIdle.
    bool retxRunning;
    OI_UINT32 lastLinkState;
    OI_UINT32 retries;
    bool resync;
} h;

// ---- CRC ----

const OI_UINT16* crcTable() {
    // Built on first use, one entry per byte value, by shifting right with the reflected
    // polynomial 0x8408.
    static OI_UINT16 table[256];
    static bool made = false;
    if (!made) {
        for (OI_UINT32 i = 0; i < 256; ++i) {
            OI_UINT16 c = (OI_UINT16)i;
            for (int b = 0; b < 8; ++b) c = (c & 1) ? (OI_UINT16)((c >> 1) ^ 0x8408) : (OI_UINT16)(c >> 1);
            table[i] = c;
        }
        made = true;
    }
    return table;
}

// ---- timers ----

void fatalIfFailed(OI_STATUS s) {
    if (s != OI_OK) OI_FatalError(s);
}

// Moves the deadline of a live entry if there is one and otherwise registers a new one. Failure to
// register is fatal, because without its timers the link could stall silently.
void arm(OI_CALLBACK_HANDLE* handle, DISPATCH_CB_FUNC f, OI_INTERVAL ticks) {
    if (OI_Dispatch_IsValidHandle(*handle) && OI_Dispatch_SetFuncTimeout(*handle, ticks) == OI_OK) return;
    fatalIfFailed(OI_Dispatch_RegisterTimedFunc(f, nullptr, ticks, handle));
}

void linkTimerExpired(OI_DISPATCH_ARG*);
void ackTimerExpired(OI_DISPATCH_ARG*);
void retxTimerExpired(OI_DISPATCH_ARG*);

// All changes of the retransmission deadline after start-up go through here, or through flush(),
// so that retxRunning agrees with the timer.
void setRetx(OI_INTERVAL ticks) {
    h.retxRunning = ticks != kIdle;
    arm(&h.retxTimer, retxTimerExpired, ticks);
}

// ---- transmit ----

void transmit();

// Used for link control, bare acknowledgements and SCO, which carry no sequence number and may
// therefore overtake reliable packets. Putting a reliable packet here would break the sequence
// order.
void pushFront(Node* n) {
    n->next = h.sendQueue;
    h.sendQueue = n;
    n->queued = true;
}

void append(Node** list, Node* n) {
    n->next = nullptr;
    n->queued = true;
    while (*list) list = &(*list)->next;
    *list = n;
}

// Commands (1), ACL data (2) and events (4) are numbered and retransmitted; SCO (3),
// acknowledgements and link control are sent once.
bool isReliable(OI_UINT8 type) {
    return type == 1 || type == 2 || type == 4;
}

OI_UINT32 count(const Node* n) {
    OI_UINT32 c = 0;
    for (; n; n = n->next) ++c;
    return c;
}

// A single node and a 4-byte buffer serve all link messages, so a new message replaces one still
// waiting and the node is not linked twice. The length must not exceed 4.
void sendLinkControl(const OI_BYTE* message, OI_UINT16 length) {
    memcpy(h.controlBuffer, message, length);
    h.control.length = length;
    h.control.type = kLinkControl;
    if (!h.control.queued) pushFront(&h.control);
    if (h.txState == kTxIdle) transmit();
}

void sendConfig() {
    // The third byte holds the window in bits 0 to 2, out-of-frame flow control in bit 3 and the
    // integrity check in bit 4. With the initial settings it is 4 | 0 | 0x10 = 0x14.
    OI_BYTE m[3] = {0x03, 0xFC, (OI_BYTE)(kWindowOffered | h.oofFlow << 3 | h.integrity << 4)};
    sendLinkControl(m, 3);
}

void sendBareAck() {
    h.bareAck.type = kAckOnly;
    h.bareAck.length = 0;
    if (!h.bareAck.queued) pushFront(&h.bareAck);
    if (h.txState == kTxIdle) transmit();
}

// Presents header, payload and CRC as one run of bytes, so encode() can stop and resume at any
// index. With a payload of 5, indices 4 to 8 are payload and 9 and 10 are the CRC.
OI_BYTE rawByte(OI_UINT32 i) {
    if (i < 4) return h.header[i];
    i -= 4;
    if (i < h.current->length) return h.current->buffer[i];
    return h.crcBytes[i - h.current->length];
}

// Encodes what fits of the current packet; true when all of it (with the closing delimiter)
// is in the buffer.
bool encode() {
    const OI_UINT32 total = 4u + h.current->length + (h.withCrc ? 2u : 0u);
    while (h.position < total) {
        OI_BYTE b = rawByte(h.position);
        OI_UINT16 need = (b == 0xC0 || b == 0xDB) ? 2 : 1;
        // An escape pair is never split across two writes. With 1 byte used, an escaped byte needs
        // 1 + 2 + 1 = 4 bytes of buffer; if it does not fit, position stays on it for the next
        // call.
        if (h.writeFill + need + 1 > h.writeSize) return false;  // room for the delimiter stays
        if (b == 0xC0) {
            h.writeBuffer[h.writeFill++] = 0xDB;
            h.writeBuffer[h.writeFill++] = 0xDC;
        } else if (b == 0xDB) {
            h.writeBuffer[h.writeFill++] = 0xDB;
            h.writeBuffer[h.writeFill++] = 0xDD;
        } else {
            h.writeBuffer[h.writeFill++] = b;
        }
        ++h.position;
    }
    h.writeBuffer[h.writeFill++] = 0xC0;
    return true;
}

void writeCompleted(OI_BYTE* buffer, OI_UINT16 size, OI_STATUS status);

void write() {
    bool done = encode();
    if (done) {
        // State and lists are settled before the driver is called, since writeCompleted() decides
        // from them whether the packet is finished. An unreliable packet is done with here; a
        // reliable one waits in the unacknowledged list.
        h.txState = kTxWritten;
        if (isReliable(h.current->type)) append(&h.unacked, h.current);
        else h.current->queued = false;
    }
    OI_STATUS s = HciDriver_Write(h.writeBuffer, h.writeFill);
    // The driver finished at once, so the completion is run from here; for a packet larger than
    // the buffer this calls write() again for the next piece.
    if (s == OI_HCI_TX_COMPLETE) {
        writeCompleted(h.writeBuffer, h.writeSize, s);
    } else if (s != OI_OK) {
        HCI_LOG_ERROR(s, "HciDriver_Write failed %!", s);
        // The bytes are lost; a reliable packet goes again when the retransmission timer runs.
        h.writeFill = 0;
        // A packet cut off halfway is in neither list yet. A reliable one joins the unacknowledged
        // list, where append() sets the flag again; an unreliable one is dropped.
        if (!done) {
            h.current->queued = false;
            if (isReliable(h.current->type)) append(&h.unacked, h.current);
        }
        h.txState = kTxIdle;
        if (h.unacked && !h.retxRunning) setRetx(2);
    }
}

void transmit() {
    // Nothing can go out before the driver has announced a buffer, and a frame that is only partly
    // encoded must not be interrupted by another.
    if (!h.sendQueue || !h.writeBuffer || h.txState == kTxWriting) return;
    Node* n = h.sendQueue;
    // A controller being woken hears nothing but the wakeup until it answers.
    if (h.link == kWaking && n->type != kLinkControl) return;
    OI_BYTE b0 = 0;
    if (isReliable(n->type)) {
        // With a full window the packet stays at the head of the queue, and applyAck() calls
        // transmit() again once an acknowledgement makes room.
        if (count(h.unacked) >= h.window) return;
        b0 = (OI_BYTE)(0x80 | n->seq);
    }
    h.sendQueue = n->next;
    n->next = nullptr;
    h.current = n;
    h.txState = kTxWriting;
    // Any frame other than link control carries the current acknowledgement number, so pending
    // acknowledgements are settled by it and the timer for a separate one is parked.
    if (n->type != kLinkControl) {
        b0 |= (OI_BYTE)(h.ack << 3);
        if (h.pendingAcks) {
            h.pendingAcks = 0;
            arm(&h.ackTimer, ackTimerExpired, kIdle);
        }
    }
    // The 12-bit length is split: its low 4 bits share a byte with the type, the upper 8 bits fill
    // the next. Type 2 with length 300 (0x12C) gives 0xC2 and 0x12.
    h.header[1] = (OI_BYTE)(n->type | (n->length & 0x0F) << 4);
    h.header[2] = (OI_BYTE)(n->length >> 4);
    h.withCrc = h.integrity && n->type != kAckOnly && n->type != kLinkControl;
    if (h.withCrc) b0 |= 0x40;
    h.header[0] = b0;
    // Makes the four header bytes add up to 0xFF modulo 256. A sync message has 0x00, 0x2F, 0x00
    // and so gets 0xD0. The flags in byte 0 must be final by now.
    h.header[3] = (OI_BYTE)~(h.header[0] + h.header[1] + h.header[2]);
    if (h.withCrc) {
        // Covers the finished header including its checksum, then the payload, which is the same
        // span the receiver checks.
        OI_UINT16 crc = 0xFFFF;
        CRC16_Update(h.header, 4, &crc);
        CRC16_Update(n->buffer, n->length, &crc);
        BitReverse16(crc, h.crcBytes);
    }
    h.position = 0;
    h.writeFill = 0;
    h.writeBuffer[h.writeFill++] = 0xC0;
    write();
}

// Reached both from write() and through the transport table. It adopts the buffer it is given for
// the next write, then either continues the current frame or starts the next packet.
void writeCompleted(OI_BYTE* buffer, OI_UINT16 size, OI_STATUS status) {
    h.writeBuffer = buffer;
    h.writeSize = size;
    h.writeFill = 0;
    // While the driver opens, this call only hands over the write buffer; the transmit state is
    // not set up yet.
    if (status == OI_HCITRANS_INITIALIZING) return;
    if (h.txState == kTxWriting && (status == OI_OK || status == OI_HCI_TX_COMPLETE)) {
        h.writeFill = 0;
        return write();  // the rest of a packet larger than the buffer
    }
    // The write failed with part of the frame unsent. A reliable packet waits for retransmission
    // as if it had been lost on the wire; others are given up.
    if (h.txState == kTxWriting) {
        h.current->queued = false;
        if (isReliable(h.current->type)) append(&h.unacked, h.current);
    }
    // A running timer is left alone, so a steady stream of new packets cannot keep postponing the
    // deadline of the oldest one.
    if (h.unacked && !h.retxRunning) setRetx(2);
    h.txState = kTxIdle;
    if (h.sendQueue) transmit();
}

// Called when the peer has acknowledged a packet, which is the point where a command is reported
// as completed.
void releaseNode(Node* n) {
    n->queued = false;
    n->next = nullptr;
    if (n >= h.reliable && n < h.reliable + kWindowOffered) {
        bool wasEmpty = h.freeList == nullptr;
        n->next = h.freeList;
        h.freeList = n;
        // queue() holds back the ACL completion when it takes the last free node, so it is
        // reported here, when the list stops being empty.
        if (wasEmpty) OI_HCIIfc_SendCompleted(2, OI_OK);
    } else if (n == &h.command) {
        OI_HCIIfc_SendCompleted(1, OI_OK);
    } else {
        HCI_ASSERT();
    }
}

void applyAck(OI_UINT8 a) {
    bool released = false;
    // Releases packets from the oldest on while the number lies past them, modulo 8. For window 4
    // and seq 7, a = 0 gives 0 and releases it; a = 7 also means seq 7 is still wanted, gives 7
    // and stops the loop.
    while (h.unacked && ((a - h.unacked->seq - 1) & 7) < h.window) {
        Node* n = h.unacked;
        // The head moves on first, because releaseNode() reuses n->next for the free list.
        h.unacked = n->next;
        releaseNode(n);
        released = true;
    }
    if (!h.unacked) {
        setRetx(kIdle);
    } else if (released) {
        // Progress was made, so the remaining packets get a full new timeout.
        setRetx(2);
    }
    if (released && h.txState == kTxIdle) transmit();
}

void acknowledge(OI_UINT8 s) {
    // Only moves the number forward. For window 4 and ack 3, s = 3 gives 7 and ack becomes 4,
    // while a repeated s = 2 gives 0 and leaves it alone.
    if (((h.ack - s - 1) & 7) >= h.window) h.ack = (OI_UINT8)((s + 1) & 7);
    // Counted even while a packet is being written: its header was made before this number
    // moved, so it cannot carry it.
    if (++h.pendingAcks == 1) arm(&h.ackTimer, ackTimerExpired, 1);
    // The peer may have used up its window and be unable to send more, so waiting any longer would
    // stall it.
    if (h.pendingAcks >= h.window) {
        h.pendingAcks = 0;
        arm(&h.ackTimer, ackTimerExpired, kIdle);
        sendBareAck();
    }
}

void ackTimerExpired(OI_DISPATCH_ARG*) {
    // This entry has just run, so the handle is cleared to keep arm() from trying to move its
    // deadline.
    h.ackTimer = 0;
    if (h.pendingAcks) {
        h.pendingAcks = 0;
        sendBareAck();
    }
    arm(&h.ackTimer, ackTimerExpired, kIdle);
}

void retxTimerExpired(OI_DISPATCH_ARG*) {
    h.retxTimer = 0;
    // Parked before the checks; writeCompleted() starts the timer again once the packets have been
    // rewritten.
    setRetx(kIdle);
    if (h.link != kActive || !h.unacked) return;
    Node** at = &h.sendQueue;
    while (*at && !isReliable((*at)->type)) at = &(*at)->next;  // unreliable heads stay first
    Node* last = h.unacked;
    while (last->next) last = last->next;
    // All unacknowledged packets go back ahead of the reliable ones not yet sent, which keeps the
    // sequence order: 2, 3 unacknowledged and 4 queued become 2, 3, 4. Emptying the list also
    // reopens the window for them.
    last->next = *at;
    *at = h.unacked;
    h.unacked = nullptr;
    if (h.txState == kTxIdle) transmit();
}

// Drops everything queued or unacknowledged and restarts numbering at 0, for a peer that has
// restarted. Unlike releaseNode() it reports no completions; the upper layer is told of the reset
// when the link is active again.
void flush() {
    arm(&h.retxTimer, retxTimerExpired, kIdle);
    arm(&h.ackTimer, ackTimerExpired, kIdle);
    for (Node** list : {&h.unacked, &h.sendQueue}) {
        while (Node* n = *list) {
            *list = n->next;
            n->queued = false;
            n->next = nullptr;
            if (n >= h.reliable && n < h.reliable + kWindowOffered) {
                n->next = h.freeList;
                h.freeList = n;
            }
        }
    }
    h.pendingAcks = 0;
    h.txState = kTxIdle;
    h.ack = 0;
    h.txSeq = 0;
    h.position = 0;
    h.writeFill = 0;
    h.retxRunning = false;
}

// ---- link establishment ----

bool is(const OI_BYTE* p, OI_UINT16 n, const OI_BYTE (&m)[2]) {
    return n == 2 && p[0] == m[0] && p[1] == m[1];
}

void startLinkTimer(OI_INTERVAL ticks) {
    arm(&h.linkTimer, linkTimerExpired, ticks);
}

void linkControl(const OI_BYTE* p, OI_UINT16 n) {
    // The configuration messages may carry a third byte, so only their first two are compared; the
    // other messages must be exactly two bytes long.
    const bool config = n >= 2 && p[0] == 0x03 && p[1] == 0xFC;
    const bool configResponse = n >= 2 && p[0] == 0x04 && p[1] == 0x7B;
    switch (h.link) {
        case kUninitialised:
            if (is(p, n, kSync)) {
                sendLinkControl(kSyncResponse, 2);
            } else if (is(p, n, kSyncResponse)) {
                // The link timer keeps running through this change and from now on repeats the
                // configuration message instead of sync.
                h.link = kInitialised;
                sendConfig();
            }
            break;
        case kInitialised:
            if (is(p, n, kSync)) {
                sendLinkControl(kSyncResponse, 2);
            } else if (config) {
                sendLinkControl(kConfigResponse, 2);
            } else if (configResponse) {
                // Without a configuration byte the peer takes the defaults: window 1, neither
                // out-of-frame flow control nor the integrity check.
                OI_BYTE c = n >= 3 ? p[2] : 0x01;
                // The answer can only switch options off, never on. After an offer of 0x14, an
                // answer of 0x11 keeps the integrity check and lowers the window to 1.
                if (!(c & 0x08)) h.oofFlow = 0;
                if (!(c & 0x10)) h.integrity = 0;
                h.window = c & 0x07;
                if (h.window > kWindowOffered || h.window == 0) {
                    HCI_LOG_ERROR(OI_STATUS_NONE, "Configuration failed - device is not configuring link correctly");
                    // An unusable window sends the link back to the start with the settings
                    // h5Init() makes, and sync messages begin again after one tick.
                    h.link = kUninitialised;
                    h.oofFlow = 0;
                    h.integrity = 1;
                    h.window = kWindowOffered;
                    startLinkTimer(1);
                    break;
                }
                // The link timer is not stopped here; at its next expiry it finds no message to
                // send for this state and does not rearm itself.
                h.link = kActive;
                if (h.resync) {
                    h.resync = false;
                    OI_HCIIfc_DeviceHasBeenReset();
                }
                if (h.txState == kTxIdle) transmit();
            }
            break;
        case kActive:
            if (is(p, n, kSync)) {
                HCI_LOG_ERROR(OI_STATUS_NONE, "Transport resynching");
                // A sync on an active link means the peer has started over. Both directions are
                // reset, since old sequence numbers and negotiated options no longer hold, and
                // resync makes the return to kActive report the reset upwards.
                h.link = kUninitialised;
                flush();
                h.rxState = kHunting;
                h.fill = 0;
                h.expectedSeq = 0;
                h.oofFlow = 0;
                h.integrity = 1;
                h.window = kWindowOffered;
                h.resync = true;
                startLinkTimer(1);
            } else if (config) {
                sendLinkControl(kConfigResponse, 2);
            } else if (is(p, n, kWakeup)) {
                sendLinkControl(kWoken, 2);
            } else if (is(p, n, kSleep)) {
                // Nothing is sent in answer; the next queue() call starts the wakeup.
                h.link = kAsleep;
            }
            break;
        case kAsleep:
            if (is(p, n, kWakeup)) {
                h.link = kActive;
                sendLinkControl(kWoken, 2);
            }
            break;
        case kWaking:
            if (is(p, n, kWoken)) {
                h.link = kActive;
                // Packets queued during the wakeup were held back by transmit() and can go now.
                if (h.txState == kTxIdle) transmit();
            }
            break;
        default:
            break;
    }
}

void linkTimerExpired(OI_DISPATCH_ARG*) {
    h.linkTimer = 0;
    // Retries are counted per link state. The first expiry in a state resets the count, so 27
    // messages go out unanswered before the 28th expiry is fatal.
    if (h.link == h.lastLinkState) {
        if (h.retries > 25) {
            HCI_LOG_ERROR(OI_TIMEOUT, "H5 transport error sending link packet: retry limit exceeded, giving up");
            OI_FatalError(OI_TIMEOUT);
            return;
        }
        ++h.retries;
    } else {
        h.lastLinkState = h.link;
        h.retries = 0;
    }
    switch (h.link) {
        case kUninitialised:
            sendLinkControl(kSync, 2);
            startLinkTimer(2);
            break;
        case kInitialised:
            sendConfig();
            startLinkTimer(2);
            break;
        case kWaking:
            sendLinkControl(kWakeup, 2);
            startLinkTimer(1);
            break;
        default:
            break;
    }
}

// ---- receive ----

void processFrame() {
    const OI_BYTE* f = h.frame;
    const OI_UINT16 n = h.fill;
    if (n < 4) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Short packet %@", f, (int)n);
        return;
    }
    if ((OI_UINT8)(f[0] + f[1] + f[2] + f[3]) != 0xFF) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Header checksum error");
        return;
    }
    const OI_UINT8 seq = f[0] & 7, ackNo = (f[0] >> 3) & 7;
    const bool crc = f[0] & 0x40, reliable = f[0] & 0x80;
    const OI_UINT8 type = f[1] & 0x0F;
    const OI_UINT16 length = (OI_UINT16)(f[1] >> 4 | f[2] << 4);
    // Wide enough to go negative: a 5-byte frame flagged with a CRC gives 5 - 4 - 2 = -1 and is
    // refused below, before any CRC byte is read.
    const int payloadRead = (int)n - 4 - (crc ? 2 : 0);
    if (payloadRead < 0 || length != payloadRead) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Wrong packet length header says %d read %d bytes", length, payloadRead);
        return;
    }
    const OI_BYTE* payload = f + 4;
    if (crc) {
        // Checked whenever flagged, so a corrupt short packet never passes.
        OI_UINT16 c = 0xFFFF;
        CRC16_Update(f, 4u + length, &c);
        OI_BYTE expected[2];
        BitReverse16(c, expected);
        if (expected[0] != payload[length] || expected[1] != payload[length + 1]) {
            HCI_LOG_ERROR(OI_STATUS_NONE, "Data integrity error - discarding packet\n%@", f, (int)n);
            return;
        }
    }
    // Handled before the link state is checked, as these messages are what brings the link up, and
    // before applyAck(), as their header carries no acknowledgement.
    if (type == kLinkControl) return linkControl(payload, length);
    if (h.link != kActive) return;
    if (crc && !h.integrity) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Data integrity bit not allowed");
        return;
    }
    // Every remaining frame carries an acknowledgement, SCO and pure acknowledgements included, so
    // it is used before the type is looked at.
    applyAck(ackNo);
    if (type > 4) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Unknown packet type");
        return;
    }
    if (type == kAckOnly) return;
    if (type == 3) {
        if (reliable) {
            HCI_LOG_ERROR(OI_STATUS_NONE, "Reliable flag not expected on SCO data packet");
            return;
        }
        return OI_HCIIfc_DataReceived(type, payload, length);
    }
    if (!reliable) HCI_LOG_ERROR(OI_STATUS_NONE, "Data packets expected to have reliable flag set");
    if (seq == h.expectedSeq) {
        h.expectedSeq = (OI_UINT8)((h.expectedSeq + 1) & 7);
        // The acknowledgement number moves before delivery, so a packet sent by the upper layer in
        // response already carries it.
        acknowledge(seq);
        OI_HCIIfc_DataReceived(type, payload, length);
    } else if (((seq - h.expectedSeq - 1) & 7) >= h.window) {
        acknowledge(seq);  // seen before: the peer missed our acknowledgement
    }
}

// Undoes the SLIP framing byte by byte. State is kept between calls, so a frame may arrive in
// pieces of any size. Returns how many more bytes the frame can take.
OI_UINT32 receive(const OI_BYTE* bytes, OI_UINT32 count) {
    for (OI_UINT32 i = 0; i < count; ++i) {
        OI_BYTE b = bytes[i];
        switch (h.rxState) {
            case kHunting:
                if (b == 0xC0) {
                    h.fill = 0;
                    h.rxState = kInFrame;
                } else {
                    h.rxState = kDiscarding;
                }
                break;
            case kInFrame:
                if (b == 0xDB) {
                    h.rxState = kEscape;
                } else if (b == 0xC0) {
                    processFrame();
                    // The state stays kInFrame, so one delimiter may both close this frame and
                    // open the next.
                    h.fill = 0;
                } else if (h.fill >= sizeof h.frame) {
                    // The frame is too long and is dropped; bytes are skipped until the next
                    // delimiter.
                    h.rxState = kHunting;
                } else {
                    h.frame[h.fill++] = b;
                }
                break;
            case kEscape:
                if ((b == 0xDC || b == 0xDD) && h.fill < sizeof h.frame) {
                    h.frame[h.fill++] = b == 0xDC ? 0xC0 : 0xDB;
                    h.rxState = kInFrame;
                } else {
                    h.rxState = kHunting;
                    // At index 0 the unsigned value wraps, and the loop's increment brings it back
                    // to 0.
                    --i;  // handled again while hunting
                }
                break;
            default:
                if (b == 0xC0) h.rxState = kHunting, --i;  // the delimiter may open a frame
                break;
        }
    }
    OI_UINT32 room = (OI_UINT32)(sizeof h.frame - h.fill);
    return room ? room : 1;  // a full buffer still takes the byte that drops the frame
}

// ---- transport operations ----

void buildTransmit() {
    // Filled from the last node down, so that the list starts with the first. Each node gets its
    // buffer for good; only the links and lengths change later.
    h.freeList = nullptr;
    for (int i = kWindowOffered - 1; i >= 0; --i) {
        h.reliable[i] = Node{h.freeList, 0, 0, 2, h.aclBuffers[i], false};
        h.freeList = &h.reliable[i];
    }
    h.command = Node{nullptr, 0, 0, 1, h.commandBuffer, false};
    h.unreliable = Node{nullptr, 0, 0, 3, h.unreliableBuffer, false};
    h.control = Node{nullptr, 0, 0, kLinkControl, h.controlBuffer, false};
    // Shares the control buffer, but its length is always 0, so nothing is read from it.
    h.bareAck = Node{nullptr, 0, 0, kAckOnly, h.controlBuffer, false};
    h.sendQueue = h.unacked = h.current = nullptr;
    h.txSeq = h.ack = h.pendingAcks = 0;
    h.txState = kTxIdle;
    h.position = h.writeFill = 0;
    h.retxRunning = false;
    h.retxTimer = h.ackTimer = 0;
    // Both timers are registered parked, so later calls of arm() normally just move a deadline.
    fatalIfFailed(OI_Dispatch_RegisterTimedFunc(retxTimerExpired, nullptr, kIdle, &h.retxTimer));
    fatalIfFailed(OI_Dispatch_RegisterTimedFunc(ackTimerExpired, nullptr, kIdle, &h.ackTimer));
}

OI_STATUS h5Init() {
    // Clearing the state would lose a buffer the driver announced earlier, so it is carried
    // across.
    OI_BYTE* keepBuffer = h.writeBuffer;
    OI_UINT16 keepSize = h.writeSize;
    memset(&h, 0, sizeof h);
    // Matches no link state, so the first expiry of the link timer starts a fresh retry count.
    h.lastLinkState = 0xFFFFFFFF;
    // The driver announces its write buffer while it opens.
    h.writeBuffer = keepBuffer;
    h.writeSize = keepSize;
    OI_STATUS s = HciDriver_Open(1);
    if (s != OI_OK) return s;
    h.oofFlow = 0;
    h.integrity = 1;
    h.window = kWindowOffered;
    buildTransmit();
    h.rxState = kHunting;
    h.link = kUninitialised;
    startLinkTimer(1);
    // The link comes up later through the timer and the peer's answers; h5PollInit() tells when it
    // is active.
    return OI_STATUS_INITIALIZATION_PENDING;
}

OI_STATUS h5PollInit() {
    return h.link == kActive ? OI_OK : OI_STATUS_INITIALIZATION_PENDING;
}

OI_STATUS h5Terminate() {
    OI_Dispatch_CancelFunc(h.linkTimer);
    OI_Dispatch_CancelFunc(h.retxTimer);
    OI_Dispatch_CancelFunc(h.ackTimer);
    h.linkTimer = h.retxTimer = h.ackTimer = 0;
    return HciDriver_Close();
}

OI_UINT16 h5Info(void*, void*, void*) {
    return kMaxPacket;
}

// Queues one packet whose bytes `fill` writes after the header; 0, or the failure.
template <typename Fill>
OI_STATUS queue(OI_UINT8 type, OI_UINT16 header, OI_UINT16 length, Fill fill) {
    if (type < 1 || type > 4) {
        HCI_ASSERT();
        return OI_HCITRANS_INTERNAL_ERROR;
    }
    if (h.link == kAsleep) {
        // The timer sends the wakeup. The packet itself is still queued below and held by
        // transmit() until the peer is awake.
        h.link = kWaking;
        startLinkTimer(0);
    }
    if (h.link != kActive && h.link != kWaking) {
        // The failure is reported through the completion, and the caller gets OI_OK because the
        // request has been dealt with.
        HciTransport_PostSendCompleted(type, OI_HCITRANS_LINK_NOT_ACTIVE);
        return OI_OK;
    }
    Node* n = nullptr;
    OI_UINT16 headerSize = 0;
    switch (type) {
        case 1:
            // The command buffer is in use until the peer acknowledges the last command, so only
            // one can be outstanding.
            if (h.command.queued || length > kSmallBuffer - 3) {
                HCI_ASSERT();
                return OI_BUSY_FAIL;
            }
            n = &h.command;
            headerSize = 3;
            break;
        case 2:
            if (!h.freeList) {
                // Every node is in flight: the send fails instead of overwriting one.
                HCI_LOG_ERROR(OI_BUSY_FAIL, "H5 ACL send without a free buffer");
                return OI_BUSY_FAIL;
            }
            if (length > kMaxPacket - 4) return OI_STATUS_INVALID_PARAMETERS;
            n = h.freeList;
            headerSize = 4;
            break;
        case 3:
            // SCO is not kept for a sleeping peer; it is completed with an error at once.
            if (h.link == kWaking) {
                HciTransport_PostSendCompleted(3, OI_HCITRANS_LINK_NOT_ACTIVE);
                return OI_OK;
            }
            if (h.unreliable.queued || length > kSmallBuffer - 3) return OI_BUSY_FAIL;
            n = &h.unreliable;
            headerSize = 3;
            break;
        default:
            // Events go from the controller to the host only.
            HCI_ASSERT();
            return OI_HCITRANS_INTERNAL_ERROR;
    }
    // Header and length are written low byte first; an ACL length of 300 becomes 0x2C, 0x01.
    n->buffer[0] = (OI_BYTE)header;
    n->buffer[1] = (OI_BYTE)(header >> 8);
    n->buffer[2] = (OI_BYTE)length;
    if (headerSize == 4) n->buffer[3] = (OI_BYTE)(length >> 8);
    fill(n->buffer + headerSize);
    n->length = (OI_UINT16)(length + headerSize);
    n->type = type;
    if (type == 3) {
        // Goes ahead of waiting reliable packets and is completed right away, as no
        // acknowledgement will come for it.
        pushFront(n);
        HciTransport_PostSendCompleted(3, OI_OK);
    } else {
        // Must come before append(), which clears n->next and would lose the rest of the free
        // list.
        if (type == 2) h.freeList = n->next;
        // Numbered when queued, not when sent, so the queue has to keep reliable packets in this
        // order; a retransmission uses the same number.
        n->seq = h.txSeq;
        h.txSeq = (OI_UINT8)((h.txSeq + 1) & 7);
        append(&h.sendQueue, n);
        // Completed early only if another buffer is free. When the last one was taken,
        // releaseNode() reports it later, which holds back the sender.
        if (type == 2 && h.freeList) HciTransport_PostSendCompleted(2, OI_OK);
    }
    if (h.txState == kTxIdle) transmit();
    return OI_OK;
}

OI_STATUS h5Send(OI_UINT8 type, OI_UINT16 header, OI_UINT16 length) {
    // The payload is fetched only after queue() has accepted the packet, straight into the node's
    // own buffer, which is kept for retransmission.
    return queue(type, header, length, [](OI_BYTE* to) { OI_HciIfc_CopyPayload(to); });
}

// The packet as bytes: type, then the HCI packet (header and payload).
OI_STATUS h5SendRaw(const OI_BYTE* bytes, OI_UINT16 count) {
    if (!bytes || count < 4) return OI_STATUS_INVALID_PARAMETERS;
    OI_UINT8 type = bytes[0];
    OI_UINT16 headerSize = type == 2 ? 4 : 3;
    // An ACL packet needs 5 bytes, one more than the check above ensures.
    if (count < 1 + headerSize) return OI_STATUS_INVALID_PARAMETERS;
    OI_UINT16 header = (OI_UINT16)(bytes[1] | bytes[2] << 8);
    // The payload length follows from the byte count, not from the length field in the packet. The
    // bytes 01 03 0C 00 give type 1, header 0x0C03 and length 0.
    OI_UINT16 length = (OI_UINT16)(count - 1 - headerSize);
    const OI_BYTE* payload = bytes + 1 + headerSize;
    return queue(type, header, length, [&](OI_BYTE* to) { memcpy(to, payload, length); });
}

OI_STATUS h5WillSleep() {
    return OI_OK;
}

}  // namespace

// The caller supplies the start value, 0xFFFF in this transport, and may feed a packet in pieces:
// header then payload gives the same result as both in one call.
void CRC16_Update(const OI_BYTE* bytes, OI_UINT32 length, OI_UINT16* crc) {
    const OI_UINT16* table = crcTable();
    OI_UINT16 c = *crc;
    for (OI_UINT32 i = 0; i < length; ++i) c = (OI_UINT16)((c >> 8) ^ table[(c ^ bytes[i]) & 0xFF]);
    *crc = c;
}

// Swaps the bit order within each byte. For 0x1234 the low byte 0x34 becomes 0x2C and the high
// byte 0x12 becomes 0x48, so out is 0x2C, 0x48. Sender and receiver both use it, and must agree.
void BitReverse16(OI_UINT16 crc, OI_BYTE out[2]) {
    static const OI_UINT8 nibble[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    auto reverse = [](OI_UINT8 b) { return (OI_UINT8)(nibble[b & 0x0F] << 4 | nibble[b >> 4]); };
    // The reversed 16-bit value, most significant byte first.
    out[0] = reverse((OI_UINT8)crc);
    out[1] = reverse((OI_UINT8)(crc >> 8));
}

// Filled by position, so the entries must follow the member order of HciTransport_t.
const HciTransport_t hciTransportH5 = {
    HCI_TRANSPORT_H5, "H5", h5Init, h5PollInit,  h5Terminate, h5Info,  h5Send,
    writeCompleted,   receive, h5WillSleep, h5SendRaw, nullptr, nullptr};
