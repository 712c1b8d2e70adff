// Configuration-table import against the test server: a round trip through
// the export package writer, failing rows and their rollback, clearing, the
// id and null rules, bad values, the log lines of a run, and a document
// changed between its check and a table's pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../../packager/tests/testutil.h"
#include "ingestor/config_import.h"
#include "packager/packager.h"
#include "test_files.h"
#include "vorn/jsontext.h"
#include "vorn/linesink.h"
#include "vorntest/server.h"

using ingesttest::without_blank;
using ingesttest::write_file;
using packtest::LogCapture;
using packtest::TempDir;
using vorn::List;
using vorn::Record;
using vorn::Value;

namespace {

// The rows of a query, each as the server's text of its first column.
std::vector<std::string> column(PGconn* conn, const std::string& sql) {
    // Runs the query and returns each row's first column as server text. The error message is
    // copied before PQclear because it belongs to the result being freed. The SQL is appended to
    // the thrown text so a failing helper query shows up in the test output.
    PGresult* r = PQexec(conn, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        std::string err = PQresultErrorMessage(r);
        PQclear(r);
        throw std::runtime_error("query failed: " + err + " [" + sql + "]");
    }
    std::vector<std::string> out;
    // A null cell becomes "[null]" so it can't be confused with an empty text, which PQgetvalue
    // returns as "".
    for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetisnull(r, i, 0) ? "[null]" : PQgetvalue(r, i, 0));
    PQclear(r);
    return out;
}

// Each pair is a configuration table and its key column, in import order (units, metrics, sources,
// tags). table_rows accepts only these names, and the round trip and rollback checks walk the
// tables in this order.
const std::pair<const char*, const char*> kTables[] = {
    {"units", "unit_id"}, {"metrics", "metric_id"}, {"sources", "source_id"}, {"tags", "tag_id"}};

// Every row of a configuration table as the server writes the row, in key order.
std::vector<std::string> table_rows(PGconn* conn, const std::string& table) {
    // The name is matched against kTables before it is put into the SQL, so only the four listed
    // names ever reach the query text. Rows come back as the server's t::text of the whole row,
    // ordered by the key so that two databases can be compared line by line.
    for (const auto& [name, key] : kTables)
        if (table == name) return column(conn, "SELECT t::text FROM " + table + " t ORDER BY " + key);
    throw std::logic_error("no such table " + table);
}

// One table entry of an import document: its rows under "data".
Value table(List rows) { return Record{{"data", std::move(rows)}}; }

// The whole import document: a record of table entries under "tables".
Value document(Record tables) { return Record{{"tables", std::move(tables)}}; }

// Row builders fill only the id and the name; every other column stays absent, so the importer's
// defaults for absent keys apply.
Record unit(int id, const char* name) { return Record{{"unit_id", id}, {"unit_name", name}}; }
Record metric(int id, const char* name) { return Record{{"metric_id", id}, {"metric_name", name}}; }
Record source(int id, const char* name) { return Record{{"source_id", id}, {"source_name", name}}; }
Record tag(int id, const std::string& name) { return Record{{"tag_id", id}, {"tag_name", name}}; }

// Rows with ids 1..count, all named "r"; a count of 0 gives an empty list.
List numbered(int count, Record (*make)(int, const char*)) {
    List rows;
    for (int i = 1; i <= count; ++i) rows.emplace_back(make(i, "r"));
    return rows;
}

// Tag rows with consecutive ids from first_id, each named "T<id>". For example, numbered_tags(2,
// 99) gives ids 99 and 100, named "T99" and "T100".
List numbered_tags(int count, int first_id = 1) {
    List rows;
    for (int i = 0; i < count; ++i) rows.emplace_back(tag(first_id + i, "T" + std::to_string(first_id + i)));
    return rows;
}


// Rows in every table of a fresh copy of the family template, for the tests
// that check what a failed or cleared import leaves.
const char* kExistingRows = R"SQL(
INSERT INTO units (unit_id, unit_name) VALUES (100, 'old unit');
INSERT INTO metrics (metric_id, metric_name) VALUES (100, 'old metric');
INSERT INTO sources (source_id, source_name, status, protocol) VALUES (100, 'old source', 'ACTIVE', 'MQTT');
INSERT INTO tags (tag_id, tag_name) VALUES (100, 'old tag');
)SQL";

// Values that must come back as they were: texts with quotes, backslashes,
// control characters, CJK and emoji; jsonb with nesting, Unicode and numbers;
// every enumeration label; float specials; time stamps with offsets and
// microseconds; id 0.
const char* kRoundTripRows = R"SQL(
SET TIME ZONE 'Asia/Kolkata';
INSERT INTO units (unit_id, unit_name, unit_symbol, unit_type, description, created_at, updated_at) VALUES
  (0, 'zero', 'z', 'none', '{"z": 1, "a": [1, 2.5, {"b": null}], "中文": "值"}',
   '2025-07-25 08:00:00.123456+08', '1999-12-31 23:59:59.999999-05:30'),
  (1, E'back\\slash "quote" ''single''', '℃', '温度', '{"emoji": "😀🚀", "esc": "tab\there\u0001"}',
   '2025-01-01 00:00:00+00', 'infinity'),
  (2, '摄氏度 😀', E'line\nbreak', 'x', '[1, "two", {"three": 3}]', '-infinity', '2000-02-29 12:34:56.5+14');
