/*
 * Renders record values as report text: text stays as it is and other values use their repr. Also
 * quotes name lists and turns epoch seconds into local date-times, refusing instants outside years
 * 1 to 9999.
 */
#include "package/textforms.h"

#include <optional>
#include <string>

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

LocalTime local_from_unix(double seconds) {
    // Years 1 to 9999 only, as a calendar date-time can hold.
    constexpr double kLow = -62135596800.0 + 86400.0;
    constexpr double kHigh = 253402300799.0 - 86400.0;
    std::optional<LocalTime> t;
    // NaN fails both comparisons and leaves t empty, so it throws. The one-day margin keeps a
    // local offset from crossing the calendar limits, and the year test catches anything left.
    if (seconds >= kLow && seconds <= kHigh) t = vorn::local_from_unix(seconds);
    if (!t || t->year < 1 || t->year > 9999) throw Error("time stamp out of range: " + std::to_string(seconds));
    return *t;
}

}  // namespace ingestor::text
