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
#include <QTemporaryDir>
#include <QTextEdit>

#include "catalogpanel/databaselistwidget.h"
#include "catalogpanel/transferdialogs.h"
#include "vorn/linesink.h"
#include "vorntest/autopilot.h"
#include "vorntest/params.h"
#include "vorntest/server.h"

namespace {

const char* kRows = R"SQL(
INSERT INTO units (unit_id, unit_name, unit_symbol) VALUES (1, '摄氏度', '℃');
INSERT INTO metrics (metric_id, metric_name, unit_id, data_type) VALUES (1, 'temp', 1, 'REAL');
INSERT INTO sources (source_id, source_name, status, protocol) VALUES (1, 'plc-1', 'ACTIVE', 'OPC-UA');
INSERT INTO tags (tag_id, tag_name, metric_id, source_id) VALUES (1, 't1', 1, 1), (2, 't2', 1, 1);
INSERT INTO tsdata (time_stamp, tag_id, value)
  SELECT timestamptz '2025-07-20 10:00:00+00' + g * interval '17 minutes', 1 + g % 2, g * 0.5
  FROM generate_series(0, 1999) g;
)SQL";

QStringList log_of(QTextEdit* detail) {
    return detail->toPlainText().split('\n', Qt::SkipEmptyParts);
}

bool wait_for_line(QTextEdit* detail, const QString& line, int timeout_ms = 120000) {
    return vorntest::wait_until([&] { return log_of(detail).contains(line); }, timeout_ms);
}

// The lines of `log` that are in `wanted`, in log order.
QStringList picked(const QStringList& log, const QStringList& wanted) {
    QStringList out;
    for (const QString& l : log)
        if (wanted.contains(l)) out << l;
    return out;
}

bool database_exists(const std::string& name) {
    auto c = vorntest::connect();
    return vorntest::scalar(c.get(), "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'") == "1";
}

