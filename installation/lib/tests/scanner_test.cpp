#include "installation/lib/PVFilesystemScanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "installation/lib/PVContainer.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/installation_locks.h"
#include "installation/lib/tests/TestLog.h"
#include "platform/plist/PropertyList.h"
#include "testing/bundles/BundleBuilder.h"

namespace {

using platform::Error;
using platform::URL;
using platform::Value;
namespace fs = std::filesystem;
namespace hv = platform::containers;

// Records what the scanner hands over, in order; answers NO for identifiers it is told to.
class Recorder : public PVFilesystemScannerDelegate {
  public:
    std::vector<std::string> seen;
    std::vector<long> errors;
    std::string refuse;
    bool scanExecutableBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                              const std::shared_ptr<PVBundleContainer>& container, Error*) override {
        EXPECT_EQ(installation_locks_state().allReaderWriterState, -1);
        std::string id = bundle->identifier().value_or("?");
        seen.push_back((container ? "container:" : "") + id);
        return id != refuse;
    }
    void errorOccurred(const Error& error) override { errors.push_back(long(error.code())); }
};

class Scanner : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    zelko::testing::BundleBuilder builder{root};
    Recorder recorder;

    void TearDown() override { hv::ContainerManager::shared().drain(); }

    URL url(const std::string& path) { return URL::fileURL(root(path), true); }
    std::string installInContainer(const std::string& id) {
        std::string path;
        installInContainer(id, &path);
        return path;
    }
    void installInContainer(const std::string& id, std::string* path) {
        builder.make("/staging/" + id + "/App.app", id);
        Error e;
        auto staged = PVBundle::bundleForURL<PVExecutableBundle>(url("/staging/" + id + "/App.app"), &e);
        ASSERT_TRUE(staged) << e.description();
        auto c = PVBundleContainer::tempAppBundleContainerWithIdentifier(id, &e);
        ASSERT_TRUE(c) << e.description();
        ASSERT_TRUE(c->captureBundleByMoving(staged, &e)) << e.description();
        ASSERT_TRUE(c->makeContainerLiveWithError(&e)) << e.description();
        *path = c->containerURL()->path();
    }
    std::vector<std::string> scan(uint32_t options) {
        PVFilesystemScanner scanner(options);
        scanner.setDelegate(&recorder);
        Error e;
        EXPECT_TRUE(scanner.performScanWithError(&e));
        EXPECT_EQ(installation_locks_state().allReaderWriterState, 0);
        lastFlag = scanner.errorOccurredWhileScanningBundleContainers();
        return recorder.seen;
    }
    bool lastFlag = false;
};

TEST_F(Scanner, PassesRunInTheirFixedOrder) {
    installInContainer("com.example.contained");
    builder.make("/Developer/Applications/D.app", "com.example.developer");
    builder.make("/System/Library/PrivateFrameworks/F.framework", "com.example.framework");
    builder.make("/System/Library/AppPlaceholders/P.app", "com.example.placeholder");
    builder.make("/ZelkoInternal/Applications/I.app", "com.example.internal");
    builder.make("/System/Library/Duralis/C.app", "com.example.coreservices");
    builder.make("/Applications/A.app", "com.example.system");
    builder.make("/Applications/NotAnApp.bundle", "com.example.other");
    EXPECT_EQ(scan(PVScanAll), (std::vector<std::string>{"container:com.example.contained",
                                                         "com.example.system", "com.example.coreservices",
                                                         "com.example.internal", "com.example.placeholder",
                                                         "com.example.framework", "com.example.developer"}));
    EXPECT_FALSE(lastFlag);
    EXPECT_TRUE(recorder.errors.empty());
    EXPECT_EQ(log.grep("Scanned 1 apps in " + root("/Applications")).size(), 1u);
}

TEST_F(Scanner, NothingToScanStillTakesTheLock) {
    builder.make("/Applications/A.app", "com.example.system");
    EXPECT_TRUE(scan(0).empty());
    EXPECT_EQ(log.grep("Locked all identifiers for writing").size(), 1u);
    EXPECT_EQ(log.grep("Unlocked all identifiers").size(), 1u);
}

