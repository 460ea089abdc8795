// Which app records the LE managers' events reach, what gates them, and what is answered on
// an app's behalf.

#include <gtest/gtest.h>

#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/tests/AppRegistration.h"
#include "Server/core/tests/FakeLeEvents.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/platform/tests/LogCapture.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::tavel::Object;
using tethrad_test::deviceId;
using tethrad_test::FakeEvents;
using tethrad_test::LeDoubles;
using tethrad_test::LogCapture;

// Drives AppManager with the calls the LE managers would make and checks two outlets: the messages
// recorded in each app's FakeEvents, and the answer lines, launches and alerts recorded in
// LeDoubles. The bodies call AppManager through le(), and the checks that follow it read what
// those calls left behind.
class DispatchTest : public ::testing::Test {
  protected:
    // gtest calls this before the members are destroyed, so the shared AppManager is emptied while
    // the doubles still exist. The tests count on that: each one expects its first peripheral app
    // to have number 1 in the upper half of attribute IDs.
    void TearDown() override { AppManager::instance()->resetForTesting(); }
    // Runs f on the LE queue and returns when f is done, so a check after it sees the effects of
    // each call made inside. An ASSERT inside f leaves the lambda, not the test.
    template <typename F>
    void le(F f) {
        lowEnergyQueue().sync(f);
    }
    AppManager* apps() { return AppManager::instance(); }
    // Registers an app in the given application state.
    Session* registerApp(FakeEvents& events, uint32_t kind, int appState, const std::string& restore = "") {
        // One value serves the whole fixture, so it has to be set before each registration. A
        // session keeps the state it was registered with: an app registered as unknown stays
        // inactive after a foreground app follows it.
        doubles.appState = appState;
        // The counter is raised before use, so a test's apps are com.example.app1,
        // com.example.app2 and so on in order of registration. Expected launches and log lines
        // name them this way.
        std::string bundle = "com.example.app" + std::to_string(++counter);
        Session* s = tethrad_test::registerTestApp(events, kind, bundle, bundle + "-session", restore);
        EXPECT_NE(s, nullptr);
        return s;
    }
    // Swaps the recorded answers out under the lock, so each call returns what came since the last
    // one and a test can check one step at a time.
    std::vector<std::string> takeAnswers() {
        std::lock_guard<std::mutex> lock(doubles.m);
        std::vector<std::string> out;
        out.swap(doubles.answers);
        return out;
    }
    // Searches from the newest message back. With no match it returns a static empty object, so a
    // missing message shows up as failed value checks instead of a null pointer. Otherwise the
    // reference points into e.sent: read it before more messages are recorded.
    static const Object& lastOf(const FakeEvents& e, int64_t id) {
        static const Object none{};
        for (auto it = e.sent.rbegin(); it != e.sent.rend(); ++it)
            if (it->first == id) return it->second;
        return none;
    }
    // The order of the members matters: log is built from root, and destruction in reverse order
    // removes the root last.
    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    LeDoubles doubles;
    int counter = 0;
};

