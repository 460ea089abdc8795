#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Server/core/DaemonCore.h"
#include "Server/core/LocalDeviceApi.h"
#include "Server/core/RpcInterface.h"
#include "Server/core/TextUtilities.h"
#include "Server/core/TethradMain.h"
#include "Server/core/apps/AppSession.h"
#include "Server/core/apps/StateRestoration.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/LeHelper.h"
#include "Server/core/tests/LeServiceFixture.h"
#include "Server/core/tests/TestPrograms.h"
#include "Server/links/companion/cl.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/Platform.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/ktrace/Trace.h"
#include "platform/launch/Launch.h"
#include "platform/notify/Notify.h"
#include "platform/prefs/Preferences.h"
#include "platform/sysstate/SystemState.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/ThreadStacks.h"
#include "testing/stack/TestHost.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

using tethrad_test::LogCapture;
using namespace std::chrono_literals;

uint64_t stateOf(const char* name) {
    platform::notify::Token t;
    platform::notify::registerCheck(name, t);
    uint64_t v = 0;
    platform::notify::getState(t, v);
    platform::notify::cancel(t);
    return v;
}

class DaemonCoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TavelServer::instance()->setQueue(platform::queue::Queue::createSerial("daemon.main"));
        ASSERT_TRUE(core.start());
        platform::notify::registerCheck(DaemonCore::kConnectionNotification, connection);
        platform::notify::registerCheck(DaemonCore::kPowerNotification, power);
    }
    void TearDown() override { TavelServer::instance()->stop(); }
    bool posted(platform::notify::Token t) {
        bool p = false;
        platform::notify::check(t, p);
        return p;
    }
    zelko::testing::ScratchRoot root;
    DaemonCore core;
    platform::notify::Token connection = -1, power = -1;
};

TEST_F(DaemonCoreTest, CountsAndPowerArePostedOnChangeOnly) {
    posted(connection);
    posted(power);
    core.setLEConnectionCount(1);
    core.setClassicConnectionCount(2);
    EXPECT_TRUE(posted(connection));
    EXPECT_EQ(stateOf(DaemonCore::kConnectionNotification), 3u);
    core.setClassicConnectionCount(2);
    EXPECT_FALSE(posted(connection));
    core.setPowerState(1);
    EXPECT_TRUE(posted(power));
    EXPECT_EQ(stateOf(DaemonCore::kPowerNotification), 1u);
    core.setPowerState(1);
    EXPECT_FALSE(posted(power));
}

struct StreamingListener : DaemonCoreListener {
    std::vector<std::string> calls;
    void audioStreamingChanged(const void*, bool on, int profile) override {
        calls.push_back(std::to_string(on) + "/" + std::to_string(profile));
    }
};

TEST_F(DaemonCoreTest, StreamingFlagsDecideIdleness) {
    LogCapture log(root);
    StreamingListener l;
    core.addListener(&l);
    core.addListener(&l);
    EXPECT_TRUE(core.isIdleForScan());
    core.setA2DPStreaming(true, &l, "Earbuds of Somebody");
    core.setA2DPStreaming(true, &l, "Earbuds of Somebody");
    EXPECT_FALSE(core.isIdleForScan());
    EXPECT_TRUE(core.isIdleForAdvertising());
    core.setHFPStreaming(true, &l, "Earbuds of Somebody");
    EXPECT_FALSE(core.isIdleForAdvertising());
    core.setHFPStreaming(false, &l, "x");
    core.setA2DPStreaming(false, &l, "x");
    int rescans = 0;
    DaemonCore::setScanParametersChangedHook([&] { ++rescans; });
    core.setPipeHighPriority(true);
    EXPECT_EQ(rescans, 1);
    EXPECT_FALSE(core.isIdleForAdvertising());
    DaemonCore::setScanParametersChangedHook(nullptr);
    EXPECT_EQ(l.calls, (std::vector<std::string>{"1/2", "1/1", "0/1", "0/2"}));
    // Device names are private in the log.
    EXPECT_TRUE(log.contains("Bluetooth Daemon: A2DP streaming to <private>: on"));
    EXPECT_FALSE(log.contains("Somebody"));
    core.removeListener(&l);
}

TEST_F(DaemonCoreTest, BlacklistTimeAndOSVersion) {
    core.setBlacklistEnabledTime(1000);
    EXPECT_EQ(core.getBlacklistEnabledTime(), 1000);
    core.setBlacklistEnabledTime(0);
    EXPECT_EQ(core.getBlacklistEnabledTime(), 0);
    EXPECT_FALSE(
        platform::prefs::copyValue("BlacklistEnabledTime", platform::prefs::Domain("com.zelko.Kavrix")));

    auto version = [&](const char* v) {
        root.writeFile(
            "/etc/zelko/DeviceProperties.plist",
            std::string(
                "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductVersion</key><string>") +
                v + "</string></dict></plist>");
    };
    version("3.1");
    DaemonCore a;
    a.checkOSVersionChange();
    EXPECT_TRUE(a.didOSVersionChange());
    Platform::instance()->setDefaultAirplaneModePowerState(1);
    DaemonCore same;
    same.checkOSVersionChange();
    EXPECT_FALSE(same.didOSVersionChange());
    EXPECT_EQ(Platform::instance()->getDefaultAirplaneModePowerState(), 1);
    version("4.0");
    DaemonCore upgraded;
    upgraded.checkOSVersionChange();
    EXPECT_TRUE(upgraded.didOSVersionChange());
    EXPECT_EQ(Platform::instance()->getDefaultAirplaneModePowerState(), 0);
    EXPECT_EQ(Platform::instance()->getDefaultPoweredState(), 1);
    EXPECT_EQ(*platform::prefs::copyValue("MajorOSVersion", platform::prefs::Domain("com.zelko.Kavrix"))
                   ->asString(),
              "4");
}

TEST(ShellAddress, EnvironmentAndDeviceTree) {
    uint8_t address[6];
    struct Case {
        const char* env;
        bool found;
    } cases[] = {
        {"11:22:33:44:55:66", true},
        {"11:22:33:44:55:6", false},
        {"11:22:33:44:55:666", false},
    };
    for (const auto& c : cases) {
        ::setenv("BT_DEVICE_ADDRESS", c.env, 1);
        EXPECT_EQ(readLocalMacAddress("bluetooth", address), c.found) << c.env;
    }
    setKernelServiceLookup([](const std::string& name) -> std::optional<KernelServiceInfo> {
        if (name != "bluetooth") return std::nullopt;
        return KernelServiceInfo{std::vector<uint8_t>{0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x00}};
    });
    ::setenv("BT_DEVICE_ADDRESS", "short", 1);
    EXPECT_FALSE(readLocalMacAddress("tesslar-bt", address));
    ASSERT_TRUE(readLocalMacAddress("bluetooth", address));
    EXPECT_EQ(address[0], 0xA0);
    EXPECT_STREQ(std::getenv("BT_DEVICE_ADDRESS"), "a0:b1:c2:d3:e4:f5");
    setKernelServiceLookup(nullptr);
    ::unsetenv("BT_DEVICE_ADDRESS");
}

