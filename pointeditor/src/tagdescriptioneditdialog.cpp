/*
 * A modal dialog for editing one tag's description as JSON text. It shows the id and the name, a
 * monospaced editor, quick-fill and validate buttons, and save and cancel. The two constructors
 * differ only in the starting value: stored text, which goes through initial_text, or a record,
 * which is printed with description_text. Save accepts only when description_record turns the text
 * into an object, and the caller then calls get_description_data again, so the text is parsed
 * twice. All JSON handling is done by the descriptionjson functions.
 */
#include "pointeditor/tagdescriptioneditdialog.h"

#include <QFont>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <exception>
#include <string>

#include "descriptionjson.h"
#include "messageboxes.h"
#include "vorn/linesink.h"

using pointeditor::show_box;

namespace {

const char* const kSaveStyle =
    "QPushButton { background-color: #27ae60; color: white; border: none; padding: 8px 20px; "
    "border-radius: 4px; font-weight: bold; }\n"
    "QPushButton:hover { background-color: #229954; }\n";

const char* const kCancelStyle =
    "QPushButton { background-color: #e74c3c; color: white; border: none; padding: 8px 20px; "
    "border-radius: 4px; font-weight: bold; }\n"
    "QPushButton:hover { background-color: #c0392b; }\n";

// fromStdString and toStdString convert through UTF-8, so Chinese text and symbols such as ℃
// survive the round trip.
QString qtext(const std::string& s) { return QString::fromStdString(s); }

std::string editor_text(const QTextEdit* edit) { return edit->toPlainText().toStdString(); }

}  // namespace

// Only current_text_ is set, and load_current_data gives it precedence.
TagDescriptionEditDialog::TagDescriptionEditDialog(int tag_id_, QString tag_name_,
                                                   std::optional<QString> current_description, QWidget* parent)
    : QDialog(parent), tag_id(tag_id_), tag_name(std::move(tag_name_)), current_text_(std::move(current_description)) {
    setup_ui();
    load_current_data();
}

// Copies the record into current_record_ and leaves current_text_ empty.
TagDescriptionEditDialog::TagDescriptionEditDialog(int tag_id_, QString tag_name_,
                                                   const vorn::Record& current_description, QWidget* parent)
    : QDialog(parent), tag_id(tag_id_), tag_name(std::move(tag_name_)), current_record_(current_description) {
    setup_ui();
    load_current_data();
}

void TagDescriptionEditDialog::setup_ui() {
    setWindowTitle(QStringLiteral("编辑标签描述 - ") + tag_name);
    setModal(true);
    resize(600, 500);

    auto* layout = new QVBoxLayout(this);

    auto* info_group = new QGroupBox(QStringLiteral("标签信息"), this);
    auto* info_layout = new QFormLayout(info_group);
    tag_id_label = new QLabel(QString::number(tag_id), info_group);
    tag_name_label = new QLabel(tag_name, info_group);
    // Plain text, so a name containing "<" or "&" is shown literally and not as markup.
    tag_name_label->setTextFormat(Qt::PlainText);
    info_layout->addRow(QStringLiteral("标签ID:"), tag_id_label);
    info_layout->addRow(QStringLiteral("标签名:"), tag_name_label);
    layout->addWidget(info_group);

    auto* desc_group = new QGroupBox(QStringLiteral("描述信息 (JSON格式)"), this);
    auto* desc_layout = new QVBoxLayout(desc_group);
    description_edit = new QTextEdit(desc_group);
    QFont font(QStringLiteral("Consolas"), 10);
    font.setStyleHint(QFont::Monospace);  // where Consolas is missing
    description_edit->setFont(font);
    // The placeholder example is printed in the same text form that load_current_data and
    // quick-fill produce.
    const vorn::Value example = vorn::Record{{"desc", "标签描述"}, {"unit", "℃"}, {"range", "0-100"}};
    description_edit->setPlaceholderText(QStringLiteral("输入JSON格式的描述信息，例如：\n") +
                                         qtext(pointeditor::description_text(example)));
    desc_layout->addWidget(description_edit);

    auto* quick_fill_layout = new QHBoxLayout();
    add_desc_btn = new QPushButton(QStringLiteral("添加desc字段"), desc_group);
    add_unit_btn = new QPushButton(QStringLiteral("添加unit字段"), desc_group);
    add_range_btn = new QPushButton(QStringLiteral("添加range字段"), desc_group);
    validate_btn = new QPushButton(QStringLiteral("验证JSON"), desc_group);
    quick_fill_layout->addWidget(add_desc_btn);
    quick_fill_layout->addWidget(add_unit_btn);
    quick_fill_layout->addWidget(add_range_btn);
    quick_fill_layout->addStretch();
    quick_fill_layout->addWidget(validate_btn);
    desc_layout->addLayout(quick_fill_layout);
    layout->addWidget(desc_group);

    auto* button_layout = new QHBoxLayout();
    button_layout->addStretch();
    save_btn = new QPushButton(QStringLiteral("💾 保存"), this);
    cancel_btn = new QPushButton(QStringLiteral("❌ 取消"), this);
    save_btn->setStyleSheet(QString::fromUtf8(kSaveStyle));
    cancel_btn->setStyleSheet(QString::fromUtf8(kCancelStyle));
    button_layout->addWidget(save_btn);
    button_layout->addWidget(cancel_btn);
    layout->addLayout(button_layout);

    // No default button: Return belongs to the editor.
    for (QPushButton* b : {add_desc_btn, add_unit_btn, add_range_btn, validate_btn, save_btn, cancel_btn})
        b->setAutoDefault(false);

    // Quick-fill adds an empty value; a key that already exists keeps its current value, as
    // with_field does.
    connect(add_desc_btn, &QPushButton::clicked, this, [this] { add_field(QStringLiteral("desc"), QString()); });
    connect(add_unit_btn, &QPushButton::clicked, this, [this] { add_field(QStringLiteral("unit"), QString()); });
    connect(add_range_btn, &QPushButton::clicked, this, [this] { add_field(QStringLiteral("range"), QString()); });
    connect(validate_btn, &QPushButton::clicked, this, &TagDescriptionEditDialog::validate_json);
    connect(save_btn, &QPushButton::clicked, this, &TagDescriptionEditDialog::save);
    // Reject makes exec return Rejected, which ends the caller's retry loop.
    connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
}

