/*
 * Drives Bluetooth services, their profiles and the service manager, and checks the return codes,
 * events, log lines and connect or disconnect calls that follow. The test plays the remote device:
 * a request goes in through connectDevice or connectServices, the fake profile records the call,
 * and the test answers it with connected, disconnected or incoming. Requests through the manager
 * pass an SDP query first, which a test can hold back and finish itself with completeSdp. Results
 * come out as event strings, which are compared whole with what ev() builds. Much of the work runs
 * on queues, so expected calls are awaited with eventually, and checks that something did not
 * happen come after settle().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Server/managers/tests/ServiceFixture.h"
#include "platform/queue/Semaphore.h"

namespace {

using namespace service_test;
using Devices = std::vector<Device*>;

// Joins event, mask and value with colons, the form in which the fixture's events are compared:
// event 11 with value 0 gives "11:", the mask in decimal, then ":0". A change to the form breaks
// every check that goes through heard().
std::string ev(int event, uint32_t mask, int value) {
    return std::to_string(event) + ":" + std::to_string(mask) + ":" + std::to_string(value);
}

class ServiceTest : public ServiceFixture {
  protected:
    // A started service on its own (no service manager request), supported by the devices.
    void startAlone(TestService& s) {
        // An ASSERT ends only the function it stands in, so when start() fails this helper returns
        // early and the calling test still runs on.
        add(s);
        ASSERT_EQ(s.start(), 0);
    }
};

// ---- Service requests ------------------------------------------------------------------------

TEST_F(ServiceTest, OneRequestPerDeviceTheNextStartsOnTheFirstsResult) {
    // Two slots keep d1 connected when d2 starts. With a single slot d1 would be disconnected
    // first, which AFullProfileDisconnectsItsOldestDeviceFirst covers.
    a2dp.profile.maxConnections = 2;
    startAlone(a2dp);
    Device *d1 = device(1), *d2 = device(2);
    supports(d1, kServiceA2DP);
    supports(d2, kServiceA2DP);
    EXPECT_EQ(a2dp.connectDevice(d1), 0);
    // While d1's request runs, a second one for d1 is a duplicate, whereas one for another device
    // is queued and counts as pending.
    EXPECT_EQ(a2dp.connectDevice(d1), kResultDuplicateRequest);
    EXPECT_EQ(a2dp.connectDevice(d2), kResultRequestQueued);
    EXPECT_TRUE(a2dp.isConnectionPending(d2));
    ASSERT_TRUE(eventually([&] { return a2dp.profile.connectsSeen() == Devices{d1}; }));
    // An incoming connection is refused while an outgoing one is queued.
    EXPECT_FALSE(a2dp.profile.askIncoming(d2));
    // The second look after settle() shows that d2 does not start merely because the queue got
    // time to run; only d1's result below releases it.
    settle();
    EXPECT_EQ(a2dp.profile.connectsSeen(), Devices{d1});
    a2dp.profile.connected(d1);
    ASSERT_TRUE(eventually([&] { return a2dp.profile.connectsSeen() == (Devices{d1, d2}); }));
    settle();
    // A successful connection also confirms the device's support for the service, not just the
    // result event.
    EXPECT_EQ(d1->getServiceSupport(kServiceA2DP), kServiceSupportSupported);
    EXPECT_TRUE(events.heard(ev(11, kServiceA2DP, 0)));
}

TEST_F(ServiceTest, RequestsTheDeviceCannotTakeAreRefusedAtOnce) {
    Device* d = device();
    // The started state is tested before the device's support: the same unsupported device gets
    // the not-started code here and the not-supported code after the start.
    EXPECT_EQ(a2dp.connectDevice(d), kResultNotStarted);
    EXPECT_EQ(a2dp.disconnectDevice(d), kResultNotStarted);
    startAlone(a2dp);
    EXPECT_EQ(a2dp.connectDevice(d), kResultNotSupported);
    EXPECT_FALSE(a2dp.isConnectionPending(d));
    // No profile can take it: nothing done, nothing left queued.
    supports(d, kServiceA2DP);
    a2dp.profile.accepts = [](Device*) { return false; };
    // The refusal comes back from the call itself as 1, and the pending entry must be gone with
    // it, or later requests would queue behind one that gets no result.
    EXPECT_EQ(a2dp.connectDevice(d), 1);
    EXPECT_FALSE(a2dp.isConnectionPending(d));
}

TEST_F(ServiceTest, AQueuedRequestNoProfileTakesIsAnsweredAndTheOneBehindItRuns) {
    // Two slots are enough for three devices because d2 is refused and takes none, leaving room
    // for d1 and d3 without any disconnection.
    a2dp.profile.maxConnections = 2;
    startAlone(a2dp);
    Device *d1 = device(1), *d2 = device(2), *d3 = device(3);
    for (Device* d : {d1, d2, d3}) supports(d, kServiceA2DP);
    // d2 can still be queued, since the profile is not asked while d1's request runs. The refusal
    // shows only when d2's turn comes.
    a2dp.profile.accepts = [d2](Device* d) { return d != d2; };
    EXPECT_EQ(a2dp.connectDevice(d1), 0);
    EXPECT_EQ(a2dp.connectDevice(d2), kResultRequestQueued);
    EXPECT_EQ(a2dp.connectDevice(d3), kResultRequestQueued);
    ASSERT_TRUE(eventually([&] { return a2dp.profile.connectsSeen().size() == 1; }));
    a2dp.profile.connected(d1);
    // One result, d1's, moves the queue two steps: d2 is tried and refused, and d3 starts without
    // a further event from the test.
    ASSERT_TRUE(eventually([&] { return a2dp.profile.connectsSeen() == (Devices{d1, d3}); }));
    settle();
    // d2's request was answered once, as a failure.
    EXPECT_TRUE(events.heard(ev(1, kServiceA2DP, 0)));
    EXPECT_TRUE(events.heard(ev(11, kServiceA2DP, 1)));
    EXPECT_FALSE(a2dp.isConnectionPending(d2));
}

TEST_F(ServiceTest, AFullProfileDisconnectsItsOldestDeviceFirst) {
    startAlone(a2dp);
    Device *d1 = device(1), *d2 = device(2);
    supports(d1, kServiceA2DP);
    supports(d2, kServiceA2DP);
    // The incoming connection fills the profile's only slot, so the next request has to make room
    // first.
    a2dp.profile.incoming(d1);
    settle();
    // 0 means that the request was taken, not that the profile has been told to connect: d2's
    // connect call waits until d1's disconnection is reported.
    EXPECT_EQ(a2dp.connectDevice(d2), 0);
    ASSERT_TRUE(eventually([&] { return a2dp.profile.disconnectsSeen() == Devices{d1}; }));
    EXPECT_TRUE(a2dp.profile.connectsSeen().empty());
    a2dp.profile.disconnected(d1);
    ASSERT_TRUE(eventually([&] { return a2dp.profile.connectsSeen() == Devices{d2}; }));
}

TEST_F(ServiceTest, DisconnectingAQueuedDeviceCancelsItsRequest) {
    startAlone(a2dp);
    Device *d1 = device(1), *d2 = device(2);
    supports(d1, kServiceA2DP);
    supports(d2, kServiceA2DP);
    // d1 is left unanswered on purpose, so that d2's request is still in the queue when it is
    // cancelled.
    a2dp.connectDevice(d1);
    EXPECT_EQ(a2dp.connectDevice(d2), kResultRequestQueued);
    EXPECT_EQ(a2dp.disconnectDevice(d2), 0);
    EXPECT_TRUE(log.contains("Connection was still pending - cancelling"));
    ASSERT_TRUE(eventually([&] { return !a2dp.profile.connectsSeen().empty(); }));
    // d1's result would start d2 if its request were still queued, so the cancellation is proved
    // only after this step. The cancelled device also needs no disconnect call, as it never
    // reached the profile.
    a2dp.profile.connected(d1);
    settle();
    EXPECT_EQ(a2dp.profile.connectsSeen(), Devices{d1});
    EXPECT_TRUE(a2dp.profile.disconnectsSeen().empty());
    // Not connected anywhere: nothing to do.
    EXPECT_EQ(a2dp.disconnectDevice(d2), 1);
}

TEST_F(ServiceTest, AnUnpairedDeviceIsRefusedAfterConnectingAndDisconnected) {
    // This service is local to the test and is not passed to add(), so the test itself drains it
    // and stops its queue before it goes out of scope.
    TestService braille("BrailleService", kServiceRemote, /*pairing=*/true);
    braille.updateServiceSupport(device());
    ASSERT_EQ(braille.start(), 0);
    Device* d = device();
    EXPECT_EQ(braille.connectDevice(d), 0);
    ASSERT_TRUE(eventually([&] { return !braille.profile.connectsSeen().empty(); }));
    braille.profile.connected(d);
    // The profile reports success, but d is not in the paired list, so the service takes the
    // connection down and reports 162 in place of 0.
    ASSERT_TRUE(eventually([&] { return braille.profile.disconnectsSeen() == Devices{d}; }));
    braille.drain();
    settle();
    EXPECT_TRUE(events.heard(ev(11, kServiceRemote, 162)));
    EXPECT_FALSE(events.heard(ev(11, kServiceRemote, 0)));
    EXPECT_TRUE(log.contains("is no longer authorized for service BrailleService - disconnecting"));
    // Paired, the same connection is a success.
    paired().push_back(d);
    // The first connection has to be reported as gone before the new request, which then reaches
    // the profile as its second connect call.
    braille.profile.disconnected(d);
    EXPECT_EQ(braille.connectDevice(d), 0);
    ASSERT_TRUE(eventually([&] { return braille.profile.connectsSeen().size() == 2; }));
    braille.profile.connected(d);
    braille.drain();
    settle();
    EXPECT_TRUE(events.heard(ev(11, kServiceRemote, 0)));
    braille.profile.disconnected(d);
    braille.drain();
    braille.stopQueue();
}