INSERT INTO metrics (metric_id, metric_name, unit_id, data_type, aggregation_method, retention_policy,
                     description, created_at, updated_at) VALUES
  (1, 'temp', 0, 'REAL', 'AVG', '{"days": 30, "nested": {"deep": [true, false]}}', '"a json text"',
   '2025-07-25 08:00:00+08', '2025-07-25 08:00:00+08'),
  (2, 'count', 2, 'INTEGER', 'SUM', '[1, 2]', '{"big": 9223372036854775807, "neg": -9223372036854775808}',
   now(), now()),
  (3, '压力', 1, 'custom type', 'LAST', '{"f": 0.1, "g": 1.5e-7, "h": 12345.678}', '{"k": "v"}', now(), now());
INSERT INTO sources (source_id, source_name, source_type, interval_msec, status, protocol, endpoint,
                     auth_config, conn_policy, description, created_at, updated_at)
SELECT i, 'src ' || i, 'PLC', 100 * i, s, p, 'opc.tcp://h:' || (4000 + i) || '/x?a=1&b="2"',
       jsonb_build_object('user', 'u' || i, 'pw_ref', 'vault:' || i), '{"retry": 3}',
       jsonb_build_object('说明', '数据源 ' || i), '2024-02-29 23:00:00+01', '2024-03-01 00:00:00.000001+00'
FROM unnest(enum_range(NULL::status_enum)) WITH ORDINALITY AS a(s, i)
JOIN unnest(enum_range(NULL::protocol_enum)) WITH ORDINALITY AS b(p, j) ON j = i;
INSERT INTO tags (tag_id, tag_name, metric_id, positive_error, negative_error, source_id, source_tagname,
                  description, is_deleted, created_at, updated_at) VALUES
  (0, 'zero tag', 1, 'NaN', 'Infinity', 1, E'C:\\path\\tag', '{"说明": "锅炉温度"}', false, now(), now()),
  (1, E'tab\tquote"', 2, '-Infinity', 5e-324, 2, 'ns=2;s="x"', '{"a": {"b": {"c": [1, [2, [3]]]}}}', true,
   now(), now()),
  (2, '👍🏽 emoji', 3, 1.7976931348623157e308, -0.000001, 3, 'q', '{"n": 1e-20}', NULL, now(), now()),
  (3, 'plain', 1, 0.1, -2.5, 1, 'p', NULL, false, now(), now());
)SQL";

}  // namespace

// The configuration is exported from one scratch database with the packager, then imported into
// another. Every row of every table must then read back the same on the server.
TEST(ConfigImportServer, ExportedConfigurationComesBackEqual) {
    vorntest::ScratchDatabase source("vorn_cfgsrc");
    auto src = source.connect();
    // The source is filled with the edge values of kRoundTripRows.
    vorntest::exec(src.get(), kRoundTripRows);
    TempDir dir;
    Record exported;
    {
        // The capture lives only for the export, so the export's lines are kept out of the import
        // log captured below.
        LogCapture quiet;
        exported = packager::export_vorn_config(src.get(), dir.path);
    }
    ASSERT_EQ(exported.get("status").as_text(), "success") << exported.repr();
    const std::string file = exported.get("output_file").as_text();

    vorntest::ScratchDatabase target("vorn_cfgdst");
    auto dst = target.connect();
    // The target session uses a time zone with a half-hour offset and a day-first DateStyle. Equal
    // rows therefore show that the imported texts don't depend on the session's settings.
    vorntest::exec(dst.get(), "SET TIME ZONE 'America/St_Johns'; SET DateStyle = 'SQL, DMY'");
    LogCapture log;
    const Record result = ingestor::import_config_only(dst.get(), file);
    EXPECT_EQ(result.get("status").as_text(), "success") << log.text();
    // 3 units, 3 metrics and 4 tags are listed in kRoundTripRows. The 5 sources come from joining
    // the two enumerations' labels by their position, so there is one source per shared position.
    EXPECT_EQ(result.get("total_records").as_int(), 3 + 3 + 5 + 4);

    // Compared on the server, in one session setting for both databases.
    for (PGconn* c : {src.get(), dst.get()}) vorntest::exec(c, "SET TIME ZONE 'UTC'; SET DateStyle = 'ISO'");
    // The expected rows must not be empty, or two empty tables would compare equal and prove
    // nothing.
    for (const auto& [name, key] : kTables) {
        SCOPED_TRACE(name);
        const auto expected = table_rows(src.get(), name);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(table_rows(dst.get(), name), expected);
    }
}

