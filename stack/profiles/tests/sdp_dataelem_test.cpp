// SDP data elements: encodings byte for byte as the Bluetooth Core gives them (Vol 3 Part B
// 3.1-3.3: header byte type << 3 | size index, then the length field and the data), resumed
// marshalling at every stop point, the parser's refusals, and no memory left behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/profiles/sdp_dataelem.h"
#include "stack/runtime/support.h"
#include "testing/stack/runtime_fixture.h"

namespace {

using Bytes = std::vector<OI_BYTE>;

// Only hex digits count, so the spaces in the case tables are free grouping: "25 03 61" and
// "250361" give the same three bytes. A lone digit at the end has no partner and is dropped
// without notice, so a mistyped table entry comes out one byte short.
Bytes unhex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(OI_BYTE(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (OI_BYTE x : b) s += std::string{d[x >> 4], d[x & 15]};
    return s;
}

// Encodes in a single pass and cuts the buffer down to the stream's position, so the result holds
// just the bytes written. A failed marshal is reported but does not stop the test; the caller then
// gets whatever was written up to that point.
Bytes marshal(const OI_DATAELEM& e, size_t room = 4096) {
    Bytes out(room);
    OI_BYTE_STREAM s;
    OI_ByteStream_InitWrite(&s, out.data(), OI_UINT16(room));
    EXPECT_TRUE(OI_DataElement_Marshal(&s, &e));
    out.resize(s.position);
    return out;
}

// This is 0x1101 written out on the Bluetooth Base UUID, so it must compare equal to the 16-bit
// and 32-bit forms of 0x1101.
const OI_UUID128 kSerialPort128 = {0x00001101,
                                   {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
// The twelve bytes after the first word are not those of the Base UUID, so this value has no short
// form and has to travel as 16 bytes.
const OI_UUID128 kOffBase = {0x3F96C5C0,
                             {0x52, 0x90, 0x41, 0x47, 0x8F, 0xC2, 0x1A, 0x4A, 0x87, 0xC3, 0x7D, 0x02}};
// Wide integers are given as 32-bit words, most significant first: these two encode as 01 02 03 04
// 05 06 07 08.
const OI_UINT32 kWords64[2] = {0x01020304, 0x05060708};
const OI_UINT32 kWords128[4] = {0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF};
// Two 16-bit units, and the element size counts units, not bytes: size 2 encodes with a length
// field of 4. The second unit has two different non-zero bytes, so a swapped byte order would
// show.
const OI_CHAR16 kUnits[2] = {0x0041, 0x20AC};
const OI_BYTE kAddr[6] = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};

// Every test here is also a leak test. The live allocations are counted before the base class
// tears down, so a test must free each tree and string buffer it was given before it returns.
class DataElementTest : public runtime_test::RuntimeTest {
  protected:
    void TearDown() override {
        EXPECT_EQ(liveAllocations(), 0u) << "a data element function left memory behind";
        RuntimeTest::TearDown();
    }
};

TEST_F(DataElementTest, EncodingsFollowTheCore) {
    // Lengths build up from the inside. The UUID and the integer take 3 bytes each, so this list
    // encodes as 35 06 plus 6 bytes, 8 in all; the boolean in the outer list adds 2, which gives
    // the outer header 35 0a.
    static const OI_DATAELEM inner[] = {OI_ELEMENT_UUID16(0x0100), OI_ELEMENT_UINT16(0x0019)};
    static const OI_DATAELEM outer[] = {OI_ELEMENT_SEQ(inner, 2), OI_ELEMENT_BOOL(TRUE)};
    // The expected strings follow the header rule also for the types the stack keeps to itself:
    // type 17 with size index 5 is 17 << 3 | 5 = 8d, and type 19 with index 1 is 99. A reference
    // has no header of its own and encodes as the element it points to.
    struct Case {
        const char* name;
        OI_DATAELEM element;
        const char* bytes;
    } cases[] = {
        {"nil", {OI_DATAELEM_NULL, 0, {.uint = 0}}, "00"},
        {"uint8", OI_ELEMENT_UINT8(0xFF), "08 ff"},
        {"uint16", OI_ELEMENT_UINT16(0x0102), "09 01 02"},
        {"uint32", OI_ELEMENT_UINT32(0x01020304), "0a 01 02 03 04"},
        {"uint64", {OI_DATAELEM_UINT, 8, {.words = kWords64}}, "0b 01 02 03 04 05 06 07 08"},
        {"uint128", {OI_DATAELEM_UINT, 16, {.words = kWords128}}, "0c 00112233 44556677 8899aabb ccddeeff"},
        {"sint8", {OI_DATAELEM_SINT, 1, {.uint = 0xFE}}, "10 fe"},
        {"sint32", {OI_DATAELEM_SINT, 4, {.uint = 0xFFFFFFFF}}, "12 ff ff ff ff"},
        {"uuid16", OI_ELEMENT_UUID16(0x110B), "19 11 0b"},
        {"uuid32 below 0x10000 goes as 16 bits", OI_ELEMENT_UUID32(0x110B), "19 11 0b"},
        {"uuid32", OI_ELEMENT_UUID32(0x0001110B), "1a 00 01 11 0b"},
        {"uuid128", OI_ELEMENT_UUID128(&kOffBase), "1c 3f96c5c0 5290 4147 8fc2 1a4a87c37d02"},
        {"text", OI_ELEMENT_TEXT("abc", 3), "25 03 61 62 63"},
        {"empty text", OI_ELEMENT_TEXT("", 0), "25 00"},
        {"true", OI_ELEMENT_BOOL(TRUE), "28 01"},
        {"false", OI_ELEMENT_BOOL(FALSE), "28 00"},
        {"url", OI_ELEMENT_URL("http://x", 8), "45 08 687474703a2f2f78"},
        {"empty sequence", OI_ELEMENT_SEQ(nullptr, 0), "35 00"},
        {"nested sequence", OI_ELEMENT_SEQ(outer, 2), "35 0a 35 06 19 01 00 09 00 19 28 01"},
        {"alternative", {OI_DATAELEM_ALT, 2, {.list = inner}}, "3d 06 19 01 00 09 00 19"},
        {"reference", OI_ELEMENT_REF(&inner[1]), "09 00 19"},
        {"bdaddr", {OI_DATAELEM_BDADDR, 6, {.bytes = kAddr}}, "8d 06 001bdc010203"},
        {"rawbytes", {OI_DATAELEM_RAWBYTES, 2, {.bytes = kAddr}}, "95 02 00 1b"},
        {"status", {OI_DATAELEM_STATUS, 2, {.uint = 808}}, "99 03 28"},
        {"text16", {OI_DATAELEM_TEXT16, 2, {.text16 = kUnits}}, "a5 04 0041 20ac"},
    };
    for (const Case& c : cases) {
        Bytes want = unhex(c.bytes);
        EXPECT_EQ(hex(marshal(c.element)), hex(want)) << c.name;
        // The computed size must match the bytes really written, also where the form changes on
        // the way out: a UUID32 of 0x110B counts as 3 bytes, not 5.
        EXPECT_EQ(OI_DataElement_MarshalledSize(&c.element), want.size()) << c.name;
    }
}

// A length of 255 still fits the one-byte field, so the text takes 2 + 255 = 257 bytes. At 256 the
// size index goes from 5 to 6 and the field to two bytes, giving 3 + 256 = 259.
TEST_F(DataElementTest, LengthFieldGrowsPast255Bytes) {
    std::string t255(255, 'x'), t256(256, 'y'), t300(300, 'z');
    OI_DATAELEM a = OI_ELEMENT_TEXT(t255.data(), 255), b = OI_ELEMENT_TEXT(t256.data(), 256);
    EXPECT_EQ(hex(marshal(a)).substr(0, 4), "25ff");
    EXPECT_EQ(hex(marshal(b)).substr(0, 6), "260100");
    EXPECT_EQ(OI_DataElement_MarshalledSize(&a), 257);
    EXPECT_EQ(OI_DataElement_MarshalledSize(&b), 259);
    // A sequence of 256 content bytes gets the 2-byte length too.
    OI_DATAELEM children[2] = {OI_ELEMENT_TEXT(t300.data(), 251), OI_ELEMENT_UINT8(1)};  // 253 + 2 = 255
    OI_DATAELEM seq = OI_ELEMENT_SEQ(children, 2);
    EXPECT_EQ(hex(marshal(seq)).substr(0, 4), "35ff");
    // The sequence points at this array, so one more text byte changes it without rebuilding: 254
    // + 2 = 256 content bytes, a 3-byte header and 259 in total. The backing string has 300
    // characters, so the longer size stays inside it.
    children[0].size = 252;
    EXPECT_EQ(hex(marshal(seq)).substr(0, 6), "360100");
    EXPECT_EQ(OI_DataElement_MarshalledSize(&seq), 259);
}

TEST_F(DataElementTest, PartialTextResumesAtTheNextByte) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += char('a' + i % 26);
    OI_DATAELEM e = OI_ELEMENT_TEXT(text.data(), 300);
    Bytes first(100);
    OI_BYTE_STREAM s;
    OI_ByteStream_InitWrite(&s, first.data(), 100);
    // The second argument is the number of encoded bytes to skip because they went out earlier. A
    // result of -1 means the element is not finished, 0 that it is, and a positive number is skip
    // left over for whatever follows.
    EXPECT_EQ(MarshalElement(&s, 0, &e), -1);
    EXPECT_EQ(s.position, 100);  // header and 97 text bytes: exactly the room
    EXPECT_EQ(std::string(first.begin() + 3, first.end()), text.substr(0, 97));
    Bytes rest(400);
    OI_ByteStream_InitWrite(&s, rest.data(), 400);
    // The whole encoding is 3 + 300 = 303 bytes. With 100 skipped, 203 remain, and they start at
    // text character 97 because the skip also covers the three header bytes.
    EXPECT_EQ(MarshalElement(&s, 100, &e), 0);
    EXPECT_EQ(s.position, 203);
    EXPECT_EQ(std::string(rest.begin(), rest.begin() + 203), text.substr(97));
    // An element lying wholly before the skip point hands back what is left of the skip.
    OI_ByteStream_InitWrite(&s, rest.data(), 400);
    // Skipping 310 bytes passes over all 303 of this element and leaves 7 for the next one, with
    // nothing written.
    EXPECT_EQ(MarshalElement(&s, 310, &e), 7);
    EXPECT_EQ(s.position, 0);
}

TEST_F(DataElementTest, SmallValuesAreNeverSplit) {
    for (OI_DATAELEM e :
         {OI_ELEMENT_UINT8(1), OI_ELEMENT_UINT16(2), OI_ELEMENT_UINT32(3), OI_ELEMENT_UUID16(4)}) {
        OI_UINT16 size = OI_DataElement_MarshalledSize(&e);
        Bytes out(size);
        OI_BYTE_STREAM s;
        // The stream is told of one byte less than the value needs. A text would be started and
        // cut here, but a small value has to wait, header included, so that the next PDU can begin
        // with it whole.
        OI_ByteStream_InitWrite(&s, out.data(), OI_UINT16(size - 1));
        EXPECT_EQ(MarshalElement(&s, 0, &e), -1);
        EXPECT_EQ(s.position, 0) << "a value that does not fit whole is not started";
    }
}

// A record-shaped tree cut into PDUs of every size from the smallest indivisible piece up:
// the pieces always join to the single-pass encoding.
TEST_F(DataElementTest, ResumedMarshallingJoinsToTheWholeEncodingAtEveryPduSize) {
    std::string longText(280, 'q');
    static const OI_DATAELEM l2cap[] = {OI_ELEMENT_UUID16(0x0100), OI_ELEMENT_UINT16(0x0019)};
    static const OI_DATAELEM avdtp[] = {OI_ELEMENT_UUID16(0x0019), OI_ELEMENT_UINT16(0x0103)};
    static const OI_DATAELEM protocols[] = {OI_ELEMENT_SEQ(l2cap, 2), OI_ELEMENT_SEQ(avdtp, 2)};
    const OI_DATAELEM items[] = {
        OI_ELEMENT_UINT16(0x0001),
        OI_ELEMENT_SEQ(protocols, 2),
        OI_ELEMENT_UUID128(&kOffBase),
        {OI_DATAELEM_UINT, 16, {.words = kWords128}},
        OI_ELEMENT_TEXT(longText.data(), 280),
        {OI_DATAELEM_TEXT16, 2, {.text16 = kUnits}},
        {OI_DATAELEM_NULL, 0, {.uint = 0}},
        OI_ELEMENT_SEQ(nullptr, 0),
        OI_ELEMENT_BOOL(TRUE),
    };
    OI_DATAELEM tree = OI_ELEMENT_SEQ(items, OI_UINT16(OI_ARRAYSIZE(items)));
    // The single-pass result is the reference for all the cut versions. It is 352 bytes long: 349
    // bytes of content and a 3-byte header, because the content is longer than 255.
    Bytes whole = marshal(tree);
    ASSERT_EQ(whole.size(), OI_DataElement_MarshalledSize(&tree));
    // The 128-bit UUID and integer take 17 bytes each, so PDUs of 5 to 16 bytes can only get past
    // them if those values may be split, unlike the small ones.
    for (OI_UINT16 pdu = 5; pdu <= 64; ++pdu) {
        Bytes joined;
        OI_UINT16 offset = 0;
        // Every round must add at least one byte, so the 352 bytes are done long before 1000
        // rounds. The bound only keeps a broken marshaller from looping for ever.
        for (int guard = 0; guard < 1000; ++guard) {
            Bytes chunk(pdu);
            OI_BYTE_STREAM s;
            OI_ByteStream_InitWrite(&s, chunk.data(), pdu);
            int r = MarshalElement(&s, offset, &tree);
            // Only the bytes up to the stream position belong to the encoding. A PDU may end early
            // when the next small value does not fit, and the unused zeros behind it must not be
            // joined in.
            joined.insert(joined.end(), chunk.begin(), chunk.begin() + s.position);
            if (r == 0) break;
            ASSERT_EQ(r, -1);
            ASSERT_GT(s.position, 0) << "no progress with PDUs of " << pdu;
            // Each call gets the root of the tree again, and this offset is all that the loop
            // carries over. It must equal the bytes sent so far, or a piece would be repeated or
            // lost.
            offset = OI_UINT16(joined.size());
        }
        EXPECT_EQ(hex(joined), hex(whole)) << "PDUs of " << pdu << " bytes";
    }
}

TEST_F(DataElementTest, MarshallingWithoutMemoryFailsCleanly) {
    static const OI_DATAELEM inner[] = {OI_ELEMENT_UINT8(1)};
    static const OI_DATAELEM outer[] = {OI_ELEMENT_SEQ(inner, 1)};
    OI_DATAELEM tree = OI_ELEMENT_SEQ(outer, 1);
    // With 0 the very next allocation fails. The size function then answers 0, which no real
    // element has, since even a nil takes one byte.
    OI_MEMMGR_FailAfter(0);
    EXPECT_EQ(OI_DataElement_MarshalledSize(&tree), 0);
    Bytes out(16);
    OI_BYTE_STREAM s;
    OI_ByteStream_InitWrite(&s, out.data(), 16);
    // The tree needs only 6 of the 16 bytes, so this -1 comes from the failed allocation and not
    // from lack of room. The return value alone does not tell the two apart.
    EXPECT_EQ(MarshalElement(&s, 0, &tree), -1);
    // Passing -1 lifts the limit again.
    OI_MEMMGR_FailAfter(-1);
}

// ---- Parsing ------------------------------------------------------------------------------

OI_STATUS parse(const Bytes& in, OI_DATAELEM* out, OI_UINT16* consumed = nullptr) {
    OI_BYTE_STREAM s;
    OI_ByteStream_InitRead(&s, in.data(), OI_UINT16(in.size()));
    // This entry point refuses the stack's internal types. Callers pass elements that were never
    // initialised, so the parser has to fill the output without relying on its old content, and
    // after OI_OK the caller must free the tree.
    OI_STATUS st = OI_DataElement_Unmarshal(&s, out);
    if (consumed) *consumed = s.position;
    return st;
}

TEST_F(DataElementTest, ParsedTreesMarshalBackToTheSameBytes) {
    // The long sequence mixes nesting, an empty alternative, a text and a boolean: 8 + 2 + 5 + 2 =
    // 17 content bytes, hence 35 11.
    const char* encodings[] = {
        "00",
        "08 ff",
        "0c 00112233 44556677 8899aabb ccddeeff",
        "12 ff ff ff ff",
        "1c 3f96c5c0 5290 4147 8fc2 1a4a87c37d02",
        "1a 00 01 11 0b",
        "35 11 35 06 19 01 00 09 00 19 3d 00 25 03 61 62 63 28 01",
        "36 00 05 0a 00 00 00 01",
        "45 08 687474703a2f2f78",
    };
    for (const char* text : encodings) {
        Bytes in = unhex(text);
        OI_DATAELEM e;
        OI_UINT16 used = 0;
        ASSERT_EQ(parse(in, &e, &used), OI_OK) << text;
        EXPECT_EQ(used, in.size()) << text;
        Bytes back = marshal(e);
        // The 3-byte sequence header for 5 bytes goes back out in its short form.
        if (std::string(text).rfind("36", 0) == 0)
            EXPECT_EQ(hex(back), "35050a00000001");
        else
            EXPECT_EQ(hex(back), hex(in)) << text;
        OI_DataElement_Free(&e);
        // Freeing turns the element into a nil, so no pointer to the released content is left in
        // use.
        EXPECT_EQ(e.type, OI_DATAELEM_NULL);
    }
}

// A parsed list of n children has one more slot behind them, which lets code walking the children
// find its way back up without a stack. The slot holds the address of the owner, so a plain copy
// of the owner would not be the element it names.
TEST_F(DataElementTest, ParsedListsEndWithASlotNamingTheirOwner) {
    OI_DATAELEM e;
    ASSERT_EQ(parse(unhex("35 05 09 00 01 28 00"), &e), OI_OK);
    ASSERT_EQ(e.type, OI_DATAELEM_SEQ);
    ASSERT_EQ(e.size, 2);
    EXPECT_EQ(e.value.list[0].value.uint, 1u);
    EXPECT_EQ(e.value.list[2].type, OI_DATAELEM_LIST_END);
    // In the end slot, size is the length of the content in bytes, 3 for the integer and 2 for the
    // boolean, while the owner's own size counts children.
    EXPECT_EQ(e.value.list[2].size, 5);
    EXPECT_EQ(e.value.list[2].value.list, &e);
    OI_DataElement_Free(&e);
}

TEST_F(DataElementTest, EmptyTextGetsTwoZeroBytes) {
    OI_DATAELEM e;
    ASSERT_EQ(parse(unhex("25 00"), &e), OI_OK);
    EXPECT_EQ(e.type, OI_DATAELEM_TEXT);
    EXPECT_EQ(e.size, 0);
    // Size 0 still comes with a readable buffer. Two zero bytes end a string of 8-bit characters
    // as well as one of 16-bit characters.
    ASSERT_NE(e.value.bytes, nullptr);
    EXPECT_EQ(e.value.bytes[0], 0);
    EXPECT_EQ(e.value.bytes[1], 0);
    OI_DataElement_Free(&e);
}

// Wraps a nil in the given number of sequences. Each level adds a 2-byte header to what is inside
// it, so depth 2 gives 35 03 35 01 00. The one-byte length holds up to depth 128, where the
// outermost length is 255.
std::string deeplyNested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) {
        char b[8];
        snprintf(b, sizeof b, "35%02x", 2 * (depth - i - 1) + 1);
        s += b;
    }
    return s + "00";
}

