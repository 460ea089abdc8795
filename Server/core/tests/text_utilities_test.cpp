/*
 * Exercises the text helpers: conversion from UTF-8 to other encodings, repair and truncation of
 * UTF-8, hashing, localized lookups and the exit on a language change. The conversions run as one
 * parameterized table plus a full pass over the GSM alphabet. Tests that touch files or the log
 * work below a scratch root, while the pure functions are tested without one. The last test ends
 * its process on purpose and therefore runs in a child.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Server/core/TextUtilities.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/devprops/DeviceProperties.h"
#include "platform/notify/Notify.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using tethrad_test::LogCapture;

// One row of the conversion table. A maximumLength of 0 means no limit; otherwise it counts output
// bytes before they are turned into hex. In expected, nullopt stands for input refused as invalid
// UTF-8, which is different from an empty result.
struct ConversionCase {
    const char* name;
    uint32_t kind;
    std::string input;
    uint32_t maximumLength;
    bool hex;
    std::optional<std::string> expected;
};

class ConvertTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConvertTest, Converts) {
    const ConversionCase& c = GetParam();
    // An unknown kind still yields a converter that can be used, one that gives an empty string
    // for whatever it is fed.
    auto converter = TextConverter::create(c.kind);
    converter->maximumLength = c.maximumLength;
    converter->hexOutput = c.hex;
    EXPECT_EQ(converter->convert(c.input), c.expected);
}

// The third character takes two bytes in UTF-8, which tells apart code that counts characters from
// code that counts bytes.
const std::string kNaive = "na\xC3\xAFve";

// Limits never split a character: with 3 bytes allowed, UTF-8 "na" plus a two-byte character would
// need 4, so "na" remains, and a GSM escape pair or a surrogate pair is dropped whole in the same
// way. A character the target lacks becomes one blank however many bytes it had. Some literals are
// broken in two because a hex escape would otherwise swallow a following "b" or "5" as another
// digit, and the GSM result starting with a zero byte needs its length given.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ConvertTest,
    ::testing::Values(ConversionCase{"AsciiPlain", 0, "AT+CLIP", 0, false, "AT+CLIP"},
                      ConversionCase{"AsciiBlanksNonAscii", 0, kNaive, 0, false, "na ve"},
                      ConversionCase{"AsciiHex", 0, "Hi", 0, true, "4869"},
                      ConversionCase{"Latin1Naive", 2, kNaive, 0, false, std::string("na\xEFve")},
                      ConversionCase{"Latin1BlanksOutside", 2,
                                     "a\xE2\x82\xAC"
                                     "b",
                                     0, false, "a b"},
                      ConversionCase{"Latin1Limit", 2, kNaive, 3, false, std::string("na\xEF")},
                      ConversionCase{"Utf16Hex", 3, "A", 0, true, "0041"},
                      ConversionCase{"Utf16LimitOneUnit", 3, "AB", 2, true, "0041"},
                      ConversionCase{"Utf16SurrogatePair", 3, "\xF0\x9F\x98\x80", 0, true, "D83DDE00"},
                      ConversionCase{"Utf16PairNotSplit", 3, "\xF0\x9F\x98\x80", 2, true, ""},
                      ConversionCase{"Utf8Unchanged", 4, kNaive, 0, false, kNaive},
                      ConversionCase{"Utf8Hex", 4, kNaive, 0, true, "6E61C3AF7665"},
                      ConversionCase{"Utf8LimitWholeCharacters", 4, kNaive, 3, false, "na"},
                      ConversionCase{"GsmDefaultAlphabet", 1, "@A\xC3\xA9\xCE\x94", 0, false,
                                     std::string("\x00"
                                                 "A\x05\x10",
                                                 4)},
                      ConversionCase{"GsmExtensionEscaped", 1, "\xE2\x82\xAC{", 0, true, "1B651B28"},
                      ConversionCase{"GsmUnknownBlank", 1,
                                     "a\xE4\xB8\xAD"
                                     "b",
                                     0, false, "a b"},
                      ConversionCase{"GsmLimitKeepsEscapeWhole", 1, "a\xE2\x82\xAC", 2, false, "a"},
                      ConversionCase{"GsmNoLoneEscape", 1, "\xEF\xBF\xBF" "(", 0, true, "2028"},
                      ConversionCase{"Ucs2Anna", 3, "Anna", 0, true, "0041006E006E0061"},
                      ConversionCase{"AsciiHexBlanksEuro", 0, "\xE2\x82\xAC" "5", 0, true, "2035"},
                      ConversionCase{"UnknownKindGivesNothing", 9, "abc", 0, false, ""},
                      ConversionCase{"EmptyInput", 3, "", 0, true, ""},
                      ConversionCase{"InvalidUtf8Refused", 2,
                                     "a\xFF"
                                     "b",
                                     0, false, std::nullopt},
                      ConversionCase{"TruncatedUtf8Refused", 1, "a\xC3", 0, false, std::nullopt},
                      ConversionCase{"SurrogateUtf8Refused", 4, "\xED\xA0\x80", 0, false, std::nullopt}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return std::string(info.param.name); });

// Every character of the default alphabet, in septet order as the standard's table lists them
// (0x1B, the escape, held by a blank here), comes out as its own septet.
TEST(GsmAlphabetTest, EachCharacterIsItsSeptet) {
    // The index is the expected septet, so the order of the entries is the test itself. Index 27
    // is null because the escape stands for no character.
    const char* const kTable[128] = {
        "@", "\u00A3", "$", "\u00A5", "\u00E8", "\u00E9", "\u00F9", "\u00EC", "\u00F2", "\u00C7", "\n", "\u00D8", "\u00F8",
        "\r", "\u00C5", "\u00E5", "\u0394", "_", "\u03A6", "\u0393", "\u039B", "\u03A9", "\u03A0", "\u03A8", "\u03A3",
        "\u0398", "\u039E", nullptr, "\u00C6", "\u00E6", "\u00DF", "\u00C9", " ", "!", "\"", "#", "\u00A4", "%",
        "&", "'", "(", ")", "*", "+", ",", "-", ".", "/", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":",
        ";", "<", "=", ">", "?", "\u00A1", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N",
        "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "\u00C4", "\u00D6", "\u00D1", "\u00DC", "\u00A7",
        "\u00BF", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s",
        "t", "u", "v", "w", "x", "y", "z", "\u00E4", "\u00F6", "\u00F1", "\u00FC", "\u00E0"};
    auto converter = TextConverter::create(TextConverter::kGSM);
    for (int septet = 0; septet < 128; ++septet) {
        if (!kTable[septet]) continue;
        SCOPED_TRACE(septet);
        // A blank is a septet of its own (0x20), so compare with the character's septet only.
        EXPECT_EQ(converter->convert(kTable[septet]), std::string(1, static_cast<char>(septet)));
    }
    // The extension table: escape then the septet; characters of neither table are blanks.
    EXPECT_EQ(converter->convert("^{}\\[~]|\u20AC\f"), std::string("\x1B\x14\x1B\x28\x1B\x29\x1B\x2F\x1B\x3C\x1B\x3D"
                                                                "\x1B\x3E\x1B\x40\x1B\x65\x1B\x0A"));
    // The capital C with cedilla is septet 9, but the small one is in neither table and turns into
    // a blank like the others.
    EXPECT_EQ(converter->convert("`\u00E7\u0416"), "   ");
}

class SanitizeTest : public ::testing::Test {
  protected:
    // Must stay ahead of the log capture, which is constructed from it.
    zelko::testing::ScratchRoot root;
    LogCapture log{root};
};

TEST_F(SanitizeTest, ValidTextIsUntouchedAndNotLogged) {
    EXPECT_EQ(sanitizeUTF8(kNaive), kNaive);
    EXPECT_EQ(sanitizeUTF8(""), "");
    EXPECT_FALSE(log.contains("Sanitized"));
}

// The log must show that a text was repaired without showing the text.
TEST_F(SanitizeTest, InvalidSequencesDroppedAndLoggedOncePrivately) {
    struct {
        std::string input, expected;
    } cases[] = {
        {"Ear\xFFpods", "Earpods"},
        {"ab\xC3", "ab"},    // truncated at the end
        {"\xC0\xAFx", "x"},  // overlong
        {"a\xED\xA0\x80"
         "b",
         "ab"},                         // surrogate
        {"\x80\x80" + kNaive, kNaive},  // stray continuation bytes
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizeUTF8(c.input), c.expected) << c.expected;
    // One line is logged for each call, not for each bad byte: the surrogate row drops three bytes
    // and still counts once.
    EXPECT_EQ(log.count("Sanitized invalid UTF-8 string"), std::size(cases));
    EXPECT_FALSE(log.contains("Earpods"));
    EXPECT_TRUE(log.contains("<private>"));
}

// The limit is in bytes. 255 letters plus a two-byte character make 257, so the character goes and
// 255 bytes remain, one below the limit; with 254 letters the sum is exactly 256 and everything
// stays. If not even the first character fits, the result is empty.
TEST(TruncateUTF8, CutsBeforeACharacterThatWouldNotFitWhole) {
    const std::string e = "\xC3\xA9";             // 2 bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes
    struct {
        std::string text;
        size_t limit;
        std::string cut;
    } cases[] = {
        {std::string(300, 'a'), 256, std::string(256, 'a')},
        {std::string(255, 'a') + e, 256, std::string(255, 'a')},
        {std::string(254, 'a') + e, 256, std::string(254, 'a') + e},
        {std::string(254, 'a') + clef, 256, std::string(254, 'a')},
        {std::string(252, 'a') + clef + "b", 256, std::string(252, 'a') + clef},
        {"short", 256, "short"},
        {clef, 2, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(truncateUTF8(c.text, c.limit), c.cut) << c.text.size();
}

// Values from the published 32-bit MurmurHash2 algorithm, seeded with the byte count.
TEST(HashStringTest, MatchesMurmurHash2SeededWithLength) {
    // The lengths cover each path of the algorithm, which takes 4 bytes at a time and then a tail:
    // one to three bytes are tail only, "abcd" is one block without a tail, and the 43 bytes of
    // the long sentence make ten blocks and a tail of three.
    struct {
        std::string text;
        uint32_t hash;
    } cases[] = {
        {"", 0},  // an empty MurmurHash2 with seed 0
        {"a", 0x2550B18C},
        {"ab", 0x849D2F9D},
        {"abc", 0xDD8A588A},
        {"abcd", 0x642AD6B6},
        {"\xFF\xFE\xFD", 0x142F5375},  // bytes above 0x7F mix in unsigned
        {kNaive, 0x34903056},
        {"The quick brown fox jumps over the lazy dog", 0x6AA427C5},
    };
    for (const auto& c : cases) EXPECT_EQ(hashString(c.text), c.hash) << c.text;
    EXPECT_EQ(hashString("abc"), hashString("abc"));
    // With seed 0 the same "abcd" gives another hash than in the table above, where the seed is
    // its length, 4.
    EXPECT_EQ(murmurHash2("abcd", 4, 0), 0x26873021u);
    EXPECT_EQ(murmurHash2("", 0, 0x9747B28C), 0x106E08D9u);
}

TEST(HashStringTest, LogsTheTextPrivately) {
    zelko::testing::ScratchRoot root;
    LogCapture log(root);
    // Starting from the current settings changes nothing but the debug switch, which has to be on
    // before the text is hashed.
    platform::log::Settings s = platform::log::settings();
    s.debug = true;
    platform::log::configure(s);
    hashString("Living room");
    EXPECT_TRUE(log.contains("Hashing \"<private>\" as " + std::to_string(hashString("Living room"))));
    EXPECT_FALSE(log.contains("Living room"));
}

// Writes string tables and the hardware model below the scratch root. The entries are raw property
// list XML, so a test can also store values that are not text.
class LocalizeTest : public ::testing::Test {
  protected:
    void table(const std::string& name, const std::string& entries) {
        root.writeFile(std::string(kLocalizationBundle) + "/" + name + ".strings",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
                           "</dict></plist>\n");
    }
    void board(const std::string& model) {
        root.writeFile("/etc/zelko/DeviceProperties.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                       "version=\"1.0\"><dict><key>HardwareModel</key>"
                       "<string>" +
                           model + "</string></dict></plist>\n");
    }
    zelko::testing::ScratchRoot root;
};

TEST_F(LocalizeTest, LooksUpTheTableOrFallsBackToTheDefault) {
    // ODD holds an integer. A key that exists with the wrong type must act like a missing key and
    // not be turned into "3".
    table("Localizable",
          "<key>PAIR_TITLE</key><string>Kopplungsanfrage</string><key>ODD</key><integer>3</integer>");
    auto localizer = Localizer::create();
    EXPECT_EQ(localizedString("PAIR_TITLE", "Pairing request"), "Kopplungsanfrage");
    EXPECT_EQ(localizer->localize("PAIR_TITLE", "x"), "Kopplungsanfrage");
    EXPECT_EQ(localizedString("MISSING", "Pairing request"), "Pairing request");
    EXPECT_EQ(localizedString("ODD", "fallback"), "fallback");  // not a text
}

TEST_F(LocalizeTest, MissingOrBrokenTableGivesTheDefault) {
    EXPECT_EQ(localizedString("PAIR_TITLE", "Pairing request"), "Pairing request");
    // A file that cannot be parsed has to count as no table at all, with the caller's default as
    // the answer.
    root.writeFile(std::string(kLocalizationBundle) + "/Localizable.strings", "not a property list");
    EXPECT_EQ(localizedString("PAIR_TITLE", "Pairing request"), "Pairing request");
}

TEST_F(LocalizeTest, BoardTableIsNamedAfterTheHardwareModel) {
    table("Localizable", "<key>K</key><string>general</string>");
    table("Localizable-N27", "<key>K</key><string>board</string>");
    auto localizer = Localizer::create();
    // The general table does have K, but a board lookup does not fall back on it: without a board
    // the default is returned.
    EXPECT_EQ(localizedStringBoardTable("K", "default"), "default");  // no board known
    board("N27");
    EXPECT_EQ(localizedStringBoardTable("K", "default"), "board");
    EXPECT_EQ(localizer->localizeForBoard("OTHER", "default"), "default");
    // The model name becomes part of a file name, so one with a path in it must not lead to the
    // general table, whose K would give "general".
    board("../Localizable");  // never a path out of the bundle
    EXPECT_EQ(localizedStringBoardTable("K", "default"), "default");
}

TEST(LanguageChangeTest, PostEndsTheProcessWith66) {
    // A fresh process: the notification watcher of this one does not survive a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 1 if the watcher cannot be set up and with 2 if nothing has ended it
    // after ten seconds, so 66 can only come from the notification. The sleep gives the handler on
    // the queue time to run.
    EXPECT_EXIT(
        {
            zelko::testing::ScratchRoot root;
            auto queue = platform::queue::Queue::createSerial("language-test");
            if (!exitOnLanguageChange(queue)) std::exit(1);
            platform::notify::post(kLanguageChangedNotification);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::exit(2);
        },
        ::testing::ExitedWithCode(66), "");
}

}  // namespace
