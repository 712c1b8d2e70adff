// Compression of the chunks that a loaded file can no longer reach.
#include "ingestor/series.h"
#include "series/pg.h"
#include "series/text.h"
#include "vorn/linesink.h"

namespace ingestor {

namespace {

// Prepended to each chunk_name from the catalog query to build the qualified name passed to
// compress_chunk.
constexpr const char* kChunkSchema = "_timescaledb_internal.";

// The bound is a typed timestamptz in UTC with its offset, so the comparison
// does not depend on the connection's time zone.
constexpr const char* kListChunks =
    "SELECT chunk_name\n"
    "FROM timescaledb_information.chunks\n"
    "WHERE hypertable_name = 'tsdata'\n"
    "AND NOT is_compressed\n"
    "AND range_end <= $1::timestamptz";

constexpr const char* kCompressChunk = "SELECT compress_chunk($1)";

}  // namespace

// Lists uncompressed tsdata chunks whose range ends at or before before_time and compresses each
// one in its own call. A failed listing returns the zero counts plus "error". A failed chunk is
// recorded and the loop goes on. Example: 5 found, 1 fails, giving chunks_compressed 4 and
// chunks_failed 1.
vorn::Record compress_chunks_before_time(PGconn* conn, Instant before_time) {
    using vorn::log_line;
    vorn::Record result{{"chunks_found", 0},         {"chunks_compressed", 0}, {"chunks_failed", 0},
                        {"compressed_chunks", vorn::List{}}, {"failed_chunks", vorn::List{}}};

    std::vector<std::string> chunks;
    try {
        // The bound is sent as UTC text and cast to timestamptz by the query.
        const auto res = series::exec(conn, kListChunks, {series::utc_text(before_time)}, PGRES_TUPLES_OK);
        const int n = PQntuples(res.get());
        for (int i = 0; i < n; ++i) chunks.emplace_back(PQgetvalue(res.get(), i, 0));
    } catch (const std::exception& e) {
        log_line(std::string("    压缩查询失败: ") + e.what());
        result.set("error", e.what());
        return result;
    }
    result.set("chunks_found", static_cast<std::int64_t>(chunks.size()));
    if (chunks.empty()) {
        log_line("    没有找到需要压缩的chunk (before_time: " + series::local_text(before_time, ' ') + ")");
        return result;
    }

    log_line("    找到 " + std::to_string(chunks.size()) + " 个需要压缩的chunk");
    std::int64_t compressed = 0, failed = 0;
    vorn::List compressed_names, failures;
    for (const auto& chunk : chunks) {
        const std::string qualified = kChunkSchema + chunk;
        try {
            series::exec(conn, kCompressChunk, {qualified}, PGRES_TUPLES_OK);
            ++compressed;
            compressed_names.emplace_back(qualified);
            log_line("    ✓ 压缩完成: " + qualified);
        } catch (const std::exception& e) {
            ++failed;
            failures.emplace_back(vorn::Record{{"chunk_name", qualified}, {"error", e.what()}});
            log_line("    ✗ 压缩失败 " + qualified + ": " + e.what());
        }
    }
    result.set("chunks_compressed", compressed);
    result.set("chunks_failed", failed);
    result.set("compressed_chunks", std::move(compressed_names));
    result.set("failed_chunks", std::move(failures));
    log_line("    总计压缩了 " + std::to_string(compressed) + "/" + std::to_string(chunks.size()) + " 个chunk");
    return result;
}

}  // namespace ingestor
