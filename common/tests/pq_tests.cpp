// The libpq toolkit against the test server: session settings that a database
// sets are put back into the fixed form, names stay names, quoting refuses
// what libpq refuses, no message carries the password, every socket carries
// keepalives and a user time-out, and a bounded write gives up in time.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "vorn/pq.h"
#include "vorntest/server.h"
#include "vorntest/stallserver.h"

namespace {

using vorntest::exec;
using vorntest::scalar;

// Starts from the test server's fields, swaps in the database name and sets a connect time-out of
// 10 so a failing connect does not wait indefinitely.
vorn::pq::ConnectionFields fields_for(const std::string& dbname) {
    vorn::pq::ConnectionFields f = vorntest::server();
    f.dbname = dbname;
    f.connect_timeout = 10;
    return f;
}

TEST(Pq, SessionSettingsOfTheDatabaseAreFixedOnConnect) {
    vorntest::ScratchDatabase db("pq_session", false);
    auto admin = vorntest::connect("postgres");
    // The name goes through quote_identifier before it is pasted into each ALTER DATABASE
    // statement.
    const std::string name = vorn::pq::quote_identifier(admin.get(), db.name());
    exec(admin.get(), "ALTER DATABASE " + name + " SET DateStyle = 'SQL, DMY'");
    exec(admin.get(), "ALTER DATABASE " + name + " SET IntervalStyle = 'sql_standard'");
    // Each setting differs from the toolkit's fixed form, so the checks below show connect
    // replaced it; only TimeZone is meant to survive.
    exec(admin.get(), "ALTER DATABASE " + name + " SET extra_float_digits = -15");
    exec(admin.get(), "ALTER DATABASE " + name + " SET TimeZone = 'Asia/Kathmandu'");

    // A plain connection shows what the database asks for ...
    vorn::pq::ConnectKeywords kw(fields_for(db.name()));
    // A bare libpq connection with the same keywords, so it shows the database's own settings.
    vorn::pq::Conn plain(PQconnectdbParams(kw.keywords(), kw.values(), 0));
    ASSERT_EQ(PQstatus(plain.get()), CONNECTION_OK) << vorn::pq::connection_error(plain.get());
    // The SQL, DMY style puts day before month with slashes; rfind at 0 is a prefix test, since a
    // zone suffix follows, and the +05:45 offset turns 07:03:59 into 12:48:59.
    EXPECT_EQ(scalar(plain.get(), "SELECT timestamptz '2026-12-17 07:03:59.5+00'").rfind("17/12/2026 12:48:59.5", 0), 0u);

    // ... the toolkit's connection the fixed forms; the time zone stays the database's.
    auto c = vorn::pq::connect(fields_for(db.name()));
    EXPECT_EQ(scalar(c.get(), "SELECT timestamptz '2026-12-17 07:03:59.736121+00'"), "2026-12-17 12:48:59.736121+05:45");
    EXPECT_EQ(scalar(c.get(), "SELECT interval '1 day 02:03:04'"), "1 day 02:03:04");
    // The sum prints with all 17 significant digits, so the database's extra_float_digits did not
    // survive.
    EXPECT_EQ(scalar(c.get(), "SELECT float8 '0.1' + float8 '0.2'"), "0.30000000000000004");
    EXPECT_EQ(scalar(c.get(), "SHOW client_encoding"), "UTF8");
    EXPECT_EQ(scalar(c.get(), "SHOW TimeZone"), "Asia/Kathmandu");

    // fix_session sets the given zone, here UTC, and throws runtime_error for a zone the server
    // does not know.
    vorn::pq::fix_session(c.get(), "UTC");
    EXPECT_EQ(scalar(c.get(), "SELECT timestamptz '2026-12-17 07:03:59+00'"), "2026-12-17 07:03:59+00");
    EXPECT_THROW(vorn::pq::fix_session(c.get(), "Nowhere/Atlantis"), std::runtime_error);
}

TEST(Pq, DatabaseNameIsNeverReadAsConnectionString) {
    // With expand_dbname 0 these are names of databases that do not exist,
    // not settings that would take the connection elsewhere.
    for (const std::string name : {"dbname=postgres", "postgresql:///postgres", "postgres host=nowhere"}) {
        SCOPED_TRACE(name);
        try {
            vorn::pq::connect(fields_for(name));
            ADD_FAILURE() << "connected";
        } catch (const std::runtime_error& e) {
            // Each name is looked up as a database and fails as missing rather than connecting
            // somewhere.
            EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
        }
    }
}

TEST(Pq, FailedConnectSaysWhyWithoutThePassword) {
    vorn::pq::ConnectionFields f = fields_for("postgres");
    f.password = "not-the-password-4711";
    f.user = "no_such_role_pq";
    try {
        vorn::pq::connect(f);
        FAIL() << "connected";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_FALSE(what.empty());
        // The message must not end in a newline and must not contain the password that was sent.
        EXPECT_EQ(what.back() == '\n', false);
        EXPECT_EQ(what.find(f.password), std::string::npos);
    }
}

TEST(Pq, QuotingAndMessages) {
    auto c = vorntest::connect("postgres");
    // Inside identifiers a double quote is doubled; inside literals a single quote is.
    EXPECT_EQ(vorn::pq::quote_identifier(c.get(), "we\"ird name"), "\"we\"\"ird name\"");
    EXPECT_EQ(vorn::pq::quote_literal(c.get(), "it's"), "'it''s'");
    // Text that is not UTF-8 on a UTF-8 connection: libpq refuses it.
    EXPECT_THROW(vorn::pq::quote_identifier(c.get(), "bad\xff\xfe"), std::runtime_error);
    EXPECT_THROW(vorn::pq::quote_literal(c.get(), "bad\xff\xfe"), std::runtime_error);

    {
        // Parameters travel as text, never as part of the statement.
        const vorn::pq::Result p = vorn::pq::exec_params(c.get(), "SELECT $1::text || $2, $2", {"it's ", "ok"});
        ASSERT_TRUE(vorn::pq::ok(p.get())) << vorn::pq::server_message(p.get(), c.get());
        EXPECT_STREQ(PQgetvalue(p.get(), 0, 0), "it's ok");
        EXPECT_STREQ(PQgetvalue(p.get(), 0, 1), "ok");
        EXPECT_FALSE(vorn::pq::ok(vorn::pq::exec_params(c.get(), "SELECT $1::int", {"x"}).get()));
    }

    vorn::pq::Result r(PQexec(c.get(), "SELECT * FROM no_such_table_pq"));
    EXPECT_FALSE(vorn::pq::ok(r.get()));
    // primary_message is the server's first line alone; server_message starts with it, adds
    // further lines and drops the final newline.
    EXPECT_EQ(vorn::pq::primary_message(r.get(), c.get()), "relation \"no_such_table_pq\" does not exist");
    const std::string full = vorn::pq::server_message(r.get(), c.get());
    EXPECT_EQ(full.rfind("relation \"no_such_table_pq\" does not exist\n", 0), 0u) << full;
    EXPECT_NE(full.back(), '\n');

    // trimmed cuts trailing spaces and newlines.
    EXPECT_EQ(vorn::pq::trimmed("text \n"), "text");
    const struct {
        const char* text;
        const char* line;
    } lines[] = {
        {"a\nb\n", "a b"},
        // libpq's text of a lost connection: indented continuation lines.
        {"server closed the connection unexpectedly\n\tThis probably means\n\tbefore or while\n",
         "server closed the connection unexpectedly This probably means before or while"},
        {"first \r\n\n  second", "first second"},
        {"value \"a  b\"\tkept", "value \"a  b\"\tkept"},
        {"\n\nlead", "lead"},
        {" \n", ""},
    };
    // one_line joins lines with one space, drops whitespace around each break (tab indentation and
    // \r included), skips empty lines and leaves whitespace inside a line as it is.
    for (const auto& l : lines) {
        SCOPED_TRACE(l.text);
        EXPECT_EQ(vorn::pq::one_line(l.text), l.line);
    }
    EXPECT_EQ(vorn::pq::connection_error(nullptr), "no connection");
}

// Returns -1 when getsockopt fails, so a failed read cannot match an expected setting.
int socket_option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
    return value;
}

