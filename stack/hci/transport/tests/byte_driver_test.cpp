// Held writes of the byte drivers: what is written while held reaches the descriptor only at
// the outermost release, whole and in order, and never more than the batch limit at a time.

#include "stack/hci/transport/byte_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

class HeldWrites : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
        // Room for every byte a case writes, so a write never waits for this reader.
        fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
        driver_.writeFd = fds_[1];
    }
    void TearDown() override {
        driver_.writeFd = -1;  // the driver was never started: nothing of it to close
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // Writes `bytes` as the transports do, from the driver's write buffer.
    OI_STATUS put(const std::string& bytes) {
        memcpy(driver_.writeBuffer, bytes.data(), bytes.size());
        return driver_.write(driver_.writeBuffer, static_cast<OI_UINT32>(bytes.size()));
    }
    // Everything the descriptor holds now.
    std::string drain() {
        std::string got;
        char buf[8192];
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        return got;
    }

    int fds_[2] = {-1, -1};
    ByteDriver driver_{"test", "read failed: %s\n", "write failed: %s"};
};

TEST_F(HeldWrites, LeaveTogetherInOrderAtTheOutermostRelease) {
    EXPECT_EQ(put("ab"), OI_HCI_TX_COMPLETE);
    EXPECT_EQ(drain(), "ab") << "not held: written at once";

    driver_.holdWrites(true);
    driver_.holdWrites(true);
    EXPECT_EQ(put("1"), OI_HCI_TX_COMPLETE);
    EXPECT_EQ(put("22"), OI_HCI_TX_COMPLETE);
    EXPECT_EQ(drain(), "");
    driver_.holdWrites(false);
    EXPECT_EQ(drain(), "") << "an inner release keeps the batch";
    EXPECT_EQ(put("333"), OI_HCI_TX_COMPLETE);
    driver_.holdWrites(false);
    EXPECT_EQ(drain(), "122333");

    // A release without a hold changes nothing, and the next write goes at once again.
    driver_.holdWrites(false);
    EXPECT_EQ(put("x"), OI_HCI_TX_COMPLETE);
    EXPECT_EQ(drain(), "x");
}

TEST_F(HeldWrites, ALongBatchLeavesEarlyButWholeAndInOrder) {
    std::string expected;
    driver_.holdWrites(true);
    for (int i = 0; i < 40; ++i) {
        std::string packet(1000, static_cast<char>('A' + i % 26));
        expected += packet;
        ASSERT_EQ(put(packet), OI_HCI_TX_COMPLETE);
    }
    std::string early = drain();
    EXPECT_FALSE(early.empty()) << "40 000 bytes are more than one batch";
    EXPECT_LT(early.size(), expected.size());
    driver_.holdWrites(false);
    EXPECT_EQ(early + drain(), expected);
}

}  // namespace
