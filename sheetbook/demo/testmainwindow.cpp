/*
 * Builds the test window's connection form and browser pane, turns the form into a connection
 * record, and owns the one long-lived connection the pane borrows. A button press and run_window
 * both go through connect_from_form. That method opens a new connection before replacing the
 * current one, so a failed attempt leaves the old connection with the pane. release_connection,
 * reached from closeEvent and the destructor, has the pane clean up before the connection is
 * closed.
 */
#include "testmainwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "loopshim/loopshim.h"
#include "sheetbook/vornmultitablewidget.h"
#include "vorn/linesink.h"

namespace {

const char* const kLocalHost = "localhost";
constexpr double kConnectTimeout = 10.0;

void show_plain(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    loopshim::message_box(parent, icon, title, text);
}

}  // namespace

TestMainWindow::TestMainWindow(QWidget* parent) : QMainWindow(parent) { setup_ui(); }

TestMainWindow::~TestMainWindow() { release_connection(); }

void TestMainWindow::setup_ui() {
    setWindowTitle(QStringLiteral("VORN多表格Tab控件测试"));
    setGeometry(100, 100, 1600, 900);
    auto* central = new QWidget;
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(10, 10, 10, 10);

    auto* group = new QGroupBox(QStringLiteral("数据库连接配置"));
    auto* form = new QFormLayout(group);
    host_edit = new QLineEdit(QString::fromLatin1(kLocalHost));
    port_spin = new QSpinBox;
    // The full TCP port range; run_window's setValue clamps a port outside it to the nearest end.
    port_spin->setRange(1, 65535);
    port_spin->setValue(22400);
    user_edit = new QLineEdit(QStringLiteral("postgres"));
    password_edit = new QLineEdit;
    password_edit->setEchoMode(QLineEdit::Password);
    database_edit = new QLineEdit(QStringLiteral("vorn_default"));
    form->addRow(QStringLiteral("主机:"), host_edit);
    form->addRow(QStringLiteral("端口:"), port_spin);
    form->addRow(QStringLiteral("用户名:"), user_edit);
    form->addRow(QStringLiteral("密码:"), password_edit);
    form->addRow(QStringLiteral("数据库:"), database_edit);
    auto* connect_btn = new QPushButton(QStringLiteral("设置连接参数"));
    connect(connect_btn, &QPushButton::clicked, this, &TestMainWindow::set_connection);
    form->addRow(QString(), connect_btn);
    group->setMaximumHeight(200);
    layout->addWidget(group);

    multi_table_widget = new VORNMultiTableWidget;
    layout->addWidget(multi_table_widget);
}

// Each empty text field falls back to the same default as Options, except the password, which
// stays empty.
ConnectionParams TestMainWindow::connection_record() const {
    ConnectionParams p;
    const QString host = host_edit->text();
    p.host = host.isEmpty() ? std::string(kLocalHost) : host.toStdString();
    p.port = port_spin->value();
    const QString user = user_edit->text();
    p.user = user.isEmpty() ? std::string("postgres") : user.toStdString();
    // Empty: the client library takes PGPASSWORD or the password file.
    p.password = password_edit->text().toStdString();
    const QString database = database_edit->text();
    p.database = database.isEmpty() ? std::string("vorn_default") : database.toStdString();
    return p;
}

bool TestMainWindow::connect_from_form() {
    const ConnectionParams record = connection_record();
    // The new connection is opened before connection_ is touched; on failure it is dropped and the
    // pane keeps the previous one.
    auto fresh = std::make_shared<PostgreSQLConnection>(record);
    try {
        fresh->connect(kConnectTimeout);
    } catch (const std::exception& e) {
        show_plain(this, QMessageBox::Critical, QStringLiteral("连接失败"), QString::fromUtf8(e.what()));
        return false;
    }
    // The pane stops the loads of the old connection before it is closed.
    std::shared_ptr<PostgreSQLConnection> old = std::exchange(connection_, fresh);
    multi_table_widget->set_connection_params(record, fresh);
    multi_table_widget->set_database_title(QString::fromStdString(record.database));
    // Null after the first successful connect, so only a replaced connection is disconnected.
    if (old) old->disconnect();
    return true;
}

void TestMainWindow::set_connection() {
    if (!connect_from_form()) return;
    show_plain(this, QMessageBox::Information, QStringLiteral("成功"), QStringLiteral("连接参数已设置，现在可以加载数据了！"));
}

// Does nothing when no connection is held, so the destructor's call after closeEvent returns at
// once. cleanup runs first so the loader threads have ended before the disconnect.
void TestMainWindow::release_connection() {
    if (!connection_) return;
    multi_table_widget->cleanup();
    connection_->disconnect();
    connection_.reset();
}

void TestMainWindow::closeEvent(QCloseEvent* event) {
    release_connection();
    event->accept();
}

namespace browserdemo {

// The form is filled from the options before the first connect, since connect_from_form reads the
// record from the widgets, not from options.
int run_window(const Options& options) {
    TestMainWindow window;
    window.host_edit->setText(QString::fromStdString(options.host));
    window.port_spin->setValue(options.port);
    window.user_edit->setText(QString::fromStdString(options.user));
    window.database_edit->setText(QString::fromStdString(options.dbname));
    window.show();
    // The database named on the command line opens at once; when it cannot,
    // the run has failed.
    if (!window.connect_from_form()) {
        vorn::log_line("✗ 无法连接数据库 " + options.dbname);
        return 1;
    }
    // Only reached once the first connection is open; its result becomes main's exit status.
    return QApplication::exec();
}

}  // namespace browserdemo
