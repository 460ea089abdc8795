// The LE observer: received advertising data, each session's filters, the scan parameters it
// asks of LE GAP for its sessions, and reports of a peer stack advertising over the virtual air
// reaching app processes that scan through the LE attribute service.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <istream>
#include <map>
#include <mutex>

#include "Server/core/DaemonCore.h"
#include "Server/core/Session.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/le/LeObserver.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "stack/le/le_adv.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tethrad_test::LeClient;
using tethrad_test::Object;

BluetoothUUID u16(uint16_t v) {
    return BluetoothUUID::fromUInt16(v);
}

// The 128-bit form of a 16-bit UUID on the Bluetooth base UUID.
BluetoothUUID u128(uint16_t v) {
    uint8_t b[16] = {0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
    return BluetoothUUID::fromBytes(b, 16);
}

LeDeviceId dev(uint8_t n) {
    LeDeviceId id{};
    id[15] = n;
    return id;
}

// ---- received advertising data ----

TEST(AdvertisingDataRecord, MergeKeepsOneViewOfADevice) {
    AdvertisingData a, b;
    a.manufacturerData = {0x4C, 0x00, 0x10, 0x05};
    b.manufacturerData = {0x4C, 0x00, 0x02, 0x15};
    a.localName = "Tag";
    a.serviceUuids = {u16(0x180D)};
    b.serviceUuids = {u16(0x180F)};
    b.serviceData[u16(0x180F)] = {1};
    b.txPowerPresent = true;
    b.txPowerLevel = -4;
    mergeAdvertisingData(a, b);
    EXPECT_EQ(a.manufacturerData, (Bytes{0x4C, 0x00, 0x10, 0x05, 0x02, 0x15}));
    EXPECT_EQ(a.localName, "Tag");  // an empty name does not replace one
    EXPECT_EQ(a.serviceUuids, (std::vector<BluetoothUUID>{u16(0x180D), u16(0x180F)}));
    EXPECT_TRUE(a.txPowerPresent);
    EXPECT_EQ(a.txPowerLevel, -4);
    mergeAdvertisingData(a, b);
    EXPECT_EQ(a.serviceUuids.size(), 3u);  // duplicates stay

    AdvertisingData c, d;
    c.manufacturerData = {0x4C, 0x00};
    d.manufacturerData = {0x4C, 0x00, 0x02};
    d.localName = "New";
    mergeAdvertisingData(c, d);
    EXPECT_EQ(c.manufacturerData, (Bytes{0x4C, 0x00, 0x4C, 0x00, 0x02}));
    EXPECT_EQ(c.localName, "New");
}

TEST(AdvertisingDataRecord, RssiEqualityAndText) {
    struct Case {
        int raw, rssi;
        bool saturated;
    } cases[] = {{-60, -60, false}, {127, 127, false}, {27, 127, true}, {100, -26, true}, {19, 19, false}};
    for (const Case& c : cases) {
        AdvertisingData d;
        setAdvertisingRssi(d, c.raw);
        EXPECT_EQ(d.rssi, c.rssi) << c.raw;
        EXPECT_EQ(d.saturated, c.saturated) << c.raw;
    }
    AdvertisingData a, b;
    a.serviceUuids = {u16(0x180D)};
    b.serviceUuids = {u128(0x180D)};
    b.rssi = -30;
    b.address.bytes[0] = 1;
    EXPECT_TRUE(sameAdvertisingData(a, b));
    b.localName = "x";
    EXPECT_FALSE(sameAdvertisingData(a, b));

    AdvertisingData empty;
    empty.connectable = false;
    EXPECT_EQ(advertisingDataText(empty), "RSSI: 0 dB (non-saturated), non-connectable, ");
    AdvertisingData tag;
    tag.localName = "Tag";
    tag.rssi = -60;
    tag.channel = 38;
    EXPECT_EQ(advertisingDataText(tag), "\"Tag\", RSSI: -60 dB (non-saturated), connectable, channel: 38, ");
}

// ---- one session's filters ----

ScanAgent agent(int appState, std::vector<BluetoothUUID> services = {}, bool duplicates = false) {
    ScanAgent a;
    a.appState = appState;
    a.options.services = std::move(services);
    a.options.allowDuplicates = duplicates;
    return a;
}

AdvertisingData withUuids(std::vector<BluetoothUUID> uuids) {
    AdvertisingData d;
    d.serviceUuids = std::move(uuids);
    return d;
}

bool offer(ScanAgent& a, AdvertisingData d, std::vector<BluetoothUUID>* matched = nullptr, int64_t now = 0,
           const LeDeviceId& device = dev(1)) {
    std::vector<BluetoothUUID> m;
    bool r = a.matches(device, d, m, now);
    if (matched) *matched = m;
    return r;
}

TEST(ScanAgentFilters, EligibilityAndServices) {
    struct Case {
        const char* what;
        int appState;
        bool backgrounding;
        std::vector<BluetoothUUID> services;
        AdvertisingData data;
        bool delivered;
    } cases[] = {
        {"running app, all devices", kAppStateForeground, false, {}, withUuids({}), true},
        {"running app, its UUID", kAppStateForeground, false, {u16(0x180D)}, withUuids({u128(0x180D)}), true},
        {"running app, another UUID", kAppStateForeground, false, {u16(0x180D)}, withUuids({u16(0x180F)}), false},
        {"suspended app without backgrounding", kAppStateNotRunning, false, {u16(0x180D)},
         withUuids({u16(0x180D)}), false},
        {"suspended app with backgrounding", kAppStateNotRunning, true, {u16(0x180D)}, withUuids({u16(0x180D)}),
         true},
        {"suspended app, no UUIDs", kAppStateNotRunning, true, {}, withUuids({u16(0x180D)}), false},
        {"system client, no UUIDs", kAppStateNotAnApplication, false, {}, withUuids({}), false},
        {"system client, its UUID", kAppStateNotAnApplication, false, {u16(0xFE2C)}, withUuids({u16(0xFE2C)}),
         true},
    };
    for (Case& c : cases) {
        ScanAgent a = agent(c.appState, c.services);
        a.backgrounding = c.backgrounding;
        EXPECT_EQ(offer(a, c.data), c.delivered) << c.what;
    }
    // Service data and solicitations match too.
    ScanAgent a = agent(kAppStateForeground, {u16(0x180A)});
    AdvertisingData data;
    data.serviceData[u16(0x180A)] = {1, 2};
    EXPECT_TRUE(offer(a, data));
    ScanAgent s = agent(kAppStateForeground);
    s.options.solicitedServices = {u16(0x1812)};
    AdvertisingData solicits;
    solicits.solicitedServiceUuids = {u16(0x1812)};
    EXPECT_TRUE(offer(s, solicits));
    EXPECT_FALSE(offer(s, withUuids({u16(0x1812)})));
}

TEST(ScanAgentFilters, PeersAndDuplicates) {
    ScanAgent peers = agent(kAppStateForeground);
    peers.options.peers = {dev(2)};
    EXPECT_FALSE(offer(peers, {}, nullptr, 0, dev(1)));
    EXPECT_TRUE(offer(peers, {}, nullptr, 0, dev(2)));

    ScanAgent once = agent(kAppStateForeground), every = agent(kAppStateForeground, {}, true);
    AdvertisingData d = withUuids({u16(0x180D)});
    EXPECT_TRUE(offer(once, d));
    EXPECT_TRUE(offer(every, d));
    d.rssi = -20;  // only the RSSI differs: a duplicate
    EXPECT_FALSE(offer(once, d));
    EXPECT_TRUE(offer(every, d));
    d.localName = "Renamed";
    EXPECT_TRUE(offer(once, d));
    EXPECT_TRUE(offer(once, d, nullptr, 0, dev(2)));  // another device is new
}

TEST(ScanAgentFilters, TheMakersHashedServiceBitmap) {
    uint8_t byte = 0, bit = 0;
    hashServiceUuid(u16(0x180D), byte, bit);
    auto bitmap = [](int setByte, int setBit) {
        Bytes m = {static_cast<uint8_t>(kCompanyIdentifier & 0xFF), static_cast<uint8_t>(kCompanyIdentifier >> 8),
                   0x01};
        m.resize(m.size() + 16 + 1, 0);  // the bitmap, and a byte after it
        if (setByte >= 0) m[3 + setByte] |= static_cast<uint8_t>(1 << setBit);
        return m;
    };
    ScanAgent a = agent(kAppStateNotRunning, {u16(0x180D)});
    a.backgrounding = true;
    AdvertisingData d;
    d.manufacturerData = bitmap(byte, bit);
    std::vector<BluetoothUUID> matched;
    EXPECT_TRUE(offer(a, d, &matched));
    EXPECT_EQ(matched, std::vector<BluetoothUUID>{u16(0x180D)});
    ScanAgent b = agent(kAppStateNotRunning, {u16(0x180D)});
    b.backgrounding = true;
    d.manufacturerData = bitmap((byte + 1) % 16, bit);
    EXPECT_FALSE(offer(b, d, &matched));

    // Malformed maker elements end the match.
    LeScanOptions rules;
    rules.rules.push_back({});
    std::vector<BluetoothUUID> none;
    const uint8_t lo = kCompanyIdentifier & 0xFF, hi = kCompanyIdentifier >> 8;
    EXPECT_FALSE(makerDataMatches(rules, {lo, hi, 0x05, 0x1F}, none));          // no extended length byte
    EXPECT_FALSE(makerDataMatches(rules, {lo, hi, 0x05}, none));                // no length byte
    EXPECT_FALSE(makerDataMatches(rules, {lo, hi, 0x05, 0x04, 1, 2}, none));    // payload cut short
    EXPECT_TRUE(makerDataMatches(rules, {lo, hi, 0x05, 0x02, 1, 2}, none));     // any element, with rules
    EXPECT_FALSE(makerDataMatches(LeScanOptions{}, {lo, hi, 0x05, 0x02, 1, 2}, none));
}

TEST(ScanAgentFilters, ProximityLevelsWithHysteresis) {
    ScanAgent a = agent(kAppStateForeground, {}, true);
    a.options.proximityThreshold = 1;
    int64_t now = 0;
    // A second of samples at `rssi` (17, 60 ms apart, so the last one's window holds only
    // these); true when the last was delivered, with the level seen.
    auto second = [&](int rssi, uint8_t& level) {
        bool delivered = false;
        for (int i = 0; i < 17; ++i) {
            AdvertisingData d;
            d.rssi = static_cast<int8_t>(rssi);
            now += 60;
            delivered = offer(a, d, nullptr, now);
            level = a.proximity[dev(1)].level;
            if (delivered) {
                EXPECT_EQ(level, 1);
            }
        }
        return delivered;
    };
    uint8_t level = 0;
    AdvertisingData nine;
    nine.rssi = -45;
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(offer(a, nine, nullptr, now += 10));
    EXPECT_EQ(a.proximity[dev(1)].level, 0) << "nine samples are not enough";
    now += 2000;  // those age out
    EXPECT_FALSE(second(-45, level));
    EXPECT_EQ(level, 2);
    EXPECT_FALSE(second(-41, level));
    EXPECT_EQ(level, 2) << "not above -40";
    EXPECT_TRUE(second(-39, level));
    EXPECT_EQ(level, 1);
    EXPECT_TRUE(second(-42, level));
    EXPECT_EQ(level, 1) << "within the 3 dB of hysteresis";
    EXPECT_FALSE(second(-44, level));
    EXPECT_EQ(level, 2);
}

// ---- the observer over two stacks ----

// Peer verbs:
//   obsadv ADVHEX SCANHEX   connectable LE GAP advertising every 20 ms ("-" for no data) -> "status S"
//   obsadvoff               stops it                                                 -> "status S"
bool serve(const std::string& verb, std::istream& in, const BD_ADDR&, std::vector<std::string>& out) {
    if (verb == "obsadv") {
        std::string adv, scan;
        in >> adv >> scan;
        LE_ADV_INSTANCE_PARAMS p{};
        p.interval = 0x20;
        const Bytes a = adv == "-" ? Bytes{} : l2captest::unhex(adv);
        const Bytes s = scan == "-" ? Bytes{} : l2captest::unhex(scan);
        if (a.size() > 28 || s.size() > sizeof p.scanRspData) {
            out.push_back("too long");
            return true;
        }
        if (!a.empty()) std::memcpy(p.advData, a.data(), a.size());
        p.advDataLength = static_cast<OI_UINT8>(a.size());
        if (!s.empty()) std::memcpy(p.scanRspData, s.data(), s.size());
        p.scanRspDataLength = static_cast<OI_UINT8>(s.size());
        out.push_back("status " +
                      std::to_string(LE_GAP_StartAdvertising(&p, 1, nullptr, [](OI_STATUS, void*) {}, nullptr)));
        return true;
    }
    if (verb == "obsadvoff") {
        out.push_back("status " + std::to_string(LE_GAP_StopAdvertising()));
        return true;
    }
    return false;
}
const l2captest::PeerVerbs kVerbs = {nullptr, serve};
const bool kRegistered = l2captest::addPeerVerbs(&kVerbs);

// The peer's advertisement: 16-bit UUIDs 180D and 180F; the scan response names it "Band".
const char* kAdvertisement = "0503" "0d18" "0f18";
const char* kScanResponse = "050942616e64";

struct Delivered {
    Session* session;
    LeDeviceId device;
    std::shared_ptr<const AdvertisingData> data;
};

class ObserverAir : public l2captest::TwoStackFixture {
  public:
    ObserverAir() { withLe = true; }
    void SetUp() override {
        (void)kRegistered;
        TwoStackFixture::SetUp();
        if (HasFatalFailure()) return;
        LeObserver* o = LeObserver::instance();
        o->setSessionStandingSource([this](Session* s) {
            std::lock_guard<std::mutex> g(m_);
            auto it = standings_.find(s);
            return it == standings_.end() ? std::pair<bool, int>{false, kAppStateUnknown} : it->second;
        });
        o->setDeliveryForTesting([this](Session* s, const LeDeviceId& d, std::shared_ptr<const AdvertisingData> a,
                                        const std::vector<BluetoothUUID>&) {
            std::lock_guard<std::mutex> g(m_);
            delivered_.push_back({s, d, std::move(a)});
        });
        LeDeviceManager::instance()->protectedCacheLoaded(0, 0);
        o->stackDidStart();
        ASSERT_EQ(o->state(), LeObserver::Idle);
    }
    void TearDown() override {
        LeObserver* o = LeObserver::instance();
        for (Session* s : {&app, &other, &helper}) o->stopScan(s);
        // The stack's scan ends before the stack goes; then nothing of the observer is left on
        // the LE queue.
        EXPECT_TRUE(waitFor([o] { return o->state() == LeObserver::Idle; })) << "state " << o->state();
        o->stackWillStop();
        o->screenStateChanged(true);
        lowEnergyQueue().sync([] {});
        o->setSessionStandingSource(nullptr);
        o->setDeliveryForTesting(nullptr);
        o->setLevelDelaysForTesting(21000, 90000);
        DaemonCore::instance()->setA2DPStreaming(false, this, "test");
        DaemonCore::instance()->setPipeHighPriority(false);
        TwoStackFixture::TearDown();
    }
    // Waits without the stack lock, as the observer's queue takes it.
    bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            idleTick();
            usleep(5000);
        }
        return false;
    }
    void stand(Session* s, int appState, bool backgrounding = false) {
        std::lock_guard<std::mutex> g(m_);
        standings_[s] = {backgrounding, appState};
    }
    std::vector<Delivered> deliveredTo(Session* s) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<Delivered> out;
        for (const Delivered& d : delivered_)
            if (d.session == s) out.push_back(d);
        return out;
    }
    // The scan the stack runs once the observer settled: scanning with what the agents ask
    // for, or idle when none may scan.
    ScanParameters settled() {
        LeObserver* o = LeObserver::instance();
        EXPECT_TRUE(waitFor([o] {
            const LeObserver::State s = o->state();
            if (s == LeObserver::Idle) return !o->shouldScan();
            return s == LeObserver::Scanning && o->shouldScan() &&
                   o->currentParameters() == o->computeScanParameters();
        }));
        return o->currentParameters();
    }
    LeScanOptions options(std::vector<BluetoothUUID> services = {}, bool duplicates = false) {
        LeScanOptions op;
        op.services = std::move(services);
        op.allowDuplicates = duplicates;
        return op;
    }
    LeDeviceAddress peerLeAddress() {
        LeDeviceAddress a;
        std::copy(peerAddr.addr, peerAddr.addr + 6, a.bytes.begin());
        return a;
    }

    Session app{"com.example.app"}, other{"com.example.other"}, helper{"com.example.helper"};
    std::mutex m_;
    std::map<Session*, std::pair<bool, int>> standings_;
    std::vector<Delivered> delivered_;
};

