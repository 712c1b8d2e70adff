#include "storelink/connection.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "sessions.h"
#include "storelink/typemap.h"
#include "vorn/dbname.h"
#include "vorn/linesink.h"
#include "vorn/pq.h"

namespace {

constexpr const char* kNotConnected = "数据库未连接";

using vorn::pq::Result;
using vorn::pq::quote_identifier;

std::string connection_message(PGconn* conn) { return vorn::pq::connection_error(conn); }

std::string result_message(PGconn* conn, const PGresult* r) { return vorn::pq::server_message(r, conn); }

// Leaves a connection that a COPY statement put into copy mode usable again.
void leave_copy_mode(PGconn* conn, ExecStatusType status) {
    if (status == PGRES_COPY_IN) {
        PQputCopyEnd(conn, "COPY is not supported here");
    } else if (status == PGRES_COPY_OUT) {
        char* buf = nullptr;
        while (PQgetCopyData(conn, &buf, 0) > 0) PQfreemem(buf);
    } else {
        return;
    }
    while (PGresult* r = PQgetResult(conn)) PQclear(r);
}

// Runs one statement with text parameters and text results; throws
// std::runtime_error with the server's message when it does not succeed.
Result run(PGconn* conn, const char* sql, const std::vector<std::string>& params = {}) {
    Result r = vorn::pq::exec_params(conn, sql, params);
    if (!vorn::pq::ok(r.get())) throw std::runtime_error(result_message(conn, r.get()));
    return r;
}

// Refuses a database name that the server would take as another one.
void require_exact_name(const std::string& name) {
    std::string error = vorn::database_name_error(name);
    if (!error.empty()) throw std::runtime_error(error);
}

vorn::Value text_or_null(const PGresult* r, int row, int col) {
    if (PQgetisnull(r, row, col)) return vorn::Value();
    return vorn::Value(std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col))));
}

// Runs body() and re-raises any failure with the operation's prefix.
template <typename F>
auto guarded(const char* prefix, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(prefix) + e.what());
    }
}

// The common frame of an operation that runs statements: the statement lock
// for the whole run, the not-connected error without prefix, and every other
// failure re-raised with the operation's prefix.
template <typename F>
auto operate(PostgreSQLConnection& self, const char* prefix, F&& body) -> decltype(body(nullptr)) {
    std::lock_guard<std::recursive_mutex> hold(self.statement_lock());
    PGconn* conn = self.connection();
    if (!conn) throw std::runtime_error(kNotConnected);
    return guarded(prefix, [&] { return body(conn); });
}

// libpq's connect_timeout counts whole seconds and treats 0 as "wait forever":
// round up and never go below one second.
int timeout_seconds(double timeout) {
    if (!(timeout > 1.0)) return 1;
    if (timeout > 86400.0) timeout = 86400.0;
    return static_cast<int>(std::ceil(timeout));
}

// Opens a driver connection with the fixed session settings (display texts
// are cut from the ISO date style). Returns nullptr and fills *error on failure.
PGconn* open_connection(const std::string& host, int port, const std::string& user, const std::string& password,
                        const std::string& dbname, double timeout, std::string* error) {
    vorn::pq::ConnectionFields f;
    f.host = host;
    f.port = port;
    f.user = user;
    f.password = password;
    f.dbname = dbname;
    f.connect_timeout = timeout_seconds(timeout);
    try {
        vorn::pq::Conn conn = vorn::pq::connect(f);
        // Notices (identifier truncation and the like) are not for the console.
        PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
        return conn.release();
    } catch (const std::exception& e) {
        *error = e.what();
        return nullptr;
    }
}

}  // namespace

PostgreSQLConnection::PostgreSQLConnection(std::string host, int port, std::string user, std::string password,
                                           std::string database)
    : host_(std::move(host)),
      port_(port),
      user_(std::move(user)),
      password_(std::move(password)),
      database_(std::move(database)) {}

PostgreSQLConnection::PostgreSQLConnection(const ConnectionParams& p)
    : PostgreSQLConnection(p.host, p.port, p.user, p.password, p.database) {}

PostgreSQLConnection::~PostgreSQLConnection() { disconnect(); }

ConnectionParams PostgreSQLConnection::params() const {
    ConnectionParams p;
    p.host = host_;
    p.port = port_;
    p.user = user_;
    p.password = password_;
    p.database = database_;
    return p;
}

bool PostgreSQLConnection::connect(double timeout) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::string error = vorn::database_name_error(database_);
    if (!error.empty()) {
        // Nothing is sent: the server would open the database of the first 63 bytes.
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
        connected_.store(false);
        throw ConnectionError("数据库连接失败: " + error);
    }
    PGconn* fresh = open_connection(host_, port_, user_, password_, database_, timeout, &error);
    if (conn_) PQfinish(conn_);
    conn_ = fresh;
    connected_.store(fresh != nullptr);
    if (!fresh) throw ConnectionError("数据库连接失败: " + error);
    return true;
}