void TagDescriptionEditDialog::load_current_data() {
    try {
        // Starts from the text form of an empty record; stored text wins over a record, and with
        // neither this start stays.
        std::string text = pointeditor::description_text(vorn::Record{});
        if (current_text_) text = pointeditor::initial_text(current_text_->toStdString());
        else if (current_record_) text = pointeditor::description_text(*current_record_);
        description_edit->setPlainText(qtext(text));
    } catch (const std::exception& e) {
        vorn::log_line(std::string("加载描述数据失败: ") + e.what());
        description_edit->setPlainText(
            qtext(pointeditor::description_text(vorn::Record{{"desc", ""}})));
    }
}

void TagDescriptionEditDialog::add_field(const QString& field_name, const QString& default_value) {
    try {
        // The whole editor text is rebuilt and reformatted. JSON that is not an object throws, and
        // the text is left as it was.
        const std::string text =
            pointeditor::with_field(editor_text(description_edit), field_name.toStdString(), default_value.toStdString());
        description_edit->setPlainText(qtext(text));
    } catch (const std::exception& e) {
        show_box(this, QMessageBox::Warning, QStringLiteral("错误"), QStringLiteral("添加字段失败: ") + qtext(e.what()));
    }
}

void TagDescriptionEditDialog::validate_json() {
    // Text that is blank after trimming is reported as empty and never parsed.
    const QString text = description_edit->toPlainText().trimmed();
    if (text.isEmpty()) {
        show_box(this, QMessageBox::Information, QStringLiteral("验证结果"), QStringLiteral("JSON为空"));
        return;
    }
    std::string error;
    // Only checks that the text is JSON, so an array passes here even though save refuses anything
    // that is not an object.
    if (pointeditor::read_json(text.toStdString(), &error)) {
        show_box(this, QMessageBox::Information, QStringLiteral("验证结果"), QStringLiteral("✅ JSON格式正确"));
    } else {
        show_box(this, QMessageBox::Warning, QStringLiteral("验证结果"),
                 QStringLiteral("❌ JSON格式错误:\n") + qtext(error));
    }
}

void TagDescriptionEditDialog::save() {
    try {
        // The result is discarded; the call is made only to see whether it throws.
        get_description_data();
    } catch (const std::exception& e) {
        // The text stays for the user to mend.
        show_box(this, QMessageBox::Warning, QStringLiteral("无法保存"), qtext(e.what()));
        return;
    }
    accept();
}

// Each call parses the editor's current text, and throws as description_record does.
vorn::Record TagDescriptionEditDialog::get_description_data() const {
    return pointeditor::description_record(editor_text(description_edit));
}
