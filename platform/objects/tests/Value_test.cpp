/*
 * Exercises Value through its public interface, along with the UUID, URL and Date types it can
 * carry. One table with a value of each kind drives the accessor, inequality and hash tests, while
 * the other cases build what they need. Sharing and copy on write are observed through
 * storageIdentity(), and one case passes values between threads. The constant UUID is the only
 * object that the cases share.
 */
#include "platform/objects/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <unordered_set>

#include "platform/objects/Error.h"

namespace {

using platform::Date;
using platform::URL;
using platform::UUID;
using platform::Value;
using Kind = Value::Kind;

const UUID kUUID = *UUID::parse("00112233-4455-6677-8899-AABBCCDDEEFF");

// One value of every kind; each row also says which typed accessors must succeed.
struct KindCase {
    Value value;
    Kind kind;
};

// The Int and UInt rows must hold different numbers: with 3 and 3u they would be equal and the
// pairwise test would fail. The array and the set hold the same members on purpose, so only their
// kind tells them apart. Each call builds the values anew.
std::vector<KindCase> everyKind() {
    return {
        {Value(), Kind::Null},
        {Value(true), Kind::Bool},
        {Value(-3), Kind::Int},
        {Value(3u), Kind::UInt},
        {Value(1.5), Kind::Real},
        {Value("s"), Kind::String},
        {Value::data("\x01\x02"), Kind::Data},
        {Value(Date{10}), Kind::Date},
        {Value(kUUID), Kind::UUID},
        {Value(URL::fileURL("/a")), Kind::URL},
        {Value::array({1, 2}), Kind::Array},
        {Value::dictionary({{"k", 1}}), Kind::Dictionary},
        {Value::set({1, 2}), Kind::Set},
        {Value(platform::Error("D", 1)), Kind::Error},
    };
}

TEST(ObjectsValue, TypedAccessorsSucceedOnlyForTheirKind) {
    for (const auto& c : everyKind()) {
        const Value& v = c.value;
        SCOPED_TRACE(Value::kindName(c.kind));
        EXPECT_EQ(v.kind(), c.kind);
        EXPECT_EQ(v.asBool().has_value(), c.kind == Kind::Bool);
        // 3u fits a signed 64-bit integer, so the UInt row answers asInt() as well.
        EXPECT_EQ(v.asInt().has_value(), c.kind == Kind::Int || c.kind == Kind::UInt);
        EXPECT_EQ(v.asUInt().has_value(), c.kind == Kind::UInt);  // -3 has no unsigned form
        EXPECT_EQ(v.asDouble().has_value(),
                  c.kind == Kind::Int || c.kind == Kind::UInt || c.kind == Kind::Real);
        EXPECT_EQ(v.asString() != nullptr, c.kind == Kind::String);
        EXPECT_EQ(v.asData() != nullptr, c.kind == Kind::Data);
        EXPECT_EQ(v.asDate().has_value(), c.kind == Kind::Date);
        EXPECT_EQ(v.asUUID().has_value(), c.kind == Kind::UUID);
        EXPECT_EQ(v.asURL() != nullptr, c.kind == Kind::URL);
        EXPECT_EQ(v.asArray() != nullptr, c.kind == Kind::Array);
        EXPECT_EQ(v.asDictionary() != nullptr, c.kind == Kind::Dictionary);
        EXPECT_EQ(v.asSet() != nullptr, c.kind == Kind::Set);
        EXPECT_EQ(v.asError() != nullptr, c.kind == Kind::Error);
    }
}

TEST(ObjectsValue, EveryKindDiffersFromEveryOther) {
    auto all = everyKind();
    // Runs over all ordered pairs, so it also checks that equality is symmetric and that each
    // value equals itself.
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = 0; j < all.size(); ++j)
            EXPECT_EQ(all[i].value == all[j].value, i == j) << i << " vs " << j;
}

