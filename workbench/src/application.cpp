/*
 * Sets up the application object and runs the start sequence: the login dialog, then the main
 * window's event loop. Both steps run inside one guard, which turns any std::exception raised
 * along the way into a logged line, a standard-error trace, a critical message box and exit code
 * 1.
 */
#include "workbench/application.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>

#include <cstdio>
#include <exception>
#include <string>

#include "loopshim/loopshim.h"
#include "signonbox/logindialog.h"
#include "vorn/linesink.h"
#include "workbench/mainwindow.h"

void prepare_vorn_manager(QApplication& app) {
    QApplication::setApplicationName(QStringLiteral("VORN 数据库管理器"));
    QApplication::setApplicationVersion(QStringLiteral("2.0.0"));
    QApplication::setOrganizationName(QStringLiteral("VORN Team"));
    app.setStyleSheet(
        QStringLiteral("QApplication { font-family: \"Segoe UI\", \"Microsoft YaHei\", sans-serif; font-size: 9pt; }"));
}

int run_with_start_guard(const std::function<int()>& steps) {
    // Only exceptions derived from std::exception are caught here; anything else thrown by the
    // steps leaves this function.
    try {
        return steps();
    } catch (const std::exception& e) {
        vorn::log_line(std::string("✗ 程序启动失败: ") + e.what());
        std::fprintf(stderr, "vorn-manager: start failed: %s\n", e.what());
        loopshim::message_box(nullptr, QMessageBox::Critical, QStringLiteral("启动失败"),
                              QStringLiteral("程序启动时出现错误:\n\n") + QString::fromStdString(e.what()));
        return 1;
    }
}

int run_vorn_manager(QApplication& app) {
    return run_with_start_guard([&app] {
        vorn::log_line("🚀 启动VORN数据库管理器...");
        vorn::log_line("📋 显示登录对话框...");
        DatabaseLoginDialog login_dialog(nullptr, true);
        if (loopshim::exec_dialog(login_dialog) != QDialog::Accepted) {
            vorn::log_line("✗ 用户取消登录，程序退出");
            return 0;
        }
        // An Accepted login that still yields no connection parameters ends the program with exit
        // code 1, not 0.
        const auto [connection_params, databases] = login_dialog.get_result();
        if (!connection_params) {
            vorn::log_line("✗ 登录失败：连接参数或数据库列表无效");
            loopshim::message_box(nullptr, QMessageBox::Critical, QStringLiteral("登录失败"),
                                  QStringLiteral("获取数据库信息失败，程序将退出。"));
            return 1;
        }
        vorn::log_line("✅ 登录成功，创建主窗口...");
        // The window lives in this lambda's frame, so it exists exactly as long as the event loop
        // below runs and is destroyed when exec returns.
        VORNManagerMainWindow window(*connection_params, databases);
        window.show();
        vorn::log_line("🎉 主窗口已显示，应用程序运行中...");
        return loopshim::exec_app(app);
    });
}
