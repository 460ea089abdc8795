// Property-list parse and write throughput for a large mixed document, in both forms.
// `bench_plist --write-document DIR` writes the document as DIR/document.xml.plist and
// DIR/document.binary.plist so that another reader can be timed on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/plist/document.h"
#include "platform/plist/PropertyList.h"

namespace {

using platform::Value;
using platform::plist::Format;
namespace plist = platform::plist;
using benchdoc::document;
using benchdoc::encoded;

// The bytes are fetched ahead of the loop, which keeps building and encoding the document out of
// the measured time. The parsed value dies at the end of each pass, so freeing the tree is part of
// the figure.
void BM_Parse(benchmark::State& state, Format f) {
    const std::string& bytes = encoded(f);
    for (auto _ : state) {
        auto v = plist::parse(bytes);
        if (!v) {
            state.SkipWithError("parse failed");
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            break;
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["document_bytes"] = static_cast<double>(bytes.size());
}

void BM_Write(benchmark::State& state, Format f) {
    const Value& doc = document();
    // Bytes are counted from the cached encoding, not from each result. The two forms differ in
    // length, so compare XML with binary by time per iteration, not by bytes per second.
    size_t size = encoded(f).size();
    for (auto _ : state) {
        auto s = plist::serialize(doc, f);
        if (!s) {
            state.SkipWithError("write failed");
            break;
        }
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["document_bytes"] = static_cast<double>(size);
}

BENCHMARK_CAPTURE(BM_Parse, xml, Format::XML)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, binary, Format::Binary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, xml, Format::XML)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, binary, Format::Binary)->Unit(benchmark::kMillisecond);

// Stops at the first failure. XML goes first, so a failed binary write leaves the XML file in
// place.
bool writeDocument(const std::string& dir) {
    for (Format f : {Format::XML, Format::Binary}) {
        std::string path = dir + (f == Format::XML ? "/document.xml.plist" : "/document.binary.plist");
        platform::Error e;
        if (!plist::writeFile(path, document(), f, &e)) {
            std::fprintf(stderr, "bench_plist: %s\n", e.description().c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the benchmark library sees the arguments, and only with exactly one DIR.
    // Without DIR, argc is 2, the flag stays unrecognized below and the program exits with 1.
    if (argc == 3 && std::strcmp(argv[1], "--write-document") == 0) return writeDocument(argv[2]) ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
