// The transfer windows of the list panel: the export dialog and the
// create-and-import dialog (modal, they collect parameters), and one progress
// window per run (non-modal children of the panel that only receive signals
// from the run's worker thread).
#pragma once
#include <QDialog>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>

#include "vorn/record.h"

Q_DECLARE_METATYPE(vorn::Record)

class QCheckBox;
class QDateTimeEdit;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTextEdit;

namespace catalogpanel {
// Export and create-and-import runs still in progress in this process.
int running_transfers();
// For the main window's close: true at once when no run is in progress;
// otherwise asks whether to wait. Yes shows "正在等待..." and keeps the event
// loop running until every run has ended, then returns true; No returns false
// (the window should stay open). A run is never reported done half-way.
bool finish_transfers_before_close(QWidget* parent);
}  // namespace catalogpanel

class ExportDatabaseDialog : public QDialog {
    Q_OBJECT
public:
    explicit ExportDatabaseDialog(const QString& database_name, QWidget* parent = nullptr);

    // start, end (QDateTime in local time), output_dir, export_name (text or null).
    vorn::Record get_params() const;
    // Blanks and the characters < > : \ / * ? " ' | become "_", runs of "_"
    // one, "_" stripped at both ends; nothing left gives no name.
    static std::optional<QString> _sanitize_name(const QString& name);

    QString database_name;
    QDateTimeEdit* start_edit = nullptr;
    QDateTimeEdit* end_edit = nullptr;
    QLineEdit* output_edit = nullptr;
    QLineEdit* name_edit = nullptr;
    QLabel* info_label = nullptr;
    QDialogButtonBox* buttons = nullptr;

public slots:
    void browse_dir();
    void validate_and_accept();

private:
    void setup_ui();
};

class ExportProgressDialog : public QDialog {
    Q_OBJECT
public:
    ExportProgressDialog(const QString& database_name, const vorn::Record& params, QWidget* parent = nullptr);
    ~ExportProgressDialog() override;

    QLabel* summary_label = nullptr;
    QProgressBar* progress = nullptr;
    QTextEdit* detail = nullptr;
    QPushButton* close_btn = nullptr;
    int total_chunks = 0;
    int completed_chunks = 0;

signals:
    void progress_signal(const vorn::Record& record);
    void finished_signal(const vorn::Record& record);
    void error_signal(const QString& text);
    void append_signal(const QString& text);

public slots:
    void append(const QString& text);
    void on_progress(const vorn::Record& info);
    void on_finished(const vorn::Record& result);
    void on_error(const QString& message);
};

class CreateAndImportDialog : public QDialog {
    Q_OBJECT
public:
    CreateAndImportDialog(const QStringList& existing_names, const vorn::Record& connection_params,
                          QWidget* parent = nullptr);

    // database_name, zip_file, clear_config, clear_ts, batch_size, host, port, user, password.
    vorn::Record get_params() const;

    QStringList existing_names;
    vorn::Record connection_params;
    QLineEdit* name_edit = nullptr;
    QLineEdit* file_edit = nullptr;
    QCheckBox* clear_cfg_cb = nullptr;
    QCheckBox* clear_ts_cb = nullptr;
    QSpinBox* batch_spin = nullptr;
    QDialogButtonBox* button_box = nullptr;

public slots:
    void browse_file();
    void accept_dialog();

private:
    void setup_ui();
};

class ImportProgressDialog : public QDialog {
    Q_OBJECT
public:
    explicit ImportProgressDialog(const vorn::Record& params, QWidget* parent = nullptr);
    ~ImportProgressDialog() override;

    QLabel* summary = nullptr;
    QProgressBar* progress = nullptr;
    QTextEdit* detail = nullptr;
    QPushButton* close_btn = nullptr;

signals:
    void append_signal(const QString& text);
    void error_signal(const QString& text);
    void stage_signal(const vorn::Record& record);

public slots:
    void append(const QString& text);
    void on_error(const QString& msg);
    void on_stage(const vorn::Record& info);

private:
    void end_state();
};
