/*
 * Builds the delete/reset confirmation dialog and carries out the server operation. The
 * constructor builds the widgets, then synchronously opens a short administrative connection to
 * the postgres database to list the target's client sessions, so construction blocks until that
 * query ends or the connect time-out passes. Ok stays disabled until the typed text equals the
 * keyword. Accepting asks a final Yes/No question, after which perform_deletion opens a fresh
 * administrative connection, checks the template for a reset, drops, and recreates. Each operation
 * closes its administrative connection before returning, and reject and closeEvent close any that
 * is still open.
 */
#include "workbench/deletedatabasedialog.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <exception>
#include <stdexcept>
#include <string>

#include "loopshim/loopshim.h"
#include "vorn/linesink.h"

namespace {

void say(const QString& line) { vorn::log_line(line.toStdString()); }

// Missing keys and null values show as N/A, text values are shown verbatim, and any other value
// type is shown through its repr() form.
QString field_text(const vorn::Record& record, const char* key) {
    const vorn::Value* value = record.find(key);
    if (value == nullptr || value->is_null()) return QStringLiteral("N/A");
    if (value->is_text()) return QString::fromStdString(value->as_text());
    return QString::fromStdString(value->repr());
}

}  // namespace

// setup_ui must run first, because load_connection_info writes into connection_text, which
// setup_ui creates.
DeleteDatabaseDialog::DeleteDatabaseDialog(QString name, ConnectionParams params, QString type, QWidget* parent)
    : QDialog(parent), database_name(std::move(name)), connection_params(std::move(params)),
      operation_type(std::move(type)) {
    setup_ui();
    load_connection_info();
}

DeleteDatabaseDialog::~DeleteDatabaseDialog() = default;

void DeleteDatabaseDialog::setup_ui() {
    const bool reset = is_reset();
    setWindowTitle((reset ? QStringLiteral("重置数据库 - ") : QStringLiteral("删除数据库 - ")) + database_name);
    resize(400, 600);
    setModal(true);
    auto* layout = new QVBoxLayout(this);

    auto* warning_label = new QLabel(reset ? QStringLiteral("🔄 重置数据库操作") : QStringLiteral("⚠️ 危险操作：删除数据库"));
    warning_label->setStyleSheet(reset ? QStringLiteral("color: #fd7e14; font-weight: bold; font-size: 14px;")
                                       : QStringLiteral("color: #d63384; font-weight: bold; font-size: 14px;"));
    layout->addWidget(warning_label);

    auto* info_label = new QLabel(QStringLiteral("数据库名称：") + database_name);
    // Plain text keeps a database name containing markup characters from being rendered as rich
    // text.
    info_label->setTextFormat(Qt::PlainText);
    info_label->setStyleSheet(QStringLiteral("font-weight: bold; margin: 10px 0;"));
    layout->addWidget(info_label);

    auto* connection_group = new QGroupBox(QStringLiteral("当前活跃连接"));
    auto* connection_layout = new QVBoxLayout(connection_group);
    connection_text = new QTextEdit();
    connection_text->setReadOnly(true);
    connection_text->setAcceptRichText(false);
    connection_text->setMaximumHeight(150);
    connection_text->setPlainText(QStringLiteral("正在获取连接信息..."));
    connection_layout->addWidget(connection_text);
    layout->addWidget(connection_group);

    const QString color = reset ? QStringLiteral("#fd7e14") : QStringLiteral("#d63384");
    auto* confirm_group = new QGroupBox(reset ? QStringLiteral("确认重置") : QStringLiteral("确认删除"));
    auto* confirm_layout = new QFormLayout(confirm_group);
    auto* confirm_label =
        new QLabel(QStringLiteral("请输入 '%1' 以确认%2操作（区分大小写）：").arg(keyword(), operation_text()));
    confirm_label->setWordWrap(true);
    confirm_label->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(color));
    confirm_layout->addRow(confirm_label);
    confirm_edit = new QLineEdit();
    confirm_edit->setPlaceholderText(QStringLiteral("请输入 ") + keyword());
    // Every change of the text re-checks the keyword, so the Ok button's state always follows the
    // current input.
    connect(confirm_edit, &QLineEdit::textChanged, this, &DeleteDatabaseDialog::validate_input);
    confirm_layout->addRow(QStringLiteral("确认输入:"), confirm_edit);
    layout->addWidget(confirm_group);

    auto* warning_text = new QLabel(
        reset ? QStringLiteral("⚠️ 重要提醒：\n• 重置操作不可恢复\n• 将断开所有活跃连接\n• 数据库中的所有数据将永久丢失\n• 数据库将恢复到模板状态")
              : QStringLiteral("注意：\n• 删除操作不可恢复\n• 将断开所有活跃连接\n• 数据库中的所有数据将永久丢失"));
    warning_text->setStyleSheet(QStringLiteral("color: #666; font-size: 11px; margin: 10px 0;"));
    warning_text->setWordWrap(true);
    layout->addWidget(warning_text);

    button_box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    QPushButton* ok = button_box->button(QDialogButtonBox::Ok);
    ok->setText(reset ? QStringLiteral("重置数据库") : QStringLiteral("删除数据库"));
    ok->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; }").arg(color));
    button_box->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(button_box, &QDialogButtonBox::accepted, this, &DeleteDatabaseDialog::accept_operation);
    // The rejected signal goes to the overridden reject, which closes any open administrative
    // connection before the dialog ends.
    connect(button_box, &QDialogButtonBox::rejected, this, &DeleteDatabaseDialog::reject);
    layout->addWidget(button_box);
    // Ok starts disabled because validate_input only runs once the text changes, and an empty edit
    // never matches the keyword.
    ok->setEnabled(false);
}

