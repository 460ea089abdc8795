#include "stack/hci/transport/byte_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/thread/Thread.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/transport/transport.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/stackwrapper.h"

namespace {

// The open byte driver (one driver is bound at a time), which held writes go to.
ByteDriver* openDriver = nullptr;

// Held bytes are written out before they would pass this, keeping the batch within what a
// pipe takes without waiting for its reader.
constexpr size_t kHeldLimit = 32 * 1024;

}  // namespace

void ByteDriver_HoldWrites(OI_BOOL hold) {
    if (openDriver) openDriver->holdWrites(hold != FALSE);
}

OI_STATUS ByteDriver::start(bool virtualDriver) {
    terminate = false;
    exited = false;
    holdDepth = 0;
    held.clear();
    openDriver = this;
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pthread_cond_init(&cond, nullptr);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (wakeFd < 0 || pthread_create(&t, &attr, threadMain, this) != 0) {
        pthread_attr_destroy(&attr);
        OI_FatalError(OI_STATUS_NO_RESOURCES);
        return OI_STATUS_NO_RESOURCES;
    }
    pthread_attr_destroy(&attr);
    running = true;
    if (virtualDriver) {
        HciTransport_DriverEventVirtual(writeBuffer, OI_UART_BUFFER_SIZE, OI_HCITRANS_INITIALIZING);
    } else {
        HciTransport_DriverEvent(writeBuffer, OI_UART_BUFFER_SIZE, OI_HCITRANS_INITIALIZING);
    }
    return OI_OK;
}

void* ByteDriver::threadMain(void* self) {
    ByteDriver* d = static_cast<ByteDriver*>(self);
    platform::thread::setCurrentName(d->threadName);
    platform::thread::setCurrentPriority(63);
    d->loop();
    return nullptr;
}

void ByteDriver::loop() {
    int error = 0;
    // A read that filled the buffer most likely left more behind: a descriptor that cannot
    // block is read again at once, and waited on only once it is empty. A blocking one is
    // always waited on first, so that termination can wake the thread.
    const int flags = fcntl(readFd, F_GETFL);
    const bool nonBlocking = flags >= 0 && (flags & O_NONBLOCK);
    bool readAgain = false;
    while (!terminate) {
        if (!readAgain) {
            pollfd fds[2] = {{readFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                error = errno;
                break;
            }
            if (terminate || (fds[1].revents & POLLIN)) break;
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        }
        // Everything the descriptor holds, up to the buffer: one read and one hold of the
        // stack lock serve many packets.
        ssize_t n = ::read(readFd, readBuffer, sizeof readBuffer);
        readAgain = nonBlocking && n == (ssize_t)sizeof readBuffer;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        if (holdFd >= 0) {
            // The peer writes now: from here on its closing ends reception.
            ::close(holdFd);
            holdFd = -1;
        }
        OI_StackLock();
        // The transports frame any number of bytes (whole headers and payloads at a time) and
        // drop what follows a framing error until they resynchronise, as they would had the
        // bytes come in the sizes they ask for.
        if (!terminate) HciTransport_DriverReceive(readBuffer, (OI_UINT32)n);
        OI_StackUnlock();
    }
    OI_StackLock();
    if (terminate) {
        exited = true;
        pthread_cond_signal(&cond);
    } else {
        running = false;
        OI_Printf(readFailText, error ? strerror(error) : "end of file");
    }
    OI_StackUnlock();
}

OI_STATUS ByteDriver::close() {
    if (!isOpen()) return OI_OK;
    // What a pass of the scheduler gathered goes before the descriptors close.
    writeHeld();
    holdDepth = 0;
    if (openDriver == this) openDriver = nullptr;
    terminate = true;
    if (wakeFd >= 0) {
        uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }
    if (running) {
        while (!exited) OI_StackLock_CondWait(&cond);
    }
    running = false;
    if (readFd >= 0) ::close(readFd);
    if (writeFd >= 0 && writeFd != readFd) ::close(writeFd);
    if (wakeFd >= 0) ::close(wakeFd);
    if (holdFd >= 0) ::close(holdFd);
    readFd = writeFd = wakeFd = holdFd = -1;
    pthread_cond_destroy(&cond);
    return OI_OK;
}

OI_STATUS ByteDriver::write(const OI_BYTE* bytes, OI_UINT32 count) {
    if (bytes != writeBuffer) HCI_ASSERT();
    // The transports build packets in the write buffer: more than it holds would be read
    // from beyond it.
    if (bytes == writeBuffer && count > OI_UART_BUFFER_SIZE) {
        HCI_ASSERT();
        return OI_HCITRANS_IO_ERROR;
    }
    if (holdDepth > 0) {
        if (held.size() + count > kHeldLimit) {
            OI_STATUS s = writeHeld();
            if (s != OI_HCI_TX_COMPLETE) return s;
        }
        held.insert(held.end(), bytes, bytes + count);
        return OI_HCI_TX_COMPLETE;
    }
    return writeOut(bytes, count);
}

void ByteDriver::holdWrites(bool hold) {
    if (hold) {
        ++holdDepth;
        return;
    }
    if (holdDepth == 0) return;
    if (--holdDepth == 0) writeHeld();
}

OI_STATUS ByteDriver::writeHeld() {
    if (held.empty()) return OI_HCI_TX_COMPLETE;
    OI_STATUS s = writeOut(held.data(), (OI_UINT32)held.size());
    held.clear();
    return s;
}

OI_STATUS ByteDriver::writeOut(const OI_BYTE* bytes, OI_UINT32 count) {
    while (count > 0) {
        ssize_t n = ::write(writeFd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p = {writeFd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) {
            OI_Printf(writeFailText, strerror(n < 0 ? errno : EIO));
            return OI_HCITRANS_IO_ERROR;
        }
        bytes += n;
        count -= (OI_UINT32)n;
    }
    return OI_HCI_TX_COMPLETE;
}
