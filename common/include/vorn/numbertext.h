// Number texts of the log lines and summaries.
#pragma once
#include <cstdint>
#include <string>

namespace vorn {

// 1234567 -> "1,234,567", -1234 -> "-1,234".
std::string grouped(std::int64_t n);

// Fixed-point text with `decimals` digits after the point ("%.*f").
std::string fixed_point(double value, int decimals);

// round(value, 2) of the exact binary value, ties to even (0.125 -> 0.12,
// 2.675 -> 2.67 as its binary value lies below the tie); non-finite values
// unchanged.
double round2(double value);

}  // namespace vorn
