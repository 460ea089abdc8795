#pragma once

// A terminal in raw mode at an arbitrary line speed, through the kernel's termios2. Apart from
// the bridge, since <asm/termbits.h> and <termios.h> (which openpty's header brings) clash.

#include <cstdint>

bool makeRawAtSpeed(int fd, uint32_t speed);
