// Server tests of the family schema and of the time-series server objects it
// relies on: chunks made by loading, key violations, compression flags,
// aggregate refresh, policies, the retention row and the column types the
// browser's header lists name.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vorntest/server.h"

namespace {

using vorntest::exec;
using vorntest::scalar;

using vorn::pq::Result;

// Outcome of one statement: SQLSTATE ("" on success), message, rows of text.
struct Outcome {
    std::string sqlstate;
    std::string message;
    std::vector<std::vector<std::string>> rows;
    bool ok() const { return sqlstate.empty(); }
};

Outcome take(PGresult* raw) {
    Result r(raw);
    Outcome o;
    const auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        const char* code = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        o.sqlstate = code ? code : "?????";
        const char* msg = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
        o.message = msg ? msg : "";
        return o;
    }
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < PQnfields(r.get()); ++j)
            row.emplace_back(PQgetisnull(r.get(), i, j) ? "[null]" : PQgetvalue(r.get(), i, j));
        o.rows.push_back(std::move(row));
    }
    return o;
}

// Runs a query string through the simple protocol; several statements allowed.
Outcome run(PGconn* c, const std::string& sql) {
    if (!PQsendQuery(c, sql.c_str())) return {"08000", PQerrorMessage(c), {}};
    // The first failure, or else the last statement's result.
    Outcome result;
    bool failed = false;
    while (PGresult* r = PQgetResult(c)) {
        Outcome o = take(r);
        if (!failed) {
            failed = !o.ok();
            result = std::move(o);
        }
    }
    return result;
}

// Runs one statement through the extended protocol with text parameters
// whose types the server infers (types empty) or that are given as OIDs.
Outcome run_params(PGconn* c, const std::string& sql, const std::vector<std::string>& values,
                   const std::vector<Oid>& types = {}) {
    std::vector<const char*> v;
    for (const auto& s : values) v.push_back(s.c_str());
    return take(PQexecParams(c, sql.c_str(), static_cast<int>(v.size()), types.empty() ? nullptr : types.data(),
                             v.data(), nullptr, nullptr, 0));
}

// Streams CSV text into tsdata with one COPY statement.
Outcome copy_rows(PGconn* c, const std::string& csv) {
    Result start(PQexec(c, "COPY tsdata (time_stamp, tag_id, value, value_quality) FROM STDIN WITH (FORMAT CSV)"));
    if (PQresultStatus(start.get()) != PGRES_COPY_IN) return take(start.release());
    PQputCopyData(c, csv.data(), static_cast<int>(csv.size()));
    PQputCopyEnd(c, nullptr);
    Outcome o;
    while (PGresult* r = PQgetResult(c)) {
        Outcome part = take(r);
        if (!part.ok()) o = part;
    }
    return o;
}

// One row per minute and tag from `first` (UTC text) for `minutes` minutes.
std::string minute_rows(const std::string& first, int minutes, const std::vector<int>& tags, PGconn* c) {
    // Let the server write the time texts so that the test does no calendar arithmetic.
    Outcome o = run_params(c,
                           "SELECT string_agg(format('%s,%s,%s,', to_char(t AT TIME ZONE 'UTC', "
                           "'YYYY-MM-DD\"T\"HH24:MI:SS') || '+00', tag, i), E'\\n' ORDER BY t, tag) || E'\\n' "
                           "FROM generate_series(0, $2::int - 1) AS i, "
                           "LATERAL (SELECT $1::timestamptz + i * interval '1 minute' AS t) s, "
                           "unnest($3::int[]) AS tag",
                           {first, std::to_string(minutes), [&] {
                                std::string a = "{";
                                for (size_t i = 0; i < tags.size(); ++i) a += (i ? "," : "") + std::to_string(tags[i]);
                                return a + "}";
                            }()});
    EXPECT_TRUE(o.ok()) << o.message;
    return o.rows.at(0).at(0);
}

std::vector<std::vector<std::string>> chunk_list(PGconn* c) {
    Outcome o = run(c,
                    "SELECT chunk_name, to_char(range_start AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI'), "
                    "to_char(range_end AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI'), is_compressed "
                    "FROM timescaledb_information.chunks WHERE hypertable_name = 'tsdata' ORDER BY range_start");
    EXPECT_TRUE(o.ok()) << o.message;
    return o.rows;
}

class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<vorntest::ScratchDatabase>("vorn_schema");
        conn_ = db_->connect();
        real_ = vorntest::real_timescale(c());
        exec(c(), "SET TIME ZONE 'Asia/Shanghai'");
    }
    PGconn* c() { return conn_.get(); }

    std::unique_ptr<vorntest::ScratchDatabase> db_;
    vorntest::Conn conn_;
    bool real_ = false;  // the real extension, not the stand-in
};

// ---------------------------------------------------------------------------
// Chunks