void PostgreSQLConnection::disconnect() noexcept {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    connected_.store(false);
}

QueryResult PostgreSQLConnection::execute_query(const std::string& query) {
    return operate(*this, "查询执行失败: ", [&](PGconn* conn) {
        if (!PQsendQuery(conn, query.c_str())) throw std::runtime_error(connection_message(conn));
        // Rows are formatted while the server still sends the next ones.
        PQsetSingleRowMode(conn);
        QueryResult out;
        std::vector<Oid> types;
        std::vector<PostgreSQLDataFormatter::Kind> kinds;
        bool in_rows = false;  // inside the row stream of one statement
        std::string error;
        while (PGresult* raw = PQgetResult(conn)) {
            Result r(raw);
            const ExecStatusType st = PQresultStatus(raw);
            if (!error.empty()) continue;  // drain what is left
            if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
                if (!in_rows) {
                    // A new statement's rows: as with a plain run, the last statement's result counts.
                    out = QueryResult();
                    types.clear();
                    const int ncols = PQnfields(raw);
                    for (int c = 0; c < ncols; ++c) {
                        out.columns.emplace_back(PQfname(raw, c));
                        types.push_back(PQftype(raw, c));
                    }
                    kinds = PostgreSQLDataFormatter::column_kinds(raw);
                    in_rows = true;
                }
                PostgreSQLDataFormatter::append_rows(raw, kinds, out.formatted_rows);
                if (st == PGRES_TUPLES_OK) in_rows = false;
            } else if (st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY) {
                out = QueryResult();  // no result set: an empty result
                types.clear();
                in_rows = false;
            } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT) {
                error = "COPY 语句不能通过查询执行";
                r.reset();
                leave_copy_mode(conn, st);
            } else {
                error = result_message(conn, raw);
            }
        }
        if (error.empty() && in_rows) error = connection_message(conn);  // the row stream broke off
        if (!error.empty()) throw std::runtime_error(error);
        // The catalogue lookups run once the connection is idle again.
        out.column_types.reserve(types.size());
        for (Oid t : types) out.column_types.push_back(PostgreSQLTypeMapper::get_type_name(t, conn));
        return out;
    });
}

vorn::Record PostgreSQLConnection::test_connection() {
    return operate(*this, "连接测试失败: ", [&](PGconn* conn) {
        auto first = [&](const char* sql) {
            Result r = run(conn, sql);
            if (PQntuples(r.get()) < 1 || PQnfields(r.get()) < 1) throw std::runtime_error("no row");
            return text_or_null(r.get(), 0, 0);
        };
        vorn::Record rec;
        rec.set("version", first("SELECT version()"));
        rec.set("database", first("SELECT current_database()"));
        rec.set("user", first("SELECT current_user"));
        // The server's date-time text with microseconds and zone offset.
        rec.set("server_time", first("SELECT now()"));
        rec.set("connected", true);
        return rec;
    });
}

std::vector<vorn::Record> PostgreSQLConnection::get_table_info(const std::string& schema) {
    return operate(*this, "获取表信息失败: ", [&](PGconn* conn) {
        Result r = run(conn,
                       "SELECT table_name, table_type FROM information_schema.tables "
                       "WHERE table_schema = $1 ORDER BY table_name",
                       {schema});
        std::vector<vorn::Record> out;
        for (int i = 0; i < PQntuples(r.get()); ++i)
            out.push_back(
                vorn::Record{{"name", text_or_null(r.get(), i, 0)}, {"type", text_or_null(r.get(), i, 1)}, {"schema", schema}});
        return out;
    });
}

std::vector<vorn::Record> PostgreSQLConnection::get_column_info(const std::string& table_name,
                                                                const std::string& schema) {
    return operate(*this, "获取列信息失败: ", [&](PGconn* conn) {
        Result r = run(conn,
                       "SELECT column_name, data_type, is_nullable, column_default FROM information_schema.columns "
                       "WHERE table_schema = $1 AND table_name = $2 ORDER BY ordinal_position",
                       {schema, table_name});
        std::vector<vorn::Record> out;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            const bool nullable = !PQgetisnull(r.get(), i, 2) && std::strcmp(PQgetvalue(r.get(), i, 2), "YES") == 0;
            out.push_back(vorn::Record{{"name", text_or_null(r.get(), i, 0)},
                                       {"type", text_or_null(r.get(), i, 1)},
                                       {"nullable", nullable},
                                       {"default", text_or_null(r.get(), i, 3)}});
        }
        return out;
    });
}

