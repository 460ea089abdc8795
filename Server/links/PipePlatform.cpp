/*
 * Carries bytes between Bluetooth links and applications, over a socket pair or over the slot
 * rings of a nexus channel. The pipe table and its records belong to one serial queue; calls from
 * other threads post to it or wait for it. Stack data is copied into a record and written to the
 * application, and waits in pendingWrites when the peer has no room. Application data is read when
 * a read source fires and handed to the stack under the stack lock; reading pauses until a
 * completion or a retry timer starts it again. Handlers carry the pipe id and look the pipe up
 * again, since it may have been destroyed meanwhile.
 */
#include "Server/links/PipePlatform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Server/core/DaemonCore.h"
#include "Server/core/Locks.h"
#include "Server/core/Signpost.h"
#include "Server/links/companion/cl.h"
#include "Server/links/companion/ts.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"

namespace {

platform::log::Log* pipeLog() {
    return logHandle(LogCategory::PipeMgr);
}

// The fixed priority of the pipe queue's threads, so pipe traffic is not held up by other work.
constexpr int kPipeThreadPriority = 47;
// A stack write that failed is tried again after this long unless a completion comes first.
constexpr auto kRetryDelay = std::chrono::milliseconds(20);
// The slot buffer size of every nexus instance.
constexpr uint64_t kSlotBufferSize = 2048;

// Nanoseconds on a clock that time adjustment does not slew, so the intervals measured between
// writes are not distorted. For example, 2 s and 5 ns give 2,000,000,005.
uint64_t monotonicRawNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// ---- Records -----------------------------------------------------------------------------

PipeDataRecord* PipeDataRecord::create(uint16_t pipeId, const uint8_t* data, size_t length) {
    // Header and payload share one block, so a record is released with a single free. An empty
    // payload still gets one byte behind the header.
    void* block = std::malloc(sizeof(PipeDataRecord) + (length ? length : 1));
    if (!block) return nullptr;
    auto* r = new (block) PipeDataRecord();
    r->pipeId = pipeId;
    r->length = static_cast<uint32_t>(length);
    if (length) std::memcpy(r->bytes(), data, length);
    return r;
}

// Matches the malloc in create. No destructor runs, so a member that owns memory of its own would
// leak here.
void PipeDataRecordFree::operator()(PipeDataRecord* r) const {
    std::free(r);
}

// ---- The stack -------------------------------------------------------------------------

OI_STATUS PipeStackPort::l2capWrite(OI_L2CAP_WRITE_CFM complete, uint16_t cid, uint8_t* data,
                                    uint16_t length) {
    // The stack lock is held for the length of the call. A completion that the stack delivers
    // under this lock must therefore not wait for the pipe queue, which is why writeComplete posts
    // its work instead.
    StackLockGuard stack;
    return OI_L2CAP_Write(complete, cid, nullptr, data, length);
}

OI_STATUS PipeStackPort::clSendData(OI_L2CAP_WRITE_CFM complete, OI_HCI_CONNECTION* connection,
                                    uint16_t pipeId, uint8_t* data, uint16_t length, bool ownsData) {
    StackLockGuard stack;
    return CL_SendData(complete, connection, pipeId, data, length, ownsData);
}

// A buffer obtained here goes back through freeWriteBuffer; socketToStack does that on each path
// after the read, whether or not the stack took the data.
OI_STATUS PipeStackPort::allocWriteBuffer(OI_HCI_CONNECTION* connection, uint8_t** buffer, uint32_t* size) {
    StackLockGuard stack;
    return TS_AllocWriteBuffer(connection, buffer, size);
}

void PipeStackPort::freeWriteBuffer(uint8_t* buffer) {
    StackLockGuard stack;
    TS_FreeWriteBuffer(buffer);
}

OI_STATUS PipeStackPort::maxWriteSize(OI_HCI_CONNECTION* connection, uint32_t* size) {
    StackLockGuard stack;
    return TS_GetMaxWriteSize(connection, size);
}

void PipeStackPort::logPipeStats(uint16_t pipeId, uint16_t length, bool received) {
    // The stack lock is recursive: a caller that holds it already takes it again.
    StackLockGuard stack;
    CL_LogPipeStats(pipeId, length, received);
}

// Returns false and leaves the address untouched when there is no connection. For kind 4 the copy
// starts at the second byte of leAddress, skipping the byte in front of the address proper; other
// kinds use the ACL address.
bool PipeStackPort::deviceAddress(OI_HCI_CONNECTION* connection, BD_ADDR* address) {
    if (!connection) return false;
    StackLockGuard stack;
    if (connection->kind == 4)
        std::memcpy(address->addr, connection->le.leAddress + 1, OI_BD_ADDR_BYTE_SIZE);
    else
        *address = connection->acl.bdAddr;
    return true;
}

// ---- Coalescing --------------------------------------------------------------------------

bool PipeCoalescing::shouldFlush(uint64_t now, uint32_t length, int priority, uint32_t heldCount,
                                 uint32_t heldLimit) {
    // Taken before the averages are updated below, because they are seeded on this same call and
    // would no longer be zero. A pipe without history, or one not flushed yet, flushes at once.
    const bool first = averageLength == 0 || averageInterval == 0 || lastFlushTime == 0;
    // An isochronous pipe flushes without touching the averages, so they hold no history for it.
    if (priority == 3) return true;
    // A moving average kept in integers: the old value weighs 2^n - 1 parts and the new one a
    // single part. With n = 3, an average of 800 and a write of 1600 bytes give (800 * 7 + 1600)
    // >> 3 = 900. The 64-bit product keeps the multiplication from overflowing.
    if (averageLength == 0)
        averageLength = length;
    else
        averageLength = static_cast<uint32_t>(
            (uint64_t(averageLength) * ((1u << kLengthWeightExp) - 1) + length) >> kLengthWeightExp);
    const uint64_t interval = now - lastWriteTime;
    lastWriteTime = now;
    // The first interval would be measured from a write time that was not set yet, so the average
    // starts from a constant and the measured value is ignored this once.
    if (averageInterval == 0)
        averageInterval = kInitialInterval;
    else
        averageInterval =
            (averageInterval * ((1u << kIntervalWeightExp) - 1) + interval) >> kIntervalWeightExp;
    // Holding pays only for large writes that come close together. Sparse traffic, small writes, a
    // full quota of held slots or a last flush too long ago each force the flush. The caller
    // records the flush by setting lastFlushTime and clearing heldCount.
    return first || averageInterval > kInitialInterval || averageLength <= kLengthThreshold ||
           heldCount >= heldLimit || now - lastFlushTime > kMaxHold;
}

// Twice the average gap gives the next write a fair chance to come first, kept between 1 ms and 20
// ms. An average of 3 ms gives 6 ms, 0.2 ms gives 1 ms and 15 ms gives 20 ms.
uint64_t PipeCoalescing::flushDeadline() const {
    const uint64_t twice = averageInterval * 2;
    return std::clamp<uint64_t>(twice, 1'000'000, 20'000'000);
}

// ---- The platform ------------------------------------------------------------------------

PipePlatform* PipePlatform::instance() {
    // Allocated once and not deleted, so queue work and source handlers that capture the pointer
    // stay valid until the process ends.
    static PipePlatform* p = new PipePlatform();
    return p;
}

PipePlatform::PipePlatform() : stackPort_(std::make_unique<PipeStackPort>()), clock_(monotonicRawNow) {
    root_ = platform::queue::Queue::createRoot("com.zelko.Harbolt.Pipe.root", kPipeThreadPriority);
    queue_ = platform::queue::Queue::createSerial("com.zelko.Harbolt.Pipe", root_);

    // Slot counts can be overridden on internal builds only, and a value of 0 is ignored. This has
    // to come before the provider is registered, since the attributes passed there take the
    // counts.
    DebugSettings* settings = DebugSettings::instance();
    if (settings && settings->isInternalBuild()) {
        uint32_t v = 0;
        if (settings->getUInt("Pipe", "TxSlotSize", v) && v) {
            txSlots_ = v;
            platform::log::logDefault(pipeLog(), "Setting custom Corvath TxSlotSize to %llu",
                                      static_cast<unsigned long long>(txSlots_));
        }
        v = 0;
        if (settings->getUInt("Pipe", "RxSlotSize", v) && v) {
            rxSlots_ = v;
            platform::log::logDefault(pipeLog(), "Setting custom Corvath RxSlotSize to %llu",
                                      static_cast<unsigned long long>(rxSlots_));
        }
    }

    nexus_ = platform::nexus::Controller::create();
    if (!nexus_) {
        platform::log::logError(pipeLog(), "Failed to create a nexus provider");
    } else {
        platform::log::logDefault(
            pipeLog(),
            "Creating nexus with NEXUS_ATTR_SLOT_BUF_SIZE: %llu, NEXUS_ATTR_RX_RINGS: %llu, "
            "NEXUS_ATTR_TX_RINGS: %llu, NEXUS_ATTR_TX_SLOTS: %llu, NEXUS_ATTR_RX_SLOTS: %llu",
            static_cast<unsigned long long>(kSlotBufferSize), 1ull, 1ull,
            static_cast<unsigned long long>(txSlots_), static_cast<unsigned long long>(rxSlots_));
        platform::nexus::NexusAttributes attributes;
        attributes.slotBufferSize = kSlotBufferSize;
        attributes.txSlots = txSlots_;
        attributes.rxSlots = rxSlots_;
        if (nexus_->registerProvider("com.zelko.bluetooth.Pipe", 0, attributes, &provider_) != 0) {
            platform::log::logError(pipeLog(), "Failed to create a nexus provider");
            // Without a provider the controller is dropped, so createNexusPipe answers
            // kStatusNoNexus. Socket pipes do not need it and go on working.
            nexus_.reset();
        }
    }

    // The two flags name directions as seen from the application: logTx_ covers slots read in
    // channelToStack, and logRx_ covers records written in writeToChannel. Unlike the slot counts,
    // they do not depend on an internal build.
    bool flag = false;
    if (settings && settings->getBool("Pipe", "LogTx", flag) && flag) {
        platform::log::logDebug(pipeLog(), "Logging Pipe per-packet Tx logging");
        logTx_ = true;
    }
    flag = false;
    if (settings && settings->getBool("Pipe", "LogRx", flag) && flag) {
        platform::log::logDebug(pipeLog(), "Logging Pipe per-packet Rx logging");
        logRx_ = true;
    }
}

uint64_t PipePlatform::now() const {
    return clock_();
}

// To be called on the pipe queue. Pipes are also removed there, so the pointer holds for the rest
// of the current work item but must not be kept for a later one.
PlatformPipe* PipePlatform::find(uint16_t pipeId) {
    auto it = pipes_.find(pipeId);
    return it == pipes_.end() ? nullptr : it->second.get();
}

void PipePlatform::syncOnQueue(const std::function<void()>& work) {
    queue_->sync(work);
}

// A null port puts the real stack back. The swap happens on the queue, so it cannot fall in the
// middle of a queued write.
void PipePlatform::setStackPortForTesting(std::unique_ptr<PipeStackPort> port) {
    queue_->sync([&] { stackPort_ = port ? std::move(port) : std::make_unique<PipeStackPort>(); });
}

void PipePlatform::setClockForTesting(std::function<uint64_t()> clock) {
    queue_->sync([&] { clock_ = clock ? std::move(clock) : std::function<uint64_t()>(monotonicRawNow); });
}

// ---- Creation ----------------------------------------------------------------------------

bool PipePlatform::makeSources(PlatformPipe& pipe) {
    using platform::queue::FdSource;
    const uint16_t id = pipe.pipeId;
    std::error_code error;
    auto read = FdSource::create(pipe.descriptor, FdSource::Kind::Read, queue_, &error);
    if (!read) {
        platform::log::logError(pipeLog(),
                                "Failed to create read dispatch source for pipe 0x%04x with result %d", id,
                                error.value());
        return false;
    }
    // The handler captures the id and not the record: an event that arrives after destroyPipe
    // finds no pipe and does nothing.
    read->setEventHandler([this, id] { readSourceFired(id); });
    pipe.readSource = read;
    // A channel's descriptor is an eventfd, always writable: the peer's releases of transmit
    // slots wake the read source instead, which drains the pending writes too.
    if (!pipe.isNexus()) {
        auto write = FdSource::create(pipe.descriptor, FdSource::Kind::Write, queue_, &error);
        if (!write) {
            platform::log::logError(pipeLog(),
                                    "Failed to create write dispatch source for pipe 0x%04x with result %d",
                                    id, error.value());
            // Without its write source a socket pipe could not drain waiting data, so creation
            // fails as a whole. The read source goes too, and closing the descriptors is left to
            // the caller.
            pipe.readSource.reset();
            return false;
        }
        write->setEventHandler([this, id] { drainPendingWrites(id); });
        pipe.writeSource = write;
    }
    return true;
}

int PipePlatform::createSocketPipeOnQueue(OI_HCI_CONNECTION* connection, uint16_t pipeId, int* descriptor,
                                          int priority, PipeKind kind, uint16_t outMtu) {
    // Pipe ids and L2CAP channel ids share one table, so a channel whose cid equals an existing
    // pipe id is refused as well.
    if (pipes_.count(pipeId)) return kStatusExists;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        platform::log::logError(pipeLog(), "Failed to create socket pair for pipe 0x%04x with result %d",
                                pipeId, errno);
        return kStatusNoResources;
    }
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    // Only the daemon's end was made non-blocking above; the flag belongs to one end of the pair,
    // so the application's end keeps blocking behaviour.
    auto pipe = std::make_unique<PlatformPipe>();
    pipe->pipeId = pipeId;
    pipe->connection = connection;
    pipe->descriptor = sv[0];
    pipe->clientDescriptor = sv[1];
    pipe->priority = priority;
    pipe->kind = kind;
    pipe->outMtu = outMtu;
    // No cancel handler is installed yet at this point, so both ends are closed by hand on
    // failure.
    if (!makeSources(*pipe)) {
        ::close(sv[0]);
        ::close(sv[1]);
        return kStatusNoResources;
    }
    // The daemon's end closes once both sources are done with it.
    const int fd = sv[0];
    // Each of the two cancel handlers takes one off the shared count: 2 becomes 1 and the
    // descriptor stays open, then 1 becomes 0 and it is closed. Closing it after the first would
    // leave the other source watching a number the system may hand out again.
    auto remaining = std::make_shared<int>(2);
    auto leave = [remaining, fd] {
        if (--*remaining == 0) ::close(fd);
    };
    pipe->readSource->setCancelHandler(leave);
    pipe->writeSource->setCancelHandler(leave);
    // The write source stays suspended until a write finds the socket full. A socket with room
    // reports itself writable all the time, so the source would otherwise fire without pause.
    pipe->readSource->resume();
    sockets_[fd] = pipeId;
    pipes_[pipeId] = std::move(pipe);
    *descriptor = sv[1];
    return 0;
}

