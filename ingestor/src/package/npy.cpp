/*
 * Parses the header of an NPY array and decodes single elements of its data. parse_header checks
 * the magic and version, reads the header length, and walks the dictionary with Scanner, which
 * accepts only quoted texts, True/False, unsigned integers and punctuation. parse_descr turns the
 * descr text into the element kind, item size and byte order. The product of the shape times the
 * item size must match exactly the bytes after the header. element_as_int and element_as_double
 * then read one element through load_bits, which gathers its bytes into an unsigned integer in the
 * header's byte order.
 */
#include "package/npy.h"

#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "ingestor/error.h"

namespace ingestor::npy {

namespace {

// Every refusal of the header goes through here, so each message starts with "invalid NPY header:
// ".
[[noreturn]] void fail(const std::string& why) { throw Error("invalid NPY header: " + why); }

// A tiny scanner over the header dictionary; it recognises only the literal
// forms NumPy writes and never evaluates anything.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    void skip_blanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    // Blanks are skipped first, so whitespace after the closing brace still counts as the end.
    bool at_end() {
        skip_blanks();
        return pos_ >= s_.size();
    }
    bool accept(char c) {
        skip_blanks();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!accept(c)) fail(std::string("expected '") + c + "'");
    }
    bool peek(char c) {
        skip_blanks();
        return pos_ < s_.size() && s_[pos_] == c;
    }
    // A quoted text without escapes ('...' or "...").
    std::string_view quoted() {
        skip_blanks();
        if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) fail("expected a quoted text");
        const char q = s_[pos_++];
        const size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != q) {
            if (s_[pos_] == '\\') fail("escapes are not allowed");
            ++pos_;
        }
        if (pos_ >= s_.size()) fail("unterminated text");
        return s_.substr(start, pos_++ - start);
    }
    // Matches a whole word only: "Truex" does not match "True", because a following letter, digit
    // or underscore refuses the match and leaves the position unchanged.
    bool word(std::string_view w) {
        skip_blanks();
        if (s_.substr(pos_, w.size()) == w) {
            const size_t after = pos_ + w.size();
            if (after < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[after])) || s_[after] == '_'))
                return false;
            pos_ = after;
            return true;
        }
        return false;
    }
    // Before each v * 10 + d the check requires v <= (max - d) / 10, so a dimension above 2^64 - 1
    // is refused instead of wrapping around.
    std::uint64_t integer() {
        skip_blanks();
        const size_t start = pos_;
        std::uint64_t v = 0;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            const unsigned d = static_cast<unsigned>(s_[pos_] - '0');
            if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fail("dimension too large");
            v = v * 10 + d;
            ++pos_;
        }
        if (pos_ == start) fail("expected a dimension");
        if (pos_ < s_.size() && s_[pos_] == 'L') ++pos_;  // written by old Python versions
        return v;
    }

private:
    std::string_view s_;
    size_t pos_ = 0;
};

void parse_descr(std::string_view d, Header& h) {
    if (d.empty()) fail("empty descr");
    // Without an order character the descr is read in native order, the same as '='.
    char order = '=';
    if (d[0] == '<' || d[0] == '>' || d[0] == '|' || d[0] == '=') {
        order = d[0];
        d.remove_prefix(1);
    }
    if (d.empty()) fail("unsupported descr");
    const char kind = d[0];
    switch (kind) {
        case 'O': fail("object arrays are not read");
        case 'S':
        case 'U':
        case 'a': fail("string arrays are not read");
        case 'V': fail("structured arrays are not read");
        case 'c': fail("complex arrays are not read");
        default: break;
    }
    // The kind letter must be followed by at least one digit, so "<f" alone is refused.
    if (d.size() < 2) fail("unsupported descr");
    size_t size = 0;
    for (const char c : d.substr(1)) {
        // The running size is checked before each digit is added, so a long digit string is
        // refused instead of overflowing.
        if (c < '0' || c > '9' || size > 100) fail("unsupported descr");
        size = size * 10 + static_cast<size_t>(c - '0');
    }
    switch (kind) {
        case 'b':
            if (size != 1) fail("unsupported descr");
            h.kind = Kind::Bool;
            break;
        case 'i':
        case 'u':
            if (size != 1 && size != 2 && size != 4 && size != 8) fail("unsupported descr");
            h.kind = kind == 'i' ? Kind::Signed : Kind::Unsigned;
            break;
        case 'f':
            if (size != 2 && size != 4 && size != 8) fail("unsupported element type (descr)");
            h.kind = Kind::Float;
            break;
        default: fail("unsupported element type (descr)");
    }
    h.item_size = size;
    // '|' means no byte order and is allowed only for one-byte items: "|u1" passes, "|i4" is
    // refused.
    if (order == '|' && size != 1) fail("byte order missing for a multi-byte type");
    // '=' resolves to this build's native order; '|' counts as little-endian, which is harmless
    // because it only ever covers single bytes.
    h.little_endian = order == '<' || order == '|' || (order == '=' && std::endian::native == std::endian::little);
}

}  // namespace