TEST_F(DataElementTest, MalformedEncodingsAreRefusedAndLeaveNothing) {
    std::string manyChildren = "36 0b b9";  // 3001 nils: more elements than a tree may hold
    for (int i = 0; i < 3001; ++i) manyChildren += "00";
    // The cases with lengths past 16 bits would look valid if the length were cut: 0x00010000
    // would become 0 and read as an empty text. In "child runs past the list" the missing byte
    // does exist in the data, but outside the list's 4 bytes.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"nothing at all", ""},
        {"list length ends inside a child", "35 02 09 00 01"},
        {"list length passes the data", "35 09 09 00 01"},
        {"child runs past the list", "35 04 09 00 01 28 01"},
        {"internal type from the air", "95 02 00 1b"},
        {"reserved type 9", "48 00"},
        {"reserved type 31", "f8"},
        {"uuid size index 0", "18 01"},
        {"uuid size index 3", "1b 0102030405060708"},
        {"bool with size index 1", "29 00 01"},
        {"nil with a size index", "01 00 00"},
        {"text with a fixed size", "20 41"},
        {"sequence with a fixed size", "30 00"},
        {"truncated uint32", "0a 00 01"},
        {"truncated uint128", "0c 00 01 02"},
        {"truncated length field", "26 01"},
        {"text longer than the data", "25 05 41 42"},
        {"4-byte length beyond 16 bits", "27 00 01 00 00 41"},
        {"4-byte list length beyond 16 bits", "37 00 01 00 02 09 00 01"},
        {"child with a 4-byte length beyond 16 bits", "35 06 27 00 01 00 00 41"},
        {"deeper than the nesting bound", deeplyNested(OI_DATAELEM_MAX_DEPTH + 1)},
        {"more elements than the bound", manyChildren},
    };
    for (const Case& c : cases) {
        // Starting from a valid integer shows that the parser itself resets the element to nil on
        // failure. Otherwise a caller could free or read a stale value.
        OI_DATAELEM e = OI_ELEMENT_UINT8(7);
        EXPECT_EQ(parse(unhex(c.bytes), &e), OI_SDP_CORRUPT_DATA_ELEMENT) << c.name;
        EXPECT_EQ(e.type, OI_DATAELEM_NULL) << c.name;
        // Checked per case as well as in TearDown, so that a leak is reported with the name of the
        // input that caused it.
        EXPECT_EQ(liveAllocations(), 0u) << c.name;
    }
    // At the bounds themselves the trees are taken.
    OI_DATAELEM e;
    EXPECT_EQ(parse(unhex(deeplyNested(OI_DATAELEM_MAX_DEPTH)), &e), OI_OK);
    OI_DataElement_Free(&e);
    // The length 07 ff is written out as 2047 and has to equal the number of nils appended, which
    // fits a bound of 2048 with one element left for the sequence itself. If the bound changes,
    // this header must change with it.
    std::string most = "36 07 ff";
    for (int i = 0; i < OI_DATAELEM_MAX_ELEMENTS - 1; ++i) most += "00";
    EXPECT_EQ(parse(unhex(most), &e), OI_OK);
    EXPECT_EQ(e.size, OI_DATAELEM_MAX_ELEMENTS - 1);
    OI_DataElement_Free(&e);
}

