/*
 * Runs the loop against real pipes, threads and short real delays. Most tests use the main
 * thread's loop, which lives on from one test to the next, so a source or timer left behind could
 * still fire later with references to dead locals. LoopThread covers the cases that need a loop
 * owned by another thread. A run is usually ended by a callback or a stop timer, with kLong as the
 * upper bound should that not happen.
 */
#include "platform/runloop/RunLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread/Thread.h"

using namespace std::chrono_literals;

namespace platform::runloop {
namespace {

// Generous: these bound correctness waits, never speed.
constexpr auto kLong = 10s;

// A run loop served by a thread of its own for the duration of a test.
class LoopThread {
  public:
    // Returns only after the new thread has published its loop, so loop() is not null and can be
    // read without the lock from then on.
    LoopThread() {
        thread_ = thread::Thread("loop", [this] {
            auto loop = RunLoop::current();
            {
                std::lock_guard lock(m_);
                loop_ = loop;
                cv_.notify_all();
            }
            result_ = loop->run();
        });
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return loop_ != nullptr; });
    }
    ~LoopThread() { finish(); }
    // May be called by the test and again by the destructor: the second call finds nothing to join
    // and returns the stored result. A stop sent before the thread reaches run() is kept, so the
    // join does not hang.
    RunResult finish() {
        if (thread_.joinable()) {
            loop_->stop();
            thread_.join();
        }
        return result_;
    }
    const std::shared_ptr<RunLoop>& loop() const { return loop_; }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::shared_ptr<RunLoop> loop_;
    // Starts as a value other than the Stopped that tests expect, so a run that never happened
    // would show.
    RunResult result_ = RunResult::NotOwner;
    thread::Thread thread_;
};

// Both ends are non-blocking and stay -1 if pipe2 fails. A test that closes an end itself must set
// it back to -1, or the destructor closes that number again.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) r = fds[0], w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
};

TEST(RunLoop, CurrentIsPerThreadAndMainOnTheMainThread) {
    ASSERT_TRUE(RunLoop::isMainThread());  // gtest runs test bodies on the main thread
    EXPECT_EQ(RunLoop::current(), RunLoop::main());
    EXPECT_TRUE(RunLoop::main()->isCurrent());
    std::shared_ptr<RunLoop> other, otherAgain;
    // Starts true so that the check below fails if the thread body does not run.
    bool otherIsMain = true;
    thread::Thread t("other", [&] {
        other = RunLoop::current();
        otherAgain = RunLoop::current();
        otherIsMain = RunLoop::isMainThread() || RunLoop::main()->isCurrent();
    });
    t.join();
    EXPECT_NE(other, RunLoop::main());
    EXPECT_EQ(other, otherAgain);
    EXPECT_FALSE(otherIsMain);
    // The shared_ptr keeps the loop alive after its thread has ended; ownership is still judged by
    // thread id.
    EXPECT_FALSE(other->isCurrent());
}

TEST(RunLoop, PerformFromOtherThreadsRunsInOrderOnTheLoopThread) {
    LoopThread lt;
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> order;
    bool onLoop = true;
    for (int i = 0; i < 100; ++i) {
        lt.loop()->perform([&, i] {
            std::lock_guard lock(m);
            onLoop = onLoop && lt.loop()->isCurrent();
            order.push_back(i);
            cv.notify_all();
        });
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kLong, [&] { return order.size() == 100; }));
    EXPECT_TRUE(onLoop);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    lock.unlock();
    EXPECT_EQ(lt.finish(), RunResult::Stopped);
}

TEST(RunLoop, RunForTimesOutAndStopEndsIt) {
    auto loop = RunLoop::current();
    EXPECT_EQ(loop->runFor(20ms), RunResult::TimedOut);

    // Stopped from another thread while running.
    thread::Thread stopper("stopper", [loop] {
        std::this_thread::sleep_for(20ms);
        loop->stop();
    });
    EXPECT_EQ(loop->runFor(kLong), RunResult::Stopped);
    stopper.join();

    // A stop that comes before the loop runs is kept for the next run.
    loop->stop();
    EXPECT_EQ(loop->run(), RunResult::Stopped);
    // Shows that the kept stop was used up by the run before it.
    EXPECT_EQ(loop->runFor(10ms), RunResult::TimedOut);

    // A block can stop the loop it runs on.
    loop->perform([loop] { loop->stop(); });
    EXPECT_EQ(loop->runFor(kLong), RunResult::Stopped);
}

