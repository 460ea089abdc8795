#pragma once

// The byte drivers under the H4 transports: the POSIX serial driver (a tty device) with the
// controller's wake line, and the virtual controller's named-pipe driver. Both run one receive
// thread that hands the bytes to the bound transport under the stack lock.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define OI_UART_BUFFER_SIZE 4096
#define OI_UART_DEFAULT_NAME "com.zelko.uart.cv.bluetooth"
#define OI_UART_DEFAULT_SPEED 2400000u

// The wake line: "/dev/btwake" held open while the controller must stay awake.
void OI_Uart_WakeOn(void);
void OI_Uart_WakeOff(void);
OI_BOOL OI_Uart_WakeIsOn(void);

// The POSIX driver's terminal settings as last applied (tests).
typedef struct {
    OI_UINT32 speed;
    OI_BOOL parity;  // even parity with checking (flow modes 1, 2)
    OI_BOOL rtsCts;  // hardware flow control (flow mode 0)
    char device[256];
} OI_UART_SETTINGS;
const OI_UART_SETTINGS* OI_Uart_Settings(void);

// The device node a control name opens: a path as it stands, a bare name below "/dev" of the
// root.
void OI_Uart_DevicePath(const char* name, char* out, OI_UINT16 size);
