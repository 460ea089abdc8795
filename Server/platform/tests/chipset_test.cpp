#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>
#include <thread>

#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/Platform.h"
#include "Server/platform/tests/FirmwarePlatform.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/prefs/Preferences.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using tethrad_test::LogCapture;

// Device facts and stack state as a test sets them.
struct TestHost : ChipsetHost {
    bool ready = true;
    unsigned model = 0;
    int deviceClass = 0;
    int qobKind = -1;
    uint16_t qobLength = 0;
    bool isStackReady() override { return ready; }
    unsigned deviceModelCode() override { return model; }
    int deviceClassCode() override { return deviceClass; }
    void qobLinkInfo(int kind, const uint8_t*, uint16_t length) override {
        qobKind = kind;
        qobLength = length;
    }
};

using tethrad_test::FirmwarePlatform;

class ChipsetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ChipsetHost::install(&host);
        Platform::install(&platform);
        unsetenv("BT_CHIP");
    }
    void TearDown() override {
        ChipsetHost::install(nullptr);
        Platform::install(nullptr);
        unsetenv("BT_CHIP");
    }
    void properties(const std::string& keys) {
        std::string entries;
        for (char c : keys) entries += "<key>BluetoothChipsetGroup" + std::to_string(c - 'a' + 1) + "</key><true/>";
        root.writeFile("/etc/zelko/DeviceProperties.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
                           "</dict></plist>\n");
    }
    zelko::testing::ScratchRoot root;
    TestHost host;
    FirmwarePlatform platform;
};

TEST_F(ChipsetTest, FactoryTakesTheEnvironmentThenTheFirstMatchingGroup) {
    struct Case {
        const char* env;  // null: unset
        std::string groups;  // letters a.. name groups 1..
        uint32_t chip;
    };
    const Case cases[] = {
        {"QOB BT", "", 2000}, {"QOB BT", "a", 2000}, {"qob bt", "", 4000}, {"Other", "c", 3},
        {nullptr, "", 4000},  {nullptr, "a", 1},     {nullptr, "b", 2},    {nullptr, "d", 7},
        {nullptr, "e", 4},    {nullptr, "i", 6},     {nullptr, "j", 2000}, {nullptr, "n", 10},
        // The earlier group wins, whatever the order of the file.
        {nullptr, "jd", 7},   {nullptr, "nh", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " " + c.groups);
        if (c.env)
            setenv("BT_CHIP", c.env, 1);
        else
            unsetenv("BT_CHIP");
        properties(c.groups);
        EXPECT_EQ(Chipset::chooseChipId(), c.chip);
        Chipset* made = Chipset::create();
        if (c.chip == 4000) {
            EXPECT_EQ(made, nullptr);
        } else {
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(made->chipId(), c.chip);
            delete made;
        }
    }
}

TEST_F(ChipsetTest, NamesOfChipsAndCommands) {
    EXPECT_STREQ(Chipset::chipName(0), "BCM_4334");
    EXPECT_STREQ(Chipset::chipName(11), "BCM_4364");
    EXPECT_STREQ(Chipset::chipName(2000), "Unknown Chipset");
    EXPECT_STREQ(Chipset::vscName(0), "BD_VSC_GET_POWER_CONSUMPTION");
    EXPECT_STREQ(Chipset::vscName(5), "BT_VSC_OP_LOW_LATENCY_PRIO_CONN");
    EXPECT_STREQ(Chipset::vscName(52), "BD_VSC_CONFIG_PAGE_SCAN_RESPONSE");
    EXPECT_STREQ(Chipset::vscName(101), "BD_VSC_LE_META_CONFIG_ADV_MATCHING_ADDRESS_LIST");
    for (uint32_t i : {28u, 50u, 78u, 79u, 80u, 102u, 1000u}) EXPECT_STREQ(Chipset::vscName(i), "Unknown VSC") << i;
}

TEST_F(ChipsetTest, SupportedCommandCountsPerChip) {
    struct Case {
        uint32_t chip;
        const char* firmware;
        size_t count;
    };
    const Case cases[] = {{0, "", 44},      {1, "", 51},     {2, "", 49},  {3, "", 61},   {4, "", 70},
                          {5, "", 75},      {6, "B1x", 71},  {6, "B0", 58}, {6, "", 58},  {7, "", 73},
                          {8, "", 77},      {9, "", 78},     {10, "", 84}, {11, "", 76},  {12, "", 77},
                          {2000, "", 41},   {3999, "", 41},  {4000, "", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.chip) + " " + c.firmware);
        platform.text = c.firmware;
        LeChipset chip(c.chip);
        EXPECT_EQ(chip.initSupportedVscs(), 0);
        EXPECT_EQ(chip.supportedVscCount(), c.count);
        if (c.chip == 6) {
            EXPECT_EQ(chip.isVscSupported(37), std::string(c.firmware) == "B1x");
            EXPECT_EQ(chip.isVscSupported(90), std::string(c.firmware) == "B1x");
        }
    }
    // The maker's family has both nameless commands and of the vendor settings only these.
    LeChipset b(2000);
    b.initSupportedVscs();
    EXPECT_TRUE(b.isVscSupported(28));
    EXPECT_TRUE(b.isVscSupported(50));
    for (uint32_t i = 53; i <= 77; ++i) {
        bool expected = i == 53 || i == 55 || i == 62 || i == 64 || i == 65 || i == 69 || i == 76;
        EXPECT_EQ(b.isVscSupported(i), expected) << i;
    }
}

