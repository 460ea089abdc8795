// H4 with error recovery by the stack: the H4BC transport (with the controller's wake line and
// its debug-data packets) and the virtual controller's transport (same framing and recovery,
// neither of those extras). One receiver and one sender serve both.

#include <sched.h>
#include <string.h>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/hci_trace.h"
#include "stack/hci/transport/h4_frame.h"
#include "stack/hci/transport/transport.h"
#include "stack/hci/transport/uart.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_UINT16 kPacketMax = 2032;
constexpr OI_INTERVAL kIdle = 0x7FFF;

enum : OI_UINT32 { kWaitType = 1, kHeader = 2, kPayload = 3, kErrorWait = 4 };

struct Variant {
    const char* prefix;  // of the printed diagnostics
    bool wakeLine;
    bool debugPackets;  // type 7
    OI_STATUS resetTimeout;
};
const Variant kH4bc = {"UART: ", true, true, OI_HCITRANS_H4BC_TIMEOUT};
const Variant kVirt = {"VirtualCTRL: ", false, false, OI_TIMEOUT};

struct Rx {
    OI_CALLBACK_HANDLE timer;
    OI_BYTE buffer[kPacketMax + 8];
    OI_UINT32 state;
    OI_UINT8 resetInProgress;
    OI_UINT16 remaining, stored, total;
    OI_UINT8 type;
    OI_UINT8 routingSuspended;
    // The timer is armed once per hand-over of bytes, not twice per packet of a burst: the
    // packet timer when a packet is left incomplete, the idle timer at the first end of a packet.
    bool idleTimer;        // the timer armed is the idle one
    bool inReceive;        // bytes are being handed over
    bool idleArmedInCall;  // the idle timer was armed during this hand-over
    bool packetTimerDue;   // a packet started during this hand-over
};

struct State {
    const Variant* v = &kH4bc;
    Rx rx;
    bool haveRx = false;
    OI_BYTE* writeBuffer = nullptr;
    OI_UINT16 writeSize = 0;
    bool writing = false;
    OI_UINT8 writingType = 0;
    OI_UINT64 lastActivityMs = 0;
    OI_UINT64 resetStartNs = 0;
    bool awake = false;
    volatile bool goingToSleep = false;
    OI_CALLBACK_HANDLE sleepTimer = 0;
} st;

OI_UINT64 nowNs() {
    OI_UINT32 hi, lo;
    OI_Time_AbsoluteTime(&hi, &lo);
    return (OI_UINT64)hi << 32 | lo;
}

void timerExpired(OI_DISPATCH_ARG*);

void arm(OI_INTERVAL ticks) {
    st.rx.idleTimer = ticks == kIdle;
    if (OI_Dispatch_IsValidHandle(st.rx.timer) && OI_Dispatch_SetFuncTimeout(st.rx.timer, ticks) == OI_OK)
        return;
    OI_Dispatch_RegisterTimedFunc(timerExpired, nullptr, ticks, &st.rx.timer);
}

void print(const char* what, OI_INT value) {
    char format[96];
    OI_SNPrintf(format, sizeof format, "%s%s", st.v->prefix, what);
    OI_Printf(format, value);
}

// Inlined into the whole-packet path, which runs it once a packet of a burst.
[[gnu::always_inline]] inline void idle() {
    st.rx.state = kWaitType;
    st.rx.remaining = 5;
    st.rx.packetTimerDue = false;
    if (st.rx.inReceive) {
        // Still armed is checked once, at the end of the hand-over.
        if (st.rx.idleArmedInCall && st.rx.idleTimer) return;
        st.rx.idleArmedInCall = true;
    }
    arm(kIdle);
}

void rxError(OI_UINT8 code) {
    HCI_LOG_ERROR(OI_STATUS_NONE, "RxErrorDetected:%d", code);
    if (!st.rx.resetInProgress) {
        // The stack answers a hardware error with HCI_Reset; its completion ends the recovery.
        st.rx.buffer[0] = 0x10;
        st.rx.buffer[1] = 0x01;
        st.rx.buffer[2] = code;
        st.rx.type = HCI_PACKET_EVENT;
        st.rx.total = 3;
        idle();
        OI_HCIIfc_DataReceived(HCI_PACKET_EVENT, st.rx.buffer, 3);
        st.resetStartNs = nowNs();
    }
    st.rx.state = kErrorWait;
    st.rx.resetInProgress = 1;
    arm(5);
}