int PipePlatform::createSocketPipe(OI_HCI_CONNECTION* connection, uint16_t pipeId, pid_t, int* descriptor,
                                   int priority) {
    int status = kStatusNoResources;
    queue_->sync([&] {
        status = createSocketPipeOnQueue(connection, pipeId, descriptor, priority, PipeKind::ScalablePipe, 0);
    });
    return status;
}

// The cid serves as the pipe id. That is also what writeToStack passes to L2CAP and what comes
// back in the write completion, so one lookup works for both kinds of pipe.
int PipePlatform::createChannelSocketPipe(OI_HCI_CONNECTION* connection, uint16_t cid, pid_t pid,
                                          uint16_t outMtu, int* descriptor) {
    platform::log::logDefault(pipeLog(), "cid:%d pid:%d outMTU:%d sock:%d", cid, pid, outMtu, *descriptor);
    int status = kStatusNoResources;
    queue_->sync([&] {
        status = createSocketPipeOnQueue(connection, cid, descriptor, 0, PipeKind::L2capChannel, outMtu);
    });
    return status;
}

int PipePlatform::createNexusPipe(OI_HCI_CONNECTION* connection, uint16_t pipeId, pid_t pid,
                                  platform::nexus::Uuid* uuid, int priority) {
    platform::log::logDefault(pipeLog(), "Registering corvath pipe for pipeID:0x%4x pid:%d", pipeId, pid);
    if (!nexus_) return kStatusNoNexus;
    int status = kStatusNoResources;
    queue_->sync([&] {
        if (pipes_.count(pipeId)) {
            status = kStatusExists;
            return;
        }
        // The server is started with the first nexus pipe and shared by later ones. If it does not
        // start, this call fails with kStatusNoResources and the next one tries again.
        if (!nexusServer_) nexusServer_ = platform::nexus::NexusServer::start(nexus_.get());
        platform::nexus::Uuid instance{};
        if (!nexusServer_ || nexus_->allocProviderInstance(provider_, &instance) != 0) return;
        platform::nexus::Controller* controller = nexus_.get();
        // Captures copies, because the function outlives this call: it frees the instance on the
        // failure paths here and later becomes the read source's cancel handler.
        auto freeInstance = [controller, instance] { controller->freeProviderInstance(instance); };
        platform::nexus::InstanceFds fds;
        // Port 1 is the daemon's side and port 0 the application's, bound to its pid. A failure at
        // whichever step frees the instance, which undoes the earlier steps with it.
        if (nexus_->bindProviderInstance(instance, 1, ::getpid()) != 0 ||
            nexus_->bindProviderInstance(instance, 0, pid) != 0 ||
            !nexus_->descriptorsForPort1(instance, &fds)) {
            freeInstance();
            return;
        }
        auto channel = platform::nexus::Channel::open(fds, 1);
        // These descriptors are closed whether or not the channel opened; from here on the pipe
        // uses the one the channel reports.
        for (int fd : {fds.memfd, fds.wakePort0, fds.wakePort1}) ::close(fd);
        if (!channel) {
            freeInstance();
            return;
        }
        auto pipe = std::make_unique<PlatformPipe>();
        pipe->pipeId = pipeId;
        pipe->connection = connection;
        pipe->priority = priority;
        pipe->kind = PipeKind::ScalablePipe;
        pipe->channelUuid = instance;
        pipe->txSlots = channel->slotCount(platform::nexus::Channel::Ring::Tx);
        pipe->rxSlots = channel->slotCount(platform::nexus::Channel::Ring::Rx);
        // Half a ring is the most that may be held back in either direction, so the other half
        // stays usable meanwhile. With 64 slots, a flush is due once 32 are held.
        pipe->heldLimit = pipe->txSlots / 2;
        pipe->rxSyncLimit = pipe->rxSlots / 2;
        // Read before the channel is moved into the record two lines further down. Both descriptor
        // fields hold the same value, since a channel has one wake descriptor and not two socket
        // ends.
        pipe->descriptor = channel->descriptor();
        pipe->clientDescriptor = channel->descriptor();
        pipe->channel = std::move(channel);
        pipe->stackBound.resize(priority == 3 ? kIsoStackBufferSize : kStackBufferSize);
        if (!makeSources(*pipe)) {
            freeInstance();
            return;
        }
        // From here the instance is freed by cancelling the read source, so no later path in this
        // function may free it directly.
        pipe->readSource->setCancelHandler(freeInstance);
        pipe->timer = platform::queue::TimerSource::create(queue_);
        pipe->timer->setEventHandler([this, pipeId] { flushTimerFired(pipeId); });
        pipe->readSource->resume();
        sockets_[pipe->descriptor] = pipeId;
        // Saved because the record moves into the table on the next line, after which the local
        // pointer is null.
        OI_HCI_CONNECTION* link = pipe->connection;
        pipes_[pipeId] = std::move(pipe);
        *uuid = instance;
        platform::log::logDefault(
            pipeLog(), "Successfully created nexus instance %{public}s for pipeID:%d with priority %d",
            platform::nexus::uuidString(instance).c_str(), pipeId, priority);
        // Isochronous pipes also raise the daemon's pipe priority and tag the link in the
        // controller. The tag is a best effort: without a chipset or an address it is skipped, its
        // result is merely logged, and the pipe counts as created either way.
        if (priority == 3) {
            isochronousPipePresent_ = true;
            DaemonCore::instance()->setPipeHighPriority(true);
            BD_ADDR address{};
            Chipset* chipset = Chipset::instance();
            if (chipset && stackPort_->deviceAddress(link, &address))
                platform::log::logDefault(
                    pipeLog(), "Tag iso link as high priority with result %d",
                    chipset->writeHighPriorityConnection(address, 0, 4, true, false, true));
        }
        status = 0;
    });
    return status;
}