TEST_F(ServiceTest, StartAndStopAnswerTheirStates) {
    add(a2dp);
    // Stopping a stopped service and starting a started one both answer 0 and only log, so callers
    // need not check the state beforehand.
    EXPECT_EQ(a2dp.stop(), 0);
    EXPECT_TRUE(log.contains("A2DPService is already stopped"));
    EXPECT_EQ(a2dp.start(), 0);
    EXPECT_EQ(a2dp.start(), 0);
    EXPECT_TRUE(log.contains("A2DPService is already started"));
    // Without devices the stop is at once.
    EXPECT_EQ(a2dp.stop(), 0);
    EXPECT_FALSE(a2dp.isStarted());
    EXPECT_EQ(a2dp.profile.state(), kProfileStopped);
    // A profile that cannot register leaves the service stopped with its code.
    a2dp.profile.registerResult = 408;
    // The profile's registration code is passed through unchanged: 408 goes in and 408 comes out.
    // Both states stay stopped, so requests are refused as if start() had not been called.
    EXPECT_EQ(a2dp.start(), 408);
    EXPECT_FALSE(a2dp.isStarted());
    EXPECT_EQ(a2dp.profile.state(), kProfileStopped);
    EXPECT_EQ(a2dp.connectDevice(device()), kResultNotStarted);
}

