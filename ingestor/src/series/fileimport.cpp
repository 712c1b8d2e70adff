// Import of the chunk files of a package into tsdata, file after file in time
// order, then one refresh of the continuous aggregates.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include "ingestor/series.h"
#include "series/pg.h"
#include "package/textforms.h"
#include "series/text.h"
#include "vorn/linesink.h"

namespace ingestor {

namespace {

using vorn::log_line;
using Clock = std::chrono::steady_clock;

// Only this many files of the sorted order are named in the log, and the rest are counted in one
// line: 8 files give five named lines and "... 还有 3 个文件".
constexpr size_t kListedFiles = 5;

// Each entry pairs a continuous aggregate's relation name, which is spliced into the CALL text,
// with the label for its log lines; the refreshes run in this order.
const char* const kAggregates[][2] = {
    {"tsdata_minutely", "分钟级"},
    {"tsdata_hourly", "小时级"},
    {"tsdata_daily", "日级"},
};

std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The instants an imported file spans, for the refresh window.
struct Span {
    // The span starts inverted, with low above high, so empty() holds until a real span is added,
    // and add() of an empty span leaves the other side unchanged.
    std::int64_t low = std::numeric_limits<std::int64_t>::max();
    std::int64_t high = std::numeric_limits<std::int64_t>::min();
    bool empty() const { return low > high; }
    void add(const Span& o) {
        low = std::min(low, o.low);
        high = std::max(high, o.high);
    }
};

// Needs at least one time stamp: with none, lo stays infinite and epoch_micros throws LoadError,
// which is why the caller returns early on empty data. A stamp out of range also throws here,
// before any row of the file is sent.
Span span_of(const SeriesRows& data) {
    Span s;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double t : data.time_stamp) {
        if (t < lo) lo = t;
        if (t > hi) hi = t;
    }
    s.low = series::epoch_micros(lo);
    s.high = series::epoch_micros(hi);
    return s;
}

// Refreshes the three aggregates over [low - 1 h, high + 1 h] widened to whole
// UTC days, with typed bounds, each statement on its own outside any
// transaction block. A failure is a warning.
void refresh_aggregates(PGconn* conn, const Span& span) {
    log_line("\n--- 刷新连续聚合视图 ---");
    try {
        using series::kMicrosPerDay;
        using series::kMicrosPerHour;
        // Floors low minus one hour to a whole day: with low at 1 day 00:30, low - 1 h is 0 days
        // 23:30, so start is day 0.
        const std::int64_t start = series::floor_div(span.low - kMicrosPerHour, kMicrosPerDay) * kMicrosPerDay;
        // A ceiling, computed as the negated floor of the negated value: high at 2 days 23:30 plus
        // one hour is 3 days 00:30, which rounds up to day 4.
        const std::int64_t end = -series::floor_div(-(span.high + kMicrosPerHour), kMicrosPerDay) * kMicrosPerDay;
        log_line("  计算刷新范围: " + series::local_text(span.low, ' ') + " -> " + series::local_text(span.high, ' '));
        log_line("  实际执行范围: " + series::local_text(start, ' ') + " -> " + series::local_text(end, ' ') +
                 " (放宽1小时)");
        // The bounds are UTC text ending in "+00" and are cast to timestamptz in the statement, so
        // the session time zone does not shift them.
        const std::vector<std::string> bounds{series::utc_text(start), series::utc_text(end)};
        for (const auto& agg : kAggregates) {
            if (import_interrupted()) throw LoadError("导入已被中断");
            const std::string name = agg[0];
            log_line(std::string("  刷新") + agg[1] + "聚合 (" + name + ")...");
            // Throws when a transaction is open or the connection is lost; the catch below logs
            // this as a warning, and the remaining aggregates are skipped.
            series::require_autocommit(conn);
            series::exec(conn, "CALL refresh_continuous_aggregate('" + name + "', $1::timestamptz, $2::timestamptz)",
                         bounds);
            log_line("  ✓ " + name + " 刷新完成");
        }
        log_line("  ✓ 所有连续聚合视图刷新完成");
    } catch (const std::exception& e) {
        log_line(std::string("  ⚠ 连续聚合刷新警告: ") + e.what());
    }
}

}  // namespace

// Builds the key that orders the files: the first run of eight digits, "_" and six digits in the
// base name. For example, "x_12345678_123456.npz" gives "12345678_123456". A name without such a
// run is its own key.
std::string extract_timestamp_from_filename(const std::string& path) {
    const std::string name = base_name(path);
    // First place of eight digits, "_" and six digits.
    for (size_t i = 0; i + 15 <= name.size(); ++i) {
        bool match = name[i + 8] == '_';
        for (size_t k = 0; match && k < 15; ++k)
            if (k != 8 && !is_digit(name[i + k])) match = false;
        if (match) return name.substr(i, 15);
    }
    return name;
}

