// Tests of the packager against the test server: chunk selection and export,
// the configuration document, whole packages (read back with NumPy), failures
// and the vorn-export program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../src/internal.h"
#include "packager/packager.h"
#include "testutil.h"
#include "vorn/floattext.h"
#include "vorn/jsontext.h"
#include "vorntest/server.h"

namespace fs = std::filesystem;
using namespace packager;
using packtest::LogCapture;
using packtest::TempDir;
using vorn::List;
using vorn::Record;
using vorn::Value;

namespace {

// A family-shaped database: the four configuration tables and the tsdata
// hypertable with 7-day chunks, in the time zone Asia/Shanghai (+08:00).
const char* kSchema = R"SQL(
SET client_min_messages = warning;
CREATE TYPE status_enum AS ENUM ('ACTIVE', 'INACTIVE');
CREATE TYPE protocol_enum AS ENUM ('OPC-UA', 'MODBUS');
CREATE TABLE units (unit_id integer PRIMARY KEY, unit_name text, unit_name_zh text, unit_symbol text,
  unit_type text, description jsonb, created_at timestamptz, updated_at timestamptz);
CREATE TABLE metrics (metric_id integer PRIMARY KEY, metric_name text, metric_name_zh text, unit_id integer,
  data_type text, aggregation_method text, retention_policy jsonb, description jsonb,
  created_at timestamptz, updated_at timestamptz);
CREATE TABLE sources (source_id integer PRIMARY KEY, source_name text, source_type text, interval_msec integer,
  status status_enum, protocol protocol_enum, endpoint text, auth_config jsonb, conn_policy jsonb,
  created_at timestamptz, updated_at timestamptz, description jsonb);
CREATE TABLE tags (tag_id integer PRIMARY KEY, tag_name text, description jsonb, is_deleted boolean,
  metric_id integer, positive_error double precision, negative_error double precision, source_id integer,
  source_tagname text, created_at timestamptz, updated_at timestamptz);
CREATE TABLE tsdata (time_stamp timestamptz NOT NULL, tag_id integer NOT NULL, value real,
  value_quality smallint, PRIMARY KEY (time_stamp, tag_id));
SELECT create_hypertable('tsdata', 'time_stamp', chunk_time_interval => INTERVAL '7 days');
)SQL";

// Compression segmented by tag: the extension's statement, or the stand-in's.
const char* kEnableCompression =
    "ALTER TABLE tsdata SET (timescaledb.compress, timescaledb.compress_segmentby = 'tag_id')";
// Used instead of kEnableCompression when ensure_timescale returns false.
const char* kStandInEnableCompression = "SELECT _timescaledb_internal.enable_compression('tsdata', 'tag_id')";

// Configuration rows with awkward values: empty and null-like text, JSON null and strings, NaN,
// -Infinity and 1.5e16 floats, control characters and quotes, and non-ASCII keys. units holds 2
// rows, metrics 2, sources 1 and tags 3, which the tests count as 8 records.
const char* kConfigRows = R"SQL(
INSERT INTO units VALUES
  (2, '', 'null', 'NULL', '[null]', '"null"', NULL, NULL),
  (1, '摄氏度', NULL, '℃', 'temperature', '{"说明": "温度单位", "n": 3}',
   '2025-07-25 00:00:00+00', '2025-07-25 00:00:00.25+00');
INSERT INTO metrics VALUES
  (1, 'temp', '温度', 1, 'REAL', 'AVG', '{}', '{"k": [1, 2.5, null]}', '2025-07-25 00:00:00+00', NULL),
  (2, 'press', NULL, 1, 'REAL', 'NONE', '[]', '""', NULL, NULL);
INSERT INTO sources VALUES
  (1, 'plc-1', 'PLC', 1000, 'ACTIVE', 'OPC-UA', 'opc.tcp://h:4840/x', '{"user": "u"}', NULL,
   '2025-07-25 00:00:00+00', '2025-07-25 00:00:00+00', '{"a": 1}');
INSERT INTO tags VALUES
  (1, E'line\nfeed\ttab "q"', '{"说明": "锅炉温度"}', false, 1, 3, 0.00001, 1, 'src', NULL, NULL),
  (2, 'Null', NULL, true, 1, 'NaN', '-Infinity', 1, ' null', NULL, NULL),
  (3, 'x', '[]', false, 2, 1.5e16, 0, 1, 'null ', NULL, NULL);
)SQL";

// Chunks (UTC): A [07-17, 07-24) compressed; B [07-24, 07-31) with the special
// rows; C [07-31, 08-07) with rows of other qualities only (compressed);
// D [08-07, 08-14) one row; E [08-14, 08-21) outside the test window.
const char* kSeriesRows = R"SQL(
INSERT INTO tsdata VALUES
  ('2025-07-20 00:00:00+00', 1, 1.5, 256), ('2025-07-20 00:00:00+00', 2, 2.5, NULL),
  ('2025-07-23 23:59:59.999999+00', 1, 0.1, 256);
INSERT INTO tsdata VALUES
  ('2025-07-30 23:59:59.999999+00', 1, 1e-7, 256),
  ('2025-07-26 00:00:00+00', 3, '-Infinity', 256),
  ('2025-07-26 00:00:00+00', 1, 0.1, 0),
  ('2025-07-27 00:00:00+00', 3, -3.25, 192),
  ('2025-07-25 12:00:00.5+00', 1, 'NaN', 256),
  ('2025-07-25 12:00:00.5+00', 2, 'Infinity', NULL),
  ('2025-07-24 00:00:00.123456+00', 2, NULL, NULL),
  ('2025-07-24 00:00:00+00', 1, 10, 256);
INSERT INTO tsdata
  SELECT t, g, ((extract(epoch FROM t)::bigint / 60 + g) % 100) / 10.0, 256
  FROM generate_series(timestamptz '2025-07-29 00:00:00+00', '2025-07-28 00:00:00+00', INTERVAL '-1 minute') AS t,
       generate_series(1, 3) AS g;
INSERT INTO tsdata VALUES ('2025-08-01 00:00:00+00', 1, 5, 1), ('2025-08-02 00:00:00+00', 2, 6, 0);
INSERT INTO tsdata VALUES ('2025-08-08 08:00:00+00', 5, 42, 256);
INSERT INTO tsdata VALUES ('2025-08-15 00:00:00+00', 1, 7, 256);
)SQL";

// Run after the rows were committed (the stand-in makes chunks at commit).
const char* kCompress = R"SQL(
SELECT compress_chunk(('_timescaledb_internal.' || chunk_name)::regclass) FROM timescaledb_information.chunks
 WHERE hypertable_name = 'tsdata' AND range_start IN ('2025-07-17 00:00:00+00', '2025-07-31 00:00:00+00');
)SQL";

// An offset-less wall-clock time, whose iso_text has no suffix, e.g. 2025-07-20T00:00:00.
DateTime local(int y, int mo, int d, int h = 0) { return DateTime{y, mo, d, h, 0, 0, 0, std::nullopt}; }
// Midnight with an explicit zero offset, so sql_text gives e.g. 2025-07-24 00:00:00.000000+00:00.
DateTime utc(int y, int mo, int d) { return DateTime{y, mo, d, 0, 0, 0, 0, 0}; }

// Each call makes a new scratch database, and with_rows false leaves tsdata empty but keeps the
// configuration rows. The database's zone is set first, so sessions opened afterwards see +08:00.
std::unique_ptr<vorntest::ScratchDatabase> make_family_db(bool with_rows = true) {
    auto db = std::make_unique<vorntest::ScratchDatabase>("vorn_pk", false);
    {
        auto c = db->connect();
        vorntest::exec(c.get(), "ALTER DATABASE " + vorn::pq::quote_identifier(c.get(), db->name()) +
                                    " SET timezone TO 'Asia/Shanghai'");
        const bool real = vorntest::ensure_timescale(c.get());
        vorntest::exec(c.get(), kSchema);
        vorntest::exec(c.get(), real ? kEnableCompression : kStandInEnableCompression);
        vorntest::exec(c.get(), kConfigRows);
        if (with_rows) {
            vorntest::exec(c.get(), kSeriesRows);
            // Compression runs in its own statement, after the rows are in.
            vorntest::exec(c.get(), kCompress);
        }
    }
    return db;
}

// Chunk names of the fixture by the UTC day their range starts.
std::string chunk_named(PGconn* c, const char* utc_start) {
    // Returns the fixture's chunk whose range starts at that UTC midnight.
    return vorntest::scalar(c, std::string("SELECT chunk_name FROM timescaledb_information.chunks "
                                           "WHERE hypertable_name = 'tsdata' AND range_start = '") +
                                   utc_start + " 00:00:00+00'");
}

// Sorted names, or an empty list when the directory does not exist.
std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Counts vorn_config_ entries in the system temporary directory. Tests compare the count before
// and after an export to see that its configuration copy was removed.
int temp_config_dirs() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        if (e.path().filename().string().rfind("vorn_config_", 0) == 0) ++n;
    return n;
}

// Rows of equal time come in the server's order, which two statements need
// not share: compare in (time, tag) order.
ChunkRows by_time_and_tag(const ChunkRows& r) {
    // Sorts an index, then copies the three columns through it, so rows with equal times are
    // ordered by tag.
    std::vector<size_t> idx(r.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](size_t x, size_t y) {
        return r.time_stamp[x] != r.time_stamp[y] ? r.time_stamp[x] < r.time_stamp[y] : r.tag_id[x] < r.tag_id[y];
    });
    ChunkRows out;
    for (size_t i : idx) {
        out.time_stamp.push_back(r.time_stamp[i]);
        out.tag_id.push_back(r.tag_id[i]);
        out.value.push_back(r.value[i]);
    }
    return out;
}

