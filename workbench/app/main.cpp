// vorn-manager: signs the user in, then runs the main window until it closes.
#include <QApplication>

#include "loopshim/loopshim.h"
#include "workbench/application.h"

int main(int argc, char* argv[]) {
    loopshim::set_high_dpi_attributes();
    QApplication app(argc, argv);
    prepare_vorn_manager(app);
    return run_vorn_manager(app);
}