vorn::Record import_tsdata_from_npz(PGconn* conn, const std::vector<std::string>& npz_files, std::int64_t batch_size) {
    log_line("开始导入时间序列数据...");
    log_line("对 " + std::to_string(npz_files.size()) + " 个npz文件按时间顺序排序...");

    std::vector<std::pair<std::string, std::string>> ordered;  // key, path
    ordered.reserve(npz_files.size());
    for (const auto& f : npz_files) ordered.emplace_back(extract_timestamp_from_filename(f), f);
    // Keys compare as plain strings, so stamp keys order by their digits and files with equal keys
    // keep their input order. A fallback name starting with a letter sorts after every key
    // starting with a digit.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    log_line("文件导入顺序:");
    for (size_t i = 0; i < ordered.size() && i < kListedFiles; ++i)
        log_line("  " + std::to_string(i + 1) + ". " + base_name(ordered[i].second) + " (时间戳: " +
                 extract_timestamp_from_filename(ordered[i].second) + ")");
    if (ordered.size() > kListedFiles)
        log_line("  ... 还有 " + std::to_string(ordered.size() - kListedFiles) + " 个文件");

    std::int64_t processed = 0, total_rows = 0;
    vorn::List failed, details;
    vorn::Record summary{{"start_time", text::local_now().iso()},
                         {"total_files", static_cast<std::int64_t>(npz_files.size())},
                         {"processed_files", 0},
                         {"total_rows", 0},
                         {"failed_files", vorn::List{}},
                         {"import_details", vorn::List{}}};
    // Copies the running counters and lists into summary; it is called after the loop and before
    // the interruption throw.
    auto store = [&] {
        summary.set("processed_files", processed);
        summary.set("total_rows", total_rows);
        summary.set("failed_files", failed);
        summary.set("import_details", details);
    };

    // Grows only from files whose insert succeeded, so failed and empty files do not widen the
    // refresh window.
    Span loaded;
    const size_t total = ordered.size();
    for (size_t k = 0; k < total; ++k) {
        const std::string& path = ordered[k].second;
        const std::string name = base_name(path);
        log_line("\n[" + std::to_string(k + 1) + "/" + std::to_string(total) + "] 正在导入: " + name);
        // Checked before each file. An interruption noticed inside the insert is instead caught
        // below and recorded as that file's failure, and the next iteration then stops here.
        if (import_interrupted()) {
            store();
            throw LoadError("导入已被中断");
        }
        try {
            // A lost connection fails every remaining file; say so without reading them.
            if (!conn || PQstatus(conn) != CONNECTION_OK) series::require_autocommit(conn);

            const auto load_start = Clock::now();
            SeriesRows data = load_npz_file(path);
            const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_start).count();
            log_line("  ✓ 文件加载成功: " + text::grouped(static_cast<std::int64_t>(data.size())) + " 行数据，耗时 " +
                     text::fixed_point(load_ms, 2) + " ms");
            // An empty file counts neither as processed nor as failed, and continue also skips the
            // malloc_trim call for it.
            if (data.empty()) {
                log_line("  ⚠ 文件为空，跳过");
                continue;
            }
            const Span span = span_of(data);

            log_line("  开始批量插入...");
            // Each file commits or fails on its own: an exception here leaves earlier files in
            // place and adds this file to failed.
            const vorn::Record r = batch_insert_tsdata_optimized(conn, data, batch_size);
            const std::int64_t rows = r.get("total_inserted").as_int();
            const double insert_ms = r.get("insert_time_ms").as_double();
            log_line("  ✓ 导入成功: " + text::grouped(rows) + " 行，耗时 " + text::fixed_point(insert_ms, 2) + " ms");
            log_line("    批次数: " + std::to_string(r.get("batches_processed").as_int()) +
                     ", 平均每批: " + std::to_string(r.get("avg_batch_size").as_int()) + " 行");

            std::unordered_set<std::int32_t> tags(data.tag_id.begin(), data.tag_id.end());
            vorn::Record detail{
                {"filename", name},
                {"rows_imported", rows},
                {"load_time_ms", text::round2(load_ms)},
                {"insert_time_ms", insert_ms},
                {"total_time_ms", text::round2(load_ms + insert_ms)},
                {"first_timestamp", series::local_text(series::epoch_micros(data.time_stamp.front()))},
                {"last_timestamp", series::local_text(series::epoch_micros(data.time_stamp.back()))},
                {"unique_tags", static_cast<std::int64_t>(tags.size())},
                {"batches_processed", r.get("batches_processed").as_int()},
            };
            details.emplace_back(std::move(detail));
            total_rows += rows;
            ++processed;
            loaded.add(span);
        } catch (const std::exception& e) {
            failed.emplace_back(vorn::Record{{"filename", name}, {"error", e.what()}});
            log_line(std::string("  ✗ 导入失败: ") + e.what());
        }
        // Give the file's arrays back to the system, so that memory stays flat
        // however many files a package holds (the allocator would otherwise
        // keep the freed blocks of differently sized arrays).
        malloc_trim(0);
    }
    store();
    summary.set("end_time", text::local_now().iso());
    log_line("\n时间序列数据导入完成！");
    log_line("成功处理: " + std::to_string(processed) + "/" + std::to_string(total) + " 个文件");
    log_line("总导入行数: " + text::grouped(total_rows));

    // With no file inserted there is nothing to refresh, so the summary is returned without the
    // aggregate step.
    if (processed == 0) {
        log_line("  跳过聚合刷新（没有成功导入的文件）");
        return summary;
    }
    // refresh_aggregates only logs its failures, including an interruption during the refresh, so
    // the flag is checked again here to still report the interruption as an error.
    refresh_aggregates(conn, loaded);
    if (import_interrupted()) throw LoadError("导入已被中断");
    return summary;
}

}  // namespace ingestor