// The managers go only after what a service's queue still holds has run, though the queue was
// stopped: a profile's disconnection report that comes late still reaches the manager it was
// posted for, not a freed one.
TEST_F(ServiceTest, TheManagersGoOnlyAfterTheReportsAStoppedServiceStillHolds) {
    startAlone(hid);
    Device* d = device();
    hid.profile.connected(d);
    hid.drain();
    // Starts at zero, so the block posted below waits until the test signals. The 30 second limit
    // keeps a failed test from hanging the queue.
    platform::queue::Semaphore hold(0);
    // A block ahead of the report keeps it queued until the removal has begun.
    ASSERT_TRUE(hid.getWorkQueue()->async([&] { hold.wait(std::chrono::seconds(30)); }));
    // The report lands behind the waiting block, and the queue is stopped with both still in it.
    hid.profile.disconnected(d);
    hid.stopQueue();
    std::atomic<bool> removing{false};
    // The removal waits for hid's queue, and that queue waits for the signal given by this thread.
    // Called here directly, it could not go on until the block's own time limit ran out.
    std::thread remover([&] {
        removing = true;
        removeServiceManagers(connections, services, {&hid});
    });
    while (!removing) std::this_thread::yield();
    hold.signal();
    remover.join();
    // Only event and mask are compared, as a prefix: rfind with position 0 matches nowhere but at
    // the start of the string, so the result value at the end may be anything.
    const std::string heard =
        std::to_string(kServiceEventDisconnectionResult) + ":" + std::to_string(kServiceHID);
    auto v = events.services();
    EXPECT_TRUE(std::any_of(v.begin(), v.end(), [&](const std::string& e) { return e.rfind(heard, 0) == 0; }))
        << "the report reached another manager";
    // TearDown removes managers of its own.
    installServiceManagers(stack, power, connections, services, events);
    // Later steps work with the newly installed manager, whose queue has to be started here.
    services->workQueue().start();
}

// ---- Profiles --------------------------------------------------------------------------------

TEST_F(ServiceTest, ConnectingAConnectedDeviceIsAnImmediateSuccess) {
    startAlone(a2dp);
    Device* d = device();
    a2dp.profile.incoming(d);
    settle();
    EXPECT_EQ(a2dp.profile.connectDevice(d), 0);
    settle();
    EXPECT_TRUE(a2dp.profile.connectsSeen().empty());
    auto heard = events.services();
    // Each event is expected twice: once for the incoming connection and once for the request that
    // found the device already connected. The profile's connect function is not called for the
    // second.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), ev(11, kServiceA2DP, 0)), 2);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), ev(1, kServiceA2DP, 0)), 2);
}

