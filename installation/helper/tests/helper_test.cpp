// ProvisiaHelperService as a real process below a scratch root, called by real client
// processes over its socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include "installation/helper/tests/HelperServiceFixture.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "platform/prefs/Preferences.h"

namespace {

using namespace helper_testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Only a boolean true under the exact key admits the client: false, the string "true", another key
// and a missing registry entry are each refused at the connection, before any reply from the
// operation.
TEST_F(HelperService, AdmitsOnlyAPeerGrantedTheEntitlementAsTrue) {
    struct Case {
        const char* name;
        std::optional<std::string> entitlements;  // none: no registry entry at all
        bool admitted;
    } cases[] = {
        {"entitled", "<key>" + std::string(kEntitlement) + "</key><true/>", true},
        {"false", "<key>" + std::string(kEntitlement) + "</key><false/>", false},
        {"a string", "<key>" + std::string(kEntitlement) + "</key><string>true</string>", false},
        {"without the key", "<key>com.zelko.other</key><true/>", false},
        {"unregistered", std::nullopt, false},
    };
    // One service handles all the cases while the registry file changes under it, so the refusals
    // after the admitted first case also show that an earlier grant is not remembered.
    startService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional removes the file that SetUp wrote. Without the removal, the case would
        // run with the entry of the case before it.
        if (c.entitlements)
            entitle(*c.entitlements);
        else
            fs::remove(root_("/etc/tavel/entitlements.d/pvh_test_client.plist"));
        std::string reply = call({"wipe-staging-root"});
        if (c.admitted) {
            EXPECT_EQ(reply, "nil");
        } else {
            // rfind with position 0 can match only at the start, which makes this a prefix test;
            // the rest of the reply is free to vary. The same idiom is used for the "url " and
            // "error " replies below.
            EXPECT_EQ(reply.rfind("connection-error", 0), 0u) << reply;
        }
    }
    std::string log = helperLog();
    size_t lines = 0;
    // Stepping `at` by one moves past the match just found; otherwise find would return the same
    // place forever. The entitlement's name is part of the search text, so refusals that name some
    // other entitlement would not count.
    for (size_t at = 0;
         (at = log.find("missing entitlement: " + std::string(kEntitlement), at)) != std::string::npos; ++at)
        ++lines;
    // One line for each of the four refused cases; the admitted one must add none.
    EXPECT_EQ(lines, 4u) << log;
    EXPECT_NE(log.find("connection attempt from pid "), std::string::npos);
    EXPECT_TRUE(service_->running());
}

// A handled SIGTERM ends in a normal exit with status 0. Had the signal itself killed the service,
// Process::wait would return 128 + 15 = 143, so the check tells the two apart.
TEST_F(HelperService, StopsOnSigtermLoggingItAndRemovesItsSocket) {
    startService();
    EXPECT_EQ(call({"wipe-staging-root"}), "nil");
    service_->kill(SIGTERM);
    EXPECT_EQ(service_->wait(), 0);
    EXPECT_FALSE(fs::exists(root_("/var/run/tavel/com.zelko.ProvisiaHelperService")));
    EXPECT_NE(helperLog().find("stopping on SIGTERM"), std::string::npos) << helperLog();
}

TEST_F(HelperService, StartUpTakesItsOldLogGenerationsFromTheDaemonsLogDirectory) {
    // A customer image keeps one file: generations 0 and 1 are looked for, no more.
    const std::string daemonLogs = "/private/var/provisd/Library/Logs/Provisia/";
    // Both files must exist before the service starts, since the move is part of its start-up.
    // Generation 1 is expected in the log container afterwards, while generation 2 has to stay in
    // the daemon's directory with its contents.
    root_.writeFile(daemonLogs + "ProvisiaHelperService.log.1", "old one\n");
    root_.writeFile(daemonLogs + "ProvisiaHelperService.log.2", "old two\n");
    startService();
    EXPECT_EQ(call({"wipe-staging-root"}), "nil");
    // Stays empty if no such file turns up in the container, so the comparison below fails for a
    // missing file as well as for wrong contents.
    std::string moved;
    for (auto& e : fs::recursive_directory_iterator(root_("/private/var/containers")))
        if (e.path().filename() == "ProvisiaHelperService.log.1") moved = readAll(e.path());
    EXPECT_EQ(moved, "old one\n");
    EXPECT_FALSE(fs::exists(root_(daemonLogs + "ProvisiaHelperService.log.1")));
    EXPECT_EQ(readAll(root_(daemonLogs + "ProvisiaHelperService.log.2")), "old two\n");
    EXPECT_EQ(helperLog().find("Failed to move helper log"), std::string::npos)
        << "missing ones are no failure";
}

