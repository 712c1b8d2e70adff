// The browser's loads on a large database:
//  - the newest and the oldest 100 rows of tsdata (the time-series tab's two
//    loads): plan node types and times beside SELECT count(*) FROM tsdata;
//  - the tags tab with many tags: time and peak memory;
//  - the longest gap between GUI event-loop ticks while every tab loads.
//
//   sheetbook_load_bench [--dbname NAME] [--weeks W] [--tags-per-minute K] [--tag-rows N] [--keep]
//
// The server comes from the libpq environment (PGHOST, PGPORT, PGUSER and
// PGPASSWORD or the password file). Without --dbname a copy of vorn_template
// is made and filled: W weekly chunks (default 35) of one sample per minute
// for K tags (default 60), about 21 million rows, written by set-based
// INSERT ... SELECT generate_series after one seed row per week has made the
// chunks; then N tags (default 100,000). The copy is dropped at the end
// unless --keep is given.
#include <libpq-fe.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pagedgrid/paginatedtablewidget.h"
#include "sheetbook/catalogue.h"
#include "sheetbook/tabledataloader.h"
#include "sheetbook/tabletabwidget.h"
#include "sheetbook/vornmultitablewidget.h"
#include "storelink/connection.h"
#include "vorn/linesink.h"
#include "vorn/options.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times the browser's table loads against a PostgreSQL database: either one named with --dbname,
// or a scratch copy of vorn_template that fill populates. main parses options, connects, and fills
// a scratch database. It then measures three things in order. First, the time-series tab's newest
// and oldest 100-row queries, planned through explain and timed through loader_ms, set against a
// median count(*). Second, the tags tab's load time and peak resident memory, read from /proc.
// Third, the gaps between ticks of a zero-interval timer while all tabs load and then reload. One
// shared connection serves all three, and a scratch database is dropped at the end unless --keep
// is given, even after an error.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// PGPORT falls back to 5432 when unset; atoi turns a non-numeric value into 0.
ConnectionParams params_for(const std::string& db) {
    ConnectionParams p;
    p.host = vorn::cli::env_or("PGHOST", "localhost");
    p.port = std::atoi(vorn::cli::env_or("PGPORT", "5432").c_str());
    p.user = vorn::cli::env_or("PGUSER", "postgres");
    p.database = db;  // the password: PGPASSWORD or the password file, read by libpq
    return p;
}

// A /proc/self/status value in kB ("VmHWM", "VmRSS").
long proc_status_kb(const char* key) {
    // Each line looks like "VmHWM:    123456 kB"; atol skips the spaces and stops at the unit, so
    // that line gives 123456.
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    // -1 when the key is absent or the file cannot be read.
    return -1;
}

// Resets the peak resident size (VmHWM) to the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Walks the plan tree depth first and counts each node type, keeping backward scans apart from
// forward ones; order records each name's first appearance, so the output follows the plan from
// the top down.
void collect_nodes(const rapidjson::Value& plan, std::map<std::string, int>& counts, std::vector<std::string>& order) {
    const std::string type = plan["Node Type"].GetString();
    std::string name = type;
    if (plan.HasMember("Scan Direction") && std::string(plan["Scan Direction"].GetString()) == "Backward")
        name += " Backward";
    // The post-increment compares the old count, so this is true only on a name's first sighting.
    if (counts[name]++ == 0) order.push_back(name);
    if (plan.HasMember("Plans"))
        for (const auto& child : plan["Plans"].GetArray()) collect_nodes(child, counts, order);
}

// EXPLAIN ANALYZE of a query: the node types (with how often each occurs) and the execution time in ms.
std::string explain(PostgreSQLConnection& c, const std::string& sql, double* ms) {
    // ANALYZE executes the query, so the reported time is measured, not estimated.
    const QueryResult r = c.execute_query("EXPLAIN (ANALYZE, FORMAT JSON) " + sql);
    rapidjson::Document doc;
    // FORMAT JSON returns one row with one text cell: an array holding one element for the
    // statement.
    doc.Parse(r.formatted_rows.at(0).at(0).c_str());
    if (doc.HasParseError() || !doc.IsArray()) throw std::runtime_error("unreadable plan");
    const rapidjson::Value& top = doc[0];
    std::map<std::string, int> counts;
    std::vector<std::string> order;
    collect_nodes(top["Plan"], counts, order);
    *ms = top["Execution Time"].GetDouble();
    std::string out;
    for (const std::string& n : order) {
        if (!out.empty()) out += ", ";
        // Example: one Append over two Seq Scan nodes gives "Append, Seq Scan x2".
        out += n + (counts[n] > 1 ? " x" + std::to_string(counts[n]) : "");
    }
    return out;
}

