#include "platform/log/Format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

// The length modifiers are checked against printf with arguments wider than they name, on
// purpose: clang's format check would flag exactly those calls.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wformat"
#endif

namespace {

using platform::log::format;
using platform::log::FormatArgument;

std::string viaPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string viaPrintf(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Every standard conversion must come out exactly as printf writes it, and each must take
// the right argument off the list: a value after it checks that nothing shifted.
#define SAME_AS_PRINTF(fmt, ...) \
    EXPECT_EQ(format(false, fmt "|%d", __VA_ARGS__, 77), viaPrintf(fmt "|%d", __VA_ARGS__, 77)) << fmt

TEST(LogFormat, StandardConversionsMatchPrintf) {
    SAME_AS_PRINTF("%d %i %5d %-5d| %05d %+d % d", 42, -7, 42, 42, 42, 42, 42);
    SAME_AS_PRINTF("%hhd %hhu %hd %hu", 300, 300, 70000, 70000);
    SAME_AS_PRINTF("%ld %lu %lld %llu", -5L, 5UL, static_cast<long long>(INT64_MIN),
                   static_cast<unsigned long long>(UINT64_MAX));
    SAME_AS_PRINTF("%zu %zd %jd %ju %td", size_t{123}, ssize_t{-9}, intmax_t{-1}, uintmax_t{8},
                   ptrdiff_t{-3});
    SAME_AS_PRINTF("%x %X %#x %08X %o %#o", 255u, 255u, 255u, 0xBEEFu, 8u, 8u);
    SAME_AS_PRINTF("%llx %lX %hx %hhx", 0x1122334455667788ULL, 0xABCDUL, 0x12345u, 0x1FFu);
    SAME_AS_PRINTF("%c%c %3c %-3c|", 'a', 'b', 'c', 'd');
    SAME_AS_PRINTF("%s %10s %-10s| %.2s", "abc", "right", "left", "truncated");
    SAME_AS_PRINTF("%f %.3f %e %E %g %G %a", 3.5, 2.0 / 3, 12345.678, 0.00012, 1e20, 1e-5, 1.0);
    SAME_AS_PRINTF("%Lf %.2Lg %lf", 1.25L, 123.0L, 0.5);
    SAME_AS_PRINTF("%*d %-*d| %.*f %*.*s|", 6, 1, 4, 2, 2, 3.14159, 8, 3, "abcdef");
    SAME_AS_PRINTF("%p %p", static_cast<void*>(nullptr), reinterpret_cast<void*>(0x1234));
    SAME_AS_PRINTF("%ls %lc", L"wide", static_cast<wint_t>(L'w'));
    SAME_AS_PRINTF("100%% %s", "done");
}

// Around the size of the buffer that a conversion is first written into, and a bare %s beside
// the forms that printf itself has to pad or cut.
TEST(LogFormat, LongConversionsMatchPrintf) {
    const std::string s127(127, 'a'), s128(128, 'b'), s200(200, 'c');
    SAME_AS_PRINTF("%s|%s|%s", s127.c_str(), s128.c_str(), s200.c_str());
    SAME_AS_PRINTF("%-200s|%150d|%.129s", "x", 7, s200.c_str());
    EXPECT_EQ(format(false, "%{public}s|%s", s200.c_str(), ""), s200 + "|");
}

TEST(LogFormat, PrivacyMarkers) {
    struct Case {
        bool showPrivate;
        std::string got;
        const char* want;
    };
    const Case cases[] = {
        {false, format(false, "a %{public}s b %{private}s c %s", "pub", "priv", "plain"),
         "a pub b <private> c plain"},
        {true, format(true, "a %{public}s b %{private}s", "pub", "priv"), "a pub b priv"},
        {false, format(false, "%{private}d then %{public}d", 1, 2), "<private> then 2"},
        {false, format(false, "%{ private }s|%{public}llu", "x", 5ULL), "<private>|5"},
        {false, format(false, "%{sensitive}s", "x"), "<private>"},
        // A redacted value is still taken off the list.
        {false, format(false, "%{private}.*P %d", 3, "abc", 9), "<private> 9"},
        {false, format(false, "%{private}*d %d", 4, 1, 2), "<private> 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogFormat, AnnotationsUseRegisteredFormatters) {
    platform::log::registerFormatter("test:STATUS", [](const FormatArgument& a) {
        return a.kind == FormatArgument::Kind::Unsigned ? "status-" + std::to_string(a.unsignedValue)
                                                        : std::string("wrong kind");
    });
    platform::log::registerFormatter("test:ADDR", [](const FormatArgument& a) {
        char buf[32];
        const auto* b = static_cast<const unsigned char*>(a.pointer);
        if (a.kind != FormatArgument::Kind::Bytes || a.length != 6) return std::string("bad");
        std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
        return std::string(buf);
    });
    const unsigned char addr[6] = {0x00, 0x1B, 0xDC, 0x0F, 0xAA, 0x55};

    EXPECT_EQ(format(false, "%{public}s (status=%{test:STATUS}u)", "Failed", 0x68u),
              "Failed (status=status-104)");
    EXPECT_EQ(format(false, "%{hu:narrow}hu %{test:STATUS}hu", 1u, 0x10005u), "1 status-5");
    EXPECT_EQ(format(true, "dev %{private,test:ADDR}.6P ok", addr), "dev 00:1B:DC:0F:AA:55 ok");
    EXPECT_EQ(format(false, "dev %{private,test:ADDR}.6P ok", addr), "dev <private> ok");
    EXPECT_EQ(format(false, "%{BOOL}u %{BOOL}u %{bool}d", 1u, 0u, 3), "YES NO true");
    // Unknown names print the value as it is; bytes without a formatter print as hex.
    EXPECT_EQ(format(false, "%{nobody:KNOWS}u %{Map}.4P", 7u, addr), "7 001bdc0f");

    platform::log::registerFormatter("test:STATUS",
                                     [](const FormatArgument&) { return std::string("replaced"); });
    EXPECT_EQ(format(false, "%{test:STATUS}u", 1u), "replaced");
    platform::log::unregisterFormatter("test:STATUS");
    EXPECT_EQ(format(false, "%{test:STATUS}u", 1u), "1");
}

TEST(LogFormat, ObjectsPrintTheirDescription) {
    const platform::Value name("Alice's watch");
    const platform::Value list = platform::Value::array({platform::Value(1), platform::Value("two")});
    const platform::Value error(platform::Error("PVInstallerErrorDomain", 4));
    EXPECT_EQ(format(false, "%{public}@ / %@ / %{private}@ | %d", &name, &list, &name, 5),
              "Alice's watch / " + list.description() + " / <private> | 5");
    EXPECT_EQ(format(false, "%@ %-6@|", &error, static_cast<const platform::Value*>(nullptr)),
              error.description() + " (null)|");
    EXPECT_NE(error.description().find("PVInstallerErrorDomain"), std::string::npos);
}

TEST(LogFormat, BadFormatsNeverReadUnknownArguments) {
    struct Case {
        std::string got;
        const char* want;
    };
    const Case cases[] = {
        // An unknown conversion stops argument reading; the rest is copied as it is.
        {format(false, "a %d %y %s", 1, "never read"), "a 1 %y %s"},
        {format(false, "open %{public s", "x"), "open %{public s"},
        {format(false, "trailing %"), "trailing %"},
        {format(false, "len %lq", 1L), "len %lq"},
        // %n stores nothing and writes nothing.
        {format(false, "n%n|%d", static_cast<int*>(nullptr), 5), "n|5"},
        {format(false, "%s|%.3s|%{public}s", static_cast<const char*>(nullptr),
                static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)),
         "(null)|(nu|(null)"},
        {format(false, "%.4P", static_cast<const void*>(nullptr)), "(null)"},
        {format(false, "%P|%d", "abc", 3), "|3"},
        {format(false, nullptr), "(null)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogFormat, HugeWidthsAreBounded) {
    std::string s = format(false, "%999999999d|%.999999999f|%*d|%.*x", 1, 1.0, 2000000000, 2, 2000000000, 2u);
    EXPECT_LE(s.size(), 4 * 4100u);
    EXPECT_EQ(format(false, "%.9999s", "short"), "short");
    EXPECT_EQ(s.back(), '2');
}

}  // namespace
