// The service and profile classes and the service manager over a real L2CAP channel to a second
// whole stack on the same air: a test service, registered through the service manager's
// registration seam, whose profile opens, accepts and closes channels on its own PSM.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/managers/Restart.h"
#include "Server/managers/ServiceManager.h"
#include "Server/platform/tests/LogCapture.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "testing/stack/service_stack.h"
#include "testing/stack/two_stack_fixture.h"

namespace servicel2captest {

constexpr OI_UINT16 kPsm = 0x1001;

// A profile on its own PSM: outgoing channels for connect, incoming ones accepted when the base
// class's policy allows, each channel's CID as the device's handle. The stack's callbacks carry
// no context: the one profile registered is reached through `current`. Every operation here
// runs under the stack lock (the base class's connect and disconnect take it; the stack's
// callbacks hold it).
class L2capProfile : public Profile {
  public:
    L2capProfile() : Profile(kProfileL2capTest) {}
    static std::atomic<L2capProfile*> current;

    int registerProfile() override {
        current = this;
        return OI_L2CAP_RegisterPsm(kPsm, connectInd);
    }
    int deregisterProfile() override {
        OI_STATUS s = OI_L2CAP_Deregister(kPsm);
        current = nullptr;
        return s;
    }
    int connect(Device* device) override {
        OI_UINT16 cid = 0;
        const OI_L2CAP_CONNECT_PARAMS params = l2captest::paramsWith(0, 0, 0);
        OI_STATUS s = OI_L2CAP_Connect(connectCfm, disconnectInd, received, kPsm, &device->address(), &params, &cid,
                                       &kPolicy);
        if (s == OI_OK) setDeviceHandle(device, cid);
        return s;
    }
    int disconnect(Device* device) override {
        uint16_t cid = getDeviceHandle(device);
        if (cid == 0) return kResultNotConnected;
        return OI_L2CAP_Disconnect(cid);
    }

