#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "installation/lib/delta_update.h"
#include "installation/lib/tests/TestLog.h"

namespace {

class HardlinkCopy : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    struct stat statOf(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(lstat(root(p).c_str(), &st), 0) << p;
        return st;
    }
    bool copy(const std::string& from, const std::string& to, uint64_t* usage = nullptr) {
        return hardlink_copy_hierarchy(root(from).c_str(), root(to).c_str(), nullptr, nullptr, nullptr,
                                       nullptr, nullptr, usage);
    }
};

TEST_F(HardlinkCopy, DirectoriesMadeFilesLinkedLinksCopied) {
    root.writeFile("/src/A.app/bin", std::string(10000, 'b'), 0755);
    root.writeFile("/src/A.app/res/r.txt", "r", 0600);
    ASSERT_EQ(symlink("res/r.txt", root("/src/A.app/alias").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", root("/src/A.app/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(root("/src/A.app/fifo").c_str(), 0600), 0);
    ASSERT_EQ(chmod(root("/src/A.app/res").c_str(), 0500), 0);
    ASSERT_EQ(mkdir(root("/dst").c_str(), 0755), 0);
    uint64_t usage = 0;
    ASSERT_TRUE(copy("/src/A.app", "/dst/A.app", &usage));
    EXPECT_EQ(statOf("/dst/A.app/bin").st_ino, statOf("/src/A.app/bin").st_ino);
    EXPECT_EQ(statOf("/dst/A.app/res/r.txt").st_ino, statOf("/src/A.app/res/r.txt").st_ino);
    EXPECT_EQ(statOf("/dst/A.app/fifo").st_ino, statOf("/src/A.app/fifo").st_ino);
    EXPECT_EQ(std::filesystem::read_symlink(root("/dst/A.app/alias")), "res/r.txt");
    EXPECT_EQ(std::filesystem::read_symlink(root("/dst/A.app/dangling")), "nowhere");
    EXPECT_EQ(statOf("/dst/A.app/res").st_mode & 07777, 0500u) << "the source's exact mode once filled";
    EXPECT_EQ(statOf("/dst/A.app").st_mode & 07777, statOf("/src/A.app").st_mode & 07777);
    EXPECT_EQ(usage,
              uint64_t(statOf("/src/A.app/bin").st_blocks + statOf("/src/A.app/res/r.txt").st_blocks) * 512);

    // A single file is linked as well.
    ASSERT_TRUE(copy("/src/A.app/bin", "/dst/bin"));
    EXPECT_EQ(statOf("/dst/bin").st_ino, statOf("/src/A.app/bin").st_ino);
}

TEST_F(HardlinkCopy, ADestinationInTheWayOrBehindALinkFails) {
    root.writeFile("/src/pkg/f", "x");
    root.writeFile("/dst/file", "in the way");
    EXPECT_FALSE(copy("/src/pkg", "/dst/file"));
    EXPECT_EQ(log.grep("Entity exists at " + root("/dst/file") + " but it's not a directory").size(), 1u);
    root.writeFile("/dst/pkg/f", "already");
    EXPECT_FALSE(copy("/src/pkg", "/dst/pkg"));
    EXPECT_EQ(log.grep("exists at file location in dest path " + root("/dst/pkg/f")).size(), 1u);
    ASSERT_EQ(symlink(root("/dst").c_str(), root("/via").c_str()), 0);
    EXPECT_FALSE(copy("/src/pkg", "/via/new"));
    EXPECT_EQ(log.grep("Failed to realpath parent of").size(), 1u);
    ASSERT_EQ(symlink(root("/dst").c_str(), root("/dst/linked").c_str()), 0);
    EXPECT_FALSE(copy("/src/pkg", "/dst/linked"));
    EXPECT_EQ(log.grep("Found symlink at destination path").size(), 1u);
    EXPECT_FALSE(copy("/src/missing", "/dst/missing"));
    EXPECT_FALSE(hardlink_copy_hierarchy(root("/src/pkg").c_str(), root("/dst/m").c_str(), "/manifest",
                                         nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(HardlinkCopy, FilesThatCannotBeLinkedAreCopiedWithTheirMetadata) {
    // Another file system than the scratch root's, where a hard link cannot go.
    std::string shm = "/dev/shm/hardlinkcopy-XXXXXX";
    if (access("/dev/shm", W_OK) != 0 || !mkdtemp(shm.data())) GTEST_SKIP() << "no /dev/shm";
    struct stat a, b;
    ASSERT_EQ(stat("/dev/shm", &a), 0);
    ASSERT_EQ(stat(root.path().c_str(), &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the scratch root's device";
    std::string file = shm + "/pkg/f";
    std::filesystem::create_directories(shm + "/pkg");
    {
        int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "data", 4), 4);
        close(fd);
    }
    bool ok = hardlink_copy_hierarchy((shm + "/pkg").c_str(), root("/pkg").c_str(), nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
    std::filesystem::remove_all(shm);
    ASSERT_TRUE(ok);
    EXPECT_EQ(root.readFile("/pkg/f"), "data");
    EXPECT_EQ(statOf("/pkg/f").st_mode & 07777, 0640u);
    EXPECT_EQ(log.grep("link of " + shm + "/pkg/f to " + root("/pkg/f") + " failed").size(), 1u);
}

}  // namespace