TEST(ObjectsValue, BooleanIsNotAnInteger) {
    EXPECT_NE(Value(true), Value(1));
    EXPECT_NE(Value(false), Value(0));
    // This tests whether the optional holds anything, not the boolean inside: an optional holding
    // false would still count as true here.
    EXPECT_FALSE(Value(1).asBool());
    EXPECT_FALSE(Value(true).asInt());
    EXPECT_FALSE(Value(true).isNumber());
    // A string literal must not turn into a boolean through pointer conversion.
    EXPECT_TRUE(Value("x").isString());
}

TEST(ObjectsValue, IntegersCompareByNumberAcrossSignedness) {
    EXPECT_EQ(Value(5), Value(5u));
    // Values that compare equal must hash alike, so the hash may not depend on signedness.
    EXPECT_EQ(Value(5).hash(), Value(5u).hash());
    // Both sides hold the same 64 bits, all ones, so a comparison of the raw bits would wrongly
    // call them equal.
    EXPECT_NE(Value(-1), Value(std::numeric_limits<uint64_t>::max()));
    EXPECT_LT(Value(-1), Value(0u));
    // The right side is 2^63. Read as a signed number its bits would be INT64_MIN, which would
    // sort below the left side.
    EXPECT_LT(Value(INT64_MAX), Value(uint64_t(INT64_MAX) + 1));
    EXPECT_NE(Value(1), Value(1.0));  // integer and real are different kinds

    EXPECT_EQ(Value(uint64_t(INT64_MAX)).asInt(), INT64_MAX);
    EXPECT_FALSE(Value(uint64_t(INT64_MAX) + 1).asInt());
    EXPECT_EQ(Value(uint64_t(INT64_MAX) + 1).asUInt(), uint64_t(INT64_MAX) + 1);
    EXPECT_FALSE(Value(-1).asUInt());
    // The constructor widens through int64_t first, which keeps the sign of a narrow type.
    EXPECT_EQ(Value(int8_t(-7)).asInt(), -7);
    // The kind follows the signedness of the C++ type, not the size of the number: 65535 would fit
    // an Int too.
    EXPECT_EQ(Value(uint16_t(65535)).kind(), Kind::UInt);
}

TEST(ObjectsValue, NaNEqualsItselfSoSetsAndMapsStayConsistent) {
    double nan = std::nan("");
    EXPECT_EQ(Value(nan), Value(nan));
    // The floating-point == says that NaN differs from itself; with that rule both NaNs would stay
    // and the size would be 3.
    EXPECT_EQ(Value::set({nan, nan, 1.0}).size(), 2u);
    EXPECT_EQ(Value(0.0), Value(-0.0));
    // The two zeros differ in their sign bit but are equal, so a hash of the raw bits would break
    // the agreement with equality.
    EXPECT_EQ(Value(0.0).hash(), Value(-0.0).hash());
}

TEST(ObjectsValue, DictionaryEqualityIgnoresInsertionOrderAndIsDeep) {
    Value a = Value::dictionary({{"x", 1}, {"y", Value::array({"a", Value::dictionary({{"z", true}})})}});
    Value b = Value::dictionary({{"y", Value::array({"a", Value::dictionary({{"z", true}})})}, {"x", 1}});
    // Differs from b only in the boolean at the innermost level.
    Value c = Value::dictionary({{"y", Value::array({"a", Value::dictionary({{"z", false}})})}, {"x", 1}});
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_NE(a, c);
    EXPECT_NE(a, Value::dictionary({{"x", 1}}));
}

TEST(ObjectsValue, SetsHoldEachValueOnceInAnyOrder) {
    // Five items leave three members: 1 is repeated, and 3u equals 3.
    Value s = Value::set({3, 1, 2, 1, 3u});
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s, Value::set({1, 2, 3}));
    EXPECT_TRUE(s.containsMember(2));
    EXPECT_FALSE(s.containsMember(4));
    EXPECT_NE(s, Value::array({1, 2, 3}));
    Value t = s;
    EXPECT_TRUE(t.insert(4));
    // 4 is already a member, yet the call returns true: the result tells whether this is a set,
    // not whether it grew.
    EXPECT_TRUE(t.insert(4));
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(s.size(), 3u);
}

