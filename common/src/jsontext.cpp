/*
 * Reads and writes JSON on top of RapidJSON's SAX reader in three ways. parse fills a RapidJSON
 * document through ExactNumbers; reformat streams tokens straight into TokenWriter without
 * building a tree; parse_value builds the project's Value through ValueBuilder, which counts
 * depth, values and bytes. All three read numbers as raw strings so that this file decides their
 * conversion: integers stay exact where 64 bits hold them, and other numbers are rounded with
 * std::from_chars. Writer lays out either tree kind, and TokenWriter reuses its separator and
 * close steps, so all output follows one Style of indentation, separators, ASCII escaping and NaN
 * handling.
 */
#include "vorn/jsontext.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "vorn/floattext.h"

namespace vorn::json {

namespace {

// Only containers count toward depth, and each pushes its children one level deeper: a scalar root
// gives 0, [] gives 1, and {"a":[1]} gives 2.
size_t nesting_depth(const rapidjson::Value& root) {
    // Iterative walk: hostile input must not recurse.
    std::vector<std::pair<const rapidjson::Value*, size_t>> stack{{&root, 1}};
    size_t deepest = 0;
    while (!stack.empty()) {
        auto [v, depth] = stack.back();
        stack.pop_back();
        if (v->IsObject()) {
            deepest = std::max(deepest, depth);
            for (auto it = v->MemberBegin(); it != v->MemberEnd(); ++it) stack.emplace_back(&it->value, depth + 1);
        } else if (v->IsArray()) {
            deepest = std::max(deepest, depth);
            for (auto it = v->Begin(); it != v->End(); ++it) stack.emplace_back(&*it, depth + 1);
        }
    }
    return deepest;
}

void append_utf16_escape(std::string& out, unsigned cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", cp & 0xFFFFu);
    out += buf;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// Invalid bytes are passed through as U+FFFD.
unsigned decode_utf8(std::string_view s, size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte picks the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. A continuation byte, or 0xF8 and above, gives 0.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the string also yields U+FFFD and consumes only its lead
    // byte.
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The lead byte keeps its payload bits (5, 4 or 3) and each following byte adds six: C3 A9
    // gives (0x03<<6)|0x29 = 0xE9.
    unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<size_t>(len);
    return cp;
}

// Serializes a RapidJSON value or a Value tree into out_, recursing once per nesting level; level
// is used only for indentation. style_ is a reference, so the Style must outlive the writer. Empty
// containers come out as {} or [] with no line break, whatever the indent.
class Writer {
public:
    explicit Writer(const Style& style) : style_(style) {}

    void value(const rapidjson::Value& v, int level) {
        switch (v.GetType()) {
            case rapidjson::kNullType: out_ += "null"; break;
            case rapidjson::kFalseType: out_ += "false"; break;
            case rapidjson::kTrueType: out_ += "true"; break;
            case rapidjson::kStringType:
                out_ += quote(std::string_view(v.GetString(), v.GetStringLength()), style_.ensure_ascii);
                break;
            case rapidjson::kNumberType:
                // Integers that fit int64 or uint64 print exactly; only the rest go through the
                // float rule.
                if (v.IsInt64()) out_ += std::to_string(v.GetInt64());
                else if (v.IsUint64()) out_ += std::to_string(v.GetUint64());
                else number(v.GetDouble());
                break;
            case rapidjson::kObjectType: {
                if (v.MemberCount() == 0) {
                    out_ += "{}";
                    break;
                }
                out_ += '{';
                bool first = true;
                for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
                    separator(first, level + 1);
                    out_ += quote(std::string_view(it->name.GetString(), it->name.GetStringLength()),
                                  style_.ensure_ascii);
                    out_ += style_.key_separator;
                    value(it->value, level + 1);
                }
                close(level, '}');
                break;
            }
            case rapidjson::kArrayType: {
                if (v.Size() == 0) {
                    out_ += "[]";
                    break;
                }
                out_ += '[';
                bool first = true;
                for (auto it = v.Begin(); it != v.End(); ++it) {
                    separator(first, level + 1);
                    value(*it, level + 1);
                }
                close(level, ']');
                break;
            }
        }
    }

    void value(const Value& v, int level) {
        struct Visitor {
            Writer& w;
            int level;
            void operator()(std::monostate) const { w.out_ += "null"; }
            void operator()(bool b) const { w.out_ += b ? "true" : "false"; }
            void operator()(std::int64_t i) const { w.out_ += std::to_string(i); }
            void operator()(double d) const { w.number(d); }
            void operator()(const std::string& s) const { w.out_ += quote(s, w.style_.ensure_ascii); }
            // NumberText already holds the token's text, so it is written unchanged, and a
            // 30-digit integer keeps all its digits.
            void operator()(const NumberText& n) const { w.out_ += n.text; }
            void operator()(const List& l) const {
                if (l.empty()) {
                    w.out_ += "[]";
                    return;
                }
                w.out_ += '[';
                bool first = true;
                for (const Value& item : l) {
                    w.separator(first, level + 1);
                    w.value(item, level + 1);
                }
                w.close(level, ']');
            }
            void operator()(const Record& r) const {
                if (r.empty()) {
                    w.out_ += "{}";
                    return;
                }
                w.out_ += '{';
                bool first = true;
                for (const auto& [k, item] : r) {
                    w.separator(first, level + 1);
                    w.out_ += quote(k, w.style_.ensure_ascii);
                    w.out_ += w.style_.key_separator;
                    w.value(item, level + 1);
                }
                w.close(level, '}');
            }
        };
        std::visit(Visitor{*this, level}, v.storage());
    }

    // Moves the accumulated text out, so call it once, after all values are written.
    std::string take() { return std::move(out_); }

protected:
    void number(double d) {
        // Without allow_nan, NaN and ±infinity become null, since standard JSON has no token for
        // them.
        if (!std::isfinite(d) && !style_.allow_nan) {
            out_ += "null";
            return;
        }
        out_ += json_float_text(d);
    }
    // With indent 0 or more, each item goes on its own line, indented indent*level spaces, and the
    // comma ends the previous line: [1,2] at indent 2 becomes "[\n  1,\n  2\n]". A negative indent
    // keeps everything on one line, joined by item_separator.
    void separator(bool& first, int level) {
        if (style_.indent >= 0) {
            if (!first) out_ += ',';
            out_ += '\n';
            out_.append(static_cast<size_t>(style_.indent * level), ' ');
        } else if (!first) {
            out_ += style_.item_separator;
        }
        first = false;
    }
    // The closing bracket returns to the container's own level, one less than its items.
    void close(int level, char bracket) {
        if (style_.indent >= 0) {
            out_ += '\n';
            out_.append(static_cast<size_t>(style_.indent * level), ' ');
        }
        out_ += bracket;
    }

    const Style& style_;
    std::string out_;
};

// The number token as written: integers keep every digit, other numbers take
// the float rule unless a double cannot hold them (beyond its range), then
// they keep their text too.
std::string number_text(std::string_view token, bool allow_nan) {
    // A 64-bit overflow falls through both parses, so 18446744073709551616 is kept exactly as
    // written.
    if (token.find_first_of(".eEIN") == std::string_view::npos) {
        const char* end = token.data() + token.size();
        std::int64_t i = 0;
        auto r = std::from_chars(token.data(), end, i);
        if (r.ec == std::errc() && r.ptr == end) return std::to_string(i);  // "-0" is 0, as the tree gives it
        std::uint64_t u = 0;
        r = std::from_chars(token.data(), end, u);
        if (r.ec == std::errc() && r.ptr == end) return std::to_string(u);
        return std::string(token);
    }
    const std::string copy(token);
    errno = 0;
    // strtod needs a terminated string, hence the copy. errno separates range errors from normal
    // results: 1e999 overflows and is kept as written, and an underflow is kept too wherever
    // strtod reports ERANGE for it.
    const double d = std::strtod(copy.c_str(), nullptr);
    const bool special = token.find_first_of("IN") != std::string_view::npos;  // NaN, Infinity
    // NaN and Infinity tokens skip the keep-as-text rule and reach the allow_nan check, which
    // turns them into null when it is off.
    if (!special && (errno == ERANGE || !std::isfinite(d))) return copy;
    if (!std::isfinite(d) && !allow_nan) return "null";
    return json_float_text(d);
}

// The same layout as Writer, fed token by token by RapidJSON's reader.
class TokenWriter : public Writer, public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TokenWriter> {
public:
    TokenWriter(const Style& style, size_t max_depth) : Writer(style), max_depth_(max_depth) {}

