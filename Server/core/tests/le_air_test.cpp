// Apps of the LE attribute service reach a real LE link: client processes talk to the service,
// the application manager asks the LE connection manager, whose stand-in here drives the
// test's own host stack, and LE GAP connects over the virtual air to a second stack that
// advertises through raw HCI commands.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/apps/LeServices.h"
#include "Server/core/apps/LeStackEvents.h"
#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/core/tests/LeServiceFixture.h"
#include "Server/platform/tests/LogCapture.h"
#include "stack/hci/hci_connection.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_whitelist.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/le_security_owner.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using tethrad_test::deviceId;
using tethrad_test::grant;
using tethrad_test::LeClient;
using tethrad_test::LeDoubles;
using tethrad_test::Object;
using tethrad_test::uuidJson;

// The LE connection manager as far as these runs need it, over the test's own stack: one
// device id stands for the peer's LE address. Connecting puts the address on the white list
// and starts a white-list creation, as the daemon's manager does; LE GAP's callbacks are
// carried to the application manager on the LE queue, as copies, and the callbacks return at
// once. Everything that reads the stack takes the stack lock.
class StackLeConnections : public LeConnectionManagerApi {
  public:
    StackLeConnections(const LeDeviceId& id, std::vector<OI_UINT8> address)
        : id_(id), address_(std::move(address)) {}

    void attach() {
        OI_StackLock();
        current = this;
        EXPECT_EQ(LE_GAP_RegisterCallbacks(&kTable), OI_OK);
        OI_StackUnlock();
        installLeConnectionManager(this);
    }
    void detach() {
        // A task of the LE queue may be in one of our calls: the queue is past it once sync returns.
        lowEnergyQueue().sync([] { installLeConnectionManager(nullptr); });
        OI_StackLock();
        LE_GAP_UnregisterCallbacks(&kTable);
        current = nullptr;
        OI_StackUnlock();
    }

    int connect(const LeDeviceId& d) override {
        if (d != id_) return 1;
        OI_StackLock();
        int result = 0;
        if (link()) {
            result = kLeResultAlreadyConnected;
        } else if (!pending_) {
            if (!LE_WhiteList_Contains(address_.data())) LE_WhiteList_Add(address_.data());
            OI_STATUS s = LE_GAP_StartAutoConnect(0, 0);
            pending_ = s == OI_OK;
            result = s == OI_OK ? 0 : s;
        }
        events.push_back("connect " + std::to_string(result));
        OI_StackUnlock();
        return result;
    }
    int disconnect(const LeDeviceId& d) override {
        if (d != id_) return kLeResultNotConnected;
        OI_StackLock();
        int result = kLeResultNotConnected;
        if (OI_HCI_CONNECTION* l = link()) {
            result = LE_GAP_Disconnect(l) == OI_OK ? 0 : kLeResultDisconnecting;
        } else if (pending_) {
            result = LE_GAP_CancelCreateConnection(0);
        }
        events.push_back("disconnect " + std::to_string(result));
        OI_StackUnlock();
        return result;
    }
    bool isConnected(const LeDeviceId& d) override {
        return d == id_ && locked([&] { return link() != nullptr; });
    }
    bool isConnectionReady(const LeDeviceId& d) override {
        return d == id_ && locked([&] { return link() && link()->le.readyState == LE_GAP_READY_IDLE; });
    }
    std::vector<LeDeviceId> getConnectedDevices() override {
        return locked([&] { return link() != nullptr; }) ? std::vector<LeDeviceId>{id_}
                                                         : std::vector<LeDeviceId>{};
    }
    std::vector<LeDeviceId> getPendingDevices() override {
        return locked([&] { return pending_; }) ? std::vector<LeDeviceId>{id_} : std::vector<LeDeviceId>{};
    }
    std::optional<LeDeviceId> deviceForAddress(const LeDeviceAddress& a) override {
        LeDeviceAddress peer;
        peer.type = address_[0];
        std::copy(address_.begin() + 1, address_.end(), peer.bytes.begin());
        if (a == peer) return id_;
        return std::nullopt;
    }
    uint8_t getConnectionRole(const LeDeviceId& d) override {
        if (d != id_) return 255;
        OI_StackLock();
        uint8_t role = link() ? (link()->le.role == 1 ? 1 : 0) : 255;
        OI_StackUnlock();
        return role;
    }

