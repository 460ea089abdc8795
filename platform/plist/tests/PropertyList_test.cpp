/*
 * Checks property list serialising, parsing and file access against exact values, exact bytes and
 * exact errors. Most value tests go through one helper that serialises, parses back and confirms
 * the detected format, so a test only compares the result with what the format can hold. Where a
 * round trip would hide a difference, the tests look at the raw output instead: object counts and
 * markers in binary, full text in XML. The last tests work on real files in a scratch folder and
 * follow errors down to the underlying POSIX code.
 */
#include "platform/plist/PropertyList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>
#include <cerrno>
#include <climits>
#include <cmath>

#include "platform/plist/FileIO.h"
#include "testing/scratch/FifoTrap.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::Date;
using platform::Error;
using platform::URL;
using platform::UUID;
using platform::Value;
using platform::plist::Format;
namespace plist = platform::plist;

const Format kFormats[] = {Format::XML, Format::Binary};
const char* name(Format f) {
    return f == Format::XML ? "xml" : "binary";
}

// Failures are recorded without ending the test, and a null Value comes back in place of a result.
// No plist can hold null, so the caller's own comparison normally fails as well and shows which
// document was involved.
Value roundTrip(const Value& v, Format f) {
    Error e;
    auto bytes = plist::serialize(v, f, &e);
    EXPECT_TRUE(bytes) << name(f) << ": " << e.description();
    if (!bytes) return Value();
    Format seen;
    auto back = plist::parse(*bytes, &e, &seen);
    EXPECT_TRUE(back) << name(f) << ": " << e.description();
    // The parser is never told the format; it must recognise it from the bytes.
    EXPECT_EQ(seen, f);
    return back ? *back : Value();
}

// Everything a plist holds natively, including the sizes where the binary encoding changes.
Value nativeDocument() {
    // Values sit on both sides of each width step, such as 255 and 256 or 65535 and 65536, with
    // both signed extremes.
    Value::Array ints;
    for (int64_t n : {int64_t(0), int64_t(1), int64_t(255), int64_t(256), int64_t(65535), int64_t(65536),
                      int64_t(UINT32_MAX), int64_t(UINT32_MAX) + 1, INT64_MAX, int64_t(-1), INT64_MIN})
        ints.push_back(n);
    // These two lie above INT64_MAX, so they cannot go through the signed loop and are pushed as
    // unsigned values. They must not come back negative.
    ints.push_back(UINT64_MAX);
    ints.push_back(uint64_t(INT64_MAX) + 1);
    return Value::dictionary({
        {"ints", Value(ints)},
        {"reals", Value::array({0.5, -1e300, 3.141592653589793, 1e-310})},
        {"bools", Value::array({true, false})},
        {"empty string", ""},
        {"spaces", "  \n\t  "},
        {"markup", "<a href=\"x\">&amp; ]]></a>"},
        {"unicode", "gr\u00fc\u00dfe \u65e5\u672c \U0001F600"},
        {"long ascii", std::string(300, 'x')},
        {"data", Value::data(std::string("\x00\x01\xFE\xFF", 4))},
        {"empty data", Value::data("")},
        {"date", Date{694224000}},
        {"nested",
         Value::array({Value::dictionary({}), Value::array({}), Value::array({Value::array({"deep"})})})},
        {"\u00fcnicode key", 1},
    });
}

TEST(Plist, NativeTypesRoundTripInBothForms) {
    Value doc = nativeDocument();
    for (Format f : kFormats) EXPECT_EQ(roundTrip(doc, f), doc) << name(f);
}

TEST(Plist, ManyObjectsAndLargeOffsetsUseWiderReferences) {
    // Over 65536 distinct objects and megabytes of data push reference and offset sizes up.
    Value::Array a;
    // The strings are all different, so none can share an object: 70000 objects are more than a
    // two-byte reference can number (65536).
    for (int i = 0; i < 70000; ++i) a.push_back("s" + std::to_string(i));
    // Adds 1048576 bytes of data, which pushes the file far past what two-byte offsets can
    // address.
    a.push_back(Value::data(std::string(1 << 20, 'z')));
    Value doc = Value::dictionary({{"a", Value(a)}});
    EXPECT_EQ(roundTrip(doc, Format::Binary), doc);
}