TEST_F(DispatchTest, ServerRequestsReachTheAppThatOwnsTheAttribute) {
    FakeEvents inactive, active;
    registerApp(inactive, 1, kAppStateUnknown);                    // peripheral number 1
    Session* owner = registerApp(active, 1, kAppStateForeground);  // number 2
    le([&] {
        // Upper half 2, lower half 5: the app numbered 2 sees its attribute 5.
        apps()->readRequest(deviceId(1), 0x00020005, 3, std::nullopt, 77);
        auto* p = static_cast<PeripheralSession*>(apps()->sessionObject(owner, 1));
        EXPECT_TRUE(p->hasPendingTransaction(77));
        apps()->readRequest(deviceId(1), 0x00030005, 0, std::nullopt, 78);  // no app numbered 3
        apps()->readRequest(deviceId(1), 0x00010001, 0, std::nullopt, 79);  // an app in the background
    });
    const Object& read = lastOf(active, 30);
    EXPECT_EQ(read.getInt64("kRKMsgArgAttributeID"), 5);
    EXPECT_EQ(read.getInt64("kRKMsgArgOffset"), 3);
    EXPECT_EQ(read.getInt64("kRKMsgArgTransactionID"), 77);
    // The request names no MTU; 23 is the default ATT MTU of an LE link.
    EXPECT_EQ(read.getInt64("kRKMsgArgATTMTU"), 23);
    // Unlikely Error on the air for what no app can answer.
    EXPECT_EQ(takeAnswers(), (std::vector<std::string>{"respond 78 14 [] 196613", "respond 79 14 [] 65537"}));
    EXPECT_TRUE(log.contains("Unable to find session for attribute ID 0x30005"));
    EXPECT_TRUE(log.contains("Unable to read attribute ID 0x10001 for inactive session"));
    EXPECT_TRUE(inactive.sent.empty());

    // A value the server stores is answered without the app.
    struct {
        uint16_t offset;
        const char* answer;
    } stored[] = {{0, "respond 1 0 [1,2,3,] 131078"},
                  {2, "respond 1 0 [3,] 131078"},
                  {3, "respond 1 0 [] 131078"},
                  {4, "respond 1 7 [] 131078"}};
    // The offset may equal the length of the value: 3 of 3 bytes gives an empty success, while 4
    // is refused with 7, ATT's Invalid Offset. 131078 is 0x20006.
    for (const auto& k : stored) {
        le([&] { apps()->readRequest(deviceId(1), 0x00020006, k.offset, std::vector<uint8_t>{1, 2, 3}, 1); });
        EXPECT_EQ(takeAnswers(), (std::vector<std::string>{k.answer})) << k.offset;
    }
    // Still the single message of the first read, so none of the four stored reads reached the
    // app.
    EXPECT_EQ(active.ids(), (std::vector<int64_t>{30}));
}

TEST_F(DispatchTest, WritesAreRefusedWholeUnlessOneAppOwnsEveryAttribute) {
    FakeEvents first, second;
    registerApp(first, 1, kAppStateForeground);
    registerApp(second, 1, kAppStateForeground);
    le([&] {
        // A write without attributes has no owner to look up; it is refused with attribute 0.
        apps()->writeRequest(deviceId(1), {}, 10);
        // A queued write naming attributes of two apps would land in the first app's attributes.
        apps()->writeRequest(deviceId(1), {{0x00010001, 0, {1}, false}, {0x00020001, 0, {2}, false}}, 11);
        // Both attributes belong to app 2, so the list goes out as one message with the lower
        // halves, 3 and 4, as IDs. No answer is expected for transaction 12, as replying is then
        // up to the app.
        apps()->writeRequest(deviceId(1), {{0x00020003, 0, {9}, false}, {0x00020004, 2, {8, 7}, true}}, 12);
    });
    // The refusal of transaction 11 names the first attribute of the list, 65537 or 0x10001, and
    // neither app receives a part of that write.
    EXPECT_EQ(takeAnswers(), (std::vector<std::string>{"respond 10 14 [] 0", "respond 11 14 [] 65537"}));
    EXPECT_TRUE(first.sent.empty());
    const Object& writes = lastOf(second, 31);
    EXPECT_EQ(writes.getInt64("kRKMsgArgTransactionID"), 12);
    const auto& list = *writes.get("kRKMsgArgATTWrites")->asArray();
    // Must stop the test on a mismatch, because the checks below index both elements.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].getInt64("kRKMsgArgAttributeID"), 3);
    EXPECT_EQ(list[1].getInt64("kRKMsgArgAttributeID"), 4);
    EXPECT_EQ(list[1].getInt64("kRKMsgArgOffset"), 2);
    EXPECT_EQ(*list[1].getData("kRKMsgArgData"), (std::vector<uint8_t>{8, 7}));
    EXPECT_EQ(list[1].getBool("kRKMsgArgIgnoreResponse"), true);

    le([&] {
        // The flag chooses the type the app is told: true gives Notify, false gives Indicate. Both
        // arrive as message 32 and the end of a subscription as 33; the last call names an app 7
        // that does not exist and leaves a log line.
        apps()->subscribed(deviceId(4), 0x00010009, true);
        apps()->subscribed(deviceId(4), 0x00010008, false);
        apps()->unsubscribed(deviceId(4), 0x00010009);
        apps()->subscribed(deviceId(4), 0x00070001, true);
    });
    EXPECT_EQ(first.ids(), (std::vector<int64_t>{32, 32, 33}));
    EXPECT_EQ(first.sent[0].second.getString("kRKMsgArgType"), "Notify");
    EXPECT_EQ(first.sent[1].second.getString("kRKMsgArgType"), "Indicate");
    EXPECT_EQ(first.sent[2].second.getInt64("kRKMsgArgAttributeID"), 9);
    EXPECT_TRUE(log.contains("Unable to find session for attribute ID 0x70001"));
}

