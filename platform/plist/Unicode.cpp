/*
 * Checks UTF-8 and ASCII text and converts between UTF-8 and UTF-16. The two directions differ in
 * strictness: big-endian UTF-16 input is checked while it is decoded, whereas utf8ToUTF16() relies
 * on its caller to pass valid UTF-8. The functions keep no state between calls.
 */
#include "platform/plist/Unicode.h"

#include <bit>
#include <cstring>

namespace platform::plist::unicode {

bool isValidUTF8(std::string_view s) {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp, min;
        // The lead byte gives the sequence length, its own payload bits and the smallest code
        // point that needs that length. A stray continuation byte, or a lead of 0xF8 and up,
        // matches no pattern.
        if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // Must precede the loop below, which reads len - 1 bytes past the lead.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // The bytes C0 80 decode to 0, under the two-byte minimum of 0x80, so they are refused as
        // overlong; ED A0 80 decodes to the surrogate 0xD800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

bool isASCII(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size(), i = 0;
    // Tests the top bit of eight bytes at once. The memcpy allows any alignment, and i never
    // passes n, so n - i cannot wrap.
    for (; n - i >= 8; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    return true;
}

namespace {

// Writes one code point as 1 to 4 bytes and returns the position after it; the caller provides the
// room. U+20AC becomes E2 82 AC.
char* putUTF8(char* p, uint32_t cp) {
    if (cp < 0x80) {
        *p++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *p++ = static_cast<char>(0xC0 | cp >> 6);
        *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *p++ = static_cast<char>(0xE0 | cp >> 12);
        *p++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *p++ = static_cast<char>(0xF0 | cp >> 18);
        *p++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        *p++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return p;
}

}  // namespace

namespace {

// Decodes into `p`, which has room for 3 bytes a unit (a surrogate pair's two units make 4
// bytes); returns the end, or nullptr for text that is not valid UTF-16.
char* decodeUTF16BE(const uint8_t* data, size_t units, char* p) {
    size_t i = 0;
    while (i < units) {
        // Runs of ASCII, the usual case, four units at a time.
        for (; std::endian::native == std::endian::little && units - i >= 4; i += 4) {
            uint64_t w;
            std::memcpy(&w, data + 2 * i, 8);
            // In a little-endian load each unit's high byte lands in the lower half, so 00 41
            // reads as 0x4100 and passes, while 00 E9 reads as 0xE900 and stops the run at the
            // 0x80 bit. The code below then decodes one unit before the fast loop is tried again.
            if (w & 0x80FF80FF80FF80FFULL) break;  // a high byte set or a low byte over 0x7F
            p[0] = static_cast<char>(data[2 * i + 1]);
            p[1] = static_cast<char>(data[2 * i + 3]);
            p[2] = static_cast<char>(data[2 * i + 5]);
            p[3] = static_cast<char>(data[2 * i + 7]);
            p += 4;
        }
        // The fast loop may have used up the last units, leaving nothing to read below.
        if (i == units) break;
        uint32_t u = static_cast<uint32_t>(data[2 * i] << 8 | data[2 * i + 1]);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units) return nullptr;
            uint32_t lo = static_cast<uint32_t>(data[2 * i + 2] << 8 | data[2 * i + 3]);
            if (lo < 0xDC00 || lo > 0xDFFF) return nullptr;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i takes
            // in the low surrogate.
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return nullptr;
        }
        p = putUTF8(p, u);
        ++i;
    }
    return p;
}

}  // namespace

bool utf16BEToUTF8(const uint8_t* data, size_t units, std::string& out) {
    // Short text is decoded on the stack and copied once; longer text is sized exactly first,
    // then written in place.
    constexpr size_t kShort = 128;
    if (units <= kShort) {
        char buf[3 * kShort];
        char* end = decodeUTF16BE(data, units, buf);
        if (!end) return false;
        out.assign(buf, static_cast<size_t>(end - buf));
        return true;
    }
    size_t bytes = 0;
    for (size_t i = 0; i < units; ++i) {
        unsigned u = static_cast<unsigned>(data[2 * i] << 8 | data[2 * i + 1]);
        // Each half of a surrogate pair counts 2, which adds up to the 4 bytes the pair becomes.
        // An unpaired one is counted too, but decoding stops there, so the writes never pass the
        // measured size.
        bytes += u < 0x80 ? 1 : (u < 0x800 || (u >= 0xD800 && u <= 0xDFFF)) ? 2 : 3;
    }
    out.resize(bytes);
    char* end = decodeUTF16BE(data, units, out.data());
    // On failure here out has already been resized and perhaps partly filled, so its contents mean
    // nothing when false is returned.
    return end && end == out.data() + bytes;
}

void utf8ToUTF16(std::string_view s, std::vector<uint16_t>& out) {
    out.clear();
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c, len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F, len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F, len = 3;
        } else {
            cp = c & 0x07, len = 4;
        }
        // The bound on i + k keeps a sequence cut off at the end from reading past the text;
        // nothing else about the continuation bytes is checked.
        for (size_t k = 1; k < len && i + k < n; ++k) cp = cp << 6 | (p[i + k] & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            // The remaining 20 bits are split into two tens: U+1F600 leaves 0xF600, giving 0xD800
            // + 0x3D and 0xDC00 + 0x200, the pair D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<uint16_t>(cp));
        }
    }
}

}  // namespace platform::plist::unicode