TEST_F(ServiceTest, ADeviceGoneWhileConnectingIsAResultOf305) {
    startAlone(a2dp);
    Device* d = device();
    EXPECT_EQ(a2dp.profile.connectDevice(d), 0);
    // No connected() came before this, so the loss is reported as the result of the connection
    // attempt (event 11, value 305) and not as a disconnection. The value ruled out below is 0x13
    // + 10000 = 10019.
    a2dp.profile.disconnected(d);
    settle();
    EXPECT_TRUE(events.heard(ev(11, kServiceA2DP, kResultDisconnectedWhileConnecting)));
    EXPECT_FALSE(events.heard(ev(12, kServiceA2DP, 0x13 + 10000)));
    // A failed connect call is reported at once.
    a2dp.profile.connectResult = 104;
    // The code is both returned to the caller and sent as an event, so a listener hears of the
    // failure even though the attempt never got under way.
    EXPECT_EQ(a2dp.profile.connectDevice(device(2)), 104);
    settle();
    EXPECT_TRUE(events.heard(ev(11, kServiceA2DP, 104)));
}

TEST_F(ServiceTest, AStopWithADeviceConnectingFinishesOnItsResults) {
    // Covers both ways the attempt can end: 0 connects and has to be undone, 1 fails and leaves
    // nothing to undo. The devices are number 10 and 11, so the second pass does not meet the
    // first one's device.
    for (int result : {0, 1}) {
        SCOPED_TRACE(result);
        startAlone(a2dp);
        Device* d = device(static_cast<uint8_t>(10 + result));
        EXPECT_EQ(a2dp.profile.connectDevice(d), 0);
        // The profile is stopped directly, not through its service. With an attempt still open the
        // stop cannot finish and answers that it is pending.
        EXPECT_EQ(a2dp.profile.stop(), kResultStopPending);
        EXPECT_EQ(a2dp.profile.state(), kProfileStopping);
        a2dp.profile.connected(d, result);
        if (result == 0) {
            // Connected during the stop: taken down again, and the stop ends on that.
            ASSERT_TRUE(eventually([&] { return a2dp.profile.disconnectsSeen().size() == 1; }));
            a2dp.profile.disconnected(d);
        }
        ASSERT_TRUE(eventually([&] { return a2dp.profile.state() == kProfileStopped; }));
        settle();
        // A stop that ends by itself, however late its results, must not ask for a daemon restart.
        EXPECT_TRUE(restarts.empty());
        // The service was never told to stop: its profile's stop is done, its own state stays.
        a2dp.stop();
    }
}

TEST_F(ServiceTest, AServiceStopWaitsForItsConnectedDevice) {
    startAlone(a2dp);
    Device* d = device();
    a2dp.profile.incoming(d);
    settle();
    services->stackDidStart();  // the manager knows the service is started
    // stackWillStop() returns only when the services are down or its waiting time is over, so it
    // runs on a thread of its own while this one reports the disconnection that lets it finish.
    std::thread stopper([&] { services->stackWillStop(); });
    ASSERT_TRUE(eventually([&] { return a2dp.profile.disconnectsSeen() == Devices{d}; }));
    // The service counts as started until its last device is gone, even though its stop has begun.
    EXPECT_TRUE(a2dp.isStarted());
    a2dp.profile.disconnected(d);
    stopper.join();
    EXPECT_FALSE(a2dp.isStarted());
    EXPECT_TRUE(restarts.empty());
    EXPECT_TRUE(log.contains("A2DPService still has 1 profile(s) pending disconnection - delaying stop"));
}

TEST_F(ServiceTest, AServiceThatNeverStopsRestartsTheDaemonWithItsMask) {
    // Shortens the waits before the stop. stackWillStop() runs on the test's own thread here, so
    // no disconnection can be reported until it has given up.
    services->setTimingsForTests(100, 50, 50);
    startAlone(a2dp);
    a2dp.profile.incoming(device());
    settle();
    services->stackDidStart();
    services->stackWillStop();
    // The restart status is the mask of the service still running, which tells which one held up
    // the stop.
    EXPECT_EQ(restarts, std::vector<OI_STATUS>{kServiceA2DP});
    EXPECT_TRUE(log.contains("Still waiting for 1 services to shut down"));
    // The late report lets the service finish its stop, and the drain runs it before the fixture
    // is torn down.
    a2dp.profile.disconnected(device());
    a2dp.drain();
}

// An incoming connection needs a started service, a device, power on and a free slot; each is
// taken away in turn. The device's support for the service is not among them, since supports() is
// not called here.
TEST_F(ServiceTest, IncomingConnectionsFollowPowerAndTheProfilesCapacity) {
    Device* d = device();
    EXPECT_FALSE(a2dp.profile.askIncoming(d));  // not started
    startAlone(a2dp);
    EXPECT_FALSE(a2dp.profile.askIncoming(nullptr));
    power.state = kPowerOff;
    EXPECT_FALSE(a2dp.profile.askIncoming(d));
    power.state = kPowerOn;
    EXPECT_TRUE(a2dp.profile.askIncoming(d));
    // A second device takes the only slot, so the device accepted a moment ago is now refused.
    a2dp.profile.incoming(device(2));
    EXPECT_FALSE(a2dp.profile.askIncoming(d));
    EXPECT_TRUE(log.contains("would exceed the maximum number of connections (1)"));
}

