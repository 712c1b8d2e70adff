#include "package/textforms.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "ingestor/error.h"

namespace ingestor::text {

std::string plain(const vorn::Value& value) {
    if (value.is_text()) return value.as_text();
    return value.repr();
}

std::string name_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += vorn::repr_text(names[i]);
    }
    return out + "]";
}

std::string grouped(std::int64_t n) {
    const bool negative = n < 0;
    std::string digits = std::to_string(n);
    if (negative) digits.erase(0, 1);
    std::string out;
    const size_t len = digits.size();
    for (size_t i = 0; i < len; ++i) {
        if (i && (len - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

double round2(double value) {
    if (!std::isfinite(value)) return value;
    return std::strtod(fixed(value, 2).c_str(), nullptr);
}

namespace {

// Days from 0001-01-01 (proleptic Gregorian) to the given date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;  // days since 1970-01-01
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

namespace {

LocalTime from_tm(const std::tm& tm, int microsecond) {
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

LocalTime local_from_unix(double seconds) {
    // Years 1 to 9999 only, as a calendar date-time can hold.
    constexpr double kLow = -62135596800.0 + 86400.0;
    constexpr double kHigh = 253402300799.0 - 86400.0;
    if (!std::isfinite(seconds) || seconds < kLow || seconds > kHigh)
        throw Error("time stamp out of range: " + std::to_string(seconds));
    const double whole = std::floor(seconds);
    auto us = static_cast<std::int64_t>(std::nearbyint((seconds - whole) * 1e6));
    auto secs = static_cast<std::time_t>(whole);
    if (us >= 1'000'000) {
        secs += 1;
        us -= 1'000'000;
    }
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) throw Error("time stamp out of range: " + std::to_string(seconds));
    const LocalTime t = from_tm(tm, static_cast<int>(us));
    if (t.year < 1 || t.year > 9999) throw Error("time stamp out of range: " + std::to_string(seconds));
    return t;
}

LocalTime local_now() {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
    std::int64_t frac = us % 1'000'000;
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    return from_tm(tm, static_cast<int>(frac));
}

}  // namespace ingestor::text
