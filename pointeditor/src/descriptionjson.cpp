/*
 * Converts tag descriptions between JSON text and records. read_json accepts only standard JSON
 * (no NaN or Infinity) and reports failures as a line and column plus a reason. description_text
 * writes the two-space indented form shown in the editor, and description_json writes the compact
 * form for storage after rejecting non-finite numbers. initial_text turns a stored value into the
 * editor's starting text, with_field serves the quick-fill buttons, and description_record turns
 * the editor's text into the record to save, raising DescriptionValueError or
 * DescriptionTypeError.
 */
#include "descriptionjson.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "pointeditor/tagdescriptioneditdialog.h"
#include "vorn/jsontext.h"

namespace pointeditor {

namespace {

// Text made only of spaces, tabs, CR and LF trims to an empty view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Line and column (1-based, column in characters) of a byte offset.
std::string place_of(std::string_view text, size_t offset) {
    // An offset past the end is clamped, so the place of an error at end of input is just after
    // the last character.
    if (offset > text.size()) offset = text.size();
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列";
}

constexpr const char* kNonFinite = "NaN、Infinity 和 -Infinity 不是标准JSON的数值";

// Reads standard JSON, as the server's jsonb takes it.
bool parse_standard(std::string_view text, vorn::Value& value, vorn::json::ParseError* failure) {
    // The strict parse refuses the NaN and Infinity tokens, as the server's jsonb does.
    return vorn::json::parse_value(text, value, failure, {.nan_and_infinity = false});
}

// Walks lists and record members recursively; only doubles can be non-finite.
bool has_non_finite(const vorn::Value& value) {
    if (value.is_double()) return !std::isfinite(value.as_double());
    if (value.is_list())
        return std::any_of(value.as_list().begin(), value.as_list().end(), has_non_finite);
    if (value.is_record()) {
        for (const auto& [key, item] : value.as_record())
            if (has_non_finite(item)) return true;
    }
    return false;
}

}  // namespace

// Two-space indentation, as the editor shows it.
std::string description_text(const vorn::Value& value) { return vorn::json::write(value, vorn::json::indented(2)); }

std::optional<vorn::Value> read_json(std::string_view text, std::string* error) {
    vorn::json::ParseError failure;
    vorn::Value value;
    if (parse_standard(text, value, &failure)) return value;
    // The error's place always comes from the strict parse's offset. A second, default parse only
    // decides whether the reason is the fixed non-finite message or the strict parser's own
    // message.
    if (error) {
        // Text that only the non-finite tokens keep from being JSON: say so.
        const bool non_finite_only = vorn::json::parse_value(text, value);
        *error = place_of(text, failure.offset) + ": " +
                 (non_finite_only ? std::string(kNonFinite) : failure.message);
    }
    return std::nullopt;
}

std::string description_json(const vorn::Record& description) {
    const vorn::Value value(description);
    // A record built in code can still hold NaN or infinities, so this is checked before writing
    // to avoid producing text the server would refuse.
    if (has_non_finite(value)) throw std::invalid_argument(std::string(kNonFinite) + "，描述未写入");
    return vorn::json::write(value, vorn::json::compact());
}

// No stored text, or empty text, starts as an empty object. Standard JSON of any kind is
// re-indented. Text failing only on a too-large number is kept exactly as stored. Any other text
// is wrapped as {"desc": text}.
std::string initial_text(const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) return description_text(vorn::Record{});
    vorn::json::ParseError failure;
    vorn::Value value;
    if (parse_standard(*stored, value, &failure)) return description_text(value);
    if (failure.code == rapidjson::kParseErrorNumberTooBig) return *stored;
    return description_text(vorn::Record{{"desc", *stored}});
}

// An existing member keeps its value. Blank text starts from an empty object, and a JSON value
// that is not an object raises, naming its kind.
std::string with_field(std::string_view text, const std::string& field, const std::string& value) {
    vorn::Value start = vorn::Record{};
    const std::string_view body = trimmed(text);
    if (!body.empty()) {
        if (auto read = read_json(body, nullptr)) start = std::move(*read);
    }
    if (!start.is_record()) throw std::runtime_error("只能向JSON对象添加字段，当前内容是" + kind_name(start));
    vorn::Record& object = start.as_record();
    if (!object.contains(field)) object.set(field, value);
    return description_text(start);
}

// Blank text yields an empty record. Unreadable text raises DescriptionValueError with the place,
// and JSON that is not an object raises DescriptionTypeError.
vorn::Record description_record(std::string_view text) {
    const std::string_view body = trimmed(text);
    if (body.empty()) return {};
    std::string error;
    auto value = read_json(body, &error);
    if (!value) throw DescriptionValueError("JSON格式错误: " + error);
    if (!value->is_record()) throw DescriptionTypeError("描述必须是JSON对象，当前内容是" + kind_name(*value));
    return std::move(value->as_record());
}

// Anything not matched above is a number, since those are the remaining JSON kinds.
std::string kind_name(const vorn::Value& value) {
    if (value.is_record()) return "对象";
    if (value.is_list()) return "数组";
    if (value.is_text()) return "字符串";
    if (value.is_bool()) return "布尔值";
    if (value.is_null()) return "null";
    return "数字";
}

}  // namespace pointeditor
