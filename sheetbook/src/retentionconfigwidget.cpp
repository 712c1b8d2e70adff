/*
 * Shows one retention policy row (months, days, last update) in two spin boxes and a label, and
 * writes edited values back with an UPDATE. The host first hands over a connection with
 * set_shared_connection. It then feeds loaded rows to set_table_data, which reads the first row
 * and enables saving only when both numbers were read. show_no_values blanks the form when the
 * shown row may belong to another database. save_policy validates the values, asks for
 * confirmation, updates through the connection captured before the question, and on success emits
 * refresh_requested so the host can reload the row.
 */
#include "sheetbook/retentionconfigwidget.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cctype>
#include <charconv>
#include <stdexcept>
#include <string>

#include "loopshim/loopshim.h"
#include "vorn/linesink.h"
#include "vorn/pq.h"

namespace {

// Upper bounds of the two spin boxes. Values read from the table are clamped into 0..max, so a
// stored 1500 months shows as 1200.
constexpr int kMaxMonths = 1200;
constexpr int kMaxDays = 365;

// A cell as an integer: none is 0; a text must be a decimal integer
// (surrounding blanks and a sign allowed).
long long integer_of(const CellValue& cell) {
    switch (cell.kind()) {
    case CellValue::Kind::None:
        return 0;
    case CellValue::Kind::Integer:
        return cell.integer();
    case CellValue::Kind::Boolean:
        return cell.boolean() ? 1 : 0;
    case CellValue::Kind::Text: {
        const std::string& text = cell.text();
        size_t b = 0, e = text.size();
        while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
        std::string digits = text.substr(b, e - b);
        // from_chars accepts a leading minus but not a plus, so the plus is dropped here: "  +42 "
        // trims to "+42", becomes "42" and yields 42.
        if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
        long long v = 0;
        // Every character must be consumed. "4x" stops after the 4 and throws, an empty text
        // throws, and a value beyond long long sets ec and throws.
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
            throw std::invalid_argument("不是有效的整数: '" + text + "'");
        return v;
    }
    // Any other kind throws with its plain text. set_table_data catches this and shows it as a
    // parse error.
    default:
        throw std::invalid_argument("不是有效的整数: '" + cell.plain_text().toStdString() + "'");
    }
}

// Negative values become 0 and large ones become max. For example, -5 gives 0 and 400 days with
// max 365 gives 365.
int clamped(long long v, int max) { return v < 0 ? 0 : (v > max ? max : static_cast<int>(v)); }

}  // namespace

// Save stays disabled from construction until set_table_data has read both numbers.
RetentionConfigWidget::RetentionConfigWidget(QWidget* parent) : QWidget(parent) { setup_ui(); }

void RetentionConfigWidget::setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignTop);

    auto* hint = new QLabel(QStringLiteral("设置数据在数据库中保留的最长时间。\n超过此时间的数据块将被自动删除。\n"
                                           "(设置为 0 表示不使用该单位)"));
    hint->setStyleSheet(QStringLiteral("color: #7f8c8d; font-style: italic; margin-bottom: 10px;"));
    layout->addWidget(hint);

    auto* group = new QGroupBox(QStringLiteral("数据自动清理策略"));
    group->setStyleSheet(QStringLiteral(
        "QGroupBox { font-weight: bold; border: 1px solid #bdc3c7; border-radius: 5px; margin-top: 10px; "
        "padding-top: 15px; }\n"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; padding: 0 5px; "
        "color: #2c3e50; }"));
    auto* form = new QFormLayout(group);
    form->setLabelAlignment(Qt::AlignRight);
    form->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);

    months_spin = new QSpinBox;
    // The ranges equal the clamp bounds, so every value passed through clamped is within range
    // when setValue takes it.
    months_spin->setRange(0, kMaxMonths);
    months_spin->setSuffix(QStringLiteral(" 个月"));
    months_spin->setMinimumWidth(150);
    form->addRow(QStringLiteral("保留月份 (Months):"), months_spin);

    days_spin = new QSpinBox;
    days_spin->setRange(0, kMaxDays);
    days_spin->setSuffix(QStringLiteral(" 天"));
    days_spin->setMinimumWidth(150);
    form->addRow(QStringLiteral("保留天数 (Days):"), days_spin);

    current_info = new QLabel(QStringLiteral("-"));
    current_info->setTextFormat(Qt::PlainText);
    form->addRow(QStringLiteral("上次更新:"), current_info);
    layout->addWidget(group);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    save_btn = new QPushButton(QStringLiteral("💾 保存策略配置"));
    save_btn->setMinimumHeight(35);
    save_btn->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #e74c3c; color: white; font-weight: bold; border-radius: 4px; "
        "padding: 5px 15px; }\n"
        "QPushButton:hover { background-color: #c0392b; }\n"
        "QPushButton:disabled { background-color: #e6b0aa; }"));
    // Nothing to save until a row of the open database has been shown.
    save_btn->setEnabled(false);
    // Saving happens only on this click; loading data never writes.
    connect(save_btn, &QPushButton::clicked, this, &RetentionConfigWidget::save_policy);
    buttons->addWidget(save_btn);
    layout->addLayout(buttons);
    layout->addStretch();
}

