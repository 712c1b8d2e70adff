/*
 * Answers a test's modal dialogs and popup menus on its behalf. A 10 ms timer looks at the active
 * popup, or else the active modal widget, and matches it against the front of a queue of steps,
 * each with a kind, an acceptance test and a handler; the handler then runs from a queued call so
 * the timer keeps ticking while the handler sits in a loop of its own. A window that was answered
 * is watched for its Hide event and is force-closed if it stays up past the timeout, and a window
 * that no step fits gets the same timeout for the expected one to appear before it is closed as a
 * failure. Failures are collected in a list and, when reporting is on, added to the running test;
 * the destructor reports steps that were never answered. The free helpers click buttons, type text
 * and wait for a condition while events keep flowing.
 */
#include "vorntest/autopilot.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace vorntest {

namespace {

// "&Save" -> "Save", "A && B" -> "A & B".
QString without_mnemonic(const QString& text) {
    QString out;
    bool after_ampersand = false;
    for (const QChar ch : text) {
        // An '&' is dropped unless the character before it was a dropped '&'. In "A && B" the
        // first '&' is dropped and sets the flag, and the second is kept and clears it.
        if (ch == u'&' && !after_ampersand) {
            after_ampersand = true;
            continue;
        }
        after_ampersand = false;
        out += ch;
    }
    return out;
}

// Only a press is sent, with no release; sendEvent delivers it synchronously, so the widget has
// handled the key before this returns.
void send_key(QWidget* w, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
}

// The first button of `box` in one of the two roles; a box's only button otherwise.
QAbstractButton* button_in_role(QMessageBox* box, QMessageBox::ButtonRole one, QMessageBox::ButtonRole other) {
    // Buttons are checked in the box's own order. A lone button is taken whatever its role, so a
    // box whose one button is in HelpRole still yields it, while a box with two such buttons
    // yields nullptr.
    const auto buttons = box->buttons();
    for (QAbstractButton* b : buttons) {
        const auto role = box->buttonRole(b);
        if (role == one || role == other) return b;
    }
    return buttons.size() == 1 ? buttons.front() : nullptr;
}

// The free helpers have no Autopilot, so their failures always go straight to the running test.
void helper_failure(const QString& text) {
    ADD_FAILURE() << text.toStdString();
}

}  // namespace

// Gives the class name, the object name in single quotes, the title in double quotes, and for a
// message box its text as well, e.g. QMessageBox 'confirm' "Delete" text "Sure?".
QString describe(const QWidget* w) {
    if (!w) return QStringLiteral("(none)");
    QString text = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty()) text += QStringLiteral(" '%1'").arg(w->objectName());
    if (!w->windowTitle().isEmpty()) text += QStringLiteral(" \"%1\"").arg(w->windowTitle());
    if (auto* box = qobject_cast<const QMessageBox*>(w)) text += QStringLiteral(" text \"%1\"").arg(box->text());
    return text;
}

// The timer is parented to the autopilot and is deleted with it. Its ticks are what match windows
// to steps, so nothing is answered while the event loop is not running.
Autopilot::Autopilot(int timeout_ms) : timeout_ms_(timeout_ms) {
    timer_ = new QTimer(this);
    timer_->setInterval(10);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_->start();
}

Autopilot::~Autopilot() {
    timer_->stop();
    // Both the queued steps and the handlers that are queued but have not run count as unanswered.
    // With two steps queued and one pending, the message says 3, but it names only the two queued
    // steps.
    if (!steps_.empty() || pending_ > 0) {
        QStringList names;
        for (const Step& s : steps_) names << s.what;
        fail(QStringLiteral("%1 step(s) never answered: %2")
                 .arg(QString::number(int(steps_.size()) + pending_), names.join(QStringLiteral(", "))));
    }
    // The last answered window keeps the filter until it hides, so the filter is taken off here
    // before the autopilot goes away.
    if (answered_) answered_->removeEventFilter(this);
}

Autopilot& Autopilot::add_step(Kind kind, const QString& what, std::function<bool(QWidget*)> accepts,
                               Handler handler) {
    // Steps are taken strictly from the front, so the order of these calls is the order in which
    // the windows must appear.
    steps_.push_back(Step{kind, what, std::move(accepts), std::move(handler)});
    return *this;
}

Autopilot& Autopilot::answer_next_modal(Handler handler, const QString& what) {
    // Matches any modal window, but never a popup, because tick compares kinds first.
    return add_step(Kind::Modal, what, [](QWidget*) { return true; }, std::move(handler));
}

Autopilot& Autopilot::leave_alone(std::function<bool(QWidget*)> predicate) {
    // A window for which any of these predicates holds is neither answered nor timed out, and
    // while it is on top the timeout of a waiting window is reset.
    left_alone_.push_back(std::move(predicate));
    return *this;
}