TEST_F(ObserverAir, TheScanFollowsTheSessionsStanding) {
    LeObserver* o = LeObserver::instance();
    EXPECT_EQ(o->stopScanForSession(&app), 401);
    stand(&app, kAppStateForeground);
    o->setLevelDelaysForTesting(300, 300);
    ASSERT_EQ(o->startScan(&app, options()), 0);
    ScanParameters p = settled();
    ASSERT_TRUE(o->isScanning());
    EXPECT_EQ(p, (ScanParameters{0, 0, 1, 64, 48}));
    // The longer the app scans, the slower the scan, until the app is in front again.
    ASSERT_TRUE(waitFor([&] { return o->agentLevel(&app) == 3; }));
    EXPECT_EQ(settled().interval, 480);
    o->setLevelDelaysForTesting(600000, 600000);  // no more level changes from here
    o->appStateChanged(&app, kAppStateForeground);
    EXPECT_EQ(o->agentLevel(&app), 1);
    EXPECT_EQ(settled().interval, 64);

    // Streaming audio: the duty cycle is limited.
    DaemonCore::instance()->setA2DPStreaming(true, this, "test");
    o->reassessScanParameters();
    EXPECT_EQ(settled(), (ScanParameters{0, 0, 1, 480, 48}));
    DaemonCore::instance()->setA2DPStreaming(false, this, "test");

    // A second session that allows duplicates turns the controller's filter off.
    stand(&other, kAppStateForeground);
    ASSERT_EQ(o->startScan(&other, options({}, true)), 0);
    EXPECT_EQ(settled(), (ScanParameters{0, 0, 0, 64, 48}));
    o->stopScan(&other);
    EXPECT_EQ(settled().filterDuplicates, 1);

    // Suspended: the backgrounded app with a UUID still scans, passively and slowly.
    stand(&other, kAppStateNotRunning, true);
    ASSERT_EQ(o->startScan(&other, options({u16(0x180D)})), 0);
    o->appStateChanged(&app, kAppStateNotRunning);
    EXPECT_EQ(settled(), (ScanParameters{1, 0, 1, 1545, 48}));
    // Without one it may not scan: the scan stops.
    o->stopScan(&other);
    settled();
    EXPECT_EQ(o->state(), LeObserver::Idle);
    EXPECT_FALSE(o->isScanning());
}

