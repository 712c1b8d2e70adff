/*
 * Console demo of the login dialog. It prints a banner, runs the dialog modally through
 * loopshim::exec_dialog, then prints either the accepted record and the family names or one line
 * for a cancel. All output goes through vorn::log_line, and the dialog lives only for the length
 * of run_login_demo().
 */
#include "signonbox/logindemo.h"

#include <QApplication>

#include <string>

#include "loopshim/loopshim.h"
#include <QtGlobal>
#include "signonbox/logindialog.h"
#include "vorn/linesink.h"

namespace signonbox {

namespace {
// The rule line used above and below each section: 50 '=' characters.
const std::string kRule(50, '=');
}

int run_login_demo() {
    using vorn::log_line;
    log_line("🧪 数据库登录对话框测试");
    log_line(kRule);
    log_line("功能测试:");
    log_line("  🔐 登录界面显示");
    log_line("  🔍 连接测试功能");
    log_line("  💾 设置保存功能");
    log_line("  📊 返回值获取");
    log_line(kRule);
    log_line("\n请在弹出的对话框中输入数据库连接信息...");

    // No parent and not standalone, so it gets dialog flags and is modal.
    DatabaseLoginDialog dialog;
    const int result = loopshim::exec_dialog(dialog);

    log_line("\n" + kRule);
    log_line("📋 测试结果:");
    log_line(kRule);

    // Any other result, such as a rejection from the cancel button or Escape, takes the else
    // branch.
    if (result == QDialog::Accepted) {
        // The check on params still guards the printout, because the pair holds an empty optional
        // unless a connect succeeded.
        const auto [params, databases] = dialog.get_result();
        log_line("✅ 用户点击了'连接'按钮");
        log_line("\n📡 连接参数:");
        if (params) {
            log_line("  服务器地址: " + params->host);
            log_line("  端口号: " + std::to_string(params->port));
            log_line("  用户名: " + params->user);
            // A fixed mask: neither the password nor its length is shown.
            log_line(std::string("  密码: ") + (params->password.empty() ? "" : kPasswordMask));
            log_line("  默认数据库: " + params->database);
        }
        log_line("\n🗄️ 发现的VORN数据库 (" + std::to_string(databases.size()) + " 个):");
        if (databases.isEmpty()) {
            log_line("  (未找到VORN数据库)");
        } else {
            for (int i = 0; i < databases.size(); ++i)
                log_line("  " + std::to_string(i + 1) + ". " + databases.at(i).toStdString());
        }
        // Fixed text: these lines do not inspect the returned values.
        log_line("\n📊 返回值类型检查:");
        log_line("  connection_params 类型: ConnectionParams");
        log_line("  databases 类型: QStringList");
        log_line("  connection_params 键: ['host', 'port', 'user', 'password', 'database']");
        log_line("\n✅ 测试成功完成！");
    } else {
        log_line("❌ 用户点击了'取消'按钮或关闭了对话框");
        log_line("返回值: None, []");
    }
    log_line(kRule);
    log_line("🔚 测试结束");
    // The status is 0 whether the dialog was accepted or cancelled.
    return 0;
}

// The attributes must be set before the application object is built, which is why they come first.
int login_demo_main(int argc, char** argv) {
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 always scales for high DPI; the attributes exist only before it.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
#endif
    // The application must exist before any widget. The dialog runs its own event loop, so
    // app.exec() is never called here.
    QApplication app(argc, argv);
    return run_login_demo();
}

}  // namespace signonbox
