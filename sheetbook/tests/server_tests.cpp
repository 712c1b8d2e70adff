// The browser against a server: every tab's load, newest and oldest rows,
// parallel loads and the refusal of a second load of one table, late results
// after a switch, cleanup while a statement runs, the retention save paths,
// failed loads, and what a switch leaves on show and lets write. Each test works in a scratch copy of the family template.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QScopeGuard>
#include <QTableView>
#include <QTextEdit>

#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pagedgrid/paginatedtablewidget.h"
#include "pointeditor/enhancedtagstablewidget.h"
#include "pointeditor/tagdescriptioneditdialog.h"
#include "sheetbook/catalogue.h"
#include "sheetbook/retentionconfigwidget.h"
#include "sheetbook/tabledataloader.h"
#include "sheetbook/tabletabwidget.h"
#include "test_support.h"

using namespace sheettest;

namespace {

// A family database with a few configuration rows and three weeks of samples
// (four weekly chunks) for tags 1 and 2, aggregates refreshed.
void fill(PGconn* c, const std::string& unit_name) {
    vorntest::exec(c, "INSERT INTO units (unit_id, unit_name, unit_name_zh) VALUES (1, '" + unit_name + "', '度'), "
                      "(2, 'bar', '巴')");
    vorntest::exec(c, "INSERT INTO metrics (metric_id, metric_name, metric_name_zh, unit_id) VALUES (1, 'temp', '温度', 1)");
    vorntest::exec(c, "INSERT INTO sources (source_id, source_name, status, protocol) "
                      "SELECT 1, 'plc', (enum_range(NULL::status_enum))[1], (enum_range(NULL::protocol_enum))[1]");
    vorntest::exec(c, "INSERT INTO tags (tag_id, tag_name, description) SELECT g, 'tag' || g, '{\"位置\": \"A\"}' "
                      "FROM generate_series(1, 3) g");
    vorntest::exec(c, "INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
                      "SELECT t, k, extract(epoch FROM t)::real / 1e6, 256 "
                      "FROM generate_series(timestamptz '2024-01-01 00:00:00+00', timestamptz '2024-01-21 23:00:00+00', "
                      "interval '1 hour') t, generate_series(1, 2) k");
    vorntest::refresh_aggregates(c);
}

// An open transaction of another session that holds a table locked, so that
// a load of it waits on the server until release().
class TableLock {
public:
    TableLock(const std::string& database, const std::string& table) : conn_(vorntest::connect(database)) {
        vorntest::exec(conn_.get(), "BEGIN");
        vorntest::exec(conn_.get(), "LOCK TABLE public." + table + " IN ACCESS EXCLUSIVE MODE");
    }
    ~TableLock() { release(); }
    void release() {
        if (conn_) vorntest::exec(conn_.get(), "ROLLBACK");
        conn_.reset();
    }

private:
    vorntest::Conn conn_;
};

class BrowserServer : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<vorntest::ScratchDatabase>("vorn_sheet");
        auto c = db_->connect();
        fill(c.get(), "celsius");
        connection_ = open_shared(db_->name());
    }
    void TearDown() override {
        pane_.cleanup();
        if (connection_) connection_->disconnect();
    }
    // Hands the database over with `table` as the current tab.
    void open_on(const QString& table) {
        pane_.tab_widget->setCurrentWidget(pane_.table_tabs.value(table));
        pane_.set_connection_params(vorntest::connection_params(db_->name()), connection_);
    }
    TableTabWidget* tab(const QString& table) { return pane_.table_tabs.value(table); }
    PaginatedTableWidget* paged(const QString& table) { return qobject_cast<PaginatedTableWidget*>(tab(table)->table_widget); }
    RetentionConfigWidget* retention_form() {
        return qobject_cast<RetentionConfigWidget*>(tab("global_retention_config")->table_widget);
    }

    LogCapture log_;
    std::unique_ptr<vorntest::ScratchDatabase> db_;
    std::shared_ptr<PostgreSQLConnection> connection_;
    VORNMultiTableWidget pane_;
};

}  // namespace

TEST_F(BrowserServer, EveryTabLoadsItsCatalogueColumns) {
    struct Case {
        const char* key;
        int min_rows, max_rows;
    };
    const std::vector<Case> cases{
        {"database_overview", 1, 1}, {"global_retention_config", 1, 1}, {"table_sizes", 5, 20},
        {"tsdata", 100, 100},        {"tsdata_minutely", 100, 100},     {"tsdata_hourly", 100, 100},
        {"tsdata_daily", 42, 42},    {"chunks", 4, 4},                  {"tags", 3, 3},
        {"sources", 1, 1},           {"metrics", 1, 1},                 {"units", 2, 2},
    };
    vorntest::Autopilot pilot;  // no box may come up
    open_on("database_overview");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The loader's own result: the catalogue's columns, in order.
        TableDataLoader loader(connection_, c.key, sheetbook::column_names(c.key),
                               sheetbook::is_time_series(c.key) ? 100 : sheetbook::refresh_limit(c.key).value_or(0),
                               true);
        QSignalSpy loaded(&loader, &TableDataLoader::data_loaded);
        QSignalSpy failed(&loader, &TableDataLoader::error_occurred);
        loader.start();
        ASSERT_TRUE(loader.wait(20000));
        ASSERT_EQ(failed.count(), 0) << failed.value(0).value(1).toString().toStdString();
        ASSERT_EQ(loaded.count(), 1);
        EXPECT_EQ(loaded[0][2].toStringList(), sheetbook::column_names(c.key));
        const int rows = int(loaded[0][1].value<SharedRows>()->size());
        EXPECT_GE(rows, c.min_rows);
        EXPECT_LE(rows, c.max_rows);

        // The same through the pane: the tab shows the rows and counts them.
        pane_.tab_widget->setCurrentWidget(tab(c.key));
        ASSERT_TRUE(load_ends(pane_, c.key));
        EXPECT_EQ(tab(c.key)->status_label->text(),
                  QStringLiteral("✅ %1 条记录，%2 个字段").arg(rows).arg(sheetbook::column_names(c.key).size()));
    }
    EXPECT_EQ(pane_.tab_refreshed.size(), 12);
}

