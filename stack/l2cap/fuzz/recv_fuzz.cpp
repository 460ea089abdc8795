// The L2CAP receive path: ACL packets from a peer are the stack's first outside input, so the
// bytes go in as a few channel settings and then a run of packets (recv_driver.h), reaching
// reassembly, the signalling channel and every channel mode's receiver.

#include <cstddef>
#include <cstdint>

#include "testing/stack/recv_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        l2cap_test::recvDriverSetUp();
        return true;
    }();
    (void)ready;
    l2cap_test::recvDriverRun(data, size);
    return 0;
}
