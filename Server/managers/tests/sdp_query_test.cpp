// The daemon's SDP queries against a second whole stack on the same air whose SDP server holds
// real records: a full discovery filling the device's SDP cache, the database-state check of a
// later query with the RFCOMM pass, the device-to-device lookup, and the SDP manager's jobs
// (answered once, also while the stack does not run or stops).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/managers/SdpManager.h"
#include "Server/managers/SdpQueryClient.h"
#include "Server/managers/tests/ServiceFixture.h"
#include "Server/platform/tests/LogCapture.h"
#include "stack/classic/devmgr.h"
#include "stack/profiles/device_id.h"
#include "stack/profiles/sdp_client.h"
#include "stack/profiles/sdp_server.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"

namespace sdpquerytest {

// ---- The peer's SDP server -------------------------------------------------------------------
//   sdpq serve     the SDP server with a Device ID record, a serial-port record on RFCOMM
//                  channel 5, an L2CAP-only record and a device-to-device record  -> "status S"
//   sdpq touch     one more record, so the database state changes            -> "status S"

struct PeerRecords {
    OI_DATAELEM serialClass[1] = {OI_ELEMENT_UUID16(0x1101)};
    OI_DATAELEM l2cap[1] = {OI_ELEMENT_UUID16(0x0100)};
    OI_DATAELEM rfcomm[2] = {OI_ELEMENT_UUID16(0x0003), OI_ELEMENT_UINT8(5)};
    OI_DATAELEM serialProtocols[2] = {OI_ELEMENT_SEQ(l2cap, 1), OI_ELEMENT_SEQ(rfcomm, 2)};
    OI_SDP_ATTRIBUTE serial[3] = {
        {0x0001, OI_ELEMENT_SEQ(serialClass, 1)},
        {0x0004, OI_ELEMENT_SEQ(serialProtocols, 2)},
        {0x0100, OI_ELEMENT_TEXT("Serial", 6)},
    };
    OI_DATAELEM plainClass[1] = {OI_ELEMENT_UUID16(0x110A)};
    OI_DATAELEM plainL2cap[2] = {OI_ELEMENT_UUID16(0x0100), OI_ELEMENT_UINT16(0x0019)};
    OI_DATAELEM plainProtocols[1] = {OI_ELEMENT_SEQ(plainL2cap, 2)};
    OI_SDP_ATTRIBUTE plain[2] = {
        {0x0001, OI_ELEMENT_SEQ(plainClass, 1)},
        {0x0004, OI_ELEMENT_SEQ(plainProtocols, 1)},
    };
    OI_DATAELEM d2dClass[1] = {OI_ELEMENT_UUID16(0x1115)};
    OI_SDP_ATTRIBUTE d2d[2] = {
        {0x0001, OI_ELEMENT_SEQ(d2dClass, 1)},
        {0x0100, OI_ELEMENT_TEXT("Peer", 4)},
    };
    OI_SDP_SERVICE_RECORD records[3] = {{serial, 3, nullptr, 0}, {plain, 2, nullptr, 0}, {d2d, 2, nullptr, 0}};
    OI_SDP_ATTRIBUTE extra[1] = {{0x0001, OI_ELEMENT_SEQ(plainClass, 1)}};
    OI_SDP_SERVICE_RECORD extraRecord = {extra, 1, nullptr, 0};
};
PeerRecords* peerRecords = nullptr;

bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR&, std::vector<std::string>& out) {
    if (verb != "sdpq") return false;
    std::string what;
    in >> what;
    OI_STATUS s = OI_OK;
    if (what == "serve") {
        OI_SDPServer_RegisterDefaultConfig();
        s = OI_SDPServer_Init(nullptr);
        peerRecords = new PeerRecords();
        OI_DEVICE_ID_INFO info{};
        info.vendorId = 76;
        info.productId = 0x0A01;
        info.version = 0x0420;
        info.primaryRecord = TRUE;
        info.vendorIdSource = 1;
        OI_UINT32 handle = 0;
        if (s == OI_OK) s = OI_DI_Register(&info, &handle);
        for (OI_SDP_SERVICE_RECORD& r : peerRecords->records)
            if (s == OI_OK) s = OI_SDPDB_AddServiceRecord(&r, nullptr);
    } else {
        s = OI_SDPDB_AddServiceRecord(&peerRecords->extraRecord, nullptr);
    }
    out.push_back("status " + std::to_string(s));
    return true;
}
const l2captest::PeerVerbs kPeerVerbs = {nullptr, peerServe};
const bool kRegistered = l2captest::addPeerVerbs(&kPeerVerbs);