TEST(Pq, EverySocketNoticesASilentServer) {
    // The stall server never answers, so the connect attempt stays open while the socket options
    // are read.
    vorntest::StallServer silent;
    vorn::pq::ConnectionFields f;
    f.host = "127.0.0.1";
    f.port = silent.port();

    // Started without blocking: once the connection stands and its first
    // message (startup or encryption request) is out, the socket waits for
    // an answer that never comes. Its options are the helper's.
    vorn::pq::ConnectKeywords kw(f);
    vorn::pq::Conn pending(PQconnectStartParams(kw.keywords(), kw.values(), 0));
    ASSERT_NE(PQstatus(pending.get()), CONNECTION_BAD) << vorn::pq::connection_error(pending.get());
    // Drives the nonblocking connect for at most 100 steps; it stops once libpq waits to read
    // after leaving CONNECTION_STARTED, which is when its first message has gone out.
    for (int step = 0;; ++step) {
        ASSERT_LT(step, 100) << "no message was ever sent";
        const PostgresPollingStatusType st = PQconnectPoll(pending.get());
        ASSERT_NE(st, PGRES_POLLING_FAILED) << vorn::pq::connection_error(pending.get());
        if (st == PGRES_POLLING_READING && PQstatus(pending.get()) != CONNECTION_STARTED) break;
        // Waits up to 100 ms in the direction libpq asked for; the poll result is not checked,
        // since the loop just calls PQconnectPoll again.
        pollfd p{PQsocket(pending.get()), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, 100);
    }
    const int fd = PQsocket(pending.get());
    // Keepalive must be on and each TCP setting must equal the toolkit's constant.
    EXPECT_EQ(socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), vorn::pq::kKeepaliveIdleSeconds);
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), vorn::pq::kKeepaliveIntervalSeconds);
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT), vorn::pq::kKeepaliveCount);
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), vorn::pq::kTcpUserTimeoutMs);
}