TEST_F(ObserverAir, WithTheScreenOffScansArePassive) {
    LeObserver* o = LeObserver::instance();
    stand(&app, kAppStateForeground);
    ASSERT_EQ(o->startScan(&app, options()), 0);
    EXPECT_EQ(settled().passive, 0);
    o->screenStateChanged(false);
    lowEnergyQueue().sync([] {});
    EXPECT_EQ(settled(), (ScanParameters{1, 0, 1, 64, 48}));
    // A session that only scans with the screen on stops scanning.
    stand(&other, kAppStateForeground);
    LeScanOptions onlyOn = options();
    onlyOn.requiresActive = true;
    o->stopScan(&app);
    ASSERT_EQ(o->startScan(&other, onlyOn), 0);
    settled();
    EXPECT_EQ(o->state(), LeObserver::Idle);
    o->screenStateChanged(true);
    lowEnergyQueue().sync([] {});
    EXPECT_EQ(settled(), (ScanParameters{0, 0, 1, 64, 48}));
}

TEST_F(ObserverAir, RequestsWhileTheStackIsDownAndTheRequestCopy) {
    LeObserver* o = LeObserver::instance();
    o->stackWillStop();
    EXPECT_EQ(o->startScan(&app, options()), 105);
    EXPECT_EQ(o->stopScanForSession(&app), 105);
    o->stackDidStart();
    ASSERT_EQ(o->state(), LeObserver::Idle);

    // What is handed back of a request (to restore the app's scan): the duplicates setting and
    // the two UUID lists, nothing else.
    stand(&app, kAppStateForeground);
    LeScanOptions asked = options({u16(0x180D)}, true);
    asked.solicitedServices = {u16(0x1812)};
    asked.peers = {dev(1)};
    asked.proximityThreshold = 2;
    ASSERT_EQ(o->startScan(&app, asked), 0);
    const std::optional<LeScanOptions> copy = o->scanRequestForSession(&app);
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(copy->allowDuplicates);
    EXPECT_EQ(copy->services, asked.services);
    EXPECT_EQ(copy->solicitedServices, asked.solicitedServices);
    EXPECT_TRUE(copy->peers.empty());
    EXPECT_EQ(copy->proximityThreshold, 0);
    EXPECT_FALSE(o->scanRequestForSession(&other).has_value());
}

