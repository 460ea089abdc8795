// What the hands-free service makes of a device: its support level from SDP, EIR or what it
// knew, the class-of-device rule, the per-device text properties and their entitlement, and
// the battery indicator of a charge.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Server/handsfree/HandsfreeCallState.h"
#include "Server/handsfree/HandsfreeService.h"
#include "Server/managers/tests/DeviceFixture.h"
#include "stack/profiles/sdp_dataelem.h"

namespace {

class HandsfreeServiceTest : public DeviceFixture {
  protected:
    static void giveRecord(Device* d, uint16_t serviceClass, bool protocols) {
        static OI_DATAELEM l2cap[1] = {OI_ELEMENT_UUID16(0x0100)};
        std::map<uint16_t, OI_DATAELEM> attributes;
        attributes[0x0100] = OI_ELEMENT_UINT8(1);
        if (protocols) attributes[0x0004] = OI_ELEMENT_SEQ(l2cap, 1);
        d->setSdpAttributes(OI_ELEMENT_UUID16(serviceClass), attributes);
    }
    static void giveEir(Device* d, uint16_t uuid) {
        const uint8_t eir[] = {3, 0x03, uint8_t(uuid), uint8_t(uuid >> 8)};
        d->setEIR(eir, sizeof eir);
    }
    static int32_t level(Device* d) {
        HandsfreeService::instance()->updateServiceSupport(d);
        return d->getServiceSupport(HandsfreeService::kServiceMask);
    }
    static bool matches(Device* d) {
        bool match = true;
        HandsfreeService::instance()->isDeviceClassMatch(d, match);
        return match;
    }
    static HandsfreeService* service() { return HandsfreeService::instance(); }
};

TEST_F(HandsfreeServiceTest, SupportComesFromTheUnitRecordThenTheEirThenWhatWasKnown) {
    struct Case {
        const char* what;
        void (*give)(Device*);
        int32_t level;
        bool match;
    };
    const Case cases[] = {
        {"a unit record with its protocols", [](Device* d) { giveRecord(d, 0x111E, true); }, 4, true},
        {"records without the unit's protocols, audio class",
         [](Device* d) {
             giveRecord(d, 0x111E, false);
             d->setClassOfDevice(0x200404, PropertyTime::now());
         },
         1, true},
        {"records of another service only", [](Device* d) { giveRecord(d, 0x1101, true); }, 1, false},
        {"EIR listing the unit", [](Device* d) { giveEir(d, 0x111E); }, 4, true},
        {"EIR without it", [](Device* d) { giveEir(d, 0x110B); }, 0, false},
        {"nothing, but known as supported",
         [](Device* d) {
             d->setServiceSupport(HandsfreeService::kServiceMask, kServiceSupportSupported, PropertyTime::now());
         },
         4, false},
        {"nothing but a headset class", [](Device* d) { d->setClassOfDevice(0x200404, PropertyTime::now()); }, 0,
         true},
        {"nothing at all", [](Device*) {}, 0, false},
    };
    uint8_t last = 0x20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device* d = device(last++);
        c.give(d);
        EXPECT_EQ(level(d), c.level);
        EXPECT_EQ(matches(d), c.match);
    }
}

TEST_F(HandsfreeServiceTest, ClassOfDeviceRule) {
    const std::pair<uint32_t, bool> cases[] = {
        {0x200404, true},   // audio/video, wearable headset
        {0x000404, false},  // no Audio service class
        {0x20041C, false},  // audio/video minor 7
        {0x200118, true},   // computer, wearable
        {0x200104, false},  // computer, desktop
        {0x200704, true},   // wearable, wrist watch
        {0x200708, false},  // wearable, pager
        {0x200714, true},   // wearable, minor 5
        {0x200200, false},  // phone
    };
    for (auto [cod, expected] : cases) EXPECT_EQ(HandsfreeService::isHandsfreeClassOfDevice(cod), expected) << std::hex << cod;
}

TEST_F(HandsfreeServiceTest, TextProperties) {
    Device* d = device();
    std::string value;
    EXPECT_EQ(service()->setDeviceCustomProperty(d, nullptr, "1", true), 1);
    EXPECT_EQ(service()->getDeviceCustomProperty(d, HandsfreeService::kAllowScoForTBTKey, nullptr), 1);
    EXPECT_EQ(service()->setDeviceCustomProperty(d, HandsfreeService::kAllowScoForTBTKey, "1", false), 3)
        << "changing a device's audio routing needs the devices entitlement";
    EXPECT_FALSE(d->getAllowScoForTBT());
    EXPECT_EQ(service()->setDeviceCustomProperty(d, HandsfreeService::kAllowScoForTBTKey, "1", true), 0);
    ASSERT_EQ(service()->getDeviceCustomProperty(d, HandsfreeService::kAllowScoForTBTKey, &value), 0);
    EXPECT_EQ(value, "1");
    EXPECT_EQ(service()->setDeviceCustomProperty(d, HandsfreeService::kAllowScoForTBTKey, "0", true), 0);
    ASSERT_EQ(service()->getDeviceCustomProperty(d, HandsfreeService::kAllowScoForTBTKey, &value), 0);
    EXPECT_EQ(value, "0");
    EXPECT_EQ(service()->setDeviceCustomProperty(d, "SOME_OTHER_KEY", "1", true), 0);
    EXPECT_EQ(service()->getDeviceCustomProperty(d, "SOME_OTHER_KEY", &value), 1);
    EXPECT_EQ(service()->getDeviceCustomProperty(d, HandsfreeService::kEcnrStateKey, &value), 1)
        << "no hands-free link";
    ASSERT_EQ(service()->getDeviceCustomProperty(d, HandsfreeService::kEyesFreeModeKey, &value), 0);
    EXPECT_EQ(value, "0");
}

TEST(HandsfreeCallStateTest, BatteryAndSignalIndicators) {
    const std::pair<uint8_t, uint8_t> battery[] = {{0, 1}, {19, 1}, {20, 2}, {79, 4}, {80, 5}, {99, 5}, {100, 5}};
    for (auto [percent, level] : battery) EXPECT_EQ(HandsfreeCallState::batteryLevel(percent), level) << +percent;
    const std::pair<int32_t, uint8_t> signal[] = {{-3, 0}, {0, 0}, {3, 3}, {5, 5}, {9, 5}};
    for (auto [bars, level] : signal) EXPECT_EQ(HandsfreeCallState::signalLevel(bars), level) << bars;
}

}  // namespace