TEST_F(HelperService, WithoutItsLogContainerItStillServes) {
    // A regular file where the containers' parent directory should be makes it impossible to
    // create anything below it, even for root.
    root_.writeFile("/private/var/containers", "not a directory");
    startService();
    EXPECT_EQ(call({"wipe-staging-root"}), "nil");
    // The message is looked for in the service's captured output, because helperLog returns an
    // empty string when there is no container directory. The same message is what lets
    // startService finish waiting here.
    EXPECT_NE(readAll(root_("/service.out")).find("Failed to retrieve system group container"),
              std::string::npos)
        << readAll(root_("/service.out"));
}

TEST_F(HelperService, WipesTheStagingRootAndStagingMakesItAgainAsTheDaemon) {
    // The nested old entry makes the wipe remove a filled tree, not just an empty directory.
    root_.writeFile(std::string(kStaging) + "/temp.old/pkg/file", "x");
    startService();
    EXPECT_EQ(call({"wipe-staging-root"}), "nil");
    EXPECT_FALSE(fs::exists(root_(kStaging)));
    EXPECT_EQ(call({"wipe-staging-root"}), "nil") << "a missing root is already wiped";

    root_.writeFile("/private/var/mobile/pkg.ipa", "zip");
    std::string reply = call({"stage", root_("/private/var/mobile/pkg.ipa")});
    // The reply names the staged item as a full path inside a fresh "temp." directory below the
    // staging root, which the wipe had removed. A failed prefix check stops the test, as the path
    // is cut from this reply further down.
    ASSERT_EQ(reply.rfind("url " + root_(kStaging) + "/temp.", 0), 0u) << reply;
    struct stat st = lstatOf(root_(kStaging));
    EXPECT_EQ(st.st_uid, installUid_);
    EXPECT_EQ(st.st_gid, installGid_);
    // Dropping the four characters of "url " leaves the item's path. Its parent is the temporary
    // directory: for ".../temp.abc/pkg.ipa" that is ".../temp.abc".
    st = lstatOf(fs::path(reply.substr(4)).parent_path());
    EXPECT_EQ(st.st_uid, installUid_) << "the temporary directory is the daemon's";
}

// Runs the whole migration on a filled old layout: data and logs arrive in the daemon's home under
// its ownership, the old places disappear, and a marker file records the run.
TEST_F(HelperService, MovesTheOldLayoutIntoTheDaemonsHomeAndWritesTheMarker) {
    if (!privileged_) GTEST_SKIP() << "needs root to give the old data to the daemon's user";
    // The build version given here has to come back in the marker, where the script's output is
    // compared with "21Z42".
    root_.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>ProductBuildVersion</key><string>21Z42</string></dict></plist>\n");
    root_.writeFile("/private/var/mobile/Library/Provisia/state.plist", "state", 0600);
    root_.writeFile("/private/var/mobile/Library/Provisia/sub/more", "more");
    root_.writeFile("/private/var/mobile/Library/Logs/Provisia/provisd.log.0", "log0");
    root_.writeFile("/private/var/mobile/Library/Logs/Provisia/provisd.log.1", "log1");
    // A link among the logs, as opposed to one among the data: it must not appear in the new log
    // directory, yet it must not keep the old directory from being removed either.
    symlink("provisd.log.0", root_("/private/var/mobile/Library/Logs/Provisia/current").c_str());
    root_.writeFile("/private/var/mobile/Media/ApplicationArchives/a.zip", "a");
    // Only some of the items go to the mobile user. The others, such as sub/more, keep root as
    // owner, so the ownership checks below cover items that started under either user.
    for (const char* p :
         {"/private/var/mobile/Library/Provisia", "/private/var/mobile/Library/Provisia/state.plist",
          "/private/var/mobile/Library/Provisia/sub",
          "/private/var/mobile/Library/Logs/Provisia/provisd.log.0"})
        ASSERT_EQ(chown(root_(p).c_str(), mobileUid_, mobileUid_), 0);
    startService();
    EXPECT_EQ(call({"migrate-mobile-content"}), "nil");

    const std::string data = root_("/private/var/provisd/Library/Provisia");
    EXPECT_EQ(readAll(data + "/state.plist"), "state");
    for (const std::string& p : {data, data + "/state.plist", data + "/sub", data + "/sub/more",
                                 root_("/private/var/provisd/Library/Logs/Provisia/provisd.log.0")}) {
        // lstatOf looks at the item itself, so a link in its place could not pass with the
        // ownership of its target.
        struct stat st = lstatOf(p);
        EXPECT_EQ(st.st_uid, installUid_) << p;
        // The user id can serve as the group here because this test runs only as root, where both
        // install ids are 33.
        EXPECT_EQ(st.st_gid, gid_t(installUid_)) << p;
    }
    EXPECT_EQ(readAll(root_("/private/var/provisd/Library/Logs/Provisia/provisd.log.1")), "log1");
    EXPECT_FALSE(fs::exists(root_("/private/var/provisd/Library/Logs/Provisia/current")))
        << "links are not carried over";
    EXPECT_FALSE(fs::exists(root_("/private/var/mobile/Library/Provisia")));
    EXPECT_FALSE(fs::exists(root_("/private/var/mobile/Library/Logs/Provisia")));
    // Only the absence from the old place is checked for the archives; nothing here says they
    // arrive in the daemon's home.
    EXPECT_FALSE(fs::exists(root_("/private/var/mobile/Media/ApplicationArchives")));

    const std::string marker = data + "/RoleUserMigration.plist";
    // Prints the recorded version, whether the time is non-empty, and the number of keys. The time
    // differs between runs, so it is reduced to True; the count of 2 shows that the marker holds
    // no further keys.
    std::string script =
        "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
        "print(d['PVHMigrationVersionNumber'], len(d['PVHMigrationTime']) > 0, len(d))";
    std::string out = root_("/python.out");
    // Process uses execv, which does not search PATH, so env is started by its full path and finds
    // python3.
    Process python({"/usr/bin/env", "python3", "-c", script, marker}, out);
    python.wait();
    EXPECT_EQ(readAll(out), "21Z42 True 2\n");

    // The daemon asks only while the marker is missing; a second run finds everything in place.
    EXPECT_EQ(call({"migrate-mobile-content"}), "nil");
    EXPECT_EQ(readAll(data + "/state.plist"), "state");
}