TEST_F(ChipsetTest, BracketNeedsAReadyStackAndASupportedCommand) {
    LogCapture log(root);
    LeChipset chip(2000);
    chip.initSupportedVscs();
    host.ready = false;
    EXPECT_FALSE(chip.beginVsc(52));
    EXPECT_TRUE(log.contains("Stack is not ready, cannot send BD_VSC_CONFIG_PAGE_SCAN_RESPONSE"));
    host.ready = true;
    EXPECT_FALSE(chip.beginVsc(0));
    EXPECT_TRUE(log.contains("VSC BD_VSC_GET_POWER_CONSUMPTION, not supported"));
    EXPECT_FALSE(chip.isVscPending(0));
    EXPECT_TRUE(chip.beginVsc(52));
    EXPECT_TRUE(chip.isVscPending(52));
    chip.endVsc(52);
    EXPECT_FALSE(chip.isVscPending(52));
    // A rebuild clears what a sender left pending.
    chip.markVscPending(52);
    chip.initSupportedVscs();
    EXPECT_FALSE(chip.isVscPending(52));
}

struct Counting : ChipsetEventListener {
    int reports = 0;
    std::function<void()> during;
    void a2dpLinkQualityReport(uint16_t, uint16_t, uint16_t, uint16_t) override {
        ++reports;
        if (during) during();
    }
};

TEST_F(ChipsetTest, ListenersHearEachEventOnceAndNeverAfterTheirRemoval) {
    LeChipset chip(2000);
    Counting a, b;
    chip.addListener(&a);
    chip.addListener(&a);
    chip.addListener(&b);
    // Removing a listener during a delivery leaves the delivery in progress as it was.
    a.during = [&] { chip.removeListener(&b), chip.removeListener(&a); };
    b.during = [&] { chip.removeListener(&a), chip.removeListener(&b); };
    EXPECT_EQ(chip.notifyA2dpLinkQualityReport(1, 2, 3, 4), 0);
    EXPECT_EQ(a.reports, 1);
    EXPECT_EQ(b.reports, 1);
    chip.notifyA2dpLinkQualityReport(1, 2, 3, 4);
    EXPECT_EQ(a.reports + b.reports, 2);

    // A removal on another thread waits for a delivery in progress: once it returned, the
    // listener is not called again.
    Counting slow;
    std::atomic<bool> inside{false}, release{false};
    slow.during = [&] {
        inside = true;
        while (!release) std::this_thread::yield();
    };
    chip.addListener(&slow);
    std::thread t([&] { chip.notifyA2dpLinkQualityReport(0, 0, 0, 0); });
    while (!inside) std::this_thread::yield();
    std::atomic<bool> removed{false};
    std::thread r([&] {
        chip.removeListener(&slow);
        removed = true;
    });
    release = true;
    t.join();
    r.join();
    EXPECT_TRUE(removed);
    chip.notifyA2dpLinkQualityReport(0, 0, 0, 0);
    EXPECT_EQ(slow.reports, 1);
}

TEST_F(ChipsetTest, CapabilityQueries) {
    struct Case {
        uint32_t chip;
        bool wideband, uwbs, reservedVoice;
    };
    const Case cases[] = {{0, true, false, true},     {1, false, false, true},    {6, false, false, true},
                          {8, true, false, true},     {9, true, true, true},      {1999, true, true, true},
                          {2000, true, true, false},  {3999, true, true, false},  {4000, false, false, false}};
    for (const Case& c : cases) {
        LeChipset chip(c.chip);
        EXPECT_EQ(chip.supportsWidebandSpeech(), c.wideband) << c.chip;
        EXPECT_EQ(chip.supportsUwbsAacEldForHfp(), c.uwbs) << c.chip;
        EXPECT_EQ(chip.hasReservedVoiceBuffer(), c.reservedVoice) << c.chip;
    }
    LeChipset five(5), nine(9), maker(2000), ten(10);
    host.model = 11;
    EXPECT_EQ(five.epaMidTxPower(), 34);
    EXPECT_EQ(five.epaHighTxPower(), 54);
    EXPECT_EQ(nine.epaMidTxPower(), 46);
    EXPECT_EQ(maker.epaLowTxPower(), 34);
    host.model = 99;
    EXPECT_EQ(nine.epaHighTxPower(), 34);
    host.deviceClass = 12;
    EXPECT_TRUE(maker.supportsPerBasedPowerControl());
    EXPECT_FALSE(nine.supportsPerBasedPowerControl());
    EXPECT_TRUE(ten.supportsSarLocation());
    EXPECT_FALSE(nine.supportsSarLocation());
    host.model = 8;
    EXPECT_FALSE(maker.canKeepScoOpenOnAnswer());
    host.model = 10;
    EXPECT_TRUE(maker.canKeepScoOpenOnAnswer());
    EXPECT_TRUE(maker.hasEpaDeviceModel());
}

