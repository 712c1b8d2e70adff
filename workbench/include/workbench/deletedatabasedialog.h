// The typed-confirmation dialog that deletes a family database or resets it
// (drops it and creates it again from vorn_template). It lists the database's
// other client connections while it is built, gates Ok on the keyword
// ("DELETE" or "RESET", case-sensitive), asks once more, and ends Accepted
// only when the server operation succeeded. A reset drops nothing it could
// not create again (the role's right to create databases, the template).
#pragma once
#include <QDialog>
#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "storelink/connection.h"
#include "vorn/record.h"

class QDialogButtonBox;
class QLineEdit;
class QTextEdit;

class DeleteDatabaseDialog : public QDialog {
    Q_OBJECT
public:
    // `operation_type` "reset" (exactly) selects the reset mode; anything else deletes.
    DeleteDatabaseDialog(QString database_name, ConnectionParams connection_params,
                         QString operation_type = QStringLiteral("delete"), QWidget* parent = nullptr);
    ~DeleteDatabaseDialog() override;

    bool is_reset() const { return operation_type == QLatin1String("reset"); }
    void set_connection_info(const std::vector<vorn::Record>& connections);
    void load_connection_info();
    void perform_deletion(bool is_reset = false);
    void cleanup();

    const QString database_name;
    const ConnectionParams connection_params;
    const QString operation_type;
    std::vector<vorn::Record> connection_info;
    std::unique_ptr<PostgreSQLConnection> admin_connection;
    // What a reset creates the database from again.
    std::string template_name = "vorn_template";
    // Set once the drop has succeeded. A reset whose creation then failed
    // ends the dialog (not Accepted) with this set: the database is gone.
    bool database_dropped = false;

    QTextEdit* connection_text = nullptr;
    QLineEdit* confirm_edit = nullptr;
    QDialogButtonBox* button_box = nullptr;

    // Connect time-out of the administrative connections, in seconds.
    static constexpr double kConnectTimeout = 10.0;

public slots:
    void validate_input();
    void accept_operation();
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void setup_ui();
    QString keyword() const { return is_reset() ? QStringLiteral("RESET") : QStringLiteral("DELETE"); }
    QString operation_text() const { return is_reset() ? QStringLiteral("重置") : QStringLiteral("删除"); }
};
