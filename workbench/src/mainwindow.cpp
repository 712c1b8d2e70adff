/*
 * Builds the main window and manages its single long-lived connection to the open database. A
 * switch first opens the new connection and hands it to the table browser, then updates the
 * labels, so a failed switch leaves everything on the old database. A periodic timer probes that
 * connection on a worker thread, and a failed probe reconnects to the same database. Create,
 * delete and reset each use their own short connection to the postgres database and then re-read
 * the list. Closing waits for transfers, cancels loads and the probe, and only then closes the
 * connection.
 */
#include "workbench/mainwindow.h"

#include <libpq-fe.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QSizePolicy>
#include <QSplitter>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <mutex>
#include <string>

#include "catalogpanel/databaselistwidget.h"
#include "catalogpanel/transferdialogs.h"
#include "loopshim/loopshim.h"
#include "sheetbook/vornmultitablewidget.h"
#include "vorn/dbname.h"
#include "vorn/linesink.h"
#include "vorn/pq.h"
#include "workbench/deletedatabasedialog.h"

namespace {

void say(const QString& line) { vorn::log_line(line.toStdString()); }

QString error_text(const std::exception& e) { return QString::fromStdString(e.what()); }

// Joins host and port, e.g. host "localhost" with port 5432 gives "localhost:5432".
QString server_text(const ConnectionParams& p) {
    return QString::fromStdString(p.host) + QLatin1Char(':') + QString::number(p.port);
}

// Takes the parameters by value, so the caller's login record keeps its database unchanged.
ConnectionParams for_database(ConnectionParams p, const QString& database) {
    p.database = database.toStdString();
    return p;
}

// Runs "SELECT 1" on the connection's driver connection under its statement
// lock. Empty on success, otherwise the driver's message.
QString probe(PostgreSQLConnection& connection) {
    // The lock is held for the whole query, so the probe waits behind any other holder of the
    // statement lock, and they wait behind it.
    std::lock_guard<std::recursive_mutex> lock(connection.statement_lock());
    PGconn* conn = connection.connection();
    // A connection that is closed or was never opened counts as a failed probe, which makes
    // on_probe_finished reconnect.
    if (conn == nullptr || !connection.is_connected()) return QStringLiteral("长连接没有可用的数据库连接");
    const vorn::pq::Result r(PQexec(conn, "SELECT 1"));
    if (vorn::pq::ok(r.get())) return QString();
    return QString::fromStdString(vorn::pq::server_message(r.get(), conn));
}

}  // namespace

// setup_ui runs before initialize_database_connection, because the latter writes to the status
// labels and the list panel that setup_ui creates.
VORNManagerMainWindow::VORNManagerMainWindow(const ConnectionParams& params, const QStringList& databases)
    : QMainWindow(nullptr), connection_params(params), available_databases(databases) {
    setup_ui();
    initialize_database_connection();
}

VORNManagerMainWindow::~VORNManagerMainWindow() {
    // A probe still running holds its own share of the connection; make it
    // end before the window's members go.
    if (probe_thread_) {
        // Cancelling first ends a probe stuck waiting on the server, so the wait below returns
        // once the thread's function finishes.
        if (pg_connection) cancel_running_statement(*pg_connection);
        probe_thread_->wait();
    }
    // The timer has no parent, so it is deleted here. The QPointer yields null if closeEvent
    // already handed the timer to deleteLater and cleared it.
    delete connection_timer.data();
}