// Numbers outside int64 and double must reach a jsonb column with their exact digits, while a
// double column rejects an out-of-range value.
TEST(ConfigImportServer, NumbersNoInt64OrDoubleHoldsKeepTheirDigits) {
    vorntest::ScratchDatabase db("vorn_cfgdigits");
    auto conn = db.connect();
    TempDir dir;
    const std::string path = dir.path + "/config.json";
    // Beyond 64 bits, the 64-bit unsigned maximum, a double overflow and underflow, and a list
    // mixing a huge integer with a fraction.
    const std::string description =
        R"({"big": 123456789012345678901234567890, "u64": 18446744073709551615, "huge": -2e308, )"
        R"("tiny": 1e-400, "list": [99999999999999999999999, 1.5]})";
    // Row 2 puts 2e308, which exceeds the largest double, into positive_error.
    write_file(path, R"({"tables": {"tags": {"data": [{"tag_id": 1, "description": )" + description +
                          R"(}, {"tag_id": 2, "positive_error": 2e308}]}}})");
    LogCapture log;
    const Record result = ingestor::import_config_only(conn.get(), path);
    // The second row's double is out of range for the column: the server says so.
    EXPECT_EQ(result.get("status").as_text(), "error");
    // The row line names row 2 and carries the server's own error text.
    EXPECT_TRUE(log.contains("    标签导入失败 [2]: \"2e308\" is out of range for type double precision"))
        << log.text();
    // The first row, imported on its own, keeps every digit.
    write_file(path, R"({"tables": {"tags": {"data": [{"tag_id": 1, "description": )" + description + "}]}}}");
    ASSERT_EQ(ingestor::import_config_only(conn.get(), path).get("status").as_text(), "success") << log.text();
    // The comparison is done on the server: the inserted description must equal the original text
    // read as jsonb, whose numbers are kept at arbitrary precision.
    EXPECT_EQ(vorntest::scalar(conn.get(), "SELECT description = '" + description + "'::jsonb FROM tags"), "t");
}

// The check runs twice, with and without clearing, against a database that already holds one row
// with id 100 in each table.
TEST(ConfigImportServer, FailingRowRollsItsTableBackAndStopsTheRun) {
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "clearing" : "not clearing");
        vorntest::ScratchDatabase db("vorn_cfgfail");
        auto conn = db.connect();
        vorntest::exec(conn.get(), kExistingRows);
        List metrics = numbered(30, metric);
        // Index 24 is row 25. It repeats id 1 from row 1, so the server refuses row 25 with a
        // duplicate key error.
        metrics[24] = metric(1, "duplicate");  // row 25 repeats the id of row 1
        TempDir dir;
        const std::string path = dir.path + "/config.json";
        write_file(path, vorn::json::write(document(Record{{"units", table(numbered(3, unit))},
                                                           {"metrics", table(metrics)},
                                                           {"sources", table(numbered(2, source))},
                                                           {"tags", table(numbered_tags(5))}})));
        // These snapshots are taken before the import, so the tables whose pass failed or never
        // ran can be compared afterwards.
        const auto before_metrics = table_rows(conn.get(), "metrics");
        const auto before_sources = table_rows(conn.get(), "sources");
        const auto before_tags = table_rows(conn.get(), "tags");

        LogCapture log;
        const Record result = ingestor::import_config_only(conn.get(), path, clear);

        EXPECT_EQ(result.get("status").as_text(), "error");
        EXPECT_NE(result.get("error").as_text().find("metrics"), std::string::npos) << result.repr();
        // Only units were imported: metrics failed and stopped the run, so sources and tags were
        // never attempted.
        EXPECT_EQ(result.get("success_count").as_int(), 1);
        EXPECT_EQ(result.get("imported_tables"), Value(Record{{"units", 3}}));
        // A failed run's summary has no end time.
        EXPECT_FALSE(result.contains("end_time"));
        const List& failed = result.get("failed_tables").as_list();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].as_record().get("table_name").as_text(), "metrics");
        const std::string error = failed[0].as_record().get("error").as_text();
        EXPECT_NE(error.find("duplicate key"), std::string::npos) << error;

        // Units were committed before metrics failed. With clearing, the old unit 100 is gone and
        // 3 remain; without clearing, the 3 new units sit beside it, giving 4.
        EXPECT_EQ(vorntest::scalar(conn.get(), "SELECT count(*) FROM units"), clear ? "3" : "4");
        // Metrics is unchanged even when clearing was requested, so the clearing was undone
        // together with the 24 rows inserted before the failure.
        EXPECT_EQ(table_rows(conn.get(), "metrics"), before_metrics);
        EXPECT_EQ(table_rows(conn.get(), "sources"), before_sources);
        EXPECT_EQ(table_rows(conn.get(), "tags"), before_tags);

        // The lines of the failing table: progress up to the row before, the
        // row, the table, the driver; nothing after.
        const auto lines = log.lines();
        // The last four log lines belong to the failing table; nothing may be logged after them.
        const std::vector<std::string> tail(lines.end() - 4, lines.end());
        // Metrics logs progress every 20 rows. Row 25 failed, so the last progress line is 20/30.
        EXPECT_EQ(tail[0], "    已处理 20/30 个指标");
        // The row line, the table line and the driver line all carry the same error text as the
        // failed_tables entry.
        EXPECT_EQ(tail[1], "    指标导入失败 [25]: " + error);
        EXPECT_EQ(tail[2], "✗ metrics - 导入失败: " + error);
        EXPECT_EQ(tail[3], "✗ metrics - 导入异常: " + error);
        // The connection is usable and idle afterwards.
        EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_IDLE);
    }
}

