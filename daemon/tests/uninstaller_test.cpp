// The uninstaller in process against real containers: a built-in app and the parallel
// placeholder beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/PVUninstaller.h"
#include "installation/client/ProvisiaInstallerProtocol.h"
#include "installation/lib/PVBundle.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVFileManager.h"
#include "platform/containers/ContainerManager.h"

#include "daemon/tests/DaemonTest.h"

namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Value;

class Uninstaller : public DaemonTest {
  protected:
    void SetUp() override {
        DaemonTest::SetUp();
        builder.make("/Applications/S.app", "com.example.s");
        PVGlobalConfiguration::sharedInstance().reScanSystemApps();
    }
    // A bundle container of com.example.s holding its placeholder (a parallel placeholder).
    std::string parallelPlaceholder() {
        fs::remove_all(root("/staging/s"));
        builder.make("/staging/s/S.app", "com.example.s");
        Error e;
        EXPECT_TRUE(PVFileManager::defaultManager().markBundleAsPlaceholder(url("/staging/s/S.app"), &e));
        auto b = PVBundle::bundleForURL<PVExecutableBundle>(url("/staging/s/S.app"), &e);
        auto c = PVBundleContainer::tempAppBundleContainerWithIdentifier("com.example.s", &e);
        EXPECT_TRUE(b && c && c->captureBundleByMoving(b, &e) && c->makeContainerLiveWithError(&e)) << e.description();
        return c ? c->containerURL()->path() : "";
    }
    std::shared_ptr<PVBundleContainer> container() {
        platform::containers::ContainerManager::shared().drain();
        bool created = false;
        return PVBundleContainer::appBundleContainerWithIdentifier("com.example.s", false, &created, nullptr);
    }
    std::optional<Error> uninstall(const Value& options, Value* receipt = nullptr) {
        PVUninstaller u({"com.example.s"}, options, nullptr);
        Error e;
        bool ok = u.performUninstallationWithError(&e);
        if (receipt) *receipt = u.receipt();
        platform::containers::ContainerManager::shared().drain();
        if (ok) return std::nullopt;
        return e;
    }
};

TEST_F(Uninstaller, ABuiltInAppIsNeverRemovedOnlyItsParallelPlaceholderOrItsData) {
    const std::string holder = parallelPlaceholder();
    // Plainly: refused, and the request fails with that identifier's error.
    auto e = uninstall(Value());
    ASSERT_TRUE(e);
    EXPECT_NE(e->description().find("is a built in app and cannot be uninstalled."), std::string::npos);
    EXPECT_TRUE(container());

    // Only the placeholder: the placeholder's container goes, the built-in app stays.
    Value receipt;
    ASSERT_FALSE(uninstall(Value::dictionary({{kPVUninstallParallelPlaceholderKey, true}}), &receipt));
    EXPECT_EQ(receipt, Value::dictionary({{kPVUninstallResultRemovedAppInfoArrayKey,
                                           Value::array({Value::dictionary({{"QMBundleIdentifier", "com.example.s"}})})}}));
    EXPECT_FALSE(container());
    EXPECT_FALSE(fs::exists(holder));
    EXPECT_TRUE(fs::exists(root("/Applications/S.app")));

    // User data only: the built-in app's data container is wiped.
    Error err;
    auto app = PVBundle::bundleForURL<PVExecutableBundle>(url("/Applications/S.app"), &err);
    ASSERT_TRUE(app) << err.description();
    bool created = false;
    auto data = app->dataContainerCreatingIfNeeded(true, true, &created, &err);
    ASSERT_TRUE(data) << err.description();
    const std::string note = data->containerURL()->path() + "/Documents/note";
    fs::create_directories(fs::path(note).parent_path());
    std::ofstream(note) << "user data";
    ASSERT_FALSE(uninstall(Value::dictionary({{"UserDataOnly", true}})));
    EXPECT_FALSE(fs::exists(note));
    EXPECT_TRUE(fs::exists(data->containerURL()->path()));
}

}  // namespace