    bool Null() { return scalar("null"); }
    bool Bool(bool b) { return scalar(b ? "true" : "false"); }
    // kParseNumbersAsStringsFlag makes the reader hand numbers over as their source text here, so
    // number_text can keep large integers exact.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        return scalar(number_text(std::string_view(s, n), style_.allow_nan));
    }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        return scalar(quote(std::string_view(s, n), style_.ensure_ascii));
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        item();
        out_ += quote(std::string_view(s, n), style_.ensure_ascii);
        out_ += style_.key_separator;
        after_key_ = true;
        return true;
    }
    bool StartObject() { return open('{'); }
    bool EndObject(rapidjson::SizeType) { return end('}'); }
    bool StartArray() { return open('['); }
    bool EndArray(rapidjson::SizeType) { return end(']'); }

private:
    // Before a value or a key: the separator of the enclosing container.
    void item() {
        // A value right after its key only clears the flag. The top-level value has no open
        // container and so gets no separator.
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (first_.empty()) return;
        // separator takes bool&, which a std::vector<bool> element proxy cannot bind to, so a copy
        // is passed and the flag is cleared afterwards.
        bool first = first_.back();
        separator(first, static_cast<int>(first_.size()));
        first_.back() = false;
    }
    bool scalar(std::string_view text) {
        item();
        out_.append(text);
        return true;
    }
    bool open(char bracket) {
        item();
        // The depth check comes after the separator but before the bracket. A false return aborts
        // the parse, so reformat fails and the partial text is never taken. With max_depth 1, [1]
        // passes but [[1]] fails at the inner bracket.
        if (first_.size() >= max_depth_) return false;
        out_ += bracket;
        first_.push_back(true);
        return true;
    }
    bool end(char bracket) {
        // A container still flagged as first had no items, so its bracket follows the opener
        // directly, as [] rather than "[\n]".
        const bool empty = first_.back();
        first_.pop_back();
        if (empty) out_ += bracket;
        else close(static_cast<int>(first_.size()), bracket);
        return true;
    }

