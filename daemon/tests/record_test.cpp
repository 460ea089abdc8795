#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/PVInstalledInfoGatherer.h"
#include "daemon/PVSystemAppState.h"
#include "installation/lib/PVEntitlements.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "platform/plist/PropertyList.h"
#include "testing/bundles/BundleBuilder.h"
#include "testing/codesign/TestPKI.h"

#include "daemon/tests/DaemonTest.h"

namespace {

using platform::Error;
using platform::URL;
using platform::Value;
namespace fs = std::filesystem;
namespace hv = platform::containers;

std::set<std::string> keysOf(const Value::Dictionary& d) {
    std::set<std::string> out;
    for (const auto& [k, v] : d) out.insert(k);
    return out;
}

class Records : public DaemonTest {
  protected:
    void SetUp() override {
        DaemonTest::SetUp();
        PVSystemAppState::sharedList()._resetForTesting();
    }
    void TearDown() override {
        DaemonTest::TearDown();
        PVSystemAppState::sharedList()._resetForTesting();
    }
    std::shared_ptr<PVExecutableBundle> open(const std::string& p) {
        Error e;
        auto b = PVBundle::bundleForURL<PVExecutableBundle>(url(p), &e);
        EXPECT_TRUE(b) << e.description();
        return b;
    }
    void sign(const std::string& p, const std::string& id, const Value::Dictionary& ents) {
        auto identity = pki.platformIdentity();
        ASSERT_TRUE(builder.sign(p, id, Value(ents), &identity));
    }
    std::shared_ptr<PVBundleContainer> contain(const std::shared_ptr<PVExecutableBundle>& b) {
        Error e;
        auto c = PVBundleContainer::tempAppBundleContainerWithIdentifier(*b->identifier(), &e);
        EXPECT_TRUE(c && c->captureBundleByMoving(b, &e) && c->makeContainerLiveWithError(&e))
            << e.description();
        return c;
    }
    static Value::Dictionary containerised(const std::string& id) {
        return {{"application-identifier", "TEAMID1234." + id},
                {"com.zelko.private.security.container-required", true},
                {"com.zelko.security.application-groups", Value::array({"group.example"})}};
    }
};

TEST_F(Records, AUserAppCarriesItsContainersAndIdentity) {
    builder.make("/staging/a/A.app", "com.example.a");
    sign("/staging/a/A.app", "com.example.a", containerised("com.example.a"));
    auto c = contain(open("/staging/a/A.app"));
    Error e;
    ASSERT_TRUE(c->bundle()->setOrrivaneInstallType(1, &e));
    ASSERT_TRUE(c->bundle()->codeSigningInfoByValidatingResources(false, false, false, false, &e))
        << e.description();
    // Group containers come from what the container manager has for the app.
    ASSERT_TRUE(c->bundle()->updateHoldvaneWithCodeSigningInfoWithError(&e)) << e.description();
    bool created = false;
    auto data = c->bundle()->dataContainerCreatingIfNeeded(true, true, &created, &e);
    ASSERT_TRUE(data) << e.description();
    PVInstalledInfoGatherer gatherer(c, data);
    auto record = gatherer.orrivaneDictionaryWithError(&e);
    ASSERT_TRUE(record) << e.description();
    EXPECT_EQ(keysOf(*record), (std::set<std::string>{"IsContainerized",
                                                      "HasAppGroupContainers",
                                                      "HasSystemContainer",
                                                      "HasSystemGroupContainers",
                                                      "CompatibilityState",
                                                      "QMBundleIdentifier",
                                                      "Path",
                                                      "ApplicationType",
                                                      "Entitlements",
                                                      "SignerIdentity",
                                                      "SignerOrganization",
                                                      "CodeInfoIdentifier",
                                                      "UniqueInstallID",
                                                      "IsDeletable",
                                                      "BundleContainer",
                                                      "WZInstallType",
                                                      "StaticDiskUsage",
                                                      "Container",
                                                      "EnvironmentVariables",
                                                      "GroupContainers"}));
    EXPECT_EQ(record->at("ApplicationType"), Value("User"));
    EXPECT_EQ(record->at("IsDeletable"), Value(true));
    EXPECT_EQ(record->at("CompatibilityState"), Value(0u));
    std::string home = *record->at("Container").asString();
    EXPECT_EQ(*record->at("EnvironmentVariables").get("TMPDIR"), Value(home + "/tmp"));
    ASSERT_TRUE(record->at("GroupContainers").get("group.example"));
}

TEST_F(Records, AUserAppWithoutItsDataContainerFails) {
    builder.make("/staging/a/A.app", "com.example.a");
    sign("/staging/a/A.app", "com.example.a", containerised("com.example.a"));
    auto c = contain(open("/staging/a/A.app"));
    Error e;
    EXPECT_FALSE(PVInstalledInfoGatherer(c).orrivaneDictionaryWithError(&e));
    EXPECT_NE(e.description().find("Discovered user app without data container"), std::string::npos)
        << e.description();
}

TEST_F(Records, APlaceholderUserApp) {
    builder.make("/staging/p/P.app", "com.example.p");
    Error e;
    // What the placeholder declares does not reach the record's group containers.
    ASSERT_TRUE(
        PVWritePlaceholderEntitlements(url("/staging/p/P.app"), Value(containerised("com.example.p")), &e));
    ASSERT_TRUE(PVFileManager::defaultManager().markBundleAsPlaceholder(url("/staging/p/P.app"), &e));
    auto c = contain(open("/staging/p/P.app"));
    PVBundleMetadata metadata;
    metadata.setPlaceholderFailureReason(3);
    c->setBundleMetadata(metadata);
    ASSERT_TRUE(c->saveBundleMetadataWithError(&e)) << e.description();
    bool created = false;
    auto data = c->bundle()->dataContainerCreatingIfNeeded(true, true, &created, &e);
    auto record = PVInstalledInfoGatherer(c, data).orrivaneDictionaryWithError(&e);
    ASSERT_TRUE(record) << e.description();
    EXPECT_EQ(record->at("IsPlaceholder"), Value(true));
    EXPECT_EQ(record->at("PlaceholderFailureReason"), Value(3u));
    EXPECT_EQ(record->at("CompatibilityState"), Value(0u));
    EXPECT_TRUE(record->count("BundleContainer"));
    EXPECT_FALSE(record->count("Entitlements"));
    if (record->count("GroupContainers")) {
        EXPECT_EQ(record->at("GroupContainers"), Value(Value::Dictionary{}));
    }
    EXPECT_FALSE(hv::ContainerManager::shared().lookup(7, "group.example", &e));
}

TEST_F(Records, AnExtensionAndAnEmbeddedWatchApp) {
    builder.make("/Apps/A.app", "com.example.a");
    builder.makeExtension("/Apps/A.app", "E", "com.example.a.E", "com.zelko.widget");
    root.writeFile("/Apps/A.app/PlugIns/E.appex/Settings.bundle/x", "");
    sign("/Apps/A.app/PlugIns/E.appex", "com.example.a.E", {});
    builder.make("/Apps/A.app/Watch/W.app", "com.example.a.watch",
                 {{"ZJTockitApp", true}, {"ZJCompanionAppBundleIdentifier", "com.example.a"}});
    auto app = open("/Apps/A.app");
    Error e;
    auto exts = app->extensoBundlesWithError(&e);
    ASSERT_TRUE(exts && exts->size() == 1) << e.description();
    auto ext = (*exts)[0];
    bool created = false;
    auto data = ext->dataContainerCreatingIfNeeded(true, true, &created, &e);
    ASSERT_TRUE(data) << e.description();
    auto record =
        PVInstalledInfoGatherer::forPluginBundle(ext, "com.example.a", data).orrivaneDictionaryWithError(&e);
    ASSERT_TRUE(record) << e.description();
    EXPECT_EQ(record->at("PluginOwnerBundleID"), Value("com.example.a"));
    EXPECT_EQ(record->at("ApplicationType"), Value("ExtensoPlugin"));
    EXPECT_FALSE(record->count("HasSettingsBundle"));
    EXPECT_FALSE(record->count("UniqueInstallID"));

    auto watch = PVBundle::initWithParentBundle<PVEmbeddedWatchBundle>(app, "Watch", "W.app", &e);
    ASSERT_TRUE(watch) << e.description();
    auto w = PVInstalledInfoGatherer::forTockitAppBundle(watch, *app).orrivaneDictionaryWithError(&e);
    ASSERT_TRUE(w) << e.description();
    EXPECT_EQ(w->at("CompanionAppBundleID"), Value("com.example.a"));
    EXPECT_EQ(w->at("CompanionAppURL"), Value(root("/Apps/A.app")));
    EXPECT_EQ(w->at("CompatibilityState"), Value(0u));
    EXPECT_FALSE(w->count("IsContainerized") || w->count("SignerIdentity") || w->count("Entitlements"));
    EXPECT_EQ(w->at("TockitVersion"), Value("1.0"));
}

TEST_F(Records, AnUpdatedBuiltInPlaceholderRecordsItsState) {
    builder.make("/Applications/S.app", "com.example.s");
    builder.make("/staging/s/S.app", "com.example.s");
    Error e;
    ASSERT_TRUE(PVFileManager::defaultManager().markBundleAsPlaceholder(url("/staging/s/S.app"), &e));
    auto placeholder = open("/staging/s/S.app");
    ASSERT_TRUE(placeholder->setOrrivaneInstallType(8, &e));
    auto c = contain(placeholder);
    PVInstalledInfoGatherer gatherer(c);
    // The built-in bundle is described, pointing at the placeholder beside it.
    EXPECT_EQ(gatherer.bundle()->bundleURL().path(), root("/Applications/S.app"));
    auto record = gatherer.orrivaneDictionaryWithError(&e);
    ASSERT_TRUE(record) << e.description();
    EXPECT_FALSE(record->count("BundleContainer"));
    EXPECT_EQ(record->at("ParallelPlaceholderPath"), Value(c->bundle()->bundleURL().path()));
    EXPECT_EQ(record->at("ApplicationType"), Value("System"));
}

TEST_F(Records, AnUpdatedRemovableSystemPlaceholderRecordsItsState) {
    builder.make("/System/Library/AppPlaceholders/R.app", "com.example.r");
    builder.make("/staging/r/R.app", "com.example.r");
    Error e;
    ASSERT_TRUE(PVFileManager::defaultManager().markBundleAsPlaceholder(url("/staging/r/R.app"), &e));
    auto placeholder = open("/staging/r/R.app");
    ASSERT_TRUE(placeholder->setOrrivaneInstallType(8, &e));
    auto c = contain(placeholder);
    bool created = false;
    auto data = c->bundle()->dataContainerCreatingIfNeeded(true, true, &created, &e);
    auto record = PVInstalledInfoGatherer(c, data).orrivaneDictionaryWithError(&e);
    ASSERT_TRUE(record) << e.description();
    EXPECT_EQ(record->at("IsUpdatedSystemApp"), Value(true));
    EXPECT_EQ(record->at("IsPlaceholder"), Value(true));
    auto states = PVSystemAppState::sharedList().systemAppStateDictionaryRestoringBackedUpState(false);
    EXPECT_EQ(states->at("com.example.r"), Value(4u));
}

}  // namespace
