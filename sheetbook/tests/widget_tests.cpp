// The browser's widgets without a server: the pane's tab set, the pages'
// buttons and signals, their status texts, the refusals of the load
// requests, and the retention form's reading of a loaded row.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>

#include <string>
#include <vector>

#include "pagedgrid/paginatedtablewidget.h"
#include "pointeditor/enhancedtagstablewidget.h"
#include "sheetbook/catalogue.h"
#include "sheetbook/retentionconfigwidget.h"
#include "sheetbook/tabletabwidget.h"
#include "sheetbook/vornmultitablewidget.h"
#include "vorn/linesink.h"
#include "vorntest/autopilot.h"
#include "vorntest/logcapture.h"

namespace {

using vorntest::LogCapture;

// Copies the text matrix into the Rows type the widgets take; the retention cases use the cell
// text "[null]" to stand for a missing value.
Rows text_rows(std::vector<std::vector<std::string>> texts) { return rows_from_texts(std::move(texts)); }

// Builds a connection record with only host and database set and every other field left at its
// default; an empty database name is announced as "unknown" in the pane's status.
ConnectionParams record(const std::string& database) {
    ConnectionParams p;
    p.host = "localhost";
    p.database = database;
    return p;
}

}  // namespace

// Checks the pane's twelve tabs against the catalogue by position: the title, the tooltip, the
// page stored under the table key, and the initial status line. Tab switches before any record
// must not emit status, mark a tab refreshed or create a loader.
TEST(SheetbookPane, TwelveTabsInCatalogueOrderAndNothingLoads) {
    LogCapture log;
    VORNMultiTableWidget pane;
    QSignalSpy status(&pane, &VORNMultiTableWidget::status_updated);
    ASSERT_EQ(pane.tab_widget->count(), 12);
    for (int i = 0; i < 12; ++i) {
        const sheetbook::TableConfig& c = sheetbook::table_configs[size_t(i)];
        SCOPED_TRACE(c.table_name.toStdString());
        EXPECT_EQ(pane.tab_widget->tabText(i), c.tab_title);
        EXPECT_EQ(pane.tab_widget->tabToolTip(i), c.description);
        EXPECT_EQ(pane.table_tabs.value(c.table_name), pane.tab_widget->widget(i));
        EXPECT_EQ(pane.table_tabs.value(c.table_name)->status_label->text(), "表格已就绪，等待数据库连接...");
    }
    EXPECT_EQ(pane.tab_widget->currentIndex(), 0);
    // Before any database is set the title shows this literal text, spelling included.
    EXPECT_EQ(pane.title_label->text(), QString::fromUtf8("🐈\u200d⬛ unknow_table"));
    // Tab changes before any record start nothing and say nothing.
    pane.tab_widget->setCurrentIndex(3);
    pane.tab_widget->setCurrentIndex(8);
    EXPECT_EQ(status.count(), 0);
    EXPECT_TRUE(pane.tab_refreshed.isEmpty());
    EXPECT_EQ(pane.loader("tsdata"), nullptr);
    // The markup in the name must be shown as typed, which is why the label's format is also
    // checked to be plain text.
    pane.set_database_title("vorn_<b>x</b>");
    EXPECT_EQ(pane.title_label->text(), QString::fromUtf8("🐈\u200d⬛ vorn_<b>x</b>"));
    EXPECT_EQ(pane.title_label->textFormat(), Qt::PlainText);
}