TEST_F(DispatchTest, IndicationsFollowTheAppsState) {
    // An app in the foreground, in the background or that is not an application gets the value
    // itself. A suspended one gets a launch alert in its place if it asked for alerts for this
    // device; one that is not running gets neither, even with alerts asked for.
    struct Case {
        const char* what;
        bool background;
        int appState;
        bool notificationAlerts;
        bool delivered, alert;
    } cases[] = {
        {"foreground", false, kAppStateForeground, false, true, false},
        {"not an application", false, kAppStateNotAnApplication, false, true, false},
        {"background app", true, kAppStateUnknown, false, true, false},
        {"suspended, with alerts", false, kAppStateUnknown, true, false, true},
        {"suspended, without", false, kAppStateUnknown, false, false, false},
        {"not running", false, kAppStateNotRunning, true, false, false},
    };
    LeDeviceId d = deviceId(6);
    for (const auto& k : cases) {
        FakeEvents e;
        e.background = k.background;
        Session* s = registerApp(e, 0, k.appState);
        doubles.launchAlerts.clear();
        le([&] {
            CentralSession* c = apps()->central(s);
            c->peripherals.insert(d);
            // The third flag is the wish for alerts on notifications, which is what the two
            // suspended cases differ in.
            c->connectedOrPending[d] = {false, false, k.notificationAlerts};
            apps()->dispatchGattIndication(s, d, 0x2A, {5, 6}, 99);
            apps()->dispatchGattIndication(s, deviceId(7), 0x2A, {5, 6}, 99);  // not its device
            // Ends the session inside the loop, because e, which receives its events, goes out of
            // scope with this round.
            apps()->unregisterSession(s, true);
        });
        // One message at most: the second indication, for a device the central does not track,
        // adds none in any case.
        EXPECT_EQ(e.ids(), k.delivered ? std::vector<int64_t>{83} : std::vector<int64_t>{}) << k.what;
        EXPECT_EQ(doubles.launchAlerts.size(), k.alert ? 1u : 0u) << k.what;
        if (k.alert) {
            EXPECT_EQ(doubles.launchAlerts[0].second, 3) << k.what;
        }
        if (k.delivered) {
            EXPECT_EQ(lastOf(e, 83).getUInt64("kRKMsgArgTimestamp"), 99u) << k.what;
        }
    }
    // The six rounds send twelve indications and exactly one ends in this line. It is therefore
    // not what is logged for the untracked device, which comes up in all six rounds.
    EXPECT_EQ(log.count("Ignoring indication for device"), 1u);
    EXPECT_TRUE(log.contains("Received GATT indication for session"));
    // A null session is accepted and leads to a log line, not a crash.
    le([&] { apps()->dispatchGattIndication(nullptr, d, 1, {}, 0); });
    EXPECT_TRUE(log.contains("Received GATT indication for unregistered central session"));
}

TEST_F(DispatchTest, AValueForAnAppThatIsAwayWaitsAndAsksForItsRelaunch) {
    FakeEvents e;
    e.background = true;
    Session* s = registerApp(e, 0, kAppStateUnknown, "restore");
    LeDeviceId d = deviceId(2);
    le([&] {
        CentralSession* c = apps()->central(s);
        c->peripherals.insert(d);
        c->connectedOrPending[d] = {};
        // With false the record of an app that gave a restore identifier stays as a zombie, so c
        // is still valid on the lines below.
        apps()->unregisterSession(s, false);  // kept for restoration
        ASSERT_TRUE(c->isZombie());
        apps()->dispatchGattIndication(s, d, 0x10, {1}, 0);
        apps()->servicesChanged(d, 1, 9);
        EXPECT_EQ(c->queuedMessageCount(), 2u);
    });
    EXPECT_TRUE(e.sent.empty());
    // Two events were queued for the app but one launch was requested: the second event does not
    // ask again.
    EXPECT_EQ(doubles.launches, (std::vector<std::string>{"com.example.app1"}));
}

