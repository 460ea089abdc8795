#pragma once

// A case that starts and ends with the stack as loaded, for tests of one module without a
// fixture of their own: `using SuiteName = stacktest::StackResetTest;` and TEST_F.

#include <gtest/gtest.h>

#include "stack/core/stack_reset.h"

namespace stacktest {

class StackResetTest : public ::testing::Test {
  protected:
    // Before the members of derived fixtures, which may install hooks of their own.
    StackResetTest() { OI_Stack_ResetAll(); }
    void TearDown() override { OI_Stack_ResetAll(); }
};

}  // namespace stacktest