    // What the stack reported and what was asked of it, in order (under the stack lock).
    std::vector<std::string> events;
    // With the stack lock held.
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& e : events) n += e.rfind(prefix, 0) == 0;
        return n;
    }
    // The last event with that prefix, or "" (takes the stack lock).
    std::string last(const std::string& prefix) const {
        std::string found;
        OI_StackLock();
        for (const auto& e : events)
            if (e.rfind(prefix, 0) == 0) found = e;
        OI_StackUnlock();
        return found;
    }
    size_t countLocked(const std::string& prefix) const {
        OI_StackLock();
        size_t n = count(prefix);
        OI_StackUnlock();
        return n;
    }

  private:
    template <typename F>
    static bool locked(F f) {
        OI_StackLock();
        bool r = f();
        OI_StackUnlock();
        return r;
    }
    // The peer's link while it is up (stack lock held).
    OI_HCI_CONNECTION* link() const {
        OI_HCI_CONNECTION* l = OI_HCI_LeConnectionFromAddr(address_.data());
        return l && !l->le.linkGone ? l : nullptr;
    }

    static StackLeConnections* current;
    static const LE_GAP_CALLBACKS kTable;

    LeDeviceId id_;
    std::vector<OI_UINT8> address_;
    bool pending_ = false;
};

StackLeConnections* StackLeConnections::current = nullptr;

const LE_GAP_CALLBACKS StackLeConnections::kTable = {
    [](const OI_UINT8*, OI_HCI_CONNECTION*, OI_STATUS status) {
        StackLeConnections* self = current;
        self->pending_ = false;
        self->events.push_back("complete " + std::to_string(status));
        LeDeviceId id = self->id_;
        if (status != OI_OK)
            lowEnergyQueue().async(
                [id, status] { AppManager::instance()->connected(id, static_cast<int>(status)); });
    },
    [](OI_HCI_CONNECTION*, OI_STATUS reason) {
        StackLeConnections* self = current;
        self->events.push_back("gone " + std::to_string(reason));
        LeDeviceId id = self->id_;
        lowEnergyQueue().async(
            [id, reason] { AppManager::instance()->disconnected(id, static_cast<int>(reason)); });
    },
    [](OI_STATUS status) {
        current->pending_ = false;
        current->events.push_back("cancelled " + std::to_string(status));
    },
    [](OI_HCI_CONNECTION*, OI_UINT16, OI_UINT16, OI_UINT16, OI_UINT16) {},
    [](OI_HCI_CONNECTION*, OI_STATUS status) {
        StackLeConnections* self = current;
        self->events.push_back("ready " + std::to_string(status));
        LeDeviceId id = self->id_;
        lowEnergyQueue().async(
            [id, status] { AppManager::instance()->linkReady(id, static_cast<int>(status)); });
    },
};

// The peer process serves the security owner's verbs.
const bool kOwnerVerbs = leowner::registerPeerVerbs();

class LeServiceOverTheAir : public l2captest::TwoStackFixture {
  public:
    LeServiceOverTheAir() { withLe = true; }

    void SetUp() override {
        (void)kOwnerVerbs;
        TwoStackFixture::SetUp();
        if (HasFatalFailure()) return;
        connections = std::make_unique<StackLeConnections>(peerDevice, l2captest::leAddressOf(peerAddr));
        connections->attach();
        ASSERT_TRUE(tethrad_test::startLeService("le.air.main", root));
        ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
    }
    void TearDown() override {
        OI_StackLock();
        if (stackEvents) unregisterLeStackEvents();
        leowner::leaveOwner();
        OI_StackUnlock();
        tethrad_test::stopLeService();
        if (connections) connections->detach();
        TwoStackFixture::TearDown();
    }

    // Runs our stack until the connection manager's stand-in heard `prefix` `times` times.
    bool waitStack(const std::string& prefix, size_t times = 1) {
        return waitOursUntil([&] { return connections->count(prefix) >= times; }, 20000);
    }
    static void checkIn(LeClient& c, const std::string& options = "{}") {
        tethrad_test::checkInPoweredOn(c, 0, options);
    }
    void connect(LeClient& c) {
        c.send(46, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(peerDevice) +
                       ",\"kRKMsgArgOptions\":{\"kRKConnectOptionNotifyOnDisconnection\":1}}");
    }
    // Our link and the peer's both through their setup.
    void linkUp() {
        ASSERT_TRUE(waitStack("ready ")) << "our link did not become ready";
        EXPECT_EQ(connections->last("ready "), "ready 0");
        EXPECT_FALSE(waitPeer("leready 0", 10000).empty()) << "the peer's link did not become ready";
    }
    void linkDown() {
        ASSERT_TRUE(waitStack("gone ")) << "our link did not go down";
        EXPECT_FALSE(waitPeer("ledisc ", 10000).empty()) << "the peer kept its link";
        EXPECT_EQ(ourLeLink(), nullptr);
    }

