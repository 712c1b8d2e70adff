// The small libpq toolkit every room uses: owned results and connections,
// quoting, the client library's and the server's error texts, the one record
// of connection fields, and opening a connection with fixed session settings.
//
// Header-only; callers link libpq themselves. Functions that can fail throw
// std::runtime_error carrying the client library's or the server's text; none
// of them ever puts the password into a text.
//
//     vorn::pq::ConnectionFields f;          // port 22400, user and database "postgres"
//     f.host = "db.example"; f.password = secret; f.dbname = "vorn_site";
//     vorn::pq::Conn conn = vorn::pq::connect(f);   // throws with libpq's message
//     vorn::pq::Result r(PQexec(conn.get(), "SELECT 1"));
//     if (!vorn::pq::ok(r.get())) throw std::runtime_error(vorn::pq::server_message(r.get(), conn.get()));
#pragma once
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::pq {

// The port the family's servers listen on, which the login offers.
inline constexpr int kDefaultPort = 22400;

// How long opening a connection may take, in whole seconds.
inline constexpr int kConnectTimeoutSeconds = 10;

// TCP keepalives and the user time-out of every connection: a server that
// has gone silent (host down, network cut) is noticed within about a minute,
// idle or in the middle of a statement, instead of when TCP gives up after
// many minutes. Probes start after 30 s of silence, then every 10 s; after 3
// unanswered ones, or 60 s of data left unacknowledged, the connection is
// broken and the waiting call returns with an error.
inline constexpr int kKeepaliveIdleSeconds = 30;
inline constexpr int kKeepaliveIntervalSeconds = 10;
inline constexpr int kKeepaliveCount = 3;
inline constexpr int kTcpUserTimeoutMs = 60000;
static_assert(kKeepaliveIdleSeconds + kKeepaliveIntervalSeconds * kKeepaliveCount <= 60 && kTcpUserTimeoutMs <= 60000,
              "a silent server must be noticed within about a minute");

// ---- ownership --------------------------------------------------------------

struct ResultDeleter {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
// A result that is cleared when it goes away.
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
// A connection that is closed when it goes away.
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// A string libpq allocated (PQescapeIdentifier and the like).
struct FreememDeleter {
    void operator()(void* p) const noexcept { PQfreemem(p); }
};

// True for a result that succeeded (command or rows).
inline bool ok(const PGresult* r) noexcept {
    const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// Runs `sql` with text parameters and text results; the caller checks the
// result (ok(), or the status it expects).
inline Result exec_params(PGconn* conn, const char* sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params) values.push_back(p.c_str());
    return Result(
        PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
}

// ---- error texts ------------------------------------------------------------

// The text without the line break and blanks that libpq puts at its end.
inline std::string trimmed(std::string_view text) {
    size_t n = text.size();
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
    return std::string(text.substr(0, n));
}

// The same on one line: each inner line break, with the blanks and tabs that
// indent the next line or end the one before, becomes one blank. Blanks
// within a line stay as they are (they may belong to a quoted value).
inline std::string one_line(std::string_view text) {
    const std::string t = trimmed(text);
    std::string s;
    s.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\n' && t[i] != '\r') {
            s += t[i];
            continue;
        }
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
        while (i + 1 < t.size() && (t[i + 1] == '\n' || t[i + 1] == '\r' || t[i + 1] == ' ' || t[i + 1] == '\t')) ++i;
        if (!s.empty()) s += ' ';
    }
    return s;
}

// The client library's last message of a connection, trimmed.
inline std::string connection_error(const PGconn* conn) {
    if (!conn) return "no connection";
    std::string s = trimmed(PQerrorMessage(conn));
    return s.empty() ? std::string("connection failure") : s;
}

// The server's message of a failed result without its severity word
// ("ERROR:  "), with the detail, hint and position lines that follow it;
// the connection's message when the result holds none.
inline std::string server_message(const PGresult* r, const PGconn* conn) {
    std::string s = r ? trimmed(PQresultErrorMessage(r)) : std::string();
    if (s.empty()) return connection_error(conn);
    if (const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY)) {
        const std::string lead = std::string(severity) + ":  ";
        if (s.rfind(lead, 0) == 0) s.erase(0, lead.size());
    }
    return s;
}