TEST_F(DispatchTest, PairingRequestsGoToTheAppThatShouldAnswerThem) {
    LeDeviceId d = deviceId(3);
    le([&] { apps()->pairingRequest(d, 1, 0); });
    EXPECT_TRUE(log.contains("Could not find session to handle pairing request for device"));
    EXPECT_TRUE(takeAnswers().empty());

    // A foreground app that tracks the device: alerts, and Just Works is accepted at once.
    FakeEvents shown;
    Session* app = registerApp(shown, 0, kAppStateForeground);
    le([&] {
        apps()->central(app)->peripherals.insert(d);
        // Starts as the opposite of the expected result, which proves that the call writes it. The
        // later check for the daemon starts from false for the same reason.
        bool programmatic = true;
        EXPECT_TRUE(apps()->isPairingAgentFor(d, &programmatic));
        EXPECT_FALSE(programmatic);
        apps()->pairingRequest(d, 1, 0);
        apps()->pairingRequest(d, 2, 123456);
        apps()->pairingRequest(d, 5, 0);  // out of band is refused without data
    });
    // The lines start with the action and the number of the device, 3. Request type 1 raises the
    // alert and is accepted without waiting, type 2 raises the alert and gets no answer yet, and
    // type 5 is refused.
    EXPECT_EQ(takeAnswers(),
              (std::vector<std::string>{"alert 3 1", "pairing 3 accept", "alert 3 2", "oob 3 refuse none"}));
    EXPECT_TRUE(shown.sent.empty());

    // A programmatic agent that is not an application, and that tracks the device, goes first.
    FakeEvents agent;
    Session* daemon = registerApp(agent, 0, kAppStateNotAnApplication);
    le([&] {
        // Moves the first app out of the foreground on its own record. doubles.appState would not
        // do, as the registered session keeps its own state.
        apps()->sessionObject(app, 2)->applicationState = kAppStateUnknown;
        apps()->sessionObject(daemon, 2)->pairingAgentMode = 2;
        apps()->central(daemon)->peripherals.insert(d);
        bool programmatic = false;
        EXPECT_TRUE(apps()->isPairingAgentFor(d, &programmatic));
        EXPECT_TRUE(programmatic);
        apps()->pairingRequest(d, 4, 654321);
        // A queued request asks for a foreground app: there is none now.
        apps()->dispatchQueuedPairingRequest(d);
    });
    EXPECT_EQ(agent.ids(), (std::vector<int64_t>{13}));
    EXPECT_EQ(agent.lastResult(13), 4);
    // Comes from the queued request. With no foreground app to show it to, the alert is taken
    // down.
    EXPECT_EQ(takeAnswers(), (std::vector<std::string>{"cancel alert 3"}));
    EXPECT_FALSE(log.contains("654321"));

    // The outcome goes to every pairing agent, and the alert is taken down.
    FakeEvents peripheral;
    registerApp(peripheral, 1, kAppStateForeground);
    le([&] {
        apps()->dispatchQueuedPairingRequest(d);  // the foreground peripheral takes it
        apps()->pairingCompleted(d, 0);
        apps()->deviceUnpaired(d);
        apps()->linkEncryptionChanged(d, true);
    });
    EXPECT_EQ(takeAnswers(), (std::vector<std::string>{"alert next 0", "cancel alert 3"}));
    // After the request itself (13) the agent hears of the completed pairing, the unpairing and
    // the encryption change, in the order of the calls.
    EXPECT_EQ(agent.ids(), (std::vector<int64_t>{13, 14, 15, 59}));
    EXPECT_EQ(shown.ids(), (std::vector<int64_t>{59}));  // no pairing agent, but it tracks the device
    EXPECT_TRUE(peripheral.sent.empty());
}