  private:
    static constexpr OI_CONNECT_POLICY kPolicy = {};
    static void received(OI_UINT16, const OI_BYTE*, OI_UINT16) {}
    // A refused indication is no connection attempt: the service hears nothing of it.
    static void connectInd(OI_UINT16, const BD_ADDR* addr, OI_UINT16 cid) {
        L2capProfile* p = current.load();
        Device* device = p ? DeviceManager::instance()->getDevice(*addr, true) : nullptr;
        const bool accept = p && p->acceptIncomingConnection(device);
        if (accept) {
            p->setDeviceHandle(device, cid);
            p->setDeviceConnecting(device, true);
        }
        const OI_L2CAP_CONNECT_PARAMS params = l2captest::paramsWith(0, 0, 0);
        OI_STATUS s = OI_L2CAP_Accept(connectCfm, disconnectInd, received, cid, &params, accept ? TRUE : FALSE,
                                      &kPolicy);
        if (accept && s != OI_OK) p->setDeviceConnected(device, static_cast<int>(s));
    }
    static void connectCfm(OI_UINT16 cid, OI_UINT16, OI_UINT16, OI_STATUS status) {
        L2capProfile* p = current.load();
        Device* device = p ? p->getDeviceForHandle(cid) : nullptr;
        if (device) p->setDeviceConnected(device, static_cast<int>(status));
    }
    static void disconnectInd(OI_UINT16 cid, OI_STATUS reason) {
        L2capProfile* p = current.load();
        Device* device = p ? p->getDeviceForHandle(cid) : nullptr;
        if (device) p->setDeviceDisconnected(device, 0, static_cast<int>(reason));
    }
};
std::atomic<L2capProfile*> L2capProfile::current{nullptr};

class L2capService : public Service {
  public:
    L2capService() : Service("L2capTestService", kServiceA2DP) { registerProfile(&profile); }
    ~L2capService() override { getWorkQueue()->stop(); }
    void updateServiceSupport(Device* d) override {
        d->setServiceSupport(serviceMask(), kServiceSupportSupported, PropertyTime::now());
    }
    // No pairing between the two test stacks.
    bool requiresPairing() override { return false; }
    L2capProfile profile;
};

class ServiceL2capTest : public service_test::ServiceStackFixture {
  protected:
    void SetUp() override {
        service_test::ServiceStackFixture::SetUp();
        if (HasFatalFailure()) return;
        setRestartHandler([this](OI_STATUS s) {
            std::lock_guard<std::mutex> l(restartMutex);
            restarts.push_back(s);
        });
        // No SDP in these tests: the step completes at once.
        setSdpSeam({[](Device* d, SdpQueryListener* l) { l->sdpQueryComplete(d, 0); }, {}});
        ASSERT_TRUE(addService(&service));
        ASSERT_NE(peerDevice(kServiceA2DP), nullptr);
        startServices();
        ASSERT_TRUE(runUntil([&] { return service.profile.state() == kProfileStarted; }));
    }
    bool connectionHeard(const std::string& e) {
        auto v = events.connections();
        return std::find(v.begin(), v.end(), e) != v.end();
    }
    std::string eventText() {
        std::string t;
        for (const std::string& e : events.services()) t += e + " ";
        for (const std::string& e : events.connections()) t += e + " ";
        return t;
    }
    size_t serviceCount(const std::string& e) {
        auto v = events.services();
        return static_cast<size_t>(std::count(v.begin(), v.end(), e));
    }
    size_t servicePrefixCount(const std::string& prefix) {
        auto v = events.services();
        return static_cast<size_t>(
            std::count_if(v.begin(), v.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
    }

    std::mutex restartMutex;
    std::vector<OI_STATUS> restarts;
    L2capService service;
    tethrad_test::LogCapture log{root};
};

const std::string kResultOk = std::to_string(kServiceEventConnectionResult) + ":16:0";
const std::string kDisconnected = std::to_string(kServiceEventDisconnectionResult) + ":16:";

// The manager's request opens a channel to the peer's PSM; the service is connected on both
// sides, and a disconnection request closes the channel again. The profile's lists change under
// the stack lock before the reports reach the managers on their queues, so each wait is for the
// last step of the chain (the manager's event), not for the profile's state.
TEST_F(ServiceL2capTest, ARequestOpensAChannelAndADisconnectionClosesIt) {
    ASSERT_EQ(peer("listen " + std::to_string(kPsm) + " accept"), std::vector<std::string>{"status 0"});
    EXPECT_EQ(services->connectServices(device, kServiceA2DP), 0);
    ASSERT_TRUE(runUntil([&] { return serviceCount(kResultOk) == 1; })) << eventText();
    EXPECT_EQ(services->getConnectedServices(device), kServiceA2DP);
    EXPECT_TRUE(connections->isDeviceConnected(device));
    EXPECT_TRUE(connections->isOutgoingConnection(device));
    EXPECT_NE(waitPeer("cfm "), "");

    EXPECT_EQ(services->disconnectServices(device, kServiceA2DP), 0);
    ASSERT_TRUE(runUntil([&] { return servicePrefixCount(kDisconnected) == 1; })) << eventText();
    EXPECT_EQ(services->getConnectedServices(device), 0u);
    EXPECT_NE(waitPeer("ind "), "");
    EXPECT_FALSE(connections->isDeviceConnected(device));
    EXPECT_EQ(serviceCount(kResultOk), 1u);
}

// A peer that refuses the channel: the request ends with one failed result and nothing stays
// connected.
TEST_F(ServiceL2capTest, ARefusedChannelIsAnsweredOnce) {
    ASSERT_EQ(peer("listen " + std::to_string(kPsm) + " reject"), std::vector<std::string>{"status 0"});
    EXPECT_EQ(services->connectServices(device, kServiceA2DP), 0);
    auto failed = [&] { return servicePrefixCount(std::to_string(kServiceEventConnectionResult) + ":16:") -
                               serviceCount(kResultOk); };
    ASSERT_TRUE(runUntil([&] { return failed() == 1; }));
    runUntil([] { return false; }, 300);
    EXPECT_EQ(failed(), 1u);
    EXPECT_EQ(services->getConnectedServices(device), 0u);
    EXPECT_FALSE(connections->isDeviceConnected(device));
}

// The peer opens a channel to our PSM; the policy accepts it, the service and the connection
// manager see an incoming connection, and the peer's close (of the channel, or of the whole
// link) ends it.
TEST_F(ServiceL2capTest, AChannelThePeerOpensIsAcceptedAndEndsWithThePeersClose) {
    // No forcing of the other audio services after an incoming connection: none is registered.
    device->setServiceSupport(kServiceCapabilityNoForcing, kServiceSupportSupported, PropertyTime::now());
    for (const char* close : {"disconnect", "drop"}) {
        SCOPED_TRACE(close);
        events.clear();
        std::vector<std::string> r = peer("connect " + std::to_string(kPsm));
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(l2captest::field(r[0], 3), 0u) << r[0];
        const unsigned peerCid = l2captest::field(r[0], 1);
        const std::string cfm = waitPeer("cfm " + std::to_string(peerCid) + " ", 10000);
        ASSERT_NE(cfm, "");
        EXPECT_EQ(l2captest::field(cfm, 4), 0u) << cfm;
        ASSERT_TRUE(runUntil([&] { return serviceCount(kResultOk) == 1; })) << eventText();
        EXPECT_EQ(services->getConnectedServices(device), kServiceA2DP);
        EXPECT_TRUE(connections->isDeviceConnected(device));
        EXPECT_FALSE(connections->isOutgoingConnection(device));

        const std::string command = std::string(close) == "drop" ? "drop" : "disconnect " + std::to_string(peerCid);
        EXPECT_EQ(peer(command), std::vector<std::string>{"status 0"});
        ASSERT_TRUE(runUntil([&] { return servicePrefixCount(kDisconnected) == 1; })) << eventText();
        EXPECT_EQ(services->getConnectedServices(device), 0u);
        EXPECT_FALSE(connections->isDeviceConnected(device));
        EXPECT_FALSE(connections->hasRecord(device));
    }
}

// While the power is off the policy refuses the peer's channel: the peer's open fails and the
// managers hear nothing.
TEST_F(ServiceL2capTest, AChannelThePeerOpensIsRefusedWhilePoweredOff) {
    power.state = kPowerOff;
    std::vector<std::string> r = peer("connect " + std::to_string(kPsm));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(l2captest::field(r[0], 3), 0u) << r[0];
    const std::string cfm = waitPeer("cfm " + std::to_string(l2captest::field(r[0], 1)) + " ", 10000);
    ASSERT_NE(cfm, "");
    EXPECT_NE(l2captest::field(cfm, 4), 0u) << cfm;
    runUntil([] { return false; }, 300);
    EXPECT_TRUE(events.services().empty()) << eventText();
    EXPECT_FALSE(connections->hasRecord(device));
    EXPECT_TRUE(log.contains("rejecting incoming connection as Bluetooth power is not on"));
}

}  // namespace servicel2captest
