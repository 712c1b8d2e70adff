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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ingestor/series.h"
#include "vorn/options.h"

namespace {

const char* kUsage =
    "Usage: vorn-import [OPTIONS]\n"
    "Checks an export package and imports it into an existing database of the family:\n"
    "configuration tables, then the time series (compressed after each file), then the\n"
    "continuous aggregates. A configuration document (.json, such as the config/*.json\n"
    "of a package) is checked as such and imported configuration-only.\n"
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

bool parse_bool(const std::string& text, bool& out) {
    if (text == "true" || text == "1" || text == "yes") out = true;
    else if (text == "false" || text == "0" || text == "no") out = false;
    else return false;
    return true;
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

    using vorn::cli::UsageError;
    ingestor::ImportSettings s;
    ingestor::TargetDbConfig& db = s.target_db_config;
    db.host = vorn::cli::env_or("PGHOST", db.host);
    db.user = vorn::cli::env_or("PGUSER", db.user);
    db.dbname = vorn::cli::env_or("PGDATABASE", db.dbname);
    std::string port_text = vorn::cli::env_or("PGPORT", std::to_string(db.port));

    const vorn::cli::OptionNames names{
        {"--export-file", "--host", "--port", "--user", "--dbname", "--batch-size", "--import-type"},
        {"--clear-config-tables", "--clear-tsdata"}};
    const auto take = [&](const std::string& key, const std::optional<std::string>& value) {
        if (key == "--clear-config-tables" || key == "--clear-tsdata") {
            bool flag = true;
            if (value && !parse_bool(*value, flag)) throw UsageError("invalid value for " + key + ": " + *value);
            (key == "--clear-tsdata" ? s.import_options.clear_tsdata : s.import_options.clear_config_tables) = flag;
        } else if (key == "--export-file") {
            s.export_file = *value;
        } else if (key == "--host") {
            db.host = *value;
        } else if (key == "--port") {
            port_text = *value;
        } else if (key == "--user") {
            db.user = *value;
        } else if (key == "--dbname") {
            db.dbname = *value;
        } else if (key == "--import-type") {
            s.import_options.import_type = *value;
        } else if (const auto n = vorn::cli::number_in(*value, 1, kMaxBatchSize)) {
            s.import_options.batch_size = *n;
        } else {
            throw UsageError("invalid batch size " + *value);
        }
    };
    try {
        if (!vorn::cli::read_options(std::vector<std::string>(argv + 1, argv + argc), names, take)) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        db.port = vorn::cli::port_number(port_text);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vorn-import: %s\n(see vorn-import --help)\n", e.what());
        return kUsageError;
    }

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