::testing::AssertionResult same_rows(const ChunkRows& unsorted_a, const ChunkRows& unsorted_b) {
    const ChunkRows a = by_time_and_tag(unsorted_a), b = by_time_and_tag(unsorted_b);
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " rows against " << b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        const bool both_nan = std::isnan(a.value[i]) && std::isnan(b.value[i]);
        // memcmp compares time stamps bit for bit, so 0.0 and -0.0 count as different. Values
        // compare with !=, except that two NaNs match.
        if (std::memcmp(&a.time_stamp[i], &b.time_stamp[i], 8) != 0 || a.tag_id[i] != b.tag_id[i] ||
            (!both_nan && a.value[i] != b.value[i]))
            return ::testing::AssertionFailure()
                   << "row " << i << ": " << vorn::float_text(a.time_stamp[i]) << " " << a.tag_id[i] << " "
                   << vorn::float_text(a.value[i]) << " against " << vorn::float_text(b.time_stamp[i]) << " "
                   << b.tag_id[i] << " " << vorn::float_text(b.value[i]);
    }
    return ::testing::AssertionSuccess();
}

// Rows of one tag every `step` from `from` (UTC), with values that deflate
// poorly, so that the chunk's array file is large.
void insert_rows(PGconn* c, const char* from, int rows, const char* step = "6 second") {
    // i * 7919 mod 100003, divided by 7, gives values that seldom repeat. With the default
    // 6-second step, 100000 rows span 600000 s, under seven days, so they fit one chunk when they
    // start at its boundary.
    vorntest::exec(c, std::string("INSERT INTO tsdata SELECT timestamptz '") + from + "' + i * INTERVAL '" + step +
                          "', 1, (i * 7919 % 100003) / 7.0, 256 FROM generate_series(0, " + std::to_string(rows - 1) +
                          ") i");
}

// The one entry of `dir` whose name begins with `prefix` ("" when none or more).
std::string only_entry(const std::string& dir, const std::string& prefix) {
    std::string found;
    for (const auto& name : dir_entries(dir)) {
        if (name.rfind(prefix, 0) != 0) continue;
        if (!found.empty()) return "";
        found = dir + "/" + name;
    }
    return found;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    // Keeps the permission bits plus setuid, setgid and sticky. A path that cannot be stat'ed
    // gives mode_t(-1), which matches no expected mode.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// Sets the process's umask for a scope.
struct ScopedUmask {
    // umask is process-wide, so other threads also see this mask until the destructor restores it.
    explicit ScopedUmask(mode_t mask) : saved(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    mode_t saved;
};

List texts(const std::vector<std::string>& v) {
    List out;
    for (const auto& t : v) out.emplace_back(t);
    return out;
}

std::vector<std::string> names_of(const std::vector<ChunkInfo>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) out.push_back(c.chunk_name);
    return out;
}

class PackagerServer : public ::testing::Test {
protected:
    // One database for every test of this fixture. These tests add no rows to it, and tests that
    // need other rows make their own with make_family_db.
    static void SetUpTestSuite() { db_ = make_family_db().release(); }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }
    static vorntest::ScratchDatabase* db_;
};
vorntest::ScratchDatabase* PackagerServer::db_ = nullptr;

}  // namespace

TEST_F(PackagerServer, ChunkSelectionMeetsTheWindow) {
    auto c = db_->connect();
    const std::string A = chunk_named(c.get(), "2025-07-17"), B = chunk_named(c.get(), "2025-07-24"),
                      C = chunk_named(c.get(), "2025-07-31"), D = chunk_named(c.get(), "2025-08-07"),
                      E = chunk_named(c.get(), "2025-08-14");
    using V = std::vector<std::string>;
    const struct {
        DateTime start, end;
        V expected;
    } cases[] = {
        {local(2025, 7, 20), local(2025, 8, 10), V{A, B, C, D}},
        {utc(2025, 7, 24), utc(2025, 7, 25), V{B}},           // range_start == start is listed, A ends there
        {utc(2025, 7, 25), utc(2025, 7, 31), V{B}},           // range_end == end listed, C starts at end
        {utc(2025, 7, 25), utc(2025, 7, 26), V{B}},           // inside one chunk
        {utc(2025, 7, 24), utc(2025, 7, 24), V{A, B}},        // start == end
        {utc(2025, 8, 16), utc(2025, 7, 25), V{B, E}},  // reversed: the chunks holding start and end
        {utc(2024, 1, 1), utc(2024, 2, 1), V{}},
    };
    // Each case lists the chunks whose range meets the window. Local 07-20 lies in chunk A and
    // local 08-10 in chunk D, so the first case gives A to D.
    for (const auto& k : cases) EXPECT_EQ(names_of(list_valid_chunks(c.get(), k.start, k.end)), k.expected)
        << k.start.sql_text() << " .. " << k.end.sql_text();

    // A single-chunk window, used to check the chunk's fields.
    const auto chunks = list_valid_chunks(c.get(), utc(2025, 7, 24), utc(2025, 7, 25));
    ASSERT_EQ(chunks.size(), 1u);
    // Ranges come back in the session's zone: 2025-07-24 00:00 UTC reads as 08:00+08:00.
    EXPECT_EQ(chunks[0].range_start.iso_text(), "2025-07-24T08:00:00+08:00");
    EXPECT_EQ(chunks[0].range_end.iso_text(), "2025-07-31T08:00:00+08:00");
    EXPECT_FALSE(chunks[0].is_compressed);
    // Chunk A was compressed by kCompress; chunk B was not.
    EXPECT_TRUE(list_valid_chunks(c.get(), utc(2025, 7, 18), utc(2025, 7, 19))[0].is_compressed);
}

TEST_F(PackagerServer, ChunkRowsByCopyEqualRowsByQuery) {
    auto c = db_->connect();
    // Every chunk from A to E, including C, whose rows fail the quality filter, and E, which lies
    // outside the other windows.
    for (const auto& ch : list_valid_chunks(c.get(), utc(2025, 7, 1), utc(2025, 9, 1))) {
        const ChunkRows copy = export_tsdata_via_copy(c.get(), ch.range_start, ch.range_end);
        const ChunkRows query = export_tsdata_by_query(c.get(), ch.range_start, ch.range_end);
        // Both readers must give the same rows for each chunk, with order among equal times
        // ignored.
        EXPECT_TRUE(same_rows(copy, query)) << ch.chunk_name;
        // The COPY path returns rows in time order, even though the series rows were inserted
        // newest first.
        EXPECT_TRUE(std::is_sorted(copy.time_stamp.begin(), copy.time_stamp.end()));
    }
    // Chunk B: start included, end excluded, quality filter, NULL/NaN/infinite values, fractions.
    const ChunkRows b = export_tsdata_via_copy(c.get(), utc(2025, 7, 24), utc(2025, 7, 31));
    // Six of B's eight listed rows have quality 256 or NULL. The series adds 1441 minutes, 07-28
    // 00:00 to 07-29 00:00 inclusive, for each of three tags.
    ASSERT_EQ(b.size(), 6u + 1441u * 3u);
    // 2025-07-24 00:00:00 UTC in Unix seconds.
    EXPECT_EQ(b.time_stamp[0], 1753315200.0);
    EXPECT_EQ(b.tag_id[0], 1);
    EXPECT_EQ(b.value[0], 10.0);
    // The fraction survives: .123456 s after the same second.
    EXPECT_EQ(b.time_stamp[1], 1753315200.123456);
    EXPECT_TRUE(std::isnan(b.value[1]));  // NULL
    // 07-25 12:00:00.5 UTC, 36 hours and half a second after 1753315200.
    EXPECT_EQ(b.time_stamp[2], 1753444800.5);
    // Rows 2 to 4 hold NaN, +Infinity and -Infinity. Two of them share a time stamp and ties come
    // in server order, so the test counts the values instead of indexing them.
    std::vector<double> specials(b.value.begin() + 2, b.value.begin() + 5);
    EXPECT_EQ(std::count_if(specials.begin(), specials.end(), [](double v) { return std::isnan(v); }), 1);
    EXPECT_EQ(std::count(specials.begin(), specials.end(), std::numeric_limits<double>::infinity()), 1);
    EXPECT_EQ(std::count(specials.begin(), specials.end(), -std::numeric_limits<double>::infinity()), 1);
    EXPECT_EQ(b.time_stamp.back(), 1753919999.999999);
    EXPECT_EQ(b.value.back(), 1e-7);  // the real's decimal text, not the widened float
    // Tag 3 has the 07-26 row and 1441 series rows; its 07-27 row has quality 192.
    EXPECT_EQ(std::count(b.tag_id.begin(), b.tag_id.end(), 3), 1 + 1441);  // quality 192 row left out
    // An empty range and a one-row range.
    EXPECT_TRUE(export_tsdata_via_copy(c.get(), utc(2025, 7, 31), utc(2025, 8, 7)).empty());
    // Chunk C's two rows have qualities 1 and 0, so the range above yields none. D's single row
    // has tag 5.
    const ChunkRows d = export_tsdata_via_copy(c.get(), utc(2025, 8, 7), utc(2025, 8, 14));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d.tag_id[0], 5);
}

