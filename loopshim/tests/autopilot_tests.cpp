// The test autopilot: answering message boxes, dialogs (also nested ones) and
// menus, and failing cleanly instead of hanging.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "vorntest/autopilot.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <stdexcept>

namespace {

using vorntest::Autopilot;

TEST(LoopshimAutopilot, AnswersStaticMessageBoxesAndCapturesThem) {
    Autopilot pilot;
    pilot.answer_message_box(QMessageBox::No).accept_message_box().reject_message_box();

    const auto first = QMessageBox::question(nullptr, QStringLiteral("确认删除"), QStringLiteral("删除数据库 vorn_x?"),
                                             QMessageBox::Yes | QMessageBox::No);
    const auto second = QMessageBox::information(nullptr, QStringLiteral("完成"), QStringLiteral("已完成"));
    const auto third = QMessageBox::warning(nullptr, QStringLiteral("警告"), QStringLiteral("继续?"),
                                            QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(first, QMessageBox::No);
    EXPECT_EQ(second, QMessageBox::Ok);
    EXPECT_EQ(third, QMessageBox::Cancel);
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_TRUE(pilot.failures().isEmpty());

    const auto& m = pilot.captured_messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].title, QStringLiteral("确认删除"));
    EXPECT_EQ(m[0].text, QStringLiteral("删除数据库 vorn_x?"));
    EXPECT_EQ(m[0].icon, QMessageBox::Question);
    EXPECT_EQ(m[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(m[0].clicked, QMessageBox::No);
    EXPECT_EQ(m[1].icon, QMessageBox::Information);
    EXPECT_EQ(m[1].clicked, QMessageBox::Ok);
    EXPECT_EQ(m[2].icon, QMessageBox::Warning);
    EXPECT_EQ(m[2].clicked, QMessageBox::Cancel);
}

// A confirmation dialog whose OK button is enabled only once the word is typed.
class ConfirmDialog : public QDialog {
public:
    explicit ConfirmDialog(QString word) : word_(std::move(word)) {
        auto* layout = new QVBoxLayout(this);
        edit = new QLineEdit(this);
        edit->setObjectName(QStringLiteral("confirm_input"));
        buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        layout->addWidget(new QLineEdit(this));  // a decoy, found by name only
        layout->addWidget(edit);
        layout->addWidget(buttons);
        buttons->button(QDialogButtonBox::Ok)->setEnabled(false);
        connect(edit, &QLineEdit::textEdited, this, [this](const QString& t) {
            buttons->button(QDialogButtonBox::Ok)->setEnabled(t == word_);
        });
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    }
    QLineEdit* edit;
    QDialogButtonBox* buttons;

private:
    QString word_;
};

TEST(LoopshimAutopilot, DrivesCustomDialogByType) {
    ConfirmDialog dialog(QStringLiteral("DELETE"));
    Autopilot pilot;
    pilot.answer_next_modal<ConfirmDialog>([](ConfirmDialog* d) {
        EXPECT_TRUE(vorntest::type_text(d, QStringLiteral("DELET"), QStringLiteral("confirm_input")));
        EXPECT_FALSE(d->buttons->button(QDialogButtonBox::Ok)->isEnabled());
        EXPECT_TRUE(vorntest::type_text(d, QStringLiteral("DELETE"), QStringLiteral("confirm_input")));
        EXPECT_TRUE(vorntest::click_standard_button(d, QMessageBox::Ok));
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.edit->text(), QStringLiteral("DELETE"));
    EXPECT_TRUE(pilot.all_answered());
}

// A handler that opens a message box from inside the dialog: the next step
// answers the box while the first handler is still blocked, then the first
// handler goes on and accepts the dialog.
TEST(LoopshimAutopilot, AnswersNestedModalOpenedByHandler) {
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* check = new QPushButton(QStringLiteral("&Check"), &dialog);
    layout->addWidget(check);
    QMessageBox::StandardButton box_result = QMessageBox::NoButton;
    QObject::connect(check, &QPushButton::clicked, &dialog, [&] {
        box_result = QMessageBox::critical(&dialog, QStringLiteral("错误"), QStringLiteral("连接失败"));
    });

    // The handler outlasts the pilot's timeout before and after the box; its
    // dialog must not be closed under it.
    Autopilot pilot(100);
    pilot.answer_next_modal([&](QWidget* w) {
        vorntest::wait_until([] { return false; }, 250);
        EXPECT_TRUE(vorntest::click_button(w, QStringLiteral("Check")));  // blocks until the box is answered
        EXPECT_EQ(box_result, QMessageBox::Ok);
        vorntest::wait_until([] { return false; }, 250);
        static_cast<QDialog*>(w)->accept();
    });
    pilot.accept_message_box();
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(pilot.all_answered());
    ASSERT_EQ(pilot.captured_messages().size(), 1u);
    EXPECT_EQ(pilot.captured_messages()[0].text, QStringLiteral("连接失败"));
    EXPECT_EQ(pilot.captured_messages()[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(pilot.failures().isEmpty()) << pilot.failures().join(QStringLiteral("\n")).toStdString();
}

// A modal window without a blocking loop (a progress dialog) stays up when it
// is left alone or when the expected window comes up on top of it in time.
TEST(LoopshimAutopilot, NonBlockingModalWindows) {
    for (const bool exempt : {true, false}) {
        SCOPED_TRACE(exempt ? "left alone" : "covered in time");
        QDialog progress;
        progress.setWindowModality(Qt::ApplicationModal);
        Autopilot pilot(exempt ? 50 : 2000);
        pilot.report_failures(false);
        if (exempt) pilot.leave_alone([&progress](QWidget* w) { return w == &progress; });
        pilot.accept_message_box();
        progress.show();
        if (exempt) vorntest::wait_until([] { return false; }, 200);  // well past the timeout
        EXPECT_EQ(QMessageBox::information(&progress, QStringLiteral("t"), QStringLiteral("x")), QMessageBox::Ok);
        EXPECT_TRUE(progress.isVisible());
        EXPECT_TRUE(pilot.all_answered());
        EXPECT_TRUE(pilot.failures().isEmpty()) << pilot.failures().join(QStringLiteral("\n")).toStdString();
        progress.hide();
    }
}

TEST(LoopshimAutopilot, ChoosesMenuEntriesAndCapturesThem) {
    QMenu menu;
    menu.addAction(QStringLiteral("查看详情"));
    QAction* copy = menu.addAction(QStringLiteral("复制&内容"));
    menu.addSeparator();
    menu.addAction(QStringLiteral("复制整行"))->setEnabled(false);
    menu.addAction(QStringLiteral("hidden"))->setVisible(false);

    Autopilot pilot;
    pilot.report_failures(false);
    pilot.choose_menu_action(QStringLiteral("复制内容"))
        .choose_menu_action(QString())
        .choose_menu_action(QStringLiteral("复制整行"));  // disabled: a failure, menu dismissed
    EXPECT_EQ(menu.exec(QPoint(10, 10)), copy);
    EXPECT_EQ(menu.exec(QPoint(10, 10)), nullptr);
    EXPECT_EQ(menu.exec(QPoint(10, 10)), nullptr);
    EXPECT_TRUE(pilot.all_answered());

    const QStringList entries = {QStringLiteral("查看详情"), QStringLiteral("复制内容"), QStringLiteral("-"),
                                 QStringLiteral("复制整行")};
    ASSERT_EQ(pilot.captured_menus().size(), 3u);
    for (const auto& captured : pilot.captured_menus()) EXPECT_EQ(captured.entries, entries);
    EXPECT_EQ(pilot.captured_menus()[0].chosen, QStringLiteral("复制内容"));
    EXPECT_EQ(pilot.captured_menus()[1].chosen, QString());
    ASSERT_EQ(pilot.failures().size(), 1);
    EXPECT_TRUE(pilot.failures()[0].contains(QStringLiteral("复制整行")));
}

// Every way a test can go wrong ends the blocked loop and is recorded.
TEST(LoopshimAutopilot, FailuresCloseTheWindowInsteadOfHanging) {
    struct Case {
        const char* name;
        std::function<void(Autopilot&)> steps;
        const char* failure;
        int steps_left;
    };
    const Case cases[] = {
        {"no step queued", [](Autopilot&) {}, "no step queued", 0},
        {"step of another type", [](Autopilot& p) { p.accept_message_box(); }, "expects QMessageBox", 1},
        {"step of another dialog type", [](Autopilot& p) { p.answer_next_modal<QMessageBox>([](QMessageBox*) {}); },
         "expects QMessageBox", 1},
        {"popup step meets a dialog", [](Autopilot& p) { p.choose_menu_action(QStringLiteral("A")); },
         "expects QMenu", 1},
        {"handler leaves it open", [](Autopilot& p) { p.answer_next_modal([](QWidget*) {}); }, "still open", 0},
        {"handler throws",
         [](Autopilot& p) { p.answer_next_modal([](QWidget*) { throw std::runtime_error("boom"); }); }, "boom",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDialog dialog;
        dialog.setWindowTitle(QStringLiteral("stuck"));
        Autopilot pilot(150);
        pilot.report_failures(false);
        c.steps(pilot);
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        ASSERT_EQ(pilot.failures().size(), 1) << pilot.failures().join(QStringLiteral("\n")).toStdString();
        EXPECT_TRUE(pilot.failures()[0].contains(QString::fromUtf8(c.failure)))
            << pilot.failures()[0].toStdString();
        EXPECT_EQ(pilot.steps_left(), c.steps_left);
    }
}

// A step that met the wrong window stays queued for the right one.
TEST(LoopshimAutopilot, MismatchedStepStillAnswersLaterWindow) {
    Autopilot pilot(150);
    pilot.report_failures(false);
    pilot.accept_message_box();
    QDialog extra;
    EXPECT_EQ(extra.exec(), QDialog::Rejected);
    EXPECT_EQ(pilot.steps_left(), 1);
    EXPECT_EQ(QMessageBox::information(nullptr, QStringLiteral("t"), QStringLiteral("x")), QMessageBox::Ok);
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(pilot.failures().size(), 1);
}

TEST(LoopshimAutopilot, ReportsToTheRunningTest) {
    // An unanswered step is reported when the pilot goes away.
    EXPECT_NONFATAL_FAILURE({ Autopilot(100).accept_message_box(); }, "never answered");
    // A window nobody answers fails the test it appears in.
    EXPECT_NONFATAL_FAILURE(
        {
            Autopilot pilot(100);
            QDialog dialog;
            dialog.exec();
        },
        "no step queued");
    // A message box without the button asked for is closed.
    EXPECT_NONFATAL_FAILURE(
        {
            Autopilot pilot(100);
            pilot.answer_message_box(QMessageBox::Retry);
            QMessageBox::information(nullptr, QStringLiteral("t"), QStringLiteral("x"));
        },
        "has no button");
}

TEST(LoopshimAutopilot, WaitUntil) {
    bool flag = false;
    QTimer::singleShot(20, qApp, [&] { flag = true; });
    EXPECT_TRUE(vorntest::wait_until([&] { return flag; }, 5000));
    EXPECT_FALSE(vorntest::wait_until([] { return false; }, 30));
}

}  // namespace
