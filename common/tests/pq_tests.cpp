// The libpq toolkit against the test server: session settings that a database
// sets are put back into the fixed form, names stay names, quoting refuses
// what libpq refuses, and no message carries the password.
#include <gtest/gtest.h>

#include <string>

#include "vorn/pq.h"
#include "vorntest/server.h"

namespace {

using vorntest::exec;
using vorntest::scalar;

vorn::pq::ConnectionFields fields_for(const std::string& dbname) {
    vorn::pq::ConnectionFields f = vorntest::server();
    f.dbname = dbname;
    f.connect_timeout = 10;
    return f;
}

TEST(Pq, DefaultsAreTheFamilyServers) {
    const vorn::pq::ConnectionFields f;
    EXPECT_EQ(f.port, 22400);
    EXPECT_EQ(f.user, "postgres");
    EXPECT_EQ(f.dbname, "postgres");
    EXPECT_TRUE(f.host.empty());
    EXPECT_TRUE(f.password.empty());
}

TEST(Pq, SessionSettingsOfTheDatabaseAreFixedOnConnect) {
    vorntest::ScratchDatabase db("pq_session", false);
    auto admin = vorntest::connect("postgres");
    const std::string name = vorn::pq::quote_identifier(admin.get(), db.name());
    exec(admin.get(), "ALTER DATABASE " + name + " SET DateStyle = 'SQL, DMY'");
    exec(admin.get(), "ALTER DATABASE " + name + " SET IntervalStyle = 'sql_standard'");
    exec(admin.get(), "ALTER DATABASE " + name + " SET extra_float_digits = -15");
    exec(admin.get(), "ALTER DATABASE " + name + " SET TimeZone = 'Asia/Kathmandu'");

    // A plain connection shows what the database asks for ...
    vorn::pq::ConnectKeywords kw(fields_for(db.name()));
    vorn::pq::Conn plain(PQconnectdbParams(kw.keywords(), kw.values(), 0));
    ASSERT_EQ(PQstatus(plain.get()), CONNECTION_OK) << vorn::pq::connection_error(plain.get());
    EXPECT_EQ(scalar(plain.get(), "SELECT timestamptz '2026-12-17 07:03:59.5+00'").rfind("17/12/2026 12:48:59.5", 0), 0u);

    // ... the toolkit's connection the fixed forms; the time zone stays the database's.
    auto c = vorn::pq::connect(fields_for(db.name()));
    EXPECT_EQ(scalar(c.get(), "SELECT timestamptz '2026-12-17 07:03:59.736121+00'"), "2026-12-17 12:48:59.736121+05:45");
    EXPECT_EQ(scalar(c.get(), "SELECT interval '1 day 02:03:04'"), "1 day 02:03:04");
    EXPECT_EQ(scalar(c.get(), "SELECT float8 '0.1' + float8 '0.2'"), "0.30000000000000004");
    EXPECT_EQ(scalar(c.get(), "SHOW client_encoding"), "UTF8");
    EXPECT_EQ(scalar(c.get(), "SHOW TimeZone"), "Asia/Kathmandu");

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
        EXPECT_EQ(what.back() == '\n', false);
        EXPECT_EQ(what.find(f.password), std::string::npos);
    }
}

TEST(Pq, QuotingAndMessages) {
    auto c = vorntest::connect("postgres");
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
    EXPECT_EQ(vorn::pq::primary_message(r.get(), c.get()), "relation \"no_such_table_pq\" does not exist");
    const std::string full = vorn::pq::server_message(r.get(), c.get());
    EXPECT_EQ(full.rfind("relation \"no_such_table_pq\" does not exist\n", 0), 0u) << full;
    EXPECT_NE(full.back(), '\n');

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
    for (const auto& l : lines) {
        SCOPED_TRACE(l.text);
        EXPECT_EQ(vorn::pq::one_line(l.text), l.line);
    }
    EXPECT_EQ(vorn::pq::connection_error(nullptr), "no connection");
}

}  // namespace
