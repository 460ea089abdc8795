// Applying a BSDIFF40 patch to a large file. The old file and the patch come from BENCH_OLD and
// BENCH_PATCH (run.sh makes them with bsdiff); `--apply OLD PATCH OUT` applies once, so that
// run.sh can compare the peak memory of one application with bspatch's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "installation/lib/patch_file.h"

namespace {

int applyOnce(const char* oldPath, const char* patchPath, const char* outPath) {
    int fd = open(outPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int rc = patch_file(oldPath, patchPath, fd);
    close(fd);
    return rc;
}

void BM_ApplyPatch(benchmark::State& state) {
    const char* oldPath = getenv("BENCH_OLD");
    const char* patchPath = getenv("BENCH_PATCH");
    if (!oldPath || !patchPath) {
        state.SkipWithError("BENCH_OLD and BENCH_PATCH name the old file and the patch (see run.sh)");
        return;
    }
    std::string out = std::string(patchPath) + ".out";
    for (auto _ : state)
        if (applyOnce(oldPath, patchPath, out.c_str()) != 0) {
            state.SkipWithError("patch failed");
            break;
        }
    unlink(out.c_str());
}
BENCHMARK(BM_ApplyPatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "--apply") == 0)
        return applyOnce(argv[2], argv[3], argv[4]) == 0 ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
