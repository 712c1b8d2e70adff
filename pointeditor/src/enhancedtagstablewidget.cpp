/*
 * A paginated tag table that adds a context menu for viewing and copying cells, batch logical
 * delete and restore of the selected tags, and editing one tag's JSON description. Every write is
 * tied to a RowsSource snapshot taken in rows_replaced when the host last loaded rows. Before any
 * write, refuse_unless_open compares that snapshot with the currently open source and throws
 * RowsNotFromOpenDatabase if they differ. Writes run through execute_database_operation with a
 * function from tagwrites, and a successful write ends with refresh_requested so the host reloads.
 * The two request signals are wired to handlers that only log failures, while the menu paths show
 * message boxes.
 */
#include "pointeditor/enhancedtagstablewidget.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTableView>

#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "loopshim/loopshim.h"
#include "messageboxes.h"
#include "pointeditor/tagdescriptioneditdialog.h"
#include "tagmenu.h"
#include "tagwrites.h"
#include "vorn/linesink.h"

using pointeditor::ask_yes_no;
using pointeditor::show_box;

namespace {

// Columns of the tags header list the menu reads.
constexpr int kIdColumn = 0;
constexpr int kNameColumn = 1;
constexpr int kDescriptionColumn = 2;
// The text in this column goes through is_deleted_text, so "true", "1" or "yes" in any case marks
// the row as deleted.
constexpr int kDeletedColumn = 3;

// Wording for one batch operation. The confirmation reads confirm_lead + count + a fixed tail +
// consequence, and success reads success_lead + changed count + a fixed suffix.
struct BatchTexts {
    const char* operation;
    QString nothing_selected;
    QString confirm_title;
    QString confirm_lead;
    QString consequence;
    QString success_title;
    QString success_lead;
    QString failure_prefix;
};

// A function-local static, built on first use and returned by reference, so callers never copy the
// texts.
const BatchTexts& delete_texts() {
    static const BatchTexts t{"delete",
                              QStringLiteral("没有选中要删除的标签"),
                              QStringLiteral("确认删除"),
                              QStringLiteral("确定要逻辑删除 "),
                              QStringLiteral("这将把 is_deleted 字段设置为 True，标签数据仍会保留。"),
                              QStringLiteral("删除成功"),
                              QStringLiteral("已成功标记删除 "),
                              QStringLiteral("删除操作失败:")};
    return t;
}

const BatchTexts& restore_texts() {
    static const BatchTexts t{"restore",
                              QStringLiteral("没有选中要恢复的标签"),
                              QStringLiteral("确认恢复"),
                              QStringLiteral("确定要恢复 "),
                              QStringLiteral("这将把 is_deleted 字段设置为 False。"),
                              QStringLiteral("恢复成功"),
                              QStringLiteral("已成功恢复 "),
                              QStringLiteral("恢复操作失败:")};
    return t;
}

// The port is not checked, so parameters that carry only a port still count as empty and no
// connection is opened from them.
bool is_empty_record(const ConnectionParams& p) {
    return p.host.empty() && p.user.empty() && p.password.empty() && p.database.empty();
}

QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

// Keeps the order and any duplicate ids as given.
std::vector<int> to_vector(const EnhancedTagsTableWidget::TagIds& ids) { return std::vector<int>(ids.begin(), ids.end()); }

// Raised for a write whose rows are not from the open database.
class RowsNotFromOpenDatabase : public std::runtime_error {
public:
    // Uses the widget's public message constant, so callers can match the text as well as the
    // type.
    RowsNotFromOpenDatabase() : std::runtime_error(EnhancedTagsTableWidget::kRowsNotFromOpenDatabase) {}
};

// The password is left out, so changing only the password keeps the same source. Example: host
// "db", port 5432, user "u", database "d" gives "db\n5432\nu\nd".
std::string address_of(const ConnectionParams& p) {
    return p.host + '\n' + std::to_string(p.port) + '\n' + p.user + '\n' + p.database;
}

}  // namespace

const char* const EnhancedTagsTableWidget::kRowsNotFromOpenDatabase =
    "所选标签不是从当前打开的数据库加载的（数据库已切换或数据尚未加载），未写入任何数据";

// Both signals go to handlers that write against the current rows_source_ and log any failure
// instead of showing a box.
EnhancedTagsTableWidget::EnhancedTagsTableWidget(QStringList headers, QWidget* parent)
    : PaginatedTableWidget(std::move(headers), parent) {
    setup_context_menu();
    connect(this, &EnhancedTagsTableWidget::tags_operation_requested, this,
            &EnhancedTagsTableWidget::handle_tags_operation);
    connect(this, &EnhancedTagsTableWidget::tag_description_updated, this,
            &EnhancedTagsTableWidget::handle_description_update);
}

