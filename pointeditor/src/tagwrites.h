// The two writes of the tag editor, each one UPDATE on public.tags with bound
// parameters, on a connection the caller chose. No Qt widgets here.
#pragma once
#include <string>
#include <vector>

#include "storelink/connection.h"
#include "vorn/record.h"

namespace pointeditor {

// Sets is_deleted for every listed tag in one statement: operation "delete"
// writes true, "restore" false; any other name raises "未知操作类型: <name>"
// before anything is sent. Returns the number of rows the server changed and
// logs "✓ <operation> 操作完成，影响了 N 行，标签ID: [..]".
long long set_tags_deleted(PostgreSQLConnection& connection, const std::string& operation,
                           const std::vector<int>& tag_ids);

// Writes the description object (one line, ", " and ": ", non-ASCII kept,
// numbers with all their digits) as jsonb. A tag id that matches no row is
// an error: nothing was written. Returns the rows changed and logs
// "✓ 标签 N 描述更新完成，影响了 1 行".
long long write_tag_description(PostgreSQLConnection& connection, int tag_id, const vorn::Record& description);

// "[3, 7]"
std::string id_list_text(const std::vector<int>& tag_ids);

}  // namespace pointeditor
