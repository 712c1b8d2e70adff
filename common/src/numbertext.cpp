#include "vorn/numbertext.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vorn {

std::string grouped(std::int64_t n) {
    // The magnitude as unsigned, so that the smallest value has one too.
    const unsigned long long mag =
        n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    const std::string digits = std::to_string(mag);
    std::string out = n < 0 ? "-" : "";
    const size_t len = digits.size();
    for (size_t i = 0; i < len; ++i) {
        if (i && (len - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string fixed_point(double value, int decimals) {
    char buf[400];  // the largest double has 309 digits before the point
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

double round2(double value) {
    if (!std::isfinite(value)) return value;
    return std::strtod(fixed_point(value, 2).c_str(), nullptr);
}

}  // namespace vorn
