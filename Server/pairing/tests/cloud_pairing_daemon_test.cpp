// Cloud pairing between two real tethrad processes, each in a root of its own with its own
// controller on one virtual air, and the cloud broker relaying between them as the account's
// identity service: the two daemons agree on one LTK without SMP and each records the other.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

const char* kBrokerEntitlements =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" CLOUDBROKER_PATH
    "</string><key>SigningIdentifier</key><string>com.zelko.cloudbroker</string>"
    "<key>Entitlements</key><dict><key>com.zelko.server.bluetooth.cloudpairing</key><true/>"
    "</dict></dict></plist>";

class CloudPairingInTwoDaemons : public ::testing::Test {
  protected:
    struct Side {
        std::string root;  // below the scratch root
        std::string address;
        zelko::testing::vcontroller::Controller* controller = nullptr;
        std::unique_ptr<zelko::testing::PeerProcess> process;
        int runs = 0;
        std::string logName;
    };
    void SetUp() override {
        std::string config;
        for (Side* s : {&a, &b}) {
            const std::string name = s == &a ? "a" : "b";
            s->root = root.path() + "/" + name;
            root.writeFile("/" + name + "/dev/uart.bluetooth", "");
            root.writeFile("/" + name + "/etc/tavel/entitlements.d/cloudbroker.plist", kBrokerEntitlements);
            s->controller = &air.addController();
            ASSERT_TRUE(s->controller->openFifos(s->root + "/ctrl"));
            config += "device ann@local " + std::string(s == &a ? "desk" : "laptop") + " " + s->root + "\n";
        }
        a.address = "02:00:00:00:00:0A";
        b.address = "02:00:00:00:00:0B";
        root.writeFile("/etc/zelko/CloudBroker.conf", config);
        root.writeFile("/etc/tavel/entitlements.d/cloudbroker.plist", kBrokerEntitlements);
    }
    void start(Side& s) {
        s.logName = "/var/log/tethrad-" + std::to_string(++s.runs) + ".log";
        s.process = std::make_unique<zelko::testing::PeerProcess>(
            TETHRAD_PATH, std::vector<std::string>{},
            std::vector<std::pair<std::string, std::string>>{{"ZELKO_ROOT", s.root},
                                                             {"ZELKO_LOG_FILE", s.logName},
                                                             {"BT_HCI_TRANSPORT", "VIRT:VIRT:" + s.root + "/ctrl"},
                                                             {"BT_DEVICE_ADDRESS", s.address}});
    }
    std::string logOf(const Side& s) {
        std::ifstream in(s.root + s.logName);
        std::stringstream t;
        t << in.rdbuf();
        return t.str();
    }
    bool waitForLog(const Side& s, const std::string& text, int seconds = 30) {
        for (int i = 0; i < seconds * 20; ++i) {
            if (logOf(s).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stop(Side& s) {
        if (!s.process) return;
        s.process->kill(SIGTERM);
        EXPECT_EQ(s.process->wait(), 0);
        s.process.reset();
    }
    void TearDown() override {
        stop(a);
        stop(b);
    }

    zelko::testing::ScratchRoot root;
    zelko::testing::vcontroller::Air air;
    Side a, b;
};

TEST_F(CloudPairingInTwoDaemons, TheVersionTwoExchangePairsBothSides) {
    zelko::testing::PeerProcess broker(CLOUDBROKER_PATH, {});
    ASSERT_EQ(broker.readLine(), "ready");
    start(a);
    start(b);
    // "laptop" orders after "desk": b is the initiator.
    EXPECT_TRUE(waitForLog(b, "Completed cloud pairing to Relvo device", 60)) << logOf(b);
    EXPECT_TRUE(waitForLog(a, "Completed cloud pairing to Relvo device", 60)) << logOf(a);
    EXPECT_NE(logOf(a).find("Received 'InitiatorPairingKeys' message"), std::string::npos);
    EXPECT_NE(logOf(b).find("Received 'ResponderPairingKeys' message"), std::string::npos);
    // A restart finds the pairing in the stores and does not pair again.
    stop(a);
    stop(b);
    start(a);
    start(b);
    EXPECT_TRUE(waitForLog(a, "Locally paired Helvar devices: [ laptop ]")) << logOf(a);
    EXPECT_TRUE(waitForLog(b, "Locally paired Helvar devices: [ desk ]")) << logOf(b);
    EXPECT_TRUE(waitForLog(b, "Reassociating local device")) << logOf(b);
    EXPECT_EQ(logOf(b).find("Initiating pairing"), std::string::npos);
    stop(a);
    stop(b);
    broker.kill(SIGTERM);
    EXPECT_EQ(broker.wait(), 0);
}

// The cloud broker's control tool, run to its end: its output.
std::string cloudctl(const std::vector<std::string>& args) {
    zelko::testing::PeerProcess tool(CLOUDCTL_PATH, args);
    std::string out, line;
    while (!(line = tool.readLine()).empty()) out += line + "\n";
    EXPECT_EQ(tool.wait(), 0);
    return out;
}

// A device whose keys are in the cloud database pairs with the account's next device from those
// keys alone: the first device is away and sends nothing. Its confirmed upload survives a restart
// until the key zone is lost.
TEST_F(CloudPairingInTwoDaemons, TheCloudDatabaseHandsASecondDeviceThePairing) {
    zelko::testing::PeerProcess broker(CLOUDBROKER_PATH, {});
    ASSERT_EQ(broker.readLine(), "ready");
    start(a);
    ASSERT_TRUE(waitForLog(a, "Successfully uploaded keys for UUID to Nimbra: desk")) << logOf(a);
    EXPECT_EQ(cloudctl({"keys", "ann@local"}), "desk\n");
    stop(a);
    start(b);
    EXPECT_TRUE(waitForLog(b, "Completed cloud pairing to Relvo device")) << logOf(b);
    EXPECT_TRUE(waitForLog(b, "Successfully uploaded keys for UUID to Nimbra: laptop")) << logOf(b);
    const std::string first = logOf(b);
    EXPECT_EQ(first.find("PairingKeys' message from"), std::string::npos) << first;
    EXPECT_EQ(cloudctl({"keys", "ann@local"}), "desk\nlaptop\n");

    stop(b);
    start(b);
    EXPECT_TRUE(waitForLog(b, "Already uploaded public keys keys")) << logOf(b);
    EXPECT_EQ(logOf(b).find("Successfully uploaded keys"), std::string::npos);
    EXPECT_NE(cloudctl({"zonelost", "ann@local"}).find("is lost"), std::string::npos);
    EXPECT_TRUE(waitForLog(b, "duzazZoneLost Clear the preference for this device")) << logOf(b);
    EXPECT_EQ(cloudctl({"keys", "ann@local"}), "no keys\n");
    stop(b);
    broker.kill(SIGTERM);
    EXPECT_EQ(broker.wait(), 0);
}

// Only the cloud pairing daemon may deliver cloud-database results: another local process is
// refused at the listener, and what it sent does nothing; the account's sign-out clears the upload.
TEST_F(CloudPairingInTwoDaemons, TheListenerRefusesAProcessWithoutTheEntitlement) {
    zelko::testing::PeerProcess broker(CLOUDBROKER_PATH, {});
    ASSERT_EQ(broker.readLine(), "ready");
    start(a);
    ASSERT_TRUE(waitForLog(a, "Successfully uploaded keys for UUID to Nimbra: desk")) << logOf(a);
    zelko::testing::PeerProcess forger(
        TAVELCTL_PATH, {"--no-reply", "com.zelko.bluetooth.nimbra.tavel", "{\"kMsgId\": \"duzazZoneLost\"}"},
        {{"ZELKO_ROOT", a.root}});
    forger.wait();
    EXPECT_TRUE(waitForLog(a, "lacks com.zelko.server.bluetooth.cloudpairing: refused")) << logOf(a);
    EXPECT_EQ(logOf(a).find("duzazZoneLost Clear"), std::string::npos);
    // Signing out of the account does clear it.
    EXPECT_NE(cloudctl({"signout", "ann@local"}).find("signed out"), std::string::npos);
    EXPECT_TRUE(waitForLog(a, "duzazZoneLost Clear the preference for this device")) << logOf(a);
    stop(a);
    broker.kill(SIGTERM);
    EXPECT_EQ(broker.wait(), 0);
}

}  // namespace
