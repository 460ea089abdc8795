// The daemon's GATT server over the virtual air: a real client process of the LE attribute
// service publishes a service as a peripheral app; the peer stack's GATT client discovers it,
// reads and writes a value the app answers, subscribes and hears the app's update as a
// notification; the service goes when the app removes it or leaves.
//
// Peer verbs (the peer stack's GATT client on the LE link to us; results come back as events):
//   gattc init                  ATT and a GATT client session -> "status S"
//   gattc services              -> event "services S START-END:UUID ..."
//   gattc chars START END       -> event "chars S DECL/PROPERTIES/VALUE:UUID ..."
//   gattc descs START END       -> event "descs S HANDLE:UUID ..."
//   gattc read HANDLE           -> event "read S HEX"
//   gattc write HANDLE HEX      -> event "written S" (a Write Request)
//   gattc command HANDLE HEX    a Write Command, no event
//   gattc prepare HANDLE HEX    a reliable write (prepare and execute) -> event "written S"
//   gattc mtu MTU               an MTU exchange -> event "mtu S MTU"
// and the event "notify HANDLE HEX" for each notification or indication the peer receives.

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/apps/LeServices.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/gatt/GattServer.h"
#include "Server/platform/tests/LogCapture.h"
#include "stack/hci/hci_connection.h"
#include "stack/le/le_att.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_gatt_client.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::Bytes;
using l2captest::hex;
using tethrad_test::deviceId;
using tethrad_test::grant;
using tethrad_test::LeClient;
using tethrad_test::LeDoubles;
using tethrad_test::Object;
using tethrad_test::tavelData;
using tethrad_test::uuidJson;

// ---- The peer's GATT client ---------------------------------------------------------------

OI_UINT16 g_session = 0;

std::string uuidText(const LE_UUID& u) {
    OI_BYTE b[16];
    if (u.size != 2 && u.size != 16) return "-";
    LE_GAP_UuidToBytes(b, &u, 1);
    return hex(b, u.size);
}

void record(const std::string& line) {
    l2captest::recorder.events.push_back(line);
}

void onServices(OI_STATUS s, const LE_GATT_SERVICE* r, OI_UINT16 n, void*) {
    std::string line = "services " + std::to_string(s);
    for (OI_UINT16 i = 0; i < n; ++i)
        line += " " + std::to_string(r[i].startHandle) + "-" + std::to_string(r[i].endHandle) + ":" +
                uuidText(r[i].uuid);
    record(line);
}
void onCharacteristics(OI_STATUS s, const LE_GATT_CHARACTERISTIC* r, OI_UINT16 n, void*) {
    std::string line = "chars " + std::to_string(s);
    for (OI_UINT16 i = 0; i < n; ++i)
        line += " " + std::to_string(r[i].declarationHandle) + "/" + std::to_string(r[i].properties) + "/" +
                std::to_string(r[i].valueHandle) + ":" + uuidText(r[i].uuid);
    record(line);
}
void onDescriptors(OI_STATUS s, const LE_GATT_DESCRIPTOR* r, OI_UINT16 n, void*) {
    std::string line = "descs " + std::to_string(s);
    for (OI_UINT16 i = 0; i < n; ++i) line += " " + std::to_string(r[i].handle) + ":" + uuidText(r[i].type);
    record(line);
}
void onRead(OI_STATUS s, const OI_BYTE* v, OI_UINT16 n, void*) {
    record("read " + std::to_string(s) + " " + hex(v, v ? n : 0));
}
void onWritten(OI_STATUS s, void*) {
    record("written " + std::to_string(s));
}
void onMtu(OI_STATUS s, OI_UINT16 mtu, void*) {
    record("mtu " + std::to_string(s) + " " + std::to_string(mtu));
}
void onNotification(OI_HCI_CONNECTION*, OI_UINT16 handle, const OI_BYTE* value, OI_UINT16 length, void*) {
    record("notify " + std::to_string(handle) + " " + hex(value, length));
}

bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR& target,
               std::vector<std::string>& out) {
    if (verb != "gattc") return false;
    std::string what;
    in >> what;
    const std::vector<OI_UINT8> a = l2captest::leAddressOf(target);
    OI_STATUS s = OI_OK;
    if (what == "init") {
        s = LE_ATT_Init();
        if (s == OI_OK) s = LE_ATT_RegisterNotificationCallback(onNotification, nullptr);
        g_session = s == OI_OK ? LE_GATT_CreateSession(OI_HCI_LeConnectionFromAddr(a.data())) : 0;
        if (s == OI_OK && !g_session) s = OI_STATUS_NOT_CONNECTED;
    } else if (what == "services") {
        s = LE_GATT_DiscoverAllPrimaryServices(g_session, onServices, nullptr);
    } else if (what == "chars" || what == "descs") {
        unsigned start = 0, end = 0;
        in >> start >> end;
        s = what == "chars" ? LE_GATT_DiscoverAllCharacteristics(g_session, onCharacteristics,
                                                                 (OI_UINT16)start, (OI_UINT16)end, nullptr)
                            : LE_GATT_DiscoverAllDescriptors(g_session, onDescriptors, (OI_UINT16)start,
                                                             (OI_UINT16)end, nullptr);
    } else if (what == "mtu") {
        unsigned mtu = 0;
        in >> mtu;
        s = LE_GATT_ExchangeMtu(g_session, onMtu, (OI_UINT16)mtu, nullptr);
    } else if (what == "read") {
        unsigned handle = 0;
        in >> handle;
        s = LE_GATT_ReadCharacteristicValue(g_session, onRead, (OI_UINT16)handle, nullptr);
    } else {
        unsigned handle = 0;
        std::string text;
        in >> handle >> text;
        const Bytes value = l2captest::unhex(text);
        if (what == "write")
            s = LE_GATT_WriteCharacteristicValue(g_session, onWritten, (OI_UINT16)handle, value.data(),
                                                 (OI_UINT16)value.size(), nullptr);
        else if (what == "command")
            s = LE_GATT_WriteCharacteristicValue(g_session, nullptr, (OI_UINT16)handle, value.data(),
                                                 (OI_UINT16)value.size(), nullptr);
        else if (what == "prepare")
            s = LE_GATT_WriteLongCharacteristicValue(g_session, onWritten, (OI_UINT16)handle, 0, value.data(),
                                                     (OI_UINT16)value.size(), nullptr);
        else
            s = OI_STATUS_INVALID_PARAMETERS;
    }
    out.push_back("status " + std::to_string(s));
    return true;
}

const l2captest::PeerVerbs kVerbs = {nullptr, peerServe};
const bool kRegistered = l2captest::addPeerVerbs(&kVerbs);

// ---- Our side -------------------------------------------------------------------------------

std::string dataJson(const std::vector<uint8_t>& bytes) {
    return "{\"$data\":\"" + tavelData(bytes.data(), bytes.size()) + "\"}";
}

// A service as an app describes it: one characteristic 0x2A19 with the given properties, its
// value's permissions (read and write by default), and a value of its own or none.
std::string serviceJson(int id, int characteristicId, int properties, const std::string& value = "null",
                        int permissions = 3) {
    return "{\"kRKMsgArgAttributeID\":" + std::to_string(id) +
           ",\"kRKMsgArgUUID\":" + dataJson({0x18, 0x0D}) +
           ",\"kRKMsgArgType\":1,\"kRKMsgArgAttributeIDs\":[],\"kRKMsgArgCharacteristics\":[{"
           "\"kRKMsgArgAttributeID\":" +
           std::to_string(characteristicId) + ",\"kRKMsgArgUUID\":" + dataJson({0x2A, 0x19}) +
           ",\"kRKMsgArgCharacteristicProperties\":" + std::to_string(properties) +
           ",\"kRKMsgArgAttributePermissions\":" + std::to_string(permissions) +
           ",\"kRKMsgArgData\":" + value + ",\"kRKMsgArgDescriptors\":[]}]}";
}

// Every LE address is the one central of these runs.
struct OneCentral : LeDeviceManagerApi {
    LeDeviceId getDeviceForAddress(const LeDeviceAddress&, bool, bool) override { return deviceId(0x42); }
    bool getServiceChangedConfig(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(m);
        return serviceChanged.count(d) != 0;
    }
    void setServiceChangedConfig(const LeDeviceId& d, bool on) override {
        std::lock_guard<std::mutex> lock(m);
        on ? (void)serviceChanged.insert(d) : (void)serviceChanged.erase(d);
    }
    std::mutex m;
    std::set<LeDeviceId> serviceChanged;  // the stored Service Changed configurations
};