TEST(ObjectsValue, HashAgreesWithEquality) {
    std::unordered_set<Value> set;
    for (const auto& c : everyKind()) set.insert(c.value);
    // These are newly built values, so each must be found again by its contents.
    for (const auto& c : everyKind()) set.insert(c.value);
    set.insert(Value(-3));
    set.insert(Value::dictionary({{"k", 1u}}));  // equals {"k": 1}
    EXPECT_EQ(set.size(), everyKind().size());
}

TEST(ObjectsValue, CopiesAreIndependentAfterMutation) {
    Value a = Value::dictionary({{"list", Value::array({1})}});
    Value b = a;
    ASSERT_TRUE(b.setValue("new", "v"));
    EXPECT_FALSE(a.contains("new"));
    EXPECT_TRUE(b.contains("new"));

    // The copy shares its storage with the array inside the dictionary, so the append below has to
    // split it off first.
    Value list = a["list"];
    ASSERT_TRUE(list.append(2));
    EXPECT_EQ(a["list"].size(), 1u);
    EXPECT_EQ(list.size(), 2u);

    ASSERT_TRUE(b.removeValue("list"));
    EXPECT_TRUE(a.contains("list"));
    // An absent key is no failure; false is kept for a value that is not a dictionary.
    EXPECT_TRUE(b.removeValue("absent"));

    // Mutators refuse a value of another kind.
    Value n = 3;
    EXPECT_FALSE(n.setValue("k", 1));
    EXPECT_FALSE(n.append(1));
    EXPECT_FALSE(n.insert(1));
    EXPECT_EQ(n.mutableDictionary(), nullptr);
    EXPECT_EQ(n, Value(3));
}

TEST(ObjectsValue, CopiesShareStorageUntilOneIsChanged) {
    Value set = Value::set({1, 3});
    Value copy = set;
    EXPECT_EQ(copy.storageIdentity(), set.storageIdentity());
    ASSERT_TRUE(copy.insert(2));
    EXPECT_NE(copy.storageIdentity(), set.storageIdentity());
    EXPECT_EQ(set, Value::set({1, 3}));
    EXPECT_EQ(copy, Value::set({1, 2, 3}));

    // The last holder changes its storage in place.
    const void* before = copy.storageIdentity();
    ASSERT_TRUE(copy.insert(0));
    EXPECT_EQ(copy.storageIdentity(), before);

    Value text = "a string longer than the inline buffer of std::string";
    Value moved = std::move(text);
    EXPECT_EQ(*moved.asString(), "a string longer than the inline buffer of std::string");
    // The move left text null, so this gives it a value again, sharing the characters instead of
    // copying them.
    text = moved;
    EXPECT_EQ(text.storageIdentity(), moved.storageIdentity());
}

// Values made on one thread and released on others, by threads that then exit, while the
// main thread keeps making more: every value keeps its contents.
TEST(ObjectsValue, ValuesMoveBetweenThreadsThatComeAndGo) {
    // The index goes into the number, the name and the list, so contents mixed up between two
    // values show in the comparison. The name has at least 23 characters, too long for the inline
    // buffer of std::string.
    auto make = [](int i) {
        return Value::dictionary({{"n", i},
                                  {"name", "record number " + std::to_string(i) + " of many"},
                                  {"list", Value::array({i, Value::data("xy"), kUUID})}});
    };
    // Each round starts new threads, so later rounds can meet storage released by threads that
    // have already exited.
    for (int round = 0; round < 4; ++round) {
        // Sized before any thread starts: the threads assign to existing elements and the vector's
        // buffer stays where it is.
        std::vector<Value> made(20000);
        std::thread maker([&] {
            for (int i = 0; i < 20000; ++i) made[static_cast<size_t>(i)] = make(i);
        });
        // Joining ends the maker before any release starts and makes its writes visible to the
        // threads that follow.
        maker.join();
        std::vector<std::thread> releasers;
        for (int t = 0; t < 4; ++t)
            releasers.emplace_back([&made, t] {
                // Thread t clears every eighth element from t on: thread 1 takes 1, 9, 17 and so
                // on. No two threads touch the same element, and indices with a remainder of 4 to
                // 7 survive. The old value is released on this thread.
                for (size_t i = static_cast<size_t>(t); i < made.size(); i += 8) made[i] = Value();
            });
        // Runs while the releasers work, and must not touch the vector they are writing to.
        for (int i = 0; i < 20000; ++i) EXPECT_EQ(make(i)["n"], Value(i));
        // The elements may be read only after all releasers are done.
        for (auto& r : releasers) r.join();
        for (size_t i = 0; i < made.size(); ++i) {
            if (i % 8 < 4) {
                EXPECT_TRUE(made[i].isNull());
            } else if (made[i] != make(static_cast<int>(i))) {
                ADD_FAILURE() << "value " << i << " changed: " << made[i];
                // One report is enough; otherwise a broken round could print thousands.
                break;
            }
        }
    }
}

