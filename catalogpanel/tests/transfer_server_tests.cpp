// Export and create-and-import driven through the dialogs against the test
// server: the progress windows' logs in order, the final records, a package
// that fails (nothing created), an unreachable server, and two runs at once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <mutex>

#include "catalogpanel/databaselistwidget.h"
#include "catalogpanel/transferdialogs.h"
#include "ingestor/zipreader.h"
#include "vorn/linesink.h"
#include "vorntest/autopilot.h"
#include "workers/transferruns.h"
#include "vorntest/params.h"
#include "vorntest/server.h"

namespace {

// Rows for the suite's source database: one unit, one metric, one source and two tags make the
// five configuration rows the export test expects, and the generate_series adds 2000 tsdata rows
// 17 minutes apart. Tag 1 gets even g and tag 2 odd g, with value g * 0.5, so g = 3 gives tag 2
// and 1.5.
const char* kRows = R"SQL(
INSERT INTO units (unit_id, unit_name, unit_symbol, unit_type) VALUES (1, '摄氏度', '℃', '');
INSERT INTO metrics (metric_id, metric_name, unit_id, data_type, aggregation_method)
  VALUES (1, 'temp', 1, 'REAL', 'AVG');
INSERT INTO sources (source_id, source_name, source_type, interval_msec, status, protocol, endpoint)
  VALUES (1, 'plc-1', 'PLC', 500, 'ACTIVE', 'OPC-UA', 'opc.tcp://plc-1:4840');
INSERT INTO tags (tag_id, tag_name, metric_id, source_id) VALUES (1, 't1', 1, 1), (2, 't2', 1, 1);
INSERT INTO tsdata (time_stamp, tag_id, value)
  SELECT timestamptz '2025-07-20 10:00:00+00' + g * interval '17 minutes', 1 + g % 2, g * 0.5
  FROM generate_series(0, 1999) g;
)SQL";

