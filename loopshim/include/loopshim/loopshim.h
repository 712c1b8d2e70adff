// loopshim: 兼容 Qt5 (exec_) 与 Qt6 (exec) 的统一封装函数。
//           适用于 QApplication, QDialog, QMenu 等。
//
// Every blocking Qt event loop of the application runs through one of the
// three functions below. Each starts the loop on the object it is handed,
// blocks until that loop ends and returns the loop's result unchanged: no
// conversion, no check, nothing printed, nothing caught except as described
// under run_loop().
//
// The run operation of a loop object is named `exec`; some types offer only
// an older entry point named `exec_`. run_loop() picks the entry point at
// compile time and implements the one fallback rule:
//
//   1. Call `obj.exec(args...)` and return its result as given.
//   2. If that call ends with loopshim::EntryMissing (or an error derived
//      from it), call `obj.exec_(args...)` once with the same arguments and
//      return its result; whatever `exec_` throws reaches the caller. If the
//      type has no `exec_`, the EntryMissing error itself reaches the caller.
//   3. Any other error of step 1 reaches the caller unchanged; `exec_` is
//      not tried.
//   A type that offers only `exec_` is run through `exec_` directly.
//
// Only the GUI thread calls these functions. While one blocks, the thread
// keeps delivering events (timers, queued signals from worker threads).
#pragma once

#include <QMessageBox>
#include <QtGlobal>

#include <stdexcept>
#include <string>
#include <utility>

#if defined(LOOPSHIM_LIBRARY)
#define LOOPSHIM_EXPORT Q_DECL_EXPORT
#else
#define LOOPSHIM_EXPORT Q_DECL_IMPORT
#endif

class QAction;
class QCoreApplication;
class QDialog;
class QMenu;
class QPoint;

namespace loopshim {

// The error meaning "this object's current run entry point is not there".
// Whoever wraps a loop object and cannot serve `exec` throws it (or a type
// derived from it) to have the older `exec_` entry point run instead.
class EntryMissing : public std::runtime_error {
public:
    explicit EntryMissing(const std::string& what = "exec") : std::runtime_error(what) {}
};

template <class T, class... A>
concept HasExec = requires(T& obj, A&&... args) { obj.exec(std::forward<A>(args)...); };

template <class T, class... A>
concept HasOlderExec = requires(T& obj, A&&... args) { obj.exec_(std::forward<A>(args)...); };

// Runs obj's loop through `exec`, falling back to `exec_` as described above.
// Arguments are passed by lvalue so that a retry receives exactly the same ones.
template <class T, class... A>
    requires HasExec<T, A&...> || HasOlderExec<T, A&...>
decltype(auto) run_loop(T& obj, A&... args) {
    if constexpr (HasExec<T, A&...>) {
        if constexpr (HasOlderExec<T, A&...>) {
            try {
                return obj.exec(args...);
            } catch (const EntryMissing&) {
                // fall through to the single retry below
            }
            return obj.exec_(args...);
        } else {
            return obj.exec(args...);
        }
    } else {
        return obj.exec_(args...);
    }
}

// Before the application object exists: sets the application attributes
// AA_EnableHighDpiScaling and AA_UseHighDpiPixmaps where Qt 5 has them.
// Qt 6 scales for high DPI by itself and has retired both, so there it does
// nothing.
LOOPSHIM_EXPORT void set_high_dpi_attributes();

// 兼容 QApplication.exec_() / exec()
// Runs the application's main event loop until the application is told to
// exit; returns the code handed to exit(), 0 after a plain quit().
LOOPSHIM_EXPORT int exec_app(QCoreApplication& app);

// 兼容 QDialog.exec_() / exec()
// Shows the dialog modally and runs its loop until it is accepted, rejected
// or closed (closing through the window frame counts as rejected); returns
// the dialog's result code, to be compared with QDialog::Accepted.
LOOPSHIM_EXPORT int exec_dialog(QDialog& dialog);

// 兼容 QMenu.exec_() / exec()
// Pops the menu up at `pos` (global screen coordinates) and runs its loop
// until an action is triggered or the menu is dismissed. `action` is the
// action to be placed at `pos`; with none, the menu's top-left corner is
// placed there. Returns the action triggered in the menu or one of its
// submenus, or nullptr when the menu closed without a choice.
LOOPSHIM_EXPORT QAction* exec_menu(QMenu& menu, const QPoint& pos, QAction* action = nullptr);

// A message box run through exec_dialog, its text always shown as plain text
// (database names and server messages come from outside and are never
// markup). A text too tall for the screen scrolls inside the box, so its
// buttons stay on the screen. Returns the standard button the user chose;
// NoButton when the box was closed without one.
LOOPSHIM_EXPORT QMessageBox::StandardButton message_box(
    QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton default_button = QMessageBox::NoButton);

}  // namespace loopshim