// Works on a copy so the caller's order is kept; it needs at least one value, and for an even
// count it returns the upper middle one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wall time of one load through a TableDataLoader, in ms.
double loader_ms(const std::shared_ptr<PostgreSQLConnection>& c, const QString& key, std::optional<int> limit, bool desc,
                 size_t* rows) {
    // The same loader the tab uses, on the shared connection, with the table's column list and the
    // given limit and order.
    TableDataLoader loader(c, key, sheetbook::column_names(key), limit, desc);
    QString error;
    // data_loaded stores the row count and error_occurred the message, which is thrown once the
    // time has been taken.
    QObject::connect(&loader, &TableDataLoader::data_loaded, [&](const QString&, const SharedRows& r, const QStringList&,
                                                                  const QStringList&) { *rows = r->size(); });
    QObject::connect(&loader, &TableDataLoader::error_occurred, [&](const QString&, const QString& e) { error = e; });
    const auto t0 = Clock::now();
    loader.start();
    loader.wait();
    const double ms = seconds_since(t0) * 1000;
    if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
    return ms;
}

// Fills tsdata week by week, then the tags table, and prints row counts and timings.
void fill(PostgreSQLConnection& db, int weeks, int tags_per_minute, int tag_rows) {
    // Mondays 00:00 UTC are not chunk boundaries (chunks align to the epoch,
    // a Thursday); start on a boundary so that W weeks make W chunks.
    const std::string start = "timestamptz '2024-01-04 00:00:00+00'";
    auto t0 = Clock::now();
    // One seed row at the start of each week creates the W chunks before the bulk inserts.
    db.execute_query("INSERT INTO public.tsdata SELECT " + start + " + w * interval '7 days', 0, 0, 0 "
                     "FROM generate_series(0, " + std::to_string(weeks - 1) + ") w");
    for (int w = 0; w < weeks; ++w) {
        // Each week gets one row per minute per tag, from one minute after the week's start to one
        // minute before its end, so the seed's timestamp is not repeated; 60 tags give 10,079 × 60
        // = 604,740 rows a week, and 35 weeks about 21.2 million.
        db.execute_query("INSERT INTO public.tsdata (time_stamp, tag_id, value, value_quality) "
                         "SELECT t, k, (k * 10 + extract(minute FROM t))::real, CASE WHEN k % 50 = 0 THEN 0 ELSE 192 END "
                         "FROM generate_series(" + start + " + " + std::to_string(w) + " * interval '7 days' + interval '1 minute', " +
                         start + " + " + std::to_string(w + 1) + " * interval '7 days' - interval '1 minute', interval '1 minute') t, "
                         "generate_series(1, " + std::to_string(tags_per_minute) + ") k");
        std::fprintf(stderr, "\r  week %d/%d", w + 1, weeks);
    }
    std::fprintf(stderr, "\n");
    // Refreshes planner statistics, so the plans shown below reflect the filled table.
    db.execute_query("ANALYZE public.tsdata");
    const double ts = seconds_since(t0);
    t0 = Clock::now();
    // Tag ids run from 1 to N with six-digit padded names such as TAG_000001; the other columns
    // cycle through small ranges of g.
    db.execute_query("INSERT INTO public.tags (tag_id, tag_name, description, metric_id, positive_error, negative_error, "
                     "source_id, source_tagname) SELECT g, 'TAG_' || lpad(g::text, 6, '0'), "
                     "jsonb_build_object('位置', '车间' || (g % 40), 'note', 'generated'), g % 100, 0.5, 0.5, g % 20, "
                     "'src/' || g FROM generate_series(1, " + std::to_string(tag_rows) + ") g");
    std::printf("filled: tsdata %s rows in %.1f s (set-based INSERT ... SELECT generate_series, chunks made by one "
                "seed row per week first), tags %d rows in %.1f s\n",
                db.execute_query("SELECT count(*) FROM public.tsdata").formatted_rows[0][0].c_str(), ts, tag_rows,
                seconds_since(t0));
}

}  // namespace