class GattServerAir : public l2captest::TwoStackFixture {
  public:
    GattServerAir() { withLe = true; }

    void SetUp() override {
        (void)kRegistered;
        TwoStackFixture::SetUp();
        if (HasFatalFailure()) return;
        le.appState = kAppStateForeground;
        installLeDeviceManager(&central);
        installGattServer(GattServer::instance());
        GattServer::instance()->stackDidStart();
        ASSERT_TRUE(GattServer::instance()->databaseInitialized());
        auto* server = TavelServer::instance();
        server->setQueue(platform::queue::Queue::createSerial("gatt.air.main"));
        TavelLeSession::install();
        ASSERT_TRUE(server->start());
        grant(root, "com.example.app", {});
        if (!connectPeer) return;
        connectToPeer();
        ASSERT_EQ(peer("gattc init"), (std::vector<std::string>{"status 0"}));
    }
    // Connects to the advertising peer.
    void connectToPeer() {
        ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
        const size_t ready = countOurs("leready ");
        OI_StackLock();
        const OI_STATUS s = LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 24, 0, 12);
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
        ASSERT_TRUE(waitOursUntil([&] { return countOurs("leready ") > ready; }, 10000));
        ASSERT_FALSE(waitPeer("leready ", 10000).empty());
    }
    void TearDown() override {
        TavelServer::instance()->stop();
        // The server's work on the LE queue ends before the stack goes.
        lowEnergyQueue().sync([] {});
        GattServer::instance()->stackWillStop();
        lowEnergyQueue().sync([] { AppManager::instance()->resetForTesting(); });
        installGattServer(nullptr);
        installLeDeviceManager(nullptr);
        TwoStackFixture::TearDown();
    }

    // A peer procedure started and its one result event.
    std::string ask(const std::string& command, const std::string& event) {
        EXPECT_EQ(peer("gattc " + command), (std::vector<std::string>{"status 0"})) << command;
        return waitPeer(event + " ", 10000);
    }
    Object args(const Object& message) {
        const Object* a = message.get(kRKMsgArgs);
        return a ? *a : Object();
    }
    void checkIn(LeClient& app) {
        app.checkIn(1);
        EXPECT_EQ(args(app.next(4)).getInt64("kRKMsgArgState").value_or(-1), kTavelManagerStateOn);
    }
    // Publishes the app's service 5 (characteristic 2) and expects its result.
    void publish(LeClient& app, int properties, int64_t expected = 0, const std::string& value = "null",
                 int permissions = 3) {
        app.send(18, serviceJson(5, 2, properties, value, permissions));
        Object added = args(app.next(29));
        EXPECT_EQ(added.getInt64("kRKMsgArgAttributeID"), 5);
        EXPECT_EQ(added.getInt64(kRKMsgArgResult), expected);
    }

    // Whether SetUp brings up the LE link and the peer's GATT client.
    bool connectPeer = true;
    tethrad_test::LogCapture log{root};
    LeDoubles le;
    OneCentral central;
    const LeDeviceId peerDevice = deviceId(0x42);
};

// GAP (1-5) and GATT (6-9) come first; the app's service follows.
const std::string kBuiltins = "1-5:0018 6-9:0118";

