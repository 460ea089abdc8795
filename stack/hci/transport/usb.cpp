// The USB transport: HCI commands as class control requests, events from the interrupt
// endpoint, ACL over the bulk pair and SCO over the isochronous endpoints of the second
// interface. A notification thread watches the bus on its run loop, where every completion
// arrives; a delivery thread hands complete packets to the stack under the stack lock.

#include "stack/hci/transport/usb.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kdriver/Usb.h"
#include "platform/prefs/Preferences.h"
#include "platform/runloop/RunLoop.h"
#include "platform/thread/Thread.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/hci_trace.h"
#include "stack/hci/transport/h4_frame.h"
#include "stack/hci/transport/transport.h"
#include "stack/runtime/stackwrapper.h"

namespace pk = platform::kdriver::usb;

namespace {

// Size of a packet's fixed buffer and so the ceiling for one packet in either direction. The
// largest send, 2048 bytes plus a 4-byte ACL header, makes 2052 and fits.
constexpr OI_UINT16 kBufferSize = 4096;
// Limits the idle packets kept for reuse, not the packets in use; returnPacket deletes what
// exceeds it.
constexpr size_t kPoolLimit = 100;
// Counts packets still waiting in t.listed. A batch the delivery thread has already taken is not
// included, so more received packets can be alive at once.
constexpr size_t kListLimit = 100;
constexpr size_t kDeviceLimit = 10;
constexpr OI_UINT16 kLargestSend = 2048;
constexpr const char* kProductName = "Bluetooth USB Host Controller";
constexpr OI_UINT8 kScoAlternate = 2;
constexpr int kIsoFrames = 16;
constexpr int kIsoReads = 4;

struct DeviceRecord;

// One HCI packet, with its type in a field and not in the buffer. It has one holder at a time: a
// read stream while it fills, then the delivery list or batch, or a pending write, and after that
// the pool.
struct Packet {
    DeviceRecord* device = nullptr;
    OI_UINT8 type = 0;
    OI_UINT8 headerSize = 0;
    OI_UINT16 expected = 0;  // whole packet, known once the header is in
    OI_UINT16 capacity = kBufferSize;
    OI_UINT16 filled = 0;
    OI_BYTE buffer[kBufferSize];
};

enum { EP_EVENT, EP_ACL_IN, EP_ACL_OUT, EP_CONTROL, EP_SCO_IN, EP_SCO_OUT, EP_COUNT };

// Filled from a descriptor by classifyHci or classifySco. The pipe is the low four bits of the
// address, so address 0x82 gives pipe 2.
struct Endpoint {
    OI_UINT8 interface = 0;
    OI_UINT8 alternate = 0;
    OI_UINT8 type = 0;       // 0 control, 1 isochronous, 2 bulk, 3 interrupt
    OI_UINT8 direction = 0;  // 0 out, 1 in
    OI_UINT16 maxPacketSize = 0;
    OI_UINT8 pipe = 0;
    OI_UINT8 address = 0;
    bool present = false;
};

// One kind of read stream: events (interrupt) or ACL (bulk).
struct ReadStream {
    OI_UINT8 type;
    OI_UINT8 headerSize;
    OI_UINT32 largest;  // largest packet the header may announce
    OI_STATUS dataError;
    int endpoint;
    std::vector<OI_BYTE> buffer;
    // Kept from one transfer to the next, because a packet may begin in one transfer and end in a
    // later one.
    Packet* partial = nullptr;
    OI_UINT32 skip = 0;  // bytes of a refused packet still to come
};

struct IsoRequest {
    std::vector<OI_BYTE> buffer;
    std::vector<OI_UINT16> frames;
};

// A pending read holds a pointer to this record and a reference to one of its streams. The record
// must therefore keep its address and outlive the read, which is why the device list stores
// unique_ptrs and freeRecord closes the device before the record is destroyed.
struct DeviceRecord {
    std::string name = "unknown";
    OI_UINT32 locationId = 0;
    std::shared_ptr<pk::Device> device;
    OI_UINT16 vendorId = 0;
    OI_UINT16 productId = 0;
    OI_UINT8 hciInterface[2] = {0, 1};
    OI_UINT8 scoAlternate = kScoAlternate;
    bool opened = false;
    // Set before the setup attempt whatever its outcome, so init does not try the same record
    // twice. A device plugged in again gets a new record.
    bool tried = false;
    // Makes read completions that arrive during the close return at once, without reporting or
    // starting another read.
    bool closing = false;
    Endpoint endpoints[EP_COUNT];
    // An event has a 2-byte header and up to 255 bytes of payload, hence 257. For ACL the packet's
    // capacity of 4096 is the tighter bound.
    ReadStream streams[2] = {
        {HCI_PACKET_EVENT, 2, 257, OI_HCITRANS_EVENT_DATA_ERROR, EP_EVENT, {}},
        {HCI_PACKET_ACL, 4, 0xFFFF, OI_HCITRANS_ACL_DATA_ERROR, EP_ACL_IN, {}},
    };
    OI_UINT64 nextFrame = 0;
    OI_UINT64 frameAdvance = 0;
    IsoRequest isoReads[kIsoReads];
};

// Three mutexes divide the shared state: listMutex covers the devices, the active one, the match
// and notifyRunning; deliveryMutex covers the waiting packets and the delivery flags; poolMutex
// covers the idle packets. The two threads let go of listMutex and deliveryMutex before they wait
// for the stack lock, because terminate takes those mutexes while it holds the stack lock.
struct Transport {
    std::atomic<bool> running{false};
    std::atomic<bool> down{false};  // the link was reported lost
    OI_UINT32 deviceWaitMs = 30000;

