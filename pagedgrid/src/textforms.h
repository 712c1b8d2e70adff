// Internal text helpers of the table view: UTF-8 code point walking and the
// date-time text forms. Counts are in Unicode code points, not bytes or
// UTF-16 units.
#pragma once
#include <QString>

#include <cstddef>
#include <string>
#include <string_view>

#include "pagedgrid/cellvalue.h"

namespace pagedgrid_detail {

// Byte offset just past the first `limit` code points of a UTF-8 text, or
// std::string_view::npos when the text has at most `limit` code points.
// Stops scanning as soon as the answer is known.
std::size_t utf8_prefix_end(std::string_view text, std::size_t limit);

// Decodes the code point at text[i] and advances i (invalid bytes count as
// one code point each, decoded as U+FFFD).
char32_t utf8_next(std::string_view text, std::size_t& i);

// "YYYY-MM-DD HH:MM:SS", with ".ffffff" appended when with_micro and the
// microseconds are not zero.
std::string format_date_time(CellValue::DateTime value, bool with_micro);

inline QString qstr(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

}  // namespace pagedgrid_detail