// Only the primary message of a failed result, on one line; the connection's
// message when the result holds none.
inline std::string primary_message(const PGresult* r, const PGconn* conn) {
    if (r) {
        if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY); primary && *primary)
            return one_line(primary);
        std::string m = one_line(PQresultErrorMessage(r));
        if (!m.empty()) return m;
    }
    return one_line(connection_error(conn));
}

// ---- quoting ----------------------------------------------------------------

// `name` as a quoted identifier. Throws when libpq refuses it (invalid
// encoding, out of memory), never returns an empty text.
inline std::string quote_identifier(PGconn* conn, std::string_view name) {
    std::unique_ptr<char, FreememDeleter> q(PQescapeIdentifier(conn, name.data(), name.size()));
    if (!q) throw std::runtime_error(connection_error(conn));
    return std::string(q.get());
}

// `text` as a quoted string literal; throws as quote_identifier does.
inline std::string quote_literal(PGconn* conn, std::string_view text) {
    std::unique_ptr<char, FreememDeleter> q(PQescapeLiteral(conn, text.data(), text.size()));
    if (!q) throw std::runtime_error(connection_error(conn));
    return std::string(q.get());
}

// ---- connecting -------------------------------------------------------------

// Where and as whom to connect. An empty host or password leaves it to libpq
// (its environment variables, the local socket, the password file).
struct ConnectionFields {
    std::string host;
    int port = kDefaultPort;
    std::string user = "postgres";
    std::string password;  // never printed, logged or stored
    std::string dbname = "postgres";
    int connect_timeout = 0;  // whole seconds; 0: libpq's own (none)
};

// The keyword and value arrays PQconnectdbParams takes (with expand_dbname 0,
// so a database name is only ever a name). Holds its texts itself; the
// arrays stay valid while the object lives and nothing more is added.
class ConnectKeywords {
public:
    explicit ConnectKeywords(const ConnectionFields& f) {
        add("host", f.host);
        add("port", std::to_string(f.port));
        add("user", f.user);
        if (!f.password.empty()) add("password", f.password);
        add("dbname", f.dbname);
        if (f.connect_timeout > 0) add("connect_timeout", std::to_string(f.connect_timeout));
        add("client_encoding", "UTF8");
        add("keepalives", "1");
        add("keepalives_idle", std::to_string(kKeepaliveIdleSeconds));
        add("keepalives_interval", std::to_string(kKeepaliveIntervalSeconds));
        add("keepalives_count", std::to_string(kKeepaliveCount));
        add("tcp_user_timeout", std::to_string(kTcpUserTimeoutMs));
    }
    void add(std::string key, std::string value) {
        keys_.push_back(std::move(key));
        values_.push_back(std::move(value));
        key_ptrs_.clear();
    }
    const char* const* keywords() {
        rebuild();
        return key_ptrs_.data();
    }
    const char* const* values() {
        rebuild();
        return value_ptrs_.data();
    }

private:
    // The pointer arrays are made once after the last add(), since adding
    // may move the texts.
    void rebuild() {
        if (!key_ptrs_.empty()) return;
        value_ptrs_.clear();
        for (size_t i = 0; i < keys_.size(); ++i) {
            key_ptrs_.push_back(keys_[i].c_str());
            value_ptrs_.push_back(values_[i].c_str());
        }
        key_ptrs_.push_back(nullptr);
        value_ptrs_.push_back(nullptr);
    }
    std::vector<std::string> keys_, values_;
    std::vector<const char*> key_ptrs_, value_ptrs_;
};

// Puts the session settings that text read from the server depends on into
// their fixed form, whatever the server, database or role set: ISO dates,
// the server's own interval style, shortest exact floats, UTF-8. The time
// zone is left as it is unless `time_zone` names one. Throws with the
// server's message when a setting is refused.
inline void fix_session(PGconn* conn, std::string_view time_zone = {}) {
    std::string sql =
        "SET DateStyle TO 'ISO, MDY'; SET IntervalStyle TO 'postgres'; "
        "SET extra_float_digits TO 1; SET client_encoding TO 'UTF8'";
    if (!time_zone.empty()) sql += "; SET TimeZone TO " + quote_literal(conn, time_zone);
    Result r(PQexec(conn, sql.c_str()));
    if (!ok(r.get())) throw std::runtime_error(server_message(r.get(), conn));
}

