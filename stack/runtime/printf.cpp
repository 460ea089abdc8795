// The stack's print engine: printf-like formatting into an OI_STRBUF with the stack's own
// conversions. It never allocates for a fixed buffer, so formatting a log message costs one
// pass over the format.

#include <string.h>

#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/log_sink.h"
#include "stack/runtime/seams_internal.h"

namespace {

inline bool full(const OI_STRBUF* b) { return b->length + 1 >= b->capacity; }

// Makes room for one more character; false when a fixed buffer is full (the character is
// dropped silently), and *status = 106 when a growable buffer cannot grow.
bool room(OI_STRBUF* b, OI_STATUS* status) {
    if (!full(b)) return true;
    if (!b->growable) return false;
    if (b->capacity > 0xFFFF - 32) {
        *status = OI_STATUS_OUT_OF_MEMORY;
        return false;
    }
    OI_UINT16 newCapacity = static_cast<OI_UINT16>(b->capacity + 32);
    char* text = static_cast<char*>(OI_Malloc(newCapacity));
    if (!text) {
        *status = OI_STATUS_OUT_OF_MEMORY;
        return false;
    }
    if (b->text && b->length) memcpy(text, b->text, b->length);
    OI_Free(b->text);
    b->text = text;
    b->capacity = newCapacity;
    return true;
}

inline OI_STATUS putc1(OI_STRBUF* b, char c) {
    OI_STATUS status = OI_OK;
    if (!b->text || b->capacity == 0) {
        if (!b->growable) return OI_OK;
    }
    if (room(b, &status)) b->text[b->length++] = c;
    return status;
}

OI_STATUS putn(OI_STRBUF* b, const char* s, size_t n) {
    if (!b->growable) {
        // Fast path: copy what fits in one go.
        if (b->capacity == 0 || !b->text) return OI_OK;
        size_t space = b->capacity - 1u > b->length ? b->capacity - 1u - b->length : 0;
        size_t k = n < space ? n : space;
        memcpy(b->text + b->length, s, k);
        b->length = static_cast<OI_UINT16>(b->length + k);
        return OI_OK;
    }
    for (size_t i = 0; i < n; ++i) {
        OI_STATUS st = putc1(b, s[i]);
        if (st != OI_OK) return st;
    }
    return OI_OK;
}

inline OI_STATUS puts0(OI_STRBUF* b, const char* s) { return putn(b, s, strlen(s)); }

const char kHex[] = "0123456789ABCDEF";

OI_STATUS putEscapedChar(OI_STRBUF* b, char c, bool showNul) {
    if (c == '\n') return puts0(b, "<lf>");
    if (c == '\r') return puts0(b, "<cr>");
    if (c == '\0' && showNul) return puts0(b, "<null>");
    return putc1(b, c);
}

OI_STATUS putDecimal(OI_STRBUF* b, OI_UINT32 magnitude, bool negative, bool plus, OI_UINT8 width, bool zeroFill) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    char sign = negative ? '-' : (plus ? '+' : 0);
    int used = n + (sign ? 1 : 0);
    int pad = width > used ? width - used : 0;
    OI_STATUS st = OI_OK;
    if (!zeroFill) st = OI_StrBuf_AppendBlanks(b, static_cast<OI_UINT16>(pad));
    if (st == OI_OK && sign) st = putc1(b, sign);
    if (zeroFill)
        for (int i = 0; st == OI_OK && i < pad; ++i) st = putc1(b, '0');
    while (st == OI_OK && n > 0) st = putc1(b, digits[--n]);
    return st;
}

// One code point as UTF-8 (the encoder behind both UTF-16 paths).
int encodeUtf8(OI_UINT32 cp, OI_UINT8 out[4]) {
    if (cp >= 0x110000) cp = 0xFFFD;
    if (cp < 0x80) {
        out[0] = static_cast<OI_UINT8>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<OI_UINT8>(0xC0 | (cp >> 6));
        out[1] = static_cast<OI_UINT8>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp - 0x10000u < 0x100000u) {
        out[0] = static_cast<OI_UINT8>(0xF0 | (cp >> 18));
        out[1] = static_cast<OI_UINT8>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<OI_UINT8>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<OI_UINT8>(0x80 | (cp & 0x3F));
        return 4;
    }
    out[0] = static_cast<OI_UINT8>(0xE0 | (cp >> 12));
    out[1] = static_cast<OI_UINT8>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<OI_UINT8>(0x80 | (cp & 0x3F));
    return 3;
}

