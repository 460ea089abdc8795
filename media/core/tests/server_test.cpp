// The root object and the task assertions in this process, with clients as real processes.
// Every test case starts without a root (tests/shared_state.cpp), so the one it builds is fresh.
#include <algorithm>
#include <future>

#include "media/client/SVSharedService.h"
#include "media/client/SVUserSettings.h"
#include "media/core/SVDAVRouting.h"
#include "media/core/SVDBrowsableContentServer.h"
#include "media/core/SVDNowPlayingServer.h"
#include "media/core/SVDPhoneCallObserver.h"
#include "media/core/SVDRunAssertion.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDSubServers.h"
#include "media/core/SVDTaskAssertion.h"
#include "media/core/SVDTavel.h"
#include "media/core/SVDTavelReceiver.h"
#include "media/core/SVDUtilities.h"
#include "media/core/SVDVirtualAudioInputServer.h"
#include "media/core/tests/DaemonFixture.h"
#include "platform/audio/SystemController.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/paths/paths.h"
#include "platform/runloop/RunLoop.h"
#include "platform/shell/Shell.h"
#include "platform/telephony/CallObserver.h"

namespace {

using namespace sonivod_testing;
using platform::Value;

// Runs the main queue (the test runs on the main thread) until `done` or 30 s.
template <class Done>
bool pumpUntil(Done done) {
    // The deadline is fixed before the first check, and `done` is asked before the clock, so a
    // condition that already holds returns true without running the loop. Running out of time
    // gives false and fails nothing by itself. Callers that need the condition must therefore
    // assert on the result.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::runloop::RunLoop::main()->runFor(5ms);
    }
    return true;
}

// Used ahead of checks that something did not happen. It runs the loop for the full time, so a
// late notification, answer or packet still has a chance to arrive and break the check that
// follows. Shortening these waits weakens such checks without making them fail.
void pumpFor(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) platform::runloop::RunLoop::main()->runFor(5ms);
}

// A line from a child while the main queue keeps serving the in-process root.
std::string expectServed(Child& c, const std::string& prefix) {
    // `expect` blocks until the child prints, and the child often prints only after the root has
    // served it on the main queue. Waiting on the main thread would stall both sides, so the wait
    // moves to another thread while this one pumps. If the pump gives up after 30 s, `get()` still
    // waits for `expect` to return, which also keeps the captured references alive long enough.
    auto line = std::async(std::launch::async, [&] { return c.expect(prefix); });
    pumpUntil([&] { return line.wait_for(0ms) == std::future_status::ready; });
    return line.get();
}

// Fixture for tests that use the root in this process and real client processes. It holds a
// scratch file tree and the path of the program that `client()` starts. That path is the shared
// build of the client unless `registerClient` has replaced it.
class ServerTest : public ::testing::Test {
  protected:
    // Starts one client process and returns once it has printed "ready". Tests look the process up
    // by pid straight afterwards, so they depend on "ready" coming after the root knows the
    // connection. The root must be started before this call, since the line is waited for while
    // the main queue serves.
    std::unique_ptr<Child> client() {
        auto c = std::make_unique<Child>(clientProgram_);
        EXPECT_FALSE(expectServed(*c, "ready").empty());
        return c;
    }
    // Registers a private copy of the client program as an app: apps are found by their
    // executable, and other tests run the shared one at the same time.
    void registerClient(const std::string& bundle) {
        // Changing the path here is what makes later `client()` calls start the registered copy,
        // so this has to run before them. The entry written at the end ties that executable path
        // to the bundle identifier. ASSERT_EQ returns from the enclosing function, which must
        // therefore return void.
        clientProgram_ = root_("/Applications/TestApp");
        platform::paths::makeDirectories(root_("/Applications"));
        ASSERT_EQ(
            std::system(("cp " + buildPath("media/core/sonivo_test_client") + " " + clientProgram_).c_str()),
            0);
        root_.writeFile("/etc/tavel/entitlements.d/client.plist", registryEntry(clientProgram_, bundle));
    }
    std::string clientProgram_ = buildPath("media/core/sonivo_test_client");
    zelko::testing::ScratchRoot root_;
};

// Pins the exact construction sequence of the root. The vectors are compared whole, so adding,
// removing or moving a step has to be matched here.
TEST_F(ServerTest, BuildsEverySubServerInItsOrder) {
    auto server = SVDSonivoServer::server();
    EXPECT_EQ(server->constructionOrder(),
              (std::vector<std::string>{"serialQueue", "collections", "routingDataSource", "nowPlayingServer",
                                        "volumeController", "remoteControlServer", "browsableContentServer",
                                        "virtualAudioInputServer", "transactionServer", "backgroundTasks",
                                        "routingServer", "deviceInfoObserver", "eventStream", "restore",
                                        "resetNotification", "playerIsPlayingObserver", "sharedService"}));
    // With the setting for external remote control untouched, the root has no external device
    // server. Tests that need one turn the setting on before the root is made.
    EXPECT_FALSE(server->externalDeviceServer());
    EXPECT_EQ(SVDSonivoServer::server(), server);
}

// Compares two independent sources id by id: the client library's function that says whether a
// message gets no reply, and the handler tables of the receivers. A handler added on one side
// without the other shows up as a mismatch on its id.
TEST_F(ServerTest, TheIdsClientsAreToldGetNoReplyAreThoseNoHandlerTakes) {
    // The client library's list, which tools go by, holds to the receivers' own tables.
    SVUserSettings::currentSettings().setDeviceSupportsExternalRemoteControl(true);
    auto server = SVDSonivoServer::server();
    ASSERT_TRUE(server->externalDeviceServer());
    const std::pair<uint64_t, const SVDTavelReceiver*> groups[] = {
        {kSVTavelNowPlayingGroup, server->nowPlayingServer().get()},
        {kSVTavelRoutingGroup, server->routingServer().get()},
        {kSVTavelBrowsableContentGroup, server->browsableContentServer().get()},
        {kSVTavelExternalDeviceGroup, server->externalDeviceServer().get()},
        {kSVTavelVirtualAudioInputGroup, server->virtualAudioInputServer().get()},
    };
    // Five groups with 256 low bytes give 1280 ids. The low byte is joined with OR, which counts
    // through distinct ids only because a group constant leaves those bits clear.
    for (const auto& [group, receiver] : groups)
        for (uint64_t low = 0; low <= 0xff; ++low) {
            const uint64_t id = group | low;
            // Handlers that take their message one-way.
            const bool oneWayHandler = id == 0xf008 || id == 0xf014 || id == 0xf025;
            // An id takes no reply for one of two reasons: nothing handles it, or its handler is
            // one-way. The two are kept apart because a one-way handler is present in the table
            // and would otherwise count as answering.
            bool unhandled = !receiver->handlers().contains(id);
            // The now-playing group logs the ids outside its range before its table is asked.
            if (group == kSVTavelNowPlayingGroup) unhandled = unhandled || id == 0xf023 || id > 0xf026;
            // Equality checks both directions: an id wrongly listed as silent fails just like a
            // silent id that is not listed. The id is printed in hex to match the constants above.
            EXPECT_EQ(SVTavelMessageTakesNoReply(id), oneWayHandler || unhandled) << std::hex << id;
        }
}

// Calling `start()` again must not disturb the listener that the first call set up, yet it does
// reach the external device server again. `RootWithApp` depends on the first half of this, because
// it starts a root that is already running.
TEST_F(ServerTest, StartTwiceListensOnceAndStartsTheExternalServerEachTime) {
    SVUserSettings::currentSettings().setDeviceSupportsExternalRemoteControl(true);
    // The server reads the setting when it is made (see below): made again after it.
    SVDSonivoServer::resetSharedInstance();
    auto server = SVDSonivoServer::server();
    ASSERT_TRUE(server->externalDeviceServer());
    server->start();
    server->start();  // a second listener on the same name would fail and be logged
    EXPECT_EQ(server->externalDeviceServer()->startCount(), 2);
    // A client that connects after both starts and gets error code 0 shows that the listener is
    // still serving, which the start count alone would not tell.
    auto c = client();
    c->send("send 0xf10");
    EXPECT_NE(expectServed(*c, "reply").find("\"SVTAVEL_ERROR_CODE_KEY\": 0u"), std::string::npos);
}