std::vector<std::string> PostgreSQLConnection::get_database_list() {
    return operate(*this, "获取数据库列表失败: ", [&](PGconn* conn) {
        Result r = run(conn, "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname");
        std::vector<std::string> out;
        out.reserve(static_cast<size_t>(PQntuples(r.get())));
        for (int i = 0; i < PQntuples(r.get()); ++i) out.emplace_back(PQgetvalue(r.get(), i, 0));
        return out;
    });
}

namespace {

bool database_exists(PGconn* conn, const std::string& name) {
    Result r = run(conn, "SELECT 1 FROM pg_database WHERE datname = $1", {name});
    return PQntuples(r.get()) > 0;
}

using storelink::kClientSessionRule;
using storelink::kServerCountedRule;

// A statement over the sessions of one set: `head` before them, `tail` after.
std::string over_sessions(std::string_view rule, std::string_view head, std::string_view tail = {}) {
    return std::string(head)
        .append(" FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid() AND ")
        .append(rule)
        .append(tail);
}

std::string over_client_sessions(std::string_view head, std::string_view tail = {}) {
    return over_sessions(kClientSessionRule, head, tail);
}

// How long the server itself waits at a drop or a copy for sessions to leave.
constexpr auto kSessionLeaveWait = std::chrono::seconds(5);
constexpr auto kSessionLeavePoll = std::chrono::milliseconds(20);

// Ends the other client sessions of a database and waits, up to
// kSessionLeaveWait, until they are gone; returns how many the server
// confirmed. A session the signed-in role may not end (a superuser's, for a
// role that is not one) fails the whole statement with the server's reason.
int terminate_sessions(PGconn* conn, const std::string& name) {
    Result r = run(conn, over_client_sessions("SELECT pid, pg_terminate_backend(pid)").c_str(), {name});
    std::string ended = "{";
    int count = 0;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        if (PQgetisnull(r.get(), i, 1) || std::strcmp(PQgetvalue(r.get(), i, 1), "t") != 0) continue;
        ended.append(count++ ? "," : "").append(PQgetvalue(r.get(), i, 0));
    }
    ended += "}";
    if (count == 0) return 0;
    // pg_terminate_backend only signals: the processes leave a moment later.
    const auto deadline = std::chrono::steady_clock::now() + kSessionLeaveWait;
    while (std::chrono::steady_clock::now() < deadline) {
        Result left = run(conn, "SELECT count(*) FROM pg_stat_activity WHERE pid = ANY($1::int[])", {ended});
        if (std::strcmp(PQgetvalue(left.get(), 0, 0), "0") == 0) break;
        std::this_thread::sleep_for(kSessionLeavePoll);
    }
    return count;
}

}  // namespace

bool PostgreSQLConnection::create_database(const std::string& database_name, const std::string& template_name,
                                           std::string* policy_error) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (policy_error) policy_error->clear();
    if (!conn_) throw std::runtime_error(kNotConnected);
    guarded("创建数据库失败: ", [&] {
        require_exact_name(template_name);
        require_exact_name(database_name);
        if (!database_exists(conn_, template_name))
            throw std::runtime_error("模板数据库 '" + template_name + "' 不存在");
        if (database_exists(conn_, database_name))
            throw std::runtime_error("数据库 '" + database_name + "' 已存在");
        if (database_name.empty()) throw std::runtime_error("数据库名称 '' 无效（长度须为1到63字节）");
        run(conn_, ("CREATE DATABASE " + quote_identifier(conn_, database_name) + " TEMPLATE " +
                    quote_identifier(conn_, template_name))
                       .c_str());
    });

    // The database stands; the policy step only reports its failure.
    std::string failure;
    std::string error;
    PGconn* post_conn = open_connection(host_, port_, user_, password_, database_name, 10.0, &error);
    if (!post_conn) {
        failure = "警告: 无法连接到新数据库 '" + database_name + "' 以执行策略: " + error;
    } else {
        Result r(PQexec(post_conn, "SELECT install_policies();"));
        if (!vorn::pq::ok(r.get()))
            failure = "注意: 在 '" + database_name + "' 上执行 install_policies() 失败: " +
                      result_message(post_conn, r.get());
        r.reset();
        PQfinish(post_conn);
    }
    if (!failure.empty()) {
        vorn::log_line(failure);
        if (policy_error) *policy_error = failure;
    }
    return true;
}

