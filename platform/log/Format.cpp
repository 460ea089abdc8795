/*
 * Turns a printf-style format and its argument list into text. vformat copies literal text, has
 * parseSpec break each conversion into a Spec, and lets readArgument take exactly one value of the
 * matching type from the list. The value then becomes the privacy marker, the text of a registered
 * formatter, or the output of appendPlain, which hands it to printf with a rebuilt one-conversion
 * format. Parsing and reading share one argument list, so each conversion must consume its
 * arguments in order, even when its value is not printed. Formatters live in a process-wide
 * registry behind a reader-writer lock.
 */
#include "platform/log/Format.h"

#include "platform/objects/Value.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace platform::log {

namespace {

// Widths and precisions come from the caller (or a mismatched '*'); a bound keeps a bad
// one from asking for gigabytes.
constexpr int kMaxWidth = 4096;

// Annotation names and their formatters. Look-ups take the mutex shared, changes take it
// exclusively.
struct Registry {
    std::shared_mutex mutex;
    std::unordered_map<std::string, Formatter> formatters;

    // Needs no lock: the registry is built as a function-local static, so other threads wait until
    // the built-in names are in.
    Registry() {
        formatters["BOOL"] = [](const FormatArgument& a) { return std::string(truth(a) ? "YES" : "NO"); };
        formatters["bool"] = [](const FormatArgument& a) { return std::string(truth(a) ? "true" : "false"); };
    }
    static bool truth(const FormatArgument& a) {
        return a.kind == FormatArgument::Kind::Signed ? a.signedValue != 0 : a.unsignedValue != 0;
    }
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: logging may run during exit
    return *r;
}

// Returns a copy, so the formatter runs after the lock is released: it may log or register
// formatters itself without deadlock, and removing it meanwhile does not destroy the one being
// called. An unknown name gives an empty Formatter, which tests false.
Formatter findFormatter(const std::string& name) {
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.formatters.find(name);
    return it == r.formatters.end() ? Formatter() : it->second;
}

// Wraps the va_list so it can be handed on by reference on every ABI.
struct Args {
    va_list ap;
};

// One parsed conversion. A width or precision of -1 means none was given, which differs from 0:
// "%.0f" has precision 0, "%f" has -1.
struct Spec {
    bool isPrivate = false;
    std::string annotation;
    std::string flags;
    int width = -1;
    int precision = -1;
    std::string length;  // "", "hh", "h", "l", "ll", "L", "j", "z", "t"
    char conversion = 0;
};

void appendPrintf(std::string& out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Most conversions fit a small buffer: printf runs once for them.
    char small[128];
    // vsnprintf uses up the list it is given, so the first try runs on a copy and leaves `ap` for
    // a second one.
    va_list first;
    va_copy(first, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, first);
    va_end(first);
    // `n` is the length without the terminating zero, so 127 characters still fit the buffer and
    // 128 do not. An error or an empty result appends nothing.
    if (n > 0 && static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else if (n > 0) {
        size_t old = out.size();
        // One extra byte makes room for the terminating zero and is cut off afterwards: with 10
        // characters present and n = 200, the string grows to 211 and ends at 210.
        out.resize(old + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + old, static_cast<size_t>(n) + 1, fmt, ap);
        out.resize(old + static_cast<size_t>(n));
    }
    va_end(ap);
}

// A single-conversion printf format rebuilt from the parsed spec, with '*' already resolved.
// `length` and `conversion` replace the spec's own when given.
std::string printfSpec(const Spec& s, const char* length = nullptr, char conversion = 0) {
    // The parts must follow printf's order: flags, width, precision, length, conversion. For
    // example "%-8.3ld" rebuilt with length "ll" becomes "%-8.3lld".
    if (!conversion) conversion = s.conversion;
    std::string f(1, '%');
    f += s.flags;
    if (s.width >= 0) f += std::to_string(s.width);
    // A string's precision only cuts; a number's pads, so it is bounded like a width.
    if (s.precision >= 0) {
        f += '.';
        f += std::to_string(conversion == 's' ? s.precision : std::min(s.precision, kMaxWidth));
    }
    // An empty `length` counts as given and drops the modifier; only nullptr keeps the spec's own.
    f += length ? std::string_view(length) : std::string_view(s.length);
    f += conversion;
    return f;
}

// Writes two lower-case digits per byte with no separators: the bytes 0x0A 0xFF become "0aff". A
// null pointer gives "(null)" whatever the count.
void appendHex(std::string& out, const void* p, size_t n) {
    if (!p) {
        out += "(null)";
        return;
    }
    static const char digits[] = "0123456789abcdef";
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 0xF];
    }
}

