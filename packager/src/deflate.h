// Zip members whose deflate stream is made ahead of the archive's close, so
// that the work can run on several threads and libzip only copies the bytes.
#pragma once
#include <zip.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace packager::detail {

// A raw deflate stream (level 6) with what a zip entry records of its input.
struct Deflated {
    std::string data;  // the stream, when held in memory
    std::string path;  // or the file holding it
    std::uint64_t size = 0;       // uncompressed bytes
    std::uint64_t comp_size = 0;  // compressed bytes
    std::uint32_t crc = 0;        // CRC-32 of the uncompressed bytes
};

// Deflates the concatenation of `parts` into memory.
Deflated deflate_memory(const std::vector<std::string_view>& parts);
// Deflates the file `in` into the file `out` (mode 0600).
Deflated deflate_file(const std::string& in, const std::string& out);
// Adds a member that libzip stores as it is (method deflate, no second pass).
void add_deflated_member(zip_t* za, const std::string& name, Deflated deflated);

}  // namespace packager::detail
