/*
 * Implements the paged table. The full row list lives in all_data, and each display copies only
 * the current page's slice into the model. Every paging control ends in update_ui, which
 * recomputes the page count, falls back to page 1 when out of range, and rewrites the label. It
 * then reloads the model, sets the buttons and emits page_changed. Selection and cell actions map
 * view rows back into all_data through page_row. Database work runs through
 * execute_database_operation, which gets its connection from get_database_connection and logs
 * failures through the helpers at the end.
 */
#include "pagedgrid/paginatedtablewidget.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableView>
#include <QTextDocument>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

#include "loopshim/loopshim.h"
#include "pagedgrid/celldetaildialog.h"
#include "vorn/linesink.h"

namespace {

const char* const kTableStyle =
    "QTableView { gridline-color: #d0d0d0; background-color: white; alternate-background-color: #f8f9fa; "
    "selection-background-color: #e3f2fd; border: 1px solid #d0d0d0; }\n"
    "QTableView::item { padding: 4px 6px; border: none; }\n"
    "QTableView::item:selected { background-color: #e3f2fd; color: black; }\n"
    "QHeaderView::section { background-color: #f0f0f0; padding: 6px 8px; border: 1px solid #d0d0d0; "
    "border-left: none; font-weight: bold; color: #333; }\n"
    "QHeaderView::section:hover { background-color: #e0e0e0; }\n"
    "QHeaderView::section:pressed { background-color: #d0d0d0; }\n";

const char* const kButtonStyle =
    "QPushButton { padding: 5px 10px; margin: 2px; border: 1px solid #ccc; border-radius: 3px; "
    "background-color: #f8f9fa; }\n"
    "QPushButton:hover { background-color: #e9ecef; }\n"
    "QPushButton:pressed { background-color: #dee2e6; }\n"
    "QPushButton:disabled { background-color: #e9ecef; color: #6c757d; border-color: #dee2e6; }\n";

}  // namespace

// Model and view are created before setup_ui because the layout adds table. The final update_ui
// shows page 1 of the empty data set and emits page_changed once during construction.
PaginatedTableWidget::PaginatedTableWidget(QStringList headers_, QWidget* parent)
    : QWidget(parent), headers(std::move(headers_)) {
    // The model has no Qt parent; the destructor deletes it after the view.
    table_model = new TableModel(Rows{}, headers);
    table = new QTableView();
    table->setModel(table_model);

    QHeaderView* vertical = table->verticalHeader();
    vertical->setVisible(true);
    vertical->setDefaultAlignment(Qt::AlignCenter);
    vertical->setFixedWidth(50);

    table->setAlternatingRowColors(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setGridStyle(Qt::SolidLine);
    table->setShowGrid(true);

    QHeaderView* horizontal = table->horizontalHeader();
    horizontal->setStretchLastSection(false);
    horizontal->setDefaultSectionSize(120);
    horizontal->setSectionResizeMode(QHeaderView::Interactive);
    horizontal->setHighlightSections(true);
    horizontal->setMinimumSectionSize(80);

    table->setStyleSheet(QString::fromUtf8(kTableStyle));

    // Cell texts come from outside: show tooltips as plain text.
    table->viewport()->installEventFilter(this);

    // With the custom policy, right clicks emit customContextMenuRequested with viewport
    // coordinates instead of opening a default menu.
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    // Dispatched on the actual object, so an override of show_context_menu answers.
    connect(table, &QTableView::customContextMenuRequested, this,
            [this](const QPoint& position) { show_context_menu(position); });
    // The selection model exists only after setModel. currentRowChanged fires when the current
    // index moves to another row, so another cell in the same row emits no row_selected.
    connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &PaginatedTableWidget::on_row_selected);

    setup_ui();
    update_ui();
}

PaginatedTableWidget::~PaginatedTableWidget() {
    // The viewport sends events while the view is taken apart; by then the
    // view is no longer a QAbstractScrollArea and must not be asked for it.
    table->viewport()->removeEventFilter(this);
    // The model is not a QObject child: the view (with its selection model)
    // goes first, then the model.
    delete table;
    table = nullptr;
    delete table_model;
    table_model = nullptr;
}

