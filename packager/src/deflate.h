// Deflate streams made ahead of the archive that stores them, so that the
// work can run on several threads and the archive only copies the bytes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace packager::detail {

// A raw deflate stream (level 6) with what a zip entry records of its input.
struct Deflated {
    std::string data;             // the stream
    std::uint64_t size = 0;       // uncompressed bytes
    std::uint64_t comp_size = 0;  // compressed bytes
    std::uint32_t crc = 0;        // CRC-32 of the uncompressed bytes
};

// Deflates the concatenation of `parts` into memory.
Deflated deflate_memory(const std::vector<std::string_view>& parts);

}  // namespace packager::detail