void DeleteDatabaseDialog::set_connection_info(const std::vector<vorn::Record>& connections) {
    // The records are kept so that accept_operation can report their count in the final question.
    connection_info = connections;
    if (connections.empty()) {
        connection_text->setPlainText(QStringLiteral("当前没有活跃连接"));
        return;
    }
    QString text = QStringLiteral("发现 %1 个活跃连接：\n\n").arg(connections.size());
    int i = 0;
    for (const vorn::Record& c : connections) {
        // The pre-increment numbers the entries from 1, so three sessions are listed as 1., 2. and
        // 3.
        text += QStringLiteral("%1. PID: %2\n").arg(QString::number(++i), field_text(c, "pid"));
        text += QStringLiteral("   用户: ") + field_text(c, "usename") + QLatin1Char('\n');
        text += QStringLiteral("   客户端地址: ") + field_text(c, "client_addr") + QLatin1Char('\n');
        text += QStringLiteral("   应用程序: ") + field_text(c, "application_name") + QLatin1Char('\n');
        text += QStringLiteral("   状态: ") + field_text(c, "state") + QStringLiteral("\n\n");
    }
    connection_text->setPlainText(text);
}

// A failure while connecting or querying leaves connection_info as it was (empty when called from
// the constructor) and shows the error in the text box instead. The final question then reports 0
// connections.
void DeleteDatabaseDialog::load_connection_info() {
    connection_text->setPlainText(QStringLiteral("正在获取连接信息..."));
    try {
        ConnectionParams admin = connection_params;
        // Connects to the postgres database rather than the target, so this listing does not add a
        // session of its own to the target database.
        admin.database = "postgres";
        admin_connection = std::make_unique<PostgreSQLConnection>(admin);
        admin_connection->connect(kConnectTimeout);
        const auto connections = admin_connection->get_database_connections(database_name.toStdString());
        set_connection_info(connections);
        admin_connection->disconnect();
        admin_connection.reset();
    } catch (const std::exception& e) {
        const QString text = QString::fromStdString(e.what());
        connection_text->setPlainText(QStringLiteral("获取连接信息失败: ") + text);
        say(QStringLiteral("✗ 获取连接信息失败: ") + text);
    }
    // A live connection remains here only when the try block threw after creating it, because the
    // success path has already reset it.
    if (admin_connection) {
        admin_connection->disconnect();
        say(QStringLiteral("✓ 管理员连接已关闭"));
        admin_connection.reset();
    }
}

void DeleteDatabaseDialog::validate_input() {
    // This is an exact, case-sensitive comparison: "delete" or " DELETE" keeps Ok disabled.
    button_box->button(QDialogButtonBox::Ok)->setEnabled(confirm_edit->text() == keyword());
}

