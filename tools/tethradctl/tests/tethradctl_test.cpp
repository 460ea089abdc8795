// g++ 12 at -O2 warns falsely about the variant temporaries of the argument lists.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "Server/core/RpcInterface.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceSettings.h"
#include "platform/prefs/Preferences.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/ThreadStacks.h"
#include "testing/stack/TestHost.h"
#include "testing/stack/bd_addr.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"
#include "tools/tethradctl/CallText.h"

namespace {

using namespace std::chrono_literals;
using zelko::testing::PeerProcess;

struct Run {
    int status;
    std::string out;
};
Run tethradctl(std::vector<std::string> args) {
    PeerProcess p("tethradctl", std::move(args));
    std::string out, line;
    // Reads until the pipe closes: empty lines inside the output are kept.
    for (int empties = 0; empties < 2;) {
        line = p.readLine();
        empties = line.empty() ? empties + 1 : 0;
        out += line + "\n";
    }
    return {p.wait(), out};
}

std::string toolPath() {
    char* self = ::realpath("/proc/self/exe", nullptr);
    std::string dir = self;
    std::free(self);
    return dir.substr(0, dir.rfind('/')) + "/tethradctl";
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The tool reading its commands from a named pipe, so that its session stays while events come:
// send() writes one command line, finish() ends the input.
class PipedTool {
  public:
    explicit PipedTool(const std::string& fifo) {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        process_ = std::make_unique<PeerProcess>("tethradctl", std::vector<std::string>{"@" + fifo});
        in_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(in_, 0);
    }
    ~PipedTool() { finish(); }
    PipedTool(const PipedTool&) = delete;
    PipedTool& operator=(const PipedTool&) = delete;
    void send(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void finish() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    PeerProcess& process() { return *process_; }

  private:
    std::unique_ptr<PeerProcess> process_;
    int in_ = -1;
};

// tethrad itself in a scratch root, its host stack on a virtual controller; the tool talks to it
// over its real call service.
class TethradctlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root.writeFile("/dev/uart.bluetooth", "");
        ASSERT_TRUE(air.addController().openFifos(root.path() + "/ctrl"));
        daemon = std::make_unique<PeerProcess>(
            "../../Server/core/tethrad", std::vector<std::string>{},
            std::vector<std::pair<std::string, std::string>>{{"ZELKO_LOG_FILE", "/var/log/tethrad.log"},
                                                             {"BT_DEVICE_ADDRESS", "02:00:00:00:00:01"},
                                                             {"BT_HCI_TRANSPORT", "VIRT:VIRT:" + root.path() + "/ctrl"}});
        struct stat st {};
        std::string socket = root(std::string("/var/run/tavel/") + rpc::kServiceName);
        zelko::testing::waitUntil([&] { return ::stat(socket.c_str(), &st) == 0; }, 10s, "tethrad's socket",
                                  daemon->pid());
        ASSERT_EQ(::stat(socket.c_str(), &st), 0) << "tethrad did not come up";
    }
    void TearDown() override {
        daemon->kill(SIGTERM);
        EXPECT_EQ(daemon->wait(), 0);
    }
    std::string log() { return root.readFile("/var/log/tethrad.log"); }
    // A registry entry for the tool (it runs from this build) with one entitlement.
    void grant(const std::string& entitlement) { grant(std::vector<std::string>{entitlement}); }
    void grant(const std::vector<std::string>& entitlements) {
        std::string keys;
        for (const std::string& e : entitlements) keys += "<key>" + e + "</key><true/>";
        char* self = ::realpath("/proc/self/exe", nullptr);
        std::string dir = self;
        std::free(self);
        dir = dir.substr(0, dir.rfind('/'));
        char* tool = ::realpath((dir + "/../../tools/tethradctl/tethradctl").c_str(), nullptr);
        ASSERT_TRUE(tool);
        root.writeFile("/etc/tavel/entitlements.d/tethradctl.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>Executable</key><string>" +
                           std::string(tool) +
                           "</string><key>SigningIdentifier</key><string>com.zelko.tethradctl</string>"
                           "<key>Entitlements</key><dict>" +
                           keys + "</dict></dict></plist>\n");
        std::free(tool);
    }
    // The power state tethradctl reads, once it is `state` (the power work runs after the answer).
    // A wait that runs out shows the daemon's threads.
    bool waitForPowerState(const std::string& state) {
        return zelko::testing::waitUntil(
            [&] { return has(tethradctl({"BTLocalDeviceGetPowerState", "@device", "0"}).out, ") " + state + "\n"); },
            std::chrono::seconds(5), "the power state " + state, daemon->pid());
    }
    zelko::testing::ScratchRoot root;
    zelko::testing::vcontroller::Air air;
    std::unique_ptr<PeerProcess> daemon;
};

TEST_F(TethradctlTest, AttachesReadsThePowerStateAndDetaches) {
    auto r = tethradctl({"BTLocalDeviceGetPowerState", "@device", "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "attached session ")) << r.out;
    EXPECT_TRUE(has(r.out, "BTLocalDeviceGetPowerState: 0 (success)\n  [0] word ")) << r.out;
    EXPECT_TRUE(has(r.out, "detached session ")) << r.out;
    EXPECT_TRUE(has(log(), "Sending 'session attached' event for session \"tethradctl-"));
    EXPECT_TRUE(has(log(), "Sending 'session detached' event for session \"tethradctl-"));
}

TEST_F(TethradctlTest, ARoutineIsRefusedWithoutItsEntitlementAndPassesTheCheckWithIt) {
    auto refused = tethradctl({"BTLocalDeviceSetModulePower", "@device", "1", "1"});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_TRUE(has(refused.out, "BTLocalDeviceSetModulePower: 3 (bad argument or not entitled)"))
        << refused.out;
    EXPECT_TRUE(has(refused.out, "detached session ")) << refused.out;
    EXPECT_TRUE(
        has(log(), "is not entitled to BTLocalDeviceSetModulePower (com.zelko.server.bluetooth.power)"));

    grant("com.zelko.server.bluetooth.power");
    // Past the check the power manager powers the controller off, stopping the stack, and on.
    ASSERT_TRUE(waitForPowerState("on"));
    auto off = tethradctl({"BTLocalDeviceSetModulePower", "@device", "1", "0"});
    EXPECT_EQ(off.status, 0) << off.out;
    EXPECT_TRUE(waitForPowerState("off"));
    EXPECT_TRUE(has(log(), "Stack: STACK_BUSY -> STACK_OFF"));
    auto on = tethradctl({"BTLocalDeviceSetModulePower", "@device", "1", "1"});
    EXPECT_EQ(on.status, 0) << on.out;
    EXPECT_TRUE(waitForPowerState("on"));
    EXPECT_TRUE(has(log(), "is turning power on for module Bluetooth"));
}

// A client with the controller entitlement votes the local device discoverable and connectable
// and hears each change as a local-device event; the trace routines stay closed to it.
TEST_F(TethradctlTest, VotesMakeTheDeviceDiscoverableAndConnectableWithEvents) {
    grant("com.zelko.server.bluetooth.controller");
    ASSERT_TRUE(waitForPowerState("on"));
    // The connectability round of the stack's start is over before the votes.
    for (int i = 0; i < 500 && !has(log(), "Local device state is already not connectable"); ++i)
        std::this_thread::sleep_for(10ms);
    PipedTool tool(root.path() + "/votes");
    PeerProcess& p = tool.process();
    auto send = [&](const std::string& line) { tool.send(line); };
    std::string out;
    // Reads the tool's lines until the answer of the last command sent.
    auto readUntil = [&](const std::string& routine) {
        for (int i = 0; i < 100; ++i) {
            std::string line = p.readLine();
            out += line + "\n";
            if (line.rfind(routine + ":", 0) == 0) return;
        }
    };
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = out.find(part); at != std::string::npos; at = out.find(part, at + 1)) ++n;
        return n;
    };
    for (const char* c : {"BTLocalDeviceAddCallbacks @device 1,0,0 0", "BTLocalDeviceSetDiscoverable @device 1",
                          "BTLocalDeviceSetConnectable @device 1"}) {
        send(c);
        readUntil(std::string(c).substr(0, std::string(c).find(' ')));
    }
    for (int i = 0; i < 500 && !(has(out, " 2 0 0") && has(out, " 3 0 0")); ++i) {
        send("BTLocalDeviceGetDiscoverable @device");
        readUntil("BTLocalDeviceGetDiscoverable");
        std::this_thread::sleep_for(10ms);
    }
    for (const char* c : {"BTLocalDeviceSetDiscoverable @device 1", "BTLocalDeviceSetConnectable @device 1",
                          "BTStartHCITraces @device", "BTStopHCITraces @device - - 0",
                          "BTLocalDeviceShowPowerPrompt @device some.other.app",
                          "BTLocalDeviceGetConnectedDevices @device 4"}) {
        send(c);
        readUntil(std::string(c).substr(0, std::string(c).find(' ')));
    }
    for (int i = 0; i < 500 && !(has(out, " 2 122 0") && has(out, " 3 120 0")); ++i) {
        send("BTLocalDeviceGetDiscoverable @device");
        readUntil("BTLocalDeviceGetDiscoverable");
        std::this_thread::sleep_for(10ms);
    }
    tool.finish();
    EXPECT_EQ(p.wait(), 1) << out;  // the refused routines make it 1
    EXPECT_EQ(count("BTLocalDeviceSetDiscoverable: 0 (success)"), 2u) << out;
    EXPECT_EQ(count("BTLocalDeviceSetConnectable: 0 (success)"), 2u) << out;
    EXPECT_TRUE(has(out, " 2 0 0")) << out;
    EXPECT_TRUE(has(out, " 3 0 0")) << out;
    EXPECT_TRUE(has(out, " 2 122 0")) << out;
    EXPECT_TRUE(has(out, " 3 120 0")) << out;
    EXPECT_TRUE(has(out, "BTStartHCITraces: 3")) << out;
    EXPECT_TRUE(has(out, "BTStopHCITraces: 3")) << out;
    // Powered on: no prompt, whoever asks.
    EXPECT_TRUE(has(out, "BTLocalDeviceShowPowerPrompt: 201")) << out;
    EXPECT_TRUE(has(out, "BTLocalDeviceGetConnectedDevices: 0 (success)")) << out;
    EXPECT_TRUE(has(log(), "Local device is now discoverable"));
}

// Power statistics and AFH reads are diagnostics; the device's LE and pairing answers are open.
TEST_F(TethradctlTest, DiagnosticsNeedTheirEntitlementAndTheOtherAnswersAreOpen) {
    const std::string commands =
        "attach diagnostics\n"
        "BTLocalDeviceGetDefault @session\n"
        "BTLocalDeviceRegisterForPowerUpdates @device\n"
        "BTLocalDeviceRegisterForPowerProfileStatistics @device\n"
        "BTLocalDeviceReadPowerConsumption @device\n"
        "BTLocalDeviceReadAFHMap @device 0\n"
        "BTLocalDeviceIsAdvertising @device\n"
        "BTLocalDeviceIsScanning @device\n"
        "BTLocalDeviceHasPairedDevices @device\n"
        "BTLocalDeviceGetPairedDevices @device 4\n"
        "BTLocalDeviceGetBlacklistNames @device 6\n";
    ASSERT_TRUE(waitForPowerState("on"));
    auto refused = tethradctl({"@" + root.writeFile("/refused", commands)});
    for (const char* r : {"BTLocalDeviceRegisterForPowerUpdates: 3", "BTLocalDeviceReadPowerConsumption: 3",
                          "BTLocalDeviceReadAFHMap: 3", "BTLocalDeviceIsAdvertising: 0 (success)",
                          "BTLocalDeviceIsScanning: 0 (success)", "BTLocalDeviceHasPairedDevices: 0 (success)",
                          "BTLocalDeviceGetPairedDevices: 0 (success)", "BTLocalDeviceGetBlacklistNames: 0 (success)"})
        EXPECT_TRUE(has(refused.out, r)) << r << "\n" << refused.out;
    EXPECT_TRUE(has(log(), "is not entitled to BTLocalDeviceReadAFHMap (com.zelko.server.bluetooth.diagnostics)"));

    grant("com.zelko.server.bluetooth.diagnostics");
    auto entitled = tethradctl({"@" + root.writeFile("/entitled", commands)});
    // One registration at a time; this controller has no power statistics; the device handle
    // 0 names no device.
    for (const char* r : {"BTLocalDeviceRegisterForPowerUpdates: 0 (success)",
                          "BTLocalDeviceRegisterForPowerProfileStatistics: 101", "BTLocalDeviceReadPowerConsumption: 1",
                          "BTLocalDeviceReadAFHMap: 7"})
        EXPECT_TRUE(has(entitled.out, r)) << r << "\n" << entitled.out;
}

// A second device on the air, found by a scan through the tool, whose name and address the
// device routines then read through the handle the agent's list gives.
TEST_F(TethradctlTest, AScanFindsAPeerWhoseNameTheDeviceRoutinesRead) {
    using Bytes = std::vector<uint8_t>;
    auto& peerController = air.addController();
    vctest::TestHost peer(peerController.openSocketPair());
    const std::string name = "Peer Watch";
    Bytes nameField(248, 0), eir(241, 0);
    std::copy(name.begin(), name.end(), nameField.begin());
    eir[1] = static_cast<uint8_t>(name.size() + 1);
    eir[2] = 0x09;
    std::copy(name.begin(), name.end(), eir.begin() + 3);
    peer.command(0x0C03);
    EXPECT_EQ(peer.command(0x0C13, nameField), Bytes{0});
    EXPECT_EQ(peer.command(0x0C52, eir), Bytes{0});
    EXPECT_EQ(peer.command(0x0C1A, Bytes{0x03}), Bytes{0});  // inquiry and page scan
    char address[18];
    const auto& wire = peerController.address().wire;
    std::snprintf(address, sizeof address, "%02X:%02X:%02X:%02X:%02X:%02X", wire[5], wire[4], wire[3],
                  wire[2], wire[1], wire[0]);

    grant("com.zelko.server.bluetooth.discovery");
    ASSERT_TRUE(waitForPowerState("on"));
    PipedTool tool(root.path() + "/scan");
    PeerProcess& p = tool.process();
    auto send = [&](const std::string& line) { tool.send(line); };
    std::string out;
    // Reads the tool's lines until one that starts with `prefix` (or a scan-stopped callback).
    auto readUntil = [&](const std::string& prefix) {
        for (;;) {
            std::string line = p.readLine();
            out += line + "\n";
            if (line.rfind(prefix, 0) == 0 || line.empty()) return;
            std::istringstream words(line);
            std::string verb, id, callback, agent, event;
            words >> verb >> id >> callback >> agent >> event;
            if (id == "0xfa305" && event == "1") return;
        }
    };
    send("BTDiscoveryAgentCreate @session 1,1 0");
    readUntil("BTDiscoveryAgentCreate:");
    send("BTDiscoveryAgentStartScan @agent 0 0xffffffff");
    readUntil("callback 0xfa306");
    ASSERT_TRUE(has(out, "callback 0xfa306 ")) << out;
    for (const char* c : {"BTDiscoveryAgentGetDevices @agent 8", "BTDeviceGetName @found 248",
                          "BTDeviceGetAddressString @found 18", "BTDeviceGetName @found 10"}) {
        send(c);
        readUntil(std::string(c).substr(0, std::string(c).find(' ')) + ":");
    }
    tool.finish();
    for (std::string line = p.readLine(); !line.empty(); line = p.readLine()) out += line + "\n";
    EXPECT_EQ(p.wait(), 1) << out;  // the last name read has too small a buffer
    EXPECT_TRUE(has(out, "BTDiscoveryAgentGetDevices: 0 (success)\n  [0] bytes 4 ")) << out;
    EXPECT_TRUE(has(out, "BTDeviceGetName: 0 (success)\n  [0] text \"Peer Watch\"")) << out;
    EXPECT_TRUE(
        has(out, std::string("BTDeviceGetAddressString: 0 (success)\n  [0] text \"") + address + "\""))
        << out;
    EXPECT_TRUE(has(out, "BTDeviceGetName: 5 (buffer too small)")) << out;
}

// The local device's service records through the running daemon: one added is the device's
// (the same again is refused) and changes the extended inquiry response the controller holds,
// one removed is answered, and whether a service is supported follows the device's service set.
TEST_F(TethradctlTest, LocalServiceRecordsChangeTheInquiryResponse) {
    grant(rpc::kEntitlementController);
    ASSERT_TRUE(waitForPowerState("on"));
    zelko::testing::vcontroller::Controller* controller = air.controller(0);
    ASSERT_NE(controller, nullptr);
    const auto before = controller->sentCommand(0x0C52);
    auto r = tethradctl({"@" + root.writeFile("/services", "BTLocalDeviceAddService @device 0a0b 0c0d\n"
                                                           "BTLocalDeviceAddService @device 0a0b 0c0d\n"
                                                           "BTLocalDeviceIsServiceSupported @device 16\n"
                                                           "BTLocalDeviceIsServiceSupported @device 8192\n")});
    EXPECT_EQ(r.status, 1) << "the second add is refused: " << r.out;
    const std::string added = "BTLocalDeviceAddService: 0 (success)";
    const size_t first = r.out.find(added);
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_TRUE(has(r.out.substr(first + added.size()), "BTLocalDeviceAddService: 1")) << r.out;
    // A2DP is in this device's set, Braille is not.
    const size_t a2dp = r.out.find("BTLocalDeviceIsServiceSupported: 0 (success)\n  [0] word 1");
    ASSERT_NE(a2dp, std::string::npos) << r.out;
    EXPECT_TRUE(has(r.out.substr(a2dp + 1), "BTLocalDeviceIsServiceSupported: 0 (success)\n  [0] word 0")) << r.out;
    // The response is written on the stack's thread after the answer.
    std::optional<std::vector<uint8_t>> withRecord;
    EXPECT_TRUE(zelko::testing::waitUntil(
        [&] { return (withRecord = controller->sentCommand(0x0C52)).has_value() && withRecord != before; }, 10s,
        "an inquiry response with the record", daemon->pid()));

    auto removed = tethradctl({"BTLocalDeviceRemoveService", "@device", "0a0b", "0c0d"});
    EXPECT_TRUE(has(removed.out, "BTLocalDeviceRemoveService: 0 (success)")) << removed.out;
    EXPECT_TRUE(zelko::testing::waitUntil([&] { return controller->sentCommand(0x0C52) != withRecord; }, 10s,
                                          "an inquiry response without the record", daemon->pid()));
}

// A discovery agent's filter keys through the tool: at most 32 distinct keys of 1 to 2048
// bytes, a key held once; a destroyed agent is unknown.
TEST_F(TethradctlTest, ADiscoveryAgentsFilterKeysAreBoundedAndHeldOnce) {
    auto key = [](int n) {
        char hex[33];
        std::snprintf(hex, sizeof hex, "%032x", n + 1);
        return std::string(hex);
    };
    std::string commands = "BTDiscoveryAgentCreate @session 1,1 0\n";
    std::vector<std::string> expected = {"BTDiscoveryAgentCreate: 0"};
    auto add = [&](const std::string& routine, const std::string& bytes, int result) {
        commands += routine + " @agent " + bytes + "\n";
        expected.push_back(routine + ": " + std::to_string(result));
    };
    for (int i = 0; i < 32; ++i) add("BTDiscoveryAgentAddFilterKey", key(i), 0);
    add("BTDiscoveryAgentAddFilterKey", key(0), 0);  // already held
    add("BTDiscoveryAgentAddFilterKey", key(32), 4);
    add("BTDiscoveryAgentRemoveFilterKey", key(5), 0);
    add("BTDiscoveryAgentAddFilterKey", key(32), 0);
    add("BTDiscoveryAgentRemoveFilterKey", key(99), 0);  // none matched
    for (const char* routine : {"BTDiscoveryAgentAddFilterKey", "BTDiscoveryAgentRemoveFilterKey"}) {
        add(routine, "-", 3);
        add(routine, std::string(2 * 2049, 'a'), 3);
    }
    add("BTDiscoveryAgentAddFilterKey", std::string(2 * 2048, 'a'), 4);  // full again
    commands += "BTDiscoveryAgentDestroy @agent\n";
    expected.push_back("BTDiscoveryAgentDestroy: 0");
    add("BTDiscoveryAgentAddFilterKey", key(40), 7);
    // The released handle is no longer the caller's: the call service's gate answers first.
    commands += "BTDiscoveryAgentDestroy @agent\n";
    expected.push_back("BTDiscoveryAgentDestroy: 7");

    auto r = tethradctl({"@" + root.writeFile("/keys", commands)});
    std::vector<std::string> results;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("BTDiscoveryAgent", 0) == 0) results.push_back(line.substr(0, line.find(" (")));
    EXPECT_EQ(results, expected) << r.out;
    EXPECT_TRUE(has(log(), "Exceeded maximum amount of keys!"));
}