class Transfers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        source_ = new vorntest::ScratchDatabase("vorn_xsrc");
        auto c = source_->connect();
        vorntest::exec(c.get(), kRows);
    }
    static void TearDownTestSuite() {
        delete source_;
    }

    void SetUp() override {
        panel.set_connection_params(vorntest::connection_params());
    }

    // Runs the export dialog flow on the source database into `dir`.
    ExportProgressDialog* export_through_dialog(const QString& dir, const QString& name) {
        vorntest::Autopilot pilot;
        pilot.answer_next_modal<ExportDatabaseDialog>([&](ExportDatabaseDialog* d) {
            d->start_edit->setDateTime(QDateTime(QDate(2025, 7, 1), QTime(0, 0)));
            d->end_edit->setDateTime(QDateTime(QDate(2026, 1, 1), QTime(0, 0)));
            d->output_edit->setText(dir);
            d->name_edit->setText(name);
            vorntest::click_standard_button(d, QDialogButtonBox::Ok);
        });
        pilot.answer_message_box(QMessageBox::Yes);
        const auto before = panel.findChildren<ExportProgressDialog*>().size();
        panel.show_export_dialog(QString::fromStdString(source_->name()));
        EXPECT_TRUE(pilot.all_answered());
        const auto after = panel.findChildren<ExportProgressDialog*>();
        EXPECT_EQ(after.size(), before + 1);
        return after.isEmpty() ? nullptr : after.last();
    }

    ImportProgressDialog* import_through_dialog(const QString& name, const QString& file) {
        vorntest::Autopilot pilot;
        pilot.answer_next_modal<CreateAndImportDialog>([&](CreateAndImportDialog* d) {
            d->name_edit->setText(name);
            d->file_edit->setText(file);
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

    static vorntest::ScratchDatabase* source_;
    DatabaseListWidget panel;
    QTemporaryDir dir;
};
vorntest::ScratchDatabase* Transfers::source_ = nullptr;

TEST_F(Transfers, ExportThenCreateAndImportThroughTheDialogs) {
    ExportProgressDialog* exp = export_through_dialog(dir.path(), "round trip");
    ASSERT_NE(exp, nullptr);
    EXPECT_TRUE(exp->isVisible());
    ASSERT_TRUE(wait_for_line(exp->detail, "导出连接已关闭"));
    const QString zip = dir.filePath("round_trip.zip");
    const QStringList elog = log_of(exp->detail);
    EXPECT_EQ(picked(elog, {"开始导出...", "导出配置表...", "元数据写入完成", "导出完成", "成功: " + zip,
                            "导出连接已关闭"}),
              (QStringList{"开始导出...", "导出配置表...", "元数据写入完成", "导出完成", "成功: " + zip,
                           "导出连接已关闭"}));
    EXPECT_EQ(exp->progress->value(), 100);
    EXPECT_TRUE(exp->close_btn->isEnabled());
    ASSERT_TRUE(QFile::exists(zip));

    const std::string target = vorntest::unique_name("vorn_ximp");
    ImportProgressDialog* imp = import_through_dialog(QString::fromStdString(target), zip);
    ASSERT_NE(imp, nullptr);
    ASSERT_TRUE(wait_for_line(imp->detail, "连接已关闭"));
    const QStringList ilog = log_of(imp->detail);
    const QStringList milestones = {"开始创建数据库并导入...", "验证导出包...", "导出包验证通过", "检测导入类型: complete",
                                    "创建数据库...",         "连接新数据库...", "连接新数据库成功",     "开始导入数据...",
                                    "导入成功",             "导入完成",       "连接已关闭"};
    EXPECT_EQ(picked(ilog, milestones), milestones) << ilog.join('\n').toStdString();
    EXPECT_TRUE(imp->close_btn->isEnabled());
    EXPECT_FALSE(ilog.join('\n').contains("错误"));
    {
        auto src = source_->connect();
        auto dst = vorntest::connect(target);
        const char* sql = "SELECT count(*) || ' ' || sum(value) || ' ' || min(time_stamp) FROM tsdata";
        EXPECT_EQ(vorntest::scalar(dst.get(), sql), vorntest::scalar(src.get(), sql));
        EXPECT_EQ(vorntest::scalar(dst.get(), "SELECT string_agg(tag_name, ',' ORDER BY tag_id) FROM tags"), "t1,t2");
    }
    vorntest::drop_database(target);
}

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

TEST_F(Transfers, UnreachableServerIsShownAndTheWindowsStayUsable) {
    ConnectionParams gone = vorntest::connection_params();
    gone.host = "127.0.0.1";
    gone.port = 1;  // nothing listens there
    panel.set_connection_params(gone);
    panel.start_export("vorn_x", vorn::Record{{"start", "2025-07-01 00:00:00"}, {"end", "2025-07-02 00:00:00"},
                                              {"output_dir", dir.path().toStdString()}, {"export_name", nullptr}});
    auto* exp = panel.findChildren<ExportProgressDialog*>().last();
    ASSERT_TRUE(vorntest::wait_until([&] { return exp->close_btn->isEnabled(); }, 30000));
    EXPECT_TRUE(log_of(exp->detail).last().startsWith(QStringLiteral("导出线程异常: ")));
    EXPECT_EQ(exp->progress->value(), 100);

    const QString zip = dir.filePath("x.zip");
    QFile f(zip);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    panel.start_create_and_import(vorn::Record{{"database_name", "vorn_unreached"}, {"zip_file", zip.toStdString()},
                                               {"clear_config", false}, {"clear_ts", false}, {"batch_size", 1000},
                                               {"host", "127.0.0.1"}, {"port", 1}, {"user", "u"}, {"password", ""}});
    auto* imp = panel.findChildren<ImportProgressDialog*>().last();
    ASSERT_TRUE(wait_for_line(imp->detail, "连接已关闭", 30000));
    EXPECT_TRUE(imp->close_btn->isEnabled());
    EXPECT_TRUE(log_of(imp->detail).join('\n').contains("错误: 导入出现错误: "));
    imp->close_btn->click();
    EXPECT_FALSE(imp->isVisible());
}

TEST_F(Transfers, ExportAndImportAtOnceKeepSeparateLogs) {
    // A package to import first.
    ExportProgressDialog* first = export_through_dialog(dir.path(), "pkg");
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(wait_for_line(first->detail, "导出连接已关闭"));

    std::vector<std::string> console;
    std::mutex m;
    vorn::ScopedLineSink capture([&](std::string_view l) {
        std::lock_guard<std::mutex> lock(m);
        console.emplace_back(l);
    });
    const std::string target = vorntest::unique_name("vorn_xtwo");
    ImportProgressDialog* imp = import_through_dialog(QString::fromStdString(target), dir.filePath("pkg.zip"));
    ExportProgressDialog* exp = export_through_dialog(dir.path(), "second");
    ASSERT_NE(imp, nullptr);
    ASSERT_NE(exp, nullptr);
    ASSERT_TRUE(wait_for_line(imp->detail, "连接已关闭"));
    ASSERT_TRUE(wait_for_line(exp->detail, "导出连接已关闭"));
    EXPECT_TRUE(log_of(imp->detail).contains("导入成功"));
    EXPECT_TRUE(log_of(exp->detail).contains("成功: " + dir.filePath("second.zip")));
    // The export writer's console lines stayed out of the import's log.
    const QStringList ilog = log_of(imp->detail);
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_FALSE(console.empty());
        for (const std::string& line : console) {
            SCOPED_TRACE(line);
            if (QString::fromStdString(line).trimmed().isEmpty()) continue;
            EXPECT_FALSE(ilog.contains(QString::fromStdString(line)));
        }
    }
    // The sink from before the runs is back.
    vorn::log_line("probe after both");
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(console.back(), "probe after both");
    vorntest::drop_database(target);
}

}  // namespace
