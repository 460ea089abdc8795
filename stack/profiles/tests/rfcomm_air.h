#pragma once

// The two-stack fixture with RFCOMM on our side: configured before each test and dropped after
// it. The peer's RFCOMM commands ("rfc ...") are registered by rfcomm_test.cpp.

#include "stack/profiles/rfcomm.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"

namespace rfcommtest {

class RfcommTwoStacks : public l2captest::TwoStackFixture {
  protected:
    // f() under the stack lock (never from inside a wait's predicate, which already holds it).
    template <typename F>
    auto locked(F f) {
        OI_StackLock();
        auto r = f();
        OI_StackUnlock();
        return r;
    }
    void SetUp() override {
        TwoStackFixture::SetUp();
        if (HasFatalFailure()) return;
        locked([] {
            OI_RFCOMM_RegisterDefaultConfig();
            return 0;
        });
    }
    void TearDown() override {
        locked([] {
            OI_RFCOMM_Terminate();
            return 0;
        });
        TwoStackFixture::TearDown();
    }
};

}  // namespace rfcommtest
