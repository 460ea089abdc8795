#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A remote party's number as the hands-free code exchanges it: the dial characters without a
// leading "+", the hands-free numbering type (145 international, 129 national or unknown) and
// the dialable form ("+" in front for an international number).
class PhoneNumber {
  public:
    static constexpr uint8_t kTypeInternational = 145;
    static constexpr uint8_t kTypeUnknown = 129;

    PhoneNumber() = default;
    // Letters become their keypad digits; digits and "#*+,;?" stay; everything else is dropped.
    explicit PhoneNumber(std::string_view text);
    explicit PhoneNumber(const char* text)
        : PhoneNumber(text ? std::string_view(text) : std::string_view()) {}

    bool isEmpty() const { return number_.empty(); }
    uint8_t getType() const { return type_; }
    const std::string& getNumber() const { return number_; }
    std::string getFormatted() const { return formatted_; }
    // The formatted form up to its first "," or ";", without "()- ".
    std::string getDisplayText() const;
    void reset();

    // Type and number; the formatted form follows from them.
    friend bool operator==(const PhoneNumber& a, const PhoneNumber& b) {
        return a.type_ == b.type_ && a.number_ == b.number_;
    }

  private:
    std::string number_;
    uint8_t type_ = kTypeUnknown;
    std::string formatted_;
};