void PaginatedTableWidget::setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->addWidget(table);

    page_label = new QLabel(this);
    page_label->setTextFormat(Qt::PlainText);

    rows_per_page_label = new QLabel(QStringLiteral("每页显示:"), this);
    rows_per_page_combobox = new QComboBox(this);
    rows_per_page_combobox->addItems({QStringLiteral("10"), QStringLiteral("20"), QStringLiteral("50"),
                                      QStringLiteral("100"), QStringLiteral("200")});
    rows_per_page_combobox->setEditable(false);
    // 20 is one of the items, so the combobox starts on the default page size.
    rows_per_page_combobox->setCurrentText(QString::number(rows_per_page));
    // Connected only now, so the initial choice starts no page change.
    connect(rows_per_page_combobox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &PaginatedTableWidget::change_rows_per_page);

    const QString button_style = QString::fromUtf8(kButtonStyle);
    first_page_button = new QPushButton(QStringLiteral("首页"), this);
    prev_button = new QPushButton(QStringLiteral("上一页"), this);
    next_button = new QPushButton(QStringLiteral("下一页"), this);
    last_page_button = new QPushButton(QStringLiteral("末页"), this);
    for (QPushButton* button : {first_page_button, prev_button, next_button, last_page_button})
        button->setStyleSheet(button_style);
    connect(first_page_button, &QPushButton::clicked, this, &PaginatedTableWidget::first_page);
    connect(prev_button, &QPushButton::clicked, this, &PaginatedTableWidget::prev_page);
    connect(next_button, &QPushButton::clicked, this, &PaginatedTableWidget::next_page);
    connect(last_page_button, &QPushButton::clicked, this, &PaginatedTableWidget::last_page);

    auto* button_layout = new QHBoxLayout();
    button_layout->addWidget(rows_per_page_label);
    button_layout->addWidget(rows_per_page_combobox);
    button_layout->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    button_layout->addWidget(first_page_button);
    button_layout->addWidget(prev_button);
    button_layout->addWidget(page_label);
    button_layout->addWidget(next_button);
    button_layout->addWidget(last_page_button);
    layout->addLayout(button_layout);
}

// --- paging ------------------------------------------------------------------

int PaginatedTableWidget::compute_total_pages() const {
    // Ceiling division in long long keeps n + rows_per_page - 1 from overflowing int, and an empty
    // data set still counts as one page. Example: 45 rows at 20 per page give (45+19)/20 = 3.
    const auto n = static_cast<long long>(all_data.size());
    const long long pages = (n + rows_per_page - 1) / rows_per_page;
    return static_cast<int>(std::max(1LL, pages));
}

Rows PaginatedTableWidget::get_current_page_data() const {
    // Page p covers rows (p-1)*size up to p*size, clipped at the end. For example, page 3 of 45
    // rows at 20 per page is rows 40 to 44.
    if (all_data.empty() || current_page < 1) return {};
    const std::size_t start = static_cast<std::size_t>(current_page - 1) * static_cast<std::size_t>(rows_per_page);
    // A page beyond the data yields no rows, which can happen in a soft update with keep_page
    // after the data shrank.
    if (start >= all_data.size()) return {};
    const std::size_t end = std::min(all_data.size(), start + static_cast<std::size_t>(rows_per_page));
    return Rows(all_data.begin() + static_cast<std::ptrdiff_t>(start),
                all_data.begin() + static_cast<std::ptrdiff_t>(end));
}

void PaginatedTableWidget::update_ui() {
    total_pages = compute_total_pages();
    // The page falls back to 1 rather than to the last page, for example after the data shrank
    // under keep_page.
    if (current_page < 1 || current_page > total_pages) current_page = 1;
    page_label->setText(QStringLiteral("第 %1 页 / 共 %2 页 (总计 %3 条记录)")
                            .arg(current_page)
                            .arg(total_pages)
                            .arg(static_cast<qulonglong>(all_data.size())));
    update_table();
    update_button_states();
    emit page_changed(current_page, total_pages);
}

void PaginatedTableWidget::update_table() {
    // update_data resets the model, so selection and current index are lost on every page display.
    table_model->update_data(get_current_page_data());
    // Columns are first sized to this page's contents; stretching the last section afterwards
    // fills any leftover width.
    table->resizeColumnsToContents();
    table->horizontalHeader()->setStretchLastSection(true);
}

void PaginatedTableWidget::update_button_states() {
    // With a single page, including an empty data set, all four buttons are disabled.
    first_page_button->setEnabled(current_page > 1);
    prev_button->setEnabled(current_page > 1);
    next_button->setEnabled(current_page < total_pages);
    last_page_button->setEnabled(current_page < total_pages);
}

