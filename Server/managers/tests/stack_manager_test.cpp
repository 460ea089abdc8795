#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/syscall.h>

#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Server/managers/StackManager.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/PowerManager.h"
#include "stack/classic/devmgr.h"
#include "stack/hci/hci_api.h"
#include "Server/managers/Restart.h"
#include "Server/managers/tests/LocalDeviceEvents.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/ClassicServices.h"
#include "Server/core/DaemonCore.h"
#include "Server/platform/Chipset.h"
#include "stack/hci/hci_cmd.h"
#include "stack/l2cap/chanman.h"
#include "stack/le/le_quasp.h"
#include "stack/le/le_signal.h"
#include "Server/platform/tests/LogCapture.h"
#include "Server/managers/tests/ControllerCommands.h"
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
    std::map<std::string, int32_t> ints;
    std::map<std::string, bool> bools;
    bool getBool(const std::string& section, const std::string& key, bool& out) override {
        auto it = bools.find(section + "/" + key);
        if (it == bools.end()) return false;
        out = it->second;
        return true;
    }
    bool getInt(const std::string& section, const std::string& key, int32_t& out) override {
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
    std::vector<Bytes> commands(uint16_t opcode) const { return controller_commands::sent(*controller, opcode); }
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
    // The host-name source it started for the stack is stopped again.
    EXPECT_EQ(monitor.starts[kMonitorHostname], 1);
    EXPECT_EQ(monitor.stops[kMonitorHostname], 1);
    manager.removeListener(&recorder);
}

// On an LE-only controller the daemon's device configuration skips what the controller lacks.
TEST_F(StackManagerTest, StartsOnAnLeOnlyController) {
    monitor.hostname = "Korvel";
    settings.ints["Device/ClassOfDevice"] = 12;
    useController().setLeOnly(true);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(manager.state(), STACK_READY);
    EXPECT_EQ(g_endings, 0);
    for (uint16_t classic : {0x0C13, 0x0C52, 0x0C24}) EXPECT_TRUE(commands(classic).empty()) << classic;
}

// The security manager's start decides whether Write Secure Connections Host Support goes out:
// the setting read for a start rules that start, off and on again.
TEST_F(StackManagerTest, TheClassicSecureConnectionsSettingRulesTheStartThatReadsIt) {
    constexpr uint16_t kWriteScHostSupport = 0x0C7A;
    settings.bools["Stack/disableClassicSecureConnections"] = true;
    ASSERT_EQ(start(), 0);
    // The configuration's writes come after the security manager's start.
    ASSERT_TRUE(eventuallySent(0x0C47));
    EXPECT_TRUE(commands(kWriteScHostSupport).empty());
    ASSERT_EQ(manager.stop(), 0);
    settings.bools["Stack/disableClassicSecureConnections"] = false;
    ASSERT_EQ(restart(), 0);
    ASSERT_TRUE(eventuallySent(kWriteScHostSupport));
    EXPECT_EQ(commands(kWriteScHostSupport).back(), Bytes{1});
    ASSERT_EQ(manager.stop(), 0);
    settings.bools["Stack/disableClassicSecureConnections"] = true;
    controller->clearLogs();
    ASSERT_EQ(restart(), 0);
    ASSERT_TRUE(eventuallySent(0x0C47));
    EXPECT_TRUE(commands(kWriteScHostSupport).empty());
}

OI_BOOL internalBuild() {
    return TRUE;
}

// The controller of id 10 takes the CoEx debug counters in one octet: a value that does not
// fit is not sent cut.
TEST_F(StackManagerTest, CoexDebugCountersGoOutOnlyWhenTheyFitTheirOctet) {
    struct CoexChipset : Chipset {
        std::vector<int> sent;
        uint32_t chipId() const override { return 10; }
        int registerVendorCallbacks() override { return 0; }
        int enableCoexDebugCounters(uint8_t value) override {
            sent.push_back(value);
            return 0;
        }
    } chip;
    struct Installed {
        explicit Installed(Chipset* c) { Chipset::install(c); }
        ~Installed() {
            Chipset::install(nullptr);
            OI_SetBuildKindQuery(customerBuild);
        }
    } installed(&chip);
    OI_SetBuildKindQuery(internalBuild);
    settings.bools["HCI/lmpRouting"] = false;
    const struct {
        int32_t value;
        std::vector<int> sent;
    } rows[] = {{1, {1}}, {255, {255}}, {256, {}}, {70000, {}}, {0, {}}};
    bool first = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        chip.sent.clear();
        settings.ints["CoEx/EnableDebugCounters"] = row.value;
        ASSERT_EQ(first ? start() : restart(), 0);
        first = false;
        EXPECT_EQ(chip.sent, row.sent);
        ASSERT_EQ(manager.stop(), 0);
    }
}

// The client interfaces' chipset requests reach the chipset's operations with their values in
// order; the raw RSSI goes by the classic link's handle and needs a link.
TEST_F(StackManagerTest, ClientChipsetRequestsReachTheChipset) {
    struct DiversityChipset : Chipset {
        std::vector<int> diversity;
        std::array<uint8_t, 16> syncPeer{};
        int syncPeriod = -1, rssiReads = 0;
        uint32_t chipId() const override { return 10; }
        int registerVendorCallbacks() override { return 0; }
        int setAntennaDiversity(uint16_t action, uint8_t handle, uint8_t enable, int8_t divThreshold,
                                int8_t switchThreshold, uint16_t duration, uint16_t timeout, uint8_t packets,
                                int8_t fav, int8_t bak, int8_t instantFav, int8_t instantBak, uint16_t& length,
                                uint8_t* response) override {
            diversity = {action, handle, enable, divThreshold, switchThreshold, duration, timeout, packets,
                         fav, bak, instantFav, instantBak, length};
            const uint8_t answer[6] = {1, 0x21, 0xFD, 0, handle, 0};
            std::copy(answer, answer + 6, response);
            length = 6;
            return 0;
        }
        int btSync(const std::array<uint8_t, 16>& peer, uint16_t period) override {
            syncPeer = peer;
            syncPeriod = period;
            return 0;
        }
        int readRawRssi(uint16_t, int8_t&) override {
            ++rssiReads;
            return 0;
        }
    } chip;
    struct Installed {
        explicit Installed(Chipset* c) { Chipset::install(c); }
        ~Installed() { Chipset::install(nullptr); }
    } installed(&chip);
    ASSERT_EQ(start(), 0);
    ChipsetApi* api = classicServices().chipset;
    AntennaDiversityRequest r;
    r.action = 1;
    r.connHandle = 11;
    r.antennaDiversityEnable = 1;
    r.diversityRssiThreshold = -60;
    r.rssiSwitchThreshold = -70;
    r.switchDecisionDuration = 20;
    r.deepFadingTimeout = 30;
    r.packetOnFavorite = 5;
    r.rssiFav = -50;
    r.rssiBak = -55;
    r.instantRssiFav = -52;
    r.instantRssiBak = -57;
    uint8_t response[26] = {};
    uint8_t length = sizeof response;
    EXPECT_EQ(api->antennaDiversity(r, response, length, true), 0);
    EXPECT_EQ(chip.diversity, (std::vector<int>{1, 11, 1, -60, -70, 20, 30, 5, -50, -55, -52, -57, 26}));
    EXPECT_EQ(length, 6);
    EXPECT_EQ(response[4], 11);
    const std::array<uint8_t, 16> peer{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    api->startBluetoothSync(peer, 40);
    EXPECT_EQ(chip.syncPeer, peer);
    EXPECT_EQ(chip.syncPeriod, 40);
    int8_t rssi = 0;
    EXPECT_EQ(api->readRawRssi(BdAddr{1, 2, 3, 4, 5, 6}, rssi), OI_DEVMGR_NO_CONNECTION);
    EXPECT_EQ(chip.rssiReads, 0);
    ASSERT_EQ(manager.stop(), 0);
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


// ---- Scan modes, name, EIR, blacklist, controller trouble -------------------------------------

using Texts = std::vector<std::string>;
constexpr uint16_t kWriteScanEnable = 0x0C1A;
constexpr uint16_t kWriteLocalName = 0x0C13;
constexpr uint16_t kWriteEir = 0x0C52;

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        usleep(2000);
    }
    return condition();
}