void EnhancedTagsTableWidget::setup_context_menu() {}

// A shared connection is used only while it is connected, and the flag is false for it. If it is
// missing or disconnected, a new connection is opened from non-empty parameters and the flag is
// true. With neither, the result is a null pointer.
ConnectionPair EnhancedTagsTableWidget::get_database_connection() {
    if (shared_connection && shared_connection->is_connected()) return {shared_connection, false};
    if (connection_params && !is_empty_record(*connection_params)) {
        auto own = std::make_shared<PostgreSQLConnection>(*connection_params);
        own->connect(vorn::pq::kConnectTimeoutSeconds);  // a failure leaves nothing open
        return {std::move(own), true};
    }
    return {nullptr, false};
}

// The reload itself is the host's job; it then calls rows_replaced with the new rows.
void EnhancedTagsTableWidget::refresh_data() { emit refresh_requested(); }

// --- where the rows came from ------------------------------------------------------

bool EnhancedTagsTableWidget::RowsSource::is(const RowsSource& other) const {
    // Owner comparison: a connection that is gone is never taken for a newer one.
    return !connection.owner_before(other.connection) && !other.connection.owner_before(connection) &&
           address == other.address;
}

// A shared connection is identified by the object itself with an empty address, even if it is not
// connected. Otherwise the parameters' address text is used with no pointer. With neither, the
// result has both parts empty.
EnhancedTagsTableWidget::RowsSource EnhancedTagsTableWidget::open_source() const {
    if (shared_connection) return {shared_connection, {}};
    if (connection_params && !is_empty_record(*connection_params)) return {{}, address_of(*connection_params)};
    return {};
}

// After clearing, the snapshot is dropped so every later write is refused. Otherwise it records
// whatever is open right now.
void EnhancedTagsTableWidget::rows_replaced(bool cleared) {
    // The host hands over only rows loaded over what it set last.
    if (cleared) rows_source_.reset();
    else rows_source_ = open_source();
}

// Throws if no rows were ever loaded, if the rows were cleared, or if the open database changed
// since the load. edit_description relies on this exception type to stop retrying.
void EnhancedTagsTableWidget::refuse_unless_open(const std::optional<RowsSource>& source) const {
    if (!source || !source->is(open_source())) throw RowsNotFromOpenDatabase();
}

// The third argument is ignored. Headers go to the member and to the model before the data, so the
// model already has its columns when the rows arrive.
void EnhancedTagsTableWidget::load_data(Rows data, QStringList headers_with_types, const QStringList&) {
    headers = headers_with_types;
    table_model->assign_headers(std::move(headers_with_types));
    set_table_data(std::move(data));
}

// --- context menu --------------------------------------------------------------

