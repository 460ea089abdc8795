/*
 * Feeds AT command text to the parser and compares the commands handed to its callback with the
 * expected names, forms and parameters. The fixture gives the parser a small line buffer and the
 * collect callback, which copies each command into a list while OI_AT_ParseCommand runs, so
 * results can be checked as soon as feed returns. Parser state carries over from one feed to the
 * next, which lets a line arrive in pieces, and tests empty the list between checks. One test
 * initialises the parser again with a callback of its own.
 */
#include "stack/profiles/at_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/stack/runtime_fixture.h"

namespace {

// One command as its handler saw it: name, form and every parameter it could take.
struct Seen {
    std::string name;
    // 0 for "=?", 1 for "?", 2 for the rest: AT+CIND=? gives 0, AT+CIND? gives 1, and both AT+CLCC
    // and AT+BRSF=191 give 2.
    int form;
    std::vector<std::string> params;
    bool operator==(const Seen& o) const { return name == o.name && form == o.form && params == o.params; }
};

// The callback receives nothing but the command, so the list it fills has to be reachable from a
// global.
std::vector<Seen>* g_seen = nullptr;

// OI_AT_NextParameter advances the cursor until it returns null. An empty parameter comes back as
// an empty string, not null, so +BIA=,,,1,0 yields five entries.
void collect(OI_AT_COMMAND* command) {
    Seen s{command->name, command->form, {}};
    OI_CHAR* cursor = command->params;
    while (OI_CHAR* p = OI_AT_NextParameter(command, &cursor, nullptr)) s.params.push_back(p);
    g_seen->push_back(s);
}

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << s.name << "/" << s.form << "(";
    for (const auto& p : s.params) os << "[" << p << "]";
    return os << ")";
}

class AtParser : public runtime_test::RuntimeTest {
  protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        // One byte beyond the stated capacity holds the terminator. The non-zero fill keeps a
        // terminator the parser did not write from being there by chance.
        buffer_.assign(kCapacity + 1, 'x');
        OI_AT_Init(&parser, collect, buffer_.data(), kCapacity);
        g_seen = &seen;
    }
    void TearDown() override {
        g_seen = nullptr;
        RuntimeTest::TearDown();
    }
    // The length is passed explicitly, so zero bytes inside the text reach the parser.
    OI_STATUS feed(const std::string& text) {
        return OI_AT_ParseCommand(&parser, reinterpret_cast<const OI_BYTE*>(text.data()),
                                  static_cast<OI_UINT16>(text.size()));
    }
    static constexpr OI_UINT16 kCapacity = 40;
    OI_AT_PARSER parser{};
    std::vector<Seen> seen;
    std::vector<OI_CHAR> buffer_;
};

struct Case {
    std::string input;
    std::vector<Seen> commands;
};

TEST_F(AtParser, LinesBecomeCommandsWithTheirFormsAndParameters) {
    // The input with zero bytes needs an explicit length, as a plain literal would end at the
    // first zero. Its literal is split because \0 followed by a digit would read as one octal
    // escape.
    const Case cases[] = {
        {"at+brsf=191\r", {{"+BRSF", 2, {"191"}}}},
        {"AT+CIND=?\r", {{"+CIND", 0, {}}}},
        {"AT+CIND?\r", {{"+CIND", 1, {}}}},
        {"AT+CLCC\r", {{"+CLCC", 2, {}}}},
        {"ATD5551234;\r", {{"D", 2, {"5551234;"}}}},
        {"ATD>12;\r", {{"D", 2, {">12;"}}}},
        {"AT+CMER=3,0,0,1\r", {{"+CMER", 2, {"3", "0", "0", "1"}}}},
        {"AT+BIA=,,,1,0\r", {{"+BIA", 2, {"", "", "", "1", "0"}}}},
        {"AT+BAC=(1,2)\r", {{"+BAC", 2, {"(1,2)"}}}},
        {"AT+CPBW=1,\"a,b\"\r", {{"+CPBW", 2, {"1", "\"a,b\""}}}},
        // Spaces go outside quotes, case is kept inside them.
        {"at + cmer = 3 , 0\r", {{"+CMER", 2, {"3", "0"}}}},
        {"AT+X=\"Ab c\"\r", {{"+X", 2, {"\"Ab c\""}}}},
        // Text before the prefix, and a doubled A.
        {"\nAT+CLCC\r", {{"+CLCC", 2, {}}}},
        {"AAT+CLCC\r", {{"+CLCC", 2, {}}}},
        {"xyzAT+CHUP\r", {{"+CHUP", 2, {}}}},
        {"AT\r", {}},
        // Concatenated lines: each command stops at its ';', extended ones are recognised too.
        {"AT+CMER=3,0,0,1;+CIND?\r", {{"+CMER", 2, {"3", "0", "0", "1"}}, {"+CIND", 1, {}}}},
        {"ATE0V1\r", {{"E", 2, {"0"}}, {"V", 2, {"1"}}}},
        {"AT&F;S0=1\r", {{"&F", 2, {}}, {"S0", 2, {"1"}}}},
        // Unbalanced brackets give no parameters.
        {"AT+X=((1),2\r", {{"+X", 2, {}}}},
        {"AT+X=1,(2\r", {{"+X", 2, {"1"}}}},
        // A line feed inside the line is a character of it.
        {"AT+X=1\n\r", {{"+X", 2, {"1\n"}}}},
        // Zero bytes are not AT text: they are dropped.
        {std::string("AT\0E\0"
                     "1;+X=\0"
                     "2\r",
                     14),
         {{"E", 2, {"1"}}, {"+X", 2, {"2"}}}},
    };
    // One parser serves all cases without being initialised again, so text left over from one
    // input would show up in the next case.
    for (const Case& c : cases) {
        seen.clear();
        EXPECT_EQ(feed(c.input), OI_OK) << c.input;
        EXPECT_EQ(seen, c.commands) << c.input;
    }
}