// Counts take one, two, three, five or nine bytes after a marker depending on their size:
// strings (both encodings), data and containers at each step come back whole.
TEST(Plist, BinaryCountsOfEveryWidthRoundTrip) {
    // A count up to 14 fits in the low four bits of the marker; 15 is the first that must be
    // written after it. The other pairs straddle the one-byte and two-byte limits.
    for (size_t n :
         {size_t(0), size_t(14), size_t(15), size_t(255), size_t(256), size_t(65535), size_t(65536)}) {
        Value::Array items;
        Value::Dictionary entries;
        for (size_t i = 0; i < n; ++i) {
            items.push_back(int64_t(i));
            entries.emplace("k" + std::to_string(i), int64_t(i));
        }
        std::string utf16;
        // Every third character lies outside the basic plane and takes two UTF-16 units, so the
        // stored count exceeds n: for n = 14, i = 2, 5, 8 and 11 give pairs, making 18 units.
        for (size_t i = 0; i < n; ++i) utf16 += i % 3 == 2 ? "\U0001F600" : "\u00e9";  // pairs too
        Value doc = Value::array({std::string(n, 'a'), utf16, Value::data(std::string(n, '\x7f')),
                                  Value(items), Value(entries), Value::set(Value::Array(items))});
        EXPECT_EQ(roundTrip(doc, Format::Binary), doc) << n;
    }
}

// Non-ASCII text is stored as UTF-16; the reader takes runs of ASCII units several at a time
// and decodes short and long text on different paths.
TEST(Plist, UTF16TextOfEveryShapeRoundTrips) {
    std::vector<std::string> texts;
    // Run lengths fall on and around four and eight, before and after the non-ASCII character.
    // U+0100 has a zero low byte and U+7F41 has the low byte of 'A', so a check that looks at only
    // one byte of a unit would take them for something else.
    for (size_t ascii : {0, 1, 3, 4, 5, 8, 9})
        for (const char* c : {"\u00e9", "\u20ac", "\U0001F600", "\u0080", "\u0100", "\u7f41"})
            texts.push_back(std::string(ascii, 'x') + c + std::string(ascii, 'y'));
    for (size_t n : {126, 127, 128, 129, 300}) {
        texts.push_back(std::string(n, 'a') + "\u00e9");
        // With n = 127 the pair occupies units 127 and 128, counted from zero, so its halves fall
        // on either side of the mark.
        texts.push_back(std::string(n, 'a') + "\U0001F600");  // a pair across the 128-unit mark
        texts.push_back("\u00e9" + std::string(n, 'a'));
    }
    for (const auto& t : texts) {
        // Using the text as key and as value checks both places with one document.
        Value doc = Value::dictionary({{t, Value::array({t})}});
        EXPECT_EQ(roundTrip(doc, Format::Binary), doc) << t;
    }
}

