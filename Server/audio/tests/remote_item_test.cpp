/*
 * Checks the exact bytes that remote items and their attributes encode to, and what happens when
 * the space runs short. Items go through encoded(), which also watches for writes past the
 * reported end, and be16() reads back the fields stored high byte first. Attributes encoded on
 * their own are written straight into local buffers filled with 0xEE. An item's length field
 * counts what follows its first three bytes, which are the type and the length itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Server/audio/RemoteItem.h"

namespace {

// Passes `space` as the limit but allocates 16 bytes more, so a small overrun lands in 0xEE filler
// where the loop sees it. The result is cut to the returned count, so its size() is what encode()
// reported.
std::vector<uint8_t> encoded(const BT::RemoteItem& item, uint16_t space) {
    std::vector<uint8_t> buffer(space + 16, 0xEE);
    const uint16_t n = item.encode(buffer.data(), space);
    // Nothing past what it says it wrote.
    for (size_t i = n; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << "byte " << i << " written past the end";
    buffer.resize(n);
    return buffer;
}

uint16_t be16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

TEST(RemoteItemTest, AFolderEncodesWithItsUidLeastSignificantOctetFirst) {
    BT::RemoteFolderItem folder(0x0102030405060708ULL, 3, "Rock");
    // 17 fixed bytes and 4 of name make 21, so the length field holds 0x0012, which is 18. Unlike
    // the UID, the lengths are stored high byte first.
    const std::vector<uint8_t> want = {0x02, 0x00, 0x12, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                       0x03, 0x00, 0x00, 0x6A, 0x00, 0x04, 0x52, 0x6F, 0x63, 0x6B};
    EXPECT_EQ(folder.encodedSize(), 21);
    EXPECT_EQ(encoded(folder, 100), want);
}

TEST(RemoteItemTest, AMediaPlayerCarriesItsFeatureMaskAndName) {
    BT::RemoteMediaPlayerItem player(0x0102, 1, true, "0123456789");
    EXPECT_EQ(player.encodedSize(), 41);
    auto b = encoded(player, 200);
    ASSERT_EQ(b.size(), 41u);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(be16(b, 1), 38);
    EXPECT_EQ(be16(b, 3), 0x0102);
    EXPECT_EQ(b[5], 1);  // audio
    EXPECT_EQ(b[10], 1);  // playing
    EXPECT_EQ(std::memcmp(&b[11], BT::RemoteMediaPlayerItem::kBrowsableFeatures, 16), 0);
    EXPECT_EQ(be16(b, 27), 106);
    EXPECT_EQ(be16(b, 29), 10);
    EXPECT_EQ(std::string(b.begin() + 31, b.end()), "0123456789");

    BT::RemoteMediaPlayerItem other(1, 0, false, "x");
    auto o = encoded(other, 200);
    EXPECT_EQ(std::memcmp(&o[11], BT::RemoteMediaPlayerItem::kOtherFeatures, 16), 0);
}

TEST(RemoteItemTest, AnAttributeCutsItsValueNeverItsHeader) {
    BT::RemoteAttribute title(std::string(30, 'a'), 1);
    EXPECT_EQ(title.encodedSize(), 38);
    std::vector<uint8_t> b(64, 0xEE);
    // The header takes 8 of the 20 bytes, which leaves 12 for the value; the length field must
    // then say 12, not 30.
    EXPECT_EQ(title.encode(b.data(), 20), 20);
    EXPECT_EQ(b[3], 1);
    EXPECT_EQ(be16(b, 4), 106);
    EXPECT_EQ(be16(b, 6), 12);
    EXPECT_EQ(b[20], 0xEE);
}

TEST(RemoteItemTest, AnElementCarriesOnlyTheAttributesThatFitWhole) {
    BT::RemoteMediaElementItem element(7, "Song");
    element.attributes.push_back(std::make_unique<BT::RemoteAttribute>("Title", 1));
    element.attributes.push_back(std::make_unique<BT::RemoteAttribute>("A long artist name", 2));
    element.attributes.push_back(std::make_unique<BT::RemoteAttribute>("", 3));  // would fit, never tried
    EXPECT_EQ(element.encodedSize(), 17 + 4 + 13 + 26 + 8);
    // Room for the item and the first attribute, and a little more than the third.
    const uint16_t space = 17 + 4 + 13 + 10;
    // Of these 44 bytes the item takes 21 and the first attribute 13, leaving 10. The second needs
    // 26, which ends the list, though the empty third needs only 8.
    auto b = encoded(element, space);
    ASSERT_EQ(b.size(), 17u + 4 + 13);
    EXPECT_EQ(b[0], 0x03);
    EXPECT_EQ(be16(b, 1), b.size() - 3);
    EXPECT_EQ(b[3], 7);  // UID, least significant octet first
    EXPECT_EQ(b[11], 0);  // audio
    EXPECT_EQ(be16(b, 14), 4);
    EXPECT_EQ(b[20], 1);  // count
    EXPECT_EQ(std::string(b.begin() + 29, b.end()), "Title");

    auto whole = encoded(element, 200);
    EXPECT_EQ(whole.size(), element.encodedSize());
    EXPECT_EQ(whole[20], 3);
}

// The name gets what the space leaves after the fields before it; below the fixed part
// (header and name length) nothing is written at all, where a 16-bit "space - fixed" would
// have wrapped round to a huge room.
TEST(RemoteItemTest, NamesAreCutToTheSpaceAndTooLittleSpaceWritesNothing) {
    const std::string name(50, 'n');
    BT::RemoteMediaPlayerItem player(1, 0, false, name);
    BT::RemoteFolderItem folder(1, 0, name);
    BT::RemoteMediaElementItem element(1, name);
    struct Case {
        const BT::RemoteItem* item;
        uint16_t fixed;      // with an empty name
        // The element's count byte comes after its name, so its name length sits at 14, not 15,
        // although its fixed part is 17 like the folder's.
        size_t nameLengthAt;
    } cases[] = {{&player, 31, 29}, {&folder, 17, 15}, {&element, 17, 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.item->itemType));
        auto cut = encoded(*c.item, c.fixed + 10);
        ASSERT_EQ(cut.size(), c.fixed + 10u);
        EXPECT_EQ(be16(cut, c.nameLengthAt), 10);
        EXPECT_EQ(be16(cut, 1), cut.size() - 3);
        EXPECT_EQ(encoded(*c.item, c.fixed).size(), c.fixed);
        // The casts give the braced list one element type, which the loop needs; c.fixed - 1 alone
        // is an int.
        for (uint16_t space : {uint16_t(0), uint16_t(1), uint16_t(c.fixed - 1)})
            EXPECT_TRUE(encoded(*c.item, space).empty()) << "space " << space;
    }
    BT::RemoteAttribute attribute("value", 1);
    // Stops at 7, one byte short of the attribute header.
    for (uint16_t space = 0; space < 8; ++space) {
        std::vector<uint8_t> b(16, 0xEE);
        EXPECT_EQ(attribute.encode(b.data(), space), 0);
        EXPECT_EQ(b[0], 0xEE);
    }
}

}  // namespace
