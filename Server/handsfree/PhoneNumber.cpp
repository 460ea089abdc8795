/*
 * Reduces dialled text to the characters a phone can dial, settles its numbering type and derives
 * the dialable and displayed forms from those two.
 */
#include "Server/handsfree/PhoneNumber.h"

PhoneNumber::PhoneNumber(std::string_view text) {
    if (text.empty()) return;
    size_t i = 0;
    if (text[0] == '+') {
        type_ = kTypeInternational;
        i = 1;
    }
    // Only a "+" in first place sets the type; a later one stays in the number.
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z') {
            // The keypad: ABC DEF GHI JKL MNO PQRS TUV WXYZ.
            static constexpr char kKeypad[] = "22233344455566677778889999";
            // 'S' is letter 18 counting from 0, which gives '7'.
            number_ += kKeypad[c - 'A'];
        } else if ((c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+' || c == ',' || c == ';' ||
                   c == '?') {
            number_ += c;
        }
    }
    // Bits 4 to 6 of the type say the numbering plan's kind: 001 is international.
    formatted_ = ((type_ >> 4) & 7) == 1 ? "+" + number_ : number_;
}

std::string PhoneNumber::getDisplayText() const {
    std::string out;
    for (char c : formatted_) {
        // "+15550104477,123" is shown as "+15550104477".
        if (c == ',' || c == ';') break;
        if (c == '(' || c == ')' || c == '-' || c == ' ') continue;
        out += c;
    }
    return out;
}

void PhoneNumber::reset() {
    number_.clear();
    formatted_.clear();
    type_ = kTypeUnknown;
}