// What the summary tabs show, as a server with the time-series extension and
// the stand-in both list it: the chunks view holds the chunks of tsdata and
// those of the aggregates' materialisation hypertables, the hypertables view
// tsdata only, and the size list the chunk tables that hold the rows while
// tsdata itself is as small as an empty table.
TEST_F(BrowserServer, SummaryTabsShowTheHypertableAndItsChunks) {
    // One dense week of a third tag makes one chunk of tsdata by far the
    // largest table; the aggregates are not refreshed again.
    auto c = db_->connect();
    vorntest::exec(c.get(), "INSERT INTO tsdata (time_stamp, tag_id, value) "
                            "SELECT t, 3, 1.5 FROM generate_series(timestamptz '2024-01-04 00:00:00+00', "
                            "timestamptz '2024-01-10 23:59:00+00', interval '1 minute') t");
    const auto tsdata_chunk = [&](const std::string& utc_start) {
        return vorntest::scalar(c.get(), "SELECT chunk_name FROM timescaledb_information.chunks "
                                         "WHERE hypertable_name = 'tsdata' AND range_start = '" + utc_start + "+00'");
    };
    const std::string dense = tsdata_chunk("2024-01-04 00:00:00");
    ASSERT_FALSE(dense.empty());

    vorntest::Autopilot pilot;
    open_on("database_overview");
    ASSERT_TRUE(load_ends(pane_, "database_overview"));
    const Rows overview = paged("database_overview")->get_table_data();
    ASSERT_EQ(overview.size(), 1u);
    EXPECT_EQ(overview[0][0].text(), db_->name());
    EXPECT_EQ(overview[0][6].text(), "1");  // hypertables: tsdata, not the materialisation hypertables
    // All chunks: tsdata's four weekly ones, and two of each aggregate, whose
    // chunks span ten weeks and whose three weeks of buckets cross the range
    // boundary of 2024-01-18.
    EXPECT_EQ(overview[0][7].text(), "10");
    EXPECT_EQ(overview[0][8].text(), "0");  // compressed

    // The chunks tab: tsdata's chunks only, newest first.
    pane_.tab_widget->setCurrentWidget(tab("chunks"));
    ASSERT_TRUE(load_ends(pane_, "chunks"));
    const Rows chunks = paged("chunks")->get_table_data();
    std::vector<std::string> names;
    for (const Row& r : chunks) names.push_back(r[0].text());
    const std::vector<std::string> expected = {tsdata_chunk("2024-01-18 00:00:00"), tsdata_chunk("2024-01-11 00:00:00"),
                                               dense, tsdata_chunk("2023-12-28 00:00:00")};
    EXPECT_EQ(names, expected);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0][1].text(), "false");
    EXPECT_GT(chunks[0][2].text(), chunks[1][2].text());  // newest first

    // The twenty largest tables: the chunk holding the dense week first;
    // tsdata, wherever it is listed, after every chunk of tsdata and with no
    // storage of its own.
    pane_.tab_widget->setCurrentWidget(tab("table_sizes"));
    ASSERT_TRUE(load_ends(pane_, "table_sizes"));
    const Rows sizes = paged("table_sizes")->get_table_data();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes[0][0].text(), dense);
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i][0].text() != "tsdata") continue;
        SCOPED_TRACE("tsdata at place " + std::to_string(i + 1));
        EXPECT_EQ(sizes[i][2].text(), "0 bytes");  // table_only
        for (size_t j = i + 1; j < sizes.size(); ++j)
            EXPECT_EQ(std::find(names.begin(), names.end(), sizes[j][0].text()), names.end()) << sizes[j][0].text();
    }
}

