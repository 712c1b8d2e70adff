// The tag editor without a server: the context menu's shape for each kind of
// selection, the confirmation and result boxes of the batch operations, the
// connection choice, and the failure paths that need no database.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTextEdit>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "pointeditor/enhancedtagstablewidget.h"
#include "pointeditor/tagdescriptioneditdialog.h"
#include "vorn/linesink.h"
#include "vorntest/autopilot.h"
#include "vorntest/logcapture.h"

namespace {

using vorntest::LogCapture;

// Headers use the form "column\ntype". Column 0 is tag_id, the column the widget takes tag ids
// from, which is why row "x7" fails.
const QStringList kTagHeaders{"tag_id\n[PK] integer", "tag_name\ntext", "description\njsonb", "is_deleted\nboolean",
                              "metric_id\ninteger"};

// Builds one row in header order. The text "[null]" marks a NULL cell, as the NULL-name case below
// shows, and every row has a NULL metric_id.
Row tag_row(const char* id, const char* name, const std::string& description, const char* deleted) {
    return Row{CellValue(id), CellValue(name), CellValue(description), CellValue(deleted), CellValue("[null]")};
}

// Longer than 300 characters, so the edit test can prove the dialog receives the whole stored
// text.
const std::string kLongDescription = "{\"desc\": \"" + std::string(300, 'x') + "\", \"unit\": \"℃\"}";

// Which rows count as deleted comes from the menu cases. " TRUE ", "1" and "yes" count as deleted;
// "false", "0" and "[null]" count as live. Row 4 has an id that is not an integer, so it is left
// out of every count and logged.
Rows sample_rows() {
    return {
        tag_row("1", "温度", "{\"desc\": \"a\"}", "false"),  // 0 live
        tag_row("2", "湿度", "[null]", " TRUE "),            // 1 deleted
        tag_row("3", "压力", "[null]", "1"),                 // 2 deleted
        tag_row("4", "流量", "{}", "yes"),                   // 3 deleted
        tag_row("x7", "坏行", "{}", "false"),                // 4 id is not an integer
        tag_row("17", "", "{}", "[null]"),                   // 5 live, no name
        tag_row("18", "[null]", kLongDescription.c_str(), "0"),  // 6 live, NULL name, long description
        tag_row("19", "A&B <i>x</i>", "{}", "false"),       // 7 live, a name with "&" and markup
    };
}

// The widget is shown at a fixed size so that cells have real screen rectangles for cell_point.
// Each refresh_requested signal is counted, and the tests use the count to prove that nothing
// asked for a reload.
class TagEditorMenu : public ::testing::Test {
protected:
    void SetUp() override {
        widget.resize(1000, 600);
        widget.show();
        widget.set_table_data(sample_rows());
        QObject::connect(&widget, &EnhancedTagsTableWidget::refresh_requested, [this] { ++refreshes; });
    }
    // Selects whole rows through their column-0 index. The old selection is cleared first so that
    // cases do not add up.
    void select(const std::vector<int>& rows) {
        QItemSelectionModel* s = widget.table->selectionModel();
        s->clearSelection();
        for (int r : rows) s->select(widget.table_model->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Returns a cell's centre in the view's viewport coordinates, the point that show_context_menu
    // takes.
    QPoint cell_point(int row, int column = 0) {
        return widget.table->visualRect(widget.table_model->index(row, column)).center();
    }
    EnhancedTagsTableWidget widget{kTagHeaders};
    int refreshes = 0;
};

// Separators are listed as "-", so a comparison checks both the labels and where the groups are
// split.
QStringList entries_of(const QMenu* menu) {
    QStringList out;
    for (const QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

// Closes the submenu and then the top menu until no popup is active. This lets the
// show_context_menu call return.
void close_all_popups() {
    while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
}

// These five entries lead every menu, whatever is selected.
const QStringList kCellEntries{"查看详情", "复制内容", "-", "复制整行", "-"};

// Counts leave out rows whose id is not an integer. An all-live or all-deleted selection gives one
// entry with a plain count; a mixed one gives two entries with split counts, here 2 live and 1
// deleted. The edit entry appears for the single-row selections but not for {4, 2}. An empty name
// shows as "Tag_<id>".
TEST_F(TagEditorMenu, ShapeFollowsTheSelection) {
    const struct {
        const char* name;
        std::vector<int> rows;
        QStringList top;      // entries after the cell entries
        QStringList batch;    // submenu entries; empty when there is no submenu
    } cases[] = {
        {"no selection", {}, {"-", "🔄 刷新Tags表格"}, {}},
        {"one live tag", {0}, {"📋 Tags批量操作 (1 个标签)", "✏️ 编辑描述 - 温度", "-", "🔄 刷新Tags表格"},
         {"🗑️ 标记删除 (1 个标签)"}},
        {"all deleted", {1, 2, 3}, {"📋 Tags批量操作 (3 个标签)", "-", "🔄 刷新Tags表格"}, {"♻️ 恢复标签 (3 个标签)"}},
        {"all live", {0, 5, 6}, {"📋 Tags批量操作 (3 个标签)", "-", "🔄 刷新Tags表格"}, {"🗑️ 标记删除 (3 个标签)"}},
        {"mixed", {0, 1, 5},
         {"📋 Tags批量操作 (3 个标签)", "-", "🔄 刷新Tags表格"},
         {"🗑️ 标记删除 (2 个未删除标签)", "♻️ 恢复标签 (1 个已删除标签)"}},
        {"only a row whose id is not an integer", {4}, {"-", "🔄 刷新Tags表格"}, {}},
        {"one live tag without a name", {5},
         {"📋 Tags批量操作 (1 个标签)", "✏️ 编辑描述 - Tag_17", "-", "🔄 刷新Tags表格"}, {"🗑️ 标记删除 (1 个标签)"}},
        {"one tag with a NULL name", {6},
         {"📋 Tags批量操作 (1 个标签)", "✏️ 编辑描述 - [null]", "-", "🔄 刷新Tags表格"}, {"🗑️ 标记删除 (1 个标签)"}},
        {"a name with & and markup shown as it is", {7},
         {"📋 Tags批量操作 (1 个标签)", "✏️ 编辑描述 - A&B <i>x</i>", "-", "🔄 刷新Tags表格"}, {"🗑️ 标记删除 (1 个标签)"}},
        {"a bad row among good ones", {4, 2}, {"📋 Tags批量操作 (1 个标签)", "-", "🔄 刷新Tags表格"},
         {"♻️ 恢复标签 (1 个标签)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        select(c.rows);
        LogCapture log;
        vorntest::Autopilot pilot;
        QStringList batch;
        if (c.batch.isEmpty()) {
            pilot.choose_menu_action("");
        } else {
            pilot.choose_menu_action(c.top.front());  // opens the submenu
            // The submenu is a separate popup. Its entries are read, and then every popup is
            // closed so the outer menu call ends.
            pilot.answer_next_popup([&](QMenu* submenu) {
                batch = entries_of(submenu);
                close_all_popups();
            });
        }
        // The click always lands on row 0 column 1, while the menu reflects the selection. So the
        // menu follows the selected rows, not the row that was clicked.
        widget.show_context_menu(cell_point(0, 1));
        ASSERT_TRUE(pilot.all_answered());
        ASSERT_GE(pilot.captured_menus().size(), 1u);
        EXPECT_EQ(pilot.captured_menus()[0].entries, kCellEntries + c.top);
        EXPECT_EQ(batch, c.batch);
        // Row 4 ("x7") is the only one that may log, and it logs exactly one line naming its id.
        const bool bad_row = std::find(c.rows.begin(), c.rows.end(), 4) != c.rows.end();
        EXPECT_EQ(log.lines.size(), bad_row ? 1u : 0u);
        if (bad_row && !log.lines.empty()) {
            EXPECT_NE(log.lines[0].find("x7"), std::string::npos) << log.lines[0];
        }
    }
    // No case picks the refresh entry, so there must be no reloads at all.
    EXPECT_EQ(refreshes, 0);
}

// With a single row, a point near the bottom-left of the viewport lies below every cell, so no
// menu may open.
TEST_F(TagEditorMenu, NoMenuOutsideTheCells) {
    widget.set_table_data({sample_rows()[0]});
    vorntest::Autopilot pilot(1000);  // would report a menu nobody expects
    widget.show_context_menu(QPoint(5, widget.table->viewport()->height() - 5));
    EXPECT_TRUE(pilot.captured_menus().empty());
}

// The menu entry and refresh_data each emit refresh_requested exactly once.
TEST_F(TagEditorMenu, RefreshEntryAsksForOneReload) {
    vorntest::Autopilot pilot;
    pilot.choose_menu_action("🔄 刷新Tags表格");
    widget.show_context_menu(cell_point(2));
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(refreshes, 1);
    widget.refresh_data();
    EXPECT_EQ(refreshes, 2);
}

// From the mixed selection, only the two live rows are counted in the question. No is the default
// button, and answering No logs nothing, writes nothing and asks for no reload.
TEST_F(TagEditorMenu, BatchAsksYesNoWithNoAsDefaultAndNoWritesNothing) {
    select({0, 1, 5});
    LogCapture log;
    vorntest::Autopilot pilot;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    QString question;
    QString title;
    pilot.choose_menu_action("📋 Tags批量操作 (3 个标签)");
    pilot.choose_menu_action("🗑️ 标记删除 (2 个未删除标签)");
    pilot.answer_next_modal<QMessageBox>([&](QMessageBox* box) {
        default_button = box->standardButton(box->defaultButton());
        question = box->text();
        title = box->windowTitle();
        vorntest::click_standard_button(box, QMessageBox::No);
    });
    widget.show_context_menu(cell_point(1));
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(default_button, QMessageBox::No);
    EXPECT_EQ(title, "确认删除");
    EXPECT_EQ(question, "确定要逻辑删除 2 个选中的标签吗？\n\n这将把 is_deleted 字段设置为 True，标签数据仍会保留。");
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(refreshes, 0);

    // Escape closes the question like No.
    vorntest::Autopilot escape;
    escape.close_next_modal();
    // Called directly with ids, this skips the menu and goes straight to the question.
    widget.batch_logical_restore({2});
    EXPECT_TRUE(escape.all_answered());
    EXPECT_TRUE(log.lines.empty());
}

// None of these failures triggers a reload; each ends in a message box.
TEST_F(TagEditorMenu, BatchFailuresAreShownAndNothingReloads) {
    LogCapture log;
    {
        vorntest::Autopilot pilot;
        pilot.accept_message_box();
        // An empty id list gives an information box and never reaches the yes/no question.
        widget.batch_logical_restore({});
        ASSERT_EQ(pilot.captured_messages().size(), 1u);
        EXPECT_EQ(pilot.captured_messages()[0].title, "提示");
        EXPECT_EQ(pilot.captured_messages()[0].text, "没有选中要恢复的标签");
    }
    {
        // Neither a shared connection nor parameters.
        vorntest::Autopilot pilot;
        // The question is answered Yes, and the failure box that follows is accepted.
        pilot.answer_message_box(QMessageBox::Yes);
        pilot.accept_message_box();
        widget.batch_logical_delete({3, 7});
        ASSERT_EQ(pilot.captured_messages().size(), 2u);
        EXPECT_EQ(pilot.captured_messages()[1].title, "操作失败");
        EXPECT_EQ(pilot.captured_messages()[1].text, "删除操作失败:\n无可用的数据库连接");
        EXPECT_EQ(pilot.captured_messages()[1].icon, QMessageBox::Critical);
        // The failure text is shown as plain text, so its contents are never read as markup.
        EXPECT_EQ(pilot.captured_messages()[1].text_format, Qt::PlainText);
    }
    {
        // The server refuses the connection for the one operation.
        ConnectionParams unreachable;
        // Loopback port 1, with no server listening there, so the connection attempt is refused.
        unreachable.host = "127.0.0.1";
        unreachable.port = 1;
        widget.set_connection_params(unreachable);
        // The rows are loaded again after the parameters change, because writes act only on rows
        // loaded from what is open now.
        widget.set_table_data(sample_rows());  // rows of that database
        vorntest::Autopilot pilot;
        pilot.answer_message_box(QMessageBox::Yes);
        pilot.accept_message_box();
        widget.batch_logical_restore({3});
        ASSERT_EQ(pilot.captured_messages().size(), 2u);
        EXPECT_TRUE(pilot.captured_messages()[1].text.startsWith("恢复操作失败:\n数据库连接失败: "))
            << pilot.captured_messages()[1].text.toStdString();
    }
    EXPECT_EQ(refreshes, 0);
    // Only the parameter hand-over was logged; no "数据库操作失败" line for a refused connection.
    for (const std::string& line : log.lines) EXPECT_EQ(line.find("数据库操作失败"), std::string::npos) << line;
}

// Storage for one connection at a time: a connection made after the
// previous one is gone sits at the same address, as the allocator may well
// place it. Owners get an ordinary shared pointer; the slot outlives them.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // Builds the connection in the slot's own storage. The deleter runs the destructor without
    // freeing memory and marks the slot empty, so the next make() reuses the same address.
    std::shared_ptr<PostgreSQLConnection> make() {
        // Refusing a second live connection guarantees that a reused address always means the
        // earlier connection was destroyed.
        if (live_) throw std::logic_error("the slot's connection is still owned");
        auto* made = new (storage_) PostgreSQLConnection("127.0.0.1", 1);
        live_ = true;
        // The deleter captures `this`, so the slot must outlive every copy of the returned
        // pointer.
        return std::shared_ptr<PostgreSQLConnection>(made, [this](PostgreSQLConnection* c) {
            c->~PostgreSQLConnection();
            live_ = false;
        });
    }
    bool live() const { return live_; }

private:
    // Raw storage sized and aligned for exactly one PostgreSQLConnection.
    alignas(PostgreSQLConnection) std::byte storage_[sizeof(PostgreSQLConnection)];
    bool live_ = false;
};

// A write acts only on rows loaded from what is open now; a refused one
// sends nothing (it never tries to connect).
TEST_F(TagEditorMenu, WritesActOnlyOnRowsOfTheOpenDatabase) {
    ConnectionParams a{"127.0.0.1", 1, "postgres", "", "vorn_a"};
    ConnectionParams b = a;
    b.database = "vorn_b";
    // These are two distinct objects with the same endpoint, so a swap is a change of connection
    // even though host and port are equal.
    auto first = std::make_shared<PostgreSQLConnection>("127.0.0.1", 1);
    auto second = std::make_shared<PostgreSQLConnection>("127.0.0.1", 1);
    ConnectionSlot slot;  // outlives every widget below
    const std::string refused = EnhancedTagsTableWidget::kRowsNotFromOpenDatabase;
    struct Case {
        const char* what;
        std::function<void(EnhancedTagsTableWidget&)> steps;
        std::string error;  // the start of the write's error
    };
    // Only the first case gets as far as connecting, and it fails there. Every other case is
    // refused with kRowsNotFromOpenDatabase before any attempt to connect.
    const std::vector<Case> cases{
        {"rows of the open record", [&](auto& w) { w.set_connection_params(a); w.set_table_data(sample_rows()); },
         "数据库连接失败: "},
        {"another record since", [&](auto& w) {
             w.set_connection_params(a);
             w.set_table_data(sample_rows());
             w.set_connection_params(b);
         }, refused},
        {"another shared connection since", [&](auto& w) {
             w.set_shared_connection(first);
             w.set_table_data(sample_rows());
             w.set_shared_connection(second);
         }, refused},
        {"a connection that is gone, then a new one at its address", [&](auto& w) {
             w.set_shared_connection(slot.make());
             w.set_table_data(sample_rows());
             // The address is kept only for comparison; it is never dereferenced.
             const PostgreSQLConnection* const gone = w.shared_database_connection().get();
             w.set_shared_connection(nullptr);  // its last owner
             ASSERT_FALSE(slot.live());
             w.set_shared_connection(slot.make());
             // This confirms the new connection really sits at the old address. Only then does the
             // case show that a matching address alone does not let a write through.
             ASSERT_EQ(w.shared_database_connection().get(), gone);
         }, refused},
        {"rows emptied", [&](auto& w) { w.set_connection_params(a); w.set_table_data(sample_rows()); w.clear_data(); },
         refused},
        {"no rows loaded", [&](auto& w) { w.set_connection_params(a); }, refused},
    };
    // Returns the exception's message, or "(written)" when nothing threw. The rfind(prefix, 0) ==
    // 0 checks at the call sites test whether the message starts with the prefix.
    const auto error_of = [](const std::function<void()>& write) -> std::string {
        try {
            write();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(written)";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh widget rather than the fixture's, so no connection or rows carry
        // over between cases.
        EnhancedTagsTableWidget w(kTagHeaders);
        c.steps(w);
        EXPECT_EQ(error_of([&] { w.execute_tags_operation("delete", {1}); }).rfind(c.error, 0), 0u);
        EXPECT_EQ(error_of([&] { w.update_tag_description(1, vorn::Record{{"desc", "x"}}); }).rfind(c.error, 0), 0u);
    }
}

// With nothing set, there is no connection. An empty record also counts as none, and so does a
// shared connection that holds no driver connection. A record that names a database does make the
// widget try to connect, and here that throws ConnectionError with its prefix.
TEST_F(TagEditorMenu, ConnectionChoiceWithoutServer) {
    EXPECT_EQ(widget.get_database_connection().connection, nullptr);
    widget.set_connection_params(ConnectionParams{"", 22400, "", "", ""});  // an empty record counts as none
    EXPECT_EQ(widget.get_database_connection().connection, nullptr);
    // A shared connection that holds no driver connection is passed over.
    widget.set_shared_connection(std::make_shared<PostgreSQLConnection>("127.0.0.1", 1));
    EXPECT_EQ(widget.get_database_connection().connection, nullptr);
    widget.set_connection_params(ConnectionParams{"127.0.0.1", 1, "postgres", "", "vorn_x"});
    try {
        widget.get_database_connection();
        FAIL() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("数据库连接失败: ", 0), 0u) << e.what();
    }
}

// The handlers print failures and nothing else: they open no box and ask for no reload. Emitting
// tag_description_updated reaches the description writer, as the second log line shows.
TEST_F(TagEditorMenu, HandlersReportOnTheConsoleOnly) {
    LogCapture log;
    vorntest::Autopilot pilot(1000);  // no box may open
    widget.handle_tags_operation("restore", {1, 2});
    emit widget.tag_description_updated(1, vorn::Record{{"desc", "x"}});
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "标签操作失败: 无可用的数据库连接");
    EXPECT_EQ(log.lines[1], "描述更新失败: 无可用的数据库连接");
    EXPECT_EQ(refreshes, 0);
}

// Row 6 has both the long description and a NULL name. The dialog gets the complete description,
// indented, and its title uses the name exactly as the cell holds it.
TEST_F(TagEditorMenu, EditEntryHandsTheWholeDescriptionToTheDialog) {
    select({6});
    vorntest::Autopilot pilot;
    QString shown;
    QString title;
    pilot.choose_menu_action("✏️ 编辑描述 - [null]");
    pilot.answer_next_modal<TagDescriptionEditDialog>([&](TagDescriptionEditDialog* d) {
        shown = d->description_edit->toPlainText();
        title = d->windowTitle();
        // Rejecting here is the cancel path, and afterwards nothing may be written or logged.
        d->reject();
    });
    LogCapture log;
    widget.show_context_menu(cell_point(0));
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(title, "编辑标签描述 - [null]");
    EXPECT_EQ(shown.toStdString(), "{\n  \"desc\": \"" + std::string(300, 'x') + "\",\n  \"unit\": \"℃\"\n}");
    // Cancelled: nothing written, printed or shown.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(refreshes, 0);
}

// The name reaches both the menu entry and the dialog title unescaped: "&" and the markup stay as
// literal characters.
TEST_F(TagEditorMenu, EditEntryPassesTheNameAsItIs) {
    select({7});
    vorntest::Autopilot pilot;
    QString title;
    pilot.choose_menu_action("✏️ 编辑描述 - A&B <i>x</i>");
    pilot.answer_next_modal<TagDescriptionEditDialog>([&](TagDescriptionEditDialog* d) {
        title = d->windowTitle();
        d->reject();
    });
    widget.show_context_menu(cell_point(0));
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(title, "编辑标签描述 - A&B <i>x</i>");
}

// Saving with no connection shows an "更新失败" box and then reopens the dialog with the text the user
// typed. No log line may mention "模拟".
TEST_F(TagEditorMenu, AcceptedEditWithoutConnectionIsAFailureNotASimulation) {
    LogCapture log;
    vorntest::Autopilot pilot;
    pilot.answer_next_modal<TagDescriptionEditDialog>([](TagDescriptionEditDialog* d) {
        d->description_edit->setPlainText("{\"unit\": \"℃\"}");
        d->save_btn->click();
    });
    pilot.accept_message_box();
    QString reopened;
    pilot.answer_next_modal<TagDescriptionEditDialog>([&](TagDescriptionEditDialog* d) {
        reopened = d->description_edit->toPlainText();
        d->reject();
    });
    // Called directly with no stored description, so the dialog opens with "{}" before the handler
    // changes it.
    widget.edit_tag_description(1, "温度", std::nullopt);
    ASSERT_TRUE(pilot.all_answered());
    ASSERT_EQ(pilot.captured_messages().size(), 1u);
    EXPECT_EQ(pilot.captured_messages()[0].title, "更新失败");
    EXPECT_EQ(pilot.captured_messages()[0].text, "更新描述失败:\n无可用的数据库连接");
    EXPECT_EQ(reopened, "{\"unit\": \"℃\"}");  // the typed text, for another try
    EXPECT_EQ(refreshes, 0);
    for (const std::string& line : log.lines) EXPECT_EQ(line.find("模拟"), std::string::npos) << line;
}

// One row more than a page holds gives page 2. load_data replaces both the headers and the column
// count, and goes back to page 1.
TEST_F(TagEditorMenu, LoadDataReplacesTheColumnsAndShowsPageOne) {
    Rows two_pages;
    while (int(two_pages.size()) <= widget.page_size()) two_pages.push_back(sample_rows().front());
    widget.set_table_data(two_pages);
    widget.goto_page(2);
    ASSERT_EQ(widget.current_page_number(), 2);
    // The new rows and headers have two columns, fewer than the five used before.
    widget.load_data({Row{CellValue("a"), CellValue("b")}}, QStringList{"x\ntext", "y\ntext"}, {});
    EXPECT_EQ(widget.table_model->columnCount(), 2);
    EXPECT_EQ(widget.table_model->headerData(1, Qt::Horizontal).toString(), "y\ntext");
    EXPECT_EQ(widget.current_page_number(), 1);
    EXPECT_EQ(widget.header_list(), (QStringList{"x\ntext", "y\ntext"}));
}

}  // namespace