TEST(ObjectsValue, DictionaryGettersCheckKind) {
    Value d = Value::dictionary({{"s", "text"},
                                 {"i", -4},
                                 {"b", false},
                                 {"r", 2.5},
                                 {"u", kUUID},
                                 {"a", Value::array({})},
                                 {"d", Value::dictionary({})}});
    ASSERT_NE(d.getString("s"), nullptr);
    EXPECT_EQ(*d.getString("s"), "text");
    EXPECT_EQ(d.getInt("i"), -4);
    // Also proves that the key was found, since an empty optional does not equal false.
    EXPECT_EQ(d.getBool("b"), false);
    EXPECT_EQ(d.getDouble("r"), 2.5);
    EXPECT_EQ(d.getUUID("u"), kUUID);
    // An empty container still yields a pointer; nullptr means absent or of another kind.
    EXPECT_NE(d.getArray("a"), nullptr);
    EXPECT_NE(d.getDictionary("d"), nullptr);

    EXPECT_EQ(d.getString("i"), nullptr);
    EXPECT_FALSE(d.getInt("s"));
    EXPECT_FALSE(d.getBool("i"));
    EXPECT_FALSE(d.getInt("missing"));
    EXPECT_TRUE(d["missing"].isNull());
    EXPECT_EQ(Value(1).getString("s"), nullptr);
    // Indexing something that is not a dictionary gives a null Value, so look-ups can be chained
    // without checks.
    EXPECT_TRUE(Value(1)["s"].isNull());
    EXPECT_EQ(Value::array({1}).at(1), nullptr);
}

TEST(ObjectsValue, Description) {
    EXPECT_EQ(Value("plain text").description(), "plain text");
    // A boolean prints like the integer 1, so the text does not tell the kinds apart.
    EXPECT_EQ(Value(true).description(), "1");
    // Bytes are grouped in fours.
    EXPECT_EQ(Value::data("\x01\x02\x03\x04\x05").description(), "<01020304 05>");
    EXPECT_EQ(Value(Date{0}).description(), "2001-01-01 00:00:00 +0000");
    EXPECT_EQ(Value::dictionary({{"a b", Value::array({"x y", 1})}}).description(),
              "{\n    \"a b\" = (\n        \"x y\",\n        1\n    );\n}");
    EXPECT_EQ(Value::set({}).description(), "{()}");
}

TEST(ObjectsUUID, ParseAndFormat) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The accepted rows differ only in letter case. Several rejected ones keep the full 36
    // characters, such as the shifted hyphen and the braces, so a check of the length alone would
    // not catch them.
    const Case cases[] = {
        {"00112233-4455-6677-8899-AABBCCDDEEFF", true},   {"00112233-4455-6677-8899-aabbccddeeff", true},
        {"00112233-4455-6677-8899-AaBbCcDdEeFf", true},   {"00112233-4455-6677-8899-AABBCCDDEEF", false},
        {"00112233-4455-6677-8899-AABBCCDDEEFF0", false}, {"001122334-455-6677-8899-AABBCCDDEEFF", false},
        {"00112233-4455-6677-8899-AABBCCDDEEFG", false},  {"00112233+4455-6677-8899-AABBCCDDEEFF", false},
        {"{0112233-4455-6677-8899-AABBCCDDEEF}", false},  {"", false},
    };
    for (const auto& c : cases) {
        auto u = UUID::parse(c.text);
        EXPECT_EQ(u.has_value(), c.ok) << c.text;
        if (u) {
            EXPECT_EQ(*u, kUUID) << c.text;
        }
    }
    EXPECT_EQ(kUUID.string(), "00112233-4455-6677-8899-AABBCCDDEEFF");
    // The last pair of digits lands in the last byte.
    EXPECT_EQ(kUUID.bytes()[15], 0xFF);
}

