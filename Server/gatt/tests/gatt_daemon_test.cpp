// The GATT client end to end through the real daemon and the run's peer: tethrad and peerhost
// run as processes of their own on two controllers of one virtual air; an app process connects
// to "Peer Watch", the link's init sequence turns the peer's Service Changed indications on,
// and when the peer withdraws a service its indication reaches the app as the changed range.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/LeServiceFixture.h"
#include "Server/core/tests/TestPrograms.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/ThreadStacks.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

using tethrad_test::LeClient;
using tethrad_test::Object;

class GattDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root.writeFile("/dev/uart.bluetooth", "");
        // A cache size the gateway refuses and an MTU it asks for in place of the calculated one.
        root.writeFile("/var/mobile/Library/Preferences/com.zelko.Harbolt.debug.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>LE</key><dict>"
                       "<key>MaxUnpairedDatabasesCached</key><integer>0</integer></dict><key>GATT</key><dict>"
                       "<key>MTU</key><integer>100</integer></dict></dict></plist>");
        ASSERT_TRUE(air.addController().openFifos(root.path() + "/ctrl"));
        zelko::testing::vcontroller::Controller& peer = air.addController();
        ASSERT_TRUE(peer.openFifos(root.path() + "/peer"));
        control = root.path() + "/peer.control";
        peerHost = std::make_unique<zelko::testing::PeerProcess>(
            "peerhost",
            std::vector<std::string>{"--transport", "VIRT:VIRT:" + root.path() + "/peer", "--control",
                                     control},
            std::vector<std::pair<std::string, std::string>>{});
        daemon = std::make_unique<zelko::testing::PeerProcess>(
            "tethrad", std::vector<std::string>{},
            std::vector<std::pair<std::string, std::string>>{
                {"ZELKO_LOG_FILE", "/var/log/tethrad.log"},
                {"BT_HCI_TRANSPORT", "VIRT:VIRT:" + root.path() + "/ctrl"},
                {"BT_DEVICE_ADDRESS", "02:00:00:00:00:01"}});
        ASSERT_TRUE(eventually([&] {
            return root.readFile("/var/log/tethrad.log").find("Stack: STACK_BUSY -> STACK_READY") !=
                   std::string::npos;
        }));
    }
    void TearDown() override {
        daemon.reset();
        peerHost.reset();
    }
    // A wait that runs out shows the threads of the daemon and its peer.
    static bool eventually(const std::function<bool()>& condition) {
        return zelko::testing::waitUntil(condition, std::chrono::seconds(30), "the daemon or its peer");
    }
    // One command to the peer through its control socket, as `peerhost ctl` sends it.
    std::string peer(const std::string& command) {
        const std::string line = tethrad_test::programBesideTest("peerhost") + " ctl --control " + control +
                                 " " + command + " 2>&1";
        std::string out;
        if (FILE* p = ::popen(line.c_str(), "r")) {
            char b[256];
            while (std::fgets(b, sizeof b, p)) out += b;
            ::pclose(p);
        }
        return out;
    }
    static int64_t result(const Object& message) {
        const Object* args = message.get(kRKMsgArgs);
        return args ? args->getInt64(kRKMsgArgResult).value_or(-1) : -1;
    }

    // The app finds the peer by the heart rate service it advertises and connects to it; the
    // device's argument for later messages, empty when that failed.
    std::string connectToPeer(LeClient& app) {
        tethrad_test::checkInPoweredOn(app);
        app.send(44, "{\"kRKMsgArgUUIDs\":[{\"$data\":\"GA0=\"}],\"kRKMsgArgOptions\":{}}");
        Object found = app.next(48);
        const Object* args = found.get(kRKMsgArgs);
        const std::optional<platform::tavel::UuidBytes> uuid =
            args ? args->getUuid("kRKMsgArgDeviceUUID") : std::nullopt;
        if (!uuid) return "";
        LeDeviceId peerDevice;
        std::copy(uuid->bytes.begin(), uuid->bytes.end(), peerDevice.begin());
        const std::string id = "\"kRKMsgArgDeviceUUID\":" + tethrad_test::uuidJson(peerDevice);
        app.send(46, "{" + id + ",\"kRKMsgArgOptions\":{}}");
        return result(app.next(49)) == 0 ? id : "";
    }

    zelko::testing::ScratchRoot root;
    zelko::testing::vcontroller::Air air;
    std::string control;
    std::unique_ptr<zelko::testing::PeerProcess> peerHost, daemon;
};