// Covers two states in which there is nothing to move: new data already in place, and no old data
// at all. Both must succeed and leave a marker.
TEST_F(HelperService, OldDataThatIsAlreadyMovedOrMissing) {
    if (!privileged_) GTEST_SKIP() << "needs root to give the old data to the daemon's user";
    // An existing data directory at the new place counts as a finished move. The old tree is then
    // neither merged into it nor deleted, which is why "stale" must survive.
    root_.writeFile("/private/var/provisd/Library/Provisia/current", "new");
    root_.writeFile("/private/var/mobile/Library/Provisia/stale", "old");
    startService();
    EXPECT_EQ(call({"migrate-mobile-content"}), "nil");
    EXPECT_EQ(readAll(root_("/private/var/mobile/Library/Provisia/stale")), "old")
        << "an earlier run has done the move";
    EXPECT_TRUE(fs::exists(root_("/private/var/provisd/Library/Provisia/RoleUserMigration.plist")));

    // Removing the new directory takes the first run's marker with it, so the marker found
    // afterwards must come from the second call. With the mobile home gone too, the old data has
    // no source left.
    fs::remove_all(root_("/private/var/provisd/Library/Provisia"));
    fs::remove_all(root_("/private/var/mobile"));
    EXPECT_EQ(call({"migrate-mobile-content"}), "nil");
    EXPECT_TRUE(fs::exists(root_("/private/var/provisd/Library/Provisia/RoleUserMigration.plist")))
        << "nothing to move is a finished migration";
    EXPECT_EQ(lstatOf(root_("/private/var/provisd/Library/Provisia")).st_uid, installUid_)
        << "the data directory made for the marker is the daemon's";
}

// Plants two ways for a recursive change of owner to reach files outside the old data: a second
// name for a root file, and a link to a directory.
TEST_F(HelperService, OldDataReownsNothingOutsideTheMovedTree) {
    if (!privileged_) GTEST_SKIP() << "needs root to give files to other users";
    const std::string secret = root_.writeFile("/etc/secret", "root only", 0600);
    root_.writeFile("/private/var/mobile/Library/Provisia/plain", "p");
    // A hard link shares its inode with /etc/secret, so changing the owner through this name would
    // change the secret itself. That is what the owner and mode checks on the secret would reveal.
    ASSERT_EQ(link(secret.c_str(), root_("/private/var/mobile/Library/Provisia/hardlink").c_str()), 0);
    ASSERT_EQ(symlink(root_("/etc").c_str(), root_("/private/var/mobile/Library/Provisia/etc").c_str()), 0);
    startService();
    EXPECT_EQ(call({"migrate-mobile-content"}), "nil");
    struct stat st = lstatOf(secret);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    st = lstatOf(root_("/etc"));
    EXPECT_EQ(st.st_uid, 0u) << "a link is re-owned itself, never its target";
    // Inside the data tree a link does come along and gets the daemon's user itself, while its
    // target /etc keeps root.
    EXPECT_EQ(lstatOf(root_("/private/var/provisd/Library/Provisia/etc")).st_uid, installUid_);
    EXPECT_EQ(lstatOf(root_("/private/var/provisd/Library/Provisia/plain")).st_uid, installUid_);
    EXPECT_NE(helperLog().find("hard links"), std::string::npos);
}