TEST_F(SchemaTest, CopyOverThreeWeeksMakesAlignedWeeklyChunks) {
    // 2025-07-01 is a Tuesday; weekly ranges are aligned to the Unix epoch
    // (a Thursday), so three weeks of minutes touch four ranges.
    ASSERT_TRUE(copy_rows(c(), minute_rows("2025-07-01 00:00:00+00", 21 * 1440, {1, 2}, c())).ok());

    const std::vector<std::vector<std::string>> expected_ranges = {
        {"2025-06-26 00:00", "2025-07-03 00:00"},
        {"2025-07-03 00:00", "2025-07-10 00:00"},
        {"2025-07-10 00:00", "2025-07-17 00:00"},
        {"2025-07-17 00:00", "2025-07-24 00:00"},
    };
    auto chunks = chunk_list(c());
    ASSERT_EQ(chunks.size(), expected_ranges.size());
    const std::regex name_form("_hyper_1_[0-9]+_chunk");
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_TRUE(std::regex_match(chunks[i][0], name_form)) << chunks[i][0];
        EXPECT_EQ(chunks[i][1], expected_ranges[i][0]);
        EXPECT_EQ(chunks[i][2], expected_ranges[i][1]);
        EXPECT_EQ(chunks[i][3], "f");
        // The chunk is a table of its own in the internal schema and holds its range's rows.
        EXPECT_EQ(scalar(c(), "SELECT count(*) FROM _timescaledb_internal." + chunks[i][0] +
                                  " WHERE time_stamp < '" + expected_ranges[i][0] + "+00' OR time_stamp >= '" +
                                  expected_ranges[i][1] + "+00'"),
                  "0");
    }
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM tsdata"), std::to_string(21 * 1440 * 2));
    EXPECT_EQ(scalar(c(), "SELECT num_chunks FROM timescaledb_information.hypertables WHERE hypertable_name = 'tsdata'"),
              "4");
    // The stand-in's catch-all partition keeps nothing once the chunks are made.
    if (!real_) {
        EXPECT_EQ(scalar(c(), "SELECT count(*) FROM ONLY _timescaledb_internal.tsdata"), "0");
    }

    // A row exactly on a range boundary belongs to the range it starts; a
    // single INSERT in a new range makes its chunk too.
    exec(c(), "INSERT INTO tsdata VALUES ('2025-07-24 00:00:00+00', 1, 1.5, NULL)");
    chunks = chunk_list(c());
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(chunks[4][1], "2025-07-24 00:00");
    EXPECT_EQ(chunks[4][2], "2025-07-31 00:00");
}

TEST_F(SchemaTest, RowsOfOneTransactionAreVisibleAtOnceAndChunkedAtCommit) {
    exec(c(), "BEGIN");
    ASSERT_TRUE(copy_rows(c(), minute_rows("2025-01-01 00:00:00+00", 60, {7}, c())).ok());
    ASSERT_TRUE(copy_rows(c(), minute_rows("2025-01-01 01:00:00+00", 60, {7}, c())).ok());
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM tsdata WHERE tag_id = 7"), "120");
    exec(c(), "COMMIT");
    auto chunks = chunk_list(c());
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0][1], "2024-12-26 00:00");  // the Thursday-aligned week holding 2025-01-01
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM _timescaledb_internal." + chunks[0][0]), "120");

    // A rolled-back load leaves neither rows nor chunks.
    exec(c(), "BEGIN");
    ASSERT_TRUE(copy_rows(c(), minute_rows("2026-01-01 00:00:00+00", 10, {7}, c())).ok());
    exec(c(), "ROLLBACK");
    EXPECT_EQ(chunk_list(c()).size(), 1u);
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM tsdata"), "120");
}

TEST_F(SchemaTest, ARoleThatMayOnlyInsertStillGetsItsChunks) {
    const std::string role = vorntest::unique_name("vorn_loader");
    exec(c(), "CREATE ROLE " + role + " NOLOGIN");
    exec(c(), "GRANT SELECT, INSERT ON tsdata TO " + role);
    exec(c(), "SET ROLE " + role);
    Outcome o = run(c(), "INSERT INTO tsdata VALUES ('2025-02-01 00:00+00', 1, 1, NULL)");
    exec(c(), "RESET ROLE");
    exec(c(), "DROP OWNED BY " + role);
    exec(c(), "DROP ROLE " + role);
    ASSERT_TRUE(o.ok()) << o.message;
    auto chunks = chunk_list(c());
    ASSERT_EQ(chunks.size(), 1u);
    // The chunk belongs to the hypertable's owner, not to the loading role.
    EXPECT_EQ(scalar(c(), "SELECT c.relowner = t.relowner FROM pg_class c, pg_class t "
                          "WHERE c.oid = '_timescaledb_internal." + chunks[0][0] + "'::regclass "
                          "AND t.oid = 'public.tsdata'::regclass"),
              "t");
}

TEST_F(SchemaTest, DuplicateKeyFailsTheWholeLoadingStatement) {
    ASSERT_TRUE(copy_rows(c(), minute_rows("2025-03-03 00:00:00+00", 100, {1, 2}, c())).ok());
    const auto chunks_before = chunk_list(c());

    struct Case {
        const char* name;
        std::string csv;
    };
    const std::vector<Case> cases = {
        // New rows in a range without a chunk, then one row that repeats an earlier one of the same statement.
        {"repeat inside a new range",
         "2025-05-01T00:00:00+00,1,1,\n2025-05-01T00:01:00+00,1,1,\n2025-05-01T00:00:00+00,1,2,\n"},
        // Fresh rows, then one whose key an existing chunk already holds.
        {"key already stored", "2025-05-02T00:00:00+00,1,1,\n2025-03-03T00:10:00+00,2,9,\n"},
        // Same instant, same tag, written with another offset.
        {"same instant other offset", "2025-03-03T08:00:00+08,1,5,\n"},
    };
    for (const auto& k : cases) {
        Outcome o = copy_rows(c(), k.csv);
        EXPECT_EQ(o.sqlstate, "23505") << k.name << ": " << o.message;
        EXPECT_EQ(scalar(c(), "SELECT count(*) FROM tsdata"), "200") << k.name;
        EXPECT_EQ(chunk_list(c()), chunks_before) << k.name;
    }

    // Inside a transaction across two COPY statements: the second fails and
    // the rollback takes the first with it.
    exec(c(), "BEGIN");
    ASSERT_TRUE(copy_rows(c(), "2025-06-01T00:00:00+00,3,1,\n").ok());
    EXPECT_EQ(copy_rows(c(), "2025-06-01T00:00:00+00,3,2,\n").sqlstate, "23505");
    exec(c(), "ROLLBACK");
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM tsdata"), "200");
}