// The tags importer is called directly, with two new tags, beside the existing tag 100.
TEST(ConfigImportServer, ClearingReplacesRowsAndWithoutItRowsAreAdded) {
    struct Case {
        const char* what;
        bool clear;
        int first_new_id;
        bool success;
        const char* tag_ids;  // the tag ids afterwards
    };
    // Case 2 brings ids 99 and 100. Id 100 collides, so the whole table pass is undone and 99 is
    // not kept either. Case 3 clears first, so ids 100 and 101 can be inserted even though 100
    // existed.
    const Case cases[] = {
        {"added beside the old rows", false, 1, true, "1,2,100"},
        {"an existing id without clearing fails and keeps the old rows", false, 99, false, "100"},
        {"clearing replaces the old rows, even with the same ids", true, 100, true, "100,101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vorntest::ScratchDatabase db("vorn_cfgclr");
        auto conn = db.connect();
        vorntest::exec(conn.get(), kExistingRows);
        LogCapture log;
        // import_tags_table takes one table entry, not a whole document.
        const Record result = ingestor::import_tags_table(conn.get(), table(numbered_tags(2, c.first_new_id)), c.clear);
        EXPECT_EQ(result.get("success").as_bool(), c.success) << log.text();
        EXPECT_EQ(vorntest::scalar(conn.get(), "SELECT string_agg(tag_id::text, ',' ORDER BY tag_id) FROM tags"),
                  c.tag_ids);
        // The clearing line is logged exactly when clearing was asked for.
        EXPECT_EQ(log.contains("  已清空tags表现有数据"), c.clear);
        // The other tables are never touched by the tags importer.
        EXPECT_EQ(vorntest::scalar(conn.get(), "SELECT count(*) FROM units"), "1");
    }
}

// All cases share one database. Each import clears first, so the check query expects exactly the
// single row of the current case.
TEST(ConfigImportServer, IdsNullsAndAbsentKeys) {
    vorntest::ScratchDatabase db("vorn_cfgnull");
    auto conn = db.connect();
    struct Case {
        const char* what;
        Record row;
        // Row text of the nine columns in the query's order, as the server writes a composite.
        const char* stored;  // the row on the server, or "" when the row must fail
        const char* error;   // the failure text when it fails
    };
    // Absent keys and explicit nulls differ: an absent name becomes empty text and an absent
    // is_deleted becomes false, while nulls stay null. An empty description object becomes null,
    // but an empty source_tagname stays "". A text id "0007" reads as 7.
    const Case cases[] = {
        {"id 0 is an id", Record{{"tag_id", 0}, {"tag_name", "T0"}}, "(0,T0,,f,,,,,)", ""},
        {"absent name is empty text, absent is_deleted false", Record{{"tag_id", 1}}, "(1,\"\",,f,,,,,)", ""},
        {"null name and null is_deleted stay null", Record{{"tag_id", 2}, {"tag_name", nullptr},
                                                           {"is_deleted", nullptr}}, "(2,,,,,,,,)", ""},
        {"empty description objects and lists are null",
         Record{{"tag_id", 3}, {"tag_name", "d"}, {"description", Record{}}, {"source_tagname", ""}},
         "(3,d,,f,,,,,\"\")", ""},
        {"an id given as text", Record{{"tag_id", "0007"}, {"tag_name", "seven"}}, "(7,seven,,f,,,,,)", ""},
        {"absent id", Record{{"tag_name", "no id"}}, "", "tag_id不能为空: no id"},
        {"null id, null name", Record{{"tag_id", nullptr}, {"tag_name", nullptr}}, "", "tag_id不能为空: None"},
        {"empty text id, no name", Record{{"tag_id", ""}}, "", "tag_id不能为空: "},
        {"false id, numeric name", Record{{"tag_id", false}, {"tag_name", 2.0}}, "", "tag_id不能为空: 2.0"},
    };
    // Each case's result and log are captured separately.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const Record result = ingestor::import_tags_table(conn.get(), table(List{c.row}), true);
        // An empty stored text marks a case that must fail.
        if (*c.stored) {
            ASSERT_TRUE(result.get("success").as_bool()) << log.text();
            EXPECT_EQ(column(conn.get(),
                             "SELECT (tag_id, tag_name, description, is_deleted, metric_id, positive_error, "
                             "negative_error, source_id, source_tagname)::text FROM tags"),
                      std::vector<std::string>{c.stored});
        } else {
            // A failed table's result is exactly success false, the error text and a count of 0.
            EXPECT_EQ(result, (Record{{"success", false}, {"error", c.error}, {"count", 0}}));
            // After the header and the clearing line, the row line names row [1], then the table's
            // failure line. Blank lines are dropped before comparing.
            EXPECT_EQ(without_blank(log.lines()),
                      (std::vector<std::string>{"--- 导入 tags 表 ---", "  已清空tags表现有数据",
                                                std::string("    标签导入失败 [1]: ") + c.error,
                                                std::string("✗ tags - 导入失败: ") + c.error}));
        }
    }
}

