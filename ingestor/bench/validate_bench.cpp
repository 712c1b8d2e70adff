// Benchmark: detailed validation of a package of 20 million rows, beside the
// time NumPy takes to load every array of it, and the peak memory of the
// validation against the size of the largest array file.
//
//   ingestor_validate_bench [ROWS [CHUNKS]] [--package PATH]
//
// Without --package the package is written by NumPy (tests/numpy_package.py)
// into a temporary folder.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "ingestor/package.h"
#include "vorn/linesink.h"

namespace {

// Wall-clock seconds since t0, measured on the monotonic steady clock.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ru_maxrss is the process's peak resident size so far, in kilobytes on Linux, so dividing by 1024
// gives MB. It is a high-water mark, so each later reading is at least as large as any earlier
// one.
double peak_rss_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Flushing first makes this process's buffered lines appear before the child's output. Returns the
// raw system() status; the callers treat any nonzero value as failure.
int run(const std::string& command) {
    std::fflush(stdout);
    return std::system(command.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    long long rows = 20'000'000;
    int chunks = 20;
    std::string package;
    int positional = 0;
    // "--package" takes the next argument as the path. The first other argument sets rows and
    // every later one sets chunks. atoll and atoi give 0 for text that is not a number.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--package" && i + 1 < argc) package = argv[++i];
        else if (positional++ == 0) rows = std::atoll(a.c_str());
        else chunks = std::atoi(a.c_str());
    }
    // Holds the generated package's temporary folder alive until main returns.
    std::optional<ingestor::TempFolder> dir;
    if (package.empty()) {
        dir.emplace("ingestor_bench_");
        package = (dir->path() / "bench.zip").string();
        std::printf("writing a package of %lld rows in %d array files with NumPy...\n", rows, chunks);
        const auto t0 = std::chrono::steady_clock::now();
        if (run("/usr/bin/python3 " INGESTOR_TESTS_DIR "/numpy_package.py " + package + " " + std::to_string(rows) +
                " " + std::to_string(chunks) + " 100 noisy") != 0)
            return 1;
        std::printf("  written in %.1f s\n", seconds_since(t0));
    }

    // Sizes come from the zip directory alone; the block scope closes the reader before any RSS is
    // read.
    std::uint64_t largest = 0;
    std::uint64_t total = 0;
    {
        const ingestor::ZipReader zip(package);
        for (const auto& m : zip.members()) {
            total += m.size;
            if (m.name.ends_with(".npz")) largest = std::max(largest, m.size);
        }
    }
    std::printf("package: %s\n  inflated members %.1f MB, largest array file %.1f MB inflated\n", package.c_str(),
                static_cast<double>(total) / 1048576.0, static_cast<double>(largest) / 1048576.0);
    const double rss_before = peak_rss_mb();

    // The sink's callback ignores each line, so the validations' running log is not printed. The
    // sink stays installed until main returns.
    vorn::ScopedLineSink quiet([](std::string_view) {});
    auto t0 = std::chrono::steady_clock::now();
    // The quick pass runs first, then the detailed one, which also loads the first three array
    // files. Each is timed on its own.
    const vorn::Record quick = ingestor::validate_export_package(package, false);
    const double quick_s = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    const vorn::Record detailed = ingestor::validate_export_package(package, true);
    const double detailed_s = seconds_since(t0);
    // Peak RSS covering both validations, to compare with the largest array file's inflated size
    // printed above.
    const double rss_validation = peak_rss_mb();

    // The loader over every array file, as NumPy is timed below.
    t0 = std::chrono::steady_clock::now();
    // Each member's bytes are released at the end of its iteration, so peak memory follows the
    // largest file rather than the sum. loaded adds up the row counts.
    size_t loaded = 0;
    {
        const ingestor::ZipReader zip(package);
        for (const auto& m : zip.members()) {
            if (!m.name.ends_with(".npz")) continue;
            const std::string bytes = zip.read(m.index, m.size);
            loaded += ingestor::load_npz_file(ingestor::NpzBuffer{bytes}).size();
        }
    }
    const double load_all_s = seconds_since(t0);
    const double rss_load_all = peak_rss_mb();

    std::printf("quick validation:    %.2f s  (%s)\n", quick_s, quick.get("overall_status").as_text().c_str());
    std::printf("detailed validation: %.2f s  (%s)\n", detailed_s, detailed.get("overall_status").as_text().c_str());
    std::printf("load_npz_file over every array file: %.2f s, %zu rows\n", load_all_s, loaded);
    std::printf("peak RSS: %.1f MB before, %.1f MB after the validations, %.1f MB after loading every file one by one\n",
                rss_before, rss_validation, rss_load_all);
    std::printf("NumPy loading every array of the package:\n");
    // Exit status is 0 only when the NumPy loading script succeeds.
    return run("/usr/bin/python3 " INGESTOR_BENCH_DIR "/numpy_load.py " + package) == 0 ? 0 : 1;
}
