/*
 * Lets two processes exchange slots through two shared-memory rings, one for each direction. A
 * Controller registers providers, creates sealed memory and two eventfds for each instance, and
 * records which process is bound to which port. NexusServer hands the descriptors to the process
 * bound to port 0, and openClientChannel() is the asking side of that exchange. A Channel maps the
 * memory and moves slots in steps: take a slot, fill or read it, advance past it, then sync() to
 * publish the position and wake the peer. Positions are running counters, turned into slot indexes
 * by modulo.
 */
#include "platform/nexus/Nexus.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "platform/log/Log.h"
#include "platform/tavel/Connection.h"

namespace platform::nexus {

namespace {

platform::log::Log* nexusLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.nexus", "Nexus");
    return log;
}

constexpr std::size_t kHeaderSpace = 64;  // keeps the rings cache-line aligned
// Bytes from one slot to the next: header plus payload, rounded up to a multiple of 8 so that each
// slot header stays aligned. A sum of 13 becomes 16, and 16 stays 16.
constexpr std::size_t slotStride(std::uint32_t slotSize) {
    return (sizeof(SlotHeader) + slotSize + 7) & ~std::size_t(7);
}
// The slots of ring 0 start right at kHeaderSpace, so a larger SharedHeader would overlap them.
static_assert(sizeof(SharedHeader) <= kHeaderSpace);

Uuid randomUuid() {
    // The generator is shared by all callers in the process, and a Controller's own mutex would
    // not protect it from a second Controller.
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> g(m);
    Uuid u;
    for (std::size_t i = 0; i < u.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(u.data() + i, &v, 8);
    }
    // Marks the random bytes as a version 4 UUID of the standard variant: byte 6 keeps its low
    // four bits (AB becomes 4B) and byte 8 its low six (FF becomes BF).
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
    return u;
}

// Each descriptor is set to -1 once closed, so a second call on the same set does nothing.
void closeFds(InstanceFds& fds) {
    for (int* fd : {&fds.memfd, &fds.wakePort0, &fds.wakePort1}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// All or nothing: if one duplicate fails, those already made are closed and *out is left
// untouched. On success the caller owns the three new descriptors.
bool dupFds(const InstanceFds& in, InstanceFds* out) {
    InstanceFds d;
    d.memfd = ::fcntl(in.memfd, F_DUPFD_CLOEXEC, 0);
    d.wakePort0 = ::fcntl(in.wakePort0, F_DUPFD_CLOEXEC, 0);
    d.wakePort1 = ::fcntl(in.wakePort1, F_DUPFD_CLOEXEC, 0);
    if (d.memfd < 0 || d.wakePort0 < 0 || d.wakePort1 < 0) {
        closeFds(d);
        return false;
    }
    *out = d;
    return true;
}

}  // namespace

std::string uuidString(const Uuid& u) {
    // 32 digits, 4 hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    return text;
}

// Accepts digits of either case, with hyphens only at the four standard places. Requiring 32
// digits and 36 characters together means that none of the hyphens may be left out.
std::optional<Uuid> uuidFromString(const std::string& text) {
    Uuid u{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '-' && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return std::nullopt;
        // Stops a 33rd digit before it is written past the 16 bytes.
        if (n >= 32) return std::nullopt;
        // The first digit of a pair fills the high half of the byte and the second is added below
        // it: "A7" gives A0, then A7.
        u[n / 2] = static_cast<std::uint8_t>(u[n / 2] | (n % 2 ? v : v << 4));
        ++n;
    }
    if (n != 32 || text.size() != 36) return std::nullopt;
    return u;
}

// Used both to size a new instance and to check a mapped one, so the two ends agree on the layout.
// With 4 and 2 slots and a stride of 72 bytes it gives 64 + 6 * 72 = 496.
std::size_t sharedSize(std::uint32_t slotCount0, std::uint32_t slotCount1, std::uint32_t slotSize) {
    return kHeaderSpace + (std::size_t(slotCount0) + slotCount1) * slotStride(slotSize);
}

// Gives the length stored at the start of a slot, or nothing when it exceeds slotSize or the
// stride cannot hold a full slot. A length equal to slotSize is accepted.
std::optional<std::uint32_t> checkedSlotLength(const std::uint8_t* slot, std::size_t slotStrideBytes,
                                               std::uint32_t slotSize) {
    if (slotStrideBytes < sizeof(SlotHeader) + slotSize) return std::nullopt;
    // The other process may change it at any time: read it once, then check that copy.
    std::uint32_t length;
    std::memcpy(&length, slot, sizeof length);
    if (length > slotSize) return std::nullopt;
    return length;
}

// ---- Controller --------------------------------------------------------------------------

struct Controller::Provider {
    std::string name;
    NexusAttributes attributes;
};

// Owns the controller's copies of the descriptors, so erasing the map entry closes them. Ends that
// hold duplicates keep their memory and wake descriptors. A port of -1 is not bound yet.
struct Controller::Instance {
    Uuid provider{};
    InstanceFds fds;
    pid_t port0 = -1;
    pid_t port1 = -1;
    ~Instance() { closeFds(fds); }
};

std::unique_ptr<Controller> Controller::create() {
    // Instances need memfds with seals and eventfds; without them there is nothing to serve.
    const int probe = ::memfd_create("nexus-probe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (probe < 0) return nullptr;
    ::close(probe);
    return std::unique_ptr<Controller>(new Controller());
}

Controller::~Controller() = default;

int Controller::registerProvider(const std::string& name, int type, const NexusAttributes& a,
                                 Uuid* provider) {
    // Only type 0 with one ring each way is supported. The slot limits are the ones
    // Channel::open() applies, so an instance built from accepted attributes is not refused there
    // for its geometry.
    if (type != 0 || a.txRings != 1 || a.rxRings != 1 || a.slotBufferSize == 0 ||
        a.slotBufferSize > kMaxSlotSize || a.txSlots == 0 || a.txSlots > kMaxSlots || a.rxSlots == 0 ||
        a.rxSlots > kMaxSlots)
        return EINVAL;
    std::lock_guard<std::mutex> g(mutex_);
    const Uuid id = randomUuid();
    providers_[id] = std::make_unique<Provider>(Provider{name, a});
    *provider = id;
    return 0;
}

int Controller::deregisterProvider(const Uuid& provider) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!providers_.erase(provider)) return ENOENT;
    // Instances do not outlive their provider in the table; erase() returns the next iterator,
    // which keeps the walk valid while entries go.
    for (auto it = instances_.begin(); it != instances_.end();)
        it = it->second->provider == provider ? instances_.erase(it) : std::next(it);
    return 0;
}

// Builds the instance completely before it enters the table, so a failure on the way leaves no
// entry behind. The returned errno is copied before inst is destroyed, so closing its descriptors
// cannot change the reported error.
int Controller::allocProviderInstance(const Uuid& provider, Uuid* instance) {
    std::lock_guard<std::mutex> g(mutex_);
    auto p = providers_.find(provider);
    if (p == providers_.end()) return ENOENT;
    const NexusAttributes& a = p->second->attributes;
    const auto slotSize = static_cast<std::uint32_t>(a.slotBufferSize);
    // Ring 0 carries port 1's transmit slots, ring 1 its receive slots.
    const auto count0 = static_cast<std::uint32_t>(a.txSlots);
    const auto count1 = static_cast<std::uint32_t>(a.rxSlots);
    const std::size_t size = sharedSize(count0, count1, slotSize);
    auto inst = std::make_unique<Instance>();
    inst->provider = provider;
    inst->fds.memfd = ::memfd_create("nexus-instance", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (inst->fds.memfd < 0) return errno;
    // The size has to be set before the seals below, since the grow seal would make this call
    // fail. The new memory reads as zeros.
    if (::ftruncate(inst->fds.memfd, static_cast<off_t>(size)) != 0) return errno;
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, inst->fds.memfd, 0);
    if (map == MAP_FAILED) return errno;
    auto* header = new (map) SharedHeader{};
    header->magic = kMagic;
    header->version = 1;
    header->rings[0].slotCount = count0;
    header->rings[0].slotSize = slotSize;
    header->rings[1].slotCount = count1;
    header->rings[1].slotSize = slotSize;
    ::munmap(map, size);
    // Neither end may resize the memory under the other's mapping.
    if (::fcntl(inst->fds.memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return errno;
    // Non-blocking, so that clearWake() can read until nothing is left and sync() does not wait on
    // a full counter.
    inst->fds.wakePort0 = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    inst->fds.wakePort1 = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inst->fds.wakePort0 < 0 || inst->fds.wakePort1 < 0) return errno;
    Uuid id = randomUuid();
    instances_[id] = std::move(inst);
    *instance = id;
    return 0;
}

int Controller::bindProviderInstance(const Uuid& instance, int port, pid_t pid) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = instances_.find(instance);
    if (it == instances_.end()) return ENOENT;
    if (port != 0 && port != 1) return EINVAL;
    pid_t& bound = port == 0 ? it->second->port0 : it->second->port1;
    // Binding again from the same pid succeeds; a different pid is refused while the port is held.
    // There is no unbind here: a port is released by freeing the instance.
    if (bound != -1 && bound != pid) return EBUSY;
    bound = pid;
    return 0;
}

int Controller::freeProviderInstance(const Uuid& instance) {
    std::lock_guard<std::mutex> g(mutex_);
    return instances_.erase(instance) ? 0 : ENOENT;
}

pid_t Controller::boundProcess(const Uuid& instance, int port) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = instances_.find(instance);
    if (it == instances_.end()) return -1;
    // -1 stands alike for an unknown instance, a port not bound yet and a port number other than 0
    // or 1.
    return port == 0 ? it->second->port0 : port == 1 ? it->second->port1 : -1;
}

