// Login dialog: window, saved settings, connection test thread, sign-in flow
// and the test entry, driven headless against the test server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "loopshim/loopshim.h"
#include "signonbox/logindemo.h"
#include "signonbox/logindialog.h"
#include "vorn/linesink.h"
#include "vorntest/autopilot.h"
#include "vorntest/params.h"
#include "vorntest/server.h"
#include "vorntest/stallserver.h"

namespace {

const QString kOrg = QStringLiteral("VORN");
const QString kApp = QStringLiteral("Quillmere");

// The settings store of this test, in a private folder.
class SettingsSandbox {
public:
    // Redirects user-scope settings, in both native and INI format, into the temporary folder.
    // QSettings::setPath is process-wide, so each test builds its sandbox before any dialog; the
    // dialog then reads and writes only this folder.
    SettingsSandbox() {
        EXPECT_TRUE(dir_.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.path());
    }
    // Writes each pair in order and syncs at once, so a dialog constructed next finds them on
    // disk; a later duplicate key overwrites the earlier one.
    void store(const std::vector<std::pair<QString, QVariant>>& values) const {
        QSettings s(kOrg, kApp);
        for (const auto& [key, value] : values) s.setValue(key, value);
        s.sync();
    }
    QStringList keys() const { return QSettings(kOrg, kApp).allKeys(); }
    QVariant value(const QString& key) const { return QSettings(kOrg, kApp).value(key); }
    // Every byte of every file the store folder holds.
    QByteArray all_files() const {
        QByteArray all;
        // Hidden files and subfolders are included, so no file the store writes escapes the byte
        // search for the password.
        QDirIterator it(dir_.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly)) all += f.readAll();
        }
        return all;
    }

private:
    QTemporaryDir dir_;
};