TEST_F(ServiceTest, HandlesNameDevicesAndNothingElse) {
    startAlone(a2dp);
    Device *d1 = device(1), *d2 = device(2), *d3 = device(3);
    {
        // The handle calls are made with the stack lock held. The inner block gives the lock back
        // before the second guard takes it.
        StackLockGuard lock;
        a2dp.profile.setDeviceHandle(d1, 0x41);
        a2dp.profile.setDeviceHandle(d2, 0x42);
        // A new handle replaces the device's old one, so 0x42 stops naming d2 and finds no device.
        a2dp.profile.setDeviceHandle(d2, 0x43);
    }
    StackLockGuard lock;
    EXPECT_EQ(a2dp.profile.getDeviceHandle(d2), 0x43);
    EXPECT_EQ(a2dp.profile.getDeviceForHandle(0x41), d1);
    EXPECT_EQ(a2dp.profile.getDeviceForHandle(0x42), nullptr);
    // Neither a null device nor handle 0 picks some entry.
    EXPECT_EQ(a2dp.profile.getDeviceHandle(nullptr), 0);
    EXPECT_EQ(a2dp.profile.getDeviceForHandle(0), nullptr);
    // 0 is the answer for a device without a handle, which is why a lookup of handle 0 must not
    // return such a device.
    EXPECT_EQ(a2dp.profile.getDeviceHandle(d3), 0);
}

// ---- Service manager -------------------------------------------------------------------------

class ServiceManagerTest : public ServiceFixture {
  protected:
    void SetUp() override {
        // The base set-up comes first, because the services are added to what it creates. They go
        // in as remote, A2DP, HID, and ServicesKeepTheirOrderAndSleepNeedsThemAll expects the
        // manager to list them the other way round.
        ServiceFixture::SetUp();
        add(remote);
        add(a2dp);
        add(hid);
    }
    void startStack() { services->stackDidStart(); }
};

// Stack not started and power off give the same code, for connecting and disconnecting alike, and
// neither leads to an SDP query.
TEST_F(ServiceManagerTest, RequestsWaitForTheStackAndPower) {
    Device* d = device();
    EXPECT_EQ(services->connectServices(d, kServiceA2DP), kResultStackNotStarted);
    EXPECT_EQ(services->disconnectServices(d, kServiceA2DP), kResultStackNotStarted);
    startStack();
    power.state = kPowerOff;
    EXPECT_EQ(services->connectServices(d, kServiceA2DP), kResultStackNotStarted);
    EXPECT_TRUE(log.contains("Bluetooth power not ON - shouldn't be trying to connect"));
    EXPECT_EQ(services->disconnectServices(d, kServiceA2DP), kResultStackNotStarted);
    EXPECT_TRUE(queries().empty());
}

TEST_F(ServiceManagerTest, AnOverlappingRequestAddsOnlyItsNewBits) {
    // With the SDP query held open, the second request is certain to arrive while the first is
    // still running.
    autoSdp = false;
    startStack();
    Device* d = device();
    supports(d, kServiceA2DP | kServiceRemote | kServiceHID);
    EXPECT_EQ(services->connectServices(d, kServiceA2DP), 0);
    // Of the three bits, A2DP is already being asked for and d does not support hands-free, so the
    // remote service is what this request adds. It joins the running request and its single query.
    EXPECT_EQ(services->connectServices(d, kServiceA2DP | kServiceRemote | kServiceHandsfree), 0);
    EXPECT_TRUE(log.contains("Connection request for 0x10 to device"));
    EXPECT_EQ(queries(), Devices{d});
    EXPECT_TRUE(events.heard(ev(0, kServiceAll, 0)));
    completeSdp(d);
    ASSERT_TRUE(eventually([&] { return !a2dp.profile.connectsSeen().empty() && !remote.profile.connectsSeen().empty(); }));
    // HID is supported by the device but was not asked for. Support alone does not connect a
    // service.
    EXPECT_TRUE(hid.profile.connectsSeen().empty());
    a2dp.profile.connected(d);
    remote.profile.connected(d);
    settle();
    EXPECT_EQ(services->getConnectedServices(d), kServiceA2DP | kServiceRemote);
    EXPECT_TRUE(connections->isDeviceConnected(d));
    EXPECT_TRUE(connections->isOutgoingConnection(d));
}

