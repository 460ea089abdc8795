// Cloud pairing between two real tethrad processes, each in a root of its own with its own
// controller on one virtual air, and the cloud broker relaying between them as the account's
// identity service: the two daemons agree on one LTK without SMP and each records the other.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Server/pairing/CloudPairing.h"
#include "Server/pairing/KeychainStore.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"
#include "testing/vcontroller/Hci.h"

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

// The cloud broker's control tool, run to its end: its output.
std::string cloudctl(const std::vector<std::string>& args) {
    zelko::testing::PeerProcess tool(CLOUDCTL_PATH, args);
    std::string out, line;
    while (!(line = tool.readLine()).empty()) out += line + "\n";
    EXPECT_EQ(tool.wait(), 0);
    return out;
}

TEST_F(CloudPairingInTwoDaemons, TheVersionTwoExchangePairsBothSides) {
    zelko::testing::PeerProcess broker(CLOUDBROKER_PATH, {});
    ASSERT_EQ(broker.readLine(), "ready");
    // With the cloud database out of reach, no keys come from it: the devices pair by messages.
    EXPECT_NE(cloudctl({"offline", "ann@local"}).find("offline"), std::string::npos);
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

// The LE key of this type that the keychain below `root` holds for the peer of this address
// (empty when none), read as the daemon reads it.
std::vector<uint8_t> keychainKey(const std::string& root, const std::string& address, int type) {
    const char* was = std::getenv("ZELKO_ROOT");
    const std::string saved = was ? was : "";
    ::setenv("ZELKO_ROOT", root.c_str(), 1);
    std::vector<uint8_t> out;
    size_t length = 0;
    if (std::optional<LeDeviceAddress> a = cloudpairing::parsePublicAddress(address))
        (void)_BTKCCopyLEData(*a, type, &out, &length, kBTKCLeService, false);
    if (was)
        ::setenv("ZELKO_ROOT", saved.c_str(), 1);
    else
        ::unsetenv("ZELKO_ROOT");
    out.resize(length);
    return out;
}

bool waitFor(const std::function<bool()>& done, int seconds = 30) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

std::string hexOf(const std::vector<uint8_t>& bytes) {
    return zelko::testing::vcontroller::toHex(bytes.data(), bytes.size());
}

// A scripted account device (cloud_v1_peer) in its own root; its lines are collected as they
// come, and it is stopped when this goes.
class V1Peer {
  public:
    V1Peer(const std::string& root, std::vector<std::string> args)
        : process_(CLOUD_V1_PEER_PATH, std::move(args),
                   std::vector<std::pair<std::string, std::string>>{{"ZELKO_ROOT", root}}) {
        reader_ = std::thread([this] {
            for (;;) {
                std::string line = process_.readLine();
                std::lock_guard<std::mutex> g(m_);
                if (line.empty()) return;
                lines_.push_back(std::move(line));
            }
        });
    }
    ~V1Peer() {
        process_.kill(SIGTERM);
        reader_.join();
        process_.wait();
    }
    // The first line starting with `prefix`, waited for; "" when none came.
    std::string line(const std::string& prefix, int seconds = 30) {
        std::string found;
        waitFor([&] {
            std::lock_guard<std::mutex> g(m_);
            for (const std::string& l : lines_)
                if (l.rfind(prefix, 0) == 0) {
                    found = l;
                    return true;
                }
            return false;
        }, seconds);
        return found;
    }

  private:
    zelko::testing::PeerProcess process_;
    std::mutex m_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

class CloudPairingWithThirdDevice : public CloudPairingInTwoDaemons {
  protected:
    // The public address the daemon pairs under (its controller's), from its log.
    std::string publicAddressOf(const Side& s) {
        const std::string mark = "with public address ";
        if (!waitForLog(s, mark)) return "";
        const std::string log = logOf(s);
        return log.substr(log.find(mark) + mark.size(), 17);
    }
    void SetUp() override {
        CloudPairingInTwoDaemons::SetUp();
        // "zed" orders after both daemons' names: it is the initiator with each.
        c = root.path() + "/c";
        root.writeFile("/c/var/run/tavel/.keep", "");
        std::ifstream in(root.path() + "/etc/zelko/CloudBroker.conf");
        std::stringstream config;
        config << in.rdbuf() << "device ann@local zed " << c << "\n";
        root.writeFile("/etc/zelko/CloudBroker.conf", config.str());
    }
    std::string c;
};

TEST_F(CloudPairingWithThirdDevice, OneLtkSitsInBothKeychainsAndAForgedUnpairUndoesNothing) {
    zelko::testing::PeerProcess broker(CLOUDBROKER_PATH, {});
    ASSERT_EQ(broker.readLine(), "ready");
    start(a);
    start(b);
    ASSERT_TRUE(waitForLog(b, "Completed cloud pairing to Relvo device", 60)) << logOf(b);
    ASSERT_TRUE(waitForLog(a, "Completed cloud pairing to Relvo device", 60)) << logOf(a);
    // The keychain writes are tasks of their own: wait for both.
    const std::string addressA = publicAddressOf(a), addressB = publicAddressOf(b);
    ASSERT_EQ(addressA.size(), 17u);
    ASSERT_EQ(addressB.size(), 17u);
    std::vector<uint8_t> ltkAtA, ltkAtB;
    EXPECT_TRUE(waitFor([&] {
        ltkAtA = keychainKey(a.root, addressB, kLeKeyRemoteLtk);
        ltkAtB = keychainKey(b.root, addressA, kLeKeyRemoteLtk);
        return ltkAtA.size() == 16 && ltkAtB.size() == 16 && keychainKey(a.root, addressB, kLeKeyLocalRand).size() == 8 &&
               keychainKey(b.root, addressA, kLeKeyLocalRand).size() == 8;
    })) << logOf(a);
    EXPECT_EQ(hexOf(ltkAtA), hexOf(ltkAtB));
    EXPECT_EQ(hexOf(keychainKey(a.root, addressB, kLeKeyLocalLtk)), hexOf(ltkAtA));
    EXPECT_EQ(hexOf(keychainKey(b.root, addressA, kLeKeyLocalLtk)), hexOf(ltkAtB));
    EXPECT_EQ(keychainKey(a.root, addressB, kLeKeyRemoteIrk).size(), 16u);

    // The state dump shows the cloud pairing manager's peers and states, never a key, the
    // account's login or a nonce.
    a.process->kill(SIGUSR2);
    EXPECT_TRUE(waitForLog(a, "statedump: ---------- Cloud Pairing Manager ----------")) << logOf(a);
    EXPECT_TRUE(waitForLog(a, "statedump:       Relvo Identifier: laptop")) << logOf(a);
    EXPECT_TRUE(waitForLog(a, "statedump:       State: paired")) << logOf(a);
    std::string dump;
    {
        std::istringstream lines(logOf(a));
        for (std::string l; std::getline(lines, l);)
            if (l.find("statedump:") != std::string::npos) dump += l + "\n";
    }
    EXPECT_EQ(dump.find("ann@local"), std::string::npos) << dump;
    std::string upper = hexOf(ltkAtA);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(dump.find(hexOf(ltkAtA)), std::string::npos);
    EXPECT_EQ(dump.find(upper), std::string::npos);

    // Another device of the account claims b's address in an UnpairCommand: only a pairing
    // made with that sender could go, and there is none.
    {
        V1Peer forger(c, {"unpair", "desk", addressB});
        EXPECT_EQ(forger.line("sent"), "sent");
        EXPECT_TRUE(waitForLog(a, "Received 'unpair command' message from Relvo device")) << logOf(a);
        EXPECT_TRUE(waitForLog(a, "No local device cloud-paired with Relvo device")) << logOf(a);
    }
    EXPECT_EQ(hexOf(keychainKey(a.root, addressB, kLeKeyRemoteLtk)), hexOf(ltkAtB));
    EXPECT_EQ(logOf(a).find("Unpairing"), std::string::npos) << logOf(a);
    stop(a);
    stop(b);
    broker.kill(SIGTERM);
    EXPECT_EQ(broker.wait(), 0);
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

TEST_F(CloudPairingWithThirdDevice, AVersionOnePeerCompletesTheBasicExchange) {
    zelko::testing::PeerProcess broker(CLOUDBROKER_PATH, {});
    ASSERT_EQ(broker.readLine(), "ready");
    start(a);
    const std::string address = "02:00:00:00:00:0C";
    V1Peer peer(c, {"pair", "desk", address});
    EXPECT_EQ(peer.line("incoming desk PairingResponse"), "incoming desk PairingResponse");
    const std::string ltk = peer.line("ltk ");
    ASSERT_FALSE(ltk.empty());
    EXPECT_TRUE(waitForLog(a, "Received 'key distribution' message from Relvo device")) << logOf(a);
    EXPECT_TRUE(waitForLog(a, "Completed cloud pairing to Relvo device")) << logOf(a);
    // The peer's own LTK, EDIV and Rand, and ours by our EDIV and Rand (version 1 carries no
    // agreement: each side keeps the other's key).
    // The keys are written one at a time: wait for the whole entry (the write order ends in
    // the local Rand).
    EXPECT_TRUE(waitFor([&] {
        return hexOf(keychainKey(a.root, address, kLeKeyRemoteLtk)) == ltk.substr(4) &&
               keychainKey(a.root, address, kLeKeyLocalRand).size() == 8;
    })) << hexOf(keychainKey(a.root, address, kLeKeyRemoteLtk));
    EXPECT_EQ(hexOf(keychainKey(a.root, address, kLeKeyRemoteEdiv)), "3412");
    EXPECT_EQ(keychainKey(a.root, address, kLeKeyLocalEdiv).size(), 2u);
    EXPECT_EQ(keychainKey(a.root, address, kLeKeyLocalRand).size(), 8u);
    EXPECT_EQ(hexOf(keychainKey(a.root, address, kLeKeyRemoteIrk)), "505152535455565758595a5b5c5d5e5f");
    stop(a);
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

TEST_F(CloudPairingInTwoDaemons, DaemonsStartedBeforeTheBrokerRegisterOnceItComes) {
    start(a);
    start(b);
    ASSERT_TRUE(waitForLog(a, "Registering for cloud pairing")) << logOf(a);
    ASSERT_TRUE(waitForLog(b, "Registering for cloud pairing")) << logOf(b);
    // Let a few attempts against the missing service go by first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(logOf(a).find("Now listening for Relvo messages"), std::string::npos);
    zelko::testing::PeerProcess broker(CLOUDBROKER_PATH, {});
    ASSERT_EQ(broker.readLine(), "ready");
    EXPECT_TRUE(waitForLog(a, "Now listening for Relvo messages", 60)) << logOf(a);
    EXPECT_TRUE(waitForLog(b, "Completed cloud pairing to Relvo device", 60)) << logOf(b);
    EXPECT_TRUE(waitForLog(a, "Completed cloud pairing to Relvo device", 60)) << logOf(a);
    stop(a);
    stop(b);
    broker.kill(SIGTERM);
    EXPECT_EQ(broker.wait(), 0);
}

}  // namespace