// A started stack with a local device whose one session registered for events.
class ScanModeTest : public StackManagerTest {
  protected:
    void SetUp() override {
        StackManagerTest::SetUp();
        LocalDevice::install(&local);
        setRestartHandler([this](OI_STATUS s) {
            std::lock_guard<std::mutex> l(restartMutex);
            restarts.push_back(s);
        });
    }
    void TearDown() override {
        settle();
        StackManagerTest::TearDown();
        settle();
        session.reset();
        local.shutdown();
        LocalDevice::install(nullptr);
        setRestartHandler({});
        DaemonCore::instance()->setBlacklistEnabledTime(0);
        lowEnergyQueue().sync([] {});
    }
    void startWithSession() {
        session = std::make_unique<local_device_test::EventSession>(local);
        handle = session->handle;
        ASSERT_EQ(start(), 0);
        // The start's own connectability round.
        ASSERT_TRUE(eventually([&] { return has("3:121"); }));
    }
    // Runs what the manager posted to the root queue and what the LE side was told.
    void settle() {
        for (int i = 0; i < 3; ++i) rootQueue().sync([] {});
        lowEnergyQueue().sync([] {});
    }
    Texts events() { return session ? session->events() : Texts{}; }
    bool has(const std::string& e) {
        Texts v = events();
        return std::find(v.begin(), v.end(), e) != v.end();
    }
    size_t count(const std::string& e) {
        Texts v = events();
        return static_cast<size_t>(std::count(v.begin(), v.end(), e));
    }
    uint8_t scanEnable() {
        auto all = commands(kWriteScanEnable);
        return all.empty() || all.back().empty() ? 0xFF : all.back()[0];
    }
    std::vector<OI_STATUS> restartsSeen() {
        std::lock_guard<std::mutex> l(restartMutex);
        return restarts;
    }

    std::string log() { return capture.text(); }
    // A start of another manager on a fresh host link of the controller.
    int startOn(StackManager& m) {
        if (!controller) useController();
        std::string base = root.path() + "/other" + std::to_string(++links);
        EXPECT_TRUE(controller->openFifos(base));
        setenv("BT_HCI_TRANSPORT", ("VIRT:VIRT:" + base).c_str(), 1);
        return m.start();
    }

    // A second controller on the air connects to the local device, which the session makes
    // connectable; `address` is the peer's, as the link layer holds it.
    void connectPeer(BD_ADDR& address) {
        local.setSessionWantsConnectable(handle, true);
        ASSERT_TRUE(eventually([&] { return has("3:0"); }));
        vc::Controller& peer = air.addController();
        peerHost = std::make_unique<vctest::TestHost>(peer.openSocketPair());
        using vctest::operator+;
        peerHost->command(0x0C03);
        const vc::Address ours = controller->address();
        vctest::Bytes target(ours.wire.begin(), ours.wire.end());
        ASSERT_EQ(peerHost->statusCommand(0x0405, target + vctest::le16(0xCC18) + vctest::Bytes{1, 0} +
                                                      vctest::le16(0) + vctest::Bytes{1}),
                  0);
        auto connected = peerHost->event(0x03, std::chrono::milliseconds(10000));
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->params()[0], 0);
        const vc::Address theirs = peer.address();
        for (int i = 0; i < 6; ++i) address.addr[i] = theirs.wire[5 - i];
        ASSERT_TRUE(eventually([&] {
            StackLockGuard lock;
            OI_HCI_CONNECTION* link = nullptr;
            return OI_DEVMGR_GetAclHandleFromAddr(&address, &link) == OI_OK;
        }));
    }

    tethrad_test::LogCapture capture{root};
    std::unique_ptr<vctest::TestHost> peerHost;
    LocalDevice local{&manager};
    std::unique_ptr<local_device_test::EventSession> session;
    uint32_t handle = 0;
    std::mutex restartMutex;
    std::vector<OI_STATUS> restarts;
};

TEST_F(ScanModeTest, VotesMakeTheDeviceDiscoverableAndConnectableOnce) {
    startWithSession();
    EXPECT_EQ(local.setSessionWantsDiscoverable(handle, true), 0);
    ASSERT_TRUE(eventually([&] { return has("2:0"); }));
    bool on = false;
    manager.getDiscoverable(on);
    EXPECT_TRUE(on);
    EXPECT_EQ(scanEnable() & 0x01, 0x01);  // inquiry scan
    EXPECT_EQ(local.setSessionWantsDiscoverable(handle, true), 0);
    ASSERT_TRUE(eventually([&] { return has("2:122"); }));

    EXPECT_EQ(local.setSessionWantsConnectable(handle, true), 0);
    ASSERT_TRUE(eventually([&] { return has("3:0"); }));
    EXPECT_EQ(scanEnable(), 0x03);  // inquiry and page scan
    local.setSessionWantsConnectable(handle, true);
    ASSERT_TRUE(eventually([&] { return has("3:120"); }));

    local.setSessionWantsDiscoverable(handle, false);
    ASSERT_TRUE(eventually([&] { return count("2:0") == 2; }));
    local.setSessionWantsDiscoverable(handle, false);
    ASSERT_TRUE(eventually([&] { return has("2:123"); }));
    EXPECT_EQ(scanEnable(), 0x02);
}