TEST_F(GattServerAir, AnAppsServiceIsDiscoveredReadWrittenAndNotifiedOverTheAir) {
    LeClient app(root, "app");
    checkIn(app);
    // Read, write and notify: the daemon adds the extended properties and the configuration
    // descriptors after the characteristic value.
    publish(app, 0x1A);
    EXPECT_EQ(ask("services", "services"), "services 0 " + kBuiltins + " 10-14:0d18");
    EXPECT_EQ(ask("chars 10 14", "chars"), "chars 0 11/154/12:192a");
    EXPECT_EQ(ask("descs 13 14", "descs"), "descs 0 13:0029 14:0229");

    // The remote read reaches the app as a request it answers.
    ASSERT_EQ(peer("gattc read 12"), (std::vector<std::string>{"status 0"}));
    Object read = args(app.next(30));
    EXPECT_EQ(read.getInt64("kRKMsgArgAttributeID"), 2);
    EXPECT_EQ(read.getInt64("kRKMsgArgOffset"), 0);
    EXPECT_EQ(read.getInt64("kRKMsgArgATTMTU"), 23);
    const int64_t readId = read.getInt64("kRKMsgArgTransactionID").value_or(-1);
    app.send(21, "{\"kRKMsgArgTransactionID\":" + std::to_string(readId) +
                     ",\"kRKMsgArgAttributeID\":2,\"kRKMsgArgData\":" + dataJson({0xAB, 0xCD}) +
                     ",\"kRKMsgArgResult\":0}");
    EXPECT_EQ(waitPeer("read ", 10000), "read 0 abcd");

    // A write, answered with an application error the central sees.
    ASSERT_EQ(peer("gattc write 12 0102"), (std::vector<std::string>{"status 0"}));
    Object write = args(app.next(31));
    const Object* writes = write.get("kRKMsgArgATTWrites");
    ASSERT_TRUE(writes && writes->asArray() && writes->asArray()->size() == 1u);
    EXPECT_EQ((*writes->asArray())[0].getInt64("kRKMsgArgAttributeID"), 2);
    EXPECT_EQ(*(*writes->asArray())[0].getData("kRKMsgArgData"), (std::vector<uint8_t>{1, 2}));
    const int64_t writeId = write.getInt64("kRKMsgArgTransactionID").value_or(-1);
    app.send(21, "{\"kRKMsgArgTransactionID\":" + std::to_string(writeId) +
                     ",\"kRKMsgArgAttributeID\":2,\"kRKMsgArgData\":null,\"kRKMsgArgResult\":128}");
    EXPECT_EQ(waitPeer("written ", 10000), "written 128");

    // Subscribing is answered by the server and told to the app; the app's update reaches the
    // central as a notification.
    EXPECT_EQ(ask("write 14 0100", "written"), "written 0");
    Object subscribed = args(app.next(32));
    EXPECT_EQ(subscribed.getInt64("kRKMsgArgAttributeID"), 2);
    EXPECT_EQ(subscribed.getString("kRKMsgArgType"), "Notify");
    app.send(22, "{\"kRKMsgArgUUIDs\":[" + uuidJson(peerDevice) +
                     "],\"kRKMsgArgAttributeID\":2,\"kRKMsgArgData\":" + dataJson({0x55, 0x66}) + "}");
    EXPECT_EQ(waitPeer("notify ", 10000), "notify 12 5566");
    EXPECT_EQ(GattServer::instance()->subscribedDevices(), (std::vector<LeDeviceId>{peerDevice}));

    // Unsubscribing is told to the app too.
    EXPECT_EQ(ask("write 14 0000", "written"), "written 0");
    EXPECT_EQ(args(app.next(33)).getInt64("kRKMsgArgAttributeID"), 2);
    EXPECT_TRUE(GattServer::instance()->subscribedDevices().empty());
}

TEST_F(GattServerAir, RemovingTheServiceOrLeavingTakesItOffTheAir) {
    {
        LeClient app(root, "app");
        checkIn(app);
        publish(app, 0x02);
        EXPECT_EQ(ask("services", "services"), "services 0 " + kBuiltins + " 10-12:0d18");
        app.send(19, "{\"kRKMsgArgAttributeID\":5}");
        app.sync();
        EXPECT_EQ(ask("services", "services"), "services 0 " + kBuiltins);
        // Published again, then the app's process ends without removing it.
        publish(app, 0x02);
        EXPECT_EQ(ask("services", "services"), "services 0 " + kBuiltins + " 10-12:0d18");
    }
    lowEnergyQueue().sync([] {});
    EXPECT_EQ(ask("services", "services"), "services 0 " + kBuiltins);
}