// Stages a package twice, without and with the clone option, and expects the same result: a copy
// with normalised owner, modes and ACL, and an original whose mode, inode, contents and ACL are
// unchanged.
TEST_F(HelperService, StagesACopyForTheDaemonAndLeavesTheOriginalAsItWas) {
    for (bool clone : {false, true}) {
        SCOPED_TRACE(clone ? "clone" : "no clone option");
        // Each pass has its own package, so the second cannot profit from or be disturbed by what
        // the first did to its source.
        const std::string pkg = clone ? "/private/var/mobile/Clone.app" : "/private/var/mobile/Plain.app";
        root_.writeFile(pkg + "/bin", "#!", 0700);
        root_.writeFile(pkg + "/res/r.txt", "r", 0666);
        // A relative link that stays inside the package; it must still resolve within the staged
        // copy.
        ASSERT_EQ(symlink("res/r.txt", root_(pkg + "/alias").c_str()), 0);
        // An explicit chmod is not subject to the umask, so the directory is world-writable for
        // certain and the staged 0755 shows a real change.
        ASSERT_EQ(chmod(root_(pkg + "/res").c_str(), 0777), 0);
        // The named-user entry must be missing from the staged file and still present on the
        // original. Setting it also changes the mode stat reports: the group bits show the ACL
        // mask, so 0700 becomes 0770.
        Process acl({"/usr/bin/setfacl", "-m", "u:4321:rwx", root_(pkg + "/bin")}, root_("/acl.out"));
        ASSERT_EQ(acl.wait(), 0) << readAll(root_("/acl.out"));
        // A package the daemon unpacked is the daemon's.
        for (auto& e : fs::recursive_directory_iterator(root_(pkg)))
            ASSERT_EQ(lchown(e.path().c_str(), installUid_, installGid_), 0);
        // Taken after the ACL and the owner are set, since both alter what is recorded here; taken
        // earlier, the comparison at the end would fail without the service having done anything.
        const struct stat before = lstatOf(root_(pkg + "/bin"));
        // The service starts in the first pass, once its package is complete, and the second pass
        // goes to the same process.
        if (!service_) startService();

        std::string reply = call({"stage", root_(pkg), clone ? "clone" : "clone=0"});
        ASSERT_EQ(reply.rfind("url " + root_(kStaging) + "/temp.", 0), 0u) << reply;
        const std::string staged = reply.substr(4);
        EXPECT_EQ(fs::path(staged).filename(), fs::path(pkg).filename());
        for (const std::string& p :
             {staged, staged + "/bin", staged + "/res", staged + "/res/r.txt", staged + "/alias"}) {
            struct stat st = lstatOf(p);
            EXPECT_EQ(st.st_uid, installUid_) << p;
            EXPECT_EQ(st.st_gid, installGid_) << p;
            // Links are left out because their own permission bits carry no meaning on Linux.
            if (!S_ISLNK(st.st_mode)) {
                // The staged modes do not depend on the source: "bin" goes from 0770 to 0644,
                // losing its execute bits, "r.txt" ends at 0644 and "res" goes from 0777 to 0755.
                EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0755u : 0644u) << p;
            }
            if (S_ISREG(st.st_mode)) {
                // Holds for the clone pass too, so a clone must not be made by hard-linking the
                // original: that would give a count of 2, and later changes to one would show in
                // the other.
                EXPECT_EQ(st.st_nlink, 1u) << p << ": a staged file shares its inode with nothing";
                // Starts at 0 so that a missing attribute cannot pass for the expected value. The
                // attribute is read as a raw four-byte integer, and the returned size has to match
                // exactly.
                int32_t cls = 0;
                EXPECT_EQ(getxattr(p.c_str(), "user.com.zelko.data-protection-class", &cls, sizeof cls),
                          ssize_t(sizeof cls));
                EXPECT_EQ(cls, 4);
            }
        }
        Process facl({"/usr/bin/getfacl", "-cp", staged + "/bin"}, root_("/facl.out"));
        ASSERT_EQ(facl.wait(), 0);
        EXPECT_EQ(readAll(root_("/facl.out")).find("user:4321"), std::string::npos)
            << readAll(root_("/facl.out"));
        // Opens the file through the staged link, which shows that "res/r.txt" resolves beside it
        // in the copy.
        EXPECT_EQ(readAll(staged + "/alias"), "r");
        struct stat st = lstatOf(root_(pkg + "/bin"));
        EXPECT_EQ(st.st_mode, before.st_mode) << "the original is left as it was";
        // The same inode number shows that the original was not replaced by a new file of the same
        // name.
        EXPECT_EQ(st.st_ino, before.st_ino);
        EXPECT_EQ(st.st_nlink, 1u) << "and shares its inode with nothing staged";
        EXPECT_EQ(readAll(root_(pkg + "/bin")), "#!");
        // Reuses the output file of the earlier getfacl; Process truncates it on opening, so only
        // the original's ACL is read.
        Process origAcl({"/usr/bin/getfacl", "-cp", root_(pkg + "/bin")}, root_("/facl.out"));
        ASSERT_EQ(origAcl.wait(), 0);
        EXPECT_NE(readAll(root_("/facl.out")).find("user:4321"), std::string::npos);
        EXPECT_EQ(lstatOf(root_(pkg + "/res")).st_mode & 07777, 0777u);
    }
    // A single file is staged as well, and stays where it was.
    root_.writeFile("/private/var/mobile/pkg.ipa", "zip", 0600);
    // This call gives no clone argument at all, unlike the loop, so it also covers the client's
    // default. The file's 0600 becomes 0644 on the copy only.
    std::string reply = call({"stage", root_("/private/var/mobile/pkg.ipa")});
    ASSERT_EQ(reply.rfind("url ", 0), 0u) << reply;
    EXPECT_EQ(lstatOf(reply.substr(4)).st_mode & 07777, 0644u);
    EXPECT_EQ(readAll(root_("/private/var/mobile/pkg.ipa")), "zip");
    EXPECT_EQ(lstatOf(root_("/private/var/mobile/pkg.ipa")).st_mode & 07777, 0600u);
}

