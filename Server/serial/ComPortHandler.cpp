/*
 * Gives each device a pseudo-terminal, or lets all devices share one, and carries bytes between it
 * and a subclass's link. Reading goes in single steps: onReadable suspends the source, hands the
 * bytes to sendToDevice and waits for resumeReading. Writing goes through a queue per port;
 * writeToPort returns true while that queue is too full, until write calls terminalDrained. Ports
 * close on the dispatcher, apart from their callers. tableLock_ guards the table, and sourceLock a
 * port's reading state.
 */
#include "Server/serial/ComPortHandler.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Server/core/SystemInfo.h"
#include "Server/platform/LogCategories.h"
#include "Server/serial/RawTerminal.h"
#include "platform/log/Log.h"

namespace {

platform::log::Log* brailleLog() {
    return logHandle(LogCategory::Braille);
}

constexpr int kTVBoxWritePriority = 63;
// How long a writer waits for the terminal before it looks again whether the port closes.
constexpr int kWritePollMs = 200;

}  // namespace

struct ComPortHandler::Port {
    int master = -1;
    // Held open so that the master does not report a hang-up while no program has the terminal
    // open.
    int slave = -1;
    std::string name;
    std::unique_ptr<WorkQueue> writeQueue;
    std::shared_ptr<platform::queue::FdSource> readSource;
    std::vector<uint8_t> buffer;
    std::mutex sourceLock;  // suspended, failed and the source's suspension count
    bool suspended = false;
    bool failed = false;  // a read failed; reading is retried later
    std::atomic<uint64_t> reads{0};
    std::atomic<size_t> queued{0};
    std::atomic<bool> behind{false};
    std::atomic<bool> closing{false};