// Opens a connection (autocommit, the settings of fix_session) and hands it
// over. Throws with the client library's message when it cannot be opened.
inline Conn connect(const ConnectionFields& fields) {
    ConnectKeywords kw(fields);
    Conn c(PQconnectdbParams(kw.keywords(), kw.values(), 0));
    if (!c) throw std::runtime_error("out of memory");
    if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(connection_error(c.get()));
    fix_session(c.get());
    return c;
}

// ---- bounded writes ---------------------------------------------------------
//
// A write started from the window runs on the GUI thread over a connection
// that table loads share. It never waits without bound: neither for the
// connection's statement lock (a load holds it for its whole statement) nor
// for a lock on the server (another session, a compression job). Past the
// limit it gives up, and nothing has been written.

// The limit of such a write: the connect time-out.
inline constexpr std::chrono::milliseconds kWriteWait{kConnectTimeoutSeconds * 1000};

// Raised by a bounded write that gave up waiting; nothing was written.
class WaitExpired : public std::runtime_error {
public:
    explicit WaitExpired(std::chrono::milliseconds limit) : std::runtime_error(text(limit)) {}

private:
    static std::string text(std::chrono::milliseconds limit) {
        const long long ms = limit.count();
        std::string seconds = std::to_string(ms / 1000);
        if (ms % 1000 != 0) {
            std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
            while (fraction.back() == '0') fraction.pop_back();
            seconds += "." + fraction;
        }
        return "数据库忙，等待超过 " + seconds + " 秒，已放弃：未写入任何数据";
    }
};

// Takes `lock` (not yet owned) before `deadline`; false when that was not
// possible. A mutex without a timed wait is tried at short intervals.
template <class Mutex>
bool lock_before(std::unique_lock<Mutex>& lock, std::chrono::steady_clock::time_point deadline) {
    if constexpr (requires(Mutex& m) { m.try_lock_until(std::chrono::steady_clock::time_point{}); }) {
        return lock.try_lock_until(deadline);
    } else {
        constexpr std::chrono::milliseconds kRetry{5};
        while (!lock.try_lock()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetry, deadline - now));
        }
        return true;
    }
}

// Runs one statement that changes rows (text parameters) on a connection the
// caller holds, with the server's lock_timeout and statement_timeout at
// `limit` for this statement only (the session's own values are put back
// afterwards). Returns the number of rows changed. Throws WaitExpired when
// the server gave up waiting, std::runtime_error with the server's message
// on any other failure; in autocommit either way nothing was written.
inline long long change_rows(PGconn* conn, const char* sql, const std::vector<std::string>& params,
                             std::chrono::milliseconds limit) {
    const std::string ms = std::to_string(std::max<long long>(1, limit.count()));
    {
        Result set(PQexec(conn, ("SET lock_timeout = " + ms + "; SET statement_timeout = " + ms).c_str()));
        if (!ok(set.get())) throw std::runtime_error(server_message(set.get(), conn));
    }
    Result r = exec_params(conn, sql, params);
    // Whatever the outcome: the rest of the session runs with its own limits.
    const Result reset(PQexec(conn, "RESET lock_timeout; RESET statement_timeout"));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
        // 55P03 lock_not_available (lock_timeout), 57014 query_canceled (statement_timeout).
        if (state && (std::string_view(state) == "55P03" || std::string_view(state) == "57014")) throw WaitExpired(limit);
        throw std::runtime_error(server_message(r.get(), conn));
    }
    const char* count = PQcmdTuples(r.get());
    return count && *count ? std::stoll(count) : 0;
}

// The bounded write on a shared connection object (one that offers
// statement_lock() and connection(), such as the access layer's): waits for
// its statement lock and then for the server within `limit` in all, and runs
// the statement as change_rows() does. Throws WaitExpired when either wait
// ran out and "数据库未连接" when the object holds no connection.
template <class Shared>
long long change_rows_within(Shared& shared, const char* sql, const std::vector<std::string>& params,
                             std::chrono::milliseconds limit = kWriteWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock hold(shared.statement_lock(), std::defer_lock);
    if (!lock_before(hold, deadline)) throw WaitExpired(limit);
    PGconn* conn = shared.connection();
    if (!conn) throw std::runtime_error("数据库未连接");
    // What is left of the limit, but never so little that a quick statement
    // that got the connection late is refused.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    try {
        return change_rows(conn, sql, params, std::max(left, limit / 10));
    } catch (const WaitExpired&) {
        throw WaitExpired(limit);  // the wait as a whole
    }
}

}  // namespace vorn::pq
