// The LE broadcaster: how it merges requests into advertising instances, and the requests of a
// running and of a backgrounded app advertised by our stack and found by the peer stack's scan
// over the virtual air.

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include <unistd.h>

#include <optional>
#include <cstring>
#include <map>

#include "Server/core/Session.h"
#include "Server/core/WorkQueue.h"
#include "Server/le/LeBroadcaster.h"
#include "stack/le/le_adv.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::hex;
using Bytes = std::vector<uint8_t>;

std::map<Session*, int> g_states;
int stateOf(Session* s) {
    auto it = g_states.find(s);
    return it == g_states.end() ? kAppStateUnknown : it->second;
}

std::shared_ptr<AdvertisingData> request(const std::string& name, std::vector<uint16_t> uuids = {},
                                         bool connectable = true, uint16_t interval = 290) {
    auto r = std::make_shared<AdvertisingData>();
    r->localName = name;
    for (uint16_t u : uuids) r->serviceUuids.push_back(BluetoothUUID::fromUInt16(u));
    r->connectable = connectable;
    r->advertisingInterval = interval;
    return r;
}

Bytes advData(const LE_ADV_INSTANCE_PARAMS& p) {
    return Bytes(p.advData, p.advData + p.advDataLength);
}
Bytes scanData(const LE_ADV_INSTANCE_PARAMS& p) {
    return Bytes(p.scanRspData, p.scanRspData + p.scanRspDataLength);
}

class Broadcaster : public ::testing::Test {
  protected:
    void SetUp() override {
        g_states.clear();
        LeBroadcaster::instance()->setApplicationStateSource(stateOf);
    }
    void TearDown() override { LeBroadcaster::instance()->setApplicationStateSource(nullptr); }
    LeBroadcaster::Built build(size_t n) { return LeBroadcaster::instance()->buildInstances(sessions, n); }
    void add(Session* s, int state, std::shared_ptr<AdvertisingData> r) {
        g_states[s] = state;
        sessions[s] = std::move(r);
    }
    Session app{"app"}, helper{"helper"}, background{"background"};
    std::map<Session*, std::shared_ptr<const AdvertisingData>> sessions;
};

TEST_F(Broadcaster, RunningAppWithAUuidAndAName) {
    add(&app, kAppStateForeground, request("Sensor", {0x180D}));
    LeBroadcaster::Built b = build(1);
    ASSERT_EQ(b.instances.size(), 1u);
    EXPECT_EQ(b.instances[0].advertisingType, 0);
    EXPECT_EQ(b.instances[0].interval, 48);
    EXPECT_EQ(b.instances[0].includeTxPower, 0);
    EXPECT_EQ(advData(b.instances[0]), (Bytes{0x03, 0x03, 0x0D, 0x18, 0x07, 0x09, 'S', 'e', 'n', 's', 'o', 'r'}));
    EXPECT_TRUE(scanData(b.instances[0]).empty());
    EXPECT_EQ(b.name, "Sensor");
}

TEST_F(Broadcaster, WhatDoesNotFitIsCutOrMovedToTheScanResponse) {
    // Twenty 16-bit UUIDs: thirteen fill the 28 bytes as an incomplete list.
    std::vector<uint16_t> many;
    for (uint16_t i = 0; i < 20; ++i) many.push_back((uint16_t)(0x1800 + i));
    add(&app, kAppStateForeground, request("", many));
    LeBroadcaster::Built b = build(1);
    Bytes d = advData(b.instances[0]);
    ASSERT_EQ(d.size(), 28u);
    EXPECT_EQ(d[0], 27);
    EXPECT_EQ(d[1], 0x02);
    EXPECT_EQ(b.advertised.size(), 13u);

    // A 40-byte name with a multi-byte character across the cut: a shortened name in the scan
    // response, cut back to a whole character.
    sessions.clear();
    std::string name = std::string(28, 'n') + "\xC3\xA9" + std::string(10, 'x');  // 40 bytes
    add(&app, kAppStateForeground, request(name));
    b = build(1);
    EXPECT_TRUE(advData(b.instances[0]).empty());
    Bytes s = scanData(b.instances[0]);
    ASSERT_EQ(s.size(), 30u);
    EXPECT_EQ(s[0], 29);
    EXPECT_EQ(s[1], 0x08);
    EXPECT_EQ(std::string(s.begin() + 2, s.end()), std::string(28, 'n'));
}

