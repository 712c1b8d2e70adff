// PaginatedTableWidget: shows an in-memory list of rows page by page
// ("分页表格控件，支持大数据集的分页显示"), with a navigation bar (page size
// chooser, first/previous/next/last buttons, page label), a cell context menu
// (查看详情 / 复制内容 / 复制整行) and the hooks through which derived widgets
// reach the database over a borrowed connection.
//
// Only the rows of the current page ever reach the model and the view, so a
// page change costs one page whatever the size of the data set.
//
// For derived widgets (the tag editor):
//  - show_context_menu(position) is virtual and receives every context-menu
//    request of the table view (position in viewport coordinates); an
//    override replaces the whole menu and may use view_cell_detail,
//    copy_cell_content, copy_row_content and execute_database_operation.
//  - get_database_connection() is virtual; execute_database_operation calls
//    it exactly once per operation. An override returns the shared
//    connection with should_disconnect false, a connection opened for this
//    one call with should_disconnect true, or no connection.
//  - rows_replaced(cleared) is virtual and called whenever the data set was
//    replaced: after set_table_data (cleared false) and clear_data (true).
//  - The state fields (headers, all_data, current_page, ...) and the child
//    widgets are accessible; the model's header list can be replaced without
//    a signal (TableModel::assign_headers) right before set_table_data.
#pragma once
#include <QModelIndex>
#include <QPoint>
#include <QStringList>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "pagedgrid/cellvalue.h"
#include "pagedgrid/tablemodel.h"
#include "storelink/connection.h"

class QTableView;
class QLabel;
class QComboBox;
class QPushButton;

// The connection for one database operation and whether it was opened for
// that operation (and is therefore to be closed after it).
struct ConnectionPair {
    std::shared_ptr<PostgreSQLConnection> connection;
    bool should_disconnect = false;
};

class PaginatedTableWidget : public QWidget {
    Q_OBJECT
public:
    explicit PaginatedTableWidget(QStringList headers, QWidget* parent = nullptr);
    ~PaginatedTableWidget() override;

    // --- data set and paging -------------------------------------------------
    // Takes the rows over as the whole data set. Unless keep_page, shows page
    // 1; a kept page that no longer exists falls back to page 1. With
    // soft_update only the model's values are replaced (selection and scroll
    // position stay when the page keeps its row count); page count, label and
    // buttons are left as they were and no signal is emitted.
    void set_table_data(Rows data, bool keep_page = false, bool soft_update = false);
    // A copy of all rows.
    Rows get_table_data() const;
    void clear_data();
    // Shows page_num when it lies within 1..total pages; otherwise nothing.
    void goto_page(int page_num);
    // A copy of the current page's rows (empty beyond the last row).
    Rows get_current_page_data() const;
    int compute_total_pages() const;
    // The row of the view's current cell within the current page, or none.
    std::optional<Row> get_selected_row_data() const;

    // The full refresh: page count, page fall-back, label, table, buttons,
    // then page_changed.
    void update_ui();
    void update_table();
    void update_button_states();
    // Replaces the header list (titles change at once, the column count at
    // the next page display). Does not refresh the page.
    void update_headers(QStringList new_headers);

    int current_page_number() const { return current_page; }
    int page_size() const { return rows_per_page; }
    int page_count() const { return total_pages; }
    int row_count() const { return static_cast<int>(all_data.size()); }
    const QStringList& header_list() const { return headers; }

    // --- connection hooks ----------------------------------------------------
    // Stores the borrowed connection (null allowed); the widget never closes it.
    void set_shared_connection(std::shared_ptr<PostgreSQLConnection> connection);
    // Stores the connection parameters for derived widgets (the base only keeps them).
    void set_connection_params(std::optional<ConnectionParams> params);
    const std::shared_ptr<PostgreSQLConnection>& shared_database_connection() const { return shared_connection; }
    const std::optional<ConnectionParams>& database_connection_params() const { return connection_params; }

