/*
 * Checks the option parsers, the conversions to client messages and the policies of the app
 * registry. The first tests pass arguments to free functions and compare result codes and fields.
 * The AppManagerTest cases register sessions whose FakeEvents record what each app is sent, while
 * LeDoubles answers for the managers below and a settable clock gives the time. Registry work runs
 * through le() on the low-energy queue, and TearDown resets the AppManager singleton, so one
 * test's records do not reach the next.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Server/core/MetricEvent.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/core/messaging/LeSessionEvents.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelGattRequest.h"
#include "Server/core/tests/AppRegistration.h"
#include "Server/core/tests/FakeLeEvents.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/launch/Launch.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::tavel::Object;
using tethrad_test::deviceId;
using tethrad_test::FakeEvents;
using tethrad_test::LeDoubles;
using tethrad_test::LogCapture;

Object data(std::vector<uint8_t> v) {
    return Object::data(std::move(v));
}

TEST(LeScanOptionsParse, PermissionsAndRanges) {
    zelko::testing::ScratchRoot root;
    LogCapture log(root);
    // The first field is the permission level. This client has level 0 and none of the three
    // flags; the system client below has level 1 and all of them.
    const LeOptionRights plain{0, false, false, false};
    const LeOptionRights system{1, true, true, true};
    auto opts = [](std::initializer_list<std::pair<const char*, Object>> kv) {
        Object o = Object::dictionary();
        for (auto& [k, v] : kv) o.set(k, v);
        return o;
    };
    // The last two columns count only where the result is 0; a rejected row just fills them with
    // false. The timing rows probe the controller's range of 4 to 0x4000: a window of 3 and an
    // interval of 0x4001 are one step outside it, and -16 taken as an unsigned 16-bit value would
    // be 65520, far above it.
    struct Case {
        const char* what;
        LeOptionRights rights;
        Object options;
        int result;
        bool custom;
        bool privileged;
    } cases[] = {
        {"no options", plain, opts({}), 0, false, false},
        {"timing from a system client", system,
         opts({{"kRKScanOptionScanWindow", Object::int64(16)},
               {"kRKScanOptionScanInterval", Object::int64(32)}}),
         0, true, false},
        {"timing and privilege below level 1 are ignored", plain,
         opts({{"kRKScanOptionScanWindow", Object::int64(16)},
               {"kRKScanOptionScanInterval", Object::int64(32)},
               {"kRKMsgArgIsPrivilegedDaemon", Object::int64(1)}}),
         0, false, false},
        {"privileged daemon from a system client", system,
         opts({{"kRKMsgArgIsPrivilegedDaemon", Object::int64(1)}}), 0, false, true},
        {"a window of 0 leaves the defaults", system,
         opts({{"kRKScanOptionScanWindow", Object::int64(0)},
               {"kRKScanOptionScanInterval", Object::int64(100)}}),
         0, false, false},
        {"interval above the controller's range", system,
         opts({{"kRKScanOptionScanWindow", Object::int64(16)},
               {"kRKScanOptionScanInterval", Object::int64(0x4001)}}),
         3, false, false},
        {"window below the range", system,
         opts({{"kRKScanOptionScanWindow", Object::int64(3)},
               {"kRKScanOptionScanInterval", Object::int64(16)}}),
         3, false, false},
        {"window wider than the interval", system,
         opts({{"kRKScanOptionScanWindow", Object::int64(64)},
               {"kRKScanOptionScanInterval", Object::int64(32)}}),
         3, false, false},
        {"negative timing wraps into no range", system,
         opts({{"kRKScanOptionScanWindow", Object::int64(-16)},
               {"kRKScanOptionScanInterval", Object::int64(32)}}),
         3, false, false},
        {"wrong type", plain, opts({{"kRKScanOptionAllowDuplicates", Object::string("yes")}}), 3, false,
         false},
        {"filter without an RSSI threshold", system,
         opts({{"kRKScanOptionZelkoFilter",
                Object::array({opts({{"kRKScanOptionZelkoFilterPuckType", Object::int64(1)},
                                     {"kRKScanOptionZelkoFilterPayload", data({1})},
                                     {"kRKScanOptionZelkoFilterPayloadMask", data({0xFF})}})})}}),
         3, false, false},
        {"the same filter is ignored without the scanner permission", plain,
         opts({{"kRKScanOptionZelkoFilter", Object::array({Object::string("not a filter")})}}), 0, false,
         false},
    };
    for (const auto& c : cases) {
        LeScanOptions o;
        EXPECT_EQ(parseScanOptions(c.rights, c.options, o), c.result) << c.what;
        // After a rejection the contents of the options are not part of what is checked.
        if (c.result != 0) continue;
        EXPECT_EQ(o.customParameters, c.custom) << c.what;
        EXPECT_EQ(o.isPrivilegedDaemon, c.privileged) << c.what;
    }
    // Comes from the filter row without a threshold. The row with the same key but no permission
    // succeeds although its filter is a mere string, which shows that the key is not even checked
    // there.
    EXPECT_TRUE(log.contains("The scan options didn't contain an RSSI threshold value"));

    LeScanOptions o;
    // One request that mixes good and odd values: a zone of the wrong type beside a valid one, and
    // two numbers wider than the byte they end up in.
    Object zones = opts({{"kRKScanOptionZone", Object::array({Object::string("x"), data({7, 8})})},
                         {"kRKScanOptionZelkoFilter",
                          Object::array({opts({{"kRKScanOptionZelkoFilterPuckType", Object::int64(0x107)},
                                               {"kRKScanOptionZelkoFilterPayload", data({1, 2})},
                                               {"kRKScanOptionZelkoFilterPayloadMask", data({0xFF, 0xF0})},
                                               {"kRKScanOptionZelkoFilterRssi", Object::int64(-60)}})})},
                         {"kRKScanOptionProximityThreshold", Object::int64(0x1F5)}});
    ASSERT_EQ(parseScanOptions(system, zones, o), 0);
    // The string zone is skipped and logged, and it does not fail the request, unlike a wrong type
    // for allowing duplicates in the table above.
    ASSERT_EQ(o.zones.size(), 1u);
    EXPECT_EQ(o.zones[0], (std::vector<uint8_t>{7, 8}));
    EXPECT_TRUE(log.contains("Invalid zone"));
    ASSERT_EQ(o.rules.size(), 1u);
    // Just the low byte of 0x107 is kept, which is 7.
    EXPECT_EQ(o.rules[0].type, 7);
    EXPECT_EQ(o.rules[0].rssiThreshold, -60);
    // 0x1F5 is cut to 0xF5, which as a signed byte is -11.
    EXPECT_EQ(o.proximityThreshold, static_cast<int8_t>(0xF5));
}

TEST(LeAdvertisingRequestParse, IntervalsNamesAndBeaconKeys) {
    zelko::testing::ScratchRoot root;
    LogCapture log(root);
    const LeOptionRights plain{0, false, false, false};
    // Differs from the plain client in one flag, the one that lets the interval and maker data
    // options through.
    const LeOptionRights entitled{0, false, true, false};
    auto args = [](std::initializer_list<std::pair<const char*, Object>> kv) {
        Object o = Object::dictionary();
        for (auto& [k, v] : kv) o.set(k, v);
        return o;
    };
    // A beacon key has to be 21 bytes long. It yields 27 bytes of manufacturer data, six more than
    // the key; a key of 20 bytes gives result 1.
    std::vector<uint8_t> key21(21, 0xAA), key20(20, 0xAA);
    // Interval, connectable and length are compared only for result 0. The interval rows take both
    // ends of the accepted range, 32 and 16384, and the values just outside, 31 and 16385. Without
    // a permitted option the interval is 290, and the foreground option makes it 48 even when its
    // value is 0. With both options present the explicit 100 wins over that 48.
    struct Case {
        const char* what;
        LeOptionRights rights;
        Object arguments;
        int result;
        uint16_t interval;
        bool connectable;
        size_t mfgLength;
    } cases[] = {
        {"defaults", plain, args({}), 0, 290, true, 0},
        {"interval 31", entitled, args({{"kRKAdvOptionAdvertisingInterval", Object::int64(31)}}), 3, 0, true,
         0},
        {"interval 16385", entitled, args({{"kRKAdvOptionAdvertisingInterval", Object::int64(16385)}}), 3, 0,
         true, 0},
        {"interval 32", entitled, args({{"kRKAdvOptionAdvertisingInterval", Object::int64(32)}}), 0, 32, true,
         0},
        {"interval 16384", entitled, args({{"kRKAdvOptionAdvertisingInterval", Object::int64(16384)}}), 0,
         16384, true, 0},
        {"both keys: the second wins", entitled,
         args({{"kRKAdvOptionUseFGInterval", Object::int64(0)},
               {"kRKAdvOptionAdvertisingInterval", Object::int64(100)}}),
         0, 100, true, 0},
        {"foreground interval whatever the value", entitled,
         args({{"kRKAdvOptionUseFGInterval", Object::int64(0)}}), 0, 48, true, 0},
        {"no permission, no interval", plain, args({{"kRKAdvOptionUseFGInterval", Object::int64(1)}}), 0, 290,
         true, 0},
        {"not connectable", plain, args({{"kRKAdvDataIsConnectable", Object::int64(0)}}), 0, 290, false, 0},
        {"beacon key", plain, args({{"kRKAdvDataZelkoBeaconKey", data(key21)}}), 0, 290, true, 27},
        {"short beacon key", plain, args({{"kRKAdvDataZelkoBeaconKey", data(key20)}}), 1, 0, true, 0},
        {"maker data wins over the key", entitled,
         args({{"kRKAdvDataZelkoMfgData", data({1, 2, 3})}, {"kRKAdvDataZelkoBeaconKey", data(key20)}}), 0,
         290, true, 3},
        {"maker data needs the permission", plain,
         args({{"kRKAdvDataZelkoMfgData", data({1, 2, 3})}, {"kRKAdvDataZelkoBeaconKey", data(key21)}}), 0,
         290, true, 27},
        {"wrong type", plain, args({{"kRKAdvDataLocalName", Object::int64(1)}}), 3, 0, true, 0},
    };
    for (const auto& c : cases) {
        // A fresh object for each row, so that no field set by an earlier row can satisfy a later
        // one.
        AdvertisingData r;
        EXPECT_EQ(parseAdvertisingRequest(c.rights, c.arguments, r), c.result) << c.what;
        if (c.result != 0) continue;
        EXPECT_EQ(r.advertisingInterval, c.interval) << c.what;
        EXPECT_EQ(r.connectable, c.connectable) << c.what;
        EXPECT_EQ(r.manufacturerData.size(), c.mfgLength) << c.what;
    }
    AdvertisingData r;
    ASSERT_EQ(parseAdvertisingRequest(plain, args({{"kRKAdvDataZelkoBeaconKey", data(key21)}}), r), 0);
    // The company identifier is stored low byte first at offsets 2 and 3: an identifier of 0x1234
    // would appear there as 0x34, 0x12.
    EXPECT_EQ(r.manufacturerData[2] | (r.manufacturerData[3] << 8), kCompanyIdentifier);
    // Arguments that are no dictionary at all give the same result as an option of the wrong type.
    EXPECT_EQ(parseAdvertisingRequest(plain, Object::string("x"), r), 3);
}

TEST(LeAdvertisementDictionary, WhatEachSessionSees) {
    AdvertisingData r;
    r.address = {1, {1, 2, 3, 4, 5, 6}};
    // The identifier, low byte first, and one byte of payload. That third byte is what makes the
    // data hidden from an ordinary session.
    r.manufacturerData = {kCompanyIdentifier & 0xFF, kCompanyIdentifier >> 8, 0x10};
    r.serviceData[BluetoothUUID::fromUInt16(0x180F)] = {0x64};
    // The view of a session at level 0 without the scanner flag. The same advertisement is
    // converted again below for level 2 with the flag, so the differences come from the rights
    // alone.
    Object plain = advertisementToTavel(r, {}, 0, false);
    EXPECT_FALSE(plain.contains("kRKAdvDataManufacturerData"));
    EXPECT_FALSE(plain.contains("kRKAdvDataDeviceAddress"));
    EXPECT_FALSE(plain.contains("kRKAdvDataChannel"));
    ASSERT_TRUE(plain.get("kRKAdvDataServiceData")->asArray());
    // Service data is a flat array in which a UUID and its bytes take two places, so one service
    // gives two elements.
    EXPECT_EQ(plain.get("kRKAdvDataServiceData")->asArray()->size(), 2u);
    Object scanner = advertisementToTavel(r, {}, 2, true);
    EXPECT_TRUE(scanner.contains("kRKAdvDataManufacturerData"));
    EXPECT_EQ(*scanner.getData("kRKAdvDataDeviceAddress"), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(scanner.contains("kRKAdvDataWSaturated"));
    // Only the two identifier bytes: everyone sees them.
    r.manufacturerData.pop_back();
    EXPECT_TRUE(advertisementToTavel(r, {}, 0, false).contains("kRKAdvDataManufacturerData"));
}

TEST(GattObjectConversion, AnswersOfEachKind) {
    LeDeviceId d = deviceId(9);
    GattResult found;
    // The discovery result that the request below filters in several ways: the standard GAP
    // service, 0x1800, and the battery service, 0x180F.
    GattService gap;
    gap.uuid = BluetoothUUID::fromUInt16(0x1800);
    GattService battery;
    battery.uuid = BluetoothUUID::fromUInt16(0x180F);
    battery.handle = 0x10;
    battery.endHandle = 0x14;
    found.services = {gap, battery};

    TavelGattRequest services(TavelGattRequest::Kind::DiscoverServices, d);
    Object a = services.replyArguments(0, found);
    ASSERT_EQ(a.get("kRKMsgArgServices")->asArray()->size(), 1u);  // GAP is left out
    EXPECT_EQ(a.get("kRKMsgArgServices")->asArray()->at(0).getInt64("kRKMsgArgServiceEndHandle"), 0x14);
    // With restricted services allowed, the same result now includes GAP as well.
    services.restrictedAllowed = true;
    EXPECT_EQ(services.replyArguments(0, found).get("kRKMsgArgServices")->asArray()->size(), 2u);
    // A filter that matches nothing still gives a list, an empty one. A result without services,
    // two lines down, gives no list at all, so a client can tell the two apart.
    services.uuidFilter = {BluetoothUUID::fromUInt16(0x1234)};
    EXPECT_EQ(services.replyArguments(0, found).get("kRKMsgArgServices")->asArray()->size(), 0u);
    EXPECT_FALSE(services.replyArguments(0, {}).contains("kRKMsgArgServices"));
    EXPECT_EQ(services.replyArguments(7, {}).getInt64(kRKMsgArgResult), 7);

    // Three descriptors whose values a client gets in different types: the presentation format,
    // 0x2904, stays raw bytes, the client configuration, 0x2902, becomes a number and the user
    // description, 0x2901, becomes a string.
    GattDescriptor format;
    format.uuid = BluetoothUUID::fromUInt16(0x2904);
    format.hasValue = true;
    format.value = {4, 0, 0x00, 0x27, 1, 0, 0};
    GattDescriptor cccd;
    cccd.uuid = BluetoothUUID::fromUInt16(0x2902);
    cccd.hasValue = true;
    // Low byte first: 1, 0 is the number 1.
    cccd.value = {1, 0};
    GattDescriptor user;
    user.uuid = BluetoothUUID::fromUInt16(0x2901);
    user.hasValue = true;
    user.value = {'h', 'i'};
    EXPECT_EQ(*descriptorToTavel(format).getData("kRKMsgArgData"),
              (std::vector<uint8_t>{4, 0, 0, 0x27, 1, 0, 0}));
    EXPECT_EQ(descriptorToTavel(cccd).getInt64("kRKMsgArgData"), 1);
    EXPECT_EQ(descriptorToTavel(user).getString("kRKMsgArgData"), "hi");

    GattCharacteristic c;
    // Clients see just the low 16 bits of an attribute identifier: 0x00030005 is sent as 5, and
    // the service's 0x00030001 as 1.
    c.attributeId = 0x00030005;
    // A characteristic that has not been read carries no data key, rather than an empty value.
    EXPECT_FALSE(characteristicToTavel(c).contains("kRKMsgArgData"));
    EXPECT_FALSE(characteristicToTavel(c).contains("kRKMsgArgAttributePermissions"));
    battery.attributeId = 0x00030001;
    battery.characteristics = {c};
    Object list = serviceListToTavel({battery});
    const Object& entry = list.asArray()->at(0);
    EXPECT_EQ(entry.getInt64("kRKMsgArgAttributeID"), 1);
    EXPECT_EQ(entry.get("kRKMsgArgCharacteristics")->asArray()->at(0).getInt64("kRKMsgArgAttributeID"), 5);
    // The list of included services is present even though this service has none.
    EXPECT_TRUE(entry.get("kRKMsgArgIncludedServices")->asArray());

    TavelGattRequest readDescriptor(TavelGattRequest::Kind::ReadDescriptor, d);
    // Wider than 16 bits on purpose: the reply has to return the whole number, not the 5 that its
    // low half would give.
    readDescriptor.handle = 0x70005;
    GattResult one;
    one.descriptors = {cccd};
    Object r = readDescriptor.replyArguments(0, one);
    EXPECT_EQ(r.getInt64("kRKMsgArgData"), 1);
    EXPECT_EQ(r.getInt64("kRKMsgArgDescriptorHandle"), 0x70005);  // as the client sent it
}

// The time in seconds that the registry sees. It keeps its value from one test to the next, so a
// test that depends on the time sets it first.
int64_t g_now = 1000;
int64_t testClock() {
    return g_now;
}

// The scratch root is declared before the log capture that uses it. The members outlive TearDown,
// so the doubles are still installed while the registry is reset.
class AppManagerTest : public ::testing::Test {
  protected:
    void SetUp() override { setLeClockForTesting(testClock); }
    void TearDown() override {
        AppManager::instance()->resetForTesting();
        // Null ends the use of the test clock, so later tests in the program do not run on it.
        setLeClockForTesting(nullptr);
    }
    // Runs on the LE queue, where the registry lives.
    template <typename F>
    void le(F f) {
        // Blocks until the function has run, which is why the tests may capture their locals by
        // reference and check the results right after the call.
        lowEnergyQueue().sync(f);
    }
    Session* registerApp(FakeEvents& events, uint32_t kind, const std::string& bundle = "com.example.app",
                         const std::string& restore = "", bool identified = true) {
        // The counter makes each registration's name different, as in "com.example.app-1" and
        // "com.example.app-2", so that two registrations of one bundle do not clash. An app that
        // comes back is thus matched by its bundle and restore identifier.
        return tethrad_test::registerTestApp(events, kind, bundle, bundle + "-" + std::to_string(++counter),
                                             restore, identified);
    }
    // Gives null once the session's record has been removed, which the termination test relies on.
    CentralSession* central(Session* s) { return AppManager::instance()->central(s); }
    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    LeDoubles doubles;
    int counter = 0;
};

TEST_F(AppManagerTest, ConnectionLimitsAndImmediateAnswers) {
    FakeEvents e;
    Session* s = registerApp(e, 0);
    ASSERT_NE(s, nullptr);
    // Device 4 answers as already connected and is also ready, so its connect can be answered at
    // once without a link event.
    doubles.connectResults[deviceId(4)] = kLeResultAlreadyConnected;
    doubles.readyDevices.insert(deviceId(4));
    doubles.connectedDevices.insert(deviceId(4));
    le([&] {
        auto* c = central(s);
        c->connect(deviceId(1), false, false, false, 0);
        c->connect(deviceId(2), false, false, false, 0);
        c->connect(deviceId(3), false, false, false, 0);  // a third is over the limit
        // The refused connect is answered at once with 309 and leaves no entry, so the count stays
        // at two.
        EXPECT_EQ(e.lastResult(49), 309);
        EXPECT_EQ(c->connectedOrPending.size(), 2u);
        c->applicationState = kAppStateNotAnApplication;  // not an app: no limit
        c->connect(deviceId(4), false, false, false, 0);  // already connected and ready
        EXPECT_EQ(e.lastResult(49), 0);
        EXPECT_EQ(c->connectedOrPending.size(), 3u);
        // The link to device 5 is still going down, so the connect is parked in
        // waitingForDisconnection instead of failing.
        doubles.connectResults[deviceId(5)] = kLeResultDisconnecting;
        c->connect(deviceId(5), true, false, false, 0);
        EXPECT_EQ(c->waitingForDisconnection.count(deviceId(5)), 1u);
        // The retry calls connect on the double again; with the old result still set, the device
        // would be parked a second time.
        doubles.connectResults[deviceId(5)] = 0;
        // The disconnection finishes: the device is connected again for the app.
        AppManager::instance()->disconnected(deviceId(5), 0x16);
        EXPECT_EQ(c->connectedOrPending.count(deviceId(5)), 1u);
        // The alert flag given to the original connect has survived the wait.
        EXPECT_TRUE(c->connectedOrPending[deviceId(5)].connectionAlerts);
    });
}

TEST_F(AppManagerTest, DelayedConnections) {
    FakeEvents plain, background;
    background.background = true;
    Session* p = registerApp(plain, 0, "com.example.plain");
    Session* b = registerApp(background, 0, "com.example.background", "restore-1");
    le([&] {
        // The last argument is the delay. An app without background support has it ignored, with a
        // log line, and connects immediately.
        central(p)->connect(deviceId(1), false, false, false, 30);  // connects now
        EXPECT_EQ(central(p)->connectedOrPending.count(deviceId(1)), 1u);
        auto* c = central(b);
        c->connect(deviceId(2), false, false, false, 30);
        ASSERT_EQ(c->delayedConnections.count(deviceId(2)), 1u);
        // For a background app the delay is held by a registered launch activity, and the map
        // stores its name. Until it fires, the device does not count as connected or pending.
        EXPECT_TRUE(platform::launch::isActivityRegistered(c->delayedConnections[deviceId(2)]));
        EXPECT_EQ(c->connectedOrPending.count(deviceId(2)), 0u);
        // Copied before the second connect, which ends the activity, so that its name can still be
        // checked afterwards.
        std::string activity = c->delayedConnections[deviceId(2)];
        c->connect(deviceId(2), false, false, false, 30);  // a second connect goes now
        EXPECT_FALSE(platform::launch::isActivityRegistered(activity));
        EXPECT_EQ(c->connectedOrPending.count(deviceId(2)), 1u);

        // A cancelled delayed connection: result 0, still known, but a restore leaves it out.
        c->connect(deviceId(3), false, false, false, 30);
        c->cancelConnection(deviceId(3), false);
        EXPECT_EQ(background.lastResult(50), 0);
        EXPECT_TRUE(c->isTrackingDevice(deviceId(3)));
        auto archive = c->encodeRestoreState();
        ASSERT_TRUE(archive);
        // Has no client session behind it: it exists just to decode the archive and show what was
        // stored.
        CentralSession restored(nullptr, true);
        ASSERT_TRUE(restored.decodeRestoreState(*archive));
        EXPECT_EQ(restored.peripherals.count(deviceId(3)), 0u);
        EXPECT_EQ(restored.peripherals.count(deviceId(2)), 1u);
        EXPECT_EQ(restored.restoreIdentifier, "restore-1");
        // Drops the connects made so far, so the loop below sees just those that restoreState()
        // makes.
        doubles.connectCalls.clear();
        c->restoreState();
        for (const auto& d : doubles.connectCalls) EXPECT_NE(d, deviceId(3));
    });
    EXPECT_TRUE(
        log.contains("Ignoring delayed connection for application that does not support backgrounding"));
}

TEST_F(AppManagerTest, ArchivesOnlyWhatCanBeRestored) {
    FakeEvents plain, background;
    background.background = true;
    Session* p = registerApp(plain, 0, "com.example.plain", "r");
    Session* b = registerApp(background, 0, "com.example.background", "r");
    le([&] {
        // Being a background app with a restore identifier is not enough: with no peripherals and
        // no scan there is nothing to archive.
        EXPECT_FALSE(central(b)->encodeRestoreState());  // nothing to restore
        central(p)->peripherals.insert(deviceId(1));
        EXPECT_FALSE(central(p)->encodeRestoreState());  // not a background app
        // Services to scan for while scanning is off contradict each other. Encoding accepts this
        // state, and it is decoding that refuses it.
        central(b)->servicesToScan.push_back({0x18, 0x0F});
        central(b)->scanning = false;
        auto archive = central(b)->encodeRestoreState();
        ASSERT_TRUE(archive);
        CentralSession restored(nullptr, true);
        EXPECT_FALSE(restored.decodeRestoreState(*archive));
        // Text that is no archive is refused with a result and a log line, so damaged stored state
        // cannot become a session.
        EXPECT_FALSE(restored.decodeRestoreState("not an archive"));
    });
    EXPECT_TRUE(log.contains("Inconsistent scanning state of restored session"));
    EXPECT_TRUE(log.contains("Failed to unarchive bundleIdentifier or restoration identifier"));
}

TEST_F(AppManagerTest, QueuedMessagesWaitForTheApp) {
    FakeEvents e;
    e.background = true;
    Session* s = registerApp(e, 0, "com.example.app", "restore");
    le([&] {
        auto* c = central(s);
        // Gives the session something to restore. That is why unregistering it below leaves a
        // zombie, a record without a client, instead of removing it.
        c->peripherals.insert(deviceId(1));
        c->connectedOrPending[deviceId(1)] = {};
        AppManager::instance()->unregisterSession(s, false);  // a zombie now
        ASSERT_TRUE(c->isZombie());
        AppManager::instance()->linkReady(deviceId(1), 0);     // 49 is not kept, but asks for a relaunch
        AppManager::instance()->disconnected(deviceId(1), 8);  // 50 is kept
        EXPECT_EQ(c->queuedMessageCount(), 1u);
        c->sendQueuedMessages();  // without a session the queue stays
        EXPECT_EQ(c->queuedMessageCount(), 1u);
        // With the 50 already waiting, this makes the maximum plus 6 messages, so six are dropped,
        // oldest first. The 50 is the first to go, as the log line checked below says.
        for (size_t i = 0; i < AppSession::kMaxQueuedMessages + 5; ++i)
            c->sendServicesChanged(deviceId(1), 1, 2);
        EXPECT_EQ(c->queuedMessageCount(), AppSession::kMaxQueuedMessages);
    });
    EXPECT_TRUE(log.contains("is full: dropping its oldest message 50"));
    // One launch request in total, although many messages were queued for the app.
    EXPECT_EQ(doubles.launches, (std::vector<std::string>{"com.example.app"}));
    // While the record is a zombie, its former client gets nothing.
    EXPECT_TRUE(e.sent.empty());

    // The app checks in again with the same restore identifier and gets its Session back,
    // its restore state, then its queue.
    FakeEvents again;
    again.background = true;
    Session* revived = registerApp(again, 0, "com.example.app", "restore");
    EXPECT_EQ(revived, s);
    // The restore state and the queue are delivered on the LE queue after registration. Each empty
    // call waits for what was queued before it, and the second one covers work that the first
    // round queued in turn.
    le([] {});
    le([] {});
    // The restore state, message 55, comes first and is followed by the full queue, hence one more
    // than the maximum.
    ASSERT_EQ(again.sent.size(), AppSession::kMaxQueuedMessages + 1);
    EXPECT_EQ(again.sent.front().first, 55);
    // A live duplicate of the restore identifier is refused.
    FakeEvents third;
    // The record has a live client again, so the registration yields null instead of a second
    // session.
    EXPECT_EQ(registerApp(third, 0, "com.example.app", "restore"), nullptr);
}

TEST_F(AppManagerTest, AnUnidentifiedPeerCannotTakeOverAZombie) {
    FakeEvents e;
    e.background = true;
    Session* s = registerApp(e, 0, "com.example.app", "restore");
    le([&] {
        central(s)->peripherals.insert(deviceId(1));
        AppManager::instance()->unregisterSession(s, false);
    });
    FakeEvents impostor;
    // Same bundle and restore identifier, but the peer is not identified. It gets a new session of
    // its own rather than the waiting one.
    Session* other = registerApp(impostor, 0, "com.example.app", "restore", false);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, s);
    // The zombie is left untouched, so the real app can still come back to it.
    le([&] { EXPECT_TRUE(central(s)->isZombie()); });
}

TEST_F(AppManagerTest, PeripheralNumbersAreNeverShared) {
    FakeEvents a, b, c;
    Session* first = registerApp(a, 1);
    Session* second = registerApp(b, 1);
    le([&] {
        // The cast is valid because these sessions were registered with kind 1, the peripheral
        // kind.
        EXPECT_EQ(static_cast<PeripheralSession*>(AppManager::instance()->sessionObject(first, 1))
                      ->peripheralSessionNumber(),
                  1);
        EXPECT_EQ(static_cast<PeripheralSession*>(AppManager::instance()->sessionObject(second, 1))
                      ->peripheralSessionNumber(),
                  2);
        // Moves the counter to the last 16-bit number, so the wrap can be tested without
        // registering 65535 sessions.
        AppManager::instance()->setNextPeripheralSessionIdForTesting(0xFFFF);
    });
    // 0xFFFF is free; then the counter wraps past 0 and the 1 and 2 still in use.
    Session* third = registerApp(c, 1);
    FakeEvents d;
    Session* fourth = registerApp(d, 1);
    le([&] {
        EXPECT_EQ(static_cast<PeripheralSession*>(AppManager::instance()->sessionObject(third, 1))
                      ->peripheralSessionNumber(),
                  0xFFFF);
        // After 0xFFFF the counter wraps to 0, which is skipped; 1 and 2 belong to live sessions,
        // so the first number to give is 3.
        EXPECT_EQ(static_cast<PeripheralSession*>(AppManager::instance()->sessionObject(fourth, 1))
                      ->peripheralSessionNumber(),
                  3);
        for (Session* s : {first, second, third, fourth}) AppManager::instance()->unregisterSession(s, false);
    });
    FakeEvents e;
    Session* fresh = registerApp(e, 1);
    le([&] {
        // With no peripheral session left, numbering begins at 1 again instead of going on with 4.
        EXPECT_EQ(static_cast<PeripheralSession*>(AppManager::instance()->sessionObject(fresh, 1))
                      ->peripheralSessionNumber(),
                  1);
    });
}

TEST_F(AppManagerTest, TheUnusedDevicePolicy) {
    FakeEvents e;
    Session* s = registerApp(e, 0);
    // One device for each rule: an unused link in role 0, one in role 1 that was used recently,
    // one that is being paired and one that an app asked for. Device 5 is merely pending, and it
    // is dropped as well.
    LeDeviceId master = deviceId(1), slave = deviceId(2), pairing = deviceId(3), wanted = deviceId(4);
    doubles.connectedDevices = {master, slave, pairing, wanted};
    doubles.roles = {{master, 0}, {slave, 1}, {pairing, 0}, {wanted, 0}};
    doubles.pairing = {pairing};
    doubles.pendingDevices = {deviceId(5)};
    g_now = 1000;
    // Five seconds before the clock's 1000. With three seconds left, the grace period is 8
    // seconds.
    doubles.lastConnection[slave] = 995;  // 3 s of grace left
    le([&] {
        central(s)->connectedOrPending[wanted] = {};
        AppManager::instance()->disconnectUnusedDevices();
    });
    // Compared as a set, since the order of the disconnects does not matter.
    std::set<LeDeviceId> gone(doubles.disconnectCalls.begin(), doubles.disconnectCalls.end());
    EXPECT_EQ(gone, (std::set<LeDeviceId>{master, deviceId(5)}));
    // 1004 is nine seconds after 995, one more than the grace period, so the device in role 1 now
    // goes too.
    g_now = 1004;  // past the grace period on the same clock
    doubles.disconnectCalls.clear();
    le([] { AppManager::instance()->disconnectUnusedDevices(); });
    // The double keeps its devices connected after a disconnect, so each run judges them anew.
    // Clearing the calls beforehand leaves just those of the second run.
    EXPECT_EQ(std::count(doubles.disconnectCalls.begin(), doubles.disconnectCalls.end(), slave), 1);
    EXPECT_EQ(std::count(doubles.disconnectCalls.begin(), doubles.disconnectCalls.end(), pairing), 0);
    EXPECT_EQ(std::count(doubles.disconnectCalls.begin(), doubles.disconnectCalls.end(), wanted), 0);
    EXPECT_TRUE(log.contains("is unused, but is within the grace period for 3 more seconds"));
}

TEST_F(AppManagerTest, AlertsLatencyAndPower) {
    FakeEvents e;
    doubles.appState = kAppStateLaunchAlerts;
    Session* s = registerApp(e, 0);
    LeDeviceId d = deviceId(1);
    le([&] {
        // The third argument asks for an alert on disconnection, so losing the link shows one
        // alert, of type 1.
        central(s)->connect(d, false, true, false, 0);
        AppManager::instance()->disconnected(d, 8);
        EXPECT_EQ(doubles.launchAlerts.size(), 1u);
        EXPECT_EQ(doubles.launchAlerts[0].second, 1);
        // Connects again with no alert flags. The link coming up then leaves the alert count at 1
        // and logs that the alert was suppressed.
        central(s)->connect(d, false, false, false, 0);
        AppManager::instance()->linkReady(d, 0);  // no connection alert asked for
        EXPECT_EQ(doubles.launchAlerts.size(), 1u);
        EXPECT_TRUE(AppManager::instance()->isDisconnectionWatchdogArmed());

        // With no request the latency is 1. The request for 2 then replaces that value although 2
        // is higher, so 1 is a default and not a lower bound. The session's later -3 replaces its
        // own 2.
        EXPECT_EQ(AppManager::instance()->lowestRequestedLatency(deviceId(7)), 1);
        AppManager::instance()->setConnectionLatency(s, deviceId(7), 2);
        EXPECT_EQ(AppManager::instance()->lowestRequestedLatency(deviceId(7)), 2);
        AppManager::instance()->setConnectionLatency(s, deviceId(7), -3);
        EXPECT_EQ(AppManager::instance()->lowestRequestedLatency(deviceId(7)), -3);

        // From on, 1, to off, 0: the pending connections are forgotten and the app is told the new
        // state once.
        AppManager::instance()->powerStateChanged(1, 0);
        EXPECT_TRUE(central(s)->connectedOrPending.empty());
        EXPECT_EQ(e.powerStates, (std::vector<int32_t>{0}));
    });
    EXPECT_TRUE(log.contains("Suppressing connection alert on session"));
}

// How the stack's restricted (blacklist) mode reaches each kind of app.
TEST_F(AppManagerTest, BlacklistModeByKindOfApp) {
    // Three apps that the mode treats differently: one that wants to hear of the restricted state,
    // one that overrides it and an ordinary one.
    FakeEvents restricted, overriding, plain;
    Session* r = nullptr;
    Session* o = nullptr;
    // Registers directly, because the fixture's helper has no parameters for the two flags used
    // here.
    le([&] {
        int32_t power = -1;
        bool blacklist = false;
        AppManager::Registration reg;
        reg.kind = 0;
        reg.pid = 1;
        reg.leSession = &restricted;
        reg.bundleIdentifier = reg.sessionName = "com.example.restricted";
        reg.needsRestrictedState = true;
        r = AppManager::instance()->registerSession(reg, power, blacklist);
        reg.leSession = &overriding;
        reg.bundleIdentifier = reg.sessionName = "com.example.override";
        // The same structure is used again, so the first app's flag has to be cleared or the
        // second would have both.
        reg.needsRestrictedState = false;
        reg.overrideRestrictedState = true;
        o = AppManager::instance()->registerSession(reg, power, blacklist);
    });
    Session* p = registerApp(plain, 0, "com.example.plain");
    ASSERT_TRUE(r && o && p);
    // Gives the ordinary app a connection that the mode can take away.
    le([&] { central(p)->connectedOrPending[deviceId(1)] = {}; });
    le([] { AppManager::instance()->setBlacklistModeOnQueue(true); });
    // The overriding app is told nothing and goes on as if power were unchanged.
    EXPECT_TRUE(overriding.powerStates.empty());
    EXPECT_EQ(plain.powerStates, (std::vector<int32_t>{0}));  // the app sees Bluetooth off
    le([&] { EXPECT_TRUE(central(p)->connectedOrPending.empty()); });
    // A new plain app is told power off while the mode is on.
    le([&] {
        int32_t power = -1;
        bool blacklist = false;
        AppManager::Registration reg;
        // Lives just inside this lambda, and the registration holds its address, so the session is
        // unregistered before the lambda ends.
        FakeEvents late;
        reg.leSession = &late;
        reg.bundleIdentifier = reg.sessionName = "com.example.late";
        Session* s = AppManager::instance()->registerSession(reg, power, blacklist);
        // The double still reports power 1; the 0 written over the initial -1 comes from the mode.
        EXPECT_EQ(power, 0);
        AppManager::instance()->unregisterSession(s, true);
    });
    le([] { AppManager::instance()->setBlacklistModeOnQueue(false); });
    // Leaving the mode looks to the ordinary app like Bluetooth coming back on.
    EXPECT_EQ(plain.powerStates, (std::vector<int32_t>{0, 1}));
    // This app hears of the mode itself, on and off, and gets no power states at all.
    EXPECT_EQ(restricted.restrictedStates, (std::vector<bool>{true, false}));
    EXPECT_TRUE(restricted.powerStates.empty());
    // While power is not on the mode is stored only.
    doubles.power = 0;
    le([] { AppManager::instance()->setBlacklistModeOnQueue(true); });
    // Still the two states from before: with power off, switching the mode on sends the app
    // nothing new.
    EXPECT_EQ(plain.powerStates.size(), 2u);
}

TEST_F(AppManagerTest, AppStatesAndTermination) {
    // Both LE managers hear of each state: the broadcaster re-decides what the app shows.
    struct Broadcaster : LeBroadcasterApi {
        // Collects the sessions in the order of the calls. Two state changes are made below, so
        // the same session is expected twice.
        std::vector<Session*> changed;
        Broadcaster() { installLeBroadcaster(this); }
        ~Broadcaster() override { installLeBroadcaster(nullptr); }
        void applicationStateChanged(Session* s) override { changed.push_back(s); }
    } broadcaster;
    FakeEvents e;
    e.background = true;
    Session* s = registerApp(e, 0, "com.example.app", "restore");
    le([&] {
        AppManager::instance()->appStateChanged(s, kAppStateForeground);
        EXPECT_EQ(AppManager::instance()->applicationStateForSession(s), kAppStateForeground);
        AppManager::instance()->appStateChanged(s, kAppStateNotAnApplication);
        // This state also marks the session as not belonging to an application, which for one
        // thing lifts the limit on connections.
        EXPECT_FALSE(central(s)->application);
        EXPECT_EQ(broadcaster.changed, (std::vector<Session*>{s, s}));
        // Terminated while scanning (a long-term action) with reason 0: kept.
        central(s)->servicesToScan.push_back({0x18, 0x0F});
        AppManager::instance()->applicationTerminated(s, 0);
        EXPECT_NE(central(s), nullptr);
        // Killed by the user (reason 1) without the setting: removed.
        AppManager::instance()->applicationTerminated(s, 1);
        EXPECT_EQ(central(s), nullptr);
        // The user's kill leaves nothing behind, not even a zombie, although the session had a
        // restore identifier and a scan to resume.
        EXPECT_EQ(AppManager::instance()->recordCount(), 0u);
    });
    EXPECT_TRUE(log.contains("will be persisted, as it was performing long-term action.  Kill reason 0"));
    EXPECT_TRUE(log.contains("Removing restorable session"));
}

TEST_F(AppManagerTest, ARecentlyAccessedPeripheralServiceKeepsItsCentral) {
    FakeEvents e;
    Session* s = registerApp(e, 1);
    LeDeviceId recent = deviceId(1), stale = deviceId(2);
    doubles.connectedDevices = {recent, stale};
    g_now = 5000;
    le([&] {
        auto* p = static_cast<PeripheralSession*>(AppManager::instance()->sessionObject(s, 1));
        // A published service keeps the time of each central's last access. 20 seconds ago
        // protects the link and 40 seconds ago does not, so the limit lies between the two.
        p->publishedServices[1][recent] = 4980;  // 20 s ago
        p->publishedServices[1][stale] = 4960;   // 40 s ago
        AppManager::instance()->disconnectUnusedDevices();
    });
    EXPECT_EQ(doubles.disconnectCalls, (std::vector<LeDeviceId>{stale}));
}

TEST_F(AppManagerTest, ACompanionWithAKnownVersionIsKeptWhileItsPipesNegotiate) {
    LeDeviceId companion = deviceId(1), other = deviceId(2);
    doubles.connectedDevices = {companion, other};
    doubles.companions = {companion};
    // No app is registered here, so the companion link is kept for its known version alone; the
    // other device goes.
    le([] { AppManager::instance()->disconnectUnusedDevices(); });
    EXPECT_EQ(doubles.disconnectCalls, (std::vector<LeDeviceId>{other}));
}

TEST_F(AppManagerTest, MetricEventsOfASessionsLife) {
    std::vector<int32_t> tags;
    // The submitter refers to the local vector, so it is removed below before the test ends.
    setMetricSubmitter([&](const MetricEvent& e) { tags.push_back(e.tag); });
    FakeEvents e;
    Session* s = registerApp(e, 0);
    le([&] {
        central(s)->connect(deviceId(1), false, false, false, 0);
        AppManager::instance()->linkReady(deviceId(1), 0);
        central(s)->cancelConnection(deviceId(1), true);
        AppManager::instance()->unregisterSession(s, false);
    });
    setMetricSubmitter(nullptr);
    // The order matters: a connect and a cancel each give a request followed by its result, all of
    // them between register and unregister.
    EXPECT_EQ(tags, (std::vector<int32_t>{
                        MetricEvent::LeSessionRegister, MetricEvent::LeSessionDeviceConnectionRequest,
                        MetricEvent::LeSessionDeviceConnectionResult,
                        MetricEvent::LeSessionDeviceDisconnectionRequest,
                        MetricEvent::LeSessionDeviceDisconnectionResult, MetricEvent::LeSessionUnregister}));
}

// One link, several apps: each app that asked for the device hears the outcome, and a failed
// connection reaches only the apps that asked, without a connection-state event.
TEST_F(AppManagerTest, ConnectionStatusFansOutToEveryAppThatAskedForTheDevice) {
    FakeEvents a, b, bystander;
    Session* sa = registerApp(a, 0, "com.example.a");
    Session* sb = registerApp(b, 0, "com.example.b");
    registerApp(bystander, 0, "com.example.c");
    LeDeviceId d = deviceId(1), other = deviceId(2);
    le([&] {
        // Both apps ask for the first device and only the second app asks for the other one, so a
        // wrongly addressed answer would show.
        central(sa)->connect(d, false, false, false, 0);
        central(sb)->connect(d, false, false, false, 0);
        central(sb)->connect(other, false, false, false, 0);
        AppManager::instance()->linkReady(d, 0);
        // A nonzero status means that the link never came up.
        AppManager::instance()->connected(other, 0x3E);
    });
    EXPECT_EQ(a.lastResult(49), 0);
    // The second app got 0 for the first device and then 0x3E for the other, so its last result is
    // the failure.
    EXPECT_EQ(b.lastResult(49), 0x3E);
    auto count = [](const FakeEvents& e, int64_t id) {
        auto ids = e.ids();
        return std::count(ids.begin(), ids.end(), id);
    };
    EXPECT_EQ(count(a, 51), 1);
    EXPECT_EQ(count(b, 51), 1);  // for d only
    EXPECT_EQ(count(bystander, 49), 0);
    // Connection-state events also go to an app that never asked for the device, unlike the
    // connect result, 49.
    EXPECT_EQ(count(bystander, 51), 1);
    // The failed device is forgotten, so it no longer counts towards the app's connections.
    le([&] { EXPECT_EQ(central(sb)->connectedOrPending.count(other), 0u); });
}

}  // namespace