TEST_F(BrowserServer, NewestAndOldestRowsOfATimeSeriesTab) {
    vorntest::Autopilot pilot;
    QSignalSpy status(&pane_, &VORNMultiTableWidget::status_updated);
    open_on("tsdata");
    ASSERT_TRUE(load_ends(pane_, "tsdata"));
    Rows rows = paged("tsdata")->get_table_data();
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows.front()[0].text(), "2024-01-21 23:00:00");
    EXPECT_EQ(pane_.loader("tsdata")->limit_rows(), 100);
    EXPECT_TRUE(pane_.loader("tsdata")->order_desc());

    tab("tsdata")->refresh_old_btn->click();
    ASSERT_TRUE(load_ends(pane_, "tsdata"));
    rows = paged("tsdata")->get_table_data();
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows.front()[0].text(), "2024-01-01 00:00:00");
    QStringList texts;
    for (const QList<QVariant>& s : status) texts << s[0].toString();
    EXPECT_TRUE(texts.contains("加载 tsdata 最新100条..."));
    EXPECT_TRUE(texts.contains("加载 tsdata 最旧100条..."));
    EXPECT_EQ(texts.count("已加载 tsdata 表格"), 2);
}

TEST(SheetbookQuery, NamesAreQuotedIdentifiers) {
    auto c = vorntest::connect("postgres");
    const struct {
        const char* key;
        std::optional<int> limit;
        bool desc;
        const char* query;
    } cases[] = {
        {"tsdata", 100, true, R"(SELECT "time_stamp", "tag_id", "value", "value_quality" FROM public."tsdata" ORDER BY "time_stamp" DESC LIMIT 100)"},
        {"tsdata", 100, false, R"(SELECT "time_stamp", "tag_id", "value", "value_quality" FROM public."tsdata" ORDER BY "time_stamp" ASC LIMIT 100)"},
        {"tsdata_minutely", 100, true, R"(SELECT "bucket_minute", "tag_id", "first_value", "avg_value", "max_value", "min_value" FROM public."tsdata_minutely" ORDER BY "bucket_minute" DESC LIMIT 100)"},
        {"tsdata_hourly", 100, false, R"(SELECT "bucket_hour", "tag_id", "first_value", "avg_value", "max_value", "min_value" FROM public."tsdata_hourly" ORDER BY "bucket_hour" ASC LIMIT 100)"},
        {"tsdata_daily", 100, true, R"(SELECT "bucket_day", "tag_id", "first_value", "avg_value", "max_value", "min_value" FROM public."tsdata_daily" ORDER BY "bucket_day" DESC LIMIT 100)"},
        {"tags", std::nullopt, false, R"(SELECT "tag_id", "tag_name", "description", "is_deleted", "metric_id", "positive_error", "negative_error", "source_id", "source_tagname", "created_at", "updated_at" FROM public."tags" ORDER BY "tag_id" ASC)"},
        {"sources", std::nullopt, false, R"(SELECT "source_id", "source_name", "source_type", "interval_msec", "status", "protocol", "endpoint", "auth_config", "conn_policy", "created_at", "updated_at", "description" FROM public."sources" ORDER BY "source_id" ASC)"},
        {"metrics", std::nullopt, false, R"(SELECT "metric_id", "metric_name", "metric_name_zh", "unit_id", "description", "created_at", "updated_at" FROM public."metrics" ORDER BY "metric_id" ASC)"},
        {"units", std::nullopt, false, R"(SELECT "unit_id", "unit_name", "unit_name_zh", "description", "created_at", "updated_at" FROM public."units" ORDER BY "unit_id" ASC)"},
        {"global_retention_config", std::nullopt, false, R"(SELECT "id", "retention_months", "retention_days", "updated_at" FROM public."global_retention_config" ORDER BY "id" ASC)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.key);
        EXPECT_EQ(sheetbook::build_query(c.get(), k.key, sheetbook::column_names(k.key), k.limit, k.desc), k.query);
    }
    // Any name, reserved words included, stays one identifier.
    EXPECT_EQ(sheetbook::build_query(c.get(), "units", {"unit_id", "Unit Name", "a\"b", "order", "user"}, std::nullopt, false),
              R"(SELECT "unit_id", "Unit Name", "a""b", "order", "user" FROM public."units" ORDER BY "unit_id" ASC)");
    LogCapture log;
    EXPECT_EQ(sheetbook::build_query(c.get(), "units", {}, 5, true), R"(SELECT * FROM public."units" ORDER BY "unit_id" DESC LIMIT 5)");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"警告：units 表没有预定义列名，使用 SELECT *"}));
}

TEST_F(BrowserServer, TablesLoadSideBySideAndOneTableOnlyOnce) {
    vorntest::Autopilot pilot;
    open_on("database_overview");
    ASSERT_TRUE(load_ends(pane_, "database_overview"));
    TableLock lock(db_->name(), "units");
    pane_.refresh_single_table("units");
    ASSERT_TRUE(statement_waits_for_lock(db_->name()));
    pane_.refresh_single_table("metrics");
    EXPECT_TRUE(pane_.is_loading("units"));
    EXPECT_TRUE(pane_.is_loading("metrics"));
    EXPECT_FALSE(tab("units")->refresh_btn->isEnabled());

    TableDataLoader* first = pane_.loader("units");
    pilot.accept_message_box();
    pane_.refresh_single_table("units");
    ASSERT_EQ(pilot.captured_messages().size(), 1u);
    EXPECT_EQ(pilot.captured_messages()[0].title, "提示");
    EXPECT_EQ(pilot.captured_messages()[0].text, "units 表正在加载中，请稍候...");
    EXPECT_EQ(pane_.loader("units"), first);

    lock.release();
    ASSERT_TRUE(load_ends(pane_, "units"));
    ASSERT_TRUE(load_ends(pane_, "metrics"));
    EXPECT_EQ(paged("units")->row_count(), 2);
    EXPECT_EQ(paged("metrics")->row_count(), 1);
    EXPECT_TRUE(tab("units")->refresh_btn->isEnabled());
    // Once ended, the table loads again with a new loader.
    pane_.refresh_single_table("units");
    EXPECT_NE(pane_.loader("units"), nullptr);
    ASSERT_TRUE(load_ends(pane_, "units"));
}

