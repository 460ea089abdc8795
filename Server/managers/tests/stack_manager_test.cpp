#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Server/managers/StackManager.h"
#include "Server/managers/tests/FixedSystemMonitor.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/core/WorkQueue.h"
#include "platform/sysstate/SystemState.h"
#include "Server/core/Locks.h"
#include "Server/platform/DebugSettings.h"
#include "stack/profiles/sdp_db.h"
#include "stack/runtime/fatal.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/TestHost.h"
#include "stack/classic/devmgr_settings.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

namespace vc = zelko::testing::vcontroller;
using Bytes = std::vector<uint8_t>;

// Debug settings from a table, in place of the preference domain.
class TableSettings : public DebugSettings {
  public:
    std::map<std::string, int64_t> ints;
    std::map<std::string, bool> bools;
    bool getBool(const std::string& section, const std::string& key, bool& out) override {
        auto it = bools.find(section + "/" + key);
        if (it == bools.end()) return false;
        out = it->second;
        return true;
    }
    bool getInt(const std::string& section, const std::string& key, int64_t& out) override {
        auto it = ints.find(section + "/" + key);
        if (it == ints.end()) return false;
        out = it->second;
        return true;
    }
};

using NamedHost = FixedSystemMonitor;

int g_endings = 0;
void recordEnding(OI_TERMINATE_KIND, int) {
    ++g_endings;
}
OI_BOOL customerBuild() {
    return FALSE;
}

// What a listener saw, with the manager's state at that moment.
struct Recorder : StackEventListener {
    StackManager* manager = nullptr;
    std::vector<std::string> events;
    void record(const char* what) { events.push_back(std::string(what) + ":" + stackStateText(manager->state())); }
    void stackWillStart() override { record("willStart"); }
    void stackDidStart() override { record("didStart"); }
    void stackWillStop() override { record("willStop"); }
    void stackDidStop() override { record("didStop"); }
};

class StackManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_endings = 0;
        OI_Fatal_SetTerminator(recordEnding);
        OI_SetBuildKindQuery(customerBuild);
        setenv("HOME", (root.path() + "/home/mobile").c_str(), 1);
        DebugSettings::install(&settings);
        SystemMonitor::install(&monitor);
    }
    void TearDown() override {
        if (manager.state() == STACK_READY) manager.stop();
        SystemMonitor::install(nullptr);
        DebugSettings::install(nullptr);
        OI_Fatal_SetTerminator(nullptr);
        OI_SetBuildKindQuery(nullptr);
        unsetenv("BT_HCI_TRANSPORT");
    }
    vc::Controller& useController(const vc::ControllerConfig& config = {}) {
        controller = &air.addController(config);
        std::string base = root.path() + "/ctrl";
        EXPECT_TRUE(controller->openFifos(base));
        setenv("BT_HCI_TRANSPORT", ("VIRT:VIRT:" + base).c_str(), 1);
        return *controller;
    }
    int start() {
        if (!controller) useController();
        return manager.start();
    }
    // A start after a stop, on a fresh host link of the same controller.
    int restart() {
        std::string base = root.path() + "/ctrl" + std::to_string(++links);
        EXPECT_TRUE(controller->openFifos(base));
        setenv("BT_HCI_TRANSPORT", ("VIRT:VIRT:" + base).c_str(), 1);
        return manager.start();
    }
    int links = 0;
    std::vector<Bytes> commands(uint16_t opcode) const {
        std::vector<Bytes> out;
        for (const auto& p : controller->received())
            if (p.type == 1 && p.opcode() == opcode && p.data.size() >= 3)
                out.emplace_back(p.data.begin() + 3, p.data.end());
        return out;
    }
    // The configuration's last writes may still be on their way to the controller when the
    // start returns.
    bool eventuallySent(uint16_t opcode) const {
        for (int i = 0; i < 500 && commands(opcode).empty(); ++i) usleep(2000);
        return !commands(opcode).empty();
    }
    Bytes lastCommand(uint16_t opcode) const {
        eventuallySent(opcode);
        auto all = commands(opcode);
        return all.empty() ? Bytes{} : all.back();
    }

    zelko::testing::ScratchRoot root;
    TableSettings settings;
    NamedHost monitor;
    vc::Air air;
    vc::Controller* controller = nullptr;
    StackManager manager;
};

