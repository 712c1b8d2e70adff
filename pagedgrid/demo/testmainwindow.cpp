/*
 * Builds the stand-alone demo window: a seven-column paginated table widget filled at construction
 * with generated rows, whose row_selected and page_changed signals go to the status bar and to the
 * shared log line sink. The constructor runs setup_ui before generate_test_data, because the
 * latter uses the table_widget that setup_ui creates. The rows hold native cell values: an integer
 * id, text name, real value, local date-time and texts.
 */
#include "testmainwindow.h"

#include <QDateTime>
#include <QStatusBar>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "vorn/linesink.h"

namespace {

// The current local wall-clock time with its fraction of a second.
CellValue::DateTime local_now() {
    using namespace std::chrono;
    // The time is truncated to microseconds, and QDateTime gives the UTC offset of that same
    // instant; adding the offset yields wall-clock time, as CellValue::DateTime holds no zone.
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(duration_cast<milliseconds>(now.time_since_epoch()).count());
    // offsetFromUtc returns seconds: for example, +08:00 adds 28800 s.
    const seconds offset{local.offsetFromUtc()};
    return CellValue::DateTime{now.time_since_epoch() + offset};
}

}  // namespace

TestMainWindow::TestMainWindow() : QMainWindow(nullptr) {
    setup_ui();
    generate_test_data();
}

void TestMainWindow::setup_ui() {
    setWindowTitle(QStringLiteral("分页表格控件测试"));
    setGeometry(100, 100, 1000, 600);

    // The widget is created without a parent, and setCentralWidget below makes the window its
    // owner.
    table_widget = new PaginatedTableWidget({QStringLiteral("ID"), QStringLiteral("标签名"), QStringLiteral("数值"),
                                             QStringLiteral("时间戳"), QStringLiteral("质量"), QStringLiteral("状态"),
                                             QStringLiteral("描述")});
    connect(table_widget, &PaginatedTableWidget::row_selected, this, &TestMainWindow::on_row_selected);
    connect(table_widget, &PaginatedTableWidget::page_changed, this, &TestMainWindow::on_page_changed);
    setCentralWidget(table_widget);
    statusBar()->showMessage(QStringLiteral("准备就绪"));
}

Rows TestMainWindow::make_test_rows(int count) {
    static const char* const qualities[] = {"Good", "Bad", "Uncertain"};
    static const char* const statuses[] = {"正常", "警告", "错误"};
    // Seeded from random_device, so values, qualities and statuses differ per run, while names and
    // time steps do not.
    std::mt19937_64 random{std::random_device{}()};
    std::uniform_real_distribution<double> value_draw(0.0, 100.0);
    std::uniform_int_distribution<int> pick(0, 2);

    // Row i is stamped base plus 10·i seconds, so row 1 lies 10 s after now.
    const CellValue::DateTime base = local_now();
    Rows rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Tag_%03d", i);
        // Rounds to two decimals: 57.3249 gives 5732.49, then 5732, then 57.32.
        const double value = std::round(value_draw(random) * 100.0) / 100.0;
        const char* quality = qualities[pick(random)];
        const char* status = statuses[pick(random)];
        rows.push_back(Row{CellValue(i), CellValue(name), CellValue(value),
                           CellValue(base + std::chrono::seconds(10 * i)), CellValue(quality), CellValue(status),
                           CellValue("这是第" + std::to_string(i) + "条测试数据的描述信息")});
    }
    return rows;
}

void TestMainWindow::generate_test_data() {
    Rows rows = make_test_rows(250);
    // The count is read before the move, since rows is left in an unspecified state afterwards.
    const auto count = rows.size();
    table_widget->set_table_data(std::move(rows));
    statusBar()->showMessage(QStringLiteral("已加载 %1 条测试数据").arg(static_cast<qulonglong>(count)));
}

void TestMainWindow::on_row_selected(int row_index, const std::vector<CellValue>& row_data) {
    // Every generated row has seven cells; a shorter one shows empty parts.
    const QString name = row_data.size() > 1 ? row_data[1].plain_text() : QString();
    const QString value = row_data.size() > 2 ? row_data[2].plain_text() : QString();
    // The index shown is row_index + 1.
    statusBar()->showMessage(QStringLiteral("选中第 %1 行: ").arg(row_index + 1) + name + QStringLiteral(" = ") + value);
}

void TestMainWindow::on_page_changed(int current_page, int total_pages) {
    // Logged through vorn::log_line, so any installed line sink such as LogCapture receives it.
    vorn::log_line("页面已切换到: " + std::to_string(current_page) + "/" + std::to_string(total_pages));
}