// The daemon itself, in a scratch root, with a real RPC client and message-service peers.
class TethradProcess : public ::testing::Test {
  protected:
    // The daemon's serial line exists; its host stack runs on a virtual controller's pipes.
    void SetUp() override {
        root.writeFile("/dev/uart.bluetooth", "");
        controller = &air.addController();
        ASSERT_TRUE(controller->openFifos(root.path() + "/ctrl"));
    }
    std::unique_ptr<zelko::testing::PeerProcess> start(bool withAddress,
                                                       std::vector<std::pair<std::string, std::string>> env = {}) {
        env.push_back({"ZELKO_LOG_FILE", "/var/log/tethrad.log"});
        env.push_back({"BT_HCI_TRANSPORT", "VIRT:VIRT:" + root.path() + "/ctrl"});
        if (withAddress)
            env.push_back({"BT_DEVICE_ADDRESS", "02:00:00:00:00:01"});
        else
            ::unsetenv("BT_DEVICE_ADDRESS");
        return std::make_unique<zelko::testing::PeerProcess>("tethrad", std::vector<std::string>{}, env);
    }
    // A second host connects to the daemon's advertising; its link handle, or kNoLink.
    static constexpr unsigned kNoLink = 0xFFFF;
    unsigned connectToDaemon(vctest::TestHost& peer) {
        using vctest::operator+;
        peer.command(0x0C03);
        peer.command(0x0C01, vctest::fill(7, 0xFF) + vctest::Bytes{0x3F});
        peer.command(0x2001, {0x5F, 0x08, 0, 0, 0, 0, 0, 0});
        // The daemon's advertising address, from its first advertising report.
        peer.command(0x200B,
                     vctest::Bytes{0} + vctest::le16(0x0010) + vctest::le16(0x0010) + vctest::Bytes{0, 0});
        peer.command(0x200C, {1, 0});
        auto report = peer.leEvent(0x02, std::chrono::milliseconds(10000));
        if (!report) return kNoLink;
        const vctest::Bytes r = report->params();
        const uint8_t addressType = r.at(3);
        const vctest::Bytes address = vctest::slice(r, 4, 6);
        peer.command(0x200C, {0, 0});
        if (peer.statusCommand(0x200D, vctest::le16(0x0010) + vctest::le16(0x0010) +
                                           vctest::Bytes{0, addressType} + address + vctest::Bytes{0} +
                                           vctest::le16(0x0018) + vctest::le16(0x0028) + vctest::le16(0) +
                                           vctest::le16(0x01F4) + vctest::le16(0) + vctest::le16(0)) != 0)
            return kNoLink;
        auto connected = peer.leEvent(0x01, std::chrono::milliseconds(10000));
        if (!connected) return kNoLink;
        if (connected->params().at(1) != 0) return kNoLink;
        return vctest::get16(connected->params(), 2) & 0x0FFF;
    }
    // An app checked in as a peripheral, for which the daemon advertises.
    std::unique_ptr<tethrad_test::LeClient> advertisingApp() {
        auto app = std::make_unique<tethrad_test::LeClient>(root, "peripheral");
        app->checkIn(1);
        EXPECT_EQ(app->next(4).get(kRKMsgArgs)->getInt64("kRKMsgArgState"), 5);
        app->send(16, "{}");
        EXPECT_EQ(app->next(27).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
        return app;
    }
    // The peer advertises, connectable, as `name` with the heart rate service (a client that is
    // not an app scans for service UUIDs only); the app finds it in a scan and connects to it.
    // The peer's device, or none.
    static std::optional<LeDeviceId> connectAppToAdvertisingPeer(vctest::TestHost& peer,
                                                                 tethrad_test::LeClient& app,
                                                                 const std::string& name) {
        using vctest::operator+;
        peer.command(0x0C03);
        peer.command(0x2006, vctest::le16(0x0020) + vctest::le16(0x0020) + vctest::Bytes{0, 0, 0} +
                                 vctest::fill(6, 0) + vctest::Bytes{7, 0});
        vctest::Bytes ad = {0x02, 0x01, 0x06, 0x03, 0x03, 0x0D, 0x18, static_cast<uint8_t>(name.size() + 1),
                            0x09};
        ad.insert(ad.end(), name.begin(), name.end());
        vctest::Bytes data = vctest::Bytes{static_cast<uint8_t>(ad.size())} + ad;
        data.resize(32, 0);
        peer.command(0x2008, data);
        peer.command(0x200A, {1});
        app.send(44, "{\"kRKMsgArgUUIDs\":[{\"$data\":\"GA0=\"}],\"kRKMsgArgOptions\":{}}");
        std::optional<platform::tavel::UuidBytes> device;
        for (int i = 0; i < 50 && !device; ++i) {
            const tethrad_test::Object found = app.next(48);
            const tethrad_test::Object* args = found.get(kRKMsgArgs);
            if (!args) continue;
            const tethrad_test::Object* adv = args->get("kRKMsgArgAdvertisementData");
            if (adv && adv->getString("kRKAdvDataLocalName").value_or("") == name)
                device = args->getUuid("kRKMsgArgDeviceUUID");
        }
        if (!device) return std::nullopt;
        LeDeviceId id{};
        std::copy(device->bytes.begin(), device->bytes.end(), id.begin());
        app.send(46, "{\"kRKMsgArgDeviceUUID\":" + tethrad_test::uuidJson(id) + ",\"kRKMsgArgOptions\":{}}");
        if (app.next(49).get(kRKMsgArgs)->getInt64(kRKMsgArgResult) != 0) return std::nullopt;
        return id;
    }
    // The next PDU the daemon sends the peer on an LE fixed channel whose first byte is `code`
    // (the L2CAP header cut off).
    static std::optional<vctest::Bytes> fixedChannelPdu(vctest::TestHost& peer, unsigned cid, uint8_t code) {
        auto p = peer.wait(
            [&](const vctest::HciPacket& p) {
                if (p.type != 2) return false;
                const vctest::Bytes b = p.payload();
                return b.size() >= 5 && vctest::get16(b, 2) == cid && b[4] == code;
            },
            std::chrono::milliseconds(10000));
        if (!p) return std::nullopt;
        const vctest::Bytes b = p->payload();
        return vctest::Bytes(b.begin() + 4, b.end());
    }
    static void sendOnFixedChannel(vctest::TestHost& peer, unsigned link, unsigned cid,
                                   const vctest::Bytes& pdu) {
        using vctest::operator+;
        peer.sendAcl(link, 0, vctest::le16(unsigned(pdu.size())) + vctest::le16(cid) + pdu);
    }
    std::string logText() { return root.readFile("/var/log/tethrad.log"); }
    // A second tethrad on this root, with its standard error where the test reads it: its exit
    // status and all it printed.
    std::pair<int, std::string> runSecondDaemon() {
        std::string self(4096, '\0');
        self.resize(
            static_cast<size_t>(std::max<ssize_t>(::readlink("/proc/self/exe", self.data(), self.size()), 0)));
        const std::string tethrad = self.substr(0, self.rfind('/') + 1) + "tethrad";
        zelko::testing::PeerProcess second("/bin/sh", {"-c", "exec \"$0\" 2>&1", tethrad},
                                           {{"ZELKO_LOG_FILE", "/var/log/tethrad-second.log"},
                                            {"BT_HCI_TRANSPORT", "VIRT:VIRT:" + root.path() + "/ctrl"},
                                            {"BT_DEVICE_ADDRESS", "02:00:00:00:00:01"}});
        std::string said;
        for (std::string line = second.readLine(30000); !line.empty(); line = second.readLine(30000))
            said += line + "\n";
        const int status = second.wait(30000);
        return {status, said};
    }
    // The daemon of this root still reads its general service's messages.
    void expectServingTheGeneralService() {
        auto c = platform::tavel::Connection::createServiceConnection(kTavelGeneralService,
                                                                      platform::queue::Queue::createSerial("c"));
        c->setEventHandler([](const platform::tavel::Object&) {});
        c->resume();
        c->send(tavelClientMessage(77));
        EXPECT_TRUE(waitForLog("Unhandled Tavel message: 77"));
        c->cancel();
    }
    // A wait that runs out shows the threads of the processes this test started.
    bool waitForLog(const std::string& text) {
        return zelko::testing::waitUntil([&] { return logText().find(text) != std::string::npos; }, 10s,
                                         "\"" + text + "\" in tethrad's log");
    }
    // The outside vendor's controller family (its chip supports both debug vendor commands of
    // the LE service), on an internal build or not.
    void useDebugController(bool internalBuild) {
        controller->setFamilyA(true);
        root.writeFile("/etc/zelko/DeviceProperties.plist",
                       std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                   "<key>BluetoothChipsetGroup11</key><true/><key>InternalBuild</key>") +
                           (internalBuild ? "<true/>" : "<false/>") + "</dict></plist>");
    }
    // The commands the daemon put on the controller with this opcode (and first parameter).
    size_t commandsSent(uint16_t opcode, int firstParameter = -1) {
        size_t n = 0;
        for (const zelko::testing::vcontroller::Packet& p : controller->received())
            if (p.type == zelko::testing::vcontroller::kCommand && p.opcode() == opcode &&
                (firstParameter < 0 || (p.data.size() > 3 && p.data[3] == firstParameter)))
                ++n;
        return n;
    }
    // The "Local Device" text of an LE retrieve-state answer, empty without one.
    static std::string localState(tethrad_test::LeClient& client) {
        const platform::tavel::Object reply = client.ask("{\"kRKMsgId\":94}");
        const platform::tavel::Object* list = reply.get(kRKMsgArgs);
        if (!list || !list->asArray() || list->asArray()->size() != 1) return "";
        return std::string((*list->asArray())[0].getString("Local Device").value_or(""));
    }
    static void debugCommand(tethrad_test::LeClient& client, int64_t command, const std::string& nested = "{}") {
        client.send(95, "{\"kRKMsgId\":" + std::to_string(command) + ",\"kRKMsgArgs\":" + nested + "}");
    }
    static bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 1500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    zelko::testing::ScratchRoot root;
    zelko::testing::vcontroller::Air air;
    zelko::testing::vcontroller::Controller* controller = nullptr;
};

