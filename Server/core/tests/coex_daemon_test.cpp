// tethrad with a test coexistence manager and the metrics service, end to end: the manager is
// a process of its own serving "com.zelko.Feldspire", the daemon runs on a virtual controller,
// and what reaches the controller and the records file is read back.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "Server/core/messaging/TavelServer.h"
#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/TestPrograms.h"
#include "platform/metrics/Metrics.h"
#include "platform/notify/Notify.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/ThreadStacks.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

using namespace std::chrono_literals;
using platform::tavel::Object;
using Bytes = std::vector<uint8_t>;

constexpr const char* kEntitlement = "com.zelko.server.bluetooth.coexistence";

// Polls `done` until it holds; the daemon and the manager answer on their own time. A wait that
// runs out shows their threads.
bool eventually(const std::function<bool()>& done) {
    return zelko::testing::waitUntil(done, 15s, "the daemon or the coexistence manager");
}

Object message(uint64_t id, Object args) {
    Object m = Object::dictionary();
    m.set("kMessageId", Object::uint64(id));
    if (!args.isNull()) m.set("kMessageArgs", std::move(args));
    return m;
}

Object dict(std::initializer_list<std::pair<const char*, Object>> entries) {
    Object d = Object::dictionary();
    for (const auto& [k, v] : entries) d.set(k, v);
    return d;
}

Object array(std::initializer_list<uint64_t> values) {
    Object a = Object::array();
    for (uint64_t v : values) a.append(Object::uint64(v));
    return a;
}

