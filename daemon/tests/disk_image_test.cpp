// The disk-image app tracker against a scratch root whose "mounted images" are directories
// named as mount points (the configuration's list is set by the test), the real application
// registry and signed apps; and the obsolete-upgrade cleaner against real containers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "daemon/PVDeveloperDiskImageTracker.h"
#include "daemon/PVObsoleteUpgradeCleaner.h"
#include "installation/lib/PVBundle.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVExecutableBundle.h"
#include "platform/appregistry/AppRegistry.h"
#include "platform/containers/ContainerManager.h"
#include "platform/plist/PropertyList.h"

#include "daemon/tests/DaemonTest.h"

namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::URL;
using platform::Value;
namespace reg = platform::appregistry;

// Drives the process-wide tracker through mounts made of plain directories. As the tracker
// outlives each test, its state and the mount point list are set up anew every time.
class DiskImages : public DaemonTest {
  protected:
    PVDeveloperDiskImageTracker& tracker = PVDeveloperDiskImageTracker::sharedTracker();

    void SetUp() override {
        DaemonTest::SetUp();
        PVGlobalConfiguration::resetSharedInstance();
        mountPoints({"/mnt/a", "/mnt/b"});
        // Comes after the mount points are set, so that the tracker starts the test with this
        // root's configuration and nothing remembered from an earlier test.
        tracker._resetForTesting();
    }
    void TearDown() override {
        // Registry calls still under way must end before the mount point list is dropped and the
        // scratch root goes away.
        tracker.waitForRegistryCalls();
        PVGlobalConfiguration::sharedInstance().setDiskImageMountPointsForTesting(std::nullopt);
        DaemonTest::TearDown();
    }
    // The directories are created first because canonical fails on a missing path. Canonical names
    // are stored so that they still match when the scratch root itself is reached through a link.
    void mountPoints(const std::vector<std::string>& systemPaths) {
        std::vector<std::string> real;
        for (const auto& p : systemPaths) {
            fs::create_directories(root(p));
            real.push_back(fs::canonical(root(p)).string());
        }
        PVGlobalConfiguration::sharedInstance().setDiskImageMountPointsForTesting(real);
        PVGlobalConfiguration::sharedInstance().reScanSystemApps();
    }
    // With sign false the bundle is left unsigned, for tests of apps that must be refused.
    void app(const std::string& path, const std::string& id, bool sign = true) {
        builder.make(path, id, {{"QMBundleVersion", "1.0"}});
        if (!sign) return;
        auto identity = pki.platformIdentity();
        ASSERT_TRUE(builder.sign(path, id, Value(Value::Dictionary{{"application-identifier", "TEAMID1234." + id}}),
                                 &identity));
    }
    // Registration goes on after checkDeveloperMount returns; without the wait, the expectations
    // that follow would race with it.
    void check() {
        tracker.checkDeveloperMount();
        tracker.waitForRegistryCalls();
    }
    static bool registered(const std::string& id) { return bool(reg::lookup(id)); }
    // Gives the directory another modification time, as adding or removing an app does
    // (set explicitly: two changes within one second must still differ).
    void touch(const std::string& systemPath, int secondsAhead) {
        // The two entries are access and modification time. A plain change could fall into the
        // same second as the last scan and look like no change.
        struct timespec times[2] = {{time(nullptr) + secondsAhead, 0}, {time(nullptr) + secondsAhead, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, root(systemPath).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // Reads the record from disk, not from the tracker's memory. A missing or unreadable file
    // gives a null value.
    Value storedMap() {
        auto v = platform::plist::readFile(PVGlobalConfiguration::sharedInstance().dataDirectory().path() +
                                           "/DiskImagesInfo.plist");
        return v ? *v : Value();
    }
    // Takes the path without its /mnt prefix: "/b/Applications" gives the key for
    // /mnt/b/Applications. Only /mnt is made canonical, so the key can still be formed after the
    // directory below it is gone.
    std::string dirKey(const std::string& systemPath) { return fs::canonical(root("/mnt")).string() + systemPath; }
};

// Takes one tracker through four checks in a row; each step relies on the registry and the stored
// map that the step before left.
TEST_F(DiskImages, AppearingChangingAndVanishingDirectoriesAreReconciled) {
    app("/mnt/a/Applications/A.app", "com.example.da");
    app("/mnt/a/Applications/C.app", "com.example.dc");
    app("/mnt/b/Applications/B.app", "com.example.db");
    check();
    EXPECT_TRUE(registered("com.example.da"));
    EXPECT_TRUE(registered("com.example.dc"));
    EXPECT_TRUE(registered("com.example.db"));
    EXPECT_FALSE(log.grep("has appeared; scanning").empty());

    // Unchanged: nothing is registered again.
    ASSERT_TRUE(reg::unregisterApplication(URL::fileURL(root("/mnt/a/Applications/A.app"), true), nullptr));
    // The app was unregistered behind the tracker's back, so it would return if the directory were
    // scanned again. That it stays away shows that the modification time alone decided; the two
    // log lines are one for each image.
    check();
    EXPECT_FALSE(registered("com.example.da"));
    EXPECT_EQ(log.grep("is unchanged since last check").size(), 2u);

    // One app removed: exactly that one goes, the others are registered afresh.
    fs::remove_all(root("/mnt/a/Applications/C.app"));
    touch("/mnt/a/Applications", 10);
    check();
    // A was missing from the registry until now, so its return shows that a changed directory has
    // all its apps registered again, not just the difference.
    EXPECT_TRUE(registered("com.example.da"));
    EXPECT_FALSE(registered("com.example.dc"));
    EXPECT_TRUE(registered("com.example.db"));

    // An image goes away: its apps are unregistered and only its record leaves the map.
    fs::remove_all(root("/mnt/b/Applications"));
    // The mount point /mnt/b still exists here: the loss of its Applications directory is enough
    // to count as the image going away.
    check();
    EXPECT_FALSE(registered("com.example.db"));
    EXPECT_TRUE(registered("com.example.da"));
    Value map = storedMap();
    EXPECT_FALSE(map.get(dirKey("/b/Applications")));
    const Value* a = map.get(dirKey("/a/Applications"));
    ASSERT_TRUE(a) << "the other image's record was dropped";
    EXPECT_TRUE(a->get("IDToPathMap")->get("com.example.da"));
}

// Calls imageMounted directly with good and bad paths and tells the outcomes apart by log line and
// registry.
TEST_F(DiskImages, MountEventsAreTakenOnlyForRealMountPoints) {
    app("/mnt/a/Applications/A.app", "com.example.da");
    fs::create_directories(root("/elsewhere/Applications"));
    // This app is validly signed, so only the check of the mount point can keep it out of the
    // registry.
    app("/elsewhere/Applications/E.app", "com.example.de");
    fs::create_directories(root("/private/var/debug_mount/x/Applications"));

    tracker.imageMounted(nullptr);
    EXPECT_FALSE(log.grep("No mount_point!").empty());
    tracker.imageMounted(root("/private/var/debug_mount/x").c_str());
    EXPECT_FALSE(log.grep("ignoring debug image at:").empty());
    // Anyone can post the event: a path that is no disk image's mount point is refused.
    tracker.imageMounted(root("/elsewhere").c_str());
    // Begins with the text of /mnt but resolves to /elsewhere, so comparing prefixes of the raw
    // path would not do. Together with the plain path before it, this makes the two refusals
    // counted below.
    tracker.imageMounted((root("/mnt") + "/../elsewhere").c_str());
    tracker.waitForRegistryCalls();
    EXPECT_FALSE(registered("com.example.de"));
    EXPECT_EQ(log.grep("not a disk image mount point").size(), 2u);
    // Either no map was written at all, or it has no record for the refused directory.
    EXPECT_TRUE(storedMap().isNull() || !storedMap().get(fs::canonical(root("/elsewhere")).string() + "/Applications"));

    // A mount point reached by another spelling is the mount point.
    tracker.imageMounted((root("/mnt/b") + "/../a").c_str());
    // The path /mnt/b/../a resolves to /mnt/a, which is on the list, so A is registered although
    // the event spelled it differently.
    tracker.waitForRegistryCalls();
    EXPECT_TRUE(registered("com.example.da"));
    // An image without an Applications directory changes nothing.
    tracker.imageMounted(root("/mnt/b").c_str());
    // SetUp created /mnt/b itself but nothing in it, and no earlier check recorded it, so there is
    // neither anything to register nor anything to remove.
    EXPECT_FALSE(log.grep("is not present now or before").empty());
}

TEST_F(DiskImages, OnlyValidlySignedAppsAreRegisteredAndTheFirstOfTwoWins) {
    app("/mnt/a/Applications/A.app", "com.example.da");
    // Two bundles claim one identifier. The scan keeps A.app, as the path expected below shows,
    // and logs the other as a duplicate.
    app("/mnt/a/Applications/B.app", "com.example.da");
    app("/mnt/a/Applications/U.app", "com.example.du", false);
    // Signed, then changed.
    app("/mnt/a/Applications/T.app", "com.example.dt");
    // Written after signing, so the bundle no longer matches its signature.
    root.writeFile("/mnt/a/Applications/T.app/T", "tampered");
    // Calls the scan alone: it returns a map from identifier to app record, which is examined
    // without going through the registry.
    auto scan = tracker.scanDirectory(URL::fileURL(root("/mnt/a/Applications"), true));
    ASSERT_TRUE(scan);
    ASSERT_TRUE(scan->get("com.example.da"));
    EXPECT_EQ(*scan->get("com.example.da")->get("Path"), Value(fs::canonical(root("/mnt/a/Applications/A.app")).string()));
    EXPECT_FALSE(scan->get("com.example.du"));
    EXPECT_FALSE(scan->get("com.example.dt"));
    // One line for U.app, which was never signed, and one for T.app, which was changed afterwards.
    EXPECT_EQ(log.grep("its signature does not validate").size(), 2u);
    EXPECT_FALSE(log.grep("Already have entry for app com.example.da").empty());
    // A directory that does not exist gives no result at all, which a caller can tell from a
    // directory scanned without finding apps.
    EXPECT_FALSE(tracker.scanDirectory(URL::fileURL(root("/mnt/missing"), true)));
}

TEST_F(DiskImages, AStaleRecordOfAVanishedImageIsUnregisteredAtStartUp) {
    // Only /mnt is made canonical, because the directory below it never exists in this test.
    const std::string gone = fs::canonical(root("/mnt")).string() + "/gone/Applications";
    // Registered from a bare dictionary, since there is no bundle on disk to read.
    ASSERT_TRUE(reg::registerApplicationDictionary(
        Value::dictionary({{"QMBundleIdentifier", "com.example.old"}, {"Path", gone + "/O.app"}}), nullptr));
    // The record that an earlier run would have left: the directory, its apps by identifier, and
    // the time seen. It is the only link between the vanished image and its app, as /mnt/gone is
    // not on the mount point list.
    ASSERT_TRUE(platform::plist::writeFile(
        PVGlobalConfiguration::sharedInstance().dataDirectory().path() + "/DiskImagesInfo.plist",
        Value::dictionary({{gone, Value::dictionary({{"IDToPathMap", Value::dictionary({{"com.example.old", gone + "/O.app"}})},
                                                   {"Time", Value(1)}})}}),
        platform::plist::Format::XML));
    // Stands for a restart. It must follow the writing of the file, so that the tracker works from
    // the stored record and not from what it held before.
    tracker._resetForTesting();
    check();
    EXPECT_FALSE(registered("com.example.old"));
    EXPECT_FALSE(log.grep("disappeared; unregistering apps").empty());
    EXPECT_FALSE(storedMap().get(gone));
}

// Puts updates of a built-in app into real containers and looks at which of them the cleaner
// leaves.
class Cleaner : public DaemonTest {
  protected:
    // A containerized update of the built-in app com.example.s.
    std::string containerized(const std::string& version, const Value& versionValue = Value()) {
        // The version names the staging directory and, unless versionValue is given, is also the
        // bundle's version. With "x" and the number 5, the directory is /staging/x and
        // QMBundleVersion is the integer 5.
        std::string src = "/staging/" + version + "/S.app";
        builder.make(src, "com.example.s",
                     {{"QMBundleVersion", versionValue.isNull() ? Value(version) : versionValue}});
        Error e;
        auto b = PVBundle::bundleForURL<PVExecutableBundle>(url(src), &e);
        EXPECT_TRUE(b) << e.description();
        auto c = PVBundleContainer::tempAppBundleContainerWithIdentifier("com.example.s", &e);
        // The container is made live only after the bundle has moved into it; a failure at one
        // step stops the chain and leaves the reason in e.
        EXPECT_TRUE(c && c->captureBundleByMoving(b, &e) && c->makeContainerLiveWithError(&e)) << e.description();
        return c ? c->containerURL()->path() : "";
    }
    bool containerExists() {
        // Pending container work is finished first, so that a container just removed is not still
        // found.
        platform::containers::ContainerManager::shared().drain();
        bool created = false;
        return bool(PVBundleContainer::appBundleContainerWithIdentifier("com.example.s", false, &created, nullptr));
    }
};

TEST_F(Cleaner, RemovesContainerizedUpdatesThatAreNoLongerNewer) {
    // A null containerValue means that inContainer itself is the version. The first case needs a
    // comparison by number: 10.0 is above 2.0, although it sorts lower as text. An equal version
    // (3.0 and 3.0) is removed like an older one (9.2 under 9.3), and a version that is not text
    // cannot be compared, so that container stays.
    struct Case {
        const char* builtIn;
        const char* inContainer;
        Value containerValue;
        bool stays;
        const char* line;
    } cases[] = {
        {"2.0", "10.0", Value(), true, "because it has a higher version that what's built in"},
        {"3.0", "3.0", Value(), false, "removing containerized version."},
        {"9.3", "9.2", Value(), false, "removing containerized version."},
        {"1.0", "x", Value(5), true, "doesn't have a QMBundleVersion or its value is not a string"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.builtIn) + " / " + c.inContainer);
        // The built-in app is replaced for each case, and the rescan has to follow so that the app
        // map shows its new version before the cleaner runs.
        fs::remove_all(root("/Applications"));
        builder.make("/Applications/S.app", "com.example.s", {{"QMBundleVersion", c.builtIn}});
        PVGlobalConfiguration::sharedInstance().reScanSystemApps();
        containerized(c.inContainer, c.containerValue);
        PVObsoleteUpgradeCleaner cleaner;
        EXPECT_TRUE(cleaner.cleanUpgradesWithError(nullptr));
        EXPECT_EQ(containerExists(), c.stays);
        EXPECT_FALSE(log.grep(c.line).empty());
        // A container that stayed is destroyed here, so that the next case and the check after the
        // loop start without one.
        if (c.stays) {
            Error e;
            bool created = false;
            auto left = PVBundleContainer::appBundleContainerWithIdentifier("com.example.s", false, &created, &e);
            ASSERT_TRUE(left && left->container().destroySync(&e)) << e.description();
        }
    }
    // A built-in app without a containerized copy: not a word.
    size_t before = log.lines().size();
    // The built-in app of the last case is still there but no container is, so the cleaner finds
    // nothing to compare and the number of log lines must not grow.
    PVObsoleteUpgradeCleaner().cleanUpgradesWithError(nullptr);
    EXPECT_EQ(log.lines().size(), before);
}

}  // namespace
