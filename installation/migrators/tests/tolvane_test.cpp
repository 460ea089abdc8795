#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "installation/client/PVInstallationClient.h"
#include "installation/coordination/YNInstallCoordination.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/migrators/PVTolvane.h"
#include "installation/migrators/tests/MigratorHostTest.h"
#include "platform/appregistry/AppRegistry.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/ZUV.h"
#include "platform/containers/ContainerManager.h"
#include "platform/plist/PropertyList.h"
#include "platform/prefs/Preferences.h"

namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::URL;
using platform::Value;

constexpr const char* kStaged = "/private/var/staged_system_apps";
constexpr const char* kPlaceholders = "/System/Library/AppPlaceholders";

std::string nameOf(const std::string& id) {
    return id.substr(id.rfind('.') + 1) + ".app";
}

class Tolvane : public MigratorHostTest {
  protected:
    std::map<std::string, std::vector<std::string>> trusted_;
    const std::vector<std::string> spis{"LookupSystemAppState", "UpdateSystemAppState", "InstallForOrrivane",
                                        "UninstallForOrrivane"};

    void SetUp() override {
        MigratorHostTest::SetUp();
        entitleFor(spis);
        entitleHost(spis);
    }
    void TearDown() override {
        // Nothing this test started is still at work when provisd goes.
        YNAppInstallCoordinator::waitUntilIdle();
        MigratorHostTest::TearDown();
    }