Header parse_header(std::string_view prefix, std::uint64_t total_size) {
    // Ten bytes is the least a header needs: the magic (6), the version (2) and a two-byte length.
    if (prefix.size() < 10 || std::memcmp(prefix.data(), "\x93NUMPY", 6) != 0) fail("bad magic");
    const auto major = static_cast<unsigned char>(prefix[6]);
    const auto minor = static_cast<unsigned char>(prefix[7]);
    if (minor != 0 || major < 1 || major > 3) fail("unsupported version " + std::to_string(major) + "." + std::to_string(minor));
    auto byte = [&](size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(prefix[i])); };
    std::uint64_t header_len = 0;
    size_t start = 0;
    if (major == 1) {
        // Version 1.0 stores the length in two little-endian bytes at offsets 8 and 9; versions
        // 2.0 and 3.0 use four bytes at offsets 8 to 11.
        header_len = byte(8) | (byte(9) << 8);
        start = 10;
    } else {
        if (prefix.size() < 12) fail("truncated");
        header_len = byte(8) | (byte(9) << 8) | (byte(10) << 16) | (byte(11) << 24);
        start = 12;
    }
    if (header_len > kMaxHeaderBytes) fail("header longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
    // header_len is at most kMaxHeaderBytes here, so start + header_len cannot overflow.
    if (start + header_len > total_size || start + header_len > prefix.size()) fail("truncated");
    const std::string_view dict = prefix.substr(start, static_cast<size_t>(header_len));

    Header h;
    h.data_offset = start + static_cast<size_t>(header_len);
    bool have_descr = false, have_order = false, have_shape = false;
    Scanner sc(dict);
    sc.expect('{');
    // A comma followed by '}' ends the loop, so a trailing comma before the closing brace is
    // accepted, as NumPy writes it.
    while (!sc.peek('}')) {
        const std::string_view key = sc.quoted();
        sc.expect(':');
        if (key == "descr") {
            if (have_descr) fail("duplicate key 'descr'");
            have_descr = true;
            if (sc.peek('[')) fail("structured arrays are not read");
            parse_descr(sc.quoted(), h);
        } else if (key == "fortran_order") {
            if (have_order) fail("duplicate key 'fortran_order'");
            have_order = true;
            if (sc.word("True")) h.fortran_order = true;
            else if (sc.word("False")) h.fortran_order = false;
            else fail("fortran_order must be True or False");
        } else if (key == "shape") {
            if (have_shape) fail("duplicate key 'shape'");
            have_shape = true;
            sc.expect('(');
            bool comma = false;
            // "()" gives an empty shape whose count is 1 (a scalar), "(3,)" gives one dimension,
            // and "(2, 3)" stops at the ')' after the last dimension.
            while (!sc.peek(')')) {
                if (h.shape.size() >= kMaxDimensions) fail("too many dimensions");
                h.shape.push_back(sc.integer());
                comma = sc.accept(',');
                if (!comma) break;
            }
            sc.expect(')');
            // A one-element tuple needs its comma: (3) is not a shape.
            if (h.shape.size() == 1 && !comma) fail("malformed shape");
        } else {
            fail("unexpected key '" + std::string(key) + "'");
        }
        if (!sc.accept(',')) break;
    }
    sc.expect('}');
    if (!sc.at_end()) fail("trailing characters after the dictionary");
    if (!have_descr || !have_order || !have_shape) fail("keys 'descr', 'fortran_order' and 'shape' are required");

    // A zero dimension is skipped by the guard, which avoids a division by zero and leaves count
    // at 0: (2, 0, 5) gives 0 elements.
    std::uint64_t count = 1;
    for (const std::uint64_t d : h.shape) {
        if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d) fail("shape too large");
        count *= d;
    }
    // item_size is at least 1 here, because parse_descr accepts only sizes 1, 2, 4 or 8.
    if (count > std::numeric_limits<std::uint64_t>::max() / h.item_size) fail("shape too large");
    h.count = count;
    h.data_bytes = count * h.item_size;
    // Cannot underflow, because the earlier check ensures that data_offset <= total_size.
    const std::uint64_t present = total_size - h.data_offset;
    if (h.data_bytes != present)
        fail("shape announces " + std::to_string(h.data_bytes) + " data bytes, the file holds " + std::to_string(present));
    return h;
}

