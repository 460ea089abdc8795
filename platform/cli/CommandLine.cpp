/*
 * Splits command-line words into flags, option values and operands, and reports mistakes with an
 * exit code. The parsing calls return nothing when the program should go on, and otherwise the
 * code to exit with, after the message or help has been printed.
 */
#include "platform/cli/CommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform::cli {

std::string Arguments::value(const std::string& option, const std::string& fallback) const {
    auto it = values.find(option);
    return it == values.end() ? fallback : it->second;
}

int Program::help() const {
    std::fputs(usage_.c_str(), stdout);
    if (!usage_.empty() && usage_.back() != '\n') std::fputc('\n', stdout);
    return kExitDone;
}

int Program::usageError(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n", name_.c_str(), why.c_str());
    std::fputs(usage_.c_str(), stderr);
    if (!usage_.empty() && usage_.back() != '\n') std::fputc('\n', stderr);
    return kExitUsage;
}

int Program::failure(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n", name_.c_str(), why.c_str());
    return kExitFailed;
}

std::optional<int> Program::parse(int argc, char** argv, int first, const std::vector<Option>& options,
                                  Arguments& out, OptionPlace place) const {
    bool optionsEnded = false;
    for (int i = first; i < argc; ++i) {
        std::string word = argv[i];
        bool looksLikeOption = word.size() > 1 && word[0] == '-';
        // A lone "-" is an operand. With Leading, the first operand ends the options, so in "run
        // -v" the -v is kept as an operand too, and so is a later "--".
        if (optionsEnded || !looksLikeOption) {
            out.operands.push_back(word);
            if (place == OptionPlace::Leading) optionsEnded = true;
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // Answered before the lookup and before later words are examined, so a mistake further on
        // does not hide the help.
        if (word == "--help" || word == "-h") return help();
        const Option* known = nullptr;
        for (const Option& o : options)
            if (o.name == word) known = &o;
        if (!known) return usageError("unknown option " + word);
        if (!known->takesValue) {
            out.flags.insert(word);
            continue;
        }
        if (i + 1 >= argc) return usageError(word + " needs a value");
        // The next word is taken whatever it looks like, even if it starts with a dash; a repeated
        // option keeps its last value.
        out.values[word] = argv[++i];
    }
    return std::nullopt;
}

std::optional<int> Program::parseNoOperands(int argc, char** argv, const std::vector<Option>& options,
                                            Arguments& out) const {
    if (auto end = parse(argc, argv, 1, options, out, OptionPlace::Anywhere)) return end;
    if (!out.operands.empty()) return usageError("unexpected argument " + out.operands.front());
    return std::nullopt;
}

std::optional<int> Program::positiveNumber(const std::string& option, const std::string& text, long& out) const {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // The end pointer shows trailing text (12x stops at x), and errno, cleared above because
    // strtol does not reset it on success, shows overflow. On failure out stays unchanged.
    if (text.empty() || *end || errno || v <= 0)
        return usageError(option + " takes a whole number above 0, not \"" + text + "\"");
    out = v;
    return std::nullopt;
}

}  // namespace platform::cli
