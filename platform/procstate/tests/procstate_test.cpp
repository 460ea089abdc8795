/*
 * Runs a private copy of sleep as the watched app and drives it with signals, comparing the
 * monitor's reports with what was done to the process. The monitors deliver on the main queue, so
 * the tests must pump the main run loop to receive anything. This also keeps the recorded updates
 * on one thread, without a lock.
 */
#include "platform/procstate/ProcessStateMonitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/runloop/RunLoop.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;
using platform::procstate::Info;
using platform::procstate::Monitor;

class ProcessStateMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Ties the bundle identifier to the path of the copied executable, which is how a lookup
        // finds the forked process.
        root_.writeFile(
            "/etc/tavel/entitlements.d/sleep.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" + exe_ +
                "</string><key>BundleIdentifier</key><string>com.example.sleeper</string></dict></plist>");
    }
    pid_t startApp() {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(exe_.c_str(), exe_.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The exec has happened once the process shows the new executable.
        for (int i = 0; i < 500 && monitorOf()->currentInfo().pid != pid; ++i)
            std::this_thread::sleep_for(2ms);
        return pid;
    }
    std::shared_ptr<Monitor> monitorOf(uint32_t mask = platform::procstate::kAllStates) {
        return Monitor::create("com.example.sleeper", mask, platform::queue::Queue::main());
    }
    bool pumpUntil(const std::function<bool()>& done) {
        // Up to 1000 rounds of 10 ms, about ten seconds, so a missing report fails the test
        // instead of hanging it.
        for (int i = 0; i < 1000 && !done(); ++i) platform::runloop::RunLoop::main()->runFor(10ms);
        return done();
    }
    // Must be declared before exe_, whose initialiser writes into this root.
    zelko::testing::ScratchRoot root_;
    // A copy of sleep of our own, so that no other process on the machine counts as the app.
    std::string exe_ = root_.writeFile("/Applications/Sleeper", "");
};

TEST_F(ProcessStateMonitorTest, ReportsTheEndAndTheStartOfTheApp) {
    // Fills the empty placeholder with a real program; it has to happen before startApp() can exec
    // it.
    ASSERT_EQ(std::system(("cp /usr/bin/sleep " + exe_ + " && chmod 755 " + exe_).c_str()), 0);
    pid_t pid = startApp();
    auto monitor = monitorOf();
    EXPECT_EQ(monitor->currentInfo().pid, pid);
    EXPECT_EQ(monitor->currentInfo().state, platform::procstate::kStateRunning);
    std::vector<Info> updates;
    monitor->setHandler([&](const std::shared_ptr<Monitor>&, const Info& info) { updates.push_back(info); });
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(pumpUntil([&] { return !updates.empty(); }));
    EXPECT_EQ(updates[0].state, platform::procstate::kStateNotRunning);
    EXPECT_EQ(updates[0].pid, 0);

    pid_t again = startApp();
    // No pidfd exists for an app that is not running, so this start is found by the 100 ms timer.
    ASSERT_TRUE(pumpUntil([&] { return updates.size() >= 2; }));
    EXPECT_EQ(updates[1].state, platform::procstate::kStateRunning);
    EXPECT_EQ(updates[1].pid, again);
    monitor->invalidate();
    ::kill(again, SIGKILL);
    ::waitpid(again, nullptr, 0);
    // Were the monitor still watching, the pidfd would report this kill at once, well within 150
    // ms.
    platform::runloop::RunLoop::main()->runFor(150ms);
    EXPECT_EQ(updates.size(), 2u);  // nothing after invalidate()
}

TEST_F(ProcessStateMonitorTest, AStoppedAppIsSuspendedUntilContinued) {
    ASSERT_EQ(std::system(("cp /usr/bin/sleep " + exe_ + " && chmod 755 " + exe_).c_str()), 0);
    pid_t pid = startApp();
    auto monitor = monitorOf();
    std::vector<Info> updates;
    monitor->setHandler([&](const std::shared_ptr<Monitor>&, const Info& info) { updates.push_back(info); });
    ::kill(pid, SIGSTOP);
    // Each signal waits for its report before the next is sent: poll() sees just the present
    // state, so a stop and a continue within one 250 ms period could pass unseen.
    ASSERT_TRUE(pumpUntil([&] { return !updates.empty(); }));
    EXPECT_EQ(updates[0].state, platform::procstate::kStateSuspended);
    EXPECT_EQ(updates[0].pid, pid);
    EXPECT_EQ(monitor->currentInfo().state, platform::procstate::kStateSuspended);
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(pumpUntil([&] { return updates.size() >= 2; }));
    EXPECT_EQ(updates[1].state, platform::procstate::kStateRunning);
    // A suspended app that is killed still ends at once, through its pidfd.
    ::kill(pid, SIGSTOP);
    ASSERT_TRUE(pumpUntil([&] { return updates.size() >= 3; }));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(pumpUntil([&] { return updates.size() >= 4; }));
    EXPECT_EQ(updates[3].state, platform::procstate::kStateNotRunning);
    monitor->invalidate();
}

TEST_F(ProcessStateMonitorTest, TheMaskFiltersStates) {
    ASSERT_EQ(std::system(("cp /usr/bin/sleep " + exe_ + " && chmod 755 " + exe_).c_str()), 0);
    pid_t pid = startApp();
    // The mask is 1 << 2 = 4, while the end of the app has bit 1 << 1 = 2 and is filtered out.
    auto monitor = monitorOf(1u << platform::procstate::kStateRunning);
    int calls = 0;
    monitor->setHandler([&](const std::shared_ptr<Monitor>&, const Info&) { ++calls; });
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Longer than the 250 ms period, so both the pidfd and the timer have had time to notice the
    // end.
    platform::runloop::RunLoop::main()->runFor(300ms);
    EXPECT_EQ(calls, 0);
}

}  // namespace
