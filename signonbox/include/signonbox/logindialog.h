// 数据库登录对话框: the sign-in dialog. It tests a connection in a background
// thread, remembers the non-secret sign-in fields in the settings store and
// hands the connection parameters and the family's database names to its
// caller through get_result().
#pragma once
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "signonbox/connectiontestthread.h"
#include "storelink/connection.h"

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSettings;
class QSpinBox;
class QVariant;

class DatabaseLoginDialog : public QDialog {
    Q_OBJECT
public:
    using Result = std::pair<std::optional<ConnectionParams>, QStringList>;

    explicit DatabaseLoginDialog(QWidget* parent = nullptr, bool standalone = false);
    ~DatabaseLoginDialog() override;

    // Record read from the form: host and user trimmed (blank host means the
    // local machine, blank user "postgres"), password exactly as typed,
    // database always "postgres".
    ConnectionParams get_connection_params() const;

    // (record, names) after a successful sign-in, otherwise (none, empty).
    Result get_result() const;

    void load_saved_settings();
    void save_settings();
    void set_loading_state(bool loading, const QString& message = QString());

    // The thread of the test in progress or of the last test (may be null).
    ConnectionTestThread* test_thread() const { return test_thread_.get(); }
    bool is_standalone() const { return standalone_; }

    // Form widgets.
    QLineEdit* host_edit = nullptr;
    QSpinBox* port_spin = nullptr;
    QLineEdit* user_edit = nullptr;
    QLineEdit* password_edit = nullptr;
    QCheckBox* remember_checkbox = nullptr;
    QCheckBox* auto_connect_checkbox = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* test_btn = nullptr;
    QPushButton* cancel_btn = nullptr;
    QPushButton* connect_btn = nullptr;

public slots:
    void test_connection();
    void test_and_connect();
    void on_test_completed(bool success, const QString& message, const QStringList& databases);
    void on_connect_completed(bool success, const QString& message, const QStringList& databases);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void setup_ui();
    // Warns about a missing password, or locks the form and starts a test
    // whose outcome goes to `handler`.
    void begin_test(const ConnectionParams& record, const QString& loading_message,
                    void (DatabaseLoginDialog::*handler)(bool, const QString&, const QStringList&));
    void show_failure(const QString& message);
    // Shows `text` on the status line and fits the status area to it.
    void show_status(const QString& text);
    void fit_status_area();
    void stop_listening();
    // After a test: the focus goes back where it was before, or to the
    // password field, so that Return signs in.
    void restore_focus();

    // Lines of status text shown before the status area scrolls.
    static constexpr int kStatusMaxLines = 8;
    QScrollArea* status_area_ = nullptr;

    std::optional<ConnectionParams> connection_params_;
    QStringList available_databases_;
    QSettings* settings_ = nullptr;
    std::unique_ptr<ConnectionTestThread> test_thread_;
    bool standalone_ = false;
    // False once the dialog has closed: a test still running then changes nothing.
    bool listening_ = true;
    // Where the focus was when the form was locked for a test.
    QPointer<QWidget> focus_before_test_;
    // Takes the note that the key now reaching the dialog was pressed in the password field.
    std::function<bool()> password_return_;
};

namespace signonbox {

// The local machine's loopback host name, used for a blank host.
inline constexpr const char* kLocalHost = "localhost";
inline constexpr int kDefaultPort = vorn::pq::kDefaultPort;

// The record for the given form texts (see get_connection_params()).
ConnectionParams make_connection_params(const QString& host, int port, const QString& user, const QString& password);

// The console line of a sign-in: the five keys and values in order, the
// password replaced by a fixed mask that reveals neither it nor its length.
std::string describe_params(const ConnectionParams& params);
inline constexpr const char* kPasswordMask = "******";

// A stored port as a whole number; anything that is not one gives 22400.
int stored_port(const QVariant& value);

// The directory that holds this library's own file.
QString library_directory();
// Where the window icon is looked up: beside this library, "./pics/manager_icon.ico".
QString icon_path();

}  // namespace signonbox
