// The time-series import against the test server: the batch loaders, chunk
// compression, the chunk-file import with its aggregate refresh, complete
// imports of packages written by the export and by NumPy, and vorn-import.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "ingestor/series.h"
#include "packager/packager.h"
#include "../../packager/tests/testutil.h"
#include "test_files.h"
#include "vorn/jsontext.h"
#include "vorn/linesink.h"
#include "vorntest/server.h"
#include "vorntest/zone.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace ingestor;
using vorn::List;
using vorn::Record;
using vorn::Value;

namespace {

// 2025-07-25 08:00:00 UTC
constexpr double kT0 = 1753430400.0;
constexpr double kHour = 3600.0;
constexpr double kDay = 86400.0;

using packtest::LogCapture;
using packtest::TempDir;

// The log lines that start with `prefix`, in order.
std::vector<std::string> starting(const LogCapture& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
        if (l.starts_with(prefix)) out.push_back(l);
    return out;
}

// Rows at t0, t0 + step, ... cycling over `tags` tag ids, values i * 0.5.
SeriesRows rows_from(double t0, size_t n, double step, int tags = 1, int first_tag = 1) {
    SeriesRows r;
    for (size_t i = 0; i < n; ++i) {
        // Row i gets instant t0 + (i / tags) * step, so the tags share each instant. With tags = 3
        // and step 60, rows 0 to 2 are at t0 with tags 1, 2 and 3, and row 3 is at t0 + 60; n rows
        // therefore span n / tags instants.
        r.time_stamp.push_back(t0 + static_cast<double>(i / tags) * step);
        r.tag_id.push_back(first_tag + static_cast<int>(i % tags));
        r.value.push_back(static_cast<double>(i) * 0.5);
    }
    return r;
}

packager::ChunkRows chunk_rows(const SeriesRows& r) {
    // Copies the three arrays into the packager's row type so packager::write_npz_file can write
    // them as a chunk file.
    packager::ChunkRows c;
    c.time_stamp = r.time_stamp;
    c.tag_id = r.tag_id;
    c.value = r.value;
    return c;
}

std::int64_t count_rows(PGconn* c, const std::string& where = "true") {
    // `where` is pasted into the query as it stands; the default "true" counts every row.
    return std::stoll(vorntest::scalar(c, "SELECT count(*) FROM tsdata WHERE " + where));
}

// An ordered hash of the rows: epoch microseconds, tag and value (NULL counted as NaN).
std::string rows_hash(PGconn* c) {
    // Ordering by time stamp and tag makes the hash independent of storage order. An empty table
    // hashes the empty string through coalesce. NULL is read as NaN, so a source holding NULL
    // matches a target that stores NaN after the round trip.
    return vorntest::scalar(
        c,
        "SELECT md5(coalesce(string_agg(format('%s,%s,%s', (extract(epoch FROM time_stamp) * 1000000)::bigint, "
        "tag_id, coalesce(value, 'NaN'::real)::text), ';' ORDER BY time_stamp, tag_id), '')) FROM tsdata");
}

std::string view_hash(PGconn* c, const std::string& view) {
    // Each view row is hashed in its text form and ordered by that text, so two views hash alike
    // exactly when they hold the same rows.
    return vorntest::scalar(c, "SELECT md5(coalesce(string_agg(v::text, ';' ORDER BY v::text), '')) FROM " + view +
                                   " v");
}

std::vector<ingesttest::Member> read_zip(const std::string& path) {
    std::vector<ingesttest::Member> out;
    // Converts packtest members into the ingesttest members that write_zip takes, so tests can
    // alter a package and write it back.
    for (auto& m : packtest::read_zip_file(path)) out.push_back({m.name, std::move(m.bytes)});
    return out;
}

// One unit, one metric, one source and tags 1 to 3. These are the tag ids that rows_from with
// three tags and fill_source's 1 + g % 3 produce.
const char* kConfigRows = R"SQL(
INSERT INTO units (unit_id, unit_name, unit_symbol, unit_type) VALUES (1, '摄氏度', '℃', '');
INSERT INTO metrics (metric_id, metric_name, unit_id, data_type, aggregation_method)
  VALUES (1, 'temp', 1, 'REAL', 'AVG');
INSERT INTO sources (source_id, source_name, source_type, interval_msec, status, protocol, endpoint)
  VALUES (1, 'plc-1', 'PLC', 500, 'ACTIVE', 'OPC-UA', 'opc.tcp://plc-1:4840');
INSERT INTO tags (tag_id, tag_name, metric_id, source_id) VALUES (1, 't1', 1, 1), (2, 't2', 1, 1), (3, 't3', 1, 1);
)SQL";

// A source database with configuration rows and `rows` written through the loader.
packager::DateTime utc(int y, int mo, int d) {
    // Midnight of the given day at a zero UTC offset; any other fields keep their defaults.
    packager::DateTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.utc_offset_seconds = 0;
    return t;
}

// Exports the source database's window [2025-07-01, 2026-01-01) into dir; returns the package path.
std::string export_package(PGconn* source, const std::string& dir, const std::string& name = "pkg") {
    const Record s = packager::export_vorn_optimized(source, utc(2025, 7, 1), utc(2026, 1, 1), dir, name);
    // A failed export throws with the whole summary, so its cause shows at once.
    if (s.get("status").text_or("") != "success") throw std::runtime_error("export failed: " + s.repr());
    return s.get("final_zip_path").as_text();
}

// Rows over several weekly chunks with NaN, NULL, infinities and sub-second instants.
void fill_source(PGconn* c) {
    vorntest::exec(c, kConfigRows);
    // Inserts 4000 rows 37 minutes 0.25 seconds apart from 2025-07-20 10:17:00.123456, about 103
    // days in all, so they stay inside the export window and span many weekly chunks. The CASE
    // order decides overlaps. g = 0 becomes NaN, not NULL, because the NaN branch comes first.
    // Multiples of 89 not divisible by 97 become NULL, and g = 1, 501, 1001 and so on become
    // infinity.
    vorntest::exec(c,
                   "INSERT INTO tsdata (time_stamp, tag_id, value) "
                   "SELECT timestamptz '2025-07-20 10:17:00.123456+00' + g * interval '37 minutes 0.25 seconds', "
                   "1 + g % 3, CASE WHEN g % 97 = 0 THEN 'NaN'::real WHEN g % 89 = 0 THEN NULL "
                   "WHEN g % 500 = 1 THEN 'Infinity'::real ELSE (g * 0.1 + 1e-7)::real END "
                   "FROM generate_series(0, 3999) g");
}

// Each test gets its own scratch database. The members are built in declaration order, so the
// database exists before the connection to it opens.
class SeriesServer : public ::testing::Test {
protected:
    vorntest::ScratchDatabase db{"vorn_ts"};
    vorntest::Conn conn = db.connect();
    PGconn* c() { return conn.get(); }
};