void timerExpired(OI_DISPATCH_ARG*) {
    st.rx.timer = 0;
    switch (st.rx.state) {
        case 0:
        case kWaitType:
            if (!st.rx.resetInProgress) {
                arm(kIdle);
            } else {
                HCI_LOG_ERROR(OI_STATUS_NONE, "timed out waiting for reset response %d", st.rx.state);
            }
            break;
        case kHeader:
        case kPayload:
            HCI_LOG_ERROR(OI_STATUS_NONE, "Timed out while receiving a packet. Current state:%d",
                          st.rx.state);
            print("Timed out while receiving a packet. Current state:%d\n", (OI_INT)st.rx.state);
            rxError(241);
            break;
        case kErrorWait:
            if (!st.rx.resetInProgress) idle();
            break;
        default:
            HCI_LOG_ERROR(OI_STATUS_NONE, "Invalid receive state %d", st.rx.state);
            HCI_ASSERT();
            print("Invalid receive state %d\n", (OI_INT)st.rx.state);
            rxError(243);
            break;
    }
}

bool isResetComplete() {
    const OI_BYTE* b = st.rx.buffer;
    return st.rx.type == HCI_PACKET_EVENT && st.rx.total == 6 && b[0] == 0x0E && b[1] == 0x04 &&
           b[3] == 0x03 && b[4] == 0x0C && b[5] == 0x00;
}

// `packet` is the receive buffer, or for an ACL packet taken whole the bytes handed over.
[[gnu::always_inline]] inline void packetComplete(const OI_BYTE* packet = st.rx.buffer) {
    if (st.rx.resetInProgress) {
        if (!isResetComplete()) {
            // Dropped while the reset runs; the receiver goes on with the next packet.
            idle();
            return;
        }
        st.rx.resetInProgress = 0;
        st.resetStartNs = 0;
    }
    if (st.rx.routingSuspended) {
        OI_Printf("Rx routing suspendend during stack termination!\n");
        idle();
        return;
    }
    OI_UINT8 type = st.rx.type;
    idle();
    if (type == HCI_PACKET_CONTROL || type == 8) {
        HciTrace_FilterType(st.rx.buffer, st.rx.total, type);
        return;
    }
    if (st.rx.total > kPacketMax) HCI_ASSERT();
    OI_HCIIfc_DataReceived(type, packet, st.rx.total);
}

// An ACL packet or event whose every byte is at hand is completed without stepping through
// the states; anything else (a partial packet, a bad length) takes the steps, which report it.
// An ACL packet is handed on where it lies (its receivers only read it); an event is copied
// once, since its handling may write into it (a name is terminated in place).
bool takeWholePacket(const OI_BYTE** bytes, OI_UINT32* count) {
    OI_UINT8 t = **bytes;
    if (t != HCI_PACKET_ACL && t != HCI_PACKET_EVENT) return false;
    OI_UINT16 header = H4_HeaderLength(t);
    if (*count <= header) return false;
    OI_UINT32 size = (OI_UINT32)header + H4_PayloadLength(t, *bytes + 1);
    if (size > kPacketMax || *count < 1 + size) return false;
    const OI_BYTE* packet = *bytes + 1;
    if (t == HCI_PACKET_EVENT) {
        memcpy(st.rx.buffer, packet, size);
        packet = st.rx.buffer;
    }
    st.rx.type = t;
    st.rx.stored = st.rx.total = (OI_UINT16)size;
    st.rx.remaining = 0;
    st.rx.state = kPayload;
    *bytes += 1 + size;
    *count -= 1 + size;
    packetComplete(packet);
    return true;
}

