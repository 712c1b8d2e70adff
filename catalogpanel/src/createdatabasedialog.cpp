/*
 * Builds the modal dialog for naming a new database and keeps its "创建" button in step with the
 * shared name rules. Each edit of the field runs validate_input, which asks
 * catalogpanel::check_new_name about the trimmed text and shows server_name_error's line when
 * there is one. Accepting runs the same check again in accept_creation before the dialog closes.
 * The caller reads get_database_name after an accepted exec.
 */
#include "catalogpanel/createdatabasedialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <utility>

#include "catalogpanel/namerules.h"
#include "loopshim/loopshim.h"

namespace {

// A warning whose text may hold the typed name: shown as plain text.
void warn(QWidget* parent, const QString& title, const QString& text) {
    loopshim::message_box(parent, QMessageBox::Warning, title, text);
}

}  // namespace

// The list is moved into the const member before setup_ui, so every check in this dialog sees the
// names as they were when it opened; later changes in the panel do not reach it.
CreateDatabaseDialog::CreateDatabaseDialog(QStringList names, QWidget* parent)
    : QDialog(parent), existing_names(std::move(names)) {
    setup_ui();
}

void CreateDatabaseDialog::setup_ui() {
    setWindowTitle(QStringLiteral("新建VORN数据库"));
    setModal(true);
    resize(400, 150);

    auto* form = new QFormLayout(this);

    name_edit = new QLineEdit(this);
    name_edit->setPlaceholderText(QStringLiteral("请输入数据库名称（必须以vorn_开头）"));
    connect(name_edit, &QLineEdit::textChanged, this, &CreateDatabaseDialog::validate_input);
    form->addRow(QStringLiteral("数据库名称:"), name_edit);

    hint_label = new QLabel(QStringLiteral("提示：数据库名称必须以'vorn_'开头，且不能与现有数据库重名"), this);
    hint_label->setStyleSheet(QStringLiteral("color: #666; font-size: 11px;"));
    hint_label->setWordWrap(true);
    form->addRow(hint_label);

    length_label = new QLabel(this);
    // Plain text, so server_name_error's words are shown as they are and never taken for markup.
    length_label->setTextFormat(Qt::PlainText);
    length_label->setStyleSheet(QStringLiteral("color: #c00; font-size: 11px;"));
    length_label->setWordWrap(true);
    length_label->hide();
    form->addRow(length_label);

    button_box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    button_box->button(QDialogButtonBox::Ok)->setText(QStringLiteral("创建"));
    button_box->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(button_box, &QDialogButtonBox::accepted, this, &CreateDatabaseDialog::accept_creation);
    connect(button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(button_box);

    // Disabled from the start because the field opens empty, which check_new_name reports as
    // Empty; the first valid edit enables it through validate_input.
    button_box->button(QDialogButtonBox::Ok)->setEnabled(false);
}

QString CreateDatabaseDialog::get_database_name() const {
    return name_edit->text().trimmed();
}

void CreateDatabaseDialog::validate_input() {
    const QString name = get_database_name();
    // The refusal line is driven apart from the button: a name over the byte limit shows it even
    // when an earlier check such as NoPrefix already keeps "创建" disabled.
    const QString refusal = catalogpanel::server_name_error(name);
    length_label->setText(refusal);
    length_label->setVisible(!refusal.isEmpty());
    // Example: "  vorn_a  " is trimmed to "vorn_a" before the check, so surrounding blanks never
    // disable the button.
    const bool valid = catalogpanel::check_new_name(name, existing_names) == catalogpanel::NameCheck::Valid;
    button_box->button(QDialogButtonBox::Ok)->setEnabled(valid);
}

void CreateDatabaseDialog::accept_creation() {
    const QString name = get_database_name();
    // The same check runs again here; each refusal gets its own warning and leaves the dialog
    // open, and only Valid closes it with accept().
    switch (catalogpanel::check_new_name(name, existing_names)) {
        case catalogpanel::NameCheck::Valid: accept(); return;
        case catalogpanel::NameCheck::NoPrefix:
            warn(this, QStringLiteral("输入错误"), QStringLiteral("数据库名称必须以'vorn_'开头"));
            return;
        case catalogpanel::NameCheck::Duplicate:
            // The duplicate check is case-sensitive, so this warning appears for "vorn_a" when
            // "vorn_a" is listed, while "VORN_A" passes to the next checks.
            warn(this, QStringLiteral("名称重复"), QStringLiteral("数据库'%1'已存在，请使用其他名称").arg(name));
            return;
        case catalogpanel::NameCheck::TooLong: warn(this, QStringLiteral("名称过长"), catalogpanel::server_name_error(name)); return;
        // "创建" is disabled for these; the dialog stays open.
        case catalogpanel::NameCheck::Empty:
        case catalogpanel::NameCheck::BadCharacter: return;
    }
}