// Covers the order of `allClients()` and the predicate of a fan-out, which is asked per client and
// can refuse the client or add information for it alone. Two clients are separate processes and
// the third is this process itself.
TEST_F(ServerTest, FanOutPutsTheDaemonFirstAndGivesExtrasOnlyToTheirClient) {
    auto server = SVDSonivoServer::server();
    server->start();
    auto a = client();
    auto b = client();
    // The daemon's own client: the client library's service in this process.
    auto ping = platform::tavel::Object::dictionary();
    ping.set(kSVTavelMessageIDKey, platform::tavel::Object::uint64(kSVTavelPingMessage));
    // The synchronous send blocks its caller until the root has answered, and the root answers on
    // the main queue. It therefore runs on another thread while this one pumps. This call also
    // brings the daemon's own client into being, after `a` and `b` have connected.
    auto answered = std::async(std::launch::async,
                               [&] { return SVGetSharedService()->sendMessageWithReplySync(ping, 20000ms); });
    pumpUntil([&] { return answered.wait_for(0ms) == std::future_status::ready; });
    ASSERT_TRUE(answered.get().isDictionary());

    auto clients = server->allClients();
    // The two children and this process make three. The daemon's client connected last and still
    // stands at the front, so its place comes from a rule and not from the order of arrival.
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_EQ(clients.front()->pid(), ::getpid());
    EXPECT_EQ(server->daemonClient(), clients.front());

    // In-process delivery for the daemon's own client.
    std::atomic<int> local{0};
    auto token = platform::notify::NotificationCenter::defaultCenter().addObserver(
        kSVSonivoContentItemsUpdatedNotification, nullptr, nullptr, [&](const auto&) { ++local; });

    // Copied by value into the predicates below, so they do not depend on the child object.
    pid_t favoured = a->pid();
    server->postClientNotificationNamed(
        kSVSonivoContentItemsUpdatedNotification, std::nullopt, Value::dictionary({{"shared", 1}}),
        [favoured](const std::shared_ptr<SVDSonivoClient>& c, const Value&, std::optional<Value>& extra) {
            // `extra` belongs to the one client being asked about. Setting it for `a` must not
            // leak into what `b` gets, which is why `b`'s line is checked for the absence of the
            // word and not just for the shared value. Returning true lets the notification go out
            // to that client.
            if (c->pid() == favoured) extra = Value::dictionary({{"extra", "yes"}});
            return true;
        });
    // By name: the server's start may announce its now-playing app to the new clients first.
    const std::string notified = std::string("notify ") + kSVSonivoContentItemsUpdatedNotification;
    std::string la = expectServed(*a, notified);
    std::string lb = expectServed(*b, notified);
    EXPECT_NE(la.find("extra = yes;"), std::string::npos) << la;
    EXPECT_NE(la.find("shared = 1;"), std::string::npos) << la;
    EXPECT_EQ(lb.find("extra"), std::string::npos) << lb;
    EXPECT_NE(lb.find("shared = 1;"), std::string::npos) << lb;
    // The daemon's own client has no child process to print a line, so its delivery is counted by
    // the observer in this process. The count must be exactly 1.
    EXPECT_TRUE(pumpUntil([&] { return local == 1; }));

    // A predicate that says no leaves the client out.
    server->postClientNotificationNamed(kSVSonivoSupportedCommandsDidChangeNotification, std::nullopt, {},
                                        [favoured](const std::shared_ptr<SVDSonivoClient>& c, const Value&,
                                                   std::optional<Value>&) { return c->pid() == favoured; });
    EXPECT_FALSE(
        expectServed(*a, std::string("notify ") + kSVSonivoSupportedCommandsDidChangeNotification).empty());
    // Absence needs a point in time to be checked against. `a` has already received its copy, and
    // this round trip proves that `b`'s connection is alive and being read, so a copy sent to `b`
    // would have had time to show up.
    b->send("send 0xf10");
    EXPECT_FALSE(expectServed(*b, "reply").empty());
    EXPECT_FALSE(b->has(std::string("notify ") + kSVSonivoSupportedCommandsDidChangeNotification, 50));
    // The observer holds a reference to a local variable of this test, so it must be removed
    // before the function returns.
    platform::notify::NotificationCenter::defaultCenter().removeObserver(token);
}

// Separates two events that are easy to confuse. The end of the connection removes the client from
// the registry, while the announcement waits for the end of the process.
TEST_F(ServerTest, InvalidationOfARunningAppIsAnnouncedWhenItsProcessEnds) {
    registerClient("com.example.app");
    auto server = SVDSonivoServer::server();
    server->start();
    std::vector<int64_t> announced;
    auto token = platform::notify::NotificationCenter::defaultCenter().addObserver(
        "SVDSonivoServerClientInvalidatedNotification", nullptr, nullptr,
        [&](const platform::notify::Notification& n) {
            // A notification without the pid key is recorded as 0, which cannot equal the child's
            // pid. It then fails the final comparison instead of going unnoticed.
            announced.push_back(n.userInfo.getInt("SVDSonivoClientUserInfoKey").value_or(0));
        });
    auto app = client();
    pid_t pid = app->pid();
    ASSERT_TRUE(server->clientForPID(pid));
    EXPECT_EQ(server->clientForBundleIdentifier("com.example.app"), server->clientForPID(pid));

    app->send("disconnect");
    ASSERT_FALSE(expectServed(*app, "disconnected").empty());
    ASSERT_TRUE(pumpUntil([&] { return !server->clientForPID(pid); }));
    // The client has already left the registry here, so an announcement tied to the connection
    // would arrive within this wait. None may come, because the process is still alive.
    pumpFor(150ms);
    EXPECT_TRUE(announced.empty());  // the app still runs
    app->kill(SIGKILL);
    app->wait();
    EXPECT_TRUE(pumpUntil([&] { return !announced.empty(); }));
    // Comparing the whole vector checks two things at once: the pid is the right one, and it was
    // announced a single time.
    EXPECT_EQ(announced, std::vector<int64_t>{pid});
    platform::notify::NotificationCenter::defaultCenter().removeObserver(token);
}

// Resetting the shared root must end its watch on processes. The local `server` still holds the
// old root until the test returns, so the silence has to come from the reset itself and cannot be
// a by-product of the object being destroyed.
TEST_F(ServerTest, AStoppedServerAnnouncesNoEndOfTheAppsItWatched) {
    registerClient("com.example.app");
    auto server = SVDSonivoServer::server();
    server->start();
    int announced = 0;
    auto token = platform::notify::NotificationCenter::defaultCenter().addObserver(
        "SVDSonivoServerClientInvalidatedNotification", nullptr, nullptr,
        [&](const platform::notify::Notification&) { ++announced; });
    // One app the server watches (its connection ended, it still runs) and one still connected.
    auto app = client();
    pid_t pid = app->pid();
    app->send("disconnect");
    ASSERT_FALSE(expectServed(*app, "disconnected").empty());
    ASSERT_TRUE(pumpUntil([&] { return !server->clientForPID(pid); }));
    auto connected = client();
    // The next root must not hear of the old one's apps.
    SVDSonivoServer::resetSharedInstance();
    // Both processes end after the reset, one from each state the old root could have been
    // tracking: connection closed but process alive, and still connected.
    for (Child* c : {app.get(), connected.get()}) {
        c->kill(SIGKILL);
        c->wait();
    }
    pumpFor(600ms);
    EXPECT_EQ(announced, 0);
    platform::notify::NotificationCenter::defaultCenter().removeObserver(token);
}

// A process may hold several connections, and each has its own client object. The test opens a
// second one in the same child, then closes the first and checks that the other remains usable for
// lookups.
TEST_F(ServerTest, EveryConnectionOfAProcessKeepsItsClient) {
    auto server = SVDSonivoServer::server();
    server->start();
    auto app = client();
    pid_t pid = app->pid();
    auto first = server->clientForPID(pid);
    ASSERT_TRUE(first);
    app->send("another");
    EXPECT_EQ(expectServed(*app, "another"), "another ready");
    // Counts the clients of this pid by adding the comparison's result, 1 for a match and 0
    // otherwise. It reads the registry afresh on each call, so it can serve as a pump condition.
    auto ofPid = [&] {
        size_t n = 0;
        for (const auto& c : server->allClients()) n += c->pid() == pid;
        return n;
    };
    EXPECT_EQ(ofPid(), 2u);
    EXPECT_EQ(server->clientForPID(pid), first);  // grouped by process, the first comes first
    // The first connection still works.
    app->send("send 0xf10");
    EXPECT_NE(expectServed(*app, "reply").find("\"SVTAVEL_ERROR_CODE_KEY\": 0u"), std::string::npos);
    // Closing one leaves the other.
    app->send("disconnect");
    ASSERT_FALSE(expectServed(*app, "disconnected").empty());
    ASSERT_TRUE(pumpUntil([&] { return ofPid() == 1; }));
    EXPECT_TRUE(server->clientForPID(pid));
    // The lookup by pid gave the first client while both existed. With that one gone it has to
    // fall through to the second, so the result is non-null and differs from `first`.
    EXPECT_NE(server->clientForPID(pid), first);
}

// An activity belongs to the process named in `creatorProcessID`. The first half lets an unrelated
// client leave and expects no change; the second hands the activity to a child and expects it to
// end with that child's connection.
TEST_F(ServerTest, AnInvalidatedClientEndsOnlyTheActivityItCreated) {
    auto server = SVDSonivoServer::server();
    server->start();
    auto other = client();
    SVApplicationActivity activity;
    activity.identifier = "activity-1";
    // The creator is this process, which stays, so the departure of `other` must not touch the
    // activity. The status is left unset here and is expected to be "begun" after the server has
    // taken it.
    activity.creatorProcessID = ::getpid();
    server->setCurrentApplicationActivity(activity, nullptr);
    other->send("disconnect");
    ASSERT_FALSE(expectServed(*other, "disconnected").empty());
    ASSERT_TRUE(pumpUntil([&] { return !server->clientForPID(other->pid()); }));
    // Still the same activity, begun.
    ASSERT_TRUE(server->currentApplicationActivity());
    EXPECT_EQ(server->currentApplicationActivity()->identifier, activity.identifier);
    EXPECT_EQ(server->currentApplicationActivity()->creatorProcessID, ::getpid());
    EXPECT_EQ(server->currentApplicationActivity()->status, kSVApplicationActivityStatusBegun);

    auto creator = client();
    activity.creatorProcessID = creator->pid();
    // Two layers of optional keep two questions apart. The outer one tells whether the callback
    // ran, the inner one whether it was given an error.
    std::optional<std::optional<platform::Error>> done;
    server->setCurrentApplicationActivity(activity, [&](std::optional<platform::Error> e) { done = e; });
    // There is no pumping between the call and this check, so the callback has to run before
    // `setCurrentApplicationActivity` returns. `done` set with an empty inner value means success.
    ASSERT_TRUE(done && !*done);
    creator->send("disconnect");
    ASSERT_FALSE(expectServed(*creator, "disconnected").empty());
    EXPECT_TRUE(pumpUntil([&] { return !server->currentApplicationActivity(); }));
}

// A run assertion is counted by the root and also opens a launch transaction. The two counts are
// checked separately because they come down at different moments here.
TEST_F(ServerTest, RunAssertionsHoldTheDaemonBusy) {
    auto server = SVDSonivoServer::server();
    // Other holders may have transactions open already, so the test compares against this starting
    // value and not against zero.
    size_t before = platform::launch::openTransactionCount();
    auto a = server->addRunAssertionWithName("route discovery");
    EXPECT_EQ(server->runAssertionCount(), 1u);
    EXPECT_EQ(platform::launch::openTransactionCount(), before + 1);
    EXPECT_NE(a->description().find("'route discovery'>"), std::string::npos);
    // Removal takes the assertion off the root's count even though `a` still refers to it. Passing
    // null afterwards is accepted and leaves the count at 0.
    server->removeRunAssertion(a);
    server->removeRunAssertion(nullptr);
    EXPECT_EQ(server->runAssertionCount(), 0u);
    // The transaction count is compared after this last local reference is dropped, because the
    // object itself may keep the transaction open for as long as someone holds it.
    a.reset();
    EXPECT_EQ(platform::launch::openTransactionCount(), before);
}

