// 数据库列表面板: the left pane of the main window. It lists the family's
// databases, marks the one open in the main window ("🔗 " in bold on light
// green), refreshes the list from the server, and turns its context menu into
// requests for the main window: switch, create, delete and reset, each a
// signal carrying the plain database name (never the marked row text).
//
// The export and create-and-import entries reach show_export_dialog and
// show_create_and_import_dialog; those and start_export /
// start_create_and_import live in a source file of their own with the
// transfer dialogs.
#pragma once
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

#include "storelink/connection.h"
#include "vorn/record.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

class DatabaseListWidget : public QWidget {
    Q_OBJECT
public:
    explicit DatabaseListWidget(QWidget* parent = nullptr);

    // Keeps a copy of host, port, user and password (never the database);
    // a key the record lacks is kept as null. Replaces an earlier copy.
    void set_connection_params(const ConnectionParams& params);
    void set_connection_params(const vorn::Record& params);

    // Rebuilds the rows from `databases`, keeping the family's names in their
    // order, and marks the open database again.
    void update_database_list(const QStringList& databases);
    // Names the database open in the main window and moves the mark to it.
    void set_connected_database(const QString& database_name);
    // Applies the open-database mark to every row.
    void update_connection_status();
    // The plain name of every row, in row order.
    QStringList get_existing_database_names() const;

    // Names the server flags as templates (the refresh reads them): such a
    // database, like vorn_template, is never offered switch, delete or reset,
    // also when a list handed over later still holds it.
    void set_template_databases(const QStringList& names);
    bool is_template_database(const QString& name) const;

    // Transfers (export, create and import); see the note at the top.
    void start_export(const QString& database_name, const vorn::Record& params);
    void start_create_and_import(const vorn::Record& params);

    // The database open in the main window; none until the main window names one.
    std::optional<QString> current_connected_database;
    // host, port, user, password in this order; empty until set.
    vorn::Record connection_params;
    QStringList template_databases;

    QPushButton* refresh_btn = nullptr;
    QLabel* count_label = nullptr;
    QListWidget* database_list = nullptr;
    QLabel* status_label = nullptr;

signals:
    void database_selected(const QString& database_name);
    void create_database_requested(const QString& database_name);
    void delete_database_requested(const QString& database_name);
    void reset_database_requested(const QString& database_name);

public slots:
    void refresh_database_list();
    // `position` in the list's coordinates, as customContextMenuRequested gives it.
    void show_context_menu(const QPoint& position);
    void switch_to_database(const QString& database_name);
    void show_delete_database_dialog(const QString& database_name);
    void show_reset_database_dialog(const QString& database_name);
    void show_create_database_dialog();
    void show_export_dialog(const QString& database_name);
    void show_create_and_import_dialog();

private:
    void setup_ui();
    // The create menu over the placeholder shown while no family database is listed.
    void show_placeholder_menu(const QPoint& position);

    bool list_received_ = false;  // a list (even an empty one) has been handed over
};
