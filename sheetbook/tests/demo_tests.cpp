// vorn-browser-demo without a server: its options and environment, and the
// window's form and the record it builds.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLineEdit>
#include <QSpinBox>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "options.h"
#include "sheetbook/vornmultitablewidget.h"
#include "testmainwindow.h"
#include "vorntest/autopilot.h"
#include "vorntest/logcapture.h"

namespace {

using Env = std::map<std::string, std::string>;

// Variables are read from the map; a missing name reads as an empty string, so the parser cannot
// tell an unset variable from an empty one.
browserdemo::Options parse(const std::vector<std::string>& args, const Env& env = {}) {
    return browserdemo::parse_options(args, [&](const char* name) {
        const auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    });
}

}  // namespace

TEST(SheetbookDemo, OptionsOverrideEnvironmentOverrideDefaults) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Env env;
        std::string host;
        int port;
        std::string user, dbname;
    };
    // A 63-byte database name is accepted, while the 64-byte one in the next test is a usage
    // error.
    const std::vector<Case> cases{
        {"defaults", {}, {}, "localhost", 22400, "postgres", "vorn_default"},
        {"environment", {}, {{"PGHOST", "db"}, {"PGPORT", "5433"}, {"PGUSER", "u"}, {"PGDATABASE", "vorn_x"}},
         "db", 5433, "u", "vorn_x"},
        {"options win", {"--host", "h", "--port=6000", "--user", "v", "--dbname=vorn_y"},
         {{"PGHOST", "db"}, {"PGPORT", "5433"}}, "h", 6000, "v", "vorn_y"},
        {"a 63-byte name", {"--dbname", std::string(63, 'd')}, {}, "localhost", 22400, "postgres",
         std::string(63, 'd')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const browserdemo::Options o = parse(c.args, c.env);
        EXPECT_EQ(o.host, c.host);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.user, c.user);
        EXPECT_EQ(o.dbname, c.dbname);
        EXPECT_FALSE(o.help);
    }
    // --help wins even though "--port x" before it would otherwise be a usage error.
    EXPECT_TRUE(parse({"--port", "x", "--help"}).help);
}

TEST(SheetbookDemo, BadOptionsAreUsageErrors) {
    // A password is never accepted as an option. Ports must be whole numbers from 1 to 65535, with
    // no trailing characters. --host needs a value, an empty --dbname is refused, and any stray
    // argument is an error.
    const std::vector<std::vector<std::string>> cases{
        {"--password", "secret"}, {"--port", "0"}, {"--port", "65536"}, {"--port", "12a"},
        {"--port=-1"},            {"--host"},      {"--dbname", std::string(64, 'd')}, {"--dbname="},
        {"extra"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        EXPECT_THROW(parse(args), std::invalid_argument);
    }
    // A port taken from the environment is checked in the same way as one from an option.
    EXPECT_THROW(parse({}, {{"PGPORT", "nope"}}), std::invalid_argument);
    EXPECT_NE(std::string(browserdemo::kUsage).find("PGPASSWORD"), std::string::npos);
}

TEST(SheetbookDemo, FormDefaultsAndRecord) {
    TestMainWindow window;
    EXPECT_EQ(window.windowTitle(), "VORN多表格Tab控件测试");
    EXPECT_EQ(window.geometry().size(), QSize(1600, 900));
    EXPECT_EQ(window.host_edit->text(), "localhost");
    EXPECT_EQ(window.port_spin->value(), 22400);
    EXPECT_EQ(window.port_spin->minimum(), 1);
    EXPECT_EQ(window.port_spin->maximum(), 65535);
    EXPECT_EQ(window.user_edit->text(), "postgres");
    EXPECT_EQ(window.password_edit->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(window.password_edit->text().isEmpty());
    EXPECT_EQ(window.database_edit->text(), "vorn_default");
    EXPECT_LE(window.findChild<QGroupBox*>()->maximumHeight(), 200);

    // Emptied fields fall back to the defaults in the record, but the password stays empty.
    window.host_edit->clear();
    window.user_edit->clear();
    window.database_edit->clear();
    ConnectionParams p = window.connection_record();
    EXPECT_EQ(p.host, "localhost");
    EXPECT_EQ(p.user, "postgres");
    EXPECT_EQ(p.database, "vorn_default");
    EXPECT_EQ(p.password, "");
    // Whitespace is neither trimmed nor replaced by a default, in the host and in the password
    // alike.
    window.host_edit->setText("   ");
    window.password_edit->setText(" pw ");
    p = window.connection_record();
    EXPECT_EQ(p.host, "   ");
    EXPECT_EQ(p.password, " pw ");
}

TEST(SheetbookDemo, LongDatabaseNameIsRefusedBeforeConnecting) {
    TestMainWindow window;
    window.database_edit->setText(QString(64, QLatin1Char('d')));
    vorntest::Autopilot pilot;
    // The answer is queued before the call because the failure box is modal and would block
    // connect_from_form.
    pilot.accept_message_box();
    EXPECT_FALSE(window.connect_from_form());
    ASSERT_EQ(pilot.captured_messages().size(), 1u);
    EXPECT_EQ(pilot.captured_messages()[0].title, "连接失败");
    EXPECT_TRUE(pilot.captured_messages()[0].text.startsWith("数据库连接失败: 数据库名称"));
    // The refusal happens before any parameters are handed to the multi-table widget.
    EXPECT_FALSE(window.multi_table_widget->connection_params.has_value());
}

// The program's run ends non-zero when the database it was started for
// cannot be opened, after saying why.
TEST(SheetbookDemo, RunEndsWithOneWhenTheStartConnectionFails) {
    browserdemo::Options options;
    options.host = "127.0.0.1";
    options.port = 1;  // nothing listens there
    options.dbname = "vorn_nowhere";
    vorntest::LogCapture log;
    vorntest::Autopilot pilot(20000);
    pilot.accept_message_box();
    // The run returns 1 only after the failure box has been answered.
    EXPECT_EQ(browserdemo::run_window(options), 1);
    ASSERT_EQ(pilot.captured_messages().size(), 1u);
    EXPECT_EQ(pilot.captured_messages()[0].title, "连接失败");
    // Exactly one log line is expected, naming the database that could not be opened.
    EXPECT_EQ(log.lines, std::vector<std::string>{"✗ 无法连接数据库 vorn_nowhere"});
}
