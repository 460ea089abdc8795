// Discovery over the air: the daemon's stack manager on one virtual controller, peers on others
// driven by raw HCI hosts (inquiry scan, their names and EIR), and a discovery agent of an
// in-process session whose callbacks record what it is told.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Server/core/CallbackMgr.h"
#include "Server/core/SessionManager.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/DiscoveryManager.h"
#include "Server/managers/DiscoveryScan.h"
#include "Server/managers/LocalDevice.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/managers/StackManager.h"
#include "Server/managers/tests/ControllerCommands.h"
#include "Server/managers/tests/FixedSystemMonitor.h"
#include "Server/managers/tests/LocalDeviceEvents.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "stack/runtime/fatal.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/TestHost.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

namespace vc = zelko::testing::vcontroller;
using vctest::operator+;
using Bytes = std::vector<uint8_t>;
using Texts = std::vector<std::string>;

class NoSettings : public DebugSettings {
  public:
    bool getBool(const std::string&, const std::string&, bool&) override { return false; }
    bool getInt(const std::string&, const std::string&, int32_t&) override { return false; }
};

OI_BOOL customerBuild() {
    return FALSE;
}
void ignoreEnding(OI_TERMINATE_KIND, int) {}

// What the agent's callbacks received, as "status E" or "device E <handle>", by the test that
// registered them (the context): a late event of an earlier test is not counted.
struct AgentEvents {
    std::mutex m;
    std::vector<std::pair<uintptr_t, std::string>> events;
    uintptr_t test = 0;
};
AgentEvents& agentEvents() {
    static AgentEvents* e = new AgentEvents();
    return *e;
}
void record(void* context, const std::string& what) {
    std::lock_guard<std::mutex> l(agentEvents().m);
    agentEvents().events.emplace_back(reinterpret_cast<uintptr_t>(context), what);
}
void statusCallback(uint32_t, uint32_t event, uint32_t, uint32_t, void* context) {
    record(context, "status " + std::to_string(event));
}
void deviceCallback(uint32_t, uint32_t event, uint32_t device, uint32_t, void* context) {
    record(context, "device " + std::to_string(event) + " " + std::to_string(device));
}