TEST_F(ObserverAir, ADaemonsOwnParameters) {
    LeObserver* o = LeObserver::instance();
    stand(&helper, kAppStateNotAnApplication);
    LeScanOptions daemon = options();
    daemon.isPrivilegedDaemon = true;
    daemon.customParameters = true;
    daemon.scanInterval = 30;
    daemon.scanWindow = 30;
    daemon.activeScan = true;
    ASSERT_EQ(o->startScan(&helper, daemon), 0);
    EXPECT_EQ(settled(), (ScanParameters{0, 0, 1, 48, 48}));
    // A full duty cycle with a high-priority pipe open.
    DaemonCore::instance()->setPipeHighPriority(true);
    o->reassessScanParameters();
    EXPECT_EQ(settled(), (ScanParameters{0, 0, 1, 480, 24}));
}

TEST_F(ObserverAir, ReportsReachTheSessionsWhoseFiltersTheyPass) {
    LeObserver* o = LeObserver::instance();
    stand(&app, kAppStateForeground);
    stand(&other, kAppStateForeground);
    stand(&helper, kAppStateForeground);
    ASSERT_EQ(o->startScan(&app, options({u16(0x180D)})), 0);
    ASSERT_EQ(o->startScan(&other, options({u16(0x1812)})), 0);
    ASSERT_EQ(o->startScan(&helper, options({}, true)), 0);
    settled();
    ASSERT_EQ(peer(std::string("obsadv ") + kAdvertisement + " " + kScanResponse),
              (std::vector<std::string>{"status 0"}));

    // The active scan brings the scan response: the name joins the advertised UUIDs.
    ASSERT_TRUE(waitFor([&] {
        for (const Delivered& d : deliveredTo(&app))
            if (d.data->localName == "Band") return true;
        return false;
    }));
    const LeDeviceId device = LeDeviceManager::instance()->getDeviceForAddress(peerLeAddress(), false, true);
    ASSERT_NE(device, LeDeviceId{});
    EXPECT_EQ(LeDeviceManager::instance()->getName(device), "Band");
    std::vector<Delivered> toApp = deliveredTo(&app);
    const Delivered& last = toApp.back();
    EXPECT_EQ(last.device, device);
    EXPECT_EQ(last.data->serviceUuids, (std::vector<BluetoothUUID>{u16(0x180D), u16(0x180F)}));
    EXPECT_TRUE(last.data->connectable);
    EXPECT_EQ(last.data->address, peerLeAddress());

    // The session that allows duplicates hears every report; the others once per change.
    ASSERT_TRUE(waitFor([&] { return deliveredTo(&helper).size() >= 6; }));
    lowEnergyQueue().sync([] {});
    EXPECT_LE(deliveredTo(&app).size(), 2u) << "the advertisement, then with the scan response's name";
    EXPECT_TRUE(deliveredTo(&other).empty()) << "another service";

    EXPECT_EQ(peer("obsadvoff"), (std::vector<std::string>{"status 0"}));
}

