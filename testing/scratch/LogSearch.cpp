/*
 * Finds a word in text by testing the characters on both sides of each occurrence.
 */
#include "testing/scratch/LogSearch.h"

#include <cctype>

namespace zelko::testing {

namespace {
bool wordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}
}  // namespace

bool containsWord(const std::string& text, const std::string& word) {
    if (word.empty()) return false;
    // Moves on by one after a rejected match: "12" in "312 12" fails at 1, then matches at 4.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const size_t end = at + word.size();
        if ((at == 0 || !wordChar(text[at - 1])) && (end == text.size() || !wordChar(text[end]))) return true;
    }
    return false;
}

}  // namespace zelko::testing
