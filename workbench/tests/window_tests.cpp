// The main window against the test server: start-up, switching (and keeping
// the open database when a switch fails), the monitor's reconnection, the
// create, delete and reset handlers, and closing.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QTemporaryDir>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>

#include <csignal>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "catalogpanel/databaselistwidget.h"
#include "catalogpanel/transferdialogs.h"
#include "pagedgrid/paginatedtablewidget.h"
#include "sheetbook/tabledataloader.h"
#include "sheetbook/tabletabwidget.h"
#include "sheetbook/vornmultitablewidget.h"
#include "test_support.h"
#include "vorntest/autopilot.h"
#include "vorntest/params.h"
#include "workbench/deletedatabasedialog.h"
#include "workbench/mainwindow.h"

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QString server_text() {
    const ConnectionParams p = vorntest::connection_params();
    return q(p.host) + ':' + QString::number(p.port);
}

int backend_pid(PostgreSQLConnection& c) { return std::stoi(c.execute_query("SELECT pg_backend_pid()").formatted_rows.at(0).at(0)); }

// Queues what a confirmed delete or reset brings up: the dialog (handed to
// `prepare`, then the keyword typed and Ok clicked), the final question
// answered Yes, and the box with the outcome.
void queue_confirmed(vorntest::Autopilot& pilot, const QString& keyword,
                     std::function<void(DeleteDatabaseDialog*)> prepare) {
    pilot.answer_next_modal<DeleteDatabaseDialog>([keyword, prepare](DeleteDatabaseDialog* d) {
        prepare(d);
        vorntest::type_text(d, keyword);
        vorntest::click_standard_button(d, QDialogButtonBox::Ok);
    });
    pilot.answer_message_box(QMessageBox::Yes);  // 最终确认
    pilot.accept_message_box();                  // the outcome
}

// Whether no tab of the window's browser is loading.
bool no_loads(const VORNManagerMainWindow& w) {
    const VORNMultiTableWidget& pane = *w.multi_table_widget;
    for (const QString& table : pane.table_tabs.keys())
        if (pane.is_loading(table)) return false;
    return true;
}

// A window over the test server, closed at the end of the test. The first
// tab's load, started when the database opens, has ended by the time the test
// runs: its report in the status bar would otherwise land at any moment.
struct Window {
    explicit Window(const QStringList& names) : w(vorntest::connection_params(), names) {
        EXPECT_TRUE(vorntest::wait_until([&] { return no_loads(w); }, 20000)) << "the first load did not end";
    }
    ~Window() { w.close(); }
    VORNManagerMainWindow w;
};

TEST(MainWindow, StartOpensVornDefaultElseTheFirstFamilyDatabase) {
    vorntest::ScratchDatabase a("vorn_wbw"), b("vorn_wbw");
    wbtest::LogCapture log;
    Window win({"postgres", q(b.name()), q(a.name())});
    VORNManagerMainWindow& w = win.w;
    ASSERT_TRUE(w.current_database.has_value());
    EXPECT_EQ(*w.current_database, q(b.name()));
    ASSERT_TRUE(w.pg_connection);
    EXPECT_TRUE(w.pg_connection->is_connected());
    EXPECT_EQ(w.pg_connection->database(), b.name());
    EXPECT_TRUE(w.connection_timer);
    EXPECT_EQ(w.status_database_label->text(), QStringLiteral("当前数据库: ") + server_text() + '/' + q(b.name()));
    EXPECT_EQ(w.catalogpanel->current_connected_database.value_or(QString()), q(b.name()));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("VORN 数据库管理器 ") + server_text());
    const QStringList lines = log.lines();
    const auto opened = lines.indexOf(QStringLiteral("✓ 长连接已建立到数据库: ") + q(b.name()));
    const auto found = lines.indexOf(QStringLiteral("✓ 找到 2 个VORN数据库"));
    EXPECT_GE(opened, 0);
    EXPECT_GT(found, opened);
    const std::string password = vorntest::connection_params().password;
    ASSERT_FALSE(password.empty());
    EXPECT_FALSE(lines.join('\n').contains(q(password)));
    EXPECT_FALSE(w.windowTitle().contains(q(password)));
}