TEST_F(DataElementTest, InternalTypesParseOnlyWhenAllowed) {
    Bytes in = unhex("35 0f 8d 06 001bdc010203 99 03 28 a5 02 0041");
    OI_BYTE_STREAM s;
    OI_ByteStream_InitRead(&s, in.data(), OI_UINT16(in.size()));
    OI_DATAELEM e;
    // TRUE admits the internal types, also for children inside a list: 8 bytes of address, 3 of
    // status and 4 of 16-bit text make up the 0f. The same bytes are refused below through the
    // ordinary entry point.
    ASSERT_EQ(OI_DataElement_UnmarshalElement(&s, &e, TRUE), OI_OK);
    EXPECT_EQ(hex(marshal(e)), hex(in));
    OI_DataElement_Free(&e);
    EXPECT_EQ(parse(in, &e), OI_SDP_CORRUPT_DATA_ELEMENT);
}

TEST_F(DataElementTest, ParsingWithoutMemoryGives106AndLeavesNothing) {
    Bytes in = unhex("35 1e 35 06 19 01 00 09 00 19 25 03 61 62 63 1c 3f96c5c0 5290 4147 8fc2 1a4a87c37d02");
    int failures = 0;
    for (int k = 0; k < 10; ++k) {
        // Lets k allocations succeed and fails the next, so the rounds break the parse at each of
        // its allocations in turn until one round gets through.
        OI_MEMMGR_FailAfter(k);
        OI_DATAELEM e;
        OI_STATUS st = parse(in, &e);
        // Lifted before anything is checked, so that the limit cannot reach into the code after
        // the parse.
        OI_MEMMGR_FailAfter(-1);
        if (st == OI_OK) {
            OI_DataElement_Free(&e);
            break;
        }
        ++failures;
        EXPECT_EQ(st, OI_STATUS_OUT_OF_MEMORY) << k;
        EXPECT_EQ(e.type, OI_DATAELEM_NULL);
        EXPECT_EQ(liveAllocations(), 0u) << k;
    }
    // The short UUID and the integer live inside their elements and need no allocation. The count
    // is exact, so a parser that allocates more or less often has to be matched here.
    EXPECT_EQ(failures, 4);  // two arrays, the text and the 128-bit UUID
}

