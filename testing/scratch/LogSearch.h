#pragma once

#include <string>

namespace zelko::testing {

// True when `text` holds `word` as a token of its own: no letter, digit, '-' or '_' right before
// or after it. A secret of a few digits (a PIN, a passkey) is otherwise found by chance inside
// the hex of an identifier, a handle or a time that a log line holds for another reason.
bool containsWord(const std::string& text, const std::string& word);

}  // namespace zelko::testing