// Walks every catalogue entry: time-series pages get the new and old buttons instead of the single
// refresh button, and other pages get only the refresh button. The retention page hosts its own
// form. The tags page's editor must still cast to the paginated grid, because the else branch
// asserts it for every non-retention key.
TEST(SheetbookPane, HostedWidgetsAndButtonsByKind) {
    VORNMultiTableWidget pane;
    for (const sheetbook::TableConfig& c : sheetbook::table_configs) {
        SCOPED_TRACE(c.table_name.toStdString());
        TableTabWidget* tab = pane.table_tabs.value(c.table_name);
        const bool series = sheetbook::is_time_series(c.table_name);
        EXPECT_EQ(tab->refresh_btn == nullptr, series);
        EXPECT_EQ(tab->refresh_new_btn != nullptr, series);
        EXPECT_EQ(tab->refresh_old_btn != nullptr, series);
        if (c.table_name == "global_retention_config") {
            EXPECT_NE(qobject_cast<RetentionConfigWidget*>(tab->table_widget), nullptr);
        } else {
            EXPECT_EQ(qobject_cast<EnhancedTagsTableWidget*>(tab->table_widget) != nullptr, c.table_name == "tags");
            auto* paged = qobject_cast<PaginatedTableWidget*>(tab->table_widget);
            ASSERT_NE(paged, nullptr);
            EXPECT_EQ(paged->header_list(), sheetbook::TABLE_HEADERS.value(c.table_name));
        }
    }
    // The table label, the button captions and the batch size shown on them are fixed strings.
    EXPECT_EQ(pane.table_tabs.value("tsdata")->table_label->text(), QString::fromUtf8("🪢 Tsdata 表"));
    EXPECT_EQ(pane.table_tabs.value("tsdata")->refresh_new_btn->text(), QString::fromUtf8("📈 新100条"));
    EXPECT_EQ(pane.table_tabs.value("tsdata")->refresh_old_btn->text(), QString::fromUtf8("📉 旧100条"));
    EXPECT_EQ(pane.table_tabs.value("units")->refresh_btn->text(), QString::fromUtf8("🔄 刷新"));
}

// The three keys cover a time-series page, a plain table and the retention page, so both button
// layouts are checked. The ordered signal carries the key and true for newer rows or false for
// older rows.
TEST(SheetbookTab, ButtonsEmitRequestsAndLoadingTogglesExactlyThem) {
    for (const char* key : {"tsdata_hourly", "units", "global_retention_config"}) {
        SCOPED_TRACE(key);
        TableTabWidget tab(key);
        QSignalSpy plain(&tab, &TableTabWidget::refresh_requested);
        QSignalSpy ordered(&tab, &TableTabWidget::refresh_with_order_requested);
        std::vector<QPushButton*> buttons;
        if (sheetbook::is_time_series(key)) {
            tab.refresh_new_btn->click();
            tab.refresh_old_btn->click();
            ASSERT_EQ(ordered.count(), 2);
            EXPECT_EQ(ordered[0], (QVariantList{QString(key), true}));
            EXPECT_EQ(ordered[1], (QVariantList{QString(key), false}));
            EXPECT_EQ(plain.count(), 0);
            buttons = {tab.refresh_new_btn, tab.refresh_old_btn};
        } else {
            tab.refresh_btn->click();
            ASSERT_EQ(plain.count(), 1);
            EXPECT_EQ(plain[0], (QVariantList{QString(key)}));
            EXPECT_EQ(ordered.count(), 0);
            buttons = {tab.refresh_btn};
        }
        // Loading shows an indeterminate bar, since a maximum of 0 means busy, and disables only
        // the buttons of that page's kind.
        tab.set_loading(true);
        EXPECT_FALSE(tab.progress_bar->isHidden());
        EXPECT_EQ(tab.progress_bar->maximum(), 0);
        EXPECT_EQ(tab.status_label->text(), "正在加载...");
        for (QPushButton* b : buttons) EXPECT_FALSE(b->isEnabled());
        // A status set while loading must survive the end of loading, so set_loading(false) does
        // not overwrite the text.
        tab.update_status("已获取 3 条记录");
        tab.set_loading(false);
        EXPECT_TRUE(tab.progress_bar->isHidden());
        EXPECT_EQ(tab.status_label->text(), "已获取 3 条记录");
        for (QPushButton* b : buttons) EXPECT_TRUE(b->isEnabled());
    }
}