TEST_F(SchemaTest, NewestRowsAreReadThroughAnIndex) {
    ASSERT_TRUE(copy_rows(c(), minute_rows("2025-07-01 00:00:00+00", 21 * 1440, {1, 2, 3}, c())).ok());
    exec(c(), "ANALYZE tsdata");
    for (const char* order : {"DESC", "ASC"}) {
        Outcome plan = run(c(), std::string("EXPLAIN SELECT time_stamp, tag_id, value, value_quality FROM public.tsdata "
                                            "ORDER BY time_stamp ") + order + " LIMIT 100");
        ASSERT_TRUE(plan.ok()) << plan.message;
        std::string text;
        for (const auto& row : plan.rows) text += row[0] + "\n";
        EXPECT_NE(text.find("Index Scan"), std::string::npos) << text;
        // No sort of whole chunks: a Sort node would read every row first.
        EXPECT_FALSE(std::regex_search(text, std::regex(R"((^|->\s+)Sort\s+\()"))) << text;
    }
    Outcome newest = run(c(), "SELECT tag_id FROM public.tsdata ORDER BY time_stamp DESC LIMIT 100");
    ASSERT_EQ(newest.rows.size(), 100u);
}

// ---------------------------------------------------------------------------
// Compression

TEST_F(SchemaTest, CompressChunkKeepsAFlagPerChunk) {
    ASSERT_TRUE(copy_rows(c(), minute_rows("2025-07-01 00:00:00+00", 14 * 1440, {1}, c())).ok());
    auto chunks = chunk_list(c());
    ASSERT_EQ(chunks.size(), 3u);
    const std::string first = "_timescaledb_internal." + chunks[0][0];

    // The text form of the name as a parameter, as the importer passes it.
    Outcome o = run_params(c(), "SELECT compress_chunk($1)", {first});
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.rows.at(0).at(0), first);
    chunks = chunk_list(c());
    EXPECT_EQ(chunks[0][3], "t");
    EXPECT_EQ(chunks[1][3], "f");
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM timescaledb_information.chunks WHERE is_compressed"), "1");

    // Again with the defaults: a notice and the chunk; with if_not_compressed => false: 42710.
    o = run_params(c(), "SELECT compress_chunk($1)", {first});
    EXPECT_TRUE(o.ok()) << o.message;
    o = run_params(c(), "SELECT compress_chunk($1, if_not_compressed => false)", {first});
    EXPECT_EQ(o.sqlstate, "42710");
    // Releases of the extension before 2.18 say "is already compressed".
    EXPECT_TRUE(std::regex_search(o.message, std::regex(real_ ? "already (converted to columnstore|compressed)"
                                                              : "already converted to columnstore")))
        << o.message;

    // Not a chunk at all.
    EXPECT_FALSE(run(c(), "SELECT compress_chunk('public.units')").ok());

    // Rows enter a compressed chunk; the flag stays.
    const std::string before = scalar(c(), "SELECT count(*) FROM tsdata");
    ASSERT_TRUE(copy_rows(c(), "2025-07-01T00:00:30+00,1,2.5,\n").ok());
    exec(c(), "UPDATE tsdata SET value = 3.5 WHERE time_stamp = '2025-07-01T00:00:30+00' AND tag_id = 1");
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM tsdata"), std::to_string(std::stoll(before) + 1));
    EXPECT_EQ(chunk_list(c())[0][3], "t");
}

TEST_F(SchemaTest, CompressChunkFailsWhereCompressionIsNotEnabled) {
    exec(c(), "CREATE TABLE plain_ts (time_stamp timestamptz NOT NULL, tag_id integer NOT NULL, value real, "
              "PRIMARY KEY (time_stamp, tag_id))");
    exec(c(), "SELECT create_hypertable('plain_ts', 'time_stamp', chunk_time_interval => INTERVAL '1 day')");
    exec(c(), "INSERT INTO plain_ts VALUES ('2025-01-01 10:00+00', 1, 1), ('2025-01-02 10:00+00', 1, 2)");
    Outcome names = run(c(), "SELECT chunk_schema || '.' || chunk_name FROM timescaledb_information.chunks "
                             "WHERE hypertable_name = 'plain_ts' ORDER BY range_start");
    ASSERT_EQ(names.rows.size(), 2u);
    Outcome o = run_params(c(), "SELECT compress_chunk($1)", {names.rows[0][0]});
    EXPECT_FALSE(o.ok());
    EXPECT_NE(o.message.find("not enabled"), std::string::npos) << o.message;
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM timescaledb_information.chunks WHERE is_compressed"), "0");
    // And no compression policy either.
    EXPECT_FALSE(run(c(), "SELECT add_compression_policy('plain_ts', INTERVAL '1 day')").ok());
}

// ---------------------------------------------------------------------------
// Continuous aggregates

class AggregateTest : public SchemaTest {
protected:
    void SetUp() override {
        SchemaTest::SetUp();
        // Tag 1: value = minute of the day, 00:00 to 03:59, quality NULL;
        // tag 2: the same minutes, quality 256 for even minutes and 0 for odd ones.
        exec(c(), "INSERT INTO tsdata SELECT t, 1, extract(epoch FROM t - '2025-07-25 00:00+00') / 60, NULL "
                  "FROM generate_series(timestamptz '2025-07-25 00:00+00', '2025-07-25 03:59+00', interval '1 minute') t");
        exec(c(), "INSERT INTO tsdata SELECT t, 2, extract(epoch FROM t - '2025-07-25 00:00+00') / 60, "
                  "CASE WHEN extract(minute FROM t)::int % 2 = 0 THEN 256 ELSE 0 END "
                  "FROM generate_series(timestamptz '2025-07-25 00:00+00', '2025-07-25 03:59+00', interval '1 minute') t");
    }
    std::vector<std::vector<std::string>> hourly() {
        return run(c(), "SELECT to_char(bucket_hour AT TIME ZONE 'UTC', 'HH24:MI'), tag_id, first_value, avg_value, "
                        "max_value, min_value FROM public.tsdata_hourly ORDER BY bucket_hour, tag_id")
            .rows;
    }
};

