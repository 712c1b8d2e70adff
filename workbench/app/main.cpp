// vorn-manager: signs the user in, then runs the main window until it closes.
#include <QApplication>

#include "workbench/application.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    prepare_vorn_manager(app);
    return run_vorn_manager(app);
}