// Many rows (the stream is decoded in blocks that split rows) and many
// distinct real values: the COPY path gives what the server's text gives.
TEST(PackagerChunks, LargeChunkByCopyEqualsByQuery) {
    auto db = make_family_db(false);
    auto c = db->connect();
    // 1.5-second steps from 00:00:00.25 to 12:00:00 the next day, for three tags. The value is
    // NULL whenever twice the epoch, as an integer, is a multiple of 101.
    vorntest::exec(c.get(), "INSERT INTO tsdata SELECT t, g, CASE WHEN (extract(epoch FROM t) * 2)::bigint % 101 = 0 THEN NULL "
                            "ELSE (sin(extract(epoch FROM t) / 977.0 + g) * 1234.5678)::real END, 256 "
                            "FROM generate_series(timestamptz '2025-07-24 00:00:00.25+00', "
                            "'2025-07-25 12:00:00+00', INTERVAL '1.5 second') t, generate_series(1, 3) g");
    // Every row lies in chunk B, enough rows for the stream to arrive in many blocks.
    const ChunkRows copy = export_tsdata_via_copy(c.get(), utc(2025, 7, 24), utc(2025, 7, 31));
    const ChunkRows query = export_tsdata_by_query(c.get(), utc(2025, 7, 24), utc(2025, 7, 31));
    // 86400 times per tag: (36 h − 0.25 s) / 1.5 s rounds down to 86399 steps, plus the first.
    EXPECT_EQ(copy.size(), 86400u * 3u);
    EXPECT_TRUE(same_rows(copy, query));
    // At least one NULL came through as NaN.
    EXPECT_GT(std::count_if(copy.value.begin(), copy.value.end(), [](double v) { return std::isnan(v); }), 0);
}

TEST_F(PackagerServer, FailedCopyLeavesTheConnectionUsable) {
    auto c = db_->connect();
    DateTime bad = utc(2025, 7, 24);
    bad.month = 13;  // the server refuses the literal
    // The server's refusal surfaces as Error, and the connection still serves the next COPY.
    EXPECT_THROW(export_tsdata_via_copy(c.get(), bad, utc(2025, 7, 31)), Error);
    EXPECT_EQ(export_tsdata_via_copy(c.get(), utc(2025, 8, 7), utc(2025, 8, 14)).size(), 1u);
}

// A copy of many rows cut by the server (a statement time-out) raises, and
// the connection serves the next copy, which reads every row.
TEST(PackagerChunks, CopyCutByTheServerLeavesTheConnectionUsable) {
    auto db = make_family_db(false);
    auto c = db->connect();
    // 604800 rows, one per second over seven days, all in chunk B.
    vorntest::exec(c.get(), "INSERT INTO tsdata SELECT t, 100, 1.5, 256 FROM generate_series("
                            "timestamptz '2025-07-24 00:00:00+00', '2025-07-30 23:59:59+00', INTERVAL '1 second') t");
    // 20 ms, short enough for the server to cut the COPY.
    vorntest::exec(c.get(), "SET statement_timeout = 20");
    bool failed = false;
    std::string error;
    try {
        export_tsdata_via_copy(c.get(), utc(2025, 7, 24), utc(2025, 7, 31));
    } catch (const Error& e) {
        failed = true;
        error = e.what();
    }
    ASSERT_TRUE(failed);
    // The message carries the server's reason.
    EXPECT_NE(error.find("statement timeout"), std::string::npos) << error;
    // The limit is lifted before the retry, and SELECT 1 shows the connection answers again.
    vorntest::exec(c.get(), "SET statement_timeout = 0");
    EXPECT_EQ(vorntest::scalar(c.get(), "SELECT 1"), "1");
    const ChunkRows big = export_tsdata_via_copy(c.get(), utc(2025, 7, 24), utc(2025, 7, 31));
    // Every row of the seven days arrives once the limit is gone.
    EXPECT_EQ(big.size(), 7u * 86400u);
}

// Holds an exclusive lock on one chunk table from a connection of its own, so
// that a statement reading that chunk waits until release().
class ChunkLock {
public:
    // The lock is taken inside an open transaction, so it lasts until release rolls the
    // transaction back.
    ChunkLock(const vorntest::ScratchDatabase& db, const std::string& chunk) : conn_(db.connect()) {
        vorntest::exec(conn_.get(), "BEGIN");
        vorntest::exec(conn_.get(), "LOCK TABLE _timescaledb_internal." +
                                        vorn::pq::quote_identifier(conn_.get(), chunk) + " IN ACCESS EXCLUSIVE MODE");
    }
    // Called from the test thread, the watchdog and the progress callback. The mutex and released_
    // make every call after the first do nothing.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (released_) return;
        vorntest::exec(conn_.get(), "ROLLBACK");
        released_ = true;
    }
    bool released() {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_;
    }

private:
    vorntest::Conn conn_;
    std::mutex mutex_;
    bool released_ = false;
};

// While a copy waits for the server, the caller's idle hook runs; an error
// it throws ends the copy and leaves the connection ready for the next one.
TEST_F(PackagerServer, IdleHookRunsWhileTheCopyWaits) {
    auto c = db_->connect();
    // D's single row is behind the lock, so the COPY waits for the server and the hook is called
    // while it waits.
    ChunkLock lock(*db_, chunk_named(c.get(), "2025-08-07"));
    int calls = 0;
    EXPECT_THROW(export_tsdata_via_copy(c.get(), utc(2025, 8, 7), utc(2025, 8, 14),
                                        [&] {
                                            // The third call throws. The same exception type
                                            // reaches the caller, and no further call follows.
                                            if (++calls == 3) throw std::runtime_error("stop");
                                        }),
                 std::runtime_error);
    EXPECT_EQ(calls, 3);
    // Rolling back the lock lets the connection's next statements run.
    lock.release();
    EXPECT_EQ(vorntest::scalar(c.get(), "SELECT 1"), "1");
    // An empty hook works as well as a throwing one.
    EXPECT_EQ(export_tsdata_via_copy(c.get(), utc(2025, 8, 7), utc(2025, 8, 14), [] {}).size(), 1u);
}

// A small chunk followed by a large one: the small chunk is stored and
// reported while the large chunk's copy cannot even have started (its table
// is locked until that report), with its own time, and its lines come before
// the large chunk's heading.
TEST(PackagerChunks, EachChunkIsReportedWhenItIsDone) {
    auto db = make_family_db(false);
    auto c = db->connect();
    // Chunk A gets 10 hourly rows with tags 1 to 10. Chunk B gets 100000 times six seconds apart
    // for three tags, 300000 rows.
    vorntest::exec(c.get(), "INSERT INTO tsdata SELECT timestamptz '2025-07-18 00:00:00+00' + g * INTERVAL '1 hour', "
                            "g, g, 256 FROM generate_series(1, 10) g");
    vorntest::exec(c.get(), "INSERT INTO tsdata SELECT timestamptz '2025-07-24 00:00:00+00' + i * INTERVAL '6 second', "
                            "g, i % 1000, 256 FROM generate_series(0, 99999) i, generate_series(1, 3) g");
    const std::string small = chunk_named(c.get(), "2025-07-17"), large = chunk_named(c.get(), "2025-07-24");
    // B's table is locked, so B's COPY cannot finish before the lock is released.
    ChunkLock lock(*db, large);
    std::atomic<bool> done{false};
    // Releases the lock itself after at most 6000 waits of 10 ms if the callback never did.
    std::thread watchdog([&] {  // a writer that never reports early must not hang the test
        for (int i = 0; i < 6000 && !done && !lock.released(); ++i) usleep(10000);
        lock.release();
    });
    struct Report {
        std::int64_t index;
        double ms;
        bool while_locked;
    };
    std::vector<Report> reports;
    TempDir tmp;
    LogCapture log;
    // The window from local 07-18 to 07-30 covers chunks A and B.
    const Record s = export_vorn_optimized(c.get(), local(2025, 7, 18), local(2025, 7, 30), tmp.path, std::string("two"),
                                           [&](const Record& r) {
                                               // Only chunk reports matter. The first one releases
                                               // the lock, which lets B's COPY go on.
                                               if (r.get("stage") != Value("chunk_exported")) return;
                                               reports.push_back({r.get("index").as_int(),
                                                                  r.get("export_time_ms").as_double(),
                                                                  !lock.released()});
                                               lock.release();
                                           });
    // Lets the watchdog stop waiting once the export has returned.
    done = true;
    watchdog.join();
    ASSERT_EQ(s.get("status"), Value("success")) << s.repr() << log.text();
    // One report per chunk, A then B.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].index, 1);
    EXPECT_TRUE(reports[0].while_locked) << "the small chunk was reported only after the large chunk's copy";
    // The small chunk's clock stopped at its report, so its figure must stay well below the large
    // chunk's, here by a factor of four.
    EXPECT_LT(reports[0].ms * 4, reports[1].ms) << reports[0].ms << " ms against " << reports[1].ms << " ms";
    const List& chunks = s.get("tsdata_export").as_record().get("exported_chunks").as_list();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].as_record().get("row_count"), Value(10));
    EXPECT_EQ(chunks[1].as_record().get("row_count"), Value(300000));

    const auto lines = log.lines();
    auto line_of = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    // The first processing-time line belongs to the first chunk reported, the small one.
    const auto small_time = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                                return l.rfind("  ✓ 处理耗时: ", 0) == 0;
                            }) - lines.begin();
    EXPECT_LT(line_of("[1/2] 正在处理chunk: " + small), small_time);
    // The large chunk's heading comes only after the small chunk's report lines.
    EXPECT_LT(small_time, line_of("[2/2] 正在处理chunk: " + large)) << log.text();
    EXPECT_LT(line_of("[2/2] 正在处理chunk: " + large), static_cast<std::ptrdiff_t>(lines.size()));
}