TEST_F(Broadcaster, IntervalsAndInstancesFollowTheRequesters) {
    // Nothing to advertise: the instance is not advertised.
    EXPECT_EQ(build(1).instances[0].interval, 0x4000);
    // A backgrounded app is not advertised; a system client's non-connectable request goes to
    // the second instance with its own interval.
    add(&background, kAppStateNotRunning, request("bg", {0x1810}));
    add(&helper, kAppStateNotAnApplication, request("", {0xFE2C}, false, 160));
    LeBroadcaster::Built b = build(2);
    ASSERT_EQ(b.instances.size(), 2u);
    EXPECT_EQ(b.instances[0].interval, 0x4000);
    EXPECT_EQ(b.instances[1].advertisingType, 3);
    EXPECT_EQ(b.instances[1].interval, 160);
    EXPECT_EQ(advData(b.instances[1]), (Bytes{0x03, 0x03, 0x2C, 0xFE}));
    EXPECT_TRUE(advData(b.instances[0]).empty());
    // On one instance the same request shares instance 0.
    b = build(1);
    EXPECT_EQ(b.instances[0].interval, 0x4000);
    EXPECT_EQ(advData(b.instances[0]), (Bytes{0x03, 0x03, 0x2C, 0xFE}));
}

TEST_F(Broadcaster, OneRequestPerSession) {
    LeBroadcaster* b = LeBroadcaster::instance();
    Session s{"twice"};
    ASSERT_EQ(b->startAdvertising(&s, request("one")), 0);
    EXPECT_EQ(b->startAdvertising(&s, request("two")), 122);
    EXPECT_EQ(b->getSessionAdvertisingData(&s)->localName, "one");
    EXPECT_EQ(b->stopAdvertisingForSession(&s), 0);
    EXPECT_EQ(b->stopAdvertisingForSession(&s), 123);
    EXPECT_EQ(b->getSessionAdvertisingData(&s), nullptr);
}

// ---- over the air ----

class BroadcasterAir : public l2captest::TwoStackFixture {
  public:
    BroadcasterAir() { withLe = true; }
    void SetUp() override {
        TwoStackFixture::SetUp();
        g_states.clear();
        LeBroadcaster::instance()->setApplicationStateSource(stateOf);
    }
    void TearDown() override {
        LeBroadcaster* b = LeBroadcaster::instance();
        b->stopAdvertisingForSession(&app);
        b->stackWillStop();
        // Whatever the LE queue still runs for the broadcaster ends before the stack goes.
        lowEnergyQueue().sync([] {});
        b->setApplicationStateSource(nullptr);
        TwoStackFixture::TearDown();
    }
    // Waits without the stack lock, as the broadcaster's queue takes it.
    bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            idleTick();
            usleep(10000);
        }
        return false;
    }
    Session app{"com.example.watchface"};
};