// Columns that the JSON leaves absent, null or empty get fallback values in metrics and sources.
TEST(ConfigImportServer, DefaultsAndFallbacksOfMetricsAndSources) {
    vorntest::ScratchDatabase db("vorn_cfgdef");
    auto conn = db.connect();
    LogCapture log;
    // An absent or null data_type becomes REAL and an absent or null aggregation_method becomes
    // NONE. An empty aggregation_method text stays "". An empty retention list becomes null.
    const Record metrics = ingestor::import_metrics_table(
        conn.get(),
        table(List{Record{{"metric_id", 1}},
                   Record{{"metric_id", 2}, {"data_type", nullptr}, {"aggregation_method", nullptr}},
                   Record{{"metric_id", 3}, {"data_type", "BOOL"}, {"aggregation_method", ""},
                          {"retention_policy", List{}}, {"description", Record{{"说明", "中文"}}}}}));
    ASSERT_TRUE(metrics.get("success").as_bool()) << log.text();
    EXPECT_EQ(column(conn.get(), "SELECT (metric_id, metric_name, data_type, aggregation_method, retention_policy, "
                                 "description)::text FROM metrics ORDER BY 1"),
              (std::vector<std::string>{"(1,\"\",REAL,NONE,,)", "(2,\"\",REAL,NONE,,)",
                                        "(3,\"\",BOOL,\"\",,\"{\"\"说明\"\": \"\"中文\"\"}\")"}));

    // A missing or null source_name becomes UNKNOWN followed by the id (id 2 gives UNKNOWN2). An
    // empty or null source_type and endpoint become UNKNOWN. A null status becomes ACTIVE and an
    // empty protocol becomes OPC-UA. The number 0 for interval_msec becomes 1000, while the text
    // "0" is stored as 0. An empty auth_config object becomes null.
    const Record sources = ingestor::import_sources_table(
        conn.get(),
        table(List{Record{{"source_id", 1}},
                   Record{{"source_id", 2}, {"source_name", nullptr}, {"source_type", ""}, {"interval_msec", 0},
                          {"status", nullptr}, {"protocol", ""}, {"endpoint", nullptr}},
                   Record{{"source_id", 3}, {"source_name", "s"}, {"interval_msec", "0"}, {"status", "ERROR"},
                          {"protocol", "MQTT"}, {"auth_config", Record{}}}}));
    ASSERT_TRUE(sources.get("success").as_bool()) << log.text();
    EXPECT_EQ(column(conn.get(), "SELECT (source_id, source_name, source_type, interval_msec, status, protocol, "
                                 "endpoint, auth_config)::text FROM sources ORDER BY 1"),
              (std::vector<std::string>{"(1,UNKNOWN1,UNKNOWN,1000,ACTIVE,OPC-UA,UNKNOWN,)",
                                        "(2,UNKNOWN2,UNKNOWN,1000,ACTIVE,OPC-UA,UNKNOWN,)",
                                        "(3,s,UNKNOWN,0,ERROR,MQTT,UNKNOWN,)"}));
    // Absent or null time stamps take the server's time.
    EXPECT_EQ(vorntest::scalar(conn.get(), "SELECT count(*) FROM sources WHERE created_at > now() - interval '1 hour'"),
              "3");
}

