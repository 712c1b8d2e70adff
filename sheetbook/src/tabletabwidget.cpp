/*
 * Builds one tab page per table: a header row with the title, a status text and refresh buttons, a
 * busy bar, and a container that hosts a widget chosen by table name. The tags table gets the tags
 * editor, global_retention_config gets the retention form, and every other table gets a paginated
 * grid. The page only emits refresh requests. The host drives it through set_loading,
 * update_status, set_tab_data and show_error. set_shared_connection blanks the shown rows whenever
 * the connection changes and passes the connection to the grid or retention form.
 */
#include "sheetbook/tabletabwidget.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>

#include "loopshim/loopshim.h"
#include "pagedgrid/paginatedtablewidget.h"
#include "sheetbook/catalogue.h"
#include "sheetbook/retentionconfigwidget.h"
#include "tagswidget.h"
#include "vorn/linesink.h"

namespace {

// The first arg fills %1–%3 with colour, hover and padding, and the second fills %4 with the size.
// For example, ("#3498db", "#2980b9", "5px 5px", 13) gives padding 5px 5px and font-size 13px.
QString button_style(const char* colour, const char* hover, const char* padding, int font_px) {
    return QStringLiteral("QPushButton { background-color: %1; color: white; border: none; border-radius: 3px; "
                          "padding: %3; font-size: %4px; }\n"
                          "QPushButton:hover { background-color: %2; }\n"
                          "QPushButton:disabled { background-color: #bdc3c7; }")
        .arg(QLatin1String(colour), QLatin1String(hover), QLatin1String(padding))
        .arg(font_px);
}

}  // namespace

// setup_ui must run first, because create_table_widget deletes the placeholder it made and uses
// table_layout and status_label.
TableTabWidget::TableTabWidget(QString table_name_, QWidget* parent)
    : QWidget(parent), table_name(std::move(table_name_)) {
    setup_ui();
    create_table_widget();
}

// Capitalises the first letter of each run of letters and lowers the rest. Any non-letter starts a
// new run, so "global_retention_config" becomes "Global_Retention_Config" and "ABC1def" becomes
// "Abc1Def".
QString TableTabWidget::title_case(const QString& key) {
    QString out = key;
    bool in_letters = false;
    for (QChar& c : out) {
        if (c.isLetter()) {
            c = in_letters ? c.toLower() : c.toUpper();
            in_letters = true;
        } else {
            in_letters = false;
        }
    }
    return out;
}

void TableTabWidget::setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);

    auto* info = new QHBoxLayout;
    table_label = new QLabel(QStringLiteral("🪢 ") + title_case(table_name) + QStringLiteral(" 表"));
    table_label->setTextFormat(Qt::PlainText);
    QFont font{QString()};
    font.setPointSize(10);
    font.setWeight(QFont::Bold);
    table_label->setFont(font);
    table_label->setStyleSheet(QStringLiteral("color: #2c3e50; padding: 5px;"));
    info->addWidget(table_label);

    status_label = new QLabel(QStringLiteral("等待加载..."));
    status_label->setTextFormat(Qt::PlainText);
    status_label->setStyleSheet(QStringLiteral("color: #7f8c8d; font-style: italic;"));
    info->addWidget(status_label);
    info->addStretch();

    // A time-series table gets the two ordered buttons and no plain one, while other tables get
    // the reverse. This is why set_loading skips null buttons.
    if (sheetbook::is_time_series(table_name)) {
        refresh_new_btn = new QPushButton(QStringLiteral("📈 新100条"));
        refresh_new_btn->setStyleSheet(button_style("#27ae60", "#229954", "5px 10px", 12));
        // true asks for the newest rows first, false for the oldest.
        connect(refresh_new_btn, &QPushButton::clicked, this, [this] { request_refresh_with_order(true); });
        info->addWidget(refresh_new_btn);
        refresh_old_btn = new QPushButton(QStringLiteral("📉 旧100条"));
        refresh_old_btn->setStyleSheet(button_style("#e67e22", "#d35400", "5px 10px", 12));
        connect(refresh_old_btn, &QPushButton::clicked, this, [this] { request_refresh_with_order(false); });
        info->addWidget(refresh_old_btn);
    } else {
        refresh_btn = new QPushButton(QStringLiteral("🔄 刷新"));
        refresh_btn->setStyleSheet(button_style("#3498db", "#2980b9", "5px 5px", 13));
        connect(refresh_btn, &QPushButton::clicked, this, &TableTabWidget::request_refresh);
        info->addWidget(refresh_btn);
    }
    layout->addLayout(info);

    progress_bar = new QProgressBar;
    progress_bar->setVisible(false);
    progress_bar->setStyleSheet(QStringLiteral(
        "QProgressBar { border: 1px solid #bdc3c7; border-radius: 3px; text-align: center; height: 18px; }\n"
        "QProgressBar::chunk { background-color: #3498db; border-radius: 2px; }"));
    layout->addWidget(progress_bar);

    // The container holds a placeholder until create_table_widget replaces it with the real
    // widget.
    table_container = new QWidget;
    table_layout = new QVBoxLayout(table_container);
    table_layout->setContentsMargins(0, 0, 0, 0);
    placeholder_ = new QLabel(QStringLiteral("等待加载..."));
    placeholder_->setAlignment(Qt::AlignCenter);
    table_layout->addWidget(placeholder_);
    layout->addWidget(table_container);
}

