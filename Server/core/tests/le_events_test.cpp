// The events an LE session forwards to its client, as a real client process receives them.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Server/core/Session.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/core/tests/LeServiceFixture.h"
#include "Server/platform/tests/LogCapture.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::tavel::Object;
using tethrad_test::deviceId;
using tethrad_test::grant;
using tethrad_test::LeClient;
using tethrad_test::LeServiceFixture;

// Raises events by hand on the server side of a session and checks what a separate client process
// receives over the LE service. A test checks clients in, finds each one's `LeSessionEvents` with
// `eventsOf`, calls it on the LE queue through `onLe`, then reads the messages by number with
// `next`. Messages that share a number are told apart only by their order, so the expectations
// follow the order of the calls. What the server looks up itself, such as names and pairings,
// comes from the test double `le`, which is filled before the events are raised.
class LeEventsTest : public LeServiceFixture<> {
  protected:
    LeEventsTest() : LeServiceFixture("le.events.main") {}
    // The attached session of a client's record (found on the LE queue by its process id).
    LeSessionEvents* eventsOf(LeClient& c) {
        // Stays null when no attached session carries the process id, so the tests assert on the
        // result before using it.
        LeSessionEvents* found = nullptr;
        // The dashes on both sides keep one process id from matching inside a longer one: "-123-"
        // is not found in a name that holds "-1234-".
        std::string tag = "-" + std::to_string(c.pid()) + "-";
        lowEnergyQueue().sync([&] {
            for (Session* s : AppManager::instance()->registeredSessions()) {
                // A registered session may have no such record, or a record with nothing attached
                // yet; both are passed over.
                AppSession* r = AppManager::instance()->sessionObject(s, 2);
                if (r && r->attached() && r->attached()->eventSessionName().find(tag) != std::string::npos)
                    found = r->attached();
            }
        });
        return found;
    }
    // Session events are raised on the LE queue, like the server's own work there. The call waits
    // for `f`, so a lambda may capture the test's locals by reference, and the events have been
    // raised when it returns.
    template <typename F>
    void onLe(F f) {
        lowEnergyQueue().sync(f);
    }
    // A missing key gives a default ID instead of an empty optional to dereference, so a
    // comparison with the expected device fails as an ordinary test failure.
    static LeDeviceId idOf(const Object& a, const char* key = "kRKMsgArgDeviceUUID") {
        auto u = uuidForKey(a, key);
        return u ? *u : LeDeviceId{};
    }
};

// Both sessions get the same six calls and differ only in the option given at check-in. The plain
// client may see the completed connection (49) but none of the system events 51, 58, 59 and 60.
TEST_F(LeEventsTest, SystemEventsReachOnlySessionsThatAskedForThem) {
    LeClient plain(root, "plain");
    checkIn(plain);
    LeClient watcher(root, "watcher");
    checkIn(watcher, 0, "{\"kRKInitOptionReceiveSystemEvents\":1}");
    LeDeviceId d = deviceId(3);
    {
        // The lock ends with this block, before `onLe` waits for the LE queue. Held any longer, it
        // would deadlock with work on that queue that needs `le.m`.
        std::lock_guard<std::mutex> lock(le.m);
        le.connectedDevices.insert(d);
    }
    for (LeClient* c : {&plain, &watcher}) {
        LeSessionEvents* e = eventsOf(*c);
        ASSERT_NE(e, nullptr);
        onLe([&] {
            e->connectionCompleted(d, 0);
            e->connectionStateUpdated(d, true);
            // The interval counts units of 1.25 ms and the timeout units of 10 ms: 24 reaches the
            // client as 30.0 and 72 as 720.0. The latency is a plain count and stays 4.
            e->connectionParametersUpdated(d, 24, 4, 72);
            e->hostStateUpdated(d, true);
            e->hostStateUpdated(d, false);
            e->linkEncryptionChanged(d, true);
        });
    }
    // The key itself is missing for this client, while the watcher below gets it with the value
    // false.
    EXPECT_FALSE(args(plain.next(49)).contains("kRKMsgArgIsLinkEncrypted"));
    // Without this wait the loop below could pass merely because an unwanted message was still on
    // its way.
    plain.sync();
    for (int64_t id : plain.keptIds()) EXPECT_TRUE(id != 51 && id != 58 && id != 59 && id != 60) << id;

    EXPECT_EQ(args(watcher.next(49)).getBool("kRKMsgArgIsLinkEncrypted"), false);
    EXPECT_EQ(args(watcher.next(51)).getBool("kRKMsgArgConnectionState"), true);
    const Object parameters = args(watcher.next(60));
    EXPECT_EQ(idOf(parameters), d);
    EXPECT_EQ(parameters.getDouble("kRKMsgArgConnectionInterval"), 30.0);
    EXPECT_EQ(parameters.getInt64("kRKMsgArgConnectionLatency"), 4);
    EXPECT_EQ(parameters.getDouble("kRKMsgArgSupervisionTimeout"), 720.0);
    // The state travels as a number, not a boolean: the call with true arrives as 2, the one with
    // false as 1.
    EXPECT_EQ(args(watcher.next(58)).getInt64("kRKMsgArgState"), 2);
    EXPECT_EQ(args(watcher.next(58)).getInt64("kRKMsgArgState"), 1);
    const Object encrypted = args(watcher.next(59));
    EXPECT_EQ(idOf(encrypted), d);
    EXPECT_EQ(encrypted.getBool("kRKMsgArgState"), true);
    EXPECT_TRUE(log.contains("Sending 'host state updated' event for device \"" + leDeviceIdString(d)));
}

