// TableTabWidget: the page of one table key in the browser's tab set: a title,
// a status line and the load buttons, a busy bar, and the hosted widget that
// shows the rows (the tag editor for tags, the retention form for
// global_retention_config, a paginated table for every other key). The page
// loads nothing itself: its buttons emit requests that the browser turns into
// background loads, and the browser hands it the results.
#pragma once
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

#include "pagedgrid/cellvalue.h"
#include "storelink/connection.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

class TableTabWidget : public QWidget {
    Q_OBJECT
public:
    explicit TableTabWidget(QString table_name, QWidget* parent = nullptr);

    // The key's header list from the catalogue, or none.
    std::optional<QStringList> get_table_headers() const;
    // The column names of the header list (throws for a key outside the catalogue).
    QStringList get_column_names() const;
    // Keeps the record; on the tags page hands it to the tag editor and wires
    // the editor's reload request (exactly one forwarding, however often called).
    void set_connection_params(const ConnectionParams& params);
    // Hands the borrowed connection to the hosted widget (null allowed). Another
    // connection than the last one means another database, or the same one
    // reached anew: the page shows no rows until a load under it.
    void set_shared_connection(const std::shared_ptr<PostgreSQLConnection>& connection);
    // Empties the hosted widget: no rows, no counts, page 1; the retention
    // form shows no values.
    void show_no_rows();
    // A load that brought no rows: "❌ 加载失败" and no rows on show.
    void show_load_failed();

    void set_loading(bool is_loading);
    void update_status(const QString& message);
    // Hands the rows to the hosted widget (keeping its page) and reports the counts.
    void set_tab_data(Rows data, const QStringList& columns);

    const QString table_name;
    QWidget* table_widget = nullptr;
    std::optional<ConnectionParams> connection_params;

    QLabel* table_label = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* refresh_btn = nullptr;      // pages outside TIME_SERIES_TABLES
    QPushButton* refresh_new_btn = nullptr;  // time-series pages
    QPushButton* refresh_old_btn = nullptr;  // time-series pages
    QProgressBar* progress_bar = nullptr;
    QWidget* table_container = nullptr;
    QVBoxLayout* table_layout = nullptr;

    // "Tsdata_Minutely": each run of letters with its first letter in upper case.
    static QString title_case(const QString& key);

signals:
    void refresh_requested(const QString& table_name);
    void refresh_with_order_requested(const QString& table_name, bool desc_order);

public slots:
    void request_refresh();
    void request_refresh_with_order(bool desc_order);
    // Shows a failed load: show_load_failed and a modal box over the page.
    void show_error(const QString& error_msg);

private:
    void setup_ui();
    void create_table_widget();

    QLabel* placeholder_ = nullptr;
    std::shared_ptr<PostgreSQLConnection> connection_;  // the last one handed over
};
