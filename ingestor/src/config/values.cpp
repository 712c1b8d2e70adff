/*
 * Decides which row values count as empty and turns each value into the text bound as a statement
 * parameter. is_empty underlies check_id, json_param and the importers' filling of defaults; param
 * is the plain binding, label_param narrows it to texts, and json_param writes whole values as
 * JSON. Every refusal throws RowError naming the column.
 */
#include "values.h"


#include "package/textforms.h"
#include "vorn/floattext.h"
#include "vorn/jsontext.h"

namespace ingestor::config {

using vorn::Value;

// Number text, meaning digits beyond int64 or double, is never empty, and a value of none of the
// listed kinds is treated as a record.
bool is_empty(const Value& v) {
    if (v.is_null()) return true;
    if (v.is_bool()) return !v.as_bool();
    if (v.is_int()) return v.as_int() == 0;
    if (v.is_double()) return v.as_double() == 0.0;
    if (v.is_text()) return v.as_text().empty();
    if (v.is_number_text()) return false;  // beyond int64 or double: never zero
    if (v.is_list()) return v.as_list().empty();
    return v.as_record().empty();
}

void check_id(std::string_view id_key, const Value& id, const Value& name) {
    // 0 and 0.0 pass although is_empty calls them empty, so id 0 is accepted while null, false,
    // "", [] and {} are refused.
    const bool zero = (id.is_int() && id.as_int() == 0) || (id.is_double() && id.as_double() == 0.0);
    if (is_empty(id) && !zero) throw RowError(std::string(id_key) + "不能为空: " + text::plain(name));
}

std::optional<std::string> param(std::string_view column, const Value& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_bool()) return v.as_bool() ? "true" : "false";
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_double()) return vorn::json_float_text(v.as_double());  // NaN, Infinity, shortest digits
    if (v.is_number_text()) return v.as_number_text();  // the digits as written; the server judges them
    if (v.is_text()) {
        // libpq takes each parameter as a NUL-terminated C string, so the row is refused rather
        // than having its text cut at the NUL.
        if (v.as_text().find('\0') != std::string::npos)
            throw RowError(std::string(column) + " 含有 NUL 字符，无法写入数据库");
        return v.as_text();
    }
    throw RowError(std::string(column) + " 的值不能是列表或对象: " + vorn::json::write(v));
}

std::optional<std::string> json_param(std::string_view, const Value& v) {
    // null, false, 0, "", [] and {} all bind as SQL NULL rather than as their JSON text.
    if (is_empty(v)) return std::nullopt;
    return vorn::json::write(v, vorn::json::compact());
}

std::optional<std::string> label_param(std::string_view column, const Value& v) {
    // Null is refused too, so importers give a label its fallback before binding it.
    if (!v.is_text()) throw RowError(std::string(column) + " 必须是文本: " + text::plain(v));
    return param(column, v);
}

}  // namespace ingestor::config
