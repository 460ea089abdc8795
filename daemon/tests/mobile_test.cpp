// provisd with the helper service as real processes below a scratch root that has a mobile
// user: what the helper does as that user, reached through provisd's start-up and its client
// operations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/tests/ProvisdProcessTest.h"
#include "installation/client/ProvisiaInstallerProtocol.h"
#include "installation/lib/PVBundle.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVExecutableBundle.h"
#include "platform/containers/ContainerManager.h"
#include "platform/plist/PropertyList.h"

namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::URL;
using platform::Value;

// Gives both processes a mobile user and a store that belongs to it. A test writes its files
// first, hands them over with prepareStore, and then checks results on disk from its own process.
class MobileService : public ProvisdProcessTest {
  protected:
    // Files can be given to another user only with privileges. Without them the mobile user is
    // whoever runs the test, and the ownership checks then hold without any change of user.
    const uid_t mobileUid = privileged ? 501 : geteuid();

    void SetUp() override {
        ProvisdProcessTest::SetUp();
        // The scratch root has its own user database, so the name mobile maps to the same number
        // that the ownership checks use.
        root.writeFile("/etc/passwd", "root:x:0:0::/root:/bin/sh\nmobile:x:" + std::to_string(mobileUid) + ":" +
                                          std::to_string(mobileUid) + "::/private/var/mobile:/bin/false\n");
        root.writeFile("/etc/group", "mobile:x:" + std::to_string(mobileUid) + ":\n");
        fs::create_directories(platform::containers::ContainerManager::storePath());
        // prepareStore changes the owner of this directory and walks it, and both steps fail when
        // it doesn't exist.
        fs::create_directories(root("/private/var/mobile"));
    }
    // What the mobile user's operations work in belongs to that user, as on a device.
    void giveToMobile(const std::string& systemPath) {
        if (!privileged) return;
        const std::string top = root(systemPath);
        // lchown changes a symbolic link itself and not its target, which matters for the app link
        // inside an old container. The walk below doesn't visit the top directory, so it is done
        // here.
        ASSERT_EQ(lchown(top.c_str(), mobileUid, mobileUid), 0) << top;
        for (auto& e : fs::recursive_directory_iterator(top))
            ASSERT_EQ(lchown(e.path().c_str(), mobileUid, mobileUid), 0) << e.path();
    }
    // Call this after the last file is written: anything created later belongs to the user running
    // the test.
    void prepareStore() {
        giveToMobile("/private/var/containers");
        giveToMobile("/private/var/mobile");
    }
    // A safe harbor's staged layout (its description and "Container/Documents/d"), handed to the
    // mobile user with the store; the system path.
    std::string stageHarbor(const std::string& name, const std::string& description) {
        // The name keeps harbors apart: "a" is staged in /private/var/mobile/staged/a. Callers put
        // the scratch root in front before sending the path.
        const std::string staged = "/private/var/mobile/staged/" + name;
        // The description goes into the plist as it stands, so it must be one complete element,
        // such as <dict/>.
        root.writeFile(staged + "/Info/Info.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\">" + description + "</plist>");
        root.writeFile(staged + "/Container/Documents/d", "kept");
        prepareStore();
        return staged;
    }
    // Looks in the container store from the test process, without asking provisd. No container
    // gives an empty string, which callers check before building paths from it.
    std::string dataPathOf(const std::string& id) {
        auto data = PVContainer::containerWithIdentifier<PVDataContainer>(id, 2, false, nullptr, nullptr);
        return data && data->containerURL() ? data->containerURL()->path() : std::string();
    }
    // Text for failure messages; it is empty when the helper has written no log.
    std::string helperLog() {
        for (auto& e : fs::recursive_directory_iterator(root("/private/var/containers")))
            if (e.path().filename() == "ProvisiaHelperService.log.0") return helper_testing::readAll(e.path());
        return "";
    }
    // A path that can't be read gives uid_t(-1), which doesn't match the mobile user, so a missing
    // file fails the ownership check.
    static uid_t ownerOf(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
    }
};