// ---- Destruction -------------------------------------------------------------------------

void PipePlatform::destroyPipe(uint16_t pipeId) {
    auto work = [this, pipeId] {
        auto it = pipes_.find(pipeId);
        if (it == pipes_.end()) return;
        // The pipe leaves both tables before it is torn down, so work queued behind this finds no
        // pipe and drops its data. An unknown id is ignored, which makes a second destroy
        // harmless.
        std::unique_ptr<PlatformPipe> pipe = std::move(it->second);
        pipes_.erase(it);
        sockets_.erase(pipe->descriptor);
        if (pipe->priority == 3) {
            isochronousPipePresent_ = false;
            DaemonCore::instance()->setPipeHighPriority(false);
            BD_ADDR address{};
            // Untagging needs the connection from the record, so it comes before the record is
            // given away to freePipe.
            Chipset* chipset = Chipset::instance();
            if (chipset && stackPort_->deviceAddress(pipe->connection, &address))
                platform::log::logDefault(
                    pipeLog(), "Untag iso link as high priority with result %d",
                    chipset->writeHighPriorityConnection(address, 0, 4, false, false, true));
        }
        freePipe(std::move(pipe));
    };
    // A caller holding the stack lock cannot wait for the pipe queue, whose work may be waiting
    // for that lock: the pipe goes right after, and its data goes nowhere meanwhile.
    if (OI_StackLock_HeldByCaller() && !queue_->isCurrent())
        queue_->async(work);
    else
        queue_->sync(work);
}