void VORNManagerMainWindow::setup_ui() {
    const QString server = server_text(connection_params);
    setWindowTitle(QStringLiteral("VORN 数据库管理器 ") + server);

    const QString current_directory = QCoreApplication::applicationDirPath();
    const QString icon_path = current_directory + QDir::separator() + QStringLiteral("./pics/manager_icon.ico");
    say(QStringLiteral("当前图标路径: ") + icon_path);
    // An icon path that does not exist gives an empty icon rather than an error.
    setWindowIcon(QIcon(icon_path));

    resize(1000, 800);
    auto* central = new QWidget();
    setCentralWidget(central);
    auto* main_layout = new QVBoxLayout(central);
    main_layout->setContentsMargins(5, 5, 5, 5);
    main_layout->setSpacing(5);

    auto* header_layout = new QHBoxLayout();
    header_layout->setContentsMargins(10, 5, 10, 5);
    auto* title_label = new QLabel(QStringLiteral("🗃️ VORN 数据库管理器 ") + server);
    title_label->setTextFormat(Qt::PlainText);
    QFont font{QString()};
    font.setPointSize(15);
    font.setWeight(QFont::Bold);
    title_label->setFont(font);
    title_label->setStyleSheet(QStringLiteral("color: #2c3e50; padding: 5px;"));
    header_layout->addWidget(title_label);
    header_layout->addStretch();
    main_layout->addLayout(header_layout);

    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    main_layout->addWidget(splitter);

    catalogpanel = new DatabaseListWidget();
    catalogpanel->set_connection_params(connection_params);
    connect(catalogpanel, &DatabaseListWidget::database_selected, this, &VORNManagerMainWindow::on_database_selected);
    connect(catalogpanel, &DatabaseListWidget::create_database_requested, this,
            &VORNManagerMainWindow::on_create_database_requested);
    connect(catalogpanel, &DatabaseListWidget::delete_database_requested, this,
            &VORNManagerMainWindow::on_delete_database_requested);
    connect(catalogpanel, &DatabaseListWidget::reset_database_requested, this,
            &VORNManagerMainWindow::on_reset_database_requested);
    splitter->addWidget(catalogpanel);

    multi_table_widget = new VORNMultiTableWidget();
    // Status messages from the table browser go to the right-hand status label.
    connect(multi_table_widget, &VORNMultiTableWidget::status_updated, this,
            &VORNManagerMainWindow::update_global_status);
    splitter->addWidget(multi_table_widget);

    setup_status_bar();
    setStyleSheet(QStringLiteral(
        "QMainWindow { background-color: #f8f9fa; }\n"
        "QSplitter::handle { background-color: #dee2e6; width: 2px; }\n"
        "QSplitter::handle:hover { background-color: #adb5bd; }"));
}

void VORNManagerMainWindow::setup_status_bar() {
    QStatusBar* status_bar = statusBar();
    status_database_label = new QLabel(QStringLiteral("请先登录数据库服务器"));
    status_database_label->setTextFormat(Qt::PlainText);
    status_database_label->setStyleSheet(QStringLiteral("color: #2c3e50; padding: 2px 10px;"));
    // Stretch 1 gives the database label the spare width, while the permanent loading label stays
    // at the right.
    status_bar->addWidget(status_database_label, 1);
    status_loading_label = new QLabel(QString());
    status_loading_label->setTextFormat(Qt::PlainText);
    status_loading_label->setStyleSheet(QStringLiteral("color: #7f8c8d; padding: 2px 10px;"));
    status_loading_label->setAlignment(Qt::AlignRight);
    status_bar->addPermanentWidget(status_loading_label);
}

void VORNManagerMainWindow::update_global_status(const QString& message) { status_loading_label->setText(message); }

void VORNManagerMainWindow::initialize_database_connection() {
    try {
        const QString server = server_text(connection_params);
        status_database_label->setText(QStringLiteral("已连接到服务器 ") + server);
        status_loading_label->setText(QString());
        catalogpanel->update_database_list(available_databases);

        QStringList vorn_databases;
        // A family database is any name starting with "vorn" in any letter case that the panel
        // does not judge a template and that is not vorn_template; e.g. "VORN_test" qualifies.
        for (const QString& name : available_databases)
            if (name.toLower().startsWith(QLatin1String("vorn")) && !catalogpanel->is_template_database(name) &&
                name != QLatin1String("vorn_template"))
                vorn_databases << name;
        // vorn_default is preferred when listed, otherwise the first family name in server order.
        // With none, nothing is opened. on_database_selected handles its own errors, so a failed
        // first open does not reach the catch below.
        if (!vorn_databases.isEmpty())
            on_database_selected(vorn_databases.contains(QStringLiteral("vorn_default")) ? QStringLiteral("vorn_default")
                                                                                          : vorn_databases.first());
        say(QStringLiteral("✓ 数据库服务器连接成功: ") + server);
        say(QStringLiteral("✓ 找到 %1 个VORN数据库").arg(vorn_databases.size()));
    } catch (const std::exception& e) {
        say(QStringLiteral("✗ 初始化数据库连接失败: ") + error_text(e));
        loopshim::message_box(this, QMessageBox::Critical, QStringLiteral("初始化失败"),
                              QStringLiteral("初始化数据库连接时出错:\n\n") + error_text(e));
        close();
    }
}