namespace {

// For little-endian data the bytes are read from last to first, so the first byte ends up lowest:
// bytes 01 02 give 0x0201, and big-endian gives 0x0102.
std::uint64_t load_bits(const Header& h, const unsigned char* p) {
    std::uint64_t v = 0;
    if (h.little_endian) {
        for (size_t i = h.item_size; i-- > 0;) v = (v << 8) | p[i];
    } else {
        for (size_t i = 0; i < h.item_size; ++i) v = (v << 8) | p[i];
    }
    return v;
}

// Exponent 0 gives fraction * 2^-24, exponent 31 gives infinity or NaN, and other exponents give
// (fraction + 1024) * 2^(exponent - 25). For example, 0x3C00 has exponent 15 and fraction 0, which
// gives 1024 * 2^-10 = 1.0.
double half_to_double(std::uint16_t bits) {
    const int sign = bits >> 15;
    const int exponent = (bits >> 10) & 0x1F;
    const int fraction = bits & 0x3FF;
    double v;
    if (exponent == 0) v = std::ldexp(fraction, -24);
    else if (exponent == 31) v = fraction ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    else v = std::ldexp(fraction + 1024, exponent - 25);
    return sign ? -v : v;
}

}  // namespace

std::int64_t element_as_int(const Header& h, const unsigned char* p) {
    const std::uint64_t bits = load_bits(h, p);
    switch (h.kind) {
        case Kind::Bool: return bits != 0;
        case Kind::Unsigned:
            // Values above INT64_MAX are clamped to INT64_MAX instead of turning negative.
            return bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(bits);
        case Kind::Signed: {
            // Shifting left puts the item's top bit into bit 63, and the arithmetic right shift
            // copies it back down as the sign. For example, an int8 byte 0xFF with a shift of 56
            // gives -1.
            const unsigned shift = static_cast<unsigned>(64 - 8 * h.item_size);
            return static_cast<std::int64_t>(bits << shift) >> shift;
        }
        case Kind::Float: break;
    }
    // Only Float reaches this point.
    throw Error("not an integer element type");
}

double element_as_double(const Header& h, const unsigned char* p) {
    if (h.kind != Kind::Float) {
        // Unsigned values are converted from the raw bits, so values above INT64_MAX are not
        // clamped the way element_as_int clamps them.
        if (h.kind == Kind::Unsigned) return static_cast<double>(load_bits(h, p));
        return static_cast<double>(element_as_int(h, p));
    }
    const std::uint64_t bits = load_bits(h, p);
    // The 8- and 4-byte patterns are reinterpreted as IEEE double and float, so NaN and infinity
    // pass through unchanged.
    if (h.item_size == 8) return std::bit_cast<double>(bits);
    if (h.item_size == 4) return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    return half_to_double(static_cast<std::uint16_t>(bits));
}

}  // namespace ingestor::npy