// Takes ownership: the record, with its channel, buffers and waiting data, is deleted on return.
// The caller must already have taken it out of the table.
void PipePlatform::freePipe(std::unique_ptr<PlatformPipe> pipe) {
    // Our sources run their cancel handlers suspended or not, so a pipe whose reading is
    // suspended still closes its descriptor or frees its instance.
    if (pipe->readSource) pipe->readSource->cancel();
    if (pipe->writeSource) pipe->writeSource->cancel();
    if (pipe->timer) {
        // The handler is replaced first, so a timer event that is already on its way does nothing.
        pipe->timer->setEventHandler([] {});
        pipe->timer->cancel();
    }
    if (pipe->retryTimer) pipe->retryTimer->cancel();
    // The application's end of a socket pair is the creator's (a message takes it over), so it
    // is not closed here: the application sees the end of the stream once the daemon's end closes.
    // The channel (and, through the read source's cancellation, its instance) goes with the record.
}

// Waits for the pipe queue, so it must not be called with the stack lock held: queue work may be
// waiting for that lock.
bool PipePlatform::hasPipe(uint16_t pipeId) {
    bool found = false;
    queue_->sync([&] { found = pipes_.count(pipeId) != 0; });
    return found;
}

bool PipePlatform::hasIsochronousPipe(OI_HCI_CONNECTION* connection) {
    bool found = false;
    queue_->sync([&] {
        for (const auto& [id, pipe] : pipes_)
            if (pipe->connection == connection && pipe->priority == 3) found = true;
    });
    return found;
}

// Frees the pipes without the priority and controller changes that destroyPipe makes for an
// isochronous one; only the local flag is reset.
void PipePlatform::destroyAllForTesting() {
    queue_->sync([this] {
        while (!pipes_.empty()) {
            auto it = pipes_.begin();
            std::unique_ptr<PlatformPipe> pipe = std::move(it->second);
            pipes_.erase(it);
            freePipe(std::move(pipe));
        }
        sockets_.clear();
        isochronousPipePresent_ = false;
        // The next test serves its instances in its own root.
        nexusServer_.reset();
    });
}

// ---- Stack to application ------------------------------------------------------------------

void PipePlatform::receiveFromStack(uint16_t cid, const uint8_t* data, size_t length) {
    if (!data || length == 0) return;
    // The bytes are copied on the caller's thread, as the stack's buffer need not outlive this
    // call. The rest is posted without waiting, so the stack may call this while it holds its
    // lock. If memory runs out, the data is dropped.
    PipeDataRecordPtr record(PipeDataRecord::create(cid, data, length));
    if (!record) return;
    platform::log::logDebug(pipeLog(), "Received %zu bytes on pipe id:%04X", length, cid);
    Signpost::instance()->tracePipeEvent(static_cast<uint64_t>(SignpostEvent::PipeDataFromStack));
    // The record pointer can only be moved; the shared holder keeps the lambda copyable. The
    // handler then moves the record out and becomes its owner.
    queue_->async([this, r = std::make_shared<PipeDataRecordPtr>(std::move(record))] {
        handleStackData(std::move(*r));
    });
}

void PipePlatform::deliverFromStack(uint16_t pipeId, const uint8_t* data, size_t length, bool) {
    if (!data || length == 0) return;
    DebugSettings* settings = DebugSettings::instance();
    if (settings && settings->isInternalBuild())
        stackPort_->logPipeStats(pipeId, static_cast<uint16_t>(std::min<size_t>(length, 0xffff)), true);
    PipeDataRecordPtr record(PipeDataRecord::create(pipeId, data, length));
    if (!record) return;
    queue_->async([this, r = std::make_shared<PipeDataRecordPtr>(std::move(record))] {
        handleStackData(std::move(*r));
    });
}

