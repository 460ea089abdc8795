#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/RefCounted.h"
#include "Server/core/Singleton.h"
#include "Server/core/Thread.h"
#include "Server/core/WorkQueue.h"
#include "platform/queue/Semaphore.h"
#include "platform/thread/Thread.h"

namespace {

struct Counted : RefCounted {
    explicit Counted(std::atomic<int>* deletions, int32_t initial = 1)
        : RefCounted(initial), deletions_(deletions) {}
    ~Counted() override { deletions_->fetch_add(1); }
    std::atomic<int>* deletions_;
};

TEST(RefCounted, LastReleaseDeletesOnceEvenAcrossThreads) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> deletions{0};
        auto* o = new Counted(&deletions);
        for (int i = 0; i < 7; ++i) o->retain();
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([o] { o->release(); });
        for (auto& t : threads) t.join();
        EXPECT_EQ(deletions.load(), 1);
    }
}

TEST(RefCounted, ImmortalObjectsAreNeverTouched) {
    std::atomic<int> deletions{0};
    auto* immortal = new Counted(&deletions, RefCounted::kImmortal);
    immortal->retain();
    immortal->release();
    immortal->release();
    EXPECT_EQ(immortal->retainCount(), RefCounted::kImmortal);
    EXPECT_EQ(deletions.load(), 0);
    delete immortal;  // statically allocated in the daemon; here the test owns it
}

struct RecordingTask : Task {
    RecordingTask(bool autoDelete, std::atomic<int>* runs, std::atomic<int>* deletions)
        : Task(autoDelete), runs_(runs), deletions_(deletions) {}
    ~RecordingTask() override { deletions_->fetch_add(1); }
    void run() override { runs_->fetch_add(1); }
    std::atomic<int>* runs_;
    std::atomic<int>* deletions_;
};

TEST(WorkQueue, PostOnAQueueThatDoesNotRunLeavesOwnershipByTheFlag) {
    WorkQueue q("test.notstarted");
    std::atomic<int> runs{0}, deletions{0};
    EXPECT_FALSE(q.post(new RecordingTask(true, &runs, &deletions)));
    EXPECT_EQ(deletions.load(), 1);
    RecordingTask kept(false, &runs, &deletions);
    EXPECT_FALSE(q.post(&kept));
    EXPECT_EQ(deletions.load(), 1);
    q.start();
    q.stop();
    EXPECT_FALSE(q.post(new RecordingTask(true, &runs, &deletions)));
    EXPECT_EQ(deletions.load(), 2);
    EXPECT_FALSE(q.async([] {}));
    EXPECT_EQ(runs.load(), 0);
}

TEST(WorkQueue, AutoDeleteTasksGoAfterRunOthersSurvive) {
    WorkQueue q("test.tasks");
    q.start();
    std::atomic<int> runs{0}, deletions{0};
    EXPECT_TRUE(q.post(new RecordingTask(true, &runs, &deletions)));
    RecordingTask kept(false, &runs, &deletions);
    EXPECT_TRUE(q.post(&kept));
    q.sync([] {});
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(deletions.load(), 1);
}