void VORNManagerMainWindow::establish_long_connection(const ConnectionParams& params) {
    try {
        // The new connection first: a failed opening leaves the open database alone.
        auto fresh = std::make_shared<PostgreSQLConnection>(params);
        fresh->connect(connect_timeout);
        // std::exchange installs the new connection and returns the old one in one step. The old
        // connection is closed only after the monitor has restarted on the new one.
        std::shared_ptr<PostgreSQLConnection> previous = std::exchange(pg_connection, std::move(fresh));
        // Each new connection gets a fresh timer, which starts counting a full interval from now.
        start_connection_monitor();
        if (previous) {
            // Borrowers still holding it find it closed; a statement running
            // on it is cancelled rather than waited for without end.
            cancel_running_statement(*previous);
            previous->disconnect();
        }
        say(QStringLiteral("✓ 长连接已建立到数据库: ") + QString::fromStdString(params.database));
    } catch (const std::exception& e) {
        say(QStringLiteral("✗ 建立长连接失败: ") + error_text(e));
        // Rethrows so the caller (a switch or an automatic reconnect) reports the error.
        // pg_connection is unchanged on this path, because the exchange comes only after a
        // successful connect.
        throw;
    }
}

void VORNManagerMainWindow::start_connection_monitor() {
    if (connection_timer) {
        connection_timer->stop();
        connection_timer->deleteLater();  // may be the timer whose tick is running now
    }
    // The timer is parentless and reached only through the QPointer; the destructor or closeEvent
    // disposes of it.
    connection_timer = new QTimer();
    connect(connection_timer, &QTimer::timeout, this, &VORNManagerMainWindow::check_connection_status);
    connection_timer->start(monitor_interval_ms);
    say(QStringLiteral("✓ 连接状态监控已启动"));
}

void VORNManagerMainWindow::on_database_selected(const QString& database_name) {
    say(QStringLiteral("正在切换到数据库: ") + database_name);
    try {
        // The name is checked before any connection is tried. A non-empty text from
        // database_name_error is the refusal reason and follows the same error path.
        if (const std::string refused = vorn::database_name_error(database_name.toStdString()); !refused.empty())
            throw std::runtime_error(refused);
        const ConnectionParams params = for_database(connection_params, database_name);
        establish_long_connection(params);
        // current_database is set only after the connection succeeded, which is what keeps the
        // previous database on failure.
        current_database = database_name;
        multi_table_widget->set_connection_params(params, pg_connection);
        multi_table_widget->set_database_title(database_name);
        catalogpanel->set_connected_database(database_name);
        status_database_label->setText(QStringLiteral("当前数据库: ") + server_text(connection_params) +
                                       QLatin1Char('/') + database_name);
        say(QStringLiteral("✓ 成功切换到数据库: ") + database_name);
    } catch (const std::exception& e) {
        say(QStringLiteral("✗ 切换数据库失败: ") + error_text(e));
        QString text = QStringLiteral("切换数据库时出错:\n\n") + error_text(e);
        // The message mentions the previous database only when one is recorded and its connection
        // still reports connected.
        const bool still_open = current_database && pg_connection && pg_connection->is_connected();
        if (still_open) text += QStringLiteral("\n\n仍保持打开数据库: ") + *current_database;
        loopshim::message_box(this, QMessageBox::Critical, QStringLiteral("错误"), text);
        // The database open before stays open and usable.
        status_database_label->setText(
            still_open ? QStringLiteral("数据库切换失败，仍在使用: ") + server_text(connection_params) +
                             QLatin1Char('/') + *current_database
                       : QStringLiteral("数据库切换失败"));
        status_loading_label->setText(QString());
    }
}

void VORNManagerMainWindow::clear_status_later(int delay_ms) {
    // The window is the timer's context, so the callback is dropped if the window goes first. Any
    // message shown in the meantime is also erased when the timer fires.
    QTimer::singleShot(delay_ms, this, [this] { status_loading_label->setText(QString()); });
}

void VORNManagerMainWindow::on_create_database_requested(const QString& database_name) {
    say(QStringLiteral("正在创建数据库: ") + database_name);
    status_loading_label->setText(QStringLiteral("正在创建数据库..."));
    // Repainting draws the label immediately, since the blocking creation below keeps the event
    // loop from painting it.
    status_loading_label->repaint();
    try {
        {
            // The inner scope makes the connection's destructor run before any message box is
            // shown, on success and on error.
            PostgreSQLConnection admin_connection(for_database(connection_params, QStringLiteral("postgres")));
            // The destructor closes it on every path, before anything is shown.
            admin_connection.connect(connect_timeout);
            std::string policy_error;
            admin_connection.create_database(database_name.toStdString(), "vorn_template", &policy_error);
            admin_connection.disconnect();
        }
        say(QStringLiteral("✓ 数据库 %1 创建成功").arg(database_name));
        loopshim::message_box(this, QMessageBox::Information, QStringLiteral("成功"), QStringLiteral("数据库 '%1' 创建成功！").arg(database_name));
        // refresh_database_list never raises, so a failed refresh cannot turn this success into a
        // creation-failure message.
        refresh_database_list();
        status_loading_label->setText(QStringLiteral("数据库创建完成"));
        clear_status_later(3000);
    } catch (const std::exception& e) {
        say(QStringLiteral("✗ 创建数据库失败: ") + error_text(e));
        loopshim::message_box(this, QMessageBox::Critical, QStringLiteral("创建失败"), QStringLiteral("创建数据库时出错:\n\n") + error_text(e));
        status_loading_label->setText(QStringLiteral("数据库创建失败"));
        clear_status_later(5000);
    }
}