TEST_F(AggregateTest, RefreshMaterialisesOnlyWholeBucketsInsideTheWindow) {
    // 00:30 to 03:10 holds the whole hours 01:00 and 02:00 only.
    Outcome o = run(c(), "CALL refresh_continuous_aggregate('tsdata_hourly', '2025-07-25 00:30+00', '2025-07-25 03:10+00')");
    ASSERT_TRUE(o.ok()) << o.message;
    const std::vector<std::vector<std::string>> expected = {
        // tag 2 takes only its quality-256 rows, the even minutes 60, 62, ... 118.
        {"01:00", "1", "60", "89.5", "119", "60"},
        {"01:00", "2", "60", "89", "118", "60"},
        {"02:00", "1", "120", "149.5", "179", "120"},
        {"02:00", "2", "120", "149", "178", "120"},
    };
    EXPECT_EQ(hourly(), expected);

    // The same window again: nothing changed, and the server says so.
    std::vector<std::string> notices;
    PQsetNoticeReceiver(
        c(),
        [](void* sink, const PGresult* r) {
            const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
            static_cast<std::vector<std::string>*>(sink)->push_back(m ? m : "");
        },
        &notices);
    ASSERT_TRUE(run(c(), "CALL refresh_continuous_aggregate('tsdata_hourly', '2025-07-25 00:30+00', '2025-07-25 03:10+00')").ok());
    EXPECT_EQ(notices, std::vector<std::string>{"continuous aggregate \"tsdata_hourly\" is already up-to-date"});
    EXPECT_EQ(hourly(), expected);

    // The window is deleted and computed again: changed and removed rows show.
    exec(c(), "DELETE FROM tsdata WHERE tag_id = 2");
    exec(c(), "UPDATE tsdata SET value = 1000 WHERE tag_id = 1 AND time_stamp = '2025-07-25 01:30+00'");
    ASSERT_TRUE(run(c(), "CALL refresh_continuous_aggregate('tsdata_hourly', '2025-07-25 01:00+00', '2025-07-25 02:00+00')").ok());
    auto rows = hourly();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"01:00", "1", "60", "104.666664", "1000", "60"}));
    EXPECT_EQ(rows[1][0], "02:00");  // outside that window: untouched
    EXPECT_EQ(rows[1][1], "1");
    EXPECT_EQ(rows[2][1], "2");

    // Open ends cover every row.
    ASSERT_TRUE(run(c(), "CALL refresh_continuous_aggregate('tsdata_minutely', NULL, NULL)").ok());
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM public.tsdata_minutely"), "240");
    ASSERT_TRUE(run(c(), "CALL refresh_continuous_aggregate('tsdata_daily', NULL, '2025-07-26 00:00+00')").ok());
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM public.tsdata_daily"), "1");

    // Smaller than one bucket once aligned.
    o = run(c(), "CALL refresh_continuous_aggregate('tsdata_hourly', '2025-07-25 00:30+00', '2025-07-25 01:20+00')");
    EXPECT_FALSE(o.ok());
    EXPECT_EQ(o.message, "refresh window too small");
}

TEST_F(AggregateTest, RefreshRefusesTransactionBlocksAndWorksInAutocommit) {
    const std::string call = "CALL refresh_continuous_aggregate('tsdata_hourly', '2025-07-25 00:00+00', '2025-07-25 04:00+00')";
    exec(c(), "BEGIN");
    Outcome o = run(c(), call);
    EXPECT_EQ(o.sqlstate, "25001");
    EXPECT_EQ(o.message, "refresh_continuous_aggregate() cannot run inside a transaction block");
    exec(c(), "ROLLBACK");

    o = run(c(), "SELECT 1; " + call);
    EXPECT_EQ(o.sqlstate, "25001") << o.message;
    exec(c(), "CREATE FUNCTION refresh_inside() RETURNS void LANGUAGE plpgsql AS $$ BEGIN " + call + "; END $$");
    o = run(c(), "SELECT refresh_inside()");
    EXPECT_EQ(o.sqlstate, "25001");
    EXPECT_EQ(o.message, "refresh_continuous_aggregate() cannot be executed from a function");
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM public.tsdata_hourly"), "0");

    // Bound parameters in autocommit. The extension declares the bounds "any",
    // for which the server infers no type: an untyped parameter is refused,
    // given by position or by name, and even when the other bound has a type
    // (it does not lend it), and nothing is materialised.
    const Oid timestamptz_oid = 1184;
    struct Untyped {
        std::string call;
        std::vector<std::string> values;
        std::string parameter;
    };
    const std::vector<Untyped> untyped = {
        {"CALL refresh_continuous_aggregate('tsdata_hourly', $1, $2)",
         {"2025-07-25 08:00:00+08", "2025-07-25 10:00:00+08"}, "$1"},
        {"CALL public.refresh_continuous_aggregate(continuous_aggregate => 'tsdata_hourly', window_start => $1, "
         "window_end => $2)",
         {"2025-07-25 08:00:00+08", "2025-07-25 10:00:00+08"}, "$1"},
        {"CALL refresh_continuous_aggregate('tsdata_hourly', NULL, $1)", {"2025-07-25 10:00:00+08"}, "$1"},
        {"CALL refresh_continuous_aggregate('tsdata_hourly', $1::timestamptz, $2)",
         {"2025-07-25 08:00:00+08", "2025-07-25 10:00:00+08"}, "$2"},
        {"CALL refresh_continuous_aggregate('tsdata_hourly', $2, $1::timestamptz)",
         {"2025-07-25 10:00:00+08", "2025-07-25 08:00:00+08"}, "$2"},
        {"CALL refresh_continuous_aggregate('tsdata_hourly', window_end => $1, "
         "window_start => timestamptz '2025-07-25 08:00:00+08')",
         {"2025-07-25 10:00:00+08"}, "$1"},
    };
    for (const auto& u : untyped) {
        SCOPED_TRACE(u.call);
        o = run_params(c(), u.call, u.values);
        EXPECT_EQ(o.sqlstate, "42P18") << o.message;
        EXPECT_EQ(o.message, "could not determine data type of parameter " + u.parameter);
        EXPECT_EQ(scalar(c(), "SELECT count(*) FROM public.tsdata_hourly"), "0");
    }
    // Typed parameters, by their OIDs or by casts in the statement, are taken.
    o = run_params(c(), "CALL refresh_continuous_aggregate('tsdata_hourly', $1, $2)",
                   {"2025-07-25 08:00:00+08", "2025-07-25 10:00:00+08"}, {timestamptz_oid, timestamptz_oid});
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM public.tsdata_hourly"), "4");
    o = run_params(c(), "CALL refresh_continuous_aggregate('tsdata_hourly', $1::timestamptz, $2::timestamptz)",
                   {"2025-07-25 02:00:00+00", "2025-07-25 04:00:00+00"});
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM public.tsdata_hourly"), "8");
    o = run_params(c(), "CALL refresh_continuous_aggregate('tsdata_minutely', $1, $2)",
                   {"2025-07-25 00:00:00+00", "2025-07-25 00:10:00+00"}, {timestamptz_oid, timestamptz_oid});
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM public.tsdata_minutely"), "15");
    // An untyped literal beside a typed parameter is taken, NULL as an open end.
    o = run_params(c(), "CALL refresh_continuous_aggregate('tsdata_minutely', NULL, $1)", {"2025-07-25 00:20:00+00"},
                   {timestamptz_oid});
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM public.tsdata_minutely"), "30");

    // A top-level DO block is not a transaction block.
    o = run(c(), "DO $$ BEGIN CALL refresh_continuous_aggregate('tsdata_daily', NULL, NULL); END $$");
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM public.tsdata_daily"), "2");
}

