// The operations that the helper service runs as the mobile user, through the real service:
// built-in app data migration, safe harbors and watch-app snapshots.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "installation/helper/tests/HelperServiceFixture.h"
#include "installation/lib/PVBundle.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVExecutableBundle.h"
#include "platform/containers/ContainerManager.h"
#include "testing/bundles/BundleBuilder.h"
#include "testing/codesign/TestPKI.h"

namespace {

using namespace helper_testing;
using platform::Error;
using platform::URL;
using platform::Value;

// A logical path: it goes through root_(...) before any direct filesystem call, while
// root_.writeFile takes it as it stands.
constexpr const char* kOld = "/private/var/mobile/Applications";
// The identifier of an old container is held in this extended attribute of its directory, so the
// spelling must match what the service reads or the container counts as one without an identifier.
constexpr const char* kIdAttribute = "user.com.zelko.provisd.container_bundle_id";

// A typical test lays out files first, starts the service, hands the tree over with prepareStore,
// makes one call and then compares the one-line reply with what is on disk. The containers are
// looked up in the test's own process through PVContainer, so both the service's answer and the
// resulting store are checked.
class MobileOperations : public HelperService {
  protected:
    // GoogleTest runs TearDown before it destroys the fixture, so the drain happens while root_
    // and the other members still exist.
    void TearDown() override { platform::containers::ContainerManager::shared().drain(); }

    // A signed built-in app below /Applications.
    void builtInApp(const std::string& name, const std::string& id, bool sign = true) {
        // With sign set to false the bundle is built in the same way but left unsigned, which
        // gives the migration an app that fails validation. A failed ASSERT here leaves only this
        // helper; the calling test goes on.
        builder_.make("/Applications/" + name + ".app", id);
        auto identity = pki_.platformIdentity();
        if (sign) {
            ASSERT_TRUE(builder_.sign("/Applications/" + name + ".app", id, std::nullopt, &identity));
        }
    }

    // An old per-app container: its app entry (a link to the built-in bundle unless asked for
    // a real directory), its identifier attribute (raw bytes; none when empty) and data items.
    std::string oldContainer(const std::string& uuid, const std::string& appName, const std::string& attribute,
                             const std::vector<std::string>& files, bool realApp = false) {
        // The returned path is the mapped one, ready for fs calls; adding root_ to it again would
        // be wrong.
        const std::string dir = root_(std::string(kOld) + "/" + uuid);
        fs::create_directories(dir);
        if (realApp)
            fs::create_directories(dir + "/" + appName + ".app");
        else
            fs::create_symlink(root_("/Applications/" + appName + ".app"), dir + "/" + appName + ".app");
        // The value is written by size, not as a C string, so a caller decides whether a final NUL
        // is part of the attribute.
        if (!attribute.empty()) {
            EXPECT_EQ(setxattr(dir.c_str(), kIdAttribute, attribute.data(), attribute.size(), 0), 0);
        }
        // Each file holds its own relative path as content. Reading "Documents/d" back from
        // Documents/d in the new container therefore shows both that the file arrived and that it
        // is the right one.
        for (const std::string& f : files) root_.writeFile(std::string(kOld) + "/" + uuid + "/" + f, f);
        return dir;
    }

    // Looks a container up without asking for it to be made, so a test can use an empty result as
    // proof that the service left none behind. A failed lookup and a missing URL both give
    // nullopt, and the error itself is dropped.
    std::optional<std::string> dataContainerPath(const std::string& id, uint64_t cls = 2) {
        Error e;
        bool created = false;
        auto c = PVContainer::containerWithIdentifier<PVDataContainer>(id, cls, false, &created, &e);
        if (!c || !c->containerURL()) return std::nullopt;
        return c->containerURL()->path();
    }

    // Once the service has made its own containers, the store is handed to the mobile user.
    void prepareStore() {
        // Call this after the test's files are in place: whatever is created later under these
        // directories needs its own giveToMobile before the service, acting as the mobile user,
        // can change it.
        fs::create_directories(platform::containers::ContainerManager::storePath());
        fs::create_directories(root_("/private/var/mobile"));
        giveToMobile("/private/var/containers");
        giveToMobile("/private/var/mobile");
    }

