// Fuzz target: the NPY header parser on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingestor/error.h"
#include "package/npy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        // The header is parsed against the whole input. The first element is read only when count
        // is positive, and as an integer only for non-Float kinds. The volatile stores keep those
        // reads from being dropped. ingestor::Error is expected and swallowed; anything else ends
        // the run.
        const auto h = ingestor::npy::parse_header(bytes, size);
        if (h.count > 0) {
            const auto* first = data + h.data_offset;
            volatile double d = ingestor::npy::element_as_double(h, first);
            (void)d;
            if (h.kind != ingestor::npy::Kind::Float) {
                volatile std::int64_t i = ingestor::npy::element_as_int(h, first);
                (void)i;
            }
        }
    } catch (const ingestor::Error&) {
    }
    return 0;
}