// ---- loader -----------------------------------------------------------------

TEST_F(SeriesServer, LoaderSendsBatchesAndReportsProgress) {
    // Twelve rows in batches of five go as 5, 5 and 2. That makes three batches with an average of
    // 12 / 3 = 4, and progress lines at 5/12 = 41.7%, 10/12 = 83.3% and 12/12.
    const SeriesRows rows = rows_from(kT0, 12, 60.0);
    LogCapture log;
    const Record r = batch_insert_tsdata_optimized(c(), rows, 5);
    EXPECT_EQ(r.get("total_inserted").as_int(), 12);
    EXPECT_EQ(r.get("batches_processed").as_int(), 3);
    EXPECT_EQ(r.get("avg_batch_size").as_int(), 4);
    EXPECT_GE(r.get("insert_time_ms").as_double(), 0.0);
    EXPECT_EQ(starting(log, "    批次"), (std::vector<std::string>{"    批次 1: 41.7% (5/12)", "    批次 2: 83.3% (10/12)",
                                                                 "    批次 3: 100.0% (12/12)"}));
    EXPECT_EQ(count_rows(c()), 12);
    // The loader leaves value_quality unset on every row.
    EXPECT_EQ(vorntest::scalar(c(), "SELECT count(*) FROM tsdata WHERE value_quality IS NOT NULL"), "0");

    // One batch when the batch is larger than the array; nothing at all for an empty one.
    const Record one = batch_insert_tsdata_optimized(c(), rows_from(kT0 + kDay, 7, 1.0), 50000);
    // Seven rows with a batch size of 50000 go as a single batch of seven.
    EXPECT_EQ(one.get("batches_processed").as_int(), 1);
    EXPECT_EQ(one.get("avg_batch_size").as_int(), 7);
    const Record none = batch_insert_tsdata_optimized(c(), SeriesRows{}, 5);
    // An empty array sends nothing and reports zeros, with a time of exactly 0.0.
    EXPECT_EQ(none, (Record{{"total_inserted", 0}, {"insert_time_ms", 0.0}, {"batches_processed", 0},
                            {"avg_batch_size", 0}}));
}

TEST_F(SeriesServer, FailedBatchRollsBackTheWholeFile) {
    // Stores tag 1 at kT0 + 420 s, the same key as row 7 of rows_from(kT0, 12, 60.0).
    batch_insert_tsdata_optimized(c(), rows_from(kT0 + 7 * 60.0, 1, 60.0), 5);  // the key of row 7 below
    LogCapture log;
    const SeriesRows rows = rows_from(kT0, 12, 60.0);
    // Row 7 lies in the second batch of five (rows 5 to 9), so exactly one progress line is
    // printed before the duplicate key fails the load.
    EXPECT_THROW(batch_insert_tsdata_optimized(c(), rows, 5), LoadError);
    EXPECT_EQ(starting(log, "    批次").size(), 1u);
    ASSERT_EQ(starting(log, "    插入发生错误: ").size(), 1u);
    EXPECT_NE(starting(log, "    插入发生错误: ")[0].find("duplicate key"), std::string::npos);
    // Only the row stored above remains, so the first batch, though already sent, was rolled back
    // with the failing one.
    EXPECT_EQ(count_rows(c()), 1);
    // The connection is idle and usable for the next file.
    EXPECT_EQ(PQtransactionStatus(c()), PQTRANS_IDLE);
    // Without a batch size argument the default is used.
    EXPECT_EQ(batch_insert_tsdata_optimized(c(), rows_from(kT0 + kDay, 3, 1.0)).get("total_inserted").as_int(), 3);

    // A batch size below 1 and an array with a missing field fail the same way.
    EXPECT_THROW(batch_insert_tsdata_optimized(c(), rows, 0), LoadError);
    SeriesRows broken = rows_from(kT0 + 2 * kDay, 4, 1.0);
    broken.value.pop_back();
    EXPECT_THROW(batch_insert_tsdata_optimized(c(), broken), LoadError);
    // Four rows: the one from the start plus the three just loaded, so neither refused call stored
    // anything.
    EXPECT_EQ(count_rows(c()), 4);

    // A connection inside a transaction is refused before anything is sent.
    vorntest::exec(c(), "BEGIN");
    // The open transaction makes the loader throw; the ROLLBACK below closes that transaction
    // again.
    EXPECT_THROW(batch_insert_tsdata_optimized(c(), rows), LoadError);
    vorntest::exec(c(), "ROLLBACK");
}

TEST_F(SeriesServer, StoredInstantsAndValuesDoNotDependOnSessionSettings) {
    // Settings that would move a zone-less time or misread a day-first date.
    vorntest::exec(c(), "SET TimeZone = 'America/Chicago'");
    vorntest::exec(c(), "SET DateStyle = 'SQL, DMY'");
    SeriesRows r;
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Instants with fractions near a microsecond boundary, a NaN, a negative infinity and values
    // below real precision, all under tag 9. Values are stored as real, so 0.1f, already a real,
    // is the only one that reads back unchanged.
    const std::vector<std::pair<double, double>> samples = {
        {kT0 + 0.9996, 3.14159265}, {kT0 + 1.5, nan}, {kT0 + 2.000001, 0.0000004}, {kT0 + 3, 1e-7},
        {kT0 + 4, -inf},           {kT0 + 5, 12.0},   {kT0 + 6, static_cast<double>(0.1f)},
    };
    for (const auto& [t, v] : samples) {
        r.time_stamp.push_back(t);
        r.tag_id.push_back(9);
        r.value.push_back(v);
    }
    batch_insert_tsdata_optimized(c(), r);
    const std::string got = vorntest::scalar(
        c(),
        "SELECT string_agg(format('%s=%s', (extract(epoch FROM time_stamp) * 1000000)::bigint - 1753430400000000, "
        "value::float8), ' ' ORDER BY time_stamp) FROM tsdata");
    // Same instants to the microsecond; values are the reals nearest to the doubles sent.
    EXPECT_EQ(got, "999600=3.1415927410125732 1500000=NaN 2000001=4.0000000467443897e-07 3000000=1.0000000116860974e-07 "
                   "4000000=-Infinity 5000000=12 6000000=0.10000000149011612");
}

