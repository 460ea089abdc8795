// The POSIX serial driver: a tty device set to the controller's terminal attributes, and the
// controller's wake line.

#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "platform/paths/paths.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/transport/byte_driver.h"
#include "stack/hci/transport/transport.h"
#include "stack/hci/transport/uart.h"

namespace {

ByteDriver driver("RxLoop", "QN5UART read failed: %s\n", "QN5UART write failed: %s");
OI_UART_SETTINGS settings;
int wakeFd = -1;
bool wakeReported;

OI_STATUS posixOpen(OI_UINT32 flowMode, const char* options) {
    if (flowMode > 2) return OI_STATUS_INVALID_PARAMETERS;
    OI_UINT32 speed = OI_GetTransportSpeed();
    if (speed == 0) speed = OI_UART_DEFAULT_SPEED;
    char name[256] = OI_UART_DEFAULT_NAME;
    if (options && *options) {
        char copy[256];
        snprintf(copy, sizeof copy, "%s", options);
        char* comma = strchr(copy, ',');
        if (comma) {
            *comma = 0;
            speed = (OI_UINT32)strtoul(comma + 1, nullptr, 0);
        }
        if (*copy) strcpy(name, copy);
    }
    char path[256];
    OI_Uart_DevicePath(name, path, sizeof path);
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        OI_Printf("open(%s) failed (error = %s)\n", path, strerror(errno));
        return OI_HCITRANS_CANNOT_CONNECT_TO_DEVICE;
    }
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) {
        OI_Printf("ioctl(TCGETS2, %s) failed (error = %s)\n", path, strerror(errno));
        ::close(fd);
        return OI_HCITRANS_CANNOT_CONNECT_TO_DEVICE;
    }
    // Raw bytes, the speed as a number (BOTHER: 2,400,000 has no B-constant).
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | INPCK | IGNPAR);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (flowMode == 0) {
        t.c_iflag |= IGNPAR;
        t.c_cflag = CS8 | CREAD | CLOCAL | CRTSCTS;
    } else {
        t.c_iflag |= INPCK;
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CRTSCTS | CBAUD);
        t.c_cflag |= CS8 | CREAD | CLOCAL | PARENB;
    }
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_ispeed = t.c_ospeed = speed;
    if (ioctl(fd, TCSETS2, &t) != 0) {
        OI_Printf("ioctl(TCSETS2, %s) failed (error = %s)\n", path, strerror(errno));
        ::close(fd);
        return OI_HCITRANS_CANNOT_CONNECT_TO_DEVICE;
    }
    settings.speed = speed;
    settings.parity = flowMode != 0;
    settings.rtsCts = flowMode == 0;
    snprintf(settings.device, sizeof settings.device, "%s", path);
    driver.readFd = driver.writeFd = fd;
    wakeReported = false;
    return driver.start(false);
}

OI_STATUS posixClose() {
    return driver.close();
}

OI_STATUS posixWrite(const OI_BYTE* bytes, OI_UINT32 count) {
    return driver.write(bytes, count);
}

}  // namespace

HciDriver_t hciDriverPosix = {1,       "POSIX", "",      nullptr, posixOpen, nullptr, posixClose, posixWrite,
                              nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr, nullptr};

void OI_Uart_DevicePath(const char* name, char* out, OI_UINT16 size) {
    std::string p =
        name[0] == '/' ? std::string(name) : platform::paths::resolve(std::string("/dev/") + name);
    strncpy(out, p.c_str(), size - 1);
    out[size - 1] = 0;
}

const OI_UART_SETTINGS* OI_Uart_Settings(void) {
    return &settings;
}

void OI_Uart_WakeOn(void) {
    if (wakeFd >= 0) return;
    wakeFd = ::open(platform::paths::resolve("/dev/btwake").c_str(), O_RDONLY | O_CLOEXEC);
    if (wakeFd < 0 && !wakeReported) {
        // Boards without the line run without it; said once per open.
        wakeReported = true;
        HCI_LOG_ERROR(OI_STATUS_NONE, "Unable to turn on BT)_WAKE signal");
    }
}

void OI_Uart_WakeOff(void) {
    if (wakeFd < 0) return;
    ::close(wakeFd);
    wakeFd = -1;
}

OI_BOOL OI_Uart_WakeIsOn(void) {
    return wakeFd >= 0;
}