    // Both members work on root_, which is inherited and so is constructed before them and
    // destroyed after them.
    zelko::testing::BundleBuilder builder_{root_};
    zelko::testing::TestPKI pki_{root_};
};

// Built-in app data migration -----------------------------------------------------------------

TEST_F(MobileOperations, BuiltInAppDataMovesIntoDataContainersAndOnlyResolvableContainersGo) {
    // Sys, Kept and Bare can be migrated, and Unsigned cannot. The containers below each vary one
    // thing, so that a single run shows which are emptied, which are skipped and which are removed
    // unresolved.
    builtInApp("Sys", "com.example.sys");
    builtInApp("Kept", "com.example.kept");
    builtInApp("Unsigned", "com.example.unsigned", false);
    builtInApp("Bare", "com.example.bare");
    // One file for each of the directories that are expected to move; "extra" in the next
    // container lies outside them and becomes the leftover.
    const std::vector<std::string> data{"Documents/d", "Library/Preferences/p", "tmp/t", "Tradlo/r"};
    // The length is given because a std::string made from a plain literal would stop at the NUL:
    // "com.example.sys" is 15 characters, and 16 keeps the terminator in the attribute.
    const std::string sys = oldContainer("A", "Sys", std::string("com.example.sys\0", 16), data);
    const std::string kept = oldContainer("B", "Kept", std::string("com.example.kept\0", 17), {"Documents/d", "extra"});
    const std::string user = oldContainer("C", "User", std::string("com.example.user\0", 17), {"Documents/d"}, true);
    const std::string noId = oldContainer("D", "Sys", "", {"Documents/d"});
    // The link leads to Sys, but the identifier belongs to no app built here. The container is
    // expected to go, so the link alone is not enough to save its data.
    const std::string unknown = oldContainer("E", "Sys", std::string("com.example.gone\0", 17), {"Documents/d"});
    const std::string unsignedApp = oldContainer("F", "Unsigned", std::string("com.example.unsigned\0", 21), {"Documents/d"});
    // No final NUL: the whole attribute is the identifier.
    const std::string bare = oldContainer("G", "Bare", "com.example.bare", {"Documents/d"});
    // Identifier and link are those of an app that does migrate, so the plugin directory is the
    // only reason to pass this container over. Its link is renamed to z.app, which sorts after
    // x.vpnplugin.
    const std::string vpn = oldContainer("H", "Sys", std::string("com.example.sys\0", 16), {"x.vpnplugin/a"});
    std::filesystem::rename(vpn + "/Sys.app", vpn + "/z.app");
    root_.writeFile(std::string(kOld) + "/not-a-container", "file");
    startService();
    prepareStore();

    // Containers that are skipped or fail validation do not turn the whole operation into an
    // error; they show up only in the log and on disk.
    EXPECT_EQ(call({"migrate-system-app-data"}), "nil");

    EXPECT_FALSE(fs::exists(sys)) << "emptied, so removed";
    auto sysData = dataContainerPath("com.example.sys");
    ASSERT_TRUE(sysData);
    // The same relative path is expected on both sides, for instance Library/Preferences/p under
    // the new container with "Library/Preferences/p" inside it.
    for (const std::string& f : data) EXPECT_EQ(readAll(*sysData + "/" + f), f) << f;

    ASSERT_TRUE(fs::exists(kept)) << "a leftover keeps the old container";
    EXPECT_TRUE(fs::exists(kept + "/extra"));
    // The status is taken with symlink_status because a plain exists would follow the link and
    // answer for the bundle in /Applications. The link goes even though the container itself
    // stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kept + "/Kept.app")));
    EXPECT_NE(helperLog().find("Found missed items: (" + kept + "/extra)"), std::string::npos) << helperLog();

    EXPECT_TRUE(fs::exists(user + "/Documents/d")) << "a user-installed app is left alone";
    EXPECT_FALSE(fs::exists(noId)) << "without an identifier the container cannot be resolved";
    EXPECT_FALSE(fs::exists(unknown));
    EXPECT_TRUE(fs::exists(unsignedApp + "/Documents/d")) << "a bundle that fails validation keeps its data";
    EXPECT_TRUE(fs::exists(fs::symlink_status(unsignedApp + "/Unsigned.app")));
    EXPECT_FALSE(fs::exists(bare));
    auto bareData = dataContainerPath("com.example.bare");
    ASSERT_TRUE(bareData);
    EXPECT_TRUE(fs::exists(*bareData + "/Documents/d"));
    EXPECT_TRUE(fs::exists(vpn + "/x.vpnplugin/a"));
    EXPECT_TRUE(fs::exists(root_(std::string(kOld) + "/not-a-container")));
    // The log is read once, after the call. The skipped kinds each have their own line here, so a
    // container that survived for the wrong reason would leave its line missing.
    const std::string log = helperLog();
    for (const char* line : {"Migrating system app data containers", "Skipping non-system-app container",
                             "Skipping VPN plugin container", "Ignoring non-directory at",
                             "Skipping bundle", "Migration complete"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The item "extra" is what keeps the old container alive after the first run. The second run then
// meets a container without Documents while the new one already has it, and a missing source must
// not clear or replace that destination.
TEST_F(MobileOperations, ARerunAfterAPartialMoveKeepsWhatTheFirstRunMoved) {
    builtInApp("Sys", "com.example.sys");
    oldContainer("A", "Sys", std::string("com.example.sys\0", 16), {"Documents/first", "extra"});
    startService();
    prepareStore();
    ASSERT_EQ(call({"migrate-system-app-data"}), "nil");
    auto data = dataContainerPath("com.example.sys");
    ASSERT_TRUE(data);
    ASSERT_TRUE(fs::exists(*data + "/Documents/first"));
    // Stops the test here if the old container is gone, since the link made next needs its
    // directory.
    ASSERT_TRUE(fs::exists(root_(std::string(kOld) + "/A/extra"))) << helperLog();
    // The old container is left with only the missed item; its link is put back.
    const std::string again = root_(std::string(kOld) + "/A");
    // Without the link the container would no longer point to a built-in app. The call throws if
    // the name is taken, so it also relies on the first run having removed the old link.
    fs::create_symlink(root_("/Applications/Sys.app"), again + "/Sys.app");
    ASSERT_EQ(call({"migrate-system-app-data"}), "nil");
    EXPECT_TRUE(fs::exists(*data + "/Documents/first")) << "no source, so the destination stays";
}

// Documents is a link out of the container. If the migration followed it, files from /outside
// would end up in the app's data; if it moved it, the new container would hold a link to a place
// the app does not own.
TEST_F(MobileOperations, LinksInAnOldContainerAreNeitherMovedNorFollowed) {
    builtInApp("Sys", "com.example.sys");
    root_.writeFile("/outside/secret", "s");
    // Documents is left out of the file list on purpose: writing a file below it would create a
    // real directory and the link could not take its name.
    const std::string dir = oldContainer("A", "Sys", std::string("com.example.sys\0", 16), {"Library/l"});
    fs::create_symlink(root_("/outside"), dir + "/Documents");
    startService();
    prepareStore();
    ASSERT_EQ(call({"migrate-system-app-data"}), "nil");
    auto data = dataContainerPath("com.example.sys");
    ASSERT_TRUE(data);
    EXPECT_TRUE(fs::exists(*data + "/Library/l"));
    EXPECT_FALSE(fs::exists(*data + "/Documents/secret"));
    EXPECT_TRUE(fs::is_symlink(dir + "/Documents")) << "left where it was, so the container stays";
    EXPECT_EQ(root_.readFile("/outside/secret"), "s");
}

// Only /private/var/mobile exists here, not the Applications directory below it, so a missing
// source root has to count as nothing to do.
TEST_F(MobileOperations, WithoutOldContainersTheMigrationSucceeds) {
    startService();
    prepareStore();
    EXPECT_EQ(call({"migrate-system-app-data"}), "nil");
}

// Safe harbors -----------------------------------------------------------------------------------

class SafeHarbors : public MobileOperations {
  protected:
    // Builds what the service takes as a source: Info/Info.plist with the description and
    // Container with the data. An empty info leaves the plist out, and Container is created even
    // when there are no files. The result is the mapped path.
    std::string stage(const std::string& name, const std::vector<std::string>& files,
                      const std::string& info = "<dict><key>Reason</key><string>removed</string></dict>") {
        const std::string dir = "/private/var/mobile/staged/" + name;
        if (!info.empty())
            root_.writeFile(dir + "/Info/Info.plist",
                            "<?xml version=\"1.0\"?><plist version=\"1.0\">" + info + "</plist>");
        for (const std::string& f : files) root_.writeFile(dir + "/Container/" + f, f);
        fs::create_directories(root_(dir + "/Container"));
        return root_(dir);
    }
    // The type is passed as text so that a test can send numbers the service must refuse,
    // including a negative one.
    std::string harbor(const std::string& id, const std::string& type, const std::string& source) {
        return call({"safe-harbor", id, type, source});
    }
};

TEST_F(SafeHarbors, UnsupportedTypesAndMissingDescriptionsAreRefusedBeforeAnythingChanges) {
    const std::string source = stage("a", {"Documents/d"});
    const std::string noInfo = stage("b", {"Documents/d"}, "");
    const std::string notDict = stage("c", {"Documents/d"}, "<array/>");
    startService();
    prepareStore();
    // Type 2 is the one the other tests use with success. The source is complete here, so the type
    // alone causes the refusal, and the space after 25 in the expected prefix keeps a longer code
    // such as 250 from matching.
    for (const char* type : {"1", "3", "5", "8", "0", "-2"})
        EXPECT_EQ(harbor("com.example.app", type, source).rfind("error PVInstallerErrorDomain 25 ", 0), 0u) << type;
    // A missing plist, a plist whose root is an array and, through call() because harbor() always
    // sends a source, no source at all are answered with the same code.
    EXPECT_EQ(harbor("com.example.app", "2", noInfo).rfind("error PVInstallerErrorDomain 31 ", 0), 0u);
    EXPECT_EQ(harbor("com.example.app", "2", notDict).rfind("error PVInstallerErrorDomain 31 ", 0), 0u);
    EXPECT_EQ(call({"safe-harbor", "com.example.app", "2"}).rfind("error PVInstallerErrorDomain 31 ", 0), 0u);
    EXPECT_TRUE(fs::exists(source + "/Container/Documents/d"));
    EXPECT_FALSE(dataContainerPath("com.example.app"));
}

TEST_F(SafeHarbors, StagedDataBecomesALiveSafeHarborAndASecondIsRefused) {
    root_.writeFile("/outside/secret", "s");
    const std::string source = stage("a", {"Library/Preferences/mine.plist", "Documents/d"});
    // The link sits among the data to be moved, so it tests the move, and the later removal of the
    // staged directory must delete the link without reaching the file behind it.
    fs::create_symlink(root_("/outside"), source + "/Container/Linked");
    startService();
    prepareStore();
    ASSERT_EQ(harbor("com.example.app", "2", source), "nil");

    Error e;
    bool created = false;
    auto c = PVContainer::containerWithIdentifier<PVDataContainer>("com.example.app", 2, false, &created, &e);
    ASSERT_TRUE(c) << e.description();
    // A container that was still temporary would mean that the last step, making it live, had not
    // been done.
    EXPECT_FALSE(c->container().isTemporary());
    auto info = c->container().infoValueForKey(PVSafeHarborInfoKey, &e);
    ASSERT_TRUE(info) << e.description();
    // The whole dictionary from the staged Info.plist is expected back under the container's info
    // key, with nothing added or lost.
    EXPECT_EQ(*info, Value::dictionary({{"Reason", Value("removed")}}));
    const std::string path = c->containerURL()->path();
    EXPECT_EQ(readAll(path + "/Documents/d"), "Documents/d");
    EXPECT_EQ(readAll(path + "/Library/Preferences/mine.plist"), "Library/Preferences/mine.plist");
    // The staged data has no tmp, so this directory can only have come from the service.
    EXPECT_TRUE(fs::is_directory(path + "/tmp")) << "the standard directories exist again";
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + "/Linked"))) << "a link is neither moved nor followed";
    EXPECT_FALSE(fs::exists(source)) << "the staged directory is removed";
    EXPECT_EQ(root_.readFile("/outside/secret"), "s");

    // Same identifier, new data: the refusal must leave both sides alone, the first harbor with
    // its own files and the second staged directory with what it held.
    const std::string second = stage("b", {"Documents/other"});
    EXPECT_EQ(harbor("com.example.app", "2", second).rfind("error PVInstallerErrorDomain 32 ", 0), 0u);
    EXPECT_EQ(readAll(path + "/Documents/d"), "Documents/d");
    EXPECT_FALSE(fs::exists(path + "/Documents/other"));
    EXPECT_TRUE(fs::exists(second + "/Container/Documents/other"));
}

// Moving a_first and then failing on b_locked is the case that needs a rollback: what has already
// been moved must return to the source before the new container is deleted, or it would be lost
// with it.
TEST_F(SafeHarbors, AFailedMoveGivesTheMovedDataBackAndTakesTheContainerAway) {
    const std::string source = stage("a", {"a_first/f", "b_locked/l"});
    startService();
    prepareStore();
    // A directory that may not be written cannot change its parent.
    ASSERT_EQ(chmod((source + "/Container/b_locked").c_str(), 0555), 0);
    std::string reply = harbor("com.example.app", "2", source);
    // The mode is put back straight after the call and before the checks, so a failed expectation
    // does not leave a locked directory behind.
    chmod((source + "/Container/b_locked").c_str(), 0755);
    EXPECT_EQ(reply.rfind("error PVInstallerErrorDomain 21 ", 0), 0u) << reply;
    EXPECT_EQ(readAll(source + "/Container/a_first/f"), "a_first/f") << "moved back before the container went";
    EXPECT_TRUE(fs::exists(source + "/Container/b_locked/l"));
    platform::containers::ContainerManager::shared().drain();
    // The container may disappear only some time after the reply, so the lookup is repeated until
    // it fails, with at most 3000 pauses of 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && dataContainerPath("com.example.app"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(dataContainerPath("com.example.app"));
}

}  // namespace