Autopilot& Autopilot::close_next_modal() {
    return add_step(Kind::Modal, QStringLiteral("modal window (close)"), [](QWidget*) { return true; },
                    [](QWidget* w) { w->close(); });
}

void Autopilot::message_step(const QString& what, std::function<QAbstractButton*(QMessageBox*)> pick) {
    // The handler records the box's title, texts, icon, format and buttons in messages_ before it
    // clicks anything, so a test can inspect a box even when no button fitted. In that case the
    // step fails and the box is force-closed.
    add_step(Kind::Modal, QStringLiteral("QMessageBox (%1)").arg(what),
             [](QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; },
             [this, what, pick = std::move(pick)](QWidget* w) {
                 auto* box = static_cast<QMessageBox*>(w);
                 CapturedMessage m;
                 m.title = box->windowTitle();
                 m.text = box->text();
                 m.informative_text = box->informativeText();
                 m.detailed_text = box->detailedText();
                 m.icon = box->icon();
                 m.text_format = box->textFormat();
                 m.buttons = box->standardButtons();
                 QAbstractButton* button = pick(box);
                 // standardButton gives NoButton for a button that is not a standard one.
                 if (button) m.clicked = box->standardButton(button);
                 messages_.push_back(m);
                 if (!button) {
                     fail(QStringLiteral("%1 has no button to %2").arg(describe(box), what));
                     force_close(box);
                     return;
                 }
                 button->click();
             });
}

Autopilot& Autopilot::answer_message_box(QMessageBox::StandardButton which) {
    // The step's description shows `which` as its integer value.
    message_step(QStringLiteral("click button %1").arg(int(which)),
                 [which](QMessageBox* box) { return static_cast<QAbstractButton*>(box->button(which)); });
    return *this;
}

Autopilot& Autopilot::accept_message_box() {
    // Takes the first button in AcceptRole or YesRole, or else the box's only button.
    message_step(QStringLiteral("accept"), [](QMessageBox* box) {
        return button_in_role(box, QMessageBox::AcceptRole, QMessageBox::YesRole);
    });
    return *this;
}

Autopilot& Autopilot::reject_message_box() {
    // The escape button wins; after it come RejectRole and NoRole, and then a lone button.
    message_step(QStringLiteral("reject"), [](QMessageBox* box) -> QAbstractButton* {
        if (box->escapeButton()) return box->escapeButton();
        return button_in_role(box, QMessageBox::RejectRole, QMessageBox::NoRole);
    });
    return *this;
}

Autopilot& Autopilot::answer_next_popup(std::function<void(QMenu*)> handler) {
    return add_step(Kind::Popup, QStringLiteral("QMenu"),
                    [](QWidget* w) { return qobject_cast<QMenu*>(w) != nullptr; },
                    [handler = std::move(handler)](QWidget* w) { handler(static_cast<QMenu*>(w)); });
}

Autopilot& Autopilot::choose_menu_action(const QString& text) {
    // An empty text means the menu is dismissed: its entries are captured and Escape is sent, and
    // no failure is recorded.
    const QString what = text.isEmpty() ? QStringLiteral("QMenu (dismiss)")
                                        : QStringLiteral("QMenu (choose \"%1\")").arg(text);
    return add_step(Kind::Popup, what, [](QWidget* w) { return qobject_cast<QMenu*>(w) != nullptr; },
                    [this, text](QWidget* w) {
                        auto* menu = static_cast<QMenu*>(w);
                        CapturedMenu captured;
                        QAction* wanted = nullptr;
                        const auto actions = menu->actions();
                        // Hidden actions are skipped and separators are recorded as "-". The first
                        // visible, enabled entry whose text without mnemonics equals `text` is
                        // chosen; later entries with the same text are listed but not chosen. For
                        // example, "&Open", "Save" and a separator are captured as "Open | Save |
                        // -".
                        for (QAction* a : actions) {
                            if (!a->isVisible()) continue;
                            if (a->isSeparator()) {
                                captured.entries << QStringLiteral("-");
                                continue;
                            }
                            const QString entry = without_mnemonic(a->text());
                            captured.entries << entry;
                            if (!wanted && !text.isEmpty() && entry == text && a->isEnabled()) wanted = a;
                        }
                        // A missing or disabled entry fails the step, but the menu is still
                        // dismissed with Escape so that the code under test can go on.
                        if (text.isEmpty() || !wanted) {
                            menus_.push_back(captured);
                            if (!text.isEmpty())
                                fail(QStringLiteral("menu has no enabled entry \"%1\"; entries: %2")
                                         .arg(text, captured.entries.join(QStringLiteral(" | "))));
                            send_key(menu, Qt::Key_Escape);
                            return;
                        }
                        captured.chosen = text;
                        menus_.push_back(captured);
                        // Making the action active and pressing Return triggers it as the keyboard
                        // would.
                        menu->setActiveAction(wanted);
                        send_key(menu, Qt::Key_Return);
                    });
}

