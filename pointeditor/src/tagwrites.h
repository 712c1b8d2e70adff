// The two writes of the tag editor, each one UPDATE on public.tags with bound
// parameters, on a connection the caller chose. No Qt widgets here.
//
// Each waits at most `wait` for the connection (a table load may hold it)
// and for the server's locks together; past that it raises
// vorn::pq::WaitExpired and nothing has been written.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "storelink/connection.h"
#include "vorn/pq.h"
#include "vorn/record.h"

namespace pointeditor {

// Sets is_deleted for every listed tag in one statement: operation "delete"
// writes true, "restore" false; any other name raises "未知操作类型: <name>"
// before anything is sent. Returns the number of rows the server changed and
// logs "✓ <operation> 操作完成，影响了 N 行，标签ID: [..]".
long long set_tags_deleted(PostgreSQLConnection& connection, const std::string& operation,
                           const std::vector<int>& tag_ids, std::chrono::milliseconds wait = vorn::pq::kWriteWait);

// Writes the description object as standard JSON (one line, ", " and ": ",
// non-ASCII kept, numbers with all their digits) as jsonb; an object holding
// NaN or an infinity is refused before anything is sent. A tag id that
// matches no row is an error: nothing was written. Returns the rows changed
// and logs "✓ 标签 N 描述更新完成，影响了 1 行".
long long write_tag_description(PostgreSQLConnection& connection, int tag_id, const vorn::Record& description,
                                std::chrono::milliseconds wait = vorn::pq::kWriteWait);

// "[3, 7]"
std::string id_list_text(const std::vector<int>& tag_ids);

}  // namespace pointeditor