void EnhancedTagsTableWidget::show_context_menu(const QPoint& position) {
    const QModelIndex clicked = table->indexAt(position);
    // A right-click outside any cell opens no menu.
    if (!clicked.isValid()) return;

    QMenu menu(this);
    QAction* detail = menu.addAction(QStringLiteral("查看详情"));
    // The index is captured by value; it only has to live as long as this menu.
    connect(detail, &QAction::triggered, this, [this, clicked] { view_cell_detail(clicked); });
    QAction* copy_cell = menu.addAction(QStringLiteral("复制内容"));
    connect(copy_cell, &QAction::triggered, this, [this, clicked] { copy_cell_content(clicked); });
    menu.addSeparator();
    QAction* copy_row = menu.addAction(QStringLiteral("复制整行"));
    const int clicked_row = clicked.row();
    connect(copy_row, &QAction::triggered, this, [this, clicked_row] { copy_row_content(clicked_row); });
    menu.addSeparator();

    // Qt's selectedRows gives column-0 indexes only for rows whose every column is selected.
    const QModelIndexList selected = table->selectionModel()->selectedRows();
    std::vector<pointeditor::TagRecord> records;
    for (const QModelIndex& row_index : selected) {
        // Values are read from the model's display role, using page-relative rows.
        const QVariant id_cell = table_model->data(table_model->index(row_index.row(), kIdColumn), Qt::DisplayRole);
        const QVariant deleted_cell =
            table_model->data(table_model->index(row_index.row(), kDeletedColumn), Qt::DisplayRole);
        // Rows with a missing cell are skipped silently; ids that are not integers are logged and
        // skipped.
        if (!id_cell.isValid() || !deleted_cell.isValid()) continue;
        const std::optional<int> id = pointeditor::parse_tag_id(id_cell.toString());
        if (!id) {
            vorn::log_line("⚠ 跳过标签ID不是整数的行: " + id_cell.toString().toStdString());
            continue;
        }
        records.push_back({*id, pointeditor::is_deleted_text(deleted_cell.toString())});
    }

    // A plan exists only when at least one record was read, so the edit entry below also needs a
    // readable id.
    if (const auto plan = pointeditor::plan_batch(records)) {
        QMenu* batch = menu.addMenu(plan->title);
        for (const pointeditor::BatchEntry& entry : plan->entries) {
            QAction* action = batch->addAction(entry.text);
            // Each action copies its ids, and the rows_source_ snapshot is taken when the menu
            // opens. If the database is switched while the menu is up, refuse_unless_open catches
            // it.
            const TagIds ids = entry.tag_ids;
            const QString operation = entry.restore ? QStringLiteral("restore") : QStringLiteral("delete");
            connect(action, &QAction::triggered, this,
                    [this, operation, ids, source = rows_source_] { run_batch(operation, ids, source); });
        }
        // With exactly one selected row and a plan, records holds just that row, so
        // records.front() is its id.
        if (selected.size() == 1) {
            const int page_row = selected.front().row();
            const int tag_id = records.front().tag_id;
            // Page data keeps each cell's full value, while the table display may shorten long
            // text.
            const Rows page = get_current_page_data();
            // Returns nothing for a row outside the page or a null-like cell, and an empty string
            // for a column past the row's end.
            auto full_text = [&](int column) -> std::optional<QString> {
                if (page_row < 0 || page_row >= static_cast<int>(page.size())) return std::nullopt;
                const Row& row = page[static_cast<size_t>(page_row)];
                if (column >= static_cast<int>(row.size())) return QString();
                const CellValue& cell = row[static_cast<size_t>(column)];
                if (cell.is_null_like()) return std::nullopt;
                return cell.plain_text();
            };
            // The name as the row holds it (the display shortens long texts); NULL shows as "[null]".
            const QString name = pointeditor::edit_name(full_text(kNameColumn).value_or(QStringLiteral("[null]")), tag_id);
            // A NULL description stays empty here; the dialog then starts from {}.
            const std::optional<QString> description = full_text(kDescriptionColumn);
            // "&" in a name is shown as itself, not taken as a shortcut mark.
            QAction* edit = menu.addAction(QStringLiteral("✏️ 编辑描述 - ") + QString(name).replace(QLatin1Char('&'), QStringLiteral("&&")));
            connect(edit, &QAction::triggered, this, [this, tag_id, name, description, source = rows_source_] {
                edit_description(tag_id, name, description, source);
            });
        }
    }

    menu.addSeparator();
    QAction* refresh = menu.addAction(QStringLiteral("🔄 刷新Tags表格"));
    connect(refresh, &QAction::triggered, this, &EnhancedTagsTableWidget::refresh_data);

    // The menu lives on the stack, so its actions and their connections end when this call
    // returns.
    loopshim::exec_menu(menu, table->viewport()->mapToGlobal(position));
}

// --- batch logical delete and restore ---------------------------------------------

void EnhancedTagsTableWidget::batch_logical_delete(const TagIds& tag_ids) {
    // Uses the snapshot as it is now, not one captured when a menu opened.
    run_batch(QStringLiteral("delete"), tag_ids, rows_source_);
}

void EnhancedTagsTableWidget::batch_logical_restore(const TagIds& tag_ids) {
    run_batch(QStringLiteral("restore"), tag_ids, rows_source_);
}

