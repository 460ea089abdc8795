#include "platform/queue/Queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/queue/Semaphore.h"
#include "platform/runloop/RunLoop.h"
#include "platform/thread/Thread.h"

using namespace std::chrono_literals;

namespace platform::queue {
namespace {

constexpr auto kLong = 10s;  // bounds correctness waits only

TEST(SerialQueue, RunsBlocksOneAtATimeInOrder) {
    auto q = Queue::createSerial("com.zelko.test.order");
    std::vector<int> order;
    std::atomic<int> active{0};
    bool overlapped = false;
    // Submitted from several threads: each thread's blocks keep their order, and no two
    // blocks ever run at once.
    std::vector<thread::Thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back("producer", [&, t] {
            for (int i = 0; i < 250; ++i) {
                q->async([&, t, i] {
                    if (active.fetch_add(1) != 0) overlapped = true;
                    order.push_back(t * 1000 + i);
                    active.fetch_sub(1);
                });
            }
        });
    }
    for (auto& p : producers) p.join();
    q->sync([] {});
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 1000u);
    int last[4] = {-1, -1, -1, -1};
    for (int v : order) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
}

TEST(SerialQueue, SyncFromItselfRunsInline) {
    auto q = Queue::createSerial("com.zelko.test.self");
    auto inner = Queue::createSerial("com.zelko.test.inner", q);
    std::vector<std::string> steps;
    q->sync([&] {
        steps.push_back("outer");
        EXPECT_TRUE(q->isCurrent());
        q->sync([&] { steps.push_back("nested"); });
        // A queue that runs on q cannot be running now either: inline, not a deadlock.
        inner->sync([&] {
            EXPECT_TRUE(inner->isCurrent());
            EXPECT_EQ(Queue::current(), inner);
            steps.push_back("inner");
        });
        steps.push_back("after");
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"outer", "nested", "inner", "after"}));

    Semaphore done;
    q->async([&] {
        q->sync([&] { steps.push_back("from async"); });
        done.signal();
    });
    ASSERT_TRUE(done.wait(kLong));
    EXPECT_EQ(steps.back(), "from async");
}

