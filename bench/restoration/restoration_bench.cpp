// Writes of the restoration file (each record archived, the file replaced atomically with mode
// 0600) beside a plain property-list write of the same finished dictionary to the same place:
// the difference is what archiving the records costs on top of the write itself.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Server/core/apps/AppSession.h"
#include "Server/core/apps/StateRestoration.h"
#include "platform/plist/PropertyList.h"

namespace {

// Background centrals as restorable apps leave them: a few tracked devices each.
std::vector<std::unique_ptr<CentralSession>> records(int n) {
    std::vector<std::unique_ptr<CentralSession>> out;
    for (int i = 0; i < n; ++i) {
        auto r = std::make_unique<CentralSession>(nullptr, true);
        r->bundleIdentifier = "com.example.app" + std::to_string(i);
        r->restoreIdentifier = "restore-" + std::to_string(i);
        for (uint8_t d = 0; d < 4; ++d) r->peripherals.insert(LeDeviceId{static_cast<uint8_t>(i), d, 0x5A});
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<const AppSession*> view(const std::vector<std::unique_ptr<CentralSession>>& rs) {
    std::vector<const AppSession*> v;
    for (const auto& r : rs) v.push_back(r.get());
    return v;
}

struct Directory {
    std::string path;
    Directory() {
        char tmpl[] = "/tmp/bench-restoration-XXXXXX";
        path = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~Directory() { std::filesystem::remove_all(path); }
};

void BM_RestorationWrite(benchmark::State& state) {
    Directory dir;
    auto rs = records(static_cast<int>(state.range(0)));
    auto v = view(rs);
    std::string path = dir.path + "/restoration.plist";
    for (auto _ : state)
        if (!restoration::write(path, restoration::archive(v))) {
            state.SkipWithError("write failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainPlistWrite(benchmark::State& state) {
    Directory dir;
    auto rs = records(static_cast<int>(state.range(0)));
    platform::Value top(restoration::archive(view(rs)));
    std::string path = dir.path + "/plain.plist";
    for (auto _ : state)
        if (!platform::plist::writeFile(path, top, platform::plist::Format::Binary, nullptr, 0600)) {
            state.SkipWithError("write failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_RestorationWrite)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainPlistWrite)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