// Parses "{...}", flags, width, precision and length after a '%'; reads '*' arguments.
// Returns false when the text is not a conversion this engine knows.
bool parseSpec(const char*& p, Args& args, Spec& s) {
    if (*p == '{') {
        const char* close = std::strchr(p, '}');
        if (!close) return false;
        std::string_view body(p + 1, static_cast<size_t>(close - p - 1));
        // Tokens are split at commas and stripped of spaces. Later ones win: "{private,public}"
        // ends up public, and of several names the last is kept as the annotation.
        while (!body.empty()) {
            size_t comma = body.find(',');
            std::string_view token = body.substr(0, comma);
            while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
            while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
            if (token == "private" || token == "sensitive")
                s.isPrivate = true;
            else if (token == "public")
                s.isPrivate = false;
            else if (!token.empty())
                s.annotation = std::string(token);
            if (comma == std::string_view::npos) break;
            body.remove_prefix(comma + 1);
        }
        p = close + 1;
    }
    while (*p && std::strchr("-+ #0'", *p)) s.flags += *p++;
    if (*p == '*') {
        ++p;
        int w = va_arg(args.ap, int);
        // As in printf, a negative '*' width means left alignment: -10 becomes the '-' flag and
        // width 10. INT32_MIN has no positive counterpart in an int, so it becomes the maximum
        // directly.
        if (w < 0) {
            s.flags += '-';
            w = w == INT32_MIN ? kMaxWidth : -w;
        }
        s.width = std::min(w, kMaxWidth);
    } else if (*p >= '0' && *p <= '9') {
        // The bound is applied after each digit, so the intermediate value stays at or below 40969
        // however many digits the format holds.
        long w = 0;
        while (*p >= '0' && *p <= '9') w = std::min<long>(w * 10 + (*p++ - '0'), kMaxWidth);
        s.width = static_cast<int>(w);
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            ++p;
            int prec = va_arg(args.ap, int);
            // A negative '*' precision counts as not given, which is printf's rule too.
            s.precision = prec < 0 ? -1 : prec;
        } else {
            // A '.' without digits means precision 0. The limit here is the int range, since this
            // number may be a byte count or a string's maximum length; printfSpec bounds it
            // further for numbers.
            long prec = 0;
            while (*p >= '0' && *p <= '9') prec = std::min<long>(prec * 10 + (*p++ - '0'), INT32_MAX);
            s.precision = static_cast<int>(prec);
        }
    }
    // The two-letter modifiers are tested first; otherwise the second 'h' or 'l' would be taken
    // for the conversion letter and refused.
    if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
        s.length += *p++;
        s.length += *p++;
    } else if (*p && std::strchr("hlLjzt", *p)) {
        s.length += *p++;
    }
    // The test for the end of the text is needed because strchr also finds the terminating zero,
    // which would then pass as a known conversion.
    if (!*p || !std::strchr("diuoxXcspfFeEgGaAnP@", *p)) return false;
    s.conversion = *p++;
    return true;
}

