// The senders' timing beside its floor: the jitter of a timed sender's cycles (how far each
// start is from one period after the previous one), the A2DP one at 2 ms and the hands-free one
// at CVSD's 3750 us (its whole step under the gateway's lock), next to a bare loop that only
// sleeps until absolute deadlines of the same period; how long each hands-free step holds the
// gateway's lock, against a quarter of its period; and
// the heap allocations a media packet costs on its way through the media side (none allowed).

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "Server/audio/A2DPMediaTiming.h"
#include "Server/audio/AudioSendThread.h"
#include "Server/audio/HFPSendThread.h"

namespace {

std::atomic<uint64_t> allocations{0};

constexpr uint64_t kPeriodUs = 2000;
constexpr uint64_t kHfpPeriodUs = 3750;
constexpr int kCycles = 500;

uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Deviations of consecutive starts from the period.
struct Lateness {
    explicit Lateness(uint64_t periodUs = kPeriodUs) : periodUs(periodUs) {}
    uint64_t periodUs;
    std::vector<uint64_t> ns;
    uint64_t last = 0;
    void start(uint64_t now) {
        if (last) {
            const uint64_t gap = now - last, period = periodUs * 1000;
            ns.push_back(gap > period ? gap - period : period - gap);
        }
        last = now;
    }
    void report(benchmark::State& state) {
        std::sort(ns.begin(), ns.end());
        double sum = 0;
        for (uint64_t v : ns) sum += static_cast<double>(v);
        state.counters["mean_us"] = sum / static_cast<double>(ns.size()) / 1000;
        state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000;
        state.counters["max_us"] = static_cast<double>(ns.back()) / 1000;
    }
};

// A timed sender whose step records how late it started against deadline k.
class ProbeSender : public TimedAudioSendThread {
  public:
    ProbeSender(Lateness& out, std::mutex& m, std::condition_variable& cv, bool& done)
        : TimedAudioSendThread("bench sender"), out_(out), m_(m), cv_(cv), done_(done) {}

  protected:
    uint64_t periodMicroseconds() override { return kPeriodUs; }
    bool step() override {
        out_.start(nowNs());
        if (++cycle_ <= kCycles) return true;
        std::lock_guard lock(m_);
        done_ = true;
        cv_.notify_all();
        return false;
    }

  private:
    Lateness& out_;
    std::mutex& m_;
    std::condition_variable& cv_;
    bool& done_;
    int cycle_ = 0;
};

void BM_TimedSenderLateness(benchmark::State& state) {
    for (auto _ : state) {
        Lateness lateness;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        auto* sender = new ProbeSender(lateness, m, cv, done);  // deletes itself
        if (!sender->start()) {
            state.SkipWithError("cannot start the sender");
            return;
        }
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
        lock.unlock();
        lateness.report(state);
    }
}
BENCHMARK(BM_TimedSenderLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The gateway's side of a hands-free sender with an idle link: its lock and its context; the
// ring stays empty, so each step is the lock, the accounting and a failed fill.
class IdleGateway : public HFPSendThreadHost {
  public:
    RecursiveMutex& profileLock() override { return lock; }
    bool sendContext(uint16_t, HFPAudioDeviceInterface** device, HFPSendThread** s) override {
        if (device) *device = nullptr;
        if (s) *s = sender;
        return true;
    }
    OI_HCI_CONNECTION* scoConnection(uint16_t) override { return nullptr; }
    OI_STATUS writeScoPacket(OI_HCI_CONNECTION*, const uint8_t*, uint8_t) override { return OI_OK; }
    RecursiveMutex lock;
    HFPSendThread* sender = nullptr;
};

class ProbeHFPSender : public HFPSendThread {
  public:
    ProbeHFPSender(IdleGateway& gateway, Lateness& out, std::vector<uint64_t>& holds, std::mutex& m,
                   std::condition_variable& cv, bool& done)
        : HFPSendThread(gateway, 1, 64, 30, 1, kCodecCVSD), out_(out), holds_(holds), m_(m), cv_(cv), done_(done) {}

  protected:
    bool step() override {
        const uint64_t start = nowNs();
        out_.start(start);
        if (++cycle_ <= kCycles) {
            // The whole step runs under the gateway's lock.
            const bool more = HFPSendThread::step();
            holds_.push_back(nowNs() - start);
            return more;
        }
        std::lock_guard lock(m_);
        done_ = true;
        cv_.notify_all();
        return false;
    }

  private:
    Lateness& out_;
    std::vector<uint64_t>& holds_;
    std::mutex& m_;
    std::condition_variable& cv_;
    bool& done_;
    int cycle_ = 0;
};

void BM_HFPSenderLateness(benchmark::State& state) {
    for (auto _ : state) {
        Lateness lateness(kHfpPeriodUs);
        std::vector<uint64_t> holds;
        holds.reserve(kCycles);
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        // Outlives the sender, which takes its lock while it deletes itself.
        static IdleGateway gateway;
        ProbeHFPSender* sender = nullptr;
        {
            MutexGuard g(gateway.lock);
            sender = new ProbeHFPSender(gateway, lateness, holds, m, cv, done);  // deletes itself
            gateway.sender = sender;
        }
        if (!sender->start()) {
            state.SkipWithError("cannot start the sender");
            return;
        }
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
        lock.unlock();
        lateness.report(state);
        std::sort(holds.begin(), holds.end());
        double sum = 0;
        for (uint64_t v : holds) sum += static_cast<double>(v);
        state.counters["hold_mean_us"] = holds.empty() ? 0 : sum / static_cast<double>(holds.size()) / 1000;
        state.counters["hold_max_us"] = holds.empty() ? 0 : static_cast<double>(holds.back()) / 1000;
        state.counters["quarter_period_us"] = static_cast<double>(kHfpPeriodUs) / 4;
    }
}
BENCHMARK(BM_HFPSenderLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareAbsoluteSleep(benchmark::State& state) {
    const auto periodUs = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        Lateness lateness(periodUs);
        uint64_t deadline = nowNs();
        for (int i = 0; i < kCycles; ++i) {
            deadline += periodUs * 1000;
            timespec ts{static_cast<time_t>(deadline / 1000000000ull), static_cast<long>(deadline % 1000000000ull)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
            }
            lateness.start(nowNs());
        }
        lateness.report(state);
    }
}
BENCHMARK(BM_BareAbsoluteSleep)
    ->Arg(kPeriodUs)
    ->Arg(kHfpPeriodUs)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A media packet through the media side: header, clock, trace point and the AVDTP call (which
// refuses it at once here: no stack runs).
void BM_MediaPacketAllocations(benchmark::State& state) {
    A2DPStreamConfigList list{A2DPSystemFacts{}};
    RecursiveMutex lock;
    A2DPStreamConfig* r = list.create(BD_ADDR{{1, 2, 3, 4, 5, 6}}, nullptr);
    r->handle = 1;
    A2DPMediaTiming timing(list, lock);
    timing.startStreaming(1);
    std::vector<uint8_t> payload(590, 0x5A);
    const uint64_t before = allocations;
    uint64_t packets = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(timing.sendMediaPacket(payload.data(), 590, 5, 1));
        ++packets;
    }
    state.counters["allocations_per_packet"] =
        static_cast<double>(allocations - before) / static_cast<double>(packets ? packets : 1);
}
BENCHMARK(BM_MediaPacketAllocations);

}  // namespace

// Counting every allocation of the process; kept out of line so that the compiler does not
// pair an inlined malloc with a sized delete.
__attribute__((noinline)) void* operator new(size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