// SkipEmptyParts drops blank lines, so a trailing newline in the window never counts as a log
// line.
QStringList log_of(QTextEdit* detail) {
    return detail->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// Matches whole lines only, so waiting for "连接已关闭" is not satisfied by "导出连接已关闭". It returns false
// on timeout so callers can ASSERT on it; 120 s by default covers a full export or import.
bool wait_for_line(QTextEdit* detail, const QString& line, int timeout_ms = 120000) {
    return vorntest::wait_until([&] { return log_of(detail).contains(line); }, timeout_ms);
}

// The lines of `log` that are in `wanted`, in log order.
QStringList picked(const QStringList& log, const QStringList& wanted) {
    // Keeps log order and repeats, so comparing the result with `wanted` fails both when a wanted
    // line is missing and when the lines come in another order.
    QStringList out;
    for (const QString& l : log)
        if (wanted.contains(l)) out << l;
    return out;
}

using vorntest::database_exists;

// Holds an exclusive lock on a database's tsdata (and so on all its chunks)
// until released: an export's COPY waits for it.
class TsdataLock {
public:
    // BEGIN and LOCK go in one exec, so the lock is taken inside a transaction and is already held
    // when the constructor returns; it lasts until COMMIT.
    explicit TsdataLock(const std::string& database) : conn_(vorntest::connect(database)) {
        vorntest::exec(conn_.get(), "BEGIN; LOCK TABLE tsdata IN ACCESS EXCLUSIVE MODE");
    }
    // Releasing here too means a failed ASSERT that leaves the scope does not keep the shared
    // source database locked for later tests.
    ~TsdataLock() { release(); }
    void release() {
        // A null connection means release already ran, so an explicit release followed by the
        // destructor only commits once.
        if (!conn_) return;
        // COMMIT ends the transaction and so drops the lock; only then is the connection itself
        // let go.
        vorntest::exec(conn_.get(), "COMMIT");
        conn_.reset();
    }

private:
    vorntest::Conn conn_;
};

// Counts other sessions of `database` matching the SQL `condition`; the caller's own check is
// excluded through pg_backend_pid. The count comes back as text, so callers compare it with "0".
std::string sessions_where(const std::string& database, const std::string& condition) {
    auto c = vorntest::connect();
    return vorntest::scalar(c.get(), "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database +
                                         "' AND pid <> pg_backend_pid() AND " + condition);
}

// Waits until a session of `database` matches `condition`, then ends every
// such session as a server restart or a network cut would.
bool cut_sessions_when(const std::string& database, const std::string& condition) {
    // Waits up to 60 s for a matching session; false if none appears, so the caller's ASSERT fails
    // instead of terminating nothing.
    if (!vorntest::wait_until([&] { return sessions_where(database, condition) != "0"; }, 60000)) return false;
    auto c = vorntest::connect();
    // Terminates every matching session, not only the first, using the same filter as the count.
    vorntest::exec(c.get(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database +
                                "' AND pid <> pg_backend_pid() AND " + condition);
    return true;
}

// On a thread of its own (the GUI thread is busy showing the run's lines),
// ends the first session of `database` seen running a COPY.
std::future<bool> cut_first_copy(const std::string& database) {
    // std::launch::async forces a separate thread, so polling goes on while the GUI thread is
    // inside the dialog flow and the run's output. The future yields true once a COPY session was
    // ended, false after 60 s without one.
    return std::async(std::launch::async, [database] {
        auto c = vorntest::connect();
        // count(pg_terminate_backend(pid)) both ends the sessions and reports how many, so any
        // nonzero text means at least one active COPY on the target was cut.
        const std::string sql = "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" +
                                database + "' AND pid <> pg_backend_pid() AND state = 'active' AND query ILIKE 'COPY%'";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (vorntest::scalar(c.get(), sql) != "0") return true;
            // Polls every millisecond so a short COPY is not missed between two checks.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    });
}

// Every line the process prints while it lives.
class ConsoleLines {
public:
    // Hands back a copy taken under the lock, since the sink may append from a run's thread while
    // the test reads.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    // Mutable so the const lines() can still lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    // Declared after mutex_ and lines_, the sink is built after them and destroyed before them, so
    // its callback never touches members that are already gone.
    vorn::ScopedLineSink sink_{[this](std::string_view l) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(l);
    }};
};

// For lines whose tail varies, such as a driver message or a path, only the prefix is checked.
bool starts_any(const QStringList& log, const QString& prefix) {
    return std::any_of(log.begin(), log.end(), [&](const QString& l) { return l.startsWith(prefix); });
}

// Export parameters without the dialog; a null `name` gives a default-constructed Value instead of
// a string for export_name.
vorn::Record window_params(const QString& dir, const char* name) {
    return vorn::Record{{"start", "2025-07-01 00:00:00"},
                        {"end", "2026-01-01 00:00:00"},
                        {"output_dir", dir.toStdString()},
                        {"export_name", name ? vorn::Value(std::string(name)) : vorn::Value()}};
}

// The source database and the package directory are shared by the whole suite; each test gets its
// own panel and its own temporary output directory.
class Transfers : public ::testing::Test {
protected:
    // The source is filled once with kRows, since every export and package in the suite reads from
    // it.
    static void SetUpTestSuite() {
        source_ = new vorntest::ScratchDatabase("vorn_xsrc");
        auto c = source_->connect();
        vorntest::exec(c.get(), kRows);
        // packages_ outlives single tests so package() can reuse the zip made by whichever test
        // asks first.
        packages_ = new QTemporaryDir;
    }
    static void TearDownTestSuite() {
        delete source_;
        delete packages_;
    }

    void SetUp() override {
        // Each panel points at the test server; tests needing another server set their own
        // parameters afterwards.
        panel.set_connection_params(vorntest::connection_params());
    }

    // Runs the export dialog flow on the source database into `dir`.
    ExportProgressDialog* export_through_dialog(const QString& out_dir, const QString& name) {
        // The answers are queued before the call because show_export_dialog runs the modal dialog
        // and the confirmation box itself: fill in the dates, directory and name, press OK, then
        // answer Yes.
        vorntest::Autopilot pilot;
        pilot.answer_next_modal<ExportDatabaseDialog>([&](ExportDatabaseDialog* d) {
            d->start_edit->setDateTime(QDateTime(QDate(2025, 7, 1), QTime(0, 0)));
            d->end_edit->setDateTime(QDateTime(QDate(2026, 1, 1), QTime(0, 0)));
            d->output_edit->setText(out_dir);
            d->name_edit->setText(name);
            vorntest::click_standard_button(d, QDialogButtonBox::Ok);
        });
        pilot.answer_message_box(QMessageBox::Yes);
        // Earlier windows stay children of the panel, so counting before and after shows whether
        // this call made exactly one, and last() is taken as the new one.
        const auto before = panel.findChildren<ExportProgressDialog*>().size();
        panel.show_export_dialog(QString::fromStdString(source_->name()));
        EXPECT_TRUE(pilot.all_answered());
        const auto after = panel.findChildren<ExportProgressDialog*>();
        EXPECT_EQ(after.size(), before + 1);
        // Null when no window appeared, so callers ASSERT_NE on the result.
        return after.isEmpty() ? nullptr : after.last();
    }

    // Same flow for create-and-import; `batch` fills the dialog's spin box, and the mid-run cut
    // passes 1000.
    ImportProgressDialog* import_through_dialog(const QString& name, const QString& file, int batch = 50000) {
        vorntest::Autopilot pilot;
        pilot.answer_next_modal<CreateAndImportDialog>([&](CreateAndImportDialog* d) {
            d->name_edit->setText(name);
            d->file_edit->setText(file);
            d->batch_spin->setValue(batch);
            vorntest::click_standard_button(d, QDialogButtonBox::Ok);
        });
        pilot.answer_message_box(QMessageBox::Yes);
        const auto before = panel.findChildren<ImportProgressDialog*>().size();
        panel.show_create_and_import_dialog();
        EXPECT_TRUE(pilot.all_answered());
        const auto after = panel.findChildren<ImportProgressDialog*>();
        EXPECT_EQ(after.size(), before + 1);
        return after.isEmpty() ? nullptr : after.last();
    }

    // A package of the source database, made once for the tests that only
    // need one to import.
    QString package() {
        // The file name follows from the export name "source".
        const QString zip = packages_->filePath("source.zip");
        // Exported only if absent, so the first test needing a package pays for it and later tests
        // reuse it; it waits for the export's closing line before the path is used.
        if (!QFile::exists(zip)) {
            ExportProgressDialog* exp = export_through_dialog(packages_->path(), "source");
            // EXPECT rather than ASSERT, since this helper returns a value; on failure the path is
            // still returned and the import then fails.
            EXPECT_TRUE(exp && wait_for_line(exp->detail, "导出连接已关闭"));
        }
        return zip;
    }

    static vorntest::ScratchDatabase* source_;
    static QTemporaryDir* packages_;
    DatabaseListWidget panel;
    QTemporaryDir dir;
};
// Static members stay null until SetUpTestSuite runs.
vorntest::ScratchDatabase* Transfers::source_ = nullptr;
QTemporaryDir* Transfers::packages_ = nullptr;

TEST_F(Transfers, ExportThenCreateAndImportThroughTheDialogs) {
    // The export name contains a space; the test expects round_trip.zip, with an underscore in its
    // place.
    ExportProgressDialog* exp = export_through_dialog(dir.path(), "round trip");
    ASSERT_NE(exp, nullptr);
    EXPECT_TRUE(exp->isVisible());
    ASSERT_TRUE(wait_for_line(exp->detail, "导出连接已关闭"));
    const QString zip = dir.filePath("round_trip.zip");
    const QStringList elog = log_of(exp->detail);
    // The milestones are checked in order through picked, so per-chunk and other lines may fall
    // between them; "记录: 5" matches kRows' five configuration rows.
    const QStringList export_milestones = {"开始导出...", "导出配置表...", "配置表完成, 记录: 5", "准备导出 4 个chunks",
                                           "元数据写入完成", "导出完成", "成功: " + zip, "导出连接已关闭"};
    EXPECT_EQ(picked(elog, export_milestones), export_milestones) << elog.join('\n').toStdString();
    // The fourth of four chunks holds 510 rows, and its size prints rounded to 0.0MB.
    EXPECT_TRUE(elog.contains(QStringLiteral("[4/4] chunk _hyper_1_4_chunk 行: 510 大小: 0.0MB")))
        << elog.join('\n').toStdString();
    EXPECT_EQ(exp->progress->value(), 100);
    EXPECT_TRUE(exp->close_btn->isEnabled());
    ASSERT_TRUE(QFile::exists(zip));

    // A unique name, so the import has to create the database itself.
    const std::string target = vorntest::unique_name("vorn_ximp");
    ImportProgressDialog* imp = import_through_dialog(QString::fromStdString(target), zip);
    ASSERT_NE(imp, nullptr);
    ASSERT_TRUE(wait_for_line(imp->detail, "连接已关闭"));
    const QStringList ilog = log_of(imp->detail);
    // Two milestones carry the target's name and are built from it.
    const QStringList milestones = {"开始创建数据库并导入...",
                                    "验证导出包...",
                                    "导出包验证通过",
                                    "检测导入类型: complete",
                                    "创建数据库...",
                                    QString::fromStdString("已在数据库 '" + target + "' 上执行 install_policies()"),
                                    QString::fromStdString("数据库已创建(模板: vorn_template): " + target),
                                    "连接新数据库...",
                                    "连接新数据库成功",
                                    "开始导入数据...",
                                    "导入成功",
                                    "导入完成",
                                    "连接已关闭"};
    EXPECT_EQ(picked(ilog, milestones), milestones) << ilog.join('\n').toStdString();
    EXPECT_EQ(ilog.last(), "连接已关闭");
    EXPECT_TRUE(imp->close_btn->isEnabled());
    // The import's bar is compared with its own maximum rather than with 100.
    EXPECT_EQ(imp->progress->value(), imp->progress->maximum());
    EXPECT_FALSE(starts_any(ilog, "错误: ")) << ilog.join('\n').toStdString();
    {
        auto src = source_->connect();
        auto dst = vorntest::connect(target);
        // Count, sum and earliest time stamp are joined into one string, so a single comparison
        // covers all three; tag names are checked in tag_id order.
        const char* sql = "SELECT count(*) || ' ' || sum(value) || ' ' || min(time_stamp) FROM tsdata";
        EXPECT_EQ(vorntest::scalar(dst.get(), sql), vorntest::scalar(src.get(), sql));
        EXPECT_EQ(vorntest::scalar(dst.get(), "SELECT string_agg(tag_name, ',' ORDER BY tag_id) FROM tags"), "t1,t2");
    }
    vorntest::drop_database(target);
}

// The configuration document of a package we exported, chosen as the import
// file: checked as a document, the database created from the template and
// its configuration tables filled; the time series stay empty.
TEST_F(Transfers, ConfigurationDocumentThroughTheWindow) {
    // Reuses the suite's package instead of exporting again.
    const QString zip = package();
    const QString document = dir.filePath("source_config.json");
    {
        // The first member whose name starts with "config/" is taken as the configuration
        // document, read with at most kMaxJsonBytes.
        const ingestor::ZipReader reader(zip.toStdString());
        const auto member = std::find_if(reader.members().begin(), reader.members().end(),
                                         [](const ingestor::ZipMember& m) { return m.name.starts_with("config/"); });
        ASSERT_NE(member, reader.members().end());
        const std::string bytes = reader.read(member->index, ingestor::kMaxJsonBytes);
        // Written in a nested scope so the QFile is closed before the import reads the file.
        QFile f(document);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }
    const std::string target = vorntest::unique_name("vorn_xcfg");
    ImportProgressDialog* imp = import_through_dialog(QString::fromStdString(target), document);
    ASSERT_NE(imp, nullptr);
    ASSERT_TRUE(wait_for_line(imp->detail, "连接已关闭"));
    const QStringList log = log_of(imp->detail);
    // A lone JSON file takes the config_only path: it is validated as a configuration file, not as
    // a package.
    const QStringList milestones = {"验证导出包...",       "=== 开始验证配置文件 ===", "配置文件验证通过",
                                    "检测导入类型: config_only", "=== 开始配置表导入 ===", "导入成功",
                                    "导入完成",            "连接已关闭"};
    EXPECT_EQ(picked(log, milestones), milestones) << log.join('\n').toStdString();
    // The log names the file by its base name, not its full path.
    EXPECT_TRUE(log.contains("配置文件: source_config.json 大小: 0.0MB")) << log.join('\n').toStdString();
    {
        auto src = source_->connect();
        auto dst = vorntest::connect(target);
        // Every configuration table is compared row by row with the source.
        for (const char* table : {"units", "metrics", "sources", "tags"}) {
            SCOPED_TRACE(table);
            EXPECT_EQ(vorntest::config_rows(dst.get(), table), vorntest::config_rows(src.get(), table));
        }
        // A configuration document carries no time series, so tsdata must stay empty.
        EXPECT_EQ(vorntest::scalar(dst.get(), "SELECT count(*) FROM tsdata"), "0");
    }
    vorntest::drop_database(target);
}

// Plain text, not a zip: validation fails before any creation step, so "创建数据库..." never appears
// and the target must not exist.
TEST_F(Transfers, FailingPackageCreatesNothing) {
    const QString bad = dir.filePath("broken.zip");
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("this is no zip archive");
    f.close();
    const std::string target = vorntest::unique_name("vorn_xbad");
    ImportProgressDialog* imp = import_through_dialog(QString::fromStdString(target), bad);
    ASSERT_NE(imp, nullptr);
    ASSERT_TRUE(wait_for_line(imp->detail, "连接已关闭"));
    const QStringList log = log_of(imp->detail);
    EXPECT_TRUE(log.contains("错误: 导入出现错误: 导出包验证失败: 状态 error")) << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains("数据库未创建: 服务器上没有任何改动"));
    EXPECT_FALSE(log.contains("创建数据库..."));
    EXPECT_TRUE(imp->close_btn->isEnabled());
    EXPECT_FALSE(database_exists(target));
}

// The worker's own checks, made whatever the dialog let through: each
// refusal is reported and nothing is created or changed on the server.
TEST_F(Transfers, CreateAndImportWorkerRefusesBeforeCreating) {
    const QString zip = package();
    const std::string fresh = vorntest::unique_name("vorn_xchk");
    struct Case {
        std::string database_name;
        std::string template_name;
        QString error;
    };
    // Three names with characters outside letters, digits, underscore and dash; one name that
    // already exists (the source); one missing template. Each case must bring exactly one error.
    const Case cases[] = {
        {"vorn_with space", "vorn_template", "导入出现错误: 数据库名称只能包含字母、数字、下划线或短横线"},
        {"vorn_ü", "vorn_template", "导入出现错误: 数据库名称只能包含字母、数字、下划线或短横线"},
        {"vorn_a;drop", "vorn_template", "导入出现错误: 数据库名称只能包含字母、数字、下划线或短横线"},
        {source_->name(), "vorn_template", QString::fromStdString("导入出现错误: 数据库已存在: " + source_->name())},
        {fresh, "vorn_xchk_no_such_template",
         "导入出现错误: 模板数据库 'vorn_xchk_no_such_template' 不存在"},
    };
    auto src = source_->connect();
    const char* content = "SELECT count(*) || ' ' || sum(value) FROM tsdata";
    // Snapshot of the source's content; checked again after the loop to show no case, including
    // the one naming the source, wrote into it.
    const std::string before = vorntest::scalar(src.get(), content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.database_name + " / " + c.template_name);
        QStringList lines, errors;
        // The channel's callbacks collect lines and errors on this thread; stage updates are
        // ignored.
        catalogpanel::workers::ImportChannel out;
        out.append = [&](const QString& line) { lines << line; };
        out.error = [&](const QString& error) { errors << error; };
        out.stage = [](const vorn::Record&) {};
        // run_import is called directly, past the dialog's own checks; its results are read right
        // after it returns.
        catalogpanel::workers::run_import(vorn::Record{{"database_name", c.database_name},
                                                       {"zip_file", zip.toStdString()},
                                                       {"host", vorntest::connection_params().host},
                                                       {"port", vorntest::connection_params().port},
                                                       {"user", vorntest::connection_params().user},
                                                       {"password", vorntest::connection_params().password}},
                                          out, c.template_name);
        EXPECT_EQ(errors, QStringList{c.error});
        // Each refusal ends with the "no changes" line and then the closing line as the very last
        // one.
        EXPECT_TRUE(lines.contains("数据库未创建: 服务器上没有任何改动")) << lines.join('\n').toStdString();
        EXPECT_EQ(lines.last(), "连接已关闭");
    }
    // Only the missing-template case used `fresh`; it must not have been created.
    EXPECT_FALSE(database_exists(fresh));
    EXPECT_EQ(vorntest::scalar(src.get(), content), before);
}

TEST_F(Transfers, UnreachableServerIsShownAndTheWindowsStayUsable) {
    const QString zip = package();
    // Started before the runs so the one "Error in start_export: " line printed on the console is
    // caught.
    ConsoleLines console;
    ConnectionParams gone = vorntest::connection_params();
    gone.host = "127.0.0.1";
    // Loopback port 1, where the connect attempt is refused.
    gone.port = 1;  // nothing listens there
    panel.set_connection_params(gone);
    // start_export skips the dialogs; the newest export window is the one it opened.
    panel.start_export("vorn_x", window_params(dir.path(), nullptr));
    auto* exp = panel.findChildren<ExportProgressDialog*>().last();
    // No connection was opened, so there is no closing line to wait for; an enabled close button
    // marks the end of the run.
    ASSERT_TRUE(vorntest::wait_until([&] { return exp->close_btn->isEnabled(); }, 30000));
    const QStringList elog = log_of(exp->detail);
    EXPECT_TRUE(starts_any(elog, "导出线程异常: ")) << elog.join('\n').toStdString();
    EXPECT_FALSE(elog.contains("导出连接已关闭"));  // no connection was opened
    EXPECT_EQ(exp->progress->value(), 100);
    const std::vector<std::string> printed = console.lines();
    // The error is printed exactly once, not once per attempt or stage.
    EXPECT_EQ(std::count_if(printed.begin(), printed.end(),
                            [](const std::string& l) { return l.rfind("Error in start_export: ", 0) == 0; }),
              1);

    const std::string target = vorntest::unique_name("vorn_xgone");
    // Parameters built directly, again aiming at loopback port 1; the package check still passes
    // because it reads the local file, and only the server step fails.
    vorn::Record params{{"database_name", target},  {"zip_file", zip.toStdString()}, {"clear_config", false},
                        {"clear_ts", false},        {"batch_size", 1000},            {"host", "127.0.0.1"},
                        {"port", 1},                {"user", "u"},                   {"password", ""}};
    panel.start_create_and_import(params);
    auto* imp = panel.findChildren<ImportProgressDialog*>().last();
    ASSERT_TRUE(wait_for_line(imp->detail, "连接已关闭", 30000));
    const QStringList ilog = log_of(imp->detail);
    EXPECT_TRUE(ilog.contains("导出包验证通过")) << ilog.join('\n').toStdString();
    EXPECT_TRUE(starts_any(ilog, "错误: 导入出现错误: ")) << ilog.join('\n').toStdString();
    EXPECT_TRUE(ilog.contains("数据库未创建: 服务器上没有任何改动"));
    EXPECT_TRUE(imp->close_btn->isEnabled());
    // Closing must work after a failed run; the window is hidden afterwards.
    imp->close_btn->click();
    EXPECT_FALSE(imp->isVisible());
    EXPECT_FALSE(database_exists(target));
}

TEST_F(Transfers, ServerLostMidRun) {
    // The export loses its session while its first COPY waits.
    {
        // The lock is taken before the export starts, so its first COPY blocks waiting on it.
        TsdataLock lock(source_->name());
        ExportProgressDialog* exp = export_through_dialog(dir.path(), "cut");
        ASSERT_NE(exp, nullptr);
        // Once a session of the source waits on a lock, it is ended; only then is the lock
        // released.
        ASSERT_TRUE(cut_sessions_when(source_->name(), "wait_event_type = 'Lock'"));
        lock.release();
        ASSERT_TRUE(wait_for_line(exp->detail, "导出连接已关闭"));
        const QStringList log = log_of(exp->detail);
        EXPECT_TRUE(starts_any(log, "失败: ") || starts_any(log, "导出线程异常: ")) << log.join('\n').toStdString();
        EXPECT_FALSE(starts_any(log, "成功: "));
        EXPECT_TRUE(exp->close_btn->isEnabled());
        EXPECT_FALSE(QFile::exists(dir.filePath("cut.zip")));
        // Neither the zip nor any partial or hidden file may remain in the output directory.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
    }

    // The import loses its session while it loads the time series.
    vorntest::ScratchDatabase big("vorn_xbig");
    {
        // kRows plus 300000 one-second rows of tag 1, all inside the export window, so the
        // import's loading takes long enough to be cut.
        auto c = big.connect();
        vorntest::exec(c.get(), kRows);
        vorntest::exec(c.get(), "INSERT INTO tsdata (time_stamp, tag_id, value) SELECT timestamptz "
                                "'2025-08-20 00:00:00+00' + g * interval '1 second', 1, g FROM "
                                "generate_series(1, 300000) g");
    }
    const QString zip = dir.filePath("big.zip");
    panel.start_export(QString::fromStdString(big.name()), window_params(dir.path(), "big"));
    ASSERT_TRUE(wait_for_line(panel.findChildren<ExportProgressDialog*>().last()->detail, "成功: " + zip));
    const std::string target = vorntest::unique_name("vorn_xcut");
    // Started before the dialog flow, since that flow returns only once the run has begun; the
    // thread watches the not-yet-created target for a COPY.
    std::future<bool> cut = cut_first_copy(target);
    ImportProgressDialog* imp = import_through_dialog(QString::fromStdString(target), zip, 1000);
    ASSERT_NE(imp, nullptr);
    // Blocks until a COPY was ended or 60 s passed.
    ASSERT_TRUE(cut.get());
    ASSERT_TRUE(wait_for_line(imp->detail, "连接已关闭"));
    const QStringList log = log_of(imp->detail);
    EXPECT_TRUE(starts_any(log, "错误: 导入出现错误: ")) << log.join('\n').toStdString();
    // The cut import keeps the created database with what was written before the failure; the test
    // checks it exists and drops it.
    EXPECT_TRUE(log.contains(QString::fromStdString("数据库 '" + target +
                                                    "' 已创建, 但导入未完成: 其中只有失败前写入的数据, 它被保留在服务器上")))
        << log.join('\n').toStdString();
    EXPECT_FALSE(log.contains("导入成功"));
    EXPECT_FALSE(log.contains("导入完成"));
    EXPECT_TRUE(imp->close_btn->isEnabled());
    EXPECT_TRUE(database_exists(target));
    vorntest::drop_database(target);

    // The panel goes on working: the next export succeeds.
    ExportProgressDialog* again = export_through_dialog(dir.path(), "after");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(wait_for_line(again->detail, "成功: " + dir.filePath("after.zip")));
}

TEST_F(Transfers, ExportAndImportAtOnceKeepSeparateLogs) {
    const QString zip = package();
    ConsoleLines console;
    const std::string target = vorntest::unique_name("vorn_xtwo");
    // Started back to back, so the import and the export run at the same time.
    ImportProgressDialog* imp = import_through_dialog(QString::fromStdString(target), zip);
    ExportProgressDialog* exp = export_through_dialog(dir.path(), "second");
    ASSERT_NE(imp, nullptr);
    ASSERT_NE(exp, nullptr);
    ASSERT_TRUE(wait_for_line(imp->detail, "连接已关闭"));
    ASSERT_TRUE(wait_for_line(exp->detail, "导出连接已关闭"));
    const QString second = dir.filePath("second.zip");
    EXPECT_TRUE(log_of(imp->detail).contains("导入成功"));
    EXPECT_TRUE(log_of(exp->detail).contains("成功: " + second));
    // The export writer's console lines went to the console, none of them to
    // the import's log; the importer's lines went to its log only.
    const QStringList ilog = log_of(imp->detail);
    for (const QString& line : ilog) {
        SCOPED_TRACE(line.toStdString());
        // No import line may mention "second", the export's name.
        EXPECT_FALSE(line.contains("second")) << "the export's line reached the import's log";
    }
    const std::vector<std::string> printed = console.lines();
    EXPECT_TRUE(std::any_of(printed.begin(), printed.end(),
                            [&](const std::string& l) { return QString::fromStdString(l).contains(second); }));
    for (const std::string& line : printed) {
        SCOPED_TRACE(line);
        // No console line may contain the word the import's lines use.
        EXPECT_EQ(line.find("导入"), std::string::npos) << "an import line reached the console";
    }
    // The sink from before the runs is back.
    vorn::log_line("probe after both");
    EXPECT_EQ(console.lines().back(), "probe after both");
    vorntest::drop_database(target);
}

TEST_F(Transfers, ClosingWhileARunIsInProgressAsksAndWaits) {
    // With no run in progress it returns true without asking.
    EXPECT_TRUE(catalogpanel::finish_transfers_before_close(&panel));  // nothing runs: no question

    TsdataLock lock(source_->name());
    ExportProgressDialog* exp = export_through_dialog(dir.path(), "held");
    ASSERT_NE(exp, nullptr);
    // Waits until the export's session blocks on the lock, so a run is surely in progress.
    ASSERT_TRUE(vorntest::wait_until(
        [&] { return sessions_where(source_->name(), "wait_event_type = 'Lock'") != "0"; }, 60000));
    EXPECT_EQ(catalogpanel::running_transfers(), 1);
    {
        vorntest::Autopilot pilot;
        // Answering No refuses the close; the run goes on and the question names one task.
        pilot.answer_message_box(QMessageBox::No);
        EXPECT_FALSE(catalogpanel::finish_transfers_before_close(&panel));
        ASSERT_TRUE(pilot.all_answered());
        EXPECT_EQ(pilot.captured_messages()[0].text.count("1 个导出/导入任务"), 1);
    }
    EXPECT_EQ(catalogpanel::running_transfers(), 1);
    // The export window cannot be closed while its run is still going.
    EXPECT_FALSE(exp->close_btn->isEnabled());

    bool wait_shown = false;
    vorntest::Autopilot pilot;
    // The wait window named transfer_wait is left alone so it stays up during the wait; Yes
    // answers the question.
    pilot.leave_alone([](QWidget* w) { return w->objectName() == "transfer_wait"; });
    pilot.answer_message_box(QMessageBox::Yes);
    // Fires during the wait inside finish_transfers_before_close: records whether the wait window
    // is visible, then releases the lock so the held export can finish.
    QTimer::singleShot(500, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "transfer_wait" && w->isVisible()) wait_shown = true;
        lock.release();
    });
    // Returns only after the run ended, so the running count is 0 and the export's last lines are
    // already in its window.
    EXPECT_TRUE(catalogpanel::finish_transfers_before_close(&panel));
    EXPECT_TRUE(wait_shown);
    EXPECT_EQ(catalogpanel::running_transfers(), 0);
    // The run ended whole before the close went on, and its last lines are shown.
    const QStringList log = log_of(exp->detail);
    EXPECT_TRUE(log.contains("成功: " + dir.filePath("held.zip"))) << log.join('\n').toStdString();
    EXPECT_EQ(log.last(), "导出连接已关闭");
}

}  // namespace
