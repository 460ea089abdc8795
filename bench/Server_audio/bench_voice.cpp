// The hands-free receive path beside its floors: a 60-byte CVSD packet from the stack's callback
// (its one copy, the hop to the telephony queue, the profile lock and the write into the output
// ring) until the ring's reader sees it, next to one bare copy and one bare queue hop. Each
// figure is the latency of one packet, the next sent only once the last arrived. And how long
// one evaluation of the calls (an active call and a waiting one against the stored active one)
// keeps the telephony queue busy, beside the same bare queue hop.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "Server/audio/AudioRingBuffer.h"
#include "Server/core/WorkQueue.h"
#include "Server/handsfree/HandsfreeAGProfile.h"
#include "Server/core/Locks.h"
#include "platform/audio/BluetoothAudioPlugin.h"

namespace {

constexpr uint32_t kScoPacket = 60;

// Waits on the bench thread for what a queue block signals.
struct Arrival {
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false;
    void signal() {
        std::lock_guard l(m);
        arrived = true;
        cv.notify_one();
    }
    void wait() {
        std::unique_lock l(m);
        cv.wait(l, [this] { return arrived; });
        arrived = false;
    }
};

void BM_ScoReceiveToOutputRing(benchmark::State& state) {
    WorkQueue& queue = telephonyQueue();
    auto region = platform::audio::btaudio::createRingRegion(4096);
    BT::AudioRingBuffer writer, reader;
    writer.attach(region->data(), region->size());
    reader.attach(region->data(), region->size());
    RecursiveMutex profileLock;
    Arrival arrival;
    std::vector<uint8_t> stackBuffer(kScoPacket, 0x5A), out(kScoPacket);
    for (auto _ : state) {
        // As the stack's SCO data callback: its buffer is gone once the callback returns.
        std::vector<uint8_t> bytes(stackBuffer.begin(), stackBuffer.end());
        queue.async([&, bytes = std::move(bytes)] {
            {
                MutexGuard g(profileLock);
                benchmark::DoNotOptimize(writer.write(bytes.data(), static_cast<uint32_t>(bytes.size())));
            }
            arrival.signal();
        });
        arrival.wait();
        benchmark::DoNotOptimize(reader.read(out.data(), kScoPacket));
    }
    state.counters["ns_per_packet"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScoReceiveToOutputRing)->UseRealTime();

void BM_OneCopy(benchmark::State& state) {
    std::vector<uint8_t> in(kScoPacket, 0x5A), out(kScoPacket);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), kScoPacket);
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_packet"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OneCopy);

void BM_OneQueueHop(benchmark::State& state) {
    WorkQueue& queue = telephonyQueue();
    Arrival arrival;
    for (auto _ : state) {
        queue.async([&] { arrival.signal(); });
        arrival.wait();
    }
    state.counters["ns_per_packet"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OneQueueHop)->UseRealTime();

BT::CallInfo call(uint8_t id, uint32_t index, uint32_t callState, const char* number) {
    UUID::Bytes bytes{};
    bytes[0] = id;
    BT::CallInfo c{UUID(bytes)};
    c.index = index;
    c.state = callState;
    c.number = PhoneNumber(number);
    c.name = "Caller";
    return c;
}

void BM_TelephonyQueueBusyPerEvaluation(benchmark::State& state) {
    WorkQueue& queue = telephonyQueue();
    CallList stored, list;
    stored.add(call(1, 1, BT::kCallStateActive, "+15550100"));
    list.add(call(1, 1, BT::kCallStateActive, "+15550100"));
    list.add(call(2, 2, BT::kCallStateWaiting, "+15550111"));
    RecursiveMutex profileLock;
    Arrival arrival;
    uint64_t busyNs = 0;
    for (auto _ : state) {
        queue.async([&] {
            const auto start = std::chrono::steady_clock::now();
            {
                MutexGuard g(profileLock);
                bool dialPending = false;
                benchmark::DoNotOptimize(HandsfreeAGProfile::evaluateCalls(list, stored, dialPending));
            }
            busyNs += static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
            arrival.signal();
        });
        arrival.wait();
    }
    state.counters["busy_ns"] = static_cast<double>(busyNs) / static_cast<double>(state.iterations());
    state.counters["ns_per_packet"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TelephonyQueueBusyPerEvaluation)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
