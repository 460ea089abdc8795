// The serial port bridge on real pseudo-terminals: the terminal's set-up, bytes both ways with
// one read in flight, a terminal whose other side went away, a terminal nobody reads, and
// closing.

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Server/managers/Device.h"
#include "Server/platform/tests/LogCapture.h"
#include "Server/serial/ComPortHandler.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool eventually(const std::function<bool()>& condition, int seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// An owner that records what reaches "the device".
class RecordingHandler : public ComPortHandler {
  public:
    explicit RecordingHandler(uint32_t bound = 15105) : ComPortHandler(0, true, 1007, bound) {}
    Bytes sent() {
        std::lock_guard<std::mutex> g(m_);
        return sent_;
    }
    size_t sends() {
        std::lock_guard<std::mutex> g(m_);
        return sends_;
    }
    std::atomic<int> drained{0};

  protected:
    bool sendToDevice(Device*, const uint8_t* bytes, size_t length) override {
        std::lock_guard<std::mutex> g(m_);
        sent_.insert(sent_.end(), bytes, bytes + length);
        ++sends_;
        return true;
    }
    void terminalDrained(Device*) override { ++drained; }

  private:
    std::mutex m_;
    Bytes sent_;
    size_t sends_ = 0;
};

// What a local program does: opens the terminal by its name.
struct Terminal {
    int fd = -1;
    explicit Terminal(const std::string& name) { fd = open(name.c_str(), O_RDWR | O_NOCTTY); }
    ~Terminal() {
        if (fd >= 0) close(fd);
    }
    void write(const Bytes& b) const { ASSERT_EQ(::write(fd, b.data(), b.size()), ssize_t(b.size())); }
    // Reads until `want` bytes came, the terminal ended, or 30 s went by.
    Bytes read(size_t want) const {
        Bytes out;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (out.size() < want && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

class ComPortHandlerTest : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    tethrad_test::LogCapture log{root};
    Device one{BD_ADDR{{1, 2, 3, 4, 5, 6}}};
    Device two{BD_ADDR{{1, 2, 3, 4, 5, 7}}};
};

TEST_F(ComPortHandlerTest, TerminalIsRawFastOwnerOnlyAndOnePerDevice) {
    RecordingHandler h;
    EXPECT_EQ(h.getPtyName(&one), "");
    ASSERT_TRUE(h.openPort(&one));
    const std::string name = h.getPtyName(&one);
    ASSERT_FALSE(name.empty());
    // A second open keeps the terminal; another device gets its own.
    ASSERT_TRUE(h.openPort(&one));
    EXPECT_EQ(h.getPtyName(&one), name);
    ASSERT_TRUE(h.openPort(&two));
    EXPECT_NE(h.getPtyName(&two), name);

    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Terminal t(name);
    ASSERT_GE(t.fd, 0);
    struct termios2 tio {};
    ASSERT_EQ(ioctl(t.fd, TCGETS2, &tio), 0);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_ospeed, ComPortHandler::kLineSpeed);
    EXPECT_EQ(tio.c_ispeed, ComPortHandler::kLineSpeed);
    // Raw: a CR and control bytes pass as they are, without a line end.
    const Bytes controls = {'a', '\r', 0x03, 0x04, 0x7F, 0x00, '\n'};
    t.write(controls);
    ASSERT_TRUE(eventually([&] { return h.sent().size() == controls.size(); }));
    EXPECT_EQ(h.sent(), controls);
    h.closeAllLater();
    h.drainForTests();
}

TEST_F(ComPortHandlerTest, BothWaysWithOneReadInFlight) {
    RecordingHandler h;
    ASSERT_TRUE(h.openPort(&one));
    Terminal t(h.getPtyName(&one));
    ASSERT_GE(t.fd, 0);

    // Device to terminal: chunks arrive whole and in order.
    const Bytes fromDevice = pattern(3000);
    h.writeToPort(&one, fromDevice.data(), 1000);
    h.writeToPort(&one, fromDevice.data() + 1000, 2000);
    EXPECT_EQ(t.read(fromDevice.size()), fromDevice);

    // Terminal to device: the first read waits for its write to complete before the next.
    const Bytes first = {1, 2, 3};
    t.write(first);
    ASSERT_TRUE(eventually([&] { return h.sends() == 1; }));
    EXPECT_TRUE(h.isReadSuspendedForTests(&one));
    t.write({4, 5});
    // Readable, yet not read until the resume (a short look: nothing should happen).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(h.sends(), 1u);
    EXPECT_EQ(h.readCountForTests(&one), 1u);
    h.resumeReading(&one);
    ASSERT_TRUE(eventually([&] { return h.sent().size() == 5; }));
    EXPECT_EQ(h.sent(), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(h.sends(), 2u);

    // A read takes at most the read size: 2500 bytes need at least three.
    const Bytes big = pattern(2500);
    const size_t before = h.sent().size();
    t.write(big);
    ASSERT_TRUE(eventually([&] {
        if (h.isReadSuspendedForTests(&one)) h.resumeReading(&one);
        return h.sent().size() == before + big.size();
    }));
    const Bytes sent = h.sent();
    EXPECT_EQ(Bytes(sent.begin() + long(before), sent.end()), big);
    EXPECT_GE(h.sends(), 2u + 3u);

    // No port: nothing happens, the error is told.
    EXPECT_FALSE(h.writeToPort(&two, first.data(), first.size()));
    h.resumeReading(&two);
    EXPECT_TRUE(log.contains("No such device, can't read from the tty"));
    h.closeAllLater();
    h.drainForTests();
}

TEST_F(ComPortHandlerTest, ClosedTerminalSuspendsReadingUntilItIsOpenAgain) {
    RecordingHandler h;
    ASSERT_TRUE(h.openPort(&one));
    const std::string name = h.getPtyName(&one);
    // The bridge keeps its own end of the terminal open, so a program closing it ends nothing:
    // the next program finds the terminal as it was.
    {
        Terminal t(name);
        t.write({9});
        ASSERT_TRUE(eventually([&] { return h.sends() == 1; }));
    }
    h.resumeReading(&one);
    EXPECT_FALSE(h.isReadSuspendedForTests(&one));

    // Without that end, the last close leaves the terminal at its end for ever: reading stops
    // rather than spin on it.
    h.closeSlaveForTests(&one);
    { Terminal gone(name); }
    ASSERT_TRUE(eventually([&] { return log.contains("Error reading - errno is"); }));
    EXPECT_TRUE(h.isReadSuspendedForTests(&one));
    const uint64_t reads = h.readCountForTests(&one);
    // A retry a second later finds the terminal still at its end (one more read at most).
    Terminal again(name);
    ASSERT_GE(again.fd, 0);
    again.write({7, 8});
    ASSERT_TRUE(eventually([&] { return h.sent() == Bytes({9, 7, 8}); }));
    EXPECT_LE(h.readCountForTests(&one), reads + 4);
    EXPECT_EQ(log.count("Error reading - errno is"), 1u);
    h.closeAllLater();
    h.drainForTests();
}

TEST_F(ComPortHandlerTest, TerminalNobodyReadsHoldsTheDeviceBackAndLosesNothing) {
    constexpr uint32_t kBound = 8192;
    RecordingHandler h(kBound);
    ASSERT_TRUE(h.openPort(&one));
    Terminal t(h.getPtyName(&one));
    ASSERT_GE(t.fd, 0);
    // Up to the bound the terminal is not behind, whatever it has written of it yet.
    const Bytes all = pattern(400000);
    size_t off = 0;
    for (; off + 1000 <= kBound; off += 1000)
        EXPECT_FALSE(h.writeToPort(&one, all.data() + off, 1000)) << off;
    // One write far larger than a terminal buffers can't end while nobody reads: from it on the
    // terminal is behind, and stays so however much of the small writes before it went out.
    // (Small writes alone can go past the bound and be caught up with while the terminal still
    // has room, which rightly tells the owner drained before the terminal was ever full.)
    const size_t stuck = 300000;
    EXPECT_TRUE(h.writeToPort(&one, all.data() + off, stuck));
    for (off += stuck; off < all.size(); off += 1000)
        EXPECT_TRUE(h.writeToPort(&one, all.data() + off, std::min<size_t>(1000, all.size() - off))) << off;
    EXPECT_EQ(h.drained.load(), 0);
    EXPECT_EQ(t.read(all.size()), all);
    ASSERT_TRUE(eventually([&] { return h.drained.load() == 1; }));
    h.closeAllLater();
    h.drainForTests();
    EXPECT_EQ(h.drained.load(), 1);
}

TEST_F(ComPortHandlerTest, ClosingASuspendedPortReleasesTheTerminal) {
    RecordingHandler h;
    ASSERT_TRUE(h.openPort(&one));
    const std::string name = h.getPtyName(&one);
    {
        Terminal t(name);
        t.write({1});
        ASSERT_TRUE(eventually([&] { return h.isReadSuspendedForTests(&one); }));
        // A writer stuck on a full terminal must not keep it either.
        const Bytes lots = pattern(200000);
        h.writeToPort(&one, lots.data(), lots.size());
    }
    h.closePortLater(&one);
    h.drainForTests();
    EXPECT_EQ(h.getPtyName(&one), "");
    // The terminal goes once the bridge let go of both ends.
    EXPECT_TRUE(eventually([&] { return access(name.c_str(), F_OK) != 0; }));
    // Reopening the device gives a working terminal again.
    ASSERT_TRUE(h.openPort(&one));
    Terminal t(h.getPtyName(&one));
    t.write({2});
    ASSERT_TRUE(eventually([&] { return h.sent() == Bytes({1, 2}); }));
    h.closeAllLater();
    h.drainForTests();
}

}  // namespace
