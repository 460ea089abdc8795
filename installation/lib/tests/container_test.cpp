#include <gtest/gtest.h>

#include <filesystem>

#include "installation/lib/PVContainer.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVExtensoPluginBundle.h"
#include "installation/lib/tests/TestLog.h"
#include "testing/bundles/BundleBuilder.h"

namespace {

using platform::Error;
using platform::URL;
using platform::Value;
namespace hv = platform::containers;
namespace fs = std::filesystem;

class Containers : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    zelko::testing::BundleBuilder builder{root};

    void TearDown() override {
        hv::ContainerManager::shared().drain();
        PVSetNotificationPoster(nullptr);
    }

    // A user app installed in a live bundle container.
    std::shared_ptr<PVBundleContainer> installApp(const std::string& id, const Value::Dictionary& info = {}) {
        builder.make("/staging/" + id + "/App.app", id, info);
        Error e;
        auto staged = PVBundle::bundleForURL<PVExecutableBundle>(
            URL::fileURL(root("/staging/" + id + "/App.app"), true), &e);
        EXPECT_TRUE(staged) << e.description();
        auto c = PVBundleContainer::tempAppBundleContainerWithIdentifier(id, &e);
        EXPECT_TRUE(c) << e.description();
        EXPECT_TRUE(c->captureBundleByMoving(staged, &e)) << e.description();
        EXPECT_TRUE(c->makeContainerLiveWithError(&e)) << e.description();
        return c;
    }
};

TEST_F(Containers, LookupCreatesOnlyWhenAsked) {
    Error e;
    bool created = true;
    EXPECT_FALSE(
        PVContainer::containerWithIdentifier<PVDataContainer>("com.example.app", 2, false, &created, &e));
    EXPECT_TRUE(PVIsContainerNotFoundError(e));
    EXPECT_FALSE(created);

    auto c = PVContainer::containerWithIdentifier<PVDataContainer>("com.example.app", 2, true, &created, &e);
    ASSERT_TRUE(c) << e.description();
    EXPECT_TRUE(created);
    EXPECT_EQ(c->status(), PVContainerStatusTemporary);
    ASSERT_TRUE(c->makeContainerLiveWithError(&e)) << e.description();
    EXPECT_EQ(c->status(), PVContainerStatusLive);

    auto again =
        PVContainer::containerWithIdentifier<PVDataContainer>("com.example.app", 2, true, &created, &e);
    ASSERT_TRUE(again);
    EXPECT_FALSE(created);
    EXPECT_EQ(again->containerURL(), c->containerURL());
    EXPECT_EQ(again->status(), PVContainerStatusLive);
}

TEST_F(Containers, UnknownClassIsAnError) {
    Error e;
    bool created = true;
    EXPECT_FALSE(PVContainer::containerWithIdentifier<PVContainer>("com.example.app", 9, true, &created, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 4)) << e.description();
    EXPECT_FALSE(created);
    e = Error();
    EXPECT_FALSE(PVContainer::tempContainerWithIdentifier<PVContainer>("com.example.app", 0, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 4));
    EXPECT_FALSE(PVContainer::containersWithClass<PVContainer>(42, &e));
}

TEST_F(Containers, LeftoverTemporaryContainerIsReplacedByAFreshOne) {
    Error e;
    auto& cm = hv::ContainerManager::shared();
    auto leftover = cm.temporaryContainer(2, "com.example.app", nullptr, &e);
    ASSERT_TRUE(leftover);
    std::string leftoverPath = leftover->path();
    auto fresh = PVContainer::tempContainerWithIdentifier<PVDataContainer>("com.example.app", 2, &e);
    ASSERT_TRUE(fresh) << e.description();
    EXPECT_NE(fresh->containerURL()->path(), leftoverPath);
    cm.drain();
    EXPECT_FALSE(fs::exists(leftoverPath));
}