TEST_F(GattServerAir, ReadsOfAValueGivenAtPublicationAndOfTheBuiltInsAreAnsweredWithoutTheApp) {
    LeClient app(root, "app");
    checkIn(app);
    // A value given with the service is served as it is, so it may be neither written nor
    // anything but read.
    publish(app, 0x02, 911, dataJson({'h', 'i'}));
    publish(app, 0x12, 910, dataJson({'h', 'i'}), 1);
    publish(app, 0x02, 0, dataJson({'h', 'i'}), 1);
    EXPECT_EQ(ask("read 12", "read"), "read 0 6869");
    // The central is not paired: the device name is the system's, never empty.
    const std::string name = ask("read 3", "read");
    EXPECT_EQ(name.rfind("read 0 ", 0), 0u) << name;
    EXPECT_GT(name.size(), std::string("read 0 ").size()) << name;
    app.sync();
    for (int64_t id : app.keptIds()) EXPECT_NE(id, 30) << "the app was not asked";
}

TEST_F(GattServerAir, RequestsTheCharacteristicDoesNotAllowAreRefusedByTheServer) {
    LeClient app(root, "app");
    checkIn(app);
    publish(app, 0x12);  // read and notify: not writable
    EXPECT_EQ(ask("write 12 01", "written"), "written 3");
    // Indications were not offered: the configuration value is refused (245), and so is a
    // configuration of the wrong length (13).
    EXPECT_EQ(ask("write 13 0200", "written"), "written 245");
    EXPECT_EQ(ask("write 13 01", "written"), "written 13");
    EXPECT_TRUE(GattServer::instance()->subscribedDevices().empty());
    // A read nobody answers stays pending until the app's service goes, which answers it.
    ASSERT_EQ(peer("gattc read 12"), (std::vector<std::string>{"status 0"}));
    app.next(30);
    EXPECT_EQ(GattServer::instance()->pendingTransactionCount(), 1u);
    app.send(19, "{\"kRKMsgArgAttributeID\":5}");
    EXPECT_EQ(waitPeer("read ", 10000), "read 242 ");
    EXPECT_EQ(GattServer::instance()->pendingTransactionCount(), 0u);
}

// A central that asked for Service Changed indications hears of every service published and
// withdrawn, one indication after the other's confirmation.
TEST_F(GattServerAir, ASubscribedCentralIsToldOfEachServicePublishedAndWithdrawn) {
    EXPECT_EQ(ask("write 9 0200", "written"), "written 0");
    EXPECT_EQ(ask("read 9", "read"), "read 0 0200");
    LeClient app(root, "app");
    checkIn(app);
    publish(app, 0x02);
    EXPECT_EQ(waitPeer("notify ", 10000), "notify 8 0a000c00");
    app.send(19, "{\"kRKMsgArgAttributeID\":5}");
    EXPECT_EQ(waitPeer("notify ", 10000), "notify 8 0a000c00")
        << "the range of the confirmed one starts again";
    EXPECT_EQ(GattServer::instance()->queuedUpdateCount(), 0u);
    // Turned off: no more indications.
    EXPECT_EQ(ask("write 9 0000", "written"), "written 0");
    publish(app, 0x02);
    EXPECT_EQ(ask("services", "services"), "services 0 " + kBuiltins + " 10-12:0d18");
    EXPECT_EQ(countPeer("notify "), 2u);
}

// A paired central's Service Changed configuration is stored as it writes it, and an unpaired
// one's once its pairing completes; at the next stack start a stored one is owed the range after
// the built-in services.
TEST_F(GattServerAir, APairedCentralsServiceChangedConfigurationIsKeptForTheNextStart) {
    auto stored = [&] { return central.getServiceChangedConfig(peerDevice); };
    le.paired.insert(peerDevice);
    EXPECT_EQ(ask("write 9 0200", "written"), "written 0");
    EXPECT_TRUE(stored());
    EXPECT_EQ(ask("write 9 0000", "written"), "written 0");
    EXPECT_FALSE(stored());

    le.paired.clear();
    EXPECT_EQ(ask("write 9 0200", "written"), "written 0");
    EXPECT_FALSE(stored()) << "not paired yet";
    le.paired.insert(peerDevice);
    lowEnergyQueue().sync([&] {
        GattServer::instance()->pairingCompleted(peerDevice, 5);
        EXPECT_FALSE(stored()) << "a failed pairing";
        GattServer::instance()->pairingCompleted(peerDevice, 0);
    });
    EXPECT_TRUE(stored());

    GattServer::instance()->stackWillStop();
    GattServer::instance()->stackDidStart();
    lowEnergyQueue().sync([] { GattServer::instance()->statedump(); });
    EXPECT_TRUE(log.contains(" - [0x000a, 0xffff]")) << log.text();

    // When it connects again (as the LE connection manager tells the server) it gets the range
    // as an indication.
    EXPECT_EQ(countPeer("notify "), 0u);
    auto reconnect = [&] {
        EXPECT_EQ(peer("ledisconnect"), (std::vector<std::string>{"status 0"}));
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
        ASSERT_TRUE(waitOursUntil([&] { return OI_HCI_LeConnectionFromAddr(a.data()) == nullptr; }, 10000));
        connectToPeer();
        std::lock_guard<std::mutex> g(le.m);
        le.links[peerDevice] = ourLeLink();
    };
    reconnect();
    lowEnergyQueue().sync([&] { GattServer::instance()->deviceConnected(peerDevice); });
    EXPECT_EQ(waitPeer("notify ", 10000), "notify 8 0a00ffff") << log.text();
    // Unpaired, a connection is owed nothing.
    le.paired.clear();
    GattServer::instance()->stackWillStop();
    GattServer::instance()->stackDidStart();
    reconnect();
    lowEnergyQueue().sync([&] { GattServer::instance()->deviceConnected(peerDevice); });
    lowEnergyQueue().sync([] {});
    EXPECT_EQ(countPeer("notify "), 1u);
}