TEST(ObjectsUUID, RandomIsVersion4AndDistinct) {
    UUID a = UUID::random(), b = UUID::random();
    EXPECT_NE(a, b);
    // The upper half of byte 6 holds the version.
    EXPECT_EQ(a.bytes()[6] >> 4, 4);
    // The top two bits of byte 8 hold the variant and must be binary 10: 0xA7, for instance, gives
    // 0x80.
    EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);
    EXPECT_EQ(UUID::parse(a.string()), a);
    EXPECT_TRUE(UUID().isNull());
    EXPECT_FALSE(UUID::fromBytes(a.bytes().data(), 15));
    EXPECT_EQ(UUID::fromBytes(a.bytes().data(), 16), a);
}

TEST(ObjectsURL, FileURLs) {
    URL u = URL::fileURL("/var/mobile/My App.app/Info.plist");
    EXPECT_EQ(u.string(), "file:///var/mobile/My%20App.app/Info.plist");
    EXPECT_TRUE(u.isFileURL());
    EXPECT_EQ(u.path(), "/var/mobile/My App.app/Info.plist");
    EXPECT_EQ(u.lastPathComponent(), "Info.plist");
    EXPECT_EQ(u.pathExtension(), "plist");
    EXPECT_FALSE(u.hasDirectoryPath());
    URL dir = u.deletingLastPathComponent();
    // The parent keeps a final slash in its string, which marks a directory, while path() leaves
    // the slash out.
    EXPECT_EQ(dir.string(), "file:///var/mobile/My%20App.app/");
    EXPECT_TRUE(dir.hasDirectoryPath());
    EXPECT_EQ(dir.path(), "/var/mobile/My App.app");
    // The component is plain text, so its percent sign is a character and not the start of an
    // escape.
    EXPECT_EQ(dir.appendingPathComponent("x%y"), URL::fileURL("/var/mobile/My App.app/x%y"));
    EXPECT_EQ(URL::fileURL("/var/mobile/x%y").path(), "/var/mobile/x%y");
    EXPECT_EQ(URL::fileURL("/", true).path(), "/");
    EXPECT_EQ(URL::fileURL("/", true).deletingLastPathComponent().path(), "/");
    // An escaped slash decodes to an ordinary one, so the path no longer shows which slashes were
    // separators. The host is left out.
    EXPECT_EQ(URL::parse("file://localhost/tmp/a%2Fb")->path(), "/tmp/a/b");
    EXPECT_EQ(URL::fileURL("rel").path().front(), '/');
}

// The scheme test and the path part, which paths walked by the installer go through.
TEST(ObjectsURL, SchemeAndPathPart) {
    struct Case {
        const char* text;
        bool file;
        const char* path;
    };
    // The scheme matches in any letter case but only as a whole word. The path ends at the first ?
    // or #, whichever comes first, while their escaped forms belong to it. A % without two digits
    // after it stays as it is.
    const Case cases[] = {
        {"file:///a/b", true, "/a/b"},       {"FILE:///a/b", true, "/a/b"},
        {"File://host/a/", true, "/a"},      {"files:///a", false, ""},
        {"fil:///a", false, ""},             {"file:", false, ""},
        {"file:///a/b?q=1#f", true, "/a/b"}, {"file:///a#f?q", true, "/a"},
        {"file:///a%3Fb%23c", true, "/a?b#c"}, {"file:///%C3%A9%", true, "/\xC3\xA9%"},
    };
    for (const auto& c : cases) {
        auto u = URL::parse(c.text);
        // Must stop the test on failure, because the result is dereferenced next.
        ASSERT_TRUE(u) << c.text;
        EXPECT_EQ(u->isFileURL(), c.file) << c.text;
        EXPECT_EQ(u->path(), c.path) << c.text;
    }
    // Whatever a path holds comes back from its URL.
    for (const char* path : {"/a?b#c/d", "/\xC3\xA9 \x01\x7F/%41", "/plain/path-._~!$&'()*+,;=:@"}) {
        // A raw ? or # would cut the path short, and an unescaped %41 would come back as A.
        URL u = URL::fileURL(path);
        EXPECT_EQ(u.path(), path);
        EXPECT_EQ(URL::parse(u.string()), u) << u.string();
    }
}

