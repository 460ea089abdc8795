// The helper-service client against ProvisiaHelperService running as a real process below a
// scratch root; this test program is the entitled caller.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/PVHelperServiceClient.h"
#include "installation/helper/tests/HelperProcess.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/ProvisiaHelperServiceProtocol.h"
#include "platform/prefs/Preferences.h"

namespace {

using namespace helper_testing;
using namespace std::chrono_literals;
using platform::Error;
using platform::URL;
using platform::Value;
namespace fs = std::filesystem;

constexpr const char* kStaging = "/private/var/provisd/Library/Caches/com.zelko.mobile.provisd.staging";

// The helper below a scratch root, and this program entitled to call it.
class HelperClient : public ::testing::Test {
  public:
    // Declared before the service, so it is destroyed after it and the helper's directory outlives
    // the helper's process object.
    zelko::testing::ScratchRoot root;
    std::unique_ptr<Process> service;
    const bool privileged = geteuid() == 0;
    // Only root can give files to another user. An ordinary caller therefore installs as itself,
    // and the ownership checks hold in both cases.
    const uid_t installUid = privileged ? 33 : geteuid();

    void SetUp() override {
        PVGlobalConfiguration::resetSharedInstance();
        root.writeFile("/etc/passwd", "mobile:x:" + std::to_string(installUid) + ":" + std::to_string(installUid) +
                                          "::/private/var/mobile:/bin/false\n");
        // An ordinary user's own user and group numbers are put in the settings, and the group may
        // differ from the one in the passwd line. Run as root, the test leaves the settings alone
        // and only the passwd entry names the user.
        if (!privileged) {
            platform::prefs::setAppValue("InstallationUserID", Value(int64_t(installUid)),
                                         PVGlobalConfiguration::kPreferencesDomain);
            platform::prefs::setAppValue("InstallationGroupID", Value(int64_t(getegid())),
                                         PVGlobalConfiguration::kPreferencesDomain);
        }
        root.openToOtherUsers();
        fs::create_directories(root("/private/var/provisd/Library/Caches"));
        // The three directories were created by the test's own user, and each is handed to the
        // installing one. When both are the same user, the chown changes nothing.
        for (const char* d :
             {"/private/var/provisd", "/private/var/provisd/Library", "/private/var/provisd/Library/Caches"})
            ASSERT_EQ(chown(root(d).c_str(), installUid, privileged ? 33 : getegid()), 0);
        char self[4096];
        // readlink does not terminate its result, so the length it returns is used to build the
        // string.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        // The entry is tied to the path of the running test binary, which is what makes this
        // process an entitled caller.
        root.writeFile("/etc/tavel/entitlements.d/daemon_tests.plist",
                       registryEntry(std::string(self, size_t(n)), "com.zelko.provisd",
                                     "<key>" + std::string(ProvisiaHelperServiceProtocol::kAllowedEntitlement) +
                                         "</key><true/>"));
    }
    void TearDown() override { PVGlobalConfiguration::resetSharedInstance(); }
    // Kept out of SetUp so that a test can also run with no helper at all.
    void startService() {
        service = std::make_unique<Process>(
            std::vector<std::string>{buildPath("installation/helper/ProvisiaHelperService")}, root("/service.out"));
        ASSERT_TRUE(waitForHelperService(*service, root.path(), root("/service.out")))
            << readAll(root("/service.out"));
    }
};

TEST_F(HelperClient, StagesAPackageAsTheDaemonsUserAndDropsItsConnection) {
    startService();
    root.writeFile("/incoming/A.app/Info.plist", "plist");
    auto client = PVHelperServiceClient::make();
    ASSERT_TRUE(client);
    Error e;
    auto staged = client->stageItemAtURL(URL::fileURL(root("/incoming/A.app"), true), Value(Value::Dictionary{}), &e);
    ASSERT_TRUE(staged) << e.description();
    // The connection is gone as soon as the call has returned, not only when the client is
    // destroyed.
    EXPECT_FALSE(client->tavelConnection());
    std::string parent = staged->deletingLastPathComponent().path();
    // The staging path is made canonical before the comparison, so that links in it do not matter.
    // The item must sit in a directory of its own whose name begins with "temp.".
    EXPECT_EQ(parent.rfind(fs::canonical(root(kStaging)).string() + "/temp.", 0), 0u) << parent;
    // The returned path is absolute; cutting off the root's length gives the root-relative form
    // that readFile takes.
    EXPECT_EQ(root.readFile(staged->path().substr(root.path().size()) + "/Info.plist"), "plist");
    struct stat st {};
    ASSERT_EQ(stat(staged->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, installUid);
    EXPECT_EQ(root.readFile("/incoming/A.app/Info.plist"), "plist") << "the helper stages a copy";

    // The helper's own errors come back unchanged, with no value.
    auto second = PVHelperServiceClient::make();
    EXPECT_FALSE(second->stageItemAtURL(URL::fileURL(root("/incoming/none"), true), Value(Value::Dictionary{}), &e));
    EXPECT_EQ(e.domain(), PVInstallerErrorDomain);
    EXPECT_EQ(e.code(), 3);
    EXPECT_FALSE(second->tavelConnection());
    // One call per client.
    EXPECT_FALSE(second->wipeStagingRootWithError(&e));

    auto third = PVHelperServiceClient::make();
    EXPECT_TRUE(third->wipeStagingRootWithError(&e)) << e.description();
    // The wipe goes through a third client and still removes what the first one staged: the
    // staging root is shared between calls.
    EXPECT_FALSE(fs::exists(parent));
}

// No service is started here. Making a client succeeds regardless, and the missing helper shows
// only when a call is made; the connection is dropped after that failure too.
TEST_F(HelperClient, AnUnreachableHelperGivesTheConnectionError) {
    auto client = PVHelperServiceClient::make();
    ASSERT_TRUE(client);
    Error e;
    EXPECT_FALSE(client->wipeStagingRootWithError(&e));
    EXPECT_EQ(e.domain(), platform::tavel::kObjectErrorDomain);
    EXPECT_FALSE(client->tavelConnection());
}

}  // namespace