    size_t max_depth_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

// A number token as the record type holds it: int64 where it fits, else a
// double, else (an integer beyond 64 bits, a number beyond the double range)
// its own text.
double token_double(std::string_view token);

Value number_value(std::string_view token) {
    // The NaN and Infinity spellings go to token_double, which matches them by exact text.
    if (token.find_first_of("IN") != std::string_view::npos) return Value(token_double(token));  // NaN, Infinity
    const char* end = token.data() + token.size();
    // "12" becomes an int64 and "1.5" a double, while "99999999999999999999" (no uint64 attempt
    // here) and "1e400" stay as NumberText.
    if (token.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t i = 0;
        const auto r = std::from_chars(token.data(), end, i);
        if (r.ec == std::errc() && r.ptr == end) return Value(static_cast<long long>(i));
        return Value(NumberText{std::string(token)});
    }
    double d = 0;
    const auto r = std::from_chars(token.data(), end, d);
    if (r.ec == std::errc() && r.ptr == end) return Value(d);
    return Value(NumberText{std::string(token)});
}

// A number token that std::from_chars finds out of range for a double: ±0
// when it is too small, ±infinity when it is too large.
double out_of_range(std::string_view token) {
    // Only the sign and the decimal exponent of the first nonzero digit matter. 0.000123e-400 has
    // its first digit four places after the point, giving -4 + -400 = -404 and so 0, while 12e400
    // gives 1 + 400 = 401 and so infinity.
    const bool negative = !token.empty() && token.front() == '-';
    const size_t e = token.find_first_of("eE");
    const std::string_view mantissa = token.substr(0, e);
    // Decimal exponent of the first significant digit.
    long exponent = 0;
    const size_t point = mantissa.find('.');
    const size_t first = mantissa.find_first_of("123456789");
    if (first != std::string_view::npos) {
        const size_t int_end = point == std::string_view::npos ? mantissa.size() : point;
        exponent = first < int_end ? static_cast<long>(int_end - first) - 1 : -static_cast<long>(first - int_end);
    }
    if (e != std::string_view::npos) {
        long long written = 0;
        std::string_view digits = token.substr(e + 1);
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), written);
        // An exponent too long for long long is pinned to ±1000000, still far beyond either double
        // limit, and the clamp keeps the addition from overflowing long.
        if (r.ec == std::errc::result_out_of_range) written = digits.front() == '-' ? -1000000 : 1000000;
        exponent += static_cast<long>(std::clamp<long long>(written, -1000000, 1000000));
    }
    // A non-negative decimal exponent can only be out of range by being too large, and a negative
    // one only by being too small.
    const double magnitude = exponent < 0 ? 0.0 : std::numeric_limits<double>::infinity();
    return negative ? -magnitude : magnitude;
}