void VORNManagerMainWindow::refresh_database_list() {
    // Declared outside the try so the disconnect after the catch also reaches a connection whose
    // list query threw.
    std::unique_ptr<PostgreSQLConnection> admin_connection;
    try {
        admin_connection =
            std::make_unique<PostgreSQLConnection>(for_database(connection_params, QStringLiteral("postgres")));
        admin_connection->connect(list_timeout);
        QStringList names;
        for (const std::string& name : admin_connection->get_database_list()) names << QString::fromStdString(name);
        // The panel is updated only when the whole list was read; on failure it keeps its previous
        // list.
        catalogpanel->update_database_list(names);
    } catch (const std::exception& e) {
        say(QStringLiteral("✗ 刷新数据库列表失败: ") + error_text(e));
    }
    if (admin_connection) {
        admin_connection->disconnect();
        say(QStringLiteral("✓ 管理员连接已关闭"));
    }
}

void VORNManagerMainWindow::on_delete_database_requested(const QString& database_name) {
    on_delete_or_reset_requested(database_name, false);
}

void VORNManagerMainWindow::on_reset_database_requested(const QString& database_name) {
    on_delete_or_reset_requested(database_name, true);
}

void VORNManagerMainWindow::on_delete_or_reset_requested(const QString& database_name, bool is_reset) {
    const QString word = is_reset ? QStringLiteral("重置") : QStringLiteral("删除");
    say(QStringLiteral("准备%1数据库: %2").arg(word, database_name));
    // Compared by exact name with current_database, so the dialog is never opened for the database
    // the window has open.
    if (current_database && *current_database == database_name) {
        loopshim::message_box(this, QMessageBox::Warning, QStringLiteral("无法") + word,
                             QStringLiteral("无法%1当前正在使用的数据库 '%2'。\n请先切换到其他数据库后再进行%1操作。")
                                 .arg(word, database_name));
        return;
    }
    // Template databases are refused both by the panel's own test and by the fixed name, since
    // creation and reset copy from vorn_template.
    if (database_name == QLatin1String("vorn_template") || catalogpanel->is_template_database(database_name)) {
        loopshim::message_box(this, QMessageBox::Warning, QStringLiteral("无法") + word,
                             QStringLiteral("无法%1模板数据库 '%2'。\n新建和重置数据库都以它为模板，不能%1。")
                                 .arg(word, database_name));
        return;
    }
    try {
        DeleteDatabaseDialog dialog(database_name, connection_params,
                                    is_reset ? QStringLiteral("reset") : QStringLiteral("delete"), this);
        // There are three outcomes: Accepted means the operation succeeded; not accepted with
        // database_dropped set means a reset lost the database; anything else counts as a cancel.
        // The first two re-read the list.
        if (loopshim::exec_dialog(dialog) == QDialog::Accepted) {
            say(QStringLiteral("数据库 %1 %2操作完成").arg(database_name, word));
            refresh_database_list();
            status_loading_label->setText(QStringLiteral("数据库%1完成").arg(word));
            clear_status_later(3000);
        } else if (dialog.database_dropped) {
            // A reset that dropped the database and could not create it again.
            say(QStringLiteral("✗ 数据库 %1 已被删除，未能重新创建").arg(database_name));
            refresh_database_list();
            status_loading_label->setText(QStringLiteral("数据库已删除，未能重新创建"));
            clear_status_later(5000);
        } else {
            say(QStringLiteral("用户取消%1数据库: %2").arg(word, database_name));
        }
    } catch (const std::exception& e) {
        say(QStringLiteral("✗ %1数据库对话框创建失败: %2").arg(word, error_text(e)));
        loopshim::message_box(this, QMessageBox::Critical, QStringLiteral("操作失败"),
                              QStringLiteral("创建%1对话框时出错:\n\n%2").arg(word, error_text(e)));
        status_loading_label->setText(QStringLiteral("操作失败"));
        clear_status_later(5000);
    }
}