    std::mutex listMutex;
    std::condition_variable listCond;
    std::vector<std::unique_ptr<DeviceRecord>> devices;
    // Points into the devices list and is cleared under listMutex before its record is freed.
    DeviceRecord* active = nullptr;
    bool notifyRunning = false;
    bool haveMatch = false;
    OI_UINT16 matchVendor = 0, matchProduct = 0;

    std::mutex deliveryMutex;
    std::condition_variable deliveryCond;
    std::deque<Packet*> listed;
    bool deliveryStop = false;
    bool deliveryRunning = false;
    std::atomic<OI_UINT32> dropped{0};

    std::mutex poolMutex;
    std::vector<Packet*> pool;

    std::shared_ptr<pk::Bus> bus;
    std::shared_ptr<platform::runloop::RunLoop> loop;
    platform::thread::Thread notifyThread;
    platform::thread::Thread deliveryThread;
};

// Never destroyed: an exit from a fatal error must not join threads that may wait for the
// stack lock the exiting thread holds.
Transport& t = *new Transport;

// ---- packet objects ----

Packet* takePacket(OI_UINT32 size) {
    // Nothing may be written past the fixed buffer, whatever the header announced.
    if (size > kBufferSize) return nullptr;
    Packet* p = nullptr;
    {
        std::lock_guard<std::mutex> l(t.poolMutex);
        if (!t.pool.empty()) {
            p = t.pool.back();
            t.pool.pop_back();
        }
    }
    if (!p) p = new (std::nothrow) Packet;
    if (!p) return nullptr;
    // A pooled packet still carries the fields of its last use, so they are reset here. The buffer
    // keeps old bytes; filled tells how many are valid.
    p->device = nullptr;
    p->type = 0;
    p->headerSize = 0;
    p->expected = 0;
    p->filled = 0;
    return p;
}

// Null is accepted, which dropPartial relies on when no packet has been started.
void returnPacket(Packet* p) {
    if (!p) return;
    {
        std::lock_guard<std::mutex> l(t.poolMutex);
        if (t.pool.size() < kPoolLimit) {
            t.pool.push_back(p);
            return;
        }
    }
    delete p;
}

void freePool() {
    std::lock_guard<std::mutex> l(t.poolMutex);
    for (Packet* p : t.pool) delete p;
    t.pool.clear();
}

// ---- reporting into the stack ----

// Work of the notification thread that enters the stack (its callbacks and its log) does so
// under the stack lock, and only while the transport runs: after terminate joined the thread,
// the completions of closing devices run on terminate's own thread, which holds the lock.
template <typename F>
void underStackLock(F work) {
    // The first check avoids waiting for the lock once terminate has begun, the second catches a
    // terminate that began during the wait. As terminate runs under the same lock, work that has
    // started finishes before the shutdown does.
    if (!t.running) return;
    OI_StackLock();
    if (t.running) work();
    OI_StackUnlock();
}

void reportDataError(OI_STATUS status) {
    underStackLock([status] { OI_HCIIfc_DataErrorDetected(status); });
}

// The controller is gone: said once, then sends fail.
void transportDown(const char* why) {
    // The exchange picks a single reporter when a failed read and a removal both notice the loss.
    // The flag is set before the report, so sendLocked already refuses when the stack hears of it.
    if (t.down.exchange(true)) return;
    underStackLock([why] {
        HCI_LOG_ERROR(OI_HCITRANS_IO_ERROR, "USB transport down: %s", why);
        OI_HCIIfc_FatalErrorDetected(OI_HCITRANS_IO_ERROR);
    });
}

// ---- delivery ----

void listPacket(Packet* p) {
    {
        std::lock_guard<std::mutex> l(t.deliveryMutex);
        if (t.listed.size() < kListLimit) {
            t.listed.push_back(p);
            t.deliveryCond.notify_one();
            return;
        }
    }
    // The packets already waiting stay; the newest is the one that cannot be kept.
    OI_UINT32 n = ++t.dropped;
    // Both values are copied out first, because after returnPacket another thread may reuse the
    // packet or it may have been deleted.
    OI_UINT8 type = p->type;
    OI_UINT16 length = p->filled;
    returnPacket(p);
    underStackLock([=] {
        HCI_LOG_ERROR(OI_STATUS_NONE, "USB delivery list full: dropped packet type %d length %d (%d dropped)",
                      type, length, n);
    });
}

void deliveryMain() {
    {
        std::lock_guard<std::mutex> l(t.deliveryMutex);
        t.deliveryRunning = true;
    }
    t.deliveryCond.notify_all();
    for (;;) {
        std::deque<Packet*> batch;
        {
            std::unique_lock<std::mutex> l(t.deliveryMutex);
            t.deliveryCond.wait(l, [] { return t.deliveryStop || !t.listed.empty(); });
            // A stop takes precedence over waiting packets; stopThreads deletes those still
            // listed.
            if (t.deliveryStop) break;
            // Taking the whole list empties it, so the notification thread can keep listing
            // packets while this thread waits for the stack lock. Order of arrival is kept.
            batch.swap(t.listed);
        }
        OI_StackLock();
        for (Packet* p : batch) {
            // A batch may have been taken before terminate cleared the flag. Its packets are then
            // not delivered, but they still go back to the pool below.
            if (t.running) OI_HCIIfc_DataReceived(p->type, p->buffer, p->filled);
        }
        OI_StackUnlock();
        for (Packet* p : batch) returnPacket(p);
    }
}

// ---- reassembly (notification thread) ----

// Consumes one transfer's bytes; false when a packet in them was refused (its bytes are still
// passed over, so that the packets behind it are found).
bool reassemble(DeviceRecord* rec, ReadStream& s, const OI_BYTE* bytes, size_t count) {
    // Progress is kept in the stream, so any split works. Take an event with a 2-byte header
    // announcing 4 bytes, arriving as 1, 3 and 2 bytes: the first transfer leaves filled at 1, the
    // second completes the header, sets expected to 6 and brings filled to 4, and the third
    // reaches 6 and lists the packet.
    bool ok = true;
    while (count > 0) {
        if (s.skip) {
            size_t n = OI_MIN((size_t)s.skip, count);
            s.skip -= (OI_UINT32)n;
            bytes += n;
            count -= n;
            continue;
        }
        if (!s.partial) {
            // The full buffer size is requested because the real length is unknown until the
            // header has arrived.
            s.partial = takePacket(kBufferSize);
            if (!s.partial) {
                underStackLock([] {
                    HCI_LOG_ERROR(OI_STATUS_OUT_OF_MEMORY, "USB: no packet object for received data");
                    OI_HCIIfc_FatalErrorDetected(OI_STATUS_OUT_OF_MEMORY);
                });
                return false;
            }
            s.partial->device = rec;
            s.partial->type = s.type;
            s.partial->headerSize = s.headerSize;
        }
        Packet* p = s.partial;
        // The header first (it may itself be split across transfers), then the rest.
        if (p->filled < p->headerSize) {
            size_t n = OI_MIN((size_t)(p->headerSize - p->filled), count);
            memcpy(p->buffer + p->filled, bytes, n);
            p->filled = (OI_UINT16)(p->filled + n);
            bytes += n;
            count -= n;
            // The transfer ended inside the header, so the length cannot be read yet; the packet
            // waits in the stream for the next transfer.
            if (p->filled < p->headerSize) break;
            OI_UINT32 total = (OI_UINT32)p->headerSize + H4_PayloadLength(p->type, p->buffer);
            // The largest ACL payload that passes is 4092 bytes, since 4 + 4092 is the capacity of
            // 4096.
            if (total > s.largest || total > p->capacity) {
                OI_UINT8 type = p->type;
                OI_UINT32 limit = OI_MIN((OI_UINT32)p->capacity, s.largest);
                OI_STATUS error = s.dataError;
                underStackLock([=] {
                    HCI_LOG_ERROR(error,
                                  "USB: packet type %d announces %d bytes, more than the %d it may hold",
                                  type, total, limit);
                });
                // The header has already been consumed, so only the payload is left to pass over.
                // An ACL header announcing 5000 bytes gives a total of 5004 and a skip of 5000,
                // which may use up several transfers.
                s.skip = total - p->headerSize;
                returnPacket(p);
                s.partial = nullptr;
                ok = false;
                continue;
            }
            p->expected = (OI_UINT16)total;
        }
        // A packet without payload arrives here with nothing left to copy and is complete at once,
        // even if the transfer ended with its header.
        size_t n = OI_MIN((size_t)(p->expected - p->filled), count);
        memcpy(p->buffer + p->filled, bytes, n);
        p->filled = (OI_UINT16)(p->filled + n);
        bytes += n;
        count -= n;
        if (p->filled == p->expected) {
            // The stream lets go of the packet before it is listed, because from then on the
            // delivery thread may take it or a full list may recycle it.
            s.partial = nullptr;
            listPacket(p);
        }
    }
    return ok;
}

// After a failed read the position in the byte stream is lost, so the started packet and the skip
// count are both void. The next bytes are taken as the start of a header.
void dropPartial(ReadStream& s) {
    returnPacket(s.partial);
    s.partial = nullptr;
    s.skip = 0;
}

bool startRead(DeviceRecord* rec, ReadStream& s);

// Completion of one read. Data and ordinary errors lead to a new read, while a missing device ends
// the stream and marks the transport down.
void readDone(DeviceRecord* rec, ReadStream& s, pk::Result result, size_t n) {
    if (rec->closing || !t.running) return;
    if (result == pk::Result::NoDevice) {
        dropPartial(s);
        transportDown("device not responding");
        return;
    }
    if (result != pk::Result::Success) {
        dropPartial(s);
        underStackLock([&] {
            HCI_LOG_ERROR(s.dataError, "USB read of packet type %d failed: %s", s.type,
                          pk::resultName(result));
            OI_HCIIfc_DataErrorDetected(s.dataError);
        });
    } else if (!reassemble(rec, s, s.buffer.data(), OI_MIN(n, s.buffer.size()))) {
        reportDataError(s.dataError);
    }
    // Checked again because reporting may have waited for the stack lock while terminate began.
    if (!t.running || rec->closing) return;
    if (!startRead(rec, s)) {
        underStackLock([&] {
            HCI_LOG_ERROR(OI_HCITRANS_IO_ERROR, "USB: restarting the read of packet type %d failed", s.type);
            OI_HCIIfc_FatalErrorDetected(OI_HCITRANS_IO_ERROR);
        });
    }
}

// The next read reuses the same buffer, so readDone must have copied the bytes out before it calls
// this. Each stream has one read outstanding at a time.
bool startRead(DeviceRecord* rec, ReadStream& s) {
    return rec->device->transfer(rec->endpoints[s.endpoint].address, s.buffer.data(), s.buffer.size(),
                                 [rec, &s](pk::Result r, size_t n) { readDone(rec, s, r, n); });
}

// ---- devices ----

bool quirkApplies(OI_UINT16 vendor, OI_UINT16 product) {
    OI_UINT16 quirkVendor = 0x5A4B;
    std::vector<OI_UINT16> products = {0x8200, 0x8201, 0x8202, 0x8203};
    platform::prefs::Domain domain(USB_QUIRK_DOMAIN, platform::prefs::User::Any);
    if (auto v = platform::prefs::copyValue(USB_QUIRK_VENDOR_KEY, domain)) {
        if (auto n = v->asInt()) quirkVendor = (OI_UINT16)*n;
    }
    if (auto v = platform::prefs::copyValue(USB_QUIRK_PRODUCTS_KEY, domain)) {
        if (const auto* a = v->asArray()) {
            // A stored array replaces the built-in products instead of adding to them, so an empty
            // array turns the quirk off. Entries that are not integers are skipped.
            products.clear();
            for (const auto& e : *a) {
                if (auto n = e.asInt()) products.push_back((OI_UINT16)*n);
            }
        }
    }
    if (vendor != quirkVendor) return false;
    for (OI_UINT16 p : products) {
        if (p == product) return true;
    }
    return false;
}

void freeRecord(std::unique_ptr<DeviceRecord> rec) {
    if (!rec) return;
    // Set before the close, so that read completions caused by it return early. The partial
    // packets are dropped after the close, when the streams are no longer being read into.
    rec->closing = true;
    if (rec->device) rec->device->close();
    for (ReadStream& s : rec->streams) dropPartial(s);
}

// Arrival or initial enumeration (notification thread).
void deviceFound(const std::shared_ptr<pk::Device>& device) {
    const pk::DeviceInfo& info = device->info();
    auto rec = std::make_unique<DeviceRecord>();
    if (!info.productName.empty()) rec->name = info.productName;
    rec->locationId = info.locationId;
    rec->device = device;
    std::lock_guard<std::mutex> l(t.listMutex);
    // A device beyond the limit gets no record, so init does not consider it unless it arrives
    // again when there is room.
    if (t.devices.size() >= kDeviceLimit) return;
    t.devices.push_back(std::move(rec));
    t.listCond.notify_all();
}

bool matches(const pk::DeviceInfo& info) {
    std::lock_guard<std::mutex> l(t.listMutex);
    // The first device to pass the class and name test fixes the vendor and product ids. From then
    // on these ids alone decide, until terminate clears the match, so a controller with other ids
    // is ignored even if its name fits.
    if (t.haveMatch) return info.vendorId == t.matchVendor && info.productId == t.matchProduct;
    bool classOk = info.deviceClass == 0xE0 || info.deviceClass == 0xEF || info.deviceClass == 0xFF;
    if (!classOk || info.productName != kProductName) return false;
    t.haveMatch = true;
    t.matchVendor = info.vendorId;
    t.matchProduct = info.productId;
    return true;
}

void deviceArrived(const std::shared_ptr<pk::Device>& device) {
    if (matches(device->info())) deviceFound(device);
}

void deviceRemoved(const std::shared_ptr<pk::Device>& device) {
    std::unique_ptr<DeviceRecord> gone;
    bool wasActive = false;
    {
        std::lock_guard<std::mutex> l(t.listMutex);
        for (auto it = t.devices.begin(); it != t.devices.end(); ++it) {
            if ((*it)->device == device) {
                wasActive = it->get() == t.active;
                // Cleared under the lock that send holds while it submits. A sender therefore
                // either finishes its submission before the record goes or finds no active device.
                if (wasActive) t.active = nullptr;
                gone = std::move(*it);
                t.devices.erase(it);
                break;
            }
        }
        t.listCond.notify_all();
    }
    if (!gone) return;
    // The name is copied because the record is already destroyed when the removal is logged.
    std::string name = gone->name;
    freeRecord(std::move(gone));
    underStackLock([&] { OI_DBGPRINT(OI_MODULE_HCI, "USB device removed: %s", name.c_str()); });
    if (wasActive) transportDown("device removed");
}

void notifyMain() {
    t.loop = platform::runloop::RunLoop::current();
    // Without hot-plug the devices present now are all there is.
    t.bus->attach(t.loop, deviceArrived, deviceRemoved);
    // The devices already there count as first matches.
    for (const auto& d : t.bus->devices()) deviceArrived(d);
    {
        std::lock_guard<std::mutex> l(t.listMutex);
        // Set after the loop pointer is stored and the present devices are listed. Whoever sees it
        // true under listMutex can use t.loop, and init's first pass already finds those devices.
        t.notifyRunning = true;
    }
    t.listCond.notify_all();
    t.loop->run();
    t.bus->detach();
}

// Interrupt in = event, bulk in = ACL in, bulk out = ACL out, control = control.
bool classifyHci(DeviceRecord* rec, const pk::InterfaceDescriptor& itf) {
    if (itf.endpoints.size() != 3) return false;
    // Records what this interface offers, whereas the record's endpoints may hold entries from an
    // interface tried earlier.
    bool seen[EP_COUNT] = {};
    for (const pk::EndpointDescriptor& e : itf.endpoints) {
        int slot;
        if (e.type == pk::TransferType::Interrupt && e.in()) {
            slot = EP_EVENT;
        } else if (e.type == pk::TransferType::Bulk) {
            slot = e.in() ? EP_ACL_IN : EP_ACL_OUT;
        } else if (e.type == pk::TransferType::Control) {
            slot = EP_CONTROL;
        } else {
            return false;
        }
        Endpoint& ep = rec->endpoints[slot];
        ep.interface = itf.number;
        ep.alternate = itf.alternate;
        ep.type = (OI_UINT8)e.type;
        ep.direction = slot == EP_CONTROL ? 1 : e.in();
        ep.maxPacketSize = e.maxPacketSize;
        ep.address = e.address;
        ep.pipe = (OI_UINT8)(e.address & 0x0F);
        ep.present = true;
        seen[slot] = true;
    }
    // Reads need both in-endpoints and a non-zero packet size to size their buffers.
    return seen[EP_EVENT] && seen[EP_ACL_IN] && rec->endpoints[EP_EVENT].maxPacketSize &&
           rec->endpoints[EP_ACL_IN].maxPacketSize;
}

bool classifySco(DeviceRecord* rec, const pk::InterfaceDescriptor& itf) {
    if (itf.endpoints.size() != 2) return false;
    for (const pk::EndpointDescriptor& e : itf.endpoints) {
        if (e.type != pk::TransferType::Isochronous) return false;
        Endpoint& ep = rec->endpoints[e.in() ? EP_SCO_IN : EP_SCO_OUT];
        ep.interface = itf.number;
        ep.alternate = itf.alternate;
        ep.type = (OI_UINT8)e.type;
        ep.direction = e.in();
        ep.maxPacketSize = e.maxPacketSize;
        ep.address = e.address;
        ep.pipe = (OI_UINT8)(e.address & 0x0F);
        ep.present = true;
    }
    // SCO packets are cut into frames of the packet size: none would never end.
    return rec->endpoints[EP_SCO_IN].present && rec->endpoints[EP_SCO_OUT].present &&
           rec->endpoints[EP_SCO_IN].maxPacketSize && rec->endpoints[EP_SCO_OUT].maxPacketSize;
}

const pk::InterfaceDescriptor* findAlternate(const pk::ConfigurationDescriptor& c, OI_UINT8 number,
                                             OI_UINT8 alternate) {
    for (const auto& i : c.interfaces) {
        if (i.number == number && i.alternate == alternate) return &i;
    }
    return nullptr;
}

// Opens the device and claims its two HCI interfaces (device-list lock held).
bool setUpDevice(DeviceRecord* rec) {
    pk::Device& d = *rec->device;
    if (!d.open()) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "USB: cannot open %s", rec->name.c_str());
        return false;
    }
    rec->opened = true;
    rec->vendorId = d.info().vendorId;
    rec->productId = d.info().productId;
    if (quirkApplies(rec->vendorId, rec->productId)) {
        // Affected devices have their HCI interfaces at 2 and 3 instead of the defaults 0 and 1.
        rec->hciInterface[0] = 2;
        rec->hciInterface[1] = 3;
    }
    bool hciUp = false, scoUp = false;
    for (const pk::ConfigurationDescriptor& c : d.configurations()) {
        if (!d.setConfiguration(c.value)) continue;
        for (const pk::InterfaceDescriptor& itf : c.interfaces) {
            if (itf.subclass != 1 || itf.protocol != 1) continue;
            if (itf.number == rec->hciInterface[0]) {
                if (hciUp || itf.alternate != 0) continue;
                if (d.claimInterface(itf.number) && classifyHci(rec, itf)) {
                    hciUp = true;
                } else {
                    d.releaseInterface(itf.number);
                }
            } else if (itf.number == rec->hciInterface[1]) {
                if (scoUp || itf.alternate != 0) continue;
                // Alternate 0 serves as the entry for the interface, but the endpoints are read
                // from the alternate that is then selected, the one in scoAlternate.
                const pk::InterfaceDescriptor* alt = findAlternate(c, itf.number, rec->scoAlternate);
                OI_UINT32 frameTime = d.frameListTime();
                // The tests run in this order: the interface is claimed before its alternate is
                // selected, and the endpoints are classified last. Limiting the frame time to 1000
                // or 125 also keeps the division further down exact and its divisor at 1 or 8.
                if ((frameTime == 1000 || frameTime == 125) && alt && d.claimInterface(itf.number) &&
                    d.setAlternateSetting(itf.number, rec->scoAlternate) && classifySco(rec, *alt)) {
                    scoUp = true;
                } else {
                    d.releaseInterface(itf.number);
                }
            } else {
                d.releaseInterface(itf.number);
            }
        }
        if (hciUp && scoUp) break;
    }
    if (!hciUp || !scoUp) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "USB: %s has no usable HCI interfaces %d and %d", rec->name.c_str(),
                      rec->hciInterface[0], rec->hciInterface[1]);
        // The record stays listed and marked as tried, so init goes on to other devices.
        d.close();
        rec->opened = false;
        return false;
    }
    OI_UINT32 frameTime = d.frameListTime();
    // With a frame time of 1000 this is 16 / 1 = 16 frames; with 125 it is 16 / 8 = 2. Nonzero
    // frame times are ensured here because scoUp requires one of these two values.
    rec->frameAdvance = kIsoFrames / (1000 / frameTime);
    OI_UINT16 scoSize = rec->endpoints[EP_SCO_IN].maxPacketSize;
    for (IsoRequest& r : rec->isoReads) {
        r.buffer.assign((size_t)kIsoFrames * scoSize, 0);
        r.frames.assign(kIsoFrames, scoSize);
    }
    // Buffers of whole USB packets, just past the largest event and a 2047-byte ACL packet.
    OI_UINT16 eventSize = rec->endpoints[EP_EVENT].maxPacketSize;
    OI_UINT16 aclSize = rec->endpoints[EP_ACL_IN].maxPacketSize;
    // Rounding up to whole USB packets leaves room for a full last packet. An event size of 16
    // gives (16 + 1) * 16 = 272 bytes, and an ACL size of 64 gives (31 + 1) * 64 = 2048. The
    // packet sizes cannot be zero here, as classifyHci refuses that.
    rec->streams[0].buffer.assign((size_t)(256 / eventSize + 1) * eventSize, 0);
    rec->streams[1].buffer.assign((size_t)(2047 / aclSize + 1) * aclSize, 0);
    return true;
}

