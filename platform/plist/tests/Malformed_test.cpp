/*
 * Feeds damaged, hostile-sized and heavily shared property lists to the reader and writer and
 * checks that they are refused with an error or handled exactly. Binary inputs are assembled byte
 * by byte from raw objects, because a writer would not produce most of them; XML inputs are plain
 * strings. The refusal tables go through one helper that expects the read-corrupt error. Later
 * tests cover sharing: what the reader accepts must read back the same at each reference, and the
 * writer must refuse XML that would grow out of proportion, before spending memory on it. The last
 * test cuts and corrupts valid documents at large.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "platform/plist/PropertyList.h"

namespace {

using platform::Error;
using platform::Value;
using platform::plist::Format;
namespace plist = platform::plist;

// Writes `v` in big-endian order in `size` bytes, so be(0x1234, 2) gives 12 34. Places past the
// eighth are filled with zero, as shifting a 64-bit value by 64 or more is undefined; the case
// with 9-byte offsets relies on this.
std::string be(uint64_t v, unsigned size) {
    std::string s;
    for (unsigned i = size; i-- > 0;) s += static_cast<char>(i < 8 ? v >> (8 * i) & 0xFF : 0);
    return s;
}

// A binary plist from raw object encodings (references are one byte), with trailer fields
// that a case may override.
struct BPlist {
    // Each entry is one object's complete encoding, marker byte included. An object's position
    // here is the number that references use.
    std::vector<std::string> objects;
    uint64_t top = 0;
    // `refSize` only goes into the trailer. Objects are copied as given, so whoever changes it
    // must encode the references in that width.
    int offsetSize = 1, refSize = 1;
    // -1 stands for the true value, which `build` works out; anything from 0 up is written as it
    // is, however wrong.
    int64_t numObjects = -1, tableOffset = -1;
    // Matched to the objects by position: -1 keeps the true offset, and entries past the last
    // object are ignored.
    std::vector<int64_t> offsetOverride;

    // Lays out the 8-byte header, the objects, the offset table and a 32-byte trailer. For the
    // objects A1 01 and 10 05 the offsets are 8 and 10, the table starts at 12 and the trailer at
    // 14, 46 bytes in all.
    std::string build() const {
        std::string out = "bplist00";
        std::vector<uint64_t> offsets;
        for (const auto& o : objects) {
            offsets.push_back(out.size());
            out += o;
        }
        // Done after the objects are laid out, so a false offset changes the table entry and moves
        // nothing else.
        for (size_t i = 0; i < offsetOverride.size() && i < offsets.size(); ++i)
            if (offsetOverride[i] >= 0) offsets[i] = static_cast<uint64_t>(offsetOverride[i]);
        uint64_t table = out.size();
        // An offset too large for `offsetSize` loses its high bytes without notice, so with the
        // default of one byte each object has to start below 256.
        for (auto off : offsets) out += be(off, static_cast<unsigned>(offsetSize));
        // The trailer is found by counting back from the end, so its fields must keep this order
        // and add up to 32 bytes: 6 of padding, 2 for the widths and three numbers of 8.
        out += std::string(6, '\0');
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(refSize);
        out += be(numObjects >= 0 ? static_cast<uint64_t>(numObjects) : objects.size(), 8);
        out += be(top, 8);
        out += be(tableOffset >= 0 ? static_cast<uint64_t>(tableOffset) : table, 8);
        return out;
    }
};

// n objects, each an array holding the next; the last an integer.
std::string chainOfArrays(size_t n) {
    BPlist p;
    // Chains run to hundreds of objects or more, past what one byte can number or locate.
    p.refSize = 2;
    p.offsetSize = 2;
    // With n = 3 the objects are A1 00 01, A1 00 02 and the integer. The test is written `i + 1 <
    // n` because `n - 1` would wrap around for 0.
    for (size_t i = 0; i + 1 < n; ++i) p.objects.push_back("\xA1" + be(i + 1, 2));
    p.objects.push_back("\x10\x01");
    return p.build();
}

// Asks for three things: no value, the read-corrupt code, and a message that is not empty. The
// value is described only if there is one, since the text is built when the expectation fails.
void expectCorrupt(const std::string& bytes, const char* what) {
    Error e;
    auto v = plist::parse(bytes, &e);
    EXPECT_FALSE(v) << what << " parsed as " << (v ? v->description() : "");
    EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kPropertyListReadCorrupt))
        << what << ": " << e.description();
    EXPECT_FALSE(e.localizedDescription().empty());
}

TEST(PlistMalformed, BinaryInputsAreErrors) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The object becomes number 0, which is also the top object, and the document around it is
    // valid.
    auto one = [](std::string object) {
        BPlist p;
        p.objects = {std::move(object)};
        return p.build();
    };
    BPlist ok;
    ok.objects = {"\xA1\x01", "\x10\x05"};
    // Makes sure the base document parses. Without this, the cases derived from it could be
    // refused for a reason other than the one they name.
    ASSERT_EQ(plist::parse(ok.build()), Value::array({5}));
    // Works on a copy, so each case differs from the valid document by its own change alone.
    auto with = [&](auto change) {
        BPlist p = ok;
        change(p);
        return p.build();
    };
    std::string valid = ok.build();
    // In the size cases a low nibble of F says that the count follows as an integer object, and 13
    // marks one of 8 bytes. So AF 13 followed by 2^62 claims that many array members, and
    // multiplying such a count by the reference width or reserving room for it must not come
    // before checking it against the bytes at hand.
    const Case cases[] = {
        {"empty", ""},
        {"header only", "bplist00"},
        {"truncated trailer", valid.substr(0, valid.size() - 1)},
        {"no header", "bplist01" + valid.substr(8)},
        {"offset size 0", with([](BPlist& p) { p.offsetSize = 0; })},
        {"offset size 9", with([](BPlist& p) { p.offsetSize = 9; })},
        {"reference size 0", with([](BPlist& p) { p.refSize = 0; })},
        {"no objects", with([](BPlist& p) { p.numObjects = 0; })},
        {"top out of range", with([](BPlist& p) { p.top = 2; })},
        {"huge object count", with([](BPlist& p) { p.numObjects = INT64_MAX; })},
        {"table beyond the end", with([](BPlist& p) { p.tableOffset = 1 << 20; })},
        {"table inside the header", with([](BPlist& p) { p.tableOffset = 2; })},
        {"object offset in the table", with([](BPlist& p) {
             // The two objects fill bytes 8 to 11, so 12 is the first byte of the offset table:
             // inside the document, but no place for an object. The -1 leaves the first offset
             // alone.
             p.offsetOverride = {-1, 12};
         })},
        {"object offset in the header", with([](BPlist& p) { p.offsetOverride = {3}; })},
        {"reference out of range", one("\xA1\x07")},
        {"array count beyond the data", one("\xAF\x10\xFF")},
        {"huge array count", one("\xAF\x13" + be(uint64_t(1) << 62, 8))},
        {"huge dictionary count", one("\xDF\x13" + be(uint64_t(1) << 63, 8))},
        {"huge string length", one("\x5F\x13" + be(~uint64_t(0), 8))},
        {"huge UTF-16 length", one("\x6F\x13" + be(uint64_t(1) << 63, 8))},
        {"count with a non-integer marker", one("\x5F\x20\x01xxxxxxxxxx")},
        {"count truncated", one("\x5F")},
        {"self cycle", one("\xA1\x00")},
        {"two-object cycle", with([](BPlist& p) {
             p.objects = {"\xA1\x01", "\xA1\x00"};
         })},
        {"cycle through a dictionary value", with([](BPlist& p) {
             p.objects = {"\xD1\x01\x00", std::string("\x51k")};
         })},
        {"cycle through a dictionary with the keys of an earlier one", with([](BPlist& p) {
             // Objects 1 and 2 use the same keys, 3 and 4, but the second value of object 2 is
             // object 2 itself. Finding keys already known must not skip the cycle check on the
             // values. The key strings are split because `a` and `b` are hex digits and would be
             // taken into the escape before them.
             p.objects = {"\xA2\x01\x02", "\xD2\x03\x04\x05\x05", "\xD2\x03\x04\x05\x02",
                          "\x51"
                          "a",
                          "\x51"
                          "b",
                          "\x10\x01"};
         })},
        {"cycle through a dictionary key", with([](BPlist& p) {
             p.objects = {"\xD1\x00\x01", "\x10\x01"};
         })},
        {"dictionary key not a string", with([](BPlist& p) {
             // Key and value are both object 1, the integer 5, which is valid as a value and not
             // as a key.
             p.objects = {"\xD1\x01\x01", "\x10\x05"};
         })},
        {"ASCII string with a high byte", one("\x52\x41\xC3")},
        {"UTF-8 string malformed", one("\x72\xC3\x28")},
        {"UTF-16 unpaired high surrogate", one(std::string("\x61\xD8\x00", 3))},
        {"UTF-16 lone low surrogate", one(std::string("\x62\xDC\x00\x00\x41", 5))},
        {"UTF-16 truncated", one(std::string("\x63\x00\x41", 3))},
        {"UTF-16 lone low surrogate after ASCII", one(std::string("\x66\0A\0B\0C\0D\0E\xDC\x00", 13))},
        {"UTF-16 long text ending in a high surrogate",
         one("\x6F\x10\x82" + [] {
             std::string units;
             for (int i = 0; i < 129; ++i) units += std::string("\0a", 2);
             return units + "\xD8\x00";
         }())},
        {"integer truncated", one("\x13\x01\x02")},
        {"integer of 32 bytes", one("\x15" + std::string(32, '\1'))},
        {"128-bit integer out of range", one("\x14" + be(1, 8) + be(0, 8))},
        {"real of 2 bytes", one("\x21\x00\x00")},
        {"date of 4 bytes", one("\x32\x00\x00\x00\x00")},
        {"data truncated", one("\x44\x01")},
        {"UID truncated", one("\x83\x01")},
        {"fill byte", one("\x0F")},
        {"unknown markers", one("\x90")},
        {"unknown marker B", one("\xB0")},
        {"unknown marker E", one("\xE0")},
        {"unknown marker F", one("\xF0")},
        {"nesting too deep", chainOfArrays(plist::kMaxDepth + 10)},
    };
    // The last table entry is ten levels over the depth limit and the chain below is ten under it,
    // so a limit that refused all deep nesting would fail too.
    for (const auto& c : cases) expectCorrupt(c.bytes, c.what);
    EXPECT_TRUE(plist::parse(chainOfArrays(plist::kMaxDepth - 10)));
}

TEST(PlistMalformed, XMLInputsAreErrors) {
    // Adds a valid prolog and root element, so that the body is what gets refused.
    auto wrap = [](std::string body) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
    };
    std::string tooDeep;
    for (size_t i = 0; i < plist::kMaxDepth + 5; ++i) tooDeep += "<array>";
    // At 200000 levels, a reader that called itself once per level with no limit would be likely
    // to run out of stack.
    std::string veryDeep, veryDeepClosed;
    for (size_t i = 0; i < 200000; ++i) veryDeep += "<array>";
    // Copied before the end tags are added. The closed form is well formed, which leaves its depth
    // as the one ground for refusal.
    veryDeepClosed = veryDeep;
    for (size_t i = 0; i < 200000; ++i) veryDeepClosed += "</array>";
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Several values sit just past an edge: 18446744073709551616 is 2^64, one more than the
    // largest unsigned integer, and -9223372036854775809 is one less than the smallest signed one.
    // 30 February has the form of a date but is no day, and a single base64 character carries 6
    // bits, too few for a byte.
    const Case cases[] = {
        {"empty input", ""},
        {"not XML", "hello"},
        {"unclosed", "<plist><dict>"},
        {"mismatched tags", wrap("<string>a</integer>")},
        {"empty plist", wrap("")},
        {"two roots", wrap("<string>a</string><string>b</string>")},
        {"stray text in plist", wrap("text<string>a</string>")},
        {"bad UTF-8", wrap("<string>\xC3\x28</string>")},
        {"overlong UTF-8", wrap("<string>\xC0\xAF</string>")},
        {"UTF-8 surrogate", wrap("<string>\xED\xA0\x80</string>")},
        {"truncated UTF-8", wrap("<string>\xE6\x97</string>")},
        {"unknown element", wrap("<number>1</number>")},
        {"key without value", wrap("<dict><key>a</key></dict>")},
        {"value without key", wrap("<dict><string>a</string></dict>")},
        {"element as key", wrap("<dict><key><string>a</string></key><true/></dict>")},
        {"stray text in dict", wrap("<dict>x<key>a</key><true/></dict>")},
        {"stray text in array", wrap("<array><true/>x</array>")},
        {"element in string", wrap("<string>a<true/></string>")},
        {"true with contents", wrap("<true>yes</true>")},
        {"integer with letters", wrap("<integer>12a</integer>")},
        {"empty integer", wrap("<integer></integer>")},
        {"integer too large", wrap("<integer>18446744073709551616</integer>")},
        {"integer too small", wrap("<integer>-9223372036854775809</integer>")},
        {"real malformed", wrap("<real>1.2.3</real>")},
        {"real empty", wrap("<real/>")},
        {"date malformed", wrap("<date>yesterday</date>")},
        {"date out of range", wrap("<date>2001-02-30T00:00:00Z</date>")},
        {"base64 bad character", wrap("<data>AA*A</data>")},
        {"base64 data after padding", wrap("<data>QQ==QQ==</data>")},
        {"base64 dangling bits", wrap("<data>Q</data>")},
        {"nesting too deep", wrap(tooDeep)},
        {"nesting far too deep and unclosed", wrap(veryDeep)},
        {"nesting far too deep", wrap(veryDeepClosed)},
    };
    for (const auto& c : cases) expectCorrupt(c.bytes, c.what);
}

TEST(PlistMalformed, XMLEntitiesAreNotExpanded) {
    // Each of `b`, `c` and `d` repeats the one before it 16 times and the text uses `d` four
    // times, so full expansion would give 4 * 16^3 = 16384 copies of `a`.
    std::string bomb = R"(<?xml version="1.0"?>
<!DOCTYPE plist [
 <!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
 <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
 <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
 <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
]>
<plist><string>&d;&d;&d;&d;</string></plist>)";
    auto v = plist::parse(bomb);
    // Either refused or kept literally; never expanded.
    if (v) {
        ASSERT_TRUE(v->isString());
        // Kept literally the text is 12 characters long, well within this bound, while even one
        // expanded `d` would exceed it.
        EXPECT_LT(v->size(), 100u);
    }
}

// Levels of arrays, each holding the level below twice: 2^levels paths in levels+1 objects.
std::string doublingChain(int levels) {
    // Two levels give A2 01 01, A2 02 02 and the integer 7. Offsets are one byte and each array
    // takes three, so the integer starts at 8 + 3 * levels, which allows at most 82 levels.
    BPlist p;
    for (int i = 0; i < levels; ++i)
        p.objects.push_back(std::string("\xA2") + static_cast<char>(i + 1) + static_cast<char>(i + 1));
    p.objects.push_back("\x10\x07");
    return p.build();
}

TEST(PlistMalformed, SharedSubtreesAreBoundedAndStayShared) {
    Error e;
    // 2^60 elements once expanded: refused at once rather than handed to callers who would
    // walk it.
    EXPECT_FALSE(plist::parse(doublingChain(60), &e));
    EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kPropertyListReadCorrupt));

    // Twelve levels mean 4096 paths to the integer, which the reader accepts.
    auto v = plist::parse(doublingChain(12), &e);
    ASSERT_TRUE(v) << e.description();
    // Written back in binary it keeps its sharing.
    auto binary = plist::serialize(*v, Format::Binary, &e);
    ASSERT_TRUE(binary) << e.description();
    // Thirteen objects take 91 bytes with one-byte offsets and references; writing each path
    // separately would take thousands.
    EXPECT_LT(binary->size(), 200u);
    EXPECT_EQ(plist::parse(*binary), *v);
    EXPECT_TRUE(plist::serialize(*v, Format::XML, &e));

    // A value built in memory with the same sharing is too large for XML, which cannot share.
    Value big = 1;
    // 2^40 paths in 40 arrays. XML has to spell out each path and is refused with the write error,
    // while binary writes each array once and succeeds.
    for (int i = 0; i < 40; ++i) big = Value::array({big, big});
    EXPECT_FALSE(plist::serialize(big, Format::XML, &e));
    EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kPropertyListWriteInvalid));
    EXPECT_TRUE(plist::serialize(big, Format::Binary, &e));
}

// Objects referenced from several places read back the same at each, wherever the first
// reference put them: an array slot, a dictionary entry, a set (which reorders its members),
// an entry a later duplicate key replaced, or a key.
TEST(PlistMalformed, SharedObjectsReadBackAtEveryReference) {
    Value x = "x", y = "y";
    Value ue = "\u00fc";  // a UTF-16 string, read as an object even as a key
    // The length is given because the second byte is zero and would end a C string. The bytes are
    // a UTF-16 string of one unit, 00FC.
    const std::string kUE("\x61\x00\xFC", 3);
    struct Case {
        const char* what;
        std::vector<std::string> objects;
        Value expected;
    };
    // In the duplicate-key case, object 1 maps `k` first to object 3 and then to object 4, so `k`
    // ends up as "y". The outer array still refers to object 3, which must read back as the array
    // holding "x" although the dictionary dropped it.
    const Case cases[] = {
        {"string twice in one array", {"\xA3\x01\x01\x02", "\x51x", "\x51y"}, Value::array({x, x, y})},
        {"dictionary in two arrays",
         {"\xA2\x01\x02", "\xA1\x03", "\xA2\x03\x03", "\xD1\x04\x05", "\x51k", "\x51x"},
         Value::array({Value::array({Value::dictionary({{"k", x}})}),
                       Value::array({Value::dictionary({{"k", x}}), Value::dictionary({{"k", x}})})})},
        {"dictionary value, then array member",
         {"\xA2\x01\x03", "\xD2\x02\x04\x03\x03",
          "\x51"
          "a",
          "\x51x",
          "\x51"
          "b"},
         Value::array({Value::dictionary({{"a", x}, {"b", x}}), x})},
        {"keys out of order",
         {"\xD2\x01\x02\x03\x04",
          "\x51"
          "b",
          "\x51"
          "a",
          "\x10\x01", "\x10\x02"},
         Value::dictionary({{"a", 2}, {"b", 1}})},
        {"value of a duplicate key that a later one replaced",
         {"\xA2\x01\x03", "\xD2\x02\x02\x03\x04", "\x51k", "\xA1\x05", "\x51y", "\x51x"},
         Value::array({Value::dictionary({{"k", y}}), Value::array({x})})},
        {"set members, which the set sorts",
         {"\xA3\x01\x02\x03", "\xC3\x02\x03\x02", "\x51y", "\x51x"},
         Value::array({Value::set({x, y}), y, x})},
        {"a key used as a value",
         {"\xA2\x01\x02", "\xD1\x02\x02", "\x51k"},
         Value::array({Value::dictionary({{"k", "k"}}), "k"})},
        {"a value used as a key",
         {"\xA2\x01\x02", "\x51k", "\xD1\x01\x03", "\x10\x01"},
         Value::array({"k", Value::dictionary({{"k", 1}})})},
        {"a UTF-16 key used as a value",
         {"\xA2\x01\x02", "\xD1\x02\x02", kUE},
         Value::array({Value::dictionary({{"\u00fc", ue}}), ue})},
        // Records of one kind share their key objects; the reader reuses what it learnt of
        // the first only for the same keys in the same order.
        {"dictionaries sharing their keys",
         {"\xA8\x01\x02\x03\x04\x05\x06\x07\x08", "\xD2\x09\x0A\x0C\x0D", "\xD2\x09\x0A\x0D\x0E",
          "\xD2\x0A\x09\x0C\x0D", "\xD2\x09\x09\x0C\x0D", "\xD2\x09\x0B\x0E\x0C",
          "\xD2\x09\x0A\x01\x02", "\xD2\x0A\x09\x0E\x0C", "\xD2\x09\x09\x0D\x0E",
          "\x51"
          "a",
          "\x51"
          "b",
          "\x51"
          "c",
          "\x10\x01", "\x10\x02", "\x10\x03"},
         [] {
             // Objects 9 to 11 are the keys a, b, c and 12 to 14 the integers 1, 2, 3. Object 3
             // lists its keys as b, a with the values 1, 2, so it must give a = 2 and b = 1;
             // taking over the order of object 1 would swap them. Object 4 names `a` twice and
             // keeps the later value, 2.
             Value first = Value::dictionary({{"a", 1}, {"b", 2}});
             Value second = Value::dictionary({{"a", 2}, {"b", 3}});
             return Value::array({first, second, Value::dictionary({{"a", 2}, {"b", 1}}),
                                  Value::dictionary({{"a", 2}}), Value::dictionary({{"a", 3}, {"c", 1}}),
                                  Value::dictionary({{"a", first}, {"b", second}}),
                                  Value::dictionary({{"a", 1}, {"b", 3}}), Value::dictionary({{"a", 3}})});
         }()},
    };
    for (const auto& c : cases) {
        BPlist p;
        p.objects = c.objects;
        Error e;
        auto v = plist::parse(p.build(), &e);
        ASSERT_TRUE(v) << c.what << ": " << e.description();
        EXPECT_EQ(*v, c.expected) << c.what << ": " << v->description();
    }
}

// The process's peak resident memory in KiB since the last resetPeak().
long peakKiB() {
    std::ifstream in("/proc/self/status");
    // The label is six characters long; `stol` skips the blanks after it and stops at the unit.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    // Where the file or the line is missing, both readings of a test are -1 and their difference
    // is 0, so the memory bounds hold without measuring anything.
    return -1;
}
void resetPeak() {
    // On Linux, writing 5 here sets the recorded peak back to the memory in use now. The temporary
    // stream is closed at the end of the statement, so the write is done before the next reading.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A small binary list whose shared subtrees sit deep down: few elements, which the reader
// accepts, but XML spells each one out on its own deeply indented line (about 800 MB here).
// Writing it is refused by its size before any of it is produced.
TEST(PlistMalformed, XMLOutputOfSharedSubtreesIsRefusedBeforeWriting) {
    Value v = 1;
    // The order matters: doubling first puts the 2^20 leaves at the bottom, and the 400 single
    // arrays around them then add to the indentation of each line.
    for (int i = 0; i < 20; ++i) v = Value::array({v, v});
    for (int i = 0; i < 400; ++i) v = Value::array({v});
    Error e;
    auto binary = plist::serialize(v, Format::Binary, &e);
    ASSERT_TRUE(binary) << e.description();
    EXPECT_LT(binary->size(), 8192u);
    auto parsed = plist::parse(*binary, &e);
    ASSERT_TRUE(parsed) << e.description();

    // Reset after building and parsing, so that their memory does not count and a later rise is
    // due to the write alone.
    resetPeak();
    long before = peakKiB();
    EXPECT_FALSE(plist::serialize(*parsed, Format::XML, &e));
    // The bound leaves room for bookkeeping but is a small fraction of the full output, so text
    // produced first and thrown away would show.
    EXPECT_LT(peakKiB() - before, 32 * 1024) << "KiB of peak memory spent on the refused write";
    EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kPropertyListWriteInvalid));
    EXPECT_EQ(e.localizedDescription().rfind("Property list is too large to write as XML", 0), 0u)
        << e.localizedDescription();

    // The same shape a little less deep fits and is written whole.
    Value small = 1;
    // 1024 leaves under 110 levels: the same structure, within the limits, and it must come back
    // equal.
    for (int i = 0; i < 10; ++i) small = Value::array({small, small});
    for (int i = 0; i < 100; ++i) small = Value::array({small});
    auto xml = plist::serialize(small, Format::XML, &e);
    ASSERT_TRUE(xml) << e.description();
    EXPECT_EQ(plist::parse(*xml), small);
}

// A few hundred bytes of binary list whose arrays share each other: well below the limit on
// XML output once spelt out (about 60 MB), but far more than the input justifies. Refused
// before any of it is produced; output that is large for what it holds is still written.
TEST(PlistMalformed, XMLOutputFarLargerThanWhatTheValueHoldsIsRefused) {
    Value v = "x";
    // Seven levels of eight references make 8^7 = 2097152 strings out of seven arrays and one
    // string object.
    for (int level = 0; level < 7; ++level) v = Value(Value::Array(8, v));
    Error e;
    auto binary = plist::serialize(v, Format::Binary, &e);
    ASSERT_TRUE(binary) << e.description();
    EXPECT_LT(binary->size(), 512u);
    auto parsed = plist::parse(*binary, &e);
    ASSERT_TRUE(parsed) << e.description();
    resetPeak();
    long before = peakKiB();
    EXPECT_FALSE(plist::serialize(*parsed, Format::XML, &e));
    EXPECT_LT(peakKiB() - before, 8 * 1024) << "KiB of peak memory spent on the refused write";
    EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kPropertyListWriteInvalid));
    EXPECT_EQ(e.localizedDescription().rfind("Property list is too large to write as XML", 0), 0u)
        << e.localizedDescription();

    // Sharing below the floor, and large output of a value that holds it all, are written.
    Value record = Value::dictionary({{"name", std::string(1000, 'n')}, {"count", 3}});
    // One record of about 1000 characters is written 1000 times, roughly 1 MB. The growth is large
    // in proportion but small in total, so it is allowed.
    Value copies = Value(Value::Array(1000, record));
    auto xml = plist::serialize(copies, Format::XML, &e);
    ASSERT_TRUE(xml) << e.description();
    EXPECT_EQ(plist::parse(*xml), copies);
    Value::Array distinct;
    // The opposite case: much output, but each string is its own, so the text is in proportion to
    // what the value holds.
    for (int i = 0; i < 400000; ++i) distinct.push_back("item" + std::to_string(i));
    xml = plist::serialize(Value(std::move(distinct)), Format::XML, &e);
    ASSERT_TRUE(xml) << e.description();
    // Confirms that the output is large enough for the case to mean something: more than 8 MiB was
    // written, so size by itself did not cause a refusal.
    EXPECT_GT(xml->size(), size_t(8) << 20);
}

// Every prefix and many random corruptions of valid documents must be handled without a
// crash (the sanitizer build checks for memory errors on the way).
TEST(PlistMalformed, TruncationsAndCorruptionsNeverCrash) {
    Value doc =
        Value::dictionary({{"list", Value::array({1, -2, 3.5, "text", "gr\u00fc\u00df", true})},
                           {"data", Value::data("\x01\x02\x03")},
                           {"set", Value::set({"a", "b"})},
                           {"nested", Value::dictionary({{"k", Value::array({Value::dictionary({})})}})},
                           {"date", platform::Date{5}},
                           {"uid", Value::dictionary({{"CF$UID", 3}})}});
    // The seed is fixed and this engine's sequence is set by the C++ standard, so a failure comes
    // back on the next run. Both formats draw from the one sequence, and changing the first loop's
    // draws changes the XML corruptions too.
    std::mt19937 rng(12345);
    for (Format f : {Format::Binary, Format::XML}) {
        auto bytes = plist::serialize(doc, f);
        ASSERT_TRUE(bytes);
        // Covers the proper prefixes, the empty one included. In binary each cut shifts the
        // trailer, which is read from the end, so all must fail. For XML the outcome is left open,
        // as a cut that took only trailing white space would leave a complete document.
        for (size_t n = 0; n < bytes->size(); ++n) {
            auto v = plist::parse(std::string_view(*bytes).substr(0, n));
            if (f == Format::Binary) {
                EXPECT_FALSE(v) << n;
            }
        }
        for (int i = 0; i < 3000; ++i) {
            // A fresh copy each time, so that damage does not build up over the rounds.
            std::string b = *bytes;
            int flips = 1 + static_cast<int>(rng() % 4);
            // One to four bytes are replaced, perhaps the same one twice or by its old value, so
            // the result may still be valid. That is why parsing may succeed here and only the
            // domain of an error is checked.
            for (int k = 0; k < flips; ++k) b[rng() % b.size()] = static_cast<char>(rng());
            Error e;
            if (!plist::parse(b, &e)) {
                EXPECT_EQ(e.domain(), Error::kGeneralDomain);
            }
        }
    }
}

}  // namespace
