// What the A2DP service makes of a device: its support level from SDP or EIR, the class of
// device rule when there is neither, and the AFH map key's text.

#include <gtest/gtest.h>

#include <cstring>

#include "Server/audio/A2DPService.h"
#include "Server/managers/tests/DeviceFixture.h"
#include "stack/profiles/sdp_dataelem.h"

namespace {

// The helpers put one kind of evidence on a device (an SDP record or an EIR), then ask A2DPService
// about it. The service is reached through instance(), so what differs between cases has to come
// from the device.
class A2DPServiceTest : public DeviceFixture {
  protected:
    static void giveRecord(Device* d, uint16_t serviceClass, bool protocols) {
        // L2CAP with PSM 0x0019, which is AVDTP. The array is static so that it outlives this
        // call, as the sequence element is built from it.
        static OI_DATAELEM l2cap[2] = {OI_ELEMENT_UUID16(0x0100), OI_ELEMENT_UINT16(0x0019)};
        std::map<uint16_t, OI_DATAELEM> attributes;
        attributes[0x0100] = OI_ELEMENT_UINT8(1);
        if (protocols) attributes[0x0004] = OI_ELEMENT_SEQ(l2cap, 2);
        d->setSdpAttributes(OI_ELEMENT_UUID16(serviceClass), attributes);
    }
    // The first byte, 3, counts the type byte and the two UUID bytes. The UUID goes low byte
    // first: 0x110B becomes 0x0B, 0x11.
    static void giveEir(Device* d, uint16_t uuid) {
        // A complete list of 16-bit service UUIDs.
        const uint8_t eir[] = {3, 0x03, uint8_t(uuid), uint8_t(uuid >> 8)};
        d->setEIR(eir, sizeof eir);
    }
    static int32_t level(Device* d) {
        // Support is worked out from the device's current data first; without this step the read
        // below would not reflect what the test just gave.
        A2DPService::instance()->updateServiceSupport(d);
        return d->getServiceSupport(A2DPService::kServiceMask);
    }
    static bool matches(Device* d) {
        // Starts as true, so a false result proves that the service wrote it.
        bool match = true;
        A2DPService::instance()->isDeviceClassMatch(d, match);
        return match;
    }
};

// Level 4 goes with a match and level 1 with a refusal, even against an audio/video class. At
// level 0 the class of device settles it: 0x240404 matches, no class does not.
TEST_F(A2DPServiceTest, SupportComesFromTheSinkRecordThenTheEir) {
    struct Case {
        const char* what;
        void (*give)(Device*);
        int32_t level;
        bool match;
    };
    const Case cases[] = {
        {"a sink record with its protocols", [](Device* d) { giveRecord(d, 0x110B, true); }, 4, true},
        // The records decide even when the class of device says audio/video.
        {"records without a sink, audio/video class",
         [](Device* d) {
             giveRecord(d, 0x1101, true);
             d->setClassOfDevice(0x240404, PropertyTime::now());
         },
         1, false},
        {"a sink record without protocols", [](Device* d) { giveRecord(d, 0x110B, false); }, 1, false},
        {"EIR listing the sink", [](Device* d) { giveEir(d, 0x110B); }, 4, true},
        {"EIR without it", [](Device* d) { giveEir(d, 0x1101); }, 0, false},
        {"nothing but an audio/video class",
         [](Device* d) { d->setClassOfDevice(0x240404, PropertyTime::now()); }, 0, true},
        {"nothing at all", [](Device*) {}, 0, false},
    };
    // A fresh device per case, 0x20 to 0x26, keeps one case's records, EIR or class from deciding
    // the next.
    uint8_t last = 0x20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device* d = device(last++);
        c.give(d);
        EXPECT_EQ(level(d), c.level);
        EXPECT_EQ(matches(d), c.match);
    }
}

// Bit 21 is Audio and bit 18 Rendering; bits 8 to 12 hold the major class and bits 2 to 7 the
// minor. So 0x240718 has both service bits, major 7 and minor 6, and is refused by its minor class
// alone.
TEST_F(A2DPServiceTest, ClassOfDeviceRule) {
    const std::pair<uint32_t, bool> cases[] = {
        {0x240404, true},   // audio/video, wearable headset
        {0x200404, false},  // no Rendering bit
        {0x040404, false},  // no Audio bit
        {0x240704, true},   // wearable, wrist watch
        {0x240708, false},  // wearable, pager
        {0x24070C, true},   // wearable, minor 3
        {0x240714, true},   // wearable, minor 5
        {0x240718, false},  // wearable, minor 6
        {0x240118, true},   // computer, wearable computer
        {0x24010C, false},  // computer, laptop
        {0x240200, false},  // phone
    };
    for (const auto& [cod, match] : cases)
        EXPECT_EQ(A2DPService::isSinkClassOfDevice(cod), match) << std::hex << cod;
}

// The text is up to ten decimal bytes split by colons, and fields left out count as zero. The
// tenth byte covers channels 72 to 78, so it may not exceed 127.
TEST_F(A2DPServiceTest, AfhMapTextAndKeys) {
    struct Case {
        const char* text;
        bool ok;
        uint8_t map[10];
    };
    const Case cases[] = {
        {"255:255:255:255:255:255:255:255:255:127", true, {255, 255, 255, 255, 255, 255, 255, 255, 255, 127}},
        {"1:2:3", true, {1, 2, 3}},
        {"0", true, {}},
        {"255:255:255:255:255:255:255:255:255:255", false, {}},  // channel 79 does not exist
        {"256", false, {}},
        {"1::2", false, {}},
        {"1:2:", false, {}},
        {"", false, {}},
        {"12345", false, {}},
        {"-1", false, {}},
        {"a:b", false, {}},
        {"1:2:3:4:5:6:7:8:9:10:11", false, {}},  // eleven fields
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t map[10];
        // The filler serves both outcomes: "1:2:3" must overwrite the last seven bytes with zeros,
        // and a refused text must leave 0xEE standing.
        std::memset(map, 0xEE, sizeof map);
        ASSERT_EQ(A2DPService::parseAfhMap(c.text, map), c.ok);
        if (c.ok)
            EXPECT_EQ(std::memcmp(map, c.map, sizeof map), 0);
        else
            EXPECT_EQ(map[0], 0xEE) << "a refused text leaves the map alone";
    }
    A2DPService* s = A2DPService::instance();
    // A result of 0 means the key belongs to someone else. A missing key, the service's own key
    // without the last flag, and a field above 255 give 1.
    EXPECT_EQ(s->setDeviceCustomProperty(nullptr, nullptr, "1", true), 1);
    EXPECT_EQ(s->setDeviceCustomProperty(nullptr, "OTHER_KEY", "1", false), 0) << "not this service's key";
    EXPECT_EQ(s->setDeviceCustomProperty(nullptr, A2DPService::kAfhMapKey, "1:2", false), 1)
        << "needs .controller";
    EXPECT_EQ(s->setDeviceCustomProperty(nullptr, A2DPService::kAfhMapKey, "999", true), 1);
}

}  // namespace