// ---- Owners and listeners that record, read under their own lock --------------------------------

struct Results {
    std::mutex m;
    std::vector<int> results;
    void add(int r) {
        std::lock_guard<std::mutex> l(m);
        results.push_back(r);
    }
    std::vector<int> get() {
        std::lock_guard<std::mutex> l(m);
        return results;
    }
};

class Owner : public SdpQueryOwner {
  public:
    void queryFinished(SdpQuery*, int result) override { results.add(result); }
    Results results;
};

class Listener : public SdpQueryListener {
  public:
    void sdpQueryComplete(Device*, int result) override { results.add(result); }
    Results results;
};

const OI_DATAELEM kSerial = OI_ELEMENT_UUID16(0x1101);
const OI_DATAELEM kPlain = OI_ELEMENT_UUID16(0x110A);
const OI_DATAELEM kSdpServer = OI_ELEMENT_UUID16(0x1000);
const OI_DATAELEM kDeviceId = OI_ELEMENT_UUID16(0x1200);
const OI_DATAELEM kD2d = OI_ELEMENT_UUID16(0x1115);

class SdpQueryTest : public l2captest::TwoStackFixture {
  protected:
    void SetUp() override {
        OI_SDPClient_RegisterDefaultConfig();
        l2captest::TwoStackFixture::SetUp();
        SystemMonitor::install(monitor.get());
        settings = std::make_unique<DeviceSettings>();
        DeviceSettings::install(settings.get());
        manager = std::make_unique<DeviceManager>();
        DeviceManager::install(manager.get());
        SdpQueryClient::reset();
        ASSERT_EQ(peer("sdpq serve"), std::vector<std::string>{"status 0"});
        device = manager->getDevice(peerAddr, true);
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        // Whatever a test left running ends before the stack goes.
        waitOursUntil([] { return SdpQueryClient::currentQuery() == nullptr; }, 20000);
        for (int i = 0; i < 3; ++i) rootQueue().sync([] {});
        SdpQueryClient::reset();
        OI_StackLock();
        OI_SDPClient_ResetAll();
        OI_StackUnlock();
        DeviceManager::install(nullptr);
        manager.reset();
        DeviceSettings::install(nullptr);
        settings.reset();
        SystemMonitor::install(nullptr);
        l2captest::TwoStackFixture::TearDown();
    }
    // Runs our stack until `results` holds n results.
    bool waitResults(Results& results, size_t n) {
        return waitOursUntil([&] { return results.get().size() >= n; }, 30000);
    }
    // One query of the peer's device to its end; its result.
    int query() {
        Owner owner;
        SdpQueryClient::enqueue(new SdpQuery(device), &owner);
        if (!waitResults(owner.results, 1)) return -1;
        return owner.results.get()[0];
    }
    // Our stack also runs on its own thread and ends a query against the cached peer within a
    // millisecond, sooner than a loaded test thread looks again. A test that must act on a query
    // while it is current holds the stack lock from before the query starts: the query becomes
    // current, then waits for the lock to connect. This waits for that without running the
    // stack, bounded below the stack's lock watchdog.
    static bool waitQueryCurrent() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (SdpQueryClient::currentQuery() == nullptr) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    static uint32_t uintAttribute(Device* d, const OI_DATAELEM& uuid, uint16_t id) {
        std::vector<OI_DATAELEM> v;
        uint32_t out = 0xFFFFFFFF;
        if (d->getSdpAttribute(uuid, id, v) && !v.empty() && v[0].type == OI_DATAELEM_UINT) out = v[0].value.uint;
        for (OI_DATAELEM& e : v) freeSdpDataElement(&e);
        return out;
    }

    std::unique_ptr<PlatformSystemMonitor> monitor = std::make_unique<PlatformSystemMonitor>();
    std::unique_ptr<DeviceSettings> settings;
    std::unique_ptr<DeviceManager> manager;
    Device* device = nullptr;
    tethrad_test::LogCapture log{root};
};