// Each bad value must fail its own row with a recognisable error and leave its table empty.
TEST(ConfigImportServer, BadValuesFailTheirRow) {
    vorntest::ScratchDatabase db("vorn_cfgbad");
    auto conn = db.connect();
    using Importer = Record (*)(PGconn*, const Value&, bool);
    struct BadRow {
        const char* what;
        Importer import;
        Record row;
        const char* error_part;
    };
    // error_part is a substring of the failure text. Enumeration names, syntax and range messages
    // come from the server; the type checks on status, data_type and tag_name and the non-object
    // row check come from the importer.
    const BadRow cases[] = {
        {"unknown status label", ingestor::import_sources_table, Record{{"source_id", 5}, {"status", "SLEEPING"}},
         "status_enum"},
        {"unknown protocol label", ingestor::import_sources_table, Record{{"source_id", 5}, {"protocol", "FTP"}},
         "protocol_enum"},
        {"status as a number", ingestor::import_sources_table, Record{{"source_id", 5}, {"status", 3}},
         "status 必须是文本: 3"},
        {"data_type as a list", ingestor::import_metrics_table,
         Record{{"metric_id", 5}, {"data_type", List{Value("REAL")}}}, "data_type 必须是文本: ['REAL']"},
        {"id as a word", ingestor::import_tags_table, Record{{"tag_id", "abc"}}, "invalid input syntax"},
        {"id as a fraction", ingestor::import_units_table, Record{{"unit_id", 1.5}}, "invalid input syntax"},
        {"id beyond 32 bits", ingestor::import_units_table, Record{{"unit_id", 4294967296LL}}, "out of range"},
        {"name as an object", ingestor::import_tags_table, Record{{"tag_id", 5}, {"tag_name", Record{{"a", 1}}}},
         "tag_name 的值不能是列表或对象"},
        {"text with NUL", ingestor::import_units_table, Record{{"unit_id", 5}, {"unit_name", std::string("a\0b", 3)}},
         "NUL"},
        {"time stamp that is no time", ingestor::import_units_table,
         Record{{"unit_id", 5}, {"created_at", "yesterday-ish"}}, "timestamp"},
        {"interval as a word", ingestor::import_sources_table, Record{{"source_id", 5}, {"interval_msec", "fast"}},
         "invalid input syntax"},
        {"is_deleted as a word", ingestor::import_tags_table, Record{{"tag_id", 5}, {"is_deleted", "perhaps"}},
         "boolean"},
        {"a row that is not an object", ingestor::import_tags_table, Record{}, "不是 JSON 对象"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // The first row carries an id under every table's key, so it is a good row for whichever
        // importer runs. The bad value is therefore always row [2].
        List rows{Record{{"unit_id", 1}, {"metric_id", 1}, {"source_id", 1}, {"tag_id", 1}}};
        if (c.row.empty()) rows.emplace_back(Value("not a row"));
        else rows.emplace_back(c.row);
        const Record result = c.import(conn.get(), table(rows), true);
        ASSERT_FALSE(result.get("success").as_bool());
        const std::string error = result.get("error").as_text();
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        // The row line names row 2 and carries the same text as the result's error.
        EXPECT_TRUE(log.contains("导入失败 [2]: " + error)) << log.text();
    }
    // All four tables are empty, so the good first row was undone together with the failing second
    // row.
    for (const auto& [name, key] : kTables) EXPECT_EQ(vorntest::scalar(conn.get(), std::string("SELECT count(*) FROM ") + name), "0");
}

// A whole document is imported with clearing. Its exact log and the key order of its summary are
// checked.
TEST(ConfigImportServer, ProgressAndSummaryOfARun) {
    vorntest::ScratchDatabase db("vorn_cfglines");
    auto conn = db.connect();
    LogCapture log;
    // The empty metrics table is skipped with a warning. The key "Tags" matches no table name by
    // case, so only the 120 rows under "tags" are imported.
    const Record summary = ingestor::import_config_tables(
        conn.get(),
        document(Record{{"units", table(numbered(45, unit))},
                        {"metrics", table(List{})},
                        {"sources", table(numbered(25, source))},
                        {"Tags", table(numbered_tags(1))},
                        {"tags", table(numbered_tags(120))}}),
        true);
    // Units and metrics report progress every 20 rows, sources every 10 and tags every 50. No
    // progress line is logged at the final count, so 45 units give lines at 20 and 40 only.
    EXPECT_EQ(without_blank(log.lines()),
              (std::vector<std::string>{
                  "开始导入配置表数据...",
                  "--- 导入 units 表 ---", "  已清空units表现有数据", "    已处理 20/45 个单位",
                  "    已处理 40/45 个单位", "✓ units - 导入成功，45/45 条记录",
                  "⚠ 跳过 metrics 表（无数据或表不存在）",
                  "--- 导入 sources 表 ---", "  已清空sources表现有数据", "    已处理 10/25 个数据源",
                  "    已处理 20/25 个数据源", "✓ sources - 导入成功，25/25 条记录",
                  "--- 导入 tags 表 ---", "  已清空tags表现有数据", "    已处理 50/120 个标签",
                  "    已处理 100/120 个标签", "✓ tags - 导入成功，120/120 条记录",
                  "配置表导入完成！成功: 3 个表"}));
    // The summary's keys are collected in their stored order, so the order itself is checked, not
    // just the set of keys.
    const std::vector<std::string> keys = [&] {
        std::vector<std::string> k;
        for (const auto& [key, v] : summary) k.push_back(key);
        return k;
    }();
    EXPECT_EQ(keys, (std::vector<std::string>{"start_time", "imported_tables", "total_records", "success_count",
                                              "failed_tables", "end_time"}));
    EXPECT_EQ(summary.get("imported_tables"), Value(Record{{"units", 45}, {"sources", 25}, {"tags", 120}}));
    // 45 units + 25 sources + 120 tags = 190.
    EXPECT_EQ(summary.get("total_records").as_int(), 190);
    EXPECT_EQ(summary.get("success_count").as_int(), 3);
    EXPECT_TRUE(summary.get("failed_tables").as_list().empty());
    EXPECT_EQ(vorntest::scalar(conn.get(), "SELECT count(*) FROM tags"), "120");
}

// A transaction opened by the caller must survive both a failed and a successful import, and
// nothing may be committed within it.
TEST(ConfigImportServer, AnOpenTransactionOfTheCallerIsKept) {
    vorntest::ScratchDatabase db("vorn_cfgtx");
    auto conn = db.connect();
    // The caller's transaction is opened and a unit is inserted in it before any import.
    vorntest::exec(conn.get(), "BEGIN");
    vorntest::exec(conn.get(), "INSERT INTO units (unit_id) VALUES (50)");
    LogCapture log;
    List rows = numbered_tags(3);
    // A fourth row repeats id 2, so this first import fails at the server.
    rows.emplace_back(tag(2, "again"));
    EXPECT_FALSE(ingestor::import_tags_table(conn.get(), table(rows)).get("success").as_bool());
    // The second import succeeds inside the same outer transaction, so the earlier failure did not
    // leave that transaction aborted.
    EXPECT_TRUE(ingestor::import_tags_table(conn.get(), table(numbered_tags(2))).get("success").as_bool());
    EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_INTRANS);
    // Rolling back removes both the caller's unit 50 and the tags of the successful import, so the
    // importer never committed.
    vorntest::exec(conn.get(), "ROLLBACK");
    EXPECT_EQ(vorntest::scalar(conn.get(), "SELECT count(*) FROM units"), "0");
    EXPECT_EQ(vorntest::scalar(conn.get(), "SELECT count(*) FROM tags"), "0");
}