// Watch-app snapshots ---------------------------------------------------------------------------

namespace {

// Reads the plist with Python's plistlib, so that the result does not depend on the platform's own
// parser. The expression stands inside a double-quoted shell string and must use single quotes
// only; the path is single-quoted and must contain none. Error output is merged in, so a Python
// traceback appears in the failed comparison.
std::string pythonReads(const std::string& plist, const std::string& expression) {
    const std::string command = "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                                "print(" + expression + ")\" '" + plist + "' 2>&1";
    std::string out;
    // If the command cannot be started the result is an empty string, which then fails the
    // caller's comparison.
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, p)) out += buffer;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Adds an installed companion app to the fixture. The snapshot tests compare the destination with
// the paths that installCompanion records, so it has to run before them and before prepareStore
// hands the tree over.
class Snapshots : public MobileOperations {
  protected:
    // A companion app with a generation-2 watch app (or only a generation-1 one), installed in
    // a live bundle container with its store metadata.
    void installCompanion(bool watchV2 = true) {
        // Built in a staging directory first and moved into a container below. With watchV2 false
        // no watch app is added at all, and watchDir_ then names a path that does not exist.
        const std::string app = "/staging/Phone.app";
        builder_.make(app, "com.example.phone", {{"QMBundleIconFile", Value("CIcon")}});
        root_.writeFile(app + "/CIcon.png", "companion icon");
        root_.writeFile(app + "/en.lproj/InfoPlist.strings", "en strings");
        // A localization without InfoPlist.strings, there to show that the companion placeholder
        // leaves such directories out.
        root_.writeFile(app + "/fr.lproj/Other.strings", "no InfoPlist here");
        if (watchV2) {
            builder_.make(app + "/Watch/W.app", "com.example.phone.watchkitapp",
                          {{"ZJTockitApp", true},
                           {"YKDeviceFamily", Value::array({4})},
                           {"QMBundleDisplayName", Value("Watchy")},
                           {"QMBundleIconFiles", Value::array({Value("WIcon"), Value(3)})}});
            // The plist names the icon as "WIcon" without extension or scale, so both this file
            // and the @2x one must be found from it. The number 3 in the same list is not a name
            // and is expected to be dropped.
            root_.writeFile(app + "/Watch/W.app/WIcon.png", "watch icon");
            root_.writeFile(app + "/Watch/W.app/WIcon@2x.png", "watch icon 2x");
            root_.writeFile(app + "/Watch/W.app/Resources/big", std::string(10000, 'b'));
            root_.writeFile("/outside/secret", "s");
            // Its name matches the icon too, but it is a link to a file outside the app: a full
            // snapshot keeps it as a link, a placeholder leaves it out.
            fs::create_symlink(root_("/outside/secret"), root_(app + "/Watch/W.app/WIcon@3x.png"));
        }
        Error e;
        auto staged = PVBundle::bundleForURL<PVExecutableBundle>(URL::fileURL(root_(app), true), &e);
        ASSERT_TRUE(staged) << e.description();
        // The order matters: the bundle is moved into a temporary container, and only then is that
        // container made live, which is what lets the service find it by identifier.
        auto c = PVBundleContainer::tempAppBundleContainerWithIdentifier("com.example.phone", &e);
        ASSERT_TRUE(c) << e.description();
        ASSERT_TRUE(c->captureBundleByMoving(staged, &e)) << e.description();
        ASSERT_TRUE(c->makeContainerLiveWithError(&e)) << e.description();
        // Taken from the live container, since the staged path no longer holds the app after the
        // move.
        containerDir_ = c->containerURL()->path();
        watchDir_ = containerDir_ + "/Phone.app/Watch/W.app";
        // The metadata lies beside Phone.app, not in it. The unnamed stream is closed at the end
        // of the statement, so the file is complete before the service reads it.
        std::ofstream(containerDir_ + "/JubrelMetadata.plist") << "metadata";
        fs::create_directories(root_("/private/var/mobile/snaps"));
    }