bool Controller::descriptorsFor(const Uuid& instance, pid_t pid, InstanceFds* out) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = instances_.find(instance);
    // An unbound port holds -1, so without the pid <= 0 test a caller whose pid is reported as -1
    // would match it.
    if (it == instances_.end() || pid <= 0 || it->second->port0 != pid) return false;
    return dupFds(it->second->fds, out);
}

// Serves the other end of the instance and takes no pid to compare. As with descriptorsFor(), the
// caller receives duplicates and has to close them.
bool Controller::descriptorsForPort1(const Uuid& instance, InstanceFds* out) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = instances_.find(instance);
    if (it == instances_.end()) return false;
    return dupFds(it->second->fds, out);
}

// ---- Channel -----------------------------------------------------------------------------

std::unique_ptr<Channel> Channel::open(const InstanceFds& fds, int port) {
    if (port != 0 && port != 1) return nullptr;
    struct stat st {};
    // The header is copied out of the mapping further down, so the region must be at least that
    // large.
    if (::fstat(fds.memfd, &st) != 0 || st.st_size < static_cast<off_t>(kHeaderSpace)) return nullptr;
    // A region the other end could shrink would fault this process on access.
    const int seals = ::fcntl(fds.memfd, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK)) return nullptr;
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fds.memfd, 0);
    if (map == MAP_FAILED) return nullptr;
    std::unique_ptr<Channel> c(new Channel());
    // Set before any of the checks below, so that an early return unmaps the region through the
    // destructor.
    c->base_ = static_cast<std::uint8_t*>(map);
    c->size_ = size;
    // The geometry is read once and kept: later changes by the other end are not followed.
    SharedHeader header;
    std::memcpy(static_cast<void*>(&header), map, sizeof header);
    const std::uint32_t count0 = header.rings[0].slotCount, count1 = header.rings[1].slotCount;
    const std::uint32_t slotSize = header.rings[0].slotSize;
    // The limits are tested before sharedSize() uses the counts. A region larger than the geometry
    // needs is accepted, a smaller one is not, which keeps slot addresses inside the mapping.
    if (header.magic != kMagic || header.version != 1 || slotSize == 0 || slotSize > kMaxSlotSize ||
        header.rings[1].slotSize != slotSize || count0 == 0 || count0 > kMaxSlots || count1 == 0 ||
        count1 > kMaxSlots || sharedSize(count0, count1, slotSize) > size)
        return nullptr;
    c->slotSize_ = slotSize;
    c->slotCounts_[0] = count0;
    c->slotCounts_[1] = count1;
    c->offsets_[0] = kHeaderSpace;
    // Ring 1 follows the last slot of ring 0: with 4 slots of 72 bytes it starts at 64 + 288 =
    // 352.
    c->offsets_[1] = kHeaderSpace + std::size_t(count0) * slotStride(slotSize);
    // Port 1 sends on ring 0 and receives on ring 1; port 0 does the reverse, so one end's
    // transmit ring is the other's receive ring.
    c->txIndex_ = port == 1 ? 0 : 1;
    c->rxIndex_ = 1 - c->txIndex_;
    c->memfd_ = ::fcntl(fds.memfd, F_DUPFD_CLOEXEC, 0);
    c->wakeSelf_ = ::fcntl(port == 1 ? fds.wakePort1 : fds.wakePort0, F_DUPFD_CLOEXEC, 0);
    c->wakePeer_ = ::fcntl(port == 1 ? fds.wakePort0 : fds.wakePort1, F_DUPFD_CLOEXEC, 0);
    if (c->memfd_ < 0 || c->wakeSelf_ < 0 || c->wakePeer_ < 0) return nullptr;
    // Resume where the rings stand (a reopened end sees what is already published).
    RingHeader* tx = c->ring(c->txIndex_);
    RingHeader* rx = c->ring(c->rxIndex_);
    // Sending resumes after the last published slot, so slots taken but not published by an
    // earlier channel are dropped. Receiving resumes after the last released slot, so slots read
    // but not released are delivered again.
    c->txTaken_ = c->txAdvanced_ = tx->produced.load(std::memory_order_acquire);
    c->txCached_ = c->txAdvanced_;
    c->rxTaken_ = c->rxAdvanced_ = rx->consumed.load(std::memory_order_acquire);
    return c;
}

