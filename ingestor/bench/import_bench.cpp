// Import benchmark: a package of N rows (default 10,000,000) exported by this
// project from a scratch copy of the template, then
//  1. the load stage (the batch loader over every chunk file) into an empty
//     tsdata beside `psql \copy` of the same CSV text into another empty one;
//  2. the whole import by stage (unpack, configuration, reading the chunk
//     files, COPY, compression, aggregate refresh), and the share of its time
//     that the server's aggregate refresh takes;
//  3. peak memory of the whole import in a child process as the package
//     doubles twice (N/4, N/2, N rows), against the rows of the package's
//     largest chunk: per row, and what each further row of it adds.
//
// The rows are T tags (default 8) with one sample per tag every S seconds
// (default 10), from 2025-01-02 00:00 UTC, a chunk boundary. So the default
// package holds many chunks of 483,840 rows, and the doubling adds chunks;
// with --tags 1000 --interval 60.48 the 10 million rows are one week, one
// chunk, and the doubling doubles the largest chunk.
//
// Run against a server:
//   scripts/with-test-server build/bin/ingestor_import_bench [rows] [--tags T] [--interval S] [--no-load-stage]
// --no-load-stage leaves out stage 1; BENCH_MEMORY_ONLY=1 runs stage 3 only.
// It uses VORN_TEST_SERVER / PGPASSWORD like the tests, makes its own
// databases and drops them again.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ingestor/package.h"
#include "ingestor/series.h"
#include "packager/packager.h"
#include "series/text.h"
#include "vorn/linesink.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Server {
    std::string host, port, user, dbname = "postgres";
};

// VORN_TEST_SERVER: "host=... port=... user=... dbname=..."
Server server() {
    Server s;
    const char* spec = std::getenv("VORN_TEST_SERVER");
    if (!spec) {
        std::fprintf(stderr, "VORN_TEST_SERVER is not set (run under scripts/with-test-server)\n");
        std::exit(2);
    }
    std::string text = spec;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        const std::string kv = text.substr(pos, end - pos);
        const size_t eq = kv.find('=');
        if (eq != std::string::npos) {
            const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
            if (k == "host") s.host = v;
            else if (k == "port") s.port = v;
            else if (k == "user") s.user = v;
        }
        pos = end + 1;
    }
    return s;
}

PGconn* connect(const std::string& db) {
    const Server s = server();
    const char* keys[] = {"host", "port", "user", "dbname", nullptr};
    const char* values[] = {s.host.c_str(), s.port.c_str(), s.user.c_str(), db.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 0);
    if (PQstatus(c) != CONNECTION_OK) {
        std::fprintf(stderr, "connect %s: %s\n", db.c_str(), PQerrorMessage(c));
        std::exit(1);
    }
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    return c;
}

void exec(PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    const auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "%s\n%s\n", sql.c_str(), PQerrorMessage(c));
        std::exit(1);
    }
    PQclear(r);
}

std::string scalar(PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    std::string out = PQntuples(r) ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
}

// A fresh copy of the template with its policies installed.
std::string make_database(const std::string& name) {
    PGconn* admin = connect("postgres");
    exec(admin, "DROP DATABASE IF EXISTS " + name);
    exec(admin, "CREATE DATABASE " + name + " TEMPLATE vorn_template");
    PQfinish(admin);
    PGconn* c = connect(name);
    exec(c, "SELECT install_policies()");
    PQfinish(c);
    return name;
}

