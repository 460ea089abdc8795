/*
 * Runs the name-file notifications and both centres against real files, with notify_peer as a
 * second process where crossing a process boundary matters. Tests that touch the notify directory
 * create a ScratchRoot first, before any registration or post. Queued handlers arrive on other
 * threads, so the tests that use them wait on a Counter or their own condition variable with a
 * ten-second limit instead of sleeping. Expected call counts are lower bounds wherever several
 * posts may merge into one handler call.
 */
#include "platform/notify/Notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/notify/NotificationCenter.h"
#include "platform/paths/paths.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/FifoTrap.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace platform::notify;
using namespace std::chrono_literals;
using platform::queue::Queue;
using zelko::testing::PeerProcess;

// Blocks until the peer ends. notify_peer exits with 0 on success, 1 when a call fails and 2 for
// arguments it doesn't understand, so callers compare with 0.
int runPeer(std::vector<std::string> args) {
    PeerProcess p("notify_peer", std::move(args));
    return p.wait();
}

struct Counter {
    std::mutex m;
    std::condition_variable cv;
    int n = 0;
    void bump() {
        std::lock_guard<std::mutex> lock(m);
        ++n;
        cv.notify_all();
    }
    bool waitAtLeast(int k) {
        std::unique_lock<std::mutex> lock(m);
        // The predicate is tested before waiting, so bumps that came earlier count; false means
        // the ten seconds ran out.
        return cv.wait_for(lock, 10s, [&] { return n >= k; });
    }
};

TEST(Notify, PostsFromAnotherProcessReachRegisteredHandler) {
    zelko::testing::ScratchRoot root;
    auto counter = std::make_shared<Counter>();
    Token t;
    ASSERT_EQ(registerDispatch("com.zelko.bluetooth.power", t, Queue::createSerial("q"),
                               [counter](Token) { counter->bump(); }),
              kStatusOK);
    Token check1;
    ASSERT_EQ(registerCheck("com.zelko.bluetooth.power", check1), kStatusOK);
    ASSERT_EQ(runPeer({"post", "com.zelko.bluetooth.power", "3"}), 0);
    // Three posts may be merged, so one call is all that can be demanded.
    EXPECT_TRUE(counter->waitAtLeast(1));
    bool posted = false;
    ASSERT_EQ(check(check1, posted), kStatusOK);
    EXPECT_TRUE(posted);
    // The first check moved this token's mark to the current generation, so with no post in
    // between the second reports nothing.
    ASSERT_EQ(check(check1, posted), kStatusOK);
    EXPECT_FALSE(posted);

    // The state is shared and a state change alone posts nothing.
    int before = counter->n;
    // 2^64 - 1 sets every bit, so a byte lost in the peer's parsing or in the eight-byte encoding
    // would show.
    ASSERT_EQ(runPeer({"setstate", "com.zelko.bluetooth.power", "18446744073709551615"}), 0);
    uint64_t state = 0;
    ASSERT_EQ(getState(t, state), kStatusOK);
    EXPECT_EQ(state, UINT64_MAX);
    ASSERT_EQ(check(check1, posted), kStatusOK);
    EXPECT_FALSE(posted);
    // One more post still arrives after the state write.
    ASSERT_EQ(post("com.zelko.bluetooth.power"), kStatusOK);
    EXPECT_TRUE(counter->waitAtLeast(before + 1));
    cancel(t);
    cancel(check1);
}

TEST(Notify, NoPostIsLostWhileRegistered) {
    zelko::testing::ScratchRoot root;
    // Each handler run posts the other name once more; if a wake-up were lost the ping-pong
    // would stop early.
    // Shared with the handlers, not borrowed: a handler already queued may still run after the
    // test has cancelled both registrations.
    auto counter = std::make_shared<Counter>();
    auto pings = std::make_shared<std::atomic<int>>(0);
    Token a, b;
    auto q = Queue::createSerial("pingpong");
    ASSERT_EQ(registerDispatch("test.ping", a, q,
                               [pings](Token) {
                                   // Ping runs 1 to 199 each post a pong and run 200 stops, so
                                   // pong runs exactly 199 times, the number awaited below. Only
                                   // one post is under way at a time, so none can merge.
                                   if (++*pings < 200) post("test.pong");
                               }),
              kStatusOK);
    ASSERT_EQ(registerDispatch("test.pong", b, q,
                               [counter](Token) {
                                   post("test.ping");
                                   counter->bump();
                               }),
              kStatusOK);
    post("test.ping");
    EXPECT_TRUE(counter->waitAtLeast(199));
    cancel(a);
    cancel(b);
}

TEST(Notify, CrashedPosterHoldingTheLockBlocksNobody) {
    zelko::testing::ScratchRoot root;
    Token t;
    auto counter = std::make_shared<Counter>();
    ASSERT_EQ(
        registerDispatch("test.crash", t, Queue::createSerial("q"), [counter](Token) { counter->bump(); }),
        kStatusOK);
    {
        PeerProcess holder("notify_peer", {"hold", "test.crash"});
        // Waiting for the line makes sure the peer holds the write lock before it is killed.
        ASSERT_EQ(holder.readLine(), "ready");
        // SIGKILL leaves the peer no chance to unlock, so only the kernel's closing of its
        // descriptor can release the lock.
        holder.kill(SIGKILL);
        holder.wait();
    }
    // The post needs the same write lock and waits for it without a timeout, so it returns only if
    // the dead peer's lock is gone.
    ASSERT_EQ(post("test.crash"), kStatusOK);
    EXPECT_TRUE(counter->waitAtLeast(1));
    cancel(t);
}

