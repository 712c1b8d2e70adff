// VORNMultiTableWidget: the browser pane, a title over twelve fixed tabs (one
// per table, view or summary of the open database). It borrows the main
// window's long-lived connection, loads each tab in a background thread the
// first time it is shown under a connection, routes the loaders' results to
// the tabs and reports each step through status_updated.
//
// The host calls set_connection_params after every switch or reconnect,
// set_database_title after a switch, and cleanup() before it closes the
// connection: cleanup cancels running statements on the server and waits
// for the loader threads, so it never hangs on a long query. A host that
// must wait for something else first (the monitor's probe) calls
// cancel_loads() before that wait, so that no load queued behind it starts
// its statement.
//
// A new connection empties every tab (rows, counts, page 1, the retention
// form); a tab fills again only from a load under the new connection. Each
// load's end is reported: "已加载 <table> 表格" when its rows came,
// "<table> 表格加载失败" when they did not (the tab then shows no rows and
// "❌ 加载失败"); a load of an earlier connection reports nothing.
#pragma once
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "sheetbook/tabledataloader.h"
#include "storelink/connection.h"

class QLabel;
class QTabWidget;
class TableTabWidget;

class VORNMultiTableWidget : public QWidget {
    Q_OBJECT
public:
    explicit VORNMultiTableWidget(QWidget* parent = nullptr);
    ~VORNMultiTableWidget() override;

    // Takes the record and the borrowed connection (null allowed), hands them
    // to every tab and reloads the current tab. Each call starts a new
    // generation: results of loads started before it are dropped.
    void set_connection_params(const ConnectionParams& params,
                               std::shared_ptr<PostgreSQLConnection> shared_connection = nullptr);
    void set_database_title(const QString& database_name);
    // Asks every running load to stop and cancels its statement on the
    // server; waits for nothing. A load still waiting for the connection
    // then never sends its statement.
    void cancel_loads();
    // Cancels and waits for every running load; the connection stays open.
    void cleanup();

    // Whether a load of the table has been started and has not ended yet.
    bool is_loading(const QString& table_name) const;
    // The last loader started for the table, or null.
    TableDataLoader* loader(const QString& table_name) const;

    std::optional<ConnectionParams> connection_params;
    std::shared_ptr<PostgreSQLConnection> shared_connection;
    QMap<QString, TableTabWidget*> table_tabs;
    QSet<QString> tab_refreshed;
    QLabel* title_label = nullptr;
    QTabWidget* tab_widget = nullptr;

signals:
    void status_updated(const QString& text);

public slots:
    void on_tab_changed(int index);
    void refresh_single_table(const QString& table_name);
    void refresh_single_table_with_order(const QString& table_name, bool desc_order);
    void on_table_data_loaded(const QString& table_name, const SharedRows& data, const QStringList& columns,
                              const QStringList& column_types);
    void on_table_error_occurred(const QString& table_name, const QString& error_msg);
    void on_table_progress_updated(const QString& table_name, const QString& message);
    // The end of a load of the current connection; `loaded`: its rows came.
    void on_loader_finished(const QString& table_name, bool loaded);

private:
    struct LoaderEntry {
        std::unique_ptr<TableDataLoader> loader;
        std::uint64_t generation = 0;
        std::uint64_t serial = 0;
        bool active = false;  // started, and its end not yet handled
        bool loaded = false;  // its rows reached the tab
    };
    // A request that waits for a load of an earlier generation to end.
    struct Deferred {
        bool ordered = false;
        bool desc_order = false;
    };

    void setup_ui();
    // The checks both load requests share; false when the request is refused.
    bool may_load(const QString& table_name, Deferred deferred);
    void start_load(const QString& table_name, std::optional<int> limit_rows, bool order_desc);
    void load_ended(const QString& table_name, std::uint64_t serial);
    void load_automatically(const QString& table_name);

    std::map<QString, LoaderEntry> data_loaders;
    QMap<QString, Deferred> deferred_;
    std::uint64_t generation_ = 0;
    std::uint64_t serial_ = 0;
};
