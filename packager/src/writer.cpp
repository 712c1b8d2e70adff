// The export package writer.
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>

#include "deflate.h"
#include "internal.h"
#include "package.h"
#include "vorn/jsontext.h"
#include "vorn/linesink.h"

namespace packager {

namespace fs = std::filesystem;
using vorn::List;
using vorn::Record;
using vorn::Value;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Counts distinct tags. If max − min + 1 is at most 2^26, a bitmap with one bit per value in that
// span (at most 8 MiB) marks each tag relative to the minimum: tags {5, 7, 5} give span 3, bits 0
// and 2, and count 2. Wider spans copy and sort instead, and an empty list gives 0.
std::int64_t unique_count(const std::vector<std::int32_t>& tags) {
    if (tags.empty()) return 0;
    const auto [lo, hi] = std::minmax_element(tags.begin(), tags.end());
    // Computed in 64 bits, so even the span from INT32_MIN to INT32_MAX does not overflow.
    const std::int64_t span = static_cast<std::int64_t>(*hi) - *lo + 1;
    if (span <= (std::int64_t(1) << 26)) {
        std::vector<std::uint64_t> seen(static_cast<size_t>((span + 63) / 64));
        std::int64_t n = 0;
        for (auto t : tags) {
            const auto k = static_cast<std::uint64_t>(static_cast<std::int64_t>(t) - *lo);
            std::uint64_t& w = seen[k >> 6];
            const std::uint64_t bit = std::uint64_t(1) << (k & 63);
            if (!(w & bit)) {
                w |= bit;
                ++n;
            }
        }
        return n;
    }
    std::vector<std::int32_t> sorted(tags);
    std::sort(sorted.begin(), sorted.end());
    return std::unique(sorted.begin(), sorted.end()) - sorted.begin();
}

// The helper thread's result for one chunk. npz_size is the NPZ's size before the outer deflate,
// and seconds is the time encode_chunk took, which is added to the npz stage total when the chunk
// is reported.
struct EncodedChunk {
    std::uint64_t npz_size = 0;
    detail::Deflated outer;  // the NPZ deflated once more for the package
    std::int64_t unique_tags = 0;
    double seconds = 0;
};

// Builds the NPZ of a chunk in memory and deflates it for the package; the
// rows are released as soon as the NPZ exists, the NPZ once it is deflated.
EncodedChunk encode_chunk(std::shared_ptr<ChunkRows> rows) {
    const auto t0 = Clock::now();
    EncodedChunk e;
    e.unique_tags = unique_count(rows->tag_id);
    {
        const std::string npz = encode_npz(*rows);
        // Drops this reference to the rows right after encoding, so their memory can go while the
        // NPZ is deflated. The tag count was taken before for the same reason.
        rows.reset();
        e.npz_size = npz.size();
        e.outer = detail::deflate_memory({npz});
    }
    e.seconds = seconds_since(t0);
    return e;
}

// The time spent on each chunk. At any moment at most one chunk's clock runs,
// so that the figures of neighbouring chunks never count the same instant and
// together stay within the time of the step. A chunk's clock starts with its
// heading and runs through its COPY, while its array file is still being
// built (the next chunk's COPY may run meanwhile; that chunk's clock waits for
// its heading, which follows this chunk's report) and while its member is
// stored; it stops for the chunk's report.
class ChunkClocks {
public:
    // One accumulated duration per chunk, all starting at zero. No clock runs until run is first
    // called.
    explicit ChunkClocks(size_t chunks) : spent_(chunks, Clock::duration::zero()) {}
    // Stops the clock that runs and runs chunk i's from now on.
    void run(size_t i) {
        stop();
        running_ = i;
        since_ = Clock::now();
    }
    void stop() {
        // With nothing running this only clears running_, so calling stop twice is harmless. The
        // elapsed time goes to the chunk whose clock was running.
        if (running_) spent_[*running_] += Clock::now() - since_;
        running_.reset();
    }
    double ms(size_t i) const { return std::chrono::duration<double, std::milli>(spent_[i]).count(); }

private:
    std::vector<Clock::duration> spent_;
    std::optional<size_t> running_;
    Clock::time_point since_;
};

// A fetched chunk waiting for its report. A non-empty fetch_error means its COPY failed, and rows
// == 0 means nothing to store, with encoded left invalid. Otherwise encoded yields the helper's
// result for member, with first_time and last_time taken from the first and last fetched row.
struct PendingChunk {
    size_t index = 0;
    std::string fetch_error;
    size_t rows = 0;
    double first_time = 0, last_time = 0;
    std::string file, member;
    std::future<EncodedChunk> encoded;
};

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that cannot be opened, or whose read fails, throws Error naming the path.
    if (!in || in.bad()) throw Error("无法读取文件: " + path);
    return bytes;
}

