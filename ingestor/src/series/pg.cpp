/*
 * Wraps libpq calls so that every failure becomes a LoadError carrying the server's or the client
 * library's message. exec runs one parameterized statement and checks its result status. copy_in
 * starts a COPY, streams one buffer and ends it. Both rely on drain to read every pending result,
 * so the connection can take the next command.
 */
#include "series/pg.h"

#include <algorithm>

#include "ingestor/series.h"

namespace ingestor::series {

namespace {

using vorn::pq::primary_message;

// The client library's message of the connection, on one line.
std::string conn_error(PGconn* conn) { return vorn::pq::one_line(vorn::pq::connection_error(conn)); }

// Reads the results left on the connection, keeping the first failure.
std::string drain(PGconn* conn) {
    std::string first_error;
    // Reads until PQgetResult returns null, which ends the command's results; each result is freed
    // by its Result owner.
    while (PGresult* r = PQgetResult(conn)) {
        Result owned(r);
        const auto st = PQresultStatus(r);
        if (first_error.empty() && !vorn::pq::ok(r))
            first_error = primary_message(r, conn);
        // A COPY still waiting for data is ended with an error, so the loop can reach the final
        // result.
        if (st == PGRES_COPY_IN) PQputCopyEnd(conn, "aborted");
        if (PQstatus(conn) == CONNECTION_BAD) break;
    }
    return first_error;
}

}  // namespace

Result exec(PGconn* conn, const std::string& sql, const std::vector<std::string>& params, ExecStatusType expected) {
    if (!conn) throw LoadError(conn_error(conn));
    Result res = vorn::pq::exec_params(conn, sql.c_str(), params);
    if (!res || PQresultStatus(res.get()) != expected) throw LoadError(primary_message(res.get(), conn));
    return res;
}

void require_autocommit(PGconn* conn) {
    if (!conn || PQstatus(conn) != CONNECTION_OK) throw LoadError(conn_error(conn));
    if (PQtransactionStatus(conn) != PQTRANS_IDLE)
        throw LoadError("数据库连接处于事务中，无法切换到自动提交模式");
}

void copy_in(PGconn* conn, const std::string& copy_sql, std::string_view data) {
    if (!conn) throw LoadError(conn_error(conn));
    {
        Result res(PQexec(conn, copy_sql.c_str()));
        if (!res || PQresultStatus(res.get()) != PGRES_COPY_IN) {
            const std::string msg = primary_message(res.get(), conn);
            res.reset();
            drain(conn);
            throw LoadError(msg);
        }
    }
    // libpq takes at most INT_MAX bytes per call.
    constexpr size_t kPiece = size_t(1) << 30;
    bool sent = true;
    // Stops at the first call that does not return 1.
    for (size_t off = 0; off < data.size() && sent; off += kPiece) {
        const size_t n = std::min(kPiece, data.size() - off);
        sent = PQputCopyData(conn, data.data() + off, static_cast<int>(n)) == 1;
    }
    if (!sent) {
        const std::string msg = conn_error(conn);
        PQputCopyEnd(conn, "aborted");
        drain(conn);
        throw LoadError(msg);
    }
    if (PQputCopyEnd(conn, nullptr) != 1) {
        const std::string msg = conn_error(conn);
        drain(conn);
        throw LoadError(msg);
    }
    // Even after a clean end of data, the server can reject it; drain reports this through the
    // first failing result.
    const std::string err = drain(conn);
    if (!err.empty()) throw LoadError(err);
    if (PQstatus(conn) == CONNECTION_BAD) throw LoadError(conn_error(conn));
}

}  // namespace ingestor::series
