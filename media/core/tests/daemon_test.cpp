// sonivod as a real process in a scratch root, with clients over real sockets.
#include <algorithm>

#include <future>

#include "media/client/SVSharedService.h"
#include "media/client/SVUserSettings.h"
#include "media/client/SVValues.h"
#include "media/core/tests/DaemonFixture.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/notify/Notify.h"
#include "platform/procassert/ProcessAssertion.h"
#include "platform/tavel/tests/PeerProcess.h"

namespace {

using namespace sonivod_testing;
using platform::tavel::Object;

bool contains(const std::vector<int64_t>& list, int64_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Polls the saved client list (written by the daemon on every change) until `pred` holds.
template <class Pred>
bool savedClientsBecome(Pred pred) {
    for (int i = 0; i < 3000; ++i) {
        if (pred(SVUserSettings::currentSettings().connectedClientPIDs())) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(DaemonTest, DispatchesByGroupAndHandlerByte) {
    startDaemon();
    struct Case {
        uint64_t id;
        uint64_t code;
    };
    // Every message that waits for a reply gets one: unknown ids "unsupported operation" (6).
    const Case cases[] = {
        {0xf10, 0},                     // ping
        {0xffffULL << 48 | 0xf10, 6},   // server ids must match in full
        {0xffffULL << 48 | 0xf001, 3},  // top bits ignored: the now-playing handler answers
        {0xf0007, 7},                   // routing: saved passwords need their entitlement
        {0xf00005, 6},                  // remote control
        {0xf000009, 0},                 // browsable content
        {0xf0000000006, 7},             // virtual audio input: recording needs its entitlement
        {0xf0000001, 6},                // no external-device server here
        {0xf0a, 6},                     // not served
        {0xf0b, 6},
        {0xf13, 6},      // unknown server message
        {0x1234500, 6},  // unknown group
        {UINT64_MAX, 6},
        {0xf08, 7},  // system volume needs its entitlement
        {0xf01, 7},  // route selection likewise
        {0xf12, 7},  // diagnostics likewise
    };
    for (const auto& c : cases) {
        auto answer = requestOrNothing(message(c.id));
        ASSERT_TRUE(answer) << std::hex << c.id;
        EXPECT_EQ(answer->getUInt64(kSVTavelErrorCodeKey), c.code) << std::hex << c.id;
    }
    // Ids of the now-playing group that no handler uses are only logged.
    EXPECT_FALSE(requestOrNothing(message(0xf027)));
    // A generic tool's signed id reads the same; a negative one, one of another type or none
    // is an invalid argument (5).
    struct Typed {
        Object id;
        uint64_t code;
    };
    const Typed typed[] = {
        {Object::int64(0xf10), 0},
        {Object::int64(INT64_MAX), 6},
        {Object::int64(-0xf10), 5},
        {Object::string("3856"), 5},
        {Object(), 5},
    };
    for (const auto& t : typed) {
        Object m = Object::dictionary();
        if (!t.id.isNull()) m.set(kSVTavelMessageIDKey, t.id);
        auto answer = requestOrNothing(m);
        ASSERT_TRUE(answer) << t.id.description();
        EXPECT_EQ(answer->getUInt64(kSVTavelErrorCodeKey), t.code) << t.id.description();
    }
    // Logged as received, whole.
    EXPECT_NE(log().find("Server message with id 3850 not handled."), std::string::npos);
    EXPECT_NE(log().find("Tavel message with id 19088640 not handled."), std::string::npos);
    EXPECT_NE(log().find("Tavel message with id 9223372036854775807 not handled."), std::string::npos);
    EXPECT_NE(log().find("Tavel message with id 18446744073709551615 not handled."), std::string::npos);
}

// A client of another user floods the daemon with messages it does not know and ones it is not
// entitled to: each connection is still answered, and the log grows by a few lines per
// connection, not by a line a message.
TEST_F(DaemonTest, AFloodOfUnknownAndRefusedMessagesCostsAFewLinesPerConnection) {
    startDaemon();
    root_.openToOtherUsers();
    const size_t before = log().size();
    for (const uint64_t id : {uint64_t{0x1234500}, uint64_t{0xf08}}) {
        zelko::testing::PeerProcess flood(
            TAVEL_FLOOD_PATH, {kSVSonivoServiceName, "2", "65534", "20000",
                               "{\"" + std::string(kSVTavelMessageIDKey) + "\":{\"$uint64\":" + std::to_string(id) + "}}"});
        EXPECT_EQ(flood.readLine(), "answered 2") << std::hex << id;
        flood.kill(SIGKILL);
        flood.wait();
    }
    EXPECT_NE(log().find("has sent 16384 messages that were unknown or refused"), std::string::npos);
    EXPECT_LT(log().size() - before, 4 * 16384u);
}

TEST_F(DaemonTest, ExternalDeviceGroupExistsWhenTheDeviceAllowsIt) {
    SVUserSettings::currentSettings().setDeviceSupportsExternalRemoteControl(true);
    startDaemon();
    // The group's server answers its ids (the input mode here) and drops the others silently.
    auto answer = requestOrNothing(message(0xf0000001));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getUInt64(kSVTavelGameControllerInputModeKey), uint64_t{0});
    EXPECT_FALSE(requestOrNothing(message(0xf0000007)));
}

TEST_F(DaemonTest, RegistryFollowsConnectionsAndForgetsDeadClients) {
    startDaemon();
    auto a = client();
    auto b = client();
    pid_t pa = a->pid(), pb = b->pid();
    ASSERT_TRUE(savedClientsBecome(
        [&](auto l) { return contains(l, pa) && contains(l, pb) && contains(l, ::getpid()); }));

    // b asks to be kept: its entry survives its death, a's does not.
    b->send("oneway 0xf02");
    ASSERT_FALSE(b->expect("sent").empty());
    b->send("send 0xf10");
    ASSERT_FALSE(b->expect("reply").empty());
    a->kill(SIGKILL);
    b->kill(SIGKILL);
    a->wait();
    b->wait();
    EXPECT_TRUE(savedClientsBecome([&](auto l) { return !contains(l, pa) && contains(l, pb); }));
    EXPECT_NE(log().find("Client with pid " + std::to_string(pa) + " opened connection."), std::string::npos);

    // The daemon still serves the others.
    EXPECT_EQ(request(message(kSVTavelPingMessage)).getUInt64(kSVTavelErrorCodeKey), uint64_t{0});
}

TEST_F(DaemonTest, PostedNotificationsReachEveryClientWithTheSender) {
    startDaemon();
    // This process takes part through the client library's service: notifications arrive on
    // the in-process centre.
    ASSERT_TRUE(
        SVGetSharedService()->sendMessageWithReplySync(message(kSVTavelPingMessage), 5000ms).isDictionary());
    std::promise<platform::Value> local;
    auto token = platform::notify::NotificationCenter::defaultCenter().addObserver(
        kSVSonivoContentItemsUpdatedNotification, nullptr, nullptr,
        [&, once = std::make_shared<std::once_flag>()](const platform::notify::Notification& n) {
            std::call_once(*once, [&] { local.set_value(n.userInfo); });
        });
    auto a = client();
    auto b = client();
    a->send(std::string("post ") + kSVSonivoContentItemsUpdatedNotification + " item=42");
    EXPECT_NE(a->expect("reply").find("\"SVTAVEL_ERROR_CODE_KEY\": 0u"), std::string::npos);
    for (Child* c : {a.get(), b.get()}) {
        std::string line = c->expect(std::string("notify ") + kSVSonivoContentItemsUpdatedNotification);
        ASSERT_FALSE(line.empty());
        EXPECT_NE(line.find("item = 42;"), std::string::npos) << line;
        EXPECT_NE(line.find("SVDSonivoClientUserInfoKey = { pid = " + std::to_string(a->pid())),
                  std::string::npos)
            << line;
    }

    auto localFuture = local.get_future();
    ASSERT_EQ(localFuture.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(localFuture.get()["item"], platform::Value("42"));
    platform::notify::NotificationCenter::defaultCenter().removeObserver(token);

    // Any other name is refused and goes nowhere.
    a->send("post kSVSonivoVolumeDidChangeNotification");
    EXPECT_NE(a->expect("reply").find("\"SVTAVEL_ERROR_CODE_KEY\": 13u"), std::string::npos);
    b->send("send 0xf10");
    ASSERT_FALSE(b->expect("reply").empty());
    EXPECT_FALSE(b->has("notify kSVSonivoVolumeDidChangeNotification", 100));
}

TEST_F(DaemonTest, SelectSourceWithoutASourceIsAnswered) {
    registerClient("com.zelko.testclient", "<key>com.zelko.sonivod.route-selection</key><true/>");
    startDaemon();
    auto c = client();
    c->send("send 0xf01");
    EXPECT_NE(c->expect("reply").find("\"SVTAVEL_ERROR_CODE_KEY\": 5u"), std::string::npos);
    c->send("send 0xf01 SVTAVEL_SOURCE_ID_KEY=u:7");
    EXPECT_NE(c->expect("reply").find("\"SVTAVEL_ERROR_CODE_KEY\": 5u"), std::string::npos);
}

struct EntitlementValueCase {
    const char* name;
    const char* value;  // the entitlement's value in the registry entry
    bool granted;
    friend void PrintTo(const EntitlementValueCase& c, std::ostream* os) { *os << c.name; }
};

class EntitlementValueTest : public DaemonTest, public ::testing::WithParamInterface<EntitlementValueCase> {};

// A yes/no entitlement is held only as boolean true.
TEST_P(EntitlementValueTest, OnlyTrueGrantsTheRoutine) {
    const auto& p = GetParam();
    registerClient("com.zelko.testclient", std::string("<key>com.zelko.sonivod.system-volume</key>") + p.value);
    startDaemon();
    auto c = client();
    c->send("send 0xf08 SVTAVEL_VOLUME_VALUE_KEY=d:0.5");
    // Past the check the volume is set (0); before it, "not entitled" (7).
    EXPECT_NE(c->expect("reply").find(std::string("\"SVTAVEL_ERROR_CODE_KEY\": ") + (p.granted ? "0u" : "7u")),
              std::string::npos);
    c->send("send 0xf12");
    EXPECT_NE(c->expect("reply").find("\"SVTAVEL_ERROR_CODE_KEY\": 7u"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Values, EntitlementValueTest,
                         ::testing::Values(EntitlementValueCase{"True", "<true/>", true},
                                           EntitlementValueCase{"False", "<false/>", false},
                                           EntitlementValueCase{"StringNo", "<string>no</string>", false},
                                           EntitlementValueCase{"StringYes", "<string>yes</string>", false},
                                           EntitlementValueCase{"Zero", "<integer>0</integer>", false},
                                           EntitlementValueCase{"One", "<integer>1</integer>", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PairingCase {
    const char* name;
    const char* bundle;  // null: no registry entry at all
    const char* entitlements;
    bool expected;
    friend void PrintTo(const PairingCase& c, std::ostream* os) { *os << c.name; }
};

class SystemPairingTest : public DaemonTest, public ::testing::WithParamInterface<PairingCase> {};

TEST_P(SystemPairingTest, AnswersFromTheSendersEntitlements) {
    const auto& p = GetParam();
    if (p.bundle) registerClient(p.bundle, p.entitlements);
    startDaemon();
    auto c = client();
    c->send("send 0xf11");
    std::string reply = c->expect("reply");
    EXPECT_NE(reply.find(std::string("\"SVTAVEL_APP_INSTALLED_KEY\": ") + (p.expected ? "true" : "false")),
              std::string::npos)
        << reply;
}

#define PAIRING_BOOLEANS                                                                                   \
    "<key>com.zelko.PairingManager.RemovePeer</key><true/><key>com.zelko.PairingManager.Read</key><true/>" \
    "<key>com.zelko.PairingManager.Write</key><true/>"
#define PAIRING_LOOKUP                                                                                       \
    "<key>com.zelko.security.exception.mach-lookup.global-name</key><array><string>com.zelko.other</string>" \
    "<string>com.zelko.PairingManager</string></array>"

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemPairingTest,
    ::testing::Values(PairingCase{"AllFour", "com.example.pair", PAIRING_BOOLEANS PAIRING_LOOKUP, true},
                      PairingCase{"BooleansWithoutLookup", "com.example.pair", PAIRING_BOOLEANS, false},
                      PairingCase{"LookupWithoutBooleans", "com.example.pair", PAIRING_LOOKUP, false},
                      PairingCase{"FalseBoolean", "com.example.pair",
                                  PAIRING_LOOKUP "<key>com.zelko.PairingManager.RemovePeer</key><false/>"
                                                 "<key>com.zelko.PairingManager.Read</key><true/>"
                                                 "<key>com.zelko.PairingManager.Write</key><true/>",
                                  false},
                      PairingCase{"NoIdentity", nullptr, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DaemonTest, MediaAppInstalledOnlyForThePlatformsOwnApps) {
    // Both apps are installed; only the platform's own may be asked about.
    const std::pair<const char*, std::string> apps[] = {
        {"com.zelko.Podcasts", realPath(buildPath("media/core/sonivo_test_client"))},
        {"com.example.player", realPath(buildPath("media/core/sonivod"))},
    };
    for (const auto& [bundle, exe] : apps)
        root_.writeFile(std::string("/etc/tavel/entitlements.d/") + bundle + ".plist",
                        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" +
                            exe + "</string><key>BundleIdentifier</key><string>" + bundle +
                            "</string></dict></plist>");
    startDaemon();
    const std::pair<const char*, bool> cases[] = {
        {"com.zelko.Podcasts", true}, {"com.example.player", false}, {"com.zelko.NotThere", false}};
    for (const auto& [bundle, installed] : cases) {
        Object m = message(kSVTavelGetMediaAppIsInstalledMessage);
        m.set(kSVTavelBundleIDKey, Object::string(bundle));
        EXPECT_EQ(request(m).getBool(kSVTavelAppInstalledKey), installed) << bundle;
    }
    EXPECT_EQ(request(message(kSVTavelGetMediaAppIsInstalledMessage)).getBool(kSVTavelAppInstalledKey),
              false);
}

// Processes that were clients before the restart: they stay away from the new daemon.
struct FormerClient {
    pid_t pid = ::fork();
    FormerClient() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~FormerClient() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST_F(DaemonTest, ClientsOfThePreviousRunAreProtectedAndTheListIsReset) {
    FormerClient a, b;
    SVUserSettings::currentSettings().setConnectedClientPIDs({a.pid, b.pid, 999999});
    startDaemon();
    for (pid_t pid : {a.pid, b.pid}) {
        auto names = platform::procassert::assertionNamesForProcess(pid);
        EXPECT_EQ(std::count(names.begin(), names.end(), "com.zelko.sonivod.RestoreState"), 1) << pid;
    }
    auto saved = SVUserSettings::currentSettings().connectedClientPIDs();
    EXPECT_FALSE(contains(saved, a.pid));
    EXPECT_FALSE(contains(saved, b.pid));
    EXPECT_FALSE(contains(saved, 999999));
}

class TransactionTest : public DaemonTest {
  protected:
    void SetUp() override {
        // The daemon's debug lines show when a transaction has ended and given its memory back.
        ::setenv("ZELKO_LOG_LEVEL", "debug", 1);
        SVUserSettings::currentSettings().setMaxTransactionMemorySize(15000);
        SVUserSettings::currentSettings().setTransactionWaitDurationOnOutOfMemory(0.02);
        startDaemon();
        ::unsetenv("ZELKO_LOG_LEVEL");
    }
    bool logShows(const std::string& text, size_t times) {
        for (int i = 0; i < 3000; ++i) {
            std::string l = log();
            size_t n = 0;
            for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
            if (n >= times) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Two held transactions see the whole budget: 10000 for the first, the 5000 left for the second.
    void expectWholeBudgetFree() {
        auto b = client();
        auto c = client();
        b->send("transaction 2 10000 0 hold");
        EXPECT_FALSE(b->expect("asked 10000").empty());
        c->send("transaction 2 10000 0 hold");
        EXPECT_FALSE(c->expect("asked 5000").empty());
    }
};

TEST_F(TransactionTest, ChunksComeOutOfOneSharedBudget) {
    auto a = client();
    auto b = client();
    auto c = client();
    a->send("transaction 2 10000 0 hold");
    EXPECT_FALSE(a->expect("asked 10000").empty());
    b->send("transaction 3 10000 0 hold");
    EXPECT_FALSE(b->expect("asked 5000").empty());
    // The third answers at once when asked, so that it and the first can take turns.
    c->send("transaction 2 10000 0");
    ASSERT_FALSE(c->expect("sent").empty());
    EXPECT_FALSE(c->has("asked", 200));  // out of budget: it waits
    a->send("release 2");
    EXPECT_FALSE(a->expect("done").empty());
    EXPECT_FALSE(c->expect("asked").empty());  // memory given back reaches the waiting one
    EXPECT_FALSE(c->expect("done").empty());
}

TEST_F(TransactionTest, NamesWithoutChunksAreRejectedAndUnknownOnesDropped) {
    for (uint64_t name : {0, 1, 8}) {
        Object m = message(kSVTavelTransactionMessage);
        m.set(kSVTavelTransactionNameKey, Object::uint64(name));
        auto answer = requestOrNothing(m);
        ASSERT_TRUE(answer) << name;
        EXPECT_EQ(answer->getUInt64(kSVTavelErrorCodeKey), uint64_t{5}) << name;
    }
    Object m = message(kSVTavelTransactionMessage);
    m.set(kSVTavelTransactionNameKey, Object::uint64(10));
    EXPECT_FALSE(requestOrNothing(m));
    EXPECT_NE(log().find("[SVTransactionServer] Unhandled transaction name: 10"), std::string::npos);
    expectWholeBudgetFree();
}

TEST_F(TransactionTest, OversizedAnswersFalseClaimsAndDeadClientsGiveTheBudgetBack) {
    {
        // Each answer carries 5000 bytes more than granted and claims it was asked for nothing.
        auto greedy = client();
        greedy->send("transaction 2 20000 5000 lie");
        EXPECT_FALSE(greedy->expect("done").empty());
        EXPECT_TRUE(logShows("bytes remaining", 1));
    }
    {
        auto dying = client();
        dying->send("transaction 7 100000 0 hold");
        EXPECT_FALSE(dying->expect("asked 15000").empty());
        dying->kill(SIGKILL);
        dying->wait();
    }
    // The dead client's grant comes back once the daemon sees the connection end.
    EXPECT_TRUE(logShows("ending with 15000 bytes remaining", 1));
    expectWholeBudgetFree();
}

// Whether `name` is posted within `ms` (checked through its post counter).
bool posted(platform::notify::Token token, int ms) {
    for (int i = 0; i <= ms / 10; ++i) {
        bool was = false;
        platform::notify::check(token, was);
        if (was) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

struct DeferredCase {
    const char* name;
    const char* notification;
    bool entitled;
    bool expectPosted;
    friend void PrintTo(const DeferredCase& c, std::ostream* os) { *os << c.name; }
};

class DeferredNotificationTest : public DaemonTest, public ::testing::WithParamInterface<DeferredCase> {};

TEST_P(DeferredNotificationTest, PostsOnlyTheDaemonsNamesUnlessEntitled) {
    const auto& p = GetParam();
    if (p.entitled)
        registerClient("com.example.poster", "<key>com.zelko.sonivod.system-notifications</key><true/>");
    startDaemon();
    platform::notify::Token token;
    ASSERT_EQ(platform::notify::registerCheck(p.notification, token), platform::notify::kStatusOK);
    bool ignored;
    platform::notify::check(token, ignored);
    auto c = client();
    c->send(std::string("oneway 0xf0d SVTAVEL_NOTIFICATION_NAME_KEY=s:") + p.notification +
            " SVTAVEL_NOTIFICATION_DELAY=d:0");
    ASSERT_FALSE(c->expect("sent").empty());
    EXPECT_EQ(posted(token, p.expectPosted ? 20000 : 200), p.expectPosted);
    platform::notify::cancel(token);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeferredNotificationTest,
    ::testing::Values(DeferredCase{"DaemonName", kSVSonivoNowPlayingInfoDidChangeDistributedNotification,
                                   false, true},
                      DeferredCase{"ForeignName", "com.example.anything", false, false},
                      DeferredCase{"ForeignNameEntitled", "com.example.anything", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
