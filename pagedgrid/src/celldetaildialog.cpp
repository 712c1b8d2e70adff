/*
 * Shows one cell's value in a modal dialog as read-only plain text in a fixed-width font. OK and
 * Cancel close it, and a copy button puts text on the clipboard. The constructor builds the whole
 * dialog. copy_content reads the text back from the editor, so it copies exactly what is shown.
 */
#include "pagedgrid/celldetaildialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFont>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

CellDetailDialog::CellDetailDialog(const QString& title, const CellValue& content, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(title);
    setModal(true);
    resize(600, 400);

    auto* layout = new QVBoxLayout(this);

    text_edit = new QTextEdit(this);
    text_edit->setAcceptRichText(false);
    text_edit->setPlainText(content.plain_text());  // outside text: never rich text
    text_edit->setReadOnly(true);
    QFont font(QStringLiteral("Consolas"), 10);
    font.setStyleHint(QFont::Monospace);  // where Consolas is missing, another fixed-width face
    text_edit->setFont(font);
    layout->addWidget(text_edit);

    button_box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // ActionRole buttons neither accept nor reject, so the dialog stays open after copying.
    copy_button = button_box->addButton(QStringLiteral("复制"), QDialogButtonBox::ActionRole);
    connect(copy_button, &QPushButton::clicked, this, &CellDetailDialog::copy_content);
    connect(button_box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(button_box);
}

void CellDetailDialog::copy_content() { QApplication::clipboard()->setText(text_edit->toPlainText()); }
