// vorn-export: runs the package writer's self-test once, a complete export of
// the fixed window 2025-07-25 08:00:00 to 2025-08-01 08:00:00.
//
// Settings come from options, else from the libpq environment, else the
// defaults. The password is taken only from PGPASSWORD or the password file,
// which the client library reads itself.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packager/packager.h"
#include "vorn/linesink.h"
#include "vorn/options.h"

namespace {

const char* kUsage =
    "Usage: vorn-export [OPTIONS]\n"
    "Exports the configuration tables and the time series of the window\n"
    "2025-07-25 08:00:00 to 2025-08-01 08:00:00 of one database into an export package.\n"
    "\n"
    "Options:\n"
    "  --host HOST          server host (PGHOST, default localhost)\n"
    "  --port PORT          server port (PGPORT, default 5432)\n"
    "  --user USER          user name (PGUSER, default postgres)\n"
    "  --dbname NAME        database to export (PGDATABASE, default vorn_default)\n"
    "  --output-dir DIR     directory of the package (default optimized_exports)\n"
    "  --help               show this text\n"
    "\n"
    "The password is read from PGPASSWORD or the libpq password file; there is no option for it.\n"
    "Exit status: 0 when the export succeeded, 1 when it failed, 2 on a usage error,\n"
    "128 + the signal number when SIGINT or SIGTERM interrupted it (its temporary files are removed).\n"
    "An interrupt that comes once the package has its final name no longer stops the export:\n"
    "the package stays and the exit status is 0.\n";

// The running log goes to standard output; its failure lines also go to
// standard error, so that a caller watching only that stream sees them.
void log_to_stdout_and_failures_to_stderr(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
    for (std::string_view mark : {"✗", "错误信息: ", "测试过程中发生错误: "}) {
        if (line.starts_with(mark)) {
            std::fwrite(whole.data(), 1, whole.size(), stderr);
            break;
        }
    }
}

std::atomic<int> g_interrupted{0};

// SIGINT and SIGTERM are blocked in every thread and taken here: the first one
// stops the export, which removes its temporary files on its way out; a second
// one ends the process at once.
void watch_interrupts(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (g_interrupted.exchange(sig) != 0) _exit(128 + sig);
        packager::request_cancel();
    }
}

}  // namespace

int main(int argc, char** argv) {
    packager::SelfTestSettings s;
    s.host = vorn::cli::env_or("PGHOST", "localhost");
    s.user = vorn::cli::env_or("PGUSER", "postgres");
    s.dbname = vorn::cli::env_or("PGDATABASE", "vorn_default");
    std::string port_text = vorn::cli::env_or("PGPORT", std::to_string(s.port));

    const auto take = [&](const std::string& key, const std::optional<std::string>& value) {
        if (key == "--host") s.host = *value;
        else if (key == "--port") port_text = *value;
        else if (key == "--user") s.user = *value;
        else if (key == "--dbname") s.dbname = *value;
        else s.output_dir = *value;
    };
    try {
        if (!vorn::cli::read_options(std::vector<std::string>(argv + 1, argv + argc),
                                     {{"--host", "--port", "--user", "--dbname", "--output-dir"}, {}}, take)) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        s.port = vorn::cli::port_number(port_text);
    } catch (const vorn::cli::UsageError& e) {
        std::fprintf(stderr, "vorn-export: %s\n%s", e.what(), kUsage);
        return 2;
    }
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
    std::thread(watch_interrupts, interrupts).detach();

    vorn::ScopedLineSink sink(log_to_stdout_and_failures_to_stderr);
    int status = 1;
    try {
        status = packager::test_export_complete_vorn_optimized(s) ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    // An interrupt that came after the package took its name did not stop the
    // export: it succeeded, and the program says so.
    if (const int sig = g_interrupted.load(); sig != 0 && status != 0) {
        vorn::log_line("✗ 导出被中断，临时文件已清理");
        return 128 + sig;
    }
    return status;
}
