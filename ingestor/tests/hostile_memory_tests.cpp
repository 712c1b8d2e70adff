// Every hostile file of tests/data is refused with a clear error while the
// process stays under 1 GiB. Each file is read in a child process, along every
// route a package takes (detailed validation, unpacking, loading each array
// file, parsing each JSON document), and the child's peak resident memory is
// read from wait4(): no timing, and it works under AddressSanitizer too (which
// reserves terabytes of address space, so no address-space limit is set there).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "ingestor/config_import.h"
#include "ingestor/package.h"
#include "test_files.h"
#include "vorn/linesink.h"

namespace {

namespace fs = std::filesystem;

constexpr long kMemoryBoundKiB = 1L << 20;  // 1 GiB
// Outside the sanitizer build a runaway stops at this address-space limit
// instead of taking the machine's memory; the assertion is the peak RSS.
constexpr rlim_t kSafetyAddressSpace = rlim_t{3} << 30;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The refusals of one attempt, one per line ("" when nothing was refused).
using Attempt = std::string (*)(const std::string& path);

std::string refusal_of(const std::exception& e) { return std::string(e.what()) + "\n"; }

std::string load_array_file(const std::string& path) {
    try {
        ingestor::load_npz_file(path);
    } catch (const ingestor::Error& e) {
        return refusal_of(e);
    }
    return "";
}

// A JSON document along every route one takes: checked as a configuration
// document, imported configuration-only (it is refused before the missing
// connection is used), and read whole as the metadata is.
std::string take_document(const std::string& path) {
    std::string refusals;
    {
        vorn::ScopedLineSink quiet([](std::string_view) {});
        const vorn::Record r = ingestor::validate_config_document(path);
        for (const vorn::Value& v : r.get("config_data").as_record().get("errors").as_list())
            refusals += v.as_text() + "\n";
        const vorn::Record imported = ingestor::import_config_only(nullptr, path);
        if (imported.get("status").as_text() == "error") refusals += imported.get("error").as_text() + "\n";
    }
    try {
        ingestor::read_json_file(path);
    } catch (const ingestor::Error& e) {
        refusals += refusal_of(e);
    }
    return refusals;
}

// A package as the import takes it: detailed validation (its errors and
// recommendations), then every member unpacked, each array file loaded and
// each JSON document taken as take_document() takes it.
std::string take_package(const std::string& path) {
    std::string refusals;
    {
        vorn::ScopedLineSink quiet([](std::string_view) {});
        const vorn::Record r = ingestor::validate_export_package(path, true);
        if (r.get("overall_status").as_text() == "error")
            for (const vorn::Value& v : r.get("recommendations").as_list()) refusals += v.as_text() + "\n";
        for (const char* step : {"metadata", "config_data", "tsdata_files"})
            for (const vorn::Value& v : r.get(step).as_record().get("errors").as_list()) refusals += v.as_text() + "\n";
    }
    try {
        const ingestor::ZipReader zip(path);
        ingestor::TempFolder dir("ingestor_hostile_");
        for (const ingestor::ZipMember& m : zip.members()) {
            const std::string file = zip.extract(m.index, dir.path()).string();
            if (file.ends_with(".npz")) refusals += load_array_file(file);
            else if (file.ends_with(".json")) refusals += take_document(file);
        }
    } catch (const ingestor::Error& e) {
        refusals += refusal_of(e);
    }
    return refusals;
}

struct Outcome {
    std::string refusals;
    long peak_kib = 0;
    int status = 0;
};

// Runs the attempt in a child process; its refusals come back through a pipe.
Outcome in_child(Attempt attempt, const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        if (!kSanitized) {
            const rlimit limit{kSafetyAddressSpace, kSafetyAddressSpace};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        int code = 0;
        std::string out;
        try {
            out = attempt(path);
        } catch (const std::exception& e) {
            out = std::string("unexpected: ") + e.what();
            code = 2;
        }
        for (size_t done = 0; done < out.size();) {
            const ssize_t w = ::write(fds[1], out.data() + done, out.size() - done);
            if (w <= 0) _exit(3);
            done += static_cast<size_t>(w);
        }
        _exit(code);
    }
    ::close(fds[1]);
    Outcome o;
    char block[4096];
    ssize_t got;
    while ((got = ::read(fds[0], block, sizeof block)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        o.refusals.append(block, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    rusage usage{};
    int status = 0;
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    o.status = status;
    o.peak_kib = usage.ru_maxrss;
    return o;
}

TEST(HostileFiles, EveryOneRefusedWithinOneGiB) {
    // Each file of the folder with a part of the text it is refused with.
    const std::map<std::string, std::string> refusals = {
        {"bomb_bzip2.zip", "member compressed beyond the allowed ratio: tsdata/bomb.npz"},
        {"bomb_json_string.zip", "配置数据读取失败: JSON 解析失败: 第 8388681 字节: 字符串超过 8388608 字节"},
        {"bomb_json_values.zip", "行以外的内容超过 100000 个值"},
        {"bomb_time_stamp.zip", "tag_id.npy: holds 10 elements, expected 402653184 or 1"},
        {"deep.json", "嵌套超过 256 层"},
        {"deep_metadata.zip", "嵌套超过 256 层"},
        {"duplicate_names.zip", "cannot create"},
        {"lying_size.zip", "declared size"},
        {"npy_bad_magic.npz", "bad magic"},
        {"npy_eval.npz", "expected a quoted text"},
        {"npy_extra_key.npz", "unexpected key 'evil'"},
        {"npy_huge_shape.npz", "shape announces 8000000000000 data bytes"},
        {"npy_long_header.npz", "header longer than 10000 bytes"},
        {"npy_object.npz", "object arrays are not read"},
        {"npy_overflow_shape.npz", "shape too large"},
        {"npy_version_9.npz", "unsupported version 9.0"},
        {"slip_absolute.zip", "unsafe member name (absolute path)"},
        {"slip_backslash.zip", "unsafe member name (backslash)"},
        {"slip_dotdot.zip", "unsafe member name (dot component)"},
        {"slip_drive.zip", "unsafe member name (drive letter or colon)"},
        {"slip_nested_dotdot.zip", "unsafe member name (dot component)"},
        {"slip_symlink.zip", "member is a symbolic link"},
        {"truncated.zip", "Not a zip archive"},
        {"truncated_member.npz", "time_stamp.npy: invalid NPY header: shape announces 8000 data bytes"},
    };
    size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(INGESTOR_TEST_DATA)) {
        const std::string name = entry.path().filename().string();
        const std::string ext = entry.path().extension().string();
        if (ext != ".zip" && ext != ".npz" && ext != ".json") continue;
        SCOPED_TRACE(name);
        ++seen;
        const auto expected = refusals.find(name);
        ASSERT_NE(expected, refusals.end()) << "a hostile file without its expected refusal";
        const Attempt attempt = ext == ".zip" ? take_package : ext == ".npz" ? load_array_file : take_document;
        const Outcome o = in_child(attempt, entry.path().string());
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.refusals;
        EXPECT_NE(o.refusals.find(expected->second), std::string::npos) << o.refusals;
        EXPECT_LT(o.peak_kib, kMemoryBoundKiB) << "peak RSS " << o.peak_kib << " KiB";
        std::printf("  %-24s peak RSS %7ld KiB\n", name.c_str(), o.peak_kib);
    }
    EXPECT_EQ(seen, refusals.size());
    EXPECT_FALSE(fs::exists("/tmp/vorn_pwned"));
    EXPECT_FALSE(fs::exists("/tmp/vorn_escaped.txt"));
}

}  // namespace