TEST_F(ServiceManagerTest, ASecondDeviceStartsAfterTheFirstsLastResult) {
    autoSdp = false;
    startStack();
    Device *d1 = device(1), *d2 = device(2);
    supports(d1, kServiceA2DP | kServiceRemote);
    supports(d2, kServiceA2DP);
    services->connectServices(d1, kServiceA2DP | kServiceRemote);
    services->connectServices(d2, kServiceA2DP);
    // The size counts the running request too: d1's and d2's make 2.
    EXPECT_TRUE(log.contains("Queued up connection request - queue size is 2"));
    EXPECT_EQ(queries(), Devices{d1});
    completeSdp(d1);
    ASSERT_TRUE(eventually([&] { return !a2dp.profile.connectsSeen().empty() && !remote.profile.connectsSeen().empty(); }));
    a2dp.profile.connected(d1);
    settle();
    EXPECT_EQ(queries(), Devices{d1});  // the remote service is still pending
    remote.profile.connected(d1);
    ASSERT_TRUE(eventually([&] { return queries() == (Devices{d1, d2}); }));
    completeSdp(d2);
    // A2DP's one slot holds d1: d1 is taken down before d2 connects.
    ASSERT_TRUE(eventually([&] { return a2dp.profile.disconnectsSeen() == Devices{d1}; }));
}

TEST_F(ServiceManagerTest, FailedSdpAndRequestsNoServiceTakesEndTheRequest) {
    autoSdp = false;
    startStack();
    Device *d1 = device(1), *d2 = device(2);
    supports(d2, kServiceHID);
    services->connectServices(d1, kServiceA2DP);
    services->connectServices(d2, kServiceA2DP);
    // The SDP failure ends d1's request as a whole: its code goes out under the mask for all
    // services, d1's record is dropped, and the query for d2 follows.
    completeSdp(d1, 10004);
    EXPECT_TRUE(events.heard(ev(11, kServiceAll, 10004)));
    EXPECT_FALSE(connections->hasRecord(d1));
    // d2 supports no service of its mask: 109 for the whole request.
    ASSERT_EQ(queries(), (Devices{d1, d2}));
    completeSdp(d2);
    EXPECT_TRUE(events.heard(ev(11, kServiceAll, kResultNoServiceStarted)));
    EXPECT_FALSE(connections->isConnectionInProgress());
    EXPECT_TRUE(a2dp.profile.connectsSeen().empty());
}

// Services that took a request and never answer: at the connect time-out each is heard failing
// with 307, the services and their profiles give the device up, and the next request runs (and
// times out in its turn).
TEST_F(ServiceManagerTest, ARequestItsServicesNeverAnswerTimesOutAndTheNextOneRuns) {
    // The limit is set before the requests that it is to govern. No test code answers the
    // profiles, so d1's two services fail first, and d2's request starts and fails after them.
    services->setConnectTimeout(100);
    startStack();
    Device *d1 = device(1), *d2 = device(2);
    supports(d1, kServiceA2DP | kServiceRemote);
    supports(d2, kServiceHID);
    EXPECT_EQ(services->connectServices(d1, kServiceA2DP | kServiceRemote), 0);
    EXPECT_EQ(services->connectServices(d2, kServiceHID), 0);
    ASSERT_TRUE(eventually([&] {
        return events.heard(ev(11, kServiceA2DP, kResultTimeout)) && events.heard(ev(11, kServiceRemote, kResultTimeout));
    }));
    ASSERT_TRUE(eventually([&] { return events.heard(ev(11, kServiceHID, kResultTimeout)); }));
    settle();
    EXPECT_EQ(queries(), (Devices{d1, d2}));
    // Giving up includes a disconnect call to each profile that was connecting, so that a late
    // success does not leave a connection nobody asked for.
    EXPECT_EQ(a2dp.profile.disconnectsSeen(), Devices{d1});
    EXPECT_EQ(remote.profile.disconnectsSeen(), Devices{d1});
    EXPECT_EQ(hid.profile.disconnectsSeen(), Devices{d2});
    EXPECT_FALSE(a2dp.isConnectionPending(d1));
    EXPECT_FALSE(hid.isConnectionPending(d2));
    EXPECT_FALSE(connections->hasRecord(d1));
    EXPECT_FALSE(connections->isConnectionInProgress());
    // The profile forgot the attempt: a new request connects it again, and its result counts.
    services->setConnectTimeout(60000);
    EXPECT_EQ(services->connectServices(d1, kServiceA2DP), 0);
    ASSERT_TRUE(eventually([&] { return a2dp.profile.connectsSeen() == (Devices{d1, d1}); }));
    a2dp.profile.connected(d1);
    settle();
    EXPECT_EQ(services->getConnectedServices(d1), uint32_t{kServiceA2DP});
    EXPECT_TRUE(events.heard(ev(11, kServiceA2DP, 0)));
}

