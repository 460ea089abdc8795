/*
 * Checks how paths resolve under different roots and how directories are created on a real file
 * system. ZELKO_ROOT is shared by the whole process, so the first test unsets it when done. The
 * other two declare a ScratchRoot before they resolve any path.
 */
#include "platform/paths/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/scratch/ScratchRoot.h"

namespace {

TEST(Paths, ResolveBelowRoot) {
    struct Case {
        const char* root;
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/", "/var/mobile", "/var/mobile"},
        {"", "/var/mobile", "/var/mobile"},
        {"/tmp/r", "/var/mobile", "/tmp/r/var/mobile"},
        {"/tmp/r/", "/var/mobile", "/tmp/r/var/mobile"},
        {"/tmp/r", "etc/x", "/tmp/r/etc/x"},
        {"/tmp/r", "", "/tmp/r"},
        {"/", "", "/"},
    };
    for (const auto& c : cases) {
        ::setenv("ZELKO_ROOT", c.root, 1);
        EXPECT_EQ(platform::paths::resolve(c.path), c.expected) << c.root << " + " << c.path;
    }
    ::unsetenv("ZELKO_ROOT");
    EXPECT_EQ(platform::paths::resolve("/a"), "/a");
}

TEST(Paths, MakeDirectoriesCreatesParentsAndRejectsFiles) {
    zelko::testing::ScratchRoot scratch;
    std::string deep = platform::paths::resolve("/a/b/c");
    ASSERT_TRUE(platform::paths::makeDirectories(deep));
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(platform::paths::makeDirectories(deep));  // already there is fine

    std::string file = platform::paths::resolve("/a/file");
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // The file itself passes as EEXIST, but mkdir below it fails with ENOTDIR, so the loop returns
    // false.
    EXPECT_FALSE(platform::paths::makeDirectories(file + "/sub"));
}

// A private directory is made or closed to 0700, and a link or a file in its place is refused.
TEST(Paths, PrivateDirectoriesAreClosedToOthersAndNeverALink) {
    zelko::testing::ScratchRoot scratch;
    // The mask drops the file type and keeps the permission bits. A failed lstat gives 0, which
    // cannot match the expected 0700.
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    std::string made = platform::paths::resolve("/run/a/own");
    ASSERT_TRUE(platform::paths::makePrivateDirectory(made));
    EXPECT_EQ(mode(made), 0700u);
    std::string open = platform::paths::resolve("/run/open");
    // Plain mkdir makes no parents; /run exists because /run/a/own was created first.
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    // The umask cuts the mode given to mkdir (0777 under 022 becomes 0755), but not the one given
    // to chmod.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_TRUE(platform::paths::makePrivateDirectory(open));
    EXPECT_EQ(mode(open), 0700u);
    std::string link = platform::paths::resolve("/run/link");
    // The target is a directory that was just accepted, so only the link itself can cause the
    // refusal.
    ASSERT_EQ(::symlink(open.c_str(), link.c_str()), 0);
    EXPECT_FALSE(platform::paths::makePrivateDirectory(link));
    std::string file = platform::paths::resolve("/run/file");
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_FALSE(platform::paths::makePrivateDirectory(file));
}

}  // namespace