bool Autopilot::wait_all_answered(int timeout_ms) {
    // Keeps events running through wait_until until all_answered() holds or the time runs out.
    return wait_until([this] { return all_answered(); }, timeout_ms);
}

void Autopilot::fail(const QString& text) {
    // Failures are kept even when report_ is off, so a test can check them itself.
    failures_ << text;
    if (report_) ADD_FAILURE() << "autopilot: " << text.toStdString();
}

void Autopilot::force_close(QWidget* w) {
    if (!w) return;
    // A dialog that is not a popup is ended with done(Rejected), which also ends its exec loop.
    // Anything else is closed, and hidden if it refused to close.
    if (w->windowType() != Qt::Popup) {
        if (auto* dialog = qobject_cast<QDialog*>(w)) {
            dialog->done(QDialog::Rejected);
            return;
        }
    }
    w->close();
    if (w->isVisible()) w->hide();
}

bool Autopilot::is_busy(const QWidget* w) const {
    // Compares plain pointers; an entry whose window was deleted reads as null and matches no live
    // window.
    return std::any_of(busy_.begin(), busy_.end(), [w](const QPointer<QWidget>& b) { return b.data() == w; });
}

bool Autopilot::is_left_alone(QWidget* w) const {
    return std::any_of(left_alone_.begin(), left_alone_.end(), [w](const auto& pred) { return pred(w); });
}

void Autopilot::mark_answered(QWidget* w) {
    // Only one answered window is watched at a time, and its clock restarts each time it is
    // marked.
    if (answered_ && answered_ != w) answered_->removeEventFilter(this);
    answered_ = w;
    w->installEventFilter(this);
    answered_clock_.start();
}

void Autopilot::tick() {
    // A popup takes precedence over the modal widget, since a popup opened from a modal dialog
    // sits above it.
    QWidget* popup = QApplication::activePopupWidget();
    QWidget* top = popup ? popup : QApplication::activeModalWidget();
    // With nothing to act on, the waiting window is forgotten, so a window that comes up later
    // starts a timeout of its own.
    if (!top || is_left_alone(top) || is_busy(top)) {
        waiting_ = nullptr;
        return;
    }
    if (pending_ > 0) return;  // a handler is about to run on it
    // An answered window has timeout_ms_ to go away, and hiding it clears answered_ through
    // eventFilter. With a timeout of 5000, a window still open after 5001 ms fails and is
    // force-closed.
    if (answered_ && top == answered_) {
        if (answered_clock_.elapsed() > timeout_ms_) {
            answered_->removeEventFilter(this);
            answered_ = nullptr;
            fail(QStringLiteral("%1 still open %2 ms after it was answered").arg(describe(top), QString::number(timeout_ms_)));
            force_close(top);
        }
        return;
    }
    const Kind kind = popup ? Kind::Popup : Kind::Modal;
    // Only the front step is tried, and it must have the kind of the window on top. If a Popup
    // step is at the front while a modal window is on top, tick goes on to the waiting path below.
    if (!steps_.empty() && steps_.front().kind == kind && steps_.front().accepts(top)) {
        waiting_ = nullptr;
        Step step = std::move(steps_.front());
        steps_.pop_front();
        // step_number_ counts the steps taken so far; after two steps, a mismatch is reported as
        // step 3.
        ++step_number_;
        mark_answered(top);
        // pending_ is raised before the call is queued, so the following ticks return early until
        // run_handler lowers it again.
        ++pending_;
        // Run the handler from a queued call so that the timer keeps firing
        // while the handler blocks in a loop it opened itself.
        QMetaObject::invokeMethod(
            this,
            [this, w = QPointer<QWidget>(top), step = std::move(step)]() mutable { run_handler(w, std::move(step)); },
            Qt::QueuedConnection);
        return;
    }
    // No step fits this window (yet): give the code the timeout to put up
    // the expected one on top, then close this one.
    if (waiting_ != top) {
        waiting_ = top;
        waiting_clock_.start();
        return;
    }
    // With a timeout of 5000, the first tick on a new window starts its clock, and ticks return
    // here until 5000 ms have passed; the next tick fails the step and closes the window.
    if (waiting_clock_.elapsed() <= timeout_ms_) return;
    waiting_ = nullptr;
    if (steps_.empty())
        fail(QStringLiteral("no step queued for %1 (closed after %2 ms)").arg(describe(top), QString::number(timeout_ms_)));
    else  // the step stays queued: the window that did come up may be an extra one
        fail(QStringLiteral("step %1 expects %2 but %3 came up (closed after %4 ms)")
                 .arg(QString::number(step_number_ + 1), steps_.front().what, describe(top),
                      QString::number(timeout_ms_)));
    force_close(top);
}