// Worked case: a reload with 99 rows after going to page 3 of 100 rows must keep page 3 rather
// than jump back to the first page.
TEST(SheetbookTab, RowsKeepThePageAndAreCounted) {
    TableTabWidget tab("units");
    auto* paged = qobject_cast<PaginatedTableWidget*>(tab.table_widget);
    std::vector<std::vector<std::string>> texts;
    for (int i = 0; i < 100; ++i) texts.push_back({std::to_string(i), "u" + std::to_string(i)});
    tab.set_tab_data(text_rows(texts), {"unit_id", "unit_name"});
    paged->goto_page(3);
    texts.pop_back();
    tab.set_tab_data(text_rows(texts), {"unit_id", "unit_name"});
    EXPECT_EQ(paged->current_page_number(), 3);
    EXPECT_EQ(tab.status_label->text(), "✅ 99 条记录，2 个字段");
    // The field count comes from the column list, not the rows: no rows with the six units columns
    // reads "0 条记录，6 个字段".
    tab.set_tab_data({}, sheetbook::column_names("units"));
    EXPECT_EQ(tab.status_label->text(), "✅ 0 条记录，6 个字段");
    EXPECT_EQ(paged->row_count(), 0);
}

TEST(SheetbookTab, FailedLoadIsShownInTheStatusLineAndABox) {
    TableTabWidget tab("metrics");
    // Autopilot answers modal boxes that are queued in advance, one accept per box the code is
    // expected to raise, and records each box's title, text, format and icon.
    vorntest::Autopilot pilot;
    pilot.accept_message_box();
    tab.set_loading(true);
    // The message contains markup on purpose; the box must show it as plain text, with the table
    // key in its title and a critical icon.
    tab.show_error("metrics 表数据加载失败: 查询执行失败: <b>column</b> does not exist");
    tab.set_loading(false);
    ASSERT_EQ(pilot.captured_messages().size(), 1u);
    const vorntest::CapturedMessage& box = pilot.captured_messages()[0];
    EXPECT_EQ(box.title, "metrics 表错误");
    EXPECT_EQ(box.text, "metrics 表数据加载失败: 查询执行失败: <b>column</b> does not exist");
    EXPECT_EQ(box.text_format, Qt::PlainText);
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(tab.status_label->text(), "❌ 加载失败");
    // After a failure the status keeps the failure text even though loading ends, and the button
    // is enabled again for a retry.
    EXPECT_TRUE(tab.refresh_btn->isEnabled());
}

// Setting a record keeps a copy of the parameters on the tab, replaces the status line and logs
// exactly one line naming the table.
TEST(SheetbookTab, RecordIsKeptAndAnnounced) {
    LogCapture log;
    TableTabWidget tab("sources");
    tab.set_connection_params(record("vorn_a"));
    EXPECT_EQ(tab.status_label->text(), "已连接数据库，可以开始加载数据");
    ASSERT_TRUE(tab.connection_params.has_value());
    EXPECT_EQ(tab.connection_params->database, "vorn_a");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"✓ sources 表已设置连接参数"}));
}

// Without any record, both load routes refuse with one box each and emit no pane status.
TEST(SheetbookPane, RequestsWithoutRecordOrConnectionAreRefused) {
    LogCapture log;
    VORNMultiTableWidget pane;
    QSignalSpy status(&pane, &VORNMultiTableWidget::status_updated);
    {
        vorntest::Autopilot pilot;
        pilot.accept_message_box();
        pilot.accept_message_box();
        pane.refresh_single_table("units");
        pane.refresh_single_table_with_order("tsdata", true);
        ASSERT_EQ(pilot.captured_messages().size(), 2u);
        for (const auto& m : pilot.captured_messages()) {
            EXPECT_EQ(m.title, "错误");
            EXPECT_EQ(m.text, "请先设置数据库连接参数");
        }
    }
    EXPECT_EQ(status.count(), 0);
    {
        // A record without a connection, as a host that failed to connect gives it:
        // the automatic load of the current tab is refused, and so is every later one.
        vorntest::Autopilot pilot;
        pilot.accept_message_box().accept_message_box();
        // A null connection makes the pane announce the record and then try the current tab at
        // once, which is why the first tab is already marked refreshed.
        pane.set_connection_params(record(""), nullptr);
        // Index 9 is the sources page; visiting it triggers its automatic load, which is refused
        // like the first, so there are two boxes in all.
        pane.tab_widget->setCurrentIndex(9);
        ASSERT_EQ(pilot.captured_messages().size(), 2u);
        for (const auto& m : pilot.captured_messages()) EXPECT_EQ(m.text, "数据库长连接不可用，请重新连接");
    }
    // At least the two announcements are expected, in this order: connected, then the automatic
    // load of sources.
    ASSERT_GE(status.count(), 2);
    EXPECT_EQ(status[0][0].toString(), "已连接到数据库: unknown (长连接)，正在刷新当前表格...");
    EXPECT_EQ(status[1][0].toString(), "自动加载 sources...");
    EXPECT_TRUE(pane.tab_refreshed.contains("database_overview"));
    EXPECT_TRUE(pane.tab_refreshed.contains("sources"));
    EXPECT_FALSE(pane.is_loading("sources"));
    // A second visit does not ask again; a time-series key on the plain route is ignored silently.
    pane.tab_widget->setCurrentIndex(0);
    pane.tab_widget->setCurrentIndex(9);
    // The count stays at two because a tab already in tab_refreshed is not loaded automatically
    // again.
    EXPECT_EQ(status.count(), 2);
    // The pane passes the record down to every page, even when the connection is null.
    for (const sheetbook::TableConfig& c : sheetbook::table_configs)
        EXPECT_EQ(pane.table_tabs.value(c.table_name)->status_label->text(), "已连接数据库，可以开始加载数据");
}

