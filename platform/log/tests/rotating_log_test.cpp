#include "platform/log/RotatingLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "platform/log/Log.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::log::RotatingLog;

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

off_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The number each "line N" record carries.
int number(const std::string& line) {
    return std::stoi(line.substr(line.rfind(' ') + 1));
}

class DiskLog : public ::testing::Test {
  protected:
    std::string base() const { return root_("/var/mobile/Library/Logs/provisd/provisd.log"); }
    zelko::testing::ScratchRoot root_;
};

TEST_F(DiskLog, RotatesBySizeKeepingCountGenerations) {
    struct Case {
        int count;
        size_t size;
    };
    for (const Case c : {Case{3, 400}, Case{1, 300}, Case{4, 1000}}) {
        RotatingLog log("com.zelko.mobile.provisd", RotatingLog::kNotice);
        ASSERT_TRUE(log.enableDiskLogging(base() + std::to_string(c.count), c.count, c.size));
        const std::string b = base() + std::to_string(c.count);
        for (int i = 0; i < 60; ++i) log.write(RotatingLog::kNotice, "main", "line %d", i);

        EXPECT_FALSE(exists(b)) << "the base name itself is never written";
        EXPECT_FALSE(exists(b + "." + std::to_string(c.count)));
        // Generations from oldest to newest hold consecutive lines ending with the last one.
        std::vector<int> seen;
        for (int g = c.count - 1; g >= 0; --g) {
            std::string path = b + "." + std::to_string(g);
            ASSERT_TRUE(exists(path)) << path;
            EXPECT_LE(sizeOf(path), static_cast<off_t>(c.size)) << path;
            for (const auto& l : lines(path)) seen.push_back(number(l));
        }
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 59);
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
        // Full files: a generation is only rotated away when the next line no longer fits.
        if (c.count > 1) {
            EXPECT_GT(sizeOf(b + ".1"), static_cast<off_t>(c.size) - 120);
        }
    }
}

TEST_F(DiskLog, LevelThresholdAndLineFormat) {
    RotatingLog log("com.zelko.ProvisiaHelperService", RotatingLog::kNotice);
    EXPECT_EQ(RotatingLog::kDefaultFileSize, 262144u);
    ASSERT_TRUE(log.enableDiskLogging(base(), 1));
    EXPECT_TRUE(log.admits(RotatingLog::kError));
    EXPECT_FALSE(log.admits(RotatingLog::kDebug));
    log.write(RotatingLog::kError, "-[PVInstaller performInstallation:]", "%d: %s", 42, "failed");
    log.write(RotatingLog::kNotice, nullptr, "notice");
    log.write(RotatingLog::kDebug, "f", "hidden");
    log.setLevel(RotatingLog::kDebug);
    log.write(RotatingLog::kDebug, "f", "debug %{private}s", "secret");
    auto got = lines(base() + ".0");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(std::regex_match(
        got[0],
        std::regex(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}Z \[\d+:\d+\] <Error> com\.zelko\.ProvisiaHelperService: -\[PVInstaller performInstallation:\]: 42: failed$)")))
        << got[0];
    EXPECT_NE(got[1].find("<Notice> com.zelko.ProvisiaHelperService: notice"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("<Debug> com.zelko.ProvisiaHelperService: f: debug <private>"), std::string::npos);
}

TEST_F(DiskLog, ContinuesAnExistingFileAndCutsOverlongLines) {
    {
        RotatingLog log("id", RotatingLog::kNotice);
        ASSERT_TRUE(log.enableDiskLogging(base(), 2, 300));
        log.write(RotatingLog::kNotice, nullptr, "line 0");
    }
    RotatingLog log("id", RotatingLog::kNotice);
    ASSERT_TRUE(log.enableDiskLogging(base(), 2, 300));
    log.write(RotatingLog::kNotice, nullptr, "line 1");
    EXPECT_EQ(lines(base() + ".0").size(), 2u);
    // Counted from the size found on disk, the third line no longer fits.
    log.write(RotatingLog::kNotice, nullptr, "%s line 2", std::string(150, 'y').c_str());
    EXPECT_EQ(lines(base() + ".1").size(), 2u);
    EXPECT_EQ(lines(base() + ".0").size(), 1u);

    log.write(RotatingLog::kNotice, nullptr, "%s", std::string(1000, 'z').c_str());
    EXPECT_EQ(sizeOf(base() + ".0"), 300);
    auto last = lines(base() + ".0");
    ASSERT_EQ(last.size(), 1u);
}

TEST_F(DiskLog, BadArgumentsAreRefused) {
    RotatingLog log("id", RotatingLog::kNotice);
    EXPECT_FALSE(log.enableDiskLogging(base(), 0));
    EXPECT_FALSE(log.enableDiskLogging(base(), 1, 0));
    EXPECT_FALSE(log.enableDiskLogging("", 1));
    root_.writeFile("/file", "x");
    EXPECT_FALSE(log.enableDiskLogging(root_("/file/sub/log"), 1));
}

TEST_F(DiskLog, WithoutDiskLoggingLinesGoToTheSystemLog) {
    platform::log::Settings s;
    s.file = "/var/log/system.log";
    platform::log::configure(s);
    RotatingLog log("com.zelko.mobile.provisd", RotatingLog::kNotice);
    log.write(RotatingLog::kError, "main", "Failed to get timebase info\n");
    log.write(RotatingLog::kDebug, "main", "not admitted");
    platform::log::writeTo(nullptr, RotatingLog::kNotice, "step4", "Reboot %s", "detected");
    platform::log::writeTo(&log, RotatingLog::kNotice, nullptr, "via handle");
    platform::log::configure({});
    auto got = lines(root_("/var/log/system.log"));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("<Error> com.zelko.mobile.provisd:default: main: Failed to get timebase info"),
              std::string::npos)
        << got[0];
    EXPECT_NE(got[1].find("<Default> :default: step4: Reboot detected"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("com.zelko.mobile.provisd:default: via handle"), std::string::npos) << got[2];
}

TEST_F(DiskLog, ConcurrentWritersKeepLinesWhole) {
    RotatingLog log("id", RotatingLog::kDebug);
    ASSERT_TRUE(log.enableDiskLogging(base(), 50, 4096));
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i)
                log.write(RotatingLog::kNotice, "t", "w%d %s %d", t, "abcdefghij", i);
        });
    for (auto& t : threads) t.join();
    size_t total = 0;
    for (int g = 0; g < 50; ++g) {
        for (const auto& l : lines(base() + "." + std::to_string(g))) {
            ++total;
            EXPECT_TRUE(std::regex_match(l, std::regex(R"(.*<Notice> id: t: w\d abcdefghij \d+$)"))) << l;
        }
    }
    EXPECT_EQ(total, 1200u);
}

}  // namespace