// A backend ended before the import, or during it, must fail the table with a non-empty error.
// That failure line must be the last line logged.
TEST(ConfigImportServer, LostConnectionFailsTheTable) {
    for (const bool mid_table : {false, true}) {
        SCOPED_TRACE(mid_table ? "lost while rows are in flight" : "lost before the table");
        vorntest::ScratchDatabase db("vorn_cfglost");
        auto conn = db.connect();
        // In the first case the backend is gone before any row is sent.
        if (!mid_table) vorntest::end_backend(conn.get());
        std::vector<std::string> lines;
        const Record result = [&] {
            // The sink runs on the importing thread: the backend goes away
            // right after the server has confirmed row 1000.
            vorn::ScopedLineSink sink([&](std::string_view line) {
                lines.emplace_back(line);
                // The rfind(prefix, 0) == 0 idiom tests for a prefix. At the progress line for row
                // 1000 the backend is ended, with 4000 rows still to go.
                if (mid_table && line.rfind("    已处理 1000/", 0) == 0) vorntest::end_backend(conn.get());
            });
            return ingestor::import_tags_table(conn.get(), table(numbered_tags(5000)));
        }();
        EXPECT_FALSE(result.get("success").as_bool());
        const std::string error = result.get("error").as_text();
        EXPECT_FALSE(error.empty());
        // The table's failure line is the last line, and it carries the same text as the result.
        EXPECT_EQ(lines.back(), "✗ tags - 导入失败: " + error);
    }
}

// Rows refused by the server and rows refused by the importer (no id) are mixed. In every case the
// earlier row must be the one reported.
TEST(ConfigImportServer, TheFirstFailingRowIsReportedAcrossTheRowsInFlight) {
    vorntest::ScratchDatabase db("vorn_cfgfirst");
    auto conn = db.connect();
    struct Case {
        int refused_by_server;  // an id the server cannot read at this row (0: none)
        int refused_here;       // no id at this row (0: none)
        int reported;
    };
    // In {300, 600} the server's refusal at 300 comes first. In {600, 300} the importer's own
    // refusal at 300 is reported even though row 600 is also bad. The remaining cases put the bad
    // row first (1) or last (700).
    const Case cases[] = {{300, 600, 300}, {600, 300, 300}, {0, 1, 1}, {1, 0, 1}, {700, 0, 700}, {0, 700, 700}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.refused_by_server) + "/" + std::to_string(c.refused_here));
        List rows = numbered_tags(700);
        // Case numbers count rows from 1, so row n is at index n - 1.
        if (c.refused_by_server) rows[c.refused_by_server - 1] = Record{{"tag_id", "not a number"}};
        if (c.refused_here) rows[c.refused_here - 1] = Record{{"tag_name", "no id"}};
        LogCapture log;
        const Record result = ingestor::import_tags_table(conn.get(), table(rows), true);
        ASSERT_FALSE(result.get("success").as_bool());
        const auto lines = log.lines();
        // The last line is the table's failure line, so the row line is the one before it.
        const std::string row_line = lines.end()[-2];
        EXPECT_EQ(row_line.rfind("    标签导入失败 [" + std::to_string(c.reported) + "]: ", 0), 0u) << row_line;
        const int progress = static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("    已处理 ", 0) == 0;
        }));
        // Progress lines come every 50 rows, and only for rows before the reported one. Reported
        // row 300 gives 299 / 50 = 5 lines; row 1 gives 0; row 700 gives 13.
        EXPECT_EQ(progress, (c.reported - 1) / 50);
        // Nothing of the failed table is kept, and no transaction is left open.
        EXPECT_EQ(vorntest::scalar(conn.get(), "SELECT count(*) FROM tags"), "0");
        EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_IDLE);
    }
}