TEST(Notify, TokensAndNames) {
    zelko::testing::ScratchRoot root;
    bool posted;
    uint64_t state;
    EXPECT_EQ(check(9999, posted), kStatusInvalidToken);
    EXPECT_EQ(getState(9999, state), kStatusInvalidToken);
    EXPECT_EQ(post(""), kStatusInvalidName);
    Token t;
    // Names with path characters stay inside the directory.
    ASSERT_EQ(registerCheck("../../etc/passwd", t), kStatusOK);
    // The state write creates the file; registering a name creates no more than the directory.
    ASSERT_EQ(setState(t, 7), kStatusOK);
    ASSERT_EQ(getState(t, state), kStatusOK);
    EXPECT_EQ(state, 7u);
    EXPECT_EQ(root.readFile("/etc/passwd"), "");
    EXPECT_TRUE(isValidToken(t));
    EXPECT_EQ(cancel(t), kStatusOK);
    EXPECT_FALSE(isValidToken(t));
    EXPECT_EQ(cancel(t), kStatusInvalidToken);
}

// The directories are open to every user: a FIFO planted under a name makes the calls on that
// name fail at once instead of holding the caller.
TEST(Notify, FifoPlantedUnderANameFailsWithoutWaiting) {
    zelko::testing::ScratchRoot root;
    // The spool directory lies inside the notify directory, so this prepares the place for both
    // FIFOs.
    ASSERT_TRUE(platform::paths::makeDirectories(root("/var/run/notify/distributed")));
    zelko::testing::FifoTrap record(root("/var/run/notify/test.fifo"));
    zelko::testing::FifoTrap spool(root("/var/run/notify/distributed/test.fifo.spool"));
    EXPECT_EQ(post("test.fifo"), kStatusFailed);
    Token t;
    // Registering still succeeds, because a failed first read only leaves the baseline at zero;
    // the failure shows up in the calls that follow.
    ASSERT_EQ(registerCheck("test.fifo", t), kStatusOK);
    bool posted = false;
    uint64_t state = 0;
    EXPECT_EQ(check(t, posted), kStatusFailed);
    EXPECT_EQ(setState(t, 3), kStatusFailed);
    EXPECT_EQ(getState(t, state), kStatusFailed);
    cancel(t);
    EXPECT_FALSE(DistributedCenter::defaultCenter().post("test.fifo", platform::Value()));
    EXPECT_FALSE(record.sprung());
    EXPECT_FALSE(spool.sprung());
}

TEST(Notify, DistributedPayloadCrossesProcesses) {
    zelko::testing::ScratchRoot root;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, platform::Value>> seen;
    auto& center = DistributedCenter::defaultCenter();
    uint64_t token = center.addObserver("com.zelko.mobile.disk_image_mounted", Queue::createSerial("d"),
                                        [&](const std::string& name, const platform::Value& info) {
                                            std::lock_guard<std::mutex> lock(m);
                                            seen.emplace_back(name, info);
                                            cv.notify_all();
                                        });
    ASSERT_NE(token, 0u);
    ASSERT_EQ(
        runPeer({"distpost", "com.zelko.mobile.disk_image_mounted", "DiskImageMountPath", "/Developer"}), 0);
    // A second payload under the same name: payloads, unlike plain posts, must arrive one by one
    // and in posting order.
    ASSERT_EQ(runPeer({"distpost", "com.zelko.mobile.disk_image_mounted", "DiskImageMountPath", "/Other"}),
              0);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return seen.size() >= 2; }));
        EXPECT_EQ(seen[0].first, "com.zelko.mobile.disk_image_mounted");
        EXPECT_EQ(*seen[0].second.getString("DiskImageMountPath"), "/Developer");
        EXPECT_EQ(*seen[1].second.getString("DiskImageMountPath"), "/Other");
    }
    center.removeObserver(token);
}

TEST(Notify, InProcessCenterFiltersByNameAndSender) {
    auto& center = NotificationCenter::defaultCenter();
    int sender = 0, other = 0;
    std::vector<std::string> got;
    // With no queue the observer runs inside post(), so got needs no lock and is complete when
    // post() returns.
    uint64_t a = center.addObserver("SVDSonivoClientDidInvalidateNotification", &sender, nullptr,
                                    [&](const Notification& n) { got.push_back("a:" + n.name); });
    uint64_t b = center.addObserver("", nullptr, nullptr,
                                    [&](const Notification& n) { got.push_back("b:" + n.name); });
    center.post("SVDSonivoClientDidInvalidateNotification", &sender);
    center.post("SVDSonivoClientDidInvalidateNotification", &other);
    center.post("Other");
    center.removeObserver(a);
    center.removeObserver(b);
    center.post("Other");
    // The first post reaches both, a before b; the second has another sender and the third another
    // name, so only b sees them; the last comes after both removals and adds nothing.
    EXPECT_EQ(got, (std::vector<std::string>{"a:SVDSonivoClientDidInvalidateNotification",
                                             "b:SVDSonivoClientDidInvalidateNotification",
                                             "b:SVDSonivoClientDidInvalidateNotification", "b:Other"}));
}

}  // namespace