// One batch of calls covers the events one by one. Two names share number 69 and four pairing
// results share 14, so reordering the calls means reordering the expectations too.
TEST_F(LeEventsTest, EachEventCarriesItsArguments) {
    LeDeviceId named = deviceId(1), unnamed = deviceId(2), resolved = deviceId(4), cloud = deviceId(5);
    {
        std::lock_guard<std::mutex> lock(le.m);
        // Only `named` gets an entry; `unnamed` stays out of the table to show what a name event
        // carries when no name is known.
        le.names[named] = "Heart Strap";
        le.originalIdentifiers[resolved] = deviceId(40);
        // Both devices are paired, but only `cloud` also has a cloud identifier. That is the
        // difference between pairing state 1 for `named` and 2 for `cloud` below.
        le.paired = {named, cloud};
        le.cloudIdentifiers[cloud] = "cloud-5";
    }
    LeClient c(root, "c");
    checkIn(c);
    LeSessionEvents* e = eventsOf(c);
    ASSERT_NE(e, nullptr);
    onLe([&] {
        e->deviceNameUpdated(named);
        e->deviceNameUpdated(unnamed);
        e->rssiUpdated(named, 0, -61);
        e->zoneLost({1, 2, 3}, {0xFF, 0xF0});
        e->pairingRequested(named, 4, 123456);
        e->pairingCompleted(resolved, 168);
        e->pairingCompleted(named, 0);
        e->pairingCompleted(cloud, 0);
        e->pairingCompleted(unnamed, 5);
        e->deviceUnpaired(named);
        e->readyForUpdates();
        e->mtuChanged(named);
        e->solicitedServicesFound(named,
                                  {BluetoothUUID::fromUInt16(0x180D), BluetoothUUID::fromUInt16(0x180F)});
        // The fourth value is above the largest signed 64-bit number and the last one is negative,
        // so a mix-up of signed and unsigned on the way would show.
        e->timeSyncDataReceived(named, 1, 2, 3, 0xFFFFFFFFFFFFFFF0ull, -3600);
    });

    EXPECT_EQ(args(c.next(69)).getString("kRKMsgArgName"), "Heart Strap");
    const Object noName = args(c.next(69));
    EXPECT_EQ(idOf(noName), unnamed);
    EXPECT_EQ(noName.getString("kRKMsgArgName"), "");  // present, if empty

    const Object rssi = args(c.next(71));
    // The call takes the result before the reading: 0 ends up under the result key and -61 under
    // the data key.
    EXPECT_EQ(rssi.getInt64("kRKMsgArgData"), -61);
    EXPECT_EQ(rssi.getInt64(kRKMsgArgResult), 0);

    const Object zone = args(c.next(53));
    EXPECT_EQ(*zone.getData("kRKMsgArgLeZone"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(*zone.getData("kRKMsgArgLeZoneMask"), (std::vector<uint8_t>{0xFF, 0xF0}));

    const Object request = args(c.next(13));
    EXPECT_EQ(request.getUInt64("kRKMsgArgPairingType"), 4u);
    EXPECT_EQ(request.getUInt64("kRKMsgArgPairingPasskey"), 123456u);
    EXPECT_FALSE(log.contains("123456"));  // the passkey is never logged

    // 168: the identity was resolved to another record; 0: the pairing state; others: the result.
    const Object moved = args(c.next(14));
    EXPECT_EQ(idOf(moved, "kRKMsgArgDeviceOriginalUUID"), deviceId(40));
    EXPECT_FALSE(moved.contains("kRKMsgArgPairingState"));
    EXPECT_EQ(args(c.next(14)).getInt64("kRKMsgArgPairingState"), 1);
    EXPECT_EQ(args(c.next(14)).getInt64("kRKMsgArgPairingState"), 2);
    // Result 5 belongs to `unnamed`, which is neither paired nor resolved, so the message holds
    // the result without a state or an original ID.
    const Object failed = args(c.next(14));
    EXPECT_EQ(failed.getInt64(kRKMsgArgResult), 5);
    EXPECT_FALSE(failed.contains("kRKMsgArgPairingState"));
    EXPECT_FALSE(failed.contains("kRKMsgArgDeviceOriginalUUID"));

    EXPECT_EQ(idOf(args(c.next(15))), named);
    // This event has no arguments to compare; that the message arrived is the whole check.
    EXPECT_TRUE(c.next(34).isDictionary());
    // `mtuChanged` is given only the device, so the server looks the value up. 23 is the default
    // ATT MTU of an LE link.
    EXPECT_EQ(args(c.next(57)).getInt64("kRKMsgArgATTMTU"), 23);
    const Object solicited = args(c.next(36));
    ASSERT_NE(solicited.get("kRKMsgArgUUIDs"), nullptr);
    EXPECT_EQ(solicited.get("kRKMsgArgUUIDs")->asArray()->size(), 2u);
    EXPECT_EQ(solicited.getInt64("kRKMsgArgATTMTU"), 23);

    const Object sync = args(c.next(73));
    EXPECT_EQ(sync.getUInt64("kRKMsgArgTimeOfDay"), 1u);
    EXPECT_EQ(sync.getUInt64("kRKMsgArgLocalRefTime"), 2u);
    EXPECT_EQ(sync.getUInt64("kRKMsgArgRemoteRefTime"), 3u);
    EXPECT_EQ(sync.getUInt64("kRKMsgArgTimeToSend"), 0xFFFFFFFFFFFFFFF0ull);
    EXPECT_EQ(sync.getInt64("kRKMsgArgGMTDelta"), -3600);
}

// The same address change is raised on both sessions, and the entitlement alone decides which
// client hears of it.
TEST_F(LeEventsTest, TheAdvertisingAddressGoesToSystemClientsOnly) {
    // The registry is read when a client connects: each grant before its own client.
    LeClient plain(root, "plain");
    checkIn(plain);
    grant(root, "com.example.system", {"com.zelko.bluetooth.system"});
    LeClient system(root, "system");
    checkIn(system);
    // The current address, told at check-in: taken before the change, as the check-in's answer
    // may come back before it is sent.
    (void)system.next(37);
    for (LeClient* c : {&plain, &system}) {
        LeSessionEvents* e = eventsOf(*c);
        ASSERT_NE(e, nullptr);
        onLe([&] { e->advertisingAddressChanged({1, {0xC1, 2, 3, 4, 5, 6}}); });
    }
    const Object address = args(system.next(37));
    // The six bytes arrive in the order given, and the type 1 travels under a key of its own.
    EXPECT_EQ(*address.getData("kRKAdvDataDeviceAddress"), (std::vector<uint8_t>{0xC1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(address.getInt64("kRKAdvDataDeviceAddressType"), 1);
    plain.sync();
    for (int64_t id : plain.keptIds()) EXPECT_NE(id, 37);
}

// Three restore calls give three messages numbered 55, read in turn: devices with a full scan, a
// scan with default options, and no scan.
TEST_F(LeEventsTest, ARelaunchedCentralGetsItsDevicesAndScan) {
    LeDeviceId named = deviceId(1), bare = deviceId(2);
    {
        std::lock_guard<std::mutex> lock(le.m);
        le.names[named] = "Scale";
    }
    LeClient c(root, "central");
    checkIn(c);
    LeSessionEvents* e = eventsOf(c);
    ASSERT_NE(e, nullptr);
    GattService gap, battery;
    gap.uuid = BluetoothUUID::fromUInt16(0x1800);
    battery.uuid = BluetoothUUID::fromUInt16(0x180F);
    // `first` has a name, a connection, two subscribed handles and two services; `second` has none
    // of these, to show which keys vanish and which stay with an empty or false value.
    CentralRestoreDevice first{named, true, {0x21, 0x25}, {gap, battery}};
    CentralRestoreDevice second{bare, false, {}, {}};
    LeScanOptions scan;
    scan.services = {BluetoothUUID::fromUInt16(0x180D)};
    scan.allowDuplicates = true;
    scan.solicitedServices = {BluetoothUUID::fromUInt16(0x1812)};
    LeScanOptions plainScan;
    onLe([&] {
        e->sendCentralRestoreState({first, second}, &scan);
        e->sendCentralRestoreState({}, &plainScan);
        e->sendCentralRestoreState({}, nullptr);
    });

    const Object full = args(c.next(55));
    const Object* options = full.get("kRKMsgArgOptions");
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->get("kRKMsgArgUUIDs")->asArray()->size(), 1u);
    EXPECT_EQ(options->getBool("kRKScanOptionAllowDuplicates"), true);
    // The solicited services sit beside the options dictionary in the arguments, not inside it
    // like the scanned services.
    EXPECT_EQ(full.get("kRKScanOptionSolicitedServiceUUIDs")->asArray()->size(), 1u);
    const auto& devices = *full.get("kRKMsgArgDevices")->asArray();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].getString("kRKMsgArgName"), "Scale");
    EXPECT_EQ(idOf(devices[0]), named);
    EXPECT_EQ(devices[0].getInt64("kRKMsgArgATTMTU"), 23);
    EXPECT_EQ(devices[0].getBool("kRKMsgArgState"), true);
    EXPECT_EQ(devices[0].get("kRKMsgArgSubscribedHandles")->asArray()->size(), 2u);
    // The GAP service is restricted: a client without the permission never sees it.
    ASSERT_EQ(devices[0].get("kRKMsgArgServices")->asArray()->size(), 1u);
    // An unknown name is left out here, unlike the name event (69), which sends an empty string.
    EXPECT_FALSE(devices[1].contains("kRKMsgArgName"));
    EXPECT_EQ(devices[1].getBool("kRKMsgArgState"), false);
    EXPECT_TRUE(devices[1].get("kRKMsgArgServices")->asArray()->empty());

    // Options without services or duplicates are an empty dictionary; no options, no key.
    const Object bareScan = args(c.next(55));
    EXPECT_TRUE(bareScan.get("kRKMsgArgOptions")->asDictionary()->empty());
    EXPECT_FALSE(bareScan.contains("kRKScanOptionSolicitedServiceUUIDs"));
    EXPECT_TRUE(bareScan.get("kRKMsgArgDevices")->asArray()->empty());
    const Object noScan = args(c.next(55));
    EXPECT_FALSE(noScan.contains("kRKMsgArgOptions"));
    EXPECT_TRUE(noScan.get("kRKMsgArgDevices")->asArray()->empty());
}

// Both clients are restored from the same state and advertising data, so the manufacturer data can
// differ only through the grant made before the second one connects.
TEST_F(LeEventsTest, ARelaunchedPeripheralSeesMakerDataOnlyWithItsEntitlement) {
    LeClient plain(root, "plain");
    checkIn(plain, 1);
    grant(root, "com.example.maker", {"com.zelko.Kavrix.zelkoMfgDataAdvertising"});
    LeClient maker(root, "maker");
    checkIn(maker, 1);
    AdvertisingData ad;
    ad.localName = "Thermo";
    ad.serviceUuids = {BluetoothUUID::fromUInt16(0x1809)};
    ad.manufacturerData = {0x4C, 0, 9};
    GattService thermometer;
    thermometer.uuid = BluetoothUUID::fromUInt16(0x1809);
    // The low 16 bits are the ID the app knows, the high ones the server's number for an app:
    // 0x00020007 reaches the client as 7.
    thermometer.attributeId = 0x00020007;
    PeripheralRestoreState state{{thermometer}, {{deviceId(9), 8}}};
    for (LeClient* c : {&plain, &maker}) {
        LeSessionEvents* e = eventsOf(*c);
        ASSERT_NE(e, nullptr);
        onLe([&] {
            e->sendPeripheralRestoreState(state, &ad);
            e->sendPeripheralRestoreState({}, nullptr);
        });
    }
    const Object plainState = args(plain.next(35));
    const Object* plainAd = plainState.get("kRKMsgArgAdvertisementData");
    ASSERT_NE(plainAd, nullptr);
    EXPECT_EQ(plainAd->getString("kRKAdvDataLocalName"), "Thermo");
    EXPECT_EQ(plainAd->get("kRKAdvDataServiceUUIDs")->asArray()->size(), 1u);
    EXPECT_FALSE(plainAd->contains("kRKAdvDataZelkoMfgData"));
    const auto& services = *plainState.get("kRKMsgArgServices")->asArray();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].getInt64("kRKMsgArgAttributeID"), 7);  // the app's own ID
    const auto& subscribed = *plainState.get("kRKMsgArgSubscribedHandles")->asArray();
    ASSERT_EQ(subscribed.size(), 1u);
    EXPECT_EQ(idOf(subscribed[0]), deviceId(9));
    EXPECT_EQ(subscribed[0].getInt64("kRKMsgArgAttributeID"), 8);
    EXPECT_EQ(subscribed[0].getInt64("kRKMsgArgATTMTU"), 23);
    // Nothing to restore: no keys at all.
    const Object empty = plain.next(35);
    const Object* emptyArgs = empty.get(kRKMsgArgs);
    // Either form of "nothing" will do: no arguments at all or an empty dictionary.
    EXPECT_TRUE(!emptyArgs || emptyArgs->asDictionary()->empty());

    const Object makerState = maker.next(35);
    const Object* makerAd = args(makerState).get("kRKMsgArgAdvertisementData");
    ASSERT_NE(makerAd, nullptr);
    // Stops the test here if the data is missing, as the next line dereferences the pointer.
    ASSERT_NE(makerAd->getData("kRKAdvDataZelkoMfgData"), nullptr);
    EXPECT_EQ(*makerAd->getData("kRKAdvDataZelkoMfgData"), (std::vector<uint8_t>{0x4C, 0, 9}));
}