void stopThreads() {
    {
        std::lock_guard<std::mutex> l(t.deliveryMutex);
        t.deliveryStop = true;
    }
    t.deliveryCond.notify_all();
    // Called under the stack lock, for which the delivery thread and the completions may be
    // waiting.
    OI_StackUnlock();
    // The delivery thread is joined before the list is cleared, so nothing else is taking packets
    // from it at that point.
    if (t.deliveryThread.joinable()) t.deliveryThread.join();
    {
        std::lock_guard<std::mutex> l(t.deliveryMutex);
        for (Packet* p : t.listed) delete p;
        t.listed.clear();
    }
    freePool();
    if (t.notifyThread.joinable()) {
        // Its loop exists once it said it runs.
        {
            std::unique_lock<std::mutex> l(t.listMutex);
            t.listCond.wait(l, [] { return t.notifyRunning; });
        }
        t.loop->stop();
        t.notifyThread.join();
    }
    // Taken again so that the caller holds the stack lock on return, as it did on entry.
    OI_StackLock();
}

OI_STATUS terminate() {
    OI_DBGPRINT(OI_MODULE_HCI, "USB transport terminating");
    // Cleared before the threads are stopped, so work that is waiting for the stack lock finds the
    // flag false and returns without entering the stack.
    t.running = false;
    stopThreads();
    t.loop.reset();
    std::vector<std::unique_ptr<DeviceRecord>> devices;
    {
        std::lock_guard<std::mutex> l(t.listMutex);
        t.active = nullptr;
        // The records are moved out under the lock and freed after it is released, because closing
        // a device can run completions on this thread.
        devices.swap(t.devices);
        t.notifyRunning = false;
        t.haveMatch = false;
    }
    for (auto& rec : devices) freeRecord(std::move(rec));
    // Packets of partial reads went back to the pool while the records closed.
    freePool();
    t.bus.reset();
    return OI_OK;
}