TEST_F(DispatchTest, LinkAndGattClientEventsReachTheirRecords) {
    LeDeviceId d = deviceId(8), other = deviceId(9);
    FakeEvents tracker, bystander, peripheral, away;
    Session* t = registerApp(tracker, 0, kAppStateForeground);
    Session* b = registerApp(bystander, 0, kAppStateForeground);
    Session* p = registerApp(peripheral, 1, kAppStateForeground);
    away.background = true;
    Session* z = registerApp(away, 0, kAppStateUnknown, "restore");
    le([&] {
        apps()->central(t)->peripherals.insert(d);
        apps()->central(t)->connectedOrPending[d] = {};
        apps()->central(z)->peripherals.insert(d);
        apps()->unregisterSession(z, false);  // a zombie hears nothing now
        auto* rec = static_cast<PeripheralSession*>(apps()->sessionObject(p, 1));
        uint8_t bytes[16];
        // The record holds solicited services as raw bytes, so the UUID is written out and cut to
        // the n bytes that toBytes reports.
        size_t n = BluetoothUUID::fromUInt16(0x180F).toBytes(bytes);
        rec->solicitedServices = {std::vector<uint8_t>(bytes, bytes + n)};
        // An empty entry for attribute 4 marks it as published; the access below can then add the
        // device to it.
        rec->publishedServices[4] = {};

        apps()->rssiResult(t, d, -70, 0);
        // Adds nothing to the peripheral's list, although it passes a status of success just like
        // the call before it.
        apps()->rssiResult(p, d, -70, 0);  // a peripheral never asked
        apps()->timeSyncResult(t, d, 0, {1, 2, 3, 4, -5});
        apps()->timeSyncResult(t, d, 0x3E, {});
        apps()->connectionParametersUpdated(d, 24, 0, 72);
        apps()->deviceStateChanged(d, true);
        apps()->zoneLost({1}, {2});
        apps()->deviceNameUpdated(d);
        apps()->mtuChanged(d, 185);
        apps()->gattClientReady();
        apps()->gattServerReadyToUpdate();
        apps()->solicitedServicesFound(
            other, {BluetoothUUID::fromUInt16(0x180D), BluetoothUUID::fromUInt16(0x180F)});
        apps()->solicitedServicesFound(other, {BluetoothUUID::fromUInt16(0x180D)});
        apps()->attributeAccessed(other, 0x00010004);
        EXPECT_EQ(rec->publishedServices[4].count(other), 1u);
        apps()->attributeAccessed(other, 0x00010005);  // no such service: nothing
        EXPECT_EQ(rec->publishedServices.count(5), 0u);
        apps()->advertisementReceived(b, other, AdvertisingData{}, {});
        EXPECT_EQ(apps()->central(b)->advertisementsDelivered, 1u);
    });
    // After the RSSI and the two time-sync results, the seven calls from
    // connectionParametersUpdated to gattServerReadyToUpdate give seven messages here. The
    // bystander, which tracks no device, gets four of them and the peripheral three.
    EXPECT_EQ(tracker.ids(), (std::vector<int64_t>{71, 73, 73, 60, 58, 53, 69, 57, 34, 34}));
    EXPECT_EQ(lastOf(tracker, 73).getInt64(kRKMsgArgResult), 0x3E);
    EXPECT_EQ(bystander.ids(), (std::vector<int64_t>{60, 58, 53, 34, 48}));
    EXPECT_EQ(peripheral.ids(), (std::vector<int64_t>{60, 58, 34, 36}));
    // The first call found 0x180D and 0x180F, but the app solicits 0x180F alone. The second call
    // found nothing it solicits and therefore sent no further 36.
    EXPECT_EQ(peripheral.lastResult(36), 1);  // only the solicited UUID
    EXPECT_TRUE(away.sent.empty());
    EXPECT_TRUE(log.contains("Dispatching solicited services update [0x180F ]"));

    // GATT completions reach only a central that tracks the device.
    le([&] {
        // b was registered second, hence app2 in the log line. p is a peripheral and has no
        // central record, so its completion is logged as one for an unregistered central.
        apps()->gattRequestCompleted(b, d, 0, {}, nullptr);
        apps()->gattRequestCompleted(p, d, 0, {}, nullptr);
        apps()->gattRequestCompleted(t, d, 0, {}, nullptr);
    });
    EXPECT_TRUE(log.contains(
        "Received GATT command complete for session \"com.example.app2-session\" with unknown device"));
    EXPECT_TRUE(log.contains("Received GATT command complete for unregistered central session"));
    EXPECT_EQ(tracker.ids().back(), -1);
}

}  // namespace