TEST(MainWindow, StartWithoutFamilyDatabaseOpensNothing) {
    wbtest::LogCapture log;
    Window win({});
    EXPECT_FALSE(win.w.current_database);
    EXPECT_FALSE(win.w.pg_connection);
    EXPECT_FALSE(win.w.connection_timer);
    EXPECT_EQ(win.w.status_database_label->text(), QStringLiteral("已连接到服务器 ") + server_text());
    EXPECT_TRUE(log.contains(QStringLiteral("✓ 找到 0 个VORN数据库")));
}

TEST(MainWindow, SwitchReplacesTheConnectionAndClosesTheOldOne) {
    vorntest::ScratchDatabase a("vorn_wbw"), b("vorn_wbw");
    Window win({q(a.name()), q(b.name())});
    VORNManagerMainWindow& w = win.w;
    const std::shared_ptr<PostgreSQLConnection> old = w.pg_connection;
    w.on_database_selected(q(b.name()));
    EXPECT_EQ(w.current_database.value_or(QString()), q(b.name()));
    ASSERT_NE(w.pg_connection, old);
    EXPECT_TRUE(w.pg_connection->is_connected());
    EXPECT_FALSE(old->is_connected());  // borrowers still holding it find it closed
    EXPECT_EQ(w.multi_table_widget->shared_connection, w.pg_connection);
    EXPECT_EQ(w.catalogpanel->current_connected_database.value_or(QString()), q(b.name()));
}

// The start opens vorn_default when the login lists it, not the first name.
TEST(MainWindow, StartPrefersVornDefault) {
    vorntest::ScratchDatabase a("vorn_wbw");
    const bool on_server = wbtest::database_exists("vorn_default");
    wbtest::LogCapture log;
    vorntest::Autopilot pilot;
    if (!on_server) pilot.accept_message_box();  // this server has none: the switch's error box
    Window win({q(a.name()), QStringLiteral("vorn_default"), QStringLiteral("vorn_zz")});
    EXPECT_TRUE(pilot.wait_all_answered());
    EXPECT_EQ(log.lines().filter(QStringLiteral("正在切换到数据库: ")),
              QStringList{QStringLiteral("正在切换到数据库: vorn_default")});
    EXPECT_EQ(win.w.current_database.value_or(QStringLiteral("(none)")),
              on_server ? QStringLiteral("vorn_default") : QStringLiteral("(none)"));
}

// A switch that cannot open its database keeps the open one: its name, its
// connection, the list's mark; and says so.
TEST(MainWindow, FailedSwitchKeepsTheOpenDatabase) {
    vorntest::ScratchDatabase a("vorn_wbw");
    Window win({q(a.name())});
    VORNManagerMainWindow& w = win.w;
    const std::shared_ptr<PostgreSQLConnection> kept = w.pg_connection;
    const QString too_long = QStringLiteral("vorn_") + QString(59, 'x') + QStringLiteral("EXTRA");
    const QString targets[] = {QStringLiteral("vorn_wb_no_such_database"), too_long};
    for (const QString& target : targets) {
        SCOPED_TRACE(target.toStdString());
        vorntest::Autopilot pilot;
        pilot.accept_message_box();
        w.on_database_selected(target);
        EXPECT_TRUE(pilot.wait_all_answered());
        ASSERT_EQ(pilot.captured_messages().size(), 1u);
        EXPECT_EQ(pilot.captured_messages()[0].title, QStringLiteral("错误"));
        EXPECT_TRUE(pilot.captured_messages()[0].text.contains(q(a.name()))) << "the box names the database kept open";
        EXPECT_EQ(w.current_database.value_or(QString()), q(a.name()));
        EXPECT_EQ(w.pg_connection, kept);
        EXPECT_TRUE(kept->is_connected());
        EXPECT_EQ(w.catalogpanel->current_connected_database.value_or(QString()), q(a.name()));
        EXPECT_EQ(w.multi_table_widget->shared_connection, kept);
        EXPECT_EQ(w.status_database_label->text(),
                  QStringLiteral("数据库切换失败，仍在使用: ") + server_text() + '/' + q(a.name()));
    }
}

