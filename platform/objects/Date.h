#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A point in time as seconds since the reference date 2001-01-01 00:00:00 UTC, the form in
// which property lists store dates.
struct Date {
    // Seconds between the Unix epoch and the reference date.
    static constexpr double kReferenceToUnix = 978307200.0;

    double secondsSinceReference = 0;

    static Date now();
    static Date fromUnixTime(double seconds) { return Date{seconds - kReferenceToUnix}; }
    double unixTime() const { return secondsSinceReference + kReferenceToUnix; }

    // "2001-01-01T00:00:00Z" (whole seconds, UTC), the property-list text form.
    std::string iso8601() const;
    // Parses the form above; nothing for any other text.
    static std::optional<Date> parseISO8601(std::string_view text);

    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace platform
