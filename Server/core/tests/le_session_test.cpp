/*
 * Drives the LE service through client sessions and checks three things: the messages a client
 * gets back, the lines the service logs, and the calls it makes on the `le` double. A test usually
 * sets the double and the grants first, then creates a client, checks it in, reads the announced
 * state and sends numbered JSON messages. The service works asynchronously, so a test waits for a
 * reply, a log line or a recorded call before it judges the result. To show that something was not
 * sent, it syncs the client and looks through the ids still kept. Work on `AppManager` goes
 * through `lowEnergyQueue().sync`.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelGattRequest.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/core/tests/LeServiceFixture.h"
#include "Server/core/tests/TestPrograms.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "tools/tavelctl/MessageText.h"

namespace {

using platform::tavel::Object;
using tethrad_test::grant;
using tethrad_test::LeClient;
using tethrad_test::uuidJson;
using tethrad_test::deviceId;
using tethrad_test::LeServiceFixture;
using zelko::testing::PeerProcess;
using namespace std::chrono_literals;

class LeSessionTest : public LeServiceFixture<> {
  protected:
    LeSessionTest() : LeServiceFixture("le.main") {}
    // Polls the captured log up to 1000 times, 10 ms apart, so a missing line costs about ten
    // seconds and then gives false. The count covers the log gathered so far, not just new lines:
    // a test that expects the same text again must raise `times`, as the gate test does with 2 and
    // then 3.
    bool waitForLog(const std::string& text, size_t times = 1) {
        for (int i = 0; i < 1000; ++i) {
            // At least, not exactly: more matching lines may arrive between two polls.
            if (log.count(text) >= times) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(LeSessionTest, CheckInTellsThePowerStateAndNamesTheSessionBySigningIdentifier) {
    // The signing identifier granted here differs from the name sent at check-in, so the session
    // name in the log shows which of the two was used. The grant comes before the client exists.
    grant(root, "com.example.signed", {});
    LeClient c(root, "a");
    c.checkIn(1, "{}", kTavelLeClientVersion, "com.example.claimed");
    EXPECT_EQ(stateOf(c), kTavelManagerStateOn);
    c.sync();
    EXPECT_TRUE(log.contains("Received Tavel check-in from session \"com.example.signed-peripheral-" +
                             std::to_string(c.pid()) + "-"));
    // A second check-in on a bound session registers nothing more.
    c.checkIn(1);
    // Waiting for this line proves that the second check-in was handled. Without it, the search
    // for a further message 4 could pass simply by looking too early.
    ASSERT_TRUE(waitForLog("Duplicate Tavel check-in from session"));
    c.sync();  // still On: a request that needs it is answered
    // `stateOf` has already taken the first state message, so a 4 still kept here would mean that
    // the repeated check-in announced the state again.
    for (int64_t id : c.keptIds()) EXPECT_NE(id, 4);
    EXPECT_EQ(lowEnergyQueue().sync([] {}), true);
    size_t records = 0;
    // The count is read on the queue and copied out. `records` may be captured by reference
    // because `sync` returns only after the closure has run.
    lowEnergyQueue().sync([&] { records = AppManager::instance()->recordCount(); });
    EXPECT_EQ(records, 1u);
}

TEST_F(LeSessionTest, FailedCheckInsAreUnsupportedForGood) {
    struct Case {
        const char* what;
        int64_t type;
        int64_t version;
    } cases[] = {{"newer framework", 0, kTavelLeClientVersion + 1},
                 {"unknown kind", 2, kTavelLeClientVersion}};
    // Does two jobs: it names each client, and after the increment it is the number of refusals
    // expected in the log so far. The first case waits for 1 line and the second for 2, so the
    // first case's line cannot satisfy the second.
    int n = 0;
    for (const auto& k : cases) {
        LeClient c(root, std::to_string(n++));
        c.checkIn(k.type, "{}", k.version);
        EXPECT_EQ(stateOf(c), kTavelManagerStateUnsupported) << k.what;
        c.checkIn(0);  // state 2 is final: the client hears nothing of the second check-in
        // The same kind of request is accepted by the scan test in state On, so here the refusal
        // comes from the state and not from the arguments.
        c.send(44, "{\"kRKMsgArgUUIDs\":[],\"kRKMsgArgOptions\":{}}");
        ASSERT_TRUE(waitForLog("Ignoring Tavel message as state is \"Unsupported\"", n)) << k.what;
        for (int64_t id : c.keptIds()) EXPECT_NE(id, 4) << k.what;
    }
}

// Which ids pass the gate in which state: the allowed ones are answered (or at least not
// refused); refused ones log the state.
TEST_F(LeSessionTest, TheGateFollowsTheClientsState) {
    // No check-in yet, so there is no session to judge a state by; the refusal is logged with a
    // different text from the one used for a wrong state.
    LeClient c(root, "gate");
    c.send(44, "{}");
    ASSERT_TRUE(waitForLog("Ignoring Tavel message as session is NULL"));
    c.send(65537, "{}");  // the check-in handler, but not exempt from the gate
    ASSERT_TRUE(waitForLog("Ignoring Tavel message as session is NULL", 2));

    // Set before the check-in, because the state announced to the client is taken from the power
    // at that time.
    le.power = 0;
    c.checkIn();
    EXPECT_EQ(stateOf(c), kTavelManagerStateOff);
    for (int64_t id : {11, 16, 17, 18, 19, 20, 5, 6}) c.send(id, "{}");
    EXPECT_EQ(c.next(27).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 1);  // not a peripheral
    EXPECT_TRUE(c.next(28).isDictionary());
    EXPECT_EQ(c.next(29).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 3);
    for (int64_t id : {7, 23, 65}) {
        Object reply = c.ask("{\"kRKMsgId\":" + std::to_string(id) + ",\"kRKMsgArgs\":{}}");
        EXPECT_TRUE(reply.get(kRKMsgArgs) && reply.get(kRKMsgArgs)->isDictionary()) << id;
    }
    // Read only after the three asks have been answered; they were sent after the eight messages
    // above, so those have had their turn at the gate too.
    EXPECT_EQ(log.count("Ignoring Tavel message as state"), 0u);
    c.send(46, "{}");
    ASSERT_TRUE(waitForLog("Ignoring Tavel message as state is \"Off\""));

    // Power comes on: everything passes.
    lowEnergyQueue().sync([] { AppManager::instance()->powerStateChanged(1, 1); });
    EXPECT_EQ(stateOf(c), kTavelManagerStateOn);
    EXPECT_TRUE(c.ask("{\"kRKMsgId\":12}").isDictionary());
    // A transition does not change what the client was told.
    lowEnergyQueue().sync([] { AppManager::instance()->powerStateChanged(1, 2); });
    lowEnergyQueue().sync([] { AppManager::instance()->powerStateChanged(1, 0); });
    // The next state heard must be Off. Had the passage through power 2 been announced, `stateOf`
    // would have returned that one first.
    EXPECT_EQ(stateOf(c), kTavelManagerStateOff);
    // Unknown and nameless ids are logged and dropped.
    c.send(52);
    ASSERT_TRUE(waitForLog("Unknown RK MsgID 52"));
    // Message 2 ends the session and 3 confirms it. Message 7 was answered in state Off above but
    // now finds no session, which makes the third such line after the two logged before check-in.
    c.send(2);
    EXPECT_TRUE(c.next(3).isDictionary());
    c.send(7, "{}");
    ASSERT_TRUE(waitForLog("Ignoring Tavel message as session is NULL", 3));
}

TEST_F(LeSessionTest, RetrieveStateIsForSystemClientsOnly) {
    {
        LeClient c(root, "plain");
        c.checkIn();
        EXPECT_EQ(stateOf(c), kTavelManagerStateOn);
        // The refusal has its result, 3, at the top level of the reply and carries no argument
        // dictionary, unlike most answers read in these tests.
        Object reply = c.ask("{\"kRKMsgId\":94}");
        EXPECT_FALSE(reply.get(kRKMsgArgs));
        EXPECT_EQ(reply.getInt64(kRKMsgArgResult), 3);
        EXPECT_TRUE(log.contains("may not retrieve the local state"));
    }
    // The entitlement is granted before the second client is created; it is the difference that
    // turns the refusal above into a list.
    grant(root, "com.example.app", {"com.zelko.bluetooth.system"});
    LeClient c(root, "system");
    checkIn(c);
    // System clients see the advertising address (message 37).
    Object address = c.next(37);
    EXPECT_EQ(address.get(kRKMsgArgs)->getInt64("kRKAdvDataDeviceAddressType"), 1);
    Object reply = c.ask("{\"kRKMsgId\":94}");
    const Object* list = reply.get(kRKMsgArgs);
    ASSERT_TRUE(list && list->asArray() && list->asArray()->size() == 1);
    EXPECT_EQ((*list->asArray())[0].getString("Local Device"),
              "Name: test-adapter Address: 00:11:22:33:44:55");
}

TEST_F(LeSessionTest, AnUnidentifiedPeerGetsNoPrivilegeFromTheNameItSends) {
    // Clients are listed by identifier, one to a line. This entry and the grant below use the same
    // name, while the grant itself carries no entitlement.
    root.writeFile("/etc/tethrad/privileged-clients",
                   "# clients that override the restricted state\ncom.example.trusted\n");
    le.blacklist = true;
    lowEnergyQueue().sync([] { AppManager::instance()->setBlacklistModeOnQueue(true); });
    {
        grant(root, "com.example.trusted", {});
        LeClient c(root, "trusted");
        c.checkIn();
        EXPECT_EQ(stateOf(c), kTavelManagerStateOn);  // the override keeps Bluetooth on
        ASSERT_TRUE(waitForLog("Override restricted state operation for bundle : com.example.trusted"));
    }
    ::unlink(root("/etc/tavel/entitlements.d/tethrad_le_client.plist").c_str());
    // With the entitlements file removed, no signing identifier can be found for this peer. The
    // service falls back on the name sent at check-in, but that name does not earn the override.
    LeClient c(root, "impostor");
    c.checkIn(0, "{}", kTavelLeClientVersion, "com.example.trusted");
    EXPECT_EQ(stateOf(c), kTavelManagerStateOff);  // blacklisted like any other app
    EXPECT_TRUE(log.contains("Failed to retrieve signing ID - using framework-provided bundle identifier!"));
    // The one line comes from the first client. The log is cumulative, so a second would mean that
    // the claimed name had matched the list.
    EXPECT_EQ(log.count("Override restricted state operation for bundle"), 1u);
}

TEST_F(LeSessionTest, ConnectReachesTheAppAndASecondAppHearsTheState) {
    LeDeviceId d = deviceId(1);
    LeClient app(root, "app");
    app.checkIn();
    EXPECT_EQ(stateOf(app), kTavelManagerStateOn);
    LeClient watcher(root, "watcher");
    // This client never asks for the device itself; the option makes it hear of links that belong
    // to other apps.
    watcher.checkIn(0, "{\"kRKInitOptionReceiveSystemEvents\":1}");
    EXPECT_EQ(stateOf(watcher), kTavelManagerStateOn);

    app.send(46, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(d) +
                     ",\"kRKMsgArgOptions\":{\"kRKConnectOptionNotifyOnDisconnection\":1}}");
    ASSERT_TRUE(le.waitUntil([&] { return le.connectCalls.size() == 1; }));
    {
        // The double is also used from the service's side, hence the lock. Both sets are filled
        // before `linkReady` is raised, so that the device already counts as connected and ready
        // when the service handles the event.
        std::lock_guard<std::mutex> lock(le.m);
        le.connectedDevices.insert(d);
        le.readyDevices.insert(d);
    }
    lowEnergyQueue().sync([&] { AppManager::instance()->linkReady(d, 0); });
    Object connected = app.next(49);
    EXPECT_EQ(connected.get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
    EXPECT_EQ(connected.get(kRKMsgArgs)->getInt64("kRKMsgArgATTMTU"), 23);
    EXPECT_FALSE(connected.get(kRKMsgArgs)->contains("kRKMsgArgIsLinkEncrypted"));
    Object state = watcher.next(51);
    EXPECT_EQ(state.get(kRKMsgArgs)->getBool("kRKMsgArgConnectionState"), true);

    // The app cancels: message 50, and the unused-device policy takes the link down.
    app.send(47, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(d) + ",\"kRKMsgArgState\":0}");
    // Result 0 because the app asked for the end itself. When the link drops by itself, as in the
    // GATT test, message 50 carries the reason instead.
    EXPECT_EQ(app.next(50).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
    ASSERT_TRUE(le.waitUntil([&] { return le.disconnectCalls.size() == 1; }));

    // Argument failures are answered under the reply id.
    app.send(46, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(d) + "}");
    // Only the options are missing here, and that is enough for result 3 under id 49, the same id
    // that reports a successful connection.
    EXPECT_EQ(app.next(49).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 3);
    // Without any arguments there is nothing to answer with.
    app.send(46);
    app.sync();
    // Both earlier 49s were consumed by `next`, so one found here could only belong to the request
    // without arguments.
    for (int64_t id : app.keptIds()) EXPECT_NE(id, 49);
}

TEST_F(LeSessionTest, GattRequestsCheckEveryHandleTheyReach) {
    LeDeviceId d = deviceId(2);
    le.restrictedHandles = {0x30};
    LeClient c(root, "gatt");
    checkIn(c);
    // Sends message 78, which is answered by 83. Handles go out in decimal: 0x30 is sent as 48,
    // and 0x10 and 0x11 show up in the recorded call as "read 16/17".
    auto read = [&](int chr, int value) {
        c.send(78, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(d) +
                       ",\"kRKMsgArgCharacteristicHandle\":" + std::to_string(chr) +
                       ",\"kRKMsgArgCharacteristicValueHandle\":" + std::to_string(value) + "}");
    };
    read(0x30, 0x31);
    Object refused = c.next(83);
    EXPECT_EQ(refused.get(kRKMsgArgs)->getInt64(kRKMsgArgResult), kTavelResultRestrictedHandle);
    EXPECT_EQ(refused.get(kRKMsgArgs)->getInt64("kRKMsgArgCharacteristicHandle"), 0x30);
    // The characteristic handle is fine but the value handle lies in the restricted service.
    read(0x2F, 0x30);
    EXPECT_EQ(c.next(83).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), kTavelResultRestrictedHandle);
    // A characteristic range that ends in it.
    c.send(75,
           "{\"kRKMsgArgDeviceUUID\":" + uuidJson(d) +
               ",\"kRKMsgArgServiceStartHandle\":16,\"kRKMsgArgServiceEndHandle\":48,\"kRKMsgArgUUIDs\":[]}");
    // The range runs from 16 to 48, and 48 is 0x30: touching the restricted handle at its very end
    // is enough to refuse the whole request, answered by 77.
    EXPECT_EQ(c.next(77).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), kTavelResultRestrictedHandle);
    // All three refusals were made before anything reached the double.
    EXPECT_TRUE(le.gattCalls.empty());
    EXPECT_TRUE(log.contains("isn't entitled to access restricted handle 0x0030"));

    // A permitted read starts, stays pending, and its completion answers the client.
    read(0x10, 0x11);
    ASSERT_TRUE(le.waitUntil([&] { return le.gattCalls.size() == 1; }));
    EXPECT_EQ(le.gattCalls[0].what, "read 16/17");
    // Copied, since later requests add to `gattCalls`, while the session and request ids are
    // needed until the end of the test.
    auto call = le.gattCalls[0];
    GattResult value;
    value.values.push_back({0xAB, 0xCD});
    // Completions reach only an app that tracks the device.
    lowEnergyQueue().sync([&] { AppManager::instance()->central(call.session)->peripherals.insert(d); });
    lowEnergyQueue().sync(
        [&] { AppManager::instance()->gattRequestCompleted(call.session, d, 0, value, call.request); });
    Object answer = c.next(83);
    EXPECT_EQ(answer.get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
    EXPECT_EQ(*answer.get(kRKMsgArgs)->getData("kRKMsgArgData"), (std::vector<uint8_t>{0xAB, 0xCD}));
    // A second completion of the same request is ignored (it is gone).
    lowEnergyQueue().sync(
        [&] { AppManager::instance()->gattRequestCompleted(call.session, d, 0, value, call.request); });

    // A write without response is never answered; two pending reads die with the link.
    c.send(79, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(d) +
                   ",\"kRKMsgArgCharacteristicHandle\":16,\"kRKMsgArgCharacteristicValueHandle\":17,"
                   "\"kRKMsgArgData\":{\"$data\":\"AQI=\"},\"kRKMsgArgType\":1}");
    read(0x10, 0x11);
    read(0x12, 0x13);
    // Four in all: the first read, the write and the two reads just sent. Indexes 1 and 2 below
    // rely on that order.
    ASSERT_TRUE(le.waitUntil([&] { return le.gattCalls.size() == 4; }));
    EXPECT_EQ(le.gattCalls[1].what, "write-no-response 16 2");
    lowEnergyQueue().sync([&] {
        AppManager::instance()->gattRequestCompleted(call.session, d, 0, {}, le.gattCalls[1].request);
        CentralSession* record = AppManager::instance()->central(call.session);
        // Inside a lambda, a failed ASSERT leaves only the lambda, so the steps below are skipped
        // but the test goes on.
        ASSERT_NE(record, nullptr);
        // The record is made to look connected by hand, since this test never sent a connect
        // request. The disconnection then reaches this session as message 50 with reason 0x13.
        record->connectedOrPending[d] = {};
        record->peripherals.insert(d);
        AppManager::instance()->disconnected(d, 0x13);
    });
    EXPECT_EQ(c.next(50).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0x13);
    // This read was pending when the link went down, so its late completion must find nothing left
    // to answer.
    lowEnergyQueue().sync([&] {
        AppManager::instance()->gattRequestCompleted(call.session, d, 0, value, le.gattCalls[2].request);
    });
    c.sync();
    // The two refused reads and the answered one used up their 83s. A leftover would come from the
    // repeated completion, the write without response or the read that died with the link.
    for (int64_t id : c.keptIds()) EXPECT_TRUE(id != 83 && id != 84) << id;
}

TEST_F(LeSessionTest, ACheckInWhilePowerIsBetweenStatesWaitsForTheNextChange) {
    le.power = 2;
    LeClient c(root, "busy");
    c.checkIn();
    // Makes sure that the check-in was handled while power was still 2. Otherwise the change could
    // come first and the client would simply check in with power on.
    ASSERT_TRUE(waitForLog("needsRestrictedStateOperation = 0"));
    // The first state the client hears is the one after the change.
    lowEnergyQueue().sync([] { AppManager::instance()->powerStateChanged(1, 1); });
    EXPECT_EQ(stateOf(c), kTavelManagerStateOn);
}

TEST_F(LeSessionTest, CentralRequestsAndTheirAnswers) {
    LeDeviceId a = deviceId(1), b = deviceId(2);
    le.connectedDevices = {a, b};
    le.names[a] = "Band";
    LeClient c(root, "central");
    checkIn(c);
    // Gives 99 when the reply has no device list, so that a malformed answer is not mistaken for
    // the valid empty list.
    auto devices = [](const Object& reply) {
        const Object* list = reply.get(kRKMsgArgs) ? reply.get(kRKMsgArgs)->get("kRKMsgArgDevices") : nullptr;
        return list && list->asArray() ? list->asArray()->size() : size_t(99);
    };
    EXPECT_EQ(devices(c.ask("{\"kRKMsgId\":43,\"kRKMsgArgs\":{\"kRKMsgArgUUIDs\":[],\"kRKMsgArgState\":1}}")),
              2u);
    EXPECT_EQ(devices(c.ask("{\"kRKMsgId\":43,\"kRKMsgArgs\":{\"kRKMsgArgUUIDs\":[],\"kRKMsgArgState\":0}}")),
              0u);
    EXPECT_EQ(devices(c.ask("{\"kRKMsgId\":43,\"kRKMsgArgs\":{}}")), 0u);  // bad arguments: empty list
    Object known = c.ask("{\"kRKMsgId\":42,\"kRKMsgArgs\":{\"kRKMsgArgUUIDs\":[" + uuidJson(a) + "," +
                         uuidJson(b) + "]}}");
    // Both devices are connected but only `a` has a name in the double, and only `a` is returned.
    ASSERT_EQ(devices(known), 1u);
    EXPECT_EQ(known.get(kRKMsgArgs)->get("kRKMsgArgDevices")->asArray()->at(0).getString("kRKMsgArgName"),
              "Band");

    // Time sync: 0 and 10 answer later, anything else at once; RSSI failures at once.
    struct Case {
        int result;
        bool answered;
    } timeSync[] = {{10, false}, {0, false}, {312, true}};
    // The row that is answered stands last. Kept ids carry over between rows, so a 73 sent wrongly
    // in an earlier row is noticed there.
    for (const auto& k : timeSync) {
        le.timeSyncResult = k.result;
        c.send(66, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(a) + "}");
        c.sync();
        bool got = false;
        for (int64_t id : c.keptIds()) got |= id == 73;
        EXPECT_EQ(got, k.answered) << k.result;
        if (got) {
            EXPECT_EQ(c.next(73).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), k.result);
        }
    }
    le.rssiResult = 312;
    c.send(61, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(a) + "}");
    EXPECT_EQ(c.next(71).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 312);

    // Scans: the observer gets the services and options; bad options fail with a log.
    c.send(44,
           "{\"kRKMsgArgUUIDs\":[{\"$data\":\"GA8=\"}],\"kRKMsgArgOptions\":{"
           "\"kRKScanOptionAllowDuplicates\":1}}");
    ASSERT_TRUE(le.waitUntil([&] { return le.scans.size() == 1; }));
    EXPECT_TRUE(le.scans[0].allowDuplicates);
    ASSERT_EQ(le.scans[0].services.size(), 1u);
    EXPECT_EQ(le.scans[0].services[0], BluetoothUUID::fromUInt16(0x180F));
    // The option must be a number; a string fails the request with error 3. The failure is looked
    // for in the log.
    c.send(44, "{\"kRKMsgArgUUIDs\":[],\"kRKMsgArgOptions\":{\"kRKScanOptionAllowDuplicates\":\"yes\"}}");
    ASSERT_TRUE(waitForLog("Failed to start scan with error 3"));
    c.send(45);
    ASSERT_TRUE(le.waitUntil([&] { return le.stopScans == 1; }));
}

TEST_F(LeSessionTest, SystemClientsHoldEveryLePermission) {
    LeDeviceId d = deviceId(3);
    le.restrictedHandles = {0x30};
    grant(root, "com.example.app", {"com.zelko.bluetooth.system"});
    LeClient c(root, "sys");
    checkIn(c);
    // Handle 48 is the restricted 0x30 that an ordinary client is refused in the GATT test. Here
    // the system entitlement alone lets the read through to the double.
    c.send(78, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(d) +
                   ",\"kRKMsgArgCharacteristicHandle\":48,\"kRKMsgArgCharacteristicValueHandle\":49}");
    ASSERT_TRUE(le.waitUntil([&] { return le.gattCalls.size() == 1; }));
    EXPECT_EQ(le.gattCalls[0].what, "read 48/49");
}

// The identity-service daemon's connections can be turned off by a debug setting; only the
// real daemon (by its signing identifier) is asked about it.
TEST_F(LeSessionTest, WatchConnectionsCanBeDisabledForTheIdentityServiceDaemon) {
    // Answers for one setting only. For any other it returns false and leaves `out` untouched.
    struct Settings : DebugSettings {
        bool getBool(const std::string& section, const std::string& key, bool& out) override {
            if (section != "Fennix" || key != "DisableWatchConnection") return false;
            out = true;
            return true;
        }
    } settings;
    DebugSettings::install(&settings);
    LeDeviceId d = deviceId(6);
    std::string connect = "{\"kRKMsgArgDeviceUUID\":" + uuidJson(d) + ",\"kRKMsgArgOptions\":{}}";
    {
        // Named so, but not signed so: connects as usual.
        LeClient c(root, "claims");
        c.checkIn(0, "{}", kTavelLeClientVersion, "com.zelko.identityservicesd");
        EXPECT_EQ(stateOf(c), kTavelManagerStateOn);
        c.send(46, connect);
        ASSERT_TRUE(le.waitUntil([&] { return le.connectCalls.size() == 1; }));
    }
    grant(root, "com.zelko.identityservicesd", {});
    LeClient c(root, "signed");
    checkIn(c);
    c.send(46, connect);
    c.send(46, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(d) + "}");  // a bad request is still answered
    // The first request is dropped without an answer and the second lacks its options, hence 3.
    // Since it was sent later, its reply also shows that the dropped one has been dealt with.
    EXPECT_EQ(c.next(49).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 3);
    // Still the single call made by the client that only claimed the name.
    EXPECT_EQ(le.connectCalls.size(), 1u);
    EXPECT_TRUE(log.contains("Ignoring connection attempts due to Fennix -- DisableWatchConnection"));
    DebugSettings::install(nullptr);
}

}  // namespace
