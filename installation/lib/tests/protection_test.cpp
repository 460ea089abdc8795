#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "installation/lib/PVContainer.h"
#include "installation/lib/PVContainerProtection.h"
#include "installation/lib/PVEntitlements.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/tests/TestLog.h"
#include "platform/plist/PropertyList.h"
#include "testing/bundles/BundleBuilder.h"

namespace {

using platform::Error;
using platform::URL;
using platform::Value;
namespace fs = std::filesystem;
namespace hv = platform::containers;

class Protection : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    zelko::testing::BundleBuilder builder{root};
    PVFileManager& fm = PVFileManager::defaultManager();

    void TearDown() override { hv::ContainerManager::shared().drain(); }

    int classOf(const std::string& path) {
        int cls = -1;
        EXPECT_TRUE(fm.dataProtectionClassOfItemAtURL(URL::fileURL(path), &cls, nullptr)) << path;
        return cls;
    }
    void setClass(const std::string& path, int cls) {
        ASSERT_TRUE(fm.setDataProtectionClassOfItemAtURL(URL::fileURL(path), cls, nullptr, nullptr));
    }
};

TEST_F(Protection, ClassFromEntitlements) {
    struct Case {
        Value entitlements;
        int cls;
    } cases[] = {
        {Value::dictionary({{"data-protection-class", PVFileProtectionCompleteUnlessOpen}}), 2},
        {Value::dictionary({{"com.zelko.developer.default-data-protection", 1},
                            {"data-protection-class", PVFileProtectionComplete}}),
         1},
        {Value::dictionary({{"com.zelko.developer.default-data-protection", PVFileProtectionNone},
                            {"DataProtectionClass", PVFileProtectionComplete}}),
         4},
        {Value::dictionary({{"DataProtectionClass", PVFileProtectionWriteOnly}}), 2},
        {Value::dictionary({{"DataProtectionClass", PVFileProtectionCompleteUntilUserAuthentication}}), 3},
        {Value::dictionary({{"DataProtectionClass", PVFileProtectionCompleteUntilFirstUserAuthentication}}),
         3},
        {Value::dictionary({{"DataProtectionClass", "SomethingElse"}}), 0},
        {Value::dictionary({}), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(PVDataProtectionClassForEntitlements(&c.entitlements), c.cls);
    EXPECT_EQ(PVDataProtectionClassForEntitlements(nullptr), 0);
    EXPECT_EQ(
        log.grep("Unknown value for DataProtectionClass entitlement: SomethingElse; defaulting to class 0")
            .size(),
        1u);
}

TEST_F(Protection, ChangeOperationRespectsTheConditions) {
    std::string top = root("/data");
    root.writeFile("/data/two", "x");
    root.writeFile("/data/one", "x");
    root.writeFile("/data/plain", "x");
    root.writeFile("/data/sub/deep", "x");
    std::string outside = root.writeFile("/outside", "x");
    fs::create_symlink(outside, top + "/link");
    setClass(top + "/two", 2);
    setClass(top + "/one", 1);

    auto op = PVDataProtectionChangeOperation::dataProtectionChangeOperationForURL(
        URL::fileURL(top, true), 3,
        PVDataProtectionChangeOperation::ChangeFiles | PVDataProtectionChangeOperation::NeverWeaken);
    int calls = 0;
    op->setCompletionBlock([&](bool locked, const std::optional<Error>& e) {
        ++calls;
        EXPECT_FALSE(locked);
        EXPECT_FALSE(e);
    });
    op->performChangeOperation();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(classOf(top + "/two"), 2);
    EXPECT_EQ(classOf(top + "/one"), 1);
    EXPECT_EQ(classOf(top + "/plain"), 3);
    EXPECT_EQ(classOf(top + "/sub/deep"), 3);
    EXPECT_EQ(classOf(top + "/sub"), 4);  // directories only with their bit
    EXPECT_EQ(classOf(outside), 4);       // links are not followed

    // Without "never weaken" class 1 goes to 3; directories follow with their bit.
    auto again = PVDataProtectionChangeOperation::dataProtectionChangeOperationForURLs(
        {URL::fileURL(top, true)}, 3,
        PVDataProtectionChangeOperation::ChangeFiles | PVDataProtectionChangeOperation::ChangeDirectories);
    bool locked = true;
    Error e;
    ASSERT_TRUE(again->_runChangeOperationWasLocked(&locked, &e)) << e.description();
    EXPECT_EQ(classOf(top + "/one"), 3);
    EXPECT_EQ(classOf(top + "/two"), 2);
    EXPECT_EQ(classOf(top + "/sub"), 3);
    EXPECT_EQ(classOf(top), 3);
}

TEST_F(Protection, MissingRootsSucceedAndCompletionRuns) {
    auto op = PVDataProtectionChangeOperation::dataProtectionChangeOperationForURLs(
        {URL::fileURL(root("/none/a")), URL::fileURL(root("/none/b"))}, 1, 3);
    int calls = 0;
    op->setCompletionBlock([&](bool locked, const std::optional<Error>& e) {
        ++calls;
        EXPECT_FALSE(locked);
        EXPECT_FALSE(e);
    });
    op->performChangeOperation();
    EXPECT_EQ(calls, 1);
}

TEST_F(Protection, ALockedFileEndsTheWalkAsLocked) {
    std::string file = root.writeFile("/data/locked", "x");
    // An immutable file refuses attribute changes with EPERM, as a locked device does.
    if (std::system(("chattr +i '" + file + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no chattr here";
    auto op = PVDataProtectionChangeOperation::dataProtectionChangeOperationForURL(
        URL::fileURL(root("/data"), true), 1, 2);
    bool locked = false;
    Error e;
    bool ok = op->_runChangeOperationWasLocked(&locked, &e);
    std::system(("chattr -i '" + file + "'").c_str());
    EXPECT_TRUE(ok) << e.description();
    EXPECT_TRUE(locked);
}

TEST_F(Protection, RestoredContainers) {
    Error e;
    EXPECT_FALSE(PVContainerRestoration::processRestoredContainerWithIdentifier("com.example.gone", 2,
                                                                                nullptr, "c", &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 26));

    auto c = PVContainer::tempContainerWithIdentifier<PVDataContainer>("com.example.app", 2, &e);
    ASSERT_TRUE(c && c->makeContainerLiveWithError(&e));
    fs::remove_all(c->containerURL()->path() + "/Library");
    ASSERT_TRUE(PVContainerRestoration::processRestoredContainerWithIdentifier("com.example.app", 2, nullptr,
                                                                               "c", &e))
        << e.description();
    EXPECT_TRUE(fs::is_directory(c->containerURL()->path() + "/Library/Caches"));
}

TEST_F(Protection, ManagerAppliesTheEntitledClassToTheDataContainer) {
    builder.make("/Apps/P.app", "com.example.p");
    Error e;
    ASSERT_TRUE(PVWritePlaceholderEntitlements(
        URL::fileURL(root("/Apps/P.app"), true),
        Value::dictionary({{"data-protection-class", PVFileProtectionComplete}}), &e));
    ASSERT_TRUE(fm.markBundleAsPlaceholder(URL::fileURL(root("/Apps/P.app"), true), &e));
    auto bundle = PVBundle::bundleForURL<PVExecutableBundle>(URL::fileURL(root("/Apps/P.app"), true), &e);
    ASSERT_TRUE(bundle) << e.description();
    auto data = bundle->dataContainerCreatingIfNeeded(true, true, nullptr, &e);
    ASSERT_TRUE(data) << e.description();
    std::string doc = data->containerURL()->path() + "/Documents/file";
    root.writeFile(doc.substr(root.path().size()), "x");
    PVContainerProtectionManager::defaultManager().setDataProtectionOnDataContainer(*data, *bundle, true);
    hv::ContainerManager::shared().drain();
    EXPECT_EQ(classOf(doc), 1);
    EXPECT_EQ(data->container().dataProtectionClass(&e), 1);
}

TEST_F(Protection, MigratorSetsUpAppAndExtensionContainers) {
    fs::create_directories(root("/etc/zelko"));
    platform::plist::writeFile(root("/etc/zelko/DeviceProperties.plist"),
                               Value::dictionary({{"ProductVersion", "4.2"}}), platform::plist::Format::XML);
    builder.make("/Applications/S.app", "com.example.s");
    builder.makeExtension("/Applications/S.app", "E", "com.example.s.E", "com.zelko.widget");
    builder.makeExtension("/Applications/S.app", "Bad", "com.other.Bad", "com.zelko.widget");
    Error e;
    auto app =
        PVBundle::bundleForURL<PVExecutableBundle>(URL::fileURL(root("/Applications/S.app"), true), &e);
    ASSERT_TRUE(app) << e.description();
    PVContainerProtectionMigrator migrator;
    EXPECT_TRUE(migrator.scanExecutableBundle(app, nullptr, &e)) << e.description();
    auto& cm = hv::ContainerManager::shared();
    // An unsigned system app is assumed to need its container.
    EXPECT_TRUE(cm.lookup(2, "com.example.s", &e));
    auto ext = cm.lookup(4, "com.example.s.E", &e);
    ASSERT_TRUE(ext);
    EXPECT_EQ(*ext->infoValueForKey(PVParentBundleIDInfoKey, &e), Value("com.example.s"));
    EXPECT_FALSE(cm.lookup(4, "com.other.Bad", &e));
    EXPECT_EQ(log.grep("due to validation issue(s)").size(), 1u);
    EXPECT_EQ(log.grep("Failed to validate code signing for app").size(), 1u);
}

}  // namespace