    ~Port() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

// A read size of 0 becomes 1, because an empty read would look like a lost terminal in onReadable.
ComPortHandler::ComPortHandler(uint8_t mode, bool onePerDevice, uint32_t readSize, uint32_t terminalBound)
    : mode_(mode),
      onePerDevice_(onePerDevice),
      readSize_(readSize ? readSize : 1),
      terminalBound_(terminalBound) {
    dispatcher_.start();
}

ComPortHandler::~ComPortHandler() {
    dispatcher_.sync([] {});
    dispatcher_.stop();
}

// The shared pointer keeps the port alive for the caller after the lock is released, even if
// closePort removes it meanwhile.
std::shared_ptr<ComPortHandler::Port> ComPortHandler::portFor(Device* device) {
    MutexGuard g(tableLock_);
    auto it = ports_.find(device);
    return it == ports_.end() ? nullptr : it->second;
}

bool ComPortHandler::openPort(Device* device) {
    MutexGuard g(tableLock_);
    if (ports_.count(device)) return true;
    if (!ports_.empty() && !onePerDevice_) {
        ports_[device] = ports_.begin()->second;
        return true;
    }
    int master = -1, slave = -1;
    char name[256] = {};
    int r = openpty(&master, &slave, name, nullptr, nullptr);
    // Saved at once because the log call may change errno.
    const int error = errno;
    platform::log::logDebug(brailleLog(),
                            "Tried to open PTY with master = %d, slave = %d, name = %s - result was %d",
                            master, slave, name, r);
    if (r != 0) {
        platform::log::logError(brailleLog(), "openpty failed with errno %d", error);
        return false;
    }
    auto port = std::make_shared<Port>();
    port->master = master;
    port->slave = slave;
    port->name = name;
    // The terminal carries what a braille display shows and types: its owner only. openpty
    // leaves it open to the terminal group.
    if (fchmod(slave, 0600) != 0)
        platform::log::logError(brailleLog(), "Failed to restrict the terminal - errno is %d", errno);
    // The master never blocks: a writer waits for a terminal nobody reads with poll, so that
    // closing the port can end the wait.
    const int flags = fcntl(master, F_GETFL);
    platform::log::logDebug(brailleLog(), "Flags are 0x%08x", static_cast<unsigned>(flags));
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    if (!makeRawAtSpeed(master, kLineSpeed))
        platform::log::logError(brailleLog(), "Failed to set the terminal raw - errno is %d", errno);

    if (mode_ == kModeWriteOnly) {
        platform::log::logDebug(brailleLog(), "Handler is write-only");
    } else {
        std::error_code ec;
        port->readSource = platform::queue::FdSource::create(master, platform::queue::FdSource::Kind::Read,
                                                             platform::queue::Queue::global(), &ec);
        // Returning here drops the only reference to the port, whose destructor closes both
        // descriptors.
        if (!port->readSource) {
            platform::log::logError(brailleLog(), "Failed to watch the terminal - errno is %d", ec.value());
            return false;
        }
        port->buffer.resize(readSize_);
        // The port owns the source and the source holds this handler, so a shared pointer here
        // would make a cycle of ownership.
        std::weak_ptr<Port> weak = port;
        port->readSource->setEventHandler([this, device, weak] { onReadable(device, weak); });
    }
    port->writeQueue = std::make_unique<WorkQueue>("ComPortHandler WriteDispatcher");
    port->writeQueue->start();
    if (SystemInfo::instance()->isTVBox()) port->writeQueue->setPriority(kTVBoxWritePriority);
    ports_[device] = port;
    if (port->readSource) port->readSource->resume();
    return true;
}

std::string ComPortHandler::getPtyName(Device* device) {
    auto port = portFor(device);
    return port ? port->name : std::string();
}

// The weak pointer identifies the port this handler was made for. After a reconnect the same
// device may have a new one, which a late event must not read.
void ComPortHandler::onReadable(Device* device, const std::weak_ptr<Port>& weak) {
    auto port = portFor(device);
    if (!port || port != weak.lock()) {
        platform::log::logError(brailleLog(), "No such device, can't read from the tty");
        return;
    }
    std::unique_lock<std::mutex> source(port->sourceLock);
    if (port->suspended || port->closing) return;
    ssize_t n = read(port->master, port->buffer.data(), port->buffer.size());
    ++port->reads;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // The terminal's other side is gone (or broken): it stays readable, so a running
        // source would spin. Reading waits and is tried again later.
        if (!port->failed)
            platform::log::logError(brailleLog(), "Error reading - errno is %d", n == 0 ? 0 : errno);
        port->failed = true;
        port->suspended = true;
        port->readSource->suspend();
        source.unlock();
        dispatcher_.asyncAfter(kReadRetryMs, [this, device, weak] { retryRead(device, weak); });
        return;
    }
    port->failed = false;
    // Suspended before the send, because the confirmation may ask to resume right away and would
    // find nothing to resume.
    port->suspended = true;
    port->readSource->suspend();
    // sendToDevice takes the stack lock, while writeDone takes sourceLock with the stack lock
    // already held; keeping sourceLock here could deadlock the two.
    source.unlock();
    if (!sendToDevice(device, port->buffer.data(), static_cast<size_t>(n)))
        platform::log::logError(brailleLog(), "Failed to send data to the stack");
}

// failed stays set here, so a terminal that is still broken is tried again without another log
// line; a successful read clears it.
void ComPortHandler::retryRead(Device* device, const std::weak_ptr<Port>& weak) {
    // A closed port is left before the handler is touched: it may be gone by now.
    auto port = weak.lock();
    if (!port || port->closing || port != portFor(device)) return;
    std::lock_guard<std::mutex> source(port->sourceLock);
    if (!port->failed || !port->suspended || port->closing) return;
    port->suspended = false;
    port->readSource->resume();
}

// Resumes only what is suspended, so a repeated or late call does not unbalance the source's
// suspension count.
void ComPortHandler::resumeReading(Device* device) {
    auto port = portFor(device);
    if (!port) {
        platform::log::logError(brailleLog(), "No such device, can't read from the tty");
        return;
    }
    std::lock_guard<std::mutex> source(port->sourceLock);
    // A failed terminal resumes on its own retry.
    if (!port->readSource || !port->suspended || port->failed || port->closing) return;
    port->suspended = false;
    port->readSource->resume();
}

