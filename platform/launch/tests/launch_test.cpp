/*
 * Exercises the daemon support end to end: claiming and checking in names, idle exit, deferred
 * activities and the two event streams. Socket and stream tests start with a scratch root; idle
 * exit is watched from outside in launch_peer processes, because it ends the process it runs in.
 * Asynchronous results are gathered under a mutex and awaited on a condition variable with a
 * ten-second limit, so a lost event fails the test instead of hanging it.
 */
#include "platform/launch/Launch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/notify/NotificationCenter.h"
#include "platform/notify/Notify.h"
#include "platform/tavel/Socket.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace platform::launch;
using namespace std::chrono_literals;
using platform::tavel::Object;
using zelko::testing::PeerProcess;

TEST(Launch, CheckInBindsWhenNothingWasPassed) {
    zelko::testing::ScratchRoot root;
    std::string error;
    int fd = checkInSocket("com.zelko.mobile.provisd", &error);
    ASSERT_GE(fd, 0) << error;
    // A second check-in of a served name fails instead of stealing the socket.
    EXPECT_LT(checkInSocket("com.zelko.mobile.provisd", &error), 0);
    EXPECT_NE(error.find("already served"), std::string::npos) << error;
    int client =
        platform::tavel::socket::connectTo(platform::tavel::socket::servicePath("com.zelko.mobile.provisd"));
    // Connecting shows that the returned descriptor is already listening, not merely bound to its
    // path.
    EXPECT_GE(client, 0);
    ::close(client);
    ::close(fd);
    // A slash in the name and an empty name are both refused, whether a socket or a connection is
    // asked for.
    EXPECT_LT(checkInSocket("bad/name", &error), 0);
    EXPECT_FALSE(checkIn("", nullptr, &error));
}

// A claimed name is bound at once, so a second daemon is refused from then on, and is handed to
// the process's own later check-in.
TEST(Launch, AClaimedNameIsHeldForTheProcessesOwnCheckIn) {
    zelko::testing::ScratchRoot root;
    const char* name = "com.zelko.mobile.provisd";
    std::string error;
    ASSERT_TRUE(claim(name, &error)) << error;
    EXPECT_TRUE(claim(name, &error));  // already ours
    const std::string path = platform::tavel::socket::servicePath(name);
    int client = platform::tavel::socket::connectTo(path);
    // The client gets through before any check-in, so the claim by itself has the socket
    // listening.
    EXPECT_GE(client, 0);
    ::close(client);
    int fd = checkInSocket(name, &error);
    ASSERT_GE(fd, 0) << error;
    // Handed out once: a further check-in meets the socket served.
    EXPECT_LT(checkInSocket(name, &error), 0);
    EXPECT_NE(error.find("already served"), std::string::npos) << error;
    ::close(fd);
    EXPECT_FALSE(claim("bad/name", &error));
}

TEST(Launch, IdleProcessExitsOnlyAfterItsLastTransaction) {
    {
        PeerProcess p("launch_peer", {"idle", "10"});
        EXPECT_EQ(p.readLine(), "ready");
        EXPECT_EQ(p.wait(), 0);
    }
    {
        // The idle time of 10 ms is far shorter than the 100 ms the transaction stays open. A
        // countdown that ignored open transactions would end the peer before it printed its line.
        PeerProcess p("launch_peer", {"busy", "10"});
        // "ended" is printed just before the transaction ends: the process was still there.
        EXPECT_EQ(p.readLine(), "ended");
        EXPECT_EQ(p.wait(), 0);
    }
    auto t = Transaction::begin("PowerTransaction");
    EXPECT_EQ(openTransactionCount(), 1u);
    t->end();
    // A second end must not lower the count again: the count is a size_t, so going below 0 would
    // wrap to a huge number.
    t->end();
    EXPECT_EQ(openTransactionCount(), 0u);
}

TEST(Launch, ActivitiesRunOnceAndCanBeReplacedOrRemoved) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> ran;
    // The text is captured by value because the returned handler outlives this call; the mutex,
    // the condition variable and the list are the test's locals, taken by reference.
    auto note = [&](std::string s) {
        return [&, s] {
            std::lock_guard<std::mutex> lock(m);
            ran.push_back(s);
            cv.notify_all();
        };
    };
    ActivityCriteria soon;
    soon.delay = 20ms;
    registerActivity("app - device", soon, note("first"));
    // Registered again well within the first one's 20 ms, so just the replacement may run.
    registerActivity("app - device", soon, note("replacement"));
    ActivityCriteria never;
    never.delay = 1h;
    registerActivity("removed", never, note("removed"));
    EXPECT_TRUE(isActivityRegistered("removed"));
    EXPECT_TRUE(unregisterActivity("removed"));
    EXPECT_FALSE(unregisterActivity("removed"));
    ActivityCriteria later;
    // Due 40 ms after the replaced activity, so a wrongly surviving "first" would normally be in
    // the list before the sentinel and break the comparison.
    later.delay = 60ms;
    registerActivity("sentinel", later, note("sentinel"));
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ran.size() >= 2; }));
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"replacement", "sentinel"}));
    EXPECT_FALSE(isActivityRegistered("app - device"));
}

TEST(Launch, EventStreamsDeliverMatchedNotifications) {
    zelko::testing::ScratchRoot root;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Object> events;
    auto sink = [&](const Object& e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(e);
        cv.notify_all();
    };
    EXPECT_FALSE(setStreamHandler("com.zelko.unknown", nullptr, sink));
    ASSERT_TRUE(setStreamHandler(kNotificationStream, nullptr, sink));
    ASSERT_TRUE(setStreamHandler(kDistributedNotificationStream, nullptr, sink));
    ASSERT_TRUE(addStreamMatch(kNotificationStream, "com.zelko.test.matched"));
    ASSERT_TRUE(addStreamMatch(kDistributedNotificationStream, "com.zelko.mobile.disk_image_mounted"));

    platform::notify::Token t;
    ASSERT_EQ(platform::notify::registerCheck("com.zelko.test.matched", t), platform::notify::kStatusOK);
    platform::notify::setState(t, 5);
    platform::notify::post("com.zelko.test.unmatched");
    platform::notify::post("com.zelko.test.matched");
    platform::notify::DistributedCenter::defaultCenter().post(
        "com.zelko.mobile.disk_image_mounted",
        platform::Value::dictionary({{"DiskImageMountPath", platform::Value("/Developer")}}));
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return events.size() >= 2; }));
    }
    // The two streams may deliver in either order, so events are told apart by name and not by
    // position.
    Object named, distributed;
    for (auto& e : events) (e.getString(kEventNameKey) == "com.zelko.test.matched" ? named : distributed) = e;
    EXPECT_EQ(named.getUInt64(kEventStateKey), 5u);
    EXPECT_EQ(distributed.getString(kEventNameKey), "com.zelko.mobile.disk_image_mounted");
    ASSERT_TRUE(distributed.get(kEventUserInfoKey));
    EXPECT_EQ(distributed.get(kEventUserInfoKey)->getString("DiskImageMountPath"), "/Developer");
    platform::notify::cancel(t);
    // The handlers refer to this test's locals, so they must not stay set once it returns.
    resetStreams();
}

}  // namespace