// A request whose SDP step never reports times out as a whole; the query's late report then
// belongs to no request, and a newer request of the same device waits for its own.
TEST_F(ServiceManagerTest, ARequestWhoseSdpNeverReportsTimesOutAndTheLateReportIsIgnored) {
    autoSdp = false;
    services->setConnectTimeout(50);
    startStack();
    Device* d = device();
    supports(d, kServiceA2DP);
    // The query for this request is left open, so the time-out hits before any service is involved
    // and is reported under the mask for all services.
    EXPECT_EQ(services->connectServices(d, kServiceA2DP), 0);
    ASSERT_TRUE(eventually([&] { return events.heard(ev(11, kServiceAll, kResultTimeout)); }));
    settle();
    EXPECT_FALSE(connections->hasRecord(d));
    // The new limit is long enough for the second request to outlive the reports that follow.
    services->setConnectTimeout(60000);
    EXPECT_EQ(services->connectServices(d, kServiceA2DP), 0);
    ASSERT_EQ(queries(), (Devices{d, d}));
    // This report answers the first of the two queries for d. It must neither fail the second
    // request nor start its services; the next completeSdp(d) answers the second query.
    completeSdp(d, 10004);
    EXPECT_FALSE(events.heard(ev(11, kServiceAll, 10004)));
    EXPECT_TRUE(log.contains("came after its connection timed out"));
    EXPECT_TRUE(a2dp.profile.connectsSeen().empty());
    completeSdp(d);
    ASSERT_TRUE(eventually([&] { return a2dp.profile.connectsSeen() == Devices{d}; }));
}

// A stop answers the requests that were waiting behind the running one with 202.
TEST_F(ServiceManagerTest, AStopAnswersTheRequestsThatNeverStarted) {
    // Holding the SDP query keeps d1's request running, so d2 and d3 are still waiting when the
    // stop comes. That gives exactly two answers with 202, and no query for either of them.
    autoSdp = false;
    startStack();
    Device *d1 = device(1), *d2 = device(2), *d3 = device(3);
    for (Device* d : {d1, d2, d3}) EXPECT_EQ(services->connectServices(d, kServiceA2DP), 0);
    services->stackWillStop();
    auto heard = events.services();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), ev(11, kServiceAll, kResultStackNotStarted)), 2);
    EXPECT_EQ(queries(), Devices{d1});
}

TEST_F(ServiceManagerTest, AnIncomingSingleAudioServiceGetsTheMissingOnesLater) {
    startStack();
    Device* d = device();
    supports(d, kServiceA2DP | kServiceRemote);
    remote.profile.incoming(d);
    ASSERT_TRUE(eventually([&] { return queries() == Devices{d}; }));
    // The forced request asks for the missing audio services (the manager has no hands-free
    // service here), of which the A2DP service connects.
    ASSERT_TRUE(eventually([&] { return a2dp.profile.connectsSeen() == Devices{d}; }));
    EXPECT_TRUE(log.contains("Forcing connection of HFP A2DP after incoming connection of only AVRCP for device"));
    a2dp.profile.connected(d);
    settle();
    EXPECT_EQ(services->getConnectedServices(d), kServiceA2DP | kServiceRemote);
}

TEST_F(ServiceManagerTest, AnIncomingHidConnectionForcesNothing) {
    startStack();
    Device* d = device();
    // A2DP is supported and not connected, so there would be something to force; the rule that
    // spares HID is what prevents it.
    supports(d, kServiceA2DP | kServiceHID);
    hid.profile.incoming(d);
    settle();
    usleep(100 * 1000);  // the forced request would come 50 ms later: it must not come
    settle();
    EXPECT_TRUE(queries().empty());
}

TEST_F(ServiceManagerTest, TheLastServiceDownAfterThePeerPowersOffReconnectsItAll) {
    // Reconnecting takes feature bit 3, pairing and reason 721 together. 0b1011 has bit 3 set and
    // 0b0011 does not. Every row after the first takes away one of the three.
    struct Row {
        uint32_t features;
        bool paired;
        int reason;
        bool reconnects;
    } rows[] = {
        {0b1011, true, 721, true},
        {0b1011, true, 0x13, false},   // an ordinary disconnection
        {0b0011, true, 721, false},    // feature 3 missing
        {0b1011, false, 721, false},   // not paired
    };
    startStack();
    uint8_t last = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reason);
        // Each row gets a fresh device, numbers 1 to 4, so features and pairing do not carry over.
        Device* d = device(last++);
        // No forced connection of missing services gets in the way.
        supports(d, kServiceA2DP | kServiceCapabilityNoForcing);
        d->setZelkoFeatures(r.features);
        if (r.paired) paired().push_back(d);
        a2dp.profile.incoming(d);
        ASSERT_TRUE(eventually([&] { return connections->isDeviceConnected(d); }));
        settle();
        // The query list grows over all rows, so each row compares with the count it started from.
        size_t before = queries().size();
        // The stack's status 721 reaches the manager in the 10000 range.
        a2dp.profile.disconnected(d, r.reason);
        settle();
        EXPECT_EQ(queries().size(), before + (r.reconnects ? 1 : 0));
        if (r.reconnects) {
            EXPECT_TRUE(log.contains("Post-swap reconnection attempt for"));
            // Incoming connections are not recorded as connect calls, so the first row's
            // reconnection is the first entry. The list is not cleared between rows: another
            // reconnecting row would have to expect 2.
            ASSERT_TRUE(eventually([&] { return a2dp.profile.connectsSeen().size() == 1; }));
            a2dp.profile.connected(d);
            settle();
            // Ends with an ordinary disconnection, which starts no further reconnection and frees
            // A2DP's only slot for the next row.
            a2dp.profile.disconnected(d);
            settle();
        }
    }
}

