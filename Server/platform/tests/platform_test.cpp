#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "Server/platform/Platform.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/prefs/Preferences.h"
#include "platform/tavel/Socket.h"
#include "testing/scratch/ScratchRoot.h"

extern char** environ;

namespace {

using tethrad_test::LogCapture;

// Finds the helper binary beside the running test binary, whatever the working directory is. For
// /a/b/test the result is /a/b/Server_platform_test_tool_peer.
std::string peerPath() {
    char self[4096];
    // readlink writes no terminating zero, so the string is built from the returned length; a
    // failure gives an empty path.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/')) + "/Server_platform_test_tool_peer";
}

// The test tool in a process of its own, answering with the given replies in order; the
// requests it saw, once it has exited.
class ToolPeer {
  public:
    // Takes the replies by value because argv points into these strings, which must stay alive and
    // writable until posix_spawn returns.
    explicit ToolPeer(std::vector<std::string> replies) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout becomes the pipe's write end, so whatever the peer prints arrives at
        // out_.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string exe = peerPath();
        std::vector<char*> argv{exe.data()};
        for (auto& r : replies) argv.push_back(r.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent has given up its own copy of the write end by now; otherwise reads would
        // never see end of file after the peer exits.
        out_ = ::fdopen(fds[0], "r");
        // The peer prints "ready" after it has started its listener. Waiting for it keeps the
        // first platform call from running before the service exists.
        EXPECT_EQ(line(), "ready");
    }
    // Reaps the child even when a test returns early from a failed ASSERT; after an explicit
    // finish() this does nothing.
    ~ToolPeer() { finish(); }
    // Waits for the peer to end; the requests it reported.
    std::vector<std::string> finish() {
        if (pid_ > 0) {
            // An empty string means end of file here: a request line has a space between message
            // and script, so it is not empty itself.
            for (std::string l = line(); !l.empty(); l = line()) requests_.push_back(l);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            // Marks the peer as finished, so a second call returns the stored requests without
            // waiting on the process or closing out_ again.
            pid_ = -1;
            std::fclose(out_);
        }
        return requests_;
    }