void TableTabWidget::create_table_widget() {
    // The placeholder is removed even when no headers exist, so a missing header list leaves the
    // container empty.
    delete placeholder_;
    placeholder_ = nullptr;
    const std::optional<QStringList> headers = get_table_headers();
    // Without headers no widget is built and table_widget is not assigned.
    if (!headers || headers->isEmpty()) {
        loopshim::message_box(this, QMessageBox::Warning, QStringLiteral("表头未定义"),
                              table_name + QStringLiteral(" 表的默认表头未定义，请检查代码。"));
        return;
    }
    if (table_name == QLatin1String("tags")) {
        table_widget = sheetbook::make_tags_widget(*headers);
    } else if (table_name == QLatin1String("global_retention_config")) {
        auto* retention = new RetentionConfigWidget;
        // A successful save in the retention form becomes this page's refresh_requested for its
        // own table, so the host reloads it.
        connect(retention, &RetentionConfigWidget::refresh_requested, this,
                [this] { emit refresh_requested(table_name); });
        table_widget = retention;
    } else {
        table_widget = new PaginatedTableWidget(*headers);
    }
    table_layout->addWidget(table_widget);
    status_label->setText(QStringLiteral("表格已就绪，等待数据库连接..."));
}

std::optional<QStringList> TableTabWidget::get_table_headers() const { return sheetbook::table_headers(table_name); }

QStringList TableTabWidget::get_column_names() const { return sheetbook::column_names(table_name); }

void TableTabWidget::set_connection_params(const ConnectionParams& params) {
    connection_params = params;
    // Only the tags editor receives the parameter record. The handover also replaces that editor's
    // reload forwarding, so repeated calls keep a single connection.
    if (table_name == QLatin1String("tags") && table_widget) sheetbook::hand_params_to_tags_widget(table_widget, params, this);
    status_label->setText(QStringLiteral("已连接数据库，可以开始加载数据"));
    vorn::log_line("✓ " + table_name.toStdString() + " 表已设置连接参数");
}

void TableTabWidget::set_shared_connection(const std::shared_ptr<PostgreSQLConnection>& connection) {
    // What the page shows may not be in the database now open.
    if (connection != connection_) show_no_rows();
    connection_ = connection;
    // Only the grid and the retention form receive the connection; the tags editor is not given it
    // here.
    if (auto* paged = qobject_cast<PaginatedTableWidget*>(table_widget)) {
        paged->set_shared_connection(connection);
    } else if (auto* retention = qobject_cast<RetentionConfigWidget*>(table_widget)) {
        retention->set_shared_connection(connection);
    }
}

// Blanks the grid or the retention form; the tags editor is left as it is.
void TableTabWidget::show_no_rows() {
    if (auto* paged = qobject_cast<PaginatedTableWidget*>(table_widget)) {
        paged->clear_data();
    } else if (auto* retention = qobject_cast<RetentionConfigWidget*>(table_widget)) {
        retention->show_no_values();
    }
}

void TableTabWidget::show_load_failed() {
    status_label->setText(QStringLiteral("❌ 加载失败"));
    // Nothing of an earlier load stays on show.
    show_no_rows();
}

void TableTabWidget::request_refresh() { emit refresh_requested(table_name); }

void TableTabWidget::request_refresh_with_order(bool desc_order) {
    emit refresh_with_order_requested(table_name, desc_order);
}

void TableTabWidget::set_loading(bool is_loading) {
    progress_bar->setVisible(is_loading);
    // A 0..0 range turns the bar into a busy indicator. When loading ends, the status text is left
    // to the caller.
    if (is_loading) progress_bar->setRange(0, 0);
    for (QPushButton* b : {refresh_btn, refresh_new_btn, refresh_old_btn})
        if (b) b->setEnabled(!is_loading);
    if (is_loading) status_label->setText(QStringLiteral("正在加载..."));
}

void TableTabWidget::update_status(const QString& message) { status_label->setText(message); }

void TableTabWidget::set_tab_data(Rows data, const QStringList& columns) {
    try {
        if (!table_widget) {
            status_label->setText(QStringLiteral("❌ 表格控件未初始化"));
            return;
        }
        // The count is taken before the rows are moved into the grid.
        const size_t count = data.size();
        if (auto* paged = qobject_cast<PaginatedTableWidget*>(table_widget)) {
            paged->set_table_data(std::move(data), true);
        } else if (auto* retention = qobject_cast<RetentionConfigWidget*>(table_widget)) {
            // The retention form gets the rows by reference, and no column list is passed here.
            retention->set_table_data(data, true);
        }
        status_label->setText(QStringLiteral("✅ %1 条记录，%2 个字段").arg(count).arg(columns.size()));
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        status_label->setText(QStringLiteral("❌ 更新数据失败: ") + text);
        vorn::log_line("更新数据失败: " + text.toStdString());
        std::fprintf(stderr, "更新数据失败 (%s): %s\n", table_name.toUtf8().constData(), e.what());
    }
}

void TableTabWidget::show_error(const QString& error_msg) {
    // Stale rows are cleared before the message box blocks.
    show_load_failed();
    // Server messages are shown as they are, never as markup.
    loopshim::message_box(this, QMessageBox::Critical, table_name + QStringLiteral(" 表错误"), error_msg);
}
