// Sealed frames at their floor: a paired session sealing and opening frames beside the same
// AES-256-GCM calls made straight on libcrypto with one key and counter nonces.
#include <benchmark/benchmark.h>

#include "media/client/fuzz/PairingFuzzSupport.h"
#include "platform/pairing/Crypto.h"

namespace {

// The static is built on the first call only, so state setup runs once per process, and each later
// call returns the same pair. Calling this ahead of a timed loop keeps the handshake out of the
// measurement.
pairing_fuzz::Pair& paired() {
    static pairing_fuzz::Pair pair = [] {
        pairing_fuzz::useScratchRoot();
        pairing_fuzz::run(kSVCryptoPairingStateSetup);
        return pairing_fuzz::run(kSVCryptoPairingStateVerify);
    }();
    return pair;
}

void BM_SealedFrames(benchmark::State& state) {
    auto& p = paired();
    const std::string frame(size_t(state.range(0)), 'f');
    for (auto _ : state) {
        auto sealed = p.initiator->seal(frame);
        // Each frame is opened straight after it is sealed, in the same order, so the two sessions
        // advance together.
        auto opened = p.accessory->open(*sealed);
        if (!opened) {
            state.SkipWithError("a frame did not open");
            break;
        }
        benchmark::DoNotOptimize(opened);
    }
    // An iteration counts the plaintext once although it is both sealed and opened: 64 bytes, not
    // 128, for Arg(64).
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealedFrames)->Arg(64)->Arg(16384);

void BM_RawGCM(benchmark::State& state) {
    const std::string key = platform::pairing::randomBytes(32);
    const std::string frame(size_t(state.range(0)), 'f');
    uint64_t counter = 0;
    for (auto _ : state) {
        // GCM must not see a nonce twice under one key. The counter may restart at 0 on each run
        // because the key is drawn afresh.
        const std::string nonce = platform::pairing::counterNonce(counter++);
        auto sealed = platform::pairing::aes256GcmSeal(key, nonce, "", frame);
        auto opened = platform::pairing::aes256GcmOpen(key, nonce, "", *sealed);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawGCM)->Arg(64)->Arg(16384);

void BM_PairVerify(benchmark::State& state) {
    // Forces the one-off setup here, leaving only verify runs in the loop.
    paired();
    for (auto _ : state) {
        auto p = pairing_fuzz::run(kSVCryptoPairingStateVerify);
        if (!p.accessory->isValid()) {
            state.SkipWithError("verify failed");
            break;
        }
    }
}
BENCHMARK(BM_PairVerify)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
