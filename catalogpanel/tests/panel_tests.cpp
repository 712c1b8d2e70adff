// The list panel without a server: its states, the open-database mark, the
// context menu of every kind of row and the requests it emits.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QToolTip>

#include <string>
#include <vector>

#include "catalogpanel/createdatabasedialog.h"
#include "catalogpanel/databaselistwidget.h"
#include "catalogpanel/transferdialogs.h"
#include "vorn/linesink.h"
#include "vorntest/autopilot.h"

namespace {

// The prefix the panel puts before the open database's row text, and that row's background colour.
const QString kMark = QStringLiteral("🔗 ");
const QColor kGreen(144, 238, 144);

// Unlike get_existing_database_names, this returns the text as displayed, so a marked row includes
// kMark.
QStringList row_texts(const DatabaseListWidget& p) {
    QStringList out;
    for (int i = 0; i < p.database_list->count(); ++i) out << p.database_list->item(i)->text();
    return out;
}

QListWidgetItem* row(const DatabaseListWidget& p, int i) {
    return p.database_list->item(i);
}

// Where a right click on row i lands, and one below the last row.
QPoint row_point(const DatabaseListWidget& p, int i) {
    // Row geometry only exists once the panel is shown and laid out, which is why these are used
    // with ShownPanel.
    return p.database_list->visualItemRect(row(p, i)).center();
}
QPoint empty_point(const DatabaseListWidget& p) {
    // A point 3 pixels above the viewport's bottom edge. It lies below the rows only while the
    // list is shorter than the viewport, which holds for the 500-pixel ShownPanel and the short
    // lists used here.
    return QPoint(5, p.database_list->viewport()->height() - 3);
}

// The entries of a menu as shown: "-" for a separator, " [off]" after a disabled entry.
QStringList entries_of(const QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator())
            out << QStringLiteral("-");
        else
            out << a->text() + (a->isEnabled() ? QString() : QStringLiteral(" [off]"));
    }
    return out;
}

// Escape closes the menu without triggering any entry, so reading a menu emits no request.
void dismiss(QMenu* menu) {
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(menu, &esc);
}

// Opens the menu at `point` and returns its entries (empty when no menu came up).
QStringList menu_at(DatabaseListWidget& p, const QPoint& point) {
    QStringList seen;
    bool shown = false;
    vorntest::Autopilot pilot(2000);
    pilot.report_failures(false);
    pilot.answer_next_popup([&](QMenu* menu) {
        shown = true;
        seen = entries_of(menu);
        dismiss(menu);
    });
    // Emitting the list's signal directly stands in for a right click at `point`.
    emit p.database_list->customContextMenuRequested(point);
    return shown ? seen : QStringList{QStringLiteral("(no menu)")};
}

// A shown panel with a list, for tests that click rows.
struct ShownPanel {
    DatabaseListWidget panel;
    // Processing events after show lets the list lay out its rows before row_point reads their
    // rectangles.
    explicit ShownPanel(const QStringList& names) {
        panel.resize(300, 500);
        panel.show();
        panel.update_database_list(names);
        QApplication::processEvents();
    }
};

// The names each request signal carried while the recorder lived.
struct Requests {
    QStringList selected, created, deleted, reset;
    // `scope` is the context object of every connection, so destroying the recorder disconnects
    // them. A recorder therefore counts only requests made during its lifetime. `scope` is
    // declared after the lists and is destroyed first, so no lambda outlives the list it appends
    // to.
    QObject scope;
    explicit Requests(DatabaseListWidget& p) {
        QObject::connect(&p, &DatabaseListWidget::database_selected, &scope, [this](const QString& n) { selected << n; });
        QObject::connect(&p, &DatabaseListWidget::create_database_requested, &scope,
                         [this](const QString& n) { created << n; });
        QObject::connect(&p, &DatabaseListWidget::delete_database_requested, &scope,
                         [this](const QString& n) { deleted << n; });
        QObject::connect(&p, &DatabaseListWidget::reset_database_requested, &scope, [this](const QString& n) { reset << n; });
    }
    int total() const { return int(selected.size() + created.size() + deleted.size() + reset.size()); }
};

