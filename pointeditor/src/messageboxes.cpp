#include "messageboxes.h"

#include "loopshim/loopshim.h"

namespace pointeditor {

void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    loopshim::message_box(parent, icon, title, text);
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    // No is also the box's escape button, the only one in the no role.
    return loopshim::message_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace pointeditor
