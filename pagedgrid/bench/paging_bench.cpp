// Paging benchmark of the paginated table widget: a data set of 1,000 rows
// and one of 1,000,000 rows, 11 text columns each, handed over with
// set_table_data; then page changes spread over the whole data set. A page
// change touches one page only, so it should cost the same at both sizes.
//
// Prints, per size: time to build the rows (caller side), time of
// set_table_data, mean time of a page change (refresh plus repaint), the
// resident memory the rows take (per row) and the process's peak memory.
#include <QApplication>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "pagedgrid/paginatedtablewidget.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A field of /proc/self/status in kB (VmRSS, VmHWM).
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// Texts of the kind query results carry: numbers, time stamps, names, NULL
// markers, small JSON objects.
Rows make_rows(int n) {
    Rows rows;
    rows.reserve(static_cast<std::size_t>(n));
    char buf[64];
    for (int i = 0; i < n; ++i) {
        Row row;
        row.reserve(11);
        row.emplace_back(std::to_string(i));
        std::snprintf(buf, sizeof buf, "2024-%02d-%02d %02d:%02d:%02d", 1 + i % 12, 1 + i % 28, i % 24, i % 60,
                      (i * 7) % 60);
        row.emplace_back(std::string(buf));
        std::snprintf(buf, sizeof buf, "Tag_%06d", i % 5000);
        row.emplace_back(std::string(buf));
        std::snprintf(buf, sizeof buf, "%.2f", (i % 10000) / 7.0);
        row.emplace_back(std::string(buf));
        row.emplace_back("[null]");
        row.emplace_back("256");
        row.emplace_back(i % 3 == 0 ? "true" : "false");
        row.emplace_back(i % 2 == 0 ? "Good" : "Uncertain");
        row.emplace_back("desc " + std::to_string(i % 997));
        row.emplace_back(i % 5 == 0 ? "{\"u\": 1}" : "{}");
        std::snprintf(buf, sizeof buf, "2024-%02d-%02d", 1 + i % 12, 1 + i % 28);
        row.emplace_back(std::string(buf));
        rows.push_back(std::move(row));
    }
    return rows;
}

const QStringList kHeaders{"id\n[PK] bigint",       "time_stamp\ntimestamptz", "tag_name\ntext",
                           "value\ndouble precision", "note\ntext",            "value_quality\ninteger",
                           "is_active\nboolean",     "quality\ntext",          "description\ntext",
                           "extra\njsonb",           "day\ndate"};

void run(int n) {
    PaginatedTableWidget widget(kHeaders);
    widget.resize(1200, 800);
    widget.show();
    QApplication::processEvents();

    const long rss_before = status_kb("VmRSS");
    auto t0 = Clock::now();
    Rows rows = make_rows(n);
    const double build_ms = ms_since(t0);

    t0 = Clock::now();
    widget.set_table_data(std::move(rows));
    QApplication::processEvents();
    const double set_ms = ms_since(t0);
    const long rss_after = status_kb("VmRSS");

    // Page changes spread over the whole data set, each followed by its repaint.
    const int pages = widget.page_count();
    const int changes = 400;
    for (int k = 0; k < 20; ++k) {  // warm-up
        widget.goto_page(1 + (k * 7919) % pages);
        QApplication::processEvents();
    }
    t0 = Clock::now();
    for (int k = 0; k < changes; ++k) {
        widget.goto_page(1 + static_cast<int>((static_cast<long long>(k) * 104729) % pages));
        QApplication::processEvents();
    }
    const double change_ms = ms_since(t0) / changes;

    // Next/previous moves as a user makes them.
    t0 = Clock::now();
    for (int k = 0; k < changes; ++k) {
        if (k % 2 == 0) widget.next_page(); else widget.prev_page();
        QApplication::processEvents();
    }
    const double step_ms = ms_since(t0) / changes;

    // The refresh alone (page slice, model reset, column fit), without repaint.
    t0 = Clock::now();
    for (int k = 0; k < changes; ++k) widget.goto_page(1 + static_cast<int>((static_cast<long long>(k) * 7919) % pages));
    const double refresh_ms = ms_since(t0) / changes;
    QApplication::processEvents();

    const double per_row = n > 0 ? (rss_after - rss_before) * 1024.0 / n : 0.0;
    std::printf("rows=%-8d pages=%-6d build=%9.1f ms  set_table_data=%7.2f ms  page_change(goto)=%6.3f ms  "
                "page_change(next/prev)=%6.3f ms  refresh_only=%6.3f ms  rows_memory=%8.1f MiB  per_row=%6.0f B  peak_rss=%8.1f MiB\n",
                n, pages, build_ms, set_ms, change_ms, step_ms, refresh_ms, (rss_after - rss_before) / 1024.0, per_row,
                status_kb("VmHWM") / 1024.0);
    std::fflush(stdout);
}

// Drops the offscreen platform's notice about size hints, printed at every repaint.
void quiet_messages(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (text.contains(QLatin1String("propagateSizeHints"))) return;
    if (type != QtDebugMsg) std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(quiet_messages);
    QApplication app(argc, argv);
    std::printf("paging benchmark: 11 text columns, 20 rows per page, offscreen\n");
    run(1'000);
    run(1'000'000);
    return 0;
}