TEST_F(SeriesServer, RowByRowLoaderCommitsEachBatchInLocalTime) {
    vorntest::exec(c(), "SET TimeZone = 'UTC'");
    LogCapture log;
    const SeriesRows rows = rows_from(kT0 + 0.5, 5, 60.0);
    const Record r = [&] {
        // The process zone is Asia/Shanghai only while the loader runs, and the session is in UTC.
        // Five rows in batches of two make three batches. The first row still reads 08:00:00.5
        // UTC, which is kT0 + 0.5.
        vorntest::ZoneScope zone("Asia/Shanghai");
        return batch_insert_tsdata(c(), rows, 2);
    }();
    EXPECT_EQ(r.get("batches_processed").as_int(), 3);
    EXPECT_EQ(vorntest::scalar(c(), "SELECT min(time_stamp)::text FROM tsdata"), "2025-07-25 08:00:00.5+00");
    // Batches already committed stay when a later one fails.
    SeriesRows clash = rows_from(kT0 + 0.5 - 120.0, 5, 60.0);  // its fourth row is stored already
    // The clash rows are at kT0 + 0.5 minus 120 s and 60 s, then +0, +60 s and +120 s, all tag 1.
    // In batches of two, the first batch holds the two new earlier instants and is committed; the
    // second meets a stored instant and fails. That leaves 5 + 2 rows.
    EXPECT_THROW(batch_insert_tsdata(c(), clash, 2), LoadError);
    EXPECT_EQ(count_rows(c()), 5 + 2);
    // Unlike batch_insert_tsdata_optimized, this loader logs no insert error line when it fails.
    EXPECT_FALSE(log.contains("插入发生错误"));
}

// ---- compression --------------------------------------------------------------

TEST_F(SeriesServer, CompressionTakesChunksEndingAtOrBeforeTheThreshold) {
    // Thirty daily rows on tag 1 span about thirty days.
    batch_insert_tsdata_optimized(c(), rows_from(kT0, 30, kDay));  // about five weekly chunks
    // Loading the next file compresses what ends at or before its smallest time stamp.
    const std::string first_end =
        vorntest::scalar(c(), "SELECT (extract(epoch FROM min(range_end)) * 1000000)::bigint "
                              "FROM timescaledb_information.chunks WHERE hypertable_name = 'tsdata' AND NOT is_compressed");
    // The earliest end among uncompressed tsdata chunks, taken as an instant, marks the end of the
    // first chunk.
    const Instant end{std::chrono::microseconds(std::stoll(first_end))};
    // The aggregates' chunks are listed beside tsdata's, and some end by then
    // too; they are not tsdata's to compress.
    vorntest::refresh_aggregates(c());
    // Refreshing creates chunks of other hypertables that also end by then. The single chunk found
    // below shows they are not listed.
    ASSERT_NE(vorntest::scalar(c(), "SELECT count(*) FROM timescaledb_information.chunks WHERE hypertable_name <> "
                                    "'tsdata' AND (extract(epoch FROM range_end) * 1000000)::bigint <= " + first_end),
              "0");

    LogCapture log;
    // One microsecond before the chunk's end nothing qualifies, and that is reported without an
    // error.
    Record r = compress_chunks_before_time(c(), end - std::chrono::microseconds(1));
    EXPECT_EQ(r.get("chunks_found").as_int(), 0);
    EXPECT_FALSE(r.contains("error"));
    EXPECT_EQ(starting(log, "    没有找到需要压缩的chunk (before_time: ").size(), 1u);

    // At the end itself the first chunk qualifies, because the rule is a range end at or before
    // the threshold.
    r = compress_chunks_before_time(c(), end);
    EXPECT_EQ(r.get("chunks_found").as_int(), 1);
    EXPECT_EQ(r.get("chunks_compressed").as_int(), 1);
    EXPECT_EQ(r.get("chunks_failed").as_int(), 0);
    ASSERT_EQ(r.get("compressed_chunks").as_list().size(), 1u);
    EXPECT_TRUE(r.get("compressed_chunks").as_list()[0].as_text().starts_with("_timescaledb_internal."));
    EXPECT_TRUE(log.contains("    总计压缩了 1/1 个chunk"));
    // Compressed chunks are not listed again.
    EXPECT_EQ(compress_chunks_before_time(c(), end).get("chunks_found").as_int(), 0);

    // Rows still enter a compressed chunk.
    SeriesRows late = rows_from(kT0 + 1.0, 1, 1.0);
    // kT0 + 1 falls in the first chunk, now compressed, and the row is still inserted.
    EXPECT_EQ(batch_insert_tsdata_optimized(c(), late).get("total_inserted").as_int(), 1);
    EXPECT_EQ(count_rows(c()), 31);
}

TEST_F(SeriesServer, CompressionReportsAListingFailure) {
    // The server ends a second connection on request from the first. The listing query on that
    // dead connection fails, and the result carries an error and zero chunks found instead of
    // throwing.
    vorntest::Conn gone = db.connect();
    vorntest::exec(c(), "SELECT pg_terminate_backend(" + std::to_string(PQbackendPID(gone.get())) + ")");
    LogCapture log;
    const Record r = compress_chunks_before_time(gone.get(), Instant{});
    ASSERT_TRUE(r.contains("error"));
    EXPECT_EQ(r.get("chunks_found").as_int(), 0);
    EXPECT_EQ(starting(log, "    压缩查询失败: ").size(), 1u);
}

TEST_F(SeriesServer, CompressionGoesOnPastAChunkThatFails) {
    batch_insert_tsdata_optimized(c(), rows_from(kT0, 30, kDay));  // about five weekly chunks
    // Sixty days after kT0, past every loaded row, so every uncompressed tsdata chunk qualifies.
    const Instant after_all{std::chrono::microseconds(static_cast<std::int64_t>((kT0 + 60 * kDay) * 1e6))};
    const std::string listed = "SELECT chunk_name FROM timescaledb_information.chunks WHERE hypertable_name = "
                               "'tsdata' AND NOT is_compressed";
    vorntest::Conn other = db.connect();
    // Counted before the run on the other connection, which the sink callback also uses.
    const std::string uncompressed = vorntest::scalar(other.get(), "SELECT count(*) FROM (" + listed + ") l");
    ASSERT_GE(std::stoi(uncompressed), 3);
    // Once the chunks are listed, the one listed first goes away, so that its
    // compression fails before the others are taken.
    std::string gone;
    std::vector<std::string> lines;
    Record r;
    {
        // The sink sees each log line as it is written inside the compression run. A drop
        // triggered by the line announcing the chunks found therefore falls between listing and
        // compressing.
        vorn::ScopedLineSink sink([&](std::string_view line) {
            lines.emplace_back(line);
            if (line.starts_with("    找到 ")) {
                // Takes the first chunk the same listing query returns on the other connection and
                // drops its table.
                gone = vorntest::scalar(other.get(), listed + " LIMIT 1");
                vorntest::exec(other.get(), "DROP TABLE _timescaledb_internal." + gone);
            }
        });
        r = compress_chunks_before_time(c(), after_all);
    }
    const std::int64_t found = std::stoll(uncompressed);
    // The found count is unchanged. One chunk fails with its qualified name and an error naming
    // it, and the rest are compressed, giving found - 1 out of found in the last log line.
    EXPECT_EQ(r.get("chunks_found").as_int(), found);
    EXPECT_EQ(r.get("chunks_compressed").as_int(), found - 1);
    EXPECT_EQ(r.get("chunks_failed").as_int(), 1);
    EXPECT_EQ(r.get("compressed_chunks").as_list().size(), static_cast<size_t>(found - 1));
    const List& failed = r.get("failed_chunks").as_list();
    ASSERT_EQ(failed.size(), 1u);
    const std::string qualified = "_timescaledb_internal." + gone;
    EXPECT_EQ(failed[0].as_record().get("chunk_name").as_text(), qualified);
    const std::string error = failed[0].as_record().get("error").as_text();
    EXPECT_NE(error.find(gone), std::string::npos) << error;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "    ✗ 压缩失败 " + qualified + ": " + error), lines.end());
    EXPECT_EQ(lines.back(), "    总计压缩了 " + std::to_string(found - 1) + "/" + std::to_string(found) + " 个chunk");
    // Every chunk left is compressed, those taken after the failure too.
    EXPECT_EQ(vorntest::scalar(other.get(), "SELECT count(*) FROM timescaledb_information.chunks c WHERE "
                                            "hypertable_name = 'tsdata' AND NOT is_compressed AND chunk_name <> '" +
                                                gone + "'"),
              "0");
}

