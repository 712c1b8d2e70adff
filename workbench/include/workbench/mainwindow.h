// The application's main window: the database list on the left, the table
// browser on the right, a two-label status bar, the long-lived connection to
// the open database with its 90-second monitor, and the handlers of the list
// panel's switch, create, delete and reset requests.
#pragma once
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>

#include "storelink/connection.h"

class QLabel;
class QThread;
class DatabaseListWidget;
class VORNMultiTableWidget;

class VORNManagerMainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Builds the frame, fills the list panel and opens the first family
    // database (vorn_default when listed), all before the window is shown.
    VORNManagerMainWindow(const ConnectionParams& connection_params, const QStringList& databases);
    ~VORNManagerMainWindow() override;

    // Opens a long-lived connection to params.database. The new connection is
    // opened before the old one is given up: when opening fails the window
    // keeps its open database and connection, and the error is raised again.
    void establish_long_connection(const ConnectionParams& params);
    void start_connection_monitor();
    // Reads the server's database list again into the panel (never raises).
    void refresh_database_list();

    // The login record (database "postgres"); never changed.
    const ConnectionParams connection_params;
    const QStringList available_databases;
    // The database open in the window; kept when a switch fails.
    std::optional<QString> current_database;
    std::shared_ptr<PostgreSQLConnection> pg_connection;
    QPointer<QTimer> connection_timer;

    DatabaseListWidget* catalogpanel = nullptr;
    VORNMultiTableWidget* multi_table_widget = nullptr;
    QLabel* status_database_label = nullptr;
    QLabel* status_loading_label = nullptr;

    // Time-outs in seconds; tests shorten them.
    double connect_timeout = 10.0;
    double list_timeout = 5.0;
    int monitor_interval_ms = 90000;

public slots:
    void on_database_selected(const QString& database_name);
    void on_create_database_requested(const QString& database_name);
    void on_delete_database_requested(const QString& database_name);
    void on_reset_database_requested(const QString& database_name);
    // The monitor timer's tick: probes the connection off the GUI thread.
    void check_connection_status();
    void update_global_status(const QString& message);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void setup_ui();
    void setup_status_bar();
    void initialize_database_connection();
    void on_delete_or_reset_requested(const QString& database_name, bool is_reset);
    // Empties the right-hand status label after `delay_ms`.
    void clear_status_later(int delay_ms);
    // Handles the outcome of a probe started by check_connection_status.
    void on_probe_finished(const std::shared_ptr<PostgreSQLConnection>& probed, const QString& error);
    // Sends a cancel request for a statement running on the connection, so a
    // wait for it ends.
    static void cancel_running_statement(PostgreSQLConnection& connection);

    QPointer<QThread> probe_thread_;
};