// ---- apps scanning through the LE attribute service ----

class ObserverClients : public ObserverAir {
  public:
    void SetUp() override {
        ObserverAir::SetUp();
        if (HasFatalFailure()) return;
        // The application manager's own standing of each app and its delivery to the app.
        LeObserver::instance()->setSessionStandingSource(nullptr);
        LeObserver::instance()->setDeliveryForTesting(nullptr);
        le.appState = kAppStateForeground;
        installLeObserver(LeObserver::instance());
        installLeDeviceManager(LeDeviceManager::instance());
        auto* server = TavelServer::instance();
        server->setQueue(platform::queue::Queue::createSerial("le.observer.main"));
        TavelLeSession::install();
        ASSERT_TRUE(server->start());
        tethrad_test::grant(root, "com.example.app", {});
    }
    void TearDown() override {
        TavelServer::instance()->stop();
        lowEnergyQueue().sync([] {});
        AppManager::instance()->resetForTesting();
        ObserverAir::TearDown();
    }
    void checkIn(LeClient& c) {
        c.checkIn(0, "{}");
        EXPECT_EQ(c.next(4).get(kRKMsgArgs)->getInt64("kRKMsgArgState").value_or(-1), kTavelManagerStateOn);
    }
    // 44 with one 16-bit service UUID (none: every device).
    void scan(LeClient& c, const std::string& uuid16, bool duplicates = false) {
        std::string uuids = "[]";
        if (!uuid16.empty()) {
            const Bytes b = l2captest::unhex(uuid16);
            uuids = "[{\"$data\":\"" + tethrad_test::tavelData(b.data(), b.size()) + "\"}]";
        }
        c.send(44, "{\"kRKMsgArgUUIDs\":" + uuids + ",\"kRKMsgArgOptions\":{\"kRKScanOptionAllowDuplicates\":" +
                       (duplicates ? "1" : "0") + "}}");
    }
    bool waitScanning(size_t agents) {
        return waitFor([&] {
            bool ok = false;
            lowEnergyQueue().sync([&] {
                size_t n = 0;
                for (Session* s : AppManager::instance()->registeredSessions())
                    n += LeObserver::instance()->scanRequestForSession(s).has_value();
                ok = n == agents;
            });
            return ok;
        });
    }
    // The next 48 of the client, the stack pumped meanwhile.
    Object nextAdvertisement(LeClient& c) {
        Object found;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            found = c.next(48);
            done = true;
        });
        waitFor([&] { return done.load(); });
        reader.join();
        return found;
    }
    tethrad_test::LeDoubles le;
};

TEST_F(ObserverClients, AppsScanHearTheAdvertiserAndStop) {
    LeClient heart(root, "heart");
    checkIn(heart);
    LeClient keyboard(root, "keyboard");
    checkIn(keyboard);
    scan(heart, "180d");
    scan(keyboard, "1812", true);
    ASSERT_TRUE(waitScanning(2));
    // The two requests are one scan: duplicates are not filtered while the keyboard asks so.
    EXPECT_EQ(settled(), (ScanParameters{0, 0, 0, 64, 48}));
    ASSERT_EQ(peer(std::string("obsadv ") + kAdvertisement + " " + kScanResponse),
              (std::vector<std::string>{"status 0"}));

    Object found = nextAdvertisement(heart);
    const Object* args = found.get(kRKMsgArgs);
    ASSERT_NE(args, nullptr);
    const Object* data = args->get("kRKMsgArgAdvertisementData");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->getBool("kRKAdvDataIsConnectable"), true);
    const Object* uuids = data->get("kRKAdvDataServiceUUIDs");
    ASSERT_TRUE(uuids && uuids->asArray());
    EXPECT_EQ(uuids->asArray()->size(), 2u);
    const LeDeviceId device = LeDeviceManager::instance()->getDeviceForAddress(peerLeAddress(), false, true);
    const auto uuid = args->getUuid("kRKMsgArgDeviceUUID");
    ASSERT_TRUE(uuid.has_value());
    EXPECT_TRUE(std::equal(device.begin(), device.end(), uuid->bytes.begin()));
    // The first report may come before the scan response that names the device.
    Object named;
    if (!data->contains("kRKAdvDataLocalName")) {
        named = nextAdvertisement(heart);
        data = named.get(kRKMsgArgs) ? named.get(kRKMsgArgs)->get("kRKMsgArgAdvertisementData") : nullptr;
    }
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->getString("kRKAdvDataLocalName").value_or(""), "Band");

    // The keyboard's filter let nothing through.
    keyboard.sync();
    for (int64_t id : keyboard.keptIds()) EXPECT_NE(id, 48);

    // Stopping: the keyboard's stop leaves the heart app's scan, which filters duplicates again.
    keyboard.send(45);
    ASSERT_TRUE(waitScanning(1));
    EXPECT_EQ(settled().filterDuplicates, 1);
    heart.send(45);
    ASSERT_TRUE(waitScanning(0));
    settled();
    EXPECT_EQ(LeObserver::instance()->state(), LeObserver::Idle);
    EXPECT_EQ(peer("obsadvoff"), (std::vector<std::string>{"status 0"}));
}

}  // namespace

// ---- the controller's scan filters, on a chipset that records what it is asked ----