void PipePlatform::handleStackData(PipeDataRecordPtr record) {
    PlatformPipe* pipe = find(record->pipeId);
    if (!pipe) {
        platform::log::logError(pipeLog(), "Dropping stack data for non-existant pipe 0x%04x",
                                record->pipeId);
        return;
    }
    if (pipe->clientGone) return;
    // Records that already wait must go first. Writing this one directly would put it ahead of
    // them, or into the middle of one that has been sent in part.
    if (!pipe->pendingWrites.empty()) {
        pipe->pendingWrites.push_back(std::move(record));
        return;
    }
    if (writeToPipe(*pipe, *record)) return;
    // The write failed for good and not for lack of room, so the record is dropped instead of
    // queued.
    if (pipe->clientGone) return;
    platform::log::logDebug(pipeLog(), "Socket is now full on pipe 0x%04x - starting write source",
                            pipe->pipeId);
    pipe->pendingWrites.push_back(std::move(record));
    // A channel has no write source; its waiting records go out when the read source fires. The
    // flag keeps resume and suspend in pairs, which the source relies on.
    if (pipe->writeSource && !pipe->writeSourceRunning) {
        pipe->writeSourceRunning = true;
        pipe->writeSource->resume();
    }
}

// Sends waiting records in order until one does not fit. The front record stays in place then,
// because writeOffset tells how much of it has already gone.
void PipePlatform::drainPendingWrites(uint16_t pipeId) {
    PlatformPipe* pipe = find(pipeId);
    if (!pipe) return;
    while (!pipe->pendingWrites.empty()) {
        if (!writeToPipe(*pipe, *pipe->pendingWrites.front())) break;
        pipe->pendingWrites.pop_front();
    }
    // Reached with an empty queue or a lost application; in the second case the waiting records
    // are thrown away. Stopping the source matters, as an idle socket is writable and would keep
    // it firing.
    if (pipe->pendingWrites.empty() || pipe->clientGone) {
        pipe->pendingWrites.clear();
        platform::log::logDebug(pipeLog(), "Socket queue is now empty on pipe 0x%04x - stopping write source",
                                pipeId);
        if (pipe->writeSource && pipe->writeSourceRunning) {
            pipe->writeSourceRunning = false;
            pipe->writeSource->suspend();
        }
    }
}

// Returns true only when the whole record is out. On false the same record must be passed again,
// unless clientGone is set, since writeOffset counts the bytes of it already sent.
bool PipePlatform::writeToPipe(PlatformPipe& pipe, PipeDataRecord& record) {
    if (pipe.isNexus()) return writeToChannel(pipe, record);
    Signpost::instance()->tracePipeEvent(static_cast<uint64_t>(SignpostEvent::PipeDataToSocket));
    platform::log::logDebug(pipeLog(), "Writing %zu bytes to pipe %#06x", static_cast<size_t>(record.length),
                            pipe.pipeId);
    // MSG_NOSIGNAL turns a closed peer into an error return; without it the process would get
    // SIGPIPE.
    const ssize_t n = ::send(pipe.descriptor, record.bytes() + pipe.writeOffset,
                             record.length - pipe.writeOffset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        platform::log::logError(pipeLog(), "Failed to send data to socket on pipe 0x%04x with result %d",
                                pipe.pipeId, errno);
        // The application's end is gone: retrying would spin on the same error for ever.
        pipe.clientGone = true;
        pipe.writeOffset = 0;
        return false;
    }
    // The socket may take part of a record. If 600 of 1000 bytes go out, the offset becomes 600
    // and the result is false; the next call sends the last 400, resets the offset and returns
    // true.
    pipe.writeOffset += static_cast<size_t>(n);
    if (pipe.writeOffset < record.length) return false;
    pipe.writeOffset = 0;
    return true;
}

bool PipePlatform::writeToChannel(PlatformPipe& pipe, PipeDataRecord& record) {
    platform::nexus::Channel& channel = *pipe.channel;
    if (logRx_)
        platform::log::logDefault(pipeLog(), "Pipe Rx[0x%x] %d, avail %d, used %d", pipe.pipeId,
                                  static_cast<int>(record.length),
                                  static_cast<int>(pipe.stackBound.size() - pipe.stackBoundUsed),
                                  static_cast<int>(pipe.stackBoundUsed));
    int last = -1;
    bool complete = false;
    // A record is split over as many slots as it needs: 5000 bytes in slots of 2048 take 2048,
    // 2048 and 904. The second condition lets an empty record use one slot of length 0. When the
    // ring is full the loop stops and writeOffset marks where to go on.
    while (pipe.writeOffset < record.length || record.length == 0) {
        const int slot = channel.nextTxSlot();
        if (slot < 0) break;
        const uint32_t room = channel.slotSize(platform::nexus::Channel::Ring::Tx);
        const uint32_t chunk =
            static_cast<uint32_t>(std::min<size_t>(room, record.length - pipe.writeOffset));
        std::memcpy(channel.txBuffer(slot), record.bytes() + pipe.writeOffset, chunk);
        channel.setTxLength(slot, chunk);
        pipe.writeOffset += chunk;
        ++pipe.heldCount;
        last = slot;
        if (record.length == 0) break;
    }
    if (pipe.writeOffset >= record.length && last >= 0) complete = true;
    if (last >= 0) channel.advanceTx(last);
    if (!complete) platform::log::logError(pipeLog(), "Failed to grab a slot for data");
    const uint64_t t = now();
    // A full ring has to be synced at once: the application cannot release slots it has not been
    // told about, and the rest of the record waits for exactly that. shouldFlush is not asked in
    // this case, so the averages count a record once, when its last part is written.
    if (!complete ||
        pipe.coalescing.shouldFlush(t, record.length, pipe.priority, pipe.heldCount, pipe.heldLimit)) {
        pipe.heldCount = 0;
        pipe.coalescing.lastFlushTime = t;
        armFlushTimer(pipe, false);
        channel.sync(platform::nexus::Channel::Ring::Tx);
    } else {
        // The slots are filled but not announced yet. The timer makes sure they go out even if no
        // further write follows.
        armFlushTimer(pipe, true);
    }
    if (complete) pipe.writeOffset = 0;
    return complete;
}

// timerArmed mirrors whether the timer is resumed, so suspend and resume stay in pairs. Arming an
// armed timer just moves its deadline, so steady writes keep pushing it back; the held-slot and
// maximum-hold checks in shouldFlush bound the delay.
void PipePlatform::armFlushTimer(PlatformPipe& pipe, bool arm) {
    PipeCoalescing& c = pipe.coalescing;
    if (!pipe.timer) return;
    if (!arm) {
        if (!c.timerArmed) return;
        platform::log::logDebug(pipeLog(), "DISARMED: lenAvg %u, ivalAvg %llu ms", c.averageLength,
                                static_cast<unsigned long long>(c.averageInterval / 1'000'000));
        c.timerArmed = false;
        pipe.timer->suspend();
        return;
    }
    const uint64_t deadline = c.flushDeadline();
    platform::log::logDebug(pipeLog(), "%{public}s: lenAvg %u, ivalAvg %llu ms, deadline %llu ms",
                            c.timerArmed ? "RE-ARMED" : "ARMED", c.averageLength,
                            static_cast<unsigned long long>(c.averageInterval / 1'000'000),
                            static_cast<unsigned long long>(deadline / 1'000'000));
    pipe.timer->setTimer(std::chrono::nanoseconds(deadline), platform::queue::kForever,
                         std::chrono::milliseconds(10));
    if (!c.timerArmed) {
        c.timerArmed = true;
        pipe.timer->resume();
    }
}

