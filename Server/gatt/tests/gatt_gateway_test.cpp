// An app's GATT client requests through tethrad over the virtual air: a client process of the
// LE attribute service connects to a peer stack that runs our GATT server with one service,
// through the daemon's LE connection manager; the GATT gateway discovers, reads, writes and
// subscribes on the peer's database and the app hears a notification and the link's end.
//
// Peer verbs: "gattdb [sc]" (the peer's ATT server and database, with "sc" also GAP and GATT
// services with Service Changed) -> "status S"; "gattnotify HEX" (a notification of the
// measurement value) -> "status S"; "gattcount" -> "groups N" (primary service discoveries the
// peer answered); "gattwithdraw" (removes the measurement service and indicates its range) ->
// "status S START END"; "gattname TEXT" (the device name the GAP service serves). Peer events:
// "write HANDLE HEX". With "sc" the peer also has bond management (0x181E).

#include <gtest/gtest.h>

#include <mutex>

#include <atomic>
#include <cstring>
#include <istream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "Server/core/Locks.h"
#include "Server/core/MetricEvent.h"
#include "Server/core/Session.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/core/tests/LeServiceFixture.h"
#include "Server/gatt/GattGateway.h"
#include "Server/le/LeConnectionManager.h"
#include "Server/le/tests/LeDeviceDouble.h"
#include "stack/le/le_att.h"
#include "stack/le/le_att_server.h"
#include "stack/le/le_gatt_db.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"
#include "testing/vcontroller/Controller.h"