TEST(Plist, NonNativeKindsUseTheirDocumentedForms) {
    UUID u = *UUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    URL url = URL::fileURL("/var/mobile/a b");
    // The set is given out of order on purpose: XML has no set and writes an array, whose elements
    // are expected in sorted order.
    Value doc = Value::dictionary({{"uuid", u}, {"url", url}, {"set", Value::set({3, 1, 2})}});
    Value asXML = roundTrip(doc, Format::XML);
    EXPECT_EQ(asXML, Value::dictionary({{"uuid", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"},
                                        {"url", "file:///var/mobile/a%20b"},
                                        {"set", Value::array({1, 2, 3})}}));
    // Binary does have a set type, so the set comes back as one, while the UUID and the URL are
    // reduced to the same strings as in XML.
    Value asBinary = roundTrip(doc, Format::Binary);
    EXPECT_EQ(asBinary["set"], Value::set({1, 2, 3}));
    EXPECT_EQ(asBinary["uuid"], asXML["uuid"]);
    EXPECT_EQ(asBinary["url"], asXML["url"]);
}

TEST(Plist, RealsAndDates) {
    for (Format f : kFormats) {
        // Elements are checked one by one because whole-value equality cannot do it: NaN differs
        // from itself, and -0.0 equals 0.0, so only the sign bit shows that the sign survived.
        Value back = roundTrip(Value::array({INFINITY, -INFINITY, std::nan(""), -0.0}), f);
        ASSERT_EQ(back.size(), 4u) << name(f);
        EXPECT_EQ(*back.at(0)->asDouble(), INFINITY);
        EXPECT_EQ(*back.at(1)->asDouble(), -INFINITY);
        EXPECT_TRUE(std::isnan(*back.at(2)->asDouble()));
        EXPECT_TRUE(std::signbit(*back.at(3)->asDouble())) << name(f);
    }
    // Binary dates keep their fraction; XML dates hold whole seconds.
    EXPECT_EQ(roundTrip(Value(Date{12.75}), Format::Binary), Value(Date{12.75}));
    // The fraction is dropped by rounding down, not toward zero: 12.75 becomes 12, and -12.25
    // becomes -13 where truncation would give -12.
    EXPECT_EQ(roundTrip(Value(Date{12.75}), Format::XML), Value(Date{12}));
    EXPECT_EQ(roundTrip(Value(Date{-12.25}), Format::XML), Value(Date{-13}));
}

TEST(Plist, UIDsRoundTripAsReferenceDictionaries) {
    Value ref = Value::dictionary({{"CF$UID", 300}});
    EXPECT_EQ(roundTrip(ref, Format::Binary), ref);
    EXPECT_EQ(roundTrip(ref, Format::XML), ref);
    auto bytes = plist::serialize(ref, Format::Binary);
    ASSERT_TRUE(bytes);
    // Index 8 is the first byte after the eight-byte header "bplist00", so it is the marker of the
    // root object. Its low four bits hold the byte count less one: 300 does not fit in one byte,
    // which gives 1 there.
    EXPECT_EQ(static_cast<unsigned char>((*bytes)[8]), 0x81);  // a two-byte UID, not a dictionary
}

// The object count in a binary plist's trailer.
uint64_t binaryObjectCount(const std::string& bytes) {
    // The count is a big-endian 64-bit number that starts 24 bytes before the end. Input must have
    // at least 24 bytes, or the unsigned subtraction wraps. The cast to unsigned char matters: a
    // byte of 0x80 or more could otherwise be sign-extended and set all the higher bits of n.
    uint64_t n = 0;
    for (size_t i = bytes.size() - 24; i < bytes.size() - 16; ++i)
        n = n << 8 | static_cast<unsigned char>(bytes[i]);
    return n;
}

TEST(Plist, BinaryWriterStoresEqualScalarsOnceAndKeepsOthersApart) {
    Value uid = Value::dictionary({{"CF$UID", 0x8000}});
    struct Case {
        const char* what;
        Value value;
        uint64_t objects;
    };
    // The expected number includes the container itself. Three equal integers in an array make 2
    // objects, the array and one integer; {"k": "k"} makes 2 as well, the dictionary and one
    // string.
    const Case cases[] = {
        {"equal integers of either signedness", Value::array({uint64_t(5), int64_t(5), 5}), 2},
        {"a string as key and value", Value::dictionary({{"k", "k"}}), 2},
        // Pairs that the writer's uniquing table hashes alike: equality still tells them apart.
        {"an integer and a boolean", Value::array({8, true, 8, true}), 3},
        {"an integer and a UID", Value::array({1, uid, 1, uid}), 3},
        {"reals equal to zero", Value::array({0.0, -0.0}), 3},
    };
    for (const auto& c : cases) {
        Error e;
        auto bytes = plist::serialize(c.value, Format::Binary, &e);
        ASSERT_TRUE(bytes) << c.what << ": " << e.description();
        // A round trip alone would also pass if duplicates were stored separately, so sharing is
        // checked through the count.
        EXPECT_EQ(binaryObjectCount(*bytes), c.objects) << c.what;
        auto back = plist::parse(*bytes, &e);
        ASSERT_TRUE(back) << c.what << ": " << e.description();
        EXPECT_EQ(*back, c.value) << c.what;
    }
    // 0.0 and -0.0 compare equal but are different numbers: both come back.
    auto zeros = plist::parse(*plist::serialize(Value::array({0.0, -0.0}), Format::Binary));
    // The comparison in the loop cannot see a swapped or lost sign, as both zeros compare equal;
    // the sign bits can.
    ASSERT_TRUE(zeros);
    EXPECT_FALSE(std::signbit(*zeros->at(0)->asDouble()));
    EXPECT_TRUE(std::signbit(*zeros->at(1)->asDouble()));
}

TEST(Plist, WritingRefusesWhatAFormatCannotHold) {
    struct Case {
        const char* what;
        Value value;
        bool xmlOK, binaryOK;
    };
    Value deep = 1;
    // Wraps the integer in kMaxDepth + 2 arrays, which puts it clearly over the limit.
    for (size_t i = 0; i < plist::kMaxDepth + 2; ++i) deep = Value::array({deep});
    // Control characters and NUL are valid UTF-8, so only XML refuses them; null, an Error value,
    // ill-formed text and excess depth fail in both formats. The explicit string length keeps the
    // bytes after an embedded NUL.
    const Case cases[] = {
        {"null", Value(), false, false},
        {"null in array", Value::array({1, Value()}), false, false},
        {"error", Value(Error("D", 1)), false, false},
        {"bad UTF-8", Value("\xC3\x28"), false, false},
        {"bad UTF-8 key", Value::dictionary({{"\xFF", 1}}), false, false},
        {"control character", Value(std::string("a\x01", 2)), false, true},
        {"NUL", Value(std::string("a\0b", 3)), false, true},
        {"too deep", deep, false, false},
    };
    for (const auto& c : cases) {
        for (Format f : kFormats) {
            Error e;
            bool ok = plist::serialize(c.value, f, &e).has_value();
            EXPECT_EQ(ok, f == Format::XML ? c.xmlOK : c.binaryOK) << c.what << " " << name(f);
            if (!ok) {
                // Every refusal carries the same domain and code, whatever the cause, so callers
                // can test for one error.
                EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kPropertyListWriteInvalid)) << c.what;
            }
        }
    }
    // A carriage return survives XML as a character reference.
    EXPECT_EQ(roundTrip(Value("a\r\nb\rc"), Format::XML), Value("a\r\nb\rc"));
}