void PipePlatform::flushTimerFired(uint16_t pipeId) {
    PlatformPipe* pipe = find(pipeId);
    if (!pipe) return;
    // Disarmed first, so that the flag is right for the next held write. A flush may have come
    // just before this event; heldCount is then 0 and no sync is needed.
    armFlushTimer(*pipe, false);
    if (pipe->isNexus() && pipe->heldCount) {
        platform::log::logDebug(pipeLog(), "TIMER: flushing %u held up packets", pipe->heldCount);
        pipe->heldCount = 0;
        pipe->coalescing.lastFlushTime = now();
        pipe->channel->sync(platform::nexus::Channel::Ring::Tx);
    }
}

// ---- Application to stack ------------------------------------------------------------------

void PipePlatform::writeComplete(OI_UINT16 id, void*, OI_UINT16, OI_STATUS status) {
    if (status != OI_OK && status != OI_STATUS_SEND_COMPLETE)
        platform::log::logError(pipeLog(), "Write on pipe 0x%04x completed with status %d", id, status);
    // The callback has no context argument of ours, so it goes through the singleton. A failed
    // write is logged and then handled like a finished one: the stack is done with the bytes, and
    // the pipe must go on either way.
    PipePlatform* self = instance();
    self->queue_->async([self, id] { self->stackReadyForData(id); });
}

void PipePlatform::readSourceFired(uint16_t pipeId) {
    PlatformPipe* pipe = find(pipeId);
    if (!pipe) return;
    if (pipe->isNexus()) {
        platform::log::logDebug(pipeLog(), "Fired from dispatch read source");
        // Cleared before the rings are looked at, so a wake that comes during the work below is
        // kept and fires the source again.
        pipe->channel->clearWake();
        // Slots the application released make room for what waits to go to it.
        if (!pipe->pendingWrites.empty()) drainPendingWrites(pipeId);
        pipe = find(pipeId);
        // A channel's source keeps running while its reading is suspended, so the flag alone holds
        // back further writes to the stack here.
        if (!pipe || pipe->readSuspended) return;
    }
    if (!pipeToStack(*pipe)) {
        platform::log::logDebug(pipeLog(), "Stack is now full on pipe 0x%04x - stopping read source", pipeId);
        setReadSuspended(*pipe, true);
    }
}

void PipePlatform::stackReadyForData(uint16_t pipeId) {
    PlatformPipe* pipe = find(pipeId);
    if (!pipe) {
        platform::log::logError(pipeLog(), "Got stack ready for data event for non-existant pipe 0x%04x",
                                pipeId);
        return;
    }
    // The completion means that L2CAP no longer uses these bytes. They must be cleared before
    // forwarding, because socketToStack sends nothing while inFlight is filled.
    pipe->inFlight.clear();
    platform::log::logDebug(pipeLog(), "Stack is ready for more data");
    forwardAgain(*pipe);
}

void PipePlatform::forwardAgain(PlatformPipe& pipe0) {
    PlatformPipe* pipe = &pipe0;
    // Reading resumes only once everything at hand has been passed on. If the stack fills up
    // again, the source stays suspended until the next completion or retry.
    if (pipeToStack(*pipe) && pipe->readSuspended) {
        platform::log::logDebug(pipeLog(), "Starting the read source for the pipe");
        setReadSuspended(*pipe, false);
    }
}

void PipePlatform::setReadSuspended(PlatformPipe& pipe, bool suspended) {
    // Repeated requests stop here, which keeps the source's suspend and resume calls in pairs and
    // the recorded start time intact.
    if (suspended == pipe.readSuspended) return;
    pipe.readSuspended = suspended;
    if (suspended) {
        platform::log::logDebug(pipeLog(), "Read Source Suspend");
        // A channel's read source also wakes its pending writes, so it keeps running.
        if (!pipe.isNexus()) pipe.readSource->suspend();
        OI_TIME t{};
        OI_Time_Now(&t);
        pipe.suspendedSeconds = t.seconds;
        pipe.suspendedMs = t.mseconds;
        return;
    }
    if (!pipe.isNexus()) pipe.readSource->resume();
    OI_TIME t{};
    OI_Time_Now(&t);
    // Signed arithmetic lets the millisecond part go negative: from 10 s 900 ms to 12 s 100 ms is
    // 2 * 1000 - 800 = 1200, logged as 1.200 seconds. Pauses of 5 seconds or more are logged at
    // the default level.
    const int64_t ms =
        (int64_t(t.seconds) - pipe.suspendedSeconds) * 1000 + (int64_t(t.mseconds) - pipe.suspendedMs);
    const char* format = "Read Source Resume.  Suspended for %lld.%03lld seconds";
    if (ms >= 5000)
        platform::log::logDefault(pipeLog(), format, static_cast<long long>(ms / 1000),
                                  static_cast<long long>(ms % 1000));
    else
        platform::log::logDebug(pipeLog(), format, static_cast<long long>(ms / 1000),
                                static_cast<long long>(ms % 1000));
}

// True means the input is used up and reading may continue. False means reading has to stop: the
// stack is busy or refused the data, or the socket ended or failed.
bool PipePlatform::pipeToStack(PlatformPipe& pipe) {
    return pipe.isNexus() ? channelToStack(pipe) : socketToStack(pipe);
}

void PipePlatform::scheduleRetry(PlatformPipe& pipe) {
    // The timer is made on the first refusal and reused afterwards. Its handler suspends it again,
    // to match the resume below.
    if (!pipe.retryTimer) {
        const uint16_t id = pipe.pipeId;
        pipe.retryTimer = platform::queue::TimerSource::create(queue_);
        pipe.retryTimer->setEventHandler([this, id] {
            PlatformPipe* p = find(id);
            if (!p) return;
            p->retryTimer->suspend();
            p->retryArmed = false;
            // An SDU sent meanwhile is L2CAP's until its own completion.
            if (p->inFlight.empty()) forwardAgain(*p);
        });
    }
    // One retry at a time: a further refusal while it is pending neither moves the deadline nor
    // resumes the timer twice.
    if (pipe.retryArmed) return;
    pipe.retryArmed = true;
    pipe.retryTimer->setTimer(kRetryDelay);
    pipe.retryTimer->resume();
}