TEST_F(AggregateTest, RefreshedAggregatesOwnChunksOfTheirMaterialisationHypertables) {
    const std::string all_chunks = "SELECT count(*) FROM timescaledb_information.chunks";
    EXPECT_EQ(scalar(c(), all_chunks), "1");  // tsdata's week, no aggregate holds data yet
    vorntest::refresh_aggregates(c());

    // Each aggregate's rows lie in one chunk of its materialisation
    // hypertable: ten weeks, aligned to the Unix epoch, so 2025-07-25 falls
    // into [2025-05-22, 2025-07-31).
    Outcome o = run(c(),
                    "SELECT v.view_name, k.hypertable_schema, k.hypertable_name, k.chunk_schema, k.chunk_name, "
                    "to_char(k.range_start AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI'), "
                    "to_char(k.range_end AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI'), k.is_compressed "
                    "FROM timescaledb_information.continuous_aggregates v "
                    "JOIN timescaledb_information.chunks k ON k.hypertable_schema = v.materialization_hypertable_schema "
                    "AND k.hypertable_name = v.materialization_hypertable_name ORDER BY v.view_name");
    ASSERT_TRUE(o.ok()) << o.message;
    ASSERT_EQ(o.rows.size(), 3u);
    const std::vector<std::string> views = {"tsdata_daily", "tsdata_hourly", "tsdata_minutely"};
    const std::regex hypertable_form("_materialized_hypertable_([0-9]+)");
    for (size_t i = 0; i < o.rows.size(); ++i) {
        const auto& row = o.rows[i];
        SCOPED_TRACE(row[0]);
        EXPECT_EQ(row[0], views[i]);
        EXPECT_EQ(row[1], "_timescaledb_internal");
        std::smatch id;
        ASSERT_TRUE(std::regex_match(row[2], id, hypertable_form)) << row[2];
        EXPECT_EQ(row[3], "_timescaledb_internal");
        EXPECT_TRUE(std::regex_match(row[4], std::regex("_hyper_" + id[1].str() + "_[0-9]+_chunk"))) << row[4];
        EXPECT_EQ(row[5], "2025-05-22 00:00");
        EXPECT_EQ(row[6], "2025-07-31 00:00");
        EXPECT_EQ(row[7], "f");
        EXPECT_EQ(scalar(c(), "SELECT count(*) FROM _timescaledb_internal." + row[4]),
                  scalar(c(), "SELECT count(*) FROM public." + row[0]));
    }
    EXPECT_EQ(scalar(c(), all_chunks), "4");

    // The hypertables view lists tsdata only, with its own chunk.
    EXPECT_EQ(scalar(c(), "SELECT string_agg(hypertable_schema || '.' || hypertable_name || ' ' || num_chunks, ', ') "
                          "FROM timescaledb_information.hypertables"),
              "public.tsdata 1");
    EXPECT_EQ(chunk_list(c()).size(), 1u);
}

