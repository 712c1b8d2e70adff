// Export benchmark: seeds a scratch database with time series in 7-day chunks,
// exports it into a package and prints rows per second, bytes per row, peak
// memory, peak disk use and the stage times beside the server's floor (a binary COPY of the
// same rows through libpq, thrown away). Then adds as many rows again in as
// many new chunks and exports the doubled range, to show that peak memory
// depends on the size of a chunk, not on the number of chunks. Last, it
// exports one chunk alone and then a new chunk of half its rows alone, and
// prints peak memory against the rows of the largest chunk: per row, and what
// each further row of the largest chunk adds (the slope between the two).
//
// Peak disk: a thread of the benchmark samples the total size of the files
// under the output directory (the package under its temporary name and
// anything the export writes beside it) every few milliseconds while the
// export runs; what exceeds the finished package is the extra disk the export
// needed.
//
// Stages: one thread receives the COPY stream (server + transfer) while a
// parser thread decodes it, and the array file of a chunk is built and
// deflated on helper threads while the next chunk streams; so the stage times
// overlap and add up to more than the wall time.
//
// Run against a server with the stand-in (or the real extension) loaded into
// template1, e.g.:  scripts/with-test-server build/bin/packager_export_bench
// Options: --rows N (default 5000000), --chunks K (default 4), --tags T (default 100),
//          --doublings D (default 2), --keep (leave the database and package).
// The connection comes from the libpq environment (PGHOST, PGPORT, PGUSER, PGPASSWORD).
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packager/packager.h"
#include "vorn/linesink.h"
#include "vorn/pq.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Conn {
    PGconn* c = nullptr;
    explicit Conn(const std::string& dbname) {
        const char* keys[] = {"dbname", nullptr};
        const char* vals[] = {dbname.c_str(), nullptr};
        c = PQconnectdbParams(keys, vals, 0);
        if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(std::string("connect: ") + PQerrorMessage(c));
        PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    }
    ~Conn() { PQfinish(c); }
    void exec(const std::string& sql) const {
        vorn::pq::Result r(PQexec(c, sql.c_str()));
        if (!vorn::pq::ok(r.get()))
            throw std::runtime_error(vorn::pq::server_message(r.get(), c) + " [" + sql.substr(0, 120) + "]");
    }
    long long scalar(const std::string& sql) const {
        vorn::pq::Result r(PQexec(c, sql.c_str()));
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(vorn::pq::server_message(r.get(), c));
        return std::atoll(PQgetvalue(r.get(), 0, 0));
    }
};

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Rows of `tags` series, evenly spaced over chunks [first, first + count) of
// 7 days from 2025-07-03 (a chunk boundary), `rows` in all.
void seed(const Conn& db, long long rows, int first, int count, int tags) {
    const long long per_chunk = rows / count;
    const long long per_tag = per_chunk / tags;
    const double step_us = 7.0 * 86400e6 / static_cast<double>(per_tag);
    for (int k = first; k < first + count; ++k) {
        char sql[1024];
        std::snprintf(sql, sizeof sql,
                      "INSERT INTO tsdata (time_stamp, tag_id, value, value_quality) "
                      "SELECT timestamptz '2025-07-03 00:00:00+00' + make_interval(days => %d) "
                      "       + (i * %.3f)::float8 * INTERVAL '1 microsecond', g, "
                      "       (sin(i / 500.0 + g) * 50 + g)::real, CASE WHEN i %% 97 = 0 THEN NULL ELSE 256 END "
                      "FROM generate_series(0, %lld) AS i, generate_series(1, %d) AS g",
                      7 * k, step_us, per_tag - 1, tags);
        db.exec(sql);
    }
}

// The server's floor: the same rows through a binary COPY, thrown away.
double copy_floor(const Conn& db, const packager::DateTime& start, const packager::DateTime& end, long long* bytes) {
    const auto t0 = Clock::now();
    *bytes = 0;
    for (const auto& c : packager::list_valid_chunks(db.c, start, end)) {
        const std::string sql = "COPY (SELECT time_stamp, tag_id, value FROM public.tsdata WHERE time_stamp >= '" +
                                c.range_start.sql_text() + "' AND time_stamp < '" + c.range_end.sql_text() +
                                "' AND (value_quality = 256 OR value_quality IS NULL) ORDER BY time_stamp ASC) "
                                "TO STDOUT WITH (FORMAT BINARY)";
        PGresult* r = PQexec(db.c, sql.c_str());
        if (PQresultStatus(r) != PGRES_COPY_OUT) throw std::runtime_error(PQresultErrorMessage(r));
        PQclear(r);
        char* buf = nullptr;
        int n;
        while ((n = PQgetCopyData(db.c, &buf, 0)) > 0) {
            *bytes += n;
            PQfreemem(buf);
        }
        while ((r = PQgetResult(db.c))) PQclear(r);
    }
    return since(t0);
}