// One batch: confirmation, write, result box, reload request. `source` is
// where the rows the ids were taken from came from.
void EnhancedTagsTableWidget::run_batch(const QString& operation, const TagIds& tag_ids,
                                        const std::optional<RowsSource>& source) {
    // Any operation other than "restore" gets the delete texts, but write_tags still passes the
    // operation name through unchanged.
    const BatchTexts& t = operation == QLatin1String("restore") ? restore_texts() : delete_texts();
    // An empty id list gets an info box only: no confirmation and no write.
    if (tag_ids.isEmpty()) {
        show_box(this, QMessageBox::Information, QStringLiteral("提示"), t.nothing_selected);
        return;
    }
    // Example: 3 ids give confirm_lead + "3" + the fixed question tail, a blank line, then
    // consequence.
    const QString question = t.confirm_lead + QString::number(tag_ids.size()) +
                             QStringLiteral(" 个选中的标签吗？\n\n") + t.consequence;
    // No or Escape ends the batch with nothing written.
    if (!ask_yes_no(this, t.confirm_title, question)) return;
    try {
        // This is the number of rows the server changed, which can be less than the number of ids
        // when some ids do not exist.
        const long long changed = write_tags(operation, tag_ids, source);
        show_box(this, QMessageBox::Information, t.success_title,
                 t.success_lead + QString::number(changed) + QStringLiteral(" 个标签"));
        // A reload is requested only after a successful write.
        refresh_data();
    } catch (const std::exception& e) {
        show_box(this, QMessageBox::Critical, QStringLiteral("操作失败"),
                 t.failure_prefix + QLatin1Char('\n') + error_text(e));
    }
}

// No boxes are shown; any exception goes to the caller.
long long EnhancedTagsTableWidget::execute_tags_operation(const QString& operation, const TagIds& tag_ids) {
    return write_tags(operation, tag_ids, rows_source_);
}

long long EnhancedTagsTableWidget::write_tags(const QString& operation, const TagIds& tag_ids,
                                              const std::optional<RowsSource>& source) {
    // The source is checked before any connection is made.
    refuse_unless_open(source);
    return execute_database_operation(pointeditor::set_tags_deleted, operation.toStdString(), to_vector(tag_ids),
                                      write_wait);
}

// The changed count is dropped, and failures reach only the log.
void EnhancedTagsTableWidget::handle_tags_operation(const QString& operation, const TagIds& tag_ids) {
    try {
        execute_tags_operation(operation, tag_ids);
    } catch (const std::exception& e) {
        vorn::log_line(std::string("标签操作失败: ") + e.what());
    }
}

// --- description --------------------------------------------------------------------

void EnhancedTagsTableWidget::edit_tag_description(int tag_id, const QString& tag_name,
                                                   const std::optional<QString>& current_description) {
    edit_description(tag_id, tag_name, current_description, rows_source_);
}

void EnhancedTagsTableWidget::edit_description(int tag_id, const QString& tag_name,
                                               const std::optional<QString>& current_description,
                                               const std::optional<RowsSource>& source) {
    // The dialog is built once, so the user's text survives each time it is shown again.
    TagDescriptionEditDialog dialog(tag_id, tag_name, current_description, this);
    // A save that fails opens the dialog again with the user's text, except
    // when the rows belong to another database: no try can succeed then.
    while (loopshim::exec_dialog(dialog) == QDialog::Accepted) {
        try {
            write_description(tag_id, dialog.get_description_data(), source);
            show_box(this, QMessageBox::Information, QStringLiteral("更新成功"),
                     QStringLiteral("标签 ") + tag_name + QStringLiteral(" 的描述已更新"));
            refresh_data();
            return;
        } catch (const DescriptionValueError& e) {
            show_box(this, QMessageBox::Critical, QStringLiteral("更新失败"), error_text(e));
        } catch (const RowsNotFromOpenDatabase& e) {
            show_box(this, QMessageBox::Critical, QStringLiteral("更新失败"),
                     QStringLiteral("更新描述失败:\n") + error_text(e));
            return;
        } catch (const std::exception& e) {
            show_box(this, QMessageBox::Critical, QStringLiteral("更新失败"),
                     QStringLiteral("更新描述失败:\n") + error_text(e));
        }
    }
}

// Writes against the current snapshot, and exceptions reach the caller.
long long EnhancedTagsTableWidget::update_tag_description(int tag_id, const vorn::Record& new_description) {
    return write_description(tag_id, new_description, rows_source_);
}

long long EnhancedTagsTableWidget::write_description(int tag_id, const vorn::Record& description,
                                                     const std::optional<RowsSource>& source) {
    // As in write_tags, the source is checked before anything touches the server.
    refuse_unless_open(source);
    return execute_database_operation(pointeditor::write_tag_description, tag_id, description, write_wait);
}

// Failures are only logged, and the changed count is dropped.
void EnhancedTagsTableWidget::handle_description_update(int tag_id, const vorn::Record& description) {
    try {
        update_tag_description(tag_id, description);
    } catch (const std::exception& e) {
        vorn::log_line(std::string("描述更新失败: ") + e.what());
    }
}