TEST(ConfigImportServer, ADocumentChangedAfterItsCheckFailsTheTableWhosePassFindsIt) {
    // The document is changed once its check is done, when the metrics
    // table's pass is about to read it (the line sink runs on the importing
    // thread). The units before it were read from the checked document.
    auto text_of = [](List metrics, size_t size) {
        std::string text = vorn::json::write(document(Record{{"units", table(numbered(3, unit))},
                                                             {"metrics", table(std::move(metrics))},
                                                             {"sources", table(numbered(2, source))},
                                                             {"tags", table(numbered_tags(5))}}));
        if (text.size() > size) throw std::logic_error("document longer than its padding");
        return text.append(size - text.size(), ' ');  // white space after the document: the same size for all
    };
    // 2048 bytes must hold every variant's JSON text.
    constexpr size_t kSize = 2048;
    // The checked document has 4 metrics. The replacements have 1 metric (id 999), 5 metrics, or 1
    // metric one byte longer than the padding.
    const std::string checked = text_of(numbered(4, metric), kSize);
    const std::string one_row = text_of(List{metric(999, "new")}, kSize);
    const std::string five_rows = text_of(numbered(5, metric), kSize);
    const std::string longer = text_of(List{metric(999, "new")}, kSize + 1);

    enum class Change { rename, rewrite, rewrite_keeping_size_and_time };
    struct Case {
        const char* what;
        Change change;
        const std::string& replacement;
        const char* failure;  // part of the metrics table's failure text; nullptr: the import succeeds
    };
    // Renaming puts a new file at the path, and the checked one is still read, so the import
    // succeeds with 4 metrics. A rewrite of another size is caught as a change. A same-size,
    // same-time rewrite is caught by the metrics row count differing from the 4 rows seen at the
    // check.
    const Case cases[] = {
        {"another file renamed into its place: the checked one is read", Change::rename, one_row, nullptr},
        {"rewritten in place, another size", Change::rewrite, longer, "文件在检查后已被修改: "},
        {"rewritten in place, same size and time, fewer rows", Change::rewrite_keeping_size_and_time, one_row,
         "文件在检查后已被修改: metrics 表的行数与检查时的 4 行不符"},
        {"rewritten in place, same size and time, more rows", Change::rewrite_keeping_size_and_time, five_rows,
         "文件在检查后已被修改: metrics 表的行数与检查时的 4 行不符"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorntest::ScratchDatabase db("vorn_cfgchanged");
        auto conn = db.connect();
        // Existing rows in every table show whether metrics' clearing is undone and whether later
        // tables stay untouched.
        vorntest::exec(conn.get(), kExistingRows);
        const auto before_metrics = table_rows(conn.get(), "metrics");
        const auto before_sources = table_rows(conn.get(), "sources");
        const auto before_tags = table_rows(conn.get(), "tags");
        TempDir dir;
        const std::string path = dir.path + "/config.json";
        write_file(path, checked);

        auto change = [&] {
            if (c.change == Change::rename) {
                write_file(path + ".new", c.replacement);
                std::filesystem::rename(path + ".new", path);
                return;
            }
            // The file's times are taken before the rewrite so they can be restored afterwards.
            struct stat was {};
            ASSERT_EQ(::stat(path.c_str(), &was), 0);
            // write_file truncates and rewrites the same file, so the inode doesn't change.
            write_file(path, c.replacement);  // truncated and written: the same file
            if (c.change == Change::rewrite_keeping_size_and_time) {
                // The old access and modification times are put back with utimensat. Together with
                // the padded size, the file then matches the checked one in inode, size and time.
                const struct timespec times[2] = {was.st_atim, was.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
                struct stat now {};
                ASSERT_EQ(::stat(path.c_str(), &now), 0);
                // These checks make sure the same-size-and-time case really produces an unchanged
                // inode and size.
                ASSERT_EQ(now.st_ino, was.st_ino);
                ASSERT_EQ(now.st_size, was.st_size);
            }
        };
        std::vector<std::string> lines;
        bool changed = false;
        const Record result = [&] {
            // The change happens when the metrics header is logged, after units were imported and
            // before metrics reads the document.
            vorn::ScopedLineSink sink([&](std::string_view line) {
                lines.emplace_back(line);
                if (line == "--- 导入 metrics 表 ---") {
                    change();
                    changed = true;
                }
            });
            return ingestor::import_config_only(conn.get(), path, true);
        }();
        // The metrics pass must have started, otherwise no change was made and the case proves
        // nothing.
        ASSERT_TRUE(changed);
        const std::string log = [&] {
            std::string all;
            for (const auto& l : lines) all += l + "\n";
            return all;
        }();
        auto logged = [&](const std::string& start) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
        };
        // Units come from the checked document and are committed in every case.
        EXPECT_TRUE(logged("✓ units - 导入成功，3/3 条记录")) << log;
        EXPECT_EQ(vorntest::scalar(conn.get(), "SELECT string_agg(unit_id::text, ',' ORDER BY unit_id) FROM units"),
                  "1,2,3");

        // A null failure text marks the rename case, which imports all four tables from the
        // checked document.
        if (!c.failure) {
            EXPECT_EQ(result.get("status").as_text(), "success") << log;
            EXPECT_EQ(result.get("imported_tables"),
                      Value(Record{{"units", 3}, {"metrics", 4}, {"sources", 2}, {"tags", 5}}));
            EXPECT_TRUE(logged("✓ metrics - 导入成功，4/4 条记录")) << log;
            EXPECT_EQ(vorntest::scalar(conn.get(),
                                       "SELECT string_agg(metric_id::text, ',' ORDER BY metric_id) FROM metrics"),
                      "1,2,3,4");
            continue;
        }
        // The import failed at the metrics table: nothing of it was written
        // (its clearing is undone too), nothing after it was imported, and
        // nothing of it is reported as imported.
        EXPECT_EQ(result.get("status").as_text(), "error") << log;
        // Only units count as imported: 1 table and 3 records.
        EXPECT_EQ(result.get("imported_tables"), Value(Record{{"units", 3}}));
        EXPECT_EQ(result.get("total_records").as_int(), 3);
        EXPECT_EQ(result.get("success_count").as_int(), 1);
        const List& failed = result.get("failed_tables").as_list();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].as_record().get("table_name").as_text(), "metrics");
        const std::string error = failed[0].as_record().get("error").as_text();
        // The table error starts with a statement that nothing was written to metrics, followed by
        // the case's change message.
        EXPECT_TRUE(error.starts_with(std::string("metrics 表未写入任何数据: ") + c.failure)) << error;
        // The run's error prefixes the table's error with the table name.
        EXPECT_EQ(result.get("error").as_text(), "配置表导入失败: metrics - " + error);
        EXPECT_FALSE(logged("✓ metrics")) << log;
        // Exactly one success line, the units line, so no table after metrics was attempted.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("导入成功") != std::string::npos; }),
                  1)
            << log;  // the units line only
        EXPECT_TRUE(logged("✗ metrics - 导入失败: " + error)) << log;
        // Metrics keeps its old row, so the clearing was undone. Sources and tags are unchanged,
        // and the connection is idle.
        EXPECT_EQ(table_rows(conn.get(), "metrics"), before_metrics);
        EXPECT_EQ(table_rows(conn.get(), "sources"), before_sources);
        EXPECT_EQ(table_rows(conn.get(), "tags"), before_tags);
        EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_IDLE);
    }
}