class RecordingChipset : public Chipset {
  public:
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::string> out;
        out.swap(calls_);
        return out;
    }
    int answer = 0;  // what every filter operation answers
    uint32_t chip = 4000;

    uint32_t chipId() const override { return chip; }
    int leSetZoneMonitorFeatureEnabled(bool on) override { return note("zones " + std::to_string(on)); }
    int leResetZoneMonitorFeature() override { return note("reset zones"); }
    int leAddZoneMonitorEntry(const uint8_t* b, uint8_t n, uint8_t flags) override {
        return note("zone " + hex(b, n) + " " + std::to_string(flags));
    }
    int leAddAdvMatchingRule(const uint8_t* p, uint8_t pn, const uint8_t* m, uint8_t mn, int8_t rssi, uint8_t type,
                             bool all, uint8_t&) override {
        return note("rule " + std::to_string(type) + " " + hex(p, pn) + "/" + hex(m, mn) + " " +
                    std::to_string(rssi) + (all ? " all" : " listed"));
    }
    int leResetAdvMatchingRules() override { return note("reset rules"); }
    int leAddAdvMatchingAddress(const std::array<uint8_t, 7>& a) override {
        return note("address " + hex(a.data(), a.size()));
    }
    int leClearAdvMatchingAddresses() override { return note("clear addresses"); }
    int setAdvDuplicateFilterBypass(uint32_t mask) override {
        char t[16];
        std::snprintf(t, sizeof t, "%08x", mask);
        return note(std::string("bypass ") + t);
    }
    int enableExtendedDuplicateFilter(bool on) override { return note("extended duplicates " + std::to_string(on)); }
    int leSelectAdvPcfFeatures(bool) override { return note("select services"); }
    int leAddAdvPcfServiceUuid(const uint8_t* b, uint8_t n, bool) override { return note("service " + hex(b, n)); }
    int leSetAdvPcfFeatureAndServiceUuid(bool) override { return note("clear services"); }

  private:
    static std::string hex(const uint8_t* b, size_t n) {
        std::string s;
        char t[4];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(t, sizeof t, "%02X", b[i]);
            s += t;
        }
        return s.empty() ? "-" : s;
    }
    int note(std::string call) {
        std::lock_guard<std::mutex> g(m_);
        calls_.push_back(std::move(call));
        return answer;
    }
    std::mutex m_;
    std::vector<std::string> calls_;
};

const char* kNoDevice = "service 67F70D9E147E45B89823E78E9B155BF3";
const char* kBogusRule = "rule 255 00000000000000000000000000000000000000000000/"
                         "00000000000000000000000000000000000000000000 -87 all";

class ObserverFilters : public ObserverAir {
  public:
    void SetUp() override {
        Chipset::install(&chipset);
        ObserverAir::SetUp();
    }
    void TearDown() override {
        ObserverAir::TearDown();
        LeObserver::instance()->setZoneDeliveryForTesting(nullptr);
        LeObserver::instance()->setZoneTimingForTesting(3000, 30000);
        Chipset::install(nullptr);
    }
    // What the observer loads for one scan start, and what it takes back once the scan stops.
    std::vector<std::string> loadedFor(const std::vector<std::pair<Session*, LeScanOptions>>& scans) {
        LeObserver* o = LeObserver::instance();
        chipset.take();
        for (const auto& [s, op] : scans) EXPECT_EQ(o->startScan(s, op), 0);
        settled();
        EXPECT_TRUE(o->isScanning());
        return chipset.take();
    }
    void stopAll() {
        LeObserver* o = LeObserver::instance();
        for (Session* s : {&app, &other, &helper}) o->stopScan(s);
        EXPECT_TRUE(waitFor([o] { return o->state() == LeObserver::Idle; }));
    }
    RecordingChipset chipset;
};

TEST_F(ObserverFilters, TheStackStartTurnsOnTheZoneMonitorAndTheExtendedDuplicateFilter) {
    LeObserver* o = LeObserver::instance();
    EXPECT_EQ(chipset.take(), (std::vector<std::string>{"zones 1", "extended duplicates 1"}));
    o->stackWillStop();
    EXPECT_EQ(chipset.take(), (std::vector<std::string>{"zones 0"}));
    o->stackDidStart();
    EXPECT_EQ(chipset.take(), (std::vector<std::string>{"zones 1", "extended duplicates 1"}));
}

TEST_F(ObserverFilters, WhatEachScanLoadsIntoTheController) {
    LeScanOptions heart = options({u16(0x180D)});
    LeScanOptions many;
    for (uint16_t i = 0; i < 17; ++i) many.services.push_back(u16(static_cast<uint16_t>(0x1800 + i)));
    LeScanOptions ruled;
    ruled.rules.push_back({2, {0x02, 0x15}, {0xFF, 0xFF}, -70, 1, {}});
    ruled.rules.push_back({7, {0x07}, {0xFF}, -60, 0, {dev(99)}});  // a device it does not know
    LeScanOptions zoned;
    zoned.zones = {Bytes(25, 0xAB), {}, {0x01, 0x02}};

    std::vector<std::string> manyServices{"select services"};
    for (int i = 0; i < 16; ++i) {
        char t[16];
        std::snprintf(t, sizeof t, "service %04X", 0x1800 + i);
        manyServices.push_back(t);
    }
    manyServices.insert(manyServices.begin(), kBogusRule);
    std::string ab21;  // a zone is cut to 21 bytes
    for (int i = 0; i < 21; ++i) ab21 += "AB";

    struct Case {
        const char* what;
        bool screenOn;
        int appState;
        bool backgrounding;
        LeScanOptions options;
        std::vector<std::string> loaded;
    } cases[] = {
        // An app in front with the screen on gets every report: nothing is loaded.
        {"active scan", true, kAppStateForeground, false, heart, {}},
        {"screen off", false, kAppStateForeground, false, heart,
         {kBogusRule, "select services", "service 180D"}},
        {"no services", false, kAppStateForeground, false, options(), {kBogusRule, "select services", kNoDevice}},
        {"backgrounded", true, kAppStateNotRunning, true, heart, {kBogusRule, "select services", "service 180D"}},
        {"17 services in the background", true, kAppStateNotRunning, true, many, manyServices},
        {"rules", false, kAppStateForeground, false, ruled,
         {"rule 2 0215/FFFF -70 all", "rule 7 07/FF -60 listed", "bypass 00000004", "select services", kNoDevice}},
        {"zones", false, kAppStateForeground, false, zoned,
         {"zone " + ab21 + " 240", "zone 0102 240", kBogusRule, "zones 1", "select services", kNoDevice}},
    };
    LeObserver* o = LeObserver::instance();
    for (const Case& c : cases) {
        o->screenStateChanged(c.screenOn);
        lowEnergyQueue().sync([] {});
        stand(&app, c.appState, c.backgrounding);
        EXPECT_EQ(loadedFor({{&app, c.options}}), c.loaded) << c.what;
        stopAll();
        // What was loaded is taken back once the scan stopped.
        std::vector<std::string> reset = chipset.take();
        if (!c.loaded.empty()) {
            EXPECT_NE(std::find(reset.begin(), reset.end(), "clear services"), reset.end()) << c.what;
            EXPECT_NE(std::find(reset.begin(), reset.end(), "reset rules"), reset.end()) << c.what;
        }
    }
}

