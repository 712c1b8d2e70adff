// The database access layer: one connection to the PostgreSQL server, its
// queries as display text, administrative operations and server information.
// No Qt here.
#pragma once
#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/pq.h"
#include "vorn/record.h"

// The connection-parameter record shared by the login dialog, the main
// window and the list panel. The password is never logged or stored.
struct ConnectionParams {
    std::string host;
    int port = vorn::pq::kDefaultPort;
    std::string user = "postgres";
    std::string password;
    std::string database = "postgres";
};

// Raised by connect() only ("数据库连接失败: ..."). Every other operation
// raises std::runtime_error with its own prefix.
class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What execute_query returns: display texts per row, column names and type names.
struct QueryResult {
    std::vector<std::vector<std::string>> formatted_rows;
    std::vector<std::string> columns;
    std::vector<std::string> column_types;
};

class PostgreSQLConnection {
public:
    // Only stores the parameters; no connection is opened. An empty host means
    // the local machine.
    explicit PostgreSQLConnection(std::string host = "localhost", int port = vorn::pq::kDefaultPort, std::string user = "postgres",
                                  std::string password = "", std::string database = "postgres");
    explicit PostgreSQLConnection(const ConnectionParams& params);
    ~PostgreSQLConnection();
    PostgreSQLConnection(const PostgreSQLConnection&) = delete;
    PostgreSQLConnection& operator=(const PostgreSQLConnection&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& database() const { return database_; }
    ConnectionParams params() const;

    // Opens the driver connection (autocommit); replaces an earlier one.
    // Throws ConnectionError. timeout in seconds, rounded up to whole
    // seconds and at least one (libpq itself waits at least two).
    bool connect(double timeout = 10.0);
    // Closes the connection; waits for a running statement; never throws.
    void disconnect() noexcept;
    // Never waits, sends nothing.
    bool is_connected() const noexcept { return connected_.load(); }

    // Runs one statement text (no parameters) and returns display texts.
    // A statement without a result set (UPDATE, DDL, SET) gives an empty
    // result (no columns, no rows); with several statements in the text the
    // last one's result counts. Throws std::runtime_error ("数据库未连接" /
    // "查询执行失败: ...").
    QueryResult execute_query(const std::string& query);

    // Server and table information (values as read, not display texts).
    vorn::Record test_connection();
    std::vector<vorn::Record> get_table_info(const std::string& schema = "public");
    std::vector<vorn::Record> get_column_info(const std::string& table_name, const std::string& schema = "public");

    // Administrative operations. Each refuses a database name longer than 63
    // bytes (or holding a NUL) before it sends anything: the server would act
    // on the database named by the first 63 bytes. connect() does the same.
    std::vector<std::string> get_database_list();
    // True once created. When install_policies() failed afterwards the
    // database still counts as created; the failure text goes to
    // *policy_error (empty when the policy step succeeded).
    bool create_database(const std::string& database_name, const std::string& template_name = "vorn_template",
                         std::string* policy_error = nullptr);
    // What stands in the way of creating a database from `template_name`
    // now, as one sentence; empty when nothing does. Obstacles: the signed-in
    // role may not create databases (neither superuser nor CREATEDB), the
    // template is missing, the role may not copy it (it is not marked as a
    // template, and the role neither owns it nor is a superuser), or other
    // sessions are connected to it that the server counts at the copy (client
    // sessions, and sessions whose kind the role is not shown; not the
    // extension's scheduler). A reset asks before it drops anything.
    std::string create_obstacle(const std::string& template_name);
    // The database's client sessions other than this one: listed, ended, and
    // ended before the drop. Background workers (the time-series extension's
    // scheduler) are not among them; the server stops those at the drop.
    // Ending waits up to 5 s for the ended sessions to leave. The drop sends
    // DROP DATABASE only when nothing the server would count is left (as for
    // create_obstacle); otherwise it refuses and names how many remain.
    std::vector<vorn::Record> get_database_connections(const std::string& database_name);
    int terminate_database_connections(const std::string& database_name);
    bool drop_database(const std::string& database_name);

    // The driver connection, for callers that need bound parameters or an
    // affected-row count. Hold statement_lock() while using it; never close it.
    PGconn* connection() const noexcept { return conn_; }
    std::recursive_mutex& statement_lock() noexcept { return lock_; }

private:
    std::string host_;
    int port_;
    std::string user_;
    std::string password_;
    std::string database_;
    PGconn* conn_ = nullptr;
    mutable std::recursive_mutex lock_;
    std::atomic<bool> connected_{false};
};
