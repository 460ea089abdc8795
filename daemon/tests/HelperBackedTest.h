/*
 * Starts a helper process for each test and gives derived fixtures the means to build packages and
 * to examine what an installation left. SetUp puts preferences, directory owners and the
 * entitlement entry in place before it launches the service, then waits until the service answers.
 * Packages flow from makeApp through zipPackage into a test's request; installedContainer reads
 * the result back, and expectNothingLeft checks for leftovers. The process-wide configuration and
 * container manager are shared between tests, so TearDown ends the service first and resets the
 * configuration last.
 */
#pragma once

// A scratch root with the helper service running as a real process (its socket up), this test
// program entitled to call it, signed watch apps and their ZIP packages, and what every
// installation request must leave behind.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "daemon/PVDaemonStartup.h"
#include "daemon/tests/DaemonTest.h"
#include "installation/helper/tests/HelperProcess.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/ProvisiaHelperServiceProtocol.h"
#include "installation/lib/installation_locks.h"
#include "platform/apps/Apps.h"
#include "platform/prefs/Preferences.h"
#include "testing/packages/PackageBuilder.h"

// A path as the daemon sees it; it has to go through root() to reach the scratch copy.
inline constexpr const char* kStaging = "/private/var/provisd/Library/Caches/com.zelko.mobile.provisd.staging";

// readlink adds no terminating zero, so the string is built from the returned length. A failed
// call gives an empty string.
inline std::string selfExecutable() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return std::string(self, n > 0 ? size_t(n) : 0);
}

class HelperBackedTest : public DaemonTest {
  public:
    using Value = platform::Value;
    using Error = platform::Error;
    using Process = helper_testing::Process;

  protected:
    zelko::testing::PackageBuilder packages{root};
    std::unique_ptr<Process> service;
    const bool privileged = geteuid() == 0;
    // Only a privileged process can give files to another user, so an unprivileged run installs as
    // itself. This initializer reads privileged, which must therefore stay declared above it.
    const uid_t installUid = privileged ? 33 : geteuid();
    // Numbers the source directories and archives, so that several packages in one test do not
    // overwrite each other.
    int counter = 0;

    void SetUp() override {
        DaemonTest::SetUp();
        PVGlobalConfiguration::resetSharedInstance();
        // The user and group ids are written as preferences, and the configuration is reset again
        // afterwards so that an instance made earlier cannot hide them.
        if (!privileged) {
            platform::prefs::setAppValue("InstallationUserID", Value(int64_t(installUid)),
                                         PVGlobalConfiguration::kPreferencesDomain);
            platform::prefs::setAppValue("InstallationGroupID", Value(int64_t(getegid())),
                                         PVGlobalConfiguration::kPreferencesDomain);
            PVGlobalConfiguration::resetSharedInstance();
        }
        root.openToOtherUsers();
        std::filesystem::create_directories(root("/private/var/provisd/Library/Caches"));
        // chown is not recursive, so each level is handed over by itself.
        for (const char* d :
             {"/private/var/provisd", "/private/var/provisd/Library", "/private/var/provisd/Library/Caches"})
            ASSERT_EQ(chown(root(d).c_str(), installUid, privileged ? 33 : getegid()), 0);
        entitle("<key>" + std::string(ProvisiaHelperServiceProtocol::kAllowedEntitlement) + "</key><true/>");
        service = std::make_unique<Process>(
            std::vector<std::string>{helper_testing::buildPath("installation/helper/ProvisiaHelperService")}, root("/service.out"));
        // A fatal failure here makes the test framework skip the test body but still call
        // TearDown. The service's own output is shown as the reason.
        ASSERT_TRUE(helper_testing::waitForHelperService(*service, root.path(), root("/service.out")))
            << helper_testing::readAll(root("/service.out"));
    }
    void TearDown() override {
        // A named semaphore outlives the processes that used it and is not removed with the
        // scratch directory, hence the explicit unlink. When no daemon ran, the unlink fails and
        // the result is ignored.
        service.reset();
        // A daemon started below this root marked its first boot.
        sem_unlink(PVDaemonStartup::firstBootSemaphoreName().c_str());
        DaemonTest::TearDown();
        PVGlobalConfiguration::resetSharedInstance();
    }
    // This program's registry entry: the helper's entitlement and the given ones.
    void entitle(const std::string& more) {
        // The file name is fixed, so a later call replaces the entry of an earlier one: pass every
        // further key the test needs at once.
        root.writeFile("/etc/tavel/entitlements.d/daemon_tests.plist",
                       helper_testing::registryEntry(selfExecutable(), "com.zelko.provisd",
                                     "<key>" + std::string(ProvisiaHelperServiceProtocol::kAllowedEntitlement) +
                                         "</key><true/>" + more));
    }

