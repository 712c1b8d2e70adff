// The array file loader: time_stamp, tag_id and value of one NPZ archive,
// streamed member by member through the hardened zip reader. The three
// headers are checked (against their members' sizes and against each other's
// lengths) before any array is decoded, and nothing is allocated beyond the
// rows the arrays hold.
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "ingestor/package.h"
#include "package/npy.h"

namespace ingestor {

namespace {

// Converts one element of the stored type into the column's type.
template <typename Out>
struct Convert;

template <>
struct Convert<double> {
    static double from(const npy::Header& h, const unsigned char* p) { return npy::element_as_double(h, p); }
    static bool raw(const npy::Header& h) {
        return h.kind == npy::Kind::Float && h.item_size == 8 && h.little_endian &&
               std::endian::native == std::endian::little;
    }
};

template <>
struct Convert<std::int32_t> {
    static std::int32_t from(const npy::Header& h, const unsigned char* p) {
        constexpr auto lo = std::numeric_limits<std::int32_t>::min();
        constexpr auto hi = std::numeric_limits<std::int32_t>::max();
        if (h.kind == npy::Kind::Float) {
            const double d = npy::element_as_double(h, p);
            if (!std::isfinite(d) || d != std::trunc(d) || d < lo || d > hi)
                throw Error("tag_id value is not a 32-bit integer: " + std::to_string(d));
            return static_cast<std::int32_t>(d);
        }
        const std::int64_t v = npy::element_as_int(h, p);
        if (v < lo || v > hi || (h.kind == npy::Kind::Unsigned && v == std::numeric_limits<std::int64_t>::max()))
            throw Error("tag_id value is not a 32-bit integer: " + std::to_string(v));
        return static_cast<std::int32_t>(v);
    }
    static bool raw(const npy::Header& h) {
        return h.kind == npy::Kind::Signed && h.item_size == 4 && h.little_endian &&
               std::endian::native == std::endian::little;
    }
};

// The header of one array member, read from the member's first bytes alone:
// nothing of its data is inflated.
npy::Header read_header(const ZipReader& zip, std::uint64_t index, std::string_view array) {
    const std::uint64_t size = zip.members()[index].size;
    try {
        return npy::parse_header(zip.head(index, npy::kPreludeBytes + npy::kMaxHeaderBytes), size);
    } catch (const Error& e) {
        throw Error(std::string(array) + ".npy: " + e.what());
    }
}

// Receives a member's bytes block by block, skips the header that was checked
// before, and converts the data element by element into `out`.
template <typename Out>
class ArrayReader {
public:
    ArrayReader(std::string_view array, const npy::Header& header)
        : array_(array), header_(header), skip_(header.data_offset) {
        out_.resize(static_cast<size_t>(header.count));
    }

    void feed(const char* p, size_t n) {
        const size_t skipped = std::min(n, skip_);
        skip_ -= skipped;
        data(reinterpret_cast<const unsigned char*>(p + skipped), n - skipped);
    }

    std::vector<Out> finish() {
        if (skip_ != 0 || filled_ != header_.count || !carry_.empty()) fail("truncated data");
        return std::move(out_);
    }

private:
    [[noreturn]] void fail(const std::string& why) const { throw Error(array_ + ".npy: " + why); }

    void data(const unsigned char* p, size_t n) {
        const size_t item = header_.item_size;
        if (!carry_.empty()) {
            const size_t take = std::min(n, item - carry_.size());
            carry_.insert(carry_.end(), p, p + take);
            p += take;
            n -= take;
            if (carry_.size() < item) return;
            put(carry_.data(), 1);
            carry_.clear();
        }
        const size_t whole = n / item;
        put(p, whole);
        carry_.assign(p + whole * item, p + n);
    }

    void put(const unsigned char* p, size_t elements) {
        if (elements == 0) return;
        if (filled_ + elements > out_.size()) fail("more data than its shape");
        Out* dst = out_.data() + filled_;
        if (Convert<Out>::raw(header_)) {
            std::memcpy(dst, p, elements * sizeof(Out));
        } else {
            const size_t item = header_.item_size;
            for (size_t i = 0; i < elements; ++i) dst[i] = Convert<Out>::from(header_, p + i * item);
        }
        filled_ += elements;
    }

    std::string array_;
    npy::Header header_;
    size_t skip_;
    std::vector<unsigned char> carry_;
    std::vector<Out> out_;
    size_t filled_ = 0;
};

template <typename Out>
std::vector<Out> read_array(const ZipReader& zip, std::uint64_t index, std::string_view array,
                            const npy::Header& header) {
    ArrayReader<Out> reader(array, header);
    zip.stream(index, [&](const char* p, size_t n) { reader.feed(p, n); });
    return reader.finish();
}

SeriesRows load_from(const ZipReader& zip) {
    static constexpr std::string_view kRequired[] = {"time_stamp", "tag_id", "value"};
    std::uint64_t index[3] = {};
    std::string missing;
    for (int i = 0; i < 3; ++i) {
        const auto found = zip.find(std::string(kRequired[i]) + ".npy");
        if (found) index[i] = *found;
        else missing += (missing.empty() ? "'" : ", '") + std::string(kRequired[i]) + "'";
    }
    if (!missing.empty()) throw Error("npz文件缺少必需字段: [" + missing + "]");

    // Every length is known from the headers before any array is decoded, so
    // a lying or mismatched array costs nothing but its header.
    npy::Header header[3];
    for (int i = 0; i < 3; ++i) header[i] = read_header(zip, index[i], kRequired[i]);
    if (header[0].shape.size() != 1) throw Error("time_stamp.npy: array must be one-dimensional");
    const std::uint64_t length = header[0].count;
    for (int i = 1; i < 3; ++i) {
        const std::string name = std::string(kRequired[i]) + ".npy: ";
        if (header[i].shape.size() > 1) throw Error(name + "array must be one-dimensional");
        if (header[i].count != length && header[i].count != 1)
            throw Error(name + "holds " + std::to_string(header[i].count) + " elements, expected " +
                        std::to_string(length) + " or 1");
    }

    // A one-element tag_id or value stays one element: it stands for every row.
    SeriesRows rows;
    rows.time_stamp = read_array<double>(zip, index[0], kRequired[0], header[0]);
    rows.tag_id = read_array<std::int32_t>(zip, index[1], kRequired[1], header[1]);
    rows.value = read_array<double>(zip, index[2], kRequired[2], header[2]);
    return rows;
}

}  // namespace

SeriesRows load_npz_file(const std::string& filepath) {
    std::error_code ec;
    if (!std::filesystem::exists(filepath, ec)) throw FileNotFoundError("文件不存在: " + filepath);
    if (!filepath.ends_with(".npz")) throw Error("文件必须是npz格式: " + filepath);
    const ZipReader zip(filepath);
    return load_from(zip);
}

SeriesRows load_npz_file(const NpzBuffer& buffer) {
    const ZipReader zip = ZipReader::from_bytes(buffer.bytes);
    return load_from(zip);
}

}  // namespace ingestor
