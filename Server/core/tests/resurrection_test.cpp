// Relaunching apps whose records wait for them: one launch per app naming its records, the
// records it does not reclaim reaped after the delay, and the restore state a revived
// record gets before its queued messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/core/messaging/TavelGattRequest.h"
#include "Server/core/tests/FakeLeEvents.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/platform/tests/LogCapture.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using tethrad_test::deviceId;
using tethrad_test::FakeEvents;
using tethrad_test::LeDoubles;
using tethrad_test::LogCapture;

// The doubles, and what a relaunched peripheral's services and advertising look like.
struct RestoreDoubles : LeDoubles {
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    std::vector<std::string> restoreLaunches;
    void launchApplicationForRestoration(const std::string& bundle, const std::vector<std::string>& centrals,
                                         const std::vector<std::string>& peripherals) override {
        std::lock_guard<std::mutex> lock(m);
        // The registry's order is no order: the names sorted.
        std::string text = bundle + " c:";
        for (const auto& c : sorted(centrals)) text += c + ",";
        text += " p:";
        for (const auto& p : sorted(peripherals)) text += p + ",";
        restoreLaunches.push_back(text);
    }
    std::optional<GattService> publishedService(
        uint32_t attributeId, std::vector<std::pair<LeDeviceId, uint32_t>>& subscribers) override {
        if ((attributeId & 0xFFFF) != 4) return std::nullopt;
        subscribers = {{deviceId(9), attributeId + 1}};
        GattService s;
        s.uuid = BluetoothUUID::fromUInt16(0x180F);
        s.attributeId = attributeId;
        return s;
    }
    std::vector<uint16_t> subscribedHandles(Session*, const LeDeviceId&) override { return {0x21}; }
};

class ResurrectionTest : public ::testing::Test {
  protected:
    void SetUp() override { AppManager::instance()->setResurrectionDelayForTesting(100); }
    void TearDown() override { AppManager::instance()->resetForTesting(); }
    template <typename F>
    void le(F f) {
        lowEnergyQueue().sync(f);
    }
    AppManager* apps() { return AppManager::instance(); }
    AppManager::Registration registration(FakeEvents& events, uint32_t kind, const std::string& restore) {
        AppManager::Registration r;
        r.leSession = &events;
        r.pid = 42;
        r.bundleIdentifier = "com.example.restorable";
        r.sessionName = r.bundleIdentifier + "-" + restore;
        r.kind = kind;
        r.restoreIdentifier = restore;
        return r;
    }
    // A background central tracking `device`, left as a zombie by its app.
    Session* zombie(FakeEvents& events, const std::string& restore, const LeDeviceId& device) {
        events.background = true;
        Session* s = nullptr;
        le([&] {
            int32_t power = -1;
            bool blacklist = false;
            s = apps()->registerSession(registration(events, 0, restore), power, blacklist);
            ASSERT_NE(s, nullptr);
            apps()->central(s)->peripherals.insert(device);
            apps()->central(s)->connectedOrPending[device] = {};
            apps()->unregisterSession(s, false);
            EXPECT_TRUE(apps()->central(s)->isZombie());
        });
        return s;
    }
    size_t records() {
        size_t n = 0;
        le([&] { n = apps()->recordCount(); });
        return n;
    }
    // Waits (bounded) until the registry holds `n` records.
    bool waitForRecords(size_t n) {
        for (int i = 0; i < 1000; ++i) {
            if (records() == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    RestoreDoubles doubles;
};

TEST_F(ResurrectionTest, OneLaunchNamesEveryWaitingRecordAndTheUnclaimedAreReaped) {
    LeDeviceId d = deviceId(1);
    FakeEvents first, second;
    zombie(first, "r1", d);
    zombie(second, "r2", d);
    le([&] {
        apps()->linkReady(d, 0);  // a connection for two zombies
        apps()->disconnected(d, 8);
    });
    EXPECT_EQ(doubles.restoreLaunches, (std::vector<std::string>{"com.example.restorable c:r1,r2, p:"}));
    ASSERT_TRUE(waitForRecords(0)) << "the zombies were not reaped";
    EXPECT_EQ(log.count("(RKSR) Reaping Disconnected Session com.example.restorable"), 2u);
    EXPECT_TRUE(first.sent.empty() && second.sent.empty());

    // Verified: a new zombie of the app is relaunched again.
    FakeEvents third;
    zombie(third, "r3", d);
    le([&] { apps()->linkReady(d, 0); });
    EXPECT_EQ(doubles.restoreLaunches.size(), 2u);
}

TEST_F(ResurrectionTest, ARevivedRecordGetsItsRestoreStateThenWhatWaitedAndKeepsItsRecord) {
    LeDeviceId d = deviceId(2);
    {
        std::lock_guard<std::mutex> lock(doubles.m);
        doubles.connectedDevices.insert(d);
    }
    FakeEvents gone, other;
    Session* kept = zombie(gone, "r1", d);
    zombie(other, "r2", d);
    FakeEvents back;
    back.background = true;
    le([&] {
        apps()->disconnected(d, 8);  // queued for both, and the app is relaunched
        int32_t power = -1;
        bool blacklist = false;
        EXPECT_EQ(apps()->registerSession(registration(back, 0, "r1"), power, blacklist), kept);
    });
    le([] {});
    EXPECT_EQ(back.ids(), (std::vector<int64_t>{55, 50}));
    EXPECT_EQ(back.lastResult(55), 1);  // its one device
    // The record it did not reclaim goes when the delay ends; the revived one stays.
    ASSERT_TRUE(waitForRecords(1));
    le([&] { EXPECT_FALSE(apps()->central(kept)->isZombie()); });
}

TEST_F(ResurrectionTest, APeripheralsRestoreStateHoldsItsServicesAndSubscriptions) {
    FakeEvents e;
    Session* s = nullptr;
    le([&] {
        int32_t power = -1;
        bool blacklist = false;
        s = apps()->registerSession(registration(e, 1, "p1"), power, blacklist);
        ASSERT_NE(s, nullptr);
        auto* p = static_cast<PeripheralSession*>(apps()->sessionObject(s, 1));
        p->publishedServices[4] = {};
        p->publishedServices[6] = {};  // gone from the server: left out
        apps()->sendRestoreState(s);
    });
    EXPECT_EQ(e.ids(), (std::vector<int64_t>{35}));
    EXPECT_EQ(e.lastResult(35), 1);
}

}  // namespace
