#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The command line of every program of the system: one usage text, one set of exit statuses,
// one way of reading options. "--help" (or "-h") prints the usage to standard output and ends
// with 0; an unknown option, a missing value or a bad operand prints the reason and the usage
// to standard error and ends with 2.
namespace platform::cli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;  // refused or failed
inline constexpr int kExitUsage = 2;   // bad usage

// An option: "--name" alone, or "--name VALUE" when it takes a value.
struct Option {
    std::string name;
    bool takesValue = false;
};

struct Arguments {
    std::map<std::string, std::string> values;  // options given with a value (the last one wins)
    std::set<std::string> flags;                // options without a value that were given
    std::vector<std::string> operands;

    bool has(const std::string& option) const { return values.count(option) || flags.count(option); }
    std::string value(const std::string& option, const std::string& fallback = "") const;
};

enum class OptionPlace {
    Leading,  // options come first; the first operand ends them (later words are operands)
    Anywhere  // options may follow operands
};

class Program {
  public:
    // `usage` is the whole text "--help" prints, starting "usage: ".
    Program(std::string name, std::string usage) : name_(std::move(name)), usage_(std::move(usage)) {}

    const std::string& name() const { return name_; }

    // Prints the usage to standard output; kExitDone.
    int help() const;
    // Prints "NAME: WHY" and the usage to standard error; kExitUsage.
    int usageError(const std::string& why) const;
    // Prints "NAME: WHY" to standard error; kExitFailed.
    int failure(const std::string& why) const;

    // Reads argv[first...]: the status to end with (help or a usage error, already printed),
    // or nothing to go on. "-" and "--" are operands and option words, "--" ends the options.
    std::optional<int> parse(int argc, char** argv, int first, const std::vector<Option>& options,
                             Arguments& out, OptionPlace place = OptionPlace::Leading) const;
    // parse() for a program that takes no operands.
    std::optional<int> parseNoOperands(int argc, char** argv, const std::vector<Option>& options,
                                       Arguments& out) const;

    // A whole positive number for `option` (e.g. a time-out), or a usage error naming it.
    std::optional<int> positiveNumber(const std::string& option, const std::string& text, long& out) const;

  private:
    std::string name_;
    std::string usage_;
};

}  // namespace platform::cli
