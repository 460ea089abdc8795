#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "Server/core/BluetoothUUID.h"
#include "platform/plist/KeyedArchive.h"

namespace {

const uint8_t kHeartRate128[16] = {0x00, 0x00, 0x18, 0x0D, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

TEST(BluetoothUUID, TextForEveryLength) {
    uint8_t four[4] = {0x12, 0x34, 0x56, 0x78};
    struct Case {
        BluetoothUUID uuid;
        const char* text;
    } cases[] = {
        {BluetoothUUID(), "(empty)"},
        {BluetoothUUID::fromUInt16(0x180F), "0x180F"},
        {BluetoothUUID::fromBytes(four, 4), "0x12345678"},
        {BluetoothUUID::fromBytes(kHeartRate128, 16), "0000180D-0000-1000-8000-00805F9B34FB"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.uuid.toString(), c.text);
}

TEST(BluetoothUUID, BytesOrderAndStackCopy) {
    BluetoothUUID u = BluetoothUUID::fromUInt16(0x180F);
    uint8_t out[16];
    ASSERT_EQ(u.toBytes(out), 2u);
    EXPECT_EQ(out[0], 0x18);
    EXPECT_EQ(out[1], 0x0F);
    EXPECT_EQ(BluetoothUUID().toBytes(out), 0u);
    LE_UUID stack = u.toLeUuid();
    EXPECT_EQ(stack.size, 2);
    EXPECT_EQ(stack.value.uuid32, 0x180Fu);
    EXPECT_EQ(BluetoothUUID::fromLeUuid(stack).toString(), "0x180F");
    uint8_t three[3] = {1, 2, 3};
    EXPECT_TRUE(BluetoothUUID::fromBytes(three, 3).isEmpty());
}

TEST(BluetoothUUID, ShorterSortsFirstThenBytes) {
    BluetoothUUID a = BluetoothUUID::fromUInt16(0xFFFF);
    BluetoothUUID b = BluetoothUUID::fromBytes(kHeartRate128, 16);
    uint8_t four[4] = {0, 0, 0, 1};
    BluetoothUUID c = BluetoothUUID::fromBytes(four, 4);
    EXPECT_TRUE(a < c);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(c < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(BluetoothUUID::fromUInt16(0x1800) < BluetoothUUID::fromUInt16(0x1801));
    std::set<BluetoothUUID> s{a, b, c, a};
    EXPECT_EQ(s.size(), 3u);
    // Equality looks through widths.
    EXPECT_EQ(BluetoothUUID::fromUInt16(0x180D), b);
}

TEST(BTUUIDObject, ConstructionRules) {
    uint8_t four[4] = {0, 0, 0x18, 0x0F};
    EXPECT_EQ(BTUUID::UUIDWithBytes(four, 4), nullptr);
    EXPECT_EQ(BTUUID::UUIDWithBytes(nullptr, 2), nullptr);
    EXPECT_EQ(BTUUID::UUID128WithString("not a uuid"), nullptr);
    EXPECT_EQ(BTUUID::UUID128WithString("0000180F-0000-1000-8000-00805F9B34F"), nullptr);
    uint8_t le[2] = {0x0F, 0x18};
    EXPECT_TRUE(BTUUID::UUIDWithLittleEndianBytes(le, 2)->isEqualToUUID16(0x180F));
    auto r1 = BTUUID::randomUUID(), r2 = BTUUID::randomUUID();
    EXPECT_EQ(r1->data().size(), 16u);
    EXPECT_FALSE(r1->isEqual(*r2));
    EXPECT_EQ(r1->data()[6] >> 4, 4);  // version 4
}

TEST(BTUUIDObject, SixteenBitEqualsItsWideForm) {
    auto short16 = BTUUID::UUID16(0x180F);
    auto wide = BTUUID::UUID128WithString("0000180F-0000-1000-8000-00805F9B34FB");
    ASSERT_TRUE(wide);
    EXPECT_TRUE(short16->isEqual(*wide));
    EXPECT_TRUE(wide->isEqual(*short16));
    EXPECT_FALSE(BTUUID::UUID16(0x1810)->isEqual(*wide));
    EXPECT_EQ(short16->description(), "0x180F");
    EXPECT_EQ(wide->description(), "0000180F-0000-1000-8000-00805F9B34FB");
    EXPECT_EQ(short16->UUID128()->data(), wide->data());
    EXPECT_EQ(short16->swappedData(), (std::vector<uint8_t>{0x0F, 0x18}));
    EXPECT_EQ(short16->hash(), BTUUID::UUID16(0x180F)->hash());
    EXPECT_TRUE(short16->copy()->isEqual(*short16));
}

TEST(BTUUIDObject, ArchiveRoundTripThroughBytes) {
    for (auto original : {BTUUID::UUID16(0x2A37), BTUUID::UUID128(kHeartRate128)}) {
        auto bytes = platform::plist::archivedData(original->encodeWithCoder());
        ASSERT_TRUE(bytes);
        auto root = platform::plist::unarchive(*bytes);
        ASSERT_TRUE(root);
        auto decoded = BTUUID::initWithCoder(*root);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(decoded->isEqual(*original));
        EXPECT_EQ(decoded->data(), original->data());
    }
    EXPECT_EQ(BTUUID::initWithCoder(platform::Value("x")), nullptr);
    EXPECT_EQ(BTUUID::initWithCoder(
                  platform::plist::archiveObject("BTUUID", {{"uuidBytes", platform::Value::data("abc")}})),
              nullptr);
}

TEST(BTUUIDObject, PlatformUuidBytes) {
    uint8_t out[16];
    std::memset(out, 0xAA, 16);
    uuidFromJXUUID(out, std::nullopt);
    for (uint8_t b : out) EXPECT_EQ(b, 0);
    auto u = platform::UUID::random();
    uuidFromJXUUID(out, u);
    EXPECT_EQ(std::memcmp(out, u.bytes().data(), 16), 0);
}

}  // namespace