template <typename Pred>
bool eventually(Pred pred, int ms = 20000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// A peer controller with a host of raw HCI: it answers inquiries, with its name in the EIR or
// only to a remote name request.
struct Peer {
    vc::Controller& controller;
    vctest::TestHost host;
    Peer(vc::Air& air, const std::string& name, bool nameInEir)
        : controller(air.addController()), host(controller.openSocketPair()) {
        host.command(0x0C03);
        Bytes nameField(248, 0);
        std::copy(name.begin(), name.end(), nameField.begin());
        EXPECT_EQ(host.command(0x0C13, nameField), Bytes{0});
        if (nameInEir) {
            Bytes eir(240, 0);
            eir[0] = static_cast<uint8_t>(name.size() + 1);
            eir[1] = 0x09;
            std::copy(name.begin(), name.end(), eir.begin() + 2);
            EXPECT_EQ(host.command(0x0C52, Bytes{0} + eir), Bytes{0});
        }
        EXPECT_EQ(host.command(0x0C1A, Bytes{0x03}), Bytes{0});  // inquiry and page scan
    }
    BD_ADDR address() const {
        BD_ADDR a{};
        vc::Address w = controller.address();
        for (int i = 0; i < 6; ++i) a.addr[i] = w.wire[5 - i];
        return a;
    }
};

class DiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        OI_Fatal_SetTerminator(ignoreEnding);
        OI_SetBuildKindQuery(customerBuild);
        setenv("HOME", (root.path() + "/home/mobile").c_str(), 1);
        DebugSettings::install(&debug);
        monitor.hostname = "Discovery Watch";
        SystemMonitor::install(&monitor);
        DeviceSettings::install(&settings);
        DeviceManager::install(&devices);
        LocalDevice::install(&local);
        DiscoveryManager::install(&discovery);
        {
            std::lock_guard<std::mutex> l(agentEvents().m);
            agentEvents().events.clear();
            testNumber = ++agentEvents().test;
        }
        controller = &air.addController();
        std::string base = root.path() + "/ctrl";
        ASSERT_TRUE(controller->openFifos(base));
        setenv("BT_HCI_TRANSPORT", ("VIRT:VIRT:" + base).c_str(), 1);
        manager.addListener(&discovery);
        session = std::make_unique<local_device_test::EventSession>(local, "discovery-test");
    }
    void TearDown() override {
        if (agent) discovery.stopScanForAgent(agent.get());
        // Whatever scan runs ends before the stack goes, and its threads are done with the log.
        EXPECT_TRUE(eventually([&] { return discovery.isIdle(); }));
        settle();
        if (manager.state() == STACK_READY) manager.stop();
        manager.removeListener(&discovery);
        settle();
        agent.reset();
        session.reset();
        local.shutdown();
        DiscoveryManager::install(nullptr);
        LocalDevice::install(nullptr);
        DeviceManager::install(nullptr);
        DeviceSettings::install(nullptr);
        SystemMonitor::install(nullptr);
        DebugSettings::install(nullptr);
        OI_Fatal_SetTerminator(nullptr);
        OI_SetBuildKindQuery(nullptr);
        unsetenv("BT_HCI_TRANSPORT");
    }
    void start() { ASSERT_EQ(manager.start(), 0); }
    void settle() {
        for (int i = 0; i < 3; ++i) rootQueue().sync([] {});
        local_device_test::EventSession::drain();
    }
    std::shared_ptr<DiscoveryAgent> newAgent() {
        uint32_t handle = 0;
        auto a = discovery.createAgent(session->session, &handle);
        EXPECT_NE(handle, 0u);
        a->addCallbacks(handle, reinterpret_cast<BTCallback>(&statusCallback),
                        reinterpret_cast<BTCallback>(&deviceCallback), static_cast<BTContext>(testNumber));
        agentHandle = handle;
        return a;
    }
    Texts events() {
        local_device_test::EventSession::drain();
        std::lock_guard<std::mutex> l(agentEvents().m);
        Texts out;
        for (const auto& [test, what] : agentEvents().events)
            if (test == testNumber) out.push_back(what);
        return out;
    }
    size_t count(const std::string& e) {
        Texts v = events();
        return static_cast<size_t>(std::count(v.begin(), v.end(), e));
    }
    std::string deviceEvent(int event, Device* d) {
        return "device " + std::to_string(event) + " " +
               std::to_string(devices.getDeviceHandle(agentHandle, d));
    }
    std::vector<Bytes> commands(uint16_t opcode) const {
        return controller_commands::sent(*controller, opcode);
    }
    Texts localEvents() { return session->events(); }

    zelko::testing::ScratchRoot root;
    tethrad_test::LogCapture log{root};
    NoSettings debug;
    FixedSystemMonitor monitor;
    DeviceSettings settings;
    DeviceManager devices;
    vc::Air air;
    vc::Controller* controller = nullptr;
    StackManager manager;
    LocalDevice local{&manager};
    DiscoveryManager discovery;
    std::unique_ptr<local_device_test::EventSession> session;
    std::shared_ptr<DiscoveryAgent> agent;
    uint32_t agentHandle = 0;
    uintptr_t testNumber = 0;
};

