// The local Bluetooth address read from a real tethrad on the virtual controller.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "media/routing/SVDBluetoothClient.h"
#include "platform/log/Log.h"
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

// A tethrad on one virtual controller with `address`, started on demand.
class TethradFixture {
  public:
    explicit TethradFixture(const char* address) : address_(address) {
        root_.writeFile("/dev/uart.bluetooth", "");
        auto& controller = air_.addController();
        controller.setAddress(*zelko::testing::vcontroller::Address::parse(address));
        EXPECT_TRUE(controller.openFifos(root_.path() + "/ctrl"));
    }
    ~TethradFixture() {
        if (!daemon_) return;
        daemon_->kill(SIGTERM);
        EXPECT_EQ(daemon_->wait(), 0);
    }
    void start() {
        daemon_.emplace("../../Server/core/tethrad", std::vector<std::string>{},
                        std::vector<std::pair<std::string, std::string>>{
                            {"ZELKO_LOG_FILE", "/var/log/tethrad.log"},
                            {"BT_DEVICE_ADDRESS", address_},
                            {"BT_HCI_TRANSPORT", "VIRT:VIRT:" + root_.path() + "/ctrl"}});
        struct stat st {};
        std::string socket = root_("/var/run/tavel/com.zelko.server.bluetooth");
        for (int i = 0; i < 3000 && ::stat(socket.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(::stat(socket.c_str(), &st), 0) << "tethrad did not come up";
    }

    const zelko::testing::ScratchRoot& root() const { return root_; }

  private:
    std::string address_;
    zelko::testing::ScratchRoot root_;
    zelko::testing::vcontroller::Air air_;
    std::optional<zelko::testing::PeerProcess> daemon_;
};

std::vector<uint8_t> waitForAddress(const std::vector<uint8_t>& reported) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (reported.empty() && std::chrono::steady_clock::now() < deadline)
        platform::runloop::RunLoop::main()->runFor(10ms);
    return reported;
}

TEST(SVDBluetoothClient, ReadsTheLocalAddressFromTethrad) {
    TethradFixture tethrad("02:00:00:00:00:07");
    tethrad.start();
    std::vector<uint8_t> reported;
    auto client = SVDBluetoothClient::create(
        platform::queue::Queue::main(), [&](const std::vector<uint8_t>& address) { reported = address; });
    client->activate();
    EXPECT_EQ(waitForAddress(reported), (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00, 0x00, 0x07}));
    EXPECT_EQ(client->address(), reported);
    client->invalidate();
}

TEST(SVDBluetoothClient, ReadsTheAddressOnceTethradComesUpAfterActivation) {
    TethradFixture tethrad("02:00:00:00:00:09");
    std::vector<uint8_t> reported;
    auto client = SVDBluetoothClient::create(
        platform::queue::Queue::main(), [&](const std::vector<uint8_t>& address) { reported = address; });
    platform::log::Settings logSettings;
    logSettings.file = "/var/log/test.log";
    platform::log::configure(logSettings);
    client->activate();
    // The first attach finds nobody serving; only tethrad's start can bring the address.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (tethrad.root().readFile("/var/log/test.log").find("No Bluetooth daemon") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    platform::log::configure({});
    EXPECT_FALSE(client->address());
    tethrad.start();
    EXPECT_EQ(waitForAddress(reported), (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00, 0x00, 0x09}));
    client->invalidate();
}

}  // namespace