// The exact text the XML writer gives each kind of value, every escape and the indentation of
// nested containers: other readers and stored files depend on these bytes, not only on what
// reads back.
TEST(Plist, XMLTextOfEachValue) {
    // A long string with escapes near its start and in its middle, 102 bytes in all.
    const std::string shared = "shared & long enough to be measured once <" + std::string(60, '.');
    const Value sharedValue = shared;
    // Carries no leading tabs, because the same Value is written at two depths in the last case:
    // the text must be identical while the indentation follows each place.
    const std::string sharedText =
        "<string>shared &amp; long enough to be measured once &lt;" + std::string(60, '.') + "</string>\n";
    struct Case {
        const char* what;
        Value value;
        std::string body;
    };
    // Several rules show only in the expected text. Just &, <, > and the carriage return are
    // escaped; tab, newline, quotes and 0x7F pass through unchanged. Keys come out sorted, so "a"
    // precedes "k&<>" although it is listed second. Empty containers use the short tag, but empty
    // strings and data use an opening and a closing tag. A date too early for the form is held at
    // year 0000.
    const Case cases[] = {
        {"true", true, "<true/>\n"},
        {"false", false, "<false/>\n"},
        {"negative", -42, "<integer>-42</integer>\n"},
        {"smallest", INT64_MIN, "<integer>-9223372036854775808</integer>\n"},
        {"largest", UINT64_MAX, "<integer>18446744073709551615</integer>\n"},
        {"real", 0.25, "<real>0.25</real>\n"},
        {"large real", -1e300, "<real>-1e+300</real>\n"},
        {"negative zero", -0.0, "<real>-0</real>\n"},
        {"nan", std::nan(""), "<real>nan</real>\n"},
        {"infinity", INFINITY, "<real>+infinity</real>\n"},
        {"negative infinity", -INFINITY, "<real>-infinity</real>\n"},
        {"date", Date{694224000.5}, "<date>2023-01-01T00:00:00Z</date>\n"},
        {"early date", Date{-1e18}, "<date>0000-01-01T00:00:00Z</date>\n"},
        {"empty data", Value::data(""), "<data></data>\n"},
        {"data of one byte", Value::data("a"), "<data>YQ==</data>\n"},
        {"data of two bytes", Value::data("ab"), "<data>YWI=</data>\n"},
        {"data of three bytes", Value::data(std::string("\x00\xFF\x7F", 3)), "<data>AP9/</data>\n"},
        {"escapes", "a&b<c>d\re\tf\ng", "<string>a&amp;b&lt;c&gt;d&#13;e\tf\ng</string>\n"},
        {"only escapes", "&&\r", "<string>&amp;&amp;&#13;</string>\n"},
        {"printable ASCII",
         " !\"#$%&'()*+,-./"
         "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7F",
         "<string> !\"#$%&amp;'()*+,-./0123456789:;&lt;=&gt;?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
         "abcdefghijklmnopqrstuvwxyz{|}~\x7F</string>\n"},
        {"unicode", "gr\u00fc\u00df \U0001F600", "<string>gr\u00fc\u00df \U0001F600</string>\n"},
        {"empty string", "", "<string></string>\n"},
        {"uuid", *UUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
         "<string>6BA7B810-9DAD-11D1-80B4-00C04FD430C8</string>\n"},
        {"url", URL::fileURL("/a b&c"), "<string>file:///a%20b&amp;c</string>\n"},
        {"empty array", Value::array({}), "<array/>\n"},
        {"empty dictionary", Value::dictionary({}), "<dict/>\n"},
        {"set", Value::set({2, 1}), "<array>\n\t<integer>1</integer>\n\t<integer>2</integer>\n</array>\n"},
        {"nested",
         Value::dictionary(
             {{"k&<>", Value::array({1, Value::dictionary({}), Value::dictionary({{"x", true}})})},
              {"a", "b"}}),
         "<dict>\n\t<key>a</key>\n\t<string>b</string>\n\t<key>k&amp;&lt;&gt;</key>\n\t<array>\n"
         "\t\t<integer>1</integer>\n\t\t<dict/>\n\t\t<dict>\n\t\t\t<key>x</key>\n\t\t\t<true/>\n"
         "\t\t</dict>\n\t</array>\n</dict>\n"},
        {"shared string", Value::array({sharedValue, Value::array({sharedValue})}),
         "<array>\n\t" + sharedText + "\t<array>\n\t\t" + sharedText + "\t</array>\n</array>\n"},
    };
    for (const auto& c : cases) {
        Error e;
        auto xml = plist::serialize(c.value, Format::XML, &e);
        ASSERT_TRUE(xml) << c.what << ": " << e.description();
        // Each body ends with its own newline and stands at indentation zero inside the plist
        // element.
        EXPECT_EQ(*xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + c.body +
                            "</plist>\n")
            << c.what;
    }
}