class CoexAndMetrics : public ::testing::Test {
  protected:
    void SetUp() override {
        root.writeFile("/dev/uart.bluetooth", "");
        // The controller family of the run: the one whose stack sends the MWS commands.
        root.writeFile("/etc/zelko/DeviceProperties.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                       "<key>BluetoothChipsetGroup10</key><true/></dict></plist>");
        controller = &air.addController();
        controller->setFamilyB(true);
        ASSERT_TRUE(controller->openFifos(root.path() + "/ctrl"));
        tethrad_test::grantProgram(root, "test_coex_manager", "com.zelko.Feldspire", {kEntitlement});
        std::string config = root.writeFile(
            "/etc/tethrad/Coexistence.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>QRBEnabled</key><true/>"
            "</dict></plist>");
        ::chmod(config.c_str(), 0644);
    }
    void TearDown() override {
        if (daemon) {
            daemon->kill(SIGTERM);
            EXPECT_EQ(daemon->wait(), 0);
        }
    }
    std::unique_ptr<zelko::testing::PeerProcess> startManager(const std::string& program = "test_coex_manager") {
        auto p = std::make_unique<zelko::testing::PeerProcess>(program, std::vector<std::string>{});
        EXPECT_EQ(p->readLine(), "serving com.zelko.Feldspire");
        return p;
    }
    void startDaemon() {
        daemon = std::make_unique<zelko::testing::PeerProcess>(
            "tethrad", std::vector<std::string>{},
            std::vector<std::pair<std::string, std::string>>{{"ZELKO_LOG_FILE", "/var/log/tethrad.log"},
                                                             {"BT_DEVICE_ADDRESS", "02:00:00:00:00:01"},
                                                             {"BT_HCI_TRANSPORT", "VIRT:VIRT:" + root.path() + "/ctrl"}});
        ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    }
    bool waitForLog(const std::string& text) {
        return eventually([&] { return root.readFile("/var/log/tethrad.log").find(text) != std::string::npos; });
    }
    Object control(const Object& request) {
        auto c = platform::tavel::Connection::createServiceConnection("com.zelko.Feldspire.control");
        c->setEventHandler([](const Object&) {});
        c->resume();
        Object reply = c->sendWithReplySync(request, std::chrono::milliseconds(10000));
        c->cancel();
        return reply;
    }
    bool send(uint64_t id, Object args) {
        return control(dict({{"send", message(id, std::move(args))}})).getBool("sent").value_or(false);
    }
    // What the manager received of message `id`, oldest first.
    std::vector<Object> received(uint64_t id) {
        Object reply = control(dict({{"received", Object::uint64(id)}}));
        const Object* list = reply.get("messages");
        std::vector<Object> out;
        if (list && list->asArray())
            for (const Object& m : *list->asArray()) out.push_back(m.get("kMessageArgs") ? *m.get("kMessageArgs") : Object());
        return out;
    }
    std::vector<uint64_t> localStates() {
        std::vector<uint64_t> states;
        for (const Object& a : received(506)) states.push_back(a.getUInt64("kQRBBTLocalDeviceState").value_or(99));
        return states;
    }
    std::optional<Bytes> sent(uint16_t opcode) { return controller->sentCommand(opcode); }
    bool waitForSent(uint16_t opcode, const Bytes& bytes) {
        return eventually([&] { return sent(opcode) == bytes; });
    }
    std::vector<uint32_t> recordIds() {
        std::vector<platform::metrics::StoredRecord> records;
        platform::metrics::readRecords(11, records);
        std::vector<uint32_t> ids;
        for (const auto& r : records) ids.push_back(r.identifier);
        return ids;
    }
    size_t countOf(uint32_t id) {
        auto ids = recordIds();
        return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
    }
    std::string decodeLast(uint32_t id, const std::string& type) {
        std::vector<platform::metrics::StoredRecord> records;
        platform::metrics::readRecords(11, records);
        std::string bytes;
        for (const auto& r : records)
            if (r.identifier == id) bytes = r.bytes;
        std::string file = root.writeFile("/tmp/record", bytes);
        std::string dir = std::string(ZELKO_SOURCE_DIR) + "/Server/platform/clients";
        std::string command = "protoc --decode=zelko.metrics." + type + " -I " + dir + " " + dir + "/metrics.proto < " + file;
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buf[1024];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }

    zelko::testing::ScratchRoot root;
    zelko::testing::vcontroller::Air air;
    zelko::testing::vcontroller::Controller* controller = nullptr;
    std::unique_ptr<zelko::testing::PeerProcess> daemon;
};

// The manager registers the daemon and hears its power state; what it asks of the controller
// reaches it as HCI commands, and what it may not ask changes nothing.
TEST_F(CoexAndMetrics, TheManagersMessagesReachTheControllerAndThePowerManager) {
    auto manager = startManager();
    startDaemon();
    ASSERT_TRUE(eventually([&] { return localStates() == std::vector<uint64_t>{0, 1}; }));
    ASSERT_EQ(received(1).size(), 1u);
    EXPECT_EQ(received(1)[0].getUInt64("kQRBRegisterProcess_ProcessId"), 4u);

    // Power off and on again: each change is told back.
    ASSERT_TRUE(send(1406, Object::uint64(0)));
    ASSERT_TRUE(eventually([&] { return localStates().size() == 3; }));
    EXPECT_EQ(localStates().back(), 0u);
    ASSERT_TRUE(send(1406, Object::uint64(7)));
    ASSERT_TRUE(eventually([&] { return localStates().size() == 4; }));
    EXPECT_EQ(localStates().back(), 1u);
    ASSERT_TRUE(waitForLog("Stack: STACK_OFF -> STACK_BUSY"));
    ASSERT_TRUE(eventually([&] {
        std::string log = root.readFile("/var/log/tethrad.log");
        return log.rfind("Stack: STACK_BUSY -> STACK_READY") > log.rfind("Stack: STACK_OFF -> STACK_BUSY");
    }));

    struct Case {
        const char* what;
        uint64_t id;
        Object args;
        uint16_t opcode;
        Bytes expected;  // empty: the command is not sent
    };
    const Bytes map = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0A};
    const Case cases[] = {
        {"AFH map", 1408, Object::data(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0A, 0xFF}), 0x0C3F, map},
        {"channel parameters", 1410,
         dict({{"kQRBBTSetMWSChannelParameters_Enable", Object::uint64(1)},
               {"kQRBBTSetMWSChannelParameters_RxCenterFrequency", Object::uint64(2350)},
               {"kQRBBTSetMWSChannelParameters_TxCenterFrequency", Object::uint64(2360)},
               {"kQRBBTSetMWSChannelParameters_RxChannelBandwidth", Object::uint64(20)},
               {"kQRBBTSetMWSChannelParameters_TxChannelBandwidth", Object::uint64(10)},
               {"kQRBBTSetMWSChannelParameters_Type", Object::uint64(3)}}),
         0x0C6E, {1, 0x2E, 0x09, 0x38, 0x09, 20, 0, 10, 0, 3}},
        {"external frame configuration", 1411,
         dict({{"kQRBBTSetMWSExternalConfig_ExtFrameDuration", Object::uint64(5000)},
               {"kQRBBTSetMWSExternalConfig_ExtFrameSyncAssertOffset", Object::int64(-1)},
               {"kQRBBTSetMWSExternalConfig_ExtFrameSyncAssertJitter", Object::uint64(2)},
               {"kQRBBTSetMWSExternalConfig_ExtNumPeriods", Object::uint64(2)},
               {"kQRBBTSetMWSExternalConfig_ExtPeriodDuration", array({1000, 4000})},
               {"kQRBBTSetMWSExternalConfig_ExtPeriodType", array({1, 2})}}),
         0x0C6F, {0x88, 0x13, 0xFF, 0xFF, 2, 0, 2, 0xE8, 0x03, 0xA0, 0x0F, 1, 2}},
        {"signaling", 1412,
         dict({{"kQRBBTSetMWSSignaling_MWSRxAssertOffset", Object::int64(-2)},
               {"kQRBBTSetMWSSignaling_MWSPriorityAssertOffsetRequest", Object::uint64(0x0102)}}),
         0x0C70, [] {
             Bytes b(30, 0);
             b[0] = 0xFE, b[1] = 0xFF, b[28] = 0x02, b[29] = 0x01;
             return b;
         }()},
        {"scan frequency table", 1422,
         dict({{"kQRBBTNumScanFrequencies", Object::uint64(1)},
               {"kQRBBTScanFrequencies", [] {
                    Object a = Object::array();
                    a.append(array({2400, 2410}));
                    return a;
                }()}}),
         0x0C72, {1, 0x60, 0x09, 0x6A, 0x09}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(send(c.id, c.args));
        EXPECT_TRUE(waitForSent(c.opcode, c.expected));
    }

