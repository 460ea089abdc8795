// Operation 4 of ProvisiaHelperService (staging a package for the daemon) on a tree of 10,000
// files, beside what the shell does for the same result: rename(2) plus `chown -R` for a
// move, `cp -al` for a clone. run.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "installation/helper/ProvisiaHelperService.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

namespace fs = std::filesystem;
constexpr int kDirectories = 100, kFilesPerDirectory = 100;

zelko::testing::ScratchRoot& root() {
    static auto* r = [] {
        auto* scratch = new zelko::testing::ScratchRoot();
        scratch->openToOtherUsers();
        for (const char* d : {"/private/var/provisd", "/private/var/provisd/Library",
                              "/private/var/provisd/Library/Caches"}) {
            fs::create_directories((*scratch)(d));
            if (chown((*scratch)(d).c_str(), 33, 33) != 0) std::abort();
        }
        fs::create_directories((*scratch)("/private/var/mobile"));
        return scratch;
    }();
    return *r;
}

// A package as the daemon hands it over: directories 0755, files 0644; `ready` makes it the
// daemon's already, with the standard protection class, so that a clone keeps its links.
void makeTree(const std::string& dir, bool ready) {
    for (int d = 0; d < kDirectories; ++d) {
        const std::string sub = dir + "/d" + std::to_string(d);
        fs::create_directories(sub);
        for (int f = 0; f < kFilesPerDirectory; ++f) {
            const std::string file = sub + "/f" + std::to_string(f);
            std::ofstream(file) << "contents of " << file;
            if (ready) {
                int32_t cls = 4;
                if (chown(file.c_str(), 33, 33) != 0 ||
                    setxattr(file.c_str(), PVFileManager::kProtectionClassAttribute, &cls, sizeof cls, 0) != 0)
                    std::abort();
            }
        }
    }
}

void clean(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::string stagingRoot() {
    return PVGlobalConfiguration::sharedInstance().stagingRoot().path();
}

bool stage(const std::string& item, bool clone) {
    ProvisiaHelperService service;
    bool ok = false;
    service.stageItemAtURL(platform::URL::fileURL(item, true),
                           platform::Value(platform::Value::Dictionary{{"PerformZKFSClone", clone}}),
                           [&](std::optional<platform::URL> url, std::optional<platform::Error>) { ok = url.has_value(); });
    return ok;
}

bool privileged(benchmark::State& state) {
    if (geteuid() == 0) return true;
    state.SkipWithError("needs root: the staged copy is given to user 33");
    return false;
}

void BM_StageByMove(benchmark::State& state) {
    if (!privileged(state)) return;
    const std::string pkg = root()("/private/var/mobile/Moved.app");
    for (auto _ : state) {
        state.PauseTiming();
        clean(pkg);
        clean(stagingRoot());
        makeTree(pkg, false);
        state.ResumeTiming();
        if (!stage(pkg, false)) state.SkipWithError("staging failed");
    }
    clean(stagingRoot());
}
BENCHMARK(BM_StageByMove)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RenamePlusChownR(benchmark::State& state) {
    if (!privileged(state)) return;
    const std::string pkg = root()("/private/var/mobile/Peer.app"), dest = root()("/private/var/mobile/PeerMoved.app");
    for (auto _ : state) {
        state.PauseTiming();
        clean(pkg);
        clean(dest);
        makeTree(pkg, false);
        state.ResumeTiming();
        if (rename(pkg.c_str(), dest.c_str()) != 0 || std::system(("chown -R 33:33 '" + dest + "'").c_str()) != 0)
            state.SkipWithError("rename or chown failed");
    }
    clean(dest);
}
BENCHMARK(BM_RenamePlusChownR)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StageByClone(benchmark::State& state) {
    if (!privileged(state)) return;
    const std::string pkg = root()("/private/var/mobile/Clone.app");
    clean(pkg);
    makeTree(pkg, true);
    for (auto _ : state) {
        state.PauseTiming();
        clean(stagingRoot());
        state.ResumeTiming();
        if (!stage(pkg, true)) state.SkipWithError("staging failed");
    }
    clean(stagingRoot());
}
BENCHMARK(BM_StageByClone)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CpAl(benchmark::State& state) {
    if (!privileged(state)) return;
    const std::string pkg = root()("/private/var/mobile/Clone.app"), dest = root()("/private/var/mobile/CloneCopy.app");
    clean(pkg);
    makeTree(pkg, true);
    for (auto _ : state) {
        state.PauseTiming();
        clean(dest);
        state.ResumeTiming();
        if (std::system(("cp -al '" + pkg + "' '" + dest + "'").c_str()) != 0) state.SkipWithError("cp -al failed");
    }
    clean(dest);
}
BENCHMARK(BM_CpAl)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
