// Configuration import benchmark: writes a configuration document with
// 100,000 tags (and a few units, metrics and sources), imports it into a
// fresh copy of the family template with import_config_only(), and prints the
// tags rows per second and the import's peak memory beside two floors for the
// same rows: one statement per row with a round trip each (what the rows cost
// without pipelining), and one multi-row INSERT through psql.
//
// The import runs in a child process so that its peak memory (reading and
// parsing the document included) is measured on its own.
//
// With --exporter N,M,... it instead fills a family database with N tags (a
// three-entry description each) by SQL, writes its configuration document
// with the configuration export, and runs vorn-import on that document into a
// fresh copy: the document's size, the import's wall time and vorn-import's
// peak resident memory (wait4) for each N.
//
// Run against a server with the family template, e.g.:
//   scripts/with-test-server build/bin/ingestor_config_import_bench [--tags N] [--keep]
//   scripts/with-test-server build/bin/ingestor_config_import_bench --exporter 100000,500000
// The connection comes from the libpq environment (PGHOST, PGPORT, PGUSER, PGPASSWORD).
#include <fcntl.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// Passed to posix_spawn so that vorn-import inherits this process's environment, including the
// libpq variables (PGHOST, PGPORT, PGUSER, PGPASSWORD) that supply every connection setting except
// the database name.
extern char** environ;

#include "ingestor/config_import.h"
#include "packager/packager.h"
#include "vorn/jsontext.h"
#include "vorn/linesink.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vorn::List;
using vorn::Record;
using vorn::Value;

