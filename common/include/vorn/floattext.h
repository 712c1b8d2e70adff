// Float text: shortest round-trip digits laid out in the conventional
// "repr" form used throughout the program's texts and JSON documents.
#pragma once
#include <string>

namespace vorn {

// Shortest digits that read back to the same double.
//  - whole values keep ".0" (3.0)
//  - exponent form below 1e-4 and from 1e16 on, with a signed exponent of at
//    least two digits (1e-05, 1.5e+16)
//  - "nan", "inf", "-inf" for the non-finite values
std::string float_text(double value);

// Same as float_text, with the JSON tokens NaN, Infinity and -Infinity for the
// non-finite values.
std::string json_float_text(double value);

}  // namespace vorn