TEST_F(GattDaemonTest, TheInitEnablesServiceChangedAndAWithdrawnServiceReachesTheApp) {
    LeClient app(root, "app");
    const std::string id = connectToPeer(app);
    ASSERT_FALSE(id.empty());

    // The Service Changed configuration (GAP 0x0001-0x0003, GATT 0x0004-0x0007) takes 0x0002.
    EXPECT_NE(peer("wait -t 30 gatt configured 0x0007 0200").find("gatt configured 0x0007 0200"),
              std::string::npos);
    const std::string withdrawn = peer("gatt withdraw 180F");
    ASSERT_NE(withdrawn.find("indicated"), std::string::npos) << withdrawn;
    Object changed = app.next(70);
    const Object* args = changed.get(kRKMsgArgs);
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(args->getInt64("kRKMsgArgServiceStartHandle"), 12);
    EXPECT_EQ(args->getInt64("kRKMsgArgServiceEndHandle"), 14);
    EXPECT_NE(withdrawn.find("withdrawn 0x000C 0x000E"), std::string::npos) << withdrawn;

    const std::string log = root.readFile("/var/log/tethrad.log");
    EXPECT_NE(log.find("Ignoring invalid override value (0) for unpaired databases to be cached"),
              std::string::npos);
    EXPECT_NE(log.find("Using Gatt MTU override of 100"), std::string::npos);
    EXPECT_NE(log.find("MTU override to 100"), std::string::npos);
}

// A burst of writes without response while the controller is slow to free its buffers: the ATT
// layer holds what the link cannot take at once and sends it as the link frees, and once it holds nothing
// more the app is told it may write again (message 34). Every value reaches the peer's data sink (handles
// 0x0010-0x0011, after the battery service), in the order written.
TEST_F(GattDaemonTest, WritesWithoutResponseAllReachThePeerInOrderAndTheDrainReachesTheApp) {
    LeClient app(root, "app");
    const std::string id = connectToPeer(app);
    ASSERT_FALSE(id.empty());
    app.send(62, "{" + id + ",\"kRKMsgArgUUIDs\":[{\"$data\":\"//A=\"}]}");
    ASSERT_EQ(result(app.next(72)), 0);
    app.send(
        75,
        "{" + id +
            ",\"kRKMsgArgServiceStartHandle\":15,\"kRKMsgArgServiceEndHandle\":17,\"kRKMsgArgUUIDs\":[]}");
    ASSERT_EQ(result(app.next(77)), 0);
    peer("clear");
    // The daemon's controller hands its buffers back late: its eight LE buffers and the ATT
    // channel's sixteen places in L2CAP fill, and what is written after them waits in the ATT
    // layer (sixteen, fewer than the 32 it takes).
    zelko::testing::vcontroller::Controller& controller = *air.controllers().front();
    zelko::testing::vcontroller::EventFault late;
    late.kind = zelko::testing::vcontroller::EventFault::Kind::Delay;
    late.code = 0x13;  // Number Of Completed Packets
    late.delayMs = 500;
    late.count = -1;
    controller.addEventFault(late);

    constexpr int kWrites = 40;
    std::vector<std::string> expected;
    for (int i = 0; i < kWrites; ++i) {
        const uint8_t value[3] = {uint8_t(i), uint8_t(0xA0 + i), uint8_t(0x55)};
        app.send(79, "{" + id +
                         ",\"kRKMsgArgCharacteristicHandle\":16,\"kRKMsgArgCharacteristicValueHandle\":17,"
                         "\"kRKMsgArgData\":{\"$data\":\"" +
                         tethrad_test::tavelData(value, sizeof value) + "\"},\"kRKMsgArgType\":1}");
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X%02X55", value[0], value[1]);
        expected.push_back(std::string("gatt written 0x0011 ") + hex);
    }
    EXPECT_EQ(app.next(34).getInt64(kRKMsgId), 34);
    const std::string last = peer("wait -t 30 " + expected.back());
    ASSERT_NE(last.find(expected.back()), std::string::npos) << last;
    std::vector<std::string> written;
    std::istringstream events(peer("events"));
    for (std::string line; std::getline(events, line);)
        if (auto at = line.find("gatt written "); at != std::string::npos) written.push_back(line.substr(at));
    EXPECT_EQ(written, expected);
    controller.clearFaults();
}

}  // namespace
