// The create-database dialog: its layout, the name rules as the user meets
// them (the "创建" button), and the warnings when a name is accepted anyway.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <string>
#include <vector>

#include "catalogpanel/createdatabasedialog.h"
#include "loopshim/loopshim.h"
#include "vorntest/autopilot.h"

namespace {

// The dialog relabels its Ok standard button as "创建", so the tests read the create button's
// enabled state and text through this lookup.
QPushButton* ok_button(const CreateDatabaseDialog& d) {
    return d.button_box->button(QDialogButtonBox::Ok);
}

// One listed name is enough to build the dialog, and an empty field is never a valid name, so "创建"
// starts disabled while "取消" stays usable.
TEST(CatalogPanelCreateDialog, OpensEmptyWithCreateDisabled) {
    CreateDatabaseDialog d({"vorn_a"});
    d.show();
    EXPECT_EQ(d.windowTitle(), QStringLiteral("新建VORN数据库"));
    EXPECT_TRUE(d.isModal());
    EXPECT_EQ(d.size(), QSize(400, 150));
    EXPECT_TRUE(d.name_edit->text().isEmpty());
    EXPECT_EQ(d.name_edit->placeholderText(), QStringLiteral("请输入数据库名称（必须以vorn_开头）"));
    // 32767 is QLineEdit's default maximum, so the field itself cuts nothing off and the byte
    // limit is left to the name rules and the length line.
    EXPECT_EQ(d.name_edit->maxLength(), 32767);
    EXPECT_EQ(d.hint_label->text(), QStringLiteral("提示：数据库名称必须以'vorn_'开头，且不能与现有数据库重名"));
    EXPECT_FALSE(d.length_label->isVisible());
    EXPECT_EQ(ok_button(d)->text(), QStringLiteral("创建"));
    EXPECT_EQ(d.button_box->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
    EXPECT_FALSE(ok_button(d)->isEnabled());
    EXPECT_TRUE(d.button_box->button(QDialogButtonBox::Cancel)->isEnabled());
}

// Each case types into a fresh dialog that lists three names. `valid` must match the create
// button's state, and `name` is the trimmed text that get_database_name hands out.
TEST(CatalogPanelCreateDialog, NameRules) {
    struct Case {
        QString typed;
        bool valid;
        QString name;  // what the dialog hands out when valid
    };
    const QString at_limit = QStringLiteral("vorn_") + QString(58, QLatin1Char('x'));         // 63 bytes
    const QString over_limit = at_limit + QStringLiteral("y");                               // 64 bytes
    // U+6570 takes 3 bytes in UTF-8, so 19 of them are 57 bytes. The limit counts bytes and not
    // characters, which means 20 of them plus "vorn_" already reach 65.
    const QString cjk_at_limit = QStringLiteral("vorn_") + QString(19, QChar(0x6570)) + "x";  // 5+57+1 bytes
    const QString cjk_over = QStringLiteral("vorn_") + QString(20, QChar(0x6570));            // 65 bytes
    // Letters and numbers from any script pass, including one beyond the BMP, and so does "-"
    // after the prefix. Space, ".", "/", quotes, emoji and NUL fail. The prefix is matched in any
    // letter case, but duplicates are matched exactly after trimming, so "VORN_A" is new while "
    // vorn_b " is refused.
    const std::vector<Case> cases = {
        {"", false, {}},
        {"    ", false, {}},
        {"vorn_", true, "vorn_"},
        {"VORN_Test", true, "VORN_Test"},
        {"Vorn_a", true, "Vorn_a"},
        {"  vorn_c \t", true, "vorn_c"},
        {"vorna", false, {}},
        {"vorn-a", false, {}},
        {"xvorn_a", false, {}},
        {"vorn_a b", false, {}},
        {"vorn_a.b", false, {}},
        {"vorn_a/b", false, {}},
        {"vorn_'a'", false, {}},
        {"vorn_a\"", false, {}},
        {"vorn_😀", false, {}},
        {"vorn_a-b_c", true, "vorn_a-b_c"},
        {"vorn_2024", true, "vorn_2024"},
        {"vorn_数据", true, "vorn_数据"},
        {"vorn_данные_ΑΒΓ", true, "vorn_данные_ΑΒΓ"},
        {"vorn_שלום", true, "vorn_שלום"},
        {QStringLiteral("vorn_\U00020000"), true, QStringLiteral("vorn_\U00020000")},  // letter beyond the BMP
        {QStringLiteral("vorn_Ⅻ²"), true, QStringLiteral("vorn_Ⅻ²")},                 // numbers other than digits
        {QStringLiteral("vorn_a\u0000"), false, {}},
        {"vorn_a", false, {}},         // listed
        {"vorn_open", false, {}},      // listed, open in the main window
        {"VORN_A", true, "VORN_A"},    // another letter case is another name
        {" vorn_b ", false, {}},       // listed once trimmed
        {at_limit, true, at_limit},
        {over_limit, false, {}},
        {cjk_at_limit, true, cjk_at_limit},
        {cjk_over, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // A new dialog per case keeps the previous case's text and button state out of this one.
        CreateDatabaseDialog d({"vorn_a", "vorn_open", "vorn_b"});
        d.show();
        vorntest::type_text(&d, c.typed);
        EXPECT_EQ(ok_button(d)->isEnabled(), c.valid);
        if (c.valid) {
            EXPECT_EQ(d.get_database_name(), c.name);
        }
        // Only a name the server would not keep as given gets a line of its own.
        const QByteArray bytes = d.get_database_name().toUtf8();
        QString refusal;
        if (bytes.size() > 63)
            refusal = QStringLiteral("数据库名称过长：最多63字节（UTF-8），当前%1字节").arg(bytes.size());
        else if (bytes.contains('\0'))
            refusal = QStringLiteral("数据库名称不能包含NUL字符");
        EXPECT_EQ(d.length_label->isVisible(), !refusal.isEmpty());
        EXPECT_EQ(d.length_label->text(), refusal);
        EXPECT_EQ(d.hint_label->text(), QStringLiteral("提示：数据库名称必须以'vorn_'开头，且不能与现有数据库重名"));
    }
}

// With nothing listed, names such as "vorn_default" are not refused here; only the prefix,
// character and length rules decide.
TEST(CatalogPanelCreateDialog, WithNothingListedOnlyTheOtherRulesHold) {
    CreateDatabaseDialog d({});
    d.show();
    for (const QString& name : {QStringLiteral("vorn_a"), QStringLiteral("vorn_default")}) {
        vorntest::type_text(&d, name);
        EXPECT_TRUE(ok_button(d)->isEnabled());
    }
}

// setText alone re-runs the check, so every edit flips the button at once, including back to
// enabled when a valid name returns.
TEST(CatalogPanelCreateDialog, BreakingAValidNameDisablesCreateAtOnce) {
    CreateDatabaseDialog d({});
    d.show();
    d.name_edit->setText("vorn_ab");
    EXPECT_TRUE(ok_button(d)->isEnabled());
    d.name_edit->setText("vornab");
    EXPECT_FALSE(ok_button(d)->isEnabled());
    d.name_edit->setText("vorn_ab");
    d.name_edit->setText("vorn_a b");
    EXPECT_FALSE(ok_button(d)->isEnabled());
}

// Two answers are queued for the next two modals, in order. The first types a name with a space
// and presses Enter, and the second types a valid name and presses Enter. Each dialog runs through
// loopshim::exec_dialog, whose result is kept per run.
TEST(CatalogPanelCreateDialog, EnterAcceptsOnlyAValidName) {
    vorntest::Autopilot pilot;
    int results[2] = {-1, -1};
    const QStringList typed = {"vorn a", "vorn_ok"};
    for (int i = 0; i < 2; ++i) {
        pilot.answer_next_modal<CreateDatabaseDialog>([&, i](CreateDatabaseDialog* d) {
            vorntest::type_text(d, typed[i]);
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(d->name_edit, &enter);
            // If Enter had accepted the invalid name, the dialog would already be hidden and its
            // result would be Accepted, which the check on results[0] would catch.
            if (d->isVisible()) d->reject();  // Enter did nothing
        });
    }
    for (int i = 0; i < 2; ++i) {
        CreateDatabaseDialog d({});
        results[i] = loopshim::exec_dialog(d);
    }
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(results[0], QDialog::Rejected);
    EXPECT_EQ(results[1], QDialog::Accepted);
}

// accept_creation tests the prefix, duplicates and the length again; a name
// that fails stays in the field behind a plain-text warning.
TEST(CatalogPanelCreateDialog, AcceptingABadNameWarnsAndStaysOpen) {
    // setText bypasses the disabled button, and accept_creation is then called directly. Each case
    // must produce exactly one warning box, with the given title and plain-text body.
    struct Case {
        QString typed;
        QString title;
        QString text;
    };
    // "vorn_" plus 59 characters is 64 bytes, one over the limit, which matches the count in the
    // expected text.
    const QString long_name = QStringLiteral("vorn_") + QString(59, QLatin1Char('x'));
    const std::vector<Case> cases = {
        {"vornx", QStringLiteral("输入错误"), QStringLiteral("数据库名称必须以'vorn_'开头")},
        {"vorn_<b>a</b>", QStringLiteral("名称重复"), QStringLiteral("数据库'vorn_<b>a</b>'已存在，请使用其他名称")},
        {long_name, QStringLiteral("名称过长"), QStringLiteral("数据库名称过长：最多63字节（UTF-8），当前64字节")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        CreateDatabaseDialog d({"vorn_<b>a</b>"});
        d.show();
        d.name_edit->setText(c.typed);
        vorntest::Autopilot pilot;
        pilot.accept_message_box();
        d.accept_creation();
        EXPECT_TRUE(pilot.all_answered());
        ASSERT_EQ(pilot.captured_messages().size(), 1u);
        EXPECT_EQ(pilot.captured_messages()[0].title, c.title);
        EXPECT_EQ(pilot.captured_messages()[0].text, c.text);
        EXPECT_EQ(pilot.captured_messages()[0].text_format, Qt::PlainText);
        EXPECT_EQ(pilot.captured_messages()[0].icon, QMessageBox::Warning);
        EXPECT_TRUE(d.isVisible());
        // A refused name leaves the dialog open and unaccepted, with the typed text still in the
        // field for the user to correct.
        EXPECT_EQ(d.result(), QDialog::Rejected);
        EXPECT_EQ(d.name_edit->text(), c.typed);
    }
}

}  // namespace
