/*
 * Converts between seconds since the reference date and fixed-width UTC text, going through a day
 * count from 1970-01-01. iso8601() floors to whole seconds, splits off the days and asks
 * civilFromDays() for the calendar date; parseISO8601() validates first and then takes the
 * opposite way through daysFromCivil(). Nothing here keeps state or depends on locale or time
 * zone.
 */
#include "platform/objects/Date.h"

#include <chrono>
#include <cmath>
#include <cstdint>

namespace platform {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day comes last and January and February belong to
    // the year before. 2001-01-01 becomes era 5, day 306 of the era, hence 730485 + 306 - 719468 =
    // 11323.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365; the era's last day, 146096, gives 399 rather
    // than 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

}  // namespace

Date Date::now() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return fromUnixTime(std::chrono::duration<double>(t).count());
}

std::string Date::iso8601() const {
    double u = std::floor(unixTime());
    // Years outside 0..9999 have no four-digit form; clamp rather than print nonsense.
    constexpr double kMin = -62167219200.0, kMax = 253402300799.0;
    // Written as a negation so that NaN, which fails every ordering test, is clamped too instead
    // of reaching the integer cast.
    if (!(u >= kMin)) u = kMin;
    if (u > kMax) u = kMax;
    auto secs = static_cast<int64_t>(u);
    // Rounds down for negative times: second -1 is day -1 with 86399 left, 1969-12-31T23:59:59Z.
    int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    auto rem = static_cast<unsigned>(secs - days * 86400);
    int64_t y;
    unsigned m, d;
    civilFromDays(days, &y, &m, &d);
    // Fixed-width digits by hand: formatting through snprintf cost more than the rest of a
    // date's XML.
    std::string text(20, 'Z');
    // The string starts as all Z, so the final character is already in place.
    char* out = text.data();
    auto two = [](char* p, unsigned v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    auto year = static_cast<unsigned>(y);
    two(out, year / 100);
    two(out + 2, year % 100);
    out[4] = '-';
    two(out + 5, m);
    out[7] = '-';
    two(out + 8, d);
    out[10] = 'T';
    two(out + 11, rem / 3600);
    out[13] = ':';
    two(out + 14, rem / 60 % 60);
    out[16] = ':';
    two(out + 17, rem % 60);
    return text;
}

std::optional<Date> Date::parseISO8601(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
        t[19] != 'Z')
        return std::nullopt;
    auto num = [&](size_t pos, size_t len, int64_t* out) {
        int64_t v = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            v = v * 10 + (t[i] - '0');
        }
        *out = v;
        return true;
    };
    int64_t y, mo, d, h, mi, s;
    if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d) || !num(11, 2, &h) || !num(14, 2, &mi) ||
        !num(17, 2, &s))
        return std::nullopt;
    // February 29 passes the table and is settled by the leap test below.
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 59) return std::nullopt;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return std::nullopt;
    int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    return fromUnixTime(static_cast<double>(days * 86400 + h * 3600 + mi * 60 + s));
}

}  // namespace platform