// After a switch the tags tab shows nothing of the earlier database, and the
// status bar says that B's load failed instead of calling it loaded.
TEST(MainWindow, SwitchWhoseLoadFailsShowsNoRowsAndSaysSo) {
    vorntest::ScratchDatabase a("vorn_wbw"), b("vorn_wbw");
    for (vorntest::ScratchDatabase* db : {&a, &b}) {
        auto c = db->connect();
        vorntest::exec(c.get(), "INSERT INTO tags (tag_id, tag_name) SELECT g, 'tag' || g FROM generate_series(1, 3) g");
    }
    Window win({q(a.name()), q(b.name())});
    VORNManagerMainWindow& w = win.w;
    VORNMultiTableWidget& pane = *w.multi_table_widget;
    auto* tags = qobject_cast<PaginatedTableWidget*>(pane.table_tabs.value("tags")->table_widget);
    ASSERT_NE(tags, nullptr);
    pane.tab_widget->setCurrentWidget(pane.table_tabs.value("tags"));
    ASSERT_TRUE(vorntest::wait_until([&] { return !pane.is_loading("tags") && tags->row_count() == 3; }, 20000));
    EXPECT_EQ(w.status_loading_label->text(), QStringLiteral("已加载 tags 表格"));

    auto lock = b.connect();
    vorntest::exec(lock.get(), "BEGIN; LOCK TABLE public.tags IN ACCESS EXCLUSIVE MODE");
    w.on_database_selected(q(b.name()));
    EXPECT_EQ(tags->row_count(), 0);
    auto admin = vorntest::connect();
    const std::string waiting =
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = '" + b.name() + "'";
    ASSERT_TRUE(vorntest::wait_until([&] { return vorntest::scalar(admin.get(), waiting) != "0"; }));
    vorntest::Autopilot pilot;
    pilot.accept_message_box();  // the tab's error box
    vorntest::exec(admin.get(), "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                "AND datname = '" + b.name() + "'");
    ASSERT_TRUE(pilot.wait_all_answered(20000));
    ASSERT_TRUE(vorntest::wait_until([&] { return !pane.is_loading("tags"); }, 20000));
    EXPECT_EQ(w.status_loading_label->text(), QStringLiteral("tags 表格加载失败"));
    EXPECT_EQ(pane.table_tabs.value("tags")->status_label->text(), QStringLiteral("❌ 加载失败"));
    EXPECT_EQ(tags->row_count(), 0);
}

TEST(MainWindow, MonitorProbesAndReconnectsAfterTheSessionWasEnded) {
    vorntest::ScratchDatabase a("vorn_wbw");
    Window win({q(a.name())});
    VORNManagerMainWindow& w = win.w;
    wbtest::LogCapture log;

    w.check_connection_status();
    ASSERT_TRUE(vorntest::wait_until([&] { return log.contains(QStringLiteral("✓ 数据库连接正常 [") + q(a.name())); }));

    const std::shared_ptr<PostgreSQLConnection> before = w.pg_connection;
    const int pid = backend_pid(*before);
    auto admin = vorntest::connect();
    vorntest::exec(admin.get(), "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    ASSERT_TRUE(vorntest::wait_until([&] { return !wbtest::backend_alive(pid); }));

    w.check_connection_status();
    ASSERT_TRUE(vorntest::wait_until([&] { return log.contains(QStringLiteral("✓ 数据库连接已自动恢复")); }, 15000));
    EXPECT_TRUE(log.contains(QStringLiteral("⚠ 检测到连接断开，尝试重新连接: ")));
    ASSERT_NE(w.pg_connection, before);
    EXPECT_TRUE(w.pg_connection->is_connected());
    EXPECT_EQ(w.multi_table_widget->shared_connection, w.pg_connection);
    EXPECT_NE(backend_pid(*w.pg_connection), pid);
    EXPECT_EQ(w.current_database.value_or(QString()), q(a.name()));
}

TEST(MainWindow, DeleteAndResetRefuseTheOpenDatabaseAndTemplates) {
    vorntest::ScratchDatabase a("vorn_wbw");
    Window win({q(a.name())});
    VORNManagerMainWindow& w = win.w;
    struct Case {
        QString name;
        bool reset;
        QString title;
        QString text;
    };
    const Case cases[] = {
        {q(a.name()), false, QStringLiteral("无法删除"), QStringLiteral("无法删除当前正在使用的数据库 '") + q(a.name())},
        {q(a.name()), true, QStringLiteral("无法重置"), QStringLiteral("无法重置当前正在使用的数据库 '") + q(a.name())},
        {QStringLiteral("vorn_template"), false, QStringLiteral("无法删除"), QStringLiteral("无法删除模板数据库 'vorn_template'")},
        {QStringLiteral("vorn_template"), true, QStringLiteral("无法重置"), QStringLiteral("无法重置模板数据库 'vorn_template'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString() + (c.reset ? " reset" : " delete"));
        vorntest::Autopilot pilot;
        pilot.accept_message_box();
        if (c.reset)
            w.on_reset_database_requested(c.name);
        else
            w.on_delete_database_requested(c.name);
        EXPECT_TRUE(pilot.wait_all_answered());
        ASSERT_EQ(pilot.captured_messages().size(), 1u);
        EXPECT_EQ(pilot.captured_messages()[0].title, c.title);
        EXPECT_EQ(pilot.captured_messages()[0].icon, QMessageBox::Warning);
        EXPECT_TRUE(pilot.captured_messages()[0].text.startsWith(c.text)) << pilot.captured_messages()[0].text.toStdString();
        EXPECT_NE(w.status_loading_label->text(), QStringLiteral("操作失败")) << "a refusal is no failed operation";
    }
    EXPECT_TRUE(wbtest::database_exists(a.name()));
    EXPECT_TRUE(wbtest::database_exists("vorn_template"));
}

TEST(MainWindow, DeleteThroughTheDialogEndsSessionsAndRefreshesTheList) {
    vorntest::ScratchDatabase a("vorn_wbw"), victim("vorn_wbw");
    auto other = victim.connect();
    Window win({q(a.name()), q(victim.name())});
    VORNManagerMainWindow& w = win.w;
    vorntest::Autopilot pilot;
    QString listing;
    queue_confirmed(pilot, "DELETE", [&](DeleteDatabaseDialog* d) { listing = d->connection_text->toPlainText(); });
    w.on_delete_database_requested(q(victim.name()));
    EXPECT_TRUE(pilot.wait_all_answered());
    EXPECT_TRUE(listing.startsWith(QStringLiteral("发现 1 个活跃连接"))) << listing.toStdString();
    EXPECT_FALSE(wbtest::database_exists(victim.name()));
    EXPECT_FALSE(w.catalogpanel->get_existing_database_names().contains(q(victim.name())));
    EXPECT_EQ(w.status_loading_label->text(), QStringLiteral("数据库删除完成"));
    EXPECT_TRUE(vorntest::wait_until([&] { return w.status_loading_label->text().isEmpty(); }, 6000));
}

// Should the creation fail after the drop all the same (here a session
// opens the template in between, as another client might), the user is told
// plainly that the database is gone, and the list shows it.
TEST(MainWindow, ResetThatCannotCreateAgainSaysTheDatabaseIsGone) {
    vorntest::ScratchDatabase a("vorn_wbw"), victim("vorn_wbw"), source("vorn_wbt", false);
    Window win({q(a.name()), q(victim.name())});
    VORNManagerMainWindow& w = win.w;
    vorntest::Conn intruder;
    vorn::ScopedLineSink on_drop([&](std::string_view line) {
        if (!intruder && line.find("正在删除数据库 '" + victim.name() + "'") != std::string_view::npos)
            intruder = source.connect();
    });
    vorntest::Autopilot pilot(20000);
    queue_confirmed(pilot, "RESET", [&](DeleteDatabaseDialog* d) { d->template_name = source.name(); });
    w.on_reset_database_requested(q(victim.name()));
    EXPECT_TRUE(pilot.wait_all_answered());
    ASSERT_TRUE(intruder);
    ASSERT_EQ(pilot.captured_messages().size(), 2u);
    EXPECT_EQ(pilot.captured_messages()[1].title, QStringLiteral("错误信息"));
    EXPECT_TRUE(pilot.captured_messages()[1].text.contains(QStringLiteral("数据库 '") + q(victim.name()) +
                                                           QStringLiteral("' 已被删除，但未能重新创建")))
        << pilot.captured_messages()[1].text.toStdString();
    EXPECT_FALSE(wbtest::database_exists(victim.name()));
    EXPECT_FALSE(w.catalogpanel->get_existing_database_names().contains(q(victim.name())));
    EXPECT_EQ(w.status_loading_label->text(), QStringLiteral("数据库已删除，未能重新创建"));
}

TEST(MainWindow, CreateFromTheTemplateAndItsFailure) {
    vorntest::ScratchDatabase a("vorn_wbw");
    Window win({q(a.name())});
    VORNManagerMainWindow& w = win.w;
    const std::string fresh = vorntest::unique_name("vorn_wbc");
    {
        vorntest::Autopilot pilot;
        pilot.accept_message_box();
        w.on_create_database_requested(q(fresh));
        EXPECT_TRUE(pilot.wait_all_answered());
        ASSERT_EQ(pilot.captured_messages().size(), 1u);
        EXPECT_EQ(pilot.captured_messages()[0].title, QStringLiteral("成功"));
    }
    EXPECT_TRUE(wbtest::database_exists(fresh));
    EXPECT_TRUE(w.catalogpanel->get_existing_database_names().contains(q(fresh)));
    EXPECT_EQ(w.status_loading_label->text(), QStringLiteral("数据库创建完成"));
    EXPECT_EQ(w.current_database.value_or(QString()), q(a.name())) << "the new database is not opened";
    {
        vorntest::Autopilot pilot;
        pilot.accept_message_box();
        w.on_create_database_requested(q(fresh));
        EXPECT_TRUE(pilot.wait_all_answered());
        ASSERT_EQ(pilot.captured_messages().size(), 1u);
        EXPECT_EQ(pilot.captured_messages()[0].title, QStringLiteral("创建失败"));
        EXPECT_TRUE(pilot.captured_messages()[0].text.contains(QStringLiteral("已存在")));
    }
    EXPECT_EQ(w.status_loading_label->text(), QStringLiteral("数据库创建失败"));
    vorntest::drop_database(fresh);
}

TEST(MainWindow, CloseEndsLoadsAndTheConnection) {
    vorntest::ScratchDatabase a("vorn_wbw");
    wbtest::LogCapture log;
    VORNManagerMainWindow w(vorntest::connection_params(), {q(a.name())});
    const std::shared_ptr<PostgreSQLConnection> held = w.pg_connection;
    w.check_connection_status();  // a probe may be running while the window closes
    w.close();
    EXPECT_FALSE(w.pg_connection);
    EXPECT_FALSE(w.connection_timer);
    EXPECT_FALSE(held->is_connected());
    EXPECT_TRUE(log.contains(QStringLiteral("✓ 长连接已断开，应用程序正常退出")));
    w.close();  // a second close finds nothing to do
}

// A server process stopped (SIGSTOP) while this object lives or until
// go_on(): no way out of a test leaves it stopped. Declare it after the
// window, whose destruction waits for the process's statement to end.
class StoppedProcess {
public:
    explicit StoppedProcess(pid_t pid) : pid_(pid), stopped_(::kill(pid, SIGSTOP) == 0) {}
    StoppedProcess(const StoppedProcess&) = delete;
    StoppedProcess& operator=(const StoppedProcess&) = delete;
    ~StoppedProcess() { go_on(); }
    bool stopped() const { return stopped_; }
    void go_on() {
        if (stopped_.exchange(false)) ::kill(pid_, SIGCONT);
    }

private:
    const pid_t pid_;
    std::atomic<bool> stopped_;
};

// A load queued behind the monitor's probe never sends its statement once
// the window closes: the loads are stopped before the probe is waited for.
// The probe is held on the server by stopping its backend process.
TEST(MainWindow, CloseStopsALoadQueuedBehindTheProbeBeforeItRuns) {
    vorntest::ScratchDatabase a("vorn_wbw");
    auto c = a.connect();
    // Every read of units leaves a row in reads.
    vorntest::exec(c.get(), "CREATE TABLE reads (n int); ALTER TABLE units RENAME TO units_data; "
                            "CREATE FUNCTION note_read() RETURNS boolean LANGUAGE plpgsql AS "
                            "$$ BEGIN INSERT INTO reads VALUES (1); RETURN true; END $$; "
                            "CREATE VIEW units AS SELECT * FROM units_data WHERE note_read()");
    VORNManagerMainWindow w(vorntest::connection_params(), {q(a.name())});
    // The first tab's load would otherwise hold the connection in place of the probe.
    ASSERT_TRUE(vorntest::wait_until([&] { return no_loads(w); }, 20000));
    const pid_t backend = backend_pid(*w.pg_connection);
    // Only a server process of this machine is stopped (a server named by
    // VORN_TEST_SERVER may be elsewhere, and its pid another program's here).
    std::ifstream comm("/proc/" + std::to_string(backend) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.rfind("postgres", 0) != 0)
        GTEST_SKIP() << "the server's processes cannot be stopped from here";
    StoppedProcess stopped_backend(backend);
    if (!stopped_backend.stopped()) GTEST_SKIP() << "the server's processes cannot be stopped from here";
    // The probe holds the connection while its statement waits for the stopped backend.
    w.check_connection_status();
    std::recursive_mutex& statement = w.pg_connection->statement_lock();
    ASSERT_TRUE(vorntest::wait_until([&] {
        if (!statement.try_lock()) return true;
        statement.unlock();
        return false;
    }));
    w.multi_table_widget->refresh_single_table("units");
    TableDataLoader* queued = w.multi_table_widget->loader("units");
    ASSERT_NE(queued, nullptr);
    // The backend goes on once the load has been told to stop (or, should
    // that never come, after a while, so that the test ends). A load told to
    // stop before its thread got going ends at once, and a thread that has
    // ended no longer reports the request: with the backend stopped it can
    // only have ended that way.
    std::atomic<bool> stopped_while_probe_held{false};
    std::thread release([&] {
        const auto stopped = [&] { return queued->isInterruptionRequested() || queued->isFinished(); };
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stopped() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stopped_while_probe_held = stopped();
        stopped_backend.go_on();
    });
    w.close();
    release.join();
    EXPECT_TRUE(stopped_while_probe_held) << "close waited for the probe before it stopped the load";
    EXPECT_FALSE(w.pg_connection);
    EXPECT_EQ(vorntest::scalar(c.get(), "SELECT count(*) FROM reads"), "0") << "the queued load ran its statement";
}

TEST(MainWindow, CloseWhileAnExportRunsKeepsTheWindowUnlessTheUserWaits) {
    vorntest::ScratchDatabase a("vorn_wbw");
    QTemporaryDir dir;
    VORNManagerMainWindow w(vorntest::connection_params(), {q(a.name())});
    auto locker = a.connect();
    vorntest::exec(locker.get(), "INSERT INTO tsdata (time_stamp, tag_id, value) SELECT timestamptz "
                                 "'2025-07-01 06:00:00+00' + g * interval '1 minute', 1, g FROM generate_series(1, 60) g");
    // The export's first COPY waits behind this lock.
    vorntest::exec(locker.get(), "BEGIN; LOCK TABLE tsdata IN ACCESS EXCLUSIVE MODE");
    w.catalogpanel->start_export(q(a.name()), vorn::Record{{"start", "2025-07-01 00:00:00"},
                                                           {"end", "2025-07-02 00:00:00"},
                                                           {"output_dir", dir.path().toStdString()},
                                                           {"export_name", "held"}});
    auto admin = vorntest::connect();
    ASSERT_TRUE(vorntest::wait_until(
        [&] {
            return vorntest::scalar(admin.get(), "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + a.name() +
                                                     "' AND wait_event_type = 'Lock'") != "0";
        },
        60000));
    {
        vorntest::Autopilot pilot;
        pilot.answer_message_box(QMessageBox::No);
        EXPECT_FALSE(w.close());
        EXPECT_TRUE(pilot.all_answered());
    }
    EXPECT_TRUE(w.pg_connection && w.pg_connection->is_connected());  // nothing was torn down
    EXPECT_EQ(catalogpanel::running_transfers(), 1);

    vorntest::exec(locker.get(), "COMMIT");
    ASSERT_TRUE(vorntest::wait_until([] { return catalogpanel::running_transfers() == 0; }, 60000));
    EXPECT_TRUE(w.close());  // nothing runs any more: no question
    EXPECT_FALSE(w.pg_connection);
    EXPECT_TRUE(QFile::exists(dir.filePath("held.zip")));
}

}  // namespace