TEST_F(SeriesServer, FailedAggregateRefreshIsAWarningOnly) {
    TempDir dir;
    const std::string file = dir.path + "/_hyper_1_1_chunk_20250725_000000.npz";
    // 600 rows over three tags, 200 instants a minute apart, written as one chunk file.
    packager::write_npz_file(chunk_rows(rows_from(kT0, 600, 60.0, 3)), file);
    // The session ends as the hourly aggregate is about to be refreshed.
    std::vector<std::string> lines;
    Record s;
    {
        vorn::ScopedLineSink sink([&](std::string_view line) {
            lines.emplace_back(line);
            // Ending the backend when the hourly refresh is announced makes that refresh fail
            // after the minutely one has finished.
            if (line == "  刷新小时级聚合 (tsdata_hourly)...") vorntest::end_backend(c());
        });
        s = import_tsdata_from_npz(c(), {file});
    }
    ASSERT_GE(lines.size(), 2u);
    // The warning is the last line logged, so nothing follows the failed hourly refresh, and the
    // daily view stays empty below.
    EXPECT_EQ(lines.end()[-2], "  刷新小时级聚合 (tsdata_hourly)...");
    EXPECT_TRUE(lines.back().starts_with("  ⚠ 连续聚合刷新警告: ")) << lines.back();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  ✓ tsdata_minutely 刷新完成"), 1);
    // The summary is that of a run without the failure.
    std::vector<std::string> keys;
    // The summary's keys, in the order the record lists them, are those of a clean run; no key is
    // added for the failed refresh.
    for (const auto& [key, value] : s) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"start_time", "total_files", "processed_files", "total_rows",
                                              "failed_files", "import_details", "end_time"}));
    EXPECT_EQ(s.get("processed_files").as_int(), 1);
    EXPECT_EQ(s.get("total_rows").as_int(), 600);
    EXPECT_TRUE(s.get("failed_files").as_list().empty());
    // The minutely aggregate holds the rows; the two not refreshed are empty.
    vorntest::Conn other = db.connect();
    EXPECT_EQ(count_rows(other.get()), 600);
    EXPECT_NE(vorntest::scalar(other.get(), "SELECT count(*) FROM tsdata_minutely"), "0");
    EXPECT_EQ(vorntest::scalar(other.get(), "SELECT count(*) FROM tsdata_hourly"), "0");
    EXPECT_EQ(vorntest::scalar(other.get(), "SELECT count(*) FROM tsdata_daily"), "0");
}

// ---- chunk files ----------------------------------------------------------------

TEST_F(SeriesServer, FileImportInTimeOrderWithFailuresAndWholeDayRefresh) {
    TempDir dir;
    // Three files given out of order; one missing, one empty, one not an array archive.
    const std::string a = dir.path + "/_hyper_1_1_chunk_20250725_000000.npz";
    const std::string b = dir.path + "/_hyper_1_2_chunk_20250801_000000.npz";
    const std::string empty = dir.path + "/_hyper_1_3_chunk_20250808_000000.npz";
    const std::string junk = dir.path + "/_hyper_1_4_chunk_20250701_000000.npz";
    const std::string missing = dir.path + "/_hyper_1_5_chunk_20250702_000000.npz";
    // Rows from 10:17 on one day to 05:00 on another, so whole-day buckets are only partly covered.
    packager::write_npz_file(chunk_rows(rows_from(kT0 + 2 * kHour + 17 * 60, 600, 60.0, 3)), a);
    // 1500 rows with a batch size of 1000 load in two batches.
    packager::write_npz_file(chunk_rows(rows_from(kT0 + 7 * kDay + 0.25, 1500, 60.0, 3)), b);
    // An empty chunk file is skipped with a warning and counted neither as processed nor as
    // failed.
    packager::write_npz_file(packager::ChunkRows{}, empty);
    std::ofstream(junk) << "not an archive";

    LogCapture log;
    const Record s = import_tsdata_from_npz(c(), {empty, b, missing, a, junk}, 1000);
    EXPECT_EQ(s.get("total_files").as_int(), 5);
    EXPECT_EQ(s.get("processed_files").as_int(), 2);
    // The two processed files give 600 + 1500 = 2100 rows.
    EXPECT_EQ(s.get("total_rows").as_int(), 2100);
    ASSERT_EQ(s.get("failed_files").as_list().size(), 2u);
    EXPECT_EQ(s.get("failed_files").as_list()[0].as_record().get("filename").as_text(),
              fs::path(junk).filename().string());
    EXPECT_EQ(s.get("failed_files").as_list()[1].as_record().get("error").as_text(), "文件不存在: " + missing);
    const auto& details = s.get("import_details").as_list();
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0].as_record().get("filename").as_text(), fs::path(a).filename().string());
    EXPECT_EQ(details[0].as_record().get("unique_tags").as_int(), 3);
    EXPECT_EQ(details[1].as_record().get("batches_processed").as_int(), 2);
    EXPECT_EQ(starting(log, "  1. ")[0], "  1. _hyper_1_4_chunk_20250701_000000.npz (时间戳: 20250701_000000)");
    EXPECT_TRUE(log.contains("  ⚠ 文件为空，跳过"));
    EXPECT_TRUE(log.contains("  ✓ 所有连续聚合视图刷新完成"));
    EXPECT_FALSE(log.contains("连续聚合刷新警告"));
    EXPECT_EQ(count_rows(c()), 2100);

    // The aggregates equal what a refresh over everything gives, the partly covered days included.
    const std::string daily = view_hash(c(), "tsdata_daily"), hourly = view_hash(c(), "tsdata_hourly"),
                      minutely = view_hash(c(), "tsdata_minutely");
    // Matching a full refresh shows that the import's refresh covered whole day buckets, not only
    // the stretch the files' rows span.
    EXPECT_NE(vorntest::scalar(c(), "SELECT count(*) FROM tsdata_daily"), "0");
    vorntest::refresh_aggregates(c());
    EXPECT_EQ(view_hash(c(), "tsdata_daily"), daily);
    EXPECT_EQ(view_hash(c(), "tsdata_hourly"), hourly);
    EXPECT_EQ(view_hash(c(), "tsdata_minutely"), minutely);
}