namespace {

using l2captest::Bytes;
using l2captest::hex;
using tethrad_test::grant;
using tethrad_test::LeClient;
using tethrad_test::Object;
using tethrad_test::uuidJson;

// ---- The queue and the subscriptions, without a link ----------------------------------

TEST(GattGatewayResults, StatusesBecomeTheSessionsResults) {
    const struct {
        OI_STATUS status;
        int64_t result;
    } cases[] = {{0, 0}, {0x01, 1001}, {0x0A, 1010}, {0xFF, 1255}, {300, 1}, {4048, 1}};
    for (const auto& c : cases) EXPECT_EQ(GattGateway::resultFor(c.status), c.result) << c.status;
}

class GattGatewayQueue : public ::testing::Test {
  protected:
    // The gateway's state belongs to the LE queue.
    template <typename F>
    void onQueue(F f) {
        lowEnergyQueue().sync(f);
    }
    void TearDown() override {
        onQueue([this] { g->deviceDisconnected(device, 0); });
    }
    GattGateway* g = GattGateway::instance();
    const LeDeviceId device = letest::LeDeviceDouble::id(0x51);
    Session one{"one"}, two{"two"}, three{"three"};
};

TEST_F(GattGatewayQueue, RequestsForADeviceWithoutALinkAreRefused) {
    onQueue([this] {
        EXPECT_EQ(g->findAllPrimaryServices(&one, device, nullptr), 312);
        EXPECT_EQ(g->findPrimaryServicesByUuid(&one, device, {BluetoothUUID::fromUInt16(0x180D)}, nullptr),
                  312);
        EXPECT_EQ(g->findIncludedServices(&one, device, 1, 9, nullptr), 312);
        EXPECT_EQ(g->findCharacteristics(&one, device, 1, 9, nullptr), 312);
        EXPECT_EQ(g->findDescriptors(&one, device, 2, nullptr), 312);
        EXPECT_EQ(g->readCharacteristicValue(&one, device, 2, 3, nullptr), 312);
        EXPECT_EQ(g->readDescriptorValue(&one, device, 4, nullptr), 312);
        EXPECT_EQ(g->writeCharacteristicValue(&one, device, true, 2, 3, {1}, nullptr), 312);
        EXPECT_EQ(g->writeDescriptorValue(&one, device, 4, {1, 0}, nullptr), 312);
        EXPECT_EQ(g->setNotifyValue(&one, device, 2, true, nullptr), 312);
        EXPECT_EQ(g->beginGapNameUpdate(device), 312);
        EXPECT_EQ(g->deleteBond(device, nullptr), 312);
        EXPECT_TRUE(g->subscribedHandles(&one, device).empty());
        // Nothing is known of the device: every handle is treated as restricted.
        EXPECT_TRUE(g->checkHandleAccess(device, 2));
        EXPECT_FALSE(g->deviceHasAnyService(device, {BluetoothUUID::fromUInt16(0x180D)}));
    });
}

TEST_F(GattGatewayQueue, AnUnsubscriptionIsSwallowedWhileOtherSessionsStaySubscribed) {
    onQueue([this] {
        // Connected but not ready: requests wait in the queue.
        g->deviceConnected(device);
        EXPECT_EQ(g->setNotifyValue(&one, device, 0x10, true, nullptr), 0);
        EXPECT_EQ(g->setNotifyValue(&two, device, 0x10, true, nullptr), 0);
        EXPECT_EQ(g->subscribedHandles(&one, device), std::vector<uint16_t>{0x10});
        EXPECT_EQ(g->setNotifyValue(&one, device, 0x10, false, nullptr), 913);
        EXPECT_TRUE(g->subscribedHandles(&one, device).empty());
        EXPECT_EQ(g->subscribedHandles(&two, device), std::vector<uint16_t>{0x10});
        EXPECT_EQ(g->setNotifyValue(&two, device, 0x10, false, nullptr), 0) << "the last one is sent";

        // A session that goes away leaves none of its subscriptions behind.
        for (uint16_t h : {0x20, 0x30, 0x40})
            EXPECT_EQ(g->setNotifyValue(&three, device, h, true, nullptr), 0);
        EXPECT_EQ(g->setNotifyValue(&one, device, 0x30, true, nullptr), 0);
        g->removeSessionSubscriptions(&three);
        EXPECT_TRUE(g->subscribedHandles(&three, device).empty());
        EXPECT_EQ(g->subscribedHandles(&one, device), std::vector<uint16_t>{0x30});
    });
}

// ---- The database cache in the gateway: Service Changed and the keeping policy -----------

// The managers the gateway asks, with addresses, names and link state the test sets.
struct GatewayPeers : tethrad_test::LeDoubles {
    std::map<LeDeviceId, LeDeviceAddress> addresses;
    std::optional<LeDeviceId> deviceForAddress(const LeDeviceAddress& a) override {
        std::lock_guard<std::mutex> lock(m);
        for (const auto& [d, known] : addresses)
            if (known == a) return d;
        return std::nullopt;
    }
    bool getAddress(const LeDeviceId& d, LeDeviceAddress& out) override {
        std::lock_guard<std::mutex> lock(m);
        auto it = addresses.find(d);
        if (it == addresses.end()) return false;
        out = it->second;
        return true;
    }
};

struct HeardChanges : GattGatewayListener {
    std::vector<std::string> heard;
    void deviceNameChanged(const LeDeviceId&) override { heard.push_back("name"); }
    void primaryServicesDiscovered(const LeDeviceId&, const std::vector<BluetoothUUID>& uuids) override {
        heard.push_back("services " + std::to_string(uuids.size()));
    }
    void servicesChanged(const LeDeviceId&, uint16_t start, uint16_t end) override {
        heard.push_back("changed " + std::to_string(start) + "-" + std::to_string(end));
    }
    void mtuChanged(const LeDeviceId&, uint16_t mtu) override {
        heard.push_back("mtu " + std::to_string(mtu));
    }
    void attQueueEmpty() override {}
};

class GattGatewayDatabases : public ::testing::Test {
  protected:
    using Attributes = GattDatabaseCache::Attributes;
    void SetUp() override { g->addListener(&listener); }
    void TearDown() override {
        g->removeListener(&listener);
        lowEnergyQueue().sync([this] {
            for (const LeDeviceId& d : used) {
                g->deviceDisconnected(d, 0);
                g->clearDatabaseCache(d);
            }
            g->setMaxUnpairedDatabases(30);
        });
    }
    static LeDeviceAddress publicAddress(uint8_t n) {
        return letest::LeDeviceDouble::address(0, {0, 1, 2, 3, 4, n});
    }
    // A database of services over [start, end] pairs; with serviceChanged a GATT service at
    // 0x0001-0x0005 whose Service Changed value sits at 0x0003.
    GattDatabaseCacheRef database(const LeDeviceId& d, bool serviceChanged,
                                  std::vector<std::pair<uint16_t, uint16_t>> ranges = {{0x10, 0x20}}) {
        used.push_back(d);
        GattDatabaseCacheRef c = g->databaseCache(d, true);
        Attributes services;
        if (serviceChanged)
            services.push_back(
                std::make_unique<gatt::GattService>(0x01, 0x05, BluetoothUUID::fromUInt16(0x1801)));
        for (auto [start, end] : ranges)
            services.push_back(
                std::make_unique<gatt::GattService>(start, end, BluetoothUUID::fromUInt16(0x180D)));
        c->addPrimaryServices(std::nullopt, services);
        if (serviceChanged) {
            Attributes sc;
            sc.push_back(std::make_unique<gatt::GattCharacteristic>(0x02, 0x20, 0x03,
                                                                    BluetoothUUID::fromUInt16(0x2A05)));
            c->addCharacteristics(std::nullopt, sc, 0x01, 0x05);
        }
        return c;
    }
    GatewayPeers peers;
    GattGateway* g = GattGateway::instance();
    HeardChanges listener;
    std::vector<LeDeviceId> used;
    Session one{"one"};
};

TEST_F(GattGatewayDatabases, AServiceChangedIndicationInvalidatesOnlyAWellFormedRange) {
    const struct {
        const char* what;
        std::vector<uint8_t> value;
        bool invalidated;
    } cases[] = {
        {"the range", {0x10, 0x00, 0x20, 0x00}, true},
        {"two bytes are an ordinary value", {0x10, 0x00}, false},
        {"five bytes are an ordinary value", {0x10, 0x00, 0x20, 0x00, 0x00}, false},
        {"a reversed range names nothing", {0x20, 0x00, 0x10, 0x00}, false},
        {"handle 0 is no handle", {0x00, 0x00, 0x20, 0x00}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const LeDeviceId d = letest::LeDeviceDouble::id(0x61);
        peers.addresses[d] = publicAddress(0x61);
        listener.heard.clear();
        lowEnergyQueue().sync([&] {
            g->clearDatabaseCache(d);
            g->deviceConnected(d);
            GattDatabaseCacheRef c = database(d, true, {{0x10, 0x20}, {0x30, 0x40}});
            EXPECT_EQ(g->setNotifyValue(&one, d, 0x12, true, nullptr), 0);
            EXPECT_EQ(g->setNotifyValue(&one, d, 0x32, true, nullptr), 0);
            g->valueReceived(publicAddress(0x61), 0x0003, k.value);
            EXPECT_EQ(c->getAttribute(0x10) == nullptr, k.invalidated);
            EXPECT_NE(c->getAttribute(0x30), nullptr) << "a service outside the range stays";
            EXPECT_EQ(g->subscribedHandles(&one, d),
                      k.invalidated ? std::vector<uint16_t>{0x32} : (std::vector<uint16_t>{0x12, 0x32}));
            Attributes out;
            EXPECT_EQ(c->getPrimaryServices(std::nullopt, out), k.invalidated)
                << "the next discovery goes to the air";
        });
        lowEnergyQueue().sync([] {});  // the listeners' tasks
        EXPECT_EQ(listener.heard,
                  k.invalidated ? std::vector<std::string>{"changed 16-32"} : std::vector<std::string>{});
    }
}

TEST_F(GattGatewayDatabases, ANotificationRefreshesTheCacheAndADescriptorIsNoValue) {
    const LeDeviceId d = letest::LeDeviceDouble::id(0x62);
    peers.addresses[d] = publicAddress(0x62);
    lowEnergyQueue().sync([&] {
        g->deviceConnected(d);
        GattDatabaseCacheRef c = database(d, false);
        Attributes found;
        found.push_back(
            std::make_unique<gatt::GattCharacteristic>(0x11, 0x10, 0x12, BluetoothUUID::fromUInt16(0x2A37)));
        c->addCharacteristics(std::nullopt, found, 0x10, 0x20);
        c->addDescriptor(*gatt::createDescriptor(0x13, BluetoothUUID::fromUInt16(0x2902)));
        // No session subscribed: the value is still kept, under its characteristic.
        g->valueReceived(publicAddress(0x62), 0x12, {7, 9});
        ASSERT_NE(c->getAttribute(0x12), nullptr);
        EXPECT_EQ(c->getAttribute(0x12)->print(), "07 09");
        g->valueReceived(publicAddress(0x62), 0x12, {1});
        EXPECT_EQ(c->getAttribute(0x12)->print(), "01");
        g->valueReceived(publicAddress(0x62), 0x13, {1, 0});
        EXPECT_EQ(c->getAttribute(0x13)->print(), "none")
            << "a descriptor is not overwritten by a notification";
        // An unknown link's value goes nowhere.
        g->valueReceived(publicAddress(0x99), 0x12, {5});
        EXPECT_EQ(c->getAttribute(0x12)->print(), "01");
    });
}

TEST_F(GattGatewayDatabases, ADisconnectionKeepsOnlyDatabasesThatStayTrue) {
    const struct {
        const char* what;
        LeDeviceAddress address;
        bool paired, serviceChanged, kept;
    } cases[] = {
        {"public, no Service Changed", publicAddress(1), false, false, true},
        {"public with Service Changed", publicAddress(2), false, true, false},
        {"paired with Service Changed", publicAddress(3), true, true, true},
        {"random static", letest::LeDeviceDouble::address(1, {0xC1, 1, 2, 3, 4, 5}), false, false, true},
        {"resolvable private", letest::LeDeviceDouble::address(1, {0x41, 1, 2, 3, 4, 5}), false, false,
         false},
        {"paired resolvable private", letest::LeDeviceDouble::address(1, {0x42, 1, 2, 3, 4, 5}), true, false,
         true},
    };
    uint8_t n = 0x70;
    for (const auto& k : cases) {
        const LeDeviceId d = letest::LeDeviceDouble::id(n++);
        peers.addresses[d] = k.address;
        if (k.paired) peers.paired.insert(d);
        lowEnergyQueue().sync([&] {
            g->deviceConnected(d);
            database(d, k.serviceChanged);
            g->deviceDisconnected(d, 0);
            EXPECT_EQ(static_cast<bool>(g->databaseCache(d)), k.kept) << k.what;
        });
    }
}

// 31 unpaired databases and a limit of 30: the oldest one whose device is not connected goes;
// a connected device counts but is never cleared; paired ones do not count.
TEST_F(GattGatewayDatabases, TheOldestUnconnectedOfThirtyOneUnpairedDatabasesIsCleared) {
    std::vector<LeDeviceId> devices;
    for (uint8_t i = 0; i < 31; ++i) {
        const LeDeviceId d = letest::LeDeviceDouble::id(static_cast<uint8_t>(0x90 + i));
        devices.push_back(d);
        peers.addresses[d] = publicAddress(i);
        peers.lastConnection[d] = 100 + i;
    }
    peers.connectedDevices.insert(devices[0]);  // the oldest is still connected
    const LeDeviceId paired = letest::LeDeviceDouble::id(0xC0);
    peers.paired.insert(paired);
    peers.lastConnection[paired] = 1;
    lowEnergyQueue().sync([&] {
        database(paired, false);
        for (const LeDeviceId& d : devices) database(d, false);
        g->deviceConnected(devices[30]);
        g->deviceDisconnected(devices[30], 0);
        for (size_t i = 0; i < devices.size(); ++i)
            EXPECT_EQ(static_cast<bool>(g->databaseCache(devices[i])), i != 1) << i;
        EXPECT_TRUE(g->databaseCache(paired));
        // At the limit nothing more goes.
        g->deviceConnected(devices[30]);
        g->deviceDisconnected(devices[30], 0);
        EXPECT_FALSE(g->databaseCache(devices[1]));
        EXPECT_TRUE(g->databaseCache(devices[2]));
    });
}

// ---- The peer's GATT server: one primary service 0x180D with a readable, writable and
// notifying characteristic 0x2A37 and its client configuration descriptor.

struct PeerDb {
    LE_GATT_ATTRIBUTE service, decl, value, ccc;
    Bytes bytes{0x2A};
    OI_BYTE cccBytes[2] = {0, 0};
    // With "gattdb sc": a GAP service with the device name and a GATT service whose Service
    // Changed characteristic indicates.
    LE_GATT_ATTRIBUTE gap, nameDecl, nameValue, gatt, scDecl, scValue, scCcc, bond, bondDecl, bondValue;
    OI_BYTE scCccBytes[2] = {0, 0};
};
PeerDb* peerDb = nullptr;
// Read By Group Type requests (primary service discoveries) the peer answered.
int peerGroupRequests = 0;
std::string peerName = "Peer Watch";

LE_UUID uuid16(OI_UINT16 v) {
    LE_UUID u{};
    u.size = 2;
    u.value.uuid32 = v;
    return u;
}

OI_UINT8 readBytes(const OI_BYTE* data, size_t size, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16 room,
                   OI_UINT16* length) {
    if (offset > size) return 0x07;
    const size_t n = std::min<size_t>(size - offset, room);
    if (n) std::memcpy(buffer, data + offset, n);
    *length = static_cast<OI_UINT16>(n);
    return 0;
}

const LE_GATT_SERVER_CALLBACKS kServerCallbacks = {
    [](const LE_UUID* t) -> OI_UINT8 {
        ++peerGroupRequests;
        return LE_GATT_IsUuid16(t, 0x2800) || LE_GATT_IsUuid16(t, 0x2801);
    },
    [](OI_UINT32) {},
    [](LE_ATT_SERVER_SESSION*) {},
    [](LE_ATT_SERVER_SESSION*) {},
    [](OI_UINT32, LE_ATT_SERVER_SESSION*, OI_UINT8, LE_GATT_EXECUTE_COMPLETE) {},
    nullptr,
    nullptr,
};

OI_UINT8 recordConfiguration(LE_GATT_ATTRIBUTE* a, OI_BYTE* into, const OI_BYTE* value, OI_UINT16 length) {
    if (length != 2) return 0x0D;
    std::memcpy(into, value, 2);
    l2captest::recorder.events.push_back("write " + std::to_string(a->handle) + " " + hex(value, length));
    return 0;
}

OI_STATUS addGapAndGattServices() {
    const LE_UUID gap = uuid16(0x1800), name = uuid16(0x2A00), gatt = uuid16(0x1801),
                  changed = uuid16(0x2A05), ccc = uuid16(0x2902);
    OI_STATUS s = LE_GATT_DB_AddService(&peerDb->gap, 1, &gap, 2);
    peerDb->nameValue.permissions = LE_GATT_PERM_READ;
    if (s == OI_OK)
        s = LE_GATT_DB_AddCharacteristic(
            peerDb->gap.handle, &peerDb->nameDecl, LE_GATT_PROP_READ, 1, &peerDb->nameValue, &name,
            [](LE_GATT_ATTRIBUTE*, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16 room, OI_UINT16* length,
               OI_UINT32, LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE) {
                return readBytes(reinterpret_cast<const OI_BYTE*>(peerName.data()), peerName.size(), offset,
                                 buffer, room, length);
            },
            nullptr);
    // Bond management: its control point's writes are events like the others.
    const LE_UUID bond = uuid16(0x181E), controlPoint = uuid16(0x2AA4);
    if (s == OI_OK) s = LE_GATT_DB_AddService(&peerDb->bond, 1, &bond, 2);
    peerDb->bondValue.permissions = LE_GATT_PERM_WRITE;
    if (s == OI_OK)
        s = LE_GATT_DB_AddCharacteristic(
            peerDb->bond.handle, &peerDb->bondDecl, LE_GATT_PROP_WRITE, 1, &peerDb->bondValue, &controlPoint,
            nullptr,
            [](LE_GATT_ATTRIBUTE* a, OI_UINT8, OI_UINT16, const OI_BYTE* value, OI_UINT16 length, OI_UINT32,
               LE_ATT_SERVER_SESSION*, LE_GATT_WRITE_COMPLETE) -> OI_UINT8 {
                l2captest::recorder.events.push_back("write " + std::to_string(a->handle) + " " +
                                                     hex(value, length));
                return 0;
            });
    if (s == OI_OK) s = LE_GATT_DB_AddService(&peerDb->gatt, 1, &gatt, 3);
    if (s == OI_OK)
        s = LE_GATT_DB_AddCharacteristic(peerDb->gatt.handle, &peerDb->scDecl, LE_GATT_PROP_INDICATE, 2,
                                         &peerDb->scValue, &changed, nullptr, nullptr);
    if (s == OI_OK)
        s = LE_GATT_DB_AddDescriptor(
            &peerDb->scCcc, peerDb->scDecl.handle, LE_GATT_PERM_READ | LE_GATT_PERM_WRITE, &ccc,
            [](LE_GATT_ATTRIBUTE*, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16 room, OI_UINT16* length,
               OI_UINT32, LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE) {
                return readBytes(peerDb->scCccBytes, 2, offset, buffer, room, length);
            },
            [](LE_GATT_ATTRIBUTE* a, OI_UINT8, OI_UINT16, const OI_BYTE* value, OI_UINT16 length, OI_UINT32,
               LE_ATT_SERVER_SESSION*, LE_GATT_WRITE_COMPLETE) -> OI_UINT8 {
                return recordConfiguration(a, peerDb->scCccBytes, value, length);
            });
    return s;
}

OI_STATUS buildPeerDb(bool serviceChanged) {
    delete peerDb;
    peerDb = new PeerDb{};
    peerGroupRequests = 0;
    OI_STATUS s = LE_ATT_Init();
    if (s == OI_OK) s = LE_GATT_DB_Init();
    if (s == OI_OK) s = LE_GATT_DB_RegisterCallbacks(&kServerCallbacks);
    if (s == OI_OK && serviceChanged) s = addGapAndGattServices();
    const LE_UUID service = uuid16(0x180D), measurement = uuid16(0x2A37), ccc = uuid16(0x2902);
    if (s == OI_OK) s = LE_GATT_DB_AddService(&peerDb->service, 1, &service, 8);
    peerDb->value.permissions = LE_GATT_PERM_READ | LE_GATT_PERM_WRITE;
    if (s == OI_OK)
        s = LE_GATT_DB_AddCharacteristic(
            peerDb->service.handle, &peerDb->decl,
            LE_GATT_PROP_READ | LE_GATT_PROP_WRITE | LE_GATT_PROP_NOTIFY, 2, &peerDb->value, &measurement,
            [](LE_GATT_ATTRIBUTE*, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16 room, OI_UINT16* length,
               OI_UINT32, LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE) {
                return readBytes(peerDb->bytes.data(), peerDb->bytes.size(), offset, buffer, room, length);
            },
            [](LE_GATT_ATTRIBUTE* a, OI_UINT8, OI_UINT16, const OI_BYTE* value, OI_UINT16 length, OI_UINT32,
               LE_ATT_SERVER_SESSION*, LE_GATT_WRITE_COMPLETE) -> OI_UINT8 {
                peerDb->bytes.assign(value, value + length);
                l2captest::recorder.events.push_back("write " + std::to_string(a->handle) + " " +
                                                     hex(value, length));
                return 0;
            });
    if (s == OI_OK)
        s = LE_GATT_DB_AddDescriptor(
            &peerDb->ccc, peerDb->decl.handle, LE_GATT_PERM_READ | LE_GATT_PERM_WRITE, &ccc,
            [](LE_GATT_ATTRIBUTE*, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16 room, OI_UINT16* length,
               OI_UINT32, LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE) {
                return readBytes(peerDb->cccBytes, 2, offset, buffer, room, length);
            },
            [](LE_GATT_ATTRIBUTE* a, OI_UINT8, OI_UINT16, const OI_BYTE* value, OI_UINT16 length, OI_UINT32,
               LE_ATT_SERVER_SESSION*, LE_GATT_WRITE_COMPLETE) -> OI_UINT8 {
                return recordConfiguration(a, peerDb->cccBytes, value, length);
            });
    return s;
}

bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR& target,
               std::vector<std::string>& out) {
    if (verb == "gattdb") {
        std::string variant;
        in >> variant;
        out.push_back("status " + std::to_string(buildPeerDb(variant == "sc")));
        return true;
    }
    if (verb == "gattname") {
        // The rest of the line, blanks and all.
        std::getline(in >> std::ws, peerName);
        out.push_back("status 0");
        return true;
    }
    if (verb == "gattcount") {
        out.push_back("groups " + std::to_string(peerGroupRequests));
        return true;
    }
    const std::vector<OI_UINT8> a = l2captest::leAddressOf(target);
    OI_HCI_CONNECTION* le = OI_HCI_LeConnectionFromAddr(a.data());
    if (verb == "gattwithdraw") {
        // The measurement service goes; the Service Changed indication names its range.
        const OI_UINT16 start = peerDb->service.handle, end = peerDb->service.endHandle;
        LE_GATT_DB_RemoveService(&peerDb->service.handle);
        const OI_BYTE range[4] = {static_cast<OI_BYTE>(start), static_cast<OI_BYTE>(start >> 8),
                                  static_cast<OI_BYTE>(end), static_cast<OI_BYTE>(end >> 8)};
        OI_STATUS s = OI_STATUS_NOT_CONNECTED;
        if (le) s = LE_GATT_SendCharValUpdate(LE_ATT_FindServerSession(le), &peerDb->scDecl, 0, range, 4);
        out.push_back("status " + std::to_string(s) + " " + std::to_string(start) + " " +
                      std::to_string(end));
        return true;
    }
    if (verb != "gattnotify") return false;
    std::string text;
    in >> text;
    const Bytes value = l2captest::unhex(text);
    OI_STATUS s = OI_STATUS_NOT_CONNECTED;
    if (le && peerDb)
        s = LE_GATT_SendCharValUpdate(LE_ATT_FindServerSession(le), &peerDb->decl, 1, value.data(),
                                      static_cast<OI_UINT16>(value.size()));
    out.push_back("status " + std::to_string(s));
    return true;
}

const l2captest::PeerVerbs kVerbs = {nullptr, peerServe};
const bool kRegistered = l2captest::addPeerVerbs(&kVerbs);

// ---- Our side: tethrad's LE attribute service with the real connection manager and gateway.

// The device manager's names as the GAP name sequence sets them (origin 2: read over GATT).
struct NamedDevices : letest::LeDeviceDouble {
    std::mutex nameLock;
    std::map<LeDeviceId, std::pair<std::string, int32_t>> names;
    bool getNameOrigin(const LeDeviceId& d, int32_t& origin) override {
        std::lock_guard<std::mutex> g(nameLock);
        auto it = names.find(d);
        if (it == names.end()) return false;
        origin = it->second.second;
        return true;
    }
    bool setName(const LeDeviceId& d, const std::string& name, int32_t origin) override {
        std::lock_guard<std::mutex> g(nameLock);
        auto& kept = names[d];
        const bool changed = kept.first != name;
        kept = {name, origin};
        return changed;
    }
    void forgetNames() {
        std::lock_guard<std::mutex> g(nameLock);
        names.clear();
    }
    std::string nameOf(const LeDeviceId& d) {
        std::lock_guard<std::mutex> g(nameLock);
        auto it = names.find(d);
        return it == names.end() ? "" : it->second.first;
    }
};

class GattOverTheAir : public l2captest::TwoStackFixture {
  public:
    GattOverTheAir() { withLe = true; }
    void SetUp() override {
        (void)kRegistered;
        TwoStackFixture::SetUp();
        if (HasFatalFailure()) return;
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
        std::array<uint8_t, 6> bytes;
        std::copy(a.begin() + 1, a.end(), bytes.begin());
        devices.add(peerDevice, letest::LeDeviceDouble::address(a[0], bytes));
        le.appState = kAppStateForeground;
        installLeConnectionManager(manager);
        installGattGateway(gateway);
        installLeDeviceManager(&devices);
        leConnectionListeners().addListener(gateway);
        gateway->addListener(appManagerGattListener());
        manager->stackWillStart();
        manager->stackDidStart();
        gateway->stackDidStart();
        ASSERT_TRUE(tethrad_test::startLeService("gatt.air.main", root));
        ASSERT_EQ(peer(peerDbVerb), (std::vector<std::string>{"status 0"}));
        ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
        // Our stack runs while the test waits on the client's messages.
        pumping = true;
        pump = std::thread([this] {
            while (pumping) pumpUntil([] { return false; }, 2);
        });
    }
    void TearDown() override {
        TavelServer::instance()->stop();
        lowEnergyQueue().sync([] { AppManager::instance()->resetForTesting(); });
        for (const LeDeviceId& d : manager->getConnectedDevices()) manager->disconnect(d);
        for (const LeDeviceId& d : manager->getPendingDevices()) manager->disconnect(d);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((!manager->getConnectedDevices().empty() || !manager->getPendingDevices().empty() ||
                manager->controllerState() != LeConnectionManager::Idle) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pumping = false;
        if (pump.joinable()) pump.join();
        gateway->stackWillStop();
        if (attStartedByTest) {
            StackLockGuard stack;
            EXPECT_TRUE(LE_ATT_IsInitialized()) << "the gateway took down a layer it did not bring up";
            LE_ATT_Terminate();
        }
        manager->stackWillStop();
        manager->forgetParameterRequestsForTesting();
        lowEnergyQueue().sync([] {});
        leConnectionListeners().removeListener(gateway);
        gateway->removeListener(appManagerGattListener());
        lowEnergyQueue().sync([this] { gateway->clearDatabaseCache(peerDevice); });
        TwoStackFixture::TearDown();
    }
    static void checkIn(LeClient& c) { tethrad_test::checkInPoweredOn(c); }
    std::string device() { return "\"kRKMsgArgDeviceUUID\":" + uuidJson(peerDevice); }
    // A GATT request and its answer, which comes as a message of its own.
    Object request(LeClient& c, int64_t id, int64_t answer, const std::string& args) {
        c.send(id, "{" + device() + args + "}");
        return c.next(answer);
    }
    static int64_t result(const Object& message) {
        const Object* args = message.get(kRKMsgArgs);
        return args ? args->getInt64(kRKMsgArgResult).value_or(-1) : -1;
    }
    // Waits (without the stack lock, which the managers take after their own) for `done`.
    bool waitFor(const std::function<bool()>& done, int realMs = 20000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    tethrad_test::LeDoubles le;  // the other managers
    NamedDevices devices;
    LeConnectionManager* manager = LeConnectionManager::instance();
    GattGateway* gateway = GattGateway::instance();
    const LeDeviceId peerDevice = letest::LeDeviceDouble::id(0x42);
    std::atomic<bool> pumping{false};
    std::thread pump;
    bool attStartedByTest = false;  // the test brought the ATT layer up in the gateway's stead
    std::string peerDbVerb = "gattdb";
};

TEST_F(GattOverTheAir, AnAppDiscoversReadsWritesSubscribesAndHearsTheLinkEnd) {
    LeClient app(root, "app");
    checkIn(app);
    app.send(46, "{" + device() + ",\"kRKMsgArgOptions\":{}}");
    Object connected = app.next(49);
    ASSERT_EQ(result(connected), 0);

    // The peer's one service.
    Object services = request(app, 62, 72, ",\"kRKMsgArgUUIDs\":[]");
    ASSERT_EQ(result(services), 0);
    const Object* list = services.get(kRKMsgArgs)->get("kRKMsgArgServices");
    ASSERT_TRUE(list && list->asArray() && list->asArray()->size() == 1u) << "services";
    const Object& service = list->asArray()->front();
    const int64_t start = service.getInt64("kRKMsgArgServiceStartHandle").value_or(0);
    const int64_t end = service.getInt64("kRKMsgArgServiceEndHandle").value_or(0);
    ASSERT_GT(start, 0);
    ASSERT_GE(end, start + 3);

    Object characteristics =
        request(app, 75, 77,
                ",\"kRKMsgArgServiceStartHandle\":" + std::to_string(start) +
                    ",\"kRKMsgArgServiceEndHandle\":" + std::to_string(end) + ",\"kRKMsgArgUUIDs\":[]");
    ASSERT_EQ(result(characteristics), 0);
    const Object* chars = characteristics.get(kRKMsgArgs)->get("kRKMsgArgCharacteristics");
    ASSERT_TRUE(chars && chars->asArray() && chars->asArray()->size() == 1u) << "characteristics";
    const Object& c = chars->asArray()->front();
    const int64_t decl = c.getInt64("kRKMsgArgCharacteristicHandle").value_or(0);
    const int64_t value = c.getInt64("kRKMsgArgCharacteristicValueHandle").value_or(0);
    EXPECT_EQ(value, decl + 1);
    EXPECT_EQ(c.getInt64("kRKMsgArgCharacteristicProperties"), 0x1A);
    const std::string handles = ",\"kRKMsgArgCharacteristicHandle\":" + std::to_string(decl) +
                                ",\"kRKMsgArgCharacteristicValueHandle\":" + std::to_string(value);

    Object descriptors = request(app, 82, 87, ",\"kRKMsgArgCharacteristicHandle\":" + std::to_string(decl));
    ASSERT_EQ(result(descriptors), 0);
    const Object* descs = descriptors.get(kRKMsgArgs)->get("kRKMsgArgDescriptors");
    ASSERT_TRUE(descs && descs->asArray() && descs->asArray()->size() == 1u) << "descriptors";
    EXPECT_EQ(descs->asArray()->front().getInt64("kRKMsgArgDescriptorHandle"), value + 1);
    // A handle of the service that is no characteristic fails at once, and is still answered.
    EXPECT_EQ(result(request(app, 82, 87, ",\"kRKMsgArgCharacteristicHandle\":" + std::to_string(value + 1))),
              1001);

    Object read = request(app, 78, 83, handles);
    ASSERT_EQ(result(read), 0);
    EXPECT_EQ(read.get(kRKMsgArgs)->get("kRKMsgArgData")->asData()->size(), 1u);

    Object written =
        request(app, 79, 84, handles + ",\"kRKMsgArgData\":{\"$data\":\"AQID\"},\"kRKMsgArgType\":0");
    EXPECT_EQ(result(written), 0);
    EXPECT_FALSE(waitPeer("write " + std::to_string(value) + " 010203", 10000).empty());
    Object again = request(app, 78, 83, handles);
    EXPECT_EQ(*again.get(kRKMsgArgs)->get("kRKMsgArgData")->asData(), (std::vector<uint8_t>{1, 2, 3}));

    // Subscribing finds the configuration descriptor and turns notifications on there.
    Object subscribed = request(app, 81, 86, handles + ",\"kRKMsgArgState\":1");
    EXPECT_EQ(result(subscribed), 0);
    EXPECT_FALSE(waitPeer("write " + std::to_string(value + 1) + " 0100", 10000).empty());
    lowEnergyQueue().sync([&] {
        const std::vector<Session*> sessions = AppManager::instance()->registeredSessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(gateway->subscribedHandles(sessions.front(), peerDevice),
                  std::vector<uint16_t>{static_cast<uint16_t>(decl)});
        EXPECT_EQ(gateway->cachedServices(peerDevice).size(), 1u);
    });
    ASSERT_EQ(peer("gattnotify 0709"), (std::vector<std::string>{"status 0"}));
    Object updated = app.next(83);
    const Object* args = updated.get(kRKMsgArgs);
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(args->getInt64("kRKMsgArgCharacteristicHandle"), decl);
    EXPECT_EQ(*args->get("kRKMsgArgData")->asData(), (std::vector<uint8_t>{7, 9}));

    // The app disconnects: the link goes and the app hears it.
    app.send(47, "{" + device() + ",\"kRKMsgArgState\":0}");
    EXPECT_EQ(result(app.next(50)), 0);
    EXPECT_TRUE(waitFor([&] { return !manager->isConnected(peerDevice); }));
    EXPECT_FALSE(waitPeer("ledisc ", 10000).empty());
    // An unpaired device on a public address without Service Changed keeps its database.
    lowEnergyQueue().sync([&] { EXPECT_EQ(gateway->cachedServices(peerDevice).size(), 1u); });
}

// The GATT server may bring the shared ATT layer up before the gateway starts: the gateway
// joins it as it is, and on its stop leaves it to the server.
TEST_F(GattOverTheAir, TheGatewayJoinsAnAttLayerAlreadyUp) {
    gateway->stackWillStop();
    {
        StackLockGuard stack;
        ASSERT_FALSE(LE_ATT_IsInitialized()) << "the gateway brought the layer up in SetUp";
        attStartedByTest = true;
        ASSERT_EQ(LE_ATT_Init(), OI_OK);
    }
    gateway->stackDidStart();

    LeClient app(root, "app");
    checkIn(app);
    app.send(46, "{" + device() + ",\"kRKMsgArgOptions\":{}}");
    ASSERT_EQ(result(app.next(49)), 0);
    Object services = request(app, 62, 72, ",\"kRKMsgArgUUIDs\":[]");
    ASSERT_EQ(result(services), 0);
    const Object* list = services.get(kRKMsgArgs)->get("kRKMsgArgServices");
    ASSERT_TRUE(list && list->asArray());
    EXPECT_EQ(list->asArray()->size(), 1u);
}

TEST_F(GattOverTheAir, ALostLinkReachesTheAppAndItsRequestsAreRefused) {
    LeClient app(root, "app");
    checkIn(app);
    app.send(46, "{" + device() + ",\"kRKMsgArgOptions\":{\"kRKConnectOptionNotifyOnDisconnection\":1}}");
    ASSERT_EQ(result(app.next(49)), 0);
    peerController()->spontaneousReset(false);
    EXPECT_EQ(result(app.next(50)), 307);
    Object services = request(app, 62, 72, ",\"kRKMsgArgUUIDs\":[]");
    EXPECT_NE(result(services), 0) << "no link, no procedure";
}

TEST_F(GattOverTheAir, AConnectToAnAbsentDeviceIsCancelled) {
    ASSERT_EQ(peer("adv off"), (std::vector<std::string>{"status 0"}));
    LeClient app(root, "app");
    checkIn(app);
    app.send(46, "{" + device() + ",\"kRKMsgArgOptions\":{}}");
    ASSERT_TRUE(waitFor([&] { return manager->controllerState() == LeConnectionManager::Connecting; }));
    app.send(47, "{" + device() + ",\"kRKMsgArgState\":0}");
    EXPECT_EQ(result(app.next(50)), 0);
    EXPECT_TRUE(waitFor([&] {
        return manager->getPendingDevices().empty() &&
               manager->controllerState() == LeConnectionManager::Idle;
    })) << "the procedure was not cancelled";
    EXPECT_FALSE(manager->isConnected(peerDevice));
}

// The peer's database has Service Changed: the init sequence enables its indications; a paired
// device's database outlives the link, so the next link's discoveries are answered from it; a
// withdrawn service's indication invalidates its range and the app hears of it.
class GattWithServiceChanged : public GattOverTheAir {
  public:
    GattWithServiceChanged() { peerDbVerb = "gattdb sc"; }
    Object connect(LeClient& app) {
        app.send(46, "{" + device() + ",\"kRKMsgArgOptions\":{}}");
        return app.next(49);
    }
    size_t cachedServiceCount() {
        size_t n = 0;
        lowEnergyQueue().sync([&] { n = gateway->cachedServices(peerDevice).size(); });
        return n;
    }
};

TEST_F(GattWithServiceChanged, ServiceChangedIsEnabledTheCacheAnswersAReconnectAndAWithdrawalReachesTheApp) {
    le.paired.insert(peerDevice);
    std::mutex metricsLock;
    std::vector<MetricEvent> metrics;
    setMetricSubmitter([&](const MetricEvent& e) {
        std::lock_guard<std::mutex> g(metricsLock);
        if (e.tag == MetricEvent::LeSessionDeviceDiscoverServices ||
            e.tag == MetricEvent::LeDeviceServicesDiscovered)
            metrics.push_back(e);
    });
    struct Unset {
        ~Unset() { setMetricSubmitter(nullptr); }
    } unset;
    LeClient app(root, "app");
    checkIn(app);
    ASSERT_EQ(result(connect(app)), 0);
    // The configuration descriptor of Service Changed follows its value: indications on (0x0002).
    const std::string enabled = waitPeer("write ", 20000);
    ASSERT_NE(enabled.find(" 0200"), std::string::npos) << enabled;
    // A discovery takes as many requests as the peer's answers need.
    const std::vector<std::string> discovered = peer("gattcount");
    ASSERT_NE(discovered, (std::vector<std::string>{"groups 0"}));

    // The app's discovery comes from what the init sequence found; the restricted services are
    // left out of its answer.
    Object services = request(app, 62, 72, ",\"kRKMsgArgUUIDs\":[]");
    ASSERT_EQ(result(services), 0);
    const Object* list = services.get(kRKMsgArgs)->get("kRKMsgArgServices");
    ASSERT_TRUE(list && list->asArray() && list->asArray()->size() == 1u);
    EXPECT_EQ(peer("gattcount"), discovered) << "no discovery went to the peer";
    EXPECT_EQ(cachedServiceCount(), 4u);

    // A new link of the paired device: neither the init sequence nor the app asks the peer again,
    // and Service Changed is enabled again.
    app.send(47, "{" + device() + ",\"kRKMsgArgState\":0}");
    EXPECT_EQ(result(app.next(50)), 0);
    ASSERT_TRUE(waitFor([&] { return !manager->isConnected(peerDevice); }));
    EXPECT_FALSE(waitPeer("ledisc ", 10000).empty());
    EXPECT_EQ(cachedServiceCount(), 4u) << "a paired device keeps its database";
    {
        // The app's discovery, and the services its database held when the link went.
        std::lock_guard<std::mutex> g(metricsLock);
        std::vector<int32_t> tags;
        for (const MetricEvent& e : metrics) {
            EXPECT_EQ(e.identifier, peerDevice);
            tags.push_back(e.tag);
            if (e.tag == MetricEvent::LeDeviceServicesDiscovered) {
                EXPECT_EQ(e.services.size(), 4u);
            }
        }
        EXPECT_EQ(tags, (std::vector<int32_t>{MetricEvent::LeSessionDeviceDiscoverServices,
                                              MetricEvent::LeDeviceServicesDiscovered}));
    }
    ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));  // a link ends the peer's advertising
    ASSERT_EQ(result(connect(app)), 0);
    EXPECT_NE(waitPeer("write ", 20000).find(" 0200"), std::string::npos);
    services = request(app, 62, 72, ",\"kRKMsgArgUUIDs\":[]");
    ASSERT_EQ(result(services), 0);
    EXPECT_EQ(peer("gattcount"), discovered) << "the reconnect went to the air";

