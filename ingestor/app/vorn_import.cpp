// vorn-import: imports one export package (or configuration document) into an
// existing database of the family, without the GUI.
//
// Settings come from options, else from the libpq environment, else the
// defaults. The password is taken only from PGPASSWORD or the password file,
// which the client library reads itself.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "ingestor/series.h"

namespace {

const char* kUsage =
    "Usage: vorn-import [OPTIONS]\n"
    "Checks an export package and imports it into an existing database of the family:\n"
    "configuration tables, then the time series (compressed after each file), then the\n"
    "continuous aggregates.\n"
    "\n"
    "Options:\n"
    "  --export-file PATH           package (.zip) or configuration document (.json)\n"
    "                               (default optimized_exports/vorn_complete_export_20250803_215725.zip)\n"
    "  --host HOST                  server host (PGHOST, default localhost)\n"
    "  --port PORT                  server port (PGPORT, default 5432)\n"
    "  --user USER                  user name (PGUSER, default postgres)\n"
    "  --dbname NAME                target database (PGDATABASE, default vorn_import_test10)\n"
    "  --clear-config-tables[=BOOL] empty each configuration table before filling it (default false)\n"
    "  --clear-tsdata[=BOOL]        empty tsdata before the time series (default false)\n"
    "  --batch-size N               rows per COPY batch, 1 to 10000000 (default 50000)\n"
    "  --import-type TYPE           auto, complete or config_only (default auto)\n"
    "  --help                       show this text\n"
    "\n"
    "The password is read from PGPASSWORD or the libpq password file; there is no option for it.\n"
    "Exit status: 0 when the import succeeded, 1 when it failed, 2 on a usage error,\n"
    "128 + the signal number when it was interrupted (SIGINT, SIGTERM).\n";

constexpr int kUsageError = 2;
constexpr std::int64_t kMaxBatchSize = 10'000'000;
// How long an interrupted import may take to stop before the program leaves.
constexpr int kStopGraceSeconds = 10;

std::atomic<int> g_signal{0};

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

bool parse_int(const std::string& text, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    if (text.empty() || text.size() > 12) return false;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_bool(const std::string& text, bool& out) {
    if (text == "true" || text == "1" || text == "yes") out = true;
    else if (text == "false" || text == "0" || text == "no") out = false;
    else return false;
    return true;
}

int usage_error(const std::string& text) {
    std::fprintf(stderr, "vorn-import: %s\n(see vorn-import --help)\n", text.c_str());
    return kUsageError;
}

// SIGINT and SIGTERM are taken by a thread of their own: the first asks the
// import to stop (it then removes its temporary directory and the program
// exits with 128 + signal); a second signal, or an import that does not stop
// within the grace time, removes the temporary directories at once and exits.
void start_signal_watcher(const sigset_t& set) {
    std::thread([set] {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return;
        g_signal.store(sig);
        std::fputs("vorn-import: 收到中断信号，正在停止导入...\n", stderr);
        ingestor::interrupt_import();
        ingestor::cancel_running_statement();
        const struct timespec grace {kStopGraceSeconds, 0};
        siginfo_t info;
        sigtimedwait(&set, &info, &grace);
        ingestor::remove_import_temp_dirs();
        std::fflush(stdout);
        _exit(128 + sig);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    ingestor::ImportSettings s;
    s.target_db_config.host = env_or("PGHOST", s.target_db_config.host);
    s.target_db_config.user = env_or("PGUSER", s.target_db_config.user);
    s.target_db_config.dbname = env_or("PGDATABASE", s.target_db_config.dbname);
    std::string port_text = env_or("PGPORT", std::to_string(s.target_db_config.port));

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::string key(arg), value;
        bool has_value = false;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            key = std::string(arg.substr(0, eq));
            value = std::string(arg.substr(eq + 1));
            has_value = true;
        }
        if (key == "--clear-config-tables" || key == "--clear-tsdata") {
            bool flag = true;
            if (has_value && !parse_bool(value, flag)) return usage_error("invalid value for " + key + ": " + value);
            (key == "--clear-tsdata" ? s.import_options.clear_tsdata : s.import_options.clear_config_tables) = flag;
            continue;
        }
        const bool known = key == "--export-file" || key == "--host" || key == "--port" || key == "--user" ||
                           key == "--dbname" || key == "--batch-size" || key == "--import-type";
        if (!known) return usage_error("unknown option " + key);
        if (!has_value) {
            if (i + 1 >= argc) return usage_error(key + " needs a value");
            value = argv[++i];
        }
        if (key == "--export-file") s.export_file = value;
        else if (key == "--host") s.target_db_config.host = value;
        else if (key == "--port") port_text = value;
        else if (key == "--user") s.target_db_config.user = value;
        else if (key == "--dbname") s.target_db_config.dbname = value;
        else if (key == "--import-type") s.import_options.import_type = value;
        else if (!parse_int(value, 1, kMaxBatchSize, s.import_options.batch_size))
            return usage_error("invalid batch size " + value);
    }
    std::int64_t port = 0;
    if (!parse_int(port_text, 1, 65535, port)) return usage_error("invalid port " + port_text);
    s.target_db_config.port = static_cast<int>(port);

    start_signal_watcher(set);
    int status = 1;
    try {
        status = ingestor::run_standalone(s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    std::fflush(stdout);
    if (const int sig = g_signal.load()) return 128 + sig;
    return status;
}
