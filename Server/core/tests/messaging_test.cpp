#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelHandlingWatchdog.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/core/messaging/TavelSession.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/queue/Semaphore.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::tavel::Object;
using tethrad_test::LogCapture;
using namespace std::chrono_literals;

// A timer the test fires by hand.
struct ManualTimers {
    struct Timer : TavelHandlingWatchdog::Timer {
        explicit Timer(ManualTimers* owner) : owner_(owner) {}
        void cancel() override { owner_->cancelled++; }
        ManualTimers* owner_;
    };
    std::function<void()> tick;
    int started = 0;
    int cancelled = 0;
    int timeouts = 0;
    ManualTimers() {
        TavelHandlingWatchdog::setTimerFactory([this](std::function<void()> t) {
            tick = std::move(t);
            started++;
            return std::make_unique<Timer>(this);
        });
        TavelHandlingWatchdog::setTimeoutHandler([this] { timeouts++; });
    }
    ~ManualTimers() {
        TavelHandlingWatchdog::setTimerFactory(nullptr);
        TavelHandlingWatchdog::setTimeoutHandler(nullptr);
    }
};

TEST(TavelWatchdog, AStuckHandlerIsCaughtOnTheSecondQuietTick) {
    ManualTimers timers;
    TavelHandlingWatchdog w;
    EXPECT_FALSE(w.hasTimer());
    w.begin();  // never ends
    EXPECT_EQ(timers.started, 1);
    timers.tick();  // the message began since the last tick
    EXPECT_EQ(timers.timeouts, 0);
    EXPECT_TRUE(w.hasTimer());
    timers.tick();  // nothing new and still busy
    EXPECT_EQ(timers.timeouts, 1);
}

TEST(TavelWatchdog, AnIdleSessionDropsItsTimerUntilTheNextMessage) {
    ManualTimers timers;
    TavelHandlingWatchdog w;
    w.begin();
    w.end();
    w.begin();  // a second message while the timer runs starts no second timer
    w.end();
    EXPECT_EQ(timers.started, 1);
    timers.tick();
    EXPECT_TRUE(w.hasTimer());
    timers.tick();
    EXPECT_FALSE(w.hasTimer());
    EXPECT_EQ(timers.cancelled, 1);
    EXPECT_EQ(timers.timeouts, 0);
    w.begin();
    EXPECT_EQ(timers.started, 2);
    w.end();
}

TEST(TavelWatchdogDeathTest, TheDefaultTimeoutEndsTheDaemon) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zelko::testing::ScratchRoot root;
    EXPECT_DEATH(tavelHandlingTimeout(), "Stackshot requested: BT Tavel Timeout \\(0xdeadbeef\\)");
}

TEST(TavelArgsReaders, TypesAndValues) {
    zelko::testing::ScratchRoot root;
    LogCapture log(root);
    int64_t i = 7;
    EXPECT_EQ(readInt64(Object::int64(-5), i), 0);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(readInt64(Object::boolean(true), i), 3);
    EXPECT_EQ(readInt64(Object::uint64(5), i), 3);
    EXPECT_TRUE(log.contains("Tavel object is not an integer (type is"));
    std::string s;
    EXPECT_EQ(readString(Object::string("x"), s), 0);
    EXPECT_EQ(readString(Object::int64(1), s), 3);
    TavelBytes bytes = std::vector<uint8_t>{9};
    EXPECT_EQ(readDataOrNull(Object::null(), bytes), 0);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{9}));
    EXPECT_EQ(readDataOrNull(Object::data(std::vector<uint8_t>{1, 2}), bytes), 0);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(readDataOrNull(Object::string("no"), bytes), 3);
    TavelUuid u{};
    platform::tavel::UuidBytes zero, one;
    one.bytes[15] = 1;
    EXPECT_EQ(readUuid(Object::uuid(zero), u), 3);
    EXPECT_TRUE(log.contains("UUID cannot be NULL (all 0's)"));
    EXPECT_EQ(readUuid(Object::uuid(one), u), 0);
    EXPECT_EQ(u[15], 1);
    BluetoothUUID b;
    EXPECT_EQ(readBluetoothUuid(Object::data(std::vector<uint8_t>{0x18, 0x0F}), b), 0);
    EXPECT_EQ(b.toString(), "0x180F");
    EXPECT_EQ(readBluetoothUuid(Object::data(std::vector<uint8_t>{1, 2, 3}), b), 3);
    EXPECT_EQ(readBluetoothUuid(Object::string("180F"), b), 3);
    std::vector<BluetoothUUID> list;
    Object same = Object::array({Object::data(std::vector<uint8_t>{0x18, 0x0F}),
                                 Object::data(std::vector<uint8_t>{0x18, 0x0F}),
                                 Object::data(std::vector<uint8_t>{0x18, 0x0D})});
    EXPECT_EQ(readBluetoothUuidArray(same, list), 0);
    EXPECT_EQ(list.size(), 2u);
    std::vector<TavelUuid> uuids;
    EXPECT_EQ(readUuidArray(Object::array({Object::uuid(one), Object::uuid(one), Object::uuid(zero)}), uuids),
              3);
    EXPECT_EQ(uuids.size(), 2u);  // what was read before the failing member stays
    EXPECT_EQ(readUuidArray(Object::string("x"), uuids), 3);
}