// Text XML cannot carry is named by its first fault in this order, wherever each sits.
TEST(Plist, XMLWriterNamesIllFormedTextBeforeControlCharacters) {
    struct Case {
        std::string text;
        const char* message;
    };
    // In the first case the control character comes before the bad byte, yet the encoding fault is
    // the one reported. A lead byte cut off at the end, as in the fourth case, counts as
    // ill-formed. 0x7F is allowed, so in the sixth case the fault is the 0x1F after it.
    const Case cases[] = {
        {std::string("\x01\xFF", 2), "Property list string is not valid UTF-8"},
        {std::string("&\x01 \xC3\x28", 5), "Property list string is not valid UTF-8"},
        {std::string("\xC3\xA9\x01", 3), "Property list string holds a control character XML cannot carry"},
        {std::string("\xC3\xA9\xC3", 3), "Property list string is not valid UTF-8"},
        {"0123456789abcdef\x1F", "Property list string holds a control character XML cannot carry"},
        {"0123456789\xC3\xA9xyz\x7F\x1F", "Property list string holds a control character XML cannot carry"},
        {"0123456789\xC3\xA9xyz\xC3\x28", "Property list string is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        // The same text is tried as a value and as a dictionary key; both must give the same
        // message.
        for (const Value& v : {Value(c.text), Value::dictionary({{c.text, 1}})}) {
            Error e;
            EXPECT_FALSE(plist::serialize(v, Format::XML, &e)) << v;
            EXPECT_EQ(e.localizedDescription(), c.message) << v;
        }
    }
}

TEST(Plist, ReadsHandWrittenXML) {
    const char* doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist SYSTEM "file://localhost/System/PropertyList.dtd">
<!-- a comment -->
<plist version="1.0">
<dict>
    <key>CFBundleIdentifier</key>   <string>com.zelko.app</string>
    <!-- inside -->
    <key>cdata</key><string><![CDATA[<raw> & ]]>tail &#x263A; &lt;</string>
    <key>empty</key><string/>
    <key>hex</key><integer> 0x1F </integer>
    <key>neg</key><integer>-42</integer>
    <key>plus</key><real>+2.5e3</real>
    <key>inf</key><real>-infinity</real>
    <key>wrapped</key><data>
        AAEC
        Aw==
    </data>
    <key>when</key><date>2024-02-29T12:00:00Z</date>
    <key>dup</key><integer>1</integer>
    <key>dup</key><integer>2</integer>
    <key>t</key><true/>
    <key>f</key><false></false>
</dict>
</plist>
)";
    Error e;
    auto v = plist::parse(std::string_view(doc), &e);
    ASSERT_TRUE(v) << e.description();
    EXPECT_EQ(*v->getString("CFBundleIdentifier"), "com.zelko.app");
    // Character data from the CDATA section, the plain text and the references is joined into one
    // string; markup inside the CDATA section stays literal.
    EXPECT_EQ(*v->getString("cdata"), "<raw> & tail \u263A <");
    EXPECT_EQ(*v->getString("empty"), "");
    // Hexadecimal is accepted and the surrounding spaces are ignored: 0x1F is 1 * 16 + 15 = 31.
    EXPECT_EQ(v->getInt("hex"), 31);
    EXPECT_EQ(v->getInt("neg"), -42);
    EXPECT_EQ(v->getDouble("plus"), 2500.0);
    EXPECT_EQ(v->getDouble("inf"), -INFINITY);
    // Line breaks and indentation inside the data element are skipped: AAEC decodes to 0, 1, 2 and
    // Aw== to 3.
    EXPECT_EQ((*v)["wrapped"], Value::data(std::string("\0\1\2\3", 4)));
    EXPECT_EQ(v->getDate("when")->iso8601(), "2024-02-29T12:00:00Z");
    // A repeated key is not an error; the last value wins.
    EXPECT_EQ(v->getInt("dup"), 2);
    EXPECT_EQ(v->getBool("t"), true);
    EXPECT_EQ(v->getBool("f"), false);
    // A document may also hold a bare value without the <plist> wrapper.
    EXPECT_EQ(plist::parse(std::string_view("<array><integer>1</integer></array>")), Value::array({1}));
}

