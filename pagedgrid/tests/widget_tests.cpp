// The paginated table widget: paging and navigation, selection, the cell
// menu and its actions, the detail dialog, tooltips and the connection hooks
// that need no server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTextEdit>
#include <QToolTip>

#include <string>
#include <utility>
#include <vector>

#include "pagedgrid/celldetaildialog.h"
#include "pagedgrid/paginatedtablewidget.h"
#include "vorn/linesink.h"
#include "vorntest/autopilot.h"
#include "vorntest/logcapture.h"

namespace {

// Rows "r0".."r{n-1}" with a second cell holding the row number.
Rows numbered_rows(int n, const std::string& prefix = "r") {
    // Each row's first cell is the prefix plus its index and its second cell is the index itself,
    // so a row at absolute position k reads "r{k}" and k, and any page's expected content can be
    // worked out from its position.
    Rows rows;
    for (int i = 0; i < n; ++i) rows.push_back(Row{CellValue(prefix + std::to_string(i)), CellValue(i)});
    return rows;
}

// Records, in order of emission, every page_changed as (page, total) and every row_selected as
// (absolute row, cells). It hears only signals sent after it is built, so tests construct it after
// the setup whose signals they want to ignore.
struct PageSignals {
    std::vector<std::pair<int, int>> pages;
    std::vector<std::pair<int, Row>> selections;
    explicit PageSignals(PaginatedTableWidget& w) {
        QObject::connect(&w, &PaginatedTableWidget::page_changed,
                         [this](int page, int total) { pages.emplace_back(page, total); });
        QObject::connect(&w, &PaginatedTableWidget::row_selected,
                         [this](int row, const std::vector<CellValue>& data) { selections.emplace_back(row, data); });
    }
};

using vorntest::LogCapture;

// Which navigation buttons are enabled: first, prev, next, last.
std::vector<bool> buttons(const PaginatedTableWidget& w) {
    // The order first, prev, next, last lets a test compare the whole button state with one vector
    // literal.
    return {w.first_page_button->isEnabled(), w.prev_button->isEnabled(), w.next_button->isEnabled(),
            w.last_page_button->isEnabled()};
}

// `row` counts from the top of the page on show, not from the start of the data set; only column
// 0's display text is read.
QString first_cell_of_page_row(const PaginatedTableWidget& w, int row) {
    return w.table_model->data(w.table_model->index(row, 0)).toString();
}

// Makes the cell current and selects its whole row, which the selection tests expect to raise
// row_selected.
void make_current(PaginatedTableWidget& w, int row, int column = 0) {
    w.table->selectionModel()->setCurrentIndex(w.table_model->index(row, column),
                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Two headers, so the model of every widget built from them has two columns.
const QStringList kHeaders{"name", "n"};

// Even with no rows there is one page, page 1. The page size starts at 20, chosen from five fixed,
// non-editable choices, and all four navigation buttons are disabled.
TEST(PagedGridPaging, NewWidgetShowsOneEmptyPage) {
    PaginatedTableWidget w(kHeaders);
    EXPECT_EQ(w.page_label->text(), QStringLiteral("第 1 页 / 共 1 页 (总计 0 条记录)"));
    EXPECT_EQ(w.page_count(), 1);
    EXPECT_EQ(w.current_page_number(), 1);
    EXPECT_EQ(w.rows_per_page_combobox->currentText(), "20");
    EXPECT_EQ(w.rows_per_page_combobox->count(), 5);
    EXPECT_FALSE(w.rows_per_page_combobox->isEditable());
    EXPECT_EQ(buttons(w), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(w.table_model->rowCount(), 0);
    EXPECT_EQ(w.table_model->columnCount(), 2);
    EXPECT_EQ(w.table->contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_TRUE(w.table->horizontalHeader()->stretchLastSection());
}

// The page count is rows divided by page size, rounded up, and never below 1. For example, 1001
// rows at 200 give five full pages plus one row, so 6 pages, and 0 rows still give 1 page.
TEST(PagedGridPaging, PageCounts) {
    struct Case {
        int rows, per_page, pages;
    };
    const Case cases[] = {{0, 20, 1}, {1, 20, 1}, {20, 20, 1}, {21, 20, 2}, {40, 20, 2},
                          {41, 20, 3}, {45, 20, 3}, {45, 50, 1}, {1000, 10, 100}, {1001, 200, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows at " + std::to_string(c.per_page));
        PaginatedTableWidget w(kHeaders);
        // The page size is set before the data is loaded. On the non-editable combo box,
        // setCurrentText only picks an existing entry, so 10, 20, 50 and 200 must be among its
        // choices.
        w.rows_per_page_combobox->setCurrentText(QString::number(c.per_page));
        w.set_table_data(numbered_rows(c.rows));
        EXPECT_EQ(w.page_count(), c.pages);
        EXPECT_EQ(w.compute_total_pages(), c.pages);
    }
}

// 45 rows at the default 20 per page give 3 pages: 20, 20 and 5 rows.
TEST(PagedGridPaging, FortyFiveRowsInThreePages) {
    PaginatedTableWidget w(kHeaders);
    PageSignals sig(w);
    w.set_table_data(numbered_rows(45));
    EXPECT_EQ(sig.pages, (std::vector<std::pair<int, int>>{{1, 3}}));
    // On page 1, first and prev are disabled and next and last are enabled.
    EXPECT_EQ(buttons(w), (std::vector<bool>{false, false, true, true}));

    w.next_page();
    EXPECT_EQ(w.page_label->text(), QStringLiteral("第 2 页 / 共 3 页 (总计 45 条记录)"));
    EXPECT_EQ(buttons(w), (std::vector<bool>{true, true, true, true}));

    // click() goes through the button's signal connection, so this checks the wiring as well as
    // last_page().
    w.last_page_button->click();
    EXPECT_EQ(w.current_page_number(), 3);
    EXPECT_EQ(w.page_label->text(), QStringLiteral("第 3 页 / 共 3 页 (总计 45 条记录)"));
    EXPECT_EQ(buttons(w), (std::vector<bool>{true, true, false, false}));
    // Page 3 holds rows 41..45, numbered 1..5 in the row header.
    ASSERT_EQ(w.table_model->rowCount(), 5);
    // Page 3 starts at absolute row (3-1)*20 = 40, while the row header numbers restart at 1 on
    // each page.
    EXPECT_EQ(first_cell_of_page_row(w, 0), "r40");
    EXPECT_EQ(first_cell_of_page_row(w, 4), "r44");
    EXPECT_EQ(w.table_model->headerData(0, Qt::Vertical).toString(), "1");
    EXPECT_EQ(w.get_current_page_data().size(), 5u);

    // Moves past either end do nothing and emit nothing.
    w.next_page();
    w.last_page();
    w.prev_button->click();
    w.first_page();
    w.first_page();
    w.prev_page();
    // next and last on page 3, the second first_page and prev_page on page 1 all do nothing. Only
    // the prev click (to 2) and the first first_page (to 1) add signals after the load, next and
    // last.
    EXPECT_EQ(sig.pages, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}, {2, 3}, {1, 3}}));
}

// The signal recorder is built after the load, so the load's own page_changed is not counted.
// Out-of-range targets (0, 4 and -1 of 3 pages) are ignored without a signal.
TEST(PagedGridPaging, GotoPage) {
    PaginatedTableWidget w(kHeaders);
    w.set_table_data(numbered_rows(45));
    PageSignals sig(w);
    w.goto_page(0);
    w.goto_page(4);
    w.goto_page(-1);
    EXPECT_TRUE(sig.pages.empty());
    EXPECT_EQ(w.current_page_number(), 1);
    w.goto_page(2);
    w.goto_page(2);  // the same page refreshes again
    // A repeated goto_page on the page already shown still refreshes and emits.
    EXPECT_EQ(sig.pages, (std::vector<std::pair<int, int>>{{2, 3}, {2, 3}}));
    EXPECT_EQ(first_cell_of_page_row(w, 0), "r20");
}

// Each case starts on page 3 of 45 rows and then reloads with new_rows rows prefixed "n". With
// keep set, page 3 survives only if the new data still has 3 pages; otherwise the widget falls
// back to page 1, not to its last page.
TEST(PagedGridPaging, KeepPageOnReload) {
    struct Case {
        const char* name;
        int new_rows;
        bool keep;
        std::pair<int, int> expected;
    };
    // 50 rows make 3 pages, so page 3 stays. 30 rows make only 2, so the view goes to page 1. An
    // empty reload gives page 1 of 1.
    const Case cases[] = {
        {"kept page still exists", 50, true, {3, 3}},
        {"kept page gone: page 1, not the last", 30, true, {1, 2}},
        {"no keep", 50, false, {1, 3}},
        {"empty reload", 0, true, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaginatedTableWidget w(kHeaders);
        w.set_table_data(numbered_rows(45));
        w.goto_page(3);
        PageSignals sig(w);
        w.set_table_data(numbered_rows(c.new_rows, "n"), c.keep);
        EXPECT_EQ(sig.pages, (std::vector<std::pair<int, int>>{c.expected}));
        EXPECT_EQ(w.current_page_number(), c.expected.first);
        const Rows all = numbered_rows(c.new_rows, "n");
        // Expected page slice is [(p-1)*20, p*20) clamped to new_rows. For 50 rows on page 3 that
        // is rows 40..49, and for 0 rows it is empty.
        EXPECT_EQ(w.get_current_page_data(), Rows(all.begin() + std::min(c.new_rows, (c.expected.first - 1) * 20),
                                                  all.begin() + std::min(c.new_rows, c.expected.first * 20)));
    }
}

// Choosing the size already in force emits nothing. Changing it resets to page 1 and recounts: 120
// rows at 50 give 3 pages and a full first page of 50 rows.
TEST(PagedGridPaging, PageSizeChoice) {
    PaginatedTableWidget w(kHeaders);
    w.set_table_data(numbered_rows(120));
    w.goto_page(3);
    PageSignals sig(w);
    w.rows_per_page_combobox->setCurrentText("20");  // already in force
    EXPECT_TRUE(sig.pages.empty());
    w.rows_per_page_combobox->setCurrentText("50");
    EXPECT_EQ(sig.pages, (std::vector<std::pair<int, int>>{{1, 3}}));
    EXPECT_EQ(w.page_size(), 50);
    EXPECT_EQ(w.table_model->rowCount(), 50);
}

// The third argument makes a soft update. The rows on the current page are replaced ("s20" on page
// 2), but the page label, the page count and the signals stay as they were. 90 rows would make 5
// pages, yet page_count still reports 3.
TEST(PagedGridPaging, SoftUpdateLeavesCountsAndSignals) {
    PaginatedTableWidget w(kHeaders);
    w.set_table_data(numbered_rows(45));
    w.goto_page(2);
    const QString label = w.page_label->text();
    PageSignals sig(w);
    w.set_table_data(numbered_rows(90, "s"), true, true);
    EXPECT_TRUE(sig.pages.empty());
    EXPECT_EQ(w.page_label->text(), label);
    EXPECT_EQ(w.page_count(), 3);
    EXPECT_EQ(first_cell_of_page_row(w, 0), "s20");
    // The next full refresh brings the counts up to date.
    w.goto_page(2);
    EXPECT_EQ(w.page_count(), 5);
}

// get_table_data hands out a copy, so clearing it leaves the widget's 30 rows. clear_data then
// returns to page 1 of 1 with one page_changed.
TEST(PagedGridPaging, DataSetCopiesAndClear) {
    PaginatedTableWidget w(kHeaders);
    w.set_table_data(numbered_rows(30));
    Rows copy = w.get_table_data();
    copy.clear();
    EXPECT_EQ(w.row_count(), 30);
    w.goto_page(2);
    PageSignals sig(w);
    w.clear_data();
    EXPECT_EQ(sig.pages, (std::vector<std::pair<int, int>>{{1, 1}}));
    EXPECT_EQ(w.row_count(), 0);
    EXPECT_EQ(w.table_model->rowCount(), 0);
}

// Renaming headers neither moves the page nor reloads its rows; the label and page 2's first row
// "r20" are unchanged.
TEST(PagedGridPaging, HeaderUpdateKeepsPageAndRows) {
    PaginatedTableWidget w(kHeaders);
    w.set_table_data(numbered_rows(45));
    w.goto_page(2);
    const QString label = w.page_label->text();
    w.update_headers({"名称", "数"});
    EXPECT_EQ(w.table_model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("名称"));
    EXPECT_EQ(w.page_label->text(), label);
    EXPECT_EQ(first_cell_of_page_row(w, 0), "r20");
}

// The selected row is reported by absolute position: (page-1)*page size + page row. Page 2, row 2
// at 20 per page is 22; page 3, row 0 at 50 per page is 100.
TEST(PagedGridSelection, AbsoluteRowNumbers) {
    PaginatedTableWidget w(kHeaders);
    PageSignals sig(w);
    w.set_table_data(numbered_rows(250));
    w.goto_page(2);
    make_current(w, 2);
    ASSERT_EQ(sig.selections.size(), 1u);
    EXPECT_EQ(sig.selections[0].first, 22);
    EXPECT_EQ(sig.selections[0].second, numbered_rows(250)[22]);
    ASSERT_TRUE(w.get_selected_row_data().has_value());
    EXPECT_EQ(*w.get_selected_row_data(), numbered_rows(250)[22]);

    // Another column of the same row: no new row, no signal.
    w.table->selectionModel()->setCurrentIndex(w.table_model->index(2, 1), QItemSelectionModel::NoUpdate);
    EXPECT_EQ(sig.selections.size(), 1u);

    // 250 rows at 50 per page make 5 pages, so page 3 exists.
    w.rows_per_page_combobox->setCurrentText("50");
    w.goto_page(3);
    make_current(w, 0);
    ASSERT_EQ(sig.selections.size(), 2u);
    EXPECT_EQ(sig.selections[1].first, 100);

    // No current cell: nothing.
    w.table->selectionModel()->clearCurrentIndex();
    EXPECT_EQ(sig.selections.size(), 2u);
    EXPECT_FALSE(w.get_selected_row_data().has_value());
}

// Each test starts with a known clipboard text, so a copy that did nothing can be detected by
// finding that text still there.
class PagedGridClipboard : public ::testing::Test {
protected:
    void SetUp() override { QApplication::clipboard()->setText(QStringLiteral("untouched")); }
    static QString clip() { return QApplication::clipboard()->text(); }
};

// A row's text is its cells' texts joined by tabs. An empty cell leaves two tabs side by side, and
// a row with no cells copies as the empty string.
TEST_F(PagedGridClipboard, RowTextIsTabJoined) {
    PaginatedTableWidget w({"a", "b", "c"});
    w.set_table_data(Rows{Row{CellValue("7"), CellValue("Tag_007"), CellValue("[null]")},
                          Row{CellValue("x"), CellValue(""), CellValue("z")}, Row{}});
    w.copy_row_content(0);
    EXPECT_EQ(clip(), "7\tTag_007\t[null]");
    w.copy_row_content(1);
    EXPECT_EQ(clip(), "x\t\tz");
    w.copy_row_content(2);
    EXPECT_EQ(clip(), "");

    QApplication::clipboard()->setText("untouched");
    w.copy_row_content(3);   // equal to the page's row count
    // Row indices outside the page, such as -1 here, leave the clipboard untouched.
    w.copy_row_content(-1);
    EXPECT_EQ(clip(), "untouched");
}

// Copies take the value's own text, not the display text. The double 5.0 shows as "5" but copies
// as "5.0"; the bool copies as "True", the date-time with six fractional digits, and the null cell
// as "[null]".
TEST_F(PagedGridClipboard, NativeValuesCopyAsPlainText) {
    PaginatedTableWidget w({"i", "r", "b", "t", "n"});
    w.set_table_data(Rows{Row{CellValue(7), CellValue(5.0), CellValue(true),
                              CellValue(make_date_time(2024, 2, 29, 23, 59, 58, 500)), CellValue()}});
    EXPECT_EQ(w.table_model->data(w.table_model->index(0, 1)).toString(), "5");
    w.copy_cell_content(w.table_model->index(0, 1));
    EXPECT_EQ(clip(), "5.0");
    w.copy_cell_content(w.table_model->index(0, 3));
    EXPECT_EQ(clip(), "2024-02-29 23:59:58.000500");
    w.copy_row_content(0);
    EXPECT_EQ(clip(), "7\t5.0\tTrue\t2024-02-29 23:59:58.000500\t[null]");
}

// The display text of a long value is cut to 83 characters, while copying takes the whole value.
TEST_F(PagedGridClipboard, CellCopyUsesWholeTextAndSkipsMissingCells) {
    const std::string long_json = "{\"k\": \"" + std::string(300, 'v') + "\"}";
    PaginatedTableWidget w({"a", "b", "c"});
    w.set_table_data(Rows{Row{CellValue(long_json), CellValue("only two")}});
    EXPECT_EQ(w.table_model->data(w.table_model->index(0, 0)).toString().size(), 83);
    w.copy_cell_content(w.table_model->index(0, 0));
    EXPECT_EQ(clip().toStdString(), long_json);

    QApplication::clipboard()->setText("untouched");
    // Indices past the row's own cells, and invalid indices, copy nothing.
    w.copy_cell_content(w.table_model->index(0, 2));  // the row has no third cell
    w.copy_cell_content(QModelIndex());
    EXPECT_EQ(clip(), "untouched");
    // No dialog opens for a missing cell (the autopilot would report one).
    vorntest::Autopilot pilot(1000);
    w.view_cell_detail(w.table_model->index(0, 2));
    w.view_cell_detail(QModelIndex());
}

// A shown widget of 45 rows on page 2, for the context-menu tests.
class PagedGridCellMenu : public PagedGridClipboard {
protected:
    // The widget is shown at a fixed size so visualRect gives real cell positions. It is on page 2
    // of 45 rows, so page rows 0..19 are absolute rows 20..39.
    void SetUp() override {
        PagedGridClipboard::SetUp();
        widget.resize(900, 700);
        widget.show();
        widget.set_table_data(numbered_rows(45));
        widget.goto_page(2);
    }
    // The centre of the cell in viewport coordinates, the same space indexAt and the custom-menu
    // request use.
    QPoint cell_point(int row, int column) {
        return widget.table->visualRect(widget.table_model->index(row, column)).center();
    }
    // A header containing a newline and brackets, used to check that the detail title keeps the
    // whole header text.
    PaginatedTableWidget widget{QStringList{"name\n[text]", "n"}};
};

// Page row 4 on page 2 is absolute row 24. The menu has four entries, with "-" standing for the
// separator before the whole-row entry.
TEST_F(PagedGridCellMenu, CopyWholeRowFromMenuCopiesThatPageRow) {
    vorntest::Autopilot pilot;
    pilot.choose_menu_action(QStringLiteral("复制整行"));
    widget.show_context_menu(cell_point(4, 1));
    EXPECT_TRUE(pilot.all_answered());
    ASSERT_EQ(pilot.captured_menus().size(), 1u);
    EXPECT_EQ(pilot.captured_menus()[0].entries,
              (QStringList{QStringLiteral("查看详情"), QStringLiteral("复制内容"), "-", QStringLiteral("复制整行")}));
    EXPECT_EQ(clip(), "r24\t24");
}

TEST_F(PagedGridCellMenu, CopyCellFromMenu) {
    vorntest::Autopilot pilot;
    pilot.choose_menu_action(QStringLiteral("复制内容"));
    widget.show_context_menu(cell_point(0, 0));
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(clip(), "r20");
}

// 200 pixels under page 3's fifth and last row hits no index, so no menu may open.
TEST_F(PagedGridCellMenu, NoMenuBelowTheLastRow) {
    widget.goto_page(3);  // five rows: plenty of empty space below them
    vorntest::Autopilot pilot(1000);
    const QPoint below = cell_point(4, 0) + QPoint(0, 200);
    ASSERT_FALSE(widget.table->indexAt(below).isValid());
    widget.show_context_menu(below);
    EXPECT_TRUE(pilot.captured_menus().empty());
}

// The reload leaves two rows. The dialog must show all 300 characters read-only at 600x400. Its
// copy button copies the whole value and keeps the dialog open, and the title ends with the
// column's header "n".
TEST_F(PagedGridCellMenu, DetailDialogShowsWholeValueAndCopies) {
    const std::string long_json = "[\"" + std::string(296, 'j') + "\"]";  // 300 characters
    widget.set_table_data(Rows{Row{CellValue("a"), CellValue("b")}, Row{CellValue("x"), CellValue(long_json)}});
    vorntest::Autopilot pilot;
    QString title, shown;
    bool open_after_copy = false;
    pilot.choose_menu_action(QStringLiteral("查看详情"));
    pilot.answer_next_modal<CellDetailDialog>([&](CellDetailDialog* d) {
        title = d->windowTitle();
        shown = d->text_edit->toPlainText();
        EXPECT_TRUE(d->text_edit->isReadOnly());
        EXPECT_EQ(d->size(), QSize(600, 400));
        vorntest::click_button(d, QStringLiteral("复制"));
        open_after_copy = d->isVisible();
        vorntest::click_standard_button(d, QDialogButtonBox::Ok);
    });
    widget.show_context_menu(cell_point(1, 1));
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(title, QStringLiteral("单元格详情 - n"));
    EXPECT_EQ(shown.toStdString(), long_json);
    EXPECT_TRUE(open_after_copy);
    EXPECT_EQ(clip().toStdString(), long_json);
}

// Called directly, without the menu. The title keeps the header's newline, and the cell's markup
// is shown literally rather than rendered.
TEST_F(PagedGridCellMenu, DetailTitleCarriesTheWholeHeaderAndTextStaysPlain) {
    widget.set_table_data(Rows{Row{CellValue("<b>not bold</b>")}});
    vorntest::Autopilot pilot;
    QString title, shown, html;
    pilot.answer_next_modal<CellDetailDialog>([&](CellDetailDialog* d) {
        title = d->windowTitle();
        shown = d->text_edit->toPlainText();
        vorntest::click_standard_button(d, QDialogButtonBox::Cancel);
    });
    widget.view_cell_detail(widget.table_model->index(0, 0));
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(title, QStringLiteral("单元格详情 - name\n[text]"));
    EXPECT_EQ(shown, "<b>not bold</b>");
}

// A ToolTip help event sent to the viewport must produce a tooltip with the cell's markup escaped,
// so tags appear as text.
TEST_F(PagedGridCellMenu, TooltipIsShownAsPlainText) {
    widget.set_table_data(Rows{Row{CellValue("<i>x</i>"), CellValue(1)}});
    const QPoint pos = cell_point(0, 0);
    QHelpEvent event(QEvent::ToolTip, pos, widget.table->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(widget.table->viewport(), &event);
    const QString shown = QToolTip::text();
    QToolTip::hideText();
    EXPECT_TRUE(shown.contains(QStringLiteral("&lt;i&gt;x&lt;/i&gt;"))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("<i>")));
}

// A derived widget whose own menu replaces the base menu.
class OwnMenuWidget : public PaginatedTableWidget {
public:
    using PaginatedTableWidget::PaginatedTableWidget;
    // Records each request instead of opening a menu, so the test can see that the base class
    // routes requests to this override.
    void show_context_menu(const QPoint& position) override { requests.push_back(position); }
    std::vector<QPoint> requests;
};

// Emitting the table's custom-menu signal by hand must reach the derived override and no base
// menu.
TEST(PagedGridMenu, OverrideReceivesTheRequests) {
    OwnMenuWidget w(kHeaders);
    w.set_table_data(numbered_rows(3));
    vorntest::Autopilot pilot(1000);  // a base menu would show up here unanswered
    emit w.table->customContextMenuRequested(QPoint(3, 4));
    ASSERT_EQ(w.requests.size(), 1u);
    EXPECT_EQ(w.requests[0], QPoint(3, 4));
}

// --- connection hooks without a server ---------------------------------------

TEST(PagedGridConnection, NoConnectionRefusesTheOperation) {
    // With no shared connection and no parameters, execute_database_operation throws runtime_error
    // before running the operation.
    PaginatedTableWidget w(kHeaders);
    LogCapture log;
    int calls = 0;
    // Counts its calls, so the test can prove the operation never ran.
    auto op = [&](PostgreSQLConnection&) { return ++calls; };
    try {
        w.execute_database_operation(op);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "无可用的数据库连接");
    }
    // A connection that is not (or no longer) connected counts as none.
    w.set_shared_connection(std::make_shared<PostgreSQLConnection>());
    // A fresh, unconnected connection object yields an empty connection from
    // get_database_connection, so the operation is refused as before.
    EXPECT_FALSE(w.get_database_connection().connection);
    EXPECT_THROW(w.execute_database_operation(op), std::runtime_error);
    EXPECT_EQ(calls, 0);
    // The setter's line is the only log output; the refusals themselves log nothing.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"基类PaginatedTableWidget已设置共享长连接: 是"}));
}

// An exception thrown by an overriding get_database_connection reaches the caller with its type
// and message unchanged. The operation never runs and nothing is logged.
TEST(PagedGridConnection, OverrideErrorPassesUnchanged) {
    struct Failing : PaginatedTableWidget {
        using PaginatedTableWidget::PaginatedTableWidget;
        ConnectionPair get_database_connection() override { throw ConnectionError("数据库连接失败: refused"); }
    } w(kHeaders);
    LogCapture log;
    bool called = false;
    try {
        w.execute_database_operation([&](PostgreSQLConnection&) { called = true; });
        FAIL() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(), "数据库连接失败: refused");
    }
    EXPECT_FALSE(called);
    EXPECT_TRUE(log.lines.empty());
}

// The shared-connection line reports whether a pointer was passed, not whether it is connected.
// The parameters line names the database, or "unknown" when the name is empty or no record is
// given.
TEST(PagedGridConnection, SetterLines) {
    PaginatedTableWidget w(kHeaders);
    LogCapture log;
    w.set_shared_connection(nullptr);
    w.set_shared_connection(std::make_shared<PostgreSQLConnection>());
    ConnectionParams params;
    params.database = "vorn_default";
    params.password = "s3cret-pw";
    w.set_connection_params(params);
    params.database.clear();
    w.set_connection_params(params);
    w.set_connection_params(std::nullopt);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "基类PaginatedTableWidget已设置共享长连接: 否",
                             "基类PaginatedTableWidget已设置共享长连接: 是",
                             "基类PaginatedTableWidget已设置连接参数: vorn_default",
                             "基类PaginatedTableWidget已设置连接参数: unknown",
                             "基类PaginatedTableWidget已设置连接参数: unknown",
                         }));
    // No log line may contain the password from the parameter record.
    for (const auto& line : log.lines) EXPECT_EQ(line.find("s3cret-pw"), std::string::npos);
}

}  // namespace
