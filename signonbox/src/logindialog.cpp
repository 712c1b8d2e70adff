/*
 * The sign-in dialog and its helpers. The buttons and Return in the password field lead to
 * begin_test, which locks the form and starts a ConnectionTestThread whose signal is queued back
 * to on_test_completed or on_connect_completed on the dialog's thread. A successful connect stores
 * the record and names, saves settings and accepts. Once the dialog has finished, stop_listening
 * and the listening_ flag make late results do nothing, and the destructor waits for a running
 * thread. The status line lives in a scroll area sized by fit_status_area, and ReturnWatcher keeps
 * one Return from signing in twice.
 */
#include "signonbox/logindialog.h"

#include <dlfcn.h>

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QFileInfo>
#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "loopshim/loopshim.h"
#include "vorn/linesink.h"

namespace signonbox {

// Blank values are judged after trimming: host "  " becomes "localhost" and user " bob " becomes
// "bob". The password is not trimmed, so " pw " keeps its spaces.
ConnectionParams make_connection_params(const QString& host, int port, const QString& user, const QString& password) {
    ConnectionParams params;
    const QString h = host.trimmed();
    const QString u = user.trimmed();
    params.host = h.isEmpty() ? std::string(kLocalHost) : h.toStdString();
    params.port = port;
    params.user = u.isEmpty() ? std::string("postgres") : u.toStdString();
    params.password = password.toStdString();
    params.database = "postgres";
    return params;
}

namespace {
// Quotes byte by byte with a backslash before each backslash or single quote: O'Neil gives
// 'O\'Neil'. UTF-8 multibyte characters pass through unchanged, since none of their bytes match
// either character.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}
}  // namespace

// The mask always stands in for the password, so the log line never carries it. Example: {'host':
// 'db1', 'port': 6000, 'user': 'bob', 'password': '******', 'database': 'postgres'}.
std::string describe_params(const ConnectionParams& params) {
    return "{'host': " + quoted(params.host) + ", 'port': " + std::to_string(params.port) +
           ", 'user': " + quoted(params.user) + ", 'password': " + quoted(kPasswordMask) +
           ", 'database': " + quoted(params.database) + "}";
}

// Going through text accepts both a stored int and a string such as " 6000 ". Text that is not a
// whole number, such as "6000.5", gives kDefaultPort. Values outside the port range are clamped:
// "70000" gives 65535, and "0" or "-5" gives 1.
int stored_port(const QVariant& value) {
    bool ok = false;
    const qlonglong port = value.toString().trimmed().toLongLong(&ok);
    if (!ok) return kDefaultPort;
    return static_cast<int>(std::clamp<qlonglong>(port, 1, 65535));
}

namespace {
// Any object of this library serves to ask the loader which file holds it.
const char kLibraryAnchor = 0;
}  // namespace

// dladdr reports the loaded file that contains the anchor's address. If it fails or gives no name,
// the application's directory is used.
QString library_directory() {
    Dl_info info{};
    if (dladdr(&kLibraryAnchor, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != '\0')
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
    return QCoreApplication::applicationDirPath();
}

QString icon_path() { return library_directory() + QStringLiteral("/./pics/manager_icon.ico"); }

}  // namespace signonbox

namespace {

// A point size of 0 or less keeps the application's size. Bold is always set, so false clears a
// bold default.
QFont app_font(int point_size = -1, bool bold = false) {
    QFont font = QApplication::font();
    if (point_size > 0) font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

// Plain text makes markup-like text show literally. The caller adds the label to a layout, which
// reparents it.
QLabel* make_label(const QString& text, const QFont& font, bool centred) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    if (centred) label->setAlignment(Qt::AlignCenter);
    return label;
}

// Notes a Return or Enter pressed in the password field. The field starts the
// sign-in itself (returnPressed) and then passes the key on to the dialog,
// which must not press its default button for the same key a second time.
// The focus alone does not tell: a warning box shown meanwhile moves it, and
// the window may be activated again only later.
class ReturnWatcher : public QObject {
public:
    explicit ReturnWatcher(QObject* parent) : QObject(parent) {}
    bool pending = false;

protected:
    // Every key press overwrites the note, so a later non-Return key clears it. The base filter
    // lets the field still receive the key.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            pending = key == Qt::Key_Return || key == Qt::Key_Enter;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Message boxes show their text as plain text: server messages are not markup.
void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    loopshim::message_box(parent, icon, title, text);
}

}  // namespace

// The settings object is a child of the dialog and is deleted with it. setup_ui must run before
// load_saved_settings, which writes into its widgets.
DatabaseLoginDialog::DatabaseLoginDialog(QWidget* parent, bool standalone) : QDialog(parent) {
    connection_params_.reset();
    available_databases_.clear();
    settings_ = new QSettings(QStringLiteral("VORN"), QStringLiteral("Quillmere"), this);
    standalone_ = standalone;
    setup_ui();
    load_saved_settings();
}

// stop_listening comes first, so a completion that arrives while waiting finds nothing connected.
DatabaseLoginDialog::~DatabaseLoginDialog() {
    // A running test is never abandoned: its thread object must outlive run().
    stop_listening();
    // Blocks the closing code until run() has returned.
    if (test_thread_) test_thread_->wait();
}

void DatabaseLoginDialog::setup_ui() {
    setWindowTitle(QStringLiteral("VORN 数据库管理器 - 登录"));
    resize(300, 520);
    setWindowIcon(QIcon(signonbox::icon_path()));
    // Standalone makes it an ordinary non-modal window. Otherwise it is a modal dialog.
    if (standalone_) {
        setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    } else {
        setWindowFlags(Qt::Dialog | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
        setModal(true);
    }

    auto* main_layout = new QVBoxLayout(this);
    main_layout->setContentsMargins(10, 10, 10, 10);
    main_layout->setSpacing(15);

    auto* title_layout = new QVBoxLayout();
    title_layout->setSpacing(8);
    title_layout->addWidget(make_label(QStringLiteral("🗃️ VORN 数据库管理器"), app_font(15, true), true));
    title_layout->addWidget(make_label(QStringLiteral("请输入数据库连接信息"), app_font(12, false), true));
    main_layout->addLayout(title_layout);

    auto* card = new QFrame();
    card->setObjectName(QStringLiteral("cardFrame"));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setSpacing(15);
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(20);
    shadow->setColor(QColor(0, 0, 0, 30));
    shadow->setOffset(0, 4);
    card->setGraphicsEffect(shadow);
    card_layout->addWidget(make_label(QStringLiteral("🔗 连接参数"), app_font(12, true), false));

    auto* form = new QFormLayout();
    form->setSpacing(10);
    host_edit = new QLineEdit(QString::fromLatin1(signonbox::kLocalHost));
    host_edit->setPlaceholderText(QStringLiteral("数据库服务器地址"));
    form->addRow(QStringLiteral("📡 服务器:"), host_edit);
    port_spin = new QSpinBox();
    port_spin->setRange(1, 65535);
    port_spin->setValue(signonbox::kDefaultPort);
    form->addRow(QStringLiteral("🔌 端口:"), port_spin);
    user_edit = new QLineEdit(QStringLiteral("postgres"));
    user_edit->setPlaceholderText(QStringLiteral("数据库用户名"));
    form->addRow(QStringLiteral("👤 用户名:"), user_edit);
    password_edit = new QLineEdit();
    password_edit->setEchoMode(QLineEdit::Password);
    password_edit->setPlaceholderText(QStringLiteral("请输入密码"));
    // returnPressed starts the sign-in, and the watcher notes the same key for keyPressEvent.
    connect(password_edit, &QLineEdit::returnPressed, this, &DatabaseLoginDialog::test_and_connect);
    auto* watcher = new ReturnWatcher(this);
    password_edit->installEventFilter(watcher);
    // std::exchange reads and clears the note, so each Return is consumed once. The watcher is a
    // child of the dialog, so the captured pointer lives as long as the dialog.
    password_return_ = [watcher] { return std::exchange(watcher->pending, false); };
    form->addRow(QStringLiteral("🔒 密码:"), password_edit);
    card_layout->addLayout(form);
    main_layout->addWidget(card);

    main_layout->addWidget(make_label(QStringLiteral("⚙️ 选项"), app_font(12, true), false));

    auto* options = new QWidget();
    auto* options_layout = new QVBoxLayout(options);
    options_layout->setSpacing(10);
    remember_checkbox = new QCheckBox(QStringLiteral("记住连接信息（密码除外）"));
    remember_checkbox->setChecked(true);
    options_layout->addWidget(remember_checkbox);
    auto_connect_checkbox = new QCheckBox(QStringLiteral("下次启动时自动连接"));
    auto_connect_checkbox->setChecked(false);
    options_layout->addWidget(auto_connect_checkbox);
    main_layout->addWidget(options);

    progress_bar = new QProgressBar();
    progress_bar->hide();
    main_layout->addWidget(progress_bar);

    status_label = new QLabel();
    status_label->setTextFormat(Qt::PlainText);
    status_label->setAlignment(Qt::AlignCenter);
    // A server version or error can be long: it wraps, and never widens the dialog.
    status_label->setWordWrap(true);
    // An ignored horizontal policy keeps a long text's width hint from widening the dialog.
    status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The status line sits in an area of its own that takes the wrapped
    // text's height, up to a few lines and within the screen; the dialog
    // grows by that much and a longer text scrolls. The fields above keep
    // their height.
    status_area_ = new QScrollArea();
    status_area_->setFrameShape(QFrame::NoFrame);
    status_area_->setWidgetResizable(true);
    status_area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    status_area_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    status_area_->viewport()->setAutoFillBackground(false);
    status_area_->setWidget(status_label);
    status_label->setAutoFillBackground(false);
    status_label->hide();  // after setWidget(), which shows it
    status_area_->hide();
    main_layout->addWidget(status_area_);

    main_layout->addSpacing(10);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(15);
    buttons->setContentsMargins(0, 10, 0, 10);
    test_btn = new QPushButton(QStringLiteral("🔍 测试连接"));
    test_btn->setObjectName(QStringLiteral("testButton"));
    test_btn->setFont(app_font(-1, true));
    connect(test_btn, &QPushButton::clicked, this, &DatabaseLoginDialog::test_connection);
    buttons->addWidget(test_btn);
    buttons->addStretch();
    cancel_btn = new QPushButton(QStringLiteral("❌ 取消"));
    cancel_btn->setObjectName(QStringLiteral("cancelButton"));
    cancel_btn->setFont(app_font(-1, true));
    // Cancel stays enabled during a test (set_loading_state leaves it out), so a test can be
    // abandoned. The finished handler below then drops its result.
    connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel_btn);
    connect_btn = new QPushButton(QStringLiteral("✅ 连接"));
    connect_btn->setFont(app_font(-1, true));
    // The default button is what QDialog presses for Return in fields other than the password
    // field.
    connect_btn->setDefault(true);
    connect(connect_btn, &QPushButton::clicked, this, &DatabaseLoginDialog::test_and_connect);
    buttons->addWidget(connect_btn);
    main_layout->addLayout(buttons);

    main_layout->addWidget(make_label(QStringLiteral("VORN Database Manager v1.0.0"), app_font(9, false), true));

    // Once the dialog has closed it no longer listens to a test still running.
    connect(this, &QDialog::finished, this, [this](int) { stop_listening(); });
}

void DatabaseLoginDialog::load_saved_settings() {
    // A store that was never written, or was cleared because "remember" was off, has no "host"
    // key, so the widget defaults stay.
    if (!settings_->contains(QStringLiteral("host"))) return;
    host_edit->setText(settings_->value(QStringLiteral("host"), QString::fromLatin1(signonbox::kLocalHost)).toString());
    port_spin->setValue(signonbox::stored_port(settings_->value(QStringLiteral("port"), signonbox::kDefaultPort)));
    user_edit->setText(settings_->value(QStringLiteral("user"), QStringLiteral("postgres")).toString());
    remember_checkbox->setChecked(settings_->value(QStringLiteral("remember"), true).toBool());
    auto_connect_checkbox->setChecked(settings_->value(QStringLiteral("auto_connect"), false).toBool());
    password_edit->clear();
    // No test is started here: it shows the status, blocks this thread for 500 ms and puts the
    // focus on the password field.
    if (auto_connect_checkbox->isChecked()) {
        show_status(QStringLiteral("🔄 自动连接中..."));
        QThread::msleep(500);
        password_edit->setFocus();
    }
}

void DatabaseLoginDialog::save_settings() {
    if (remember_checkbox->isChecked()) {
        // Never the password.
        settings_->setValue(QStringLiteral("host"), host_edit->text());
        settings_->setValue(QStringLiteral("port"), port_spin->value());
        settings_->setValue(QStringLiteral("user"), user_edit->text());
        settings_->setValue(QStringLiteral("remember"), true);
        settings_->setValue(QStringLiteral("auto_connect"), auto_connect_checkbox->isChecked());
    } else {
        // Removes every key, so the next load keeps the defaults.
        settings_->clear();
    }
}

ConnectionParams DatabaseLoginDialog::get_connection_params() const {
    return signonbox::make_connection_params(host_edit->text(), port_spin->value(), user_edit->text(),
                                             password_edit->text());
}

DatabaseLoginDialog::Result DatabaseLoginDialog::get_result() const {
    // Stays (none, empty) until on_connect_completed succeeds.
    return {connection_params_, available_databases_};
}

void DatabaseLoginDialog::test_connection() {
    // A second click while a test runs is ignored, so at most one test runs at a time.
    if (test_thread_ && test_thread_->isRunning()) return;
    begin_test(get_connection_params(), QStringLiteral("正在测试连接..."), &DatabaseLoginDialog::on_test_completed);
}

void DatabaseLoginDialog::test_and_connect() {
    if (test_thread_ && test_thread_->isRunning()) return;
    vorn::log_line("🔍 测试连接并尝试连接到数据库...");
    const ConnectionParams record = get_connection_params();
    // The record is logged through describe_params, so the password appears only as the mask.
    vorn::log_line("连接参数: " + signonbox::describe_params(record));
    begin_test(record, QStringLiteral("正在连接数据库..."), &DatabaseLoginDialog::on_connect_completed);
}

void DatabaseLoginDialog::begin_test(const ConnectionParams& record, const QString& loading_message,
                                     void (DatabaseLoginDialog::*handler)(bool, const QString&, const QStringList&)) {
    // Only an empty text counts as missing; blanks are a password.
    if (record.password.empty()) {
        show_box(this, QMessageBox::Warning, QStringLiteral("输入错误"), QStringLiteral("请输入密码"));
        password_edit->setFocus();
        return;
    }
    set_loading_state(true, loading_message);
    if (test_thread_) {
        // The previous test has been handled; its thread may still be returning from run().
        disconnect(test_thread_.get(), nullptr, this, nullptr);
        test_thread_->wait();
    }
    test_thread_ = std::make_unique<ConnectionTestThread>(record);
    // A dialog that finished and is tested again listens again.
    listening_ = true;
    // The signal is emitted from the worker thread, and queuing runs the handler in the dialog's
    // thread, where widgets may be touched.
    connect(test_thread_.get(), &ConnectionTestThread::test_completed, this, handler, Qt::QueuedConnection);
    test_thread_->start();
}

void DatabaseLoginDialog::show_status(const QString& text) {
    status_label->setText(text);
    status_label->show();
    status_area_->show();
    fit_status_area();
}

void DatabaseLoginDialog::fit_status_area() {
    // Activating first makes the contents width current before the label's wrapped height is
    // measured for it.
    layout()->activate();
    // The max with 1 keeps a collapsed layout from asking for a zero or negative width.
    const int text_width = std::max(1, layout()->contentsRect().width());
    const int wanted = status_label->heightForWidth(text_width);
    const int line = status_label->fontMetrics().lineSpacing();
    // Room left on the screen below everything else the dialog needs.
    int room = kStatusMaxLines * line;
    if (const QScreen* s = screen()) {
        const int frame = frameGeometry().height() - height();
        const int others = layout()->minimumSize().height() - status_area_->minimumHeight();
        room = std::min(room, s->availableGeometry().height() - frame - others);
    }
    // Example with a 17 px line: the cap is 8 × 17 = 136. A wanted height of 60 gives 60, 300
    // gives 136 and scrolls, and 0 still gives one 17 px line. On a small screen the room can fall
    // below a line, and the outer max keeps one line.
    status_area_->setFixedHeight(std::max(line, std::min(wanted, room)));
    // The layout raises the dialog's minimum height; grow to it at once.
    layout()->activate();
    if (height() < minimumHeight()) resize(width(), minimumHeight());
}

// The handlers also check the flag, so a completion that still arrives after the disconnect
// changes nothing.
void DatabaseLoginDialog::stop_listening() {
    listening_ = false;
    if (test_thread_) disconnect(test_thread_.get(), nullptr, this, nullptr);
}

void DatabaseLoginDialog::show_failure(const QString& message) {
    show_status(QStringLiteral("❌ ") + message);
    show_box(this, QMessageBox::Critical, QStringLiteral("连接失败"), message);
}

void DatabaseLoginDialog::on_test_completed(bool success, const QString& message, const QStringList& databases) {
    // A plain test only reports; the names are used only by the connect path.
    Q_UNUSED(databases);
    if (!listening_) return;
    set_loading_state(false);
    if (success) {
        show_status(QStringLiteral("✅ ") + message);
        show_box(this, QMessageBox::Information, QStringLiteral("连接测试"), message);
    } else {
        show_failure(message);
    }
}

void DatabaseLoginDialog::on_connect_completed(bool success, const QString& message, const QStringList& databases) {
    if (!listening_) return;
    set_loading_state(false);
    if (success) {
        // The form is read again rather than taken from the thread. Its fields were disabled
        // during the test, so they hold the tested values.
        connection_params_ = get_connection_params();
        available_databases_ = databases;
        save_settings();
        // The record and names are stored before accept(), so the caller's get_result() sees them
        // once the dialog's loop returns.
        accept();
    } else {
        show_failure(message);
    }
}

void DatabaseLoginDialog::set_loading_state(bool loading, const QString& message) {
    // Disabling the focused widget moves the focus, so it is recorded before the loop below.
    if (loading) focus_before_test_ = focusWidget();  // before the lock moves it on
    for (QWidget* w : {static_cast<QWidget*>(test_btn), static_cast<QWidget*>(connect_btn),
                       static_cast<QWidget*>(host_edit), static_cast<QWidget*>(port_spin),
                       static_cast<QWidget*>(user_edit), static_cast<QWidget*>(password_edit)})
        w->setEnabled(!loading);
    if (loading) {
        // A range of 0 to 0 makes the bar a busy indicator without progress.
        progress_bar->setRange(0, 0);
        progress_bar->show();
        show_status(message);
    } else {
        progress_bar->hide();
        // On unlock the status text stays; only the bar is hidden and the focus returned.
        restore_focus();
    }
}

void DatabaseLoginDialog::restore_focus() {
    // Locking the form moved the focus on (to the cancel button, where Return
    // would cancel). A button other than the default one is not taken back.
    QWidget* target = focus_before_test_;
    focus_before_test_ = nullptr;
    // Example: focus on the test button or the cancel button, or a widget now disabled, sends it
    // to the password field instead.
    if (!target || !target->isEnabled() || target == test_btn || target == cancel_btn) target = password_edit;
    target->setFocus(Qt::OtherFocusReason);
}

void DatabaseLoginDialog::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Called for every key so the note is always consumed, and a stale note never applies to a
    // later Return.
    const bool from_password = password_return_();
    if (enter && (from_password || password_edit->hasFocus())) {
        // The password field has started the sign-in already (returnPressed).
        event->accept();
        return;
    }
    // Other keys, and Return elsewhere, take the normal path: Return presses the connect button
    // and Escape rejects.
    QDialog::keyPressEvent(event);
}