    // Base: the shared connection while it is set and connected, else none.
    virtual ConnectionPair get_database_connection();

    // Runs one database operation: operation_func(connection, args...) on the
    // connection from get_database_connection(). Without a connection it
    // throws std::runtime_error("无可用的数据库连接") and runs nothing. A failing
    // operation logs "数据库操作失败: <error>" and its exception is rethrown
    // unchanged. A connection marked should_disconnect is closed after the
    // operation, whether it succeeded or failed. No transaction, no lock.
    template <typename F, typename... Args>
    auto execute_database_operation(F&& operation_func, Args&&... args)
        -> std::decay_t<std::invoke_result_t<F&, PostgreSQLConnection&, Args&&...>>;

    // --- cell actions (used by the context menus) -----------------------------
    // Index/row are positions within the current page.
    void view_cell_detail(const QModelIndex& index);
    void copy_cell_content(const QModelIndex& index);
    void copy_row_content(int row_index);
    // The text copied by copy_row_content: cells' plain text joined by tabs.
    static QString row_text(const Row& row);

    // --- child widgets (owned by the widget) ----------------------------------
    TableModel* table_model = nullptr;
    QTableView* table = nullptr;
    QLabel* page_label = nullptr;
    QLabel* rows_per_page_label = nullptr;
    QComboBox* rows_per_page_combobox = nullptr;
    QPushButton* first_page_button = nullptr;
    QPushButton* prev_button = nullptr;
    QPushButton* next_button = nullptr;
    QPushButton* last_page_button = nullptr;

signals:
    // Absolute row number (0-based within all rows) and the row.
    void row_selected(int row_index, const std::vector<CellValue>& row_data);
    void page_changed(int current_page, int total_pages);

public slots:
    void on_row_selected(const QModelIndex& current, const QModelIndex& previous);
    virtual void show_context_menu(const QPoint& position);
    void first_page(bool checked = false);
    void last_page(bool checked = false);
    void prev_page(bool checked = false);
    void next_page(bool checked = false);
    void change_rows_per_page(int index);

protected:
    void setup_ui();
    // Called after set_table_data (cleared false) and clear_data (cleared
    // true), once the new data set is in place. The base does nothing.
    virtual void rows_replaced(bool cleared);
    bool eventFilter(QObject* watched, QEvent* event) override;

    QStringList headers;
    Rows all_data;
    int current_page = 1;
    int rows_per_page = 20;
    int total_pages = 1;
    std::optional<ConnectionParams> connection_params;
    std::shared_ptr<PostgreSQLConnection> shared_connection;

private:
    // The row at a page position, or null when it is not on the current page.
    const Row* page_row(int row_index) const;
    // The cell at a page position, or null when the index is invalid, the row
    // is not on the page or the row has no cell at that column.
    const CellValue* page_cell(const QModelIndex& index) const;
    static void report_operation_failure(const std::exception_ptr& error);
    static void close_if_owned(const ConnectionPair& pair) noexcept;
};

template <typename F, typename... Args>
auto PaginatedTableWidget::execute_database_operation(F&& operation_func, Args&&... args)
    -> std::decay_t<std::invoke_result_t<F&, PostgreSQLConnection&, Args&&...>> {
    using Result = std::decay_t<std::invoke_result_t<F&, PostgreSQLConnection&, Args&&...>>;
    // An error raised by an override reaches the caller unchanged.
    const ConnectionPair pair = get_database_connection();
    if (!pair.connection) throw std::runtime_error("无可用的数据库连接");
    try {
        if constexpr (std::is_void_v<Result>) {
            std::invoke(operation_func, *pair.connection, std::forward<Args>(args)...);
            close_if_owned(pair);
        } else {
            Result result = std::invoke(operation_func, *pair.connection, std::forward<Args>(args)...);
            close_if_owned(pair);
            return result;
        }
    } catch (...) {
        report_operation_failure(std::current_exception());
        close_if_owned(pair);
        throw;
    }
}
