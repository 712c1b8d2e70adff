/*
 * Shows one TableTabWidget per catalogue table in a tab widget and loads each table on its own
 * TableDataLoader thread over one shared connection. A request from a tab, or an automatic load on
 * connect or on first tab visit, goes through may_load and then start_load. start_load wires the
 * loader's signals through filters: a generation number per connection record and a serial number
 * per load. When a loader finishes, load_ended clears its active flag, reports the result and
 * replays any request deferred meanwhile. set_connection_params starts a new generation and
 * cancels running loads. cleanup and the destructor cancel the loaders and wait for them.
 */
#include "sheetbook/vornmultitablewidget.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "loopshim/loopshim.h"
#include "sheetbook/catalogue.h"
#include "sheetbook/tabletabwidget.h"
#include "vorn/linesink.h"

namespace {

// A statement cancelled before it reached the server is not stopped by that
// cancel; cleanup asks again at this pace until the loader has ended.
constexpr unsigned long kCancelRepeatMs = 100;

const char* const kTabStyle =
    "QTabWidget::pane { border: 1px solid #bdc3c7; border-radius: 5px; background-color: white; margin-top: -1px; }\n"
    "QTabBar::tab { background-color: #ecf0f1; padding: 6px 12px; margin-right: 1px; border-top-left-radius: 4px; "
    "border-top-right-radius: 4px; font-size: 15px; min-height: 18px; min-width: 100px; }\n"
    "QTabBar::tab:selected { background-color: white; border-bottom: none; color: #2c3e50; font-weight: bold; }\n"
    "QTabBar::tab:hover { background-color: #d5dbdb; }";

}  // namespace

VORNMultiTableWidget::VORNMultiTableWidget(QWidget* parent) : QWidget(parent) { setup_ui(); }

// Each running loader is cancelled and then waited on in 100 ms steps, with the cancel repeated
// between steps until the thread ends.
VORNMultiTableWidget::~VORNMultiTableWidget() {
    // A loader thread must not outlive its object: stop what still runs.
    for (auto& [key, entry] : data_loaders) {
        if (!entry.loader || !entry.loader->isRunning()) continue;
        entry.loader->cancel();
        while (!entry.loader->wait(kCancelRepeatMs)) entry.loader->cancel();
    }
}

void VORNMultiTableWidget::setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);

    auto* title_row = new QHBoxLayout;
    title_row->setContentsMargins(5, 1, 5, 1);
    title_label = new QLabel(QStringLiteral("🐈‍⬛ unknow_table"));
    title_label->setTextFormat(Qt::PlainText);
    QFont font{QString()};
    font.setPointSize(15);
    font.setWeight(QFont::Bold);
    title_label->setFont(font);
    title_label->setStyleSheet(QStringLiteral("color: #2c3e50; padding: 2px 0;"));
    title_row->addWidget(title_label);
    title_row->addStretch();
    layout->addLayout(title_row);

    tab_widget = new QTabWidget;
    // Connected before the tabs are added. The first addTab fires currentChanged, which
    // on_tab_changed ignores while no parameter record is set.
    connect(tab_widget, &QTabWidget::currentChanged, this, &VORNMultiTableWidget::on_tab_changed);
    tab_widget->setStyleSheet(QLatin1String(kTabStyle));
    for (const sheetbook::TableConfig& config : sheetbook::table_configs) {
        auto* tab = new TableTabWidget(config.table_name);
        // Time-series tabs are wired only for ordered requests, other tabs only for plain ones.
        if (sheetbook::is_time_series(config.table_name)) {
            connect(tab, &TableTabWidget::refresh_with_order_requested, this,
                    &VORNMultiTableWidget::refresh_single_table_with_order);
        } else {
            connect(tab, &TableTabWidget::refresh_requested, this, &VORNMultiTableWidget::refresh_single_table);
        }
        // table_tabs is keyed by table name, and may_load treats its keys as the only loadable
        // tables.
        table_tabs.insert(config.table_name, tab);
        tab_widget->addTab(tab, config.tab_title);
        tab_widget->setTabToolTip(tab_widget->indexOf(tab), config.description);
    }
    layout->addWidget(tab_widget);
}