Channel::~Channel() {
    if (base_) ::munmap(base_, size_);
    for (int fd : {memfd_, wakeSelf_, wakePeer_})
        if (fd >= 0) ::close(fd);
}

RingHeader* Channel::ring(int index) const {
    return &reinterpret_cast<SharedHeader*>(base_)->rings[index];
}

std::uint8_t* Channel::slotAt(int index, std::uint32_t slot) const {
    // Takes a running position as well as an index: in a ring of 4 slots, position 6 is slot 2.
    return base_ + offsets_[index] + std::size_t(slot % slotCounts_[index]) * slotStride(slotSize_);
}

std::uint64_t Channel::clearWake() {
    // Reading an eventfd returns its count and resets it to zero; the next read fails when no wake
    // has arrived in between, which ends the loop.
    std::uint64_t v, total = 0;
    while (::read(wakeSelf_, &v, sizeof v) == sizeof v) total += v;
    return total;
}

std::uint32_t Channel::slotCount(Ring r) const {
    return slotCounts_[r == Ring::Tx ? txIndex_ : rxIndex_];
}

std::uint32_t Channel::slotSize(Ring) const {
    return slotSize_;
}

std::uint32_t Channel::txAvailable() const {
    const std::uint32_t count = slotCounts_[txIndex_];
    // Acquire pairs with the reader's release store in sync(), so a slot counted as free here is
    // one the reader has finished with.
    std::uint32_t consumed = ring(txIndex_)->consumed.load(std::memory_order_acquire);
    // The reader cannot have released more than was published; a larger claim counts as none.
    const std::uint32_t published = txCached_;
    // A reader position ahead of ours wraps to a huge difference and lands here too. With 4 slots,
    // 10 published and 12 claimed as consumed, consumed becomes 6 and inUse is at least 4, so no
    // slot is free.
    if (published - consumed > count) consumed = published - count;
    const std::uint32_t inUse = txTaken_ - consumed;
    return inUse >= count ? 0 : count - inUse;
}