TEST_F(GattServerAir, TheAppSeesTheCentralsMtuAndALostLinkEndsItsSubscription) {
    LeClient app(root, "app");
    checkIn(app);
    publish(app, 0x12);
    EXPECT_EQ(ask("mtu 185", "mtu"), "mtu 0 185");
    ASSERT_EQ(peer("gattc read 12"), (std::vector<std::string>{"status 0"}));
    Object read = args(app.next(30));
    EXPECT_EQ(read.getInt64("kRKMsgArgATTMTU"), 185);
    EXPECT_EQ(GattServer::instance()->getAttMtu(peerDevice), 185);
    EXPECT_EQ(GattServer::instance()->getAttMtu(deviceId(7)), 23) << "no link";
    app.send(21, "{\"kRKMsgArgTransactionID\":" +
                     std::to_string(read.getInt64("kRKMsgArgTransactionID").value_or(-1)) +
                     ",\"kRKMsgArgAttributeID\":2,\"kRKMsgArgData\":null,\"kRKMsgArgResult\":0}");
    EXPECT_EQ(waitPeer("read ", 10000), "read 0 ");

    EXPECT_EQ(ask("write 13 0100", "written"), "written 0");
    EXPECT_EQ(args(app.next(32)).getString("kRKMsgArgType"), "Notify");
    EXPECT_EQ(peer("ledisconnect"), (std::vector<std::string>{"status 0"}));
    EXPECT_EQ(args(app.next(33)).getInt64("kRKMsgArgAttributeID"), 2);
    lowEnergyQueue().sync([] {});
    EXPECT_TRUE(GattServer::instance()->subscribedDevices().empty());
    EXPECT_EQ(GattServer::instance()->getAttMtu(peerDevice), 23);
}

// A long write in prepared parts reaches the app as one request with every part.
TEST_F(GattServerAir, AReliableWriteReachesTheAppAsOneRequest) {
    LeClient app(root, "app");
    checkIn(app);
    publish(app, 0x0A);  // read and write: the daemon marks it for reliable writes
    Bytes value;
    for (int i = 0; i < 30; ++i) value.push_back(static_cast<OI_BYTE>(i));
    ASSERT_EQ(peer("gattc prepare 12 " + hex(value)), (std::vector<std::string>{"status 0"}));
    Object write = args(app.next(31));
    const Object* writes = write.get("kRKMsgArgATTWrites");
    ASSERT_TRUE(writes && writes->asArray());
    ASSERT_EQ(writes->asArray()->size(), 2u) << "18 bytes a part at MTU 23";
    Bytes joined;
    for (const Object& w : *writes->asArray()) {
        EXPECT_EQ(w.getInt64("kRKMsgArgAttributeID"), 2);
        EXPECT_EQ(w.getInt64("kRKMsgArgOffset"), static_cast<int64_t>(joined.size()));
        const auto data = w.getData("kRKMsgArgData");
        ASSERT_TRUE(data);
        joined.insert(joined.end(), data->begin(), data->end());
    }
    EXPECT_EQ(joined, value);
    app.send(21, "{\"kRKMsgArgTransactionID\":" +
                     std::to_string(write.getInt64("kRKMsgArgTransactionID").value_or(-1)) +
                     ",\"kRKMsgArgAttributeID\":2,\"kRKMsgArgData\":null,\"kRKMsgArgResult\":0}");
    EXPECT_EQ(waitPeer("written ", 10000), "written 0");
    // A characteristic without the reliable-write mark refuses prepared writes (the client
    // reports a refused part as its long write's own failure); the app is not asked.
    app.send(19, "{\"kRKMsgArgAttributeID\":5}");
    publish(app, 0x12);
    EXPECT_EQ(ask("prepare 12 " + hex(value), "written"), "written 4048");
    app.sync();
    for (int64_t id : app.keptIds()) EXPECT_NE(id, 31);
}

