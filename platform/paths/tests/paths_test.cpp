#include "platform/paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    EXPECT_FALSE(platform::paths::makeDirectories(file + "/sub"));
}

}  // namespace
