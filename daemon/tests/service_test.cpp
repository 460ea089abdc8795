// provisd as a real process below the scratch root, with the helper service beside it; this
// test program is its client through the installation client library, entitled per test.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "daemon/PVDaemonStartup.h"
#include "installation/client/PVInstallationClient.h"
#include "installation/lib/PVErrors.h"
#include "platform/plist/PropertyList.h"

#include "daemon/tests/HelperBackedTest.h"

namespace {

namespace fs = std::filesystem;
namespace P = ProvisiaInstallerProtocol;
using platform::URL;
using platform::Value;
using helper_testing::buildPath;
using helper_testing::Process;

class Service : public HelperBackedTest {
  protected:
    std::unique_ptr<Process> daemon;
    int starts = 0;

    void SetUp() override {
        HelperBackedTest::SetUp();
        root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>ProductBuildVersion</key><string>21A100</string>"
                       "<key>ReleaseType</key><string>User</string></dict></plist>\n");
        root.writeFile("/etc/tavel/entitlements.d/provisd.plist",
                       helper_testing::registryEntry(buildPath("daemon/provisd"), "com.zelko.provisd",
                                                     "<key>" +
                                                         std::string(ProvisiaHelperServiceProtocol::kAllowedEntitlement) +
                                                         "</key><true/>"));
        entitleFor({});
    }
    void TearDown() override {
        daemon.reset();
        HelperBackedTest::TearDown();
    }

    // (Re)starts the daemon and waits until it listens, that is until its start-up is over.
    void start() {
        daemon.reset();
        const std::string socket = root("/var/run/tavel/com.zelko.mobile.provisd");
        fs::remove(socket);
        daemon = std::make_unique<Process>(std::vector<std::string>{buildPath("daemon/provisd")},
                                           root("/provisd" + std::to_string(++starts) + ".out"));
        for (int i = 0; i < 3000 && !fs::exists(socket) && daemon->running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(socket)) << helper_testing::readAll(root("/provisd" + std::to_string(starts) + ".out"));
    }
    // This program's operations, besides calling the helper.
    void entitleFor(const std::vector<std::string>& spis) {
        std::string names;
        for (const auto& s : spis) names += "<string>" + s + "</string>";
        entitle("<key>com.zelko.private.provistal.allowedSPI</key><array>" + names + "</array>");
    }
    std::unique_ptr<PVInstallationClient> connect() {
        std::string why;
        auto c = PVInstallationClient::connect(&why);
        EXPECT_TRUE(c) << why;
        return c;
    }
    // Everything the daemon logged so far.
    std::string daemonLog() {
        std::string out;
        const std::string dir = PVGlobalConfiguration::sharedInstance().logDirectory().path();
        for (int g = 0; g < 4; ++g) {
            std::ifstream in(dir + "/provisd.log." + std::to_string(g));
            std::stringstream s;
            s << in.rdbuf();
            out += s.str();
        }
        return out;
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    static bool firstBootMarkerExists() {
        sem_t* s = sem_open(PVDaemonStartup::firstBootSemaphoreName().c_str(), 0);
        if (s == SEM_FAILED) return false;
        sem_close(s);
        return true;
    }
};

// Arguments each operation accepts, for the table of entitlements.
platform::tavel::Arguments minimalArguments(std::string_view selector, const std::string& scratch) {
    Value none;
    Value id("com.example.a");
    if (selector == P::kInstall) return {Value(URL::fileURL(scratch + "/missing.zip")), none};
    if (selector == P::kUninstall) return {Value::array({id}), none};
    if (selector == P::kLookupUninstalled || selector == P::kLookupSystemAppState ||
        selector == P::kFetchInstalledApps || selector == P::kEnumerateInstalledApps ||
        selector == P::kUpdateAppDataProtection)
        return {none};
    if (selector == P::kClearUninstalled) return {Value::array({id}), none};
    if (selector == P::kUpdateSystemAppState) return {id, Value(0)};
    if (selector == P::kFetchInstalledDeveloperApps) return {Value(scratch + "/nowhere")};
    if (selector == P::kFetchDiskUsage) return {Value::array({id}), Value::dictionary({{"StaticDiskUsage", true}})};
    if (selector == P::kProcessRestoredContainer) return {id, Value(2), none};
    if (selector == P::kRegisterSafeHarbor) return {Value(scratch + "/missing"), id, Value(2), none};
    if (selector == P::kRemoveSafeHarbor) return {id, Value(2), none};
    if (selector == P::kListSafeHarbors) return {Value(2), none};
    if (selector == P::kCheckCapabilities) return {Value(Value::Dictionary{}), none};
    if (selector == P::kUpdateJubrelMetadata) return {id, none, Value::data("<plist/>")};
    if (selector == P::kUpdatePlaceholderMetadata) return {id, Value(0u), Value(0u), none, Value(0u)};
    if (selector == P::kGetAppMetadata) return {id};
    if (selector == P::kSnapshotZJApp) return {id, Value(URL::fileURL(scratch + "/snapshot")), none};
    return {};
}

bool notEntitled(const PVInstallationClient::Reply& r) {
    return r.error && r.error->is(PVInstallerErrorDomain, 2) &&
           r.error->userInfo().count("LegacyErrorString") && r.error->userInfo().at("LegacyErrorString") == Value("NotEntitled");
}

TEST_F(Service, EveryOperationNeedsItsOwnNameInTheEntitlement) {
    std::vector<std::string> all;
    for (const auto& op : P::operations())
        if (*op.spi) all.push_back(op.spi);
    start();
    for (const auto& op : P::operations()) {
        if (op.replyCount == 0) continue;  // the test exit, below
        SCOPED_TRACE(op.selector);
        std::vector<std::string> others;
        for (const auto& s : all)
            if (s != op.spi) others.push_back(s);
        for (bool allowed : {false, true}) {
            entitleFor(allowed ? std::vector<std::string>{op.spi} : others);
            auto client = connect();
            ASSERT_TRUE(client);
            auto r = client->call(op.selector, minimalArguments(op.selector, root.path()));
            // The capabilities check needs no name at all.
            EXPECT_EQ(notEntitled(r), !allowed && *op.spi) << (r.error ? r.error->description() : "no error");
            // A refusal of an operation that replies after its messages still ends them first.
            EXPECT_EQ(client->deliveryCompleteCount(), op.afterMessages ? 1u : 0u);
        }
    }

    // The test exit: refused, the daemon goes on (the next call on the connection is answered);
    // allowed, it ends with status 1.
    std::vector<std::string> allButExit;
    for (const auto& s : all)
        if (s != "UnitTestRunner") allButExit.push_back(s);
    entitleFor(allButExit);
    auto client = connect();
    client->dieForTesting();
    EXPECT_FALSE(client->checkCapabilities(Value(Value::Dictionary{})).error);
    EXPECT_TRUE(daemon->running());
    entitleFor({"UnitTestRunner"});
    client = connect();
    client->dieForTesting();
    EXPECT_EQ(daemon->wait(), 1);
}

}  // namespace
