#pragma once

#include "stack/runtime/stackwrapper.h"

namespace stacktest {

// The stack lock for one scope. A fatal assertion returns from the scope: the lock goes with it,
// where a bare OI_StackLock ... OI_StackUnlock pair would stay held and hang the next taker.
class StackLockScope {
  public:
    StackLockScope() { OI_StackLock(); }
    ~StackLockScope() { OI_StackUnlock(); }
    StackLockScope(const StackLockScope&) = delete;
    StackLockScope& operator=(const StackLockScope&) = delete;
};

}  // namespace stacktest
