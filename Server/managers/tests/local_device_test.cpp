#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Server/managers/tests/LocalDeviceEvents.h"
#include "Server/managers/tests/ServiceFixture.h"
#include "platform/paths/paths.h"

namespace {

using namespace local_device_test;
using Texts = std::vector<std::string>;

// A local device of its own over the service fixture, with no stack running.
class LocalDeviceTest : public service_test::ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        LocalDevice::install(&local);
        local.init();
    }
    void TearDown() override {
        local.shutdown();
        LocalDevice::install(nullptr);
        ServiceFixture::TearDown();
    }
    LocalDevice local{&stack};
};

TEST_F(LocalDeviceTest, OneHandlePerSession) {
    EventSession a(local, "first"), b(local, "second");
    EXPECT_NE(a.handle, 0u);
    EXPECT_EQ(local.getHandle(a.session), a.handle);
    EXPECT_EQ(local.getHandle(a.handle), a.handle);
    EXPECT_NE(b.handle, a.handle);
    EXPECT_EQ(LocalDevice::fromHandle(a.handle), &local);
    EXPECT_EQ(LocalDevice::fromHandle(0), nullptr);
    EXPECT_EQ(LocalDevice::fromHandle(a.session), nullptr);
    EXPECT_EQ(local.getHandle(0), 0u);
    EXPECT_EQ(local.getHandle(0x7777), 0u);
}

TEST_F(LocalDeviceTest, RegistrationsCollapseByHandleAndCallbacks) {
    EventSession s(local);
    BTLocalDeviceCallbacks same;
    same.statusCallback = reinterpret_cast<BTCallback>(&statusCallback);
    same.leTestStoppedCallback = reinterpret_cast<BTCallback>(&leTestStoppedCallback);
    EXPECT_EQ(local.addCallbacks(s.handle, same, 0), 0);
    BTLocalDeviceCallbacks other;
    other.statusCallback = reinterpret_cast<BTCallback>(&otherCallback);
    EXPECT_EQ(local.addCallbacks(s.handle, other, 0), 0);
    EXPECT_EQ(local.addCallbacks(0x7777, other, 0), kLocalDeviceResultUnknownHandle);
    local.sendEvent(kLocalDevicePowerChanged, 0);
    EXPECT_EQ(s.events(), (Texts{"0:0", "other 0:0"}));
    EXPECT_EQ(local.removeCallbacks(s.handle, other), 0);
    local.sendEvent(kLocalDeviceAirplaneModeChanged, 0);
    EXPECT_EQ(s.events(), (Texts{"0:0", "other 0:0", "9:0"}));
}

TEST_F(LocalDeviceTest, ADetachedSessionGetsNothingAndLosesItsHandleAndVotes) {
    EventSession s(local);
    uint32_t handle = s.handle;
    local.setSessionWantsConnectable(handle, true);
    local.setSessionWantsDiscoverable(handle, true);
    SessionManager::instance()->detach(s.session);
    s.session = 0;
    local.sendEvent(kLocalDevicePowerChanged, 0);
    EXPECT_TRUE(s.events().empty());
    EXPECT_FALSE(local.ownsHandle(handle));
    EXPECT_FALSE(local.anySessionWantsConnectable());
    EXPECT_FALSE(local.anySessionWantsDiscoverable());
}

TEST_F(LocalDeviceTest, VotesCountOncePerHandle) {
    EventSession a(local, "first"), b(local, "second");
    // No stack runs: the votes are kept, the stack manager answers 111.
    EXPECT_EQ(local.setSessionWantsConnectable(a.handle, true), kStackResultNotReady);
    local.setSessionWantsConnectable(a.handle, true);
    local.setSessionWantsConnectable(b.handle, true);
    local.setSessionWantsConnectable(a.handle, false);
    EXPECT_TRUE(local.anySessionWantsConnectable());
    local.setSessionWantsConnectable(b.handle, false);
    EXPECT_FALSE(local.anySessionWantsConnectable());
    EXPECT_TRUE(log.contains("Session \"first\" wants connectability on"));
    EXPECT_TRUE(log.contains("Session \"first\" wants connectability off"));
}

TEST_F(LocalDeviceTest, BlacklistingIsTheLastVoteAndIsAnnouncedTwice) {
    EventSession s(local);
    EXPECT_EQ(local.setSessionWantsBlacklisting(s.handle, true), 0);
    EXPECT_TRUE(local.isBlacklistModeEnabled());
    // The stack manager's own event, and the local device's.
    EXPECT_EQ(s.events(), (Texts{"10:0", "10:0"}));
    local.setSessionWantsBlacklisting(s.handle, true);
    EXPECT_EQ(s.events().size(), 2u);
    local.setSessionWantsBlacklisting(s.handle, false);
    EXPECT_FALSE(local.isBlacklistModeEnabled());
    EXPECT_EQ(s.events().size(), 4u);
}