// Returns a slot index, or -1 when the ring is full. The slot is only reserved locally; the peer
// sees it after advanceTx() and sync().
int Channel::nextTxSlot() {
    if (txAvailable() == 0) return -1;
    const std::uint32_t slot = txTaken_++;
    return static_cast<int>(slot % slotCounts_[txIndex_]);
}

std::uint8_t* Channel::txBuffer(int slot) {
    return slotAt(txIndex_, static_cast<std::uint32_t>(slot)) + sizeof(SlotHeader);
}

void Channel::setTxLength(int slot, std::uint32_t length) {
    // Keeps the length within the slot; the reader would report a larger one as bad.
    if (length > slotSize_) length = slotSize_;
    std::memcpy(slotAt(txIndex_, static_cast<std::uint32_t>(slot)), &length, sizeof length);
}

void Channel::advanceTx(int slot) {
    const std::uint32_t count = slotCounts_[txIndex_];
    // Advance to the taken slot with this index; slots taken after it go back to free.
    for (std::uint32_t pos = txAdvanced_; pos != txTaken_; ++pos) {
        if (static_cast<int>(pos % count) == slot) {
            txAdvanced_ = pos + 1;
            txTaken_ = txAdvanced_;
            return;
        }
    }
}

std::uint32_t Channel::rxAvailable() const {
    const std::uint32_t count = slotCounts_[rxIndex_];
    const std::uint32_t produced = ring(rxIndex_)->produced.load(std::memory_order_acquire);
    // Counts from the slots already taken, while the check below counts from the last advanced
    // position. With 4 slots, rxAdvanced_ 10 and produced 15, the claim of 5 is too large and the
    // result is 0.
    const std::uint32_t ready = produced - rxTaken_;
    // A writer claiming more than the ring holds is not believed.
    if (produced - rxAdvanced_ > count) return 0;
    return ready;
}

