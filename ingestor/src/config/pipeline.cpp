#include "pipeline.h"

#include <stdexcept>
#include <utility>

#include "vorn/pq.h"

namespace ingestor::config {

namespace {

// Rows sent between two flush requests; about twice as many are in flight at
// the most, so the answers waiting on the server side stay small.
constexpr size_t kBatchRows = 256;
constexpr const char* kSavepoint = "vorn_config_import";

using vorn::pq::Result;
// The server's or the client library's message of a failure, on one line.
constexpr auto failure_text = vorn::pq::primary_message;

}  // namespace

void run_statement(PGconn* conn, const char* sql) {
    Result res(PQexec(conn, sql));
    if (!vorn::pq::ok(res.get())) throw std::runtime_error(failure_text(res.get(), conn));
}

TableTransaction::TableTransaction(PGconn* conn) : conn_(conn) {
    switch (PQtransactionStatus(conn)) {
        case PQTRANS_IDLE: run_statement(conn, "BEGIN"); break;
        case PQTRANS_INTRANS:
            run_statement(conn, (std::string("SAVEPOINT ") + kSavepoint).c_str());
            savepoint_ = true;
            break;
        default: throw std::runtime_error("数据库连接不可用（连接已断开、正忙或处于失败的事务中）");
    }
}

TableTransaction::~TableTransaction() {
    if (!open_ || PQstatus(conn_) != CONNECTION_OK) return;
    if (savepoint_) {
        Result(PQexec(conn_, (std::string("ROLLBACK TO SAVEPOINT ") + kSavepoint).c_str()));
        Result(PQexec(conn_, (std::string("RELEASE SAVEPOINT ") + kSavepoint).c_str()));
    } else {
        Result(PQexec(conn_, "ROLLBACK"));
    }
}

void TableTransaction::commit() {
    if (savepoint_) {
        run_statement(conn_, (std::string("RELEASE SAVEPOINT ") + kSavepoint).c_str());
        open_ = false;
        return;
    }
    Result res(PQexec(conn_, "COMMIT"));
    open_ = false;
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) throw std::runtime_error(failure_text(res.get(), conn_));
    // COMMIT of a transaction that failed answers ROLLBACK.
    if (std::string(PQcmdStatus(res.get())) != "COMMIT") throw std::runtime_error("事务已回滚，数据未提交");
}

RowPipeline::RowPipeline(PGconn* conn, std::string sql, int param_count, std::function<void(size_t)> on_row_done)
    : conn_(conn), sql_(std::move(sql)), param_count_(param_count), on_row_done_(std::move(on_row_done)) {}

RowPipeline::~RowPipeline() {
    if (in_pipeline_) finish();
}

void RowPipeline::fail(size_t row, std::string text) {
    if (failed_row_ == 0) {
        failed_row_ = row;
        error_ = std::move(text);
    }
}

void RowPipeline::start() {
    started_ = true;
    // The unnamed statement: prepared once, executed per row.
    Result res(PQprepare(conn_, "", sql_.c_str(), param_count_, nullptr));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
        fail(1, failure_text(res.get(), conn_));
        return;
    }
    if (!PQenterPipelineMode(conn_)) {
        fail(1, failure_text(nullptr, conn_));
        return;
    }
    in_pipeline_ = true;
}

bool RowPipeline::send(const Params& params) {
    if (failed()) return false;
    if (!started_) start();
    if (failed()) return false;
    std::vector<const char*> values(params.size());
    for (size_t i = 0; i < params.size(); ++i) values[i] = params[i] ? params[i]->c_str() : nullptr;
    if (!PQsendQueryPrepared(conn_, "", static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0)) {
        fail(sent_ + 1, failure_text(nullptr, conn_));
        return false;
    }
    ++sent_;
    if (sent_ - flushed_ >= kBatchRows) {
        if (!PQsendFlushRequest(conn_) || PQflush(conn_) != 0) {
            fail(confirmed_ + 1, failure_text(nullptr, conn_));
            return false;
        }
        flushed_ = sent_;
        // Keep one batch in flight while reading the answers of the one before.
        while (!failed() && confirmed_ + kBatchRows < flushed_) read_one();
    }
    return !failed();
}

void RowPipeline::read_one() {
    const size_t row = confirmed_ + 1;
    Result res(PQgetResult(conn_));
    if (!res) {
        // No answer where one was due: the connection is gone.
        fail(row, failure_text(nullptr, conn_));
        confirmed_ = sent_;
        return;
    }
    ++confirmed_;
    switch (PQresultStatus(res.get())) {
        case PGRES_COMMAND_OK:
            if (!failed()) on_row_done_(row);
            break;
        case PGRES_PIPELINE_ABORTED: fail(row, "语句未执行"); break;
        default: fail(row, failure_text(res.get(), conn_)); break;
    }
    // Each statement's answers end with a null result.
    while (Result more{PQgetResult(conn_)}) {
        if (PQstatus(conn_) != CONNECTION_OK) break;
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
        fail(row, failure_text(nullptr, conn_));
        confirmed_ = sent_;
    }
}

bool RowPipeline::finish() {
    if (!in_pipeline_) return !failed();
    const bool synced = PQpipelineSync(conn_) == 1;
    if (!synced) fail(confirmed_ + 1, failure_text(nullptr, conn_));
    while (confirmed_ < sent_ && PQstatus(conn_) == CONNECTION_OK) read_one();
    leave_pipeline(synced);
    return !failed();
}

void RowPipeline::leave_pipeline(bool synced) {
    // Read up to the pipeline's synchronisation point.
    while (synced && PQstatus(conn_) == CONNECTION_OK) {
        Result res(PQgetResult(conn_));
        if (!res) continue;
        if (PQresultStatus(res.get()) == PGRES_PIPELINE_SYNC) break;
    }
    if (PQstatus(conn_) == CONNECTION_OK) PQexitPipelineMode(conn_);
    in_pipeline_ = false;
}

}  // namespace ingestor::config
