// The accessory registry: plugging, the auto-pairing queue and its triggers, and the fan-out of
// accessory events to the sessions that asked for them (through the real callback manager).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <vector>

#include "Server/accessory/AccessoryManager.h"
#include "Server/core/CallbackMgr.h"
#include "Server/core/SessionManager.h"
#include "Server/managers/Device.h"
#include "Server/managers/PowerEventListener.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

struct Delivery {
    uint32_t manager, event, device, value;
    uintptr_t context;
    bool operator==(const Delivery&) const = default;
};
std::mutex g_m;
std::condition_variable g_cv;
std::vector<Delivery> g_deliveries;

void onEvent(uint32_t manager, uint32_t event, uint32_t device, uint32_t value, void* context) {
    std::lock_guard<std::mutex> lock(g_m);
    g_deliveries.push_back({manager, event, device, value, reinterpret_cast<uintptr_t>(context)});
    g_cv.notify_all();
}

BD_ADDR address(uint8_t n) {
    BD_ADDR a{};
    a.addr[0] = 0x02;
    a.addr[5] = n;
    return a;
}

class AccessoryManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_m);
            g_deliveries.clear();
        }
        CallbackMgr::instance()->init();
        manager = std::make_unique<AccessoryManager>();
        AccessoryManagerPeers p;
        p.powerState = [this] { return power; };
        p.setPowerOn = [this] {
            ++powerOnRequests;
            return powerOnResult;
        };
        p.connectServices = [this](Device* d, uint32_t mask) {
            connects.push_back({d, mask});
            return 0;
        };
        p.updateServiceSupport = [this](Device* d) { updated.push_back(d); };
        p.isPaired = [this](Device* d) { return paired.count(d) != 0; };
        // One stand-in device handle per (manager handle, device), like the device manager's.
        p.deviceHandle = [this](uint32_t handle, Device* d) {
            uint32_t& h = deviceHandles[{handle, d}];
            if (h == 0) {
                auto* sm = SessionManager::instance();
                h = sm->allocateExternalHandle(sm->sessionHandleForExternalHandle(handle));
            }
            return h;
        };
        manager->setPeers(p);
    }
    void TearDown() override {
        manager->shutdown();
        CallbackMgr::instance()->queue().sync([] {});
        for (uint32_t s : sessions) SessionManager::instance()->detach(s);
    }
    uint32_t attach(const char* name) {
        uint32_t s = 0;
        EXPECT_EQ(SessionManager::instance()->attach(name, &s), 0);
        sessions.push_back(s);
        return s;
    }
    std::unique_ptr<Device> device(uint8_t n) { return std::make_unique<Device>(address(n)); }
    // Every delivery so far, once the callback queue ran what was posted.
    std::vector<Delivery> deliveries() {
        CallbackMgr::instance()->queue().sync([] {});
        std::lock_guard<std::mutex> lock(g_m);
        return g_deliveries;
    }
    uint32_t deviceHandle(uint32_t handle, Device* d) { return deviceHandles[{handle, d}]; }

    zelko::testing::ScratchRoot root;
    std::unique_ptr<AccessoryManager> manager;
    int32_t power = kPowerOn;
    int powerOnResult = 0;
    int powerOnRequests = 0;
    std::vector<std::pair<Device*, uint32_t>> connects;
    std::vector<Device*> updated;
    std::set<Device*> paired;
    std::map<std::pair<uint32_t, Device*>, uint32_t> deviceHandles;
    std::vector<uint32_t> sessions;
};

// Without any client callbacks the operations still do their work; those that answer with
// the posting's result say 106.
TEST_F(AccessoryManagerTest, RegisterPlugAndUnplugWithoutCallbacks) {
    auto d = device(1);
    int32_t state = -1;
    EXPECT_EQ(manager->getPlugState(d.get(), state), 600);
    EXPECT_EQ(manager->plugDevice(d.get()), 600);
    EXPECT_EQ(manager->unplugDevice(d.get()), 600);

    EXPECT_EQ(manager->registerAccessory(d.get()), 106);
    EXPECT_TRUE(manager->isAccessory(d.get()));
    EXPECT_EQ(updated, std::vector<Device*>{d.get()});
    EXPECT_EQ(manager->registerAccessory(d.get()), 601);
    ASSERT_EQ(manager->getPlugState(d.get(), state), 0);
    EXPECT_EQ(state, 0);
    EXPECT_STREQ(accessoryPlugStateName(state), "Unknown");

    EXPECT_EQ(manager->plugDevice(d.get()), 0);
    EXPECT_EQ(manager->plugDevice(d.get()), 603);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0], std::make_pair(d.get(), 0xFFFFFFFFu));
    EXPECT_EQ(manager->unplugDevice(d.get()), 106);
    EXPECT_EQ(manager->unplugDevice(d.get()), 604);
    manager->getPlugState(d.get(), state);
    EXPECT_STREQ(accessoryPlugStateName(state), "Unplugged");

    // A paired accessory is not connected by plugging it in.
    auto p = device(2);
    paired.insert(p.get());
    manager->registerAccessory(p.get());
    EXPECT_EQ(manager->plugDevice(p.get()), 0);
    EXPECT_EQ(connects.size(), 1u);
    std::vector<Device*> all;
    manager->getAccessories(all);
    EXPECT_EQ(all, (std::vector<Device*>{d.get(), p.get()}));
}