// Collects the console lines written while it lives.
class LineCapture {
public:
    // Returns a copy taken under the lock, so count() and mentions() scan it without holding the
    // mutex while the sink may still append.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Counts exact whole-line matches, while mentions() below matches substrings anywhere in a
    // line.
    int count(const std::string& line) {
        int n = 0;
        for (const auto& l : lines()) n += l == line;
        return n;
    }
    bool mentions(const std::string& text) {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    // Declared after mutex_ and lines_, so it is constructed after them and destroyed before them;
    // the lambda that captures this never touches a destroyed member, and its lock keeps appends
    // from racing with lines().
    vorn::ScopedLineSink sink_{[this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
    }};
};

ConnectionParams server_params() { return vorntest::connection_params(); }

QString q(const std::string& s) { return QString::fromStdString(s); }

// Sets host, port, user and password as given; the remember and auto-connect boxes keep whatever
// state they already have.
void fill_form(DatabaseLoginDialog& d, const ConnectionParams& p) {
    d.host_edit->setText(q(p.host));
    d.port_spin->setValue(p.port);
    d.user_edit->setText(q(p.user));
    d.password_edit->setText(q(p.password));
}

using vorn::pq::quote_literal;
// Every name that goes into DDL in ServerFixtures passes through this, so generated names are
// quoted on the admin connection.
std::string quote_ident(PGconn* c, const std::string& text) { return vorn::pq::quote_identifier(c, text); }

// Databases and a role made by one test and removed at its end.
class ServerFixtures {
public:
    // One admin connection to the postgres database serves both creation and cleanup.
    ServerFixtures() : conn_(vorntest::connect("postgres")) {}
    // Template-flagged databases are unflagged first, because PostgreSQL refuses to drop a
    // database whose IS_TEMPLATE is true; roles go last, after the databases. Results are cleared
    // but not checked, so cleanup carries on past a failing statement.
    ~ServerFixtures() {
        for (const auto& name : templates_)
            PQclear(PQexec(conn_.get(), ("ALTER DATABASE " + quote_ident(conn_.get(), name) + " IS_TEMPLATE false").c_str()));
        for (const auto& name : databases_) vorntest::drop_database(name);
        for (const auto& role : roles_)
            PQclear(PQexec(conn_.get(), ("DROP ROLE IF EXISTS " + quote_ident(conn_.get(), role)).c_str()));
    }
    // unique_name gives each run its own name from the prefix, and the name is recorded so the
    // destructor drops it, and unflags it first when is_template is set.
    std::string database(const std::string& prefix, bool is_template = false) {
        const std::string name = vorntest::unique_name(prefix);
        vorntest::exec(conn_.get(), "CREATE DATABASE " + quote_ident(conn_.get(), name) + " TEMPLATE template0" +
                                        (is_template ? " IS_TEMPLATE true" : ""));
        databases_.push_back(name);
        if (is_template) templates_.push_back(name);
        return name;
    }
    // The password goes in as a quoted literal, so quotes, backslashes and spaces in it reach the
    // server unchanged.
    std::string role(const std::string& password) {
        const std::string name = vorntest::unique_name("login_role");
        vorntest::exec(conn_.get(), "CREATE ROLE " + quote_ident(conn_.get(), name) + " LOGIN PASSWORD " +
                                        quote_literal(conn_.get(), password));
        roles_.push_back(name);
        return name;
    }

private:
    vorntest::Conn conn_;
    std::vector<std::string> databases_, templates_, roles_;
};

using vorntest::StallServer;

// A loopback port with nothing listening on it.
int closed_port() {
    // Binding to port 0 on loopback makes the kernel pick a free port, and getsockname reads which
    // one. The socket is closed without ever listening, so a connection to that port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Waits up to 3000 ms for activation, so focus checks and key presses made afterwards land in this
// window; the wait's result is not checked.
void show_active(QWidget& w) {
    w.show();
    w.activateWindow();
    vorntest::wait_until([&] { return w.isActiveWindow(); }, 3000);
}

// sendEvent delivers synchronously, so the press and release have both been handled when this
// returns.
void press_key(QWidget* w, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &release);
}

// All six inputs must be disabled here and all six enabled in form_unlocked, so a half-locked form
// fails both checks.
bool form_locked(const DatabaseLoginDialog& d) {
    return !d.test_btn->isEnabled() && !d.connect_btn->isEnabled() && !d.host_edit->isEnabled() &&
           !d.port_spin->isEnabled() && !d.user_edit->isEnabled() && !d.password_edit->isEnabled();
}
bool form_unlocked(const DatabaseLoginDialog& d) {
    return d.test_btn->isEnabled() && d.connect_btn->isEnabled() && d.host_edit->isEnabled() &&
           d.port_spin->isEnabled() && d.user_edit->isEnabled() && d.password_edit->isEnabled();
}

// The one message box a flow showed: its title, icon, plain text format and text start.
void expect_one_box(const vorntest::Autopilot& pilot, const QString& title, QMessageBox::Icon icon,
                    const QString& text_start) {
    // A failed ASSERT here leaves only this helper, not the calling test, which is why callers
    // check captured_messages() for emptiness again before indexing it.
    ASSERT_EQ(pilot.captured_messages().size(), 1u);
    const auto& box = pilot.captured_messages()[0];
    EXPECT_EQ(box.title, title);
    EXPECT_EQ(box.icon, icon);
    EXPECT_EQ(box.text_format, Qt::PlainText);
    EXPECT_TRUE(box.text.startsWith(text_start)) << box.text.toStdString();
}

// test_thread() is null until the first test starts, so the pointer is checked before
// isFinished().
bool test_finished(const DatabaseLoginDialog& d) { return d.test_thread() && d.test_thread()->isFinished(); }

// ---------------------------------------------------------------- window

TEST(LoginWindow, FreshFormShowsDefaults) {
    // The sandbox comes first, so the constructor reads an empty store and the form shows its
    // built-in defaults.
    SettingsSandbox store;
    DatabaseLoginDialog d;
    EXPECT_EQ(d.windowTitle(), QStringLiteral("VORN 数据库管理器 - 登录"));
    EXPECT_EQ(d.size(), QSize(300, 520));
    EXPECT_EQ(d.host_edit->text(), QStringLiteral("localhost"));
    EXPECT_EQ(d.port_spin->value(), 22400);
    EXPECT_EQ(d.port_spin->minimum(), 1);
    EXPECT_EQ(d.port_spin->maximum(), 65535);
    EXPECT_EQ(d.user_edit->text(), QStringLiteral("postgres"));
    EXPECT_TRUE(d.password_edit->text().isEmpty());
    EXPECT_EQ(d.password_edit->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(d.remember_checkbox->isChecked());
    EXPECT_FALSE(d.auto_connect_checkbox->isChecked());
    EXPECT_TRUE(d.connect_btn->isDefault());
    EXPECT_EQ(d.test_btn->objectName(), QStringLiteral("testButton"));
    EXPECT_EQ(d.cancel_btn->objectName(), QStringLiteral("cancelButton"));
    EXPECT_NE(d.findChild<QWidget*>(QStringLiteral("cardFrame")), nullptr);
    EXPECT_EQ(d.status_label->textFormat(), Qt::PlainText);

    // Visibility of the progress bar and status label only means something once the dialog is
    // shown. Before any test there is no thread, and get_result holds neither a record nor names.
    show_active(d);
    EXPECT_FALSE(d.progress_bar->isVisible());
    EXPECT_FALSE(d.status_label->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), d.host_edit);
    EXPECT_EQ(d.test_thread(), nullptr);
    const auto [params, names] = d.get_result();
    EXPECT_FALSE(params.has_value());
    EXPECT_TRUE(names.isEmpty());
}

TEST(LoginWindow, WindowFlagsFollowStandalone) {
    SettingsSandbox store;
    // A second constructor argument of true gives a top-level, non-modal window, while the default
    // gives a modal dialog; both keep the minimize and close buttons.
    DatabaseLoginDialog standalone(nullptr, true);
    EXPECT_EQ(standalone.windowType(), Qt::Window);
    EXPECT_TRUE(standalone.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(standalone.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(standalone.isModal());

    DatabaseLoginDialog child;
    EXPECT_EQ(child.windowType(), Qt::Dialog);
    EXPECT_TRUE(child.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(child.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(child.isModal());
}

TEST(LoginWindow, IconIsFoundBesideTheLibraryFromAnyWorkingDirectory) {
    SettingsSandbox store;
    // The icon path is built from the library's own directory, and the library file must sit
    // there.
    const QString path = signonbox::icon_path();
    EXPECT_TRUE(path.endsWith(QStringLiteral("/./pics/manager_icon.ico"))) << path.toStdString();
    EXPECT_TRUE(QFile::exists(signonbox::library_directory() + QStringLiteral("/libsignonbox.so")));

    // The icon file holds several sizes and loads through the image plugins.
    QImageReader reader(path);
    EXPECT_TRUE(reader.canRead()) << reader.errorString().toStdString();
    EXPECT_GE(reader.imageCount(), 4);
    QList<QSize> sizes;
    for (int i = 0; i < reader.imageCount(); ++i) {
        reader.jumpToImage(i);
        sizes << reader.read().size();
    }
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(256, 256)));

    // Building the dialog from an unrelated working directory shows the icon lookup does not
    // depend on it. The inner scope destroys the dialog before the old directory is restored.
    QTemporaryDir elsewhere;
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
    {
        DatabaseLoginDialog d;
        EXPECT_FALSE(d.windowIcon().isNull());
        EXPECT_FALSE(d.windowIcon().availableSizes().isEmpty());
    }
    QDir::setCurrent(before);
}

TEST(LoginWindow, CancelButtonRejectsAndStartsNothing) {
    SettingsSandbox store;
    LineCapture console;
    DatabaseLoginDialog d;
    d.password_edit->setText(QStringLiteral("secret"));
    vorntest::Autopilot pilot;
    // The callback runs once the dialog becomes modal inside exec_dialog and clicks Cancel.
    // Rejected, no thread, no console line and an empty store show that Cancel neither tests,
    // prints nor saves, even with remember checked by default and a password typed.
    pilot.answer_next_modal<DatabaseLoginDialog>([](DatabaseLoginDialog* dlg) { dlg->cancel_btn->click(); });
    EXPECT_EQ(loopshim::exec_dialog(d), QDialog::Rejected);
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_EQ(d.test_thread(), nullptr);
    EXPECT_FALSE(d.get_result().first.has_value());
    EXPECT_TRUE(console.lines().empty());
    EXPECT_TRUE(store.keys().isEmpty());
}

// ---------------------------------------------------------------- saved settings

struct StoredCase {
    const char* name;
    std::vector<std::pair<QString, QVariant>> stored;
    QString host;
    int port;
    QString user;
    bool remember;
    bool auto_connect;
};

TEST(LoginSettings, FormShowsWhatTheStoreHolds) {
    // The cases trace the load rules. Without a host every other key is ignored. A port that is
    // not a number, or is empty, gives 22400. Out-of-range numbers land on the spin bounds, 0 on 1
    // and 70000 on 65535. Host and user keep their spaces, and remember=false survives.
    const std::vector<StoredCase> cases = {
        {"only host", {{"host", "db.example"}}, "db.example", 22400, "postgres", true, false},
        {"all keys", {{"host", " h "}, {"port", 5433}, {"user", " u "}, {"remember", true}, {"auto_connect", false}},
         " h ", 5433, " u ", true, false},
        {"port not a number", {{"host", "h"}, {"port", "abc"}}, "h", 22400, "postgres", true, false},
        {"empty port", {{"host", "h"}, {"port", ""}}, "h", 22400, "postgres", true, false},
        {"port 0", {{"host", "h"}, {"port", 0}}, "h", 1, "postgres", true, false},
        {"port 70000", {{"host", "h"}, {"port", 70000}}, "h", 65535, "postgres", true, false},
        {"port far out of range", {{"host", "h"}, {"port", "99999999999"}}, "h", 65535, "postgres", true, false},
        {"no host: everything ignored", {{"port", 1234}, {"user", "x"}, {"remember", false}, {"auto_connect", true}},
         "localhost", 22400, "postgres", true, false},
        {"remember false kept", {{"host", "h"}, {"remember", false}}, "h", 22400, "postgres", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own sandbox, so keys from one case never reach the next.
        SettingsSandbox store;
        store.store(c.stored);
        DatabaseLoginDialog d;
        EXPECT_EQ(d.host_edit->text(), c.host);
        EXPECT_EQ(d.port_spin->value(), c.port);
        EXPECT_EQ(d.user_edit->text(), c.user);
        EXPECT_EQ(d.remember_checkbox->isChecked(), c.remember);
        EXPECT_EQ(d.auto_connect_checkbox->isChecked(), c.auto_connect);
        // The password field starts empty in every case, whatever the store holds.
        EXPECT_TRUE(d.password_edit->text().isEmpty());
        EXPECT_TRUE(d.status_label->isHidden());
    }
}

TEST(LoginSettings, AutoConnectOnlyHintsAndFocusesPassword) {
    SettingsSandbox store;
    store.store({{"host", "h"}, {"auto_connect", true}});
    // The timer brackets only construction: with auto_connect saved, the constructor takes at
    // least 450 ms to return.
    QElapsedTimer clock;
    clock.start();
    DatabaseLoginDialog d;
    EXPECT_GE(clock.elapsed(), 450);
    EXPECT_TRUE(d.auto_connect_checkbox->isChecked());
    EXPECT_FALSE(d.status_label->isHidden());
    EXPECT_EQ(d.status_label->text(), QStringLiteral("🔄 自动连接中..."));
    show_active(d);
    EXPECT_EQ(QApplication::focusWidget(), d.password_edit);
    // A never-true predicate turns wait_until into a fixed 200 ms pause, time in which an
    // automatic attempt would have created a thread. The hint and the password focus are all that
    // auto-connect does.
    vorntest::wait_until([] { return false; }, 200);
    EXPECT_EQ(d.test_thread(), nullptr);  // no connection attempt by itself
    EXPECT_FALSE(d.progress_bar->isVisible());
}

// ---------------------------------------------------------------- record and console line

TEST(LoginParams, RecordFromFormTexts) {
    struct Case {
        QString host, user, password;
        std::string want_host, want_user, want_password;
    };
    // Host and user are trimmed and fall back to localhost and postgres when blank, while the
    // password is kept byte for byte. For example, "  db.example  " becomes db.example, but " p w
    // " stays " p w "; the database is postgres in every case.
    const std::vector<Case> cases = {
        {"db.example", "alice", "pw", "db.example", "alice", "pw"},
        {"  db.example  ", " alice\t", " p w ", "db.example", "alice", " p w "},
        {"", "", "x", "localhost", "postgres", "x"},
        {"   ", "  ", "   ", "localhost", "postgres", "   "},
        {"数据库.例", "用户", "密码'\"\\", "数据库.例", "用户", "密码'\"\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.toStdString() + "|" + c.user.toStdString());
        const ConnectionParams p = signonbox::make_connection_params(c.host, 5433, c.user, c.password);
        EXPECT_EQ(p.host, c.want_host);
        EXPECT_EQ(p.port, 5433);
        EXPECT_EQ(p.user, c.want_user);
        EXPECT_EQ(p.password, c.want_password);
        EXPECT_EQ(p.database, "postgres");
    }

    SettingsSandbox store;
    DatabaseLoginDialog d;
    d.host_edit->setText(QStringLiteral(" 10.0.0.1 "));
    d.port_spin->setValue(6000);
    d.user_edit->setText(QStringLiteral(""));
    d.password_edit->setText(QStringLiteral(" s "));
    const ConnectionParams p = d.get_connection_params();
    EXPECT_EQ(p.host, "10.0.0.1");
    EXPECT_EQ(p.port, 6000);
    EXPECT_EQ(p.user, "postgres");
    EXPECT_EQ(p.password, " s ");
    EXPECT_EQ(p.database, "postgres");
}

TEST(LoginParams, ConsoleLineMasksEveryPasswordAlike) {
    // The mask is always six asterisks, so the line is identical for passwords of length 0, 1, 7
    // or 36 and gives away no length.
    ConnectionParams p = signonbox::make_connection_params("h", 22400, "u", "hunter2");
    const std::string line = signonbox::describe_params(p);
    EXPECT_EQ(line, "{'host': 'h', 'port': 22400, 'user': 'u', 'password': '******', 'database': 'postgres'}");
    for (const char* other : {"", "x", "a much longer password than the mask"}) {
        p.password = other;
        EXPECT_EQ(signonbox::describe_params(p), line);
    }
    // Single quotes and backslashes in a value are escaped with a backslash, so o'brien\host
    // prints as 'o\'brien\\host'.
    p.host = "o'brien\\host";
    EXPECT_NE(signonbox::describe_params(p).find("'host': 'o\\'brien\\\\host'"), std::string::npos);
}

// ---------------------------------------------------------------- connection test thread

struct ThreadOutcome {
    // The number of test_completed emissions, and the arguments of the last one.
    int emissions = 0;
    bool success = false;
    QString message;
    QStringList databases;
};

// The thread object and the receiver both live on this thread, so test_completed emitted from the
// worker arrives queued and is handled while wait_until runs. The lambda captures out by
// reference, so the connection must not outlive this call.
ThreadOutcome run_test_thread(const ConnectionParams& params) {
    ThreadOutcome out;
    ConnectionTestThread thread(params);
    QObject receiver;
    QObject::connect(&thread, &ConnectionTestThread::test_completed, &receiver,
                     [&](bool ok, const QString& message, const QStringList& names) {
                         ++out.emissions;
                         out.success = ok;
                         out.message = message;
                         out.databases = names;
                     });
    thread.start();
    // Waits up to 20000 ms for both the thread's end and one emission, since the queued delivery
    // can come after isFinished() turns true.
    EXPECT_TRUE(vorntest::wait_until([&] { return thread.isFinished() && out.emissions > 0; }, 20000));
    vorntest::wait_until([] { return false; }, 50);  // a second emission would arrive now
    // The QThread is destroyed only after run() has returned.
    thread.wait();
    return out;
}

TEST(ConnectionTestThread, ReportsEachOutcomeOnce) {
    // Each failing record differs from the good one in a single field, so each failure has exactly
    // one cause.
    const ConnectionParams good = server_params();
    ConnectionParams wrong_password = good;
    wrong_password.password = good.password + "-wrong";
    ConnectionParams unknown_user = good;
    unknown_user.user = "no_such_login_user";
    ConnectionParams nothing_listening = good;
    nothing_listening.host = "127.0.0.1";
    nothing_listening.port = closed_port();
    ConnectionParams no_database = good;
    no_database.database = "no_such_database_for_login";

    {
        SCOPED_TRACE("good");
        const ThreadOutcome out = run_test_thread(good);
        EXPECT_EQ(out.emissions, 1);
        EXPECT_TRUE(out.success);
        // A success message is three lines: a fixed first line, the server version line, and a
        // count line whose number equals the size of the emitted list.
        const QStringList lines = out.message.split('\n');
        ASSERT_EQ(lines.size(), 3) << out.message.toStdString();
        EXPECT_EQ(lines[0], QStringLiteral("连接成功！"));
        EXPECT_TRUE(lines[1].startsWith(QStringLiteral("数据库版本: PostgreSQL "))) << lines[1].toStdString();
        EXPECT_EQ(lines[2], QStringLiteral("找到 %1 个VORN数据库").arg(out.databases.size()));
    }
    for (const auto& [name, params] : std::vector<std::pair<const char*, ConnectionParams>>{
             {"wrong password", wrong_password},
             {"unknown user", unknown_user},
             {"nothing listening", nothing_listening},
             {"no such database", no_database}}) {
        SCOPED_TRACE(name);
        const ThreadOutcome out = run_test_thread(params);
        EXPECT_EQ(out.emissions, 1);
        EXPECT_FALSE(out.success);
        // Every failure shares this two-line prefix, emits no names, and never echoes the good
        // password.
        EXPECT_TRUE(out.message.startsWith(QStringLiteral("连接失败:\n数据库连接失败: "))) << out.message.toStdString();
        EXPECT_TRUE(out.databases.isEmpty());
        EXPECT_FALSE(out.message.contains(q(good.password)));
    }
}

// ---------------------------------------------------------------- sign-in flow

TEST(LoginFlow, SignInReturnsRecordAndFamilyAndStoresNoPassword) {
    // The fixtures are declared first, so they are destroyed last, after the dialog has finished
    // with the role and databases.
    ServerFixtures server;
    // A password that a hand-made connection string would get wrong.
    const std::string password = " q'u\"o\\te d  ";
    const std::string role = server.role(password);
    // Only lowercase vorn-prefixed ordinary databases are expected in the result; the mixed-case,
    // upper-case, template-flagged and xvorn ones probe the exclusions.
    const std::string family_a = server.database("vorn_a");
    const std::string family_x = server.database("vornx");
    const std::string mixed_case = server.database("Vorn_B");
    const std::string upper = server.database("VORN_c");
    const std::string flagged = server.database("vorn_tpl", true);
    const std::string other = server.database("xvorn");

    SettingsSandbox store;
    LineCapture console;
    DatabaseLoginDialog d;
    ConnectionParams typed = server_params();
    typed.user = role;
    typed.password = password;
    fill_form(d, typed);
    // Two spaces pad the host on each side: the returned record must be trimmed, while the store
    // keeps the padding.
    d.host_edit->setText(QStringLiteral("  ") + q(typed.host) + QStringLiteral("  "));
    d.auto_connect_checkbox->setChecked(true);

    // With a 20000 ms limit, the pilot answers the modal dialog by clicking Connect. An empty list
    // of captured boxes means a successful sign-in shows none.
    vorntest::Autopilot pilot(20000);
    pilot.answer_next_modal<DatabaseLoginDialog>([](DatabaseLoginDialog* dlg) { dlg->connect_btn->click(); });
    EXPECT_EQ(loopshim::exec_dialog(d), QDialog::Accepted);
    EXPECT_TRUE(pilot.all_answered());
    EXPECT_TRUE(pilot.captured_messages().empty());

    // No session of the test outlives it.
    auto admin = vorntest::connect("postgres");
    // Within 3000 ms of exec_dialog returning, no session of the fresh role may remain on the
    // server.
    EXPECT_TRUE(vorntest::wait_until(
        [&] {
            return vorntest::scalar(admin.get(), "SELECT count(*) FROM pg_stat_activity WHERE usename = " +
                                                     quote_literal(admin.get(), role)) == "0";
        },
        3000));

    const auto [params, names] = d.get_result();
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->host, typed.host);
    EXPECT_EQ(params->port, typed.port);
    EXPECT_EQ(params->user, role);
    EXPECT_EQ(params->password, password);
    EXPECT_EQ(params->database, "postgres");

    const int ia = names.indexOf(q(family_a));
    const int ix = names.indexOf(q(family_x));
    EXPECT_GE(ia, 0);
    // The family_x name must come after the family_a name in the returned order.
    EXPECT_GT(ix, ia);
    // vorn_template is checked absent alongside the names made here.
    for (const auto& excluded : {mixed_case, upper, flagged, other, std::string("vorn_template")})
        EXPECT_FALSE(names.contains(q(excluded))) << excluded;
    for (const QString& n : names) EXPECT_TRUE(n.startsWith(QStringLiteral("vorn"))) << n.toStdString();

    // Console: the two sign-in lines, the password masked.
    EXPECT_EQ(console.count("🔍 测试连接并尝试连接到数据库..."), 1);
    // The masked password appears, and "q'u", a fragment of the real password, appears nowhere.
    EXPECT_TRUE(console.mentions("'password': '******'"));
    EXPECT_FALSE(console.mentions("q'u"));

    // Settings: the form's texts as typed, never the password.
    EXPECT_EQ(store.value("host").toString(), QStringLiteral("  ") + q(typed.host) + QStringLiteral("  "));
    EXPECT_EQ(store.value("port").toInt(), typed.port);
    EXPECT_EQ(store.value("user").toString(), q(role));
    EXPECT_TRUE(store.value("remember").toBool());
    EXPECT_TRUE(store.value("auto_connect").toBool());
    // Exactly five keys are stored (host, port, user, remember, auto_connect), with no key for the
    // password.
    EXPECT_EQ(store.keys().size(), 5) << store.keys().join(',').toStdString();
    // The raw bytes of every store file are searched too, for a fragment and for the whole
    // password, so a password saved under any key or format is caught.
    const QByteArray files = store.all_files();
    EXPECT_FALSE(files.isEmpty());
    EXPECT_FALSE(files.contains("q'u")) << files.toStdString();
    EXPECT_FALSE(files.contains(QByteArray::fromStdString(password)));

    // The next start shows the saved fields, host spaces included.
    DatabaseLoginDialog next;
    EXPECT_EQ(next.host_edit->text(), QStringLiteral("  ") + q(typed.host) + QStringLiteral("  "));
    EXPECT_EQ(next.user_edit->text(), q(role));
    EXPECT_TRUE(next.password_edit->text().isEmpty());
}

TEST(LoginFlow, SignInWithoutRememberClearsTheStore) {
    SettingsSandbox store;
    // The store starts with all five keys, as a previous remembered sign-in leaves it.
    store.store({{"host", "old-host"}, {"port", 5999}, {"user", "old"}, {"remember", true}, {"auto_connect", false}});
    DatabaseLoginDialog d;
    fill_form(d, server_params());
    // With remember unchecked, a successful sign-in empties the store, old keys included. The next
    // dialog then falls back to defaults, with remember checked again.
    d.remember_checkbox->setChecked(false);
    vorntest::Autopilot pilot(20000);
    pilot.answer_next_modal<DatabaseLoginDialog>([](DatabaseLoginDialog* dlg) { dlg->connect_btn->click(); });
    EXPECT_EQ(loopshim::exec_dialog(d), QDialog::Accepted);
    EXPECT_TRUE(d.get_result().first.has_value());
    EXPECT_TRUE(store.keys().isEmpty()) << store.keys().join(',').toStdString();

    DatabaseLoginDialog next;
    EXPECT_EQ(next.host_edit->text(), QStringLiteral("localhost"));
    EXPECT_EQ(next.port_spin->value(), 22400);
    EXPECT_TRUE(next.remember_checkbox->isChecked());
}

TEST(LoginFlow, PlainTestReportsButDoesNotSignIn) {
    SettingsSandbox store;
    LineCapture console;
    // Standalone, so the dialog is non-modal and is driven without exec.
    DatabaseLoginDialog d(nullptr, true);
    fill_form(d, server_params());
    show_active(d);

    vorntest::Autopilot pilot(20000);
    // accept_message_box queues one answer, and wait_all_answered returns once a box has been
    // shown and accepted.
    pilot.accept_message_box();
    d.test_btn->click();
    // The click locks the form and sets the status text before returning, so both can be checked
    // while the thread runs.
    EXPECT_TRUE(form_locked(d));
    EXPECT_EQ(d.status_label->text(), QStringLiteral("正在测试连接..."));
    ASSERT_TRUE(pilot.wait_all_answered(20000));
    expect_one_box(pilot, QStringLiteral("连接测试"), QMessageBox::Information, QStringLiteral("连接成功！\n数据库版本: "));
    ASSERT_FALSE(pilot.captured_messages().empty());
    const auto& box = pilot.captured_messages()[0];
    // The status is a check-mark prefix followed by the exact text of the box.
    EXPECT_EQ(d.status_label->text(), QStringLiteral("✅ ") + box.text);
    EXPECT_TRUE(d.status_label->isVisible());
    EXPECT_FALSE(d.progress_bar->isVisible());
    EXPECT_TRUE(form_unlocked(d));
    EXPECT_TRUE(d.isVisible());
    // A plain test leaves the dialog open, gives no record or names, prints no console line and
    // saves nothing.
    EXPECT_FALSE(d.get_result().first.has_value());
    EXPECT_TRUE(d.get_result().second.isEmpty());
    EXPECT_TRUE(console.lines().empty());
    EXPECT_TRUE(store.keys().isEmpty());

    // A second test runs on a fresh thread once the first has ended.
    ASSERT_TRUE(vorntest::wait_until([&] { return test_finished(d); }));
    pilot.accept_message_box();
    d.test_btn->click();
    ASSERT_NE(d.test_thread(), nullptr);
    EXPECT_TRUE(d.test_thread()->isRunning() || d.test_thread()->isFinished());
    ASSERT_TRUE(pilot.wait_all_answered(20000));
    ASSERT_EQ(pilot.captured_messages().size(), 2u);
    EXPECT_EQ(pilot.captured_messages()[1].title, QStringLiteral("连接测试"));
}

TEST(LoginFlow, FailedSignInShowsTheErrorAndKeepsTheForm) {
    const ConnectionParams good = server_params();
    ConnectionParams wrong_password = good;
    wrong_password.password = "definitely-not-it";
    ConnectionParams nothing_listening = good;
    nothing_listening.host = "127.0.0.1";
    nothing_listening.port = closed_port();
    // Two causes go through Connect and one through Test; a failure is handled the same way from
    // both buttons.
    for (const auto& [name, params, trigger] :
         std::vector<std::tuple<const char*, ConnectionParams, const char*>>{
             {"wrong password, connect button", wrong_password, "connect"},
             {"nothing listening, connect button", nothing_listening, "connect"},
             {"wrong password, test button", wrong_password, "test"}}) {
        SCOPED_TRACE(name);
        SettingsSandbox store;
        LineCapture console;
        DatabaseLoginDialog d(nullptr, true);
        fill_form(d, params);
        show_active(d);
        vorntest::Autopilot pilot(20000);
        pilot.accept_message_box();
        if (std::string(trigger) == "connect") {
            d.connect_btn->click();
            // Only the Connect path is checked for this status text right after the click.
            EXPECT_EQ(d.status_label->text(), QStringLiteral("正在连接数据库..."));
        } else {
            d.test_btn->click();
        }
        EXPECT_TRUE(form_locked(d));
        ASSERT_TRUE(pilot.wait_all_answered(20000));
        expect_one_box(pilot, QStringLiteral("连接失败"), QMessageBox::Critical, QStringLiteral("连接失败:\n数据库连接失败: "));
        ASSERT_FALSE(pilot.captured_messages().empty());
        const auto& box = pilot.captured_messages()[0];
        // On failure the status is a cross-mark prefix followed by the exact text of the box.
        EXPECT_EQ(d.status_label->text(), QStringLiteral("❌ ") + box.text);
        EXPECT_TRUE(form_unlocked(d));
        EXPECT_FALSE(d.progress_bar->isVisible());
        // The form keeps everything typed, password and port included, so a retry needs no
        // retyping.
        EXPECT_EQ(d.password_edit->text(), q(params.password));
        EXPECT_EQ(d.port_spin->value(), params.port);
        EXPECT_TRUE(d.isVisible());
        // result() 0 is the value of QDialog::Rejected; the dialog is still open.
        EXPECT_EQ(d.result(), 0);
        EXPECT_FALSE(d.get_result().first.has_value());
        EXPECT_TRUE(store.keys().isEmpty());
        EXPECT_FALSE(console.mentions(params.password));
        // The sign-in console line appears once through Connect and never through Test.
        EXPECT_EQ(console.count("🔍 测试连接并尝试连接到数据库..."), std::string(trigger) == "connect" ? 1 : 0);
    }
}

TEST(LoginFlow, MissingPasswordWarnsOnceAndStartsNothing) {
    // Each trigger is paired with the number of console lines it prints before the warning: Test
    // prints none, while Connect and Return print two each.
    for (const auto& [trigger, console_lines] :
         std::vector<std::pair<std::string, int>>{{"test button", 0}, {"connect button", 2}, {"return in password", 2}}) {
        SCOPED_TRACE(trigger);
        SettingsSandbox store;
        LineCapture console;
        DatabaseLoginDialog d(nullptr, true);
        show_active(d);
        vorntest::Autopilot pilot;
        pilot.accept_message_box();
        if (trigger == "test button") {
            d.test_btn->click();
        } else if (trigger == "connect button") {
            d.connect_btn->click();
        } else {
            // The field has focus and passes the key on to the dialog, as typing does.
            d.password_edit->setFocus();
            ASSERT_TRUE(vorntest::wait_until([&] { return d.password_edit->hasFocus(); }, 2000));
            press_key(d.password_edit, Qt::Key_Return);
        }
        ASSERT_TRUE(pilot.wait_all_answered());
        // The 100 ms pause gives a second warning time to appear before exactly one box is
        // required.
        vorntest::wait_until([] { return false; }, 100);
        expect_one_box(pilot, QStringLiteral("输入错误"), QMessageBox::Warning, QStringLiteral("请输入密码"));
        ASSERT_FALSE(pilot.captured_messages().empty());
        EXPECT_EQ(pilot.captured_messages()[0].text, QStringLiteral("请输入密码"));
        // After the warning the password field has focus, no thread exists, and the form stays
        // usable.
        EXPECT_EQ(d.focusWidget(), d.password_edit);
        EXPECT_EQ(d.test_thread(), nullptr);
        EXPECT_TRUE(form_unlocked(d));
        EXPECT_EQ(int(console.lines().size()), console_lines);
    }
}

TEST(LoginFlow, ReturnInPasswordFieldStartsExactlyOneSignIn) {
    SettingsSandbox store;
    LineCapture console;
    ConnectionParams params = server_params();
    // A wrong password makes the sign-in fail with one error box, so the dialog stays open and any
    // second attempt would show as a second box.
    params.password = "wrong-for-return";
    DatabaseLoginDialog d(nullptr, true);
    fill_form(d, params);
    show_active(d);
    d.password_edit->setFocus();
    ASSERT_TRUE(vorntest::wait_until([&] { return d.password_edit->hasFocus(); }, 2000));
    vorntest::Autopilot pilot(20000);
    pilot.accept_message_box();
    // One press on the focused field must lead to exactly one box and one console line, and the
    // 200 ms pause below leaves room for a late second one.
    press_key(d.password_edit, Qt::Key_Return);
    ASSERT_TRUE(pilot.wait_all_answered(20000));
    vorntest::wait_until([] { return false; }, 200);
    EXPECT_EQ(pilot.captured_messages().size(), 1u);
    EXPECT_EQ(console.count("🔍 测试连接并尝试连接到数据库..."), 1);
}

TEST(LoginFlow, StalledServerKeepsTheDialogResponsiveAndCancelIsFinal) {
    SettingsSandbox store;
    LineCapture console;
    StallServer stall;
    ConnectionParams params = server_params();
    params.host = "127.0.0.1";
    // The stall server's port replaces the real server's, so the attempt hangs until close_now.
    params.port = stall.port();
    DatabaseLoginDialog d(nullptr, true);
    fill_form(d, params);
    show_active(d);
    vorntest::Autopilot pilot(1000);  // no step: any message box is a failure

    d.connect_btn->click();
    ASSERT_NE(d.test_thread(), nullptr);
    ConnectionTestThread* running = d.test_thread();
    EXPECT_TRUE(running->isRunning());
    // While the test waits, only the inputs and the two action buttons are locked; Cancel and both
    // checkboxes stay usable.
    EXPECT_TRUE(form_locked(d));
    EXPECT_TRUE(d.cancel_btn->isEnabled());
    EXPECT_TRUE(d.remember_checkbox->isEnabled());
    EXPECT_TRUE(d.auto_connect_checkbox->isEnabled());
    EXPECT_TRUE(d.progress_bar->isVisible());
    // A range of 0 to 0 makes QProgressBar show its busy indicator instead of a percentage.
    EXPECT_EQ(d.progress_bar->minimum(), 0);
    EXPECT_EQ(d.progress_bar->maximum(), 0);
    EXPECT_EQ(d.status_label->text(), QStringLiteral("正在连接数据库..."));

    // The GUI thread keeps running its timers while the test waits.
    bool timer_fired = false;
    // A 50 ms single-shot timer firing within 2000 ms shows that the waiting thread does not block
    // the event loop.
    QTimer::singleShot(50, [&] { timer_fired = true; });
    EXPECT_TRUE(vorntest::wait_until([&] { return timer_fired; }, 2000));
    EXPECT_TRUE(running->isRunning());
    d.remember_checkbox->click();
    EXPECT_FALSE(d.remember_checkbox->isChecked());

    // Return in the dialog starts no second test.
    press_key(&d, Qt::Key_Return);
    // Calling both slots directly while a test runs starts nothing either: the thread pointer
    // stays the same and the console line appears once.
    d.test_and_connect();
    d.test_connection();
    EXPECT_EQ(d.test_thread(), running);
    EXPECT_EQ(console.count("🔍 测试连接并尝试连接到数据库..."), 1);

    // Cancel closes at once, the test still running.
    d.cancel_btn->click();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.result(), int(QDialog::Rejected));
    // Closing the dialog does not stop the thread.
    EXPECT_TRUE(running->isRunning());

    // The outcome that arrives later changes nothing.
    stall.close_now();
    // After close_now the thread must end within 15000 ms, and the 300 ms pause lets its queued
    // outcome reach the closed dialog.
    ASSERT_TRUE(vorntest::wait_until([&] { return running->isFinished(); }, 15000));
    vorntest::wait_until([] { return false; }, 300);
    EXPECT_TRUE(pilot.failures().isEmpty());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // The late outcome shows no box, leaves the connecting text in place, gives no record, keeps
    // Rejected and saves nothing.
    EXPECT_EQ(d.status_label->text(), QStringLiteral("正在连接数据库..."));
    EXPECT_FALSE(d.get_result().first.has_value());
    EXPECT_EQ(d.result(), int(QDialog::Rejected));
    EXPECT_TRUE(store.keys().isEmpty());
}

TEST(LoginFlow, DestroyingTheDialogWaitsForItsTest) {
    SettingsSandbox store;
    StallServer stall;
    ConnectionParams params = server_params();
    params.host = "127.0.0.1";
    params.port = stall.port();
    // Held in a unique_ptr, so the destructor can be timed through reset().
    auto d = std::make_unique<DatabaseLoginDialog>(nullptr, true);
    fill_form(*d, params);
    d->show();
    vorntest::Autopilot pilot(1000);
    d->connect_btn->click();
    // Cancel hides the dialog, but the thread keeps running, so the destructor finds a live
    // thread.
    d->cancel_btn->click();
    ASSERT_TRUE(d->test_thread()->isRunning());

    // After 400 ms the stall server closes, which lets the thread end.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        stall.close_now();
    });
    QElapsedTimer clock;
    clock.start();
    d.reset();  // must wait for the thread, not abandon it
    // reset() taking at least 300 ms shows the destructor blocked until the thread ended; the 100
    // ms gap below the 400 ms release allows for timer slack.
    EXPECT_GE(clock.elapsed(), 300);
    release.join();
    // The pause lets any late queued event arrive; none may show a box.
    vorntest::wait_until([] { return false; }, 200);
    EXPECT_TRUE(pilot.failures().isEmpty());
}

// The input fields' heights, top to bottom.
std::vector<int> field_heights(const DatabaseLoginDialog& d) {
    return {d.host_edit->height(), d.port_spin->height(), d.user_edit->height(), d.password_edit->height()};
}

// Saves a picture of the dialog to VORN_SCREENSHOT_DIR when that is set.
void screenshot(DatabaseLoginDialog& d, const QString& name) {
    // When the variable is unset or empty the function returns at once, so normal runs write no
    // pictures.
    const QByteArray dir = qgetenv("VORN_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    EXPECT_TRUE(d.grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(name + ".png")));
}

TEST(LoginFlow, LongStatusTextsWrapAndTheFieldsKeepTheirHeight) {
    SettingsSandbox store;
    DatabaseLoginDialog d(nullptr, true);
    show_active(d);
    // The 50 ms pause lets the layout settle before the width and field heights are taken as the
    // baseline.
    vorntest::wait_until([] { return false; }, 50);
    const int width = d.width();
    const std::vector<int> heights = field_heights(d);
    for (int h : heights) EXPECT_GE(h, d.host_edit->sizeHint().height());
    screenshot(d, "login_0_fresh");
    const QString version = QStringLiteral(
        "PostgreSQL 15.10 (Debian 15.10-0+deb12u1) on x86_64-pc-linux-gnu, compiled by gcc (Debian 12.2.0-14) "
        "12.2.0, 64-bit");
    const QString refused = QStringLiteral(
        "连接失败:\n数据库连接失败: connection to server at \"db-primary.plant-floor.example.internal\" "
        "(10.20.30.40), port 22400 failed: FATAL:  password authentication failed for user "
        "\"operator_with_a_rather_long_name\"");
    // The prefix has one newline and each of the 12 rounds adds two, so the message has 25
    // newlines in all.
    QString long_error = QStringLiteral("连接失败:\n数据库连接失败: ");
    for (int i = 0; i < 12; ++i)
        long_error += QStringLiteral("connection to server at \"10.20.30.%1\", port 22400 failed: Connection refused\n"
                                     "\tIs the server running on that host and accepting TCP/IP connections?\n")
                          .arg(i);
    const struct {
        const char* name;
        bool sign_in;
        bool success;
        QString message;
    } cases[] = {
        {"login_1_test_result", false, true,
         QStringLiteral("连接成功！\n数据库版本: ") + version + QStringLiteral("\n找到 3 个VORN数据库")},
        {"login_2_failed_sign_in", true, false, refused},
        {"login_3_long_server_error", false, false, long_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorntest::Autopilot pilot;
        pilot.accept_message_box();
        // The form is put in the state a running test leaves it in, then the completion slot is
        // called by hand with a made-up message, with no server involved.
        d.set_loading_state(true, QStringLiteral("正在测试连接..."));
        if (c.sign_in) {
            d.on_connect_completed(c.success, c.message, {});
        } else {
            d.on_test_completed(c.success, c.message, {});
        }
        ASSERT_TRUE(pilot.wait_all_answered());
        vorntest::wait_until([] { return false; }, 50);
        screenshot(d, QString::fromLatin1(c.name));
        // The status text ends with the message because only a mark is put in front of it.
        EXPECT_TRUE(d.status_label->text().endsWith(c.message));
        EXPECT_EQ(d.width(), width);
        // The fields keep their height; the dialog may grow, within the screen.
        EXPECT_EQ(field_heights(d), heights);
        const QRect screen = d.screen()->availableGeometry();
        EXPECT_LE(d.frameGeometry().height(), screen.height());
        EXPECT_LE(d.frameGeometry().width(), screen.width());
        // Wrapped: more lines than the text has, each inside the dialog.
        EXPECT_LE(d.status_label->width(), d.width());
        const int line = d.status_label->fontMetrics().lineSpacing();
        // Wrapping shows as more height than the text's own lines plus two. refused has one
        // newline, so it must exceed 3 line spacings; long_error has 25, so it must exceed 27.
        EXPECT_GT(d.status_label->height(), (c.message.count(QLatin1Char('\n')) + 2) * line);
        EXPECT_TRUE(d.connect_btn->geometry().right() <= d.width());
        EXPECT_GE(d.connect_btn->height(), d.connect_btn->sizeHint().height());
    }
}

TEST(LoginFlow, AfterATestTheFocusGoesBackSoReturnSignsIn) {
    const ConnectionParams good = server_params();
    // Each case gives where the focus starts and where it must be after the test. Starting on the
    // test button sends the focus to the password field; the other widgets get it back.
    for (const auto& [name, start, expected] : std::vector<std::tuple<const char*, std::string, std::string>>{
             {"password field", "password", "password"},
             {"test button", "test", "password"},
             {"host field", "host", "host"}}) {
        SCOPED_TRACE(name);
        SettingsSandbox store;
        DatabaseLoginDialog d(nullptr, true);
        fill_form(d, good);
        show_active(d);
        QWidget* const widgets[] = {d.password_edit, d.test_btn, d.host_edit};
        // Any name other than password or test picks the host field.
        auto pick = [&](const std::string& which) -> QWidget* {
            return which == "password" ? widgets[0] : which == "test" ? widgets[1] : widgets[2];
        };
        pick(start)->setFocus();
        ASSERT_TRUE(vorntest::wait_until([&] { return pick(start)->hasFocus(); }, 2000));

        vorntest::Autopilot pilot(20000);
        pilot.accept_message_box();
        d.test_btn->click();
        // Locking the form moves the focus away (to the cancel button).
        EXPECT_TRUE(form_locked(d));
        // Locking the form takes the focus away from the starting widget.
        EXPECT_FALSE(pick(start)->hasFocus());
        ASSERT_TRUE(pilot.wait_all_answered(20000));
        expect_one_box(pilot, QStringLiteral("连接测试"), QMessageBox::Information, QStringLiteral("连接成功！"));
        EXPECT_EQ(d.focusWidget(), pick(expected)) << vorntest::describe(d.focusWidget()).toStdString();
        EXPECT_FALSE(d.cancel_btn->hasFocus());
        // The first thread must have finished before Return starts a sign-in.
        ASSERT_TRUE(vorntest::wait_until([&] { return test_finished(d); }, 20000));

        // Back in the window, Return where the focus now is signs in.
        show_active(d);
        ASSERT_NE(d.focusWidget(), nullptr);
        // Return on the focused widget, password field or host field, must sign in and close the
        // dialog as Accepted within 20000 ms.
        press_key(d.focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(vorntest::wait_until([&] { return !d.isVisible(); }, 20000));
        EXPECT_EQ(d.result(), int(QDialog::Accepted));
        EXPECT_TRUE(d.get_result().first.has_value());
    }
}

// Closing the dialog while its test waits on a server that never answers
// ends within the test's own limits: the connect time-out while the server
// stays silent, the statement time-out once a statement runs without end.
TEST(LoginFlow, ClosingDuringATestOfAStalledServerEndsWithinTheTimeouts) {
    ServerFixtures server;
    auto admin = vorntest::connect("postgres");
    // A role whose version() never returns: its search path finds a stand-in
    // for the server's function first.
    const std::string password = "stall-pw-1";
    const std::string role = server.role(password);
    const std::string schema = vorntest::unique_name("stall");
    vorntest::exec(admin.get(), "CREATE SCHEMA " + schema);
    // The destructor drops the schema at scope end, even after an early ASSERT return, and CASCADE
    // takes the function with it.
    struct DropSchema {
        PGconn* c;
        std::string name;
        ~DropSchema() { PQclear(PQexec(c, ("DROP SCHEMA IF EXISTS " + name + " CASCADE").c_str())); }
    } drop_schema{admin.get(), schema};
    vorntest::exec(admin.get(), "CREATE FUNCTION " + schema +
                                    ".version() RETURNS text LANGUAGE sql AS 'SELECT pg_sleep(3600)::text'");
    vorntest::exec(admin.get(), "GRANT USAGE ON SCHEMA " + schema + " TO " + role);
    vorntest::exec(admin.get(), "ALTER ROLE " + role + " SET search_path = " + schema + ", pg_catalog");
    // A second stall server serves the case where the server never answers the connection at all.
    StallServer silent;

    ConnectionParams stalled_statement = server_params();
    stalled_statement.user = role;
    stalled_statement.password = password;
    ConnectionParams silent_server = server_params();
    silent_server.host = "127.0.0.1";
    silent_server.port = silent.port();

    for (const auto& [name, params] : std::vector<std::pair<const char*, ConnectionParams>>{
             {"statement without end", stalled_statement}, {"silent server", silent_server}}) {
        SCOPED_TRACE(name);
        SettingsSandbox store;
        auto d = std::make_unique<DatabaseLoginDialog>(nullptr, true);
        fill_form(*d, params);
        d->show();
        vorntest::Autopilot pilot(1000);
        d->connect_btn->click();
        // For the statement case, this waits up to 10000 ms until the role's session is active on
        // exactly SELECT version(), so Cancel comes while that statement runs rather than during
        // connect.
        if (params.user == role) {
            ASSERT_TRUE(vorntest::wait_until(
                [&] {
                    return vorntest::scalar(admin.get(), "SELECT count(*) FROM pg_stat_activity WHERE usename = '" +
                                                             role + "' AND state = 'active' AND query = 'SELECT version()'") ==
                           "1";
                },
                10000));
        }
        d->cancel_btn->click();
        ASSERT_TRUE(d->test_thread()->isRunning());
        // Should the close wait for ever, the watchdog ends the statement (and
        // the silent server's connections) so that the test fails instead of hanging.
        std::atomic<bool> closed{false};
        // After 300 steps of 100 ms (30 s) without the close having ended, the watchdog cancels
        // the role's backends and closes the silent server. closed is atomic because this thread
        // writes it while the watchdog reads it.
        std::thread watchdog([&] {
            for (int i = 0; i < 300 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (closed) return;
            auto c = vorntest::connect("postgres");
            PQclear(PQexec(c.get(), ("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE usename = '" + role +
                                     "'").c_str()));
            silent.close_now();
        });
        QElapsedTimer clock;
        clock.start();
        d.reset();
        closed = true;
        watchdog.join();
        const double limit_ms = 10000 + 8000;  // the test's time-out, and slack for a busy machine
        EXPECT_LT(clock.elapsed(), limit_ms);
        EXPECT_TRUE(pilot.failures().isEmpty());
    }
    // No session of the test outlives it.
    EXPECT_TRUE(vorntest::wait_until(
        [&] {
            return vorntest::scalar(admin.get(),
                                    "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + role + "'") == "0";
        },
        5000));
}

// ---------------------------------------------------------------- test entry

std::vector<std::string> report_head() {
    // These are the 14 header lines run_login_demo prints, with rules of 50 '=' characters.
    const std::string rule(50, '=');
    return {"🧪 数据库登录对话框测试", rule, "功能测试:", "  🔐 登录界面显示", "  🔍 连接测试功能",
            "  💾 设置保存功能", "  📊 返回值获取", rule, "", "请在弹出的对话框中输入数据库连接信息...",
            "", rule, "📋 测试结果:", rule};
}

TEST(LoginDemo, CancelPrintsTheCancelReport) {
    SettingsSandbox store;
    LineCapture console;
    vorntest::Autopilot pilot;
    pilot.answer_next_modal<DatabaseLoginDialog>([](DatabaseLoginDialog* d) {
        // run_login_demo builds a dialog that is not standalone.
        EXPECT_FALSE(d->is_standalone());
        d->cancel_btn->click();
    });
    // Cancel still returns 0, and the output is the header followed by four cancel lines, compared
    // exactly, so the dialog prints nothing on cancel.
    EXPECT_EQ(signonbox::run_login_demo(), 0);
    std::vector<std::string> want = report_head();
    for (const std::string& line :
         {std::string("❌ 用户点击了'取消'按钮或关闭了对话框"), std::string("返回值: None, []"), std::string(50, '='),
          std::string("🔚 测试结束")})
        want.push_back(line);
    EXPECT_EQ(console.lines(), want);
}

TEST(LoginDemo, AcceptedPrintsTheRecordWithoutThePassword) {
    SettingsSandbox store;
    const ConnectionParams params = server_params();
    LineCapture console;
    vorntest::Autopilot pilot(20000);
    pilot.answer_next_modal<DatabaseLoginDialog>([&](DatabaseLoginDialog* d) {
        // The form is filled inside the callback, because the demo builds its own dialog.
        fill_form(*d, params);
        d->connect_btn->click();
    });
    EXPECT_EQ(signonbox::run_login_demo(), 0);
    const std::vector<std::string> lines = console.lines();
    const std::vector<std::string> head = report_head();
    ASSERT_GT(lines.size(), head.size() + 2);
    // The dialog's own two lines come before the result report.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 10),
              std::vector<std::string>(head.begin(), head.begin() + 10));

    // at gives the index of the first exact match, or lines.size() when the line is absent, hence
    // the ASSERT_LT that follows.
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    const auto result_at = at("✅ 用户点击了'连接'按钮");
    ASSERT_LT(result_at, long(lines.size()));
    const std::vector<std::string> want = {"✅ 用户点击了'连接'按钮",
                                           "",
                                           "📡 连接参数:",
                                           "  服务器地址: " + params.host,
                                           "  端口号: " + std::to_string(params.port),
                                           "  用户名: " + params.user,
                                           "  密码: ******",
                                           "  默认数据库: postgres",
                                           ""};
    // Guards the slice below against running past the end of the output.
    ASSERT_LE(result_at + want.size(), lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + result_at, lines.begin() + result_at + want.size()), want);

    // The count line, then one numbered line per name (or the none line).
    const std::string& count_line = lines[result_at + want.size()];
    ASSERT_EQ(count_line.rfind("🗄️ 发现的VORN数据库 (", 0), 0u) << count_line;
    // std::stoi reads the digits after the prefix and stops at the closing parenthesis.
    const int count = std::stoi(count_line.substr(std::string("🗄️ 发现的VORN数据库 (").size()));
    size_t i = result_at + want.size() + 1;
    // A count of zero gives one placeholder line. Otherwise there are count numbered lines, each
    // starting with two spaces, its number, a dot and vorn.
    if (count == 0) {
        EXPECT_EQ(lines[i++], "  (未找到VORN数据库)");
    } else {
        for (int n = 1; n <= count; ++n, ++i) EXPECT_EQ(lines[i].rfind("  " + std::to_string(n) + ". vorn", 0), 0u);
    }
    const std::vector<std::string> tail = {"",
                                           "📊 返回值类型检查:",
                                           "  connection_params 类型: ConnectionParams",
                                           "  databases 类型: QStringList",
                                           "  connection_params 键: ['host', 'port', 'user', 'password', 'database']",
                                           "",
                                           "✅ 测试成功完成！",
                                           std::string(50, '='),
                                           "🔚 测试结束"};
    // Everything after the names must equal the tail exactly, down to the last line.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + i, lines.end()), tail);
    // No line of the whole report may contain the password.
    for (const auto& line : lines) EXPECT_EQ(line.find(params.password), std::string::npos) << line;
}

}  // namespace