TEST_F(BrowserServer, LoadOfTheEarlierDatabaseNeverReachesTheTab) {
    vorntest::ScratchDatabase other("vorn_sheet");
    {
        auto c = other.connect();
        fill(c.get(), "fahrenheit");
    }
    auto other_connection = open_shared(other.name());
    vorntest::Autopilot pilot;  // no refusal box, no error box
    TableLock lock(db_->name(), "units");
    open_on("units");
    ASSERT_TRUE(statement_waits_for_lock(db_->name()));

    pane_.set_connection_params(vorntest::connection_params(other.name()), other_connection);
    ASSERT_TRUE(vorntest::wait_until([&] {
        return !pane_.is_loading("units") && paged("units")->row_count() == 2;
    }));
    EXPECT_EQ(paged("units")->get_table_data()[0][1].text(), "fahrenheit");
    lock.release();
    // Nothing of the first database arrives later.
    vorntest::wait_until([] { return false; }, 300);
    EXPECT_EQ(paged("units")->get_table_data()[0][1].text(), "fahrenheit");
    EXPECT_TRUE(connection_->is_connected());
    EXPECT_EQ(connection_->execute_query("SELECT 1").formatted_rows.at(0).at(0), "1");
    pane_.cleanup();
    other_connection->disconnect();
}

TEST_F(BrowserServer, CleanupCancelsARunningStatementInsteadOfWaitingForIt) {
    vorntest::Autopilot pilot;
    TableLock lock(db_->name(), "tags");
    open_on("tags");
    ASSERT_TRUE(statement_waits_for_lock(db_->name()));
    pane_.refresh_single_table("sources");  // waits behind it for the connection
    QElapsedTimer clock;
    clock.start();
    pane_.cleanup();
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_FALSE(pane_.is_loading("tags"));
    EXPECT_EQ(pane_.loader("tags"), nullptr);
    EXPECT_TRUE(tab("tags")->progress_bar->isHidden());
    EXPECT_EQ(log_.lines.back(), "✓ VORNMultiTableWidget 资源清理完成");
    // The connection stays open and usable; a later load works once the table is free.
    EXPECT_EQ(connection_->execute_query("SELECT 1").formatted_rows.at(0).at(0), "1");
    lock.release();
    pane_.refresh_single_table("tags");
    ASSERT_TRUE(load_ends(pane_, "tags"));
    EXPECT_EQ(paged("tags")->row_count(), 3);
    vorntest::wait_until([] { return false; }, 200);  // no late result or box of the stopped loads
}

TEST_F(BrowserServer, FailedLoadIsShownInTheTabAndTheWindowStaysUsable) {
    {
        auto c = db_->connect();
        vorntest::exec(c.get(), "ALTER TABLE metrics DROP COLUMN metric_name_zh");
    }
    vorntest::Autopilot pilot;
    pilot.accept_message_box();
    QSignalSpy status(&pane_, &VORNMultiTableWidget::status_updated);
    open_on("metrics");
    ASSERT_TRUE(pilot.wait_all_answered(20000));
    ASSERT_TRUE(load_ends(pane_, "metrics"));
    ASSERT_EQ(pilot.captured_messages().size(), 1u);
    const vorntest::CapturedMessage& box = pilot.captured_messages()[0];
    EXPECT_EQ(box.title, "metrics 表错误");
    EXPECT_EQ(box.text.toStdString().rfind("metrics 表数据加载失败: 查询执行失败: ", 0), 0u) << box.text.toStdString();
    EXPECT_TRUE(box.text.contains("metric_name_zh"));
    EXPECT_EQ(tab("metrics")->status_label->text(), "❌ 加载失败");
    EXPECT_TRUE(tab("metrics")->refresh_btn->isEnabled());
    EXPECT_EQ(status.last()[0].toString(), "metrics 表格加载失败");

    pane_.tab_widget->setCurrentWidget(tab("units"));
    ASSERT_TRUE(load_ends(pane_, "units"));
    EXPECT_EQ(paged("units")->row_count(), 2);
}

TEST_F(BrowserServer, TagEditorWriteReloadsTheTagsTab) {
    vorntest::Autopilot pilot;
    open_on("tags");
    ASSERT_TRUE(load_ends(pane_, "tags"));
    auto* editor = qobject_cast<EnhancedTagsTableWidget*>(tab("tags")->table_widget);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->get_table_data()[1][3].text(), "false");
    pilot.answer_message_box(QMessageBox::Yes).accept_message_box();
    editor->batch_logical_delete({2});
    ASSERT_TRUE(pilot.all_answered());
    // The editor's reload request reaches the pane through the tab.
    ASSERT_TRUE(vorntest::wait_until([&] {
        return !pane_.is_loading("tags") && editor->get_table_data()[1][3].text() == "true";
    }));
    EXPECT_EQ(editor->row_count(), 3);
}

