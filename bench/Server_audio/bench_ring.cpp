// The audio ring's cost per packet (one write and one read, each with its checks of the shared
// header) beside its floor: the two copies a packet needs in and out, done with memcpy.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Server/audio/AudioRingBuffer.h"
#include "platform/audio/BluetoothAudioPlugin.h"

namespace {

constexpr uint32_t kPacket = 608;  // an SBC media packet's payload

void BM_RingPacketRoundTrip(benchmark::State& state) {
    auto region = platform::audio::btaudio::createRingRegion(16384);
    BT::AudioRingBuffer writer, reader;
    writer.attach(region->data(), region->size());
    reader.attach(region->data(), region->size());
    std::vector<uint8_t> in(kPacket, 0x5A), out(kPacket);
    for (auto _ : state) {
        benchmark::DoNotOptimize(writer.writePacket(in.data(), kPacket));
        benchmark::DoNotOptimize(reader.readPacket(out.data(), kPacket));
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_packet"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RingPacketRoundTrip);

void BM_MemcpyFloor(benchmark::State& state) {
    std::vector<uint8_t> in(kPacket, 0x5A), area(16384), out(kPacket);
    size_t offset = 0;
    for (auto _ : state) {
        std::memcpy(area.data() + offset, in.data(), kPacket);
        std::memcpy(out.data(), area.data() + offset, kPacket);
        benchmark::ClobberMemory();
        offset = (offset + kPacket + 2) % (area.size() - kPacket);
    }
    state.counters["ns_per_packet"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MemcpyFloor);

}  // namespace

BENCHMARK_MAIN();
