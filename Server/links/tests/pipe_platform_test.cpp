#include "Server/links/PipePlatform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Server/platform/Chipset.h"
#include "platform/log/Log.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/SpawnedPeer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::nexus::Channel;

Bytes pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + i / 251);
    return b;
}

// The stack as the pipe platform sees it: every write is recorded, and answered from a script
// (then with the default answer). Completions are given by the test, as the stack would.
class ScriptedStack : public PipeStackPort {
  public:
    struct Write {
        uint16_t id;
        Bytes bytes;
        OI_STATUS answer;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Write> writes;
    std::deque<OI_STATUS> script;
    OI_STATUS defaultAnswer = OI_STATUS_SEND_COMPLETE;
    OI_L2CAP_WRITE_CFM complete = nullptr;
    // allocWriteBuffer's answer: status and the size it leaves behind.
    OI_STATUS allocStatus = OI_OK;
    uint32_t allocSize = 1000;
    uint32_t maxWrite = 4096;

    OI_STATUS answer(uint16_t id, const uint8_t* data, uint16_t length, OI_L2CAP_WRITE_CFM cfm) {
        std::lock_guard<std::mutex> g(m);
        complete = cfm;
        OI_STATUS s = defaultAnswer;
        if (!script.empty()) {
            s = script.front();
            script.pop_front();
        }
        writes.push_back({id, Bytes(data, data + length), s});
        cv.notify_all();
        return s;
    }
    OI_STATUS l2capWrite(OI_L2CAP_WRITE_CFM cfm, uint16_t cid, uint8_t* data, uint16_t length) override {
        return answer(cid, data, length, cfm);
    }
    OI_STATUS clSendData(OI_L2CAP_WRITE_CFM cfm, OI_HCI_CONNECTION*, uint16_t id, uint8_t* data,
                         uint16_t length, bool ownsData) override {
        EXPECT_FALSE(ownsData);  // the bytes stay ours, to be kept when refused
        return answer(id, data, length, cfm);
    }
    OI_STATUS allocWriteBuffer(OI_HCI_CONNECTION*, uint8_t** buffer, uint32_t* size) override {
        *size = allocSize;
        if (allocStatus != OI_OK) return allocStatus;
        *buffer = static_cast<uint8_t*>(std::malloc(allocSize));
        std::lock_guard<std::mutex> g(m);
        ++buffersOut;
        return OI_OK;
    }
    void freeWriteBuffer(uint8_t* buffer) override {
        std::free(buffer);
        std::lock_guard<std::mutex> g(m);
        --buffersOut;
        cv.notify_all();
    }
    OI_STATUS maxWriteSize(OI_HCI_CONNECTION*, uint32_t* size) override {
        *size = maxWrite;
        return OI_OK;
    }
    void logPipeStats(uint16_t, uint16_t, bool) override {}
    bool deviceAddress(OI_HCI_CONNECTION*, BD_ADDR* address) override {
        *address = BD_ADDR{{1, 2, 3, 4, 5, 6}};
        return true;
    }
    int buffersOut = 0;

    // Waits until `n` bytes were accepted (answers 0 and 412) in total.
    Bytes waitForBytes(size_t n) {
        std::unique_lock<std::mutex> g(m);
        Bytes all;
        cv.wait_for(g, std::chrono::seconds(20), [&] {
            all.clear();
            for (const Write& w : writes)
                if (w.answer == OI_OK || w.answer == OI_STATUS_SEND_COMPLETE)
                    all.insert(all.end(), w.bytes.begin(), w.bytes.end());
            return all.size() >= n;
        });
        return all;
    }
    size_t waitForWrites(size_t n) {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(20), [&] { return writes.size() >= n; });
        return writes.size();
    }
    size_t writeCount() {
        std::lock_guard<std::mutex> g(m);
        return writes.size();
    }
    void completeWrite(uint16_t id) {
        OI_L2CAP_WRITE_CFM cfm;
        {
            std::lock_guard<std::mutex> g(m);
            cfm = complete;
        }
        ASSERT_TRUE(cfm);
        cfm(id, nullptr, 0, OI_OK);
    }
};

