// An app's GATT client requests through tethrad over the virtual air: a client process of the
// LE attribute service connects to a peer stack that runs our GATT server with one service,
// through the daemon's LE connection manager; the GATT gateway discovers, reads, writes and
// subscribes on the peer's database and the app hears a notification and the link's end.
//
// Peer verbs: "gattdb" (the peer's ATT server and database) -> "status S"; "gattnotify HEX" (a
// notification of the measurement value) -> "status S". Peer events: "write HANDLE HEX".

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <istream>
#include <thread>

#include "Server/core/Locks.h"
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

// ---- The peer's GATT server: one primary service 0x180D with a readable, writable and
// notifying characteristic 0x2A37 and its client configuration descriptor.

struct PeerDb {
    LE_GATT_ATTRIBUTE service, decl, value, ccc;
    Bytes bytes{0x2A};
    OI_BYTE cccBytes[2] = {0, 0};
};
PeerDb* peerDb = nullptr;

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
    [](const LE_UUID* t) -> OI_UINT8 { return LE_GATT_IsUuid16(t, 0x2800) || LE_GATT_IsUuid16(t, 0x2801); },
    [](OI_UINT32) {},
    [](LE_ATT_SERVER_SESSION*) {},
    [](LE_ATT_SERVER_SESSION*) {},
    [](OI_UINT32, LE_ATT_SERVER_SESSION*, OI_UINT8, LE_GATT_EXECUTE_COMPLETE) {},
    nullptr,
    nullptr,
};

OI_STATUS buildPeerDb() {
    delete peerDb;
    peerDb = new PeerDb{};
    OI_STATUS s = LE_ATT_Init();
    if (s == OI_OK) s = LE_GATT_DB_Init();
    if (s == OI_OK) s = LE_GATT_DB_RegisterCallbacks(&kServerCallbacks);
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
                if (length != 2) return 0x0D;
                std::memcpy(peerDb->cccBytes, value, 2);
                l2captest::recorder.events.push_back("write " + std::to_string(a->handle) + " " +
                                                     hex(value, length));
                return 0;
            });
    return s;
}

bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR& target,
               std::vector<std::string>& out) {
    if (verb == "gattdb") {
        out.push_back("status " + std::to_string(buildPeerDb()));
        return true;
    }
    if (verb != "gattnotify") return false;
    std::string text;
    in >> text;
    const std::vector<OI_UINT8> a = l2captest::leAddressOf(target);
    OI_HCI_CONNECTION* le = OI_HCI_LeConnectionFromAddr(a.data());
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
        manager->stackWillStart();
        manager->stackDidStart();
        gateway->stackDidStart();
        ASSERT_TRUE(tethrad_test::startLeService("gatt.air.main", root));
        ASSERT_EQ(peer("gattdb"), (std::vector<std::string>{"status 0"}));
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
    letest::LeDeviceDouble devices;
    LeConnectionManager* manager = LeConnectionManager::instance();
    GattGateway* gateway = GattGateway::instance();
    const LeDeviceId peerDevice = letest::LeDeviceDouble::id(0x42);
    std::atomic<bool> pumping{false};
    std::thread pump;
    bool attStartedByTest = false;  // the test brought the ATT layer up in the gateway's stead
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

}  // namespace
