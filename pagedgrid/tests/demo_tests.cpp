// The table view's test window: generated rows, status bar texts, console lines.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QItemSelectionModel>
#include <QStatusBar>
#include <QTableView>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "testmainwindow.h"
#include "vorn/linesink.h"
#include "vorntest/logcapture.h"

namespace {

using vorntest::LogCapture;

// 250 generated rows at 20 per page give 13 pages (12 full, 10 on the last); switching to 100 per
// page gives 3 pages and returns to page 1, and each page switch adds one console line.
TEST(PagedGridDemo, StartsOnPageOneOfThirteenWithOneConsoleLine) {
    LogCapture log;
    TestMainWindow window;
    EXPECT_EQ(log.lines, (std::vector<std::string>{"页面已切换到: 1/13"}));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("分页表格控件测试"));
    EXPECT_EQ(window.statusBar()->currentMessage(), QStringLiteral("已加载 250 条测试数据"));
    PaginatedTableWidget* w = window.table_widget;
    EXPECT_EQ(w->row_count(), 250);
    EXPECT_EQ(w->table_model->data(w->table_model->index(0, 0)).toString(), "1");
    EXPECT_EQ(w->table_model->data(w->table_model->index(19, 0)).toString(), "20");

    w->last_page();
    EXPECT_EQ(w->table_model->rowCount(), 10);
    EXPECT_EQ(w->table_model->data(w->table_model->index(9, 0)).toString(), "250");
    w->rows_per_page_combobox->setCurrentText("100");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"页面已切换到: 1/13", "页面已切换到: 13/13", "页面已切换到: 1/3"}));
}

// Each row holds the number, a zero-padded Tag name, a real in 0..100, a date-time 10 seconds
// after the previous row, a quality word, a status word and a description naming its number.
TEST(PagedGridDemo, GeneratedRows) {
    const Rows rows = TestMainWindow::make_test_rows();
    ASSERT_EQ(rows.size(), 250u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        ASSERT_EQ(r.size(), 7u);
        const int n = static_cast<int>(i) + 1;
        EXPECT_EQ(r[0], CellValue(n));
        char name[16];
        std::snprintf(name, sizeof name, "Tag_%03d", n);
        EXPECT_EQ(r[1], CellValue(name));
        ASSERT_EQ(r[2].kind(), CellValue::Kind::Real);
        EXPECT_GE(r[2].real(), 0.0);
        EXPECT_LE(r[2].real(), 100.0);
        // Checks that the real has at most two decimals, within 1e-6 of a rounding error.
        EXPECT_NEAR(r[2].real() * 100, std::round(r[2].real() * 100), 1e-6);
        ASSERT_EQ(r[3].kind(), CellValue::Kind::DateTime);
        if (i > 0) EXPECT_EQ(r[3].date_time() - rows[i - 1][3].date_time(), std::chrono::seconds(10));
        EXPECT_TRUE(r[4] == CellValue("Good") || r[4] == CellValue("Bad") || r[4] == CellValue("Uncertain"));
        EXPECT_TRUE(r[5] == CellValue("正常") || r[5] == CellValue("警告") || r[5] == CellValue("错误"));
        EXPECT_EQ(r[6], CellValue("这是第" + std::to_string(n) + "条测试数据的描述信息"));
    }
}

// The status bar shows the absolute row: page 2, row 2 is (2-1)*20+2+1 = 23, and page 3, row 0 is
// 41.
TEST(PagedGridDemo, SelectionShowsAbsoluteRowNameAndValue) {
    TestMainWindow window;
    PaginatedTableWidget* w = window.table_widget;
    struct Case {
        int page, row, number;
    };
    for (const Case c : {Case{2, 2, 23}, Case{3, 0, 41}}) {
        SCOPED_TRACE(c.number);
        w->goto_page(c.page);
        w->table->selectionModel()->setCurrentIndex(w->table_model->index(c.row, 0),
                                                    QItemSelectionModel::ClearAndSelect);
        // get_table_data returns every row, not just the current page, so the zero-based absolute
        // number indexes it.
        const Row row = w->get_table_data()[static_cast<std::size_t>(c.number - 1)];
        EXPECT_EQ(window.statusBar()->currentMessage(),
                  QStringLiteral("选中第 %1 行: Tag_%2 = ").arg(c.number).arg(c.number, 3, 10, QLatin1Char('0')) +
                      row[2].plain_text());
    }
    // The value is written in its shortest round-trip form, 5.0 with its point.
    window.on_row_selected(4, Row{CellValue(5), CellValue("Tag_005"), CellValue(5.0)});
    // The first argument of on_row_selected is zero-based: 4 is shown as row 5.
    EXPECT_EQ(window.statusBar()->currentMessage(), QStringLiteral("选中第 5 行: Tag_005 = 5.0"));
}

}  // namespace