TEST_F(DataElementTest, HeaderPeeksAndLengthFields) {
    // The total is header plus content and must fit 16 bits: 5 + 0xFFFA is exactly 0xFFFF, while
    // one more would wrap to 0 and is refused as corrupt. Truncated is a separate status, because
    // more bytes could still complete that header.
    struct Case {
        const char* bytes;
        OI_STATUS status;
        OI_UINT8 type;
        OI_UINT16 total;
    } peeks[] = {
        {"00", OI_OK, 0, 1},
        {"0a 00", OI_OK, 1, 5},  // the content is not looked at
        {"25 03 41", OI_OK, 4, 5},
        {"36 01 00", OI_OK, 6, 259},
        {"37 00 00 ff fa", OI_OK, 6, 0xFFFF},
        {"37 00 00 ff fb", OI_SDP_CORRUPT_DATA_ELEMENT, 0, 0},
        {"26 01", OI_SDP_DATA_ELEMENT_TRUNCATED, 0, 0},
        {"", OI_SDP_DATA_ELEMENT_TRUNCATED, 0, 0},
    };
    for (const Case& c : peeks) {
        Bytes in = unhex(c.bytes);
        OI_BYTE_STREAM s;
        OI_ByteStream_InitRead(&s, in.data(), OI_UINT16(in.size()));
        OI_UINT8 type = 0xFF;
        OI_UINT16 total = 0;
        EXPECT_EQ(OI_DataElement_PeekHeader(&s, &type, &total), c.status) << c.bytes;
        // Peeking never moves the stream, whatever the outcome, so the caller can parse the same
        // element afterwards.
        EXPECT_EQ(s.position, 0);
        if (c.status == OI_OK) {
            EXPECT_EQ(type, c.type) << c.bytes;
            EXPECT_EQ(total, c.total) << c.bytes;
        }
    }
    // Unlike the peek, this call consumes the header and leaves the stream at the first child. It
    // takes sequences and alternatives alike, but refuses a text (25) and a list with a fixed size
    // (30).
    struct ListCase {
        const char* bytes;
        OI_STATUS status;
        OI_UINT16 header, content;
    } lists[] = {
        {"35 07", OI_OK, 2, 7},
        {"3e 01 02", OI_OK, 3, 0x102},
        {"37 00 00 00 09", OI_OK, 5, 9},
        {"37 00 01 00 09", OI_SDP_CORRUPT_DATA_ELEMENT, 0, 0},
        {"30", OI_SDP_CORRUPT_DATA_ELEMENT, 0, 0},
        {"25 01", OI_SDP_CORRUPT_DATA_ELEMENT, 0, 0},
        {"36 01", OI_SDP_DATA_ELEMENT_TRUNCATED, 0, 0},
    };
    for (const ListCase& c : lists) {
        Bytes in = unhex(c.bytes);
        OI_BYTE_STREAM s;
        OI_ByteStream_InitRead(&s, in.data(), OI_UINT16(in.size()));
        OI_UINT16 h = 0, n = 0;
        EXPECT_EQ(OI_DataElement_GetListHeader(&s, &h, &n), c.status) << c.bytes;
        if (c.status == OI_OK) {
            EXPECT_EQ(h, c.header) << c.bytes;
            EXPECT_EQ(n, c.content) << c.bytes;
            EXPECT_EQ(s.position, c.header);
        }
    }
    Bytes field = unhex("00 01 00 00");
    OI_BYTE_STREAM s;
    OI_ByteStream_InitRead(&s, field.data(), 4);
    // The field holds 0x00010000, whose low 16 bits are 0. As 0 is also a proper length, only the
    // error flag of the stream tells an empty element from a refused one.
    EXPECT_EQ(OI_DataElement_SizeFromIndex(&s, 7), 0);
    EXPECT_TRUE(s.error) << "a 4-byte length past 16 bits is refused, not cut";
    OI_ByteStream_InitRead(&s, field.data(), 1);
    EXPECT_EQ(OI_DataElement_SizeFromIndex(&s, 6), 0);
    EXPECT_TRUE(s.error);
    // Index 3 stands for a fixed 8 bytes and reads no length field, so it answers even on this
    // stream, which is already in error.
    EXPECT_EQ(OI_DataElement_SizeFromIndex(&s, 3), 8);
}

