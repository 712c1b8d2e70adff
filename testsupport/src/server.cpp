/*
 * Supplies the test-server helpers. They read the server's address from the environment, open
 * connections whose notices are discarded, and run statements and single-value queries that throw
 * with the server's text. They also make and drop scratch databases and roles under unique names.
 * Each helper that acts on other databases opens its own connection to "postgres", and creating
 * and dropping are retried in loops because the server refuses for a moment while a template is
 * being copied or a terminated session is still leaving.
 */
#include "vorntest/server.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace vorntest {

ServerParams server() {
    const char* spec = std::getenv("VORN_TEST_SERVER");
    if (!spec || !*spec) throw std::runtime_error("VORN_TEST_SERVER is not set: run the tests through scripts/test");
    char* err = nullptr;
    // PQconninfoParse reports a bad string through `err`, which has to be freed with PQfreemem.
    PQconninfoOption* opts = PQconninfoParse(spec, &err);
    if (!opts) {
        std::string msg = err ? err : "unparsable";
        PQfreemem(err);
        throw std::runtime_error("VORN_TEST_SERVER: " + msg);
    }
    ServerParams p;
    // Port and user are cleared so that the fallbacks below decide whenever the string names none.
    p.port = 0;
    p.user.clear();
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (!o->val) continue;
        const std::string k = o->keyword;
        // Only these five keywords are taken; both host and hostaddr fill the host.
        if (k == "host" || k == "hostaddr") p.host = o->val;
        else if (k == "port") p.port = std::atoi(o->val);
        else if (k == "user") p.user = o->val;
        else if (k == "password") p.password = o->val;
        else if (k == "dbname") p.dbname = o->val;
    }
    PQconninfoFree(opts);
    if (const char* pw = std::getenv("PGPASSWORD"); pw && p.password.empty()) p.password = pw;
    if (p.user.empty()) {
        const char* u = std::getenv("PGUSER");
        p.user = u && *u ? u : "postgres";
    }
    if (p.host.empty()) p.host = "127.0.0.1";
    if (p.port == 0) {
        // What libpq itself would take without a port in the string.
        const char* env = std::getenv("PGPORT");
        p.port = env && *env ? std::atoi(env) : 5432;
    }
    return p;
}

Conn connect(const std::string& dbname) {
    ServerParams p = server();
    p.dbname = dbname;
    // Sets a connect_timeout of 10 on every test connection.
    p.connect_timeout = 10;
    Conn c;
    try {
        c = vorn::pq::connect(p);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot connect to test database " + dbname + ": " + e.what());
    }
    // Notices are handed to a processor that does nothing, so they are not printed.
    PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
    return c;
}

void exec(PGconn* conn, const std::string& sql) {
    vorn::pq::Result r(PQexec(conn, sql.c_str()));
    // The error text quotes at most the first 200 characters of the statement.
    if (!vorn::pq::ok(r.get()))
        throw std::runtime_error("statement failed: " + vorn::pq::server_message(r.get(), conn) + " [" +
                                 sql.substr(0, 200) + "]");
}

std::string scalar(PGconn* conn, const std::string& sql) {
    vorn::pq::Result r(PQexec(conn, sql.c_str()));
    // Only a result with rows is accepted, so a command that returns none throws. "SELECT NULL"
    // gives "[null]", and a query that yields no rows gives "".
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
        throw std::runtime_error("query failed: " + vorn::pq::server_message(r.get(), conn) + " [" +
                                 sql.substr(0, 200) + "]");
    std::string out;
    if (PQntuples(r.get()) > 0 && PQnfields(r.get()) > 0)
        out = PQgetisnull(r.get(), 0, 0) ? "[null]" : PQgetvalue(r.get(), 0, 0);
    return out;
}

std::string client_sessions(PGconn* admin, const std::string& database) {
    vorn::pq::Result r = vorn::pq::exec_params(
        admin, "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND datname = $1",
        {database});
    // count(*) always yields one row, so row 0 is read only when the query has succeeded.
    return PQresultStatus(r.get()) == PGRES_TUPLES_OK ? PQgetvalue(r.get(), 0, 0) : "?";
}

