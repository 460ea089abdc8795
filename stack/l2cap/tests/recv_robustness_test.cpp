#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "stack/l2cap/l2cap_frame.h"
#include "stack/runtime/osport.h"
#include "testing/stack/recv_driver.h"

namespace {

// Random ACL packets from the air, some of them shaped like real L2CAP PDUs, against the
// receive path and the frame checks above it. Under the sanitizers any read or write out of
// bounds fails the run.
TEST(L2capRecvRobustness, RandomPacketsNeverBreakTheReceivePath) {
    l2cap_test::recvDriverSetUp();
    std::mt19937 random(20261221);
    for (int run = 0; run < 400; ++run) {
        std::vector<uint8_t> input;
        for (int i = 0; i < 4; ++i) input.push_back(static_cast<uint8_t>(random()));
        const int packets = 1 + random() % 12;
        for (int p = 0; p < packets; ++p) {
            const uint8_t length = static_cast<uint8_t>(random() % 80);
            input.push_back(static_cast<uint8_t>(random() % 6));
            input.push_back(length);
            std::vector<uint8_t> bytes(length);
            for (auto& b : bytes) b = static_cast<uint8_t>(random());
            if (length >= 4 && random() % 2) {
                // A header whose length and CID are plausible.
                static const uint16_t kCids[] = {0x0001, 0x0002, 0x0000, 0x0004, 0x0100, 0x0201, 0x0302, 0x0403};
                L2CAP_WriteBasicHeader(bytes.data(), static_cast<uint16_t>(random() % 120), kCids[random() % 8]);
            }
            input.insert(input.end(), bytes.begin(), bytes.end());
        }
        l2cap_test::recvDriverRun(input.data(), input.size());
    }
    OI_MEMMGR_STATS stats{};
    ASSERT_TRUE(OI_MEMMGR_GetStats(&stats));
    EXPECT_EQ(stats.allocations, 0u);  // every input leaves nothing behind
    OI_MEMMGR_Terminate();
}

}  // namespace
