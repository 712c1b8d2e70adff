// The program's start: the sign-in dialog driven by the autopilot, the main
// window it leads to, and the start-up guard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <stdexcept>

#include "signonbox/logindialog.h"
#include "test_support.h"
#include "vorntest/autopilot.h"
#include "vorntest/params.h"
#include "workbench/application.h"
#include "workbench/mainwindow.h"

namespace {

// Keeps the login's saved settings away from the user's own.
class StartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.path());
    }
    QTemporaryDir dir_;
};

// Fills the sign-in form for the test server with `password` and presses
// the sign-in button.
void sign_in(DatabaseLoginDialog* d, const QString& password) {
    const ConnectionParams p = vorntest::connection_params();
    d->host_edit->setText(QString::fromStdString(p.host));
    d->port_spin->setValue(p.port);
    d->user_edit->setText(QString::fromStdString(p.user));
    d->password_edit->setText(password);
    d->connect_btn->click();
}

TEST_F(StartTest, CancelledLoginEndsWithZeroAndNoWindow) {
    wbtest::LogCapture log;
    vorntest::Autopilot pilot;
    pilot.answer_next_modal<DatabaseLoginDialog>([](DatabaseLoginDialog* d) { d->cancel_btn->click(); });
    EXPECT_EQ(run_vorn_manager(*qApp), 0);
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("🚀 启动VORN数据库管理器..."), QStringLiteral("📋 显示登录对话框..."),
                                        QStringLiteral("✗ 用户取消登录，程序退出")}));
}

// A refused sign-in keeps the dialog up; cancelling it then ends the program
// without a main window, and the password was never written anywhere.
TEST_F(StartTest, FailedLoginThenCancelled) {
    const QString wrong = QStringLiteral("not-the-password-%1").arg(QCoreApplication::applicationPid());
    wbtest::LogCapture log;
    vorntest::Autopilot pilot(20000);
    pilot.answer_next_modal<DatabaseLoginDialog>([&](DatabaseLoginDialog* d) {
        sign_in(d, wrong);
        vorntest::wait_until([&] { return !pilot.captured_messages().empty(); }, 15000);
        d->cancel_btn->click();
    });
    pilot.accept_message_box();  // 连接失败
    EXPECT_EQ(run_vorn_manager(*qApp), 0);
    ASSERT_EQ(pilot.captured_messages().size(), 1u);
    EXPECT_EQ(pilot.captured_messages()[0].title, QStringLiteral("连接失败"));
    EXPECT_TRUE(log.contains(QStringLiteral("✗ 用户取消登录，程序退出")));
    EXPECT_FALSE(log.lines().join('\n').contains(wrong));
    QSettings settings(QStringLiteral("VORN"), QStringLiteral("Quillmere"));
    for (const QString& key : settings.allKeys()) EXPECT_FALSE(settings.value(key).toString().contains(wrong)) << key.toStdString();
}

// A right sign-in builds the main window, shows it and runs the event loop;
// what the loop returns is the program's exit code, 0 after a normal close.
TEST_F(StartTest, AcceptedSignInRunsTheWindowToTheLoopsExitCode) {
    // Its name sorts before every other family name on the test server, so
    // the window opens it when the server has no vorn_default.
    vorntest::ScratchDatabase first("vorn0start");
    const QString expected_open =
        wbtest::database_exists("vorn_default") ? QStringLiteral("vorn_default") : QString::fromStdString(first.name());
    struct Case {
        const char* what;
        std::function<void(VORNManagerMainWindow*)> end;
        int exit_code;
    };
    const Case cases[] = {
        {"the window closed", [](VORNManagerMainWindow* w) { w->close(); }, 0},
        {"the loop ended with a code", [](VORNManagerMainWindow*) { QCoreApplication::exit(7); }, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wbtest::LogCapture log;
        vorntest::Autopilot pilot(20000);
        pilot.answer_next_modal<DatabaseLoginDialog>([](DatabaseLoginDialog* d) {
            // The dialog accepts once the connection test succeeds.
            sign_in(d, QString::fromStdString(vorntest::connection_params().password));
        });
        // Once the window is up, note what it opened and end the run.
        QString opened;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* window = qobject_cast<VORNManagerMainWindow*>(top);
                if (!window || !window->isVisible() || !opened.isNull()) continue;
                opened = window->current_database.value_or(QStringLiteral("(none)"));
                c.end(window);
            }
        });
        watch.start(20);
        QTimer never_hang;  // a run that does not end fails instead of hanging
        never_hang.setSingleShot(true);
        QObject::connect(&never_hang, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        never_hang.start(60000);

        EXPECT_EQ(run_vorn_manager(*qApp), c.exit_code);
        EXPECT_TRUE(pilot.all_answered());
        EXPECT_EQ(opened, expected_open);
        const QStringList lines = log.lines();
        const auto signed_in = lines.indexOf(QStringLiteral("✅ 登录成功，创建主窗口..."));
        const auto shown = lines.indexOf(QStringLiteral("🎉 主窗口已显示，应用程序运行中..."));
        EXPECT_GE(signed_in, 0);
        EXPECT_GT(shown, signed_in);
        EXPECT_TRUE(lines.contains(QStringLiteral("✓ 长连接已建立到数据库: ") + expected_open));
    }
}

// An error anywhere in the start is shown in the box "启动失败" as plain text
// and ends the program with 1.
TEST_F(StartTest, StartGuardShowsTheErrorAndEndsWithOne) {
    const std::string error = "窗口无法创建 <b>vorn_%1x</b>";
    wbtest::LogCapture log;
    vorntest::Autopilot pilot;
    pilot.accept_message_box();
    EXPECT_EQ(run_with_start_guard([&]() -> int { throw std::runtime_error(error); }), 1);
    ASSERT_EQ(pilot.captured_messages().size(), 1u);
    EXPECT_EQ(pilot.captured_messages()[0].title, QStringLiteral("启动失败"));
    EXPECT_EQ(pilot.captured_messages()[0].text, QStringLiteral("程序启动时出现错误:\n\n") + QString::fromStdString(error));
    EXPECT_EQ(pilot.captured_messages()[0].text_format, Qt::PlainText);
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("✗ 程序启动失败: ") + QString::fromStdString(error)});
}

}  // namespace
