// Database names as the server takes them. The server cuts a name longer than
// 63 bytes to its first 63 bytes without a word, and libpq ends a text value
// at its first NUL byte: either way an operation would act on another
// database than the one named. Every operation that takes a database name
// (create, drop, connection listing and termination, connect/switch, import
// target) asks here before it sends anything.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// The longest database name the server keeps as given, in bytes of UTF-8.
inline constexpr std::size_t kMaxDatabaseNameBytes = 63;

// "" when the server takes `name` as it stands, otherwise the text that
// says why not. An empty name is left to the operation (it names nothing
// else).
inline std::string database_name_error(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return "数据库名称无效（不能包含NUL字符）";
    if (name.size() > kMaxDatabaseNameBytes)
        return "数据库名称 '" + std::string(name) + "' 无效（长度须为1到63字节，现为" + std::to_string(name.size()) +
               "字节）";
    return {};
}

}  // namespace vorn
