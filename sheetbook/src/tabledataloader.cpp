#include "sheetbook/tabledataloader.h"

#include <libpq-fe.h>

#include <exception>
#include <stdexcept>

#include "sheetbook/catalogue.h"

namespace {

// Thrown inside run() when a stop request was seen; never leaves it.
struct Stopped {};

const int kSharedRowsType = qRegisterMetaType<SharedRows>("SharedRows");

}  // namespace

TableDataLoader::TableDataLoader(std::shared_ptr<PostgreSQLConnection> shared_connection, QString table_name,
                                 QStringList column_names, std::optional<int> limit_rows, bool order_desc)
    : shared_connection_(std::move(shared_connection)),
      table_name_(std::move(table_name)),
      column_names_(std::move(column_names)),
      limit_rows_(limit_rows),
      order_desc_(order_desc) {
    (void)kSharedRowsType;
}

TableDataLoader::~TableDataLoader() {
    std::lock_guard<std::mutex> hold(cancel_lock_);
    if (cancel_) PQfreeCancel(cancel_);
}

std::string TableDataLoader::_build_query(PGconn* conn) const {
    return sheetbook::build_query(conn, table_name_, column_names_, limit_rows_, order_desc_);
}

void TableDataLoader::cancel() {
    requestInterruption();
    std::lock_guard<std::mutex> hold(cancel_lock_);
    if (cancel_) {
        char error[256];
        PQcancel(cancel_, error, sizeof error);  // nothing to do when it fails: the statement then ends by itself
    }
}

// Builds and runs the statement with a cancel handle in place for cancel().
// The statement lock is taken first, so the handle belongs to this statement
// and a stop requested while waiting for another statement is seen before
// anything is sent.
QueryResult TableDataLoader::run_statement(PostgreSQLConnection& connection) {
    std::unique_lock<std::recursive_mutex> statement(connection.statement_lock());
    PGconn* conn = connection.connection();
    // Closed after run() found it connected: the access layer's own words.
    if (!conn) throw std::runtime_error("数据库未连接");
    {
        std::lock_guard<std::mutex> hold(cancel_lock_);
        cancel_ = PQgetCancel(conn);
    }
    struct Release {
        TableDataLoader* self;
        ~Release() {
            std::lock_guard<std::mutex> hold(self->cancel_lock_);
            if (self->cancel_) PQfreeCancel(self->cancel_);
            self->cancel_ = nullptr;
        }
    } release{this};
    if (isInterruptionRequested()) throw Stopped{};
    return connection.execute_query(_build_query(conn));
}

void TableDataLoader::run() {
    if (isInterruptionRequested()) return;
    try {
        emit progress_updated(table_name_, QStringLiteral("正在查询 %1 表...").arg(table_name_));
        if (!shared_connection_ || !shared_connection_->is_connected())
            throw std::runtime_error("数据库连接不可用");
        if (isInterruptionRequested()) return;
        QueryResult result = run_statement(*shared_connection_);
        if (isInterruptionRequested()) return;
        emit progress_updated(table_name_, QStringLiteral("已获取 %1 条记录").arg(result.formatted_rows.size()));
        QStringList columns, types;
        for (const std::string& c : result.columns) columns << QString::fromStdString(c);
        for (const std::string& t : result.column_types) types << QString::fromStdString(t);
        auto rows = std::make_shared<Rows>(rows_from_texts(std::move(result.formatted_rows)));
        emit data_loaded(table_name_, rows, columns, types);
    } catch (const Stopped&) {
    } catch (const std::exception& e) {
        // A statement cancelled on request ends in an error; the stop wins.
        if (isInterruptionRequested()) return;
        emit error_occurred(table_name_,
                            table_name_ + QStringLiteral(" 表数据加载失败: ") + QString::fromUtf8(e.what()));
    }
}
