#include "loopshim/loopshim.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPoint>
#include <QScreen>

#include <algorithm>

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

namespace {

// Height a box needs beside its text: title bar, margins, the button row.
constexpr int kBoxChromeHeight = 200;
// The smallest scrolled text area worth showing on a tiny screen.
constexpr int kMinScrolledTextHeight = 120;

// QMessageBox sizes itself to its whole text, so a long server message can
// make it taller than the screen and push its buttons off it. Such a text is
// shown instead in a read-only area of bounded height that scrolls; the box's
// own label keeps the text (text() is unchanged) but stays hidden.
void scroll_text_taller_than_screen(QMessageBox& box, QWidget* parent) {
    QScreen* screen = parent ? parent->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!screen || !label || !grid) return;
    const QRect available = screen->availableGeometry();
    // The width QMessageBox wraps a long text to.
    const int width = std::min(available.width() / 2, 500);
    QLabel probe(box.text());
    probe.setFont(label->font());
    probe.setTextFormat(Qt::PlainText);
    probe.setWordWrap(true);
    if (probe.heightForWidth(width) + kBoxChromeHeight <= available.height()) return;

    int row = 0, column = 0, row_span = 0, column_span = 0;
    grid->getItemPosition(grid->indexOf(label), &row, &column, &row_span, &column_span);
    label->hide();
    auto* area = new QPlainTextEdit(&box);
    area->setObjectName(QStringLiteral("loopshim_scrolled_text"));
    area->setReadOnly(true);
    area->setPlainText(box.text());
    area->setFrameShape(QFrame::NoFrame);
    area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QPalette palette = area->palette();
    palette.setColor(QPalette::Base, box.palette().color(QPalette::Window));
    area->setPalette(palette);
    area->setFixedSize(width, std::max(kMinScrolledTextHeight, available.height() - kBoxChromeHeight));
    grid->addWidget(area, row, column, row_span, column_span);
}

}  // namespace

QMessageBox::StandardButton message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    scroll_text_taller_than_screen(box, parent);
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    exec_dialog(box);
    QAbstractButton* clicked = box.clickedButton();
    return clicked ? box.standardButton(clicked) : QMessageBox::NoButton;
}

}  // namespace loopshim