namespace {

// Whether a thread of this process is blocked taking `lock`: in the futex
// call on the mutex's word, which glibc keeps at the start of the mutex.
bool a_thread_waits_for(std::recursive_mutex& lock) {
    const auto word = reinterpret_cast<std::uintptr_t>(lock.native_handle());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // "number first-argument ..." while in a system call, else "running" or "-1 ...".
        std::ifstream in(task.path() / "syscall");
        long number = -1;
        std::string first;
        if (in >> number >> first && number == SYS_futex && std::stoull(first, nullptr, 16) == word) return true;
    }
    return false;
}

}  // namespace

TEST_F(BrowserServer, LoaderReportsAMissingOrClosedConnection) {
    struct Case {
        const char* what;
        bool connection;
        bool closed_before;  // closed before the load starts; else while it waits for the connection
        const char* error;
    };
    const Case cases[] = {
        {"no connection", false, false, "units 表数据加载失败: 数据库连接不可用"},
        {"closed before the load", true, true, "units 表数据加载失败: 数据库连接不可用"},
        {"closed after the load found it connected", true, false, "units 表数据加载失败: 数据库未连接"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<PostgreSQLConnection> connection = c.connection ? open_shared(db_->name()) : nullptr;
        if (c.closed_before) connection->disconnect();
        // Held here, the connection keeps the load waiting after its check.
        std::unique_lock<std::recursive_mutex> held;
        if (connection) held = std::unique_lock<std::recursive_mutex>(connection->statement_lock());
        TableDataLoader loader(connection, "units", sheetbook::column_names("units"));
        QSignalSpy progress(&loader, &TableDataLoader::progress_updated);
        QSignalSpy loaded(&loader, &TableDataLoader::data_loaded);
        QSignalSpy failed(&loader, &TableDataLoader::error_occurred);
        loader.start();
        // However the case ends, the loader gets the lock and ends before it is destroyed.
        const auto release = qScopeGuard([&] {
            if (held) held.unlock();
            loader.wait(5000);
        });
        if (connection && !c.closed_before) {
            // Past its check and waiting for the connection: then it is closed.
            // Only the loader takes the statement lock, and only after the check.
            ASSERT_TRUE(vorntest::wait_until([&] { return a_thread_waits_for(connection->statement_lock()); }, 10000));
            connection->disconnect();
        }
        if (held) held.unlock();
        ASSERT_TRUE(loader.wait(5000));
        ASSERT_EQ(progress.count(), 1);
        EXPECT_EQ(progress[0][1].toString(), "正在查询 units 表...");
        EXPECT_EQ(loaded.count(), 0);
        ASSERT_EQ(failed.count(), 1);
        EXPECT_EQ(failed[0][1].toString(), c.error);
    }
}

namespace {

// Answers the retention question: checks that No is its default, then clicks `answer`.
void answer_question(vorntest::Autopilot& pilot, QMessageBox::StandardButton answer, QString* text) {
    pilot.answer_next_modal<QMessageBox>([answer, text](QMessageBox* box) {
        EXPECT_EQ(box->windowTitle(), "确认修改");
        ASSERT_NE(box->defaultButton(), nullptr);
        EXPECT_EQ(box->standardButton(box->defaultButton()), QMessageBox::No);
        *text = box->text();
        vorntest::click_standard_button(box, answer);
    });
}

}  // namespace

TEST_F(BrowserServer, RetentionSavePaths) {
    vorntest::Autopilot pilot;
    open_on("global_retention_config");
    ASSERT_TRUE(load_ends(pane_, "global_retention_config"));
    RetentionConfigWidget* form = retention_form();
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->save_btn->isEnabled());
    const QString loaded_stamp = form->current_info->text();
    auto c = db_->connect();
    auto stored = [&] {
        return vorntest::scalar(c.get(), "SELECT retention_months || '/' || retention_days FROM global_retention_config");
    };
    const std::string before = stored();

    // Both zero: refused at once, no question.
    form->months_spin->setValue(0);
    form->days_spin->setValue(0);
    pilot.accept_message_box();
    form->save_btn->click();
    EXPECT_EQ(pilot.captured_messages().back().text, "月份和天数不能同时为0");

    // No: nothing written.
    QString question;
    form->months_spin->setValue(12);
    form->days_spin->setValue(15);
    answer_question(pilot, QMessageBox::No, &question);
    form->save_btn->click();
    EXPECT_EQ(question, "确定要将数据保留策略修改为：\n12 个月 + 15 天 吗？\n\n这将触发生效并可能立即删除过期数据。");
    EXPECT_EQ(stored(), before);

    // Yes: written, confirmed, reloaded once.
    answer_question(pilot, QMessageBox::Yes, &question);
    pilot.accept_message_box();
    QSignalSpy reload(tab("global_retention_config"), &TableTabWidget::refresh_requested);
    form->save_btn->click();
    EXPECT_EQ(pilot.captured_messages().back().title, "成功");
    EXPECT_EQ(pilot.captured_messages().back().text, "保留策略已更新");
    EXPECT_EQ(stored(), "12/15");
    EXPECT_EQ(reload.count(), 1);
    ASSERT_TRUE(load_ends(pane_, "global_retention_config"));
    EXPECT_EQ(form->months_spin->value(), 12);
    EXPECT_NE(form->current_info->text(), loaded_stamp);

    // A server error: the box names it, nothing reloads, the typed values stay.
    vorntest::exec(c.get(), "ALTER TABLE global_retention_config ADD CONSTRAINT few_days CHECK (retention_days <> 30)");
    form->days_spin->setValue(30);
    answer_question(pilot, QMessageBox::Yes, &question);
    pilot.accept_message_box();
    form->save_btn->click();
    EXPECT_EQ(pilot.captured_messages().back().title, "保存失败");
    EXPECT_EQ(pilot.captured_messages().back().text.toStdString().rfind("更新策略失败: 查询执行失败: ", 0), 0u)
        << pilot.captured_messages().back().text.toStdString();
    EXPECT_EQ(form->days_spin->value(), 30);
    EXPECT_EQ(stored(), "12/15");

    // No row to update: reported as a failure, not as success.
    vorntest::exec(c.get(), "DELETE FROM global_retention_config");
    form->days_spin->setValue(5);
    answer_question(pilot, QMessageBox::Yes, &question);
    pilot.accept_message_box();
    form->save_btn->click();
    EXPECT_EQ(pilot.captured_messages().back().title, "保存失败");
    EXPECT_TRUE(pilot.captured_messages().back().text.startsWith("更新策略失败: "));
    EXPECT_EQ(reload.count(), 1);
    EXPECT_EQ(vorntest::scalar(c.get(), "SELECT count(*) FROM global_retention_config"), "0");

    // The reload of an empty table: nothing to save.
    tab("global_retention_config")->refresh_btn->click();
    ASSERT_TRUE(load_ends(pane_, "global_retention_config"));
    EXPECT_EQ(form->current_info->text(), "无配置数据 (请检查表是否初始化)");
    EXPECT_FALSE(form->save_btn->isEnabled());
    EXPECT_TRUE(pilot.all_answered());
}