OI_STATUS init() {
    // A joinable thread means that an earlier start was not followed by terminate. Going on would
    // replace the bus and threads still in use.
    if (t.notifyThread.joinable() || t.deliveryThread.joinable()) {
        HCI_LOG_ERROR(OI_FAIL, "USB transport already started");
        return OI_FAIL;
    }
    t.bus = pk::openBus();
    if (!t.bus) {
        HCI_LOG_ERROR(OI_FAIL, "USB: no USB host access");
        return OI_FAIL;
    }
    // These are set without locks because neither thread exists yet. They have to be reset for a
    // restart: deliveryStop, for example, is still true after an earlier stopThreads. The running
    // flag must be up before the threads start, since their callbacks test it.
    t.down = false;
    t.dropped = 0;
    t.deliveryStop = false;
    t.deliveryRunning = false;
    t.running = true;
    t.deliveryThread =
        platform::thread::Thread(platform::thread::Options{"USBDelivery", 63, false}, deliveryMain);
    t.notifyThread = platform::thread::Thread(platform::thread::Options{"USBNotify", 63, false}, notifyMain);
    if (!t.deliveryThread.started() || !t.notifyThread.started()) {
        HCI_LOG_ERROR(OI_FAIL, "USB: cannot start the transport's threads");
        terminate();
        return OI_FAIL;
    }
    {
        std::unique_lock<std::mutex> l(t.deliveryMutex);
        t.deliveryCond.wait(l, [] { return t.deliveryRunning; });
    }
    std::unique_lock<std::mutex> l(t.listMutex);
    t.listCond.wait(l, [] { return t.notifyRunning; });
    // Holds listMutex while it tries devices, so the list cannot change under the loop; the wait
    // below releases it so that arrivals can be added.
    while (!t.active) {
        for (auto& rec : t.devices) {
            if (rec->tried) continue;
            rec->tried = true;
            if (setUpDevice(rec.get())) {
                t.active = rec.get();
                break;
            }
        }
        if (t.active) break;
        // The limit starts anew after each round. With 30000 ms, a device that arrives after 20
        // seconds and fails its setup leaves a further 30 seconds for another one.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.deviceWaitMs);
        bool untried = t.listCond.wait_until(l, deadline, [] {
            for (auto& rec : t.devices) {
                if (!rec->tried) return true;
            }
            return false;
        });
        if (!untried) {
            // Released first because terminate locks listMutex itself, and a std::mutex must not
            // be locked twice by one thread.
            l.unlock();
            HCI_LOG_ERROR(OI_FAIL, "USB: no usable Bluetooth controller found");
            terminate();
            return OI_FAIL;
        }
    }
    DeviceRecord* rec = t.active;
    OI_DBGPRINT(OI_MODULE_HCI, "USB transport using %s (0x%04x:0x%04x)", rec->name.c_str(), rec->vendorId,
                rec->productId);
    l.unlock();
    // The reads are started on the notification thread, where their completions run.
    std::mutex m;
    std::condition_variable cv;
    // Stays at -1 until the notification thread has an answer, then becomes 0 for failure or 1 for
    // success.
    int started = -1;
    // The work refers to this function's local variables, so init must not return before it has
    // run; the wait below sees to that.
    t.loop->perform([&] {
        // The device may have gone since (its removal runs on this thread too).
        bool present;
        {
            std::lock_guard<std::mutex> g(t.listMutex);
            // The pointer is compared, not followed, so this holds even if the record has been
            // freed. A removal cannot come between this check and the reads, as both run on this
            // thread.
            present = t.active == rec;
        }
        bool ok = present && startRead(rec, rec->streams[0]) && startRead(rec, rec->streams[1]);
        std::lock_guard<std::mutex> g(m);
        started = ok;
        // Notifying while m is held keeps init from returning, and destroying cv, before the call
        // is over.
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return started >= 0; });
    }
    if (!started) {
        HCI_LOG_ERROR(OI_FAIL, "USB: cannot start reading from %s", rec->name.c_str());
        terminate();
        return OI_FAIL;
    }
    return OI_OK;
}