    // Refused: nine bytes of map, 33 periods, 17 frequencies. Each refusal is logged; the
    // controller still holds the last good parameters.
    ASSERT_TRUE(send(1408, Object::data(Bytes(9, 0xEE))));
    ASSERT_TRUE(send(1411, dict({{"kQRBBTSetMWSExternalConfig_ExtNumPeriods", Object::uint64(33)},
                                 {"kQRBBTSetMWSExternalConfig_ExtPeriodDuration", Object::array()},
                                 {"kQRBBTSetMWSExternalConfig_ExtPeriodType", Object::array()}})));
    EXPECT_TRUE(waitForLog("Invalid number of periods 33 (at most 32)"));
    ASSERT_TRUE(send(1422, dict({{"kQRBBTNumScanFrequencies", Object::uint64(17)}})));
    EXPECT_TRUE(waitForLog("Invalid number of scan frequencies 17 (at most 16)"));
    ASSERT_TRUE(send(1417, dict({{"kQRBBTSetLinkQuality_Mode", Object::uint64(1)},
                                 {"kQRBBTSetLinkQuality_DeviceAddress", Object::string("not an address")}})));
    EXPECT_TRUE(waitForLog("Invalid device address for LTE Link Quality Mode"));
    EXPECT_EQ(sent(0x0C3F), map);
    EXPECT_EQ(sent(0x0C6F).value_or(Bytes{}).size(), 13u);
    EXPECT_EQ(sent(0x0C72).value_or(Bytes{}).size(), 5u);

    // Antenna preference: an action above 5 gets no reply; the controller family sends no
    // such command, so the reply has status 255 and no antenna.
    ASSERT_TRUE(send(1421, dict({{"kQRBBTAntennaAction", Object::uint64(6)}})));
    ASSERT_TRUE(send(1421, dict({{"kQRBBTAntennaAction", Object::uint64(1)}})));
    ASSERT_TRUE(eventually([&] { return !received(510).empty(); }));
    ASSERT_TRUE(waitForLog("Invalid antenna action 6"));
    std::vector<Object> replies = received(510);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].getUInt64("kQRBBTStatus"), 255u);
    EXPECT_EQ(replies[0].getUInt64("kQRBBTAntennaAction"), 1u);
    EXPECT_FALSE(replies[0].contains("kQRBBTCurrentAntenna"));
    EXPECT_FALSE(replies[0].contains("kQRBBTPreviousAntenna"));
}

