/*
 * Converts Unix seconds or the system clock into broken-down local time through localtime_r, and
 * maps such a time back to a microsecond count on the proleptic Gregorian calendar. Fractions are
 * rounded to microseconds and carried into the whole second before the time zone lookup.
 * calendar_us applies no time zone and treats the fields as if they were UTC.
 */
#include "vorn/localtime.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace vorn {

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Moving January and February to the end of the previous year puts the leap day last in each
    // year: 2000-03-01 gives era 5, yoe 0, doy 0 and a result of 11017.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The broken-down local time of whole seconds since the epoch.
std::optional<LocalTime> local_at(std::time_t secs, int microsecond) {
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) return std::nullopt;
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.microsecond = microsecond;
    return t;
}

}  // namespace

std::int64_t LocalTime::calendar_us() const {
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return ((days * 24 + hour) * 60 + minute) * 60'000'000LL + second * 1'000'000LL + microsecond;
}

std::string LocalTime::iso(char separator) const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", year, month, day, separator, hour, minute, second);
    std::string out = buf;
    if (microsecond != 0) {
        std::snprintf(buf, sizeof buf, ".%06d", microsecond);
        out += buf;
    }
    return out;
}

std::optional<LocalTime> local_from_unix(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    double whole = std::floor(seconds);
    auto us = static_cast<std::int64_t>(std::nearbyint((seconds - whole) * 1e6));
    // Rounding can reach a full second, as 0.9999996 does, so the microseconds carry into the
    // whole seconds.
    if (us >= 1'000'000) {
        whole += 1;
        us -= 1'000'000;
    }
    // -2^63 is exact as a double; every whole number below 2^63 fits.
    constexpr double kLimit = -static_cast<double>(std::numeric_limits<std::int64_t>::min());
    if (whole < -kLimit || whole >= kLimit) return std::nullopt;
    return local_at(static_cast<std::time_t>(whole), static_cast<int>(us));
}

LocalTime local_now() {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
    std::int64_t frac = us % 1'000'000;
    // Integer division truncates toward zero, so before the epoch the remainder comes out negative
    // and is moved into the previous second.
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    // If localtime_r fails, a default LocalTime is returned instead of an empty optional.
    return local_at(secs, static_cast<int>(frac)).value_or(LocalTime{});
}

}  // namespace vorn