namespace {

// Owns one libpq connection for its lifetime and releases it in the destructor; only the database
// name is set here, and host, port, user and password come from the libpq environment.
struct Conn {
    PGconn* c = nullptr;
    explicit Conn(const std::string& dbname) {
        const char* keys[] = {"dbname", "client_encoding", nullptr};
        const char* vals[] = {dbname.c_str(), "UTF8", nullptr};
        // expand_dbname is 0, so the name is used literally as a database name and is never parsed
        // as a connection string.
        c = PQconnectdbParams(keys, vals, 0);
        if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(std::string("connect: ") + PQerrorMessage(c));
        // Discards server notices so that messages from CREATE, DROP or DELETE do not mix into the
        // printed figures.
        PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    }
    ~Conn() { PQfinish(c); }
    void exec(const std::string& sql) const {
        PGresult* r = PQexec(c, sql.c_str());
        const auto st = PQresultStatus(r);
        // The message is copied before PQclear because the result owns that text.
        std::string err = PQresultErrorMessage(r);
        PQclear(r);
        // Only the first 120 characters of the statement go into the error, so that a long
        // generated INSERT does not flood the output.
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(err + " [" + sql.substr(0, 120) + "]");
    }
    long long count(const std::string& table) const {
        PGresult* r = PQexec(c, ("SELECT count(*) FROM " + table).c_str());
        // Returns -1 when the query fails, so a caller comparing the result with the expected tag
        // count sees a mismatch rather than an exception.
        const long long v = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
        PQclear(r);
        return v;
    }
};

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A tags row as the export writes one.
Record tag_row(int i) {
    // Deterministic in i, so the configuration document, the psql script and the per-row floor all
    // load identical rows. For i = 100: tag_name PLANT_A.UNIT3.TI_100 (100 % 97 = 3), metric_id 1,
    // source_id 1, is_deleted true (100 % 50 = 0).
    return Record{{"tag_id", i},
                  {"tag_name", "PLANT_A.UNIT" + std::to_string(i % 97) + ".TI_" + std::to_string(i)},
                  {"description", Record{{"说明", "锅炉温度测点 " + std::to_string(i)}, {"area", "A" + std::to_string(i % 7)}}},
                  {"is_deleted", i % 50 == 0},
                  {"metric_id", 1 + i % 50},
                  {"positive_error", 0.5},
                  {"negative_error", -0.25},
                  {"source_id", 1 + i % 20},
                  {"source_tagname", "ns=2;s=Channel1.Device" + std::to_string(i % 20) + ".Tag" + std::to_string(i)},
                  {"created_at", "2025-07-25 08:00:00.123456+08:00"},
                  {"updated_at", "2025-07-25 08:00:00.123456+08:00"}};
}

// Every reference resolves inside the document: metric i points to unit 1 + i % 10 (1..10), a tag
// to metric 1 + i % 50 (1..50) and to source 1 + i % 20 (1..20), matching the 10 units, 50 metrics
// and 20 sources built here.
Value document(int tags) {
    List units, metrics, sources, tag_rows;
    for (int i = 1; i <= 10; ++i) units.emplace_back(Record{{"unit_id", i}, {"unit_name", "u" + std::to_string(i)}});
    for (int i = 1; i <= 50; ++i)
        metrics.emplace_back(Record{{"metric_id", i}, {"metric_name", "m" + std::to_string(i)}, {"unit_id", 1 + i % 10}});
    for (int i = 1; i <= 20; ++i)
        sources.emplace_back(Record{{"source_id", i}, {"source_name", "s" + std::to_string(i)}, {"status", "ACTIVE"}});
    // Reserving up front avoids repeated regrowth while the tag records (100,000 by default) are
    // appended.
    tag_rows.reserve(static_cast<size_t>(tags));
    for (int i = 1; i <= tags; ++i) tag_rows.emplace_back(tag_row(i));
    auto table = [](List rows) {
        // The count is read before the list is moved into the record; reading rows.size() inside
        // the initializer after the move would not be reliable.
        const auto n = rows.size();
        return Record{{"data", std::move(rows)}, {"row_count", n}};
    };
    // The layout is tables, then a table name, then data (the rows) and row_count.
    return Record{{"tables", Record{{"units", table(std::move(units))},
                                    {"metrics", table(std::move(metrics))},
                                    {"sources", table(std::move(sources))},
                                    {"tags", table(std::move(tag_rows))}}}};
}

// A literal for psql: NULL, a number, or a quoted text (standard strings).
std::string literal(const Value& v) {
    if (v.is_null()) return "NULL";
    // Booleans and integers are written bare; PostgreSQL accepts true and false as boolean
    // literals.
    if (v.is_bool()) return v.as_bool() ? "true" : "false";
    if (v.is_int()) return std::to_string(v.as_int());
    // A double is quoted so the server converts the text to the column's type, e.g. 0.5 becomes
    // '0.5'.
    if (v.is_double()) return "'" + vorn::json::write(v) + "'";
    // Anything that is not text, such as the description record, is written as JSON text, which
    // the server then parses as the column's JSON value.
    std::string text = v.is_text() ? v.as_text() : vorn::json::write(v);
    std::string out = "'";
    for (char c : text) {
        // Each single quote is doubled, as standard strings require: O'Brien becomes 'O''Brien'.
        // Backslashes are left as they are.
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// One order shared by the INSERT column list, the VALUES tuples and the $1..$11 parameters of the
// per-row floor, which lists the same eleven columns in the same order.
const char* kTagColumns[] = {"tag_id", "tag_name", "metric_id", "positive_error", "negative_error", "source_id",
                             "source_tagname", "description", "created_at", "updated_at", "is_deleted"};

// One multi-row INSERT of every tag, cleared first, in one transaction.
void write_psql_script(const std::string& path, int tags) {
    std::ofstream out(path, std::ios::binary);
    // The tags table already holds the rows of the import, so it is emptied first inside the same
    // transaction, and the INSERT then starts from an empty table.
    out << "BEGIN;\nDELETE FROM tags;\nINSERT INTO tags (";
    for (size_t k = 0; k < std::size(kTagColumns); ++k) out << (k ? ", " : "") << kTagColumns[k];
    out << ") VALUES\n";
    for (int i = 1; i <= tags; ++i) {
        const Record row = tag_row(i);
        // Only the first tuple has no leading comma, so the script holds a single INSERT
        // statement.
        out << (i > 1 ? ",\n(" : "(");
        for (size_t k = 0; k < std::size(kTagColumns); ++k) out << (k ? ", " : "") << literal(row.get(kTagColumns[k]));
        out << ")";
    }
    out << ";\nCOMMIT;\n";
}

// The same rows, one statement and one round trip each, in one transaction.
double per_row_round_trips(const Conn& db, int tags) {
    // The time runs from BEGIN to COMMIT, so the DELETE of the imported rows is included.
    const auto t0 = Clock::now();
    db.exec("BEGIN");
    db.exec("DELETE FROM tags");
    const char* sql =
        "INSERT INTO tags (tag_id, tag_name, metric_id, positive_error, negative_error, source_id, source_tagname, "
        "description, created_at, updated_at, is_deleted) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, COALESCE($9, NOW()), COALESCE($10, NOW()), $11)";
    // An unnamed statement with no parameter types, so the server infers each type from its
    // column. The result is cleared without being checked, so a preparation failure shows up at
    // the first execution.
    PGresult* p = PQprepare(db.c, "", sql, 11, nullptr);
    PQclear(p);
    for (int i = 1; i <= tags; ++i) {
        const Record row = tag_row(i);
        std::vector<std::string> texts;
        for (const char* col : kTagColumns) {
            const Value& v = row.get(col);
            // Text values are sent as they are and everything else as JSON text: true as true, 0.5
            // as 0.5, description as a JSON object.
            texts.push_back(v.is_text() ? v.as_text() : vorn::json::write(v));
        }
        const char* values[11];
        for (size_t k = 0; k < 11; ++k) values[k] = texts[k].c_str();
        // A synchronous call: each row waits for its reply before the next is sent, which gives
        // one round trip per row.
        PGresult* r = PQexecPrepared(db.c, "", 11, values, nullptr, nullptr, 0);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok) throw std::runtime_error(std::string("per-row insert: ") + PQerrorMessage(db.c));
    }
    db.exec("COMMIT");
    return since(t0);
}

// Crosses the pipe as raw bytes, which works because every field is trivially copyable and both
// ends are the same forked program. peak_kb is filled by the parent from wait4, not by the child.
struct ChildFigures {
    double total_s = 0;
    double load_s = 0;  // reading and parsing the document
    double tags_s = 0;
    long long imported = 0;
    long peak_kb = 0;
};

// Runs import_config_only in a child process; the tags stage is timed from
// its header line to its result line.
ChildFigures run_import(const std::string& dbname, const std::string& file) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ChildFigures f;
        // tags_start keeps its default value until the tags header line is seen.
        Clock::time_point start = Clock::now(), tags_start{};
        // rfind(prefix, 0) == 0 is a starts-with test. load_s ends at the line that reports a
        // successful load, and tags_s runs from the tags header line to the tags result line.
        vorn::ScopedLineSink sink([&](std::string_view line) {
            if (line.rfind("✓ 成功加载", 0) == 0) f.load_s = since(start);
            if (line == "--- 导入 tags 表 ---") tags_start = Clock::now();
            if (line.rfind("✓ tags", 0) == 0) f.tags_s = since(tags_start);
        });
        try {
            Conn db(dbname);
            // Reset after connecting, so connection time counts in neither total_s nor load_s (the
            // sink captures start by reference).
            start = Clock::now();
            const Record result = ingestor::import_config_only(db.c, file, true);
            f.total_s = since(start);
            if (result.get("status").text_or("") != "success") {
                std::fprintf(stderr, "import failed: %s\n", result.repr().c_str());
                // _exit ends the child at once, so it never goes on to run the parent's remaining
                // benchmark steps.
                _exit(1);
            }
            f.imported = result.get("total_records").int_or(0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "import failed: %s\n", e.what());
            _exit(1);
        }
        // A short write ends the child with status 2, which the parent treats as failure.
        if (write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(2);
        _exit(0);
    }
    // The parent closes its write end so that read returns 0 when the child exits without writing,
    // rather than blocking.
    close(fds[1]);
    ChildFigures f;
    const ssize_t got = read(fds[0], &f, sizeof f);
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    // wait4 returns the child's own resource usage. ru_maxrss is its peak resident size in
    // kilobytes on Linux, and it covers reading and parsing the document.
    wait4(pid, &status, 0, &usage);
    // Anything other than a complete struct and exit status 0 counts as failure, including exits 1
    // and 2 from the child.
    if (got != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the import child failed");
    f.peak_kb = usage.ru_maxrss;
    return f;
}

// vorn-import on one file into `dbname` (connection from the environment):
// wall time, exit status and peak resident memory of the program.
struct ProgramFigures {
    double wall_s = 0;
    // Stays -1 only if the process is never waited for; otherwise it holds the exit code, or 128
    // plus the signal number, which is vorn-import's own convention for interruption.
    int status = -1;
    long peak_kb = 0;
};

ProgramFigures run_vorn_import(const std::string& dbname, const std::string& file, const std::string& log) {
    // Only the file and the database are given; host, port, user and password reach vorn-import
    // through the inherited environment.
    std::vector<std::string> args{VORN_IMPORT_BIN, "--export-file", file, "--dbname", dbname};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output goes to a log file that is truncated on each run; the dup2 after it also
    // sends standard error there, and it must come after the open for descriptor 1 to exist.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Taken before the spawn, so the wall time includes process start-up.
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, VORN_IMPORT_BIN, &fa, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start vorn-import");
    posix_spawn_file_actions_destroy(&fa);
    ProgramFigures f;
    int st = 0;
    struct rusage usage {};
    wait4(pid, &st, 0, &usage);
    f.wall_s = since(t0);
    f.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    f.peak_kb = usage.ru_maxrss;
    return f;
}

// The configuration export of `dbname` into `dir`, run in a child process:
// the memory it takes must not count as vorn-import's, and a child started
// later reports at least the peak its parent had. Returns the document's path.
std::string export_in_child(const std::string& dbname, const std::string& dir) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        try {
            Conn src(dbname);
            vorn::ScopedLineSink quiet([](std::string_view) {});
            const Record exported = packager::export_vorn_config(src.c, dir);
            if (exported.get("status").text_or("") != "success") _exit(1);
            const std::string file = exported.get("output_file").as_text();
            // The path is written without a terminator; the parent reads until end of file to get
            // all of it.
            if (write(fds[1], file.data(), file.size()) != static_cast<ssize_t>(file.size())) _exit(2);
        } catch (const std::exception&) {
            _exit(1);
        }
        _exit(0);
    }
    // The parent closes its write end so its read loop sees end of file once the child exits.
    close(fds[1]);
    std::string file;
    char block[512];
    ssize_t got;
    while ((got = read(fds[0], block, sizeof block)) > 0) file.append(block, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // An empty path also counts as failure, which covers a child that exited 0 without writing
    // anything.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || file.empty()) throw std::runtime_error("export failed");
    return file;
}

// Documents written by the configuration export, imported by vorn-import.
int exporter_documents(const std::vector<int>& counts, bool keep) {
    int rc = 0;
    // Connected to the postgres database because a database cannot be created or dropped while
    // connected to it.
    Conn admin("postgres");
    for (const int tags : counts) {
        // The process id and N keep names apart across concurrent runs and across counts; for
        // example pid 4242 and N = 100000 give vorn_cfgexp_4242_100000_src and _dst.
        const std::string base = "vorn_cfgexp_" + std::to_string(getpid()) + "_" + std::to_string(tags);
        const fs::path dir = fs::temp_directory_path() / base;
        fs::create_directories(dir);
        admin.exec("CREATE DATABASE " + base + "_src TEMPLATE vorn_template");
        admin.exec("CREATE DATABASE " + base + "_dst TEMPLATE vorn_template");
        try {
            Conn src(base + "_src");
            src.exec("INSERT INTO units (unit_id, unit_name) SELECT g, 'u' || g FROM generate_series(1, 10) g");
            src.exec("INSERT INTO metrics (metric_id, metric_name, unit_id) SELECT g, 'm' || g, 1 + g % 10 "
                     "FROM generate_series(1, 50) g");
            src.exec("INSERT INTO sources (source_id, source_name) SELECT g, 's' || g FROM generate_series(1, 20) g");
            // Unlike document(), each description has three entries (rank is added), and
            // created_at and updated_at are left to the table.
            src.exec("INSERT INTO tags (tag_id, tag_name, metric_id, positive_error, negative_error, source_id, "
                     "source_tagname, description, is_deleted) "
                     "SELECT g, 'PLANT_A.UNIT' || g % 97 || '.TI_' || g, 1 + g % 50, 0.5, -0.25, 1 + g % 20, "
                     "'ns=2;s=Channel1.Device' || g % 20 || '.Tag' || g, "
                     "jsonb_build_object('说明', '锅炉温度测点 ' || g, 'area', 'A' || g % 7, 'rank', g % 10), "
                     "g % 50 = 0 FROM generate_series(1, " + std::to_string(tags) + ") g");
            const std::string file = export_in_child(base + "_src", dir.string());
            const ProgramFigures f = run_vorn_import(base + "_dst", file, (dir / "import.log").string());
            Conn dst(base + "_dst");
            // Success needs exit status 0 and every tag in the target; a failed count (-1) also
            // marks the run as failed.
            const bool complete = f.status == 0 && dst.count("tags") == tags;
            std::printf("exporter's document, %d tags: %.1f MB; vorn-import %.2f s, peak memory %.1f MB%s\n", tags,
                        static_cast<double>(fs::file_size(file)) / 1e6, f.wall_s,
                        static_cast<double>(f.peak_kb) / 1024.0, complete ? "" : " (FAILED)");
            if (!complete) rc = 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "benchmark failed: %s\n", e.what());
            rc = 1;
        }
        if (!keep) {
            admin.exec("DROP DATABASE IF EXISTS " + base + "_src");
            admin.exec("DROP DATABASE IF EXISTS " + base + "_dst");
            fs::remove_all(dir);
        }
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    int tags = 100000;
    bool keep = false;
    std::vector<int> exporter_counts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tags") == 0 && i + 1 < argc) tags = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--keep") == 0) keep = true;
        else if (std::strcmp(argv[i], "--exporter") == 0 && i + 1 < argc) {
            // Splits a comma-separated list: "100000,500000" gives 100000, then the comma is
            // skipped, then 500000.
            for (const char* p = argv[++i]; *p;) {
                char* end = nullptr;
                exporter_counts.push_back(static_cast<int>(std::strtol(p, &end, 10)));
                p = *end == ',' ? end + 1 : end;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--tags N] [--keep] [--exporter N,M,...]\n", argv[0]);
            return 2;
        }
    }
    // Exporter mode replaces the default benchmark entirely, so --tags has no effect in it.
    if (!exporter_counts.empty()) {
        try {
            return exporter_documents(exporter_counts, keep);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "benchmark failed: %s\n", e.what());
            return 1;
        }
    }
    const std::string dbname = "vorn_cfgbench_" + std::to_string(getpid());
    const fs::path dir = fs::temp_directory_path() / dbname;
    try {
        fs::create_directories(dir);
        Conn admin("postgres");
        admin.exec("CREATE DATABASE " + dbname + " TEMPLATE vorn_template");
        int rc = 0;
        try {
            const std::string file = (dir / "config.json").string();
            {
                // The document text is built in an inner scope and released once it has been
                // written.
                const std::string text = vorn::json::write(document(tags), vorn::json::indented(2));
                std::ofstream(file, std::ios::binary) << text;
            }
            std::printf("configuration document: %d tags, %.1f MB\n", tags,
                        static_cast<double>(fs::file_size(file)) / 1e6);

            const ChildFigures f = run_import(dbname, file);
            Conn db(dbname);
            std::printf("import_config_only (read, parse, four tables, clearing on): %.2f s, %lld rows\n", f.total_s,
                        f.imported);
            std::printf("  reading and parsing the document: %.2f s\n", f.load_s);
            // Rows per second is tags divided by the tags stage alone; for example 100,000 tags in
            // 2.0 s give 50,000 rows/s.
            std::printf("  tags stage: %.2f s, %.0f rows/s (per-row statements, pipelined, one transaction)\n",
                        f.tags_s, tags / f.tags_s);
            std::printf("  peak memory of the import process: %.1f MB\n", static_cast<double>(f.peak_kb) / 1024.0);
            if (db.count("tags") != tags) throw std::runtime_error("tags not all imported");

            // Runs on the same database: it deletes the imported rows and inserts them again.
            const double round_trips = per_row_round_trips(db, tags);
            std::printf("floor 1, one statement and one round trip per row (libpq, one transaction): %.2f s, %.0f rows/s\n",
                        round_trips, tags / round_trips);

            const std::string script = (dir / "tags.sql").string();
            write_psql_script(script, tags);
            const auto t0 = Clock::now();
            // -X skips the psqlrc file and ON_ERROR_STOP=1 makes psql exit non-zero on the first
            // error, which std::system reports; the connection comes from the environment.
            const std::string command = "psql -X -q -v ON_ERROR_STOP=1 -d " + dbname + " -f " + script + " > /dev/null";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("psql failed");
            // Includes psql's start-up and connection time as well as the INSERT itself.
            const double psql_s = since(t0);
            std::printf("floor 2, one multi-row INSERT through psql (%.1f MB of SQL): %.2f s, %.0f rows/s\n",
                        static_cast<double>(fs::file_size(script)) / 1e6, psql_s, tags / psql_s);
            if (db.count("tags") != tags) throw std::runtime_error("psql did not insert every tag");
            // A value above 1 means the import's tags stage was slower; for example 3.0 s against
            // 1.5 s prints 2.00x.
            std::printf("per-row import against the multi-row INSERT: %.2fx its time\n", f.tags_s / psql_s);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "benchmark failed: %s\n", e.what());
            rc = 1;
        }
        // With --keep the database and the directory are left in place for inspection, even after
        // a failure.
        if (!keep) {
            admin.exec("DROP DATABASE IF EXISTS " + dbname);
            fs::remove_all(dir);
        }
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
