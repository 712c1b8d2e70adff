/*
 * Tests the database administration methods of PostgreSQLConnection against a live server: listing
 * databases, creating one from a template, listing and ending sessions, and dropping. Each test
 * builds scratch databases or roles, drives an instance from open() or one it constructs, and then
 * checks two things: the returned values or thrown message text (through error_of, which yields ""
 * when nothing is thrown), and the server's own state (through separate vorntest connections).
 * MarkingTemplate gives a template whose install_policies() leaves a row in policy_marks, so
 * marks_in shows whether the policy step ran on a copy. DropLater removes databases a test created
 * if it stops early, and LogCapture collects the lines the methods print.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "../src/sessions.h"
#include "test_support.h"
#include "vorn/dbname.h"

using namespace storetest;
using namespace std::chrono_literals;

namespace {

// A template of our own whose install_policies() leaves a mark, so that the
// policy step can be seen in the copies.
class MarkingTemplate {
public:
    // policy_marks is created in every case, so marks_in works on copies even without the
    // function. With with_policies false, the copy's install_policies() call fails, which
    // PolicyFailureStillCreatesAndIsReported relies on.
    explicit MarkingTemplate(bool with_policies = true) : db_("store_tpl", false) {
        auto c = db_.connect();
        vorntest::exec(c.get(), "CREATE TABLE policy_marks (at timestamptz DEFAULT now())");
        if (with_policies)
            vorntest::exec(c.get(),
                           "CREATE FUNCTION install_policies() RETURNS void LANGUAGE sql AS "
                           "'INSERT INTO policy_marks DEFAULT VALUES'");
    }
    const std::string& name() const { return db_.name(); }

private:
    // The scratch database that serves as the template; its name is what tests pass to
    // create_database.
    vorntest::ScratchDatabase db_;
};

// Opens a fresh connection to the copy and returns the row count as text. The template's own table
// is empty because the function is only defined, never called, so "1" means the policy step ran
// exactly once on the copy.
std::string marks_in(const std::string& database) {
    auto c = vorntest::connect(database);
    return vorntest::scalar(c.get(), "SELECT count(*) FROM policy_marks");
}

// Drops a database the test made when the test did not get that far.
struct DropLater {
    std::string name;
    // Errors are swallowed because the test normally drops the database itself, and an exception
    // escaping a destructor (implicitly noexcept) would call std::terminate.
    ~DropLater() {
        try {
            vorntest::drop_database(name);
        } catch (...) {
        }
    }
};

}  // namespace

TEST(StoreAdmin, DatabaseListLeavesOutTemplates) {
    vorntest::ScratchDatabase plain("store_list", false);
    vorntest::ScratchDatabase flagged("store_listtpl", false);
    auto admin = vorntest::connect("postgres");
    // The flag is set only around the listing and cleared right after it, before any check, so the
    // scratch database is ordinary again when it is cleaned up.
    vorntest::exec(admin.get(), "ALTER DATABASE " + flagged.name() + " IS_TEMPLATE true");
    auto c = open();
    const auto names = c->get_database_list();
    vorntest::exec(admin.get(), "ALTER DATABASE " + flagged.name() + " IS_TEMPLATE false");
    // The list must come back sorted, and must include postgres and the plain database while
    // excluding both template-flagged ones.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_TRUE(has("postgres"));
    EXPECT_TRUE(has(plain.name()));
    EXPECT_FALSE(has(flagged.name()));
    EXPECT_FALSE(has("template1"));
}

TEST(StoreAdmin, CreateListAndDropHostileNamesExactlyAsPassed) {
    MarkingTemplate tpl;
    const std::string base = vorntest::unique_name("vorn");
    std::string long_name = base + "_long_";
    // Pads to exactly 63 bytes, the longest name the server keeps unchanged; a 30-byte prefix, for
    // example, gets 33 'x' characters.
    long_name.append(63 - long_name.size(), 'x');
    const std::vector<std::string> names = {
        base + "_Te\"st", base + " with space", base + "_50%_'q'", base + "_CaSe", base + "_case", base + "_温度",
        long_name,
    };
    std::vector<DropLater> cleanup;
    // Every name gets its DropLater before any create, so each database that gets made is removed
    // even if a later assertion ends the test.
    for (const std::string& name : names) cleanup.push_back(DropLater{name});
    auto c = open();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Preset to a non-empty value so the next check proves a successful create clears it
        // rather than leaving it alone.
        std::string policy_error = "stale";
        EXPECT_TRUE(c->create_database(name, tpl.name(), &policy_error));
        EXPECT_EQ(policy_error, "");
        EXPECT_TRUE(database_exists(name));
        // One mark in the copy shows install_policies() ran once on the new database.
        EXPECT_EQ(marks_in(name), "1");
        const auto listed = c->get_database_list();
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end());
        // A second create of the same name must be refused, and the message must carry the name
        // exactly as passed, quotes and all.
        EXPECT_EQ(error_of([&] { c->create_database(name, tpl.name()); }), "创建数据库失败: 数据库 '" + name + "' 已存在");
    }
    // Names that differ only in letter case are two databases.
    EXPECT_TRUE(database_exists(base + "_CaSe") && database_exists(base + "_case"));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Names whose creation failed are skipped, so one failure is not reported twice.
        if (!database_exists(name)) continue;
        EXPECT_TRUE(c->drop_database(name));
        EXPECT_FALSE(database_exists(name));
    }
}

TEST(StoreAdmin, CreateRefusals) {
    MarkingTemplate tpl;
    auto c = open();
    const std::string name = vorntest::unique_name("vorn_new");
    DropLater cleanup{name};
    // Missing template comes first, even for a present name.
    EXPECT_EQ(error_of([&] { c->create_database("postgres", "no_such_template_x"); }),
              "创建数据库失败: 模板数据库 'no_such_template_x' 不存在");
    // Same refusal for a new name, and nothing may be created as a side effect.
    EXPECT_EQ(error_of([&] { c->create_database(name, "no_such_template_x"); }),
              "创建数据库失败: 模板数据库 'no_such_template_x' 不存在");
    EXPECT_FALSE(database_exists(name));
    // The server would cut a longer name to 63 bytes and create another database.
    const std::string too_long = name + std::string(64 - std::min<size_t>(name.size(), 63), 'y');
    ASSERT_GT(too_long.size(), 63u);
    EXPECT_TRUE(starts_with(error_of([&] { c->create_database(too_long, tpl.name()); }), "创建数据库失败: "));
    // No database under the truncated name, so the refusal happens before the server could shorten
    // the name.
    EXPECT_FALSE(database_exists(too_long.substr(0, 63)));
    // A template in use by another session: the server's refusal, with the prefix.
    auto busy = vorntest::connect(tpl.name());
    const std::string err = error_of([&] { c->create_database(name, tpl.name()); });
    EXPECT_TRUE(starts_with(err, "创建数据库失败: ")) << err;
    EXPECT_FALSE(database_exists(name));
}

TEST(StoreAdmin, OverLongNamesNeverReachTheDatabaseOfTheirFirst63Bytes) {
    MarkingTemplate tpl;
    // A database whose name is exactly 63 bytes, and names that the server
    // would cut to it.
    std::string kept = vorntest::unique_name("vorn_63_");
    kept.append(63 - kept.size(), 'k');
    ASSERT_EQ(kept.size(), 63u);
    DropLater cleanup{kept};
    auto c = open();
    ASSERT_TRUE(c->create_database(kept, tpl.name()));
    auto session = vorntest::connect(kept);
    const std::string pid = std::to_string(PQbackendPID(session.get()));

    // Three names whose first 63 bytes equal kept: one with ASCII after it, one with a multibyte
    // character, and one with an embedded NUL. The trace shows the size because a NUL would not
    // print.
    for (const std::string& longer : {kept + "EXTRA", kept + "温", kept + std::string(1, '\0') + "x"}) {
        SCOPED_TRACE(longer.size());
        // Each operation's message must be its own prefix followed by exactly this reason, for the
        // name argument and the template argument alike.
        const std::string why = vorn::database_name_error(longer);
        ASSERT_FALSE(why.empty());
        // No printed lines, so the refusal comes before any progress messages or session ending.
        LogCapture log;
        EXPECT_EQ(error_of([&] { c->create_database(longer, tpl.name()); }), "创建数据库失败: " + why);
        EXPECT_EQ(error_of([&] { c->create_database(kept, longer); }), "创建数据库失败: " + why);
        EXPECT_EQ(error_of([&] { c->get_database_connections(longer); }), "获取数据库连接信息失败: " + why);
        EXPECT_EQ(error_of([&] { c->terminate_database_connections(longer); }), "断开数据库连接失败: " + why);
        EXPECT_EQ(error_of([&] { c->drop_database(longer); }), "删除数据库失败: " + why);
        EXPECT_TRUE(log.lines.empty());
        // Switching to it opens nothing.
        PostgreSQLConnection other(params_for(longer));
        EXPECT_EQ(error_of([&] { other.connect(10); }), "数据库连接失败: " + why);
        EXPECT_FALSE(other.is_connected());
        EXPECT_EQ(other.connection(), nullptr);
        // The 63-byte database and its session are untouched.
        EXPECT_TRUE(database_exists(kept));
        EXPECT_EQ(vorntest::scalar(session.get(), "SELECT 1"), "1");
    }
    // The session's pid is still in the activity view, so no terminate reached the 63-byte
    // database during the loop.
    EXPECT_EQ(vorntest::scalar(vorntest::connect("postgres").get(),
                               "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid),
              "1");
    // The name itself is served as usual.
    ASSERT_EQ(c->get_database_connections(kept).size(), 1u);
    EXPECT_EQ(c->terminate_database_connections(kept), 1);
    EXPECT_TRUE(c->drop_database(kept));
    EXPECT_FALSE(database_exists(kept));
}

TEST(StoreAdmin, PolicyFailureStillCreatesAndIsReported) {
    MarkingTemplate tpl(false);
    auto c = open();
    const std::string name = vorntest::unique_name("vorn_nopol");
    DropLater cleanup{name};
    LogCapture log;
    std::string policy_error;
    // Creation still reports success even though the policy call fails; the failure is only
    // described in policy_error.
    EXPECT_TRUE(c->create_database(name, tpl.name(), &policy_error));
    EXPECT_TRUE(database_exists(name));
    // The message names the database and carries the server's own error text.
    EXPECT_TRUE(starts_with(policy_error, "注意: 在 '" + name + "' 上执行 install_policies() 失败: ")) << policy_error;
    EXPECT_NE(policy_error.find("install_policies() does not exist"), std::string::npos) << policy_error;
    // One message, written line by line.
    std::string printed;
    // Joins the captured lines with newlines; the result must equal policy_error, so the message
    // was printed whole and nothing else was printed.
    for (const auto& line : log.lines) printed += (printed.empty() ? "" : "\n") + line;
    EXPECT_EQ(printed, policy_error);
    // The server password must not appear in what is printed.
    EXPECT_EQ(log.lines[0].find(vorntest::server().password), std::string::npos);
}

TEST(StoreAdmin, ConnectionsAreListedAndEndedBeforeTheDrop) {
    MarkingTemplate tpl;
    const std::string name = vorntest::unique_name("vorn_busy");
    DropLater cleanup{name};
    auto c = open();
    c->create_database(name, tpl.name());
    auto s1 = vorntest::connect(name);
    auto s2 = vorntest::connect(name);
    const std::string pid1 = std::to_string(PQbackendPID(s1.get()));
    // Only s1 gets an application name, so the listing can tell it from s2.
    vorntest::exec(s1.get(), "SET application_name = 'store-probe'");
    // The address the server sees the test come from (127.0.0.1 on the local
    // test server; none, shown as localhost, over a socket file).
    const std::string client_addr = vorntest::scalar(
        s1.get(), "SELECT coalesce(host(client_addr), 'localhost') FROM pg_stat_activity WHERE pid = pg_backend_pid()");

    const auto conns = c->get_database_connections(name);
    ASSERT_EQ(conns.size(), 2u);
    std::vector<std::string> keys;
    // The record's keys come in a fixed order, not sorted.
    for (const auto& [k, v] : conns[0]) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "usename", "application_name", "client_addr", "state"}));
    // Records are ordered by ascending pid.
    EXPECT_LT(conns[0].get("pid").as_int(), conns[1].get("pid").as_int());
    for (const auto& rec : conns) {
        EXPECT_EQ(rec.get("usename").as_text(), vorntest::server().user);
        EXPECT_EQ(rec.get("client_addr").as_text(), client_addr);
        EXPECT_EQ(rec.get("state").as_text(), "idle");
        const bool probe = std::to_string(rec.get("pid").as_int()) == pid1;
        // A session with no application name is reported as "N/A".
        EXPECT_EQ(rec.get("application_name").as_text(), probe ? "store-probe" : "N/A");
    }
    // The own connection is never listed, also on the very database.
    auto own = open(name);
    EXPECT_EQ(own->get_database_connections(name).size(), 2u);
    own->disconnect();
    // Waits until the server again sees just s1 and s2, so the drop ends exactly two sessions.
    ASSERT_EQ(settled_sessions(name, "2"), "2");

    LogCapture log;
    EXPECT_TRUE(c->drop_database(name));
    EXPECT_FALSE(database_exists(name));
    // Four lines in order: ending sessions, the count ended, dropping, and success.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"正在断开数据库 '" + name + "' 的所有连接...", "已断开 2 个连接",
                                                   "正在删除数据库 '" + name + "'...", "✓ 数据库 '" + name + "' 删除成功"}));
    // s1 was ended by the drop, so using it throws.
    EXPECT_THROW(vorntest::scalar(s1.get(), "SELECT 1"), std::runtime_error);
}

TEST(StoreAdmin, TerminateCountsEndedSessions) {
    vorntest::ScratchDatabase db("store_term", false);
    auto c = open();
    // Zero on a database nobody is on, and two once two sessions are open.
    EXPECT_EQ(c->terminate_database_connections(db.name()), 0);
    auto s1 = db.connect();
    auto s2 = db.connect();
    EXPECT_EQ(c->terminate_database_connections(db.name()), 2);
    // An unknown database lists nothing instead of throwing.
    EXPECT_TRUE(c->get_database_connections("no_such_db_x").empty());
}

TEST(StoreAdmin, DropRefusals) {
    vorntest::ScratchDatabase db("store_refuse", false);
    vorntest::ScratchDatabase flagged("store_reftpl", false);
    auto admin = vorntest::connect("postgres");
    // These two sessions must survive every refusal below, which shows no terminate ran.
    auto session = vorntest::connect("postgres");
    auto flagged_session = flagged.connect();
    vorntest::exec(admin.get(), "ALTER DATABASE " + flagged.name() + " IS_TEMPLATE true");

    // Only from an instance made for "postgres", letter case included.
    auto elsewhere = open(db.name());
    // An instance opened on any database other than postgres refuses the drop before doing
    // anything.
    EXPECT_EQ(error_of([&] { elsewhere->drop_database(db.name()); }), "删除数据库操作必须在postgres数据库下执行");
    EXPECT_TRUE(database_exists(db.name()));

    auto c = open();
    LogCapture log;
    EXPECT_EQ(error_of([&] { c->drop_database("no_such_db_x"); }), "删除数据库失败: 数据库 'no_such_db_x' 不存在");
    // Dropping postgres or a template-flagged database is refused with the drop prefix.
    EXPECT_TRUE(starts_with(error_of([&] { c->drop_database("postgres"); }), "删除数据库失败: "));
    EXPECT_TRUE(starts_with(error_of([&] { c->drop_database(flagged.name()); }), "删除数据库失败: "));
    // vorn_template is checked only on servers that have it.
    if (database_exists("vorn_template")) {
        EXPECT_TRUE(starts_with(error_of([&] { c->drop_database("vorn_template"); }), "删除数据库失败: "));
    }
    // No progress lines, so every refusal came before the session-ending step.
    EXPECT_TRUE(log.lines.empty());
    // No session was ended.
    EXPECT_EQ(vorntest::scalar(session.get(), "SELECT 1"), "1");
    EXPECT_EQ(vorntest::scalar(flagged_session.get(), "SELECT 1"), "1");
    EXPECT_TRUE(database_exists(flagged.name()));
    vorntest::exec(admin.get(), "ALTER DATABASE " + flagged.name() + " IS_TEMPLATE false");
}

TEST(StoreAdmin, CreateFromTheFamilyTemplateInstallsThePolicies) {
    if (!database_exists("vorn_template")) GTEST_SKIP() << "no vorn_template on this server";
    const std::string name = vorntest::unique_name("vorn_Te\"st");
    DropLater cleanup{name};
    auto c = open();
    std::string policy_error;
    // Another test may be copying the template at this moment.
    std::string err;
    // Retries up to 50 times at 200 ms (about 10 s) while the server says the template is busy;
    // any other error, or success, ends the loop.
    for (int attempt = 0; attempt < 50; ++attempt) {
        err = error_of([&] { c->create_database(name, "vorn_template", &policy_error); });
        if (err.find("being accessed by other users") == std::string::npos) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(err, "");
    EXPECT_EQ(policy_error, "");
    auto db = vorntest::connect(name);
    // Policy jobs; the extension's own jobs have ids below 1000.
    EXPECT_NE(vorntest::scalar(db.get(), "SELECT count(*) FROM timescaledb_information.jobs WHERE job_id >= 1000"), "0");
    EXPECT_TRUE(c->drop_database(name));
}

// Which rows of the activity view are client sessions (listed and ended) and
// which the server counts at a copy or a drop, for rows as a superuser and as
// another role see them.
TEST(StoreAdmin, SessionRulesOverActivityRows) {
    vorntest::ScratchRole plain("store_plain", "");
    auto admin = vorntest::connect("postgres");
    // The test's own connection is taken as the superuser; its role oid fills the superuser cases.
    const std::string super_oid = vorntest::scalar(admin.get(), "SELECT oid FROM pg_roles WHERE rolname = current_user");
    const std::string plain_oid =
        vorntest::scalar(admin.get(), "SELECT oid FROM pg_roles WHERE rolname = '" + plain.name() + "'");
    const std::string scheduler = "TimescaleDB Background Worker Scheduler";
    // A std::nullopt field becomes SQL NULL, standing for what the activity view shows a role
    // without privilege on another role's row. client tells whether the row is listed and ended;
    // counted tells whether it counts as a session at a copy or a drop.
    struct Case {
        const char* what;
        std::optional<std::string> backend_type;
        std::optional<std::string> usesysid;
        std::optional<std::string> application_name;
        bool client;
        bool counted;
    };
    // By this table, only a "client backend" row is a client session. A row goes uncounted when it
    // has no usesysid, or when it is the superuser's under the scheduler's name without being a
    // client backend.
    const Case cases[] = {
        {"a client session", "client backend", plain_oid, "psql", true, true},
        {"a superuser's client session under the scheduler's name", "client backend", super_oid, scheduler, true, true},
        {"the scheduler, seen by a superuser", scheduler, super_oid, scheduler, false, false},
        {"the scheduler, seen by another role", std::nullopt, super_oid, scheduler, false, false},
        {"a superuser's session, seen by another role", std::nullopt, super_oid, "psql", false, true},
        {"a superuser's session without a name, seen by another role", std::nullopt, super_oid, std::nullopt, false,
         true},
        {"another role's session under the scheduler's name", std::nullopt, plain_oid, scheduler, false, true},
        {"an autovacuum worker, seen by another role", std::nullopt, std::nullopt, "", false, false},
        {"an autovacuum worker, seen by a superuser", "autovacuum worker", std::nullopt, "", false, false},
    };
    // Runs the two rule texts unchanged against a one-row VALUES aliased as pg_stat_activity with
    // the three columns the rules read; IS TRUE turns a NULL outcome into false.
    const std::string sql = "SELECT (" + std::string(storelink::kClientSessionRule) + ") IS TRUE, (" +
                            std::string(storelink::kServerCountedRule) +
                            ") IS TRUE FROM (VALUES ($1::text, $2::oid, $3::text)) "
                            "AS pg_stat_activity(backend_type, usesysid, application_name)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null pointer in the values array makes PQexecParams send SQL NULL for that parameter.
        const char* values[] = {c.backend_type ? c.backend_type->c_str() : nullptr,
                                c.usesysid ? c.usesysid->c_str() : nullptr,
                                c.application_name ? c.application_name->c_str() : nullptr};
        vorn::pq::Result r(PQexecParams(admin.get(), sql.c_str(), 3, nullptr, values, nullptr, nullptr, 0));
        ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQerrorMessage(admin.get());
        // Booleans come back in text format as "t" or "f".
        EXPECT_EQ(PQgetvalue(r.get(), 0, 0), std::string(c.client ? "t" : "f"));
        EXPECT_EQ(PQgetvalue(r.get(), 0, 1), std::string(c.counted ? "t" : "f"));
    }
}

// A role that is not a superuser, owner of a template and of a database. What
// it may not end still counts: a superuser's session on the template stands in
// the way of a copy, and one on the database stands in the way of the drop,
// which is then not sent at all (the server would refuse it, and on a server
// with the time-series extension a refused drop stops the database's jobs).
// The role's own sessions are ended and gone before the drop.
TEST(StoreAdmin, OwnerWithoutSuperuserIsStoppedByWhatItCannotSee) {
    vorntest::ScratchRole owner("store_owner", "CREATEDB");
    ConnectionParams params = params_for("postgres");
    params.user = owner.name();
    params.password = owner.password();
    vorntest::ScratchDatabase tpl("store_owntpl", false);
    vorntest::ScratchDatabase db("store_owned", false);
    auto admin = vorntest::connect("postgres");
    // Both databases are handed to the owner role, with names quoted as identifiers.
    for (const std::string& name : {tpl.name(), db.name()})
        vorntest::exec(admin.get(), "ALTER DATABASE " + vorntest::quote_ident(admin.get(), name) + " OWNER TO " +
                                        vorntest::quote_ident(admin.get(), owner.name()));
    // Fields for opening sessions directly as the owner on the owned database.
    vorn::pq::ConnectionFields own_fields = vorntest::server();
    own_fields.user = owner.name();
    own_fields.password = owner.password();
    own_fields.dbname = db.name();

    PostgreSQLConnection c(params);
    c.connect(10);
    // An empty result means nothing stands in the way of a copy.
    EXPECT_EQ(c.create_obstacle(tpl.name()), "");
    {
        auto on_template = tpl.connect();
        // A superuser session on the template counts as one obstacle, although the owner cannot
        // end it.
        EXPECT_EQ(c.create_obstacle(tpl.name()), "模板数据库 '" + tpl.name() + "' 正被其他 1 个连接使用");
    }

    std::vector<vorntest::Conn> own_sessions;
    for (int i = 0; i < 3; ++i) own_sessions.push_back(vorn::pq::connect(own_fields));
    {
        auto superuser_session = db.connect();
        // The server shows this role no backend type for the superuser's
        // session: it is neither listed nor ended.
        const auto listed = c.get_database_connections(db.name());
        // Only the owner's three sessions are listed; the superuser's session is hidden from this
        // role.
        ASSERT_EQ(listed.size(), 3u);
        for (size_t i = 0; i < listed.size(); ++i)
            EXPECT_EQ(listed[i].get("pid").as_int(), PQbackendPID(own_sessions[i].get()));
        LogCapture log;
        const std::string err = error_of([&] { c.drop_database(db.name()); });
        // The drop is refused with the count of sessions left (one), and no DROP is sent.
        EXPECT_EQ(err, "删除数据库失败: 数据库 '" + db.name() +
                           "' 仍被其他 1 个连接使用（当前用户无权断开，或连接未能及时退出），未执行删除，数据库未被删除");
        EXPECT_TRUE(database_exists(db.name()));
        EXPECT_EQ(vorntest::scalar(superuser_session.get(), "SELECT 1"), "1");
        // The log shows that the owner's three sessions were ended before the refusal.
        EXPECT_EQ(log.lines, (std::vector<std::string>{"正在断开数据库 '" + db.name() + "' 的所有连接...",
                                                       "已断开 3 个连接"}));
    }
    // The earlier sessions were ended by the refused drop, so three new ones are opened.
    own_sessions.clear();
    for (int i = 0; i < 3; ++i) own_sessions.push_back(vorn::pq::connect(own_fields));
    // Waits until the server sees all three before the drop.
    ASSERT_EQ(settled_sessions(db.name(), "3"), "3");
    // With only the owner's sessions present, the drop ends them and succeeds.
    EXPECT_EQ(error_of([&] { c.drop_database(db.name()); }), "");
    EXPECT_FALSE(database_exists(db.name()));
}