    // A built-in app signed by the platform, with its detached signature in the OS; its code
    // hashes join the trust cache when it is trusted.
    void systemApp(const std::string& path, const std::string& id, const std::string& version, bool trusted) {
        // Code of its own: what the trust cache lists of one app is no other's.
        zelko::testing::SliceSpec slice;
        slice.code = "code of " + id + " " + version;
        builder.make(path, id, {{"QMBundleVersion", version}}, slice);
        auto identity = pki.platformIdentity();
        ASSERT_TRUE(builder.sign(path, id,
                                 Value::dictionary({{"application-identifier", id},
                                                    {"com.zelko.private.security.system-application", true}}),
                                 &identity));
        std::string why;
        auto detached = platform::codesign::makeDetachedSignature(root(path), id, identity, &why);
        ASSERT_TRUE(detached) << why;
        root.writeFile("/System/Library/AppSignatures/" + id, *detached);
        if (!trusted) return;
        Value info;
        ASSERT_EQ(platform::codesign::ZUVValidateSignatureAndCopyInfo(root(path), Value(Value::Dictionary{}), &info), 0u);
        std::vector<std::string> hashes;
        if (const Value* h = info.get(platform::codesign::kZUVValidationInfoCodeHashes))
            for (const Value& v : *h->asArray()) hashes.push_back(*v.asString());
        ASSERT_FALSE(hashes.empty());
        pki.addToTrustCache(hashes);
        trusted_[id] = hashes;
    }
    // The trust cache of a newer OS no longer lists what was trusted of the app.
    void distrust(const std::string& id) {
        std::string kept, line;
        std::istringstream in(root.readFile("/etc/codesign/trustcache"));
        while (std::getline(in, line))
            if (std::find(trusted_[id].begin(), trusted_[id].end(), line) == trusted_[id].end()) kept += line + "\n";
        root.writeFile("/etc/codesign/trustcache", kept);
    }
    // A deletable built-in app of this OS: its placeholder.
    // A deletable built-in app of this OS: its placeholder, which declares the app's identity.
    void placeholder(const std::string& id) {
        const std::string path = std::string(kPlaceholders) + "/" + nameOf(id);
        builder.make(path, id, {{"QMBundleVersion", "0"}});
        ASSERT_TRUE(platform::plist::writeFile(root(path + "/PlaceholderEntitlements.plist"),
                                               Value::dictionary({{"application-identifier", id}}),
                                               platform::plist::Format::XML));
    }
    void stageFullApp(const std::string& id, const std::string& version, bool trusted) {
        systemApp(std::string(kStaged) + "/" + nameOf(id), id, version, trusted);
    }
    // A delta package from the installed version to `version`, named by the identifier.
    void stagePatch(const std::string& id, const std::string& version) {
        const std::string installed = installedPath(id), fresh = "/new/" + nameOf(id);
        ASSERT_FALSE(installed.empty());
        const std::string oldVersion = installedVersionOf(id);
        fs::create_directories(root("/new"));
        fs::remove_all(root(fresh));
        fs::copy(installed, root(fresh), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        systemApp(fresh, id, version, true);
        packages.delta(installed.substr(root.path().size()), fresh, std::string(kStaged) + "/" + id, id,
                       oldVersion + " ");
    }
    std::string installedPath(const std::string& id) {
        auto c = installedContainer(id);
        return c && c->bundle() ? c->bundle()->bundleURL().path() : std::string();
    }
    std::string installedVersionOf(const std::string& id) {
        auto c = installedContainer(id);
        return c && c->bundle() ? *c->bundle()->infoPlistSubset()->get("QMBundleVersion")->asString() : "";
    }
    // "app VERSION", "placeholder" or "none": what provisd has installed.
    std::string installedState(const std::string& id) {
        auto c = installedContainer(id);
        if (!c || !c->bundle()) return "none";
        if (c->bundle()->isPlaceholder()) return "placeholder";
        return "app " + installedVersionOf(id);
    }
    // What the registry says of the app: "installed", "placeholder" or "none".
    static std::string registryState(const std::string& id) {
        auto r = platform::appregistry::applicationRecord(id);
        if (!r) return "none";
        return r->isInstalled() ? "installed" : r->isPlaceholder() ? "placeholder" : "invalid";
    }
    void setState(const std::string& id, int32_t state) {
        Error e;
        ASSERT_TRUE(ProvisiaUpdateSystemAppState(id, state, &e)) << e.description();
    }
    std::map<std::string, int64_t> states() {
        Error e;
        auto v = ProvisiaLookupSystemAppState(Value(), &e);
        std::map<std::string, int64_t> out;
        if (v && v->asDictionary())
            for (const auto& [id, n] : *v->asDictionary()) out[id] = n.asInt().value_or(-1);
        return out;
    }
    std::vector<std::string> stagedItems() {
        std::vector<std::string> out;
        if (fs::exists(root(kStaged)))
            for (auto& e : fs::directory_iterator(root(kStaged))) out.push_back(e.path().filename());
        return out;
    }

    struct Run {
        bool ok = false;
        std::vector<std::string> lines;
        bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
        std::string text() const {
            std::string out;
            for (const auto& l : lines) out += l + "\n";
            return out;
        }
    };
    // Tolvane in this process, with the given wait per pending app.
    Run runInProcess(double secondsPerPendingApp = 40, const platform::movara::HostFlags& flags = {}) {
        PVGlobalConfiguration::resetSharedInstance();
        Run r;
        std::mutex m;
        {
            PVTolvane tolvane;
            tolvane.setHostFlags(flags);
            tolvane.setSecondsPerPendingApp(secondsPerPendingApp);
            tolvane.setLogFunction([&](const void*, int, const std::string& line) {
                std::lock_guard<std::mutex> lock(m);
                r.lines.push_back(line);
            });
            r.ok = tolvane.performMigration();
        }
        return r;
    }
};

TEST_F(Tolvane, TheHostRunsItOverStagedAppsAndPlaceholdersThroughProvisd) {
    // The deletable built-in apps of this OS and what the update staged for them.
    for (const char* id : {"com.example.full", "com.example.untrusted", "com.example.missing", "com.example.removed",
                           "com.example.managed", "com.example.other", "com.example.later"})
        placeholder(id);
    for (const char* id : {"com.example.full", "com.example.untrusted", "com.example.managed", "com.example.later"})
        stageFullApp(id, "1.0", true);
    root.writeFile(std::string(kStaged) + "/com.example.removed/Payload/removed.app/Info.plist", "not installed");
    root.writeFile(std::string(kStaged) + "/leftover.txt", "left by the update");
    // The management profile removes an app this OS brings for the first time.
    root.writeFile("/var/db/management/RemovedSystemApps.plist",
                   "<plist version=\"1.0\"><array><string>com.example.managed</string></array></plist>");
    fs::permissions(root("/var/db/management"), fs::perms(0755));
    start();
    setState("com.example.missing", 1);
    setState("com.example.removed", 2);
    setState("com.example.other", 3);

    HostRun run = runHost("Tolvane.so", {"--did-upgrade"});
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string& out = run.output;
    EXPECT_TRUE(contains(out, "PVTolvane: 7 potential system app(s) to install\n")) << out;
    EXPECT_TRUE(contains(out, "PVTolvane: Migrator State--didUpgrade: YES, didRestoreFromBackup: NO, "
                              "didRestoreFromCloudBackup: NO, didMigrateBackupFromDifferentDevice: NO\n"))
        << out;

    struct Row {
        const char* id;
        std::string installed, registry;
        const char* line;
    } rows[] = {
        // Installed from the staged full app, and found in the trust cache.
        {"com.example.full", "app 1.0", "installed", "PVTolvane: com.example.full is in the trust cache"},
        // Nothing staged for an app that should be there: its placeholder, waiting for a download.
        {"com.example.missing", "placeholder", "placeholder",
         "PVTolvane: com.example.missing should be installed, but is actually NOT installed"},
        // Removed by the user: the staged patch goes without being installed.
        {"com.example.removed", "none", "none",
         "PVTolvane: Skipping installation of com.example.removed because it is already uninstalled"},
        // Removed by the management profile before it was ever seen: recorded removed, not installed.
        {"com.example.managed", "none", "none", "PVTolvane: com.example.managed was previously hidden. Marking as uninstalled"},
        // A state the validation does not check.
        {"com.example.other", "none", "none", "PVTolvane: Did not have a staged app/patch for com.example.other"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(installedState(row.id), row.installed);
        EXPECT_EQ(registryState(row.id), row.registry);
        EXPECT_TRUE(contains(out, std::string(row.line) + "\n")) << out;
    }
    auto recorded = states();
    EXPECT_EQ(recorded["com.example.managed"], 2);
    EXPECT_EQ(recorded["com.example.removed"], 2);
    EXPECT_TRUE(contains(out, "PVTolvane: com.example.full finished installing\n")) << out;
    EXPECT_TRUE(contains(out, "PVTolvane: com.example.missing (placeholder) finished installing\n")) << out;
    EXPECT_TRUE(contains(out, "PVTolvane: 1 apps need to be demoted\n")) << out;
    EXPECT_TRUE(contains(out, "PVTolvane: System apps finished demoting\n")) << out;
    EXPECT_FALSE(contains(out, "com.example.removed finished installing")) << out;
    EXPECT_FALSE(contains(out, "com.example.managed finished installing")) << out;
    EXPECT_TRUE(contains(out, "PVTolvane: Unexpectedly found item remaining in staging location: " +
                                  root(std::string(kStaged) + "/leftover.txt") + ". Deleting it.\n"))
        << out;
    EXPECT_TRUE(stagedItems().empty());
    EXPECT_EQ(installedState("com.example.untrusted"), "app 1.0");
    EXPECT_EQ(installedState("com.example.later"), "app 1.0");

    // The next update: a delta patch for an installed app; an installed app the new trust cache
    // does not list; an app the user removed since; and one the user removed that left data
    // but no record.
    stagePatch("com.example.full", "2.0");
    distrust("com.example.untrusted");
    setState("com.example.later", 2);
    Error e;
    bool existed = false;
    auto& store = platform::containers::ContainerManager::shared();
    auto data = store.temporaryContainer(2, "com.example.other", &existed, &e);
    ASSERT_TRUE(data) << e.description();
    ASSERT_TRUE(store.replace(nullptr, *data, 3, nullptr, &e)) << e.description();
    setState("com.example.other", 2);

    Run second = runInProcess();
    EXPECT_TRUE(second.ok) << second.text();
    EXPECT_EQ(installedState("com.example.full"), "app 2.0") << second.text();
    EXPECT_TRUE(second.has("PVTolvane: Updating system app install for com.example.full at " +
                           root(std::string(kStaged) + "/com.example.full")))
        << second.text();
    EXPECT_TRUE(second.has("PVTolvane: Installed version of com.example.untrusted does not match the version in the "
                           "trust cache. Demoting it"))
        << second.text();
    EXPECT_TRUE(second.has("PVTolvane: Demoting com.example.untrusted to placeholder for reason 1")) << second.text();
    EXPECT_EQ(installedState("com.example.untrusted"), "placeholder") << second.text();
    EXPECT_EQ(registryState("com.example.untrusted"), "placeholder");
    EXPECT_EQ(states()["com.example.untrusted"], 3);
    EXPECT_EQ(installedState("com.example.later"), "none");
    EXPECT_EQ(registryState("com.example.later"), "none");
    EXPECT_TRUE(second.has("PVTolvane: Uninstalling com.example.later to match desired app state")) << second.text();
    // The app with data gets its placeholder back for a moment, then goes with its data.
    EXPECT_TRUE(second.has("PVTolvane: Found data container for com.example.other, which we are uninstalling. Will "
                           "install demoted placeholder, then uninstall"))
        << second.text();
    EXPECT_TRUE(second.has("PVTolvane: com.example.other (placeholder) finished installing")) << second.text();
    EXPECT_TRUE(second.has("PVTolvane: Uninstalling com.example.other")) << second.text();
    EXPECT_EQ(installedState("com.example.other"), "none");
    store.drain();
    EXPECT_FALSE(store.lookup(2, "com.example.other", &e));
    EXPECT_TRUE(stagedItems().empty());
}

TEST_F(Tolvane, WaitsTimeOutWhileAppsArePendingAndTheRunFails) {
    // provisd holds each install where it takes the app's termination assertion, as long as
    // this test holds the app's lock, as a running app would.
    const std::vector<std::string> ids{"com.example.a", "com.example.b", "com.example.c"};
    std::vector<int> locks;
    fs::create_directories(root("/var/run/apps/termination"));
    for (const auto& id : ids) {
        placeholder(id);
        stageFullApp(id, "1.0", true);
        int fd = open(root("/var/run/apps/termination/" + id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        locks.push_back(fd);
    }
    // However loaded the machine, provisd does not give up on the assertion before this test
    // lets go.
    platform::prefs::setAppValue("TerminationAssertionTimeout", Value(int64_t(600000)),
                                 PVGlobalConfiguration::kPreferencesDomain);
    start();
    Run run = runInProcess(0.2);
    for (int fd : locks) close(fd);
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.has("PVTolvane: Timed out after waiting 1 seconds for system apps to install. Pending Apps: "
                        "com.example.a, com.example.b, com.example.c"))
        << run.text();
    EXPECT_TRUE(run.has("PVTolvane: Timed out waiting for all apps to install")) << run.text();
    // The pending installs are not cancelled: demoting them cannot start meanwhile, and that
    // wait times out too.
    EXPECT_TRUE(run.has("PVTolvane: Failed to install demoted app com.example.a")) << run.text();
    EXPECT_TRUE(run.has("PVTolvane: Timed out waiting for apps to demote")) << run.text();
    EXPECT_EQ(run.lines.back().rfind("PVTolvane: Returning migration failed.", 0), 0u) << run.text();
    // Released, the installs finish on their own.
    YNAppInstallCoordinator::waitUntilIdle();
    for (const auto& id : ids) EXPECT_EQ(installedState(id), "app 1.0") << id << run.text() << daemonLog();
}

TEST_F(Tolvane, AnAppWhoseInstallFailsIsLeftItsPlaceholder) {
    placeholder("com.example.a");
    placeholder("com.example.b");
    // A patch for an app that is not installed; and a full app the trust cache does not list,
    // installed while code signing enforcement is off.
    root.writeFile(std::string(kStaged) + "/com.example.a/Payload/a.app/Info.plist", "x");
    stageFullApp("com.example.b", "1.0", false);
    root.writeFile("/etc/codesign/settings", "enforcement = off\n");
    start();
    Run run = runInProcess();
    // The failed install is the coordinator's: the run goes on and gives the app its placeholder.
    EXPECT_TRUE(run.ok) << run.text();
    EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(), [](const std::string& l) {
        return l.rfind("PVTolvane: com.example.a installation was cancelled for reason", 0) == 0;
    })) << run.text();
    EXPECT_TRUE(run.has("PVTolvane: com.example.a should be installed, but is actually NOT installed")) << run.text();
    EXPECT_EQ(installedState("com.example.a"), "placeholder");
    EXPECT_TRUE(run.has("PVTolvane: Ignoring trust cache failure for recently installed full app com.example.b "
                        "because code signing enforcement is disabled."))
        << run.text();
    EXPECT_EQ(installedState("com.example.b"), "app 1.0");
    EXPECT_TRUE(stagedItems().empty());
}

TEST_F(Tolvane, WhatProvisdRefusesIsLoggedAndFailsTheRun) {
    placeholder("com.example.a");
    placeholder("com.example.b");
    stageFullApp("com.example.a", "1.0", true);
    start();
    ASSERT_TRUE(runInProcess().ok);
    ASSERT_EQ(installedState("com.example.a"), "app 1.0");
    setState("com.example.a", 2);
    // This time the plug-in may neither uninstall nor record states; the profile removes c, which
    // the new OS brings for the first time.
    entitleFor({"LookupSystemAppState", "InstallForOrrivane"});
    placeholder("com.example.c");
    root.writeFile("/var/db/management/RemovedSystemApps.plist",
                   "<plist version=\"1.0\"><array><string>com.example.c</string></array></plist>");
    fs::permissions(root("/var/db/management"), fs::perms(0755));
    Run run = runInProcess();
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.has("PVTolvane: Failed to mark com.example.c as uninstalled")) << run.text();
    EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(), [](const std::string& l) {
        return l.rfind("PVTolvane: Failed to uninstall app com.example.a : ", 0) == 0;
    })) << run.text();
    EXPECT_TRUE(run.has("PVTolvane: com.example.a should NOT be installed, but is actually installed")) << run.text();
    EXPECT_EQ(installedState("com.example.a"), "app 1.0");
}

