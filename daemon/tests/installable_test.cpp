#include "daemon/PVInstallable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "installation/lib/PVErrors.h"
#include "installation/lib/tests/TestLog.h"
#include "testing/bundles/BundleBuilder.h"

namespace {

using platform::Error;
using platform::URL;
using platform::Value;
namespace fs = std::filesystem;

// Counts the patch step the base preflight ends with.
class Counting : public PVInstallable {
  public:
    using PVInstallable::PVInstallable;
    int patches = 0;
    bool applyPatchWithError(Error*) override {
        ++patches;
        return true;
    }
};

class Installable : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    zelko::testing::BundleBuilder builder{root};

    std::shared_ptr<PVExecutableBundle> staged(const std::string& path) {
        Error e;
        auto b = PVBundle::bundleForURL<PVExecutableBundle>(URL::fileURL(root(path), true), &e);
        EXPECT_TRUE(b) << e.description();
        return b;
    }
};

TEST_F(Installable, BasePreflightStandardisesOwnershipThenPatches) {
    builder.make("/staging/A.app", "com.example.a",
                 {{"QMBundleVersion", "7"}, {"QMBundleShortVersionString", "1.2"}});
    chmod(root("/staging/A.app/A").c_str(), 0700);
    Counting installable(staged("/staging/A.app"), URL::fileURL(root("/staging"), true), 1,
                         Value::dictionary({}));
    Error e;
    EXPECT_TRUE(installable.performPreflightWithError(&e)) << e.description();
    EXPECT_EQ(installable.patches, 1);
    struct stat st {};
    ASSERT_EQ(stat(root("/staging/A.app/A").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 33u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(installable.description(), "<PVInstallable ID=com.example.a; Version=7, ShortVersion=1.2>");
}

TEST_F(Installable, AnEscapingLinkFailsPreflightBeforeThePatch) {
    builder.make("/staging/A.app", "com.example.a");
    fs::create_symlink("/etc/passwd", root("/staging/A.app/leak"));
    Counting installable(staged("/staging/A.app"), URL::fileURL(root("/staging"), true), 1,
                         Value::dictionary({}));
    Error e;
    EXPECT_FALSE(installable.performPreflightWithError(&e));
    EXPECT_EQ(e.code(), 70) << e.description();
    EXPECT_EQ(installable.patches, 0);
}

TEST_F(Installable, DefaultStagesSucceedAndYieldNoRecords) {
    builder.make("/staging/A.app", "com.example.a");
    auto installable =
        PVInstallable::initWithBundle(staged("/staging/A.app"), URL::fileURL(root("/staging"), true), 3,
                                      Value::dictionary({{"k", 1}}), nullptr);
    EXPECT_TRUE(installable->shouldModifyExistingContainers());
    EXPECT_EQ(installable->packageFormat(), 3);
    EXPECT_EQ(*installable->userOptions().get("k"), Value(1));
    Error e;
    EXPECT_TRUE(installable->performVerificationWithError(&e));
    EXPECT_TRUE(installable->performInstallationWithError(&e));
    EXPECT_TRUE(installable->postFlightInstallationWithError(&e));
    EXPECT_TRUE(installable->finalizeInstallationWithError(&e));
    auto records = installable->orrivaneDictionariesWithError(&e);
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->empty());
}

}  // namespace