void DeleteDatabaseDialog::accept_operation() {
    const bool reset = is_reset();
    // The keyword is checked again here so the operation never starts on mismatched text, whatever
    // emitted the accepted signal.
    if (confirm_edit->text() != keyword()) {
        loopshim::message_box(this, QMessageBox::Warning, QStringLiteral("输入错误"),
                             QStringLiteral("请准确输入 '%1' 以确认%2操作").arg(keyword(), operation_text()));
        return;
    }
    const QString n = QString::number(connection_info.size());
    // One arg() for both: a name holding "%2" stays as it is.
    const QString message =
        (reset ? QStringLiteral("确定要重置数据库 '%1' 吗？\n此操作将断开 %2 个连接并永久删除数据库。\n\n"
                                "重置操作将删除当前数据库并从模板重新创建。\n所有数据将永久丢失！\n\n这个操作不可撤销！")
               : QStringLiteral("确定要删除数据库 '%1' 吗？\n此操作将断开 %2 个连接并永久删除数据库。\n\n"
                                "所有数据将永久丢失！\n\n这个操作不可撤销！"))
            .arg(database_name, n);
    // No is the default button. Any answer other than Yes leaves the dialog open for another try
    // or Cancel.
    const auto reply = loopshim::message_box(this, QMessageBox::Question, QStringLiteral("最终确认"), message,
                                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (reply == QMessageBox::Yes) perform_deletion(reset);
}

// done_ok separates three endings. Success accepts the dialog. A failure before the drop leaves
// the dialog open, neither accepted nor rejected, so the user can retry or cancel. A failure after
// the drop rejects the dialog with database_dropped set, which the main window reads.
void DeleteDatabaseDialog::perform_deletion(bool reset) {
    const std::string name = database_name.toStdString();
    bool done_ok = false;
    try {
        ConnectionParams admin = connection_params;
        admin.database = "postgres";
        admin_connection = std::make_unique<PostgreSQLConnection>(admin);
        admin_connection->connect(kConnectTimeout);
        // A reset must be able to create the database again before it drops it.
        if (reset) {
            // An empty string from create_obstacle means creation from the template is possible;
            // otherwise its text becomes the error, raised while nothing has been dropped yet.
            if (const std::string obstacle = admin_connection->create_obstacle(template_name); !obstacle.empty())
                throw std::runtime_error(obstacle + "，无法重置，数据库未被删除");
        }
        admin_connection->drop_database(name);
        // This is set immediately after the drop, so every later failure, including the
        // recreation, is known to have lost the database.
        database_dropped = true;
        if (reset) {
            try {
                admin_connection->create_database(name, template_name);
            } catch (const std::exception& e) {
                // Something changed between the check and the creation (a
                // session opened the template): the user must know the
                // database is gone.
                throw std::runtime_error("数据库 '" + name + "' 已被删除，但未能重新创建: " + e.what());
            }
            loopshim::message_box(this, QMessageBox::Information, QStringLiteral("重置完成"),
                                  QStringLiteral("数据库 '%1' 已成功重置！\n\n数据库已恢复到初始状态。").arg(database_name));
        } else {
            say(QStringLiteral("✓ 数据库 %1 删除成功").arg(database_name));
            loopshim::message_box(this, QMessageBox::Information, QStringLiteral("删除成功"),
                                  QStringLiteral("数据库 '%1' 已成功删除！").arg(database_name));
        }
        done_ok = true;
        // accept() sets the Accepted result and ends exec, but control continues here, so the
        // connection cleanup below still runs.
        accept();
    } catch (const std::exception& e) {
        const QString error_msg = QString::fromStdString(e.what());
        say(QStringLiteral("✗ 出现错误: ") + error_msg);
        loopshim::message_box(this, QMessageBox::Critical, QStringLiteral("错误信息"), QStringLiteral("删除/重置数据库时出错:\n\n") + error_msg);
    }
    // Closes the administrative connection on every path, whether it succeeded or threw, before
    // the dialog's result is decided.
    if (admin_connection) {
        admin_connection->disconnect();
        say(QStringLiteral("✓ 删除对话框中的数据库连接已关闭"));
        admin_connection.reset();
    }
    // Nothing is left to retry on: the caller refreshes its list.
    if (database_dropped && !done_ok) QDialog::reject();
}

// This is a no-op when no administrative connection is open, which is the usual state between
// operations.
void DeleteDatabaseDialog::cleanup() {
    if (!admin_connection) return;
    admin_connection->disconnect();
    say(QStringLiteral("✓ 删除对话框中的数据库连接已关闭"));
    admin_connection.reset();
}

void DeleteDatabaseDialog::reject() {
    cleanup();
    // The base reject is called after cleanup, so the dialog ends Rejected with no administrative
    // connection left open.
    QDialog::reject();
}

// Overrides the base close handling: it only closes the administrative connection and accepts the
// event.
void DeleteDatabaseDialog::closeEvent(QCloseEvent* event) {
    cleanup();
    event->accept();
}
