// The event-loop functions: the entry-point fallback on small stand-in
// objects, and the three real loops driven by the test autopilot.
#include <gtest/gtest.h>

#include "loopshim/loopshim.h"
#include "vorntest/autopilot.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPoint>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <stdexcept>
#include <vector>

using loopshim::EntryMissing;

namespace {

// ---------------------------------------------------------------- fallback

struct DerivedMissing : EntryMissing {
    // Carries its own message so it can be told apart from a plain EntryMissing; run_loop catches
    // by the base class, so this derived error must still trigger the single retry.
    DerivedMissing() : EntryMissing("derived") {}
};

// A loop object offering both entry points, each scripted by the test, that
// records every call with its arguments.
struct BothEntries {
    // Scripted per case through act(): returns a value or throws one of three error kinds.
    std::function<int(int)> current;
    std::function<int(int)> older;
    std::vector<int> current_args;
    std::vector<int> older_args;
    // The argument is recorded before the script runs, so a call that throws still counts; the
    // test compares the sizes of these records with the expected call counts.
    int exec(int arg) {
        current_args.push_back(arg);
        return current(arg);
    }
    int exec_(int arg) {
        older_args.push_back(arg);
        return older(arg);
    }
};

// Offers only exec_, so run_loop calls it directly with no try block. Each call returns calls * 40
// + 2, so the first returns 42, which shows the result comes back unchanged.
struct OlderOnly {
    int calls = 0;
    int exec_() { return ++calls * 40 + 2; }
};

struct CurrentOnly {
    int calls = 0;
    // With no exec_ on this type, run_loop takes the plain exec branch, so the EntryMissing thrown
    // here reaches the caller instead of being retried.
    int exec() {
        ++calls;
        throw EntryMissing();
    }
};

// How a scripted entry point ends: with a value, with the retry-triggering error, with a type
// derived from it, or with an unrelated error.
enum class Outcome { Returns, ThrowsMissing, ThrowsDerivedMissing, ThrowsOther };

// Turns an Outcome into a return or a throw; each throw has its own exception type, so the
// caller's catch clauses show which entry point's failure escaped.
int act(Outcome o, int value) {
    switch (o) {
        case Outcome::Returns: return value;
        case Outcome::ThrowsMissing: throw EntryMissing();
        case Outcome::ThrowsDerivedMissing: throw DerivedMissing();
        case Outcome::ThrowsOther: throw std::logic_error("other failure");
    }
    // Reached only for a value outside the four enumerators; it gives the function a return on
    // every path.
    return 0;
}

struct FallbackCase {
    const char* name;
    Outcome current;
    Outcome older;
    // Expected number of entries into exec and exec_, compared with the recorded argument lists.
    int expected_current_calls;
    int expected_older_calls;
    const char* expected;  // "current", "older", "logic_error", "missing"
};

TEST(LoopshimFallback, EntryPointOrderAndPassThrough) {
    // Each row scripts exec and exec_ and states which result or error must arrive; the last row
    // shows that an EntryMissing thrown by exec_ itself is not retried a second time.
    const FallbackCase cases[] = {
        {"current returns", Outcome::Returns, Outcome::Returns, 1, 0, "current"},
        {"other failure passes through", Outcome::ThrowsOther, Outcome::Returns, 1, 0, "logic_error"},
        {"missing retries once", Outcome::ThrowsMissing, Outcome::Returns, 1, 1, "older"},
        {"derived missing retries once", Outcome::ThrowsDerivedMissing, Outcome::Returns, 1, 1, "older"},
        {"retry failure reaches caller", Outcome::ThrowsMissing, Outcome::ThrowsOther, 1, 1, "logic_error"},
        {"retry missing is not retried again", Outcome::ThrowsMissing, Outcome::ThrowsMissing, 1, 1, "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BothEntries obj;
        // exec multiplies by 10 and exec_ by 100, so with arg 7 a result of 70 came from exec and
        // 700 from exec_; anything else is reported as a wrong result.
        obj.current = [&](int a) { return act(c.current, a * 10); };
        obj.older = [&](int a) { return act(c.older, a * 100); };
        // A named variable because run_loop binds its arguments to non-const lvalue references.
        int arg = 7;
        std::string got;
        int result = -1;
        try {
            result = loopshim::run_loop(obj, arg);
            got = result == 70 ? "current" : result == 700 ? "older" : "wrong result";
        } catch (const std::logic_error& e) {
            got = "logic_error";
            EXPECT_STREQ(e.what(), "other failure");
        } catch (const EntryMissing&) {
            got = "missing";
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(int(obj.current_args.size()), c.expected_current_calls);
        EXPECT_EQ(int(obj.older_args.size()), c.expected_older_calls);
        for (int a : obj.current_args) EXPECT_EQ(a, 7);
        for (int a : obj.older_args) EXPECT_EQ(a, 7);  // the retry gets the same arguments
    }
}

TEST(LoopshimFallback, SingleEntryPointTypes) {
    OlderOnly older;
    EXPECT_EQ(loopshim::run_loop(older), 42);  // run through exec_, result unchanged
    EXPECT_EQ(older.calls, 1);

    CurrentOnly current;  // no older entry point: the missing error reaches the caller
    EXPECT_THROW(loopshim::run_loop(current), EntryMissing);
    EXPECT_EQ(current.calls, 1);
}

// A menu-like object: the retry receives the very position and action.
struct MenuLike {
    // Each call's point and action are kept so the test can compare what exec received with what
    // exec_ received.
    std::vector<std::pair<QPoint, QAction*>> current_calls, older_calls;
    QAction* exec(const QPoint& p, QAction* a) {
        current_calls.emplace_back(p, a);
        // Always throws, so every run of this object goes through the retry.
        throw EntryMissing();
    }
    QAction* exec_(const QPoint& p, QAction* a) {
        older_calls.emplace_back(p, a);
        // Returns the action it was handed, so the result shows the action pointer survived the
        // retry.
        return a;
    }
};

TEST(LoopshimFallback, RetryHandsOnPositionAndAction) {
    MenuLike menu;
    QAction action(QStringLiteral("x"));
    QPoint pos(12, 34);
    // A named pointer, because a temporary &action would not bind to run_loop's lvalue reference
    // parameters.
    QAction* at = &action;
    EXPECT_EQ(loopshim::run_loop(menu, pos, at), &action);
    ASSERT_EQ(menu.current_calls.size(), 1u);
    ASSERT_EQ(menu.older_calls.size(), 1u);
    EXPECT_EQ(menu.older_calls[0], menu.current_calls[0]);
    EXPECT_EQ(menu.older_calls[0].first, QPoint(12, 34));
}

// A failure raised by a real dialog's run reaches the caller unchanged.
class FailingDialog : public QDialog {
public:
    // Overrides the virtual QDialog::exec, so exec_dialog ends up here; the error is not an
    // EntryMissing, so no fallback is tried and it passes straight through.
    int exec() override { throw std::runtime_error("dialog failed"); }
};

TEST(LoopshimFallback, DialogFailurePassesThrough) {
    FailingDialog dialog;
    try {
        loopshim::exec_dialog(dialog);
        // Reached only if exec_dialog returned instead of throwing.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "dialog failed");
    }
}

// ------------------------------------------------------------ real loops

TEST(LoopshimApp, ReturnsExitCode) {
    struct Case {
        const char* name;
        std::function<void()> end;
        int expected;
    };
    const Case cases[] = {
        {"quit", [] { QCoreApplication::quit(); }, 0},
        {"exit 3", [] { QCoreApplication::exit(3); }, 3},
        {"exit -2", [] { QCoreApplication::exit(-2); }, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Queued on the application so that quit or exit runs from inside the loop exec_app
        // starts.
        QTimer::singleShot(0, qApp, c.end);
        // Each case starts a fresh main loop on the same application object and expects the code
        // handed to exit, or 0 after quit.
        EXPECT_EQ(loopshim::exec_app(*qApp), c.expected);
    }
}

// A dialog with OK/Cancel, as the application's dialogs have.
struct OkCancelDialog : QDialog {
    // OK and Cancel are wired to accept and reject, so clicking either ends the dialog's loop with
    // the matching result code.
    OkCancelDialog() {
        auto* layout = new QVBoxLayout(this);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        layout->addWidget(buttons);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    }
};

TEST(LoopshimDialog, ReturnsResultCode) {
    struct Case {
        const char* name;
        std::function<void(QWidget*)> answer;
        int expected;
    };
    // Five ways to end the modal loop: frame close and Escape both give Rejected, and done(17)
    // shows that any code is passed through unchanged.
    const Case cases[] = {
        {"OK clicked", [](QWidget* w) { vorntest::click_standard_button(w, QDialogButtonBox::Ok); },
         QDialog::Accepted},
        {"Cancel clicked", [](QWidget* w) { vorntest::click_standard_button(w, QDialogButtonBox::Cancel); },
         QDialog::Rejected},
        {"closed through frame", [](QWidget* w) { w->close(); }, QDialog::Rejected},
        {"Escape",
         [](QWidget* w) {
             // Sent synchronously to the dialog, whose key handling rejects it on Escape.
             QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QCoreApplication::sendEvent(w, &esc);
         },
         QDialog::Rejected},
        {"custom code", [](QWidget* w) { static_cast<QDialog*>(w)->done(17); }, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OkCancelDialog dialog;
        vorntest::Autopilot pilot;
        pilot.answer_next_modal(c.answer);
        EXPECT_EQ(loopshim::exec_dialog(dialog), c.expected);
        EXPECT_TRUE(pilot.all_answered());
        // Once its loop has returned, the dialog must be hidden again.
        EXPECT_FALSE(dialog.isVisible());
    }
}

// Whatever the text holds, the box shows it as it is; the answer is the
// standard button chosen, NoButton when the box was closed without one.
TEST(LoopshimMessageBox, PlainTextAndTheChosenButton) {
    struct Case {
        const char* name;
        QMessageBox::StandardButton press;  // NoButton: closed through the frame
        QMessageBox::StandardButton expected;
    };
    const Case cases[] = {
        {"Yes", QMessageBox::Yes, QMessageBox::Yes},
        {"No", QMessageBox::No, QMessageBox::No},
        {"closed", QMessageBox::NoButton, QMessageBox::No},  // No is the escape button
    };
    // Markup and an image tag inside the text; the capture check compares the shown text character
    // for character and expects the plain-text format that message_box sets.
    const QString text = QStringLiteral("数据库 \"<b>vorn_x</b><img src='/etc/x'>\" 已存在");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorntest::Autopilot pilot;
        if (c.press == QMessageBox::NoButton)
            pilot.close_next_modal();
        else
            pilot.answer_message_box(c.press);
        // With a parent, message_box looks up the screen through the parent before falling back to
        // the primary screen.
        QWidget parent;
        EXPECT_EQ(loopshim::message_box(&parent, QMessageBox::Warning, QStringLiteral("标题"), text,
                                        QMessageBox::Yes | QMessageBox::No, QMessageBox::No),
                  c.expected);
        EXPECT_TRUE(pilot.all_answered());
        if (c.press != QMessageBox::NoButton) {
            ASSERT_EQ(pilot.captured_messages().size(), 1u);
            EXPECT_EQ(pilot.captured_messages()[0].text, text);
            EXPECT_EQ(pilot.captured_messages()[0].text_format, Qt::PlainText);
            EXPECT_EQ(pilot.captured_messages()[0].icon, QMessageBox::Warning);
        }
    }
}

// A long server message (a host list of 40 addresses, each with its own
// failure) must not push the box's buttons off the screen: past the screen's
// height the text scrolls inside the box; a short text stays the box's own.
TEST(LoopshimMessageBox, TextTallerThanTheScreenScrollsAndTheButtonsStayOnIt) {
    QString long_text = QStringLiteral("连接失败:");
    // Forty wrapped lines after a heading, meant to make the probe height plus kBoxChromeHeight
    // exceed the screen's available height, so message_box swaps in the scrolled area.
    for (int i = 0; i < 40; ++i)
        long_text += QStringLiteral("\nconnection to server at \"10.0.0.%1\", port 5432 failed: timeout expired").arg(i);
    struct Case {
        const char* name;
        QString text;
        bool scrolls;
    };
    const Case cases[] = {{"short", QStringLiteral("数据库已删除"), false}, {"forty hosts", long_text, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorntest::Autopilot pilot;
        bool seen = false;
        // Runs while the box's loop is blocked: the box must fit its screen, keep text() unchanged
        // and hold the scrolled area only for the long text.
        pilot.answer_next_modal<QMessageBox>([&](QMessageBox* box) {
            seen = true;
            const QRect screen = box->screen()->availableGeometry();
            EXPECT_LE(box->height(), screen.height());
            EXPECT_EQ(box->text(), c.text);
            auto* area = box->findChild<QPlainTextEdit*>(QStringLiteral("loopshim_scrolled_text"));
            EXPECT_EQ(area != nullptr, c.scrolls);
            if (area) {
                EXPECT_EQ(area->toPlainText(), c.text);
                // A maximum above 0 means the content is taller than the area's fixed height, so
                // it really scrolls.
                EXPECT_GT(area->verticalScrollBar()->maximum(), 0);
            }
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            ASSERT_NE(ok, nullptr);
            // The OK button's bottom edge must lie within the box's height, so the button stays
            // reachable.
            EXPECT_GE(box->height(), ok->geometry().bottom());
            ok->click();
        });
        // No buttons are given, so the box has only the default Ok button and clicking it returns
        // Ok.
        EXPECT_EQ(loopshim::message_box(nullptr, QMessageBox::Critical, QStringLiteral("登录失败"), c.text),
                  QMessageBox::Ok);
        EXPECT_TRUE(seen);
    }
}

// A menu "A", "B", separator, submenu "More" holding "C".
struct TestMenu {
    // Members are initialised in declaration order, so menu exists before a and b are added; the
    // constructor body then appends the separator and submenu after them.
    QMenu menu;
    QAction* a = menu.addAction(QStringLiteral("A"));
    QAction* b = menu.addAction(QStringLiteral("B"));
    QMenu* more = nullptr;
    QAction* c = nullptr;
    TestMenu() {
        menu.addSeparator();
        more = menu.addMenu(QStringLiteral("More"));
        c = more->addAction(QStringLiteral("C"));
    }
};

TEST(LoopshimMenu, ReturnsChosenActionOrNone) {
    {
        TestMenu m;
        vorntest::Autopilot pilot;
        pilot.choose_menu_action(QStringLiteral("B"));
        EXPECT_EQ(loopshim::exec_menu(m.menu, QPoint(50, 60)), m.b);
    }
    {
        SCOPED_TRACE("submenu");
        TestMenu m;
        vorntest::Autopilot pilot;
        // Choosing More opens the submenu as its own popup, answered by the second step; the
        // top-level call still returns the submenu's action.
        pilot.choose_menu_action(QStringLiteral("More")).choose_menu_action(QStringLiteral("C"));
        EXPECT_EQ(loopshim::exec_menu(m.menu, QPoint(50, 60)), m.c);
        EXPECT_TRUE(pilot.all_answered());
    }
    {
        SCOPED_TRACE("Escape");
        TestMenu m;
        vorntest::Autopilot pilot;
        // An empty name dismisses the menu without a choice.
        pilot.choose_menu_action(QString());
        EXPECT_EQ(loopshim::exec_menu(m.menu, QPoint(50, 60)), nullptr);
    }
    {
        SCOPED_TRACE("click outside");
        TestMenu m;
        vorntest::Autopilot pilot;
        pilot.answer_next_popup([](QMenu* menu) {
            // A point above and to the left of the menu, outside it; a press there closes the
            // popup without a choice.
            const QPoint local(-20, -20);
            QMouseEvent press(QEvent::MouseButtonPress, local, menu->mapToGlobal(local), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(menu, &press);
        });
        EXPECT_EQ(loopshim::exec_menu(m.menu, QPoint(50, 60)), nullptr);
        EXPECT_TRUE(pilot.all_answered());
        EXPECT_FALSE(m.menu.isVisible());
    }
}

TEST(LoopshimMenu, HandsOnPositionAndAction) {
    const QPoint pos(150, 120);
    struct Case {
        const char* name;
        bool with_action;
    };
    for (const Case c : {Case{"no action: top-left at pos", false}, Case{"action placed at pos", true}}) {
        SCOPED_TRACE(c.name);
        TestMenu m;
        QPoint placed;
        vorntest::Autopilot pilot;
        pilot.answer_next_popup([&](QMenu* menu) {
            placed = menu->geometry().topLeft();
            // With an action, the menu is placed so that action's rectangle starts at pos, so the
            // menu's top-left plus the action's offset must equal pos.
            if (c.with_action) placed += menu->actionGeometry(m.b).topLeft();
            // Closing without a choice ends the loop, so each call here returns nullptr.
            menu->close();
        });
        QAction* result = c.with_action ? loopshim::exec_menu(m.menu, pos, m.b) : loopshim::exec_menu(m.menu, pos);
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(placed, pos);
    }
}

}  // namespace