TEST_F(TethradctlTest, CommandsFromAFileShareOneSession) {
    std::string file = root.writeFile("/commands",
                                      "attach script\n"
                                      "BTLocalDeviceGetDefault @session\n"
                                      "BTLocalDeviceGetPowerState @device 0\n"
                                      "detach\n"
                                      "quit\n"
                                      "BTLocalDeviceGetPowerState @device 0\n");
    auto r = tethradctl({"@" + file});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "BTLocalDeviceGetDefault: 0 (success)")) << r.out;
    EXPECT_TRUE(has(r.out, "BTLocalDeviceGetPowerState: 0 (success)")) << r.out;
    // One attach and one detach: nothing after "quit" runs.
    EXPECT_EQ(r.out.find("attached session "), r.out.rfind("attached session ")) << r.out;
    EXPECT_EQ(r.out.find("detached session "), r.out.rfind("detached session ")) << r.out;
    EXPECT_TRUE(has(log(), "Sending 'session attached' event for session \"script-"));
}

TEST(Tethradctl, ListsTheRoutinesAndRefusesBadUsageBeforeCalling) {
    zelko::testing::ScratchRoot root;  // nothing serves the call service here
    auto list = tethradctl({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(has(list.out, "BTLocalDeviceGetPowerState WORD WORD -> WORD\n")) << list.out;
    EXPECT_TRUE(has(list.out,
                    "BTLocalDeviceSetModulePower WORD WORD WORD -> - [com.zelko.server.bluetooth.power]\n"));
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{}, 2},
        {{"--timeout", "x", "list"}, 2},
        {{"BTNoSuchRoutine"}, 2},
        {{"@/no/such/file"}, 2},
        {{"--bogus", "list"}, 2},
        {{"--help"}, 0},
        // Refused before a session is attached: with no daemon, an attach would answer 1.
        {{"BTLocalDeviceGetPowerState"}, 2},
        {{"BTLocalDeviceGetPowerState", "@device", "x"}, 2},
        {{"BTLocalDeviceGetPowerState", "@device", "0"}, 1},  // no daemon: no answer
    };
    for (const auto& c : cases) {
        auto r = tethradctl(c.args);
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]) << ": " << r.out;
        if (c.status == 2) {
            EXPECT_FALSE(has(r.out, "BTSessionAttach")) << r.out;
        }
    }
    // With no daemon, the tool names the socket it tried.
    PeerProcess p("/bin/sh", {"-c", "\"$0\" BTLocalDeviceGetPowerState @device 0 2>&1 >/dev/null", toolPath()});
    std::string said = p.readLine();
    p.wait();
    EXPECT_EQ(said, "tethradctl: nothing serves " + root(std::string("/var/run/tavel/") + rpc::kServiceName) +
                        " (ZELKO_ROOT is " + root.path() + ")");
}