TEST(Plist, FilesAreWrittenAtomicallyAndErrorsNameThePath) {
    zelko::testing::ScratchRoot root;
    std::string path = root("/prefs.plist");
    Value doc = nativeDocument();
    // Both rounds use the same path, so the second also tests replacing an existing file. The
    // binary form is written last and is what the later checks find there.
    for (Format f : kFormats) {
        Error e;
        ASSERT_TRUE(plist::writeFile(path, doc, f, &e, 0600)) << e.description();
        Format seen;
        EXPECT_EQ(plist::readFile(path, &e, &seen), doc);
        EXPECT_EQ(seen, f);
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mode passed to writeFile must end up on the final file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the target is left in the directory: no temporary files.
    DIR* dir = ::opendir(root.path().c_str());
    int entries = 0;
    // Skips "." and ".." only: their second character is the terminator or a dot, neither greater
    // than '.'. A hidden leftover such as ".tmp" is still counted, because 't' is greater.
    while (auto* ent = ::readdir(dir))
        if (ent->d_name[0] != '.' || ent->d_name[1] > '.') ++entries;
    ::closedir(dir);
    EXPECT_EQ(entries, 1);

    Error e;
    EXPECT_FALSE(plist::readFile(root("/missing.plist"), &e));
    EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kFileReadNoSuchFile));
    // The general error tells what failed, and the POSIX error below it tells why. The pointer is
    // checked first because the next line dereferences it.
    ASSERT_NE(e.underlyingError(), nullptr);
    EXPECT_TRUE(e.underlyingError()->is(Error::kPOSIXDomain, ENOENT));
    EXPECT_EQ(*Value(e.userInfo()).getString(Error::kFilePathKey), root("/missing.plist"));

    EXPECT_FALSE(plist::readFile(root.path(), &e));  // a directory
    EXPECT_TRUE(e.underlyingError()->is(Error::kPOSIXDomain, EISDIR));

    // Well-formed XML but not a valid property list, since the key has no value. Parse errors must
    // name the file too, not only I/O errors.
    root.writeFile("/bad.plist", "<plist><dict><key>a</key></dict></plist>");
    EXPECT_FALSE(plist::readFile(root("/bad.plist"), &e));
    EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kPropertyListReadCorrupt));
    EXPECT_EQ(*Value(e.userInfo()).getString(Error::kFilePathKey), root("/bad.plist"));

    EXPECT_FALSE(plist::writeFile(root("/no/such/dir/x.plist"), doc, Format::Binary, &e));
    // A missing parent folder is reported as a general write failure; only the underlying ENOENT
    // shows the cause.
    EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kFileWriteUnknown));
    EXPECT_TRUE(e.underlyingError()->is(Error::kPOSIXDomain, ENOENT));

    // A value that cannot be serialised leaves the existing file alone.
    EXPECT_FALSE(plist::writeFile(path, Value(), Format::Binary, &e));
    // The document from the last round of the loop must still be readable, so the failed write
    // cannot have truncated or removed the file.
    EXPECT_EQ(plist::readFile(path), doc);

    // The last argument limits the size in bytes; a longer file is refused with EFBIG and not cut
    // to 10 bytes.
    EXPECT_FALSE(plist::readWholeFile(path, &e, 10));
    EXPECT_TRUE(e.underlyingError()->is(Error::kPOSIXDomain, EFBIG));
}