TEST_F(AtParser, InputArrivesInPiecesAndLinesFollowEachOther) {
    const std::string text = "AT+BRSF=191\rAT+CIND=?\r";
    for (char ch : text) ASSERT_EQ(feed(std::string(1, ch)), OI_OK);
    EXPECT_EQ(seen, (std::vector<Seen>{{"+BRSF", 2, {"191"}}, {"+CIND", 0, {}}}));
    seen.clear();
    ASSERT_EQ(feed("AT+CM"), OI_OK);
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(feed("EE=1\rAT+VGS=5\r"), OI_OK);
    EXPECT_EQ(seen, (std::vector<Seen>{{"+CMEE", 2, {"1"}}, {"+VGS", 2, {"5"}}}));
}

TEST_F(AtParser, AnOverlongLineFailsAndTheParserStartsOver) {
    // The AT prefix does not count towards the capacity: "+X=" and 40 digits make 43 characters,
    // too many for 40, while 37 digits below make exactly 40.
    const std::string longLine = "AT+X=" + std::string(kCapacity, '1') + "\r";
    EXPECT_EQ(feed(longLine + "AT+CLCC\r"), OI_STATUS_NO_RESOURCES);
    EXPECT_TRUE(seen.empty()) << "the rest of the data is dropped";
    EXPECT_EQ(feed("AT+CLCC\r"), OI_OK);
    EXPECT_EQ(seen, (std::vector<Seen>{{"+CLCC", 2, {}}}));
    // Exactly the capacity fits, with its terminator after it.
    seen.clear();
    const std::string full = "AT+X=" + std::string(kCapacity - 3, '7') + "\r";
    EXPECT_EQ(feed(full), OI_OK);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].params, std::vector<std::string>{std::string(kCapacity - 3, '7')});
    // An unclosed quote keeps the carriage return inside the line until the line is too long.
    seen.clear();
    EXPECT_EQ(feed("AT+X=\"abc\r"), OI_OK);
    EXPECT_TRUE(seen.empty());
    // The open line already holds eight characters, from the plus sign to the carriage return, so
    // 40 more cannot fit.
    EXPECT_EQ(feed(std::string(kCapacity, 'q')), OI_STATUS_NO_RESOURCES);
    EXPECT_EQ(feed("AT+CLCC\r"), OI_OK);
    EXPECT_EQ(seen, (std::vector<Seen>{{"+CLCC", 2, {}}}));
}

// A handler that takes only some parameters still never reads the next command's text.
TEST_F(AtParser, ParametersStopAtTheirOwnCommand) {
    std::vector<std::string> firsts;
    // A lambda converts to a plain function pointer only if it captures nothing; a static can be
    // used without capture.
    static std::vector<std::string>* out;
    out = &firsts;
    OI_AT_Init(
        &parser,
        [](OI_AT_COMMAND* c) {
            OI_CHAR* cursor = c->params;
            OI_UINT16 length = 0;
            OI_CHAR* p = OI_AT_NextParameter(c, &cursor, &length);
            // Records the parameter twice, cut by its length and read up to its terminator, so the
            // two must agree. For +B=2,3 both give 2, and the untaken 3 must not disturb E7.
            out->push_back(std::string(c->name) + "=" + (p ? std::string(p, length) + "|" + p : "-"));
        },
        buffer_.data(), kCapacity);
    ASSERT_EQ(feed("AT+A=1;+B=2,3;E7\r"), OI_OK);
    EXPECT_EQ(firsts, (std::vector<std::string>{"+A=1|1", "+B=2|2", "E=7|7"}));
}

TEST(AtParserNames, ExtendedNamesStartWithPlusStarOrCaret) {
    EXPECT_TRUE(OI_AT_IsExtended("+CIND", 5));
    EXPECT_TRUE(OI_AT_IsExtended("*X", 2));
    EXPECT_TRUE(OI_AT_IsExtended("^Y", 2));
    EXPECT_FALSE(OI_AT_IsExtended("D", 1));
    // The length decides, not the text: with length 0 the plus sign is not looked at.
    EXPECT_FALSE(OI_AT_IsExtended("+", 0));
}

}  // namespace