// An LE app checks in on the LE attribute service and is told the power state; after the
// power manager turned the controller on, that is On (5).
TEST_F(TethradProcess, AnswersAnLeCheckInWithItsPowerState) {
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    std::string fifo = root("/le-client.fifo");
    ::mkfifo(fifo.c_str(), 0600);
    zelko::testing::PeerProcess client("tethrad_le_client", {kTavelLeAttributeService, fifo});
    int fd = ::open(fifo.c_str(), O_WRONLY);
    EXPECT_EQ(client.readLine(), "ready");
    std::string cmd =
        "send {\"kRKMsgId\":1,\"kRKMsgArgs\":{\"kRKMsgArgName\":\"com.example.app\",\"kRKMsgArgType\":0,"
        "\"kRKMsgArgVersion\":20161219,\"kRKMsgArgOptions\":{}}}\n";
    ASSERT_EQ(::write(fd, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
    std::string line = client.readLine();
    EXPECT_EQ(line, "msg {\"kRKMsgArgs\":{\"kRKMsgArgState\":5},\"kRKMsgId\":4}");
    cmd = "quit\n";
    ASSERT_EQ(::write(fd, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
    ::close(fd);
    EXPECT_EQ(client.wait(), 0);
    EXPECT_TRUE(waitForLog("Unregistering session \"com.example.app-central-"));
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

// The restoration file an earlier run left is read back once the keybag is unlocked, which on
// this system it is from boot on (the read delay cut short through the debug setting); the
// record of an app that is no longer installed is dropped.
TEST_F(TethradProcess, ReadsTheRestorationFileBackAtStartUp) {
    CentralSession record(nullptr, true);
    record.bundleIdentifier = "com.example.restorable";
    record.restoreIdentifier = "scanner";
    record.peripherals.insert(LeDeviceId{1});
    std::string path = restoration::filePath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(restoration::write(path, restoration::archive({&record})));
    ASSERT_TRUE(platform::prefs::setValue(
        "LE", platform::Value::dictionary({{"RestorationReadDelayMs", platform::Value(0)}}),
        platform::prefs::Domain(DebugSettings::kDomain)));
    auto daemon = start(true);
    EXPECT_TRUE(waitForLog("restoreAppSessions - restorationData:"));
    EXPECT_TRUE(waitForLog("restoreAppSessions - Failed: Missing Bundle com.example.restorable scanner 1"));
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

// A peripheral app's requests reach tethrad's handlers: the GATT server publishes the service in
// the stack's database after the built-in GAP and GATT services; the broadcaster takes the
// advertising request (and refuses a second one from the same session); the LE L2CAP channel
// manager publishes PSM 0 as the lowest free dynamic PSM.
TEST_F(TethradProcess, AnswersAPeripheralAppsRequests) {
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    {
        tethrad_test::LeClient c(root, "peripheral");
        c.checkIn(1);
        EXPECT_EQ(c.next(4).get(kRKMsgArgs)->getInt64("kRKMsgArgState"), 5);
        c.send(18,
               "{\"kRKMsgArgAttributeID\":1,\"kRKMsgArgUUID\":{\"$data\":\"GA0=\"},\"kRKMsgArgType\":1,"
               "\"kRKMsgArgAttributeIDs\":[],\"kRKMsgArgCharacteristics\":[]}");
        EXPECT_EQ(c.next(29).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
        EXPECT_TRUE(waitForLog("serviceUUID: 0x180D, endHandle: 0x000A"));
        c.send(16, "{}");
        EXPECT_EQ(c.next(27).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
        c.send(16, "{}");
        EXPECT_EQ(c.next(27).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 122);
        c.send(25, "{\"kRKMsgArgPSM\":0,\"kRKMsgArgRequiresEncryption\":0,\"kRKMsgArgOptions\":{}}");
        platform::tavel::Object published = c.next(38);
        EXPECT_EQ(published.get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
        EXPECT_EQ(published.get(kRKMsgArgs)->getInt64("kRKMsgArgPSM"), 0xC0);
        platform::tavel::Object multiple = c.ask("{\"kRKMsgId\":23}");
        ASSERT_TRUE(multiple.get(kRKMsgArgs));
        EXPECT_TRUE(multiple.get(kRKMsgArgs)->getBool("kRKMsgArgData").has_value());
        c.send(2);
        EXPECT_TRUE(c.next(3).isDictionary());
    }
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

// A central peer asks tethrad, advertising for a peripheral app, to pair: with no pairing agent
// the LE security manager denies it at once, where no answer would have left the peer waiting
// out its 30 s.
TEST_F(TethradProcess, DeniesAPeersLePairingWithoutAnAgentAtOnce) {
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    const auto app = advertisingApp();

    using vctest::operator+;
    zelko::testing::vcontroller::Controller& peerController = air.addController();
    peerController.setLeFeatures({0x01, 0, 0, 0, 0, 0, 0, 0});
    vctest::TestHost peer{peerController.openSocketPair()};
    const unsigned link = connectToDaemon(peer);
    ASSERT_NE(link, kNoLink);

    // Pairing Request: NoInputNoOutput, no OOB, bonding, 16-octet keys, all keys both ways.
    sendOnFixedChannel(peer, link, 0x0006, {0x01, 0x03, 0x00, 0x01, 0x10, 0x07, 0x07});
    auto failed = fixedChannelPdu(peer, 0x0006, 0x05);
    ASSERT_TRUE(failed) << "no Pairing Failed from the daemon";
    ASSERT_EQ(failed->size(), 2u);
    EXPECT_EQ(failed->at(1), 0x08) << "Unspecified Reason";
    EXPECT_TRUE(waitForLog("as there's no one to handle the request"));
    // The device is no pairing of the manager's: its dump holds no keys.
    daemon->kill(SIGUSR2);
    EXPECT_TRUE(waitForLog("statedump: ---------------- LE Security Manager ----------------"));
    EXPECT_TRUE(waitForLog("statedump: Security keys:"));
    EXPECT_EQ(logText().find("statedump:       Remote LTK:"), std::string::npos);

    app->send(2);
    EXPECT_TRUE(app->next(3).isDictionary());
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

// The first row of a query on the LE device database of that name below the root, as text
// joined by "|"; empty when there is none.
std::string leDatabaseRow(const std::string& rootPath, const std::string& file, const std::string& query) {
    std::string found, out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(rootPath))
        if (e.path().filename() == file) found = e.path().string();
    sqlite3* db = nullptr;
    if (!found.empty() && sqlite3_open_v2(found.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                const unsigned char* t = sqlite3_column_text(s, c);
                out += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "");
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

// A peer that connects is kept in the other-devices database with its connected position, and
// the next start of the daemon reads the same file back.
TEST_F(TethradProcess, KeepsTheLePeersItMeetsInItsDeviceDatabase) {
    const std::string query =
        "SELECT length(Uuid) = 36 AND Uuid = upper(Uuid), Address, LastConnectionTime > 0 FROM OtherDevices";
    for (int run = 0; run < 2; ++run) {
        auto daemon = start(true);
        ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
        if (run == 1) {
            EXPECT_TRUE(waitForLog("Current 'other devices' cache version is: up-to-date (v2)"));
            EXPECT_TRUE(waitForLog("Unpaired device cache contains 1 connected device(s)"));
        } else {
            const auto app = advertisingApp();
            zelko::testing::vcontroller::Controller& peerController = air.addController();
            peerController.setLeFeatures({0x01, 0, 0, 0, 0, 0, 0, 0});
            vctest::TestHost peer{peerController.openSocketPair()};
            ASSERT_NE(connectToDaemon(peer), kNoLink);
            std::string row;
            for (int i = 0; i < 1000 && row.empty(); ++i) {
                row = leDatabaseRow(root.path(), "com.zelko.Harbolt.ledevices.other.db", query);
                if (row.empty()) std::this_thread::sleep_for(10ms);
            }
            EXPECT_TRUE(row.starts_with("1|")) << row;
            EXPECT_TRUE(row.ends_with("|1")) << row;
            app->send(2);
            EXPECT_TRUE(app->next(3).isDictionary());
        }
        daemon->kill(SIGTERM);
        EXPECT_EQ(daemon->wait(), 0);
    }
}

// With signposts on, the end of a peer's LE pairing (here the one denied for want of an agent)
// is marked once in the kernel trace, with no session and the hash of the peer's device.
TEST_F(TethradProcess, MarksTheEndOfAPeersLePairing) {
    root.writeFile(platform::ktrace::kMarkerPath, "");
    ASSERT_TRUE(platform::prefs::setValue(
        "Signposts", platform::Value::dictionary({{"Enabled", platform::Value(true)}}),
        platform::prefs::Domain(DebugSettings::kDomain)));
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    const auto app = advertisingApp();
    zelko::testing::vcontroller::Controller& peerController = air.addController();
    peerController.setLeFeatures({0x01, 0, 0, 0, 0, 0, 0, 0});
    vctest::TestHost peer{peerController.openSocketPair()};
    const unsigned link = connectToDaemon(peer);
    ASSERT_NE(link, kNoLink);
    std::string device;
    for (int i = 0; i < 1000 && device.empty(); ++i) {
        device = leDatabaseRow(root.path(), "com.zelko.Harbolt.ledevices.other.db", "SELECT Uuid FROM OtherDevices");
        if (device.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(device.empty());
    char mark[64];
    std::snprintf(mark, sizeof mark, "zelko 0x2b830050 0 %u 0 0\n", hashString(device));
    EXPECT_EQ(root.readFile(platform::ktrace::kMarkerPath).find(mark), std::string::npos) << "before the pairing";

    sendOnFixedChannel(peer, link, 0x0006, {0x01, 0x03, 0x00, 0x01, 0x10, 0x07, 0x07});
    ASSERT_TRUE(fixedChannelPdu(peer, 0x0006, 0x05)) << "no Pairing Failed from the daemon";
    std::string trace;
    for (int i = 0; i < 1000 && trace.find(mark) == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        trace = root.readFile(platform::ktrace::kMarkerPath);
    }
    const size_t first = trace.find(mark);
    ASSERT_NE(first, std::string::npos) << trace;
    EXPECT_EQ(trace.find(mark, first + 1), std::string::npos) << trace;

    app->send(2);
    EXPECT_TRUE(app->next(3).isDictionary());
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

// A central peer of tethrad, advertising for a peripheral app, runs the companion link as its
// master: an app asks tethrad, the slave, for a time sync with it and gets the master's times.
// Requests that cannot start are answered at once with their result: a device that is not
// connected, a link without the companion link yet; one while another is pending gets no
// answer of its own, the data answers the first.
TEST_F(TethradProcess, AnAppGetsTheTimeSyncOfItsCompanionMaster) {
    using vctest::operator+;
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    const auto peripheral = advertisingApp();
    zelko::testing::vcontroller::Controller& peerController = air.addController();
    vctest::TestHost peer{peerController.openSocketPair()};
    const unsigned link = connectToDaemon(peer);
    ASSERT_NE(link, kNoLink);
    std::string uuid;
    for (int i = 0; i < 1000 && uuid.empty(); ++i) {
        uuid = leDatabaseRow(root.path(), "com.zelko.Harbolt.ledevices.other.db",
                             "SELECT Uuid FROM OtherDevices");
        if (uuid.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(uuid.empty());

    tethrad_test::LeClient app(root, "central");
    app.checkIn(0);
    EXPECT_EQ(app.next(4).get(kRKMsgArgs)->getInt64("kRKMsgArgState"), 5);
    auto ask = [&](const std::string& device) {
        app.send(66, "{\"kRKMsgArgDeviceUUID\":{\"$uuid\":\"" + device + "\"}}");
    };
    struct Refused {
        const char* what;
        std::string device;
        int64_t result;
    } refused[] = {
        {"not connected", "D0000000-0000-0000-0000-000000000001", 312},
        {"no companion link on the link", uuid, 1},
    };
    for (const Refused& r : refused) {
        ask(r.device);
        const tethrad_test::Object answer = app.next(73);
        ASSERT_TRUE(answer.get(kRKMsgArgs)) << r.what;
        EXPECT_EQ(answer.get(kRKMsgArgs)->getInt64(kRKMsgArgResult), r.result) << r.what;
    }

    // The master's version info; tethrad, the slave, answers with its own.
    const unsigned kCompanionChannel = 0x003A;
    sendOnFixedChannel(peer, link, kCompanionChannel, {0x09, 0x05, 0x05, 0x01, 0x00, 0x00, 0x00});
    ASSERT_TRUE(fixedChannelPdu(peer, kCompanionChannel, 0x09));
    ask(uuid);
    const auto request = fixedChannelPdu(peer, kCompanionChannel, 0x70);
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, (vctest::Bytes{0x70, 0x00}));
    ask(uuid);  // pending: no answer now
    app.sync();
    const std::vector<int64_t> kept = app.keptIds();
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 73), 0);

    // Time info (t1, m1, the zone in minutes), then the correction: sent 100 ticks after m1 at
    // one nanosecond a tick.
    const uint64_t t1 = 0x0102030405060708ull, m1 = 0x0000000500000010ull;
    auto le64 = [](uint64_t v) { return vctest::le32(unsigned(v)) + vctest::le32(unsigned(v >> 32)); };
    sendOnFixedChannel(peer, link, kCompanionChannel,
                       vctest::Bytes{0x71, 18} + le64(t1) + le64(m1) + vctest::le16(0xFFC4));
    sendOnFixedChannel(peer, link, kCompanionChannel,
                       vctest::Bytes{0x72, 16} + le64(m1 + 100) + vctest::le32(1) + vctest::le32(1));
    const tethrad_test::Object data = app.next(73);
    const tethrad_test::Object* args = data.get(kRKMsgArgs);
    ASSERT_TRUE(args);
    EXPECT_FALSE(args->get(kRKMsgArgResult));
    const auto device = args->getUuid("kRKMsgArgDeviceUUID");
    ASSERT_TRUE(device);
    LeDeviceId id{};
    std::copy(device->bytes.begin(), device->bytes.end(), id.begin());
    EXPECT_EQ(leDeviceIdString(id), uuid);
    EXPECT_EQ(args->getUInt64("kRKMsgArgTimeOfDay"), t1);
    EXPECT_EQ(args->getUInt64("kRKMsgArgRemoteRefTime"), m1);
    EXPECT_NE(args->getUInt64("kRKMsgArgLocalRefTime").value_or(0), 0u);
    EXPECT_EQ(args->getUInt64("kRKMsgArgTimeToSend"), 100u);
    EXPECT_EQ(args->getInt64("kRKMsgArgGMTDelta"), -3600);

    app.send(2);
    EXPECT_TRUE(app.next(3).isDictionary());
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

// On a link tethrad opened, tethrad is the companion link's master (its peer reports the maker's
// company): the time sync an app asks for there is refused with 409.
TEST_F(TethradProcess, AnAppAskingForATimeSyncAsTheMasterIsRefused) {
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    zelko::testing::vcontroller::Controller& peerController = air.addController();
    peerController.setVersion(9, 9, CL_MAKER_COMPANY_IDENTIFIER, 1);
    vctest::TestHost peer{peerController.openSocketPair()};
    tethrad_test::LeClient app(root, "central");
    app.checkIn(0);
    EXPECT_EQ(app.next(4).get(kRKMsgArgs)->getInt64("kRKMsgArgState"), 5);
    const std::optional<LeDeviceId> device = connectAppToAdvertisingPeer(peer, app, "Peer Watch");
    ASSERT_TRUE(device);
    // The master opens the companion link with its version info.
    ASSERT_TRUE(fixedChannelPdu(peer, 0x003A, 0x09));
    app.send(66, "{\"kRKMsgArgDeviceUUID\":" + tethrad_test::uuidJson(*device) + "}");
    const tethrad_test::Object answer = app.next(73);
    ASSERT_TRUE(answer.get(kRKMsgArgs));
    EXPECT_EQ(answer.get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 409);
    app.send(2);
    EXPECT_TRUE(app.next(3).isDictionary());
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

// An app's scan and its connection to an advertising peer leave their four power-log events,
// read back by Python's plistlib.
TEST_F(TethradProcess, LeavesTheLeScanAndConnectionInThePowerLog) {
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    zelko::testing::vcontroller::Controller& peerController = air.addController();
    vctest::TestHost peer{peerController.openSocketPair()};
    tethrad_test::LeClient app(root, "central");
    app.checkIn(0);
    EXPECT_EQ(app.next(4).get(kRKMsgArgs)->getInt64("kRKMsgArgState"), 5);
    const std::string name = "Peer Watch";
    const std::optional<LeDeviceId> connected = connectAppToAdvertisingPeer(peer, app, name);
    ASSERT_TRUE(connected);
    const LeDeviceId id = *connected;
    app.send(2);
    EXPECT_TRUE(app.next(3).isDictionary());
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);

    const std::string cmd =
        "python3 '" ZELKO_SOURCE_DIR "/testing/powerlog/read_events.py' '" + root.path() + "' 2>&1";
    std::string events;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) events.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << events;
    const std::string uuid = leDeviceIdString(id);
    // The session's name is the app's with the kind of session and the client's process.
    const std::string session = "com.example.app-central-" + std::to_string(app.pid()) + "-1";
    for (const std::string& line : std::vector<std::string>{
             "35 LEScanRequest AllowDuplicates=False Scan=True SessionID='" + session + "' SupportsBackgrounding=False",
             "35 LEScanStateEvent AllowDuplicates=False Passive=False Scan=True WhitelistOnly=False",
             "35 LEConnectionRequest Connect=True RKUUID='" + uuid + "' SessionID='" + session + "'",
             "35 LEConnectionStateEvent Connect=True Name='Peer Watch' RKUUID='" + uuid + "'",
         })
        EXPECT_NE(events.find(line + "\n"), std::string::npos) << line << "\nin:\n" << events;
}

// The LE helper service and the daemon talk both ways: a link key the companion shares is
// stored by the security manager (the device is then paired, as a pair-state request shows), a
// malformed one is refused, and an all-zero key ends the pairing.
TEST_F(TethradProcess, AnswersTheLeHelperService) {
    tethrad_test::grantProgram(root, "tethrad_le_helper", kLeHelperSigningIdentifier, {});
    tethrad_test::Helper helper(root, "tethrad");
    auto daemon = start(true);
    helper.waitForClient();
    const std::string buds = "00:1A:7D:DA:71:13";
    auto storeKey = [&](const std::string& address, const std::string& key) {
        helper.send("StoreClassicLinkKeyRequest",
                    "{\"kDeviceAddress\":\"" + address + "\",\"kDeviceName\":\"Buds\",\"kDeviceLinkKey\":" + key + "}");
    };
    auto pairState = [&] {
        helper.send("ClassicPairStateRequest", "{\"kDeviceAddress\":\"" + buds + "\"}");
        platform::tavel::Object answer = helper.next("ClassicPairStateResponse");
        const platform::tavel::Object* args = answer.get("kMsgArgs");
        return args ? args->getUInt64("kDevicePairState").value_or(0) : 0;
    };
    EXPECT_EQ(pairState(), 1u) << "not paired yet";
    storeKey(buds, "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]");
    storeKey("00:1A:7D:DA:71:14", "[1]");
    for (const auto& [address, result] : {std::pair<std::string, uint64_t>{buds, 0}, {"00:1A:7D:DA:71:14", 1}}) {
        platform::tavel::Object answer = helper.next("StoreClassicLinkKeyResponse");
        ASSERT_TRUE(answer.get("kMsgArgs")) << address;
        EXPECT_EQ(answer.get("kMsgArgs")->getString("kDeviceAddress"), address);
        EXPECT_EQ(answer.get("kMsgArgs")->getUInt64("kStoreClassicLinkKeyResult"), result) << address;
    }
    EXPECT_TRUE(waitForLog("Successfully stored classic link key for address <private>"));
    EXPECT_TRUE(waitForLog("Received invalid link key on StoreClassicLinkKeyRequest"));
    EXPECT_EQ(pairState(), 2u) << "the shared key makes the device paired";
    storeKey(buds, "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]");
    EXPECT_TRUE(waitForLog("Received StoreClassicLinkKeyRequest to trigger unpairing"));
    for (int i = 0; i < 100 && pairState() != 1u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pairState(), 1u) << "the all-zero key ends the pairing";
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

// A client of the LE pipe service checks in with tethrad itself, adds an endpoint (registered
// with the companion link, which the scalable-pipe manager started with the stack) and states
// link requirements, which go nowhere without a pipe to that device.
TEST_F(TethradProcess, ServesTheLePipeService) {
    tethrad_test::grantProgram(root, "tethrad_le_client", "com.example.pipes", {"com.zelko.server.bluetooth.pipes"});
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    tethrad_test::LeClient client(root, "pipe", kTavelLePipeService);
    client.send(1,
                "{\"kRKMsgArgName\":\"com.example.pipes\",\"kRKMsgArgType\":2,\"kRKMsgArgVersion\":20161219,"
                "\"kRKMsgArgOptions\":{}}");
    EXPECT_EQ(client.next(4).get(kRKMsgArgs)->getInt64("kRKMsgArgState"), 5);
    const std::string endpoint =
        "{\"kRKMsgArgName\":\"com.example.ep\",\"kRKMsgArgType\":1,\"kRKLePipeMsgArgPriority\":2,"
        "\"kRKMsgArgOptions\":0,\"kRKMsgArgRequiresEncryption\":1}";
    client.send(5, endpoint);
    EXPECT_EQ(client.next(9).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
    client.send(5, endpoint);  // the same name twice
    EXPECT_EQ(client.next(9).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 103);
    client.send(7,
                "{\"kRKMsgArgDeviceUUID\":{\"$uuid\":\"D0000000-0000-0000-0000-000000000001\"},"
                "\"kRKMsgArgPacketsPerSecond\":50,\"kRKMsgArgInputBytesPerSecond\":1000,"
                "\"kRKMsgArgOutputBytesPerSecond\":1000}");
    // The companion link finishes the unregistration later: message 10 comes without a result.
    client.send(6, "{\"kRKMsgArgName\":\"com.example.ep\"}");
    EXPECT_EQ(client.next(10).get(kRKMsgArgs)->getString("kRKMsgArgName"), "com.example.ep");
    EXPECT_TRUE(waitForLog("Initialized ScalablePipe. Peripheral Support: 1"));
    EXPECT_TRUE(waitForLog("Successfully unregistered endpoint \"com.example.ep\""));
    EXPECT_TRUE(waitForLog("it has no pipe to that device"));
    client.send(2);
    EXPECT_TRUE(client.next(3).isDictionary());
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

// A system client of the general service asks tethrad for the transmit power of a classic link
// it does not have: answered at once with 414.
TEST_F(TethradProcess, ServesTheGeneralService) {
    tethrad_test::grantProgram(root, "tethrad_le_client", "com.example.tool", {"com.zelko.bluetooth.system"});
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    tethrad_test::LeClient client(root, "general", kTavelGeneralService);
    platform::tavel::Object answer = client.ask(
        "{\"kRKMsgId\":10,\"kRKMsgArgs\":{\"kRKMsgArgBTAddr\":{\"$data\":\"AhEiM0RV\"},"
        "\"kRKMsgArgTransmitPowerLevelType\":0}}");
    EXPECT_EQ(answer.getInt64("kRKMsgArgStatus"), 414);
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

// A system client's retrieve-state answer names the adapter the daemon runs, each value after
// its label, and follows its discoverability as a session's vote turns it on.
TEST_F(TethradProcess, TheLocalStateNamesTheAdapterAndFollowsDiscoverability) {
    ASSERT_TRUE(platform::sysstate::setConfigValue(platform::sysstate::kComputerNameKey,
                                                   platform::Value("Lab Watch")));
    uint32_t setDiscoverable = 0;
    for (uint32_t id = rpc::kBase; id < rpc::kBase + rpc::kRoutineCount && !setDiscoverable; ++id)
        if (rpc::routineName(id) == "BTLocalDeviceSetDiscoverable") setDiscoverable = id;
    ASSERT_NE(setDiscoverable, 0u);
    const char* entitlement = rpc::routineEntitlement(setDiscoverable);
    tethrad_test::grantProgram(root, "tethrad_rpc_client", "com.example.votes",
                               {entitlement ? entitlement : "com.example.none"});
    tethrad_test::grantProgram(root, "tethrad_le_client", "com.example.tool", {"com.zelko.bluetooth.system"});
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));

    tethrad_test::LeClient client(root, "state");
    tethrad_test::checkInPoweredOn(client);
    const std::string before = localState(client);
    // The address is the one the controller answers with.
    const std::string address = "\nAddress: " + controller->address().toString() + "\n";
    for (const std::string& line :
         {std::string("Name: Lab Watch\n"), address, std::string("\nModel: "), std::string("\nSW Version: "),
          std::string("\nDiscoverable: No Connectable: ")})
        EXPECT_NE(before.find(line), std::string::npos) << line << " in " << before;

    const std::string fifo = root("/votes.fifo");
    ::mkfifo(fifo.c_str(), 0600);
    zelko::testing::PeerProcess votes("tethrad_rpc_client", {rpc::kServiceName, fifo});
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_EQ(votes.readLine().rfind("ready", 0), 0u);
    auto say = [&](const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(::write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    };
    say("attach votes");
    std::string answer = votes.readLine();
    ASSERT_EQ(answer.rfind("attach 0 ", 0), 0u) << answer;
    say("call " + std::to_string(rpc::kBTLocalDeviceGetDefault) + " " +
        answer.substr(9, answer.find(' ', 9) - 9));
    answer = votes.readLine();
    ASSERT_EQ(answer.rfind("result 0 ", 0), 0u) << answer;
    say("call " + std::to_string(setDiscoverable) + " " + answer.substr(9) + " 1");
    EXPECT_EQ(votes.readLine(), "result 0");
    std::string after;
    EXPECT_TRUE(eventually([&] {
        after = localState(client);
        return after.find("Discoverable: Yes") != std::string::npos;
    })) << after;
    EXPECT_NE(after.find("Name: Lab Watch\n"), std::string::npos) << after;
    say("exit");
    ::close(fd);
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

// An internal client on an internal build: command 3 reads the firmware's memory statistics,
// command 2 writes the local state (the controller takes its inverse), an unknown command is
// logged, and command 1 resets the controller, which restarts the daemon.
TEST_F(TethradProcess, DebugCommandsReachTheController) {
    useDebugController(true);
    tethrad_test::grantProgram(root, "tethrad_le_client", "com.example.tool",
                               {"com.zelko.bluetooth.internal"});
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    tethrad_test::LeClient client(root, "debug");
    tethrad_test::checkInPoweredOn(client);

    debugCommand(client, 3);
    EXPECT_TRUE(eventually([&] { return commandsSent(0xFD1C, 0x50) == 1; }));
    EXPECT_TRUE(waitForLog("Handling debug command 3"));
    for (const auto& [state, inverse] : {std::pair{1, 0}, std::pair{0, 1}}) {
        debugCommand(client, 2, "{\"kRKMsgArgState\":" + std::to_string(state) + "}");
        const vctest::Bytes wire{uint8_t(inverse), 0};
        EXPECT_TRUE(eventually([&] { return controller->vendorCommand(0xFD5C) == wire; })) << "state " << state;
    }
    EXPECT_EQ(commandsSent(0xFD5C), 2u);
    debugCommand(client, 7);
    EXPECT_TRUE(waitForLog("Unknown debug command with ID 7"));

    debugCommand(client, 1);
    const bool reset = waitForLog("Resetting the controller: BT_CONTROLLER_CORE_DUMP");
    EXPECT_TRUE(reset);
    if (!reset) daemon->kill(SIGTERM);
    // The reset is the daemon's restart: on an internal build it ends with an abort.
    EXPECT_NE(daemon->wait(), 0);
}

// Below access level 2, or on a build that is not internal, the commands send nothing.
TEST_F(TethradProcess, DebugCommandsNeedAnInternalClientOnAnInternalBuild) {
    struct Case {
        const char* name;
        bool internalBuild;
        const char* entitlement;
    } cases[] = {
        {"system client on an internal build", true, "com.zelko.bluetooth.system"},
        {"internal client on a customer build", false, "com.zelko.bluetooth.internal"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each run reads the build kind afresh and logs from the start.
        root.writeFile("/var/log/tethrad.log", "");
        controller->clearLogs();
        useDebugController(k.internalBuild);
        tethrad_test::grantProgram(root, "tethrad_le_client", "com.example.tool", {k.entitlement});
        auto daemon = start(true);
        ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
        tethrad_test::LeClient client(root, "refused");
        tethrad_test::checkInPoweredOn(client);
        debugCommand(client, 3);
        debugCommand(client, 2, "{\"kRKMsgArgState\":1}");
        debugCommand(client, 1);
        // The client's messages are handled in order: once this is answered the three were.
        client.sync();
        EXPECT_EQ(commandsSent(0xFD1C, 0x50), 0u);
        EXPECT_EQ(commandsSent(0xFD5C), 0u);
        EXPECT_EQ(logText().find("Handling debug command"), std::string::npos);
        EXPECT_EQ(logText().find("Resetting the controller"), std::string::npos);
        daemon->kill(SIGTERM);
        EXPECT_EQ(daemon->wait(), 0);
    }
}

// The real daemon with nothing naming its controller fails at once (the reason it gives is
// ShellDeathTest.NoControllerConfiguredEndsWithStatusOne's).
TEST_F(TethradProcess, WithoutAControllerAddressItFailsAtOnce) {
    auto daemon = start(false);
    EXPECT_EQ(daemon->wait(), 1);
    EXPECT_EQ(logText().find("Bluetooth server started"), std::string::npos);
}

// Every entry below `top` with what a write, a creation, a removal or a change of mode or owner
// changes in it. A FIFO's times move with every byte that passes through it (the controller's
// pipes), so only its kind and mode count.
std::map<std::string, std::string> treeState(const std::string& top) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                            std::to_string(st.st_gid) + " ino " + std::to_string(st.st_ino);
        if (!S_ISFIFO(st.st_mode))
            state += " size " + std::to_string(st.st_size) + " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                     std::to_string(st.st_mtim.tv_nsec) + " ctime " + std::to_string(st.st_ctim.tv_sec) + "." +
                     std::to_string(st.st_ctim.tv_nsec);
        out[entry.path().string()] = state;
    }
    return out;
}

void expectTreeUnchanged(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after) {
    for (const auto& [path, state] : after) {
        auto was = before.find(path);
        EXPECT_TRUE(was != before.end() && was->second == state)
            << path << ": " << (was == before.end() ? "(none)" : was->second) << " -> " << state;
    }
    for (const auto& [path, state] : before) EXPECT_TRUE(after.count(path)) << path << " removed";
}

// A second daemon on the root is refused before it touches anything: it exits 1 saying only why
// on standard error, it creates, writes, removes or changes the mode of nothing under the root
// (compared while the first is stopped, so that only the second can change the root), and the
// first keeps its sockets and its published power state and still serves.
TEST_F(TethradProcess, ASecondDaemonOnTheRootIsRefusedAndTouchesNothing) {
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    ASSERT_TRUE(waitForLog("Registering Tavel service \"com.zelko.server.bluetooth.general.tavel\""));
    auto identity = [&](const char* service) {
        struct stat st {};
        return ::lstat(root(std::string("/var/run/tavel/") + service).c_str(), &st) == 0
                   ? std::pair{st.st_dev, st.st_ino}
                   : std::pair<dev_t, ino_t>{};
    };
    const char* services[] = {rpc::kServiceName, kTavelLeAttributeService, kTavelLePipeService,
                              kTavelGeneralService};
    std::vector<std::pair<dev_t, ino_t>> before;
    for (const char* service : services) {
        before.push_back(identity(service));
        ASSERT_NE(before.back().second, 0u) << service;
    }
    auto power = platform::sysstate::copyConfigValue("com.zelko.Harbolt");
    for (int i = 0; i < 1000 && !power; ++i) {
        std::this_thread::sleep_for(10ms);
        power = platform::sysstate::copyConfigValue("com.zelko.Harbolt");
    }
    ASSERT_TRUE(power);

    daemon->kill(SIGSTOP);
    const auto rootBefore = treeState(root.path());
    auto [status, said] = runSecondDaemon();
    const auto rootAfter = treeState(root.path());
    daemon->kill(SIGCONT);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said, "bootstrap_check_in(): " + root("/var/run/tavel/") + rpc::kServiceName +
                        " is already served\n"
                        "com.zelko.server.bluetooth: Failed to register server with varnod: 1100\n");
    expectTreeUnchanged(rootBefore, rootAfter);

    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(identity(services[i]), before[i]) << services[i];
    EXPECT_EQ(platform::sysstate::copyConfigValue("com.zelko.Harbolt"), power);
    expectServingTheGeneralService();
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

// Two daemons start at once on a root whose service socket a crash left behind, nobody
// listening on it. The first is stopped between finding the socket stale and removing it (its
// test hook), the second starts meanwhile: the second, not holding the root's serving lock,
// exits 1 saying why and touches nothing, and the first goes on to serve alone.
TEST_F(TethradProcess, TwoStartsOverAStaleSocketLeaveOneDaemonServing) {
    const std::string path = root(std::string("/var/run/tavel/") + rpc::kServiceName);
    std::filesystem::create_directories(root("/var/run/tavel"));
    {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof sa.sun_path);
        std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ::close(fd);
    }
    auto first = start(true, {{"ZELKO_TAVEL_PAUSE_BEFORE_REMOVING_STALE", rpc::kServiceName}});
    const pid_t firstPid = first->pid();
    ASSERT_TRUE(zelko::testing::waitUntil(
        [&] {
            std::ifstream in("/proc/" + std::to_string(firstPid) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            size_t paren = stat.rfind(')');
            return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
        },
        30s, "the first daemon stopping at its hook", firstPid));

    const auto rootBefore = treeState(root.path());
    auto [status, said] = runSecondDaemon();
    const auto rootAfter = treeState(root.path());
    first->kill(SIGCONT);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said, "bootstrap_check_in(): " + path +
                        " is already served\n"
                        "com.zelko.server.bluetooth: Failed to register server with varnod: 1100\n");
    expectTreeUnchanged(rootBefore, rootAfter);

    ASSERT_TRUE(waitForLog("Registering Tavel service \"com.zelko.server.bluetooth.general.tavel\""));
    expectServingTheGeneralService();
    first->kill(SIGTERM);
    EXPECT_EQ(first->wait(), 0);
}

// A process of uid 65534 holding 10,500 silent connections to one of the daemon's services
// (which alone once took all 20,000 of its descriptors) leaves a root client served; the daemon
// closes what it served of them once they have stayed silent past its limit, and says so in one
// line of its log.
TEST_F(TethradProcess, AUserHoardingConnectionsLeavesRootServedAndIsClosedWhenSilent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    root.openToOtherUsers();
    auto daemon = start(true, {{"ZELKO_TAVEL_SILENT_CLIENT_MS", "500"}});
    ASSERT_TRUE(waitForLog("Registering Tavel service \"com.zelko.server.bluetooth.general.tavel\""));
    const std::string path = root(std::string("/var/run/tavel/") + kTavelGeneralService);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof sa.sun_path);
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    constexpr int kHeld = 10500;
    std::vector<pollfd> held(kHeld, pollfd{-1, POLLIN, 0});
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // Only system calls after the fork: the test has other threads.
    const pid_t hoarder = ::fork();
    if (hoarder == 0) {
        rlimit rl{kHeld + 64, kHeld + 64};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(1);
        for (pollfd& p : held) {
            p.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (p.fd < 0 || ::connect(p.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(2);
        }
        (void)!::write(report[1], "h", 1);
        // Until the daemon has closed every one (a minute at most).
        int open = kHeld;
        for (int round = 0; open > 0 && round < 600; ++round) {
            if (::poll(held.data(), held.size(), 100) <= 0) continue;
            for (pollfd& p : held) {
                char b[64];
                if (p.fd >= 0 && p.revents && ::read(p.fd, b, sizeof b) <= 0) {
                    ::close(p.fd);
                    p.fd = -1;
                    --open;
                }
            }
        }
        (void)!::write(report[1], open == 0 ? "c" : "o", 1);
        ::_exit(0);
    }
    ::close(report[1]);
    auto nextReport = [&] {
        pollfd p{report[0], POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, 90000) != 1 || ::read(report[0], &c, 1) != 1) return '?';
        return c;
    };
    EXPECT_EQ(nextReport(), 'h');
    auto c = platform::tavel::Connection::createServiceConnection(kTavelGeneralService,
                                                                  platform::queue::Queue::createSerial("c"));
    c->setEventHandler([](const platform::tavel::Object&) {});
    c->resume();
    c->send(tavelClientMessage(77));
    EXPECT_TRUE(waitForLog("Unhandled Tavel message: 77"));
    EXPECT_EQ(nextReport(), 'c');
    int status = 0;
    ::waitpid(hoarder, &status, 0);
    ::close(report[0]);
    const std::string log = logText();
    size_t lines = 0;
    for (size_t at = log.find("client of user 65534"); at != std::string::npos;
         at = log.find("client of user 65534", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);
    // Root's connection outlived the limit: it still serves.
    c->send(tavelClientMessage(78));
    EXPECT_TRUE(waitForLog("Unhandled Tavel message: 78"));
    c->cancel();
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

TEST_F(TethradProcess, ServesClientsDumpsStateAndEndsOnTermination) {
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Registering Tavel service \"com.zelko.server.bluetooth.general.tavel\""));
    EXPECT_TRUE(waitForLog("Sending 'session attached' event for session \"com.zelko.tethrad\""));
    // The power manager brought the host stack up on the controller.
    EXPECT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));

    // An RPC client attaches and detaches.
    std::string fifo = root("/client.fifo");
    ::mkfifo(fifo.c_str(), 0600);
    zelko::testing::PeerProcess client("tethrad_rpc_client", {rpc::kServiceName, fifo});
    int fd = ::open(fifo.c_str(), O_WRONLY);
    EXPECT_EQ(client.readLine().rfind("ready", 0), 0u);
    std::string cmd = "attach e2e\n";
    ASSERT_EQ(::write(fd, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
    std::string answer = client.readLine();
    ASSERT_EQ(answer.rfind("attach 0 ", 0), 0u) << answer;
    std::string handle = answer.substr(9, answer.find(' ', 9) - 9);
    cmd = "call " + std::to_string(rpc::kBTSessionDetach) + " " + handle + "\nexit\n";
    ASSERT_EQ(::write(fd, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
    EXPECT_EQ(client.readLine(), "result 0");
    ::close(fd);
    EXPECT_TRUE(waitForLog("Sending 'session detached' event for session \"e2e-"));

    // Each message service accepts a connection and reads its messages.
    for (const char* service : {kTavelLeAttributeService, kTavelLePipeService, kTavelGeneralService}) {
        auto c = platform::tavel::Connection::createServiceConnection(
            service, platform::queue::Queue::createSerial("c"));
        c->setEventHandler([](const platform::tavel::Object&) {});
        c->resume();
        c->send(tavelClientMessage(77));
        EXPECT_TRUE(waitForLog("Unhandled Tavel message: 77")) << service;
        c->cancel();
    }
    EXPECT_TRUE(waitForLog("Closed Tavel connection to session"));

    daemon->kill(SIGUSR2);
    EXPECT_TRUE(waitForLog("statedump: \"com.zelko.tethrad\""));
    EXPECT_TRUE(waitForLog("statedump: Cleanup Timer: stopped"));
    // A section for every manager the daemon runs, the LE side's among them.
    for (const char* section : {"------------------ Session Manager ------------------",
                                "---------------- Application Manager ----------------",
                                "---------- Application Interaction Manager ----------",
                                "----------------- Connection Manager ----------------",
                                "------------------ Device Manager -------------------",
                                "------------------ Service Manager ------------------",
                                "------------------- Power Manager -------------------",
                                "------------------ LE Connection Manager -------------------",
                                "------------------ LE Device Manager -------------------",
                                "------------------ LE L2CAP Channels -------------------",
                                "------------------- GATT Gateway --------------------",
                                "-------------------- GATT Server ---------------------",
                                "-------------------- LE Broadcaster ---------------------",
                                "-------------------- LE Observer ---------------------"})
        EXPECT_TRUE(waitForLog(std::string("statedump: ") + section)) << section;
    daemon->kill(SIGUSR1);  // reloads the debug settings and goes on
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
    // The stop is logged with its cause, and leaves no socket behind.
    EXPECT_NE(logText().find("Bluetooth server stopping on SIGTERM"), std::string::npos);
    // Termination stopped the stack before the daemon ended.
    std::string log = logText();
    size_t shutdown = log.find("Beginning asynchronous power shutdown");
    ASSERT_NE(shutdown, std::string::npos);
    EXPECT_NE(log.find("Stack: STACK_BUSY -> STACK_OFF", shutdown), std::string::npos);
    struct stat st {};
    for (const char* service :
         {rpc::kServiceName, kTavelLeAttributeService, kTavelLePipeService, kTavelGeneralService})
        EXPECT_NE(::lstat(root(std::string("/var/run/tavel/") + service).c_str(), &st), 0) << service;
}

// The queues' threads can still be at work when the daemon ends (a keychain write, a cloud reply
// arriving): its end leaves the static objects to them, and still removes the service sockets.
// A preloaded library's static object tells whether the end destroyed them.
TEST_F(TethradProcess, ItsEndLeavesTheStaticObjectsToThreadsStillAtWork) {
    const std::string marker = root("/exit-marker");
    std::vector<std::pair<std::string, std::string>> env = {{"LD_PRELOAD", EXIT_MARKER_PATH},
                                                            {"EXIT_MARKER_FILE", marker}};
    // The sanitizer runtime of a build that has one would refuse a library loaded before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
    struct stat st {};
    {
        // A program that ends with exit() destroys them: the library tells.
        zelko::testing::PeerProcess plain("/bin/true", {}, env);
        ASSERT_EQ(plain.wait(), 0);
        ASSERT_EQ(::stat(marker.c_str(), &st), 0) << "the marker library did not load";
        ::unlink(marker.c_str());
    }
    auto daemon = start(true, env);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
    EXPECT_TRUE(waitForLog("Bluetooth server exiting: the local device shut down"));
    EXPECT_NE(::stat(marker.c_str(), &st), 0) << "the daemon's end destroyed its static objects";
    for (const char* service :
         {rpc::kServiceName, kTavelLeAttributeService, kTavelLePipeService, kTavelGeneralService})
        EXPECT_NE(::lstat(root(std::string("/var/run/tavel/") + service).c_str(), &st), 0) << service;
}

TEST_F(TethradProcess, MessagesNoHandlerTakesAreAnsweredAtOnceWhenTheSenderWaits) {
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Registering Tavel service \"com.zelko.server.bluetooth.general.tavel\""));
    using platform::tavel::Object;
    auto withId = [](Object id) {
        Object m = Object::dictionary();
        if (!id.isNull()) m.set(kRKMsgId, std::move(id));
        return m;
    };
    struct Case {
        Object message;
        int64_t result;
        const char* logged;
    };
    const Case cases[] = {
        {tavelClientMessage(96), 102, "Unknown RK MsgID 96"},
        {tavelClientMessage(INT64_MAX), 102, "Unknown RK MsgID 9223372036854775807"},
        {withId(Object::uint64(UINT64_MAX)), 3, "is not an integer: 18446744073709551615"},
        {withId(Object::string("1")), 3, "is not an integer"},
        {withId(Object()), 3, "is not an integer: (none)"},
    };
    for (const char* service : {kTavelLeAttributeService, kTavelLePipeService, kTavelGeneralService}) {
        auto c = platform::tavel::Connection::createServiceConnection(
            service, platform::queue::Queue::createSerial("c"));
        c->setEventHandler([](const Object&) {});
        c->resume();
        for (const auto& k : cases) {
            // Far longer than an answer takes: a missing answer shows as "reply timed out".
            Object reply = c->sendWithReplySync(k.message, 20s);
            ASSERT_TRUE(reply.isDictionary()) << service << " " << k.logged << ": " << reply.description();
            EXPECT_EQ(reply.getInt64(kRKMsgArgResult), k.result) << service << " " << k.logged;
            EXPECT_TRUE(waitForLog(k.logged)) << k.logged;
        }
        c->cancel();
    }
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

}  // namespace

namespace {

struct FixedPower : LocalDeviceApi {
    uint32_t state = 0;
    int result = 0;
    int getDefault(BTSession, BTLocalDevice* out) override {
        *out = 1;
        return 0;
    }
    int addCallbacks(BTLocalDevice, const BTLocalDeviceCallbacks&, BTContext) override { return 0; }
    int removeCallbacks(BTLocalDevice, const BTLocalDeviceCallbacks&) override { return 0; }
    int powerDown(BTLocalDevice) override { return 0; }
    int getPowerState(BTLocalDevice, uint32_t* out) override {
        *out = state;
        return result;
    }
    bool isLocalDevice(BTLocalDevice device) override { return device == 1; }
};

TEST(PowerCallback, KeepAliveWhilePoweredOn) {
    zelko::testing::ScratchRoot root;
    FixedPower power;
    installLocalDeviceApi(&power);
    std::vector<std::string> published;
    setConfigurationStore({[&](const std::string& key, const platform::Value& v) {
                               published.push_back(key + "=" + v.description());
                           },
                           {}});
    size_t base = platform::launch::openTransactionCount();
    power.state = kBTPowerStateOn;
    tethradPowerCallback(1, 1, 0, nullptr);  // not a power change
    tethradPowerCallback(1, 0, 5, nullptr);  // a failed one
    EXPECT_EQ(platform::launch::openTransactionCount(), base);
    EXPECT_TRUE(published.empty());
    tethradPowerCallback(1, 0, 0, nullptr);
    tethradPowerCallback(1, 0, 0, nullptr);
    EXPECT_EQ(platform::launch::openTransactionCount(), base + 1);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_NE(published[0].find("com.zelko.Harbolt="), std::string::npos);
    EXPECT_EQ(published[0],
              "com.zelko.Harbolt=" +
                  platform::Value::dictionary({{"Powered", platform::Value(true)}}).description());
    power.state = kBTPowerStateOff;
    tethradPowerCallback(1, 0, 0, nullptr);
    tethradPowerCallback(1, 0, 0, nullptr);
    EXPECT_EQ(platform::launch::openTransactionCount(), base);
    power.state = 2;  // transitioning: nothing changes
    tethradPowerCallback(1, 0, 0, nullptr);
    EXPECT_EQ(platform::launch::openTransactionCount(), base);
    power.result = 1;  // the state cannot be read: nothing is published
    size_t count = published.size();
    tethradPowerCallback(1, 0, 0, nullptr);
    EXPECT_EQ(published.size(), count);
    setConfigurationStore({});
    installLocalDeviceApi(nullptr);
}

}  // namespace

namespace {

TEST(ShellDeathTest, NoControllerEndsWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        const char* env;
        bool zeroDeviceTreeAddress;
        bool serialNode;
        const char* message;
    } cases[] = {
        {"device tree address of zeros", nullptr, true, true, "Not a valid MAC address \\(all 00s\\)"},
        {"no serial port", "02:00:00:00:00:01", false, false,
         "No valid serial port found \\(tried cu.bluetooth and uart.bluetooth\\)"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                zelko::testing::ScratchRoot root;
                if (c.serialNode) root.writeFile("/dev/cu.bluetooth", "");
                if (c.env)
                    ::setenv("BT_DEVICE_ADDRESS", c.env, 1);
                else
                    ::unsetenv("BT_DEVICE_ADDRESS");
                if (c.zeroDeviceTreeAddress)
                    setKernelServiceLookup([](const std::string&) -> std::optional<KernelServiceInfo> {
                        return KernelServiceInfo{std::vector<uint8_t>(6, 0)};
                    });
                std::exit(tethradMain(0, nullptr));
            },
            ::testing::ExitedWithCode(0), std::string(c.message) + "(.|\n)*No bluetooth on this device.")
            << c.what;
    }
}

// Nothing names a controller (no address in the environment, no device tree): a set-up fault,
// said and ended with status 1, not taken for a device without Bluetooth.
TEST(ShellDeathTest, NoControllerConfiguredEndsWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* env;
        const char* message;
    } cases[] = {
        {nullptr, "BT_DEVICE_ADDRESS is not set"},
        {"02:00:00:00:01", "BT_DEVICE_ADDRESS is not an address"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                zelko::testing::ScratchRoot root;
                root.writeFile("/dev/cu.bluetooth", "");
                if (c.env)
                    ::setenv("BT_DEVICE_ADDRESS", c.env, 1);
                else
                    ::unsetenv("BT_DEVICE_ADDRESS");
                setKernelServiceLookup(nullptr);
                std::exit(tethradMain(0, nullptr));
            },
            ::testing::ExitedWithCode(1), std::string("No controller configured: ") + c.message)
            << (c.env ? c.env : "unset");
    }
}

// An entitled client reads the transmit power of a live classic link of tethrad itself: a
// session's vote makes the controller connectable, a second controller of the air pages it.
TEST_F(TethradProcess, TheGeneralServiceReadsTheTransmitPowerOfALiveLink) {
    uint32_t setConnectable = 0;
    for (uint32_t id = rpc::kBTSessionAttach; id < rpc::kBTSessionAttach + 0x200 && !setConnectable; ++id)
        if (rpc::routineName(id) == "BTLocalDeviceSetConnectable") setConnectable = id;
    ASSERT_NE(setConnectable, 0u);
    const char* entitlement = rpc::routineEntitlement(setConnectable);
    tethrad_test::grantProgram(root, "tethrad_rpc_client", "com.example.votes",
                               {entitlement ? entitlement : "com.example.none"});
    tethrad_test::grantProgram(root, "tethrad_le_client", "com.example.tool", {"com.zelko.bluetooth.system"});
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));

    std::string fifo = root("/votes.fifo");
    ::mkfifo(fifo.c_str(), 0600);
    zelko::testing::PeerProcess votes("tethrad_rpc_client", {rpc::kServiceName, fifo});
    int fd = ::open(fifo.c_str(), O_WRONLY);
    EXPECT_EQ(votes.readLine().rfind("ready", 0), 0u);
    auto say = [&](const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(::write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    };
    say("attach votes");
    std::string answer = votes.readLine();
    ASSERT_EQ(answer.rfind("attach 0 ", 0), 0u) << answer;
    const std::string session = answer.substr(9, answer.find(' ', 9) - 9);
    say("call " + std::to_string(rpc::kBTLocalDeviceGetDefault) + " " + session);
    answer = votes.readLine();
    ASSERT_EQ(answer.rfind("result 0 ", 0), 0u) << answer;
    const std::string device = answer.substr(9);
    say("call " + std::to_string(setConnectable) + " " + device + " 1");
    EXPECT_EQ(votes.readLine(), "result 0");

    // The peer pages until the controller scans for pages.
    zelko::testing::vcontroller::Controller& peer = air.addController();
    vctest::TestHost host{peer.openSocketPair()};
    using vctest::operator+;
    host.command(0x0C03);
    const zelko::testing::vcontroller::Address ours = controller->address();
    const vctest::Bytes target(ours.wire.begin(), ours.wire.end());
    std::optional<vctest::HciPacket> connected;
    for (int attempt = 0; attempt < 50 && !(connected && connected->params()[0] == 0); ++attempt) {
        ASSERT_EQ(host.statusCommand(0x0405, target + vctest::le16(0xCC18) + vctest::Bytes{1, 0} +
                                                 vctest::le16(0) + vctest::Bytes{1}),
                  0);
        connected = host.event(0x03, std::chrono::milliseconds(10000));
        ASSERT_TRUE(connected);
    }
    ASSERT_EQ(connected->params()[0], 0);

    // Our address as the daemon knows the peer's: the wire order turned round.
    const zelko::testing::vcontroller::Address theirs = peer.address();
    std::vector<uint8_t> address(theirs.wire.rbegin(), theirs.wire.rend());
    tethrad_test::LeClient client(root, "general", kTavelGeneralService);
    platform::tavel::Object power =
        client.ask("{\"kRKMsgId\":10,\"kRKMsgArgs\":{" + tethrad_test::tavelAddressArg(address) +
                   ",\"kRKMsgArgTransmitPowerLevelType\":0}}");
    EXPECT_EQ(power.getInt64("kRKMsgArgStatus"), 0);
    EXPECT_NE(power.getInt64("kRKMsgArgConnHandle"), 0);
    EXPECT_EQ(power.getInt64("kRKMsgArgTransmitPowerLevel"), 4);

    say("exit");
    ::close(fd);
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

}  // namespace

namespace {
// A hostile client's check-ins: "served S refused R" once each was answered.
struct CheckInFlood {
    CheckInFlood(const char* service, int count, uid_t uid, const std::string& name, const char* kind)
        : process("tethrad_checkin_flood",
                  {service, std::to_string(count), std::to_string(uid), name, kind}) {}
    std::string outcome() { return process.readLine(); }
    ~CheckInFlood() { process.kill(SIGKILL); process.wait(); }
    zelko::testing::PeerProcess process;
};

// A hostile client's flood of one message: "answered A" once each connection's last was.
struct MessageFlood {
    MessageFlood(const char* service, int count, uid_t uid, unsigned times, const std::string& message)
        : process(TAVEL_FLOOD_PATH, {service, std::to_string(count), std::to_string(uid), std::to_string(times), message}) {}
    std::string outcome() { return process.readLine(); }
    ~MessageFlood() { process.kill(SIGKILL); process.wait(); }
    zelko::testing::PeerProcess process;
};
}  // namespace

// One unentitled user's check-ins take no more than its share of the session table: while it
// holds far more connections than that, another user's app and a root client still attach, and
// a name longer than a bundle identifier is refused without being copied into the log.
TEST_F(TethradProcess, OneUsersCheckInsLeaveTheSessionTableToOthers) {
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    root.openToOtherUsers();
    const int share = static_cast<int>(SessionManager::kDefaultMaxSessionsPerUser);
    CheckInFlood pipes(kTavelLePipeService, share + 8, 65534, "com.example.flood", "pipe");
    EXPECT_EQ(pipes.outcome(), "served " + std::to_string(share) + " refused 8");
    EXPECT_TRUE(waitForLog("Sessions of user 65534 refused"));
    // Its apps count against the same share.
    CheckInFlood apps(kTavelLeAttributeService, 1, 65534, "com.example.more", "le");
    EXPECT_EQ(apps.outcome(), "served 0 refused 1");
    CheckInFlood other(kTavelLeAttributeService, 1, 65533, "com.example.other", "le");
    EXPECT_EQ(other.outcome(), "served 1 refused 0");
    CheckInFlood rootApp(kTavelLeAttributeService, 1, 0, "com.example.root", "le");
    EXPECT_EQ(rootApp.outcome(), "served 1 refused 0");
    // The refusal was logged once for the user, not once a connection.
    const std::string log = logText();
    size_t lines = 0;
    for (size_t at = log.find("Sessions of user 65534 refused"); at != std::string::npos;
         at = log.find("Sessions of user 65534 refused", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);

    // Over-long names: refused, and neither is written whole into the log.
    const size_t before = logText().size();
    CheckInFlood longPipe(kTavelLePipeService, 1, 65533, "long:1048576", "pipe");
    EXPECT_EQ(longPipe.outcome(), "served 0 refused 1");
    CheckInFlood longApp(kTavelLeAttributeService, 1, 65533, "long:256", "le");
    EXPECT_EQ(longApp.outcome(), "served 0 refused 1");
    CheckInFlood longest(kTavelLeAttributeService, 1, 65533, "long:255", "le");
    EXPECT_EQ(longest.outcome(), "served 1 refused 0");
    EXPECT_LT(logText().size() - before, 16384u);
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

// An unentitled client's flood of messages the daemon does not know or refuses costs a few
// lines of its log per connection, however long it goes on; each is still answered.
TEST_F(TethradProcess, AFloodOfUnknownAndRefusedMessagesCostsAFewLinesPerConnection) {
    auto daemon = start(true);
    ASSERT_TRUE(waitForLog("Stack: STACK_BUSY -> STACK_READY"));
    root.openToOtherUsers();
    const size_t before = logText().size();
    MessageFlood unknown(kTavelGeneralService, 2, 65534, 20000, "{\"kRKMsgId\":999}");
    EXPECT_EQ(unknown.outcome(), "answered 2");
    MessageFlood refused(kTavelGeneralService, 2, 65534, 20000, "{\"kRKMsgId\":10,\"kRKMsgArgs\":{}}");
    EXPECT_EQ(refused.outcome(), "answered 2");
    MessageFlood unknownLe(kTavelLeAttributeService, 1, 65534, 20000, "{\"kRKMsgId\":60000}");
    EXPECT_EQ(unknownLe.outcome(), "answered 1");
    EXPECT_TRUE(waitForLog("has sent 16384 messages that were unknown or refused"));
    EXPECT_LT(logText().size() - before, 5 * 16384u);
    daemon->kill(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}
