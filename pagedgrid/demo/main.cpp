// vorn-table-demo: the paginated table view on its own, with generated rows.
#include <QApplication>

#include "loopshim/loopshim.h"
#include "testmainwindow.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("分页表格测试"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    TestMainWindow window;
    window.show();
    return loopshim::exec_app(app);
}
