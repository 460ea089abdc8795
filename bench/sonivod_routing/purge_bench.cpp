// The hosted-routing purge over 100 and 1,000 hosted endpoints beside its floor: one pass that
// builds the two device-group tables the purge starts from. A purge that compared every pair of
// groups would grow with the square of the endpoints; the ratio shows it stays a small factor.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "media/routing/SVDAVHostedRouting.h"

namespace {

// N hosted endpoints in groups of four, each with two output devices; half of them are still
// discovered, and every tenth discovered group has gained a device.
struct Fixture {
    std::vector<std::shared_ptr<SVAVConcreteEndpoint>> owned;
    std::vector<const SVAVConcreteEndpoint*> discovered;
    std::vector<const SVAVConcreteEndpoint*> hostedEndpoints;
    std::vector<SVDAVHostedPurgeCandidate> hosted;

    explicit Fixture(size_t n) {
        auto make = [&](size_t i, bool grown) {
            platform::audio::RoutingEndpoint e;
            e.instanceID = "instance-" + std::to_string(i) + (grown ? "-grown" : "");
            e.uniqueID = "group-" + std::to_string(i / 4);
            e.outputDeviceUIDs = {"device-" + std::to_string(2 * i), "device-" + std::to_string(2 * i + 1)};
            if (grown) e.outputDeviceUIDs.push_back("device-extra-" + std::to_string(i));
            owned.push_back(std::make_shared<SVAVConcreteEndpoint>(e));
            return owned.back().get();
        };
        for (size_t i = 0; i < n; ++i) {
            const SVAVConcreteEndpoint* h = make(i, false);
            hostedEndpoints.push_back(h);
            hosted.push_back({h, i % 3 == 0, i % 7 == 0});
            if (i % 2 == 0) discovered.push_back((i / 4) % 10 == 0 ? make(i, true) : h);
        }
    }
};

void BM_GroupTables(benchmark::State& state) {
    Fixture f(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto d = SVDAVBuildDeviceGroupTable(f.discovered);
        auto h = SVDAVBuildDeviceGroupTable(f.hostedEndpoints);
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(h);
    }
    state.counters["endpoints"] = static_cast<double>(state.range(0));
}

void BM_Purge(benchmark::State& state) {
    Fixture f(static_cast<size_t>(state.range(0)));
    size_t purged = 0;
    for (auto _ : state) {
        auto reasons = SVDAVHostedPurgeReasonsFor(f.discovered, f.hosted);
        purged = 0;
        for (const auto& r : reasons) purged += r.shouldPurge();
        benchmark::DoNotOptimize(purged);
    }
    state.counters["endpoints"] = static_cast<double>(state.range(0));
    state.counters["purged"] = static_cast<double>(purged);
}

}  // namespace

BENCHMARK(BM_GroupTables)->Arg(100)->Arg(1000);
BENCHMARK(BM_Purge)->Arg(100)->Arg(1000);
BENCHMARK_MAIN();