TEST_F(Containers, MakingLiveChecksTheReasonAndStatus) {
    Error e;
    auto c = PVContainer::tempContainerWithIdentifier<PVContainer>("com.example.app", 2, &e);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->makeContainerLiveReplacingContainer(nullptr, PVContainerReplacementReasonReplace, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 4));
    EXPECT_EQ(c->status(), PVContainerStatusTemporary);

    // Replacing: the old container goes and the new one is found in its place.
    ASSERT_TRUE(c->makeContainerLiveWithError(&e));
    auto next = PVContainer::tempContainerWithIdentifier<PVContainer>("com.example.app", 2, &e);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->makeContainerLiveReplacingContainer(c.get(), PVContainerReplacementReasonReplace, &e))
        << e.description();
    hv::ContainerManager::shared().drain();
    EXPECT_FALSE(fs::exists(c->containerURL()->path()));
    auto live = PVContainer::containerWithIdentifier<PVContainer>("com.example.app", 2, false, nullptr, &e);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->containerURL(), next->containerURL());
}

TEST_F(Containers, SafeHarborLosesOnlyItsMarker) {
    Error e;
    auto c = PVContainer::tempContainerWithIdentifier<PVDataContainer>("com.example.app", 2, &e);
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->container().setInfoValue(PVSafeHarborInfoKey, Value::dictionary({{"Reason", "restore"}}), &e));
    ASSERT_TRUE(c->container().setInfoValue("com.example.other", Value(7), &e));
    ASSERT_TRUE(c->makeContainerLiveWithError(&e));
    EXPECT_EQ(c->status(), PVContainerStatusSafeHarbor);
    EXPECT_EQ(log.grep("Made safe harbor container active for com.example.app").size(), 1u);

    auto rewrapped =
        PVContainer::containerWithIdentifier<PVDataContainer>("com.example.app", 2, false, nullptr, &e);
    ASSERT_TRUE(rewrapped);
    EXPECT_EQ(rewrapped->status(), PVContainerStatusSafeHarbor);
    ASSERT_TRUE(rewrapped->makeContainerLiveWithError(&e));
    EXPECT_EQ(rewrapped->status(), PVContainerStatusLive);
    EXPECT_FALSE(rewrapped->container().infoValueForKey(PVSafeHarborInfoKey, nullptr));
    EXPECT_EQ(*rewrapped->container().infoValueForKey("com.example.other", &e), Value(7));
}

TEST_F(Containers, DemotionPostsItsNotificationAfterTheOldContainerIsGone) {
    std::vector<std::pair<std::string, Value>> posts;
    std::mutex m;
    PVSetNotificationPoster([&](const std::string& n, const Value& info) {
        std::lock_guard g(m);
        posts.emplace_back(n, info);
    });
    auto app = installApp("com.example.app");
    Error e;
    auto placeholder = PVBundleContainer::tempAppBundleContainerWithIdentifier("com.example.app", &e);
    ASSERT_TRUE(placeholder);
    ASSERT_TRUE(
        placeholder->makeContainerLiveReplacingContainer(app.get(), PVContainerReplacementReasonDemotion, &e))
        << e.description();
    hv::ContainerManager::shared().drain();
    std::lock_guard g(m);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].first, "ProvisiaDemotionCompleteNotification");
    EXPECT_EQ(posts[0].second, Value::dictionary({{"QMBundleIdentifier", "com.example.app"},
                                                  {"ProvisiaDemotionCompleteErrorOccurred", false}}));
}

