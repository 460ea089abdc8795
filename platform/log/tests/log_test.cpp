#include "platform/log/Log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/log/LogFileRotation.h"
#include "platform/log/LogLine.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::log::Level;
using platform::log::Settings;

Settings make(bool info, bool debug, bool privateData, std::string file = "") {
    Settings s;
    s.info = info;
    s.debug = debug;
    s.privateData = privateData;
    s.file = std::move(file);
    return s;
}

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Each test logs into a file of its own scratch root.
class SystemLog : public ::testing::Test {
  protected:
    void SetUp() override { useSettings({}); }
    void TearDown() override { platform::log::configure({}); }
    void useSettings(Settings s) {
        s.file = "/var/log/system.log";
        platform::log::configure(s);
    }
    std::vector<std::string> written() const { return lines(root_("/var/log/system.log")); }
    zelko::testing::ScratchRoot root_;
};

TEST_F(SystemLog, HandlesAreCachedPerSubsystemAndCategory) {
    auto* a = platform::log::create("com.zelko.bluetooth", "Server.LE");
    EXPECT_EQ(a, platform::log::create("com.zelko.bluetooth", "Server.LE"));
    EXPECT_NE(a, platform::log::create("com.zelko.bluetooth", "Server.Core"));
    EXPECT_NE(a, platform::log::create("com.zelko.other", "Server.LE"));
    EXPECT_EQ(a->subsystem(), "com.zelko.bluetooth");
    EXPECT_EQ(a->category(), "Server.LE");

    std::vector<std::thread> threads;
    std::vector<platform::log::Log*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = platform::log::create("com.zelko.race", "Same"); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST_F(SystemLog, RecordIsOneLineWithTimePidSubsystemCategoryAndLevel) {
    auto* log = platform::log::create("com.zelko.bluetooth", "Server.LE");
    platform::log::logError(log, "Connect failed %{public}s (status=%u)\n", "dev", 0x68u);
    platform::log::logDefault(nullptr, "first\nsecond\x1b[0m\ttab");
    auto got = written();
    ASSERT_EQ(got.size(), 2u);
    std::regex record(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}Z \[(\d+):\d+\] <Error> com\.zelko\.bluetooth:Server\.LE: Connect failed dev \(status=104\)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, record)) << got[0];
    EXPECT_EQ(std::stoi(m[1]), ::getpid());
    EXPECT_NE(got[1].find("<Default> :default: first\\nsecond\\x1b[0m\ttab"), std::string::npos) << got[1];
}

TEST_F(SystemLog, LevelsFilteredBySetting) {
    struct Case {
        Settings settings;
        const char* expected;  // levels written, in order D I G E F
    };
    const Case cases[] = {
        {{}, "D E F"},
        {make(true, false, false), "D I E F"},
        {make(false, true, false), "D I G E F"},
    };
    auto* log = platform::log::create("com.zelko.test", "levels");
    for (const auto& c : cases) {
        ::truncate(root_("/var/log/system.log").c_str(), 0);
        useSettings(c.settings);
        EXPECT_EQ(log->enabled(Level::Info), c.settings.info || c.settings.debug);
        EXPECT_EQ(log->enabled(Level::Debug), c.settings.debug);
        platform::log::logDefault(log, "D");
        platform::log::logInfo(log, "I");
        platform::log::logDebug(log, "G");
        platform::log::logError(log, "E");
        platform::log::logFault(log, "F");
        std::string got;
        for (const auto& l : written()) got += (got.empty() ? "" : " ") + l.substr(l.rfind(' ') + 1);
        EXPECT_EQ(got, c.expected);
    }
    auto g = written();
    ASSERT_EQ(g.size(), 5u);
    EXPECT_NE(g[2].find("<Debug>"), std::string::npos);
    EXPECT_NE(g[4].find("<Fault>"), std::string::npos);
}

TEST_F(SystemLog, PrivateValuesShownOnlyWhenSwitchedOn) {
    auto* log = platform::log::create("com.zelko.test", "privacy");
    platform::log::logDefault(log, "name %{private}s id %{public}s", "Alice's watch", "42");
    useSettings(make(false, false, true));
    platform::log::logDefault(log, "name %{private}s id %{public}s", "Alice's watch", "42");
    auto got = written();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(": name <private> id 42"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(": name Alice's watch id 42"), std::string::npos) << got[1];
    EXPECT_EQ(platform::log::formatMessage("%{private}s", "x"), "x");
}

