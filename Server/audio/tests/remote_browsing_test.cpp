/*
 * Checks, octet by octet, the answers the remotebrowsing functions build, calling them directly
 * with no stack or peer. Browsing answers share one frame: PDU id, a two-octet big-endian length
 * of what follows, then the status, with further fields when that status is 0x04. The list
 * builders also take the channel's MTU and report through their last argument how many entries
 * went in, so the tests compare that count with both the packet's size and its count field.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Server/audio/RemoteBrowsing.h"

namespace rb = remotebrowsing;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads without a bounds check, so at + 1 must lie inside b.
uint16_t be16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// UIDs start at 1 and each name repeats its own letter, so neighbouring items differ in both.
std::vector<std::unique_ptr<BT::RemoteItem>> elements(size_t count, size_t nameLength) {
    std::vector<std::unique_ptr<BT::RemoteItem>> items;
    for (size_t i = 0; i < count; ++i)
        items.push_back(std::make_unique<BT::RemoteMediaElementItem>(i + 1, std::string(nameLength, 'a' + i)));
    return items;
}

TEST(RemoteBrowsingTest, FixedAnswersAndStatusOnlyAnswers) {
    struct Case {
        const char* what;
        Bytes got, want;
    };
    // A status other than 0x04 must drop the remaining arguments and leave a length of 1. For the
    // player in Music/Rock the length is 0x17: 10 octets from status to folder depth, then 2 + 5
    // and 2 + 4 for the names.
    const std::vector<Case> cases = {
        {"folder items, invalid scope", rb::statusResponse(rb::kGetFolderItems, rb::kStatusInvalidScope),
         {0x71, 0x00, 0x01, 0x0A}},
        {"item attributes, invalid scope", rb::statusResponse(rb::kGetItemAttributes, rb::kStatusInvalidScope),
         {0x73, 0x00, 0x01, 0x0A}},
        {"search, other character set", rb::statusResponse(rb::kSearch, rb::kStatusInvalidParameter),
         {0x80, 0x00, 0x01, 0x01}},
        {"change path down", rb::changePathResponse(0x04, 0x01020304), {0x72, 0x00, 0x05, 0x04, 0x01, 0x02, 0x03, 0x04}},
        {"change path failed", rb::changePathResponse(0x08, 7), {0x72, 0x00, 0x01, 0x08}},
        {"search", rb::searchResponse(0x04, 0x0102, 9), {0x80, 0x00, 0x07, 0x04, 0x01, 0x02, 0x00, 0x00, 0x00, 0x09}},
        {"search, media system's status passed on", rb::searchResponse(0x03, 0, 9), {0x80, 0x00, 0x01, 0x03}},
        {"browsed player", rb::setBrowsedPlayerResponse(0x04, 0, 5, {"Music", "Rock"}, 335),
         {0x70, 0x00, 0x17, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x6A, 0x02, 0x00, 0x05, 'M', 'u',
          's', 'i', 'c', 0x00, 0x04, 'R', 'o', 'c', 'k'}},
        {"browsed player at the root", rb::setBrowsedPlayerResponse(0x04, 0, 2, {}, 335),
         {0x70, 0x00, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x6A, 0x00}},
        {"browsed player failed", rb::setBrowsedPlayerResponse(0x11, 0, 2, {"Music"}, 335), {0x70, 0x00, 0x01, 0x11}},
        // Folder names that would pass the browsing MTU: an internal error, not a longer packet.
        {"browsed player past the MTU", rb::setBrowsedPlayerResponse(0x04, 0, 2, {std::string(400, 'x')}, 335),
         {0x70, 0x00, 0x01, 0x03}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(RemoteBrowsingTest, ControlAnswersAcceptOnlySuccess) {
    // The argument is a status and the result an AV/C response code: 0x04 gives ACCEPTED (0x09),
    // the others REJECTED (0x0A). That 0x0A maps to itself is coincidence.
    EXPECT_EQ(rb::controlResponseCode(0x04), 0x09);
    EXPECT_EQ(rb::controlResponseCode(0x0A), 0x0A);
    EXPECT_EQ(rb::controlResponseCode(0x11), 0x0A);
    // The status travels as the single parameter after company id, PDU, packet type and length, on
    // success too.
    EXPECT_EQ(rb::controlParameters(0x74, 0x0A), (Bytes{0x00, 0x19, 0x58, 0x74, 0x00, 0x00, 0x01, 0x0A}));
    EXPECT_EQ(rb::controlParameters(0x60, 0x04), (Bytes{0x00, 0x19, 0x58, 0x60, 0x00, 0x00, 0x01, 0x04}));
}

TEST(RemoteBrowsingTest, AttributeListsUidsAndNames) {
    // A count of 0 asks for all seven attributes and 0xFF for none; neither needs an id array,
    // hence the null pointers.
    EXPECT_EQ(rb::attributeIds(0, nullptr), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(rb::attributeIds(0xFF, nullptr).empty());
    const uint32_t ids[] = {7, 1};
    // The requested order is kept, not sorted.
    EXPECT_EQ(rb::attributeIds(2, ids), (std::vector<uint32_t>{7, 1}));
    // UIDs arrive least significant octet first, unlike the big-endian fields be16 reads.
    const uint8_t uid[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(rb::readUid(uid), 0x0102030405060708ULL);
    EXPECT_STREQ(rb::scopeName(3), "NowPlayingList");
    EXPECT_STREQ(rb::scopeName(4), "Unknown");
    EXPECT_STREQ(rb::attributeName(7), "Playing Time");
    EXPECT_STREQ(rb::attributeName(8), "Unknown");
}

TEST(RemoteBrowsingTest, FolderItemsTakeWholeItemsWithinTheMtu) {
    // Five elements of 140 bytes each (700 in all) on a channel of MTU 335.
    auto items = elements(5, 140 - 17);
    // 17 octets surround the 123-octet name. The offsets below build on 140, so a mismatch ends
    // the test here.
    ASSERT_EQ(items[0]->encodedSize(), 140);
    uint16_t taken = 0;
    const Bytes b = rb::folderItemsResponse(0x04, 0, items, 335, taken);
    // The 8-octet header and two items make 288; a third would make 428, past 335.
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(b.size(), 8u + 280u);
    EXPECT_EQ(b[0], 0x71);
    EXPECT_EQ(be16(b, 1), b.size() - 3);
    EXPECT_EQ(b[3], 0x04);
    EXPECT_EQ(be16(b, 4), 0);
    EXPECT_EQ(be16(b, 6), 2);
    EXPECT_EQ(b[8], 0x03);                // a media element
    EXPECT_EQ(b[8 + 140], 0x03);          // the second one, whole
    EXPECT_EQ(b[8 + 3], 0x01);            // first UID, least significant octet first
    EXPECT_EQ(b[8 + 140 + 3], 0x02);
}

TEST(RemoteBrowsingTest, AFirstItemLongerThanTheMtuIsCutToIt) {
    // Each item needs 517 octets, so not even the first fits. It is cut rather than left out, and
    // still counts as taken.
    auto items = elements(2, 500);
    uint16_t taken = 0;
    const Bytes b = rb::folderItemsResponse(0x04, 0, items, 335, taken);
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(b.size(), 335u);
    EXPECT_EQ(be16(b, 1), 332);
    EXPECT_EQ(be16(b, 6), 1);
    // Its name length says what was written of it.
    EXPECT_EQ(be16(b, 8 + 1), 335 - 8 - 3);
}

TEST(RemoteBrowsingTest, FolderItemsFailureAndEmptyList) {
    // Starts nonzero so that the failure path is seen to reset it.
    uint16_t taken = 9;
    EXPECT_EQ(rb::folderItemsResponse(0x0B, 0, elements(3, 4), 335, taken), (Bytes{0x71, 0x00, 0x01, 0x0B}));
    EXPECT_EQ(taken, 0);
    // An empty list with status 0x04 is still a success: the UID counter and a zero count are
    // sent.
    EXPECT_EQ(rb::folderItemsResponse(0x04, 0, {}, 335, taken), (Bytes{0x71, 0x00, 0x05, 0x04, 0x00, 0x00, 0x00, 0x00}));
}

TEST(RemoteBrowsingTest, ItemAttributesByteForByteAndBoundedByTheMtu) {
    std::vector<std::unique_ptr<BT::RemoteAttribute>> attributes;
    attributes.push_back(std::make_unique<BT::RemoteAttribute>("Hey", 1));
    attributes.push_back(std::make_unique<BT::RemoteAttribute>(std::string(40, 'z'), 2));
    uint8_t taken = 0;
    const Bytes whole = rb::itemAttributesResponse(0x04, attributes, 335, taken);
    EXPECT_EQ(taken, 2);
    // Each attribute takes 8 octets (id, character set, text length) plus its text. The size must
    // hold before 16 octets are copied from the front.
    ASSERT_EQ(whole.size(), 5u + 11u + 48u);
    const Bytes head(whole.begin(), whole.begin() + 16);
    EXPECT_EQ(head, (Bytes{0x73, 0x00, 0x3D, 0x04, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x6A, 0x00, 0x03, 'H', 'e', 'y'}));
    // The second attribute would pass an MTU of 40: only the first goes.
    const Bytes cut = rb::itemAttributesResponse(0x04, attributes, 40, taken);
    EXPECT_EQ(taken, 1);
    // Both attributes need 64 octets. The second is dropped whole, not cut as a first folder item
    // is, and the count and length (16 - 3 = 0x0D) describe what remains.
    EXPECT_EQ(cut, (Bytes{0x73, 0x00, 0x0D, 0x04, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x6A, 0x00, 0x03, 'H', 'e', 'y'}));
    EXPECT_EQ(rb::itemAttributesResponse(0x09, attributes, 335, taken), (Bytes{0x73, 0x00, 0x01, 0x09}));
}

}  // namespace