namespace {

// The form's numbers as shown ("" when it shows none) and whether it can be saved.
std::string shown(const RetentionConfigWidget& form) {
    return (form.months_spin->cleanText() + "/" + form.days_spin->cleanText() + " " +
            (form.save_btn->isEnabled() ? "save" : "no-save"))
        .toStdString();
}

}  // namespace

TEST_F(BrowserServer, RetentionFormShowsOnlyTheOpenDatabasesRow) {
    vorntest::ScratchDatabase other("vorn_sheet");
    auto other_c = other.connect();
    vorntest::exec(other_c.get(), "UPDATE global_retention_config SET retention_months = 3, retention_days = 20");
    auto c = db_->connect();
    vorntest::exec(c.get(), "UPDATE global_retention_config SET retention_months = 6, retention_days = 0");
    auto other_connection = open_shared(other.name());
    RetentionConfigWidget* form = retention_form();
    ASSERT_NE(form, nullptr);
    vorntest::Autopilot pilot;

    open_on("global_retention_config");
    ASSERT_TRUE(load_ends(pane_, "global_retention_config"));
    EXPECT_EQ(shown(*form), "6/0 save");
    const QString first_stamp = form->current_info->text();

    // A switch whose row has not arrived yet: nothing of the first database
    // on show, and Save stays disabled until the row of the second is there.
    {
        TableLock lock(other.name(), "global_retention_config");
        pane_.set_connection_params(vorntest::connection_params(other.name()), other_connection);
        ASSERT_TRUE(statement_waits_for_lock(other.name()));
        EXPECT_EQ(shown(*form), "/ no-save");
        EXPECT_EQ(form->current_info->text(), "-");
        EXPECT_FALSE(form->months_spin->isEnabled());
        form->save_btn->click();  // disabled: no question, nothing written
        lock.release();
        ASSERT_TRUE(load_ends(pane_, "global_retention_config"));
    }
    EXPECT_EQ(shown(*form), "3/20 save");
    EXPECT_TRUE(form->months_spin->isEnabled());

    // A load that fails: no values from any earlier load stay.
    vorntest::exec(other_c.get(), "ALTER TABLE global_retention_config RENAME COLUMN retention_days TO days_kept");
    pilot.accept_message_box();
    tab("global_retention_config")->refresh_btn->click();
    ASSERT_TRUE(pilot.wait_all_answered(20000));
    ASSERT_TRUE(load_ends(pane_, "global_retention_config"));
    EXPECT_EQ(pilot.captured_messages().back().title, "global_retention_config 表错误");
    EXPECT_EQ(shown(*form), "/ no-save");
    EXPECT_EQ(form->current_info->text(), "-");
    EXPECT_NE(form->current_info->text(), first_stamp);
    EXPECT_EQ(vorntest::scalar(other_c.get(), "SELECT retention_months FROM global_retention_config"), "3");
    pane_.cleanup();
    other_connection->disconnect();
}