// What a bounded write needs of a shared connection object.
struct SharedConn {
    // Recursive, so a thread that already holds the lock can take it again.
    std::recursive_mutex lock;
    PGconn* conn = nullptr;
    std::recursive_mutex& statement_lock() { return lock; }
    PGconn* connection() const { return conn; }
};

TEST(Pq, BoundedWriteGivesUpAndWritesNothing) {
    vorntest::ScratchDatabase db("pq_write", false);
    auto setup = db.connect();
    exec(setup.get(), "CREATE TABLE kept (id int PRIMARY KEY, v int)");
    exec(setup.get(), "INSERT INTO kept VALUES (1, 0)");
    auto c = db.connect();
    // Wraps the live connection c; the closed instance further down keeps conn null.
    SharedConn shared{{}, c.get()};
    const std::chrono::milliseconds limit{300};
    const char* const kUpdate = "UPDATE kept SET v = $1::integer WHERE id = 1";
    // The exact message expected for both kinds of wait that runs past the 300 ms limit.
    const std::string expired = "数据库忙，等待超过 0.3 秒，已放弃：未写入任何数据";

    {
        SCOPED_TRACE("another thread holds the statement lock");
        std::atomic<bool> held{false}, done{false};
        // The holder keeps the statement lock until done is set, so the bounded write cannot get
        // it within the limit.
        std::thread holder([&] {
            std::lock_guard<std::recursive_mutex> hold(shared.lock);
            held = true;
            while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        while (!held) std::this_thread::yield();
        try {
            vorn::pq::change_rows_within(shared, kUpdate, {"1"}, limit);
            ADD_FAILURE() << "written";
        } catch (const vorn::pq::WaitExpired& e) {
            EXPECT_EQ(e.what(), expired);
        }
        done = true;
        holder.join();
    }
    {
        SCOPED_TRACE("another session holds the table");
        auto other = db.connect();
        exec(other.get(), "BEGIN");
        // ACCESS EXCLUSIVE makes the UPDATE wait on the server, so the limit runs out there
        // instead of on the client lock.
        exec(other.get(), "LOCK TABLE kept IN ACCESS EXCLUSIVE MODE");
        try {
            vorn::pq::change_rows_within(shared, kUpdate, {"2"}, limit);
            ADD_FAILURE() << "written";
        } catch (const vorn::pq::WaitExpired& e) {
            EXPECT_EQ(e.what(), expired);
        }
        exec(other.get(), "ROLLBACK");
        // The session's own limits are back.
        EXPECT_EQ(scalar(c.get(), "SHOW lock_timeout"), "0");
        EXPECT_EQ(scalar(c.get(), "SHOW statement_timeout"), "0");
    }
    // Neither attempt wrote anything: v is still 0.
    EXPECT_EQ(scalar(setup.get(), "SELECT v FROM kept"), "0");

    // Free: written, the rows counted; a server error keeps its own message.
    EXPECT_EQ(vorn::pq::change_rows_within(shared, kUpdate, {"3"}, limit), 1);
    EXPECT_EQ(vorn::pq::change_rows_within(shared, "UPDATE kept SET v = 4 WHERE id = 9", {}, limit), 0);
    EXPECT_EQ(scalar(setup.get(), "SELECT v FROM kept"), "3");
    try {
        // A value the server refuses is a server error carrying its own message, not a time-out.
        vorn::pq::change_rows_within(shared, kUpdate, {"x"}, limit);
        ADD_FAILURE() << "written";
    } catch (const vorn::pq::WaitExpired&) {
        ADD_FAILURE() << "a refused value is no time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("invalid input syntax for type integer"), std::string::npos) << e.what();
    }
    // A null connection fails at once with the fixed not-connected message.
    SharedConn closed;
    try {
        vorn::pq::change_rows_within(closed, kUpdate, {"5"}, limit);
        ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "数据库未连接");
    }
}

}  // namespace
