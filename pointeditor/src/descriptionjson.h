// The JSON side of the description dialog, without widgets: reading the
// stored description, the dialog's text form, quick-fill, the check and the
// final object.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "vorn/record.h"

namespace pointeditor {

// The dialog's text form: two spaces per level, members in order, one
// member or element per line, non-ASCII characters as themselves.
std::string description_text(const vorn::Value& value);

// The editor's first text for a stored description given as text: the JSON
// it holds in the text form, or {"desc": text} when it is not JSON; {} for
// none or "". JSON that cannot be read only because a number's exponent lies
// beyond the double range (jsonb keeps such numbers) stays as it was, so that
// it is not taken for plain text and wrapped.
std::string initial_text(const std::optional<std::string>& stored);

// Reads standard JSON text (surrounding white space allowed), as the
// server's jsonb reads it: NaN, Infinity and -Infinity are refused. On
// failure returns nothing and puts a message naming the place (line and
// column) in *error. A key named twice keeps its first place and its last
// value.
std::optional<vorn::Value> read_json(std::string_view text, std::string* error);

// The description as the server receives it: standard JSON on one line
// (", " and ": ", non-ASCII kept, numbers with all their digits). Raises
// std::invalid_argument for an object holding NaN or an infinity.
std::string description_json(const vorn::Record& description);

// The editor's text after quick-fill of `field` with `value`: empty or
// non-JSON text starts from {}; an existing member keeps its value. Raises
// std::runtime_error when the text holds JSON that is not an object.
std::string with_field(std::string_view text, const std::string& field, const std::string& value);

// The edited object. Empty text gives the empty record. Raises
// DescriptionValueError for text that is not JSON and DescriptionTypeError
// for JSON that is not an object (declared with the dialog).
vorn::Record description_record(std::string_view text);

// The kind of a JSON value as the messages name it ("数组", "字符串", ...).
std::string kind_name(const vorn::Value& value);

}  // namespace pointeditor