// Reads one argument of the type that the conversion and length modifier name.
FormatArgument readArgument(const Spec& s, Args& args) {
    FormatArgument a;
    a.conversion = s.conversion;
    // The type named in va_arg must match what the caller passed, or every later argument is read
    // from the wrong place. That is why each length modifier has its own read.
    const std::string& len = s.length;
    switch (s.conversion) {
        case 'd':
        case 'i':
            a.kind = FormatArgument::Kind::Signed;
            if (len == "l")
                a.signedValue = va_arg(args.ap, long);
            else if (len == "ll")
                a.signedValue = va_arg(args.ap, long long);
            else if (len == "j")
                a.signedValue = va_arg(args.ap, intmax_t);
            else if (len == "z")
                a.signedValue = va_arg(args.ap, ssize_t);
            else if (len == "t")
                a.signedValue = va_arg(args.ap, ptrdiff_t);
            else {
                // Types shorter than int arrive promoted to int, so they are read as int and
                // narrowed here: "%hhd" with 200 yields -56.
                int v = va_arg(args.ap, int);
                a.signedValue = len == "hh"  ? static_cast<signed char>(v)
                                : len == "h" ? static_cast<short>(v)
                                             : v;
            }
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            a.kind = FormatArgument::Kind::Unsigned;
            if (len == "l")
                a.unsignedValue = va_arg(args.ap, unsigned long);
            else if (len == "ll")
                a.unsignedValue = va_arg(args.ap, unsigned long long);
            else if (len == "j")
                a.unsignedValue = va_arg(args.ap, uintmax_t);
            else if (len == "z")
                a.unsignedValue = va_arg(args.ap, size_t);
            else if (len == "t")
                a.unsignedValue = static_cast<uint64_t>(va_arg(args.ap, ptrdiff_t));
            else {
                // Same promotion as for the signed kinds: "%hhu" with 300 yields 44.
                unsigned v = va_arg(args.ap, unsigned);
                a.unsignedValue = len == "hh"  ? static_cast<unsigned char>(v)
                                  : len == "h" ? static_cast<unsigned short>(v)
                                               : v;
            }
            break;
        case 'c':
            a.kind = FormatArgument::Kind::Signed;
            a.signedValue = len == "l" ? static_cast<int64_t>(va_arg(args.ap, wint_t)) : va_arg(args.ap, int);
            break;
        case 's':
            a.kind = FormatArgument::Kind::String;
            // Both fields are set: appendPlain works from `pointer`, while a registered formatter
            // can use `string`.
            a.pointer = va_arg(args.ap, const void*);
            a.string = static_cast<const char*>(a.pointer);
            break;
        case 'p':
        // The argument of %n is consumed like a pointer, so the conversions after it still get
        // their own values.
        case 'n':
            a.kind = FormatArgument::Kind::Pointer;
            a.pointer = va_arg(args.ap, const void*);
            break;
        case 'P':
            a.kind = FormatArgument::Kind::Bytes;
            a.pointer = va_arg(args.ap, const void*);
            // Without a precision the byte count is unknown, so nothing is read through the
            // pointer.
            a.length = s.precision < 0 ? 0 : static_cast<size_t>(s.precision);
            break;
        case '@':
            a.kind = FormatArgument::Kind::Object;
            a.pointer = va_arg(args.ap, const void*);
            break;
        default:  // the floating conversions
            a.kind = FormatArgument::Kind::Floating;
            // A float arrives promoted to double, so only "L" needs a different read.
            a.floatingValue = len == "L" ? va_arg(args.ap, long double) : va_arg(args.ap, double);
            break;
    }
    return a;
}