TEST_F(SchemaTest, SummaryQueriesShowTheHypertableAndItsSize) {
    ASSERT_TRUE(copy_rows(c(), minute_rows("2025-07-01 00:00:00+00", 60, {1}, c())).ok());
    const auto chunks = chunk_list(c());
    ASSERT_EQ(chunks.size(), 1u);
    // The browser's table-size summary: one line for tsdata, with its sizes
    // and no storage of its own (its rows live in its chunk), and the chunk
    // as a table of its own, listed before it.
    Outcome sizes = run(c(),
                        "SELECT relname AS table_name, pg_size_pretty(pg_total_relation_size(relid)) AS total_size, "
                        "pg_size_pretty(pg_relation_size(relid)) AS table_only, "
                        "pg_size_pretty(pg_indexes_size(relid)) AS indexes "
                        "FROM pg_catalog.pg_statio_user_tables ORDER BY pg_total_relation_size(relid) DESC");
    ASSERT_TRUE(sizes.ok()) << sizes.message;
    const std::regex size_form("[0-9]+ (bytes|kB|MB)");
    int tsdata_lines = 0, chunk_lines = 0;
    for (const auto& row : sizes.rows) {
        if (row[0] == chunks[0][0]) ++chunk_lines;
        if (row[0] != "tsdata") continue;
        ++tsdata_lines;
        EXPECT_EQ(chunk_lines, 1) << "the chunk must be listed before tsdata";
        for (int i = 1; i < 4; ++i) EXPECT_TRUE(std::regex_match(row[i], size_form)) << row[i];
        EXPECT_EQ(row[2], "0 bytes");
    }
    EXPECT_EQ(tsdata_lines, 1);
    EXPECT_EQ(chunk_lines, 1);
    // The overview counts tsdata among the plain tables.
    EXPECT_EQ(scalar(c(), "SELECT COUNT(*) FILTER (WHERE c.relkind = 'r' AND c.relname = 'tsdata') FROM pg_class c "
                          "JOIN pg_namespace n ON n.oid = c.relnamespace "
                          "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema')"),
              "1");
}

// ---------------------------------------------------------------------------
// Policy jobs, run at once as the server's scheduler would run them

class PolicyJobTest : public SchemaTest {
protected:
    std::string job_of(const std::string& proc, const std::string& target) {
        return scalar(c(), "SELECT j.job_id FROM timescaledb_information.jobs j "
                           "LEFT JOIN timescaledb_information.continuous_aggregates v "
                           "ON v.materialization_hypertable_name = j.hypertable_name "
                           "WHERE j.proc_name = '" + proc + "' AND coalesce(v.view_name, j.hypertable_name) = '" +
                               target + "'");
    }
    Outcome run_job(const std::string& id) { return run(c(), "CALL run_job(" + id + ")"); }
    // Rows of one tag at the given ages (a text interval before now(), whole minutes).
    void insert_at(const std::vector<std::string>& ages, int tag) {
        for (const auto& age : ages)
            exec(c(), "INSERT INTO tsdata VALUES (date_trunc('minute', now() - interval '" + age + "'), " +
                          std::to_string(tag) + ", 1.5, NULL)");
    }
    std::string rows_of(int tag) { return scalar(c(), "SELECT count(*) FROM tsdata WHERE tag_id = " + std::to_string(tag)); }
};

TEST_F(PolicyJobTest, NewDatabaseKeeps1200MonthsAndItsRetentionJobKeepsYearOldRows) {
    EXPECT_EQ(scalar(c(), "SELECT retention_months || ' ' || retention_days FROM global_retention_config WHERE id"),
              "1200 0");
    const std::string retention = job_of("policy_retention", "tsdata");
    ASSERT_NE(retention, "");
    EXPECT_EQ(scalar(c(), "SELECT (config->>'drop_after')::interval = interval '1200 months' "
                          "FROM timescaledb_information.jobs WHERE job_id = " + retention),
              "t");
    insert_at({"400 days", "800 days", "30 years"}, 1);
    ASSERT_EQ(rows_of(1), "3");
    Outcome o = run_job(retention);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(rows_of(1), "3");
}

TEST_F(PolicyJobTest, EachPolicyActsOnTheDataWhenItsJobRuns) {
    // A shorter retention period replaces the policy.
    exec(c(), "UPDATE global_retention_config SET retention_months = 0, retention_days = 30 WHERE id");
    insert_at({"400 days", "401 days"}, 1);  // older than the period
    insert_at({"20 days"}, 2);               // kept, and old enough to compress
    insert_at({"50 minutes", "40 minutes", "30 minutes"}, 3);  // recent
    const size_t chunks_before = chunk_list(c()).size();
    ASSERT_GE(chunks_before, 3u);

    Outcome o = run_job(job_of("policy_retention", "tsdata"));
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(rows_of(1), "0");
    EXPECT_EQ(rows_of(2), "1");
    EXPECT_EQ(rows_of(3), "3");
    EXPECT_LT(chunk_list(c()).size(), chunks_before);

    // Compression takes the chunks that ended more than 7 days ago.
    o = run_job(job_of("policy_compression", "tsdata"));
    ASSERT_TRUE(o.ok()) << o.message;
    const std::string compressed_of =
        "SELECT bool_and(k.is_compressed) FROM timescaledb_information.chunks k WHERE k.hypertable_name = 'tsdata' "
        "AND EXISTS (SELECT 1 FROM tsdata t WHERE t.tag_id = $TAG AND t.time_stamp >= k.range_start "
        "AND t.time_stamp < k.range_end)";
    EXPECT_EQ(scalar(c(), std::regex_replace(compressed_of, std::regex("\\$TAG"), "2")), "t");
    EXPECT_EQ(scalar(c(), std::regex_replace(compressed_of, std::regex("\\$TAG"), "3")), "f");
    EXPECT_EQ(rows_of(2), "1");

    // The minute aggregate's policy refreshes the last two hours but the last minute.
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM tsdata_minutely"), "0");
    o = run_job(job_of("policy_refresh_continuous_aggregate", "tsdata_minutely"));
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM tsdata_minutely WHERE tag_id = 3"), "3");
    EXPECT_EQ(scalar(c(), "SELECT count(*) FROM tsdata_minutely WHERE tag_id <> 3"), "0");

    EXPECT_FALSE(run_job("987654").ok());
}

// ---------------------------------------------------------------------------
// The family schema