TEST_F(ObserverFilters, RulesListTheirDevicesUntilThereAreTooMany) {
    LeObserver* o = LeObserver::instance();
    o->screenStateChanged(false);
    lowEnergyQueue().sync([] {});
    stand(&app, kAppStateForeground);
    auto rulesFor = [](const std::vector<LeDeviceId>& peers) {
        LeScanOptions op;
        op.rules.push_back({9, {0x09}, {0xFF}, -80, 0, peers});
        return op;
    };
    std::vector<LeDeviceId> peers;
    for (uint8_t i = 1; i <= 31; ++i) {
        LeDeviceAddress a;
        a.type = 1;
        a.bytes = {0xC0, 0, 0, 0, 0, i};
        peers.push_back(LeDeviceManager::instance()->getDeviceForAddress(a, true, true));
    }
    // Two known devices: their addresses (type byte first) and a rule for them alone.
    std::vector<std::string> two = loadedFor({{&app, rulesFor({peers[0], peers[1]})}});
    EXPECT_EQ(std::vector<std::string>(two.begin(), two.begin() + 3),
              (std::vector<std::string>{"address 01C00000000001", "address 01C00000000002", "rule 9 09/FF -80 listed"}));
    stopAll();
    // Thirty-one: no list at all, and the rule matches every device.
    std::vector<std::string> all = loadedFor({{&app, rulesFor(peers)}});
    EXPECT_EQ(all.front(), "rule 9 09/FF -80 all");
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& c) { return c.rfind("address", 0) == 0; }),
              0);
}

TEST_F(ObserverFilters, ARejectedFilterStopsTheRestButTheScanRuns) {
    LeObserver* o = LeObserver::instance();
    o->screenStateChanged(false);
    lowEnergyQueue().sync([] {});
    stand(&app, kAppStateNotRunning, true);
    chipset.answer = 2;  // what every controller of this system answers today
    EXPECT_EQ(loadedFor({{&app, options({u16(0x180D), u16(0x180F)})}}),
              (std::vector<std::string>{kBogusRule, "select services", "service 180D"}));
    EXPECT_TRUE(o->isScanning());
}

TEST_F(ObserverFilters, ZoneLostEventsAroundScanRestarts) {
    LeObserver* o = LeObserver::instance();
    std::mutex m;
    std::vector<Bytes> lost;
    o->setZoneDeliveryForTesting([&](const Bytes& zone, const Bytes&) {
        std::lock_guard<std::mutex> g(m);
        lost.push_back(zone);
    });
    auto lostCount = [&] {
        std::lock_guard<std::mutex> g(m);
        return lost.size();
    };
    const Bytes zone = {0x10, 0x20, 0x30}, mask = {0xFF, 0xFF, 0xF0};
    auto onQueue = [&](const Bytes& z, const Bytes& k) { lowEnergyQueue().sync([&] { o->handleZoneLost(z, k); }); };

    // Malformed sizes are dropped; long after any scan stop an event goes straight through.
    onQueue(Bytes(22, 1), Bytes(22, 0xFF));
    onQueue(zone, {0xFF});
    onQueue(zone, mask);
    EXPECT_EQ(lostCount(), 1u);
    EXPECT_EQ(o->pendingZoneCount(), 0u);

    // Right after a scan stop it is held back; the same pair once.
    o->setZoneTimingForTesting(600000, 600000);
    stand(&app, kAppStateForeground);
    loadedFor({{&app, options()}});
    stopAll();
    onQueue(zone, mask);
    onQueue(zone, mask);
    EXPECT_EQ(o->pendingZoneCount(), 1u);
    // A beacon of the zone (under the mask) shows the device is still there: nothing is sent.
    auto beacon = std::make_shared<AdvertisingData>();
    beacon->manufacturerData = {0x4C, 0x00, 0x02, 21, 0x10, 0x20, 0x3F};
    beacon->manufacturerData.resize(25, 0);
    LeDeviceAddress where;
    where.bytes = {1, 2, 3, 4, 5, 6};
    lowEnergyQueue().sync([&] { o->handleAdvertisingReport(where, 0, beacon, 20); });
    EXPECT_EQ(o->pendingZoneCount(), 0u);
    EXPECT_EQ(lostCount(), 1u);

    // Without the beacon the event is sent when its hold ends. The pending list is bounded:
    // beyond it the one due first goes at once.
    o->setZoneTimingForTesting(600000, 200);
    onQueue(zone, mask);
    ASSERT_TRUE(waitFor([&] { return lostCount() == 2; }));
    EXPECT_EQ(o->pendingZoneCount(), 0u);
    o->setZoneTimingForTesting(600000, 600000);
    for (uint8_t i = 0; i <= LeObserver::kMaxPendingZones; ++i) onQueue({i}, {0xFF});
    EXPECT_EQ(o->pendingZoneCount(), LeObserver::kMaxPendingZones);
    EXPECT_EQ(lostCount(), 3u);
}

// ---- encrypted payloads and bounded bookkeeping ----

// AES-128-ECB of one block by the openssl command, an independent implementation.
Bytes opensslEncrypt(const Bytes& key, const Bytes& block) {
    std::string cmd = "printf '";
    for (uint8_t b : block) {
        char t[8];
        std::snprintf(t, sizeof t, "\\%03o", b);
        cmd += t;
    }
    cmd += "' | openssl enc -aes-128-ecb -nopad -K ";
    for (uint8_t b : key) {
        char t[4];
        std::snprintf(t, sizeof t, "%02x", b);
        cmd += t;
    }
    FILE* p = ::popen(cmd.c_str(), "r");
    Bytes out(64);
    size_t n = p ? std::fread(out.data(), 1, out.size(), p) : 0;
    if (p) ::pclose(p);
    out.resize(n);
    return out;
}