TEST_F(SeriesServer, FileImportWithoutImportedFilesSkipsTheRefresh) {
    LogCapture log;
    // With no files nothing is imported, the refresh is skipped and the summary reports 0 of 0.
    const Record s = import_tsdata_from_npz(c(), {});
    EXPECT_EQ(s.get("total_files").as_int(), 0);
    EXPECT_TRUE(log.contains("  跳过聚合刷新（没有成功导入的文件）"));
    EXPECT_TRUE(log.contains("成功处理: 0/0 个文件"));
}

// ---- complete import ------------------------------------------------------------

class CompleteImport : public ::testing::Test {
protected:
    // The source database is filled and exported once for the whole suite. The static pointers
    // live from SetUpTestSuite to TearDownTestSuite, while each test gets a fresh target database
    // and connection.
    static void SetUpTestSuite() {
        source_ = new vorntest::ScratchDatabase("vorn_src");
        auto c = source_->connect();
        fill_source(c.get());
        dir_ = new TempDir();
        package_ = export_package(c.get(), dir_->path);
    }
    static void TearDownTestSuite() {
        // The package directory is removed before the source database.
        delete dir_;
        delete source_;
    }
    static std::string source_hash() {
        // Opens a new connection on each call, so callers need no open connection to the source.
        auto c = source_->connect();
        return rows_hash(c.get());
    }

    static vorntest::ScratchDatabase* source_;
    static TempDir* dir_;
    static std::string package_;

    vorntest::ScratchDatabase target{"vorn_dst"};
    vorntest::Conn conn = target.connect();
    PGconn* c() { return conn.get(); }
};
vorntest::ScratchDatabase* CompleteImport::source_ = nullptr;
TempDir* CompleteImport::dir_ = nullptr;
std::string CompleteImport::package_;

TEST_F(CompleteImport, ExportedPackageComesBackEqual) {
    LogCapture log;
    // The two false arguments leave the configuration tables and tsdata uncleared, and 700 is the
    // batch size. The temporary extraction directory is gone afterwards and its cleanup is logged.
    const Record s = import_complete_vorn(c(), package_, false, false, 700);
    ASSERT_EQ(s.get("status").as_text(), "success") << s.repr();
    EXPECT_FALSE(fs::exists(s.get("temp_dir").as_text()));
    EXPECT_TRUE(log.contains("✓ 临时目录已清理: " + s.get("temp_dir").as_text()));
    EXPECT_EQ(s.get("tsdata_import").as_record().get("total_rows").as_int(), 4000);
    EXPECT_TRUE(log.contains("时间序列: 4,000 行数据"));

    EXPECT_EQ(count_rows(c()), 4000);
    EXPECT_EQ(rows_hash(c()), source_hash());
    // Every chunk but the last one was compressed after the following file.
    EXPECT_EQ(vorntest::scalar(c(), "SELECT count(*) FILTER (WHERE NOT is_compressed) FROM "
                                    "timescaledb_information.chunks WHERE hypertable_name = 'tsdata'"),
              "1");
    // The import's own refresh must leave nothing for a full refresh to change.
    for (const char* view : {"tsdata_minutely", "tsdata_hourly", "tsdata_daily"}) {
        SCOPED_TRACE(view);
        const std::string before = view_hash(c(), view);
        vorntest::refresh_aggregates(c());
        EXPECT_EQ(view_hash(c(), view), before);
    }
}

// The package carries a missing value as NaN and the import stores NaN; the
// aggregates take NaN as missing, as they take NULL, so a day holding both
// reads the same before and after the round trip, and a bucket with one NaN
// keeps a numeric average.
TEST_F(CompleteImport, AggregatesReadTheSameAfterTheRoundTripWithNullAndNaN) {
    // This test builds its own source holding NULL and NaN in known places. Its aggregates are
    // refreshed so the target's can be compared with them.
    vorntest::ScratchDatabase source("vorn_src");
    auto s = source.connect();
    vorntest::exec(s.get(), kConfigRows);
    vorntest::exec(s.get(),
                   "INSERT INTO tsdata (time_stamp, tag_id, value) VALUES "
                   // Tag 1: the 10 o'clock hour holds a NULL, the 11 o'clock one a NaN.
                   "('2025-07-22 10:00:00+00', 1, 4), ('2025-07-22 10:20:00+00', 1, NULL), "
                   "('2025-07-22 11:00:00+00', 1, 'NaN'), ('2025-07-22 11:20:00+00', 1, 1), "
                   // Tag 2: one NaN beside one number.
                   "('2025-07-22 10:00:00+00', 2, 2.5), ('2025-07-22 10:30:00+00', 2, 'NaN'), "
                   // Tag 3: nothing but missing values.
                   "('2025-07-22 12:00:00+00', 3, NULL), ('2025-07-22 12:00:30+00', 3, 'NaN')");
    vorntest::refresh_aggregates(s.get());
    TempDir dir;
    LogCapture log;
    const Record r = import_complete_vorn(c(), export_package(s.get(), dir.path, "missing"));
    ASSERT_EQ(r.get("status").as_text(), "success") << r.repr();
    // The two NULL values came back as NaN beside the three NaN ones.
    ASSERT_EQ(count_rows(c(), "value = 'NaN'"), 5);

    for (const char* view : {"tsdata_minutely", "tsdata_hourly", "tsdata_daily"}) {
        SCOPED_TRACE(view);
        EXPECT_EQ(view_hash(c(), view), view_hash(s.get(), view));
    }
    const std::string daily =
        "SELECT string_agg(format('%s: %s %s %s %s', tag_id, coalesce(first_value::text, 'null'), "
        "coalesce(avg_value::text, 'null'), coalesce(max_value::text, 'null'), coalesce(min_value::text, 'null')), "
        "'; ' ORDER BY tag_id) FROM tsdata_daily";
    // Tag 1's day holds 4, NULL, NaN and 1. Leaving out the missing ones gives first 4, average (4
    // + 1) / 2 = 2.5, max 4 and min 1. Tag 2 has 2.5 only, and tag 3 holds nothing but missing
    // values, so all four columns are null.
    EXPECT_EQ(vorntest::scalar(c(), daily), "1: 4 2.5 4 1; 2: 2.5 2.5 2.5 2.5; 3: null null null null");
    // Tag 1's 10 o'clock bucket holds 4 and a NULL that came back as NaN, and its average stays 4.
    EXPECT_EQ(vorntest::scalar(c(), "SELECT avg_value FROM tsdata_hourly WHERE tag_id = 1 AND "
                                    "bucket_hour = '2025-07-22 10:00:00+00'"),
              "4");
}

