// The maker's accessory commands: identification (+XZLK) and what it opens, the event reports
// (battery, charging) against a real accessory manager, and the voice-assistant commands
// against the daemon's eyes-free table.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Server/accessory/AccessoryManager.h"
#include "Server/handsfree/ATCommand.h"
#include "Server/handsfree/EyesFreeTable.h"
#include "Server/handsfree/HandsfreeAccessories.h"
#include "Server/managers/Device.h"
#include "Server/managers/tests/FixedSystemMonitor.h"

namespace {

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
std::string info(const std::string& text) {
    return "\r\n" + text + "\r\n" + kOk;
}

// The voice assistant's availability: readable (available or not) or not readable at all.
class KaluMonitor : public FixedSystemMonitor {
  public:
    int kalu = 1;  // 1 available, 2 not available, 0 unreadable
    int isKaluEnabled(bool* available) override {
        if (kalu == 0) return 1;
        *available = kalu == 1;
        return 0;
    }
};

// The battery the device reports, with its charging flag readable.
BatteryPowerSource* lastBattery = nullptr;
std::unique_ptr<BatteryPowerSource> recordBattery(Device*) {
    auto b = std::make_unique<BatteryPowerSource>();
    lastBattery = b.get();
    return b;
}

class ATVendorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SystemMonitor::install(&monitor);
        DevicePeers d = devicePeers();
        d.makeBatterySource = recordBattery;
        setDevicePeers(d);
        lastBattery = nullptr;
        AccessoryManagerPeers p;
        p.updateServiceSupport = [](Device*) {};
        p.powerState = [] { return kPowerOff; };
        p.setPowerOn = [] { return 0; };
        p.connectServices = [](Device*, uint32_t) { return 1; };
        p.isPaired = [](Device*) { return false; };
        accessories.setPeers(p);
        HandsfreeAccessoryPeers h;
        h.isAccessory = [this](Device* d) { return accessories.isAccessory(d); };
        h.registerAccessory = [this](Device* d) { return accessories.registerAccessory(d); };
        h.batteryLevelChanged = [this](Device* d) { return accessories.batteryLevelChanged(d); };
        h.unplugDevice = [this](Device* d) { return accessories.unplugDevice(d); };
        setHandsfreeAccessoryPeers(h);
    }
    void TearDown() override {
        EyesFreeTable::instance()->removeDevice(&device);
        setHandsfreeAccessoryPeers({});
        DevicePeers d = devicePeers();
        d.makeBatterySource = nullptr;
        setDevicePeers(d);
        SystemMonitor::install(nullptr);
    }
    std::string answer(const std::string& name, const std::string& params = "", int32_t form = CMD) {
        ATCommandHolder h = ATCommandFactory::create(&device, ATParsedCommand{form, name, params});
        runATCommand(h, &device, session);
        return getATResponse(h, &device);
    }
    void identify() { ASSERT_EQ(answer("+XZLK", "1234-5678-0100,4"), info("+XZLK=Torvik,7")); }
    int battery() {
        int level = -1;
        return device.getBatteryLevel(level) == 0 ? level : -1;
    }
    int32_t plugState() {
        int32_t s = -1;
        return accessories.getPlugState(&device, s) == 0 ? s : -1;
    }

    KaluMonitor monitor;
    AccessoryManager accessories;
    Device device{BD_ADDR{{0x10, 0x20, 0x30, 0x40, 0x50, 0x60}}};
    ATSession session;
};

// Without a valid +XZLK no other accessory command is taken, in any form, and none changes the
// device.
TEST_F(ATVendorTest, OnlyAnIdentifiedDeviceIsHeard) {
    const struct {
        const char* name;
        const char* params;
    } commands[] = {
        {"+TORVIKACCEV", "1,1,5"}, {"+TORVIKACCINDICATOR", "1,1,5"}, {"+TORVIKEV", "1"}, {"+TORVIKACCNAME", "Kit"},
        {"+ZLKKALU", ""},          {"+ZLKEFM", "1"},                 {"+ZLKNRSTAT", "1"},
    };
    for (const auto& c : commands) {
        for (int32_t form : {TEST, READ, CMD}) {
            SCOPED_TRACE(std::string(c.name) + " form " + std::to_string(form));
            EXPECT_EQ(answer(c.name, c.params, form), kError);
        }
    }
    EXPECT_EQ(battery(), -1);
    EXPECT_FALSE(EyesFreeTable::instance()->contains(&device));
    EXPECT_FALSE(device.customEventsEnabled());
}