struct RecordingChipset : Chipset {
    std::mutex m;
    std::vector<bool> tags;
    int writeHighPriorityConnection(const BD_ADDR&, int type, uint32_t requester, bool high, bool epa,
                                    bool) override {
        EXPECT_EQ(type, 0);
        EXPECT_EQ(requester, 4u);
        EXPECT_FALSE(epa);
        std::lock_guard<std::mutex> g(m);
        tags.push_back(high);
        return 0;
    }
};

class PipePlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto port = std::make_unique<ScriptedStack>();
        stack = port.get();
        platform()->setStackPortForTesting(std::move(port));
        Chipset::install(&chipset);
    }
    void TearDown() override {
        platform()->destroyAllForTesting();
        platform()->setStackPortForTesting(nullptr);
        platform()->setClockForTesting(nullptr);
        Chipset::install(nullptr);
        for (int fd : fds) ::close(fd);
    }
    static PipePlatform* platform() { return PipePlatform::instance(); }
    int socketPipe(uint16_t id, PipeKind kind = PipeKind::L2capChannel, uint16_t mtu = 2036) {
        int fd = -1;
        const int s = kind == PipeKind::L2capChannel
                          ? platform()->createChannelSocketPipe(nullptr, id, 1, mtu, &fd)
                          : platform()->createSocketPipe(nullptr, id, 1, &fd, 0);
        EXPECT_EQ(s, 0);
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    static void writeAll(int fd, const Bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            const ssize_t n = ::write(fd, b.data() + off, b.size() - off);
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
    }
    static Bytes readExactly(int fd, size_t n) {
        Bytes out(n);
        size_t got = 0;
        pollfd p{fd, POLLIN, 0};
        while (got<n&& ::poll(&p, 1, 20000)> 0) {
            const ssize_t r = ::read(fd, out.data() + got, n - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }

    zelko::testing::ScratchRoot root;
    ScriptedStack* stack = nullptr;
    RecordingChipset chipset;
    std::vector<int> fds;
};

TEST_F(PipePlatformTest, CreatingAnExistingPipeIdGives103AndKeepsTheFirst) {
    const int first = socketPipe(5);
    int fd = -1;
    EXPECT_EQ(platform()->createChannelSocketPipe(nullptr, 5, 1, 100, &fd), PipePlatform::kStatusExists);
    EXPECT_EQ(platform()->createSocketPipe(nullptr, 5, 1, &fd, 0), PipePlatform::kStatusExists);
    platform::nexus::Uuid uuid{};
    EXPECT_EQ(platform()->createNexusPipe(nullptr, 5, ::getpid(), &uuid, 0), PipePlatform::kStatusExists);
    EXPECT_EQ(fd, -1);
    // The first still carries data.
    writeAll(first, pattern(10, 1));
    EXPECT_EQ(stack->waitForBytes(10), pattern(10, 1));
}

// Stack data far beyond the socket's buffer waits in the pending writes and reaches the
// application whole and in order, also when the application reads only later.
TEST_F(PipePlatformTest, ABurstBeyondTheSocketBufferArrivesCompleteAndInOrder) {
    const int fd = socketPipe(7, PipeKind::ScalablePipe);
    Bytes expected;
    for (int i = 0; i < 64; ++i) {
        const Bytes chunk = pattern(16384 + i, i);
        platform()->deliverFromStack(7, chunk.data(), chunk.size(), false);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    platform()->syncOnQueue([] {});
    EXPECT_EQ(readExactly(fd, expected.size()), expected);
    // Data for a pipe that does not exist goes nowhere.
    platform()->receiveFromStack(99, expected.data(), 10);
    platform()->syncOnQueue([] {});
}

// What the application writes reaches the stack in order whatever the stack answers: 412 takes
// it at once, 0 takes it and holds reading until the completion, 410 and other failures refuse
// it, and the bytes are sent again (by the completion or a short timer), not lost.
TEST_F(PipePlatformTest, ApplicationDataReachesTheStackInOrderWhateverItAnswers) {
    struct Case {
        const char* name;
        std::vector<OI_STATUS> script;
        bool completes;  // the test gives a completion after each answer 0
    };
    const Case cases[] = {
        {"all taken at once", {}, false},
        {"queued, completion follows", {OI_OK, OI_OK, OI_OK}, true},
        {"busy, then taken", {OI_STATUS_WRITE_IN_PROGRESS, OI_STATUS_WRITE_IN_PROGRESS}, false},
        {"failed, then taken",
         {OI_STATUS_NO_RESOURCES, OI_STATUS_SEND_COMPLETE, OI_STATUS_NO_RESOURCES},
         false},
    };
    uint16_t id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(stack->m);
            stack->writes.clear();
            stack->script.assign(c.script.begin(), c.script.end());
        }
        const int fd = socketPipe(id, PipeKind::L2capChannel, 500);
        const Bytes out = pattern(6000, id);
        writeAll(fd, out);
        if (c.completes) {
            for (size_t answered = 1; answered <= c.script.size(); ++answered) {
                ASSERT_EQ(stack->waitForWrites(answered), answered);
                stack->completeWrite(id);
            }
        }
        EXPECT_EQ(stack->waitForBytes(out.size()), out);
        std::lock_guard<std::mutex> g(stack->m);
        for (const auto& w : stack->writes) {
            EXPECT_EQ(w.id, id);
            EXPECT_LE(w.bytes.size(), 500u);  // the channel's outgoing MTU
        }
        ++id;
    }
}

TEST_F(PipePlatformTest, AfterAnAnswerOfZeroNothingIsReadUntilTheCompletion) {
    stack->defaultAnswer = OI_OK;
    const int fd = socketPipe(30, PipeKind::L2capChannel, 100);
    writeAll(fd, pattern(100, 1));
    ASSERT_EQ(stack->waitForWrites(1), 1u);
    writeAll(fd, pattern(100, 2));
    // Give the read source every chance to run: it must stay suspended.
    for (int i = 0; i < 20; ++i) {
        platform()->syncOnQueue([] {});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(stack->writeCount(), 1u);
    stack->completeWrite(30);
    ASSERT_EQ(stack->waitForWrites(2), 2u);
    std::lock_guard<std::mutex> g(stack->m);
    EXPECT_EQ(stack->writes[1].bytes, pattern(100, 2));
}

// A scalable pipe whose stack gives no buffer reads through the local one: at most the size the
// stack left behind, and never more than the local buffer holds.
TEST_F(PipePlatformTest, WithoutAStackBufferReadsAreCutToWhatTheStackLeftAndTheLocalBuffer) {
    struct Case {
        OI_STATUS status;
        uint32_t leftSize;
        size_t limit;
    };
    const Case cases[] = {
        {BT_TS_NO_ALTERNATE_TRANSPORT, 244, 244},
        {OI_STATUS_NO_RESOURCES, 5000, PipePlatform::kLocalBufferSize},
        {OI_STATUS_NO_RESOURCES, 0, PipePlatform::kReadSize},
    };
    uint16_t id = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leftSize);
        {
            std::lock_guard<std::mutex> g(stack->m);
            stack->writes.clear();
        }
        stack->allocStatus = c.status;
        stack->allocSize = c.leftSize;
        const int fd = socketPipe(id++, PipeKind::ScalablePipe);
        const Bytes out = pattern(9000, id);
        writeAll(fd, out);
        EXPECT_EQ(stack->waitForBytes(out.size()), out);
        std::lock_guard<std::mutex> g(stack->m);
        size_t largest = 0;
        for (const auto& w : stack->writes) largest = std::max(largest, w.bytes.size());
        EXPECT_LE(largest, c.limit);
    }
    // With a buffer from the stack, every one is given back.
    stack->allocStatus = OI_OK;
    stack->allocSize = 700;
    const int fd = socketPipe(50, PipeKind::ScalablePipe);
    writeAll(fd, pattern(3000, 3));
    stack->waitForBytes(3000);
    // The read that finds the socket empty gives back the last one.
    std::unique_lock<std::mutex> g(stack->m);
    EXPECT_TRUE(stack->cv.wait_for(g, std::chrono::seconds(20), [&] { return stack->buffersOut == 0; }));
}

