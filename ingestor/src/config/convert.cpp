// One cell value of a JSON document converted for a column by the column's
// type name.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "ingestor/config_import.h"
#include "package/textforms.h"
#include "vorn/jsontext.h"

namespace ingestor {

namespace {

using vorn::Value;

// Column type names are matched exactly as given, so a name outside these lists (a different case
// or spelling included) falls through to the value's text form in convert_value_by_type.
constexpr std::array kIntegerTypes{"integer", "int4", "bigint", "int8", "smallint", "int2"};
constexpr std::array kFloatTypes{"real", "float4", "double precision", "float8", "numeric"};
// to_boolean compares against these after lowercasing the value's text form, so an integer 1 or 0
// also matches through its decimal text.
constexpr std::array kTrueWords{"true", "t", "1", "yes", "y"};
constexpr std::array kFalseWords{"false", "f", "0", "no", "n"};

template <size_t N>
bool one_of(std::string_view s, const std::array<const char*, N>& names) {
    for (const char* n : names)
        if (s == n) return true;
    return false;
}

// Besides a real null, four texts count as null: empty, "NULL", "null" and "[null]"; other
// spellings such as "Null" or " NULL" are not markers and reach the converters.
bool is_null_marker(const Value& v) {
    if (v.is_null()) return true;
    if (!v.is_text()) return false;
    const std::string& t = v.as_text();
    return t.empty() || t == "NULL" || t == "[null]" || t == "null";
}

// Strips ASCII white space at both ends; an all-blank text gives an empty view, e.g. "  42\n"
// gives "42".
std::string_view trimmed(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The value's text form: a text as it is, numbers in decimal (shortest
// round-trip digits for floating numbers), True/False, compact JSON for lists
// and records.
std::string text_form(const Value& v) {
    return v.is_list() || v.is_record() ? vorn::json::write(v) : text::plain(v);
}

// A whole number toward zero; beyond 64 bits its digits as text.
Value truncated(double d) {
    // NaN becomes null, while infinity throws; the exception leaves convert_value_by_type to its
    // caller.
    if (std::isnan(d)) return Value();
    if (std::isinf(d)) throw std::domain_error("无法把无穷大转换为整数");
    const double whole = std::trunc(d);
    // The upper bound is exclusive because 2^63 is exact as a double but does not fit in long
    // long; e.g. 1e19 fails the test and is written in fixed notation as "10000000000000000000".
    if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)
        return Value(static_cast<long long>(whole));
    // The widest finite double in fixed notation has 309 integer digits, so 400 bytes hold it; a
    // failed format gives an empty text.
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, whole, std::chars_format::fixed);
    return Value(std::string(buf, ec == std::errc() ? end : buf));
}

// Declared ahead because to_integer converts number texts with a fraction or an exponent through
// to_float.
Value to_float(const Value& v);

Value to_integer(const Value& v) {
    if (v.is_int()) return v;
    if (v.is_number_text()) {
        // An integer beyond 64 bits keeps its digits; any other such number
        // is a double out of range: infinity (an error) or zero.
        const std::string& t = v.as_number_text();
        if (t.find_first_of(".eE") == std::string::npos) return Value(t);
        // So "1e400" becomes infinity and throws, while "1e-400" becomes 0.0 and then 0.
        return truncated(to_float(v).as_double());
    }
    if (v.is_bool()) return Value(v.as_bool() ? 1 : 0);
    if (v.is_double()) return truncated(v.as_double());
    // Lists and records have no integer form and become null.
    if (!v.is_text()) return Value();
    std::string_view s = trimmed(v.as_text());
    // A text integer is an optional sign followed by digits only, so "12.0" or "1e3" as text
    // becomes null. The '-' stays in what from_chars parses because from_chars accepts a leading
    // minus but not '+'; e.g. " -0042 " gives -42 and "+5" gives 5.
    const bool negative = !s.empty() && s.front() == '-';
    std::string_view digits = !s.empty() && (s.front() == '-' || s.front() == '+') ? s.substr(1) : s;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return Value();
    long long n = 0;
    const std::string_view whole = negative ? s : digits;
    const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), n);
    if (ec == std::errc() && end == whole.data() + whole.size()) return Value(n);
    // An overflowing text such as "99999999999999999999" keeps its digits, with a '-' kept and a
    // '+' dropped.
    return Value(std::string(whole));  // beyond 64 bits: the digits as they are
}

Value to_float(const Value& v) {
    if (v.is_double()) return v;
    if (v.is_int()) return Value(static_cast<double>(v.as_int()));
    if (v.is_bool()) return Value(v.as_bool() ? 1.0 : 0.0);
    if (!v.is_text() && !v.is_number_text()) return Value();
    std::string_view s = trimmed(v.is_text() ? v.as_text() : v.as_number_text());
    // Only one sign is allowed: "--1" and "+-1" give null.
    const bool negative = !s.empty() && s.front() == '-';
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return Value();
    std::string lower(s);
    // ASCII lowercasing lets "INF", "NaN" and "1E5" through.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    double d = 0;
    if (lower == "inf" || lower == "infinity") {
        d = std::numeric_limits<double>::infinity();
    } else if (lower == "nan") {
        d = std::numeric_limits<double>::quiet_NaN();
    } else {
        // The filter rejects any letter other than 'e' before parsing, and the end check below
        // rejects partial parses such as "1.2.3" or "1e".
        if (lower.find_first_not_of("0123456789.e+-") != std::string::npos) return Value();
        const auto [end, ec] = std::from_chars(lower.data(), lower.data() + lower.size(), d);
        if (end != lower.data() + lower.size()) return Value();
        // Out of range, a negative exponent means an underflow to zero; otherwise the result is
        // infinity. The sign is applied afterwards, so "-1e400" gives negative infinity.
        if (ec == std::errc::result_out_of_range) {
            // Beyond the range of a double: infinity, or zero for a tiny value.
            const size_t e = lower.find('e');
            const bool tiny = e != std::string::npos && e + 1 < lower.size() && lower[e + 1] == '-';
            d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (ec != std::errc()) {
            return Value();
        }
    }
    return Value(negative ? -d : d);
}

Value to_boolean(const Value& v) {
    if (v.is_bool()) return v;
    if (v.is_list() || v.is_record()) return Value();
    // Texts are not trimmed here, so " yes " gives null, and a number whose text is 0 gives false.
    std::string word = text_form(v);
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (one_of(word, kTrueWords)) return Value(true);
    if (one_of(word, kFalseWords)) return Value(false);
    return Value();
}

}  // namespace

Value convert_value_by_type(const Value& value, const std::string& column_type) {
    // Null markers are checked before the type, so an empty text becomes null even in a text
    // column.
    if (is_null_marker(value)) return Value();
    if (one_of(column_type, kIntegerTypes)) return to_integer(value);
    if (one_of(column_type, kFloatTypes)) return to_float(value);
    if (column_type == "boolean") return to_boolean(value);
    // Any other type takes the text form, so a record written to such a column becomes compact
    // JSON text.
    return Value(text_form(value));
}

}  // namespace ingestor