// An app that never answers: the stack answers the central after its 10 s, and the app's late
// answer finds nothing to answer.
TEST_F(GattServerAir, AnUnansweredReadTimesOut) {
    LeClient app(root, "app");
    checkIn(app);
    publish(app, 0x02);
    ASSERT_EQ(peer("gattc read 12"), (std::vector<std::string>{"status 0"}));
    Object read = args(app.next(30));
    EXPECT_EQ(waitPeer("read ", 20000), "read 241 ");
    lowEnergyQueue().sync([] {});
    EXPECT_EQ(GattServer::instance()->pendingTransactionCount(), 0u);
    app.send(21, "{\"kRKMsgArgTransactionID\":" +
                     std::to_string(read.getInt64("kRKMsgArgTransactionID").value_or(-1)) +
                     ",\"kRKMsgArgAttributeID\":2,\"kRKMsgArgData\":null,\"kRKMsgArgResult\":0}");
    app.sync();
    lowEnergyQueue().sync([] {});
    EXPECT_TRUE(log.contains("not in pending transaction map - probably timed out"));
}

// ---- Publication rules, straight through the server's interface ----

GattCharacteristic characteristic(uint64_t id, uint16_t uuid, uint8_t properties,
                                  std::vector<uint16_t> descriptors = {}) {
    GattCharacteristic c;
    c.uuid = BluetoothUUID::fromUInt16(uuid);
    c.attributeId = id;
    c.properties = properties;
    c.permissions = 0x01;
    c.hasValueAttribute = true;
    for (uint16_t d : descriptors) {
        GattDescriptor g;
        g.uuid = BluetoothUUID::fromUInt16(d);
        g.attributeId = id;
        g.permissions = 0x01;
        g.value = d == 0x2904 ? std::vector<uint8_t>(7, 0) : std::vector<uint8_t>{0, 0};
        c.descriptors.push_back(g);
    }
    return c;
}

GattService service(uint64_t id, std::vector<GattCharacteristic> characteristics,
                    std::vector<uint64_t> included = {}) {
    GattService s;
    s.uuid = BluetoothUUID::fromUInt16(0x1810);
    s.attributeId = id;
    s.characteristics = std::move(characteristics);
    for (uint64_t i : included) {
        GattIncludedService inc;
        inc.attributeId = i;
        s.included.push_back(inc);
    }
    return s;
}

class GattServerDatabase : public GattServerAir {
  public:
    GattServerDatabase() { connectPeer = false; }
    int add(const GattService& s) {
        int result = -1;
        lowEnergyQueue().sync([&] { result = GattServer::instance()->addService(s); });
        return result;
    }
    int remove(uint32_t id) {
        int result = -1;
        lowEnergyQueue().sync([&] { result = GattServer::instance()->unpublishService(id); });
        return result;
    }
    OI_UINT16 handles() {
        OI_StackLock();
        const OI_UINT16 n = LE_GATT_DB_Count();
        OI_StackUnlock();
        return n;
    }
};