TEST_F(ScanModeTest, ARequestDuringAnOutstandingWriteWaitsForIt) {
    startWithSession();
    // The controller takes its time over each scan write.
    controller->addEventFault({vc::EventFault::Kind::Delay, 0x0E, kWriteScanEnable, 300, -1});
    local.setSessionWantsDiscoverable(handle, true);
    ASSERT_TRUE(eventually([&] { return !commands(kWriteScanEnable).empty(); }));
    local.setSessionWantsConnectable(handle, true);
    local.setSessionWantsDiscoverable(handle, false);
    ASSERT_TRUE(eventually([&] { return count("2:0") == 2 && has("3:0"); }));
    EXPECT_TRUE(log().find("Delaying discoverability change event as stack is busy") != std::string::npos ||
                log().find("Delaying connectability change event as stack is busy") != std::string::npos);
    bool discoverable = true, connectable = false;
    manager.getDiscoverable(discoverable);
    manager.getConnectable(connectable);
    EXPECT_FALSE(discoverable);
    EXPECT_TRUE(connectable);
    EXPECT_EQ(scanEnable(), 0x02);
}

namespace {

// Whether a thread of this process other than the caller sits in a plain futex wait: what a
// contended mutex's lock does (a condition's wait, or an idle queue, waits otherwise).
bool anotherThreadWaitsForAMutex() {
    const long self = syscall(SYS_gettid);
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return false;
    bool found = false;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.' || std::atol(e->d_name) == self) continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/syscall");
        long number = -1;
        std::string address, op;
        if (!(in >> number >> address >> op) || number != SYS_futex) continue;
        if ((std::stoul(op, nullptr, 16) & 0x7F) == 0) found = true;  // FUTEX_WAIT
    }
    closedir(tasks);
    return found;
}

// Asks for the local name on a thread of its own: whether the answer comes within ten seconds.
// `read` keeps it, to be taken once the caller lets go of what it holds.
bool nameReadable(LocalDevice& local, std::future<int>& read) {
    read = std::async(std::launch::async, [&local] {
        std::string name;
        return local.getLocalName(&name);
    });
    return read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

}  // namespace

// A holder of the stack lock (the stack thread at work, or a caller in the stack) must not keep
// the state from the rest of the daemon: a scan write waiting for that lock on the root queue
// leaves the local device's name, address and modes readable.
TEST_F(ScanModeTest, AScanWriteWaitingForTheStackLockLeavesTheStateReadable) {
    startWithSession();
    std::future<int> read;
    {
        StackLockGuard held;
        ASSERT_EQ(local.setSessionWantsConnectable(handle, true), 0);
        // The write's block, on whichever thread the queue lends it, waits for the lock.
        ASSERT_TRUE(eventually([&] { return anotherThreadWaitsForAMutex(); }));
        EXPECT_TRUE(nameReadable(local, read))
            << "deadlock: the state lock is held while the root queue waits for the stack lock";
    }
    EXPECT_EQ(read.get(), 0);
    ASSERT_TRUE(eventually([&] { return has("3:0"); }));
    bool connectable = false;
    manager.getConnectable(connectable);
    EXPECT_TRUE(connectable);
}

// The same for the LE test modes: a start or a stop waiting for the stack lock keeps nothing
// else from the state.
TEST_F(ScanModeTest, AnLeTestWaitingForTheStackLockLeavesTheStateReadable) {
    startWithSession();
    for (bool starting : {true, false}) {
        SCOPED_TRACE(starting ? "start" : "stop");
        std::future<int> asked, read;
        {
            StackLockGuard held;
            asked = std::async(std::launch::async, [this, starting] {
                return starting ? local.startLeReceiverTest(2441) : local.stopLeTest();
            });
            ASSERT_TRUE(eventually([&] { return anotherThreadWaitsForAMutex(); }));
            EXPECT_TRUE(nameReadable(local, read))
                << "deadlock: the state lock is held while the LE test waits for the stack lock";
        }
        EXPECT_EQ(read.get(), 0);
        if (starting) {
            EXPECT_EQ(asked.get(), 0);
            EXPECT_EQ(local.startLeReceiverTest(2441), 1) << "the test runs";
            // The end is refused by the LE layer until the controller confirmed the start.
            ASSERT_TRUE(eventually([&] { return commands(0x201D).size() == 1; }));
            ASSERT_TRUE(eventually([&] { return !anotherThreadWaitsForAMutex(); }));
        } else {
            const int stopped = asked.get();
            if (stopped != 0) {
                ASSERT_TRUE(eventually([&] { return local.stopLeTest() == 0; }));
            }
            ASSERT_TRUE(eventually([&] { return has("le 0:0"); }));
        }
    }
}

TEST_F(ScanModeTest, AWriteTheControllerRefusesKeepsTheOldValue) {
    startWithSession();
    controller->failCommand(kWriteScanEnable, 0x0C);  // command disallowed
    local.setSessionWantsDiscoverable(handle, true);
    ASSERT_TRUE(eventually([&] { return has("2:1"); }));
    bool on = true;
    manager.getDiscoverable(on);
    EXPECT_FALSE(on);
}

TEST_F(ScanModeTest, RequestsWhileTheStackIsDownAreRefused) {
    session = std::make_unique<local_device_test::EventSession>(local);
    EXPECT_EQ(local.setSessionWantsDiscoverable(session->handle, true), kStackResultNotReady);
    EXPECT_EQ(local.setSessionWantsConnectable(session->handle, true), kStackResultNotReady);
    EXPECT_NE(log().find("Ignoring discoverability change request as stack is not running"), std::string::npos);
}

TEST_F(ScanModeTest, BlacklistModeHidesTheDeviceUntilItEnds) {
    startWithSession();
    local.setSessionWantsDiscoverable(handle, true);
    ASSERT_TRUE(eventually([&] { return has("2:0"); }));
    local.setSessionWantsBlacklisting(handle, true);
    ASSERT_TRUE(eventually([&] { return count("2:0") == 2; }));
    bool on = true;
    manager.getDiscoverable(on);
    EXPECT_FALSE(on);
    EXPECT_GE(count("10:0"), 1u);
    EXPECT_NE(DaemonCore::instance()->getBlacklistEnabledTime(), 0);
    local.setSessionWantsBlacklisting(handle, false);
    ASSERT_TRUE(eventually([&] { return count("2:0") == 3; }));
    manager.getDiscoverable(on);
    EXPECT_TRUE(on);
    EXPECT_EQ(DaemonCore::instance()->getBlacklistEnabledTime(), 0);
}

