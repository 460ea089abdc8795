// libFuzzer entry for the L2CAP receive path.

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