OI_STATUS pollInit() {
    return OI_OK;
}

OI_UINT16 transportInfo(void*, void*, void*) {
    // The same limit that send enforces on the payload length; the flow arguments are not used.
    return kLargestSend;
}

OI_STATUS willSleep() {
    return OI_OK;
}

// With the device-list lock held; a failure that ends the stack is handed back in `fatal`,
// to be reported once the lock is released.
OI_STATUS sendLocked(OI_UINT8 type, OI_UINT16 length, OI_STATUS* fatal) {
    // The caller's lock on the device list keeps this record alive until the submission is done.
    DeviceRecord* rec = t.active;
    if (!rec || !rec->device || t.down) return OI_HCITRANS_IO_ERROR;
    OI_BYTE* whole = OI_HciIfc_GetPacket();
    if (!whole) {
        // Nothing went out: the caller must not take this for a completed send.
        HCI_LOG_ERROR(OI_STATUS_OUT_OF_MEMORY, "USB: no packet to send");
        return OI_STATUS_OUT_OF_MEMORY;
    }
    OI_UINT32 packetLength;
    switch (type) {
        case HCI_PACKET_COMMAND:
        case HCI_PACKET_SCO:
            packetLength = (OI_UINT32)length + 3;
            break;
        case HCI_PACKET_ACL:
            packetLength = (OI_UINT32)length + 4;
            break;
        default:
            HCI_LOG_ERROR(OI_HCITRANS_INTERNAL_ERROR, "USB: cannot send packet type %d", type);
            *fatal = OI_STATUS_OUT_OF_MEMORY;
            return OI_HCITRANS_INTERNAL_ERROR;
    }
    Packet* p = takePacket(packetLength);
    if (!p) {
        *fatal = OI_STATUS_OUT_OF_MEMORY;
        return OI_STATUS_OUT_OF_MEMORY;
    }
    p->device = rec;
    p->type = type;
    p->filled = (OI_UINT16)packetLength;
    // The first byte of the stack's packet is left out, as the endpoint or request already tells
    // the type. Copying lets the transfer continue after this function has returned.
    memcpy(p->buffer, whole + 1, packetLength);
    auto done = [p](pk::Result r, size_t) {
        // Read before the packet goes back to the pool, where another thread could take it and
        // reset the type.
        OI_UINT8 sent = p->type;
        returnPacket(p);
        if (r != pk::Result::Success && r != pk::Result::Cancelled) {
            underStackLock([=] {
                HCI_LOG_ERROR(OI_HCITRANS_IO_ERROR, "USB write of packet type %d failed: %s", sent,
                              pk::resultName(r));
            });
        }
    };
    bool submitted = false;
    if (type == HCI_PACKET_COMMAND) {
        submitted = rec->device->controlRequest(0x21, 0xE0, 0, rec->hciInterface[0], p->buffer,
                                                (OI_UINT16)packetLength, done);
    } else if (type == HCI_PACKET_ACL) {
        submitted = rec->device->transfer(rec->endpoints[EP_ACL_OUT].address, p->buffer, packetLength, done);
    } else {
        OI_UINT16 size = rec->endpoints[EP_SCO_OUT].maxPacketSize;
        // A zero size would divide by zero below; it leaves submitted false, so the send fails as
        // an I/O error.
        if (size) {
            // Rounds up to whole frames, and the last one takes the rest. With 51 bytes and a size
            // of 25 there are 3 frames of 25, 25 and 1 bytes. The 3-byte header makes the count at
            // least 1, so frames.back() exists.
            OI_UINT32 count = (packetLength + size - 1) / size;
            std::vector<OI_UINT16> frames(count, size);
            frames.back() = (OI_UINT16)(packetLength - (count - 1) * size);
            if (std::optional<OI_UINT64> now = rec->device->currentFrame()) {
                // A schedule that has fallen behind restarts two frames ahead. With the bus at
                // frame 1000 and nextFrame at 900, this packet starts at 1002, and with an advance
                // of 16 the next is planned for 1018.
                if (rec->nextFrame < *now) rec->nextFrame = *now + 2;
            }
            OI_UINT64 start = rec->nextFrame;
            rec->nextFrame += rec->frameAdvance;
            submitted = rec->device->isochronousWrite(rec->endpoints[EP_SCO_OUT].address, p->buffer, frames,
                                                      start, done);
        }
    }
    if (!submitted) {
        // The callback also returns the packet, so this relies on done not being called for a
        // submission that was refused.
        returnPacket(p);
        HCI_LOG_ERROR(OI_HCITRANS_IO_ERROR, "USB: submitting packet type %d failed", type);
        *fatal = OI_HCITRANS_IO_ERROR;
        return OI_HCITRANS_IO_ERROR;
    }
    // Reported as soon as the transfer is accepted, since the bytes are in the transport's own
    // packet. A later failure shows up in the log through done, not in this result.
    return OI_HCI_TX_COMPLETE;
}

