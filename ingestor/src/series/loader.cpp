// The two loaders of one chunk file's rows into tsdata.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "ingestor/series.h"
#include "series/pg.h"
#include "package/textforms.h"
#include "series/text.h"
#include "vorn/floattext.h"
#include "vorn/linesink.h"

namespace ingestor {

namespace {

using vorn::log_line;
using Clock = std::chrono::steady_clock;

// Names four columns but each row carries three values. Every line ends with ',' and nothing after
// it, and in CSV format an unquoted empty field is read as NULL, so value_quality is NULL.
constexpr const char* kCopy = "COPY tsdata (time_stamp, tag_id, value, value_quality) FROM STDIN WITH (FORMAT CSV)";
// Bytes reserved per row of a batch buffer (time 29, tag, value, commas).
constexpr size_t kRowBytesHint = 64;

// avg_batch_size is an integer quotient, e.g. 2500 rows in 3 batches gives 833; zero batches give
// 0 instead of a division.
vorn::Record loader_result(std::int64_t inserted, double ms, std::int64_t batches) {
    return vorn::Record{{"total_inserted", inserted},
                        {"insert_time_ms", text::round2(ms)},
                        {"batches_processed", batches},
                        {"avg_batch_size", batches ? inserted / batches : std::int64_t{0}}};
}

void check_shape(const SeriesRows& data) {
    if (!data.consistent())
        throw LoadError("时间序列数组的字段长度不一致");
}

// Rejects values below 1, because copy_in_batches casts the value to size_t: 0 would never advance
// start, and a negative value would become a huge step.
void check_batch_size(std::int64_t batch_size) {
    if (batch_size < 1) throw LoadError("batch_size 必须至少为 1: " + std::to_string(batch_size));
}

void progress_line(std::int64_t batch, size_t end, size_t n, std::int64_t inserted) {
    const std::string pct = text::fixed_point(static_cast<double>(end) / static_cast<double>(n) * 100.0, 1);
    log_line("    批次 " + std::to_string(batch) + ": " + pct + "% (" + text::grouped(inserted) + "/" +
             text::grouped(static_cast<std::int64_t>(n)) + ")");
}

void stop_if_interrupted() {
    if (import_interrupted()) throw LoadError("导入已被中断");
}

struct Sent {
    std::int64_t rows = 0;
    std::int64_t batches = 0;
};

// Sends rows 0 to n-1 through COPY in batches of `batch_size` rows, each row
// line written by append_row(buffer, i), with a progress line after each
// batch. Stops with LoadError when the import is interrupted between two
// batches.
template <class AppendRow>
Sent copy_in_batches(PGconn* conn, size_t n, std::int64_t batch_size, AppendRow append_row) {
    Sent sent;
    const size_t b = static_cast<size_t>(batch_size);
    std::string buffer;
    // With n 2500 and b 1000, the batches are rows 0-999, 1000-1999 and 2000-2499, and progress
    // reads 40.0%, 80.0% and 100.0%.
    for (size_t start = 0; start < n; start += b) {
        // Interruption is seen only between batches; a batch already handed to copy_in is sent in
        // full.
        stop_if_interrupted();
        const size_t end = std::min(start + b, n);
        buffer.clear();
        buffer.reserve((end - start) * kRowBytesHint);
        for (size_t i = start; i < end; ++i) append_row(buffer, i);
        series::copy_in(conn, kCopy, buffer);
        sent.rows += static_cast<std::int64_t>(end - start);
        ++sent.batches;
        progress_line(sent.batches, end, n, sent.rows);
    }
    return sent;
}

// The compression threshold: the smallest time stamp of the array.
Instant smallest_instant(const SeriesRows& data) {
    double lo = std::numeric_limits<double>::infinity();
    for (double t : data.time_stamp)
        if (t < lo) lo = t;
    return Instant(std::chrono::microseconds(series::epoch_micros(lo)));
}

double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

}  // namespace

// All batches go inside one BEGIN/COMMIT, so a file's rows appear together or not at all. Rows are
// written as UTC text by series::append_row.
vorn::Record batch_insert_tsdata_optimized(PGconn* conn, const SeriesRows& data, std::int64_t batch_size) {
    const size_t n = data.size();
    if (n == 0) return loader_result(0, 0.0, 0);

    const auto started = Clock::now();
    // This call is outside the try, so a busy or lost connection throws without the error log line
    // and without a rollback attempt.
    series::require_autocommit(conn);

    Sent sent;
    bool in_transaction = false;
    try {
        check_shape(data);
        check_batch_size(batch_size);
        series::exec(conn, "BEGIN");
        in_transaction = true;
        sent = copy_in_batches(conn, n, batch_size, [&](std::string& buffer, size_t i) {
            series::append_row(buffer, series::epoch_micros(data.time_stamp[i]), data.tag_at(i), data.value_at(i));
        });
        series::exec(conn, "COMMIT");
        in_transaction = false;
    } catch (const std::exception& e) {
        const std::string message = e.what();
        // Rolls back only on a live connection still inside a transaction; the ROLLBACK result is
        // wrapped in a temporary Result and discarded.
        if (in_transaction && conn && PQstatus(conn) == CONNECTION_OK &&
            PQtransactionStatus(conn) != PQTRANS_IDLE) {
            series::Result(PQexec(conn, "ROLLBACK"));
        }
        log_line("    插入发生错误: " + message);
        throw LoadError(message);
    }
    // Timed before compression, so insert_time_ms does not include it.
    const double ms = elapsed_ms(started);

    try {
        // Any compression error, whether thrown or reported in the record, is ignored here; a
        // missing count reads as 0.
        const vorn::Record c = compress_chunks_before_time(conn, smallest_instant(data));
        const std::int64_t done = c.get("chunks_compressed").int_or(0);
        if (done > 0) log_line("    成功压缩了 " + std::to_string(done) + " 个chunk");
    } catch (...) {
        // Compression is best effort; the rows are committed.
    }
    return loader_result(sent.rows, ms, sent.batches);
}

// Without BEGIN, each COPY commits by itself under autocommit, so a failure or interruption in a
// later batch keeps the earlier batches. Times are written in local time with their UTC offset.
vorn::Record batch_insert_tsdata(PGconn* conn, const SeriesRows& data, std::int64_t batch_size) {
    const size_t n = data.size();
    if (n == 0) return loader_result(0, 0.0, 0);

    const auto started = Clock::now();
    series::require_autocommit(conn);
    // Unlike the variant above, shape and batch-size errors throw here without a log line.
    check_shape(data);
    check_batch_size(batch_size);

    const Sent sent = copy_in_batches(conn, n, batch_size, [&](std::string& buffer, size_t i) {
        series::append_local_text_with_offset(buffer, series::epoch_micros(data.time_stamp[i]));
        buffer += ',';
        buffer += std::to_string(data.tag_at(i));
        buffer += ',';
        buffer += vorn::float_text(data.value_at(i));
        buffer += ",\n";
    });
    const double ms = elapsed_ms(started);

    try {
        const vorn::Record c = compress_chunks_before_time(conn, smallest_instant(data));
        const std::string error = c.get("error").text_or("");
        // An "error" text in the result is logged. Otherwise a missing "chunks_compressed" raises
        // LoadError, which the catch below turns into the same kind of warning.
        if (!error.empty()) {
            log_line("    压缩过程出现错误: " + error);
        } else {
            const vorn::Value* done = c.find("chunks_compressed");
            if (!done) throw LoadError("压缩结果缺少 'chunks_compressed'");
            if (done->as_int() > 0) log_line("    成功压缩了 " + std::to_string(done->as_int()) + " 个chunk");
        }
    } catch (const std::exception& e) {
        log_line(std::string("    压缩警告: ") + e.what());
    }
    return loader_result(sent.rows, ms, sent.batches);
}

}  // namespace ingestor
