/*
 * Turns cell values into text. It has a small UTF-8 reader that walks code points and finds where
 * a prefix of a given count ends, and it formats date-times through vorn::LocalTime. plain_text
 * gives the text of each cell kind, which the copy actions and the detail dialog use. Two helpers
 * build rows from strings and date-times from separate fields.
 */
#include "pagedgrid/cellvalue.h"

#include "textforms.h"
#include "vorn/floattext.h"
#include "vorn/localtime.h"

namespace pagedgrid_detail {

// Returns the byte offset where the first limit code points end, or npos when the text has no more
// than limit code points. Example: "añb" is 4 bytes and limit is 2. The index runs 0, 1, 3, and
// the count reaches 2 at offset 3, which keeps "añ".
std::size_t utf8_prefix_end(std::string_view text, std::size_t limit) {
    // Fewer bytes than the limit means fewer code points as well.
    if (text.size() <= limit) return std::string_view::npos;
    std::size_t i = 0;
    std::size_t count = 0;
    while (i < text.size()) {
        if (count == limit) return i;
        utf8_next(text, i);
        ++count;
    }
    return std::string_view::npos;
}

// Decodes the code point at byte i and advances i past it. A bad lead byte, a sequence cut off by
// the end, or a bad continuation byte yields U+FFFD and advances i by only one byte, so decoding
// resumes at the next byte.
char32_t utf8_next(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int extra = 0;
    char32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // Bytes i+1 to i+extra must exist, so i+extra must stay below the size. For example, a
    // two-byte lead as the very last byte fails here.
    if (i + static_cast<std::size_t>(extra) >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        const unsigned char cc = byte(i + static_cast<std::size_t>(k));
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

// Splits the time point into a day and a time of day and hands the fields to LocalTime, which
// joins date and time with a space. Without with_micro the microsecond field is zero.
std::string format_date_time(CellValue::DateTime value, bool with_micro) {
    using namespace std::chrono;
    const auto day = floor<days>(value);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> tod{value - day};
    const vorn::LocalTime fields{static_cast<int>(ymd.year()),
                                 static_cast<int>(static_cast<unsigned>(ymd.month())),
                                 static_cast<int>(static_cast<unsigned>(ymd.day())),
                                 static_cast<int>(tod.hours().count()),
                                 static_cast<int>(tod.minutes().count()),
                                 static_cast<int>(tod.seconds().count()),
                                 with_micro ? static_cast<int>(tod.subseconds().count()) : 0};
    return fields.iso(' ');
}

}  // namespace pagedgrid_detail

using namespace pagedgrid_detail;

// Null reads "[null]" and booleans read "True" or "False". Date-times keep their microseconds.
QString CellValue::plain_text() const {
    switch (kind()) {
        case Kind::None: return QStringLiteral("[null]");
        case Kind::Text: return qstr(text());
        case Kind::Integer: return QString::number(integer());
        case Kind::Real: return QString::fromStdString(vorn::float_text(real()));
        case Kind::Boolean: return boolean() ? QStringLiteral("True") : QStringLiteral("False");
        case Kind::DateTime: return QString::fromStdString(format_date_time(date_time(), true));
    }
    return {};
}

// Moves each string into a text cell; the source vector is left empty.
Rows rows_from_texts(std::vector<std::vector<std::string>>&& texts) {
    Rows rows;
    rows.reserve(texts.size());
    for (auto& text_row : texts) {
        Row row;
        row.reserve(text_row.size());
        for (auto& text : text_row) row.emplace_back(std::move(text));
        rows.push_back(std::move(row));
    }
    texts.clear();
    return rows;
}

CellValue::DateTime make_date_time(int year, unsigned month, unsigned day, int hour, int minute, int second,
                                   int microsecond) {
    using namespace std::chrono;
    const local_days d{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    return d + hours{hour} + minutes{minute} + seconds{second} + microseconds{microsecond};
}