// Each chunk's export_time_ms is its own time. Chunk 1's array file is still
// being built when chunk 2's COPY is sent; yet chunk 1's clock runs only
// after the chunk list was announced and until its own report, and chunk 2's
// only after chunk 1's report and until its own: the two figures never count
// the same instant, and together they stay within the step's time.
TEST(PackagerChunks, ChunkTimesAreTheirOwn) {
    auto db = make_family_db(false);
    auto c = db->connect();
    // 100000 rows at six-second steps from each chunk's start fill chunks A and B.
    insert_rows(c.get(), "2025-07-17 00:00:00+00", 100000);
    insert_rows(c.get(), "2025-07-24 00:00:00+00", 100000);
    using Steady = std::chrono::steady_clock;
    auto since = [](Steady::time_point a, Steady::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    // Steady-clock instants taken in the callback: when the chunk list was announced, each chunk's
    // report, and the metadata stage.
    Steady::time_point listed, reported[2], metadata;
    double ms[2] = {0, 0};
    TempDir tmp;
    LogCapture log;
    const Record s = export_vorn_optimized(c.get(), local(2025, 7, 18), local(2025, 7, 30), tmp.path, std::string("own"),
                                           [&](const Record& r) {
                                               const auto now = Steady::now();
                                               const std::string stage = r.get("stage").as_text();
                                               if (stage == "chunks_prepared") listed = now;
                                               if (stage == "metadata_written") metadata = now;
                                               if (stage != "chunk_exported") return;
                                               // index is 1-based.
                                               const auto i = static_cast<size_t>(r.get("index").as_int() - 1);
                                               reported[i] = now;
                                               ms[i] = r.get("export_time_ms").as_double();
                                           });
    ASSERT_EQ(s.get("status"), Value("success")) << s.repr() << log.text();
    const List& chunks = s.get("tsdata_export").as_record().get("exported_chunks").as_list();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_GT(ms[0], 0);
    EXPECT_GT(ms[1], 0);
    // Chunk 1's clock starts after chunks_prepared and stops at its own report.
    EXPECT_LE(ms[0], since(listed, reported[0]));
    EXPECT_LE(ms[1], since(reported[0], reported[1])) << "chunk 2's clock ran before chunk 1 was reported";
    // No instant is counted twice, so the two figures fit between the chunk list and the metadata.
    EXPECT_LE(ms[0] + ms[1], since(listed, metadata));
    const double recorded = chunks[0].as_record().get("export_time_ms").as_double() +
                            chunks[1].as_record().get("export_time_ms").as_double();
    // Each recorded figure is round2 of the reported one, so two roundings can add up to 0.01 ms.
    EXPECT_LE(recorded, since(listed, metadata) + 0.01);  // each figure is rounded to 0.01 ms
}

TEST_F(PackagerServer, TableReaderDecodesValuesAndReportsFailures) {
    auto c = db_->connect();
    LogCapture log;
    // With unit_id as the order column, data[0] is unit 1 and data[1] is unit 2, as the first
    // check below confirms.
    const auto units = export_table_data(c.get(), "units", "unit_id");
    ASSERT_TRUE(units);
    EXPECT_EQ(units->get("row_count"), Value(2));
    const List& cols = units->get("columns").as_list();
    EXPECT_EQ(cols.size(), 8u);
    const Record& u1 = units->get("data").as_list()[0].as_record();
    const Record& u2 = units->get("data").as_list()[1].as_record();
    EXPECT_EQ(u1.get("unit_id"), Value(1));
    EXPECT_EQ(u1.get("description"), Value(Record{{"n", 3}, {"说明", "温度单位"}}));
    // Time stamps are written in the session's zone. Six fraction digits appear only when the
    // fraction is nonzero, as the next line shows.
    EXPECT_EQ(u1.get("updated_at"), Value("2025-07-25 08:00:00.250000+08:00"));
    EXPECT_EQ(u1.get("created_at"), Value("2025-07-25 08:00:00+08:00"));
    // The test expects every one of unit 2's text and JSON fields, including the empty string and
    // the text 'null', to come back as null.
    for (const char* k : {"unit_name", "unit_name_zh", "unit_symbol", "unit_type", "description"})
        EXPECT_TRUE(u2.get(k).is_null()) << k;

    const auto tags = export_table_data(c.get(), "tags", "tag_id");
    ASSERT_TRUE(tags);
    const List& rows = tags->get("data").as_list();
    // In tags, text that merely resembles null, in other letter case or with spaces, stays text.
    EXPECT_EQ(rows[1].as_record().get("tag_name"), Value("Null"));
    EXPECT_EQ(rows[1].as_record().get("source_tagname"), Value(" null"));
    EXPECT_EQ(rows[2].as_record().get("source_tagname"), Value("null "));
    EXPECT_EQ(rows[1].as_record().get("is_deleted"), Value(true));
    // A NaN double comes back as a NaN number.
    EXPECT_TRUE(std::isnan(rows[1].as_record().get("positive_error").as_double()));
    EXPECT_EQ(rows[2].as_record().get("description"), Value(List{}));
    EXPECT_EQ(rows[2].as_record().get("negative_error"), Value(0.0));
    EXPECT_TRUE(log.lines().empty());

    // Without order column; a missing table, then a working read; a hostile name.
    EXPECT_EQ(export_table_data(c.get(), "sources")->get("row_count"), Value(1));
    // A missing table, a missing order column and a name carrying quotes and SQL each return no
    // result. The read of units afterwards shows the table is still there.
    EXPECT_FALSE(export_table_data(c.get(), "no_such_table", "id"));
    EXPECT_FALSE(export_table_data(c.get(), "units", "no_such_column"));
    EXPECT_FALSE(export_table_data(c.get(), "units\"; DROP TABLE units; --", ""));
    EXPECT_TRUE(export_table_data(c.get(), "units", "unit_id"));
    const auto lines = log.lines();
    // One failure line for each of the three failed reads; the successful reads log nothing.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "✗ no_such_table 表导出失败: relation \"public.no_such_table\" does not exist");
    EXPECT_EQ(lines[1].rfind("✗ units 表导出失败: column \"no_such_column\" does not exist", 0), 0u) << lines[1];
}

TEST_F(PackagerServer, ConfigurationDocumentTextForm) {
    auto c = db_->connect();
    TempDir tmp;
    LogCapture log;
    const Record r = export_vorn_config(c.get(), tmp.path);
    ASSERT_EQ(r.get("status"), Value("success")) << r.repr();
    std::vector<std::string> keys;
    for (const auto& [k, v] : r) keys.push_back(k);
    // Summary keys in the order the writer inserts them.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "export_time", "source_database", "output_file", "total_tables",
                                              "successful_exports", "total_records", "file_size_kb", "tables"}));
    // Table counts, in the document's table order: tags, metrics, units, sources.
    EXPECT_EQ(r.get("tables"), Value(Record{{"tags", 3}, {"metrics", 2}, {"units", 2}, {"sources", 1}}));
    EXPECT_EQ(r.get("total_records"), Value(8));
    EXPECT_EQ(r.get("successful_exports"), Value(4));
    const auto srv = vorntest::server();
    // source_database has the form dbname@host:port.
    EXPECT_EQ(r.get("source_database"), Value(db_->name() + "@" + srv.host + ":" + std::to_string(srv.port)));

    const std::string text = packtest::read_file(r.get("output_file").as_text());
    // The document is readable and writable by its owner only, mode 0600.
    EXPECT_EQ(fs::status(r.get("output_file").as_text()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // No trailing newline. file_size_kb is the byte count / 1024, rounded to two places.
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(r.get("file_size_kb"), Value(detail::round2(text.size() / 1024.0)));
    // Value rules: floats, NaN tokens, escapes, non-ASCII unescaped, nested JSON, time stamps with offset.
    for (const char* piece : {
             "\"positive_error\": 3.0,", "\"negative_error\": 1e-05,", "\"positive_error\": NaN,",
             "\"negative_error\": -Infinity,", "\"positive_error\": 1.5e+16,",
             "\"tag_name\": \"line\\nfeed\\ttab \\\"q\\\"\",", "\"说明\": \"锅炉温度\"",
             "\"retention_policy\": {},", "\"created_at\": \"2025-07-25 08:00:00+08:00\",",
             "\"updated_at\": \"2025-07-25 08:00:00.250000+08:00\"", "\"status\": \"ACTIVE\",",
             "\"source_port\": ", "  \"export_info\": {\n    \"export_time\": \"",
             "\"tables\": [\n      \"tags\",\n      \"metrics\",\n      \"units\",\n      \"sources\"\n    ]"}) {
        // Each piece shows one writing rule: 3 becomes 3.0 and 0.00001 becomes 1e-05, NaN and
        // -Infinity appear as bare tokens, strings are escaped but keep non-ASCII text, and time
        // stamps carry +08:00.
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    }
    rapidjson::Document doc;
    ASSERT_TRUE(vorn::json::parse(text, doc));
    const Value v = vorn::json::to_value(doc);
    // Written by the common writer: reading and writing it again gives the same bytes.
    EXPECT_EQ(vorn::json::write(v, vorn::json::indented(2)), text);
    const Record& tables = v.as_record().get("tables").as_record();
    std::vector<std::string> order;
    for (const auto& [k, t] : tables) order.push_back(k);
    // The tables record keeps the document's order, not an alphabetical one.
    EXPECT_EQ(order, (std::vector<std::string>{"tags", "metrics", "units", "sources"}));
    EXPECT_TRUE(log.contains("成功导出: 4/4 个表"));
    EXPECT_TRUE(log.contains("总记录数: 8"));
}

TEST_F(PackagerServer, CompletePackageReadsBackWithNumPy) {
    auto c = db_->connect();
    TempDir tmp;
    // Two missing directory levels, which the export must create.
    const std::string out = tmp.path + "/two/levels";
    const int config_dirs_before = temp_config_dirs();
    std::vector<Record> progress;
    LogCapture log;
    const Record s = export_vorn_optimized(c.get(), local(2025, 7, 20), local(2025, 8, 10), out,
                                           std::string("pkg.zip"), [&](const Record& r) {
                                               progress.push_back(r);
                                               // Every callback throws; the export ignores that and
                                               // still succeeds.
                                               throw std::runtime_error("observer failure is ignored");
                                           });
    ASSERT_EQ(s.get("status"), Value("success")) << s.repr() << log.text();
    // A name already ending in .zip still gets the suffix appended.
    const std::string zip = out + "/pkg.zip.zip";
    EXPECT_EQ(s.get("final_zip_path"), Value(zip));
    // Only the package remains in the output directory; the private work directory was removed.
    EXPECT_EQ(dir_entries(out), std::vector<std::string>{"pkg.zip.zip"});
    // The configuration copy in the system temporary directory was removed.
    EXPECT_EQ(temp_config_dirs(), config_dirs_before);
    struct stat st {};
    ASSERT_EQ(::stat(zip.c_str(), &st), 0);
    // total_size_mb is the exact byte count over 1048576, not a rounded figure.
    EXPECT_EQ(s.get("total_size_mb"), Value(static_cast<double>(st.st_size) / 1048576.0));

    // Members and their order.
    const auto members = packtest::read_zip_file(zip);
    const std::string A = create_safe_filename(chunk_named(c.get(), "2025-07-17")),
                      B = create_safe_filename(chunk_named(c.get(), "2025-07-24")),
                      D = create_safe_filename(chunk_named(c.get(), "2025-08-07"));
    // Member names are the safe chunk name plus the range start in the session's zone, so 07-17
    // 00:00 UTC stamps as 20250717_080000.
    const std::vector<std::string> files{A + "_20250717_080000.npz", B + "_20250724_080000.npz",
                                         D + "_20250807_080000.npz"};
    // Five members: the configuration document, chunks A, B and D (C has no qualifying rows), and
    // the metadata, in the order they were added.
    ASSERT_EQ(members.size(), 5u);
    // The configuration document comes first, under config/.
    EXPECT_EQ(members[0].name.rfind("config/vorn_config_export_", 0), 0u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(members[i + 1].name, "tsdata/" + files[i]);
    EXPECT_EQ(members[4].name, "export_metadata.json");
    // Every member, the NPZ files included, is stored deflated.
    for (const auto& m : members) EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << m.name;

    // Metadata document and summary agree with the server's count of the rows.
    const std::string sql_rows = vorntest::scalar(
        c.get(), "SELECT count(*) FROM tsdata WHERE time_stamp >= '2025-07-17 00:00:00+00' AND "
                 "time_stamp < '2025-08-14 00:00:00+00' AND (value_quality = 256 OR value_quality IS NULL)");
    rapidjson::Document doc;
    ASSERT_TRUE(vorn::json::parse(members[4].bytes, doc));
    const Record meta = vorn::json::to_value(doc).as_record();
    // The metadata is written with two-space indentation, like the configuration document.
    EXPECT_EQ(vorn::json::write(Value(meta), vorn::json::indented(2)), members[4].bytes);
    const Record& ts = meta.get("tsdata_summary").as_record();
    // The server's count over the four chunks' span, with the same quality filter, must equal the
    // exported rows.
    EXPECT_EQ(ts.get("total_rows"), Value(std::stoll(sql_rows)));
    // total_chunks counts C, although it exported nothing.
    EXPECT_EQ(ts.get("total_chunks"), Value(4));
    EXPECT_EQ(ts.get("exported_chunks"), Value(3));
    EXPECT_EQ(ts.get("exported_files"), Value(List{Value(files[0]), Value(files[1]), Value(files[2])}));
    const Record& info = meta.get("export_info").as_record();
    // The window's local times carry no offset in the text.
    EXPECT_EQ(info.get("time_range"), Value(Record{{"start", "2025-07-20T00:00:00"}, {"end", "2025-08-10T00:00:00"}}));
    EXPECT_EQ(info.get("export_type"), Value("complete_vorn_optimized"));
    EXPECT_EQ(meta.get("config_summary").as_record().get("total_records"), Value(8));
    EXPECT_EQ(s.get("tsdata_export").as_record().get("total_rows"), Value(std::stoll(sql_rows)));
    rapidjson::Document config;
    ASSERT_TRUE(vorn::json::parse(members[0].bytes, config));
    EXPECT_EQ(vorn::json::write(vorn::json::to_value(config), vorn::json::indented(2)), members[0].bytes);

    // Per-chunk records.
    const List& chunks = s.get("tsdata_export").as_record().get("exported_chunks").as_list();
    ASSERT_EQ(chunks.size(), 3u);
    const Record& a = chunks[0].as_record();
    EXPECT_EQ(a.get("range_start"), Value("2025-07-17T08:00:00+08:00"));
    EXPECT_EQ(a.get("is_compressed"), Value(true));
    EXPECT_EQ(a.get("row_count"), Value(3));
    // Chunk A's rows use tags 1 and 2.
    EXPECT_EQ(a.get("unique_tag_count"), Value(2));
    // compressed_size_bytes is the NPZ's size before the package's own deflate, which equals the
    // member's bytes as read back.
    EXPECT_EQ(a.get("compressed_size_bytes"), Value(static_cast<std::int64_t>(members[1].bytes.size())));
    const Record& d = chunks[2].as_record();
    EXPECT_EQ(d.get("row_count"), Value(1));
    // D's single row is both first and last.
    EXPECT_EQ(d.get("first_timestamp"), d.get("last_timestamp"));

    // Progress records: stages in order, the empty chunk C skipped, index counts it.
    std::vector<std::string> stages;
    for (const auto& p : progress) stages.push_back(p.get("stage").as_text());
    // C produces no chunk_exported stage, so three appear for four chunks.
    EXPECT_EQ(stages, (std::vector<std::string>{"start", "config_export_start", "config_export_done", "chunks_prepared",
                                                "chunk_exported", "chunk_exported", "chunk_exported",
                                                "metadata_written", "completed"}));
    // The third report is D, the fourth chunk of the window, so index counts C too.
    EXPECT_EQ(progress[6].get("index"), Value(4));
    EXPECT_EQ(progress[6].get("total_chunks"), Value(4));
    EXPECT_EQ(progress[0].get("export_name"), Value("pkg.zip"));
    // The completed stage carries the same summary that the call returns.
    EXPECT_EQ(progress[8].get("summary"), Value(s));
    // The empty chunk C is logged as a warning, not as a failure.
    EXPECT_TRUE(log.contains("  警告: chunk " + chunk_named(c.get(), "2025-07-31") + " 没有数据"));
    EXPECT_TRUE(log.contains("创建输出目录: " + out));

    // NumPy and Python's zipfile read it as a user would.
    const std::string py = packtest::numpy_python();
    ASSERT_FALSE(py.empty()) << "python3 with NumPy is needed (Debian package python3-numpy)";
    std::string output;
    // As in the template test below, the expected output is OK, then the number of chunk files (3
    // here), then the server's row count.
    EXPECT_EQ(packtest::run_command(py + " " PACKAGER_CHECKER " " + zip, &output), 0) << output;
    EXPECT_EQ(output, "OK 3 " + sql_rows + "\n");
}

TEST_F(PackagerServer, WindowWithoutChunksGivesConfigurationAndMetadataOnly) {
    auto c = db_->connect();
    TempDir tmp;
    LogCapture log;
    // No chunk meets a 2024 window, and the default name is used.
    const Record s = export_vorn_optimized(c.get(), local(2024, 1, 1), local(2024, 1, 8), tmp.path);
    ASSERT_EQ(s.get("status"), Value("success")) << s.repr();
    const std::string zip = s.get("final_zip_path").as_text();
    // Only the length is checked, since the stamp depends on when the test runs. stamp's fixed
    // width keeps the length constant.
    EXPECT_EQ(fs::path(zip).filename().string().size(), std::string("vorn_complete_export_20250101_000000.zip").size());
    const auto members = packtest::read_zip_file(zip);
    ASSERT_EQ(members.size(), 2u);
    // The metadata's tsdata_summary holds zeros and an empty list, written with two-space
    // indentation.
    EXPECT_NE(members[1].bytes.find("\"tsdata_summary\": {\n    \"total_chunks\": 0,\n    \"exported_chunks\": 0,\n"
                                    "    \"total_rows\": 0,\n    \"exported_files\": []\n  }\n}"),
              std::string::npos)
        << members[1].bytes;
    EXPECT_TRUE(log.contains("没有找到需要导出的chunks"));
    EXPECT_TRUE(log.contains("时间序列: 0 个chunks, 0 行数据"));
}

// The writer does not compare the two ends of the window (its caller does):
// a reversed window is exported like any other.
TEST_F(PackagerServer, ReversedWindowIsLeftToTheCaller) {
    auto c = db_->connect();
    TempDir tmp;
    std::vector<Record> progress;
    // std::nullopt selects the timestamped default name.
    const Record s = export_vorn_optimized(c.get(), local(2025, 8, 10), local(2025, 7, 20), tmp.path, std::nullopt,
                                           [&](const Record& r) { progress.push_back(r); });
    EXPECT_EQ(s.get("status"), Value("success")) << s.repr();
    EXPECT_TRUE(fs::is_regular_file(s.get("final_zip_path").as_text()));
    EXPECT_EQ(progress.back().get("stage"), Value("completed"));
}

// A package is never replaced: an export whose name is taken (two exports in
// one second) ends with an error, leaves the existing file as it was and
// removes its own temporary files.
TEST_F(PackagerServer, ExistingPackageIsNeverReplaced) {
    auto c = db_->connect();
    TempDir tmp;
    // A file already holds the name the export will want.
    const std::string taken = tmp.path + "/same_second.zip";
    { std::ofstream(taken) << "the earlier package"; }
    const int config_dirs_before = temp_config_dirs();
    LogCapture log;
    // A 2024 window keeps the run short: configuration and metadata only.
    const Record s = export_vorn_optimized(c.get(), local(2024, 1, 1), local(2024, 1, 8), tmp.path, "same_second");
    EXPECT_EQ(s.get("status"), Value("error")) << s.repr();
    EXPECT_NE(s.get("message").as_text().find("导出文件已存在"), std::string::npos) << s.repr();
    // The earlier file is byte for byte unchanged, and nothing else is left in the directory.
    EXPECT_EQ(packtest::read_file(taken), "the earlier package");
    EXPECT_EQ(dir_entries(tmp.path), std::vector<std::string>{"same_second.zip"});
    // The configuration copy was removed despite the error.
    EXPECT_EQ(temp_config_dirs(), config_dirs_before);
}

// When the package takes its name it has the mode that the user's umask
// gives new files, as any file a program writes for its user. While the export
// runs, its folder in the output folder is private, and the configuration
// document's copy in the temporary folder is readable by the user alone.
TEST_F(PackagerServer, PackageModeFollowsTheUmask) {
    auto c = db_->connect();
    struct Case {
        mode_t umask, package;
    };
    // The package gets 0666 with the umask bits cleared: 022 gives 0644, 027 gives 0640, and 077
    // gives 0600.
    for (const Case& k : {Case{022, 0644}, Case{027, 0640}, Case{077, 0600}}) {
        SCOPED_TRACE(k.umask);
        TempDir tmp;
        mode_t work_dir = 0, config_dir = 0, config_doc = 0;
        Record s;
        {
            ScopedUmask mask(k.umask);
            s = export_vorn_optimized(c.get(), local(2025, 7, 20), local(2025, 8, 10), tmp.path, std::string("shared"),
                                      [&](const Record& r) {
                                          // At config_export_done both private directories exist
                                          // and the document has been read into the package, so
                                          // their modes are sampled here.
                                          if (r.get("stage") != Value("config_export_done")) return;
                                          work_dir = mode_of(only_entry(tmp.path, ".vorn_export_"));
                                          const std::string dir =
                                              only_entry(fs::temp_directory_path().string(), "vorn_config_");
                                          config_dir = mode_of(dir);
                                          config_doc = mode_of(only_entry(dir, "vorn_config_export_"));
                                      });
        }
        ASSERT_EQ(s.get("status"), Value("success")) << s.repr();
        // The package's mode after the rename, read outside the umask scope.
        EXPECT_EQ(mode_of(tmp.path + "/shared.zip"), k.package);
        // The private directories are 0700 and the document 0600, whatever the umask.
        EXPECT_EQ(work_dir, 0700u);
        EXPECT_EQ(config_dir, 0700u);
        EXPECT_EQ(config_doc, 0600u);
    }
}

// The configuration document does not follow the session's date style, float
// digits or interval style; time stamps carry the session's time zone offset.
TEST_F(PackagerServer, ConfigurationDocumentIgnoresTheSessionsDateStyle) {
    auto c = db_->connect();
    // For this session only: DD/MM dates, minimal float digits, SQL-standard intervals and a
    // +05:45 zone.
    vorntest::exec(c.get(), "SET DateStyle = 'SQL, DMY'; SET IntervalStyle = 'sql_standard'; "
                            "SET extra_float_digits = -15; SET TimeZone = 'Asia/Kathmandu'");
    TempDir tmp;
    LogCapture log;
    const Record r = export_vorn_config(c.get(), tmp.path);
    ASSERT_EQ(r.get("status"), Value("success")) << r.repr();
    const std::string text = packtest::read_file(r.get("output_file").as_text());
    // 00:00 UTC is 05:45 in Kathmandu, and the floats keep their full digits despite
    // extra_float_digits = -15.
    for (const char* piece : {"\"created_at\": \"2025-07-25 05:45:00+05:45\",",
                              "\"updated_at\": \"2025-07-25 05:45:00.250000+05:45\"", "\"positive_error\": 3.0,",
                              "\"negative_error\": 1e-05,"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    // A SQL-style date would contain '/2025'.
    EXPECT_EQ(text.find("/2025"), std::string::npos);
}

// A connection ended by the server in the middle of a chunk's stream: that
// chunk and every one after it fail, the export reports it and leaves neither
// package nor temporary files.
TEST(PackagerFailures, ConnectionEndedDuringTheExport) {
    auto db = make_family_db();
    auto c = db->connect();
    // Enough rows in chunk B for its stream to last a while.
    vorntest::exec(c.get(), "INSERT INTO tsdata SELECT t, 100, 1.5, 256 FROM generate_series("
                            "timestamptz '2025-07-24 00:00:00+00', '2025-07-30 23:59:59+00', INTERVAL '1 second') t");
    TempDir tmp;
    const int config_dirs_before = temp_config_dirs();
    // The export's server process, which the killer thread ends.
    const int pid = PQbackendPID(c.get());
    std::atomic<bool> done{false}, killed{false};
    std::thread killer([&] {
        auto k = db->connect();
        // Polls every millisecond for that process running a COPY, then terminates it, so the cut
        // falls inside a chunk's stream.
        const std::string active = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid) +
                                   " AND state = 'active' AND query LIKE '%COPY%'";
        while (!done) {
            if (vorntest::scalar(k.get(), active) == "1") {
                vorntest::exec(k.get(), "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
                killed = true;
                return;
            }
            usleep(1000);
        }
    });
    LogCapture log;
    std::vector<std::string> stages;
    const Record s = export_vorn_optimized(c.get(), local(2025, 7, 20), local(2025, 8, 10), tmp.path,
                                           std::string("cut"), [&](const Record& r) {
                                               stages.push_back(r.get("stage").as_text());
                                           });
    done = true;
    killer.join();
    // The kill must have happened, or the checks below prove nothing.
    ASSERT_TRUE(killed);
    EXPECT_EQ(s.get("status"), Value("error")) << log.text();
    EXPECT_NE(s.get("message").as_text().find("chunk "), std::string::npos);
    ASSERT_TRUE(s.get("failures").is_list());
    const List& failures = s.get("failures").as_list();
    EXPECT_FALSE(failures.empty());
    // Every failure entry belongs to a chunk, named by its _hyper_ table.
    for (const auto& f : failures) EXPECT_EQ(f.as_text().rfind("chunk _hyper_", 0), 0u) << f.as_text();
    EXPECT_EQ(stages.back(), "error");
    // The private directory and the package are gone, leaving the directory made by TempDir empty.
    EXPECT_TRUE(fs::is_empty(tmp.path)) << dir_entries(tmp.path).size();
    EXPECT_EQ(temp_config_dirs(), config_dirs_before);
    EXPECT_TRUE(log.contains("✓ 不完整的ZIP文件已删除"));
}

TEST(PackagerFailures, FailedConfigurationTableFailsTheExport) {
    auto db = make_family_db(false);
    auto c = db->connect();
    // Without metrics, the configuration step fails.
    vorntest::exec(c.get(), "DROP TABLE metrics");
    TempDir tmp;
    {
        LogCapture log;
        // On its own, the configuration export reports the failed table and logs 3 of 4 tables.
        const Record r = export_vorn_config(c.get(), tmp.path + "/cfg");
        EXPECT_EQ(r, (Record{{"status", "error"}, {"message", "配置表读取失败: metrics"}}));
        EXPECT_TRUE(log.contains("成功导出: 3/4 个表"));
        EXPECT_TRUE(log.contains("✗ metrics 表导出失败"));
    }
    const int config_dirs_before = temp_config_dirs();
    std::vector<Record> progress;
    LogCapture log;
    const Record s = export_vorn_optimized(c.get(), local(2025, 7, 20), local(2025, 8, 10), tmp.path + "/out",
                                           std::nullopt, [&](const Record& r) { progress.push_back(r); });
    // The export returns only status and message, with the configuration error wrapped in the
    // export's prefix.
    EXPECT_EQ(s, (Record{{"status", "error"}, {"message", "配置表导出失败: 配置表读取失败: metrics"}}));
    // The last progress record repeats that message under the error stage.
    EXPECT_EQ(progress.back(), (Record{{"stage", "error"}, {"status", "error"}, {"message", s.get("message")}}));
    // The output directory is created, but nothing is left in it.
    EXPECT_TRUE(fs::is_empty(tmp.path + "/out"));
    EXPECT_EQ(temp_config_dirs(), config_dirs_before);
    EXPECT_TRUE(log.contains("✗ 配置表导出失败: 配置表读取失败: metrics"));
}

TEST(PackagerFailures, BrokenConnectionFailsTheExport) {
    auto db = make_family_db(false);
    auto c = db->connect();
    auto admin = db->connect();
    const std::string pid = std::to_string(PQbackendPID(c.get()));
    // Ends the connection's server process from a second connection.
    vorntest::exec(admin.get(), "SELECT pg_terminate_backend(" + pid + ")");
    // Waits up to 500 × 10 ms for the process to disappear from pg_stat_activity.
    for (int i = 0; i < 500 && vorntest::scalar(admin.get(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " +
                                                                 pid) != "0";
         ++i)
        usleep(10000);
    // A query on the closed socket makes libpq notice the broken connection.
    vorn::pq::Result(PQexec(c.get(), "SELECT 1"));  // lets the client notice
    ASSERT_NE(PQstatus(c.get()), CONNECTION_OK);
    TempDir tmp;
    LogCapture log;
    const Record s = export_vorn_optimized(c.get(), local(2025, 7, 20), local(2025, 8, 10), tmp.path);
    EXPECT_EQ(s.get("status"), Value("error"));
    EXPECT_TRUE(fs::is_empty(tmp.path));
}

// A database made from the project's family template exports, with its own
// column layout, compressed chunks and all, and NumPy reads the package. Its
// aggregates hold the rows too, in chunks of their own that the chunks view
// lists beside tsdata's: the export takes tsdata's chunks only.
TEST(PackagerTemplate, FamilyDatabaseExports) {
    // Skipped on servers without a vorn_template database.
    if (!vorntest::database_exists("vorn_template")) GTEST_SKIP() << "no vorn_template on this server";
    vorntest::ScratchDatabase db("vorn_pkt");
    auto c = db.connect();
    vorntest::exec(c.get(), R"SQL(
INSERT INTO units (unit_id, unit_name, description) VALUES (1, '摄氏度', '{"说明": "温度"}');
INSERT INTO metrics (metric_id, metric_name, unit_id) VALUES (1, 'temp', 1);
INSERT INTO sources (source_id, source_name) VALUES (1, 'plc');
INSERT INTO tags (tag_id, tag_name, metric_id, source_id, positive_error) VALUES (1, 't1', 1, 1, 3);
INSERT INTO tsdata (time_stamp, tag_id, value, value_quality)
  SELECT t, 1, extract(epoch FROM t)::real, 256
  FROM generate_series(timestamptz '2025-07-21 00:00:00+00', '2025-07-27 00:00:00+00', INTERVAL '1 hour') t;
)SQL");
    // Compresses the tsdata chunks ending by 07-25; with data from 07-21, that is the chunk
    // starting 07-17.
    vorntest::exec(c.get(), "SELECT compress_chunk(('_timescaledb_internal.' || chunk_name)::regclass) "
                            "FROM timescaledb_information.chunks WHERE hypertable_name = 'tsdata' "
                            "AND range_end <= '2025-07-25 00:00:00+00'");
    vorntest::refresh_aggregates(c.get());
    // The aggregates' chunks appear in the chunks view under other hypertable names, and three of
    // them reach past 07-21.
    ASSERT_EQ(vorntest::scalar(c.get(), "SELECT count(*) FROM timescaledb_information.chunks "
                                        "WHERE hypertable_name <> 'tsdata' AND range_end > '2025-07-21 00:00:00+00'"),
              "3");
    const std::vector<std::string> tsdata_chunks = {chunk_named(c.get(), "2025-07-17"),
                                                    chunk_named(c.get(), "2025-07-24")};
    // Only tsdata's two chunks are listed for the window.
    EXPECT_EQ(names_of(list_valid_chunks(c.get(), local(2025, 7, 20), local(2025, 8, 10))), tsdata_chunks);

    TempDir tmp;
    LogCapture log;
    const Record s = export_vorn_optimized(c.get(), local(2025, 7, 20), local(2025, 8, 10), tmp.path);
    ASSERT_EQ(s.get("status"), Value("success")) << s.repr() << log.text();
    // Hourly rows from 07-21 00:00 to 07-27 00:00 inclusive: 6 × 24 + 1 = 145.
    EXPECT_EQ(s.get("tsdata_export").as_record().get("total_rows"), Value(145));
    EXPECT_EQ(s.get("tsdata_export").as_record().get("total_chunks"), Value(2));
    EXPECT_EQ(s.get("config_export").as_record().get("total_records"), Value(4));
    const std::string py = packtest::numpy_python();
    ASSERT_FALSE(py.empty());
    std::string output;
    EXPECT_EQ(packtest::run_command(py + " " PACKAGER_CHECKER " " + s.get("final_zip_path").as_text(), &output), 0)
        << output;
    // The checker's output holds the number of chunk files, taken from the summary, and the 145
    // rows.
    EXPECT_EQ(output, "OK " + std::to_string(s.get("tsdata_export").as_record().get("exported_files").as_list().size()) +
                          " 145\n");
}

TEST_F(PackagerServer, ConfigurationSelfTestReport) {
    const auto srv = vorntest::server();
    TempDir tmp;
    // The built-in default output directory is checked first, then every connection setting is
    // pointed at the test server.
    SelfTestSettings settings = config_self_test_settings();
    EXPECT_EQ(settings.output_dir, "config_exports222");
    settings.host = srv.host;
    settings.port = srv.port;
    settings.user = srv.user;
    settings.password = srv.password;
    settings.dbname = db_->name();
    settings.output_dir = tmp.path + "/cfg";
    LogCapture log;
    // Connects, exports the configuration, writes a report to the log and disconnects, as the log
    // lines below show.
    test_export_config(settings);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "=== 开始测试VORN配置表导出 ===");
    EXPECT_EQ(lines[1], "✓ 数据库连接成功");
    // The report's blocks are matched as whole text, line breaks included.
    EXPECT_TRUE(log.contains("\n\n=== 导出成功 ===\n输出文件: " + tmp.path + "/cfg/vorn_config_export_"));
    EXPECT_TRUE(log.contains("\n总表数: 4\n成功导出: 4 个表\n总记录数: 8\n文件大小: "));
    EXPECT_TRUE(log.contains("\n\n各表记录数:\n  tags: 3 条\n  metrics: 2 条\n  units: 2 条\n  sources: 1 条\n"));
    EXPECT_EQ(lines.back(), "✓ 数据库连接已断开");
    EXPECT_EQ(log.text().find(srv.password), std::string::npos);
    // The self-test writes exactly one document into its output directory.
    EXPECT_EQ(dir_entries(tmp.path + "/cfg").size(), 1u);
}

// vorn-export run as a user would: against the fixture, then against a port
// where nothing listens. The password never shows.
TEST_F(PackagerServer, StandAloneEntry) {
    const auto srv = vorntest::server();
    // A password is needed for the leak checks below to mean anything.
    ASSERT_FALSE(srv.password.empty());
    TempDir tmp;
    std::string out;
    EXPECT_EQ(packtest::run_command(std::string(VORN_EXPORT_BIN) + " --help", &out), 0);
    EXPECT_NE(out.find("--output-dir"), std::string::npos);

    // The password goes only through PGPASSWORD, never on the command line. The program runs in
    // tmp, so its default output folder lands there.
    const std::string env = "cd " + tmp.path + " && PGPASSWORD='" + srv.password + "' ";
    const std::string args = " --host " + srv.host + " --port " + std::to_string(srv.port) + " --user " + srv.user +
                             " --dbname " + db_->name();
    EXPECT_EQ(packtest::run_command(env + VORN_EXPORT_BIN + args, &out), 0) << out;
    EXPECT_NE(out.find("=== 开始测试优化的完整VORN导出 ==="), std::string::npos);
    EXPECT_NE(out.find("=== 优化导出成功 ==="), std::string::npos) << out;
    EXPECT_NE(out.find("    tags: 3 条"), std::string::npos);
    EXPECT_NE(out.find("  总chunks: 2"), std::string::npos);  // chunk B and the empty C meet the fixed window
    EXPECT_NE(out.find("  导出chunks: 1"), std::string::npos);
    EXPECT_NE(out.find("✓ 数据库连接已断开"), std::string::npos);
    EXPECT_EQ(out.find(srv.password), std::string::npos);
    // optimized_exports is the folder used without --output-dir, relative to the working
    // directory.
    const auto made = dir_entries(tmp.path + "/optimized_exports");
    ASSERT_EQ(made.size(), 1u);
    // The package there carries the default timestamped name.
    EXPECT_EQ(made[0].rfind("vorn_complete_export_", 0), 0u);

    // Nothing listens on port 1.
    const std::string bad = " --host 127.0.0.1 --port 1 --user " + srv.user + " --output-dir " + tmp.path + "/none";
    // Port 1 has no listener, so the program must exit nonzero.
    EXPECT_NE(packtest::run_command(env + VORN_EXPORT_BIN + bad, &out), 0);
    EXPECT_NE(out.find("数据库连接失败"), std::string::npos) << out;
    EXPECT_EQ(out.find(srv.password), std::string::npos);
    // A failed connection leaves no output directory behind.
    EXPECT_FALSE(fs::exists(tmp.path + "/none"));

    // A database without the family tables: the failure reaches standard
    // error too, and no success mark for a document without tables.
    vorntest::ScratchDatabase plain("vorn_pk_plain", false);
    const std::string plain_args = " --host " + srv.host + " --port " + std::to_string(srv.port) + " --user " +
                                   srv.user + " --dbname " + plain.name() + " --output-dir " + tmp.path + "/plain";
    std::string err;
    // 2>&1 1>/dev/null inside the group sends standard error to the captured output and discards
    // standard output.
    packtest::run_command("{ " + env + VORN_EXPORT_BIN + plain_args + " 2>&1 1>/dev/null; }", &err);
    EXPECT_NE(err.find("✗ 配置表导出失败"), std::string::npos) << err;
    EXPECT_NE(err.find("错误信息: "), std::string::npos) << err;
    // Exit code 1 for a failed export.
    EXPECT_EQ(packtest::run_command(env + VORN_EXPORT_BIN + plain_args, &out), 1);
    EXPECT_EQ(out.find("✓ 配置数据已保存到"), std::string::npos) << out;
}

// vorn-export interrupted while it works: it removes its working folder in the
// output folder and its configuration copy under TMPDIR, says so on standard
// error and exits with 128 + the signal.
TEST(PackagerFailures, InterruptedStandAloneExportLeavesNothingBehind) {
    const auto srv = vorntest::server();
    auto db = make_family_db();
    {
        auto c = db->connect();
        // Seven days of one-second rows make chunk B's stream long enough to interrupt.
        vorntest::exec(c.get(), "INSERT INTO tsdata SELECT t, 100, 1.5, 256 FROM generate_series("
                                "timestamptz '2025-07-24 00:00:00+00', '2025-07-30 23:59:59+00', INTERVAL '1 second') t");
    }
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir out, tmp, logs;
        const std::string err_file = logs.path + "/stderr";
        const std::string port = std::to_string(srv.port);
        std::vector<std::string> args = {VORN_EXPORT_BIN, "--host", srv.host, "--port", port, "--user", srv.user,
                                         "--dbname", db->name(), "--output-dir", out.path};
        // TMPDIR puts the configuration copy into tmp, where the test can see it removed. The
        // parent's other variables are passed on unchanged.
        std::vector<std::string> env = {"PGPASSWORD=" + srv.password, "TMPDIR=" + tmp.path};
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            if (!v.starts_with("PGPASSWORD=") && !v.starts_with("TMPDIR=")) env.emplace_back(v);
        }
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // In the child, standard output goes to /dev/null and standard error to the file. Any
            // setup failure exits with 127.
            if (null < 0 || err < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0) _exit(127);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        // Wait for the working folder, then interrupt.
        bool working = false;
        int status = 0;
        bool exited = false;
        // Polls until the working folder shows up or the child exits on its own.
        while (!working && !exited) {
            for (const auto& name : dir_entries(out.path))
                if (name.rfind(".vorn_export_", 0) == 0) working = true;
            if (!working) {
                // WNOHANG checks for an early exit without blocking.
                exited = waitpid(pid, &status, WNOHANG) == pid;
                usleep(1000);
            }
        }
        if (!exited) {
            // The signal arrives once the export has its working folder.
            kill(pid, sig);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        ASSERT_TRUE(working) << "the export ended before its working folder was seen";
        ASSERT_TRUE(WIFEXITED(status));
        // 128 + the signal number: 130 for SIGINT, 143 for SIGTERM.
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        // Both the output folder and the temporary folder are left empty.
        EXPECT_TRUE(dir_entries(out.path).empty()) << dir_entries(out.path).front();
        EXPECT_TRUE(dir_entries(tmp.path).empty()) << dir_entries(tmp.path).front();
        const std::string err = packtest::read_file(err_file);
        // The interruption message must reach standard error.
        EXPECT_NE(err.find("✗ 导出被中断，临时文件已清理"), std::string::npos) << err;
        EXPECT_EQ(err.find(srv.password), std::string::npos);
    }
}

// An interrupt is honoured until the package takes its name: requested at
// any step before that, the export fails and leaves neither package nor
// temporary files. The steps: the first chunk (more chunks still to come),
// the last chunk (the chunk loop is over, every chunk is stored), and the
// metadata (only the package's closing and naming are left). Never a package
// beside a failure. Each case runs in a child process, as a cancel request
// holds for the rest of the process.
TEST_F(PackagerServer, InterruptBeforeThePackageHasItsNameRemovesIt) {
    struct Case {
        const char* name;
        std::function<bool(const Record&)> cancel_at;  // on the progress record
        std::int64_t chunks_reported;                  // by then
    };
    const auto chunk = [](bool last) {
        return [last](const Record& p) {
            // Matches the report with index 1, or the one whose index equals total_chunks, which
            // is D in this window.
            return p.get("stage").as_text() == "chunk_exported" &&
                   p.get("index").as_int() == (last ? p.get("total_chunks").as_int() : 1);
        };
    };
    // The window holds four chunks, three of them with rows the export takes
    // (the third holds none), so the first and the last differ.
    const Case cases[] = {
        {"first chunk", chunk(false), 1},
        {"last chunk", chunk(true), 3},
        {"metadata", [](const Record& p) { return p.get("stage").as_text() == "metadata_written"; }, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir tmp;
        const int config_dirs_before = temp_config_dirs();
        const Record r = packtest::in_child_process([&] {
            auto c = db_->connect();
            LogCapture log;
            std::vector<std::string> stages;
            std::int64_t chunks_reported = 0;
            const Record s = export_vorn_optimized(c.get(), local(2025, 7, 20), local(2025, 8, 10), tmp.path,
                                                   std::string("late"), [&](const Record& p) {
                                                       stages.push_back(p.get("stage").as_text());
                                                       if (stages.back() == "chunk_exported") ++chunks_reported;
                                                       // request_cancel is called inside the callback, so
                                                       // the export's next checkpoint throws.
                                                       if (k.cancel_at(p)) request_cancel();
                                                   });
            // Everything the parent checks travels back as a Record: the summary, the stages, the
            // report count and the log.
            return Record{{"summary", s},
                          {"stages", texts(stages)},
                          {"chunks_reported", chunks_reported},
                          {"log", log.text()}};
        });
        const Record& s = r.get("summary").as_record();
        const std::string log = r.get("log").as_text();
        const List& stages = r.get("stages").as_list();
        // The number of chunks reported before the interrupt took effect shows where each case
        // stopped.
        EXPECT_EQ(r.get("chunks_reported").as_int(), k.chunks_reported) << log;
        EXPECT_EQ(temp_config_dirs(), config_dirs_before);
        EXPECT_EQ(s.get("status").text_or(""), "error") << log;
        EXPECT_EQ(s.get("message").text_or(""), "导出过程中发生错误: 导出被中断");
        ASSERT_FALSE(stages.empty());
        EXPECT_EQ(stages.back().text_or(""), "error");
        // Neither the package nor the working folder is left.
        EXPECT_TRUE(dir_entries(tmp.path).empty()) << dir_entries(tmp.path).front();
        EXPECT_NE(log.find("✓ 不完整的ZIP文件已删除"), std::string::npos) << log;
        EXPECT_EQ(log.find("=== 优化导出完成 ==="), std::string::npos) << log;
    }
}

// A full disk in the middle of a chunk's member, as a file-size limit makes
// it (RLIMIT_FSIZE, SIGXFSZ ignored, so that the write fails with EFBIG): the
// member's failure is reported, the status is "error", and neither the
// package nor a temporary file stays. The limit is half the size of the
// package that the same export writes without one; its chunk member makes up
// nearly all of that.
TEST(PackagerFailures, FullDiskInTheMiddleOfAChunkMember) {
    auto db = make_family_db(false);
    std::uint64_t whole_size = 0;
    std::int64_t member_size = 0;
    {
        auto c = db->connect();
        // 100000 rows in chunk A, whose values deflate poorly.
        insert_rows(c.get(), "2025-07-17 00:00:00+00", 100000);
        TempDir whole;
        LogCapture log;
        // The same export without a limit gives the package size and the chunk member's size.
        const Record s = export_vorn_optimized(c.get(), local(2025, 7, 18), local(2025, 7, 20), whole.path,
                                               std::string("whole"));
        ASSERT_EQ(s.get("status"), Value("success")) << s.repr() << log.text();
        whole_size = fs::file_size(whole.path + "/whole.zip");
        const List& chunks = s.get("tsdata_export").as_record().get("exported_chunks").as_list();
        ASSERT_EQ(chunks.size(), 1u);
        member_size = chunks[0].as_record().get("compressed_size_bytes").as_int();
    }
    // The member must be over three quarters of the package, so half the package size falls inside
    // it.
    ASSERT_GT(static_cast<std::uint64_t>(member_size) * 4, whole_size * 3) << member_size << " of " << whole_size;
    const rlim_t limit = whole_size / 2;
    TempDir tmp;
    const int config_dirs_before = temp_config_dirs();
    const Record r = packtest::in_child_process([&] {
        // Set in the child only, with SIGXFSZ ignored, so a write past the limit fails with EFBIG
        // instead of ending the process.
        const rlimit lim{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0 || ::signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
            throw std::runtime_error("cannot limit the file size");
        auto c = db->connect();
        LogCapture log;
        const Record s = export_vorn_optimized(c.get(), local(2025, 7, 18), local(2025, 7, 20), tmp.path,
                                               std::string("full"));
        return Record{{"summary", s}, {"log", log.text()}};
    });
    const Record& s = r.get("summary").as_record();
    const std::string log = r.get("log").as_text();
    EXPECT_EQ(s.get("status").text_or(""), "error") << log;
    // The failure is the chunk member's write, reported through the chunk's catch under its
    // tsdata/ name.
    EXPECT_NE(log.find(" 时发生错误: 写入ZIP成员失败: tsdata/"), std::string::npos) << log;
    // The system's text for EFBIG appears in the log.
    EXPECT_NE(log.find(std::strerror(EFBIG)), std::string::npos) << log;
    EXPECT_TRUE(dir_entries(tmp.path).empty()) << dir_entries(tmp.path).front();
    EXPECT_EQ(temp_config_dirs(), config_dirs_before);
}

// Numbers in json and jsonb keep the digits the server gave, however long,
// and a number beyond the double range does not fail the table.
TEST(PackagerConfigNumbers, JsonNumbersKeepTheServersDigits) {
    auto db = make_family_db(false);
    auto c = db->connect();
    vorntest::exec(c.get(), "UPDATE units SET description = "
                            "'{\"big\": 18446744073709551615, \"huge\": 1e400, \"x\": 1.5}' WHERE unit_id = 1");
    // A table outside the four configuration tables, read directly with export_table_data.
    vorntest::exec(c.get(), "CREATE TABLE numbers (id integer, j json, b jsonb); INSERT INTO numbers VALUES "
                            "(1, '[1e400, -2.5E-3, 18446744073709551615, \"1e400\"]', '[1e400, 1.5]')");
    // jsonb stores numbers as numeric, so 1e400 comes back as a 1 followed by 400 zeros.
    const std::string huge = "1" + std::string(400, '0');
    TempDir tmp;
    LogCapture log;
    const Record r = export_vorn_config(c.get(), tmp.path);
    ASSERT_EQ(r.get("status"), Value("success")) << r.repr() << log.text();
    const std::string text = packtest::read_file(r.get("output_file").as_text());
    // The jsonb column of units keeps all 20 digits, more than a signed 64-bit value or a double
    // holds exactly, and the expanded 1e400.
    for (const std::string& piece : {std::string("\"big\": 18446744073709551615"), "\"huge\": " + huge + "\n",
                                     std::string("\"x\": 1.5")})
        EXPECT_NE(text.find(piece), std::string::npos) << piece;

    const auto table = export_table_data(c.get(), "numbers", "id");
    ASSERT_TRUE(table) << log.text();
    const std::string row = vorn::json::write(table->get("data"));
    // The json column keeps the text as written, exponent and letter case included, while the
    // jsonb column gives the expanded form.
    EXPECT_NE(row.find("[1e400, -2.5E-3, 18446744073709551615, \"1e400\"]"), std::string::npos) << row;
    EXPECT_NE(row.find("[" + huge + ", 1.5]"), std::string::npos) << row;
}
