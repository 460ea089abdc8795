/*
 * Feeds connection attempts, results, SDP steps and pairing to the fixture's ConnectionManager and
 * checks its queries and the events it sends. Queries are checked right after the call, but events
 * pass through the root queue, so heard() drains it before reading them. Pairing failures arrive
 * separately, through a static handler that fills pairingFailures. A result of 0 is success, and
 * "disconnected:0:10019" reads as result 0 with reason 10019.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Server/managers/ServiceMask.h"
#include "Server/managers/tests/ServiceFixture.h"

namespace {

using namespace service_test;
using Texts = std::vector<std::string>;

class ConnectionManagerTest : public ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ConnectionManager::setPairingFailedHandler([this](Device* d, int result) {
            std::lock_guard<std::mutex> l(pairingMutex);
            pairingFailures.emplace_back(d, result);
        });
    }
    void TearDown() override {
        // The handler is static and captures this fixture, so it must be cleared before the
        // fixture is destroyed; doing it first also keeps it out of the work the base teardown
        // still runs.
        ConnectionManager::setPairingFailedHandler({});
        ServiceFixture::TearDown();
    }
    Texts heard() {
        // Two passes, so that an event posted by work in the first is also in the list.
        rootQueue().sync([] {});
        rootQueue().sync([] {});
        return events.connections();
    }
    ConnectionManager& cm() { return *connections; }
    std::mutex pairingMutex;
    std::vector<std::pair<Device*, int>> pairingFailures;
};

TEST_F(ConnectionManagerTest, TwoAttemptsForOneBitLeaveOnePendingBit) {
    Device* d = device();
    cm().connectionAttempt(d, kServiceA2DP, kProfileA2dpSource, false);
    cm().connectionAttempt(d, kServiceA2DP, kProfileA2dpSource, false);
    EXPECT_EQ(log.count("Ignoring duplicate connection attempt for service 0x10"), 1u);
    EXPECT_TRUE(cm().isConnectionInProgress());
    // One answer clears the one bit.
    EXPECT_TRUE(cm().connectionResult(d, kServiceA2DP, kProfileA2dpSource, 0));
    EXPECT_TRUE(cm().isDeviceConnected(d));
    EXPECT_FALSE(cm().isConnectionInProgress());
    // Both attempts passed false as their last argument, which makes the record outgoing; a record
    // made by a result alone is not, as the next test shows.
    EXPECT_TRUE(cm().isOutgoingConnection(d));
    EXPECT_EQ(heard(), (Texts{"inProgress", "connected:0", "notInProgress"}));
}

TEST_F(ConnectionManagerTest, AnIncomingProfileWithoutAttemptIsAConnectedIncomingRecord) {
    Device* d = device();
    EXPECT_TRUE(cm().connectionResult(d, kServiceHandsfree, kProfileHandsfreeGateway, 0));
    EXPECT_TRUE(cm().isDeviceConnected(d));
    EXPECT_TRUE(cm().isAnyDeviceConnected());
    EXPECT_FALSE(cm().isOutgoingConnection(d));
    std::vector<Device*> connected;
    cm().getConnectedDevices(connected);
    EXPECT_EQ(connected, std::vector<Device*>{d});
    // Nothing was pending before the result, so no inProgress or notInProgress surrounds the
    // event.
    EXPECT_EQ(heard(), Texts{"connected:0"});
    // A failed result without a record makes none, but is still told.
    Device* other = device(0x14);
    EXPECT_TRUE(cm().connectionResult(other, kServiceHandsfree, kProfileHandsfreeGateway, 158));
    EXPECT_FALSE(cm().hasRecord(other));
}

TEST_F(ConnectionManagerTest, TheLastServiceDownTellsDisconnectedWithTheReason) {
    Device* d = device();
    cm().connectionAttempt(d, kServiceA2DP, kProfileA2dpSource, true);
    cm().connectionAttempt(d, kServiceRemote, kProfileAvrcpTarget, true);
    cm().connectionResult(d, kServiceA2DP, kProfileA2dpSource, 0);
    cm().connectionResult(d, kServiceRemote, kProfileAvrcpTarget, 0);
    // False means the device is still connected: with A2DP (0x10) gone, Remote (0x08) remains,
    // which is the mask in the log line. The return turns true only when the last service leaves.
    EXPECT_FALSE(cm().disconnectionResult(d, kServiceA2DP, kProfileA2dpSource, 0, 10019));
    EXPECT_TRUE(log.contains("There is at least one connected (0x00000008) or pending (0x00000000) service left"));
    EXPECT_TRUE(cm().isDeviceConnected(d));
    // A failed disconnection changes nothing.
    EXPECT_FALSE(cm().disconnectionResult(d, kServiceRemote, kProfileAvrcpTarget, 1, 0));
    EXPECT_TRUE(cm().isDeviceConnected(d));
    EXPECT_TRUE(cm().disconnectionResult(d, kServiceRemote, kProfileAvrcpTarget, 0, 10019));
    EXPECT_FALSE(cm().isAnyDeviceConnected());
    // Each service's success sends its own connected event, while the device sends a single
    // disconnected. notInProgress waits for the second result because Remote was still pending
    // after the first.
    EXPECT_EQ(heard(), (Texts{"inProgress", "connected:0", "connected:0", "notInProgress", "disconnected:0:10019"}));
}

TEST_F(ConnectionManagerTest, ResultsForBitsNeverAttemptedAreIgnored) {
    // Also when the device is connected already: only attempted bits get answers.
    Device* connected = device(2);
    cm().connectionResult(connected, kServiceA2DP, kProfileA2dpSource, 0);
    // The first result was taken without an attempt because the device had no record yet; once
    // there is one, a bit that was not attempted is refused.
    EXPECT_FALSE(cm().connectionResult(connected, kServiceRemote, kProfileAvrcpTarget, 0));
    // The connected event of the first device must be delivered before the clear, or it would land
    // in the list checked below.
    rootQueue().sync([] {});
    events.connection.clear();
    Device* d = device();
    cm().connectionAttempt(d, kServiceHandsfree, kProfileHandsfreeGateway, true);
    EXPECT_FALSE(cm().connectionResult(d, kServiceA2DP, kProfileA2dpSource, 0));
    EXPECT_FALSE(cm().isDeviceConnected(d));
    // Handsfree is still pending after the ignored A2DP result, so no notInProgress follows.
    EXPECT_EQ(heard(), Texts{"inProgress"});
}

TEST_F(ConnectionManagerTest, TheOnlyServiceFailingDuringPairingReportsThePairingFailure) {
    Device* d = device();
    cm().pairingStarted();
    cm().connectionStarted(d);
    cm().sdpFinished(d, 0);  // an SDP step with nothing attempted leaves no record
    EXPECT_FALSE(cm().hasRecord(d));
    // The finished SDP step removed the record, so the device has to be started again.
    cm().connectionStarted(d);
    cm().connectionAttempt(d, kServiceHandsfree, kProfileHandsfreeGateway, false);
    EXPECT_TRUE(cm().connectionResult(d, kServiceHandsfree, kProfileHandsfreeGateway, 158));
    EXPECT_FALSE(cm().hasRecord(d));
    {
        // The inner scope releases the mutex before the failing sdpFinished below: the handler
        // locks the same non-recursive mutex, and holding it here could deadlock.
        std::lock_guard<std::mutex> l(pairingMutex);
        ASSERT_EQ(pairingFailures.size(), 1u);
        EXPECT_EQ(pairingFailures[0], std::make_pair(d, 158));
    }
    // A failed SDP step during the pairing is a pairing failure too.
    cm().connectionStarted(d);
    cm().sdpFinished(d, 10004);
    std::lock_guard<std::mutex> l(pairingMutex);
    // Read without draining a queue, so the handler must have run by the time sdpFinished returns.
    EXPECT_EQ(pairingFailures.size(), 2u);
}

TEST_F(ConnectionManagerTest, InProgressIsSentOnceEachWay) {
    Device* a = device(1);
    Device* b = device(2);
    cm().connectionStarted(a);
    cm().connectionStarted(b);
    cm().sdpFinished(a, 0);
    // Pairing starts before the second device finishes, so something is in progress throughout and
    // no notInProgress may slip in between.
    cm().pairingStarted();
    cm().sdpFinished(b, 0);
    // The query and the event differ here: with both devices finished the query is already false,
    // but notInProgress is held back until the pairing ends.
    EXPECT_TRUE(cm().isConnectionInProgress() == false);
    EXPECT_EQ(heard(), Texts{"inProgress"});
    cm().pairingEnded();
    EXPECT_EQ(heard(), (Texts{"inProgress", "notInProgress"}));
}

TEST_F(ConnectionManagerTest, AStackRestartForgetsEveryRecord) {
    Device* d = device();
    cm().connectionResult(d, kServiceA2DP, kProfileA2dpSource, 0);
    cm().connectionAttempt(device(2), kServiceA2DP, kProfileA2dpSource, false);
    // One record is connected and the other pending, and both must go without a disconnection or
    // connection result arriving for them.
    cm().stackDidStop();
    EXPECT_FALSE(cm().isAnyDeviceConnected());
    EXPECT_FALSE(cm().isConnectionInProgress());
    cm().statedump();
    EXPECT_TRUE(log.contains("statedump: Connection in progress: No"));
}

TEST_F(ConnectionManagerTest, StatedumpNamesStateDirectionAndServices) {
    Device* d = device();
    // A single result may carry several service bits; both become connected.
    cm().connectionResult(d, kServiceA2DP | kServiceRemote, kProfileA2dpSource, 0);
    cm().connectionAttempt(d, kServiceHandsfree, kProfileHandsfreeGateway, true);
    cm().statedump();
    // A pending service decides the state shown, even though two other services are already
    // connected.
    EXPECT_TRUE(log.contains("statedump:    State: Connecting"));
    EXPECT_TRUE(log.contains("statedump:    Direction: Incoming"));
    // Names follow bit order, not the order in the call, so Remote (0x08) precedes A2DP (0x10).
    // Each name has a space after it, the last one included.
    EXPECT_TRUE(log.contains("statedump:    Connected services: \"Remote\" \"A2DP\" "));
    EXPECT_TRUE(log.contains("statedump:    Pending services: \"Handsfree\" "));
}

TEST(ServiceMaskText, NamesEachBitInOrder) {
    // 0x11 is bits 0 and 4, giving two names. Bit 19 has no name and prints Unknown, unlike bit
    // 31, which is skipped and leaves None. In the last row the lower bit, 0x2000, is named first
    // although it is written second.
    struct Row {
        uint32_t mask;
        const char* text;
    } rows[] = {
        {0x11, "\"Handsfree\" \"A2DP\" "},
        {0, "None"},
        {0x80000, "\"Unknown\" "},
        {0x80000000u, "None"},  // bit 31 is never named
        {0x20000 | 0x2000, "\"Braille\" \"WirelessRuloSink\" "},
    };
    for (const Row& r : rows) EXPECT_EQ(serviceMaskToString(r.mask), r.text) << r.mask;
    EXPECT_STREQ(serviceMaskName(0x40000), "Unknown");
    EXPECT_STREQ(connectionStateText(3), "SDP");
    EXPECT_STREQ(connectionStateText(9), "Unknown");
    // 24 is the last id before the unnamed ones; 25 and -1 check that ids past either end give
    // Unknown.
    EXPECT_STREQ(profileIdName(24), "HXLP Client");
    EXPECT_STREQ(profileIdName(25), "Unknown");
    EXPECT_STREQ(profileIdName(-1), "Unknown");
}

}  // namespace
