// The accessory control profile against the scripted accessory on a second host stack over the
// virtual air: what the profile sends when the accessory connects and when its settings change,
// byte for byte as the accessory receives them, and what the accessory's reports become.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "Server/accessory/hxlp/HXLPProfile.h"
#include "Server/accessory/hxlp/hxlp.h"
#include "Server/accessory/hxlp/hxp.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "stack/profiles/sdp_client.h"
#include "stack/profiles/sdp_server.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/accessory/hxlp_accessory.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::recorder;

void peerSetUp() {
    OI_SDPServer_RegisterDefaultConfig();
    OI_SDPServer_Init(nullptr);
    acctest::setUpAccessory(acctest::kDefaultPsm, [](const std::string& line) { recorder.events.push_back(line); });
}
bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR&, std::vector<std::string>& out) {
    return acctest::serve(verb, in, out);
}
const l2captest::PeerVerbs kVerbs = {peerSetUp, peerServe};
const bool kVerbsAdded = l2captest::addPeerVerbs(&kVerbs);

class NoBattery : public AccessoryBattery {
  public:
    void setPartIdentifier(uint32_t) override {}
    void setGroupIdentifier(const std::string&) override {}
    void setPartName(const std::string&) override {}
    void publish(const std::string&) override { ++published; }
    static inline std::atomic<int> published{0};
};

class HXLPProfileAirTest : public l2captest::TwoStackFixture {
  protected:
    void SetUp() override {
        (void)kVerbsAdded;
        SystemMonitor::install(monitor.get());
        settings = std::make_unique<DeviceSettings>();
        DeviceSettings::install(settings.get());
        manager = std::make_unique<DeviceManager>();
        DeviceManager::install(manager.get());
        OI_SDPClient_RegisterDefaultConfig();
        TwoStackFixture::SetUp();
        OI_StackLock();
        HXP_ResetAll();
        HXLP_ResetAll();
        OI_StackUnlock();
        profile = HXLPProfile::instance();
        NoBattery::published = 0;
        profile->setBatteryFactory([](Device*) { return std::make_unique<NoBattery>(); });
        accessory = manager->getDevice(peerAddr, true);
    }
    void TearDown() override {
        HXLPService::instance()->getWorkQueue()->sync([] {});
        {
            MutexGuard g(profile->connectionsMutex);
            profile->connections().clear();
        }
        profile->setBatteryFactory({});
        TwoStackFixture::TearDown();
        HXP_ResetAll();
        HXLP_ResetAll();
        DeviceManager::install(nullptr);
        manager.reset();
        DeviceSettings::install(nullptr);
        settings.reset();
        SystemMonitor::install(nullptr);
    }
    // Runs our stack until the profile's state satisfies `done`. The profile's mutex comes
    // before the stack lock, so it is asked with the stack lock released.
    bool until(const std::function<bool()>& done) {
        for (int i = 0; i < 250; ++i) {
            HXLPService::instance()->getWorkQueue()->sync([] {});
            if (done()) return true;
            waitOursUntil([] { return false; }, 20);
        }
        return false;
    }
    // The profile connects (the PSM found by SDP) and the connected event has run.
    void connect() {
        OI_StackLock();
        const int r = profile->connect(accessory);
        OI_StackUnlock();
        ASSERT_EQ(r, 0);
        ASSERT_TRUE(until([&] { return profile->connectionCount() == 1; })) << "not connected";
    }
    std::string nextMessage() {
        const std::string line = waitPeer("hxlp rx ");
        return line.empty() ? "" : line.substr(8);
    }

    zelko::testing::ScratchRoot root;
    std::unique_ptr<PlatformSystemMonitor> monitor = std::make_unique<PlatformSystemMonitor>();
    std::unique_ptr<DeviceSettings> settings;
    std::unique_ptr<DeviceManager> manager;
    HXLPProfile* profile = nullptr;
    Device* accessory = nullptr;
};

TEST_F(HXLPProfileAirTest, ConnectingSendsTheSettings) {
    struct Case {
        const char* what;
        uint32_t micMode;
        bool inEar;
        std::vector<std::string> messages;
    } cases[] = {
        {"defaults", 0, true, {"0f00ffffffff", "09000100000000", "09000a02000000", "09000600000000", "0d00"}},
        {"fixed left, in-ear detection off",
         2,
         false,
         {"0f00fffffdff", "09000102000000", "09000a01000000", "09000600000000", "0d00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        accessory->setMicMode(c.micMode);
        accessory->setInEarDetection(c.inEar);
        connect();
        for (const std::string& m : c.messages) EXPECT_EQ(nextMessage(), m);
        ASSERT_EQ(peer("hxp bye"), std::vector<std::string>{"status 0"});
        ASSERT_TRUE(until([&] { return profile->connectionCount() == 0; }));
    }
}

TEST_F(HXLPProfileAirTest, SettingsAndCommandsWhileConnected) {
    connect();
    for (int i = 0; i < 5; ++i) nextMessage();
    // The microphone mode and double tap are stored only; in-ear detection is sent.
    EXPECT_EQ(profile->setMicMode(accessory, 1), 312);
    EXPECT_EQ(profile->setDoubleTapActionEx(accessory, 2, 1), 1);
    EXPECT_EQ(profile->setInEarDetection(accessory, false), 0);
    EXPECT_EQ(nextMessage(), "0f00fffffdff");
    EXPECT_EQ(nextMessage(), "09000a01000000");
    const uint8_t data[2] = {0xAA, 0xBB};
    EXPECT_EQ(profile->sendCustomMessage(accessory, 9, 2, data), 0);
    EXPECT_EQ(nextMessage(), "170009000200aabb");
    EXPECT_EQ(profile->sendControlCommand(accessory, 12, 0x0201), 0);
    EXPECT_EQ(nextMessage(), "09000c01020000");
    EXPECT_EQ(profile->setConnectionOwnership(bdAddrToString(accessory->address()), true), 0);
    EXPECT_EQ(nextMessage(), "09000601000000");
    // Nothing else went out: no message of the two stored settings.
    EXPECT_EQ(countPeer("hxlp rx "), 10u);
}

TEST_F(HXLPProfileAirTest, ReportsFromTheAccessory) {
    connect();
    ASSERT_EQ(peer("hxlp 0400" "02" "0400500100" "0800320000"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(until([] { return NoBattery::published == 2; }));
    ASSERT_EQ(peer("hxlp 0600" "0a0c"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(until([&] { return profile->getSecondaryInEarStatus(accessory) == 1; }));
    EXPECT_EQ(profile->getPrimaryInEarStatus(accessory), 0);
    // The accessory ends it: the record and its batteries go.
    ASSERT_EQ(peer("hxp bye"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(until([&] { return profile->connectionCount() == 0; }));
}

}  // namespace