std::string PostgreSQLConnection::create_obstacle(const std::string& template_name) {
    return operate(*this, "检查建库条件失败: ", [&](PGconn* conn) -> std::string {
        require_exact_name(template_name);
        // The server copies a database that is not marked as a template only
        // for its owner (or a member with the owner's rights) and for a
        // superuser; pg_has_role(..., 'USAGE') asks exactly that.
        const std::string sql = over_sessions(
            kServerCountedRule,
            "SELECT (SELECT rolsuper OR rolcreatedb FROM pg_roles WHERE rolname = current_user), "
            "EXISTS (SELECT 1 FROM pg_database WHERE datname = $1), (SELECT count(*)",
            "), current_user, EXISTS (SELECT 1 FROM pg_database WHERE datname = $1 "
            "AND (datistemplate OR pg_has_role(datdba, 'USAGE')))");
        Result r = run(conn, sql.c_str(), {template_name});
        const std::string user = PQgetvalue(r.get(), 0, 3);
        const std::string sessions = PQgetvalue(r.get(), 0, 2);
        if (std::strcmp(PQgetvalue(r.get(), 0, 0), "t") != 0)
            return "当前用户 '" + user + "' 没有创建数据库的权限（需要超级用户或 CREATEDB）";
        if (std::strcmp(PQgetvalue(r.get(), 0, 1), "t") != 0) return "模板数据库 '" + template_name + "' 不存在";
        if (std::strcmp(PQgetvalue(r.get(), 0, 4), "t") != 0)
            return "当前用户 '" + user + "' 没有复制模板数据库 '" + template_name +
                   "' 的权限（模板须标记为模板数据库，或归当前用户所有，或需要超级用户）";
        if (sessions != "0") return "模板数据库 '" + template_name + "' 正被其他 " + sessions + " 个连接使用";
        return {};
    });
}

std::vector<vorn::Record> PostgreSQLConnection::get_database_connections(const std::string& database_name) {
    return operate(*this, "获取数据库连接信息失败: ", [&](PGconn* conn) {
        require_exact_name(database_name);
        Result r = run(conn,
                       over_client_sessions("SELECT pid, usename, application_name, client_addr, state", " ORDER BY pid")
                           .c_str(),
                       {database_name});
        auto text_or = [&](int row, int col, const char* fallback) -> vorn::Value {
            if (PQgetisnull(r.get(), row, col) || PQgetlength(r.get(), row, col) == 0) return vorn::Value(fallback);
            return text_or_null(r.get(), row, col);
        };
        std::vector<vorn::Record> out;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            vorn::Record rec;
            rec.set("pid", static_cast<long long>(std::strtoll(PQgetvalue(r.get(), i, 0), nullptr, 10)));
            rec.set("usename", text_or_null(r.get(), i, 1));
            rec.set("application_name", text_or(i, 2, "N/A"));
            rec.set("client_addr",
                    PQgetisnull(r.get(), i, 3) ? vorn::Value("localhost") : text_or_null(r.get(), i, 3));
            rec.set("state", text_or(i, 4, "N/A"));
            out.push_back(std::move(rec));
        }
        return out;
    });
}

int PostgreSQLConnection::terminate_database_connections(const std::string& database_name) {
    return operate(*this, "断开数据库连接失败: ", [&](PGconn* conn) {
        require_exact_name(database_name);
        return terminate_sessions(conn, database_name);
    });
}

bool PostgreSQLConnection::drop_database(const std::string& database_name) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!conn_) throw std::runtime_error(kNotConnected);
    if (database_ != "postgres") throw std::runtime_error("删除数据库操作必须在postgres数据库下执行");
    return guarded("删除数据库失败: ", [&] {
        require_exact_name(database_name);
        Result r = run(conn_, "SELECT datistemplate FROM pg_database WHERE datname = $1", {database_name});
        if (PQntuples(r.get()) == 0)
            throw std::runtime_error("数据库 '" + database_name + "' 不存在");
        // The maintenance database and the templates are never dropped, and
        // their sessions are never ended.
        const bool is_template = std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
        if (is_template || database_name == "postgres" || database_name == "vorn_template")
            throw std::runtime_error("数据库 '" + database_name + "' 受保护，不能删除");
        vorn::log_line("正在断开数据库 '" + database_name + "' 的所有连接...");
        const int count = terminate_sessions(conn_, database_name);
        vorn::log_line("已断开 " + std::to_string(count) + " 个连接");
        // A refused DROP is not harmless: on a server with the time-series
        // extension it stops the database's job scheduler for good. So the
        // drop is sent only when nothing the server counts is left.
        Result left = run(conn_, over_sessions(kServerCountedRule, "SELECT count(*)").c_str(), {database_name});
        if (const std::string n = PQgetvalue(left.get(), 0, 0); n != "0")
            throw std::runtime_error("数据库 '" + database_name + "' 仍被其他 " + n +
                                     " 个连接使用（当前用户无权断开，或连接未能及时退出），未执行删除，数据库未被删除");
        vorn::log_line("正在删除数据库 '" + database_name + "'...");
        run(conn_, ("DROP DATABASE " + quote_identifier(conn_, database_name)).c_str());
        vorn::log_line("✓ 数据库 '" + database_name + "' 删除成功");
        return true;
    });
}
