// The transfer operations of the list panel until the export and import
// dialogs are there: the menu shows their entries disabled, and a direct call
// does nothing but say so.
#include "catalogpanel/databaselistwidget.h"
#include "transfers.h"
#include "vorn/linesink.h"

namespace catalogpanel::detail {

bool transfers_available() {
    return false;
}

}  // namespace catalogpanel::detail

namespace {
void not_available(const char* what) {
    vorn::log_line(std::string("✗ ") + what + ": 此版本尚未提供该功能");
}
}  // namespace

void DatabaseListWidget::show_export_dialog(const QString&) {
    not_available("导出数据库");
}

void DatabaseListWidget::show_create_and_import_dialog() {
    not_available("新建数据库并导入");
}

void DatabaseListWidget::start_export(const QString&, const vorn::Record&) {
    not_available("导出数据库");
}

void DatabaseListWidget::start_create_and_import(const vorn::Record&) {
    not_available("新建数据库并导入");
}
