/*
 * Turns a double into text that reads back as the same value: std::to_chars supplies the shortest
 * scientific digits, and float_text then chooses between positional and exponent layout. It spells
 * nan, inf and signed zero itself. json_float_text only swaps the non-finite spellings for NaN and
 * Infinity, and otherwise defers to float_text.
 */
#include "vorn/floattext.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace vorn {

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest scientific digits first; they decide the layout.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    const int exp = std::atoi(sci.c_str() + epos + 1);
    const bool neg = mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);

    std::string out = neg ? "-" : "";
    // Exponent form is used below 1e-4 or from 1e16 up, with at least two exponent digits: 1.5e-7
    // gives digits "15" and exp -7, so the text is 1.5e-07.
    if (exp < -4 || exp >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        const int a = exp < 0 ? -exp : exp;
        if (a < 10) out += '0';
        out += std::to_string(a);
        return out;
    }
    // Small values are zero-padded: 0.00012 has exp -4, so the text is "0.", then three zeros,
    // then "12".
    if (exp < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
        return out;
    }
    const size_t int_len = static_cast<size_t>(exp) + 1;
    // Whole numbers keep a trailing ".0": 1200 gives digits "12" and int_len 4, so the text is
    // "1200.0", while 12.5 splits as "12", ".", "5".
    if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
    }
    return out;
}

std::string json_float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    return float_text(value);
}

}  // namespace vorn