// A number token as a double, correctly rounded (std::from_chars).
double token_double(std::string_view token) {
    if (token == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (token == "Infinity") return std::numeric_limits<double>::infinity();
    if (token == "-Infinity") return -std::numeric_limits<double>::infinity();
    double d = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
    // Any from_chars error goes to out_of_range, so the caller gets a double (±0 or ±infinity)
    // rather than an error.
    return r.ec == std::errc() ? d : out_of_range(token);
}

// Hands the reader's tokens to a document, each number converted here:
// RapidJSON's own full-precision conversion crashes on long fractions such
// as 0.000…0001 with 400 zeros (jsonb prints 1e-400 that way).
class ExactNumbers : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ExactNumbers> {
public:
    explicit ExactNumbers(rapidjson::Document& doc) : doc_(doc) {}

    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    // Integers go to Int64 or Uint64 so they stay exact. Everything else, including integers past
    // 64 bits, becomes a double through token_double, so 18446744073709551616 is stored as
    // 1.8446744073709552e19.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        const std::string_view token(s, n);
        const char* end = s + n;
        if (token.find_first_of(".eEIN") == std::string_view::npos) {
            std::int64_t i = 0;
            auto r = std::from_chars(s, end, i);
            if (r.ec == std::errc() && r.ptr == end) return doc_.Int64(i);
            std::uint64_t u = 0;
            r = std::from_chars(s, end, u);
            if (r.ec == std::errc() && r.ptr == end) return doc_.Uint64(u);
        }
        return doc_.Double(token_double(token));
    }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
    bool StartObject() { return doc_.StartObject(); }
    bool EndObject(rapidjson::SizeType n) { return doc_.EndObject(n); }
    bool StartArray() { return doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType n) { return doc_.EndArray(n); }

private:
    rapidjson::Document& doc_;
};

}  // namespace

