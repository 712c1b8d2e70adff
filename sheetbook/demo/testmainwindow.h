// The browser's test window: a connection form above one browser pane. The
// window opens the long-lived connection from the form itself, hands it to
// the pane with the record, replaces it on every press of the button and
// closes it when the window closes (after the pane's cleanup).
#pragma once
#include <QMainWindow>

#include <memory>

#include "options.h"
#include "storelink/connection.h"

class QLineEdit;
class QSpinBox;
class VORNMultiTableWidget;

class TestMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit TestMainWindow(QWidget* parent = nullptr);
    ~TestMainWindow() override;

    // The record the form describes (empty fields take their defaults).
    ConnectionParams connection_record() const;
    // Opens a connection from the form and hands it to the pane; false (after
    // a message box) when it cannot be opened, the pane keeping the old one.
    bool connect_from_form();

    QLineEdit* host_edit = nullptr;
    QSpinBox* port_spin = nullptr;
    QLineEdit* user_edit = nullptr;
    QLineEdit* password_edit = nullptr;
    QLineEdit* database_edit = nullptr;
    VORNMultiTableWidget* multi_table_widget = nullptr;

public slots:
    void set_connection();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void setup_ui();
    void release_connection();

    std::shared_ptr<PostgreSQLConnection> connection_;
};

namespace browserdemo {

// The program's run: shows the window with the options' fields and opens
// their database at once. Returns 1 when that first connection fails (after
// its box has been closed), otherwise the event loop's result.
int run_window(const Options& options);

}  // namespace browserdemo
