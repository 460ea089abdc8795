#pragma once

// What the POSIX and the virtual-controller drivers share: the descriptors, the buffers and
// the receive thread, which waits without the stack lock and takes it only to hand bytes to
// the transport. An eventfd wakes the thread for termination (closing a descriptor does not
// wake a thread waiting on it).

#include <pthread.h>

#include <atomic>
#include <vector>

#include "stack/hci/transport/uart.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

struct ByteDriver {
    ByteDriver(const char* name, const char* readFail, const char* writeFail)
        : threadName(name), readFailText(readFail), writeFailText(writeFail) {}
    const char* threadName;
    const char* readFailText;   // "...: %s\n"
    const char* writeFailText;  // "...: %s"
    int readFd = -1;
    int writeFd = -1;
    int wakeFd = -1;
    int holdFd = -1;  // a writer of our own on a pipe until the peer's first bytes
    std::atomic<bool> terminate{false};
    bool exited = false;
    bool running = false;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    OI_BYTE writeBuffer[OI_UART_BUFFER_SIZE] = {};
    OI_BYTE readBuffer[OI_UART_BUFFER_SIZE] = {};

    // Starts the receive thread on open descriptors (the fatal path with 104 when it cannot)
    // and announces the write buffer to the transport.
    OI_STATUS start(bool virtualDriver);
    // Called with the stack lock held: ends the thread and closes everything.
    OI_STATUS close();
    OI_STATUS write(const OI_BYTE* bytes, OI_UINT32 count);
    bool isOpen() const { return readFd >= 0 || writeFd >= 0; }

    // Held writes (ByteDriver_HoldWrites): gathered in `held`, written out in order at the
    // outermost release, so a batch of packets costs the controller one read and one wake-up.
    int holdDepth = 0;
    std::vector<OI_BYTE> held;
    void holdWrites(bool hold);
    OI_STATUS writeHeld();
    OI_STATUS writeOut(const OI_BYTE* bytes, OI_UINT32 count);

    static void* threadMain(void* self);
    void loop();
};

// The transports' hold of writes (OI_HCIIfc_HoldWrites) for the byte driver that is open, if
// any; stack lock held.
void ByteDriver_HoldWrites(OI_BOOL hold);
