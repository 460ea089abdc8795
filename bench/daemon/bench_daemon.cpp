// Installation locks beside a bare pthread reader/writer lock, and one bundle's way from
// preflight to finalize beside `cp -a` of the same staged bundle.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "daemon/PVInstallableBundle.h"
#include "installation/lib/installation_locks.h"
#include "platform/containers/ContainerManager.h"
#include "platform/plist/PropertyList.h"
#include "testing/bundles/BundleBuilder.h"
#include "testing/codesign/TestPKI.h"

namespace {

std::vector<std::string> identifiers() {
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) out.push_back("com.example.app" + std::to_string(i));
    return out;
}

void BM_LockUnlockOneIdentifier(benchmark::State& state) {
    platform::Value id("com.example.app");
    for (auto _ : state) {
        lock_identifier_for_writing(id);
        unlock_identifiers(id);
    }
}
BENCHMARK(BM_LockUnlockOneIdentifier);

pthread_rwlock_t gOne = PTHREAD_RWLOCK_INITIALIZER;
void BM_PthreadRwlockOne(benchmark::State& state) {
    for (auto _ : state) {
        pthread_rwlock_wrlock(&gOne);
        pthread_rwlock_unlock(&gOne);
    }
}
BENCHMARK(BM_PthreadRwlockOne);

void BM_LockUnlock64Identifiers(benchmark::State& state) {
    static const auto ids = identifiers();
    std::vector<platform::Value> values(ids.begin(), ids.end());
    std::mt19937 rng(unsigned(state.thread_index()));
    for (auto _ : state) {
        const auto& id = values[rng() % values.size()];
        lock_identifier_for_writing(id);
        unlock_identifiers(id);
    }
}
BENCHMARK(BM_LockUnlock64Identifiers)->Threads(8)->UseRealTime();

pthread_rwlock_t g64[64];
void BM_PthreadRwlock64(benchmark::State& state) {
    static bool ready = [] {
        for (auto& l : g64) pthread_rwlock_init(&l, nullptr);
        return true;
    }();
    (void)ready;
    std::mt19937 rng(unsigned(state.thread_index()));
    for (auto _ : state) {
        auto& l = g64[rng() % 64];
        pthread_rwlock_wrlock(&l);
        pthread_rwlock_unlock(&l);
    }
}
BENCHMARK(BM_PthreadRwlock64)->Threads(8)->UseRealTime();

// A signed app of 1,000 resource files, staged in a scratch root.
struct Staged {
    zelko::testing::ScratchRoot root;
    zelko::testing::BundleBuilder builder{root};
    zelko::testing::TestPKI pki{root};
    std::string staging = "/staging/temp.1";
    std::string app = staging + "/Payload/A.app";
    Staged() {
        std::filesystem::create_directories(root("/etc/zelko"));
        platform::plist::writeFile(
            root("/etc/zelko/DeviceProperties.plist"),
            platform::Value::dictionary({{"ProductVersion", "4.2"}, {"BuildVersion", "21A100"}}),
            platform::plist::Format::XML);
        builder.make(app, "com.example.a");
        for (int i = 0; i < 1000; ++i)
            root.writeFile(app + "/Resources/r" + std::to_string(i / 100) + "/f" + std::to_string(i),
                           std::string(512, 'x'));
        auto identity = pki.platformIdentity();
        builder.sign(app, "com.example.a",
                     platform::Value::dictionary({{"application-identifier", "TEAMID1234.com.example.a"},
                                                  {"com.zelko.private.security.system-application", true}}),
                     &identity);
    }
};

void BM_PreflightToFinalize1000Files(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto staged = std::make_unique<Staged>();
        auto b = PVBundle::bundleForURL<PVExecutableBundle>(
            platform::URL::fileURL(staged->root(staged->app), true), nullptr);
        PVInstallableBundle i(b, platform::URL::fileURL(staged->root(staged->staging), true), 1,
                              platform::Value::dictionary({{"PackageType", "System"}}), nullptr);
        state.ResumeTiming();
        platform::Error e;
        bool ok = i.performPreflightWithError(&e) && i.performVerificationWithError(&e) &&
                  i.performInstallationWithError(&e) && i.postFlightInstallationWithError(&e) &&
                  i.finalizeInstallationWithError(&e);
        state.PauseTiming();
        platform::containers::ContainerManager::shared().drain();
        staged.reset();
        if (!ok) {
            state.SkipWithError(e.description().c_str());
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PreflightToFinalize1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpA1000Files(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto staged = std::make_unique<Staged>();
        std::string command = "cp -a '" + staged->root(staged->app) + "' '" + staged->root("/copy.app") + "'";
        state.ResumeTiming();
        const bool copied = std::system(command.c_str()) == 0;
        state.PauseTiming();
        staged.reset();
        if (!copied) {
            state.SkipWithError("cp -a failed");
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CpA1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