// A FIFO or a device where a property list is expected fails at once, naming the path.
TEST(Plist, SpecialFilesAreRefusedWithoutWaiting) {
    zelko::testing::ScratchRoot root;
    std::string fifo = root("/fifo.plist"), zero = root("/zero.plist");
    zelko::testing::FifoTrap trap(fifo);
    // Reading /dev/zero never reaches an end, so a reader that looked for one would not return.
    // The link also shows that the check applies to the target, not to the link itself.
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    for (const std::string& path : {fifo, zero}) {
        SCOPED_TRACE(path);
        Error e;
        EXPECT_FALSE(plist::readFile(path, &e));
        EXPECT_TRUE(e.is(Error::kGeneralDomain, Error::kFileReadUnknown));
        ASSERT_NE(e.underlyingError(), nullptr);
        // No system call has to fail here: the refusal itself is reported as EINVAL, and the
        // message names the path the caller gave, not the target of the link.
        EXPECT_TRUE(e.underlyingError()->is(Error::kPOSIXDomain, EINVAL));
        EXPECT_EQ(*Value(e.userInfo()).getString(Error::kLocalizedDescriptionKey),
                  "Reading " + path + " failed: not a regular file");
    }
    // Checked after both reads, so it covers the whole attempt on the FIFO.
    EXPECT_FALSE(trap.sprung());
}

}  // namespace
