#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "installation/lib/patch_file.h"
#include "installation/lib/tests/TestLog.h"

namespace {

std::string bz(const std::string& data) {
    std::vector<char> out(data.size() + data.size() / 100 + 1024);
    unsigned int length = unsigned(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                       unsigned(data.size()), 9, 0, 0),
              BZ_OK);
    return std::string(out.data(), length);
}

std::string le64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = char((v >> (8 * i)) & 0xff);
    return s;
}

// Sign and magnitude, as the format stores numbers.
std::string number(int64_t v) {
    return v < 0 ? le64(uint64_t(-v) | (uint64_t(1) << 63)) : le64(uint64_t(v));
}

struct Tuple {
    int64_t x, y, z;
};

std::string craft(const std::vector<Tuple>& tuples, const std::string& diff, const std::string& extra,
                  uint64_t newSize) {
    std::string control;
    for (auto& t : tuples) control += number(t.x) + number(t.y) + number(t.z);
    std::string c = bz(control), d = bz(diff), e = bz(extra);
    return "BSDIFF40" + le64(c.size()) + le64(d.size()) + le64(newSize) + c + d + e;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

class PatchFile : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    TestLog log{root};

    // Our result for old + patch; nullopt-like false when refused.
    bool ours(const std::string& oldPath, const std::string& patchPath, std::string* out) {
        std::string outPath = root("/work/ours");
        unlink(outPath.c_str());
        int fd = open(outPath.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        EXPECT_GE(fd, 0);
        int rc = patch_file(oldPath.c_str(), patchPath.c_str(), fd);
        close(fd);
        *out = root.readFile("/work/ours");
        return rc == 0;
    }
    bool bspatch(const std::string& oldPath, const std::string& patchPath, std::string* out) {
        std::string outPath = root("/work/theirs");
        unlink(outPath.c_str());
        std::string command = "bspatch '" + oldPath + "' '" + outPath + "' '" + patchPath + "' 2>/dev/null";
        int status = std::system(command.c_str());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
        *out = root.readFile("/work/theirs");
        return true;
    }
    // Both appliers on a valid patch must give the same bytes.
    void agree(const std::string& oldData, const std::string& patch, const std::string* expected = nullptr) {
        std::string oldPath = root.writeFile("/work/old", oldData);
        std::string patchPath = root.writeFile("/work/patch", patch);
        std::string a, b;
        ASSERT_TRUE(bspatch(oldPath, patchPath, &b));
        ASSERT_TRUE(ours(oldPath, patchPath, &a));
        EXPECT_EQ(a.size(), b.size());
        EXPECT_TRUE(a == b);
        if (expected) {
            EXPECT_TRUE(a == *expected);
        }
    }
};

TEST_F(PatchFile, PatchesMadeByBsdiffGiveWhatBspatchGives) {
    std::string base = randomBytes(300000, 1);
    std::string edited = base;
    for (size_t i = 1000; i < edited.size(); i += 4099) edited[i] = char(edited[i] ^ 0x5a);
    std::string moved = base.substr(150000) + randomBytes(5000, 2) + base.substr(0, 150000);
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    std::string text2 = text;
    text2.insert(50000, "inserted paragraph\n");
    text2.erase(120000, 3000);
    struct Case {
        const char* name;
        std::string oldData, newData;
    } cases[] = {
        {"scattered byte changes", base, edited},
        {"halves swapped with new bytes between", base, moved},
        {"text with insertion and deletion", text, text2},
        {"grown from one byte", "a", randomBytes(70000, 3)},
        {"shrunk to one byte", base, "b"},
        {"unrelated", randomBytes(100000, 4), randomBytes(90000, 5)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string oldPath = root.writeFile("/work/old", c.oldData);
        std::string newPath = root.writeFile("/work/new", c.newData);
        std::string patchPath = root("/work/patch");
        std::string command = "bsdiff '" + oldPath + "' '" + newPath + "' '" + patchPath + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::string theirs, mine;
        ASSERT_TRUE(bspatch(oldPath, patchPath, &theirs));
        ASSERT_TRUE(ours(oldPath, patchPath, &mine));
        EXPECT_TRUE(mine == theirs);
        EXPECT_TRUE(mine == c.newData);
    }
}

TEST_F(PatchFile, CraftedValidPatchesAgreeWithBspatch) {
    std::string old = randomBytes(250000, 7);
    {
        SCOPED_TRACE("backward seek re-reads the old start");
        std::string diff(2000, '\x01');
        std::string expected;
        for (int i = 0; i < 1000; ++i) expected += char(old[i] + 1);
        expected += "XYZ";
        for (int i = 0; i < 1000; ++i) expected += char(old[i] + 1);
        agree(old, craft({{1000, 3, -1000}, {1000, 0, 0}}, diff, "XYZ", expected.size()), &expected);
    }
    {
        SCOPED_TRACE("runs over 64 KiB");
        std::string diff(200000, '\0');
        for (size_t i = 0; i < diff.size(); ++i) diff[i] = char(i * 7);
        std::string extra = randomBytes(70000, 8);
        std::string expected;
        for (size_t i = 0; i < 200000; ++i) expected += char(old[i] + diff[i]);
        expected += extra;
        agree(old, craft({{200000, 70000, 10}}, diff, extra, expected.size()), &expected);
    }
    {
        SCOPED_TRACE("forward seek to the old end, then extra only");
        std::string expected = old.substr(0, 10) + "tail";
        agree(old,
              craft({{10, 0, int64_t(old.size()) - 10}, {0, 4, 0}}, std::string(10, '\0'), "tail",
                    expected.size()),
              &expected);
    }
    {
        SCOPED_TRACE("new size 0 reads no stream");
        std::string empty;
        agree(old, "BSDIFF40" + le64(0) + le64(0) + le64(0), &empty);
    }
}

TEST_F(PatchFile, MalformedPatchesAreRefused) {
    std::string old = randomBytes(1000, 9);
    std::string good = craft({{100, 4, 0}}, std::string(100, '\0'), "abcd", 104);
    std::string control = bz(number(100) + number(4) + number(0));
    std::string truncatedHeader = good;
    truncatedHeader.replace(8, 8, le64(control.size() - 5));
    std::string corruptStream = good;
    corruptStream[32 + 20] = char(corruptStream[32 + 20] ^ 0xff);
    struct Case {
        const char* name;
        std::string patch;
        const char* logged;
    } cases[] = {
        {"shorter than the header", "BSDIFF40" + le64(0), "failed to read header"},
        {"another magic", "BSDIFF41" + good.substr(8), "bad magic"},
        {"control length past the patch", "BSDIFF40" + le64(1u << 20) + good.substr(16), "exceed the patch"},
        {"lengths past the patch together", "BSDIFF40" + le64(100) + le64(100) + good.substr(24),
         "exceed the patch"},
        {"negative new size", good.substr(0, 24) + number(-5) + good.substr(32), "negative length"},
        {"control region cut short", truncatedHeader, "BZ2_bzRead failed"},
        {"corrupt control stream", corruptStream, "failed to read control block"},
        {"negative x", craft({{-100, 4, 0}}, std::string(100, '\0'), "abcd", 104), "does not fit"},
        {"negative y", craft({{100, -4, 0}}, std::string(100, '\0'), "abcd", 104), "does not fit"},
        {"x past the new size", craft({{105, 0, 0}}, std::string(105, '\0'), "", 104), "does not fit"},
        {"y past the new size", craft({{100, 5, 0}}, std::string(100, '\0'), "abcde", 104), "does not fit"},
        {"old read past the old end", craft({{1001, 0, 0}}, std::string(1001, '\0'), "", 1001),
         "from orig file"},
        {"seek before the old start", craft({{10, 0, -11}, {1, 0, 0}}, std::string(11, '\0'), "", 11),
         "leaves the orig file"},
        {"seek past the old end", craft({{10, 0, 991}, {1, 0, 0}}, std::string(11, '\0'), "", 11),
         "leaves the orig file"},
        {"control ends before the new size", craft({{100, 0, 0}}, std::string(100, '\0'), "", 104),
         "failed to read control block"},
        {"difference stream too short", craft({{100, 4, 0}}, std::string(60, '\0'), "abcd", 104),
         "from diff sect"},
        {"extra stream too short", craft({{100, 4, 0}}, std::string(100, '\0'), "ab", 104),
         "from extra sect"},
        {"extra region missing", good.substr(0, 32 + control.size() + bz(std::string(100, '\0')).size()),
         "from extra sect"},
    };
    std::string oldPath = root.writeFile("/work/old", old);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string patchPath = root.writeFile("/work/patch", c.patch);
        size_t before = log.grep(c.logged).size();
        std::string out;
        EXPECT_FALSE(ours(oldPath, patchPath, &out));
        EXPECT_GT(log.grep(c.logged).size(), before);
        EXPECT_LE(out.size(), 104u);
    }
    std::string out;
    ASSERT_TRUE(ours(oldPath, root.writeFile("/work/patch", good), &out));
    EXPECT_EQ(out.size(), 104u);
}

TEST_F(PatchFile, DeclaredSizeIsCappedAndOutputIsExactlyTheNewSize) {
    std::string patch = craft({{0, 5, 0}}, "", "hello", 5);
    auto reader = [&](const std::string& data) {
        return [&data](int, void* buffer, size_t length, uint64_t offset) -> ssize_t {
            if (offset >= data.size()) return 0;
            size_t n = std::min<size_t>(length, data.size() - offset);
            memcpy(buffer, data.data() + offset, n);
            return ssize_t(n);
        };
    };
    std::string old, out;
    PatchWriter writer = [&](int, const void* buffer, size_t length, uint64_t offset) -> ssize_t {
        if (out.size() < offset + length) out.resize(offset + length);
        memcpy(out.data() + offset, buffer, length);
        return ssize_t(length);
    };
    EXPECT_FALSE(patchFile(reader(old), 0, reader(patch), patch.size(), writer, 4));
    EXPECT_EQ(log.grep("exceeds the limit").size(), 1u);
    EXPECT_TRUE(out.empty());
    uint64_t size = 0;
    EXPECT_TRUE(patchFile(reader(old), 0, reader(patch), patch.size(), writer, 5, &size));
    EXPECT_EQ(out, "hello");
    EXPECT_EQ(size, 5u);

    // An output that held more is cut to the new size.
    std::string oldPath = root.writeFile("/work/old", "");
    std::string patchPath = root.writeFile("/work/patch", patch);
    std::string outPath = root.writeFile("/work/out", std::string(100, 'z'));
    int fd = open(outPath.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(patch_file(oldPath.c_str(), patchPath.c_str(), fd), 0);
    close(fd);
    EXPECT_EQ(root.readFile("/work/out"), "hello");
}

TEST_F(PatchFile, PatchReachedThroughASymbolicLinkIsRefused) {
    std::string oldPath = root.writeFile("/work/old", "");
    root.writeFile("/work/real", craft({{0, 2, 0}}, "", "hi", 2));
    ASSERT_EQ(symlink("real", root("/work/patch").c_str()), 0);
    std::string out;
    EXPECT_FALSE(ours(oldPath, root("/work/patch"), &out));
    EXPECT_EQ(log.grep("open(").size(), 1u);
    EXPECT_TRUE(out.empty());
}

}  // namespace
