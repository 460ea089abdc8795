// provisd through its client API: the helper service and the daemon run as processes below a
// scratch root, this program is their entitled client. A whole install of a 1,000-file bundle
// beside `cp -a` of it, and fetching the records of 200 installed apps beside reading their 200
// Info.plists.
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/PVDaemonStartup.h"
#include "installation/client/PVInstallationClient.h"
#include "installation/helper/tests/HelperProcess.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVUtilities.h"
#include "installation/lib/ProvisiaHelperServiceProtocol.h"
#include "platform/containers/ContainerManager.h"
#include "platform/plist/PropertyList.h"
#include "platform/prefs/Preferences.h"
#include "testing/bundles/BundleBuilder.h"
#include "testing/codesign/TestPKI.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

std::string self() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? size_t(n) : 0);
}

bool waitForSocket(const std::string& path) {
    for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(path);
}

// The two daemons below a scratch root, and signed apps to install.
struct Daemons {
    zelko::testing::ScratchRoot root;
    zelko::testing::BundleBuilder builder{root};
    zelko::testing::TestPKI pki{root};
    std::unique_ptr<helper_testing::Process> helper, provisd;
    bool ready = false;

    Daemons() {
        fs::create_directories(root("/etc/zelko"));
        platform::plist::writeFile(root("/etc/zelko/DeviceProperties.plist"),
                                   Value::dictionary({{"ProductVersion", "4.2"}, {"BuildVersion", "21A100"}}),
                                   platform::plist::Format::XML);
        const bool privileged = geteuid() == 0;
        const uid_t uid = privileged ? 33 : geteuid();
        const gid_t gid = privileged ? 33 : getegid();
        if (!privileged) {
            platform::prefs::setAppValue("InstallationUserID", Value(int64_t(uid)),
                                         PVGlobalConfiguration::kPreferencesDomain);
            platform::prefs::setAppValue("InstallationGroupID", Value(int64_t(gid)),
                                         PVGlobalConfiguration::kPreferencesDomain);
        }
        PVGlobalConfiguration::resetSharedInstance();
        root.openToOtherUsers();
        fs::create_directories(root("/private/var/provisd/Library/Caches"));
        for (const char* d : {"/private/var/provisd", "/private/var/provisd/Library", "/private/var/provisd/Library/Caches"})
            if (chown(root(d).c_str(), uid, gid) != 0) return;
        const std::string helperGrant =
            "<key>" + std::string(ProvisiaHelperServiceProtocol::kAllowedEntitlement) + "</key><true/>";
        root.writeFile("/etc/tavel/entitlements.d/bench.plist",
                       helper_testing::registryEntry(self(), "com.zelko.bench-client",
                                                     helperGrant + "<key>" + std::string(kPVAllowedSPIEntitlement) +
                                                         "</key><array><string>InstallForOrrivane</string>"
                                                         "<string>CopyInstalledAppsForOrrivane</string></array>"));
        root.writeFile("/etc/tavel/entitlements.d/provisd.plist",
                       helper_testing::registryEntry(helper_testing::buildPath("daemon/provisd"), "com.zelko.provisd",
                                                     helperGrant));
        helper = std::make_unique<helper_testing::Process>(
            std::vector<std::string>{helper_testing::buildPath("installation/helper/ProvisiaHelperService")},
            root("/helper.out"));
        if (!waitForSocket(root("/var/run/tavel/com.zelko.ProvisiaHelperService"))) return;
        provisd = std::make_unique<helper_testing::Process>(
            std::vector<std::string>{helper_testing::buildPath("daemon/provisd")}, root("/provisd.out"));
        ready = waitForSocket(root("/var/run/tavel/com.zelko.mobile.provisd"));
    }
    ~Daemons() {
        provisd.reset();
        helper.reset();
        sem_unlink(PVDaemonStartup::firstBootSemaphoreName().c_str());
    }

    // A signed app directory (a bare ".app" package) with `files` resource files of 512 bytes.
    std::string app(const std::string& path, const std::string& id, int files) {
        builder.make(path, id, {{"ZJTockitApp", true}, {"ZJCompanionAppBundleIdentifier", "com.example.phone"}});
        for (int i = 0; i < files; ++i)
            root.writeFile(path + "/Resources/r" + std::to_string(i / 100) + "/f" + std::to_string(i),
                           std::string(512, 'x'));
        auto identity = pki.platformIdentity();
        builder.sign(path, id, Value::dictionary({{"application-identifier", "TEAMID1234." + id}}), &identity);
        return root(path);
    }
};

void BM_InstallThroughClient1000Files(benchmark::State& state) {
    Daemons d;
    if (!d.ready) return state.SkipWithError("the daemons did not start");
    auto client = PVInstallationClient::connect();
    if (!client) return state.SkipWithError("no connection");
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string package = d.app("/incoming/" + std::to_string(++n) + "/A.app", "com.example.a", 1000);
        state.ResumeTiming();
        auto r = client->installURL(platform::URL::fileURL(package, true));
        if (!r.ok()) return state.SkipWithError(r.error->description().c_str());
    }
}
BENCHMARK(BM_InstallThroughClient1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpA1000FilesBundle(benchmark::State& state) {
    Daemons d;  // same tree builder; the daemons are not used
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string package = d.app("/incoming/" + std::to_string(++n) + "/A.app", "com.example.a", 1000);
        std::string command = "cp -a '" + package + "' '" + d.root("/copy" + std::to_string(n) + ".app") + "'";
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) return state.SkipWithError("cp -a failed");
    }
}
BENCHMARK(BM_CpA1000FilesBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 installed apps, installed once per process; the daemons stop when the program ends.
Daemons& twoHundred() {
    static Daemons daemons;
    static bool installed = [] {
        if (!daemons.ready) return false;
        auto client = PVInstallationClient::connect();
        for (int i = 0; client && i < 200; ++i) {
            std::string id = "com.example.app" + std::to_string(i);
            auto r = client->installURL(
                platform::URL::fileURL(daemons.app("/incoming/" + id + "/A.app", id, 0), true));
            if (!r.ok()) return daemons.ready = false;
        }
        return true;
    }();
    (void)installed;
    return daemons;
}

void BM_FetchInstalledApps200(benchmark::State& state) {
    Daemons& d = twoHundred();
    if (!d.ready) return state.SkipWithError("the 200 apps could not be installed");
    auto client = PVInstallationClient::connect();
    if (!client) return state.SkipWithError("no connection");
    for (auto _ : state) {
        auto r = client->fetchInstalledApps();
        if (!r.ok()) return state.SkipWithError(r.error->description().c_str());
        const Value* user = r.result.get("User");
        if (!user || user->asDictionary()->size() != 200) return state.SkipWithError("not 200 apps");
    }
}
BENCHMARK(BM_FetchInstalledApps200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Read200InfoPlists(benchmark::State& state) {
    Daemons& d = twoHundred();
    if (!d.ready) return state.SkipWithError("the 200 apps could not be installed");
    std::vector<std::string> plists;
    for (const auto& e : fs::recursive_directory_iterator(platform::containers::ContainerManager::storePath()))
        if (e.path().filename() == "Info.plist" && e.path().parent_path().extension() == ".app")
            plists.push_back(e.path().string());
    if (plists.size() != 200) return state.SkipWithError("not 200 Info.plists");
    for (auto _ : state)
        for (const auto& p : plists) benchmark::DoNotOptimize(platform::plist::readFile(p));
}
BENCHMARK(BM_Read200InfoPlists)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
