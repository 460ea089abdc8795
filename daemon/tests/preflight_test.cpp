#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "daemon/PVInstallableBundle.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/tests/TestLog.h"
#include "platform/plist/PropertyList.h"
#include "testing/bundles/BundleBuilder.h"

namespace {

using platform::Error;
using platform::URL;
using platform::Value;
namespace fs = std::filesystem;
namespace hv = platform::containers;

class Preflight : public ::testing::Test {
  public:
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    zelko::testing::BundleBuilder builder{root};
    PVFileManager& fm = PVFileManager::defaultManager();
    const std::string app = "/staging/temp.1/Payload/A.app";

    void SetUp() override {
        fs::create_directories(root("/etc/zelko"));
        platform::plist::writeFile(root("/etc/zelko/DeviceProperties.plist"),
                                   Value::dictionary({{"ProductVersion", "4.2"}}),
                                   platform::plist::Format::XML);
        PVGlobalConfiguration::sharedInstance().reScanSystemApps();
    }
    void TearDown() override {
        hv::ContainerManager::shared().drain();
        PVGlobalConfiguration::sharedInstance().reScanSystemApps();
    }
    URL url(const std::string& p) { return URL::fileURL(root(p), true); }
    std::unique_ptr<PVInstallableBundle> installable(const Value::Dictionary& options = {},
                                                     std::shared_ptr<PVBundleContainer> existing = nullptr) {
        Error e;
        auto b = PVBundle::bundleForURL<PVExecutableBundle>(url(app), &e);
        EXPECT_TRUE(b) << e.description();
        return PVInstallableBundle::initWithBundle(b, url("/staging/temp.1"), 1, Value(options),
                                                   std::move(existing), nullptr);
    }
};

TEST_F(Preflight, WrongPackagesFailWithTheirErrors) {
    auto metadata = [](const Value::Dictionary& d) {
        auto bytes = platform::plist::serialize(Value(d), platform::plist::Format::XML);
        return Value::data(*bytes);
    };
    struct Case {
        const char* name;
        std::function<void(Preflight&)> make;
        Value::Dictionary options;
        long code;
        const char* text;
    } cases[] = {
        {"framework with the parent's identifier",
         [](Preflight& t) {
             t.builder.make(t.app, "com.example.a");
             t.builder.make(t.app + "/Frameworks/F.framework", "com.example.a");
         },
         {},
         57,
         "The parent bundle has the same identifier (com.example.a) as sub-bundle at"},
        {"two frameworks sharing an identifier",
         [](Preflight& t) {
             t.builder.make(t.app, "com.example.a");
             t.builder.make(t.app + "/Frameworks/F.framework", "com.example.f");
             t.builder.make(t.app + "/Frameworks/G.framework", "com.example.f");
         },
         {},
         57,
         "with the same identifier (com.example.f) as bundle at"},
        {"identifier of a built-in framework",
         [](Preflight& t) {
             t.builder.make("/System/Library/Frameworks/Sys.framework", "com.example.sysfw");
             t.builder.make(t.app, "com.example.sysfw");
         },
         {},
         57,
         "A system framework has the bundle ID com.example.sysfw"},
        {"built-in app at the same version",
         [](Preflight& t) {
             t.builder.make("/Applications/S.app", "com.example.a", {{"QMBundleVersion", "5.1"}});
             t.builder.make(t.app, "com.example.a", {{"QMBundleVersion", "5.1"}});
         },
         {},
         34,
         "Rejecting downgrade of system/internal app com.example.a: installed version is 5.1, proposed"},
        {"built-in app downgraded",
         [](Preflight& t) {
             t.builder.make("/Applications/S.app", "com.example.a", {{"QMBundleVersion", "5.10"}});
             t.builder.make(t.app, "com.example.a", {{"QMBundleVersion", "5.9"}});
         },
         {},
         34,
         "proposed version is 5.9"},
        {"store metadata that is no property list",
         [](Preflight& t) { t.builder.make(t.app, "com.example.a"); },
         {{"JubrelMetadata", Value::data("not a plist")}},
         78,
         "Unable to deserialize JubrelMetadata.plist data"},
        {"store metadata of another version",
         [](Preflight& t) { t.builder.make(t.app, "com.example.a"); },
         {{"JubrelMetadata", metadata({{"bundleVersion", "2.0"}})}},
         79,
         "specified bundleVersion (2.0) that did not match app's QMBundleVersion (1.0)."},
        {"store metadata of another short version",
         [](Preflight& t) {
             t.builder.make(t.app, "com.example.a", {{"QMBundleShortVersionString", "1"}});
         },
         {{"JubrelMetadata", metadata({{"bundleShortVersionString", "1.1"}})}},
         79,
         "specified bundleShortVersionString (1.1)"},
        {"built-in app upgrade without a version",
         [](Preflight& t) {
             t.builder.make("/Applications/S.app", "com.example.a");
             t.builder.make(t.app, "com.example.a", {{"QMBundleVersion", Value()}});
         },
         {},
         33,
         "Failed to get QMBundleVersion from Info.plist for incoming OS app upgrade for bundle ID "
         "com.example.a"},
        {"a link out of the bundle",
         [](Preflight& t) {
             t.builder.make(t.app, "com.example.a");
             fs::create_symlink("/etc", t.root(t.app + "/etc"));
         },
         {},
         70,
         "invalid symlink"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root("/staging"));
        fs::remove_all(root("/Applications"));
        fs::remove_all(root("/System/Library/Frameworks"));
        PVGlobalConfiguration::sharedInstance().reScanSystemApps();
        c.make(*this);
        auto i = installable(c.options);
        Error e;
        EXPECT_FALSE(i->performPreflightWithError(&e));
        EXPECT_TRUE(e.is(PVInstallerErrorDomain, c.code)) << e.description();
        EXPECT_NE(e.description().find(c.text), std::string::npos) << e.description();
    }
}

TEST_F(Preflight, BuiltInUpgradesNeedANewerVersionUnlessPlaceholder) {
    builder.make("/Applications/S.app", "com.example.a", {{"QMBundleVersion", "5.1"}});
    builder.make(app, "com.example.a", {{"QMBundleVersion", "5.1"}});
    auto placeholder = installable({{"PackageType", "Placeholder"}});
    Error e;
    EXPECT_TRUE(placeholder->performPreflightWithError(&e)) << e.description();
    EXPECT_TRUE(placeholder->checkIncomingUpgradeEntitlement());
    EXPECT_TRUE(log.grep("INTERNAL-ONLY").empty());

    fs::remove_all(root("/staging"));
    builder.make(app, "com.example.a", {{"QMBundleVersion", "5.10"}});
    auto newer = installable();
    EXPECT_TRUE(newer->performPreflightWithError(&e)) << e.description();
    EXPECT_TRUE(newer->checkIncomingUpgradeEntitlement());
}

TEST_F(Preflight, PreparesTheBundle) {
    builder.make(app, "com.example.a", {{"QMBundleVersion", "1.0"}});
    builder.make(app + "/Frameworks/F.framework", "com.example.a.f");
    builder.makeExtension(app, "E", "com.example.a.E", "com.zelko.widget");
    root.writeFile(app + "/CodeResources", "seal");
    root.writeFile(app + "/_CodeSignature/CodeResources", "seal");
    std::vector<std::pair<std::string, int>> progress;
    Value md = Value::data(*platform::plist::serialize(Value::dictionary({{"bundleVersion", " 1.0\n"}}),
                                                       platform::plist::Format::XML));
    auto i = installable({{"PackageType", "Placeholder"}, {"WZInstallType", 7}, {"JubrelMetadata", md}});
    i->setProgressBlock([&](const std::string& s, int p) { progress.emplace_back(s, p); });
    Error e;
    ASSERT_TRUE(i->performPreflightWithError(&e)) << e.description();
    EXPECT_EQ(progress.front(), (std::pair<std::string, int>{"PreflightingApplication", 30}));
    EXPECT_TRUE(i->isPlaceholderInstall());
    for (const char* p : {"", "/Frameworks/F.framework", "/PlugIns/E.appex"})
        EXPECT_TRUE(fm.bundleAtURLIsPlaceholder(url(app + p))) << p;
    EXPECT_EQ(*fm.installTypeForBundle(url(app), nullptr), 7u);
    auto id = fm.uniqueInstallIDForBundle(url(app), nullptr);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(i->frameworkBundles().size(), 1u);
    EXPECT_EQ(i->pluginBundles().size(), 1u);
    EXPECT_EQ(i->identifiersMap().size(), 2u);
    EXPECT_EQ(fs::read_symlink(root(app + "/CodeResources")), "_CodeSignature/CodeResources");
}

TEST_F(Preflight, TheCodeResourcesFixUpLeavesLinksAlone) {
    builder.make(app, "com.example.a");
    root.writeFile("/elsewhere", "x");
    fs::create_directories(root(app + "/_CodeSignature"));
    fs::create_symlink(root("/elsewhere"), root(app + "/_CodeSignature/CodeResources"));
    root.writeFile(app + "/CodeResources", "seal");
    installable()->_fixupCodeResources();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root(app + "/CodeResources"))));
}