// A classic scan for any device: the general inquiry of 4 periods with at most 64 answers; a
// peer whose EIR carried its complete name is found without a name request, the other one's
// name is asked for; the local device hears that discovery started and stopped.
TEST_F(DiscoveryTest, AClassicScanFindsEveryPeerAndAsksOnlyForMissingNames) {
    start();
    Peer named(air, "Named Peer", true), silent(air, "Silent Peer", false);
    agent = newAgent();
    ASSERT_EQ(agent->startScan(0, kDiscoveryMaskAny), 0);
    // The agent hears of the end first, the local device and the scanning flag after it.
    ASSERT_TRUE(eventually([&] { return count("status 1") == 1 && discovery.isIdle(); }));
    Device* a = devices.getDevice(named.address(), false);
    Device* b = devices.getDevice(silent.address(), false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->getName(), "Named Peer");
    EXPECT_EQ(b->getName(), "Silent Peer");
    Texts e = events();
    EXPECT_EQ(e.front(), "status 0");
    EXPECT_EQ(e.back(), "status 1");
    EXPECT_EQ(count(deviceEvent(0, a)), 1u);
    EXPECT_EQ(count(deviceEvent(0, b)), 1u);
    std::vector<Device*> found = agent->foundDevices();
    EXPECT_EQ(found.size(), 2u);

    std::vector<Bytes> inquiries = commands(0x0401);
    ASSERT_EQ(inquiries.size(), 1u);
    EXPECT_EQ(inquiries[0], (Bytes{0x33, 0x8B, 0x9E, 4, 64}));
    std::vector<Bytes> names = commands(0x0419);
    ASSERT_EQ(names.size(), 1u) << "only the peer without a name in its EIR";
    vc::Address w = silent.controller.address();
    EXPECT_EQ(Bytes(names[0].begin(), names[0].begin() + 6), Bytes(w.wire.begin(), w.wire.end()));
    EXPECT_TRUE(log.contains("Sending 'name changed' event for device"));

    Texts le = localEvents();
    EXPECT_NE(std::find(le.begin(), le.end(), "6:0"), le.end());
    EXPECT_NE(std::find(le.begin(), le.end(), "7:0"), le.end());
}

// Requests the stack cannot serve are results, with nothing queued: before the stack started,
// for kinds this system does not offer, and in device-under-test mode.
TEST_F(DiscoveryTest, ScanRequestsTheManagerCannotServeAreRefused) {
    agent = newAgent();
    EXPECT_EQ(agent->startScan(0, kDiscoveryMaskAny), kDiscoveryStackNotStarted);
    EXPECT_EQ(discovery.startNameRequest(devices.getDevice(BD_ADDR{{1, 2, 3, 4, 5, 6}}, true)),
              kDiscoveryStackNotStarted);
    start();
    for (uint32_t kind : {2u, 3u, 5u, 99u})
        EXPECT_EQ(agent->startScan(kind, 0x800), kDiscoveryKindNotAvailable) << kind;
    EXPECT_EQ(agent->mask(), 0x800u) << "the mask is stored also when the start is refused";
    EXPECT_EQ(discovery.queuedScans(), 0u);
    ASSERT_EQ(local.enableDeviceUnderTestMode(), 0);
    bool dut = false;
    ASSERT_TRUE(eventually([&] { return local.isInDeviceUnderTestMode(&dut) == 0 && dut; }));
    EXPECT_EQ(agent->startScan(0, kDiscoveryMaskAny), kDiscoveryDeviceUnderTest);
    EXPECT_EQ(agent->startScan(4, 0x1), kDiscoveryDeviceUnderTest);
    EXPECT_TRUE(log.contains("Unable to scan, device is in DUT mode"));
    EXPECT_TRUE(events().empty());
}

// While paused, agent scans queue up to 32 (the 33rd is refused and holds no reference to the
// agent), a name request still runs, and two pauses need two resumes before the queue runs.
TEST_F(DiscoveryTest, PausedScansQueueUpToALimitWhileNameRequestsStillRun) {
    start();
    Peer silent(air, "Silent Peer", false);
    agent = newAgent();
    discovery.pause();
    discovery.pause();
    EXPECT_EQ(discovery.pauseCount(), 2);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(agent->startScan(0, kDiscoveryMaskAny), 0) << i;
    const long before = agent.use_count();
    EXPECT_EQ(agent->startScan(0, kDiscoveryMaskAny), kDiscoveryQueueFull);
    EXPECT_EQ(agent.use_count(), before);

    Device* d = devices.getDevice(silent.address(), true);
    ASSERT_EQ(discovery.startNameRequest(d), 0);
    ASSERT_TRUE(eventually([&] { return d->getName() == "Silent Peer"; }));
    EXPECT_TRUE(log.contains("Name requests can't be paused. FULL STEAM AHEAD!"));
    EXPECT_TRUE(commands(0x0401).empty()) << "no inquiry while paused";
    EXPECT_EQ(discovery.queuedScans(), 32u);

    discovery.resume();
    settle();
    EXPECT_TRUE(commands(0x0401).empty()) << "still paused once";
    EXPECT_EQ(discovery.stopScanForAgent(agent.get()), 0) << "nothing of the agent runs";
    EXPECT_EQ(discovery.queuedScans(), 0u);
    EXPECT_EQ(agent.use_count(), before - 32);
    discovery.resume();
    discovery.resume();
    EXPECT_EQ(discovery.pauseCount(), 0);
    EXPECT_TRUE(log.contains("Tried to resume a scan that wasn't paused!"));
}