TEST(Tethradctl, ShowsTheSdpRecordsTethradKeepsForADevice) {
    zelko::testing::ScratchRoot root;
    // A serial-port record as tethrad stores it after a query (its class list and RFCOMM
    // channel 1), under the device's address in the settings.
    const OI_DATAELEM classes[] = {OI_ELEMENT_UUID16(0x1101)};
    const OI_DATAELEM l2cap[] = {OI_ELEMENT_UUID16(0x0100)};
    const OI_DATAELEM rfcomm[] = {OI_ELEMENT_UUID16(0x0003), OI_ELEMENT_UINT8(1)};
    const OI_DATAELEM protocols[] = {{OI_DATAELEM_SEQ, 1, {.list = l2cap}},
                                     {OI_DATAELEM_SEQ, 2, {.list = rfcomm}}};
    SdpRecordSet records;
    records.records.push_back({OI_ELEMENT_UUID16(0x1101),
                               {{0x0001, {OI_DATAELEM_SEQ, 1, {.list = classes}}},
                                {0x0004, {OI_DATAELEM_SEQ, 2, {.list = protocols}}}}});
    std::vector<uint8_t> cache;
    ASSERT_TRUE(DeviceSettings::serializeSdpCache(records, cache));
    records.records.clear();  // the elements above are not the set's own
    ASSERT_TRUE(platform::prefs::setValue("02:00:5E:00:00:01",
                                          platform::Value::dictionary({{"SdpCache", platform::Value(cache)}}),
                                          platform::prefs::Domain(DeviceSettings::kDomain)));
    auto shown = tethradctl({"sdp", "02:00:5e:00:00:01"});
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_EQ(shown.out.rfind("record uuid16   id=\"SerialPort\"\t(0x1101)\n  attribute 0x0001\n", 0), 0u)
        << shown.out;
    EXPECT_TRUE(has(shown.out, "  attribute 0x0004\n")) << shown.out;
    EXPECT_TRUE(has(shown.out, "uuid16   id=\"RFCOMM\"\t(0x0003)\n")) << shown.out;
    EXPECT_TRUE(has(shown.out, "uint8   0x01\n")) << shown.out;
    // A device without records, and words that are no address.
    EXPECT_EQ(tethradctl({"sdp", "02:00:5E:00:00:09"}).status, 1);
    EXPECT_EQ(tethradctl({"sdp", "kitchen"}).status, 2);
    EXPECT_EQ(tethradctl({"sdp"}).status, 2);
}