void appendPlain(std::string& out, const Spec& s, const FormatArgument& a) {
    // This format keeps the modifier as written and fits where the value goes back to printf in
    // the type it was read as. The other branches rebuild it to match their cast; modifier and
    // passed type must change together.
    const std::string f = printfSpec(s);
    const std::string& len = s.length;
    switch (a.kind) {
        case FormatArgument::Kind::Signed:
            if (s.conversion == 'c' && len == "l")
                appendPrintf(out, f.c_str(), static_cast<wint_t>(a.signedValue));
            else if (s.conversion == 'c' || len.empty() || len == "h" || len == "hh")
                appendPrintf(out, f.c_str(), static_cast<int>(a.signedValue));
            else  // every wider length is 64 bits here; printf reads it by the same modifier
                appendPrintf(out, printfSpec(s, "ll").c_str(), static_cast<long long>(a.signedValue));
            break;
        case FormatArgument::Kind::Unsigned:
            if (len.empty() || len == "h" || len == "hh")
                appendPrintf(out, f.c_str(), static_cast<unsigned>(a.unsignedValue));
            else
                appendPrintf(out, printfSpec(s, "ll").c_str(),
                             static_cast<unsigned long long>(a.unsignedValue));
            break;
        case FormatArgument::Kind::Floating:
            if (len == "L")
                appendPrintf(out, f.c_str(), a.floatingValue);
            else
                appendPrintf(out, printfSpec(s, "").c_str(), static_cast<double>(a.floatingValue));
            break;
        case FormatArgument::Kind::String:
            // The replacement text is narrow, so the modifier goes, but flags, width and precision
            // still apply: "%8s" with null gives two spaces and "(null)".
            if (!a.pointer)
                appendPrintf(out, printfSpec(s, "").c_str(), "(null)");
            else if (s.conversion == 's' && len.empty() && s.flags.empty() && s.width < 0 && s.precision < 0)
                out += static_cast<const char*>(a.pointer);  // a bare %s, as printf copies it
            else
                appendPrintf(out, f.c_str(), a.pointer);
            break;
        case FormatArgument::Kind::Pointer:
            if (s.conversion == 'p') appendPrintf(out, f.c_str(), a.pointer);
            break;  // %n writes nothing and stores nothing
        case FormatArgument::Kind::Bytes:
            appendHex(out, a.pointer, a.length);
            break;
        case FormatArgument::Kind::Object:
            // Printed as a string, so width and precision work on the description. A temporary
            // returned by description() lives until the end of the call statement, which keeps the
            // c_str() pointer valid for printf.
            if (!a.pointer)
                appendPrintf(out, printfSpec(s, "", 's').c_str(), "(null)");
            else
                appendPrintf(out, printfSpec(s, "", 's').c_str(),
                             static_cast<const platform::Value*>(a.pointer)->description().c_str());
            break;
    }
}

}  // namespace

void registerFormatter(std::string name, Formatter formatter) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // Replaces an existing entry of that name, built-in ones included. A call already in progress
    // goes on with its own copy.
    r.formatters[std::move(name)] = std::move(formatter);
}

void unregisterFormatter(const std::string& name) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // Values with this annotation print plainly from now on; removing an unknown name does
    // nothing.
    r.formatters.erase(name);
}

std::string vformat(bool showPrivate, const char* format, va_list list) {
    std::string out;
    if (!format) return "(null)";
    Args args;
    // Works on a copy, so the caller's list is left as it was. The loop leaves by break and not by
    // return, so that va_end below is reached on each path.
    va_copy(args.ap, list);
    const char* p = format;
    while (*p) {
        const char* percent = std::strchr(p, '%');
        if (!percent) {
            out.append(p);
            break;
        }
        out.append(p, static_cast<size_t>(percent - p));
        p = percent + 1;
        // Only two adjacent percent signs make a literal one. "%5%" goes to parseSpec, is refused
        // there, and ends the conversions.
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        Spec spec;
        // On failure `p` may already have moved past part of the conversion, so the rest is copied
        // from `percent`, the start of it.
        if (!parseSpec(p, args, spec)) {
            // Unknown conversion: the types of the remaining arguments are unknown too.
            out.append(percent);
            break;
        }
        // Read before the privacy check, so a hidden value still uses up its argument:
        // "%{private}d %d" with 7 and 8 gives "<private> 8".
        FormatArgument arg = readArgument(spec, args);
        if (spec.isPrivate && !showPrivate) {
            out += "<private>";
            continue;
        }
        // The formatter's text is taken as it is, without the flags and width. If no formatter is
        // registered, the value falls through to the plain output.
        if (!spec.annotation.empty()) {
            if (Formatter f = findFormatter(spec.annotation)) {
                out += f(arg);
                continue;
            }
        }
        appendPlain(out, spec, arg);
    }
    va_end(args.ap);
    return out;
}

std::string format(bool showPrivate, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(showPrivate, fmt, ap);
    va_end(ap);
    return s;
}

}  // namespace platform::log
