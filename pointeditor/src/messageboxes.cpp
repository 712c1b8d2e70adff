#include "messageboxes.h"

#include <QAbstractButton>

#include "loopshim/loopshim.h"

namespace pointeditor {

void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    loopshim::message_box(parent, icon, title, text);
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    loopshim::exec_dialog(box);
    return box.clickedButton() != nullptr && box.clickedButton() == box.button(QMessageBox::Yes);
}

}  // namespace pointeditor