// The loop is owned, and served, by another thread, so both calls must return at once without
// running anything.
TEST(RunLoop, RunOffItsThreadIsRefused) {
    LoopThread lt;
    EXPECT_EQ(lt.loop()->run(), RunResult::NotOwner);
    EXPECT_EQ(lt.loop()->runFor(1ms), RunResult::NotOwner);
}

TEST(RunLoop, TimersFireOnceRepeatAndStopWhenInvalidated) {
    auto loop = RunLoop::current();
    std::vector<std::string> fired;
    auto once = loop->addTimer(5ms, 0ms, [&] { fired.push_back("once"); });
    int ticks = 0;
    // Declared ahead of addTimer because the callback captures it by reference; it is assigned
    // before the loop runs.
    std::shared_ptr<RunLoop::Timer> repeating;
    repeating = loop->addTimer(1ms, 2ms, [&] {
        if (++ticks == 3) {
            // The loop has already queued the next period when the callback runs, so this also has
            // to withdraw that entry.
            repeating->invalidate();
            loop->stop();
        }
    });
    EXPECT_EQ(loop->runFor(kLong), RunResult::Stopped);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(repeating->isValid());
    // Ran long enough for the one-shot (5 ms) only if the ticks took that long; wait it out.
    loop->addTimer(30ms, 0ms, [&] { loop->stop(); });
    // Ticks come at about 1, 3 and 5 ms, so the one-shot may or may not have fired by the time the
    // first run stopped.
    loop->runFor(kLong);
    EXPECT_EQ(ticks, 3);
    ASSERT_EQ(fired.size(), 1u);

    // A fired one-shot can be scheduled again; an invalidated timer cannot.
    once->schedule(1ms, 0ms);
    loop->addTimer(30ms, 0ms, [&] { loop->stop(); });
    loop->runFor(kLong);
    EXPECT_EQ(fired.size(), 2u);
    once->invalidate();
    once->schedule(1ms, 0ms);
    loop->addTimer(30ms, 0ms, [&] { loop->stop(); });
    loop->runFor(kLong);
    EXPECT_EQ(fired.size(), 2u);
}

