/*
 * Checks ByteBuffer as a shared, reference-counted value whose blocks are handed round by copy and
 * assignment. The tests separate null from empty buffers, fix the ordering that lets buffers key a
 * map, follow the count as owners come and go, and show range reads clipping at the end. Most
 * buffers come from one helper that builds them from literal bytes. The last test covers the UUID
 * text helper instead.
 */
#include "Server/gatt/ByteBuffer.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The vector dies on return, so every test here relies on create having taken its own copy of the
// bytes.
ByteBuffer of(std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> v(bytes);
    return ByteBuffer::create(v.data(), static_cast<uint32_t>(v.size()));
}

TEST(ByteBuffer, NullAndEmpty) {
    ByteBuffer null;
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null.length(), 0u);
    EXPECT_EQ(null.bytes(), nullptr);
    // The 0x55 marker shows that copying from a null buffer leaves the destination untouched.
    uint8_t dst[1] = {0x55};
    EXPECT_EQ(null.copyTo(dst), 0u);
    EXPECT_EQ(dst[0], 0x55);
    EXPECT_EQ(null.toString(), "NULL");

    ByteBuffer empty = ByteBuffer::create(nullptr, 0);
    EXPECT_FALSE(empty.isNull());
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_NE(empty.bytes(), nullptr);
    EXPECT_EQ(empty.toString(), "");
    // isNull tells the two apart, but comparison does not: they are equal and neither sorts first,
    // so in an ordered map they would be one key.
    EXPECT_TRUE(empty == null);
    EXPECT_FALSE(empty < null);
    EXPECT_FALSE(null < empty);
}

TEST(ByteBuffer, EqualityOrderAndText) {
    EXPECT_EQ(of({0x0A, 0x1B, 0xFF}).toString(), "0A 1B FF");
    EXPECT_TRUE(of({1, 2}) == of({1, 2}));
    EXPECT_FALSE(of({1, 2}) == of({1, 2, 3}));
    // A prefix sorts before the longer buffer, the first differing byte outweighs length ({1,
    // 0xFF} before {2}), and bytes compare as unsigned, or 0x80 would sort before 0x7F.
    struct Case {
        ByteBuffer a, b;
    } less[] = {{of({1, 2}), of({1, 2, 3})},
                {of({1, 0xFF}), of({2})},
                {of({0x7F}), of({0x80})},
                {ByteBuffer(), of({0})}};
    for (const Case& c : less) {
        EXPECT_TRUE(c.a < c.b) << c.a.toString() << " < " << c.b.toString();
        EXPECT_FALSE(c.b < c.a);
    }
    // A map keyed by buffers finds an equal buffer made apart.
    std::map<ByteBuffer, int> m{{of({1, 2}), 1}, {of({3}), 2}};
    EXPECT_EQ(m.at(of({1, 2})), 1);
}

TEST(ByteBuffer, SharingCountsReferences) {
    ByteBuffer a = of({1, 2, 3});
    EXPECT_EQ(a.retainCount(), 1);
    {
        ByteBuffer b = a;
        EXPECT_EQ(a.retainCount(), 2);
        b = a;  // the same block: no change
        EXPECT_EQ(a.retainCount(), 2);
        ByteBuffer& self = b;
        b = self;
        EXPECT_EQ(a.retainCount(), 2);
    }
    EXPECT_EQ(a.retainCount(), 1);
    ByteBuffer c = of({9});
    ByteBuffer d = c;
    // The {9} block falls from two references to one and stays alive through d, while the block of
    // a rises to two.
    c = a;  // drops one of c's two references
    EXPECT_EQ(d.retainCount(), 1);
    EXPECT_EQ(d.byteAt(0), 9);
    EXPECT_EQ(a.retainCount(), 2);
}

TEST(ByteBuffer, RangesStayInsideTheBuffer) {
    ByteBuffer a = of({1, 2, 3, 4});
    uint8_t out[8] = {};
    EXPECT_EQ(a.copyRange(out, 1, 2), 2u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 3);
    // Offset 3 with length 5 is clipped to the single byte left in a buffer of four.
    EXPECT_EQ(a.copyRange(out, 3, 5), 1u);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(a.copyRange(out, 4, 1), 0u);
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, so a bounds check on the sum alone would let this
    // through.
    EXPECT_EQ(a.copyRange(out, 0xFFFFFFFF, 2), 0u);
    EXPECT_EQ(ByteBuffer().copyRange(out, 0, 2), 0u);
    EXPECT_EQ(a.byteAt(3), 4);
    // An index past the end reads as 0, which a caller cannot tell from a stored zero byte.
    EXPECT_EQ(a.byteAt(4), 0);
}

TEST(UuidText, StoredOrderUpperCase) {
    const uint8_t u[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                           0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    EXPECT_EQ(uuidToString(u), "01234567-89AB-CDEF-1032-547698BADCFE");
    const uint8_t zero[16] = {};
    EXPECT_EQ(uuidToString(zero), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