TEST_F(MobileService, AnUpgradedFirstBootMovesOldContainersIntoDataContainers) {
    // A built-in app, and its data in the previous OS's per-app container.
    builder.make("/Applications/Mail.app", "com.example.mail");
    auto identity = pki.platformIdentity();
    ASSERT_TRUE(builder.sign("/Applications/Mail.app", "com.example.mail", std::nullopt, &identity));
    const std::string old = root("/private/var/mobile/Applications/0A1B");
    root.writeFile("/private/var/mobile/Applications/0A1B/Documents/inbox", "mail");
    root.writeFile("/private/var/mobile/Applications/0A1B/Library/Preferences/p.plist", "prefs");
    // The old container reaches its app through a link, so the migration has a link to clear away
    // as well as data to move.
    fs::create_symlink(root("/Applications/Mail.app"), old + "/Mail.app");
    const std::string id = "com.example.mail";
    // The stored value includes the closing null byte: com.example.mail has 16 characters, so 17
    // bytes are written.
    ASSERT_EQ(setxattr(old.c_str(), "user.com.zelko.provisd.container_bundle_id", id.c_str(), id.size() + 1, 0), 0);
    // The build recorded last is not this OS's: this start is an upgrade.
    const std::string data = PVGlobalConfiguration::sharedInstance().dataDirectory().path();
    // Must be on disk before start(), because the upgrade is detected during start-up by comparing
    // this record, 20A1, with the running build, 21A100.
    ASSERT_TRUE(platform::plist::writeFile(data + "/LastBuildInfo.plist",
                                           Value::dictionary({{"ProductBuildVersion", "20A1"}, {"ReleaseType", "User"}}),
                                           platform::plist::Format::XML));
    prepareStore();
    start();
    EXPECT_EQ(count(daemonLog(), "Detected upgrade from 20A1 (User) to 21A100 (User)"), 1u) << daemonLog();

    const std::string container = dataPathOf(id);
    ASSERT_FALSE(container.empty()) << daemonLog();
    // dataPathOf returns a full path while readFile expects one below the scratch root, so the
    // root's prefix is cut off first.
    EXPECT_EQ(root.readFile(container.substr(root.path().size()) + "/Documents/inbox"), "mail");
    EXPECT_EQ(root.readFile(container.substr(root.path().size()) + "/Library/Preferences/p.plist"), "prefs");
    // Moved by the mobile user, into what that user owns; the emptied old container is gone.
    EXPECT_EQ(ownerOf(container + "/Documents/inbox"), mobileUid);
    // symlink_status doesn't follow links, so even a dangling link left at this path would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
}

TEST_F(MobileService, ASafeHarborIsMadeAsTheMobileUserListedAndRemoved) {
    entitleFor({"RegisterSafeHarbor", "CopySafeHarbors", "RemoveSafeHarbor"});
    start();
    const std::string staged = stageHarbor("a", "<dict><key>From</key><string>restore</string></dict>");
    auto client = connect();
    ASSERT_TRUE(client);
    auto r = client->registerSafeHarbor(root(staged), "com.example.a", 2);
    ASSERT_TRUE(r.ok()) << r.error->description();
    const std::string harbor = dataPathOf("com.example.a");
    ASSERT_FALSE(harbor.empty());
    EXPECT_EQ(root.readFile(harbor.substr(root.path().size()) + "/Documents/d"), "kept");
    EXPECT_EQ(ownerOf(harbor + "/Documents/d"), mobileUid);
    // The staged directory is used up: its contents now live in the data container.
    EXPECT_FALSE(fs::exists(root(staged)));

    auto list = client->listSafeHarbors(2);
    ASSERT_TRUE(list.ok()) << list.error->description();
    // Each entry is the harbor's own description, here From, with the full path of its container
    // added under HarborPathKey.
    EXPECT_EQ(list.result, Value::dictionary({{"com.example.a", Value::dictionary({{"From", "restore"},
                                                                                     {"HarborPathKey", harbor}})}}));
    // A second harbor for the app is refused; removed, the harbor goes with its data.
    r = client->registerSafeHarbor(root(stageHarbor("b", "<dict/>")), "com.example.a", 2);
    // The app's first harbor is still in place, so this one gets error 32 and does not replace it.
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), 32);
    ASSERT_TRUE(client->removeSafeHarbor("com.example.a", 2).ok());
    // Files may still be on disk when the reply arrives, so the container store is drained before
    // looking.
    platform::containers::ContainerManager::shared().drain();
    EXPECT_FALSE(fs::exists(harbor));
    // With the harbor gone, a repeated removal is an error and not a silent success.
    auto again = client->removeSafeHarbor("com.example.a", 2);
    ASSERT_TRUE(again.error);
    EXPECT_EQ(again.error->code(), 26);
}

