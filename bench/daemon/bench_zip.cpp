// Extracting a ZIP package the way the installer does. The archive comes from BENCH_ZIP
// (run.sh makes it with zip); `--extract ZIP DIR` extracts once, so that run.sh can compare
// the peak memory of one extraction with unzip's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "daemon/PVQIVWrapper.h"

namespace {

bool extractOnce(const char* archive, const char* destination) {
    platform::Error error;
    return PVQIVWrapper::extractZipArchiveAtURL(platform::URL::fileURL(archive),
                                                platform::URL::fileURL(destination, true), &error);
}

void BM_ExtractZip(benchmark::State& state) {
    const char* archive = getenv("BENCH_ZIP");
    if (!archive) {
        state.SkipWithError("BENCH_ZIP names the archive (see run.sh)");
        return;
    }
    std::string out = std::string(archive) + ".out";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(out);
        state.ResumeTiming();
        if (!extractOnce(archive, out.c_str())) {
            state.SkipWithError("extraction failed");
            break;
        }
    }
    std::filesystem::remove_all(out);
}
BENCHMARK(BM_ExtractZip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--extract") == 0) return extractOnce(argv[2], argv[3]) ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