// The tag editor's own reload signal reaches the page only after a record has been set. Three
// records must still give a single forwarded request, so the link is made once, and the editor
// holds the latest record.
TEST(SheetbookTab, TagEditorReloadIsForwardedOnceWhateverTheRecordCount) {
    LogCapture log;
    TableTabWidget tab("tags");
    auto* editor = qobject_cast<EnhancedTagsTableWidget*>(tab.table_widget);
    ASSERT_NE(editor, nullptr);
    QSignalSpy plain(&tab, &TableTabWidget::refresh_requested);
    emit editor->refresh_requested();  // before any record it reaches nobody
    EXPECT_EQ(plain.count(), 0);
    for (int i = 0; i < 3; ++i) tab.set_connection_params(record("vorn_" + std::to_string(i)));
    ASSERT_TRUE(editor->database_connection_params().has_value());
    EXPECT_EQ(editor->database_connection_params()->database, "vorn_2");
    emit editor->refresh_requested();
    ASSERT_EQ(plain.count(), 1);
    EXPECT_EQ(plain[0][0].toString(), "tags");
    // The other pages leave their widget alone.
    TableTabWidget units("units");
    units.set_connection_params(record("vorn_a"));
    EXPECT_FALSE(qobject_cast<PaginatedTableWidget*>(units.table_widget)->database_connection_params().has_value());
}

// Each case starts the spins at 3 and 4, so an unchanged 3 or 4 shows that the form did not take a
// value. Months are clamped to 0..1200 and days to 0..365: 1500 becomes 1200, -5 becomes 0 and 400
// becomes 365. The text " +30 " parses as 30.
TEST(SheetbookRetention, RowFillsTheForm) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> rows;
        std::optional<QStringList> columns;
        int months, days;
        QString info;
        bool save_enabled;
        std::vector<std::string> log;
    };
    const QString stamp = "2025-01-02 03:04:05";
    // Without column names a row reads as enabled, months, days and stamp; only the first row
    // counts. A null number leaves both spins, disables save and logs one parse line. A short row
    // sets months 11 but leaves days 4, shows "-" and disables save. With names, months at index 3
    // gives 12, days at index 2 gives 5 and updated_at gives "2025". Without a months name, the
    // result equals the positional reading.
    const std::vector<Case> cases{
        {"plain row", {{"true", "6", "0", stamp.toStdString()}}, {}, 6, 0, stamp, true, {}},
        {"two rows: first counts", {{"true", "7", "8", "a"}, {"true", "1", "1", "b"}}, {}, 7, 8, "a", true, {}},
        {"months above range", {{"true", "1500", " +30 ", "[null]"}}, {}, 1200, 30, "[null]", true, {}},
        {"negative", {{"true", "-5", "400", "x"}}, {}, 0, 365, "x", true, {}},
        {"null months", {{"true", "[null]", "9", "x"}}, {}, 3, 4,
         "解析错误: 不是有效的整数: '[null]'", false, {"解析配置数据失败: 不是有效的整数: '[null]'"}},
        {"null days", {{"true", "9", "[null]", "x"}}, {}, 9, 4,
         "解析错误: 不是有效的整数: '[null]'", false, {"解析配置数据失败: 不是有效的整数: '[null]'"}},
        {"short row", {{"true", "11"}}, {}, 11, 4, "-", false, {}},
        {"columns name the positions", {{"x", "2025", "5", "12"}},
         QStringList{"id", "updated_at", "retention_days", "retention_months"}, 12, 5, "2025", true, {}},
        {"columns without months: defaults", {{"x", "2", "3", "t"}},
         QStringList{"id", "updated_at", "retention_days"}, 2, 3, "t", true, {}},
        {"no rows", {}, {}, 3, 4, "无配置数据 (请检查表是否初始化)", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RetentionConfigWidget w;
        w.months_spin->setValue(3);
        w.days_spin->setValue(4);
        LogCapture log;
        w.set_table_data(text_rows(c.rows), true, c.columns);
        EXPECT_EQ(w.months_spin->value(), c.months);
        EXPECT_EQ(w.days_spin->value(), c.days);
        EXPECT_EQ(w.current_info->text(), c.info);
        EXPECT_EQ(w.save_btn->isEnabled(), c.save_enabled);
        EXPECT_EQ(log.lines, c.log);
    }
}