int main(int argc, char** argv) {
    std::string dbname;
    int weeks = 35, tags_per_minute = 60, tag_rows = 100000;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Numbers below 1 or unreadable become 1; an option missing its value, or an unknown one,
        // prints the usage and exits with 2, and --help exits with 0.
        if (a == "--dbname" && i + 1 < argc) dbname = argv[++i];
        else if (a == "--weeks" && i + 1 < argc) weeks = std::max(1, std::atoi(argv[++i]));
        else if (a == "--tags-per-minute" && i + 1 < argc) tags_per_minute = std::max(1, std::atoi(argv[++i]));
        else if (a == "--tag-rows" && i + 1 < argc) tag_rows = std::max(1, std::atoi(argv[++i]));
        else if (a == "--keep") keep = true;
        else {
            std::puts("usage: sheetbook_load_bench [--dbname NAME] [--weeks W] [--tags-per-minute K] [--tag-rows N] [--keep]");
            return a == "--help" ? 0 : 2;
        }
    }
    // Uses the offscreen platform unless one is chosen, so the bench runs without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Discards the widgets' line output for the whole run.
    vorn::ScopedLineSink quiet([](std::string_view) {});  // the widgets' hand-over lines
    const bool scratch = dbname.empty();
    int status = 0;
    try {
        PostgreSQLConnection admin(params_for("postgres"));
        admin.connect(10);
        if (scratch) {
            // The process id makes the name unique for each run on this server.
            dbname = "vorn_bench_sheet_" + std::to_string(getpid());
            admin.create_database(dbname, "vorn_template");
        }
        auto db = std::make_shared<PostgreSQLConnection>(params_for(dbname));
        db->connect(10);
        std::printf("server: %s\n", db->execute_query("SELECT version()").formatted_rows[0][0].c_str());
        // Reports whether the timescaledb extension is installed in this database.
        std::printf("time-series objects: %s\n",
                    db->execute_query("SELECT CASE WHEN EXISTS (SELECT 1 FROM pg_extension WHERE extname = "
                                      "'timescaledb') THEN 'real extension' ELSE 'stand-in' END")
                        .formatted_rows[0][0].c_str());
        // A database named with --dbname is measured as it is, never filled.
        if (scratch) fill(*db, weeks, tags_per_minute, tag_rows);
        std::printf("tsdata chunks: %s, tags: %s\n",
                    db->execute_query("SELECT count(*) FROM timescaledb_information.chunks WHERE hypertable_name = 'tsdata'")
                        .formatted_rows[0][0].c_str(),
                    db->execute_query("SELECT count(*) FROM public.tags").formatted_rows[0][0].c_str());

        // 1. The time-series tab's loads against the count.
        std::vector<double> count_ms;
        // An untimed first count warms caches, so the three timed runs measure a steady state.
        db->execute_query("SELECT count(*) FROM public.tsdata");  // warm
        for (int k = 0; k < 3; ++k) {
            const auto t0 = Clock::now();
            db->execute_query("SELECT count(*) FROM public.tsdata");
            count_ms.push_back(seconds_since(t0) * 1000);
        }
        const double count_median = median(count_ms);
        std::printf("\nSELECT count(*) FROM tsdata: %.1f ms (median of 3)\n", count_median);
        for (bool desc : {true, false}) {
            // The query text the tab sends for 100 rows, newest first when desc is true.
            const std::string sql = sheetbook::build_query(db->connection(), "tsdata", sheetbook::column_names("tsdata"), 100, desc);
            double exec_ms = 0;
            const std::string nodes = explain(*db, sql, &exec_ms);
            std::vector<double> wall;
            size_t rows = 0;
            for (int k = 0; k < 5; ++k) wall.push_back(loader_ms(db, "tsdata", 100, desc, &rows));
            const double load = median(wall);
            // The last figure is the median count time divided by the median load time.
            std::printf("%s 100 rows: plan [%s]\n  server execution %.2f ms; load through the loader %.2f ms "
                        "(median of 5, %zu rows) = %.0fx faster than the count\n",
                        desc ? "newest" : "oldest", nodes.c_str(), exec_ms, load, rows, count_median / load);
        }

        // 2. The tags tab: loader thread, hand-over and first page, peak memory.
        {
            VORNMultiTableWidget pane;
            pane.resize(1280, 800);
            pane.show();
            // Setting the parameters starts the overview load; the loop waits for it so that the
            // tags measurement starts idle.
            pane.set_connection_params(params_for(dbname), db);
            while (pane.is_loading("database_overview")) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
            const long rss_before = proc_status_kb("VmRSS");
            // The peak is reset just before the load, so VmHWM read afterwards is the peak during
            // it.
            reset_peak();
            const auto t0 = Clock::now();
            pane.refresh_single_table("tags");
            while (pane.is_loading("tags")) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
            const double ms = seconds_since(t0) * 1000;
            const long peak = proc_status_kb("VmHWM");
            auto* table = qobject_cast<PaginatedTableWidget*>(pane.table_tabs.value("tags")->table_widget);
            std::printf("\ntags tab: %d rows shown in %.0f ms (query, display texts, hand-over, first page); "
                        "resident memory %ld MB before, peak %ld MB (+%ld MB), after %ld MB\n",
                        table->row_count(), ms, rss_before / 1024, peak / 1024, (peak - rss_before) / 1024,
                        proc_status_kb("VmRSS") / 1024);
            pane.cleanup();
        }

        // 3. The GUI thread while every tab loads (the tags tab among them).
        {
            VORNMultiTableWidget pane;
            pane.resize(1280, 800);
            pane.show();
            QElapsedTimer clock;
            clock.start();
            // Nanosecond clock values; last of 0 means no tick has been seen yet, so the first
            // tick measures no gap.
            qint64 last = 0, longest = 0, ticks = 0, over_frame = 0;
            QString last_status, longest_after;
            QObject::connect(&pane, &VORNMultiTableWidget::status_updated, [&](const QString& t) { last_status = t; });
            QTimer tick;
            // With a zero interval the timer fires on each pass of the event loop, so a gap
            // between ticks is the time the loop was blocked.
            tick.setInterval(0);
            QObject::connect(&tick, &QTimer::timeout, [&] {
                const qint64 now = clock.nsecsElapsed();
                if (last) {
                    if (now - last > longest) {
                        longest = now - last;
                        longest_after = last_status;
                    }
                    // 16,666,667 ns is one frame at 60 Hz.
                    if (now - last > 16'666'667) ++over_frame;
                }
                last = now;
                ++ticks;
            });
            tick.start();
            const auto t0 = Clock::now();
            pane.set_connection_params(params_for(dbname), db);
            // One tab after the other, as a user clicks through them.
            for (int i = 0; i < pane.tab_widget->count(); ++i) {
                pane.tab_widget->setCurrentIndex(i);
                // A short processing slice per tab, so that each switch takes effect before the
                // next.
                app.processEvents(QEventLoop::AllEvents, 5);
            }
            auto any_loading = [&] {
                for (const sheetbook::TableConfig& c : sheetbook::table_configs)
                    if (pane.is_loading(c.table_name)) return true;
                return false;
            };
            while (any_loading()) app.processEvents(QEventLoop::AllEvents, 5);
            tick.stop();
            std::printf("\nall twelve tabs loaded in %.0f ms; GUI event loop: %lld ticks, longest gap %.1f ms, "
                        "%lld gaps longer than one 60 Hz frame (16.7 ms); the longest came after \"%s\"\n",
                        seconds_since(t0) * 1000, ticks, longest / 1e6, over_frame, longest_after.toUtf8().constData());
            // Again, with every page already shown once: only the loads and their hand-overs.
            for (const sheetbook::TableConfig& c : sheetbook::table_configs) {
                // Time-series tables reload newest first; the other tables reload normally.
                if (sheetbook::is_time_series(c.table_name)) pane.refresh_single_table_with_order(c.table_name, true);
                else pane.refresh_single_table(c.table_name);
            }
            // Counters restart so that the second report covers only the reload; longest_after is
            // overwritten by the first gap measured.
            last = longest = ticks = over_frame = 0;
            const auto t1 = Clock::now();
            tick.start();
            while (any_loading()) app.processEvents(QEventLoop::AllEvents, 5);
            tick.stop();
            std::printf("reload of all twelve tabs (pages already shown) in %.0f ms; GUI event loop: %lld ticks, "
                        "longest gap %.1f ms, %lld gaps longer than one 60 Hz frame; the longest came after \"%s\"\n",
                        seconds_since(t1) * 1000, ticks, longest / 1e6, over_frame, longest_after.toUtf8().constData());
            pane.cleanup();
        }
        db->disconnect();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sheetbook_load_bench: %s\n", e.what());
        status = 1;
    }
    // The drop runs after errors too, but only for a scratch database that received a name.
    if (scratch && !keep && !dbname.empty()) {
        try {
            PostgreSQLConnection admin(params_for("postgres"));
            admin.connect(10);
            // Silences the drop's own line output.
            vorn::ScopedLineSink quiet_drop([](std::string_view) {});
            admin.drop_database(dbname);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "could not drop %s: %s\n", dbname.c_str(), e.what());
        }
    } else if (scratch) {
        std::printf("kept database %s\n", dbname.c_str());
    }
    return status;
}
