/*
 * Converts UTF-8 text to other encodings, looks up localized strings, and repairs, shortens and
 * hashes text. Every conversion first proves its input is valid UTF-8, because the steps behind it
 * decode without bounds checks; GSM text then goes through the tables here and the other encodings
 * through iconv, which also does the validity check. Localized lookups read a strings file on each
 * call and fall back to the caller's default. The first of them also starts a process-wide watch
 * that ends the process when the language changes.
 */
#include "Server/core/TextUtilities.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Server/platform/LogCategories.h"
#include "platform/devprops/DeviceProperties.h"
#include "platform/log/Log.h"
#include "platform/notify/Notify.h"
#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

// Owns one iconv descriptor. Opening can fail, so ok() has to be tested before get() is used;
// copying is deleted because two owners would close the same descriptor twice.
class Iconv {
  public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

// Only meaningful for the lead byte of valid UTF-8: 0xC3 gives 2, 0xE2 gives 3, and everything
// else from 0x80 up, continuation bytes included, falls through to 4.
size_t utf8SequenceLength(unsigned char lead) {
    return lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 4;
}

// Converts all of `text` into at most `limit` bytes. Where iconv stops on a sequence (errno
// set), `refused(in, inLeft, out, outLeft)` steps past it, or returns false to end there.
template <typename Refused>
std::string runIconv(const Iconv& cd, std::string_view text, size_t limit, Refused refused) {
    // The buffer has its full size from the start because iconv writes through a raw pointer;
    // outLeft then tells how much of the end to cut off.
    std::string out(limit, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* o = out.data();
    size_t outLeft = out.size();
    while (inLeft > 0) {
        // Any result but -1 means the whole input was consumed. After -1, iconv has left the
        // pointers at the sequence it stopped on, so the loop can resume once the callback has
        // moved past it.
        if (iconv(cd.get(), &in, &inLeft, &o, &outLeft) != static_cast<size_t>(-1)) break;
        if (!refused(in, inLeft, o, outLeft)) break;
    }
    out.resize(out.size() - outLeft);
    return out;
}

// UTF-8 to UTF-8 with every invalid or truncated sequence dropped.
std::string dropInvalidUTF8(std::string_view text) {
    Iconv cd("UTF-8", "UTF-8");
    if (!cd.ok()) return {};
    return runIconv(cd, text, text.size(), [](char*& in, size_t& inLeft, char*&, size_t&) {
        // EILSEQ is an invalid sequence, EINVAL one cut off at the end of the input. Only one byte
        // is skipped, so that a good character right after a bad byte survives: 61 FF 62 comes out
        // as "ab".
        if (errno != EILSEQ && errno != EINVAL) return false;
        ++in;
        --inLeft;
        return true;
    });
}

bool isValidUTF8(std::string_view text) {
    // Dropping can only shorten the text, so equal sizes mean nothing was removed. If the
    // converter cannot be opened, only an empty text passes.
    return dropInvalidUTF8(text).size() == text.size();
}

// kGSM has no iconv name here and gives null like an unknown kind; convert() sends it to encodeGsm
// instead.
const char* iconvName(uint32_t kind) {
    switch (kind) {
        case TextConverter::kASCII:
            return "ASCII";
        case TextConverter::kLatin1:
            return "ISO-8859-1";
        case TextConverter::kUTF16BE:
            return "UTF-16BE";
        case TextConverter::kUTF8:
            return "UTF-8";
        default:
            return nullptr;
    }
}

std::string encodeWithIconv(uint32_t kind, std::string_view text, uint32_t maximumLength) {
    const char* target = iconvName(kind);
    if (!target) return {};
    Iconv cd(target, "UTF-8");
    if (!cd.ok()) {
        platform::log::logError(coreLog(), "No converter from UTF-8 to %s", target);
        return {};
    }
    // UTF-16 takes at most two bytes per input byte; the single-byte targets one.
    size_t largest = text.size() * (kind == TextConverter::kUTF16BE ? 2 : 1);
    // A maximum of 0 means no limit. The limit counts output bytes, not characters: "abc" to
    // UTF-16BE needs 6, and with a maximum of 5 it ends after "ab", 4 bytes, since iconv writes no
    // half character.
    size_t limit = maximumLength != 0 && maximumLength < largest ? maximumLength : largest;
    // The explicit length 2 is needed because the UTF-16BE space begins with a zero byte, at which
    // a plain C string would end.
    const std::string blank = kind == TextConverter::kUTF16BE ? std::string("\0 ", 2) : std::string(" ");
    return runIconv(cd, text, limit, [&blank](char*& in, size_t& inLeft, char*& o, size_t& outLeft) {
        // A full buffer (E2BIG) ends the conversion, as does a blank that no longer fits.
        // Otherwise the whole character is skipped, not just one byte, so it leaves a single
        // blank: "a€b" becomes "a b" in Latin-1.
        if (errno != EILSEQ || outLeft < blank.size()) return false;  // full, or (never) a bad input
        // The input is valid UTF-8, so this character is one the target cannot hold.
        size_t skip = std::min(utf8SequenceLength(static_cast<unsigned char>(*in)), inLeft);
        in += skip;
        inLeft -= skip;
        for (char c : blank) *o++ = c;
        outLeft -= blank.size();
        return true;
    });
}

// Needs valid UTF-8 with i on a lead byte, as the continuation bytes are read without checking the
// end of the text. Moves i to the next character.
char32_t nextCodePoint(std::string_view text, size_t& i) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = utf8SequenceLength(c);
    // The shifted mask strips the length bits of the lead byte. For E2 82 AC the length is 3, the
    // mask 0x0F and the start value 2; the two continuation bytes make it 0x82 and then 0x20AC,
    // the euro sign.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    return cp;
}

// The GSM 7-bit default alphabet (3GPP TS 23.038), by septet value.
constexpr char32_t kGsmDefault[128] = {
    U'@',      U'\u00A3', U'$',      U'\u00A5', U'\u00E8', U'\u00E9', U'\u00F9', U'\u00EC', U'\u00F2',
    U'\u00C7', U'\n',     U'\u00D8', U'\u00F8', U'\r',     U'\u00C5', U'\u00E5', U'\u0394', U'_',
    U'\u03A6', U'\u0393', U'\u039B', U'\u03A9', U'\u03A0', U'\u03A8', U'\u03A3', U'\u0398', U'\u039E',
    0xFFFF,    U'\u00C6', U'\u00E6', U'\u00DF', U'\u00C9', U' ',      U'!',      U'"',      U'#',
    U'\u00A4', U'%',      U'&',      U'\'',     U'(',      U')',      U'*',      U'+',      U',',
    U'-',      U'.',      U'/',      U'0',      U'1',      U'2',      U'3',      U'4',      U'5',
    U'6',      U'7',      U'8',      U'9',      U':',      U';',      U'<',      U'=',      U'>',
    U'?',      U'\u00A1', U'A',      U'B',      U'C',      U'D',      U'E',      U'F',      U'G',
    U'H',      U'I',      U'J',      U'K',      U'L',      U'M',      U'N',      U'O',      U'P',
    U'Q',      U'R',      U'S',      U'T',      U'U',      U'V',      U'W',      U'X',      U'Y',
    U'Z',      U'\u00C4', U'\u00D6', U'\u00D1', U'\u00DC', U'\u00A7', U'\u00BF', U'a',      U'b',
    U'c',      U'd',      U'e',      U'f',      U'g',      U'h',      U'i',      U'j',      U'k',
    U'l',      U'm',      U'n',      U'o',      U'p',      U'q',      U'r',      U's',      U't',
    U'u',      U'v',      U'w',      U'x',      U'y',      U'z',      U'\u00E4', U'\u00F6', U'\u00F1',
    U'\u00FC', U'\u00E0',
};

// Characters of the extension table, written as the escape 0x1B and their septet.
constexpr struct {
    char32_t character;
    char septet;
} kGsmExtension[] = {{U'\f', 0x0A}, {U'^', 0x14}, {U'{', 0x28}, {U'}', 0x29}, {U'\\', 0x2F},
                     {U'[', 0x3C},  {U'~', 0x3D}, {U']', 0x3E}, {U'|', 0x40}, {U'\u20AC', 0x65}};

// Gives one byte for the default alphabet, two for the extension table and a space for anything
// else: "é" is 05, "€" is 1B 65. "@" is a zero byte, so the result must be handled by its length
// and not as a C string.
std::string gsmSeptets(char32_t cp) {
    for (int s = 0; s < 128; ++s) {
        // 0x1B is the escape to the extension table, no character: U+FFFF (a valid code
        // point) must not come out as a lone escape that changes the next septet's meaning.
        if (s == 0x1B) continue;
        if (kGsmDefault[s] == cp) return std::string(1, static_cast<char>(s));
    }
    for (const auto& e : kGsmExtension) {
        if (e.character == cp) return std::string{'\x1B', e.septet};
    }
    return " ";
}

// One septet per byte (unpacked), as the AT command set carries them.
std::string encodeGsm(std::string_view text, uint32_t maximumLength) {
    size_t limit = maximumLength == 0 ? 0x7FFFFFFF : maximumLength;
    std::string out;
    // There is no increment here because nextCodePoint advances i.
    for (size_t i = 0; i < text.size();) {
        std::string septets = gsmSeptets(nextCodePoint(text, i));
        // The limit is tested for the whole character, so an escape is never kept without its
        // septet: "a€" with a limit of 2 gives just "a". The text ends there, even if a later,
        // shorter character would fit.
        if (out.size() + septets.size() > limit) break;
        out += septets;
    }
    return out;
}

std::string hexText(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    char digits[3];
    // The bytes must be unsigned: where char is signed, 0xE9 would be widened to FFFFFFE9 and cut
    // to "FF" by the three-byte buffer.
    for (unsigned char b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        out += digits;
    }
    return out;
}

// Runs before each lookup but registers once per process. The result is ignored, so a failed
// registration is not tried again and lookups carry on without the watch.
void openLocalizationBundle() {
    static std::once_flag once;
    std::call_once(once, [] { exitOnLanguageChange(platform::queue::Queue::main()); });
}

std::string lookUp(const std::string& table, std::string_view key, std::string_view defaultValue) {
    openLocalizationBundle();
    std::string path = platform::paths::resolve(std::string(kLocalizationBundle) + "/" + table + ".strings");
    // Nothing is cached, so each call reads the file again. A file that cannot be read and a key
    // without a string both lead to the default, whereas a string that is present but empty is
    // returned as it is.
    auto strings = platform::plist::readFile(path);
    if (strings) {
        if (const std::string* text = strings->getString(key)) return *text;
    }
    return std::string(defaultValue);
}

}  // namespace

