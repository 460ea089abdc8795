#pragma once

// An LE link between the two stacks of a two-stack test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/le/le_gap.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"

namespace letest {

// Connects with our stack in the role (0 master: we connect to the advertising peer; 1 slave: the
// peer connects to us advertising) and waits up to `realMs` for each side to see the link ready;
// our link.
inline OI_HCI_CONNECTION* connectLe(l2captest::TwoStackFixture& f, OI_UINT8 ourRole, int realMs) {
    if (ourRole == 0) {
        EXPECT_EQ(f.peer("adv on"), (std::vector<std::string>{"status 0"}));
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(f.peerAddr);
        OI_StackLock();
        EXPECT_EQ(LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 24, 0, 12), OI_OK);
        OI_StackUnlock();
    } else {
        OI_StackLock();
        EXPECT_EQ(l2captest::advertiseRaw(true), OI_OK);
        OI_StackUnlock();
        EXPECT_EQ(f.peer("leconnect"), (std::vector<std::string>{"status 0"}));
    }
    EXPECT_TRUE(f.waitOurs("leready ", realMs)) << "our link did not become ready";
    EXPECT_FALSE(f.waitPeer("leready ", realMs).empty()) << "the peer's link did not become ready";
    return f.ourLeLink();
}

}  // namespace letest
