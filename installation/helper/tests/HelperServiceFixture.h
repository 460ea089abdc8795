/*
 * Prepares a scratch root that stands in for a device's file system, runs the helper service below
 * it and lets tests drive the service through separate client processes. SetUp writes the user
 * database, the daemon's home and a registry entry for the client. Tests then add their own files,
 * call startService once those are in place, and read one line of reply per call. State is shared
 * through files below root_, so tests check results by looking at owners, modes, contents and the
 * service's log there.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "installation/helper/tests/HelperProcess.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "platform/prefs/Preferences.h"

// ProvisiaHelperService as a real process below a scratch root, called by real client
// processes (pvh_test_client) over its socket.
namespace helper_testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kEntitlement = "com.zelko.private.ProvisiaHelperService.allowed";
constexpr const char* kStaging = "/private/var/provisd/Library/Caches/com.zelko.mobile.provisd.staging";

class HelperService : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.writeFile("/etc/passwd", "root:x:0:0::/root:/bin/sh\nmobile:x:" + std::to_string(mobileUid_) +
                                           ":" + std::to_string(mobileUid_) +
                                           "::/private/var/mobile:/bin/false\n");
        root_.writeFile("/etc/group", "mobile:x:" + std::to_string(mobileUid_) + ":\n");
        // Without root, chown to another user fails, so the install ids become the test's own and
        // are handed over through preferences. With root, the ids are 33 and nothing is written
        // here.
        if (!privileged_) {
            platform::prefs::setAppValue("InstallationUserID", platform::Value(int64_t(installUid_)),
                                         PVGlobalConfiguration::kPreferencesDomain);
            platform::prefs::setAppValue("InstallationGroupID", platform::Value(int64_t(installGid_)),
                                         PVGlobalConfiguration::kPreferencesDomain);
        }
        // The daemon's user must be able to reach its home, which belongs to it.
        root_.openToOtherUsers();
        fs::create_directories(root_("/private/var/provisd/Library/Caches"));
        // create_directories leaves the new directories to the test's user, so each level is given
        // to the daemon's user separately.
        for (const char* d :
             {"/private/var/provisd", "/private/var/provisd/Library", "/private/var/provisd/Library/Caches"})
            ASSERT_EQ(chown(root_(d).c_str(), installUid_, installGid_), 0);
        entitle("<key>" + std::string(kEntitlement) + "</key><true/>");
    }

    void entitle(const std::string& entitlementsXML) {
        root_.writeFile("/etc/tavel/entitlements.d/pvh_test_client.plist",
                        registryEntry(buildPath("installation/helper/pvh_test_client"),
                                      "com.zelko.pvh-test-client", entitlementsXML));
    }

    void startService() {
        service_ = std::make_unique<Process>(
            std::vector<std::string>{buildPath("installation/helper/ProvisiaHelperService")},
            root_("/service.out"));
        ASSERT_TRUE(waitForHelperService(*service_, root_.path(), root_("/service.out")))
            << readAll(root_("/service.out"));
    }

    // One client process, one call; its output line. With `asUser`, the client runs as that
    // user (and group), the way provisd runs on a device.
    std::string call(std::vector<std::string> args, std::optional<uid_t> asUser = std::nullopt) {
        // Both inserts go to the front, so the order matters: the client path first, then setpriv
        // before it, giving "setpriv --reuid=33 ... pvh_test_client stage PATH".
        args.insert(args.begin(), buildPath("installation/helper/pvh_test_client"));
        if (asUser)
            args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(*asUser),
                                       "--regid=" + std::to_string(*asUser), "--clear-groups"});
        Process client(args, root_("/client.out"));
        client.wait();
        std::string out = readAll(root_("/client.out"));
        // Drops the progress line with its newline: "calling x\nnil\n" has its newline at 9, so 10
        // characters go and, after trimming, "nil" remains.
        size_t calling = out.find("calling ");
        if (calling != std::string::npos) out.erase(calling, out.find('\n', calling) + 1 - calling);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    std::string helperLog() {
        // Also covers a regular file at this path, on which the directory iterator would throw.
        if (!fs::is_directory(root_("/private/var/containers"))) return "";
        for (auto& e : fs::recursive_directory_iterator(root_("/private/var/containers")))
            if (e.path().filename() == "ProvisiaHelperService.log.0") return readAll(e.path());
        return "";
    }

    // What the mobile user's operations work in belongs to that user, as on a device.
    void giveToMobile(const std::string& systemPath) {
        if (!privileged_) return;
        const std::string top = root_(systemPath);
        ASSERT_EQ(lchown(top.c_str(), mobileUid_, mobileUid_), 0) << top;
        // Uses the link's own status, so a link to a directory is re-owned itself and its target
        // is not walked.
        if (!fs::is_directory(fs::symlink_status(top))) return;
        for (auto& e : fs::recursive_directory_iterator(top))
            ASSERT_EQ(lchown(e.path().c_str(), mobileUid_, mobileUid_), 0) << e.path();
    }

    static struct stat lstatOf(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st;
    }

    // The order of these members counts: privileged_ is read by the ids below it, and service_,
    // being last, is destroyed first, so the process is killed and reaped before root_ goes.
    zelko::testing::ScratchRoot root_;
    const bool privileged_ = geteuid() == 0;
    const uid_t installUid_ = privileged_ ? 33 : geteuid();
    const gid_t installGid_ = privileged_ ? 33 : getegid();
    const uid_t mobileUid_ = privileged_ ? 501 : geteuid();
    std::unique_ptr<Process> service_;
};

}  // namespace helper_testing