    // The peer withdraws the measurement service and indicates its range.
    const std::vector<std::string> withdrawn = peer("gattwithdraw");
    ASSERT_EQ(withdrawn.size(), 1u);
    std::istringstream in(withdrawn.front());
    std::string status;
    int code = -1, start = 0, end = 0;
    in >> status >> code >> start >> end;
    ASSERT_EQ(code, 0) << withdrawn.front();
    Object changed = app.next(70);
    const Object* args = changed.get(kRKMsgArgs);
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(args->getInt64("kRKMsgArgServiceStartHandle"), start);
    EXPECT_EQ(args->getInt64("kRKMsgArgServiceEndHandle"), end);
    EXPECT_EQ(cachedServiceCount(), 3u) << "the withdrawn range left the cache";
    // The next discovery asks the peer, which has no measurement service any more.
    services = request(app, 62, 72, ",\"kRKMsgArgUUIDs\":[]");
    ASSERT_EQ(result(services), 0);
    list = services.get(kRKMsgArgs)->get("kRKMsgArgServices");
    ASSERT_TRUE(list && list->asArray());
    EXPECT_TRUE(list->asArray()->empty());
    EXPECT_NE(peer("gattcount"), discovered);
}

// The GAP name at the smallest MTU: a Read By Type answer carries MTU - 4 = 19 value bytes, so a
// name that fills them is read on with a read blob from offset 19.
TEST_F(GattWithServiceChanged, TheDeviceNameIsReadWholeAtTheSmallestMtu) {
    // The ATT layer's fixed MTU, taken back however the test ends.
    struct FixedMtu {
        FixedMtu() {
            StackLockGuard stack;
            LE_ATT_OverrideMtu(23);
        }
        ~FixedMtu() {
            StackLockGuard stack;
            LE_ATT_OverrideMtu(0);
        }
    } fixed;
    const std::string names[] = {"Eighteen-byte-name", "Nineteen-byte-name!",
                                 "A name of forty bytes, read in two steps"};
    LeClient app(root, "app");
    checkIn(app);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(peer("gattname " + name), (std::vector<std::string>{"status 0"}));
        ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
        ASSERT_EQ(result(connect(app)), 0);
        EXPECT_TRUE(waitFor([&] { return devices.nameOf(peerDevice) == name; }))
            << devices.nameOf(peerDevice);
        app.send(47, "{" + device() + ",\"kRKMsgArgState\":0}");
        EXPECT_EQ(result(app.next(50)), 0);
        ASSERT_TRUE(waitFor([&] { return !manager->isConnected(peerDevice); }));
        EXPECT_FALSE(waitPeer("ledisc ", 10000).empty());
        // The next link reads it again, paced behind the requests, instead of during the init.
        devices.forgetNames();
    }
}

