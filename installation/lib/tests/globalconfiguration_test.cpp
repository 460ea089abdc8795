#include <gtest/gtest.h>
#include <sys/stat.h>

#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/tests/TestLog.h"
#include "platform/containers/ContainerManager.h"
#include "platform/plist/PropertyList.h"
#include "platform/prefs/Preferences.h"

namespace {

using platform::Value;

class GlobalConfiguration : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    void pref(const char* key, const Value& v) {
        ASSERT_TRUE(platform::prefs::setAppValue(key, v, PVGlobalConfiguration::kPreferencesDomain));
    }
    void app(const std::string& systemPath, const std::string& identifier) {
        root.writeFile(systemPath + "/Info.plist",
                       *platform::plist::serialize(
                           Value(Value::Dictionary{
                               {"QMBundleIdentifier", identifier}, {"QMBundleVersion", "1"}, {"Other", "x"}}),
                           platform::plist::Format::XML));
    }
};

TEST_F(GlobalConfiguration, SimultaneousInstallsAndPriorityPreferences) {
    struct Case {
        std::optional<Value> simultaneous;
        int expected;
    } cases[] = {{std::nullopt, 4}, {Value(0), 4}, {Value(-3), 4}, {Value(2), 2}, {Value("9"), 4}};
    for (auto& c : cases) {
        if (c.simultaneous) pref("SimultaneousInstallsNumber", *c.simultaneous);
        PVGlobalConfiguration config;
        EXPECT_EQ(config.nSimultaneousInstallations(), c.expected);
    }
    EXPECT_TRUE(PVGlobalConfiguration().lowerInstallPriority());
    pref("LowerInstallPriority", false);
    EXPECT_FALSE(PVGlobalConfiguration().lowerInstallPriority());
    pref("LowerInstallPriority", true);
    EXPECT_TRUE(PVGlobalConfiguration().lowerInstallPriority());
    pref("SkipThinningCheck", true);
    EXPECT_TRUE(PVGlobalConfiguration().skipThinningCheck());
    EXPECT_FALSE(PVGlobalConfiguration().skipDeviceFamilyCheck());
}

TEST_F(GlobalConfiguration, PathsLiveBelowTheRootAndAreCreatedOnRead) {
    PVGlobalConfiguration config;
    EXPECT_EQ(config.dataDirectoryPath().path(), root("/private/var/provisd/Library/Provisia"));
    EXPECT_EQ(config.roleUserMigrationMarkerFilePath().path(),
              root("/private/var/provisd/Library/Provisia/RoleUserMigration.plist"));
    EXPECT_EQ(config.oldArchiveDirectory().path(), root("/private/var/mobile/Media/ApplicationArchives"));
    EXPECT_EQ(config.stagedSystemAppsDirectory().path(), root("/private/var/staged_system_apps"));
    struct stat st;
    EXPECT_NE(stat(config.dataDirectoryPath().path().c_str(), &st), 0)
        << "the plain path accessor creates nothing";
    for (const platform::URL& dir :
         {config.stagingRoot(), config.logDirectory(), config.helperLogDirectory().value()}) {
        ASSERT_EQ(stat(dir.path().c_str(), &st), 0) << dir.path();
        EXPECT_EQ(st.st_mode & 0777, 0755u) << dir.path();
    }
    int cls = 0;
    ASSERT_TRUE(
        PVFileManager::defaultManager().dataProtectionClassOfItemAtURL(config.stagingRoot(), &cls, nullptr));
    EXPECT_EQ(cls, 4);
    EXPECT_EQ(config.stagingRoot().path(),
              root("/private/var/provisd/Library/Caches/com.zelko.mobile.provisd.staging"));
    EXPECT_EQ(config.systemAppInstallStateFilePath().path(),
              root("/private/var/provisd/Library/Provisia/BackedUpState/SystemAppInstallState.plist"));
    EXPECT_EQ(config.uid(), 33u);
    EXPECT_EQ(config.allFrameworksDirectories().size(), 4u);
}

TEST_F(GlobalConfiguration, HelperLogDirectoryIsInItsGroupContainerAndComesBack) {
    PVGlobalConfiguration config;
    std::optional<platform::URL> dir = config.helperLogDirectory();
    ASSERT_TRUE(dir);
    auto container = platform::containers::ContainerManager::shared().systemGroupContainer(
        PVGlobalConfiguration::kHelperLogGroupIdentifier, nullptr);
    ASSERT_TRUE(container);
    EXPECT_EQ(dir->path(), container->path() + "/Library/Logs");
    ASSERT_EQ(rmdir(dir->path().c_str()), 0);
    ASSERT_EQ(config.helperLogDirectory(), dir);
    struct stat st;
    EXPECT_EQ(stat(dir->path().c_str(), &st), 0) << "made again on the next call";
}

TEST_F(GlobalConfiguration, InstallationUserComesFromTheSettings) {
    pref("InstallationUserID", Value(1234));
    pref("InstallationGroupID", Value("x"));
    PVGlobalConfiguration config;
    EXPECT_EQ(config.uid(), 1234u);
    EXPECT_EQ(config.gid(), 33u) << "a setting that is no number is ignored";
}