    // A signed app at the system path.
    void makeApp(const std::string& path, const std::string& id, const std::string& version,
                 const std::map<std::string, std::string>& files = {}) {
        // The extra files are written after the bundle is built but before it is signed, so that
        // the signature covers them. A failed assertion leaves only this method; zipPackage would
        // go on packing while the test already counts as failed.
        builder.make(path, id,
                     {{"ZJTockitApp", true},
                      {"ZJCompanionAppBundleIdentifier", "com.example.phone"},
                      {"QMBundleVersion", version}});
        for (auto& [name, data] : files) root.writeFile(path + "/" + name, data);
        auto identity = pki.platformIdentity();
        ASSERT_TRUE(builder.sign(path, id, Value(Value::Dictionary{{"application-identifier", "TEAMID1234." + id}}),
                                 &identity));
    }
    // A ZIP package of the app: "Payload/A.app".
    std::string zipPackage(const std::string& version, const std::map<std::string, std::string>& files = {}) {
        // The first call builds /src1/Payload/A.app and packs /src1 into /incoming/pkg1.zip, which
        // puts Payload at the top of the archive.
        std::string src = "/src" + std::to_string(++counter);
        makeApp(src + "/Payload/A.app", "com.example.a", version, files);
        return packages.zip(src, "/incoming/pkg" + std::to_string(counter) + ".zip");
    }
    // Drains the container manager's pending work first, then looks the container up without
    // creating one; null means that nothing is installed under the identifier.
    std::shared_ptr<PVBundleContainer> installedContainer(const std::string& id = "com.example.a") {
        platform::containers::ContainerManager::shared().drain();
        bool created = false;
        return PVBundleContainer::appBundleContainerWithIdentifier(id, false, &created, nullptr);
    }
    // Empty without a container. The bundle name is fixed to A.app, as zipPackage makes it, so the
    // path fits only apps packaged under that name.
    std::string installedPath(const std::string& id = "com.example.a") {
        auto c = installedContainer(id);
        return c ? c->containerURL()->path() + "/A.app" : std::string();
    }
    // Empty when the container or its bundle is missing. A bundle that is present must have a text
    // QMBundleVersion, since the value is dereferenced unchecked.
    std::string installedVersion() {
        auto c = installedContainer();
        return c && c->bundle() ? *c->bundle()->infoPlistSubset()->get("QMBundleVersion")->asString() : "";
    }
    // What must hold after every request, whatever its outcome.
    void expectNothingLeft() {
        // A staging root that was never created counts as empty, so this also holds for requests
        // refused early.
        size_t left = 0;
        if (std::filesystem::exists(root(kStaging)))
            for (auto& e : std::filesystem::directory_iterator(root(kStaging))) (void)e, ++left;
        EXPECT_EQ(left, 0u) << "staging root not empty";
        EXPECT_EQ(installation_locks_state().recordCount, 0u);
        EXPECT_FALSE(platform::apps::terminationAssertionHeld("com.example.a"));
    }
    std::string transactions() {
        std::string path = root("/var/log/installation-transactions.log");
        return std::filesystem::exists(path) ? root.readFile("/var/log/installation-transactions.log") : "";
    }
    // Every entry below a package (or the file itself): type, mode, owner, size, contents or
    // link target, so that a test can tell whether an operation changed anything of it.
    static std::string treeOf(const std::string& top) {
        // Paths are cut to the part after top, so the same tree at two places gives the same text.
        // lstat and symlink_status keep links from being followed: a link is recorded by its
        // target, and a dangling one is not reported as missing.
        std::string out;
        auto add = [&](const std::filesystem::path& p) {
            struct stat st {};
            if (lstat(p.c_str(), &st) != 0) return;
            out += p.string().substr(top.size()) + " " + std::to_string(st.st_mode) + " " +
                   std::to_string(st.st_uid) + " " + std::to_string(st.st_size) + " ";
            if (S_ISLNK(st.st_mode)) out += std::filesystem::read_symlink(p).string();
            if (S_ISREG(st.st_mode)) out += helper_testing::readAll(p.string());
            out += "\n";
        };
        if (!std::filesystem::exists(std::filesystem::symlink_status(top))) return "missing";
        add(top);
        if (std::filesystem::is_directory(std::filesystem::symlink_status(top))) {
            std::vector<std::filesystem::path> entries;
            for (auto& e : std::filesystem::recursive_directory_iterator(top)) entries.push_back(e.path());
            // Directory iteration has no fixed order; without sorting, two snapshots of an
            // unchanged tree could differ.
            std::sort(entries.begin(), entries.end());
            for (auto& e : entries) add(e);
        }
        return out;
    }
    // Tells a replaced file from one left in place or rewritten. Missing paths give 0, so two
    // missing paths compare equal.
    static ino_t inode(const std::string& p) {
        struct stat st {};
        return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

