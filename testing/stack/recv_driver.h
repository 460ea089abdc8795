#pragma once

// Drives the receive path with arbitrary bytes from the air: the input is read as a few
// channel settings and then a run of ACL packets. Shared by the randomized test and the
// fuzz target.

#include <cstddef>
#include <cstdint>

namespace l2cap_test {

// Sets up the stack state once per process (memory zone, configuration).
void recvDriverSetUp();
// Runs one input against a fresh channel table and link; never keeps state between inputs.
void recvDriverRun(const uint8_t* data, size_t size);

}  // namespace l2cap_test
