// TableDataLoader: one load of one browser table in a thread of its own.
// It builds the key's query, runs it on the borrowed long-lived connection
// and hands the rows back through queued signals: progress texts, then the
// rows or the error, then the thread's finished. It never touches a widget
// and never opens or closes a connection; holding the connection shared
// keeps a replaced connection alive until the load has ended.
#pragma once
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThread>

#include <memory>
#include <mutex>
#include <optional>

#include "pagedgrid/cellvalue.h"
#include "storelink/connection.h"

// The rows of one load, shared so that the queued hand-over copies no cell.
using SharedRows = std::shared_ptr<Rows>;
Q_DECLARE_METATYPE(SharedRows)

struct pg_cancel;

class TableDataLoader : public QThread {
    Q_OBJECT
public:
    TableDataLoader(std::shared_ptr<PostgreSQLConnection> shared_connection, QString table_name,
                    QStringList column_names = {}, std::optional<int> limit_rows = std::nullopt,
                    bool order_desc = false);
    ~TableDataLoader() override;

    const QString& table_name() const { return table_name_; }
    const QStringList& column_names() const { return column_names_; }
    std::optional<int> limit_rows() const { return limit_rows_; }
    bool order_desc() const { return order_desc_; }

    // The query text of this load, names quoted through `conn` (throws for a
    // key outside the catalogue).
    std::string _build_query(PGconn* conn) const;

    // Asks the load to stop and cancels its statement on the server when one
    // is running. May be called from any thread, more than once; a stopped
    // load emits neither rows nor an error.
    void cancel();

signals:
    void progress_updated(const QString& table_name, const QString& message);
    void data_loaded(const QString& table_name, const SharedRows& data, const QStringList& columns,
                     const QStringList& column_types);
    void error_occurred(const QString& table_name, const QString& error_msg);

protected:
    void run() override;

private:
    QueryResult run_statement(PostgreSQLConnection& connection);

    const std::shared_ptr<PostgreSQLConnection> shared_connection_;
    const QString table_name_;
    const QStringList column_names_;
    const std::optional<int> limit_rows_;
    const bool order_desc_;

    std::mutex cancel_lock_;
    pg_cancel* cancel_ = nullptr;  // set while this load's statement may be running
};