TEST_F(SystemLog, SettingsFromEnvironment) {
    ::setenv("ZELKO_LOG_LEVEL", "debug", 1);
    ::setenv("ZELKO_LOG_PRIVATE", "yes", 1);
    ::setenv("ZELKO_LOG_FILE", "/var/log/env.log", 1);
    platform::log::reloadSettings();
    ::unsetenv("ZELKO_LOG_LEVEL");
    ::unsetenv("ZELKO_LOG_PRIVATE");
    ::unsetenv("ZELKO_LOG_FILE");
    Settings s = platform::log::settings();
    EXPECT_TRUE(s.debug);
    EXPECT_TRUE(s.privateData);
    EXPECT_EQ(s.file, "/var/log/env.log");
    platform::log::logDebug(platform::log::create("com.zelko.test", "env"), "%{private}s", "shown");
    auto got = lines(root_("/var/log/env.log"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(": shown"), std::string::npos);

    ::setenv("ZELKO_LOG_LEVEL", "info", 1);
    Settings e = platform::log::settingsFromEnvironment();
    ::unsetenv("ZELKO_LOG_LEVEL");
    EXPECT_TRUE(e.info);
    EXPECT_FALSE(e.debug);
    EXPECT_FALSE(e.privateData);
    EXPECT_TRUE(e.file.empty());
}

TEST_F(SystemLog, StandardErrorByDefaultAndWhenTheFileCannotBeOpened) {
    root_.writeFile("/blocked", "a file where a directory should be");
    ::testing::internal::CaptureStderr();
    platform::log::configure({});
    platform::log::logError(platform::log::create("com.zelko.test", "stderr"), "to stderr %d", 1);
    platform::log::configure(make(false, false, false, "/blocked/system.log"));
    platform::log::logError(platform::log::create("com.zelko.test", "stderr"), "still stderr %d", 2);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("com.zelko.test:stderr: to stderr 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
    EXPECT_NE(err.find("com.zelko.test:stderr: still stderr 2\n"), std::string::npos) << err;
}

// Records from many threads and several processes land whole, one per line.
TEST_F(SystemLog, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 8, kPerThread = 300, kChildren = 2;
    const std::string payload(400, 'x');
    auto* log = platform::log::create("com.zelko.test", "threads");
    auto writeMany = [&](int writer) {
        for (int i = 0; i < kPerThread; ++i)
            platform::log::logDefault(log, "w%d i%d %s end", writer, i, payload.c_str());
    };
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            writeMany(100 + c);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(writeMany, t);
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto got = written();
    ASSERT_EQ(got.size(), static_cast<size_t>((kThreads + kChildren) * kPerThread));
    std::regex record(R"(.* <Default> com\.zelko\.test:threads: w(\d+) i(\d+) x{400} end$)");
    std::map<int, int> next;
    for (const auto& l : got) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, record)) << l.substr(0, 200);
        int w = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[w]++) << "writer " << w << " out of order";
    }
}

// The file keeps its name for the newest records; older ones move to ".1" and ".2", each no
// larger than the size, and what is older still is gone.
TEST_F(SystemLog, TheFileRotatesBySizeKeepingItsGenerations) {
    struct Restore {
        platform::log::LogFileRotation saved = platform::log::logFileRotation();
        ~Restore() { platform::log::setLogFileRotation(saved); }
    } restore;
    platform::log::setLogFileRotation({2000, 2});
    auto* log = platform::log::create("com.zelko.test", "rotate");
    const std::string payload(50, 'y');
    constexpr int kRecords = 200;
    for (int i = 0; i < kRecords; ++i) platform::log::logDefault(log, "n%d %s", i, payload.c_str());
    EXPECT_FALSE(std::filesystem::exists(root_("/var/log/system.log.3")));
    std::vector<std::string> all;
    for (const char* name : {"/var/log/system.log.2", "/var/log/system.log.1", "/var/log/system.log"}) {
        ASSERT_TRUE(std::filesystem::exists(root_(name))) << name;
        std::string text = root_.readFile(name);
        EXPECT_LE(text.size(), 2000u) << name;
        auto got = lines(root_(name));
        EXPECT_FALSE(got.empty()) << name;
        all.insert(all.end(), got.begin(), got.end());
    }
    // One run of consecutive records ending with the last.
    std::regex record(R"(.* com\.zelko\.test:rotate: n(\d+) y{50}$)");
    int expected = -1;
    for (const auto& l : all) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, record)) << l;
        int n = std::stoi(m[1]);
        if (expected >= 0) {
            EXPECT_EQ(n, expected) << "a record lost in the middle";
        }
        expected = n + 1;
    }
    EXPECT_EQ(expected, kRecords);
    EXPECT_GT(all.size(), 20u);
}

// A process whose standard error is its log file (a service's redirect) goes on printing into
// the file by its name after a rotation, not into the generation that was moved aside.
TEST_F(SystemLog, StandardErrorSentToTheFileFollowsItsRotation) {
    const std::string path = root_("/var/log/system.log");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(2);
        platform::log::setLogFileRotation({2000, 2});
        auto* log = platform::log::create("com.zelko.test", "stderr-rotate");
        for (int i = 0; i < 100; ++i) platform::log::logDefault(log, "n%d %s", i, std::string(50, 'z').c_str());
        std::fputs("printed after the rotation\n", stderr);
        std::fflush(stderr);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(std::filesystem::exists(path + ".1")) << "no rotation";
    EXPECT_NE(root_.readFile("/var/log/system.log").find("printed after the rotation"), std::string::npos);
    for (const char* old : {"/var/log/system.log.1", "/var/log/system.log.2"}) {
        if (std::filesystem::exists(root_(old))) {
            EXPECT_EQ(root_.readFile(old).find("printed after the rotation"), std::string::npos) << old;
        }
    }
}

// Printable runs are copied whole between the characters that are escaped.
TEST(LogLine, EscapesControlCharactersBetweenPrintableRuns) {
    const struct {
        std::string text, line;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a\tb", "a\tb"},
        {"\x01start", "\\x01start"},
        {"end\x7f", "end\\x7f"},
        {"one\ntwo\rthree\x1b[0m", "one\\ntwo\\rthree\\x1b[0m"},
        {std::string("nul\0in", 6), "nul\\x00in"},
        {"\x02\x03", "\\x02\\x03"},
        {"trailing newlines go\n\r\n", "trailing newlines go"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        std::string line = "prefix: ";
        platform::log::appendEscaped(line, c.text);
        EXPECT_EQ(line, "prefix: " + c.line) << c.line;
    }
}

}  // namespace