TEST_F(Tolvane, ARestoreReinstatesTheBackedUpStateFirst) {
    placeholder("com.example.a");
    placeholder("com.example.b");
    stageFullApp("com.example.a", "1.0", true);
    start();
    // The backup made before the restore says the user had removed the app.
    const std::string backup = root("/private/var/provisd/Library/Provisia/BackedUpState");
    fs::create_directories(backup);
    ASSERT_TRUE(platform::plist::writeFile(backup + "/BackupSystemAppInstallState.plist",
                                           Value::dictionary({{"com.example.a", 2}}), platform::plist::Format::Binary));
    const platform::movara::HostFlags restored{false, true, false, false};
    Run run = runInProcess(40, restored);
    EXPECT_TRUE(run.ok) << run.text();
    EXPECT_TRUE(run.has("PVTolvane: Restored from a backup, so we will reinstate the backup system app state"));
    EXPECT_TRUE(run.has("PVTolvane: Skipping installation of com.example.a because it is already uninstalled"));
    EXPECT_EQ(installedState("com.example.a"), "none");
    EXPECT_EQ(states()["com.example.a"], 2);
    EXPECT_TRUE(stagedItems().empty());

    // A restore without a backup starts from no recorded state: an app with nothing staged gets
    // its placeholder.
    fs::remove(backup + "/BackupSystemAppInstallState.plist");
    run = runInProcess(40, restored);
    EXPECT_TRUE(run.ok) << run.text();
    EXPECT_EQ(installedState("com.example.b"), "placeholder");
}

