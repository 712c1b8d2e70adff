// The application's start: sign-in, then the main window until it closes.
#pragma once
#include <functional>

class QApplication;

// Name, version, organisation and style sheet of the application object.
void prepare_vorn_manager(QApplication& app);
// Runs the login dialog and, once signed in, the main window's event loop.
// Returns the exit code: 0 when the login was cancelled, 1 when the start
// failed, otherwise the event loop's result (0 after a normal close).
int run_vorn_manager(QApplication& app);
// The start-up guard around those steps: an error they raise is printed
// ("✗ 程序启动失败: ..."), traced on standard error and shown in the box
// "启动失败"; the exit code is then 1.
int run_with_start_guard(const std::function<int()>& steps);