// The daemon registers again with a manager that came back; a manager without the
// entitlement is told the state but is not obeyed.
TEST_F(CoexAndMetrics, AManagerThatComesBackIsToldAgainAndAnUnentitledOneIsNotObeyed) {
    auto manager = startManager();
    startDaemon();
    ASSERT_TRUE(eventually([&] { return localStates() == std::vector<uint64_t>{0, 1}; }));
    manager->kill(SIGTERM);
    EXPECT_EQ(manager->wait(), 0);
    manager = startManager();
    EXPECT_TRUE(eventually([&] { return received(1).size() == 1 && localStates() == std::vector<uint64_t>{1}; }));

    manager->kill(SIGTERM);
    EXPECT_EQ(manager->wait(), 0);
    manager = startManager("test_coex_manager_unentitled");
    ASSERT_TRUE(eventually([&] { return received(1).size() == 1 && localStates() == std::vector<uint64_t>{1}; }));
    ASSERT_TRUE(send(1406, Object::uint64(0)));
    ASSERT_TRUE(waitForLog("Ignoring coexistence message 1406: the server lacks the " + std::string(kEntitlement)));
    ASSERT_TRUE(send(1408, Object::data(Bytes(10, 0x11))));
    ASSERT_TRUE(waitForLog("Ignoring coexistence message 1408"));
    EXPECT_EQ(localStates(), std::vector<uint64_t>{1});
    EXPECT_FALSE(sent(0x0C3F).has_value());
}

// The debug setting turns the client off: the manager hears nothing, also with the key on.
TEST_F(CoexAndMetrics, TheDebugSettingKeepsTheClientQuiet) {
    root.writeFile("/var/mobile/Library/Preferences/com.zelko.Harbolt.debug.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>CoexManager</key>"
                   "<dict><key>Disable</key><true/></dict></dict></plist>");
    auto manager = startManager();
    startDaemon();
    EXPECT_TRUE(waitForLog("Disabling QRB interface because of override default"));
    EXPECT_TRUE(received(1).empty());
    EXPECT_TRUE(localStates().empty());
}

// Power changes, LE sessions and the service's paired-devices query leave records that protoc
// reads against the schema.
TEST_F(CoexAndMetrics, TheDaemonsRecordsDecodeAgainstTheSchema) {
    auto manager = startManager();
    startDaemon();
    ASSERT_TRUE(eventually([&] { return countOf(0xB0001) >= 1; }));  // the power-on
    EXPECT_EQ(decodeLast(0xB0001, "BluetoothPowerState").substr(decodeLast(0xB0001, "BluetoothPowerState").find('\n') + 1),
              "powered: true\n");
    EXPECT_TRUE(countOf(0xB0020) >= 1);  // the boot scripts' replies
    EXPECT_NE(decodeLast(0xB0020, "BluetoothHwFailure").find("script_name: \""), std::string::npos);

    {
        tethrad_test::LeClient client(root, "metrics");
        client.checkIn();
        client.next(4);
    }
    ASSERT_TRUE(eventually([&] { return countOf(0xB0013) == 1 && countOf(0xB0014) == 1; }));
    EXPECT_NE(decodeLast(0xB0013, "BluetoothLeSessionRegister").find("session_name: \"com.example.app-central-"),
              std::string::npos);
    EXPECT_NE(decodeLast(0xB0014, "BluetoothLeSessionUnregister").find("application_state: "), std::string::npos);

    ASSERT_EQ(platform::notify::post(platform::metrics::queryNotificationName(0xB0002)), platform::notify::kStatusOK);
    ASSERT_TRUE(eventually([&] { return countOf(0xB0002) == 1; }));
    std::string paired = decodeLast(0xB0002, "BluetoothPairedDevices");
    EXPECT_EQ(paired.rfind("timestamp: ", 0), 0u);
    EXPECT_EQ(paired.find('\n'), paired.size() - 1);  // no paired device yet

    struct stat st {};
    ASSERT_EQ(::stat(platform::metrics::recordsPath(11).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
