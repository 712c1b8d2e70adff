/*
 * Compresses a list of byte ranges, taken as one concatenated input, into a raw deflate stream
 * held in memory. The result also carries the CRC-32 and the two sizes that a zip entry records.
 * deflate_memory sums the part sizes, opens a Stream, and runs crc32 over each part. It then hands
 * each part to feed, which pushes it through zlib and appends every output window to the result.
 * Only the last part is fed with finish set.
 */
#include "deflate.h"

#include <zlib.h>

#include <algorithm>

#include "packager/packager.h"

namespace packager::detail {

namespace {

constexpr int kLevel = 6;

struct Stream {
    z_stream z{};
    Stream() {
        // Negative window bits give a raw stream with no zlib header or trailer, which is the form
        // a zip member holds.
        if (deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw Error("deflate: cannot start");
    }
    ~Stream() { deflateEnd(&z); }
};

// Feeds `len` bytes (in pieces zlib's uInt can hold) and calls sink for output.
template <typename Sink>
void feed(Stream& s, const unsigned char* p, std::uint64_t len, bool finish, unsigned char* out, size_t out_size,
          Sink&& sink) {
    constexpr std::uint64_t kMaxIn = 1u << 30;
    do {
        const auto piece = static_cast<uInt>(len > kMaxIn ? kMaxIn : len);
        s.z.next_in = const_cast<unsigned char*>(p);
        s.z.avail_in = piece;
        p += piece;
        len -= piece;
        // Z_FINISH goes only with the last piece of the last part; every earlier piece just adds
        // input.
        const int flush = (finish && len == 0) ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        // The inner loop repeats while deflate fills the whole output window, since more output
        // may be pending, and when finishing it also repeats until Z_STREAM_END.
        do {
            s.z.next_out = out;
            s.z.avail_out = static_cast<uInt>(out_size);
            rc = deflate(&s.z, flush);
            if (rc == Z_STREAM_ERROR) throw Error("deflate failed");
            sink(out, out_size - s.z.avail_out);
        } while (s.z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    } while (len > 0);
}

}  // namespace

Deflated deflate_memory(const std::vector<std::string_view>& parts) {
    Deflated d;
    std::uint64_t total = 0;
    for (auto p : parts) total += p.size();
    Stream s;
    d.data.reserve(static_cast<size_t>(deflateBound(&s.z, static_cast<uLong>(total))));
    unsigned char out[1 << 16];
    uLong crc = crc32(0L, Z_NULL, 0);
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(parts[i].data());
        for (std::uint64_t off = 0; off < parts[i].size();) {
            // crc32 also takes a uInt length, so the checksum runs over 2^30-byte pieces, and the
            // running value carries on across parts.
            const auto n = static_cast<uInt>(std::min<std::uint64_t>(parts[i].size() - off, 1u << 30));
            crc = crc32(crc, p + off, n);
            off += n;
        }
        feed(s, p, parts[i].size(), i + 1 == parts.size(), out, sizeof out,
             [&](const unsigned char* b, size_t n) { d.data.append(reinterpret_cast<const char*>(b), n); });
    }
    // With no parts, one empty finishing call still emits the end block, so the result is a valid
    // empty stream.
    if (parts.empty()) feed(s, nullptr, 0, true, out, sizeof out, [&](const unsigned char* b, size_t n) {
            d.data.append(reinterpret_cast<const char*>(b), n);
        });
    d.size = total;
    d.comp_size = d.data.size();
    d.crc = static_cast<std::uint32_t>(crc);
    return d;
}

}  // namespace packager::detail