std::unique_ptr<TextConverter> TextConverter::create(uint32_t kind) {
    return std::unique_ptr<TextConverter>(new TextConverter(kind));
}

std::optional<std::string> TextConverter::convert(std::string_view text) const {
    if (!isValidUTF8(text)) {
        platform::log::logError(coreLog(), "Cannot convert a text that is not valid UTF-8");
        return std::nullopt;
    }
    // An unsupported kind or a converter that cannot be opened yields an empty string; nullopt is
    // kept for input that is not valid UTF-8.
    std::string out =
        kind_ == kGSM ? encodeGsm(text, maximumLength) : encodeWithIconv(kind_, text, maximumLength);
    // maximumLength was applied before this step, so hex output can be twice as long: a maximum of
    // 10 allows 20 digits.
    return hexOutput ? hexText(out) : out;
}

std::unique_ptr<Localizer> Localizer::create() {
    return std::make_unique<Localizer>();
}

std::string Localizer::localize(std::string_view key, std::string_view defaultValue) const {
    return localizedString(key, defaultValue);
}

std::string Localizer::localizeForBoard(std::string_view key, std::string_view defaultValue) const {
    return localizedStringBoardTable(key, defaultValue);
}

std::string localizedString(std::string_view key, std::string_view defaultValue) {
    return lookUp("Localizable", key, defaultValue);
}

