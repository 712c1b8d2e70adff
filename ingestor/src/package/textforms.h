// Text forms shared by the validation log and the report.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/localtime.h"
#include "vorn/numbertext.h"
#include "vorn/record.h"

namespace ingestor::text {

// A text unchanged; everything else in the record's fixed text form
// (1, 1.5, 2.0, True, False, None).
std::string plain(const vorn::Value& value);

// ['a', 'b'] (the two brackets alone when empty).
std::string name_list(const std::vector<std::string>& names);

// 1234567 -> "1,234,567"; "%.*f"; round(value, 2) of the exact binary value.
using vorn::fixed_point;
using vorn::grouped;
using vorn::round2;

// A local date-time of this machine with microseconds.
using vorn::LocalTime;

// Seconds since the Unix epoch as local date-time, rounded to the
// microsecond. Throws ingestor::Error for NaN, infinities and values that have
// no local date-time (year outside 1..9999).
LocalTime local_from_unix(double seconds);
using vorn::local_now;

}  // namespace ingestor::text
