#include "platform/apps/Apps.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <future>

#include "platform/queue/Queue.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

std::string selfExe() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void registerApp(zelko::testing::ScratchRoot& root, const std::string& bundle, const std::string& exe) {
    root.writeFile("/etc/tavel/entitlements.d/" + bundle + ".plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" + exe +
                       "</string><key>BundleIdentifier</key><string>" + bundle + "</string></dict></plist>");
}

TEST(Apps, ProcessFactsComeFromTheKernel) {
    EXPECT_FALSE(platform::apps::processName(::getpid()).empty());
    EXPECT_EQ(platform::apps::effectiveUserID(::getpid()), ::geteuid());
    EXPECT_TRUE(platform::apps::processExists(::getpid()));

    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // A process that has gone answers nothing.
    EXPECT_FALSE(platform::apps::processExists(child));
    EXPECT_FALSE(platform::apps::effectiveUserID(child));
    EXPECT_EQ(platform::apps::processName(child), "");
}

TEST(Apps, BundleIdentifiersAndPidsThroughTheRegistry) {
    zelko::testing::ScratchRoot root;
    EXPECT_EQ(platform::apps::bundleIdentifierForProcess(::getpid()), "");
    EXPECT_EQ(platform::apps::processIDForApplication("com.example.self"), 0);

    registerApp(root, "com.example.self", selfExe());
    EXPECT_EQ(platform::apps::bundleIdentifierForProcess(::getpid()), "com.example.self");
    pid_t found = platform::apps::processIDForApplication("com.example.self");
    ASSERT_GT(found, 0);
    EXPECT_EQ(platform::apps::executablePath(found), selfExe());
    auto record = platform::apps::applicationRecord("com.example.self");
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->installed);
    EXPECT_FALSE(platform::apps::applicationRecord("com.example.none"));
}

TEST(Apps, LaunchStartsTheRegisteredExecutable) {
    zelko::testing::ScratchRoot root;
    registerApp(root, "com.example.true", "/usr/bin/true");
    std::promise<std::pair<int, pid_t>> done;
    platform::apps::launchApplication("com.example.true", platform::queue::Queue::global(),
                                      [&](int error, pid_t pid) {
                                          done.set_value({error, pid});
                                      });
    auto [error, pid] = done.get_future().get();
    EXPECT_EQ(error, 0);
    EXPECT_GT(pid, 0);

    std::promise<int> missing;
    platform::apps::launchApplication("com.example.none", platform::queue::Queue::global(),
                                      [&](int e, pid_t) { missing.set_value(e); });
    EXPECT_EQ(missing.get_future().get(), ENOENT);
}

}  // namespace