// A remote central's read reaches the client process of the peripheral app that owns the
// attribute, and a remote server's notification the central app that connected the device.
TEST_F(LeEventsTest, RequestsAndValuesFromRemoteDevicesReachTheirApps) {
    le.appState = kAppStateForeground;
    LeClient peripheral(root, "peripheral");
    checkIn(peripheral, 1);
    LeClient central(root, "central");
    checkIn(central);
    LeDeviceId d = deviceId(11);
    onLe([&] {
        for (Session* s : AppManager::instance()->registeredSessions())
            if (CentralSession* c = AppManager::instance()->central(s)) {
                // `central` gives null for the peripheral's session, so only the central's records
                // are filled. They stand in for a real connection to `d`.
                c->peripherals.insert(d);
                c->connectedOrPending[d] = {};
            }
        // The first peripheral app registered has number 1.
        AppManager::instance()->readRequest(d, 0x00010003, 2, std::nullopt, 500);
        // No session is named here, and this value must not reach the central: if it did,
        // `next(83)` below would return {9} first instead of {9, 8}.
        AppManager::instance()->dispatchGattIndication(nullptr, d, 0x21, {9}, 0);
    });
    const Object read = args(peripheral.next(30));
    EXPECT_EQ(idOf(read), d);
    // 0x00010003 splits into app number 1, which picks the peripheral client, and the app's own
    // attribute ID 3.
    EXPECT_EQ(read.getInt64("kRKMsgArgAttributeID"), 3);
    EXPECT_EQ(read.getInt64("kRKMsgArgOffset"), 2);
    EXPECT_EQ(read.getInt64("kRKMsgArgTransactionID"), 500);

    Session* centralSession = nullptr;
    onLe([&] {
        for (Session* s : AppManager::instance()->registeredSessions())
            if (AppManager::instance()->central(s)) centralSession = s;
        // The same handle and device as before, but now with the central's session named, so this
        // value is delivered.
        AppManager::instance()->dispatchGattIndication(centralSession, d, 0x21, {9, 8}, 0);
    });
    const Object value = args(central.next(83));
    EXPECT_EQ(value.getInt64("kRKMsgArgCharacteristicHandle"), 0x21);
    EXPECT_EQ(*value.getData("kRKMsgArgData"), (std::vector<uint8_t>{9, 8}));
    EXPECT_FALSE(value.contains("kRKMsgArgTimestamp"));
}

}  // namespace
