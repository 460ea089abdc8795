/*
 * Builds SDP data element trees, writes them to a byte stream, parses them back, copies them and
 * compares their UUIDs. The round trips and damaged inputs go through `store` and `load`, which
 * wrap one stream each. A stored element is a type byte, a two-byte size with the low byte first,
 * then the value; for a sequence or alternative the size counts children, which follow as elements
 * of the same form. Trees that a successful parse or copy fills are released with
 * `freeSdpDataElement`, while the source trees point at constants and local arrays.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Server/managers/SdpDataElement.h"

namespace {

using Bytes = std::vector<OI_BYTE>;

// The result is cut to the stream position even when serializing fails, so a caller can see how
// much was written before the failure. Output has to fit in 4000 bytes.
Bytes store(const OI_DATAELEM& e, bool* ok = nullptr) {
    Bytes buf(4000);
    OI_BYTE_STREAM s;
    OI_ByteStream_InitWrite(&s, buf.data(), OI_UINT16(buf.size()));
    OI_BOOL r = serializeSdpDataElement(&s, &e);
    if (ok) *ok = r;
    buf.resize(s.position);
    return buf;
}

// Reads one element from the front of the bytes; anything left over after it is not reported.
bool load(const Bytes& b, OI_DATAELEM* out) {
    OI_BYTE_STREAM s;
    OI_ByteStream_InitRead(&s, b.data(), OI_UINT16(b.size()));
    return parseSdpDataElement(&s, out);
}

// The 128-bit form of the short UUID 0x1101: the short value fills the first word and the rest is
// the Bluetooth base UUID.
const OI_UUID128 kSerial = {0x00001101,
                            {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
// Its last twelve bytes differ from the base UUID, so no 16- or 32-bit UUID equals it.
const OI_UUID128 kVendor = {0x8E771303,
                            {0x4E, 0x2A, 0x11, 0xE5, 0xA2, 0xC0, 0x00, 0x02, 0xA5, 0xD5, 0xC5, 0x1B}};
const OI_UINT32 kWide[2] = {0x01234567, 0x89ABCDEF};

TEST(SdpDataElement, StoredRecordReadsBackEqual) {
    const OI_DATAELEM inner[] = {OI_ELEMENT_UUID16(0x0003), OI_ELEMENT_UINT8(5)};
    // An integer of 8 bytes does not fit the inline `uint`, so the element points at an array of
    // 32-bit words.
    OI_DATAELEM wide{OI_DATAELEM_UINT, 8, {.words = kWide}};
    const OI_DATAELEM children[] = {
        OI_ELEMENT_UUID16(0x110B),   OI_ELEMENT_UUID128(&kVendor),
        OI_ELEMENT_UINT8(0xA5),      wide,
        OI_ELEMENT_TEXT("Wrist", 5), OI_ELEMENT_SEQ(inner, 2),
        OI_ELEMENT_BOOL(TRUE),       OI_DATAELEM{OI_DATAELEM_NULL, 0, {.uint = 0}},
        OI_ELEMENT_URL("", 0)};
    // The count must match the array above, since the element carries only a pointer and this
    // number.
    OI_DATAELEM record = OI_ELEMENT_SEQ(children, 9);
    bool ok = false;
    Bytes b = store(record, &ok);
    ASSERT_TRUE(ok);
    // The uint8 takes the 4-byte value field: type, size 1, then A5 00 00 00.
    const Bytes uint8Form = {OI_DATAELEM_UINT, 1, 0, 0xA5, 0, 0, 0};
    // Searched for anywhere in the output, because its offset depends on the children stored
    // before it.
    EXPECT_NE(std::search(b.begin(), b.end(), uint8Form.begin(), uint8Form.end()), b.end());

    OI_DATAELEM back{};
    ASSERT_TRUE(load(b, &back));
    ASSERT_EQ(back.type, OI_DATAELEM_SEQ);
    ASSERT_EQ(back.size, 9);
    const OI_DATAELEM* c = back.value.list;
    EXPECT_EQ(c[0].type, OI_DATAELEM_UUID);
    EXPECT_EQ(c[0].value.uint, 0x110Bu);
    EXPECT_EQ(std::memcmp(c[1].value.uuid128, &kVendor, sizeof kVendor), 0);
    EXPECT_EQ(c[2].value.uint, 0xA5u);
    EXPECT_EQ(c[3].size, 8);
    EXPECT_EQ(c[3].value.words[0], kWide[0]);
    EXPECT_EQ(c[3].value.words[1], kWide[1]);
    // The string is built from pointer and size, so the check does not rely on a terminator.
    EXPECT_EQ(std::string(c[4].value.text, c[4].size), "Wrist");
    ASSERT_EQ(c[5].size, 2);
    EXPECT_EQ(c[5].value.list[0].value.uint, 3u);
    EXPECT_EQ(c[5].value.list[1].value.uint, 5u);
    EXPECT_EQ(c[6].value.uint, 1u);
    EXPECT_EQ(c[7].type, OI_DATAELEM_NULL);
    EXPECT_EQ(c[8].size, 0);
    // Stored again, the same bytes.
    EXPECT_EQ(store(back), b);
    // Freeing comes after the second `store`, which still needs the children; it also resets the
    // type and pointer.
    freeSdpDataElement(&back);
    EXPECT_EQ(back.type, 0);
    EXPECT_EQ(back.value.ptr, nullptr);
}

TEST(SdpDataElement, CorruptStoredElementsAreRefused) {
    // The count is given apart from the children so that the two can disagree. 60000 is 0xEA60 and
    // is written as 60 EA.
    auto seqOf = [](int count, Bytes children) {
        Bytes b = {OI_DATAELEM_SEQ, OI_BYTE(count), OI_BYTE(count >> 8)};
        b.insert(b.end(), children.begin(), children.end());
        return b;
    };
    const Bytes nil = {0, 0, 0};
    Bytes deep;
    // Each header announces exactly one child and the innermost gets `nil`, so the nesting depth
    // is the only reason to refuse these bytes.
    for (int i = 0; i < OI_DATAELEM_MAX_DEPTH + 1; ++i) deep.insert(deep.end(), {OI_DATAELEM_SEQ, 1, 0});
    deep.insert(deep.end(), nil.begin(), nil.end());
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"header cut", {OI_DATAELEM_UINT, 4}},
        {"type 9", {9, 0, 0}},
        {"type 17", {17, 6, 0, 1, 2, 3, 4, 5, 6}},
        {"uint value cut", {OI_DATAELEM_UINT, 4, 0, 1, 2}},
        {"wide uint cut", {OI_DATAELEM_UINT, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"uuid128 cut", {OI_DATAELEM_UUID, 16, 0, 1, 2, 3}},
        {"text past end", {OI_DATAELEM_TEXT, 10, 0, 'a', 'b'}},
        {"text of 65535 bytes", {OI_DATAELEM_TEXT, 0xFF, 0xFF, 'a'}},
        {"bool cut", {OI_DATAELEM_BOOL, 1, 0}},
        {"empty sequence", seqOf(0, {})},
        {"sequence child of type 9", seqOf(2, {0, 0, 0, 9, 0, 0})},
        {"sequence short of children", seqOf(3, {0, 0, 0, 0, 0, 0})},
        {"count beyond the bytes", seqOf(60000, {0, 0, 0})},
        {"nested too deep", deep},
        {"alternative of nothing", {OI_DATAELEM_ALT, 0, 0}},
    };
    for (const Case& c : cases) {
        OI_DATAELEM e{};
        EXPECT_FALSE(load(c.bytes, &e)) << c.what;
        // A refused parse leaves type 0, also when earlier children had already parsed, as with
        // the type 9 child that follows a good one.
        EXPECT_EQ(e.type, 0) << c.what;
    }
    // At the depth limit it still parses.
    Bytes deepest(deep.begin() + 3, deep.end());
    // Dropping the first three bytes removed one sequence header, which leaves exactly
    // `OI_DATAELEM_MAX_DEPTH` levels.
    OI_DATAELEM e{};
    EXPECT_TRUE(load(deepest, &e));
    freeSdpDataElement(&e);
    // An alternative keeps the children that parse.
    Bytes alt = {OI_DATAELEM_ALT, 2, 0, OI_DATAELEM_UINT, 1, 0, 7, 0, 0, 0, 9, 0, 0};
    ASSERT_TRUE(load(alt, &e));
    // The header announces 2 children, but the second has type 9, so the size drops to 1. A
    // sequence with such a child is refused whole.
    EXPECT_EQ(e.size, 1);
    EXPECT_EQ(e.value.list[0].value.uint, 7u);
    freeSdpDataElement(&e);
}

TEST(SdpDataElement, SerializationFailures) {
    OI_DATAELEM bad{17, 6, {.uint = 0}};
    bool ok = true;
    Bytes b = store(bad, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(b.size(), 3u);  // type and size stay written
    // The first child is valid, so the failure has to come up from the second one.
    const OI_DATAELEM children[] = {OI_ELEMENT_UINT8(1), bad};
    store(OI_ELEMENT_SEQ(children, 2), &ok);
    EXPECT_FALSE(ok);
    // A full stream fails.
    OI_BYTE small[5];
    OI_BYTE_STREAM s;
    // The three header bytes fit and leave two for a text of 16.
    OI_ByteStream_InitWrite(&s, small, sizeof small);
    OI_DATAELEM text = OI_ELEMENT_TEXT("longer than five", 16);
    EXPECT_FALSE(serializeSdpDataElement(&s, &text));
}

TEST(SdpDataElement, CopiesOwnTheirBytes) {
    char text[] = "Headset";
    const OI_DATAELEM inner[] = {OI_ELEMENT_UUID128(&kSerial), OI_ELEMENT_TEXT(text, 7)};
    const OI_DATAELEM outer[] = {OI_ELEMENT_SEQ(inner, 2), OI_DATAELEM{OI_DATAELEM_BDADDR, 6, {.uint = 0}},
                                 OI_ELEMENT_UINT16(0x0100)};
    OI_DATAELEM src = OI_ELEMENT_SEQ(outer, 3);
    OI_DATAELEM copy{};
    ASSERT_TRUE(copySdpDataElement(&copy, &src));
    // The internal type is left out; the rest stays packed at the front.
    ASSERT_EQ(copy.size, 2);
    // This was child 2 in the source; it moved to index 1 when the `OI_DATAELEM_BDADDR` child was
    // dropped.
    EXPECT_EQ(copy.value.list[1].value.uint, 0x0100u);
    const OI_DATAELEM& seq = copy.value.list[0];
    EXPECT_NE(seq.value.list[0].value.uuid128, &kSerial);
    EXPECT_EQ(std::memcmp(seq.value.list[0].value.uuid128, &kSerial, sizeof kSerial), 0);
    // Changing the source after the copy shows that the text is not shared with it.
    text[0] = 'X';
    EXPECT_EQ(std::string(seq.value.list[1].value.text, 7), "Headset");
    freeSdpDataElement(&copy);

    OI_DATAELEM empty = OI_ELEMENT_SEQ(nullptr, 0);
    // A sequence with no children is refused, yet the target already carries the type, so a failed
    // copy does not leave it untouched.
    EXPECT_FALSE(copySdpDataElement(&copy, &empty));
    EXPECT_EQ(copy.type, OI_DATAELEM_SEQ);
    freeSdpDataElement(&copy);
    OI_DATAELEM internal{OI_DATAELEM_RAWBYTES, 3, {.uint = 0}};
    // At the top level an internal type fails the copy, whereas inside a sequence it is just
    // skipped.
    EXPECT_FALSE(copySdpDataElement(&copy, &internal));
    EXPECT_EQ(copy.type, OI_DATAELEM_RAWBYTES);
    EXPECT_EQ(copy.size, 3);
}

TEST(SdpDataElement, UuidEquality) {
    OI_DATAELEM u16 = OI_ELEMENT_UUID16(0x1101);
    OI_DATAELEM u128 = OI_ELEMENT_UUID128(&kSerial);
    OI_DATAELEM u32 = OI_ELEMENT_UUID32(0x1101);
    OI_DATAELEM other = OI_ELEMENT_UUID16(0x1102);
    OI_DATAELEM vendor = OI_ELEMENT_UUID128(&kVendor);
    OI_DATAELEM number = OI_ELEMENT_UINT16(0x1101);
    EXPECT_TRUE(sdpUuidElementsEqual(&u16, &u128));
    // The 128-bit operand comes first here and second above, so the widening must work on either
    // side.
    EXPECT_TRUE(sdpUuidElementsEqual(&u128, &u32));
    EXPECT_TRUE(sdpUuidElementsEqual(&u16, &u32));
    EXPECT_FALSE(sdpUuidElementsEqual(&u16, &other));
    EXPECT_FALSE(sdpUuidElementsEqual(&u128, &vendor));
    // The value is the same 0x1101, but an unsigned integer never equals a UUID.
    EXPECT_FALSE(sdpUuidElementsEqual(&u16, &number));
}

}  // namespace
