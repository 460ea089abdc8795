#pragma once

// provisd as a real process below the scratch root, with the helper service beside it; this
// test program is its client through the installation client library, entitled per test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installation/client/PVInstallationClient.h"
#include "daemon/tests/HelperBackedTest.h"

class ProvisdProcessTest : public HelperBackedTest {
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
                       helper_testing::registryEntry(helper_testing::buildPath("daemon/provisd"), "com.zelko.provisd",
                                                     "<key>" +
                                                         std::string(ProvisiaHelperServiceProtocol::kAllowedEntitlement) +
                                                         "</key><true/>"));
        entitleFor({});
    }
    void TearDown() override {
        daemon.reset();
        HelperBackedTest::TearDown();
    }

    // (Re)starts the daemon and waits until its start-up is over: it binds its socket first
    // thing and logs that it started once it serves.
    void start(const std::vector<std::string>& arguments = {}) {
        daemon.reset();
        const std::string socket = root("/var/run/tavel/com.zelko.mobile.provisd");
        std::filesystem::remove(socket);
        const std::string started = "com.zelko.mobile.provisd started";
        const size_t before = count(daemonLog(), started);
        std::vector<std::string> argv{helper_testing::buildPath("daemon/provisd")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        daemon = std::make_unique<Process>(argv, root("/provisd" + std::to_string(++starts) + ".out"));
        for (int i = 0; i < 3000 && count(daemonLog(), started) == before && daemon->running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(std::filesystem::exists(socket)) << helper_testing::readAll(root("/provisd" + std::to_string(starts) + ".out"));
        ASSERT_GT(count(daemonLog(), started), before) << daemonLog();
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
    // The daemon's disk log, in the order it was written.
    std::string diskLog() {
        std::string out;
        const std::string dir = PVGlobalConfiguration::sharedInstance().logDirectory().path();
        for (int g = 3; g >= 0; --g) out += helper_testing::readAll(dir + "/provisd.log." + std::to_string(g));
        return out;
    }
    // Everything the daemon logged so far: its disk log, and what it wrote to the system log
    // (its standard error) before that was open.
    std::string daemonLog() {
        std::string out;
        for (int i = 1; i <= starts; ++i) out += helper_testing::readAll(root("/provisd" + std::to_string(i) + ".out"));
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
};