const char* colourCode(char c) {
    switch (c) {
        case '0': return "0;30";
        case 'B': return "1;34";
        case 'C': return "1;36";
        case 'D':
        case 'd': return "1;30";
        case 'G': return "1;32";
        case 'L':
        case 'l': return "0;37";
        case 'M': return "1;35";
        case 'R': return "1;31";
        case 'W': return "1;37";
        case 'Y': return "1;33";
        case 'b': return "0;34";
        case 'c': return "0;36";
        case 'g': return "0;32";
        case 'm': return "0;35";
        case 'r': return "0;31";
        case 'y': return "0;33";
        default: return "0;39;49";
    }
}

OI_STATUS putCodePointEscaped(OI_STRBUF* b, OI_UINT32 cp) {
    if (cp <= 254) return putc1(b, static_cast<char>(cp));
    OI_STATUS st = putc1(b, '\\');
    if (st == OI_OK) st = OI_StrBuf_AppendHex(b, cp, 6);
    return st;
}

// "%~": text in UTF-8 (1), UTF-16LE (2) or UTF-16BE (3), written code point by code point.
OI_STATUS putEncodedText(OI_STRBUF* b, const OI_DEBUG_TEXT_DATA* t, int encoding) {
    if (encoding == 0) {
        // Raised once the message is out, so the hook's own print cannot overwrite it.
        OI_DebugInternal_DeferAssert();
        return OI_OK;
    }
    if (encoding > 3 || !t || !t->data) return OI_OK;
    const OI_BYTE* p = t->data;
    const OI_BYTE* end = p + t->length;
    OI_STATUS st = OI_OK;
    while (st == OI_OK && p < end) {
        OI_UINT32 cp;
        if (encoding == 1) {
            OI_BYTE c = *p++;
            int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            cp = extra == 3 ? (c & 0x07u) : extra == 2 ? (c & 0x0Fu) : extra == 1 ? (c & 0x1Fu) : c;
            for (int i = 0; i < extra && p < end && (*p & 0xC0) == 0x80; ++i) cp = (cp << 6) | (*p++ & 0x3Fu);
        } else {
            if (end - p < 2) break;
            OI_UINT32 u = encoding == 2 ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
            p += 2;
            cp = u;
            if (u >= 0xD800 && u < 0xDC00 && end - p >= 2) {
                OI_UINT32 lo = encoding == 2 ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
                if (lo >= 0xDC00 && lo < 0xE000) {
                    cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                    p += 2;
                }
            }
        }
        st = putCodePointEscaped(b, cp);
    }
    return st;
}

}  // namespace

OI_UTF_RESULT OI_Utf16ToUtf8(const OI_CHAR16** source, const OI_CHAR16* sourceEnd, OI_UINT8** dest,
                             OI_UINT8* destEnd, OI_BOOL strict) {
    const OI_CHAR16* s = *source;
    OI_UINT8* d = *dest;
    OI_UTF_RESULT result = OI_UTF_OK;
    while (s < sourceEnd) {
        const OI_CHAR16* start = s;
        OI_UINT32 cp = *s++;
        if (cp >= 0xD800 && cp < 0xDC00) {
            if (s >= sourceEnd) {
                s = start;
                result = OI_UTF_SOURCE_EXHAUSTED;
                break;
            }
            OI_UINT32 lo = *s;
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++s;
            } else if (strict) {
                s = start;
                result = OI_UTF_SOURCE_ILLEGAL;
                break;
            }
        } else if (strict && cp >= 0xDC00 && cp < 0xE000) {
            s = start;
            result = OI_UTF_SOURCE_ILLEGAL;
            break;
        }
        OI_UINT8 bytes[4];
        int n = encodeUtf8(cp, bytes);
        if (destEnd - d < n) {
            s = start;
            result = OI_UTF_TARGET_EXHAUSTED;
            break;
        }
        memcpy(d, bytes, static_cast<size_t>(n));
        d += n;
    }
    *source = s;
    *dest = d;
    return result;
}

OI_STATUS OI_StrBuf_Init(OI_STRBUF* buffer, OI_UINT16 size) {
    buffer->growable = TRUE;
    buffer->length = 0;
    buffer->text = static_cast<char*>(OI_Malloc(size));
    if (!buffer->text) {
        buffer->capacity = 0;
        return OI_STATUS_OUT_OF_MEMORY;
    }
    buffer->capacity = size;
    return OI_OK;
}

void OI_StrBuf_InitFixed(OI_STRBUF* buffer, OI_CHAR* storage, OI_UINT16 capacity) {
    buffer->growable = FALSE;
    buffer->capacity = capacity;
    buffer->length = 0;
    buffer->text = storage;
}

