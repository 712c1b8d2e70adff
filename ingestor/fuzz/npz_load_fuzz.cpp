// Fuzz target: the array file loader on an in-memory archive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingestor/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    try {
        const ingestor::SeriesRows rows =
            ingestor::load_npz_file(ingestor::NpzBuffer{std::string_view(reinterpret_cast<const char*>(data), size)});
        if (!rows.consistent()) __builtin_trap();
    } catch (const ingestor::Error&) {
    }
    return 0;
}