TEST_F(Containers, BundleContainerFindsItsBundleAndMetadata) {
    auto app = installApp("com.example.app");
    Error e;
    auto found = PVBundleContainer::appBundleContainerWithIdentifier("com.example.app", false, nullptr, &e);
    ASSERT_TRUE(found) << e.description();
    ASSERT_TRUE(found->bundle());
    EXPECT_EQ(found->bundle()->identifier(), "com.example.app");
    EXPECT_EQ(found->bundle()->bundleContainer(), found);
    EXPECT_EQ(found->bundle()->bundleType(), PVBundleTypeUserApp);
    EXPECT_EQ(found->bundle()->bundleParentDirectoryURL().path(), found->containerURL()->path());

    std::string metadataFile = found->containerURL()->path() + "/BundleMetadata.plist";
    auto m = found->bundleMetadataWithError(&e);
    ASSERT_TRUE(m) << e.description();
    EXPECT_EQ(*m, PVBundleMetadata());
    EXPECT_FALSE(fs::exists(metadataFile));
    ASSERT_TRUE(found->saveBundleMetadataWithError(&e)) << e.description();
    EXPECT_TRUE(fs::exists(metadataFile));

    ASSERT_TRUE(PVBundleContainer::updateJubrelMetadataForAppWithIdentifier("com.example.app",
                                                                            Value::data("<x/>"), &e));
    EXPECT_EQ(
        root.readFile(found->containerURL()->path().substr(root.path().size()) + "/JubrelMetadata.plist"),
        "<x/>");
    EXPECT_FALSE(PVBundleContainer::updateJubrelMetadataForAppWithIdentifier("com.example.none",
                                                                             Value::data("x"), &e));
    EXPECT_TRUE(PVIsContainerNotFoundError(e));

    // A data container is not wiped through its bundle container's kind.
    EXPECT_FALSE(found->purgeContentWithError(&e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 4));
    auto all = PVBundleContainer::allAppBundleContainersWithError(&e);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);
}

TEST_F(Containers, NestedBundlesFollowAMovedApp) {
    root.writeFile("/etc/zelko/DeviceProperties.plist",
                   "<plist><dict><key>ProductVersion</key><string>4.2</string></dict></plist>");
    builder.make("/staging/App.app", "com.example.app");
    builder.makeExtension("/staging/App.app", "E", "com.example.app.E", "com.zelko.widget");
    Error e;
    auto staged =
        PVBundle::bundleForURL<PVExecutableBundle>(URL::fileURL(root("/staging/App.app"), true), &e);
    ASSERT_TRUE(staged);
    auto extensions = staged->extensoBundlesWithError(&e);
    ASSERT_TRUE(extensions && extensions->size() == 1) << e.description();
    auto c = PVBundleContainer::tempAppBundleContainerWithIdentifier("com.example.app", &e);
    ASSERT_TRUE(c && c->captureBundleByMoving(staged, &e)) << e.description();
    EXPECT_EQ((*extensions)[0]->bundleURL().path(), c->containerURL()->path() + "/App.app/PlugIns/E.appex");
    EXPECT_TRUE(fs::exists((*extensions)[0]->bundleURL().path() + "/Info.plist"));
    EXPECT_FALSE(fs::exists(root("/staging/App.app")));
}

TEST_F(Containers, ProtectionClassAndParentAreCachedOnlyWhenStored) {
    Error e;
    auto c = PVContainer::tempContainerWithIdentifier<PVPluginDataContainer>("com.example.app.ext", 4, &e);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->contentProtectionClass(), 3);
    ASSERT_TRUE(c->container().setInfoValue(PVContentProtectionClassInfoKey, Value(1), &e));
    EXPECT_EQ(c->contentProtectionClass(), 1);  // read again: not cached while absent
    c->setContentProtectionClass(2);
    EXPECT_EQ(*c->container().infoValueForKey(PVContentProtectionClassInfoKey, &e), Value(2));
    EXPECT_EQ(c->contentProtectionClass(), 2);

    EXPECT_FALSE(c->parentBundleID());
    EXPECT_EQ(log.grep("Failed to get parent bundle ID for plugin data container").size(), 1u);
    c->setParentBundleID("com.example.app");
    EXPECT_EQ(c->parentBundleID(), "com.example.app");
    auto again =
        PVPluginDataContainer::pluginDataContainerWithIdentifier("com.example.app.ext", false, nullptr, &e);
    EXPECT_FALSE(again);  // still temporary
    ASSERT_TRUE(c->makeContainerLiveWithError(&e));
    again =
        PVPluginDataContainer::pluginDataContainerWithIdentifier("com.example.app.ext", false, nullptr, &e);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->parentBundleID(), "com.example.app");
}

