// RetentionConfigWidget: the retention tab's form over the one row of
// global_retention_config (months and days kept, time of the last change)
// with a save button. It borrows the long-lived connection and never closes
// it; the tab's load fills it through set_table_data, and after a save it
// asks its tab to reload.
#pragma once
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

#include "pagedgrid/cellvalue.h"
#include "storelink/connection.h"
#include "vorn/pq.h"

class QLabel;
class QPushButton;
class QSpinBox;

class RetentionConfigWidget : public QWidget {
    Q_OBJECT
public:
    explicit RetentionConfigWidget(QWidget* parent = nullptr);

    // Stores the borrowed connection (null allowed). Its tab empties the form
    // when the connection changes (TableTabWidget::show_no_rows), so that
    // Save waits for that database's row.
    void set_shared_connection(std::shared_ptr<PostgreSQLConnection> connection);
    // Empties the form (no numbers, "-" as the time of the last change) and
    // disables it until a row has been read: after a switch, and after a
    // load that failed, nothing of an earlier database stays on show.
    void show_no_values();
    // Fills the form from the first row (id, retention_months, retention_days,
    // updated_at unless `columns` names other positions). keep_page is
    // accepted for the tabs' sake and ignored.
    void set_table_data(const Rows& data, bool keep_page = false,
                        const std::optional<QStringList>& columns = std::nullopt);

    const std::shared_ptr<PostgreSQLConnection>& shared_database_connection() const { return shared_connection; }

    QSpinBox* months_spin = nullptr;
    QSpinBox* days_spin = nullptr;
    QLabel* current_info = nullptr;
    QPushButton* save_btn = nullptr;

    // How long the save may wait for the connection (a table load may hold
    // it) and the server's locks together; tests shorten it.
    std::chrono::milliseconds write_wait = vorn::pq::kWriteWait;

signals:
    void refresh_requested();

public slots:
    // Confirms and writes the two values to the row with id = true.
    void save_policy();

private:
    void setup_ui();

    std::shared_ptr<PostgreSQLConnection> shared_connection;
};