TEST_F(StackManagerTest, StartsAndStopsWithListenersAroundEachTransition) {
    monitor.hostname = "Korvel";
    Recorder recorder;
    recorder.manager = &manager;
    manager.addListener(&recorder);
    BD_ADDR address;
    std::string name;
    EXPECT_EQ(manager.getLocalAddress(address), 111);
    EXPECT_EQ(manager.stop(), 0);  // already stopped
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(manager.state(), STACK_READY);
    EXPECT_EQ(g_endings, 0);
    ASSERT_EQ(manager.getLocalAddress(address), 0);
    vc::Address wire = controller->address();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(address.addr[i], wire.wire[5 - i]);
    ASSERT_EQ(manager.getLocalName(name), 0);
    EXPECT_EQ(name, "Korvel");
    EXPECT_EQ(manager.start(), 110);  // already running: nothing changes
    EXPECT_EQ(manager.state(), STACK_READY);
    EXPECT_EQ(manager.stop(), 0);
    EXPECT_EQ(manager.state(), STACK_OFF);
    EXPECT_EQ(manager.getLocalName(name), 111);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"willStart:STACK_BUSY", "didStart:STACK_READY",
                                                         "willStop:STACK_BUSY", "didStop:STACK_OFF"}));
    // A second start on the same controller runs the whole start-up again.
    recorder.events.clear();
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(recorder.events.size(), 2u);
    manager.removeListener(&recorder);
    EXPECT_EQ(manager.stop(), 0);
    EXPECT_EQ(recorder.events.size(), 2u);
}

// Start and stop asked for while a transition runs are turned away, and so are the identity
// reads, even with the address already read from the controller.
TEST_F(StackManagerTest, TurnsAwayRequestsWhileBusy) {
    struct Reentrant : StackEventListener {
        StackManager* manager;
        std::vector<int> results;
        void stackWillStart() override {
            BD_ADDR a;
            results = {manager->start(), manager->stop(), manager->getLocalAddress(a)};
        }
        void stackWillStop() override { results.push_back(manager->start()); }
    } reentrant;
    reentrant.manager = &manager;
    manager.addListener(&reentrant);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(reentrant.results, (std::vector<int>{111, 111, 111}));
    ASSERT_EQ(manager.stop(), 0);
    EXPECT_EQ(reentrant.results, (std::vector<int>{111, 111, 111, 111}));
    manager.removeListener(&reentrant);
}

// The real monitor: the name comes from the system configuration store.
TEST_F(StackManagerTest, TheControllerIsNamedAfterTheConfigurationStore) {
    ASSERT_TRUE(platform::sysstate::setConfigValue(platform::sysstate::kComputerNameKey,
                                                   platform::Value("Store Named Watch")));
    PlatformSystemMonitor real;
    SystemMonitor::install(&real);
    ASSERT_EQ(start(), 0);
    Bytes name = lastCommand(0x0C13);
    ASSERT_EQ(name.size(), 248u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data())), "Store Named Watch");
    std::string got;
    ASSERT_EQ(manager.getLocalName(got), 0);
    EXPECT_EQ(got, "Store Named Watch");
    // Another device on the air asks for the name. The daemon does not make the controller
    // connectable yet, so the test does.
    {
        StackLockGuard lock;
        ASSERT_EQ(OI_DEVMGR_WriteConnectability([](OI_STATUS, OI_UINT8) {}, 1), OI_OK);
    }
    for (int i = 0; i < 200 && commands(0x0C1A).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    vc::Controller& peer = air.addController();
    vctest::TestHost host{peer.openSocketPair()};
    host.command(0x0C03);
    const vc::Address ours = controller->address();
    vctest::Bytes target(ours.wire.begin(), ours.wire.end());
    using vctest::operator+;
    ASSERT_EQ(host.statusCommand(0x0419, target + vctest::Bytes{1, 0} + vctest::le16(0)), 0);
    auto answer = host.event(0x07);
    ASSERT_TRUE(answer);
    vctest::Bytes p = answer->params();
    ASSERT_EQ(p.size(), 255u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 7)), "Store Named Watch");
    manager.stop();
    for (int i = 0; i < 3; ++i) rootQueue().sync([] {});
    SystemMonitor::install(&monitor);
}