TEST(TavelArgsReaders, MessageArguments) {
    zelko::testing::ScratchRoot root;
    LogCapture log(root);
    Object args = Object::dictionary();
    args.set("kRKMsgArgA", Object::int64(1));
    args.set("kRKMsgArgC", Object::string("c"));
    int64_t a = 0;
    int64_t b = 42;
    std::string c;
    EXPECT_EQ(readMessageArgs(&args, false,
                              {tavelArg("kRKMsgArgA", readInt64, a), tavelArg("kRKMsgArgB", readInt64, b),
                               tavelArg("kRKMsgArgC", readString, c)}),
              0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 42);
    EXPECT_EQ(c, "c");
    c.clear();
    EXPECT_EQ(readMessageArgs(&args, true,
                              {tavelArg("kRKMsgArgB", readInt64, b), tavelArg("kRKMsgArgC", readString, c)}),
              3);
    EXPECT_TRUE(log.contains("No Tavel object for key: kRKMsgArgB"));
    EXPECT_TRUE(c.empty());  // later readers did not run
    EXPECT_EQ(readMessageArgs(&args, false, {tavelArg("kRKMsgArgC", readInt64, a)}), 3);
    EXPECT_EQ(readMessageArgs(nullptr, false, {}), 3);
    Object notDict = Object::string("x");
    EXPECT_EQ(readMessageArgs(&notDict, false, {}), 3);

    Object message = tavelClientMessage(65536 + 5, args);
    EXPECT_EQ(tavelMessageId(message), 5);
    EXPECT_EQ(tavelMessageArgs(message)->getInt64("kRKMsgArgA"), 1);
    EXPECT_FALSE(stringForKey(args, "kRKMsgArgA"));
    EXPECT_TRUE(log.contains("Unable to convert key kRKMsgArgA to String"));
    EXPECT_EQ(stringForKey(args, "kRKMsgArgC"), "c");
    EXPECT_FALSE(uuidForKey(args, "kRKMsgArgC"));
}

// Sessions that report what they saw.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    bool waitFor(const std::string& e, long times = 1) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return std::count(events.begin(), events.end(), e) >= times; });
    }
};
Seen* g_seen = nullptr;

class RecordingSession : public TavelSession {
  public:
    RecordingSession(const std::string& service, uint64_t n, std::shared_ptr<platform::tavel::Connection> c,
                     std::shared_ptr<platform::queue::Queue> q)
        : TavelSession(n, std::move(c), std::move(q)), service_(service) {
        g_seen->add(service_ + " session " + std::to_string(n) + " level " + std::to_string(accessLevel()) +
                    " id " + peer().signingIdentifier);
    }
    ~RecordingSession() override { g_seen->add(service_ + " deleted"); }

  protected:
    void handleMessage(const Object& message) override {
        auto q = platform::queue::Queue::current();
        g_seen->add(service_ + " message " + std::to_string(tavelMessageId(message).value_or(0)) + " on " +
                    (q ? q->label() : ""));
    }
    void connectionClosed(bool onCheckOut) override {
        g_seen->add(service_ + " closed " + std::to_string(onCheckOut));
    }

  private:
    std::string service_;
};

class TavelServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_seen = &seen;
        queue = platform::queue::Queue::createSerial("tavel.main");
        auto* server = TavelServer::instance();
        server->setQueue(queue);
        for (const char* name : {kTavelLeAttributeService, kTavelGeneralService}) {
            std::string service = name;
            server->setSessionFactory(service,
                                      [service](uint64_t n, std::shared_ptr<platform::tavel::Connection> c,
                                                std::shared_ptr<platform::queue::Queue> q) -> TavelSession* {
                                          return new RecordingSession(service, n, std::move(c), std::move(q));
                                      });
        }
    }
    void TearDown() override {
        TavelServer::instance()->stop();
        g_seen = nullptr;
    }
    std::shared_ptr<platform::tavel::Connection> connect(const char* service) {
        auto c = platform::tavel::Connection::createServiceConnection(
            service, platform::queue::Queue::createSerial("client"));
        c->setEventHandler([](const Object&) {});
        c->resume();
        return c;
    }
    zelko::testing::ScratchRoot root;
    Seen seen;
    std::shared_ptr<platform::queue::Queue> queue;
};