// A request with a reply context, as a sub-server receives one from a client: sent by this
// process to a private listener of its own.
class RequestPair {
  public:
    // Builds a listener and a connection to it on a serial queue of their own. That lets `send`
    // block the main thread, since the delivery it waits for happens on another queue. Handlers
    // are set before `resume()` so that no event can arrive without one.
    RequestPair() {
        listener_->setEventHandler([this](const platform::tavel::Object& e) {
            if (auto peer = e.asConnection()) {
                peer->setEventHandler([this](const platform::tavel::Object& m) {
                    // A connection's handler also gets events that are not messages, such as its
                    // end. Those are skipped, since the promise can be set just once and is meant
                    // for the request.
                    if (m.isDictionary()) received_.set_value(m);
                });
                peer->resume();
                peer_ = peer;
            }
        });
        listener_->resume();
        sender_ = platform::tavel::Connection::createFromEndpoint(listener_->createEndpoint(), queue_);
        sender_->setEventHandler([](const platform::tavel::Object&) {});
        sender_->resume();
    }
    // Sends `m`; returns it as received, and the future answer to it.
    platform::tavel::Object send(const platform::tavel::Object& m) {
        // The message is returned as the listener received it and not as it was built, because the
        // received one carries the context needed to reply. The reply callback is installed with
        // the send, so an answer cannot overtake it.
        sender_->sendWithReply(m, queue_, [this](const platform::tavel::Object& r) { answer_.set_value(r); });
        return received_.get_future().get();
    }
    // A future can be taken from a promise once, and a promise can be fulfilled once. One
    // `RequestPair` therefore serves one request, and tests make a new pair for each.
    std::future<platform::tavel::Object> answer() { return answer_.get_future(); }

  private:
    // Members are initialised in the order they are declared, and the listener's initialiser uses
    // the queue. `queue_` must stay above `listener_`.
    std::shared_ptr<platform::queue::Queue> queue_ = platform::queue::Queue::createSerial("pair");
    std::shared_ptr<platform::tavel::Connection> listener_ =
        platform::tavel::Connection::createAnonymousListener(queue_);
    std::shared_ptr<platform::tavel::Connection> peer_, sender_;
    std::promise<platform::tavel::Object> received_, answer_;
};

// A started root with one client process, as its registry entry.
struct RootWithApp {
    // The child is started by the caller before this constructor runs, because `client()` is its
    // argument. Since a child prints "ready" only when it is served, callers start the root
    // themselves first, and the `start()` here is a repeat on the same shared root.
    explicit RootWithApp(std::unique_ptr<Child> c) : app(std::move(c)) {
        server->start();
        // May be null if the process is not in the registry, so tests assert on `target` before
        // using it.
        target = server->clientForPID(app->pid());
    }
    // Declared first, so the root is already available when the constructor's body starts it and
    // looks up the pid.
    std::shared_ptr<SVDSonivoServer> server = SVDSonivoServer::server();
    std::unique_ptr<Child> app;
    std::shared_ptr<SVDSonivoClient> target;
};

// Follows a remote control command from `sendRemoteControlCommand` to the child and back, together
// with the task assertion it leaves on the client. The expected display name is the process name,
// which the system cuts to 15 characters: "sonivo_test_client" becomes "sonivo_test_cli", followed
// by the pid.
TEST_F(ServerTest, CommandsReachTheAppWithAnAssertionExceptType116) {
    SVDTaskAssertion::setAcquisitionTimeoutForTesting(1000ms);
    // Needed before the next line, whose `client()` argument waits for a child to be served.
    SVDSonivoServer::server()->start();
    RootWithApp r(client());
    auto& app = r.app;
    auto& target = r.target;
    ASSERT_TRUE(target);

    // Without a bundle identifier the process name stands in.
    EXPECT_EQ(target->displayName(), "sonivo_test_cli-" + std::to_string(app->pid()));
    // The debug text names modes and behaviours as the client library does, and lists the routes.
    target->setRouteDiscoveryMode(kSVRouteDiscoveryModeDetailed);
    target->setApplicationPickedRoutes({Value::dictionary({{"RouteUID", "speaker-1"}})});
    std::string debug = target->debugDescription();
    EXPECT_NE(debug.find("routeDiscoveryMode: Detailed\n"), std::string::npos) << debug;
    EXPECT_NE(debug.find("hardwareRemoteBehavior: Default\n"), std::string::npos) << debug;
    EXPECT_NE(debug.find("speaker-1"), std::string::npos) << debug;
    // A value without a name is shown by its number instead of being dropped, here as "Behavior
    // 3". The route discovery mode below does the same with "Unknown (9)".
    target->setHardwareRemoteBehavior(3);
    EXPECT_NE(target->debugDescription().find("hardwareRemoteBehavior: Behavior 3\n"), std::string::npos);
    EXPECT_EQ(SVSonivoCopyRouteDiscoveryModeDescription(9), "Unknown (9)");

    SVDMutableRemoteControlCommand command(0, SVPlayerPath{SVOrigin::localOrigin(), SVNowPlayingClientRecord{}, std::nullopt},
                                    std::nullopt, std::vector<uint8_t>{1, 2});
    // Filled by the callback with the send error and the statuses the app returned. Being
    // optional, it tells "no answer yet" apart from an answer with error 0.
    std::optional<std::pair<uint64_t, std::vector<uint8_t>>> result;
    target->sendRemoteControlCommand(command,
                                     [&](uint64_t e, std::vector<uint8_t> s) { result.emplace(e, s); });
    std::string line = expectServed(*app, "message 1030792151041");
    EXPECT_NE(line.find("\"SVTAVEL_COMMAND_KEY\": 0u"), std::string::npos) << line;
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->first, 0u);
    EXPECT_EQ(result->second, std::vector<uint8_t>{7});
    // The assertion is still there and valid after the answer, so a command does not drop it on
    // completion. The loop below relies on that when it expects the next command to reuse it.
    auto assertion = target->currentTaskAssertion();
    ASSERT_TRUE(assertion);
    EXPECT_TRUE(assertion->isValid());
    EXPECT_EQ(assertion->type(), kSVDTaskAssertionTypeSendCommand);
    EXPECT_EQ(assertion->name()->rfind("Sending remote control command", 0), 0u);

    // The next command extends the assertion that still holds; one that ended is replaced.
    for (bool ended : {false, true}) {
        // First pass: the assertion is valid, so the command must keep the same object. Second
        // pass: it is ended here, so the command must put a new one in its place.
        if (ended) assertion->invalidate();
        result.reset();
        target->sendRemoteControlCommand(command,
                                         [&](uint64_t e, std::vector<uint8_t> s) { result.emplace(e, s); });
        ASSERT_FALSE(expectServed(*app, "message 1030792151041").empty());
        ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
        auto next = target->currentTaskAssertion();
        ASSERT_TRUE(next);
        EXPECT_TRUE(next->isValid());
        // Pointer comparison, so it asks for the same object and not for an equal one. With
        // `ended` false the two must be identical; with `ended` true they must differ.
        EXPECT_EQ(next == assertion, !ended);
        assertion = next;
    }

    // Clears what the earlier commands left behind. Without this, the check after the type 116
    // command would find the old assertion and could not tell whether 116 took one.
    target->setCurrentTaskAssertion(nullptr);
    command.setCommandType(116);
    result.reset();
    target->sendRemoteControlCommand(command,
                                     [&](uint64_t e, std::vector<uint8_t> s) { result.emplace(e, s); });
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(target->currentTaskAssertion());

    // An app that goes away before answering reports 2 to the caller.
    app->send("mute");
    // After "mute" the child still prints the messages it receives but answers none. Waiting for
    // "muted" makes sure that the next command meets that state.
    ASSERT_FALSE(expectServed(*app, "muted").empty());
    result.reset();
    command.setCommandType(1);
    target->sendRemoteControlCommand(command,
                                     [&](uint64_t e, std::vector<uint8_t> s) { result.emplace(e, s); });
    ASSERT_FALSE(expectServed(*app, "message 1030792151041").empty());
    // The kill comes after the child has printed the message, so the command is known to be
    // delivered and unanswered. Killing earlier could test a failed delivery instead of a lost
    // answer.
    app->kill(SIGKILL);
    app->wait();
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->first, 2u);
}