TEST_F(LocalDeviceTest, ConnectionsAndPowerBecomeEvents) {
    EventSession s(local);
    Device* d = device();
    connections->connectionAttempt(d, kServiceA2DP, kProfileA2dpSource, false);
    connections->connectionResult(d, kServiceA2DP, kProfileA2dpSource, 0);
    connections->disconnectionResult(d, kServiceA2DP, kProfileA2dpSource, 0, 0x13);
    settle();
    local.powerEvent(kPowerEventStateChanged, kPowerOn);
    EXPECT_EQ(s.events(), (Texts{"5:0", "5:0", "0:0"}));
    bool connected = true;
    local.hasConnections(&connected);
    EXPECT_FALSE(connected);
}

TEST_F(LocalDeviceTest, APowerPromptOnlyWhilePoweredOff) {
    EXPECT_EQ(local.showPowerPrompt("com.example.app"), kLocalDeviceResultPowerPromptWhilePowered);
    power.state = kPowerOff;
    EXPECT_EQ(local.showPowerPrompt("com.example.app"), 0);
    EXPECT_TRUE(log.contains("Displaying power prompt on behalf of application \"com.example.app\""));
}

TEST_F(LocalDeviceTest, BlacklistNamesStopAtTheCapacity) {
    std::vector<Device*> devices;
    for (uint8_t i = 1; i <= 7; ++i) {
        Device* d = device(i);
        d->setName("Device " + std::to_string(i), PropertyTime::now());
        connections->connectionAttempt(d, kServiceA2DP, kProfileA2dpSource, false);
        connections->connectionResult(d, kServiceA2DP, kProfileA2dpSource, 0);
    }
    device(3)->setUserDefinedName("Kitchen");
    device(4)->setName(std::string(300, 'x'), PropertyTime::now());
    std::vector<std::string> names;
    local.getBlacklistNames(names, 6);
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "Device 1");
    EXPECT_EQ(names[2], "Kitchen");
    EXPECT_EQ(names[3].size(), 247u);
    EXPECT_TRUE(log.contains("More than 6 classicdevices connected, skipping blacklist name return"));
}

TEST_F(LocalDeviceTest, TraceDirectoriesStayBelowTheAllowedRootsWithoutLinks) {
    std::string logs = LocalDevice::traceDirectoryRoots()[0];
    ASSERT_TRUE(platform::paths::makeDirectories(logs + "/kept"));
    ASSERT_TRUE(platform::paths::makeDirectories(root.path() + "/elsewhere"));
    ASSERT_EQ(::symlink((root.path() + "/elsewhere").c_str(), (logs + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(logs.c_str(), (root.path() + "/to-logs").c_str()), 0);
    struct Row {
        std::string directory;
        int result;
    } rows[] = {
        {"relative/dir", 3},
        {logs + "/missing", 3},
        {root.path() + "/elsewhere", 3},
        {logs + "/link", 3},                         // a link out of the root
        {root.path() + "/to-logs/kept", 3},          // a link into it
        {logs + "/kept/../../../../../../tmp", 3},  // climbing out
        {"/tmp", 3},
    };
    for (const Row& r : rows) {
        std::string name = "untouched";
        EXPECT_EQ(local.stopHCITraces(r.directory, &name), r.result) << r.directory;
        EXPECT_EQ(name, "untouched");
    }
    EXPECT_TRUE(log.contains("Refusing HCI trace directory"));
    // An allowed directory passes the check; with no trace running the stop then fails (1).
    EXPECT_EQ(local.stopHCITraces(logs + "/kept", nullptr), 1);
    EXPECT_EQ(local.stopHCITraces(logs + "/kept/./", nullptr), 1);
    power.state = kPowerOff;
    EXPECT_EQ(local.stopHCITraces("/tmp", nullptr), 1);
    EXPECT_EQ(local.startHCITraces(), 1);
}

TEST(LocalDeviceEventText, NamesEveryEvent) {
    EXPECT_STREQ(localDeviceEventText(0), "power changed");
    EXPECT_STREQ(localDeviceEventText(10), "blacklist mode changed");
    EXPECT_STREQ(localDeviceEventText(11), "unknown");
}

}  // namespace
