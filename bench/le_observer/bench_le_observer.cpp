// The daemon's LE observer without a controller, as the stack's found callback feeds it:
// advertising reports per second through handleAdvertisingReport with 1, 8 and 32 scanning
// sessions (each accepting every report), and the heap the observer and the LE device manager
// hold after 100 and after 10,000 advertisers of rotating private addresses (the caches are
// bounded, so the second stays near the first). Also the Quasp accessory-key ratchet, a
// counter's worth of steps, beside the same chain of AES-128 ECB blocks through one context of
// the crypto library. The stack's own report decoding, the floor of the first rows, is timed by
// bench/stack_le_scan's program in the same run (run.sh).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Server/core/Session.h"
#include "Server/core/WorkQueue.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/le/LeObserver.h"
#include "stack/le/le_quasp.h"

namespace {

std::atomic<uint64_t> delivered{0};
std::string g_root;

// The observer as a stack start leaves it, its deliveries counted; every session an app in the
// foreground. The device records live in a scratch root removed at exit.
void setUpObserver() {
    static const bool ready = [] {
        char dir[] = "/tmp/bench-le-observer.XXXXXX";
        if (const char* made = ::mkdtemp(dir)) {
            g_root = made;
            ::setenv("ZELKO_ROOT", g_root.c_str(), 1);
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(g_root, ignored);
            });
        }
        LeDeviceManager::instance()->protectedCacheLoaded(0, 0);
        LeObserver* o = LeObserver::instance();
        o->setIdleForTesting();
        o->setSessionStandingSource([](Session*) { return std::pair<bool, int>{false, kAppStateForeground}; });
        o->setDeliveryForTesting([](Session*, const LeDeviceId&, std::shared_ptr<const AdvertisingData>,
                                    const std::vector<BluetoothUUID>&) { ++delivered; });
        return true;
    }();
    (void)ready;
}

// What a heart-rate band advertises: its name and 180D, connectable.
AdvertisingData band() {
    AdvertisingData d;
    d.localName = "Band";
    d.serviceUuids = {BluetoothUUID::fromUInt16(0x180D), BluetoothUUID::fromUInt16(0x180F)};
    d.txPowerPresent = true;
    d.txPowerLevel = 4;
    return d;
}

struct Sessions {
    std::vector<std::unique_ptr<Session>> all;
    explicit Sessions(int n) {
        LeScanOptions options;
        options.allowDuplicates = true;  // each report reaches every session
        for (int i = 0; i < n; ++i) {
            all.push_back(std::make_unique<Session>("com.example.scanner" + std::to_string(i)));
            LeObserver::instance()->startScan(all.back().get(), options);
        }
    }
    ~Sessions() {
        for (auto& s : all) LeObserver::instance()->stopScan(s.get());
    }
};

void BM_ReportsThroughTheObserver(benchmark::State& state) {
    setUpObserver();
    const int agents = static_cast<int>(state.range(0));
    Sessions sessions(agents);
    LeDeviceAddress address;
    address.type = 1;
    address.bytes = {0x5A, 0x1B, 0x2C, 0x11, 0x22, 0x33};
    const AdvertisingData report = band();
    delivered = 0;
    // On the LE queue, where the stack's found callback posts each report.
    lowEnergyQueue().sync([&] {
        for (auto _ : state)
            LeObserver::instance()->handleAdvertisingReport(address, 0, std::make_shared<AdvertisingData>(report), -60);
    });
    if (delivered != static_cast<uint64_t>(state.iterations()) * agents)
        state.SkipWithError("a report did not reach every session");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportsThroughTheObserver)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

size_t heapInUse() {
    malloc_trim(0);
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Advertisers met once each, every one from a new resolvable private address: the heap in use
// after them beside before the first (the same count of advertisers for both arguments' runs).
void BM_RotatingAddresses(benchmark::State& state) {
    setUpObserver();
    static uint32_t next = 0;
    Sessions sessions(1);
    const AdvertisingData report = band();
    const size_t count = static_cast<size_t>(state.range(0));
    size_t grown = 0;
    for (auto _ : state) {
        lowEnergyQueue().sync([] {});
        const size_t before = heapInUse();
        lowEnergyQueue().sync([&] {
            for (size_t i = 0; i < count; ++i, ++next) {
                LeDeviceAddress address;
                address.type = 1;
                address.bytes = {static_cast<uint8_t>(0x40 | (next >> 24 & 0x3F)), static_cast<uint8_t>(next >> 16),
                                 static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next), 0x77, 0x01};
                LeObserver::instance()->handleAdvertisingReport(address, 0, std::make_shared<AdvertisingData>(report), -70);
            }
        });
        // The device manager's writes behind them are part of what they cost.
        lowEnergyQueue().sync([] {});
        const size_t after = heapInUse();
        grown = after > before ? after - before : 0;
    }
    state.counters["heap_bytes"] = static_cast<double>(grown);
    state.counters["report_cache"] = static_cast<double>(LeObserver::instance()->reportCacheSize());
}
// Fresh advertisers each run; the 10,000 follow the 100 in one process, so the caches are the
// same ones and whatever is not bounded shows as growth.
BENCHMARK(BM_RotatingAddresses)->Arg(100)->Arg(10000)->Iterations(1)->UseRealTime();

// A counter's worth of ratchet steps (the most a report may ask for).
void BM_RatchetSteps(benchmark::State& state) {
    OI_BYTE key[QSP_KEY_SIZE] = {0x11, 0x22, 0x33};
    for (auto _ : state) {
        for (int i = 0; i < QSP_MAX_RATCHET_STEPS; ++i) QSP_RatchetStep(key, key);
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(state.iterations() * QSP_MAX_RATCHET_STEPS);
}
BENCHMARK(BM_RatchetSteps)->UseRealTime();

// The same chain (each block the next key) through one context of the library, re-keyed per step.
void BM_PlainAesEcbChain(benchmark::State& state) {
    unsigned char key[16] = {0x11, 0x22, 0x33};
    const unsigned char zero[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        for (int i = 0; i < QSP_MAX_RATCHET_STEPS; ++i) {
            int length = 0;
            EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_EncryptUpdate(ctx, key, &length, zero, 16);
        }
        benchmark::DoNotOptimize(key);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations() * QSP_MAX_RATCHET_STEPS);
}
BENCHMARK(BM_PlainAesEcbChain)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