TEST_F(ServiceManagerTest, AQuickDisconnectReconnectsTheDeviceNamedBefore) {
    startStack();
    Device* d = device(1);
    Device* other = device(2);
    supports(d, kServiceA2DP | kServiceCapabilityNoForcing);
    supports(other, kServiceCapabilityNoForcing);
    paired().push_back(other);
    // Only names the device for later. The single query, for other and not for d, follows when d
    // disconnects.
    services->delayedConnectServices(other->address());
    a2dp.profile.incoming(d);
    ASSERT_TRUE(eventually([&] { return connections->isDeviceConnected(d); }));
    settle();
    a2dp.profile.disconnected(d);
    settle();
    EXPECT_TRUE(log.contains("quickDisconnect reconnection attempt for 00:1A:7D:DA:71:02"));
    EXPECT_EQ(queries(), Devices{other});
}

TEST_F(ServiceManagerTest, DeviceInfoStringsAndCustomProperties) {
    Device* d = device();
    char buffer[8];
    // The A2DP service exists but offers no information string, and that gets the same code as
    // mask 0x4000, which no service has.
    EXPECT_EQ(services->getDeviceInfoString(d, kServiceA2DP, buffer, sizeof buffer), kResultNoSuchService);
    EXPECT_EQ(services->getDeviceInfoString(d, 0x4000, buffer, sizeof buffer), kResultNoSuchService);
    int value = 0;
    EXPECT_EQ(services->getDeviceCustomProperty(d, 0x4000, 1, &value), 1);
    // Properties do tell the two cases apart: 1 when no service has the mask, 2 when the service
    // is there but does not know the property.
    EXPECT_EQ(services->getDeviceCustomProperty(d, kServiceA2DP, 1, &value), 2);
    EXPECT_EQ(services->setDeviceCustomProperty(d, kServiceAll, 1, 1), 0);
}

// Its string has seven characters, so it needs eight bytes with the terminating null. That puts
// both sides of the size limit within one byte.
class InfoService : public TestService {
  public:
    InfoService() : TestService("InfoService", kServiceRemote) {}
    std::string getDeviceInfoString(Device*) override { return "1234567"; }
};

TEST(ServiceManagerInfo, AStringExactlyAsLongAsTheBufferDoesNotFit) {
    zelko::testing::ScratchRoot root;
    ServiceManager manager;
    InfoService info;
    ASSERT_TRUE(manager.addService(&info));
    Device d(BD_ADDR{{1, 2, 3, 4, 5, 6}});
    char buffer[8];
    // Seven bytes would hold the characters but not the terminator, so the call fails with 5 and
    // does not cut the string short. With eight it fits exactly.
    EXPECT_EQ(manager.getDeviceInfoString(&d, kServiceRemote, buffer, 7), 5);
    EXPECT_EQ(manager.getDeviceInfoString(&d, kServiceRemote, buffer, 8), 0);
    EXPECT_STREQ(buffer, "1234567");
}

TEST_F(ServiceManagerTest, ServicesKeepTheirOrderAndSleepNeedsThemAll) {
    EXPECT_EQ(services->serviceForMask(kServiceHID), &hid);
    services->statedump();
    std::string text = log.text();
    // The positions in the dumped text stand for the order of the services: HID before A2DP before
    // the remote service, the reverse of the order in which SetUp adds them.
    size_t h = text.find("statedump:    HID"), a = text.find("statedump:    A2DP"), r = text.find("statedump:    Remote");
    ASSERT_NE(h, std::string::npos);
    EXPECT_LT(h, a);
    EXPECT_LT(a, r);
    // No service has been started and no device is connected, so none of the three has a reason to
    // object to sleep.
    EXPECT_TRUE(services->canSystemSleep());
}

}  // namespace
