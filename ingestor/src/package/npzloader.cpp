// The array file loader: time_stamp, tag_id and value of one NPZ archive,
// streamed member by member through the hardened zip reader. Nothing is
// allocated for an array before its header has been checked against the
// member's size.
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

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

// Receives a member's bytes block by block: first the header, then the data,
// converted element by element into `out`.
template <typename Out>
class ArrayReader {
public:
    ArrayReader(std::string_view array, std::uint64_t member_size, std::optional<std::uint64_t> expected_length)
        : array_(array), member_size_(member_size), expected_(expected_length) {
        needed_ = static_cast<size_t>(std::min<std::uint64_t>(member_size, npy::kPreludeBytes + npy::kMaxHeaderBytes));
    }

    void feed(const char* p, size_t n) {
        if (!header_) {
            const size_t take = std::min(n, needed_ - prefix_.size());
            prefix_.append(p, take);
            p += take;
            n -= take;
            if (prefix_.size() < needed_) return;
            start();
            const std::string_view rest = std::string_view(prefix_).substr(header_->data_offset);
            data(reinterpret_cast<const unsigned char*>(rest.data()), rest.size());
            prefix_.clear();
            prefix_.shrink_to_fit();
        }
        data(reinterpret_cast<const unsigned char*>(p), n);
    }

    std::vector<Out> finish() {
        if (!header_) start();  // an empty or truncated member fails here
        if (filled_ != header_->count || !carry_.empty()) fail("truncated data");
        return std::move(out_);
    }

private:
    [[noreturn]] void fail(const std::string& why) const { throw Error(array_ + ".npy: " + why); }

    void start() {
        try {
            header_ = npy::parse_header(prefix_, member_size_);
        } catch (const Error& e) {
            fail(e.what());
        }
        const auto& h = *header_;
        if (!expected_) {
            if (h.shape.size() != 1) fail("array must be one-dimensional");
        } else {
            if (h.shape.size() > 1) fail("array must be one-dimensional");
            if (h.count != *expected_ && h.count != 1)
                fail("holds " + std::to_string(h.count) + " elements, expected " + std::to_string(*expected_) +
                     " or 1");
        }
        out_.resize(static_cast<size_t>(h.count));
    }

    void data(const unsigned char* p, size_t n) {
        const auto& h = *header_;
        const size_t item = h.item_size;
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
        if (Convert<Out>::raw(*header_)) {
            std::memcpy(dst, p, elements * sizeof(Out));
        } else {
            const size_t item = header_->item_size;
            for (size_t i = 0; i < elements; ++i) dst[i] = Convert<Out>::from(*header_, p + i * item);
        }
        filled_ += elements;
    }

    std::string array_;
    std::uint64_t member_size_;
    std::optional<std::uint64_t> expected_;
    size_t needed_ = 0;
    std::string prefix_;
    std::optional<npy::Header> header_;
    std::vector<unsigned char> carry_;
    std::vector<Out> out_;
    size_t filled_ = 0;
};

template <typename Out>
std::vector<Out> read_array(const ZipReader& zip, std::uint64_t index, std::string_view array,
                            std::optional<std::uint64_t> expected_length) {
    ArrayReader<Out> reader(array, zip.members()[index].size, expected_length);
    zip.stream(index, [&](const char* p, size_t n) { reader.feed(p, n); });
    std::vector<Out> column = reader.finish();
    if (expected_length && column.size() == 1 && *expected_length != 1)
        column.assign(static_cast<size_t>(*expected_length), column.front());
    return column;
}

SeriesRows load_from(const ZipReader& zip) {
    static constexpr std::string_view kRequired[] = {"time_stamp", "tag_id", "value"};
    std::optional<std::uint64_t> index[3];
    std::string missing;
    for (int i = 0; i < 3; ++i) {
        index[i] = zip.find(std::string(kRequired[i]) + ".npy");
        if (!index[i]) missing += (missing.empty() ? "'" : ", '") + std::string(kRequired[i]) + "'";
    }
    if (!missing.empty()) throw Error("npz文件缺少必需字段: [" + missing + "]");

    SeriesRows rows;
    rows.time_stamp = read_array<double>(zip, *index[0], kRequired[0], std::nullopt);
    const std::uint64_t length = rows.time_stamp.size();
    rows.tag_id = read_array<std::int32_t>(zip, *index[1], kRequired[1], length);
    rows.value = read_array<double>(zip, *index[2], kRequired[2], length);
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