    // The daemon's own registration for the stack's link, security and address events.
    void registerStackEvents() {
        OI_StackLock();
        registerLeStackEvents();
        stackEvents = true;
        OI_StackUnlock();
    }
    // Pumps our stack until the application manager logged `text`.
    bool waitDispatched(const std::string& text) {
        return waitOursUntil([&] { return log.contains(text); }, 20000);
    }

    bool stackEvents = false;
    LeDeviceId peerDevice = deviceId(0x42);
    tethrad_test::LogCapture log{root};
    LeDoubles le;  // the other managers
    std::unique_ptr<StackLeConnections> connections;
};

TEST_F(LeServiceOverTheAir, AnAppConnectsASecondAppHearsItAndCancellingTakesTheLinkDown) {
    LeClient app(root, "app");
    checkIn(app);
    LeClient watcher(root, "watcher");
    checkIn(watcher, "{\"kRKInitOptionReceiveSystemEvents\":1}");

    connect(app);
    linkUp();
    Object connected = app.next(49);
    EXPECT_EQ(connected.get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
    Object state = watcher.next(51);
    EXPECT_EQ(state.get(kRKMsgArgs)->getBool("kRKMsgArgConnectionState"), true);
    // Another app's view of the connected devices is the stack's.
    Object list =
        watcher.ask("{\"kRKMsgId\":43,\"kRKMsgArgs\":{\"kRKMsgArgUUIDs\":[],\"kRKMsgArgState\":1}}");
    const Object* devices = list.get(kRKMsgArgs) ? list.get(kRKMsgArgs)->get("kRKMsgArgDevices") : nullptr;
    ASSERT_TRUE(devices && devices->asArray());
    EXPECT_EQ(devices->asArray()->size(), 1u);

    // Nobody else wants the device: once the app cancels, the unused-device policy takes the
    // link down, and the second app hears that too.
    app.send(47, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(peerDevice) + ",\"kRKMsgArgState\":0}");
    EXPECT_EQ(app.next(50).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
    linkDown();
    EXPECT_EQ(connections->countLocked("disconnect 0"), 1u);
    EXPECT_EQ(watcher.next(51).get(kRKMsgArgs)->getBool("kRKMsgArgConnectionState"), false);
    app.sync();
    for (int64_t id : app.keptIds()) EXPECT_NE(id, 50) << "one disconnection result for one cancel";
}

TEST_F(LeServiceOverTheAir, ALinkTheOtherAppStillWantsStaysUpUntilTheLastOneLeaves) {
    LeClient first(root, "first");
    checkIn(first);
    {
        LeClient second(root, "second");
        checkIn(second);
        connect(first);
        linkUp();
        EXPECT_EQ(first.next(49).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
        // The second app's connect finds the link up and ready: answered at once.
        connect(second);
        EXPECT_EQ(second.next(49).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
        EXPECT_EQ(connections->countLocked("connect 311"), 1u);

        first.send(47, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(peerDevice) + ",\"kRKMsgArgState\":0}");
        EXPECT_EQ(first.next(50).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
        first.sync();
        second.sync();
        lowEnergyQueue().sync([] {});
        EXPECT_EQ(connections->countLocked("disconnect "), 0u) << "the second app still wants the link";
        EXPECT_NE(ourLeLink(), nullptr);
    }
    // The second app's process ends without cancelling: its record goes, and with it the last
    // want of the device.
    linkDown();
    EXPECT_EQ(connections->countLocked("disconnect 0"), 1u);
}

TEST_F(LeServiceOverTheAir, ThePeerTakingTheLinkDownReachesTheApp) {
    LeClient app(root, "app");
    checkIn(app);
    connect(app);
    linkUp();
    EXPECT_EQ(app.next(49).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);

    EXPECT_EQ(peer("ledisconnect"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitStack("gone "));
    const std::string gone = connections->last("gone ");
    Object lost = app.next(50);
    EXPECT_EQ("gone " + std::to_string(lost.get(kRKMsgArgs)->getInt64(kRKMsgArgResult).value_or(-1)), gone);
    EXPECT_NE(gone, "gone 0");
    // The app asks again: a new link to the peer, advertising again.
    ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
    connect(app);
    ASSERT_TRUE(waitStack("ready ", 2));
    EXPECT_EQ(app.next(49).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
}

}  // namespace

namespace {

// Events about a link the app connected: the pairing outcome and the encryption it brings (from
// the security listeners), new link parameters and a new local address (from the stack's
// callbacks), each carried to the apps that should hear them.
TEST_F(LeServiceOverTheAir, PairingEncryptionParametersAndAddressFromTheStackReachTheApps) {
    LeClient app(root, "app");
    checkIn(app, "{\"kRKInitOptionReceiveSystemEvents\":1}");
    LeClient bystander(root, "bystander");
    checkIn(bystander, "{\"kRKInitOptionReceiveSystemEvents\":1}");
    grant(root, "com.example.system", {"com.zelko.bluetooth.system"});
    LeClient system(root, "system");
    checkIn(system);
    (void)system.next(37);  // the address told at check-in
    registerStackEvents();

    connect(app);
    linkUp();
    EXPECT_EQ(app.next(49).get(kRKMsgArgs)->getInt64(kRKMsgArgResult), 0);
    // The app is the pairing agent (as its pairing-agent registration makes it).
    lowEnergyQueue().sync([&] {
        for (Session* s : AppManager::instance()->registeredSessions())
            if (CentralSession* c = AppManager::instance()->central(s); c && c->isTrackingDevice(peerDevice))
                c->pairingAgentMode = 1;
    });

    // Just Works between security owners on both stacks, started by us.
    OI_StackLock();
    EXPECT_EQ(leowner::becomeOwner(1, 16, 1, 1), OI_OK);
    OI_StackUnlock();
    ASSERT_EQ(peer("owner 1 16 1 65"), (std::vector<std::string>{"status 0"}));
    OI_HCI_CONNECTION* link = ourLeLink();  // takes the stack lock itself
    ASSERT_NE(link, nullptr);
    OI_StackLock();
    EXPECT_EQ(LE_SMP_StartPairing(link, 0), OI_OK);
    OI_StackUnlock();
    ASSERT_TRUE(waitOurs("paired ", 20000));
    // The daemon's LE security manager tells its listeners of the outcome; it is not linked
    // here, so the test tells them as it does.
    lowEnergyQueue().sync([&] {
        leSecurityListeners().notify([&](LeSecurityListener* l) {
            l->pairingCompleted(peerDevice, 0);
            l->encryptionChanged(peerDevice, true);
        });
    });
    const Object pairedMessage = app.next(14);
    const Object* paired = pairedMessage.get(kRKMsgArgs);
    ASSERT_NE(paired, nullptr);
    EXPECT_EQ(paired->getInt64(kRKMsgArgResult), 0);
    EXPECT_TRUE(paired->contains("kRKMsgArgPairingState"));
    const Object encryptedMessage = app.next(59);
    const Object* encrypted = encryptedMessage.get(kRKMsgArgs);
    ASSERT_NE(encrypted, nullptr);
    EXPECT_EQ(encrypted->getBool("kRKMsgArgState"), true);

    // We are master: the link takes new parameters at once (interval 40 x 1.25 ms, timeout
    // 300 x 10 ms); every app with system events hears them.
    OI_StackLock();
    EXPECT_EQ(LE_GAP_UpdateConnectionParameters(link, 40, 40, 2, 300, 0, 12), OI_OK);
    OI_StackUnlock();
    ASSERT_TRUE(waitDispatched("Dispatching connection parameters update"));
    for (LeClient* c : {&app, &bystander}) {
        const Object message = c->next(60);
        const Object* parameters = message.get(kRKMsgArgs);
        ASSERT_NE(parameters, nullptr);
        EXPECT_EQ(parameters->getDouble("kRKMsgArgConnectionInterval"), 50.0);
        EXPECT_EQ(parameters->getInt64("kRKMsgArgConnectionLatency"), 2);
        EXPECT_EQ(parameters->getDouble("kRKMsgArgSupervisionTimeout"), 3000.0);
    }
    // The bystander neither pairs nor tracks the device.
    bystander.sync();
    for (int64_t id : bystander.keptIds()) EXPECT_TRUE(id != 14 && id != 59) << id;

    // The local address changes: the system client hears the stack's current one.
    OI_UINT8 local[OI_LE_ADDR_SIZE];
    OI_StackLock();
    LE_GAP_NotifyAddressChange();
    LE_GAP_GetLocalAddress(local);
    OI_StackUnlock();
    const Object addressMessage = system.next(37);
    const Object* address = addressMessage.get(kRKMsgArgs);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(*address->getData("kRKAdvDataDeviceAddress"),
              std::vector<uint8_t>(local + 1, local + OI_LE_ADDR_SIZE));
    EXPECT_EQ(address->getInt64("kRKAdvDataDeviceAddressType"), local[0]);
}

}  // namespace