void end_backend(PGconn* conn) {
    constexpr int kPolls = 1000;
    constexpr useconds_t kPollMicros = 10000;
    // The session is ended over a separate connection. Polling runs up to 1000 times at 10 ms,
    // about 10 s, and returns without an error if the session is still listed.
    Conn admin = connect("postgres");
    const std::string pid = std::to_string(PQbackendPID(conn));
    exec(admin.get(), "SELECT pg_terminate_backend(" + pid + ")");
    for (int i = 0; i < kPolls && scalar(admin.get(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) != "0";
         ++i)
        usleep(kPollMicros);
}

std::string config_rows(PGconn* conn, const std::string& table) {
    static const std::pair<const char*, const char*> keys[] = {
        {"units", "unit_id"}, {"metrics", "metric_id"}, {"sources", "source_id"}, {"tags", "tag_id"}};
    // The table name is accepted only from this fixed list, which is why it can be put into the
    // SQL unquoted; the paired column is used for ORDER BY.
    for (const auto& [name, key] : keys) {
        if (table != name) continue;
        // Each row becomes JSON, entries whose value is an empty JSON string are replaced by null,
        // and the rows are joined with newlines. A units row with unit_id 1 and label "" comes out
        // as {"label": null, "unit_id": 1}. An empty table makes string_agg return NULL, so the
        // result is "[null]".
        return scalar(conn, std::string("SELECT string_agg((SELECT jsonb_object_agg(key, CASE WHEN value = '\"\"' "
                                        "THEN 'null' ELSE value END) FROM jsonb_each(to_jsonb(t)))::text, E'\\n' "
                                        "ORDER BY ") + key + ") FROM " + name + " t");
    }
    throw std::invalid_argument("not a configuration table: " + table);
}

bool real_timescale(PGconn* conn) {
    return scalar(conn, "SELECT count(*) FROM pg_extension WHERE extname = 'timescaledb'") == "1";
}

bool ensure_timescale(PGconn* conn) {
    // The same test as scripts/load-schema and the family template script make.
    const bool loadable =
        scalar(conn, "SELECT EXISTS (SELECT 1 FROM pg_available_extensions WHERE name = 'timescaledb') "
                     "AND current_setting('shared_preload_libraries') ~ 'timescaledb'") == "t";
    if (loadable) exec(conn, "CREATE EXTENSION IF NOT EXISTS timescaledb");
    if (real_timescale(conn)) return true;
    if (scalar(conn, "SELECT to_regproc('_timescaledb_internal.enable_compression') IS NOT NULL") != "t")
        throw std::runtime_error("database " + std::string(PQdb(conn)) +
                                 " has neither the time-series extension nor its stand-in");
    return false;
}

void refresh_aggregates(PGconn* conn) {
    // A NULL start and a NULL end refresh each view over its whole range.
    for (const char* view : {"tsdata_minutely", "tsdata_hourly", "tsdata_daily"})
        exec(conn, std::string("CALL refresh_continuous_aggregate('") + view + "', NULL::timestamptz, NULL::timestamptz)");
}

std::string quote_ident(PGconn* c, const std::string& name) { return vorn::pq::quote_identifier(c, name); }

bool database_exists(const std::string& name) {
    Conn c = connect("postgres");
    const vorn::pq::Result r =
        vorn::pq::exec_params(c.get(), "SELECT 1 FROM pg_database WHERE datname::text = $1", {name});
    // A failed query throws, so false means only that no database of that name was found.
    if (!vorn::pq::ok(r.get())) throw std::runtime_error("query failed: " + vorn::pq::server_message(r.get(), c.get()));
    return PQntuples(r.get()) > 0;
}

void drop_database(const std::string& name) {
    Conn c = connect("postgres");
    const char* vals[] = {name.c_str()};
    // The result of the terminate call is not checked; the DROP below is retried until the ended
    // sessions have left.
    vorn::pq::Result ended(PQexecParams(c.get(),
                                  "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                  "WHERE datname = $1 AND pid <> pg_backend_pid()",
                                  1, nullptr, vals, nullptr, nullptr, 0));
    // A terminated session may take a moment to leave.
    for (int i = 0; i < 50; ++i) {
        vorn::pq::Result d(
            PQexec(c.get(), ("DROP DATABASE IF EXISTS " + vorn::pq::quote_identifier(c.get(), name)).c_str()));
        if (vorn::pq::ok(d.get())) return;
        usleep(100000);
    }
}

std::string unique_name(const std::string& prefix) {
    static std::atomic<int> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The parts are the process id, the steady clock's ticks modulo 1000000, and a process-wide
    // counter, e.g. "vorn_t_4242_123456_0". The counter keeps names apart within one process even
    // when the clock part repeats.
    return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(now % 1000000) + "_" +
           std::to_string(counter++);
}

ScratchDatabase::ScratchDatabase(const std::string& prefix, bool from_template) : name_(unique_name(prefix)) {
    Conn c = vorntest::connect("postgres");
    std::string sql = "CREATE DATABASE " + vorn::pq::quote_identifier(c.get(), name_);
    if (from_template) sql += " TEMPLATE vorn_template";
    // The template may be busy for a moment (another test copying it).
    for (int attempt = 0;; ++attempt) {
        vorn::pq::Result r(PQexec(c.get(), sql.c_str()));
        if (vorn::pq::ok(r.get())) break;
        const std::string err = vorn::pq::server_message(r.get(), c.get());
        if (attempt >= 100) throw std::runtime_error("cannot create scratch database: " + err);
        usleep(100000 + (getpid() % 7) * 10000);
    }
    // install_policies runs only in a copy of the template; a plain copy is left as created.
    if (from_template) {
        Conn db = vorntest::connect(name_);
        // The real extension runs the policies as background jobs: its
        // compression and retention jobs would act on the test rows, which lie
        // in the past. The jobs stay listed; the same transaction pauses them,
        // so none starts in between.
        if (real_timescale(db.get()))
            exec(db.get(), "SELECT install_policies(); "
                           "SELECT alter_job(job_id, scheduled => false) FROM timescaledb_information.jobs "
                           "WHERE job_id >= 1000");
        else
            exec(db.get(), "SELECT install_policies()");
    }
}

ScratchDatabase::~ScratchDatabase() {
    // drop_database can throw, for example when it cannot connect, and a destructor must not let
    // that escape.
    try {
        drop_database(name_);
    } catch (...) {
    }
}

ScratchRole::ScratchRole(const std::string& prefix, const std::string& attributes)
    : name_(unique_name(prefix)), password_(unique_name("pw")) {
    Conn c = vorntest::connect("postgres");
    exec(c.get(), "CREATE ROLE " + quote_ident(c.get(), name_) + " LOGIN " + attributes + " PASSWORD " +
                      vorn::pq::quote_literal(c.get(), password_));
}

ScratchRole::~ScratchRole() {
    // DROP ROLE fails while the role still owns objects; that failure is swallowed here.
    try {
        Conn c = vorntest::connect("postgres");
        exec(c.get(), "DROP ROLE IF EXISTS " + quote_ident(c.get(), name_));
    } catch (...) {
    }
}

}  // namespace vorntest