TEST(TethradctlArguments, ReadByTheRoutinesFields) {
    using platform::machrpc::FieldValues;
    tethradctl::Handles handles{11u, 22u, 33u, 55u, 44u};
    struct Case {
        const char* routine;
        std::vector<std::string> words;
        bool ok;
    };
    const Case cases[] = {
        {"BTLocalDeviceGetPowerState", {"@device", "0x10"}, true},
        {"BTLocalDeviceGetPowerState", {"@device", "-1"}, true},
        {"BTLocalDeviceGetPowerState", {"@device"}, false},            // too few
        {"BTLocalDeviceGetPowerState", {"@device", "0", "0"}, false},  // too many
        {"BTLocalDeviceGetPowerState", {"@device", "4294967296"}, false},
        {"BTLocalDeviceGetPowerState", {"@device", "12z"}, false},
        {"BTLocalDeviceSetAFHMap", {"@device", "1,2,3"}, true},
        {"BTLocalDeviceSetAFHMap", {"@device", "1,2"}, false},
        {"BTDeviceSetUserName", {"@device", "my watch"}, true},
        {"BTLocalDeviceAddService", {"@device", "0a0B", "-"}, true},
        {"BTLocalDeviceAddService", {"@device", "0a0", "-"}, false},
        {"BTLocalDeviceAddService", {"@device", "zz", "-"}, false},
    };
    for (const auto& c : cases) {
        auto id = tethradctl::routineByName(c.routine);
        ASSERT_TRUE(id) << c.routine;
        FieldValues out;
        std::string error;
        EXPECT_EQ(tethradctl::parseArguments(*id, c.words, handles, nullptr, out, error), c.ok)
            << c.routine << " " << c.words.back() << ": " << error;
    }
    FieldValues out;
    std::string error;
    ASSERT_TRUE(tethradctl::parseArguments(*tethradctl::routineByName("BTLocalDeviceAddService"),
                                           {"@session", "0a0B", "-"}, handles, nullptr, out, error));
    EXPECT_EQ(std::get<uint32_t>(out[0]), 11u);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(out[1]), (std::vector<uint8_t>{0x0a, 0x0b}));
    EXPECT_TRUE(std::get<std::vector<uint8_t>>(out[2]).empty());
    ASSERT_TRUE(tethradctl::parseArguments(*tethradctl::routineByName("BTDiscoveryAgentStartScan"),
                                           {"@agent", "0", "0xffffffff"}, handles, nullptr, out, error));
    EXPECT_EQ(std::get<uint32_t>(out[0]), 33u);
    ASSERT_TRUE(tethradctl::parseArguments(*tethradctl::routineByName("BTDeviceGetName"), {"@found", "248"},
                                           handles, nullptr, out, error));
    EXPECT_EQ(std::get<uint32_t>(out[0]), 44u);
    ASSERT_TRUE(tethradctl::parseArguments(*tethradctl::routineByName("BTAccessoryManagerPlugDevice"),
                                           {"@manager", "@found"}, handles, nullptr, out, error));
    EXPECT_EQ(std::get<uint32_t>(out[0]), 55u);
    EXPECT_EQ(std::get<uint32_t>(out[1]), 44u);
    // The device a reply names: the first of a device list, or the device of an address.
    const auto agentList = *tethradctl::routineByName("BTDiscoveryAgentGetDevices");
    EXPECT_EQ(tethradctl::foundDevice(agentList, {std::vector<uint8_t>{0x02, 0x00, 0x03, 0x00, 9, 9, 9, 9}}),
              0x30002u);
    EXPECT_EQ(tethradctl::foundDevice(agentList, {std::vector<uint8_t>{}}), std::nullopt);
    EXPECT_EQ(tethradctl::foundDevice(*tethradctl::routineByName("BTDeviceFromAddress"), {7u}), 7u);
    EXPECT_EQ(tethradctl::foundDevice(*tethradctl::routineByName("BTAccessoryManagerRegisterDevice"), {8u}), 8u);
    EXPECT_EQ(tethradctl::foundDevice(rpc::kBTLocalDeviceGetPowerState, {7u}), std::nullopt);
    // A handle not known yet is an error, not a zero.
    EXPECT_FALSE(tethradctl::parseArguments(*tethradctl::routineByName("BTLocalDeviceGetPowerState"),
                                            {"@device", "0"}, {}, nullptr, out, error));
    EXPECT_FALSE(tethradctl::parseArguments(*tethradctl::routineByName("BTDiscoveryAgentStopScan"), {"@agent"}, {},
                                            nullptr, out, error));
    EXPECT_FALSE(tethradctl::parseArguments(*tethradctl::routineByName("BTAccessoryManagerGetDevices"),
                                            {"@manager", "8"}, {}, nullptr, out, error));
    EXPECT_EQ(tethradctl::formatResult(rpc::kBTLocalDeviceGetPowerState, 0, {0xFFFFFFFFu}),
              "BTLocalDeviceGetPowerState: 0 (success)\n  [0] word 4294967295 (0xffffffff) on\n");
    EXPECT_EQ(tethradctl::formatResult(rpc::kBTLocalDeviceGetPowerState, 0, {0xCAFEBABEu}),
              "BTLocalDeviceGetPowerState: 0 (success)\n  [0] word 3405691582 (0xcafebabe) busy\n");
    EXPECT_EQ(tethradctl::formatResult(rpc::kBTLocalDeviceGetPowerState, 0, {0xDEADBEEFu}),
              "BTLocalDeviceGetPowerState: 0 (success)\n  [0] word 3735928559 (0xdeadbeef) init failed\n");
}

}  // namespace