TEST_F(CompleteImport, BrokenChunkFileFailsThatFileOnly) {
    TempDir dir;
    auto members = read_zip(package_);
    std::vector<std::string> npz;
    for (auto& m : members)
        if (m.name.ends_with(".npz")) npz.push_back(m.name);
    ASSERT_GE(npz.size(), 3u);
    std::sort(npz.begin(), npz.end());
    // Picks the middle chunk file by name, so files exist both before and after it.
    const std::string broken = npz[npz.size() / 2];
    for (auto& m : members)
        if (m.name == broken) m.bytes = m.bytes.substr(0, m.bytes.size() / 2);
    const std::string path = dir.path + "/broken.zip";
    ingesttest::write_zip(path, members);

    LogCapture log;
    const Record s = import_complete_vorn(c(), path);
    // The run fails and names the broken file, yet the other files load. Some rows, but fewer than
    // 4000, are stored, and the extraction directory is still removed.
    EXPECT_EQ(s.get("status").as_text(), "error");
    const std::string name = fs::path(broken).filename().string();
    EXPECT_NE(s.get("error").as_text().find(name), std::string::npos) << s.get("error").as_text();
    const auto& failed = s.get("tsdata_import").as_record().get("failed_files").as_list();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].as_record().get("filename").as_text(), name);
    EXPECT_FALSE(log.contains("=== 完整导入成功 ==="));
    EXPECT_GT(count_rows(c()), 0);
    EXPECT_LT(count_rows(c()), 4000);
    EXPECT_FALSE(fs::exists(s.get("temp_dir").as_text()));
}

// tsdata is emptied only once the configuration tables are in: a run that
// stops before keeps every row.
TEST_F(CompleteImport, ClearingTsdata) {
    // A row that the package does not hold.
    vorntest::exec(c(), "INSERT INTO tsdata (time_stamp, tag_id, value) VALUES ('2020-01-01 00:00:00+00', 77, 1)");
    // All cases run against the same target database, so their order matters. The tag 77 row stays
    // until a successful run clears tsdata.
    TempDir dir;
    std::vector<ingesttest::Member> no_config, no_range;
    // A member goes into no_config before the metadata is rewritten, so only no_range carries the
    // metadata without a time range.
    for (auto& m : read_zip(package_)) {
        if (!m.name.starts_with("config/")) no_config.push_back(m);
        if (m.name == "export_metadata.json")
            m.bytes = R"({"export_info": {"export_time": "2025-08-01T08:00:00"}, "config_summary": {}, )"
                      R"("tsdata_summary": {}})";
        no_range.push_back(m);
    }
    const std::string without_config = dir.path + "/noconfig.zip", without_range = dir.path + "/norange.zip";
    ingesttest::write_zip(without_config, no_config);
    ingesttest::write_zip(without_range, no_range);

    struct Case {
        const char* what;
        std::string package;
        bool clear_config, clear;
        const char* error;  // after the prefix; "" for a run that succeeds
        std::int64_t stranger_rows;
        std::int64_t rows;
    } cases[] = {
        {"no configuration document", without_config, true, true, "导出包中没有配置表数据，未导入任何数据", 1, 1},
        {"metadata without time_range", without_range, true, true, "'time_range'", 1, 1},
        {"kept", package_, true, false, "", 1, 4001},
        // The configuration rows are there from the run before: units fails.
        {"configuration import fails", package_, false, true, "配置表导入失败，停止后续导入", 1, 1},
        {"cleared", package_, true, true, "", 0, 4000},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        LogCapture log;
        const Record s = import_complete_vorn(c(), k.package, k.clear_config, k.clear);
        // An empty expected error marks success, and only its first character is tested.
        const bool success = !*k.error;
        EXPECT_EQ(s.get("status").as_text(), success ? "success" : "error") << s.repr();
        if (!success) {
            EXPECT_EQ(s.get("error").as_text(), std::string("导入过程中发生错误: ") + k.error);
        }
        EXPECT_EQ(count_rows(c(), "tag_id = 77"), k.stranger_rows);
        EXPECT_EQ(count_rows(c()), k.rows);
        EXPECT_EQ(log.contains("✓ 时间序列数据已清空"), success && k.clear);
        if (std::string(k.what) == "no configuration document") {
            // Without a configuration document the config import is "not_found" and the time
            // series are skipped, so nothing is cleared.
            EXPECT_EQ(s.get("config_import"), Value(Record{{"status", "not_found"}}));
            EXPECT_EQ(s.get("tsdata_import"), Value(Record{{"status", "skipped"}, {"reason", "config_import_failed"}}));
            EXPECT_TRUE(log.contains("⚠ 未找到配置表数据"));
        }
        if (std::string(k.what) == "metadata without time_range") {
            // Metadata without time_range fails the run before the configuration step begins.
            EXPECT_TRUE(s.get("config_import").is_null());
            EXPECT_FALSE(log.contains("--- 步骤2: 导入配置表 ---"));
        }
        if (std::string(k.what) == "configuration import fails") {
            // The gate's lines: the counts, then each failed table with its error.
            const List& failed = s.get("config_import").as_record().get("failed_tables").as_list();
            ASSERT_EQ(failed.size(), 1u);
            const std::string error = failed[0].as_record().get("error").as_text();
            EXPECT_NE(error.find("duplicate key"), std::string::npos) << error;
            const auto lines = log.lines();
            const auto gate = std::find(lines.begin(), lines.end(), "✗ 配置表导入存在失败: 成功0个表, 失败1个表");
            ASSERT_NE(gate, lines.end()) << log.text();
            ASSERT_NE(gate + 1, lines.end());
            EXPECT_EQ(gate[1], "  - units: " + error);
            EXPECT_TRUE(s.get("tsdata_import").is_null());
        }
        // A second load of the same rows must start from an empty table.
        if (k.rows == 4001) vorntest::exec(c(), "DELETE FROM tsdata WHERE tag_id <> 77");
    }
}

TEST_F(CompleteImport, MissingPackageAndNonZipFile) {
    // A path that does not exist throws rather than returning an error record.
    EXPECT_THROW(import_complete_vorn(c(), dir_->path + "/nothing.zip"), std::exception);
    const std::string text = dir_->path + "/plain.zip";
    std::ofstream(text) << "hello";
    LogCapture log;
    // A plain text file with a .zip name returns an error record with neither import result set,
    // and its temporary directory is removed.
    const Record s = import_complete_vorn(c(), text);
    EXPECT_EQ(s.get("status").as_text(), "error");
    EXPECT_TRUE(s.get("config_import").is_null());
    EXPECT_TRUE(s.get("tsdata_import").is_null());
    EXPECT_TRUE(s.get("error").as_text().starts_with("导入过程中发生错误: "));
    EXPECT_FALSE(fs::exists(s.get("temp_dir").as_text()));
}

