#pragma once

#include "stack/runtime/stackwrapper.h"

// The stack lock, held around one call into the stack (this library sits below the daemon
// core's guard).
class StackLock {
  public:
    StackLock() { OI_StackLock(); }
    ~StackLock() { OI_StackUnlock(); }
    StackLock(const StackLock&) = delete;
    StackLock& operator=(const StackLock&) = delete;
};