// +XZLK: both arguments make the device compliant; bits 0 or 1 of the features register it as
// an accessory (unplugged: a unit never docks itself); 8 and above with a readable assistant
// answers 15.
TEST_F(ATVendorTest, IdentificationByFeatures) {
    const struct {
        const char* params;
        int kalu;
        std::string expected;
        bool compliant;
        bool registered;
    } cases[] = {
        {"1234-5678-0100,7", 1, info("+XZLK=Torvik,7"), true, true},
        {"1234-5678-0100,4", 1, info("+XZLK=Torvik,7"), true, false},
        {"1234-5678-0100,10", 1, info("+XZLK=Torvik,15"), true, true},
        {"1234-5678-0100,10", 2, info("+XZLK=Torvik,15"), true, true},
        {"1234-5678-0100,10", 0, info("+XZLK=Torvik,7"), true, true},
        {"1234-5678-0100,8", 1, info("+XZLK=Torvik,15"), true, false},
        {"1234-5678-0100", 1, kError, false, false},
        {",,7", 1, kError, false, false},
        {"", 1, kError, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.params) + " assistant " + std::to_string(c.kalu));
        Device d(BD_ADDR{{0x10, 0x20, 0x30, 0x40, 0x50, 0x61}});
        // Left plugged in by an earlier life of the record: a new registration is not docked.
        d.setAccessoryState(1);
        monitor.kalu = c.kalu;
        ATCommandHolder h = ATCommandFactory::create(&d, ATParsedCommand{CMD, "+XZLK", c.params});
        runATCommand(h, &d, session);
        EXPECT_EQ(getATResponse(h, &d), c.expected);
        EXPECT_EQ(d.isCustomCommandCompliant(), c.compliant);
        EXPECT_EQ(d.customEventsEnabled(), c.compliant);
        EXPECT_EQ(accessories.isAccessory(&d), c.registered);
        if (c.registered) {
            int32_t state = 0;
            ASSERT_EQ(accessories.getPlugState(&d, state), 0);
            EXPECT_EQ(state, 2) << "registered unplugged, never docked";
        }
        EyesFreeTable::instance()->removeDevice(&d);
        accessories.resetForTesting();
    }
}

// The event reports once identified: battery digits 0-9 are 10-100 %, charging 1 and 0 (0 also
// unplugs), and every malformed list is ERROR.
TEST_F(ATVendorTest, AccessoryEventReports) {
    const struct {
        const char* name;
        const char* params;
        std::string expected;
        int level;     // -1: none reported
        int charging;  // -1: no battery to charge
    } cases[] = {
        {"+TORVIKACCEV", "2,1,5,2,1", kOk, 60, 1},
        {"+TORVIKACCEV", "1,1,0", kOk, 10, 0},
        {"+TORVIKACCEV", "1,1,9", kOk, 100, 0},
        {"+TORVIKACCINDICATOR", "2,1,3,2,1", kOk, 40, 1},
        {"+TORVIKACCEV", "3,3,1,4,1,5,1", kOk, -1, -1},
        {"+TORVIKACCEV", "2,1,5", kError, -1, -1},
        {"+TORVIKACCEV", "", kError, -1, -1},
        {"+TORVIKACCINDICATOR", "1,4,1", kError, -1, -1},
        {"+TORVIKACCEV", "1,6,1", kError, -1, -1},
        // Battery values are one digit: any other character is no level.
        {"+TORVIKACCEV", "1,1,:", kError, -1, -1},
        {"+TORVIKACCEV", "1,1,A", kError, -1, -1},
        // The events before a bad one are applied.
        {"+TORVIKACCEV", "2,1,5,1,x", kError, 60, 0},
        {"+TORVIKACCEV", "1,2,7", kOk, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.params);
        Device d(BD_ADDR{{0x10, 0x20, 0x30, 0x40, 0x50, 0x62}});
        lastBattery = nullptr;
        ATCommandHolder id = ATCommandFactory::create(&d, ATParsedCommand{CMD, "+XZLK", "1234-5678-0100,4"});
        runATCommand(id, &d, session);
        ATCommandHolder h = ATCommandFactory::create(&d, ATParsedCommand{CMD, c.name, c.params});
        runATCommand(h, &d, session);
        EXPECT_EQ(getATResponse(h, &d), c.expected);
        int level = -1;
        if (d.getBatteryLevel(level) != 0) level = -1;
        EXPECT_EQ(level, c.level);
        EXPECT_EQ(lastBattery ? int(lastBattery->charging()) : -1, c.charging);
    }
}

