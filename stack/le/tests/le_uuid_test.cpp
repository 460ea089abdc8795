#include <gtest/gtest.h>

#include <vector>

#include "stack/le/le_uuid.h"

namespace {

LE_UUID from(std::vector<OI_BYTE> bytes, OI_UINT8 littleEndian = 0) {
    LE_UUID u;
    LE_GAP_UuidFromBytes(&u, bytes.data(), static_cast<OI_UINT8>(bytes.size()), littleEndian);
    return u;
}

const std::vector<OI_BYTE> kBattery128 = {0x00, 0x00, 0x18, 0x0F, 0x00, 0x00, 0x10, 0x00,
                                          0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

TEST(LeUuid, BytesRoundTripInBothOrders) {
    LE_UUID u = from({0x0F, 0x18}, 1);
    EXPECT_EQ(u.size, 2);
    EXPECT_EQ(u.value.uuid32, 0x180Fu);
    OI_BYTE out[16] = {};
    LE_GAP_UuidToBytes(out, &u, 0);
    EXPECT_EQ(out[0], 0x18);
    EXPECT_EQ(out[1], 0x0F);
    LE_GAP_UuidToBytes(out, &u, 1);
    EXPECT_EQ(out[0], 0x0F);

    LE_UUID w = from({0x12, 0x34, 0x56, 0x78});
    EXPECT_EQ(w.value.uuid32, 0x12345678u);
    LE_GAP_UuidToBytes(out, &w, 1);
    EXPECT_EQ(std::vector<OI_BYTE>(out, out + 4), (std::vector<OI_BYTE>{0x78, 0x56, 0x34, 0x12}));

    std::vector<OI_BYTE> reversed(kBattery128.rbegin(), kBattery128.rend());
    LE_UUID l = from(reversed, 1);
    EXPECT_EQ(std::vector<OI_BYTE>(l.value.uuid128, l.value.uuid128 + 16), kBattery128);
    LE_GAP_UuidToBytes(out, &l, 1);
    EXPECT_EQ(std::vector<OI_BYTE>(out, out + 16), reversed);
}

TEST(LeUuid, EqualityAcrossWidths) {
    LE_UUID s16 = from({0x18, 0x0F});
    LE_UUID s32 = from({0x00, 0x00, 0x18, 0x0F});
    LE_UUID s128 = from(kBattery128);
    auto other = kBattery128;
    other[15] = 0xFC;
    LE_UUID d128 = from(other);
    EXPECT_TRUE(LE_GAP_UuidEqual(&s16, &s32));
    EXPECT_TRUE(LE_GAP_UuidEqual(&s16, &s128));
    EXPECT_TRUE(LE_GAP_UuidEqual(&s32, &s128));
    EXPECT_FALSE(LE_GAP_UuidEqual(&s16, &d128));
    EXPECT_TRUE(LE_GAP_UuidEqual(&s128, &s128));
    // Only the low two bytes of a 16-bit record count.
    LE_UUID dirty = s16;
    dirty.value.uuid32 |= 0xABCD0000u;
    EXPECT_TRUE(LE_GAP_UuidEqual(&s16, &dirty));
    LE_UUID other16 = from({0x18, 0x0D});
    EXPECT_FALSE(LE_GAP_UuidEqual(&s16, &other16));
}

TEST(LeUuid, BadSizeLeavesAnEmptyRecordAndReadsNothingBeyond) {
    OI_BYTE three[3] = {1, 2, 3};
    LE_UUID u;
    u.size = 16;
    LE_GAP_UuidFromBytes(&u, three, 3, 0);
    EXPECT_EQ(u.size, 0);
    OI_BYTE out[4] = {9, 9, 9, 9};
    LE_GAP_UuidToBytes(out, &u, 0);
    EXPECT_EQ(out[0], 9);
}

}  // namespace