// The short forms stand for values on the Base UUID, so all three forms of 0x1101 are one UUID. An
// integer with the same number is not, since the type counts too.
TEST_F(DataElementTest, UuidFormsCompareAcrossSizes) {
    OI_DATAELEM u16 = OI_ELEMENT_UUID16(0x1101), u32 = OI_ELEMENT_UUID32(0x1101),
                u128 = OI_ELEMENT_UUID128(&kSerialPort128), off = OI_ELEMENT_UUID128(&kOffBase),
                other = OI_ELEMENT_UUID16(0x1102), number = OI_ELEMENT_UINT16(0x1101);
    EXPECT_TRUE(OI_DataElement_UuidEqual(&u16, &u128));
    EXPECT_TRUE(OI_DataElement_UuidEqual(&u128, &u32));
    EXPECT_TRUE(OI_DataElement_UuidEqual(&u16, &u32));
    EXPECT_TRUE(OI_DataElement_UuidEqual(&off, &off));
    EXPECT_FALSE(OI_DataElement_UuidEqual(&u128, &off));
    EXPECT_FALSE(OI_DataElement_UuidEqual(&other, &u128));
    EXPECT_FALSE(OI_DataElement_UuidEqual(&number, &u16));
    EXPECT_EQ(OI_DataElement_GetUuid32(&u128), 0x1101u);
    // 0 means that there is no short form, both for a UUID off the base and for an element that is
    // no UUID.
    EXPECT_EQ(OI_DataElement_GetUuid32(&off), 0u);
    EXPECT_EQ(OI_DataElement_GetUuid32(&number), 0u);
    EXPECT_STREQ(OI_DataElement_UuidName(&u128), OI_DataElement_UuidName(&u16));
}

