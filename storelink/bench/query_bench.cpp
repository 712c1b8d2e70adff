// Measures execute_query over the newest tsdata rows against the server's
// floor: the same SELECT streamed through COPY ... TO STDOUT and thrown away.
//
//   storelink_query_bench [--rows N] [--dbname NAME] [--repeat K]
//
// The server comes from the libpq environment (PGHOST, PGPORT, PGUSER,
// PGPASSWORD). Without --dbname a scratch database is made (a copy of
// vorn_template when the server has it), filled with N rows and dropped.
#include <libpq-fe.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "storelink/connection.h"
#include "vorn/options.h"

namespace {

using Clock = std::chrono::steady_clock;

using vorn::cli::env_or;

ConnectionParams params_for(const std::string& db) {
    ConnectionParams p;
    p.host = env_or("PGHOST", "localhost");
    // PGPORT is parsed with atoi, so a non-numeric value gives port 0 rather than an error.
    p.port = std::atoi(env_or("PGPORT", "5432").c_str());
    p.user = env_or("PGUSER", "postgres");
    p.password = env_or("PGPASSWORD", "");
    p.database = db;
    return p;
}

// ru_maxrss is the process's peak resident size, so differences between two readings show only
// growth beyond the earlier peak, never memory that was freed.
long max_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Ends in "LIMIT " so the row count can be appended to it.
constexpr const char* kQuery =
    "SELECT time_stamp, tag_id, value, value_quality FROM public.tsdata ORDER BY time_stamp DESC LIMIT ";

}  // namespace

int main(int argc, char** argv) {
    long rows = 100000;
    int repeat = 3;
    std::string dbname;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A flag takes the next argument only when one exists; otherwise control falls to the
        // usage branch.
        if (a == "--rows" && i + 1 < argc) rows = std::atol(argv[++i]);
        else if (a == "--dbname" && i + 1 < argc) dbname = argv[++i];
        else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else {
            std::puts("usage: storelink_query_bench [--rows N] [--dbname NAME] [--repeat K]");
            // --help exits 0, while an unknown flag or a flag with no value exits 2.
            return a == "--help" ? 0 : 2;
        }
    }
    const bool scratch = dbname.empty();
    try {
        PostgreSQLConnection admin(params_for("postgres"));
        admin.connect(10);
        if (scratch) {
            // Including the process id keeps concurrent runs from picking the same scratch name.
            dbname = "vorn_bench_" + std::to_string(getpid());
            const auto list = admin.execute_query("SELECT 1 FROM pg_database WHERE datname = 'vorn_template'");
            // When the template exists, create_database copies it; any policy failure text is
            // collected and ignored.
            if (!list.formatted_rows.empty()) {
                std::string policy_error;
                admin.create_database(dbname, "vorn_template", &policy_error);
            } else {
                // Without the template, the database and a minimal tsdata table are built here,
                // and this connection closes at the end of the block.
                admin.execute_query("CREATE DATABASE " + dbname);
                PostgreSQLConnection db(params_for(dbname));
                db.connect(10);
                db.execute_query(
                    "CREATE TABLE public.tsdata (time_stamp timestamptz NOT NULL, tag_id integer NOT NULL, "
                    "value real, value_quality smallint, PRIMARY KEY (time_stamp, tag_id))");
            }
            PostgreSQLConnection db(params_for(dbname));
            db.connect(10);
            const auto t0 = Clock::now();
            // Each row g gets tag_id (g % 500) + 1, so ids run from 1 to 500, and value_quality is
            // NULL on every tenth row.
            db.execute_query(
                "INSERT INTO public.tsdata SELECT timestamptz '2024-01-01 00:00:00+00' + g * interval '10 ms' "
                "+ (g % 997) * interval '1 us', (g % 500) + 1, (random() * 1000)::real, "
                "CASE WHEN g % 10 = 0 THEN NULL ELSE 256 END FROM generate_series(1, " +
                std::to_string(rows) + ") g");
            // ANALYZE gives the planner statistics for the ORDER BY … LIMIT query that follows.
            db.execute_query("ANALYZE public.tsdata");
            std::printf("filled %s with %ld rows in %.2f s\n", dbname.c_str(), rows,
                        std::chrono::duration<double>(Clock::now() - t0).count());
        }

        // The LIMIT equals the requested row count, so a scratch database returns all its rows.
        const std::string select = kQuery + std::to_string(rows);
        PostgreSQLConnection conn(params_for(dbname));
        conn.connect(10);
        // The first run warms the server's cache and shows the memory peak.
        const long rss_before = max_rss_kb();
        const std::size_t first_rows = conn.execute_query(select).formatted_rows.size();
        // The first execute_query is untimed; its RSS growth is reported as memory cost.
        const long rss_delta = max_rss_kb() - rss_before;

        // The floor: the same rows as COPY text, read and thrown away.
        double floor_best = 1e300;
        long floor_rows = 0;
        for (int k = 0; k < repeat; ++k) {
            // The raw PGconn is used directly, so the statement lock must be held as connection.h
            // requires.
            std::lock_guard<std::recursive_mutex> hold(conn.statement_lock());
            PGconn* c = conn.connection();
            const auto t0 = Clock::now();
            PGresult* r = PQexec(c, ("COPY (" + select + ") TO STDOUT").c_str());
            if (PQresultStatus(r) != PGRES_COPY_OUT) throw std::runtime_error(PQerrorMessage(c));
            PQclear(r);
            long n = 0;
            char* buf = nullptr;
            int len;
            // In blocking mode, each successful call yields one text row; the loop ends on -1
            // (done) or -2 (error).
            while ((len = PQgetCopyData(c, &buf, 0)) > 0) {
                ++n;
                PQfreemem(buf);
            }
            while ((r = PQgetResult(c))) PQclear(r);
            // Each timing loop keeps the fastest of its repeat runs, while the row count comes
            // from the last run.
            floor_best = std::min(floor_best, std::chrono::duration<double>(Clock::now() - t0).count());
            floor_rows = n;
        }

        double best = 1e300;
        long got = 0;
        for (int k = 0; k < repeat; ++k) {
            const auto t0 = Clock::now();
            QueryResult r = conn.execute_query(select);
            best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
            got = static_cast<long>(r.formatted_rows.size());
        }

        const double floor_rate = floor_rows / floor_best;
        const double rate = got / best;
        std::printf("COPY floor:     %ld rows in %.3f s = %.0f rows/s\n", floor_rows, floor_best, floor_rate);
        std::printf("execute_query:  %ld rows in %.3f s = %.0f rows/s\n", got, best, rate);
        std::printf("ratio execute_query / floor: %.2f\n", rate / floor_rate);
        // Bytes per row are the growth in KiB × 1024 divided by the rows; for example, 50000 KiB
        // over 100000 rows gives 512.
        std::printf("peak memory growth of the first execute_query: %.1f MiB (%.0f bytes/row); peak RSS %.1f MiB\n",
                    rss_delta / 1024.0, first_rows ? rss_delta * 1024.0 / first_rows : 0.0, max_rss_kb() / 1024.0);
        conn.disconnect();
        // Only a scratch database is dropped; a database given with --dbname is left in place.
        if (scratch) admin.drop_database(dbname);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        // An empty dbname means failure came before a scratch name was chosen, so there is nothing
        // to drop. Drop errors are swallowed so that exit status 1 reflects the original failure.
        if (scratch && !dbname.empty()) {
            try {
                PostgreSQLConnection admin(params_for("postgres"));
                admin.connect(10);
                admin.drop_database(dbname);
            } catch (...) {
            }
        }
        return 1;
    }
    return 0;
}