// Returns -1 when nothing is ready, leaving *length and *bad unwritten. A slot with a bad length
// is still taken and returned, with length 0, so that the caller can advance past it and the ring
// does not stall.
int Channel::nextRxSlot(std::uint32_t* length, bool* bad) {
    if (rxAvailable() == 0) return -1;
    const std::uint32_t pos = rxTaken_++;
    const std::uint32_t slot = pos % slotCounts_[rxIndex_];
    const auto checked = checkedSlotLength(slotAt(rxIndex_, slot), slotStride(slotSize_), slotSize_);
    if (bad) *bad = !checked;
    if (length) *length = checked.value_or(0);
    return static_cast<int>(slot);
}

const std::uint8_t* Channel::rxBuffer(int slot) const {
    return slotAt(rxIndex_, static_cast<std::uint32_t>(slot)) + sizeof(SlotHeader);
}

void Channel::advanceRx(int slot) {
    const std::uint32_t count = slotCounts_[rxIndex_];
    // Finishes the slots up to and including this one. Those taken after it are given out again by
    // nextRxSlot(), because rxTaken_ moves back to the same position.
    for (std::uint32_t pos = rxAdvanced_; pos != rxTaken_; ++pos) {
        if (static_cast<int>(pos % count) == slot) {
            rxAdvanced_ = pos + 1;
            rxTaken_ = rxAdvanced_;
            return;
        }
    }
}

// Makes local progress visible to the peer. The release store comes after the slot contents were
// written or read, so a peer that loads the new position sees complete slots, or may reuse
// released ones. The wake is written after the store, so a woken peer finds the new position.
void Channel::sync(Ring r) {
    if (r == Ring::Tx) {
        ring(txIndex_)->produced.store(txAdvanced_, std::memory_order_release);
        // A private copy of what was published, so that txAvailable() does not depend on a field
        // the peer can write.
        txCached_ = txAdvanced_;
    } else {
        ring(rxIndex_)->consumed.store(rxAdvanced_, std::memory_order_release);
    }
    const std::uint64_t one = 1;
    // A saturated counter already wakes the other end.
    (void)!::write(wakePeer_, &one, sizeof one);
}

// ---- The service ---------------------------------------------------------------------------

struct NexusServer::Impl {
    // Not owned: the controller has to outlive the server, whose handlers call it.
    Controller* controller = nullptr;
    std::shared_ptr<platform::queue::Queue> queue;
    std::shared_ptr<tavel::Connection> listener;
    std::mutex m;
    // Holds the accepted connections, since their handlers keep only weak references. The mutex
    // guards the list against the handlers and the destructor using it at once.
    std::vector<std::shared_ptr<tavel::Connection>> peers;

    void handle(const std::shared_ptr<tavel::Connection>& peer, const tavel::Object& message) {
        if (!message.asDictionary()) {
            if (message.asError()) {
                std::lock_guard<std::mutex> g(m);
                // An error message ends the peer's entry in the list. The caller holds its own
                // reference, so the connection stays valid until this method returns.
                std::erase(peers, peer);
            }
            return;
        }
        tavel::Object reply = tavel::createReply(message);
        const auto text = message.getString("uuid");
        const auto uuid = text ? uuidFromString(std::string(*text)) : std::nullopt;
        InstanceFds fds;
        // The pid is the kernel's, taken when the peer connected; never anything it sent.
        const pid_t pid = peer->pid();
        if (!uuid) {
            // Covers a missing uuid as well as text that does not parse.
            reply.set("result", tavel::Object::int64(EINVAL));
        } else if (!controller->descriptorsFor(*uuid, pid, &fds)) {
            platform::log::logError(nexusLog(), "Refusing nexus instance %{public}s to pid %d",
                                    uuidString(*uuid).c_str(), pid);
            // An unknown instance and one bound to another process get the same answer, so the
            // reply does not tell which it was.
            reply.set("result", tavel::Object::int64(EPERM));
        } else {
            reply.set("result", tavel::Object::int64(0));
            reply.set("memfd", tavel::Object::fileDescriptor(fds.memfd));
            reply.set("wake0", tavel::Object::fileDescriptor(fds.wakePort0));
            reply.set("wake1", tavel::Object::fileDescriptor(fds.wakePort1));
        }
        if (message.expectsReply()) peer->send(reply);
    }
};

