// Operation 4 of ProvisiaHelperService (staging a package for the daemon) on a tree of 10,000
// files, beside what the shell does for the same result: rename(2) plus `chown -R` for a
// move, `cp -al` for a clone. An error met on the way is reported as the benchmark's error
// (run.sh then prints it skipped) rather than ending the program. run.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
// The daemon's user, and the mobile user the root's passwd names: the helper stages only what
// one of them owns.
constexpr uid_t kDaemonUser = 33, kMobileUser = 501;

std::string failed(const std::string& what) {
    return what + ": " + strerror(errno);
}

struct Root {
    zelko::testing::ScratchRoot scratch;
    std::string error;  // why the root could not be set up
};

Root& root() {
    static auto* r = [] {
        auto* root = new Root();
        zelko::testing::ScratchRoot& scratch = root->scratch;
        scratch.openToOtherUsers();
        scratch.writeFile("/etc/passwd",
                          "root:x:0:0::/root:/bin/sh\nmobile:x:" + std::to_string(kMobileUser) + ":" +
                              std::to_string(kMobileUser) + "::/private/var/mobile:/bin/false\n");
        scratch.writeFile("/etc/group", "mobile:x:" + std::to_string(kMobileUser) + ":\n");
        for (auto [d, owner] : {std::pair{"/private/var/provisd", kDaemonUser},
                                {"/private/var/provisd/Library", kDaemonUser},
                                {"/private/var/provisd/Library/Caches", kDaemonUser},
                                {"/private/var/mobile", kMobileUser}}) {
            fs::create_directories(scratch(d));
            if (chown(scratch(d).c_str(), owner, owner) != 0 && root->error.empty())
                root->error = failed("chown " + scratch(d));
        }
        return root;
    }();
    return *r;
}

// A package of `owner`'s: directories 0755, files 0644; `protectionClass` gives its files the
// standard class, as the daemon's own have, so that a clone keeps its links. Returns why it
// could not be made, or nothing.
std::string makeTree(const std::string& dir, uid_t owner, bool protectionClass) {
    std::error_code ec;
    for (int d = 0; d < kDirectories; ++d) {
        const std::string sub = dir + "/d" + std::to_string(d);
        if (!fs::create_directories(sub, ec) && ec) return "create " + sub + ": " + ec.message();
        for (int f = 0; f < kFilesPerDirectory; ++f) {
            const std::string file = sub + "/f" + std::to_string(f);
            if (!(std::ofstream(file) << "contents of " << file)) return "write " + file;
            int32_t cls = 4;
            if (chown(file.c_str(), owner, owner) != 0) return failed("chown " + file);
            if (protectionClass &&
                setxattr(file.c_str(), PVFileManager::kProtectionClassAttribute, &cls, sizeof cls, 0) != 0)
                return failed("setxattr " + file);
        }
        if (chown(sub.c_str(), owner, owner) != 0) return failed("chown " + sub);
    }
    if (chown(dir.c_str(), owner, owner) != 0) return failed("chown " + dir);
    return {};
}

void clean(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::string stagingRoot() {
    return PVGlobalConfiguration::sharedInstance().stagingRoot().path();
}

// Why staging `item` failed, or nothing.
std::string stage(const std::string& item, bool clone) {
    ProvisiaHelperService service;
    std::string why = "no answer";
    service.stageItemAtURL(platform::URL::fileURL(item, true),
                           platform::Value(platform::Value::Dictionary{{"PerformZKFSClone", clone}}),
                           [&](std::optional<platform::URL> url, std::optional<platform::Error> error) {
                               why = url ? "" : error ? error->description() : "no staged item";
                           });
    return why;
}

// Whether the benchmark can run here; if not, it is reported skipped with the reason.
bool ready(benchmark::State& state) {
    if (geteuid() != 0) {
        state.SkipWithError("needs root: the staged copy is given to user 33");
        return false;
    }
    if (!root().error.empty()) {
        state.SkipWithError(root().error.c_str());
        return false;
    }
    return true;
}

// Runs `step` untimed; on an error it is reported and false returned, with the timer stopped.
template <typename Step>
bool untimed(benchmark::State& state, Step step) {
    state.PauseTiming();
    const std::string error = step();
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return false;
    }
    state.ResumeTiming();
    return true;
}

// The mobile user's package, re-owned for the daemon by both.
void BM_StageByMove(benchmark::State& state) {
    if (!ready(state)) return;
    const std::string pkg = root().scratch("/private/var/mobile/Moved.app");
    for (auto _ : state) {
        if (!untimed(state, [&] {
                clean(pkg);
                clean(stagingRoot());
                return makeTree(pkg, kMobileUser, false);
            }))
            break;
        if (const std::string error = stage(pkg, false); !error.empty()) {
            state.SkipWithError(("staging failed: " + error).c_str());
            break;
        }
    }
    clean(stagingRoot());
}
BENCHMARK(BM_StageByMove)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RenamePlusChownR(benchmark::State& state) {
    if (!ready(state)) return;
    const std::string pkg = root().scratch("/private/var/mobile/Peer.app"),
                      dest = root().scratch("/private/var/mobile/PeerMoved.app");
    for (auto _ : state) {
        if (!untimed(state, [&] {
                clean(pkg);
                clean(dest);
                return makeTree(pkg, kMobileUser, false);
            }))
            break;
        if (rename(pkg.c_str(), dest.c_str()) != 0 ||
            std::system(("chown -R 33:33 '" + dest + "'").c_str()) != 0) {
            state.SkipWithError("rename or chown failed");
            break;
        }
    }
    clean(dest);
}
BENCHMARK(BM_RenamePlusChownR)->Unit(benchmark::kMillisecond)->Iterations(5);

// The daemon's own package, with its protection class.
void BM_StageByClone(benchmark::State& state) {
    if (!ready(state)) return;
    const std::string pkg = root().scratch("/private/var/mobile/Clone.app");
    clean(pkg);
    if (const std::string error = makeTree(pkg, kDaemonUser, true); !error.empty())
        return state.SkipWithError(error.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        clean(stagingRoot());
        state.ResumeTiming();
        if (const std::string error = stage(pkg, true); !error.empty()) {
            state.SkipWithError(("staging failed: " + error).c_str());
            break;
        }
    }
    clean(stagingRoot());
}
BENCHMARK(BM_StageByClone)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CpAl(benchmark::State& state) {
    if (!ready(state)) return;
    const std::string pkg = root().scratch("/private/var/mobile/Clone.app"),
                      dest = root().scratch("/private/var/mobile/CloneCopy.app");
    clean(pkg);
    if (const std::string error = makeTree(pkg, kDaemonUser, true); !error.empty())
        return state.SkipWithError(error.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        clean(dest);
        state.ResumeTiming();
        if (std::system(("cp -al '" + pkg + "' '" + dest + "'").c_str()) != 0) {
            state.SkipWithError("cp -al failed");
            break;
        }
    }
    clean(dest);
}
BENCHMARK(BM_CpAl)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