// Charging off also unplugs a registered accessory.
TEST_F(ATVendorTest, ChargingOffUnplugsTheAccessory) {
    ASSERT_EQ(answer("+XZLK", "1234-5678-0100,7"), info("+XZLK=Torvik,7"));
    ASSERT_EQ(accessories.plugDevice(&device), 0);
    EXPECT_EQ(plugState(), 1);
    EXPECT_EQ(answer("+TORVIKACCEV", "2,1,8,2,0"), kOk);
    EXPECT_EQ(plugState(), 2);
    EXPECT_EQ(battery(), 90);
}

// Where the HXLP profile carries the battery (support level 4), +TORVIKACCEV leaves it to the
// profile but is still answered OK; +TORVIKACCINDICATOR is not held back.
TEST_F(ATVendorTest, TheHxlpProfileOwnsTheBatteryItReports) {
    identify();
    device.setServiceSupport(0x80000, 4, PropertyTime::now());
    EXPECT_EQ(answer("+TORVIKACCEV", "1,1,9"), kOk);
    EXPECT_EQ(battery(), -1);
    EXPECT_EQ(answer("+TORVIKACCINDICATOR", "1,1,9"), kOk);
    EXPECT_EQ(battery(), 100);
}

// Event reporting, the accessory's name and the voice-assistant commands of an identified
// device.
TEST_F(ATVendorTest, VoiceAssistantAndReportingCommands) {
    identify();
    EXPECT_EQ(answer("+TORVIKEV", "0"), kOk);
    EXPECT_FALSE(device.customEventsEnabled());
    EXPECT_EQ(answer("+TORVIKEV", "1"), kOk);
    EXPECT_TRUE(device.customEventsEnabled());
    EXPECT_EQ(answer("+TORVIKACCNAME", "Car Kit"), kOk);

    monitor.kalu = 0;
    EXPECT_EQ(answer("+ZLKKALU", "", READ), info("+ZLKKALU:0"));
    EXPECT_FALSE(EyesFreeTable::instance()->contains(&device));
    monitor.kalu = 2;
    EXPECT_EQ(answer("+ZLKKALU", "", READ), info("+ZLKKALU:2"));
    monitor.kalu = 1;
    EXPECT_EQ(answer("+ZLKKALU", "", READ), info("+ZLKKALU:1"));
    EXPECT_TRUE(EyesFreeTable::instance()->contains(&device));

    EXPECT_EQ(answer("+ZLKEFM", "1"), kOk);
    EXPECT_EQ(EyesFreeTable::instance()->getEyesFreeMode(&device), 1);
    EXPECT_EQ(answer("+ZLKNRSTAT", "1"), kOk);
    EXPECT_EQ(EyesFreeTable::instance()->getAudioState(&device), 1);
    EXPECT_EQ(answer("+ZLKEFM", "0"), kOk);
    EXPECT_EQ(EyesFreeTable::instance()->getEyesFreeMode(&device), 0);
}

}  // namespace