// A relay forwards a client's request to another app and sends that app's answer to the original
// sender. The loop runs it once with an app that answers and once with an app that dies, then
// tries a third time on the connection already broken.
TEST_F(ServerTest, RelaysCarryTheAnswerBackOrTheBrokenConnection) {
    SVDTaskAssertion::setAcquisitionTimeoutForTesting(1000ms);
    SVDSonivoServer::server()->start();
    RootWithApp r(client());
    auto& app = r.app;
    auto& target = r.target;
    ASSERT_TRUE(target);

    for (bool dies : {false, true}) {
        if (dies) {
            app->send("mute");
            ASSERT_FALSE(expectServed(*app, "muted").empty());
        }
        RequestPair pair;
        auto answer = pair.answer();
        auto request = platform::tavel::Object::dictionary();
        request.set(kSVTavelMessageIDKey,
                    platform::tavel::Object::uint64(kSVTavelVideoThumbnailsMessage));
        // A key of the test's own, looked for in the child's output, shows that the content of the
        // request is carried along and not just its message id.
        request.set("argument", platform::tavel::Object::string("x"));
        auto received = pair.send(request);
        bool called = false;
        // The callback is in addition to the reply that goes to the sender. Both are checked in
        // both passes, so a broken connection also has to end in a call to it.
        target->relayTavelMessage(received, true, [&](platform::tavel::Object&) { called = true; });
        std::string line = expectServed(*app, "message " + std::to_string(kSVTavelVideoThumbnailsMessage));
        EXPECT_NE(line.find("\"argument\": \"x\""), std::string::npos) << line;
        if (dies) {
            app->kill(SIGKILL);
            app->wait();
        }
        pumpUntil([&] { return answer.wait_for(0ms) == std::future_status::ready; });
        auto reply = answer.get();
        // A dead app gives the sender error code 1. A live one gives its own answer, which carries
        // the data key and must not have an error code added to it.
        if (dies) {
            EXPECT_EQ(reply.getUInt64(kSVTavelErrorCodeKey), uint64_t{1});
        } else {
            EXPECT_TRUE(reply.getData(kSVTavelCommandStatusesDataKey)) << reply.description();
            EXPECT_FALSE(reply.contains(kSVTavelErrorCodeKey));
        }
        EXPECT_TRUE(called);
        // A relay lets go of its assertion once it has ended, whether by an answer or by a broken
        // connection. This differs from remote control commands, whose assertion stays after the
        // answer.
        EXPECT_TRUE(pumpUntil([&] { return !target->currentTaskAssertion(); }));
    }

    // The app is gone and its connection invalid, but the client object is still held (as a
    // keep-alive client is): the relay reports a broken connection, not a missing one.
    ASSERT_TRUE(pumpUntil([&] { return !target->connection()->isValid(); }));
    RequestPair pair;
    auto answer = pair.answer();
    auto request = platform::tavel::Object::dictionary();
    request.set(kSVTavelMessageIDKey, platform::tavel::Object::uint64(kSVTavelPlaybackQueueRequestMessage));
    // With no callback given, the sender still has to get its answer. The request is a different
    // message than in the loop, so the outcome does not hang on one message id.
    target->relayTavelMessage(pair.send(request), true, nullptr);
    pumpUntil([&] { return answer.wait_for(0ms) == std::future_status::ready; });
    EXPECT_EQ(answer.get().getUInt64(kSVTavelErrorCodeKey), uint64_t{1});
}

// Checks who gets which packets. Subscriptions differ in item, kind and request id, and one sent
// queue has to be cut down to the matching parts for each client.
TEST_F(ServerTest, ContentItemTransactionsReachOnlyTheSubscribedClients) {
    auto server = SVDSonivoServer::server();
    server->start();
    auto a = client();
    auto b = client();
    auto ca = server->clientForPID(a->pid());
    auto cb = server->clientForPID(b->pid());
    ASSERT_TRUE(ca && cb);
    SVPlayerPath path{SVOrigin::localOrigin(), std::nullopt, std::nullopt};
    // `a` asks for three kinds, but for item "i1" alone and without a request id.
    ca->playbackQueueRequests().subscribe(
        path, std::nullopt,
        {kSVTransactionNameArtwork, kSVTransactionNameMetadata, kSVTransactionNameContentItems}, {"i1"});
    // `b` asks for artwork alone, under request "r1", for "i1" and for "base2". The latter is an
    // ancestor's identifier and not the identifier of an item in the queue.
    cb->playbackQueueRequests().subscribe(path, "r1", {kSVTransactionNameArtwork}, {"i1", "base2"});

    SVContentItem i1;
    i1.identifier = "i1";
    i1.artworkData = std::vector<uint8_t>{1, 2, 3};
    i1.artworkWidth = 600;
    i1.nowPlayingInfo = Value::dictionary({{"title", "One"}});
    SVContentItem i2;
    i2.identifier = "i2";
    i2.ancestorIdentifier = "base2";  // derived: its packets are keyed by the ancestor
    i2.artworkData = std::vector<uint8_t>{4};
    i2.lyrics = "la";
    auto transactions = server->transactionServer();
    // Trace: "i1" yields artwork, metadata and the item itself, so `a` gets three forwards. `b`
    // gets the artwork of "i1" and that of "i2" under the name "base2". `a` did not subscribe to
    // "base2" and gets nothing for it, and the lyrics of "i2" reach neither client.
    transactions->sendContentItemTransactionWithPlaybackQueue(SVPlaybackQueue{{i1, i2}}, std::nullopt, path);
    // One forward per packet, in item order and then kind order.
    EXPECT_EQ(expectServed(*a, "packets"), "packets 2 i1=artwork");
    EXPECT_EQ(expectServed(*a, "packets"), "packets 6 i1=metadata");
    EXPECT_EQ(expectServed(*a, "packets"), "packets 7 i1=item");
    EXPECT_EQ(expectServed(*b, "packets"), "packets 2 i1=artwork");
    EXPECT_EQ(expectServed(*b, "packets"), "packets 2 base2=artwork");

    // Packets that name a request reach only that request's subscriber.
    transactions->sendContentItemTransaction({i1}, SVPlaybackQueueRequest{std::string("r1")}, path);
    // "i1" has metadata too, but `b` subscribed to artwork, so a single forward comes. `a` has no
    // request "r1", and the check for leftover packets below covers its silence as well.
    EXPECT_EQ(expectServed(*b, "packets"), "packets 2 i1@r1=artwork");
    // Nothing at all for an empty or missing queue, or for another player.
    transactions->sendContentItemTransactionWithPlaybackQueue(SVPlaybackQueue{}, std::nullopt, path);
    transactions->sendContentItemTransactionWithPlaybackQueue(std::nullopt, std::nullopt, path);
    transactions->sendContentItemTransaction({i1}, std::nullopt, SVPlayerPath{});
    // Gives unwanted packets time to travel before the two negative checks. These also catch
    // surplus packets from the sends further up, since the expected ones have been read by now.
    pumpFor(200ms);
    EXPECT_FALSE(a->has("packets", 50));
    EXPECT_FALSE(b->has("packets", 50));

    // Three packets, three ways to a request id: "x" carries one, "y" has no user info, and "z"
    // has a byte that does not decode. The last two both come out with no id, and the identifiers
    // keep their place in the result.
    EXPECT_EQ(
        SVDContentItemRequestIDsFromPackets(
            {{"x", SVUserInfoEncode(Value::dictionary({{kSVPlaybackQueueRequestIDUserInfoKey, "r9"}})), {}},
             {"y", std::nullopt, {}},
             {"z", std::vector<uint8_t>{0xff}, {}}}),
        (SVDContentItemRequestIDs{{"x", "r9"}, {"y", std::nullopt}, {"z", std::nullopt}}));
}

// A published queue is recorded as a subscription of the daemon's own client. It must appear even
// if the queue has no items, so "(none)" has to turn into an entry whose item list is empty.
TEST_F(ServerTest, TheDaemonsOwnClientFollowsEveryPublishedQueueEvenNone) {
    auto server = SVDSonivoServer::server();
    server->start();
    auto a = client();
    ASSERT_EQ(server->daemonPlaybackQueueRequests().description(), "(none)");
    a->send("send 0xf005");
    EXPECT_FALSE(expectServed(*a, "reply").empty());
    const std::string subscribed = server->daemonPlaybackQueueRequests().description();
    EXPECT_NE(subscribed.find("items = ()"), std::string::npos) << subscribed;
    // The sender itself is given nothing for a queue it did not publish.
    auto ca = server->clientForPID(a->pid());
    ASSERT_TRUE(ca);
    EXPECT_EQ(ca->playbackQueueRequests().description(), "(none)");
}

// Drives one artwork transaction through its stages by hand: announced and held, released,
// forwarded, finished. The diagnostic is read while it is held and again after its end, so the
// memory account is seen going up and back to 0.
TEST_F(ServerTest, ClientTransactionsAreForwardedAndShownInTheDiagnostic) {
    SVUserSettings::currentSettings().setMaxTransactionMemorySize(15000);
    SVUserSettings::currentSettings().setTransactionWaitDurationOnTavelSend(0.5);
    // The transaction server takes the settings when it is made: work left over from an
    // earlier test may have made the server already, so it is made again after the settings.
    SVDSonivoServer::resetSharedInstance();
    auto server = SVDSonivoServer::server();
    server->start();
    auto sender = client();
    auto subscriber = client();
    auto cs = server->clientForPID(subscriber->pid());
    ASSERT_TRUE(cs);
    // The identifier matches the one the child uses for its chunk, as the packet line expected
    // below shows. Without this subscription the chunk would have nobody to go to.
    cs->playbackQueueRequests().subscribe(SVPlayerPath{SVOrigin::localOrigin(), std::nullopt, std::nullopt},
                                          std::nullopt, {kSVTransactionNameArtwork}, {"item"});
    auto transactions = server->transactionServer();

    // The child announces 10000 bytes and then holds the data back. The budget set above is 15000,
    // so the request fits and the server asks for the full 10000. Holding keeps the transaction
    // open long enough to inspect it.
    sender->send("transaction 2 10000 0 hold");
    EXPECT_EQ(expectServed(*sender, "asked"), "asked 10000");
    // `collectDiagnostic` writes into the object it is given, so the two states are taken in
    // separate objects, `held` and `after`.
    SVDDiagnostic held;
    transactions->collectDiagnostic(held);
    ASSERT_EQ(held.transactions.size(), 1u);
    EXPECT_NE(held.transactions[0].find("Artwork"), std::string::npos) << held.transactions[0];
    EXPECT_EQ(held.usedTransactionMemory, 10000u);
    EXPECT_EQ(held.allowedTransactionMemory, 15000u);
    EXPECT_EQ(held.transactionWaitDuration, 0.5);

    sender->send("release 2");
    // The chunk reaches the subscriber; the next query finds nothing left and the end comes.
    EXPECT_EQ(expectServed(*subscriber, "packets"), "packets 2 item=?");
    // The child's "done" and the server's bookkeeping are separate events on two sides, so the
    // server's list and memory count are pumped for and not checked directly.
    EXPECT_FALSE(expectServed(*sender, "done").empty());
    ASSERT_TRUE(
        pumpUntil([&] { return transactions->transactions().empty() && transactions->usedMemory() == 0; }));
    SVDDiagnostic after;
    transactions->collectDiagnostic(after);
    EXPECT_TRUE(after.transactions.empty());
    EXPECT_EQ(after.usedTransactionMemory, 0u);
}