TEST(RunLoop, TimersDueTogetherFireInScheduleOrder) {
    auto loop = RunLoop::current();
    std::vector<int> order;
    std::vector<std::shared_ptr<RunLoop::Timer>> timers;
    // Later deadline scheduled first; the equal deadlines keep their call order.
    timers.push_back(loop->addTimer(20ms, 0ms, [&] { order.push_back(3); }));
    // Each delay counts from its own call, so these deadlines cannot decrease, and the id in the
    // timer key settles exact ties. All three come well before the 20 ms timer, giving 0, 1, 2, 3.
    for (int i = 0; i < 3; ++i)
        timers.push_back(loop->addTimer(1ms, 0ms, [&order, i] { order.push_back(i); }));
    loop->addTimer(60ms, 0ms, [&] { loop->stop(); });
    loop->runFor(kLong);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(RunLoop, HugeDelaysMeanNeverRatherThanWrapping) {
    auto loop = RunLoop::current();
    int never = 0, once = 0;
    // The deadline saturates at the clock's maximum, for which the timerfd is left disarmed.
    auto a = loop->addTimer(Duration::max(), 0ms, [&] { ++never; });
    auto b = loop->addTimer(1ms, Duration::max(), [&] { ++once; });  // next firing: never
    loop->addTimer(30ms, 0ms, [&] { loop->stop(); });
    loop->runFor(kLong);
    EXPECT_EQ(never, 0);
    EXPECT_EQ(once, 1);
    // Both are still scheduled at the far deadline and their callbacks refer to locals of this
    // test.
    a->invalidate();
    b->invalidate();
}

TEST(RunLoop, FdSourceReportsReadableUntilRemoved) {
    auto loop = RunLoop::current();
    Pipe p;
    ASSERT_GE(p.r, 0);
    std::string got;
    auto source = loop->addFd(p.r, RunLoop::kReadable, [&](std::uint32_t events) {
        EXPECT_TRUE(events & RunLoop::kReadable);
        char buf[16];
        ssize_t n = read(p.r, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        if (got == "ping") loop->stop();
    });
    ASSERT_TRUE(source);
    // A second source on the same descriptor is allowed (for writing, here).
    bool writable = false;
    auto writer = loop->addFd(p.w, RunLoop::kWritable, [&](std::uint32_t) { writable = true; });
    ASSERT_TRUE(writer);
    ASSERT_EQ(write(p.w, "ping", 4), 4);
    EXPECT_EQ(loop->runFor(kLong), RunResult::Stopped);
    EXPECT_EQ(got, "ping");
    // Both pipe ends are ready before the run starts. Events from one epoll_wait are all
    // dispatched, so the writer is called even if the reader has already asked to stop.
    EXPECT_TRUE(writable);
    // An idle pipe stays writable, so leaving this source in place would call it on every pass of
    // the later runs.
    writer->remove();

    // Disabled: data waits; enabled again: it is delivered.
    source->setEnabled(false);
    ASSERT_EQ(write(p.w, "x", 1), 1);
    EXPECT_EQ(loop->runFor(30ms), RunResult::TimedOut);
    EXPECT_EQ(got, "ping");
    source->setEnabled(true);
    // The callback stops the loop only on exactly "ping", so this run needs a timer to end it.
    loop->addTimer(200ms, 0ms, [&] { loop->stop(); });
    loop->runFor(kLong);
    EXPECT_EQ(got, "pingx");

    // Removed: never called again, even for new data.
    source->remove();
    ASSERT_EQ(write(p.w, "y", 1), 1);
    EXPECT_EQ(loop->runFor(30ms), RunResult::TimedOut);
    EXPECT_EQ(got, "pingx");
}

TEST(RunLoop, FdSourceRefusesWhatCannotBeWatched) {
    auto loop = RunLoop::current();
    struct Case {
        const char* what;
        int fd;
        std::uint32_t events;
        int err;
    };
    char path[] = "/tmp/runloop-plain-XXXXXX";
    int plain = mkstemp(path);
    ASSERT_GE(plain, 0);
    // The open descriptor keeps the file usable while its name is gone, so nothing is left behind
    // in /tmp.
    unlink(path);
    // The cases fail at different steps: a negative descriptor or empty event mask is refused up
    // front, a descriptor that is not open fails when duplicated, and a plain file is rejected by
    // epoll itself.
    Case cases[] = {
        {"negative", -1, RunLoop::kReadable, EINVAL},
        {"closed", 1000, RunLoop::kReadable, EBADF},
        {"no events", 0, 0, EINVAL},
        {"plain file", plain, RunLoop::kReadable, EPERM},
    };
    for (const auto& c : cases) {
        // Cleared so that the previous case's error cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(loop->addFd(c.fd, c.events, [](std::uint32_t) {}), nullptr) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    close(plain);
}

TEST(RunLoop, HangUpIsReported) {
    auto loop = RunLoop::current();
    Pipe p;
    std::uint32_t seen = 0;
    auto source = loop->addFd(p.r, RunLoop::kReadable, [&](std::uint32_t events) {
        seen = events;
        loop->stop();
    });
    // With its last writer gone, the read end reports EPOLLHUP, although the source asked only for
    // readability.
    close(p.w);
    p.w = -1;
    EXPECT_EQ(loop->runFor(kLong), RunResult::Stopped);
    EXPECT_TRUE(seen & RunLoop::kHangUp);
    // The hang-up persists and the loop holds its own duplicate, so without this the callback
    // would run again in a later test.
    source->remove();
}

}  // namespace
}  // namespace platform::runloop
