// Prints the access layer's banner: its version and the classes it offers.
#include "storelink/about.h"
#include "vorn/linesink.h"

#include <string>

int main() {
    vorn::log_line(std::string("PostgreSQL工具模块 v") + storelink::version());
    vorn::log_line("可用的类:");
    vorn::log_line("- PostgreSQLConnection: 数据库连接管理");
    vorn::log_line("- PostgreSQLTypeMapper: 类型映射");
    vorn::log_line("- PostgreSQLDataFormatter: 数据格式化");
    return 0;
}
