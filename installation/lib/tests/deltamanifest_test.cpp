#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "installation/lib/delta_update.h"
#include "installation/lib/tests/TestLog.h"

namespace {

const std::string kHash(64, 'c');

class DeltaManifest : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    platform::Value devices{platform::Value::Array{platform::Value("Watch4"), platform::Value("Watch5")}};

    void SetUp() override {
        root.writeFile("/src/A.app/Info.plist", "plist");
        root.writeFile("/src/A.app/a/z", "z");
        root.writeFile("/src/A.app/a.txt", "t");
        root.writeFile("/src/A.app/b/c", "c");
        std::mt19937 rng(3);
        std::string bin(100000, '\0');
        for (auto& c : bin) c = char(rng());
        root.writeFile("/src/A.app/bin", bin, 0755);
    }
    void resetDestination() {
        std::filesystem::remove_all(root("/dst"));
        ASSERT_EQ(mkdir(root("/dst").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(root("/dst/A.app").c_str(), 0755), 0);
    }
    bool run(const std::string& manifest, const platform::Value* expectedDevices) {
        std::string path = root.writeFile("/pkg/manifest", manifest);
        return hardlink_copy_hierarchy(root("/src/A.app").c_str(), root("/dst/A.app").c_str(), path.c_str(),
                                       "1.0", "1", kHash.c_str(), expectedDevices, nullptr);
    }
    ino_t inode(const std::string& p) {
        struct stat st {};
        return lstat(root(p).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // A patch made by bsdiff from the installed bin to `newData`, placed in the package.
    std::string makePatch(const std::string& newData) {
        std::string newPath = root.writeFile("/work/new", newData);
        std::string command =
            "bsdiff '" + root("/src/A.app/bin") + "' '" + newPath + "' '" + root("/dst/A.app/bin") + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        chmod(root("/dst/A.app/bin").c_str(), 0644);
        return newData;
    }
};

TEST_F(DeltaManifest, ManifestCases) {
    const std::string f1 = "jvqD\n1\n1.0 1\n";
    const std::string f3 = "jvqD\n3\n1.0 1\n" + kHash + "\n";
    struct Case {
        const char* name;
        std::string manifest;
        std::function<void()> package;
        bool ok;
        const char* logged;
        bool withDevices = true;
    } cases[] = {
        {"end marker first carries everything over", f1 + "xEOF\n", [] {}, true, "Hit EOF"},
        {"end marker first clashes with a supplied file", f1 + "xEOF\n",
         [&] { root.writeFile("/dst/A.app/a.txt", "new"); }, false, "exists at file location in dest path"},
        {"a.txt listed before a/z is never reached", f1 + "=a.txt\t5\n=a/z\t5\nxEOF\n", [] {}, false,
         "still commands remaining in manifest"},
        {"a/z before a.txt", f1 + "=a/z\t5\n=a.txt\t5\nxEOF\n", [] {}, true, "matched relpath a.txt"},
        {"supplied directory leaves its subtree out", f1 + "+a\n-b/c\nxEOF\n",
         [&] { root.writeFile("/dst/A.app/a/new", "n"); }, true, "Skipping directory"},
        {"format 2 digest in uppercase", "jvqD\n2\n1.0 1\n" + std::string(64, 'C') + "\nxEOF\n", [] {}, false,
         "compare of info plist hash failed"},
        {"two spaces give an empty device name", f3 + "Watch4  Watch5\nxEOF\n", [] {}, false,
         "Patch listed devices that were not in expected supported devices"},
        {"devices match, duplicates ignored", f3 + "Watch5 Watch4 Watch5\nxEOF\n", [] {}, true, "Hit EOF"},
        {"a device missing from the manifest", f3 + "Watch4\nxEOF\n", [] {}, false,
         "Expected supported devices had devices that were not in patch"},
        {"no devices in the manifest, some installed", f3 + "\nxEOF\n", [] {}, false,
         "Existing app lists supported devices but there were none"},
        {"devices in the manifest, none installed", f3 + "Watch4\nxEOF\n", [] {}, false,
         "Target app had no supported devices but patch did", false},
        {"header only", f1, [] {}, false, "Failed to read first manifest command"},
        {"last record without terminator", f1 + "=a/z\t5\nxEOF", [] {}, false,
         "Failed to read arg1 of command 120"},
        {"touch time 0", f1 + "=a/z\t0\nxEOF\n", [] {}, false,
         "Invalid touch time \"0\" found for path \"a/z\""},
        // Numbers are all digits: what strtol would read a prefix of is refused.
        {"format with trailing text", "jvqD\n2x\n1.0 1\n" + kHash + "\nxEOF\n", [] {}, false,
         "Manifest had invalid version: 0"},
        {"empty format", "jvqD\n\n1.0 1\nxEOF\n", [] {}, false, "Manifest had invalid version: 0"},
        {"touch time with trailing text", f1 + "=a/z\t12abc\nxEOF\n", [] {}, false,
         "Invalid touch time \"12abc\" found for path \"a/z\""},
        {"signed touch time", f1 + "=a/z\t+5\nxEOF\n", [] {}, false, "Invalid touch time \"+5\""},
        {"touch time past 64 bits", f1 + "=a/z\t9223372036854775808\nxEOF\n", [] {}, false,
         "Invalid touch time \"9223372036854775808\""},
        {"wrong magic", "jvqX\n1\n1.0 1\nxEOF\n", [] {}, false, "Stream had invalid magic: jvqX"},
        {"format 4", "jvqD\n4\n1.0 1\nxEOF\n", [] {}, false, "Manifest had invalid version: 4"},
        {"other source version", "jvqD\n1\n1.1 1\nxEOF\n", [] {}, false,
         "Got manifest for version \"1.1 1\", but expected version \"1.0 1\""},
        {"unknown command byte", f1 + "?a\nxEOF\n", [] {}, false, "Stream had invalid command: 63"},
        {"malformed end marker", f1 + "xEND\n", [] {}, false, "Got malformed EOF marker"},
        {"path field of 1023 bytes", f1 + "+" + std::string(1023, 'p') + "\nxEOF\n", [] {}, false,
         "Failed to read arg1 of command 43"},
        {"patch record without a patch in the package", f1 + "^bin\nxEOF\n", [] {}, false,
         "Entity does not exist at file location in dest path"},
        {"patch destination is a directory", f1 + "^bin\nxEOF\n",
         [&] { ASSERT_EQ(mkdir(root("/dst/A.app/bin").c_str(), 0755), 0); }, false, "is not a regular file"},
        {"patch destination is a symbolic link", f1 + "^bin\nxEOF\n",
         [&] { ASSERT_EQ(symlink("../../src/A.app/bin", root("/dst/A.app/bin").c_str()), 0); }, false,
         "Found symlink at destination path"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetDestination();
        c.package();
        size_t before = log.grep(c.logged).size();
        EXPECT_EQ(run(c.manifest, c.withDevices ? &devices : nullptr), c.ok);
        EXPECT_GT(log.grep(c.logged).size(), before);
    }
}

TEST_F(DeltaManifest, CarriedEntriesAreLinkedAndLeftOutOnesAreNot) {
    resetDestination();
    root.writeFile("/dst/A.app/a/new", "n");
    ASSERT_TRUE(run("jvqD\n1\n1.0 1\n+a\n=a.txt\t7\n-b/c\nxEOF\n", nullptr));
    EXPECT_EQ(inode("/dst/A.app/a.txt"), inode("/src/A.app/a.txt"));
    EXPECT_EQ(inode("/dst/A.app/Info.plist"), inode("/src/A.app/Info.plist"));
    EXPECT_EQ(inode("/dst/A.app/a/z"), 0u);
    EXPECT_EQ(root.readFile("/dst/A.app/a/new"), "n");
    EXPECT_EQ(inode("/dst/A.app/b/c"), 0u);
    EXPECT_NE(inode("/dst/A.app/b"), 0u);
}

TEST_F(DeltaManifest, PatchRecordRebuildsTheFileThroughItsPatch) {
    resetDestination();
    std::string next = root.readFile("/src/A.app/bin");
    next.insert(5000, "inserted");
    next.replace(60000, 100, std::string(100, 'q'));
    makePatch(next);
    ASSERT_TRUE(run("jvqD\n1\n1.0 1\n^bin\nxEOF\n", nullptr));
    EXPECT_TRUE(root.readFile("/dst/A.app/bin") == next);
    struct stat st {};
    ASSERT_EQ(lstat(root("/dst/A.app/bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(st.st_ino, inode("/src/A.app/bin"));
    std::string original = root.readFile("/src/A.app/bin");
    EXPECT_EQ(original.size(), 100000u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root("/dst/A.app")), {}), 5);
}

TEST_F(DeltaManifest, CorruptPatchLeavesNoTemporaryFile) {
    resetDestination();
    root.writeFile("/dst/A.app/bin", "BSDIFF40 but nothing valid after it");
    EXPECT_FALSE(run("jvqD\n1\n1.0 1\n^bin\nxEOF\n", nullptr));
    EXPECT_EQ(log.grep("patch_file failed for").size(), 1u);
    for (auto& e : std::filesystem::directory_iterator(root("/dst/A.app")))
        EXPECT_EQ(e.path().filename().string().find("bin."), std::string::npos) << e.path();
    EXPECT_EQ(root.readFile("/dst/A.app/bin"), "BSDIFF40 but nothing valid after it");
}

TEST_F(DeltaManifest, ManifestReachedThroughASymbolicLinkIsRefused) {
    resetDestination();
    root.writeFile("/pkg/real", "jvqD\n1\n1.0 1\nxEOF\n");
    ASSERT_EQ(symlink("real", root("/pkg/link").c_str()), 0);
    EXPECT_FALSE(hardlink_copy_hierarchy(root("/src/A.app").c_str(), root("/dst/A.app").c_str(),
                                         root("/pkg/link").c_str(), "1.0", "1", nullptr, nullptr, nullptr));
    EXPECT_EQ(log.grep("Could not open").size(), 1u);
    EXPECT_EQ(log.grep("Failed to open manifest").size(), 1u);
}

}  // namespace