TEST_F(ChipsetTest, ScoRouteIsAppliedOnceAndUnknownRoutesFail) {
    LeChipset chip(2000);
    BD_ADDR device{};
    EXPECT_EQ(chip.setScoRoute(5, device), 1);
    EXPECT_EQ(chip.scoRoute(), 0);
    EXPECT_EQ(chip.setScoRoute(0, device), 0);
}

TEST_F(ChipsetTest, MultipleAdvertisingFollowsTheChipUnlessOverridden) {
    for (auto [chip, expected] : {std::pair{6u, false}, {5u, true}, {2u, false}, {2000u, true}, {4000u, false}})
        EXPECT_EQ(LeChipset(chip).multipleAdvertisingSupported(), expected) << chip;
    ASSERT_TRUE(platform::prefs::setValue("LE", platform::Value::dictionary({{"SupportsMultipleAdvertising", true}}),
                                          platform::prefs::Domain(DebugSettings::kDomain)));
    EXPECT_TRUE(LeChipset(6).multipleAdvertisingSupported());
    EXPECT_EQ(LeChipset(7).enabledFeatures() & (1u << 20), 1u << 20);
    EXPECT_EQ(LeChipset(2000).enabledFeatures(), 0x1027u);
}

// The one chip whose B0 revision lacks the content filter drops it from the mask it sends.
TEST_F(ChipsetTest, ContentFilterBitFollowsTheFirmwareRevision) {
    struct Case {
        uint32_t chip;
        const char* firmware;
        bool bit20;
    };
    for (const Case& c : {Case{6, "BCM43430B0 fw 1", false}, Case{6, "BCM43430B1 fw 1", true}, Case{6, "", true},
                          Case{9, "B0", true}, Case{2000, "B0", false}}) {
        platform.text = c.firmware;
        LeChipset chip(c.chip);
        chip.leEnableFeatures(false);
        EXPECT_EQ((chip.enabledFeatures() >> 20) & 1, c.bit20 ? 1u : 0u) << c.chip << " " << c.firmware;
    }
}

// The lost-device report reaches the zone monitor's listeners, as copies of the event's bytes.
TEST_F(ChipsetTest, LostDeviceReportReachesZoneListeners) {
    struct ZoneListener : ChipsetEventListener {
        std::vector<uint8_t> zone, mask;
        const uint8_t* seen = nullptr;
        void zoneLost(const uint8_t* z, size_t zn, const uint8_t* m, size_t mn) override {
            zone.assign(z, z + zn);
            mask.assign(m, m + mn);
            seen = z;
        }
    } listener;
    LeChipset chip(2000);
    Chipset::install(&chip);
    chip.addListener(&listener);
    VscVendorEventCallbacks table{};
    ASSERT_EQ(chip.getVendorEventCallbacks(&table), 0);
    const uint8_t bytes[4] = {1, 2, 0xFF, 0xF0};
    table.lostDevices(bytes, 2, bytes + 2, 2);
    Chipset::install(nullptr);
    EXPECT_EQ(listener.zone, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(listener.mask, (std::vector<uint8_t>{0xFF, 0xF0}));
    EXPECT_NE(listener.seen, bytes);
}

TEST_F(ChipsetTest, VendorEventTableForwardsTheCompanionRecords) {
    LeChipset chip(2000);
    EXPECT_EQ(chip.getVendorEventCallbacks(nullptr), 1);
    VscVendorEventCallbacks table{};
    ASSERT_EQ(chip.getVendorEventCallbacks(&table), 0);
    uint8_t record[251] = {};
    table.audioLinkRecord(record);
    EXPECT_EQ(host.qobKind, 0);
    EXPECT_EQ(host.qobLength, 251);
    table.companionLinkRecord(record);
    EXPECT_EQ(host.qobKind, 1);
    EXPECT_EQ(host.qobLength, 236);
    // The default chipset has no table: the stack start would fail on it.
    struct Bare : Chipset {};
    EXPECT_EQ(Bare().registerVendorCallbacks(), 110);
}

}  // namespace
