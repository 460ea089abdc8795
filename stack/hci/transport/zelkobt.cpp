// The kernel-pipe transport: each HCI packet is one item of a kernel pipe; the driver record
// forwards its debug slots to the kernel driver's management client.

#include "stack/hci/transport/zelkobt.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/log/Log.h"
#include "platform/thread/Thread.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_data.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/hci_trace.h"
#include "stack/hci/transport/h4_frame.h"
#include "stack/hci/transport/transport.h"
#include "stack/hci/transport/zelkobt_mgmt.h"
#include "stack/runtime/stackwrapper.h"

namespace kd = platform::kdriver;
using KdReturn = platform::kdriver::kd_return_t;

namespace {

// Zero means not connected. zelkobt_hci_connect fills it and zelkobt_hci_close zeroes it again, so
// a later open makes a fresh connection.
kd::kd_connect_t connection;
// True from a successful open method until zelkobt_hci_close. Reset, read and write refuse to run
// while it is false.
bool opened;

// Formats into 512 bytes, so longer messages are cut off. The finished text is passed on as an
// argument, not as a format, so percent signs inside it are not interpreted again.
void clientLog(bool error, const char* format, ...) {
    static platform::log::Log* log = platform::log::create("com.zelko.bluetooth", "zelkobt_hci");
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (error) {
        platform::log::logError(log, "%{public}s", text);
    } else {
        platform::log::logDefault(log, "%{public}s", text);
    }
}

KdReturn call(OI_UINT32 method, const void* in = nullptr, size_t inSize = 0, void* out = nullptr,
              size_t* outSize = nullptr) {
    return kd::KDConnectCallMethod(connection, method, in, inSize, out, outSize);
}

// ---- transport ----

ZELKOBT_PIPE pipes[kd::kNumPipes];
// Next sequence number for each pipe, wrapping from 255 to 0. One array serves both directions
// because send uses pipes 0 to 4 and the rx thread uses 5 to 9.
OI_UINT8 seq[kd::kNumPipes];
// Cleared by terminate before it closes the device, which is how the rx thread tells an ordinary
// shutdown from a device failure.
std::atomic<bool> transportOpen;
std::atomic<bool> routingSuspended;
// Set through tapToFix; decides whether rxMain calls the diagnostic hook on a device error.
bool problemReports;
pthread_t rxThread;
// True while rxThread holds a thread that still has to be joined. A thread that has ended after a
// fatal error still counts until terminate joins it.
bool haveThread;
// Also the delivery order within one read round. Buffers, descriptors and results in rxMain are
// indexed by position in this array, not by pipe number: index 3 is pipe 8.
const OI_UINT8 kRxPipes[5] = {5, 7, 9, 8, 6};

// Fills the pipes table from the service's "pipes" dictionary, with keys "pipe0", "pipe1" and so
// on. One missing or non-integer entry fails the whole read, though entries before it are already
// stored. It must succeed before the rx thread starts, because rxMain sizes its buffers from the
// table.
bool readPipeConfig() {
    std::optional<platform::Value> v = kd::serviceProperty(kd::kHciServiceName, "pipes");
    if (!v || !v->isDictionary()) return false;
    const auto* d = v->asDictionary();
    for (int i = 0; i < kd::kNumPipes; ++i) {
        char name[8];
        snprintf(name, sizeof name, "pipe%d", i);
        auto it = d->find(name);
        if (it == d->end() || !it->second.isDictionary()) return false;
        const auto* p = it->second.asDictionary();
        auto s = p->find("item_size"), c = p->find("item_count");
        if (s == p->end() || c == p->end() || !s->second.asInt() || !c->second.asInt()) return false;
        pipes[i] = {(OI_INT32)*s->second.asInt(), (OI_INT32)*c->second.asInt()};
    }
    return true;
}

// Item layout: bytes 0 and 1 hold the length, low byte first, byte 2 the sequence number, byte 4
// the packet type, and the packet starts at byte 5. The length counts from the type byte, so a
// length of 7 means one type byte and six packet bytes.
void deliverItem(OI_UINT8 pipe, OI_UINT32 index, const OI_BYTE* item) {
    OI_UINT16 length = (OI_UINT16)(item[0] | item[1] << 8);
    OI_UINT8 number = item[2];
    // A gap is logged but the item is still delivered, and counting restarts from what arrived:
    // expecting 5 and receiving 7 makes 8 the next expected number.
    if (number != seq[pipe]) {
        HCI_ASSERT();
        clientLog(true, "zelkobt_rx_main: seq_num[pipe=%d,item=%d] mismatch, expected %d received %d\n", pipe,
                  index, seq[pipe], number);
        HCI_ASSERT();
        clientLog(true, "zelkobt_rx_main: resetting next seq_num to %d\n", (OI_UINT8)(number + 1));
    }
    seq[pipe] = (OI_UINT8)(number + 1);
    OI_StackLock();
    // Tested under the stack lock because terminate clears the flag and then gives up the lock to
    // join this thread. An item that was waiting for the lock is dropped here instead of reaching
    // a stack that is shutting down.
    if (!transportOpen) {
        OI_StackUnlock();
        return;
    }
    OI_UINT8 type = item[4];
    // Control items reach the stack only while passthrough is active. Otherwise they go to the
    // trace filter, which starts one byte further on, at byte 6, hence the length less 2 and the
    // check that keeps it from wrapping below zero.
    if (type == HCI_PACKET_CONTROL) {
        if (OI_HCI_PassthroughActive()) {
            OI_HCIIfc_DataReceived(type, item + 5, (OI_UINT16)(length - 1));
        } else if (length >= 2) {
            HciTrace_FilterType(item + 6, (OI_UINT16)(length - 2), HCI_PACKET_CONTROL);
        }
    } else {
        OI_HCIIfc_DataReceived(type, item + 5, (OI_UINT16)(length - 1));
    }
    OI_StackUnlock();
}

// Reads five pipes per round and delivers their items until a read or a pipe fails. It then either
// leaves quietly, if the transport was closed, or closes the device and reports a fatal error to
// the stack.
void* rxMain(void*) {
    platform::thread::setCurrentName("zelkobt_rx");
    platform::thread::setCurrentPriority(63);
    std::vector<std::vector<OI_BYTE>> buffers(5);
    kd::PipeDescriptor d[5];
    kd::PipeResult r[5];
    for (int i = 0; i < 5; ++i) {
        const ZELKOBT_PIPE& p = pipes[kRxPipes[i]];
        // Room for a full pipe: every item at its largest size plus its 4-byte item header. The
        // descriptors below keep the raw addresses, so the buffers must not be resized while the
        // loop runs.
        buffers[i].resize((size_t)p.itemCount * (size_t)(p.itemSize + 4));
        d[i] = {
            kRxPipes[i], 255, {0, 0}, (OI_UINT32)buffers[i].size(), (OI_UINT64)(uintptr_t)buffers[i].data()};
    }
    KdReturn result = kd::kKDReturnSuccess, pipesResult = kd::kKDReturnSuccess;
    for (;;) {
        result = zelkobt_hci_read(5, d, r);
        if (result != kd::kKDReturnSuccess) break;
        for (int i = 0; i < 5; ++i) {
            // Not-found is accepted as a normal pipe status. Any other failure is recorded as a
            // device error whatever its code, and the loop goes on so that each failing pipe is
            // logged before the thread gives up.
            if (r[i].status != kd::kKDReturnSuccess && r[i].status != kd::kKDReturnNotFound) {
                HCI_ASSERT();
                clientLog(true,
                          "zelkobt_rx_main: after zelkobt_hci_read, pipe %d returned status (0x%08X, %s)\n",
                          kRxPipes[i], r[i].status, kd::kdReturnName(r[i].status));
                pipesResult = kd::kKDReturnDeviceError;
            }
        }
        if (pipesResult != kd::kKDReturnSuccess) break;
        // The round is dropped only after it was read, so the pipes keep draining. Sequence
        // numbers do not advance here; init, which lifts the suspension, also zeroes them.
        if (routingSuspended) {
            clientLog(false, "zelkobt_rx_main: rx route is suspended before terminate - dropping packets\n");
            continue;
        }
        for (int i = 0; i < 5; ++i) {
            const OI_BYTE* p = buffers[i].data();
            size_t left = buffers[i].size();
            // Items lie back to back, each taking its length plus 4 bytes: an item of length 7
            // puts the next one 11 bytes on. The walk stops when fewer than 4 bytes remain for a
            // header.
            for (OI_UINT32 k = 0; k < r[i].items && left >= 4; ++k) {
                OI_UINT16 length = (OI_UINT16)(p[0] | p[1] << 8);
                // An item carries at least its type byte and stays inside the buffer.
                if (length == 0 || (size_t)length + 4 > left) break;
                deliverItem(kRxPipes[i], k, p);
                p += 4 + length;
                left -= 4 + (size_t)length;
            }
        }
    }
    HCI_ASSERT();
    if (result != kd::kKDReturnSuccess) {
        clientLog(true, "zelkobt_rx_main: zelkobt_hci_read failures, read result=%s pipes result=%s\n",
                  kd::kdReturnName(result), kd::kdReturnName(pipesResult));
    }
    // Taking the lock makes this wait until a terminate in progress has cleared the flag and
    // released the lock for its join.
    OI_StackLock();
    bool closed = !transportOpen;
    OI_StackUnlock();
    if (result == kd::kKDReturnNotOpen || closed) {
        clientLog(false, "zelkobt_rx_main: Exiting rx thread\n");
        return nullptr;
    }
    OI_StackLock();
    OI_HCIIfc_DataErrorDetected(OI_HCITRANS_IO_ERROR);
    OI_StackUnlock();
    HCI_ASSERT();
    clientLog(true,
              "zelkobt_rx_main: zelkobt_hci_read returned fatal error, read result=0x%08X pipes "
              "result=0x%08X - closing "
              "HCI device and aborting\n",
              result, pipesResult);
    // Closes the device only. transportOpen and haveThread stay set, so a later terminate still
    // joins this thread.
    KdReturn c = zelkobt_hci_close();
    if (c != kd::kKDReturnSuccess) clientLog(true, "zelkobt_rx_main: zelkobt_hci_close returned 0x%08X\n", c);
    OI_StackLock();
    OI_STATUS status = OI_HCITRANS_IO_ERROR;
    // A pipe failure takes precedence over the read result. Pipe failures are always recorded as
    // device errors, so the no-memory case can only come from the read call itself; anything else
    // keeps the I/O error status.
    KdReturn why = pipesResult != kd::kKDReturnSuccess ? pipesResult : result;
    if (why == kd::kKDReturnDeviceError) {
        clientLog(true,
                  "zelkobt_rx_main: zelkobt_hci_read DEVICE_ERROR - probably Recovery is in progress\n");
        status = OI_HCITRANS_INTERNAL_ERROR;
        if (problemReports) OI_CallDiagHook(0, "Bluetooth controller device error", "", "Bluetooth", "");
    } else if (why == kd::kKDReturnNoMemory) {
        clientLog(true,
                  "zelkobt_rx_main: zelkobt_hci_read NO_MEMORY - driver not READY, failed to allocate shared "
                  "memory "
                  "blocks\n");
        status = OI_HCITRANS_DEVICE_NOT_READY;
    } else {
        clientLog(true, "zelkobt_rx_main: zelkobt_hci_read DEVICE_OFFLINE - device was powered off\n");
    }
    // Asks the kernel to write cached file data out before the fatal error is reported, the same
    // order as at the other fatal reports in init and info.
    sync();
    OI_HCIIfc_FatalErrorDetected(status);
    OI_StackUnlock();
    clientLog(false, "zelkobt_rx_main: Exiting rx thread\n");
    return nullptr;
}

// The caller must hold the stack lock, which is released during the join and held again on return.
// A failure to close the device is only logged, while a join failure is returned as the status.
OI_STATUS terminate() {
    if (!transportOpen) return OI_HCITRANS_IO_ERROR;
    transportOpen = false;
    KdReturn c = zelkobt_hci_close();
    if (c != kd::kKDReturnSuccess)
        clientLog(true, "zelkobt_transport_terminate: zelkobt_hci_close returned 0x%08X\n", c);
    if (!haveThread) return OI_OK;
    haveThread = false;
    // The rx thread takes this lock to deliver items and again on its way out, so joining it with
    // the lock held would deadlock.
    OI_StackUnlock();
    int j = pthread_join(rxThread, nullptr);
    OI_StackLock();
    if (j != 0) {
        clientLog(true, "zelkobt_transport_terminate: pthread_join returned 0x%08X\n", j);
        return (OI_STATUS)j;
    }
    return OI_OK;
}

// The order matters: the device must be open before it can be reset, and the pipe table and
// sequence numbers must be ready before the rx thread uses them. A failed open returns the kernel
// code as the status without a fatal report; later failures also report a fatal error.
OI_STATUS init() {
    if (transportOpen) return OI_HCITRANS_IO_ERROR;
    KdReturn r = zelkobt_hci_open();
    if (r != kd::kKDReturnSuccess) return (OI_STATUS)r;
    if (zelkobt_hci_transport_reset() != kd::kKDReturnSuccess) {
        sync();
        OI_HCIIfc_FatalErrorDetected(OI_HCITRANS_IO_ERROR);
        return OI_HCITRANS_IO_ERROR;
    }
    if (!readPipeConfig()) {
        sync();
        OI_HCIIfc_FatalErrorDetected(OI_STATUS_NO_RESOURCES);
        return OI_STATUS_NO_RESOURCES;
    }
    memset(seq, 0, sizeof seq);
    routingSuspended = false;
    // Set before the thread exists because deliverItem discards items while it is false; undone if
    // the thread cannot be created.
    transportOpen = true;
    if (pthread_create(&rxThread, nullptr, rxMain, nullptr) != 0) {
        transportOpen = false;
        sync();
        OI_HCIIfc_FatalErrorDetected(OI_STATUS_NO_RESOURCES);
        return OI_STATUS_NO_RESOURCES;
    }
    haveThread = true;
    return OI_OK;
}

OI_STATUS pollInit() {
    return OI_OK;
}

OI_UINT16 info(void*, void*, void*) {
    if (!transportOpen) {
        sync();
        OI_HCIIfc_FatalErrorDetected(OI_HCITRANS_IO_ERROR);
        return 0;
    }
    // Largest ACL packet, header included, that fits pipe 1 once the type byte is taken off: an
    // item size of 1029 gives 1028, which is 4 header bytes and 1024 of data.
    return (OI_UINT16)(pipes[1].itemSize - 1);
}

// Builds one item holding the item header and the H4 packet, and writes it to the pipe chosen by
// packet type. The write finishes within the call, so success is reported as already complete.
OI_STATUS send(OI_UINT8 type, OI_UINT16 header, OI_UINT16 length) {
    if (!transportOpen) return OI_HCITRANS_IO_ERROR;
    OI_UINT8 pipe;
    switch (type) {
        case HCI_PACKET_COMMAND:
            pipe = 0;
            break;
        case HCI_PACKET_SCO:
            pipe = 2;
            break;
        case HCI_PACKET_ACL: {
            OI_UINT8 kind = OI_HCI_HandleKind(header);
            // ACL data is split over three pipes by the kind of its connection handle; kinds other
            // than the two LE ones go to pipe 1.
            pipe = kind == OI_HCI_KIND_LE ? 3 : kind == OI_HCI_KIND_LE_PB3 ? 4 : 1;
            break;
        }
        default:
            return OI_HCITRANS_INTERNAL_ERROR;
    }
    // Type byte plus packet header plus payload: 1 + 4 for ACL and 1 + 3 for commands and SCO. An
    // ACL payload of 27 gives 32, and the 4-byte item header is added only in the descriptor.
    OI_UINT32 packetLength = (OI_UINT32)length + (type == HCI_PACKET_ACL ? 5 : 4);
    if (packetLength > (OI_UINT32)pipes[pipe].itemSize) {
        // An item larger than its pipe's slot would run over the slot: not written.
        HCI_ASSERT();
        clientLog(
            true,
            "zelkobt_transport_send_request: headerBytes + length (%d) is greater than pipe[%d] size (%d)\n",
            packetLength, pipe, pipes[pipe].itemSize);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // Sized for the largest 16-bit length, 65544 bytes in all, so the copy fits for any length. It
    // sits on the calling thread's stack, which must have room for it.
    OI_BYTE item[4 + 5 + 0xFFFF];
    OI_BYTE* p = item + 4;
    H4_CopyPayload(p + H4_WriteHeader(p, type, header, length), type, header, length);
    item[0] = (OI_BYTE)packetLength;
    item[1] = (OI_BYTE)(packetLength >> 8);
    // The number is used up even if the write below fails, but not by a packet rejected above for
    // its size.
    item[2] = seq[pipe]++;
    item[3] = 0;
    kd::PipeDescriptor d = {pipe, 1, {0, 0}, packetLength + 4, (OI_UINT64)(uintptr_t)item};
    if (zelkobt_hci_write(1, &d) != kd::kKDReturnSuccess) {
        OI_HCIIfc_DataErrorDetected(OI_HCITRANS_IO_ERROR);
        return OI_HCITRANS_IO_ERROR;
    }
    return OI_HCI_TX_COMPLETE;
}

OI_STATUS willSleep() {
    return OI_OK;
}

// Received items are dropped from now on while the reader keeps running. Only init switches
// delivery back on.
OI_STATUS suspendRx() {
    routingSuspended = true;
    return OI_OK;
}

// Needs the stack lock held, as terminate does. If the transport is not open or the join fails,
// init is not run and that status is returned.
OI_STATUS reset() {
    OI_STATUS s = terminate();
    return s == OI_OK ? init() : s;
}

// ---- driver: the management client is not part of this system on Linux ----

OI_STATUS noop(const char*) {
    return OI_OK;
}
OI_STATUS closeNoop() {
    return OI_OK;
}
// The mode is narrowed to 8 bits, as is the level in traceLevel: 0x101 arrives as 1.
OI_STATUS traceMode(OI_UINT32 mode) {
    return (OI_STATUS)zelkobt_set_trace_mode((uint8_t)mode);
}
OI_STATUS traceLevel(OI_UINT32 level) {
    return (OI_STATUS)zelkobt_set_trace_level((uint8_t)level);
}
OI_STATUS traceMask(const OI_BYTE* mask) {
    return (OI_STATUS)zelkobt_set_trace_mask(mask);
}
OI_STATUS captureTimeout(OI_UINT32 timeout) {
    return (OI_STATUS)zelkobt_set_capture_timeout(timeout);
}
OI_STATUS triggerCapture(OI_UINT32 reason) {
    KdReturn r = zelkobt_trigger_capture(reason);
    if (r == 0) return OI_OK;
    return r == kKDReturnUnsupported ? OI_STATUS_NOT_IMPLEMENTED : OI_STATUS_INTERNAL_ERROR;
}
OI_STATUS tapToFix(OI_BOOL enable) {
    problemReports = enable;
    return enable;
}
OI_STATUS generalDebug(OI_UINT32 code, const OI_BYTE* data, OI_UINT32 length) {
    return (OI_STATUS)zelkobt_general_debug(code, data, length);
}

}  // namespace

// Hands out the live table, not a copy. It holds zeros until init has read the configuration, and
// each later init writes over it.
const ZELKOBT_PIPE* ZelkoBT_Pipes(void) {
    return pipes;
}

// Does nothing if already connected. Otherwise it blocks without a time limit, checking every 100
// ms for the service and logging the wait once.
KdReturn zelkobt_hci_connect(void) {
    if (connection) return kd::kKDReturnSuccess;
    // Start-up waits until the driver publishes its service.
    bool said = false;
    while (!kd::serviceExists(kd::kHciServiceName)) {
        if (!said)
            clientLog(false, "zelkobt_hci_connect: Couldn't find %s service, waiting for first match\n",
                      kd::kHciServiceName);
        said = true;
        usleep(100 * 1000);
    }
    KdReturn r = kd::KDServiceOpen(kd::kHciServiceName, 0, &connection);
    if (r != kd::kKDReturnSuccess) {
        clientLog(true, "zelkobt_hci_connect: KDServiceOpen returned 0x%08X\n", r);
        connection = 0;
        return r;
    }
    clientLog(false, "zelkobt_hci_connect: Service %s connected!\n", kd::kHciServiceName);
    return r;
}

// Repeated calls succeed without touching the driver. If the open method fails, the connection is
// kept, so the next attempt skips straight to that method.
KdReturn zelkobt_hci_open(void) {
    if (opened) return kd::kKDReturnSuccess;
    KdReturn r = zelkobt_hci_connect();
    if (r != kd::kKDReturnSuccess) {
        clientLog(true, "zelkobt_hci_open: zelkobt_hci_connect returned 0x%08X\n", r);
        return r;
    }
    r = call(kd::kMethodOpen);
    if (r != kd::kKDReturnSuccess) {
        clientLog(true, "zelkobt_hci_open: KDConnectCallMethod returned (0x%08X, %s)\n", r,
                  kd::kdReturnName(r));
        return r;
    }
    clientLog(false, "zelkobt_hci_open: Service %s opened!\n", kd::kHciServiceName);
    opened = true;
    return r;
}

// Returns the result of the close method, but the connection is dropped even when that method
// fails, so an error here still leaves the client disconnected.
KdReturn zelkobt_hci_close(void) {
    if (!opened) {
        clientLog(true, "zelkobt_hci_close: Not opened\n");
        return kd::KERN_FAILURE;
    }
    opened = false;
    KdReturn r = call(kd::kMethodClose);
    if (r != kd::kKDReturnSuccess) {
        clientLog(true, "zelkobt_hci_close: KDConnectCallMethod returned (0x%08X, %s), closing connection\n",
                  r, kd::kdReturnName(r));
    }
    kd::KDServiceClose(connection);
    connection = 0;
    clientLog(false, "zelkobt_hci_close: Service %s closed and disconnected!\n", kd::kHciServiceName);
    return r;
}

KdReturn zelkobt_hci_transport_reset(void) {
    if (!opened) {
        clientLog(true, "zelkobt_hci_transport_reset: Not opened\n");
        return kd::KERN_FAILURE;
    }
    KdReturn r = call(kd::kMethodTransportReset);
    if (r != kd::kKDReturnSuccess) {
        clientLog(true, "zelkobt_hci_transport_reset: KDConnectCallMethod returned (0x%08X, %s)\n", r,
                  kd::kdReturnName(r));
    } else {
        clientLog(false, "zelkobt_hci_transport_reset: HCI Transport was reset!\n");
    }
    return r;
}

// Sends a batch of descriptors in one call. The call can succeed while single pipes fail, so each
// pipe's own status is checked and logged too.
KdReturn zelkobt_hci_write(OI_UINT32 count, const kd::PipeDescriptor* d) {
    if (!opened) {
        clientLog(true, "zelkobt_hci_write: Not opened\n");
        return kd::KERN_FAILURE;
    }
    std::vector<kd::PipeResult> results(count);
    size_t outSize = count * sizeof(kd::PipeResult);
    KdReturn r = call(kd::kMethodWrite, d, count * sizeof *d, results.data(), &outSize);
    if (r != kd::kKDReturnSuccess) {
        clientLog(true, "zelkobt_hci_write: KDConnectCallMethod returned (0x%08X, %s)\n", r,
                  kd::kdReturnName(r));
        return r;
    }
    for (OI_UINT32 i = 0; i < count; ++i) {
        KdReturn s = results[i].status;
        if (s == kd::kKDReturnSuccess) continue;
        // No space on a discardable pipe is logged but leaves the result at success, so send
        // reports such a packet as complete. The other pipe failures turn the result into
        // KERN_FAILURE.
        if (s == kd::kKDReturnNoSpace) {
            clientLog(
                true,
                "zelkobt_hci_write: write to discardable pipe %d failed with no space, written %d out of %d "
                "packets\n",
                d[i].pipe, results[i].items, d[i].count);
        } else if (s == kd::kKDReturnIOError) {
            clientLog(true,
                      "zelkobt_hci_write: write to non-discardable pipe %d failed with no space, written %d "
                      "out of %d "
                      "packets\n",
                      d[i].pipe, results[i].items, d[i].count);
            r = kd::KERN_FAILURE;
        } else {
            clientLog(true, "zelkobt_hci_write: write to pipe %d failed with (0x%08X, %s)\n", d[i].pipe, s,
                      kd::kdReturnName(s));
            r = kd::KERN_FAILURE;
        }
    }
    return r;
}

// Retries for as long as the call is aborted by a signal. Success covers only the call; the status
// of each pipe is left in results for rxMain to check.
KdReturn zelkobt_hci_read(OI_UINT32 count, const kd::PipeDescriptor* d, kd::PipeResult* results) {
    if (!opened) {
        clientLog(true, "zelkobt_hci_read: Not opened\n");
        // This code differs from kKDReturnNotOpen, so after a close rxMain recognises the shutdown
        // by transportOpen being false.
        return kd::KERN_FAILURE;
    }
    for (;;) {
        // Set again on each attempt, since the call receives it by pointer and may change it.
        size_t outSize = count * sizeof(kd::PipeResult);
        KdReturn r = call(kd::kMethodRead, d, count * sizeof *d, results, &outSize);
        if (r == kd::kKDReturnAborted) {
            clientLog(false, "zelkobt_hci_read: method kZelkoBTHciRead was aborted by signal! Read again\n");
            continue;
        }
        if (r != kd::kKDReturnSuccess) {
            clientLog(true, "zelkobt_hci_read: KDConnectCallMethod returned (0x%08X, %s)\n", r,
                      kd::kdReturnName(r));
        }
        return r;
    }
}

const HciTransport_t hciTransportZelkoBT = {HCI_TRANSPORT_ZELKOBT,
                                            "ZELKOBT",
                                            init,
                                            pollInit,
                                            terminate,
                                            info,
                                            send,
                                            nullptr,
                                            nullptr,
                                            willSleep,
                                            nullptr,
                                            suspendRx,
                                            reset};
// The slots where the virtual driver has its open and write functions are null here: packets
// travel through the send function of the transport record above, not through the driver.
HciDriver_t hciDriverZelkoBT = {2,         "ZELKOBT",      "auto",         noop,      nullptr,
                                nullptr,   closeNoop,      nullptr,        traceMode, traceLevel,
                                traceMask, captureTimeout, triggerCapture, tapToFix,  generalDebug};
