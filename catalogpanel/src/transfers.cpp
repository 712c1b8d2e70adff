// Export and create-and-import: the list panel's transfer operations, their
// parameter dialogs and progress windows. The runs themselves are in
// workers/transferruns.cpp; here they are started on detached threads whose
// reports reach the progress windows as queued signals.
#include <QApplication>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSpinBox>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "catalogpanel/databaselistwidget.h"
#include "catalogpanel/namerules.h"
#include "catalogpanel/transferdialogs.h"
#include "loopshim/loopshim.h"
#include "transfers.h"
#include "vorn/floattext.h"
#include "vorn/pq.h"
#include "workers/transferruns.h"

namespace catalogpanel::detail {
bool transfers_available() {
    // Transfers are offered in this build; add_entries asks this before enabling the export and
    // create-and-import entries.
    return true;
}
}  // namespace catalogpanel::detail

namespace {

using namespace catalogpanel::workers;

// Count of runs launched and not yet returned: raised on the GUI thread before each thread starts,
// lowered on the worker thread once its run returns; finish_transfers_before_close polls it.
std::atomic<int> running{0};

// A worker emits through the gate of its progress window; the window closes
// the gate in its destructor, after which emissions are dropped instead of
// reaching a destroyed object.
struct Gate {
    // Recursive, so a gated call made while the same thread already holds this lock does not
    // deadlock.
    std::recursive_mutex mutex;
    // Cleared once by close_gate and not set again.
    bool open = true;
};

std::mutex gates_mutex;
std::map<const QObject*, std::shared_ptr<Gate>>& gates() {
    // Allocated once and never deleted, so the map stays usable during static destruction while
    // detached threads may still hold gates.
    static auto* map = new std::map<const QObject*, std::shared_ptr<Gate>>;
    return *map;
}
std::shared_ptr<Gate> gate_for(const QObject* window) {
    std::lock_guard<std::mutex> lock(gates_mutex);
    // operator[] makes an empty slot for a new window; the first call fills it and later calls for
    // the same window share that Gate.
    auto& g = gates()[window];
    if (!g) g = std::make_shared<Gate>();
    return g;
}
void close_gate(const QObject* window) {
    std::shared_ptr<Gate> g;
    {
        std::lock_guard<std::mutex> lock(gates_mutex);
        auto it = gates().find(window);
        // A window that was never given a gate has nothing to close.
        if (it == gates().end()) return;
        g = it->second;
        // Erased under gates_mutex; the Gate lives on through g and through any callable that
        // still holds it.
        gates().erase(it);
    }
    // Blocks until an emission under way on a worker thread returns, so after this line no
    // emission through this gate reaches the window.
    std::lock_guard<std::recursive_mutex> lock(g->mutex);
    g->open = false;
}

template <class F>
auto through(std::shared_ptr<Gate> gate, F emit_one) {
    // The callable owns a share of the Gate, so the Gate outlives the window and its map entry for
    // as long as a worker holds the callable.
    return [gate = std::move(gate), emit_one](const auto& arg) {
        std::lock_guard<std::recursive_mutex> lock(gate->mutex);
        if (gate->open) emit_one(arg);
    };
}

void register_types() {
    // Registered once, on the first progress window; queued delivery of a vorn::Record from a
    // worker thread needs the type known to the meta-type system.
    static const int id = qRegisterMetaType<vorn::Record>("vorn::Record");
    (void)id;
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QString text_of(const vorn::Value& v, const QString& absent = {}) {
    if (v.is_null()) return absent;
    // Null gives `absent`, text is converted as is, and any other value shows its repr.
    return v.is_text() ? q(v.as_text()) : q(v.repr());
}

QString int_text(const vorn::Value& v) {
    // A missing or non-integer value shows as 0.
    return QString::number(v.int_or(0));
}

// Size in MB to two decimals, the tie going to the even digit, shortest form
// with at least one digit after the point.
QString megabytes(std::int64_t bytes) {
    const double mb = double(bytes) / 1024.0 / 1024.0;
    const double scaled = mb * 100.0;
    // Example: 1,572,864 bytes is 1.5 MB, scaled 150, shown as 1.5; 131,072 bytes is 0.125 MB,
    // scaled 12.5, and the tie goes to the even 12, giving 0.12.
    double rounded = std::nearbyint(scaled);  // default rounding mode: ties to even
    return q(vorn::float_text(rounded / 100.0));
}

// A new paragraph at the end of a log, taken as plain text whatever it holds
// (markup, entities, leading blanks); a log scrolled to its end stays there.
void append_plain(QTextEdit* log, const QString& text) {
    QScrollBar* bar = log->verticalScrollBar();
    // Taken before inserting: a log at its end follows the new line, one the user scrolled back
    // stays where it is.
    const bool at_end = bar->value() >= bar->maximum();
    QTextCursor cursor(log->document());
    cursor.movePosition(QTextCursor::End);
    // No new block for the first line, so the log never starts with an empty paragraph.
    if (!log->document()->isEmpty()) cursor.insertBlock();
    // insertText adds the characters literally, so markup or entities in a worker's line are shown
    // as typed.
    cursor.insertText(text);
    if (at_end) bar->setValue(bar->maximum());
}

QLabel* plain_label(const QString& text) {
    auto* label = new QLabel(text);
    // Created without a parent; adding it to a layout gives it one.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The four widgets of a progress window, top to bottom: the summary, the
// bar, the read-only log and the close button (disabled until the run ends).
struct ProgressParts {
    QLabel* summary;
    QProgressBar* progress;
    QTextEdit* detail;
    QPushButton* close_btn;
};

ProgressParts build_progress_window(QDialog* window, const QString& title, QSize size, const QString& summary) {
    register_types();
    window->setWindowTitle(title);
    window->resize(size);
    auto* layout = new QVBoxLayout(window);
    // The parts start parentless and are reparented to the window by the layout's addWidget calls
    // below.
    ProgressParts parts{plain_label(summary), new QProgressBar, new QTextEdit,
                        new QPushButton(QStringLiteral("关闭"))};
    parts.summary->setWordWrap(true);
    parts.detail->setReadOnly(true);
    parts.detail->setAcceptRichText(false);
    parts.close_btn->setEnabled(false);
    // close() hides the window; no delete-on-close attribute is set here, so the window object
    // stays a child of the panel.
    QObject::connect(parts.close_btn, &QPushButton::clicked, window, &QDialog::close);
    layout->addWidget(parts.summary);
    layout->addWidget(parts.progress);
    layout->addWidget(parts.detail);
    layout->addWidget(parts.close_btn);
    return parts;
}

}  // namespace

// ---- progress windows ---------------------------------------------------

ImportProgressDialog::ImportProgressDialog(const vorn::Record& params, QWidget* parent) : QDialog(parent) {
    // Name and file come from the import parameters; missing values show as empty text.
    const QString name = text_of(params.get("database_name"));
    const ProgressParts parts =
        build_progress_window(this, QStringLiteral("导入进度 - ") + name, QSize(580, 430),
                              QStringLiteral("数据库: %1\n文件: %2")
                                  .arg(name, file_name_part(text_of(params.get("zip_file")))));
    summary = parts.summary;
    progress = parts.progress;
    // A range of 0 to 0 shows a busy bar with no percentage; the import stages carry no counts to
    // fill it.
    progress->setRange(0, 0);  // busy until the run ends
    detail = parts.detail;
    close_btn = parts.close_btn;
    // The signals are emitted on worker threads; connected to this window, which lives on the GUI
    // thread, they arrive queued and the slots run there.
    connect(this, &ImportProgressDialog::append_signal, this, &ImportProgressDialog::append);
    connect(this, &ImportProgressDialog::error_signal, this, &ImportProgressDialog::on_error);
    connect(this, &ImportProgressDialog::stage_signal, this, &ImportProgressDialog::on_stage);
}

ImportProgressDialog::~ImportProgressDialog() {
    // The gate closes before any widget is destroyed: later emissions from the worker are dropped,
    // and Qt discards events already queued for this receiver.
    close_gate(this);
}

void ImportProgressDialog::append(const QString& text) {
    append_plain(detail, text);
}

void ImportProgressDialog::end_state() {
    // A range of 0 to 1 at value 1 turns the busy bar into a full one.
    progress->setRange(0, 1);
    progress->setValue(1);
    close_btn->setEnabled(true);
}

void ImportProgressDialog::on_stage(const vorn::Record& info) {
    const vorn::Value& stage = info.get("stage");
    // Non-text and unknown stages add nothing to the log.
    if (!stage.is_text()) return;
    static const std::pair<const char*, const char*> lines[] = {
        {"creating_db", "创建数据库..."},
        {"validating_package", "验证导出包..."},
        {"connecting_new_db", "连接新数据库..."},
        {"importing", "开始导入数据..."},
        {"completed", "导入完成"},
    };
    for (const auto& [value, line] : lines) {
        if (stage.as_text() == value) {
            append(QString::fromUtf8(line));
            // Only "completed" ends the run's display here; failures end it through on_error.
            if (stage.as_text() == "completed") end_state();
            return;
        }
    }
}

void ImportProgressDialog::on_error(const QString& msg) {
    append(QStringLiteral("错误: ") + msg);
    // An error also ends the display: full bar and an enabled close button.
    end_state();
}

ExportProgressDialog::ExportProgressDialog(const QString& database_name, const vorn::Record& params,
                                           QWidget* parent)
    : QDialog(parent) {
    const ProgressParts parts = build_progress_window(
        this, QStringLiteral("导出进度 - ") + database_name, QSize(560, 420),
        QStringLiteral("数据库: %1\n时间: %2 ~ %3\n输出: %4")
            .arg(database_name, text_of(params.get("start")), text_of(params.get("end")),
                 text_of(params.get("output_dir"))));
    summary_label = parts.summary;
    progress = parts.progress;
    progress->setRange(0, 100);
    // reset() shows no value until the first set_bar call.
    progress->reset();
    detail = parts.detail;
    close_btn = parts.close_btn;
    connect(this, &ExportProgressDialog::progress_signal, this, &ExportProgressDialog::on_progress);
    connect(this, &ExportProgressDialog::finished_signal, this, &ExportProgressDialog::on_finished);
    connect(this, &ExportProgressDialog::error_signal, this, &ExportProgressDialog::on_error);
    connect(this, &ExportProgressDialog::append_signal, this, &ExportProgressDialog::append);
}

ExportProgressDialog::~ExportProgressDialog() {
    close_gate(this);
}

void ExportProgressDialog::append(const QString& text) {
    append_plain(detail, text);
}

void ExportProgressDialog::on_progress(const vorn::Record& info) {
    const vorn::Value& v = info.get("stage");
    if (!v.is_text()) return;
    const std::string& stage = v.as_text();
    const auto set_bar = [this](int value) {
        // Values above the bar's maximum of 100 are ignored; lower values are set as given.
        if (value <= progress->maximum()) progress->setValue(value);
    };
    // Bar plan: 2 and 5 for the configuration stages, 5 to 95 across the chunks, 95 for metadata,
    // 100 on completion or error.
    if (stage == "start") {
        append(QStringLiteral("开始导出..."));
    } else if (stage == "config_export_start") {
        append(QStringLiteral("导出配置表..."));
        set_bar(2);
    } else if (stage == "config_export_done") {
        append(QStringLiteral("配置表完成, 记录: ") + int_text(info.get("total_records")));
        set_bar(5);
    } else if (stage == "chunks_prepared") {
        total_chunks = int(info.get("total_chunks").int_or(0));
        append(QStringLiteral("准备导出 %1 个chunks").arg(total_chunks));
        // With no chunks to export the bar jumps to 90 at once.
        if (total_chunks == 0) set_bar(90);
    } else if (stage == "chunk_exported") {
        // The chunk index is taken as the count done so far.
        completed_chunks = int(info.get("index").int_or(0));
        const int percent =
            total_chunks == 0 ? 0 : int(double(completed_chunks) / double(std::max(total_chunks, 1)) * 90.0);
        set_bar(5 + percent);
        append(QStringLiteral("[%1/%2] chunk %3 行: %4 大小: %5MB")
                   .arg(QString::number(completed_chunks), QString::number(total_chunks),
                        text_of(info.get("chunk_name"), QStringLiteral("?")),
                        text_of(info.get("rows"), QStringLiteral("?")),
                        megabytes(info.get("compressed_size_bytes").int_or(0))));
    } else if (stage == "metadata_written") {
        append(QStringLiteral("元数据写入完成"));
        set_bar(95);
    } else if (stage == "completed") {
        append(QStringLiteral("导出完成"));
        set_bar(100);
        close_btn->setEnabled(true);
    } else if (stage == "error") {
        append(QStringLiteral("错误: ") + text_of(info.get("message")));
        set_bar(100);
        close_btn->setEnabled(true);
    }
}

void ExportProgressDialog::on_finished(const vorn::Record& result) {
    const vorn::Value& status = result.get("status");
    if (status.is_text() && status.as_text() == "success")
        append(QStringLiteral("成功: ") + text_of(result.get("final_zip_path")));
    else
        append(QStringLiteral("失败: ") + text_of(result.get("message"), QStringLiteral("(无信息)")));
    // The close button is enabled on success and failure alike; the bar stays where the last
    // progress report put it.
    close_btn->setEnabled(true);
}

void ExportProgressDialog::on_error(const QString& message) {
    append(QStringLiteral("导出线程异常: ") + message);
    // A thread exception forces the bar to 100 so the window reads as ended.
    progress->setValue(100);
    close_btn->setEnabled(true);
}

// ---- export dialog ------------------------------------------------------

ExportDatabaseDialog::ExportDatabaseDialog(const QString& name, QWidget* parent)
    : QDialog(parent), database_name(name) {
    setup_ui();
}

void ExportDatabaseDialog::setup_ui() {
    setWindowTitle(QStringLiteral("导出数据库 - ") + database_name);
    resize(480, 260);
    auto* form = new QFormLayout(this);
    const QDateTime now = QDateTime::currentDateTime();
    // Defaults cover the last seven days up to the moment the dialog opens, in local time.
    start_edit = new QDateTimeEdit(now.addDays(-7));
    start_edit->setCalendarPopup(true);
    end_edit = new QDateTimeEdit(now);
    end_edit->setCalendarPopup(true);
    form->addRow(QStringLiteral("开始时间:"), start_edit);
    form->addRow(QStringLiteral("结束时间:"), end_edit);
    auto* out_row = new QWidget;
    auto* out_layout = new QHBoxLayout(out_row);
    out_layout->setContentsMargins(0, 0, 0, 0);
    output_edit = new QLineEdit;
    output_edit->setPlaceholderText(QStringLiteral("选择输出目录 (默认: vorn_complete_exports)"));
    auto* browse = new QPushButton(QStringLiteral("浏览..."));
    out_layout->addWidget(output_edit);
    out_layout->addWidget(browse);
    form->addRow(QStringLiteral("输出目录:"), out_row);
    name_edit = new QLineEdit;
    name_edit->setPlaceholderText(QStringLiteral("可选: 自定义导出文件名前缀"));
    form->addRow(QStringLiteral("导出名称:"), name_edit);
    info_label = new QLabel(QStringLiteral("提示: 数据将导出为ZIP文件, 包含配置与tsdata分chunk的NPZ文件。"));
    info_label->setWordWrap(true);
    form->addRow(info_label);
    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("导出"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    form->addRow(buttons);
    connect(browse, &QPushButton::clicked, this, &ExportDatabaseDialog::browse_dir);
    connect(buttons, &QDialogButtonBox::accepted, this, &ExportDatabaseDialog::validate_and_accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void ExportDatabaseDialog::browse_dir() {
    const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("选择输出目录"), QString());
    if (!dir.isEmpty()) output_edit->setText(dir);
}

void ExportDatabaseDialog::validate_and_accept() {
    // Equal start and end are refused as well; the dialog stays open after the warning.
    if (end_edit->dateTime() <= start_edit->dateTime()) {
        loopshim::message_box(this, QMessageBox::Warning, QStringLiteral("时间范围错误"), QStringLiteral("结束时间必须晚于开始时间"));
        return;
    }
    accept();
}

std::optional<QString> ExportDatabaseDialog::_sanitize_name(const QString& name) {
    // Steps in order: tabs and line breaks to "_", each run of blanks to one "_", forbidden
    // characters to "_", runs of "_" to one, "_" stripped at both ends.
    static const QRegularExpression controls(QStringLiteral("[\\r\\n\\t]"));
    static const QRegularExpression forbidden(QStringLiteral("[<>:\\\\/*?\"'|]"));
    static const QRegularExpression underscores(QStringLiteral("_{2,}"));
    static const QRegularExpression edges(QStringLiteral("^_+|_+$"));
    QString s = name;
    // After this step controls are "_" and no longer blanks: "a \t b" becomes "a _ b", then
    // "a___b", then "a_b".
    s.replace(controls, QStringLiteral("_"));
    // Runs of white space in the Unicode sense (no-break and ideographic spaces too).
    QString spaced;
    bool in_blank = false;
    for (QChar c : s) {
        if (c.isSpace()) {
            if (!in_blank) spaced += QLatin1Char('_');
            in_blank = true;
        } else {
            spaced += c;
            in_blank = false;
        }
    }
    s = spaced;
    s.replace(forbidden, QStringLiteral("_"));
    s.replace(underscores, QStringLiteral("_"));
    s.replace(edges, QString());
    // Example: " a  b:c " becomes "_a_b:c_", then "_a_b_c_", then "a_b_c"; "***" becomes "___",
    // then "_", then nothing, which returns no name.
    if (s.isEmpty()) return std::nullopt;
    return s;
}

vorn::Record ExportDatabaseDialog::get_params() const {
    QString out = output_edit->text().trimmed();
    // An empty output field gives the relative directory vorn_complete_exports.
    if (out.isEmpty()) out = QStringLiteral("vorn_complete_exports");
    vorn::Value name;
    const QString typed = name_edit->text().trimmed();
    if (!typed.isEmpty()) {
        // A name that sanitizes to nothing leaves export_name null, the same as an empty field.
        if (auto clean = _sanitize_name(typed)) name = clean->toStdString();
    }
    return vorn::Record{{"start", date_time_text(start_edit->dateTime()).toStdString()},
                        {"end", date_time_text(end_edit->dateTime()).toStdString()},
                        {"output_dir", out.toStdString()},
                        {"export_name", name}};
}

// ---- create-and-import dialog -------------------------------------------

namespace {
QString host_of(const vorn::Record& p) {
    // A missing or null host shows as localhost; a non-text value shows its repr.
    return text_of(p.get("host"), QStringLiteral("localhost"));
}
std::int64_t port_of(const vorn::Record& p) {
    // A missing port, or one with no integer value, gives vorn::pq::kDefaultPort.
    return p.contains("port") ? p.get("port").int_or(vorn::pq::kDefaultPort) : vorn::pq::kDefaultPort;
}
QString user_of(const vorn::Record& p) {
    // A missing or null user shows as postgres.
    return text_of(p.get("user"), QStringLiteral("postgres"));
}
}  // namespace

CreateAndImportDialog::CreateAndImportDialog(const QStringList& names, const vorn::Record& params,
                                             QWidget* parent)
    : QDialog(parent), existing_names(names), connection_params(params) {
    setup_ui();
}

void CreateAndImportDialog::setup_ui() {
    setWindowTitle(QStringLiteral("新建数据库并导入"));
    resize(520, 260);
    auto* form = new QFormLayout(this);
    name_edit = new QLineEdit;
    name_edit->setPlaceholderText(QStringLiteral("新数据库名称 (vorn_开头)"));
    form->addRow(QStringLiteral("数据库名称:"), name_edit);
    auto* file_row = new QWidget;
    auto* file_layout = new QHBoxLayout(file_row);
    file_layout->setContentsMargins(0, 0, 0, 0);
    file_edit = new QLineEdit;
    file_edit->setPlaceholderText(QStringLiteral("选择导出ZIP或配置JSON文件"));
    auto* browse = new QPushButton(QStringLiteral("浏览..."));
    file_layout->addWidget(file_edit);
    file_layout->addWidget(browse);
    form->addRow(QStringLiteral("导入文件:"), file_row);
    clear_cfg_cb = new QCheckBox(QStringLiteral("清空现有配置表(若存在)"));
    form->addRow(clear_cfg_cb);
    clear_ts_cb = new QCheckBox(QStringLiteral("清空现有时间序列数据(若存在)"));
    form->addRow(clear_ts_cb);
    batch_spin = new QSpinBox;
    // Batch size runs from 1,000 to 500,000 rows in steps of 5,000, starting at 50,000.
    batch_spin->setRange(1000, 500000);
    batch_spin->setValue(50000);
    batch_spin->setSingleStep(5000);
    form->addRow(QStringLiteral("批量大小:"), batch_spin);
    // Plain text, so the host and user appear exactly as stored.
    auto* hint = plain_label(QStringLiteral("连接: %1:%2 %3")
                                 .arg(host_of(connection_params), QString::number(port_of(connection_params)),
                                      user_of(connection_params)));
    hint->setStyleSheet(QStringLiteral("color:#777;font-size:11px;"));
    form->addRow(hint);
    button_box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    button_box->button(QDialogButtonBox::Ok)->setText(QStringLiteral("导入"));
    button_box->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    form->addRow(button_box);
    connect(browse, &QPushButton::clicked, this, &CreateAndImportDialog::browse_file);
    connect(button_box, &QDialogButtonBox::accepted, this, &CreateAndImportDialog::accept_dialog);
    connect(button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void CreateAndImportDialog::browse_file() {
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("选择导入文件"), QString(),
                                                      QStringLiteral("导出文件 (*.zip *.json)"));
    if (!path.isEmpty()) file_edit->setText(path);
}

void CreateAndImportDialog::accept_dialog() {
    const QString name = name_edit->text().trimmed();
    // Checks stop at the first refusal: prefix, listed name, server limits, then the file; an
    // empty name gets the prefix message.
    if (name.isEmpty() || !name.toLower().startsWith(QStringLiteral("vorn_"))) {
        loopshim::message_box(this, QMessageBox::Warning, QStringLiteral("名称错误"), QStringLiteral("数据库名称必须以 vorn_ 开头"));
        return;
    }
    const QString mark = QStringLiteral("🔗 ");
    for (const QString& entry : existing_names) {
        // Each listed entry is compared as given and with a leading "🔗 " removed, so "🔗 vorn_a"
        // also matches "vorn_a"; the comparison is case-sensitive.
        const QString plain = entry.startsWith(mark) ? entry.mid(mark.size()) : entry;
        if (name == entry || name == plain) {
            loopshim::message_box(this, QMessageBox::Warning, QStringLiteral("重复"), QStringLiteral("数据库已存在"));
            return;
        }
    }
    const QString refusal = catalogpanel::server_name_error(name);
    if (!refusal.isEmpty()) {
        loopshim::message_box(this, QMessageBox::Warning, QStringLiteral("名称过长"), refusal);
        return;
    }
    const QString path = file_edit->text().trimmed();
    // The file must exist when the dialog is accepted; its content is not read here.
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        loopshim::message_box(this, QMessageBox::Warning, QStringLiteral("文件错误"), QStringLiteral("请选择存在的导入文件"));
        return;
    }
    accept();
}

vorn::Record CreateAndImportDialog::get_params() const {
    return vorn::Record{{"database_name", name_edit->text().trimmed().toStdString()},
                        {"zip_file", file_edit->text().trimmed().toStdString()},
                        {"clear_config", clear_cfg_cb->isChecked()},
                        {"clear_ts", clear_ts_cb->isChecked()},
                        {"batch_size", batch_spin->value()},
                        {"host", host_of(connection_params).toStdString()},
                        {"port", port_of(connection_params)},
                        {"user", user_of(connection_params).toStdString()},
                        {"password", connection_params.get("password").text_or("")}};
}

// ---- the panel's operations ---------------------------------------------

void DatabaseListWidget::show_export_dialog(const QString& database_name) {
    ExportDatabaseDialog dialog(database_name, this);
    // The dialog is a local, so its parameters are read here before it is destroyed.
    if (loopshim::exec_dialog(dialog) != QDialog::Accepted) return;
    const vorn::Record params = dialog.get_params();
    const QString text = QStringLiteral("确定要导出数据库 '%1' 的数据吗?\n时间范围: %2 ~ %3\n输出目录: %4")
                             .arg(database_name, text_of(params.get("start")), text_of(params.get("end")),
                                  text_of(params.get("output_dir")));
    // The run starts only on Yes; No or closing the box leaves nothing started.
    if (loopshim::message_box(this, QMessageBox::Question, QStringLiteral("确认导出"), text,
                              QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
        start_export(database_name, params);
}

void DatabaseListWidget::start_export(const QString& database_name, const vorn::Record& params) {
    // Non-modal and parented to the panel; shown before the thread starts so the first report
    // already has a window to land in.
    auto* dialog = new ExportProgressDialog(database_name, params, this);
    dialog->show();
    ExportJob job;
    job.connection.host = host_of(connection_params).toStdString();
    job.connection.port = int(port_of(connection_params));
    job.connection.user = user_of(connection_params).toStdString();
    job.connection.password = connection_params.get("password").text_or("");
    // Host, user and port fall back as in the create-and-import dialog; the database is the row's
    // plain name.
    job.connection.database = database_name.toStdString();
    job.params = params;
    // One gate for the window, shared by all four callables below.
    const auto gate = gate_for(dialog);
    ExportChannel out;
    out.progress = through(gate, [dialog](const vorn::Record& r) { emit dialog->progress_signal(r); });
    out.finished = through(gate, [dialog](const vorn::Record& r) { emit dialog->finished_signal(r); });
    out.error = through(gate, [dialog](const QString& t) { emit dialog->error_signal(t); });
    out.append = through(gate, [dialog](const QString& t) { emit dialog->append_signal(t); });
    // Raised before the thread exists, so running_transfers counts the run from launch; the thread
    // lowers it only after run_export returns.
    ++running;
    // Job and callables are moved into the thread; it reaches the window only through the gated
    // callables, never the panel.
    std::thread([job = std::move(job), out = std::move(out)] {
        run_export(job, out);
        --running;
    }).detach();
}

void DatabaseListWidget::show_create_and_import_dialog() {
    CreateAndImportDialog dialog(get_existing_database_names(), connection_params, this);
    if (loopshim::exec_dialog(dialog) != QDialog::Accepted) return;
    const vorn::Record params = dialog.get_params();
    const QString text = QStringLiteral("确定新建数据库 '%1' 并从文件导入数据吗?\n源文件: %2")
                             .arg(text_of(params.get("database_name")), text_of(params.get("zip_file")));
    if (loopshim::message_box(this, QMessageBox::Question, QStringLiteral("确认导入"), text,
                              QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
        start_create_and_import(params);
}

void DatabaseListWidget::start_create_and_import(const vorn::Record& params) {
    auto* dialog = new ImportProgressDialog(params, this);
    dialog->show();
    const auto gate = gate_for(dialog);
    ImportChannel out;
    out.append = through(gate, [dialog](const QString& t) { emit dialog->append_signal(t); });
    out.error = through(gate, [dialog](const QString& t) { emit dialog->error_signal(t); });
    out.stage = through(gate, [dialog](const vorn::Record& r) { emit dialog->stage_signal(r); });
    ++running;
    // The parameters are copied into the thread, so it does not depend on the caller's record.
    std::thread([params, out = std::move(out)] {
        run_import(params, out);
        --running;
    }).detach();
}

// ---- closing the main window --------------------------------------------

namespace catalogpanel {

int running_transfers() {
    return running.load();
}

bool finish_transfers_before_close(QWidget* parent) {
    static bool waiting = false;
    // With no run in progress the window may close without any question.
    if (running.load() == 0) return true;
    // Static flag: a close that arrives while the wait loop below is running is refused at once
    // instead of asking again.
    if (waiting) return false;  // a second close while the first one waits
    const QString question = QStringLiteral("仍有 %1 个导出/导入任务在进行。\n等待其结束后再关闭吗?\n"
                                            "(选择\"否\"则窗口保持打开)")
                                 .arg(running.load());
    // No is the default button, so pressing Enter keeps the window open.
    if (loopshim::message_box(parent, QMessageBox::Question, QStringLiteral("任务进行中"), question,
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return false;
    waiting = true;
    // A local label shown as a dialog window with only a title hint, so it offers no close button
    // while the wait lasts.
    QLabel wait(QStringLiteral("正在等待导出/导入任务结束, 完成后将自动关闭..."), parent,
                Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    wait.setObjectName(QStringLiteral("transfer_wait"));
    wait.setWindowTitle(QStringLiteral("请稍候"));
    // Application-modal, so input to the other windows is blocked while the loop runs.
    wait.setWindowModality(Qt::ApplicationModal);
    wait.setMargin(20);
    wait.show();
    // Wait without blocking the event loop: the progress windows keep
    // receiving their runs' lines meanwhile.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (running.load() == 0) loop.quit();
    });
    // Polled every 50 ms; the loop quits on the first tick that finds no run left.
    poll.start(50);
    loop.exec();
    // Deliver what the runs sent last before their windows go away.
    QApplication::processEvents();
    // Cleared so a later close can wait again.
    waiting = false;
    return true;
}

}  // namespace catalogpanel
