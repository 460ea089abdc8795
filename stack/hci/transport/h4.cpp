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

constexpr OI_UINT16 kPacketMax = 2032;
constexpr OI_INTERVAL kIdle = 0x7FFF;
enum : OI_UINT32 { kWaitType = 1, kHeader = 2, kPayload = 3, kErrorWait = 4 };

struct Rx {
    OI_CALLBACK_HANDLE timer;
    OI_UINT16 remaining, stored, total;
    OI_BYTE buffer[kPacketMax + 8];
    OI_UINT8 type;
    OI_UINT32 state;
    OI_UINT8 resync;
    // The timer is armed once per hand-over of bytes, not twice per packet of a burst: the
    // packet timer when a packet is left incomplete, the idle timer at the first end of a packet.
    bool idleTimer;        // the timer armed is the idle one
    bool inReceive;        // bytes are being handed over
    bool idleArmedInCall;  // the idle timer was armed during this hand-over
    bool packetTimerDue;   // a packet started during this hand-over
};

struct Backlog {
    OI_UINT16 length;
    OI_UINT8 type;
    OI_BYTE* buffer;
};

Rx* rx;
OI_BYTE* writeBuffer;
OI_UINT16 writeSize;
bool writing;
OI_UINT8 writingType;
OI_BYTE* segment;
OI_UINT16 segmentPos, segmentLeft;
Backlog backlog[2];

void expired(OI_DISPATCH_ARG*);

void arm(OI_INTERVAL ticks) {
    rx->idleTimer = ticks == kIdle;
    if (OI_Dispatch_IsValidHandle(rx->timer) && OI_Dispatch_SetFuncTimeout(rx->timer, ticks) == OI_OK) return;
    OI_Dispatch_RegisterTimedFunc(expired, nullptr, ticks, &rx->timer);
}

void toIdle() {
    rx->state = kWaitType;
    rx->remaining = 5;
    rx->packetTimerDue = false;
    if (rx->inReceive) {
        if (rx->idleArmedInCall && rx->idleTimer && OI_Dispatch_IsValidHandle(rx->timer)) return;
        rx->idleArmedInCall = true;
    }
    arm(kIdle);
}

void framingError() {
    rx->state = kErrorWait;
    rx->resync = 1;
    arm(5);
}

void startResynchronize() {
    rx->resync = 0;
    OI_STATUS s = OI_HCIIfc_Send(HCI_PACKET_COMMAND, 0x0C03, 0);
    rx->resync = 1;
    if (s != OI_HCI_TX_COMPLETE) {
        HCI_LOG_ERROR(s, "startResynchronize, OI_HCIIfc_Send failed %!", s);
        arm(5);
        return;
    }
    rx->state = kWaitType;
    rx->remaining = 5;
    arm(20);
}

void expired(OI_DISPATCH_ARG*) {
    rx->timer = 0;
    switch (rx->state) {
        case 0:
        case kWaitType:
            if (!rx->resync) {
                arm(kIdle);
            } else {
                HCI_LOG_ERROR(OI_STATUS_NONE, "timed out waiting for reset response");
                startResynchronize();
            }
            break;
        case kHeader:
        case kPayload:
            HCI_LOG_ERROR(OI_STATUS_NONE, "Timed out while receiving a packet");
            rx->state = kErrorWait;
            rx->resync = 1;
            arm(5);
            break;
        case kErrorWait:
            if (rx->resync) {
                startResynchronize();
            } else {
                rx->state = kWaitType;
                rx->remaining = 5;
                arm(kIdle);
            }
            break;
        default:
            HCI_LOG_ERROR(OI_STATUS_NONE, "Invalid receive state %d", rx->state);
            HCI_ASSERT();
            break;
    }
}

bool isResetComplete() {
    const OI_BYTE* b = rx->buffer;
    return rx->type == HCI_PACKET_EVENT && rx->total == 6 && b[0] == 0x0E && b[1] == 0x04 && b[3] == 0x03 &&
           b[4] == 0x0C && b[5] == 0x00;
}

void complete() {
    if (!rx->resync) {
        if (rx->total > kPacketMax) HCI_ASSERT();
        OI_UINT8 type = rx->type;
        toIdle();
        OI_HCIIfc_DataReceived(type, rx->buffer, rx->total);
        return;
    }
    if (isResetComplete()) {
        rx->resync = 0;
        toIdle();
        OI_HCIIfc_DeviceHasBeenReset();
    } else {
        arm(5);
        rx->state = kErrorWait;
    }
}

OI_UINT32 receiveBytes(const OI_BYTE* bytes, OI_UINT32 count) {
    while (count > 0) {
        switch (rx->state) {
            case kWaitType: {
                OI_UINT8 t = *bytes;
                OI_UINT16 header = H4_HeaderLength(t);
                if (!header) {
                    HCI_LOG_ERROR(OI_STATUS_NONE, "unknown packet type received %d", t);
                    framingError();
                    return 5;
                }
                rx->type = t;
                rx->stored = 0;
                rx->remaining = header;
                rx->state = kHeader;
                rx->packetTimerDue = true;
                ++bytes;
                --count;
                break;
            }
            case kHeader:
            case kPayload: {
                H4_Take(rx->buffer, &rx->stored, &rx->remaining, &bytes, &count);
                if (rx->remaining) break;
                if (rx->state == kPayload) {
                    complete();
                    break;
                }
                rx->state = kPayload;
                const OI_BYTE* h = rx->buffer;
                OI_UINT16 payload = rx->type == 2   ? (OI_UINT16)(h[2] | h[3] << 8)
                                    : rx->type == 4 ? h[1]
                                                    : h[2];
                rx->remaining = payload;
                // Summed wide: an ACL length near 65535 plus the header would wrap to a small total.
                const OI_UINT32 total = (OI_UINT32)payload + rx->stored;
                if (total > kPacketMax) {
                    HCI_LOG_ERROR(OI_STATUS_NONE, "RxPacketHeader - bogus packet length (%d)", (int)total);
                    framingError();
                    return 5;
                }
                rx->total = (OI_UINT16)total;
                if (payload == 0) complete();
                break;
            }
            case kErrorWait:
                return 5;
            default:
                HCI_LOG_ERROR(OI_STATUS_NONE, "Invalid receive state %d", rx->state);
                HCI_ASSERT();
                framingError();
                return 5;
        }
    }
    return rx->remaining ? rx->remaining : 5;
}