// Only stored here. save_policy reads it at click time and copies the pointer before the
// confirmation question.
void RetentionConfigWidget::set_shared_connection(std::shared_ptr<PostgreSQLConnection> connection) {
    shared_connection = std::move(connection);
}

// Disables and empties both spins and turns save off; only a later set_table_data that reads both
// numbers turns them back on.
void RetentionConfigWidget::show_no_values() {
    for (QSpinBox* spin : {months_spin, days_spin}) {
        spin->setEnabled(false);
        // The value is reset to 0 before clear(), which empties only the displayed text.
        spin->setValue(0);
        spin->clear();  // no number, only the unit
    }
    current_info->setText(QStringLiteral("-"));
    save_btn->setEnabled(false);
}

void RetentionConfigWidget::set_table_data(const Rows& data, bool /*keep_page*/,
                                           const std::optional<QStringList>& columns) {
    // An empty result leaves the spins as they were but turns saving off.
    if (data.empty()) {
        current_info->setText(QStringLiteral("无配置数据 (请检查表是否初始化)"));
        save_btn->setEnabled(false);
        return;
    }
    try {
        const Row& row = data.front();
        // Without a usable column list the fields are taken from positions 1, 2 and 3 of the first
        // row.
        qsizetype positions[3] = {1, 2, 3};  // retention_months, retention_days, updated_at
        if (columns && !columns->isEmpty()) {
            const char* names[3] = {"retention_months", "retention_days", "updated_at"};
            for (int i = 0; i < 3; ++i) {
                const qsizetype at = columns->indexOf(QLatin1String(names[i]));
                // Stops at the first name not found, so that name and every later one keep their
                // default positions. For example, a list lacking retention_days keeps days at 2
                // and updated_at at 3, while months takes its found index.
                if (at < 0) break;
                positions[i] = at;
            }
        }
        bool months_read = false, days_read = false;
        // A position past the end of the row leaves that spin untouched and unread, which keeps
        // save off.
        if (positions[0] < qsizetype(row.size())) {
            months_spin->setValue(clamped(integer_of(row[size_t(positions[0])]), kMaxMonths));
            months_spin->setEnabled(true);
            months_read = true;
        }
        if (positions[1] < qsizetype(row.size())) {
            days_spin->setValue(clamped(integer_of(row[size_t(positions[1])]), kMaxDays));
            days_spin->setEnabled(true);
            days_read = true;
        }
        if (positions[2] < qsizetype(row.size())) current_info->setText(row[size_t(positions[2])].plain_text());
        save_btn->setEnabled(months_read && days_read);
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        vorn::log_line("解析配置数据失败: " + text.toStdString());
        current_info->setText(QStringLiteral("解析错误: ") + text);
        save_btn->setEnabled(false);
    }
}

void RetentionConfigWidget::save_policy() {
    // A missing or closed connection is reported before any question is asked.
    if (!shared_connection || !shared_connection->is_connected()) {
        loopshim::message_box(this, QMessageBox::Critical, QStringLiteral("错误"), QStringLiteral("数据库未连接"));
        return;
    }
    const int months = months_spin->value();
    const int days = days_spin->value();
    // At least one unit must be non-zero. For example, 0 months and 0 days is refused, while 0
    // months and 30 days is allowed.
    if (months == 0 && days == 0) {
        loopshim::message_box(this, QMessageBox::Warning, QStringLiteral("警告"), QStringLiteral("月份和天数不能同时为0"));
        return;
    }
    // The connection of this save: a switch while the question is open must
    // not send the values typed for one database to another.
    const std::shared_ptr<PostgreSQLConnection> connection = shared_connection;
    const QString question =
        QStringLiteral("确定要将数据保留策略修改为：\n%1 个月 + %2 天 吗？\n\n这将触发生效并可能立即删除过期数据。")
            .arg(QString::number(months), QString::number(days));
    // No is the default button, and any answer other than Yes leaves the database unchanged.
    if (loopshim::message_box(this, QMessageBox::Question, QStringLiteral("确认修改"), question,
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    QString failure;
    try {
        // Both values are sent as text parameters cast to integer. The call returns how many rows
        // changed and is given write_wait.
        const long long changed =
            vorn::pq::change_rows_within(*connection,
                                         "UPDATE public.global_retention_config "
                                         "SET retention_months = $1::integer, retention_days = $2::integer "
                                         "WHERE id = true",
                                         {std::to_string(months), std::to_string(days)}, write_wait);
        // Zero changed rows means no row with id = true exists. This is reported as a failure, not
        // as success.
        if (changed == 0) failure = QStringLiteral("没有找到保留策略配置行 (id = true)，未更新任何数据");
    } catch (const vorn::pq::WaitExpired& e) {
        // A WaitExpired message is shown with its own text only, without the query-failure prefix
        // used for other errors.
        failure = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        failure = QStringLiteral("查询执行失败: ") + QString::fromUtf8(e.what());
    }
    if (!failure.isEmpty()) {
        // The server's text is shown as it is, never as markup.
        loopshim::message_box(this, QMessageBox::Critical, QStringLiteral("保存失败"),
                              QStringLiteral("更新策略失败: ") + failure);
        return;
    }
    loopshim::message_box(this, QMessageBox::Information, QStringLiteral("成功"), QStringLiteral("保留策略已更新"));
    // Emitted only after a successful update, so the host can reload the row.
    emit refresh_requested();
}