// A device whose name was read over GATT before: the init goes on without reading it and the
// name is read again later, paced behind the sessions' requests.
TEST_F(GattWithServiceChanged, AKnownGapNameIsRefreshedAfterTheInit) {
    devices.setName(peerDevice, "Old name", 2);
    LeClient app(root, "app");
    checkIn(app);
    ASSERT_EQ(result(connect(app)), 0);
    EXPECT_NE(waitPeer("write ", 20000).find(" 0200"), std::string::npos) << "the init went on";
    EXPECT_TRUE(waitFor([&] { return devices.nameOf(peerDevice) == "Peer Watch"; }))
        << devices.nameOf(peerDevice);
}

struct BondDeleted : GattDeleteBondListener {
    std::atomic<int> completed{0};
    void deleteBondCompleted(const LeDeviceId&) override { ++completed; }
};

// The bond management control point takes opcode 0x03 (delete the bond of the requesting
// device, LE transport); a peer without the service gets nothing, and both complete.
TEST_F(GattWithServiceChanged, DeleteBondWritesTheBondManagementControlPoint) {
    LeClient app(root, "app");
    checkIn(app);
    ASSERT_EQ(result(connect(app)), 0);
    ASSERT_NE(waitPeer("write ", 20000).find(" 0200"), std::string::npos);
    BondDeleted listener;
    lowEnergyQueue().sync([&] { EXPECT_EQ(gateway->deleteBond(peerDevice, &listener), 0); });
    EXPECT_TRUE(waitFor([&] { return listener.completed == 1; }));
    const std::string written = waitPeer("write ", 20000);
    EXPECT_EQ(written.substr(written.size() - 3), " 03") << written;
}

