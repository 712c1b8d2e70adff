// Texts of the time-series import: row text for COPY, bound time texts, and
// the local date-time, count and duration texts of the log and summaries.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "ingestor/series.h"

namespace ingestor::series {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerHour = 3600 * kMicrosPerSecond;
constexpr std::int64_t kMicrosPerDay = 24 * kMicrosPerHour;

// Seconds since the Unix epoch rounded to the nearest microsecond. Throws
// LoadError for a value that is not finite or lies outside the years 1 to 9999.
std::int64_t epoch_micros(double seconds);

// "YYYY-MM-DD HH:MM:SS.ffffff+00": the instant in UTC with an explicit offset,
// so the server reads the same instant whatever its TimeZone setting.
void append_utc_text(std::string& out, std::int64_t micros);
std::string utc_text(std::int64_t micros);
inline std::string utc_text(Instant t) { return utc_text(t.time_since_epoch().count()); }

// Shortest text that reads back as the same double ("nan", "inf", "-inf" for
// the non-finite values); the server reads it as the nearest real.
void append_value_text(std::string& out, double value);

// One row line "<time>,<tag>,<value>,\n" of the batch loader; the empty last
// field is the NULL of value_quality.
void append_row(std::string& out, std::int64_t micros, std::int32_t tag, double value);

// Local wall-clock time of the instant with this machine's UTC offset at that
// instant: "YYYY-MM-DD HH:MM:SS[.ffffff]+HH[:MM]" (fraction only when not 0).
void append_local_text_with_offset(std::string& out, std::int64_t micros);

// Local date-time "YYYY-MM-DD<sep>HH:MM:SS[.ffffff]" without offset (fraction
// only when the microseconds are not 0).
std::string local_text(std::int64_t micros, char separator = 'T');
inline std::string local_text(Instant t, char separator = 'T') {
    return local_text(t.time_since_epoch().count(), separator);
}

// Floor division for the day alignment of microsecond counts.
std::int64_t floor_div(std::int64_t a, std::int64_t b);

}  // namespace ingestor::series