TEST_F(PipePlatformTest, DestroyingAPipeWhoseReadingIsSuspendedClosesItsSocket) {
    stack->defaultAnswer = OI_OK;
    const int fd = socketPipe(60);
    writeAll(fd, pattern(50, 1));
    ASSERT_EQ(stack->waitForWrites(1), 1u);
    platform()->destroyPipe(60);
    EXPECT_FALSE(platform()->hasPipe(60));
    // The daemon's end is closed: the application reads the end of the stream.
    char c;
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 20000), 0);
    EXPECT_EQ(::read(fd, &c, 1), 0) << errno;
    // A completion arriving afterwards finds no pipe and does nothing.
    stack->completeWrite(60);
    platform()->syncOnQueue([] {});
}

// An application that closed its end: stack data for it is dropped, not retried for ever.
TEST_F(PipePlatformTest, StackDataForAClosedApplicationEndIsDropped) {
    const int fd = socketPipe(70, PipeKind::ScalablePipe);
    ::close(fd);
    fds.pop_back();
    const Bytes chunk = pattern(300000, 1);
    platform()->deliverFromStack(70, chunk.data(), chunk.size(), false);
    platform()->deliverFromStack(70, chunk.data(), chunk.size(), false);
    platform()->syncOnQueue([] {});
    EXPECT_TRUE(platform()->hasPipe(70));
    platform()->destroyPipe(70);
}