TEST_F(BroadcasterAir, RunningAppIsAdvertisedAndFoundByThePeersScan) {
    LeBroadcaster* b = LeBroadcaster::instance();
    b->stackDidStart();
    g_states[&app] = kAppStateForeground;
    ASSERT_EQ(b->startAdvertising(&app, request("Watch", {0x180D})), 0);
    ASSERT_TRUE(waitFor([b] { return b->state() == LeBroadcaster::Advertising; })) << "state " << b->state();
    EXPECT_TRUE(b->isAdvertising());
    ASSERT_EQ(peer("lescan passive"), (std::vector<std::string>{"status 0"}));

    OI_UINT8 ours[7];
    OI_StackLock();
    LE_GAP_GetLocalAddress(ours);
    const OI_UINT8 flags = LE_GAP_GetADFlags();
    OI_StackUnlock();
    EXPECT_EQ(ours[0], 1) << "a private address";
    const std::string prefix = "lereport 0 " + hex(ours, 1) + ":" + hex(ours + 1, 6) + " ";
    std::string found;
    for (int i = 0; i < 20 && found.empty(); ++i) {
        std::string line = waitPeer("lereport ", 10000);
        if (line.empty()) break;
        if (line.rfind(prefix, 0) == 0) found = line.substr(prefix.size());
    }
    EXPECT_EQ(found, "0201" + hex(Bytes{flags}) + "03030d18" + "06095761746368");

    ASSERT_EQ(b->stopAdvertisingForSession(&app), 0);
    ASSERT_TRUE(waitFor([b] { return b->state() == LeBroadcaster::Idle; }));
    OI_StackLock();
    EXPECT_TRUE(LE_IsAdvertisingIdle());
    OI_StackUnlock();
}

// ---- backgrounded apps and the hashed bitmap ----

// The bit of a 16-bit UUID in the maker's hashed bitmap, computed here on its own: a CRC-8
// (polynomial 0x09, bitwise, from 0) over the UUID's 128-bit form on the Bluetooth base UUID;
// bits 3 to 6 name the byte, bits 0 to 2 the bit.
void setHashedBit(Bytes& bitmap, uint16_t uuid) {
    uint8_t full[16] = {0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    full[2] = static_cast<uint8_t>(uuid >> 8);
    full[3] = static_cast<uint8_t>(uuid);
    uint8_t crc = 0;
    for (uint8_t b : full) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x09 : crc << 1);
    }
    bitmap[(crc >> 3) & 0x0F] |= static_cast<uint8_t>(1u << (crc & 7));
}

// The 21-byte block: length 20, maker's data, the company identifier (76, LSB first), sub-type 1.
Bytes hashedBlock(const std::vector<uint16_t>& uuids) {
    Bytes bitmap(16, 0);
    for (uint16_t u : uuids) setHashedBit(bitmap, u);
    Bytes b(21, 0);
    b[0] = 0x14;
    b[1] = 0xFF;
    b[2] = 0x4C;
    b[4] = 0x01;
    for (size_t i = 0; i < 16; ++i) b[5 + i] = bitmap[i];
    return b;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Broadcaster, BackgroundedAppsAndOverflowingUuidsGoToTheHashedBlock) {
    std::set<Session*> flagged;
    LeBroadcaster::instance()->setBackgroundingSource([&](Session* s) { return flagged.count(s) > 0; });
    std::vector<uint16_t> twenty, thirteen, seven;
    for (uint16_t i = 0; i < 20; ++i) {
        twenty.push_back(static_cast<uint16_t>(0x1800 + i));
        (i < 13 ? thirteen : seven).push_back(static_cast<uint16_t>(0x1800 + i));
    }
    Bytes listOf13 = {27, 0x02};
    for (uint16_t u : thirteen) listOf13.insert(listOf13.end(), {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)});
    const Bytes sensorName = {0x07, 0x09, 'S', 'e', 'n', 's', 'o', 'r'};

    struct Case {
        const char* what;
        std::vector<std::tuple<Session*, int, bool, std::shared_ptr<AdvertisingData>>> requests;
        uint16_t interval;
        Bytes adv, scan;
        std::vector<uint16_t> hashed;
    } cases[] = {
        {"a backgrounded app with the flag: only the hashed block, slowly",
         {{&background, kAppStateNotRunning, true, request("Hidden", {0x180D})}},
         290, hashedBlock({0x180D}), {}, {0x180D}},
        {"without the flag: not advertised", {{&background, kAppStateNotRunning, false, request("Hidden", {0x180D})}},
         0x4000, {}, {}, {}},
        {"UUIDs that do not fit: the block goes to the scan response",
         {{&app, kAppStateForeground, false, request("", twenty)}}, 48, listOf13, hashedBlock(seven), seven},
        // 20 bytes left after the name are not enough for the block's 21.
        {"a running app's name beside a backgrounded app's services",
         {{&app, kAppStateForeground, false, request("Sensor", {})},
          {&background, kAppStateNotRunning, true, request("Hidden", {0x180F, 0x180D})}},
         48, sensorName, hashedBlock({0x180F, 0x180D}), {0x180F, 0x180D}},
        {"a shorter name leaves room for the block in the advertising data",
         {{&app, kAppStateForeground, false, request("Sens", {})},
          {&background, kAppStateNotRunning, true, request("Hidden", {0x180D})}},
         48, concat({0x05, 0x09, 'S', 'e', 'n', 's'}, hashedBlock({0x180D})), {}, {0x180D}},
    };
    for (const Case& c : cases) {
        sessions.clear();
        flagged.clear();
        for (const auto& [s, state, flag, r] : c.requests) {
            add(s, state, r);
            if (flag) flagged.insert(s);
        }
        LeBroadcaster::Built b = build(1);
        ASSERT_EQ(b.instances.size(), 1u) << c.what;
        EXPECT_EQ(b.instances[0].interval, c.interval) << c.what;
        EXPECT_EQ(advData(b.instances[0]), c.adv) << c.what;
        EXPECT_EQ(scanData(b.instances[0]), c.scan) << c.what;
        std::vector<BluetoothUUID> hashed;
        for (uint16_t u : c.hashed) hashed.push_back(BluetoothUUID::fromUInt16(u));
        EXPECT_EQ(b.hashed, hashed) << c.what;
        EXPECT_NE(b.name, "Hidden") << c.what << ": a backgrounded app's name is not advertised";
    }
    LeBroadcaster::instance()->setBackgroundingSource(nullptr);
}

