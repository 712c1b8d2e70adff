// Message boxes of the tag editor and its dialog: plain text (tag names and
// server messages come from outside), run through the event-loop functions.
#pragma once
#include <QMessageBox>
#include <QString>

namespace pointeditor {

void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
// Yes/No with No as the default (also for Escape); true only for Yes.
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);

}  // namespace pointeditor