namespace {

// The tool as pairing agent: without the pairing entitlement the daemon refuses to register
// it; with it the agent starts (its "started" event arrives for no device), and a SIGTERM
// ends it, destroying the agent and detaching.
TEST_F(TethradctlTest, AsPairingAgentItNeedsThePairingEntitlementAndEndsOnSigterm) {
    auto refused = tethradctl({"agent", "accept"});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_TRUE(has(refused.out, "BTPairingAgentCreate: 3 ")) << refused.out;
    EXPECT_EQ(tethradctl({"agent", "maybe"}).status, 2);

    grant(rpc::kEntitlementPairing);
    PeerProcess p("tethradctl", {"agent", "accept", "0000"});
    std::string out;
    // The started event may come before or after the start's own answer: read until both came.
    bool started = false, answered = false;
    for (std::string line = p.readLine(); !line.empty(); line = p.readLine()) {
        out += line + "\n";
        started = started || line.rfind("callback 0xfa307 ", 0) == 0;
        answered = answered || line.rfind("BTPairingAgentStart: ", 0) == 0;
        if (started && answered) break;
    }
    // The status callback's word, the agent, event 0 and the no-device handle.
    EXPECT_TRUE(has(out, "BTPairingAgentStart: 0")) << out;
    std::istringstream words(out.substr(out.find("callback 0xfa307 ")));
    std::string verb, id;
    uint32_t callback = 0, agent = 0, event = 9, device = 0;
    words >> verb >> id >> callback >> agent >> event >> device;
    EXPECT_EQ(callback, 1u);
    EXPECT_NE(agent, 0u);
    EXPECT_EQ(event, 0u);
    EXPECT_EQ(device, 0xFFFF0001u);
    p.kill(SIGTERM);
    for (std::string line = p.readLine(); !line.empty(); line = p.readLine()) out += line + "\n";
    EXPECT_EQ(p.wait(), 0) << out;
    EXPECT_TRUE(has(out, "BTPairingAgentDestroy: 0")) << out;
    EXPECT_TRUE(has(out, "detached session ")) << out;

    // In a command session "@agent" names the pairing agent made last.
    root.writeFile("/pairing-commands",
                   "BTPairingAgentCreate @session 1,0,0,0,0 0\nBTPairingAgentStart @agent\nBTPairingAgentStart @agent\n");
    auto twice = tethradctl({"@" + root.path() + "/pairing-commands"});
    EXPECT_EQ(twice.status, 1) << twice.out;
    EXPECT_TRUE(has(twice.out, "BTPairingAgentStart: 0")) << twice.out;
    EXPECT_TRUE(has(twice.out, "BTPairingAgentStart: 160")) << twice.out;
}

// An agent whose daemon ends is registered with nobody: it says so and ends with 1 at once,
// not at the next Ctrl-C.
TEST_F(TethradctlTest, AsPairingAgentItEndsWhenTheDaemonGoes) {
    grant(rpc::kEntitlementPairing);
    PeerProcess p("/bin/sh", {"-c", "exec " + toolPath() + " agent accept 2>&1"});
    std::string out;
    for (std::string line = p.readLine(); !line.empty(); line = p.readLine()) {
        out += line + "\n";
        if (line.rfind("BTPairingAgentStart: ", 0) == 0) break;
    }
    ASSERT_TRUE(has(out, "BTPairingAgentStart: 0")) << out;
    daemon->kill(SIGTERM);
    ASSERT_EQ(daemon->wait(), 0);
    for (std::string line = p.readLine(); !line.empty(); line = p.readLine()) out += line + "\n";
    EXPECT_EQ(p.wait(), 1) << out;
    EXPECT_TRUE(has(out, "tethradctl: tethrad went away: the pairing agent is registered no more\n")) << out;
}

}  // namespace