void OI_StrBuf_Free(OI_STRBUF* buffer) {
    if (!buffer->growable) {
        OI_AssertCapture();
        return;
    }
    OI_Free(buffer->text);
    buffer->text = nullptr;
    buffer->capacity = 0;
    buffer->length = 0;
}

const char* OI_StrBuf_CStr(OI_STRBUF* buffer) {
    if (!buffer->text) return nullptr;
    if (buffer->length >= buffer->capacity) {
        OI_AssertCapture();
        return nullptr;
    }
    buffer->text[buffer->length] = '\0';
    return buffer->text;
}

OI_STATUS OI_StrBuf_AppendN(OI_STRBUF* buffer, const char* text, OI_UINT16 n) {
    size_t len = strnlen(text, n);
    return putn(buffer, text, len);
}

OI_STATUS OI_StrBuf_AppendStr(OI_STRBUF* buffer, const char* text) { return puts0(buffer, text); }

OI_STATUS OI_StrBuf_AppendStrEscaped(OI_STRBUF* buffer, const char* text) {
    OI_STATUS st = OI_OK;
    for (; st == OI_OK && *text; ++text) st = putEscapedChar(buffer, *text, false);
    return st;
}

OI_STATUS OI_StrBuf_AppendBytesEscaped(OI_STRBUF* buffer, const OI_BYTE* bytes, OI_UINT16 n) {
    OI_STATUS st = OI_OK;
    for (OI_UINT16 i = 0; st == OI_OK && i < n; ++i) st = putEscapedChar(buffer, static_cast<char>(bytes[i]), true);
    return st;
}

OI_STATUS OI_StrBuf_AppendBlanks(OI_STRBUF* buffer, OI_UINT16 n) {
    OI_STATUS st = OI_OK;
    for (OI_UINT16 i = 0; st == OI_OK && i < n; ++i) st = putc1(buffer, ' ');
    return st;
}

OI_STATUS OI_StrBuf_AppendHex(OI_STRBUF* buffer, OI_UINT32 value, OI_UINT8 digits) {
    if (digits < 1 || digits > 7) digits = 8;
    char out[8];
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = kHex[value & 0xF];
        value >>= 4;
    }
    return putn(buffer, out, digits);
}

OI_STATUS OI_StrBuf_AppendInt(OI_STRBUF* buffer, OI_INT32 value) {
    OI_UINT32 magnitude = value < 0 ? 0u - static_cast<OI_UINT32>(value) : static_cast<OI_UINT32>(value);
    return putDecimal(buffer, magnitude, value < 0, false, 0, false);
}

OI_STATUS OI_StrBuf_AppendUInt(OI_STRBUF* buffer, OI_UINT32 value) {
    return putDecimal(buffer, value, false, false, 0, false);
}

OI_STATUS OI_StrBuf_AppendUtf16(OI_STRBUF* buffer, const OI_CHAR16* text, OI_UINT16 maxUnits) {
    OI_UINT16 n = 0;
    while (n < maxUnits && text[n]) ++n;
    const OI_CHAR16* s = text;
    const OI_CHAR16* end = text + n;
    OI_STATUS st = OI_OK;
    while (st == OI_OK && s < end) {
        OI_UINT8 chunk[64];
        OI_UINT8* d = chunk;
        OI_UTF_RESULT r = OI_Utf16ToUtf8(&s, end, &d, chunk + sizeof chunk, FALSE);
        st = putn(buffer, reinterpret_cast<const char*>(chunk), static_cast<size_t>(d - chunk));
        if (r == OI_UTF_SOURCE_EXHAUSTED) {
            // A high surrogate at the very end goes out as it stands.
            OI_UINT8 bytes[4];
            int k = encodeUtf8(*s++, bytes);
            if (st == OI_OK) st = putn(buffer, reinterpret_cast<const char*>(bytes), static_cast<size_t>(k));
        }
    }
    return st;
}

namespace {
OI_STATUS vprintf(OI_STRBUF* b, const char* format, va_list args);
}

OI_STATUS OI_StrBuf_VPrintf(OI_STRBUF* b, const char* format, va_list args) {
    OI_STATUS st = vprintf(b, format, args);
    if (b->text != OI_Debug_GetBuffer()) OI_DebugInternal_RaiseDeferredAssert();
    return st;
}

