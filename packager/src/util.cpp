/*
 * Converts the packager's DateTime to and from text, makes private temporary directories and keeps
 * per-thread stage timings. The ISO and SQL forms append a ±HH:MM[:SS] suffix from offset_text
 * when utc_offset_seconds holds a value. stamp gives a compact form for file names, and
 * parse_server_timestamptz reads the server's timestamptz text back into the same fields.
 * stage_times is thread_local, so last_stage_times returns only the timings gathered on the
 * calling thread.
 */
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "internal.h"
#include "vorn/localtime.h"
#include "vorn/numbertext.h"

namespace packager {

namespace {

std::string two(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// Works on the absolute value so the sign is printed once, and seconds appear only when nonzero:
// -12600 gives -03:30, and 20715 gives +05:45:15.
std::string offset_text(int offset) {
    std::string out = offset < 0 ? "-" : "+";
    const int a = offset < 0 ? -offset : offset;
    out += two(a / 3600) + ":" + two(a / 60 % 60);
    if (a % 60) out += ":" + two(a % 60);
    return out;
}

DateTime from_local(const vorn::LocalTime& t) {
    return DateTime{t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond, std::nullopt};
}

}  // namespace

std::string DateTime::iso_text(char separator) const {
    std::string out = vorn::LocalTime{year, month, day, hour, minute, second, microsecond}.iso(separator);
    if (utc_offset_seconds) out += offset_text(*utc_offset_seconds);
    return out;
}

// Fixed-width form such as 20250724_080000. Microseconds and offset are dropped, so two times
// within one second give the same text.
std::string DateTime::stamp() const {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", year, month, day, hour, minute, second);
    return buf;
}

std::string DateTime::sql_text() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", year, month, day, hour, minute, second,
                  microsecond);
    std::string out = buf;
    if (utc_offset_seconds) out += offset_text(*utc_offset_seconds);
    return out;
}

DateTime DateTime::now_local() { return from_local(vorn::local_now()); }

DateTime DateTime::from_unix_local(double seconds) {
    const std::optional<vorn::LocalTime> t = vorn::local_from_unix(seconds);
    if (!t) throw Error("time stamp out of range: " + std::to_string(seconds));
    return from_local(*t);
}

// tm_isdst = -1 lets mktime work out whether daylight time applies at this wall-clock time. The
// offset it stores in tm_gmtoff goes into a copy of this value, whose date fields stay as they
// were even if mktime normalised t.
DateTime DateTime::with_local_offset() const {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    mktime(&t);
    DateTime out = *this;
    out.utc_offset_seconds = static_cast<int>(t.tm_gmtoff);
    return out;
}

namespace detail {

std::string grouped(std::int64_t n) { return vorn::grouped(n); }

std::string two_decimals(double v) { return vorn::fixed_point(v, 2); }

double round2(double v) { return vorn::round2(v); }

bool parse_server_timestamptz(std::string_view s, DateTime& out) {
    // YYYY-MM-DD HH:MM:SS[.f{1,6}](+|-)HH[:MM[:SS]]
    auto num = [&](size_t pos, size_t len, int& v) {
        if (pos + len > s.size()) return false;
        v = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        return true;
    };
    DateTime d;
    // Checks the fixed separators up front. 22 is the 19 date-time characters plus a sign and two
    // offset-hour digits, the shortest text the pattern allows.
    if (s.size() < 22 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
    if (!num(0, 4, d.year) || !num(5, 2, d.month) || !num(8, 2, d.day) || !num(11, 2, d.hour) ||
        !num(14, 2, d.minute) || !num(17, 2, d.second))
        return false;
    size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0, micro = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (digits >= 6) return false;
            micro = micro * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return false;
        // Pads the fraction to microseconds: .5 gives 500000 and .25 gives 250000. A seventh digit
        // was already refused above.
        for (; digits < 6; ++digits) micro *= 10;
        d.microsecond = micro;
    }
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int h = 0, m = 0, sec = 0;
    if (!num(pos, 2, h)) return false;
    pos += 2;
    // Offset minutes and seconds are each optional, but each needs ':' and two digits; -05:45
    // gives -(5*3600 + 45*60) = -20700.
    if (pos < s.size()) {
        if (s[pos] != ':' || !num(pos + 1, 2, m)) return false;
        pos += 3;
    }
    if (pos < s.size()) {
        if (s[pos] != ':' || !num(pos + 1, 2, sec)) return false;
        pos += 3;
    }
    if (pos != s.size()) return false;
    d.utc_offset_seconds = sign * (h * 3600 + m * 60 + sec);
    // out is written only on success, so a failed parse leaves the caller's value untouched.
    out = d;
    return true;
}

// mkdtemp fills the six X's and creates the directory with mode 0700. An empty parent leaves the
// template relative to the working directory, and a failure throws system_error carrying errno.
std::string make_private_dir(const std::string& parent, const std::string& prefix) {
    std::string tmpl = parent;
    if (!tmpl.empty() && tmpl.back() != '/') tmpl += '/';
    tmpl += prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    return std::string(buf.data());
}

StageTimes& stage_times() {
    thread_local StageTimes times;
    return times;
}

}  // namespace detail

StageTimes last_stage_times() { return detail::stage_times(); }

}  // namespace packager