// Over the air: a backgrounded app with the flag, advertising 180D, shows the peer's scan only
// the hashed block with 180D's bit after the stack's flags (no name, no UUID list), at the slow
// interval of 181.25 ms. The interval is the one our stack asks of the controller: the times at
// which the peer's reports reach this process say nothing of it, as a loaded machine hands
// several of them over at once.
TEST_F(BroadcasterAir, ABackgroundedAppShowsThePeerOnlyTheHashedBlock) {
    LeBroadcaster* b = LeBroadcaster::instance();
    b->setBackgroundingSource([this](Session* s) { return s == &app; });
    b->stackDidStart();
    g_states[&app] = kAppStateLaunchAlerts;
    ASSERT_EQ(b->startAdvertising(&app, request("Hidden", {0x180D})), 0);
    ASSERT_TRUE(waitFor([b] { return b->state() == LeBroadcaster::Advertising; })) << "state " << b->state();
    // LE Set Advertising Parameters: the minimum and maximum interval in slots of 0.625 ms.
    const std::optional<Bytes> params = controller->sentCommand(0x2006);
    ASSERT_TRUE(params && params->size() >= 4);
    EXPECT_EQ((*params)[0] | (*params)[1] << 8, 290);
    EXPECT_EQ((*params)[2] | (*params)[3] << 8, 290);

    ASSERT_EQ(peer("lescan every"), (std::vector<std::string>{"status 0"}));
    OI_UINT8 ours[7];
    OI_StackLock();
    LE_GAP_GetLocalAddress(ours);
    const OI_UINT8 flags = LE_GAP_GetADFlags();
    OI_StackUnlock();
    const std::string prefix = "lereport 0 " + hex(ours, 1) + ":" + hex(ours + 1, 6) + " ";
    // Every report of ours carries the same data.
    std::vector<std::string> found;
    for (int i = 0; i < 200 && found.size() < 6; ++i) {
        std::string line = waitPeer("lereport ", 10000);
        if (line.empty()) break;
        if (line.rfind(prefix, 0) != 0) continue;
        found.push_back(line.substr(prefix.size()));
    }
    ASSERT_EQ(found.size(), 6u);
    for (const std::string& data : found) EXPECT_EQ(data, "0201" + hex(Bytes{flags}) + hex(hashedBlock({0x180D})));
    b->setBackgroundingSource(nullptr);
}

}  // namespace
