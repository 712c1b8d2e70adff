// NPY array headers, parsed strictly: the magic, versions 1.0, 2.0 and 3.0,
// a header of at most 10,000 bytes holding exactly the keys 'descr',
// 'fortran_order' and 'shape' as NumPy writes them (never evaluated), and only
// plain numeric element types (bool, integers, floats; no objects, strings,
// structured, complex or date types).
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace ingestor::npy {

constexpr size_t kMaxHeaderBytes = 10'000;
constexpr size_t kMaxDimensions = 64;
// Magic (6) + version (2) + a 4-byte header length (versions 2.0 and 3.0).
constexpr size_t kPreludeBytes = 12;

enum class Kind { Bool, Signed, Unsigned, Float };

struct Header {
    Kind kind = Kind::Float;
    size_t item_size = 8;
    bool little_endian = true;
    bool fortran_order = false;
    std::vector<std::uint64_t> shape;
    size_t data_offset = 0;        // first byte of the data
    std::uint64_t count = 0;       // product of the shape
    std::uint64_t data_bytes = 0;  // count * item_size
};

// Parses the header at the start of an NPY file of `total_size` bytes.
// `prefix` holds the file's first bytes, at least min(total_size,
// kPreludeBytes + kMaxHeaderBytes). Checks that the data the shape announces
// is exactly what the file holds after the header. Throws ingestor::Error.
Header parse_header(std::string_view prefix, std::uint64_t total_size);

// Reads one element at p (item_size bytes in the header's byte order) as a
// double, or as an int64 for the integer kinds.
double element_as_double(const Header& h, const unsigned char* p);
// For integer and bool kinds only; unsigned values above INT64_MAX saturate.
std::int64_t element_as_int(const Header& h, const unsigned char* p);

}  // namespace ingestor::npy
