#include "platform/cli/CommandLine.h"

#include <gtest/gtest.h>

namespace {

using platform::cli::Arguments;
using platform::cli::OptionPlace;
using platform::cli::Program;

const Program kProgram("tool", "usage: tool [--flag] [--value V] WORD...\n");
const std::vector<platform::cli::Option> kOptions = {{"--flag"}, {"--value", true}};

struct Parsed {
    std::optional<int> end;
    Arguments args;
    std::string out, err;
};

Parsed parse(std::vector<std::string> words, OptionPlace place = OptionPlace::Leading) {
    std::vector<char*> argv;
    words.insert(words.begin(), "tool");
    for (auto& w : words) argv.push_back(w.data());
    Parsed p;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.end = kProgram.parse(static_cast<int>(argv.size()), argv.data(), 1, kOptions, p.args, place);
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

TEST(CommandLine, HelpAndErrorsEndWithTheirStatusAndSayWhy) {
    struct Case {
        std::vector<std::string> words;
        OptionPlace place;
        std::optional<int> end;
        std::string stderrHas;
    };
    const Case cases[] = {
        {{"--help"}, OptionPlace::Leading, 0, ""},
        {{"-h", "--bogus"}, OptionPlace::Leading, 0, ""},
        {{"--bogus"}, OptionPlace::Leading, 2, "tool: unknown option --bogus\nusage: tool"},
        {{"--value"}, OptionPlace::Leading, 2, "tool: --value needs a value"},
        {{"word", "--bogus"}, OptionPlace::Anywhere, 2, "unknown option --bogus"},
        // Leading options end at the first operand: what follows is the operands' own.
        {{"word", "--bogus", "--help"}, OptionPlace::Leading, std::nullopt, ""},
        {{"--flag", "-", "x"}, OptionPlace::Leading, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.words, c.place);
        EXPECT_EQ(p.end, c.end) << c.words.front();
        if (c.end == 0) {
            EXPECT_EQ(p.out, "usage: tool [--flag] [--value V] WORD...\n");
        }
        if (!c.stderrHas.empty()) {
            EXPECT_NE(p.err.find(c.stderrHas), std::string::npos) << p.err;
        }
        if (!c.end) {
            EXPECT_EQ(p.err, "");
        }
    }
}

TEST(CommandLine, ReadsFlagsValuesAndOperands) {
    Parsed p = parse({"--value", "--flag", "a", "--flag", "--", "--b"}, OptionPlace::Anywhere);
    ASSERT_FALSE(p.end) << p.err;
    EXPECT_EQ(p.args.value("--value"), "--flag");  // a value is taken whatever it looks like
    EXPECT_TRUE(p.args.has("--flag"));
    EXPECT_FALSE(p.args.has("--other"));
    EXPECT_EQ(p.args.operands, (std::vector<std::string>{"a", "--b"}));
}

TEST(CommandLine, PositiveNumbersNameTheOptionAndTheText) {
    long out = 7;
    for (const char* bad : {"abc", "", "0", "-5", "12x", "99999999999999999999"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(kProgram.positiveNumber("--timeout", bad, out), 2) << bad;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("--timeout takes a whole number above 0, not \"" + std::string(bad) + "\""),
                  std::string::npos)
            << err;
    }
    EXPECT_EQ(out, 7);
    EXPECT_FALSE(kProgram.positiveNumber("--timeout", "250", out));
    EXPECT_EQ(out, 250);
}

}  // namespace
