// The LE pipe service with real client processes; the scalable-pipe manager is a double that
// records what it was asked (and, in one test, the daemon core's stand-in).

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Server/core/Session.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/ScalablePipeApi.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelPipeSession.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/platform/tests/LogCapture.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::tavel::Object;
using tethrad_test::deviceId;
using tethrad_test::grant;
using tethrad_test::LeClient;
using tethrad_test::LeDoubles;
using tethrad_test::LogCapture;
using tethrad_test::uuidJson;
using namespace std::chrono_literals;

// Stands in for the manager during a test. The test thread and the daemon's threads both use it,
// so calls and listeners are touched under m alone, while the settings the test flips in mid-run
// are atomics. Each request becomes one line of text in calls, which lets a test compare order and
// arguments in one go. The constructor makes it the manager in use and the destructor takes it out
// again, so it has to outlive whatever might still call it.
struct PipeManagerDouble : ScalablePipeManagerApi {
    std::mutex m;
    std::vector<std::string> calls;
    std::vector<ScalablePipeSessionListener*> listeners;
    // A made-up, non-null address that means "accepted". It must not be dereferenced: the methods
    // below take the Session* they are given without even naming it.
    Session* handle = reinterpret_cast<Session*>(0x1000);
    std::atomic<bool> refuse{false};
    std::atomic<int> registerResult{0}, unregisterResult{0};

    PipeManagerDouble() { installScalablePipeManager(this); }
    ~PipeManagerDouble() { installScalablePipeManager(nullptr); }
    std::condition_variable cv;
    // Takes m itself, and std::mutex is not recursive, so no caller may hold m. That is why
    // checkInSession and unregisterSession record first and lock afterwards.
    void call(const std::string& c) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(c);
        cv.notify_all();
    }
    // The predicate is tested before the first wait, so a call that was recorded earlier counts at
    // once. Nothing is removed: the same text keeps matching until taken() empties the list.
    // Returns false after 10 seconds without a match.
    bool waitFor(const std::string& c) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return std::find(calls.begin(), calls.end(), c) != calls.end(); });
    }
    // Hands over the calls recorded so far and leaves the list empty, so each expectation covers
    // what happened since the previous taken() or sync().
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    Session* checkInSession(ScalablePipeSessionListener* l, const std::string& client, const std::string& session,
                            int) override {
        // The session name goes on with the client's pid, which differs from run to run, so the
        // text is cut right after the marker, whose length is 14:
        // "com.example.pipes-scalablePipe-321-..." is recorded as
        // "com.example.pipes-scalablePipe-". Without the marker, npos + 14 wraps round to 13 and a
        // 13-character stump is recorded, which matches no expectation.
        call("checkin " + client + " " + session.substr(0, session.find("-scalablePipe-") + 14));
        // A refused check-in is still recorded, but leaves no listener behind, so later events do
        // not go to it.
        if (refuse) return nullptr;
        std::lock_guard<std::mutex> lock(m);
        listeners.push_back(l);
        return handle;
    }
    void unregisterSession(ScalablePipeSessionListener* l) override {
        call("unregister");
        std::lock_guard<std::mutex> lock(m);
        // Erasing a listener that was not registered changes nothing.
        listeners.erase(std::remove(listeners.begin(), listeners.end(), l), listeners.end());
    }
    int registerEndpoint(Session*, const std::string& name, int64_t type, int64_t priority, int64_t options,
                         bool encrypted) override {
        const int result = registerResult;  // read before the test can see the call
        // Reads as name, type, priority, options and the pipe kind, for example "add
        // com.example.ep 1 2 3 encrypted". The last word shows what the session decided, which may
        // differ from what the client asked for.
        call("add " + name + " " + std::to_string(type) + " " + std::to_string(priority) + " " +
             std::to_string(options) + (encrypted ? " encrypted" : " clear"));
        return result;
    }
    int unregisterEndpoint(Session*, const std::string& name) override {
        // Taken before the call is recorded, for the same reason as in registerEndpoint: a test
        // that waits for "remove ..." and then changes unregisterResult cannot alter the answer to
        // the removal it waited for.
        const int result = unregisterResult;
        call("remove " + name);
        return result;
    }
    // The parameters are 32 bits wide, so the recorded numbers are what is left of the client's
    // 64-bit values after narrowing.
    void setLinkRequirements(Session*, const LeDeviceId& d, uint32_t pps, uint32_t in, uint32_t out) override {
        call("pps " + leDeviceIdString(d) + " " + std::to_string(pps) + " " + std::to_string(in) + " " +
             std::to_string(out));
    }
    void setLinkRequirementsLatency(Session*, const LeDeviceId& d, uint32_t ms, uint32_t in, uint32_t out) override {
        call("latency " + leDeviceIdString(d) + " " + std::to_string(ms) + " " + std::to_string(in) + " " +
             std::to_string(out));
    }
    std::vector<LeDeviceId> connectedDeviceUuids() override { return {}; }
    void powerStateChanged(int32_t state) override {
        std::vector<ScalablePipeSessionListener*> copy;
        {
            std::lock_guard<std::mutex> lock(m);
            // The listeners are called from a copy, after m is released, so one that reacts by
            // calling back into this double does not deadlock on m. The tests run this on the LE
            // queue, as they do with tell().
            copy = listeners;
        }
        for (auto* l : copy) l->powerStateChanged(state);
    }
    void readLeRssi() override { call("rssi"); }
    // The one session's listener, as the manager would call it (on the LE queue).
    template <typename F>
    void tell(F f) {
        // sync() returns after f has run, so f may capture the test's locals by reference. Unlike
        // powerStateChanged, this holds m during the call: f must not cause a request to the
        // double, which would wait for m for good.
        lowEnergyQueue().sync([&] {
            std::lock_guard<std::mutex> lock(m);
            // A failed ASSERT leaves just this lambda: f is skipped and the failure is recorded,
            // but the test itself goes on.
            ASSERT_EQ(listeners.size(), 1u);
            f(listeners[0]);
        });
    }
};