TEST_F(ScanModeTest, AtStartAStaleBlacklistEndsAndARecentOneStays) {
    struct Row {
        time_t enabledAgo;
        bool stays;
    } rows[] = {{2 * 86400, false}, {0, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.enabledAgo);
        DaemonCore::instance()->setBlacklistEnabledTime(static_cast<double>(time(nullptr) - r.enabledAgo) -
                                                       978307200.0);
        StackManager m;
        LocalDevice other{&m};
        LocalDevice::install(&other);
        {
            local_device_test::EventSession watcher(other, "blacklist-at-start");
            EXPECT_TRUE(m.isBlacklistModeEnabled());
            ASSERT_EQ(startOn(m), 0);
            EXPECT_EQ(m.isBlacklistModeEnabled(), r.stays);
            auto seen = watcher.events();
            EXPECT_EQ(std::find(seen.begin(), seen.end(), "10:0") != seen.end(), !r.stays);
            m.stop();
            settle();
        }
        other.shutdown();
        LocalDevice::install(&local);
    }
    EXPECT_NE(log().find("Re-enabling the blacklist mode"), std::string::npos);
}

TEST(BlacklistExpiry, FiveInTheMorningOfTheNextDay) {
    struct Row {
        const char* tz;
        int hour, minute;
    } rows[] = {{"UTC0", 23, 0}, {"UTC0", 1, 0}, {"UTC0", 4, 59}, {"UTC0", 5, 0}, {"CET-1CEST,M3.5.0,M10.5.0/3", 23, 30},
                {"PST8PDT,M3.2.0,M11.1.0", 0, 15}};
    const char* saved = getenv("TZ");
    std::string old = saved ? saved : "";
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.tz) + " " + std::to_string(r.hour));
        setenv("TZ", r.tz, 1);
        tzset();
        struct tm t {};
        t.tm_year = 126, t.tm_mon = 5, t.tm_mday = 10, t.tm_hour = r.hour, t.tm_min = r.minute, t.tm_isdst = -1;
        time_t on = mktime(&t);
        time_t expiry = StackManager::nextBlacklistExpiry(on);
        struct tm e {};
        localtime_r(&expiry, &e);
        EXPECT_EQ(e.tm_mday, 11);
        EXPECT_EQ(e.tm_hour, 5);
        EXPECT_EQ(e.tm_min, 0);
        EXPECT_EQ(e.tm_sec, 0);
    }
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(ScanModeTest, ANewNameIsWrittenAndTheSameNameIsNot) {
    monitor.hostname = "Start Name";  // the name the controller gets at start
    startWithSession();
    ASSERT_TRUE(eventuallySent(kWriteEir));
    size_t names = commands(kWriteLocalName).size(), eirs = commands(kWriteEir).size();
    std::string current;
    manager.getLocalName(current);
    EXPECT_EQ(manager.setLocalName(current), 0);
    settle();
    EXPECT_EQ(commands(kWriteLocalName).size(), names);
    EXPECT_EQ(manager.setLocalName("Ada's Watch"), 0);
    ASSERT_TRUE(eventually([&] {
        std::string n;
        manager.getLocalName(n);
        return n == "Ada's Watch";
    }));
    // The start may have posted EIR updates of its own: the name's is the last (FEC required,
    // then the complete local name).
    const Bytes named = {1, 12, 0x09, 'A', 'd', 'a', '\'', 's', ' ', 'W', 'a', 't', 'c', 'h'};
    ASSERT_TRUE(eventually([&] {
        auto all = commands(kWriteEir);
        return all.size() > eirs && all.back().size() >= named.size() &&
               Bytes(all.back().begin(), all.back().begin() + named.size()) == named;
    }));
    EXPECT_EQ(commands(kWriteLocalName).size(), names + 1);
}

TEST(Eir, StructuresInTheirOrder) {
    uint8_t out[kEirSize];
    EirContent c;
    c.name = "Watch";
    c.a2dp = true;
    c.avrcp = true;
    size_t n = buildEir(c, out);
    Bytes expected = {6, 0x09, 'W', 'a', 't', 'c', 'h',          // complete local name
                      7, 0x03, 0x00, 0x12, 0x0A, 0x11, 0x0C, 0x11,  // PnP, audio source, remote target
                      1, 0x05, 1, 0x07,                          // empty 32- and 128-bit lists
                      3, 0xFF, 0x00, 0x4C};                      // manufacturer block, company id
    EXPECT_EQ(Bytes(out, out + n), expected);
    for (size_t i = n; i < kEirSize; ++i) ASSERT_EQ(out[i], 0) << i;
    c.handsfree = true;
    c.serviceData = {0xAA, 0xBB};
    n = buildEir(c, out);
    EXPECT_EQ(Bytes(out + 7, out + 17), (Bytes{9, 0x03, 0x00, 0x12, 0x1F, 0x11, 0x0A, 0x11, 0x0C, 0x11}));
    EXPECT_EQ(Bytes(out + n - 6, out + n), (Bytes{5, 0xFF, 0x00, 0x4C, 0xAA, 0xBB}));
}

TEST(Eir, ALongNameIsShortenedBeforeTheManufacturerBlockGoes) {
    uint8_t out[kEirSize];
    EirContent c;
    c.name = std::string(230, 'n');
    c.serviceData = Bytes(40, 0x5A);
    size_t n = buildEir(c, out);
    EXPECT_EQ(n, kEirSize);
    EXPECT_EQ(out[1], 0x08);  // shortened
    size_t nameLength = out[0] - 1;
    EXPECT_EQ(nameLength, 240u - 2 - 4 - 4 - 44);
    EXPECT_EQ(out[2 + nameLength + 4 + 4 + 1], 0xFF);
    EXPECT_EQ(out[2 + nameLength + 4 + 4], 43);  // the block with all its data
    // Data that leaves not even a short name is dropped, never the name.
    c.serviceData = Bytes(236, 0x5A);
    n = buildEir(c, out);
    EXPECT_LE(n, kEirSize);
    EXPECT_EQ(out[1], 0x08);
    nameLength = out[0] - 1;
    EXPECT_EQ(out[2 + nameLength + 4 + 4], 3);
    // A name cut inside a character keeps the character whole.
    c.serviceData.clear();
    c.name = std::string(224, 'n') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    buildEir(c, out);
    nameLength = out[0] - 1;
    EXPECT_EQ(out[1], 0x08);
    EXPECT_NE(out[2 + nameLength - 1], 0xC3);
}

TEST_F(ScanModeTest, HardwareErrorsResetWithTheirStatus) {
    struct Row {
        uint8_t code;
        OI_STATUS status;
    } rows[] = {{0x13, 648}, {0xF1, 644}, {0x00, 642}, {0xF5, 3703}};
    startWithSession();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        size_t before = restartsSeen().size();
        controller->hardwareError(r.code);
        ASSERT_TRUE(eventually([&] { return restartsSeen().size() == before + 1; }));
        EXPECT_EQ(restartsSeen().back(), r.status);
    }
    EXPECT_NE(log().find("Hardware error - unknown (19)"), std::string::npos);
}