TEST_F(MobileService, InstallingTheAppAdoptsItsSafeHarbor) {
    entitleFor({"RegisterSafeHarbor", "CopySafeHarbors", "RemoveSafeHarbor", "InstallForOrrivane"});
    start();
    const std::string staged = stageHarbor("a", "<dict/>");
    auto client = connect();
    ASSERT_TRUE(client);
    auto r = client->registerSafeHarbor(root(staged), "com.example.a", 2);
    ASSERT_TRUE(r.ok()) << r.error->description();
    // The helper works as the installation user after it worked as the mobile user.
    auto installed = client->installURL(URL::fileURL(zipPackage("1.0")));
    ASSERT_TRUE(installed.ok()) << installed.error->description() << helperLog();
    // The same identifier now leads to the installed app's data container, which must hold the
    // file the harbor brought.
    const std::string adopted = dataPathOf("com.example.a");
    ASSERT_FALSE(adopted.empty());
    EXPECT_EQ(root.readFile(adopted.substr(root.path().size()) + "/Documents/d"), "kept");
    // Once adopted, the container is ordinary app data and leaves the list. The answer is an empty
    // dictionary, not an empty Value.
    EXPECT_EQ(client->listSafeHarbors(2).result, Value(Value::Dictionary{}));
    auto removed = client->removeSafeHarbor("com.example.a", 2);
    ASSERT_TRUE(removed.error);
    // The code is the same as for a harbor that doesn't exist; the text checked below is what
    // tells the two cases apart.
    EXPECT_EQ(removed.error->code(), 26);
    EXPECT_NE(removed.error->description().find("was already installed."), std::string::npos);
}