TEST_F(StackManagerTest, ConfiguresTheControllerWithTheStaticSettingsNameAndEir) {
    monitor.hostname = "Wrist of Ada";
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(lastCommand(0x0C16), (Bytes{0xA0, 0x1F}));  // connection accept timeout
    EXPECT_EQ(lastCommand(0x0C18), (Bytes{0x00, 0x20}));  // page timeout
    EXPECT_EQ(lastCommand(0x0C1E), (Bytes{0x00, 0x08, 0x12, 0x00}));  // inquiry scan activity
    EXPECT_EQ(lastCommand(0x0C43), Bytes{1});                          // interlaced inquiry scan
    EXPECT_EQ(lastCommand(0x0C45), Bytes{2});                          // extended inquiry results
    EXPECT_EQ(lastCommand(0x0C47), Bytes{1});                          // interlaced page scan
    Bytes name = lastCommand(0x0C13);
    ASSERT_EQ(name.size(), 248u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data())), "Wrist of Ada");
    Bytes eir = lastCommand(0x0C52);
    ASSERT_EQ(eir.size(), 241u);
    EXPECT_EQ(eir[0], 1);  // FEC required
    Bytes element{13, 0x09};
    for (char c : std::string("Wrist of Ada")) element.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(Bytes(eir.begin() + 1, eir.begin() + 1 + static_cast<long>(element.size())), element);
    std::string got;
    ASSERT_EQ(manager.getLocalName(got), 0);
    EXPECT_EQ(got, "Wrist of Ada");
}

// A controller that rejects one static setting with an HCI error still starts.
TEST_F(StackManagerTest, AnHciErrorOnAStaticSettingIsIgnored) {
    useController().failCommand(0x0C18, 0x12);  // invalid parameters on Write Page Timeout
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(manager.state(), STACK_READY);
    EXPECT_EQ(g_endings, 0);
    EXPECT_FALSE(commands(0x0C13).empty());  // the chain went on to the name
}

TEST_F(StackManagerTest, AControllerWithoutEirGetsTheClassAndSecurityButNoEir) {
    vc::ControllerConfig config;
    config.lmpVersion = 3;
    useController(config);
    settings.ints["Device/ClassOfDevice"] = 12;
    ASSERT_EQ(start(), 0);
    EXPECT_TRUE(eventuallySent(0x0C24));
    EXPECT_TRUE(commands(0x0C52).empty());
    EXPECT_FALSE(commands(0x0C13).empty());
}