OI_UINT32 receiveBytes(const OI_BYTE* bytes, OI_UINT32 count) {
    while (count > 0) {
        if (st.rx.resetInProgress && st.resetStartNs) {
            OI_UINT64 elapsed = nowNs() - st.resetStartNs;
            if (elapsed >= 5000000000ull) {
                OI_FatalError(st.v->resetTimeout);
                return 5;
            }
            sched_yield();
        }
        if (st.rx.state == kWaitType && !st.rx.resetInProgress && takeWholePacket(&bytes, &count)) continue;
        switch (st.rx.state) {
            case kWaitType: {
                OI_UINT8 t = *bytes;
                OI_UINT16 header =
                    t == HCI_PACKET_CONTROL ? (st.v->debugPackets ? 1 : 0) : H4_HeaderLength(t);
                if (!header) {
                    HCI_LOG_ERROR(OI_STATUS_NONE, "unknown packet type received %d", t);
                    print("unknown packet type received %d\n", t);
                    rxError(240);
                    return 5;
                }
                st.rx.type = t;
                st.rx.stored = 0;
                st.rx.remaining = header;
                st.rx.state = kHeader;
                st.rx.packetTimerDue = true;
                ++bytes;
                --count;
                break;
            }
            case kHeader: {
                H4_Take(st.rx.buffer, &st.rx.stored, &st.rx.remaining, &bytes, &count);
                if (st.rx.remaining) break;
                st.rx.state = kPayload;
                const OI_BYTE* h = st.rx.buffer;
                OI_UINT16 payload = 0;
                switch (st.rx.type) {
                    case 1:
                    case 2:
                    case 3:
                    case 4:
                        payload = H4_PayloadLength(st.rx.type, h);
                        break;
                    case 7:
                        payload = 62;
                        if (h[0] == 1) st.rx.type = 8;
                        break;
                    default:
                        HCI_LOG_ERROR(OI_STATUS_NONE, "Invalid packet type %d", st.rx.type);
                        HCI_ASSERT();
                        print("Invalid packet type %d\n", st.rx.type);
                        rxError(240);
                        return 5;
                }
                // Summed wide: an ACL length near 65535 plus the header would wrap to a small total.
                const OI_UINT32 total = (OI_UINT32)payload + st.rx.stored;
                if (total > kPacketMax) {
                    HCI_LOG_ERROR(OI_STATUS_NONE, "RxPacketHeader - bogus packet length (%d)", (int)total);
                    print("RxPacketHeader - bogus packet length (%d)\n", (int)total);
                    rxError(244);
                    return 5;
                }
                st.rx.total = (OI_UINT16)total;
                st.rx.remaining = payload;
                if (payload == 0) packetComplete();
                break;
            }
            case kPayload: {
                H4_Take(st.rx.buffer, &st.rx.stored, &st.rx.remaining, &bytes, &count);
                if (st.rx.remaining == 0) packetComplete();
                break;
            }
            case kErrorWait:
                // Everything up to the stack's next command is noise.
                return 5;
            default:
                HCI_LOG_ERROR(OI_STATUS_NONE, "Invalid receive state %d", st.rx.state);
                HCI_ASSERT();
                print("Invalid receive state %d\n", (OI_INT)st.rx.state);
                rxError(242);
                return 5;
        }
    }
    return st.rx.remaining ? st.rx.remaining : 5;
}

OI_UINT32 receive(const OI_BYTE* bytes, OI_UINT32 count) {
    st.rx.inReceive = true;
    st.rx.idleArmedInCall = false;
    OI_UINT32 want = receiveBytes(bytes, count);
    st.rx.inReceive = false;
    if (st.rx.packetTimerDue && (st.rx.state == kHeader || st.rx.state == kPayload)) {
        arm(20);
    } else if (st.rx.idleArmedInCall && st.rx.idleTimer && !OI_Dispatch_IsValidHandle(st.rx.timer)) {
        // Cancelled or run out during the hand-over, after it was armed.
        arm(kIdle);
    }
    st.rx.packetTimerDue = false;
    return want;
}

// ---- wake line ----

void sleepCheck(OI_DISPATCH_ARG*) {
    st.sleepTimer = 0;
    if (OI_Time_NowMs() - st.lastActivityMs > 199) {
        st.goingToSleep = true;
        st.awake = false;
        if (!st.writing) {
            OI_Uart_WakeOff();
            HciTrace_Note("H4 sleep");
            st.goingToSleep = false;
            return;
        }
        st.awake = true;
        st.goingToSleep = false;
    }
    OI_Dispatch_RegisterTimedFunc(sleepCheck, nullptr, 2, &st.sleepTimer);
}

void wake() {
    while (st.goingToSleep) sched_yield();
    if (st.awake) return;
    OI_Dispatch_RegisterTimedFunc(sleepCheck, nullptr, 2, &st.sleepTimer);
    HciTrace_Note("H4 wake");
    OI_Uart_WakeOn();
    st.awake = true;
}