// Rejects names that could leave output_dir: any '/', '\\', NUL or '..' anywhere in the name, so
// even 'a..b' is refused.
void check_export_name(const std::string& name) {
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos || name.find("..") != std::string::npos)
        throw std::invalid_argument("导出文件名无效: 不能包含路径分隔符、NUL字符或\"..\"");
}

// Removes the run's temporary paths; returns how many were removed.
int remove_temp_paths(const std::vector<std::string>& paths) {
    int count = 0;
    for (const auto& p : paths) {
        std::error_code ec;
        // symlink_status does not follow links. Paths that are missing, unreadable or neither a
        // regular file nor a directory are skipped with no count and no log line, and a failed
        // removal is logged while the loop goes on.
        const auto st = fs::symlink_status(p, ec);
        if (ec || !(fs::is_regular_file(st) || fs::is_directory(st))) continue;
        if (fs::is_directory(st)) fs::remove_all(p, ec);
        else fs::remove(p, ec);
        if (ec) vorn::log_line("⚠ 清理临时文件失败 " + p + ": " + ec.message());
        else ++count;
    }
    return count;
}

// Moves the finished package to its final name, never over an existing file.
void move_into_place(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE fails with EEXIST instead of replacing a file that already has the name.
    // EINVAL or ENOSYS mean the call or flag is unavailable here, and link then gives the same
    // refusal because it also fails on an existing name.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without that rename: a hard link also fails on a taken name.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return;
        }
        err = errno;
    }
    // A taken name gets its own message; any other errno is reported together with both paths.
    if (err == EEXIST) throw Error("导出文件已存在，不会覆盖: " + to);
    throw Error("rename " + from + " -> " + to + ": " + std::strerror(err));
}

// The cancel request and the running export's cancel handle.
std::atomic<bool> g_cancel{false};
// Guards g_running between the export thread and request_cancel.
std::mutex g_cancel_mutex;
// The cancel handle of the most recently created live CancelRegistration. Each destructor puts
// back the one saved before it, so registrations nest.
PGcancel* g_running = nullptr;

// Makes the export's connection cancellable from another thread while alive.
class CancelRegistration {
public:
    // A null conn registers a null handle, which request_cancel skips.
    explicit CancelRegistration(PGconn* conn) : handle_(conn ? PQgetCancel(conn) : nullptr) {
        std::lock_guard<std::mutex> lock(g_cancel_mutex);
        previous_ = g_running;
        g_running = handle_;
    }
    ~CancelRegistration() {
        {
            std::lock_guard<std::mutex> lock(g_cancel_mutex);
            g_running = previous_;
        }
        // Freed only after g_running stops pointing to it, under the same mutex request_cancel
        // takes, so request_cancel cannot be using it while it is freed.
        if (handle_) PQfreeCancel(handle_);
    }
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;

private:
    PGcancel* handle_;
    PGcancel* previous_ = nullptr;
};

// The checkpoint between steps. The thrown Error reaches the export's outer catch, which removes
// the package.
void throw_if_cancelled() {
    if (g_cancel.load()) throw Error("导出被中断");
}

}  // namespace

// Sets the flag before taking the lock, so the next checkpoint throws even when no query is
// running. PQcancel then asks the server to stop the current statement, and its error text is
// discarded.
void request_cancel() {
    g_cancel = true;
    std::lock_guard<std::mutex> lock(g_cancel_mutex);
    if (g_running) {
        char err[256];
        PQcancel(g_running, err, sizeof err);
    }
}

