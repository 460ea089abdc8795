// Cloud pairing between two real tethrad processes, each in a root of its own with its own
// controller on one virtual air, and the cloud broker relaying between them as the account's
// identity service: the two daemons agree on one LTK without SMP and each records the other.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Server/pairing/CloudPairing.h"
#include "Server/pairing/KeychainStore.h"
#include "Server/pairing/tests/CloudDaemonStandIn.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/ThreadStacks.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"
#include "testing/vcontroller/Hci.h"

namespace {

using cloud_test::cloudPairingEntry;
const std::string kBrokerEntitlements = cloudPairingEntry(CLOUDBROKER_PATH, "com.zelko.cloudbroker");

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

// A wait that runs out shows the threads of the processes this test started.
bool waitFor(const std::function<bool()>& done, int seconds = 30) {
    return zelko::testing::waitUntil(done, std::chrono::seconds(seconds), "a condition on the daemons");
}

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
        root.writeFile("/etc/tavel/entitlements.d/tethrad.plist",
                       cloudPairingEntry(TETHRAD_PATH, "com.zelko.tethrad"));
        root.writeFile("/etc/tavel/entitlements.d/cloud_v1_peer.plist",
                       cloudPairingEntry(CLOUD_V1_PEER_PATH, "com.zelko.test.cloud_v1_peer"));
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
    // A wait that runs out shows the daemon's threads.
    bool waitForLog(const Side& s, const std::string& text, int seconds = 30) {
        return zelko::testing::waitUntil(
            [&] { return logOf(s).find(text) != std::string::npos; }, std::chrono::seconds(seconds),
            "\"" + text + "\" in " + s.root + s.logName, s.process ? s.process->pid() : 0);
    }
    // The public address the daemon pairs under (its controller's), from its log.
    std::string publicAddressOf(const Side& s) {
        const std::string mark = "with public address ";
        if (!waitForLog(s, mark)) return "";
        const std::string log = logOf(s);
        return log.substr(log.find(mark) + mark.size(), 17);
    }
    // The two daemons' public addresses and the LTK each keychain holds for the other.
    struct Paired {
        std::string addressA, addressB;
        std::vector<uint8_t> ltkAtA, ltkAtB;
    };
    // Starts both daemons (the broker is up) and waits until each has completed the cloud
    // pairing with the other and both keychains hold its keys.
    void startPaired(Paired& out) {
        start(a);
        start(b);
        ASSERT_TRUE(waitForLog(b, "Completed cloud pairing to Relvo device", 60)) << logOf(b);
        ASSERT_TRUE(waitForLog(a, "Completed cloud pairing to Relvo device", 60)) << logOf(a);
        out.addressA = publicAddressOf(a);
        out.addressB = publicAddressOf(b);
        ASSERT_EQ(out.addressA.size(), 17u);
        ASSERT_EQ(out.addressB.size(), 17u);
        // The keychain writes are tasks of their own: wait for both.
        ASSERT_TRUE(waitForStoredLtks(out.addressA, out.addressB, out.ltkAtA, out.ltkAtB)) << logOf(a);
    }
    // Both keychains' LTKs for the other side, waited for until both entries are whole (the
    // keys are written one at a time, ending in the local Rand).
    bool waitForStoredLtks(const std::string& addressA, const std::string& addressB,
                           std::vector<uint8_t>& ltkAtA, std::vector<uint8_t>& ltkAtB) {
        return waitFor([&] {
            ltkAtA = keychainKey(a.root, addressB, kLeKeyRemoteLtk);
            ltkAtB = keychainKey(b.root, addressA, kLeKeyRemoteLtk);
            return ltkAtA.size() == 16 && ltkAtB.size() == 16 &&
                   keychainKey(a.root, addressB, kLeKeyLocalRand).size() == 8 &&
                   keychainKey(b.root, addressA, kLeKeyLocalRand).size() == 8;
        });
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
    // A restart finds the pairing in the stores and does not pair again: the LE security manager
    // hands the cloud pairing manager the device of its local keychain with its cloud identifier.
    stop(a);
    stop(b);
    start(a);
    start(b);
    EXPECT_TRUE(waitForLog(a, "Found 1 paired LE device in local keychain")) << logOf(a);
    EXPECT_TRUE(waitForLog(a, "Locally paired Helvar devices: [ laptop ]")) << logOf(a);
    EXPECT_TRUE(waitForLog(b, "Locally paired Helvar devices: [ desk ]")) << logOf(b);
    EXPECT_TRUE(waitForLog(b, "Reassociating local device")) << logOf(b);
    EXPECT_EQ(logOf(b).find("Initiating pairing"), std::string::npos);
    stop(a);
    stop(b);
    broker.kill(SIGTERM);
    EXPECT_EQ(broker.wait(), 0);
}

std::string hexOf(const std::vector<uint8_t>& bytes) {
    return zelko::testing::vcontroller::toHex(bytes.data(), bytes.size());
}

// A helper process in its own root whose output lines are collected as they come; it is
// stopped when this goes.
class CollectedOutput {
  public:
    CollectedOutput(const std::string& program, const std::string& root, std::vector<std::string> args)
        : process_(program, std::move(args),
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
    ~CollectedOutput() {
        process_.kill(SIGTERM);
        reader_.join();
        process_.wait();
    }
    // The first line starting with `prefix`, waited for; "" when none came.
    std::string line(const std::string& prefix, int seconds = 30) {
        return first([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, seconds);
    }
    // The first line holding all of `parts`, waited for; "" when none came.
    std::string lineWith(const std::vector<std::string>& parts, int seconds = 30) {
        return first(
            [&](const std::string& l) {
                return std::all_of(parts.begin(), parts.end(),
                                   [&](const std::string& p) { return l.find(p) != std::string::npos; });
            },
            seconds);
    }

  private:
    std::string first(const std::function<bool(const std::string&)>& matches, int seconds) {
        std::string found;
        waitFor([&] {
            std::lock_guard<std::mutex> g(m_);
            for (const std::string& l : lines_)
                if (matches(l)) {
                    found = l;
                    return true;
                }
            return false;
        }, seconds);
        return found;
    }

    zelko::testing::PeerProcess process_;
    std::mutex m_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

// A scripted account device (cloud_v1_peer) in its own root.
class V1Peer : public CollectedOutput {
  public:
    V1Peer(const std::string& root, std::vector<std::string> args)
        : CollectedOutput(CLOUD_V1_PEER_PATH, root, std::move(args)) {}
};

class CloudPairingWithThirdDevice : public CloudPairingInTwoDaemons {
  protected:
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
    Paired paired;
    ASSERT_NO_FATAL_FAILURE(startPaired(paired));
    const std::string &addressA = paired.addressA, &addressB = paired.addressB;
    const std::vector<uint8_t>&ltkAtA = paired.ltkAtA, &ltkAtB = paired.ltkAtB;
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

// A wait for a daemon that hangs (here: stopped) names the place: the daemon's threads, each
// with its stack, follow the timed-out wait in the test's output, and the daemon goes on after.
TEST_F(CloudPairingInTwoDaemons, AWaitThatTimesOutShowsTheDaemonsThreads) {
    start(a);
    ASSERT_TRUE(waitForLog(a, "Stack: STACK_BUSY -> STACK_READY")) << logOf(a);
    const pid_t pid = a.process->pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const std::string header = "---- threads of process " + std::to_string(pid) + " (";
    // The wait on one daemon's log, and a wait that shows every process the test started.
    for (const bool onePid : {true, false}) {
        SCOPED_TRACE(onePid ? "one daemon" : "every process");
        ::testing::internal::CaptureStderr();
        const bool seen = onePid ? waitForLog(a, "a line no daemon writes", 1)
                                 : waitFor([] { return false; }, 1);
        const std::string shown = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(seen);
        EXPECT_NE(shown.find("---- a wait timed out: "), std::string::npos) << shown;
        const size_t at = shown.find(header);
        ASSERT_NE(at, std::string::npos) << shown;
        const std::string stacks = shown.substr(at, shown.find("---- end of process " + std::to_string(pid)) - at);
        // A debugger's numbered frames, down to the daemon's main; else the kernel's view of
        // each thread.
        const bool debugger = stacks.find("#0 ") != std::string::npos;
        if (debugger)
            EXPECT_NE(stacks.find(" main ("), std::string::npos) << stacks;
        else
            EXPECT_NE(stacks.find("thread " + std::to_string(pid) + " \""), std::string::npos) << stacks;
    }
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    a.process->kill(SIGUSR2);
    EXPECT_TRUE(waitForLog(a, "statedump: ")) << "the daemon runs on after its threads were shown";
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

// An app on a daemon's LE attribute service (tethrad_le_client) in that daemon's root, checked
// in as a central (kind 0) or peripheral (1) with these options: it takes its commands from a
// FIFO and prints the daemon's messages as "msg JSON", answers as "reply JSON".
class LeApp : public CollectedOutput {
  public:
    LeApp(const std::string& root, int kind, const std::string& options = "{}")
        : CollectedOutput(TETHRAD_LE_CLIENT_PATH, root,
                          {"com.zelko.server.bluetooth.le.att.tavel", madeFifo(root + "/le-app.fifo")}) {
        // A client gone before its last command (its own time limit) fails that write instead of
        // ending the test program.
        ::signal(SIGPIPE, SIG_IGN);
        // Opened once the client reads it; a client that never does fails the open in time.
        for (int i = 0; i < 600 && fd_ < 0; ++i) {
            fd_ = ::open((root + "/le-app.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(line("ready"), "ready");
        send("{\"kRKMsgId\":1,\"kRKMsgArgs\":{\"kRKMsgArgName\":\"com.example.app\",\"kRKMsgArgType\":" +
             std::to_string(kind) + ",\"kRKMsgArgVersion\":20161219,\"kRKMsgArgOptions\":" + options + "}}");
        // Powered on.
        EXPECT_NE(lineWith({"\"kRKMsgArgState\":5},\"kRKMsgId\":4"}), "");
    }
    ~LeApp() {
        if (fd_ >= 0) {
            command("quit");
            ::close(fd_);
        }
    }
    void send(const std::string& message) { command("send " + message); }
    void ask(const std::string& message) { command("ask " + message); }

  private:
    static std::string madeFifo(const std::string& path) {
        ::mkfifo(path.c_str(), 0600);
        return path;
    }
    void command(const std::string& text) {
        const std::string l = text + "\n";
        EXPECT_EQ(::write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    int fd_ = -1;
};

namespace vc = zelko::testing::vcontroller;

// The parameters of every command with this opcode that the host sent its controller.
std::vector<vc::Bytes> commandsFromHost(const vc::Controller& c, uint16_t opcode) {
    std::vector<vc::Bytes> out;
    for (const vc::Packet& p : c.received())
        if (p.type == vc::kCommand && p.opcode() == opcode && p.data.size() >= 3)
            out.emplace_back(p.data.begin() + 3, p.data.end());
    return out;
}

// The parameters of every event with this code that the controller sent its host (for LE meta
// events, those of this subevent, the subevent first).
std::vector<vc::Bytes> eventsToHost(const vc::Controller& c, uint8_t code, int subevent = -1) {
    std::vector<vc::Bytes> out;
    for (const vc::Packet& p : c.sent())
        if (p.type == vc::kEvent && p.eventCode() == code && p.data.size() >= 3 &&
            (subevent < 0 || p.data[2] == subevent))
            out.emplace_back(p.data.begin() + 2, p.data.end());
    return out;
}

// Whether the host sent an SMP Pairing Request (fixed channel 6, code 1) on any link.
bool hostRequestedPairing(const vc::Controller& c) {
    for (const vc::Packet& p : c.received())
        if (p.type == vc::kAcl && p.data.size() >= 9 && (p.data[6] | p.data[7] << 8) == 0x0006 &&
            p.data[8] == 0x01)
            return true;
    return false;
}

vc::Bytes wireAddress(const std::string& text) {
    const vc::Address a = vc::Address::parse(text).value_or(vc::Address{});
    return {a.wire.begin(), a.wire.end()};
}

// Both devices on the outside vendor's chip (device-type group 11): the peers' IRKs reach each
// controller through its vendor IRK commands, and the controller resolves with them on its own.
class CloudPairingOnFamilyA : public CloudPairingInTwoDaemons {
  protected:
    void SetUp() override {
        CloudPairingInTwoDaemons::SetUp();
        for (Side* s : {&a, &b}) {
            s->controller->setFamilyA(true);
            root.writeFile(s->root.substr(root.path().size()) + "/etc/zelko/DeviceProperties.plist",
                           "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                           "<key>BluetoothChipsetGroup11</key><true/></dict></plist>");
        }
    }
};

// The LE link between two cloud-paired devices: b advertises on its resolvable private address,
// a connects to b's identity, its controller resolving b through the IRK the cloud pairing gave,
// and the link is encrypted with the agreed LTK on both sides, no SMP pairing asked for.
TEST_F(CloudPairingOnFamilyA, TheCloudLtkEncryptsTheirLeLinkWithoutSmp) {
    zelko::testing::PeerProcess broker(CLOUDBROKER_PATH, {});
    ASSERT_EQ(broker.readLine(), "ready");
    Paired keys;
    ASSERT_NO_FATAL_FAILURE(startPaired(keys));
    const std::string& addressB = keys.addressB;
    const std::vector<uint8_t>&ltkAtA = keys.ltkAtA, &ltkAtB = keys.ltkAtB;
    ASSERT_EQ(hexOf(ltkAtA), hexOf(ltkAtB));
    const std::vector<uint8_t> irkOfB = keychainKey(a.root, addressB, kLeKeyRemoteIrk);
    ASSERT_EQ(irkOfB.size(), 16u);

    // a's controller holds b's identity and IRK from the offload (the IRK as the keychain holds
    // it, least significant octet first).
    const vc::Bytes identityB = wireAddress(addressB);
    ASSERT_TRUE(waitFor([&] {
        for (const vc::Bytes& p : commandsFromHost(*a.controller, 0xFCE9))
            if (p.size() == 24 && p[0] == 0x02 && p[17] == 0 &&
                vc::Bytes(p.begin() + 18, p.end()) == identityB &&
                hexOf({p.begin() + 1, p.begin() + 17}) == hexOf(irkOfB))
                return true;
        return false;
    })) << logOf(a);

    {
        LeApp peripheral(b.root, 1);
        peripheral.send("{\"kRKMsgId\":16,\"kRKMsgArgs\":{\"kRKAdvDataLocalName\":\"laptop\"}}");
        EXPECT_NE(peripheral.lineWith({"\"kRKMsgArgResult\":0", "\"kRKMsgId\":27"}), "");
        // System events give the connection's message whether the link is encrypted.
        LeApp central(a.root, 0, "{\"kRKInitOptionReceiveSystemEvents\":1}");
        central.ask("{\"kRKMsgId\":7,\"kRKMsgArgs\":{}}");
        const std::string paired = central.line("reply ");
        const size_t at = paired.find("\"kRKMsgArgDeviceUUID\":{");
        ASSERT_NE(at, std::string::npos) << paired;
        const std::string uuid = paired.substr(at, paired.find('}', at) + 1 - at);
        central.send("{\"kRKMsgId\":46,\"kRKMsgArgs\":{" + uuid + ",\"kRKMsgArgOptions\":{}}}");
        EXPECT_NE(central.lineWith(
                      {"\"kRKMsgArgIsLinkEncrypted\":true", "\"kRKMsgArgResult\":0", "\"kRKMsgId\":49"}),
                  "")
            << logOf(a);

        // b advertised through a vendor instance made on a resolvable private address (id, then
        // the address), and a's controller reported the one link under b's identity (attempts it
        // cancelled end with a status of their own).
        const std::vector<vc::Bytes> enabled = commandsFromHost(*b.controller, 0xFD4D);
        ASSERT_FALSE(enabled.empty());
        ASSERT_EQ(enabled[0][1], 1);
        vc::Bytes instance;
        for (const vc::Bytes& p : commandsFromHost(*b.controller, 0xFD48))
            if (p[0] == enabled[0][0]) instance = p;
        ASSERT_EQ(instance.size(), 7u);
        EXPECT_EQ(instance[6] & 0xC0, 0x40) << hexOf(instance);
        std::vector<vc::Bytes> connected;
        for (uint8_t subevent : {0x01, 0x0A})
            for (vc::Bytes& e : eventsToHost(*a.controller, vc::ev::kLeMeta, subevent))
                if (e[1] == 0) connected.push_back(std::move(e));
        ASSERT_EQ(connected.size(), 1u);
        EXPECT_EQ(hexOf({connected[0].begin() + 6, connected[0].begin() + 12}), hexOf(identityB));

        // Both controllers encrypted the link, a starting with the cloud LTK and b answering with it.
        for (Side* s : {&a, &b}) {
            const std::vector<vc::Bytes> changes = eventsToHost(*s->controller, vc::ev::kEncryptionChange);
            ASSERT_EQ(changes.size(), 1u);
            EXPECT_EQ(changes[0][0], 0);  // status
            EXPECT_EQ(changes[0][3], 1);  // encryption on
            EXPECT_FALSE(hostRequestedPairing(*s->controller));
        }
        const std::vector<vc::Bytes> started = commandsFromHost(*a.controller, 0x2019);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(hexOf({started[0].begin() + 12, started[0].end()}), hexOf(ltkAtA));
        const std::vector<vc::Bytes> answered = commandsFromHost(*b.controller, 0x201A);
        ASSERT_EQ(answered.size(), 1u);
        EXPECT_EQ(hexOf({answered[0].begin() + 2, answered[0].end()}), hexOf(ltkAtB));
    }
    stop(a);
    stop(b);
    broker.kill(SIGTERM);
    EXPECT_EQ(broker.wait(), 0);
}

}  // namespace
