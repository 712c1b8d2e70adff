// vorn-browser-demo: the multi-table browser on its own, over one database
// named by the options or the libpq environment. Exits 1 when that database
// cannot be opened, 2 on a usage error.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "options.h"
#include "testmainwindow.h"

int main(int argc, char** argv) {
    browserdemo::Options options;
    try {
        options = browserdemo::parse_options(std::vector<std::string>(argv + 1, argv + argc), [](const char* name) {
            const char* v = std::getenv(name);
            return std::string(v ? v : "");
        });
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "vorn-browser-demo: %s\n%s", e.what(), browserdemo::kUsage);
        return 2;
    }
    if (options.help) {
        std::fputs(browserdemo::kUsage, stdout);
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VORN多表格Tab控件"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    return browserdemo::run_window(options);
}
