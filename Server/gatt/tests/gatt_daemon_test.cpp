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
#include <string>
#include <thread>

#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/LeServiceFixture.h"
#include "Server/core/tests/TestPrograms.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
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
    static bool eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 3000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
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

    zelko::testing::ScratchRoot root;
    zelko::testing::vcontroller::Air air;
    std::string control;
    std::unique_ptr<zelko::testing::PeerProcess> peerHost, daemon;
};

TEST_F(GattDaemonTest, TheInitEnablesServiceChangedAndAWithdrawnServiceReachesTheApp) {
    LeClient app(root, "app");
    tethrad_test::checkInPoweredOn(app);
    // The peer advertises the heart rate service.
    app.send(44, "{\"kRKMsgArgUUIDs\":[{\"$data\":\"GA0=\"}],\"kRKMsgArgOptions\":{}}");
    Object found = app.next(48);
    const Object* args = found.get(kRKMsgArgs);
    ASSERT_NE(args, nullptr);
    const std::optional<platform::tavel::UuidBytes> uuid = args->getUuid("kRKMsgArgDeviceUUID");
    ASSERT_TRUE(uuid);
    LeDeviceId peerDevice;
    std::copy(uuid->bytes.begin(), uuid->bytes.end(), peerDevice.begin());
    const std::string id = "\"kRKMsgArgDeviceUUID\":" + tethrad_test::uuidJson(peerDevice);
    app.send(46, "{" + id + ",\"kRKMsgArgOptions\":{}}");
    ASSERT_EQ(result(app.next(49)), 0);

    // The Service Changed configuration (GAP 0x0001-0x0003, GATT 0x0004-0x0007) takes 0x0002.
    EXPECT_NE(peer("wait -t 30 gatt configured 0x0007 0200").find("gatt configured 0x0007 0200"),
              std::string::npos);
    const std::string withdrawn = peer("gatt withdraw 180F");
    ASSERT_NE(withdrawn.find("indicated"), std::string::npos) << withdrawn;
    Object changed = app.next(70);
    args = changed.get(kRKMsgArgs);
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

}  // namespace