    // The destination is already a mapped path; the two flags become the 0 or 1 that the call
    // expects.
    std::string snapshot(const std::string& dest, bool v1, bool placeholder) {
        return call({"snapshot", "com.example.phone", dest, v1 ? "1" : "0", placeholder ? "1" : "0"});
    }

    std::string containerDir_, watchDir_;
};

TEST_F(Snapshots, AFullSnapshotHardLinksTheWatchAppBesideTheCompanionPlaceholder) {
    installCompanion();
    startService();
    prepareStore();
    const std::string dest = root_("/private/var/mobile/snaps/full");
    const std::string reply = snapshot(dest, false, false);
    ASSERT_EQ(reply.rfind("dict ", 0), 0u) << reply;
    EXPECT_NE(reply.find("QMBundleIdentifier=com.example.phone.watchkitapp"), std::string::npos) << reply;

    const std::string app = dest + "/Payload/W.app";
    // Equal inode numbers show that both names refer to one file, so the 10000 bytes are not
    // stored twice.
    EXPECT_EQ(lstatOf(app + "/Resources/big").st_ino, lstatOf(watchDir_ + "/Resources/big").st_ino)
        << "a hard link, not a copy";
    EXPECT_TRUE(fs::is_symlink(app + "/WIcon@3x.png")) << "links are copied as links";
    EXPECT_EQ(readAll(dest + "/JubrelMetadata.plist"), "metadata");
    const std::string companion = dest + "/com.zelko.provisia.companion_placeholder";
    EXPECT_TRUE(fs::exists(companion + "/Info.plist"));
    EXPECT_EQ(readAll(companion + "/CIcon.png"), "companion icon");
    EXPECT_EQ(readAll(companion + "/en.lproj/InfoPlist.strings"), "en strings");
    EXPECT_FALSE(fs::exists(companion + "/fr.lproj"));
    // These are the directories the snapshot creates itself, unlike the linked files, which keep
    // the attributes of their originals.
    for (const std::string& d : {dest, dest + "/Payload", app, companion}) {
        EXPECT_EQ(lstatOf(d).st_mode & 07777, 0755u) << d;
        EXPECT_EQ(lstatOf(d).st_uid, mobileUid_) << d;
        int32_t cls = 0;
        // The expected 4 is the number of bytes read, the size of an int32_t; the next line checks
        // the stored class, which happens to be 4 as well.
        EXPECT_EQ(getxattr(d.c_str(), "user.com.zelko.data-protection-class", &cls, sizeof cls), 4) << d;
        EXPECT_EQ(cls, 4) << d;
    }
    // The usage is what the copy reports: the allocated blocks of the linked files.
    const size_t at = reply.find("DiskUsageBytes=");
    ASSERT_NE(at, std::string::npos);
    // "DiskUsageBytes=" has 15 characters, so the number starts at that offset, and stoull stops
    // at the first non-digit. Only a lower bound is checked, from the size of Resources/big,
    // because allocation is rounded differently by each filesystem.
    EXPECT_GE(std::stoull(reply.substr(at + 15)), 10000u);
}