void VORNManagerMainWindow::check_connection_status() {
    // At most one probe runs at a time: probe_thread_ is set from start until on_probe_finished
    // clears it, or until the thread deletes itself.
    if (!pg_connection || probe_thread_) return;  // nothing to probe, or the last probe still runs
    // The thread holds its own share of the connection, which keeps it alive even if the window
    // replaces pg_connection meanwhile.
    std::shared_ptr<PostgreSQLConnection> probed = pg_connection;
    // The QPointer becomes null when the window is destroyed, so a result arriving afterwards is
    // ignored.
    QPointer<VORNManagerMainWindow> self(this);
    // The probe waits for the statement lock and the server's answer, so it
    // runs off the GUI thread; its outcome comes back queued.
    QThread* thread = QThread::create([self, probed] {
        const QString error = probe(*probed);
        // Posting to the application object with a queued connection runs the handler on the GUI
        // thread, after the current event.
        QMetaObject::invokeMethod(
            qApp,
            [self, probed, error] {
                if (self) self->on_probe_finished(probed, error);
            },
            Qt::QueuedConnection);
    });
    // The thread deletes itself once finished, and the QPointer in probe_thread_ then reads null.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    probe_thread_ = thread;
    thread->start();
}

void VORNManagerMainWindow::on_probe_finished(const std::shared_ptr<PostgreSQLConnection>& probed,
                                              const QString& error) {
    // The result is posted before the thread's function returns, so this wait is short and ensures
    // the thread has ended before it is forgotten.
    if (probe_thread_) probe_thread_->wait();  // finished already but for its last instructions
    probe_thread_.clear();
    // A result for a connection that is no longer current is dropped, because a switch or
    // reconnect already replaced it.
    if (probed != pg_connection) return;  // the window moved on meanwhile
    const QString database = current_database.value_or(QString());
    if (error.isEmpty()) {
        say(QStringLiteral("✓ 数据库连接正常 [%1] %2")
                .arg(database, QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
        return;
    }
    say(QStringLiteral("⚠ 检测到连接断开，尝试重新连接: ") + error);
    try {
        // The reconnect targets the same database, reusing establish_long_connection, and then
        // gives the new connection to the table browser.
        const ConnectionParams params = for_database(connection_params, database);
        establish_long_connection(params);
        multi_table_widget->set_connection_params(params, pg_connection);
        say(QStringLiteral("✓ 数据库连接已自动恢复"));
    } catch (const std::exception& e) {
        say(QStringLiteral("✗ 自动重连失败: ") + error_text(e));
    }
}

void VORNManagerMainWindow::cancel_running_statement(PostgreSQLConnection& connection) {
    PGconn* conn = connection.connection();
    if (conn == nullptr) return;
    // PQgetCancel returns null when no cancel object can be made. PQcancel sends the request over
    // a separate connection and writes any error text into the buffer.
    if (PGcancel* cancel = PQgetCancel(conn)) {
        char error[256];
        PQcancel(cancel, error, sizeof error);  // when it fails the statement ends by itself
        PQfreeCancel(cancel);
    }
}

void VORNManagerMainWindow::closeEvent(QCloseEvent* event) {
    // An export or import still running is never cut off half-way: the user
    // waits for it or keeps the window.
    if (!catalogpanel::finish_transfers_before_close(this)) {
        event->ignore();
        return;
    }
    try {
        // The timer stops first so that no new probe starts during shutdown.
        if (connection_timer) {
            connection_timer->stop();
            connection_timer->deleteLater();
            connection_timer.clear();
        }
        // The loads are told to stop before anything is waited for: a load
        // queued behind the probe would otherwise run its whole statement
        // once the probe lets the connection go.
        if (multi_table_widget) multi_table_widget->cancel_loads();
        // Then the monitor's probe: it holds the connection, and the loads'
        // cleanup below could only wait behind it (on a silent server until
        // the connection's keepalives give up).
        if (probe_thread_) {
            if (pg_connection) cancel_running_statement(*pg_connection);
            probe_thread_->wait();
        }
        // The table browser is cleaned up only after its loads were cancelled and the probe has
        // finished, so nothing waits behind the statement lock.
        if (multi_table_widget) multi_table_widget->cleanup();
        if (pg_connection) {
            pg_connection->disconnect();
            pg_connection.reset();
        }
        say(QStringLiteral("✓ 长连接已断开，应用程序正常退出"));
    } catch (const std::exception& e) {
        say(QStringLiteral("⚠ 退出时出现警告: ") + error_text(e));
    }
    // The close is accepted even when a shutdown step threw; the error is only logged.
    event->accept();
}