void drop_database(const std::string& name) {
    PGconn* admin = connect("postgres");
    exec(admin, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    PQfinish(admin);
}

// Which server the figures come from: the real extension loads rows natively,
// the stand-in routes each row into its chunk by a trigger (much slower).
std::string server_kind() {
    const std::string db = make_database("vorn_bench_probe");
    PGconn* c = connect(db);
    const std::string version = scalar(c, "SELECT extversion FROM pg_extension WHERE extname = 'timescaledb'");
    PQfinish(c);
    drop_database(db);
    return version.empty() ? "the time-series extension stand-in (rows routed into chunks by a per-row trigger)"
                           : "the time-series extension " + version;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// How the rows of a package are laid out: `tags` tags, one sample per tag
// every `interval_s` seconds.
struct Layout {
    int tags = 8;
    double interval_s = 10;
};

struct Package {
    std::string path;
    std::int64_t chunk_files = 0;
    std::int64_t largest_chunk_rows = 0;
};

// A package of `rows` rows (from 2025-01-02 00:00 UTC, laid out as `layout`
// says) with a small configuration.
Package make_package(std::int64_t rows, const std::string& dir, const Layout& layout) {
    const std::string db = make_database("vorn_bench_src");
    PGconn* c = connect(db);
    const std::string tags = std::to_string(layout.tags);
    char step[64];
    std::snprintf(step, sizeof step, "interval '%.6f seconds'", layout.interval_s);
    exec(c, "INSERT INTO units (unit_id, unit_name) VALUES (1, 'u')");
    exec(c, "INSERT INTO tags (tag_id, tag_name) SELECT g, 't' || g FROM generate_series(1, " + tags + ") g");
    // In slices, so that each transaction moves a bounded number of rows into chunks.
    const std::int64_t per_slice = 1'000'000;
    for (std::int64_t from = 0; from < rows; from += per_slice) {
        const std::int64_t to = std::min(rows, from + per_slice) - 1;
        exec(c, "INSERT INTO tsdata (time_stamp, tag_id, value) SELECT timestamptz '2025-01-02 00:00:00+00' + "
                "(g / " + tags + ") * " + step + ", 1 + g % " + tags +
                    ", (random() * 1000)::real FROM generate_series(" + std::to_string(from) + ", " +
                    std::to_string(to) + ") g");
    }
    packager::DateTime start, end;
    start.year = 2024;
    start.utc_offset_seconds = 0;
    end.year = 2030;
    end.utc_offset_seconds = 0;
    vorn::Record s;
    {
        vorn::ScopedLineSink quiet([](std::string_view) {});
        s = packager::export_vorn_optimized(c, start, end, dir, "bench_" + std::to_string(rows));
    }
    PQfinish(c);
    drop_database(db);
    if (s.get("status").text_or("") != "success") {
        std::fprintf(stderr, "export failed: %s\n", s.repr().c_str());
        std::exit(1);
    }
    Package p;
    p.path = s.get("final_zip_path").as_text();
    for (const auto& chunk : s.get("tsdata_export").as_record().get("exported_chunks").as_list()) {
        ++p.chunk_files;
        p.largest_chunk_rows = std::max(p.largest_chunk_rows, chunk.as_record().get("row_count").int_or(0));
    }
    return p;
}

std::vector<std::string> unpack_chunks(const std::string& package, const std::string& dir) {
    std::vector<std::string> files;
    fs::create_directories(dir);
    const ingestor::ZipReader zip(package);
    for (const auto& m : zip.members())
        if (!m.is_directory && m.name.ends_with(".npz")) files.push_back(zip.extract(m.index, dir).string());
    std::sort(files.begin(), files.end());
    return files;
}

// The loader over every file into a fresh empty tsdata; seconds spent in the
// loader (its insert_time_ms: COPY batches and commit, no compression).
double run_loader(const std::vector<std::string>& files, std::int64_t& rows) {
    const std::string db = make_database("vorn_bench_load");
    PGconn* c = connect(db);
    double seconds = 0;
    rows = 0;
    {
        vorn::ScopedLineSink quiet([](std::string_view) {});
        for (const auto& f : files) {
            const ingestor::SeriesRows data = ingestor::load_npz_file(f);
            const vorn::Record r = ingestor::batch_insert_tsdata_optimized(c, data);
            rows += r.get("total_inserted").as_int();
            seconds += r.get("insert_time_ms").as_double() / 1000.0;
        }
    }
    PQfinish(c);
    drop_database(db);
    return seconds;
}

// psql \copy of the CSV file into a fresh empty tsdata.
double run_psql(const std::string& csv, std::int64_t rows) {
    const std::string db = make_database("vorn_bench_psql");
    const Server s = server();
    const std::string cmd = "psql -q -X -h '" + s.host + "' -p " + s.port + " -U '" + s.user + "' -d " + db +
                            " -c \"\\copy tsdata (time_stamp, tag_id, value, value_quality) FROM '" + csv +
                            "' WITH (FORMAT CSV)\"";
    const auto t = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "psql failed\n");
    const double seconds = seconds_since(t);
    PGconn* c = connect(db);
    const std::string n = scalar(c, "SELECT count(*) FROM tsdata");
    PQfinish(c);
    if (std::stoll(n) != rows) std::fprintf(stderr, "psql loaded %s rows, expected %lld\n", n.c_str(), (long long)rows);
    drop_database(db);
    return seconds;
}

// Stage 1: the loader beside psql \copy of the same CSV text, alternating,
// two rounds (the machine is shared; each round runs both back to back).
void load_stage(const std::string& package, const std::string& work) {
    const auto files = unpack_chunks(package, work + "/unpacked");
    struct Cleanup {
        std::string dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{work + "/unpacked"};
    // The same row text, written once to a file for psql.
    const std::string csv = work + "/rows.csv";
    {
        std::ofstream out(csv, std::ios::binary);
        std::string buf;
        for (const auto& f : files) {
            const ingestor::SeriesRows data = ingestor::load_npz_file(f);
            buf.clear();
            for (size_t i = 0; i < data.size(); ++i)
                ingestor::series::append_row(buf, ingestor::series::epoch_micros(data.time_stamp[i]), data.tag_at(i),
                                             data.value_at(i));
            out << buf;
        }
    }
    std::int64_t rows = 0;
    std::printf("load stage, %zu chunk files, into an empty tsdata (loader: COPY in batches of 50,000, one\n"
                "transaction per file, commit included, compression not; psql: \\copy of the same CSV text):\n",
                files.size());
    for (int round = 1; round <= 2; ++round) {
        const double loader_s = run_loader(files, rows);
        const double psql_s = run_psql(csv, rows);
        std::printf("  round %d, %lld rows: loader %7.2f s %9.0f rows/s | psql %7.2f s %9.0f rows/s | %.2fx\n", round,
                    (long long)rows, loader_s, rows / loader_s, psql_s, rows / psql_s, psql_s / loader_s);
        std::fflush(stdout);
    }
    fs::remove(csv);
}

// Stage 2: the whole import, timed by its log lines.
void whole_import(const std::string& package) {
    const std::string db = make_database("vorn_bench_whole");
    PGconn* c = connect(db);
    std::map<std::string, double> stage;
    std::mutex m;
    auto t0 = Clock::now();
    auto mark = t0;
    std::string current = "prepare";
    auto enter = [&](const std::string& next) {
        const auto now = Clock::now();
        stage[current] += std::chrono::duration<double>(now - mark).count();
        mark = now;
        current = next;
    };
    double read_ms = 0;
    {
        vorn::ScopedLineSink sink([&](std::string_view line) {
            std::lock_guard<std::mutex> lock(m);
            if (line.starts_with("--- 步骤1")) enter("unpack");
            else if (line.starts_with("--- 步骤2")) enter("configuration");
            else if (line.starts_with("--- 步骤3")) enter("chunk files: order");
            else if (line.find("正在导入: ") != std::string_view::npos) enter("chunk files: read");
            else if (line.starts_with("  开始批量插入")) enter("chunk files: COPY");
            else if (line.starts_with("    批次") && line.find("100.0%") != std::string_view::npos) enter("commit");
            else if (line.starts_with("    找到") || line.starts_with("    没有找到需要压缩")) enter("compression");
            else if (line.starts_with("  ✓ 导入成功")) enter("chunk files: other");
            else if (line.starts_with("--- 刷新连续聚合视图")) enter("aggregate refresh");
            else if (line.starts_with("  ✓ 所有连续聚合视图刷新完成")) enter("finish and clean-up");
            (void)read_ms;
        });
        const vorn::Record s = ingestor::import_complete_vorn(c, package);
        enter("done");
        if (s.get("status").text_or("") != "success") std::fprintf(stderr, "import failed: %s\n", s.repr().c_str());
    }
    const double total = seconds_since(t0);
    const std::string rows = scalar(c, "SELECT count(*) FROM tsdata");
    PQfinish(c);
    drop_database(db);
    std::printf("whole import of %s rows: %.2f s (%.0f rows/s)\n", rows.c_str(), total, std::stod(rows) / total);
    for (const char* k : {"prepare", "unpack", "configuration", "chunk files: order", "chunk files: read",
                          "chunk files: COPY", "commit", "compression", "chunk files: other", "aggregate refresh",
                          "finish and clean-up"})
        std::printf("  %-22s %8.2f s\n", k, stage[k]);
    const double load = stage["chunk files: COPY"] + stage["commit"];
    std::printf("  rows loaded per second (COPY and commit)  %.0f\n", std::stod(rows) / load);
    std::printf("  aggregate refresh: %.2f s of %.2f s, %.1f%% of the whole import\n", stage["aggregate refresh"],
                total, 100.0 * stage["aggregate refresh"] / total);
}

// Stage 3: peak memory of vorn-import itself (a fresh process) importing the package.
long peak_rss_kib(const std::string& package) {
    const std::string db = make_database("vorn_bench_mem");
    const std::string bin = (fs::read_symlink("/proc/self/exe").parent_path() / "vorn-import").string();
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const Server s = server();
        setenv("PGHOST", s.host.c_str(), 1);
        setenv("PGPORT", s.port.c_str(), 1);
        setenv("PGUSER", s.user.c_str(), 1);
        setenv("PGDATABASE", db.c_str(), 1);
        freopen("/dev/null", "w", stdout);
        execl(bin.c_str(), bin.c_str(), "--export-file", package.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    drop_database(db);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::fprintf(stderr, "vorn-import failed (%d)\n", st);
    return ru.ru_maxrss;
}

double bytes_per_row(long peak_kib, std::int64_t rows) {
    return rows ? peak_kib * 1024.0 / static_cast<double>(rows) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t rows = 10'000'000;
    Layout layout;
    bool load_stage_too = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tags" && i + 1 < argc) layout.tags = std::atoi(argv[++i]);
        else if (a == "--interval" && i + 1 < argc) layout.interval_s = std::atof(argv[++i]);
        else if (a == "--no-load-stage") load_stage_too = false;
        else if (!a.empty() && a[0] != '-') rows = std::atoll(a.c_str());
        else {
            std::fprintf(stderr, "usage: ingestor_import_bench [rows] [--tags T] [--interval S] [--no-load-stage]\n");
            return 2;
        }
    }
    if (rows < 4 || layout.tags < 1 || !(layout.interval_s > 0)) {
        std::fprintf(stderr, "ingestor_import_bench: rows (at least 4), tags and interval must be positive\n");
        return 2;
    }
    const std::string work = (fs::temp_directory_path() / ("ingestor_bench_" + std::to_string(getpid()))).string();
    fs::create_directories(work);
    std::printf("server: %s, %s\n", std::getenv("VORN_TEST_SERVER"), server_kind().c_str());
    std::printf("rows: %d tags, one sample per tag every %g s, from 2025-01-02 00:00 UTC\n", layout.tags,
                layout.interval_s);

    auto t = Clock::now();
    const Package big = make_package(rows, work, layout);
    std::printf("package of %lld rows: %.1f MB, %lld chunk files, the largest of %lld rows, made in %.1f s\n",
                (long long)rows, fs::file_size(big.path) / 1048576.0, (long long)big.chunk_files,
                (long long)big.largest_chunk_rows, seconds_since(t));
    std::fflush(stdout);

    if (!std::getenv("BENCH_MEMORY_ONLY")) {
        if (load_stage_too) load_stage(big.path, work);
        std::fflush(stdout);
        whole_import(big.path);
        std::fflush(stdout);
    }

    std::printf("peak memory of vorn-import (a fresh process, max RSS) against the rows of the largest chunk:\n");
    struct Point {
        std::int64_t largest_chunk_rows;
        long peak_kib;
    };
    std::vector<Point> points;
    auto measure = [&](std::int64_t n, const Package& p) {
        const long kib = peak_rss_kib(p.path);
        points.push_back({p.largest_chunk_rows, kib});
        std::printf("  %10lld rows (%6.1f MB package, %3lld chunk files, largest %10lld rows): %8ld KiB (%6.1f MiB), "
                    "%6.1f bytes per row of the largest chunk\n",
                    (long long)n, fs::file_size(p.path) / 1048576.0, (long long)p.chunk_files,
                    (long long)p.largest_chunk_rows, kib, kib / 1024.0, bytes_per_row(kib, p.largest_chunk_rows));
        std::fflush(stdout);
    };
    for (std::int64_t n : {rows / 4, rows / 2}) {
        const Package p = make_package(n, work, layout);
        measure(n, p);
        fs::remove(p.path);
    }
    measure(rows, big);
    const Point& lo = points.front();
    const Point& hi = points.back();
    if (hi.largest_chunk_rows > lo.largest_chunk_rows) {
        const double slope = (hi.peak_kib - lo.peak_kib) * 1024.0 /
                             static_cast<double>(hi.largest_chunk_rows - lo.largest_chunk_rows);
        std::printf("  each further row of the largest chunk adds %.1f bytes; the rest, %.1f MiB, is fixed\n", slope,
                    (hi.peak_kib * 1024.0 - slope * static_cast<double>(hi.largest_chunk_rows)) / 1048576.0);
    }
    fs::remove_all(work);
    return 0;
}