TEST_F(BrowserServer, RetentionSaveThatCannotHaveTheConnectionGivesUp) {
    vorntest::Autopilot pilot;
    open_on("global_retention_config");
    ASSERT_TRUE(load_ends(pane_, "global_retention_config"));
    RetentionConfigWidget* form = retention_form();
    ASSERT_NE(form, nullptr);
    auto c = db_->connect();
    const std::string before =
        vorntest::scalar(c.get(), "SELECT retention_months || '/' || retention_days FROM global_retention_config");
    form->write_wait = std::chrono::milliseconds(300);

    // The load of units waits on the server and holds the shared connection meanwhile.
    TableLock lock(db_->name(), "units");
    pane_.refresh_single_table("units");
    ASSERT_TRUE(statement_waits_for_lock(db_->name()));
    form->months_spin->setValue(1);
    form->days_spin->setValue(2);
    pilot.answer_message_box(QMessageBox::Yes);
    pilot.accept_message_box();
    QSignalSpy reload(form, &RetentionConfigWidget::refresh_requested);
    form->save_btn->click();
    ASSERT_TRUE(pilot.all_answered());
    const vorntest::CapturedMessage& box = pilot.captured_messages().back();
    EXPECT_EQ(box.title, "保存失败");
    EXPECT_EQ(box.text, "更新策略失败: 数据库忙，等待超过 0.3 秒，已放弃：未写入任何数据");
    EXPECT_EQ(box.text_format, Qt::PlainText);
    EXPECT_EQ(reload.count(), 0);
    EXPECT_EQ(form->months_spin->value(), 1);  // the typed values stay for another try

    lock.release();
    ASSERT_TRUE(load_ends(pane_, "units"));
    EXPECT_EQ(vorntest::scalar(c.get(), "SELECT retention_months || '/' || retention_days FROM global_retention_config"),
              before);
}


namespace {

// tag_id:is_deleted:description of every tag, in id order.
std::string tag_rows(PGconn* c) {
    return vorntest::scalar(c, "SELECT string_agg(tag_id || ':' || is_deleted || ':' || coalesce(description::text, '-'), "
                               "' ' ORDER BY tag_id) FROM public.tags");
}

// A second family database B beside the fixture's A, with the same tag ids.
class SwitchServer : public BrowserServer {
protected:
    void SetUp() override {
        BrowserServer::SetUp();
        b_ = std::make_unique<vorntest::ScratchDatabase>("vorn_sheet");
        b_check_ = b_->connect();
        fill(b_check_.get(), "fahrenheit");
        vorntest::exec(b_check_.get(), "UPDATE tags SET description = '{\"位置\": \"B\"}', is_deleted = (tag_id = 2)");
        b_connection_ = open_shared(b_->name());
    }
    void TearDown() override {
        BrowserServer::TearDown();
        b_connection_->disconnect();
    }
    void switch_to_a() { pane_.set_connection_params(vorntest::connection_params(db_->name()), connection_); }
    void switch_to_b() { pane_.set_connection_params(vorntest::connection_params(b_->name()), b_connection_); }
    EnhancedTagsTableWidget* editor() { return qobject_cast<EnhancedTagsTableWidget*>(tab("tags")->table_widget); }

    std::unique_ptr<vorntest::ScratchDatabase> b_;
    vorntest::Conn b_check_;
    std::shared_ptr<PostgreSQLConnection> b_connection_;
};

}  // namespace

