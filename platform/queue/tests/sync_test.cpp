#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/queue/Group.h"
#include "platform/queue/Once.h"
#include "platform/queue/Queue.h"
#include "platform/queue/Semaphore.h"
#include "platform/thread/Thread.h"

using namespace std::chrono_literals;

namespace platform::queue {
namespace {

constexpr auto kLong = 10s;  // bounds correctness waits only

TEST(Group, NotifiesOnceEverythingLeftAndWaitTimesOut) {
    auto group = Group::create();
    auto q = Queue::createSerial("com.zelko.test.group");
    Semaphore release, notified;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
        group->async(Queue::global(), [&] {
            release.wait(kLong);
            ++done;
        });
    }
    group->enter();
    std::atomic<int> seenAtNotify{-1};
    group->notify(q, [&] {
        seenAtNotify = done.load();
        notified.signal();
    });
    EXPECT_FALSE(group->wait(20ms));
    EXPECT_FALSE(group->wait(0ms));
    for (int i = 0; i < 3; ++i) release.signal();
    EXPECT_FALSE(notified.wait(30ms));  // the manual enter() is still outstanding
    group->leave();
    EXPECT_TRUE(group->wait(kLong));
    ASSERT_TRUE(notified.wait(kLong));
    EXPECT_EQ(seenAtNotify, 3);

    // An empty group notifies at once and waits for nothing.
    group->notify(q, [&] { notified.signal(); });
    EXPECT_TRUE(notified.wait(kLong));
    EXPECT_TRUE(group->wait(0ms));
    // An unbalanced leave is ignored rather than underflowing.
    group->leave();
    group->enter();
    EXPECT_FALSE(group->wait(0ms));
    group->leave();
    EXPECT_TRUE(group->wait(0ms));
}

TEST(Semaphore, CountsAndTimesOut) {
    Semaphore s(2);  // a pool of two slots
    EXPECT_TRUE(s.wait(0ms));
    EXPECT_TRUE(s.wait(kForever));
    EXPECT_FALSE(s.wait(0ms));
    EXPECT_FALSE(s.wait(20ms));
    thread::Thread signaller("signaller", [&] {
        std::this_thread::sleep_for(10ms);
        s.signal();
    });
    EXPECT_TRUE(s.wait(kLong));
    signaller.join();
    // Huge time-outs do not overflow into the past.
    s.signal();
    EXPECT_TRUE(s.wait(Duration::max() - 1ns));
}

TEST(Once, RunsExactlyOnceAcrossThreads) {
    OnceFlag flag;
    std::atomic<int> runs{0};
    std::atomic<int> sawInit{0};
    int value = 0;
    std::vector<thread::Thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back("once", [&] {
            once(flag, [&] {
                std::this_thread::sleep_for(5ms);
                value = 42;
                ++runs;
            });
            if (value == 42) ++sawInit;  // every caller sees the finished initialisation
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sawInit, 16);
}

}  // namespace
}  // namespace platform::queue
