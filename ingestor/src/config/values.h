// Row values as statement parameters: emptiness, the id check, and the text
// each value is bound as.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pipeline.h"
#include "vorn/record.h"

namespace ingestor::config {

// A row that cannot be imported.
class RowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Null, false, the number zero, or an empty text, list or record.
bool is_empty(const vorn::Value& v);

// Refuses a row whose id is absent, null or empty (0 is an id like any
// other): "<id_key>不能为空: " + the row's name.
void check_id(std::string_view id_key, const vorn::Value& id, const vorn::Value& name);

// The text a value is bound as, nullopt for SQL NULL. The server converts
// the text to the column's type. Lists, records and texts holding NUL
// cannot be bound and fail the row.
std::optional<std::string> param(std::string_view column, const vorn::Value& v);

// A JSON column: the value's compact JSON text (", ", ": ", member order
// kept, non-ASCII as it is), or NULL for an empty value.
std::optional<std::string> json_param(std::string_view column, const vorn::Value& v);

// An enumeration label: the text as it is; anything else fails the row.
std::optional<std::string> label_param(std::string_view column, const vorn::Value& v);

}  // namespace ingestor::config