// Stopping the agent's running scan answers 400 and the scan ends as stopped, once; a
// connection being set up pauses the running scan the same way.
TEST_F(DiscoveryTest, ARunningScanStopsForItsAgentAndForAConnectionInProgress) {
    start();
    Peer named(air, "Named Peer", true);
    agent = newAgent();
    ASSERT_EQ(agent->startScan(0, kDiscoveryMaskAny), 0);
    ASSERT_TRUE(eventually([&] { return count("status 0") == 1 && !commands(0x0401).empty(); }));
    EXPECT_EQ(agent->stopScan(), kDiscoveryScanStopped);
    ASSERT_TRUE(eventually([&] { return count("status 1") == 1 && !discovery.isScanning(); }));
    EXPECT_TRUE(log.contains("Stopping current Bluetooth scan on behalf of discovery-test"));

    ASSERT_EQ(agent->startScan(0, kDiscoveryMaskAny), 0);
    ASSERT_TRUE(eventually([&] { return count("status 0") == 2; }));
    discovery.connectionInProgressChanged(true);
    ASSERT_TRUE(eventually([&] { return count("status 1") == 2; }));
    EXPECT_TRUE(log.contains("Pausing current Bluetooth scan"));
    ASSERT_EQ(agent->startScan(0, kDiscoveryMaskAny), 0);
    settle();
    EXPECT_EQ(count("status 0"), 2u) << "queued behind the pause";
    discovery.connectionInProgressChanged(false);
    ASSERT_TRUE(eventually([&] { return count("status 1") == 3; }));
    EXPECT_EQ(count("status 1"), 3u);
}