// The state dump names each pipe's reading and pending writes, and each socket's buffers as
// the kernel reports them.
TEST_F(PipePlatformTest, StatedumpShowsPendingWritesAndSocketBuffers) {
    const auto saved = platform::log::settings();
    platform::log::Settings logToFile = saved;
    logToFile.file = "/var/log/pipes.log";
    platform::log::configure(logToFile);
    const int fd = socketPipe(0x90, PipeKind::ScalablePipe);
    ASSERT_GE(fd, 0);
    const Bytes big = pattern(1 << 20, 1);
    platform()->deliverFromStack(0x90, big.data(), big.size(), false);
    platform()->deliverFromStack(0x90, big.data(), 100, false);
    platform()->statedump();
    platform::log::configure(saved);
    const std::string text = root.readFile("/var/log/pipes.log");
    for (const char* line :
         {"statedump: ---------- Pipe Platform-specific ----------", "statedump:    0x0090",
          "statedump:       Socket reads suspended: No", "statedump:       Pending writes: 2",
          "statedump: Sockets:", "statedump:       Read buffer size: 0 of ",
          "statedump:       Write low watermark: "})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// ---- Coalescing ------------------------------------------------------------------------

TEST(PipeCoalescing, FlushRuleFollowsLengthsIntervalsHeldSlotsAndMaxHold) {
    constexpr uint64_t ms = 1'000'000;
    struct Step {
        uint64_t at;
        uint32_t length;
        uint32_t held;
        bool flush;
    };
    struct Case {
        const char* name;
        int priority;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // Large packets close together are held after the first, until half the ring is held.
        {"bulk",
         0,
         {{100 * ms, 2000, 1, true},
          {101 * ms, 2000, 1, false},
          {102 * ms, 2000, 2, false},
          {103 * ms, 2000, 16, true}}},
        // Small packets go at once.
        {"small", 0, {{100 * ms, 2000, 1, true}, {101 * ms, 100, 1, true}, {102 * ms, 1979, 1, true}}},
        // Sparse traffic: the average interval climbs above 20 ms.
        {"sparse", 0, {{100 * ms, 2000, 1, true}, {101 * ms, 2000, 1, false}, {300 * ms, 2000, 2, true}}},
        // Isochronous pipes never hold.
        {"isochronous", 3, {{100 * ms, 2000, 1, true}, {101 * ms, 2000, 1, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeCoalescing co;
        for (const Step& s : c.steps) {
            const bool flush = co.shouldFlush(s.at, s.length, c.priority, s.held, 16);
            EXPECT_EQ(flush, s.flush) << "at " << s.at / ms << " ms";
            if (flush) co.lastFlushTime = s.at;
        }
    }
    // 250 ms after the last flush a held stream flushes even while fast.
    PipeCoalescing co;
    uint64_t t = 100 * ms;
    EXPECT_TRUE(co.shouldFlush(t, 2000, 0, 1, 16));
    co.lastFlushTime = t;
    bool flushed = false;
    int steps = 0;
    while (!flushed && steps < 400) flushed = co.shouldFlush(t += ms, 2000, 0, 1, 16), ++steps;
    EXPECT_TRUE(flushed);
    EXPECT_EQ(steps, 251);
}

TEST(PipeCoalescing, TimerDeadlineIsTwiceTheAverageIntervalWithin1And20Ms) {
    constexpr uint64_t ms = 1'000'000;
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 1 * ms}, {300'000, 1 * ms}, {4 * ms, 8 * ms}, {10 * ms, 20 * ms}, {50 * ms, 20 * ms}};
    for (const auto& [average, deadline] : cases) {
        PipeCoalescing co;
        co.averageInterval = average;
        EXPECT_EQ(co.flushDeadline(), deadline) << average;
    }
}

// ---- Kernel channels ----------------------------------------------------------------------

class NexusPipeTest : public PipePlatformTest {
  protected:
    std::unique_ptr<Channel> open(uint16_t id, int priority) {
        platform::nexus::Uuid uuid{};
        EXPECT_EQ(platform()->createNexusPipe(nullptr, id, ::getpid(), &uuid, priority), 0);
        int error = 0;
        auto c = platform::nexus::openClientChannel(uuid, &error);
        EXPECT_TRUE(c) << error;
        return c;
    }
    static void send(Channel& c, const Bytes& b) {
        const int slot = c.nextTxSlot();
        ASSERT_GE(slot, 0);
        std::memcpy(c.txBuffer(slot), b.data(), b.size());
        c.setTxLength(slot, static_cast<uint32_t>(b.size()));
        c.advanceTx(slot);
        c.sync(Channel::Ring::Tx);
    }
    static void waitForSlots(Channel& c, uint32_t n) {
        while (c.rxAvailable() < n) {
            pollfd p{c.descriptor(), POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 20000), 0) << "have " << c.rxAvailable();
            c.clearWake();
        }
    }
};

// Large packets close together are held in the ring until the coalescing timer flushes them;
// the clock the rule sees is the test's.
TEST_F(NexusPipeTest, BulkWritesAreHeldUntilTheTimerFlushesThem) {
    std::atomic<uint64_t> clock{1'000'000'000};
    platform()->setClockForTesting([&] { return clock.load(); });
    auto app = open(80, 0);
    ASSERT_TRUE(app);
    const Bytes big = pattern(2000, 1);
    platform()->deliverFromStack(80, big.data(), big.size(), false);
    platform()->syncOnQueue([] {});
    EXPECT_EQ(app->rxAvailable(), 1u);  // the first sample goes at once
    clock += 1'000'000;
    platform()->deliverFromStack(80, big.data(), big.size(), false);
    platform()->syncOnQueue([] {});
    // Held: the ring's published count stays until the timer (20 ms here) fires.
    EXPECT_EQ(app->rxAvailable(), 1u);
    waitForSlots(*app, 2);
    uint32_t length = 0;
    for (int i = 0; i < 2; ++i) {
        const int slot = app->nextRxSlot(&length);
        ASSERT_GE(slot, 0);
        EXPECT_EQ(Bytes(app->rxBuffer(slot), app->rxBuffer(slot) + length), big);
        app->advanceRx(slot);
    }
    app->sync(Channel::Ring::Rx);
}

// What the application puts in the ring reaches the stack in order, slots gathered into writes.
TEST_F(NexusPipeTest, ApplicationSlotsReachTheStackInOrder) {
    auto app = open(81, 0);
    ASSERT_TRUE(app);
    Bytes expected;
    for (int i = 0; i < 40; ++i) {
        const Bytes b = pattern(100 + i * 40, i);
        expected.insert(expected.end(), b.begin(), b.end());
        // The ring holds 32 slots: wait for room as an application would.
        while (app->txAvailable() == 0) {
            pollfd p{app->descriptor(), POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 20000), 0);
            app->clearWake();
        }
        send(*app, b);
    }
    EXPECT_EQ(stack->waitForBytes(expected.size()), expected);
}

// An isochronous channel writes one slot per stack write and syncs at once; a slot larger
// than its 675-byte buffer is dropped instead of blocking the ring; the link is tagged high
// priority while the pipe exists.
TEST_F(NexusPipeTest, IsochronousChannelsSendSlotByslotAndDropOversizedSlots) {
    auto app = open(82, 3);
    ASSERT_TRUE(app);
    EXPECT_TRUE(platform()->hasIsochronousPipe(nullptr));
    send(*app, pattern(600, 1));
    send(*app, pattern(1000, 2));  // never fits
    send(*app, pattern(675, 3));
    stack->waitForBytes(1275);
    {
        std::lock_guard<std::mutex> g(stack->m);
        ASSERT_EQ(stack->writes.size(), 2u);
        EXPECT_EQ(stack->writes[0].bytes, pattern(600, 1));
        EXPECT_EQ(stack->writes[1].bytes, pattern(675, 3));
    }
    // Stack data is synchronised at once: never held for the timer.
    for (int i = 0; i < 3; ++i) {
        const Bytes big = pattern(2000, i);
        platform()->deliverFromStack(82, big.data(), big.size(), false);
    }
    platform()->syncOnQueue([] {});
    EXPECT_EQ(app->rxAvailable(), 3u);
    platform()->destroyPipe(82);
    EXPECT_FALSE(platform()->hasIsochronousPipe(nullptr));
    std::lock_guard<std::mutex> g(chipset.m);
    EXPECT_EQ(chipset.tags, (std::vector<bool>{true, false}));
}

// A real application process on a nexus pipe: it echoes every slot, so what the stack delivers
// (more than the 32-slot rings hold) comes back to the stack whole and in order.
TEST_F(NexusPipeTest, AnApplicationProcessEchoesStackDataThroughThePipe) {
    const int kPackets = 100;
    zelko::testing::SpawnedPeer app("nexus_peer", {"echo", "-", std::to_string(kPackets)});
    ASSERT_EQ(app.line(), "ready");
    platform::nexus::Uuid uuid{};
    ASSERT_EQ(platform()->createNexusPipe(nullptr, 84, app.pid(), &uuid, 0), 0);
    ASSERT_TRUE(app.send(platform::nexus::uuidString(uuid)));
    Bytes expected;
    for (int i = 0; i < kPackets; ++i) {
        const Bytes b = pattern(1500 + i * 5, i);
        platform()->deliverFromStack(84, b.data(), b.size(), false);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(stack->waitForBytes(expected.size()), expected);
    EXPECT_EQ(app.line(), "echoed " + std::to_string(kPackets));
    EXPECT_EQ(app.wait(), 0);
}

// A channel's stack write that fails keeps its bytes and sends them again.
TEST_F(NexusPipeTest, RefusedChannelBytesAreSentAgain) {
    {
        std::lock_guard<std::mutex> g(stack->m);
        stack->script = {OI_STATUS_WRITE_IN_PROGRESS, OI_STATUS_NO_RESOURCES};
    }
    auto app = open(83, 0);
    ASSERT_TRUE(app);
    send(*app, pattern(500, 9));
    EXPECT_EQ(stack->waitForBytes(500), pattern(500, 9));
}

}  // namespace