// Pins the client's exit codes: 0 for a successful call or the help text, 1 when the service
// answers with an error, and 2 when the command line is rejected.
TEST_F(HelperService, TheTestClientsExitStatusSaysWhetherTheCallSucceeded) {
    startService();
    root_.writeFile("/private/var/mobile/ok.ipa", "zip");
    // `says` may occur anywhere in the output, which holds standard output and standard error
    // together.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"stage", root_("/private/var/mobile/ok.ipa")}, 0, "url "},
        {{"stage", root_("/private/var/mobile/nothing.ipa")}, 1, "error PVInstallerErrorDomain 3 "},
        {{"--help"}, 0, "usage: pvh_test_client"},
        {{"stage", "--frobnicate"}, 2, "unknown option --frobnicate"},
        {{"stage"}, 2, "stage takes 1 to 2 arguments, got 0"},
        {{"stage", root_("/private/var/mobile/ok.ipa"), "fast"}, 2, "not fast"},
        {{"stage", root_("/private/var/mobile/ok.ipa"), "clone=x"}, 2, "not clone=x"},
        {{"safe-harbor", "a", "b", "c"}, 2, "TYPE is a whole number, not \"b\""},
        {{"snapshot", "a", root_("/private/var/mobile/snap"), "yes", "0"}, 2, "are 0 or 1, not \"yes\""},
        {{"frobnicate"}, 2, "unknown operation \"frobnicate\""},
        {{}, 2, "no operation given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "none" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        // The client is started directly rather than through call(), which throws the exit status
        // away and strips the output.
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), buildPath("installation/helper/pvh_test_client"));
        Process client(args, root_("/client.out"));
        // A client that could not be executed would give 127 and one killed by a signal 128 or
        // more, so neither can be mistaken for an expected status.
        EXPECT_EQ(client.wait(), c.status);
        EXPECT_NE(readAll(root_("/client.out")).find(c.says), std::string::npos)
            << readAll(root_("/client.out"));
    }
    // One accepted and two rejected command lines named this file; its contents must be the same
    // after them.
    EXPECT_EQ(readAll(root_("/private/var/mobile/ok.ipa")), "zip");
}

