// Test support: answers modal dialogs, message boxes and popup menus from a
// timer, so GUI tests run blocking loops (exec_dialog, exec_menu, the static
// QMessageBox functions) without a person. Works with QT_QPA_PLATFORM=offscreen.
//
// Usage: create an Autopilot on the stack BEFORE the code that opens the
// dialog or menu, queue one step per window the code will open, in order,
// then run the code:
//
//     vorntest::Autopilot pilot;
//     pilot.answer_next_modal<DeleteConfirmDialog>([](DeleteConfirmDialog* d) {
//         vorntest::type_text(d, "DELETE");
//         vorntest::click_standard_button(d, QDialogButtonBox::Ok);
//     });
//     pilot.accept_message_box();              // the "done" message box
//     panel.on_delete_requested("vorn_x");     // runs both loops
//     EXPECT_TRUE(pilot.all_answered());
//     ASSERT_EQ(pilot.captured_messages().size(), 1u);
//     EXPECT_EQ(pilot.captured_messages()[0].text, "...");
//
// How it works: every 10 ms the pilot looks at the topmost blocking window:
// QApplication::activePopupWidget() if a popup is open, otherwise
// QApplication::activeModalWidget(). A window it has not answered yet is
// handed to the first queued step if that step accepts it (popup vs. modal
// step, and the step's type). The handler runs from a queued call (not from
// inside the timer), so it may itself open a further modal window (click a
// button that shows a message box) and the next step answers that one while
// the handler is still blocked. While a handler runs, its window is neither
// answered again nor timed out, so a handler may wait (wait_until) for a
// worker's result.
//
// A window already answered is left alone until it has been hidden; a
// handler that leaves its window open gives it the timeout to close (so to
// act twice on one window without another window in between, do both in one
// handler). A window that shows again after being hidden counts as new.
//
// Failures never hang the test. Each is recorded in failures() and, unless
// report_failures(false) was called, reported to GoogleTest as a non-fatal
// failure of the running test; the offending window is then closed (a dialog
// is rejected, a popup hidden) so that the blocked loop returns:
//   - a window that no step accepts (none queued, or the first queued step
//     wants another kind or type) stays on top longer than the timeout; the
//     step stays queued, since the window may have been an extra one;
//   - a window is still open the timeout after its handler returned;
//   - a handler throws (closed at once).
// Steps never answered are reported when the pilot is destroyed (or ask with
// all_answered() / wait_all_answered()). Windows that should stay up without
// being answered (a modal progress dialog) are exempted with leave_alone().
#pragma once

#include <QElapsedTimer>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QDialogButtonBox>

#include <deque>
#include <functional>
#include <type_traits>
#include <vector>

class QAbstractButton;
class QMenu;
class QTimer;
class QWidget;

namespace vorntest {

// What a message box showed when a message-box step answered it.
struct CapturedMessage {
    QString title;               // window title
    QString text;                // main text
    QString informative_text;
    QString detailed_text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat text_format = Qt::AutoText;
    QMessageBox::StandardButtons buttons;  // the standard buttons it offered
    QMessageBox::StandardButton clicked = QMessageBox::NoButton;  // what the pilot pressed
};

// What a popup menu offered when a menu step answered it.
struct CapturedMenu {
    QStringList entries;  // action texts in order, "&" mnemonics removed, "-" for a separator
    QString chosen;       // the entry chosen, "" when dismissed
};

class Autopilot : public QObject {
public:
    using Handler = std::function<void(QWidget*)>;

    // `timeout_ms`: how long an unanswered or answered-but-still-open window
    // may stay before the pilot closes it and records a failure.
    explicit Autopilot(int timeout_ms = 5000);
    ~Autopilot() override;  // reports steps never answered (see report_failures)

    Autopilot(const Autopilot&) = delete;
    Autopilot& operator=(const Autopilot&) = delete;

    // --- steps, answered in the order queued ---

    // The next modal window (any type). `what` names the step in failure texts.
    Autopilot& answer_next_modal(Handler handler, const QString& what = QStringLiteral("modal window"));

    // The next modal window, which must be a T (checked with dynamic_cast).
    template <class T, class F>
        requires std::is_invocable_v<F&, T*>
    Autopilot& answer_next_modal(F handler) {
        return add_step(Kind::Modal, QString::fromLatin1(T::staticMetaObject.className()),
                        [](QWidget* w) { return dynamic_cast<T*>(w) != nullptr; },
                        [handler = std::move(handler)](QWidget* w) mutable { handler(dynamic_cast<T*>(w)); });
    }

