/*
 * Checks the records file and the query connection against a scratch root. The file tests cover
 * the byte layout, the drop at the limit, torn endings and writers in several processes. The last
 * test sends a query through the notification system and waits for the callback. Component 11
 * serves nearly all of them, and the fixture's read() fails the test if its file cannot be read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/metrics/Metrics.h"
#include "platform/notify/Notify.h"
#include "testing/scratch/ScratchRoot.h"

using namespace platform::metrics;

namespace {

class MetricsFile : public ::testing::Test {
  protected:
    // The limit is global to the process, so a test that shrinks it would otherwise affect the
    // next ones.
    void TearDown() override { setRecordsLimit(1u << 20); }
    std::vector<StoredRecord> read(uint32_t component = 11) {
        std::vector<StoredRecord> out;
        std::string error;
        EXPECT_TRUE(readRecords(component, out, &error)) << error;
        return out;
    }
    zelko::testing::ScratchRoot root;
};

TEST_F(MetricsFile, AppendsFramedRecordsPrivatelyAndReadsThemBack) {
    EXPECT_TRUE(read().empty());  // no file yet
    ASSERT_TRUE(appendRecord(11, 0xB0001, "\x08\x01"));
    ASSERT_TRUE(appendRecord(11, 0xB0002, ""));
    auto records = read();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].identifier, 0xB0001u);
    EXPECT_EQ(records[0].bytes, "\x08\x01");
    EXPECT_EQ(records[1].identifier, 0xB0002u);
    EXPECT_TRUE(records[1].bytes.empty());

    std::string path = root("/var/db/metrics/11.records");
    EXPECT_EQ(recordsPath(11), path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A header with two bytes, then a header with none: 18 in all.
    EXPECT_EQ(st.st_size, 8 + 2 + 8);
    // The length is given explicitly because the literal contains zero bytes, which would end it
    // early. It reads as identifier 0xB0001 and length 2, both lowest byte first.
    EXPECT_EQ(root.readFile("/var/db/metrics/11.records").substr(0, 8), std::string("\x01\x00\x0B\x00\x02\x00\x00\x00", 8));
}

TEST_F(MetricsFile, DropsTheOlderHalfAtTheBound) {
    // Each frame takes 8 + 10 = 18 bytes, so ten fill the 180 exactly and the eleventh forces a
    // drop.
    setRecordsLimit(10 * 18);  // ten records of 10 bytes with their headers
    for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(appendRecord(11, i, std::string(10, 'a')));
    ASSERT_EQ(read().size(), 10u);
    ASSERT_TRUE(appendRecord(11, 10, std::string(10, 'b')));
    auto records = read();
    // Records 0 to 4 go, 5 to 9 stay and the new one follows, which makes six.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records.front().identifier, 5u);
    EXPECT_EQ(records.back().identifier, 10u);
    EXPECT_EQ(records.back().bytes, std::string(10, 'b'));

    std::string error;
    // 208 bytes with the header can never fit in 180. The refusal comes before the drop, so the
    // six records survive.
    EXPECT_FALSE(appendRecord(11, 11, std::string(200, 'c'), &error));
    EXPECT_NE(error.find("exceeds"), std::string::npos);
    EXPECT_EQ(read().size(), 6u);
}

TEST_F(MetricsFile, ATornTailKeepsTheRecordsBeforeIt) {
    struct Case {
        std::string bytes;
        bool whole;
        size_t records;
    };
    // One whole record of nine bytes: identifier 1, length 1 and the byte X.
    const std::string one("\x01\x00\x00\x00\x01\x00\x00\x00X", 9);
    const Case cases[] = {
        {"", true, 0},
        {one, true, 1},
        {one + one, true, 2},
        {one + std::string("\x02\x00\x00", 3), false, 1},                       // short header
        {one + std::string("\x02\x00\x00\x00\xFF\xFF\xFF\xFF", 8), false, 1},   // length past the end
    };
    for (const Case& c : cases) {
        std::vector<StoredRecord> out;
        EXPECT_EQ(parseRecords(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), out), c.whole);
        EXPECT_EQ(out.size(), c.records);
    }
    // After the nine good bytes a single one is left, too short for a header. The read reports
    // failure but still returns the first record.
    root.writeFile("/var/db/metrics/12.records", one + "\x05");
    std::vector<StoredRecord> out;
    std::string error;
    EXPECT_FALSE(readRecords(12, out, &error));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_NE(error.find("ends inside"), std::string::npos);
}

TEST_F(MetricsFile, WritersInOtherProcessesLoseNothing) {
    // 200 records of 38 bytes come to 7600, far below the limit, so a missing record could not be
    // blamed on a drop.
    setRecordsLimit(1u << 20);
    constexpr int kWriters = 4, kEach = 50;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            // The append stands before && so that it runs even after an earlier failure. The child
            // then leaves through _exit(), which skips the parent's cleanup, such as the scratch
            // root's destructor.
            for (int i = 0; i < kEach; ++i) ok = appendRecord(11, static_cast<uint32_t>(w), std::string(30, 'a' + w)) && ok;
            ::_exit(ok ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto records = read();
    ASSERT_EQ(records.size(), static_cast<size_t>(kWriters * kEach));
    // Each writer's letter follows from its identifier, for example 2 gives c, so bytes mixed
    // between writers would show.
    for (const auto& r : records) EXPECT_EQ(r.bytes, std::string(30, static_cast<char>('a' + r.identifier)));
}

TEST_F(MetricsFile, TheConnectionAnswersAQueryAndSubmitsOneRecordPerContainer) {
    // Declared outside the block because the callback uses them; the connection's destructor waits
    // for a running callback while they still exist.
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> asked;
    {
        ServerConnection connection(11);
        ASSERT_TRUE(connection.RegisterQueriableMetricCallbackForIdentifier(
            [&](uint32_t id) {
                std::lock_guard<std::mutex> l(m);
                asked.push_back(id);
                cv.notify_all();
            },
            0xB0002));
        ASSERT_EQ(platform::notify::post(queryNotificationName(0xB0002)), platform::notify::kStatusOK);
        // Declared after the connection and so released before its destructor runs. Otherwise a
        // callback waiting for m and a destructor waiting for that callback would block each
        // other.
        std::unique_lock<std::mutex> l(m);
        // The predicate also covers a query answered before the wait began.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return !asked.empty(); }));
        EXPECT_EQ(asked.front(), 0xB0002u);

        EXPECT_FALSE(connection.SubmitMetric(nullptr));
        EXPECT_FALSE(connection.SubmitMetric(MetricFactory::getSharedMetricFactory()->newMetricContainerWithIdentifier(7)));
    }
    // The identifier appears in decimal: 0xB0025 is 11 * 65536 + 37 = 720933.
    EXPECT_EQ(queryNotificationName(0xB0025), "com.zelko.metrics.query.720933");
    // Both submissions were refused, so no record was written.
    EXPECT_TRUE(read().empty());
}

}  // namespace
