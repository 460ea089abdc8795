#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/queue/Queue.h"

// Text services shared by the daemon's components: the character-set converter of the
// hands-free AT command set, cleaning of device-supplied names, localized user-visible strings
// and the string hash of signpost identifiers.

// Converts UTF-8 text into one of the hands-free character sets.
class TextConverter {
  public:
    enum Kind : uint32_t { kASCII = 0, kGSM = 1, kLatin1 = 2, kUTF16BE = 3, kUTF8 = 4 };

    // A converter of `kind`; any other kind gives one that converts to nothing.
    static std::unique_ptr<TextConverter> create(uint32_t kind);
    virtual ~TextConverter() = default;

    // The converted bytes (or, with hex output, their upper-case hexadecimal text). Characters
    // the target cannot hold become blanks; with a maximum length the output stops at the
    // last whole character that fits. Nothing when the input is not valid UTF-8.
    virtual std::optional<std::string> convert(std::string_view text) const;

    uint32_t kind() const { return kind_; }
    uint32_t maximumLength = 0;  // largest output in bytes before hex output, 0 for no limit
    bool hexOutput = false;

  protected:
    explicit TextConverter(uint32_t kind) : kind_(kind) {}

  private:
    uint32_t kind_;
};

// Localized strings from the client framework's string tables.
class Localizer {
  public:
    static std::unique_ptr<Localizer> create();
    virtual ~Localizer() = default;
    virtual std::string localize(std::string_view key, std::string_view defaultValue) const;
    virtual std::string localizeForBoard(std::string_view key, std::string_view defaultValue) const;
};

// The client framework bundle (below the root) whose "<table>.strings" files are property-list
// dictionaries of key to localized text.
constexpr const char* kLocalizationBundle = "/System/Library/PrivateFrameworks/Harbolt.framework";
constexpr const char* kLanguageChangedNotification = "com.zelko.language.changed";

// The text for `key` in the table "Localizable", or `defaultValue` when it has none.
std::string localizedString(std::string_view key, std::string_view defaultValue);
// The same from the table "Localizable-<board code>" (the device's hardware model).
std::string localizedStringBoardTable(std::string_view key, std::string_view defaultValue);

// A valid UTF-8 copy of `text`: invalid sequences are dropped.
std::string sanitizeUTF8(std::string_view text);
// The first `limit` bytes of `text`, cut before a UTF-8 sequence that would not fit whole.
std::string truncateUTF8(std::string_view text, size_t limit);

// 32-bit MurmurHash2 of the bytes, seeded with their count.
uint32_t hashString(std::string_view text);
uint32_t murmurHash2(const void* data, size_t length, uint32_t seed);

// Ends the process with status 66 when the language changes, observed on `queue` (the main
// queue once the localization bundle is opened). Returns false when it cannot register.
bool exitOnLanguageChange(std::shared_ptr<platform::queue::Queue> queue);