// Emptying the form blanks both spin texts, shows "-" and disables the spins and save. A later row
// must undo all of this, even when its values equal the spins' minimum.
TEST(SheetbookRetention, EmptiedFormShowsNoNumberUntilTheNextRow) {
    RetentionConfigWidget w;
    w.set_table_data(text_rows({{"true", "6", "0", "a"}}), true);
    ASSERT_TRUE(w.save_btn->isEnabled());
    w.show_no_values();
    EXPECT_EQ(w.months_spin->cleanText(), "");
    EXPECT_EQ(w.days_spin->cleanText(), "");
    EXPECT_EQ(w.current_info->text(), "-");
    EXPECT_FALSE(w.months_spin->isEnabled());
    EXPECT_FALSE(w.save_btn->isEnabled());
    // A row of zeros is shown as such, not as the emptied form.
    w.set_table_data(text_rows({{"true", "0", "0", "b"}}), true);
    EXPECT_EQ(w.months_spin->cleanText(), "0");
    EXPECT_EQ(w.days_spin->cleanText(), "0");
    EXPECT_TRUE(w.days_spin->isEnabled());
    EXPECT_TRUE(w.save_btn->isEnabled());
}

// A new form starts with save disabled. Calling save_policy directly without a connection shows
// one "数据库未连接" box before anything else and requests no reload.
TEST(SheetbookRetention, SaveWithoutConnectionIsRefusedFirst) {
    RetentionConfigWidget w;
    EXPECT_FALSE(w.save_btn->isEnabled());
    EXPECT_EQ(w.months_spin->maximum(), 1200);
    EXPECT_EQ(w.days_spin->maximum(), 365);
    EXPECT_EQ(w.months_spin->suffix(), " 个月");
    QSignalSpy refresh(&w, &RetentionConfigWidget::refresh_requested);
    vorntest::Autopilot pilot;
    pilot.accept_message_box();
    w.save_policy();
    ASSERT_EQ(pilot.captured_messages().size(), 1u);
    EXPECT_EQ(pilot.captured_messages()[0].title, "错误");
    EXPECT_EQ(pilot.captured_messages()[0].text, "数据库未连接");
    EXPECT_EQ(refresh.count(), 0);
}

// Unlike the tag editor, the retention form's reload is forwarded with the page key even though no
// record has been set.
TEST(SheetbookRetention, RetentionTabForwardsTheReloadRequest) {
    TableTabWidget tab("global_retention_config");
    QSignalSpy plain(&tab, &TableTabWidget::refresh_requested);
    emit qobject_cast<RetentionConfigWidget*>(tab.table_widget)->refresh_requested();
    ASSERT_EQ(plain.count(), 1);
    EXPECT_EQ(plain[0][0].toString(), "global_retention_config");
}
