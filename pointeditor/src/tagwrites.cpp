/*
 * Runs the tag table's two UPDATE statements over a given connection and returns the changed-row
 * count. Ids and values are sent as text parameters and cast in the SQL, and each success is
 * logged.
 */
#include "tagwrites.h"

#include <stdexcept>

#include "descriptionjson.h"
#include "vorn/linesink.h"
#include "vorn/pq.h"

namespace pointeditor {

namespace {

// Builds a PostgreSQL array literal, for example {4,9}. An empty list gives {}, which matches no
// row in = ANY.
std::string array_literal(const std::vector<int>& tag_ids) {
    std::string out = "{";
    for (size_t i = 0; i < tag_ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(tag_ids[i]);
    }
    return out + "}";
}

}  // namespace

// The readable log form, for example [4, 9].
std::string id_list_text(const std::vector<int>& tag_ids) {
    std::string out = "[";
    for (size_t i = 0; i < tag_ids.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(tag_ids[i]);
    }
    return out + "]";
}

long long set_tags_deleted(PostgreSQLConnection& connection, const std::string& operation,
                           const std::vector<int>& tag_ids, std::chrono::milliseconds wait) {
    std::string flag;
    // An unknown operation throws before anything is sent to the server.
    if (operation == "delete") flag = "true";
    else if (operation == "restore") flag = "false";
    else throw std::runtime_error("未知操作类型: " + operation);

    // Rows that already have the flag still count as changed, since the WHERE clause tests only
    // tag_id.
    const long long changed = vorn::pq::change_rows_within(connection,
                                                           "UPDATE public.tags\n"
                                                           "SET is_deleted = $1::boolean\n"
                                                           "WHERE tag_id = ANY($2::integer[])",
                                                           {flag, array_literal(tag_ids)}, wait);
    vorn::log_line("✓ " + operation + " 操作完成，影响了 " + std::to_string(changed) + " 行，标签ID: " +
                   id_list_text(tag_ids));
    return changed;
}

long long write_tag_description(PostgreSQLConnection& connection, int tag_id, const vorn::Record& description,
                                std::chrono::milliseconds wait) {
    // description_json throws for NaN or an infinity before any statement runs.
    const std::string text = description_json(description);
    const long long changed = vorn::pq::change_rows_within(connection,
                                                           "UPDATE public.tags\n"
                                                           "SET description = $1::jsonb\n"
                                                           "WHERE tag_id = $2::integer",
                                                           {text, std::to_string(tag_id)}, wait);
    // A missing tag changes zero rows, and this is turned into an error so callers treat it as a
    // failed save.
    if (changed == 0) throw std::runtime_error("标签 " + std::to_string(tag_id) + " 不存在，描述未写入");
    vorn::log_line("✓ 标签 " + std::to_string(tag_id) + " 描述更新完成，影响了 " + std::to_string(changed) + " 行");
    return changed;
}

}  // namespace pointeditor