// A device without cached records gets the full discovery: every record with L2CAP, then the
// Device ID record, then the SDP server record, all in the cache. The next query asks only for
// the database state, finds it unchanged and refreshes the RFCOMM channel; once the peer's
// database changed, the query after that runs the full discovery again.
TEST_F(SdpQueryTest, FullDiscoveryFillsTheCacheThenTheDatabaseStateCheckSuffices) {
    EXPECT_FALSE(device->hasSdpRecords());
    EXPECT_EQ(query(), 0);
    EXPECT_TRUE(device->hasSdpRecord(kSerial));
    EXPECT_TRUE(device->hasSdpRecord(kPlain));
    EXPECT_TRUE(device->hasSdpRecord(kDeviceId));
    EXPECT_TRUE(device->hasSdpRecord(kSdpServer));
    EXPECT_FALSE(device->hasSdpRecord(kD2d)) << "no L2CAP in its record";
    EXPECT_EQ(uintAttribute(device, kDeviceId, 0x0201), 76u) << "the vendor id";
    const uint32_t state = uintAttribute(device, kSdpServer, 0x0201);
    ASSERT_NE(state, 0xFFFFFFFF) << "the ServiceDatabaseState is cached";
    EXPECT_TRUE(log.contains("Executing full SDP"));
    EXPECT_TRUE(log.contains("Found all services, starting DID"));

    const size_t fullRuns = log.count("Executing full SDP");
    EXPECT_EQ(query(), 0);
    EXPECT_EQ(log.count("Executing Service Database State lookup"), 1u);
    EXPECT_EQ(log.count("Executing full SDP"), fullRuns);
    EXPECT_EQ(log.count("Querying RFCOMM Service"), 1u) << "the serial port, the one service on RFCOMM";
    EXPECT_EQ(log.count("RFCOMM channel update complete"), 1u);
    std::vector<OI_DATAELEM> protocols;
    ASSERT_TRUE(device->getSdpAttribute(kSerial, 0x0004, protocols));
    for (OI_DATAELEM& e : protocols) freeSdpDataElement(&e);
    std::deque<OI_DATAELEM> rfcommServices;
    EXPECT_EQ(device->getRfcommServices(rfcommServices), 1u);
    for (OI_DATAELEM& e : rfcommServices) freeSdpDataElement(&e);

    ASSERT_EQ(peer("sdpq touch"), std::vector<std::string>{"status 0"});
    EXPECT_EQ(query(), 0);
    EXPECT_EQ(log.count("Executing full SDP"), fullRuns + 1);
    EXPECT_NE(uintAttribute(device, kSdpServer, 0x0201), state);
}

// A device flagged for the device-to-device lookup reads only the records of that service.
TEST_F(SdpQueryTest, TheDeviceToDeviceLookupReadsItsRecordsOnly) {
    device->d2dSdp = true;
    EXPECT_EQ(query(), 0);
    EXPECT_FALSE(device->d2dSdp);
    EXPECT_TRUE(device->hasSdpRecord(kD2d));
    EXPECT_FALSE(device->hasSdpRecord(kSerial));
    EXPECT_TRUE(log.contains("D2D look up complete"));
}

// Queries wait their turn; clearing the queue reports 308 to the waiting ones and leaves the
// running one running; while queries are not allowed a new one is finished at once with 1.
TEST_F(SdpQueryTest, TheQueueRunsOneQueryAtATime) {
    Owner first, second, third, refused;
    // The first query could otherwise end before the others are queued behind it. Its enqueue
    // takes the stack lock itself, so it runs on a thread of its own while this one holds it.
    OI_StackLock();
    std::thread starter([&] { SdpQueryClient::enqueue(new SdpQuery(device), &first); });
    const bool started = waitQueryCurrent();
    if (started) {
        SdpQueryClient::enqueue(new SdpQuery(device), &second);
        SdpQueryClient::enqueue(new SdpQuery(device), &third);
        SdpQueryClient::clearQueue(true);
    }
    OI_StackUnlock();
    starter.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(second.results.get(), std::vector<int>{308});
    EXPECT_EQ(third.results.get(), std::vector<int>{308});
    SdpQueryClient::setQueriesAllowed(false);
    SdpQueryClient::enqueue(new SdpQuery(device), &refused);
    EXPECT_EQ(refused.results.get(), std::vector<int>{1});
    SdpQueryClient::setQueriesAllowed(true);
    ASSERT_TRUE(waitResults(first.results, 1));
    EXPECT_EQ(first.results.get(), std::vector<int>{0});
}

// A device nobody answers for: the connection fails and the query reports once.
TEST_F(SdpQueryTest, AFailedConnectionIsReportedOnce) {
    Device* absent = manager->getDevice(BD_ADDR{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x99}}, true);
    Owner owner;
    SdpQueryClient::enqueue(new SdpQuery(absent), &owner);
    ASSERT_TRUE(waitResults(owner.results, 1));
    EXPECT_NE(owner.results.get()[0], 0);
    EXPECT_FALSE(waitOursUntil([&] { return owner.results.get().size() > 1; }, 300));
}

