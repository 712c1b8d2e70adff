// 测试对话框，打印返回值到控制台: the login dialog on its own, without the
// main window, reporting on the console what it hands back.
#pragma once

namespace signonbox {

// Runs the dialog modally in the existing application object and prints the
// report through the process's line sink. Returns the exit status (0).
int run_login_demo();

// The program entry of vorn-login-demo: sets up the application object, then
// run_login_demo().
int login_demo_main(int argc, char** argv);

}  // namespace signonbox