// On a syntax error, or when containers nest deeper than max_depth, the document is reset to null
// and error, if given, receives a message. Depth is measured after the whole tree is built, so an
// input that nests too deep is still read in full first.
bool parse(std::string_view text, rapidjson::Document& doc, std::string* error, size_t max_depth) {
    constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::ParseResult result;
    auto fill = [&](rapidjson::Document& handler) {
        ExactNumbers numbers(handler);
        rapidjson::Reader reader;
        rapidjson::MemoryStream stream(text.data(), text.size());
        result = reader.Parse<kFlags>(stream, numbers);
        return !result.IsError();
    };
    // Populate calls fill with the document as the target handler, and the document builds its
    // tree from the events ExactNumbers forwards.
    doc.Populate(fill);
    if (result.IsError()) {
        if (error) *error = rapidjson::GetParseError_En(result.Code());
        doc.SetNull();
        return false;
    }
    if (nesting_depth(doc) > max_depth) {
        if (error) *error = "nesting too deep";
        doc.SetNull();
        return false;
    }
    return true;
}

std::string quote(std::string_view s, bool ensure_ascii) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) append_utf16_escape(out, c);
                    else out += static_cast<char>(c);
            }
            continue;
        }
        if (!ensure_ascii) {
            const size_t start = i;
            // Only the sequence length matters here; the decoded code point is dropped.
            decode_utf8(s, i);
            out.append(s.substr(start, i - start));
            continue;
        }
        unsigned cp = decode_utf8(s, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_utf16_escape(out, 0xD800 + (cp >> 10));
            append_utf16_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_utf16_escape(out, cp);
        }
    }
    out += '"';
    return out;
}

std::string write(const rapidjson::Value& value, const Style& style) {
    Writer w(style);
    w.value(value, 0);
    return w.take();
}

// Reformats in one pass without building a tree. out changes only on success, and a depth or
// syntax failure shows up only as false.
bool reformat(std::string_view text, std::string& out, const Style& style, size_t max_depth) {
    constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag;
    TokenWriter w(style, max_depth);
    rapidjson::Reader reader;
    rapidjson::MemoryStream ms(text.data(), text.size());
    if (reader.Parse<kFlags>(ms, w).IsError()) return false;
    out = w.take();
    return true;
}

std::string write(const Value& value, const Style& style) {
    Writer w(style);
    w.value(value, 0);
    return w.take();
}

bool ValueBuilder::RawNumber(const char* s, rapidjson::SizeType n, bool) {
    // count_bytes runs first, so a token over the byte limit stops the parse before number_value
    // runs.
    return count_bytes(n) && add(number_value({s, n}));
}

bool ValueBuilder::String(const char* s, rapidjson::SizeType n, bool) {
    return count_bytes(n) && add(Value(std::string(s, n)));
}

bool ValueBuilder::Key(const char* s, rapidjson::SizeType n, bool) {
    if (!count_bytes(n)) return false;
    // The key waits in the open record's slot until attach stores the next value under it.
    open_.back().key.assign(s, n);
    return true;
}

// Counts one more value; false once there are more than max_values_, so that
// reading stops before the tree grows any further.
bool ValueBuilder::count() {
    // The counter is incremented before the comparison: with max_values_ 2, the third call fails.
    if (++values_ <= max_values_) return true;
    stop_ = Stop::values;
    return false;
}

bool ValueBuilder::count_bytes(size_t n) {
    // bytes_ sums the lengths of strings, keys and number tokens. Reading stops as soon as the
    // total passes max_bytes_, and stop_ records why.
    bytes_ += n;
    if (bytes_ <= max_bytes_) return true;
    stop_ = Stop::bytes;
    return false;
}

bool ValueBuilder::attach(Value v) {
    // With no container open, the value is the whole document.
    if (open_.empty()) {
        root_ = std::move(v);
        return true;
    }
    Open& top = open_.back();
    if (top.container.is_list()) top.container.as_list().push_back(std::move(v));
    else top.container.as_record().set(top.key, std::move(v));  // a repeated key: first place, last value
    return true;
}

bool ValueBuilder::open(Value container) {
    if (!count()) return false;
    // The container is counted before the depth check, so a rejected container still uses up one
    // value.
    if (open_.size() >= max_depth_) {
        stop_ = Stop::depth;
        return false;
    }
    open_.push_back(Open{std::move(container), {}});
    return true;
}