TEST_F(Containers, AllContainersOfAnApp) {
    builder.make("/staging/com.example.app/App.app", "com.example.app");
    builder.makeExtension("/staging/com.example.app/App.app", "A", "com.example.app.a", "com.zelko.widget");
    builder.makeExtension("/staging/com.example.app/App.app", "B", "com.example.app.b", "com.zelko.widget");
    root.writeFile("/etc/zelko/DeviceProperties.plist",
                   "<plist><dict><key>ProductVersion</key><string>4.2</string></dict></plist>");
    Error e;
    auto staged = PVBundle::bundleForURL<PVExecutableBundle>(
        URL::fileURL(root("/staging/com.example.app/App.app"), true), &e);
    ASSERT_TRUE(staged) << e.description();
    auto bc = PVBundleContainer::tempAppBundleContainerWithIdentifier("com.example.app", &e);
    ASSERT_TRUE(bc && bc->captureBundleByMoving(staged, &e) && bc->makeContainerLiveWithError(&e))
        << e.description();

    bool created = false;
    auto data =
        PVContainer::containerWithIdentifier<PVDataContainer>("com.example.app", 2, true, &created, &e);
    ASSERT_TRUE(data && data->makeContainerLiveWithError(&e));
    auto extData = PVContainer::containerWithIdentifier<PVPluginDataContainer>("com.example.app.a", 4, true,
                                                                               &created, &e);
    ASSERT_TRUE(extData && extData->makeContainerLiveWithError(&e));
    auto group = PVGroupContainer::groupContainerWithIdentifier("group.com.example", true, &e);
    ASSERT_TRUE(group) << e.description();
    auto info =
        Value::dictionary({{"com.zelko.Holdvane.Entitlements",
                            Value::dictionary({{"com.zelko.security.application-groups",
                                                Value::array({"group.com.example", "group.missing"})}})}});
    ASSERT_TRUE(hv::ContainerManager::shared().setCodeSigningInfo("com.example.app", info, nullptr, &e));

    for (unsigned options : {0u, 4u}) {
        auto none = PVContainer::allContainersForIdentifier("com.example.app", options, &e);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
    }
    EXPECT_FALSE(PVContainer::allContainersForIdentifier("com.example.none", 5, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 26));

    auto all = PVContainer::allContainersForIdentifier("com.example.app", 1 | 2 | 8, &e);
    ASSERT_TRUE(all) << e.description();
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const auto& c : *all) got.emplace_back(c->contentClass(), c->container().identifier());
    // Extension B has no data container: it is reported and skipped; the missing group too.
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, std::string>>{{1, "com.example.app"},
                                                                  {2, "com.example.app"},
                                                                  {4, "com.example.app.a"},
                                                                  {7, "group.com.example"}}));
    EXPECT_EQ(log.grep("Failed to fetch plugin data container for plugin com.example.app.b").size(), 1u);
    EXPECT_EQ(log.grep("Failed to get group container with ID group.missing").size(), 1u);
}

TEST_F(Containers, BuiltInAppDataContainerIsFoundThroughTheBuiltInMaps) {
    builder.make("/Applications/Sys.app", "com.example.sys");
    Error e;
    bool created = false;
    auto data =
        PVContainer::containerWithIdentifier<PVDataContainer>("com.example.sys", 2, true, &created, &e);
    ASSERT_TRUE(data && data->makeContainerLiveWithError(&e)) << e.description();
    auto all = PVContainer::allContainersForIdentifier("com.example.sys", 2, &e);
    ASSERT_TRUE(all) << e.description();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0]->containerURL(), data->containerURL());
    // Nothing known under that identifier: logged, and no containers.
    auto none = PVContainer::allContainersForIdentifier("com.example.unknown", 2, &e);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(log.grep("Failed to find app with bundle ID com.example.unknown").size(), 1u);
}

TEST_F(Containers, DiskUsageErrorGivesZero) {
    Error e;
    auto c = PVContainer::tempContainerWithIdentifier<PVDataContainer>("com.example.app", 2, &e);
    ASSERT_TRUE(c);
    EXPECT_GT(c->diskUsage(), 0u);
    ASSERT_TRUE(c->container().destroySync(&e));
    EXPECT_EQ(c->diskUsage(), 0u);
    EXPECT_EQ(log.grep("Error getting disk usage for com.example.app (2)").size(), 1u);
}

}  // namespace