TEST_F(CompleteImport, PackageWrittenByNumPy) {
    // The test uses this interpreter and is skipped when it cannot import numpy.
    const char* python = "/usr/bin/python3";
    if (std::system((std::string(python) + " -c 'import numpy' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no NumPy";
    TempDir dir;
    const std::string script = dir.path + "/make.py";
    // Writes a configuration document holding one unit and three chunk files a week apart. Each
    // file has 1000 rows of tag 5 half a second apart, int32 tag ids and every tenth value NaN.
    std::ofstream(script) << R"PY(
import io, json, sys, zipfile
import numpy as np
out = sys.argv[1]
t0 = 1753430400.0
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    doc = {"tables": {"units": {"data": [{"unit_id": 1, "unit_name": "u"}]}}}
    z.writestr('config/vorn_config_export_20250801_000000.json', json.dumps(doc))
    for k in range(3):
        ts = t0 + k * 7 * 86400 + np.arange(1000) * 0.5
        buf = io.BytesIO()
        np.savez_compressed(buf, time_stamp=ts, tag_id=np.full(1000, 5, dtype=np.int32),
                            value=np.where(np.arange(1000) % 10 == 0, np.nan, np.arange(1000) / 3.0))
        z.writestr('tsdata/_hyper_1_%d_chunk_2025%02d01_000000.npz' % (k + 1, k + 7), buf.getvalue())
)PY";
    const std::string package = dir.path + "/numpy.zip";
    ASSERT_EQ(std::system((std::string(python) + " " + script + " " + package).c_str()), 0);

    const Record s = import_complete_vorn(c(), package);
    ASSERT_EQ(s.get("status").as_text(), "success") << s.repr();
    EXPECT_EQ(count_rows(c()), 3000);
    // Every tenth row of 3000 is NaN, giving 300.
    EXPECT_EQ(count_rows(c(), "value = 'NaN'"), 300);
    // The row at kT0 + 0.5 is index 1 of the first file; its value 1 / 3.0 is stored as the real
    // 0.33333334.
    EXPECT_EQ(vorntest::scalar(c(), "SELECT value FROM tsdata WHERE time_stamp = '2025-07-25 08:00:00.5+00'"),
              "0.33333334");
}

// ---- vorn-import ------------------------------------------------------------------

struct ProgramRun {
    // Stays -1 until finish sets the status.
    int status = -1;
    std::string output;
};

std::vector<std::string> program_env(const std::string& dbname, const std::string& extra = {}) {
    const vorntest::ServerParams s = vorntest::server();
    // The program gets only these variables: the server's connection settings, the password
    // included, and a fixed PATH.
    std::vector<std::string> env{"PGHOST=" + s.host, "PGPORT=" + std::to_string(s.port), "PGUSER=" + s.user,
                                 "PGDATABASE=" + dbname, "PGPASSWORD=" + s.password, "PATH=/usr/bin:/bin"};
    if (!extra.empty()) env.push_back(extra);
    return env;
}

// Starts vorn-import with `args`; output goes to `out_file`.
pid_t start_import(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& out_file) {
    // The strings are copied into local vectors whose buffers back argv and envp, so the pointers
    // stay valid through posix_spawn. Both arrays end with a null pointer.
    std::vector<std::string> argv_s{VORN_IMPORT_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The output file opens as descriptor 1 and descriptor 2 is duplicated from it, so standard
    // output and standard error share one file.
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    posix_spawn(&pid, VORN_IMPORT_BIN, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

ProgramRun finish(pid_t pid, const std::string& out_file) {
    ProgramRun r;
    int st = 0;
    waitpid(pid, &st, 0);
    // A normal exit gives its code; death by a signal gives 128 plus the signal number.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::ifstream in(out_file);
    // The file is read only after the program has exited, so it is complete.
    r.output.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

ProgramRun run_import(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // The temporary directory, output file included, is removed on return, after finish has read
    // it.
    TempDir dir;
    const std::string out = dir.path + "/out.txt";
    return finish(start_import(args, env, out), out);
}

TEST_F(CompleteImport, ProgramExitStatusAndOutput) {
    const std::string password = vorntest::server().password;
    // --help exits 0 and names the options.
    const ProgramRun help = run_import({"--help"}, program_env(target.name()));
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("--export-file"), std::string::npos);
    EXPECT_NE(help.output.find("--clear-tsdata"), std::string::npos);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* expect;
        std::int64_t rows;  // in tsdata afterwards
    } cases[] = {
        {"unknown option", {"--password", "x"}, 2, "unknown option", 0},
        {"bad batch size", {"--batch-size", "0"}, 2, "invalid batch size", 0},
        {"bad port", {"--port", "70000"}, 2, "invalid port", 0},
        {"missing package", {"--export-file", dir_->path + "/none.zip"}, 1, "✗ 导出包验证失败: error", 0},
        {"imported", {"--export-file", package_, "--batch-size=900"}, 0, "🎉 导入成功！", 4000},
        {"second time: duplicate rows", {"--export-file", package_}, 1, "❌ 导入失败: ", 4000},
        // The configuration rows are there: the run stops before the time series are emptied.
        {"clearing the time series only", {"--export-file", package_, "--clear-tsdata"}, 1,
         "❌ 导入失败: 导入过程中发生错误: 配置表导入失败，停止后续导入", 4000},
        {"cleared first", {"--export-file=" + package_, "--clear-tsdata", "--clear-config-tables=true"}, 0,
         "📈 时间序列: 4,000 行数据", 4000},
    };
    // The cases run in order on one target. Argument errors exit 2 and load nothing, and a missing
    // package exits 1. The first real import stores 4000 rows, and a second fails on duplicates
    // but leaves them. --clear-tsdata alone stops at the configuration rows before emptying, while
    // clearing both succeeds.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const ProgramRun r = run_import(k.args, program_env(target.name()));
        EXPECT_EQ(r.status, k.status) << r.output;
        EXPECT_NE(r.output.find(k.expect), std::string::npos) << r.output;
        // The password passed in the environment must never appear in the output.
        EXPECT_EQ(r.output.find(password), std::string::npos);
        EXPECT_EQ(count_rows(c()), k.rows);
    }
    // After the last, cleared import the rows equal the source's.
    EXPECT_EQ(rows_hash(c()), source_hash());
}

// A configuration document of a package we exported, as a file of its own:
// checked as a document and imported configuration-only.
TEST_F(CompleteImport, ConfigurationDocumentThroughTheProgram) {
    // Copies the configuration document out of the package into a file of its own, under its name
    // in the archive.
    TempDir dir;
    std::string document;
    for (const auto& m : read_zip(package_))
        if (m.name.starts_with("config/")) {
            document = dir.path + "/" + fs::path(m.name).filename().string();
            ingesttest::write_file(document, m.bytes);
        }
    ASSERT_FALSE(document.empty());
    auto source = source_->connect();
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"type told by the name", {"--export-file", document}},
        {"type named, tables cleared", {"--export-file", document, "--import-type", "config_only", "--clear-config-tables"}},
    };
    // The second case clears the tables because the first already imported the same rows. In both,
    // the target's four tables equal the source's and tsdata stays empty.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const ProgramRun r = run_import(k.args, program_env(target.name()));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("✓ 配置文件验证成功: " + document), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("导入类型: config_only"), std::string::npos);
        EXPECT_NE(r.output.find("🎉 导入成功！"), std::string::npos);
        for (const char* table : {"units", "metrics", "sources", "tags"}) {
            SCOPED_TRACE(table);
            EXPECT_EQ(vorntest::config_rows(c(), table), vorntest::config_rows(source.get(), table));
        }
        EXPECT_EQ(count_rows(c()), 0);
    }
}

