// The application's start: sign-in, then the main window until it closes.
#pragma once

class QApplication;

// Name, version, organisation and style sheet of the application object.
void prepare_vorn_manager(QApplication& app);
// Runs the login dialog and, once signed in, the main window's event loop.
// Returns the exit code: 0 when the login was cancelled or the window closed
// normally, 1 when the start failed.
int run_vorn_manager(QApplication& app);