TEST_F(ScanModeTest, ACommandTimeoutResetsOnlyAReadyStack) {
    startWithSession();
    manager.handleCommandTimeout(621, 0x0C1A, 0);
    ASSERT_TRUE(eventually([&] { return !restartsSeen().empty(); }));
    EXPECT_EQ(restartsSeen().back(), 621u);
    manager.stop();
    manager.handleCommandTimeout(621, 0x0C1A, 0);
    settle();
    EXPECT_EQ(restartsSeen().size(), 1u);
    EXPECT_NE(log().find("HCI event timeout occured during state 0 on opcode 0xc1a"), std::string::npos);
}

TEST_F(ScanModeTest, DeviceUnderTestModeRunsItsFourCommands) {
    startWithSession();
    size_t resets = commands(0x0C03).size();
    EXPECT_EQ(local.enableDeviceUnderTestMode(), 0);
    bool dut = false;
    manager.isInDeviceUnderTestMode(dut);
    EXPECT_TRUE(dut);
    EXPECT_EQ(commands(0x0C03).size(), resets + 1);
    EXPECT_EQ(commands(kWriteScanEnable).back(), Bytes{0x03});
    EXPECT_EQ(commands(0x0C05).back(), (Bytes{0x02, 0x00, 0x02}));
    EXPECT_EQ(commands(0x1803).size(), 1u);
    // The order on the wire: reset, scan enable, event filter, test mode.
    std::vector<uint16_t> order;
    for (const auto& p : controller->received())
        if (p.type == 1 && (p.opcode() == 0x1803 || p.opcode() == 0x0C05)) order.push_back(p.opcode());
    EXPECT_EQ(order, (std::vector<uint16_t>{0x0C05, 0x1803}));
}

// Device Under Test mode disables LE GAP; a stop in that mode must still give back the LE
// signalling channel, which went with L2CAP's table (the next run's stop freed it again).
TEST_F(ScanModeTest, AStackStoppedInDeviceUnderTestModeRunsAndStopsAgain) {
    auto hasSignalChannel = [] {
        StackLockGuard lock;
        const OI_L2CAP_CHANNEL* table = OI_ChanMan_GetChannelTable();
        for (OI_UINT16 i = 0; table && i < OI_ChanMan_GetTableSize(); ++i)
            if (table[i].kind == L2CAP_CHANNEL_FIXED && table[i].cid == LE_SIGNAL_CID) return true;
        return false;
    };
    startWithSession();
    EXPECT_EQ(local.enableDeviceUnderTestMode(), 0);
    manager.stop();
    ASSERT_EQ(restart(), 0);
    // Kept from the run before, the channel would not be registered again.
    EXPECT_TRUE(hasSignalChannel());
    manager.stop();
    ASSERT_EQ(restart(), 0);
    EXPECT_TRUE(hasSignalChannel());
}

TEST_F(ScanModeTest, AWaitTheControllerNeverAnswersTimesOutWith112) {
    startWithSession();
    manager.setCommandWaitForTests(300);
    controller->setResponding(false);
    int8_t rssi = 0;
    EXPECT_EQ(manager.readRssi(0, &rssi), 1);
    EXPECT_EQ(local.enableDeviceUnderTestMode(), 1);  // the test's fatal path returns
    ASSERT_TRUE(eventually([&] { return !restartsSeen().empty(); }));
    EXPECT_EQ(restartsSeen().front(), 9500u);
    EXPECT_EQ(g_endings, 1);
    controller->setResponding(true);
}

class MwsChipset : public Chipset {
  public:
    uint32_t id = 10;
    uint32_t chipId() const override { return id; }
};

TEST_F(ScanModeTest, CoexistenceCommandsCarryTheirLengths) {
    startWithSession();
    MwsChipset chip;
    Chipset::install(&chip);
    {
        // The virtual controller does not list the coexistence commands; this one does.
        StackLockGuard lock;
        OI_HCI_SetSupportedCommandBit(29, 6, TRUE);
        OI_HCI_SetSupportedCommandBit(29, 7, TRUE);
        OI_HCI_SetSupportedCommandBit(30, 0, TRUE);
        OI_HCI_SetSupportedCommandBit(30, 2, TRUE);
    }
    MwsFrameConfig frame;
    frame.periodCount = 3;
    EXPECT_EQ(manager.setMwsExternalFrameConfig(frame), 0);
    EXPECT_EQ(manager.setMwsChannelParameters({}), 0);
    EXPECT_EQ(manager.setMwsSignaling({}), 0);
    MwsScanFrequencyTable table;
    table.count = 2;
    EXPECT_EQ(manager.setMwsScanFrequencyTable(table), 0);
    ASSERT_TRUE(eventuallySent(0x0C72));
    EXPECT_EQ(commands(0x0C6F).back().size(), 7u + 3 * 3);
    EXPECT_EQ(commands(0x0C6E).back().size(), 10u);
    EXPECT_EQ(commands(0x0C70).back().size(), 30u);
    EXPECT_EQ(commands(0x0C72).back().size(), 1u + 4 * 2);
    // Beyond the records, and on controllers they are not for.
    frame.periodCount = 33;
    EXPECT_EQ(manager.setMwsExternalFrameConfig(frame), 1);
    table.count = 17;
    EXPECT_EQ(manager.setMwsScanFrequencyTable(table), 1);
    chip.id = 5;
    EXPECT_EQ(manager.setMwsChannelParameters({}), 0);
    size_t sent = commands(0x0C6E).size();
    EXPECT_EQ(manager.setMwsSignaling({}), 0);
    chip.id = 0;
    EXPECT_EQ(manager.setMwsSignaling({}), 1);
    ASSERT_TRUE(eventually([&] { return commands(0x0C70).size() == 2; }));
    EXPECT_EQ(commands(0x0C6E).size(), sent);
    Chipset::install(nullptr);
}

TEST_F(ScanModeTest, LeTestsRunOnTheControllerAndTheirEndIsAnEvent) {
    startWithSession();
    EXPECT_EQ(local.startLeReceiverTest(2401), 3);
    EXPECT_EQ(local.startLeTransmitterTest(2481, 37, 0), 3);
    EXPECT_EQ(local.stopLeTest(), 1);  // none runs
    EXPECT_EQ(local.startLeReceiverTest(2441), 0);
    EXPECT_EQ(lastCommand(0x201D), Bytes{19});
    EXPECT_EQ(local.startLeTransmitterTest(2402, 37, 0), 1);  // one test at a time
    // The end is refused by the LE layer until the controller confirmed the start.
    ASSERT_TRUE(eventually([&] { return local.stopLeTest() == 0; }));
    ASSERT_TRUE(eventually([&] { return has("le 0:0"); }));
    EXPECT_TRUE(eventuallySent(0x201F));
    // The highest frequency is the last channel; the LE layer refuses a payload type beyond 7.
    EXPECT_EQ(local.startLeTransmitterTest(2480, 37, 7), 0);
    EXPECT_EQ(lastCommand(0x201E), (Bytes{39, 37, 7}));
    ASSERT_TRUE(eventually([&] { return local.stopLeTest() == 0; }));
    ASSERT_TRUE(eventually([&] { return count("le 0:0") == 2; }));
    EXPECT_NE(local.startLeTransmitterTest(2440, 37, 8), 0);
    EXPECT_EQ(local.stopLeTest(), 1);
    manager.stop();
    EXPECT_EQ(local.startLeReceiverTest(2480), kStackResultNotReady);
}