// A family database of more tags than a cap of four million values on the
// whole document allowed (the export writes about 15 values a tag): exported
// by the configuration export, imported by vorn-import into a fresh copy.
TEST(ConfigImportProgram, ManyTagsComeBackEqual) {
    // 270000 tags at about 15 values each come to roughly four million values.
    constexpr int kTags = 270'000;
    vorntest::ScratchDatabase source("vorn_manysrc");
    auto src = source.connect();
    vorntest::exec(src.get(), kConfigRows);
    // Replaces the three seed tags with generated ones. Each has a JSON description holding
    // non-ASCII text, and every fiftieth is marked deleted.
    vorntest::exec(src.get(),
                   "DELETE FROM tags; "
                   "INSERT INTO tags (tag_id, tag_name, metric_id, positive_error, negative_error, source_id, "
                   "source_tagname, description, is_deleted) "
                   "SELECT g, 'PLANT_A.UNIT' || g % 97 || '.TI_' || g, 1, 0.5, -0.25, 1, 'ns=2;s=Device.Tag' || g, "
                   "jsonb_build_object('说明', '锅炉温度测点 ' || g, 'area', 'A' || g % 7, 'rank', g % 10), "
                   "g % 50 = 0 FROM generate_series(1, " + std::to_string(kTags) + ") g");
    TempDir dir;
    Record exported;
    {
        LogCapture quiet;
        exported = packager::export_vorn_config(src.get(), dir.path);
    }
    ASSERT_EQ(exported.get("status").as_text(), "success") << exported.repr();
    const std::string file = exported.get("output_file").as_text();

    vorntest::ScratchDatabase target("vorn_manydst");
    const ProgramRun r = run_import({"--export-file", file}, program_env(target.name()));
    // On failure only the last 4000 characters of the output are shown.
    EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
    EXPECT_NE(r.output.find("🎉 导入成功！"), std::string::npos);
    auto dst = target.connect();
    EXPECT_EQ(vorntest::scalar(dst.get(), "SELECT count(*) FROM tags"), std::to_string(kTags));
    for (const char* table : {"units", "metrics", "sources", "tags"}) {
        SCOPED_TRACE(table);
        // EXPECT_TRUE on the comparison keeps a mismatch from printing both large row sets.
        EXPECT_TRUE(vorntest::config_rows(dst.get(), table) == vorntest::config_rows(src.get(), table));
    }
}

// Validation checks, and the import imports, the first document in archive
// order, wherever the others lie.
TEST_F(CompleteImport, TwoConfigurationDocumentsOneChoice) {
    // Builds a configuration document with units 1 to `units` and the other three tables empty.
    auto document = [](int units) {
        List rows;
        for (int i = 1; i <= units; ++i) rows.emplace_back(Record{{"unit_id", i}, {"unit_name", "u" + std::to_string(i)}});
        Record tables{{"units", Record{{"data", rows}, {"row_count", units}}}};
        for (const char* name : {"metrics", "sources", "tags"})
            tables.set(name, Record{{"data", List{}}, {"row_count", 0}});
        return vorn::json::write(Record{{"tables", tables}});
    };
    TempDir dir;
    const std::string path = dir.path + "/two.zip";
    // The document under config/ comes first in the archive and holds two units; the one at the
    // top level holds one.
    ingesttest::write_zip(path, {{"config/a_config.json", document(2)},
                                 {"vorn_config_export_20250801_000000.json", document(1)}});
    Record validation;
    {
        LogCapture quiet;
        validation = validate_export_package(path);
    }
    const Record& units = validation.get("config_data").as_record().get("tables").as_record().get("units").as_record();
    // Validation counted two units, so it read the first document.
    EXPECT_EQ(units.get("record_count").as_int(), 2);
    LogCapture log;
    const Record s = import_complete_vorn(c(), path);
    EXPECT_EQ(s.get("status").as_text(), "success") << s.repr();
    EXPECT_EQ(vorntest::scalar(c(), "SELECT string_agg(unit_name, ',' ORDER BY unit_id) FROM units"), "u1,u2");
}

// The connection ended by the server, or the program interrupted, in the middle of the time series.
TEST_F(CompleteImport, ProgramStoppedMidImport) {
    // Each way runs on the same target, with tsdata emptied first and the configuration tables
    // cleared by the program. A batch size of 1 slows the load, and TMPDIR points to the test's
    // own directory so leftover extraction files can be seen.
    for (const char* how : {"terminate backend", "SIGTERM"}) {
        SCOPED_TRACE(how);
        vorntest::exec(c(), "DELETE FROM tsdata");
        TempDir dir, tmp;
        const std::string out = dir.path + "/out.txt";
        const pid_t pid = start_import({"--export-file", package_, "--batch-size", "1", "--clear-config-tables"},
                                       program_env(target.name(), "TMPDIR=" + tmp.path), out);
        // Wait until rows are arriving.
        std::string backend;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 5 ms, for up to 60 s, for another backend of this database running COPY into
        // tsdata.
        while (std::chrono::steady_clock::now() < deadline) {
            backend = vorntest::scalar(c(), "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                                            "AND query LIKE 'COPY tsdata%' AND pid <> pg_backend_pid() LIMIT 1");
            if (!backend.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(backend.empty());
        if (std::string(how) == "SIGTERM")
            kill(pid, SIGTERM);
        else
            vorntest::exec(c(), "SELECT pg_terminate_backend(" + backend + ")");
        const ProgramRun r = finish(pid, out);
        EXPECT_NE(r.status, 0) << r.output;
        if (std::string(how) == "SIGTERM") {
            // finish reports death by SIGTERM as 128 + SIGTERM.
            EXPECT_EQ(r.status, 128 + SIGTERM);
        }
        EXPECT_EQ(r.output.find("🎉 导入成功！"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("=== 完整导入成功 ==="), std::string::npos);
        // The extraction directory under TMPDIR is removed even when the program is stopped.
        EXPECT_TRUE(fs::is_empty(tmp.path)) << r.output;
        EXPECT_LT(count_rows(c()), 4000);
    }
}

}  // namespace