OI_STATUS PipePlatform::writeToStack(PlatformPipe& pipe, uint8_t* data, uint16_t length, bool ownsData) {
    if (pipe.kind == PipeKind::L2capChannel)
        return stackPort_->l2capWrite(writeComplete, pipe.pipeId, data, length);
    return stackPort_->clSendData(writeComplete, pipe.connection, pipe.pipeId, data, length, ownsData);
}

// Socket pairs. Bytes the stack refused stay in `unsent` and go before anything read later,
// so a busy or failing stack loses nothing and the order holds.
bool PipePlatform::socketToStack(PlatformPipe& pipe) {
    for (;;) {
        if (!pipe.inFlight.empty()) return false;  // L2CAP still holds the last SDU
        if (!pipe.unsent.empty()) {
            // Moved before the write, since L2CAP needs the bytes to stay in place until it
            // completes. The clear afterwards leaves the moved-from vector in a known empty state.
            pipe.inFlight = std::move(pipe.unsent);
            pipe.unsent.clear();
            const OI_STATUS s =
                writeToStack(pipe, pipe.inFlight.data(), static_cast<uint16_t>(pipe.inFlight.size()), false);
            // Send complete means no completion is to be waited for, so the loop goes straight on.
            // OI_OK means one will follow, and reading pauses until it arrives.
            if (s == OI_STATUS_SEND_COMPLETE) {
                pipe.inFlight.clear();
                continue;
            }
            if (s == OI_OK) {
                if (pipe.kind != PipeKind::L2capChannel) pipe.inFlight.clear();
                return false;
            }
            platform::log::logFault(
                pipeLog(),
                "Failed to transmit data from socket on pipe 0x%04x with result %{bluetooth:OI_STATUS}u",
                pipe.pipeId, s);
            // Refused bytes go back to unsent, so the retry or the next completion sends them
            // before anything new is read.
            pipe.unsent = std::move(pipe.inFlight);
            pipe.inFlight.clear();
            scheduleRetry(pipe);
            return false;
        }

        size_t size = kReadSize;
        uint8_t local[kLocalBufferSize];
        uint8_t* buffer = local;
        uint8_t* stackBuffer = nullptr;
        if (pipe.kind == PipeKind::L2capChannel) {
            // One read becomes one SDU, so it must not exceed the peer's MTU. An MTU of 0 counts
            // as not known and leaves the default size.
            size = std::min<size_t>(pipe.outMtu ? pipe.outMtu : kReadSize, kReadSize);
            platform::log::logDebug(pipeLog(),
                                    "MAX buffer size for the L2CAP Channel is %d getWriteBufferUsed=%d",
                                    static_cast<int>(size), 0);
        } else {
            // Reading straight into a stack buffer also sizes the read to what the stack wants.
            // Without one, the local array is used and the pipe keeps working.
            uint32_t got = 0;
            const OI_STATUS s = stackPort_->allocWriteBuffer(pipe.connection, &stackBuffer, &got);
            if (s == OI_OK && stackBuffer && got) {
                buffer = stackBuffer;
                size = got;
            } else {
                stackBuffer = nullptr;
                platform::log::logError(pipeLog(),
                                        "Failed to get a buffer from the stack for pipe 0x%04x with result "
                                        "%{bluetooth:OI_STATUS}u, default size %d",
                                        pipe.pipeId, s, static_cast<int>(size));
                if (got) size = got;
                // Never past the local buffer, whatever size the stack left behind.
                size = std::min<size_t>(size, kLocalBufferSize);
            }
        }
        // Clears the pointer as well, so a second call does nothing, and neither does a call when
        // the local array was used.
        auto freeStackBuffer = [&] {
            if (stackBuffer) stackPort_->freeWriteBuffer(stackBuffer);
            stackBuffer = nullptr;
        };
        const ssize_t n = ::read(pipe.descriptor, buffer, size);
        if (n < 0) {
            // Saved first, because giving the buffer back may overwrite errno.
            const int e = errno;
            freeStackBuffer();
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return true;
            platform::log::logError(pipeLog(), "Received error %d from socket on pipe 0x%04x", e,
                                    pipe.pipeId);
            return false;
        }
        // The application closed its end. A socket at its end stays readable, so returning false
        // matters: it suspends the source, which would otherwise fire without pause.
        if (n == 0) {
            platform::log::logFault(pipeLog(), "Read zero bytes from socket on pipe 0x%04x", pipe.pipeId);
            freeStackBuffer();
            return false;
        }
        const auto length = static_cast<uint16_t>(n);
        OI_STATUS s;
        if (pipe.kind == PipeKind::L2capChannel) {
            // L2CAP sends from these bytes until its completion: they must stay put until then.
            pipe.inFlight.assign(buffer, buffer + length);
            s = writeToStack(pipe, pipe.inFlight.data(), length, false);
            // The bytes stay in inFlight only while a completion is due. If the write is already
            // complete or was refused, they are cleared, or the check at the top of the loop would
            // block the pipe.
            if (s != OI_OK) pipe.inFlight.clear();
            if (s != OI_OK && s != OI_STATUS_SEND_COMPLETE) pipe.unsent.assign(buffer, buffer + length);
        } else {
            // CL copies what it queues, so the bytes stay ours (and kept) if it refuses them.
            s = writeToStack(pipe, buffer, length, false);
            // Kept before the buffer is released on the next line, since the bytes may lie in the
            // stack's own buffer.
            if (s != OI_OK && s != OI_STATUS_SEND_COMPLETE) pipe.unsent.assign(buffer, buffer + length);
            freeStackBuffer();
        }
        if (s == OI_STATUS_SEND_COMPLETE) continue;
        if (s == OI_OK) return false;
        platform::log::logFault(
            pipeLog(),
            "Failed to transmit data from socket on pipe 0x%04x with result %{bluetooth:OI_STATUS}u",
            pipe.pipeId, s);
        scheduleRetry(pipe);
        return false;
    }
}