// Stores the record and connection, then starts a new generation. Every callback of an older
// loader compares its captured generation with the new one and is dropped.
void VORNMultiTableWidget::set_connection_params(const ConnectionParams& params,
                                                 std::shared_ptr<PostgreSQLConnection> connection) {
    connection_params = params;
    shared_connection = std::move(connection);
    ++generation_;
    // Tabs count as unvisited again, so each one loads automatically on its first visit under the
    // new record.
    tab_refreshed.clear();
    deferred_.clear();
    // Loads of the earlier record are of no use any more; their results
    // would be dropped, so their statements are stopped now.
    cancel_loads();

    // setup_ui inserted one tab for each catalogue entry, so the lookup always finds a tab here.
    for (const sheetbook::TableConfig& config : sheetbook::table_configs) {
        TableTabWidget* tab = table_tabs.value(config.table_name);
        tab->set_connection_params(params);
        tab->set_shared_connection(shared_connection);
    }

    const QString db = params.database.empty() ? QStringLiteral("unknown") : QString::fromStdString(params.database);
    auto* current = qobject_cast<TableTabWidget*>(tab_widget->currentWidget());
    // A current tab is missing only when the catalogue is empty. In that case only the status is
    // reported.
    if (!current) {
        emit status_updated(QStringLiteral("已连接到数据库: %1 (长连接)").arg(db));
        return;
    }
    emit status_updated(QStringLiteral("已连接到数据库: %1 (长连接)，正在刷新当前表格...").arg(db));
    load_automatically(current->table_name);
}

void VORNMultiTableWidget::on_tab_changed(int index) {
    // Tab switches load nothing before a parameter record exists, and a tab loads automatically
    // only once per record.
    if (!connection_params || index < 0) return;
    auto* tab = qobject_cast<TableTabWidget*>(tab_widget->widget(index));
    if (!tab || tab_refreshed.contains(tab->table_name)) return;
    emit status_updated(QStringLiteral("自动加载 %1...").arg(tab->table_name));
    load_automatically(tab->table_name);
}

// Time-series tables load newest first; other tables use their plain refresh.
void VORNMultiTableWidget::load_automatically(const QString& table_name) {
    if (sheetbook::is_time_series(table_name)) {
        refresh_single_table_with_order(table_name, true);
    } else {
        refresh_single_table(table_name);
    }
    // Counted as loaded also when the request was refused.
    tab_refreshed.insert(table_name);
}

// The checks run in order: a record, a live connection, a known table, the right kind of request,
// and no load already running for that table. Only the unknown-table case fails without a message
// box.
bool VORNMultiTableWidget::may_load(const QString& table_name, Deferred deferred) {
    if (!connection_params) {
        loopshim::message_box(this, QMessageBox::Warning, QStringLiteral("错误"), QStringLiteral("请先设置数据库连接参数"));
        return false;
    }
    if (!shared_connection || !shared_connection->is_connected()) {
        loopshim::message_box(this, QMessageBox::Warning, QStringLiteral("错误"),
                              QStringLiteral("数据库长连接不可用，请重新连接"));
        return false;
    }
    // Only the catalogue's keys are ever loaded.
    if (!table_tabs.contains(table_name)) {
        vorn::log_line("✗ 未知的表: " + table_name.toStdString());
        return false;
    }
    // A plain refresh of a time-series table is refused silently, so those tables only load with
    // an explicit order.
    if (!deferred.ordered && sheetbook::is_time_series(table_name)) return false;
    const auto it = data_loaders.find(table_name);
    if (it != data_loaders.end() && it->second.active) {
        // For example, after a switch from database A to B, a request for chunks whose load from A
        // still runs is stored. The later load_ended replays it under B. A second request for the
        // same table replaces the stored one.
        if (it->second.generation != generation_) {
            // The running load belongs to an earlier database and has been
            // cancelled: this request starts as soon as it has ended.
            deferred_.insert(table_name, deferred);
            return false;
        }
        loopshim::message_box(this, QMessageBox::Information, QStringLiteral("提示"),
                              table_name + QStringLiteral(" 表正在加载中，请稍候..."));
        return false;
    }
    return true;
}