TEST(TolvaneAlone, WithoutThePlaceholderDirectoryItOnlyEmptiesTheStagingArea) {
    zelko::testing::ScratchRoot root;
    PVGlobalConfiguration::resetSharedInstance();
    root.writeFile(std::string(kStaged) + "/com.example.a/x", "x");
    fs::create_directories(root("/elsewhere"));
    fs::create_symlink(root("/elsewhere"), root(std::string(kStaged) + "/link"));
    std::vector<std::string> lines;
    {
        PVTolvane tolvane;
        EXPECT_FALSE(tolvane.itemsToInstall());
        tolvane.setLogFunction([&](const void*, int, const std::string& l) { lines.push_back(l); });
        EXPECT_TRUE(tolvane.performMigration());
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "PVTolvane: Unexpectedly, " + root(kPlaceholders) + " is not present");
    EXPECT_EQ(lines[1], "PVTolvane: Unexpectedly found item remaining in staging location: " +
                            root(std::string(kStaged) + "/com.example.a") + ". Deleting it.");
    EXPECT_FALSE(fs::exists(root(std::string(kStaged) + "/com.example.a")));
    // A link is neither followed nor removed.
    EXPECT_TRUE(fs::is_symlink(root(std::string(kStaged) + "/link")));
    EXPECT_TRUE(fs::exists(root("/elsewhere")));
    PVGlobalConfiguration::resetSharedInstance();
}