OI_STATUS send(OI_UINT8 type, OI_UINT16, OI_UINT16 length) {
    // Checked before the header is added. Lengths up to 2048 make at most 2052 bytes, so
    // takePacket does not refuse them for size.
    if (length > kLargestSend) {
        HCI_ASSERT();
        HCI_LOG_ERROR(OI_STATUS_INVALID_PARAMETERS, "USB: packet of %d bytes is larger than %d", length,
                      kLargestSend);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_STATUS fatal = OI_OK;
    OI_STATUS result;
    {
        std::lock_guard<std::mutex> l(t.listMutex);
        result = sendLocked(type, length, &fatal);
    }
    // Reported after the device-list lock is released, because a handler that leads to terminate
    // needs that lock.
    if (fatal != OI_OK) OI_HCIIfc_FatalErrorDetected(fatal);
    return result;
}

OI_STATUS driverNothing(const char*) {
    return OI_OK;
}
OI_STATUS driverClose() {
    return OI_OK;
}

}  // namespace

// Init reads this at the start of each wait without a lock, so it should be set before init runs.
void UsbTransport_SetDeviceWait(OI_UINT32 milliseconds) {
    t.deviceWaitMs = milliseconds;
}

// Counts packets refused by a full delivery list since the last init, which sets it back to 0.
OI_UINT32 UsbTransport_DroppedPackets(void) {
    return t.dropped;
}

// Counts packets waiting for the delivery thread, without the batch it is currently handing over.
OI_UINT32 UsbTransport_Listed(void) {
    std::lock_guard<std::mutex> l(t.deliveryMutex);
    return (OI_UINT32)t.listed.size();
}

// The null slots are driverEvent, driverReceive, sendRaw, suspendRxRouting and reset. Received
// data reaches the stack from the delivery thread and does not pass through
// HciTransport_DriverReceive.
const HciTransport_t hciTransportUSB = {HCI_TRANSPORT_USB, "USB",   init,    pollInit, terminate,
                                        transportInfo,     send,    nullptr, nullptr,  willSleep,
                                        nullptr,           nullptr, nullptr};
// The transport talks to the device itself, so this record mainly completes the pair that
// selection needs. Its init and close succeed without work, while open and write have no function
// and report OI_STATUS_NOT_IMPLEMENTED.
HciDriver_t hciDriverUSB = {0,       "USB",   "auto",  driverNothing, nullptr, nullptr, driverClose, nullptr,
                            nullptr, nullptr, nullptr, nullptr,       nullptr, nullptr, nullptr};
