// The LE connection manager over the virtual air: our stack connects to an advertising peer
// stack through the white list, is told of the link, its readiness and its end (local, remote,
// lost), cancels the procedure to add or drop devices while it runs, and keeps devices beyond
// its white-list limit waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <unistd.h>

#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/le/LeConnectionManager.h"
#include "Server/le/tests/LeDeviceDouble.h"
#include "Server/managers/StackChipsetHost.h"
#include "Server/platform/Chipset.h"
#include "stack/le/le_whitelist.h"
#include "stack/runtime/stackwrapper.h"
#include "platform/sysstate/SystemState.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/two_stack_fixture.h"
#include "testing/vcontroller/Controller.h"

namespace {

using letest::LeDeviceDouble;

// What the connection listeners heard, in order.
class Heard : public LeConnectionListener {
  public:
    void deviceConnected(const LeDeviceId& d) override { push("connected " + std::to_string(d[15])); }
    void deviceDisconnected(const LeDeviceId& d, int reason) override {
        push("disconnected " + std::to_string(d[15]) + " " + std::to_string(reason));
    }
    void deviceStateChanged(const LeDeviceId& d, bool awake) override {
        push("state " + std::to_string(d[15]) + " " + (awake ? "awake" : "asleep"));
    }
    void rssiThresholdCrossed(const LeDeviceId& d, bool low, int8_t rssi) override {
        push("rssi " + std::to_string(d[15]) + " " + (low ? "low " : "high ") + std::to_string(rssi));
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> g(m_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

  private:
    void push(std::string line) {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(std::move(line));
    }
    std::mutex m_;
    std::vector<std::string> lines_;
};

// A peer's connection parameter request, judged without and with parameters of our own.
TEST(ConnectionParameterPolicy, RequestsAreScaledAcceptedOrRefused) {
    using Record = LeConnectionManager::ParameterRecord;
    const Record ours{20, 30, 8};  // 20 to 30 ms asked for the link, 8 packet pairs
    const struct {
        uint16_t min, max, latency, timeout;
        const Record* record;
        bool accept;
        uint16_t outMin, outMax, cel;
    } cases[] = {
        // 7.5-10 ms: raised to 30 ms, and 15 ms of range.
        {6, 8, 0, 200, nullptr, true, 24, 36, 12},
        // Exactly 30 ms needs no range.
        {24, 24, 0, 200, nullptr, true, 24, 24, 12},
        // 500 ms with latency 4: the range makes it 515 ms, more than 2 s between sync-ups.
        {400, 400, 4, 600, nullptr, false, 400, 400, 12},
        // More than 6 s of supervision timeout.
        {24, 36, 0, 700, nullptr, false, 24, 36, 12},
        // A timeout shorter than three of the longest sync-up intervals (3 x 45 ms).
        {24, 36, 0, 13, nullptr, false, 24, 36, 12},
        // Out of range in each field.
        {5, 36, 0, 200, nullptr, false, 5, 36, 12},
        {24, 3201, 0, 200, nullptr, false, 24, 3201, 12},
        {36, 24, 0, 200, nullptr, false, 36, 24, 12},
        {24, 36, 501, 200, nullptr, false, 24, 36, 12},
        {24, 36, 0, 9, nullptr, false, 24, 36, 12},
        // A latency above 30 only with parameters of our own.
        {24, 36, 31, 3200, nullptr, false, 24, 36, 12},
        // With our own parameters: no scaling, the maximum taken from ours, our event length.
        {16, 40, 0, 200, &ours, true, 16, 24, 8},
        // Below our minimum.
        {8, 40, 0, 200, &ours, false, 8, 40, 12},
    };
    for (const auto& c : cases) {
        const auto a = LeConnectionManager::decideParameterRequest(c.min, c.max, c.latency, c.timeout, c.record);
        EXPECT_EQ(a.accept, c.accept) << c.min << "-" << c.max << " lat " << c.latency << " to " << c.timeout;
        if (!c.accept) continue;
        EXPECT_EQ(a.min, c.outMin) << c.min << "-" << c.max;
        EXPECT_EQ(a.max, c.outMax) << c.min << "-" << c.max;
        EXPECT_EQ(a.cel, c.cel) << c.min << "-" << c.max;
    }
}

TEST(PrioritizationThreshold, IsThreeQuartersOfTheSupervisionTimeoutInConnectionEvents) {
    const struct {
        uint16_t interval, timeout;
        uint8_t events;
    } cases[] = {
        {24, 200, 50},    // 30 ms, 2 s
        {40, 100, 15},    // 50 ms, 1 s: 750 / 50
        {6, 3200, 255},   // 7.5 ms, 32 s: 3200, capped
        {3200, 10, 0},    // 4 s, 100 ms
        {0, 200, 255},    // a link without an interval yet is never given less
    };
    for (const auto& c : cases)
        EXPECT_EQ(LeConnectionManager::prioritizationThreshold(c.interval, c.timeout), c.events)
            << c.interval << " " << c.timeout;
}

class ConnectionManagerAir : public l2captest::TwoStackFixture {
  public:
    ConnectionManagerAir() { withLe = true; }
    void SetUp() override {
        TwoStackFixture::SetUp();
        if (HasFatalFailure()) return;
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
        std::array<uint8_t, 6> bytes;
        std::copy(a.begin() + 1, a.end(), bytes.begin());
        devices.add(peer, LeDeviceDouble::address(a[0], bytes));
        // Two devices nobody on the air has.
        devices.add(absent, LeDeviceDouble::address(1, {0xC1, 0x11, 0x22, 0x33, 0x44, 0x55}));
        devices.add(absent2, LeDeviceDouble::address(1, {0xC2, 0x11, 0x22, 0x33, 0x44, 0x55}));
        leConnectionListeners().addListener(&heard);
        m->stackWillStart();
        m->stackDidStart();
        ASSERT_EQ(TwoStackFixture::peer("adv on"), (std::vector<std::string>{"status 0"}));
    }
    void TearDown() override {
        // Links and procedures end while our stack still runs, so the stop finds nothing to wait for.
        for (const LeDeviceId& d : m->getConnectedDevices()) m->disconnect(d);
        for (const LeDeviceId& d : m->getPendingDevices()) m->disconnect(d);
        waitFor([this] {
            return m->getConnectedDevices().empty() && m->getPendingDevices().empty() &&
                   m->controllerState() == LeConnectionManager::Idle;
        });
        m->stackWillStop();
        m->setMaxWhiteListSizeForTesting(0);
        m->forgetParameterRequestsForTesting();
        lowEnergyQueue().sync([] { AppManager::instance()->resetForTesting(); });
        leConnectionListeners().removeListener(&heard);
        TwoStackFixture::TearDown();
    }
    // Runs our stack until `done` holds. `done` is asked without the stack lock: the manager
    // takes its own lock before the stack's.
    bool waitFor(const std::function<bool()>& done, int realMs = 20000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            waitOursUntil([] { return false; }, 10);
        }
        return true;
    }
    bool waitHeard(const std::string& prefix, size_t times = 1) {
        return waitFor([&] { return heard.count(prefix) >= times; });
    }
    bool waitState(LeConnectionManager::ControllerState s) {
        return waitFor([&] { return m->controllerState() == s; });
    }
    // On the controller's white list (as the controller confirmed it: adds and removals are
    // commands that complete later).
    bool onWhiteList(const LeDeviceId& d) {
        LeDeviceAddress a;
        devices.getAddress(d, a);
        OI_UINT8 bytes[7] = {a.type};
        std::copy(a.bytes.begin(), a.bytes.end(), bytes + 1);
        OI_StackLock();
        const bool on = LE_WhiteList_Contains(bytes);
        OI_StackUnlock();
        return on;
    }
    void connectPeer() {
        ASSERT_EQ(m->connect(peer), 0);
        ASSERT_TRUE(waitHeard("connected 66")) << "no link to the peer";
        ASSERT_TRUE(waitFor([&] { return m->isConnectionReady(peer); })) << "the link never got ready";
    }

    // The idle-sleep assertions' records go below it.
    zelko::testing::ScratchRoot root;
    LeConnectionManager* m = LeConnectionManager::instance();
    LeDeviceDouble devices;
    Heard heard;
    const LeDeviceId peer = LeDeviceDouble::id(66), absent = LeDeviceDouble::id(1),
                     absent2 = LeDeviceDouble::id(2), unknown = LeDeviceDouble::id(9);
};

TEST_F(ConnectionManagerAir, ConnectsThroughTheWhiteListAndDisconnectsLocally) {
    EXPECT_EQ(m->connect(unknown), 8);
    EXPECT_EQ(m->disconnect(unknown), kLeResultNotConnected);
    EXPECT_EQ(m->getConnectionRole(peer), 255);

    ASSERT_EQ(m->connect(peer), 0);
    ASSERT_TRUE(waitHeard("connected 66"));
    ASSERT_TRUE(waitFor([&] { return m->isConnectionReady(peer); }));
    EXPECT_TRUE(m->isConnected(peer));
    EXPECT_EQ(m->getConnectedDevices(), (std::vector<LeDeviceId>{peer}));
    EXPECT_TRUE(m->getPendingDevices().empty());
    EXPECT_TRUE(waitFor([&] { return !onWhiteList(peer); })) << "a connected device leaves the white list";
    EXPECT_EQ(m->getConnectionRole(peer), 0) << "we are central";
    EXPECT_FALSE(m->isLinkEncrypted(peer));
    EXPECT_EQ(m->controllerState(), LeConnectionManager::Idle);
    EXPECT_EQ(m->connect(peer), kLeResultAlreadyConnected);
    ASSERT_NE(m->linkOf(peer), nullptr);
    EXPECT_EQ(m->deviceForLink(m->linkOf(peer)), peer);

    // The peer, our slave, asks for 20-35 ms: the link gets 30-45 ms instead.
    ASSERT_EQ(TwoStackFixture::peer("leupdate 16 28 0 200"), (std::vector<std::string>{"status 0"}));
    const std::string update = waitPeer("leparams ", 20000);
    ASSERT_FALSE(update.empty()) << "the peer's request was not answered";
    const unsigned interval = std::stoul(update.substr(std::string("leparams ").size()));
    EXPECT_GE(interval, 24u) << update;
    EXPECT_LE(interval, 36u) << update;

    // Latency presets apply on the links where we are master; out-of-range ones are refused.
    EXPECT_EQ(m->applyLatencyPreset(peer, 7, false), 3);
    EXPECT_EQ(m->applyLatencyPreset(peer, 1, true), 0)
        << "a peripheral's preset does not touch our master link";
    EXPECT_EQ(m->applyLatencyPreset(peer, 1, false), 0);
    EXPECT_FALSE(waitPeer("leparams ", 20000).empty()) << "the peer never saw the update";
    EXPECT_EQ(m->applyLatencyPreset(absent, 0, false), 3);

    ASSERT_EQ(m->disconnect(peer), 0);
    ASSERT_TRUE(waitHeard("disconnected 66"));
    EXPECT_EQ(heard.lines(), (std::vector<std::string>{"connected 66", "disconnected 66 0"}));
    EXPECT_FALSE(m->isConnected(peer));
    EXPECT_EQ(m->getConnectionRole(peer), 255);
    EXPECT_EQ(m->disconnect(peer), kLeResultNotConnected);
    EXPECT_FALSE(waitPeer("ledisc ", 10000).empty());
    // The device manager heard the white list, the link and its role, so the linked device was
    // kept in memory and took a connected position each way.
    EXPECT_EQ(devices.marks(peer), (std::vector<std::string>{"connecting 1", "connecting 0", "last 1", "connected 1",
                                                             "central 1", "last 0", "connected 0"}));
}

TEST_F(ConnectionManagerAir, RemoteDisconnectionAndLinkLossReachTheListenersWithTheirResults) {
    connectPeer();
    ASSERT_EQ(TwoStackFixture::peer("ledisconnect"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitHeard("disconnected 66"));
    EXPECT_EQ(heard.lines().back(), "disconnected 66 313");

    ASSERT_EQ(TwoStackFixture::peer("adv on"), (std::vector<std::string>{"status 0"}));
    ASSERT_EQ(m->connect(peer), 0);
    ASSERT_TRUE(waitHeard("connected 66", 2));
    // The peer's controller restarts on its own: our side sees the link time out.
    peerController()->spontaneousReset(false);
    ASSERT_TRUE(waitHeard("disconnected 66", 2));
    EXPECT_EQ(heard.lines().back(), "disconnected 66 307");
    EXPECT_TRUE(m->getConnectedDevices().empty());
}

TEST_F(ConnectionManagerAir, AConnectWhileTheProcedureRunsCancelsItAndRestartsWithBothDevices) {
    ASSERT_EQ(m->connect(absent), 0);
    ASSERT_TRUE(waitState(LeConnectionManager::Connecting));
    EXPECT_TRUE(waitFor([&] { return onWhiteList(absent); }));
    // The peer joins only once the running procedure has been cancelled.
    ASSERT_EQ(m->connect(peer), 0);
    ASSERT_TRUE(waitHeard("connected 66"));
    EXPECT_TRUE(m->isConnected(peer));
    // The absent device stays on the white list and the procedure goes on for it.
    EXPECT_EQ(m->getPendingDevices(), (std::vector<LeDeviceId>{absent}));
    EXPECT_TRUE(waitFor([&] { return onWhiteList(absent); }));
    ASSERT_TRUE(waitState(LeConnectionManager::Connecting));

    // Dropping the absent device cancels the procedure and takes it off the white list after.
    ASSERT_EQ(m->disconnect(absent), 0);
    ASSERT_TRUE(waitFor([&] { return m->getPendingDevices().empty(); }));
    ASSERT_TRUE(waitState(LeConnectionManager::Idle));
    EXPECT_TRUE(waitFor([&] { return !onWhiteList(absent); }));
    EXPECT_EQ(heard.lines(), (std::vector<std::string>{"connected 66"}))
        << "an attempt that ends is not reported";
}

TEST_F(ConnectionManagerAir, ACancelledConnectToAnAbsentDeviceLeavesNothingBehind) {
    ASSERT_EQ(m->connect(absent), 0);
    ASSERT_TRUE(waitState(LeConnectionManager::Connecting));
    ASSERT_EQ(m->disconnect(absent), 0);
    ASSERT_TRUE(waitFor([&] { return m->getPendingDevices().empty(); }));
    ASSERT_TRUE(waitState(LeConnectionManager::Idle));
    EXPECT_TRUE(waitFor([&] { return !onWhiteList(absent); }));
    EXPECT_EQ(m->disconnect(absent), kLeResultNotConnected);
    EXPECT_TRUE(heard.lines().empty());
}

TEST_F(ConnectionManagerAir, AConnectAskedForWhileTheStackIsDownIsMadeWhenItStarts) {
    m->stackWillStop();
    ASSERT_EQ(m->connect(peer), 0);
    EXPECT_EQ(m->getPendingDevices(), (std::vector<LeDeviceId>{peer}));
    // The request's own attempt finds nothing to start while the stack is down.
    lowEnergyQueue().sync([] {});
    EXPECT_EQ(m->controllerState(), LeConnectionManager::Idle);
    m->stackWillStart();
    m->stackDidStart();
    ASSERT_TRUE(waitHeard("connected 66")) << "the waiting request was never started";
    EXPECT_TRUE(m->getPendingDevices().empty());
    EXPECT_TRUE(m->overflowDevices().empty());
}

// The controller's vendor events on a link come in on the stack thread through the daemon's
// chipset host and reach the listeners in order; a report on a link nobody holds is dropped.
TEST_F(ConnectionManagerAir, TheControllersReportsOnALinkReachTheListeners) {
    installLeConnectionManager(m);
    installStackChipsetHost();
    connectPeer();
    OI_HCI_CONNECTION* link = m->linkOf(peer);
    ASSERT_NE(link, nullptr);
    int elsewhere = 0;
    OI_HCI_CONNECTION* stranger = reinterpret_cast<OI_HCI_CONNECTION*>(&elsewhere);
    ChipsetHost* host = ChipsetHost::instance();
    host->remoteSleepState(link, false);
    host->remoteSleepState(stranger, false);
    host->rssiThresholdCrossed(stranger, true, -90);
    host->rssiThresholdCrossed(link, true, -80);
    host->rssiThresholdCrossed(link, false, -40);
    host->remoteSleepState(link, true);
    EXPECT_TRUE(waitHeard("state 66 awake"));
    EXPECT_EQ(heard.lines(), (std::vector<std::string>{"connected 66", "state 66 asleep", "rssi 66 low -80",
                                                       "rssi 66 high -40", "state 66 awake"}));
    ChipsetHost::install(nullptr);
    installLeConnectionManager(nullptr);
}

// A connection procedure in its fast-scan period keeps the system awake, and so does each
// disconnection for a while; nothing stays held.
TEST_F(ConnectionManagerAir, TheFastScanAndEachDisconnectionHoldAnIdleSleepAssertion) {
    const std::string prefix = "com.zelko.bluetooth.LeConnectionManager.";
    auto held = [&] {
        std::vector<std::string> names;
        for (const auto& r : platform::sysstate::listPowerAssertions())
            if (r.pid == ::getpid() && r.name.rfind(prefix, 0) == 0) names.push_back(r.name.substr(prefix.size()));
        return names;
    };
    ASSERT_EQ(m->connect(absent), 0);
    ASSERT_TRUE(waitState(LeConnectionManager::Connecting));
    EXPECT_EQ(held(), (std::vector<std::string>{"HighPriorityScan"}));
    ASSERT_EQ(m->disconnect(absent), 0);
    ASSERT_TRUE(waitFor([&] { return m->getPendingDevices().empty(); }));
    ASSERT_TRUE(waitState(LeConnectionManager::Idle));
    EXPECT_TRUE(held().empty());

    connectPeer();
    ASSERT_TRUE(waitState(LeConnectionManager::Idle));
    EXPECT_TRUE(held().empty()) << "the procedure ended with the link";
    ASSERT_EQ(m->disconnect(peer), 0);
    ASSERT_TRUE(waitHeard("disconnected 66"));
    EXPECT_EQ(held(), (std::vector<std::string>{"DisconnectionTimer"}));
    EXPECT_TRUE(waitFor([&] { return held().empty(); })) << "the disconnection's assertion was never released";
}

TEST_F(ConnectionManagerAir, DevicesBeyondTheLimitWaitAndMoveUpWhenOneConnects) {
    // The peer is out of reach until the three requests are in.
    ASSERT_EQ(TwoStackFixture::peer("adv off"), (std::vector<std::string>{"status 0"}));
    m->setMaxWhiteListSizeForTesting(2);
    for (const LeDeviceId& d : {absent, peer, absent2}) {
        ASSERT_EQ(m->connect(d), 0);
        ASSERT_TRUE(waitState(LeConnectionManager::Connecting));
    }
    ASSERT_TRUE(waitFor([&] { return m->overflowDevices() == std::vector<LeDeviceId>{absent2}; }));
    EXPECT_TRUE(waitFor([&] { return !onWhiteList(absent2); }));
    EXPECT_EQ(m->connect(absent2), 0) << "an overflowed device is pending";
    EXPECT_EQ(m->connect(absent), 0) << "a white-listed device is pending";
    EXPECT_EQ(m->getPendingDevices(), (std::vector<LeDeviceId>{absent, peer, absent2}));

    ASSERT_EQ(TwoStackFixture::peer("adv on"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitHeard("connected 66"));
    ASSERT_TRUE(waitFor([&] { return onWhiteList(absent2); })) << "the waiting device never moved up";
    EXPECT_TRUE(m->overflowDevices().empty());
    EXPECT_EQ(m->getPendingDevices(), (std::vector<LeDeviceId>{absent, absent2}));

    // An overflowed device leaves its list without the controller.
    m->setMaxWhiteListSizeForTesting(1);
    const LeDeviceId third = LeDeviceDouble::id(3);
    devices.add(third, LeDeviceDouble::address(1, {0xC3, 0x11, 0x22, 0x33, 0x44, 0x55}));
    ASSERT_TRUE(waitState(LeConnectionManager::Connecting));
    ASSERT_EQ(m->connect(third), 0);
    ASSERT_TRUE(waitFor([&] { return m->overflowDevices() == std::vector<LeDeviceId>{third}; }));
    ASSERT_EQ(m->disconnect(third), 0);
    ASSERT_TRUE(waitFor([&] { return m->overflowDevices().empty(); }));
}

}  // namespace