bool ValueBuilder::close() {
    // The finished container leaves the stack before attach, so attach puts it into its parent, or
    // into root_ for the outermost one.
    Value done = std::move(open_.back().container);
    open_.pop_back();
    return attach(std::move(done));  // counted when it was opened
}

bool parse_value(std::string_view text, Value& out, ParseError* error, const ParseLimits& limits) {
    constexpr unsigned kStandard = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    constexpr unsigned kFlags = kStandard | rapidjson::kParseNanAndInfFlag;
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(text.data(), text.size());
    ValueBuilder builder(limits.max_depth);
    const rapidjson::ParseResult result =
        limits.nan_and_infinity ? reader.Parse<kFlags>(stream, builder) : reader.Parse<kStandard>(stream, builder);
    if (!result) {
        if (error) {
            // A depth stop gets its own message. Any other failure, a value or byte stop included,
            // gets RapidJSON's message for its error code, and offset marks where reading stopped.
            error->message = builder.stopped() == ValueBuilder::Stop::depth
                                 ? std::string("nesting too deep")
                                 : std::string(rapidjson::GetParseError_En(result.Code()));
            error->offset = result.Offset();
            error->code = result.Code();
        }
        return false;
    }
    // out is assigned only on success.
    out = builder.take();
    return true;
}

Value to_value(const rapidjson::Value& v) {
    switch (v.GetType()) {
        case rapidjson::kNullType: return Value();
        case rapidjson::kFalseType: return Value(false);
        case rapidjson::kTrueType: return Value(true);
        case rapidjson::kStringType: return Value(std::string(v.GetString(), v.GetStringLength()));
        case rapidjson::kNumberType:
            // Only int64-sized integers stay integers; larger uint64 values become doubles, so
            // 18446744073709551615 loses exactness.
            if (v.IsInt64()) return Value(static_cast<long long>(v.GetInt64()));
            return Value(v.GetDouble());
        case rapidjson::kObjectType: {
            Record r;
            for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it)
                r.set(std::string_view(it->name.GetString(), it->name.GetStringLength()), to_value(it->value));
            return Value(std::move(r));
        }
        case rapidjson::kArrayType: {
            List l;
            l.reserve(v.Size());
            for (auto it = v.Begin(); it != v.End(); ++it) l.push_back(to_value(*it));
            return Value(std::move(l));
        }
    }
    return Value();
}

// Builds the RapidJSON value in place. Strings and keys are copied with alloc, so the result does
// not point into value.
void from_value(const Value& value, rapidjson::Value& out, rapidjson::Document::AllocatorType& alloc) {
    struct Visitor {
        rapidjson::Value& out;
        rapidjson::Document::AllocatorType& alloc;
        void operator()(std::monostate) const { out.SetNull(); }
        void operator()(bool b) const { out.SetBool(b); }
        void operator()(std::int64_t i) const { out.SetInt64(i); }
        void operator()(double d) const { out.SetDouble(d); }
        void operator()(const std::string& s) const {
            out.SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
        }
        void operator()(const List& l) const {
            out.SetArray();
            out.Reserve(static_cast<rapidjson::SizeType>(l.size()), alloc);
            for (const auto& item : l) {
                rapidjson::Value v;
                from_value(item, v, alloc);
                out.PushBack(v, alloc);
            }
        }
        // strtod gives the nearest double, so a 30-digit integer loses its exact digits and a
        // token beyond double's range becomes ±infinity.
        void operator()(const NumberText& n) const { out.SetDouble(std::strtod(n.text.c_str(), nullptr)); }
        void operator()(const Record& r) const {
            out.SetObject();
            for (const auto& [k, item] : r) {
                rapidjson::Value key(k.data(), static_cast<rapidjson::SizeType>(k.size()), alloc);
                rapidjson::Value v;
                from_value(item, v, alloc);
                out.AddMember(key, v, alloc);
            }
        }
    };
    std::visit(Visitor{out, alloc}, value.storage());
}

}  // namespace vorn::json