std::unique_ptr<NexusServer> NexusServer::start(Controller* controller, const std::string& serviceName) {
    std::unique_ptr<NexusServer> server(new NexusServer());
    server->impl_ = std::make_unique<Impl>();
    Impl* impl = server->impl_.get();
    impl->controller = controller;
    impl->queue = platform::queue::Queue::createSerial("com.zelko.nexus");
    std::string error;
    impl->listener = tavel::Connection::createServiceListener(serviceName, impl->queue, &error);
    if (!impl->listener) {
        platform::log::logError(nexusLog(), "Cannot serve %{public}s: %{public}s", serviceName.c_str(),
                                error.c_str());
        return nullptr;
    }
    impl->listener->setEventHandler([impl](const tavel::Object& event) {
        auto peer = event.asConnection();
        if (!peer) return;
        {
            std::lock_guard<std::mutex> g(impl->m);
            impl->peers.push_back(peer);
        }
        // The connection holds this handler, so a strong reference inside it would keep the
        // connection alive through itself.
        std::weak_ptr<tavel::Connection> weak = peer;
        peer->setEventHandler([impl, weak](const tavel::Object& message) {
            if (auto p = weak.lock()) impl->handle(p, message);
        });
        // Resumed only after the handler is set and the peer is listed, so the first message finds
        // both in place.
        peer->resume();
    });
    impl->listener->resume();
    return server;
}

NexusServer::~NexusServer() {
    if (!impl_) return;
    // The listener goes first so that it stops bringing in peers. The list is then swapped out
    // under the lock and cancelled outside it, because handle() takes the same mutex when it
    // removes a peer.
    if (impl_->listener) impl_->listener->cancel();
    std::vector<std::shared_ptr<tavel::Connection>> peers;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        peers.swap(impl_->peers);
    }
    for (auto& p : peers) p->cancel();
    // Handlers still queued refer to impl_: let them run before it goes.
    impl_->queue->sync([] {});
}

// Blocks for up to ten seconds for the server's reply. Returns null on failure, with the cause in
// *error if given; on success *error is not written.
std::unique_ptr<Channel> openClientChannel(const Uuid& uuid, int* error, const std::string& serviceName) {
    int ignored;
    int& err = error ? *error : ignored;
    auto connection = tavel::Connection::createServiceConnection(serviceName);
    connection->setEventHandler([](const tavel::Object&) {});
    connection->resume();
    tavel::Object request = tavel::Object::dictionary();
    request.set("uuid", tavel::Object::string(uuidString(uuid)));
    const tavel::Object reply = connection->sendWithReplySync(request, std::chrono::milliseconds(10000));
    connection->cancel();
    if (!reply.asDictionary()) {
        // No dictionary came back, so there was no usable answer from the service.
        err = ECONNREFUSED;
        return nullptr;
    }
    const auto result = reply.getInt64("result");
    if (!result || *result != 0) {
        // Passes the server's own code on, such as EPERM when this process is not the one bound to
        // port 0. A reply without a result becomes EPROTO.
        err = result ? static_cast<int>(*result) : EPROTO;
        return nullptr;
    }
    const tavel::Object* memfd = reply.get("memfd");
    const tavel::Object* wake0 = reply.get("wake0");
    const tavel::Object* wake1 = reply.get("wake1");
    InstanceFds fds;
    // A missing entry becomes -1, so an incomplete reply is caught by the one check below.
    fds.memfd = memfd ? memfd->fd() : -1;
    fds.wakePort0 = wake0 ? wake0->fd() : -1;
    fds.wakePort1 = wake1 ? wake1->fd() : -1;
    if (fds.memfd < 0 || fds.wakePort0 < 0 || fds.wakePort1 < 0) {
        err = EPROTO;
        return nullptr;
    }
    // open() duplicates what it keeps; the reply's descriptors close with it.
    auto channel = Channel::open(fds, 0);
    if (!channel) err = EPROTO;
    return channel;
}

}  // namespace platform::nexus
