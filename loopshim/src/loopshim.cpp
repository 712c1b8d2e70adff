#include "loopshim/loopshim.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QPoint>

namespace loopshim {

void set_high_dpi_attributes() {
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
#endif
}

int exec_app(QCoreApplication& app) {
    return run_loop(app);
}

int exec_dialog(QDialog& dialog) {
    return run_loop(dialog);
}

QAction* exec_menu(QMenu& menu, const QPoint& pos, QAction* action) {
    // QMenu::exec takes a const QPoint& and a QAction* in both Qt 5.15 and Qt 6;
    // both are always handed on, the action as nullptr when the caller gave none.
    QPoint at = pos;
    return run_loop(menu, at, action);
}

QMessageBox::StandardButton message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    exec_dialog(box);
    QAbstractButton* clicked = box.clickedButton();
    return clicked ? box.standardButton(clicked) : QMessageBox::NoButton;
}

}  // namespace loopshim