void PaginatedTableWidget::update_headers(QStringList new_headers) {
    // Kept here as well, because view_cell_detail reads the dialog title from headers.
    headers = new_headers;
    if (table_model) table_model->update_headers(std::move(new_headers));
}

void PaginatedTableWidget::set_table_data(Rows data, bool keep_page, bool soft_update) {
    all_data = std::move(data);
    if (!keep_page) current_page = 1;
    if (soft_update) {
        // No update_ui here, so total_pages, the label and the buttons keep their previous values
        // until the next full refresh, and goto_page checks against that old total.
        table_model->update_values_only(get_current_page_data());
    } else {
        update_ui();
    }
    // Runs on both paths, once the model already holds the new page.
    rows_replaced(false);
}

Rows PaginatedTableWidget::get_table_data() const { return all_data; }

void PaginatedTableWidget::clear_data() {
    all_data.clear();
    all_data.shrink_to_fit();
    current_page = 1;
    update_ui();
    rows_replaced(true);
}

void PaginatedTableWidget::rows_replaced(bool) {}

void PaginatedTableWidget::goto_page(int page_num) {
    if (page_num < 1 || page_num > total_pages) return;
    current_page = page_num;
    update_ui();
}

void PaginatedTableWidget::first_page(bool) {
    // The early return skips a refresh and a page_changed signal when the page would not change.
    if (current_page == 1) return;
    current_page = 1;
    update_ui();
}

void PaginatedTableWidget::last_page(bool) {
    if (current_page == total_pages) return;
    current_page = total_pages;
    update_ui();
}

void PaginatedTableWidget::prev_page(bool) {
    if (current_page <= 1) return;
    --current_page;
    update_ui();
}

void PaginatedTableWidget::next_page(bool) {
    if (current_page >= total_pages) return;
    ++current_page;
    update_ui();
}

void PaginatedTableWidget::change_rows_per_page(int) {
    // The index argument is ignored and the size is read from the item text. An unchanged size
    // leaves page and data untouched.
    const int size = rows_per_page_combobox->currentText().toInt();
    if (size <= 0 || size == rows_per_page) return;
    rows_per_page = size;
    // Back to page 1, because the old page number means different rows at the new size.
    current_page = 1;
    update_ui();
}

// --- selection -----------------------------------------------------------------

void PaginatedTableWidget::on_row_selected(const QModelIndex& current, const QModelIndex&) {
    if (!current.isValid()) return;
    const Row* row = page_row(current.row());
    if (!row) return;
    // Converts the page row to an index into all_data. For example, row 4 on page 3 at 20 per page
    // is 44.
    const int absolute = (current_page - 1) * rows_per_page + current.row();
    emit row_selected(absolute, *row);
}

std::optional<Row> PaginatedTableWidget::get_selected_row_data() const {
    const QModelIndex current = table->selectionModel()->currentIndex();
    if (!current.isValid()) return std::nullopt;
    const Row* row = page_row(current.row());
    if (!row) return std::nullopt;
    return *row;
}

// --- cell menu and actions -------------------------------------------------------

void PaginatedTableWidget::show_context_menu(const QPoint& position) {
    // indexAt takes viewport coordinates, as the request does; a click outside every cell shows no
    // menu.
    const QModelIndex index = table->indexAt(position);
    if (!index.isValid()) return;

    QMenu menu(this);
    QAction* detail = menu.addAction(QStringLiteral("查看详情"));
    // The index is captured by value. The actions are children of the local menu, so these
    // connections end when this function returns.
    connect(detail, &QAction::triggered, this, [this, index] { view_cell_detail(index); });
    QAction* copy_cell = menu.addAction(QStringLiteral("复制内容"));
    connect(copy_cell, &QAction::triggered, this, [this, index] { copy_cell_content(index); });
    menu.addSeparator();
    QAction* copy_row = menu.addAction(QStringLiteral("复制整行"));
    const int row = index.row();
    connect(copy_row, &QAction::triggered, this, [this, row] { copy_row_content(row); });

    // The position is in viewport coordinates, so it is mapped to the screen through the viewport,
    // not the view.
    loopshim::exec_menu(menu, table->viewport()->mapToGlobal(position));
}

const Row* PaginatedTableWidget::page_row(int row_index) const {
    // Rejecting rows at or past the page size keeps an index from reaching into the next page. The
    // position check below handles a short last page.
    if (row_index < 0 || row_index >= rows_per_page || current_page < 1) return nullptr;
    const std::size_t position = static_cast<std::size_t>(current_page - 1) * static_cast<std::size_t>(rows_per_page) +
                                 static_cast<std::size_t>(row_index);
    if (position >= all_data.size()) return nullptr;
    return &all_data[position];
}