TEST_F(GattServerDatabase, AServiceBreakingARuleIsRefusedWholeAndLeavesTheDatabaseAsItWas) {
    const OI_UINT16 before = handles();
    struct Case {
        const char* what;
        GattService service;
        int result;
    } cases[] = {
        {"a value typed as a configuration descriptor",
         service(0x90001, {characteristic(0x90002, 0x2902, 0x02)}), 905},
        {"a value typed as a characteristic declaration",
         service(0x90001, {characteristic(0x90002, 0x2803, 0x02)}), 905},
        {"two user descriptions", service(0x90001, {characteristic(0x90002, 0x2A19, 0x02, {0x2901, 0x2901})}),
         906},
        {"two formats", service(0x90001, {characteristic(0x90002, 0x2A19, 0x02, {0x2904, 0x2904})}), 906},
        {"extended without its descriptor", service(0x90001, {characteristic(0x90002, 0x2A19, 0x82)}), 907},
        {"broadcast without a server configuration",
         service(0x90001, {characteristic(0x90002, 0x2A19, 0x03)}), 908},
        {"notify without a client configuration", service(0x90001, {characteristic(0x90002, 0x2A19, 0x12)}),
         909},
        {"indicate without a client configuration", service(0x90001, {characteristic(0x90002, 0x2A19, 0x22)}),
         909},
        {"an include of an unknown service", service(0x90001, {}, {0x90009}), 904},
        {"an include of itself", service(0x90001, {}, {0x90001}), 904},
        {"a valid characteristic after a bad one",
         service(0x90001, {characteristic(0x90002, 0x2A19, 0x02), characteristic(0x90003, 0x2A19, 0x10)}),
         909},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(add(k.service), k.result) << k.what;
        EXPECT_EQ(handles(), before) << k.what;
    }
    EXPECT_EQ(remove(0x90001), 1010) << "none of them was listed";
    // What the rules allow: the GAP Device Name type as an app's value, the descriptors the
    // properties call for.
    ASSERT_EQ(
        add(service(0x90001, {characteristic(0x90002, 0x2A00, 0x02),
                              characteristic(0x90003, 0x2A19, 0xB3, {0x2900, 0x2902, 0x2903, 0x2901})})),
        0);
    EXPECT_EQ(handles(), before + 1 + 2 + 2 + 4);
    EXPECT_EQ(remove(0x90001), 0);
}

class GattServerIncludes : public GattServerDatabase {
  public:
    GattServerIncludes() { connectPeer = true; }
};

TEST_F(GattServerIncludes, AnIncludedServiceStaysUntilItsIncluderGoes) {
    ASSERT_EQ(add(service(0x90001, {characteristic(0x90002, 0x2A19, 0x02)})), 0);
    ASSERT_EQ(add(service(0x90005, {}, {0x90001})), 0);
    std::vector<std::pair<LeDeviceId, uint32_t>> subscribers;
    std::optional<GattService> included, includer;
    lowEnergyQueue().sync([&] {
        included = GattServer::instance()->publishedService(0x90001, subscribers);
        includer = GattServer::instance()->publishedService(0x90005, subscribers);
    });
    ASSERT_TRUE(included && includer);
    EXPECT_EQ(included->handle, 10);
    EXPECT_EQ(included->endHandle, 12);
    EXPECT_EQ(includer->handle, 13);
    EXPECT_EQ(ask("services", "services"), "services 0 " + kBuiltins + " 10-12:1018 13-14:1018");
    EXPECT_EQ(remove(0x90001), 904);
    EXPECT_EQ(remove(0x90005), 0);
    EXPECT_EQ(remove(0x90001), 0);
    EXPECT_EQ(ask("services", "services"), "services 0 " + kBuiltins);
}

// Listed while the stack is down, published when it starts.
TEST_F(GattServerDatabase, AServiceAddedBeforeTheStackStartsIsPublishedWhenItDoes) {
    GattServer::instance()->stackWillStop();
    EXPECT_FALSE(GattServer::instance()->databaseInitialized());
    ASSERT_EQ(add(service(0x90001, {characteristic(0x90002, 0x2A19, 0x02)})), 0);
    std::vector<std::pair<LeDeviceId, uint32_t>> subscribers;
    std::optional<GattService> listed;
    lowEnergyQueue().sync([&] { listed = GattServer::instance()->publishedService(0x90001, subscribers); });
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->handle, 0);
    GattServer::instance()->stackDidStart();
    lowEnergyQueue().sync([&] { listed = GattServer::instance()->publishedService(0x90001, subscribers); });
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->handle, 10);
    EXPECT_EQ(remove(0x90001), 0);
}

}  // namespace