// What holds an accessory in the queue, and what lets it go: one device per trigger.
TEST_F(AccessoryManagerTest, TheAutoPairingQueueWaitsForConnectingPairingAndPower) {
    auto a = device(1), b = device(2), c = device(3);
    for (Device* d : {a.get(), b.get(), c.get()}) manager->registerAccessory(d);

    manager->pairingStarted(nullptr, false);
    EXPECT_EQ(manager->plugDevice(a.get()), 0);
    manager->connectionInProgressChanged(true);
    EXPECT_EQ(manager->plugDevice(b.get()), 0);
    EXPECT_TRUE(connects.empty());
    EXPECT_EQ(manager->queuedDevices(), (std::vector<Device*>{a.get(), b.get()}));

    // Still connecting: the end of the pairing leaves the queue alone.
    manager->pairingComplete(nullptr, 0);
    EXPECT_TRUE(connects.empty());
    manager->connectionInProgressChanged(false);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].first, a.get());
    EXPECT_EQ(manager->queuedDevices(), std::vector<Device*>{b.get()});

    // Unplugging a queued accessory takes it out.
    EXPECT_EQ(manager->unplugDevice(b.get()), 106);
    EXPECT_TRUE(manager->queuedDevices().empty());

    // Radio off: queued, power requested; a refused request says 200.
    power = kPowerOff;
    EXPECT_EQ(manager->plugDevice(c.get()), 0);
    EXPECT_EQ(powerOnRequests, 1);
    EXPECT_EQ(manager->queuedDevices(), std::vector<Device*>{c.get()});
    manager->powerEvent(kPowerEventStateChanged, kPowerOn);
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[1].first, c.get());

    powerOnResult = 200;
    EXPECT_EQ(manager->plugDevice(b.get()), 200);
}

// A power loss while an auto-connect is under way puts that accessory back in the queue.
TEST_F(AccessoryManagerTest, PowerOffRequeuesTheAccessoryBeingConnected) {
    auto a = device(1), b = device(2);
    manager->registerAccessory(a.get());
    manager->registerAccessory(b.get());
    manager->pairingStarted(nullptr, true);
    manager->plugDevice(b.get());
    manager->pairingComplete(nullptr, 0);  // b's connection starts
    manager->connectionInProgressChanged(true);
    manager->plugDevice(a.get());
    manager->powerEvent(kPowerEventStateChanged, kPowerOff);
    EXPECT_EQ(manager->queuedDevices(), (std::vector<Device*>{a.get(), b.get()}));
    // Other kinds are not the power manager's state changes.
    manager->powerEvent(2, kPowerOn);
    EXPECT_EQ(connects.size(), 1u);
    manager->powerEvent(kPowerEventStateChanged, kPowerOn);
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[1].first, a.get());

    // Once connected it is no longer the one being connected: a later power off leaves it out.
    manager->deviceConnected(a.get(), 0);
    manager->powerEvent(kPowerEventStateChanged, kPowerOff);
    EXPECT_EQ(manager->queuedDevices(), std::vector<Device*>{b.get()});
}

// Each session that added callbacks gets one delivery per event; removed callbacks, a detached
// session and a session gone unnoticed get none.
TEST_F(AccessoryManagerTest, EventsFanOutOncePerSession) {
    const uint32_t s1 = attach("fan-out-1"), s2 = attach("fan-out-2"), s3 = attach("fan-out-3");
    const uint32_t h1 = manager->getHandleForSession(s1), h2 = manager->getHandleForSession(s2),
                   h3 = manager->getHandleForSession(s3);
    ASSERT_NE(h1, 0u);
    EXPECT_EQ(manager->getHandleForSession(s1), h1);
    EXPECT_EQ(manager->getHandleForSession(0), 0u);
    EXPECT_EQ(manager->managerForHandle(h2), manager.get());
    EXPECT_EQ(manager->managerForHandle(s2), nullptr);
    const BTCallback cb = reinterpret_cast<BTCallback>(&onEvent);
    EXPECT_EQ(manager->addCallbacks(h1, cb, 11), 0);
    EXPECT_EQ(manager->addCallbacks(h1, cb, 12), 0);  // the same pair once only
    manager->addCallbacks(h2, cb, 21);
    manager->addCallbacks(h3, cb, 31);

    auto d = device(7);
    EXPECT_EQ(manager->registerAccessory(d.get()), 0);
    auto got = deliveries();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (Delivery{h1, kAccessoryEventRegistered, deviceHandle(h1, d.get()), 0, 11}));
    EXPECT_EQ(got[1], (Delivery{h2, kAccessoryEventRegistered, deviceHandle(h2, d.get()), 0, 21}));
    EXPECT_EQ(got[2].manager, h3);

    // Session 2 stops listening; session 3 goes without the manager being told.
    manager->removeCallbacks(h2, cb);
    SessionManager::instance()->detach(s3);
    EXPECT_EQ(manager->plugDevice(d.get()), 0);
    got = deliveries();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3], (Delivery{h1, kAccessoryEventPlugState, deviceHandle(h1, d.get()), 1, 11}));

    EXPECT_EQ(manager->batteryLevelChanged(d.get()), 0);
    EXPECT_EQ(manager->nameChanged(d.get()), 0);
    got = deliveries();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4].event, kAccessoryEventBatteryLevel);
    EXPECT_EQ(got[5].event, kAccessoryEventNameChanged);

    // A detached session's handles and callbacks go; with none left posting says 106.
    manager->sessionDetached(s1);
    EXPECT_EQ(manager->managerForHandle(h1), nullptr);
    EXPECT_EQ(manager->unplugDevice(d.get()), 106);
    EXPECT_EQ(deliveries().size(), 6u);
}

}  // namespace