OI_UINT32 receive(const OI_BYTE* bytes, OI_UINT32 count) {
    rx->inReceive = true;
    rx->idleArmedInCall = false;
    OI_UINT32 want = receiveBytes(bytes, count);
    rx->inReceive = false;
    if (rx->packetTimerDue && (rx->state == kHeader || rx->state == kPayload)) arm(10);
    rx->packetTimerDue = false;
    return want;
}

void frame(OI_BYTE* b, OI_UINT8 type, OI_UINT16 header, OI_UINT16 length) {
    H4_CopyPayload(b + H4_WriteHeader(b, type, header, length), type, header, length);
}

OI_STATUS startWrite(OI_UINT32 n) {
    writing = true;
    OI_STATUS s = HciDriver_Write(writeBuffer, n);
    if (s != OI_OK) writing = false;
    return s;
}

OI_STATUS send(OI_UINT8 type, OI_UINT16 header, OI_UINT16 length) {
    if (!rx) return OI_STATUS_NOT_INITIALIZED;
    if (rx->resync) return OI_STATUS_RESET_IN_PROGRESS;
    if (type < HCI_PACKET_COMMAND || type > HCI_PACKET_SCO) return OI_HCITRANS_INTERNAL_ERROR;
    OI_UINT32 framed = 1u + (type == HCI_PACKET_ACL ? 4u : 3u) + length;
    if (writing) {
        Backlog* slot = !backlog[0].length ? &backlog[0] : !backlog[1].length ? &backlog[1] : nullptr;
        if (!slot || type == writingType) {
            HCI_ASSERT();
            HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HCIIfc_Send_Req, busy fail");
            return OI_BUSY_FAIL;
        }
        OI_BYTE* copy = (OI_BYTE*)OI_Malloc(framed);
        if (!copy) return OI_STATUS_OUT_OF_MEMORY;
        frame(copy, type, header, length);
        *slot = {(OI_UINT16)framed, type, copy};
        return OI_OK;
    }
    if (!writeBuffer || writeSize == 0) {
        HCI_ASSERT();
        return OI_STATUS_INTERNAL_ERROR;
    }
    writingType = type;
    if (framed <= writeSize) {
        frame(writeBuffer, type, header, length);
        return startWrite(framed);
    }
    segment = (OI_BYTE*)OI_Malloc(framed);
    if (!segment) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "OI_Malloc failed, unable to segment packet");
        return OI_STATUS_OUT_OF_MEMORY;
    }
    frame(segment, type, header, length);
    writeBuffer[0] = type;
    segmentPos = 1;
    segmentLeft = (OI_UINT16)(framed - 1);
    return startWrite(1);
}

void driverEvent(OI_BYTE* buffer, OI_UINT16 size, OI_STATUS status) {
    writeBuffer = buffer;
    writeSize = size;
    if (status == OI_HCITRANS_INITIALIZING) return;
    if (!writing) HCI_ASSERT();
    writing = false;
    if (status != OI_OK || segmentLeft == 0) {
        HciTransport_PostSendCompleted(writingType, status);
        OI_Free(segment);
        segment = nullptr;
        segmentLeft = 0;
        Backlog* b = backlog[0].length ? &backlog[0] : backlog[1].length ? &backlog[1] : nullptr;
        if (!b) return;
        segment = b->buffer;
        segmentPos = 0;
        segmentLeft = b->length;
        writingType = b->type;
        *b = {};
    }
    OI_UINT16 n = OI_MIN(writeSize, segmentLeft);
    memcpy(writeBuffer, segment + segmentPos, n);
    segmentPos = (OI_UINT16)(segmentPos + n);
    segmentLeft = (OI_UINT16)(segmentLeft - n);
    startWrite(n);
}

OI_STATUS init() {
    for (Backlog& b : backlog) {
        OI_Free(b.buffer);
        b = {};
    }
    writing = false;
    OI_STATUS s = HciDriver_Open(0);
    if (s != OI_OK) return s;
    rx = (Rx*)OI_Calloc(sizeof(Rx));
    if (!rx) return OI_STATUS_OUT_OF_MEMORY;
    rx->state = kErrorWait;
    arm(5);
    return OI_STATUS_INITIALIZATION_PENDING;
}

OI_STATUS pollInit() {
    return rx && rx->state == kErrorWait ? OI_STATUS_INITIALIZATION_PENDING : OI_OK;
}

OI_STATUS terminate() {
    if (rx) OI_Dispatch_CancelFunc(rx->timer);
    return HciDriver_Close();
}

OI_UINT16 info(void*, void*, void*) {
    return kPacketMax;
}

OI_STATUS willSleep() {
    return OI_OK;
}

}  // namespace

const HciTransport_t hciTransportH4 = {
    HCI_TRANSPORT_H4, "H4",    init,      pollInit, terminate, info,   send,
    driverEvent,      receive, willSleep, nullptr,  nullptr,   nullptr};