// Sends items that the service must turn down and checks the error code, its text, and that no
// temporary directory remains.
TEST_F(HelperService, RefusedItemsLeaveNoTemporaryDirectory) {
    root_.writeFile("/private/var/mobile/real/pkg/f", "x");
    ASSERT_EQ(symlink("real/pkg", root_("/private/var/mobile/link").c_str()), 0);
    // Links a parent directory instead of the item. The last component of "dirlink/pkg" is a real
    // directory, so checking only the item itself would not notice the link; comparing with the
    // canonical path does.
    ASSERT_EQ(symlink("real", root_("/private/var/mobile/dirlink").c_str()), 0);
    ASSERT_EQ(mkfifo(root_("/private/var/mobile/fifo").c_str(), 0644), 0);
    // Of these, only the missing input gives code 104; the others share code 3 and are told apart
    // by their text. The path "real/../real/pkg" is refused although it leads to an existing
    // package, because it is not spelled canonically.
    struct Case {
        const char* name;
        std::string path;
        long code;
        const char* text;
    } cases[] = {
        {"no item", "-", 104, "Input Path cannot be nil"},
        {"missing", root_("/private/var/mobile/nothing"), 3, "Could not access item to be installed at"},
        {"a link", root_("/private/var/mobile/link"), 3, "symbolic link"},
        {"through a link", root_("/private/var/mobile/dirlink/pkg"), 3, "canonical path"},
        {"not canonical", root_("/private/var/mobile/real/../real/pkg"), 3, "canonical path"},
        {"a FIFO", root_("/private/var/mobile/fifo"), 3, "neither a regular file nor a directory"},
    };
    startService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = call({"stage", c.path});
        EXPECT_EQ(reply.rfind("error PVInstallerErrorDomain " + std::to_string(c.code) + " ", 0), 0u)
            << reply;
        EXPECT_NE(reply.find(c.text), std::string::npos) << reply;
        // A refusal may come before the staging root is even made, so its absence is fine. If it
        // exists it must be completely empty, which works as a check because no item in this test
        // is accepted.
        if (fs::exists(root_(kStaging))) {
            EXPECT_TRUE(fs::is_empty(root_(kStaging))) << "the temporary directory is removed";
        }
    }
    EXPECT_EQ(readAll(root_("/private/var/mobile/real/pkg/f")), "x");
}

// Builds packages whose links lead to root's files and checks, after each call, that those files
// and /etc keep their owner and contents, whether the package was staged or refused.
TEST_F(HelperService, HostileStagingInputsChangeNothingOutsideTheStagedCopy) {
    if (!privileged_) GTEST_SKIP() << "needs root to own files the daemon must not get";
    // The two files differ in their mode: a package with a hard link to the 0600 file is refused,
    // while one linking to the 0644 file is staged.
    const std::string secret = root_.writeFile("/etc/secret", "root only", 0600);
    const std::string shared = root_.writeFile("/etc/shared", "readable", 0644);
    struct Case {
        const char* name;
        // Receives the full path of the package and adds the link to it, so it can run only once
        // the package directory exists.
        std::function<void(const std::string& pkg)> make;
        bool clone;
        bool staged;
    } cases[] = {
        {"hard link to an unreadable root file",
         [&](const std::string& pkg) { ASSERT_EQ(link(secret.c_str(), (pkg + "/secret").c_str()), 0); },
         false, false},
        {"hard link to a readable root file",
         [&](const std::string& pkg) { ASSERT_EQ(link(shared.c_str(), (pkg + "/shared").c_str()), 0); },
         false, true},
        {"clone of a hard link to a readable root file",
         [&](const std::string& pkg) { ASSERT_EQ(link(shared.c_str(), (pkg + "/shared").c_str()), 0); }, true,
         true},
        {"link to outside",
         [&](const std::string& pkg) {
             // The first ".." already leaves the package, so the link is refused for where it
             // leads.
             ASSERT_EQ(symlink("../../../etc/secret", (pkg + "/out").c_str()), 0);
         },
         false, false},
        {"absolute link",
         [&](const std::string& pkg) { ASSERT_EQ(symlink(secret.c_str(), (pkg + "/abs").c_str()), 0); }, true,
         false},
        {"link whose chain leaves the tree",
         [&](const std::string& pkg) {
             // "here" is the package itself, so "here/.." is the package's parent. Read as plain
             // text, "here/.." would shorten to "." and seem to stay inside; only following the
             // chain shows that it leaves.
             ASSERT_EQ(symlink(".", (pkg + "/here").c_str()), 0);
             ASSERT_EQ(symlink("here/..", (pkg + "/up").c_str()), 0);
         },
         false, false},
    };
    startService();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pkg = root_("/private/var/mobile/P" + std::to_string(n++) + ".app");
        // writeFile takes paths below the root, while pkg is already a full path, so the root's
        // part is cut off again. Writing "ok" also creates the package directory that make()
        // needs.
        root_.writeFile(pkg.substr(root_.path().size()) + "/ok", "ok");
        c.make(pkg);
        std::string reply = call({"stage", pkg, c.clone ? "clone" : "clone=0"});
        if (c.staged) {
            EXPECT_EQ(reply.rfind("url ", 0), 0u) << reply;
        } else {
            // The refused cases share code 107, for the unreadable hard link and for links that
            // lead outside alike.
            EXPECT_EQ(reply.rfind("error PVInstallerErrorDomain 107 ", 0), 0u) << reply;
        }
        for (const std::string& f : {secret, shared}) {
            struct stat st = lstatOf(f);
            EXPECT_EQ(st.st_uid, 0u) << f;
            EXPECT_EQ(st.st_gid, 0u) << f;
        }
        EXPECT_EQ(lstatOf(secret).st_mode & 07777, 0600u);
        EXPECT_EQ(readAll(secret), "root only");
        EXPECT_EQ(readAll(shared), "readable");
        EXPECT_EQ(lstatOf(root_("/etc")).st_uid, 0u);
    }
    if (fs::exists(root_(kStaging))) {
        size_t left = 0;
        // Adds 1 for each entry that begins with "temp.". The two cases marked as staged keep
        // theirs; anything more would be a leftover of a refused one.
        for (auto& e : fs::directory_iterator(root_(kStaging)))
            left += e.path().filename().string().rfind("temp.", 0) == 0;
        EXPECT_EQ(left, 2u) << "only the staged ones are kept";
    }
}

