#include "platform/apps/Apps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <future>
#include <thread>

#include <signal.h>

#include "platform/paths/paths.h"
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
    registerApp(root, "com.example.self", selfExe());
    EXPECT_EQ(platform::apps::bundleIdentifierForProcess(::getpid()), "com.example.self");

    // A private copy of a program, so that no other process on the machine counts as the app.
    std::string exe = root("/Applications/Sleeper");
    platform::paths::makeDirectories(root("/Applications"));
    ASSERT_EQ(std::system(("cp /usr/bin/sleep " + exe).c_str()), 0);
    registerApp(root, "com.example.sleeper", exe);
    EXPECT_EQ(platform::apps::processIDForApplication("com.example.sleeper"), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_t found = 0;
    for (int i = 0; i < 1000 && found != child; ++i) {
        found = platform::apps::processIDForApplication("com.example.sleeper");
        if (found != child) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(found, child);
    EXPECT_EQ(platform::apps::bundleIdentifierForProcess(child), "com.example.sleeper");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(platform::apps::processIDForApplication("com.example.sleeper"), 0);

    auto record = platform::apps::applicationRecord("com.example.sleeper");
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->installed);
    EXPECT_EQ(record->localizedName, "Sleeper");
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

// A daemon launches apps from threads that block the signals it handles elsewhere; the app
// must not inherit that mask (it would never see SIGTERM). The probe is no shell: a shell
// clears its mask itself.
TEST(Apps, ALaunchedAppStartsWithNoSignalBlocked) {
    zelko::testing::ScratchRoot root;
    const std::string out = root("/signals.out");
    root.writeFile("/Applications/signals",
                   "#!/usr/bin/python3\nimport os\ns = [l for l in open('/proc/self/status') if l.startswith('SigBlk')]\n"
                   "open('" + out + ".tmp', 'w').write(''.join(s))\nos.rename('" + out + ".tmp', '" + out + "')\n");
    ASSERT_EQ(::chmod(root("/Applications/signals").c_str(), 0755), 0);
    registerApp(root, "com.example.signals", root("/Applications/signals"));
    sigset_t all, old;
    sigfillset(&all);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &all, &old), 0);
    std::promise<int> done;
    platform::apps::launchApplication("com.example.signals", platform::queue::Queue::global(),
                                      [&](int error, pid_t) { done.set_value(error); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_EQ(done.get_future().get(), 0);
    std::string status;
    for (int i = 0; i < 300 && status.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = root.readFile("/signals.out");
    }
    EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
}

// What a restored record's app is checked for before it is recreated.
TEST(Apps, AnAppCanBeOpenedWhenRegisteredAndInstalled) {
    zelko::testing::ScratchRoot root;
    registerApp(root, "com.example.true", "/usr/bin/true");
    registerApp(root, "com.example.removed", root("/Applications/Gone"));
    root.writeFile("/Applications/Plain", "not a program");
    registerApp(root, "com.example.plain", root("/Applications/Plain"));
    struct Case {
        const char* bundle;
        bool openable;
        int reason;
    } cases[] = {
        {"com.example.true", true, platform::apps::kOpenRefusalNone},
        {"com.example.none", false, platform::apps::kOpenRefusalNotRegistered},
        {"com.example.removed", false, platform::apps::kOpenRefusalNotInstalled},
        {"com.example.plain", false, platform::apps::kOpenRefusalNotInstalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        int reason = -1;
        EXPECT_EQ(platform::apps::canOpenApplication(c.bundle, reason), c.openable);
        EXPECT_EQ(reason, c.reason);
    }
}

int launch(const std::string& bundle) {
    std::promise<int> done;
    platform::apps::launchApplication(bundle, platform::queue::Queue::global(),
                                      [&](int error, pid_t) { done.set_value(error); });
    return done.get_future().get();
}

// The handler's answer, waited for.
int acquire(std::shared_ptr<platform::apps::TerminationAssertion>* out, const std::string& bundle) {
    auto done = std::make_shared<std::promise<int>>();
    *out = platform::apps::TerminationAssertion::create(bundle, platform::apps::TerminationReason::Critical,
                                                        [done](int error) { done->set_value(error); });
    if (!*out) return -1;
    return done->get_future().get();
}

TEST(Apps, ATerminationAssertionEndsTheAppAndKeepsItFromLaunchingWhileHeld) {
    zelko::testing::ScratchRoot root;
    std::string exe = root("/Applications/Sleeper");
    platform::paths::makeDirectories(root("/Applications"));
    ASSERT_EQ(std::system(("cp /usr/bin/sleep " + exe).c_str()), 0);
    registerApp(root, "com.example.sleeper", exe);
    pid_t child = ::fork();
    if (child == 0) {
        ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    while (platform::apps::processIDForApplication("com.example.sleeper") != child)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));

    std::shared_ptr<platform::apps::TerminationAssertion> first, second;
    ASSERT_EQ(acquire(&first, "com.example.sleeper"), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(platform::apps::terminationAssertionHeld("com.example.sleeper"));
    EXPECT_EQ(launch("com.example.sleeper"), EBUSY);
    // Holders overlap; the app stays kept until the last one ends.
    ASSERT_EQ(acquire(&second, "com.example.sleeper"), 0);
    first->invalidate();
    EXPECT_EQ(launch("com.example.sleeper"), EBUSY);
    second->invalidate();
    EXPECT_FALSE(platform::apps::terminationAssertionHeld("com.example.sleeper"));
    EXPECT_EQ(launch("com.example.sleeper"), 0);
    std::shared_ptr<platform::apps::TerminationAssertion> third;
    EXPECT_EQ(acquire(&third, "com.example.sleeper"), 0);
    EXPECT_EQ(platform::apps::processIDForApplication("com.example.sleeper"), 0);

    // An app nobody knows has nothing to end; a name that cannot name a lock gets nothing.
    std::shared_ptr<platform::apps::TerminationAssertion> unknown, bad;
    EXPECT_EQ(acquire(&unknown, "com.example.none"), 0);
    EXPECT_EQ(acquire(&bad, "../x"), -1);
}

}  // namespace