// A chipset whose vendor command goes to the controller the way its senders work: marked
// pending, sent with the completion, then waited for.
class VendorChipset : public ChipsetBase {
  public:
    static constexpr uint32_t kIndex = 4;
    explicit VendorChipset(StackManager& m) : ChipsetBase(2000), manager(m) {
        initSupportedVscs();
        Chipset::install(this);
    }
    ~VendorChipset() override { Chipset::install(nullptr); }
    int send(uint16_t opcode) {
        EXPECT_TRUE(beginVsc(kIndex));
        OI_STATUS s;
        {
            StackLockGuard lock;
            s = OI_HCI_VendorCmd(nullptr, opcode, 0, nullptr, completion);
        }
        if (s != OI_OK) {
            endVsc(kIndex);
            return static_cast<int>(s);
        }
        return manager.waitForVscCompletion(kIndex);
    }
    static void completion(OI_STATUS s, OI_HCI_CMD_CB, const OI_HCI_RETURN_PARAMS*) {
        StackManager::vscCommandComplete(s, kIndex);
    }
    StackManager& manager;
};

// The chipset's senders against a controller of the maker's family: sent at stack start, sent
// and waited for on request, refused without sending where the controller lacks the command,
// the stack is not up or the caller holds the stack lock; a controller that stops answering
// stalls the sender into a controller reset.
TEST_F(ScanModeTest, ChipsetSendersOfTheMakersFamily) {
    vc::ControllerConfig config;
    config.familyB = true;
    useController(config);
    LeChipset chip(2000);
    Chipset::install(&chip);
    startWithSession();
    // The stack start configured page-scan responses and the firmware trace mode.
    ASSERT_TRUE(eventually([&] { return controller->vendorCommand(0xFFF0).has_value(); }));
    EXPECT_EQ(controller->vendorCommand(0xFD6C), (Bytes{1, 0}));
    EXPECT_EQ(controller->vendorCommand(0xFFF0), (Bytes{0xFF, 0x01, 0x00}));
    EXPECT_NE(log().find("Sending: BD_VSC_CONFIG_PAGE_SCAN_RESPONSE"), std::string::npos);
    EXPECT_NE(log().find("BD_VSC_CONFIG_PAGE_SCAN_RESPONSE completed with status"), std::string::npos);

    EXPECT_EQ(chip.configPageScanResponse(0, true), 0);
    EXPECT_EQ(controller->vendorCommand(0xFD6C), (Bytes{0, 0}));
    EXPECT_EQ(chip.setDelayedHostWake(0x0102), 0);
    EXPECT_EQ(controller->vendorCommand(0xFD94), (Bytes{0x02, 0x01}));
    uint32_t stats[4] = {};
    EXPECT_EQ(chip.readTransportSwitchStats(stats), 0);
    EXPECT_EQ(stats[0], 4u);
    EXPECT_EQ(stats[1], 3u);
    uint32_t profile[14] = {};
    EXPECT_EQ(chip.readDetailedProfileStats(profile), 0);
    EXPECT_EQ(profile[3], 1000u);
    // The caller's buffer bounds what is copied out.
    uint8_t table[3] = {};
    uint16_t length = sizeof table;
    EXPECT_EQ(chip.readFactoryCalibrationTable(81, length, table), 0);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(table[0], 0x81);
    bool wbs = false;
    EXPECT_EQ(chip.readBtSettings(wbs, true), 0);
    EXPECT_TRUE(wbs);

    // Results 1 and 2.
    controller->failCommand(0xFD6C, 0x0C);
    EXPECT_EQ(chip.configPageScanResponse(1, true), 1);
    EXPECT_EQ(chip.setHighPowerClassic(5, 1, 2, 3), 2);  // the accessory form is not this controller's
    uint32_t power = 7;
    EXPECT_EQ(chip.getPowerConsumption(power), 2);
    BD_ADDR nobody{{9, 9, 9, 9, 9, 9}};
    EXPECT_EQ(chip.writeHighPriorityConnection(nobody, 0, 4, true, false, true), 1);
    EXPECT_EQ(chip.setHighPowerForConnection(nobody, 5, 1, 2, 3), 1);
    EXPECT_NE(log().find("Connection lookup failed with"), std::string::npos);
    {
        StackLockGuard held;
        EXPECT_EQ(chip.configPageScanResponse(1, true), 1);
    }
    EXPECT_NE(log().find("sent with the stack lock held, refused"), std::string::npos);
    // Without waiting: answered at once, the completion comes by itself.
    EXPECT_EQ(chip.configPageScanResponse(1, false), 0);
    for (uint32_t i = 0; i < Chipset::kVscCount; ++i) EXPECT_FALSE(chip.isVscPending(i)) << i;

    // A controller that stops answering stalls the sender: the wait gives up and the
    // controller is reset with the stall's status.
    manager.setCommandWaitForTests(200);
    controller->setResponding(false);
    EXPECT_EQ(chip.setTraceMode(2), 1);
    ASSERT_TRUE(eventually([&] { return !restartsSeen().empty(); }));
    EXPECT_EQ(restartsSeen().front(), 3602u);
    controller->setResponding(true);
    manager.stop();
    EXPECT_EQ(chip.configPageScanResponse(1, true), 2);
    EXPECT_NE(log().find("Stack is not ready, cannot send BD_VSC_CONFIG_PAGE_SCAN_RESPONSE"), std::string::npos);
    Chipset::install(nullptr);
    BT_VSC_Reset();
}