const CellValue* PaginatedTableWidget::page_cell(const QModelIndex& index) const {
    if (!index.isValid() || index.column() < 0) return nullptr;
    const Row* row = page_row(index.row());
    const auto column = static_cast<std::size_t>(index.column());
    // The column is checked against the row's own cell count, not the header count, so a short row
    // yields null.
    if (!row || column >= row->size()) return nullptr;
    return &(*row)[column];
}

void PaginatedTableWidget::view_cell_detail(const QModelIndex& index) {
    const CellValue* cell = page_cell(index);
    if (!cell) return;
    // A column past the header list leaves the title suffix empty.
    const QString header = index.column() < headers.size() ? headers.at(index.column()) : QString();
    // The dialog lives on the stack with this widget as parent and is destroyed when the function
    // returns.
    CellDetailDialog dialog(QStringLiteral("单元格详情 - ") + header, *cell, this);
    loopshim::exec_dialog(dialog);
}

void PaginatedTableWidget::copy_cell_content(const QModelIndex& index) {
    const CellValue* cell = page_cell(index);
    if (!cell) return;
    QApplication::clipboard()->setText(cell->plain_text());
}

QString PaginatedTableWidget::row_text(const Row& row) {
    QString text;
    // Example: cells "a", null and 3 give "a\t[null]\t3".
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) text += QLatin1Char('\t');
        text += row[i].plain_text();
    }
    return text;
}

void PaginatedTableWidget::copy_row_content(int row_index) {
    const Row* row = page_row(row_index);
    if (!row) return;
    QApplication::clipboard()->setText(row_text(*row));
}

bool PaginatedTableWidget::eventFilter(QObject* watched, QEvent* event) {
    // Only the viewport's tooltip events are taken here; every other event goes to the base
    // filter.
    if (event->type() == QEvent::ToolTip && table && watched == table->viewport()) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = table->indexAt(help->pos());
        // The model's tooltip role supplies the text, so its rules decide what appears.
        const QString tip = index.isValid() ? table_model->data(index, Qt::ToolTipRole).toString() : QString();
        if (tip.isEmpty()) {
            QToolTip::hideText();
        } else {
            // Escaped and preformatted: never interpreted as rich text.
            QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(tip, Qt::WhiteSpacePre), table->viewport(),
                               table->visualRect(index));
        }
        // Consuming the event keeps the view's own tooltip handling from showing the text
        // unconverted.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// --- connection hooks --------------------------------------------------------------

void PaginatedTableWidget::set_shared_connection(std::shared_ptr<PostgreSQLConnection> connection) {
    // Only whether a connection was given is logged, nothing about the connection itself.
    const bool given = static_cast<bool>(connection);
    shared_connection = std::move(connection);
    vorn::log_line(std::string("基类PaginatedTableWidget已设置共享长连接: ") + (given ? "是" : "否"));
}

void PaginatedTableWidget::set_connection_params(std::optional<ConnectionParams> params) {
    connection_params = std::move(params);
    // An unset or empty database name is logged as "unknown".
    const std::string database =
        connection_params && !connection_params->database.empty() ? connection_params->database : "unknown";
    vorn::log_line("基类PaginatedTableWidget已设置连接参数: " + database);
}

ConnectionPair PaginatedTableWidget::get_database_connection() {
    // A connection that is set but not connected counts as none, so execute_database_operation
    // throws instead of using it. should_disconnect is false because the shared connection is only
    // borrowed.
    if (shared_connection && shared_connection->is_connected()) return {shared_connection, false};
    return {nullptr, false};
}

void PaginatedTableWidget::report_operation_failure(const std::exception_ptr& error) {
    std::string text;
    try {
        // Rethrowing is how the message of an exception held in an exception_ptr is read. Anything
        // not derived from std::exception gets the fixed unknown-error text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "未知错误";
    }
    vorn::log_line("数据库操作失败: " + text);
}

void PaginatedTableWidget::close_if_owned(const ConnectionPair& pair) noexcept {
    // Only connections opened for this one operation are closed; the shared connection stays open.
    if (!pair.should_disconnect || !pair.connection) return;
    try {
        pair.connection->disconnect();
    } catch (...) {
        // A failure while closing changes neither the result nor the error.
    }
}