void Autopilot::run_handler(QPointer<QWidget> w, Step step) {
    // pending_ is lowered first, so a window that has vanished still ends the pending state.
    --pending_;
    if (!w) {
        fail(QStringLiteral("the window for step \"%1\" went away before it was answered").arg(step.what));
        return;
    }
    // While the handler runs (it may wait, or block in a loop it opened) its
    // window is neither answered again nor timed out.
    busy_.push_back(w);
    // An exception from a handler becomes a failure and the window is force-closed, so a throwing
    // handler does not leave a modal loop blocking the test.
    try {
        step.handler(w);
    } catch (const std::exception& e) {
        fail(QStringLiteral("step \"%1\" threw: %2").arg(step.what, QString::fromUtf8(e.what())));
        if (w) force_close(w);
    } catch (...) {
        fail(QStringLiteral("step \"%1\" threw").arg(step.what));
        if (w) force_close(w);
    }
    // Takes this window out of busy_, along with any entry whose window has been deleted.
    busy_.erase(std::remove_if(busy_.begin(), busy_.end(),
                               [&w](const QPointer<QWidget>& b) { return b.isNull() || b == w; }),
                busy_.end());
    // A window still open when its handler is done may stay for the timeout.
    if (w && w->isVisible()) mark_answered(w);
}

bool Autopilot::eventFilter(QObject* watched, QEvent* event) {
    // Events are never consumed here. When the answered window hides, it stops being watched, so
    // tick will not time it out.
    if (event->type() == QEvent::Hide && watched == answered_.data()) {
        watched->removeEventFilter(this);
        answered_ = nullptr;
    }
    return false;
}

bool click_standard_button(QWidget* window, QDialogButtonBox::StandardButton which) {
    QAbstractButton* button = nullptr;
    // For a message box the value is cast across the two StandardButton enums, which relies on
    // them having the same numeric values. Otherwise the window's button boxes are searched in
    // findChildren order and the first that has the button wins.
    if (auto* box = qobject_cast<QMessageBox*>(window)) {
        button = box->button(QMessageBox::StandardButton(int(which)));
    } else if (window) {
        const auto boxes = window->findChildren<QDialogButtonBox*>();
        for (QDialogButtonBox* bb : boxes) {
            if ((button = bb->button(which))) break;
        }
    }
    // A button that exists but is disabled counts as missing.
    if (!button || !button->isEnabled()) {
        helper_failure(QStringLiteral("%1: no enabled standard button %2").arg(describe(window), QString::number(int(which))));
        return false;
    }
    button->click();
    return true;
}

bool click_standard_button(QWidget* window, QMessageBox::StandardButton which) {
    return click_standard_button(window, QDialogButtonBox::StandardButton(int(which)));
}

bool click_button(QWidget* window, const QString& text) {
    if (window) {
        // Takes the first visible, enabled button whose text without mnemonics equals `text`, in
        // findChildren order.
        const auto buttons = window->findChildren<QAbstractButton*>();
        for (QAbstractButton* b : buttons) {
            if (b->isVisible() && b->isEnabled() && without_mnemonic(b->text()) == text) {
                b->click();
                return true;
            }
        }
    }
    helper_failure(QStringLiteral("%1: no visible enabled button \"%2\"").arg(describe(window), text));
    return false;
}

bool type_text(QWidget* window, const QString& text, const QString& object_name) {
    QLineEdit* edit = nullptr;
    if (window) {
        const auto edits = window->findChildren<QLineEdit*>();
        for (QLineEdit* e : edits) {
            // With an empty object_name the first visible line edit is taken. With a name, the
            // first edit of that name is taken even if it is hidden, and it is then rejected if it
            // is read-only or disabled.
            if (object_name.isEmpty() ? e->isVisible() : e->objectName() == object_name) {
                edit = e;
                break;
            }
        }
    }
    if (!edit || edit->isReadOnly() || !edit->isEnabled()) {
        helper_failure(QStringLiteral("%1: no editable line edit %2").arg(describe(window), object_name));
        return false;
    }
    edit->setFocus();
    // Selecting everything before inserting replaces the old content, as typing over a selection
    // does.
    edit->selectAll();
    edit->insert(text);
    return true;
}

// Runs a nested event loop for 5 ms at a time, so timers, queued calls and the autopilot keep
// working while the test waits. On timeout the predicate is checked once more, and that result is
// returned.
bool wait_until(const std::function<bool()>& predicate, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!predicate()) {
        if (clock.elapsed() >= timeout_ms) return predicate();
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

}  // namespace vorntest