// Collects received slots in stackBound and writes that buffer to the stack in pieces. Bytes not
// accepted yet stay at its front, so order is kept from one call to the next.
bool PipePlatform::channelToStack(PlatformPipe& pipe) {
    platform::nexus::Channel& channel = *pipe.channel;
    const bool iso = pipe.priority == 3;
    bool result = true;
    int lastGathered = -1;
    for (;;) {
        // Gather slots while they fit; one slot per write on an isochronous pipe.
        for (;;) {
            // On an isochronous pipe a slot is gathered only into an empty buffer, so two slots
            // are not joined in one write.
            if (iso && pipe.stackBoundUsed) break;
            if (channel.rxAvailable() == 0) break;
            uint32_t length = 0;
            bool bad = false;
            // Peek by taking; a slot that does not fit yet is given back below.
            const int slot = channel.nextRxSlot(&length, &bad);
            if (logTx_)
                platform::log::logDefault(pipeLog(), "Pipe Tx[0x%x] %d, avail %d, used %d", pipe.pipeId,
                                          static_cast<int>(length),
                                          static_cast<int>(pipe.stackBound.size() - pipe.stackBoundUsed),
                                          static_cast<int>(pipe.stackBoundUsed));
            if (bad) {
                platform::log::logError(pipeLog(), "Dropping a slot with a bad length on pipe 0x%04x",
                                        pipe.pipeId);
                // A dropped slot is still advanced past and remembered, so that it goes back to
                // the application with the sync at the end.
                channel.advanceRx(slot);
                lastGathered = slot;
                continue;
            }
            if (length > pipe.stackBound.size()) {
                // Only an isochronous pipe's buffer is smaller than a slot: such a slot never fits.
                platform::log::logError(pipeLog(),
                                        "Dropping %u bytes on isochronous pipe 0x%04x: more than %zu", length,
                                        pipe.pipeId, pipe.stackBound.size());
                channel.advanceRx(slot);
                lastGathered = slot;
                continue;
            }
            // With 5000 bytes free and full slots of 2048, two slots are taken, 904 bytes remain
            // and the third slot stays in the ring. It is gathered after a write has made room.
            if (length > pipe.stackBound.size() - pipe.stackBoundUsed) {
                channel.rewindRx();  // stays in the ring until it fits
                break;
            }
            std::memcpy(pipe.stackBound.data() + pipe.stackBoundUsed, channel.rxBuffer(slot), length);
            pipe.stackBoundUsed += length;
            channel.advanceRx(slot);
            lastGathered = slot;
        }
        // Nothing is gathered and nothing is left over, so the result stays true and reading goes
        // on.
        if (pipe.stackBoundUsed == 0) break;
        ++pipe.rxSyncCount;
        uint32_t max = 0;
        const OI_STATUS ms = stackPort_->maxWriteSize(pipe.connection, &max);
        // 1015 bytes stand in when the limit cannot be read or comes back as 0; a length of 0
        // would make no progress. BT_TS_NO_ALTERNATE_TRANSPORT is not treated as a failure, and a
        // limit reported with it is used.
        if (ms != OI_OK && ms != BT_TS_NO_ALTERNATE_TRANSPORT) max = 1015;
        if (max == 0) max = 1015;
        // The smallest of the stack's limit, the bytes gathered and what 16 bits can hold. With
        // 4096 bytes gathered and a limit of 1015, four full writes leave 36 bytes for a fifth, if
        // no more slots arrive meanwhile.
        const auto length = static_cast<uint16_t>(std::min<size_t>({max, pipe.stackBoundUsed, 0xffff}));
        const OI_STATUS s = writeToStack(pipe, pipe.stackBound.data(), length, false);
        // Both results mean the stack took the bytes, so the remainder moves to the front. After
        // OI_OK the loop stops until the completion arrives.
        if (s == OI_STATUS_SEND_COMPLETE || s == OI_OK) {
            std::memmove(pipe.stackBound.data(), pipe.stackBound.data() + length,
                         pipe.stackBoundUsed - length);
            pipe.stackBoundUsed -= length;
            if (s == OI_STATUS_SEND_COMPLETE) continue;
            result = false;
            break;
        }
        platform::log::logFault(
            pipeLog(),
            "Failed to transmit data from socket on pipe 0x%04x with result %{bluetooth:OI_STATUS}u",
            pipe.pipeId, s);
        // stackBound has not been changed, so the retry sends the same bytes again.
        scheduleRetry(pipe);
        result = false;
        break;
    }
    // Returning slots is batched to save wake-ups. It happens right away for isochronous pipes,
    // after enough write rounds, or when at most one slot is left to read, so that the application
    // does not wait for room. rxSyncCount counts rounds over several calls, not slots.
    if (lastGathered >= 0 && (iso || pipe.rxSyncCount >= pipe.rxSyncLimit || channel.rxAvailable() <= 1)) {
        pipe.rxSyncCount = 0;
        channel.sync(platform::nexus::Channel::Ring::Rx);
    }
    return result;
}

// ---- State dump --------------------------------------------------------------------------

void PipePlatform::statedump() {
    // Runs on the pipe queue, so the tables cannot change while they are printed.
    queue_->sync([this] {
        auto dump = [](const char* format, auto... args) {
            platform::log::logDefault(pipeLog(), format, args...);
        };
        dump("statedump: ---------- Pipe Platform-specific ----------");
        dump("statedump: Pipes:");
        for (const auto& [id, pipe] : pipes_) {
            dump("statedump:    0x%04x", id);
            dump("statedump:       Socket reads suspended: %{public}s", pipe->readSuspended ? "Yes" : "No");
            dump("statedump:       Pending writes: %lu",
                 static_cast<unsigned long>(pipe->pendingWrites.size()));
            dump("statedump:       Write offset: %zu", pipe->writeOffset);
        }
        dump("statedump: Sockets:");
        for (const auto& entry : sockets_) {
            const int fd = entry.first;
            dump("statedump:    %d → 0x%04x", fd, entry.second);
            int readable = 0, unsent = 0, rcvbuf = 0, sndbuf = 0, rcvlowat = 0, sndlowat = 0;
            socklen_t len = sizeof(int);
            auto opt = [&](int name, int* v) {
                // getsockopt writes the length back, so it is set anew for each option.
                len = sizeof(int);
                return ::getsockopt(fd, SOL_SOCKET, name, v, &len) == 0;
            };
            // A channel's entry holds an eventfd, for which these socket queries fail; just the
            // line with its pipe id is printed then.
            if (::ioctl(fd, FIONREAD, &readable) == 0 && ::ioctl(fd, SIOCOUTQ, &unsent) == 0 &&
                opt(SO_RCVBUF, &rcvbuf) && opt(SO_SNDBUF, &sndbuf) && opt(SO_RCVLOWAT, &rcvlowat) &&
                opt(SO_SNDLOWAT, &sndlowat)) {
                dump("statedump:       Read buffer size: %d of %d", readable, rcvbuf);
                dump("statedump:       Read low watermark: %d", rcvlowat);
                dump("statedump:       Write buffer size: %d of %d", unsent, sndbuf);
                dump("statedump:       Write low watermark: %d", sndlowat);
            }
        }
    });
}