TEST_F(Scanner, BuiltInLocationsOnlyForTheMigratorsOptions) {
    installInContainer("com.example.contained");
    builder.make("/Applications/A.app", "com.example.system");
    builder.make("/System/Library/AppPlaceholders/P.app", "com.example.placeholder");
    EXPECT_EQ(scan(124), (std::vector<std::string>{"com.example.system"}));
}

TEST_F(Scanner, BrokenAppsAreSkippedAndPlaceholdersTaken) {
    builder.make("/Applications/NoId.app", "");
    builder.make("/Applications/NoExec.app", "com.example.noexec");
    fs::remove(root("/Applications/NoExec.app/NoExec"));
    builder.make("/Applications/Held.app", "com.example.held");
    ASSERT_TRUE(
        PVFileManager::defaultManager().markBundleAsPlaceholder(url("/Applications/Held.app"), nullptr));
    builder.make("/System/Library/Frameworks/Foundation.framework", "com.example.foundation");
    builder.make("/System/Library/Frameworks/Mine.framework", "com.example.mine");
    EXPECT_EQ(scan(PVScanSystemAppsDirectory | PVScanFrameworksDirectories | PVScanInternalAppsDirectory),
              (std::vector<std::string>{"com.example.held", "com.example.mine"}));
    // Not bundles at all: the bundle layer says why, the scanner adds nothing.
    EXPECT_TRUE(log.grep("Failed to create PVExecutableBundle instance").empty());
    // A missing directory is an empty one, and says nothing.
    EXPECT_TRUE(log.grep(root("/ZelkoInternal")).empty());
    EXPECT_EQ(log.grep("Scanned 1 items in frameworks dir " + root("/System/Library/Frameworks")).size(), 1u);
    EXPECT_TRUE(recorder.errors.empty());
}

TEST_F(Scanner, ContainerProblemsSetTheFlagAndScanGoesOn) {
    installInContainer("com.example.refused");
    std::string emptied = installInContainer("com.example.empty");
    fs::remove_all(emptied + "/App.app");
    builder.make("/Applications/A.app", "com.example.system");
    recorder.refuse = "com.example.refused";
    auto seen = scan(PVScanAppBundleContainers | PVScanSystemAppsDirectory);
    EXPECT_EQ(seen.back(), "com.example.system");
    EXPECT_TRUE(lastFlag);
    // The empty container reaches the delegate as an error; the refused one does not.
    EXPECT_EQ(recorder.errors, (std::vector<long>{36}));
}

TEST_F(Scanner, AnUnlistableDirectoryIsReportedAndTheScanGoesOn) {
    fs::create_directories(root("/System/Library"));
    root.writeFile("/Applications", "not a directory");
    builder.make("/System/Library/Duralis/C.app", "com.example.coreservices");
    EXPECT_EQ(scan(PVScanSystemAppsDirectory | PVScanDuralisDirectory),
              (std::vector<std::string>{"com.example.coreservices"}));
    EXPECT_EQ(recorder.errors, (std::vector<long>{27}));
}

TEST_F(Scanner, ADelegatesExceptionPassesAfterTheLockIsReleased) {
    struct Thrower : Recorder {
        bool scanExecutableBundle(const std::shared_ptr<PVExecutableBundle>&,
                                  const std::shared_ptr<PVBundleContainer>&, Error*) override {
            throw std::runtime_error("boom");
        }
    } thrower;
    builder.make("/Applications/A.app", "com.example.system");
    PVFilesystemScanner scanner(PVScanSystemAppsDirectory);
    scanner.setDelegate(&thrower);
    EXPECT_THROW(scanner.performScanWithError(nullptr), std::runtime_error);
    EXPECT_EQ(installation_locks_state().allReaderWriterState, 0);
    EXPECT_EQ(log.grep("Got an exception: boom").size(), 1u);
}

}  // namespace
