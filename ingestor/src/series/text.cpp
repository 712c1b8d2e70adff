/*
 * Converts import time stamps between seconds as a double, integer microseconds since the epoch,
 * and text. epoch_micros checks the range and rounds to microseconds. The append_ functions then
 * build UTC text, local text with an offset, or a whole CSV row directly into a caller's string,
 * using fixed-width digit writers and a day-to-calendar conversion. floor_div rounds toward
 * negative infinity, so times before the epoch land on the right day and second.
 */
#include "series/text.h"

#include "package/textforms.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ingestor::series {

namespace {

// 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z in seconds since the epoch.
constexpr double kFirstSecond = -62135596800.0;
constexpr double kEndSecond = 253402300800.0;

inline char* put2(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// Writes exactly width digits and drops higher ones: 12345 with width 4 gives "2345".
inline char* put_digits(char* p, unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

// Calendar fields of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// "YYYY-MM-DD HH:MM:SS" plus ".ffffff" (always, or only when not 0).
char* put_fields(char* p, int year, unsigned month, unsigned day, char sep, unsigned hour, unsigned minute,
                 unsigned second, unsigned micro, bool always_fraction) {
    p = put_digits(p, static_cast<unsigned>(year), 4);
    *p++ = '-';
    p = put2(p, month);
    *p++ = '-';
    p = put2(p, day);
    *p++ = sep;
    p = put2(p, hour);
    *p++ = ':';
    p = put2(p, minute);
    *p++ = ':';
    p = put2(p, second);
    if (always_fraction || micro) {
        *p++ = '.';
        p = put_digits(p, micro, 6);
    }
    return p;
}

struct tm local_tm(std::int64_t seconds) {
    time_t secs = static_cast<time_t>(seconds);
    struct tm t {};
    localtime_r(&secs, &t);
    return t;
}

}  // namespace

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // Moves the truncating quotient down by one when the remainder is non-zero and the signs
    // differ: -7 / 2 gives -3, then -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t epoch_micros(double seconds) {
    if (!std::isfinite(seconds) || seconds < kFirstSecond || seconds >= kEndSecond) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", seconds);
        throw LoadError(std::string("时间戳无效: ") + buf);
    }
    const double whole = std::floor(seconds);
    // The fraction taken from the floored whole second stays in [0, 1e6]. For example, 1.5 gives 1
    // and 500000, while -0.25 gives -1 and 750000, so -250000 micros.
    const double micro = std::nearbyint((seconds - whole) * 1e6);
    const std::int64_t micros = static_cast<std::int64_t>(whole) * kMicrosPerSecond + static_cast<std::int64_t>(micro);
    // Rounding can carry the fraction up to a full 1e6 micros, so the result is checked again
    // against the upper bound.
    if (micros >= static_cast<std::int64_t>(kEndSecond) * kMicrosPerSecond) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", seconds);
        throw LoadError(std::string("时间戳无效: ") + buf);
    }
    return micros;
}

void append_utc_text(std::string& out, std::int64_t micros) {
    const std::int64_t secs = floor_div(micros, kMicrosPerSecond);
    // For -1 micro, secs is -1 and micro is 999999; then days is -1 and sod is 86399, so the text
    // shows 23:59:59.999999 of the previous day.
    const auto micro = static_cast<unsigned>(micros - secs * kMicrosPerSecond);
    const std::int64_t days = floor_div(secs, 86400);
    const auto sod = static_cast<unsigned>(secs - days * 86400);
    int y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[40];
    char* p = put_fields(buf, y, m, d, ' ', sod / 3600, sod / 60 % 60, sod % 60, micro, true);
    *p++ = '+';
    *p++ = '0';
    *p++ = '0';
    out.append(buf, p);
}

std::string utc_text(std::int64_t micros) {
    std::string s;
    append_utc_text(s, micros);
    return s;
}

void append_value_text(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char buf[32];
    // to_chars with no precision gives the shortest text that reads back as the same double.
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_row(std::string& out, std::int64_t micros, std::int32_t tag, double value) {
    append_utc_text(out, micros);
    out += ',';
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, tag);
    out.append(buf, r.ptr);
    out += ',';
    append_value_text(out, value);
    out += ",\n";
}

void append_local_text_with_offset(std::string& out, std::int64_t micros) {
    const std::int64_t secs = floor_div(micros, kMicrosPerSecond);
    const auto micro = static_cast<unsigned>(micros - secs * kMicrosPerSecond);
    const struct tm t = local_tm(secs);
    char buf[48];
    char* p = put_fields(buf, t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday),
                         ' ', static_cast<unsigned>(t.tm_hour), static_cast<unsigned>(t.tm_min),
                         static_cast<unsigned>(t.tm_sec), micro, false);
    // The offset east of UTC, in seconds: 19800 prints "+05:30" and -18000 prints "-05". Seconds
    // appear only when the offset has them.
    const long off = t.tm_gmtoff;
    const unsigned a = static_cast<unsigned>(off < 0 ? -off : off);
    *p++ = off < 0 ? '-' : '+';
    p = put2(p, a / 3600);
    if (a % 3600) {
        *p++ = ':';
        p = put2(p, a / 60 % 60);
        if (a % 60) {
            *p++ = ':';
            p = put2(p, a % 60);
        }
    }
    out.append(buf, p);
}

std::string local_text(std::int64_t micros, char separator) {
    return text::local_from_unix(static_cast<double>(micros) / 1e6).iso(separator);
}

}  // namespace ingestor::series