struct RunResult {
    double wall = 0;
    long long rows = 0;
    long long package_bytes = 0;
    long long chunks = 0;
    std::int64_t largest_chunk_rows = 0;  // rows of the largest exported chunk
    packager::StageTimes stages;
    long peak_kb = 0;
    long long peak_disk_bytes = 0;  // most bytes the run had on disk under the output directory
    bool ok = false;
};

// Total size of the regular files under `dir`; files that vanish while it is
// counted are passed over.
long long bytes_under(const std::string& dir) {
    long long total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (it->is_regular_file(fe)) {
            const auto n = it->file_size(fe);
            if (!fe) total += static_cast<long long>(n);
        }
    }
    return total;
}

// Samples bytes_under(dir) on a thread of its own until stopped; keeps the
// largest value above what was there when it started.
class DiskSampler {
public:
    explicit DiskSampler(std::string dir) : dir_(std::move(dir)), base_(bytes_under(dir_)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                peak_ = std::max(peak_, bytes_under(dir_) - base_);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    long long stop() {
        stop_ = true;
        thread_.join();
        return peak_;
    }

private:
    std::string dir_;
    long long base_;
    long long peak_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs one export in a child process, so that its peak memory is its own.
RunResult run_export(const std::string& dbname, const packager::DateTime& start, const packager::DateTime& end,
                     const std::string& out_dir, const std::string& name) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    fs::create_directories(out_dir);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        RunResult r;
        try {
            vorn::replace_line_sink([](std::string_view) {});  // keep the benchmark's output short
            Conn db(dbname);
            const auto t0 = Clock::now();
            const vorn::Record s = packager::export_vorn_optimized(db.c, start, end, out_dir, name);
            r.wall = since(t0);
            r.ok = s.get("status") == vorn::Value("success");
            r.rows = s.get("tsdata_export").as_record().get("total_rows").int_or(0);
            const auto& exported = s.get("tsdata_export").as_record().get("exported_chunks").as_list();
            r.chunks = static_cast<long long>(exported.size());
            for (const auto& c : exported)
                r.largest_chunk_rows = std::max(r.largest_chunk_rows, c.as_record().get("row_count").int_or(0));
            r.package_bytes = r.ok ? static_cast<long long>(fs::file_size(s.get("final_zip_path").as_text())) : 0;
            r.stages = packager::last_stage_times();
            if (!r.ok) std::fprintf(stderr, "export failed: %s\n", s.get("message").text_or("?").c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "export failed: %s\n", e.what());
        }
        if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    DiskSampler disk(out_dir);
    RunResult r;
    const ssize_t got = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    const long long peak_disk = disk.stop();
    if (got != static_cast<ssize_t>(sizeof r)) throw std::runtime_error("export child failed");
    r.peak_kb = ru.ru_maxrss;
    r.peak_disk_bytes = peak_disk;
    return r;
}

double bytes_per_row(const RunResult& r) {
    return r.largest_chunk_rows ? r.peak_kb * 1024.0 / static_cast<double>(r.largest_chunk_rows) : 0.0;
}

void report(const char* title, const RunResult& r, double floor_s, long long floor_bytes) {
    std::printf("\n%s\n", title);
    std::printf("  chunks exported           %lld\n", r.chunks);
    std::printf("  rows                      %lld\n", r.rows);
    std::printf("  export wall time          %.2f s\n", r.wall);
    std::printf("  rows per second           %.0f\n", r.rows / r.wall);
    std::printf("  package size              %.1f MiB (%.2f bytes per row)\n", r.package_bytes / 1048576.0,
                static_cast<double>(r.package_bytes) / static_cast<double>(r.rows));
    std::printf("  peak memory (ru_maxrss)   %.1f MiB\n", r.peak_kb / 1024.0);
    std::printf("  largest chunk             %lld rows, peak memory %.1f bytes per row of it\n",
                static_cast<long long>(r.largest_chunk_rows),
                bytes_per_row(r));
    std::printf("  peak disk in output dir   %.1f MiB, %.1f MiB beyond the package (%.2f of its size)\n",
                r.peak_disk_bytes / 1048576.0, (r.peak_disk_bytes - r.package_bytes) / 1048576.0,
                r.package_bytes ? static_cast<double>(r.peak_disk_bytes - r.package_bytes) /
                                      static_cast<double>(r.package_bytes)
                                : 0.0);
    std::printf("  stages (the three run side by side, see the header comment):\n");
    std::printf("    server + transfer (receiving thread)       %.2f s\n", r.stages.transfer_s);
    std::printf("    parsing (parser thread, overlapped)        %.2f s\n", r.stages.parse_s);
    std::printf("    NPY + deflate (helper threads, overlapped) %.2f s\n", r.stages.npz_s);
    std::printf("    package writing                            %.2f s\n", r.stages.package_s);
    std::printf("  server floor (binary COPY, thrown away)  %.2f s, %.0f rows/s, %.1f MiB streamed\n", floor_s,
                r.rows / floor_s, floor_bytes / 1048576.0);
    std::printf("  export / floor            %.2f\n", r.wall / floor_s);
}

}  // namespace

