// Delta updates of an installed, signed app: packages made by the package builder (bsdiff
// patches, the manifest of the delta walk), driven through every stage of the installable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "daemon/PVInstallableBundlePatch.h"
#include "installation/lib/PVCodeSigningVerifier.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "testing/packages/PackageBuilder.h"

#include "daemon/tests/DaemonTest.h"

namespace {

using platform::Error;
using platform::URL;
using platform::Value;
namespace fs = std::filesystem;
namespace hv = platform::containers;

class PatchInstall : public DaemonTest {
  protected:
    zelko::testing::PackageBuilder packages{root};
    int stagings = 0;

    static Value::Dictionary entitlements() { return {{"application-identifier", "TEAMID1234.com.example.a"}}; }
    // A signed watch app at the system path; `files` adds or replaces its contents.
    void makeApp(const std::string& path, const std::string& version,
                 const std::map<std::string, std::string>& files, const std::string& signingID = "com.example.a") {
        builder.make(path, "com.example.a",
                     {{"ZJTockitApp", true},
                      {"ZJCompanionAppBundleIdentifier", "com.example.phone"},
                      {"QMBundleVersion", version}});
        for (auto& [name, data] : files) root.writeFile(path + "/" + name, data);
        auto identity = pki.platformIdentity();
        ASSERT_TRUE(builder.sign(path, signingID, Value(entitlements()), &identity));
    }
    std::shared_ptr<PVBundleContainer> installedContainer() {
        bool created = false;
        return PVBundleContainer::appBundleContainerWithIdentifier("com.example.a", false, &created, nullptr);
    }
    std::string installedPath() {
        hv::ContainerManager::shared().drain();
        return installedContainer()->containerURL()->path() + "/A.app";
    }
    std::string systemPath(const std::string& real) { return real.substr(root.path().size()); }

    bool drive(PVInstallable& i, Error* e) {
        return i.performPreflightWithError(e) && i.performVerificationWithError(e) &&
               i.performInstallationWithError(e) && i.postFlightInstallationWithError(e) &&
               i.finalizeInstallationWithError(e) && i.orrivaneDictionariesWithError(e);
    }
    std::shared_ptr<PVExecutableBundle> stagedBundle(const std::string& staging) {
        Error e;
        auto b = PVBundle::bundleForURL<PVExecutableBundle>(url(staging + "/Payload/A.app"), &e);
        EXPECT_TRUE(b) << e.description();
        return b;
    }
    void installFirstVersion() {
        std::string staging = "/staging/temp." + std::to_string(++stagings);
        makeApp(staging + "/Payload/A.app", "1.0", {{"big", std::string(300000, 'b')}, {"same", "same"}, {"gone", "g"}});
        PVInstallableBundle i(stagedBundle(staging), url(staging), 1, Value(Value::Dictionary{}), nullptr);
        Error e;
        ASSERT_TRUE(drive(i, &e)) << e.description();
    }
    // A delta package from the installed version to the given one; the installable for it.
    std::unique_ptr<PVInstallableBundlePatch> deltaTo(const std::string& version,
                                                      const std::map<std::string, std::string>& files,
                                                      std::vector<std::string>* listed = nullptr,
                                                      const std::string& signingID = "com.example.a",
                                                      Value::Dictionary options = {}) {
        std::string next = "/new/v" + std::to_string(++stagings) + "/A.app";
        fs::create_directories(fs::path(root(next)).parent_path());
        fs::copy(installedPath(), root(next), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove(root(next + "/gone"));
        makeApp(next, version, files, signingID);
        std::string staging = "/staging/temp." + std::to_string(stagings);
        auto l = packages.delta(systemPath(installedPath()), next, staging, "com.example.a", "1.0 ");
        if (listed) *listed = l;
        Error e;
        auto i = PVInstallableBundlePatch::initWithBundle(
            stagedBundle(staging), url(staging), 1, Value(options),
            URL::fileURL(root(staging + "/com.zelko.deltainstallcommands.com.example.a")), installedContainer(),
            PVInstallableBundlePatch::Delta, &e);
        EXPECT_TRUE(i) << e.description();
        return i;
    }
    static ino_t inode(const std::string& p) {
        struct stat st {};
        return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    static mode_t mode(const std::string& p) {
        struct stat st {};
        return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

TEST_F(PatchInstall, ADeltaUpdateRebuildsTheNewVersionFromTheInstalledOne) {
    installFirstVersion();
    std::string oldPath = installedPath();
    ino_t sameInode = inode(oldPath + "/same");
    std::string big = std::string(150000, 'b') + "changed" + std::string(150000, 'c');
    std::vector<std::string> listed;
    auto i = deltaTo("2.0", {{"big", big}, {"added", "new file"}}, &listed);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->existingBundleVersion(), "1.0");
    EXPECT_EQ(i->updatedBundleVersion(), "2.0");
    EXPECT_EQ(i->existingBundleShortVersion(), std::nullopt);
    std::vector<std::pair<std::string, int>> progress;
    i->setProgressBlock([&](const std::string& s, int p) { progress.emplace_back(s, p); });
    EXPECT_NE(std::find(listed.begin(), listed.end(), "^big"), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), "-gone"), listed.end());
    Error e;
    ASSERT_TRUE(drive(*i, &e)) << e.description();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[1], (std::pair<std::string, int>("PatchingApplication", 35)));