  private:
    std::string line() {
        char buf[512];
        if (!std::fgets(buf, sizeof buf, out_)) return "";
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    std::vector<std::string> requests_;
};

struct TestPlatform : Platform {
    using Platform::runCommand;
};

// Members are built in the order declared: the log capture takes the scratch root, so root has to
// come before it, and the platform is made last.
class PlatformTest : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    TestPlatform platform;
};

TEST_F(PlatformTest, ScriptsAnswerByTheToolsResult) {
    ToolPeer peer({"0:fw-1.2:76", "10", "3:-", "0:-", "drop"});
    std::string firmware;
    // No boot has succeeded yet, so there is no version to give, and the request list at the end
    // shows that asking sent nothing to the tool.
    EXPECT_EQ(platform.getFirmwareVersion(firmware), 203);
    EXPECT_EQ(platform.boot(), 0);
    ASSERT_EQ(platform.getFirmwareVersion(firmware), 0);
    EXPECT_EQ(firmware, "fw-1.2");
    // Result 10 becomes return value 2, while result 3 below and a dropped connection both become
    // 1.
    EXPECT_EQ(platform.powerOn(), 2);
    EXPECT_TRUE(log.contains("Couldn't find a platform / chipset / firmware combination for the HW."));
    EXPECT_TRUE(log.contains("Vexlo failed to run init script with result 10"));
    EXPECT_EQ(platform.powerOff(), 1);
    EXPECT_TRUE(log.contains("Vexlo failed to run deepsleep script with result 3"));
    EXPECT_EQ(platform.boot(), 0);
    ASSERT_EQ(platform.getFirmwareVersion(firmware), 0);
    EXPECT_EQ(firmware, "fw-1.2") << "a reply without firmware keeps the last one";
    EXPECT_EQ(platform.powerOn(), 1);
    EXPECT_TRUE(log.contains("Vexlo timed out running init script!"));
    EXPECT_EQ(peer.finish(), (std::vector<std::string>{"RunBuiltinScript boot", "RunBuiltinScript init",
                                                       "RunBuiltinScript deepsleep", "RunBuiltinScript boot",
                                                       "RunBuiltinScript init"}));
}

// Every script reply is handed on for the hardware-failure record: manufacturer and firmware,
// cut to 127 bytes, and the result; "UNKNOWN" and 1 when there was no reply.
TEST_F(PlatformTest, EveryScriptReplyIsReportedWithItsScript) {
    struct Report {
        std::string text;
        int32_t result;
        std::string script;
    };
    std::vector<Report> reports;
    // The reporter is static and holds a reference to the local vector, so it must be cleared
    // before this test ends. Until then the test uses EXPECT, which does not return early.
    Platform::setScriptReplyReporter([&](const char* text, int32_t result, const char* script) {
        reports.push_back({text, result, script});
    });
    const std::string longName(200, 'f');
    ToolPeer peer({"0:fw-1.2:76", "3:-", "drop"});
    EXPECT_EQ(platform.boot(), 0);
    EXPECT_EQ(platform.powerOff(), 1);
    EXPECT_EQ(platform.powerOn(), 1);
    peer.finish();
    // The second peer serves the same service name, so the first one has to be gone by now.
    ToolPeer longer({"0:" + longName + ":76"});
    EXPECT_EQ(platform.boot(), 0);
    longer.finish();
    Platform::setScriptReplyReporter({});
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].text, "76/fw-1.2");
    EXPECT_EQ(reports[0].result, 0);
    EXPECT_EQ(reports[0].script, "boot");
    EXPECT_EQ(reports[1].result, 3);
    EXPECT_EQ(reports[1].script, "deepsleep");
    EXPECT_EQ(reports[2].text, "UNKNOWN");
    EXPECT_EQ(reports[2].result, 1);
    EXPECT_EQ(reports[2].script, "init");
    EXPECT_EQ(reports[3].text.size(), Platform::kMaxHardwareFailureText - 1);
    // Of the 127 bytes kept, "76/" takes 3, which leaves 124 of the 200 letters of the name.
    EXPECT_EQ(reports[3].text, "76/" + longName.substr(0, Platform::kMaxHardwareFailureText - 4));
}

// A failed deepsleep script must keep init from being sent: the first peer sees one request, the
// second sees both, in that order.
TEST_F(PlatformTest, ResetStopsAtAFailedPowerOff) {
    ToolPeer failing({"1"});
    EXPECT_EQ(platform.reset(), 1);
    EXPECT_EQ(failing.finish(), std::vector<std::string>{"RunBuiltinScript deepsleep"});
    ToolPeer good({"0", "0"});
    EXPECT_EQ(platform.reset(), 0);
    EXPECT_EQ(good.finish(), (std::vector<std::string>{"RunBuiltinScript deepsleep", "RunBuiltinScript init"}));
}

TEST_F(PlatformTest, CommandOutputIsCutToTheBuffer) {
    ToolPeer peer({"0:" + std::string(40, 'o')});
    char buffer[16];
    // Filled with a non-zero byte so that a missing terminator would show up in the string
    // comparison. Of the 40 letters, 15 fit beside the zero.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(platform.runCommand("status", buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), std::string(15, 'o'));
    EXPECT_EQ(peer.finish(), std::vector<std::string>{"RunCommand status"});
}

TEST_F(PlatformTest, WithoutATestToolTheScriptsAreNotNeeded) {
    EXPECT_EQ(platform.boot(), 0);
    EXPECT_EQ(platform.powerOn(), 0);
    EXPECT_EQ(platform.reset(), 0);
    // One log line for all three calls, so the missing service is not reported again for each
    // script.
    EXPECT_EQ(log.count("No com.zelko.Vexlo service"), 1u);
}

