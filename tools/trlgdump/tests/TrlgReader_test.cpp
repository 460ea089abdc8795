#include "tools/trlgdump/TrlgReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/scratch/ScratchRoot.h"

namespace {

const uint8_t kTwoRecords[] = {
    0,    0,    0,    13,   0, 0, 0, 75, 0, 0, 0x13, 0x88, 0,  // command record with 4 payload bytes
    0x03, 0x0C, 0x00, 0x00, 0, 0, 0, 11, 0, 0, 0,    76,   0, 0, 0, 0, 251,  // note "hi"
    'h',  'i',
};

TEST(TrlgReader, ParsesRecordsBackToBack) {
    trlg::ReadResult r = trlg::parse(kTwoRecords, sizeof kTwoRecords);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].seconds, 75u);
    EXPECT_EQ(r.records[0].microseconds, 5000u);
    EXPECT_EQ(trlg::formatRecord(r.records[0]), "1970-01-01T00:01:15.005000Z CMD 03 0C 00 00");
    EXPECT_EQ(trlg::formatRecord(r.records[1]), "1970-01-01T00:01:16.000000Z NOTE hi");
}

TEST(TrlgReader, StopsAtMalformedRecords) {
    struct {
        size_t size;
        const char* error;
        size_t offset;
    } cases[] = {
        {sizeof kTwoRecords - 1, "record runs past the end of the file", 17},
        {17 + 5, "truncated record header", 17},
    };
    for (auto& c : cases) {
        trlg::ReadResult r = trlg::parse(kTwoRecords, c.size);
        EXPECT_EQ(r.records.size(), 1u);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.errorOffset, c.offset);
    }
    uint8_t shortLength[13] = {0, 0, 0, 8};
    EXPECT_EQ(trlg::parse(shortLength, sizeof shortLength).error, "record length below 9");
}

TEST(TrlgReader, ToolDumpsAFile) {
    zelko::testing::ScratchRoot root;
    std::string path = root.path() + "/t.trlg";
    std::ofstream(path, std::ios::binary).write((const char*)kTwoRecords, sizeof kTwoRecords);
    const char* build = getenv("ZELKO_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    // The stamps are UTC: the reader's own time zone does not move them.
    std::string cmd = "TZ=Asia/Tokyo " + std::string(build) + "/tools/trlgdump/trlgdump " + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, "1970-01-01T00:01:15.005000Z CMD 03 0C 00 00\n1970-01-01T00:01:16.000000Z NOTE hi\n");
}

TEST(TrlgReader, RefusesWhatIsNotARegularFile) {
    // A device would be read without end, a FIFO would wait for a writer: each is refused at once.
    zelko::testing::ScratchRoot root;
    const std::string fifo = root.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/zero"), fifo, root.path()}) {
        SCOPED_TRACE(path);
        trlg::ReadResult r = trlg::readFile(path);
        EXPECT_TRUE(r.records.empty());
        EXPECT_EQ(r.error.rfind("cannot read " + path + ": ", 0), 0u) << r.error;
    }
}

}  // namespace