TEST_F(GlobalConfiguration, BuiltInAppMaps) {
    PVGlobalConfiguration config;
    Value empty = config.systemAppBundleIDToInfoMap();
    ASSERT_TRUE(empty.isDictionary());
    EXPECT_EQ(empty.size(), 0u) << "a missing directory gives an empty map";

    app("/Applications/One.app", "com.zelko.one");
    app("/Applications/Upper.APP", "com.zelko.upper");
    app("/Applications/Dup1.app", "com.zelko.dup");
    app("/Applications/Dup2.app", "com.zelko.dup");
    root.writeFile("/Applications/NoInfo.app/file", "");
    app("/System/Library/AppPlaceholders/P.app", "com.zelko.placeholder");
    app("/System/Library/AppPlaceholders/P.app/PlugIns/E.appex", "com.zelko.placeholder.ext");

    EXPECT_EQ(config.systemAppBundleIDToInfoMap().size(), 0u) << "cached until a rescan";
    EXPECT_EQ(config.systemAppPlaceholderBundleIDs(), std::set<std::string>{"com.zelko.placeholder"});
    EXPECT_EQ(config.systemAppPlaceholderPluginBundleIDs(),
              std::set<std::string>{"com.zelko.placeholder.ext"});
    config.reScanSystemApps();
    Value map = config.systemAppBundleIDToInfoMap();
    EXPECT_EQ(map.size(), 2u);
    const Value* one = map.get("com.zelko.one");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(*one->getString("QMBundleVersion"), "1");
    EXPECT_FALSE(one->contains("Other"));
    ASSERT_NE(one->getURL(PVGlobalConfiguration::kBundleURLKey), nullptr);
    EXPECT_EQ(one->getURL(PVGlobalConfiguration::kBundleURLKey)->path(), root("/Applications/One.app"));
    EXPECT_TRUE(map.contains("com.zelko.dup"));

    app("/System/Library/AppPlaceholders/Q.app", "com.zelko.q");
    config.reScanSystemApps();
    EXPECT_EQ(config.systemAppPlaceholderBundleIDToInfoMap().size(), 2u);
    EXPECT_EQ(config.systemAppPlaceholderBundleIDs().size(), 1u)
        << "the placeholder identifier set is never rescanned";

    app("/Developer/Applications/Dev.app", "com.zelko.dev");
    EXPECT_EQ(config.diskImageApplicationsDirectories().size(), 1u);
    EXPECT_TRUE(config.builtInApplicationBundleIDs().count("com.zelko.dev"));
}

TEST_F(GlobalConfiguration, DiskImageApplicationDirectories) {
    PVGlobalConfiguration config;
    auto dirs = config._applicationsDirectoriesForMountPoints(
        {root("/private/var/debug_mount/x"), root("/Volumes/Image"), root("/Developer")});
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[0].path(), root("/Volumes/Image/Applications"));
    EXPECT_EQ(dirs[1].path(), root("/Developer/Applications")) << "the developer directory is listed once";
    EXPECT_EQ(config._applicationsDirectoriesForMountPoints({}).size(), 1u);
}

TEST_F(GlobalConfiguration, DiskImageAppsAreKeptOnlyForTheScanThatReadThem) {
    PVGlobalConfiguration config;
    app("/Developer/Applications/One.app", "com.zelko.one");
    {
        PVGlobalConfiguration::DiskImageScan scan(config);
        EXPECT_EQ(config.diskImageAppBundleIDToInfoMap().size(), 1u);
        app("/Developer/Applications/Two.app", "com.zelko.two");
        EXPECT_EQ(config.diskImageAppBundleIDToInfoMap().size(), 1u) << "one scan reads them once";
    }
    EXPECT_EQ(config.diskImageAppBundleIDToInfoMap().size(), 2u) << "a new app is seen after the scan";
    app("/Developer/Applications/Three.app", "com.zelko.three");
    EXPECT_EQ(config.diskImageAppBundleIDToInfoMap().size(), 3u) << "outside a scan, every call reads them";
    PVGlobalConfiguration::DiskImageScan next(config);
    EXPECT_EQ(config.diskImageAppBundleIDToInfoMap().size(), 3u);
}

TEST_F(GlobalConfiguration, CanaryAndEnforcementAreReadOnce) {
    root.writeFile("/System/Library/disableSystemAppDeletion", "");
    PVGlobalConfiguration config;
    EXPECT_FALSE(config.allowDeletableSystemApps());
    ASSERT_EQ(unlink(root("/System/Library/disableSystemAppDeletion").c_str()), 0);
    EXPECT_FALSE(config.allowDeletableSystemApps());
    EXPECT_TRUE(PVGlobalConfiguration().allowDeletableSystemApps());

    EXPECT_FALSE(PVGlobalConfiguration().codeSigningEnforcementIsDisabled());
    root.writeFile("/etc/codesign/settings", "enforcement = off\n");
    EXPECT_TRUE(PVGlobalConfiguration().codeSigningEnforcementIsDisabled());
    pref("FakeCodeSigningNotDisabled", true);
    EXPECT_FALSE(PVGlobalConfiguration().codeSigningEnforcementIsDisabled());
}

TEST_F(GlobalConfiguration, PluginContainerFlagPersists) {
    PVGlobalConfiguration config;
    EXPECT_FALSE(config.haveUpdatedPluginContainersWithParentID());
    config.setHaveUpdatedPluginContainersWithParentID(true);
    EXPECT_TRUE(PVGlobalConfiguration().haveUpdatedPluginContainersWithParentID());
    EXPECT_FALSE(config.alternateThinningModelIdentifier());
    ASSERT_TRUE(
        platform::prefs::setAppValue("ThinnedAppVariantID", Value("Watch9,1"), "com.zelko.jubrelstored"));
    EXPECT_EQ(*config.alternateThinningModelIdentifier(), "Watch9,1");
}

}  // namespace