TEST(WorkQueue, TasksRunInOrderDelayedByDueTimeAndSyncFromItselfIsSafe) {
    WorkQueue q("test.order");
    q.start();
    std::vector<int> order;
    struct Push : DelayedTask {
        Push(uint64_t delay, std::vector<int>* out, int v) : DelayedTask(delay), out_(out), v_(v) {}
        void run() override { out_->push_back(v_); }
        std::vector<int>* out_;
        int v_;
    };
    platform::queue::Semaphore done(0);
    q.post(new Push(30, &order, 3));
    q.post(new Push(5, &order, 2));
    q.async([&] { order.push_back(1); });
    q.asyncAfter(60, [&] {
        // A manager calling its own queue synchronously from a block on it.
        q.sync([&] { order.push_back(4); });
        done.signal();
    });
    ASSERT_TRUE(done.wait(std::chrono::seconds(10)));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// Stopping a queue does not cancel what was posted to it; drain waits for that work as well,
// even once the queue was started again, so that whatever the work calls into may go after it.
TEST(WorkQueue, DrainWaitsForWorkAStoppedQueueStillRuns) {
    WorkQueue q("test.drain");
    EXPECT_FALSE(q.drain());
    q.start();
    platform::queue::Semaphore release(0);
    std::atomic<int> ran{0};
    ASSERT_TRUE(q.async([&] {
        release.wait(std::chrono::seconds(30));
        ran.fetch_add(1);
    }));
    ASSERT_TRUE(q.async([&] { ran.fetch_add(1); }));
    q.stop();
    EXPECT_FALSE(q.sync([] {})) << "a stopped queue takes no work";
    q.start();
    int ranWhenDrained = -1;
    std::thread waiter([&] {
        EXPECT_TRUE(q.drain());
        ranWhenDrained = ran.load();
    });
    release.signal();
    waiter.join();
    EXPECT_EQ(ranWhenDrained, 2);
    q.stop();
}

TEST(WorkQueue, PriorityCanBeSetAndUndone) {
    WorkQueue q("test.priority");
    q.start();
    q.setPriority(10);
    std::string label;
    q.sync([&] { label = platform::thread::currentName(); });
    q.setPriority(0);
    // The root queue's threads carry its label; back on the default target they do not. A
    // target change applies from the queue's next turn, so a drain still running on the root
    // thread may take one more block: ask until the queue has moved.
    std::string after = label;
    for (int i = 0; i < 500 && after == label; ++i) {
        q.sync([&] { after = platform::thread::currentName(); });
        if (after == label) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_NE(label, after);
}

TEST(WorkQueue, ProcessWideQueuesAreStartedOnceForAllThreads) {
    std::vector<WorkQueue*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &lowEnergyQueue(); });
    for (auto& t : threads) t.join();
    for (auto* q : seen) EXPECT_EQ(q, &lowEnergyQueue());
    EXPECT_TRUE(lowEnergyQueue().isRunning());
    EXPECT_STREQ(rootQueue().label(), "com.zelko.bluetooth.root");
    EXPECT_STREQ(telephonyQueue().label(), "com.zelko.bluetooth.telephony");
    EXPECT_STREQ(mediaQueue().label(), "com.zelko.bluetooth.media");
    EXPECT_EQ(lowEnergyQueue().queue()->label(), "com.zelko.bluetooth.lowenergy");
}

TEST(Locks, GuardUnlocksOnlyWhatItHolds) {
    RecursiveMutex m;
    {
        MutexGuard g(m);
        g.unlock();
        // Free now: another thread can take it.
        std::thread t([&] {
            EXPECT_TRUE(m.tryLock());
            m.unlock();
        });
        t.join();
    }
    {
        MutexGuard g(m);
        g.unlock();
        g.lock();
        MutexGuard again(m);  // recursive
    }
    std::thread t([&] {
        EXPECT_TRUE(m.tryLock());
        m.unlock();
    });
    t.join();
}

TEST(Locks, TimedWaitTimesOutOrWakes) {
    RecursiveMutex m;
    Condition c;
    MutexGuard g(m);
    EXPECT_FALSE(c.waitFor(g, 0));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.waitFor(g, 150));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    std::thread t([&] {
        MutexGuard inner(m);
        c.signal();
    });
    EXPECT_TRUE(c.waitFor(g, 20000));
    g.unlock();
    t.join();
}

struct Body : Thread {
    Body(bool deleteWhenDone, std::atomic<int>* deletions, platform::queue::Semaphore* done)
        : Thread("test.body", deleteWhenDone), deletions_(deletions), done_(done) {}
    ~Body() override { deletions_->fetch_add(1); }
    void run() override {
        handleSeen = handle();
        done_->signal();
    }
    std::atomic<int>* deletions_;
    platform::queue::Semaphore* done_;
    OI_THREAD handleSeen{};
};

TEST(ThreadBase, DeleteWhenDoneDecidesWhoOwnsTheObject) {
    std::atomic<int> deletions{0};
    platform::queue::Semaphore done(0);
    auto* kept = new Body(false, &deletions, &done);
    ASSERT_TRUE(kept->start());
    ASSERT_TRUE(done.wait(std::chrono::seconds(10)));
    EXPECT_TRUE(pthread_equal(kept->handleSeen, kept->handle()));
    EXPECT_EQ(deletions.load(), 0);
    delete kept;
    auto* gone = new Body(true, &deletions, &done);
    ASSERT_TRUE(gone->start());
    ASSERT_TRUE(done.wait(std::chrono::seconds(10)));
    for (int i = 0; i < 1000 && deletions.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(deletions.load(), 2);
}

struct Once {
    Once() { ++created; }
    static inline std::atomic<int> created{0};
};

TEST(Singleton, CreatedOnceAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<Once*> seen(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = singletonInstance<Once>(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Once::created.load(), 1);
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
