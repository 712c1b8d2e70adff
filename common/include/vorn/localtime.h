// This machine's local wall-clock time, broken down, with microseconds.
//
//     const vorn::LocalTime t = vorn::local_now();
//     t.iso();                                  // "2025-07-25T08:00:00.250000"
//     if (auto u = vorn::local_from_unix(1753401600.25)) u->iso(' ');
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

// A calendar date-time without a zone.
struct LocalTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;

    // The calendar fields as microseconds from 1970-01-01 00:00 (no zone), for
    // ordering and differences of wall-clock values.
    std::int64_t calendar_us() const;
    // ISO 8601 extended form; ".ffffff" only when the microseconds are not 0.
    std::string iso(char separator = 'T') const;
};

// Seconds since the Unix epoch as this machine's local date-time, rounded to
// the nearest microsecond. Nothing for NaN, infinities and seconds the C
// library cannot break down (beyond its time or year range).
std::optional<LocalTime> local_from_unix(double seconds);

// This machine's local date-time now.
LocalTime local_now();

}  // namespace vorn
