/*
 * Tests SessionManager's handles, its attach and detach results, events and log lines, and the
 * delivery of callbacks to sessions. A session handle holds a 16-bit hash in its upper half, and
 * external handles count through the lower half of the same number. Where a test builds its own
 * SessionManager, the counter fed into the hash starts afresh, so the expected handles can be
 * worked out in advance. The last test uses the process-wide SessionManager and CallbackMgr
 * instead, and so has to leave both usable for whatever runs after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "Server/core/CallbackMgr.h"
#include "Server/core/Callbacks.h"
#include "Server/core/Managers.h"
#include "Server/core/SessionManager.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/queue/Semaphore.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using tethrad_test::LogCapture;

// The documented handle hash, to find names whose handles collide.
uint16_t referenceHash(const std::string& name, uint16_t pid, uint16_t counter) {
    // For "a" with pid 0x0102 and counter 1, the name alone gives 0xB606, and the bytes 1, 2, 0, 1
    // then bring it to 0xDDEA, the upper half of the handle expected below.
    uint32_t h = 5381;
    for (unsigned char c : name) h = (h * 33 + c) & 0xFFFF;
    // The low counter byte is added last, so as long as that byte does not overflow, the next
    // counter gives a hash exactly one higher, modulo 0x10000.
    for (uint8_t b : {uint8_t(pid >> 8), uint8_t(pid), uint8_t(counter >> 8), uint8_t(counter)})
        h = (h * 33 + b) & 0xFFFF;
    return static_cast<uint16_t>(h);
}

class SessionManagerTest : public ::testing::Test {
  protected:
    // The log capture is built from the root, and members are initialised in order of declaration,
    // so the root has to stay first.
    zelko::testing::ScratchRoot root;
    LogCapture log{root};
};

TEST_F(SessionManagerTest, AttachHandlesAndRefusals) {
    SessionManager m(0x0102);
    uint32_t h = 0;
    EXPECT_EQ(m.attach("", &h), 100);
    EXPECT_TRUE(log.contains("Session attach for \"\" failed"));
    ASSERT_EQ(m.attach("a", &h), 0);
    EXPECT_EQ(h, 0xDDEA0000u);
    uint32_t again = 0;
    // A name can be attached once at a time; the refused second attach leaves the caller with
    // handle 0 and the first session untouched.
    EXPECT_EQ(m.attach("a", &again), 100);
    EXPECT_EQ(again, 0u);
    EXPECT_TRUE(log.contains("Session \"a\" already attached"));
    ASSERT_NE(m.sessionForHandle(h), nullptr);
    EXPECT_EQ(m.sessionForHandle(h)->getName(), "a");
    EXPECT_EQ(m.sessionCount(), 1);  // the refused attaches made no handle attempt
}

TEST_F(SessionManagerTest, TakenAndForbiddenHashesMoveToTheNextCounter) {
    const uint16_t pid = 0x0102;
    // A name whose first candidate is forbidden, and a pair of names whose candidates collide.
    std::string forbidden, first, second;
    // Three of the 65536 hashes are refused, so roughly one name in 22000 fits. The bound makes a
    // fruitless search end at the ASSERT below instead of running on.
    for (int i = 0; i < 2000000 && forbidden.empty(); ++i) {
        std::string n = "n" + std::to_string(i);
        uint16_t hash = referenceHash(n, pid, 1);
        if (hash == 0 || hash == 0xFFFE || hash == 0xFFFF) forbidden = n;
    }
    ASSERT_FALSE(forbidden.empty());
    {
        // A new manager tries counter 1 first. That candidate is forbidden for this name, so the
        // handle must come from counter 2.
        SessionManager m(pid);
        uint32_t h = 0;
        ASSERT_EQ(m.attach(forbidden, &h), 0);
        EXPECT_EQ(h, uint32_t(referenceHash(forbidden, pid, 2)) << 16);
    }
    // "a" takes 0xDDEA with counter 1. The name searched for here hashes to the same 0xDDEA with
    // counter 2, the next one in line, so its attach has to move on to counter 3 and ends up with
    // 0xDDEB0000.
    uint16_t target = referenceHash("a", pid, 1);
    for (int i = 0; i < 2000000 && second.empty(); ++i) {
        std::string n = "m" + std::to_string(i);
        if (referenceHash(n, pid, 2) == target) second = n;
    }
    ASSERT_FALSE(second.empty());
    SessionManager m(pid);
    uint32_t a = 0, b = 0;
    ASSERT_EQ(m.attach("a", &a), 0);
    ASSERT_EQ(m.attach(second, &b), 0);
    EXPECT_EQ(b, uint32_t(referenceHash(second, pid, 3)) << 16);
    EXPECT_NE(a, b);
}

TEST_F(SessionManagerTest, FirstAttachStartsEveryManagerInOrderOnce) {
    std::vector<int> order;
    // Each hook notes its own slot number: s is captured by value because it changes with the
    // loop, while order is shared by reference.
    for (int s = 0; s < static_cast<int>(ManagerSlot::Count); ++s)
        setManagerHooks(ManagerSlot(s), {[&order, s] { order.push_back(s); }, {}});
    int rootKeysRead = 0;
    setReadRootKeysHook([&] {
        ++rootKeysRead;
        return 0;
    });
    SessionManager m(1);
    // Before the first attach even a detach is refused, with result 1 rather than the 7 that an
    // unknown handle gets later.
    EXPECT_EQ(m.detach(0x10000), 1);
    EXPECT_TRUE(log.contains("SessionManager not initialized!"));
    uint32_t h;
    ASSERT_EQ(m.attach("first", &h), 0);
    ASSERT_EQ(order.size(), static_cast<size_t>(ManagerSlot::Count));
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i));
    EXPECT_EQ(order.front(), static_cast<int>(ManagerSlot::LocalDevice));
    EXPECT_EQ(order.back(), static_cast<int>(ManagerSlot::PowerManager));
    EXPECT_EQ(rootKeysRead, 1);
    // The second attach must add nothing to order, since the managers are already started.
    ASSERT_EQ(m.attach("second", &h), 0);
    EXPECT_EQ(order.size(), static_cast<size_t>(ManagerSlot::Count));
    EXPECT_TRUE(CallbackMgr::instance()->queue().isRunning());
    // The hooks belong to no object of this test and refer to its local variables, so they have to
    // be cleared before those variables go.
    for (int s = 0; s < static_cast<int>(ManagerSlot::Count); ++s) setManagerHooks(ManagerSlot(s), {});
    setReadRootKeysHook({});
}

// Writes events down as text so that a test can compare their order in one go. The manager pointer
// must be set before the first detach, because sessionDetached looks the session up through it.
struct Recorder : SessionEventListener {
    SessionManager* manager = nullptr;
    std::vector<std::string> events;
    void sessionAttached(uint32_t h) override { events.push_back("attached " + std::to_string(h)); }
    void sessionDetached(uint32_t h) override {
        // Still fully attached while listeners hear of it.
        Session* s = manager->sessionForHandle(h);
        events.push_back("detached " + std::to_string(h) + (s ? " " + s->getName() : " gone"));
    }
};

TEST_F(SessionManagerTest, DetachResults) {
    SessionManager m(7);
    Recorder rec;
    rec.manager = &m;
    m.addListener(&rec);
    uint32_t h;
    ASSERT_EQ(m.attach("x", &h), 0);
    uint32_t ext = m.allocateExternalHandle(h);
    // The rows run in order and depend on each other: the third detaches h, so the fourth, with
    // the same handle, finds nothing. A null log text skips the log check.
    struct Case {
        uint32_t handle;
        int result;
        const char* log;
    } cases[] = {
        {0, 7, "Invalid session handle"},
        {0x12340000, 7, "No session found"},
        {h, 0, "Sending 'session detached' event for session \"x\""},
        {h, 7, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m.detach(c.handle), c.result) << c.handle;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.log;
        }
    }
    EXPECT_EQ(rec.events, (std::vector<std::string>{"attached " + std::to_string(h),
                                                    "detached " + std::to_string(h) + " x"}));
    EXPECT_EQ(m.sessionForHandle(h), nullptr);
    // An external handle outlives its session as a known number, but it no longer leads to a
    // session: the lookup gives 0.
    EXPECT_TRUE(m.isValidExternalHandle(ext));
    EXPECT_EQ(m.sessionHandleForExternalHandle(ext), 0u);
    EXPECT_EQ(m.sessionForHandle(ext), nullptr);
    // rec is declared after m and so destroyed before it; without this call the manager would be
    // left holding a pointer to a dead listener.
    m.removeListener(&rec);
}

TEST_F(SessionManagerTest, ExternalHandlesAreCappedPerSessionAndWrapRoundTheRange) {
    SessionManager m(9);
    uint32_t h;
    ASSERT_EQ(m.attach("big", &h), 0);
    // Neither handle 0 nor a handle of no attached session can own external handles, and 0 is the
    // answer for failure.
    EXPECT_EQ(m.allocateExternalHandle(0), 0u);
    EXPECT_EQ(m.allocateExternalHandle(0x00050000), 0u);
    const uint32_t cap = SessionManager::kMaxHandlesPerSession;
    uint32_t last = 0;
    for (uint32_t i = 0; i < cap; ++i) last = m.allocateExternalHandle(h);
    EXPECT_EQ(last, h + cap);
    // Past the cap every request is refused at once, logged once.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.allocateExternalHandle(h), 0u);
    EXPECT_EQ(log.count("Ran out of handles for session big!"), 1u);
    // Another session has a cap of its own.
    uint32_t other;
    ASSERT_EQ(m.attach("other", &other), 0);
    EXPECT_EQ(m.allocateExternalHandle(other), other + 1);
    // A release makes room; the cursor goes on past the handles taken.
    m.releaseExternalHandle(h + 100);
    uint32_t v = m.allocateExternalHandle(h);
    EXPECT_EQ(v, h + cap + 1);
    // Handles released as they come move the cursor to the top of the range, then round it.
    const uint32_t top = (h | 0xFFFF) - 1;  // h | 0xFFFF itself is never handed out
    // Each round releases one handle before asking for the next, so the session stays at its cap
    // without being refused. The test for 0 ends the loop if an allocation does fail.
    while (v != 0 && v != top) {
        m.releaseExternalHandle(v);
        v = m.allocateExternalHandle(h);
    }
    ASSERT_EQ(v, top);
    m.releaseExternalHandle(top);
    // After the wrap the search restarts at the bottom, where h + 1 to h + 99 are still taken; h +
    // 100, released earlier, is the first free one.
    EXPECT_EQ(m.allocateExternalHandle(h), h + 100);
    EXPECT_TRUE(log.contains("Handles for session big wrapped!"));
    EXPECT_TRUE(m.isValidExternalHandle(h));
    EXPECT_FALSE(m.isValidExternalHandle(0));
}

TEST_F(SessionManagerTest, ReservedHandlesAndNullHandle) {
    SessionManager m(3);
    EXPECT_EQ(m.sessionHandleForExternalHandle(0), 0u);
    EXPECT_TRUE(log.contains("Handle was NULL"));
    // Handles with 0xFFFF on top resolve although nothing was attached, yet no Session object
    // stands behind them. A hash of 0xFFFF would run into this range, and a hash of 0 would give
    // the handle that means none.
    EXPECT_EQ(m.sessionHandleForExternalHandle(0xFFFF0001), 0xFFFF0000u);
    EXPECT_TRUE(m.isValidExternalHandle(0xFFFF0002));
    EXPECT_EQ(m.sessionForHandle(0xFFFF0000), nullptr);
}

TEST_F(SessionManagerTest, StatedumpListsSessionsAndHandles) {
    SessionManager m(0x0102);
    uint32_t h;
    ASSERT_EQ(m.attach("a", &h), 0);
    m.allocateExternalHandle(h);
    m.statedump();
    // The map shows the handle allocated above as well as a reserved 0xffff0001 entry that exists
    // without any attach.
    for (const char* line :
         {"statedump: ------------------ Session Manager ------------------",
          "statedump: Session count (lifetime): 1", "statedump: Current sessions:", "statedump: \"a\"",
          "statedump:    Status: Attached", "statedump:    Handle: 0xddea0000",
          "statedump: External handle map:", "statedump:    0xddea0001 → 0xddea0000",
          "statedump:    0xffff0001 → 0xffff0000"})
        EXPECT_TRUE(log.contains(line)) << line;
}

// The callback is a plain function pointer and cannot capture, so its results go into globals. The
// label is not atomic: it is written before the signal and read only after the wait.
std::atomic<int> g_calls{0};
std::string g_queueLabel;
platform::queue::Semaphore g_called(0);
void statusCallback(BTLocalDevice, uint32_t event, uint32_t result, void* context) {
    auto q = platform::queue::Queue::current();
    g_queueLabel = q ? q->label() : "";
    // Event 1, result 2 and the right context add up to 103, so a single number shows that the
    // callback ran once with its arguments intact.
    g_calls += static_cast<int>(event + result) + (context == &g_calls ? 100 : 0);
    g_called.signal();
}

TEST_F(SessionManagerTest, CallbacksRunOnTheCallbackQueueAndDropForGoneSessions) {
    g_calls = 0;
    BTSession inProcess = 0, rpcGone = 0;
    ASSERT_EQ(BTSessionAttach("com.zelko.tethrad", &inProcess), 0);
    ASSERT_EQ(BTSessionAttach("rpc-without-port", &rpcGone), 0);
    SessionManager::instance()->sessionForHandle(rpcGone)->setRpcClient(nullptr);
    auto cb = reinterpret_cast<BTCallback>(&statusCallback);
    auto ctx = reinterpret_cast<BTContext>(&g_calls);
    // The inner lambda copies what it needs because it runs later on the callback queue, when the
    // parameters of this call are gone.
    auto post = [&](BTSession s, uint32_t object) {
        return CallbackMgr::instance()->post(new CallbackTask(
            s, object, [=] { InvokeBTLocalDeviceStatusCallback(s, cb, object, 1, 2, ctx); }));
    };
    ASSERT_TRUE(post(inProcess, inProcess));
    ASSERT_TRUE(g_called.wait(std::chrono::seconds(10)));
    EXPECT_EQ(g_calls.load(), 103);
    EXPECT_EQ(g_queueLabel, "BT CallbackMgr");
    post(rpcGone, rpcGone);       // an RPC session whose port is gone
    post(inProcess, 0x12345678);  // an object handle nobody knows
    // An empty task run with sync returns only after the tasks queued before it, so an unchanged
    // count means the callbacks were dropped and are not merely late.
    CallbackMgr::instance()->queue().sync([] {});
    EXPECT_EQ(g_calls.load(), 103);
    // Detaching sets the variable passed in to 0. Working on a copy keeps the old handle in
    // inProcess for the post that follows.
    BTSession copy = inProcess;
    ASSERT_EQ(BTSessionDetach(&copy), 0);
    EXPECT_EQ(copy, 0u);
    post(inProcess, inProcess);  // a session that detached
    CallbackMgr::instance()->queue().sync([] {});
    EXPECT_EQ(g_calls.load(), 103);
    // A stopped callback queue loses the event.
    CallbackMgr::instance()->shutdown();
    EXPECT_FALSE(post(rpcGone, rpcGone));
    // The manager is shared by the whole process, so its queue has to be started again after the
    // shutdown.
    CallbackMgr::instance()->init();
    EXPECT_EQ(statedumpForSession(0x12340000), 7);
    EXPECT_EQ(reloadDebugSettingsForSession(rpcGone), 0);
    // The session manager is the process's: what this test attached goes, for the tests after it.
    EXPECT_EQ(BTSessionDetach(&rpcGone), 0);
}

}  // namespace