// The class-of-device codes against the Baseband assigned numbers: major device class in bits
// 12-8, minor in bits 7-2.
TEST_F(StackManagerTest, ClassOfDeviceFollowsThePlatformCode) {
    constexpr uint32_t kMajorComputer = 1, kMajorPhone = 2, kMajorAudioVideo = 4;
    constexpr uint32_t kComputerHandheld = 4, kPhoneSmartphone = 3, kAvPortableAudio = 7, kAvGamingToy = 18;
    struct Case {
        int code;
        bool written;
        uint32_t major, minor;
    } cases[] = {
        {8, true, kMajorComputer, kComputerHandheld}, {12, true, kMajorPhone, kPhoneSmartphone},
        {21, true, kMajorAudioVideo, kAvPortableAudio}, {40, true, kMajorAudioVideo, kAvGamingToy},
        {0, false, 0, 0}, {38, false, 0, 0}, {-1, false, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t major = 0, minor = 0;
        ASSERT_EQ(classOfDeviceForCode(c.code, major, minor), c.written) << c.code;
        if (!c.written) continue;
        EXPECT_EQ(major >> 8, c.major) << c.code;
        EXPECT_EQ(minor >> 2, c.minor) << c.code;
    }
    // On the controller: the code's class goes out in Write Class of Device.
    settings.ints["Device/ClassOfDevice"] = 21;
    ASSERT_EQ(start(), 0);
    Bytes cod = lastCommand(0x0C24);
    ASSERT_EQ(cod.size(), 3u);
    EXPECT_EQ(static_cast<uint32_t>(cod[1] & 0x1F), kMajorAudioVideo);
    EXPECT_EQ(static_cast<uint32_t>(cod[0] >> 2), kAvPortableAudio);
}

TEST_F(StackManagerTest, AnOtherCodeLeavesTheClassOfDeviceAlone) {
    settings.ints["Device/ClassOfDevice"] = 38;
    ASSERT_EQ(start(), 0);
    EXPECT_TRUE(commands(0x0C24).empty());
}

// Without a controller the core stack does not come up: 110, back to off, no listener told.
TEST_F(StackManagerTest, ACoreStackThatCannotStartLeavesTheStateOff) {
    Recorder recorder;
    recorder.manager = &manager;
    manager.addListener(&recorder);
    setenv("BT_HCI_TRANSPORT", ("VIRT:VIRT:" + root.path() + "/nothing-here").c_str(), 1);
    EXPECT_EQ(manager.start(), 110);
    EXPECT_EQ(manager.state(), STACK_OFF);
    EXPECT_TRUE(recorder.events.empty());
    manager.removeListener(&recorder);
}

// The Device ID record the start registers: (handle, vendor id, vendor id source), or none.
std::optional<std::array<OI_UINT32, 3>> deviceIdRecord() {
    StackLockGuard lock;
    OI_DATAELEM pnp = OI_ELEMENT_UUID16(0x1200);
    OI_UINT16 position = 0;
    OI_UINT32 handle = 0;
    if (OI_SDPDB_ServiceSearch(&pnp, 1, &position, &handle) != OI_OK) return std::nullopt;
    std::array<OI_UINT32, 3> out{handle, 0, 0};
    for (int i = 0; i < 2; ++i) {
        OI_DATAELEM id = OI_ELEMENT_UINT16(i == 0 ? 0x0201 : 0x0205);
        OI_UINT32 at = 0;
        const OI_SDP_ATTRIBUTE* attribute = nullptr;
        if (AttributeSearch(handle, &id, 1, &at, &attribute) != OI_OK || !attribute) return std::nullopt;
        out[i + 1] = attribute->value.value.uint;
    }
    return out;
}

TEST_F(StackManagerTest, TheDeviceIdRecordLivesWhileTheStackRuns) {
    ASSERT_EQ(start(), 0);
    auto record = deviceIdRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)[1], 76u);  // vendor id
    EXPECT_EQ((*record)[2], 1u);   // assigned by the Bluetooth SIG
    ASSERT_EQ(manager.stop(), 0);
    EXPECT_FALSE(OI_SDPDB_IsInitialized());
    // Started again, the record is registered again.
    ASSERT_EQ(restart(), 0);
    EXPECT_TRUE(deviceIdRecord());
}

TEST(StackManagerResult, StatusesMapToClientResults) {
    struct Case {
        OI_STATUS status;
        int offset;
        int result;
    } cases[] = {
        {0, 10000, 0},      {0, 0, 0},           {112, 0, 307},      {150, 10000, 307},  {151, 0, 307},
        {122, 10000, 312},  {437, 0, 307},       {558, 0, 307},      {559, 0, 307},      {704, 0, 307},
        {708, 0, 307},      {716, 0, 307},       {705, 10000, 158},  {706, 0, 151},      {711, 0, 314},
        {714, 0, 162},      {724, 10000, 162},   {723, 0, 166},      {734, 0, 307},      {832, 0, 307},
        {834, 0, 307},      {925, 0, 158},       {1217, 0, 307},     {1334, 0, 307},     {1339, 10000, 310},
        {1814, 0, 307},     {2043, 0, 307},      {2604, 0, 307},     {3312, 0, 307},     {5014, 10000, 307},
        {700, 10000, 10700}, {101, 0, 101},      {707, 10000, 10707}, {0xFFFF, 10000, 75535},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StackManager::resultFromStatus(c.status, c.offset), c.result) << c.status << " + " << c.offset;
}

TEST(StackManagerState, StateTexts) {
    EXPECT_STREQ(stackStateText(STACK_OFF), "STACK_OFF");
    EXPECT_STREQ(stackStateText(STACK_READY), "STACK_READY");
    EXPECT_STREQ(stackStateText(STACK_BUSY), "STACK_BUSY");
    EXPECT_STREQ(stackStateText(3), "Unknown State");
}

}  // namespace