bool cancel_requested() { return g_cancel.load(); }

// Runs one export: the configuration document, then each chunk's rows, then a metadata document,
// all written into a package in a private directory under output_dir. The package is renamed to
// <name>.zip only when no step failed. Invalid names and directory creation throw to the caller;
// after that, exceptions become an error summary and the run's files are removed.
Record export_vorn_optimized(PGconn* conn, const DateTime& start, const DateTime& end, const std::string& output_dir,
                             const std::optional<std::string>& export_name, const ProgressCallback& progress_callback) {
    // ---- preparation: failures here reach the caller -------------------------
    if (export_name) check_export_name(*export_name);
    if (!fs::exists(output_dir)) {
        fs::create_directories(output_dir);
        vorn::log_line("创建输出目录: " + output_dir);
    }
    const DateTime called = DateTime::now_local();
    // The default name is stamped to the second, e.g. vorn_complete_export_20250101_000000. Two
    // such exports in one second therefore collide, and the later one fails in move_into_place.
    const std::string name = export_name ? *export_name : "vorn_complete_export_" + called.stamp();
    const std::string zip_path = (fs::path(output_dir) / (name + ".zip")).string();

    // Filled with every key up front, so the summary returned on a failure has the same shape as
    // on success.
    Record summary;
    summary.set("export_time", called.iso_text());
    summary.set("time_range", Record{{"start", start.iso_text()}, {"end", end.iso_text()}});
    summary.set("final_zip_path", zip_path);
    summary.set("config_export", Value());
    summary.set("tsdata_export", Record{{"total_chunks", 0},
                                        {"exported_chunks", List{}},
                                        {"total_rows", 0},
                                        {"exported_files", List{}}});
    summary.set("total_size_mb", 0);
    summary.set("status", "in_progress");

    std::vector<std::string> temp_files_to_cleanup;
    std::string work_dir;  // private place of the package under its temporary name
    std::optional<detail::PackageFile> package;
    // Set only once the package holds zip_path, so remove_package never deletes a file at that
    // name that this run did not put there.
    bool renamed = false;
    std::vector<std::string> failures;
    std::int64_t total_chunks = 0, total_rows = 0;
    List exported_chunks, exported_files;
    // Resets this thread's timings for the run.
    detail::stage_times() = StageTimes{};
    // Lives for the whole call, so request_cancel can interrupt any statement the export sends
    // until it returns.
    const CancelRegistration cancellable(conn);

    auto send = [&](Record r) {
        if (!progress_callback) return;
        try {
            progress_callback(r);
        } catch (...) {
            // A failing observer never changes the export.
        }
    };
    // Copies the running counters into the summary's tsdata_export record.
    auto sync_tsdata = [&] {
        Record& t = summary.find("tsdata_export")->as_record();
        t.set("total_chunks", total_chunks);
        t.set("exported_chunks", exported_chunks);
        t.set("total_rows", total_rows);
        t.set("exported_files", exported_files);
    };
    // Removes the private directory, and removes the final file only after the rename. A missing
    // directory or file is not an error, and the log says whether anything was deleted.
    auto remove_package = [&] {
        std::error_code ec;
        bool existed = false;
        if (!work_dir.empty() && fs::exists(work_dir, ec)) {
            existed = true;
            fs::remove_all(work_dir, ec);
        }
        if (!ec && renamed && fs::exists(zip_path)) {
            existed = true;
            fs::remove(zip_path, ec);
        }
        if (ec) vorn::log_line("⚠ 清理不完整ZIP文件失败: " + ec.message());
        else if (existed) vorn::log_line("✓ 不完整的ZIP文件已删除");
    };
    auto failures_list = [&] {
        List l;
        for (const auto& f : failures) l.emplace_back(f);
        return l;
    };

    // The general failure path: nothing of the run stays behind.
    auto fail = [&](const std::string& error) {
        // Abandons the package before its directory is removed, then records the error in the
        // summary and sends the error stage.
        const std::string msg = "导出过程中发生错误: " + error;
        vorn::log_line("✗ " + msg);
        if (package) package->abandon();
        vorn::log_line("--- 清理临时文件 ---");
        remove_temp_paths(temp_files_to_cleanup);
        remove_package();
        sync_tsdata();
        summary.set("status", "error");
        summary.set("message", msg);
        if (!failures.empty()) summary.set("failures", failures_list());
        send(Record{{"stage", "error"}, {"status", "error"}, {"message", msg}});
        return summary;
    };

    try {
        // ---- opening ---------------------------------------------------------
        vorn::log_line("\n=== 开始优化的VORN导出 ===");
        send(Record{{"stage", "start"},
                    {"start", start.iso_text()},
                    {"end", end.iso_text()},
                    {"output_dir", output_dir},
                    {"export_name", name}});
        vorn::log_line("时间范围: " + start.iso_text(' ') + " 到 " + end.iso_text(' '));
        vorn::log_line("最终文件: " + zip_path);
        vorn::log_line("优化策略: 流式压缩 + 内存缓冲区，无临时文件，最大化性能");
        // mkdtemp gives mode 0700, so the unfinished package stays hidden from other users until
        // it is renamed.
        work_dir = detail::make_private_dir(output_dir, ".vorn_export_");
        const std::string package_tmp = work_dir + "/package.zip";
        package.emplace(package_tmp);

        throw_if_cancelled();

        // ---- step 1: configuration document ------------------------------------
        vorn::log_line("\n--- 步骤1: 导出配置表到ZIP ---");
        std::string config_failure;
        try {
            // Recorded for cleanup before the export writes into it, so the clean-up steps below
            // find it even if the configuration export throws.
            const std::string config_dir =
                detail::make_private_dir(fs::temp_directory_path().string(), "vorn_config_");
            temp_files_to_cleanup.push_back(config_dir);
            send(Record{{"stage", "config_export_start"}});
            Record result = export_vorn_config(conn, config_dir);
            // Any status other than "success" counts as a configuration failure, which ends the
            // export below.
            if (!result.empty() && result.get("status") == Value("success")) {
                summary.set("config_export", result);
                const std::string doc = result.get("output_file").text_or("");
                // A success whose document is missing does not stop the run. It is recorded in
                // failures, so the export still ends as an error after the chunks.
                if (!doc.empty() && fs::is_regular_file(doc)) {
                    const std::string member = "config/" + fs::path(doc).filename().string();
                    package->add_bytes(member, read_whole_file(doc));
                    vorn::log_line("✓ 配置表已添加到ZIP: " + member);
                    const Value* tables = result.find("tables");
                    send(Record{{"stage", "config_export_done"},
                                {"file", member},
                                {"tables", tables && tables->is_record() ? *tables : Value(Record{})},
                                {"total_records", result.get("total_records").int_or(0)}});
                } else {
                    const std::string msg = "配置文档不存在: " + doc;
                    vorn::log_line("✗ " + msg);
                    failures.push_back(msg);
                }
            } else if (result.empty()) {
                config_failure = "配置表导出失败: 返回结果为空";
            } else {
                config_failure = "配置表导出失败: " + result.get("message").text_or("未知错误");
            }
        } catch (const std::exception& e) {
            config_failure = std::string("配置表导出异常: ") + e.what();
        }
        throw_if_cancelled();
        // A failed configuration step ends the run here with a two-key record, unlike the full
        // summary that fail returns.
        if (!config_failure.empty()) {
            vorn::log_line("✗ " + config_failure);
            package->abandon();
            vorn::log_line("--- 清理临时文件 ---");
            remove_temp_paths(temp_files_to_cleanup);
            remove_package();
            send(Record{{"stage", "error"}, {"status", "error"}, {"message", config_failure}});
            return Record{{"status", "error"}, {"message", config_failure}};
        }

        // ---- step 2: time series -------------------------------------------------
        vorn::log_line("\n--- 步骤2: 流式导出时间序列数据到ZIP ---");
        // An exception from listing the chunks is caught by the outer handler and fails the
        // export.
        const std::vector<ChunkInfo> chunks = list_valid_chunks(conn, start, end);
        total_chunks = static_cast<std::int64_t>(chunks.size());
        sync_tsdata();
        send(Record{{"stage", "chunks_prepared"}, {"total_chunks", total_chunks}});
        if (chunks.empty()) {
            vorn::log_line("没有找到需要导出的chunks");
        } else {
            vorn::log_line("开始流式导出 " + std::to_string(chunks.size()) + " 个chunks...");
            // Each chunk's array file is built and deflated on a helper thread
            // while the next chunk streams from the server. This thread alone
            // logs, stores members and calls the progress callback: it looks
            // for the finished array file between the blocks of the next
            // chunk's stream (and while it waits for the server), stores it
            // and reports the chunk at once. At most two chunks are in memory.
            const std::string n = std::to_string(chunks.size());
            ChunkClocks clocks(chunks.size());
            // Headings are printed in chunk order and once each. heading(i) does nothing unless i
            // is the next chunk without a heading, so repeated settle calls from the idle hook are
            // harmless.
            size_t next_heading = 0;
            auto heading = [&](size_t i) {
                if (next_heading != i) return;
                const ChunkInfo& c = chunks[i];
                vorn::log_line("\n[" + std::to_string(i + 1) + "/" + n + "] 正在处理chunk: " + c.chunk_name);
                vorn::log_line("  时间范围: " + c.range_start.iso_text(' ') + " ~ " + c.range_end.iso_text(' '));
                ++next_heading;
                clocks.run(i);
            };
            // Runs with the chunk's clock still running; stops it.
            auto report = [&](PendingChunk& p) {
                // Three outcomes. A fetch error or an empty chunk only stops the clock and logs;
                // otherwise the encoded member is stored, and the chunk's record and progress are
                // added.
                const ChunkInfo& c = chunks[p.index];
                if (!p.fetch_error.empty()) {
                    clocks.stop();
                    vorn::log_line("  ✗ 处理chunk " + c.chunk_name + " 失败: " + p.fetch_error);
                    failures.push_back("chunk " + c.chunk_name + ": " + p.fetch_error);
                    return;
                }
                if (p.rows == 0) {
                    clocks.stop();
                    vorn::log_line("  警告: chunk " + c.chunk_name + " 没有数据");
                    return;
                }
                try {
                    // get rethrows an exception from the helper thread, which the catch below
                    // turns into this chunk's failure.
                    EncodedChunk enc = p.encoded.get();
                    detail::stage_times().npz_s += enc.seconds;
                    const auto s0 = Clock::now();
                    package->add(p.member, enc.outer);
                    // Releases the deflated bytes right after storing them, before the next chunk
                    // needs memory.
                    enc.outer = detail::Deflated{};
                    clocks.stop();
                    detail::stage_times().package_s += seconds_since(s0);
                    // Read after stop, so the figure includes storing the member.
                    const double ms = clocks.ms(p.index);
                    vorn::log_line("  ✓ 已添加到ZIP: " + p.member);
                    vorn::log_line("  ✓ 数据量: " + std::to_string(p.rows) + " 行");
                    vorn::log_line("  ✓ 压缩后大小: " +
                                   detail::two_decimals(static_cast<double>(enc.npz_size) / 1024 / 1024) + " MB");
                    vorn::log_line("  ✓ 处理耗时: " + detail::two_decimals(ms) + " ms");

                    Record rec;
                    rec.set("chunk_name", c.chunk_name);
                    rec.set("range_start", c.range_start.iso_text());
                    rec.set("range_end", c.range_end.iso_text());
                    rec.set("is_compressed", c.is_compressed);
                    rec.set("exported_filename", p.file);
                    rec.set("row_count", static_cast<std::int64_t>(p.rows));
                    rec.set("compressed_size_bytes", static_cast<std::int64_t>(enc.npz_size));
                    rec.set("export_time_ms", detail::round2(ms));
                    rec.set("first_timestamp", DateTime::from_unix_local(p.first_time).iso_text());
                    rec.set("last_timestamp", DateTime::from_unix_local(p.last_time).iso_text());
                    rec.set("unique_tag_count", enc.unique_tags);
                    exported_chunks.emplace_back(std::move(rec));
                    total_rows += static_cast<std::int64_t>(p.rows);
                    exported_files.emplace_back(p.file);

                    send(Record{{"stage", "chunk_exported"},
                                {"index", static_cast<std::int64_t>(p.index + 1)},
                                {"total_chunks", total_chunks},
                                {"chunk_name", c.chunk_name},
                                {"rows", static_cast<std::int64_t>(p.rows)},
                                {"compressed_size_bytes", static_cast<std::int64_t>(enc.npz_size)},
                                {"export_time_ms", ms}});
                } catch (const std::exception& e) {
                    clocks.stop();
                    vorn::log_line("  ✗ 处理chunk " + c.chunk_name + " 时发生错误: " + e.what());
                    failures.push_back("chunk " + c.chunk_name + ": " + e.what());
                }
            };
            std::optional<PendingChunk> previous;  // encoding or encoded, not reported yet
            // Reports the previous chunk when its array file is ready (waits
            // for it when `wait`); once it is reported, chunk i gets its heading.
            auto settle = [&](size_t i, bool wait) {
                if (previous) {
                    // Without wait, a still-running encode leaves everything as it is, so the next
                    // chunk's stream is not held up.
                    if (!wait && previous->encoded.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                        return;
                    // Reporting happens on this thread, which alone touches the package, the log
                    // and the callback.
                    report(*previous);
                    previous.reset();
                    // Hand the memory of the finished chunk back: the helper
                    // threads' allocator arenas would otherwise keep it.
                    malloc_trim(0);
                }
                heading(i);
            };
            for (size_t i = 0; i < chunks.size(); ++i) {
                throw_if_cancelled();
                const ChunkInfo& c = chunks[i];
                // Reports chunk i-1 if its encoding is done and gives chunk i its heading.
                // Otherwise both wait for the idle hook or for the settle after the fetch.
                settle(i, false);
                PendingChunk p;
                p.index = i;
                try {
                    // The idle hook runs while the COPY waits for the server, so the previous
                    // chunk can be reported, and chunk i headed, in the middle of the stream.
                    auto rows = std::make_shared<ChunkRows>(
                        export_tsdata_via_copy(conn, c.range_start, c.range_end, [&] { settle(i, false); }));
                    p.rows = rows->size();
                    if (p.rows > 0) {
                        p.first_time = rows->time_stamp.front();
                        p.last_time = rows->time_stamp.back();
                        p.file = create_safe_filename(c.chunk_name) + "_" + c.range_start.stamp() + ".npz";
                        p.member = "tsdata/" + p.file;
                        // The lambda owns the rows through its own shared_ptr copy, which
                        // encode_chunk drops once the NPZ is built.
                        p.encoded = std::async(std::launch::async,
                                               [rows]() mutable { return encode_chunk(std::move(rows)); });
                    }
                } catch (const std::exception& e) {
                    p.fetch_error = e.what();
                    // An exception with an empty message still counts as a fetch failure.
                    if (p.fetch_error.empty()) p.fetch_error = "unknown error";
                }
                // Blocks until the previous chunk is reported, so that chunk i's heading is
                // printed before chunk i itself is reported.
                settle(i, true);
                // Only a chunk whose encoding is pending is kept; failed and empty chunks are
                // reported at once.
                if (p.encoded.valid()) previous = std::move(p);
                else report(p);
            }
            // The last chunk has no following fetch to overlap with, so it is waited for here.
            if (previous) report(*previous);
        }
        sync_tsdata();
        throw_if_cancelled();

        // ---- step 3: metadata document -------------------------------------------
        vorn::log_line("\n--- 步骤3: 生成导出元数据 ---");
        const Value& ce = summary.get("config_export");
        // config_export stays a null Value unless step 1 succeeded, which gives empty
        // configuration fields here.
        const Record config_export = ce.is_record() ? ce.as_record() : Record{};
        const Value* cfg_tables = config_export.find("tables");
        Record metadata;
        metadata.set("export_info", Record{{"export_time", summary.get("export_time")},
                                           {"time_range", summary.get("time_range")},
                                           {"export_type", "complete_vorn_optimized"},
                                           {"version", "1.0"}});
        metadata.set("config_summary",
                     Record{{"status", config_export.get("status")},
                            {"total_tables", config_export.get("total_tables").int_or(0)},
                            {"total_records", config_export.get("total_records").int_or(0)},
                            {"tables", cfg_tables && cfg_tables->is_record() ? *cfg_tables : Value(Record{})}});
        metadata.set("tsdata_summary", Record{{"total_chunks", total_chunks},
                                              {"exported_chunks", static_cast<std::int64_t>(exported_chunks.size())},
                                              {"total_rows", total_rows},
                                              {"exported_files", exported_files}});
        // A metadata failure is recorded and the package is still closed, but the recorded failure
        // then makes the export end as an error.
        try {
            package->add_bytes("export_metadata.json", vorn::json::write(Value(metadata), vorn::json::indented(2)));
            vorn::log_line("✓ 导出元数据已添加到ZIP");
            send(Record{{"stage", "metadata_written"}});
        } catch (const std::exception& e) {
            vorn::log_line(std::string("⚠ 元数据添加失败: ") + e.what());
            failures.push_back(std::string("元数据: ") + e.what());
        }

        // ---- close the package -------------------------------------------------------
        const auto p0 = Clock::now();
        package->close();
        detail::stage_times().package_s += seconds_since(p0);

        // ---- clean-up ----------------------------------------------------------------
        vorn::log_line("\n--- 清理临时文件 ---");
        const int removed = remove_temp_paths(temp_files_to_cleanup);
        vorn::log_line("✓ 已清理 " + std::to_string(removed) + " 个临时文件/目录");

        // Any recorded failure removes the closed package. The summary lists every failure, and
        // the message joins them with '; '.
        if (!failures.empty()) {
            std::string msg = "导出未完成: ";
            for (size_t i = 0; i < failures.size(); ++i) msg += (i ? "; " : "") + failures[i];
            vorn::log_line("✗ " + msg);
            remove_package();
            summary.set("status", "error");
            summary.set("message", msg);
            summary.set("failures", failures_list());
            send(Record{{"stage", "error"}, {"status", "error"}, {"message", msg}});
            return summary;
        }

        // ---- completion: the package takes its final name --------------------------
        // The last moment an interrupt is honoured: until the package has its
        // name, cancelling removes it; once it has, the export has succeeded.
        // The package keeps the mode the umask gave it when it was created
        // (its private folder kept it from others until now).
        throw_if_cancelled();
        // Fails with an error if zip_path exists, leaving the existing file untouched.
        move_into_place(package_tmp, zip_path);
        renamed = true;
        // The package has left the private directory. Clearing work_dir keeps remove_package from
        // touching the directory if a later step throws.
        fs::remove_all(work_dir);
        work_dir.clear();
        // Megabytes of 1048576 bytes, the same figure the log prints with two decimals below.
        const double size_mb = static_cast<double>(fs::file_size(zip_path)) / 1048576.0;
        summary.set("total_size_mb", size_mb);
        summary.set("status", "success");

        vorn::log_line("\n=== 优化导出完成 ===");
        vorn::log_line("导出文件: " + zip_path);
        vorn::log_line("文件大小: " + detail::two_decimals(size_mb) + " MB");
        vorn::log_line("配置表: " + detail::grouped(config_export.get("total_records").int_or(0)) + " 条记录");
        vorn::log_line("时间序列: " + std::to_string(exported_chunks.size()) + " 个chunks, " +
                       detail::grouped(total_rows) + " 行数据");
        vorn::log_line("优化效果: 零临时文件，纯内存缓冲区操作，最大化I/O性能");
        send(Record{{"stage", "completed"}, {"status", "success"}, {"summary", summary}});
        return summary;
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("未知错误");
    }
}

}  // namespace packager