TEST(ObjectsURL, ParseNeedsAScheme) {
    EXPECT_TRUE(URL::parse("https://example.invalid/x?y"));
    EXPECT_EQ(URL::parse("HTTPS://h/")->scheme(), "https");
    EXPECT_FALSE(URL::parse("HTTPS://h/")->isFileURL());
    // path() is empty for this URL although its text has a slash after the host.
    EXPECT_EQ(URL::parse("https://h/")->path(), "");
    EXPECT_FALSE(URL::parse("/no/scheme"));
    EXPECT_FALSE(URL::parse(":x"));
    EXPECT_FALSE(URL::parse("1a:x"));
    EXPECT_FALSE(URL::parse("a b:x"));
    // parse() wants a space already escaped, whereas fileURL() escapes it itself.
    EXPECT_FALSE(URL::parse("file:///with space"));
}

TEST(ObjectsDate, ISO8601) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Dates count seconds from the start of 2001, which is 978307200 seconds after the start of
    // 1970; the rows with a subtraction begin from Unix times. 2000 is a leap year and 2100 is
    // not.
    const Case cases[] = {
        {0, "2001-01-01T00:00:00Z"},
        {-978307200, "1970-01-01T00:00:00Z"},
        {-1, "2000-12-31T23:59:59Z"},
        {4107456000.0 - 978307200, "2100-02-28T00:00:00Z"},
        {951782400.0 - 978307200, "2000-02-29T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Date{c.seconds}.iso8601(), c.text);
        auto d = Date::parseISO8601(c.text);
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(d->secondsSinceReference, c.seconds) << c.text;
    }
    EXPECT_EQ(Date{0.75}.iso8601(), "2001-01-01T00:00:00Z");
    // Fractions round down, not towards zero; otherwise this would print the first second of 2001.
    EXPECT_EQ(Date{-0.25}.iso8601(), "2000-12-31T23:59:59Z");
    // Years past four digits clamp to the ends of the form, which keeps its width.
    EXPECT_EQ(Date{-1e18}.iso8601(), "0000-01-01T00:00:00Z");
    EXPECT_EQ(Date{std::nan("")}.iso8601(), "0000-01-01T00:00:00Z");
    EXPECT_EQ(Date{1e18}.iso8601(), "9999-12-31T23:59:59Z");
    // 63050745600 seconds are exactly 729754 days, so one second more before the reference falls
    // on the last second of a day. The year is padded to four digits.
    EXPECT_EQ(Date{-63050745601.0}.iso8601(), "0003-01-01T23:59:59Z");
    // Wrong in turn: two days that do not exist, month 13, hour 24, a space for the T, no Z, and
    // no date at all.
    for (const char* bad : {"2001-02-29T00:00:00Z", "2100-02-29T00:00:00Z", "2001-13-01T00:00:00Z",
                            "2001-01-01T24:00:00Z", "2001-01-01 00:00:00Z", "2001-01-01T00:00:00", "x"})
        EXPECT_FALSE(Date::parseISO8601(bad)) << bad;
    EXPECT_TRUE(Date::parseISO8601("2000-02-29T00:00:00Z"));
    // The two clock readings happen at slightly different moments, and time() gives whole seconds,
    // hence the tolerance.
    EXPECT_NEAR(Date::now().unixTime(), static_cast<double>(::time(nullptr)), 5);
}

}  // namespace