// ---- transport operations ----

OI_STATUS init(const Variant* v) {
    st.v = v;
    st.writing = false;
    OI_STATUS s = v->wakeLine ? HciDriver_Open(0) : HciDriver_OpenVirtual();
    if (s != OI_OK) return s;
    memset(&st.rx, 0, sizeof st.rx);
    st.haveRx = true;
    st.rx.state = kErrorWait;
    st.resetStartNs = 0;
    st.awake = false;
    st.lastActivityMs = OI_Time_NowMs();
    arm(5);
    if (v->wakeLine) OI_Uart_WakeOn();
    return OI_STATUS_INITIALIZATION_PENDING;
}

OI_STATUS pollInit() {
    return st.rx.state == kErrorWait ? OI_STATUS_INITIALIZATION_PENDING : OI_OK;
}

OI_STATUS send(OI_UINT8 type, OI_UINT16 header, OI_UINT16 length) {
    if (type != HCI_PACKET_COMMAND && st.rx.resetInProgress) return OI_STATUS_RESET_IN_PROGRESS;
    if (type == HCI_PACKET_CONTROL && !st.v->debugPackets) return OI_HCITRANS_INTERNAL_ERROR;
    if (type == HCI_PACKET_EVENT || type > HCI_PACKET_CONTROL) return OI_HCITRANS_INTERNAL_ERROR;
    if (st.writing) {
        HCI_ASSERT();
        return OI_BUSY_FAIL;
    }
    if (!st.writeBuffer || st.writeSize == 0) {
        HCI_ASSERT();
        return OI_STATUS_INTERNAL_ERROR;
    }
    OI_UINT16 headerSize = type == HCI_PACKET_CONTROL ? 3 : type == HCI_PACKET_ACL ? 5 : 4;
    if ((OI_UINT32)headerSize + length > st.writeSize) {
        HCI_ASSERT();
        return OI_STATUS_INTERNAL_ERROR;
    }
    OI_BYTE* b = st.writeBuffer;
    H4_WriteHeader(b, type, header, length);  // type 7: the payload starts over the length
    H4_CopyPayload(b + headerSize, type, header, length);
    st.writingType = type;
    st.writing = true;
    if (st.v->wakeLine) wake();
    OI_STATUS s = HciDriver_Write(b, (OI_UINT32)headerSize + length);
    if (s != OI_OK) {
        st.lastActivityMs = OI_Time_NowMs();
        st.writing = false;
    }
    if (st.rx.resetInProgress && st.rx.state == kErrorWait) idle();
    return s;
}

void driverEvent(OI_BYTE* buffer, OI_UINT16 size, OI_STATUS status) {
    st.writeBuffer = buffer;
    st.writeSize = size;
    if (status == OI_HCITRANS_INITIALIZING) return;
    if (!st.writing) HCI_ASSERT();
    st.writing = false;
    st.lastActivityMs = OI_Time_NowMs();
    HciTransport_PostSendCompleted(st.writingType, status);
}

OI_UINT16 info(void*, void*, void*) {
    return kPacketMax;
}

OI_STATUS willSleep() {
    return OI_OK;
}

OI_STATUS suspendRx() {
    st.rx.routingSuspended = 1;
    return OI_OK;
}

OI_STATUS h4bcInit() {
    return init(&kH4bc);
}
OI_STATUS virtInit() {
    return init(&kVirt);
}
OI_STATUS h4bcTerminate() {
    OI_Uart_WakeOff();
    OI_Dispatch_CancelFunc(st.sleepTimer);
    OI_Dispatch_CancelFunc(st.rx.timer);
    return HciDriver_Close();
}
OI_STATUS virtTerminate() {
    OI_Dispatch_CancelFunc(st.rx.timer);
    return HciDriver_CloseVirtual();
}

}  // namespace

const HciTransport_t hciTransportH4BC = {
    HCI_TRANSPORT_H4BC, "H4BC",  h4bcInit,  pollInit, h4bcTerminate, info,   send,
    driverEvent,        receive, willSleep, nullptr,  suspendRx,     nullptr};
const HciTransport_t hciTransportVirt = {
    HCI_TRANSPORT_VIRT, "VIRT",  virtInit,  pollInit, virtTerminate, info,   send,
    driverEvent,        receive, willSleep, nullptr,  suspendRx,     nullptr};