// The SCO route the chipset remembers is the controller's: a stop and a start reset the
// controller, which loses its voice path, so the same route asked again is sent again.
TEST_F(StackManagerTest, TheScoRouteIsSentAgainAfterTheControllerReset) {
    vc::ControllerConfig config;
    config.familyA = true;
    useController(config);
    LeChipset chip(9);
    struct Installed {
        explicit Installed(Chipset* c) { Chipset::install(c); }
        ~Installed() {
            Chipset::install(nullptr);
            BT_VSC_Reset();
        }
    } installed(&chip);
    const BD_ADDR device{{1, 2, 3, 4, 5, 6}};
    const Bytes path = {0x01, 0x09, 0x09, 0x08, 0x09};
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(chip.setScoRoute(1, device), 0);
    ASSERT_EQ(commands(0xFC61), std::vector<Bytes>{path});
    // While the controller keeps it, the same route sends nothing.
    ASSERT_EQ(chip.setScoRoute(1, device), 0);
    EXPECT_EQ(commands(0xFC61).size(), 1u);
    ASSERT_EQ(manager.stop(), 0);
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(chip.scoRoute(), 0);
    ASSERT_EQ(chip.setScoRoute(1, device), 0);
    EXPECT_EQ(commands(0xFC61), (std::vector<Bytes>{path, path}));
    EXPECT_EQ(chip.scoRoute(), 1);
}

TEST_F(ScanModeTest, VendorCommandWaitsAnswerWithTheirOwnStatus) {
    startWithSession();
    VendorChipset chip(manager);
    controller->failCommand(0xFC4D, 0);  // answered with success
    EXPECT_EQ(chip.send(0xFC4D), 0);
    // A command the controller does not know fails with the controller's status.
    int unknown = chip.send(0xFC4E);
    EXPECT_NE(unknown, 0);
    EXPECT_NE(unknown, static_cast<int>(OI_TIMEOUT));
    // A completion that came before the wait.
    chip.beginVsc(VendorChipset::kIndex);
    StackManager::vscCommandComplete(5, VendorChipset::kIndex);
    EXPECT_EQ(manager.waitForVscCompletion(VendorChipset::kIndex), 5);
    EXPECT_NE(log().find("BD_VSC_WRITE_HI_PRIO_CONN completed prior to waiting"), std::string::npos);
    EXPECT_TRUE(restartsSeen().empty());

    // A controller that stops answering: the wait ends with 112, not with the last status,
    // and the controller is reset with the stall's status.
    manager.setCommandWaitForTests(200);
    controller->setResponding(false);
    EXPECT_EQ(chip.send(0xFC4D), static_cast<int>(OI_TIMEOUT));
    ASSERT_TRUE(eventually([&] { return !restartsSeen().empty(); }));
    EXPECT_EQ(restartsSeen().front(), 3602u);
    EXPECT_NE(log().find("BD_VSC_WRITE_HI_PRIO_CONN timedout waiting for controller"), std::string::npos);
    controller->setResponding(true);
}

// Another device on the air pages the local device, reads its name and connects; in blacklist
// mode the device stops answering inquiries (its inquiry scan is turned off).
TEST_F(ScanModeTest, APeerPagesInReadsTheNameAndBlacklistModeEndsInquiryScan) {
    monitor.hostname = "Scan Test Watch";
    startWithSession();
    local.setSessionWantsDiscoverable(handle, true);
    local.setSessionWantsConnectable(handle, true);
    ASSERT_TRUE(eventually([&] { return has("2:0") && has("3:0"); }));
    EXPECT_EQ(scanEnable(), 0x03);

    vc::Controller& peer = air.addController();
    vctest::TestHost host{peer.openSocketPair()};
    using vctest::operator+;
    host.command(0x0C03);
    const vc::Address ours = controller->address();
    vctest::Bytes target(ours.wire.begin(), ours.wire.end());
    ASSERT_EQ(host.statusCommand(0x0419, target + vctest::Bytes{1, 0} + vctest::le16(0)), 0);
    auto answer = host.event(0x07, std::chrono::milliseconds(10000));
    ASSERT_TRUE(answer);
    vctest::Bytes p = answer->params();
    ASSERT_EQ(p.size(), 255u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 7)), "Scan Test Watch");
    ASSERT_EQ(host.statusCommand(0x0405, target + vctest::le16(0xCC18) + vctest::Bytes{1, 0} + vctest::le16(0) +
                                             vctest::Bytes{1}),
              0);
    auto connected = host.event(0x03, std::chrono::milliseconds(10000));
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->params()[0], 0);

    local.setSessionWantsBlacklisting(handle, true);
    ASSERT_TRUE(eventually([&] { return count("2:0") == 2; }));
    EXPECT_TRUE(has("10:0"));
    EXPECT_EQ(scanEnable(), 0x02);  // page scan only
}

// A device's quirks and name set the link policy of its connection.
TEST_F(ScanModeTest, LinkPolicyFollowsTheDevicesQuirksAndName) {
    startWithSession();
    BD_ADDR address;
    ASSERT_NO_FATAL_FAILURE(connectPeer(address));

    struct Row {
        const char* what;
        std::vector<int> flags;
        std::string name;
        bool exempt;
        OI_UINT16 minimumTimeout;  // slots
    } rows[] = {
        {"no quirk", {}, "Headset", false, 0},
        {"role switch off", {20}, "Headset", true, 0},
        {"long supervision timeout", {21}, "Headset", false, 16000},
        {"both", {20, 21}, "Headset", true, 16000},
        {"the kit's name", {}, "INTEGRATED HANDSFREE", true, 0},
    };
    Device* device = DeviceManager::instance()->getDevice(address, true);
    ASSERT_NE(device, nullptr);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        {
            StackLockGuard lock;
            OI_HCI_CONNECTION* link = nullptr;
            ASSERT_EQ(OI_DEVMGR_GetAclHandleFromAddr(&address, &link), OI_OK);
            link->acl.rolePolicyExempt = 0;
            link->acl.minSupervisionTimeout = 0;
        }
        device->clearDeviceDefaults();
        if (!r.flags.empty()) {
            DeviceDefaults d;
            for (int f : r.flags) d.setFlag(f, true);
            device->addDeviceDefaults(d);
        }
        device->setName(r.name, PropertyTime::now());
        manager.applyLinkPolicy(address);
        StackLockGuard lock;
        OI_HCI_CONNECTION* link = nullptr;
        ASSERT_EQ(OI_DEVMGR_GetAclHandleFromAddr(&address, &link), OI_OK);
        EXPECT_EQ(link->acl.rolePolicyExempt != 0, r.exempt);
        EXPECT_EQ(link->acl.minSupervisionTimeout, r.minimumTimeout);
    }
    device->clearDeviceDefaults();
    // A device without a connection: the policy's calls fail and say so.
    BD_ADDR other = address;
    other.addr[5] ^= 0xFF;
    Device* stranger = DeviceManager::instance()->getDevice(other, true);
    DeviceDefaults d;
    d.setFlag(20, true);
    stranger->addDeviceDefaults(d);
    manager.applyLinkPolicy(other);
    EXPECT_NE(log().find("Disabling roleswitch for"), std::string::npos);
}

