// The virtual controller's driver: H4 bytes through the named pipes "<base>-in" (the stack
// writes) and "<base>-out" (the stack reads).

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "stack/hci/hci_log.h"
#include "stack/hci/transport/byte_driver.h"
#include "stack/hci/transport/transport.h"

namespace {

ByteDriver driver("RxLoopVirtual", "VirtualCTRL read failed: %s\n", "VirtualCTRL write failed: %s");

OI_STATUS virtOpen(const char* options) {
    if (!options || !*options) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Need to know what VirtualCTRL to open, options cannot be NULL");
        return OI_FAIL;
    }
    char in[256], out[256];
    if (OI_SNPrintf(in, sizeof in, "%s-in", options) < 0 || strlen(options) + 4 > 255 ||
        OI_SNPrintf(out, sizeof out, "%s-out", options) < 0) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "failed to open %s", options);
        return OI_HCITRANS_CANNOT_CONNECT_TO_DEVICE;
    }
    int w = ::open(in, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (w < 0) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "open(%s) failed (error = %s)", in, strerror(errno));
        HCI_LOG_ERROR(OI_STATUS_NONE, "failed to open %s", options);
        return OI_HCITRANS_CANNOT_CONNECT_TO_DEVICE;
    }
    int r = ::open(out, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (r < 0) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "open(%s) failed (error = %s)", out, strerror(errno));
        ::close(w);
        HCI_LOG_ERROR(OI_STATUS_NONE, "failed to open %s", options);
        return OI_HCITRANS_CANNOT_CONNECT_TO_DEVICE;
    }
    // Writes block until the controller took them; reads stay non-blocking behind poll.
    fcntl(w, F_SETFL, fcntl(w, F_GETFL) & ~O_NONBLOCK);
    driver.writeFd = w;
    driver.readFd = r;
    // Until the controller opens its end, a pipe without writers would read as closed.
    driver.holdFd = ::open(out, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return driver.start(true);
}

OI_STATUS virtClose() {
    return driver.close();
}

OI_STATUS virtWrite(const OI_BYTE* bytes, OI_UINT32 count) {
    return driver.write(bytes, count);
}

}  // namespace

HciDriver_t hciDriverVirt = {3,       "VIRT",  "",      nullptr, nullptr, virtOpen, virtClose, virtWrite,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  nullptr};