TEST(FamilySchema, ColumnsHaveTheTypesTheBrowserShows) {
    vorntest::ScratchDatabase db("vorn_cols");
    auto conn = db.connect();
    // Display type of the header list -> the server's type name.
    const std::map<std::string, std::string> server_type = {
        {"integer", "integer"},       {"text", "text"},
        {"jsonb", "jsonb"},           {"boolean", "boolean"},
        {"real", "real"},             {"smallint", "smallint"},
        {"timestamptz", "timestamp with time zone"},
        {"double precision", "double precision"},
        {"status_enum", "status_enum"}, {"protocol_enum", "protocol_enum"},
    };
    struct Table {
        std::string name;
        std::vector<std::pair<std::string, std::string>> columns;  // shown columns, in order
        std::vector<std::string> key;                              // "[PK]" columns
        std::vector<std::pair<std::string, std::string>> also;     // columns only the importer and export use
    };
    const std::vector<std::pair<std::string, std::string>> aggregate_values = {
        {"tag_id", "integer"}, {"first_value", "real"}, {"avg_value", "real"}, {"max_value", "real"}, {"min_value", "real"}};
    auto aggregate = [&](const std::string& view, const std::string& bucket) {
        Table t{view, {{bucket, "timestamptz"}}, {}, {}};
        t.columns.insert(t.columns.end(), aggregate_values.begin(), aggregate_values.end());
        return t;
    };
    const std::vector<Table> tables = {
        {"units",
         {{"unit_id", "integer"}, {"unit_name", "text"}, {"unit_name_zh", "text"}, {"description", "jsonb"},
          {"created_at", "timestamptz"}, {"updated_at", "timestamptz"}},
         {"unit_id"},
         {{"unit_symbol", "text"}, {"unit_type", "text"}}},
        {"metrics",
         {{"metric_id", "integer"}, {"metric_name", "text"}, {"metric_name_zh", "text"}, {"unit_id", "integer"},
          {"description", "jsonb"}, {"created_at", "timestamptz"}, {"updated_at", "timestamptz"}},
         {"metric_id"},
         {{"data_type", "text"}, {"aggregation_method", "text"}, {"retention_policy", "jsonb"}}},
        {"sources",
         {{"source_id", "integer"}, {"source_name", "text"}, {"source_type", "text"}, {"interval_msec", "integer"},
          {"status", "status_enum"}, {"protocol", "protocol_enum"}, {"endpoint", "text"}, {"auth_config", "jsonb"},
          {"conn_policy", "jsonb"}, {"created_at", "timestamptz"}, {"updated_at", "timestamptz"},
          {"description", "jsonb"}},
         {"source_id"},
         {}},
        {"tags",
         {{"tag_id", "integer"}, {"tag_name", "text"}, {"description", "jsonb"}, {"is_deleted", "boolean"},
          {"metric_id", "integer"}, {"positive_error", "double precision"}, {"negative_error", "double precision"},
          {"source_id", "integer"}, {"source_tagname", "text"}, {"created_at", "timestamptz"},
          {"updated_at", "timestamptz"}},
         {"tag_id"},
         {}},
        {"tsdata",
         {{"time_stamp", "timestamptz"}, {"tag_id", "integer"}, {"value", "real"}, {"value_quality", "smallint"}},
         {"time_stamp", "tag_id"},
         {}},
        {"global_retention_config",
         {{"id", "boolean"}, {"retention_months", "integer"}, {"retention_days", "integer"},
          {"updated_at", "timestamptz"}},
         {"id"},
         {}},
        aggregate("tsdata_minutely", "bucket_minute"),
        aggregate("tsdata_hourly", "bucket_hour"),
        aggregate("tsdata_daily", "bucket_day"),
    };
    for (const auto& t : tables) {
        auto all = t.columns;
        all.insert(all.end(), t.also.begin(), t.also.end());
        for (const auto& [column, shown] : all) {
            Outcome o = run_params(conn.get(),
                                   "SELECT format_type(a.atttypid, a.atttypmod) FROM pg_attribute a "
                                   "WHERE a.attrelid = to_regclass('public.' || $1) AND a.attname = $2 "
                                   "AND NOT a.attisdropped",
                                   {t.name, column});
            ASSERT_TRUE(o.ok()) << o.message;
            ASSERT_EQ(o.rows.size(), 1u) << t.name << "." << column << " is missing";
            EXPECT_EQ(o.rows[0][0], server_type.at(shown)) << t.name << "." << column;
        }
        // The browser's select list, in its order, works as it stands.
        std::string select;
        for (const auto& [column, shown] : t.columns) select += (select.empty() ? "" : ", ") + column;
        Outcome o = run(conn.get(), "SELECT " + select + " FROM public." + t.name + " ORDER BY 1 DESC LIMIT 100");
        EXPECT_TRUE(o.ok()) << t.name << ": " << o.message;
        if (!t.key.empty()) {
            o = run_params(conn.get(),
                           "SELECT string_agg(a.attname, ',' ORDER BY k.n) FROM pg_constraint c "
                           "CROSS JOIN LATERAL unnest(c.conkey) WITH ORDINALITY AS k(attnum, n) "
                           "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum "
                           "WHERE c.conrelid = to_regclass('public.' || $1) AND c.contype = 'p'",
                           {t.name});
            std::string key;
            for (const auto& k : t.key) key += (key.empty() ? "" : ",") + k;
            EXPECT_EQ(o.rows.at(0).at(0), key) << t.name;
        }
    }
    // References between the configuration tables are not enforced.
    EXPECT_EQ(scalar(conn.get(), "SELECT count(*) FROM pg_constraint WHERE contype = 'f' "
                                 "AND connamespace = 'public'::regnamespace"),
              "0");
    // The labels the importer falls back to exist.
    EXPECT_EQ(scalar(conn.get(), "SELECT 'ACTIVE'::status_enum::text || ' ' || 'OPC-UA'::protocol_enum::text"),
              "ACTIVE OPC-UA");
}

