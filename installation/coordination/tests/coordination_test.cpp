#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "installation/coordination/YNInstallCoordination.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "testing/bundles/BundleBuilder.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::Error;
using platform::URL;
using Kind = YNAppInstallCoordinator::Kind;

// What the observer heard, in order.
class Recorder : public YNCoordinatorObserver {
  public:
    void coordinatorDidCompleteSuccessfully(const std::shared_ptr<YNAppInstallCoordinator>& c) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("completed " + c->bundleID());
    }
    void coordinatorCanceledWithReason(const std::shared_ptr<YNAppInstallCoordinator>& c, const Error& reason,
                                       int client) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("cancelled " + c->bundleID() + " " + reason.domain() + " " + std::to_string(reason.code()) +
                         " client " + std::to_string(client));
    }
    std::vector<std::string> heard() {
        YNAppInstallCoordinator::waitUntilIdle();
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

class Coordination : public ::testing::Test {
  protected:
    void SetUp() override { PVGlobalConfiguration::resetSharedInstance(); }
    void TearDown() override {
        // Nothing of this test is left at work for the next one.
        YNAppInstallCoordinator::waitUntilIdle();
        PVGlobalConfiguration::resetSharedInstance();
    }
    zelko::testing::ScratchRoot root;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(Coordination, OneCoordinatorPerAppUntilItEnds) {
    Error e;
    EXPECT_FALSE(YNAppInstallCoordinator::coordinatorForAppWithBundleID(Kind::Updating, "com.example.a", 10, false,
                                                                        nullptr, &e));
    EXPECT_EQ(e.code(), kYNErrorCoordinatorNotFound);
    bool created = false;
    auto c = YNAppInstallCoordinator::coordinatorForAppWithBundleID(Kind::Updating, "com.example.a", 10, true, &created,
                                                                    &e);
    ASSERT_TRUE(c);
    EXPECT_TRUE(created);
    EXPECT_EQ(YNAppInstallCoordinator::coordinatorForAppWithBundleID(Kind::Updating, "com.example.a", 10, true,
                                                                     &created, &e),
              c);
    EXPECT_FALSE(created);
    EXPECT_FALSE(YNAppInstallCoordinator::coordinatorForAppWithBundleID(Kind::Initiating, "com.example.a", 10, true,
                                                                        nullptr, &e));
    EXPECT_EQ(e.code(), kYNErrorOtherCoordinatorExists);
    for (const char* bad : {"", "../x", "a/b"}) {
        EXPECT_FALSE(YNAppInstallCoordinator::coordinatorForAppWithBundleID(Kind::Updating, bad, 10, true, nullptr, &e))
            << bad;
        EXPECT_EQ(e.code(), kYNErrorInvalidArgument) << bad;
    }

    // Cancelled before anything started: it ends at once and the observer hears the reason.
    c->setObserver(recorder);
    ASSERT_TRUE(YNAppInstallCoordinator::cancelCoordinatorForAppWithBundleID(
        "com.example.a", Error("PVInstallerErrorDomain", 128), 10, &e));
    EXPECT_EQ(recorder->heard(), std::vector<std::string>{"cancelled com.example.a PVInstallerErrorDomain 128 client 10"});
    EXPECT_FALSE(c->cancelForReason(Error("x", 1), 10, &e));
    EXPECT_EQ(e.code(), kYNErrorInvalidState);
    Error none;
    EXPECT_FALSE(YNAppInstallCoordinator::cancelCoordinatorForAppWithBundleID("com.example.a", Error("x", 1), 10, &none));
    EXPECT_EQ(none.domain(), kYNErrorDomain);
    EXPECT_EQ(none.code(), 6);
    // A new one may be made now.
    EXPECT_TRUE(YNAppInstallCoordinator::coordinatorForAppWithBundleID(Kind::Initiating, "com.example.a", 10, true,
                                                                       nullptr, &e));
    EXPECT_TRUE(YNAppInstallCoordinator::cancelCoordinatorForAppWithBundleID("com.example.a", Error("x", 1), 10, &e));
}

TEST_F(Coordination, PromisesAndSettingsAreCheckedWhenGiven) {
    Error e;
    EXPECT_FALSE(YNPromisedTransferToPath::create("A.app", 10, URL::fileURL(root("/nothing"), true), 0, &e));
    EXPECT_EQ(e.code(), kYNErrorInvalidArgument);
    root.writeFile("/staged/A.app/Info.plist", "");
    auto transfer = YNPromisedTransferToPath::create("A.app", 10, URL::fileURL(root("/staged/A.app"), true), 0, &e);
    ASSERT_TRUE(transfer);
    auto oob = YNPromisedOutOfBandTransfer::create("User data", 10, 0, &e);
    ASSERT_TRUE(oob);
    EXPECT_FALSE(YNPlaceholder::placeholderForRemovableSystemApp("com.example.a", 10, 7, &e));
    EXPECT_EQ(e.code(), kYNErrorNoPlaceholder);

    auto updating = YNAppInstallCoordinator::coordinatorForAppWithBundleID(Kind::Updating, "com.example.u", 10, true,
                                                                           nullptr, &e);
    auto restoring = YNAppInstallCoordinator::coordinatorForAppWithBundleID(Kind::RestoringDemoted, "com.example.r",
                                                                            10, true, nullptr, &e);
    ASSERT_TRUE(updating && restoring);
    EXPECT_TRUE(updating->setInitialODRAssetPromises({}, &e));
    EXPECT_FALSE(updating->setInitialODRAssetPromises({oob}, &e));
    EXPECT_EQ(e.code(), kYNErrorNotSupported);
    EXPECT_FALSE(updating->setUserDataPromise(oob, &e));
    EXPECT_FALSE(restoring->setAppAssetPromise(transfer, &e));
    EXPECT_FALSE(restoring->setPlaceholderPromise(nullptr, &e));

    EXPECT_TRUE(oob->cancelForReason(Error("x", 1), 10, &e));
    EXPECT_FALSE(oob->markComplete(&e));
    EXPECT_EQ(e.code(), kYNErrorInvalidState);
    for (auto& c : {updating, restoring}) EXPECT_TRUE(c->cancelForReason(Error("x", 1), 10, &e));
    EXPECT_FALSE(updating->setInstallOptions(PVInstallOptions{}, &e));
    EXPECT_EQ(e.code(), kYNErrorInvalidState);
}

TEST_F(Coordination, AnInstallThatCannotReachProvisdEndsCancelledWithItsError) {
    // No provisd below this root.
    root.writeFile("/staged/A.app/Info.plist", "");
    Error e;
    auto c = YNAppInstallCoordinator::coordinatorForAppWithBundleID(Kind::Updating, "com.example.a", 10, true, nullptr,
                                                                    &e);
    ASSERT_TRUE(c);
    c->setObserver(recorder);
    auto transfer = YNPromisedTransferToPath::create("A.app", 10, URL::fileURL(root("/staged/A.app"), true), 0, &e);
    ASSERT_TRUE(c->setAppAssetPromise(transfer, &e));
    ASSERT_TRUE(c->setInstallOptions(PVInstallOptions{1, 6, true, true}, &e));
    EXPECT_TRUE(recorder->heard().empty());  // waits for its asset
    ASSERT_TRUE(transfer->markComplete(&e));
    EXPECT_EQ(recorder->heard(),
              std::vector<std::string>{"cancelled com.example.a YNErrorDomain " + std::to_string(kYNErrorInstallFailed) +
                                       " client 10"});
    EXPECT_FALSE(YNAppInstallCoordinator::uninstallAppWithBundleID("com.example.a", 10, &e));
    EXPECT_EQ(e.code(), kYNErrorInstallFailed);
}

TEST(InstallOptions, TheDictionaryProvisdTakes) {
    EXPECT_EQ(PVInstallOptions({1, 6, true, true}).options(),
              platform::Value::dictionary({{"PackageType", "System"}, {"IsUserInitiated", true}, {"WZInstallType", 6u}}));
    EXPECT_EQ(PVInstallOptions{}.options(),
              platform::Value::dictionary({{"PackageType", "Customer"}, {"IsUserInitiated", false}}));
}

}  // namespace