namespace {
OI_STATUS vprintf(OI_STRBUF* b, const char* format, va_list args) {
    if (!format) return OI_STATUS_INVALID_PARAMETERS;
    OI_STATUS st = OI_OK;
    const char* f = format;
    while (*f) {
        // Runs of ordinary characters are copied at once.
        const char* pct = strchr(f, '%');
        if (!pct) return putn(b, f, strlen(f));
        if (pct > f) {
            st = putn(b, f, static_cast<size_t>(pct - f));
            if (st != OI_OK) return st;
        }
        f = pct + 1;

        OI_UINT8 width = 0;
        bool haveWidth = false, zeroFill = false, plus = false, counted = false, longMod = false;
        for (;; ++f) {
            char c = *f;
            if (c >= '0' && c <= '9') {
                if (!haveWidth && c == '0') {
                    zeroFill = true;
                    haveWidth = true;
                    continue;
                }
                haveWidth = true;
                unsigned w = width * 10u + static_cast<unsigned>(c - '0');
                if (w > 32) return OI_STRING_FORMAT_ERROR;
                width = static_cast<OI_UINT8>(w);
            } else if (c == '+') {
                plus = true;
            } else if (c == '#') {
                st = puts0(b, "0x");
                if (st != OI_OK) return st;
            } else if (c == '?') {
                counted = true;
            } else if (c == 'l') {
                char n = f[1];
                if (n != 'b' && n != 'c' && n != 'd' && n != 's' && n != 'u' && n != 'x') return OI_STRING_FORMAT_ERROR;
                longMod = true;
            } else {
                break;
            }
        }
        char conv = *f;
        if (!conv) return OI_STRING_FORMAT_ERROR;
        ++f;

        // A "long" argument is read at its full size and used as the engine's 32-bit value.
        auto intArg = [&]() -> OI_INT32 {
            return longMod ? static_cast<OI_INT32>(va_arg(args, long)) : static_cast<OI_INT32>(va_arg(args, int));
        };
        auto uintArg = [&]() -> OI_UINT32 {
            return longMod ? static_cast<OI_UINT32>(va_arg(args, unsigned long))
                           : static_cast<OI_UINT32>(va_arg(args, unsigned));
        };

        // Text arguments, plain or with line ends shown; the counted form takes a length
        // after the pointer.
        auto textArg = [&](bool escaped) -> OI_STATUS {
            const char* text = va_arg(args, const char*);
            OI_UINT32 n = counted ? static_cast<OI_UINT32>(va_arg(args, int)) : 0;
            if (!text) return puts0(b, "(null)");
            if (counted && n == 0) return puts0(b, "(empty)");
            if (!counted) return escaped ? OI_StrBuf_AppendStrEscaped(b, text) : puts0(b, text);
            if (!escaped) return putn(b, text, n);
            return OI_StrBuf_AppendBytesEscaped(b, reinterpret_cast<const OI_BYTE*>(text),
                                                static_cast<OI_UINT16>(OI_MIN(n, 0xFFFFu)));
        };
        auto utf16Arg = [&]() -> OI_STATUS {
            const OI_CHAR16* text = va_arg(args, const OI_CHAR16*);
            OI_UINT32 n = 0xFFFF;
            if (counted) n = static_cast<OI_UINT32>(va_arg(args, int));
            if (!text) return puts0(b, "(null)");
            if (counted && n == 0) return puts0(b, "(empty)");
            return OI_StrBuf_AppendUtf16(b, text, static_cast<OI_UINT16>(OI_MIN(n, 0xFFFFu)));
        };

        switch (conv) {
            case '%':
                st = putc1(b, '%');
                break;
            case '!': {
                OI_STATUS s = static_cast<OI_STATUS>(va_arg(args, int));
                st = puts0(b, OI_StatusText(s));
                break;
            }
            case ':':
                (void)va_arg(args, const void*);
                st = puts0(b, "<private>");
                break;
            case '@': {
                const OI_BYTE* p = va_arg(args, const OI_BYTE*);
                OI_UINT32 len = static_cast<OI_UINT32>(va_arg(args, int));
                if (len > 32768) return OI_STATUS_INVALID_PARAMETERS;
                if (!p) {
                    st = puts0(b, "(null)");
                    break;
                }
                OI_UINT32 shown = len > 160 ? 160 : len;
                for (OI_UINT32 i = 0; st == OI_OK && i < shown; ++i) {
                    char hex[3] = {' ', kHex[p[i] >> 4], kHex[p[i] & 0xF]};
                    st = i ? putn(b, hex, 3) : putn(b, hex + 1, 2);
                }
                if (st == OI_OK && len > 160) st = puts0(b, " ...");
                break;
            }
            case '*': {
                const void* uuid = va_arg(args, const void*);
                if (!uuid) {
                    st = puts0(b, "(null)");
                    break;
                }
                OI_UINT8 bytes[16];
                OI_UINT8 n = OI_SeamInternal_UuidToBytes(bytes, uuid);
                for (OI_UINT8 i = 0; st == OI_OK && i < n && i < 16; ++i) {
                    char hex[2] = {kHex[bytes[i] >> 4], kHex[bytes[i] & 0xF]};
                    st = putn(b, hex, 2);
                }
                break;
            }
            case '^': {
                const void* elem = va_arg(args, const void*);
                if (!elem) {
                    st = puts0(b, "(null)");
                    break;
                }
                OI_SeamInternal_DataElementPrint(b, elem);
                break;
            }
            case '/': {
                const char* path = va_arg(args, const char*);
                if (!path) {
                    st = puts0(b, "(null)");
                    break;
                }
                const char* base = path;
                for (const char* q = path; *q; ++q)
                    if (*q == '/' || *q == '\\') base = q + 1;
                st = puts0(b, base);
                break;
            }
            case '[': {
                char c = static_cast<char>(va_arg(args, int));
                st = puts0(b, "\x1b[");
                if (st == OI_OK) st = puts0(b, colourCode(c));
                if (st == OI_OK) st = putc1(b, 'm');
                break;
            }
            case 'a':
                st = textArg(true);
                break;
            case 'B':
                st = puts0(b, va_arg(args, int) ? "TRUE" : "FALSE");
                break;
            case 'b': {
                OI_UINT32 v = uintArg();
                OI_UINT32 bits = haveWidth && width ? width : 32;
                if (counted) {
                    bits = static_cast<OI_UINT32>(va_arg(args, int));
                    if (bits > 32) return OI_STATUS_INVALID_PARAMETERS;
                }
                for (OI_UINT32 i = bits; st == OI_OK && i > 0; --i) st = putc1(b, (v >> (i - 1)) & 1 ? '1' : '0');
                break;
            }
            case 'c':
                st = putc1(b, static_cast<char>(intArg()));
                break;
            case 'd': {
                OI_INT32 v = intArg();
                OI_UINT32 magnitude = v < 0 ? 0u - static_cast<OI_UINT32>(v) : static_cast<OI_UINT32>(v);
                st = putDecimal(b, magnitude, v < 0, plus, width, zeroFill);
                break;
            }
            case 'u':
                st = putDecimal(b, uintArg(), false, false, width, false);
                break;
            case 'x':
                st = OI_StrBuf_AppendHex(b, uintArg(), width);
                break;
            case 'p': {
                const void* p = va_arg(args, const void*);
                st = puts0(b, "0x");
                if (st == OI_OK) st = OI_StrBuf_AppendHex(b, static_cast<OI_UINT32>(reinterpret_cast<uintptr_t>(p)), 8);
                break;
            }
            case 's':
                st = longMod ? utf16Arg() : textArg(false);
                break;
            case 'S':
                st = utf16Arg();
                break;
            case 'T': {
                const OI_TIME* t = va_arg(args, const OI_TIME*);
                OI_TIME now;
                if (!t) {
                    OI_Time_Now(&now);
                    t = &now;
                }
                st = OI_StrBuf_AppendUInt(b, t->seconds % 8192);
                if (st == OI_OK) st = puts0(b, t->mseconds < 10 ? ".00" : t->mseconds < 100 ? ".0" : ".");
                if (st == OI_OK) st = OI_StrBuf_AppendUInt(b, t->mseconds);
                break;
            }
            case '~': {
                const OI_DEBUG_TEXT_DATA* t = va_arg(args, const OI_DEBUG_TEXT_DATA*);
                int encoding = va_arg(args, int);
                st = putEncodedText(b, t, encoding);
                break;
            }
            default:
                return OI_STRING_FORMAT_ERROR;
        }
        if (st != OI_OK) return st;
    }
    return st;
}

}  // namespace

OI_STATUS OI_StrBuf_Printf(OI_STRBUF* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    OI_STATUS st = OI_StrBuf_VPrintf(buffer, format, args);
    va_end(args);
    return st;
}

OI_INT OI_VSNPrintf(char* buffer, OI_UINT16 size, const char* format, va_list args) {
    if (!buffer || size == 0) return -1;
    OI_STRBUF b;
    // One byte short of the caller's size, as callers have always had it: at most size - 2
    // characters, then the NUL.
    OI_StrBuf_InitFixed(&b, buffer, static_cast<OI_UINT16>(size - 1));
    OI_STATUS st = OI_StrBuf_VPrintf(&b, format, args);
    if (b.capacity > 0) buffer[b.length] = '\0';
    else buffer[0] = '\0';
    if (st != OI_OK) return -1;
    return b.length;
}

OI_INT OI_SNPrintf(char* buffer, OI_UINT16 size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    OI_INT n = OI_VSNPrintf(buffer, size, format, args);
    va_end(args);
    return n;
}