// The tab titled B never shows A's rows: on the switch every tab empties,
// and a load of B that waits and then fails leaves it empty.
TEST_F(SwitchServer, SwitchEmptiesEveryTabAndAFailedLoadLeavesThemEmpty) {
    {
        auto a = db_->connect();  // two pages of tags in A
        vorntest::exec(a.get(), "INSERT INTO tags (tag_id, tag_name) SELECT g, 'tag' || g FROM generate_series(4, 30) g");
    }
    struct Case {
        const char* what;
        // Ends B's waiting load of tags; `lock` holds B's tags table.
        std::function<void(vorntest::Conn& lock)> end_load;
        const char* error;  // what the error box says
    };
    const Case cases[] = {
        {"cancelled on the server",
         [&](vorntest::Conn&) {
             auto admin = vorntest::connect("postgres");
             vorntest::exec(admin.get(), "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE wait_event_type = "
                                         "'Lock' AND datname = '" + b_->name() + "'");
         },
         "canceling statement"},
        {"failed: the table changed meanwhile",
         [&](vorntest::Conn& lock) {
             vorntest::exec(lock.get(), "ALTER TABLE public.tags DROP COLUMN source_tagname");
             vorntest::exec(lock.get(), "COMMIT");
         },
         "source_tagname"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorntest::Autopilot pilot(20000);
        // A on show: units loaded, tags on page 2.
        pane_.tab_widget->setCurrentWidget(tab("units"));
        switch_to_a();
        ASSERT_TRUE(load_ends(pane_, "units"));
        pane_.tab_widget->setCurrentWidget(tab("tags"));
        ASSERT_TRUE(load_ends(pane_, "tags"));
        editor()->goto_page(2);
        ASSERT_EQ(editor()->row_count(), 30);
        ASSERT_EQ(editor()->current_page_number(), 2);
        ASSERT_EQ(paged("units")->row_count(), 2);

        auto lock = b_->connect();
        vorntest::exec(lock.get(), "BEGIN");
        vorntest::exec(lock.get(), "LOCK TABLE public.tags IN ACCESS EXCLUSIVE MODE");
        QSignalSpy status(&pane_, &VORNMultiTableWidget::status_updated);
        switch_to_b();
        ASSERT_TRUE(statement_waits_for_lock(b_->name()));
        // While B's load waits: nothing of A anywhere.
        EXPECT_EQ(editor()->row_count(), 0);
        EXPECT_EQ(editor()->current_page_number(), 1);
        EXPECT_EQ(editor()->page_label->text(), "第 1 页 / 共 1 页 (总计 0 条记录)");
        EXPECT_FALSE(tab("tags")->status_label->text().startsWith("✅")) << tab("tags")->status_label->text().toStdString();
        EXPECT_EQ(paged("units")->row_count(), 0);
        EXPECT_EQ(tab("units")->status_label->text(), "已连接数据库，可以开始加载数据");

        pilot.accept_message_box();
        c.end_load(lock);
        ASSERT_TRUE(pilot.wait_all_answered(20000));
        ASSERT_TRUE(load_ends(pane_, "tags"));
        EXPECT_EQ(pilot.captured_messages().back().title, "tags 表错误");
        EXPECT_TRUE(pilot.captured_messages().back().text.contains(c.error))
            << pilot.captured_messages().back().text.toStdString();
        EXPECT_EQ(editor()->row_count(), 0);
        EXPECT_EQ(editor()->current_page_number(), 1);
        EXPECT_EQ(tab("tags")->status_label->text(), "❌ 加载失败");
        EXPECT_EQ(status.last()[0].toString().toStdString(), "tags 表格加载失败");
        for (const QList<QVariant>& s : status) EXPECT_NE(s[0].toString().toStdString(), "已加载 tags 表格");
        EXPECT_EQ(paged("units")->row_count(), 0);
    }
}

// An edit, a delete or a restore begun on A's rows writes nothing once B is
// open, even when B's rows with the same ids are on show by then.
TEST_F(SwitchServer, WriteBegunOnTheEarlierDatabaseWritesNothing) {
    auto a = db_->connect();
    vorntest::exec(a.get(), "UPDATE tags SET is_deleted = (tag_id = 2)");
    const std::string a_before = tag_rows(a.get());
    const std::string b_before = tag_rows(b_check_.get());
    const QString refused = QString::fromUtf8(EnhancedTagsTableWidget::kRowsNotFromOpenDatabase);
    pane_.resize(1280, 800);
    pane_.show();
    // B opened and loaded while the question or the dialog is up.
    const auto open_b = [&] {
        switch_to_b();
        ASSERT_TRUE(load_ends(pane_, "tags"));
        ASSERT_EQ(editor()->row_count(), 3);
    };
    struct Case {
        const char* what;
        int row;                    // A's row the menu is opened on
        std::vector<QString> menu;  // the entries chosen
        bool dialog;                // the description dialog, else the Yes/No question
        QString box_title;
        QString box_text;
    };
    const Case cases[] = {
        {"edit", 0, {"✏️ 编辑描述 - tag1"}, true, "更新失败", "更新描述失败:\n" + refused},
        {"delete", 0, {"📋 Tags批量操作 (1 个标签)", "🗑️ 标记删除 (1 个标签)"}, false, "操作失败", "删除操作失败:\n" + refused},
        {"restore", 1, {"📋 Tags批量操作 (1 个标签)", "♻️ 恢复标签 (1 个标签)"}, false, "操作失败", "恢复操作失败:\n" + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open_on("tags");
        ASSERT_TRUE(load_ends(pane_, "tags"));
        EnhancedTagsTableWidget* w = editor();
        w->table->selectionModel()->select(w->table_model->index(c.row, 0),
                                           QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        int refreshes = 0;
        const QMetaObject::Connection counted =
            QObject::connect(w, &EnhancedTagsTableWidget::refresh_requested, &pane_, [&] { ++refreshes; });
        vorntest::Autopilot pilot(20000);
        for (const QString& entry : c.menu) pilot.choose_menu_action(entry);
        if (c.dialog) {
            pilot.answer_next_modal<TagDescriptionEditDialog>([&](TagDescriptionEditDialog* d) {
                d->description_edit->setPlainText("{\"位置\": \"typed for A\"}");
                open_b();
                d->save_btn->click();
            });
        } else {
            pilot.answer_next_modal<QMessageBox>([&](QMessageBox* box) {
                open_b();
                vorntest::click_standard_button(box, QMessageBox::Yes);
            });
        }
        pilot.accept_message_box();
        w->show_context_menu(w->table->visualRect(w->table_model->index(c.row, 1)).center());
        ASSERT_TRUE(pilot.wait_all_answered(20000));
        const vorntest::CapturedMessage& box = pilot.captured_messages().back();
        EXPECT_EQ(box.title, c.box_title);
        EXPECT_EQ(box.text, c.box_text);
        EXPECT_EQ(refreshes, 0);
        QObject::disconnect(counted);
        EXPECT_EQ(tag_rows(b_check_.get()), b_before);
        EXPECT_EQ(tag_rows(a.get()), a_before);
    }
}