// A stack stop under a running scan lets it go at once: its agent hears "scan stopped", the stop
// does not wait for the scan's end, and nothing restarts.
TEST_F(DiscoveryTest, AStackStopUnderARunningScanDoesNotWaitForIt) {
    start();
    Peer named(air, "Named Peer", true);
    agent = newAgent();
    ASSERT_EQ(agent->startScan(0, kDiscoveryMaskAny), 0);
    ASSERT_TRUE(eventually([&] { return count("status 0") == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(manager.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
    ASSERT_TRUE(eventually([&] { return count("status 1") == 1; }));
    EXPECT_FALSE(discovery.isScanning());
    EXPECT_EQ(agent->startScan(0, kDiscoveryMaskAny), kDiscoveryStackNotStarted);
    settle();
    EXPECT_EQ(count("status 1"), 1u) << "the scan's late end reaches nobody";
    EXPECT_TRUE(eventually([&] { return discovery.isIdle(); })) << "the scan let go still ends";
}

// The in-range check with no paired device writes no short page timeout, restores 8192 slots
// (5.12 s) and ends at once.
TEST_F(DiscoveryTest, AnInRangeCheckWithoutPairedDevicesOnlyRestoresThePageTimeout) {
    start();
    agent = newAgent();
    const size_t writesBefore = commands(0x0C18).size();
    ASSERT_EQ(agent->startScan(4, 0x1), 0);
    ASSERT_TRUE(eventually([&] { return count("status 1") == 1; }));
    ASSERT_TRUE(eventually([&] { return commands(0x0C18).size() == writesBefore + 1; }));
    EXPECT_EQ(commands(0x0C18).back(), (Bytes{0x00, 0x20}));
}

// ---- The agent alone -----------------------------------------------------------------------

TEST_F(DiscoveryTest, FilterKeysAreBoundedAndHeldOnce) {
    agent = newAgent();
    std::vector<uint8_t> k16(16, 0xAB), big(kDiscoveryMaxKeyLength + 1, 1);
    EXPECT_EQ(agent->addKey(k16.data(), k16.size()), 0);
    EXPECT_EQ(agent->addKey(k16.data(), k16.size()), 0);
    EXPECT_EQ(agent->keyCount(), 1u);
    for (auto [bytes, length] : std::vector<std::pair<const uint8_t*, size_t>>{
             {nullptr, 4}, {k16.data(), 0}, {big.data(), big.size()}}) {
        EXPECT_EQ(agent->addKey(bytes, length), kDiscoveryBadKey) << length;
        EXPECT_EQ(agent->removeKey(bytes, length), kDiscoveryBadKey) << length;
    }
    for (uint8_t i = 1; i < 32; ++i) ASSERT_EQ(agent->addKey(&i, 1), 0);
    uint8_t extra = 200;
    EXPECT_EQ(agent->addKey(&extra, 1), kDiscoveryTooManyKeys);
    EXPECT_TRUE(log.contains("Exceeded maximum amount of keys!"));
    EXPECT_EQ(agent->removeKey(k16.data(), k16.size()), 0);
    EXPECT_EQ(agent->removeKey(k16.data(), k16.size()), 0) << "nothing left to remove is no error";
    EXPECT_EQ(agent->addKey(&extra, 1), 0);
    EXPECT_EQ(agent->keyCount(), 32u);
}

// A found device that is no longer seen is lost only when 20 s passed since it was last seen and
// it survived one sweep: last seen 25 s ago, it goes at the second sweep after it was found.
TEST_F(DiscoveryTest, ADeviceUnseenForTwentySecondsIsLostAtTheSecondSweep) {
    agent = newAgent();
    Device* d = devices.getDevice(BD_ADDR{{1, 2, 3, 4, 5, 6}}, true);
    PropertyTime old = PropertyTime::now();
    old.seconds -= 25;
    d->setLastSeen(old);
    agent->deviceFound(d);
    agent->deviceFound(d);
    EXPECT_EQ(count(deviceEvent(0, d)), 1u) << "found once";
    agent->scanStarted();
    EXPECT_EQ(agent->foundDevices().size(), 1u);
    agent->scanStarted();
    EXPECT_TRUE(agent->foundDevices().empty());
    EXPECT_EQ(count(deviceEvent(1, d)), 1u);
    agent->deviceLost(d);
    EXPECT_EQ(count(deviceEvent(1, d)), 1u) << "a device not found is not lost again";
}

// The filter-key agent: a device whose cached SDP no longer holds any key while it matched
// before is matched once more (so the agent reports the change) and then no longer.
TEST_F(DiscoveryTest, AKeyThatLeftTheSdpRecordsMatchesOnceMore) {
    agent = newAgent();
    agent->startScan(0, kDiscoveryMaskKeys);
    const uint8_t key[] = {'k', 'e', 'y'};
    agent->addKey(key, sizeof key);
    Device* d = devices.getDevice(BD_ADDR{{1, 2, 3, 4, 5, 7}}, true);
    std::map<uint16_t, OI_DATAELEM> attributes;
    const OI_DATAELEM name = OI_ELEMENT_TEXT("Other", 5);
    ASSERT_TRUE(copySdpDataElement(&attributes[0x0100], &name));
    d->setSdpAttributes(OI_ELEMENT_UUID16(0x1115), attributes);
    for (auto& [id, e] : attributes) freeSdpDataElement(&e);
    ASSERT_TRUE(d->hasSdpRecords());
    d->sdpMatched = true;
    uint32_t needs = 0;
    EXPECT_TRUE(agent->evaluateDevice(d, &needs, false));
    EXPECT_FALSE(d->sdpMatched);
    EXPECT_TRUE(log.contains("SDP previously matched for device"));
    EXPECT_FALSE(agent->evaluateDevice(d, &needs, false));
    EXPECT_EQ(needs, 0u);
}

// Events for a session that went away prune its registrations; for "scan stopped" quietly.
TEST_F(DiscoveryTest, EventsForAVanishedSessionPruneItsRegistrations) {
    agent = newAgent();
    session.reset();
    agent->scanStopped();
    EXPECT_FALSE(log.contains("Found invalid handle - removing associated callbacks"));
    agent->scanStarted();
    EXPECT_FALSE(log.contains("Found invalid handle")) << "already pruned";
    EXPECT_TRUE(events().empty());
}

// ---- Local services in the EIR -------------------------------------------------------------

// A session's service changes the EIR's vendor record: a peer's inquiry reads the new counter
// and the key's bit in the record.
TEST_F(DiscoveryTest, AnAnnouncedServiceReachesPeersInTheEir) {
    start();
    local.setSessionWantsDiscoverable(session->handle, true);
    Peer reader(air, "Reader", false);
    const std::string key = "com.example.tether";
    const std::string value = "on";
    ASSERT_EQ(local.addService(session->handle, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                               reinterpret_cast<const uint8_t*>(value.data()), value.size()),
              0);
    const Bytes record = {0xFF, 0x00, 0x4C, 0x02, 0x24, 0x02, 0x01};
    auto recordIn = [&](const Bytes& eir) {
        return std::search(eir.begin(), eir.end(), record.begin(), record.end());
    };
    ASSERT_TRUE(eventually([&] {
        std::vector<Bytes> writes = commands(0x0C52);
        return !writes.empty() && recordIn(writes.back()) != writes.back().end();
    })) << "our EIR carries the record with counter 1";
    ASSERT_TRUE(eventually([&] {
        std::vector<Bytes> modes = commands(0x0C1A);
        return !modes.empty() && (modes.back()[0] & 1);
    }));

    // Extended inquiry results, which the default event mask leaves out.
    ASSERT_EQ(reader.host.command(0x0C01, Bytes(8, 0xFF)), Bytes{0});
    ASSERT_EQ(reader.host.command(0x0C45, Bytes{2}), Bytes{0});
    reader.host.send(0x0401, Bytes{0x33, 0x8B, 0x9E, 2, 1});
    auto result = reader.host.event(0x2F, std::chrono::milliseconds(10000));
    ASSERT_TRUE(result);
    Bytes p = result->params();
    ASSERT_EQ(p.size(), 255u);
    Bytes eir(p.begin() + 15, p.end());
    auto at = recordIn(eir);
    ASSERT_NE(at, eir.end());
    Bytes bloom(at + 7, at + 7 + 32);
    uint8_t bit = bloomFilterBit(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    EXPECT_TRUE((bloom[bit / 8] >> (bit % 8)) & 1);
    EXPECT_EQ(std::count_if(bloom.begin(), bloom.end(), [](uint8_t b) { return b != 0; }), 1);
}

// A scan object whose last holder lets go only while the process exits, after the static objects
// of the managers' library went (its own queue's work can still be finishing then). The holder is
// a static object of this file, made before the library's own and so destroyed after them.
class NoScanListener : public DiscoveryScanListener {
  public:
    void scanStarted(BaseScanObj*) override {}
    void deviceChanged(Device*) override {}
    void nameChanged(Device*) override {}
    void deviceFound(Device*) override {}
    void deviceLost(Device*) override {}
    void scanCompleted(BaseScanObj*, int) override {}
    bool evaluateDevice(Device*, uint32_t*, bool) override { return false; }
};
std::shared_ptr<BaseScanObj> heldToTheEnd;

TEST(DiscoveryScanExit, AScanLetGoAfterTheStaticObjectsWentLeavesCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static NoScanListener owner;
            heldToTheEnd = std::make_shared<ScanObj>(&owner);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