TEST(SerialQueue, SyncWaitsForEarlierBlocksAndPassesExceptions) {
    auto q = Queue::createSerial("com.zelko.test.sync");
    std::atomic<bool> earlier{false};
    q->async([&] {
        std::this_thread::sleep_for(20ms);
        earlier = true;
    });
    bool sawEarlier = false;
    q->sync([&] { sawEarlier = earlier; });
    EXPECT_TRUE(sawEarlier);
    EXPECT_THROW(q->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue still works afterwards.
    int v = 0;
    q->sync([&] { v = 1; });
    EXPECT_EQ(v, 1);
}

// Every thread a global queue may have (its cap is 64) runs a block that syncs onto one serial
// queue drained by that same global queue, while the queue is held and has blocks waiting: each
// sync runs on its caller's thread in turn, so all complete without a free pool thread.
TEST(SerialQueue, PoolBlocksSyncingOntoAPoolDrainedQueueAllComplete) {
    constexpr int kPoolThreads = 64;
    auto pool = Queue::global(QoS::Utility);
    auto q = Queue::createSerial("com.zelko.test.pool-sync", QoS::Utility);
    Semaphore holding, release, started, done;
    std::atomic<int> arrived{0};
    std::mutex m;
    std::vector<int> order;
    bool overlapped = false;
    std::atomic<int> active{0};
    auto record = [&](int v) {
        if (active.fetch_add(1) != 0) overlapped = true;
        {
            std::lock_guard lock(m);
            order.push_back(v);
        }
        active.fetch_sub(1);
    };
    // Another thread holds the queue until every pool block waits on it.
    thread::Thread holder("holder", [&] {
        q->sync([&] {
            holding.signal();
            release.wait(kLong);
        });
    });
    ASSERT_TRUE(holding.wait(kLong));
    for (int i = 0; i < kPoolThreads; ++i) {
        pool->async([&, i] {
            // All of them at once on the pool's threads before any syncs.
            if (++arrived == kPoolThreads) started.signal();
            started.wait(kLong);
            started.signal();
            q->async([&, i] { record(2 * i); });
            q->sync([&, i] {
                EXPECT_TRUE(q->isCurrent());
                record(2 * i + 1);
            });
            done.signal();
        });
    }
    ASSERT_TRUE(started.wait(kLong));
    started.signal();
    release.signal();
    for (int i = 0; i < kPoolThreads; ++i) ASSERT_TRUE(done.wait(kLong)) << i;
    holder.join();
    q->sync([] {});
    EXPECT_FALSE(overlapped);
    std::lock_guard lock(m);
    ASSERT_EQ(order.size(), 2u * kPoolThreads);
    // Each block's async went before its sync.
    std::vector<size_t> at(2 * kPoolThreads);
    for (size_t k = 0; k < order.size(); ++k) at[static_cast<size_t>(order[k])] = k;
    for (int i = 0; i < kPoolThreads; ++i) EXPECT_LT(at[2 * i], at[2 * i + 1]) << i;
}

// Occupies every thread a pool may have (its cap is 64) with a block that waits for release(), so
// nothing else that pool is asked to run finds a thread of its cap.
class SaturatedPool {
  public:
    static constexpr int kThreads = 64;
    explicit SaturatedPool(const std::shared_ptr<Queue>& pool) {
        for (int i = 0; i < kThreads; ++i) {
            pool->async([this] {
                if (++arrived_ == kThreads) all_.signal();
                gate_.wait(3 * kLong);
                left_.signal();
            });
        }
        EXPECT_TRUE(all_.wait(kLong));
    }
    ~SaturatedPool() {
        release();
        for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(left_.wait(3 * kLong));
    }
    void release() {
        for (; released_ < kThreads; ++released_) gate_.signal();
    }

  private:
    std::atomic<int> arrived_{0};
    int released_ = 0;
    Semaphore all_, gate_, left_;
};

// One queue's blocks, as they run: in which order, whether two ever overlapped, and whether any
// saw a queue other than its own (and those it runs on) as current, or ran on a caller's thread.
struct Observed {
    std::mutex m;
    std::vector<std::string> order;
    std::atomic<int> active{0};
    bool overlapped = false;
    std::vector<std::string> wrong;
    void block(const std::string& name, const std::function<void()>& checks = {}) {
        if (active.fetch_add(1) != 0) overlapped = true;
        {
            std::lock_guard lock(m);
            order.push_back(name);
        }
        if (checks) checks();
        active.fetch_sub(1);
    }
    void expect(bool ok, const std::string& what) {
        std::lock_guard lock(m);
        if (!ok) wrong.push_back(what);
    }
};

// A sync caller that finds blocks before it waits for them but never runs them: they run on the
// queue's own threads, past the pool's cap when every pool thread is busy, seeing only their own
// queue as current, never the caller's queue, its thread or the main thread. The syncs nest
// across two queues and each queue keeps its serial order.
TEST(SerialQueue, NestedSyncsLeaveEarlierBlocksToTheQueuesThreads) {
    auto pool = Queue::global(QoS::Utility);
    auto a = Queue::createSerial("com.zelko.test.nest-a");
    auto b = Queue::createSerial("com.zelko.test.nest-b", QoS::Utility);
    auto onB = Queue::createSerial("com.zelko.test.nest-on-b", b);
    const auto caller = std::this_thread::get_id();
    ASSERT_TRUE(runloop::RunLoop::isMainThread());
    Observed atA, atB;
    {
        // No thread of b's pool is free: b's blocks cannot have begun when the caller syncs.
        SaturatedPool busy(pool);
        auto bBlock = [&](const std::string& name) {
            return [&, name] {
                atB.block(name, [&, name] {
                    atB.expect(b->isCurrent() && Queue::current() == b, name + " sees b current");
                    atB.expect(!a->isCurrent(), name + " sees the caller's queue a");
                    atB.expect(!Queue::main()->isCurrent(), name + " sees the main queue");
                    atB.expect(std::this_thread::get_id() != caller, name + " runs on the caller's thread");
                    // A queue on b, synced from b's block, runs inline there: b is held.
                    onB->sync([&, name] {
                        atB.expect(
                            onB->isCurrent() && b->isCurrent() && !a->isCurrent() && Queue::current() == onB,
                            name + "'s nested sync sees its queues");
                    });
                });
            };
        };
        b->async(bBlock("b0"));
        b->async(bBlock("b1"));
        a->sync([&] {
            atA.block("a sync", [&] {
                a->async([&] {
                    atA.block("a1", [&] {
                        atA.expect(a->isCurrent() && !b->isCurrent(), "a1 sees only a");
                        atA.expect(std::this_thread::get_id() != caller, "a1 runs on the caller's thread");
                    });
                });
                b->sync([&] {
                    atB.block("b sync", [&] {
                        // The caller's own block sees the queues it holds, both.
                        atB.expect(b->isCurrent() && a->isCurrent() && Queue::current() == b,
                                   "the sync's block sees a and b");
                        atB.expect(std::this_thread::get_id() == caller,
                                   "the sync's block runs on its caller");
                        // a is held by this thread: inline, before a1.
                        a->sync([&] {
                            std::lock_guard lock(atA.m);
                            atA.order.push_back("a nested");
                        });
                    });
                });
            });
        });
        b->async(bBlock("b2"));
        busy.release();
        b->sync([] {});
        a->sync([] {});
    }
    EXPECT_EQ(atB.order, (std::vector<std::string>{"b0", "b1", "b sync", "b2"}));
    EXPECT_EQ(atA.order, (std::vector<std::string>{"a sync", "a nested", "a1"}));
    EXPECT_FALSE(atA.overlapped);
    EXPECT_FALSE(atB.overlapped);
    EXPECT_TRUE(atA.wrong.empty()) << ::testing::PrintToString(atA.wrong);
    EXPECT_TRUE(atB.wrong.empty()) << ::testing::PrintToString(atB.wrong);
}

// A sync onto a serial queue on a pool whose threads are all busy completes: what it waits for
// gets a thread past the cap. On a global queue and on a root queue alike.
TEST(SerialQueue, SyncCompletesWhileEveryPoolThreadIsBusy) {
    struct Case {
        const char* name;
        std::shared_ptr<Queue> pool;
    } cases[] = {
        {"global", Queue::global(QoS::Background)},
        {"root", Queue::createRoot("com.zelko.test.busy-root", std::nullopt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto q = Queue::createSerial("com.zelko.test.busy", c.pool);
        SaturatedPool busy(c.pool);
        std::vector<int> order;
        Semaphore done;
        q->async([&] { order.push_back(0); });
        thread::Thread syncer("syncer", [&] {
            q->sync([&] { order.push_back(1); });
            done.signal();
        });
        EXPECT_TRUE(done.wait(kLong));
        busy.release();  // lets a failing case end
        syncer.join();
        EXPECT_EQ(order, (std::vector<int>{0, 1}));
    }
}

// An idle serial queue runs a sync on the caller's thread; a queue on a root queue keeps its
// blocks on the root's threads.
TEST(SerialQueue, SyncOnAnIdleQueueRunsOnTheCaller) {
    auto q = Queue::createSerial("com.zelko.test.idle");
    auto inner = Queue::createSerial("com.zelko.test.idle-inner", q);
    const auto caller = std::this_thread::get_id();
    std::thread::id ran, ranInner;
    bool outerHeld = false;
    q->sync([&] { ran = std::this_thread::get_id(); });
    inner->sync([&] {
        ranInner = std::this_thread::get_id();
        outerHeld = q->isCurrent();
    });
    EXPECT_EQ(ran, caller);
    EXPECT_EQ(ranInner, caller);
    EXPECT_TRUE(outerHeld);
    // Blocks submitted while the caller held the queue still run afterwards.
    Semaphore after;
    q->sync([&] { q->async([&] { after.signal(); }); });
    EXPECT_TRUE(after.wait(kLong));
}

TEST(SerialQueue, CurrentQueueIsKnownOnlyInsideItsBlocks) {
    auto a = Queue::createSerial("com.zelko.test.a");
    auto b = Queue::createSerial("com.zelko.test.b", a);
    EXPECT_FALSE(a->isCurrent());
    EXPECT_EQ(Queue::current(), nullptr);
    bool aInB = false, bInB = false, aInA = false, bInA = true;
    std::shared_ptr<Queue> currentInB;
    b->sync([&] {
        aInB = a->isCurrent();  // b runs on a
        bInB = b->isCurrent();
        currentInB = Queue::current();
    });
    a->sync([&] {
        aInA = a->isCurrent();
        bInA = b->isCurrent();
    });
    EXPECT_TRUE(aInB);
    EXPECT_TRUE(bInB);
    EXPECT_EQ(currentInB, b);
    EXPECT_TRUE(aInA);
    EXPECT_FALSE(bInA);
}

TEST(SerialQueue, AfterRunsInDueOrder) {
    auto q = Queue::createSerial("com.zelko.test.after");
    std::mutex m;
    std::vector<int> order;
    Semaphore done;
    auto add = [&](int v) {
        std::lock_guard lock(m);
        order.push_back(v);
        if (order.size() == 5) done.signal();
    };
    // The queue is held while the work is handed over, and the delays are far apart, so a busy
    // machine pausing this thread between two calls does not change which is due first.
    Semaphore gate;
    q->async([&] { gate.wait(kLong); });
    q->after(400ms, [&] { add(4); });
    q->after(100ms, [&] { add(2); });
    q->after(100ms, [&] { add(3); });  // same delay: call order
    q->async([&] { add(0); });
    q->after(0ms, [&] { add(1); });  // no delay: the same as async
    gate.signal();
    ASSERT_TRUE(done.wait(kLong));
    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SerialQueue, MillisecondDelaysSaturate) {
    struct Case {
        std::uint64_t ms;
        Duration expected;
    } cases[] = {
        {0, Duration::zero()},
        {1, 1ms},
        {5000, 5s},
        {9223372036853ull, 9223372036853ms},  // the largest that fits
        {9223372036854ull, kForever},
        {UINT64_MAX, kForever},  // not -1 ms, which would run at once
    };
    for (const auto& c : cases) EXPECT_EQ(durationFromMs(c.ms), c.expected) << c.ms;
}

TEST(SerialQueue, ReleasedQueueStillRunsItsWork) {
    Semaphore ran;
    std::weak_ptr<Queue> weak;
    {
        auto q = Queue::createSerial("com.zelko.test.released");
        weak = q;
        q->async([&] { std::this_thread::sleep_for(10ms); });
        q->async([&] { ran.signal(); });
        q->after(20ms, [&] { ran.signal(); });
    }
    EXPECT_TRUE(ran.wait(kLong));
    EXPECT_TRUE(ran.wait(kLong));
    // Gone once the work is done.
    for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired());
}

TEST(SerialQueue, TargetsAreCheckedForCycles) {
    auto a = Queue::createSerial("com.zelko.test.ca");
    auto b = Queue::createSerial("com.zelko.test.cb", a);
    auto c = Queue::createSerial("com.zelko.test.cc", b);
    EXPECT_FALSE(a->setTarget(c));
    EXPECT_FALSE(a->setTarget(a));
    EXPECT_FALSE(Queue::main()->setTarget(a));
    EXPECT_FALSE(Queue::global()->setTarget(a));
    EXPECT_TRUE(c->setTarget(Queue::global(QoS::Utility)));
    EXPECT_TRUE(c->setTarget(nullptr));
    int v = 0;
    c->sync([&] { v = 1; });
    EXPECT_EQ(v, 1);
}

TEST(GlobalQueue, RunsBlocksConcurrently) {
    // Two blocks that each wait for the other: only a concurrent queue completes both.
    Semaphore first, second, done;
    auto g = Queue::global(QoS::UserInitiated);
    g->async([&] {
        first.signal();
        if (second.wait(kLong)) done.signal();
    });
    g->async([&] {
        second.signal();
        if (first.wait(kLong)) done.signal();
    });
    EXPECT_TRUE(done.wait(kLong));
    EXPECT_TRUE(done.wait(kLong));

    // sync on a concurrent queue runs on the caller's thread.
    bool current = false;
    g->sync([&] { current = g->isCurrent(); });
    EXPECT_TRUE(current);
    EXPECT_FALSE(g->isCurrent());
}

TEST(GlobalQueue, ClassValuesMapToQueues) {
    struct Case {
        int value;
        QoS qos;
    } cases[] = {{9, QoS::Background},       {17, QoS::Utility}, {21, QoS::Default}, {25, QoS::UserInitiated},
                 {33, QoS::UserInteractive}, {0, QoS::Default},  {-1, QoS::Default}};
    for (const auto& c : cases) EXPECT_EQ(qosFromClass(c.value), c.qos) << c.value;
    EXPECT_EQ(Queue::global(QoS::Utility), Queue::global(QoS::Utility));
    EXPECT_NE(Queue::global(QoS::Utility), Queue::global(QoS::Background));
}

TEST(RootQueue, SerialQueueOnARootRunsOnItsThreads) {
    auto root = Queue::createRoot("ComPortHandler Dispatcher", 63);
    auto q = Queue::createSerial("com.zelko.test.rooted", root);
    std::string name;
    bool onRoot = false;
    q->sync([&] {
        name = thread::currentName();
        onRoot = root->isCurrent();
    });
    EXPECT_EQ(name, "ComPortHandler ");
    EXPECT_TRUE(onRoot);
}

TEST(MainQueue, RunsWhenTheMainThreadRunsItsLoop) {
    ASSERT_TRUE(runloop::RunLoop::isMainThread());
    auto loop = runloop::RunLoop::main();
    std::vector<int> order;
    bool onMain = false;
    thread::Thread poster("poster", [&] {
        EXPECT_FALSE(Queue::main()->isCurrent());
        for (int i = 0; i < 3; ++i) Queue::main()->async([&order, i] { order.push_back(i); });
        Queue::main()->async([&] {
            onMain = Queue::main()->isCurrent() && runloop::RunLoop::isMainThread();
            runloop::RunLoop::main()->stop();
        });
    });
    poster.join();
    EXPECT_TRUE(order.empty());  // nothing runs until the loop does
    EXPECT_EQ(loop->runFor(kLong), runloop::RunResult::Stopped);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(onMain);

    // On the main thread, sync to the main queue (or a queue on it) runs inline.
    auto onMainQueue = Queue::createSerial("com.zelko.test.onmain", Queue::main());
    int v = 0;
    Queue::main()->sync([&] { v = 1; });
    onMainQueue->sync([&] { v = 2; });
    EXPECT_EQ(v, 2);

    // From another thread, sync waits for the main loop.
    thread::Thread syncer("syncer", [&] {
        Queue::main()->sync([&] { v = 3; });
        runloop::RunLoop::main()->stop();
    });
    EXPECT_EQ(loop->runFor(kLong), runloop::RunResult::Stopped);
    syncer.join();
    EXPECT_EQ(v, 3);
}

}  // namespace
}  // namespace platform::queue

namespace platform::queue {
namespace {

TEST(MainQueueDeathTest, DispatchMainServesTheMainQueueForever) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The only way out of dispatchMain is the process ending; the exit code shows the main
    // queue's blocks (also delayed and posted from other threads) ran in order.
    EXPECT_EXIT(
        {
            auto order = std::make_shared<std::vector<int>>();
            Queue::main()->async([order] { order->push_back(1); });
            Queue::global()->async([order] {
                Queue::main()->after(5ms, [order] {
                    order->push_back(2);
                    _exit(*order == std::vector<int>{1, 2} ? 7 : 1);
                });
            });
            dispatchMain();
        },
        testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace platform::queue
