/*
 * Exercises the log through its public functions against real files: the stored format, refusals,
 * rotation, concurrent writers and a torn tail. Most checks write with registeredEvent and compare
 * what readEvents returns; the first also has plistlib read the file, so that the format is not
 * judged by its own parser alone.
 */
#include "platform/powerlog/PowerLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "testing/powerlog/ReadEvents.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::Value;
namespace powerlog = platform::powerlog;


// The limit is process-wide and would leak from one test into the next, so it is put back to 512
// KiB on both sides of each test.
class PowerLog : public ::testing::Test {
  protected:
    void SetUp() override { powerlog::setFileLimit(512u << 10); }
    void TearDown() override { powerlog::setFileLimit(512u << 10); }

    zelko::testing::ScratchRoot root_;
};

TEST_F(PowerLog, EventsAreStoredAsBinaryListsThatPlistlibReads) {
    ASSERT_TRUE(powerlog::registeredEvent(
        35, "LEScanRequest", Value::dictionary({{"SessionID", "com.example.app"}, {"Scan", true}})));
    // 4000000000 is above the largest int32_t, 2147483647, so a signed 32-bit step on the way
    // would show as a negative duration.
    ASSERT_TRUE(powerlog::registeredEvent(
        35, "PowerA2DPSession", Value::dictionary({{"Duration", uint32_t(4000000000u)}, {"PercentageEPAPower", 30u}})));
    EXPECT_EQ(readPowerLogWithPlistlib(root_.path()),
              "35 LEScanRequest Scan=True SessionID='com.example.app'\n"
              "35 PowerA2DPSession Duration=4000000000 PercentageEPAPower=30\n");

    std::vector<powerlog::Event> events;
    ASSERT_TRUE(powerlog::readEvents(events));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].client, 35);
    EXPECT_EQ(events[1].name, "PowerA2DPSession");
    // 1.6e9 is September 2020 in Unix time. Binary property lists count dates from 2001, which
    // gives a much smaller number, so a missing conversion fails here.
    EXPECT_GT(events[0].timestamp, 1.6e9);

    struct stat st {};
    ASSERT_EQ(::stat(powerlog::eventsPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PowerLog, RefusesWhatItCannotStore) {
    // Small enough that the 300-character string in the last case exceeds it by itself.
    powerlog::setFileLimit(256);
    struct Case {
        const char* what;
        std::string name;
        Value payload;
    } cases[] = {
        {"no name", "", Value::dictionary({})},
        {"not a dictionary", "E", Value::array({1})},
        {"not storable", "E", Value::dictionary({{"bad", std::string("\xff\xfe")}})},
        {"larger than the bound", "E", Value::dictionary({{"k", std::string(300, 'x')}})},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(powerlog::registeredEvent(35, c.name, c.payload, 0, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    // A refused event must leave no record behind, not even a partial one.
    std::vector<powerlog::Event> events;
    ASSERT_TRUE(powerlog::readEvents(events));
    EXPECT_TRUE(events.empty());
}

TEST_F(PowerLog, RotatesAtTheBoundAndKeepsTheNewestEvents) {
    powerlog::setFileLimit(600);
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(powerlog::registeredEvent(35, "E", Value::dictionary({{"n", i}})));
    struct stat current {}, rotated {};
    ASSERT_EQ(::stat(powerlog::eventsPath().c_str(), &current), 0);
    ASSERT_EQ(::stat(powerlog::rotatedPath().c_str(), &rotated), 0);
    EXPECT_LE(current.st_size, 600);
    EXPECT_LE(rotated.st_size, 600);

    std::vector<powerlog::Event> events;
    ASSERT_TRUE(powerlog::readEvents(events));
    ASSERT_FALSE(events.empty());
    // Two files hold at most 1200 bytes. The four key names and the length prefix take 37 bytes a
    // record, so 40 records need over 1480 and the oldest must have been dropped.
    ASSERT_LT(events.size(), 40u);
    // Oldest first, nothing lost between the two files, and the last one kept.
    const int64_t first = *events.front().payload.getInt("n");
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(*events[i].payload.getInt("n"), first + int64_t(i));
    EXPECT_EQ(*events.back().payload.getInt("n"), 39);
}

TEST_F(PowerLog, WritersInSeveralProcessesLoseNothing) {
    // Large enough for all 100 small records, so that no rotation drops events and the final count
    // can be exact.
    powerlog::setFileLimit(1u << 20);
    constexpr int kEach = 50;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status; _exit runs no destructors, so the fixture is torn
    // down once, by the parent.
    if (child == 0) {
        bool ok = true;
        // The call stands left of && so that a failed event does not keep the later ones from
        // being written.
        for (int i = 0; i < kEach; ++i)
            ok = powerlog::registeredEvent(35, "Child", Value::dictionary({{"n", i}})) && ok;
        ::_exit(ok ? 0 : 1);
    }
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(powerlog::registeredEvent(35, "Parent", Value::dictionary({{"n", i}})));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<powerlog::Event> events;
    ASSERT_TRUE(powerlog::readEvents(events));
    EXPECT_EQ(events.size(), 2u * kEach);
}

TEST_F(PowerLog, ATornFileIsReportedWithTheEventsBeforeTheTear) {
    ASSERT_TRUE(powerlog::registeredEvent(35, "E", Value::dictionary({{"n", 1}})));
    {
        std::ofstream f(powerlog::eventsPath(), std::ios::app | std::ios::binary);
        // The prefix announces 64 bytes (0x40) but 7 follow, so parsing stops here after the
        // intact first record.
        f.write("\x40\x00\x00\x00partial", 11);
    }
    std::vector<powerlog::Event> events;
    std::string error;
    EXPECT_FALSE(powerlog::readEvents(events, &error));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_NE(error.find("torn"), std::string::npos);
}

}  // namespace