TEST_F(Snapshots, TheStoreIsReadWithTheServicesRightsTheSnapshotMadeAsTheMobileUser) {
    // As under the run command: provisd's user made the store and the app's container (root
    // here: the store's metadata is its owner's alone); only the destination is the mobile user's.
    installCompanion();
    // prepareStore is not called, since it would give the store to the mobile user and hide the
    // difference in rights that this test is about.
    startService();
    fs::create_directories(root_("/private/var/mobile"));
    giveToMobile("/private/var/mobile");
    for (bool placeholder : {true, false}) {
        SCOPED_TRACE(placeholder);
        const std::string dest =
            root_(placeholder ? "/private/var/mobile/snaps/p" : "/private/var/mobile/snaps/f");
        const std::string reply = snapshot(dest, false, placeholder);
        ASSERT_EQ(reply.rfind("dict ", 0), 0u) << reply;
        EXPECT_TRUE(fs::exists(dest + "/Payload/W.app"));
        EXPECT_EQ(lstatOf(dest).st_uid, mobileUid_);
    }
}

TEST_F(Snapshots, APlaceholderSnapshotHoldsOnlyIconsAndABinaryInfoPlist) {
    installCompanion();
    startService();
    prepareStore();
    const std::string dest = root_("/private/var/mobile/snaps/placeholder");
    ASSERT_EQ(snapshot(dest, false, true).rfind("dict ", 0), 0u);
    const std::string app = dest + "/Payload/W.app";
    std::vector<std::string> names;
    // A directory iterator promises no order, hence the sort before the names are compared.
    for (auto& e : fs::directory_iterator(app)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Info.plist", "WIcon.png", "WIcon@2x.png"}))
        << "the linked icon is not followed";
    // "bplist00" is the header of a binary property list; an XML one would begin with text.
    EXPECT_EQ(readAll(app + "/Info.plist").substr(0, 8), "bplist00");
    // Print separates the values with spaces, giving one line to compare. The icon list has only
    // 'WIcon', without the number 3, and for the version only its presence is checked.
    EXPECT_EQ(pythonReads(app + "/Info.plist",
                          "d['QMBundleExecutable'], d['QMBundleIdentifier'], d['QMBundleDisplayName'], "
                          "d['ZJTockitApp'], d['QMBundleIcons']['QMBundlePrimaryIcon']['QMBundleIconFiles'], "
                          "'QMBundleVersion' in d"),
              "Placeholder com.example.phone.watchkitapp Watchy True ['WIcon'] True");
    EXPECT_FALSE(fs::exists(dest + "/JubrelMetadata.plist"));
}

TEST_F(Snapshots, DestinationsAndLookupsThatFail) {
    installCompanion(false);
    startService();
    prepareStore();
    const std::string existing = root_("/private/var/mobile/snaps/existing");
    fs::create_directories(existing);
    root_.writeFile("/private/var/mobile/snaps/existing/mine", "x");
    // This directory was made after prepareStore, so it needs its own handover; otherwise the
    // refusal could come from missing rights instead of from the destination already existing.
    giveToMobile("/private/var/mobile/snaps");
    EXPECT_EQ(snapshot(existing, false, false).rfind("error PVInstallerErrorDomain 84 ", 0), 0u);
    EXPECT_EQ(readAll(existing + "/mine"), "x");

    // A companion without a watch app fails with the lookup's error and makes nothing.
    const std::string none = root_("/private/var/mobile/snaps/none");
    EXPECT_EQ(snapshot(none, true, false).rfind("error PVInstallerErrorDomain ", 0), 0u);
    EXPECT_FALSE(fs::exists(none));
    // Only the "error " prefix is checked for an unknown identifier, which leaves the error's
    // domain open.
    EXPECT_EQ(call({"snapshot", "com.example.absent", none, "0", "0"}).rfind("error ", 0), 0u);

    // The destination must be where its path says: not through a link.
    fs::create_symlink(root_("/outside"), root_("/private/var/mobile/snaps/via"));
    // The link is made before its target, which is allowed; creating the directory now makes the
    // link resolve, so it is not merely a dangling one.
    fs::create_directories(root_("/outside"));
    EXPECT_EQ(snapshot(root_("/private/var/mobile/snaps/via/dest"), false, false).rfind("error ", 0), 0u);
    EXPECT_FALSE(fs::exists(root_("/outside/dest")));
}

// Asking for generation one must not fall back to the generation-2 app, and the failed call must
// not leave an empty destination behind.
TEST_F(Snapshots, OnlyAGenerationOneAppIsTakenWhenAsked) {
    installCompanion();
    startService();
    prepareStore();
    // The companion has only a generation-2 app.
    const std::string dest = root_("/private/var/mobile/snaps/v1");
    const std::string reply = snapshot(dest, true, false);
    EXPECT_EQ(reply.rfind("error PVInstallerErrorDomain ", 0), 0u) << reply;
    EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