TEST_F(TavelServerTest, OneQueuePerProcessSessionsNumberedFromOne) {
    LogCapture log(root);
    ASSERT_TRUE(TavelServer::instance()->start());
    EXPECT_TRUE(log.contains("Registering Tavel service \"com.zelko.server.bluetooth.le.pipe.tavel\""));
    auto le = connect(kTavelLeAttributeService);
    le->send(tavelClientMessage(65536 + 3));
    ASSERT_TRUE(seen.waitFor(std::string(kTavelLeAttributeService) + " session 1 level 0 id "));
    std::string label = "Ostrakit-" + std::to_string(::getpid());
    ASSERT_TRUE(seen.waitFor(std::string(kTavelLeAttributeService) + " message 3 on " + label));
    auto general = connect(kTavelGeneralService);
    general->send(tavelClientMessage(1));
    ASSERT_TRUE(seen.waitFor(std::string(kTavelGeneralService) + " message 1 on " + label));
    EXPECT_EQ(TavelServer::instance()->clientCount(::getpid()), 2);
    EXPECT_EQ(TavelServer::instance()->clientQueueLabel(::getpid()), label);

    // The pipe service has no session class yet: its messages are logged and dropped.
    auto pipe = connect(kTavelLePipeService);
    pipe->send(tavelClientMessage(9));
    for (int i = 0; i < 500 && !log.contains("Unhandled Tavel message: 9"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(log.contains("Unknown RK MsgID 9"));
    pipe->cancel();

    le->cancel();
    ASSERT_TRUE(seen.waitFor(std::string(kTavelLeAttributeService) + " closed 0"));
    ASSERT_TRUE(seen.waitFor(std::string(kTavelLeAttributeService) + " deleted"));
    EXPECT_TRUE(log.contains("Closed Tavel connection to session"));
    general->cancel();
    ASSERT_TRUE(seen.waitFor(std::string(kTavelGeneralService) + " deleted"));
    for (int i = 0; i < 500 && TavelServer::instance()->clientCount(::getpid()) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(TavelServer::instance()->clientCount(::getpid()), 0);
    EXPECT_EQ(TavelServer::instance()->sessionCounter(), 3u);
}

// A client that connects while the daemon starts up (listening, not yet serving) is served
// once the services start, its message not lost.
TEST_F(TavelServerTest, AClientOfTheHeldSocketsIsServedOnceTheServicesStart) {
    LogCapture log(root);
    TavelServer::instance()->listen();
    EXPECT_FALSE(log.contains("Registering Tavel service"));
    auto early = connect(kTavelLeAttributeService);
    early->send(tavelClientMessage(65536 + 5));
    EXPECT_EQ(TavelServer::instance()->clientCount(::getpid()), 0);
    ASSERT_TRUE(TavelServer::instance()->start());
    EXPECT_TRUE(log.contains("Registering Tavel service \"com.zelko.server.bluetooth.general.tavel\""));
    const std::string label = "Ostrakit-" + std::to_string(::getpid());
    ASSERT_TRUE(seen.waitFor(std::string(kTavelLeAttributeService) + " message 5 on " + label));
    // The other services were held too and serve as well.
    auto general = connect(kTavelGeneralService);
    general->send(tavelClientMessage(1));
    ASSERT_TRUE(seen.waitFor(std::string(kTavelGeneralService) + " message 1 on " + label));
    early->cancel();
    general->cancel();
    ASSERT_TRUE(seen.waitFor(std::string(kTavelLeAttributeService) + " deleted"));
    ASSERT_TRUE(seen.waitFor(std::string(kTavelGeneralService) + " deleted"));
}

TEST_F(TavelServerTest, AccessLevelAndIdentityComeFromTheRegistry) {
    std::string self(4096, '\0');
    self.resize(static_cast<size_t>(::readlink("/proc/self/exe", self.data(), self.size())));
    struct Case {
        const char* entitlements;
        int level;
    } cases[] = {
        {"<key>com.zelko.bluetooth.system</key><true/>", 1},
        {"<key>com.zelko.bluetooth.internal</key><true/><key>com.zelko.bluetooth.system</key><true/>", 2},
        {"<key>com.zelko.bluetooth.internal</key><string>yes</string>", 0},
    };
    ASSERT_TRUE(TavelServer::instance()->start());
    int n = 0;
    for (const auto& c : cases) {
        root.writeFile("/etc/tavel/entitlements.d/self.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" +
                           self +
                           "</string><key>SigningIdentifier</key><string>com.zelko.test.self</string>"
                           "<key>Entitlements</key><dict>" +
                           c.entitlements + "</dict></dict></plist>");
        auto conn = connect(kTavelGeneralService);
        conn->send(tavelClientMessage(0));
        ++n;
        EXPECT_TRUE(seen.waitFor(std::string(kTavelGeneralService) + " session " + std::to_string(n) +
                                 " level " + std::to_string(c.level) + " id com.zelko.test.self"))
            << c.entitlements;
        conn->cancel();
    }
    // Sessions are deleted on their client queue once their connections are gone.
    EXPECT_TRUE(seen.waitFor(std::string(kTavelGeneralService) + " deleted", n));
}

}  // namespace
