/*
 * Tests PostgreSQLConnection's connection lifecycle and query path against a live server. It
 * covers the state before connecting, reconnecting and failed connects, how connection parameters
 * reach the server, and how result sets become column names, type names and display text. It also
 * covers behaviour after failed statements, how is_connected() and disconnect() act while a
 * statement runs on another thread, type-name lookup, the catalogue information methods, and
 * connect time-outs. Tests that race a worker thread use wait_until_running, which polls
 * pg_stat_activity from a separate connection so the main thread acts only once the worker's
 * statement is running on the server.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "storelink/typemap.h"
#include "test_support.h"

using namespace storetest;
using namespace std::chrono_literals;

namespace {

// Waits until the backend runs a statement that begins with the given text.
void wait_until_running(const std::string& pid, const std::string& statement_start) {
    auto admin = vorntest::connect("postgres");
    if (!eventually([&] {
            // statement_start is placed inside a quoted SQL literal as is, so callers pass text
            // without apostrophes; a match requires state 'active' for that pid.
            return vorntest::scalar(admin.get(), "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid = " +
                                                     pid + " AND starts_with(query, '" + statement_start + "')") == "1";
        }))
        FAIL() << "statement did not start";
}

}  // namespace

TEST(StoreConnection, NewInstanceIsNotConnectedAndEveryOperationSaysSo) {
    PostgreSQLConnection c(params_for("some_other_db"));
    EXPECT_FALSE(c.is_connected());
    EXPECT_EQ(c.connection(), nullptr);
    // Every operation on an instance that has never connected throws this same text, without a
    // prefix.
    const std::string expected = "数据库未连接";
    EXPECT_EQ(error_of([&] { c.execute_query("SELECT 1"); }), expected);
    EXPECT_EQ(error_of([&] { c.test_connection(); }), expected);
    EXPECT_EQ(error_of([&] { c.get_table_info(); }), expected);
    EXPECT_EQ(error_of([&] { c.get_column_info("t"); }), expected);
    EXPECT_EQ(error_of([&] { c.get_database_list(); }), expected);
    EXPECT_EQ(error_of([&] { c.create_database("vorn_x"); }), expected);
    EXPECT_EQ(error_of([&] { c.get_database_connections("postgres"); }), expected);
    EXPECT_EQ(error_of([&] { c.terminate_database_connections("postgres"); }), expected);
    EXPECT_EQ(error_of([&] { c.drop_database("vorn_x"); }), expected);
    // disconnect() on an unconnected instance is harmless, even twice.
    c.disconnect();
    c.disconnect();
    EXPECT_FALSE(c.is_connected());
}

TEST(StoreConnection, ReconnectReplacesAndFailedConnectLeavesNothingOpen) {
    vorntest::ScratchDatabase db("store_conn", false);
    PostgreSQLConnection c(params_for(db.name()));
    EXPECT_TRUE(c.connect(10));
    PGconn* first = c.connection();
    EXPECT_TRUE(c.connect(10));
    EXPECT_NE(c.connection(), nullptr);
    // A second connect() replaces the handle, and the settled session count of 1 shows the first
    // one was closed.
    EXPECT_NE(c.connection(), first);
    EXPECT_EQ(settled_sessions(db.name(), "1"), "1");

    c.disconnect();
    EXPECT_FALSE(c.is_connected());
    EXPECT_EQ(c.connection(), nullptr);
    EXPECT_EQ(settled_sessions(db.name(), "0"), "0");
}

TEST(StoreConnection, HostileParameterValuesReachTheServerUnchangedAndThePasswordNeverShows) {
    // The password mixes a quote, a backslash, non-ASCII text and a keyword=value pair; the error
    // must show none of it, and the embedded dbname= must not take effect.
    const std::string marker = "Pw' Mark\\er=秘密 dbname=postgres";
    ConnectionParams p = params_for("postgres");
    p.password = marker;
    PostgreSQLConnection wrong(p);
    const std::string err = error_of([&] { wrong.connect(5); });
    EXPECT_TRUE(starts_with(err, "数据库连接失败: ")) << err;
    EXPECT_EQ(err.find("Mark"), std::string::npos) << err;
    EXPECT_EQ(err.find("秘密"), std::string::npos) << err;
    EXPECT_FALSE(wrong.is_connected());

    // An odd database name is taken whole (not split into keywords).
    ConnectionParams q = params_for("no such 'db' \\ x password=y");
    PostgreSQLConnection odd(q);
    const std::string err2 = error_of([&] { odd.connect(5); });
    EXPECT_NE(err2.find("no such 'db' \\ x password=y"), std::string::npos) << err2;
    EXPECT_EQ(err2.find(vorntest::server().password), std::string::npos);
}

TEST(StoreConnection, FailedReconnectDropsTheEarlierConnection) {
    // Same instance: connect succeeds, then the server refuses the next one.
    vorntest::ScratchDatabase db("store_reconn", false);
    PostgreSQLConnection c(params_for(db.name()));
    c.connect(10);
    auto admin = vorntest::connect("postgres");
    // Blocks new connections only for the reconnect, and lifts the block right after it.
    vorntest::exec(admin.get(), "ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS false");
    const std::string err = error_of([&] { c.connect(5); });
    vorntest::exec(admin.get(), "ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS true");
    EXPECT_TRUE(starts_with(err, "数据库连接失败: ")) << err;
    // The failed reconnect also closed the earlier connection; no session remains on the server.
    EXPECT_FALSE(c.is_connected());
    EXPECT_EQ(c.connection(), nullptr);
    EXPECT_EQ(settled_sessions(db.name(), "0"), "0");
}

TEST(StoreConnection, QueryResultsNameColumnsAndTypes) {
    vorntest::ScratchDatabase db("store_types", false);
    {
        auto raw = db.connect();
        // The enum column is reported under its own type name.
        vorntest::exec(raw.get(), "CREATE TYPE mood AS ENUM ('happy', 'sad')");
        vorntest::exec(raw.get(), "CREATE TABLE t (id integer, m mood, note text)");
        vorntest::exec(raw.get(), "INSERT INTO t VALUES (1, 'happy', '50%'), (2, 'sad', 'x')");
    }
    auto c = open(db.name());
    // The escaped LIKE matches only the note that contains a literal percent sign, so one row
    // comes back.
    QueryResult r = c->execute_query(
        "SELECT id, m, note, true AS b, 2.5::real AS r, '{\"名\": [1, 2]}'::jsonb AS j, NULL::text AS n, "
        "interval '1 day' AS i, 'x'::name AS nm FROM t WHERE note LIKE '%\\%%' ESCAPE '\\'");
    EXPECT_EQ(r.columns, (std::vector<std::string>{"id", "m", "note", "b", "r", "j", "n", "i", "nm"}));
    EXPECT_EQ(r.column_types, (std::vector<std::string>{"integer", "mood", "text", "boolean", "real", "jsonb", "text",
                                                        "interval", "name"}));
    ASSERT_EQ(r.formatted_rows.size(), 1u);
    // Display text: booleans as "true", jsonb compacted without spaces, NULL as "[null]", and
    // interval and name as the server prints them.
    EXPECT_EQ(r.formatted_rows[0], (std::vector<std::string>{"1", "happy", "50%", "true", "2.5", "{\"名\":[1,2]}",
                                                             "[null]", "1 day", "x"}));

    // No rows: the columns are still named.
    r = c->execute_query("SELECT id, note FROM t WHERE false");
    EXPECT_TRUE(r.formatted_rows.empty());
    EXPECT_EQ(r.columns.size(), 2u);
    EXPECT_EQ(r.column_types, (std::vector<std::string>{"integer", "text"}));

    // Time stamps in the connection's time zone, cut to whole seconds.
    r = c->execute_query("SET TimeZone = 'Asia/Shanghai'");
    // A statement that returns no rows gives empty columns and rows.
    EXPECT_TRUE(r.columns.empty());
    EXPECT_TRUE(r.formatted_rows.empty());
    r = c->execute_query(
        "SELECT '2024-03-01 12:34:56.789+00'::timestamptz, '2024-03-01 12:34:56.789'::timestamp, '2024-03-01'::date");
    // 12:34:56.789 at +00 shown in Asia/Shanghai (UTC+8) is 20:34:56, with the fraction dropped;
    // the timestamp without zone is only cut to seconds.
    EXPECT_EQ(r.formatted_rows[0], (std::vector<std::string>{"2024-03-01 20:34:56", "2024-03-01 12:34:56", "2024-03-01"}));
    EXPECT_EQ(r.column_types, (std::vector<std::string>{"timestamptz", "timestamp", "date"}));
}

TEST(StoreConnection, FailedStatementsLeaveTheConnectionUsable) {
    vorntest::ScratchDatabase db("store_fail", false);
    auto c = open(db.name());
    c->execute_query("CREATE TABLE t (id integer, v text)");
    c->execute_query("INSERT INTO t VALUES (1, 'a'), (2, 'b')");

    const std::string err = error_of([&] { c->execute_query("SELEC oops"); });
    // The message carries the query prefix and the server's text, and the following query runs
    // normally.
    EXPECT_TRUE(starts_with(err, "查询执行失败: ")) << err;
    EXPECT_NE(err.find("syntax error"), std::string::npos) << err;
    EXPECT_EQ(c->execute_query("SELECT count(*) FROM t").formatted_rows[0][0], "2");

    // A statement without a result set succeeds with an empty result and takes effect.
    QueryResult r = c->execute_query("UPDATE t SET v = 'z' WHERE id = 1");
    EXPECT_TRUE(r.columns.empty());
    EXPECT_TRUE(r.formatted_rows.empty());
    r = c->execute_query("UPDATE t SET v = 'y' WHERE id = 2 RETURNING id, v");
    EXPECT_EQ(r.formatted_rows, (std::vector<std::vector<std::string>>{{"2", "y"}}));
    EXPECT_EQ(c->execute_query("SELECT v FROM t ORDER BY id").formatted_rows,
              (std::vector<std::vector<std::string>>{{"z"}, {"y"}}));

    // A failure in the middle of the rows: no partial result, the connection stays usable.
    const std::string mid = error_of([&] { c->execute_query("SELECT 10 / (5000 - g) FROM generate_series(1, 10000) g"); });
    EXPECT_TRUE(starts_with(mid, "查询执行失败: division by zero")) << mid;
    EXPECT_EQ(c->execute_query("SELECT count(*) FROM t").formatted_rows[0][0], "2");

    // Several statements in one text: the last one's result counts.
    r = c->execute_query("SELECT 1 AS a; SELECT 2 AS b, 'x'::text AS c");
    EXPECT_EQ(r.columns, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(r.formatted_rows, (std::vector<std::vector<std::string>>{{"2", "x"}}));
    r = c->execute_query("SELECT 1; UPDATE t SET v = v");
    // When the last statement is an UPDATE, the result is empty even though an earlier SELECT
    // returned a row.
    EXPECT_TRUE(r.columns.empty() && r.formatted_rows.empty());

    // A COPY does not leave the connection in copy mode.
    EXPECT_TRUE(starts_with(error_of([&] { c->execute_query("COPY t TO STDOUT"); }), "查询执行失败: "));
    EXPECT_TRUE(starts_with(error_of([&] { c->execute_query("COPY t FROM STDIN"); }), "查询执行失败: "));
    EXPECT_EQ(c->execute_query("SELECT count(*) FROM t").formatted_rows[0][0], "2");
}

TEST(StoreConnection, IsConnectedAnswersWhileAQueryRuns) {
    auto c = open();
    const std::string pid = c->execute_query("SELECT pg_backend_pid()").formatted_rows.at(0).at(0);
    std::atomic<bool> done{false};
    // The worker runs a two-second statement on the same instance; done turns true only when it
    // returns.
    auto worker = std::async(std::launch::async, [&] {
        c->execute_query("SELECT pg_sleep(2)");
        done = true;
    });
    wait_until_running(pid, "SELECT pg_sleep(2)");
    EXPECT_TRUE(c->is_connected());
    // is_connected() must answer while the statement is still running.
    EXPECT_FALSE(done.load()) << "is_connected() waited for the running statement";
    worker.get();
}

TEST(StoreConnection, DisconnectWaitsForTheRunningStatement) {
    auto c = open();
    const std::string pid = c->execute_query("SELECT pg_backend_pid()").formatted_rows.at(0).at(0);
    auto worker = std::async(std::launch::async, [&] {
        // error_of gives "" on success, so the worker yields "finished" only if the query
        // succeeded and returned the expected row.
        return error_of([&] {
                   if (c->execute_query("SELECT pg_sleep(1), 'finished'").formatted_rows.at(0).at(1) != "finished")
                       throw std::runtime_error("wrong row");
               }) +
               "finished";
    });
    wait_until_running(pid, "SELECT pg_sleep(1)");
    const auto t0 = std::chrono::steady_clock::now();
    // disconnect() is called about one second before the statement ends.
    c->disconnect();
    // The statement ran to its end: it was neither cut off nor left on a closed connection.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_FALSE(c->is_connected());
    EXPECT_EQ(worker.get(), "finished");
    // After disconnect() every operation reports that no connection is held.
    EXPECT_EQ(error_of([&] { c->execute_query("SELECT 1"); }), "数据库未连接");
}

TEST(StoreConnection, ALostConnectionFailsTheQueryAndTheInstanceCanConnectAgain) {
    auto c = open();
    const std::string pid = c->execute_query("SELECT pg_backend_pid()").formatted_rows.at(0).at(0);
    auto worker = std::async(std::launch::async, [&] { return error_of([&] { c->execute_query("SELECT pg_sleep(30)"); }); });
    wait_until_running(pid, "SELECT pg_sleep(30)");
    auto admin = vorntest::connect("postgres");
    // Ends the worker's backend from outside while pg_sleep(30) is running.
    vorntest::exec(admin.get(), "SELECT pg_terminate_backend(" + pid + ")");
    const std::string err = worker.get();
    EXPECT_TRUE(starts_with(err, "查询执行失败: ")) << err;
    EXPECT_TRUE(c->is_connected());  // only disconnect()/connect() change the state
    // The held but dead handle makes later queries fail with the query prefix until connect() is
    // called again.
    EXPECT_TRUE(starts_with(error_of([&] { c->execute_query("SELECT 1"); }), "查询执行失败: "));
    c->connect(10);
    EXPECT_EQ(c->execute_query("SELECT 41 + 1").formatted_rows[0][0], "42");
}

TEST(StoreConnection, TypeMapperAsksTheCatalogueOnlyForOtherTypes) {
    auto c = open();
    // Holds the instance's statement lock while using its raw handle, so no statement of the
    // instance runs on it at the same time.
    std::lock_guard<std::recursive_mutex> hold(c->statement_lock());
    EXPECT_EQ(PostgreSQLTypeMapper::get_type_name(1186, c->connection()), "interval");
    // An oid with no catalogue entry is named "unknown(<oid>)".
    EXPECT_EQ(PostgreSQLTypeMapper::get_type_name(4000000000u, c->connection()), "unknown(4000000000)");
    // A built-in type is named without a connection.
    EXPECT_EQ(PostgreSQLTypeMapper::get_type_name(3802, nullptr), "jsonb");
}

TEST(StoreInformation, ServerTablesAndColumns) {
    vorntest::ScratchDatabase db("store_info", false);
    auto c = open(db.name());
    c->execute_query("CREATE TABLE items (id serial PRIMARY KEY, label text NOT NULL, note text)");
    c->execute_query("CREATE VIEW item_view AS SELECT id FROM items");

    const vorn::Record info = c->test_connection();
    std::vector<std::string> keys;
    for (const auto& [k, v] : info) keys.push_back(k);
    // The information record's keys come in this fixed order.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "database", "user", "server_time", "connected"}));
    EXPECT_NE(info.get("version").as_text().find("PostgreSQL"), std::string::npos);
    EXPECT_EQ(info.get("database").as_text(), db.name());
    EXPECT_EQ(info.get("user").as_text(), vorntest::server().user);
    EXPECT_TRUE(info.get("connected").as_bool());
    // The server's date-time with fraction and zone, not a display text.
    EXPECT_GT(info.get("server_time").as_text().size(), 19u);

    const auto tables = c->get_table_info();
    ASSERT_EQ(tables.size(), 2u);
    // Tables and views are ordered by name, so the view comes first; repr() prints the record as a
    // mapping.
    EXPECT_EQ(tables[0].repr(), "{'name': 'item_view', 'type': 'VIEW', 'schema': 'public'}");
    EXPECT_EQ(tables[1].repr(), "{'name': 'items', 'type': 'BASE TABLE', 'schema': 'public'}");
    EXPECT_TRUE(c->get_table_info("no_such_schema").empty());

    const auto cols = c->get_column_info("items");
    ASSERT_EQ(cols.size(), 3u);
    EXPECT_EQ(cols[0].get("name").as_text(), "id");
    EXPECT_EQ(cols[0].get("type").as_text(), "integer");
    EXPECT_FALSE(cols[0].get("nullable").as_bool());
    // A serial column reports its sequence default and NOT NULL.
    EXPECT_EQ(cols[0].get("default").as_text(), "nextval('items_id_seq'::regclass)");
    EXPECT_EQ(cols[1].repr(), "{'name': 'label', 'type': 'text', 'nullable': False, 'default': None}");
    EXPECT_TRUE(cols[2].get("nullable").as_bool());
    // Table names match case-sensitively, and another schema yields nothing.
    EXPECT_TRUE(c->get_column_info("Items").empty());
    EXPECT_TRUE(c->get_column_info("items", "other").empty());

    // A held but broken connection reports with the operation's prefix.
    auto admin = vorntest::connect("postgres");
    const std::string pid = c->execute_query("SELECT pg_backend_pid()").formatted_rows[0][0];
    vorntest::exec(admin.get(), "SELECT pg_terminate_backend(" + pid + ")");
    // Once the backend has left the activity view its socket is closed.
    ASSERT_TRUE(eventually([&] {
        return vorntest::scalar(admin.get(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "0";
    }));
    // Each information method throws with its own prefix on a broken connection.
    EXPECT_TRUE(starts_with(error_of([&] { c->test_connection(); }), "连接测试失败: "));
    EXPECT_TRUE(starts_with(error_of([&] { c->get_table_info(); }), "获取表信息失败: "));
    EXPECT_TRUE(starts_with(error_of([&] { c->get_column_info("items"); }), "获取列信息失败: "));
}


TEST(StoreConnection, ConnectGivesUpAtItsTimeoutAlsoForZero) {
    // A port that takes the connection but never answers.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname reads back the chosen one.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);

    ConnectionParams p = params_for("postgres");
    p.host = "127.0.0.1";
    p.port = ntohs(addr.sin_port);
    // Both a two-second time-out and a zero time-out must end in a failure.
    for (double timeout : {2.0, 0.0}) {
        SCOPED_TRACE(timeout);
        PostgreSQLConnection c(p);
        // libpq would wait forever for a zero time-out; ours gives up.
        auto attempt = std::async(std::launch::async, [&] { return error_of([&] { c.connect(timeout); }); });
        // The 30-second bound turns a connect that never gives up into a test failure rather than
        // a hang.
        ASSERT_EQ(attempt.wait_for(30s), std::future_status::ready);
        const std::string err = attempt.get();
        EXPECT_TRUE(starts_with(err, "数据库连接失败: ")) << err;
        EXPECT_FALSE(c.is_connected());
    }
    ::close(sock);
}

TEST(StoreConnection, FamilyTablesAsDisplayText) {
    // Unlike the other scratch databases, this one is made without the false argument, and the
    // test relies on it having public.sources and public.tsdata.
    vorntest::ScratchDatabase db("vorn_store_fam");
    auto c = open(db.name());
    c->execute_query(
        "INSERT INTO public.sources (source_id, source_name, status, protocol, description) "
        "VALUES (7, '源 A', 'ACTIVE', 'OPC-UA', '{\"区域\": \"北\", \"n\": [1, 2.50]}')");
    c->execute_query(
        "INSERT INTO public.tsdata VALUES ('2024-05-06 07:08:09.987654+00', 1, 'NaN', NULL), "
        "('2024-05-06 07:08:10+00', 1, 3, 256), ('2024-05-06 07:08:11+00', 1, 0.1, 256)");
    c->execute_query("SET TimeZone = 'UTC'");
    QueryResult r = c->execute_query(
        "SELECT time_stamp, tag_id, value, value_quality FROM public.tsdata ORDER BY time_stamp");
    EXPECT_EQ(r.column_types, (std::vector<std::string>{"timestamptz", "integer", "real", "smallint"}));
    // Microseconds are dropped, NaN shows as "nan", a whole real value as "3.0", and a NULL
    // smallint as "[null]".
    EXPECT_EQ(r.formatted_rows, (std::vector<std::vector<std::string>>{{"2024-05-06 07:08:09", "1", "nan", "[null]"},
                                                                      {"2024-05-06 07:08:10", "1", "3.0", "256"},
                                                                      {"2024-05-06 07:08:11", "1", "0.1", "256"}}));
    r = c->execute_query("SELECT source_name, status, protocol, description FROM public.sources");
    // Enum columns report their own type names.
    EXPECT_EQ(r.column_types, (std::vector<std::string>{"text", "status_enum", "protocol_enum", "jsonb"}));
    // jsonb orders members its own way (shorter keys first); that is the server's order.
    EXPECT_EQ(r.formatted_rows, (std::vector<std::vector<std::string>>{
                                    {"源 A", "ACTIVE", "OPC-UA", "{\"n\":[1,2.5],\"区域\":\"北\"}"}}));
}