// Queues a copy and returns whether the sender should pause. With a bound of 15105, 15 queued
// frames of 1007 bytes are within it, and a 16th makes 16112 and returns true. If nothing more
// arrives, nine finished frames leave 7049, which is under half the bound (7552), and write clears
// the flag.
bool ComPortHandler::writeToPort(Device* device, const uint8_t* bytes, size_t length, bool toSlave) {
    auto port = portFor(device);
    if (!port || !bytes || !length) return false;
    std::vector<uint8_t> copy(bytes, bytes + length);
    const size_t queued = port->queued += length;
    bool behind = port->behind;
    // Set before the write is queued, so this write cannot finish without seeing it; otherwise the
    // flag could stay set with nothing left to clear it.
    if (queued > terminalBound_ && !behind) behind = port->behind = true;
    port->writeQueue->async(
        [this, device, port, copy = std::move(copy), toSlave] { write(device, port, copy, toSlave); });
    return behind;
}

void ComPortHandler::write(Device* device, const std::shared_ptr<Port>& port,
                           const std::vector<uint8_t>& bytes, bool toSlave) {
    const int fd = toSlave ? port->slave : port->master;
    size_t done = 0;
    // A terminal takes what its buffer holds: the rest is written as it drains.
    while (done < bytes.size() && !port->closing) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, kWritePollMs);
            continue;
        }
        platform::log::logError(brailleLog(), "Failed writing to com port - errno is %d", n < 0 ? errno : 0);
        break;
    }
    // The whole size is subtracted even when an error cut the write short, or the count would
    // never return to zero.
    const size_t left = port->queued -= bytes.size();
    if (port->closing) return;
    if (port->behind && left <= terminalBound_ / 2) {
        // Cleared before the call, so data arriving right after the release can set it again.
        port->behind = false;
        terminalDrained(device);
    }
}

// linkClosed calls this under the stack lock, which a writer may be waiting for in
// terminalDrained; stopping its queue from there could block both.
void ComPortHandler::closePortLater(Device* device) {
    dispatcher_.async([this, device] { closePort(device); });
}

void ComPortHandler::closeAllLater() {
    dispatcher_.async([this] {
        // The keys are collected first because closePort takes tableLock_ itself and erases from
        // ports_.
        std::vector<Device*> devices;
        {
            MutexGuard g(tableLock_);
            for (const auto& [device, port] : ports_) devices.push_back(device);
        }
        for (Device* device : devices) closePort(device);
    });
}

// The order matters: the port leaves the table so that no new caller finds it, then closing is set
// so that a writer waiting in poll gives up within about 200 ms, and only then is the queue
// stopped. A device without a port is ignored.
void ComPortHandler::closePort(Device* device) {
    std::shared_ptr<Port> port;
    {
        MutexGuard g(tableLock_);
        auto it = ports_.find(device);
        if (it == ports_.end()) return;
        port = it->second;
        ports_.erase(it);
        // A shared terminal stays while another device uses it.
        if (!onePerDevice_)
            for (const auto& [other, p] : ports_)
                if (p == port) return;
    }
    port->closing = true;
    if (port->readSource) {
        std::lock_guard<std::mutex> source(port->sourceLock);
        port->readSource->cancel();
    }
    // Writes already queued see the flag and end; the descriptors close with the last holder.
    port->writeQueue->stop();
}

uint64_t ComPortHandler::readCountForTests(Device* device) {
    auto port = portFor(device);
    return port ? port->reads.load() : 0;
}

bool ComPortHandler::isReadSuspendedForTests(Device* device) {
    auto port = portFor(device);
    if (!port) return false;
    std::lock_guard<std::mutex> source(port->sourceLock);
    return port->suspended;
}

// Returns once the tasks queued before it, such as closes, have run.
void ComPortHandler::drainForTests() {
    dispatcher_.sync([] {});
}

void ComPortHandler::closeSlaveForTests(Device* device) {
    auto port = portFor(device);
    if (!port) return;
    std::lock_guard<std::mutex> source(port->sourceLock);
    if (port->slave >= 0) close(port->slave);
    // Keeps the destructor from closing the descriptor a second time.
    port->slave = -1;
}