TEST_F(PlatformTest, DefaultPowerStates) {
    platform::prefs::Domain kavrix(Platform::kDomain);
    struct Case {
        const char* powered;  // null: absent
        bool poweredOn;
        const char* airplane;
        bool airplaneOn;
    };
    // The two defaults differ: an absent or unknown powered state counts as on, while airplane
    // mode needs exactly "on", so "ON" leaves it off.
    for (const Case& c : {Case{nullptr, true, nullptr, false}, Case{"off", false, "on", true},
                          Case{"ON", true, "ON", false}, Case{"other", true, "off", false}}) {
        if (c.powered)
            platform::prefs::setValue("defaultPoweredState", platform::Value(c.powered), kavrix);
        else
            platform::prefs::removeValue("defaultPoweredState", kavrix);
        if (c.airplane)
            platform::prefs::setValue("defaultAirplaneModePowerState", platform::Value(c.airplane), kavrix);
        else
            platform::prefs::removeValue("defaultAirplaneModePowerState", kavrix);
        EXPECT_EQ(platform.getDefaultPoweredState(), c.poweredOn) << (c.powered ? c.powered : "absent");
        EXPECT_EQ(platform.getDefaultAirplaneModePowerState(), c.airplaneOn) << (c.airplane ? c.airplane : "absent");
    }
    platform.setDefaultPoweredState(0);
    platform.setDefaultAirplaneModePowerState(1);
    // As another reader of the file sees it.
    std::string file = platform::prefs::filePath(kavrix);
    // Python's own plist parser reads the file, so the check does not depend on the preferences
    // code that wrote it. It needs python3 on the path.
    FILE* p = ::popen(("python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                       "print(d['defaultPoweredState'], d['defaultAirplaneModePowerState'])\" '" +
                       file + "'")
                          .c_str(),
                      "r");
    ASSERT_NE(p, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(std::string(line), "off on\n");
    EXPECT_FALSE(platform.getDefaultPoweredState());
    // A value of 2 removes the key instead of storing a word, and reading then falls back to on.
    platform.setDefaultPoweredState(2);
    EXPECT_FALSE(platform::prefs::copyValue("defaultPoweredState", kavrix));
    EXPECT_TRUE(platform.getDefaultPoweredState());
}

TEST_F(PlatformTest, AddressFromTheControllersNodeThenTheGenericOne) {
    auto tree = [&](const std::string& nodes) {
        root.writeFile("/etc/zelko/DeviceTree.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + nodes +
                           "</dict></plist>\n");
    };
    // AQIDBAUG is 01 02 03 04 05 06; AQIDBAU= only five bytes.
    const std::string six = "<dict><key>local-mac-address</key><data>AQIDBAUG</data></dict>";
    const std::string five = "<dict><key>local-mac-address</key><data>AQIDBAU=</data></dict>";
    // Starts with 0x0A where the other node starts with 1, so the first byte tells which node was
    // used.
    const std::string other = "<dict><key>local-mac-address</key><data>CgsMDQ4P</data></dict>";
    struct Case {
        std::string nodes;
        int result;
        uint8_t first;
    };
    for (const Case& c : {Case{"<key>tesslar-bt</key>" + six + "<key>bluetooth</key>" + other, 0, 1},
                          Case{"<key>bluetooth</key>" + other, 0, 0x0A},
                          Case{"<key>tesslar-bt</key>" + five + "<key>bluetooth</key>" + other, 0, 0x0A},
                          Case{"<key>tesslar-bt</key>" + five, 1, 0xEE}, Case{"", 1, 0xEE}}) {
        tree(c.nodes);
        // The 0xEE filling shows whether a failed read left the first byte alone.
        uint8_t address[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(platform.readLocalAddress(address), c.result) << c.nodes;
        EXPECT_EQ(address[0], c.first) << c.nodes;
    }
}

}  // namespace