TEST_F(DataElementTest, DebugForms) {
    static const OI_DATAELEM items[] = {OI_ELEMENT_UINT16(0x0100), OI_ELEMENT_UUID128(&kSerialPort128),
                                        OI_ELEMENT_BOOL(TRUE), OI_ELEMENT_TEXT("hi", 2)};
    OI_DATAELEM seq = OI_ELEMENT_SEQ(items, 4);
    OI_STRBUF b;
    ASSERT_EQ(OI_StrBuf_Init(&b, 64), OI_OK);
    // The output is longer than the 64 given to Init, so that number cannot be an upper limit.
    // Children are indented by four more spaces than their list.
    OI_DataElement_PrintXml(&b, &seq, 0);
    EXPECT_STREQ(OI_StrBuf_CStr(&b),
                 "<seq>\n"
                 "    <uint16>0x0100</uint16>\n"
                 "    <uuid128>0x00001101,0000,1000,8000,00805F9B34FB</uuid128>\n"
                 "    <true/>\n"
                 "    <text>hi</text>\n"
                 "</seq>\n");
    OI_StrBuf_Free(&b);
    ASSERT_EQ(OI_StrBuf_Init(&b, 64), OI_OK);
    OI_DATAELEM u = OI_ELEMENT_UUID16(0x0100);
    // The last argument is the number of leading spaces. A short UUID also gets its name as an id,
    // which the 128-bit form above does not.
    OI_DataElement_PrintXml(&b, &u, 2);
    std::string line = OI_StrBuf_CStr(&b);
    EXPECT_EQ(line, std::string("  <uuid16 id=\"") + OI_UUIDName(0x0100) + "\"\t>0x0100</uuid16>\n");
    OI_StrBuf_Free(&b);
    ASSERT_EQ(OI_StrBuf_Init(&b, 64), OI_OK);
    // The plain form has a bar before the indent and no closing line for a list; depth shows only
    // in the spaces, 1 for the list and 5 for its children.
    OI_DataElement_Print(&b, &seq, 1);
    EXPECT_STREQ(OI_StrBuf_CStr(&b),
                 "| seq   \n"
                 "|     uint16   0x0100\n"
                 "|     uuid128   0x00001101,0000,1000,8000,00805F9B34FB\n"
                 "|     true\n"
                 "|     text   hi\n");
    OI_StrBuf_Free(&b);
    runtime_test::LogCapture logs;
    OI_DataElement_Dump(&u, "title");
    // The whole dump must arrive as one log record, with the title directly before the bar.
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].text,
              std::string("\ntitle|     uuid16   id=\"") + OI_UUIDName(0x0100) + "\"\t(0x0100)\n");
}

}  // namespace