    hv::ContainerManager::shared().drain();
    std::string now = installedPath();
    EXPECT_EQ(root.readFile(systemPath(now) + "/big"), big);
    EXPECT_EQ(root.readFile(systemPath(now) + "/added"), "new file");
    EXPECT_FALSE(fs::exists(now + "/gone"));
    // Unchanged files are the installed ones, not copies.
    EXPECT_EQ(inode(now + "/same"), sameInode);
    EXPECT_EQ(*installedContainer()->bundle()->infoPlistSubset()->get("QMBundleVersion"), Value("2.0"));
}

TEST_F(PatchInstall, AnUpdateFailingVerificationLeavesTheInstalledFilesAlone) {
    installFirstVersion();
    std::string oldPath = installedPath();
    std::string exe = installedContainer()->bundle()->executableURL()->path();
    std::string exeData = root.readFile(systemPath(exe));
    mode_t exeMode = mode(exe);
    ino_t exeInode = inode(exe);
    ASSERT_EQ(exeMode, 0755u);
    // Signed as another identifier: verification fails and takes the executable's execute bits.
    auto i = deltaTo("2.0", {{"big", "x"}}, nullptr, "com.example.other");
    ASSERT_TRUE(i);
    Error e;
    EXPECT_FALSE(drive(*i, &e));
    EXPECT_EQ(e.code(), 77) << e.description();
    EXPECT_EQ(installedPath(), oldPath);
    EXPECT_EQ(mode(exe), exeMode);
    EXPECT_EQ(inode(exe), exeInode);
    EXPECT_EQ(root.readFile(systemPath(exe)), exeData);
    EXPECT_EQ(root.readFile(systemPath(oldPath) + "/big"), std::string(300000, 'b'));
    EXPECT_EQ(PVUsageCounterValue("com.zelko.Provisia.PatchVerifyFailCount.Delta.com.example.a_[1.0]_[2.0]"), 1);
}

TEST_F(PatchInstall, RefusalsAndFailures) {
    installFirstVersion();
    makeApp("/staging/x/Payload/A.app", "2.0", {});
    auto staged = stagedBundle("/staging/x");
    struct Case {
        const char* name;
        bool container, manifest;
        uint8_t type;
        const char* message;
    } cases[] = {
        {"no container", false, true, 1, "No installed app container supplied for patch update."},
        {"no manifest", true, false, 1, "No manifest supplied for patch update."},
        {"no type", true, true, 0, "No patch type supplied for patch update."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error e;
        auto i = PVInstallableBundlePatch::initWithBundle(
            staged, url("/staging/x"), 1, Value(Value::Dictionary{}),
            c.manifest ? std::optional<URL>(url("/staging/x/m")) : std::nullopt,
            c.container ? installedContainer() : nullptr, c.type, &e);
        EXPECT_FALSE(i);
        EXPECT_EQ(e.code(), 4);
        EXPECT_NE(e.description().find(c.message), std::string::npos) << e.description();
    }

    // A manifest for another source version, and a parallel patch.
    root.writeFile("/staging/x/m", "jvqD\n1\n0.9 \nxEOF\n");
    for (uint8_t type : {PVInstallableBundlePatch::Delta, PVInstallableBundlePatch::Parallel}) {
        SCOPED_TRACE(int(type));
        Error e;
        auto i = PVInstallableBundlePatch::initWithBundle(staged, url("/staging/x"), 1, Value(Value::Dictionary{}),
                                                          url("/staging/x/m"), installedContainer(), type, &e);
        ASSERT_TRUE(i);
        EXPECT_FALSE(i->performPreflightWithError(&e));
        EXPECT_EQ(e.code(), 8);
        EXPECT_NE(e.description().find(type == 1 ? "Could not hardlink copy" : "DirectoryPatch failed"),
                  std::string::npos)
            << e.description();
        std::string counter = std::string("com.zelko.Provisia.PatchFailCount.") + (type == 1 ? "Delta" : "Parallel") +
                              ".com.example.a_[1.0]_[2.0]";
        EXPECT_EQ(PVUsageCounterValue(counter), 1);
    }
}

TEST_F(PatchInstall, VersionsAreTakenAsText) {
    installFirstVersion();
    builder.make("/staging/n/Payload/A.app", "com.example.a", {{"QMBundleVersion", 7}});
    Error e;
    auto i = PVInstallableBundlePatch::initWithBundle(stagedBundle("/staging/n"), url("/staging/n"), 1,
                                                      Value(Value::Dictionary{}), url("/staging/n/m"),
                                                      installedContainer(), PVInstallableBundlePatch::Delta, &e);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->updatedBundleVersion(), "7");
    EXPECT_STREQ(i->patchTypeName(), "Delta");
    EXPECT_EQ(PVInstallableBundlePatch::patchTypeName(3), nullptr);
}

TEST_F(PatchInstall, AModeChangeOfAStagedHardLinkNeverReachesTheInstalledFile) {
    std::string installed = root.writeFile("/installed/exe", "code", 0755);
    std::string staged = root("/staged/exe");
    fs::create_directories(root("/staged"));
    ASSERT_EQ(link(installed.c_str(), staged.c_str()), 0);
    // Already as asked: left alone, still shared.
    EXPECT_EQ(PVChangeModeOfOwnCopy(staged, 0755), 0);
    EXPECT_EQ(inode(staged), inode(installed));
    EXPECT_EQ(PVChangeModeOfOwnCopy(staged, 0644), 0);
    EXPECT_EQ(mode(installed), 0755u);
    EXPECT_EQ(mode(staged), 0644u);
    EXPECT_NE(inode(staged), inode(installed));
    EXPECT_EQ(root.readFile("/staged/exe"), "code");
    EXPECT_EQ(PVChangeModeOfOwnCopy(root("/staged/none"), 0644), ENOENT);
}

}  // namespace