TEST(FamilySchema, TemplateIsFlaggedAndHoldsTheRetentionRow) {
    auto conn = vorntest::connect("postgres");
    EXPECT_EQ(scalar(conn.get(), "SELECT datistemplate FROM pg_database WHERE datname = 'vorn_template'"), "t");
    // Read through a copy: the template itself is never written, nor held open.
    vorntest::ScratchDatabase db("vorn_tpl");
    auto c = db.connect();
    EXPECT_EQ(scalar(c.get(), "SELECT count(*) FROM global_retention_config WHERE id"), "1");
    EXPECT_EQ(scalar(c.get(), "SELECT count(*) FROM global_retention_config"), "1");
    EXPECT_EQ(scalar(c.get(), "SELECT compression_enabled FROM timescaledb_information.hypertables "
                              "WHERE hypertable_name = 'tsdata'"),
              "t");
    EXPECT_EQ(scalar(c.get(), "SELECT count(*) FROM timescaledb_information.hypertables"), "1");
}

// Runs the family template script with psql in a database; its exit status.
int run_template_script(const std::string& dbname) {
    const vorntest::ServerParams p = vorntest::server();
    setenv("PGPASSWORD", p.password.c_str(), 1);
    const std::string cmd = "psql -X -q -v ON_ERROR_STOP=1 -h '" + p.host + "' -p " + std::to_string(p.port) +
                            " -U '" + p.user + "' -d '" + dbname + "' -f '" VORN_TEMPLATE_SQL "' >/dev/null";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(FamilySchema, TemplateScriptBuildsTheSchemaAndRunsAgainHarmlessly) {
    // A plain database (a copy of template1): with the stand-in, or, where the
    // server preloads the real extension, without it; the script creates it.
    vorntest::ScratchDatabase db("vorn_script", false);
    ASSERT_EQ(run_template_script(db.name()), 0);
    auto c = db.connect();
    exec(c.get(), "INSERT INTO units (unit_id, unit_name) VALUES (1, 'kelvin')");
    exec(c.get(), "INSERT INTO tsdata VALUES ('2025-07-25 00:00+00', 1, 1.5, NULL)");
    const std::string shape =
        "SELECT (SELECT count(*) FROM timescaledb_information.hypertables) || ' ' || "
        "(SELECT count(*) FROM timescaledb_information.continuous_aggregates) || ' ' || "
        "(SELECT count(*) FROM timescaledb_information.chunks) || ' ' || "
        "(SELECT count(*) FROM global_retention_config) || ' ' || "
        "(SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace AND relkind IN ('r', 'p', 'v')) || ' ' || "
        "(SELECT count(*) FROM units)";
    EXPECT_EQ(scalar(c.get(), shape), "1 3 1 1 9 1");
    c.reset();

    ASSERT_EQ(run_template_script(db.name()), 0);
    c = db.connect();
    EXPECT_EQ(scalar(c.get(), shape), "1 3 1 1 9 1");
    // Only vorn_template itself is flagged as a template.
    EXPECT_EQ(scalar(c.get(), "SELECT datistemplate FROM pg_database WHERE datname = current_database()"), "f");
}

TEST_F(SchemaTest, InstallPoliciesIsIdempotentAndLeavesItsJobsVisible) {
    // The extension's own jobs (telemetry, job history) have ids below 1000.
    const std::string jobs =
        "SELECT string_agg(proc_name || ':' || coalesce(v.view_name, j.hypertable_name), ' ' ORDER BY job_id) "
        "FROM timescaledb_information.jobs j "
        "LEFT JOIN timescaledb_information.continuous_aggregates v "
        "ON v.materialization_hypertable_name = j.hypertable_name "
        "WHERE j.job_id >= 1000";
    const std::string first = scalar(c(), jobs);  // the scratch database ran it once already
    EXPECT_EQ(first,
              "policy_compression:tsdata policy_retention:tsdata "
              "policy_refresh_continuous_aggregate:tsdata_minutely "
              "policy_refresh_continuous_aggregate:tsdata_hourly "
              "policy_refresh_continuous_aggregate:tsdata_daily");
    for (int i = 0; i < 2; ++i) {
        Outcome o = run(c(), "SELECT install_policies();");
        ASSERT_TRUE(o.ok()) << o.message;
    }
    EXPECT_EQ(scalar(c(), jobs), first);
    // Adding one again without if_not_exists is refused.
    EXPECT_EQ(run(c(), "SELECT add_compression_policy('tsdata', INTERVAL '7 days')").sqlstate, "42710");
}

TEST_F(SchemaTest, RetentionUpdateAdvancesUpdatedAtAndReplacesThePolicy) {
    const std::string before = scalar(c(), "SELECT updated_at FROM global_retention_config WHERE id");
    Outcome o = run(c(), "UPDATE public.global_retention_config SET retention_months = 2, retention_days = 5 "
                         "WHERE id = true RETURNING *");
    ASSERT_TRUE(o.ok()) << o.message;
    ASSERT_EQ(o.rows.size(), 1u);
    EXPECT_EQ(scalar(c(), "SELECT updated_at > '" + before + "' FROM global_retention_config WHERE id"), "t");
    EXPECT_EQ(scalar(c(), "SELECT config->>'drop_after' FROM timescaledb_information.jobs "
                          "WHERE proc_name = 'policy_retention'"),
              "2 mons 5 days");
    // Updating again advances it again, even inside one transaction.
    exec(c(), "BEGIN");
    const std::string mid = scalar(c(), "SELECT updated_at FROM global_retention_config WHERE id");
    exec(c(), "UPDATE global_retention_config SET retention_days = 6 WHERE id");
    EXPECT_EQ(scalar(c(), "SELECT updated_at > '" + mid + "' FROM global_retention_config WHERE id"), "t");
    exec(c(), "COMMIT");
}

}  // namespace
