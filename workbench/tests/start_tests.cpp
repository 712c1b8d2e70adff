// The program's start: the sign-in dialog driven by the autopilot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>

#include "signonbox/logindialog.h"
#include "test_support.h"
#include "vorntest/autopilot.h"
#include "vorntest/params.h"
#include "workbench/application.h"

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
    const ConnectionParams p = vorntest::connection_params();
    const QString wrong = QStringLiteral("not-the-password-%1").arg(QCoreApplication::applicationPid());
    wbtest::LogCapture log;
    vorntest::Autopilot pilot(20000);
    pilot.answer_next_modal<DatabaseLoginDialog>([&](DatabaseLoginDialog* d) {
        d->host_edit->setText(QString::fromStdString(p.host));
        d->port_spin->setValue(p.port);
        d->user_edit->setText(QString::fromStdString(p.user));
        d->password_edit->setText(wrong);
        d->connect_btn->click();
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

}  // namespace
