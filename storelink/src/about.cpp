/*
 * Returns the module's fixed texts: the STORELINK_VERSION string and Chinese descriptions of the
 * module and of its type mapper, data formatter and connection classes.
 */
#include "storelink/about.h"

namespace storelink {

const char* version() noexcept { return STORELINK_VERSION; }
const char* description() noexcept { return "PostgreSQL数据库工具模块"; }
const char* documentation() noexcept { return "PostgreSQL数据库工具模块\n提供数据库连接、查询、类型识别等功能"; }
const char* type_mapper_description() noexcept { return "PostgreSQL类型映射器"; }
const char* data_formatter_description() noexcept { return "PostgreSQL数据格式化器"; }
const char* connection_description() noexcept { return "PostgreSQL连接管理器"; }

}  // namespace storelink