TEST_F(MobileService, AWatchAppSnapshotThroughTheClient) {
    entitleFor({"SnapshotZJApp"});
    // A companion app with its watch app, installed in a live bundle container.
    const std::string app = "/staging/Phone.app";
    builder.make(app, "com.example.phone");
    // The watch app sits inside its companion's Watch directory, so capturing the companion moves
    // both into the container together.
    builder.make(app + "/Watch/W.app", "com.example.phone.watchkitapp",
                 {{"ZJTockitApp", true},
                  {"YKDeviceFamily", Value::array({4})},
                  {"QMBundleDisplayName", Value("Watchy")},
                  {"QMBundleIconFiles", Value::array({Value("WIcon")})}});
    root.writeFile(app + "/Watch/W.app/WIcon.png", "watch icon");
    // One file serves two checks: its inode shows whether the snapshot links or copies, and its
    // 10000 bytes give a lower limit for the reported disk usage.
    root.writeFile(app + "/Watch/W.app/Resources/big", std::string(10000, 'b'));
    Error e;
    auto staged = PVBundle::bundleForURL<PVExecutableBundle>(URL::fileURL(root(app), true), &e);
    ASSERT_TRUE(staged) << e.description();
    auto c = PVBundleContainer::tempAppBundleContainerWithIdentifier("com.example.phone", &e);
    // Done in the test process before provisd starts, so the daemon finds the app already
    // installed.
    ASSERT_TRUE(c && c->captureBundleByMoving(staged, &e) && c->makeContainerLiveWithError(&e)) << e.description();
    const std::string watch = c->containerURL()->path() + "/Phone.app/Watch/W.app";
    // Creates the parent and no more. A snapshot's own directory must not exist yet, as the last
    // step of this test shows.
    fs::create_directories(root("/private/var/mobile/snaps"));
    // Comes after snaps is made, so that the mobile user owns the directory it has to create
    // snapshots in.
    prepareStore();
    start();
    auto client = connect();
    ASSERT_TRUE(client);

    const std::string full = root("/private/var/mobile/snaps/full");
    auto r = client->snapshotZJApp("com.example.phone", URL::fileURL(full, true));
    ASSERT_TRUE(r.ok()) << r.error->description();
    const std::string copy = full + "/Payload/W.app";
    struct stat a {}, b {};
    // Two names for one file share an inode number, which is comparable here because both paths
    // lie below the same scratch root.
    ASSERT_EQ(lstat((copy + "/Resources/big").c_str(), &a), 0);
    ASSERT_EQ(lstat((watch + "/Resources/big").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << "a hard link, not a copy";
    EXPECT_TRUE(fs::exists(full + "/com.zelko.provisia.companion_placeholder/Info.plist"));
    EXPECT_EQ(ownerOf(full), mobileUid);
    // A missing key gives a null pointer, so the test stops here before reading through it.
    const Value* usage = r.result.get(kPVTockitSnapshotInfoDiskUsageBytes);
    ASSERT_TRUE(usage) << r.result.description();
    // The big file alone accounts for 10000 bytes; the icon and the plists can only add to that. A
    // value that isn't an unsigned number counts as 0 and fails.
    EXPECT_GE(usage->asUInt().value_or(0), 10000u);

    // A placeholder snapshot: the icons and a binary Info.plist that Python's plistlib reads.
    const std::string placeholder = root("/private/var/mobile/snaps/placeholder");
    r = client->snapshotZJApp("com.example.phone", URL::fileURL(placeholder, true),
                              Value::dictionary({{kPVTockitSnapshotOptionCreatePlaceholder, true}}));
    ASSERT_TRUE(r.ok()) << r.error->description();
    const std::string info = placeholder + "/Payload/W.app/Info.plist";
    // A binary property list begins with these eight bytes, whereas an XML one would begin with
    // text markup.
    EXPECT_EQ(root.readFile(info.substr(root.path().size())).substr(0, 8), "bplist00");
    EXPECT_EQ(root.readFile(placeholder.substr(root.path().size()) + "/Payload/W.app/WIcon.png"), "watch icon");
    // The placeholder keeps the icon but leaves out the app's other resources.
    EXPECT_FALSE(fs::exists(placeholder + "/Payload/W.app/Resources"));
    const std::string script = root.writeFile(
        "/read.py", "import plistlib,sys\nd=plistlib.load(open(sys.argv[1],'rb'))\nprint(d['QMBundleIdentifier'], "
                    "d['QMBundleDisplayName'], d['ZJTockitApp'])\n");
    std::string out;
    // If python3 can't run or can't parse the file, nothing reaches the pipe and the comparison
    // below fails on empty output.
    if (FILE* p = popen(("python3 " + script + " " + info).c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, p)) out += buffer;
        pclose(p);
    }
    // Python prints True for a boolean, so ZJTockitApp has kept its type; a plain number would
    // print as 1.
    EXPECT_EQ(out, "com.example.phone.watchkitapp Watchy True\n");
    // The destination exists now: a second snapshot there is refused and changes nothing.
    r = client->snapshotZJApp("com.example.phone", URL::fileURL(full, true));
    EXPECT_TRUE(r.error);
}

}  // namespace