void VORNMultiTableWidget::refresh_single_table(const QString& table_name) {
    if (!may_load(table_name, Deferred{false, false})) return;
    // The row limit comes from the catalogue per table, and three tables get a more specific
    // status text.
    start_load(table_name, sheetbook::refresh_limit(table_name), false);
    QString what = QStringLiteral("...");
    if (table_name == QLatin1String("database_overview")) what = QStringLiteral(" (数据库概览)...");
    else if (table_name == QLatin1String("table_sizes")) what = QStringLiteral(" (前20个最大表)...");
    else if (table_name == QLatin1String("chunks")) what = QStringLiteral(" (最新50个数据块)...");
    emit status_updated(QStringLiteral("加载 ") + table_name + what);
}

void VORNMultiTableWidget::refresh_single_table_with_order(const QString& table_name, bool desc_order) {
    if (!may_load(table_name, Deferred{true, desc_order})) return;
    // Time-series loads always use the fixed catalogue row count, in the requested order.
    start_load(table_name, sheetbook::kTimeSeriesRows, desc_order);
    emit status_updated(QStringLiteral("加载 ") + table_name + QLatin1Char(' ') +
                        (desc_order ? QStringLiteral("最新") : QStringLiteral("最旧")) + QStringLiteral("100条..."));
}

void VORNMultiTableWidget::start_load(const QString& table_name, std::optional<int> limit_rows, bool order_desc) {
    TableTabWidget* tab = table_tabs.value(table_name);
    tab->set_loading(true);
    auto loader = std::make_unique<TableDataLoader>(shared_connection, table_name, tab->get_column_names(),
                                                    limit_rows, order_desc);
    // Each load captures the current generation and a new serial. The generation filters results
    // across records, and the serial tells this load apart from a later one of the same table.
    const std::uint64_t generation = generation_;
    const std::uint64_t serial = ++serial_;
    // Results reach the tabs only while their record is the current one.
    connect(loader.get(), &TableDataLoader::data_loaded, this,
            [this, generation, serial](const QString& t, const SharedRows& rows, const QStringList& c,
                                       const QStringList& ct) {
                // These lambdas run on this widget's thread after start_load has returned. The
                // loader emits from its own thread, so the calls are queued.
                if (generation != generation_) return;
                // loaded is set only while the entry still belongs to this load, so a replaced
                // entry never inherits the flag.
                if (const auto it = data_loaders.find(t); it != data_loaders.end() && it->second.serial == serial)
                    it->second.loaded = true;
                on_table_data_loaded(t, rows, c, ct);
            });
    connect(loader.get(), &TableDataLoader::error_occurred, this,
            [this, generation](const QString& t, const QString& message) {
                if (generation == generation_) on_table_error_occurred(t, message);
            });
    connect(loader.get(), &TableDataLoader::progress_updated, this,
            [this, generation](const QString& t, const QString& message) {
                if (generation == generation_) on_table_progress_updated(t, message);
            });
    // finished is delivered for every run, including stopped and failed ones. It is the only place
    // where active is cleared.
    connect(loader.get(), &QThread::finished, this,
            [this, table_name, serial] { load_ended(table_name, serial); });

    // operator[] creates the entry on the first load of a table. Assigning the new loader destroys
    // the previous one after the wait.
    LoaderEntry& entry = data_loaders[table_name];
    if (entry.loader) entry.loader->wait();  // ended; its thread may still be returning
    entry.loader = std::move(loader);
    entry.generation = generation;
    entry.serial = serial;
    entry.active = true;
    entry.loaded = false;
    // Started last, after the entry holds this serial, so load_ended can match it.
    entry.loader->start();
}