// The stack's Quasp channel with an empty table, set up once the stack has started and taken
// down when a stop begins, as the Quasp pairing manager runs it.
class QuaspChannelHost : public StackEventListener {
  public:
    void stackDidStart() override {
        StackLockGuard lock;
        EXPECT_EQ(QSP_Init(), OI_OK);
        QSP_SetCallbacks(&kCallbacks);
        QSP_SetHintTable(nullptr, 0);
    }
    void stackWillStop() override {
        StackLockGuard lock;
        QSP_Deinit();
    }

  private:
    static constexpr QSP_CALLBACKS kCallbacks = {
        [](const BD_ADDR*, const OI_BYTE*, const OI_BYTE*, OI_UINT32, const OI_BYTE*) {},
    };
};

// The stack's Quasp channel runs while the stack does: a peer sees fixed channel 0x30 in our
// L2CAP information, and its request for an exchange is answered with status 2 (no key) while
// the table is empty.
TEST_F(ScanModeTest, TheQuaspChannelRunsWithTheStackWithoutKeysYet) {
    QuaspChannelHost channel;
    manager.addListener(&channel);
    startWithSession();
    local.setSessionWantsConnectable(handle, true);
    ASSERT_TRUE(eventually([&] { return has("3:0"); }));

    vc::Controller& peer = air.addController();
    vctest::TestHost host{peer.openSocketPair()};
    using vctest::operator+;
    host.command(0x0C03);
    const vc::Address ours = controller->address();
    vctest::Bytes target(ours.wire.begin(), ours.wire.end());
    ASSERT_EQ(host.statusCommand(0x0405, target + vctest::le16(0xCC18) + vctest::Bytes{1, 0} + vctest::le16(0) +
                                             vctest::Bytes{1}),
              0);
    auto connected = host.event(0x03, std::chrono::milliseconds(10000));
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->params()[0], 0);
    const unsigned link = vctest::get16(connected->params(), 1);
    auto l2capOn = [&](unsigned cid) {
        return host.wait(
            [cid](const vctest::HciPacket& p) {
                return p.type == 2 && p.payload().size() >= 4 && vctest::get16(p.payload(), 2) == cid;
            },
            std::chrono::milliseconds(10000));
    };

    // Information Request, fixed channels supported.
    host.sendAcl(link, 2, vctest::le16(6) + vctest::le16(1) + vctest::Bytes{0x0A, 7} + vctest::le16(2) +
                              vctest::le16(3));
    auto info = l2capOn(1);
    ASSERT_TRUE(info);
    const vctest::Bytes response = info->payload();
    ASSERT_EQ(response.size(), 4u + 4 + 4 + 8);
    EXPECT_EQ(response[4], 0x0B);
    EXPECT_EQ(vctest::get16(response, 10), 0u);  // success
    EXPECT_TRUE(response[12 + 6] & 0x01) << "channel 0x30 in the mask";

    // The accessory asks for an exchange.
    host.sendAcl(link, 2, vctest::le16(2) + vctest::le16(0x30) + vctest::Bytes{0xF0, 1});
    auto status = l2capOn(0x30);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload(), vctest::le16(3) + vctest::le16(0x30) + (vctest::Bytes{0xFF, 1, 2}));

    // A stop takes the channel down and the next start sets it up again.
    EXPECT_EQ(manager.stop(), 0);
    ASSERT_EQ(restart(), 0);
    {
        StackLockGuard lock;
        OI_L2CAP_CHANNEL* channel = nullptr;
        EXPECT_EQ(OI_ChanMan_GetChannel(QSP_CID, &channel), OI_OK);
        EXPECT_EQ(QSP_GetState(), QSP_STATE_IDLE);
    }
    EXPECT_EQ(manager.stop(), 0);
    manager.removeListener(&channel);
}

std::mutex g_afhMutex;
std::vector<std::vector<uint32_t>> g_afhMaps;
void recordAfhMap(uint32_t, uint32_t status, uint32_t device, uint32_t a, uint32_t b, uint32_t c, void*) {
    std::lock_guard<std::mutex> l(g_afhMutex);
    g_afhMaps.push_back({status, device, a, b, c});
}

class PoweredOn : public PowerManager {
  public:
    PoweredOn() { PowerManager::install(this); }
    ~PoweredOn() override { PowerManager::install(nullptr); }
    int32_t getPowerState() const override { return kPowerOn; }
};

// The host's channel classification goes to the controller, and a link's map comes back to the
// AFH callbacks; a link without AFH reads as FF followed by zeros.
TEST_F(ScanModeTest, AfhMapsAreSetAndReadOnTheController) {
    {
        std::lock_guard<std::mutex> l(g_afhMutex);
        g_afhMaps.clear();
    }
    PoweredOn power;
    startWithSession();
    BTLocalDeviceCallbacks afh;
    afh.afhMapCallback = reinterpret_cast<BTCallback>(&recordAfhMap);
    ASSERT_EQ(local.addCallbacks(handle, afh, 0), 0);
    BD_ADDR address;
    ASSERT_NO_FATAL_FAILURE(connectPeer(address));
    Device* device = DeviceManager::instance()->getDevice(address, true);

    const uint8_t map[10] = {0xFF, 0xFF, 0x0F, 0, 0, 0, 0, 0, 0xF0, 0x7F};
    EXPECT_EQ(local.setAFHMap(map), 0);
    EXPECT_EQ(lastCommand(0x0C3F), Bytes(map, map + 10));
    EXPECT_EQ(local.readAFHMap(device), 0);
    auto maps = [] {
        std::lock_guard<std::mutex> l(g_afhMutex);
        return g_afhMaps;
    };
    ASSERT_TRUE(eventually([&] {
        settle();
        local_device_test::EventSession::drain();
        return maps().size() == 1;
    }));
    EXPECT_EQ(maps()[0], (std::vector<uint32_t>{0, DeviceManager::instance()->getDeviceHandle(handle, device),
                                                0x000FFFFF, 0, 0x7FF0}));
    {
        StackLockGuard lock;
        OI_HCI_CONNECTION* link = nullptr;
        ASSERT_EQ(OI_DEVMGR_GetAclHandleFromAddr(&address, &link), OI_OK);
        LocalDevice::afhMapReadComplete(0, link, 0, nullptr);
    }
    ASSERT_TRUE(eventually([&] {
        settle();
        local_device_test::EventSession::drain();
        return maps().size() == 2;
    }));
    EXPECT_EQ(maps()[1][2], 0xFFu);
    EXPECT_EQ(maps()[1][3], 0u);
    EXPECT_EQ(maps()[1][4], 0u);
    // A device without a link.
    BD_ADDR other = address;
    other.addr[0] ^= 0xFF;
    EXPECT_EQ(local.readAFHMap(DeviceManager::instance()->getDevice(other, true)), kLocalDeviceResultNoAcl);
    manager.stop();
}

}  // namespace
