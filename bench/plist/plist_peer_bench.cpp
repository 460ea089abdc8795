// libplist parsing and writing the document bench_plist times, from the same bytes: the peer
// its figures are compared with. Each iteration frees what it made, as ours does.
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench/plist/document.h"

namespace {

using platform::plist::Format;

void BM_PeerParse(benchmark::State& state, Format f) {
    const std::string& bytes = benchdoc::encoded(f);
    for (auto _ : state) {
        plist_t root = nullptr;
        if (f == Format::XML) plist_from_xml(bytes.data(), uint32_t(bytes.size()), &root);
        else plist_from_bin(bytes.data(), uint32_t(bytes.size()), &root);
        if (!root) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(root);
        plist_free(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_PeerWrite(benchmark::State& state, Format f) {
    const std::string& bytes = benchdoc::encoded(f);
    plist_t root = nullptr;
    plist_from_bin(benchdoc::encoded(Format::Binary).data(), uint32_t(benchdoc::encoded(Format::Binary).size()),
                   &root);
    if (!root) {
        state.SkipWithError("parse failed");
        return;
    }
    for (auto _ : state) {
        char* out = nullptr;
        uint32_t length = 0;
        if (f == Format::XML) plist_to_xml(root, &out, &length);
        else plist_to_bin(root, &out, &length);
        if (!out) {
            state.SkipWithError("write failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    plist_free(root);
    // Counted in the size of our encoding, as bench_plist counts it.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK_CAPTURE(BM_PeerParse, xml, Format::XML)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeerParse, binary, Format::Binary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeerWrite, xml, Format::XML)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeerWrite, binary, Format::Binary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
