// The transfer dialogs and progress windows without a server: input rules,
// what each progress record does to log, bar and button, the run's line sink.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextEdit>

#include <barrier>
#include <ctime>
#include <thread>

#include "catalogpanel/databaselistwidget.h"
#include "catalogpanel/transferdialogs.h"
#include "vorn/linesink.h"
#include "vorntest/autopilot.h"
#include "vorntest/zone.h"
#include "workers/emitwriter.h"
#include "workers/transferruns.h"

using catalogpanel::workers::EmitWriter;

namespace {

// Splits the log's plain text on newlines and drops empty parts, so a count of lines shows how
// much the log grew; "a\n\nb" gives two lines, not three.
QStringList log_lines(QTextEdit* detail) {
    return detail->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace

// ---- the run's line sink --------------------------------------------------------

TEST(EmitWriterTest, ForwardsCompleteVisibleLinesOnly) {
    // Each write is checked against the entry of returned at the same index, so returned needs at
    // least as many entries as writes.
    struct Case {
        const char* name;
        std::vector<QString> writes;
        QStringList forwarded;
        std::vector<qsizetype> returned;
    };
    // Each write returns its full UTF-16 length whatever is forwarded. "a\n\n \nb" returns 6,
    // forwards "a", drops the empty and the space-only line and holds "b". "\n=== 标题 ===\n" is 1 +
    // 10 + 1 = 12. A tab after an ideographic space still counts as blank.
    const std::vector<Case> cases = {
        {"unfinished line held", {"abc"}, {}, {3}},
        {"line break releases it", {"abc", "\n"}, {"abc"}, {3, 1}},
        {"blank lines dropped, rest pending", {"a\n\n \nb"}, {"a"}, {6}},
        {"empty write", {""}, {}, {0}},
        {"indent kept", {"  two blanks\n"}, {"  two blanks"}, {13}},
        {"leading break gives no empty line", {"\n=== 标题 ===\n"}, {"=== 标题 ==="}, {12}},
        {"carriage return kept", {"x\r\n"}, {"x\r"}, {3}},
        {"ideographic space only", {QStringLiteral("\u3000\t\n")}, {}, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList got;
        // A fresh writer per case keeps pending text from leaking between cases. The writer is
        // destroyed only after the check below, so the text it flushes on destruction, such as
        // "abc" in the first case, is not seen.
        EmitWriter w([&](const QString& line) { got << line; });
        for (size_t i = 0; i < c.writes.size(); ++i) EXPECT_EQ(w.write(c.writes[i]), c.returned[i]);
        EXPECT_EQ(got, c.forwarded);
    }
}

// flush releases pending text without a line break. A pending run of spaces is dropped, "x" is
// forwarded, and "tail" reaches the sink only when the writer goes out of scope.
TEST(EmitWriterTest, FlushForwardsOnlyVisiblePendingText) {
    QStringList got;
    {
        EmitWriter w([&](const QString& line) { got << line; });
        w.write("   ");
        w.flush();
        EXPECT_TRUE(got.isEmpty());
        w.write("x");
        w.flush();
        EXPECT_EQ(got, QStringList{"x"});
        w.write("tail");
    }  // discarding flushes
    EXPECT_EQ(got, (QStringList{"x", "tail"}));
}

// Two runs at once: each run's thread reaches only its own log, other lines go
// to the sink that was there before, which is back once both have ended.
TEST(ImportSinkScopeTest, OverlappingRunsKeepTheirOwnLines) {
    // The capture sink stands for the sink that was in place before the runs. Lines that neither
    // run takes, and lines logged after both runs end, must land here in order.
    std::vector<std::string> console;
    vorn::ScopedLineSink capture([&](std::string_view l) { console.emplace_back(l); });
    QStringList run_a, run_b;
    std::mutex m;
    // Three parties, two run threads and the main thread, meet at each of three barrier phases:
    // both scopes installed, both threads done logging, and main done printing. Only after the
    // third phase may the scopes be torn down.
    std::barrier both(3);
    auto run = [&](QStringList& log, const char* tag) {
        // Each run installs its own writer. Both callbacks share one mutex, so appends from the
        // two threads never run at once.
        catalogpanel::workers::ImportSinkScope scope(std::make_shared<EmitWriter>([&](const QString& l) {
            std::lock_guard<std::mutex> lock(m);
            log << l;
        }));
        both.arrive_and_wait();  // both installed
        for (int i = 0; i < 50; ++i) vorn::log_line(std::string(tag) + " " + std::to_string(i));
        both.arrive_and_wait();  // the main thread prints while both are in place
        both.arrive_and_wait();
    };
    std::thread a(run, std::ref(run_a), "A");
    std::thread b(run, std::ref(run_b), "B");
    // Main's first two arrivals match the workers' first two, so main logs only while both run
    // scopes are still installed.
    both.arrive_and_wait();
    both.arrive_and_wait();
    // With two runs in place, a line from a thread that belongs to neither run goes to the earlier
    // sink.
    vorn::log_line("main while both run");
    {
        // An export scope on a thread sends that thread's lines past any import run to the earlier
        // sink.
        catalogpanel::workers::ExportThreadScope exporting;
        vorn::log_line("export line");
    }
    both.arrive_and_wait();
    a.join();
    b.join();
    // Sizes are asserted first so that a short log stops the test before the loop indexes past its
    // end. Equal order per log shows that neither run took the other's lines.
    ASSERT_EQ(run_a.size(), 50);
    ASSERT_EQ(run_b.size(), 50);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(run_a[i], QStringLiteral("A %1").arg(i));
        EXPECT_EQ(run_b[i], QStringLiteral("B %1").arg(i));
    }
    // Logged after both scopes have ended, so its arrival in console shows that the earlier sink
    // is back.
    vorn::log_line("after");
    EXPECT_EQ(console, (std::vector<std::string>{"main while both run", "export line", "after"}));
}

// Unlike the overlapping case, a single run also takes lines from a thread that has no scope of
// its own. A thread in an export scope still bypasses it.
TEST(ImportSinkScopeTest, SingleRunTakesOtherThreadsLinesButNotExportLines) {
    std::vector<std::string> console;
    vorn::ScopedLineSink capture([&](std::string_view l) { console.emplace_back(l); });
    QStringList log;
    {
        catalogpanel::workers::ImportSinkScope scope(
            std::make_shared<EmitWriter>([&](const QString& l) { log << l; }));
        // Each thread is joined while the run's scope is still alive, so its line is routed while
        // the run is installed.
        std::thread([] { vorn::log_line("refresh failed on another thread"); }).join();
        std::thread([] {
            catalogpanel::workers::ExportThreadScope exporting;
            vorn::log_line("export writer line");
        }).join();
    }
    vorn::log_line("after the run");
    EXPECT_EQ(log, QStringList{"refresh failed on another thread"});
    EXPECT_EQ(console, (std::vector<std::string>{"export writer line", "after the run"}));
}

// ---- export dialog -----------------------------------------------------------------

TEST(ExportDialogTest, SanitizedNames) {
    // out is empty when nothing usable is left after cleaning.
    struct Case {
        QString in;
        std::optional<QString> out;
    };
    // Whitespace and characters not allowed in file names become underscores, runs of them
    // collapse into one, and underscores at the ends are trimmed. So "a _ b" gives "a_b" and "***"
    // gives nothing. Dots, hyphens, '#', '+' and CJK text stay, and both the ideographic space and
    // the no-break space count as whitespace.
    const std::vector<Case> cases = {
        {"  daily backup  ", QString("daily_backup")},
        {"a<b>c", QString("a_b_c")},
        {"a _ b", QString("a_b")},
        {"__x__", QString("x")},
        {"***", std::nullopt},
        {"backup.2024-final", QString("backup.2024-final")},
        {"", std::nullopt},
        {"a\tb\nc\rd", QString("a_b_c_d")},
        {QStringLiteral("日报\u3000备份\u00a0v2"), QStringLiteral("日报_备份_v2")},
        {"x:y\\z/w?\"'|", QString("x_y_z_w")},
        {"#+数据", QString("#+数据")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        EXPECT_EQ(ExportDatabaseDialog::_sanitize_name(c.in), c.out);
    }
}

TEST(ExportDialogTest, DefaultsAndParams) {
    // A new dialog's end is seven calendar days after its start, at the same clock time.
    ExportDatabaseDialog d("vorn_plant");
    EXPECT_EQ(d.windowTitle(), QStringLiteral("导出数据库 - vorn_plant"));
    EXPECT_EQ(d.start_edit->date().addDays(7), d.end_edit->date());
    EXPECT_EQ(d.start_edit->time(), d.end_edit->time());
    EXPECT_TRUE(d.start_edit->calendarPopup());
    const QDateTime start(QDate(2025, 7, 25), QTime(8, 0, 0));
    d.start_edit->setDateTime(start);
    // The 250 ms on the end shows up as ".250000" in repr, while the whole-second start shows no
    // fraction. The blank output field falls back to vorn_complete_exports, and " my export " is
    // cleaned to my_export.
    d.end_edit->setDateTime(start.addSecs(3600).addMSecs(250));
    d.output_edit->setText("   ");
    d.name_edit->setText(" my export ");
    const vorn::Record p = d.get_params();
    EXPECT_EQ(p.repr(),
              "{'start': '2025-07-25 08:00:00', 'end': '2025-07-25 09:00:00.250000', "
              "'output_dir': 'vorn_complete_exports', 'export_name': 'my_export'}");
    d.name_edit->setText("***");
    d.output_edit->setText(" out/dir ");
    // A name that cleans to nothing yields a null export_name rather than an empty text. The
    // output directory is trimmed.
    EXPECT_EQ(d.get_params().get("export_name").is_null(), true);
    EXPECT_EQ(d.get_params().get("output_dir").as_text(), "out/dir");
}

// The initial window is the seven calendar days up to now at the same local
// clock time, whatever the desktop's zone: 167 or 169 hours in a week whose
// clock moved to or from summer time. The zones are POSIX rules made around
// today, so that the week before the test always holds the change.
TEST(ExportDialogTest, InitialWindowIsSevenCalendarDaysInEveryZone) {
    // The day numbers are taken from UTC, while the zone's own day can differ by one. Three days
    // back still falls inside the seven-day window.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    constexpr int kDaysPerYear = 365;
    // Zero-based days of the year, three days ago and a hundred days ahead;
    // the change happens at 02:00 local time.
    const int changed = (utc.tm_yday + kDaysPerYear - 3) % kDaysPerYear;
    const int later = (utc.tm_yday + 100) % kDaysPerYear;
    struct Case {
        std::string name, tz;
        qint64 hours;
    };
    // With tm_yday 10 the third rule is "XST-1XDT,7/2,110/2". Summer time runs from day 7 to day
    // 110, so today is in summer time and the week lost an hour. Swapping the days puts today back
    // in standard time after the change, so the week gained an hour.
    const std::vector<Case> cases = {
        {"UTC", "UTC0", 7 * 24},
        {"no summer time", "CST-8", 7 * 24},
        {"summer time began three days ago", "XST-1XDT," + std::to_string(changed) + "/2," + std::to_string(later) + "/2",
         7 * 24 - 1},
        {"summer time ended three days ago", "XST-1XDT," + std::to_string(later) + "/2," + std::to_string(changed) + "/2",
         7 * 24 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.tz);
        // The zone is set before the dialog is built, because the dialog takes its initial window
        // from local time when it is constructed.
        vorntest::ZoneScope zone(c.tz);
        ExportDatabaseDialog d("vorn_plant");
        const QDateTime start = d.start_edit->dateTime(), end = d.end_edit->dateTime();
        EXPECT_EQ(start.date().addDays(7), end.date());
        EXPECT_EQ(start.time(), end.time());
        // Integer division turns 167 × 3600 seconds into exactly 167. Equal calendar dates and
        // clock times alone could not tell the cases apart.
        EXPECT_EQ(start.secsTo(end) / 3600, c.hours);
    }
}

TEST(ExportDialogTest, EndMustFollowStart) {
    struct Case {
        const char* name;
        int end_offset_ms;
        bool accepted;
    };
    // End must be strictly later. An equal end is refused like an earlier one, and one second
    // later is enough.
    const std::vector<Case> cases = {{"equal", 0, false}, {"earlier", -1000, false}, {"one second later", 1000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportDatabaseDialog d("vorn_x");
        const QDateTime start(QDate(2025, 1, 1), QTime(0, 0, 0));
        d.start_edit->setDateTime(start);
        d.end_edit->setDateTime(start.addMSecs(c.end_offset_ms));
        // An answer to the warning box is queued only for rejected cases. all_answered then shows
        // that the box appeared whenever it was expected.
        vorntest::Autopilot pilot;
        if (!c.accepted) pilot.accept_message_box();
        d.validate_and_accept();
        EXPECT_TRUE(pilot.all_answered());
        EXPECT_EQ(d.result() == QDialog::Accepted, c.accepted);
        if (!c.accepted) {
            ASSERT_EQ(pilot.captured_messages().size(), 1u);
            EXPECT_EQ(pilot.captured_messages()[0].title, QStringLiteral("时间范围错误"));
            EXPECT_EQ(pilot.captured_messages()[0].text, QStringLiteral("结束时间必须晚于开始时间"));
        }
    }
}

TEST(ExportDialogTest, CancelOrNoStartsNothing) {
    // show_export_dialog runs the dialog modally. Each Autopilot answers it from inside that modal
    // run, so the call returns once the dialog is dismissed.
    DatabaseListWidget panel;
    {
        vorntest::Autopilot pilot;
        pilot.answer_next_modal<ExportDatabaseDialog>(
            [](ExportDatabaseDialog* d) { vorntest::click_standard_button(d, QDialogButtonBox::Cancel); });
        panel.show_export_dialog("vorn_x");
        EXPECT_TRUE(pilot.all_answered());
    }
    {
        vorntest::Autopilot pilot;
        pilot.answer_next_modal<ExportDatabaseDialog>(
            [](ExportDatabaseDialog* d) { vorntest::click_standard_button(d, QDialogButtonBox::Ok); });
        // OK on the dialog leads to a confirmation box, whose three lines name the database, the
        // time window and the default output directory. Answering No stops there.
        pilot.answer_message_box(QMessageBox::No);
        panel.show_export_dialog("vorn_x");
        EXPECT_TRUE(pilot.all_answered());
        ASSERT_EQ(pilot.captured_messages().size(), 1u);
        const QStringList lines = pilot.captured_messages()[0].text.split('\n');
        ASSERT_EQ(lines.size(), 3);
        EXPECT_EQ(lines[0], QStringLiteral("确定要导出数据库 'vorn_x' 的数据吗?"));
        EXPECT_TRUE(lines[1].startsWith(QStringLiteral("时间范围: ")) && lines[1].contains(" ~ "));
        EXPECT_EQ(lines[2], QStringLiteral("输出目录: vorn_complete_exports"));
    }
    // Neither path, cancelling the dialog or declining the confirmation, may leave a progress
    // window under the panel.
    EXPECT_TRUE(panel.findChildren<ExportProgressDialog*>().isEmpty());
}

// ---- create-and-import dialog ---------------------------------------------------

TEST(CreateAndImportDialogTest, InputRules) {
    // The file is created empty: for these checks it only has to exist, while missing is never
    // created.
    QTemporaryDir dir;
    const QString file = dir.filePath("pkg.json");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // The existing list holds one name with a display prefix. The cases show that plain
    // "vorn_open" still counts as a duplicate, while typing the prefixed text fails the name rule.
    const QStringList existing = {"vorn_default", QStringLiteral("🔗 vorn_open")};
    struct Case {
        QString name;
        QString path;
        QString warning;  // "" = accepted
    };
    const QString missing = dir.filePath("nothing.zip");
    // Name rules are checked before the file, so "bad" with a missing file reports the name. The
    // name needs a "vorn_" prefix, which "VORN_DEFAULT" shows is matched without regard to case.
    // The duplicate check is case-sensitive, and spaces inside the name pass. With 5 + 59 = 64
    // characters the name is too long, and 63 is accepted.
    const std::vector<Case> cases = {
        {"", file, "名称错误"},
        {"   ", file, "名称错误"},
        {"vorn", file, "名称错误"},
        {"vornx", file, "名称错误"},
        {"vorn_bad", missing, "文件错误"},
        {"bad", missing, "名称错误"},
        {"vorn_default", file, "重复"},
        {"vorn_open", file, "重复"},
        {QStringLiteral("🔗 vorn_open"), file, "名称错误"},
        {"VORN_DEFAULT", file, ""},
        {"  vorn_new  ", "  " + file + "  ", ""},
        {"vorn_new", "", "文件错误"},
        {"vorn_new", "   ", "文件错误"},
        {"vorn_a b", file, ""},
        {"vorn_" + QString(59, 'x'), file, "名称过长"},
        {"vorn_" + QString(58, 'x'), file, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.name + " | " + c.path).toStdString());
        // The connection record is passed in on every case; its fields reappear in get_params.
        vorn::Record params{{"host", "db.example"}, {"port", 5433}, {"user", "ops"}, {"password", "pw"}};
        CreateAndImportDialog d(existing, params);
        d.name_edit->setText(c.name);
        d.file_edit->setText(c.path);
        vorntest::Autopilot pilot;
        if (!c.warning.isEmpty()) pilot.accept_message_box();
        d.accept_dialog();
        EXPECT_TRUE(pilot.all_answered());
        if (c.warning.isEmpty()) {
            EXPECT_EQ(d.result(), QDialog::Accepted);
            const vorn::Record p = d.get_params();
            // Accepted values come back trimmed, for the name and the file path alike.
            EXPECT_EQ(p.get("database_name").as_text(), c.name.trimmed().toStdString());
            EXPECT_EQ(p.get("zip_file").as_text(), c.path.trimmed().toStdString());
        } else {
            EXPECT_NE(d.result(), QDialog::Accepted);
            ASSERT_EQ(pilot.captured_messages().size(), 1u);
            EXPECT_EQ(pilot.captured_messages()[0].title, c.warning);
        }
    }
}

TEST(CreateAndImportDialogTest, ParamsAndFallbacks) {
    // The batch size defaults to 50000 and can range from 1000 to 500000 in steps of 5000.
    CreateAndImportDialog d({}, vorn::Record{{"host", "h"}, {"port", 6000}, {"user", "u"}, {"password", "p"}});
    EXPECT_EQ(d.batch_spin->value(), 50000);
    EXPECT_EQ(d.batch_spin->minimum(), 1000);
    EXPECT_EQ(d.batch_spin->maximum(), 500000);
    EXPECT_EQ(d.batch_spin->singleStep(), 5000);
    // The name's case is kept as typed. clear_config stays False unless its box is checked.
    d.name_edit->setText("Vorn_Plant");
    d.file_edit->setText("/tmp/x.zip");
    d.clear_ts_cb->setChecked(true);
    EXPECT_EQ(d.get_params().repr(),
              "{'database_name': 'Vorn_Plant', 'zip_file': '/tmp/x.zip', 'clear_config': False, 'clear_ts': True, "
              "'batch_size': 50000, 'host': 'h', 'port': 6000, 'user': 'u', 'password': 'p'}");
    // With an empty connection record, the port falls back to 22400, the user to postgres and the
    // password to an empty text.
    CreateAndImportDialog bare({}, vorn::Record{});
    const vorn::Record p = bare.get_params();
    EXPECT_EQ(p.get("port").as_int(), 22400);
    EXPECT_EQ(p.get("user").as_text(), "postgres");
    EXPECT_EQ(p.get("password").as_text(), "");
}

// ---- progress windows --------------------------------------------------------------

TEST(ExportProgressTest, BarAndLogFollowTheRecords) {
    // A null export_name is accepted here; the summary shows only the database, the time window
    // and the output.
    const vorn::Record params{{"start", "2025-07-25 08:00:00"}, {"end", "2025-08-01 08:00:00"},
                              {"output_dir", "out"}, {"export_name", nullptr}};
    ExportProgressDialog d("vorn_x", params);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("导出进度 - vorn_x"));
    EXPECT_EQ(d.summary_label->text(),
              QStringLiteral("数据库: vorn_x\n时间: 2025-07-25 08:00:00 ~ 2025-08-01 08:00:00\n输出: out"));
    EXPECT_FALSE(d.close_btn->isEnabled());
    struct Step {
        vorn::Record record;
        int bar;
        QString line;  // "" = none
        bool closable;
    };
    // Builds one chunk_exported record. The bytes are turned into megabytes in the log line.
    auto chunk = [](int i, const char* name, int rows, std::int64_t bytes) {
        return vorn::Record{{"stage", "chunk_exported"}, {"index", i}, {"chunk_name", name}, {"rows", rows},
                            {"compressed_size_bytes", bytes}};
    };
    // The start stage logs a line but leaves the bar at -1. The config stages move it to 2 and
    // then 5. Chunk i of n sets 5 + 90·i/n, so 1/3 → 35, 2/3 → 65 and 3/3 → 95. A fourth chunk of
    // three leaves 95 in place, and a record without a stage changes nothing, not even the total
    // shown as "/3". Sizes: 1572864 bytes → 1.5MB, 131072 → 0.12MB. Only completed reaches 100 and
    // enables Close.
    const std::vector<Step> steps = {
        {{{"stage", "start"}}, -1, "开始导出...", false},
        {{{"stage", "config_export_start"}}, 2, "导出配置表...", false},
        {{{"stage", "config_export_done"}, {"total_records", 12}}, 5, "配置表完成, 记录: 12", false},
        {{{"stage", "chunks_prepared"}, {"total_chunks", 3}}, 5, "准备导出 3 个chunks", false},
        {chunk(1, "c1", 10, 0), 35, "[1/3] chunk c1 行: 10 大小: 0.0MB", false},
        {chunk(2, "c2", 1000, 1572864), 65, "[2/3] chunk c2 行: 1000 大小: 1.5MB", false},
        {chunk(3, "c3", 5, 131072), 95, "[3/3] chunk c3 行: 5 大小: 0.12MB", false},
        {{{"stage", "other"}}, 95, "", false},
        {{{"total_chunks", 9}}, 95, "", false},
        {chunk(4, "c4", 1, 0), 95, "[4/3] chunk c4 行: 1 大小: 0.0MB", false},
        {{{"stage", "metadata_written"}}, 95, "元数据写入完成", false},
        {{{"stage", "completed"}}, 100, "导出完成", true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.record.repr());
        const int before = log_lines(d.detail).size();
        emit d.progress_signal(s.record);
        EXPECT_EQ(d.progress->value(), s.bar);
        const QStringList lines = log_lines(d.detail);
        if (s.line.isEmpty()) {
            EXPECT_EQ(lines.size(), before);
        } else {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.last(), s.line);
        }
        EXPECT_EQ(d.close_btn->isEnabled(), s.closable);
    }
    // A success ending logs its zip path. A line appended after the end is still logged below it.
    emit d.finished_signal(vorn::Record{{"status", "success"}, {"final_zip_path", "out/a.zip"}});
    emit d.append_signal("导出连接已关闭");
    EXPECT_EQ(log_lines(d.detail).mid(log_lines(d.detail).size() - 2),
              (QStringList{"成功: out/a.zip", "导出连接已关闭"}));
}

TEST(ExportProgressTest, EndingsWithoutSuccess) {
    const vorn::Record params{{"start", "a"}, {"end", "b"}, {"output_dir", "o"}};
    {
        ExportProgressDialog d("v", params);
        // Zero chunks moves the bar straight to 90. An error ending keeps that bar, logs the
        // message text with its markup as it is, and enables Close.
        emit d.progress_signal(vorn::Record{{"stage", "chunks_prepared"}, {"total_chunks", 0}});
        EXPECT_EQ(d.progress->value(), 90);
        EXPECT_EQ(log_lines(d.detail).last(), QStringLiteral("准备导出 0 个chunks"));
        emit d.finished_signal(vorn::Record{{"status", "error"}, {"message", "<b>磁盘已满</b>"}});
        EXPECT_EQ(d.progress->value(), 90);
        EXPECT_EQ(log_lines(d.detail).last(), QStringLiteral("失败: <b>磁盘已满</b>"));
        EXPECT_TRUE(d.close_btn->isEnabled());
    }
    {
        ExportProgressDialog d("v", params);
        // A chunk that arrives before any chunks_prepared is shown against a total of 0 and sets
        // the bar to 5. A thread error then forces the bar to 100 and enables Close.
        emit d.progress_signal(vorn::Record{{"stage", "chunk_exported"}, {"index", 1}, {"chunk_name", "c"},
                                            {"rows", 1}, {"compressed_size_bytes", 0}});
        EXPECT_EQ(d.progress->value(), 5);
        EXPECT_TRUE(log_lines(d.detail).last().startsWith("[1/0]"));
        emit d.error_signal("连接中断");
        EXPECT_EQ(d.progress->value(), 100);
        EXPECT_EQ(log_lines(d.detail).last(), QStringLiteral("导出线程异常: 连接中断"));
        EXPECT_TRUE(d.close_btn->isEnabled());
    }
}

// Log lines are shown exactly as sent, whatever markup or entities they hold.
TEST(ProgressLogTest, LinesAreShownAsPlainText) {
    // The last input holds a line break, so it shows as two log lines. Markup, entities and
    // leading spaces are all kept as sent.
    const QStringList lines = {"计算刷新范围: 2025-07-20 10:00:00 -> 2025-08-13 00:23:00",
                               "<b>粗体</b> & &amp; &gt;",
                               "  缩进 <i>",
                               "<html><body>x</body></html>",
                               "第一行\n第二行"};
    const QStringList shown = {"计算刷新范围: 2025-07-20 10:00:00 -> 2025-08-13 00:23:00",
                               "<b>粗体</b> & &amp; &gt;",
                               "  缩进 <i>",
                               "<html><body>x</body></html>",
                               "第一行",
                               "第二行"};
    ImportProgressDialog imp(vorn::Record{{"database_name", "vorn_b"}, {"zip_file", "pkg.zip"}});
    ExportProgressDialog exp("v", vorn::Record{{"start", "a"}, {"end", "b"}, {"output_dir", "o"}});
    for (const QString& line : lines) {
        emit imp.append_signal(line);
        emit exp.append_signal(line);
    }
    // No empty parts are skipped here, so the check also rules out stray blank lines in either
    // log.
    EXPECT_EQ(imp.detail->toPlainText().split('\n'), shown);
    EXPECT_EQ(exp.detail->toPlainText().split('\n'), shown);
}

TEST(ImportProgressTest, StagesErrorsAndLateLines) {
    const vorn::Record params{{"database_name", "vorn_new"}, {"zip_file", "/data/exports/pkg.zip"}};
    // A maximum of 0 makes the bar a busy indicator until the import completes. Neither a record
    // with an unknown stage nor one without a stage writes anything.
    ImportProgressDialog d(params);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("导入进度 - vorn_new"));
    EXPECT_EQ(d.summary->text(), QStringLiteral("数据库: vorn_new\n文件: pkg.zip"));
    EXPECT_EQ(d.progress->maximum(), 0);
    EXPECT_FALSE(d.close_btn->isEnabled());
    emit d.stage_signal(vorn::Record{{"stage", "nonsense"}});
    emit d.stage_signal(vorn::Record{{"summary", vorn::Record{}}});
    EXPECT_TRUE(d.detail->toPlainText().isEmpty());
    for (const char* s : {"creating_db", "validating_package", "connecting_new_db", "importing"})
        emit d.stage_signal(vorn::Record{{"stage", s}});
    EXPECT_FALSE(d.close_btn->isEnabled());
    // completed sets both the maximum and the value to 1 and enables Close.
    emit d.stage_signal(vorn::Record{{"stage", "completed"}});
    EXPECT_EQ(log_lines(d.detail),
              (QStringList{"创建数据库...", "验证导出包...", "连接新数据库...", "开始导入数据...", "导入完成"}));
    EXPECT_EQ(d.progress->maximum(), 1);
    EXPECT_EQ(d.progress->value(), 1);
    EXPECT_TRUE(d.close_btn->isEnabled());
    emit d.append_signal("连接已关闭");
    // A late line is logged, and a second completed logs "导入完成" again. Its summary adds nothing to
    // the log.
    emit d.stage_signal(vorn::Record{{"stage", "completed"}, {"summary", vorn::Record{{"status", "success"}}}});
    EXPECT_EQ(log_lines(d.detail).mid(5), (QStringList{"连接已关闭", "导入完成"}));

    // The summary shows only the file name, with no directory. An error after importing logs the
    // text behind "错误: ", enables Close and leaves the bar at 1.
    ImportProgressDialog bare(vorn::Record{{"database_name", "vorn_b"}, {"zip_file", "pkg.zip"}});
    EXPECT_EQ(bare.summary->text(), QStringLiteral("数据库: vorn_b\n文件: pkg.zip"));
    emit bare.stage_signal(vorn::Record{{"stage", "importing"}});
    emit bare.error_signal("导入出现错误: x");
    EXPECT_EQ(log_lines(bare.detail).last(), QStringLiteral("错误: 导入出现错误: x"));
    EXPECT_TRUE(bare.close_btn->isEnabled());
    EXPECT_EQ(bare.progress->value(), 1);
}