// Ends one load, reports it if it belongs to the current record, and replays a deferred request
// for the table.
void VORNMultiTableWidget::load_ended(const QString& table_name, std::uint64_t serial) {
    const auto it = data_loaders.find(table_name);
    // A loader that cleanup already stopped and let go.
    if (it == data_loaders.end() || it->second.serial != serial) return;
    // Cleared before the replay below, so may_load lets the deferred request through.
    it->second.active = false;
    if (it->second.generation == generation_) {
        on_loader_finished(table_name, it->second.loaded);
    } else if (TableTabWidget* tab = table_tabs.value(table_name)) {
        // A load of an earlier database: its results were dropped, it reports nothing.
        tab->set_loading(false);
    }
    if (deferred_.contains(table_name)) {
        const Deferred d = deferred_.take(table_name);
        if (d.ordered) {
            refresh_single_table_with_order(table_name, d.desc_order);
        } else {
            refresh_single_table(table_name);
        }
    }
}

void VORNMultiTableWidget::on_table_data_loaded(const QString& table_name, const SharedRows& data,
                                                const QStringList& columns, const QStringList& column_types) {
    (void)column_types;
    TableTabWidget* tab = table_tabs.value(table_name);
    if (!tab) return;
    // A null row pointer gives the tab an empty row set.
    tab->set_tab_data(data ? std::move(*data) : Rows{}, columns);
}

void VORNMultiTableWidget::on_table_error_occurred(const QString& table_name, const QString& error_msg) {
    if (TableTabWidget* tab = table_tabs.value(table_name)) tab->show_error(error_msg);
}

void VORNMultiTableWidget::on_table_progress_updated(const QString& table_name, const QString& message) {
    if (TableTabWidget* tab = table_tabs.value(table_name)) tab->update_status(message);
}

void VORNMultiTableWidget::on_loader_finished(const QString& table_name, bool loaded) {
    // loaded is true only if data_loaded of this load reached the widget under the current
    // generation.
    TableTabWidget* tab = table_tabs.value(table_name);
    if (tab) tab->set_loading(false);
    if (loaded) {
        emit status_updated(QStringLiteral("已加载 %1 表格").arg(table_name));
        return;
    }
    // Failed, or stopped before its rows came: the tab shows no rows.
    if (tab) tab->show_load_failed();
    // An error already shown by show_error is followed by this failure status as well.
    emit status_updated(QStringLiteral("%1 表格加载失败").arg(table_name));
}

void VORNMultiTableWidget::set_database_title(const QString& database_name) {
    title_label->setText(QStringLiteral("🐈‍⬛ ") + database_name);
}

bool VORNMultiTableWidget::is_loading(const QString& table_name) const {
    const auto it = data_loaders.find(table_name);
    // True from start_load until the matching finished signal has been handled.
    return it != data_loaders.end() && it->second.active;
}

TableDataLoader* VORNMultiTableWidget::loader(const QString& table_name) const {
    const auto it = data_loaders.find(table_name);
    // Returns null for a table that has never loaded since the last cleanup. The loader stays
    // owned by the map.
    return it == data_loaders.end() ? nullptr : it->second.loader.get();
}

void VORNMultiTableWidget::cancel_loads() {
    // Every map entry gets its loader in start_load, so the pointer is never null here.
    for (auto& [key, entry] : data_loaders)
        if (entry.loader->isRunning()) entry.loader->cancel();
}

void VORNMultiTableWidget::cleanup() {
    // Cancel every running statement first, then wait: loads of different
    // tables wait for each other's statements on the one connection.
    cancel_loads();
    for (auto& [key, entry] : data_loaders) {
        while (!entry.loader->wait(kCancelRepeatMs)) entry.loader->cancel();
        // Loads still marked active never reach load_ended's reporting, so their busy state is
        // reset here.
        if (entry.active)
            if (TableTabWidget* tab = table_tabs.value(key)) tab->set_loading(false);
    }
    // Destroys every loader. Any finished signal delivered later finds no entry and is ignored by
    // load_ended.
    data_loaders.clear();
    deferred_.clear();
    vorn::log_line("✓ VORNMultiTableWidget 资源清理完成");
}