namespace {

// Classic pairing end to end: the run's peer (its own host stack on a second controller of the
// air) opens its audio sink's signalling channel to tethrad, which asks for security; the
// tool, as pairing agent, is asked to confirm the number the peer shows and accepts. The key
// is kept in the key store, the device counts as paired, and after a stack restart the peer
// authenticates with the key: no second pairing. Once unpaired, with no agent, the peer's
// pairing is refused.
TEST_F(TethradctlTest, AsPairingAgentItConfirmsAPeersNumberAndTheKeyOutlivesAStackRestart) {
    zelko::testing::vcontroller::Controller& peerController = air.addController();
    ASSERT_TRUE(peerController.openFifos(root.path() + "/peerctrl"));
    root.writeFile("/peer/home/.keep", "");
    const std::string control = root.path() + "/peer.control";
    PeerProcess peer("../../testing/peerhost/peerhost",
                     {"--transport", "VIRT:VIRT:" + root.path() + "/peerctrl", "--control", control},
                     {{"ZELKO_ROOT", root.path() + "/peer"}, {"HOME", root.path() + "/peer/home"},
                      {"ZELKO_LOG_FILE", "/var/log/peer.log"}});
    auto ctl = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {"ctl", "--control", control});
        PeerProcess p("../../testing/peerhost/peerhost", std::move(words));
        std::string out;
        for (std::string line = p.readLine(); !line.empty(); line = p.readLine()) out += line + "\n";
        return ::Run{p.wait(), out};
    };
    ASSERT_EQ(ctl({"wait", "-t", "30", "le advertising on"}).status, 0) << "the peer did not come up";
    ASSERT_TRUE(waitForPowerState("on"));
    auto local = tethradctl({"BTLocalDeviceGetAddressString", "@device", "18"});
    const size_t quote = local.out.find("text \"");
    ASSERT_NE(quote, std::string::npos) << local.out;
    const std::string ours = local.out.substr(quote + 6, 17);
    const BD_ADDR theirs = stacktest::toBdAddr(peerController.address());
    char words[32];
    std::snprintf(words, sizeof words, "0x%02X%02X%02X%02X,0x%02X%02X", theirs.addr[3], theirs.addr[2],
                  theirs.addr[1], theirs.addr[0], theirs.addr[5], theirs.addr[4]);

    grant(std::vector<std::string>{rpc::kEntitlementPairing, rpc::kEntitlementController, rpc::kEntitlementPower});
    // The controller pages in only while a session asks for it to be connectable.
    PipedTool voter(root.path() + "/voter");
    // Answered 111 until the stack is up again after a restart.
    auto connectable = [&] {
        for (int i = 0; i < 100; ++i) {
            voter.send("BTLocalDeviceSetConnectable @device 1");
            std::string line = voter.process().readLine();
            while (!line.empty() && line.rfind("BTLocalDeviceSetConnectable:", 0) != 0) line = voter.process().readLine();
            if (line.rfind("BTLocalDeviceSetConnectable: 0", 0) == 0) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    ASSERT_TRUE(connectable());
    ASSERT_EQ(ctl({"pairing", "numeric"}).status, 0);
    PeerProcess agent("tethradctl", {"agent", "accept"});
    std::string agentOut;
    auto readAgentUntil = [&](const std::string& prefix) {
        for (std::string line = agent.readLine(); !line.empty(); line = agent.readLine()) {
            agentOut += line + "\n";
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    };
    ASSERT_TRUE(readAgentUntil("callback 0xfa307 ")) << agentOut;
    ASSERT_EQ(ctl({"sink", "connect", ours}).status, 0);
    ASSERT_TRUE(readAgentUntil("callback 0xfa30a ")) << agentOut;
    auto paired = ctl({"wait", "-t", "20", "classic paired"});
    EXPECT_TRUE(has(paired.out, "classic paired 0")) << paired.out;
    // The number the peer's user saw is the one the agent was asked to confirm, as numeric comparison.
    auto events = ctl({"events"}).out;
    const size_t confirm = events.find("classic confirm ");
    ASSERT_NE(confirm, std::string::npos) << events;
    const std::string number = events.substr(confirm + 16, events.find('\n', confirm) - confirm - 16);
    EXPECT_TRUE(has(agentOut, " " + number + " 4294967295 0\n")) << agentOut << events;

    // Paired for tethrad: the key store holds the peer's key, and the device says so.
    root.writeFile("/paired-commands", std::string("BTDeviceFromAddress @session ") + words + "\nBTDeviceIsPaired @found\n");
    auto isPaired = tethradctl({"@" + root.path() + "/paired-commands"});
    EXPECT_TRUE(has(isPaired.out, "BTDeviceIsPaired: 0 (success)\n  [0] word 4294967295")) << isPaired.out;
    EXPECT_TRUE(has(log(), "New link key created for device")) << "no key stored";
    // The keychain names the peer's items; their secrets are ciphertext.
    char peerText[18];
    std::snprintf(peerText, sizeof peerText, "%02X:%02X:%02X:%02X:%02X:%02X", theirs.addr[0], theirs.addr[1],
                  theirs.addr[2], theirs.addr[3], theirs.addr[4], theirs.addr[5]);
    std::string query = "sqlite3 -readonly " + root.path() +
                        "/var/Keychains/keychain-2.db \"SELECT count(*) FROM genp WHERE account = '" + peerText + "'\"";
    FILE* sql = ::popen(query.c_str(), "r");
    ASSERT_TRUE(sql);
    char items[32] = {};
    EXPECT_TRUE(std::fgets(items, sizeof items, sql));
    ::pclose(sql);
    EXPECT_GT(std::atoi(items), 0) << query;

    // A stack restart reads the key back; the peer's next channel authenticates with it.
    // The signalling channel may be gone already; the link goes with the stack restart anyway.
    ctl({"sink", "disconnect", ours});
    ASSERT_EQ(ctl({"clear"}).status, 0);
    EXPECT_EQ(tethradctl({"BTLocalDeviceReset", "@device"}).status, 0);
    ctl({"wait", "-t", "20", "classic disconnected"});
    ASSERT_TRUE(waitForPowerState("on"));
    ASSERT_TRUE(connectable());
    // The daemon answers SetConnectable before its controller scans for pages again after the
    // reset: a page that times out then (704) is made again, as a peer would.
    bool up = false;
    std::string tried;
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
        ASSERT_EQ(ctl({"clear"}).status, 0);
        ASSERT_EQ(ctl({"sink", "connect", ours}).status, 0);
        const std::string signalling = ctl({"wait", "-t", "20", "sink signalling "}).out;
        tried += signalling;
        up = has(signalling, "sink signalling up");
        if (!up && !has(signalling, " 704")) break;
    }
    EXPECT_TRUE(up) << tried << ctl({"events"}).out;
    EXPECT_FALSE(has(ctl({"events"}).out, "classic confirm")) << "paired again";
    agent.kill(SIGTERM);
    for (std::string line = agent.readLine(); !line.empty(); line = agent.readLine()) agentOut += line + "\n";
    EXPECT_EQ(agent.wait(), 0) << agentOut;
    size_t asked = 0;
    for (size_t p = agentOut.find("callback 0xfa30a "); p != std::string::npos; p = agentOut.find("callback 0xfa30a ", p + 1))
        ++asked;
    EXPECT_EQ(asked, 1u) << agentOut;

    // Unpaired, and with no agent the peer's next pairing is refused.
    voter.send("BTPairingAgentCreate @session 0,0,0,0,0 0");
    voter.send(std::string("BTDeviceFromAddress @session ") + words);
    voter.send("BTPairingAgentDeletePairing @agent @found");
    voter.send("BTPairingAgentDestroy @agent");
    std::string voterOut;
    for (std::string line = voter.process().readLine(); !line.empty(); line = voter.process().readLine()) {
        voterOut += line + "\n";
        if (line.rfind("BTPairingAgentDestroy:", 0) == 0) break;
    }
    EXPECT_TRUE(has(voterOut, "BTPairingAgentDeletePairing: 0")) << voterOut;
    ctl({"wait", "-t", "20", "classic disconnected"});
    ASSERT_EQ(ctl({"clear"}).status, 0);
    ASSERT_EQ(ctl({"sink", "connect", ours}).status, 0);
    auto refused = ctl({"wait", "-t", "20", "classic paired"});
    EXPECT_EQ(refused.status, 0) << ctl({"events"}).out;
    EXPECT_FALSE(has(refused.out, "classic paired 0")) << refused.out;
    EXPECT_TRUE(has(log(), "No pairing agent - rejecting pairing attempt"));
    EXPECT_TRUE(has(log(), "Sending 'device unpaired' event for device"));
    peer.kill(SIGTERM);
    peer.wait();
}

}  // namespace