// The devices whose information the observer said changed (the daemon's Quasp pairing manager
// hears it through the same device peer).
std::mutex g_colourMutex;
std::vector<Device*> g_colourChanged;

TEST_F(ObserverAir, EncryptedPayloadsAreDecryptedWithTheAdvertisersKeyOnly) {
    LeObserver* o = LeObserver::instance();
    const DevicePeers saved = devicePeers();
    DevicePeers peers = saved;
    peers.deviceInfoChanged = [](Device* d) {
        std::lock_guard<std::mutex> g(g_colourMutex);
        g_colourChanged.push_back(d);
    };
    setDevicePeers(peers);
    g_colourChanged.clear();
    Bytes key(16);
    for (uint8_t i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    const Bytes plain = {'b', 'a', 't', 't', 'e', 'r', 'y', ' ', 'l', 'e', 'v', 'e', 'l', ' ', '8', '%'};
    const Bytes sealed = opensslEncrypt(key, plain);
    ASSERT_EQ(sealed.size(), 16u) << "openssl enc failed";
    // Company, type 7, length, version 1, six bytes, the colour, one byte, the sealed block.
    Bytes payload = {0x4C, 0x00, 0x07, 0x19, 0x01, 1, 2, 3, 4, 5, 6, 0x05, 0x00};
    payload.insert(payload.end(), sealed.begin(), sealed.end());
    ASSERT_EQ(payload.size(), 29u);

    LeDeviceAddress earbud;
    earbud.bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    LeDeviceAddress randomTwin = earbud;
    randomTwin.type = 1;  // the same six bytes, not the same address
    // The classic record of the earbud outlives a test: the payload names a colour it has not.
    BD_ADDR classic{};
    std::copy(earbud.bytes.begin(), earbud.bytes.end(), classic.addr);
    const uint8_t colour = static_cast<uint8_t>(DeviceManager::instance()->getDevice(classic, true)->getColorInfo() % 250 + 1);
    payload[11] = colour;
    LeObserver::PayloadKey k{};
    std::copy(key.begin(), key.end(), k.begin());
    lowEnergyQueue().sync([&] { o->setDeviceEncryptionKey(earbud, k); });

    stand(&app, kAppStateForeground);
    ASSERT_EQ(o->startScan(&app, options({}, true)), 0);
    struct Case {
        const char* what;
        LeDeviceAddress from;
        Bytes block;  // what the session gets at bytes 13 to 28
    } cases[] = {
        {"the key's own address", earbud, plain},
        {"another address type", randomTwin, sealed},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> g(m_);
            delivered_.clear();
        }
        auto data = std::make_shared<AdvertisingData>();
        data->manufacturerData = payload;
        lowEnergyQueue().sync([&] { o->handleAdvertisingReport(c.from, 0, data, 20); });
        std::vector<Delivered> got = deliveredTo(&app);
        ASSERT_EQ(got.size(), 1u) << c.what;
        const Bytes& m2 = got[0].data->manufacturerData;
        ASSERT_EQ(m2.size(), 29u) << c.what;
        EXPECT_EQ(Bytes(m2.begin() + 13, m2.end()), c.block) << c.what;
        EXPECT_EQ(Bytes(m2.begin(), m2.begin() + 13), Bytes(payload.begin(), payload.begin() + 13)) << c.what;
    }
    {
        std::lock_guard<std::mutex> g(g_colourMutex);
        EXPECT_EQ(g_colourChanged, (std::vector<Device*>{DeviceManager::instance()->getDevice(classic, false)}))
            << "the colour is taken once";
    }

    // Keys are kept per address: replaced, then removed.
    LeObserver::PayloadKey read{};
    lowEnergyQueue().sync([&] {
        LeObserver::PayloadKey other{};
        other[0] = 1;
        o->setDeviceEncryptionKey(earbud, other);
        EXPECT_TRUE(o->getDeviceEncryptionKey(earbud, read));
        EXPECT_EQ(read, other);
        EXPECT_FALSE(o->getDeviceEncryptionKey(randomTwin, read));
        o->removeDeviceEncryptionKey(earbud);
        EXPECT_FALSE(o->getDeviceEncryptionKey(earbud, read));
    });
    setDevicePeers(saved);
}

TEST_F(ObserverAir, TheReportCacheKeepsItsNewestDevices) {
    LeObserver* o = LeObserver::instance();
    auto data = std::make_shared<AdvertisingData>();
    const size_t n = LeObserver::kMaxReportCache + 8;
    lowEnergyQueue().sync([&] {
        for (size_t i = 0; i < n; ++i) {
            LeDeviceAddress a;
            a.type = 1;
            a.bytes = {0x40, 0, 0, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            o->handleAdvertisingReport(a, 0, data, 20);
        }
    });
    EXPECT_EQ(o->reportCacheSize(), LeObserver::kMaxReportCache);
}

TEST(ScanAgentFilters, EachAgentKeepsItsNewestDevices) {
    ScanAgent a;
    a.appState = kAppStateForeground;
    a.options.proximityThreshold = 3;
    std::vector<BluetoothUUID> matched;
    auto id = [](size_t i) {
        LeDeviceId d{};
        d[0] = static_cast<uint8_t>(i >> 8);
        d[1] = static_cast<uint8_t>(i);
        return d;
    };
    const size_t n = ScanAgent::kMaxSeenDevices + 5;
    for (size_t i = 0; i < n; ++i) {
        AdvertisingData d;
        d.rssi = -50;
        a.matches(id(i), d, matched, 1000);
    }
    EXPECT_EQ(a.proximity.size(), ScanAgent::kMaxProximityDevices);
    EXPECT_FALSE(a.proximity.count(id(0)));
    EXPECT_TRUE(a.proximity.count(id(n - 1)));

    a.options.proximityThreshold = 0;
    for (size_t i = 0; i < n; ++i) {
        AdvertisingData d;
        a.matches(id(i), d, matched, 1000);
    }
    EXPECT_EQ(a.seenDevices.size(), ScanAgent::kMaxSeenDevices);
    EXPECT_FALSE(a.seenDevices.count(id(0)));
    EXPECT_TRUE(a.seenDevices.count(id(n - 1)));
}
