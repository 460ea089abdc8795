/*
 * Runs the shared keychain group tracker against apps that are really signed and installed, and
 * against a keychain the tests fill with items. A test stages and signs a bundle, moves it into a
 * live container, adds items to some groups, then adds, updates or removes references and checks
 * the counts and the items left. The tracker is a singleton, so its cached counts and its deletion
 * callback carry over from test to test unless the fixture resets them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/PVKeychainAccessGroupTracker.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVEntitlements.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "platform/keychain/Keychain.h"
#include "testing/bundles/BundleBuilder.h"
#include "testing/codesign/TestPKI.h"

#include "daemon/tests/DaemonTest.h"

namespace {

using platform::Error;
using platform::URL;
using platform::Value;
namespace fs = std::filesystem;
namespace hv = platform::containers;
namespace kc = platform::keychain;

class KeychainTracker : public DaemonTest {
  protected:
    PVKeychainAccessGroupTracker& tracker = *PVKeychainAccessGroupTracker::sharedTracker();
    // Counts calls of the deleter, not groups or items, so 0 means the tracker did not ask for a
    // deletion at all.
    int deletions = 0;

    void SetUp() override {
        DaemonTest::SetUp();
        // Counts cached by an earlier test would describe apps that this test did not install.
        tracker.invalidateCache();
        // The callback still deletes for real. It captures this fixture, so it must be replaced
        // before the fixture goes away.
        tracker.setGroupDeleter([this](const std::vector<std::string>& groups, Error* e) {
            ++deletions;
            return kc::SecItemDeleteAllWithAccessGroups(groups, e);
        });
    }
    void TearDown() override {
        tracker.invalidateCache();
        // The tracker outlives the fixture, so it gets a callback that captures nothing. This also
        // takes out a failing callback that a test installed.
        tracker.setGroupDeleter([](const std::vector<std::string>& groups, Error* e) {
            return kc::SecItemDeleteAllWithAccessGroups(groups, e);
        });
        DaemonTest::TearDown();
    }
    // An empty list leaves its key out instead of storing an empty array. ents("com.example.a",
    // {"group.shared"}) gives the application-identifier TEAMID1234.com.example.a and one
    // application group, with no keychain-access-groups key.
    static Value::Dictionary ents(const std::string& id, std::vector<std::string> appGroups = {},
                                  std::vector<std::string> keychain = {}) {
        Value::Dictionary d{{"application-identifier", "TEAMID1234." + id}};
        Value::Array g, k;
        for (auto& x : appGroups) g.emplace_back(x);
        for (auto& x : keychain) k.emplace_back(x);
        if (!g.empty()) d["com.zelko.security.application-groups"] = Value(g);
        if (!k.empty()) d["keychain-access-groups"] = Value(k);
        return d;
    }
    // n keeps several versions of one app apart on disk: id com.example.a with n = 1 is built in
    // /staging/com.example.a1/A.app. The checks are EXPECT because ASSERT can't be used in a
    // function that returns a value, so a failed load is recorded and a null bundle returned.
    std::shared_ptr<PVExecutableBundle> staged(const std::string& id, const Value::Dictionary& e, int n = 0) {
        std::string path = "/staging/" + id + std::to_string(n) + "/A.app";
        builder.make(path, id);
        auto identity = pki.platformIdentity();
        EXPECT_TRUE(builder.sign(path, id, Value(e), &identity));
        Error err;
        auto b = PVBundle::bundleForURL<PVExecutableBundle>(URL::fileURL(root(path), true), &err);
        EXPECT_TRUE(b) << err.description();
        return b;
    }
    // Installed in a live container (replacing an installed version when there is one).
    std::shared_ptr<PVExecutableBundle> install(const std::shared_ptr<PVExecutableBundle>& b) {
        Error e;
        std::string id = *b->identifier();
        bool created = false;
        // Looked up before the new container goes live, because the result decides between
        // replacing an installed version and a first install.
        auto existing = PVBundleContainer::appBundleContainerWithIdentifier(id, false, &created, &e);
        auto c = PVBundleContainer::tempAppBundleContainerWithIdentifier(id, &e);
        EXPECT_TRUE(c && c->captureBundleByMoving(b, &e)) << e.description();
        EXPECT_TRUE(existing ? c->makeContainerLiveReplacingContainer(existing.get(),
                                                                      PVContainerReplacementReasonReplace, &e)
                             : c->makeContainerLiveWithError(&e))
            << e.description();
        // Capturing moves the bundle out of staging, so callers get the container's bundle, whose
        // URL is the installed one.
        return c->bundle() ? c->bundle() : b;
    }
    // A failed ASSERT here ends this helper alone; the calling test runs on with the failure
    // recorded.
    void item(const std::string& group) {
        ASSERT_TRUE(kc::SecItemAdd({"svc", "acct", group}, "secret", nullptr));
    }
    size_t items(const std::string& group) { return kc::SecItemsInAccessGroup(group, nullptr)->size(); }
};

TEST_F(KeychainTracker, ASharedGroupGoesWithItsLastApp) {
    auto a = install(staged("com.example.a", ents("com.example.a", {"group.shared"})));
    auto b = install(staged("com.example.b", ents("com.example.b", {"group.shared"})));
    item("group.shared");
    // The app's own identifier acts as a group of its own, although a does not list it among its
    // groups.
    item("TEAMID1234.com.example.a");
    Error e;
    ASSERT_TRUE(tracker.removeReferencesForBundle(a, &e)) << e.description();
    // Two apps hold group.shared, so removing a takes the count from 2 to 1 and the item stays.
    // a's own group drops to 0 and is emptied.
    EXPECT_EQ(items("group.shared"), 1u);
    EXPECT_EQ(items("TEAMID1234.com.example.a"), 0u);
    EXPECT_EQ(*tracker.referenceCountForGroup("group.shared"), 1u);
    ASSERT_TRUE(tracker.removeReferencesForBundle(b, &e)) << e.description();
    EXPECT_EQ(items("group.shared"), 0u);
}

TEST_F(KeychainTracker, UpdatesMoveReferences) {
    install(staged("com.example.other", ents("com.example.other", {"group.kept"})));
    auto v1 = install(staged("com.example.a", ents("com.example.a", {"group.kept", "group.mine"})));
    item("group.kept");
    item("group.mine");
    Error e;
    ASSERT_TRUE(tracker.addReferencesForBundle(v1, &e));  // discovery counts it once only
    EXPECT_EQ(*tracker.referenceCountForGroup("group.mine"), 1u);

    // The same groups from another staging path: no group loses its last user, so the deleter must
    // not run.
    auto same = staged("com.example.a", ents("com.example.a", {"group.kept", "group.mine"}), 1);
    ASSERT_TRUE(tracker.updateReferencesWithOldBundle(v1, same, &e));
    EXPECT_EQ(deletions, 0);

    // v2 claims nothing beyond its own identifier. group.kept falls from 2 to 1 because
    // com.example.other still holds it, while group.mine falls from 1 to 0 and causes the single
    // deletion.
    auto v2 = staged("com.example.a", ents("com.example.a"), 2);
    ASSERT_TRUE(tracker.updateReferencesWithOldBundle(v1, v2, &e)) << e.description();
    EXPECT_EQ(items("group.kept"), 1u);
    EXPECT_EQ(*tracker.referenceCountForGroup("group.kept"), 1u);
    EXPECT_EQ(items("group.mine"), 0u);
    EXPECT_EQ(deletions, 1);
}

TEST_F(KeychainTracker, RediscoveryAfterInvalidationIncludesTheAppBeingRemoved) {
    auto a = install(staged("com.example.a", ents("com.example.a", {}, {"TEAMID1234.kc"})));
    item("TEAMID1234.kc");
    // Makes the removal below start with a fresh count while a is still installed. That count must
    // include a, or there would be no reference to take to zero and the item would stay behind.
    tracker.invalidateCache();
    Error e;
    ASSERT_TRUE(tracker.removeReferencesForBundle(a, &e)) << e.description();
    EXPECT_EQ(items("TEAMID1234.kc"), 0u);
    EXPECT_EQ(log.grep("Calculating keychain group references took").size(), 1u);
}

TEST_F(KeychainTracker, IncompleteCountsNeverDelete) {
    auto a = install(staged("com.example.a", ents("com.example.a", {"group.shared"})));
    auto b = install(staged("com.example.b", ents("com.example.b", {"group.shared"})));
    item("group.shared");
    // b's signature no longer reads: nobody can tell whether it still needs the group.
    std::ofstream(b->bundleURL().path() + "/A", std::ios::app) << "tampered";
    // Drops signing information remembered from before the file changed, so the next count has to
    // read b's signature again.
    hv::ContainerManager::shared().invalidateAllCodeSigningInfo(nullptr);
    Error e;
    // Being unable to count is no failure of the removal: it succeeds and leaves the items in
    // place.
    EXPECT_TRUE(tracker.removeReferencesForBundle(a, &e)) << e.description();
    EXPECT_EQ(items("group.shared"), 1u);
    // The result holds no number at all, which is different from a count of 0.
    EXPECT_FALSE(tracker.referenceCountForGroup("group.shared"));
    EXPECT_EQ(log.grep("could not all be counted").size(), 1u);
}

// The placeholder is not signed here; its entitlements are written beside it and repeat a's claims
// word for word.
TEST_F(KeychainTracker, APlaceholderCannotClaimAnotherAppsGroups) {
    auto a = install(staged("com.example.a", ents("com.example.a", {"group.a"}, {"TEAMID1234.kc.a"})));
    item("group.a");
    item("TEAMID1234.kc.a");
    item("TEAMID1234.com.example.a");
    builder.make("/staging/p/P.app", "com.example.p");
    Error e;
    // Also a's application-identifier, which is a's own default group.
    ASSERT_TRUE(PVWritePlaceholderEntitlements(URL::fileURL(root("/staging/p/P.app"), true),
                                               Value(ents("com.example.a", {"group.a"}, {"TEAMID1234.kc.a"})),
                                               &e));
    ASSERT_TRUE(PVFileManager::defaultManager().markBundleAsPlaceholder(
        URL::fileURL(root("/staging/p/P.app"), true), &e));
    auto p =
        install(PVBundle::bundleForURL<PVExecutableBundle>(URL::fileURL(root("/staging/p/P.app"), true), &e));
    ASSERT_TRUE(tracker.addReferencesForBundle(p, &e)) << e.description();
    // Had p's claims counted, these would be 2, and removing a would leave its items in the
    // keychain.
    EXPECT_EQ(*tracker.referenceCountForGroup("group.a"), 1u);
    EXPECT_EQ(*tracker.referenceCountForGroup("TEAMID1234.kc.a"), 1u);
    EXPECT_EQ(*tracker.referenceCountForGroup("TEAMID1234.com.example.a"), 1u);
    ASSERT_TRUE(tracker.removeReferencesForBundle(a, &e));
    EXPECT_EQ(items("group.a"), 0u);
    EXPECT_EQ(items("TEAMID1234.kc.a"), 0u);
    EXPECT_EQ(items("TEAMID1234.com.example.a"), 0u);
}

TEST_F(KeychainTracker, AFailedDeletionIsReported) {
    auto a = install(staged("com.example.a", ents("com.example.a")));
    // a's own group still falls to 0, so this callback is reached although a lists no other
    // groups.
    tracker.setGroupDeleter([](const std::vector<std::string>&, Error* e) {
        *e = Error::make(kc::kErrorDomain, kc::kErrorStore, "store is gone");
        return false;
    });
    Error e;
    EXPECT_FALSE(tracker.removeReferencesForBundle(a, &e));
    // The caller sees an installer error, not the keychain store's own domain and code.
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 125)) << e.description();
}

}  // namespace
