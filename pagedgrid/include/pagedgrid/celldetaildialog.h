// The modal dialog that shows one cell's whole value as plain text, with a
// "复制" button that copies it.
#pragma once
#include <QDialog>

#include "pagedgrid/cellvalue.h"

class QTextEdit;
class QDialogButtonBox;
class QPushButton;

class CellDetailDialog : public QDialog {
    Q_OBJECT
public:
    CellDetailDialog(const QString& title, const CellValue& content, QWidget* parent = nullptr);

    // Read-only plain-text area holding the cell's text form.
    QTextEdit* text_edit = nullptr;
    QDialogButtonBox* button_box = nullptr;
    QPushButton* copy_button = nullptr;

public slots:
    // Puts the whole text of text_edit on the clipboard; the dialog stays open.
    void copy_content();
};
