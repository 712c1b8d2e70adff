// JSON text: parsing through RapidJSON (member order kept, NaN/Infinity tokens,
// iterative parser with a nesting cap) and the project's one writer for the
// fixed text forms.
#pragma once
#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <string>
#include <string_view>
#include <vector>

#include "vorn/record.h"

namespace vorn::json {

struct Style {
    // Spaces per nesting level; negative writes everything on one line.
    int indent = -1;
    // Separators of the one-line form (the indented form always ends a member
    // line with "," and separates keys with key_separator).
    std::string item_separator = ", ";
    std::string key_separator = ": ";
    // Escape every non-ASCII character as \uXXXX instead of writing UTF-8.
    bool ensure_ascii = false;
    // Non-finite doubles as NaN / Infinity / -Infinity (otherwise null).
    bool allow_nan = true;
};

// One-line form with ", " and ": " and non-ASCII kept.
inline Style compact() { return Style{}; }
// Multi-line form indented by two spaces per level.
inline Style indented(int spaces = 2) {
    Style s;
    s.indent = spaces;
    return s;
}

constexpr size_t kDefaultMaxDepth = 256;
constexpr size_t kUnboundedValues = static_cast<size_t>(-1);

// Parses text into doc. Returns false (with a message in *error) on malformed
// text, on nesting deeper than max_depth, or on trailing content.
bool parse(std::string_view text, rapidjson::Document& doc, std::string* error = nullptr,
           size_t max_depth = kDefaultMaxDepth);

struct ParseError {
    std::string message;
    size_t offset = 0;  // byte offset in the text where reading stopped
    // kParseErrorNumberTooBig also for JSON that is valid but holds a number
    // with an exponent beyond the double range (RapidJSON stops at it).
    rapidjson::ParseErrorCode code = rapidjson::kParseErrorNone;
};

// Parses text straight into the ordered record type, keeping every number's
// digits: integers within 64 bits become int64, other numbers double, and a
// number neither can hold (an integer beyond 64 bits, a number beyond the
// double range) becomes NumberText with its own text. A key named twice in
// one object keeps its first position and its last value. Same flags, depth
// cap and trailing-content rule as parse(), and these limits:
struct ParseLimits {
    size_t max_depth = kDefaultMaxDepth;
    // False: the text must be standard JSON; the tokens NaN, Infinity and
    // -Infinity are refused.
    bool nan_and_infinity = true;
};
bool parse_value(std::string_view text, Value& out, ParseError* error = nullptr, const ParseLimits& limits = {});

// The handler that parse_value() gives RapidJSON's reader: builds one value
// of the record type from the reader's tokens by parse_value()'s rules, with a
// stack of its own (nothing recurses). Exposed for readers that route the
// tokens of a document themselves (a stream of rows, each built on its own).
// A handler call returns false, and the reader stops, once a limit is passed.
class ValueBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ValueBuilder> {
public:
    // What stopped the building, if anything.
    enum class Stop { none, depth, values, bytes };

    // At most max_depth containers open at once, max_values values (every
    // scalar, array and object counts one) and max_bytes bytes of strings and
    // keys in the value.
    explicit ValueBuilder(size_t max_depth = kDefaultMaxDepth, size_t max_values = kUnboundedValues,
                          size_t max_bytes = kUnboundedValues)
        : max_depth_(max_depth), max_values_(max_values), max_bytes_(max_bytes) {}

    bool Null() { return add(Value()); }
    bool Bool(bool b) { return add(Value(b)); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool);
    bool String(const char* s, rapidjson::SizeType n, bool);
    bool Key(const char* s, rapidjson::SizeType n, bool);
    bool StartObject() { return open(Value(Record{})); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(Value(List{})); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    Stop stopped() const { return stop_; }
    // Containers open now.
    size_t depth() const { return open_.size(); }
    // The value built so far (complete once depth() is 0 again).
    Value take() { return std::move(root_); }

private:
    struct Open {
        Value container;
        std::string key;  // the member being read, inside an object
    };
    bool count();
    bool count_bytes(size_t n);
    bool add(Value v) { return count() && attach(std::move(v)); }
    bool attach(Value v);
    bool open(Value container);
    bool close();

    size_t max_depth_;
    size_t max_values_;
    size_t max_bytes_;
    size_t values_ = 0;
    size_t bytes_ = 0;
    Stop stop_ = Stop::none;
    std::vector<Open> open_;
    Value root_;
};

std::string write(const rapidjson::Value& value, const Style& style = compact());

// Writes JSON text again in the given style, straight from its tokens, so
// that every number keeps the digits it was written with: an integer of any
// length stays as it is, another number takes write()'s float rule unless a
// double cannot hold it (then its text stays too). Otherwise the same text as
// parse() and write(). Returns false, out untouched, where parse() fails.
bool reformat(std::string_view text, std::string& out, const Style& style = compact(),
              size_t max_depth = kDefaultMaxDepth);
// The same writer over the record type; NumberText is written as its text.
std::string write(const Value& value, const Style& style = compact());

// Conversions between the parse tree and the ordered record type. The parse
// tree holds no number text: from_value turns NumberText into the nearest double.
Value to_value(const rapidjson::Value& value);
void from_value(const Value& value, rapidjson::Value& out, rapidjson::Document::AllocatorType& alloc);

// A JSON string literal (with quotes) in the writer's escaping.
std::string quote(std::string_view text, bool ensure_ascii = false);

}  // namespace vorn::json