TEST(TolvaneAlone, ItemsAreTheDeletableAppsWithTheirStagedAppOrPatch) {
    zelko::testing::ScratchRoot root;
    zelko::testing::BundleBuilder builder(root);
    for (const char* id : {"com.example.full", "com.example.patched", "com.example.bare"})
        builder.make(std::string(kPlaceholders) + "/" + nameOf(id), id);
    builder.make(std::string(kStaged) + "/Full.app", "com.example.full");
    root.writeFile(std::string(kStaged) + "/com.example.patched/manifest", "");
    PVGlobalConfiguration::resetSharedInstance();
    PVTolvane tolvane;
    ASSERT_TRUE(tolvane.itemsToInstall());
    const Value& items = *tolvane.itemsToInstall();
    EXPECT_EQ(items.get("com.example.full")->getURL(PVTolvane::kStagedAppURLKey)->path(),
              root(std::string(kStaged) + "/Full.app"));
    EXPECT_EQ(items.get("com.example.patched")->getURL(PVTolvane::kStagedAppURLKey)->path(),
              root(std::string(kStaged) + "/com.example.patched"));
    EXPECT_EQ(*items.get("com.example.bare"), Value(Value::Dictionary{}));
    PVGlobalConfiguration::resetSharedInstance();
}

TEST(TolvaneAlone, CodeSigningErrorsAsText) {
    struct Case {
        uint32_t code;
        std::string text;
    } cases[] = {
        {0xE8008027, platform::codesign::ZUVCopyErrorStringForErrorCode(0xE8008027)},
        {platform::codesign::ZUVPosixError(ENOENT), "POSIX error 2 (No such file or directory)"},
        {0xE800C000u | EACCES, "POSIX error 13 (Permission denied)"},
        {0x12345678, "Unknown error: 0x12345678"},
        {0xE8010027, "Unknown error: 0xe8010027"},
    };
    EXPECT_FALSE(cases[0].text.empty());
    for (const auto& c : cases) EXPECT_EQ(PVTolvane::errorStringForZUVError(c.code), c.text) << std::hex << c.code;
}

}  // namespace