// Table-driven check of how a single typed value becomes a reply entry, followed by what happens
// if there is nobody to reply to. No root is needed, since `RequestPair` supplies a message that
// can be answered.
TEST(SVDTavelReply, SingleValuesAndFailuresToReply) {
    struct Case {
        int type;
        // Holds a number and pointers to a string and to bytes; which of them is read depends on
        // `type`. The pointers are not owning.
        SVDTavelValue value;
        std::optional<platform::tavel::Object> expected;  // nothing: the key stays absent
    };
    // These stay in scope for the whole loop because the cases below hold pointers to them.
    std::string text = "hi";
    std::vector<uint8_t> bytes = {1, 2};
    // Notable rows: -5 is passed as an unsigned number, wraps to 18446744073709551611 and must
    // read back as -5. The number 3 becomes the boolean true. Types 3 and 4 with null pointers,
    // and the unknown type 7, leave the key out.
    const Case cases[] = {
        {0, SVDTavelValue::number(static_cast<uint64_t>(-5)), platform::tavel::Object::int64(-5)},
        {1, SVDTavelValue::number(7), platform::tavel::Object::uint64(7)},
        {2, SVDTavelValue::number(3), platform::tavel::Object::boolean(true)},
        {3, SVDTavelValue{0, &text, nullptr}, platform::tavel::Object::string("hi")},
        {3, SVDTavelValue{}, std::nullopt},
        {4, SVDTavelValue{0, nullptr, &bytes}, platform::tavel::Object::data(bytes)},
        {4, SVDTavelValue{}, std::nullopt},
        {5, SVDTavelValue::real(0.25), platform::tavel::Object::real(0.25)},
        {7, SVDTavelValue::number(1), std::nullopt},
    };
    for (const auto& c : cases) {
        RequestPair pair;
        auto answer = pair.answer();
        auto received = pair.send(platform::tavel::Object::dictionary());
        // True is expected for the rows without a value as well. The reply is still sent, just
        // without the key, so a waiting sender is not left hanging.
        ASSERT_TRUE(SVDTavelSendReplyWithValue(received, "k", c.type, c.value));
        auto reply = answer.get();
        const auto* v = reply.get("k");
        if (!c.expected) {
            EXPECT_FALSE(v) << c.type;
        } else {
            ASSERT_TRUE(v) << c.type;
            EXPECT_TRUE(*v == *c.expected) << c.type;
        }
    }
    // A message that did not come from a peer cannot be answered.
    platform::ErrorPtr error;
    // A dictionary made here was not received over a connection, so no reply can be built from it.
    // The call returns false and fills the error; the variant with an error code below returns
    // false in the same situation.
    EXPECT_FALSE(SVDTavelSendReply(platform::tavel::Object::dictionary(), nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is("SVDSonivoDaemonErrorDomain", 1));
    EXPECT_EQ(error->localizedDescription(), "A reply connection could not be obtained.");
    EXPECT_FALSE(SVDTavelSendReplyWithErrorCode(platform::tavel::Object::dictionary(), 0));
}

// Adds a running process with a known bundle identifier, so that assertions can be taken by
// identifier as well as by pid. The process merely sleeps; it is there to be found.
class TaskAssertionTest : public ServerTest {
  protected:
    // The app "com.example.self": a private copy of a program that only this test runs.
    void SetUp() override {
        // Kept short because some tests ask for targets that do not exist. It has to be set before
        // the tests take their assertions.
        SVDTaskAssertion::setAcquisitionTimeoutForTesting(100ms);
        std::string exe = root_("/Applications/Sleeper");
        platform::paths::makeDirectories(root_("/Applications"));
        ASSERT_EQ(std::system(("cp /usr/bin/sleep " + exe).c_str()), 0);
        // Written before the process starts. The lookup goes from bundle identifier to executable
        // path to pid, so both this entry and the private path are needed to find it.
        root_.writeFile("/etc/tavel/entitlements.d/self.plist", registryEntry(exe, "com.example.self"));
        app_ = ::fork();
        // The child must not return into the test framework. Either `execl` replaces it with the
        // sleeper, or `_exit` ends it at once without running this process's exit handlers.
        if (app_ == 0) {
            ::execl(exe.c_str(), exe.c_str(), "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Between fork and exec the child still runs the test's own executable, so a lookup by
        // path cannot find it yet. This waits until it does, up to 1000 rounds of 2 ms, about 2 s.
        // A run that ends without a match shows up in the tests that use the identifier.
        for (int i = 0; i < 1000 && SVDProcessIDForApplication("com.example.self") != app_; ++i)
            std::this_thread::sleep_for(2ms);
    }
    void TearDown() override {
        // Covers a fork that failed and a test that has reaped the process itself. The guard
        // matters because `kill` with -1 signals every process the caller may signal, and 0
        // signals the whole process group.
        if (app_ <= 0) return;
        ::kill(app_, SIGKILL);
        ::waitpid(app_, nullptr, 0);
    }
    pid_t app_ = -1;
};

// Checks the text form of an assertion and the way it finds its pid. The first `pid()` call looks
// the process up by bundle identifier, and later calls must return the remembered value.
TEST_F(TaskAssertionTest, DescribesItselfAndFindsTheAppsProcessOnce) {
    auto a =
        SVDTaskAssertion::initWithType(kSVDTaskAssertionTypeSendCommand, std::string("com.example.self"));
    ASSERT_TRUE(a->isValid());
    std::string d = a->description();
    EXPECT_EQ(d.rfind("<SVDTaskAssertion 0x", 0), 0u) << d;
    EXPECT_NE(d.find(", type = SendCommand, bundleID = com.example.self, valid = YES>"), std::string::npos)
        << d;
    // Quotation marks appear around the name and nowhere else, so their absence shows that an
    // unnamed assertion leaves that part out. After `setName` the quoted name stands before the
    // type.
    EXPECT_EQ(d.find('"'), std::string::npos) << d;
    a->setName("Sending");
    EXPECT_NE(a->description().find(" \"Sending\", type = SendCommand"), std::string::npos);
    // Copied because `app_` is overwritten below, while the comparison after the app's end still
    // needs the old value.
    pid_t pid = app_;
    EXPECT_EQ(a->pid(), pid);
    // Looked up once and kept, even after the app has gone.
    ::kill(app_, SIGKILL);
    ::waitpid(app_, nullptr, 0);
    // The process has been reaped, so its pid may be given to another one. Resetting the member
    // keeps `TearDown` from signalling it.
    app_ = -1;
    EXPECT_EQ(a->pid(), pid);

    // Each type number has its own word in the description. 9 is not a known type and falls back
    // to "UnknownType" instead of failing.
    const std::pair<int, const char*> words[] = {{2, "RelayServerMessage"},
                                                 {3, "BrowsableContentMessage"},
                                                 {4, "Transaction"},
                                                 {5, "RestoreState"},
                                                 {9, "UnknownType"}};
    for (auto [type, word] : words) {
        auto t = SVDTaskAssertion::initWithType(type, ::getpid());
        EXPECT_NE(t->description().find(std::string("type = ") + word + ","), std::string::npos) << type;
    }
    EXPECT_EQ(SVDTaskAssertion::assertionName(3), "com.zelko.sonivod.BrowsableContent");
}

TEST_F(TaskAssertionTest, TimedInvalidationKeepsTheLastDateInWholeSeconds) {
    auto a = SVDTaskAssertion::initWithType(kSVDTaskAssertionTypeRelayMessage, ::getpid());
    ASSERT_TRUE(a->isValid());
    auto now = platform::Date::now().secondsSinceReference;
    // Sets a timer far beyond the limit of `pumpUntil`, so that it cannot be the one that ends the
    // assertion in this test.
    a->invalidateOnDate(platform::Date{now + 100});
    // 0.9 s ahead is 0 whole seconds: it fires at once, and replaces the first timer.
    a->invalidateOnDate(platform::Date{now + 0.9});
    // The pump gives up after 30 s and the first date is 100 s away. Success therefore proves that
    // the second date took over.
    EXPECT_TRUE(pumpUntil([&] { return !a->isValid(); }));
}

// Two ways to have no target: pid 0, and a bundle identifier that no process runs under. Both give
// an object that is not valid instead of a null pointer, so callers check `isValid()`.
TEST_F(TaskAssertionTest, WithoutATargetThereIsNoProtection) {
    auto a = SVDTaskAssertion::initWithType(kSVDTaskAssertionTypeSendCommand, pid_t{0});
    EXPECT_FALSE(a->isValid());
    EXPECT_NE(a->description().find("bundleID = (null), valid = NO>"), std::string::npos);
    auto gone =
        SVDTaskAssertion::initWithType(kSVDTaskAssertionTypeSendCommand, std::string("com.example.none"));
    EXPECT_FALSE(gone->isValid());
    EXPECT_EQ(gone->pid(), 0);
}

// The two command classes overlap without one containing the other, so both lists are spelled out.
// 0 is in both, 1 is a transport command but not ignorable during a call, 2 is ignorable but not a
// transport command, and 3 and 116 are in neither.
TEST(SVDUtilities, CommandClassesAndProcessLookups) {
    for (uint32_t c : {1u, 3u, 9u, 11u, 116u, 127u, 128u})
        EXPECT_FALSE(SVDCommandIsIgnorableDuringCall(c)) << c;
    for (uint32_t c : {0u, 2u, 12u, 200u}) EXPECT_TRUE(SVDCommandIsIgnorableDuringCall(c)) << c;
    for (uint32_t c : {0u, 1u, 4u, 5u, 8u, 9u, 10u, 11u}) EXPECT_TRUE(SVDCommandIsTransportCommand(c)) << c;
    for (uint32_t c : {2u, 3u, 6u, 7u, 12u, 116u}) EXPECT_FALSE(SVDCommandIsTransportCommand(c)) << c;

    EXPECT_EQ(SVDUserIDForProcess(::getpid()), ::geteuid());
    // Forks and reaps a child to get a pid that has just stopped existing. The lookup for a
    // process that is gone then gives 0.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(SVDUserIDForProcess(child), 0u);
}

// Runs the helper functions against the platform's own state. That state is set directly here, so
// no root is started.
TEST_F(ServerTest, PlatformServicesBehindTheUtilities) {
    // Blessing goes to the audio controller; a refusal is reported as NO.
    EXPECT_TRUE(SVDBlessApplicationForPlaybackInitialization("com.example.app"));
    EXPECT_EQ(platform::audio::SystemController::shared().attribute(
                  platform::audio::kAllowAppToInitiatePlaybackTemporarilyAttribute),
              Value("com.example.app"));
    // An empty identifier is the refused case. The return value carries the refusal; the test
    // expects no exception or error object.
    EXPECT_FALSE(SVDBlessApplicationForPlaybackInitialization(""));

    // The shell's answers, or none while it offers none.
    EXPECT_FALSE(SVDSystemServiceIsAvailable());
    EXPECT_FALSE(SVDCopySystemApplicationBundleIdentifier());
    EXPECT_FALSE(SVDCopyFrontmostApplicationBundleIdentifier());
    platform::shell::setSystemApplicationBundleIdentifier("com.zelko.Carousel");
    platform::shell::setFrontmostApplicationBundleIdentifier("com.example.app");
    EXPECT_TRUE(SVDSystemServiceIsAvailable());
    EXPECT_EQ(SVDCopySystemApplicationBundleIdentifier(), "com.zelko.Carousel");
    EXPECT_EQ(SVDCopyFrontmostApplicationBundleIdentifier(), "com.example.app");

    // Calls that have not ended, and changes told to the delegate.
    struct Delegate : SVDPhoneCallObserverDelegate {
        std::vector<std::string> changed;
        void phoneCallObserverCallDidChange(const std::string& uuid) override { changed.push_back(uuid); }
    };
    // The flag next to a call tells whether it has ended. The calls are published before the
    // observer is made, so the observer has to pick up existing calls as well as later changes.
    platform::telephony::CallObserver::publishCalls({{"call-1", false}, {"call-2", true}});
    SVDPhoneCallObserver observer;
    auto delegate = std::make_shared<Delegate>();
    observer.setDelegate(delegate);
    // Starts at a value no answer here would give, so a callback that does not run is noticed. The
    // check follows without pumping, which requires the callback to run before the call returns.
    size_t active = 99;
    observer.numberOfActivePhoneCalls([&](size_t n) { active = n; });
    EXPECT_EQ(active, 1u);
    // Just "call-1" changes, from active to ended, while "call-2" is repeated as it was. The
    // delegate must hear of the first alone, and the active count goes from 1 to 0.
    platform::telephony::CallObserver::publishCalls({{"call-1", true}, {"call-2", true}});
    EXPECT_TRUE(pumpUntil([&] { return !delegate->changed.empty(); }));
    EXPECT_EQ(delegate->changed, std::vector<std::string>{"call-1"});
    observer.numberOfActivePhoneCalls([&](size_t n) { active = n; });
    EXPECT_EQ(active, 0u);
}

// Goes through the different ways to find a client: as the frontmost app, by player path, by
// registered origin and by its ability to be the now-playing app. The last part covers waiting for
// an app to run.
TEST_F(ServerTest, FrontmostAndWaitingForAnApp) {
    registerClient("com.example.app");
    auto server = SVDSonivoServer::server();
    server->start();
    // The shell names no frontmost app yet, so there is no client to return. Later it names
    // "com.example.app", and the lookup leads to the child registered under that identifier.
    EXPECT_FALSE(server->frontmostClient());
    auto app = client();
    platform::shell::setFrontmostApplicationBundleIdentifier("com.example.app");
    EXPECT_EQ(server->frontmostClient(), server->clientForPID(app->pid()));
    EXPECT_EQ(SVDProcessIDForApplication("com.example.app"), app->pid());
    EXPECT_TRUE(SVDIsApplicationRunning("com.example.app"));

    // Player paths lead to the app: by pid on the local origin, by registration elsewhere.
    auto target = server->clientForPID(app->pid());
    SVNowPlayingClientRecord record = target->createNowPlayingClient();
    EXPECT_EQ(record.processIdentifier, app->pid());
    EXPECT_EQ(record.bundleIdentifier, "com.example.app");
    EXPECT_EQ(server->clientForPlayerPath(SVPlayerPath{SVOrigin::localOrigin(), record, std::nullopt}),
              target);
    // An origin that is not the local one says nothing about a process here. The path resolves
    // while the client has the origin registered and stops resolving once it is removed.
    SVOrigin remote{77, "Living Room", 1};
    EXPECT_FALSE(server->clientForPlayerPath(SVPlayerPath{remote, std::nullopt, std::nullopt}));
    target->addRegisteredCustomOrigin(remote);
    EXPECT_EQ(server->clientForPlayerPath(SVPlayerPath{remote, std::nullopt, std::nullopt}), target);
    EXPECT_FALSE(server->clientWithRegisteredCustomOrigin(std::nullopt));
    target->removeRegisteredCustomOrigin(remote);
    EXPECT_FALSE(server->clientWithRegisteredCustomOrigin(remote));

    // The latest client that became able to be the now-playing app.
    EXPECT_FALSE(server->mostRecentCanBeNowPlayingClient());
    target->setCanBeNowPlayingApplication(true);
    // Being able to be the now-playing app and actually playing are tracked separately: the first
    // now gives a client, the second still gives none.
    EXPECT_EQ(server->mostRecentCanBeNowPlayingClient(), target);
    EXPECT_FALSE(server->mostRecentPlayingClient());

    // Already running: done as soon as the current state is in.
    std::promise<void> ran;
    // The future is waited for without pumping the main queue, so the callback has to arrive from
    // another thread. The same holds for the waiting call further down, where the callback also
    // runs although the app never appeared.
    SVDWaitForApplicationToRun("com.example.app", [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    // Never running: gives up at the bound.
    SVDUtilityTimeoutsForTesting().waitForApplication = 100ms;
    std::promise<void> gaveUp;
    SVDWaitForApplicationToRun("com.example.none", [&] { gaveUp.set_value(); });
    EXPECT_EQ(gaveUp.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace

namespace {

// A play command to an app that takes it and stays silent has two possible endings, the time-out
// and the later loss of the connection. Only the first may answer the caller, and it must also end
// the "processing play" state.
TEST_F(ServerTest, ACommandToASilentAppEndsOnceAtTheTimeOutAndThePlayCounterReturnsToZero) {
    SVDTaskAssertion::setAcquisitionTimeoutForTesting(1000ms);
    // Long enough that the command is still being processed when the app is seen to get it.
    SVDRemoteControlServer::commandTimeoutForTesting() = 2000ms;
    SVDSonivoServer::server()->start();
    RootWithApp r(client());
    ASSERT_TRUE(r.target);
    r.target->setCanBeNowPlayingApplication(true);
    r.app->send("mute");
    ASSERT_FALSE(expectServed(*r.app, "muted").empty());

    SVNowPlayingClientRecord app;
    app.processIdentifier = r.app->pid();
    // Type 0 is the play command, which the state checked below counts. The path names the app by
    // its pid alone.
    SVDRemoteControlCommand command(0, SVPlayerPath{SVOrigin::localOrigin(), app, std::nullopt}, std::nullopt,
                                    std::nullopt);
    auto remote = r.server->remoteControlServer();
    // A vector and not an optional, because a second answer has to be visible as a second element.
    std::vector<uint64_t> answers;
    remote->sendRemoteControlCommand(command,
                                     [&](uint64_t e, std::vector<uint8_t>) { answers.push_back(e); });
    EXPECT_FALSE(expectServed(*r.app, "message 1030792151041").empty());
    // Checked between the arrival at the app and the time-out of 2000 ms. After the time-out the
    // same call must give false, and the broken connection must not change it again.
    EXPECT_TRUE(remote->isProcessingPlayCommand());
    ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, std::vector<uint64_t>{kSVDSendErrorTimedOut});
    EXPECT_FALSE(remote->isProcessingPlayCommand());
    // The app's connection breaking afterwards does not answer a second time.
    r.app->kill(SIGKILL);
    r.app->wait();
    pumpFor(300ms);
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_FALSE(remote->isProcessingPlayCommand());
    // The accessor returns a reference to a setting shared by the whole process, so the value is
    // put back for tests that run later.
    SVDRemoteControlServer::commandTimeoutForTesting() = 10000ms;
}

}  // namespace

namespace {

// Time-outs belong to single commands. A 3000 ms and a 300 ms command wait on the same silent app,
// while answers from another app keep coming, and neither the order of sending nor the traffic may
// shift the two endings.
TEST_F(ServerTest, ASilentAppsCommandsTimeOutEachAtItsOwnTimeWhileAnotherAppAnswers) {
    SVDTaskAssertion::setAcquisitionTimeoutForTesting(1000ms);
    SVDSonivoServer::server()->start();
    RootWithApp r(client());
    auto silent = client();
    ASSERT_TRUE(r.target);
    auto silentTarget = r.server->clientForPID(silent->pid());
    ASSERT_TRUE(silentTarget);
    r.target->setCanBeNowPlayingApplication(true);
    silentTarget->setCanBeNowPlayingApplication(true);
    silent->send("mute");
    ASSERT_FALSE(expectServed(*silent, "muted").empty());
    auto remote = r.server->remoteControlServer();
    // Builds a command that names its destination by pid and carries no client in its path, so two
    // apps can be addressed independently of which one is now playing.
    auto to = [](pid_t pid) {
        SVDMutableRemoteControlCommand command(1, SVPlayerPath{SVOrigin::localOrigin(), std::nullopt, std::nullopt},
                                               std::nullopt, std::nullopt);
        command.setDestinationAppProcessID(pid);
        return command;
    };
    std::vector<uint64_t> slow, quick;
    const auto start = std::chrono::steady_clock::now();
    // The setting is changed between the two sends, so the test relies on a command taking the
    // value in force when it is sent. Both commands go to the silent app, the long one first.
    SVDRemoteControlServer::commandTimeoutForTesting() = 3000ms;
    remote->sendRemoteControlCommand(to(silent->pid()), [&](uint64_t e, std::vector<uint8_t>) { slow.push_back(e); });
    // A shorter time-out given later is not held behind the longer one.
    SVDRemoteControlServer::commandTimeoutForTesting() = 300ms;
    remote->sendRemoteControlCommand(to(silent->pid()), [&](uint64_t e, std::vector<uint8_t>) { quick.push_back(e); });
    // Answers meanwhile take nothing from the waiting commands' time-outs.
    for (int i = 0; i < 5; ++i) {
        // The 300 ms time-out is in force here too, so the answering app has to reply within it
        // for the result to be "no error".
        std::optional<uint64_t> answer;
        remote->sendRemoteControlCommand(to(r.app->pid()), [&](uint64_t e, std::vector<uint8_t>) { answer = e; });
        ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, kSVDSendErrorNone) << i;
    }
    ASSERT_TRUE(pumpUntil([&] { return !quick.empty(); }));
    EXPECT_EQ(quick, std::vector<uint64_t>{kSVDSendErrorTimedOut});
    // The first command may end at 3000 ms. On a slow machine the test could get here near that
    // moment, so the check is made only while at least 500 ms remain.
    if (std::chrono::steady_clock::now() - start < 2500ms) {
        EXPECT_TRUE(slow.empty());
    }
    ASSERT_TRUE(pumpUntil([&] { return !slow.empty(); }));
    // `start` was taken before the first send, so the elapsed time cannot come out shorter than
    // the time-out itself. A smaller value would mean that the command ended early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3000ms);
    EXPECT_EQ(slow, std::vector<uint64_t>{kSVDSendErrorTimedOut});
    pumpFor(300ms);
    // One ending for each of the two commands, counted after a further wait, so a late duplicate
    // in either list would show.
    EXPECT_EQ(slow.size() + quick.size(), 2u);
    SVDRemoteControlServer::commandTimeoutForTesting() = 10000ms;
}

// Sends commands from client processes through the root to an app. The first part interleaves two
// senders and counts the answers; the second lets a sender vanish while its answer is still held
// by the app.
TEST_F(ServerTest, CommandsOfTwoClientsAreEachAnsweredOnceAndAnAnswerAfterItsSenderWentIsDropped) {
    SVDTaskAssertion::setAcquisitionTimeoutForTesting(1000ms);
    SVDSonivoServer::server()->start();
    RootWithApp r(client());
    ASSERT_TRUE(r.target);
    r.target->setCanBeNowPlayingApplication(true);
    // "async" lets the child send the next command without waiting for the answer, so many are
    // under way at once. The pid in the command directs it to the app.
    const std::string command =
        "async 0xf00001 SVTAVEL_COMMAND_KEY=u:1 SVTAVEL_NOWPLAYING_PID_KEY=i:" + std::to_string(r.app->pid());
    const std::string delivered = "\"SVTAVEL_COMMAND_SEND_ERROR_KEY\": 0u";
    auto a = client();
    auto b = client();
    constexpr int kEach = 20;
    for (int i = 0; i < kEach; ++i) {
        a->send(command);
        b->send(command);
    }
    for (Child* c : {a.get(), b.get()})
        for (int i = 0; i < kEach; ++i) EXPECT_NE(expectServed(*c, "reply").find(delivered), std::string::npos) << i;
    // 20 commands from each of two senders make 40 messages at the app. The space at the end of
    // the prefix keeps a longer id that starts with the same digits from matching.
    for (int i = 0; i < 2 * kEach; ++i) EXPECT_FALSE(expectServed(*r.app, "message 1030792151041 ").empty()) << i;
    pumpFor(300ms);
    EXPECT_FALSE(a->has("reply", 0));
    EXPECT_FALSE(b->has("reply", 0));

    // The app answers only after the sender's connection ended.
    r.app->send("hold");
    ASSERT_FALSE(expectServed(*r.app, "holding").empty());
    auto gone = client();
    // The root knows the sender by its pid, which is noted before the process quits.
    const pid_t gonePid = gone->pid();
    gone->send(command);
    EXPECT_FALSE(expectServed(*r.app, "message 1030792151041 ").empty());
    gone->send("quit");
    gone->wait();
    // The answer is released once the root has dropped the sender. Releasing it earlier could find
    // the connection still there and test an ordinary reply instead.
    ASSERT_TRUE(pumpUntil([&] { return !r.server->clientForPID(gonePid); }));
    r.app->send("answer-held");
    EXPECT_FALSE(expectServed(*r.app, "answered 1").empty());
    pumpFor(300ms);
    // Others are served as before.
    a->send(command);
    // The dropped answer must leave the path usable: `a` sends the same command again and gets its
    // normal reply from the same app.
    EXPECT_NE(expectServed(*a, "reply").find(delivered), std::string::npos);
}

// Setting an activity makes its primary application the local now-playing app, even though no
// client with that identifier is connected. Clearing the activity empties the choice again.
TEST_F(ServerTest, TheCurrentApplicationActivityChoosesTheLocalNowPlayingApp) {
    SVDUtilityTimeoutsForTesting().waitForApplication = 20ms;  // the activity's app never runs here
    auto server = SVDSonivoServer::server();
    SVApplicationActivity activity;
    activity.identifier = "activity-1";
    activity.primaryApplicationDisplayID = "com.example.activity";
    server->setCurrentApplicationActivity(activity, nullptr);
    auto nowPlaying = server->nowPlayingServer();
    ASSERT_TRUE(
        pumpUntil([&] { return nowPlaying->localActiveClientDisplayID() == "com.example.activity"; }));
    server->setCurrentApplicationActivity(std::nullopt, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return nowPlaying->localActiveClientDisplayID().empty(); }));
    // Puts the defaults back by assigning a newly made struct, since the time-outs are shared by
    // the whole process.
    SVDUtilityTimeoutsForTesting() = SVDUtilityTimeouts{};
}

}  // namespace

namespace {

// The active-origin accessors follow the explicit choice of origin while the local ones stay
// with the device; the now-playing info list holds only the apps that published such data.
TEST_F(ServerTest, ActiveAccessorsFollowTheActiveOriginAndTheInfoListOnlyAppsWithData) {
    registerClient("com.example.music");
    auto server = SVDSonivoServer::server();
    server->start();
    auto nowPlaying = server->nowPlayingServer();
    auto app = client();
    // Sends one message from the app and returns the reply line. Waiting for it means the root has
    // handled the message before the test reads the root's state.
    auto ask = [&](const std::string& line) {
        app->send("send " + line);
        return expectServed(*app, "reply");
    };
    const std::string ok = "\"SVTAVEL_ERROR_CODE_KEY\": 0u";
    // Nothing is active yet.
    EXPECT_EQ(nowPlaying->activeClientPID(), 0);
    // Without an active player the accessors give plain empty values: pid 0, an empty identifier,
    // not playing, state unknown. Callers do not have to expect an error.
    EXPECT_EQ(nowPlaying->activeClientDisplayID(), "");
    EXPECT_FALSE(nowPlaying->activePlayerIsPlaying());
    EXPECT_EQ(nowPlaying->activePlayerPlaybackState(), kSVPlaybackStateUnknown);
    EXPECT_TRUE(nowPlaying->allNowPlayingInfoClients().empty());

    // The app claims the local slot and plays.
    app->send("oneway 0xf003 SVTAVEL_NOWPLAYING_APP_ENABLED_KEY=b:1");
    EXPECT_NE(ask("0xf001 SVTAVEL_NOWPLAYING_APP_OVERRIDE_ENABLED_KEY=b:1").find(ok), std::string::npos);
    EXPECT_NE(ask("0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:1").find(ok), std::string::npos);
    // A second origin with an app that is paused and has data.
    EXPECT_NE(ask("0xf019 SVTAVEL_ORIGIN_DATA_KEY=o:77,Living").find(ok), std::string::npos);
    // Names origin 77 with an app of pid 4242. The test's own child sends on behalf of that app,
    // and the accessors are expected to report the pid and identifier given in the path.
    const std::string onCustom = "SVTAVEL_PLAYER_PATH_DATA_KEY=p:77,4242,com.example.tv,";
    EXPECT_NE(ask("0xf00d " + onCustom + " SVTAVEL_PLAYBACK_STATE_KEY=u:2").find(ok), std::string::npos);
    EXPECT_NE(ask("0xf01c " + onCustom).find(ok), std::string::npos);
    EXPECT_NE(ask("0xf007 " + onCustom + " SVTAVEL_PLAYBACK_QUEUE_CAPABILITIES_KEY=u:1").find(ok),
              std::string::npos);

    struct Expected {
        pid_t pid;
        std::string displayID;
        bool playing;
        SVPlaybackState state;
    };
    // Both lambdas read the server anew on each call, so the same expectation can be checked
    // before and after the switch of origin.
    auto active = [&] {
        return Expected{nowPlaying->activeClientPID(), nowPlaying->activeClientDisplayID(),
                        nowPlaying->activePlayerIsPlaying(), nowPlaying->activePlayerPlaybackState()};
    };
    auto local = [&] {
        return Expected{nowPlaying->localActiveClientPID(), nowPlaying->localActiveClientDisplayID(),
                        nowPlaying->localActivePlayerIsPlaying(),
                        nowPlaying->localActivePlayerPlaybackState()};
    };
    auto expectSame = [](const Expected& got, const Expected& want, const char* what) {
        EXPECT_EQ(got.pid, want.pid) << what;
        EXPECT_EQ(got.displayID, want.displayID) << what;
        EXPECT_EQ(got.playing, want.playing) << what;
        EXPECT_EQ(got.state, want.state) << what;
    };
    // `music` is the child itself, which published state 1 and counts as playing. `tv` is the app
    // on origin 77 with state 2, which does not.
    const Expected music{app->pid(), "com.example.music", true, SVPlaybackState(1)};
    const Expected tv{4242, "com.example.tv", false, SVPlaybackState(2)};
    expectSame(active(), music, "local origin active");
    expectSame(local(), music, "local");

    std::optional<SVOrigin> living;
    // The origin is taken from the server's own list by its identifier, so the one made active is
    // exactly what the server registered.
    for (const auto& origin : nowPlaying->availableOrigins())
        if (origin.identifier == 77) living = origin;
    ASSERT_TRUE(living);
    nowPlaying->setActiveOrigin(living);
    expectSame(active(), tv, "custom origin active");
    // Choosing another origin moves the active accessors to `tv` and must leave the local ones on
    // `music`.
    expectSame(local(), music, "local while the custom origin is active");

    // Only the custom origin's app published queue capabilities.
    auto withData = nowPlaying->allNowPlayingInfoClients();
    ASSERT_EQ(withData.size(), 1u);
    EXPECT_EQ(withData[0]->displayID(), "com.example.tv");
    // So far the music app has published a playback state, which does not put it on the list.
    // Publishing queue capabilities does. It then stands before the tv app although it published
    // later.
    EXPECT_NE(ask("0xf007 SVTAVEL_PLAYBACK_QUEUE_CAPABILITIES_KEY=u:1").find(ok), std::string::npos);
    withData = nowPlaying->allNowPlayingInfoClients();
    ASSERT_EQ(withData.size(), 2u);
    EXPECT_EQ(withData[0]->displayID(), "com.example.music");
    EXPECT_EQ(withData[1]->displayID(), "com.example.tv");
    nowPlaying->setActiveOrigin(std::nullopt);
}

// The relay's counterpart to the time-out of a remote control command: an app that stays silent
// ends the relay after the limit, and its later death must not end it again.
TEST_F(ServerTest, ARelayToASilentAppEndsOnceAtTheTimeOut) {
    SVDTaskAssertion::setAcquisitionTimeoutForTesting(1000ms);
    SVDSonivoClient::relayTimeoutForTesting() = 300ms;
    SVDSonivoServer::server()->start();
    RootWithApp r(client());
    ASSERT_TRUE(r.target);
    r.app->send("mute");
    ASSERT_FALSE(expectServed(*r.app, "muted").empty());
    // This message was made here and not received from a peer, so no reply can go back to a
    // sender. The outcome is seen through the callback alone.
    auto message = platform::tavel::Object::dictionary();
    message.set(kSVTavelMessageIDKey, platform::tavel::Object::uint64(kSVTavelVideoThumbnailsMessage));
    std::vector<uint64_t> answers;
    r.target->relayTavelMessage(message, true, [&](platform::tavel::Object& answer) {
        // An answer without an error code is recorded as 99, so it cannot pass for the time-out
        // code.
        answers.push_back(answer.getUInt64(kSVTavelErrorCodeKey).value_or(99));
    });
    EXPECT_FALSE(expectServed(*r.app, "message " + std::to_string(kSVTavelVideoThumbnailsMessage)).empty());
    ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, std::vector<uint64_t>{kSVErrorCodeTimedOut});
    // The connection breaking afterwards ends nothing a second time.
    r.app->kill(SIGKILL);
    r.app->wait();
    pumpFor(300ms);
    EXPECT_EQ(answers.size(), 1u);
}

}  // namespace

namespace {

// Commands carry a context id, and the server remembers contexts per sending app. The test checks
// the limit on one app, that another app's context does not suffer from it, and that idle contexts
// disappear.
TEST_F(ServerTest, ContextsAreBoundedPerAppAndExpireWhenIdle) {
    SVDTaskAssertion::setAcquisitionTimeoutForTesting(1000ms);
    SVDSonivoServer::server()->start();
    RootWithApp r(client());
    ASSERT_TRUE(r.target);
    r.target->setCanBeNowPlayingApplication(true);
    auto remote = r.server->remoteControlServer();
    SVNowPlayingClientRecord app;
    app.processIdentifier = r.app->pid();
    // Sends one command and waits for its answer, so contexts are created strictly one after
    // another. That makes "a0" the oldest for certain.
    auto send = [&](const std::string& sender, const std::string& context) {
        SVDMutableRemoteControlCommand command(1, SVPlayerPath{SVOrigin::localOrigin(), app, std::nullopt}, sender,
                                               std::nullopt);
        command.setOptionValue(platform::Value(context), kSVSonivoOptionContextID);
        bool answered = false;
        remote->sendRemoteControlCommand(command, [&](uint64_t, std::vector<uint8_t>) { answered = true; });
        EXPECT_TRUE(pumpUntil([&] { return answered; }));
    };
    // The loop includes the bound itself, so app "a" makes one context more than it may keep. With
    // a bound of N the ids run from "a0" to "aN", and "a0" has to go.
    for (size_t i = 0; i <= SVDRemoteControlServer::kMaximumContextsPerApp; ++i) send("com.example.a", "a" + std::to_string(i));
    send("com.example.b", "b0");
    auto contexts = remote->remoteControlContexts();
    // The bound for "a" plus the one context of "b". The limit is per app, so "b0" pushes nothing
    // out.
    EXPECT_EQ(contexts.size(), SVDRemoteControlServer::kMaximumContextsPerApp + 1);
    EXPECT_FALSE(contexts.count("a0"));  // the oldest of the app that made too many
    EXPECT_TRUE(contexts.count("a1"));
    EXPECT_TRUE(contexts.count("b0"));
    EXPECT_EQ(contexts.at("b0").routedCommands().size(), 1u);

    const auto lifetime = SVDRemoteControlServer::contextIdleLifetimeForTesting();
    // With a lifetime of zero each context counts as idle too long. Reading the list straight
    // afterwards must give nothing, so expiry takes effect on reading and needs no timer.
    SVDRemoteControlServer::contextIdleLifetimeForTesting() = std::chrono::seconds(0);
    EXPECT_TRUE(remote->remoteControlContexts().empty());
    SVDRemoteControlServer::contextIdleLifetimeForTesting() = lifetime;
}

}  // namespace

namespace {

// Commands for an app that cannot take them yet are queued. First the queue is filled and left to
// expire, then a play command and one behind it are released to an app that never starts playing.
TEST_F(ServerTest, QueuedCommandsAreBoundedExpireAndAQueuedPlayIsTriedFiveTimes) {
    SVDTaskAssertion::setAcquisitionTimeoutForTesting(1000ms);
    // Long enough that all 33 are queued before the first expires, even on a loaded machine
    // running a sanitizer build.
    SVDRemoteControlServer::queuedCommandLifetimeForTesting() = 3000ms;
    SVDRemoteControlServer::queuedPlayRetryIntervalForTesting() = 50ms;
    registerClient("com.example.queued");
    SVDSonivoServer::server()->start();
    RootWithApp r(client());
    ASSERT_TRUE(r.target);
    auto remote = r.server->remoteControlServer();
    // Addresses the app by display identifier with the option to launch it. Answers go to the list
    // passed in, so the groups of commands can be told apart.
    auto queue = [&](uint32_t type, std::vector<uint64_t>& answers) {
        SVDMutableRemoteControlCommand command(type, SVPlayerPath{SVOrigin::localOrigin(), std::nullopt, std::nullopt},
                                               std::string("com.zelko.sonivod"), std::nullopt);
        command.setDestinationAppDisplayID("com.example.queued");
        command.setAppOptions(kSVSendCommandAppOptionLaunchApplication);
        remote->sendRemoteControlCommand(command, [&](uint64_t e, std::vector<uint8_t>) { answers.push_back(e); });
    };
    // The app runs but is not eligible: commands wait, up to the bound, and expire.
    std::vector<uint64_t> waited, refused;
    for (size_t i = 0; i < SVDRemoteControlServer::kMaximumQueuedCommandsPerApp; ++i) queue(1, waited);
    // One command beyond the bound. Its refusal is checked on the next line without pumping, so it
    // has to be answered before the send returns, while the queued ones are still waiting.
    queue(1, refused);
    EXPECT_EQ(refused, std::vector<uint64_t>{kSVDSendErrorQueueFull});
    EXPECT_EQ(remote->enqueuedCommandCounts().at("com.example.queued"),
              SVDRemoteControlServer::kMaximumQueuedCommandsPerApp);
    ASSERT_TRUE(pumpUntil([&] { return waited.size() == SVDRemoteControlServer::kMaximumQueuedCommandsPerApp; }));
    // The count of expired answers must equal the number of answers, so no queued command may have
    // ended in another way. The app's entry then leaves the map instead of staying with a count of
    // 0.
    EXPECT_EQ(std::count(waited.begin(), waited.end(), kSVDSendErrorExpired), long(waited.size()));
    EXPECT_TRUE(remote->enqueuedCommandCounts().empty());

    // A play that never makes the app play goes out five times; what waited behind it is dropped.
    SVDRemoteControlServer::queuedCommandLifetimeForTesting() = 30000ms;
    // With a lifetime of 30 s, an "expired" answer for the second command has to come from giving
    // up on the play before it, and not from its own age.
    std::vector<uint64_t> play, next;
    queue(0, play);
    queue(4, next);
    // Becoming eligible is what releases the queue. The child answers the play command but reports
    // no playing state, so the play is sent again at the interval of 50 ms set above.
    r.target->setCanBeNowPlayingApplication(true);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(expectServed(*r.app, "message 1030792151041 ").empty()) << i;
    ASSERT_TRUE(pumpUntil([&] { return !next.empty(); }));
    EXPECT_EQ(next, std::vector<uint64_t>{kSVDSendErrorExpired});
    EXPECT_EQ(play, std::vector<uint64_t>{kSVDSendErrorNone});  // answered once
    // Waits 300 ms, six times the retry interval, so a sixth attempt would be seen. It also shows
    // that the dropped command never reached the app.
    EXPECT_FALSE(r.app->has("message 1030792151041", 300));
}

}  // namespace