TEST_F(GattOverTheAir, DeleteBondOfAPeerWithoutBondManagementSendsNothing) {
    LeClient app(root, "app");
    checkIn(app);
    app.send(46, "{" + device() + ",\"kRKMsgArgOptions\":{}}");
    ASSERT_EQ(result(app.next(49)), 0);
    BondDeleted listener;
    lowEnergyQueue().sync([&] { EXPECT_EQ(gateway->deleteBond(peerDevice, &listener), 0); });
    EXPECT_TRUE(waitFor([&] { return listener.completed == 1; }));
    // What the peer is written next is the app's write, queued behind: nothing came before it.
    Object services = request(app, 62, 72, ",\"kRKMsgArgUUIDs\":[]");
    const Object& service = services.get(kRKMsgArgs)->get("kRKMsgArgServices")->asArray()->front();
    const int64_t start = service.getInt64("kRKMsgArgServiceStartHandle").value_or(0);
    const int64_t end = service.getInt64("kRKMsgArgServiceEndHandle").value_or(0);
    Object characteristics =
        request(app, 75, 77,
                ",\"kRKMsgArgServiceStartHandle\":" + std::to_string(start) +
                    ",\"kRKMsgArgServiceEndHandle\":" + std::to_string(end) + ",\"kRKMsgArgUUIDs\":[]");
    const Object& c = characteristics.get(kRKMsgArgs)->get("kRKMsgArgCharacteristics")->asArray()->front();
    const int64_t decl = c.getInt64("kRKMsgArgCharacteristicHandle").value_or(0);
    const std::string handles = ",\"kRKMsgArgCharacteristicHandle\":" + std::to_string(decl) +
                                ",\"kRKMsgArgCharacteristicValueHandle\":" + std::to_string(decl + 1);
    EXPECT_EQ(
        result(request(app, 79, 84, handles + ",\"kRKMsgArgData\":{\"$data\":\"BQ==\"},\"kRKMsgArgType\":0")),
        0);
    EXPECT_EQ(waitPeer("write ", 10000), "write " + std::to_string(decl + 1) + " 05");
}

}  // namespace