    // The next modal window must be a QMessageBox: records it in
    // captured_messages() and clicks `button` (fails the step when the box
    // has no such button).
    Autopilot& answer_message_box(QMessageBox::StandardButton button);
    // Same, clicking the box's accepting button (the first button in the
    // accept or yes role; a box with a single button has it).
    Autopilot& accept_message_box();
    // Same, clicking the box's rejecting button (its escape button, else the
    // first button in the reject or no role).
    Autopilot& reject_message_box();

    // The next modal window is closed through its frame (close event; a dialog
    // ends rejected), without capturing anything.
    Autopilot& close_next_modal();

    // The next popup, which must be a QMenu. `handler` gets the menu.
    Autopilot& answer_next_popup(std::function<void(QMenu*)> handler);
    // The next popup must be a QMenu: records its entries in captured_menus()
    // and triggers the enabled, visible entry whose text (without "&") is
    // `text`, as a user pressing Return on it does (so QMenu::exec returns
    // that action; an entry with a submenu opens it, to be answered by the
    // following step). "" dismisses the menu with Escape. An entry not found
    // is a step failure and the menu is dismissed.
    Autopilot& choose_menu_action(const QString& text);

    // Windows for which `predicate` holds are never answered nor closed (for
    // instance a modal progress dialog shown without a blocking loop); a window
    // put up on top of one is answered as usual.
    Autopilot& leave_alone(std::function<bool(QWidget*)> predicate);
    template <class T>
    Autopilot& leave_alone() {
        return leave_alone([](QWidget* w) { return dynamic_cast<T*>(w) != nullptr; });
    }

    // --- results ---

    const std::vector<CapturedMessage>& captured_messages() const { return messages_; }
    const std::vector<CapturedMenu>& captured_menus() const { return menus_; }
    const QStringList& failures() const { return failures_; }
    bool all_answered() const { return steps_.empty() && pending_ == 0; }
    int steps_left() const { return int(steps_.size()); }
    // Spins the event loop until every queued step was answered (true) or
    // `timeout_ms` passed (false).
    bool wait_all_answered(int timeout_ms = 5000);

    // With false, failures are only recorded in failures(), not reported to
    // GoogleTest (for tests of the pilot itself).
    void report_failures(bool on) { report_ = on; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Kind { Modal, Popup };
    struct Step {
        Kind kind;
        QString what;
        std::function<bool(QWidget*)> accepts;
        Handler handler;
    };

    Autopilot& add_step(Kind kind, const QString& what, std::function<bool(QWidget*)> accepts, Handler handler);
    void tick();
    bool is_busy(const QWidget* w) const;
    bool is_left_alone(QWidget* w) const;
    void mark_answered(QWidget* w);
    void run_handler(QPointer<QWidget> w, Step step);
    void fail(const QString& text);
    void force_close(QWidget* w);
    void message_step(const QString& what, std::function<QAbstractButton*(QMessageBox*)> pick);

    int timeout_ms_;
    bool report_ = true;
    QTimer* timer_ = nullptr;
    std::deque<Step> steps_;
    int pending_ = 0;           // handlers handed out but not yet started
    int step_number_ = 0;       // steps handed out so far, for failure texts
    std::vector<QPointer<QWidget>> busy_;  // windows whose handler is running
    std::vector<std::function<bool(QWidget*)>> left_alone_;
    QPointer<QWidget> answered_;  // last window answered, until it is hidden
    QElapsedTimer answered_clock_;
    QPointer<QWidget> waiting_;   // a window nobody answers yet
    QElapsedTimer waiting_clock_;
    std::vector<CapturedMessage> messages_;
    std::vector<CapturedMenu> menus_;
    QStringList failures_;
};

// --- helpers for step handlers (each fails the running test when it cannot
//     do what it is asked, and returns false then) ---

// Clicks the standard button `button` of a message box or of the (first)
// QDialogButtonBox inside `window`.
bool click_standard_button(QWidget* window, QDialogButtonBox::StandardButton button);
bool click_standard_button(QWidget* window, QMessageBox::StandardButton button);
// Clicks the visible, enabled button inside `window` whose text (without "&")
// is `text`.
bool click_button(QWidget* window, const QString& text);
// Replaces the text of a line edit inside `window` as typing does (textEdited
// and textChanged are emitted, validators apply). With `object_name` empty the
// first visible line edit is used.
bool type_text(QWidget* window, const QString& text, const QString& object_name = {});

// Spins the event loop (timers, queued signals, posted events) until
// `predicate` holds (true) or `timeout_ms` passed (false, after one last look).
bool wait_until(const std::function<bool()>& predicate, int timeout_ms = 5000);

// Text of a widget for failure texts: class, object name and window title.
QString describe(const QWidget* w);

}  // namespace vorntest
