// Per-row statements carried through libpq's pipeline mode, and the
// transaction that holds one table's clearing and inserts.
#pragma once
#include <libpq-fe.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ingestor::config {

using Params = std::vector<std::optional<std::string>>;  // nullopt: SQL NULL

// Runs one statement without parameters; throws std::runtime_error with the
// failure text.
void run_statement(PGconn* conn, const char* sql);

// One table's transaction on the caller's idle autocommit connection (a
// savepoint when the caller already has a transaction open). Rolls back on
// destruction unless committed.
class TableTransaction {
public:
    explicit TableTransaction(PGconn* conn);
    ~TableTransaction();
    TableTransaction(const TableTransaction&) = delete;
    TableTransaction& operator=(const TableTransaction&) = delete;

    void commit();

private:
    PGconn* conn_;
    bool savepoint_ = false;
    bool open_ = true;
};

// Runs one statement per row with bound parameters, each statement on its
// own, without waiting for each row's answer before sending the next: up to
// a window of rows is in flight. Rows are confirmed in order; the first row
// the server refuses ends the run (the server skips every row after it).
class RowPipeline {
public:
    // `on_row_done(n)` is called for each row the server has inserted, n
    // counted from 1, in order.
    RowPipeline(PGconn* conn, std::string sql, int param_count, std::function<void(size_t)> on_row_done);
    ~RowPipeline();
    RowPipeline(const RowPipeline&) = delete;
    RowPipeline& operator=(const RowPipeline&) = delete;

    // Sends row number sent()+1. Returns false once a row has failed (then
    // nothing more is sent).
    bool send(const Params& params);
    // Waits for every row sent; returns false when one failed.
    bool finish();

    size_t sent() const { return sent_; }
    bool failed() const { return failed_row_ != 0; }
    size_t failed_row() const { return failed_row_; }
    const std::string& error() const { return error_; }

private:
    void start();
    void read_one();
    void fail(size_t row, std::string text);
    void leave_pipeline(bool synced);

    PGconn* conn_;
    std::string sql_;
    int param_count_;
    std::function<void(size_t)> on_row_done_;
    bool started_ = false;
    bool in_pipeline_ = false;
    size_t sent_ = 0;
    size_t confirmed_ = 0;  // rows whose answer has been read
    size_t flushed_ = 0;    // rows covered by a flush request
    size_t failed_row_ = 0;
    std::string error_;
};

}  // namespace ingestor::config