int main(int argc, char** argv) {
    long long rows = 5000000;
    int chunks = 4, tags = 100;
    bool keep = false;
    int doublings = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rows" && i + 1 < argc) rows = std::atoll(argv[++i]);
        else if (a == "--chunks" && i + 1 < argc) chunks = std::atoi(argv[++i]);
        else if (a == "--tags" && i + 1 < argc) tags = std::atoi(argv[++i]);
        else if (a == "--doublings" && i + 1 < argc) doublings = std::atoi(argv[++i]);
        else if (a == "--keep") keep = true;
        else {
            std::fprintf(stderr, "usage: packager_export_bench [--rows N] [--chunks K] [--tags T] [--doublings D] [--keep]\n");
            return 2;
        }
    }
    const std::string dbname = "vorn_bench_" + std::to_string(getpid());
    const std::string out_dir = (fs::temp_directory_path() / ("vorn_bench_out_" + std::to_string(getpid()))).string();
    int rc = 0;
    try {
        Conn admin("postgres");
        admin.exec("CREATE DATABASE " + dbname);
        try {
            Conn db(dbname);
            db.exec("ALTER DATABASE " + dbname + " SET timezone TO 'UTC'");
            db.exec(R"SQL(
SET client_min_messages = warning;
CREATE TABLE units (unit_id integer PRIMARY KEY, unit_name text);
CREATE TABLE metrics (metric_id integer PRIMARY KEY, metric_name text);
CREATE TABLE sources (source_id integer PRIMARY KEY, source_name text);
CREATE TABLE tags (tag_id integer PRIMARY KEY, tag_name text, description jsonb);
INSERT INTO tags SELECT g, 'tag ' || g, '{"说明": "基准"}' FROM generate_series(1, 100) g;
CREATE TABLE tsdata (time_stamp timestamptz NOT NULL, tag_id integer NOT NULL, value real,
  value_quality smallint, PRIMARY KEY (time_stamp, tag_id));
SELECT create_hypertable('tsdata', 'time_stamp', chunk_time_interval => INTERVAL '7 days');
)SQL");
            const packager::DateTime start{2025, 7, 3, 0, 0, 0, 0, 0};
            std::printf("packager export benchmark: %lld rows of %d tags in %d chunks of 7 days, then the rows and "
                        "chunks doubled %d times\n",
                        rows, tags, chunks, doublings);
            const long long real_extension =
                db.scalar("SELECT count(*) FROM pg_extension WHERE extname = 'timescaledb'");
            std::printf("server: %s\n", real_extension ? "the time-series extension"
                                                       : "the time-series extension stand-in (rows routed into chunks "
                                                         "by a per-row trigger)");
            auto t0 = Clock::now();
            seed(db, rows, 0, chunks, tags);
            db.exec("VACUUM ANALYZE tsdata");
            std::printf("seeded %lld rows in %.1f s (server: INSERT ... SELECT generate_series)\n",
                        db.scalar("SELECT count(*) FROM tsdata"), since(t0));

            packager::DateTime end1 = start;
            end1.day += 7 * chunks - 1;  // inside the last chunk; the chunk is exported whole
            // Normalise the date through the server's calendar.
            auto fix = [&](int days) {
                PGresult* r = PQexec(db.c, ("SELECT to_char(timestamptz '2025-07-03 00:00:00+00' + make_interval(days => " +
                                            std::to_string(days) + "), 'YYYY MM DD')")
                                               .c_str());
                packager::DateTime d = start;
                std::sscanf(PQgetvalue(r, 0, 0), "%d %d %d", &d.year, &d.month, &d.day);
                PQclear(r);
                return d;
            };
            end1 = fix(7 * chunks - 1);
            long long floor_bytes = 0;
            const double floor1 = copy_floor(db, start, end1, &floor_bytes);
            const RunResult r1 = run_export(dbname, start, end1, out_dir, "bench1");
            report(("run 1: " + std::to_string(chunks) + " chunks").c_str(), r1, floor1, floor_bytes);

            // Double the rows and the chunks (same rows per chunk) `doublings` times.
            std::vector<RunResult> runs{r1};
            int have = chunks;
            for (int d = 0; d < doublings; ++d) {
                t0 = Clock::now();
                seed(db, rows * have / chunks, have, have, tags);
                db.exec("VACUUM ANALYZE tsdata");
                std::printf("\nseeded %lld more rows in %d new chunks in %.1f s\n", rows * have / chunks, have,
                            since(t0));
                have *= 2;
                const packager::DateTime end_n = fix(7 * have - 1);
                const double floor_n = copy_floor(db, start, end_n, &floor_bytes);
                runs.push_back(run_export(dbname, start, end_n, out_dir, "bench" + std::to_string(d + 2)));
                report(("run " + std::to_string(d + 2) + ": " + std::to_string(have) + " chunks, " +
                        std::to_string(have / chunks) + " times the rows")
                           .c_str(),
                       runs.back(), floor_n, floor_bytes);
            }
            std::printf("\npeak memory by number of chunks (same rows per chunk):\n");
            for (const auto& r : runs)
                std::printf("  %4lld chunks  %10lld rows  %7.1f MiB  (%.2f of the first run)\n", r.chunks, r.rows,
                            r.peak_kb / 1024.0, static_cast<double>(r.peak_kb) / static_cast<double>(runs[0].peak_kb));

            // The first chunk alone, then a new chunk of half its rows alone
            // (after the last chunk seeded so far).
            const long long per_chunk = rows / chunks;
            t0 = Clock::now();
            seed(db, per_chunk / 2, have, 1, tags);
            db.exec("VACUUM ANALYZE tsdata");
            std::printf("\nseeded a chunk of %lld rows in %.1f s\n", per_chunk / 2, since(t0));
            // A window of one day at the start of a chunk selects that chunk only.
            const RunResult whole_chunk = run_export(dbname, start, fix(1), out_dir, "bench_chunk");
            const RunResult half_chunk = run_export(dbname, fix(7 * have), fix(7 * have + 1), out_dir, "bench_half");
            runs.push_back(whole_chunk);
            runs.push_back(half_chunk);
            std::printf("\npeak memory against the rows of the largest chunk (one chunk exported alone):\n");
            for (const RunResult* r : {&half_chunk, &whole_chunk})
                std::printf("  largest chunk %10lld rows  peak %7.1f MiB  %6.1f bytes per row of it\n",
                            static_cast<long long>(r->largest_chunk_rows), r->peak_kb / 1024.0, bytes_per_row(*r));
            const long long more_rows = whole_chunk.largest_chunk_rows - half_chunk.largest_chunk_rows;
            if (more_rows > 0) {
                const double slope =
                    (whole_chunk.peak_kb - half_chunk.peak_kb) * 1024.0 / static_cast<double>(more_rows);
                std::printf("  each further row of the largest chunk adds %.1f bytes; the rest, %.1f MiB, is fixed\n",
                            slope, (whole_chunk.peak_kb * 1024.0 - slope * whole_chunk.largest_chunk_rows) / 1048576.0);
            }
            for (const auto& r : runs)
                if (!r.ok) rc = 1;
        } catch (...) {
            if (!keep) admin.exec("DROP DATABASE IF EXISTS " + dbname);
            throw;
        }
        if (!keep) {
            admin.exec("DROP DATABASE IF EXISTS " + dbname);
            std::error_code ec;
            fs::remove_all(out_dir, ec);
        } else {
            std::printf("kept database %s and packages in %s\n", dbname.c_str(), out_dir.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return rc;
}