TEST_F(Preflight, AnInstallOverAnAppTakesItsInstallType) {
    builder.make("/staging/old/A.app", "com.example.a");
    Error e;
    auto old = PVBundle::bundleForURL<PVExecutableBundle>(url("/staging/old/A.app"), &e);
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->setOrrivaneInstallType(8, &e));
    auto c = PVBundleContainer::tempAppBundleContainerWithIdentifier("com.example.a", &e);
    ASSERT_TRUE(c && c->captureBundleByMoving(old, &e) && c->makeContainerLiveWithError(&e))
        << e.description();
    builder.make(app, "com.example.a");
    auto i = installable({}, c);
    ASSERT_TRUE(i->performPreflightWithError(&e)) << e.description();
    EXPECT_EQ(*fm.installTypeForBundle(url(app), nullptr), 8u);
}

}  // namespace

namespace {

class StoreData : public Preflight {
  protected:
    std::shared_ptr<PVBundleContainer> container() {
        Error e;
        auto c = PVBundleContainer::tempAppBundleContainerWithIdentifier("com.example.a", &e);
        EXPECT_TRUE(c) << e.description();
        return c;
    }
};

TEST_F(StoreData, PackageItemsAreCopiedButLinksRefused) {
    builder.make(app, "com.example.a");
    root.writeFile("/staging/temp.1/Manifest.plist", "manifest");
    root.writeFile("/staging/temp.1/com.zelko.provisia.companion_placeholder/Info.plist", "info");
    auto c = container();
    std::string dir = c->containerURL()->path();
    auto i = installable();
    Error e;
    ASSERT_TRUE(i->_captureDataFromStagingRootOrBundle(url(app), c, &e)) << e.description();
    EXPECT_EQ(root.readFile(dir.substr(root.path().size()) + "/Manifest.plist"), "manifest");
    EXPECT_TRUE(fs::is_regular_file(dir + "/com.zelko.provisia.companion_placeholder/Info.plist"));

    root.writeFile("/secret", "secret");
    fs::create_symlink(root("/secret"), root("/staging/temp.1/GeoJSON"));
    EXPECT_FALSE(i->_captureDataFromStagingRootOrBundle(url(app), c, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 24)) << e.description();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/GeoJSON")));

    fs::remove(root("/staging/temp.1/GeoJSON"));
    fs::create_symlink(root("/secret"),
                       root("/staging/temp.1/com.zelko.provisia.companion_placeholder/leak"));
    EXPECT_FALSE(i->_captureDataFromStagingRootOrBundle(url(app), c, &e));
    EXPECT_FALSE(fs::exists(dir + "/com.zelko.provisia.companion_placeholder/leak"));
    // The earlier copy is left as it was.
    EXPECT_TRUE(fs::is_regular_file(dir + "/com.zelko.provisia.companion_placeholder/Info.plist"));
}

TEST_F(StoreData, OptionDataIsWrittenUnprotectedAndNeverThroughALink) {
    builder.make(app, "com.example.a");
    auto c = container();
    std::string dir = c->containerURL()->path();
    auto i = installable(
        {{"GeoJSON", Value::data("{}")}, {"JubrelArtwork", Value::data("png")}, {"JubrelMetadata", 5}});
    Error e;
    root.writeFile("/target", "keep");
    fs::create_symlink(root("/target"), dir + "/JubrelArtwork");
    ASSERT_TRUE(i->_writeOptionsDataToBundle(i->bundle(), c, &e)) << e.description();
    EXPECT_EQ(root.readFile("/target"), "keep");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/JubrelArtwork")));
    int cls = 0;
    EXPECT_TRUE(fm.dataProtectionClassOfItemAtURL(URL::fileURL(dir + "/GeoJSON"), &cls, nullptr));
    EXPECT_EQ(cls, 4);
    EXPECT_FALSE(fs::exists(dir + "/JubrelMetadata.plist"));
}

}  // namespace
