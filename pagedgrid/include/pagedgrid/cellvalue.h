// One cell of a paginated table: none (NULL), text, integer, real, boolean or
// a local date-time to the microsecond.
//
// Rows loaded from the database hold only display texts ("[null]" for NULL),
// so text is by far the most common kind. Texts are kept as UTF-8 in a
// std::string: short texts need no allocation at all, a query result's texts
// can be moved in without conversion, and a million-row data set stays lean.
// Display conversion to QString happens only for the cells of the page shown.
#pragma once
#include <QMetaType>
#include <QString>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

class CellValue {
public:
    enum class Kind { None, Text, Integer, Real, Boolean, DateTime };
    // Local wall-clock time without zone, microsecond resolution.
    using DateTime = std::chrono::local_time<std::chrono::microseconds>;

    // None (NULL).
    CellValue() = default;
    CellValue(std::nullptr_t) {}
    // Text (UTF-8).
    CellValue(std::string text) : v_(std::move(text)) {}
    CellValue(std::string_view text) : v_(std::string(text)) {}
    CellValue(const char* text) : v_(std::string(text)) {}
    CellValue(const QString& text) : v_(text.toStdString()) {}
    // Integer (any integral type except bool).
    template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    CellValue(I value) : v_(static_cast<std::int64_t>(value)) {}
    CellValue(double value) : v_(value) {}
    CellValue(bool value) : v_(value) {}
    CellValue(DateTime value) : v_(value) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_none() const { return kind() == Kind::None; }
    bool is_text() const { return kind() == Kind::Text; }
    // Integer, real or boolean.
    bool is_number_like() const {
        const Kind k = kind();
        return k == Kind::Integer || k == Kind::Real || k == Kind::Boolean;
    }
    // None, or the text "[null]" with which query results mark NULL.
    bool is_null_like() const { return is_none() || (is_text() && text() == "[null]"); }

    const std::string& text() const { return std::get<std::string>(v_); }
    std::int64_t integer() const { return std::get<std::int64_t>(v_); }
    double real() const { return std::get<double>(v_); }
    bool boolean() const { return std::get<bool>(v_); }
    DateTime date_time() const { return std::get<DateTime>(v_); }

    // The plain text form used for copying, the detail dialog and tooltips:
    // texts unchanged, integers in decimal, reals in shortest round-trip form
    // ("5.0", "57.32"), booleans "True"/"False", date-times
    // "YYYY-MM-DD HH:MM:SS" plus ".ffffff" when the microseconds are not zero,
    // none as "[null]".
    QString plain_text() const;

    bool operator==(const CellValue& other) const { return v_ == other.v_; }
    bool operator!=(const CellValue& other) const { return !(v_ == other.v_); }

private:
    // Order must match Kind.
    std::variant<std::monostate, std::string, std::int64_t, double, bool, DateTime> v_;
};

// A row: cells in column order; it may be shorter or longer than the header list.
using Row = std::vector<CellValue>;
using Rows = std::vector<Row>;

// Turns query-result rows (display texts) into table rows, moving the texts.
Rows rows_from_texts(std::vector<std::vector<std::string>>&& texts);

// Builds a date-time cell value from its parts (local time).
CellValue::DateTime make_date_time(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                                   int second = 0, int microsecond = 0);

Q_DECLARE_METATYPE(CellValue)
