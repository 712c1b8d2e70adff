// EnhancedTagsTableWidget: the table view of the tags tab. It is the
// paginated table widget with a context menu of its own: the cell entries of
// the base, batch logical delete and restore of the selected tags (only the
// flag is_deleted changes), the editing of one tag's description as a JSON
// object, and a reload request.
//
// Every write is one UPDATE statement on public.tags with bound parameters,
// run on the GUI thread over the borrowed shared connection while it is
// connected, otherwise over a connection opened from the parameter record for
// that one statement and closed again. A write waits at most write_wait for
// the connection (a table load may hold it) and the server's locks; then it
// gives up, says that nothing was written, and the window goes on. A successful write started from the
// menu ends with refresh_requested(), upon which the host reloads the table
// and hands the rows back through set_table_data(rows, true).
//
// A write acts only on rows loaded from the database that is open: the
// widget notes where the rows on show came from (the shared connection set
// when they were handed over, or without one the parameter record's
// database), and a delete, restore or description write whose rows came
// from anywhere else (a switch since, or no rows loaded at all) is refused
// before anything is sent, with kRowsNotFromOpenDatabase. The menu's
// entries and the dialogs keep the source of the rows they were opened on,
// so a switch while a question or the dialog is open writes nothing either.
//
// A description save that fails (the database busy past write_wait, a
// server error) opens the dialog again with the user's text.
//
// Inherited and used by the host: set_table_data, clear_data,
// set_shared_connection, set_connection_params.
#pragma once
#include <QList>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pagedgrid/paginatedtablewidget.h"
#include "vorn/pq.h"
#include "vorn/record.h"

class EnhancedTagsTableWidget : public PaginatedTableWidget {
    Q_OBJECT
public:
    using TagIds = QList<int>;

    // The refusal of a write whose rows are not from the open database.
    static const char* const kRowsNotFromOpenDatabase;

    explicit EnhancedTagsTableWidget(QStringList headers, QWidget* parent = nullptr);

    // How long one write may wait for the connection and the server's locks
    // together (the connect time-out); tests shorten it.
    std::chrono::milliseconds write_wait = vorn::pq::kWriteWait;

    // The base's menu wiring stays as it is; kept as the hook derived code expects.
    void setup_context_menu();

    // The shared connection while it is set and connected; otherwise a
    // connection opened (10 s time-out) from the parameter record for one
    // operation (should_disconnect true); otherwise none. A failed connect
    // raises ConnectionError and leaves nothing open.
    ConnectionPair get_database_connection() override;

    // Replaces the header list and shows data from page 1. The third
    // argument is accepted for the caller's convenience and not used.
    void load_data(Rows data, QStringList headers_with_types, const QStringList& unused = {});

    // Asks Yes/No (default No), writes, reports the number of rows changed,
    // then emits refresh_requested(). Failures are shown, never raised.
    void batch_logical_delete(const TagIds& tag_ids);
    void batch_logical_restore(const TagIds& tag_ids);
    // One UPDATE for the whole list ("delete" or "restore"); returns the
    // number of rows the server changed. Raises on any failure.
    long long execute_tags_operation(const QString& operation, const TagIds& tag_ids);

    // Runs the description dialog for one tag (no description: nullopt) and
    // writes the accepted object; reports the outcome, then emits
    // refresh_requested(). Failures are shown, never raised.
    void edit_tag_description(int tag_id, const QString& tag_name,
                              const std::optional<QString>& current_description = std::nullopt);
    // Writes the description object as jsonb; returns the rows changed (1).
    // Raises on any failure, including a tag id that matches no row.
    long long update_tag_description(int tag_id, const vorn::Record& new_description);

signals:
    void tags_operation_requested(const QString& operation, const EnhancedTagsTableWidget::TagIds& tag_ids);
    void tag_description_updated(int tag_id, const vorn::Record& description);
    void refresh_requested();

public slots:
    void show_context_menu(const QPoint& position) override;
    void refresh_data();
    // Run the write without message boxes and without a reload request;
    // failures go to the console only.
    void handle_tags_operation(const QString& operation, const EnhancedTagsTableWidget::TagIds& tag_ids);
    void handle_description_update(int tag_id, const vorn::Record& description);

protected:
    void rows_replaced(bool cleared) override;

private:
    // Where rows were loaded from: the shared connection, or without one
    // the address of the parameter record.
    struct RowsSource {
        std::weak_ptr<PostgreSQLConnection> connection;
        std::string address;
        bool is(const RowsSource& other) const;
    };
    RowsSource open_source() const;
    // Raises kRowsNotFromOpenDatabase unless `source` is the open one.
    void refuse_unless_open(const std::optional<RowsSource>& source) const;
    void run_batch(const QString& operation, const TagIds& tag_ids, const std::optional<RowsSource>& source);
    void edit_description(int tag_id, const QString& tag_name, const std::optional<QString>& current_description,
                          const std::optional<RowsSource>& source);
    long long write_tags(const QString& operation, const TagIds& tag_ids, const std::optional<RowsSource>& source);
    long long write_description(int tag_id, const vorn::Record& description,
                                const std::optional<RowsSource>& source);

    // The source of the rows on show; none while no rows are loaded.
    std::optional<RowsSource> rows_source_;
};
