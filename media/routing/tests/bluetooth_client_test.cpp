// The local Bluetooth address read from a real tethrad on the virtual controller.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "media/routing/SVDBluetoothClient.h"
#include "platform/runloop/RunLoop.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

using namespace std::chrono_literals;

namespace {

TEST(SVDBluetoothClient, AddressTextIsSixBytesOrNothing) {
    struct Case {
        const char* text;
        std::optional<std::vector<uint8_t>> bytes;
    };
    const Case cases[] = {
        {"02:00:5E:00:00:01", std::vector<uint8_t>{0x02, 0x00, 0x5E, 0x00, 0x00, 0x01}},
        {"aa:bb:cc:dd:ee:ff", std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"", std::nullopt},
        {"02:00:5E:00:00", std::nullopt},
        {"02:00:5E:00:00:01:02", std::nullopt},
        {"02-00-5E-00-00-01", std::nullopt},
        {"0G:00:5E:00:00:01", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SVDBluetoothClient::parseAddress(c.text), c.bytes) << c.text;
}

TEST(SVDBluetoothClient, ReadsTheLocalAddressFromTethrad) {
    zelko::testing::ScratchRoot root;
    zelko::testing::vcontroller::Air air;
    root.writeFile("/dev/uart.bluetooth", "");
    auto& controller = air.addController();
    controller.setAddress(*zelko::testing::vcontroller::Address::parse("02:00:00:00:00:07"));
    ASSERT_TRUE(controller.openFifos(root.path() + "/ctrl"));
    zelko::testing::PeerProcess daemon("../../Server/core/tethrad", {},
                                       {{"ZELKO_LOG_FILE", "/var/log/tethrad.log"},
                                        {"BT_DEVICE_ADDRESS", "02:00:00:00:00:07"},
                                        {"BT_HCI_TRANSPORT", "VIRT:VIRT:" + root.path() + "/ctrl"}});
    struct stat st {};
    std::string socket = root("/var/run/tavel/com.zelko.server.bluetooth");
    for (int i = 0; i < 3000 && ::stat(socket.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::stat(socket.c_str(), &st), 0) << "tethrad did not come up";

    std::vector<uint8_t> reported;
    auto client = SVDBluetoothClient::create(
        platform::queue::Queue::main(), [&](const std::vector<uint8_t>& address) { reported = address; });
    client->activate();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (reported.empty() && std::chrono::steady_clock::now() < deadline)
        platform::runloop::RunLoop::main()->runFor(10ms);
    EXPECT_EQ(reported, (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00, 0x00, 0x07}));
    EXPECT_EQ(client->address(), reported);
    client->invalidate();
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
}

}  // namespace
