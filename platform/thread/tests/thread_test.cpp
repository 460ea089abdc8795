#include "platform/thread/Thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::thread {
namespace {

TEST(ThreadName, TruncatesToFifteenBytesWithoutSplittingUtf8) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"short", "short"},
        {"exactly15-chars", "exactly15-chars"},
        {"com.zelko.bluetooth.lowenergy", "com.zelko.bluet"},
        // "é" is two bytes at offsets 14-15: cutting at 15 would split it.
        {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
        {"abcdefghijklm\xC3\xA9xyz", "abcdefghijklm\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncateName(c.in), c.out) << c.in;
}

TEST(ThreadName, NewThreadCarriesTruncatedName) {
    std::string seen;
    {
        Thread t("A2DP Zelko TV SendThread", [&] { seen = currentName(); });
        ASSERT_TRUE(t.started());
    }  // destructor joins
    EXPECT_EQ(seen, "A2DP Zelko TV S");
}

TEST(ThreadPriority, FallBackIsLoggedNeverFatal) {
    std::mutex m;
    std::vector<std::string> lines;
    setLogHook([&](std::string_view line) {
        std::lock_guard lock(m);
        lines.emplace_back(line);
    });
    // Each line is logged once per process; a fresh out-of-range value per repetition.
    static int round = 0;
    ++round;
    const int outOfRange = 1000 + round;
    // Out of the SCHED_RR range everywhere: always the fall-back, logged once.
    EXPECT_EQ(setCurrentPriority(outOfRange), PriorityResult::FellBack);
    EXPECT_EQ(setCurrentPriority(outOfRange), PriorityResult::FellBack);
    // Within range: real time with the privilege, otherwise a logged fall-back.
    PriorityResult rr = PriorityResult::FellBack;
    Thread t(Options{"rr-thread", std::nullopt, false}, [&] { rr = setCurrentPriority(63); });
    t.join();
    EXPECT_FALSE(setTimeConstraint(pthread_self(), 1000, 250, 250, true));
    setLogHook(nullptr);

    std::size_t expected = round == 1 ? 2 + (rr == PriorityResult::FellBack ? 1 : 0) : 1;
    ASSERT_EQ(lines.size(), expected);
    EXPECT_NE(lines[0].find("SCHED_RR priority " + std::to_string(outOfRange)), std::string::npos)
        << lines[0];
    if (round == 1) {
        EXPECT_NE(lines.back().find("time-constraint"), std::string::npos) << lines.back();
    }
}

TEST(ThreadPriority, ADeadlineThreadCanStillStartThreads) {
    // Where the kernel grants the deadline policy, a queue worker started from such a thread
    // must still start (its child runs on the normal policy).
    bool granted = false, childStarted = false, childRan = false;
    Thread t(Options{"deadline", std::nullopt, false}, [&] {
        granted = setTimeConstraint(pthread_self(), 10'000'000, 2'500'000, 10'000'000, true);
        Thread child(Options{"child", std::nullopt, false}, [&] { childRan = true; });
        childStarted = child.started();
        if (childStarted) child.join();
    });
    t.join();
    EXPECT_TRUE(childStarted) << (granted ? "under SCHED_DEADLINE" : "without it");
    EXPECT_TRUE(childRan);
}

TEST(ThreadSignals, BlockAsyncSignalsKeepsFaultsDeliverable) {
    bool usr1 = false, term = false, segv = true;
    Thread t(Options{"masked", std::nullopt, true}, [&] {
        sigset_t set;
        pthread_sigmask(SIG_BLOCK, nullptr, &set);
        usr1 = sigismember(&set, SIGUSR1);
        term = sigismember(&set, SIGTERM);
        segv = sigismember(&set, SIGSEGV);
    });
    t.join();
    EXPECT_TRUE(usr1);
    EXPECT_TRUE(term);
    EXPECT_FALSE(segv);
    // The creator's own mask is left as it was.
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGTERM));
}

TEST(ThreadLifetime, MoveAndDetach) {
    std::atomic<bool> ran{false};
    Thread a("mover", [&] { ran = true; });
    Thread b = std::move(a);
    EXPECT_FALSE(a.joinable());
    ASSERT_TRUE(b.joinable());
    b.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(b.joinable());

    std::atomic<bool> detachedRan{false};
    Thread d("detached", [&] { detachedRan = true; });
    d.detach();
    EXPECT_FALSE(d.joinable());
    for (int i = 0; i < 1000 && !detachedRan; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(detachedRan);
}

}  // namespace
}  // namespace platform::thread

namespace {

// Run in a child process: the spawner, once started, serves the whole process.
TEST(ThreadCredentials, ThreadsStartedByASwitchedThreadKeepTheProcessCredentials) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch a thread's user";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::thread::keepProcessCredentialsForNewThreads();
        uid_t seen = 12345;
        long groups = -1;
        std::thread switched([&] {
            // This thread alone becomes another user, as the installation helper's do.
            gid_t none[1] = {501};
            if (syscall(SYS_setgroups, 1, none) != 0 || syscall(SYS_setresgid, 501, 501, 501) != 0 ||
                syscall(SYS_setresuid, 501, 501, 501) != 0)
                _exit(3);
            platform::thread::Thread worker("worker", [&] {
                uid_t r, e, s;
                syscall(SYS_getresuid, &r, &e, &s);
                seen = e;
                gid_t list[64];
                groups = syscall(SYS_getgroups, 64, list);
                // The process's own groups, not the switched thread's single 501.
                if (groups == 1 && list[0] == 501) groups = -2;
            });
            worker.join();
        });
        switched.join();
        _exit(seen == 0 && groups != -2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