std::string localizedStringBoardTable(std::string_view key, std::string_view defaultValue) {
    auto board = platform::devprops::stringAnswer(platform::devprops::kHardwareModel);
    // The model name becomes part of a file name, so one with a slash would point to another
    // directory. The watch for language changes is still started on this path, as lookUp would
    // have done.
    if (!board || board->empty() || board->find('/') != std::string::npos) {
        openLocalizationBundle();
        return std::string(defaultValue);
    }
    return lookUp("Localizable-" + *board, key, defaultValue);
}

std::string truncateUTF8(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // text[end] is the first byte to be cut off. While it is a continuation byte the cut lies
    // inside a character, so end moves back to that character's lead byte: "a€" is 4 bytes, and a
    // limit of 3 gives "a".
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

std::string sanitizeUTF8(std::string_view text) {
    std::string out = dropInvalidUTF8(text);
    if (out.size() == text.size()) return std::string(text);
    // The log call needs a terminated string, which a string_view does not promise.
    std::string input(text);
    platform::log::logError(coreLog(), "Sanitized invalid UTF-8 string \"%{private}s\" to \"%{private}s\"",
                            input.c_str(), out.c_str());
    return out;
}

uint32_t murmurHash2(const void* data, size_t length, uint32_t seed) {
    constexpr uint32_t m = 0x5BD1E995;
    constexpr int r = 24;
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t h = seed ^ static_cast<uint32_t>(length);
    while (length >= 4) {
        // Building the word from single bytes gives the same hash on every byte order and needs no
        // alignment of the data.
        uint32_t k = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        length -= 4;
    }
    // Handles the 1 to 3 bytes left over. The cases fall through so that each remaining byte is
    // mixed in and the multiplication happens once; a length divisible by 4 skips all of it.
    switch (length) {
        case 3:
            h ^= uint32_t(p[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= uint32_t(p[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= p[0];
            h *= m;
    }
    // Spreads the influence of the last bytes over the whole result.
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

uint32_t hashString(std::string_view text) {
    // The seed equals the length, so the two cancel out in murmurHash2's first step and the hash
    // starts from 0; an empty text therefore hashes to 0. Another seed would change the hashes of
    // existing texts.
    uint32_t hash = murmurHash2(text.data(), text.size(), static_cast<uint32_t>(text.size()));
    std::string copy(text);
    platform::log::logDebug(coreLog(), "Hashing \"%{private}s\" as %zu", copy.c_str(),
                            static_cast<size_t>(hash));
    return hash;
}

// True means only that the watch is registered. The token is not kept and nothing here cancels it,
// so the registration is meant to last as long as the process.
bool exitOnLanguageChange(std::shared_ptr<platform::queue::Queue> queue) {
    // Any local process may post this name; the daemon restarts to pick up the new language.
    platform::notify::Token token = 0;
    uint32_t status = platform::notify::registerDispatch(
        kLanguageChangedNotification, token, std::move(queue), [](platform::notify::Token) {
            platform::log::logDefault(coreLog(), "Language changed, exiting");
            std::exit(66);
        });
    if (status != platform::notify::kStatusOK) {
        platform::log::logError(coreLog(), "Failed to register for language changes (%u)", status);
        return false;
    }
    return true;
}