// Runs the real server in the test process and real clients against it. Members are destroyed in
// reverse order, so the manager double goes first and the scratch root, which the log capture and
// the clients use, goes last.
class PipeSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto* server = TavelServer::instance();
        // The queue and the pipe service are set before start(), so that no client can reach a
        // server that lacks them. The server is a singleton shared by the tests, hence the stop()
        // in TearDown.
        server->setQueue(platform::queue::Queue::createSerial("pipe.main"));
        TavelPipeSession::install();
        ASSERT_TRUE(server->start());
        grant(root, "com.example.pipes", {"com.zelko.server.bluetooth.pipes"});
    }
    // Runs before the fixture's members are destroyed, so the server has been stopped by the time
    // the manager double is taken out.
    void TearDown() override { TavelServer::instance()->stop(); }
    std::unique_ptr<LeClient> client(const std::string& tag) {
        return std::make_unique<LeClient>(root, tag, kTavelLePipeService);
    }
    // Message 1. The defaults are the values the daemon accepts. The default name differs on
    // purpose from the granted identity, "com.example.pipes", so a test can tell which of the two
    // the daemon used.
    void checkIn(LeClient& c, int64_t type = 2, int64_t version = 20161219, const std::string& name = "com.example.sent") {
        c.send(1, "{\"kRKMsgArgName\":\"" + name + "\",\"kRKMsgArgType\":" + std::to_string(type) +
                      ",\"kRKMsgArgVersion\":" + std::to_string(version) + ",\"kRKMsgArgOptions\":{}}");
    }
    // Waits for the next message 4 and takes it, so a later look at keptIds() finds a 4 just if
    // another one came. Gives -1 when the arguments hold no state, a value that none of the
    // expected states has.
    int64_t stateOf(LeClient& c) { return c.next(4).get(kRKMsgArgs)->getInt64("kRKMsgArgState").value_or(-1); }
    // Polls 1000 times at 10 ms, about 10 seconds. The count runs over the whole log of the test,
    // so a line expected again needs a higher number, not another wait for 1.
    bool waitForLog(const std::string& text, size_t times = 1) {
        for (int i = 0; i < 1000; ++i) {
            if (log.count(text) >= times) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // A message whose handling proves the earlier ones were handled: removing an endpoint is
    // always answered.
    void sync(LeClient& c) {
        c.send(6, "{\"kRKMsgArgName\":\"sync\"}");
        EXPECT_EQ(c.next(10).get(kRKMsgArgs)->getString("kRKMsgArgName"), "sync");
        // The removal's own "remove sync" is recorded before the reply arrives, so it is dropped
        // here together with all earlier calls. The manager must be answering removals at once
        // (unregisterResult not pending), or the reply awaited above does not come.
        pipes.taken();
    }
    // Type, priority and options get the different values 1, 2 and 3, so that two swapped
    // arguments would show in the recorded call.
    std::string endpoint(const std::string& name, int encrypted) {
        return "{\"kRKMsgArgName\":\"" + name +
               "\",\"kRKMsgArgType\":1,\"kRKLePipeMsgArgPriority\":2,\"kRKMsgArgOptions\":3,"
               "\"kRKMsgArgRequiresEncryption\":" +
               std::to_string(encrypted) + "}";
    }

    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    LeDoubles le;
    PipeManagerDouble pipes;
};

// Follows one good check-in to the end of its client, then tries three bad ones. Each bad case
// gets a new process, and a message that needs a session shows that none was made.
TEST_F(PipeSessionTest, CheckInNamesTheSessionBySigningIdentifierAndTellsThePowerState) {
    {
        auto c = client("good");
        checkIn(*c);
        EXPECT_EQ(stateOf(*c), kTavelManagerStateOn);
        sync(*c);
        // The name is built from the verified identity and the pid of the client process; the
        // claimed "com.example.sent" does not appear in it.
        EXPECT_TRUE(log.contains("Received Tavel check-in from session \"com.example.pipes-scalablePipe-" +
                                 std::to_string(c->pid()) + "-"));
    }
    // The manager was asked with the verified identity and the session ended with the client.
    ASSERT_TRUE(waitForLog("Closed Tavel connection"));
    // An empty sync waits behind the work already queued on the LE queue, so what the closing
    // connection left there is done before the cases below change the double.
    lowEnergyQueue().sync([] {});
    struct Case {
        const char* what;
        int64_t type, version;
        bool refuse;
        int64_t state;  // -1: none sent
    } cases[] = {
        {"a mismatched type", 1, 20161219, false, -1},
        {"another framework version", 2, 20161220, false, kTavelManagerStateUnsupported},
        {"the manager refuses", 2, 20161219, true, kTavelManagerStateUnsupported},
    };
    // Names the client and, once incremented, is also the number of "session is NULL" lines
    // expected so far: 1 after the first case, 3 after the last.
    int n = 0;
    for (const auto& k : cases) {
        pipes.refuse = k.refuse;
        auto c = client("case" + std::to_string(n++));
        checkIn(*c, k.type, k.version);
        c->send(6, "{\"kRKMsgArgName\":\"x\"}");  // needs a manager-side session
        // This line is also the sign that the check-in before it has been handled, which matters
        // for the first case, where no reply can be waited for.
        ASSERT_TRUE(waitForLog("Ignoring Tavel message as session is NULL", static_cast<size_t>(n))) << k.what;
        if (k.state >= 0) {
            EXPECT_EQ(stateOf(*c), k.state) << k.what;
        }
        // In the first case no state may have come at all; in the others stateOf() has taken the
        // one expected, so a 4 found here would be a second one.
        for (int64_t id : c->keptIds()) EXPECT_NE(id, 4) << k.what;
    }
    EXPECT_TRUE(log.contains("Ignoring mismatched check-in from client \"com.example.sent\""));
    EXPECT_TRUE(log.contains("Ostrakit version 20161220 differs from tethrad version 20161219"));
}

// One client goes through the life of its endpoints. The double's results steer each step, and the
// replies are message 9 for an addition, 10 for a removal and 3 for the check-out.
TEST_F(PipeSessionTest, EndpointsAndTheirReplies) {
    auto c = client("endpoints");
    checkIn(*c);
    EXPECT_EQ(stateOf(*c), kTavelManagerStateOn);
    // The client claimed "com.example.sent", yet the manager is asked with the identity from its
    // entitlements.
    EXPECT_EQ(pipes.taken(), (std::vector<std::string>{"checkin com.example.pipes com.example.pipes-scalablePipe-"}));

    // A client below the internal level asks for a clear pipe and gets an encrypted one.
    c->send(5, endpoint("com.example.ep", 0));
    Object added = c->next(9);
    EXPECT_EQ(added.get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
    EXPECT_EQ(added.get(kRKMsgArgs)->getString("kRKMsgArgName"), "com.example.ep");
    EXPECT_EQ(pipes.taken(), (std::vector<std::string>{"add com.example.ep 1 2 3 encrypted"}));
    // Missing arguments: the request comes back with 3.
    c->send(5, "{\"kRKMsgArgName\":\"half\"}");
    EXPECT_EQ(c->next(9).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 3);
    // The manager's own answers come back as they are; while the endpoint is still being
    // removed, the answer waits for the manager's event.
    pipes.registerResult = kPipeResultAlreadyRegistered;
    c->send(5, endpoint("com.example.ep", 1));
    EXPECT_EQ(c->next(9).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), kPipeResultAlreadyRegistered);
    pipes.registerResult = kPipeResultPending;
    // Both results are set before the two messages go out, so the addition and the removal of
    // "com.example.late" are each left open and neither is answered yet.
    pipes.unregisterResult = kPipeResultPending;
    c->send(5, endpoint("com.example.late", 1));
    c->send(6, "{\"kRKMsgArgName\":\"com.example.late\"}");
    ASSERT_TRUE(pipes.waitFor("remove com.example.late"));
    // The awaited call shows that the pending value has been read already. From here removals must
    // be answered again, or sync() would wait in vain.
    pipes.unregisterResult = 0;
    // sync() expects the first message 10 to be named "sync", so it also shows that the pending
    // removal of "com.example.late" was not answered early.
    sync(*c);
    for (int64_t id : c->keptIds()) EXPECT_NE(id, 9);
    EXPECT_TRUE(log.contains("Delaying registration of endpoint \"com.example.late\""));
    // The result in the event, 0, takes the place of the answer that was held back, and the reply
    // carries the endpoint's name.
    pipes.tell([](ScalablePipeSessionListener* l) { l->endpointAdded("com.example.late", 0); });
    EXPECT_EQ(c->next(9).get(kRKMsgArgs)->getString("kRKMsgArgName"), "com.example.late");
    pipes.tell([](ScalablePipeSessionListener* l) { l->endpointRemoved("com.example.late"); });
    EXPECT_EQ(c->next(10).get(kRKMsgArgs)->getString("kRKMsgArgName"), "com.example.late");
    c->send(6, "{}");
    EXPECT_EQ(c->next(10).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 3);

    // Check-out: the manager forgets the session, the client hears 3.
    c->send(2);
    EXPECT_TRUE(c->next(3).isDictionary());
    // sync() emptied the list, so a single entry also proves that the nameless removal above was
    // answered with 3 without asking the manager.
    EXPECT_EQ(pipes.taken(), (std::vector<std::string>{"unregister"}));
}

TEST_F(PipeSessionTest, InternalClientsMayHaveClearPipes) {
    // Replaces the grant from SetUp before the client starts, adding the internal entitlement that
    // lets the request for a clear pipe stand.
    grant(root, "com.example.pipes", {"com.zelko.server.bluetooth.pipes", "com.zelko.bluetooth.internal"});
    auto c = client("internal");
    checkIn(*c);
    EXPECT_EQ(stateOf(*c), kTavelManagerStateOn);
    c->send(5, endpoint("com.example.clear", 0));
    EXPECT_EQ(c->next(9).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
    // The check-in is still in the list, so just the last call is compared.
    EXPECT_EQ(pipes.taken().back(), "add com.example.clear 1 2 3 clear");
}

TEST_F(PipeSessionTest, LinkRequirementsAndTheGateWhenOff) {
    const LeDeviceId d = deviceId(4);
    auto c = client("links");
    checkIn(*c);
    EXPECT_EQ(stateOf(*c), kTavelManagerStateOn);
    pipes.taken();
    // Message 7 carries packets per second and message 8 a latency. The two differ in the name of
    // one key, so a single helper builds both.
    auto requirements = [&](int64_t id, int64_t rate, int64_t in, int64_t out) {
        c->send(id, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(d) + ",\"" +
                        (id == 7 ? "kRKMsgArgPacketsPerSecond" : "kRKMsgArgLatencyInMs") +
                        "\":" + std::to_string(rate) + ",\"kRKMsgArgInputBytesPerSecond\":" + std::to_string(in) +
                        ",\"kRKMsgArgOutputBytesPerSecond\":" + std::to_string(out) + "}");
    };
    requirements(7, 100, 2000, 3000);
    requirements(8, 15, 4000, 5000);
    requirements(7, 100, -1, 3000);
    requirements(8, 15, 4000, -5);
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1 and the call is recorded as "pps ... 1 1
    // 1".
    requirements(7, 4294967297, 1, 1);  // the manager takes the low 32 bits
    // Spelled out instead of calling sync(), which would throw away the calls compared next. The
    // reply shows that the five requests before it were handled.
    c->send(6, "{\"kRKMsgArgName\":\"sync\"}");
    c->next(10);
    const std::string id = leDeviceIdString(d);
    // Five requests give three calls: a negative input or output rate stops a request before it
    // reaches the manager.
    EXPECT_EQ(pipes.taken(), (std::vector<std::string>{"pps " + id + " 100 2000 3000", "latency " + id + " 15 4000 5000",
                                                        "pps " + id + " 1 1 1", "remove sync"}));
    EXPECT_TRUE(log.contains("Invalid input to SetLinkRequirementsForPeer pps 100 input -1 output 3000"));
    EXPECT_TRUE(log.contains("Invalid input to SetLinkRequirementsForPeer latency 15 input 4000 output -5"));

    // Off: endpoints still pass, link requirements do not; states 2-4 change nothing.
    lowEnergyQueue().sync([&] { pipes.powerStateChanged(0); });
    EXPECT_EQ(stateOf(*c), kTavelManagerStateOff);
    for (int32_t s : {2, 3, 4}) lowEnergyQueue().sync([&] { pipes.powerStateChanged(s); });
    requirements(7, 100, 2000, 3000);
    // The log line is the one sign that the request was dropped, as link requirements get no
    // reply.
    ASSERT_TRUE(waitForLog("Ignoring Tavel message as state is \"Off\""));
    c->send(5, endpoint("com.example.off", 1));
    EXPECT_EQ(c->next(9).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
    // No "pps" entry stands before the addition, so the request sent while off did not reach the
    // manager, nor is it kept for later.
    EXPECT_EQ(pipes.taken(), (std::vector<std::string>{"add com.example.off 1 2 3 encrypted"}));
    for (int64_t k : c->keptIds()) EXPECT_NE(k, 4) << "a state change for 2, 3 or 4";
    lowEnergyQueue().sync([&] { pipes.powerStateChanged(1); });
    EXPECT_EQ(stateOf(*c), kTavelManagerStateOn);
}

TEST_F(PipeSessionTest, EndpointsSentWhileTheStackStartsAreAnswered) {
    // Set before the client starts, so the session checks in with the stack not yet up.
    le.power = 2;  // busy: the daemon's state until the stack is up
    auto c = client("starting");
    checkIn(*c);
    c->send(5, endpoint("com.example.early", 1));
    Object added = c->next(9);
    EXPECT_EQ(added.get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
    EXPECT_EQ(added.get(kRKMsgArgs)->getString("kRKMsgArgName"), "com.example.early");
    c->send(6, "{\"kRKMsgArgName\":\"com.example.early\"}");
    EXPECT_EQ(c->next(10).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
    // The check-in, the addition and the removal all reached the manager, in the order sent,
    // without waiting for the power state.
    EXPECT_EQ(pipes.taken(), (std::vector<std::string>{"checkin com.example.pipes com.example.pipes-scalablePipe-",
                                                        "add com.example.early 1 2 3 encrypted",
                                                        "remove com.example.early"}));
    // Link requirements still wait for the On state.
    c->send(7, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(deviceId(7)) +
                   ",\"kRKMsgArgPacketsPerSecond\":200,\"kRKMsgArgInputBytesPerSecond\":1,"
                   "\"kRKMsgArgOutputBytesPerSecond\":1}");
    ASSERT_TRUE(waitForLog("Ignoring Tavel message as state is \"Unknown\""));
    lowEnergyQueue().sync([&] { pipes.powerStateChanged(1); });
    // The first state the client reads is On, so the check-in during start-up sent it no other
    // state before.
    EXPECT_EQ(stateOf(*c), kTavelManagerStateOn);
}

// Fires each listener event through tell() and checks the message it becomes: 11 for connected, 12
// for disconnected and 13 for a host state.
TEST_F(PipeSessionTest, TheManagersEventsReachTheClient) {
    const LeDeviceId d = deviceId(5), pipe = deviceId(6);
    auto c = client("events");
    checkIn(*c);
    EXPECT_EQ(stateOf(*c), kTavelManagerStateOn);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // tell() returns after the listener has run, and both ends are closed right after it. The
    // session therefore cannot count on this descriptor number once the call is over.
    pipes.tell([&](ScalablePipeSessionListener* l) { l->pipeConnected("com.example.ep", d, 1, 2, fds[0]); });
    ::close(fds[0]);
    ::close(fds[1]);
    // The socket travels as a descriptor, which the client prints by number.
    std::string withSocket = c->nextUnparsed("\"kRKLePipeMsgArgSocket\":{\"$fd\"");
    EXPECT_NE(withSocket.find("\"kRKMsgId\":11"), std::string::npos) << withSocket;
    // The same event with a UUID in place of a descriptor: the socket argument then carries that
    // UUID.
    pipes.tell([&](ScalablePipeSessionListener* l) { l->pipeConnected("com.example.ep", d, 1, 2, pipe); });
    Object connected = c->next(11);
    const Object* a = connected.get(kRKMsgArgs);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->getString("kRKMsgArgName"), "com.example.ep");
    EXPECT_EQ(a->getUuid("kRKMsgArgDeviceUUID")->bytes, d);
    // The event has no MTU parameter; 23 is the default ATT MTU of Bluetooth LE.
    EXPECT_EQ(a->getInt64("kRKMsgArgATTMTU"), 23);
    EXPECT_EQ(a->getInt64("kRKMsgArgType"), 1);
    EXPECT_EQ(a->getInt64("kRKLePipeMsgArgPriority"), 2);
    EXPECT_EQ(a->getUuid("kRKLePipeMsgArgSocket")->bytes, pipe);
    pipes.tell([&](ScalablePipeSessionListener* l) { l->hostStateUpdated("com.example.ep", d, true); });
    // A host state of true is sent as 2 and false as 1, so neither can be mistaken for a missing
    // value read as 0.
    EXPECT_EQ(c->next(13).get(kRKMsgArgs)->getInt64("kRKMsgArgState"), 2);
    pipes.tell([&](ScalablePipeSessionListener* l) { l->hostStateUpdated("com.example.ep", d, false); });
    EXPECT_EQ(c->next(13).get(kRKMsgArgs)->getInt64("kRKMsgArgState"), 1);
    pipes.tell([&](ScalablePipeSessionListener* l) { l->pipeDisconnected("com.example.ep", d); });
    Object gone = c->next(12);
    EXPECT_EQ(gone.get(kRKMsgArgs)->getString("kRKMsgArgName"), "com.example.ep");
    EXPECT_FALSE(gone.get(kRKMsgArgs)->contains("kRKLePipeMsgArgSocket"));
}

// The daemon core's stand-in manager keeps one session per client; the key is the verified
// identity, so a client that only claims another's name cannot take its place.
TEST_F(PipeSessionTest, AClientCannotSquatAnotherClientsSessionByItsName) {
    installScalablePipeManager(nullptr);
    {
        ::unlink(root("/etc/tavel/entitlements.d/tethrad_le_client.plist").c_str());
        auto squatter = client("squatter");
        // Without the entitlement file this process has no claim to the identity beyond the name
        // it sends. It is let in, but must not occupy the session of the real owner.
        checkIn(*squatter, 2, 20161219, "com.example.pipes");
        EXPECT_EQ(stateOf(*squatter), kTavelManagerStateOn);
        grant(root, "com.example.pipes", {"com.zelko.server.bluetooth.pipes"});
        auto owner = client("owner");
        // The owner sends an unrelated name and still gets On: the session is keyed by the
        // identity just granted, not by the name in the message.
        checkIn(*owner, 2, 20161219, "whatever");
        EXPECT_EQ(stateOf(*owner), kTavelManagerStateOn);
        owner->send(5, endpoint("com.example.ep", 0));
        EXPECT_EQ(owner->next(9).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
        // A second process with the same identity is refused.
        auto twin = client("twin");
        checkIn(*twin);
        // The twin runs with the owner's identity while the owner is still connected, so its
        // check-in is turned down with Unsupported.
        EXPECT_EQ(stateOf(*twin), kTavelManagerStateUnsupported);
    }
    // The clients are gone, and with them their sessions in the stand-in.
    installScalablePipeManager(&pipes);
}

}  // namespace