TEST_F(HelperService, WithoutAMobileUserTheMobileOperationsFailWith108) {
    // Replaces the user list from SetUp with one that has no mobile entry. It has to happen before
    // the start so that the service never sees the earlier list.
    root_.writeFile("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    startService();
    std::string reply = call({"migrate-system-app-data"});
    EXPECT_EQ(reply.rfind("error PVInstallerErrorDomain 108 ", 0), 0u) << reply;
    EXPECT_NE(helperLog().find("Failed to get mobile uid. This is bad"), std::string::npos);
    // The failure is confined to the operation that needs the mobile user; the service itself
    // keeps running.
    EXPECT_EQ(call({"wipe-staging-root"}), "nil") << "the other operations still run";
}

// Kills a client after it has announced its call and checks that the same service process still
// answers the next one.
TEST_F(HelperService, AClientDyingMidCallDoesNotStopIt) {
    // Spreads 300 files over ten directories, 30 in each, so that staging the package involves far
    // more work than the single files used elsewhere.
    for (int i = 0; i < 300; ++i)
        root_.writeFile("/private/var/mobile/Big.app/d" + std::to_string(i % 10) + "/f" + std::to_string(i),
                        "x");
    startService();
    {
        Process client({buildPath("installation/helper/pvh_test_client"), "stage",
                        root_("/private/var/mobile/Big.app"), "clone"},
                       root_("/dying.out"));
        // Waits for the client's "calling" line, looking up to 500 times with pauses of 2 ms,
        // which is about a second at least. Killing the client earlier could end it before it had
        // made any call.
        for (int i = 0; i < 500 && readAll(root_("/dying.out")).find("calling") == std::string::npos; ++i)
            std::this_thread::sleep_for(2ms);
        // The closing brace then destroys the Process, which reaps the client before the next call
        // is made.
        client.kill(SIGKILL);
    }
    root_.writeFile("/private/var/mobile/small.ipa", "zip");
    // A complete staging is needed as proof: a process that is alive but stuck on the dead client
    // would pass the running() check alone.
    EXPECT_EQ(call({"stage", root_("/private/var/mobile/small.ipa")}).rfind("url ", 0), 0u);
    EXPECT_TRUE(service_->running());
}

// A caller with fewer rights than the service (provisd as the daemon's user) gets only what the
// mobile user or the daemon's user owns, inside their homes; what it may not have stays where
// and as it was.
TEST_F(HelperService, ACallerWithFewerRightsGetsOnlyTheMobileUsersAndItsOwnItems) {
    if (!privileged_) GTEST_SKIP() << "needs root to own files for other users";
    // Creates the file as root with mode 0600, then hands it to `uid`, using the same number for
    // the group. It returns the full path, so it can be used directly in the case table; a lambda
    // with a return value cannot use ASSERT, hence EXPECT.
    auto owned = [&](const std::string& path, uid_t uid, const std::string& data = "zip") {
        const std::string p = root_.writeFile(path, data, 0600);
        EXPECT_EQ(lchown(p.c_str(), uid, uid), 0) << p;
        return p;
    };
    fs::create_directories(root_("/private/var/mobile/Mixed.app"));
    // The package directory and "bin" belong to the mobile user, so root's "secret" inside is the
    // only ground for refusing the package.
    ASSERT_EQ(chown(root_("/private/var/mobile/Mixed.app").c_str(), mobileUid_, mobileUid_), 0);
    owned("/private/var/mobile/Mixed.app/bin", mobileUid_);
    owned("/private/var/mobile/Mixed.app/secret", 0, "root only");
    // Building this table also creates the files through owned(), before the service starts. An
    // empty `text` is found in any reply, so the accepted cases rest on the "url " prefix alone.
    struct Case {
        const char* name;
        std::string path;
        bool clone;
        const char* reply;  // its start
        const char* text;
        bool leftAsItWas;
    } cases[] = {
        {"root's item in the mobile home", owned("/private/var/mobile/root.ipa", 0), false,
         "error PVInstallerErrorDomain 3 ", "belongs to root", true},
        {"another user's item", owned("/private/var/mobile/other.ipa", 4321), false,
         "error PVInstallerErrorDomain 3 ", "neither the mobile user nor the daemon's user", true},
        {"the mobile user's item outside the data roots", owned("/etc/outside.ipa", mobileUid_), false,
         "error PVInstallerErrorDomain 3 ", "outside the daemon's data roots", true},
        {"root's file inside the mobile user's package", root_("/private/var/mobile/Mixed.app"), false,
         "error PVInstallerErrorDomain 3 ", "an item inside it, belongs to root", true},
        {"the mobile user's item", owned("/private/var/mobile/pkg.ipa", mobileUid_), false, "url ", "",
         false},
        {"the daemon's own item", owned("/private/var/provisd/own.ipa", installUid_), false, "url ", "",
         false},
    };
    // The client's registry entry grants the entitlement to it only as the daemon's user.
    auto entry = [&](const std::string& user) {
        std::string e =
            registryEntry(buildPath("installation/helper/pvh_test_client"), "com.zelko.pvh-test-client",
                          "<key>" + std::string(kEntitlement) + "</key><true/>");
        // Puts the user condition before the entitlements, as in
        // "<key>User</key><integer>33</integer>". Writing the entry again replaces the former one.
        e.insert(e.find("<key>Entitlements</key>"), "<key>User</key><integer>" + user + "</integer>");
        root_.writeFile("/etc/tavel/entitlements.d/pvh_test_client.plist", e);
    };
    entry(std::to_string(installUid_));
    startService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const struct stat before = lstatOf(c.path);
        // The client runs as the daemon's user. Its output file is opened before setpriv changes
        // the user, so the client needs no write access to the scratch root.
        std::string reply = call({"stage", c.path, c.clone ? "clone" : "clone=0"}, installUid_);
        EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
        EXPECT_NE(reply.find(c.text), std::string::npos) << reply;
        if (c.leftAsItWas) {
            // Same inode and same owner mean the refused item was neither replaced nor re-owned.
            // Accepted items are not compared, only the staged result's owner is.
            struct stat now = lstatOf(c.path);
            EXPECT_EQ(now.st_ino, before.st_ino);
            EXPECT_EQ(now.st_uid, before.st_uid);
        } else {
            EXPECT_EQ(lstatOf(reply.substr(4)).st_uid, installUid_);
        }
    }
    struct stat secret = lstatOf(root_("/private/var/mobile/Mixed.app/secret"));
    EXPECT_EQ(secret.st_uid, 0u);
    // The mode and owner alone would not show a hard link made in the staging root; the link count
    // would.
    EXPECT_EQ(secret.st_nlink, 1u) << "no link to it is left in the staging root";
    EXPECT_EQ(root_.readFile("/private/var/mobile/Mixed.app/secret"), "root only");
    // A peer with the service's own rights is not held to it.
    entry("0");
    // The client now runs as root, and the item is both root's and outside the data roots. Either
    // would have been refused above, yet here it is staged.
    EXPECT_EQ(call({"stage", owned("/etc/root.ipa", 0)}).rfind("url ", 0), 0u);
}

}  // namespace
