// Test support: where the test server is, and scratch databases on it.
//
// The test command exports VORN_TEST_SERVER (a libpq keyword/value string
// without password) and PGPASSWORD. Tests make their own databases on it and
// drop them again.
#pragma once
#include <libpq-fe.h>

#include <memory>
#include <string>

#include "vorn/pq.h"

namespace vorntest {

using ServerParams = vorn::pq::ConnectionFields;

// The test server's parameters; fails the calling test (throws) when the
// environment names none.
ServerParams server();

using Conn = vorn::pq::Conn;

// Opens a connection to a database of the test server (throws on failure),
// with the session settings every connection of the system uses.
Conn connect(const std::string& dbname = "postgres");

// Runs one statement; throws std::runtime_error with the server's text when it fails.
void exec(PGconn* conn, const std::string& sql);
// `name` quoted as an SQL identifier (for statements that cannot bind it).
std::string quote_ident(PGconn* conn, const std::string& name);
// First column of the first row as text ("" for no row, "[null]" for NULL).
std::string scalar(PGconn* conn, const std::string& sql);

// The client sessions on a database as a count ("?" when the query fails),
// read over `admin` (background workers of the time-series extension may be
// connected to it as well). A session closed a moment ago may still be
// counted: poll for the number.
std::string client_sessions(PGconn* admin, const std::string& database);

// Ends the server session of `conn` as a server restart would, and waits
// until the server has let it go; `conn` notices on its next statement.
void end_backend(PGconn* conn);

// Every row of a family database's configuration table ("units", "metrics",
// "sources" or "tags") in key order, one JSON object per line, with empty
// texts as null: the form in which an export package carries the rows (it
// writes empty texts as null), so that a source and its import compare equal.
std::string config_rows(PGconn* conn, const std::string& table);

// Whether the connection's database has the real time-series extension (the
// stand-in registers no extension).
bool real_timescale(PGconn* conn);

// Readies the time-series objects in a database made as a plain copy of
// template1. Where the server preloads the real extension (template1 then has
// no stand-in, see scripts/load-schema) it creates the extension. Returns
// whether the real extension is in use; throws when neither it nor the
// stand-in is there.
bool ensure_timescale(PGconn* conn);

// Refreshes the family's three continuous aggregates over all rows, in
// autocommit (the refresh refuses to run inside a transaction block).
void refresh_aggregates(PGconn* conn);

// A database made for one test and dropped (with its sessions ended) when the
// object goes away. By default a copy of vorn_template with install_policies()
// run in it; with the real extension the policies' background jobs are paused
// (scheduled => false), so that they neither compress nor drop a test's rows.
class ScratchDatabase {
public:
    explicit ScratchDatabase(const std::string& prefix = "vorn_t", bool from_template = true);
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    const std::string& name() const { return name_; }
    Conn connect() const { return vorntest::connect(name_); }

private:
    std::string name_;
};

// A login role made for one test, with a password of its own and the given
// role attributes ("NOCREATEDB", "CREATEDB", ...); dropped when the object
// goes away (drop what it owns first).
class ScratchRole {
public:
    ScratchRole(const std::string& prefix, const std::string& attributes);
    ~ScratchRole();
    ScratchRole(const ScratchRole&) = delete;
    ScratchRole& operator=(const ScratchRole&) = delete;

    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }

private:
    std::string name_;
    std::string password_;
};

// Whether the test server has a database of exactly this name (compared as
// text, so a name longer than the server keeps is not taken for a shorter one).
bool database_exists(const std::string& name);

// Drops a database if present, ending its sessions first.
void drop_database(const std::string& name);

// A fresh unique name with the given prefix (letters, digits, "_").
std::string unique_name(const std::string& prefix);

}  // namespace vorntest