struct LogCapture {
    std::vector<std::string> lines;
    vorn::ScopedLineSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

// --- construction and parameters ------------------------------------------------------

TEST(CatalogPanelState, NewPanelWaitsForAServer) {
    DatabaseListWidget fresh;
    fresh.resize(300, 400);
    fresh.show();
    QApplication::processEvents();
    EXPECT_FALSE(fresh.database_list->isVisible());
    EXPECT_TRUE(fresh.status_label->isVisible());
    EXPECT_EQ(fresh.status_label->text(), QStringLiteral("请先连接数据库服务器"));
    EXPECT_EQ(fresh.count_label->text(), QStringLiteral("0 个VORN数据库"));
    EXPECT_FALSE(fresh.refresh_btn->isEnabled());
    EXPECT_FALSE(fresh.current_connected_database.has_value());
    EXPECT_TRUE(fresh.connection_params.empty());
    // The refresh button is narrow and sits left of the count label.
    EXPECT_LE(fresh.refresh_btn->width(), 60);
    EXPECT_LT(fresh.refresh_btn->geometry().right(), fresh.count_label->geometry().left());
    EXPECT_EQ(fresh.database_list->contextMenuPolicy(), Qt::CustomContextMenu);

    // No menu at all before a list was handed over, neither on the list nor on the placeholder.
    vorntest::Autopilot pilot(300);
    pilot.report_failures(false);
    pilot.answer_next_popup([](QMenu* m) { dismiss(m); });
    fresh.show_context_menu(QPoint(5, 5));
    emit fresh.status_label->customContextMenuRequested(QPoint(5, 5));
    EXPECT_EQ(pilot.steps_left(), 1);
}

TEST(CatalogPanelState, ConnectionParamsKeepFourFieldsAsACopy) {
    // The stored record has host, port, user and password only. The "database" field is dropped,
    // and the later change to `given.host` does not reach it.
    DatabaseListWidget p;
    ConnectionParams given;
    given.host = "db.example";
    given.port = 5433;
    given.user = "admin";
    given.password = "s3cret";
    given.database = "vorn_a";
    p.set_connection_params(given);
    given.host = "changed";
    EXPECT_EQ(p.connection_params, (vorn::Record{{"host", "db.example"}, {"port", 5433}, {"user", "admin"},
                                                 {"password", "s3cret"}}));

    // A record lacking a key keeps it as null; a second call replaces the whole copy.
    p.set_connection_params(vorn::Record{{"user", "u"}, {"database", "x"}, {"host", "h"}});
    EXPECT_EQ(p.connection_params,
              (vorn::Record{{"host", "h"}, {"port", nullptr}, {"user", "u"}, {"password", nullptr}}));
}

// --- list content -----------------------------------------------------------------------

TEST(CatalogPanelList, RebuildStates) {
    // Each case rebuilds a panel that already showed "vorn_before", so the rows must be replaced
    // rather than appended to.
    struct Case {
        const char* what;
        QStringList given;
        QStringList rows;
        QString status;  // empty: the list is shown
        QString count;
    };
    // " vorn_a" fails is_family_name because of its leading space and is dropped, while the two
    // identical names both stay. With rows the count reads "N 个VORN数据库", and with none it reads "0
    // 个数据库" while the placeholder explains why.
    const std::vector<Case> cases = {
        {"family names kept in order", {"vorn_default", "postgres", "VORN_Test", "template1", "Vorn", "vornx"},
         {"vorn_default", "VORN_Test", "Vorn", "vornx"}, {}, QStringLiteral("4 个VORN数据库")},
        {"duplicates and spacing kept", {" vorn_a", "vorn_a", "vorn_a"}, {"vorn_a", "vorn_a"}, {},
         QStringLiteral("2 个VORN数据库")},
        {"empty list", {}, {}, QStringLiteral("未找到VORN数据库"), QStringLiteral("0 个数据库")},
        {"no family name", {"postgres", "template1"}, {}, QStringLiteral("未找到以'vorn'开头的数据库"),
         QStringLiteral("0 个数据库")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShownPanel shown({"vorn_before"});
        DatabaseListWidget& p = shown.panel;
        p.update_database_list(c.given);
        EXPECT_EQ(row_texts(p), c.rows);
        EXPECT_EQ(p.get_existing_database_names(), c.rows);
        EXPECT_EQ(p.count_label->text(), c.count);
        EXPECT_EQ(p.database_list->isVisible(), c.status.isEmpty());
        EXPECT_EQ(p.status_label->isVisible(), !c.status.isEmpty());
        if (!c.status.isEmpty()) {
            EXPECT_EQ(p.status_label->text(), c.status);
        }
        // Once a list was shown the button stays enabled.
        EXPECT_TRUE(p.refresh_btn->isEnabled());
        if (!c.rows.isEmpty()) {
            // A rebuild makes the first row current and colours every row dark blue.
            EXPECT_EQ(p.database_list->currentRow(), 0);
            EXPECT_EQ(row(p, 0)->foreground().color(), QColor(Qt::darkBlue));
        }
    }
}

// Refresh is enabled only by the first list that yields a family row. An empty list or one without
// family names leaves it disabled.
TEST(CatalogPanelList, EmptyFirstListLeavesRefreshDisabled) {
    DatabaseListWidget p;
    p.update_database_list({});
    EXPECT_FALSE(p.refresh_btn->isEnabled());
    p.update_database_list({"postgres"});
    EXPECT_FALSE(p.refresh_btn->isEnabled());
    p.update_database_list({"vorn_a"});
    EXPECT_TRUE(p.refresh_btn->isEnabled());
}

// Marked: "🔗 " before the name, bold, light green, "当前已连接" tooltip; exactly one row.
void expect_marked_only(const DatabaseListWidget& p, int marked_row) {
    // Names are compared against get_existing_database_names, so the check also shows that the
    // mark never leaks into the names the panel hands out. A `marked_row` of -1 means no row may
    // carry the mark.
    const QStringList names = p.get_existing_database_names();
    for (int i = 0; i < p.database_list->count(); ++i) {
        SCOPED_TRACE(i);
        const QListWidgetItem* it = row(p, i);
        const QString& name = names[i];
        if (i == marked_row) {
            EXPECT_EQ(it->text(), kMark + name);
            EXPECT_TRUE(it->font().bold());
            EXPECT_EQ(it->background().color(), kGreen);
            EXPECT_EQ(it->toolTip(), QStringLiteral("当前已连接: ") + name);
        } else {
            EXPECT_EQ(it->text(), name);
            EXPECT_FALSE(it->font().bold());
            EXPECT_EQ(it->background().style(), Qt::NoBrush);
            EXPECT_EQ(it->toolTip(), QStringLiteral("右键点击查看操作菜单: ") + name);
        }
        EXPECT_EQ(it->foreground().color(), QColor(Qt::darkBlue));
    }
}

// The mark matches the open name exactly, case included. The panel keeps an unlisted name and
// marks it as soon as a later list contains it.
TEST(CatalogPanelMark, FollowsTheOpenDatabase) {
    ShownPanel shown({"vorn_a", "vorn_b", "vorn_c"});
    DatabaseListWidget& p = shown.panel;
    Requests requests(p);
    expect_marked_only(p, -1);

    p.set_connected_database("vorn_a");
    expect_marked_only(p, 0);
    p.set_connected_database("vorn_b");  // the mark moves
    expect_marked_only(p, 1);
    p.set_connected_database("vorn_b");  // again: still one mark
    expect_marked_only(p, 1);
    p.set_connected_database("VORN_B");  // case counts: no row is marked
    expect_marked_only(p, -1);
    p.set_connected_database("vorn_z");  // not listed: nothing marked ...
    expect_marked_only(p, -1);
    p.update_database_list({"vorn_a", "vorn_z"});  // ... until a list holds it
    expect_marked_only(p, 1);
    EXPECT_EQ(p.database_list->currentRow(), 0);
    EXPECT_EQ(p.get_existing_database_names(), (QStringList{"vorn_a", "vorn_z"}));

    // A click only selects.
    p.database_list->setCurrentRow(1);
    EXPECT_EQ(requests.total(), 0);
    EXPECT_EQ(p.current_connected_database, QString("vorn_z"));
}

// Names from outside are plain text: every odd name comes back unchanged from
// the rows, the mark, the menu and the signals, and only the panel's own mark is removed.
TEST(CatalogPanelMark, OddNamesSurviveTheRoundTrip) {
    // Several names contain the mark's text after the prefix. Only the mark the panel itself adds
    // at the start of a row may be stripped, so these must come back whole.
    const QStringList odd = {
        QStringLiteral("vorn_it's \"q\""),     QStringLiteral("vorn_a b  "),         QStringLiteral("vorn_😀🐈‍⬛"),
        QStringLiteral("vorn_שלום_עולם"),       QStringLiteral("vorn_<b>x</b>&amp;"), QStringLiteral("vorn_🔗 x"),
        QStringLiteral("vorn_x🔗 "),            QStringLiteral("vorn_🔗 "),
    };
    QStringList given = odd;
    // It begins with the mark and not with "vorn", so it fails is_family_name and never becomes a
    // row.
    given << QStringLiteral("🔗 vorn_own_mark");  // not a family name: never listed
    ShownPanel shown(given);
    DatabaseListWidget& p = shown.panel;
    EXPECT_EQ(p.get_existing_database_names(), odd);
    EXPECT_EQ(row_texts(p), odd);

    for (int i = 0; i < odd.size(); ++i) {
        const QString& name = odd[i];
        SCOPED_TRACE(name.toStdString());
        p.set_connected_database(name);
        expect_marked_only(p, i);
        EXPECT_EQ(p.get_existing_database_names(), odd);

        // Chooses an entry of this row's menu; returns the entries shown.
        const auto choose = [&](const QString& entry) {
            vorntest::Autopilot pilot;
            pilot.choose_menu_action(entry);
            p.show_context_menu(row_point(p, i));
            EXPECT_TRUE(pilot.all_answered());
            return pilot.captured_menus().empty() ? QStringList{} : pilot.captured_menus()[0].entries;
        };
        // The open row offers delete (and export) with the plain name.
        Requests requests(p);
        // The entry text carries the name unescaped. On the open row the first entry is the
        // disabled "当前已连接到" line.
        const QStringList shown = choose(QStringLiteral("🗑️ 删除数据库 '") + name + "'");
        EXPECT_EQ(requests.deleted, QStringList{name});
        ASSERT_FALSE(shown.isEmpty());
        EXPECT_EQ(shown[0], QStringLiteral("✓ 当前已连接到 '") + name + "'");

        // With another database open the row switches to it by its plain name.
        p.set_connected_database(odd[(i + 1) % odd.size()]);
        choose(QStringLiteral("🔗 切换到 '") + name + "'");
        EXPECT_EQ(requests.selected, QStringList{name});
    }
    // An open name that carries a mark of its own marks no row.
    p.set_connected_database(QStringLiteral("🔗 vorn_🔗 x"));
    expect_marked_only(p, -1);
}

TEST(CatalogPanelMark, TooltipsAreShownAsPlainText) {
    ShownPanel shown({QStringLiteral("vorn_<i>x</i>")});
    DatabaseListWidget& p = shown.panel;
    const QPoint pos = row_point(p, 0);
    // A help event at the row's centre makes the view show its tooltip. QToolTip::text reads it,
    // and it is hidden again so later tests start without one.
    QHelpEvent event(QEvent::ToolTip, pos, p.database_list->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(p.database_list->viewport(), &event);
    const QString tip = QToolTip::text();
    QToolTip::hideText();
    // The escaped tags show that the name is displayed literally inside the tooltip rather than
    // interpreted as rich text.
    EXPECT_TRUE(tip.contains(QStringLiteral("&lt;i&gt;x&lt;/i&gt;"))) << tip.toStdString();
}

// --- context menu ------------------------------------------------------------------------

TEST(CatalogPanelMenu, EntriesForEveryKindOfRow) {
    struct Case {
        const char* what;
        QString open;  // empty: no database open
        QStringList templates;
        QString clicked;  // empty: the empty area below the rows
        QStringList entries;
    };
    const QString sep = QStringLiteral("-");
    const auto sw = [](const char* n) { return QStringLiteral("🔗 切换到 '%1'").arg(QString::fromUtf8(n)); };
    const auto del = [](const char* n) { return QStringLiteral("🗑️ 删除数据库 '%1'").arg(QString::fromUtf8(n)); };
    const auto rst = [](const char* n) { return QStringLiteral("🔄 重置数据库 '%1'").arg(QString::fromUtf8(n)); };
    const auto cur = [](const char* n) {
        return QStringLiteral("✓ 当前已连接到 '%1' [off]").arg(QString::fromUtf8(n));
    };
    const auto exp = [](const char* n) { return QStringLiteral("📦 导出数据库 '%1'").arg(QString::fromUtf8(n)); };
    const auto tpl = [](const char* n) {
        return QStringLiteral("🔒 模板数据库 '%1' 不可切换、删除或重置 [off]").arg(QString::fromUtf8(n));
    };
    const QStringList create = {QStringLiteral("新建数据库"), QStringLiteral("新建数据库并导入")};
    // The open row shows its disabled status line, then delete or reset, then export. Other rows
    // offer switch plus delete, or reset for resettable names. "vorn_template", matched exactly,
    // and names passed to set_template_databases show only the disabled template line unless they
    // are open. The empty area offers both create entries.
    const std::vector<Case> cases = {
        {"default database", "vorn_a", {}, "vorn_default", {sw("vorn_default"), sep, rst("vorn_default")}},
        {"simulation in other case", "vorn_a", {}, "VORN_Simulation",
         {sw("VORN_Simulation"), sep, rst("VORN_Simulation")}},
        {"only begins like a default one", "vorn_a", {}, "vorn_default_old",
         {sw("vorn_default_old"), sep, del("vorn_default_old")}},
        {"other family database", "vorn_a", {}, "vorn_b", {sw("vorn_b"), sep, del("vorn_b")}},
        {"nothing open", "", {}, "vorn_a", {sw("vorn_a"), sep, del("vorn_a")}},
        {"open database", "vorn_a", {}, "vorn_a", {cur("vorn_a"), sep, del("vorn_a"), sep, exp("vorn_a")}},
        {"open default database", "vorn_default", {}, "vorn_default",
         {cur("vorn_default"), sep, rst("vorn_default"), sep, exp("vorn_default")}},
        {"open in other case is another database", "VORN_A", {}, "vorn_a", {sw("vorn_a"), sep, del("vorn_a")}},
        {"family template", "vorn_a", {}, "vorn_template", {tpl("vorn_template")}},
        {"family template while open", "vorn_template", {}, "vorn_template",
         {cur("vorn_template"), sep, tpl("vorn_template"), sep, exp("vorn_template")}},
        {"template-flagged database", "vorn_a", {"vorn_b"}, "vorn_b", {tpl("vorn_b")}},
        {"template-flagged default database", "vorn_a", {"vorn_default"}, "vorn_default", {tpl("vorn_default")}},
        {"other case of the template name", "vorn_a", {}, "VORN_TEMPLATE",
         {sw("VORN_TEMPLATE"), sep, del("VORN_TEMPLATE")}},
        {"ampersand shown as it is", "vorn_a", {}, "vorn_x&y", {sw("vorn_x&&y"), sep, del("vorn_x&&y")}},
        {"empty area", "vorn_a", {}, "", create},
        {"empty area, nothing open", "", {}, "", create},
    };
    const QStringList names = {"vorn_a",  "vorn_b",        "vorn_default",  "VORN_Simulation", "vorn_default_old",
                               "VORN_A", "vorn_template", "VORN_TEMPLATE", "vorn_x&y"};
    ShownPanel shown(names);
    DatabaseListWidget& p = shown.panel;
    // All cases share one panel, so each sets its own templates and open database. reset() clears
    // the open name directly, and update_connection_status then redraws the marks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p.set_template_databases(c.templates);
        if (c.open.isEmpty())
            p.current_connected_database.reset();
        else
            p.set_connected_database(c.open);
        p.update_connection_status();
        // indexOf finds the clicked name in `names`, which is also the row order handed to the
        // panel.
        const QPoint at = c.clicked.isEmpty() ? empty_point(p) : row_point(p, int(names.indexOf(c.clicked)));
        EXPECT_EQ(menu_at(p, at), c.entries);
    }
}

TEST(CatalogPanelMenu, EachEntryEmitsItsRequestOnce) {
    struct Case {
        QString clicked;
        QString entry;
        // The pointer to member names the one recorder list that must hold the clicked name; all
        // the other lists must stay empty.
        QStringList Requests::*spy;
    };
    const std::vector<Case> cases = {
        {"vorn_b", QStringLiteral("🔗 切换到 'vorn_b'"), &Requests::selected},
        {"vorn_b", QStringLiteral("🗑️ 删除数据库 'vorn_b'"), &Requests::deleted},
        {"Vorn_Default", QStringLiteral("🔄 重置数据库 'Vorn_Default'"), &Requests::reset},
        // The open database: the request goes out, the main window refuses it.
        {"vorn_a", QStringLiteral("🗑️ 删除数据库 'vorn_a'"), &Requests::deleted},
    };
    ShownPanel shown({"vorn_a", "vorn_b", "Vorn_Default"});
    DatabaseListWidget& p = shown.panel;
    p.set_connected_database("vorn_a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.toStdString());
        // A new recorder per case starts its counts at zero.
        Requests requests(p);
        vorntest::Autopilot pilot;
        pilot.choose_menu_action(c.entry);
        p.show_context_menu(row_point(p, int(p.get_existing_database_names().indexOf(c.clicked))));
        EXPECT_TRUE(pilot.all_answered());
        ASSERT_EQ(requests.total(), 1);
        const QStringList& spy = requests.*c.spy;
        ASSERT_EQ(spy.size(), 1);
        EXPECT_EQ(spy[0], c.clicked);
        // The panel itself changes nothing until the main window calls back.
        EXPECT_EQ(p.current_connected_database, QString("vorn_a"));
        EXPECT_EQ(row(p, 0)->text(), kMark + "vorn_a");
    }

    // Dismissing the menu emits nothing.
    Requests requests(p);
    vorntest::Autopilot pilot;
    // Answering with empty text dismisses the menu without choosing an entry.
    pilot.choose_menu_action(QString());
    p.show_context_menu(row_point(p, 1));
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(requests.total(), 0);
}

// Once any list was handed over, the placeholder gets a context menu even with no family rows. In
// a new panel it has none, and creating through it still emits the typed name.
TEST(CatalogPanelMenu, WithoutFamilyDatabasesThePlaceholderStillOffersCreate) {
    for (const QStringList& list : {QStringList{}, QStringList{"postgres", "template1"}}) {
        SCOPED_TRACE(list.join(",").toStdString());
        DatabaseListWidget p;
        p.resize(300, 400);
        p.show();
        p.update_database_list(list);
        QApplication::processEvents();
        ASSERT_TRUE(p.status_label->isVisible());
        Requests requests(p);
        vorntest::Autopilot pilot;
        pilot.choose_menu_action(QStringLiteral("新建数据库"));
        pilot.answer_next_modal<CreateDatabaseDialog>([](CreateDatabaseDialog* d) {
            vorntest::type_text(d, QStringLiteral("vorn_first"));
            vorntest::click_standard_button(d, QDialogButtonBox::Ok);
        });
        emit p.status_label->customContextMenuRequested(QPoint(10, 10));
        EXPECT_TRUE(pilot.all_answered());
        ASSERT_EQ(pilot.captured_menus().size(), 1u);
        EXPECT_EQ(pilot.captured_menus()[0].entries,
                  (QStringList{QStringLiteral("新建数据库"), QStringLiteral("新建数据库并导入")}));
        ASSERT_EQ(requests.created.size(), 1);
        EXPECT_EQ(requests.created[0], QStringLiteral("vorn_first"));
    }
}

// Both transfer entries open their modal dialogs. Cancelling each emits no request and leaves no
// progress dialog as a child of the panel.
TEST(CatalogPanelMenu, TransferEntriesOpenTheirDialogs) {
    ShownPanel shown({"vorn_a"});
    DatabaseListWidget& p = shown.panel;
    p.set_connected_database("vorn_a");
    Requests requests(p);
    vorntest::Autopilot pilot;
    pilot.choose_menu_action(QStringLiteral("📦 导出数据库 'vorn_a'"));
    pilot.answer_next_modal<ExportDatabaseDialog>([](ExportDatabaseDialog* d) {
        EXPECT_EQ(d->database_name, QStringLiteral("vorn_a"));
        vorntest::click_standard_button(d, QDialogButtonBox::Cancel);
    });
    p.show_context_menu(row_point(p, 0));
    pilot.choose_menu_action(QStringLiteral("新建数据库并导入"));
    pilot.answer_next_modal<CreateAndImportDialog>(
        [](CreateAndImportDialog* d) { vorntest::click_standard_button(d, QDialogButtonBox::Cancel); });
    p.show_context_menu(empty_point(p));
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(requests.total(), 0);
    EXPECT_TRUE(p.findChildren<ExportProgressDialog*>().isEmpty());
    EXPECT_TRUE(p.findChildren<ImportProgressDialog*>().isEmpty());
}

// --- create ----------------------------------------------------------------------------

TEST(CatalogPanelCreate, MenuDialogAndRequest) {
    // The dialog receives the listed names without the mark and trims the typed name. The panel's
    // rows stay as they were until the main window sends a new list.
    ShownPanel shown({"vorn_a", "vorn_b"});
    DatabaseListWidget& p = shown.panel;
    p.set_connected_database("vorn_a");
    Requests requests(p);
    QStringList existing;
    vorntest::Autopilot pilot;
    pilot.choose_menu_action(QStringLiteral("新建数据库"));
    pilot.answer_next_modal<CreateDatabaseDialog>([&](CreateDatabaseDialog* d) {
        existing = d->existing_names;
        vorntest::type_text(d, QStringLiteral("  VORN_New-数据_2024 "));
        vorntest::click_standard_button(d, QDialogButtonBox::Ok);
    });
    p.show_context_menu(empty_point(p));
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(existing, (QStringList{"vorn_a", "vorn_b"}));  // the open one without its mark
    ASSERT_EQ(requests.created.size(), 1);
    EXPECT_EQ(requests.created[0], QStringLiteral("VORN_New-数据_2024"));
    EXPECT_EQ(requests.total(), 1);
    EXPECT_EQ(row_texts(p), (QStringList{kMark + "vorn_a", "vorn_b"}));  // the list waits for the main window
}

// Three answers are queued in order for the three dialogs opened below: the Cancel button, Escape
// in the name field, and closing the window. None of the three emits a request.
TEST(CatalogPanelCreate, CancelEscapeAndCloseEmitNothing) {
    ShownPanel shown({"vorn_a"});
    DatabaseListWidget& p = shown.panel;
    Requests requests(p);
    vorntest::Autopilot pilot;
    pilot.answer_next_modal<CreateDatabaseDialog>([](CreateDatabaseDialog* d) {
        vorntest::type_text(d, QStringLiteral("vorn_x"));
        vorntest::click_standard_button(d, QDialogButtonBox::Cancel);
    });
    pilot.answer_next_modal<CreateDatabaseDialog>([](CreateDatabaseDialog* d) {
        vorntest::type_text(d, QStringLiteral("vorn_x"));
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(d->name_edit, &esc);
    });
    pilot.close_next_modal();
    for (int i = 0; i < 3; ++i) p.show_create_database_dialog();
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(requests.total(), 0);
}

}  // namespace
