// Bytes per second from a local program's terminal to "the device" through the serial port
// bridge (reads of at most 1007 bytes, one in flight: the next read waits for the previous
// send's completion, here reported at once), beside a raw copy of the same bytes through a
// pseudo-terminal read in 1007-byte pieces on one thread, so the ratio is what the bridge's
// suspend, resume and queue hops cost.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Server/managers/Device.h"
#include "Server/serial/ComPortHandler.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr uint32_t kReadSize = 1007;

class CountingBridge : public ComPortHandler {
  public:
    CountingBridge() : ComPortHandler(0, true, kReadSize, 15105) {}
    void waitFor(size_t total) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return received_ >= total; });
    }

  protected:
    bool sendToDevice(Device* device, const uint8_t*, size_t length) override {
        // The device's write confirmation, at once.
        resumeReading(device);
        // Counted last and told under the lock: once the waiter sees the bytes, this call is
        // done with the bridge, which the benchmark then destroys.
        std::lock_guard<std::mutex> g(m_);
        received_ += length;
        cv_.notify_one();
        return true;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    size_t received_ = 0;
};

void writeAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void BM_PtyBridge(benchmark::State& state) {
    static Device device(BD_ADDR{{1, 2, 3, 4, 5, 6}});
    CountingBridge bridge;
    if (!bridge.openPort(&device)) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    int terminal = open(bridge.getPtyName(&device).c_str(), O_RDWR | O_NOCTTY);
    const std::vector<uint8_t> bytes(kChunk, 0x5A);
    size_t total = 0;
    for (auto _ : state) {
        writeAll(terminal, bytes);
        total += bytes.size();
        bridge.waitFor(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    close(terminal);
    bridge.closeAllLater();
    bridge.drainForTests();
}
BENCHMARK(BM_PtyBridge)->UseRealTime();

void BM_RawPtyCopy(benchmark::State& state) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    const std::vector<uint8_t> bytes(kChunk, 0x5A);
    std::vector<uint8_t> buffer(kReadSize);
    size_t total = 0;
    for (auto _ : state) {
        // The writer on its own thread, as the local program is; the reader takes 1007 at a time.
        std::thread writer([&] { writeAll(slave, bytes); });
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = read(master, buffer.data(), buffer.size());
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        writer.join();
        total += got;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    close(master);
    close(slave);
}
BENCHMARK(BM_RawPtyCopy)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