class SdpManagerTest : public SdpQueryTest {
  protected:
    void SetUp() override {
        SdpQueryTest::SetUp();
        sdp = std::make_unique<SdpManager>();
    }
    void TearDown() override {
        sdp->stackWillStop();
        SdpQueryTest::TearDown();
        sdp.reset();
    }
    std::unique_ptr<SdpManager> sdp;
};

// Each job is answered once: at once with 308 while the stack does not run, with the query's
// result (the class of device pushed to the stack first) while it runs, and with 308 when the
// stack stops under a running query.
TEST_F(SdpManagerTest, EveryRequestIsAnsweredOnce) {
    Listener early;
    sdp->runSdpOnDevice(device, &early, true);
    EXPECT_EQ(early.results.get(), std::vector<int>{308});

    sdp->stackDidStart();
    OI_StackLock();
    OI_DEVMGR_SetRemoteDeviceClass(&peerAddr, 0x5A020C);
    OI_StackUnlock();
    Listener done;
    sdp->runSdpOnDevice(device, &done, false);
    ASSERT_TRUE(waitResults(done.results, 1));
    EXPECT_EQ(done.results.get(), std::vector<int>{0});
    OI_StackLock();
    EXPECT_EQ(OI_DEVMGR_GetRemoteClassOfDevice(&peerAddr), 0u) << "the device's unknown class went down";
    OI_StackUnlock();
    EXPECT_TRUE(sdp->isQueryInProgress() == false);

    // A request that does not allow others: later requests finish with 1 until allowed.
    Listener refused;
    sdp->runSdpOnDevice(device, &refused, true);
    ASSERT_TRUE(waitResults(refused.results, 1));
    EXPECT_EQ(refused.results.get(), std::vector<int>{1});
    sdp->allowQueries();

    // The stack lock keeps the started query from moving until the stack has stopped under it.
    Listener stopped;
    OI_StackLock();
    sdp->runSdpOnDevice(device, &stopped, true);
    const bool started = waitQueryCurrent();
    if (started) sdp->stackWillStop();
    OI_StackUnlock();
    ASSERT_TRUE(started);
    EXPECT_EQ(stopped.results.get(), std::vector<int>{308});
    ASSERT_TRUE(waitOursUntil([] { return SdpQueryClient::currentQuery() == nullptr; }, 20000));
    EXPECT_EQ(stopped.results.get(), std::vector<int>{308}) << "the running query's end reaches nobody";
}

// A connect to a device nobody answers for, through the real SDP step, with a connect time-out
// shorter than the page: the caller hears the request fail with 307 once, whether the time-out or
// the page ends it first, and the query's own end reaches nobody after that.
TEST_F(SdpManagerTest, AConnectToADeviceNobodyAnswersForFailsOnceWithinTheTimeOut) {
    StackManager stack;
    service_test::FixedPower power;
    std::unique_ptr<ConnectionManager> connections;
    std::unique_ptr<ServiceManager> services;
    service_test::EventLog events;
    service_test::installServiceManagers(stack, power, connections, services, events);
    setSdpSeam({[this](Device* d, SdpQueryListener* l) { sdp->runSdpOnDevice(d, l, false); },
                [this] { sdp->allowQueries(); }});
    services->workQueue().start();
    services->setConnectTimeout(50);
    sdp->stackDidStart();
    services->stackDidStart();
    Device* absent = manager->getDevice(BD_ADDR{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x98}}, true);
    ASSERT_EQ(services->connectServices(absent, kServiceA2DP), 0);
    const std::string failed = "11:" + std::to_string(kServiceAll) + ":" + std::to_string(kResultTimeout);
    EXPECT_TRUE(waitOursUntil([&] { return events.heard(failed); }, 30000));
    EXPECT_TRUE(waitOursUntil([] { return SdpQueryClient::currentQuery() == nullptr; }, 30000));
    for (int i = 0; i < 3; ++i) services->workQueue().sync([] {});
    auto heard = events.services();
    EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [](const std::string& e) { return e.rfind("11:", 0) == 0; }),
              1);
    EXPECT_FALSE(connections->isConnectionInProgress());
    // The query's end is answered on the SDP manager's own queue, after the client is free:
    // a task behind it there has run once that answer has, and only then may its listener go.
    struct Marker : Task {
        std::atomic<bool>* ran;
        explicit Marker(std::atomic<bool>* r) : ran(r) {}
        void run() override { *ran = true; }
    };
    std::atomic<bool> drained{false};
    ASSERT_TRUE(sdp->post(new Marker(&drained)));
    EXPECT_TRUE(waitOursUntil([&] { return drained.load(); }, 30000));
    setSdpSeam({});
    service_test::removeServiceManagers(connections, services, {}, sdp.get());
}

}  // namespace sdpquerytest
